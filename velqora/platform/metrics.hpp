#pragma once
// Process and system metrics: processor times (whole and per logical processor), memory and
// commit charge, core counts and frequency, volumes and their usage, disk and network counters,
// the process list with per-process processor time, resident memory, I/O and account, the boot
// time and the power source (the Power readings, power.hpp). Read-only and cheap; every answer
// that cannot be had is "unknown" (nullopt or empty), never a guess. The platform object provides
// it (Platform::metrics()); the inventory and the load readings receive it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velqora/platform/listing.hpp"
#include "velqora/platform/power.hpp"

namespace velqora::platform {

// System-wide processor time, summed over every logical processor, in seconds. `total` counts
// every category (user, system, idle, interrupt and deferred-procedure time), `idle` the idle time.
// `iowait` is time spent waiting for I/O where the system counts it apart from idle time (part
// of `total`, not of `idle`); Windows does not, so there it is 0.
struct CpuTimes {
    double total = 0.0;
    double idle = 0.0;
    double iowait = 0.0;
};

// GetPerformanceInfo's commit charge, in pages of `page_size` bytes.
struct PerformanceInfo {
    std::uint64_t commit_total = 0;
    std::uint64_t commit_limit = 0;
    std::uint64_t commit_peak = 0;
    std::uint64_t page_size = 0;
};

// Bytes moved since the system started, summed over every physical disk / network interface
// (loopback left out).
struct DiskCounters {
    std::uint64_t read_bytes = 0;
    std::uint64_t write_bytes = 0;
};
struct NetworkCounters {
    std::uint64_t received_bytes = 0;
    std::uint64_t sent_bytes = 0;
};

// One network interface as the system lists it: its alias ("Ethernet", "Wi-Fi"), whether it is
// up, its link speed and the bytes it moved since the system started. Filter interfaces, which
// repeat the counts of the interface below them, are not listed; loopback is, and says so.
struct InterfaceReading {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::optional<std::uint64_t> link_mbps;  // nothing when the system names no speed
    std::uint64_t received_bytes = 0;
    std::uint64_t sent_bytes = 0;
};

// The processor's clock as the system reports it: now, and the most it names (Windows gives the
// rated frequency there).
struct CpuFrequency {
    double current_mhz = 0.0;
    std::optional<double> max_mhz;
};

// One temperature sensor the system itself exposes (Windows exposes none).
struct TemperatureReading {
    std::string source;
    double celsius = 0.0;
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
    std::uint32_t parent_pid = 0;  // as recorded at its start: the parent may have ended, its id reused
};

enum class ProcessRead { ok, gone, access_denied, zombie };

struct [[nodiscard]] ProcessCounters {
    ProcessRead status = ProcessRead::gone;
    std::uint64_t creation_time = 0;  // FILETIME; tells a reused id apart
    double cpu_seconds = 0.0;         // user plus kernel time since the process started
    std::uint64_t rss = 0;            // working set in bytes
    // Bytes read plus written by every I/O call since the process started; nothing when the
    // system would not tell.
    std::optional<std::uint64_t> io_bytes;
};

// A listing the system could not make (not an empty one): the process snapshot failed.
class MetricsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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

    // The processes now running, at most `max_count`, in the system's order. Raises MetricsError
    // when the system cannot list them: an empty answer would read as nothing running.
    virtual Listing<ProcessEntry> processes(std::size_t max_count) = 0;
    virtual ProcessCounters process_counters(std::uint32_t pid) = 0;

    // The readings below answer "unknown" unless a backend has them.

    // This process's id; 0 when unknown.
    virtual std::uint32_t own_pid() { return 0; }
    // The account process `pid` runs as, "DOMAIN\user"; empty when it cannot be read (another
    // user's process usually cannot).
    virtual std::string process_user(std::uint32_t pid) {
        (void)pid;
        return {};
    }
    // Per logical processor, in the system's order; empty when unknown.
    virtual std::vector<CpuTimes> per_core_times() { return {}; }
    virtual std::optional<PerformanceInfo> performance_info() { return std::nullopt; }
    virtual std::optional<DiskCounters> disk_counters() { return std::nullopt; }
    virtual std::optional<NetworkCounters> network_counters() { return std::nullopt; }
    // Every network interface, at most `max_count`, in the system's order; nothing when the
    // system cannot list them.
    virtual std::optional<Listing<InterfaceReading>> interfaces(std::size_t max_count) {
        (void)max_count;
        return std::nullopt;
    }
    virtual std::optional<CpuFrequency> cpu_frequency() { return std::nullopt; }
    virtual std::vector<TemperatureReading> temperatures() { return {}; }
};

// System-wide processor use between two readings of cpu_times(): the busy share of the
// processor time that passed since the previous reading, in percent (0 when none passed). The
// first reading only starts the interval and answers 0. Nothing when the times cannot be read;
// an unreadable reading keeps the previous one as the start.
class CpuUse {
public:
    explicit CpuUse(Metrics& metrics) : metrics_(metrics) {}
    std::optional<double> read() {
        const auto now = metrics_.cpu_times();
        if (!now) return std::nullopt;
        const std::optional<CpuTimes> before = previous_;
        previous_ = now;
        if (!before) return 0.0;
        const double total = now->total - before->total;
        const double idle = (now->idle + now->iowait) - (before->idle + before->iowait);
        if (!(total > 0.0)) return 0.0;
        const double busy = 100.0 * (1.0 - idle / total);
        return busy < 0.0 ? 0.0 : (busy > 100.0 ? 100.0 : busy);
    }

private:
    Metrics& metrics_;
    std::optional<CpuTimes> previous_;
};

}  // namespace velqora::platform
