// The preparation apps listing and the executable search it is built on: which folders are
// searched, how a pattern matches, which paths count as an app's executable, and the bounds.
#include "velqora/services/discovery/preparation_apps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/discovery/executable_search.hpp"

namespace velqora::services::preparation_apps {
namespace {

namespace fsys = std::filesystem;
namespace search = executable_search;

// The searches only reach files put under LOCAL and ROAMING because these match the per-user
// folders that the gaming-desktop image reports; SearchBasesComeFromTheKnownFoldersOnly checks
// that match.
constexpr const char* LOCAL = "C:\\Users\\Lucas\\AppData\\Local";
constexpr const char* ROAMING = "C:\\Users\\Lucas\\AppData\\Roaming";

class PreparationApps : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        // A manual clock keeps time in the simulation independent of how fast the host runs the
        // test.
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
    }
    // Creates a real file on the host behind the simulated path, parent folders included. Two
    // bytes are enough, since the searches tested here accept a file by its path and kind, not by
    // its content.
    void put(const std::string& path) {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << "MZ";
    }
    // The pid is an offset added to SIMULATED_PID_BASE. Nothing checks that the image path exists,
    // so a test can list a process whose file is missing or whose path is empty.
    void run_process(std::uint32_t pid, const std::string& name, const std::string& image) {
        sim_->update_state([&](Json& state) {
            state["processes"].push_back(Json{{"pid", platform::sim::SIMULATED_PID_BASE + pid}, {"name", name}, {"image_path", image}});
            return true;
        });
    }
    // Maps each id to {installed, running}. The map sorts by id and drops the titles, so a test of
    // the table's order must read result["apps"] itself.
    std::map<std::string, std::pair<bool, bool>> rows(const Json& result) {
        std::map<std::string, std::pair<bool, bool>> out;
        for (const auto& r : result["apps"]) out[r["id"].get<std::string>()] = {r["installed"].get<bool>(), r["running"].get<bool>()};
        return out;
    }
    std::unique_ptr<platform::sim::SimPlatform> sim_;
};

TEST(ExecutableSearch, NamePatterns) {
    // A pattern must cover the whole name: "a*b*c" fails on "aXbYbZ" because nothing is left for
    // the final c. A star may match nothing, as in "app-", and case is ignored for accented
    // letters too.
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"app-*", "app-1.0.9159", true},   {"app-*", "APP-1.0.9159", true}, {"app-*", "app-", true},
        {"app-*", "xapp-1", false},        {"*", "anything", true},         {"Discord.exe", "discord.EXE", true},
        {"a*b*c", "aXbYbZc", true},        {"a*b*c", "aXbYbZ", false},       {"*.exe", "Opera GX.exe", true},
        {"Ópera*", "ópera gx", true},      {"steam.exe", "steam.exe.bak", false},
    };
    for (const auto& c : cases) EXPECT_EQ(search::name_matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST_F(PreparationApps, SearchBasesComeFromTheKnownFoldersOnly) {
    const std::vector<std::string> expected = {"C:\\Program Files", "C:\\Program Files (x86)", LOCAL, ROAMING};
    // The variable points to another folder while the expected list stays the same, which proves
    // that the bases are not taken from the environment.
    platform::sim::testing::ScopedEnv env("ProgramFiles", "C:\\Temp\\Falso");
    EXPECT_EQ(search::search_bases(sim_->fs()), expected);
}

TEST_F(PreparationApps, GlobMatchesInsideOneNameAndStopsAtTheBound) {
    put(std::string(LOCAL) + "\\Discord\\app-1.0.9158\\Discord.exe");
    put(std::string(LOCAL) + "\\Discord\\app-1.0.9159\\discord.exe");
    // This name matches "app-*" but is a file, so it cannot hold the next part of the pattern. The
    // folder other-1 below holds the executable but fails the pattern.
    put(std::string(LOCAL) + "\\Discord\\app-file");
    put(std::string(LOCAL) + "\\Discord\\other-1\\Discord.exe");
    const auto all = search::glob(sim_->fs(), LOCAL, "discord/APP-*/Discord.exe", 16);
    std::vector<std::string> names;
    for (const auto& p : all.paths) names.push_back(platform::path::file_name(platform::path::parent(p)));
    // Sorted so that the check does not depend on the order in which the folders are listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app-1.0.9158", "app-1.0.9159"}));
    EXPECT_FALSE(all.truncated);
    // Two paths match, so a bound of 1 returns one of them and sets truncated; the bound of 16
    // above was not reached and left it false.
    const auto one = search::glob(sim_->fs(), LOCAL, "Discord/app-*/Discord.exe", 1);
    EXPECT_EQ(one.paths.size(), 1u);
    EXPECT_TRUE(one.truncated);
    EXPECT_TRUE(search::glob(sim_->fs(), LOCAL, "Nada/app-*/Discord.exe", 16).paths.empty());
}

TEST_F(PreparationApps, ExecutableRule) {
    const std::string exe = std::string(ROAMING) + "\\Spotify\\Spotify.exe";
    put(exe);
    put("C:\\Fora\\Spotify.exe");
    // A folder that bears the executable's name: the name fits, but it is not a file.
    fsys::create_directories(sim_->host_path(std::string(LOCAL) + "\\Dir\\spotify.exe"));
    // The target comes first and the link second. Both links lead to the real file put in C:\Fora,
    // so their refusal below comes from the link itself and not from a missing file.
    fsys::create_directory_symlink(sim_->host_path("C:\\Fora"), sim_->host_path(std::string(LOCAL) + "\\Link"));
    fsys::create_symlink(sim_->host_path("C:\\Fora\\Spotify.exe"), sim_->host_path(std::string(LOCAL) + "\\Spotify.exe"));
    const std::vector<std::string> names = {"spotify.exe"};
    const struct {
        std::string path;
        bool valid;
    } cases[] = {
        {exe, true},
        {"C:\\USERS\\LUCAS\\APPDATA\\ROAMING\\SPOTIFY\\SPOTIFY.EXE", true},
        {"Spotify\\Spotify.exe", false},
        {std::string(ROAMING) + "\\Spotify\\Spotify.exe.old", false},
        {std::string(ROAMING) + "\\Spotify\\Missing\\Spotify.exe", false},
        {std::string(LOCAL) + "\\Dir\\spotify.exe", false},
        {std::string(LOCAL) + "\\Link\\Spotify.exe", false},
        {std::string(LOCAL) + "\\Spotify.exe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(search::valid_executable(sim_->fs(), c.path, names), c.valid) << c.path;
}

TEST_F(PreparationApps, TableRowsInOrder) {
    const Json result = scan(*sim_);
    std::vector<std::string> ids;
    // Read straight from the array, because rows() would lose the order being checked.
    for (const auto& r : result["apps"]) ids.push_back(r["id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"edge", "chrome", "opera", "opera_gx", "firefox", "brave", "vivaldi",
                                             "discord", "spotify", "teams", "onedrive", "dropbox", "gdrive", "steam",
                                             "epic", "ea", "battlenet", "riot", "ubisoft", "gog", "xbox"}));
    // Comparing the whole object also fixes the set of keys: an extra or missing field in a row
    // fails here.
    EXPECT_EQ(result["apps"][3], (Json{{"id", "opera_gx"}, {"title", "Opera GX"}, {"installed", false}, {"running", false}}));
    EXPECT_EQ(result["message"], "Somente detecção. Nenhum aplicativo foi iniciado, fechado ou alterado.");
    EXPECT_EQ(result["partial"], false);
}

TEST_F(PreparationApps, InstalledByFolderAndByRunningProcess) {
    put(std::string(LOCAL) + "\\Programs\\Opera GX\\opera.exe");
    put("C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe");
    put("D:\\Portable\\Chrome\\chrome.exe");
    put("C:\\Program Files\\Epic Games\\Launcher\\Portal\\Binaries\\Win64\\EpicGamesLauncher.exe");
    run_process(20000, "opera.exe", std::string(LOCAL) + "\\Programs\\Opera GX\\opera.exe");
    run_process(20004, "CHROME.EXE", "D:\\Portable\\Chrome\\chrome.exe");
    run_process(20008, "firefox.exe", "C:\\Program Files\\Mozilla Firefox\\firefox.exe");  // no such file
    run_process(20012, "chrome.exe", "C:\\Outro\\navegador.exe");                         // another name
    const auto r = rows(scan(*sim_));
    // D:\Portable lies outside the search bases, so chrome is installed only through its running
    // process, whose upper-case name still matches. Nothing in this test sets up steam or discord;
    // their state comes from the image. The opera.exe process leaves opera_gx installed but not
    // running.
    const std::map<std::string, std::pair<bool, bool>> expected_subset = {
        {"edge", {true, false}},    {"chrome", {true, true}}, {"opera", {false, false}}, {"opera_gx", {true, false}},
        {"firefox", {false, false}}, {"steam", {true, true}},  {"epic", {true, false}},   {"xbox", {false, false}},
        {"discord", {true, true}},
    };
    // at() throws when an id has no row, so a row missing from the table fails the test too.
    for (const auto& [id, state] : expected_subset) EXPECT_EQ(r.at(id), state) << id;
}

// Both rows look for a file called opera.exe, so the process name cannot tell them apart. The
// folder alone decides installed, and running stays false for both even though the process has a
// valid path.
TEST_F(PreparationApps, ARunningOperaMarksNeitherOperaRow) {
    put("C:\\Program Files\\Opera\\opera.exe");
    run_process(20000, "opera.exe", "C:\\Program Files\\Opera\\opera.exe");
    const auto r = rows(scan(*sim_));
    EXPECT_EQ(r.at("opera"), std::make_pair(true, false));
    EXPECT_EQ(r.at("opera_gx"), std::make_pair(false, false));
}

TEST_F(PreparationApps, BoundsMakeThePartialAnswer) {
    put("C:\\Program Files\\Xbox\\XboxPcApp.exe");
    // Each clock reading a fifth of a second later: the folder budget runs out early in the table.
    double t = 0.0;
    // The first reading is 0.2, the next 0.4, and so on. The xbox row is last in the table, so it
    // is not reached and reads false although its file exists; partial is what tells this apart
    // from a real absence.
    const Json slow = scan(*sim_, Sources{[&] { return t += 0.2; }, {}});
    EXPECT_EQ(slow["partial"], true);
    EXPECT_EQ(rows(slow).at("xbox"), std::make_pair(false, false));

    // The process entries are the real ones and only the flag is changed. The folder search still
    // finishes and finds xbox, so partial here comes from the process list alone.
    const Json cut = scan(*sim_, Sources{{}, [&](std::size_t most) {
                                             auto listing = sim_->metrics().processes(most);
                                             listing.truncated = true;
                                             return listing;
                                         }});
    EXPECT_EQ(cut["partial"], true);
    EXPECT_EQ(rows(cut).at("xbox"), std::make_pair(true, false));
}

TEST_F(PreparationApps, OnlyAFailedProcessEnumerationRaises) {
    // The return type must be written out: a body that only throws would deduce void, which does
    // not convert to the source's function type.
    EXPECT_THROW((void)scan(*sim_, Sources{{}, [](std::size_t) -> platform::Listing<platform::ProcessEntry> {
                                               throw platform::MetricsError("snapshot failed");
                                           }}),
                 platform::MetricsError);
    // A process whose identity cannot be read is no evidence.
    run_process(20000, "spotify.exe", "");
    EXPECT_EQ(rows(scan(*sim_)).at("spotify"), std::make_pair(false, false));
}

}  // namespace
}  // namespace velqora::services::preparation_apps
