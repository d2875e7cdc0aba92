// The crash watcher's detached start on the simulated machine: Win32_Process.Create through CIM
// ("session_guard.launch_cim") or WMI ("session_guard.launch_wmi"). Our own programs are real, so
// the command line is carried out for real: the program starts in a session of its own through a
// double fork, so that it is no child of the window process and outlives it, with the launcher's
// environment and the payload's variables over it - as Win32_ProcessStartup.EnvironmentVariables
// hands them to a process that WMI starts. Windows paths in the command line and the working
// folder stand for their host folders on the simulated drive.
//
// Each script prints what Windows PowerShell 5.1 prints for [ordered]@{ code = [int]...;
// pid = [int]... } through ConvertTo-Json -Compress: {"code":0,"pid":1234}.
//
// Faults: "fail_write" of "wmi:<script name>" makes that script answer Create's return value
// `value` (2, 3, 9, 21...) with pid 0; without a value the script fails (exit 1, as an exception
// of Invoke-CimMethod ends it under the prelude).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "velqora/base/command_line.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/platform/sim/winpath.hpp"

extern char** environ;

namespace velqora::platform::sim {

namespace {

// Create's return value for a path that does not exist.
constexpr int PATH_NOT_FOUND = 9;

SpawnResult answered(int exit_code, const std::string& out, const std::string& err = {}) {
    SpawnResult r;
    r.started = true;
    r.exit_code = exit_code;
    r.out = out;
    r.err = err;
    return r;
}

SpawnResult create_answer(long long code, long long pid) {
    return answered(0, "{\"code\":" + std::to_string(code) + ",\"pid\":" + std::to_string(pid) + "}\r\n");
}

std::string host_of(SimPlatform& machine, const std::string& path) {
    if (!looks_like_windows_path(path)) return path;
    try {
        return machine.host_path(path);
    } catch (const std::exception&) {
        return {};
    }
}

// Starts `argv` in `cwd` with `environment`, in a new session, as a grandchild that nobody here
// waits for; its id, or -1. Everything the children run between fork and exec is prepared first.
long long start_detached(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::vector<std::string>& environment) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const long max_fd = std::max(256L, ::sysconf(_SC_OPEN_MAX));

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            for (long fd = 3; fd < max_fd; ++fd) ::close(static_cast<int>(fd));
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        const long long id = grandchild;
        (void)!::write(report[1], &id, sizeof id);
        ::_exit(0);
    }
    ::close(report[1]);
    long long id = -1;
    ssize_t got;
    do {
        got = ::read(report[0], &id, sizeof id);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof id) ? id : -1;
}

ScriptHandler launch_handler(const std::string& name) {
    return [name](SimContext& context, const ScriptRequest& request) -> SpawnResult {
        if (const auto fault = context.machine.consume_fault("fail_write", "wmi:" + name)) {
            if (fault->value.is_number_integer()) return create_answer(fault->value.get<long long>(), 0);
            return answered(1, {}, "Invoke-CimMethod : Generic failure\r\n");
        }
        const Json& data = request.data;
        const std::vector<std::string> words = command_line::split(data.value("command", ""));
        if (words.empty()) return create_answer(21, 0);
        std::vector<std::string> argv = words;
        argv[0] = host_of(context.machine, words[0]);
        const std::string cwd = host_of(context.machine, data.value("cwd", ""));
        struct stat st {};
        if (argv[0].empty() || ::stat(argv[0].c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::access(argv[0].c_str(), X_OK) != 0) {
            return create_answer(PATH_NOT_FOUND, 0);
        }
        if (cwd.empty() || ::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return create_answer(PATH_NOT_FOUND, 0);
        // The launcher's environment, then the payload's variables over it.
        std::map<std::string, std::string> variables;
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos && eq > 0) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        if (const auto extra = data.find("environment"); extra != data.end() && extra->is_object()) {
            for (const auto& [key, value] : extra->items()) {
                if (value.is_string()) variables[key] = value.get<std::string>();
            }
        }
        std::vector<std::string> environment;
        for (const auto& [key, value] : variables) environment.push_back(key + "=" + value);
        const long long pid = start_detached(argv, cwd, environment);
        if (pid <= 0) return create_answer(8, 0);  // "unknown failure"
        return create_answer(0, pid);
    };
}

}  // namespace

void register_launch_scripts(ScriptTable& table) {
    for (const char* name : {"session_guard.launch_cim", "session_guard.launch_wmi"}) table.add(name, launch_handler(name));
}

}  // namespace velqora::platform::sim
