// The program's start on the simulated gaming desktop until it prints its launch address
// (VELQORA_BROWSER=none), and from SIGTERM until it has ended, each against a bare loopback
// Boost.Beast server started and stopped the same way, in turns with it. The machine and data
// folders are kept between starts (the first, untimed start creates them), as on a user's PC;
// the idle program's wake-ups per second are counted over 3 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/host_platform.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Started {
    pid_t pid = -1;
    int out = -1;
    Clock::time_point at;
};

Started start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("VELQORA_", 0) == 0) continue;
        env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    Started s;
    s.at = Clock::now();
    s.pid = ::fork();
    if (s.pid == 0) {
        ::dup2(pipe_fds[1], 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        ::close(pipe_fds[0]);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    s.out = pipe_fds[0];
    return s;
}

// Seconds until a line with `marker` came out; throws when the program ended or took 60 s.
double until_printed(Started& s, const std::string& marker) {
    std::string seen;
    char buffer[4096];
    while (seen.find(marker) == std::string::npos || seen.find('\n', seen.find(marker)) == std::string::npos) {
        pollfd p{s.out, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) throw std::runtime_error("no launch address within 60 s");
        const ssize_t n = ::read(s.out, buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error("the program ended before its launch address: " + seen);
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return std::chrono::duration<double>(Clock::now() - s.at).count();
}

// Seconds from SIGTERM to the process's end.
double until_stopped(Started& s) {
    const auto asked = Clock::now();
    ::kill(s.pid, SIGTERM);
    int status = 0;
    while (::waitpid(s.pid, &status, WNOHANG) == 0) {
        if (Clock::now() - asked > std::chrono::seconds(30)) {
            ::kill(s.pid, SIGKILL);
            ::waitpid(s.pid, &status, 0);
            ::close(s.out);
            throw std::runtime_error("the program did not end within 30 s of SIGTERM");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double took = std::chrono::duration<double>(Clock::now() - asked).count();
    ::close(s.out);
    return took;
}

// A start of the program that reaches its launch address, and how long that took. A start that
// finds the single instance still taken - the crash watcher of the previous start holds it for
// a moment after that one ended - ends at once and is tried again.
std::pair<Started, double> start_window(const std::vector<std::string>& env) {
    for (int attempt = 0;; ++attempt) {
        Started s = start({VELQORA_PROGRAM}, env);
        try {
            const double took = until_printed(s, "Velqora: http://");
            return {s, took};
        } catch (const std::runtime_error&) {
            ::waitpid(s.pid, nullptr, 0);
            ::close(s.out);
            if (attempt == 200) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

struct Folders {
    velqora::bench::ScratchDir dir;
    std::vector<std::string> env() const {
        return {"VELQORA_BROWSER=none", "VELQORA_DATA_DIR=" + dir.path() + "/data", "VELQORA_SIM_DIR=" + dir.path() + "/sim",
                "VELQORA_SIM_MACHINE=gaming-desktop", "LOCALAPPDATA=" + dir.path() + "/local"};
    }
};

Folders& folders() {
    static Folders f;
    static const bool created = [] {
        auto [first, took] = start_window(f.env());
        (void)took;
        (void)until_stopped(first);
        return true;
    }();
    (void)created;
    return f;
}

// The median of `values` (not empty).
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The program and the bare server started in turns, one of each an iteration, so that both meet
// the same machine: the bare server's own time went from 1.6 to 3.3 ms between runs seconds
// apart, so their medians measured one after the other gave ratios from 2 to 4.8 for one program.
// The iteration's time is the program's; the counters are the bare server's median and the
// median of the iterations' ratios ("ratio_to_bare").
template <typename Measure>
void in_turns(benchmark::State& state, Measure measure) {
    std::vector<double> bare, ratios;
    for (auto _ : state) {
        const double b = measure(false);
        const double p = measure(true);
        state.SetIterationTime(p);
        bare.push_back(b);
        ratios.push_back(p / b);
    }
    if (bare.empty()) return;
    state.counters["bare_ms"] = 1000 * median(bare);
    state.counters["ratio_to_bare"] = median(ratios);
}

// Start to printed launch address.
void program_address(benchmark::State& state) {
    Folders& f = folders();
    in_turns(state, [&f](bool program) {
        if (!program) {
            Started s = start({VELQORA_BARE_SERVER}, {});
            const double took = until_printed(s, "Bare: http://");
            (void)until_stopped(s);
            return took;
        }
        auto [s, took] = start_window(f.env());
        (void)until_stopped(s);
        return took;
    });
}

// SIGTERM to the process's end, once the address is out.
void program_stop(benchmark::State& state) {
    Folders& f = folders();
    in_turns(state, [&f](bool program) {
        if (!program) {
            Started s = start({VELQORA_BARE_SERVER}, {});
            (void)until_printed(s, "Bare: http://");
            return until_stopped(s);
        }
        auto [s, took] = start_window(f.env());
        (void)took;
        return until_stopped(s);
    });
}

// Voluntary context switches of every thread of `pid`: how often its threads woke to wait again.
double wakeups(pid_t pid) {
    double total = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stod(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// The started program left alone for 3 s once its start-up settled: counter "wakeups_per_s".
void program_idle(benchmark::State& state) {
    Folders& f = folders();
    double rate = 0;
    for (auto _ : state) {
        auto [s, started] = start_window(f.env());
        (void)started;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto from = Clock::now();
        const double before = wakeups(s.pid);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double after = wakeups(s.pid);
        const double watched = std::chrono::duration<double>(Clock::now() - from).count();
        state.SetIterationTime(watched);
        rate = (after - before) / watched;
        (void)until_stopped(s);
    }
    state.counters["wakeups_per_s"] = rate;
}

}  // namespace

BENCHMARK(program_idle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(program_address)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(program_stop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
