/*
 * Runs the program's entry from an argument list to an exit code and checks what it did on the
 * way: parsing, choice of role, elevation, dependency check, single instance, window and start-up
 * error report. The EntryTest fixture fills an EntryContext with callbacks that record their
 * calls; a test sets flags, calls run() and compares the records. The objects the entry receives
 * and destroys are thin views over state the fixture keeps, so that state can be checked after the
 * run. Settings live in an in-memory file system, while the start-up report is a real file in a
 * temporary folder. Records pile up over several runs in one test, so tests clear them where a
 * later check depends on it.
 */
#include "velqora/app/app_main.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "log_capture.hpp"
#include "memory_platform.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/shell/autostart.hpp"
#include "velqora/state/settings.hpp"
#include "velqora/app/single_instance.hpp"

namespace velqora {
namespace {

namespace fs = std::filesystem;
using app::BoxKind;
using app::EntryContext;
using testing::MapEnvironment;
using testing::MemoryPlatform;

// A Windows path although the tests use POSIX calls: it exists only in the in-memory file system.
const std::string DATA = "C:\\Users\\Ana\\AppData\\Local\\Velqora";
const std::string EXE = "C:\\Program Files\\Velqora\\Velqora.exe";
const std::string TOKEN = "0123456789abcdef0123456789abcdef";
// The session guard takes 64 characters and the display watch 32, so the two tokens cannot be
// swapped in the tests.
const std::string GUARD_TOKEN = TOKEN + TOKEN;
// Compared in full with the output of --version, so a change of the version number must be made
// here too.
const std::string VERSION_LINE = "Velqora Beta — versão de testes 0.9.0-beta.319\n";
// The sentence for a background start, which is written to standard output; a start in the
// foreground shows NO_ANSWER in a box.
const std::string ALREADY_OPEN = "O Velqora já está aberto.";
// A machine without named events: nobody can answer the request for the window.
const std::string NO_ANSWER =
    "O Velqora já está aberto, mas não respondeu ao pedido de mostrar a janela. Tente de novo em alguns instantes.";

// Elevated by default, so that a test reaches the later steps unless it asks otherwise. The
// counter lets tests prove that a role never asked about elevation.
class FakeProcesses : public platform::Processes {
public:
    std::uint32_t own_pid() override { return 4242; }
    std::uint64_t own_creation_time() override { return 1; }
    std::string own_executable() override { return EXE; }
    bool is_elevated() override {
        ++elevation_checks;
        return elevated;
    }
    std::optional<platform::ProcessIdentity> identity(std::uint32_t) override { return std::nullopt; }
    platform::SpawnResult run(const platform::SpawnRequest&) override { return {}; }

    bool elevated = true;
    int elevation_checks = 0;
};

// Named mutexes shared by every machine object of one test, as processes share them.
class SharedMutexes : public platform::Mutexes {
public:
    class Handle : public platform::NamedMutex {
    public:
        // Keeps a reference to the shared set, so the SharedMutexes object must outlive its
        // handles.
        Handle(std::set<std::string>& held, std::string name, bool owns) : held_(held), name_(std::move(name)), owns_(owns) {}
        ~Handle() override {
            // Only the handle that created the name frees it. A refused second opener that drops
            // its handle must not release the first one's hold.
            if (owns_) held_.erase(name_);
        }

    private:
        std::set<std::string>& held_;
        std::string name_;
        bool owns_;
    };
    // Gives a handle even when the name is taken, and the caller tells the cases apart by
    // already_exists. The first create of a name answers false and owns it; a second one answers
    // true and owns nothing.
    platform::MutexOpen create(const std::string& name) override {
        platform::MutexOpen out;
        // Looked up before the insertion, or every caller would find its own name and be told that
        // it already exists.
        out.already_exists = held.count(name) != 0;
        if (!out.already_exists) held.insert(name);
        out.handle = std::make_unique<Handle>(held, name, !out.already_exists);
        return out;
    }
    // Open to the tests, which check that it is empty once a run has ended.
    std::set<std::string> held;
};

// Replaces only the processes and mutexes of the in-memory platform; the rest, such as its file
// system, is inherited.
class Machine : public MemoryPlatform {
public:
    platform::Processes& processes() override { return procs; }
    platform::Mutexes& mutexes() override { return mutex; }
    FakeProcesses procs;
    SharedMutexes mutex;
};

// A machine object the entry owns, over the test's machine.
class MachineView : public platform::Platform {
public:
    // The entry destroys the platform it was given when it ends. Only this view goes away then,
    // and the test can still look at files, mutexes and counters.
    explicit MachineView(Machine& m) : m_(m) {}
    platform::Clock& clock() override { return m_.clock(); }
    platform::Random& random() override { return m_.random(); }
    platform::Environment& environment() override { return m_.environment(); }
    platform::FileSystem& fs() override { return m_.fs(); }
    platform::Registry& registry() override { return m_.registry(); }
    platform::Processes& processes() override { return m_.processes(); }
    platform::Mutexes& mutexes() override { return m_.mutexes(); }

private:
    Machine& m_;
};

// Each method records its call before it answers or throws, so a call that failed is in the list
// too and the order of calls can be compared.
class FakeResume : public roles::ResumeTasks {
public:
    bool authorized(const std::string& name) override {
        calls.push_back("authorized " + name);
        return is_authorized;
    }
    void cancel(const std::string& name) override {
        calls.push_back("cancel " + name);
        // The text matters: a test expects it in the log after "Retomada: ".
        if (cancel_fails) throw AdjustmentError("Retomada requer revisão no Agendador de Tarefas.");
    }
    void consume(const std::string& name) override { calls.push_back("consume " + name); }
    bool waiting() override {
        calls.push_back("waiting");
        return is_waiting;
    }
    int cancel_pending() override {
        calls.push_back("cancel_pending");
        // A test expects only the type name of this error in the log, not its text.
        if (pending_fails) throw RefusalError("Registro de retomada inválido.");
        return 0;
    }
    bool is_authorized = true;
    bool cancel_fails = false;
    bool is_waiting = false;
    bool pending_fails = false;
    std::vector<std::string> calls;
};

struct Box {
    BoxKind kind;
    std::string title;
    std::string text;
};

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/velqora-entry-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal, which a destructor
        // must not let out.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Shared with the context, so a variable that a test sets later through env is seen by the
        // next run.
        env = std::make_shared<MapEnvironment>();
        // The two folders differ on purpose: data goes to the in-memory file system, and the
        // start-up report goes under LOCALAPPDATA, a real temporary folder.
        env->vars["VELQORA_DATA_DIR"] = DATA;
        env->vars["LOCALAPPDATA"] = local.path().string();
        ctx.env = env;
        ctx.executable = EXE;
        ctx.out = [this](const std::string& s) { out += s; };
        ctx.err = [this](const std::string& s) { err += s; };
        ctx.program_dir = "C:\\Program Files\\Velqora";
        // Counts the openings and keeps the data folder asked for, then hands out a new view, so
        // several runs in one test see the same machine.
        ctx.make_platform = [this](const platform::Environment&, const std::string& data_dir) {
            ++platforms_opened;
            opened_with = data_dir;
            return std::unique_ptr<platform::Platform>(std::make_unique<MachineView>(machine));
        };
        ctx.describe = [](const platform::Platform&) { return std::string("máquina de teste"); };
        ctx.message_box = [this](BoxKind kind, const std::string& title, const std::string& text) {
            boxes.push_back({kind, title, text});
        };
        // Keeps the program and folder of each relaunch, but only the last argument list. The
        // outcome is read at the time of the call, so a test can set it just before run().
        ctx.relaunch = [this](const std::string& exe, const std::vector<std::string>& args, const std::string& dir) {
            relaunches.push_back({exe, dir});
            relaunch_args = args;
            return relaunch_outcome;
        };
        ctx.os_version = [this] { return os; };
        // Opens no log; it keeps the data and log folders joined by "|", so one string shows both.
        ctx.start_logging = [this](platform::Platform&, const platform::Environment&, const std::string& data,
                                   const std::string& logs, bool) { logging_started.push_back(data + "|" + logs); };
        ctx.driver_worker = [this](roles::RoleContext&) {
            ran.push_back("driver");
            // Unlike the 0, 1 and 2 used elsewhere in these tests, 17 shows that the worker's own
            // result comes through as the exit code.
            return 17;
        };
        ctx.display_watch = [this](roles::RoleContext&, const std::string& token) {
            ran.push_back("display " + token);
            return 0;
        };
        ctx.session_guard = [this](roles::RoleContext&, std::int64_t pid, double created, const std::string& token) {
            std::ostringstream s;
            // The stream keeps its default six significant digits, so 2.5 prints as it is but
            // 1700000000.5 prints as 1.7e+09.
            s << "guard " << pid << " " << created << " " << token;
            ran.push_back(s.str());
            return 0;
        };
        ctx.resume_tasks = [this](roles::RoleContext&) -> std::unique_ptr<roles::ResumeTasks> {
            // A null result means that this start has no reopening support. The flag is read at
            // the call, so tests switch it after SetUp.
            if (!resume_enabled) return nullptr;
            auto r = std::make_unique<ProxyResume>(resume);
            return r;
        };
        ctx.reconcile_start_with_windows = [this](roles::RoleContext&, bool enabled) {
            // Recorded before the optional error is thrown, so a failed reconciliation still shows
            // that it was tried.
            ran.push_back(enabled ? "autostart" : "autostart off");
            if (reconcile_error) reconcile_error();
        };
        // Plays the window: it notes what the entry had ready at that moment, runs the start-up's
        // helpers and then fails or returns the code the test chose.
        ctx.window = [this](roles::RoleContext& rc, roles::WindowStart& start) {
            ran.push_back("window");
            // Copied before the helpers run, so a test can tell the calls made before the window
            // showed from those made after.
            resume_calls_at_window = resume.calls;
            // The window shows, then runs the start-up's helpers.
            if (start.helpers) start.helpers();
            window_saw_instance_held = start.instance.held();
            // A second instance over the same mutexes must be refused here. Its handle owns
            // nothing, so its end leaves the entry's hold in place.
            SingleInstance other(machine.mutexes());
            window_saw_others_refused = !other.acquire();
            window_background = start.background;
            window_refresh = start.settings.get_int("refresh_ms");
            window_data_dir = rc.data_dir();
            // Comes last, so the notes above are filled in even when the window fails.
            if (window_throws) throw std::runtime_error("janela quebrou");
            return window_code;
        };
        machine.mem().put_dir(DATA);
        // A confirmed Windows version by default, which is why a plain start logs one version line
        // and no warning.
        os = entry_os::OsVersion{true, 10, 0, 22631, "10.0.22631", "win32"};
    }

    // The entry gets its surroundings only through ctx, so a test changes a member of ctx or of
    // the fixture and then calls this.
    int run(const std::vector<std::string>& args) { return app::app_main(args, ctx); }
    // Reads the real report file under the temporary folder; when none was written the result is
    // an empty string.
    std::string report() {
        std::ifstream in(local.path() / "Velqora" / "logs" / "inicializacao.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // A handle the entry can own while the test keeps the state.
    class ProxyResume : public roles::ResumeTasks {
    public:
        // Refers to the fixture's FakeResume, so the recorded calls remain after the entry has
        // destroyed this object.
        explicit ProxyResume(FakeResume& r) : r_(r) {}
        bool authorized(const std::string& n) override { return r_.authorized(n); }
        void cancel(const std::string& n) override { r_.cancel(n); }
        void consume(const std::string& n) override { r_.consume(n); }
        bool waiting() override { return r_.waiting(); }
        int cancel_pending() override { return r_.cancel_pending(); }

    private:
        FakeResume& r_;
    };

    testing::LogCapture capture;
    TempDir local;
    Machine machine;
    std::shared_ptr<MapEnvironment> env;
    EntryContext ctx;
    std::string out, err;
    int platforms_opened = 0;
    std::string opened_with;
    std::vector<Box> boxes;
    std::vector<std::pair<std::string, std::string>> relaunches;
    std::vector<std::string> relaunch_args;
    services::elevation::RelaunchOutcome relaunch_outcome = services::elevation::RelaunchOutcome::accepted;
    entry_os::OsVersion os;
    std::vector<std::string> logging_started;
    std::vector<std::string> ran;
    bool resume_enabled = false;
    FakeResume resume;
    // Empty means that the reconciliation succeeds; otherwise the function is expected to throw
    // the error under test.
    std::function<void()> reconcile_error;
    bool window_saw_instance_held = false;
    bool window_saw_others_refused = false;
    bool window_background = false;
    std::int64_t window_refresh = 0;
    std::string window_data_dir;
    bool window_throws = false;
    // Holds the resume calls made before the window; resume.calls goes on growing after that.
    std::vector<std::string> resume_calls_at_window;
    int window_code = 0;
};

// ---- command line ----

TEST(CommandLine, AcceptedForms) {
    using app::parse_command_line;
    // No arguments at all is a valid line with no flag set: the plain start.
    auto r = parse_command_line({});
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.args.version || r.args.background || r.args.driver_worker || r.args.elevation_attempted);

    r = parse_command_line({"--background", "--elevation-attempted", "--version"});
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.args.background && r.args.elevation_attempted && r.args.version);

    // The three values stay text at this stage; turning them into numbers is a later step with its
    // own error.
    r = parse_command_line({"--session-guard", "123", "1700000000.25", "ab-cd"});
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.args.session_guard);
    EXPECT_EQ((*r.args.session_guard)[0], "123");
    EXPECT_EQ((*r.args.session_guard)[1], "1700000000.25");
    EXPECT_EQ((*r.args.session_guard)[2], "ab-cd");

    // A value may follow its option after "=" or as the next argument, and both forms can stand in
    // one line.
    r = parse_command_line({"--resume-task=VelqoraResume-1", "--display-watch", TOKEN, "--driver-worker"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.args.resume_task, "VelqoraResume-1");
    EXPECT_EQ(r.args.display_watch, TOKEN);
    EXPECT_TRUE(r.args.driver_worker);

    // A negative number is a value, not a flag.
    r = parse_command_line({"--session-guard", "-5", "-1.5", "t"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ((*r.args.session_guard)[0], "-5");
}

// A request for help wins wherever it stands, even after an unknown flag or --version. Here ok is
// false with exit code 0: the run should stop, but nothing went wrong.
TEST(CommandLine, HelpListsOnlyTheUserFlags) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--bogus", "-h"}, {"--version", "--help"}}) {
        const auto r = app::parse_command_line(args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, app::help_text());
        EXPECT_TRUE(r.err.empty());
    }
    const std::string help = app::help_text();
    EXPECT_NE(help.find("Velqora Desktop"), std::string::npos);
    EXPECT_NE(help.find("uso: Velqora"), std::string::npos);
    EXPECT_NE(help.find("  --version     mostra a versão e sai\n"), std::string::npos) << help;
    EXPECT_NE(help.find("  --background  inicia em segundo plano quando a bandeja está disponível\n"), std::string::npos);
    // The flags the program passes to itself work on the command line but must not appear in the
    // help.
    for (const char* hidden : {"--resume-task", "--session-guard", "--elevation-attempted", "--driver-worker", "--display-watch"}) {
        EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
    }
}

TEST(CommandLine, MalformedLinesEndWithTwoAndTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The cases fix some finer rules. "--vers" is not completed to --version, "--" ends the
    // options so that x is left over, another flag never serves as a value, and a fourth value
    // after --session-guard is unrecognised rather than ignored.
    const std::vector<Case> cases = {
        {{"--bogus"}, "argumentos não reconhecidos: --bogus"},
        {{"extra"}, "argumentos não reconhecidos: extra"},
        {{"--vers"}, "argumentos não reconhecidos: --vers"},
        {{"--version", "--", "x"}, "argumentos não reconhecidos: x"},
        {{"--resume-task"}, "o argumento --resume-task espera um valor"},
        {{"--resume-task", "--background"}, "o argumento --resume-task espera um valor"},
        {{"--display-watch"}, "o argumento --display-watch espera um valor"},
        {{"--session-guard"}, "o argumento --session-guard espera 3 valores"},
        {{"--session-guard", "1", "2"}, "o argumento --session-guard espera 3 valores"},
        {{"--session-guard", "1", "2", "--version"}, "o argumento --session-guard espera 3 valores"},
        {{"--session-guard=1"}, "o argumento --session-guard espera 3 valores"},
        {{"--session-guard", "1", "2", "3", "4"}, "argumentos não reconhecidos: 4"},
        {{"--version=1"}, "o argumento --version não aceita valor"},
        {{"--help=x"}, "o argumento -h/--help não aceita valor"},
    };
    for (const auto& c : cases) {
        const auto r = app::parse_command_line(c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.exit_code, 2) << c.error;
        // The error text is exact: first the usage, then one sentence that names the argument at
        // fault.
        EXPECT_EQ(r.err, app::usage_text() + "Velqora: erro: " + c.error + "\n");
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(CommandLine, RoleByExecutableName) {
    using app::ExecutableRole;
    // The whole base name decides, with either kind of slash, in any letter case and with or
    // without ".exe". A longer name such as "Velqora-Drivers.exe", or a matching folder, gives the
    // main role, and so does an empty path.
    const std::vector<std::pair<std::string, ExecutableRole>> cases = {
        {"C:\\Program Files\\Velqora\\Velqora.exe", ExecutableRole::main},
        {"C:\\Program Files\\Velqora\\Velqora-Driver.exe", ExecutableRole::driver},
        {"C:\\Program Files\\Velqora\\VELQORA-DRIVER.EXE", ExecutableRole::driver},
        {"C:/x/velqora-recovery.exe", ExecutableRole::recovery},
        {"/opt/velqora/Velqora-Recovery", ExecutableRole::recovery},
        {"/opt/velqora/Velqora-Driver", ExecutableRole::driver},
        {"Velqora-Driver", ExecutableRole::driver},
        {"C:\\x\\Velqora-Driver.backup.exe", ExecutableRole::main},
        {"C:\\x\\Velqora-Drivers.exe", ExecutableRole::main},
        {"C:\\Velqora-Driver\\Velqora.exe", ExecutableRole::main},
        {"", ExecutableRole::main},
    };
    for (const auto& [path, role] : cases) EXPECT_EQ(app::role_by_name(path), role) << path;
}

TEST(CommandLine, DisplayWatchTokens) {
    EXPECT_TRUE(app::valid_display_token(TOKEN));
    // Exactly 32 lowercase hexadecimal characters are valid. The bad ones are 31 and 33 characters
    // long, hold capitals, hold a "g", are empty or are all blanks.
    for (const std::string& bad : {TOKEN.substr(1), TOKEN + "0", std::string("0123456789ABCDEF0123456789abcdef"),
                                   std::string("0123456789abcdeg0123456789abcdef"), std::string(),
                                   std::string(32, ' ')}) {
        EXPECT_FALSE(app::valid_display_token(bad)) << bad;
    }
}

// ---- roles ----

TEST_F(EntryTest, VersionPrintsOneLineAndTouchesNothing) {
    // Not elevated on purpose: if --version went through the elevation step, a relaunch would show
    // up below.
    machine.procs.elevated = false;
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_EQ(out, VERSION_LINE);
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(platforms_opened, 0) << "no machine, no elevation test, no log";
    EXPECT_TRUE(logging_started.empty());
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(relaunches.empty());
}

TEST_F(EntryTest, ExitCodesOfTheCommandLine) {
    EXPECT_EQ(run({"--bogus"}), 2);
    EXPECT_NE(err.find("Velqora: erro: argumentos não reconhecidos: --bogus"), std::string::npos);
    err.clear();
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_EQ(out, app::help_text());
    // Without a standard error stream the code stays 2 and only the text is dropped.
    ctx.has_stderr = false;
    err.clear();
    EXPECT_EQ(run({"--resume-task"}), 2);
    EXPECT_TRUE(err.empty()) << "no standard error stream, no usage text";
    EXPECT_TRUE(ran.empty());
}

TEST_F(EntryTest, HelperNamesAcceptOnlyTheirRoles) {
    struct Case {
        std::string exe;
        std::vector<std::string> args;
        int code;
        std::string ran;
    };
    // The driver name takes only --driver-worker, and the recovery name only --display-watch or
    // --session-guard. Anything else ends with 2, even --version or a mixture with a foreign role.
    // Under the main name a role flag works and wins over --version.
    const std::vector<Case> cases = {
        {"C:\\V\\Velqora-Driver.exe", {}, 2, ""},
        {"C:\\V\\Velqora-Driver.exe", {"--version"}, 2, ""},
        {"C:\\V\\Velqora-Driver.exe", {"--session-guard", "1", "2", "t"}, 2, ""},
        {"C:\\V\\Velqora-Driver.exe", {"--driver-worker"}, 17, "driver"},
        {"C:\\V\\velqora-recovery.EXE", {"--display-watch", TOKEN}, 0, "display " + TOKEN},
        {"C:\\V\\Velqora-Recovery.exe", {"--session-guard", "12", "2.5", GUARD_TOKEN}, 0, "guard 12 2.5 " + GUARD_TOKEN},
        {"C:\\V\\Velqora-Recovery.exe", {"--driver-worker"}, 2, ""},
        {"C:\\V\\Velqora-Recovery.exe", {"--driver-worker", "--display-watch", TOKEN}, 2, ""},
        {"C:\\V\\Velqora-Recovery.exe", {}, 2, ""},
        {"C:\\V\\Velqora-Recovery.exe", {"--version"}, 2, ""},
        {"C:\\V\\Velqora-Recovery.exe", {"--background"}, 2, ""},
        {"C:\\V\\Velqora.exe", {"--driver-worker"}, 17, "driver"},
        {"C:\\V\\Velqora.exe", {"--driver-worker", "--version"}, 17, "driver"},
        {"C:\\V\\Velqora.exe", {"--display-watch", TOKEN, "--version"}, 0, "display " + TOKEN},
    };
    for (const auto& c : cases) {
        ran.clear();
        ctx.executable = c.exe;
        EXPECT_EQ(run(c.args), c.code) << c.exe << " " << (c.args.empty() ? "" : c.args[0]);
        // Compares the whole list, so a second role started by mistake would fail the case too.
        EXPECT_EQ(ran, c.ran.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ran}) << c.exe;
    }
    EXPECT_EQ(machine.procs.elevation_checks, 0) << "helper roles never ask for elevation";
}

TEST_F(EntryTest, MalformedDisplayWatchTokenEndsWithTwo) {
    for (const std::string& bad : {TOKEN.substr(1), TOKEN + "a", std::string("0123456789ABCDEF0123456789abcdef")}) {
        // Cleared for each token, so the check below speaks of this run alone.
        ran.clear();
        EXPECT_EQ(run({"--display-watch", bad}), 2) << bad;
        EXPECT_TRUE(ran.empty());
    }
}

// resume_enabled is still false here, so the fixture's factory gives a null pointer instead of
// tasks.
TEST_F(EntryTest, AReopeningWithNoTasksToReadEndsAtOnceAndTouchesNothing) {
    ctx.session_guard = nullptr;
    // The start-up was given no reopening: nothing can have been armed for this start.
    EXPECT_EQ(run({"--resume-task", "x"}), 0);
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(machine.procs.elevation_checks, 0);
    // A malformed crash-watcher token ends it with 2 before anything is touched.
    EXPECT_EQ(run({"--session-guard", "12", "1.5", "t"}), 2);
    EXPECT_TRUE(logging_started.empty());
}

TEST_F(EntryTest, SessionGuardValuesAreConvertedAndTheLogIsOpenBeforeTheWatcherRuns) {
    // Replaces the fixture's callback to note how many logs had been started when the watcher ran;
    // "logging 1" proves that the log came first.
    ctx.session_guard = [this](roles::RoleContext&, std::int64_t pid, double created, const std::string& token) {
        std::ostringstream s;
        s << "guard " << pid << " " << created << " " << (token == GUARD_TOKEN) << " logging "
          << logging_started.size();
        ran.push_back(s.str());
        return 0;
    };
    EXPECT_EQ(run({"--session-guard", "4242", "1700000000.5", GUARD_TOKEN}), 0);
    // The time is shortened by the stream's six digits and the token is shown as 1 when it arrived
    // unchanged.
    EXPECT_EQ(ran, (std::vector<std::string>{"guard 4242 1.7e+09 1 logging 1"}));
    // A pid below 1 or a token that is not one: 2 before the log or the machine is touched.
    ran.clear();
    // The successful run above started a log, so the list is emptied before the refused ones are
    // checked.
    logging_started.clear();
    for (const auto& [pid, token] : std::vector<std::pair<std::string, std::string>>{
             {"-5", GUARD_TOKEN}, {"0", GUARD_TOKEN}, {"12", GUARD_TOKEN.substr(1)}, {"12", "abc"}}) {
        // The time is 0 in each case, so the cases differ only in the pid and the token.
        EXPECT_EQ(run({"--session-guard", pid, "0", token}), 2) << pid << " " << token;
    }
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(logging_started.empty());
    // A log that cannot be opened keeps the watcher neither from its work nor shows anything.
    ctx.start_logging = [](platform::Platform&, const platform::Environment&, const std::string&, const std::string&,
                           bool) { throw std::runtime_error("disco cheio"); };
    EXPECT_EQ(run({"--session-guard", "4242", "1.5", GUARD_TOKEN}), 0);
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_TRUE(boxes.empty());
}

// A value that is no number ends with 1 and a report, whereas a number out of range or a malformed
// token ends with 2 and no watcher. The cases include a fraction as pid, a pid too large for 64
// bits, nan, inf, empty text and a leading blank.
TEST_F(EntryTest, SessionGuardValuesThatDoNotConvertFailTheStartUp) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"12.5", "1"}, {"", "1"}, {"abc", "1"}, {"99999999999999999999", "1"}, {"1", "abc"}, {"1", "nan"},
        {"1", "inf"}, {"1", ""}, {" 1", "1"}};
    for (const auto& [pid, created] : cases) {
        boxes.clear();
        err.clear();
        // "tok" is malformed as well, yet the result is 1: the numbers are converted before the
        // token is judged.
        EXPECT_EQ(run({"--session-guard", pid, created, "tok"}), 1) << pid << " " << created;
        EXPECT_TRUE(ran.empty());
        const std::string text = report();
        EXPECT_NE(text.find("RefusalError"), std::string::npos) << text;
        EXPECT_NE(text.find("--session-guard"), std::string::npos) << text;
        EXPECT_NE(err.find(text), std::string::npos) << "the report goes to standard error as well";
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].kind, BoxKind::startup_error);
        EXPECT_EQ(boxes[0].title, "Velqora — inicialização");
        const std::string path = (local.path() / "Velqora" / "logs" / "inicializacao.log").string();
        // Searching backwards from position 0 makes this a test of the beginning of the text. The
        // box has to name the same file that report() reads.
        EXPECT_EQ(boxes[0].text.rfind("Não foi possível iniciar o Velqora.\n\nDetalhes salvos em:\n" + path + "\n\n", 0), 0u)
            << boxes[0].text;
        EXPECT_NE(boxes[0].text.find("\n\nAbra iniciar_console.bat para conferir o erro."), std::string::npos);
    }
}

// ---- elevation ----

TEST_F(EntryTest, UnelevatedStartHandsOverToTheConsentPrompt) {
    // Asks for the relaunch path, as the fixture is elevated by default.
    machine.procs.elevated = false;
    relaunch_outcome = services::elevation::RelaunchOutcome::accepted;
    EXPECT_EQ(run({"--background"}), 0);
    ASSERT_EQ(relaunches.size(), 1u);
    EXPECT_EQ(relaunches[0].first, EXE);
    EXPECT_EQ(relaunches[0].second, "C:\\Program Files\\Velqora");
    // The user's own flags are kept and the marker is added, so the elevated copy starts the same
    // way and knows that the prompt was already shown.
    EXPECT_EQ(relaunch_args, (std::vector<std::string>{"--background", "--elevation-attempted"}));
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(ran.empty()) << "the elevated copy takes over";
    EXPECT_TRUE(logging_started.empty());
}

TEST_F(EntryTest, RefusedOrFailedRelaunchIsToldAndEndsWithZero) {
    machine.procs.elevated = false;
    // A refused prompt and a failed launch end alike: one error box with the same text, and exit
    // code 0.
    for (auto outcome : {services::elevation::RelaunchOutcome::refused, services::elevation::RelaunchOutcome::failed}) {
        boxes.clear();
        relaunch_outcome = outcome;
        EXPECT_EQ(run({}), 0);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].kind, BoxKind::error);
        EXPECT_EQ(boxes[0].title, "Velqora");
        EXPECT_EQ(boxes[0].text,
                  "A autorização foi cancelada ou não pôde ser iniciada.\n"
                  "O Velqora precisa abrir como administrador. Abra novamente e autorize no Windows.");
    }
    // Without a relaunch callback there is nothing to ask Windows with, and the user is told the
    // same as after a failed launch.
    ctx.relaunch = nullptr;
    boxes.clear();
    EXPECT_EQ(run({}), 0);
    ASSERT_EQ(boxes.size(), 1u) << "no way to relaunch counts as a failure";
    EXPECT_TRUE(ran.empty());
}

TEST_F(EntryTest, SecondUnelevatedStartNeverPromptsAgain) {
    machine.procs.elevated = false;
    // The marker says that a prompt has been shown. If the process is still not elevated, asking
    // again could go on for ever, so it explains and stops.
    EXPECT_EQ(run({"--elevation-attempted"}), 0);
    EXPECT_TRUE(relaunches.empty());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "Não foi possível confirmar o acesso de administrador.\n"
              "O Velqora precisa abrir como administrador. Abra novamente e autorize no Windows.");
    EXPECT_TRUE(ran.empty());
}

TEST_F(EntryTest, ElevatedStartGoesOnWithoutPrompt) {
    // Once elevated, the marker changes nothing and the start goes on to the window.
    EXPECT_EQ(run({"--elevation-attempted"}), 0);
    EXPECT_TRUE(relaunches.empty());
    EXPECT_EQ(ran, std::vector<std::string>{"window"});
}

// ---- dependencies ----

TEST_F(EntryTest, MissingComponentsEndWithOneAndTheHelpText) {
    // The flag in the middle marks a component tried only for a start with the window. A probe
    // that throws is listed like a component that did not load, and one that is present is left
    // out.
    ctx.components = {
        {"Janela", true, [] { return dependencies::ProbeResult::not_found("frontend"); }},
        {"Métricas", false, [] { return dependencies::ProbeResult::ok(); }},
        {"Assinaturas", false, []() -> dependencies::ProbeResult { throw std::runtime_error("dll"); }},
    };
    EXPECT_EQ(run({}), 1);
    // The lines follow the order of the component list, and the text names the executable the user
    // has to install for.
    EXPECT_EQ(err,
              "Velqora: a interface não foi iniciada porque faltam dependências.\n"
              "  - Janela: módulo frontend indisponível.\n"
              "  - Assinaturas: componente nativo não carregou.\n"
              "Executável em uso: " + EXE + "\n"
              "Instale os requisitos listados com esse mesmo executável, a partir da pasta de instalação.\n"
              "No Windows, você também pode executar instalar.bat e depois iniciar.bat.\n");
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(logging_started.empty());
    EXPECT_TRUE(ran.empty());

    // With nowhere to print the list, a short box points to the console script instead. The exit
    // code stays 1.
    ctx.has_stderr = false;
    err.clear();
    EXPECT_EQ(run({}), 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::info);
    EXPECT_EQ(boxes[0].title, "Velqora");
    EXPECT_EQ(boxes[0].text, "Execute instalar.bat. Use iniciar_console.bat para detalhes.");
    EXPECT_TRUE(err.empty());
}

// The check runs beside the machine's opening and the elevation; its verdict still counts only
// at its own step: a start that ends before it says nothing of it, one that reaches it ends there
// with 1 before the log, the instance or the window, also when the check finishes only after the
// machine has opened.
TEST_F(EntryTest, TheCheckBesideTheMachinesOpeningGivesItsVerdictAtItsOwnStep) {
    struct Case {
        const char* name;
        bool elevated;
        int code;
        bool help_text;
    };
    const Case cases[] = {
        {"elevated: the verdict ends the start", true, 1, true},
        {"unelevated: the relaunch ends it first", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine.procs.elevated = c.elevated;
        relaunch_outcome = services::elevation::RelaunchOutcome::accepted;
        err.clear();
        boxes.clear();
        logging_started.clear();
        ran.clear();
        // Made anew for each case, because a promise can be fulfilled only once.
        std::promise<void> opened;
        std::shared_future<void> machine_open = opened.get_future().share();
        int probes = 0;
        ctx.components = {
            {"Janela", true, [&, machine_open] {
                 ++probes;
                 // Holds the check back until the machine has opened. If the entry finished the
                 // check before it opened the machine, this would wait for ever, so a run that
                 // ends at all shows that they overlap.
                 machine_open.wait();
                 return dependencies::ProbeResult::not_found("frontend");
             }},
        };
        // The wrapper below calls this copy. Calling ctx.make_platform from inside it would call
        // the wrapper itself without end.
        const auto open_machine = ctx.make_platform;
        ctx.make_platform = [&, open_machine](const platform::Environment& e, const std::string& data_dir) {
            auto made = open_machine(e, data_dir);
            // Fulfilled only after the machine was made, which lets the waiting probe finish.
            opened.set_value();
            return made;
        };
        EXPECT_EQ(run({}), c.code);
        // Put back before the next case; the wrapper refers to this case's promise, which ends
        // with the loop body.
        ctx.make_platform = open_machine;
        // The probe has run once in both cases, even where the relaunch ended the start and its
        // verdict was not told.
        EXPECT_EQ(probes, 1);
        EXPECT_EQ(err.find("  - Janela: módulo frontend indisponível.\n") != std::string::npos, c.help_text) << err;
        EXPECT_TRUE(logging_started.empty());
        EXPECT_TRUE(ran.empty());
    }
}

// With false, a component marked as needed for the window is neither probed nor listed; with true
// both are probed and listed in their given order.
TEST(Dependencies, WebHostIsTriedOnlyForTheWindow) {
    int web_probes = 0;
    const std::vector<dependencies::Component> components = {
        {"Janela", true, [&] {
             ++web_probes;
             return dependencies::ProbeResult::native_failure();
         }},
        {"Sobreposição", false, [] { return dependencies::ProbeResult::not_found("tk"); }},
    };
    EXPECT_EQ(dependencies::check_dependencies(false, components),
              std::vector<std::string>{"Sobreposição: módulo tk indisponível."});
    EXPECT_EQ(web_probes, 0);
    EXPECT_EQ(dependencies::check_dependencies(true, components),
              (std::vector<std::string>{"Janela: componente nativo não carregou.",
                                        "Sobreposição: módulo tk indisponível."}));
}

// ---- the full start ----

TEST_F(EntryTest, FullStartRunsTheWindowHoldingTheInstance) {
    // Any value other than the default would do; it shows that the window receives the settings as
    // read from the data folder.
    machine.mem().put_file(DATA + "\\settings.json", R"({"refresh_ms": 4000})");
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(ran, std::vector<std::string>{"window"});
    // Checked from both sides: the entry's own instance says that it is held, and a second one was
    // refused while the window ran.
    EXPECT_TRUE(window_saw_instance_held);
    EXPECT_TRUE(window_saw_others_refused);
    EXPECT_FALSE(window_background);
    EXPECT_EQ(window_refresh, 4000);
    EXPECT_EQ(window_data_dir, DATA);
    EXPECT_EQ(opened_with, DATA);
    EXPECT_EQ(logging_started, std::vector<std::string>{DATA + "|" + DATA + "\\logs"});
    EXPECT_TRUE(machine.mutex.held.empty()) << "released at the end";
    EXPECT_EQ(platforms_opened, 1);
    // The text must come back unchanged, so the start may not save the settings again, not even
    // reformatted or filled with defaults.
    EXPECT_EQ(machine.mem().content(DATA + "\\settings.json").value(), R"({"refresh_ms": 4000})")
        << "the start writes no settings";
}

TEST_F(EntryTest, WindowResultIsTheExitCode) {
    window_code = 1;
    EXPECT_EQ(run({}), 1);
    // The instance is released for a window that ends with an error code just as for one that ends
    // well.
    EXPECT_TRUE(machine.mutex.held.empty());
}

TEST_F(EntryTest, WindowVersionIsLogged) {
    EXPECT_EQ(run({}), 0);
    // The whole list is compared, so this also shows that a confirmed version brings no warning.
    EXPECT_EQ(capture.messages("velqora"),
              std::vector<std::string>{
                  "Versão Windows do processo: 10.0 build 22631; plataforma: 10.0.22631; executável compilado: True"});

    // Windows tells a program without a suitable manifest that it runs on 6.2, while the platform
    // text still shows the real 10.0.19045. That mismatch has to bring the extra warning.
    os = entry_os::OsVersion{true, 6, 2, 9200, "10.0.19045", "win32"};
    testing::LogCapture second;
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(second.messages("velqora"),
              (std::vector<std::string>{
                  "Versão Windows do processo: 6.2 build 9200; plataforma: 10.0.19045; executável compilado: True",
                  "Processo sem versão Windows 10/11 confirmada. Confira o manifesto e o modo de compatibilidade do "
                  "executável."}));
}

TEST_F(EntryTest, OtherSystemsLogThatTheRunIsForDevelopment) {
    // An OsVersion with only its name set is not taken for Windows, so the line about development
    // replaces the version line.
    os = entry_os::OsVersion{};
    os.platform_name = "linux";
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(capture.messages("velqora"),
              std::vector<std::string>{
                  "Plataforma linux: o Velqora é feito para Windows 10/11; esta execução serve apenas para desenvolvimento."});
}

TEST_F(EntryTest, SecondInstanceShowsTheBoxOrWritesTheSentence) {
    // Takes the name in the same mutexes the entry will use, as a running first copy would.
    SingleInstance first(machine.mutexes());
    ASSERT_TRUE(first.acquire());
    EXPECT_EQ(run({}), 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::info);
    EXPECT_EQ(boxes[0].title, "Velqora");
    // This machine has no named events, so the first instance cannot be reached and the longer
    // sentence is shown.
    EXPECT_EQ(boxes[0].text, NO_ANSWER);
    EXPECT_TRUE(out.empty());

    boxes.clear();
    // A background start must not open a box over the user's work, so it writes the short sentence
    // to standard output.
    EXPECT_EQ(run({"--background"}), 0);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(out, ALREADY_OPEN + "\n");
    EXPECT_TRUE(ran.empty());

    // Once the first one lets go, the same command starts normally, so the refusals came from the
    // hold alone.
    first.release();
    EXPECT_EQ(run({"--background"}), 0);
    EXPECT_EQ(ran, std::vector<std::string>{"window"});
    EXPECT_TRUE(window_background);
}

TEST_F(EntryTest, LeftoversOfInterruptedWritesAreRemovedOnlyWhenTheInstanceIsOurs) {
    // An unfinished settings file, as a write that was cut short leaves it beside the real one.
    const std::string tmp = DATA + "\\settings.json.abcd1234.tmp";
    machine.mem().put_file(tmp, "{");
    SingleInstance other(machine.mutexes());
    ASSERT_TRUE(other.acquire());
    // Ends at the instance check, before any clean-up, because the name is held by the other one.
    EXPECT_EQ(run({"--background"}), 0);
    EXPECT_TRUE(machine.mem().exists(tmp)) << "another instance may be writing it";
    other.release();
    EXPECT_EQ(run({}), 0);
    EXPECT_FALSE(machine.mem().exists(tmp));
}

TEST_F(EntryTest, StartWithWindowsIsReconciledWhenTheSettingIsOn) {
    // There is no settings file yet, so the setting has its default, which is off.
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(ran, std::vector<std::string>{"window"}) << "setting off: nothing to reconcile";

    machine.mem().put_file(DATA + "\\settings.json", R"({"start_with_windows": 1})");
    ran.clear();
    EXPECT_EQ(run({}), 0);
    // The reconciliation comes before the window, and the number 1 in the file counts as on.
    EXPECT_EQ(ran, (std::vector<std::string>{"autostart", "window"}));
}

TEST_F(EntryTest, ReconcileFailuresOfFileOrValueKindAreWarnings) {
    machine.mem().put_file(DATA + "\\settings.json", R"({"start_with_windows": 1})");
    // Errors of these kinds must not cost the user the program: the start notes them and goes on.
    const std::vector<std::function<void()>> failures = {
        [] { throw RefusalError("valor recusado"); },
        [] { throw InternalError("duplicate"); },
        [] { throw platform::FsError(platform::FsErrc::access_denied, "autostart.json"); },
        [] {
            throw services::autostart::RegistryError("Run value could not be written: access_denied",
                                                     platform::RegStatus::access_denied);
        },
    };
    for (const auto& f : failures) {
        // A new capture for each failure, so the count below covers one run: the version line
        // first, then the warning.
        testing::LogCapture warnings;
        ran.clear();
        reconcile_error = f;
        EXPECT_EQ(run({}), 0);
        EXPECT_EQ(ran, (std::vector<std::string>{"autostart", "window"}));
        const auto messages = warnings.messages("velqora");
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1].rfind("Inicialização automática não reconciliada: ", 0), 0u) << messages[1];
    }
    // Anything else is a failed start-up.
    ran.clear();
    // A std::logic_error is not among the tolerated kinds, so the window never runs and the exit
    // code is 1.
    reconcile_error = [] { throw std::logic_error("quebrado"); };
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(ran, std::vector<std::string>{"autostart"});
}

TEST_F(EntryTest, WithTheSettingOffOnlyARecordOfOursIsReconciled) {
    machine.mem().put_file(DATA + "\\settings.json", R"({"start_with_windows": 0})");
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(ran, std::vector<std::string>{"window"}) << "no record: nothing of ours to switch off";

    // The record says that the program switched the autostart on itself. With the setting off, the
    // entry then calls the reconciliation with enabled set to false.
    machine.mem().put_file(DATA + "\\autostart.json", R"({"schema": 1, "command": "x", "enabled": true})");
    ran.clear();
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(ran, (std::vector<std::string>{"autostart off", "window"}));
}

TEST_F(EntryTest, FailureInsideTheWindowIsLoggedAndReported) {
    window_throws = true;
    EXPECT_EQ(run({}), 1);
    // The critical line must be the last one logged and carry the type of the exception as well as
    // its text.
    const auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, spdlog::level::critical);
    EXPECT_EQ(lines.back().message, "Exceção não tratada\nstd::runtime_error: janela quebrou");
    EXPECT_NE(report().find("std::runtime_error: janela quebrou"), std::string::npos);
    EXPECT_NE(report().find("janela"), std::string::npos);
    // The exception leaves through the instance's owner, so the name is free for the next start.
    EXPECT_TRUE(machine.mutex.held.empty()) << "the instance is released on the way out";
}

TEST_F(EntryTest, PlatformThatCannotOpenIsAFailedStartUp) {
    // Fails before there is a machine to log through, so the report file and the box are what
    // tells the user.
    ctx.make_platform = [](const platform::Environment&, const std::string&) -> std::unique_ptr<platform::Platform> {
        throw InternalError("machine image not found: nenhuma");
    };
    EXPECT_EQ(run({}), 1);
    EXPECT_NE(report().find("velqora::InternalError: machine image not found: nenhuma"), std::string::npos) << report();
    ASSERT_EQ(boxes.size(), 1u);
    // The summary stands in a paragraph of its own in the box, with the full type name.
    EXPECT_NE(boxes[0].text.find("\n\nvelqora::InternalError: machine image not found: nenhuma\n\n"), std::string::npos)
        << boxes[0].text;
}

TEST_F(EntryTest, ReportShowsPathsUnderTheProfileRelativeToIt) {
    // Gives the run a profile folder to recognise; the path in the error below lies under it.
    env->vars["HOME"] = "/home/ana";
    ctx.make_platform = [](const platform::Environment&, const std::string&) -> std::unique_ptr<platform::Platform> {
        throw platform::FsError(platform::FsErrc::access_denied, "/home/ana/.local/share/Velqora/sim/state.json");
    };
    EXPECT_EQ(run({}), 1);
    EXPECT_NE(report().find("~/.local/share/Velqora/sim/state.json"), std::string::npos) << report();
    // The full path may not appear in the file, nor below on standard error; only the form
    // beginning with "~" may.
    EXPECT_EQ(report().find("/home/ana"), std::string::npos) << report();
    EXPECT_EQ(err.find("/home/ana"), std::string::npos) << err;
    // The prefixes belong to the logging functions and not to this fixture, so they are emptied
    // here to keep later tests from seeing shortened paths.
    logging::set_private_prefixes({});
}

// ---- resume after a restart ----

TEST_F(EntryTest, TheBuiltInReopeningHonoursNoTaskWithoutItsMarker) {
    // Without a factory in the context the entry uses its own, and that one is tested here.
    ctx.resume_tasks = nullptr;
    // A name in the long form and an arbitrary one end alike: code 0, with no elevation check, log
    // or window.
    for (const std::string name : {"Velqora-Retomar-00000000000000000000000000000000", "x"}) {
        EXPECT_EQ(run({"--resume-task", name}), 0) << name;
    }
    EXPECT_EQ(machine.procs.elevation_checks, 0);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(logging_started.empty());
}

TEST_F(EntryTest, UnauthorisedResumeTaskEndsAtOnce) {
    resume_enabled = true;
    resume.is_authorized = false;
    EXPECT_EQ(run({"--resume-task", "VelqoraResume-1"}), 0);
    // Only the authorisation was asked. The task is neither cancelled nor consumed, since the
    // start has no right to it.
    EXPECT_EQ(resume.calls, std::vector<std::string>{"authorized VelqoraResume-1"});
    EXPECT_EQ(machine.procs.elevation_checks, 0);
    EXPECT_TRUE(ran.empty());
}

TEST_F(EntryTest, AuthorisedResumeTaskIsCancelledConsumedAndStartsNormally) {
    resume_enabled = true;
    // A cancel that fails must not stop the rest: the task is still consumed, older ones are
    // cleared and the window runs.
    resume.cancel_fails = true;
    EXPECT_EQ(run({"--resume-task", "VelqoraResume-1"}), 0);
    EXPECT_EQ(resume.calls, (std::vector<std::string>{"authorized VelqoraResume-1", "cancel VelqoraResume-1",
                                                      "consume VelqoraResume-1", "cancel_pending"}));
    // Cancelling runs helper processes: it waits until the window has shown.
    EXPECT_EQ(resume_calls_at_window, std::vector<std::string>{"authorized VelqoraResume-1"});
    // Here the text of the error is logged, as it tells the user where to look.
    EXPECT_EQ(capture.messages("velqora.restart"),
              std::vector<std::string>{"Retomada: Retomada requer revisão no Agendador de Tarefas."});
    EXPECT_EQ(ran, std::vector<std::string>{"window"});
}

TEST_F(EntryTest, BackgroundStartGivesWayToAWaitingResume) {
    resume_enabled = true;
    resume.is_waiting = true;
    EXPECT_EQ(run({"--background"}), 0);
    // The entry asks whether a reopening is waiting and stops there, before the log or the window,
    // so the two do not compete.
    EXPECT_EQ(resume.calls, std::vector<std::string>{"waiting"});
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(logging_started.empty());

    resume.calls.clear();
    resume.is_waiting = false;
    // Now the background start goes on, but the clean-up of old reopenings fails; that leaves one
    // log line and the window runs all the same.
    resume.pending_fails = true;
    EXPECT_EQ(run({"--background"}), 0);
    EXPECT_EQ(resume.calls, (std::vector<std::string>{"waiting", "cancel_pending"}));
    EXPECT_EQ(capture.messages("velqora.restart"),
              std::vector<std::string>{"Limpeza de reaberturas antigas não confirmada (RefusalError)."});
    EXPECT_EQ(ran, std::vector<std::string>{"window"});
}

// ---- start-up error report ----

TEST(StartupReport, SummaryIsTheLastLineCutTo350Characters) {
    // The last line that is not blank is taken and trimmed; the blank lines after it do not count.
    EXPECT_EQ(app::startup_summary("a\n  b c  \n\n \t\n"), "b c");
    EXPECT_EQ(app::startup_summary(""), "Erro não identificado.");
    EXPECT_EQ(app::startup_summary(" \n\t\n"), "Erro não identificado.");
    // 360 characters are cut to 350, so all 340 x and the first 10 y remain.
    const std::string long_line = std::string(340, 'x') + std::string(20, 'y');
    EXPECT_EQ(app::startup_summary("Falha\n" + long_line), std::string(340, 'x') + std::string(10, 'y'));
    // Characters, not bytes: "ã" is two bytes and one character.
    std::string accents;
    // 400 characters take 800 bytes. A cut at 350 bytes would leave only 175 of them, so the
    // expected 350 tell the two ways of counting apart.
    for (int i = 0; i < 400; ++i) accents += "ã";
    std::string expected;
    for (int i = 0; i < 350; ++i) expected += "ã";
    EXPECT_EQ(app::startup_summary(accents), expected);
}

TEST(StartupReport, BoxTextWithAndWithoutTheFile) {
    // Two lines, as the entry describes a failure. Only the last goes into the box; the stage on
    // the first line stays in the report.
    const std::string description = "Falha durante a inicialização do Velqora (etapa: x)\nvelqora::InternalError: ruim\n";
    EXPECT_EQ(app::startup_box_text(description, std::string("C:\\L\\Velqora\\logs\\inicializacao.log")),
              "Não foi possível iniciar o Velqora.\n\nDetalhes salvos em:\nC:\\L\\Velqora\\logs\\inicializacao.log"
              "\n\nvelqora::InternalError: ruim\n\nAbra iniciar_console.bat para conferir o erro.");
    // Without a path the paragraph about saved details is left out, and the rest of the text stays
    // the same.
    EXPECT_EQ(app::startup_box_text(description, std::nullopt),
              "Não foi possível iniciar o Velqora.\n\nvelqora::InternalError: ruim\n\nAbra iniciar_console.bat para "
              "conferir o erro.");
}

TEST(StartupReport, PlaceDoesNotFollowTheDataFolderOverride) {
    MapEnvironment env;
    // Set but expected to have no effect, so the report can be found even when the data folder
    // itself is the problem.
    env.vars["VELQORA_DATA_DIR"] = "/srv/dados";
    env.vars["LOCALAPPDATA"] = "/l";
    env.vars["HOME"] = "/home/ana";
    EXPECT_EQ(app::startup_report_dir(env), "/l/Velqora/logs");
    // An empty variable counts as unset. The next choices are XDG_DATA_HOME and, when that is
    // absent, the usual folder under HOME.
    env.vars["LOCALAPPDATA"] = "";
    EXPECT_EQ(app::startup_report_dir(env), "/home/ana/.local/share/Velqora/logs");
    env.vars["XDG_DATA_HOME"] = "/xdg";
    EXPECT_EQ(app::startup_report_dir(env), "/xdg/Velqora/logs");
}

TEST(StartupReport, ReplacesAnEarlierReportAndSurvivesAnUnwritableFolder) {
    TempDir dir;
    auto env = std::make_shared<MapEnvironment>();
    env->vars["LOCALAPPDATA"] = dir.path().string();
    // Only the environment and the message box are set, which is enough for the report to be
    // written without a running entry.
    EntryContext ctx;
    ctx.env = env;
    std::vector<std::string> box_texts;
    ctx.message_box = [&](BoxKind, const std::string&, const std::string& text) { box_texts.push_back(text); };
    ASSERT_TRUE(app::report_startup_error("primeira falha bem longa\n", ctx));
    // Shorter than the first on purpose: if the file were not emptied before writing, the end of
    // the first text would still be in it.
    const auto written = app::report_startup_error("segunda\n", ctx);
    ASSERT_TRUE(written);
    std::ifstream in(*written, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "segunda\n");

    // A file where the folder should be: no report, and the box says nothing about a file.
    TempDir other;
    { std::ofstream(other.path() / "Velqora") << "x"; }
    // The context shares this environment, so the next report is aimed at the folder where
    // "Velqora" is a plain file.
    env->vars["LOCALAPPDATA"] = other.path().string();
    EXPECT_FALSE(app::report_startup_error("terceira\n", ctx));
    // The box is still shown after the file could not be written, so the failure does not go
    // unseen.
    EXPECT_EQ(box_texts.back().find("Detalhes salvos em"), std::string::npos);
}

}  // namespace
}  // namespace velqora
