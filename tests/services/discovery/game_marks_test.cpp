// Game identities and the running-game recognition: the three maps agree with each other and
// with the Unreal catalogue, and the Minecraft client test tells clients from servers and from
// class paths, within its bounds, on the simulated machine's processes.
#include <gtest/gtest.h>

#include "velqora/platform/sim/sim_children.hpp"

#include <set>
#include <string>
#include <vector>

#include "runner_machine.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"

namespace velqora::services::game_marks {
namespace {

using Args = std::vector<std::string>;
namespace unreal = unreal_game_catalog;

// The maps are compared position by position, so an id inserted in one of them and not in the
// others shifts the rows after it and fails here.
TEST(GameIdentities, ThreeMapsOverTheSameIdsInTableOrder) {
    // The order is part of the contract: the Unreal test below counts on "pubg" standing at index
    // 10 and "conan" at index 17.
    const std::vector<std::string_view> order = {
        "minecraft", "fortnite", "valorant", "sims4", "roblox", "rocket", "cs2", "apex", "warzone", "gta", "pubg",
        "palworld", "dbd", "ark", "hogwarts", "satisfactory", "borderlands3", "conan", "overwatch", "lol", "rainbow6"};
    std::vector<std::string_view> ids;
    std::set<std::string_view> names;
    std::size_t process_count = 0;
    for (std::size_t i = 0; i < GAMES.size(); ++i) {
        const auto id = GAMES.entries[i].first;
        ids.push_back(id);
        EXPECT_EQ(GAME_PROFILES.entries[i].first, id);
        EXPECT_EQ(GAME_PROCESSES.entries[i].first, id);
        const auto profile = GAME_PROFILES.entries[i].second;
        EXPECT_TRUE(profile == "balanced" || profile == "story" || profile == "competitive") << id;
        for (auto name : GAME_PROCESSES.entries[i].second) {
            EXPECT_TRUE(name.ends_with(".exe")) << name;
            // Names are kept in lower case, yet targets arrive as Windows spells them: Recognition
            // below expects "VALORANT.exe" and "RobloxPlayerBeta.exe" to match these entries.
            for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
            names.insert(name);
            ++process_count;
        }
    }
    EXPECT_EQ(ids, order);
    // The set drops duplicates and the counter does not, so a name listed twice makes the set
    // smaller than the count.
    EXPECT_EQ(names.size(), process_count) << "no process name belongs to two ids";
    EXPECT_EQ(GAMES.at("minecraft"), "Minecraft Java");
    EXPECT_EQ(GAMES.at("lol"), "League of Legends");
    EXPECT_EQ(GAME_PROFILES.at("gta"), "story");
    // An id that lives only in LEGACY_GAMES has a title but no row here, and matches() answers
    // false for it.
    EXPECT_FALSE(GAMES.contains("bedrock"));
    EXPECT_EQ(LEGACY_GAMES.at("bedrock"), "Minecraft Bedrock");
    EXPECT_FALSE(GAMES.contains("robloxflags"));
}

TEST(GameIdentities, UnrealRowsComeFromTheirCatalogue) {
    EXPECT_EQ(unreal::GAMES.size(), 8u);
    for (const auto& [id, row] : unreal::GAMES) {
        EXPECT_EQ(GAMES.at(id), row.title) << id;
        EXPECT_EQ(GAME_PROFILES.at(id), row.profile) << id;
        // Compares addresses, not contents: the row must point at the catalogue's own array, so an
        // equal list typed a second time would fail.
        EXPECT_EQ(GAME_PROCESSES.at(id).data(), row.processes.data()) << id;
        // Indexes start at 0, so the catalogue's first row is at 10 and its eighth at 17.
        EXPECT_EQ(GAMES.index_of(id), 10 + unreal::GAMES.index_of(id)) << "rows 11 to 18, in catalogue order";
        EXPECT_TRUE(row.header.starts_with("/Script/")) << id;
        // Folders in exe are separated by "/", as in the "Phoenix/" path checked below; a
        // backslash is not allowed.
        EXPECT_TRUE(row.exe.ends_with(".exe") && row.exe.find('\\') == std::string_view::npos) << id;
        EXPECT_EQ(unreal::support(row),
                  "https://" + std::string(unreal::support_host()) + "/pt-br/wizard/HelpWithGame/?appid=" +
                      std::string(row.steam));
    }
    EXPECT_EQ(unreal::GAMES.at("hogwarts").folder, "Hogwarts Legacy");
    EXPECT_TRUE(unreal::GAMES.at("hogwarts").exe.starts_with("Phoenix/"));
    EXPECT_EQ(unreal::support(unreal::GAMES.at("pubg")).substr(0, 8), "https://");
    EXPECT_TRUE(unreal::support(unreal::GAMES.at("pubg")).ends_with("/pt-br/wizard/HelpWithGame/?appid=578080"));
    // The order counts as well, since the two lists are compared as vectors.
    EXPECT_EQ(std::vector<std::string_view>(unreal::ACTIVE_GAMES.begin(), unreal::ACTIVE_GAMES.end()),
              (std::vector<std::string_view>{"pubg", "dbd"}));
    EXPECT_EQ(unreal::REMOVED_GAMES.size(), 9u);
    for (auto id : unreal::REMOVED_GAMES) {
        // "robloxflags" is the one exception, because the first test requires that it has no row
        // in GAMES.
        EXPECT_TRUE(GAMES.contains(id) || id == "robloxflags") << "a withdrawn id keeps its rows: " << id;
    }
}

TEST(MinecraftClient, TellsClientsFromServersAndMentions) {
    // Exactly at the limit. The table passes it as it is, and once more with one character added
    // to go over.
    const std::string long_arg(MAX_ARGUMENT_CHARACTERS, 'a');
    // All 513 entries are the client class, so nothing but the number of arguments can turn the
    // list down.
    Args too_many(MAX_ARGUMENTS + 1, "net.minecraft.client.main.Main");
    // The class sits in the last of the 512 places, so the row passes only if the list is read to
    // its end.
    Args at_bound(MAX_ARGUMENTS, "x");
    at_bound.back() = "net.minecraft.client.main.Main";
    std::string accented_long;  // 32,768 characters of two bytes each
    // The text is twice the limit if measured in bytes, so it is accepted only when characters are
    // counted.
    for (std::size_t i = 0; i < MAX_ARGUMENT_CHARACTERS; ++i) accented_long += "é";
    // title is the text of the process's window. It matters for launchers whose command line does
    // not name the game, and it is neither enough alone nor needed by the clients that the
    // arguments already identify.
    struct Case {
        const char* what;
        Args args;
        std::string title;
        bool client;
    };
    // Several rows pair a client mark with something that must outweigh it. A server class or a
    // launch target naming a server wins over the client class, in whatever place it stands. A
    // client target or a tweaker counts only together with its launcher class, and a target
    // outside the known ones does not count even then. A package name inside a class path,
    // recognisable by its separators, is no client. "--launchTarget" as the last argument must not
    // make the code read past the end of the list.
    const Case cases[] = {
        {"vanilla", {"javaw.exe", "-Xmx4G", "net.minecraft.client.main.Main", "--username", "Lucas"}, "", true},
        {"vanilla in upper case", {"JAVAW.EXE", "NET.MINECRAFT.CLIENT.MAIN.MAIN"}, "", true},
        {"a server class added", {"javaw.exe", "net.minecraft.client.main.Main", "net.minecraft.server.Main"}, "", false},
        {"the server bundler", {"java.exe", "-jar", "server.jar", "net.minecraft.server.Main", "nogui"}, "", false},
        {"Fabric server", {"java.exe", "net.fabricmc.loader.impl.launch.knot.KnotServer"}, "", false},
        {"old Fabric server", {"java.exe", "net.fabricmc.loader.launch.knot.KnotServer", "net.minecraft.client.main.Main"}, "", false},
        {"Quilt server", {"java.exe", "org.quiltmc.loader.impl.launch.knot.KnotServer"}, "", false},
        {"FML server tweaker", {"java.exe", "net.minecraft.launchwrapper.Launch", "--tweakClass",
                                "net.minecraftforge.fml.common.launcher.FMLServerTweaker"}, "", false},
        {"server launch wrapper", {"java.exe", "cpw.mods.fml.relauncher.ServerLaunchWrapper"}, "", false},
        {"forgeserver as launch target",
         {"java.exe", "cpw.mods.modlauncher.Launcher", "--launchTarget", "forgeserver"}, "", false},
        {"any launch target naming a server",
         {"java.exe", "net.minecraft.client.main.Main", "--launchTarget", "fabricServerDev"}, "", false},
        {"forgeclient with the mod launcher",
         {"javaw.exe", "cpw.mods.modlauncher.Launcher", "--launchTarget", "forgeclient"}, "", true},
        {"NeoForge with the bootstrap launcher",
         {"javaw.exe", "cpw.mods.bootstraplauncher.BootstrapLauncher", "--launchTarget", "neoforgeclient"}, "", true},
        {"a client target without the launcher", {"javaw.exe", "--launchTarget", "forgeclient"}, "", false},
        {"the launcher with an unknown target",
         {"javaw.exe", "cpw.mods.modlauncher.Launcher", "--launchTarget", "fmlclientdev"}, "", false},
        {"a launch-target option as the last argument",
         {"javaw.exe", "cpw.mods.modlauncher.Launcher", "--launchTarget"}, "", false},
        {"Fabric client", {"javaw.exe", "net.fabricmc.loader.impl.launch.knot.KnotClient"}, "", true},
        {"Quilt client", {"javaw.exe", "org.quiltmc.loader.impl.launch.knot.KnotClient"}, "", true},
        {"a knot client of another loader", {"javaw.exe", "com.example.KnotClient"}, "", false},
        {"class path with /", {"java.exe", "-cp", "libs/net.minecraft.client.jar", "org.gradle.Main"}, "", false},
        {"class path with ; and the package",
         {"java.exe", "-cp", "net.minecraft.client.main;C:\\libs\\other.jar", "org.gradle.launcher.GradleMain"}, "", false},
        {"class path with \\", {"java.exe", "-cp", "net.minecraft.client.\\x", "Main"}, "", false},
        {"a user name that mentions the game", {"javaw.exe", "--username", "minecraft_fan", "App"}, "Minecraft", false},
        {"legacy launch wrapper with the vanilla tweaker",
         {"javaw.exe", "net.minecraft.launchwrapper.Launch", "--tweakClass", "net.minecraft.launchwrapper.VanillaTweaker"}, "",
         true},
        {"legacy launch wrapper with OptiFine",
         {"javaw.exe", "net.minecraft.launchwrapper.Launch", "--tweakClass", "optifine.OptiFineTweaker"}, "", true},
        {"a tweaker without the wrapper", {"javaw.exe", "--tweakClass", "optifine.OptiFineTweaker"}, "", false},
        {"Prism with the game in the title", {"javaw.exe", "-cp", "NewLaunch.jar", "org.prismlauncher.EntryPoint"},
         "Minecraft* 1.21.1", true},
        {"Prism, title in any case", {"javaw.exe", "org.prismlauncher.EntryPoint"}, "MINECRAFT 1.20.4 - Singleplayer", true},
        {"Prism without a title", {"javaw.exe", "org.prismlauncher.EntryPoint"}, "", false},
        {"Prism with another title", {"javaw.exe", "org.prismlauncher.EntryPoint"}, "Prism Launcher 8.4", false},
        {"MultiMC's nested entry point", {"javaw.exe", "org.multimc.EntryPoint.EntryPoint"}, "minecraft", true},
        {"a title alone", {"javaw.exe", "App"}, "Minecraft 1.21", false},
        {"an empty list", {}, "Minecraft", false},
        {"513 arguments", too_many, "", false},
        {"512 arguments", at_bound, "", true},
        {"one argument of 32,769 characters", {"javaw.exe", "net.minecraft.client.main.Main", long_arg + "a"}, "", false},
        {"one of 32,768 characters", {"javaw.exe", "net.minecraft.client.main.Main", long_arg}, "", true},
        {"32,768 characters in 65,536 bytes", {"javaw.exe", "net.minecraft.client.main.Main", accented_long}, "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(minecraft_client(c.args, c.title), c.client) << c.what;
}

// Runs matches() against processes placed on a simulated machine, so the command line has to be
// found by process id and split into arguments before the client test can judge it.
class Recognition : public testing::RunnerMachine {
protected:
    // javaw.exe with a command line built from `args` (the program first).
    void java(std::uint32_t pid, const std::string& name, const std::string& command_line) {
        // The executable always lies in the same Java folder; tests vary the id, the name and the
        // command line. Each call adds one process and leaves those placed before.
        Json p = listed(pid, "C:\\Program Files\\Java\\jre-21\\bin\\" + name, command_line);
        put_processes({p});
    }
};

TEST_F(Recognition, MatchesReadTheRunningProcess) {
    // The quoted program path contains spaces, so splitting at blanks alone would break it up; the
    // client class is a separate argument further on.
    java(20100, "javaw.exe", "\"C:\\Program Files\\Java\\jre-21\\bin\\javaw.exe\" -Xmx4G net.minecraft.client.main.Main --accessToken eyJhbGciOi.secret");
    // The quoted class path is one argument. It mentions the client package, but the program being
    // run is the Gradle daemon.
    java(20104, "java.exe", "java.exe -cp \"C:\\dev\\mod\\build\\net.minecraft.client.jar;C:\\libs\\a.jar\" org.gradle.launcher.daemon.bootstrap.GradleDaemon");
    java(20108, "javaw.exe", "javaw.exe -cp NewLaunch.jar org.prismlauncher.EntryPoint");
    put_processes({listed(20112, "C:\\Games\\VALORANT\\VALORANT.exe", "VALORANT.exe")});
    auto& m = machine();
    struct Case {
        const char* what;
        const char* game;
        ProcessTarget target;
        bool match;
    };
    // For "minecraft" the name is not enough, as java.exe runs many things: a process id that
    // leads to a client's command line is needed, so the rows without a pid or with an unknown one
    // are false. "valorant" and "roblox" are decided by the executable's name, with or without a
    // pid. Letter case never matters for the name, and an empty name or an unknown id matches
    // nothing.
    const Case cases[] = {
        {"vanilla, name in upper case", "minecraft", {"JAVAW.EXE", 20100, ""}, true},
        {"the Gradle daemon", "minecraft", {"java.exe", 20104, ""}, false},
        {"Prism with the game's window", "minecraft", {"javaw.exe", 20108, "Minecraft* 1.21.1"}, true},
        {"Prism without a title", "minecraft", {"javaw.exe", 20108, ""}, false},
        {"a name of another game", "minecraft", {"valorant.exe", 20112, ""}, false},
        {"no pid", "minecraft", {"javaw.exe", std::nullopt, ""}, false},
        {"a pid nobody has", "minecraft", {"javaw.exe", 4242, ""}, false},
        {"by name alone", "valorant", {"VALORANT.exe", 20112, ""}, true},
        {"by name, without a pid", "valorant", {"valorant.exe", std::nullopt, ""}, true},
        {"withdrawn ids are still recognised", "roblox", {"RobloxPlayerBeta.exe", std::nullopt, ""}, true},
        {"an unknown id", "bedrock", {"javaw.exe", 20100, ""}, false},
        {"an empty id", "", {"javaw.exe", 20100, ""}, false},
        {"no name", "valorant", {"", 20112, ""}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(matches(m, c.game, c.target), c.match) << c.what;

    // The client ends: its id no longer leads to a command line.
    m.remove_process(20100);
    // A process may end between being listed and being examined, so a vanished pid has to give
    // false and not an exception.
    EXPECT_NO_THROW(EXPECT_FALSE(matches(m, "minecraft", ProcessTarget{"javaw.exe", 20100, ""})));
}

TEST_F(Recognition, AnUnreadableCommandLineIsNoClient) {
    // Windows keeps the command line of a protected process from other accounts.
    java(20200, "javaw.exe", "");
    // The title names the game on purpose: it must not make up for a command line that cannot be
    // read.
    EXPECT_FALSE(matches(machine(), "minecraft", ProcessTarget{"javaw.exe", 20200, "Minecraft 1.21"}));
}

TEST_F(Recognition, TheSimulatedMachinesJavaProcesses) {
    struct Case {
        const char* image;
        std::uint32_t pid;
        const char* title;
        bool client;
    };
    // Process 16112 appears twice with different titles: its arguments name just the Prism entry
    // point, so the window decides.
    const Case cases[] = {
        {"gaming-desktop", 15644, "", true},                   // Forge from the official launcher
        {"gaming-desktop", 15700, "", true},                   // Fabric from the official launcher
        {"gaming-desktop", 16112, "Minecraft* 1.21.1", true},  // a Prism instance and its window
        {"gaming-desktop", 16112, "", false},
        {"gaming-desktop", 16320, "", false},  // a Fabric server
        {"gaming-desktop", 16480, "", false},  // the Gradle daemon with the package in its class path
        {"home-notebook", 11064, "", true},    // vanilla
    };
    // Every row opens its image anew, so the rows share no simulator object.
    for (const auto& c : cases) {
        auto sim = platform::sim::SimPlatform::open(temp_.path() + "/" + c.image, c.image);
        // The image numbers its processes; the machine lists them above the real pids' range.
        const std::uint32_t pid = platform::sim::SIMULATED_PID_BASE + c.pid;
        // The name comes from the machine's own list, so matches() is given the one the process
        // really has.
        std::string name;
        const Json state = sim->read_state();
        for (const auto& p : state["processes"]) {
            if (p["pid"] == pid) name = p["name"].get<std::string>();
        }
        // Without this stop, a process missing from the image would leave the name empty,
        // matches() would answer false, and the rows that expect false would pass for the wrong
        // reason.
        ASSERT_FALSE(name.empty()) << c.image << " " << c.pid;
        EXPECT_EQ(matches(*sim, "minecraft", ProcessTarget{name, pid, c.title}), c.client) << c.image << " " << c.pid;
    }
}

}  // namespace
}  // namespace velqora::services::game_marks
