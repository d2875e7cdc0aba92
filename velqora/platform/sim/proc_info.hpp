#pragma once
// What Linux tells about a real process, in the shape Windows gives it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace velqora::platform::sim {

struct HostProcess {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    std::uint64_t creation_time = 0;  // FILETIME: 100 ns since 1601-01-01 UTC
    std::string executable;           // empty when it cannot be read
    std::string command_line;         // Windows-style quoting of argv; empty when unreadable
    std::string working_directory;    // its current folder as a host path; empty when unreadable
    uid_t uid = 0;
};

// Nothing when no such process exists (a zombie still exists).
std::optional<HostProcess> host_process(std::uint32_t pid);

// What Linux counts for a real process, in the units the metrics give.
struct HostCounters {
    bool zombie = false;
    double cpu_seconds = 0.0;              // user plus system time
    std::uint64_t rss = 0;                 // resident bytes
    std::optional<std::uint64_t> io_bytes; // characters read plus written (/proc/<pid>/io), when readable
};
std::optional<HostCounters> host_counters(std::uint32_t pid);

// The real processes below `root` (its children, theirs, ...), at most `max_count`, found by
// their parent ids in one pass over /proc.
std::vector<std::uint32_t> host_descendants(std::uint32_t root, std::size_t max_count);

// The creation time of a process from its start in clock ticks after boot; stable for the
// process's whole life.
std::uint64_t filetime_from_start_ticks(std::uint64_t start_ticks);

// FILETIME of a point in time.
std::uint64_t filetime_from_unix_ns(std::int64_t unix_ns);

}  // namespace velqora::platform::sim
