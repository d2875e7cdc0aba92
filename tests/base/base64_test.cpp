// Standard Base64: the encoder's padding and the strict decoder's rules on padding, the alphabet,
// white space and the unused bits of the last character.
#include "velqora/base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velqora::base64 {
namespace {

TEST(Base64, DecodesOnlyStrictStandardText) {
    // The text in why only labels a failure. A row whose bytes are nullopt must be refused, which
    // differs from the first row, where empty text decodes to an empty string.
    struct Case {
        const char* why;
        std::string text;
        std::optional<std::string> bytes;
    };
    // Left-over bits are dropped without a check: in QR== the letters stand for 16 and 17, 010000
    // 010001, whose first eight bits are 01000001, the letter A, and the remaining 0001 is
    // ignored. The encoder would write QQ==. Texts with a NUL inside pass their length, since a
    // plain literal would end there.
    const std::vector<Case> cases = {
        {"no bytes", "", std::string()},
        {"one group", "Zm9v", "foo"},
        {"two padding characters", "Zg==", "f"},
        {"one padding character", "Zm8=", "fo"},
        {"the last two of the alphabet", "+/+/", std::string("\xfb\xff\xbf", 3)},
        {"every byte value survives", "AP8AgA==", std::string("\x00\xff\x00\x80", 4)},
        {"unused bits set after one byte", "QR==", "A"},
        {"unused bits set after two bytes", "QUJ=", "AB"},
        {"missing padding", "Zg", std::nullopt},
        {"one padding character short", "Zg=", std::nullopt},
        {"padding too long", "Zg===", std::nullopt},
        {"padding alone", "====", std::nullopt},
        {"three padding characters in a group", "A===", std::nullopt},
        {"padding inside a group", "Zg=v", std::nullopt},
        {"padding before the last group", "Zg==Zm9v", std::nullopt},
        {"URL-safe minus", "-_-_", std::nullopt},
        {"a space", "Zm9v Zm9v", std::nullopt},
        {"a line break", "Zm9v\nZm9v", std::nullopt},
        {"a carriage return at the end", "Zm9v\r", std::nullopt},
        {"a trailing space after padding", "Zg== ", std::nullopt},
        {"a NUL", std::string("Zm9\0", 4), std::nullopt},
        {"a byte outside ASCII", "Zm9\xc3", std::nullopt},
        {"a dot", "Zm9.", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.bytes) << c.why;
}

TEST(Base64, EncodesPaddedAndDecodesBack) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(encode(bytes), text);
        EXPECT_EQ(decode(text), bytes) << text;
    }
    // All 256 byte values in order, then the same without the first one, two and three: 256, 255,
    // 254 and 253 bytes leave 1, 0, 2 and 1 over after groups of three, so each padding length is
    // met.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t cut = 0; cut < 4; ++cut) EXPECT_EQ(decode(encode(all.substr(cut))), all.substr(cut)) << cut;
}

}  // namespace
}  // namespace velqora::base64
