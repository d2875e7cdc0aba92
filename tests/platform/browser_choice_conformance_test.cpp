// The browser that shows the window, as this host chooses it with its own lookups
// (web_host's choose_here over host/browser). On Windows the program runs elevated, so only the
// Edge the system names by absolute path may be started: programs planted where an unelevated
// process of the same user can write (the current folder, a PATH folder, the program's own
// folder) and VELQORA_BROWSER naming a program are never used. Elsewhere the search path and
// VELQORA_BROWSER are the developer's own and are honoured.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "conformance.hpp"
#include "velqora/host/browser.hpp"
#include "velqora/host/host_io.hpp"
#include "velqora/state/settings.hpp"
#include "velqora/ui/web_app.hpp"
#include "velqora/ui/web_host.hpp"

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "velqora/platform/win32/win32_text.hpp"
#else
#include <cstdlib>

#include <sys/stat.h>
#endif

namespace velqora::browser {
// GoogleTest finds this overload through the namespace of Mode and shows a name in place of a
// number. The enumerator's value is the index, so the names must stand in the order of Mode's
// values, and a mode added without a name here would read past the end of the array.
inline void PrintTo(Mode m, std::ostream* os) {
    static const char* const NAMES[] = {"app", "plain", "print", "missing"};
    *os << NAMES[static_cast<int>(m)];
}
}  // namespace velqora::browser

namespace velqora::conformance {
namespace {

using browser::Mode;

// A bridge that answers nothing: the window role's start and end around it are what is tested.
class QuietBridge final : public web_app::WindowBridge {
public:
    Json call(const std::string&, const Json&) override { return Json{{"ok", false}}; }
    void attach_window(web_app::Window&) override {}
    void detach_window() override {}
    bool can_close() override { return true; }
    void set_visible(bool) override {}
    bool visible() const override { return true; }
    void set_system_shutdown(bool) override {}
    void clear_restart_request() override {}
    void start_background_monitor() override {}
    void stop_background_monitor() override {}
    bool monitor_stopped() override { return false; }
};

// A fresh folder of the host, removed afterwards.
class ChoiceFolder : public ::testing::Test {
protected:
    // The counter separates the folders of one process. The seed can be the same in a later run,
    // so a name can come back, and what an interrupted run left there is removed before the folder
    // is made.
    void SetUp() override {
        static std::atomic<int> counter{0};
        dir_ = host_io::join(host_io::utf8_path(std::filesystem::temp_directory_path()),
                             "velqora-browser-choice-" + std::to_string(counter++) + "-" +
                                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        host_io::remove_tree(dir_);
        ASSERT_TRUE(host_io::create_directories(dir_));
    }
    void TearDown() override { host_io::remove_tree(dir_); }
    std::string at(const std::string& name) const { return host_io::join(dir_, name); }
    // A small program file (its content does not matter: nothing is started).
    void plant(const std::string& path) {
        // The parent folders are made first, so callers can plant a nested path in one call. A
        // failed ASSERT leaves this helper and not the calling test, which goes on with the
        // failure recorded.
        ASSERT_TRUE(host_io::create_directories(host_io::utf8_path(host_io::native_path(path).parent_path())));
        ASSERT_TRUE(host_io::write_whole_file(path, "MZ")) << path;
#ifndef _WIN32
        ::chmod(path.c_str(), 0755);
#endif
    }

    std::string dir_;
};

#ifdef _WIN32

using platform::win32::to_utf8;
using platform::win32::to_wide;

// Text that cannot be converted becomes an empty string, so callers have no error to handle.
std::wstring wide(const std::string& s) { return to_wide(s).value_or(std::wstring()); }

constexpr const wchar_t* APP_PATH = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

// Edge's App Paths key in both views of HKLM, as it was before the test and put back after.
class AppPaths {
public:
    // The values are read in the order of VIEWS, so saved_[i] belongs to VIEWS[i]; the destructor
    // relies on that.
    AppPaths() {
        for (const REGSAM view : VIEWS) saved_.push_back(read(view));
    }
    ~AppPaths() {
        // A view for which nothing was read gets its key deleted, so that a registration made by a
        // test does not outlive it.
        for (std::size_t i = 0; i < VIEWS.size(); ++i) {
            if (saved_[i]) {
                set(VIEWS[i], saved_[i]->first, saved_[i]->second);
            } else {
                remove(VIEWS[i]);
            }
        }
    }
    // Writes the key's default value, the one with no name, and creates the key if it is absent.
    // The type is a parameter so that a case can store the same text as REG_EXPAND_SZ. Writing
    // below HKLM needs administrator rights; without them the ASSERT returns before the unopened
    // key is used.
    void set(REGSAM view, const std::wstring& value, DWORD type = REG_SZ) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, APP_PATH, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        // The registry counts bytes and wants the terminating null included: "msedge.exe" has 10
        // characters, so 11 * 2 = 22 bytes are written.
        const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        EXPECT_EQ(RegSetValueExW(key, nullptr, 0, type, reinterpret_cast<const BYTE*>(value.c_str()), bytes),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void clear() {
        for (const REGSAM view : VIEWS) remove(view);
    }

    static inline const std::vector<REGSAM> VIEWS = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};

private:
    using Saved = std::optional<std::pair<std::wstring, DWORD>>;
    static Saved read(REGSAM view) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, APP_PATH, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        std::wstring value(2048, L'\0');
        DWORD type = 0;
        // Goes in as the buffer's size in bytes, 2048 * 2 = 4096, and comes back as the size of
        // the stored value.
        DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        const LSTATUS s = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes);
        RegCloseKey(key);
        if (s != ERROR_SUCCESS) return std::nullopt;
        // The stored size normally covers the terminating null, which is then stripped because
        // set() adds its own. For "msedge.exe", 22 bytes give 11 characters, and 10 remain.
        value.resize(bytes / sizeof(wchar_t));
        while (!value.empty() && value.back() == L'\0') value.pop_back();
        return std::make_pair(value, type);
    }
    // The result is ignored because the key is often absent, as when clear() runs before anything
    // was registered.
    static void remove(REGSAM view) { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, APP_PATH, view, 0); }

    std::vector<Saved> saved_;
};

// Gives an empty string when the system does not know the folder. The shell allocates the path and
// the caller must free it, also after a failed call; CoTaskMemFree accepts null.
std::string known_folder(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    std::string out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) out = to_utf8(path);
    CoTaskMemFree(path);
    return out;
}

// The choice is made inside this test process, so the folder of the test program is the program's
// own folder here.
std::string own_folder() {
    return host_io::utf8_path(host_io::native_path(host_io::executable_path()).parent_path());
}

// The planted programs, the changed PATH and current folder, put back afterwards.
class Planted {
public:
    // A path enters made_ after its file was written, and the destructor deletes what made_ lists.
    // A file that already existed, which is quite possible in the program's own folder, is
    // therefore neither overwritten nor deleted.
    explicit Planted(std::vector<std::string> folders) : folders_(std::move(folders)) {
        for (const auto& folder : folders_) {
            for (const char* name : NAMES) {
                const std::string path = host_io::join(folder, name);
                if (host_io::exists(path)) continue;  // never someone else's
                if (host_io::write_whole_file(path, "MZ")) made_.push_back(path);
            }
        }
    }
    ~Planted() {
        for (const auto& p : made_) host_io::remove_file(p);
    }
    static inline const std::vector<const char*> NAMES = {"chromium.exe", "msedge.exe", "chrome.exe",
                                                          "google-chrome.exe"};

private:
    std::vector<std::string> folders_;
    std::vector<std::string> made_;
};

class ScopedCurrentFolder {
public:
    // GetCurrentDirectoryW returns the length without the terminating null, so the saved text is
    // built from exactly that many characters.
    explicit ScopedCurrentFolder(const std::string& dir) {
        wchar_t buf[MAX_PATH];
        const DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
        saved_ = std::wstring(buf, n);
        EXPECT_TRUE(SetCurrentDirectoryW(wide(dir).c_str()));
    }
    // Windows does not delete a folder that is a process's current one, so this has to run before
    // TearDown removes the scratch folder. As a local of the test body it does.
    ~ScopedCurrentFolder() { SetCurrentDirectoryW(saved_.c_str()); }

private:
    std::wstring saved_;
};

class ScopedPath {
public:
    explicit ScopedPath(const std::string& first) {
        // 32767 characters is the longest value an environment variable can have on Windows.
        std::wstring buf(32767, L'\0');
        const DWORD n = GetEnvironmentVariableW(L"PATH", buf.data(), static_cast<DWORD>(buf.size()));
        saved_ = std::wstring(buf.data(), n);
        // The folder goes in front of the old value, so a search by name would meet the planted
        // programs before those in the other folders.
        EXPECT_TRUE(SetEnvironmentVariableW(L"PATH", (wide(first) + L";" + saved_).c_str()));
    }
    ~ScopedPath() { SetEnvironmentVariableW(L"PATH", saved_.c_str()); }

private:
    std::wstring saved_;
};

TEST_F(ChoiceFolder, OnlyTheEdgeTheSystemNamesIsChosen) {
    ASSERT_TRUE(browser::system_browser_only());
    const std::string program_files_x86 = known_folder(FOLDERID_ProgramFilesX86);
    const std::string program_files = known_folder(FOLDERID_ProgramFiles);
    // With a real Edge in either place, the rows that expect Mode::missing would find it, and the
    // planting further down would write over it.
    for (const auto& base : {program_files_x86, program_files}) {
        if (host_io::exists(host_io::join(base, "Microsoft\\Edge\\Application\\msedge.exe"))) {
            GTEST_SKIP() << "an Edge is installed on this machine; the table needs a machine without one";
        }
    }

    // Programs planted where an unelevated process could put them, and the folders searched by name.
    const std::string cwd = at("cwd");
    const std::string on_path = at("on-path");
    ASSERT_TRUE(host_io::create_directories(cwd));
    ASSERT_TRUE(host_io::create_directories(on_path));
    // These three are undone in reverse order: PATH first, then the current folder, then the
    // planted files.
    Planted planted({cwd, on_path, own_folder()});
    ScopedCurrentFolder in_cwd(cwd);
    ScopedPath path(on_path);
    const std::string evil = "C:\\x\\evil.exe";
    // Remembers whether the file is this test's own, since one that was already there is neither
    // written nor cleaned up.
    const bool made_evil = !host_io::exists(evil);
    if (made_evil) plant(evil);

    // Must be constructed before the first clear(), because the constructor saves what is
    // registered. Its destructor restores that even when an ASSERT leaves the test early.
    AppPaths app_paths;
    app_paths.clear();
    const std::string edge = at("Edge\\Application\\msedge.exe");
    plant(edge);
    const std::string not_edge = at("Other\\chromium.exe");
    plant(not_edge);
    // A folder bearing Edge's file name: the path exists, so a check for existence alone would
    // accept it.
    ASSERT_TRUE(host_io::create_directories(at("Folder\\msedge.exe")));

    // One row of the table: arrange sets up the registry, velqora_browser is the value handed to
    // choose_here, and the last two fields are the expected choice. A row that expects
    // Mode::missing also expects an empty program.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> velqora_browser;
        Mode mode;
        std::string program;
    };
    // Returns the registration as a function to run later, when its row comes up. The value, view
    // and type are captured by copy because they are parameters that are gone by then; app_paths
    // is captured by reference and outlives the table.
    const auto registered = [&](const std::string& value, REGSAM view = KEY_WOW64_64KEY, DWORD type = REG_SZ) {
        return [&app_paths, value, view, type]() { app_paths.set(view, wide(value), type); };
    };
    const auto nothing = []() {};
    const std::vector<Case> cases = {
        {"planted programs only", nothing, std::nullopt, Mode::missing, ""},
        {"VELQORA_BROWSER names a planted program", nothing, std::string("chromium"), Mode::missing, ""},
        {"VELQORA_BROWSER names a path", nothing, evil, Mode::missing, ""},
        {"Edge at its registered path", registered(edge), std::nullopt, Mode::app, edge},
        {"VELQORA_BROWSER=C:\\x\\evil.exe is ignored", registered(edge), evil, Mode::app, edge},
        {"VELQORA_BROWSER=chromium is ignored", registered(edge), std::string("chromium"), Mode::app, edge},
        {"VELQORA_BROWSER=none prints nothing", registered(edge), std::string("none"), Mode::missing, ""},
        {"registered in quotes", registered("\"" + edge + "\""), std::nullopt, Mode::app, edge},
        {"registered in the 32-bit view", registered(edge, KEY_WOW64_32KEY), std::nullopt, Mode::app, edge},
        {"registered by file name only", registered("msedge.exe"), std::nullopt, Mode::missing, ""},
        {"registered relative to the current folder", registered(".\\msedge.exe"), std::nullopt, Mode::missing, ""},
        {"registered through a \"..\" step", registered(at("Other\\..\\Edge\\Application\\msedge.exe")),
         std::nullopt, Mode::missing, ""},
        {"registered as an expandable value", registered(edge, KEY_WOW64_64KEY, REG_EXPAND_SZ), std::nullopt,
         Mode::missing, ""},
        {"registered path is missing", registered(at("Gone\\msedge.exe")), std::nullopt, Mode::missing, ""},
        {"registered path is a folder", registered(at("Folder\\msedge.exe")), std::nullopt, Mode::missing, ""},
        {"registered program is not Edge", registered(not_edge), std::nullopt, Mode::missing, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both views are emptied before each row. Otherwise the row for the 32-bit view would pass
        // on the 64-bit registration left by the row before it.
        app_paths.clear();
        c.arrange();
        const browser::Choice choice = browser::choose_here(c.velqora_browser);
        EXPECT_EQ(choice.mode, c.mode);
        EXPECT_EQ(choice.program, c.program);
    }

    // Edge in its own folder under the Program Files folders, with nothing registered.
    app_paths.clear();
    // Each folder is tried alone and emptied before the next, so the second pass cannot succeed
    // through the first one's file.
    for (const auto& base : {program_files_x86, program_files}) {
        SCOPED_TRACE(base);
        // known_folder gives an empty string on failure, and the paths below would then no longer
        // lie under Program Files.
        ASSERT_FALSE(base.empty());
        const std::string microsoft = host_io::join(base, "Microsoft");
        // Has to be asked before plant(), which creates the missing parents. If Microsoft was
        // already there, the cleanup removes just the Edge folder and leaves its neighbours.
        const bool made_microsoft = !host_io::exists(microsoft);
        const std::string installed = host_io::join(base, "Microsoft\\Edge\\Application\\msedge.exe");
        plant(installed);
        const browser::Choice choice = browser::choose_here(std::nullopt);
        EXPECT_EQ(choice.mode, Mode::app);
        EXPECT_EQ(choice.program, installed);
        if (made_microsoft) {
            host_io::remove_tree(microsoft);
        } else {
            host_io::remove_tree(host_io::join(base, "Microsoft\\Edge"));
        }
    }
    // With both files gone the answer is missing again, so an earlier find is not remembered
    // between calls.
    EXPECT_EQ(browser::choose_here(std::nullopt).mode, Mode::missing);
    if (made_evil) host_io::remove_tree("C:\\x");
}

// The window role itself on this host: VELQORA_BROWSER=none, a registered Edge that does not
// start and no Edge at all each end in the error box with the reason, and no launch address is
// ever printed (it would end in the user's own, unelevated browser).
TEST_F(ChoiceFolder, TheWindowNeverPrintsItsAddressAndEndsInTheErrorBox) {
    // An installed Edge would be found in the row that registers none, and its window would really
    // be started.
    for (const auto& base : {known_folder(FOLDERID_ProgramFilesX86), known_folder(FOLDERID_ProgramFiles)}) {
        if (host_io::exists(host_io::join(base, "Microsoft\\Edge\\Application\\msedge.exe"))) {
            GTEST_SKIP() << "an Edge is installed on this machine; the cases need a machine without one";
        }
    }
    AppPaths app_paths;
    // A file by Edge's name that is no program: CreateProcessW refuses it.
    const std::string broken_edge = at("Broken\\Edge\\Application\\msedge.exe");
    plant(broken_edge);
    // The reason is the start of the expected text, not all of it: the CreateProcessW row stops
    // before the closing bracket, and whatever follows is not compared.
    struct Case {
        const char* name;
        std::optional<std::string> registered;
        std::optional<std::string> velqora_browser;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"VELQORA_BROWSER=none", broken_edge, std::string("none"),
         "VELQORA_BROWSER=none não vale no Windows: a janela do Velqora abre apenas no Microsoft Edge"},
        {"an Edge that does not start", broken_edge, std::nullopt, "o Microsoft Edge não iniciou (CreateProcessW falhou"},
        {"no Edge", std::nullopt, std::nullopt,
         "Microsoft Edge não encontrado pelo caminho registrado nem nas pastas de programas"},
    };
    // ChoiceFolder does not derive from Conformance, so the machine is taken from the shared
    // backend directly.
    platform::Platform& machine = backend().platform();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_paths.clear();
        if (c.registered) app_paths.set(KEY_WOW64_64KEY, wide(*c.registered));
        // A null value deletes the variable, and deleting one that is not set can fail. Failure is
        // therefore accepted for rows without a value: the first row sets "none", the second
        // deletes it, and the third finds nothing left to delete.
        ASSERT_TRUE(SetEnvironmentVariableW(L"VELQORA_BROWSER",
                                            c.velqora_browser ? wide(*c.velqora_browser).c_str() : nullptr) ||
                    !c.velqora_browser);
        // The distance from the first element is the row's index, so the rows use data-0, data-1
        // and data-2 and share no settings file.
        const std::string data = at(std::string("data-") + std::to_string(&c - cases.data()));
        ASSERT_TRUE(host_io::create_directories(data));
        SettingsStore settings(machine, host_io::join(data, "settings.json"));
        std::string out;
        std::vector<std::string> boxes;
        // Starts from the default context and replaces the parts that would reach outside the
        // test. The output and the boxes are collected through references to locals declared
        // before ctx, so they outlive it.
        web_app::RunContext ctx =
            web_app::default_context(machine, machine.environment(), data, [&out](const std::string& s) { out += s; });
        ctx.make_bridge = [](SettingsStore&) { return std::make_unique<QuietBridge>(); };
        ctx.make_watch_session = nullptr;
        ctx.make_tray = nullptr;
        ctx.start_video = nullptr;
        ctx.build_page = [](const std::optional<std::string>&) { return std::string("<!doctype html><html></html>"); };
        // Fixes the answer to elevated, whatever rights the check itself would report.
        ctx.is_admin = []() { return true; };
        // Records the box instead of showing it; a real one would wait for somebody to close it.
        ctx.error_box = [&boxes](const std::string& title, const std::string& text) { boxes.push_back(title + ": " + text); };
        EXPECT_EQ(web_app::run(ctx, settings, nullptr, false), 1);
        EXPECT_EQ(out.find("Velqora: http"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string(web_app::WEB_FAILED_OUT)), std::string::npos) << out;
        // Stops here unless there was exactly one box, because the next check reads boxes[0].
        ASSERT_EQ(boxes.size(), 1u);
        // rfind with position 0 can match at the very start alone, which makes this a "starts
        // with" test: title, fixed text, then the row's reason.
        EXPECT_EQ(boxes[0].rfind("Velqora: " + std::string(web_app::WEB_FAILED_BOX) + "\n\nMotivo: " + c.reason, 0), 0u)
            << boxes[0];
    }
    // The variable belongs to the whole process, so it is removed before other tests run.
    SetEnvironmentVariableW(L"VELQORA_BROWSER", nullptr);
}

#else

// The developer's own machine: a Chromium on the search path, or one VELQORA_BROWSER names.
TEST_F(ChoiceFolder, TheSearchPathAndVelqoraBrowserAreHonoured) {
    ASSERT_FALSE(browser::system_browser_only());
    EXPECT_EQ(browser::system_browser(), std::nullopt);
    const std::string chromium = at("bin/chromium");
    plant(chromium);
    const char* old = std::getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("PATH", (at("bin") + ":" + saved).c_str(), 1);
    // Both choices are made while the changed PATH is in force, and PATH is put back before the
    // results are checked.
    const browser::Choice named = browser::choose_here(std::string("chromium"));
    const browser::Choice none = browser::choose_here(std::string("none"));
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(named.mode, Mode::app);
    // The scratch folder stands first in PATH, so the planted file wins over a Chromium installed
    // on the machine, and the bare name comes back as its full path.
    EXPECT_EQ(named.program, chromium);
    // Here "none" selects printing, while the same value gives Mode::missing in the Windows table.
    EXPECT_EQ(none.mode, Mode::print);
}

#endif

}  // namespace
}  // namespace velqora::conformance
