#pragma once
// The encodings the assembled page is made of: Base64, gzip, the compact one-line JSON of the
// English locale, HTML escaping and the size of a text as the web view measures it.
#include <cstddef>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"

namespace velqora::page_encoding {

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

// A gzip member at `level` with a zero modification time, no name and "unknown" system, so that
// the same input always gives the same bytes on every build.
std::string gzip(std::string_view bytes, int level = 6);
// The inverse, for checks; fails with InternalError on anything that is not one complete member.
std::string gunzip(std::string_view member, std::size_t max_bytes = 64u << 20);

// One line: ", " and ": " between members, non-ASCII characters as themselves, member order kept,
// control characters and the two JSON specials escaped, fractions in their shortest round-trip
// form. The same text as Python's json.dumps(value, ensure_ascii=False).
std::string compact_json(const Json& value);

// &, <, >, " as named references and the apostrophe as &#x27;.
std::string html_escape(std::string_view text);

// Bytes of the text in UTF-16 little-endian; fails with InternalError when `utf8` is not UTF-8.
std::size_t utf16le_size(std::string_view utf8);

}  // namespace velqora::page_encoding
