// The card catalogue: field rules, the merge of the installation's file and the user's, and a
// warning (never a failure) for every file or element that cannot be used. The files are read
// through the simulated machine's file system, which can refuse them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/services/discovery/game_catalog.hpp"
#include "velqora/services/discovery/game_marks.hpp"

namespace velqora::services::game_catalog {
namespace {

// The id and name are Json rather than text so that a case can pass a wrong type, such as the
// number 7 or an array. The process defaults to an accepted one, which leaves the field under test
// as the only reason for a refusal.
Json entry(Json id, Json name, Json process = "game.exe") {
    return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"process", std::move(process)}};
}
// Takes the entry by value and hands back the changed copy, so calls can be nested. An existing
// key is overwritten and a missing one is added.
Json with(Json e, const char* key, Json value) {
    e[key] = std::move(value);
    return e;
}

// Rows sit in pairs on either side of a limit: an id of 40 passes and 41 fails, a process of 64
// characters before ".exe" passes and 65 fails. When a limit moves, both rows of its pair have to
// move with it.
TEST(CatalogEntry, FieldRules) {
    // Padded with blanks and a tab, these 60 letters make 63 bytes and are still accepted, which
    // shows that the length is measured after trimming. One more letter inside the blanks makes 61
    // and is refused.
    const std::string sixty(60, 'n');
    std::string accented;
    // Each of these letters takes two bytes in UTF-8, so the name is 120 bytes long but 60
    // characters. Its acceptance shows that the limit counts characters, and a check on the byte
    // size would fail this row.
    for (int i = 0; i < 60; ++i) accented += "é";
    struct Case {
        const char* what;
        Json raw;
        bool accepted;
    };
    const Case cases[] = {
        {"minimal", entry("cs2", "Counter-Strike 2", "cs2.exe"), true},
        {"id of 40", entry(std::string(40, 'a'), "x"), true},
        {"id of 41", entry(std::string(41, 'a'), "x"), false},
        {"id starting with a digit", entry("7days", "x"), true},
        {"id starting with _", entry("_x", "x"), false},
        {"id starting with -", entry("-x", "x"), false},
        {"id with upper case", entry("Cs2", "x"), false},
        {"id with a dot", entry("cs.2", "x"), false},
        {"empty id", entry("", "x"), false},
        {"id not text", entry(7, "x"), false},
        {"name of 60 after trimming", entry("a", "  " + sixty + "\t"), true},
        {"name of 61 after trimming", entry("a", " " + sixty + "n "), false},
        {"name of 60 accented characters (120 bytes)", entry("a", accented), true},
        {"blank name", entry("a", " \u00a0 "), false},
        {"name not text", entry("a", Json::array()), false},
        {"no name", Json{{"id", "a"}, {"process", "a.exe"}}, false},
        {"process in upper case", entry("a", "x", "GAME.EXE"), true},
        {"process with blanks and dots", entry("a", "x", "League of Legends.exe"), true},
        {"process of 64 and .exe", entry("a", "x", std::string(64, 'p') + ".exe"), true},
        {"process of 65 and .exe", entry("a", "x", std::string(65, 'p') + ".exe"), false},
        {"process .exe alone", entry("a", "x", ".exe"), false},
        {"process without .exe", entry("a", "x", "game.bat"), false},
        {"process with a folder", entry("a", "x", "bin\\game.exe"), false},
        {"process with a colon", entry("a", "x", "c:game.exe"), false},
        {"profile competitive", with(entry("a", "x"), "profile", "competitive"), true},
        {"profile outside the three", with(entry("a", "x"), "profile", "gaming"), false},
        {"profile in another case", with(entry("a", "x"), "profile", "Story"), false},
        {"profile null", with(entry("a", "x"), "profile", nullptr), false},
        {"not an object", Json::array({"a"}), false},
    };
    // Only acceptance is compared here; the values that come out are checked once below. EXPECT
    // lets the remaining rows run after a failure, and the text of the row tells which one broke.
    for (const auto& c : cases) EXPECT_EQ(parse_entry(c.raw).has_value(), c.accepted) << c.what;

    // One entry shows several rules at once: the unknown key "extra" does no harm, the ideographic
    // space U+3000 is trimmed like a plain blank, and the process keeps its upper-case letters.
    const auto e = parse_entry(with(entry("sims4", "  The Sims 4\u3000", "TS4_x64.exe"), "extra", 1));
    ASSERT_TRUE(e);
    // An absent profile becomes "balanced" and an absent image stays empty. The parentheses around
    // the expected value are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(*e, (GameEntry{"sims4", "The Sims 4", "TS4_x64.exe", "balanced", std::nullopt}));
}

// An image is treated more gently than a profile: a null profile refuses the whole entry, while a
// null image costs only the image and the card stays.
TEST(CatalogEntry, AnImageThatBreaksItsRuleIsOnlyDropped) {
    // With the leading "x" the longest accepted name has 81 characters before its extension; the
    // row with one more "i" has 82 and loses its image.
    const std::string eighty(80, 'i');
    struct Case {
        Json image;
        std::optional<std::string> kept;
    };
    // The extension may be in upper case and the name may start with a hyphen, but not with a dot.
    // The row ending in a line break shows that the whole text has to match, not just a part of it
    // up to the extension.
    const Case cases[] = {
        {"minecraft.webp", "minecraft.webp"},
        {"Cover Art_2.JPEG", "Cover Art_2.JPEG"},
        {"a.png", "a.png"},
        {"-x.jpg", "-x.jpg"},
        {"x" + eighty + ".png", "x" + eighty + ".png"},
        {"x" + eighty + "i.png", std::nullopt},
        {"cover.gif", std::nullopt},
        {".hidden.png", std::nullopt},
        {"../cover.png", std::nullopt},
        {"images/cover.png", std::nullopt},
        {"png", std::nullopt},
        {"cover.png\n", std::nullopt},
        {5, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto e = parse_entry(with(entry("a", "x"), "image", c.image));
        // This has to stop the test on failure, since the next line reads through the optional.
        // The cases have no description, so the image itself is printed as the label.
        ASSERT_TRUE(e) << c.image.dump();
        EXPECT_EQ(e->image, c.kept) << c.image.dump();
    }
}

// Tests write real files at the host paths behind the simulated machine and then load them by
// their Windows paths through its file system. Faults and redirected folders set on the machine
// therefore act on the reads and not on the preparation.
class CatalogFiles : public platform::sim::testing::SimTest {
protected:
    void SetUp() override { sim_ = open(); }

    static constexpr const char* INSTALLED = "C:\\Program Files\\Velqora\\assets\\games\\catalog.json";
    static constexpr const char* USER = "C:\\Users\\Lucas\\AppData\\Local\\Velqora\\games.json";

    // Binary mode keeps the bytes exactly as given, which the byte-order mark and invalid UTF-8
    // cases depend on. Opening truncates, so a second write replaces the first, and the temporary
    // stream is closed at the end of its statement, before a load can follow.
    void write(const std::string& windows_path, const std::string& bytes) {
        const std::filesystem::path host = sim_->host_path(windows_path);
        std::filesystem::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    // Wraps a list in the {"games": [...]} object that the loader expects. Text selects the raw
    // overload above and a Json value selects this one, so malformed files have to be passed as
    // text.
    void write(const std::string& windows_path, const Json& games) { write(windows_path, Json{{"games", games}}.dump()); }

    Catalog load() {
        // The order matters: the installation's file comes first, so the user's entries are the
        // ones that replace and add.
        const std::vector<std::string> files = {INSTALLED, USER};
        return load_catalog(sim_->fs(), files);
    }
    // Joining id and name lets one comparison check the order, the ids and the names together.
    static std::vector<std::string> names(const Catalog& c) {
        std::vector<std::string> out;
        for (const auto& e : c.entries) out.push_back(e.id + "=" + e.name);
        return out;
    }

    std::unique_ptr<platform::sim::SimPlatform> sim_;
};

TEST_F(CatalogFiles, TheUserFileReplacesByIdInPlaceAndAdds) {
    write(INSTALLED, Json::array({entry("valorant", "VALORANT"), entry("cs2", "Counter-Strike 2"), entry("gta", "GTA V")}));
    // The user's list names roblox before cs2 on purpose. In the result cs2 keeps the
    // installation's position 1 and roblox goes to the end, so the order of the user's file does
    // not reorder existing cards.
    write(USER, Json::array({entry("roblox", "Roblox"), with(entry("cs2", "CS2 do Lucas"), "profile", "competitive"), 7,
                             "text", entry("Bad", "x")}));
    const Catalog c = load();
    EXPECT_EQ(names(c), (std::vector<std::string>{"valorant=VALORANT", "cs2=CS2 do Lucas", "gta=GTA V", "roblox=Roblox"}));
    // The profile comes from the user's entry as well, so a replacement carries more than the
    // name.
    EXPECT_EQ(c.entries[1].profile, "competitive");
    // Of the three unusable elements, 7 and "text" leave no trace. Only the object with the
    // upper-case id "Bad" produces the single warning.
    EXPECT_EQ(c.warnings, (std::vector<std::string>{"games.json: entrada ignorada (campos inválidos)."}))
        << "elements that are not objects pass silently";
}

TEST_F(CatalogFiles, FilesThatCannotBeUsedWarnAndContributeNothing) {
    write(INSTALLED, Json::array({entry("gta", "GTA V")}));
    struct Case {
        const char* what;
        std::string bytes;
        const char* warning;
    };
    // The first three rows parse as JSON but have the wrong shape; the rest fail on reading and
    // carry the kind of error in brackets. In the UTF-8 row, byte C3 announces a second byte that
    // 28 cannot be. The last row is valid JSON of 13 bytes followed by MAX_FILE_BYTES blanks, so
    // only its size can be the reason.
    const Case cases[] = {
        {"an array at the top", "[{\"id\": \"a\", \"name\": \"A\", \"process\": \"a.exe\"}]",
         "games.json: formato inválido (esperado {\"games\": [...]})."},
        {"no games member", "{\"jogos\": []}", "games.json: formato inválido (esperado {\"games\": [...]})."},
        {"games not an array", "{\"games\": {}}", "games.json: formato inválido (esperado {\"games\": [...]})."},
        {"a byte-order mark", "\xEF\xBB\xBF{\"games\": []}", "games.json: não foi possível ler (JSONDecodeError)."},
        {"not JSON", "{\"games\": [", "games.json: não foi possível ler (JSONDecodeError)."},
        {"a repeated key", "{\"games\": [], \"games\": []}", "games.json: não foi possível ler (JSONDecodeError)."},
        {"invalid UTF-8", "{\"games\": [{\"id\": \"a\", \"name\": \"\xC3\x28\", \"process\": \"a.exe\"}]}",
         "games.json: não foi possível ler (UnicodeDecodeError)."},
        {"too large", "{\"games\": []}" + std::string(MAX_FILE_BYTES, ' '), "games.json: não foi possível ler (OSError)."},
    };
    // Only the user's file is rewritten for each row. The installation's entry must survive every
    // time, and comparing the whole list of warnings also catches a duplicate one.
    for (const auto& c : cases) {
        write(USER, c.bytes);
        const Catalog got = load();
        EXPECT_EQ(names(got), (std::vector<std::string>{"gta=GTA V"})) << c.what;
        EXPECT_EQ(got.warnings, (std::vector<std::string>{c.warning})) << c.what;
    }
}

TEST_F(CatalogFiles, RefusedAndMissingFiles) {
    write(USER, Json::array({entry("roblox", "Roblox")}));
    // No installation file: silent.
    Catalog c = load();
    EXPECT_EQ(names(c), (std::vector<std::string>{"roblox=Roblox"}));
    EXPECT_TRUE(c.warnings.empty());

    // The fault is aimed at the user's file alone, by "file:" and its Windows path. With no error
    // named, the refusal is reported as a PermissionError.
    platform::sim::Fault refused;
    refused.kind = "fail_read";
    refused.target = std::string("file:") + USER;
    sim_->arm_fault(refused);
    c = load();
    // There is still no installation file in this test, so a refused user file leaves nothing at
    // all.
    EXPECT_TRUE(c.entries.empty());
    EXPECT_EQ(c.warnings, (std::vector<std::string>{"games.json: não foi possível ler (PermissionError)."}));

    // The same refusal with another error changes only the word in brackets to OSError.
    refused.error = "other";
    sim_->arm_fault(refused);
    EXPECT_EQ(load().warnings, (std::vector<std::string>{"games.json: não foi possível ler (OSError)."}));

    // A folder of the user's data redirected elsewhere is not followed.
    sim_->set_reparse_point("C:\\Users\\Lucas\\AppData\\Local\\Velqora", "junction");
    // The redirection is on the folder that holds the file, not on the file itself, so the folders
    // on the way to a path count too.
    c = load();
    EXPECT_TRUE(c.entries.empty());
    EXPECT_EQ(c.warnings, (std::vector<std::string>{"games.json: não foi possível ler (OSError)."}));
}

TEST_F(CatalogFiles, AtMostTwoHundredEntriesInFileOrder) {
    Json games = Json::array();
    // The ids run from g0 to g249. Keeping the first 200 makes g199 the last one, and the 50 after
    // it are left out.
    for (int i = 0; i < 250; ++i) games.push_back(entry("g" + std::to_string(i), "Jogo " + std::to_string(i)));
    write(INSTALLED, games);
    const Catalog c = load();
    // Stops on a wrong size because front() and back() are undefined on an empty list.
    ASSERT_EQ(c.entries.size(), MAX_ENTRIES);
    EXPECT_EQ(c.entries.front().id, "g0");
    EXPECT_EQ(c.entries.back().id, "g199");
}

// The installation's own catalogue: read without a warning, and every card that names a game of
// the identity table agrees with it.
TEST_F(CatalogFiles, TheShippedCatalogue) {
    // This is the real file of the source tree, given by its host path and still read through the
    // simulated machine's file system.
    const std::vector<std::string> files = {std::string(VELQORA_SOURCE_DIR) + "/assets/games/catalog.json"};
    const Catalog c = load_catalog(sim_->fs(), files);
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(c.warnings.empty()) << c.warnings.front();
    // Without a minimum, an empty catalogue would pass the loop below with nothing checked.
    ASSERT_GE(c.entries.size(), 10u);
    for (const auto& e : c.entries) {
        // Checked first and fatally, because at() throws for an id that the table does not hold.
        ASSERT_TRUE(game_marks::GAMES.contains(e.id)) << e.id;
        EXPECT_EQ(e.name, game_marks::GAMES.at(e.id)) << e.id;
        EXPECT_EQ(e.profile, game_marks::GAME_PROFILES.at(e.id)) << e.id;
        const auto& processes = game_marks::GAME_PROCESSES.at(e.id);
        // The comparison is exact, so the card has to spell the process in the same letter case as
        // the table.
        EXPECT_NE(std::find(processes.begin(), processes.end(), e.process), processes.end()) << e.id;
        // Optional in general, but required of every shipped card. The picture is looked up in
        // assets/catalog, not beside the catalogue file in assets/games.
        ASSERT_TRUE(e.image) << e.id;
        EXPECT_TRUE(std::filesystem::exists(std::string(VELQORA_SOURCE_DIR) + "/assets/catalog/" + *e.image)) << e.id;
    }
}

}  // namespace
}  // namespace velqora::services::game_catalog
