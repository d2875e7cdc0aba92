// Clock, randomness, environment and the text helpers the machine compares names with.
#include <gtest/gtest.h>

#include <set>

#include "sim_test_support.hpp"
#include "velqora/platform/sim/reg_notation.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim::testing {
namespace {

// Checks the simulated machine's clock, randomness and environment, then the free helpers that
// fold, match, quote and convert text. The SimTest cases open a machine and work through its
// interfaces, while the SimText and RegNotation cases call plain functions and need no machine. A
// manual clock, once set, moves only when advanced, which makes exact comparisons of time
// possible.
TEST_F(SimTest, ClockIsRealUntilSetByHand) {
    auto m = open();
    const double before = m->clock().monotonic();
    // Two quick readings may be equal, so the real clock is only required not to run backwards.
    EXPECT_GE(m->clock().monotonic(), before);
    const auto utc = std::chrono::system_clock::time_point(std::chrono::seconds(1724700000));
    m->set_manual_clock(100.0, utc);
    EXPECT_EQ(m->clock().monotonic(), 100.0);
    EXPECT_EQ(m->clock().utc_now(), utc);
    // One advance moves both clocks by the same amount: 100.0 becomes 102.5 seconds, and UTC gains
    // 2500 milliseconds. The last reading repeats the check to show that reading costs no time.
    m->advance_clock(2.5);
    EXPECT_EQ(m->clock().monotonic(), 102.5);
    EXPECT_EQ(m->clock().utc_now(), utc + std::chrono::milliseconds(2500));
    EXPECT_EQ(m->clock().monotonic(), 102.5);
}

TEST_F(SimTest, RandomBytesAreFreshEachTime) {
    auto m = open();
    // A set drops duplicates, so eight entries after eight draws mean that no 16-byte block came
    // up twice.
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const auto b = m->random().bytes(16);
        seen.insert(std::string(b.begin(), b.end()));
    }
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_TRUE(m->random().bytes(0).empty());
    EXPECT_EQ(m->random().bytes(100000).size(), 100000u);
}

TEST_F(SimTest, EnvironmentIsTheImagesWindowsOverTheHosts) {
    auto m = open("home-notebook");
    auto& env = m->environment();
    EXPECT_EQ(env.get("USERPROFILE"), "C:\\Users\\maria");
    EXPECT_EQ(env.get("userprofile"), "C:\\Users\\maria");
    EXPECT_EQ(env.get("COMPUTERNAME"), "LAPTOP-K3F9H2UD");
    // The variable is set after the machine was opened and is still found, so the host's
    // environment is looked up at the time of the call and not copied at the start.
    ScopedEnv host("VELQORA_SIM_TEST_HOST_ONLY", "from the host");
    EXPECT_EQ(env.get("VELQORA_SIM_TEST_HOST_ONLY"), "from the host");
    EXPECT_EQ(env.get("VELQORA_SIM_TEST_NOWHERE"), std::nullopt);
    m->set_environment_variable("Velqora_Test", "");
    EXPECT_EQ(env.get("VELQORA_TEST"), "");  // empty is not absent
    // nullopt removes the variable, whereas the empty text above keeps it present. The name is
    // given in another case each time and must still mean the same variable.
    m->set_environment_variable("VELQORA_TEST", std::nullopt);
    EXPECT_EQ(env.get("Velqora_Test"), std::nullopt);
}

TEST(SimText, FoldsWindowsLetters) {
    EXPECT_EQ(fold("ÁREA de Trabalho"), "área de trabalho");
    EXPECT_TRUE(iequals("CONFIGURAÇÃO", "configuração"));
    EXPECT_TRUE(iequals("ŁÓDŹ", "łódź"));
    EXPECT_TRUE(iequals("ΑΘΗΝΑ", "αθηνα"));
    EXPECT_TRUE(iequals("МОСКВА", "москва"));
    // Folding maps letter to letter, as Windows compares names, so ß does not grow into "ss".
    EXPECT_FALSE(iequals("straße", "strasse"));
    // These two signs lie 0x20 apart, just like the upper and lower case letters around them, so
    // folding by a fixed offset would wrongly make them equal.
    EXPECT_FALSE(iequals("a×b", "a÷b"));  // not letters
    // Bytes that are not valid UTF-8 pass through unchanged.
    EXPECT_EQ(fold("\xff\xfe"), "\xff\xfe");
}

TEST(SimText, GlobMatchesStarsOnly) {
    EXPECT_TRUE(glob_match("c:\\data\\settings.json.*", "c:\\data\\settings.json.ab12cd34.tmp"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
    EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
    // The question mark is an ordinary character here and matches only itself.
    EXPECT_FALSE(glob_match("a?c", "abc"));
    // Thirty stars over 10000 letters would keep a matcher that backtracks over every star busy
    // practically forever, so this also guards the running time.
    EXPECT_TRUE(glob_match(std::string(30, '*') + "x", std::string(10000, 'a') + "x"));
}

TEST(SimText, CommandLinesQuoteAsWindowsSplitsThem) {
    EXPECT_EQ(windows_command_line({"prog", "plain"}), "prog plain");
    EXPECT_EQ(windows_command_line({"C:\\Program Files\\x.exe", ""}), "\"C:\\Program Files\\x.exe\" \"\"");
    EXPECT_EQ(windows_command_line({"a\"b"}), "\"a\\\"b\"");
    // The backslash comes right before the closing quote and must be doubled, or it would escape
    // that quote. In the next case nothing needs quoting, so the backslash stays single.
    EXPECT_EQ(windows_command_line({"dir with\\"}), "\"dir with\\\\\"");
    EXPECT_EQ(windows_command_line({"back\\slash"}), "back\\slash");
}

TEST(RegNotation, ReadsWhatItWrites) {
    EXPECT_TRUE(reg_value_from_json(Json::parse(R"({"type":"REG_BINARY","data":"01 AB ff"})"), "x") ==
                RegValue::binary({0x01, 0xAB, 0xFF}));
    EXPECT_TRUE(reg_value_from_json(Json::parse(R"({"type":"REG_QWORD","data":"18446744073709551615"})"), "x") ==
                RegValue::qword(0xFFFFFFFFFFFFFFFFull));
    // The largest QWORD is written as decimal text, because many JSON readers lose digits in
    // numbers that large; a small one such as 42 stays a number. Reading accepts the text form, so
    // the value survives the trip.
    EXPECT_EQ(reg_value_to_json(RegValue::qword(0xFFFFFFFFFFFFFFFFull))["data"], "18446744073709551615");
    EXPECT_EQ(reg_value_to_json(RegValue::qword(42))["data"], 42);
    // Each entry breaks one rule: a number that is negative, fractional or a boolean, data of the
    // wrong type, an odd count of hex digits, trailing letters, no type at all, or no object. Each
    // has to throw instead of being bent into some value.
    for (const char* bad : {R"({"type":"REG_DWORD","data":-1})", R"({"type":"REG_DWORD","data":1.5})",
                            R"({"type":"REG_DWORD","data":true})", R"({"type":"REG_SZ","data":1})",
                            R"({"type":"REG_MULTI_SZ","data":["a",1]})", R"({"type":"REG_BINARY","data":"abc"})",
                            R"({"type":"REG_QWORD","data":"12x"})", R"({"data":1})", R"("REG_SZ")"}) {
        EXPECT_THROW(reg_value_from_json(Json::parse(bad), "x"), InternalError) << bad;
    }
}

}  // namespace
}  // namespace velqora::platform::sim::testing
