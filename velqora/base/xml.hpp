#pragma once
// The one XML reader: the documents of other programs and of Windows (administrative templates,
// diagnostic reports) read into a flat list of elements in document order. Parsing is Boost's
// (PropertyTree over rapidxml, header-only); what is refused before it runs is ours: a document
// type declaration or an entity declaration anywhere (so nothing can expand or fetch), nesting
// deeper than the reader's own stack bound or more elements than allowed (both counted by a scan of
// the tags, so the parser's recursion never meets them), and closing tags that do not match their
// opening.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velqora::xml {

class XmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Element {
    std::string name;   // as written, namespace prefix included
    std::string local;  // the name without its prefix
    std::vector<std::pair<std::string, std::string>> attributes;  // in document order
    std::string text;   // the element's own character data
    std::size_t depth = 0;  // 0 for the root element
    std::size_t end = 0;    // index one past the last element inside this one

    // The value of the attribute named exactly `attribute_name`, or null.
    const std::string* attribute(std::string_view attribute_name) const;
};

struct Limits {
    std::size_t max_elements = 20000;
    std::size_t max_depth = 32;  // levels below the root element
};

// Every element of `text` (UTF-8; a leading byte-order mark is dropped) in document order.
// XmlError for a document that is not well-formed XML, that declares a document type or an
// entity, or that passes a limit.
std::vector<Element> parse(std::string_view text, const Limits& limits = {});

// Whether the text holds "<!DOCTYPE" or "<!ENTITY" in any letter case.
bool declares_document_type(std::string_view text);

}  // namespace velqora::xml
