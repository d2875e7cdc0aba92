#pragma once
// The read-only inventory of the machine: what it is (StaticInfo), what state it is in
// (SystemState) and how busy it is right now (LiveSample). A source that fails leaves its fields
// null or empty, or the next source in line is tried; no error reaches the user.
#include <array>
#include <chrono>
#include <exception>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/gpu.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/diagnostics/gpu_memory.hpp"
#include "velqora/services/tuning/power_status.hpp"
#include "velqora/services/shell/writer_tracking.hpp"
#include "velqora/base/task_runner.hpp"

namespace velqora::services::diagnosis {

// The four Windows power plans the whole program knows, and the names it shows for them.
inline constexpr std::string_view GUID_BALANCED = "381b4222-f694-41f0-9685-ff5bb260df2e";
inline constexpr std::string_view GUID_HIGH_PERFORMANCE = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
inline constexpr std::string_view GUID_POWER_SAVER = "a1841308-3541-4fab-bc81-f71556f20b4a";
inline constexpr std::string_view GUID_ULTIMATE = "e9a42b02-d5df-448d-aa00-03f14749eb61";

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> KNOWN_PLANS = {{
    {GUID_BALANCED, "Equilibrado"},
    {GUID_HIGH_PERFORMANCE, "Alto desempenho"},
    {GUID_POWER_SAVER, "Economia de energia"},
    {GUID_ULTIMATE, "Desempenho máximo"},
}};

// The name KNOWN_PLANS gives a plan identity (lower case); nothing for any other plan.
std::optional<std::string> known_plan_name(std::string_view guid);

// The kind of a failure ("CommandTimeout", "FsError"...), for log lines that name nothing else.
std::string error_kind(const std::exception& e);

// Registry sources (HKEY_LOCAL_MACHINE, 64-bit view).
inline constexpr const char* PROCESSOR_KEY = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
inline constexpr const char* BIOS_KEY = "HARDWARE\\DESCRIPTION\\System\\BIOS";
inline constexpr const char* CURRENT_VERSION_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// The display adapters' device class.
inline constexpr const char* DISPLAY_CLASS_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

// The adapter-name query, known to the simulated machine by this name.
inline constexpr const char* GPU_NAMES_SCRIPT = "diagnosis.gpu_names";

// Bounds of the process walk of sample_live.
inline constexpr std::size_t MAX_PROCESSES = 1024;
inline constexpr double PROCESS_WALK_SECONDS = 0.12;
// Volumes read at most.
inline constexpr std::size_t MAX_VOLUMES = 64;
// Board texts are cut to this many characters.
inline constexpr std::size_t MAX_BOARD_TEXT = 160;
// Output of the adapter-name query read at most (characters).
inline constexpr std::size_t MAX_GPU_NAMES_OUTPUT = 65536;

struct StaticInfo {
    std::optional<std::string> cpu_name;
    std::optional<std::int64_t> cpu_physical;
    std::optional<std::int64_t> cpu_logical;
    std::vector<std::string> gpus;
    std::vector<gpu_memory::AdapterRow> gpu_details;
    bool gpu_details_complete = false;
    std::string gpu_memory_source = "none";
    std::string gpu_source = "none";
    std::optional<std::uint64_t> ram_total;
    std::optional<std::string> windows;
    Json storage_inventory = Json::object();
    std::optional<std::string> board_manufacturer;
    std::optional<std::string> board_product;
};

struct DiskInfo {
    std::string mount;
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
    double percent = 0.0;
};

struct SystemState {
    std::vector<DiskInfo> disks;
    std::optional<std::string> power_plan_guid;
    std::optional<std::string> power_plan_name;
    std::string battery_state = "unknown";
    bool has_battery = false;
    std::optional<bool> plugged;
    std::optional<std::int64_t> battery_percent;
    std::optional<std::int64_t> battery_secs_left;
    std::optional<double> uptime_s;
};

struct ProcessGroup {
    std::string name;
    std::int64_t count = 0;
    std::optional<double> cpu_percent;
    std::uint64_t rss = 0;
};

struct LiveSample {
    double cpu_percent = 0.0;
    std::uint64_t ram_total = 0;
    std::uint64_t ram_available = 0;
    double ram_percent = 0.0;
    std::optional<std::vector<ProcessGroup>> processes;
};

// The records field by field, in declaration order, the field names as keys.
Json to_json(const StaticInfo& info);
Json to_json(const DiskInfo& disk);
Json to_json(const SystemState& state);
Json to_json(const ProcessGroup& group);
Json to_json(const LiveSample& sample);

// The power source as the power-status reading gives it.
using PowerReading = power_status::PowerStatus;
using PowerStatusReader = std::function<PowerReading()>;

// power_status over the metrics facility (itself a power source). Never fails.
PowerReading read_power_status(platform::Metrics& metrics);

// The first plan line of powercfg's output (power_plan_lines::parse): (identity in lower case,
// name trimmed, possibly empty).
std::optional<std::pair<std::string, std::string>> parse_active_scheme(std::string_view text);

// The adapter names of the CIM query's JSON: a list (or a single string) of names, white space
// collapsed, empty ones dropped, each once, in order; anything else gives an empty list.
std::vector<std::string> parse_gpu_json(std::string_view text);

// A JSON whole number from 0 to `max`, signed and unsigned alike; nothing for anything else
// (fractions, booleans and texts included).
std::optional<std::uint64_t> whole_up_to(const Json& value,
                                         std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// A board text as the inventory keeps it: non-printable characters dropped, white space
// collapsed, cut to MAX_BOARD_TEXT characters; nothing for placeholders such as "To Be Filled By
// O.E.M." or "System Product Name" (without regard to case), and for anything that is not text.
std::optional<std::string> clean_board_value(const std::optional<platform::RegValue>& value);

// The Windows label from the CurrentVersion values: the product name (its "Windows 10" read as
// "Windows 11" from build 22000), the display version, and " (build <build>[.<UBR>])".
std::optional<std::string> windows_label(const std::optional<platform::RegValue>& product_name,
                                         const std::optional<platform::RegValue>& build,
                                         const std::optional<platform::RegValue>& display_version,
                                         const std::optional<platform::RegValue>& release_id,
                                         const std::optional<platform::RegValue>& ubr);

// The adapter-name query: every Win32_VideoController's Name as a JSON list, UTF-8 without a
// byte-order mark.
platform::ScriptRequest gpu_names_request();

class DiagnosisService {
public:
    // `power` stands in for the power-status reading (default: read_power_status over `metrics`).
    DiagnosisService(platform::Platform& platform, WriterTracking& tracking, platform::Gpu& gpu,
                     platform::Metrics& metrics, PowerStatusReader power = {});

    // The token is consulted after the core counts and after the Windows label.
    StaticInfo collect_static(const CancelToken* token = nullptr);
    // The token is consulted before each volume and after the volumes. The active plan is read
    // again when `include_power_plan` is true or none is cached.
    SystemState collect_state(const CancelToken* token = nullptr, bool include_power_plan = true);
    // The token is consulted at the start, before the memory read and before each process.
    // Callers serialise it: it moves the processor baseline and the per-process readings.
    LiveSample sample_live(bool with_processes, const CancelToken* token = nullptr);

private:
    struct ProcessKey {
        std::uint32_t pid;
        std::uint64_t created;
        bool operator<(const ProcessKey& o) const { return pid != o.pid ? pid < o.pid : created < o.created; }
    };
    struct ProcessReading {
        double cpu_seconds;
        double at;  // monotonic
    };

    std::optional<std::string> processor_name();
    std::optional<std::string> read_windows_label();
    std::pair<std::vector<std::string>, std::string> adapter_names();
    std::pair<std::optional<std::string>, std::optional<std::string>> active_plan();
    std::vector<ProcessGroup> group_processes(const CancelToken* token, std::uint32_t logical);

    platform::Platform& platform_;
    WriterTracking& tracking_;
    platform::Gpu& gpu_;
    platform::Metrics& metrics_;
    PowerStatusReader power_;

    std::optional<platform::CpuTimes> baseline_;
    bool processes_primed_ = false;
    std::map<ProcessKey, ProcessReading> process_readings_;
    std::mutex plan_mutex_;
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> plan_cache_;
};

}  // namespace velqora::services::diagnosis
