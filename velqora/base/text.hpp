#pragma once
// General text helpers. Texts are UTF-8; where a helper counts or walks characters, what the
// UTF-8 converter (base/unicode) reads as one invalid subsequence counts as one character and is
// kept as it is.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velqora::text {

// ASCII white space: blank, tab, line feed, carriage return, vertical tab, form feed.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// ASCII white space trimmed at both ends.
std::string trim_ascii(std::string_view text);

// ASCII letters in lower case; every other byte as it is.
std::string fold_ascii(std::string_view text);
// Equal once both are folded with fold_ascii.
bool equal_fold_ascii(std::string_view a, std::string_view b);

// The lower-case form Windows names are compared in: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic letters are folded; anything else (and bytes that are not UTF-8) stays as it is.
std::string fold_case(std::string_view text);

// Code points in `text`.
std::size_t characters(std::string_view text);
// The first `max_characters` code points.
std::string cut_characters(std::string_view text, std::size_t max_characters);

// Without a leading UTF-8 byte-order mark.
std::string strip_bom(std::string_view text);

// White-space runs (as Python's str.split() sees them) collapsed to one blank, ends trimmed.
std::string collapse_whitespace(std::string_view text);
// White space as Unicode counts it (the same as collapse_whitespace) trimmed at both ends.
std::string trim_space(std::string_view text);
// The same, as the part of `text` that stays.
std::string_view trim_space_view(std::string_view text);
// The position just past the run of that white space which starts at `from` (`from` itself when
// none starts there).
std::size_t skip_space(std::string_view text, std::size_t from);
// Control and format characters dropped (the blank kept).
std::string drop_unprintable(std::string_view text);
// Valid UTF-8 for any bytes: every byte of an invalid subsequence written as "\xNN" (upper-case
// hexadecimal), everything else as it is.
std::string escape_invalid_utf8(std::string_view text);

// The lines of `text`, split at each line feed; a carriage return before it is not part of the
// line. A text that ends in a line feed ends with an empty line; an empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// One line of a text and the terminator it ended with (empty on a last line without one).
struct TextLine {
    std::string_view body;
    std::string_view ending;
};
// The lines of `text` at every line boundary of Unicode text, as Python's str.splitlines sees
// them: LF, CR LF, a lone CR, VT, FF, the separators 1C to 1E, NEL, U+2028 and U+2029. Each line
// keeps its own terminator, so joining body and ending of every line gives the text back. An empty
// text has no lines; a final terminator is not followed by an empty line. Bytes that are not UTF-8
// are never a boundary.
std::vector<TextLine> split_lines_keeping_ends(std::string_view text);

}  // namespace velqora::text
