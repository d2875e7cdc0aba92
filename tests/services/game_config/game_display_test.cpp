// Saved display hints: what each game's settings file says about its size and quality, the strict
// INI reading held against Python's configparser, the hint of a captured process (which never
// fails a benchmark), and the conditions text merged from the window and the saved values.
#include "velqora/services/game_config/game_display.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_windows_machine.hpp"
#include "python_oracle.hpp"
#include "settings_files.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"

namespace velqora::testing {
namespace {

using namespace services::game_display;
using settings_files::refusal;

// Builds the record expected from a recognised file. A null member means the file was understood
// but holds no usable value. That differs from Json::object(), which is expected when the file's
// block belongs to another game.
Json saved(Json size, Json quality) { return Json{{"saved_size", std::move(size)}, {"quality", std::move(quality)}}; }

TEST(SavedDisplay, PositiveTakesTwoToFiveDigitsWithinTheScreenRange) {
    // Digit count and numeric range are separate conditions. "00100" has five digits and reads as
    // 100, while "001920" is refused for its sixth digit although 1920 would fit. "99" has enough
    // digits but falls below 100, and 16385 is one past the top. Signs, inner blanks and
    // full-width digits are refused, so only plain ASCII digits count.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"1920", 1920}, {"100", 100}, {"16384", 16384}, {"00100", 100}, {"99", std::nullopt},
        {"16385", std::nullopt}, {"20000", std::nullopt}, {"1", std::nullopt}, {"001920", std::nullopt},
        {"19 20", std::nullopt}, {"+1920", std::nullopt}, {"", std::nullopt}, {"１９２０", std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(positive(value), expected) << value;
}

// Gathers the tolerated variations in one valid file: a byte order mark, blanks before the block
// name, mixed case in that name, CRLF endings and tabs between key and value. It must keep ending
// in the three bytes of "}\r\n", because the duplicate-key case below cuts exactly those off to
// insert another line.
const std::string CS2_VIDEO =
    "\xEF\xBB\xBF  \"Video.CFG\"\r\n{\r\n\t\"setting.defaultres\"\t\t\"1920\"\r\n\t\"setting.defaultresheight\"\t\"1080\"\r\n"
    "\t\"setting.shaderquality\"\t\"1\"\r\n\t\"setting.msaa_samples\"\t\"4\"\r\n\t\"setting.mat_vsync\"\t\"0\"\r\n"
    "\t\"setting.csm_enabled\"\t\"17\"\r\n}\r\n";

// Shared by Fortnite and VALORANT to show that the size depends on the section name while the
// quality keys do not. The blanks around the equals sign of sg.EffectsQuality are deliberate, and
// sg.FoliageQuality is present but must not appear in the summary.
const std::string UNREAL =
    "[/Script/FortniteGame.FortGameUserSettings]\nResolutionSizeX=2560\nResolutionSizeY=1440\nbUseVSync=False\n"
    "[ScalabilityGroups]\nsg.ShadowQuality=3\nsg.TextureQuality=2\nsg.EffectsQuality = 1\nsg.FoliageQuality=0\n";

TEST(SavedDisplay, EachGameSaysItsSizeAndQualityFromItsOwnFile) {
    struct Case {
        const char* game;
        std::string bytes;
        Json expected;
        const char* why;
    };
    // An unusable value drops only its own part of the answer. In the first case the shadow level
    // 17 disappears while Shaders 1 and MSAA 4 stay. A size needs both sides: width 99 with height
    // 1080 gives null, not half a size. Duplicates and malformed lines are a different matter and
    // are refused in the next test.
    const Case cases[] = {
        {"cs2", CS2_VIDEO, saved({1920, 1080}, "Parcial: Shaders: 1; MSAA: 4"), "Sombras 17 is past 16"},
        {"cs2", "\"VideoConfig\" {\n\"setting.defaultres\" \"1920\"\n}", Json::object(), "another game's block"},
        {"apex", "\"videoconfig\"\n{\n\"setting.defaultres\" \"99\"\n\"setting.defaultresheight\" \"1080\"\n"
                 "\"setting.csm_enabled\" \"1\"\n}",
         saved(nullptr, "Parcial: Sombras: 1"), "a width of 99 is no saved size"},
        {"apex", "\"VideoConfig\"{\"setting.defaultres\" \"20000\" \"setting.defaultresheight\" \"1080\"}",
         saved(nullptr, nullptr), "nor is 20000"},
        {"cs2", "\"video.cfg\"\n{\n\"setting.defaultres\"\"1920\"\n\"setting.shaderquality\" \"" + std::string(65, '1') +
                    "\"\n}",
         saved(nullptr, nullptr), "no blank before the value, and a value of 65 characters, are no values"},
        {"minecraft", "version:3465\ngraphicsMode:1\r\nrenderDistance:12\nsimulationDistance:65\nlang:pt_br\n",
         saved(nullptr, "Parcial: Gráficos detalhados; Chunks: 12"), "65 is past 64"},
        {"minecraft", "renderDistance: 12\nsimulationDistance:2\n", saved(nullptr, "Parcial: Simulação: 2"),
         "a value is taken untrimmed"},
        {"warzone",
         "TextureQuality:0.0 = \"High\"\nDepthOfField:0.0 = \"true\"\nShadowQuality:0.0 = \"Ultra\"\n"
         "ParticleQuality:0.0 = \"Low\"\nAmbientOcclusion:0.0 = \"Both\"\n",
         saved(nullptr, "Parcial: Qualidade de texturas: High; Qualidade das sombras: Ultra; Qualidade das partículas: Low"),
         "three entries, in table order"},
        {"sims4", "[options]\nsimquality = 3\nvisualeffects = 2\nuncompressedtextures = 1\nedgesmoothing = 1\n",
         saved(nullptr, "Parcial: Texturas sem compressão: 1"), "only the texture key qualifies"},
        {"lol", "[General]\nWidth=2560\nHeight=1440\n[Performance]\nShadowQuality=4\nEffectsQuality=2\nCharacterQuality=5\n",
         saved({2560, 1440}, "Parcial: Sombras: 4; Efeitos: 2"), "a level past 4 is not taken"},
        {"fortnite", UNREAL, saved({2560, 1440}, "Parcial: Sombras: 3; Texturas: 2; Efeitos: 1"), "the Unreal keys"},
        {"valorant", UNREAL, saved(nullptr, "Parcial: Sombras: 3; Texturas: 2; Efeitos: 1"),
         "the size is read in the game's own settings class"},
        {"lol", "; nothing but\n# comments\n", saved(nullptr, nullptr), "missing sections give nothing"},
    };
    // The Sims 4 saves UTF-16 with its mark: read as its adapter reads it.
    namespace ini = services::game_ini_options;
    // A recognised file without a usable texture value still gives the two-member record with
    // nulls, not an empty object.
    EXPECT_EQ(inspect_bytes("sims4", settings_files::fixture("sims4_options.ini")), saved(nullptr, nullptr));
    // Here the section is spelled [Options], while the table above uses [options], and both must
    // be read. The texture value 0 has to show up in the text: it is a valid level, not an absent
    // one.
    EXPECT_EQ(inspect_bytes("sims4", ini::encode("[Options]\r\nsimquality = 3\r\nuncompressedtextures = 0\r\nvisualeffects = 2\r\n",
                                         ini::Encoding::utf16le)),
              saved(nullptr, "Parcial: Texturas sem compressão: 0"));
    for (const auto& c : cases) {
        // inspect_bytes throws when it refuses a file. Catching inside the loop turns an
        // unexpected refusal into a failure that names its case and lets the remaining cases run.
        try {
            EXPECT_EQ(inspect_bytes(c.game, c.bytes), c.expected) << c.game << ": " << c.why;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.game << ": " << c.why << ": " << e.what();
        }
    }
}

TEST(SavedDisplay, AnAmbiguousOrUnreadableFileIsRefused) {
    const std::string ambiguous(AMBIGUOUS);
    // An empty sentence means that the exact wording is not compared, only that there is a refusal
    // and that it is not the ambiguity sentence.
    struct Case {
        const char* game;
        std::string bytes;
        std::string sentence;
        const char* why;
    };
    // Two inputs depend on their exact construction. The NUL case passes the length 18 because a
    // plain literal would end at the NUL: the header line takes 10 bytes, Width=1 takes 7, and the
    // NUL is the 18th. The oversized case consists of semicolons, which would otherwise be one
    // harmless comment line, so only its length can cause the refusal.
    const Case cases[] = {
        {"cs2", CS2_VIDEO.substr(0, CS2_VIDEO.size() - 3) + "\t\"setting.mat_vsync\"\t\"1\"\r\n}\r\n", ambiguous,
         "a second setting.mat_vsync"},
        {"minecraft", "graphicsMode:1\ngraphicsMode:2\n", ambiguous, "a key given twice"},
        {"lol", "[General]\nWidth=1\n[General]\n", ambiguous, "a section given twice"},
        {"lol", "[General]\nWidth=1\nWidth=2\n", ambiguous, "a key given twice in one section"},
        {"fortnite", "[DEFAULT]\nsg.ShadowQuality=0\n" + UNREAL, ambiguous, "a key of the DEFAULT section"},
        {"fortnite", "Width=1\n" + UNREAL, ambiguous, "a key before any section"},
        {"fortnite", UNREAL + "not a setting\n", ambiguous, "a line of no kind"},
        {"lol", "[General]\nWidth=1\xFF\n", ambiguous, "not UTF-8"},
        {"lol", std::string("[General]\nWidth=1\0\n", 18), ambiguous, "a NUL character"},
        {"lol", std::string(MAX_BYTES + 1, ';'), std::string(TOO_LARGE), "past the bound"},
        {"gta", "<Settings version=\"27\">", "", "the adapter's own parser refuses in its own words"},
    };
    for (const auto& c : cases) {
        // The helper runs the call and hands back the refusal's text, so an empty result here
        // stands for a call that was not refused.
        const std::string got = refusal([&] { (void)inspect_bytes(c.game, c.bytes); });
        if (c.sentence.empty()) {
            EXPECT_FALSE(got.empty()) << c.why;
            EXPECT_NE(got, ambiguous) << c.why;
        } else {
            EXPECT_EQ(got, c.sentence) << c.why;
        }
    }
    // The mark directly before the block name must not spoil its recognition. An empty block of
    // the right name gives nulls, whereas a foreign block gives an empty object.
    EXPECT_EQ(inspect_bytes("cs2", "\xEF\xBB\xBF\"video.cfg\"{}"), saved(nullptr, nullptr)) << "one mark is dropped";
}

TEST(SavedDisplay, ConditionsJoinTheSizeAndTheSavedQuality) {
    // The conditions, quality and message given here are placeholders that combine must replace.
    // The process and the measured size must survive the merge.
    const Json window{{"width", 1600}, {"height", 900}, {"conditions", "x"}, {"quality", nullptr},
                      {"message", "y"}, {"detected", true}, {"process", "cs2.exe"}};
    const Json no_window{{"width", nullptr}, {"height", nullptr}, {"detected", false}};
    struct Case {
        Json window;
        Json saved;
        std::string conditions;
        bool detected;
    };
    // A saved size wins over the window's: 1920 × 1080 is reported although the window measures
    // 1600 × 900. The detected flag follows the size alone. Without a window, a saved 2560 × 1440
    // makes it true, while a saved quality with no size leaves it false.
    const Case cases[] = {
        {window, saved({1920, 1080}, "Parcial: Shaders: 1"),
         "1920 \u00d7 1080 (salva) \u00b7 Parcial: Shaders: 1 (salva)", true},
        {window, Json::object(), "1600 \u00d7 900 (janela) \u00b7 Qualidade não detectada", true},
        {window, Json{{"game", "cs2"}}, "1600 \u00d7 900 (janela) \u00b7 Qualidade não detectada", true},
        {window, nullptr, "1600 \u00d7 900 (janela) \u00b7 Qualidade não detectada", true},
        {no_window, saved({2560, 1440}, nullptr), "2560 \u00d7 1440 (salva) \u00b7 Qualidade não detectada", true},
        {no_window, saved(nullptr, "Parcial: Chunks: 12"), "Resolução não detectada \u00b7 Parcial: Chunks: 12 (salva)",
         false},
    };
    for (const auto& c : cases) {
        const Json out = combine(c.window, c.saved);
        EXPECT_EQ(out["conditions"], c.conditions);
        EXPECT_EQ(out["detected"], c.detected) << c.conditions;
        EXPECT_EQ(out["message"], MEASURE_MESSAGE);
        // The object check has to come first, because value() throws on a Json that is not an
        // object and one case passes null. The same flag guards the lookup of "quality" two lines
        // further down, which needs the key to exist.
        const bool has_quality = c.saved.is_object() && c.saved.value("quality", Json()).is_string();
        EXPECT_EQ(out["quality_source"], has_quality ? Json("saved_config") : Json(nullptr));
        EXPECT_EQ(out["quality"], has_quality ? c.saved["quality"] : Json(nullptr));
    }
    // Both sizes remain available after the merge: the saved one goes under saved_resolution, and
    // width still holds the measured 1600.
    const Json merged = combine(window, saved({1920, 1080}, nullptr));
    EXPECT_EQ(merged["saved_resolution"], Json::array({1920, 1080}));
    EXPECT_EQ(merged["process"], "cs2.exe") << "the window record's own fields stay";
    EXPECT_EQ(merged["width"], 1600);

    // Cut at 160 characters, counted as characters.
    const std::string long_quality = "Parcial: " + std::string(200, 'q');
    // The window part takes 22 characters, the quality 209 and the closing " (salva)" 8, so the
    // uncut text would have 239. The multiplication sign and the middle dot take two bytes each in
    // UTF-8, so a cut counted in bytes would come out shorter than the bound and fail the next
    // check.
    const Json cut = combine(window, saved(nullptr, long_quality));
    const std::string conditions = cut["conditions"].get<std::string>();
    EXPECT_EQ(text::characters(conditions), CONDITIONS_CHARACTERS);
    EXPECT_TRUE(conditions.starts_with("1600 \u00d7 900 (janela) \u00b7 Parcial: qqq"));
    // Arguments that are not objects count as nothing known, so the merge still produces its two
    // fallback phrases instead of throwing.
    EXPECT_EQ(combine(Json("no window"), Json(42))["conditions"], "Resolução não detectada \u00b7 Qualidade não detectada");
}

// The strict INI reading against Python 3's configparser (strict, no interpolation, keys as
// written): every fixture reads the same, refusals included.
TEST(SavedDisplay, TheStrictIniReadingAgreesWithConfigparser) {
    // The less obvious documents turn on indentation. An indented "[not a section]" under a key
    // continues that key's value, while the indented header at the start of a document opens a
    // section. An ideographic space counts as indentation, and a vertical tab does not end a line.
    // An empty repeated [DEFAULT] is accepted, but one that holds a key is refused.
    const std::vector<std::string> fixtures = {
        "[General]\nWidth = 1920\nHeight: 1080\n",
        "[a]\nkey = first\n   second line\n\n\tthird\n\n\n[b]\nk=v\n",
        "[a]\nk =\n  continued\n",
        "  [indented]\n  k=v\nk2 = v2\n    more\n",
        "[a]\nk=v\n  [not a section]\n",
        "[a] trailing\nk : v = 2\n[]]\nz=1\n",
        "[a]\r\nk=v\r\n; comment\r\n  # indented comment\r\nm=n ; not a comment\r\n",
        "[a]\nk=1\n\u3000 continued after an ideographic space\n",
        "[a]\nk=v\x0bw\n",
        "[DEFAULT]\n[a]\nk=v\n[DEFAULT]\n",
        "[Sec]\nKey=1\nkey=2\n",
        "[a]\n=v\n",
        "[a]\nno delimiter\n",
        "k=v\n[a]\n",
        "[a]\n[a]\n",
        "[a]\nk=1\nk=2\n",
        "[DEFAULT]\nk=v\n",
        "[a]\nk=v\n[b]\nk=w\n[]\n",
    };
    // Setting optionxform to str stops Python from lowercasing keys, so Key and key remain two
    // entries. The script answers None both for a parser error and for any key in DEFAULT, which
    // configparser itself would accept, so that both kinds compare equal to a refusal by
    // read_strict.
    const std::string script = R"PY(
import configparser, json, sys
text = open(sys.argv[1], encoding="utf-8").read()
answers = []
for doc in json.loads(text):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    try:
        parser.read_string(doc)
    except configparser.Error:
        answers.append(None)
        continue
    if parser.defaults():
        answers.append(None)
        continue
    answers.append([[s, [[k, v] for k, v in parser[s].items()]] for s in parser.sections()])
open(sys.argv[2], "w", encoding="utf-8").write(json.dumps(answers))
)PY";
    const auto answer = oracle::run_python(script, Json(fixtures).dump());
    // The two assertions must stop the test: the first guards the dereference of an empty
    // optional, the second the indexing of expected in the loop.
    ASSERT_TRUE(answer);
    const Json expected = Json::parse(*answer);
    ASSERT_EQ(expected.size(), fixtures.size());
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < fixtures.size(); ++i) {
        const auto read = services::game_ini_options::read_strict(fixtures[i]);
        // Stays null when read_strict refuses, which matches Python's None. Accepted documents
        // become nested arrays instead of objects, so the order of sections and keys is compared
        // as well as their content.
        Json got = nullptr;
        if (read) {
            ++accepted;
            got = Json::array();
            for (const auto& section : *read) {
                Json keys = Json::array();
                for (const auto& [k, v] : section.keys) keys.push_back(Json::array({k, v}));
                got.push_back(Json::array({section.name, keys}));
            }
        }
        EXPECT_EQ(got, expected[i]) << Json(fixtures[i]).dump();
    }
    // Agreement alone would also hold if both sides refused everything, so a minimum number of
    // accepted documents is required.
    EXPECT_GE(accepted, 10u) << "most fixtures are documents both accept";
}

// ---- the hint of a captured process ----

constexpr std::uint32_t DBD = machine_pid(23000);
constexpr std::uint32_t TWO_DIRS = machine_pid(23004);
constexpr const char* DBD_CONFIG =
    "C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";
// No adapter is given this path. It has to be the place that the --gameDir of the Forge process
// leads to, otherwise the Minecraft cases below would find no file.
constexpr const char* MINECRAFT_OPTIONS = "C:\\Users\\Lucas\\AppData\\Roaming\\.minecraft\\options.txt";

class CapturedGame : public AppWindowsMachine {
protected:
    // Maps a Windows path of the simulated machine to a real file on the host. Binary mode keeps
    // CRLF bytes unchanged, and the temporary stream closes at the end of its statement, so the
    // bytes are on disk before the next call reads them. A second put to the same path replaces
    // the content.
    void put(const std::string& path, const std::string& bytes) {
        const std::filesystem::path host = machine().host_path(path);
        std::filesystem::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    Json target(std::uint32_t pid, const std::string& name, const std::string& title = {}) {
        return Json{{"pid", pid}, {"name", name}, {"title", title}, {"created", 1.0}, {"exe", "C:\\x.exe"}, {"user", LUCAS}};
    }
    // Each call replaces the adapter, so a reference returned earlier dangles afterwards. Passing
    // nullopt stands for a game whose settings file has not been chosen.
    services::game_ini_options::GameIniOptions& dbd_adapter(std::optional<std::string> file) {
        services::game_ini_options::AdapterOptions o;
        o.game = "dbd";
        o.journal = data_ + "/dbd_options.json";
        o.file = std::move(file);
        o.running = [] { return false; };
        adapter_ = std::make_unique<services::game_ini_options::GameIniOptions>(machine(), std::move(o));
        return *adapter_;
    }
    Sources sources(bool minecraft = true) {
        // The lookup reads adapter_ when it is called, so a Sources made after dbd_adapter sees
        // the newest adapter. Any game other than dbd gets null.
        return Sources{machine(),
                       [this](std::string_view game) { return game == "dbd" ? adapter_.get() : nullptr; }, minecraft};
    }
    // As a member of the derived class it is destroyed before the base, so the machine it was
    // built on outlives it.
    std::unique_ptr<services::game_ini_options::GameIniOptions> adapter_;
};

TEST_F(CapturedGame, TheHintComesFromTheGamesOwnFileOrIsEmpty) {
    put(MINECRAFT_OPTIONS, "graphicsMode:1\nrenderDistance:12\n");
    start_app(DBD, "C:\\Games\\DeadByDaylight\\Binaries\\Win64\\DeadByDaylight-Win64-Shipping.exe");
    put(DBD_CONFIG, "[/Script/DeadByDaylight.DBDGameUserSettings]\r\nResolutionSizeX=1920\r\nResolutionSizeY=1080\r\n"
                    "[ScalabilityGroups]\r\nsg.ShadowQuality=2\r\n");
    // A command line naming two game directories gives no single answer, so it must yield no hint
    // instead of picking A or B.
    Json two_dirs = listed(TWO_DIRS, "C:\\Java\\bin\\javaw.exe",
                           "javaw.exe net.fabricmc.loader.impl.launch.knot.KnotClient --gameDir C:\\A --gameDir C:\\B");
    machine().put_process(two_dirs);
    const std::uint32_t forge = machine_pid(15644);

    dbd_adapter(std::nullopt);
    EXPECT_EQ(collect(sources(), target(DBD, "DeadByDaylight-Win64-Shipping.exe")), Json::object())
        << "no settings file chosen: empty, not an error";
    // The process is the same as in the previous check and only the chosen file differs, which
    // shows that the empty answer came from the missing choice.
    dbd_adapter(std::string(DBD_CONFIG));
    EXPECT_EQ(collect(sources(), target(DBD, "DeadByDaylight-Win64-Shipping.exe")),
              (Json{{"saved_size", {1920, 1080}}, {"quality", "Parcial: Sombras: 2"}, {"game", "dbd"}}));

    EXPECT_EQ(collect(sources(), target(forge, "javaw.exe")),
              (Json{{"saved_size", nullptr}, {"quality", "Parcial: Gráficos detalhados; Chunks: 12"}, {"game", "minecraft"}}))
        << "the options.txt of the client's --gameDir";
    EXPECT_EQ(collect(sources(false), target(forge, "javaw.exe")), Json::object()) << "no Minecraft adapter";

    // Each target lacks one thing the lookup needs. The record with pid true matters because a
    // truth value must not pass as process number 1, and the bare string shows that a target need
    // not even be an object.
    const Json empty_cases[] = {
        target(TWO_DIRS, "javaw.exe"),                                   // two --gameDir
        target(machine_pid(16480), "java.exe"),                          // a Gradle daemon: no client
        target(machine_pid(12904), "Code.exe"),                          // no supported game
        target(machine_pid(24000), "RobloxPlayerBeta.exe"),              // withdrawn
        target(machine_pid(24004), "Palworld-Win64-Shipping.exe"),       // withdrawn
        Json{{"name", "DeadByDaylight-Win64-Shipping.exe"}},             // no pid
        Json{{"pid", true}, {"name", "cs2.exe"}},                        // a truth value
        Json("cs2.exe"),
    };
    for (const auto& t : empty_cases) EXPECT_EQ(collect(sources(), t), Json::object()) << t.dump();

    // A file past the bound, or a refused one, is empty too.
    put(MINECRAFT_OPTIONS, std::string(MAX_BYTES + 1, 'x'));
    EXPECT_EQ(collect(sources(), target(forge, "javaw.exe")), Json::object());
    // Both lines carry the same value, yet the repeated key alone makes the file ambiguous.
    // inspect_bytes would throw here, and collect has to turn that into an empty hint.
    put(MINECRAFT_OPTIONS, "graphicsMode:1\ngraphicsMode:1\n");
    EXPECT_EQ(collect(sources(), target(forge, "javaw.exe")), Json::object());
}

}  // namespace
}  // namespace velqora::testing
