// The five text formats of Sims 4, Apex, CS2, Warzone, Overwatch and Bedrock: golden bytes of the
// writer for each, the readers' refusals with their sentences, the allowed values, the proposal
// rule, and the VDF values held against Debian's python3-vdf.
#include "velqora/services/game_config/game_graphics_formats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_oracle.hpp"
#include "settings_files.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"

namespace velqora::services::game_graphics_formats {
namespace {

using settings_files::fixture;
using settings_files::refusal;

// Expected for CS2, Sims, Overwatch and Warzone texts with two recognised keys, and for a Bedrock
// text with none. Three keys are enough for the first four games and one for Bedrock, as the
// accepted cases further down show.
constexpr const char* TOO_FEW =
    "Ainda não há controles gráficos suficientes reconhecidos. Abra o jogo uma vez e confira a configuração.";

using settings_files::after_name;

// One rewrite case. The file name finds the input fixture, and after_name turns the same name into
// that of the fixture with the expected bytes, so a new case needs both files on disk. The changes
// map keys to value texts, never to numbers, because the writer refuses a number.
struct Golden {
    const char* file;
    const char* game;
    Json changes;
};

// The order of the rows matters: the python3-vdf test at the end takes row 0 for CS2 and row 1 for
// Apex by index. Append new cases after those two, or that test will apply one game's changes to
// the other game's file.
const std::vector<Golden>& goldens() {
    static const std::vector<Golden> cases = {
        // Tabs, CR LF and a comment after a value.
        {"cs2_video.txt", "cs2",
         {{"setting.msaa_samples", "0"}, {"setting.mat_vsync", "0"}, {"setting.videocfg_shadow_quality", "1"}}},
        // UTF-8 with its mark, a comment, a line ending in a lone CR, no final line end.
        {"videoconfig.txt", "apex", {{"setting.mat_forceaniso", "4"}, {"setting.csm_cascade_res", "1024"}}},
        // UTF-16LE with its mark, an upper-case header, mixed-case keys that keep their spelling.
        {"sims4_options.ini", "sims4", {{"simquality", "2"}, {"frameratelimit", "30"}}},
        // A value with a blank, a comment, a line ending in a lone CR.
        {"s.1.0.cod24.txt", "warzone",
         {{"TextureQuality", "Very Low"}, {"ShadowQuality", "Normal"}, {"DepthOfField", "false"}}},
        // Other sections with a repeated table key; a value with backslashes.
        {"Settings_v0.ini", "overwatch", {{"AADetail", "1"}, {"VerticalSyncEnabled", "0"}}},
        // No final line end, a non-ASCII unknown value with trailing blanks.
        {"bedrock_options.txt", "bedrock", {{"gfx_viewdistance", "256"}, {"gfx_max_framerate", "60"}}},
    };
    return cases;
}

// Comparing whole files rather than parsed values makes the writer keep everything around a value:
// encoding mark, comments, tabs, line ends and a missing final line end. Reading the result back
// then shows that the new values are found under the same keys.
TEST(GraphicsFormatWriter, GoldenBytesChangeOnlyTheValues) {
    for (const auto& g : goldens()) {
        SCOPED_TRACE(g.file);
        const std::string before = fixture(g.file);
        const std::string written = replace(before, g.game, g.changes);
        EXPECT_EQ(written, fixture(after_name(g.file)));
        EXPECT_EQ(replace(before, g.game, g.changes), written);  // the same bytes every time
        const Json again = parse(written, g.game);
        for (const auto& [key, value] : g.changes.items()) EXPECT_EQ(again.at(key), value) << key;
        // The dispatch reaches the same module.
        EXPECT_EQ(game_ini_options::replace(before, g.game, g.changes), written);
        // The dispatch in game_ini_options must give the same answer for the unchanged file too,
        // so a caller may use either entry point for reading as well as writing.
        EXPECT_EQ(game_ini_options::parse(before, g.game), parse(before, g.game));
    }
}

// parse returns a plain map of recognised keys to texts without their quotes, while entries keeps
// each line cut into pieces. The Sims keys come back in lower case although the fixture spells
// them in mixed case.
TEST(GraphicsFormatReader, ValuesAndTheTextAroundThem) {
    EXPECT_EQ(parse(fixture("sims4_options.ini"), "sims4"),
              Json({{"simquality", "4"}, {"objectquality", "3"}, {"lightingquality", "2"}, {"frameratelimit", "60"}}));
    EXPECT_EQ(parse(fixture("Settings_v0.ini"), "overwatch"),
              Json({{"AADetail", "3"}, {"EffectsQuality", "4"}, {"TextureDetail", "3"}, {"VerticalSyncEnabled", "1"}}));
    EXPECT_EQ(parse(fixture("bedrock_options.txt"), "bedrock"),
              Json({{"gfx_viewdistance", "448"}, {"gfx_vsync", "1"}, {"gfx_max_framerate", "0"}}));

    const auto read = entries(fixture("cs2_video.txt"), "cs2");
    EXPECT_EQ(read.decoded.encoding, game_ini_options::Encoding::utf8);
    // An assertion rather than an expectation, since front() on an empty list of rows would be
    // undefined behaviour.
    ASSERT_EQ(read.rows.size(), 6u);
    const Row& msaa = read.rows.front();
    EXPECT_EQ(msaa.line, 4u);
    EXPECT_EQ(msaa.key, "setting.msaa_samples");
    // The cut falls right at the value: the prefix ends with the opening quote and the suffix
    // starts with the closing one. Prefix, value, suffix and terminator joined give back the line,
    // here with value 4, so swapping the value alone leaves tabs and comment untouched.
    EXPECT_EQ(msaa.prefix, "\t\"setting.msaa_samples\"\t\t\"");
    EXPECT_EQ(msaa.value, "4");
    EXPECT_EQ(msaa.suffix, "\"\t// MSAA x4");
    EXPECT_EQ(msaa.terminator, "\r\n");

    // A line that ends in a lone CR: the CR belongs to the line's trailing white space.
    const auto cod = entries(fixture("s.1.0.cod24.txt"), "warzone");
    EXPECT_EQ(cod.rows.at(1).key, "ShadowQuality");
    EXPECT_EQ(cod.rows.at(1).suffix, "\"\r");
    // With the CR counted in the suffix, the terminator is empty. A CR in both places would be
    // written twice when the line is put together again.
    EXPECT_EQ(cod.rows.at(1).terminator, "");
    EXPECT_EQ(entries(fixture("sims4_options.ini"), "sims4").decoded.encoding, game_ini_options::Encoding::utf16le);
}

// Wraps a body in a named block. The body has to end with a line end, otherwise the closing brace
// lands on its last line and the case fails for another reason than the one it names. The default
// root is the one CS2 expects, so passing the result to Apex is itself a refusal case.
std::string vdf(const std::string& body, const char* root = "\"video.cfg\"") {
    return std::string(root) + "\n{\n" + body + "}\n";
}
// Each of these key sets holds exactly three recognised keys, the least that these four games
// accept. A line added to one of them is therefore what causes the refusal, not a shortage of
// keys; dropping a key here would turn many cases into TOO_FEW.
const std::string CS2_KEYS = "\"setting.r_ssao\" \"0\"\n\"setting.mat_vsync\" \"1\"\n\"setting.fullscreen\" \"1\"\n";
const std::string OW_HEAD = "[Render.13]\n";
const std::string OW_KEYS = "AADetail = \"1\"\nSSAOEnabled = \"0\"\nLightQuality = \"2\"\n";
// Unlike the Overwatch set, this one carries its own section header, so text put in front of it
// stands before the section and text put after it stands inside.
const std::string SIMS_KEYS = "[Options]\nsimquality = 1\nreflections = 1\nverticalsync = 0\n";
const std::string COD_KEYS = "ShadowQuality:0.0 = \"Low\"\nDepthOfField:0.0 = \"false\"\nWorldMotionBlur:0.0 = \"false\"\n";

// The exact sentence is compared, so a text that is refused for the wrong reason fails as well.
// Where a text breaks more than one rule, the case also fixes which check speaks first.
TEST(GraphicsFormatReader, RefusalsCarryTheirSentences) {
    struct Case {
        const char* name;
        const char* game;
        // A std::string rather than a C string, because one input contains a NUL. That case passes
        // the length 13: twelve bytes of a valid line plus the NUL. Without the length the text
        // would stop at twelve bytes and be accepted.
        std::string bytes;
        const char* sentence;
    };
    // Limits are tested one step past the edge: 524,289 bytes against 524,288, and 1 + 12,000 =
    // 12,001 lines against 12,000. Duplicates count even for keys outside the table, such as
    // Version, and Sims keys are compared without regard to case. A lone CR is refused for
    // Overwatch, Bedrock and Sims but accepted for VDF and Call of Duty.
    const std::vector<Case> cases = {
        {"too large", "cs2", std::string(524289, ' '), "Configuração grande demais; preservada."},
        {"big-endian mark", "cs2", "\xFE\xFF" + vdf(CS2_KEYS), "Codificação não reconhecida; arquivo preservado."},
        {"invalid UTF-8", "cs2", vdf(CS2_KEYS + "// \xC3\x28\n"), "Codificação não reconhecida; arquivo preservado."},
        {"NUL", "bedrock", std::string("gfx_vsync:1\n\0", 13), "Codificação não reconhecida; arquivo preservado."},
        {"12,001 lines", "bedrock", "gfx_vsync:1\n" + std::string(12000, '\n'), "Codificação não reconhecida; arquivo preservado."},
        {"two keys only", "cs2", vdf("\"setting.r_ssao\" \"0\"\n\"setting.mat_vsync\" \"1\"\n\"Version\" \"16\"\n"), TOO_FEW},
        {"two Sims keys", "sims4", "[Options]\nsimquality = 1\nreflections = 1\n", TOO_FEW},
        {"two Overwatch keys", "overwatch", OW_HEAD + "AADetail = \"1\"\nSSAOEnabled = \"0\"\n", TOO_FEW},
        {"two Warzone keys", "warzone", "ShadowQuality:0.0 = \"Low\"\nDepthOfField:0.0 = \"false\"\n", TOO_FEW},
        {"no Bedrock key", "bedrock", "mp_username:Steve\n", TOO_FEW},
        {"unknown key twice", "cs2", vdf(CS2_KEYS + "\"Version\" \"1\"\n\"Version\" \"2\"\n"),
         "Chave duplicada; configuração preservada."},
        {"Sims key twice in two spellings", "sims4", SIMS_KEYS + "SimQuality = 2\n", "Chave duplicada; configuração preservada."},
        {"VDF backslash", "cs2", vdf(CS2_KEYS + "\"name\" \"a\\b\"\n"), "Chave gráfica não reconhecida; arquivo preservado."},
        {"VDF brace on the header line", "apex", "\"VideoConfig\" {\n" + CS2_KEYS + "}\n", "Cabeçalho gráfico não reconhecido."},
        {"VDF other block name", "apex", vdf(CS2_KEYS), "Cabeçalho gráfico não reconhecido."},
        {"VDF text after the block", "cs2", vdf(CS2_KEYS) + "\"extra\" \"1\"\n", "Estrutura gráfica não reconhecida."},
        {"VDF key before the brace", "cs2", "\"video.cfg\"\n\"a\" \"1\"\n{\n}\n", "Estrutura gráfica não reconhecida."},
        {"VDF nested block", "cs2", vdf(CS2_KEYS + "{\n"), "Chave gráfica não reconhecida; arquivo preservado."},
        {"VDF never closed", "cs2", "\"video.cfg\"\n{\n" + CS2_KEYS, "Configuração incompleta; preservada."},
        {"VDF without blank between", "cs2", vdf(CS2_KEYS + "\"a\"\"1\"\n"), "Chave gráfica não reconhecida; arquivo preservado."},
        {"second Render.13", "overwatch", OW_HEAD + OW_KEYS + OW_HEAD, "Seção Overwatch desconhecida ou duplicada; preservada."},
        {"Overwatch bad header", "overwatch", "[Render 13]\n" + OW_KEYS, "Seção Overwatch desconhecida ou duplicada; preservada."},
        {"Overwatch key before a section", "overwatch", "AADetail = \"1\"\n" + OW_HEAD + OW_KEYS,
         "Configuração Overwatch sem seção."},
        {"Overwatch unquoted", "overwatch", OW_HEAD + OW_KEYS + "ModelQuality = 2\n", "Formato Render.13 não reconhecido; preservado."},
        {"Overwatch lone CR", "overwatch", OW_HEAD + OW_KEYS + "ModelQuality = \"2\"\r", "Formato Render.13 não reconhecido; preservado."},
        {"Bedrock lone CR", "bedrock", "gfx_vsync:1\rgfx_raytracing:0\n", "Formato Bedrock não reconhecido; preservado."},
        {"Bedrock no colon", "bedrock", "gfx_vsync 1\n", "Formato Bedrock não reconhecido; preservado."},
        {"Sims lone CR", "sims4", SIMS_KEYS + "objectquality = 2\r", "Formato de opções não reconhecido."},
        {"Sims key before the header", "sims4", "simquality = 1\n" + SIMS_KEYS, "Configuração sem seção Options."},
        {"Sims other header", "sims4", "[Video]\n" + SIMS_KEYS, "Seção de opções não reconhecida."},
        {"Sims second header", "sims4", SIMS_KEYS + "[options]\n", "Seção de opções não reconhecida."},
        {"Call of Duty without version", "warzone", COD_KEYS + "TextureQuality = \"Low\"\n",
         "Formato Call of Duty não reconhecido; preservado."},
        {"Call of Duty three-digit version", "warzone", COD_KEYS + "TextureQuality:100.0 = \"Low\"\n",
         "Formato Call of Duty não reconhecido; preservado."},
        {"Call of Duty name from a digit", "warzone", COD_KEYS + "1Texture:0.0 = \"Low\"\n",
         "Formato Call of Duty não reconhecido; preservado."},
        {"Call of Duty backslash", "warzone", COD_KEYS + "Path:0.0 = \"C:\\x\"\n", "Formato Call of Duty não reconhecido; preservado."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { (void)parse(c.bytes, c.game); }), c.sentence) << c.name;
    }

    // One 524,288-byte line: refused by its grammar, in one pass, without a crash.
    const std::string long_line = "gfx_vsync:1\n" + std::string(524288 - 12 - 1, 'x') + "\r";
    // 12 bytes of first line, 524,275 letters and one CR make 524,288, the largest size that
    // passes the size check. One byte more would bring the size sentence and the line grammar
    // would never be reached.
    ASSERT_EQ(long_line.size(), 524288u);
    EXPECT_EQ(refusal([&] { (void)parse(long_line, "bedrock"); }), "Formato Bedrock não reconhecido; preservado.");
    // The opening quote is never closed. The 120 bytes held back cover the block wrapper, the
    // three keys, the quote and the line end, 88 bytes together, so the text stays 32 bytes under
    // the limit. If CS2_KEYS grows by more than that, the size refusal comes instead.
    const std::string long_vdf = vdf(CS2_KEYS + "\"" + std::string(524288 - 120, 'k') + "\n");
    EXPECT_EQ(refusal([&] { (void)parse(long_vdf, "cs2"); }), "Chave gráfica não reconhecida; arquivo preservado.");
}

TEST(GraphicsFormatReader, AcceptedEdges) {
    // A Bedrock file with one recognised key; lone CR lines in VDF and Call of Duty files.
    EXPECT_EQ(parse("gfx_vsync:1\n", "bedrock"), Json({{"gfx_vsync", "1"}}));
    // Three results prove that a lone CR separates lines here; read as a single line, the six
    // quoted texts would not fit the key and value grammar.
    EXPECT_EQ(parse(vdf("\"setting.r_ssao\" \"0\"\r\"setting.mat_vsync\" \"1\"\r\"setting.fullscreen\" \"1\"\n"), "cs2").size(), 3u);
    EXPECT_EQ(parse(COD_KEYS + "TextureQuality:0.0 = \"Low\"\r", "warzone").size(), 4u);
    // Overwatch: a backslash in a Render.13 value; table keys of other sections are not examined.
    EXPECT_EQ(parse("[Other]\nAADetail = 1 unquoted\n" + OW_HEAD + OW_KEYS + "Path = \"a\\b\"\n", "overwatch").size(), 3u);
    // Comments in every format, an empty VDF value, a 12,000-line file.
    EXPECT_EQ(parse("# a\n; b\n// c\n" + SIMS_KEYS, "sims4").size(), 3u);
    // The count stays at three because a key outside the table is checked for its form but left
    // out of the result.
    EXPECT_EQ(parse(vdf(CS2_KEYS + "\"empty\" \"\"\n"), "cs2").size(), 3u);
    // One line plus 11,999 empty ones is exactly 12,000, the highest count accepted; the refusal
    // table holds the same text with one more.
    EXPECT_EQ(parse("gfx_vsync:1\n" + std::string(11999, '\n'), "bedrock").size(), 1u);
}

// All these faults share one sentence, so the case name in the failure message is what tells them
// apart. The change is checked against the file as well as the table: setting.r_ssao is a known
// key, yet it is refused because this fixture does not contain it.
TEST(GraphicsFormatWriter, RefusesChangesItCannotMake) {
    const std::string cs2 = fixture("cs2_video.txt");
    const std::vector<std::pair<const char*, Json>> bad = {
        {"key absent from the file", {{"setting.r_ssao", "0"}}},
        {"key outside the table", {{"Version", "17"}}},
        {"value outside the list", {{"setting.mat_vsync", "3"}}},
        {"leading zero", {{"setting.msaa_samples", "08"}}},
        {"not text", {{"setting.mat_vsync", 0}}},
        {"not a mapping", Json::array({"setting.mat_vsync"})},
    };
    for (const auto& [name, changes] : bad) {
        EXPECT_EQ(refusal([&] { (void)replace(cs2, "cs2", changes); }), "Seleção gráfica inválida.") << name;
    }
    // A parse refusal comes first.
    EXPECT_EQ(refusal([] { (void)replace("gfx_vsync 1\n", "bedrock", {{"gfx_vsync", "0"}}); }),
              "Formato Bedrock não reconhecido; preservado.");
}

// Values are compared as texts, not as numbers: 60.0, 060 and the JSON number 16 are refused. The
// frame limit runs from 30 to 1000 inclusive. View distance takes 64 and 80 but not 72, and ends
// at 1536. Keys must be in the table's own spelling, so SimQuality fails here although the reader
// folds its case.
TEST(GraphicsFormatValues, AllowedAreExactTexts) {
    struct Case {
        const char* game;
        const char* key;
        Json value;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"sims4", "frameratelimit", "30", true},    {"sims4", "frameratelimit", "1000", true},
        {"sims4", "frameratelimit", "29", false},   {"sims4", "frameratelimit", "1001", false},
        {"sims4", "frameratelimit", "060", false},  {"sims4", "frameratelimit", "60.0", false},
        {"bedrock", "gfx_viewdistance", "64", true}, {"bedrock", "gfx_viewdistance", "80", true},
        {"bedrock", "gfx_viewdistance", "72", false}, {"bedrock", "gfx_viewdistance", "1536", true},
        {"bedrock", "gfx_viewdistance", "1552", false}, {"bedrock", "gfx_max_framerate", "0", true},
        {"apex", "setting.cl_ragdoll_maxcount", "8", true}, {"apex", "setting.cl_ragdoll_maxcount", "08", false},
        {"apex", "setting.cl_ragdoll_maxcount", "9", false}, {"apex", "setting.mat_antialias_mode", "12", true},
        {"warzone", "TextureQuality", "Very Low", true}, {"warzone", "TextureQuality", "very low", false},
        {"overwatch", "MaxAnisotropy", "1.0", false}, {"overwatch", "MaxAnisotropy", 16, false},
        {"cs2", "Version", "16", false},             {"sims4", "SimQuality", "1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowed(c.game, c.key, c.value), c.allowed) << c.game << " " << c.key << " " << c.value.dump();
        // The dispatch takes the value before the key, the reverse of the call above. Mixing up
        // the two orders can go unnoticed by the compiler, since both arguments may be given as
        // text.
        EXPECT_EQ(game_ini_options::allowed(c.game, c.value, c.key), c.allowed) << c.game << " " << c.key;
    }
    EXPECT_EQ(VDF_ROOT.at("apex"), "VideoConfig");
    EXPECT_EQ(WARZONE_FILES[0], "s.1.0.cod24.txt");
    EXPECT_EQ(WARZONE_FILES[2], "s.1.0.cod25.txt");
    // The adapter's rows come from these tables.
    for (const auto& [game, fields] : FIELDS) {
        // Stops the test when the sizes differ, so that the indexing below cannot run past the
        // shorter list. Rows are compared by position, which makes their order part of the
        // contract.
        ASSERT_EQ(adapter_catalog::SPECS.at(game).size(), fields.size()) << game;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(adapter_catalog::SPECS.at(game)[i].key, fields[i].key);
            EXPECT_EQ(adapter_catalog::SPECS.at(game)[i].title, fields[i].title);
        }
        EXPECT_EQ(game_ini_options::kind_for(game, fields.front().key), game_ini_options::Kind::graphics);
    }
}

TEST(GraphicsFormatTargets, ProposalRule) {
    const Json none = Json::object();
    const Json vsync_off = {{"disable_vsync", true}};
    const std::uint64_t gib = 1073741824ull;
    // An empty budget means that the graphics memory is unknown, which differs from a small one.
    // The skipped list holds the Portuguese titles shown to the user, not the keys.
    struct Case {
        const char* name;
        const char* game;
        Json values;
        const char* tier;
        Json preferences;
        std::optional<std::uint64_t> budget;
        Json targets;
        std::vector<std::string> skipped;
    };
    // A target is the lighter of the current value and the tier's: AADetail 3 on medio becomes 1,
    // while LightQuality 0 stays 0 and is still listed. Textures follow the budget instead:
    // nothing when it is unknown or above 4 GiB, High to Normal at 3 GiB. V-Sync, full screen and
    // the frame limit need a preference. A current value outside the allowed list, such as frame
    // limit 25, is skipped rather than corrected.
    const std::vector<Case> cases = {
        {"lighter of current and tier", "overwatch", {{"AADetail", "3"}, {"LightQuality", "0"}}, "medio", none, std::nullopt,
         {{"AADetail", "1"}, {"LightQuality", "0"}}, {}},
        {"V-Sync only when asked", "overwatch", {{"VerticalSyncEnabled", "1"}}, "forte", none, std::nullopt, Json::object(), {}},
        {"V-Sync off", "cs2", {{"setting.mat_vsync", "1"}}, "forte", vsync_off, std::nullopt, {{"setting.mat_vsync", "0"}}, {}},
        {"not allowed", "apex", {{"setting.mat_forceaniso", "3"}, {"setting.ssao_enabled", "1"}}, "fraco", none, std::nullopt,
         {{"setting.ssao_enabled", "0"}}, {"Filtragem anisotrópica"}},
        {"full screen only when asked", "cs2", {{"setting.fullscreen", "0"}}, "fraco", none, std::nullopt, Json::object(), {}},
        {"full screen", "cs2", {{"setting.fullscreen", "0"}}, "fraco", {{"fullscreen", true}}, std::nullopt,
         {{"setting.fullscreen", "1"}}, {}},
        {"full screen not allowed", "cs2", {{"setting.fullscreen", "2"}}, "fraco", {{"fullscreen", true}}, std::nullopt,
         Json::object(), {"Tela cheia"}},
        {"frame limit 25 skipped", "sims4", {{"frameratelimit", "25"}}, "medio", {{"limit_fps", true}}, std::nullopt,
         Json::object(), {"Limite de FPS"}},
        {"frame limit 500 on medio", "sims4", {{"frameratelimit", "500"}}, "medio", {{"limit_fps", true}}, std::nullopt,
         {{"frameratelimit", "120"}}, {}},
        {"frame limit lower already", "sims4", {{"frameratelimit", "45"}}, "forte", {{"limit_fps", true}}, std::nullopt,
         {{"frameratelimit", "45"}}, {}},
        {"frame limit not asked", "sims4", {{"frameratelimit", "500"}}, "medio", none, std::nullopt, Json::object(), {}},
        {"texture with unknown budget", "warzone", {{"TextureQuality", "High"}}, "fraco", none, std::nullopt, Json::object(), {}},
        {"texture above 4 GiB", "warzone", {{"TextureQuality", "High"}}, "fraco", none, 6 * gib, Json::object(), {}},
        {"texture 3 GiB Very Low stays", "warzone", {{"TextureQuality", "Very Low"}}, "forte", none, 3 * gib,
         {{"TextureQuality", "Very Low"}}, {}},
        {"texture 3 GiB", "warzone", {{"TextureQuality", "High"}}, "forte", none, 3 * gib, {{"TextureQuality", "Normal"}}, {}},
        {"texture 2 GiB", "overwatch", {{"TextureDetail", "3"}}, "forte", none, 2 * gib, {{"TextureDetail", "1"}}, {}},
        {"texture 4 GiB", "cs2", {{"setting.videocfg_texture_detail", "2"}}, "fraco", none, 4 * gib,
         {{"setting.videocfg_texture_detail", "1"}}, {}},
        {"uncompressed textures", "sims4", {{"uncompressedtextures", "1"}}, "forte", none, 2 * gib,
         {{"uncompressedtextures", "0"}}, {}},
        {"named values", "warzone", {{"AmbientOcclusion", "Both"}, {"ScreenSpaceReflections", "High"}}, "forte", none,
         std::nullopt, {{"AmbientOcclusion", "Static"}, {"ScreenSpaceReflections", "Low"}}, {}},
    };
    for (const auto& c : cases) {
        const Targets t = targets(c.values, c.game, c.tier, c.preferences, c.budget);
        EXPECT_EQ(t.targets, c.targets) << c.name;
        // Checked apart from the targets, because a setting that was left alone on purpose and one
        // that was skipped both lack a target.
        EXPECT_EQ(t.skipped, c.skipped) << c.name;
    }
}

// Debian's python3-vdf, from its own folder whichever Python comes first on the path.
constexpr const char* VDF_ORACLE = R"(import sys, json
sys.path.append('/usr/lib/python3/dist-packages')
import vdf
text = open(sys.argv[1], encoding='utf-8-sig', newline='').read()
data = vdf.loads(text)
open(sys.argv[2], 'w').write(json.dumps(data))
)";

// An independent reader confirms that the values are right, not merely that our reader and writer
// agree with each other.
TEST(GraphicsFormatOracle, VdfValuesMatchPythonVdf) {
    for (const auto& [file, game] : std::vector<std::pair<const char*, const char*>>{{"cs2_video.txt", "cs2"},
                                                                                     {"videoconfig.txt", "apex"}}) {
        SCOPED_TRACE(file);
        const std::string bytes = fixture(file);
        // Both the original and the rewritten bytes go through, so the writer's output must also
        // be valid VDF to another program. The index picks the golden row that belongs to the
        // game.
        for (const std::string& text : {bytes, replace(bytes, game, goldens()[std::string(game) == "cs2" ? 0 : 1].changes)}) {
            const auto out = oracle::run_python(VDF_ORACLE, text);
            // An empty result fails the test here, before it is dereferenced on the next line.
            ASSERT_TRUE(out);
            const Json theirs = Json::parse(*out).at(std::string(VDF_ROOT.at(game)));
            const Json ours = parse(text, game);
            // The other reader returns every key in the block, so those outside our table are
            // passed over. The loop after this one goes the opposite way and catches a key that we
            // report and it does not; neither direction alone would show that the two sets match.
            for (const auto& [key, value] : theirs.items()) {
                if (field(game, key) != nullptr) {
                    EXPECT_EQ(ours.at(key), value) << key;
                }
            }
            for (const auto& [key, value] : ours.items()) EXPECT_EQ(theirs.at(key), value) << key;
        }
    }
}

}  // namespace
}  // namespace velqora::services::game_graphics_formats
