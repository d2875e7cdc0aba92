#pragma once
#include <string>

#include "velqora/platform/mutex.hpp"

namespace velqora::platform::sim {

// Named mutexes of the simulated machine: one file per name in "<machine>/mutexes", held by an
// exclusive flock. The kernel drops the lock when the handle closes or its process dies, as
// Windows abandons a mutex whose owner ended.
class SimMutexes : public Mutexes {
public:
    explicit SimMutexes(std::string machine_dir) : dir_(std::move(machine_dir) + "/mutexes") {}
    MutexOpen create(const std::string& name) override;
    // The same lock file, polled until the wait is over. An object another account created
    // first is a marker file beside it ("<file>.foreign", see foreign_mutex_marker).
    GuardedMutex wait_guarded(const std::string& name, std::uint32_t wait_ms) override;

private:
    std::string dir_;
};

// The file name standing for a mutex name: letters, digits, '-' and '.' stay, every other byte
// becomes "_XX" (so "Global\A" and "Global_A" stay apart); long names end in a digest.
std::string mutex_file_name(const std::string& name);

// The marker that makes `name` an object another account created first (tests write it, as a
// program of the session that took the name before us would).
std::string foreign_mutex_marker(const std::string& machine_dir, const std::string& name);

}  // namespace velqora::platform::sim
