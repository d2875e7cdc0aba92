/*
 * Checks how a settings store loads, validates and saves a small set of keys, mostly on an
 * in-memory file system and once on a simulated machine over a real folder. A test puts text at
 * PATH first and builds the store afterwards, because the store takes its starting values from
 * that file. Unusable content, values outside the closed lists and linked paths give defaults. A
 * change made through set() is checked against the list, then written as a complete file; when it
 * is refused or the write fails, both the file and the value in memory stay as they were.
 */
#include "velqora/state/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "memory_platform.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora {
namespace {

using testing::MemoryFileSystem;
using testing::MemoryPlatform;

const std::string DIR = "C:\\Users\\Ana\\AppData\\Local\\Velqora";
const std::string PATH = DIR + "\\settings.json";

// Member order matters as well as the values, since some tests compare dumped text: schema comes
// first and the 14 settings follow in the order of setting_specs().
Json expected_defaults() {
    return Json::parse(R"({"schema": 1, "process_rows": 5, "language": "pt-BR", "start_with_windows": 0,
        "keep_adjustments": 1, "reduce_motion": 0, "close_to_tray": 1, "refresh_ms": 1000, "light_theme": 0,
        "shader_auto": 0, "cleanup_minutes": 0, "cleanup_policy": 0, "onboarding_done": 0,
        "onboarding_225_seen": 0, "visual_theme": "classic"})");
}

class SettingsTest : public ::testing::Test {
protected:
    // The folder exists but holds no file, so a store built without write_file() has only its
    // defaults to start from.
    void SetUp() override { p.mem().put_dir(DIR); }
    void write_file(const std::string& text) { p.mem().put_file(PATH, text); }
    Json file_json() { return Json::parse(p.mem().content(PATH).value()); }

    MemoryPlatform p;
};

TEST_F(SettingsTest, DefaultsOfEveryKeyInWrittenOrder) {
    SettingsStore store(p, PATH);
    EXPECT_EQ(store.snapshot(), expected_defaults());
    EXPECT_EQ(store.snapshot().dump(), expected_defaults().dump());  // member order too
    EXPECT_FALSE(p.mem().exists(PATH)) << "loading never writes";
    for (const auto& spec : setting_specs()) EXPECT_EQ(store.get(spec.key), spec.default_value) << spec.key;
}

TEST_F(SettingsTest, ClosedListsOfAllowedValues) {
    const std::vector<std::pair<std::string, Json>> lists = {
        {"process_rows", {3, 5, 8}},
        {"language", {"pt-BR", "en-US"}},
        {"start_with_windows", {0, 1}},
        {"keep_adjustments", {0, 1}},
        {"reduce_motion", {0, 1}},
        {"close_to_tray", {0, 1}},
        {"refresh_ms", {500, 1000, 2000, 4000, 8000}},
        {"light_theme", {0, 1}},
        {"shader_auto", {0, 1}},
        {"cleanup_minutes", {0, 15, 30, 60}},
        {"cleanup_policy", {0, 1}},
        {"onboarding_done", {0, 1}},
        {"onboarding_225_seen", {0, 1}},
        {"visual_theme", {"classic", "aurora", "galaxy", "fire", "ice", "earth", "sakura", "samurai", "cyberpunk",
                          "forest", "ocean", "eclipse"}},
    };
    // The sizes must agree before the loop indexes setting_specs() by position. Order is checked
    // too: a new setting needs its row at the same place in this list.
    ASSERT_EQ(setting_specs().size(), lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const auto& [key, allowed] = lists[i];
        EXPECT_EQ(setting_specs()[i].key, key);
        EXPECT_EQ(Json(setting_specs()[i].allowed), allowed) << key;
    }
}

// Each value is checked in memory, in the file and through a second store built on the same path,
// so a value that can be set but not loaded again would show.
TEST_F(SettingsTest, EveryAllowedValueIsTakenWrittenAndReadBack) {
    SettingsStore store(p, PATH);
    for (const auto& spec : setting_specs()) {
        for (const auto& value : spec.allowed) {
            store.set(spec.key, value);
            EXPECT_EQ(store.get(spec.key), value) << spec.key;
            const Json file = file_json();
            EXPECT_EQ(file.at(spec.key), value) << spec.key;
            EXPECT_EQ(file.begin().key(), "schema");
            EXPECT_EQ(file.at("schema"), 1);
            EXPECT_EQ(file.size(), setting_specs().size() + 1);
            EXPECT_EQ(SettingsStore(p, PATH).get(spec.key), value) << spec.key;
        }
    }
}

// The sentence shows the value in the notation of Python's repr: True, None, single quotes, double
// quotes when the text holds an apostrophe, a line feed as an escape. Type counts as well as
// value, so 1000.0 and '1000' are refused although 1000 is allowed. The key schema cannot be set
// although it stands in the file.
TEST_F(SettingsTest, RefusedValuesWithTheirSentence) {
    struct Case {
        std::string key;
        Json value;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"refresh_ms", 3000, "Valor inválido para 'refresh_ms': 3000"},
        {"refresh_ms", 1000.0, "Valor inválido para 'refresh_ms': 1000.0"},
        {"refresh_ms", "1000", "Valor inválido para 'refresh_ms': '1000'"},
        {"light_theme", true, "Valor inválido para 'light_theme': True"},
        {"light_theme", false, "Valor inválido para 'light_theme': False"},
        {"start_with_windows", -1, "Valor inválido para 'start_with_windows': -1"},
        {"process_rows", nullptr, "Valor inválido para 'process_rows': None"},
        {"process_rows", Json::array({5}), "Valor inválido para 'process_rows': [5]"},
        {"visual_theme", "CLASSIC", "Valor inválido para 'visual_theme': 'CLASSIC'"},
        {"visual_theme", " classic", "Valor inválido para 'visual_theme': ' classic'"},
        {"visual_theme", "it's", "Valor inválido para 'visual_theme': \"it's\""},
        {"visual_theme", "a\nb", "Valor inválido para 'visual_theme': 'a\\nb'"},
        {"language", "pt-br", "Valor inválido para 'language': 'pt-br'"},
        {"language", 1, "Valor inválido para 'language': 1"},
        {"schema", 1, "Valor inválido para 'schema': 1"},
        {"theme", "classic", "Valor inválido para 'theme': 'classic'"},
    };
    SettingsStore store(p, PATH);
    // Starts from a value other than the default 1000, so a refusal that reset the setting or
    // rewrote the file would be seen below.
    store.set("refresh_ms", 2000);
    const std::string before = p.mem().content(PATH).value();
    for (const auto& c : cases) {
        try {
            store.set(c.key, c.value);
            ADD_FAILURE() << "accepted " << c.key << " = " << c.value.dump();
        } catch (const RefusalError& e) {
            EXPECT_EQ(std::string(e.what()), c.sentence);
        }
    }
    EXPECT_EQ(p.mem().content(PATH).value(), before) << "a refusal writes nothing";
    EXPECT_EQ(store.get("refresh_ms"), 2000);
}

TEST_F(SettingsTest, HugeRefusedValueGivesAShortSentence) {
    SettingsStore store(p, PATH);
    try {
        store.set("visual_theme", std::string(10000, 'x'));
        FAIL();
    } catch (const RefusalError& e) {
        // A value of 10000 characters must be cut to fit a sentence under 200 bytes, whose start
        // still names the key and the beginning of the value. Calling rfind with position 0 is a
        // starts-with test.
        EXPECT_LT(std::string(e.what()).size(), 200u);
        EXPECT_EQ(std::string(e.what()).rfind("Valor inválido para 'visual_theme': 'xxx", 0), 0u);
    }
}

TEST_F(SettingsTest, FileValuesOutsideTheListsLoadAsDefaults) {
    struct Case {
        std::string file;
        std::string key;
        Json expected;
    };
    // The 1000.0 row equals the default as a number, so it is the 2000.0 row that proves a
    // floating-point value is not taken. With language given twice, the first and allowed en-US
    // does not count. Schema 7 does not stop the other key from loading, and the snapshot still
    // says 1.
    const std::vector<Case> cases = {
        {R"({"refresh_ms": 3000})", "refresh_ms", 1000},
        {R"({"refresh_ms": 1000.0})", "refresh_ms", 1000},
        {R"({"refresh_ms": 2000.0})", "refresh_ms", 1000},
        {R"({"refresh_ms": 4000})", "refresh_ms", 4000},
        {R"({"light_theme": true})", "light_theme", 0},
        {R"({"light_theme": 1})", "light_theme", 1},
        {R"({"keep_adjustments": false})", "keep_adjustments", 1},
        {R"({"keep_adjustments": 0})", "keep_adjustments", 0},
        {R"({"process_rows": "8"})", "process_rows", 5},
        {R"({"visual_theme": "Ocean"})", "visual_theme", "classic"},
        {R"({"visual_theme": "ocean"})", "visual_theme", "ocean"},
        {R"({"language": "en-US", "language": "xx"})", "language", "pt-BR"},
        {R"({"schema": 7, "onboarding_done": 1})", "onboarding_done", 1},
    };
    for (const auto& c : cases) {
        write_file(c.file);
        SettingsStore store(p, PATH);
        EXPECT_EQ(store.get(c.key), c.expected) << c.file;
        EXPECT_EQ(store.snapshot().at("schema"), 1) << c.file;
        EXPECT_EQ(p.mem().content(PATH).value(), c.file) << "loading never writes";
    }
}

TEST_F(SettingsTest, CorruptFileIsSetAsideAndDefaultsUsed) {
    write_file("{");
    SettingsStore store(p, PATH);
    EXPECT_EQ(store.snapshot(), expected_defaults());
    EXPECT_FALSE(p.mem().exists(PATH));
    const auto names = p.mem().names(DIR);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("settings.json.corrupt-", 0), 0u) << names[0];
    // The next change writes a fresh, complete file.
    store.set("language", "en-US");
    Json expected = expected_defaults();
    expected["language"] = "en-US";
    EXPECT_EQ(file_json(), expected);
}

// Well-formed JSON that is not an object also gives the defaults, but unlike the broken text in
// the previous test it keeps its name.
TEST_F(SettingsTest, ArrayFileLoadsDefaultsAndStaysInPlace) {
    write_file("[1, 2]");
    SettingsStore store(p, PATH);
    EXPECT_EQ(store.snapshot(), expected_defaults());
    EXPECT_EQ(p.mem().content(PATH).value(), "[1, 2]");
    EXPECT_EQ(p.mem().names(DIR), std::vector<std::string>{"settings.json"});
}

// The data folder is the user's while the program runs elevated: a settings file reached through
// a link, or through a folder that is a junction, is not read; the defaults stand, the link and
// what it points at stay as they are, and the next change writes a plain file in the link's place.
TEST_F(SettingsTest, FileBehindALinkIsNotFollowed) {
    const std::string elsewhere = R"({"language": "en-US", "refresh_ms": 500})";
    struct Case {
        const char* name;
        std::string marked;
        std::uint32_t attributes;
        bool symlink;
    };
    const std::vector<Case> cases = {
        {"the file is a symbolic link", PATH, 0, true},
        {"the file is another reparse point", PATH, platform::ATTR_REPARSE_POINT, false},
        {"the folder is a junction", DIR, platform::ATTR_REPARSE_POINT, false},
    };
    for (const auto& c : cases) {
        // A new platform for each case keeps the mark of one from reaching the next.
        MemoryPlatform fresh;
        fresh.mem().put_dir(DIR);
        fresh.mem().put_file(PATH, elsewhere);
        fresh.mem().mark(c.marked, c.attributes, c.symlink);
        // Capturing starts before the store is built, so that nothing logged while loading is
        // lost.
        testing::LogCapture logs;
        SettingsStore store(fresh, PATH);
        EXPECT_EQ(store.snapshot(), expected_defaults()) << c.name;
        EXPECT_EQ(fresh.mem().content(PATH).value(), elsewhere) << c.name << ": loading touches nothing";
        EXPECT_EQ(logs.messages("velqora.storage"),
                  std::vector<std::string>{"Arquivo settings.json ilegível (link); usando padrão."})
            << c.name;
    }
    // The next change replaces the link itself, never what it named.
    p.mem().put_file(PATH, elsewhere);
    p.mem().mark(PATH, 0, true);
    SettingsStore store(p, PATH);
    store.set("reduce_motion", 1);
    // The path was marked as a link before the change and must be plain after it. The file then
    // holds the defaults plus reduce_motion, with no en-US carried over from the linked content.
    EXPECT_FALSE(p.mem().stat_nofollow(PATH).is_symlink);
    Json expected = expected_defaults();
    expected["reduce_motion"] = 1;
    EXPECT_EQ(file_json(), expected);
}

// The same on a real folder: a symbolic link named settings.json to a file of someone else's.
TEST(SettingsOnSim, SymbolicLinkIsNotFollowed) {
    const std::filesystem::path machine = std::filesystem::temp_directory_path() /
                                          ("velqora-settings-link-" + std::to_string(std::random_device{}()));
    {
        // This block ends the store, the simulator and the open stream before the folder is
        // removed, since Windows normally refuses to delete files that are still open.
        auto sim = platform::sim::SimPlatform::open(machine.string());
        const std::filesystem::path dir = sim->host_path(DIR);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "outro.json") << R"({"language": "en-US"})";
        std::filesystem::create_symlink(dir / "outro.json", dir / "settings.json");
        SettingsStore store(*sim, PATH);
        EXPECT_EQ(store.get("language"), "pt-BR");
        store.set("reduce_motion", 1);
        EXPECT_FALSE(std::filesystem::is_symlink(dir / "settings.json"));
        std::ifstream target(dir / "outro.json");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), R"({"language": "en-US"})");
    }
    std::error_code ec;
    std::filesystem::remove_all(machine, ec);
}

// Known keys are kept and the rest left behind. Comparing dumps also proves that the kept value is
// written in its usual place, not in its place in the old file.
TEST_F(SettingsTest, ExtraKeysAreDroppedAtTheNextWrite) {
    write_file(R"({"schema": 1, "refresh_ms": 500, "token": "abc", "old_key": 3})");
    SettingsStore store(p, PATH);
    EXPECT_EQ(store.get("refresh_ms"), 500);
    store.set("reduce_motion", 1);
    Json expected = expected_defaults();
    expected["refresh_ms"] = 500;
    expected["reduce_motion"] = 1;
    EXPECT_EQ(file_json().dump(), expected.dump());
}

// The default is already 1000 and no file exists yet, so a shortcut for equal values would leave
// file_json() with nothing to read.
TEST_F(SettingsTest, SetWritesEvenWhenTheValueDoesNotChange) {
    SettingsStore store(p, PATH);
    store.set("refresh_ms", 1000);
    EXPECT_EQ(file_json(), expected_defaults());
}

TEST_F(SettingsTest, FailedWriteKeepsFileAndMemory) {
    SettingsStore store(p, PATH);
    store.set("refresh_ms", 2000);
    const std::string before = p.mem().content(PATH).value();
    // The faults hit four stages of one write, and the trailing * also matches longer names, such
    // as a temporary file beside the target. 8000 is an allowed value, so the FsError comes from
    // the write and not from validation. Memory has to stay at 2000: it may follow the file but
    // not run ahead of it.
    for (const char* op : {"create", "write", "sync", "replace"}) {
        p.mem().arm(MemoryFileSystem::Fault{op, PATH + "*", platform::FsErrc::access_denied, 1});
        EXPECT_THROW(store.set("refresh_ms", 8000), platform::FsError) << op;
        EXPECT_EQ(store.get("refresh_ms"), 2000) << op;
        EXPECT_EQ(p.mem().content(PATH).value(), before) << op;
    }
    store.set("refresh_ms", 8000);
    EXPECT_EQ(file_json().at("refresh_ms"), 8000);
}

// Reading a wrong key throws std::out_of_range, unlike set(), which answers one with a
// RefusalError. The snapshot contains schema, but it is not a setting; get_int on the text setting
// language fails the same way.
TEST_F(SettingsTest, UnknownKeyIsAProgrammingError) {
    SettingsStore store(p, PATH);
    EXPECT_THROW(store.get("schema"), std::out_of_range);
    EXPECT_THROW(store.get("nope"), std::out_of_range);
    EXPECT_EQ(store.get_int("refresh_ms"), 1000);
    EXPECT_EQ(store.get_text("language"), "pt-BR");
    EXPECT_THROW(store.get_int("language"), std::out_of_range);
}

}  // namespace
}  // namespace velqora
