// Minecraft Java's game folders on the simulated machine: the running client's folder read from
// its command line or working directory (one account by its SID, servers ignored, a reused id
// skipped), the launcher's profiles, the candidate list with its labels and bounds, and the
// default folder's refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "settings_files.hpp"
#include "sim_test_support.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/game_config/minecraft_locations.hpp"
#include "velqora/services/game_config/minecraft_runtime.hpp"

namespace velqora::services {
namespace {

namespace fsys = std::filesystem;
using settings_files::refusal;

// Checks how a Minecraft game folder is found, from raw process arguments up to the labelled list
// of candidates. The fixture opens a simulated machine, removes its Java processes and gives
// helpers that write game folders under the machine's host paths and put processes into its state;
// the tests then query minecraft_runtime and minecraft_locations against that state. Argument
// recognition works on plain string lists and needs no machine. Several tests build on folders
// made by their earlier steps, so the order of statements inside them matters. The last test reads
// another image exactly as it comes.
constexpr const char* ROAMING = "C:\\Users\\Lucas\\AppData\\Roaming";
constexpr const char* OFFICIAL = "C:\\Users\\Lucas\\AppData\\Roaming\\.minecraft";
constexpr const char* OWN_SID = "S-1-5-21-3623811015-3361044348-30300820-1001";
// A valid options file. ValidClientFolders writes the same text with version:100 instead, and that
// folder is refused.
constexpr const char* OPTIONS = "version:3465\nrenderDistance:8\n";
constexpr const char* TOKEN = "eyJzZWdyZWRv.token-que-nunca-sai";
// Ends in a space because java() appends the case's arguments directly after it.
constexpr const char* JAVA = "\"C:\\Java\\bin\\javaw.exe\" -Xmx2G -cp C:\\x.jar ";

class Folders : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        // The image's own clients name a folder this fixture does not have.
        const Json state = sim_->read_state();
        // The loop walks a copy of the state read beforehand, so removing processes does not
        // disturb the iteration.
        for (const auto& p : state.at("processes")) {
            const std::string name = p.value("name", "");
            if (name == "javaw.exe" || name == "java.exe") sim_->remove_process(p.at("pid").get<std::uint32_t>());
        }
    }
    // Replaces a file that already exists, so a test can rewrite the same path. Binary mode keeps
    // the bytes as given, with no newline translation, which matters for the profile file that
    // starts with a byte order mark.
    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    void folder(const std::string& path) { fsys::create_directories(sim_->host_path(path)); }
    // A game folder: options.txt and, with `marker`, a saves folder.
    void game(const std::string& root, bool marker = true) {
        put(root + "\\options.txt", OPTIONS);
        if (marker) folder(root + "\\saves");
    }
    // Puts one Java process with a full command line. The token follows the case's arguments, so a
    // --gameDir value is never the last thing on the line. The creation time is derived from the
    // pid, which gives two clients of one case different times.
    void java(std::uint32_t pid, const std::string& arguments, const std::string& cwd = "",
              const std::string& name = "javaw.exe", Json extra = Json::object()) {
        Json p{{"pid", pid},
               {"name", name},
               {"image_path", "C:\\Java\\bin\\" + name},
               {"user", "DESKTOP-7Q4M2KJ\\Lucas"},
               {"creation_time", 133700000000000000ull + pid},
               {"arguments", std::string(JAVA) + arguments + " --accessToken " + TOKEN}};
        // An empty cwd leaves the member out entirely, so the process has no known working
        // directory rather than an empty one.
        if (!cwd.empty()) p["working_directory"] = cwd;
        // Applied last so that a case can replace a default such as the user as well as add
        // members such as user_sid.
        for (const auto& [k, v] : extra.items()) p[k] = v;
        sim_->put_process(p);
    }
    std::optional<std::string> active() { return minecraft_runtime::active_folder(*sim_); }

    std::unique_ptr<platform::sim::SimPlatform> sim_;
};

TEST_F(Folders, TheRunningClientsFolder) {
    const std::string a = "C:\\Games\\A";
    const std::string b = "C:\\Games\\B";
    const std::string client = "net.minecraft.client.main.Main --version 1.21 --gameDir ";
    // Filled by position, so a case that needs another executable name has to give extra first, as
    // the server case does with {}.
    struct Process {
        std::string arguments;
        std::string cwd;
        Json extra = Json::object();
        std::string name = "javaw.exe";
    };
    struct Case {
        const char* what;
        std::vector<Process> processes;
        std::optional<std::string> expected;
    };
    // Differs from the fixture's user in domain only, and user_key drops the domain: both names
    // reduce to "lucas". A comparison by name alone would therefore accept this process, and the
    // user_sid has to tell the accounts apart.
    const Json other_account{{"user", "CORP\\Lucas"}, {"user_sid", "S-1-5-21-9-9-9-1001"}};
    // After one read the pid belongs to a process with the same name and user but creation time 1.
    // Those two fields cannot reveal the change; the creation time can.
    const Json reused{{"reused_after_reads", 1},
                      {"reused_by", {{"name", "javaw.exe"}, {"user", "DESKTOP-7Q4M2KJ\\Lucas"}, {"creation_time", 1}}}};
    const std::vector<Case> cases = {
        {"one client", {{client + a, ""}}, a},
        {"two clients in one folder", {{client + a, ""}, {client + "c:\\games\\a\\", ""}}, a},
        {"two clients in two folders", {{client + a, ""}, {client + b, ""}}, std::nullopt},
        {"a server beside the client",
         {{client + a, ""}, {"net.fabricmc.loader.impl.launch.knot.KnotServer nogui --gameDir " + b, "", {}, "java.exe"}},
         a},
        {"another account of the same name", {{client + b, "", other_account}}, std::nullopt},
        {"another account's client beside ours", {{client + a, ""}, {client + b, "", other_account}}, a},
        {"a relative folder against the working directory", {{client + "A", "C:\\Games"}}, a},
        {"a relative folder without a working directory", {{client + "A", ""}}, std::nullopt},
        {"a quoted --gameDir=", {{"net.minecraft.client.main.Main \"--gameDir=\\\"C:\\Games\\B\\\"\"", ""}}, b},
        {"the working directory with a marker", {{"net.minecraft.client.main.Main", b}}, b},
        {"the working directory without a marker", {{"net.minecraft.client.main.Main", a + "\\nomarker"}}, std::nullopt},
        {"an unresolved client spoils the answer", {{client + a, ""}, {client + "C:\\Nowhere", ""}}, std::nullopt},
        {"a reused id is skipped", {{client + a, ""}, {client + b, "", reused}}, a},
        {"a Java program that is no client", {{"-jar C:\\Tools\\app.jar --gameDir " + b, ""}}, std::nullopt},
        {"flags alone make a client", {{"Launch --gamedir=" + b + " --assetsDir C:\\x --version 1.21", ""}}, b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        game(a);
        game(b);
        // Has options.txt but no saves folder, so only the missing marker can make the working
        // directory case fail.
        put(a + "\\nomarker\\options.txt", OPTIONS);
        std::uint32_t pid = 4194304 + 7000;
        for (const auto& p : c.processes) java(pid++, p.arguments, p.cwd, p.name, p.extra);
        EXPECT_EQ(active(), c.expected);
        // pid now stands one past the last process put, so this range covers just this case's
        // processes. Any left behind would count as clients in the next case.
        for (std::uint32_t id = 4194304 + 7000; id < pid; ++id) sim_->remove_process(id);
    }
}

TEST_F(Folders, AProcessListPastItsBoundAnswersNothing) {
    game("C:\\Games\\A");
    java(4194304 + 7000, "net.minecraft.client.main.Main --gameDir C:\\Games\\A");
    // Proves that the client is found before the list grows, so the later nullopt comes from the
    // number of processes and not from a bad setup.
    ASSERT_EQ(active(), "C:\\Games\\A");
    sim_->update_state([](Json& state) {
        // Adds MAX_PROCESSES entries to a list that already holds the client, which puts the total
        // at least one past the bound. The pids start at 4294304, well away from the client's
        // 4201304.
        for (std::uint32_t i = 0; i < minecraft_runtime::MAX_PROCESSES; ++i) {
            state["processes"].push_back(Json{{"pid", 4194304 + 100000 + i}, {"name", "svchost.exe"}});
        }
        return true;
    });
    EXPECT_EQ(active(), std::nullopt);
}

TEST(MinecraftClientRecognition, MarkersAndFlags) {
    struct Case {
        std::vector<std::string> arguments;
        bool client;
    };
    // A server class outweighs a client class on the same line. With no known class, the flags
    // must name a game folder, an assets folder and a version together; two of the three are not
    // enough. Flag names are matched whole, so --gamedirx does not pass for --gameDir, though
    // spellings such as --assets-dir and --versionType are accepted.
    const std::vector<Case> cases = {
        {{"-cp", "x.jar", "net.minecraft.client.main.Main"}, true},
        {{"cpw.mods.bootstraplauncher.BootstrapLauncher", "--launchTarget", "forgeclient"}, true},
        {{"org.quiltmc.loader.impl.launch.knot.KnotClient"}, true},
        {{"net.minecraft.server.Main", "net.minecraft.client.main.Main"}, false},
        {{"-jar", "minecraft_server.1.21.jar"}, false},
        {{"--gameDir", "C:\\G", "--assetsDir", "C:\\A", "--version", "1.21"}, true},
        {{"--gameDir=C:\\G", "--assets-dir=C:\\A", "--versionType=release"}, true},
        {{"--gameDir", "C:\\G", "--version", "1.21"}, false},
        {{"--gamedirx", "C:\\G", "--assetsDir", "C:\\A", "--version", "1.21"}, false},
        {{"org.gradle.launcher.daemon.bootstrap.GradleDaemon"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(minecraft_runtime::looks_like_client(c.arguments), c.client);
    }
}

TEST(MinecraftClientRecognition, GameDirectoryArguments) {
    using List = std::vector<std::string>;
    struct Case {
        List arguments;
        List values;
    };
    // Values are trimmed, unquoted and listed once in order of appearance: C:\G given by --GAMEDIR
    // and again by --workDir, then C:\H, yields two entries. A flag with a missing or blank value
    // yields none. The sources are ranked, not merged: program flags hide the -D properties, and a
    // gameDir property hides user.dir, wherever they stand on the line.
    const std::vector<Case> cases = {
        {{"--gameDir", " \"C:\\G\" "}, {"C:\\G"}},
        {{"--GAMEDIR=C:\\G", "--workDir", "C:\\G", "--game-dir", "C:\\H"}, {"C:\\G", "C:\\H"}},
        {{"\"--gameDirectory=C:\\G\""}, {"C:\\G"}},
        {{"--gameDir"}, {}},
        {{"--gameDir", "  "}, {}},
        {{"-Dminecraft.gameDir=C:\\P", "-Duser.dir=C:\\W"}, {"C:\\P"}},
        {{"-Duser.dir=C:\\W", "-Dfabric.gameDir=C:\\P", "--gameDir", "C:\\G"}, {"C:\\G"}},
        {{"-DUSER.DIR=C:\\W", "-Duser.dir=C:\\W"}, {"C:\\W"}},
        {{"-Dminecraft.gameDirectory=C:\\P"}, {"C:\\P"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(minecraft_runtime::client_game_dir_args(c.arguments), c.values);
    }
    // The key is the trimmed, lower-case account name after either kind of slash, so it cannot
    // distinguish users of different domains.
    EXPECT_EQ(minecraft_runtime::user_key(" CORP/Ana "), "ana");
    EXPECT_EQ(minecraft_runtime::user_key("PC\\Ana"), minecraft_runtime::user_key("CORP\\ana"));
}

TEST_F(Folders, ValidClientFolders) {
    game("C:\\Games\\A");
    game("C:\\Games\\Bare", false);
    // The saves folder is present too, so the marker cannot rescue a folder whose options file is
    // refused.
    put("C:\\Games\\Bad\\options.txt", "version:100\nrenderDistance:8\n");
    folder("C:\\Games\\Bad\\saves");
    game("C:\\Games\\Linked");
    sim_->set_reparse_point("C:\\Games\\Linked", "junction");
    struct Case {
        const char* folder;
        bool plain;
        bool marked;
    };
    // The last argument of valid_client_folder asks for a marker. Bare shows the difference:
    // options.txt alone passes with false and fails with true. Linked has the same contents as A
    // and is refused for being a junction; network and relative paths are refused as well.
    for (const Case& c : std::vector<Case>{{"C:\\Games\\A", true, true},
                                           {"C:\\Games\\Bare", true, false},
                                           {"C:\\Games\\Bad", false, false},
                                           {"C:\\Games\\Linked", false, false},
                                           {"C:\\Games\\Missing", false, false},
                                           {"\\\\server\\share\\A", false, false},
                                           {"Games\\A", false, false}}) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(minecraft_runtime::valid_client_folder(*sim_, c.folder, false), c.plain);
        EXPECT_EQ(minecraft_runtime::valid_client_folder(*sim_, c.folder, true), c.marked);
    }
    // The dot disappears, X and the ".." cancel out and the trailing backslash goes. No X folder
    // is created here.
    EXPECT_EQ(minecraft_runtime::resolved("C:\\Games\\.\\X\\..\\A\\"), "C:\\Games\\A");
    EXPECT_EQ(minecraft_runtime::folder_key("c:/GAMES/a"), minecraft_runtime::folder_key("C:\\Games\\A"));
}

TEST_F(Folders, LauncherProfiles) {
    const std::string profiles = std::string(OFFICIAL) + "\\launcher_profiles.json";
    const std::string store = std::string(OFFICIAL) + "\\launcher_profiles_microsoft_store.json";
    game(OFFICIAL);
    game("C:\\Games\\Forge", false);
    struct Case {
        const char* what;
        std::string profiles;
        std::string store;
        std::optional<std::string> selected;
        std::vector<std::string> configured;
    };
    // Covers each kind of gameDir: absent, null or empty adds no more than the one official entry,
    // while a number or a folder that does not exist adds nothing.
    const std::string two = R"({"selectedProfile": "f", "profiles": {"v": {"name": "x"}, "f": {"gameDir": "C:\\Games\\Forge"},
        "n": {"gameDir": null}, "e": {"gameDir": ""}, "bad": {"gameDir": 3}, "gone": {"gameDir": "C:\\Games\\Gone"}}})";
    // The selected folder and the configured list are judged separately: an unknown
    // selectedProfile gives no selection, yet the profiles are still listed. The second file
    // starts with a UTF-8 byte order mark and must parse all the same. A repeated member rejects
    // the whole file even when both values are equal.
    const std::vector<Case> cases = {
        {"the selected profile's folder", two, "", "C:\\Games\\Forge", {OFFICIAL, "C:\\Games\\Forge"}},
        {"a selected profile without gameDir is the official folder",
         R"({"selectedProfile": "v", "profiles": {"v": {"name": "x"}}})", "", OFFICIAL, {OFFICIAL}},
        {"a file that is no object gives way to the next", "[1]",
         "\xEF\xBB\xBF" R"({"selectedProfile": "s", "profiles": {"s": {"gameDir": "C:\\Games\\Forge"}}})", "C:\\Games\\Forge",
         {"C:\\Games\\Forge"}},
        {"repeated members refuse a file", R"({"selectedProfile": "v", "selectedProfile": "v", "profiles": {"v": {}}})", "",
         std::nullopt, {}},
        {"a selected profile that is missing", R"({"selectedProfile": "z", "profiles": {"v": {}}})", "", std::nullopt,
         {OFFICIAL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's files, since an empty string in the table means that the file
        // is absent, not that it is empty. Removing a path that does not exist is no error.
        fsys::remove(sim_->host_path(profiles));
        fsys::remove(sim_->host_path(store));
        if (!c.profiles.empty()) put(profiles, c.profiles);
        if (!c.store.empty()) put(store, c.store);
        EXPECT_EQ(minecraft_runtime::launcher_folder(*sim_, OFFICIAL), c.selected);
        EXPECT_EQ(minecraft_runtime::launcher_folders(*sim_, OFFICIAL), c.configured);
    }
    // Only the first 128 profiles of a file are looked at.
    Json many{{"selectedProfile", "p0"}, {"profiles", Json::object()}};
    for (int i = 0; i < 128; ++i) many["profiles"]["p" + std::to_string(i)] = Json{{"gameDir", "C:\\Games\\Missing"}};
    // Must be written after p0 to p127 to be the 129th profile. In sorted key order "last" would
    // come before "p0" and fall inside the bound. The other 128 name a missing folder, so they use
    // up the bound without adding a result.
    many["profiles"]["last"] = Json{{"gameDir", "C:\\Games\\Forge"}};
    put(profiles, many.dump());
    fsys::remove(sim_->host_path(store));
    EXPECT_TRUE(minecraft_runtime::launcher_folders(*sim_, OFFICIAL).empty());
}

TEST_F(Folders, CandidatesTheirLabelsAndTheDefaultFolder) {
    const std::string sk = std::string(ROAMING) + "\\.sklauncher\\instances";
    using Row = std::pair<std::string, std::string>;
    // Returns folder and label pairs in listed order, and checks on the way that the active flag
    // is set for the running folder and no other.
    const auto listed = [&](const std::optional<std::string>& running = std::nullopt) {
        std::vector<Row> out;
        for (const auto& c : minecraft_locations::candidates(*sim_, running)) {
            EXPECT_EQ(c.active, running.has_value() && c.folder == *running) << c.folder;
            out.emplace_back(c.folder, c.name);
        }
        return out;
    };
    EXPECT_TRUE(listed().empty());
    // No folder at all: the official one, whether or not it exists.
    EXPECT_EQ(minecraft_locations::default_folder(*sim_), OFFICIAL);

    // A single candidate becomes the default folder, even though the official folder would be the
    // answer with none. The label takes the instance's name, Fabric, not the .minecraft folder
    // inside it.
    game(sk + "\\Fabric\\.minecraft", false);
    EXPECT_EQ(listed(), (std::vector<Row>{{sk + "\\Fabric\\.minecraft", "SKlauncher · Fabric"}}));
    EXPECT_EQ(minecraft_locations::default_folder(*sim_), sk + "\\Fabric\\.minecraft");

    game(OFFICIAL, false);
    // Profile v has no gameDir and stands for the official folder; s names the Fabric instance
    // that the scan also finds.
    put(std::string(OFFICIAL) + "\\launcher_profiles.json",
        Json{{"selectedProfile", "v"},
             {"profiles", {{"v", Json::object()}, {"s", {{"gameDir", sk + "\\Fabric\\.minecraft"}}}}}}.dump());
    game(std::string(OFFICIAL) + "\\instances\\Pack", false);
    // Each folder appears once, under the first source that names it: official, then configured,
    // then scanned. That is why Fabric loses its SKlauncher label here.
    const std::vector<Row> all = {{OFFICIAL, "Instalação do launcher oficial"},
                                  {sk + "\\Fabric\\.minecraft", "Minecraft · instalação configurada"},
                                  {std::string(OFFICIAL) + "\\instances\\Pack", "Minecraft · instância · Pack"}};
    EXPECT_EQ(listed(), all);
    EXPECT_EQ(refusal([&] { minecraft_locations::default_folder(*sim_); }),
              "Há mais de uma instalação do Minecraft. Use Localizar instalações e escolha a mesma pasta usada no launcher.");
    std::vector<Row> running = all;
    // A running folder that no other source knows is added at the front, and the rest keep their
    // order.
    running.insert(running.begin(), Row{"C:\\Games\\A", "Minecraft aberto"});
    game("C:\\Games\\A");
    EXPECT_EQ(listed("C:\\Games\\A"), running);
    // When the running folder is already a candidate, its row is relabelled instead of repeated,
    // so the list is back to three rows.
    running.erase(running.begin());
    running[0].second = "Minecraft aberto";
    EXPECT_EQ(listed(std::string(OFFICIAL)), running);
    EXPECT_EQ(minecraft_locations::rows(minecraft_locations::candidates(*sim_)).at(0),
              (Json{{"folder", OFFICIAL}, {"name", "Instalação do launcher oficial"}, {"active", false}}));
}

TEST_F(Folders, TheInstanceScanIsBounded) {
    const std::string sk = std::string(ROAMING) + "\\.sklauncher\\instances";
    const std::string profiles = std::string(ROAMING) + "\\.minecraft\\skprofiles";
    // These instances hold options.txt directly, without an inner .minecraft folder, and are still
    // found. No marker is needed either.
    for (int i = 0; i < 40; ++i) game(sk + "\\I" + std::to_string(i), false);
    game(profiles + "\\P", false);
    const auto found = minecraft_locations::candidates(*sim_);
    // 32 entries in all three bases: the SKlauncher base takes them, the next bases none.
    EXPECT_EQ(found.size(), minecraft_locations::MAX_INSTANCE_ENTRIES);
    for (const auto& c : found) EXPECT_TRUE(c.name.starts_with("SKlauncher · I")) << c.name;

    // A link in a base ends that base; the next one is still read.
    fsys::remove_all(sim_->host_path(sk));
    game(sk + "\\Linked", false);
    sim_->set_reparse_point(sk + "\\Linked", "junction");
    const auto after = minecraft_locations::candidates(*sim_);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].name, "SKlauncher · perfil · P");
}

// The image's notebook: its one running client, both profile files and an SKlauncher instance.
TEST(MinecraftFoldersImage, TheNotebooksFolders) {
    // Declared before sim so that it is destroyed after it, and the machine's directory outlives
    // the machine.
    const platform::sim::testing::TempDir dir;
    auto sim = platform::sim::SimPlatform::open(dir.path() + "/machine", "home-notebook");
    const std::string official = "C:\\Users\\maria\\AppData\\Roaming\\.minecraft";
    EXPECT_EQ(minecraft_runtime::active_folder(*sim), official);
    // Passing the official folder as running gives it the open game's label, although it is the
    // launcher's own folder.
    const auto found = minecraft_locations::candidates(*sim, official);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "Minecraft aberto");
    EXPECT_EQ(found[1].folder, "C:\\Users\\maria\\AppData\\Roaming\\.sklauncher\\instances\\Fabric 1.20.1\\.minecraft");
    EXPECT_EQ(found[1].name, "Minecraft · instalação configurada");
    // Two candidates are refused even while one of them belongs to the running client.
    EXPECT_EQ(refusal([&] { minecraft_locations::default_folder(*sim); }),
              "Há mais de uma instalação do Minecraft. Use Localizar instalações e escolha a mesma pasta usada no launcher.");
}

}  // namespace
}  // namespace velqora::services
