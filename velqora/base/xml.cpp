/*
 * Reads XML into a flat list of elements in document order, within limits on depth and count. The
 * text first loses its byte-order mark, is refused if it holds a document type or entity
 * declaration, and has its tags checked by a plain loop. Only then does Boost's recursive parser
 * build a tree, which is copied into the list. Failures found by the checks or thrown by the
 * parser as standard exceptions reach the caller as XmlError.
 */
#include "velqora/base/xml.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>

#include "velqora/base/text.hpp"

namespace velqora::xml {

namespace {

namespace pt = boost::property_tree;

// The keys under which Boost's property tree stores attributes, comments and separate text next to
// child elements. No element name can contain "<", so they cannot clash.
constexpr std::string_view ATTRIBUTES = "<xmlattr>";
constexpr std::string_view COMMENT = "<xmlcomment>";
constexpr std::string_view TEXT = "<xmltext>";

bool is_name_end(char c) { return text::is_ascii_space(c) || c == '/' || c == '>'; }

// The end of the markup that starts at `from` and closes with `closing`; XmlError when it never
// closes.
std::size_t past(std::string_view text, std::size_t from, std::string_view closing) {
    const std::size_t at = text.find(closing, from);
    if (at == std::string_view::npos) throw XmlError("unterminated markup");
    return at + closing.size();
}

// The tag structure alone, before the parser runs: its recursion must never meet nesting deeper
// than the limit nor build more elements than allowed, and it does not check that a closing tag
// names the element it closes.
void check_structure(std::string_view text, const Limits& limits) {
    std::vector<std::string_view> open;
    std::size_t elements = 0;
    std::size_t i = 0;
    while ((i = text.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = text.substr(i);
        if (rest.substr(0, 4) == "<!--") {
            // The search starts behind the opening, so that its own dashes cannot serve as the end
            // of the comment.
            i = past(text, i + 4, "-->");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            if (open.empty()) throw XmlError("character data outside the root element");
            i = past(text, i + 9, "]]>");
        } else if (rest.substr(0, 2) == "<?") {
            i = past(text, i + 2, "?>");
        } else if (rest.substr(0, 2) == "<!") {
            // Comments and CDATA sections begin with the same two characters and must be tested
            // first; whatever else begins so is refused.
            throw XmlError("markup declaration");
        } else if (rest.substr(0, 2) == "</") {
            std::size_t end = i + 2;
            while (end < text.size() && !is_name_end(text[end])) ++end;
            const std::string_view name = text.substr(i + 2, end - i - 2);
            // Names are compared byte for byte, prefix included, with the element opened last.
            if (open.empty() || open.back() != name) throw XmlError("closing tag does not match");
            open.pop_back();
            i = past(text, end, ">");
        } else {
            std::size_t end = i + 1;
            while (end < text.size() && !is_name_end(text[end])) ++end;
            const std::string_view name = text.substr(i + 1, end - i - 1);
            if (name.empty()) throw XmlError("element without a name");
            char quote = 0;
            // A ">" inside a quoted value does not end the tag, as in <a t="x>y">, and the other
            // kind of quote inside it is plain text.
            while (end < text.size() && (quote || text[end] != '>')) {
                if (quote && text[end] == quote) {
                    quote = 0;
                } else if (!quote && (text[end] == '"' || text[end] == '\'')) {
                    quote = text[end];
                }
                ++end;
            }
            if (end >= text.size()) throw XmlError("unterminated tag");
            if (++elements > limits.max_elements) throw XmlError("too many elements");
            if (text[end - 1] != '/') {
                open.push_back(name);
                // The root has depth 0, so a limit of 2 allows three open elements.
                if (open.size() > limits.max_depth + 1) throw XmlError("nested too deeply");
            }
            i = end + 1;
        }
    }
    if (!open.empty()) throw XmlError("element not closed");
}

void collect(const std::string& name, const pt::ptree& node, std::size_t depth, const Limits& limits,
             std::vector<Element>& out) {
    // Also catches a self-closing element one level past the limit, which check_structure counts
    // but does not push.
    if (depth > limits.max_depth) throw XmlError("nested too deeply");
    if (out.size() >= limits.max_elements) throw XmlError("too many elements");
    // Adding children can move the vector's storage, so the element is reached by index
    // afterwards, not by reference.
    const std::size_t index = out.size();
    Element element;
    element.name = name;
    // The part after the last colon is the local name: "w:t" gives "t", and a name without a colon
    // stays whole.
    const std::size_t colon = name.rfind(':');
    element.local = colon == std::string::npos ? name : name.substr(colon + 1);
    element.text = node.data();
    element.depth = depth;
    out.push_back(std::move(element));
    for (const auto& [key, child] : node) {
        if (key == ATTRIBUTES) {
            for (const auto& [attribute, value] : child) out[index].attributes.emplace_back(attribute, value.data());
        } else if (key != COMMENT && key != TEXT) {
            collect(key, child, depth + 1, limits, out);
        }
    }
    // One past the last descendant, so a subtree is the range from index to end. In
    // <a><b/><c/></a> the ends are 3, 2 and 3.
    out[index].end = out.size();
}

}  // namespace

// Returns the first match. Null means the attribute is absent, which differs from an empty value;
// the pointer refers into this element.
const std::string* Element::attribute(std::string_view attribute_name) const {
    for (const auto& [key, value] : attributes) {
        if (key == attribute_name) return &value;
    }
    return nullptr;
}

bool declares_document_type(std::string_view text) {
    // This searches the whole text, so the words are refused even inside a comment or a CDATA
    // section.
    const std::string folded = text::fold_ascii(text);
    return folded.find("<!doctype") != std::string::npos || folded.find("<!entity") != std::string::npos;
}

std::vector<Element> parse(std::string_view raw, const Limits& limits) {
    const std::string text = text::strip_bom(raw);
    if (declares_document_type(text)) throw XmlError("document type or entity declaration");
    check_structure(text, limits);
    pt::ptree tree;
    try {
        std::istringstream in(text);
        pt::read_xml(in, tree, pt::xml_parser::no_comments);
    } catch (const std::exception& e) {
        throw XmlError(e.what());
    }
    std::vector<Element> out;
    for (const auto& [key, child] : tree) {
        if (key == COMMENT || key == TEXT || key == ATTRIBUTES) continue;
        // The tag check accepts elements side by side at the top level, so a second root is
        // refused here.
        if (!out.empty()) throw XmlError("more than one root element");
        collect(key, child, 0, limits, out);
    }
    if (out.empty()) throw XmlError("no root element");
    return out;
}

}  // namespace velqora::xml
