// The general text helpers: trimming, case folding, character counts and cuts, the byte-order
// mark, white space and line splitting, on UTF-8 and on bytes that are not UTF-8; the Unicode
// white space and line boundaries held against Python's str.strip and str.splitlines.
#include "velqora/base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "python_oracle.hpp"
#include "velqora/base/jsonutil.hpp"

namespace velqora::text {
namespace {

// Input and expected text are std::string, not char pointers, so that a case can hold NUL bytes by
// giving its length, as std::string("\0a\0", 3) does. The what text names the failing row.
struct TextCase {
    const char* what;
    std::string input;
    std::string expected;
};

TEST(TrimAscii, TrimsTheSixAsciiBlanksOnly) {
    // Some literals are written in two pieces because a hex escape takes in every hex digit after
    // it: "\xA0a" would be read as one oversized escape, while "\xA0" "a" is two bytes.
    const std::vector<TextCase> cases = {
        {"empty", "", ""},
        {"only blanks", " \t\n\r\v\f", ""},
        {"each blank at both ends", " \t\n\r\v\fa b\f\v\r\n\t ", "a b"},
        {"inner blanks kept", "  a \t b  ", "a \t b"},
        {"no-break space is not ASCII white space", "\xC2\xA0" "a\xC2\xA0", "\xC2\xA0" "a\xC2\xA0"},
        {"NUL is not white space", std::string("\0a\0", 3), std::string("\0a\0", 3)},
        {"invalid bytes kept", " \xFF ", "\xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.input), c.expected) << c.what;
    for (const char c : std::string(" \t\n\r\v\f")) EXPECT_TRUE(is_ascii_space(c)) << int(c);
    // The explicit length 5 keeps the leading NUL from ending the string before the other four
    // bytes. 0x85 and 0xA0 are white space in Latin-1, but here they are just bytes of UTF-8
    // sequences.
    for (const char c : std::string("\0\x1C\x85\xA0" "a", 5)) EXPECT_FALSE(is_ascii_space(c)) << int(c);
}

TEST(FoldAscii, LowersAsciiLettersAndNothingElse) {
    // Upper and lower case ASCII letters differ by 0x20, and so do '@' and '`', or '[' and '{'.
    // Folding therefore needs the range check A to Z: setting that bit without it would turn "@["
    // into "`{".
    const std::vector<TextCase> cases = {
        {"letters", "HTTPS://Example.COM", "https://example.com"},
        {"the neighbours of A and Z stay", "@[`{", "@[`{"},
        {"accented letters stay", "ÁREA Ção", "Área Ção"},
        {"invalid bytes stay", "A\xC3\xFFZ", "a\xC3\xFFz"},
    };
    for (const auto& c : cases) EXPECT_EQ(fold_ascii(c.input), c.expected) << c.what;

    struct Pair {
        std::string_view a, b;
        bool equal;
    };
    const std::vector<Pair> pairs = {
        {"HTTPS", "https", true},
        {".TmP", ".tmp", true},
        {"", "", true},
        {"https", "http", false},
        {"@", "`", false},  // one bit apart, like a letter and its case: not letters
        {"[", "{", false},
        {"É", "é", false},  // ASCII only
        {"a\xFF", "A\xFF", true},
    };
    for (const auto& p : pairs) EXPECT_EQ(equal_fold_ascii(p.a, p.b), p.equal) << p.a << " / " << p.b;
}

TEST(FoldCase, FoldsTheLettersWindowsNamesAreComparedIn) {
    // The distance between the cases is not constant: А to а is 0x20, Ё to ё is 0x50, and Ÿ
    // (U+0178) folds down to ÿ (U+00FF) in another block. × and ÷ are 0x20 apart inside the
    // Latin-1 letter ranges and still must not fold. ẞ has a lower case but stays, as three-byte
    // characters are left alone.
    const std::vector<TextCase> cases = {
        {"ASCII and Latin-1", "ÁREA de Trabalho", "área de trabalho"},
        {"Latin Extended-A", "ŁÓDŹ Ÿ", "łódź ÿ"},
        {"Greek with diaeresis", "ΑΘΗΝΑ ΪΫ", "αθηνα ϊϋ"},
        {"Cyrillic", "МОСКВА Ё", "москва ё"},
        {"dotted capital I has no one-letter lower case", "İ", "İ"},
        {"signs between the letters stay", "×÷", "×÷"},
        {"invalid bytes stay", "\xff\xfe", "\xff\xfe"},
        {"an overlong A is not a letter", "\xC1\x81", "\xC1\x81"},
        {"a cut-off sequence stays", "A\xC3", "a\xC3"},
        {"three-byte characters stay", "€ ẞ", "€ ẞ"},
    };
    for (const auto& c : cases) EXPECT_EQ(fold_case(c.input), c.expected) << c.what;
    // Folding maps letter to letter and never expands: ß does not become "ss", so "straße" and
    // "strasse" remain different names.
    EXPECT_NE(fold_case("straße"), fold_case("STRASSE"));
}

TEST(Characters, CountsCodePointsAndInvalidBytesAsOneEach) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t count;
    };
    // An invalid sequence counts once per longest valid beginning. E2 82 could start a three-byte
    // character, so the two bytes are one unit. ED allows only 80 to 9F as its second byte, so in
    // ED A0 80 the ED stands alone and the two bytes after it are strays: three units.
    const std::vector<Case> cases = {
        {"empty", "", 0},
        {"ASCII", "abc", 3},
        {"two-byte letters", "ação", 4},
        {"three-byte sign", "€", 1},
        {"four-byte emoji", "\xF0\x9F\x98\x80", 1},
        {"invalid bytes", "\xFF\xFE", 2},
        {"a stray continuation byte", "a\x80" "b", 3},
        {"a cut-off sequence is one invalid character", "\xE2\x82", 1},
        {"a surrogate's bytes are three", "\xED\xA0\x80", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(characters(c.text), c.count) << c.what;
}

TEST(CutCharacters, NeverSplitsACharacter) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // The limit is in characters, not bytes: cutting "ação" at 2 keeps three bytes, since ç takes
    // two. A limit past the end returns the whole text.
    const std::vector<Case> cases = {
        {"two-byte letters", "ação", 2, "aç"},
        {"nothing", "ação", 0, ""},
        {"longer than the text", "ação", 10, "ação"},
        {"four-byte emoji kept whole", "\xF0\x9F\x98\x80" "a", 1, "\xF0\x9F\x98\x80"},
        {"an invalid byte counts as one", "\xFF" "ab", 2, "\xFF" "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_characters(c.text, c.max), c.expected) << c.what;
}

TEST(StripBom, OnlyOneLeadingMark) {
    // Removal happens once and only at the start, and needs all three bytes EF BB BF; a second
    // mark directly behind the first is content.
    const std::vector<TextCase> cases = {
        {"a leading mark", "\xEF\xBB\xBF[]", "[]"},
        {"no mark", "[]", "[]"},
        {"empty", "", ""},
        {"only the first of two", "\xEF\xBB\xBF\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},
        {"a mark later stays", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
        {"part of a mark stays", "\xEF\xBB" "a", "\xEF\xBB" "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_bom(c.input), c.expected) << c.what;
}

TEST(CollapseWhitespace, WhiteSpaceAsWindowsTextsHoldIt) {
    // Leading and trailing runs vanish and each inner run, whatever characters it mixes, becomes
    // one plain space: two no-break spaces give one blank, and so does CR LF.
    const std::vector<TextCase> cases = {
        {"runs and ends", "  AMD Ryzen 7 7800X3D 8-Core Processor          ", "AMD Ryzen 7 7800X3D 8-Core Processor"},
        {"no-break spaces separate words", "a\xC2\xA0\xC2\xA0" "b\r\nc", "a b c"},
        {"empty", "", ""},
        {"ideographic space and line separator", "a\xE3\x80\x80" "b\xE2\x80\xA8" "c", "a b c"},
        {"zero-width space is no white space", "a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},
        {"invalid bytes kept", "\xFF  \xFE", "\xFF \xFE"},
    };
    for (const auto& c : cases) EXPECT_EQ(collapse_whitespace(c.input), c.expected) << c.what;
}

TEST(DropUnprintable, ControlAndFormatCharactersGoTheBlankStays) {
    // Characters are removed without a replacement, so a tab between words joins them: "a\tb\n"
    // gives "ab". Text whose words are parted by tabs or line breaks needs its white space
    // collapsed first.
    const std::vector<TextCase> cases = {
        {"control characters", "Dell\x01 Inc.\x7f", "Dell Inc."},
        {"soft hyphen and zero-width space", "Po\xC2\xADsi\xE2\x80\x8Btivo", "Positivo"},
        {"byte-order mark inside", "a\xEF\xBB\xBF" "b", "ab"},
        {"accented letters kept", "Série ação", "Série ação"},
        {"tab and line break go", "a\tb\n", "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(drop_unprintable(c.input), c.expected) << c.what;
}

TEST(SplitLines, LineFeedsSplitAndTheirCarriageReturnGoes) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string_view> lines;
    };
    // The result has one entry more than the text has line feeds, so an empty text gives one empty
    // line and a final break gives an empty last one. In "a\r\r\nb" only the CR touching the LF is
    // dropped, leaving "a\r" and "b".
    const std::vector<Case> cases = {
        {"empty", "", {""}},
        {"one line", "a", {"a"}},
        {"LF", "a\nb", {"a", "b"}},
        {"CR LF and a final break", "a\r\nb\r\n", {"a", "b", ""}},
        {"a lone CR is no break", "a\rb", {"a\rb"}},
        {"only the CR before the LF goes", "a\r\r\nb", {"a\r", "b"}},
        {"empty lines kept", "\n\n", {"", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.what;
}

using Split = std::vector<std::pair<std::string, std::string>>;

// Copies each body and ending into owned strings, giving pairs that can be compared with the
// tables and no longer depend on the text passed in.
Split split_keeping(std::string_view text) {
    Split out;
    for (const auto& line : split_lines_keeping_ends(text)) out.emplace_back(line.body, line.ending);
    return out;
}

TEST(SplitLinesKeepingEnds, EveryBoundaryEndsALineThatKeepsIt) {
    struct Case {
        const char* what;
        std::string text;
        Split lines;
    };
    // Unlike split_lines, a final terminator opens no further line and an empty text has none. CR
    // LF has to be tried before a lone CR, or "a\r\nb" would yield three lines. A broken sequence
    // must not swallow the bytes after it: in E2 C2 85 the E2 stays in the body and C2 85 still
    // ends the line.
    const std::vector<Case> cases = {
        {"empty: no line at all", "", {}},
        {"one line without an ending", "a", {{"a", ""}}},
        {"a final LF is no empty line after it", "a\n", {{"a", "\n"}}},
        {"CR LF is one terminator", "a\r\nb", {{"a", "\r\n"}, {"b", ""}}},
        {"a lone CR", "a\rb", {{"a", "\r"}, {"b", ""}}},
        {"CR CR LF: a lone CR, then CR LF", "a\r\r\n", {{"a", "\r"}, {"", "\r\n"}}},
        {"LF CR: two terminators", "\n\r", {{"", "\n"}, {"", "\r"}}},
        {"VT and FF", "a\vb\fc", {{"a", "\v"}, {"b", "\f"}, {"c", ""}}},
        {"the separators 1C to 1E", "a\x1c" "b\x1d" "c\x1e", {{"a", "\x1c"}, {"b", "\x1d"}, {"c", "\x1e"}}},
        {"1F is no boundary", "a\x1f" "b", {{"a\x1f" "b", ""}}},
        {"NEL", "a\xC2\x85" "b", {{"a", "\xC2\x85"}, {"b", ""}}},
        {"LINE and PARAGRAPH SEPARATOR", "a\u2028b\u2029", {{"a", "\u2028"}, {"b", "\u2029"}}},
        {"other characters of those lead bytes are none", "\xC2\xA0\u2027\u202A", {{"\xC2\xA0\u2027\u202A", ""}}},
        {"a lone NEL byte is not UTF-8 and no boundary", "a\x85" "b", {{"a\x85" "b", ""}}},
        {"an unfinished sequence before a NEL", "\xE2\xC2\x85", {{"\xE2", "\xC2\x85"}}},
        {"a cut U+2028 at the end", "a\xE2\x80", {{"a\xE2\x80", ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_keeping(c.text), c.lines) << c.what;
}

TEST(TrimSpaceView, IsThePartThatTrimSpaceKeeps) {
    for (const std::string text : {"", " \t ", "  a b ", "a", "\xC2\xA0x\u3000"}) {
        const std::string_view view = trim_space_view(text);
        EXPECT_EQ(std::string(view), trim_space(text)) << text;
        // The view has to point into the given text even when nothing is left, as for " \t ": an
        // empty view with a null pointer would fail here.
        EXPECT_TRUE(view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size()) << text;
    }
}

// The characters where Python's str.splitlines and str.strip decide: every line boundary, every
// white space that is no boundary, and neighbours that are neither.
TEST(UnicodeLinesAndSpace, MatchPythonSplitlinesAndStrip) {
    // Each entry is one unit to be placed in the texts below; "\r\n" is included as a pair because
    // it must act as a single boundary. "\x1f" is the odd one: Python strips it but does not split
    // at it.
    const std::vector<std::string> characters = {
        "\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x1f", "\xC2\x85", "\u2028", "\u2029",
        " ", "\t", "\xC2\xA0", "\u1680", "\u2000", "\u200A", "\u202F", "\u205F", "\u3000",
        "\u200B", "\uFEFF", "\u180E", "\xC2\x84", "\xC2\x86", std::string("\0", 1), "\x1b", "\u2027", "\u202A",
    };
    std::vector<std::string> texts = {"", "\r\r\n\n\r", "a\r\n\r\nb\n"};
    for (const auto& c : characters) {
        // Seven placements per entry: between letters, at either end, doubled, doubled before a
        // letter, mixed with blanks, and alone. With 30 entries and the three texts above that
        // makes 213. All are valid UTF-8, which the script needs to read them; invalid bytes are
        // covered by the tables in the earlier tests.
        for (const auto& t : {"a" + c + "b", c + "x", "x" + c, c + c, c + c + "y", " " + c + "a" + c + " ", c}) texts.push_back(t);
    }
    const std::string script = R"(import json, sys
texts = json.load(open(sys.argv[1], encoding="utf-8"))
out = [[t.splitlines(True), t.splitlines(), t.strip()] for t in texts]
open(sys.argv[2], "w", encoding="utf-8").write(json.dumps(out, ensure_ascii=True))
)";
    const auto answer = velqora::oracle::run_python(script, Json(texts).dump());
    ASSERT_TRUE(answer);
    const Json python = jsonutil::parse(*answer);
    // Texts and answers are matched by index alone, so a differing count has to stop the test
    // before the loop.
    ASSERT_EQ(python.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::vector<std::string> kept, bodies;
        for (const auto& line : split_lines_keeping_ends(texts[i])) {
            kept.push_back(std::string(line.body) + std::string(line.ending));
            bodies.emplace_back(line.body);
        }
        // The JSON form shows control characters as escapes, so a failure message reveals which
        // boundary was in the text.
        const std::string shown = Json(texts[i]).dump();
        EXPECT_EQ(kept, python[i][0].get<std::vector<std::string>>()) << shown;
        EXPECT_EQ(bodies, python[i][1].get<std::vector<std::string>>()) << shown;
        EXPECT_EQ(trim_space(texts[i]), python[i][2].get<std::string>()) << shown;
    }
}

}  // namespace
}  // namespace velqora::text
