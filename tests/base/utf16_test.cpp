/*
 * Checks conversion between UTF-8 and UTF-16 in two layers: the platform functions that work on
 * little-endian byte strings, and the unicode functions that work on char16_t units. Tables feed
 * the same input to a strict form, which answers nullopt for invalid text, and to a replacing
 * form, which puts U+FFFD in its place, so both readings sit side by side. The platform encoder is
 * also held to the replacing results and its decoder to the refusals. The last test covers the
 * fixed-buffer writer, where capacity and an embedded NUL decide how much is written.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velqora/base/unicode.hpp"
#include "velqora/platform/code_pages.hpp"

namespace {

using velqora::platform::decode_utf16;
using velqora::platform::utf16le_bytes;

// Takes unsigned values because a byte such as 0xFF would be a narrowing error in a braced list of
// signed char. Appending one char at a time keeps zero bytes, which a string literal without a
// length would end at.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(Utf16, EncodesUnitsLittleEndianWithPairsAndReplacement) {
    // The pair is worked out from 0x1F600 - 0x10000 = 0xF600: the top ten bits give 0xD83D, the
    // low ten bits 0xDE00, and each unit is then written low byte first as 3D D8 00 DE.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"A", bytes({0x41, 0x00})},
        {"\xC3\xA7", bytes({0xE7, 0x00})},                                  // ç
        {"\xE2\x82\xAC", bytes({0xAC, 0x20})},                              // €
        {"\xF0\x9F\x98\x80", bytes({0x3D, 0xD8, 0x00, 0xDE})},              // U+1F600 as a pair
        {"a\xFF" "b", bytes({0x61, 0x00, 0xFD, 0xFF, 0x62, 0x00})},         // invalid byte: U+FFFD
    };
    for (const auto& [utf8, expected] : cases) EXPECT_EQ(utf16le_bytes(utf8), expected) << utf8;
}

TEST(Utf16, DecodesByByteOrderMarkAndRefusesBrokenInput) {
    // The optional keeps two outcomes apart: empty input decodes to an empty string, while broken
    // input gives nullopt. A mark that is present is consumed and does not appear in the text.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::string()},
        {bytes({0xFF, 0xFE, 0x41, 0x00}), std::string("A")},
        {bytes({0xFE, 0xFF, 0x00, 0x41}), std::string("A")},
        {bytes({0x41, 0x00, 0xE7, 0x00}), std::string("A\xC3\xA7")},  // no mark: little-endian
        {bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), std::string("\xF0\x9F\x98\x80")},
        {bytes({0xFF, 0xFE, 0x41}), std::nullopt},                     // odd length
        {bytes({0x00, 0xDC}), std::nullopt},                           // lone low surrogate
        {bytes({0x3D, 0xD8}), std::nullopt},                           // high surrogate at the end
        {bytes({0x3D, 0xD8, 0x41, 0x00}), std::nullopt},               // high surrogate, no low one
    };
    // The index is printed on failure because the inputs hold NUL and non-text bytes that would
    // not read well in a message.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(decode_utf16(cases[i].first), cases[i].second) << i;
}

TEST(Utf16, RoundTripsEveryPlane) {
    // Mixes UTF-8 sequences of one, two, three and four bytes. The encoder writes no byte order
    // mark, so the way back also depends on the decoder taking unmarked input as little-endian.
    const std::string text = "Velqora \xC3\xA7\xC3\xA3o \xE6\x97\xA5 \xF0\x9F\x98\x80";
    EXPECT_EQ(decode_utf16(utf16le_bytes(text)), text);
}

// The one converter's two readings of the same invalid input: the strict form refuses it, the
// replacing form marks each maximal invalid subsequence with U+FFFD.
TEST(Unicode, Utf8ToUtf16RefusesOrReplacesTheSameInvalidInput) {
    using namespace velqora::unicode;
    struct Case {
        const char* name;
        std::string utf8;
        std::optional<std::u16string> strict;
        std::u16string replacing;
    };
    // The number of U+FFFD follows how far a sequence stays valid. E2 82 is a good start of a
    // three-byte character, so it costs one mark; in E0 80 AF the 80 may not follow E0, so each of
    // the three bytes gets its own.
    const std::vector<Case> cases = {
        {"empty", "", u"", u""},
        {"ASCII", "Velqora", u"Velqora", u"Velqora"},
        {"two bytes", "\xC3\xA7", u"\u00E7", u"\u00E7"},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC", u"\u20AC"},
        {"four bytes as a pair", "\xF0\x9F\x98\x80", u"\U0001F600", u"\U0001F600"},
        {"embedded NUL is text", std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::u16string(u"a\0b", 3)},
        {"stray byte", "a\xFF" "b", std::nullopt, u"a\uFFFDb"},
        {"lone continuation", "\x80", std::nullopt, u"\uFFFD"},
        {"overlong slash", "\xC0\xAF", std::nullopt, u"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", std::nullopt, u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", std::nullopt, u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"cut short", "x\xE2\x82", std::nullopt, u"x\uFFFD"},
        {"cut short before ASCII", "\xF0\x9F\x98" "A", std::nullopt, u"\uFFFDA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_from_utf8(c.utf8), c.strict) << c.name;
        EXPECT_EQ(utf16_from_utf8_replacing(c.utf8), c.replacing) << c.name;
        // The code-page encoder of the scripts is the replacing form.
        EXPECT_EQ(velqora::platform::utf16_units(c.utf8), c.replacing) << c.name;
    }
}

TEST(Unicode, Utf16ToUtf8RefusesOrReplacesUnpairedSurrogates) {
    using namespace velqora::unicode;
    struct Case {
        const char* name;
        std::u16string units;
        std::optional<std::string> strict;
        std::string replacing;
    };
    const std::vector<Case> cases = {
        {"empty", u"", "", ""},
        {"ASCII and Latin", u"a\u00E7", "a\xC3\xA7", "a\xC3\xA7"},
        {"a pair", u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"high at the end", u"x\xD83D", std::nullopt, "x\xEF\xBF\xBD"},
        {"lone low", u"\xDE00y", std::nullopt, "\xEF\xBF\xBDy"},
        {"high before a letter", u"\xD83D" u"A", std::nullopt, "\xEF\xBF\xBD" "A"},
        {"low then high", u"\xDE00\xD83D", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two highs then a low", u"\xD83D\xD83D\xDE00", std::nullopt, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_from_utf16(c.units), c.strict) << c.name;
        EXPECT_EQ(utf8_from_utf16_replacing(c.units), c.replacing) << c.name;
        // The fixed-buffer form (the fault dump's) writes the same bytes when they fit.
        char buffer[64];
        // The returned count alone sets the length of the string compared, so the check does not
        // rely on a terminator in the uninitialised buffer.
        const std::size_t n = utf8_from_utf16_into(c.units.data(), c.units.size(), buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, n), c.replacing) << c.name;
    }
    // The little-endian bytes reader refuses what the strict form refuses.
    EXPECT_EQ(decode_utf16(std::string("\x3D\xD8\x41\x00", 4)), std::nullopt);
}

TEST(Unicode, FixedBufferKeepsWholeCharactersAndStopsAtNul) {
    using namespace velqora::unicode;
    const std::u16string units = u"ab\u00E7\U0001F600";  // 1 + 1 + 2 + 4 bytes
    // Capacities fall on and between character borders. With 3, "ab" leaves one byte and the next
    // character needs two, so output stops at 2; with 7, four bytes are used and the remaining
    // three cannot hold the four-byte character.
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {0, ""}, {1, "a"}, {3, "ab"}, {4, "ab\xC3\xA7"}, {7, "ab\xC3\xA7"}, {8, "ab\xC3\xA7\xF0\x9F\x98\x80"},
    };
    for (const auto& [capacity, expected] : cases) {
        char buffer[16];
        EXPECT_EQ(std::string(buffer, utf8_from_utf16_into(units.data(), units.size(), buffer, capacity)), expected)
            << capacity;
    }
    // The 8 passed below covers "dll", the NUL and "rest", so the stop after three units comes
    // from the NUL and not from the given length.
    const char16_t terminated[] = u"dll\0rest";
    char buffer[16];
    EXPECT_EQ(std::string(buffer, utf8_from_utf16_into(terminated, 8, buffer, sizeof buffer)), "dll");
}

}  // namespace
