/*
 * Pins the JSON reader and writers from three sides: hand-written documents with the expected
 * refusal, the JSON library's own strict parse, and Python's json module run as a separate
 * process. The refusal tables go through parse_kind, which turns the outcome into an optional
 * Kind. The writer tests take tricky_values through dump_state and dump_line, compare the text
 * with Python's and read it back. Where number kinds matter, trees are compared with
 * expect_same_tree or as dumped text. The oracle tests need python3 and a POSIX shell, and one
 * test reads machine images under VELQORA_SOURCE_DIR.
 */
#include "velqora/base/jsonutil.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace velqora::jsonutil {
namespace {

using Kind = ParseErrorKind;

// Turns the outcome of a parse into a value a table can hold: nullopt when the text is accepted,
// the refusal's kind otherwise. Only ParseError is caught, so another exception still fails the
// test.
std::optional<Kind> parse_kind(std::string_view text, const ParseOptions& options = {}) {
    try {
        parse(text, options);
        return std::nullopt;
    } catch (const ParseError& e) {
        return e.kind();
    }
}

struct ParseCase {
    const char* name;
    std::string text;
    std::optional<Kind> expected;  // nullopt: accepted
};

// An overlong form spells a code point in more bytes than it needs, C0 AF for the slash 2F, and is
// refused, as are surrogates and code points past U+10FFFF.
TEST(ValidUtf8, WellFormedOnly) {
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"ASCII with NUL", std::string("a\0b", 3), true},
        {"two, three and four bytes", "ç€\xF0\x9F\x98\x80", true},
        {"the last code point", "\xF4\x8F\xBF\xBF", true},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\x80", false},
        {"overlong four-byte", "\xF0\x80\x80\x80", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"no such lead byte", "\xF5\x80\x80\x80", false},
        {"a stray continuation byte", "a\x80", false},
        {"cut off at the end", "a\xE2\x82", false},
        {"a lead byte before ASCII", "\xC3" "a", false},
        // Past a run of eight ASCII bytes, which is read a word at a time.
        {"long ASCII runs around a character", "abcdefgh\xC3\xA7ijklmnopq", true},
        {"after a word, a stray continuation byte", "abcdefgh\x80", false},
        {"inside the second word", "abcdefghij\xFFklmnop", false},
        {"a word ending on a cut-off lead byte", "abcdefg\xE2", false},
        {"a sequence across two words", "abcdefg\xF0\x9F\x98\x80" "bcdefgh", true},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.what;
}

// Some texts have two faults, and the row fixes which one is reported: a complete string followed
// by a cut-off sequence is Kind::utf8, not trailing garbage, and a byte-order mark with nothing
// after it is Kind::bom, not an empty text. Integers outside the 64-bit ranges are syntax errors
// and are not turned into fractions.
TEST(JsonParse, AcceptsAndRefusesByKind) {
    const std::vector<ParseCase> cases = {
        {"empty object", "{}", std::nullopt},
        {"empty array", " [ ] ", std::nullopt},
        {"scalar", "\"x\"", std::nullopt},
        {"utf-8 text", "{\"nome\": \"Configuração 😀\"}", std::nullopt},
        {"largest unsigned", "18446744073709551615", std::nullopt},
        {"smallest signed", "-9223372036854775808", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{}", Kind::bom},
        {"byte-order mark alone", "\xEF\xBB\xBF", Kind::bom},
        {"empty text", "", Kind::syntax},
        {"opening brace only", "{", Kind::syntax},
        {"truncated member", "{\"a\": 1", Kind::syntax},
        {"truncated string", "{\"a\": \"abc", Kind::syntax},
        {"trailing comma", "[1,]", Kind::syntax},
        {"trailing garbage", "{} x", Kind::syntax},
        {"two documents", "{} {}", Kind::syntax},
        {"comment", "// note\n{}", Kind::syntax},
        {"NaN literal", "[NaN]", Kind::syntax},
        {"Infinity literal", "[Infinity]", Kind::syntax},
        {"single quotes", "{'a': 1}", Kind::syntax},
        {"raw control character in string", "\"a\x01\"", Kind::syntax},
        {"lone surrogate escape", "\"\\ud800\"", Kind::syntax},
        {"unsigned overflow", "18446744073709551616", Kind::syntax},
        {"signed overflow", "-9223372036854775809", Kind::syntax},
        {"overflow inside object", "{\"id\": 123456789012345678901234567890}", Kind::syntax},
        {"fraction overflow", "1e400", Kind::syntax},
        {"overlong slash", "\"\xC0\xAF\"", Kind::utf8},
        {"overlong three bytes", "\"\xE0\x80\xAF\"", Kind::utf8},
        {"encoded surrogate", "\"\xED\xA0\x80\"", Kind::utf8},
        {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", Kind::utf8},
        {"lone continuation byte", "\"\x80\"", Kind::utf8},
        {"truncated sequence", "\"\xC3\"", Kind::utf8},
        {"truncated at end of text", "\"a\"\xE2\x82", Kind::utf8},
        {"invalid byte", "\"\xFF\"", Kind::utf8},
        {"latin-1 byte", "{\"a\": \"caf\xE9\"}", Kind::utf8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_kind(c.text), c.expected) << c.name;
    }
}

TEST(JsonParse, DuplicateKeysRefusedAtAnyDepthButNotAcrossObjects) {
    const std::vector<ParseCase> cases = {
        {"same object", R"({"a": 1, "a": 2})", Kind::duplicate},
        {"three levels deep", R"({"x": {"y": {"z": {"k": 1, "k": 2}}}})", Kind::duplicate},
        {"inside array", R"([{"k": 1}, {"k": 1, "j": 0, "k": 3}])", Kind::duplicate},
        {"after a nested object", R"({"a": {"b": 1}, "a": 2})", Kind::duplicate},
        {"siblings", R"({"x": {"k": 1}, "y": {"k": 2}})", std::nullopt},
        {"parent and child", R"({"k": {"k": {"k": 1}}})", std::nullopt},
        {"array of objects", R"([{"k": 1}, {"k": 1}])", std::nullopt},
        {"key reused after child closes", R"({"a": {"b": 1}, "b": 2})", std::nullopt},
        {"escaped spelling of same key", R"({"a": 1, "\u0061": 2})", Kind::duplicate},
        // Found as the repeated member starts, before whatever follows it is read.
        {"repeat before a cut-off", R"({"a": 1, "a": [1, )", Kind::duplicate},
        {"repeat before a syntax error", R"({"a": 1, "a": {"b": x}})", Kind::duplicate},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_kind(c.text), c.expected) << c.name;
    }
}

// An object of `members` distinct keys "k0", "k1", ..., then (when `repeat` is set) one more
// member repeating that key, then a nested object after it.
std::string object_of(std::size_t members, std::optional<std::size_t> repeat) {
    // object_of(2, 0) gives {"k0": 0, "k1": 1, "k0": ["again"], "tail": {"k0": 0}}. The k0 inside
    // tail belongs to another object and must not count as a repeat.
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    if (repeat) text += "\"k" + std::to_string(*repeat) + "\": [\"again\"], ";
    return text + "\"tail\": {\"k0\": 0}}";
}

TEST(JsonParse, RepeatsAreFoundOnBothSidesOfTheScanLimit) {
    // Small objects are scanned, larger ones indexed from the member that reaches the limit on:
    // a repeat of the first key, of the last scanned one and of the first indexed one, met while
    // scanning, at the switch and past it.
    constexpr std::size_t L = KEY_SCAN_LIMIT;
    struct Case {
        std::size_t members;
        std::size_t repeat;
    };
    // Written in terms of the limit so that the rows stay around the switch when it changes. The
    // repeated member comes after the distinct ones: with L - 1 of them it is number L, with L of
    // them number L + 1.
    const Case cases[] = {
        {1, 0},          {2, 1},         {L - 1, 0},     {L - 1, L - 2}, {L, 0},     {L, L - 1},
        {L + 1, 0},      {L + 1, L - 1}, {L + 1, L},     {L + 2, L},     {L + 2, L + 1},
        {3 * L, 0},      {3 * L, L},     {3 * L, 3 * L - 1},
    };
    for (const auto& c : cases) {
        const std::string where = std::to_string(c.members) + " members, repeat of k" + std::to_string(c.repeat);
        EXPECT_EQ(parse_kind(object_of(c.members, c.repeat)), Kind::duplicate) << where;
        // Nested one level down as well, so the limit counts per object.
        EXPECT_EQ(parse_kind("[{\"x\": 1}, " + object_of(c.members, c.repeat) + "]"), Kind::duplicate) << where;

        // With duplicates allowed, the same text shows where the repeat lands: the object has the
        // distinct members plus tail, the order of first appearance is kept, and only the value at
        // c.repeat is replaced.
        ParseOptions options;
        options.reject_duplicates = false;
        const Json kept = parse(object_of(c.members, c.repeat), options);
        ASSERT_EQ(kept.size(), c.members + 1) << where;
        auto member = kept.begin();
        for (std::size_t i = 0; i < c.members; ++i, ++member) {
            ASSERT_EQ(member.key(), "k" + std::to_string(i)) << where;
            EXPECT_EQ(member.value(), i == c.repeat ? Json::array({"again"}) : Json(i)) << where;
        }
        EXPECT_EQ(member.key(), "tail") << where;
    }
    // Without a repeat, sizes around the limit must be accepted, and so must an object with tail
    // alone; the nested k0 again tests that keys are kept per object.
    for (const std::size_t members : {std::size_t{0}, L - 1, L, L + 1, 3 * L}) {
        const Json v = parse(object_of(members, std::nullopt));
        EXPECT_EQ(v.size(), members + 1) << members;
        EXPECT_EQ(v.back(), Json::object({{"k0", 0}})) << members;
    }
}

TEST(JsonParse, LastDuplicateWinsInPlaceWhenAllowed) {
    ParseOptions options;
    options.reject_duplicates = false;
    // a keeps its first place and takes 3, the later value; the rule holds in the nested object
    // too, where c becomes [2].
    const Json v = parse(R"({"a": 1, "b": {"c": 1, "c": [2]}, "a": 3})", options);
    EXPECT_EQ(v.dump(), R"({"a":3,"b":{"c":[2]}})");
}

// The byte count comes before the other checks: ten bytes with a byte-order mark in front are
// thirteen, reported as too_large and not as bom. The last text, spaces one over the default
// limit, would otherwise be a syntax error.
TEST(JsonParse, SizeLimitIsCheckedBeforeParsing) {
    ParseOptions options;
    options.max_bytes = 10;
    EXPECT_EQ(parse_kind("[1,2,3,44]", options), std::nullopt);  // exactly 10
    EXPECT_EQ(parse_kind("[1,2,3,444]", options), Kind::too_large);
    EXPECT_EQ(parse_kind("\xEF\xBB\xBF[1,2,3,44]", options), Kind::too_large);  // size first
    EXPECT_EQ(parse_kind(std::string(DEFAULT_MAX_BYTES + 1, ' ')), Kind::too_large);
}

std::string nested(std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

// Depth counts arrays and objects alike, and a scalar adds nothing. It falls again when a
// container closes, so [[]] under c, after the closed array and object under a, reaches only 3.
TEST(JsonParse, DepthCountsNestedContainers) {
    ParseOptions options;
    options.max_depth = 3;
    EXPECT_EQ(parse_kind("[[[]]]", options), std::nullopt);
    EXPECT_EQ(parse_kind("[[[1]]]", options), std::nullopt);
    EXPECT_EQ(parse_kind("[[[[]]]]", options), Kind::too_deep);
    EXPECT_EQ(parse_kind(R"({"a": [{"b": {}}]})", options), Kind::too_deep);
    EXPECT_EQ(parse_kind(R"({"a": [{"b": 1}], "c": [[]]})", options), std::nullopt);

    EXPECT_EQ(parse_kind(nested(DEFAULT_MAX_DEPTH, '[', ']')), std::nullopt);
    EXPECT_EQ(parse_kind(nested(DEFAULT_MAX_DEPTH + 1, '[', ']')), Kind::too_deep);
    // Far deeper than any stack would survive if the parser recursed.
    EXPECT_EQ(parse_kind(std::string(1'000'000, '[')), Kind::too_deep);
}

TEST(JsonParse, ValuesAreCountedAsTheyAreMet) {
    ParseOptions options;
    options.max_elements = 5;
    struct Case {
        const char* text;
        std::optional<Kind> kind;
    };
    const std::vector<Case> cases = {
        {"[1,2,3,4]", std::nullopt},                 // the array and four numbers
        {"[1,2,3,4,5]", Kind::too_many},
        {R"({"a": 1, "b": [true, null]})", std::nullopt},  // keys are not values
        {R"({"a": 1, "b": [true, null, "x"]})", Kind::too_many},
        {"[[],[],[],[]]", std::nullopt},
        {"[[],[],[],[],[]]", Kind::too_many},
        {R"("one string of any length")", std::nullopt},
        // Counted before the rest is read: a refused document ends at its first value too many,
        // whatever follows (even a syntax error).
        {"[[],[],[],[],[],", Kind::too_many},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_kind(c.text, options), c.kind) << c.text;

    // Without a count, as for state files, only bytes and depth bound a document.
    std::string many = "[";
    // 100000 empty arrays in one outer array make 100001 values, one more than the limit set
    // below.
    for (int i = 0; i < 100000; ++i) many += i == 0 ? "[]" : ",[]";
    many += "]";
    EXPECT_EQ(parse_kind(many), std::nullopt);
    options.max_elements = 100000;
    EXPECT_EQ(parse_kind(many, options), Kind::too_many) << "the outer array counts too";
    EXPECT_STREQ(kind_name(Kind::too_many), "TooManyValues");
}

TEST(JsonParse, KeepsMemberOrder) {
    const Json v = parse(R"({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})");
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(v["m"].begin().key(), "y");
}

// The spelling decides the kind: a point or an exponent makes a fraction, so 1e3 and 1000.0 are
// not whole although their value is. Booleans and numbers do not stand in for each other: true is
// not whole, and 1 is not true.
TEST(JsonKinds, WholeFractionAndBooleanAreKeptApart) {
    struct Case {
        const char* text;
        bool whole, fraction, exactly_true;
    };
    const Case cases[] = {
        {"1", true, false, false},
        {"0", true, false, false},
        {"-0", true, false, false},
        {"18446744073709551615", true, false, false},
        {"1.0", false, true, false},
        {"1000.0", false, true, false},
        {"1e3", false, true, false},
        {"-0.0", false, true, false},
        {"true", false, false, true},
        {"false", false, false, false},
        {"\"true\"", false, false, false},
        {"null", false, false, false},
        {"[true]", false, false, false},
    };
    for (const auto& c : cases) {
        const Json v = parse(c.text);
        EXPECT_EQ(is_whole(v), c.whole) << c.text;
        EXPECT_EQ(is_fraction(v), c.fraction) << c.text;
        EXPECT_EQ(is_exactly_true(v), c.exactly_true) << c.text;
    }
    EXPECT_FALSE(is_whole(Json(true)));
    EXPECT_FALSE(is_exactly_true(Json(1)));
    // The kinds survive a write and a read.
    const Json mixed = parse(R"({"a": 1000, "b": 1000.0, "c": true, "d": 1})");
    // dump_state has to write 1000.0 with its point, or b would come back whole.
    const Json back = parse(dump_state(mixed));
    EXPECT_TRUE(is_whole(back["a"]));
    EXPECT_TRUE(is_fraction(back["b"]));
    EXPECT_TRUE(is_exactly_true(back["c"]));
    EXPECT_FALSE(is_exactly_true(back["d"]));
}

// The parser accepts unsigned values up to 18446744073709551615, so a whole number can still be
// too large for int64_t; 9223372036854775808, one past INT64_MAX, gives nullopt instead of
// wrapping to a negative number.
TEST(JsonKinds, IntegerOfTakesOnlyWholeNumbersInTheSignedRange) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"0", 0},
        {"-1", -1},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"1.0", std::nullopt},
        {"true", std::nullopt},
        {"\"1\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(integer_of(parse(text)), expected) << text;
}

TEST(JsonUnique, BuildsInOrderAndRefusesRepeats) {
    const Json v = unique({{"b", 1}, {"a", Json::array()}, {"c", "x"}});
    EXPECT_EQ(v.dump(), R"({"b":1,"a":[],"c":"x"})");
    try {
        // A repeat here raises InternalError, not the ParseError that the reader uses for repeated
        // keys. FAIL is reached only if unique returns.
        unique({{"a", 1}, {"b", 2}, {"a", 3}});
        FAIL() << "duplicate accepted";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "duplicate");
    }
    EXPECT_EQ(unique({}).dump(), "{}");
}

TEST(JsonDump, StateFormLayout) {
    Json v = Json::object();
    v["nome"] = "Ação";
    v["itens"] = Json::array({1, Json::object({{"a", Json::array()}}), Json::object()});
    v["ok"] = true;
    // Two spaces per level, empty containers closed on the same line, text outside ASCII written
    // as it is, and no line break after the last brace.
    EXPECT_EQ(dump_state(v),
              "{\n"
              "  \"nome\": \"Ação\",\n"
              "  \"itens\": [\n"
              "    1,\n"
              "    {\n"
              "      \"a\": []\n"
              "    },\n"
              "    {}\n"
              "  ],\n"
              "  \"ok\": true\n"
              "}");
}

// dump_state throws on these values instead of writing text that parse would reject or could not
// turn back into the same value.
TEST(JsonDump, RefusesWhatTheReaderWouldRefuse) {
    const std::vector<std::pair<const char*, Json>> cases = {
        {"NaN", Json(std::nan(""))},
        {"infinity", Json::array({std::numeric_limits<double>::infinity()})},
        {"negative infinity", Json::object({{"a", -std::numeric_limits<double>::infinity()}})},
        {"invalid UTF-8 value", Json::array({std::string("caf\xE9")})},
        {"invalid UTF-8 key", Json::object({{std::string("\xC0\xAF"), 1}})},
        {"binary", Json::binary({1, 2, 3})},
    };
    for (const auto& [name, value] : cases) {
        EXPECT_THROW(dump_state(value), InternalError) << name;
    }
    Json deep = Json::array();
    // deep starts as one array, so DEFAULT_MAX_DEPTH - 1 wrappings bring it to exactly the limit;
    // one more wrapping must be refused.
    for (std::size_t i = 1; i < DEFAULT_MAX_DEPTH; ++i) deep = Json::array({deep});
    const std::string text = dump_state(deep);  // exactly the deepest the reader accepts
    EXPECT_EQ(parse(text), deep);
    EXPECT_THROW(dump_state(Json::array({deep})), InternalError);
}

// --- Python's json module as the outside oracle ---

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// A file that cannot be opened gives an empty string, not an error, so a caller that needs the
// file has to check for that.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a Python 3 script whose input and output are files; returns the output, or nullopt
// (with a failure recorded) when Python did not run.
std::optional<std::string> run_python(const std::string& script, const std::string& input) {
    // The random number in the name keeps test processes that run at the same time out of each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("velqora-jsonutil-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    // Removes the folder on each way out, the early returns included; the output is read before
    // this runs, since a return value is built before locals are destroyed. The error_code form of
    // remove_all is used because an exception leaving a destructor would end the program.
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    const auto script_path = dir / "oracle.py";
    const auto in_path = dir / "in.txt";
    const auto out_path = dir / "out.txt";
    write_file(script_path, script);
    write_file(in_path, input);
    // The single quotes hold a path with spaces together in the shell, and 2>&1 sends Python's
    // error text into the pipe, from where it reaches the failure message.
    const std::string cmd = "python3 '" + script_path.string() + "' '" + in_path.string() + "' '" + out_path.string() + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot start python3";
        return std::nullopt;
    }
    std::string messages;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) messages += buf;
    // The pipe has been read to its end by now, so the child cannot block on a full pipe. pclose
    // waits for it to exit, and only after that is the output file complete.
    const int rc = pclose(pipe);
    if (rc != 0) {
        ADD_FAILURE() << "python3 failed (" << rc << "): " << messages;
        return std::nullopt;
    }
    return read_file(out_path);
}

// Values that are easy to write wrongly, shared by the comparisons with Python and the read-back
// test. The name only labels a failure.
std::vector<std::pair<std::string, Json>> tricky_values() {
    std::vector<std::pair<std::string, Json>> cases;
    auto add = [&](std::string name, Json v) { cases.emplace_back(std::move(name), std::move(v)); };
    // Python's repr changes to the exponent form at 1e16 and below 0.0001: 1e15 is written
    // 1000000000000000.0 and 0.0001 stays plain, while 1e16 and 1e-05 do not. The rows cover both
    // sides of each switch.
    add("1e16", 1e16);
    add("1e15", 1e15);
    add("9999999999999998", 9999999999999998.0);
    add("1e-05", 1e-05);
    add("0.0001", 0.0001);
    add("0.1", 0.1);
    add("0.30000000000000004", 0.1 + 0.2);
    add("5e-324", 5e-324);
    add("2.2250738585072014e-308", 2.2250738585072014e-308);
    add("max double", 1.7976931348623157e308);
    add("-0.0", -0.0);
    add("0.0", 0.0);
    add("1000.0", 1000.0);
    add("123456789012345680.0", 123456789012345680.0);
    add("-1.5e-07", -1.5e-07);
    add("2^53", 9007199254740992.0);
    add("int64 min", std::numeric_limits<std::int64_t>::min());
    add("int64 max", std::numeric_limits<std::int64_t>::max());
    add("uint64 max", std::numeric_limits<std::uint64_t>::max());
    add("2^63", std::uint64_t{1} << 63);
    add("zero", 0);
    add("-1", -1);
    std::string controls;
    // Built in a loop because the first one is NUL, which would end a plain literal.
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    add("control characters", controls);
    add("quote backslash slash", "\"\\/");
    add("DEL and C1", "\x7f\xc2\x80\xc2\x9f");
    add("U+2028 U+2029", "a\u2028b\u2029c");
    add("emoji and accents", "😀 São Paulo — ação");
    // The bytes of a byte-order mark are refused at the start of a document; inside a string they
    // are an ordinary character.
    add("BOM character inside", "\xEF\xBB\xBFx");
    add("U+FFFF", "\xEF\xBF\xBF");
    add("empty string", "");
    add("empty array", Json::array());
    add("empty object", Json::object());
    add("nested empties", Json::array({Json::array(), Json::object(), Json::array({Json::object({{"a", Json::array()}})})}));
    add("object order", Json::object({{"z", 1}, {"a", Json::object({{"y", nullptr}, {"b", false}})}, {"ç", "é"}}));
    add("key with controls", Json::object({{"a\nb\t\"c\"", 1}}));
    add("journal-like", parse(R"({"version": 1, "records": [{"id": "a1", "state": "applied", "original": {"value": 0, "type": "REG_DWORD"}, "target": 1.5, "stamp": "2024-01-01T00:00:00Z"}], "uncertain": false})"));
    // The backslash before ud83d is text: a writer has to double it, or a reader would take it for
    // half of a surrogate pair.
    add("astral and lone-looking escapes", Json::object({{"😀", "\xF0\x9F\x98\x80 \\ud83d"}, {"k", Json::array({1, "ç"})}}));
    return cases;
}

// The oracle's outputs for `cases`, dumped by Python with `call` (an expression of c).
std::optional<Json> python_dumps(const std::vector<std::pair<std::string, Json>>& cases, const std::string& call) {
    // call is pasted into the script as the body of a list comprehension, with c as the current
    // value. Python answers with one JSON array in the order of cases, so index i of the result
    // belongs to case i.
    Json input = Json::array();
    for (const auto& [_, v] : cases) input.push_back(v);
    const std::string script =
        "import json, sys\n"
        "cases = json.loads(open(sys.argv[1], encoding='utf-8').read())\n"
        "out = [" + call + " for c in cases]\n"
        "open(sys.argv[2], 'w', encoding='ascii').write(json.dumps(out, ensure_ascii=True))\n";
    // Handed over ASCII-escaped with round-trip numbers, so Python reads exactly these values.
    const auto out = run_python(script, input.dump(-1, ' ', /*ensure_ascii=*/true));
    if (!out) return std::nullopt;
    return parse(*out);
}

// The same value with the same kind at every place: the library's == takes 1, 1u and 1.0 as equal.
void expect_same_tree(const Json& got, const Json& want, const std::string& where) {
    // ASSERT_EQ returns from this call only, so the walk goes on with the siblings of a subtree
    // that differs. The type is checked first because the branches below look only at got and read
    // want the same way.
    ASSERT_EQ(got.type(), want.type()) << where;
    if (got.is_object()) {
        ASSERT_EQ(got.size(), want.size()) << where;
        // Both objects are walked by position, which compares the member order as well; the equal
        // sizes asserted above keep w inside want.
        auto w = want.begin();
        for (auto g = got.begin(); g != got.end(); ++g, ++w) {
            ASSERT_EQ(g.key(), w.key()) << where;
            expect_same_tree(g.value(), w.value(), where + "." + g.key());
        }
    } else if (got.is_array()) {
        ASSERT_EQ(got.size(), want.size()) << where;
        for (std::size_t i = 0; i < got.size(); ++i) expect_same_tree(got[i], want[i], where + "[" + std::to_string(i) + "]");
    } else if (got.is_number_float()) {
        // Comparing the bits tells -0.0 from 0.0, which == calls equal.
        const double a = got.get<double>();
        const double b = want.get<double>();
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << where << ": " << a << " against " << b;
    } else {
        EXPECT_EQ(got, want) << where;
    }
}

// Gives count + 1 members. many_members(2, "k0") is {"k0": 0, "k1": 1, "k0": true}: a last_key
// from k0 to k(count - 1) makes a repeat, another one does not.
std::string many_members(int count, const std::string& last_key) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    return text + "\"" + last_key + "\": true}";
}

// Every accepted document reads as the JSON library's own strict parse reads it: kinds (a plain
// integer unsigned, a negative one signed, a fraction even when whole), escapes, order and the
// exact bits of each fraction, including the forms a reader may give up on and leave to the
// library (surrogate pairs, numbers at the edge of their range, objects of many members).
TEST(JsonParse, ReadsEveryAcceptedDocumentAsTheLibraryDoes) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"literals", R"([true, false, null])"},
        {"kinds of numbers", R"([0, -0, 7, -7, 0.0, -0.0, 1.5, 1e3, 1E+3, 2e-3, 1000.0, 12345678901234567890])"},
        {"number edges", R"([18446744073709551615, -9223372036854775808, 9223372036854775808, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308])"},
        {"long fractions", R"([0.1, 0.30000000000000004, 3.141592653589793238462643383279, 123456789012345678901234567890.5])"},
        {"simple escapes", R"(["\" \\ \/ \b \f \n \r \t"])"},
        {"unicode escapes", R"(["\u0000 \u001f \u00e9 \u00C9 \u20ac \uFFFF \u0041"])"},
        {"surrogate pair escape", R"(["\ud83d\ude00 and \uD83D\uDE00"])"},
        {"raw utf-8", "{\"ação\": \"São Paulo 😀\", \"\xE2\x80\xA8\": \"\x7F\"}"},
        {"escaped keys", R"({"a\nb": 1, "a\u000ab2": 2, "\"": 3})"},
        {"whitespace everywhere", " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] , \"b\" :\n\"c\" } \n"},
        {"nesting", R"({"a": {"b": {"c": [[[{"d": [null]}]]]}}, "e": [{}, [], "", 0]})"},
        {"object of many members", many_members(40, "last")},
        {"same key in sibling objects", R"([{"a": 1, "b": 2}, {"a": 3, "b": 4}])"},
        {"scalar root", R"("just text")"},
        {"number root", "-12.5e-1"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // Json::parse is the library's parser and parse the one under test; $ names the root in
        // the path that a failure prints.
        expect_same_tree(parse(text), Json::parse(text), "$");
    }
    // Both forms of every value the writers make read back as the library reads them.
    for (const auto& [name, value] : tricky_values()) {
        SCOPED_TRACE(name);
        for (const std::string& text : {dump_state(value), dump_line(value)}) {
            expect_same_tree(parse(text), Json::parse(text), "$");
        }
    }
    // And the simulated machines' images, the largest documents read at every start.
    for (const char* image : {"gaming-desktop", "home-notebook", "enterprise-workstation"}) {
        SCOPED_TRACE(image);
        const std::string text = read_file(std::filesystem::path(VELQORA_SOURCE_DIR) / "sim" / "machines" / (std::string(image) + ".json"));
        // read_file gives an empty string for a missing image, so this stops with a clear failure
        // instead of an exception from the parser.
        ASSERT_FALSE(text.empty());
        expect_same_tree(parse(text), Json::parse(text), "$");
    }
}

// Near the limits and at the refusals a quick reader must leave the verdict to the full one.
TEST(JsonParse, LimitsAndRepeatsHoldForLargeAndNestedDocuments) {
    // Four levels: the row at the limit is object, array, object, array, and the next row puts one
    // more array inside.
    ParseOptions deep;
    deep.max_depth = 4;
    ParseOptions counted;
    counted.max_elements = 43;  // the object and its 42 members' values
    struct Case {
        const char* name;
        std::string text;
        const ParseOptions* options;
        std::optional<Kind> expected;
    };
    const ParseOptions plain;
    std::string broken_last = many_members(40, "x");
    // The text ends in true}, so the four characters that start five from the end are the word
    // true; the error then lies in the last of 41 members.
    broken_last.replace(broken_last.size() - 5, 4, "tru");  // ..."x": tru}
    // many_members(41, "x") has 42 members, 43 values with the object itself, and is accepted
    // under counted; a count of 42 gives 44 values and is refused.
    const std::vector<Case> cases = {
        {"repeat after the scan limit", many_members(40, "k3"), &plain, Kind::duplicate},
        {"repeat in a nested object of many members", "[" + many_members(20, "k19") + "]", &plain, Kind::duplicate},
        {"no repeat among many members", many_members(40, "k40"), &plain, std::nullopt},
        {"repeat deep inside", R"({"a": [{"b": {"c": 1, "c": 2}}]})", &plain, Kind::duplicate},
        {"at the depth limit", R"({"a": [{"b": []}]})", &deep, std::nullopt},
        {"one past the depth limit", R"({"a": [{"b": [[]]}]})", &deep, Kind::too_deep},
        {"at the value limit", many_members(41, "x"), &counted, std::nullopt},
        {"one past the value limit", many_members(42, "x"), &counted, Kind::too_many},
        {"syntax error after many members", broken_last, &plain, Kind::syntax},
        {"escape of a lone low surrogate", R"(["\ude00"])", &plain, Kind::syntax},
        {"unknown escape", R"(["\x41"])", &plain, Kind::syntax},
        {"short unicode escape", R"(["\u12"])", &plain, Kind::syntax},
        {"leading zero", "[01]", &plain, Kind::syntax},
        {"bare fraction point", "[1.]", &plain, Kind::syntax},
        {"bare exponent", "[1e]", &plain, Kind::syntax},
        {"plus sign", "[+1]", &plain, Kind::syntax},
        {"literal run on", "[truex]", &plain, Kind::syntax},
        {"missing colon", R"({"a" 1})", &plain, Kind::syntax},
        {"tab inside a string", "[\"a\tb\"]", &plain, Kind::syntax},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_kind(c.text, *c.options), c.expected) << c.name;

    ParseOptions last_wins;
    last_wins.reject_duplicates = false;
    // 41 members are written and 40 remain, as the last one repeats k3.
    const Json v = parse(many_members(40, "k3"), last_wins);
    EXPECT_EQ(v.size(), 40u);
    EXPECT_EQ(v["k3"], Json(true));
    EXPECT_EQ(std::next(v.begin(), 3).key(), "k3") << "the last value takes the first one's place";
}

TEST(JsonDumpOracle, MatchesPythonJsonDumpsOnTrickyValues) {
    const auto cases = tricky_values();
    Json input = Json::array();
    for (const auto& [_, v] : cases) input.push_back(v);
    // Python dumps each value as text and then dumps the list of texts again as ASCII, so line
    // breaks and accents in them survive the trip through the file.
    const std::string script =
        "import json, sys\n"
        "cases = json.loads(open(sys.argv[1], encoding='utf-8').read())\n"
        "out = [json.dumps(c, indent=2, ensure_ascii=False) for c in cases]\n"
        "open(sys.argv[2], 'w', encoding='ascii').write(json.dumps(out, ensure_ascii=True))\n";
    // Handed over ASCII-escaped with round-trip numbers, so Python reads exactly these values.
    const auto out = run_python(script, input.dump(-1, ' ', /*ensure_ascii=*/true));
    ASSERT_TRUE(out.has_value());
    const Json expected = parse(*out);
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(dump_state(cases[i].second), expected[i].get<std::string>()) << cases[i].first;
        // And the form reads back as the same value, kinds included.
        const Json back = parse(dump_state(cases[i].second));
        // Compared as text because == takes 1 and 1.0 as equal, while dump writes them
        // differently.
        EXPECT_EQ(back.dump(), cases[i].second.dump()) << cases[i].first;
    }
}

TEST(JsonDumpOracle, TheOneLineFormIsPythonsDefaultDumps) {
    // ", " and ": ", every character outside printable ASCII as \\uXXXX (DEL and astral ones too).
    const auto cases = tricky_values();
    const auto expected = python_dumps(cases, "json.dumps(c)");
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(expected->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string line = dump_line(cases[i].second);
        EXPECT_EQ(line, (*expected)[i].get<std::string>()) << cases[i].first;
        // With no byte under 0x20 in the output, a line break inside a string cannot split the
        // line.
        for (const unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << cases[i].first;
        EXPECT_EQ(parse(line).dump(), cases[i].second.dump()) << cases[i].first;
    }
}

// The bits as 16 hex digits, highest first, so 1.0 is 3ff0000000000000. This is the big-endian
// order the script unpacks with '>d', whatever the byte order of the machine. The buffer has room
// for the digits and the closing NUL.
std::string hex_of(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
    return buf;
}

TEST(JsonDumpOracle, FractionsMatchPythonReprAndRoundTrip) {
    std::vector<double> values;
    // The fixed seed repeats the same bit patterns on each run. Random bits spread over the whole
    // exponent range, and infinities and NaNs are left out since dump_state refuses them.
    std::mt19937_64 rng(20240607);
    while (values.size() < 4000) {
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) values.push_back(d);
    }
    // Then values that random bits rarely hit: powers of ten on both sides of the switch to
    // exponent form, powers of two from the smallest subnormal, 2^-1074, up to 2^1019, and numbers
    // rounded to two decimals.
    for (int e = -30; e <= 30; ++e) {
        values.push_back(std::pow(10.0, e));
        values.push_back(-3.0 * std::pow(10.0, e));
    }
    for (int e = -1074; e <= 1023; e += 7) values.push_back(std::ldexp(1.0, e));
    std::uniform_real_distribution<double> everyday(-1e6, 1e6);
    for (int i = 0; i < 1000; ++i) values.push_back(std::round(everyday(rng) * 100) / 100);

    std::string input;
    for (double d : values) input += hex_of(d) + "\n";
    const std::string script =
        "import struct, sys\n"
        "vals = [struct.unpack('>d', bytes.fromhex(h))[0] for h in open(sys.argv[1]).read().split()]\n"
        "open(sys.argv[2], 'w').write('\\n'.join(repr(v) for v in vals))\n";
    const auto out = run_python(script, input);
    ASSERT_TRUE(out.has_value());
    std::istringstream lines(*out);
    std::string line;
    std::size_t i = 0;
    int mismatches = 0;
    while (std::getline(lines, line) && i < values.size()) {
        const double d = values[i++];
        const std::string mine = format_double(d);
        if (mine != line && ++mismatches <= 10) ADD_FAILURE() << hex_of(d) << ": python " << line << ", ours " << mine;
        EXPECT_EQ(dump_state(Json(d)), mine);
        // Reading the text back must give the same bits, which shows that enough digits were
        // written.
        const double back = parse(mine).get<double>();
        EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << mine;
    }
    // Fails when Python returned fewer lines than there are values, which the loop alone would
    // pass over.
    EXPECT_EQ(i, values.size());
}

}  // namespace
}  // namespace velqora::jsonutil
