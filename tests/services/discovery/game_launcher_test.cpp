// The launcher the user chose: what counts as a launcher, the record and what a changed, deleted
// or damaged one answers, and the opening, which the desktop's shell runs as the signed-in user
// without this program's elevation.
#include "velqora/services/discovery/game_launcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim_test_support.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/sim_shell.hpp"

namespace velqora::services::game_launcher {
namespace {

namespace fsys = std::filesystem;

constexpr const char* DATA = "C:\\ProgramData\\Velqora";
constexpr const char* LAUNCHER = "C:\\Users\\Lucas\\AppData\\Roaming\\.minecraft\\MinecraftLauncher.exe";
constexpr const char* SHORTCUT = "C:\\Users\\Lucas\\Desktop\\SKlauncher.LNK";
constexpr const char* DESKTOP_USER = "DESKTOP-7Q4M2KJ\\Lucas";

// Each test gets its own simulated machine with both candidate files already on the host disk. The
// tests read and damage the record directly there, behind the launcher's back, so they see what
// was really written rather than what the object remembers. sim_ is declared before launcher_, so
// the launcher built on *sim_ is destroyed first.
class Launcher : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        // std::ofstream creates no folders, so write_record relies on this one being there.
        fsys::create_directories(sim_->host_path(DATA));
        // The lengths matter below: this text is 11 bytes and the shortcut's is 10, which are the
        // sizes the records are expected to hold.
        put(LAUNCHER, "MZ launcher");
        put(SHORTCUT, "L shortcut");
        launcher_ = std::make_unique<GameLauncher>(*sim_, std::string(DATA) + "\\minecraft_launcher.json");
    }
    // Creates the parent folders and truncates an existing file, so a second call on the same path
    // replaces the contents. Binary mode keeps the size equal to the length of the string, and the
    // temporary stream is closed before the call returns.
    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    fsys::path record_host() { return sim_->host_path(launcher_->record_path()); }
    // A record that does not exist reads as an empty string, because the iterator over an unopened
    // stream is at its end at once.
    std::string record_bytes() {
        std::ifstream in(record_host(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void write_record(const std::string& bytes) { std::ofstream(record_host(), std::ios::binary) << bytes; }
    // Turns a refusal into its sentence so that tests can compare it. Just AdjustmentError is
    // caught: another exception escapes and fails the test instead of passing for a refusal.
    std::string refusal(const std::function<void()>& call) {
        try {
            call();
        } catch (const AdjustmentError& e) {
            return e.what();
        }
        return "(no refusal)";
    }
    Json launches() { return platform::sim::SimShell::launches(*sim_); }

    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<GameLauncher> launcher_;
};

TEST_F(Launcher, OnlyALocalExecutableOrShortcutThatExistsIsChosen) {
    // A folder with an executable's name: the extension is acceptable, so it is turned down
    // because it is no file, with the same answer as a missing path.
    fsys::create_directories(sim_->host_path("C:\\Games\\Pasta.exe"));
    put("C:\\Games\\iniciar.bat", "@echo off");
    put("C:\\Games\\iniciar.cmd", "@echo off");
    put("C:\\Games\\launcher", "MZ");
    // The kind is judged before the existence. The .bat, .cmd and extensionless files do exist, so
    // WRONG_KIND can only come from their names, while the first three rows fail on the form of
    // the path. The number 42 shows that a value that is no string gets an answer too.
    const struct {
        Json path;
        std::string_view answer;
    } cases[] = {
        {"Games\\MinecraftLauncher.exe", WRONG_KIND},
        {"\\\\servidor\\jogos\\MinecraftLauncher.exe", WRONG_KIND},
        {"//servidor/jogos/MinecraftLauncher.exe", WRONG_KIND},
        {"C:\\Games\\iniciar.bat", WRONG_KIND},
        {"C:\\Games\\iniciar.cmd", WRONG_KIND},
        {"C:\\Games\\launcher", WRONG_KIND},
        {42, WRONG_KIND},
        {"C:\\Games\\Ausente.exe", NOT_FOUND},
        {"C:\\Games\\Pasta.exe", NOT_FOUND},
    };
    // A valid choice comes first, so that there is a record for the refused ones to leave
    // untouched.
    ASSERT_EQ(launcher_->select(Json(LAUNCHER)).at("name"), "MinecraftLauncher.exe");
    const std::string kept = record_bytes();
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { (void)launcher_->select(c.path); }), c.answer) << c.path.dump();
        // A refused choice leaves the previous one as it was.
        EXPECT_EQ(record_bytes(), kept) << c.path.dump();
    }
}

TEST_F(Launcher, ALinkOnTheWayIsTheLinkGuardsRefusal) {
    const fsys::path target = sim_->host_path("C:\\Games\\Real");
    fsys::create_directories(target);
    // The program really exists behind the link, so NOT_FOUND would be the wrong answer.
    std::ofstream(target / "Launcher.exe") << "MZ";
    fsys::create_directory_symlink(target, sim_->host_path("C:\\Games\\Atalho"));
    const std::string answer = refusal([&] { (void)launcher_->select(Json("C:\\Games\\Atalho\\Launcher.exe")); });
    // The guard's own wording is not fixed here: the test asks only that something refuses, and
    // that it is neither of the launcher's two sentences.
    EXPECT_NE(answer, "(no refusal)");
    EXPECT_NE(answer, WRONG_KIND);
    EXPECT_NE(answer, NOT_FOUND);
    EXPECT_FALSE(fsys::exists(record_host()));
}

TEST_F(Launcher, TheChoiceIsRememberedByPathSizeAndTime) {
    const Json chosen = launcher_->select(Json(SHORTCUT));
    // The upper-case extension is accepted, and both the name and the recorded path keep the
    // spelling they were given.
    EXPECT_EQ(chosen, (Json{{"name", "SKlauncher.LNK"}, {"message", CHOSEN}}));
    const Json record = Json::parse(record_bytes());
    EXPECT_EQ(record.at("path"), SHORTCUT);
    EXPECT_EQ(record.at("size"), 10);
    // The host sets the file's time when put writes it, so the expected value can only be read
    // back from the simulated file system.
    const auto st = sim_->fs().stat_nofollow(SHORTCUT);
    EXPECT_EQ(record.at("mtime"), st.modified_ns);
}

// The record lies in a folder every process of the user can write: the program it names must not
// run with this program's elevation.
TEST_F(Launcher, OpeningRunsAsTheDesktopUserWithoutElevation) {
    // Without this, the medium integrity checked below would prove nothing, since there would be
    // no elevation to drop.
    ASSERT_TRUE(sim_->processes().is_elevated());
    for (const char* chosen : {LAUNCHER, SHORTCUT}) {
        (void)launcher_->select(Json(chosen));
        EXPECT_EQ(launcher_->open(), (Json{{"message", OPENING}}));
        const Json last = launches().back();
        EXPECT_EQ(last.at("how"), "desktop");
        // The shortcut itself: the shell follows it, as the desktop user.
        EXPECT_EQ(last.at("file"), chosen);
        EXPECT_EQ(last.at("account"), DESKTOP_USER);
        EXPECT_EQ(last.at("integrity"), "medium");
        EXPECT_EQ(last.at("verb"), "");
        EXPECT_EQ(last.at("parameters"), "");
        EXPECT_EQ(last.at("arguments"), Json::array());
    }
    // Goes over the whole list and not just the last entry, so an additional start by another
    // route would also be noticed.
    for (const Json& launch : launches()) EXPECT_EQ(launch.at("how"), "desktop") << launch.dump();
}

TEST_F(Launcher, AnUpdatedDeletedOrDamagedChoiceIsNeverOpened) {
    // Has to run before the loop, which leaves a choice recorded from its first round on.
    EXPECT_EQ(refusal([&] { (void)launcher_->open(); }), NONE_CHOSEN);
    const struct {
        const char* what;
        std::function<void()> change;
        std::string_view answer;
    } cases[] = {
        {"updated launcher", [&] { put(LAUNCHER, "MZ launcher, version 2"); }, CHANGED},
        {"same size, new time",
         [&] {
             // Contents and size stay at 11 bytes, so the time alone has to give the change away.
             const fsys::path host = sim_->host_path(LAUNCHER);
             fsys::last_write_time(host, fsys::last_write_time(host) + std::chrono::seconds(5));
         },
         CHANGED},
        {"deleted launcher", [&] { fsys::remove(sim_->host_path(LAUNCHER)); }, NOT_FOUND},
        {"record not JSON", [&] { write_record("{\"path\": "); }, CHANGED},
        {"record a list", [&] { write_record("[]"); }, CHANGED},
        {"record without path", [&] { write_record("{\"size\": 11, \"mtime\": 1}"); }, CHANGED},
        {"record with a repeated member",
         [&] { write_record(std::string("{\"path\": \"x\", \"path\": \"") + "C:\\\\Users\\\\Lucas\\\\AppData\\\\Roaming\\\\.minecraft\\\\MinecraftLauncher.exe\"}"); },
         CHANGED},
        {"record above 8,192 bytes",
         [&] {
             // The real members stay valid and the padding alone fills the limit, so only the
             // total length can be the reason for the refusal.
             Json r = Json::parse(record_bytes());
             r["padding"] = std::string(MAX_RECORD_BYTES, 'x');
             write_record(r.dump());
         },
         CHANGED},
        {"size as a fraction",
         [&] {
             // 11 becomes 11.0, an equal number of another JSON type: the record must hold an
             // integer.
             Json r = Json::parse(record_bytes());
             r["size"] = r["size"].get<double>();
             write_record(r.dump());
         },
         CHANGED},
        {"relative path", [&] { write_record(R"({"path": "MinecraftLauncher.exe", "size": 11, "mtime": 1})"); },
         WRONG_KIND},
        {"a batch file", [&] { write_record(R"({"path": "C:\\Games\\go.bat", "size": 1, "mtime": 1})"); }, WRONG_KIND},
    };
    // The program is written again and chosen again in each round, because earlier cases delete
    // it, alter it or spoil the record. That keeps the rows independent of their order.
    for (const auto& c : cases) {
        put(LAUNCHER, "MZ launcher");
        (void)launcher_->select(Json(LAUNCHER));
        const std::size_t before = launches().size();
        c.change();
        EXPECT_EQ(refusal([&] { (void)launcher_->open(); }), c.answer) << c.what;
        EXPECT_EQ(launches().size(), before) << c.what;
    }
}

TEST_F(Launcher, AShellThatCannotOpenIsAFailureNotASentence) {
    (void)launcher_->select(Json(LAUNCHER));
    sim_->arm_fault(platform::sim::Fault{"fail_write", "shell:desktop_open", "", nullptr, 1, ""});
    EXPECT_THROW((void)launcher_->open(), std::runtime_error);
    // No desktop shell in the session: nothing is started some other way.
    const Json state = sim_->read_state();
    // The loop walks a copy of the state, so removing processes from the machine does not disturb
    // it.
    for (const auto& p : state.at("processes")) {
        if (p.value("name", "") == "explorer.exe") sim_->remove_process(p.at("pid").get<std::uint32_t>());
    }
    // UserError is caught ahead of std::runtime_error: in the other order, one derived from the
    // latter would end in the handler that accepts the failure.
    try {
        (void)launcher_->open();
        ADD_FAILURE() << "opened without a desktop shell";
    } catch (const UserError&) {
        ADD_FAILURE() << "a sentence for a failure of the shell";
    } catch (const std::runtime_error&) {
    }
    // Neither of the two failed attempts may leave a launch behind.
    EXPECT_TRUE(launches().empty());
}

}  // namespace
}  // namespace velqora::services::game_launcher
