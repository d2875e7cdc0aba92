#pragma once
// The platform interfaces on the real Win32 API (built only by the Windows cross build).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/platform/elevated_scripts.hpp"
#include "velqora/platform/http.hpp"
#include "velqora/platform/gpu.hpp"
#include "velqora/platform/file_versions.hpp"
#include "velqora/platform/libraries.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/power.hpp"
#include "velqora/platform/file_dialogs.hpp"
#include "velqora/platform/notices.hpp"
#include "velqora/platform/shell.hpp"
#include "velqora/platform/displays.hpp"
#include "velqora/platform/system_parameters.hpp"
#include "velqora/platform/top_windows.hpp"
#include "velqora/platform/tray.hpp"

namespace velqora::platform::win32 {

class Win32Clock : public Clock {
public:
    Win32Clock();
    double monotonic() override;
    std::chrono::system_clock::time_point utc_now() override;

private:
    std::int64_t frequency_ = 1;
};

class Win32Random : public Random {
public:
    std::vector<std::uint8_t> bytes(std::size_t count) override;
};

class Win32Environment : public Environment {
public:
    std::optional<std::string> get(const std::string& name) const override;
};

class Win32FileSystem : public FileSystem {
public:
    std::optional<std::string> known_folder(KnownFolder folder) override;
    std::string current_directory() override;
    FileStat stat_nofollow(const std::string& path) override;
    std::string read_file(const std::string& path, std::size_t max_bytes) override;
    std::unique_ptr<WritableFile> create_exclusive(const std::string& path) override;
    void replace(const std::string& from, const std::string& to) override;
    void rename_noreplace(const std::string& from, const std::string& to) override;
    void remove_nofollow(const std::string& path) override;
    void remove_directory(const std::string& path) override;
    void create_directories(const std::string& path) override;
    DirListing list(const std::string& path, std::size_t max_entries) override;
    void set_attributes(const std::string& path, std::uint32_t attributes) override;
    WriteAccess write_access(const std::string& path) override;
    std::uint64_t free_bytes(const std::string& path) override;
    void create_private_directory(const std::string& path) override;
    void read_chunks(const std::string& path, std::size_t chunk_bytes,
                     const std::function<void(std::string_view)>& sink) override;
};

class Win32Registry : public Registry {
public:
    RegRead get(Hive hive, RegView view, const std::string& key, const std::string& name) override;
    RegStatus set(Hive hive, RegView view, const std::string& key, const std::string& name,
                  const RegValue& value) override;
    RegStatus set_existing(Hive hive, RegView view, const std::string& key, const std::string& name,
                           const RegValue& value) override;
    RegStatus remove_value(Hive hive, RegView view, const std::string& key, const std::string& name) override;
    RegStatus create_key(Hive hive, RegView view, const std::string& key) override;
    RegStatus remove_key(Hive hive, RegView view, const std::string& key) override;
    RegStatus key_exists(Hive hive, RegView view, const std::string& key) override;
    RegStatus subkeys(Hive hive, RegView view, const std::string& key, Listing<std::string>& out,
                      std::size_t max_count) override;
    RegStatus values(Hive hive, RegView view, const std::string& key,
                     Listing<std::pair<std::string, RegValue>>& out, std::size_t max_count) override;
};

class Win32Processes : public Processes {
public:
    std::uint32_t own_pid() override;
    std::uint64_t own_creation_time() override;
    std::string own_executable() override;
    // Administrator rights by the system's own test (IsUserAnAdmin).
    bool is_elevated() override;
    std::optional<ProcessIdentity> identity(std::uint32_t pid) override;
    SpawnResult run(const SpawnRequest& request) override;
    // ShellExecuteExW with the verb "runas", shown normally (1).
    RelaunchResult relaunch_elevated(const std::string& executable, const std::vector<std::string>& arguments,
                                     const std::string& working_directory) override;
    TerminateOutcome terminate(std::uint32_t pid, std::uint64_t creation_time, double wait_seconds) override;
    // CreateProcessW without a window, the null device as its three streams, nothing else inherited.
    std::unique_ptr<Launched> launch(const std::string& executable, const std::vector<std::string>& arguments,
                                     const std::string& working_directory) override;
};

// Windows PowerShell from System32 with -NoProfile -NonInteractive -EncodedCommand, hidden.
class Win32Scripts : public Scripts {
public:
    Win32Scripts(Win32Processes& processes, Win32FileSystem& fs) : processes_(processes), fs_(fs) {}
    SpawnResult run(const ScriptRequest& request) override;
    DetachedStart start_detached(const ScriptRequest& request) override;

private:
    Win32Processes& processes_;
    Win32FileSystem& fs_;
};

class Win32SystemInfo : public SystemInfo {
public:
    bool is_windows() override { return true; }
    std::optional<std::uint32_t> kernel_build() override;
    std::optional<std::uint32_t> reported_build() override;
    std::optional<std::uint32_t> product_type() override;
    std::string architecture() override;
    JoinInformation join_information() override;
    std::optional<bool> mdm_registered() override;
    std::uint32_t oem_code_page() override;
    std::optional<std::uint32_t> logical_processors() override;
    std::optional<std::uint32_t> processor_groups() override;
    std::optional<std::int32_t> system_metric(std::int32_t index) override;
    std::optional<std::string> decode(std::uint32_t code_page, std::string_view bytes) override;
};

class Win32Mutexes : public Mutexes {
public:
    MutexOpen create(const std::string& name) override;
    GuardedMutex wait_guarded(const std::string& name, std::uint32_t wait_ms) override;
};

class Win32Events : public NamedEvents {
public:
    EventOpen create(const std::string& name) override;
    bool signal(const std::string& name) override;
};

// The facilities whose implementations live beside their own system calls.
std::unique_ptr<Metrics> new_metrics();
// Bytes received and sent over every interface but loopback and filter interfaces
// (GetIfTable2; win32_network_counters.cpp).
std::optional<NetworkCounters> read_network_counters();
// Every interface but filter interfaces, at most `max_count` (GetIfTable2 too).
std::optional<Listing<InterfaceReading>> read_interfaces(std::size_t max_count);
std::unique_ptr<Power> new_power();
std::unique_ptr<Gpu> new_gpu(Clock& clock);
// Loads user32's SystemParametersInfoW and SendMessageTimeoutW.
std::unique_ptr<SystemParameters> new_system_parameters();
// Loads user32's display enumeration and change functions (win32_displays.cpp).
std::unique_ptr<Displays> new_displays();
std::unique_ptr<Shell> new_shell();
// MessageBoxW (win32_notices.cpp).
std::unique_ptr<Notices> new_notices();
// The common item dialog (win32_file_dialogs.cpp).
std::unique_ptr<FileDialogs> new_file_dialogs();
std::unique_ptr<ElevatedScripts> new_elevated_scripts();
// Shell_NotifyIconW and the native tray panel (win32_tray.cpp).
std::unique_ptr<Tray> new_tray();
// LoadLibraryExW by full path (win32_libraries.cpp).
std::unique_ptr<Libraries> new_libraries();
// GetFileVersionInfoW and VerQueryValueW (win32_file_versions.cpp).
std::unique_ptr<FileVersions> new_file_versions();
// EnumWindows and WM_CLOSE (win32_top_windows.cpp).
std::unique_ptr<TopWindows> new_top_windows();

// A facility made on its first use, so that a system library is loaded only when something needs
// it; safe from any thread.
template <class T>
class OnFirstUse {
public:
    explicit OnFirstUse(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}
    T& get() {
        std::call_once(once_, [this] { value_ = make_(); });
        return *value_;
    }

private:
    std::function<std::unique_ptr<T>()> make_;
    std::once_flag once_;
    std::unique_ptr<T> value_;
};

class Win32Platform : public Platform {
public:
    Clock& clock() override { return clock_; }
    Random& random() override { return random_; }
    Environment& environment() override { return environment_; }
    FileSystem& fs() override { return fs_; }
    Registry& registry() override { return registry_; }
    Processes& processes() override { return processes_; }
    Mutexes& mutexes() override { return mutexes_; }
    NamedEvents& events() override { return events_; }
    Scripts& scripts() override { return scripts_; }
    SystemInfo& system_info() override { return system_info_; }
    Metrics& metrics() override { return metrics_.get(); }
    Power& power() override { return power_.get(); }
    Gpu& gpu() override { return gpu_.get(); }
    SystemParameters& system_parameters() override { return system_parameters_.get(); }
    Displays& displays() override { return displays_.get(); }
    Shell& shell() override { return shell_.get(); }
    Notices& notices() override { return notices_.get(); }
    FileDialogs& file_dialogs() override { return file_dialogs_.get(); }
    ElevatedScripts& elevated_scripts() override { return elevated_scripts_.get(); }
    Http& https() override { return https_.get(); }
    Tray& tray() override { return tray_.get(); }
    Libraries& libraries() override { return libraries_.get(); }
    FileVersions& file_versions() override { return file_versions_.get(); }
    TopWindows& top_windows() override { return top_windows_.get(); }
    // "Windows 10.0.19045 (Win32)".
    std::string description() const override;

private:
    Win32Clock clock_;
    Win32Random random_;
    Win32Environment environment_;
    Win32FileSystem fs_;
    Win32Registry registry_;
    Win32Processes processes_;
    Win32Mutexes mutexes_;
    Win32Events events_;
    Win32Scripts scripts_{processes_, fs_};
    Win32SystemInfo system_info_;
    OnFirstUse<Metrics> metrics_{new_metrics};
    OnFirstUse<Power> power_{new_power};
    OnFirstUse<Gpu> gpu_{[this] { return new_gpu(clock_); }};
    OnFirstUse<SystemParameters> system_parameters_{new_system_parameters};
    OnFirstUse<Displays> displays_{new_displays};
    OnFirstUse<Shell> shell_{new_shell};
    OnFirstUse<Notices> notices_{new_notices};
    OnFirstUse<FileDialogs> file_dialogs_{new_file_dialogs};
    OnFirstUse<ElevatedScripts> elevated_scripts_{new_elevated_scripts};
    OnFirstUse<Http> https_{[] { return make_https_client(); }};
    OnFirstUse<Tray> tray_{new_tray};
    OnFirstUse<Libraries> libraries_{new_libraries};
    OnFirstUse<FileVersions> file_versions_{new_file_versions};
    OnFirstUse<TopWindows> top_windows_{new_top_windows};
};

// The arguments as one parameter text that the C runtime and CommandLineToArgvW split back into
// exactly `arguments` (no program name in front).
std::wstring join_arguments(const std::vector<std::wstring>& arguments);

// One command line that CommandLineToArgvW and the C runtime split back into exactly
// `executable` followed by `arguments`.
std::wstring build_command_line(const std::wstring& executable, const std::vector<std::wstring>& arguments);

// The kernel's own version (RtlGetVersion), not the one the compatibility shims make up.
struct KernelVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint32_t product_type = 0;  // 0 where the system does not say
};
std::optional<KernelVersion> kernel_version();

// "10.0.19045".
std::string version_number(const KernelVersion& version);

// "Windows 10.0.19045", or "Windows" where the kernel does not answer.
std::string windows_version_text();

}  // namespace velqora::platform::win32
