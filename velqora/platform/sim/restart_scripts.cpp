// The boot identity and the reopening after a restart on the simulated machine: the CIM query of
// the last boot, the boot time readings, and a restart that changes both (sim_boot.hpp); the
// user's identity and the Task Scheduler's root folder as the reopening's helpers see them.
//
// Tasks are the state's "scheduled_tasks" entries; those of the root folder have a path of one
// part ("\Name"). The helpers read and write the definition members of an entry:
//   "description", "hidden" (listed only with TASK_ENUM_HIDDEN), "principal" {"user_id",
//   "logon_type", "run_level"}, "actions" [{"path", "arguments", "working_directory"}],
//   "settings" {...}, "triggers" [{"type", "user_id", "delay", "end_boundary"}].
// An entry without a principal or actions is a task of another program: never the same user, never
// one action of ours. A principal's user id is the user's SID or an account name; names translate
// to SIDs through the state's user (its "domain\name") and its "accounts" map (name → SID), without
// regard to case, as Windows looks names up; any other name does not translate.
//
// Faults: "fail_read" of "task_scheduler:connect" makes connecting to the service fail, "fail_write"
// of "task_scheduler:register" or "task_scheduler:delete" makes that change fail (exit 20), and
// "fail_write" of "task_scheduler:register" with op "altered" registers the task with another
// working folder than asked, as if something changed it between registration and read-back.
#include <cstdio>
#include <regex>
#include <string>

#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/sim_boot.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

// 0001-01-01 to 1970-01-01 in 100-ns ticks.
constexpr std::int64_t UNIX_EPOCH_TICKS = 621355968000000000LL;

SpawnResult finished(int code, const std::string& out = {}, const std::string& err = {}) {
    SpawnResult r;
    r.started = true;
    r.exit_code = code;
    r.out = out;
    r.err = err;
    return r;
}

// The fraction of a second after "YYYY-MM-DDTHH:MM:SS" in ticks (up to seven digits).
std::int64_t fraction_ticks(const std::string& text) {
    constexpr std::size_t SECONDS_END = 19;
    if (text.size() <= SECONDS_END || text[SECONDS_END] != '.') return 0;
    std::int64_t ticks = 0;
    int digits = 0;
    for (std::size_t i = SECONDS_END + 1; i < text.size() && digits < 7; ++i, ++digits) {
        if (text[i] < '0' || text[i] > '9') break;
        ticks = ticks * 10 + (text[i] - '0');
    }
    for (; digits < 7; ++digits) ticks *= 10;
    return ticks;
}

// restart_tracker.last_boot: [string] of LastBootUpTime.ToUniversalTime().Ticks, so one JSON
// string; a query that fails ends the script with exit 1 (-ErrorAction Stop under the prelude).
SpawnResult last_boot(SimContext& context, const ScriptRequest&) {
    if (context.machine.consume_fault("fail_read", CIM_OS_FAULT)) {
        return finished(1, {}, "Get-CimInstance : The RPC server is unavailable.\r\n");
    }
    const auto ticks = peek_state(context.machine, [](const Json& state) { return last_boot_ticks(state); });
    if (!ticks) return finished(1, {}, "Get-CimInstance : Invalid class \r\n");
    return finished(0, Json(std::to_string(*ticks)).dump() + "\r\n");
}

// ---- the reopening's helpers ----

constexpr const char* TASKS = "scheduled_tasks";
constexpr const char* OUR_DESCRIPTION = "Velqora: reabrir uma vez depois do reinicio autorizado";

std::string text_of(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string user_sid(const Json& state) { return text_of(section(state, "user"), "sid"); }

std::string translated(const Json& state, const std::string& user_id) { return account_sid(state, user_id); }

// The task's root-folder name, or empty for a task in another folder.
std::string root_name(const Json& task) {
    const std::string path = text_of(task, "path");
    if (path.size() < 2 || path[0] != '\\' || path.find('\\', 1) != std::string::npos) return {};
    return path.substr(1);
}

// What the scripts' same-user test and definition tests read of a task.
struct Definition {
    bool has_principal = false;
    std::string user_id;
    std::int64_t logon_type = -1;
    std::int64_t run_level = -1;
    std::vector<Json> actions;
    std::string description;
};

Definition definition_of(const Json& task) {
    Definition d;
    if (const auto p = task.find("principal"); p != task.end() && p->is_object()) {
        d.has_principal = true;
        d.user_id = text_of(*p, "user_id");
        d.logon_type = p->value("logon_type", Json(-1)).is_number_integer() ? p->value("logon_type", std::int64_t{-1}) : -1;
        d.run_level = p->value("run_level", Json(-1)).is_number_integer() ? p->value("run_level", std::int64_t{-1}) : -1;
    }
    if (const auto a = task.find("actions"); a != task.end() && a->is_array()) d.actions.assign(a->begin(), a->end());
    d.description = text_of(task, "description");
    return d;
}

bool same_user(const Json& state, const Definition& d, const std::string& sid) {
    if (!d.has_principal) return false;
    if (d.user_id == sid) return true;
    const std::string t = translated(state, d.user_id);
    return !t.empty() && t == sid;
}

bool our_definition(const Json& state, const Definition& d, const Json& data) {
    if (d.description != OUR_DESCRIPTION) return false;
    if (!same_user(state, d, text_of(data, "sid")) || d.logon_type != 3 || d.run_level != 1 || d.actions.size() != 1) {
        return false;
    }
    const Json& a = d.actions[0];
    return text_of(a, "path") == text_of(data, "exe") && text_of(a, "arguments") == text_of(data, "args") &&
           text_of(a, "working_directory") == text_of(data, "root");
}

Json& task_list(Json& state) {
    Json& tasks = state[TASKS];
    if (!tasks.is_array()) tasks = Json::array();
    return tasks;
}

// The helpers' common opening: the user check and the connection to the service. Nothing when
// they pass, else the exit code.
std::optional<int> open_scheduler(SimContext& context, const Json& data) {
    const std::string sid = peek_state(context.machine, [](const Json& state) { return user_sid(state); });
    if (sid != text_of(data, "sid")) return 21;
    if (context.machine.consume_fault("fail_read", "task_scheduler:connect")) return 20;
    return std::nullopt;
}

// restart_resume.identity: the SID as WindowsIdentity gives it, printed as text.
SpawnResult identity(SimContext& context, const ScriptRequest&) {
    const std::string sid = peek_state(context.machine, [](const Json& state) { return user_sid(state); });
    if (sid.empty()) return finished(1, {}, "Exception calling GetCurrent\r\n");
    return finished(0, sid + "\r\n");
}

// restart_resume.task: registers (remove false) or removes (remove true) the one task `name`.
SpawnResult task(SimContext& context, const ScriptRequest& request) {
    const Json& data = request.data;
    if (const auto code = open_scheduler(context, data)) return finished(*code);
    const std::string name = text_of(data, "name");
    const bool remove = data.value("remove", false);
    if (remove) {
        int code = 0;
        const bool refused = context.machine.consume_fault("fail_write", "task_scheduler:delete").has_value();
        context.machine.update_state([&](Json& state) {
            Json& tasks = task_list(state);
            for (auto it = tasks.begin(); it != tasks.end(); ++it) {
                if (root_name(*it) != name) continue;
                if (!our_definition(state, definition_of(*it), data)) {
                    code = 21;
                    return false;
                }
                if (refused) {
                    code = 20;
                    return false;
                }
                tasks.erase(it);
                return true;
            }
            return false;
        });
        return finished(code);
    }
    // Registering a task that runs at the highest level needs an administrator.
    if (!context.machine.processes().is_elevated()) return finished(20);
    // A fault without op matches only a query without op; ask for that one first.
    if (context.machine.consume_fault("fail_write", "task_scheduler:register")) return finished(20);
    const bool altered = context.machine.consume_fault("fail_write", "task_scheduler:register", "altered").has_value();
    int code = 0;
    const std::string now = format_utc(context.machine.clock().utc_now());
    const std::string end = format_utc(context.machine.clock().utc_now() + std::chrono::hours(24));
    context.machine.update_state([&](Json& state) {
        Json& tasks = task_list(state);
        for (const auto& t : tasks) {
            if (root_name(t) == name) {
                code = 21;
                return false;
            }
        }
        const std::string sid = text_of(data, "sid");
        Json entry{{"path", "\\" + name},
                   {"state", "ready"},
                   {"enabled", true},
                   {"author", ""},
                   {"last_run", ""},
                   {"last_result", 0},
                   {"action", text_of(data, "exe") + " " + text_of(data, "args")},
                   {"trigger", "logon"},
                   {"registered", now},
                   {"description", OUR_DESCRIPTION},
                   {"hidden", false},
                   {"principal", Json{{"user_id", sid}, {"logon_type", 3}, {"run_level", 1}}},
                   {"actions", Json::array({Json{{"path", text_of(data, "exe")},
                                                 {"arguments", text_of(data, "args")},
                                                 {"working_directory", altered ? std::string("C:\\") : text_of(data, "root")}}})},
                   {"settings", Json{{"enabled", true},
                                     {"allow_demand_start", false},
                                     {"disallow_start_if_on_batteries", false},
                                     {"stop_if_going_on_batteries", false},
                                     {"execution_time_limit", "PT0S"},
                                     {"delete_expired_task_after", "PT1H"}}},
                   {"triggers", Json::array({Json{{"type", 9}, {"user_id", sid}, {"delay", "PT10S"}, {"end_boundary", end}}})}};
        const bool read_back = our_definition(state, definition_of(entry), data);
        tasks.push_back(std::move(entry));
        if (!read_back) code = 21;
        return true;
    });
    return finished(code);
}

// restart_resume.cleanup: deletes every stale reopen task of ours in the root folder, hidden ones
// included, and prints the count (an [int], printed as its digits).
SpawnResult cleanup(SimContext& context, const ScriptRequest& request) {
    const Json& data = request.data;
    if (const auto code = open_scheduler(context, data)) return finished(*code);
    static const std::regex OUR_NAME("^Velqora-Retomar-[0-9a-f]{32}$");
    const bool refused = context.machine.consume_fault("fail_write", "task_scheduler:delete").has_value();
    int count = 0;
    bool failed = false;
    context.machine.update_state([&](Json& state) {
        Json& tasks = task_list(state);
        Json kept = Json::array();
        const std::string sid = text_of(data, "sid");
        for (const auto& t : tasks) {
            const std::string name = root_name(t);
            const Definition d = definition_of(t);
            bool ours = !name.empty() && std::regex_match(name, OUR_NAME) && d.description == OUR_DESCRIPTION &&
                        same_user(state, d, sid) && d.logon_type == 3 && d.run_level == 1 && d.actions.size() == 1;
            if (ours) {
                const Json& a = d.actions[0];
                const std::string arguments = text_of(a, "arguments");
                const std::string own = "--resume-task " + name;
                ours = text_of(a, "path") == text_of(data, "exe") && text_of(a, "working_directory") == text_of(data, "root") &&
                       (arguments == own ||
                        (arguments.size() > own.size() && arguments.compare(arguments.size() - own.size() - 1, std::string::npos, " " + own) == 0));
            }
            if (ours && refused) failed = true;
            if (ours && !failed) {
                ++count;
                continue;
            }
            kept.push_back(t);
        }
        if (failed) return false;
        tasks = std::move(kept);
        return count > 0;
    });
    if (failed) return finished(20);
    return finished(0, std::to_string(count) + "\r\n");
}

}  // namespace

std::optional<std::int64_t> last_boot_ticks(const Json& state) {
    const Json& windows = section(state, "windows");
    std::string text = windows.value("last_boot_up_time", "");
    if (text.empty()) text = windows.value("boot_time", "");
    const auto when = parse_utc(text);
    if (!when) return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
    return UNIX_EPOCH_TICKS + static_cast<std::int64_t>(seconds) * 10000000LL + fraction_ticks(text);
}

std::optional<std::chrono::system_clock::time_point> read_boot_time(SimPlatform& machine) {
    std::optional<std::chrono::system_clock::time_point> out;
    machine.update_state([&](Json& state) {
        const auto w = state.find("windows");
        if (w == state.end() || !w->is_object()) return false;
        out = parse_utc(w->value("boot_time", ""));
        const auto offsets = w->find("boot_time_offsets");
        if (offsets == w->end() || !offsets->is_array() || offsets->empty()) return false;
        const Json first = offsets->front();
        offsets->erase(offsets->begin());
        if (out && first.is_number_integer()) out = *out + std::chrono::seconds(first.get<std::int64_t>());
        return true;
    });
    return out;
}

void reboot(SimPlatform& machine, std::chrono::system_clock::time_point when) {
    machine.update_state([&](Json& state) {
        Json& windows = state["windows"];
        windows["boot_time"] = format_utc(when);
        windows["last_boot_up_time"] = format_utc(when);
        windows.erase("boot_time_offsets");
        return true;
    });
}

void register_restart_scripts(ScriptTable& table) {
    table.add("restart_tracker.last_boot", last_boot);
    table.add("restart_resume.identity", identity);
    table.add("restart_resume.task", task);
    table.add("restart_resume.cleanup", cleanup);
}

}  // namespace velqora::platform::sim
