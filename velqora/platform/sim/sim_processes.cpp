#include "velqora/platform/sim/sim_processes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "velqora/logging.hpp"
#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/proc_info.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/spawn.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/platform/sim/winpath.hpp"

namespace velqora::platform::sim {

namespace {

constexpr std::uint32_t FIRST_TOOL_PID = 9000;

std::string image_user(const Json& state) {
    const auto user = state.find("user");
    if (user == state.end() || !user->is_object()) return {};
    const std::string name = user->value("name", "");
    const std::string domain = user->value("domain", "");
    return domain.empty() ? name : domain + "\\" + name;
}

std::uint64_t number_of(const Json& j) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
    if (j.is_string()) {
        try {
            return std::stoull(j.get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return 0;
}

}  // namespace

std::optional<ProcessIdentity> identity_from_json(const Json& e) {
    if (!e.is_object() || !e.contains("pid")) return std::nullopt;
    ProcessIdentity id;
    id.pid = static_cast<std::uint32_t>(number_of(e["pid"]));
    if (id.pid == 0 && !(e["pid"].is_number_integer() && e["pid"].get<std::int64_t>() == 0)) return std::nullopt;
    if (e.contains("creation_time")) id.creation_time = number_of(e["creation_time"]);
    id.image_path = e.value("image_path", "");
    id.user = e.value("user", "");
    id.arguments = e.value("arguments", "");
    return id;
}

std::uint32_t SimProcesses::own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t SimProcesses::own_creation_time() {
    const auto self = host_process(own_pid());
    return self ? self->creation_time : 0;
}

std::string SimProcesses::own_executable() {
    const auto self = host_process(own_pid());
    return self ? self->executable : std::string();
}

bool SimProcesses::is_elevated() {
    return store_.with_state([](Json& state, bool&) {
        const auto it = state.find("elevated");
        return it == state.end() || !it->is_boolean() || it->get<bool>();
    });
}

std::optional<ProcessIdentity> SimProcesses::identity(std::uint32_t pid) {
    const std::uint32_t self = own_pid();
    auto host = host_process(pid);
    // This process and the programs it started are real whatever the image's table says.
    const bool ours = host && (pid == self || host->parent == self);
    const auto [listed, user] = store_.with_state([&](Json& state, bool&) {
        std::optional<ProcessIdentity> found;
        if (!ours) {
            if (auto table = state.find("processes"); table != state.end() && table->is_array()) {
                for (const auto& entry : *table) {
                    auto id = identity_from_json(entry);
                    if (id && id->pid == pid) {
                        found = id;
                        break;
                    }
                }
            }
        }
        return std::make_pair(found, image_user(state));
    });
    if (listed) return listed;
    if (!host) return std::nullopt;
    ProcessIdentity id;
    id.pid = pid;
    id.creation_time = host->creation_time;
    id.image_path = host->executable;
    id.arguments = host->command_line;
    // Processes of this Linux user run as the image's user; others are not ours to read.
    if (host->uid == ::getuid()) id.user = user;
    return id;
}

SpawnResult SimProcesses::run(const SpawnRequest& request) {
    const std::string program = path::file_name(request.executable);
    const bool timed_out = store_.with_state([&](Json& state, bool& dirty) {
        dirty = take_fault(state, "time_out", [&](const Fault& f) { return iequals(f.target, program); }).has_value();
        return dirty;
    });
    if (timed_out) {
        SpawnResult r;
        r.started = true;
        r.timed_out = true;
        return r;
    }
    if (!looks_like_windows_path(request.executable)) {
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
        if (::stat(host.working_directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            SpawnResult r;
            r.error = "working folder not found: " + request.working_directory;
            return r;
        }
        return spawn_host(host);
    }
    const ToolHandler* handler = own_tools_.find(program);
    if (!handler) handler = builtin_tools().find(program);
    if (!handler) {
        SpawnResult r;
        r.error = "program not found: " + request.executable;
        return r;
    }
    return run_tool(*handler, request);
}

SpawnResult SimProcesses::run_tool(const ToolHandler& handler, const SpawnRequest& request) {
    const std::uint32_t pid = store_.with_state([](Json& state, bool& dirty) {
        std::uint32_t next = FIRST_TOOL_PID;
        if (auto it = state.find("next_tool_pid"); it != state.end() && it->is_number_unsigned()) {
            next = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        }
        state["next_tool_pid"] = next + 4;  // Windows hands out ids in steps of four
        dirty = true;
        return next;
    });
    if (request.on_started) request.on_started(pid);
    SpawnResult r;
    try {
        SimContext context{machine_};
        r = handler(context, request);
    } catch (const std::exception& e) {
        logging::get("velqora.sim")->error("simulated program {} failed: {}", path::file_name(request.executable), e.what());
        r = SpawnResult{};
        r.exit_code = 1;
        r.err = e.what();
    }
    r.started = true;
    r.pid = pid;
    if (request.on_finished) request.on_finished(pid);
    return r;
}

}  // namespace velqora::platform::sim
