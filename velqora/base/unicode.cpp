/*
 * Converts between UTF-8 and UTF-16 through single code points: one side decodes a character, the
 * other encodes it. The strict and replacing forms share the same decoding and differ only in what
 * they do when it fails. Decoding reports invalid input and still moves on, so a caller can
 * continue after it.
 */
#include "velqora/base/unicode.hpp"

namespace velqora::unicode {

std::optional<std::uint32_t> next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    std::uint32_t cp = 0;
    // C0 and C1 are left out: they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        // A smaller second byte would spell a value below U+0800, which has a shorter form; the F0
        // case does the same for values below U+10000.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // A stray continuation byte or a byte that starts no sequence is skipped alone.
        ++i;
        return std::nullopt;
    }
    std::size_t k = i + 1;
    for (int n = 1; n < length; ++n, ++k) {
        const unsigned char lo = n == 1 ? low : 0x80;
        const unsigned char hi = n == 1 ? high : 0xBF;
        if (k >= text.size() || byte(k) < lo || byte(k) > hi) {
            // The byte that broke the sequence is not consumed, since it may start the next
            // character: in E2 82 41 the "A" is still read.
            i = k;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    i = k;
    return cp;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT_CHARACTER;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

void append_units(std::u16string& out, std::uint32_t cp) {
    if (cp >= 0x10000) {
        // The remaining 20 bits are split into two halves of ten: U+1F600 leaves 0xF600, giving
        // D83D and DE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
}

// Both UTF-16 readings walk the units the same way; `strict` decides what an unpaired surrogate
// does.
std::optional<std::string> utf8_of(std::u16string_view units, bool strict) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(units[i + 1]) - 0xDC00);
            // The low half was used with the high one; without this step it would be read again as
            // unpaired.
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (strict) return std::nullopt;
            cp = REPLACEMENT_CHARACTER;
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace

std::optional<std::u16string> utf16_from_utf8(std::string_view utf8) {
    std::u16string out;
    // Enough for any input, as no character takes more UTF-16 units than UTF-8 bytes.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto cp = next_code_point(utf8, i);
        if (!cp) return std::nullopt;
        append_units(out, *cp);
    }
    return out;
}

std::u16string utf16_from_utf8_replacing(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) append_units(out, next_code_point(utf8, i).value_or(REPLACEMENT_CHARACTER));
    return out;
}

std::optional<std::string> utf8_from_utf16(std::u16string_view units) { return utf8_of(units, true); }

// The result always holds a value, because only the strict walk returns nullopt.
std::string utf8_from_utf16_replacing(std::u16string_view units) { return *utf8_of(units, false); }

}  // namespace velqora::unicode
