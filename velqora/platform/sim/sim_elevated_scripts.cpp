/*
 * Plays the consent prompt and the life of an elevated helper on the machine's clock. start()
 * settles the prompt's answer, lists the helper in the process table and works out its exit code
 * at once, but the returned process object reveals that code only after the helper's end time has
 * been reached in wait(). The table entry is shared with the rest of the machine: if something
 * else removes it, the next wait() treats the helper as killed. How time passes during a wait is a
 * replaceable function, so tests can move the clock instead of sleeping.
 */
#include "velqora/platform/sim/sim_elevated_scripts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "velqora/base/logging.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/proc_info.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

constexpr const char* SECTION = "elevation_prompt";
constexpr std::uint32_t TIMEOUT_CODE = 1460;
constexpr std::uint32_t TERMINATED_EXIT_CODE = 1;

struct Prompt {
    std::string consent = "accept";
    double helper_seconds = 1.0;
    std::optional<std::uint32_t> exit_code;
    bool process_handle = true;
};

// Each setting is taken only when it has the right type, so a missing section or a malformed
// member falls back to the default in Prompt.
Prompt read_prompt(SimPlatform& machine) {
    return peek_state(machine, [](const Json& state) {
        Prompt p;
        const auto it = state.find(SECTION);
        if (it == state.end() || !it->is_object()) return p;
        const Json& s = *it;
        if (auto c = s.find("consent"); c != s.end() && c->is_string()) p.consent = c->get<std::string>();
        if (auto d = s.find("helper_seconds"); d != s.end() && d->is_number() && std::isfinite(d->get<double>())) {
            // A negative duration becomes 0, a helper that has ended before the caller sees it.
            p.helper_seconds = std::max(0.0, d->get<double>());
        }
        if (auto e = s.find("exit_code"); e != s.end() && e->is_number_integer()) {
            // Keeps the low 32 bits, so a code written as -1 is reported as 4294967295, as Windows
            // shows it unsigned.
            p.exit_code = static_cast<std::uint32_t>(e->get<std::int64_t>());
        }
        if (auto h = s.find("process_handle"); h != s.end() && h->is_boolean()) p.process_handle = h->get<bool>();
        return p;
    });
}

// Out-of-range and non-integer values become 0, which matches no helper because simulated ids
// start at SIMULATED_PID_BASE.
std::uint32_t whole(const Json& j) {
    if (!j.is_number_integer()) return 0;
    const auto v = j.get<std::int64_t>();
    return v < 0 || v > 0xFFFFFFFFll ? 0 : static_cast<std::uint32_t>(v);
}

// The handle to one helper. code_ holds the planned exit code from the start and becomes the real
// one in finish(), which also sets ended_; until then callers are told the helper is running.
class SimElevatedProcess : public ElevatedProcess {
public:
    SimElevatedProcess(SimPlatform& machine, const SimElevatedScripts::PassTime& pass_time, std::uint32_t pid,
                       std::uint64_t creation_time, double ends_at, std::uint32_t code)
        : machine_(machine),
          pass_time_(pass_time),
          pid_(pid),
          creation_time_(creation_time),
          ends_at_(ends_at),
          code_(code) {}
    ~SimElevatedProcess() override = default;  // the helper runs on after its handle is closed

    std::uint32_t pid() override { return pid_; }

    Wait wait(std::uint32_t timeout_ms) override {
        // Checked before ended_, so an injected failure also hits a wait on a helper that is
        // already over.
        if (machine_.consume_fault("fail_read", "elevation:wait")) return Wait::failed;
        if (ended_) return Wait::ended;
        const double now = machine_.clock().monotonic();
        const double left = ends_at_ - now;
        // Comes before the time check: a helper whose entry was removed reports the termination
        // code even if its running time is over as well.
        if (!listed()) {
            // Stopped from outside (the crash watcher, another program).
            finish(TERMINATED_EXIT_CODE);
            return Wait::ended;
        }
        if (left <= 0) {
            finish(code_);
            return Wait::ended;
        }
        const double budget = timeout_ms / 1000.0;
        // A zero timeout is a plain poll and lets no time pass.
        if (budget <= 0) return Wait::running;
        // Waits no longer than the helper still has to run. With 0.6 s left, a timeout of 250 ms
        // passes 0.25 s and answers running, while 5000 ms passes just 0.6 s and answers ended.
        pass_time_(std::min(budget, left));
        if (machine_.clock().monotonic() >= ends_at_) {
            finish(code_);
            return Wait::ended;
        }
        return Wait::running;
    }

    std::optional<std::uint32_t> exit_code() override {
        if (machine_.consume_fault("fail_read", "elevation:exit_code")) return std::nullopt;
        // Depends on ended_, not on the clock: the end must first be noticed by wait() or forced
        // by terminate() before the real code is given out.
        if (!ended_) return 259;  // STILL_ACTIVE, as GetExitCodeProcess answers for a running process
        return code_;
    }

    bool terminate(std::uint32_t exit_code) override {
        // A helper that has already ended keeps its first exit code, and the call still succeeds.
        if (!ended_) finish(exit_code);
        return true;
    }

private:
    bool listed() {
        bool found = false;
        machine_.update_state([&](Json& state) {
            const auto table = state.find("processes");
            if (table == state.end() || !table->is_array()) return false;
            for (const auto& entry : *table) {
                // Id and creation time must both match, because an id can be given to another
                // program once its entry has left the table.
                if (entry.is_object() && whole(entry.value("pid", Json())) == pid_ &&
                    entry.value("creation_time", Json()) == Json(creation_time_)) {
                    found = true;
                }
            }
            return false;
        });
        return found;
    }

    // The single way to the ended state. An entry that is already gone is no error, which is what
    // happens when the helper was stopped from outside.
    void finish(std::uint32_t code) {
        ended_ = true;
        code_ = code;
        machine_.update_state([&](Json& state) {
            auto table = state.find("processes");
            if (table == state.end() || !table->is_array()) return false;
            for (std::size_t i = 0; i < table->size(); ++i) {
                const Json& entry = (*table)[i];
                if (entry.is_object() && whole(entry.value("pid", Json())) == pid_ &&
                    entry.value("creation_time", Json()) == Json(creation_time_)) {
                    table->erase(i);
                    return true;
                }
            }
            return false;
        });
    }

    SimPlatform& machine_;
    // A copy, so the process object can go on waiting after the SimElevatedScripts that made it is
    // destroyed.
    SimElevatedScripts::PassTime pass_time_;
    std::uint32_t pid_;
    std::uint64_t creation_time_;
    double ends_at_;
    std::uint32_t code_;
    bool ended_ = false;
};

// The helper's entry in the process table; its id is handed out as the simulated programs' are.
std::uint32_t list_helper(SimPlatform& machine, const std::string& powershell, const std::string& arguments,
                          std::uint64_t creation_time) {
    std::uint32_t pid = 0;
    machine.update_state([&](Json& state) {
        // Only the program path goes through windows_command_line; the arguments are already
        // joined text and are appended as they are.
        pid = list_simulated_program(state, powershell, windows_command_line({powershell}) + " " + arguments,
                                     creation_time, true);
        return true;
    });
    return pid;
}

// The request as the elevated helper runs it: with an administrator token even when the
// program itself has none.
std::uint32_t carry_out(SimPlatform& machine, const ScriptRequest& request) {
    const bool was_elevated = machine.processes().is_elevated();
    if (!was_elevated) machine.set_elevated(true);
    // Takes the administrator token away again on every way out, including an exception from the
    // run, and leaves a machine that was elevated before untouched.
    struct Restore {
        SimPlatform& m;
        bool elevated;
        ~Restore() {
            if (!elevated) m.set_elevated(false);
        }
    } restore{machine, was_elevated};
    ScriptRequest copy = request;
    // The caller's callbacks are dropped from the copy, so the inner run does not report its own
    // start and finish as if they were the helper's.
    copy.on_started = nullptr;
    copy.on_finished = nullptr;
    const SpawnResult r = machine.scripts().run(copy);
    if (!r.started) {
        logging::get("velqora.sim")->error("simulated elevated script {} did not start: {}", request.name, r.error);
        return 1;
    }
    // A run that timed out has no exit code of its own to pass on, so it counts as a failure with
    // 1, like a script that did not start.
    if (r.timed_out) return 1;
    return static_cast<std::uint32_t>(r.exit_code);
}

}  // namespace

SimElevatedScripts::SimElevatedScripts(SimPlatform& machine, PassTime pass_time)
    : machine_(machine), pass_time_(std::move(pass_time)) {
    if (!pass_time_) {
        // A clock a test holds in its hand would never reach the helper's end by sleeping.
        pass_time_ = [&machine](double seconds) {
            // Asked at each wait rather than once here, so a test may take over the clock after
            // construction. The lambda refers to the machine, which must outlive it.
            if (machine.clock_is_manual()) {
                machine.advance_clock(seconds);
            } else {
                std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, seconds)));
            }
        };
    }
}

SimElevatedScripts::PassTime SimElevatedScripts::advance_clock_of(SimPlatform& machine) {
    return [&machine](double seconds) { machine.advance_clock(seconds); };
}

ElevatedStart SimElevatedScripts::start(const std::string& powershell, const ScriptRequest& request,
                                        const std::string& working_directory) {
    (void)working_directory;
    ElevatedStart out;
    // The prompt is settled before the program file is looked at, so a refusal is reported as
    // cancelled even when the path does not exist.
    const Prompt prompt = read_prompt(machine_);
    if (prompt.consent == "refuse") {
        out.last_error = USER_CANCELLED_CODE;
        return out;
    }
    // Any answer other than "accept" or "refuse" counts as unanswered, misspelled ones included.
    if (prompt.consent != "accept") {
        out.last_error = TIMEOUT_CODE;
        return out;
    }
    FileStat st;
    try {
        st = machine_.fs().stat_nofollow(powershell);
    } catch (const FsError&) {
        // A path that cannot be examined is handled like one that is missing.
        st.exists = false;
    }
    if (!st.exists || st.is_directory) {
        out.last_error = 2;  // ERROR_FILE_NOT_FOUND
        return out;
    }
    out.launched = true;

    std::string arguments;
    for (const auto& a : script_arguments(request)) {
        if (!arguments.empty()) arguments += ' ';
        arguments += a;
    }
    const auto utc = machine_.clock().utc_now();
    const std::uint64_t created =
        filetime_from_unix_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(utc.time_since_epoch()).count());
    // Read before the request is carried out, so time the clock gains during that run counts
    // towards helper_seconds: with 1 s set and 0.4 s used, 0.6 s remain to wait for.
    const double started = machine_.clock().monotonic();
    // Listed before the request runs, so that code looking at the process table during the run
    // already finds the helper.
    const std::uint32_t pid = list_helper(machine_, powershell, arguments, created);
    // A scripted exit code replaces the run altogether, so the request has no effect on the
    // machine in that case.
    const std::uint32_t code = prompt.exit_code ? *prompt.exit_code : carry_out(machine_, request);
    auto process = std::make_unique<SimElevatedProcess>(machine_, pass_time_, pid, created,
                                                        started + prompt.helper_seconds, code);
    // A helper with no time to run is gone before anyone looks at it: the wait only ends it.
    if (prompt.helper_seconds <= 0) (void)process->wait(0);
    if (prompt.process_handle) {
        out.process = std::move(process);
    } else {
        // Without a handle nobody collects the helper; it still ends on its own, whatever the
        // ending answers.
        (void)process->terminate(code);
    }
    return out;
}

SpawnResult dns_flush_script(SimContext& context, const ScriptRequest&) {
    SpawnResult r;
    r.started = true;
    // Looks at the token at the moment of the run; under carry_out() the machine is elevated for
    // that time, so the flush works even for a program without administrator rights.
    if (!context.machine.processes().is_elevated()) {
        r.exit_code = 20;
        return r;
    }
    context.machine.update_state([](Json& state) {
        Json& network = state["network"];
        if (!network.is_object()) network = Json::object();
        const Json count = network.value("dns_cache_flushes", Json(0));
        // A missing or non-integer count starts from 0, so the first flush stores 1 and a stored 4
        // becomes 5.
        network["dns_cache_flushes"] = (count.is_number_integer() ? count.get<std::int64_t>() : 0) + 1;
        return true;
    });
    r.exit_code = 0;
    return r;
}

}  // namespace velqora::platform::sim
