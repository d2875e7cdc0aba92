#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velqora/platform/code_pages.hpp"

namespace {

using velqora::platform::decode_utf16;
using velqora::platform::utf16le_bytes;

std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(Utf16, EncodesUnitsLittleEndianWithPairsAndReplacement) {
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
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(decode_utf16(cases[i].first), cases[i].second) << i;
}

TEST(Utf16, RoundTripsEveryPlane) {
    const std::string text = "Velqora \xC3\xA7\xC3\xA3o \xE6\x97\xA5 \xF0\x9F\x98\x80";
    EXPECT_EQ(decode_utf16(utf16le_bytes(text)), text);
}

}  // namespace
