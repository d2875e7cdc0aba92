#pragma once
#include <string>

#include "velqora/platform/mutex.hpp"
#include "velqora/platform/named_event.hpp"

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

// Named events of the simulated machine: one FIFO per name in "<machine>/events". The event
// exists while a process holds the FIFO open for reading, as a Windows event lives while a
// handle to it is open; setting it writes a byte that the wait takes (with every other byte
// waiting there, so sets before a wait count once).
class SimEvents : public NamedEvents {
public:
    explicit SimEvents(std::string machine_dir) : dir_(std::move(machine_dir) + "/events") {}
    EventOpen create(const std::string& name) override;
    bool signal(const std::string& name) override;

private:
    std::string dir_;
};

// The file name standing for an object's name: letters, digits, '-' and '.' stay, every other
// byte becomes "_XX" (so "Global\A" and "Global_A" stay apart); long names end in a digest.
// `suffix` tells the kinds of object apart.
std::string object_file_name(const std::string& name, const std::string& suffix);
inline std::string mutex_file_name(const std::string& name) { return object_file_name(name, ".lock"); }

// The marker that makes `name` an object another account created first (tests write it, as a
// program of the session that took the name before us would).
std::string foreign_mutex_marker(const std::string& machine_dir, const std::string& name);

}  // namespace velqora::platform::sim
