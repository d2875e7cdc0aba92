/*
 * Checks how Windows panels are found and started, on a simulated machine whose shell records
 * launches instead of opening anything. Each test builds a WindowsShortcuts over that machine and
 * shell, calls a launcher, then reads the recorded launches or the sentence of the exception. The
 * machine's state holds the known folders and the answer to the consent prompt, so a test changes
 * that state before the call it wants to influence. Launch records pile up on the machine during a
 * test, whichever WindowsShortcuts object made them.
 */
#include "velqora/services/shell/windows_shortcuts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shell_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_shell.hpp"

namespace velqora::services::windows_shortcuts {
namespace {

using platform::sim::SimShell;

// The two .msc entries are console files, not programs: they are handed to mmc.exe as an argument,
// so both they and mmc.exe have to exist.
const std::vector<std::string> PROGRAMS = {"SystemPropertiesProtection.exe", "cleanmgr.exe", "dfrgui.exe",
                                           "control.exe", "UserAccountControlSettings.exe", "mmc.exe",
                                           "services.msc", "taskschd.msc"};

// Gives each test a machine with the whole set of panel programs in its System32 folder, and a
// simulated shell bound to that machine.
class WindowsShortcutsTest : public testing::ShellMachine {
protected:
    void SetUp() override {
        // The base set-up comes first because the shell and the installed files both go onto the
        // machine that sim() returns.
        ShellMachine::SetUp();
        shell_ = std::make_unique<SimShell>(sim());
        install("C:\\Windows\\System32");
    }
    void install(const std::string& folder) {
        for (const auto& p : PROGRAMS) put_file(folder + "\\" + p);
    }
    WindowsShortcuts shortcuts() { return WindowsShortcuts(sim(), *shell_); }
    Json launches() { return SimShell::launches(sim()); }
    // Sets how the simulated consent prompt will answer. The tests use "accept", "refuse" and
    // "unanswered", and the answer stays in force until it is set again.
    void set_consent(const std::string& answer) {
        sim().update_state([&](Json& state) {
            state["elevation_prompt"]["consent"] = answer;
            return true;
        });
    }
    // Reduces an outcome to one string. A refusal and a file system error get a prefix while an
    // adjustment error gives its bare sentence, so comparing the text also checks which type was
    // thrown.
    std::string failure(const std::function<void()>& body) {
        try {
            body();
        } catch (const RefusalError& e) {
            return std::string("refused: ") + e.what();
        } catch (const AdjustmentError& e) {
            return e.what();
        } catch (const platform::FsError& e) {
            return std::string("FsError: ") + e.what();
        }
        return "<no error>";
    }
    // Builds the expected record of a program started directly as a child process. Its arguments
    // travel as a list, and the fields verb, parameters and directory stay empty. Starting from
    // Json::array() matters: without arguments the field must compare equal to [] and not to null.
    static Json child(const std::string& file, std::vector<std::string> args) {
        Json a = Json::array();
        for (auto& s : args) a.push_back(s);
        return Json{{"how", "child"}, {"verb", ""}, {"file", file}, {"parameters", ""}, {"directory", ""},
                    {"arguments", a}};
    }

    std::unique_ptr<SimShell> shell_;
};

TEST_F(WindowsShortcutsTest, EachLauncherStartsItsPanelAsTheTableSays) {
    const std::string s32 = "C:\\Windows\\System32\\";
    struct Case {
        const char* name;
        std::function<bool(WindowsShortcuts&)> open;
        Json launch;
    };
    // Three ways of starting appear here. System protection goes through the shell with the runas
    // verb and a working directory, disk cleanup goes through the shell with neither, and the rest
    // are child processes.
    const std::vector<Case> cases = {
        {"system protection", [](WindowsShortcuts& w) { return w.open_system_protection(); },
         Json{{"how", "shell"}, {"verb", "runas"}, {"file", s32 + "SystemPropertiesProtection.exe"},
              {"parameters", ""}, {"directory", "C:\\Windows\\System32"}, {"arguments", Json::array()}}},
        {"disk cleanup", [](WindowsShortcuts& w) { return w.open_disk_cleanup(); },
         Json{{"how", "shell"}, {"verb", ""}, {"file", s32 + "cleanmgr.exe"}, {"parameters", ""},
              {"directory", ""}, {"arguments", Json::array()}}},
        {"drive optimisation", [](WindowsShortcuts& w) { return w.open_drive_optimization(); },
         child(s32 + "dfrgui.exe", {})},
        {"sound communications", [](WindowsShortcuts& w) { return w.open_sound_communications(); },
         child(s32 + "control.exe", {"mmsys.cpl,,3"})},
        {"uac", [](WindowsShortcuts& w) { return w.open_uac_settings(); },
         child(s32 + "UserAccountControlSettings.exe", {})},
        {"folder options", [](WindowsShortcuts& w) { return w.open_review_panel("folder_options"); },
         child(s32 + "control.exe", {"folders"})},
        {"services", [](WindowsShortcuts& w) { return w.open_review_panel("services"); },
         child(s32 + "mmc.exe", {s32 + "services.msc"})},
        {"scheduled tasks", [](WindowsShortcuts& w) { return w.open_review_panel("scheduled_tasks"); },
         child(s32 + "mmc.exe", {s32 + "taskschd.msc"})},
    };
    for (const auto& c : cases) {
        auto w = shortcuts();
        // The object is new for each case but the launch list is not, so the check is for one
        // entry more than before.
        const std::size_t before = launches().size();
        EXPECT_TRUE(c.open(w)) << c.name;
        const Json all = launches();
        // This has to stop the test on failure: without a new entry, back() would show the launch
        // of an earlier case.
        ASSERT_EQ(all.size(), before + 1) << c.name;
        EXPECT_EQ(all.back(), c.launch) << c.name;
    }
}

TEST_F(WindowsShortcutsTest, EveryLauncherResolvesThroughTheSystemsWindowsFolderNotTheEnvironment) {
    // The environment points at a folder an unelevated user could fill; the system names another.
    install("C:\\Falso\\System32");
    // Two of the names differ only in case, so a lookup by either spelling would lead to the false
    // folder.
    for (const char* name : {"SystemRoot", "windir", "SYSTEMROOT"}) sim().set_environment_variable(name, "C:\\Falso");
    install("D:\\Win\\System32");
    // The programs installed by SetUp remain under C:\Windows. A path fixed in the code would
    // therefore still find its program, and only the recorded location would give it away.
    sim().update_state([](Json& state) {
        state["known_folders"]["Windows"] = "D:\\Win";
        state["known_folders"]["System32"] = "D:\\Win\\System32";
        return true;
    });
    auto w = shortcuts();
    EXPECT_EQ(_windows_directory(sim().fs()), "D:\\Win");
    w.open_system_protection();
    w.open_disk_cleanup();
    w.open_drive_optimization();
    w.open_sound_communications();
    w.open_uac_settings();
    w.open_review_panel("folder_options");
    w.open_review_panel("services");
    w.open_review_panel("scheduled_tasks");
    const Json all = launches();
    ASSERT_EQ(all.size(), 8u);
    for (const auto& launch : all) {
        // rfind with position 0 can match only at the start, so a result of 0 means that the path
        // begins with this folder.
        EXPECT_EQ(launch["file"].get<std::string>().rfind("D:\\Win\\System32\\", 0), 0u) << launch.dump();
        for (const auto& a : launch["arguments"]) {
            // Only the console files are passed as full paths. Arguments such as "folders" or
            // "mmsys.cpl,,3" name no folder and are left out of the check.
            if (a.get<std::string>().find(".msc") != std::string::npos) {
                EXPECT_EQ(a.get<std::string>().rfind("D:\\Win\\System32\\", 0), 0u) << launch.dump();
            }
        }
    }
}

TEST_F(WindowsShortcutsTest, SysnativeIsLookedAtFirst) {
    // Only control.exe is placed in Sysnative. It must be taken from there, while dfrgui.exe,
    // absent from that folder, is still found in System32.
    put_file("C:\\Windows\\Sysnative\\control.exe");
    shortcuts().open_sound_communications();
    EXPECT_EQ(launches().back()["file"], "C:\\Windows\\Sysnative\\control.exe");
    EXPECT_EQ(*find_program(sim().fs(), "dfrgui.exe"), "C:\\Windows\\System32\\dfrgui.exe");
    EXPECT_FALSE(find_program(sim().fs(), "nada.exe").has_value());
}

TEST_F(WindowsShortcutsTest, APanelOutsideTheClosedListIsRefused) {
    // Most of these are near misses of real identities: another case, a trailing space, the file
    // name instead of the identity, a full path, a hyphen for the underscore. The identity has to
    // match exactly, without trimming or folding.
    for (const std::string identity : {"control.exe", "", "Services", "services ", "services.msc", "cmd",
                                       "C:\\Windows\\System32\\services.msc", "..\\services", "scheduled-tasks",
                                       "regedit"}) {
        // The "refused: " prefix shows that a RefusalError was thrown, which is a different answer
        // from a panel whose program is absent.
        EXPECT_EQ(failure([&] { shortcuts().open_review_panel(identity); }), "refused: Painel não permitido.")
            << '"' << identity << '"';
    }
    EXPECT_TRUE(launches().empty());
}

TEST_F(WindowsShortcutsTest, MissingProgramsAnswerTheirOwnSentence) {
    sim().fs().remove_nofollow("C:\\Windows\\System32\\SystemPropertiesProtection.exe");
    for (const auto& p : PROGRAMS) {
        // The existence check skips the program that was removed just before the loop.
        if (exists("C:\\Windows\\System32\\" + p)) sim().fs().remove_nofollow("C:\\Windows\\System32\\" + p);
    }
    struct Case {
        std::function<void()> open;
        const char* sentence;
    };
    // The cases capture this object by reference, so it has to live until the loop over them has
    // finished.
    auto w = shortcuts();
    const std::vector<Case> cases = {
        {[&] { w.open_system_protection(); },
         "Proteção do Sistema não encontrada nesta instalação. Pesquise Criar ponto de restauração no menu Iniciar."},
        {[&] { w.open_disk_cleanup(); }, "Limpeza de Disco não encontrada. Use Configurações → Sistema → Armazenamento."},
        {[&] { w.open_drive_optimization(); }, "Otimizador de unidades não encontrado nesta instalação."},
        {[&] { w.open_sound_communications(); },
         "Painel de som não encontrado. Pesquise Alterar sons do sistema no menu Iniciar."},
        {[&] { w.open_uac_settings(); }, "Painel UAC não encontrado nesta instalação."},
        {[&] { w.open_review_panel("folder_options"); }, "Painel nativo não encontrado."},
        {[&] { w.open_review_panel("services"); }, "Painel nativo não encontrado."},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.open), c.sentence);

    // mmc.exe alone is not enough: the console file must be there too.
    put_file("C:\\Windows\\System32\\mmc.exe");
    EXPECT_EQ(failure([&] { w.open_review_panel("scheduled_tasks"); }), "Painel nativo não encontrado.");
    EXPECT_TRUE(launches().empty());
}

TEST_F(WindowsShortcutsTest, TheConsentPromptDecidesSystemProtection) {
    set_consent("refuse");
    EXPECT_EQ(failure([&] { shortcuts().open_system_protection(); }),
              "A autorização do Windows foi cancelada. Nenhum ponto foi criado; tente novamente ou pesquise Criar "
              "ponto de restauração no menu Iniciar.");
    // An unanswered prompt is not reported as a cancellation: the sentence differs and carries the
    // system's error code.
    set_consent("unanswered");
    EXPECT_EQ(failure([&] { shortcuts().open_system_protection(); }),
              "O Windows não abriu a Proteção do Sistema (código 1460). Pesquise Criar ponto de restauração no menu "
              "Iniciar.");
    // Covers both attempts above: neither a refused nor an unanswered prompt may leave a launch
    // record.
    EXPECT_TRUE(launches().empty());
    // The other panels never ask: the program already runs elevated.
    EXPECT_TRUE(shortcuts().open_uac_settings());
    set_consent("accept");
    EXPECT_TRUE(shortcuts().open_system_protection());
}

TEST_F(WindowsShortcutsTest, WithoutAWindowsFolderNothingStarts) {
    // Only the "Windows" entry is erased. The launchers must stop there and not fall back to a
    // usual path, even though the programs are still installed under C:\Windows.
    sim().update_state([](Json& state) {
        state["known_folders"].erase("Windows");
        return true;
    });
    const std::string sentence =
        "Não foi possível identificar a pasta do Windows. Pesquise Criar ponto de restauração no menu Iniciar.";
    EXPECT_EQ(failure([&] { _windows_directory(sim().fs()); }), sentence);
    EXPECT_EQ(failure([&] { shortcuts().open_system_protection(); }), sentence);
    // The services panel gives the same sentence, because it comes from the folder lookup that the
    // launchers share.
    EXPECT_EQ(failure([&] { shortcuts().open_review_panel("services"); }), sentence);
    EXPECT_TRUE(launches().empty());
}

}  // namespace
}  // namespace velqora::services::windows_shortcuts
