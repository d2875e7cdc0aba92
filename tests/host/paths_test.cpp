#include "velqora/host/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "memory_platform.hpp"
#include "velqora/state/storage.hpp"

namespace velqora {
namespace {

using testing::MapEnvironment;

TEST(DataDir, ChosenFromTheEnvironmentOnEveryCall) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        std::string expected;
    };
#ifdef _WIN32
    const std::vector<Case> cases = {
        {"explicit", {{"VELQORA_DATA_DIR", "D:\\Dados"}, {"LOCALAPPDATA", "C:\\L"}}, "D:\\Dados"},
        {"explicit relative, used as it is", {{"VELQORA_DATA_DIR", "dados"}}, "dados"},
        {"empty explicit", {{"VELQORA_DATA_DIR", ""}, {"LOCALAPPDATA", "C:\\Users\\Ana\\AppData\\Local"}},
         "C:\\Users\\Ana\\AppData\\Local\\Velqora"},
        {"no local app data", {{"LOCALAPPDATA", ""}, {"USERPROFILE", "C:\\Users\\Ana"}},
         "C:\\Users\\Ana\\AppData\\Local\\Velqora"},
    };
#else
    const std::vector<Case> cases = {
        {"explicit", {{"VELQORA_DATA_DIR", "/srv/dados"}, {"XDG_DATA_HOME", "/xdg"}}, "/srv/dados"},
        {"explicit relative, used as it is", {{"VELQORA_DATA_DIR", "rel/dados"}}, "rel/dados"},
        {"explicit Windows path", {{"VELQORA_DATA_DIR", "C:\\Dados"}}, "C:\\Dados"},
        {"empty explicit", {{"VELQORA_DATA_DIR", ""}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/ana"}}, "/xdg/Velqora"},
        {"empty XDG", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/ana"}}, "/home/ana/.local/share/Velqora"},
        {"no XDG", {{"HOME", "/home/ana/"}}, "/home/ana/.local/share/Velqora"},
    };
#endif
    for (const auto& c : cases) {
        MapEnvironment env;
        env.vars = c.vars;
        EXPECT_EQ(paths::data_dir(env), c.expected) << c.name;
    }
}

TEST(DataDir, FixedNamesInsideIt) {
    MapEnvironment env;
    env.vars["VELQORA_DATA_DIR"] = "C:\\Dados";
    EXPECT_EQ(paths::logs_dir(env), "C:\\Dados\\logs");
    EXPECT_EQ(paths::settings_path(env), "C:\\Dados\\settings.json");
    EXPECT_EQ(paths::user_catalog_path(env), "C:\\Dados\\games.json");
    env.vars["VELQORA_DATA_DIR"] = "/srv/d";
#ifndef _WIN32
    EXPECT_EQ(paths::logs_dir(env), "/srv/d/logs");
#endif
    // Decided on every call.
    env.vars["VELQORA_DATA_DIR"] = "C:\\Outra";
    EXPECT_EQ(paths::settings_path(env), "C:\\Outra\\settings.json");
}

TEST(ProgramDir, HoldsTheInstallationData) {
    // A test program lives in the build folder, without the data beside it: the checkout stands in.
    const std::filesystem::path dir = paths::program_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "assets") || std::filesystem::is_directory(dir / "frontend"))
        << dir;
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
