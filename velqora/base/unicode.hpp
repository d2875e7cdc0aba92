#pragma once
// UTF-8 and UTF-16, the one converter of the program. Both directions recognise the same invalid
// input (a byte sequence that is not UTF-8; an unpaired surrogate): the strict forms refuse it,
// the replacing forms put U+FFFD in its place (one per maximal invalid subsequence), as
// MultiByteToWideChar and WideCharToMultiByte do without flags. Names and paths handed to a
// system take the strict form, so a bad name never reaches it as a different one; text shown to
// a person and text that came from the system take the replacing one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velqora::unicode {

inline constexpr std::uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

// The code point of `text` at `i`, moving `i` past it; nullopt at invalid UTF-8, with `i` moved
// past the maximal invalid subsequence. `i` must be inside `text`.
std::optional<std::uint32_t> next_code_point(std::string_view text, std::size_t& i);

// One code point in UTF-8 (a surrogate or a value above U+10FFFF becomes U+FFFD).
void append_utf8(std::string& out, std::uint32_t code_point);

// UTF-8 to UTF-16 code units.
std::optional<std::u16string> utf16_from_utf8(std::string_view utf8);
std::u16string utf16_from_utf8_replacing(std::string_view utf8);

// UTF-16 code units to UTF-8.
std::optional<std::string> utf8_from_utf16(std::u16string_view units);
std::string utf8_from_utf16_replacing(std::u16string_view units);

// The replacing form into a fixed buffer, for code that must not allocate (a fault handler).
// `Unit` is any 16-bit code unit type (char16_t; wchar_t on Windows). Writes whole characters
// only, stops at a NUL unit or when the next character does not fit, and returns the bytes
// written.
template <class Unit>
std::size_t utf8_from_utf16_into(const Unit* units, std::size_t count, char* out, std::size_t capacity) {
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t cp = static_cast<std::uint16_t>(units[i]);
        if (cp == 0) break;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count) {
            const std::uint32_t low = static_cast<std::uint16_t>(units[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = REPLACEMENT_CHARACTER;
        const std::size_t length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (capacity - written < length) break;
        char* at = out + written;
        if (length == 1) {
            at[0] = static_cast<char>(cp);
        } else if (length == 2) {
            at[0] = static_cast<char>(0xC0 | (cp >> 6));
            at[1] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (length == 3) {
            at[0] = static_cast<char>(0xE0 | (cp >> 12));
            at[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            at[2] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            at[0] = static_cast<char>(0xF0 | (cp >> 18));
            at[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            at[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            at[3] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        written += length;
    }
    return written;
}

// Windows' wchar_t strings hold UTF-16 units: the same conversions for them (and for any other
// 16-bit unit type).
template <class Unit>
std::optional<std::basic_string<Unit>> utf16_from_utf8_as(std::string_view utf8) {
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    auto units = utf16_from_utf8(utf8);
    if (!units) return std::nullopt;
    return std::basic_string<Unit>(units->begin(), units->end());
}

template <class Unit>
std::basic_string<Unit> utf16_from_utf8_replacing_as(std::string_view utf8) {
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    const std::u16string units = utf16_from_utf8_replacing(utf8);
    return std::basic_string<Unit>(units.begin(), units.end());
}

template <class Unit>
std::optional<std::string> utf8_from_utf16_as(std::basic_string_view<Unit> units) {
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    return utf8_from_utf16(std::u16string(units.begin(), units.end()));
}

template <class Unit>
std::string utf8_from_utf16_replacing_as(std::basic_string_view<Unit> units) {
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    return utf8_from_utf16_replacing(std::u16string(units.begin(), units.end()));
}

}  // namespace velqora::unicode
