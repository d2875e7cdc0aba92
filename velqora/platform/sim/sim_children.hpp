#pragma once
// Simulated Windows programs while they run. Each gets an entry in the machine's process table
// for the time it runs, so that identity() and terminate() - in this process or in another one
// of the run, such as the crash watcher - see it as Windows would show the real program.
#include <cstdint>
#include <string>
#include <vector>

#include "velqora/platform/sim/store.hpp"

namespace velqora::platform::sim {

// Simulated processes - the image's and the simulated tools and helpers while they run - have
// ids from here up. Linux never gives a process an id this high (it is PID_MAX_LIMIT, the
// ceiling of /proc/sys/kernel/pid_max), so the machine's table and the real processes of the run
// (this program, its children, the crash watcher) can never name the same id.
inline constexpr std::uint32_t SIMULATED_PID_BASE = 4194304;

class SimulatedChild {
public:
    // `argv` starts with the program's Windows path; `creation_time` is a FILETIME.
    SimulatedChild(Store& store, const std::vector<std::string>& argv, std::uint64_t creation_time);
    ~SimulatedChild();
    SimulatedChild(const SimulatedChild&) = delete;
    SimulatedChild& operator=(const SimulatedChild&) = delete;

    std::uint32_t pid() const { return pid_; }
    // The program has ended: its entry leaves the table (once; the destructor does it otherwise).
    void end();

private:
    Store& store_;
    std::uint32_t pid_ = 0;
    std::uint64_t creation_time_ = 0;
    bool ended_ = false;
};

// Enters a running simulated program in the state's process table under the next free id and
// returns that id. `command_line` is the whole command line, as the table shows it.
std::uint32_t list_simulated_program(Json& state, const std::string& image_path, const std::string& command_line,
                                     std::uint64_t creation_time, bool elevated = false);

// The first entry of the state's process table with id `pid`, or null. Looked up through an
// index of the table kept per thread and checked against the entry it names, so that reading
// every process of a long table stays linear.
const Json* listed_process(const Json& state, std::uint32_t pid);

// The user the image runs as, "DOMAIN\name" (empty when the image names none).
std::string image_user(const Json& state);
// The SID an account name (DOMAIN\name, any case) stands for: the image's user,
// then its "accounts" map (name → SID); empty when it does not translate.
std::string account_sid(const Json& state, const std::string& account);

}  // namespace velqora::platform::sim
