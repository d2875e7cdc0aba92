// The encodings of the assembled page.
#include "velqora/ui/page_encoding.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velqora::page_encoding {
namespace {

// The inputs cover a length with each remainder modulo three, so no padding, one "=" and two "="
// all occur. The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which gives "+/+/".
// The zero bytes need the explicit length 3, since a plain literal would end at its first zero.
TEST(Base64, StandardAlphabetWithPadding) {
    // RFC 4648's test vectors, and bytes above 0x7f that use "+" and "/".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << out;
}

TEST(Gzip, OneMemberWithZeroTimeAndTheSameBytesEveryTime) {
    const std::string text = "body{color:#eee}" + std::string(5000, 'a') + "Olá, mundo";
    const std::string a = gzip(text, 6);
    const std::string b = gzip(text, 6);
    EXPECT_EQ(a, b);
    // A gzip member has a 10-byte header and an 8-byte trailer, so 18 is its least size. The check
    // is an ASSERT because the lines below index into the header.
    ASSERT_GE(a.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(a[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(a[1]), 0x8b);
    EXPECT_EQ(a[2], 8) << "deflate";
    EXPECT_EQ(a[3], 0) << "no name, comment or extra field";
    EXPECT_EQ(a.substr(4, 4), std::string(4, '\0')) << "modification time zero";
    EXPECT_EQ(static_cast<unsigned char>(a[9]), 255) << "system unknown, the same on every build";
    // The text is 16 + 5000 + 11 = 5027 bytes ("á" takes two), so the member must stay below 1256
    // bytes. The run of "a" makes that easy for real compression and impossible for stored data.
    EXPECT_LT(a.size(), text.size() / 4);
    EXPECT_EQ(gunzip(a), text);
    EXPECT_EQ(gunzip(gzip("", 6)), "");
}

TEST(Gzip, BrokenOrTruncatedMembersAreRefused) {
    const std::string member = gzip(std::string(1000, 'x'), 6);
    // Three bytes less cuts into the 8-byte trailer: the deflate data is whole and just the
    // closing length is short, which must still be refused.
    EXPECT_THROW(gunzip(member.substr(0, member.size() - 3)), InternalError);
    EXPECT_THROW(gunzip("not gzip"), InternalError);
    EXPECT_THROW(gunzip(member + "trailing"), InternalError);
    // Ten thousand equal bytes deflate to far less than 100, so it is the unpacked size that
    // breaks the bound.
    EXPECT_THROW(gunzip(gzip(std::string(10000, 'x'), 6), 100), InternalError) << "over the bound";
}

TEST(HtmlEscape, FiveCharactersAndNothingElse) {
    EXPECT_EQ(html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f");
    EXPECT_EQ(html_escape("https://x/?a=1&b=2"), "https://x/?a=1&amp;b=2");
    EXPECT_EQ(html_escape("Olá — ok"), "Olá — ok");
    // An ampersand is escaped even where it already begins an entity, so escaping twice changes
    // the text twice.
    EXPECT_EQ(html_escape("&amp;"), "&amp;amp;") << "escaping is not undone";
}

TEST(Utf16Size, CountsSurrogatePairsAndRefusesBrokenText) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0}, {"abc", 6}, {"é", 2}, {"€", 2}, {"\xF0\x9F\x98\x80", 4} /* U+1F600 */, {"a\xC3\xA9\xE2\x82\xAC", 6},
    };
    // Sizes are bytes of UTF-16, not characters: "aé€" is three units and so 6, while U+1F600
    // needs a surrogate pair and so 4.
    for (const auto& [text, size] : cases) EXPECT_EQ(utf16le_size(text), size) << text;
    EXPECT_EQ(utf16le_size(std::string(1048576, 'x')), 2097152u);
    // A lead byte without its continuation byte; the next input is U+D800 written as three bytes,
    // well shaped but not allowed in UTF-8.
    EXPECT_THROW(utf16le_size("\xC3"), InternalError);
    EXPECT_THROW(utf16le_size("\xED\xA0\x80"), InternalError) << "a lone surrogate";
}

TEST(CompactJson, OneLineWithBlanksAfterSeparators) {
    const Json v = jsonutil::parse(R"({"b": [1, 2.5, true, null, {}], "a": {"x": "Início"}, "e": []})");
    // The output equals the input, so "b" stays before "a": members keep the order they were read
    // in and are not sorted.
    EXPECT_EQ(compact_json(v), R"({"b": [1, 2.5, true, null, {}], "a": {"x": "Início"}, "e": []})");
    EXPECT_EQ(compact_json(Json("tab\there \"q\" \\ \x01")), R"("tab\there \"q\" \\ \u0001")");
    EXPECT_EQ(compact_json(Json(1e16)), "1e+16");
    // JSON has no form for NaN, so it throws instead of writing something a reader would reject.
    EXPECT_THROW(compact_json(Json(std::nan(""))), InternalError);
}

// Python's json module is the outside oracle of the English locale's form.
std::optional<std::string> python_dumps(const std::string& json_input) {
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes that run at the same time from sharing these files.
    const auto in = dir / ("velqora-compact-in-" + std::to_string(::getpid()) + ".json");
    const auto out = dir / ("velqora-compact-out-" + std::to_string(::getpid()) + ".json");
    {
        // The inner scope closes the stream, and so flushes it, before python3 opens the file.
        std::ofstream f(in, std::ios::binary);
        f << json_input;
    }
    const std::string cmd = "python3 -c \"import json,sys; v=json.load(open(sys.argv[1], encoding='utf-8'));"
                            " open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(v, ensure_ascii=False))\" '" +
                            in.string() + "' '" + out.string() + "'";
    const int rc = std::system(cmd.c_str());
    std::filesystem::remove(in);
    if (rc != 0) {
        ADD_FAILURE() << "python3 did not run (" << rc << ")";
        return std::nullopt;
    }
    std::ifstream f(out, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::filesystem::remove(out);
    return s.str();
}

TEST(CompactJson, MatchesPythonJsonDumps) {
    const std::string input = R"({
        "Início": "Home", "aspas \"internas\"": "barra \\ e\nlinha", "controle": "\u0001\u001f\u007f",
        "números": [0, -1, 123456789012345678, 0.1, 1.5e-7, 2.5e+20, 1e16, 100.0, -0.0],
        "vazio": {}, "lista": [], "unicode": "€ 😀 \u2028", "ordem": {"z": 1, "a": 2, "m": 3},
        "aninhado": [[{"x": [true, false, null]}]]
    })";
    const auto expected = python_dumps(input);
    // It has to be an ASSERT: without a python3 result the optional is empty and the next line
    // would dereference it.
    ASSERT_TRUE(expected);
    // The comparison is byte for byte, so number forms count as well: Python writes 1.5e-7 as
    // 1.5e-07, and keeps 100.0 and -0.0 with their fraction and sign.
    EXPECT_EQ(compact_json(jsonutil::parse(input)), *expected);
}

}  // namespace
}  // namespace velqora::page_encoding
