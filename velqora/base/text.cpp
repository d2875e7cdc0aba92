/*
 * Walks UTF-8 strings by code point or by byte and hands back a changed copy, a count, a position
 * or views into the input. Where a walk copies characters, it remembers where one starts, lets the
 * decoder move the index past it and takes the original bytes in between, which keeps invalid
 * input unchanged except where escaping it is the job. One shared white-space test keeps
 * collapsing, trimming and skipping in agreement. The views returned by trimming and line
 * splitting point into the caller's text, which must outlive them.
 */
#include "velqora/base/text.hpp"

#include <cstdint>

#include "velqora/base/unicode.hpp"

namespace velqora::text {

namespace {

// The next code point at `i` (advanced); an invalid subsequence is one U+FFFD, as the converter
// reads it.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    // A real U+FFFD in the text and an invalid subsequence look the same here. Callers that must
    // tell them apart use unicode::next_code_point directly.
    return unicode::next_code_point(s, i).value_or(unicode::REPLACEMENT_CHARACTER);
}

// What Python's str.split() splits on.
bool unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Control and format characters, and separators other than the blank.
bool unprintable(std::uint32_t cp) {
    // Tab and line feed count as unprintable too. The ranges from U+2000 also take in zero-width
    // characters and the marks that change text direction.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD || (cp >= 0x2000 && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x2064) || cp == 0x1680 || cp == 0x3000 ||
           cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The lower case of a letter of the folded scripts; İ (U+0130) has no one-letter lower case.
std::uint32_t lower_letter(std::uint32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0xC0) return c;
    // U+00D7 is the multiplication sign, standing in the middle of the capitals; the others lie 32
    // below their small letters, as U+00C9 and U+00E9 do.
    if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
    // In these ranges capitals are even and the small letter follows: U+0100 gives U+0101, while
    // U+0101 stays.
    if ((c >= 0x100 && c <= 0x137 && c != 0x130) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
    // Here the parity is reversed: U+0139 is a capital and gives U+013A.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    if (c == 0x386) return 0x3AC;
    // Accented Greek capitals lie apart from the regular alphabet, so they need their own
    // distances: U+0388 + 37 is U+03AD.
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    return c;
}

}  // namespace

std::string trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string fold_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = lower_ascii(c);
    return out;
}

bool equal_fold_ascii(std::string_view a, std::string_view b) {
    // Folding never changes the length, so different sizes cannot match; the check also keeps b[i]
    // in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        const auto cp = unicode::next_code_point(text, i);
        if (cp && *cp >= 0x80) {
            // A folded letter takes as many bytes as the original (U+0178 and U+00FF both take
            // two), so the result has the size of the input.
            unicode::append_utf8(out, lower_letter(*cp));
        } else if (cp) {
            out += lower_ascii(static_cast<char>(*cp));
        } else {
            // Invalid bytes are copied raw. Replacing them with U+FFFD would make names that
            // differ only in such bytes compare equal.
            out.append(text.substr(from, i - from));
        }
    }
    return out;
}

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    // The decoder moves the index by at least one byte each time, so the loop ends. An "a", a
    // stray FF byte and a two-byte letter count as 3.
    for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
    return n;
}

std::string cut_characters(std::string_view text, std::size_t max_characters) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_characters && i < text.size(); ++n) next_code_point(text, i);
    // The index stands on a character boundary, so a multi-byte character is never split. A limit
    // beyond the text's length returns all of it.
    return std::string(text.substr(0, i));
}

std::string strip_bom(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return std::string(text);
}

std::string drop_unprintable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        const std::uint32_t cp = next_code_point(text, i);
        if (cp != ' ' && unprintable(cp)) continue;
        // Invalid bytes read as U+FFFD, which is not in the dropped ranges, so they stay.
        out.append(text.substr(from, i - from));
    }
    return out;
}

std::string escape_invalid_utf8(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        // The cast matters where char is signed: a byte such as E2 would be negative there and
        // pass for ASCII.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out += text[i++];
            continue;
        }
        if (unicode::next_code_point(text, i)) {
            out.append(text.substr(from, i - from));
            continue;
        }
        // The decoder has moved past the whole invalid subsequence, so each of its bytes is
        // written here: E2 82 before "a" becomes \xE2\x82a.
        for (std::size_t j = from; j < i; ++j) {
            const auto b = static_cast<unsigned char>(text[j]);
            out += "\\x";
            out += HEX[b >> 4];
            out += HEX[b & 15];
        }
    }
    return out;
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        const std::uint32_t cp = next_code_point(text, i);
        if (unicode_space(cp)) {
            // A run is only remembered, and only once something has been written. Leading white
            // space thus leaves nothing, and a trailing run is never written because no character
            // follows it.
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out.append(text.substr(from, i - from));
    }
    return out;
}

std::string trim_space(std::string_view text) { return std::string(trim_space_view(text)); }

std::string_view trim_space_view(std::string_view text) {
    // The text's size stands for "no character found yet"; a real start is always smaller.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        if (unicode_space(next_code_point(text, i))) continue;
        if (begin == text.size()) begin = from;
        // The end moves on with every character that is not white space, so inner blanks stay: " a
        // b " gives begin 1 and end 4.
        end = i;
    }
    return begin < end ? text.substr(begin, end - begin) : text.substr(text.size());
}

std::size_t skip_space(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size();) {
        if (!unicode_space(next_code_point(text, i))) return from;
        // Moves on only after a whole white-space character, so the result is the start of the
        // first other character or the text's end.
        from = i;
    }
    return from;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // At most one carriage return goes: "a\r\r\n" keeps the first.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        // This may equal the text's size, where the next round finds nothing and adds the final
        // empty line: "a\n" gives "a" and "".
        start = end + 1;
    }
    return lines;
}

std::vector<TextLine> split_lines_keeping_ends(std::string_view text) {
    std::vector<TextLine> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // The terminator's length at `i`, 0 when none starts there. C2 and E2 are never the
        // continuation of another character, so NEL, U+2028 and U+2029 are whole wherever they stand.
        std::size_t length = 0;
        switch (static_cast<unsigned char>(text[i])) {
            case '\n': case '\v': case '\f': case 0x1C: case 0x1D: case 0x1E:
                length = 1;
                break;
            case '\r':
                // A CR LF pair must be taken as one terminator, or it would add an empty line
                // between its halves.
                length = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
                break;
            case 0xC2:
                if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) length = 2;
                break;
            case 0xE2:
                if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                    (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                    length = 3;
                }
                break;
            default:
                break;
        }
        if (length == 0) {
            ++i;
            continue;
        }
        // Adjacent terminators give a line with an empty body: "a\n\nb" yields "a", "" and "b".
        lines.push_back({text.substr(start, i - start), text.substr(i, length)});
        i += length;
        start = i;
    }
    if (start < text.size()) lines.push_back({text.substr(start), std::string_view()});
    return lines;
}

}  // namespace velqora::text
