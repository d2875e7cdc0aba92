/*
 * Starts other programs as child processes and reports what the desktop offers for showing a page.
 * Child::start takes a program path and returns a PosixChild holding the pid. Its wait blocks
 * until the program ends but leaves the process entry in place; release then collects it. After
 * release the system may reuse the pid, so stop and kill belong before it.
 */
#include "velqora/host/browser.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velqora::browser {

namespace {

class PosixChild final : public Child {
public:
    explicit PosixChild(pid_t pid) : pid_(pid) {}
    void wait() override {
        siginfo_t info{};
        // WNOWAIT leaves the ended child uncollected, which keeps its pid reserved until release.
        // A signal arriving during the wait just restarts it.
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    // Blocks until the child ends if it is still running.
    void release() override {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    void stop() override { ::kill(pid_, SIGTERM); }
    void kill() override { ::kill(pid_, SIGKILL); }

private:
    pid_t pid_;
};

}  // namespace

const char* default_opener() { return "xdg-open"; }

std::optional<std::string> find_on_path(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    std::string_view rest(path ? path : "/usr/local/bin:/usr/bin:/bin");
    while (true) {
        const auto colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        // Empty and relative entries are skipped, so the current folder is not searched:
        // "/usr/bin::bin" looks in /usr/bin alone.
        if (!dir.empty() && dir.front() == '/') {
            const std::string candidate = dir + "/" + name;
            struct stat st {};
            // The regular-file test is needed because folders usually pass the X_OK check too.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

bool system_browser_only() { return false; }

std::optional<std::string> system_browser() { return std::nullopt; }

bool desktop_available() {
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(var);
        if (v && *v) return true;
    }
    return false;
}

bool running_as_root() { return ::geteuid() == 0; }

// A window of another program has no owner this program could ask here.
bool can_minimise() { return false; }

void set_web_view_background(const std::string&) {}

std::unique_ptr<Child> Child::start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings' own storage, so argv_text must be complete before this
    // loop and outlive the spawn.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 puts the child in a new process group of its own, so Ctrl+C in this program's
    // terminal does not reach it.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so rc is reported, not errno.
    if (rc != 0) throw std::runtime_error("posix_spawn falhou (" + std::to_string(rc) + ")");
    return std::make_unique<PosixChild>(pid);
}

}  // namespace velqora::browser
