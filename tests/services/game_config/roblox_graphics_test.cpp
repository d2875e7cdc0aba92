// The Roblox fast-flag file: the strict reader's bounds, the canonical text of stored values, the
// proposal by tier and with the pixelated preset, the paired-flag rule, and the writer that keeps
// each flag's type and spelling, adds flags as text at the end and removes flags; its output is
// Python's json.dumps(indent=2, ensure_ascii=False) plus a newline.
#include "velqora/services/game_config/roblox_graphics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_oracle.hpp"
#include "settings_files.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"

namespace velqora::services::roblox_graphics {
namespace {

using settings_files::refusal;

// Shared by every structural fault in the decode table; only the file over the size limit gets a
// different sentence. The replace test expects it too, when a change would add a 129th key.
constexpr const char* UNRECOGNISED = "JSON Roblox não reconhecido; preservado.";

// Builds an object of numbered keys, none of them a known flag: keys(2) gives {"K0": 1, "K1": 1}
// and keys(0) gives {}. As no key is a flag, changing one flag in keys(128) has to add a key.
std::string keys(std::size_t count) {
    std::string out = "{";
    // The comma goes before every key but the first, because a trailing comma would make the text
    // invalid JSON and hide what the row is meant to test.
    for (std::size_t i = 0; i < count; ++i) out += (i ? ", \"K" : "\"K") + std::to_string(i) + "\": 1";
    return out + "}";
}

// Builds an object whose innermost value sits at level `levels`, so that the two sides of the
// depth limit differ by a single list.
std::string deep(std::size_t levels) {
    // The top object is level 0; each list one more; the 1 inside sits one below the last list.
    std::string open = "{\"a\": ", close = "}";
    // Starts at 1 because the number itself takes the last level: deep(16) writes 15 lists, at
    // levels 1 to 15, and the 1 lands on level 16; deep(17) puts it on level 17.
    for (std::size_t i = 1; i < levels; ++i) {
        open += "[";
        // Closing brackets go in front of what is there, which keeps the object's brace last.
        close = "]" + close;
    }
    return open + "1" + close;
}

TEST(RobloxFlags, DecodeIsStrictAndBounded) {
    struct Case {
        const char* what;
        std::string data;
        std::string sentence;
    };
    // An empty sentence means the data must be accepted. Limits are tested on both sides: the text
    // around the x's takes 9 bytes, 7 before and 2 after, so MAX_SIZE - 9 of them fill the limit
    // exactly and MAX_SIZE - 8 pass it by one. The lone C3 byte opens a two-byte UTF-8 sequence
    // that the closing quote breaks off.
    const std::vector<Case> cases = {
        {"an empty object", "{}", ""},
        {"a byte-order mark", "\xEF\xBB\xBF{\"A\": true}", ""},
        {"128 keys", keys(128), ""},
        {"129 keys", keys(129), UNRECOGNISED},
        {"depth 16", deep(16), ""},
        {"depth 17", deep(17), UNRECOGNISED},
        {"a repeated key", "{\"A\": 1, \"A\": 2}", UNRECOGNISED},
        {"a repeated key inside", "{\"A\": {\"b\": 1, \"b\": 1}}", UNRECOGNISED},
        {"NaN", "{\"A\": NaN}", UNRECOGNISED},
        {"Infinity", "{\"A\": -Infinity}", UNRECOGNISED},
        {"a list at the top", "[]", UNRECOGNISED},
        {"not UTF-8", "{\"A\": \"\xC3\"}", UNRECOGNISED},
        {"65,536 bytes", "{\"A\": \"" + std::string(MAX_SIZE - 9, 'x') + "\"}", ""},
        {"65,537 bytes", "{\"A\": \"" + std::string(MAX_SIZE - 8, 'x') + "\"}", "Configuração Roblox grande demais; preservada."},
    };
    // The decoded value is dropped, since only the refusal or its absence matters here; the row's
    // name tells which case failed.
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { (void)decode(c.data); }), c.sentence) << c.what;
}

TEST(RobloxFlags, CanonicalValuesAndAllowedTexts) {
    // One value of each kind goes in: upper-case text, an integer, a fraction, a boolean on an
    // integer flag, an unknown key and text that is already canonical.
    const Json values = parse(R"({"DFFlagTextureQualityOverrideEnabled": "FALSE", "DFIntTextureQualityOverride": 2,
        "FIntDebugForceMSAASamples": 1.0, "FIntFRMMinGrassDistance": true, "Other": 5,
        "DFIntDebugFRMQualityLevelOverride": "7"})");
    // "Other" is left out as an unknown flag, while the fraction stays as null. That difference
    // matters: a null tells later steps the flag is present but unreadable, so targets lists it as
    // skipped instead of proposing to add it.
    EXPECT_EQ(values, Json({{"DFFlagTextureQualityOverrideEnabled", "false"},
                            {"DFIntTextureQualityOverride", "2"},
                            {"FIntDebugForceMSAASamples", nullptr},
                            {"FIntFRMMinGrassDistance", "true"},
                            {"DFIntDebugFRMQualityLevelOverride", "7"}}));
    // Null and containers have no canonical text, which is reported as an empty optional and not
    // as an empty string.
    EXPECT_EQ(canonical(Json(nullptr)), std::nullopt);
    EXPECT_EQ(canonical(Json::array()), std::nullopt);
    // Text that is no flag value comes back as it stands: canonical only normalises, and refusing
    // a value is left to allowed.
    EXPECT_EQ(canonical(Json("Hello")), "Hello");
    struct Case {
        const char* flag;
        const char* value;
        bool ok;
    };
    // The rows sit on the edges of each range: the quality level takes -1 and 21 but not 22, the
    // grass distance 1000 but not 1001. The match is on exact canonical text, so "03" fails for
    // its leading zero and "True" for its capital, and an unknown flag has no allowed value at
    // all.
    for (const auto& c : std::vector<Case>{{"DFIntDebugFRMQualityLevelOverride", "-1", true},
                                           {"DFIntDebugFRMQualityLevelOverride", "21", true},
                                           {"DFIntDebugFRMQualityLevelOverride", "22", false},
                                           {"DFIntTextureQualityOverride", "-1", false},
                                           {"DFIntTextureQualityOverride", "03", false},
                                           {"FIntDebugForceMSAASamples", "3", false},
                                           {"FIntDebugForceMSAASamples", "8", true},
                                           {"FIntFRMMaxGrassDistance", "1000", true},
                                           {"FIntFRMMaxGrassDistance", "1001", false},
                                           {"DFFlagTextureQualityOverrideEnabled", "True", false},
                                           {"Other", "1", false}}) {
        EXPECT_EQ(allowed(c.flag, Json(c.value)), c.ok) << c.flag << " " << c.value;
    }
}

TEST(RobloxFlags, TargetsByTierAndPreset) {
    struct Case {
        const char* what;
        const char* file;
        const char* tier;
        bool pixelated;
        Json targets;
        std::vector<std::string> skipped;
    };
    // A flag already at its target is left out of the proposal, compared in canonical form: in the
    // third row the number 1 and the boolean true match "1" and "true", so nothing remains to
    // change. The 1.0 in the second row goes to skipped under its title, not to targets. In the
    // last row the preset outweighs the tier: on forte it still asks for texture quality 0 and
    // level 1.
    const std::vector<Case> cases = {
        {"no file on medio proposes the six", "{}", "medio", false,
         {{"DFFlagTextureQualityOverrideEnabled", "true"}, {"DFIntTextureQualityOverride", "1"},
          {"FIntDebugForceMSAASamples", "1"}, {"DFIntDebugFRMQualityLevelOverride", "2"},
          {"FIntFRMMinGrassDistance", "0"}, {"FIntFRMMaxGrassDistance", "0"}},
         {}},
        {"a flag at its target and a fraction", R"({"DFIntDebugFRMQualityLevelOverride": "1", "FIntDebugForceMSAASamples": 1.0})",
         "fraco", false,
         {{"DFFlagTextureQualityOverrideEnabled", "true"}, {"DFIntTextureQualityOverride", "0"},
          {"FIntFRMMinGrassDistance", "0"}, {"FIntFRMMaxGrassDistance", "0"}},
         {"Antisserrilhamento MSAA"}},
        {"an unknown tier counts as fraco", R"({"DFFlagTextureQualityOverrideEnabled": true, "DFIntTextureQualityOverride": 0,
          "FIntDebugForceMSAASamples": 1, "DFIntDebugFRMQualityLevelOverride": 1, "FIntFRMMinGrassDistance": 0,
          "FIntFRMMaxGrassDistance": 0})", "ultra", false, Json::object(), {}},
        {"the preset adds the mesh flags", R"({"DFIntTextureQualityOverride": 3})", "forte", true,
         {{"DFFlagTextureQualityOverrideEnabled", "true"}, {"DFIntTextureQualityOverride", "0"},
          {"FIntDebugForceMSAASamples", "1"}, {"DFIntDebugFRMQualityLevelOverride", "1"},
          {"FIntFRMMinGrassDistance", "0"}, {"FIntFRMMaxGrassDistance", "0"},
          {"DFIntCSGLevelOfDetailSwitchingDistance", "0"}, {"DFIntCSGLevelOfDetailSwitchingDistanceL12", "0"},
          {"DFIntCSGLevelOfDetailSwitchingDistanceL23", "0"}, {"DFIntCSGLevelOfDetailSwitchingDistanceL34", "0"}},
         {}},
    };
    for (const auto& c : cases) {
        // targets works on the output of parse, not on the raw file, so each row also runs through
        // the strict reader.
        const auto t = targets(parse(c.file), c.tier, c.pixelated);
        EXPECT_EQ(t.targets, c.targets) << c.what;
        EXPECT_EQ(t.skipped, c.skipped) << c.what;
    }
    // The preset must be a JSON boolean; the text "true" is refused rather than converted.
    EXPECT_EQ(refusal([] { (void)targets(Json::object(), "fraco", "true"); }), "Preset visual Roblox inválido.");
}

TEST(RobloxFlags, WritingKeepsTypesAndSpellingAddsAtTheEndAndRemoves) {
    struct Case {
        const char* what;
        std::string file;
        Json changes;
        Json remove;
        std::string written;
    };
    // A null `remove` means nothing to remove. Changes always come as canonical text and take the
    // shape of the old value: "0" over the number 2 is written as 0, and "true" over "False" as
    // "True". Removing a flag the file lacks is no error. The second row changes texture quality
    // without its switch and passes, so replace does not apply the paired-flag rule;
    // validate_selection does.
    const std::vector<Case> cases = {
        {"no file gives six texts", "{}",
         {{"DFFlagTextureQualityOverrideEnabled", "true"}, {"DFIntTextureQualityOverride", "1"},
          {"FIntDebugForceMSAASamples", "1"}, {"DFIntDebugFRMQualityLevelOverride", "2"},
          {"FIntFRMMinGrassDistance", "0"}, {"FIntFRMMaxGrassDistance", "0"}},
         nullptr,
         "{\n  \"DFFlagTextureQualityOverrideEnabled\": \"true\",\n  \"DFIntTextureQualityOverride\": \"1\",\n"
         "  \"FIntDebugForceMSAASamples\": \"1\",\n  \"DFIntDebugFRMQualityLevelOverride\": \"2\",\n"
         "  \"FIntFRMMinGrassDistance\": \"0\",\n  \"FIntFRMMaxGrassDistance\": \"0\"\n}\n"},
        {"a number stays a number, other entries stay, the mark goes",
         "\xEF\xBB\xBF{\"Outro\": {\"ação\": [1, 2.5]}, \"DFIntTextureQualityOverride\": 2}",
         {{"DFIntTextureQualityOverride", "0"}}, nullptr,
         "{\n  \"Outro\": {\n    \"ação\": [\n      1,\n      2.5\n    ]\n  },\n  \"DFIntTextureQualityOverride\": 0\n}\n"},
        {"False is written True", R"({"DFFlagTextureQualityOverrideEnabled": "False"})",
         {{"DFFlagTextureQualityOverrideEnabled", "true"}}, nullptr,
         "{\n  \"DFFlagTextureQualityOverrideEnabled\": \"True\"\n}\n"},
        {"a boolean stays a boolean", R"({"DFFlagTextureQualityOverrideEnabled": false})",
         {{"DFFlagTextureQualityOverrideEnabled", "true"}}, nullptr, "{\n  \"DFFlagTextureQualityOverrideEnabled\": true\n}\n"},
        {"upper case", R"({"DFFlagTextureQualityOverrideEnabled": "FALSE"})",
         {{"DFFlagTextureQualityOverrideEnabled", "true"}}, nullptr,
         "{\n  \"DFFlagTextureQualityOverrideEnabled\": \"TRUE\"\n}\n"},
        {"removal", R"({"FIntFRMMinGrassDistance": "0", "A": 1})", Json::object(),
         Json::array({"FIntFRMMinGrassDistance", "FIntFRMMaxGrassDistance"}), "{\n  \"A\": 1\n}\n"},
        {"everything removed", R"({"FIntFRMMinGrassDistance": "0"})", Json::object(), Json::array({"FIntFRMMinGrassDistance"}),
         "{}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace(c.file, c.changes, c.remove), c.written) << c.what;
        // The same input must give the same bytes on a second call.
        EXPECT_EQ(replace(c.file, c.changes, c.remove), replace(c.file, c.changes, c.remove)) << c.what;
    }
    struct Refusal {
        const char* what;
        std::string file;
        Json changes;
        Json remove;
        std::string sentence;
    };
    // A fraction is refused because it gives no recognised type to keep. keys(128) is itself
    // readable, but the added flag would make 129 keys, so the reader's limit also holds for what
    // is written.
    const std::vector<Refusal> refusals = {
        {"a flag outside the list", "{}", {{"Other", "1"}}, nullptr, "Seleção de flags inválida."},
        {"a value not allowed", "{}", {{"FIntDebugForceMSAASamples", "3"}}, nullptr, "Seleção de flags inválida."},
        {"removal of an unknown flag", "{}", Json::object(), Json::array({"Other"}), "Restauração de flags inválida."},
        {"removal not a list", "{}", Json::object(), "FIntFRMMinGrassDistance", "Restauração de flags inválida."},
        {"changed and removed", "{}", {{"FIntFRMMinGrassDistance", "0"}}, Json::array({"FIntFRMMinGrassDistance"}),
         "A mesma flag não pode ser alterada e removida."},
        {"a fraction", R"({"FIntDebugForceMSAASamples": 1.0})", {{"FIntDebugForceMSAASamples", "1"}}, nullptr,
         "Tipo de flag não reconhecido."},
        {"a 129th key", keys(128), {{"FIntDebugForceMSAASamples", "1"}}, nullptr, UNRECOGNISED},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(refusal([&] { (void)replace(r.file, r.changes, r.remove); }), r.sentence) << r.what;
    }
    // The dispatch of the settings formats reaches the same module.
    EXPECT_EQ(game_ini_options::replace("{}", "robloxflags", Json({{"FIntFRMMinGrassDistance", "0"}})),
              "{\n  \"FIntFRMMinGrassDistance\": \"0\"\n}\n");
    // The number 0 comes back as the text "0", the canonical form that parse gives.
    EXPECT_EQ(game_ini_options::parse("{\"FIntFRMMinGrassDistance\": 0}", "robloxflags"),
              Json({{"FIntFRMMinGrassDistance", "0"}}));
    // The argument order differs from this module's own allowed: format, value, then flag.
    EXPECT_TRUE(game_ini_options::allowed("robloxflags", Json("0"), "FIntFRMMinGrassDistance"));
}

TEST(RobloxFlags, PairedFlagsGoTogether) {
    struct Case {
        const char* what;
        Json changes;
        Json values;
        std::string sentence;
    };
    // There are two pairs: the texture switch with the texture quality, and the minimum with the
    // maximum grass distance. `values` holds what the file has, and a partner already there at a
    // fitting value counts: the minimum alone passes when the maximum is at "0", but not when it
    // is missing or at "100". A missing partner and an unfitting one are refused with different
    // sentences.
    const std::vector<Case> cases = {
        {"min grass alone without max", {{"FIntFRMMinGrassDistance", "0"}}, Json::object(),
         "Escolha as duas opções de texturas/grama juntas ou preserve ambas."},
        {"min grass alone with max at 0", {{"FIntFRMMinGrassDistance", "0"}}, {{"FIntFRMMaxGrassDistance", "0"}}, ""},
        {"min grass alone with max at 100", {{"FIntFRMMinGrassDistance", "0"}}, {{"FIntFRMMaxGrassDistance", "100"}},
         "Escolha as duas opções de distância de grama juntas ou preserve ambas."},
        {"both grass flags", {{"FIntFRMMinGrassDistance", "0"}, {"FIntFRMMaxGrassDistance", "0"}},
         {{"FIntFRMMinGrassDistance", "50"}}, ""},
        {"texture quality with the switch false", {{"DFIntTextureQualityOverride", "0"}},
         {{"DFFlagTextureQualityOverrideEnabled", "false"}},
         "Ative o controle manual junto com a qualidade das texturas."},
        {"texture quality with the switch true", {{"DFIntTextureQualityOverride", "0"}},
         {{"DFFlagTextureQualityOverrideEnabled", "true"}}, ""},
        {"the switch alone without a quality", {{"DFFlagTextureQualityOverrideEnabled", "true"}}, Json::object(),
         "Escolha as duas opções de texturas/grama juntas ou preserve ambas."},
        {"a flag outside both pairs", {{"FIntDebugForceMSAASamples", "1"}}, Json::object(), ""},
    };
    // validate_selection returns nothing to compare; it either passes in silence or refuses with
    // the sentence.
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { validate_selection(c.changes, c.values); }), c.sentence) << c.what;
}

// Python's json.dumps, indent 2 and non-ASCII as itself, plus a newline: the bytes written.
constexpr const char* DUMPS_ORACLE = R"(import sys, json
data = json.loads(open(sys.argv[1], encoding='utf-8').read())
open(sys.argv[2], 'w', encoding='utf-8', newline='').write(json.dumps(data, indent=2, ensure_ascii=False) + '\n')
)";

TEST(RobloxFlagsOracle, WrittenFileIsPythonsJsonDumps) {
    // These values are where JSON writers tend to differ: exponents, negative zero, a control
    // character that stays escaped beside letters that do not, and empty containers that stay on
    // one line. The 18-digit integer is above 2^53, so passing it through a double could change
    // its digits.
    const std::string file =
        R"({"Olá": "ç\u0001\"\\", "n": [1e100, 0.1, 1e-07, -0.0, 123456789012345678, {}], "e": {}, "l": [],)"
        R"( "DFFlagTextureQualityOverrideEnabled": "False", "deep": {"a": {"b": [null, true]}}})";
    // The first round changes nothing and so tests pure reformatting; the second rewrites a value
    // in its old spelling and adds a flag at the end.
    for (const Json& changes : {Json::object(), Json({{"DFFlagTextureQualityOverrideEnabled", "true"},
                                                      {"FIntFRMMinGrassDistance", "0"}})}) {
        const std::string ours = replace(file, changes);
        // Python loads the text just written and dumps it again, so equality means that its own
        // formatting would not alter a byte.
        const auto theirs = oracle::run_python(DUMPS_ORACLE, ours);
        // Ends the test when Python gave no result, before the dereference on the next line.
        ASSERT_TRUE(theirs);
        EXPECT_EQ(ours, *theirs);
    }
}

}  // namespace
}  // namespace velqora::services::roblox_graphics
