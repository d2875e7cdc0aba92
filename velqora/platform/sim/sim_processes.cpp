/*
 * Answers process calls for a simulated Windows machine by joining two sources: real Linux
 * processes, and the "processes" table in the machine state. Queries and kills look at the host
 * first; this process and its direct children count as real, and for other ids a table entry wins
 * over a host process that happens to have the same number. Program runs split by path: Windows
 * paths go to in-process tool handlers, the rest are spawned on the host. State is touched inside
 * store_.with_state callbacks, which set the dirty flag when they changed something.
 */
#include "velqora/platform/sim/sim_processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <tuple>

#include "velqora/base/logging.hpp"
#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/proc_info.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/spawn.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/platform/sim/winpath.hpp"

extern char** environ;

namespace velqora::platform::sim {

namespace {

// Reads a count stored as a JSON number or as text: 42 and "42" both give 42. Negative numbers,
// fractions, other types and text that is no number give 0, so a caller that must tell a real 0
// from a bad value has to look at the JSON itself, as identity_from_json does.
std::uint64_t number_of(const Json& j) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
    if (j.is_string()) {
        // stoull throws when the text holds no number or one beyond 64 bits; both cases fall
        // through to the 0 below.
        try {
            return std::stoull(j.get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return 0;
}

}  // namespace

// Kills a real process and waits for its end. The order matters: the descriptor is opened first,
// then the creation time is compared, and the signal goes through the descriptor rather than the
// id.
TerminateOutcome SimProcesses::terminate_host(std::uint32_t pid, std::uint64_t creation_time, double wait_seconds) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    // ESRCH means that no process has this id, which the caller may take as already ended; another
    // error, such as running out of descriptors, says nothing about the process.
    if (fd < 0) return errno == ESRCH ? TerminateOutcome::gone : TerminateOutcome::failed;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The descriptor pins this very process; only now is the identity checked, so a process that
    // took the id meanwhile is never hit.
    const auto pinned = host_process(pid);
    if (!pinned) return TerminateOutcome::gone;
    // The same id with another creation time is a later process that took the number over, so it
    // must not be signalled.
    if (pinned->creation_time != creation_time) return TerminateOutcome::other_process;
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
        // The process can still end between the identity check and the signal, which counts as
        // gone and not as a failure.
        if (errno == ESRCH) return TerminateOutcome::gone;
        return errno == EPERM ? TerminateOutcome::access_denied : TerminateOutcome::failed;
    }
    // Keeps the wait between 0 and 3600 seconds: -1 becomes 0, a single look without waiting, and
    // 5000 becomes 3600. The bound also keeps the conversion to clock ticks from overflowing.
    const double bounded = std::clamp(wait_seconds, 0.0, 3600.0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::duration<double>(bounded));
    while (true) {
        // The time left is worked out anew in each round, so a poll cut short by a signal goes on
        // with the rest of the wait instead of starting it over. Past the deadline the result is
        // clamped to 0, because a negative timeout would make poll wait without end.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        // A process descriptor becomes readable when its process ends. Polling does not reap, so
        // the exit status of a child stays for whoever waits on it.
        if (n > 0) return TerminateOutcome::ended;
        if (n == 0) return TerminateOutcome::still_running;
        if (errno != EINTR) return TerminateOutcome::failed;
    }
}

std::optional<ProcessIdentity> identity_from_json(const Json& e) {
    if (!e.is_object() || !e.contains("pid")) return std::nullopt;
    ProcessIdentity id;
    id.pid = static_cast<std::uint32_t>(number_of(e["pid"]));
    // number_of gives 0 for unreadable ids too, so 0 is accepted just when the entry holds the
    // whole number 0: {"pid": 0} passes, {"pid": "abc"} is malformed.
    if (id.pid == 0 && !(e["pid"].is_number_integer() && e["pid"].get<std::int64_t>() == 0)) return std::nullopt;
    if (e.contains("creation_time")) id.creation_time = number_of(e["creation_time"]);
    id.image_path = e.value("image_path", "");
    id.user = e.value("user", "");
    id.user_sid = e.value("user_sid", "");
    id.arguments = e.value("arguments", "");
    id.working_directory = e.value("working_directory", "");
    return id;
}

std::uint32_t SimProcesses::own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t SimProcesses::own_creation_time() {
    const auto self = host_process(own_pid());
    // 0 stands for a creation time that could not be read.
    return self ? self->creation_time : 0;
}

std::string SimProcesses::own_executable() {
    const auto self = host_process(own_pid());
    return self ? self->executable : std::string();
}

std::string SimProcesses::own_windows_executable() {
    return store_.with_state([](Json& state, bool&) {
        const auto it = state.find("own_windows_executable");
        return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
    });
}

bool SimProcesses::is_elevated() {
    return store_.with_state([](Json& state, bool&) {
        const auto it = state.find("elevated");
        // A missing or non-boolean "elevated" counts as elevated; it takes an explicit false to
        // make a standard user. The registry's permission check follows the same rule.
        return it == state.end() || !it->is_boolean() || it->get<bool>();
    });
}

std::optional<ProcessIdentity> SimProcesses::identity(std::uint32_t pid) {
    const std::uint32_t self = own_pid();
    auto host = host_process(pid);
    // This process and the programs it started are real whatever the image's table says.
    const bool ours = host && (pid == self || host->parent == self);
    // One pass over the state fetches the table's identity for this id along with the image user's
    // name and SID. The last two are needed further down, when the answer has to come from the
    // host process instead.
    const auto [listed, user, sid] = store_.with_state([&](Json& state, bool& dirty) {
        std::optional<ProcessIdentity> found;
        if (!ours) {
            if (const Json* entry = listed_process(state, pid)) {
                auto id = identity_from_json(*entry);
                // Windows opens nothing of a process that denies the query: only its id is known.
                if (id && id->pid == pid) {
                    found = id;
                    // A token's user is a SID; an entry that names only the account has the SID
                    // that name stands for.
                    if (found->user_sid.empty()) found->user_sid = account_sid(state, found->user);
                    if (entry->value("query_denied", false)) {
                        // Starts again from an empty identity, dropping the path, user and times
                        // read above.
                        found.emplace();
                        found->pid = pid;
                    }
                }
                // An id Windows hands to a new process once this one ends: after the reads it
                // still answers, the entry is the process that took its id.
                const auto reads = entry->find("reused_after_reads");
                // With "reused_after_reads" at 2, the first read answers the old process and
                // stores 1, the second still answers it and swaps the entry, and the third sees
                // the new process. A missing count or one below 1 leaves the entry alone.
                if (reads != entry->end() && reads->is_number_integer() && reads->get<std::int64_t>() >= 1) {
                    Json& held = const_cast<Json&>(*entry);
                    if (reads->get<std::int64_t>() == 1) {
                        Json next = held.value("reused_by", Json::object());
                        if (!next.is_object()) next = Json::object();
                        // The id is copied before the old entry is overwritten, since the new
                        // process must keep the same number. The answer in found was taken
                        // earlier, so this read still describes the old process.
                        next["pid"] = held["pid"];
                        held = std::move(next);
                    } else {
                        held["reused_after_reads"] = reads->get<std::int64_t>() - 1;
                    }
                    dirty = true;
                }
            }
        }
        const std::string own = image_user(state);
        return std::make_tuple(found, own, account_sid(state, own));
    });
    // A listed process hides an unrelated host process that has the same id by chance.
    if (listed) return listed;
    if (!host) return std::nullopt;
    ProcessIdentity id;
    id.pid = pid;
    id.creation_time = host->creation_time;
    id.image_path = host->executable;
    id.arguments = host->command_line;
    id.working_directory = host->working_directory;
    // Processes of this Linux user run as the image's user; others are not ours to read.
    if (host->uid == ::getuid()) {
        id.user = user;
        id.user_sid = sid;
    }
    return id;
}

SpawnResult SimProcesses::run(const SpawnRequest& request) {
    const std::string program = path::file_name(request.executable);
    const bool windows_program = looks_like_windows_path(request.executable);
    // The handler is looked up before the fault is taken, so a Windows program that does not exist
    // reports its error without using up an armed time_out. Tools added to this machine come
    // before the built-in ones.
    const ToolHandler* handler = nullptr;
    if (windows_program) {
        handler = own_tools_.find(program);
        if (!handler) handler = builtin_tools().find(program);
        if (!handler) {
            SpawnResult r;
            r.error = "program not found: " + request.executable;
            return r;
        }
    }
    // A matching time_out fault is used up here for simulated and host programs alike. It is
    // matched on the file name without regard to case, so a target "TOOL.exe" also catches
    // C:\bin\tool.exe.
    const bool timed_out = store_.with_state([&](Json& state, bool& dirty) {
        dirty = take_fault(state, "time_out", [&](const Fault& f) { return iequals(f.target, program); }).has_value();
        return dirty;
    });
    // The tool runs after the state callback has returned, so a handler that reads or changes the
    // machine state is not nested inside it.
    if (windows_program) return run_tool(*handler, request, timed_out);
    // A host program that is to time out is not started at all: the result says started and timed
    // out, and the request's callbacks are not called.
    if (timed_out) {
        SpawnResult r;
        r.started = true;
        r.timed_out = true;
        return r;
    }
    if (request.working_directory.empty()) return spawn_host(request);
    // A Windows working folder is the host folder standing for it.
    SpawnRequest host = request;
    try {
        host.working_directory = mapper_.map(request.working_directory).host;
    } catch (const FsError& e) {
        SpawnResult r;
        r.error = e.what();
        return r;
    }
    struct stat st {};
    // Checked before the spawn so that the error names the folder as the caller wrote it, and not
    // the host folder behind it.
    if (::stat(host.working_directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SpawnResult r;
        r.error = "working folder not found: " + request.working_directory;
        return r;
    }
    return spawn_host(host);
}

std::uint64_t SimProcesses::now_filetime() {
    const auto now = machine_.clock().utc_now();
    return filetime_from_unix_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

// Runs a simulated program inside this process. The steps follow a real program's life: the child
// is created, the start is noted, on_started is told, the handler works, the child ends, and then
// on_finished is told.
SpawnResult SimProcesses::run_tool(const ToolHandler& handler, const SpawnRequest& request, bool timed_out) {
    std::vector<std::string> argv = {request.executable};
    argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
    SimulatedChild child(store_, argv, now_filetime());
    store_.note_started(path::file_name(request.executable));
    const std::uint32_t pid = child.pid();
    // A refusal here ends the program before it did anything (the child leaves the table).
    if (request.on_started) request.on_started(pid);
    SpawnResult r;
    // A program that times out by fault does none of its work: the handler is skipped and both
    // outputs stay empty.
    if (timed_out) {
        r.timed_out = true;
    } else {
        try {
            SimContext context{machine_};
            r = handler(context, request);
        } catch (const std::exception& e) {
            logging::get("velqora.sim")->error("simulated program {} failed: {}", path::file_name(request.executable),
                                               e.what());
            // A handler that throws looks to the caller like a program that ran and failed, with
            // exit code 1 and the message on its error output.
            r = SpawnResult{};
            r.exit_code = 1;
            r.err = e.what();
        }
    }
    // Covers both the armed fault and a handler that reports a timeout by itself.
    if (r.timed_out) {
        // What a killed program leaves: no exit code of its own, and output only up to the bound.
        r.exit_code = -1;
    }
    // The bound applies to each stream by itself and counts bytes: with a limit of 10, an output
    // of 25 bytes keeps its first 10, even if that splits a multi-byte character.
    if (r.out.size() > request.max_output_bytes) r.out.resize(request.max_output_bytes);
    if (r.err.size() > request.max_output_bytes) r.err.resize(request.max_output_bytes);
    // Set after the handler, because its returned result replaced the whole of r, including these
    // two fields.
    r.started = true;
    r.pid = pid;
    // Ended before on_finished is called, so the callback runs when the program is already over.
    child.end();
    if (request.on_finished) request.on_finished(pid);
    return r;
}

// The caller passes the creation time it saw earlier, and a process with the same id but another
// time is left alone. Host data is read first to decide whether the table has a say.
TerminateOutcome SimProcesses::terminate(std::uint32_t pid, std::uint64_t creation_time, double wait_seconds) {
    if (pid == 0) return TerminateOutcome::gone;
    const std::uint32_t self = own_pid();
    const auto host = host_process(pid);
    const bool ours = host && (pid == self || host->parent == self);
    if (!ours) {
        // A process of the image's table ends when its entry goes; it may be protected or refuse.
        std::optional<TerminateOutcome> listed = store_.with_state([&](Json& state, bool& dirty) -> std::optional<TerminateOutcome> {
            Json& table = state["processes"];
            if (!table.is_array()) return std::nullopt;
            for (std::size_t i = 0; i < table.size(); ++i) {
                const auto id = identity_from_json(table[i]);
                if (!id || id->pid != pid) continue;
                // The identity is compared before the entry's marks, so a caller with an outdated
                // creation time learns that the id has changed hands, and not that access was
                // denied.
                if (id->creation_time != creation_time) return TerminateOutcome::other_process;
                if (table[i].value("protected", false)) return TerminateOutcome::access_denied;
                if (table[i].value("ignores_terminate", false)) return TerminateOutcome::still_running;
                // The loop returns right after the erase, so the shifted indexes do not matter.
                table.erase(i);
                dirty = true;
                return TerminateOutcome::ended;
            }
            return std::nullopt;
        });
        // No answer from the table means that it does not list this id, and the host process, if
        // there is one, decides.
        if (listed) return *listed;
    }
    if (!host) return TerminateOutcome::gone;
    // terminate_host repeats this comparison once its descriptor holds the process; this one
    // spares the work when the id has plainly changed hands.
    if (host->creation_time != creation_time) return TerminateOutcome::other_process;
    return terminate_host(pid, creation_time, wait_seconds);
}

RelaunchResult SimProcesses::relaunch_elevated(const std::string& executable, const std::vector<std::string>& arguments,
                                               const std::string& working_directory) {
    // An executable the system cannot find never reaches the prompt.
    bool found = false;
    // Windows paths are checked through the host file that stands for them, and absolute host
    // paths as they are. An empty or relative name stays not found, as no search path is
    // consulted.
    if (looks_like_windows_path(executable)) {
        try {
            struct stat st {};
            found = ::stat(mapper_.map(executable).host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        } catch (const FsError&) {
            found = false;
        }
    } else if (!executable.empty() && executable.front() == '/') {
        struct stat st {};
        found = ::stat(executable.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!found) return {RelaunchStatus::failed, 2};  // ERROR_FILE_NOT_FOUND
    const auto stamp = machine_.clock().utc_now();
    return store_.with_state([&](Json& state, bool& dirty) -> RelaunchResult {
        // Nobody said yes: nothing is started unless the machine was told the user accepts.
        const std::string answer = state.value("consent_prompt", "refuse");
        if (answer == "refuse") return {RelaunchStatus::refused, USER_CANCELLED_CODE};
        // Nobody answers: the simulated prompt gives up at once instead of blocking the caller.
        if (answer != "accept") return {RelaunchStatus::failed, 1460};  // ERROR_TIMEOUT
        // An accepted prompt starts no process. It appends a record of the request, so the
        // launches can be read back from the state in the order they were accepted.
        Json& launches = state["elevated_launches"];
        if (!launches.is_array()) launches = Json::array();
        Json launch = Json::object();
        launch["executable"] = executable;
        launch["arguments"] = arguments;
        launch["command_line"] = windows_command_line(arguments);
        launch["working_directory"] = working_directory;
        launch["unix_ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.time_since_epoch()).count();
        launches.push_back(std::move(launch));
        dirty = true;
        return {RelaunchStatus::accepted, 0};
    });
}

}  // namespace velqora::platform::sim

namespace velqora::platform::sim {

namespace {

// Handle on a program started by launch. Destroying it neither stops nor reaps the program;
// reaping happens in exited(), so the owner has to keep asking until it answers true.
class HostLaunched final : public Launched {
public:
    explicit HostLaunched(pid_t pid) : pid_(pid) {}
    std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
    bool exited() override {
        // Once reaped, the id may belong to another process, so the answer is remembered and
        // waitpid is not called again.
        if (ended_) return true;
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        // With WNOHANG a running child gives 0, which is not ended. ECHILD means there is no such
        // child left to wait for, for example because it was reaped elsewhere, and counts as
        // ended.
        ended_ = got == pid_ || (got < 0 && errno == ECHILD);
        return ended_;
    }

private:
    pid_t pid_;
    bool ended_ = false;
};

}  // namespace

// Starts a real program without waiting for it; failures before or during the start give a null
// pointer. An empty working folder means that the program inherits the current one.
std::unique_ptr<Launched> SimProcesses::launch(const std::string& executable, const std::vector<std::string>& arguments,
                                               const std::string& working_directory) {
    std::string program = executable;
    std::string folder = working_directory;
    try {
        if (looks_like_windows_path(program)) program = mapper_.map(program).host;
        if (looks_like_windows_path(folder)) folder = mapper_.map(folder).host;
    } catch (const FsError&) {
        return nullptr;
    }
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) return nullptr;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of argv, which must stay unchanged until posix_spawn
    // has returned. The closing null marks the end of the list.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input, output and error all go to /dev/null, so the program neither reads from this
    // process's terminal or pipes nor holds them open after it ends.
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask keeps the program from inheriting signals that the calling thread has blocked.
    // It takes effect through POSIX_SPAWN_SETSIGMASK below.
    posix_spawnattr_setsigmask(&attributes, &none);
    // A session of its own detaches the program from this process's terminal, so a Ctrl+C or
    // hang-up there does not reach it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
    // Freed before the result is looked at, so that success and failure both release them.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return nullptr;
    return std::make_unique<HostLaunched>(pid);
}

}  // namespace velqora::platform::sim
