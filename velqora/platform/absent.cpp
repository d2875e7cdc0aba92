// What a platform object answers for a facility it does not provide: a machine without it.
// Every object here is stateless, so one instance serves every platform object.
#include <optional>
#include <stdexcept>
#include <string>

#include "velqora/platform/displays.hpp"
#include "velqora/platform/elevated_scripts.hpp"
#include "velqora/platform/file_dialogs.hpp"
#include "velqora/platform/file_versions.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/gpu.hpp"
#include "velqora/platform/http.hpp"
#include "velqora/platform/libraries.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/notices.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/power.hpp"
#include "velqora/platform/processes.hpp"
#include "velqora/platform/shell.hpp"
#include "velqora/platform/system_parameters.hpp"
#include "velqora/platform/top_windows.hpp"
#include "velqora/platform/tray.hpp"

namespace velqora::platform {

namespace {

// Optional readings answer nullopt, so a missing value cannot pass for a measured zero. The other
// methods return empty strings or default-built results, whose content rests on the member
// defaults of those types.
class UnknownMetrics final : public Metrics {
public:
    std::optional<CpuTimes> cpu_times() override { return std::nullopt; }
    std::optional<MemoryStatus> memory() override { return std::nullopt; }
    std::optional<std::uint32_t> physical_cores() override { return std::nullopt; }
    std::optional<std::uint32_t> logical_cores() override { return std::nullopt; }
    std::string processor_description() override { return {}; }
    std::string system_description() override { return {}; }
    std::optional<std::chrono::system_clock::time_point> boot_time() override { return std::nullopt; }
    Listing<Partition> partitions(std::size_t) override { return {}; }
    std::optional<DiskUsage> disk_usage(const std::string&) override { return std::nullopt; }
    Listing<ProcessEntry> processes(std::size_t) override { return {}; }
    ProcessCounters process_counters(std::uint32_t) override { return {}; }
    std::optional<SystemPowerStatus> system_power_status() override { return std::nullopt; }
    std::optional<BatteryReading> battery() override { return std::nullopt; }
};

// Gives the same two answers as UnknownMetrics, so the power state is unknown through either
// interface.
class UnknownPower final : public Power {
public:
    std::optional<SystemPowerStatus> system_power_status() override { return std::nullopt; }
    std::optional<BatteryReading> battery() override { return std::nullopt; }
};

class NoGpu final : public Gpu {
public:
    // Fills GpuEnumeration by position: an empty first member and true for the second. Reordering
    // its members would change this answer.
    GpuEnumeration collect() override { return {{}, true}; }
};

// Getters answer nullopt and setters false. Nothing is remembered, so a get after a set still
// answers nullopt, and a caller that saves a value before changing it has nothing to restore.
class AbsentSystemParameters final : public SystemParameters {
public:
    bool available() override { return false; }
    std::optional<std::int32_t> get_boolean(std::uint32_t) override { return std::nullopt; }
    bool set_boolean(std::uint32_t, std::int32_t) override { return false; }
    std::optional<std::int32_t> get_animation() override { return std::nullopt; }
    bool set_animation(std::int32_t) override { return false; }
    std::optional<std::int32_t> get_drag_full_windows() override { return std::nullopt; }
    bool set_drag_full_windows(std::uint32_t) override { return false; }
    std::optional<std::uint32_t> get_menu_show_delay() override { return std::nullopt; }
    bool set_menu_show_delay(std::uint32_t) override { return false; }
    std::optional<std::uint32_t> get_keys_flags(std::uint32_t) override { return std::nullopt; }
    bool set_keys_flags(std::uint32_t, std::uint32_t) override { return false; }
    std::optional<FilterKeys> get_filter_keys() override { return std::nullopt; }
    bool set_filter_keys(const FilterKeys&) override { return false; }
    std::optional<MouseParameters> get_mouse() override { return std::nullopt; }
    bool set_mouse(const MouseParameters&) override { return false; }
    std::optional<std::uint32_t> get_unsigned(std::uint32_t) override { return std::nullopt; }
    bool set_unsigned(std::uint32_t, std::uint32_t) override { return false; }
    // With no return value, the caller gets no sign that nothing was sent.
    void broadcast_setting_change(std::uintptr_t) override {}
};

// When device or settings returns false, the object passed for the result is left untouched, so a
// caller must test the return value before reading it.
class NoDisplays final : public Displays {
public:
    bool available() override { return false; }
    bool device(const std::u16string&, std::uint32_t, DisplayDevice&) override { return false; }
    bool settings(const std::u16string&, std::uint32_t, DisplayMode&) override { return false; }
    std::int32_t change(const std::u16string&, const DisplayMode&, std::uint32_t) override {
        // This method reports a status code rather than a bool, so failure needs its own constant
        // here.
        return display::CHANGE_FAILED;
    }
};

// The two open methods report failure in the returned Outcome. The start method returns nothing,
// so it has to throw, and its callers need a handler for FsError.
class AbsentShell final : public Shell {
public:
    Outcome open(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return {0, NOT_SUPPORTED_CODE};
    }
    void start(const std::string& program, const std::vector<std::string>&) override {
        throw FsError(FsErrc::other, program, "no shell on this machine");
    }
    Outcome open_location(const std::string&) override { return {0, NOT_SUPPORTED_CODE}; }
};

class AbsentElevatedScripts final : public ElevatedScripts {
public:
    ElevatedStart start(const std::string&, const ScriptRequest&, const std::string&) override {
        // Sets the error code alone; the other fields keep the defaults of ElevatedStart. The
        // script request is not looked at.
        ElevatedStart out;
        out.last_error = NOT_SUPPORTED_CODE;
        return out;
    }
};

class NoNotices final : public Notices {
public:
    bool available() override { return false; }
    // Returns at once without showing anything, so the caller must not take none for a choice made
    // by the user.
    NoticeAnswer show(const std::string&, const std::string&, std::uint32_t) override { return NoticeAnswer::none; }
};

class NoFileDialogs final : public FileDialogs {
public:
    bool available() override { return false; }
    std::vector<std::string> open_files(const OpenFileRequest&) override {
        // Throws because an empty list could pass for a dialog closed without a choice. Callers
        // can ask available() first.
        throw std::runtime_error("no file dialog on this machine");
    }
};

class NoPanelHost final : public PanelHost {
public:
    // The function is dropped without being run. A caller must check for false before it waits for
    // work done inside the function.
    bool post(std::function<void()>) override { return false; }
    std::optional<Point> cursor() override { return std::nullopt; }
    std::optional<Rect> work_area(Point) override { return std::nullopt; }
    // Failure arrives as a TrayError, not as a null pointer, so a null check alone does not cover
    // it.
    std::unique_ptr<PanelWindow> open(const PanelSpec&, PanelEvents) override {
        throw TrayError("sem painel neste sistema");
    }
};

// An empty list could also come from a desktop without windows; available() tells the two apart.
class NoTopWindows final : public TopWindows {
public:
    bool available() override { return false; }
    std::vector<TopWindow> list() override { return {}; }
    std::optional<TopWindow> window(std::uint64_t) override { return std::nullopt; }
    bool post_close(std::uint64_t) override { return false; }
};

class NoLibraries final : public Libraries {
public:
    // Failure is a null first member plus a message, not an exception. Loading /opt/a.so gives "no
    // native libraries on this machine: /opt/a.so".
    LibraryLoad load(const std::string& absolute_path) override {
        return {nullptr, "no native libraries on this machine: " + absolute_path};
    }
};

class NoFileVersions final : public FileVersions {
public:
    // The path is ignored, so a file that exists and one that does not get the same answer.
    std::optional<std::string> file_version(const std::string&) override { return std::nullopt; }
};

class NoTray final : public Tray {
public:
    bool available() override { return false; }
    std::unique_ptr<TrayIcon> create_icon(const TrayIconSpec&, TrayCallbacks) override {
        throw TrayError("sem área de notificação neste sistema");
    }
    // Works even though available() is false: callers get a real object whose calls fail, not a
    // null. It is a member, so the reference lives as long as this tray.
    PanelHost& panel_host() override { return panel_; }

private:
    NoPanelHost panel_;
};

}  // namespace

// The static is built once, on the first call, even if several threads arrive together, and lives
// until the program exits. Callers borrow the reference and must not delete it. The accessors
// below work the same way.
Tray& Platform::tray() {
    static NoTray instance;
    return instance;
}

Libraries& Platform::libraries() {
    static NoLibraries instance;
    return instance;
}

FileVersions& Platform::file_versions() {
    static NoFileVersions instance;
    return instance;
}

TopWindows& Platform::top_windows() {
    static NoTopWindows instance;
    return instance;
}

Metrics& Platform::metrics() {
    static UnknownMetrics instance;
    return instance;
}

Power& Platform::power() {
    static UnknownPower instance;
    return instance;
}

Gpu& Platform::gpu() {
    static NoGpu instance;
    return instance;
}

SystemParameters& Platform::system_parameters() {
    static AbsentSystemParameters instance;
    return instance;
}

Displays& Platform::displays() {
    static NoDisplays instance;
    return instance;
}

namespace {

class NoHttps : public Http {
public:
    HttpResponse get(const HttpRequest& request) override {
        (void)check_request(request);
        throw HttpError(HttpErrorKind::unavailable, "this machine has no HTTPS client");
    }
};

}  // namespace

// Getting the object succeeds; the failure comes as an HttpError when get is called on it.
Http& Platform::https() {
    static NoHttps instance;
    return instance;
}

Shell& Platform::shell() {
    static AbsentShell instance;
    return instance;
}

ElevatedScripts& Platform::elevated_scripts() {
    static AbsentElevatedScripts instance;
    return instance;
}

namespace {

class NoEvents final : public NamedEvents {
public:
    EventOpen create(const std::string&) override {
        // Sets both the flag and the code, so a caller that looks at either one sees a failure.
        // Other fields keep their defaults.
        EventOpen none;
        none.failed = true;
        none.error = 50;  // ERROR_NOT_SUPPORTED
        return none;
    }
    // False for any name, in line with create, which never makes an event to signal.
    bool signal(const std::string&) override { return false; }
};

}  // namespace

NamedEvents& Platform::events() {
    static NoEvents instance;
    return instance;
}

Notices& Platform::notices() {
    static NoNotices instance;
    return instance;
}

// Fetching this object does not throw, so a caller can use it to ask available() before calling
// open_files.
FileDialogs& Platform::file_dialogs() {
    static NoFileDialogs instance;
    return instance;
}

}  // namespace velqora::platform
