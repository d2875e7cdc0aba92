/*
 * Assembles the simulated machine: one object owns the facilities, most of them working over a
 * single stored JSON state, and hands them out by reference. Opening it loads or creates that
 * state and refuses one of another format. Changes to the state go through store_.with_state,
 * whose callback sets a dirty flag when it altered something. Checkpoints reached by the running
 * program pass through the same state, where a test may have armed a crash, an update, a process
 * start or a hold. Slow or re-entrant work, such as scripts, updates and waiting, is done after
 * the callback has returned.
 */
#include "velqora/platform/sim/sim_platform.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "velqora/base/logging.hpp"
#include "velqora/platform/sim/basics.hpp"
#include "velqora/platform/sim/facilities.hpp"
#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/image.hpp"
#include "velqora/platform/sim/sim_elevated_scripts.hpp"
#include "velqora/platform/sim/sim_filesystem.hpp"
#include "velqora/platform/http.hpp"
#include "velqora/platform/sim/sim_mutexes.hpp"
#include "velqora/platform/sim/sim_processes.hpp"
#include "velqora/platform/sim/sim_registry.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/platform/sim/sim_shell.hpp"
#include "velqora/platform/sim/sim_tray.hpp"
#include "velqora/platform/sim/sim_system_info.hpp"
#include "velqora/platform/sim/store.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/platform/sim/winpath.hpp"

namespace velqora::platform::sim {

namespace {

// Exit status of a process that ends at a checkpoint with an armed crash.
constexpr int CRASH_EXIT_CODE = 86;

class SimPlatformImpl final : public SimPlatform {
public:
    // Facilities given *this receive an object still under construction, and the state is opened
    // only in the body. Their constructors may keep the reference, but must not use the state or
    // facilities declared after them.
    SimPlatformImpl(const std::string& dir, const std::string& image)
        : mapper_(dir),
          store_(mapper_.machine_dir()),
          env_(store_),
          fs_(store_, mapper_, &clock_),
          registry_(store_),
          mutexes_(mapper_.machine_dir()),
          events_(mapper_.machine_dir()),
          processes_(store_, mapper_, *this, tools_),
          scripts_(store_, *this, processes_, script_table_),
          system_info_(store_),
          metrics_(new_sim_metrics(*this)),
          power_(new_sim_power(*this)),
          gpu_(new_sim_gpu(*this)),
          system_parameters_(new_sim_system_parameters(*this)),
          displays_(new_sim_displays(*this)),
          notices_(new_sim_notices(*this)),
          top_windows_(new_sim_top_windows(*this)),
          file_dialogs_(new_sim_file_dialogs(*this)),
          libraries_(new_sim_libraries(*this)),
          file_versions_(new_sim_file_versions(*this)),
          shell_(*this),
          elevated_scripts_(*this) {
        // The callback builds the first state of a new machine. The folder check stays ahead of
        // create_machine, so that it sees the folder before anything is put there, and the new
        // machine takes its time from clock_.
        const bool created = store_.open_or_create([&] {
            check_new_machine_folder(mapper_.machine_dir());
            const std::string path = find_image(image);
            if (path.empty()) {
                throw InternalError("machine image not found: " + (image.empty() ? default_image_name() : image));
            }
            return create_machine(mapper_, path, clock_.utc_now());
        });
        // Only reads, so the dirty flag is left alone. A state without a "machine" object yields a
        // null format, which differs from STATE_FORMAT and is refused below as "null".
        const auto [name, format] = store_.with_state([](Json& state, bool&) {
            const auto m = state.find("machine");
            if (m == state.end() || !m->is_object()) return std::make_pair(std::string(), Json());
            return std::make_pair(m->value("image", ""), m->value("format", Json()));
        });
        if (format != STATE_FORMAT) {
            throw InternalError("the simulated machine in " + mapper_.machine_dir() + " has state format " + format.dump() +
                             ", this program reads " + std::to_string(STATE_FORMAT));
        }
        // Kept as a copy, so image_name() and description() need no access to the state.
        image_name_ = name;
        if (created) {
            logging::get("velqora.sim")->info("simulated machine {} created from image {}", mapper_.machine_dir(), image_name_);
        }
    }

    // These accessors return references into this object, so callers must not keep them after the
    // platform is destroyed.
    Clock& clock() override { return clock_; }
    Random& random() override { return random_; }
    Environment& environment() override { return env_; }
    FileSystem& fs() override { return fs_; }
    Registry& registry() override { return registry_; }
    Processes& processes() override { return processes_; }
    Mutexes& mutexes() override { return mutexes_; }
    NamedEvents& events() override { return events_; }
    Scripts& scripts() override { return scripts_; }
    SystemInfo& system_info() override { return system_info_; }
    Metrics& metrics() override { return *metrics_; }
    Power& power() override { return *power_; }
    Gpu& gpu() override { return *gpu_; }
    SystemParameters& system_parameters() override { return *system_parameters_; }
    Displays& displays() override { return *displays_; }
    Notices& notices() override { return *notices_; }
    TopWindows& top_windows() override { return *top_windows_; }
    FileDialogs& file_dialogs() override { return *file_dialogs_; }
    Libraries& libraries() override { return *libraries_; }
    FileVersions& file_versions() override { return *file_versions_; }
    Shell& shell() override { return shell_; }
    // Outside services are reached for real, as on Windows.
    Http& https() override {
        // The client is made on the first request, by one thread while others wait, and a run that
        // never asks for it makes none. If making it throws, the next call tries again.
        std::call_once(https_once_, [this] { https_ = make_https_client(); });
        return *https_;
    }
    ElevatedScripts& elevated_scripts() override { return elevated_scripts_; }
    Tray& tray() override { return tray_; }
    SimTray& sim_tray() override { return tray_; }
    std::string description() const override {
        return "máquina simulada " + image_name_ + " em " + mapper_.machine_dir();
    }

    // Acts in a fixed order: record the name, take what is armed for it from the state, run the
    // update, crash, then hold. An update armed together with a crash is therefore still run,
    // while a hold is not reached.
    void checkpoint(std::string_view name) override {
        {
            // Released before the state is entered, so checkpoints_mutex_ is never held while
            // waiting for the state's lock.
            std::lock_guard lock(checkpoints_mutex_);
            passed_.emplace_back(name);
        }
        std::optional<std::string> hold;
        std::optional<Json> update;
        // All four lookups share one callback, so no other process can take the same fault or hold
        // between them. The state is marked changed only if one of them found something, which
        // leaves an ordinary checkpoint without a write.
        const bool crash = store_.with_state([&](Json& state, bool& dirty) {
            const bool started = start_processes_at(state, name);
            const CrashFault fault = reach_checkpoint(state, name);
            hold = hold_at(state, name);
            update = update_at(state, name);
            dirty = started || fault != CrashFault::none || hold.has_value() || update.has_value();
            return fault == CrashFault::crash;
        });
        // Called after the callback returned, because run_update receives the whole platform and
        // may need the state itself.
        if (update) run_update(*this, *update);
        // The fault was written as taken before the end, so a restarted process goes on.
        if (crash) ::_exit(CRASH_EXIT_CODE);
        // The hold names a file relative to the machine folder; whoever creates that file lets
        // this thread go on.
        if (hold) wait_for_release(name, mapper_.machine_dir() + "/" + *hold);
    }

    std::vector<std::string> passed_checkpoints() const override {
        // Returns a copy taken under the lock, as other threads may be adding names meanwhile.
        std::lock_guard lock(checkpoints_mutex_);
        return passed_;
    }

    const std::string& machine_dir() const override { return mapper_.machine_dir(); }
    std::string host_path(const std::string& windows_path) override { return mapper_.map(windows_path).host; }

    void arm_fault(const Fault& fault) override {
        // Checked before the state is entered, so that a fault refused here is never stored.
        validate_fault(fault);
        store_.with_state([&](Json& state, bool& dirty) {
            add_fault(state, fault);
            dirty = true;
        });
    }

    void clear_faults() override {
        store_.with_state([](Json& state, bool& dirty) {
            state["faults"] = Json::array();
            dirty = true;
        });
    }

    void set_manual_clock(double monotonic_seconds, std::chrono::system_clock::time_point utc) override {
        clock_.set_manual(monotonic_seconds, utc);
    }
    void advance_clock(double seconds) override { clock_.advance(seconds); }
    bool clock_is_manual() override { return clock_.manual(); }

    std::string image_name() const override { return image_name_; }

    // Returns a copy: changing it has no effect on the machine, for which update_state is the way.
    Json read_state() override {
        return store_.with_state([](Json& state, bool&) { return state; });
    }

    // The callback must return true if it altered the state. Returning false after a change tells
    // the store that there is nothing to keep.
    void update_state(const std::function<bool(Json& state)>& change) override {
        store_.with_state([&](Json& state, bool& dirty) {
            dirty = true;  // until it says otherwise, the change may have touched the state
            dirty = change(state);
        });
    }

    std::vector<Fault> armed_faults() override {
        return store_.with_state([](Json& state, bool&) { return list_faults(state); });
    }

    std::optional<Fault> consume_fault(const std::string& kind, const std::string& target,
                                       const std::string& op) override {
        return store_.with_state([&](Json& state, bool& dirty) {
            // The target must match exactly, including case. A fault with an empty op fits every
            // operation on that target, while one with op "write" fits only "write".
            auto f = take_fault(state, kind, [&](const Fault& x) {
                return x.target == target && (x.op.empty() || x.op == op);
            });
            dirty = f.has_value();
            return f;
        });
    }

    void set_elevated(bool elevated) override {
        store_.with_state([&](Json& state, bool& dirty) {
            state["elevated"] = elevated;
            dirty = true;
        });
    }

    // Adds a process or replaces the one with the same pid, so the table gains no second entry for
    // a pid. The entry is checked before the state is entered.
    void put_process(const Json& process) override {
        const auto id = identity_from_json(process);
        if (!id || !process.contains("name") || !process["name"].is_string()) {
            throw InternalError("a process entry needs a \"pid\" and a \"name\"");
        }
        store_.with_state([&](Json& state, bool& dirty) {
            Json& table = state["processes"];
            // operator[] adds a null for a missing key, so this covers both an absent table and
            // one of the wrong type.
            if (!table.is_array()) table = Json::array();
            for (auto& entry : table) {
                const auto existing = identity_from_json(entry);
                if (existing && existing->pid == id->pid) {
                    // Replaced whole, not merged: fields missing from the new entry are gone
                    // afterwards.
                    entry = process;
                    dirty = true;
                    return;
                }
            }
            table.push_back(process);
            dirty = true;
        });
    }

    void remove_process(std::uint32_t pid) override {
        store_.with_state([&](Json& state, bool& dirty) {
            Json& table = state["processes"];
            if (!table.is_array()) return;
            for (std::size_t i = 0; i < table.size(); ++i) {
                const auto id = identity_from_json(table[i]);
                if (id && id->pid == pid) {
                    table.erase(i);
                    dirty = true;
                    // Leaves right after the erase, since the later entries have moved down and
                    // index i now means another process. An unknown pid changes nothing.
                    return;
                }
            }
        });
    }

    // Names are compared without case, as on Windows, and the stored spelling stays: setting
    // "PATH" where "Path" exists changes the value of "Path". No value removes the variable,
    // whereas an empty string is stored as its value.
    void set_environment_variable(const std::string& name, std::optional<std::string> value) override {
        store_.with_state([&](Json& state, bool& dirty) {
            Json& env = state["environment"];
            if (!env.is_object()) env = Json::object();
            for (auto it = env.begin(); it != env.end(); ++it) {
                if (iequals(it.key(), name)) {
                    if (value) {
                        it.value() = *value;
                    } else {
                        // The erase makes the iterator invalid, so the loop must not go on; the
                        // return below sees to that.
                        env.erase(it);
                    }
                    dirty = true;
                    return;
                }
            }
            if (value) {
                env[name] = *value;
                dirty = true;
            }
        });
    }

    void set_reparse_point(const std::string& path, const std::string& kind) override {
        fs_.set_reparse_point(path, kind);
    }

    void set_registry_access(Hive hive, const std::string& key, const std::string& access) override {
        store_.with_state([&](Json& state, bool& dirty) {
            set_registry_access_in(state, hive, key, access);
            dirty = true;
        });
    }

    std::uint64_t state_reads() const override { return store_.loads(); }
    std::vector<std::string> started_programs() const override { return store_.started(); }

    void add_tool(const std::string& file_name, ToolHandler handler) override { tools_.add(file_name, std::move(handler)); }
    void add_script(const std::string& name, ScriptHandler handler) override {
        script_table_.add(name, std::move(handler));
    }

    // Runs the queued scripts in their order and returns one code for each, with -1 for a script
    // that didn't start. Three entries of which the second fails to start might give 0, -1, 0.
    std::vector<int> run_detached_scripts() override {
        // The list is taken out of the state first and run afterwards, because the scripts work on
        // the state too. An entry is thus not run again by a later call, and scripts queued during
        // this run wait for the next one.
        const Json started = store_.with_state([](Json& state, bool& dirty) {
            Json out = state.value("detached_scripts", Json::array());
            if (state.erase("detached_scripts") > 0) dirty = true;
            return out;
        });
        std::vector<int> codes;
        for (const auto& entry : started) {
            ScriptRequest request;
            request.name = entry.value("name", "");
            request.text = entry.value("text", "");
            request.data = entry.value("data", Json());
            const SpawnResult r = scripts_.run(request);
            codes.push_back(r.started ? r.exit_code : -1);
        }
        return codes;
    }

private:
    // Outside the state's lock, so that every other process and thread of the run goes on.
    static void wait_for_release(std::string_view checkpoint, const std::string& release) {
        auto log = logging::get("velqora.sim");
        log->info("checkpoint {} held until {} exists", checkpoint, release);
        // Measured on the real steady clock and not on clock_, which a test may have set by hand
        // and which would then never reach the limit.
        const auto limit = std::chrono::steady_clock::now() + HOLD_LIMIT;
        // Looks for the file before checking the time, so a release file that is already there
        // costs no wait. Past the limit it only warns and returns, and the program continues as if
        // released.
        while (::access(release.c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() >= limit) {
                log->warn("checkpoint {} released after {} s without {}", checkpoint, HOLD_LIMIT.count(), release);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Members are built in this order, whatever the initializer list says, and destroyed in
    // reverse. mapper_ must come before store_, store_ before the facilities that use it, and the
    // two tables before processes_ and scripts_, which receive them.
    PathMapper mapper_;
    Store store_;
    SimClock clock_;
    SystemRandom random_;
    SimEnvironment env_;
    SimFileSystem fs_;
    SimRegistry registry_;
    SimMutexes mutexes_;
    SimEvents events_;
    // Guards passed_ only; mutable so that the const passed_checkpoints can lock it.
    mutable std::mutex checkpoints_mutex_;
    std::vector<std::string> passed_;
    ToolTable tools_;
    ScriptTable script_table_;
    SimProcesses processes_;
    SimScripts scripts_;
    SimSystemInfo system_info_;
    std::unique_ptr<Metrics> metrics_;
    std::unique_ptr<Power> power_;
    std::unique_ptr<Gpu> gpu_;
    std::unique_ptr<SystemParameters> system_parameters_;
    std::unique_ptr<Displays> displays_;
    std::unique_ptr<Notices> notices_;
    std::unique_ptr<TopWindows> top_windows_;
    std::unique_ptr<FileDialogs> file_dialogs_;
    std::unique_ptr<Libraries> libraries_;
    std::unique_ptr<FileVersions> file_versions_;
    SimShell shell_;
    std::once_flag https_once_;
    std::unique_ptr<Http> https_;
    SimElevatedScripts elevated_scripts_;
    SimTray tray_;
    std::string image_name_;
};

}  // namespace

std::unique_ptr<SimPlatform> SimPlatform::open(const std::string& machine_dir, const std::string& image) {
    // Refused here because paths are built by appending to the folder, and an empty one would turn
    // "/mutexes" into a folder at the root.
    if (machine_dir.empty()) throw InternalError("the simulated machine needs a folder");
    return std::make_unique<SimPlatformImpl>(machine_dir, image);
}

// A variable set to an empty string counts as unset. With data_dir "/home/u/app" and no
// VELQORA_SIM_DIR, the machine lives in "/home/u/app/sim".
std::unique_ptr<SimPlatform> open_from_environment(const Environment& env, const std::string& data_dir) {
    std::string dir = env.get("VELQORA_SIM_DIR").value_or("");
    if (dir.empty()) dir = data_dir + "/sim";
    // The image matters only when the folder holds no machine yet; an existing one keeps the image
    // name recorded in its state.
    auto machine = SimPlatform::open(dir, env.get("VELQORA_SIM_MACHINE").value_or(""));
    // Nobody can click a simulated icon in a plain run, so a window hidden into it would have no
    // way back: the notification area is there only when asked for.
    machine->sim_tray().set_available(env.get("VELQORA_SIM_TRAY").value_or("") == "1");
    return machine;
}

}  // namespace velqora::platform::sim
