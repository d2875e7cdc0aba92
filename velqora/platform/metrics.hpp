#pragma once
// Process and system metrics: processor times, memory, core counts, volumes and their usage,
// the process list with per-process processor time and resident memory, the boot time and the
// power source (the Power readings, power.hpp). Read-only and cheap; every answer that cannot be
// had is "unknown" (nullopt or empty), never a guess. The platform object provides it
// (Platform::metrics()); the inventory and the load readings receive it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velqora/platform/listing.hpp"
#include "velqora/platform/power.hpp"

namespace velqora::platform {

// System-wide processor time, summed over every logical processor, in seconds. `total` counts
// every category (user, system, idle, interrupt and deferred-procedure time), `idle` the idle time.
struct CpuTimes {
    double total = 0.0;
    double idle = 0.0;
};

struct MemoryStatus {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    double percent = 0.0;  // share in use, one decimal
};

// GetDriveTypeW's answer for a volume.
enum class DriveType { unknown, removable, fixed, remote, cdrom, ramdisk };

struct Partition {
    std::string mount;        // "C:\", or the folder a volume is mounted in ("C:\Games\Library\")
    std::string file_system;  // "NTFS", "FAT32"...; empty when the volume has none (or no medium)
    DriveType type = DriveType::unknown;
};

struct DiskUsage {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
};

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string name;  // the executable's file name; empty when the system gives none
};

enum class ProcessRead { ok, gone, access_denied, zombie };

struct [[nodiscard]] ProcessCounters {
    ProcessRead status = ProcessRead::gone;
    std::uint64_t creation_time = 0;  // FILETIME; tells a reused id apart
    double cpu_seconds = 0.0;         // user plus kernel time since the process started
    std::uint64_t rss = 0;            // working set in bytes
};

// A Power as well, so a metrics object serves wherever the power source is read.
class Metrics : public Power {
public:

    virtual std::optional<CpuTimes> cpu_times() = 0;
    virtual std::optional<MemoryStatus> memory() = 0;
    virtual std::optional<std::uint32_t> physical_cores() = 0;
    virtual std::optional<std::uint32_t> logical_cores() = 0;
    // The processor as the system describes it ("AMD64 Family 25 Model 97 Stepping 2,
    // AuthenticAMD"); empty when unknown.
    virtual std::string processor_description() = 0;
    // System, release and version joined by blanks ("Windows 10 10.0.22631"); empty when unknown.
    virtual std::string system_description() = 0;
    virtual std::optional<std::chrono::system_clock::time_point> boot_time() = 0;

    // The mounted volumes, at most `max_count`.
    virtual Listing<Partition> partitions(std::size_t max_count) = 0;
    // Nothing when the usage cannot be read.
    virtual std::optional<DiskUsage> disk_usage(const std::string& mount) = 0;

    // The processes now running, at most `max_count`, in the system's order.
    virtual Listing<ProcessEntry> processes(std::size_t max_count) = 0;
    virtual ProcessCounters process_counters(std::uint32_t pid) = 0;
};

}  // namespace velqora::platform
