// GTA V Legacy's settings.xml: golden bytes of the in-place writer, the layout refusals with their
// sentences (the bounds refused before the XML reader runs), the allowed values by kind, the
// proposal rule, and the value attributes held against Python's xml.etree.
#include "velqora/services/game_config/gta_graphics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_oracle.hpp"
#include "settings_files.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"

namespace velqora::services::gta_graphics {
namespace {

using settings_files::fixture;
using settings_files::refusal;

// Shared by the layout, nesting and syntax cases. It is compared with a std::string, so the match
// is on the text and not on the pointer.
constexpr const char* NOT_RECOGNISED = "XML GTA V Legacy não reconhecido. Versões diferentes preservadas.";

// A settings file with `graphics` as the graphics block's body and `rest` after the block.
std::string settings(const std::string& graphics, const std::string& rest = "<video><ScreenWidth value=\"1920\" /></video>",
                     const char* version = "27") {
    // The defaults make a file parse() accepts: version 27, one graphics block and one video
    // block. Each test can then spoil a single part, and a refusal points to that part.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Settings>\n<version value=\"") + version +
           "\" />\n<graphics>\n" + graphics + "</graphics>\n" + rest + "\n</Settings>\n";
}
// Two table keys are the fewest the tests show parse() accepting; with one known key beside an
// unknown one it refuses. Cases append to this so that the key count is not what gets them
// refused.
const std::string TWO = "<ShadowQuality value=\"2\" />\n<MSAA value=\"8\" />\n";

// Each fixture is changed and compared byte for byte with its stored result, so line ends,
// comments, quotes, unknown elements and the byte order mark must all survive the edit.
TEST(GtaWriter, GoldenBytesChangeOnlyTheValues) {
    const std::vector<std::pair<const char*, Json>> goldens = {
        // CR LF, a comment, single quotes, unknown elements around the block.
        {"settings.xml", {{"LodScale", "0.5"}, {"MSAA", "4"}, {"DoF", "false"}}},
        // UTF-16LE with its mark.
        {"settings_utf16.xml", {{"ShadowQuality", "0"}}},
    };
    for (const auto& [file, changes] : goldens) {
        SCOPED_TRACE(file);
        const std::string before = fixture(file);
        const std::string written = replace(before, changes);
        EXPECT_EQ(written, fixture(settings_files::after_name(file)));
        // A second run on the same input must give the same bytes, so the output cannot depend on
        // state left by the first.
        EXPECT_EQ(replace(before, changes), written);
        // The shared entry point, given "gta", must hand the work to this writer and add nothing
        // of its own to the bytes.
        EXPECT_EQ(game_ini_options::replace(before, "gta", changes), written);
        // Reads the written file back, which shows that the result is still a layout parse()
        // accepts and that the new values are the ones it sees.
        for (const auto& [key, value] : changes.items()) EXPECT_EQ(parse(written).at(key), value);
    }
    // Values come back as the text in the file: "1.000000" is neither shortened to "1" nor turned
    // into a number.
    EXPECT_EQ(parse(fixture("settings.xml")),
              Json({{"ShadowQuality", "2"}, {"TextureQuality", "2"}, {"Tessellation", "3"}, {"MSAA", "8"}, {"DoF", "true"},
                    {"LodScale", "1.000000"}}));
    EXPECT_EQ(game_ini_options::parse(fixture("settings.xml"), "gta"), parse(fixture("settings.xml")));
}

// `depth` elements, each inside the one before.
std::string chain(std::size_t depth) {
    // The two halves grow separately so that the tags nest instead of following each other:
    // chain(2) is "<a><a></a></a>".
    std::string open;
    std::string close;
    for (std::size_t i = 0; i < depth; ++i) {
        open += "<a>";
        close += "</a>";
    }
    return open + close;
}

// Elements nested `depth` levels below the root, after `pad` blanks.
std::string nested(std::size_t depth, std::size_t pad = 0) {
    // The size is 21 bytes for the root's two tags, 7 for each level ("<a>" and "</a>") and `pad`
    // blanks. The sizes worked out further down rely on these numbers, so changing a tag here
    // means changing them too.
    return "<Settings>" + std::string(pad, ' ') + chain(depth) + "</Settings>";
}

// Most cases spoil one part of a valid file and name the sentence expected. After them come files
// exactly at the limits, which must parse, and two of the largest permitted size that must be
// refused for their content.
TEST(GtaReader, RefusalsCarryTheirSentences) {
    std::string many;
    // These fillers alone reach the limit of 4,096 elements, so the root and the blocks around
    // them push the file over it.
    for (int i = 0; i < 4096; ++i) many += "<x/>";
    // Three sentences separate layout, encoding and size. The entity declaration is refused even
    // inside a comment, so that check looks at the raw text. The NUL is added through
    // std::string(1, '\0') because a plain literal would end before it.
    const std::vector<std::tuple<const char*, std::string, const char*>> cases = {
        {"version 26", settings(TWO, "<video/>", "26"), NOT_RECOGNISED},
        {"two graphics blocks", settings(TWO, "<graphics/><video/>"), NOT_RECOGNISED},
        {"no video", settings(TWO, ""), NOT_RECOGNISED},
        {"two versions", settings(TWO, "<video/><version value=\"27\"/>"), NOT_RECOGNISED},
        {"other root", "<Config><version value=\"27\"/><graphics>" + TWO + "</graphics><video/></Config>", NOT_RECOGNISED},
        {"a second attribute", settings(TWO + "<DoF value=\"true\" old=\"1\" />\n"), NOT_RECOGNISED},
        {"text in an element", settings(TWO + "<DoF value=\"true\">x</DoF>\n"), NOT_RECOGNISED},
        {"a child element", settings(TWO + "<DoF value=\"true\"><v/></DoF>\n"), NOT_RECOGNISED},
        {"no value attribute", settings(TWO + "<DoF other=\"true\"/>\n"), NOT_RECOGNISED},
        {"a key twice", settings(TWO + "<MSAA value=\"4\" />\n"), NOT_RECOGNISED},
        {"one table key", settings("<ShadowQuality value=\"2\" />\n<ScreenType value=\"1\"/>\n"), NOT_RECOGNISED},
        {"syntax error", settings(TWO + "<DoF value=\"true\">\n"), NOT_RECOGNISED},
        {"4,097 elements", settings(TWO, "<video>" + many + "</video>"), NOT_RECOGNISED},
        {"25 levels below the root", settings(TWO, "<video>" + chain(24) + "</video>"), NOT_RECOGNISED},
        {"document type in lower case", "<!doctype Settings>" + settings(TWO), "Codificação GTA V não reconhecida; preservada."},
        {"entity declaration", settings(TWO + "<!-- <!Entity x 'y'> -->"), "Codificação GTA V não reconhecida; preservada."},
        {"NUL", settings(TWO) + std::string(1, '\0'), "Codificação GTA V não reconhecida; preservada."},
        {"invalid UTF-8", settings(TWO + "<!-- \xFF -->"), "Codificação GTA V não reconhecida; preservada."},
        {"too large", settings(TWO + std::string(524288, ' ')), "XML GTA V grande demais; preservado."},
    };
    for (const auto& [name, bytes, sentence] : cases) {
        EXPECT_EQ(refusal([&] { (void)parse(bytes); }), sentence) << name;
    }
    // At the bounds: 4,096 elements with the root, 24 levels below it.
    std::string fill;
    // The six left out are Settings, version, graphics, ShadowQuality, MSAA and video, so 4,090
    // fillers bring the total to exactly 4,096. Another key in TWO would put this file over the
    // limit.
    for (int i = 0; i < 4096 - 6; ++i) fill += "<x/>";
    EXPECT_EQ(parse(settings(TWO, "<video>" + fill + "</video>")).size(), 2u);
    // The video element is itself the first level below the root, so 23 more make 24, the deepest
    // accepted; chain(24) in the table above makes 25.
    EXPECT_EQ(parse(settings(TWO, "<video>" + chain(23) + "</video>")).size(), 2u);

    // A 524,288-byte file of nested tags, and one 524,288-byte line: refused without a crash.
    const std::size_t levels = (524288 - 21) / 7;
    std::string deep = nested(levels);
    deep = nested(levels, 524288 - deep.size());
    ASSERT_EQ(deep.size(), 524288u);
    // The sentence is the layout one, not the one for size, so a file of exactly 524,288 bytes
    // passes the size check and is stopped by its nesting.
    EXPECT_EQ(refusal([&] { (void)parse(deep); }), NOT_RECOGNISED);
    // No nesting at all, just 524,267 letters between the root's tags, so one very long run of
    // text is tried at the same size.
    const std::string line = "<Settings>" + std::string(524288 - 21, 'v') + "</Settings>";
    ASSERT_EQ(line.size(), 524288u);
    EXPECT_EQ(refusal([&] { (void)parse(line); }), NOT_RECOGNISED);
}

// Separates three refusals: a control whose written form cannot be edited, a selection that is not
// valid, and a graphics block whose tag carries an attribute.
TEST(GtaWriter, RefusesChangesItCannotMake) {
    const std::string file = settings(TWO + "<DoF value=\"true\"></DoF>\n<!-- <FXAA_Enabled value=\"true\" /> -->\n"
                                            "<FXAA_Enabled value=\"true\" />\n");
    // An element written with a closing tag parses but cannot be changed; a commented copy counts.
    EXPECT_EQ(parse(file).at("DoF"), "true");
    // parse() accepts `<DoF value="true"></DoF>` but replace() does not edit that form, so a key
    // being readable does not mean it can be changed.
    EXPECT_EQ(refusal([&] { (void)replace(file, {{"DoF", "false"}}); }), "Controle GTA V não reconhecido; preservado.");
    // The commented copy makes two matches for one key, and the change is refused rather than one
    // of them picked.
    EXPECT_EQ(refusal([&] { (void)replace(file, {{"FXAA_Enabled", "false"}}); }), "Controle GTA V não reconhecido; preservado.");
    // An empty string means nothing was refused: extra blanks, blanks around the equals sign and
    // single quotes are all accepted in an element that closes itself.
    EXPECT_EQ(refusal([&] { (void)replace(settings("<MSAA   value = '8'  />\n<SSAO value=\"2\"/>"), {{"MSAA", "2"}}); }), "");

    // In order: above the key's maximum, a key this file lacks, a sample count MSAA does not take,
    // wrong case, a number instead of text, and an array instead of an object. `file` itself
    // parses, so the selection is what gets refused.
    for (const Json& changes : {Json({{"ShadowQuality", "4"}}), Json({{"SSAO", "1"}}), Json({{"MSAA", "16"}}),
                                Json({{"DoF", "False"}}), Json({{"ShadowQuality", 1}}), Json::array()}) {
        EXPECT_EQ(refusal([&] { (void)replace(file, changes); }), "Seleção GTA V inválida.") << changes.dump();
    }
    // The block must be written as a plain opening and closing tag.
    const std::string attributed = "<Settings><version value=\"27\"/><graphics mode=\"x\">" + TWO + "</graphics><video/></Settings>";
    EXPECT_EQ(refusal([&] { (void)replace(attributed, {{"MSAA", "4"}}); }), "Bloco gráfico não reconhecido; preservado.");
}

// Values must be text in one exact form. ShadowQuality stops at 2 while PostFX takes 3, and "02"
// fails for its leading zero. MSAA takes 8 but not 3 or 16, though AnisotropicFiltering takes 16.
// Fractions run from 0 to 1 with at most eight decimals, so "0.12345678" passes, while "1.", ".5"
// and the number 1 do not.
TEST(GtaValues, AllowedByKindAndMaximum) {
    const std::vector<std::tuple<const char*, Json, bool>> cases = {
        {"DoF", "true", true},           {"DoF", "True", false},          {"ShadowQuality", "2", true},
        {"ShadowQuality", "3", false},   {"PostFX", "3", true},           {"ShadowQuality", "02", false},
        {"MSAA", "8", true},             {"MSAA", "16", false},           {"MSAA", "3", false},
        {"AnisotropicFiltering", "16", true}, {"LodScale", "0", true},    {"LodScale", "0.12345678", true},
        {"LodScale", "0.123456789", false},   {"LodScale", "1.00000000", true}, {"LodScale", "1.01", false},
        {"LodScale", "1.", false},       {"LodScale", ".5", false},       {"LodScale", 1, false},
        {"ScreenType", "1", false},
    };
    for (const auto& [key, value, expected] : cases) {
        EXPECT_EQ(allowed(key, value), expected) << key << " " << value.dump();
        // The shared function takes the value before the key, the reverse of allowed() above.
        EXPECT_EQ(game_ini_options::allowed("gta", value, key), expected) << key;
    }
    using game_ini_options::Kind;
    EXPECT_EQ(game_ini_options::kind_for("gta", "DoF"), Kind::boolean);
    EXPECT_EQ(game_ini_options::kind_for("gta", "MSAA"), Kind::samples);
    EXPECT_EQ(game_ini_options::kind_for("gta", "LodScale"), Kind::fraction);
    EXPECT_EQ(game_ini_options::kind_for("gta", "PostFX"), Kind::quality);
    // Booleans compare without regard to case, although allowed() refuses "True" as a value to
    // write. Fractions compare as text, so "0.50" and "0.5" on the next line count as different.
    EXPECT_TRUE(game_ini_options::equal("gta", "TRUE", "true", "DoF"));
    EXPECT_FALSE(game_ini_options::equal("gta", "0.50", "0.5", "LodScale"));
}

// Proposals lower values and do not raise them. On "medio", LodScale 1.0 becomes 0.5, while
// CityDensity stays at 0.3 and "0.50" keeps its spelling. Textures follow the memory budget: 2 GiB
// gives 0, 3 GiB gives 1, and 8 GiB keeps 2 even on "fraco". Without a budget the value is left as
// it is.
TEST(GtaTargets, ProposalRule) {
    const std::uint64_t gib = 1073741824ull;
    const std::vector<std::tuple<const char*, Json, const char*, std::optional<std::uint64_t>, Json>> cases = {
        {"fractions on medio", {{"LodScale", "1.0"}, {"CityDensity", "0.3"}, {"PedVarietyMultiplier", "0.50"}, {"MaxLodScale", "0.2"}},
         "medio", std::nullopt,
         {{"CityDensity", "0.3"}, {"PedVarietyMultiplier", "0.50"}, {"LodScale", "0.5"}, {"MaxLodScale", "0"}}},
        {"samples", {{"AnisotropicFiltering", "16"}, {"MSAA", "8"}, {"ReflectionMSAA", "0"}}, "fraco", std::nullopt,
         {{"AnisotropicFiltering", "2"}, {"MSAA", "0"}, {"ReflectionMSAA", "0"}}},
        {"MSAA on forte", {{"MSAA", "8"}}, "forte", std::nullopt, {{"MSAA", "4"}}},
        {"textures, 2 GiB", {{"TextureQuality", "2"}}, "forte", 2 * gib, {{"TextureQuality", "0"}}},
        {"textures, 3 GiB", {{"TextureQuality", "2"}}, "forte", 3 * gib, {{"TextureQuality", "1"}}},
        {"textures, 8 GiB", {{"TextureQuality", "2"}}, "fraco", 8 * gib, {{"TextureQuality", "2"}}},
        {"textures, unknown", {{"TextureQuality", "2"}}, "fraco", std::nullopt, {{"TextureQuality", "2"}}},
        {"booleans and quality", {{"DoF", "true"}, {"ShadowQuality", "2"}, {"GrassQuality", "0"}}, "medio", std::nullopt,
         {{"ShadowQuality", "1"}, {"GrassQuality", "0"}, {"DoF", "false"}}},
    };
    for (const auto& [name, values, tier, budget, expected] : cases) {
        const auto t = targets(values, tier, budget);
        EXPECT_EQ(t.targets, expected) << name;
        EXPECT_TRUE(t.skipped.empty()) << name;
    }
    // Values the file should not hold, "4" for shadows and "yes" for a boolean, get no proposal.
    // Their keys are reported by display label instead, in the order given.
    const auto skipped = targets({{"ShadowQuality", "4"}, {"DoF", "yes"}}, "forte", std::nullopt);
    EXPECT_EQ(skipped.targets, Json::object());
    EXPECT_EQ(skipped.skipped, (std::vector<std::string>{"Sombras", "Profundidade de campo"}));
}

// Reads the file named by the first argument and writes JSON to the second. It removes the byte
// order mark and decodes the text itself, then drops the encoding declaration, which no longer
// applies to decoded text. It lists every child of the graphics block, known to this code or not.
constexpr const char* ETREE_ORACLE = R"(import sys, json
import xml.etree.ElementTree as ET
data = open(sys.argv[1], 'rb').read()
text = data[2:].decode('utf-16-le') if data.startswith(b'\xff\xfe') else data.decode('utf-8-sig')
root = ET.fromstring(text.replace('encoding="UTF-8"', ''))
out = {child.tag: child.get('value') for child in root.find('graphics')}
open(sys.argv[2], 'w').write(json.dumps(out))
)";

// Uses an independent XML reader to confirm both directions: parse() reads the values Python
// reads, and replace() changes the chosen ones and no others.
TEST(GtaOracle, ValueAttributesMatchPythonElementTree) {
    for (const auto& [file, changes] : std::vector<std::pair<const char*, Json>>{
             {"settings.xml", {{"LodScale", "0.25"}, {"TextureQuality", "0"}, {"Tessellation", "1"}}},
             {"settings_utf16.xml", {{"DoF", "false"}, {"MSAA", "2"}}}}) {
        SCOPED_TRACE(file);
        const std::string before = fixture(file);
        const std::string after = replace(before, changes);
        const auto theirs_before = oracle::run_python(ETREE_ORACLE, before);
        const auto theirs_after = oracle::run_python(ETREE_ORACLE, after);
        // Both runs must have given a result before they are dereferenced below, so a failed
        // Python run ends the test here.
        ASSERT_TRUE(theirs_before && theirs_after);
        const Json b = Json::parse(*theirs_before);
        const Json a = Json::parse(*theirs_after);
        const Json ours = parse(before);
        // Checked from our side only, since Python's list may hold elements that parse() does not
        // return.
        for (const auto& [key, value] : ours.items()) EXPECT_EQ(b.at(key), value) << key;
        // Goes through Python's list instead, so elements outside our table are covered too: each
        // must hold its new value if it was in `changes` and its old one if not.
        for (const auto& [key, value] : b.items()) {
            EXPECT_EQ(a.at(key), changes.contains(key) ? changes.at(key) : value) << key;
        }
    }
}

}  // namespace
}  // namespace velqora::services::gta_graphics
