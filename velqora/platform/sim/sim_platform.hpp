#pragma once
#include <memory>
#include <string>

#include "velqora/jsonutil.hpp"
#include "velqora/platform/environment.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::platform::sim {

// A fault armed by a test. Faults live in the machine folder, so they reach every process of
// the run; each one fires `count` times and is then gone.
//   kind "fail_write":   the next write of `target` fails ("registry:HKCU\Key\Name" or "file:C:\path";
//                        `op` narrows a file fault to "create", "write", "sync", "replace" or "remove").
//   kind "fail_read":    the next read of `target` fails (`error`: "access_denied", "sharing_violation", "other").
//   kind "time_out":     the next run of the program whose file name is `target` times out.
//   kind "change_after_read": right after the next read of `target`, its value becomes `value`
//                        (a registry value in the image's notation, or a file's new text).
//   kind "crash_at":     the process ends (exit code 86) when it reaches checkpoint `target`.
struct Fault {
    std::string kind;
    std::string target;
    std::string op;
    Json value;
    int count = 1;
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
};

// The image used when nothing else is asked for.
std::string default_image_name();
// Resolves an image name (from sim/machines) or path; empty when not found.
std::string find_image(const std::string& name_or_path);

// The machine a plain start of the program runs on: VELQORA_SIM_DIR (else "<data folder>/sim")
// started from VELQORA_SIM_MACHINE (else the default image).
std::unique_ptr<SimPlatform> open_from_environment(const Environment& env, const std::string& data_dir);


}  // namespace velqora::platform::sim
