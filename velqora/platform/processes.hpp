#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velqora::platform {

// What tells one process apart from a later one that reuses its id.
struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::uint64_t creation_time = 0;  // 100-nanosecond intervals since 1601-01-01 UTC (FILETIME)
    std::string image_path;           // full path of the executable
    std::string user;                 // DOMAIN\user; empty when it cannot be read
    std::string arguments;            // the command line; empty when it cannot be read
};

struct SpawnRequest {
    std::string executable;               // absolute path; never looked up on PATH, never through a shell
    std::vector<std::string> arguments;   // without the program name
    std::string stdin_data;               // written, then the pipe is closed
    double timeout_seconds = 30.0;        // the child is killed and reaped after this
    std::string working_directory;        // empty: inherit
    std::size_t max_output_bytes = 16u << 20;  // per stream; the rest is dropped
    // Called with the child's id right after it started, and once more when it was reaped.
    std::function<void(std::uint32_t pid)> on_started;
    std::function<void(std::uint32_t pid)> on_finished;
};

struct SpawnResult {
    bool started = false;     // false: the program could not be started (see error)
    bool timed_out = false;   // killed after the time-out
    int exit_code = -1;
    std::string out;          // raw bytes of standard output
    std::string err;          // raw bytes of standard error
    std::uint32_t pid = 0;
    std::string error;        // why it did not start
};

class Processes {
public:
    virtual ~Processes() = default;
    virtual std::uint32_t own_pid() = 0;
    virtual std::uint64_t own_creation_time() = 0;
    virtual std::string own_executable() = 0;
    // Whether this process runs with an administrator token.
    virtual bool is_elevated() = 0;
    // Nothing when no process has that id.
    virtual std::optional<ProcessIdentity> identity(std::uint32_t pid) = 0;
    // Starts a program without a console window, feeds stdin, collects both outputs, waits.
    virtual SpawnResult run(const SpawnRequest& request) = 0;
};

}  // namespace velqora::platform
