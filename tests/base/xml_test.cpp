/*
 * Checks the XML reader, which turns a text into a flat vector of elements in document order, each
 * with its depth and the index where its subtree ends. One test walks a full document and compares
 * that layout, others expect XmlError for malformed or forbidden constructs. Two small generators
 * build deep and wide documents that land exactly on the limits and one past them.
 */
#include "velqora/base/xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velqora::testing {
namespace {

// The loops run once more than the argument, for the root itself: nested(32) has 33 elements and
// its deepest one is at depth 32.
std::string nested(std::size_t levels_below_root) {
    std::string text;
    for (std::size_t i = 0; i <= levels_below_root; ++i) text += "<e>";
    for (std::size_t i = 0; i <= levels_below_root; ++i) text += "</e>";
    return text;
}

// The root counts as an element too, so siblings(19999) makes 20000 of them.
std::string siblings(std::size_t children) {
    std::string out = "<root>";
    for (std::size_t i = 0; i < children; ++i) out += "<c/>";
    return out + "</root>";
}

TEST(XmlReader, ElementsInDocumentOrderWithLocalNamesAttributesAndExtent) {
    const std::string text =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<!-- a comment <not> an element -->\n"
        "<pd:policyDefinitions xmlns:pd=\"urn:x\" revision=\"1.0\">\n"
        "  <pd:policies>\n"
        "    <policy name=\"A &amp; B\" class='Machine' key=\"Software\\X\"><elements><decimal id=\"d\" "
        "maxValue=\"100\"/></elements></policy>\n"
        "    <policy name=\"C\"><![CDATA[<raw>]]></policy>\n"
        "  </pd:policies>\n"
        "</pd:policyDefinitions>\n";
    const auto elements = xml::parse(text);
    struct Expected {
        const char* name;
        const char* local;
        std::size_t depth;
        std::size_t end;
    };
    // The end column is the index one past an element's last descendant. The first policy at index
    // 2 has end 5, covering elements at 3 and decimal at 4; an element without children ends at
    // its own index plus one, as decimal does with 5.
    const std::vector<Expected> expected = {
        {"pd:policyDefinitions", "policyDefinitions", 0, 6},
        {"pd:policies", "policies", 1, 6},
        {"policy", "policy", 2, 5},
        {"elements", "elements", 3, 5},
        {"decimal", "decimal", 4, 5},
        {"policy", "policy", 2, 6},
    };
    ASSERT_EQ(elements.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(elements[i].name, expected[i].name);
        EXPECT_EQ(elements[i].local, expected[i].local);
        EXPECT_EQ(elements[i].depth, expected[i].depth);
        EXPECT_EQ(elements[i].end, expected[i].end);
    }
    // A missing attribute gives a null pointer, so this assertion stops the test before the
    // dereference below.
    ASSERT_NE(elements[2].attribute("name"), nullptr);
    EXPECT_EQ(*elements[2].attribute("name"), "A & B");
    EXPECT_EQ(*elements[2].attribute("class"), "Machine");
    EXPECT_EQ(*elements[2].attribute("key"), "Software\\X");
    EXPECT_EQ(elements[2].attribute("Name"), nullptr);  // attribute names keep their case
    // The namespace declaration is counted as an ordinary attribute beside revision.
    EXPECT_EQ(elements[0].attributes.size(), 2u);
    EXPECT_EQ(elements[5].text, "<raw>");
}

TEST(XmlReader, RefusesWhatIsNotPlainWellFormedXml) {
    // The text is wrapped in a pair with its description, which SCOPED_TRACE prints, since the
    // expectation itself names only the exception type.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"document type", "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>"},
        {"document type in lower case", "<!doctype r><r/>"},
        {"entity declaration alone", "<r><!ENTITY e \"x\"></r>"},
        {"closing tag of another element", "<a><b></a></b>"},
        {"element never closed", "<a><b></b>"},
        {"unterminated tag", "<a><b"},
        {"unterminated comment", "<a><!-- </a>"},
        {"two root elements", "<a/><b/>"},
        {"no element at all", "<?xml version=\"1.0\"?>"},
        {"attribute without quotes", "<a x=1/>"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        EXPECT_THROW(xml::parse(text), xml::XmlError);
    }
}

TEST(XmlReader, LimitsOfElementsAndDepthAreInclusive) {
    // The first number bounds the elements and the second the depth. Each pair of checks below
    // sits on the limit and one past it: depth 32 passes and 33 throws, 20000 elements pass and
    // 20001 throw.
    const xml::Limits limits{20000, 32};
    EXPECT_EQ(xml::parse(nested(32), limits).size(), 33u);
    EXPECT_THROW(xml::parse(nested(33), limits), xml::XmlError);
    EXPECT_EQ(xml::parse(siblings(19999), limits).size(), 20000u);
    EXPECT_THROW(xml::parse(siblings(20000), limits), xml::XmlError);
    // Nesting far past the limit is refused before the parser's recursion meets it, and so are
    // elements far past their count, even when comments and character data sit between them.
    EXPECT_THROW(xml::parse(nested(200000), limits), xml::XmlError);
    EXPECT_THROW(xml::parse(siblings(200000), limits), xml::XmlError);
    // With a limit of 2 this passes only if the tags inside the comment and the CDATA section are
    // left out of the count; a plain count of "<" followed by a name would reach seven.
    EXPECT_EQ(xml::parse("<a><!-- <b/><b/><b/> --><![CDATA[<c/><c/>]]><b/></a>", xml::Limits{2, 32}).size(), 2u);
}

TEST(XmlReader, QuotedGreaterThanSignsDoNotEndATag) {
    // A scan that ended the tag at the first ">" would cut the value at "1 ", and the quoted "/"
    // must not make the element self-closing, or b would not be at depth 1.
    const auto elements = xml::parse("<a x=\"1 > 0\" y='/'><b/></a>");
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(*elements[0].attribute("x"), "1 > 0");
    EXPECT_EQ(elements[1].depth, 1u);
}

}  // namespace
}  // namespace velqora::testing
