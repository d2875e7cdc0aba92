// The built program itself, started as a separate process on a simulated machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loopback_client.hpp"
#include "velqora/bridge/session_guard.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/state/settings.hpp"
#include "velqora/ui/web_app.hpp"
#include "velqora/ui/web_host.hpp"
#include "velqora/app/single_instance.hpp"

// Runs the built program as a child process and checks what can be seen from outside: exit code,
// output streams, files in its data folder, HTTP answers on loopback and entries in /proc.
// ProgramTest lays out a throwaway installation under one temporary root, and spawn points the
// child's environment at folders in that root, so the test and the child open the same simulated
// machine. The usual path is spawn, wait_for_launch polling the output file for the address,
// requests through the HTTP helpers, then close_program to signal and reap. A pid can be reaped
// once, so whichever helper collects it ends its use. SessionEndTest adds the watcher executable
// and a power plan applied beforehand, and plays the following start inside the test process.
extern char** environ;

namespace velqora {
namespace {

namespace fs = std::filesystem;

// 32 characters, a value that --display-watch accepts; the same text with its first character cut
// off, 31 long, is expected to end with code 2.
const std::string TOKEN = "0123456789abcdef0123456789abcdef";
// Compared as the whole of standard output, newline added, when the refused start has
// --background, so any change of wording in the program has to be made here too.
const std::string ALREADY_OPEN = "O Velqora já está aberto.";
// Expected when the instance is held by a process that does not serve requests for the window,
// which is what hold_instance sets up.
const std::string NO_ANSWER =
    "O Velqora já está aberto, mas não respondeu ao pedido de mostrar a janela. Tente de novo em alguns instantes.";
const std::string NEW_ADDRESS =
    "O Velqora já está aberto; um novo endereço de abertura da janela foi mostrado no terminal em que ele foi "
    "iniciado.";

// A file that cannot be opened gives an empty string instead of an error, and the polling loops
// rely on that while the child has not created its file yet. Reading the stream to its end, not by
// file size, also makes it work for /proc entries, whose reported size is zero.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The initial -1 can be neither an exit code (0 to 255) nor a death by signal (128 plus the signal
// number), so a result that was not filled in cannot pass for a real one.
struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// Fixture for tests that start the real executable. The data, sim and local folders are named here
// but not created, so a test can tell from their absence that a run touched nothing. Assertions
// inside the helpers return from the helper alone; the test that called it goes on.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        built = fs::path(VELQORA_BINARY_DIR) / "velqora";
        // The skip returns from here with root still empty, which is why TearDown checks root
        // before it removes anything.
        if (!fs::exists(built)) GTEST_SKIP() << "the program is not built: " << built;
        // Beside the build, so that the installed program can be a hard link instead of a copy.
        const fs::path base = fs::path(VELQORA_BINARY_DIR) / "tests";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and root can be
        // taken from it only after the call.
        std::string pattern = (base / "velqora-program-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // An installation: the program beside its front-end and asset folders.
        install = root / "install";
        fs::create_directories(install);
        fs::copy(fs::path(VELQORA_SOURCE_DIR) / "frontend", install / "frontend", fs::copy_options::recursive);
        fs::copy(fs::path(VELQORA_SOURCE_DIR) / "assets", install / "assets", fs::copy_options::recursive);
        std::error_code ec;
        // A hard link fails when the two paths lie on different file systems or links are
        // unsupported. The error_code form reports that without throwing, and the program is then
        // copied.
        fs::create_hard_link(built, install / "velqora", ec);
        if (ec) fs::copy_file(built, install / "velqora");
        data = root / "data";
        sim = root / "sim";
        local = root / "local";
    }
    void TearDown() override {
        // The holder sleeps forever by design, so it has to be killed, and before the folder with
        // its simulated machine is removed. The error_code given to remove_all keeps a failed
        // clean-up from throwing out of the teardown.
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }

    // Blocks until the program ends by itself, with no time limit, so it suits roles and refusals
    // that return. A start that would serve the window has to go through start_and_close or spawn.
    Result start(const fs::path& exe, const std::vector<std::string>& args) { return finish(spawn(exe, args)); }
    // Another start beside a running one, with output files of its own.
    Result second_start(const std::vector<std::string>& args) {
        int status = 0;
        // The "second" prefix gives this run its own output files. With the default names it would
        // truncate stdout.txt, which the first program is still writing and wait_for_launch still
        // reads.
        waitpid(spawn(install / "velqora", args, "second"), &status, 0);
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_file(root / "second-stdout.txt");
        r.err = read_file(root / "second-stderr.txt");
        return r;
    }

    // The window role serves until asked to close: wait for its launch address, then ask it to
    // close as Ctrl+C would.
    Result start_and_close(const std::vector<std::string>& args) {
        const pid_t pid = spawn(install / "velqora", args);
        // 600 polls of 50 ms, about 30 seconds. When the address does not appear in that time the
        // program is still asked to close, and the caller sees the lack of it in the collected
        // output.
        for (int i = 0; i < 600; ++i) {
            if (read_file(root / "stdout.txt").find("Velqora: http://127.0.0.1:") != std::string::npos) break;
            int status = 0;
            // The program ended before it served. This call has already reaped it, so its status
            // goes straight to collect; finish would wait for a child that no longer exists.
            if (waitpid(pid, &status, WNOHANG) == pid) return collect(status);
            usleep(50 * 1000);
        }
        kill(pid, SIGTERM);
        return finish(pid);
    }

    Result collect(int status) {
        Result r;
        // Death by signal is mapped the way a shell does it: SIGKILL is 9, so a killed program
        // gives 137 and cannot be mistaken for an ordinary exit with a small code.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_file(root / "stdout.txt");
        r.err = read_file(root / "stderr.txt");
        return r;
    }

    Result finish(pid_t pid) {
        int status = 0;
        // Waits without a limit, so a program that ignores the request to close hangs the test
        // here instead of failing it.
        waitpid(pid, &status, 0);
        return collect(status);
    }

    // Starts exe with a controlled environment and its output sent to files under root, and
    // returns at once with the child's pid. Every string and pointer array is built before the
    // fork, which leaves the child with nothing but system calls to make. The caller has to reap
    // the pid.
    pid_t spawn(const fs::path& exe, const std::vector<std::string>& args, const std::string& prefix = "") {
        const fs::path out_file = root / (prefix.empty() ? "stdout.txt" : prefix + "-stdout.txt");
        const fs::path err_file = root / (prefix.empty() ? "stderr.txt" : prefix + "-stderr.txt");
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            // Drops every inherited VELQORA_ variable and the two that name a data location, so
            // the shell that runs the tests cannot decide which folders the child uses. The wanted
            // values are added below, after the filter.
            if (name.rfind("VELQORA_", 0) == 0 || name == "LOCALAPPDATA" || name == "XDG_DATA_HOME") continue;
            env.push_back(entry);
        }
        env.push_back("VELQORA_DATA_DIR=" + data.string());
        env.push_back("VELQORA_SIM_DIR=" + sim.string());
        env.push_back("LOCALAPPDATA=" + local.string());
        env.push_back("VELQORA_BROWSER=" + browser);
        std::vector<char*> envp;
        // The pointers refer to the strings inside env, so nothing may be added to env from here
        // on: growth could move the strings. The same holds for argv_text below. execve needs both
        // arrays to end in a null pointer.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text = {exe.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        const pid_t pid = fork();
        if (pid == 0) {
            const int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Standard input is /dev/null, so a role that reads its request from there meets the
            // end at once. That is the empty request in the Velqora-Driver case.
            const int in = open("/dev/null", O_RDONLY);
            dup2(o, 1);
            dup2(e, 2);
            dup2(in, 0);
            execve(argv[0], argv.data(), envp.data());
            // Reached only when execve failed. _exit skips the exit handlers and the buffered
            // output copied from the test process, which a plain exit would run and write a second
            // time.
            _exit(127);
        }
        return pid;
    }
    Result velqora(const std::vector<std::string>& args) { return start(install / "velqora", args); }

    // Another process that holds the single instance of the simulated machine until killed.
    void hold_instance() {
        // The pipe makes the start deterministic: the parent blocks until the child has tried to
        // acquire the instance and sent 'y' or 'n', so a program started after this call is
        // certain to find it taken.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            close(ready[0]);
            auto machine = platform::sim::SimPlatform::open(sim.string());
            SingleInstance instance(machine->mutexes());
            const char c = instance.acquire() ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(3);
            // Sleeping here keeps machine and instance alive on the stack, and their destructors
            // do not run. The instance is given up by the death of the process, which is the
            // situation a crash leaves behind.
            for (;;) pause();
        }
        // With the parent's copy of the write end closed, a child that dies before writing makes
        // read return 0 and the assertion fails. With it open, read would block forever.
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        ASSERT_EQ(c, 'y');
    }
    void kill_holder() {
        ASSERT_EQ(kill(holder, SIGKILL), 0);
        waitpid(holder, nullptr, 0);
        // Once reaped, the number may be given to an unrelated process, so it is forgotten here to
        // keep TearDown from signalling it.
        holder = -1;
    }

    // The started program's launch address (the `nth`, from 1); empty when it ended or printed
    // none in time.
    std::string wait_for_launch(pid_t pid, std::size_t nth = 1) {
        // Group 1 is the address without the "Velqora: " label. The launch code is part of the
        // match, since the callers go on to redeem it.
        const std::regex address(R"(Velqora: (http://127\.0\.0\.1:[0-9]+/launch\?code=[A-Za-z0-9_-]+))");
        for (int i = 0; i < 1200; ++i) {
            const std::string out = read_file(root / "stdout.txt");
            std::vector<std::string> found;
            for (std::sregex_iterator it(out.begin(), out.end(), address), end; it != end; ++it) {
                found.push_back((*it)[1].str());
            }
            // Addresses are counted from the start of the output file, so 2 means the second
            // address printed by the same run, as after another start asked for the window.
            if (found.size() >= nth) return found[nth - 1];
            int status = 0;
            // An early end is reaped here, so after an empty answer the pid may no longer be a
            // child of this process. The tests stop on an empty address instead of calling finish.
            if (waitpid(pid, &status, WNOHANG) == pid) return {};
            usleep(50 * 1000);
        }
        return {};
    }
    // Asks the program to close as Ctrl+C would and answers how it ended.
    Result close_program(pid_t pid) {
        kill(pid, SIGTERM);
        return finish(pid);
    }

    // data, sim and local are passed to the child as VELQORA_DATA_DIR, VELQORA_SIM_DIR and
    // LOCALAPPDATA. The report of a failed start-up is looked for under local, the ordinary log
    // under data.
    fs::path built, root, install, data, sim, local;
    pid_t holder = -1;
    // Becomes VELQORA_BROWSER and is read when spawn runs, so a test that wants a browser has to
    // set it before starting the program. With "none" the tests take the address from standard
    // output.
    std::string browser = "none";
};

// "http://127.0.0.1:<port>/..." -> port and the target after it.
std::pair<std::uint16_t, std::string> split_address(const std::string& url) {
    const auto colon = url.find(':', 7);
    const auto slash = url.find('/', colon);
    return {static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1))), url.substr(slash)};
}

testing::Response get(std::uint16_t port, const std::string& target, const std::string& headers = "",
                      int timeout_s = 10) {
    testing::RawConnection c(port, timeout_s);
    // Extra headers are spliced in as they are, so each one must end with \r\n. "Connection:
    // close" asks the server to close after its answer, which is what lets read_all finish before
    // the timeout.
    c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
           "Connection: close\r\n\r\n");
    bool timed_out = false;
    auto r = testing::parse_response(c.read_all(&timed_out));
    // A reply cut short by the timeout may already hold a status line. Overwriting the status
    // keeps it from passing a check for 200, 206 or 403.
    if (timed_out) r.status = -1;
    return r;
}

// The session the launch exchange hands to the page (empty without one), as the browser makes it.
std::string page_session(std::uint16_t port, const std::string& launch_target) {
    // This spends the launch code, so it can be called once for each printed address. "none" is
    // the value browsers send for an address the user opened directly.
    const auto launch = get(port, launch_target, "Sec-Fetch-Site: none\r\n");
    EXPECT_EQ(launch.status, 200);
    std::smatch token;
    EXPECT_TRUE(std::regex_search(launch.body, token,
                                  std::regex(R"re(sessionStorage\.setItem\("velqora\.session", "([A-Za-z0-9_-]{43})"\))re")));
    // EXPECT does not stop the function, so a failed search still reaches this line; the match is
    // then empty and so is the answer, which the callers assert on.
    return token.size() > 1 ? token[1].str() : std::string();
}

// A page call with the session `token` and the JSON `body`.
testing::Response page_call(std::uint16_t port, const std::string& token, const std::string& name,
                            const std::string& body, int timeout_s = 10, bool* timed_out = nullptr) {
    // Sends what the page itself would: an Origin equal to the server's own address and the
    // session in its header. Unlike get, it leaves the status alone on a timeout and reports it
    // through timed_out, so a caller that cares has to pass a pointer.
    testing::RawConnection c(port, timeout_s);
    c.send("POST /call/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) + "\r\nX-Velqora-Session: " + token +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    return testing::parse_response(c.read_all(timed_out));
}

std::string percent_decoded(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A percent sign with fewer than two characters after it is copied as it stands. In
        // "a%20b" the sign is at 1, "20" gives character 32, a space, and i moves to 3 so that the
        // loop goes on at "b".
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Another process that opens `count` connections to each port and sends one byte a second on
// every other one, until it is killed: what would keep the slots from the page.
pid_t trickle(const std::vector<std::uint16_t>& ports, int count) {
    const pid_t pid = fork();
    // The parent, or a failed fork with -1, leaves here. The child does not return from this
    // function, so whoever called it has to kill and reap the pid.
    if (pid != 0) return pid;
    std::vector<int> fds;
    for (const auto port : ports) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Connections that fail are left out of the list, so fewer than count for a port is
            // possible and is not reported.
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) fds.push_back(fd);
        }
    }
    static const char head[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (std::size_t at = 0;; ++at) {
        // The step of 2 sends on the even entries and leaves the odd ones open and silent, so the
        // server meets slow senders and idle connections together.
        for (std::size_t i = 0; i < fds.size(); i += 2) {
            // The modulus leaves out the terminating zero and starts again at "GET" after the last
            // character. No blank line occurs in the text or across the wrap, so the request head
            // is never completed however long this runs.
            const char c = head[at % (sizeof head - 1)];
            // MSG_NOSIGNAL turns a write to a closed connection into an error result. The default
            // SIGPIPE would end this process and with it the load on the server.
            if (::send(fds[i], &c, 1, MSG_NOSIGNAL) < 0) {
                // Closed by the program: come back as another idle connection.
                ::close(fds[i]);
                fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
            }
        }
        ::sleep(1);
    }
}

TEST_F(ProgramTest, VersionIsOneLineAndOpensNothing) {
    const Result r = velqora({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Velqora Beta — versão de testes 0.9.0-beta.319\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(data)) << "no log, no data folder";
    EXPECT_FALSE(fs::exists(sim)) << "no machine";
}

TEST_F(ProgramTest, HelpAndExitCodesOfTheCommandLine) {
    Result r = velqora({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("--background"), std::string::npos);
    EXPECT_EQ(r.out.find("--driver-worker"), std::string::npos);
    // One case for each way to be wrong: an unknown option, a value left out, two values where
    // --session-guard takes three, a value of the wrong form, a value given to an option without
    // one, and a bare word.
    const std::vector<std::vector<std::string>> malformed = {
        {"--bogus"}, {"--resume-task"}, {"--session-guard", "1", "2"}, {"--display-watch", "ABC"}, {"--version=1"}, {"x"}};
    for (const auto& args : malformed) {
        r = velqora(args);
        // Code 2 stands for a command line that cannot be understood. A well-formed one whose
        // start-up fails gives 1, as in the test with the malformed watcher values.
        EXPECT_EQ(r.code, 2) << args[0];
        EXPECT_TRUE(r.out.empty()) << args[0];
    }
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(ProgramTest, HelperNamesAreRealFilesThatKeepTheirRole) {
    // The helpers are the same program under other file names, and the name narrows what it
    // accepts: --version gives 0 under the main name and 2 as Velqora-Driver.
    for (const char* name : {"Velqora-Driver", "Velqora-Recovery"}) {
        const fs::path helper = built.parent_path() / name;
        ASSERT_TRUE(fs::exists(helper)) << name;
        EXPECT_FALSE(fs::is_symlink(helper)) << name << ": a link would be resolved to the main name";
        EXPECT_EQ(fs::file_size(helper), fs::file_size(built)) << name;
    }
    struct Case {
        const char* exe;
        std::vector<std::string> args;
        int code;
        std::string out;  // what a role that ran (code 0) printed
    };
    // Each helper name is tried with no role, with a role or option that is not its own, and with
    // its own role. The built files are run directly, since the installation made by SetUp holds
    // the main name alone.
    const std::vector<Case> cases = {
        {"Velqora-Driver", {}, 2, ""},
        {"Velqora-Driver", {"--version"}, 2, ""},
        // The worker answers an empty request, as any other, with a reply and 0.
        {"Velqora-Driver", {"--driver-worker"}, 0,
         "{\"ok\": false, \"error\": \"Falha de comunica\\u00e7\\u00e3o com o driver.\"}\n"},
        {"Velqora-Recovery", {}, 2, ""},
        {"Velqora-Recovery", {"--driver-worker"}, 2, ""},
        // The display watcher with no trial on record returns at once, without a word.
        {"Velqora-Recovery", {"--display-watch", TOKEN}, 0, ""},
        {"Velqora-Recovery", {"--display-watch", TOKEN.substr(1)}, 2, ""},
    };
    for (const auto& c : cases) {
        const Result r = start(built.parent_path() / c.exe, c.args);
        EXPECT_EQ(r.code, c.code) << c.exe << " " << (c.args.empty() ? "" : c.args[0]) << "\n" << r.err;
        if (c.code == 1) {
            EXPECT_NE(r.err.find("ainda não está disponível"), std::string::npos) << r.err;
        }
        if (c.code == 0) {
            EXPECT_EQ(r.out, c.out) << c.exe << " " << c.args[0];
        }
    }
}

TEST_F(ProgramTest, PlainStartServesTheWindowAndEndsWhenAskedToClose) {
    const Result r = start_and_close({});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Velqora: http://127.0.0.1:"), std::string::npos) << r.out;
    const std::string log = read_file(data / "logs" / "velqora.log");
    EXPECT_NE(log.find("A interface principal terminou."), std::string::npos) << log;
    EXPECT_NE(log.find(" WARNING velqora: Plataforma linux: o Velqora é feito para Windows 10/11"), std::string::npos)
        << log;
    // The log of native failures is expected to be created at start-up and to be still empty after
    // a run that ended in order.
    EXPECT_TRUE(fs::exists(data / "logs" / "falha_nativa.log"));
    EXPECT_EQ(fs::file_size(data / "logs" / "falha_nativa.log"), 0u);
}

// Every PowerShell helper of the machine is held until the test lets them go: the launch
// address still comes out, and only then do the start-up's helpers (the reopening's clean-up,
// the boot identity, the watcher's launch) run and the session's record appear.
TEST_F(ProgramTest, TheLaunchAddressComesBeforeAnyHelperProcess) {
    const fs::path release = root / "release-helpers";
    {
        // The fault is stored with the simulated machine, so it reaches the program started later,
        // which opens the same folder. The scope closes this process's machine before that start.
        auto machine = platform::sim::SimPlatform::open(sim.string());
        platform::sim::Fault hold;
        hold.kind = "hold";
        hold.target = "powershell.exe";
        hold.value = release.string();
        // A high count, so that the first helpers do not use up the hold and let later ones
        // through.
        hold.count = 1000;
        machine->arm_fault(hold);
    }
    const pid_t pid = spawn(install / "velqora", {});
    const std::string address = wait_for_launch(pid);
    ASSERT_FALSE(address.empty()) << "no launch address while the helpers were held\n" << read_file(root / "stderr.txt");
    EXPECT_FALSE(fs::exists(data / "desktop_session.json")) << "the session begins after the helpers";

    { std::ofstream(release) << "go"; }
    bool began = false;
    // Polls for up to 60 seconds, because the record is written only after the released helpers
    // have run, at a moment the test cannot observe directly.
    for (int i = 0; i < 1200 && !began; ++i) {
        began = fs::exists(data / "desktop_session.json");
        if (!began) usleep(50 * 1000);
    }
    EXPECT_TRUE(began) << "the helpers ran once released";
    const Result r = close_program(pid);
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(ProgramTest, SecondProcessIsRefusedWhileTheFirstRunsAndAcceptedAfterItWasKilled) {
    hold_instance();
    // The holder is no window: nobody answers the request for it.
    Result r = velqora({});
    // Being refused is an ordinary outcome for the user, so the exit code is 0 and the difference
    // shows in the message alone.
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find(NO_ANSWER), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("início concluído"), std::string::npos);

    // The same refusal, but printed on standard output and kept out of standard error, so a start
    // without a user in front of it does not raise a message box.
    r = velqora({"--background"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, ALREADY_OPEN + "\n");
    EXPECT_EQ(r.err.find(ALREADY_OPEN), std::string::npos) << "no box with --background";

    kill_holder();
    r = start_and_close({});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Velqora: http://127.0.0.1:"), std::string::npos) << r.out;
}

TEST_F(ProgramTest, UnelevatedMachineFollowsTheElevationSteps) {
    // The machine is opened, changed and closed within this one statement; the setting stays in
    // its folder for the three starts that follow.
    platform::sim::SimPlatform::open(sim.string())->set_elevated(false);
    Result r = velqora({});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("A autorização foi cancelada ou não pôde ser iniciada."), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("início concluído"), std::string::npos);

    // The option tells the program that elevation has already been asked for, so it ends with the
    // other message instead of reporting a cancelled request again.
    r = velqora({"--elevation-attempted"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("Não foi possível confirmar o acesso de administrador."), std::string::npos) << r.err;

    r = velqora({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Velqora Beta — versão de testes 0.9.0-beta.319\n");
}

TEST_F(ProgramTest, MalformedWatcherValuesAreAFailedStartUpWithItsReport) {
    // Three values, so the count is right and the command line is accepted; "doze" then fails as a
    // process number while the role starts. That is why the code is 1 and not 2.
    const Result r = velqora({"--session-guard", "doze", "1.5", "t"});
    EXPECT_EQ(r.code, 1);
    const std::string report = read_file(local / "Velqora" / "logs" / "inicializacao.log");
    // Also proves that the report is not empty, without which the next check would pass on any
    // output, since an empty string is found everywhere.
    EXPECT_NE(report.find("RefusalError"), std::string::npos) << report;
    EXPECT_NE(r.err.find(report), std::string::npos);
}

TEST_F(ProgramTest, TheBrowsersCommandLineRedeemsNothing) {
    // A stand-in for Chromium that only tells its id and stays, as a browser window would.
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    const fs::path stand_in = bin / "chromium";
    {
        std::ofstream f(stand_in);
        // $$ is the shell's own process number, and the script does not replace itself, so the
        // number stays that of the browser process for as long as it loops.
        f << "#!/bin/sh\necho $$ > '" << (root / "browser.pid").string() << "'\nwhile :; do sleep 1; done\n";
    }
    fs::permissions(stand_in, fs::perms::owner_all);
    browser = stand_in.string();
    const pid_t program = spawn(install / "velqora", {});
    pid_t shown = -1;
    for (int i = 0; i < 1200 && shown <= 0; ++i) {
        const std::string text = read_file(root / "browser.pid");
        // The number is taken only once its newline has arrived. Without that, a read in the
        // middle of the write could turn 12345 into 123 and point the test at another process.
        if (!text.empty() && text.back() == '\n') shown = std::stoi(text);
        int status = 0;
        // A program that ends before it opens the browser would otherwise cost the full wait of 60
        // seconds; here the test stops at once and shows its error output.
        ASSERT_NE(waitpid(program, &status, WNOHANG), program) << read_file(root / "stderr.txt");
        if (shown <= 0) usleep(50 * 1000);
    }
    ASSERT_GT(shown, 0) << "the browser never started";

    // What any process of any user can read.
    std::vector<std::string> args;
    {
        const std::string cmdline = read_file("/proc/" + std::to_string(shown) + "/cmdline");
        std::string arg;
        // In /proc every argument ends with a zero byte, the last one too, so pushing at each zero
        // collects them all and keeps arguments with spaces whole.
        for (const char c : cmdline) {
            if (c == '\0') {
                args.push_back(arg);
                arg.clear();
            } else {
                arg += c;
            }
        }
    }
    std::string launch_file;
    for (const auto& a : args) {
        EXPECT_EQ(a.find("code="), std::string::npos) << a;
        EXPECT_EQ(a.find("127.0.0.1"), std::string::npos) << a;
        if (a.rfind("--app=file://", 0) == 0) launch_file = percent_decoded(a.substr(std::string("--app=file://").size()));
    }
    ASSERT_FALSE(launch_file.empty()) << "the browser opens the launch file";

    // The file and its folder (the browser's fresh profile) are this user's alone.
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link in place of the file would fail the
    // regular-file check instead of being followed.
    ASSERT_EQ(lstat(launch_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(lstat(fs::path(launch_file).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::smatch m;
    const std::string page = read_file(launch_file);
    ASSERT_TRUE(std::regex_search(page, m, std::regex(R"re(location\.replace\("(http://127\.0\.0\.1:[0-9]+/launch\?code=[A-Za-z0-9_-]{43})"\))re")))
        << page;
    const auto [port, target] = split_address(m[1].str());

    // Everything on the command line that could be a code redeems nothing.
    const std::regex word("[A-Za-z0-9_-]{16,}");
    // These attempts have to come before the real code is redeemed. Afterwards a code found on the
    // command line would be refused for being spent, and the check would prove nothing.
    for (const auto& a : args) {
        for (auto it = std::sregex_iterator(a.begin(), a.end(), word); it != std::sregex_iterator(); ++it) {
            EXPECT_EQ(get(port, "/launch?code=" + it->str()).status, 403) << it->str();
        }
    }
    // The browser, which reads the file, gets the page once; the file is gone after.
    const auto r = get(port, target, "Sec-Fetch-Site: cross-site\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("id=\"shell\""), std::string::npos);
    EXPECT_FALSE(fs::exists(launch_file)) << "the spent code's file is removed";
    EXPECT_EQ(get(port, target).status, 403) << "the code works one time";

    const Result end = close_program(program);
    EXPECT_EQ(end.code, 0) << end.err;
    // Signal 0 delivers nothing and tells only whether the process still exists; a result other
    // than 0 means that it is gone.
    EXPECT_NE(kill(shown, 0), 0) << "the browser the program started was ended with it";
    EXPECT_FALSE(fs::exists(fs::path(launch_file).parent_path())) << "the profile goes with the window";
}

// The way back in: a second start asks the running program for its window. Without a browser
// the running program prints a fresh launch address (the code never passes through the second
// start), which opens the same program's page; the page already open keeps working meanwhile.
TEST_F(ProgramTest, ASecondStartHasTheRunningProgramPrintAFreshLaunchAddress) {
    const pid_t program = spawn(install / "velqora", {});
    const std::string first = wait_for_launch(program);
    ASSERT_FALSE(first.empty()) << read_file(root / "stderr.txt");
    const auto [port, target] = split_address(first);
    // port is copied under its own name because C++17 does not let a lambda capture a structured
    // binding directly. The same form appears in the other tests that call the page.
    const auto session_of = [port = port](const std::string& launch_target) { return page_session(port, launch_target); };
    const auto call_with = [port = port](const std::string& token) {
        return page_call(port, token, "frontend_event", R"({"args": ["menu_slow"]})");
    };
    const std::string page_session = session_of(target);
    ASSERT_FALSE(page_session.empty());
    EXPECT_EQ(call_with(page_session).body, R"({"ok":true,"data":true})");

    // Returns when the second process has ended, while the first goes on running. What the first
    // printed in answer is then read from its own output file.
    const Result second = second_start({});
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_NE(second.err.find(NEW_ADDRESS), std::string::npos) << second.err;
    EXPECT_EQ(second.out.find("http://"), std::string::npos) << "the second start never holds a code: " << second.out;
    EXPECT_EQ(second.err.find("http://"), std::string::npos) << second.err;

    const std::string fresh = wait_for_launch(program, 2);
    ASSERT_FALSE(fresh.empty()) << read_file(root / "stdout.txt");
    const auto [fresh_port, fresh_target] = split_address(fresh);
    EXPECT_EQ(fresh_port, port) << "the same program's page";
    EXPECT_NE(fresh_target, target) << "a fresh code";
    // The page already open keeps working while the fresh address waits to be used.
    EXPECT_EQ(call_with(page_session).body, R"({"ok":true,"data":true})");
    // The first address stays spent; the fresh one opens the page.
    EXPECT_EQ(get(port, target, "Sec-Fetch-Site: none\r\n").status, 403);
    const std::string reopened = session_of(fresh_target);
    ASSERT_FALSE(reopened.empty());
    EXPECT_EQ(call_with(reopened).body, R"({"ok":true,"data":true})");

    // A start with Windows asks for nothing.
    const Result background = second_start({"--background"});
    EXPECT_EQ(background.code, 0) << background.err;
    EXPECT_EQ(background.out, ALREADY_OPEN + "\n");
    const std::string log = read_file(data / "logs" / "velqora.log");
    EXPECT_NE(log.find("Outra inicialização pediu a janela: novo endereço de abertura mostrado."), std::string::npos)
        << log;

    const Result end = close_program(program);
    EXPECT_EQ(end.code, 0) << end.err;
}

TEST_F(ProgramTest, IdleSocketsOfAnotherProcessLockNeitherThePageNorTheVideoOut) {
    fs::create_directories(install / "assets" / "videos");
    {
        std::ofstream f(install / "assets" / "videos" / "antes-depois.mp4", std::ios::binary);
        // The bytes repeat every 251 and the file is written before the program starts. 300000
        // bytes leave plenty of room for the range requested below.
        for (int i = 0; i < 300000; ++i) f.put(static_cast<char>(i % 251));
    }
    const pid_t program = spawn(install / "velqora", {});
    const std::string address = wait_for_launch(program);
    ASSERT_FALSE(address.empty()) << read_file(root / "stderr.txt");
    const auto [port, target] = split_address(address);
    // The launch, as the user's browser makes it: the page, its session and its video address.
    const auto launch = get(port, target, "Sec-Fetch-Site: none\r\n");
    ASSERT_EQ(launch.status, 200);
    std::smatch token, video;
    // Session and video address are taken from the same response. page_session would return the
    // first alone, and a second launch request would find the code already spent.
    ASSERT_TRUE(std::regex_search(launch.body, token, std::regex(R"re(sessionStorage\.setItem\("velqora\.session", "([A-Za-z0-9_-]{43})"\))re")));
    ASSERT_TRUE(std::regex_search(launch.body, video, std::regex(R"re(src="(http://127\.0\.0\.1:[0-9]+/[A-Za-z0-9_-]{43}/antes-depois\.mp4)")re")));
    const auto [video_port, video_target] = split_address(video[1].str());

    // 20 connections to the page's port and 20 to the video's, 40 in all, half of them sending a
    // byte each second.
    const pid_t attacker = trickle({port, video_port}, 20);
    ASSERT_GT(attacker, 0);
    usleep(500 * 1000);  // let its sockets take every slot
    // Within the head's deadline and a second, whatever the other process does.
    const int bound = static_cast<int>(web_host::HEAD_TIMEOUT_S) + 1;
    bool timed_out = false;
    const auto call = page_call(port, token[1].str(), "frontend_event", R"({"args": ["menu_slow"]})", bound, &timed_out);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(call.body, R"({"ok":true,"data":true})");
    const auto range = get(video_port, video_target, "Range: bytes=1000-1999\r\n", bound);
    EXPECT_EQ(range.status, 206);
    // Both ends of a byte range are included, so 1000-1999 is 1999 - 1000 + 1 = 1000 bytes.
    EXPECT_EQ(range.body.size(), 1000u);

    kill(attacker, SIGKILL);
    waitpid(attacker, nullptr, 0);
    const Result end = close_program(program);
    EXPECT_EQ(end.code, 0) << end.err;
}

// ---- how a run ends, as the next start sees it ----

// The program with its watcher beside it, on a machine where a power plan was switched before it
// started (what the user applied in an earlier run, kept by the setting).
class SessionEndTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // A skip in the base SetUp returns from that function alone. Without this check the code
        // below would go on with empty paths.
        if (IsSkipped()) return;
        std::error_code ec;
        fs::create_hard_link(built.parent_path() / "Velqora-Recovery", install / "Velqora-Recovery", ec);
        if (ec) fs::copy_file(built.parent_path() / "Velqora-Recovery", install / "Velqora-Recovery");
        machine = platform::sim::SimPlatform::open(sim.string());
        // Read before the power saver plan is applied, since this is the plan that a recovery has
        // to bring back.
        original = active_plan();
        with_bridge([this](DesktopAPI& api) { (void)api.power().apply(api.power().preview(Json(SAVER))); });
        ASSERT_EQ(active_plan(), SAVER);
    }
    void TearDown() override {
        // The watcher is started by the program and is not a child of this process, so it can be
        // signalled but not reaped here. The probe with signal 0 skips one that has already ended.
        if (watcher > 0 && kill(watcher, 0) == 0) kill(watcher, SIGKILL);
        ProgramTest::TearDown();
    }

    // Builds a settings store and a bridge over the program's own data folder and destroys them
    // before returning, so body must not keep the reference. Each call therefore starts from what
    // is on disk, as a new process would.
    void with_bridge(const std::function<void(DesktopAPI&)>& body) {
        SettingsStore settings(*machine, (data / "settings.json").string());
        BridgeOptions options;
        options.data_dir = data.string();
        DesktopAPI api(*machine, settings, options);
        body(api);
    }
    void set_keep(int keep) {
        SettingsStore settings(*machine, (data / "settings.json").string());
        settings.set("keep_adjustments", Json(keep));
    }
    // The next start of the window, in this process: what its session guard and the
    // previous-session recovery make of the last run.
    void next_start(const std::function<void(DesktopAPI&)>& check) {
        with_bridge([&](DesktopAPI& api) {
            session_guard::GuardOptions o;
            o.executable = (install / "velqora").string();
            o.program_dir = install.string();
            // Answers with a made-up process number instead of starting anything, so the simulated
            // next start leaves no real watcher behind.
            o.launch = [](const std::vector<std::string>&, const std::string&, const Json&) { return 1u; };
            session_guard::SessionGuard guard(api, std::move(o));
            // begin comes first, then the recovery, then the test's checks, so that they see the
            // state a user would meet after the start. finish comes last and closes the session
            // that begin opened.
            guard.begin();
            (void)api.recover_previous_session();
            check(api);
            // And it ends with an authorised exit, so that the program's next start is not a
            // crash of this one.
            api.stop_accepting(true);
            guard.finish();
        });
    }
    std::string active_plan() { return machine->read_state()["power"].value("active_plan", ""); }
    // Three answers: null when there is no record, the record itself, or a plain string when it
    // cannot be read. Since the last is not an object, a poll that fails to read the record simply
    // tries again.
    Json record() {
        try {
            const auto r = session_guard::read_record(*machine, data.string(), session_guard::RECORD_FILE);
            return r ? *r : Json();
        } catch (const std::exception&) {
            return Json("(unreadable)");
        }
    }
    // Starts the program and waits for its launch address and its watcher.
    pid_t start_program() {
        const pid_t pid = spawn(install / "velqora", {});
        EXPECT_FALSE(wait_for_launch(pid).empty()) << read_file(root / "stderr.txt");
        // The session's record and its watcher come right after the launch address.
        std::string token;
        // The loop does nothing when watcher is already set, so a test that starts the program a
        // second time has to reset it to -1 first.
        for (int i = 0; i < 600 && watcher <= 0; ++i) {
            const Json r = record();
            // A record in another state belongs to an earlier session, and its token is ignored.
            // The empty token makes process_with answer -1, so the loop waits for the new record.
            token = r.is_object() && r.value("state", "") == session_guard::STATE_ACTIVE ? r.value("token", "") : "";
            watcher = process_with(token);
            if (watcher <= 0) usleep(50 * 1000);
        }
        EXPECT_EQ(token.size(), 64u) << record().dump();
        EXPECT_GT(watcher, 0) << "no watcher runs for this session";
        return pid;
    }
    // The process whose command line holds `word`.
    static pid_t process_with(const std::string& word) {
        if (word.empty()) return -1;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            // Only the entries of /proc with all-digit names are processes. One that ends during
            // the walk gives an empty command line and does not match.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmdline = read_file(entry.path() / "cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (cmdline.find("--session-guard") != std::string::npos && cmdline.find(word) != std::string::npos) {
                return static_cast<pid_t>(std::stoi(name));
            }
        }
        return -1;
    }
    bool watcher_gone() {
        // 1800 polls of 50 ms, 90 seconds, because a watcher that restores settings has work to do
        // before it ends.
        for (int i = 0; i < 1800; ++i) {
            if (kill(watcher, 0) != 0) return true;
            // The process name stands in parentheses and may itself hold spaces or a closing one,
            // so the last ')' is looked for and the state is two characters on. In "4321 (name) Z
            // 1" that is 'Z', a process that has ended and waits to be reaped, which counts as
            // gone although signal 0 still finds it.
            const std::string stat = read_file("/proc/" + std::to_string(watcher) + "/stat");
            const auto close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
            usleep(50 * 1000);
        }
        return false;
    }

    const std::string SAVER{services::diagnosis::GUID_POWER_SAVER};
    std::unique_ptr<platform::sim::SimPlatform> machine;
    std::string original;
    pid_t watcher = -1;
};

TEST_F(SessionEndTest, TheTerminalEndsTheSessionInOrderAndTheSettingDecidesAtTheNextStart) {
    struct Case {
        int keep;
        bool kept;
    };
    for (const Case c : {Case{1, true}, Case{0, false}}) {
        SCOPED_TRACE(c.keep);
        // The program itself runs with the setting on in both rounds; the value under test is
        // written after it has ended. The outcome is therefore decided by what the next start
        // reads, not by how the run closed.
        set_keep(1);
        with_bridge([&](DesktopAPI& api) {
            // Applying again is skipped while a change is still pending, as it is after a round
            // that kept the plan.
            if (api.power().pending().is_null()) (void)api.power().apply(api.power().preview(Json(SAVER)));
        });
        ASSERT_EQ(active_plan(), SAVER);
        // Forgets the watcher of the round before; otherwise start_program would take the old
        // number for the new one.
        watcher = -1;
        const pid_t program = start_program();
        const Result end = close_program(program);
        EXPECT_EQ(end.code, 0) << end.err;
        const Json r = record();
        EXPECT_EQ(r.value("state", ""), session_guard::STATE_SHUTDOWN) << r.dump();
        // The defaults given here and on the next check are the opposite of what is expected, so a
        // record without the field fails instead of passing by chance.
        EXPECT_EQ(r.value("system_shutdown", false), true) << r.dump();
        EXPECT_EQ(r.value("restart_requested", true), false) << r.dump();
        // The comparisons below mean something only after the watcher has ended; before that, an
        // unchanged record could just be one it had not reached yet.
        ASSERT_TRUE(watcher_gone());
        EXPECT_EQ(record(), r) << "the watcher wrote nothing";
        EXPECT_EQ(active_plan(), SAVER) << "the watcher restored nothing";
        EXPECT_FALSE(fs::exists(data / session_guard::NOTICE_FILE));

        set_keep(c.keep);
        next_start([&](DesktopAPI& api) {
            EXPECT_FALSE(api.recovery_notice()) << api.recovery_notice()->dump();
            EXPECT_FALSE(api.resume_after_restart());
            EXPECT_FALSE(api.preserve_after_crash());
            EXPECT_EQ(active_plan() == SAVER, c.kept);
            EXPECT_EQ(api.power().pending().is_null(), !c.kept);
        });
    }
}

TEST_F(SessionEndTest, AKilledProgramIsRestoredByItsWatcher) {
    const pid_t program = start_program();
    // SIGKILL cannot be handled, so the program writes no end state and the record still says
    // active. That is what separates this run from one closed with SIGTERM.
    kill(program, SIGKILL);
    (void)finish(program);
    // The restored state and plan are the watcher's work, so they are checked after it has ended
    // and before next_start could do any recovery of its own.
    ASSERT_TRUE(watcher_gone());
    EXPECT_EQ(record().value("state", ""), session_guard::STATE_RESTORED) << record().dump();
    EXPECT_EQ(active_plan(), original);
    next_start([&](DesktopAPI& api) {
        ASSERT_TRUE(api.recovery_notice());
        EXPECT_EQ((*api.recovery_notice())["message"], session_guard::RESTORED_ALL);
        EXPECT_TRUE(api.power().pending().is_null());
    });
}

// Windows refuses both ways of starting the watcher: the page hears of it in its start-up
// payload, its requests go on (the notice is the warning), no watcher runs, and a program then
// killed is recovered by the next start instead.
TEST_F(SessionEndTest, AWatcherThatCannotStartIsToldToThePageAndTheNextStartRecovers) {
    // One fault for each way of launching, since a single refused script would leave the other to
    // start the watcher. The value 2 comes back in the notice as "WMI 2".
    for (const char* script : {session_guard::CIM_LAUNCH_SCRIPT, session_guard::WMI_LAUNCH_SCRIPT}) {
        platform::sim::Fault refused;
        refused.kind = "fail_write";
        refused.target = std::string("wmi:") + script;
        refused.value = 2;
        machine->arm_fault(refused);
    }
    const pid_t program = spawn(install / "velqora", {});
    const std::string address = wait_for_launch(program);
    ASSERT_FALSE(address.empty()) << read_file(root / "stderr.txt");
    const auto [port, target] = split_address(address);
    const std::string token = page_session(port, target);
    ASSERT_FALSE(token.empty());
    const auto call = [&, port = port](const std::string& name, const std::string& body) {
        // 60 seconds instead of the usual 10, because the bootstrap answer is held until the start
        // of the watcher has been tried.
        return jsonutil::parse(page_call(port, token, name, body, 60).body);
    };
    // The start-up payload waits for the watcher's start, here its failure.
    const Json payload = call("bootstrap", R"({"args": []})");
    ASSERT_EQ(payload.value("ok", false), true) << payload.dump();
    const Json notice = payload["data"]["recovery_notice"];
    ASSERT_TRUE(notice.is_object()) << payload.dump();
    EXPECT_EQ(notice["message"], std::string(session_guard::LAUNCH_FAILED_START) + "Acesso negado pelo Windows (WMI 2)." +
                                     session_guard::LAUNCH_FAILED_END);
    EXPECT_EQ(notice["preserved"], true);
    // A change request is the bridge's to answer, not held back by the start-up.
    const Json change = call("apply_plan", R"({"args": [null, false]})");
    // The plan is null on purpose: whether the bridge accepts it does not matter, as long as the
    // answer is not the one given while the start-up is pending.
    EXPECT_NE(change.value("error", ""), std::string(web_app::STARTUP_PENDING)) << change.dump();
    const Json r = record();
    EXPECT_EQ(r.value("state", ""), session_guard::STATE_ACTIVE) << r.dump();
    EXPECT_EQ(process_with(r.value("token", "")), -1) << "no watcher runs";

    kill(program, SIGKILL);
    (void)finish(program);
    // Checked before next_start, to show that the plan was still switched after the kill and that
    // the recovery below is what puts it back.
    EXPECT_EQ(active_plan(), SAVER) << "nothing restored without a watcher";
    next_start([&](DesktopAPI& api) {
        ASSERT_TRUE(api.recovery_notice());
        EXPECT_EQ((*api.recovery_notice())["message"], session_guard::RESTORED_ALL);
        EXPECT_EQ(active_plan(), original);
    });
}

TEST_F(SessionEndTest, TheWatcherMeetingADamagedRecordLogsItAndLeavesANoticeWithoutAWindow) {
    // A window process that is already gone: the watcher goes straight to the record.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    // Reaping removes the last trace of the child, so its number no longer names a process when
    // the watcher looks for it.
    waitpid(gone, nullptr, 0);
    struct Case {
        const char* what;
        std::string text;
    };
    // Each record is wrong in a single way: JSON cut off in the middle, a valid object padded with
    // spaces beyond the size limit, and valid JSON that is a string and not an object.
    const std::vector<Case> cases = {
        {"invalid", "{\"state\": \"active\", "},
        {"oversized", "{\"state\": \"active\"}" + std::string(session_guard::MAX_FILE_BYTES, ' ')},
        {"not an object", "\"active\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Notice and log of the round before are removed, so that what is found below was written
        // in this one.
        fs::remove(data / session_guard::NOTICE_FILE);
        fs::remove(data / "logs" / "velqora.log");
        {
            std::ofstream f(data / session_guard::RECORD_FILE, std::ios::binary | std::ios::trunc);
            f << c.text;
        }
        // The values are well formed, a number, a time and 64 characters, so the role starts
        // normally and the damaged record is the one thing it stumbles on.
        const Result r = start(install / "Velqora-Recovery",
                               {"--session-guard", std::to_string(gone), "1700000000.5", std::string(64, 'e')});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("Não foi possível iniciar"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(local / "Velqora" / "logs" / "inicializacao.log")) << "no start-up report";
        EXPECT_TRUE(machine->read_state().value("notices", Json::array()).empty()) << "no box";
        const std::string log = read_file(data / "logs" / "velqora.log");
        EXPECT_NE(log.find("Registro da sessão ilegível para o guardião independente"), std::string::npos) << log;
        const auto notice = session_guard::read_record(*machine, data.string(), session_guard::NOTICE_FILE);
        ASSERT_TRUE(notice);
        EXPECT_EQ((*notice)["message"], session_guard::WATCHER_FAILED);
        // The watcher must leave the damaged record byte for byte as it was, and the check below
        // shows that it changed no plan on the strength of it.
        EXPECT_EQ(read_file(data / session_guard::RECORD_FILE), c.text) << "left for the next start";
        EXPECT_EQ(active_plan(), SAVER);
    }
}

}  // namespace
}  // namespace velqora
