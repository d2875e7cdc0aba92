#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/environment.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/platform/sim/tools.hpp"

namespace velqora::platform::sim {

class SimTray;  // sim_tray.hpp

// A fault armed by a test. Faults live in the machine folder, so they reach every process of
// the run; each one fires `count` times and is then gone.
//   kind "fail_write":   the next write of `target` fails ("registry:HKCU\Key\Name" or "file:C:\path";
//                        `op` narrows a file fault to "create", "write", "sync", "replace" or "remove").
//   kind "fail_read":    the next read of `target` fails (`error`: "access_denied", "sharing_violation", "other").
//   kind "time_out":     the next run of the program whose file name is `target` times out
//                        ("powershell.exe" also catches scripts; "script:<name>" only that script).
//   kind "hold":         the next start of a PowerShell helper (`target` "powershell.exe", or
//                        "script:<name>") waits until the host file named in `value` exists (at
//                        most 120 s): what a test holds to see what the program does meanwhile.
//   kind "change_after_read": right after the next read of `target`, its value becomes `value`
//                        (a registry value in the image's notation, or a file's new text).
//   kind "ignore_write": the next write of the registry value `target` answers success and changes
//                        nothing (a policy or a filter driver that silently drops it).
//   kind "crash_at":     the process ends (exit code 86) when it reaches checkpoint `target`; a
//                        whole number in `value` lets it pass that checkpoint so many times first.
//   kind "start_process_at": a program starts when checkpoint `target` is reached: `value` (a
//                        process entry in the image's notation, with "pid" and "name") joins the
//                        process table, once per passage while `count` lasts (a capture program
//                        that starts between two rows of a batch).
//   kind "hold_at":      the process waits at checkpoint `target` until a file named `value` exists
//                        in the machine folder (at most HOLD_LIMIT of real time), so that a test can
//                        look at a change while it runs (a batch held between two rows) and then
//                        let it go on by creating that file.
//   kind "update_at":    another program updates itself when checkpoint `target` is reached:
//                        `value` {"folder", "new_folder"} (Windows paths); the new folder gets the
//                        old one's files, not its sub-folders, and the old one goes (a Roblox
//                        update replacing its version folder, ClientSettings and all).
// Targets in detail: a registry target names the place written, so HKCU\X and HKEY_USERS\<SID>\X
// are one, and the 32-bit view's writes are aimed at ...\WOW6432Node\...; "registry:HKCU\Key\"
// is the default value; `op` "set" or "remove" narrows a value fault to that change, and with
// "create_key" or "remove_key" the target is a key. File
// targets on the drive ignore case and the kind of slash and may hold '*' for any run of
// characters ("file:C:\data\settings.json.*" catches the temporary files of an atomic write);
// host paths compare exactly. Any other "<tool>:<what>" target is for simulated tools, which take
// it with consume_fault(). A registry fault without `error` gives access_denied, "other" or
// "error" give RegStatus::error.
// The longest a hold_at fault keeps a process waiting when nobody releases it.
inline constexpr std::chrono::seconds HOLD_LIMIT{120};

struct Fault {
    std::string kind;
    std::string target;
    std::string op;
    Json value;
    int count = 1;
    // How a fail_write / fail_read fault fails: "access_denied" (the default), "sharing_violation",
    // "no_space" or "other" (a registry fault gives access_denied or error).
    std::string error;
};

class SimPlatform : public Platform {
public:
    // Opens the simulated machine kept in `machine_dir`; when the folder holds no machine yet,
    // it is created from `image` (a name in sim/machines, or a path to an image file; empty
    // means the default image).
    static std::unique_ptr<SimPlatform> open(const std::string& machine_dir, const std::string& image = {});

    virtual const std::string& machine_dir() const = 0;
    // The host folder that stands for a Windows path on the simulated drive.
    virtual std::string host_path(const std::string& windows_path) = 0;

    virtual void arm_fault(const Fault& fault) = 0;
    virtual void clear_faults() = 0;

    // Tests move time instead of sleeping: once set, the clock stands still until advanced.
    virtual void set_manual_clock(double monotonic_seconds, std::chrono::system_clock::time_point utc) = 0;
    virtual void advance_clock(double seconds) = 0;
    virtual bool clock_is_manual() = 0;

    // --- Looking at and changing the machine from tests and simulated tools ---

    // The image this machine was created from (its file name without ".json").
    virtual std::string image_name() const = 0;
    // A copy of the whole machine state (the image's sections plus what the run changed).
    virtual Json read_state() = 0;
    // Runs `change` on the state under the machine lock; it returns true when it changed something,
    // and the state is then written before the lock is released, so the change reaches every
    // process as one step. A change that throws is dropped (the state is read again).
    virtual void update_state(const std::function<bool(Json& state)>& change) = 0;

    // The faults still armed, in arming order.
    virtual std::vector<Fault> armed_faults() = 0;
    // Takes one firing of the first armed fault of `kind` whose target is exactly `target` (and
    // whose op is empty or `op`). For simulated tools that honour faults of their own.
    virtual std::optional<Fault> consume_fault(const std::string& kind, const std::string& target,
                                               const std::string& op = {}) = 0;

    // Whether the program runs elevated (the image's "elevated"; the Linux user never matters).
    virtual void set_elevated(bool elevated) = 0;
    // Adds or replaces (by "pid") an entry of the simulated process table, in the image's notation.
    virtual void put_process(const Json& process) = 0;
    virtual void remove_process(std::uint32_t pid) = 0;
    // A variable of the simulated Windows environment (names compared without regard to case);
    // nullopt removes it, so the host variable of that name shows through again.
    virtual void set_environment_variable(const std::string& name, std::optional<std::string> value) = 0;

    // Marks a folder as a "junction" or "mount_point" (reported with ATTR_REPARSE_POINT); an empty
    // kind clears the mark.
    virtual void set_reparse_point(const std::string& path, const std::string& kind) = 0;
    // "read_denied" (nothing can open the key or anything below it), "write_denied" (it can be
    // read but not changed), or empty to clear.
    virtual void set_registry_access(Hive hive, const std::string& key, const std::string& access) = 0;

    // The checkpoints this object passed, in order, whether or not a fault was armed there: a
    // test's dry run of an operation lists the points a crash can stop it at.
    virtual std::vector<std::string> passed_checkpoints() const = 0;

    // How many times this object read the state file: it does so only after another object or
    // process changed it.
    virtual std::uint64_t state_reads() const = 0;
    // The simulated programs (PowerShell helpers as "script:<name>", tools by file name) this
    // object started, in start order.
    virtual std::vector<std::string> started_programs() const = 0;

    // A simulated Windows program for this machine only; it takes precedence over the built-in
    // tools of the same file name.
    virtual void add_tool(const std::string& file_name, ToolHandler handler) = 0;
    // The notification area of this process (sim_tray.hpp): what its tests click and read.
    virtual SimTray& sim_tray() = 0;

    // A simulated PowerShell helper for this machine only; it takes precedence over the built-in
    // script of the same name.
    virtual void add_script(const std::string& name, ScriptHandler handler) = 0;
    // Carries out, in start order, the helpers started detached (Scripts::start_detached) as they
    // run once the program that started them has ended, and forgets them; answers their exit
    // codes.
    virtual std::vector<int> run_detached_scripts() = 0;
};

// The image used when nothing else is asked for.
std::string default_image_name();
// Resolves an image name (from sim/machines) or path; empty when not found.
std::string find_image(const std::string& name_or_path);

// The machine a plain start of the program runs on: VELQORA_SIM_DIR (else "<data folder>/sim")
// started from VELQORA_SIM_MACHINE (else the default image).
std::unique_ptr<SimPlatform> open_from_environment(const Environment& env, const std::string& data_dir);


}  // namespace velqora::platform::sim
