// Roblox's saved preferences: the strict reader of GlobalBasicSettings_13.xml and its refusals,
// the in-place rewrite of values (golden bytes with the mark and CR LF kept), the targets by tier
// and goal, the folder it works in, apply and restore behind the one-object journal, and every
// crash point of an apply and a restoration ending with the original back; Python's xml.etree
// reads the same values.
#include "velqora/services/game_config/roblox_options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "crash_sweep.hpp"
#include "python_oracle.hpp"
#include "settings_files.hpp"
#include "sim_test_support.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::services::roblox_options {
namespace {

namespace fsys = std::filesystem;
using settings_files::fixture;
using settings_files::refusal;

// The folder is made in SetUp and again in the crash sweep's arrange, because the journal is
// written inside it.
constexpr const char* DATA = "C:\\ProgramData\\Velqora";
constexpr const char* JOURNAL = "C:\\ProgramData\\Velqora\\roblox_options.json";
// The adapter is not handed this path, only the journal's; the folder choice is found here, next
// to the journal.
constexpr const char* LOCATION = "C:\\ProgramData\\Velqora\\roblox_options_location.json";
constexpr const char* FOLDER = "C:\\Users\\Lucas\\AppData\\Local\\Roblox";
constexpr const char* FILE_PATH = "C:\\Users\\Lucas\\AppData\\Local\\Roblox\\GlobalBasicSettings_13.xml";
// Shared by every refusal of the reader except the one for a file over the size limit.
constexpr const char* UNRECOGNISED = "XML Roblox não reconhecido ou com opções desconhecidas; arquivo preservado.";
// Expected for any damaged journal, whatever the damage, from every entry point that needs the
// record.
constexpr const char* BACKUP_INVALID = "Backup Roblox inválido; preserve os dados de recuperação.";

// Replaces the first occurrence of `from` and reports a failure when there is none, so a fixture
// that has drifted shows up here and not as a puzzling mismatch later.
std::string with(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_NE(at, std::string::npos) << from;
    // std::string::replace throws when the position is npos, so the edit is skipped and the text
    // comes back unchanged.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A small file of the recognised structure around `properties`.
std::string file_of(const std::string& properties, const std::string& root = "<roblox version=\"4\">") {
    // The text ends in the 9 characters of the closing root tag; the "second Item" case counts on
    // that when it inserts at size() - 9.
    return root + "<Item class=\"UserGameSettings\"><Properties>" + properties + "</Properties></Item></roblox>";
}
// The reader refuses a file without this preference, so cases that aim at something else start
// from it.
const std::string QUALITY = "<token name=\"SavedQualityLevel\">3</token>";

// Returns machine facts rather than a tier, since the adapter works the tier out itself: 8 GiB and
// 4 cores for fraco, 64 GiB and 8 cores for forte. Every other name, "medio" among them, falls
// through to the 16 GiB machine.
Json hardware(std::string_view tier) {
    if (tier == "fraco") {
        return Json{{"ram_total", 8589934592ull}, {"cpu_physical", 4}, {"cpu_logical", 8}, {"gpus", {"Intel UHD Graphics 620"}}};
    }
    if (tier == "forte") {
        return Json{{"ram_total", 68719476736ull}, {"cpu_physical", 8}, {"cpu_logical", 16}, {"gpus", {"NVIDIA GeForce RTX 4070"}}};
    }
    return Json{{"ram_total", 17179869184ull}, {"cpu_physical", 6}, {"cpu_logical", 12}, {"gpus", {"NVIDIA GeForce GTX 1660"}}};
}

// Nesting `levels` deep below the root, inside an unrelated property.
std::string nested(std::size_t levels) {
    // nested(2) gives two N elements, one inside the other; since all tags are alike, the order in
    // which the closing tags are joined does not matter.
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        open += "<N>";
        close = "</N>" + close;
    }
    return open + close;
}

TEST(RobloxXml, ReaderTakesOnlyTheRecognisedStructure) {
    std::string many;
    // The SavedQualityLevel token is the element that passes the limit: 4,093 + 3 + 1 = 4,097. The
    // accepted case drops the first 4 characters, which is exactly one X element, and has 4,096.
    for (int i = 0; i < 4093; ++i) many += "<X/>";  // with the root, the item and Properties: 4,097
    struct Case {
        const char* what;
        std::string data;
        std::string sentence;  // "" when accepted
    };
    // Limits are tested on both sides, so most refusals have an accepted neighbour. In "the
    // pattern matching twice" an XML parser sees one preference, but its text also stands in a
    // comment; the rewrite works in place on the text, so it needs exactly one match. The NUL is
    // built as a std::string of length 1, as a literal would end at it. MAX_SIZE spaces plus the
    // markup are over the size limit.
    const std::vector<Case> cases = {
        {"the smallest file", file_of(QUALITY), ""},
        {"a single-quoted name and spaces in the value", file_of("<token name='SavedQualityLevel'> 3 </token>"), ""},
        {"FramerateCap 30", file_of(QUALITY + "<int name=\"FramerateCap\">30</int>"), UNRECOGNISED},
        {"a second Item", file_of(QUALITY) .insert(file_of(QUALITY).size() - 9, "<Item class=\"UserGameSettings\"/>"),
         UNRECOGNISED},
        {"SerializedOverrides not empty", file_of(QUALITY + "<BinaryString name=\"SerializedOverrides\">AAE=</BinaryString>"),
         UNRECOGNISED},
        {"SerializedOverrides blank", file_of(QUALITY + "<BinaryString name=\"SerializedOverrides\">  </BinaryString>"), ""},
        {"MaxQualityEnabled true", file_of(QUALITY + "<bool name=\"MaxQualityEnabled\">true</bool>"), UNRECOGNISED},
        {"no SavedQualityLevel", file_of("<bool name=\"Fullscreen\">true</bool>"), UNRECOGNISED},
        {"a preference twice", file_of(QUALITY + QUALITY), UNRECOGNISED},
        {"a preference in another element", file_of("<int name=\"SavedQualityLevel\">3</int>"), UNRECOGNISED},
        {"the pattern matching twice", file_of(QUALITY + "<string name=\"Note\">&lt;x&gt;</string><!-- " + QUALITY + " -->"),
         UNRECOGNISED},
        {"a value with children", file_of("<token name=\"SavedQualityLevel\">3<X/></token>"), UNRECOGNISED},
        {"version 3", file_of(QUALITY, "<roblox version=\"3\">"), UNRECOGNISED},
        {"a DOCTYPE", "<!DOCTYPE roblox>" + file_of(QUALITY), UNRECOGNISED},
        {"a doctype in lower case", "<!doctype roblox>" + file_of(QUALITY), UNRECOGNISED},
        {"an ENTITY in mixed case", file_of(QUALITY + "<string name=\"A\"><!EnTiTy x \"y\"></string>"), UNRECOGNISED},
        {"4,097 elements", file_of(QUALITY + many), UNRECOGNISED},
        {"4,096 elements", file_of(QUALITY + many.substr(4)), ""},
        // Properties is level 2 below the root, its child level 3: 30 more reach 33.
        {"depth 33", file_of(QUALITY + "<Z name=\"Deep\">" + nested(30) + "</Z>"), UNRECOGNISED},
        {"depth 32", file_of(QUALITY + "<Z name=\"Deep\">" + nested(29) + "</Z>"), ""},
        {"a NUL character", file_of(QUALITY + "<string name=\"A\">a" + std::string(1, '\0') + "b</string>"), UNRECOGNISED},
        {"not UTF-8", file_of(QUALITY + "<string name=\"A\">\xC3</string>"), UNRECOGNISED},
        {"not XML", file_of(QUALITY) + "<", UNRECOGNISED},
        {"more than 524,288 bytes", file_of(QUALITY + std::string(MAX_SIZE, ' ')), "Arquivo Roblox grande demais; preservado."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { (void)parse(c.data); }), c.sentence) << c.what;
    // Values come back trimmed, " 3 " as "3", and preferences the file lacks are left out instead
    // of being filled with a default.
    EXPECT_EQ(parse(file_of("<token name='SavedQualityLevel'> 3 </token><bool name=\"Fullscreen\">false</bool>")).values,
              Json({{"SavedQualityLevel", "3"}, {"Fullscreen", "false"}}));
}

TEST(RobloxXml, ReplacementRewritesTheValuesInPlace) {
    const std::string original = fixture("GlobalBasicSettings_13.xml");
    const Parsed before = parse(original);
    // The byte-order mark is reported apart from the values, and the rewrite below has to keep it.
    EXPECT_TRUE(before.bom);
    // The file holds " false " with spaces, which parse trims; that is why the value alone cannot
    // bring the original bytes back.
    EXPECT_EQ(before.values, Json({{"SavedQualityLevel", "0"},
                                   {"GraphicsOptimizationMode", "2"},
                                   {"FramerateCap", "-1"},
                                   {"Fullscreen", "false"}}));
    const Json changes{{"SavedQualityLevel", "1"}, {"GraphicsOptimizationMode", "0"}, {"FramerateCap", "60"},
                       {"Fullscreen", "true"}};
    // The mark and CR LF stay; the spaces inside Fullscreen go with its old value.
    EXPECT_EQ(replace(original, changes), fixture("GlobalBasicSettings_13.after.xml"));
    // The same rewrite in the other direction. New text replaces everything between the tags, so
    // the spaces around the old Fullscreen value do not return and the expected text is adjusted
    // for that.
    EXPECT_EQ(replace(fixture("GlobalBasicSettings_13.after.xml"), before.values),
              with(fixture("GlobalBasicSettings_13.xml"), "<bool name='Fullscreen'> false </bool>",
                   "<bool name='Fullscreen'>false</bool>"));
    // Each proposal is wrong in one way: not an object, a value outside the list, an unknown name,
    // and a number where text is required.
    for (const Json& bad : {Json::array(), Json({{"FramerateCap", "30"}}), Json({{"Unknown", "1"}}),
                            Json({{"SavedQualityLevel", 3}})}) {
        EXPECT_EQ(refusal([&] { (void)replace(original, bad); }), "Proposta Roblox inválida.") << bad.dump();
    }
    // The value is allowed but the file has no Fullscreen element. A rewrite only changes elements
    // that exist, so this is refused instead of adding one.
    EXPECT_EQ(refusal([&] { (void)replace(file_of(QUALITY), Json({{"Fullscreen", "true"}})); }),
              "Proposta Roblox inválida.");
}

// "0" and "-1" are special values with labels of their own, while other numbers are put into a
// phrase: quality 7 reads "7 de 10" and a cap of 144 reads "144 FPS (limite)".
TEST(RobloxXml, LabelsAndAllowedValues) {
    EXPECT_EQ(label("SavedQualityLevel", "0"), "Automática");
    EXPECT_EQ(label("SavedQualityLevel", "7"), "7 de 10");
    EXPECT_EQ(label("GraphicsOptimizationMode", "1"), "Equilibrado");
    EXPECT_EQ(label("FramerateCap", "-1"), "Padrão do Roblox");
    EXPECT_EQ(label("FramerateCap", "144"), "144 FPS (limite)");
    EXPECT_EQ(label("Fullscreen", "true"), "ativada");
    for (const char* v : {"0", "10"}) EXPECT_TRUE(allowed("SavedQualityLevel", Json(v))) << v;
    // Matching is on exact text. " 3" fails here although parse accepts spaces in a file, because
    // parse trims a value before it is judged.
    for (const char* v : {"11", "-1", "03", " 3", ""}) EXPECT_FALSE(allowed("SavedQualityLevel", Json(v))) << v;
    EXPECT_FALSE(allowed("FramerateCap", Json("30")));
    // Only the lower-case form counts; there is no folding of case as there is for fast flags.
    EXPECT_FALSE(allowed("Fullscreen", Json("True")));
}

// Python's own XML reader finds the same values in the fixtures, before and after the rewrite.
constexpr const char* ETREE_ORACLE = R"(import sys, json
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
props = root.find('Item').find('Properties')
out = {}
for name in ['SavedQualityLevel', 'GraphicsOptimizationMode', 'FramerateCap', 'Fullscreen']:
    for e in props:
        if e.get('name') == name:
            out[name] = (e.text or '').strip()
open(sys.argv[2], 'w').write(json.dumps(out))
)";

TEST(RobloxXmlOracle, ValuesMatchPythonsXmlReader) {
    // Both files are read, so the oracle also confirms that the rewritten file is still XML that
    // another reader accepts.
    for (const char* file : {"GlobalBasicSettings_13.xml", "GlobalBasicSettings_13.after.xml"}) {
        const std::string bytes = fixture(file);
        const auto out = oracle::run_python(ETREE_ORACLE, bytes);
        // Without a result there is nothing to dereference below, so the test ends here.
        ASSERT_TRUE(out) << file;
        // The Python side strips each value because parse trims it; otherwise " false " and
        // "false" would differ.
        EXPECT_EQ(Json::parse(*out), parse(bytes).values) << file;
    }
}

// Gives each test a simulated machine with the data folder and the preferences file in place, and
// no journal. Tests change the world through put, running_ and the clock, and judge the adapter by
// its answers and by the bytes that read returns.
class Roblox : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        // With a manual clock an offer ages only when a test advances it, so a slow run cannot
        // make one expire.
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        fsys::create_directories(sim_->host_path(DATA));
        put(FILE_PATH, fixture("GlobalBasicSettings_13.xml"));
    }
    // Writes the bytes exactly as given, creating the parent folders and replacing any earlier
    // content.
    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        // Binary mode keeps CR LF from being translated. The stream is a temporary, so it is
        // closed and its bytes are written out by the end of this statement, before an adapter
        // reads the file.
        std::ofstream(host, std::ios::binary) << bytes;
    }
    // A missing file reads as an empty string, so a comparison with real content fails instead of
    // crashing.
    std::string read(const std::string& path) {
        std::ifstream in(sim_->host_path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Every call builds a new adapter and destroys the previous one, as a restart of the program
    // would: an offer held in memory is gone and only what is on disk remains. A reference from an
    // earlier call dangles after the next one, so a test that needs its offer must apply it before
    // calling this again.
    RobloxOptions& adapter() {
        AdapterOptions o;
        o.journal = JOURNAL;
        // Reads running_ at the moment of each check, so a test can open or close Roblox after the
        // adapter is built.
        o.running = [this] { return running_; };
        adapter_ = std::make_unique<RobloxOptions>(*sim_, std::move(o));
        return *adapter_;
    }
    // The defaults describe the weak machine with full screen wanted, no goal and the frame limit
    // on; with the original fixture that changes all four preferences.
    Json analysed(RobloxOptions& a, std::string_view tier = "fraco", bool fullscreen = true, Json goal = nullptr,
                  bool limit = true) {
        return a.analyze(hardware(tier), fullscreen, goal, limit);
    }

    // Declared before adapter_ and therefore destroyed after it, since the adapter is built on
    // this machine.
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<RobloxOptions> adapter_;
    bool running_ = false;
};

TEST_F(Roblox, TheDefaultFolderIsTheSystemsLocalDataFolder) {
    // The elevated program takes the folder the system names, never the environment's.
    sim_->set_environment_variable("LOCALAPPDATA", std::string("C:\\Elsewhere"));
    // Neither call follows the changed variable, with no saved folder choice present.
    EXPECT_EQ(adapter().location(), FILE_PATH);
    EXPECT_EQ(adapter().usable_file(), FILE_PATH);
}

TEST_F(Roblox, TargetsFollowTheTierAndTheGoal) {
    struct Case {
        const char* what;
        std::string quality, cap;
        const char* tier;
        Json goal;
        bool limit;
        Json changes;
    };
    // The fixture starts with mode 2 and Fullscreen false, and the row sets quality and cap. Only
    // an automatic quality is raised to the tier's level here; 2 on medio and 5 on forte stay.
    // With `limit` false the cap never appears among the changes. The goal "quality" in the last
    // row replaces the tier's choice: level 2 becomes 8 and mode 2 is already right, so it is not
    // listed.
    const std::vector<Case> cases = {
        {"automatic quality on weak gets 1", "0", "-1", "fraco", nullptr, false,
         {{"SavedQualityLevel", "1"}, {"GraphicsOptimizationMode", "0"}, {"Fullscreen", "true"}}},
        {"quality 2 on medium is kept", "2", "-1", "medio", nullptr, false,
         {{"GraphicsOptimizationMode", "0"}, {"Fullscreen", "true"}}},
        {"144 on weak becomes 60", "1", "144", "fraco", nullptr, true,
         {{"GraphicsOptimizationMode", "0"}, {"FramerateCap", "60"}, {"Fullscreen", "true"}}},
        {"the default cap on strong becomes 240", "5", "-1", "forte", nullptr, true,
         {{"GraphicsOptimizationMode", "1"}, {"FramerateCap", "240"}, {"Fullscreen", "true"}}},
        {"quality without a cap raises the level only", "2", "-1", "forte", "quality", false,
         {{"SavedQualityLevel", "8"}, {"Fullscreen", "true"}}},
    };
    for (const auto& c : cases) {
        std::string data = fixture("GlobalBasicSettings_13.xml");
        // Both edits go through `with`, which fails the test if the fixture no longer holds the
        // expected element; a silent miss would leave the row testing the wrong start.
        data = with(data, "<token name=\"SavedQualityLevel\">0</token>", "<token name=\"SavedQualityLevel\">" + c.quality + "</token>");
        data = with(data, "<int name=\"FramerateCap\">-1</int>", "<int name=\"FramerateCap\">" + c.cap + "</int>");
        put(FILE_PATH, data);
        // A new adapter for each row, so no offer is carried over from the row before.
        auto& a = adapter();
        a.file = FILE_PATH;
        const Json result = analysed(a, c.tier, true, c.goal, c.limit);
        EXPECT_EQ(a.offer->changes, c.changes) << c.what;
        // All four preferences are listed for the user, including those that do not change; only
        // offer->changes is limited to the real edits.
        EXPECT_EQ(result.at("checked").size(), 4u) << c.what;
        EXPECT_EQ(result.at("message"), "Confira a proposta antes de autorizar.") << c.what;
    }
    // A preference the file lacks is shown, never created.
    put(FILE_PATH, file_of(QUALITY));
    auto& a = adapter();
    const Json result = analysed(a);
    // The file holds level 3 and nothing else, so lowering it to 1 is the only change, although
    // the tier has targets for the other three.
    EXPECT_EQ(a.offer->changes, Json({{"SavedQualityLevel", "1"}}));
    EXPECT_EQ(result.at("checked")[1], Json({{"id", "GraphicsOptimizationMode"},
                                            {"title", "Preferência gráfica"},
                                            {"before", "Não identificado"},
                                            {"after", "Indisponível neste PC"},
                                            {"changed", false},
                                            {"available", false},
                                            {"description", "Preferência não identificada no arquivo desta instalação; "
                                                            "nenhum valor será criado."}}));
    struct Choice {
        Json fullscreen, limit;
        std::string sentence;
    };
    // Neither choice is converted: the text "true" and the number 1 are refused where a JSON
    // boolean is required, each with its own sentence.
    for (const auto& c : std::vector<Choice>{{"true", true, "Escolha de tela cheia inválida."},
                                             {true, 1, "Escolha de FPS inválida."}}) {
        EXPECT_EQ(refusal([&] { a.analyze(hardware("fraco"), c.fullscreen, nullptr, c.limit); }), c.sentence);
    }
    // An unknown goal is an error, not a fallback to the tier's own targets.
    EXPECT_EQ(refusal([&] { a.analyze(hardware("fraco"), true, "ultra", false); }),
              "Escolha desempenho, equilíbrio ou qualidade visual.");
}

TEST_F(Roblox, ApplyAndRestoreGiveTheGoldenBytes) {
    auto& a = adapter();
    const Json result = analysed(a);
    EXPECT_EQ(result.at("rows").size(), 4u);
    // Applying needs both the id of this very offer and the boolean true as consent.
    const Json rows = a.apply(result.at("id"), true);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], Json({{"title", "Qualidade gráfica salva"}, {"status", "done"},
                             {"message", "Preferência salva. Abra uma experiência para conferir."}}));
    // Compared as whole bytes, so everything outside the four values must have survived as well.
    EXPECT_EQ(read(FILE_PATH), fixture("GlobalBasicSettings_13.after.xml"));
    const Json record = Json::parse(read(JOURNAL));
    std::vector<std::string> members;
    for (const auto& [key, value] : record.items()) members.push_back(key);
    // The members are collected as the record lists them, so both their names and their order are
    // fixed here.
    EXPECT_EQ(members, (std::vector<std::string>{"id", "file", "state", "original", "original_hash", "after_hash", "changes"}));
    EXPECT_EQ(record.at("state"), "applied");
    EXPECT_EQ(record.at("file"), FILE_PATH);
    // A new adapter has no memory of the apply, so this answer can only come from the journal.
    EXPECT_EQ(adapter().pending(), Json::array({Json{{"id", record.at("id")},
                                                     {"name", "roblox_options"},
                                                     {"title", "Configurações do Roblox"},
                                                     {"state", "applied"},
                                                     {"before_label", "Preferências originais salvas"}}}));
    // There is one journal for one original. A second proposal would need a second record, so it
    // is refused until the first is restored; changing the folder is refused for the same reason.
    EXPECT_EQ(refusal([&] { analysed(adapter()); }), "Restaure as preferências Roblox antes de preparar outra proposta.");
    EXPECT_EQ(refusal([&] { adapter().select_folder(Json(FOLDER)); }), "Restaure o Roblox antes de escolher outra pasta.");

    running_ = true;
    // While Roblox runs, restore reports a failed row instead of refusing with an error, and the
    // record stays, so the call after closing it succeeds.
    EXPECT_EQ(adapter().restore(), Json::array({Json{{"title", "Configurações do Roblox"}, {"status", "failed"},
                                                     {"message", "Feche Roblox, Studio e launcher para restaurar."}}}));
    running_ = false;
    EXPECT_EQ(adapter().restore(), Json::array({Json{{"title", "Configurações do Roblox"}, {"status", "done"},
                                                     {"message", "Preferências sem conflito restauradas; demais preservadas."}}}));
    // Every byte back, the spaces of Fullscreen included: it holds its original value again.
    EXPECT_EQ(read(FILE_PATH), with(fixture("GlobalBasicSettings_13.xml"), "<bool name='Fullscreen'> false </bool>",
                                    "<bool name='Fullscreen'>false</bool>"));
    // A complete restoration closes the record, and a further restore then returns an empty list,
    // not a failure.
    EXPECT_TRUE(adapter().pending().empty());
    EXPECT_EQ(adapter().restore(), Json::array());
}

TEST_F(Roblox, RestorationKeepsConflictsAndAPreferenceDeletedAfterApply) {
    auto& a = adapter();
    // After this apply the file holds quality 1, mode 0, cap 60 and full screen true; restore
    // measures later edits against these values.
    a.apply(analysed(a).at("id"), true);
    std::string changed = read(FILE_PATH);
    // The whole line goes, with its tabs and CR LF, as if the element had never been there.
    changed = with(changed, "\t\t\t<bool name='Fullscreen'>true</bool>\r\n", "");
    // The cap is now 144, neither the original -1 nor the applied 60, which makes it a conflict.
    changed = with(changed, "<int name=\"FramerateCap\">60</int>", "<int name=\"FramerateCap\">144</int>");
    put(FILE_PATH, changed);
    const Json rows = adapter().restore();
    // Conflicts do not block the rest: quality and mode go back, and each preference left alone
    // gets its own failed row after the general one.
    EXPECT_EQ(rows, Json::array({Json{{"title", "Configurações do Roblox"}, {"status", "done"},
                                      {"message", "Preferências sem conflito restauradas; demais preservadas."}},
                                 Json{{"title", "Limite de FPS"}, {"status", "failed"},
                                      {"message", "Opção alterada ou ausente; use Revisar conflitos."}},
                                 Json{{"title", "Tela cheia"}, {"status", "failed"},
                                      {"message", "Opção alterada ou ausente; use Revisar conflitos."}}}));
    const Json values = parse(read(FILE_PATH)).values;
    EXPECT_EQ(values, Json({{"SavedQualityLevel", "0"}, {"GraphicsOptimizationMode", "2"}, {"FramerateCap", "144"}}));
    // Two preferences are still unresolved, so the record must stay open with the originals in it.
    EXPECT_EQ(adapter().pending().size(), 1u);
    // The conflict review's override with the hash it showed brings the cap back; the deleted
    // preference is never recreated.
    const std::string hash = host::sha256_hex(read(FILE_PATH));
    // The arguments are the preferences to bring back, the override and the hash of the file as it
    // was reviewed. "0" is not the hash of the current file, so the review counts as out of date
    // and nothing is written.
    EXPECT_EQ(adapter().restore(Json::array({"FramerateCap"}), true, std::string("0")),
              Json::array({Json{{"title", "Configurações do Roblox"}, {"status", "failed"},
                                {"message", "Revisão mudou; arquivo preservado."}}}));
    EXPECT_EQ(adapter().restore(Json::array({"FramerateCap"}), true, hash).at(0).at("status"), "done");
    EXPECT_EQ(parse(read(FILE_PATH)).values.at("FramerateCap"), "-1");
    // The list grows over both restorations: quality and mode from the first, the cap from the
    // second. Fullscreen is missing because it was never brought back.
    EXPECT_EQ(Json::parse(read(JOURNAL)).at("restored_keys"),
              Json::array({"SavedQualityLevel", "GraphicsOptimizationMode", "FramerateCap"}));
}

TEST_F(Roblox, ApplyRefusesAStaleOfferAChangedFileOrARunningRoblox) {
    const std::string original = read(FILE_PATH);
    struct Case {
        const char* what;
        std::function<Json(RobloxOptions&, const Json&)> run;
        std::string sentence;
    };
    // The first four cases fail before anything is written. In "a comment edited" the four values
    // are the same but the bytes are not, which shows that the check covers the whole file. In the
    // last case the journal is already written when the refusal comes, and its sentence therefore
    // points to the restoration.
    const std::vector<Case> cases = {
        {"consent as text", [](RobloxOptions& a, const Json& id) { return a.apply(id, "true"); },
         "Proposta Roblox inválida ou expirada. Analise novamente."},
        {"another token", [](RobloxOptions& a, const Json&) { return a.apply("x", true); },
         "Proposta Roblox inválida ou expirada. Analise novamente."},
        {"301 seconds", [this](RobloxOptions& a, const Json& id) { sim_->advance_clock(301); return a.apply(id, true); },
         "Proposta Roblox inválida ou expirada. Analise novamente."},
        {"Roblox open", [this](RobloxOptions& a, const Json& id) { running_ = true; return a.apply(id, true); },
         "Feche o Roblox, Studio e launcher antes de aplicar."},
        {"a comment edited", [this, original](RobloxOptions& a, const Json& id) {
             put(FILE_PATH, original + "<!-- -->");
             return a.apply(id, true);
         }, "Arquivo Roblox mudou; analise novamente."},
        {"Roblox started after the journal", [this](RobloxOptions& a, const Json& id) {
             // The count is shared through a pointer because std::function copies the lambda, and
             // every copy must count on the same number.
             auto calls = std::make_shared<int>(0);
             // False on the first check and true from the second on, so apply gets past its
             // opening test and meets a running Roblox just before it would replace the file.
             a.running = [calls] { return ++*calls > 1; };
             return a.apply(id, true);
         }, "Roblox aberto ou arquivo alterado. Confira Restauração."},
    };
    for (const auto& c : cases) {
        // Every case starts clean: original bytes, no journal and Roblox closed. A record left by
        // one case would make analyze refuse in the next. Removing a journal that does not exist
        // is not an error.
        put(FILE_PATH, original);
        std::filesystem::remove(sim_->host_path(JOURNAL));
        running_ = false;
        auto& a = adapter();
        const Json id = analysed(a).at("id");
        EXPECT_EQ(refusal([&] { c.run(a, id); }), c.sentence) << c.what;
        // Only the original's length is compared, because the comment case appends to the file
        // itself; a write by apply would alter the part that is compared.
        EXPECT_EQ(read(FILE_PATH).substr(0, original.size()), original) << c.what;
    }
    // The record left prepared by the last case closes without a write.
    running_ = false;
    put(FILE_PATH, original);
    // The record says prepared while the file still has its original content, so restore has
    // nothing to put back and only has to close the record.
    EXPECT_EQ(adapter().restore().at(0).at("status"), "done");
    EXPECT_EQ(read(FILE_PATH), original);
}

TEST_F(Roblox, FolderChoiceAndJournalFaults) {
    // Built directly instead of through adapter(), so it stays valid while the test creates other
    // adapters beside it.
    RobloxOptions a(*sim_, AdapterOptions{JOURNAL, std::nullopt, [] { return false; }});
    // Three refusals: a network share, a relative path, and a local folder without the preferences
    // file, which gets the sentence for a missing configuration.
    EXPECT_EQ(refusal([&] { a.select_folder(Json("\\\\server\\Roblox")); }), "Escolha uma pasta local do Roblox.");
    EXPECT_EQ(refusal([&] { a.select_folder(Json("Roblox")); }), "Escolha uma pasta local do Roblox.");
    EXPECT_EQ(refusal([&] { a.select_folder(Json("C:\\Nowhere")); }),
              "Configuração Roblox não encontrada. Abra uma experiência, feche o Roblox e analise novamente.");
    // A refused choice must leave no trace, or the next start would work from a folder that was
    // never recognised.
    EXPECT_FALSE(std::filesystem::exists(sim_->host_path(LOCATION)));
    put("C:\\Games\\RobloxCopy\\GlobalBasicSettings_13.xml", file_of(QUALITY));
    // Selecting only reads: the folder counts as recognised because its file passes the reader,
    // and the message says that no preference was changed.
    EXPECT_EQ(a.select_folder(Json("C:\\Games\\RobloxCopy")),
              Json({{"selected", true}, {"folder", "C:\\Games\\RobloxCopy"},
                    {"message", "Pasta reconhecida. Nenhuma preferência foi alterada."}}));
    EXPECT_EQ(Json::parse(read(LOCATION)), Json({{"folder", "C:\\Games\\RobloxCopy"}}));
    // A new adapter finds the folder again, so the choice lasts beyond the one that made it.
    EXPECT_EQ(adapter().location(), "C:\\Games\\RobloxCopy\\GlobalBasicSettings_13.xml");
    // A network path written with forward slashes is refused as well, so the saved folder is
    // checked again when it is read, not only when it is chosen.
    put(LOCATION, "{\"folder\": \"//server/share\"}");
    EXPECT_EQ(refusal([&] { adapter().location(); }), "Pasta Roblox salva inválida; preserve os dados de recuperação.");
    // While this damaged file exists location() refuses; with it gone, the faults below come from
    // the journal alone.
    std::filesystem::remove(sim_->host_path(LOCATION));

    a.apply(analysed(a).at("id"), true);
    // A real record serves as the model, so each fault below differs from a valid journal in one
    // respect.
    const Json good = Json::parse(read(JOURNAL));
    // Edits a copy, which leaves `good` intact for the next fault.
    const auto damaged = [&](const std::function<void(Json&)>& edit) {
        Json record = good;
        edit(record);
        return record.dump(2);
    };
    // The replaced hash still has the 64 digits of a SHA-256, so it is the mismatch that is
    // refused and not the form. The repeated key drops the opening brace of the good record and
    // puts a second "id" in front; a lenient reader would keep one of the two and accept it.
    const std::vector<std::pair<const char*, std::string>> faults = {
        {"after_hash edited", damaged([](Json& r) { r["after_hash"] = std::string(64, '0'); })},
        {"original not Base64", damaged([](Json& r) { r["original"] = "***"; })},
        {"no changes", damaged([](Json& r) { r["changes"] = Json::object(); })},
        {"another file", damaged([](Json& r) { r["file"] = "C:\\Other\\GlobalBasicSettings_13.xml"; })},
        {"a repeated key", "{\"id\": \"a\", " + good.dump().substr(1)},
        {"too large", std::string(MAX_JOURNAL_BYTES + 1, ' ')},
    };
    for (const auto& [what, bytes] : faults) {
        put(JOURNAL, bytes);
        // pending, analyze and select_folder refuse outright, while restore answers with a failed
        // row that carries the same sentence.
        EXPECT_EQ(refusal([&] { adapter().pending(); }), BACKUP_INVALID) << what;
        EXPECT_EQ(refusal([&] { analysed(adapter()); }), BACKUP_INVALID) << what;
        EXPECT_EQ(refusal([&] { adapter().select_folder(Json(FOLDER)); }), BACKUP_INVALID) << what;
        EXPECT_EQ(adapter().restore(), Json::array({Json{{"title", "Configurações do Roblox"}, {"status", "failed"},
                                                         {"message", BACKUP_INVALID}}}))
            << what;
        // After all four calls the damaged journal is unchanged. It may be the only place that
        // still holds the original, so no path may rewrite or delete it.
        EXPECT_EQ(read(JOURNAL), bytes) << what;
    }
}

// Ended at every point of an apply and of a restoration, the next start finds the record and
// restoring it leaves the file byte for byte as it was.
TEST(RobloxCrashes, EveryPointOfApplyAndRestoreEndsWithTheOriginalBack) {
    const std::string original = fixture("GlobalBasicSettings_13.xml");
    // Each step of the sweep builds its own adapter, so nothing passes from the interrupted
    // operation to the recovery except through the disk.
    const auto closed = [](platform::sim::SimPlatform& m) {
        AdapterOptions o;
        o.journal = JOURNAL;
        o.running = [] { return false; };
        return std::make_unique<RobloxOptions>(m, std::move(o));
    };
    const auto file_of_machine = [](platform::sim::SimPlatform& m) {
        std::ifstream in(m.host_path(FILE_PATH), std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    };
    // Prepares a machine with the data folder and the preferences file but no journal, the state
    // in which an apply begins.
    const auto arrange = [&](platform::sim::SimPlatform& m) {
        const fsys::path host = m.host_path(FILE_PATH);
        fsys::create_directories(host.parent_path());
        fsys::create_directories(m.host_path(DATA));
        // Spaces only where a restoration leaves none, so the original comes back byte for byte.
        std::ofstream(host, std::ios::binary) << with(original, "<bool name='Fullscreen'> false </bool>",
                                                      "<bool name='Fullscreen'>false</bool>");
    };
    // Analysis and apply share one adapter, because the offer behind the id lives in that object.
    const auto apply = [&](platform::sim::SimPlatform& m) {
        auto a = closed(m);
        a->apply(a->analyze(hardware("fraco"), true, nullptr, true).at("id"), true);
    };
    // Two conditions hold after every recovery: the file equals the arranged original and no
    // record is pending. The second matters because an open record would block the next proposal
    // even with the right bytes in place.
    const auto check = [&](platform::sim::SimPlatform& m, const testing::CrashPoint& point) {
        EXPECT_EQ(file_of_machine(m), with(original, "<bool name='Fullscreen'> false </bool>",
                                           "<bool name='Fullscreen'>false</bool>"))
            << point.label();
        EXPECT_TRUE(closed(m)->pending().empty()) << point.label();
    };
    testing::CrashSweep applying;
    // A fixed clock keeps an offer from ageing between analyze and apply, however slowly the sweep
    // runs.
    applying.on_open = [](platform::sim::SimPlatform& m) { m.set_manual_clock(100.0, std::chrono::system_clock::now()); };
    applying.arrange = arrange;
    applying.operation = apply;
    // Recovery is a plain restore, wherever the stop came. If it came before the journal was
    // written, there is no record and the file was not touched either.
    applying.recover = [&](platform::sim::SimPlatform& m, const testing::CrashPoint&) { closed(m)->restore(); };
    applying.check = check;
    const auto applied_points = testing::labels(testing::sweep_crash_points(applying));
    // Makes sure the sweep really stopped at the two decisive steps, once the record is prepared
    // and once the file is renamed; a sweep that missed them would pass without testing them.
    for (const char* step : {"roblox_options.prepared", "roblox_options.renamed"}) {
        EXPECT_NE(std::find(applied_points.begin(), applied_points.end(), step), applied_points.end()) << step;
    }
    // Takes over on_open, recover and check from the first sweep; only the starting state and the
    // interrupted operation differ.
    testing::CrashSweep restoring = applying;
    // The machine starts with the preferences already applied, so every stop falls inside the
    // restoration.
    restoring.arrange = [&](platform::sim::SimPlatform& m) {
        arrange(m);
        apply(m);
    };
    // An interrupted restoration is recovered by running it again, so restore must be able to
    // continue from a half-finished one, including after the file is already back.
    restoring.operation = [&](platform::sim::SimPlatform& m) { closed(m)->restore(); };
    const auto restored_points = testing::labels(testing::sweep_crash_points(restoring));
    // The closing step must be among the points reached: there the preferences are restored but
    // the record is still to be closed.
    EXPECT_NE(std::find(restored_points.begin(), restored_points.end(), "roblox_options.closing"), restored_points.end());
}

}  // namespace
}  // namespace velqora::services::roblox_options
