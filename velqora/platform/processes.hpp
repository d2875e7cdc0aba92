#pragma once
#include <cstdint>
#include <functional>
#include <memory>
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
    // The SID of its token's user ("S-1-5-21-..."): what tells two accounts apart whose names
    // look alike; empty when it cannot be read.
    std::string user_sid;
    std::string arguments;            // the command line; empty when it cannot be read
    // Its current folder as the process itself last set it; empty when it cannot be read.
    std::string working_directory;
};

struct SpawnRequest {
    std::string executable;               // absolute path; never looked up on PATH, never through a shell
    std::vector<std::string> arguments;   // without the program name
    std::string stdin_data;               // written, then the pipe is closed
    double timeout_seconds = 30.0;        // the child is killed and reaped after this
    std::string working_directory;        // empty: inherit
    std::size_t max_output_bytes = 16u << 20;  // per stream; the rest is dropped
    // Called with the child's id right after it started, and once more when it was reaped. When
    // on_started throws, the child is killed and reaped, on_finished is not called, and the
    // exception passes out of run(): a child that could not be accounted for never runs on.
    std::function<void(std::uint32_t pid)> on_started;
    std::function<void(std::uint32_t pid)> on_finished;
};

struct [[nodiscard]] SpawnResult {
    bool started = false;     // false: the program could not be started (see error)
    bool timed_out = false;   // killed after the time-out
    int exit_code = -1;
    std::string out;          // raw bytes of standard output
    std::string err;          // raw bytes of standard error
    std::uint32_t pid = 0;
    std::string error;        // why it did not start
};

// What the consent prompt made of an elevated start.
enum class RelaunchStatus {
    accepted,  // the program was started elevated
    refused,   // the user declined (ERROR_CANCELLED, 1223)
    failed,    // it could not be started; `error` says why
};

struct [[nodiscard]] RelaunchResult {
    RelaunchStatus status = RelaunchStatus::failed;
    std::uint32_t error = 0;  // the Windows error code when refused or failed
};

enum class [[nodiscard]] TerminateOutcome {
    ended,          // told to end, and it ended within the wait
    gone,           // no process has that id any more
    other_process,  // the id belongs to a process with another creation time now
    still_running,  // told to end, but still there when the wait was over
    access_denied,  // the system refused (a protected or foreign process)
    failed,         // any other error
};

// Windows error codes the interfaces answer with: the user declined the consent prompt, and the
// machine cannot do what was asked at all.
inline constexpr std::uint32_t USER_CANCELLED_CODE = 1223;
inline constexpr std::uint32_t NOT_SUPPORTED_CODE = 50;

// A program started without waiting for it (Processes::launch).
class Launched {
public:
    virtual ~Launched() = default;
    virtual std::uint32_t pid() const = 0;
    // Whether it has ended; never waits.
    virtual bool exited() = 0;
};

class Processes {
public:
    virtual ~Processes() = default;
    virtual std::uint32_t own_pid() = 0;
    virtual std::uint64_t own_creation_time() = 0;
    virtual std::string own_executable() = 0;
    // The running executable as a Windows path (what an installation registers). The simulated
    // machine's runs are Linux programs: there the image names it, or it is unknown (empty).
    virtual std::string own_windows_executable() { return own_executable(); }
    // Whether this process runs with an administrator token.
    virtual bool is_elevated() = 0;
    // Nothing when no process has that id.
    virtual std::optional<ProcessIdentity> identity(std::uint32_t pid) = 0;
    // Starts a program without a console window, feeds stdin, collects both outputs, waits.
    virtual SpawnResult run(const SpawnRequest& request) = 0;

    // Starts `executable` through the consent prompt (verb "runas"), shown normally, with
    // `arguments` joined by the quoting rules of the Microsoft C runtime and `working_directory`
    // as its folder. Returns once the system has taken the start or refused it; never waits for
    // the program. A backend without a consent prompt fails.
    virtual RelaunchResult relaunch_elevated(const std::string& executable, const std::vector<std::string>& arguments,
                                             const std::string& working_directory) {
        (void)executable;
        (void)arguments;
        (void)working_directory;
        return {RelaunchStatus::failed, NOT_SUPPORTED_CODE};
    }

    // Starts `executable` (an absolute path) with `arguments` in `working_directory`, without a
    // window, its standard streams on the null device, and returns at once; null when it could
    // not be started. The program is not a tracked helper: it outlives nothing on purpose and
    // nobody ends it for us. A backend that cannot start programs answers null.
    virtual std::unique_ptr<Launched> launch(const std::string& executable, const std::vector<std::string>& arguments,
                                             const std::string& working_directory) {
        (void)executable;
        (void)arguments;
        (void)working_directory;
        return nullptr;
    }

    // Ends process `pid` when it still is the process created at `creation_time` (checked on the
    // same open handle that ends it, so a reused id is never hit), then waits up to
    // `wait_seconds` for it to be gone.
    virtual TerminateOutcome terminate(std::uint32_t pid, std::uint64_t creation_time, double wait_seconds) {
        (void)pid;
        (void)creation_time;
        (void)wait_seconds;
        return TerminateOutcome::failed;
    }
};

}  // namespace velqora::platform
