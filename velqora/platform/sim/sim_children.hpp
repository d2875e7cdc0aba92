#pragma once
// Simulated Windows programs while they run. Each gets an entry in the machine's process table
// for the time it runs, so that identity() and terminate() - in this process or in another one
// of the run, such as the crash watcher - see it as Windows would show the real program.
#include <cstdint>
#include <string>
#include <vector>

#include "velqora/platform/sim/store.hpp"

namespace velqora::platform::sim {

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

// The user the image runs as, "DOMAIN\name" (empty when the image names none).
std::string image_user(const Json& state);

}  // namespace velqora::platform::sim
