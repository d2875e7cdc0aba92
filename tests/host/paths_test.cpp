/*
 * Runs the path rules over tables of made-up environments and compares the exact strings they
 * give. A MapEnvironment holds just the variables a row sets, so the folders of the machine
 * running the suite do not matter. The environment rules take a Style, which lets Windows and
 * POSIX rows run on one build; the calls without a Style are compared where a row belongs to the
 * build's own host. The program folder test is the exception: it looks at the real disk. The last
 * test gives normal_path its working folder as an argument, so the process's own one plays no
 * part.
 */
#include "velqora/host/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_platform.hpp"
#include "velqora/state/storage.hpp"

namespace velqora {
namespace {

using testing::MapEnvironment;

// Both hosts' rules, checked on every build; the build's own host picks one of them.
TEST(DataDir, ChosenFromTheEnvironmentOnEveryCall) {
    using paths::Style;
    // The name only labels a failure. Both styles use names such as "explicit", so the expected
    // text in the message tells which row failed.
    struct Case {
        const char* name;
        Style style;
        std::map<std::string, std::string> vars;
        std::string expected;
    };
    // The rows pin the order of choice. VELQORA_DATA_DIR wins and gets nothing appended; after it
    // Windows takes LOCALAPPDATA, then USERPROFILE, then HOMEDRIVE with HOMEPATH, and POSIX takes
    // XDG_DATA_HOME, then HOME. An empty variable counts as unset. A separator already at the end
    // is kept and not doubled: "C:\L/" gives "C:\L/Velqora", and "/home/ana/" gives
    // "/home/ana/.local/share/Velqora".
    const std::vector<Case> cases = {
        {"explicit", Style::windows, {{"VELQORA_DATA_DIR", "D:\\Dados"}, {"LOCALAPPDATA", "C:\\L"}}, "D:\\Dados"},
        {"explicit relative, used as it is", Style::windows, {{"VELQORA_DATA_DIR", "dados"}}, "dados"},
        {"empty explicit", Style::windows, {{"VELQORA_DATA_DIR", ""}, {"LOCALAPPDATA", "C:\\Users\\Ana\\AppData\\Local"}},
         "C:\\Users\\Ana\\AppData\\Local\\Velqora"},
        {"no local app data", Style::windows, {{"LOCALAPPDATA", ""}, {"USERPROFILE", "C:\\Users\\Ana"}},
         "C:\\Users\\Ana\\AppData\\Local\\Velqora"},
        {"profile from drive and path", Style::windows, {{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\Ana"}},
         "C:\\Users\\Ana\\AppData\\Local\\Velqora"},
        {"local app data ending in a slash", Style::windows, {{"LOCALAPPDATA", "C:\\L/"}}, "C:\\L/Velqora"},
        {"explicit", Style::posix, {{"VELQORA_DATA_DIR", "/srv/dados"}, {"XDG_DATA_HOME", "/xdg"}}, "/srv/dados"},
        {"explicit relative, used as it is", Style::posix, {{"VELQORA_DATA_DIR", "rel/dados"}}, "rel/dados"},
        {"explicit Windows path", Style::posix, {{"VELQORA_DATA_DIR", "C:\\Dados"}}, "C:\\Dados"},
        {"empty explicit", Style::posix, {{"VELQORA_DATA_DIR", ""}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/ana"}},
         "/xdg/Velqora"},
        {"empty XDG", Style::posix, {{"XDG_DATA_HOME", ""}, {"HOME", "/home/ana"}}, "/home/ana/.local/share/Velqora"},
        {"no XDG", Style::posix, {{"HOME", "/home/ana/"}}, "/home/ana/.local/share/Velqora"},
        {"Windows variables mean nothing here", Style::posix, {{"LOCALAPPDATA", "C:\\L"}, {"HOME", "/home/ana"}},
         "/home/ana/.local/share/Velqora"},
    };
    for (const auto& c : cases) {
        MapEnvironment env;
        env.vars = c.vars;
        EXPECT_EQ(paths::data_dir(env, c.style), c.expected) << c.name;
        // The overload without a style follows the build's host, so on the other style's rows it
        // would rightly give a different folder.
        if (c.style == paths::host_style()) {
            EXPECT_EQ(paths::data_dir(env), c.expected) << c.name;
        }
    }
    MapEnvironment nothing;
    // With no variable to go by, the Windows rule throws instead of returning an empty or relative
    // folder that would depend on where the program was started.
    EXPECT_THROW(paths::data_dir(nothing, Style::windows), std::runtime_error) << "no profile folder at all";
}

// The report place has an order of its own: the first row sets VELQORA_DATA_DIR to "D:\X" and
// still expects "C:\L". Nothing named Velqora is appended, and on Windows a bare USERPROFILE is
// used as it is, without AppData\Local.
TEST(DataDir, ReportPlaceAndProfileFolderFollowTheHostsRules) {
    using paths::Style;
    struct Case {
        const char* name;
        Style style;
        std::map<std::string, std::string> vars;
        // Empty when no variable gives a place; unlike data_dir on Windows, this lookup does not
        // throw then.
        std::string report_base;
        // Narrower than the report place: HOMEDRIVE with HOMEPATH gives a report folder but no
        // profile, and each style ignores the other's variable (HOME on Windows, USERPROFILE on
        // POSIX).
        std::optional<std::string> profile;
    };
    const std::vector<Case> cases = {
        {"local app data first", Style::windows,
         {{"VELQORA_DATA_DIR", "D:\\X"}, {"LOCALAPPDATA", "C:\\L"}, {"USERPROFILE", "C:\\Users\\Ana"}}, "C:\\L",
         "C:\\Users\\Ana"},
        {"then the profile", Style::windows, {{"USERPROFILE", "C:\\Users\\Ana"}}, "C:\\Users\\Ana", "C:\\Users\\Ana"},
        {"then drive and path", Style::windows, {{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\Ana"}}, "C:\\Users\\Ana",
         std::nullopt},
        {"nothing known", Style::windows, {{"HOME", "/home/ana"}}, "", std::nullopt},
        {"local app data here too", Style::posix, {{"LOCALAPPDATA", "/l"}, {"HOME", "/home/ana"}}, "/l", "/home/ana"},
        {"then XDG", Style::posix, {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/ana"}}, "/xdg", "/home/ana"},
        {"then home", Style::posix, {{"HOME", "/home/ana"}, {"USERPROFILE", "C:\\Users\\Ana"}},
         "/home/ana/.local/share", "/home/ana"},
        {"empty is unset", Style::posix, {{"HOME", ""}, {"XDG_DATA_HOME", ""}}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        MapEnvironment env;
        env.vars = c.vars;
        if (c.style == paths::host_style()) {
            EXPECT_EQ(paths::report_base_dir(env), c.report_base) << c.name;
        }
        EXPECT_EQ(paths::report_base_dir(env, c.style), c.report_base) << c.name;
        const auto profile = paths::profile_folder(env, c.style);
        // Reducing the result to an optional text lets one comparison catch a wrong path, a
        // missing profile and an unexpected one.
        EXPECT_EQ(profile ? std::optional<std::string>(profile->path) : std::nullopt, c.profile) << c.name;
        if (profile) {
            EXPECT_EQ(profile->placeholder, c.style == Style::windows ? "%USERPROFILE%" : "~") << c.name;
        }
    }
}

TEST(DataDir, FixedNamesInsideIt) {
    MapEnvironment env;
    env.vars["VELQORA_DATA_DIR"] = "C:\\Dados";
    // The separator follows the look of the folder and not the host: "C:\Dados" is joined with a
    // backslash on a POSIX build too.
    EXPECT_EQ(paths::logs_dir(env), "C:\\Dados\\logs");
    EXPECT_EQ(paths::settings_path(env), "C:\\Dados\\settings.json");
    EXPECT_EQ(paths::user_catalog_path(env), "C:\\Dados\\games.json");
    env.vars["VELQORA_DATA_DIR"] = "/srv/d";
#ifndef _WIN32
    EXPECT_EQ(paths::logs_dir(env), "/srv/d/logs");
#endif
    // Decided on every call.
    env.vars["VELQORA_DATA_DIR"] = "C:\\Outra";
    // The same env object has changed since the calls above, so a folder remembered from the first
    // call would fail here.
    EXPECT_EQ(paths::settings_path(env), "C:\\Outra\\settings.json");
}

TEST(ProgramDir, HoldsTheInstallationData) {
    // A test program lives in the build folder, without the data beside it: the checkout stands in.
    const std::filesystem::path dir = paths::program_dir();
    // Stops the test here, because joining "assets" to an empty folder would give a relative path
    // and the checks below would look in the working folder.
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "assets") || std::filesystem::is_directory(dir / "frontend"))
        << dir;
    // Compared as paths, element by element, so on Windows a slash and a backslash count as the
    // same separator.
    EXPECT_EQ(std::filesystem::path(paths::assets_dir()), dir / "assets");
    EXPECT_EQ(std::filesystem::path(paths::frontend_dir()), dir / "frontend");
    EXPECT_EQ(std::filesystem::path(paths::tools_dir()), dir / "tools");
}

TEST(NormalPath, OneKeyPerPlace) {
    struct Case {
        const char* path;
        const char* cwd;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"C:\\Jogos\\..\\Jogos\\Game.INI", "C:\\Work", "c:\\jogos\\game.ini"},
        {"c:/jogos/game.ini", "C:\\Work", "c:\\jogos\\game.ini"},
        {"C:\\Jogos\\\\Game.ini\\", "C:\\Work", "c:\\jogos\\game.ini"},
        {"C:\\a\\.\\b\\.\\\\c", "C:\\Work", "c:\\a\\b\\c"},
        {"C:\\..\\..\\x", "C:\\Work", "c:\\x"},
        {"C:\\", "C:\\Work", "c:\\"},
        {"C:/", "C:\\Work", "c:\\"},
        {"jogo\\cfg.ini", "C:\\Users\\Ana", "c:\\users\\ana\\jogo\\cfg.ini"},
        {"..\\x", "C:\\Users\\Ana", "c:\\users\\x"},
        {"x", "C:\\", "c:\\x"},
        {"\\Temp\\x", "D:\\Work", "d:\\temp\\x"},
        {"C:x.ini", "C:\\Work", "c:\\work\\x.ini"},
        {"D:x.ini", "C:\\Work", "d:\\x.ini"},
        {"\\\\Server\\Share\\Pasta\\..\\A.txt", "C:\\Work", "\\\\server\\share\\a.txt"},
        {"\\\\Server/Share/../..", "C:\\Work", "\\\\server\\share\\"},
        {"C:\\Users\\JOÃO\\AÇÃO\\Ñ", "C:\\Work", "c:\\users\\joão\\ação\\ñ"},
        {"C:\\ΑΒΓ\\ДОМ", "C:\\Work", "c:\\αβγ\\дом"},
#ifndef _WIN32
        {"/home/u/../v//x/./y/", "/", "/home/v/x/y"},
        {"rel/a", "/base", "/base/rel/a"},
        {"../a", "/base/sub", "/base/a"},
        {"/../..", "/base", "/"},
        {"/Home/X.INI", "/base", "/Home/X.INI"},  // POSIX rules keep case
        {"", "/base", "/base"},
#endif
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storage::normal_path(c.path, c.cwd), c.key) << c.path << " in " << c.cwd;
    }
}

}  // namespace
}  // namespace velqora
