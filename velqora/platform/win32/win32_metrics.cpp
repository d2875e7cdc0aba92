// Process and system metrics from the system's own calls: GetSystemTimes and the per-processor
// times of NtQuerySystemInformation, GlobalMemoryStatusEx and GetPerformanceInfo,
// GetLogicalProcessorInformationEx, CallNtPowerInformation, the volume enumeration, the physical
// disks' performance counters, a Toolhelp process snapshot with GetProcessTimes, the working set,
// GetProcessIoCounters and the token's account, GetTickCount64 and GetSystemPowerStatus.
#include <windows.h>
#include <powrprof.h>
#include <tlhelp32.h>
#include <winioctl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "velqora/platform/metrics.hpp"
#include "velqora/platform/power.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform {

namespace win32 {

namespace {

// Shared by Win32Power and Win32Metrics so both give the same answer. The values pass through
// undecoded, including the ones Windows uses for "unknown", such as 255 for the percentage.
std::optional<SystemPowerStatus> read_power_status() {
    SYSTEM_POWER_STATUS s{};
    if (!GetSystemPowerStatus(&s)) return std::nullopt;
    SystemPowerStatus out;
    out.ac_line_status = s.ACLineStatus;
    out.battery_flag = s.BatteryFlag;
    out.battery_life_percent = s.BatteryLifePercent;
    out.system_status_flag = s.Reserved1;  // SystemStatusFlag in newer headers
    out.battery_life_time = s.BatteryLifeTime;
    out.battery_full_life_time = s.BatteryFullLifeTime;
    return out;
}

class Win32Power final : public Power {
public:
    std::optional<SystemPowerStatus> system_power_status() override { return read_power_status(); }
    // Windows has no other battery reading than the system call.
    std::optional<BatteryReading> battery() override { return std::nullopt; }
};

// FILETIME counts units of 100 ns, so 10,000,000 of them make one second.
double seconds_of(const FILETIME& ft) { return static_cast<double>(filetime_value(ft)) / 1e7; }

// Reads a string value under HKEY_LOCAL_MACHINE. A missing value, one of another type or one that
// does not fit in 512 characters gives an empty string, so callers cannot tell these cases apart.
std::string registry_text(const wchar_t* key, const wchar_t* name) {
    wchar_t buffer[512];
    DWORD size = sizeof(buffer);
    // The WOW6464KEY flag picks the 64-bit view of the registry, even for a 32-bit process. The
    // size goes in as bytes, not characters.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buffer, &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    return to_utf8(std::wstring_view(buffer, wcsnlen(buffer, std::size(buffer))));
}

// PROCESS_MEMORY_COUNTERS, as documented.
struct MemoryCounters {
    // Must hold the size of the structure before the call. The system fills the fields by
    // position, so neither their order nor their types may change.
    DWORD cb;
    DWORD page_fault_count;
    SIZE_T peak_working_set_size;
    // The one field that is read; process_counters() reports it as rss, in bytes.
    SIZE_T working_set_size;
    SIZE_T quota_peak_paged_pool_usage;
    SIZE_T quota_paged_pool_usage;
    SIZE_T quota_peak_non_paged_pool_usage;
    SIZE_T quota_non_paged_pool_usage;
    SIZE_T pagefile_usage;
    SIZE_T peak_pagefile_usage;
};
using GetProcessMemoryInfoFn = BOOL(WINAPI*)(HANDLE, MemoryCounters*, DWORD);

// PERFORMANCE_INFORMATION, as documented (sizes in pages).
struct PerformanceCounters {
    // Set to the structure's size before the call, as with MemoryCounters.
    DWORD cb;
    SIZE_T commit_total;
    SIZE_T commit_limit;
    SIZE_T commit_peak;
    SIZE_T physical_total;
    SIZE_T physical_available;
    SIZE_T system_cache;
    SIZE_T kernel_total;
    SIZE_T kernel_paged;
    SIZE_T kernel_nonpaged;
    // Bytes per page. It is handed on with the commit figures so that the receiver can convert
    // them: 1000 pages of 4096 bytes are 4,096,000 bytes.
    SIZE_T page_size;
    DWORD handle_count;
    DWORD process_count;
    DWORD thread_count;
};
using GetPerformanceInfoFn = BOOL(WINAPI*)(PerformanceCounters*, DWORD);

// SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, one per logical processor of the caller's group, as
// NtQuerySystemInformation's class 8 answers it (kernel time includes the idle time).
struct ProcessorTimes {
    LARGE_INTEGER idle;
    LARGE_INTEGER kernel;
    LARGE_INTEGER user;
    LARGE_INTEGER dpc;
    LARGE_INTEGER interrupt;
    // Followed by 4 bytes of padding, which brings an entry from 44 to 48 bytes. per_core_times()
    // relies on that size to step through the answer and to count its entries.
    ULONG interrupt_count;
};
constexpr ULONG PROCESSOR_PERFORMANCE_CLASS = 8;
using NtQuerySystemInformationFn = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

// PROCESSOR_POWER_INFORMATION, one per logical processor.
struct ProcessorPower {
    // Six ULONGs, 24 bytes per entry: cpu_frequency() sizes its buffer from this, so an added
    // field would break both the size and the positions.
    ULONG number;
    ULONG max_mhz;
    ULONG current_mhz;
    ULONG mhz_limit;
    ULONG max_idle_state;
    ULONG current_idle_state;
};

// The physical disks looked at: \\.\PhysicalDrive0 up to this.
constexpr int MAX_PHYSICAL_DRIVES = 32;

// The same 100 ns units as the FILETIME overload, for the counters that arrive as LARGE_INTEGER.
double seconds_of(const LARGE_INTEGER& v) { return static_cast<double>(v.QuadPart) / 1e7; }

// Keeps the system from asking for a disc while a drive without a medium is looked at.
class QuietErrors {
public:
    // Sets the mode for the calling thread only and keeps the previous one, which the destructor
    // puts back. The object must therefore be destroyed on the thread that made it.
    QuietErrors() { SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_); }
    ~QuietErrors() { SetThreadErrorMode(old_, nullptr); }

private:
    DWORD old_ = 0;
};

// DRIVE_NO_ROOT_DIR has no case of its own and ends up as unknown, together with DRIVE_UNKNOWN.
DriveType drive_type_of(UINT type) {
    switch (type) {
        case DRIVE_REMOVABLE: return DriveType::removable;
        case DRIVE_FIXED: return DriveType::fixed;
        case DRIVE_REMOTE: return DriveType::remote;
        case DRIVE_CDROM: return DriveType::cdrom;
        case DRIVE_RAMDISK: return DriveType::ramdisk;
        default: return DriveType::unknown;
    }
}

// Keeps no readings between calls: the times and byte counts are running totals, so a rate or a
// load needs two calls and the difference between them. Failures mostly come back as an empty
// optional or list; processes() throws instead.
class Win32Metrics final : public Metrics {
public:
    std::optional<CpuTimes> cpu_times() override {
        FILETIME idle, kernel, user;
        if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
        // Kernel time includes the idle time, interrupts and deferred procedure calls.
        return CpuTimes{seconds_of(kernel) + seconds_of(user), seconds_of(idle)};
    }

    std::optional<MemoryStatus> memory() override {
        MEMORYSTATUSEX status{};
        status.dwLength = sizeof(status);
        // A total of zero is rejected because it is the divisor below.
        if (!GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return std::nullopt;
        const double used = static_cast<double>(status.ullTotalPhys - status.ullAvailPhys);
        // Scaling by 1000 before rounding and by 10 after it keeps one decimal: 1 GiB used of 3
        // GiB gives 333.3, then 333, then 33.3 percent.
        return MemoryStatus{status.ullTotalPhys, status.ullAvailPhys,
                            std::round(used / static_cast<double>(status.ullTotalPhys) * 1000.0) / 10.0};
    }

    std::optional<std::uint32_t> physical_cores() override {
        DWORD size = 0;
        // Meant to fail with ERROR_INSUFFICIENT_BUFFER, leaving the needed number of bytes in
        // size; any other outcome means there is nothing to read.
        GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
        std::vector<unsigned char> buffer(size);
        auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
        if (!GetLogicalProcessorInformationEx(RelationProcessorCore, info, &size)) return std::nullopt;
        std::uint32_t cores = 0;
        // Entries vary in length, so the walk advances by each entry's own Size instead of
        // indexing an array. A core with two hardware threads is one entry and counts once.
        for (DWORD at = 0; at < size;) {
            auto* entry = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + at);
            if (entry->Size == 0) break;
            if (entry->Relationship == RelationProcessorCore) ++cores;
            // A Size of zero would keep `at` in place forever, which is why the loop breaks on it
            // first.
            at += entry->Size;
        }
        if (cores == 0) return std::nullopt;
        return cores;
    }

    std::optional<std::uint32_t> logical_cores() override {
        // Counts across all processor groups, so on machines with more than 64 logical processors
        // it can exceed the number of entries from per_core_times().
        const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        if (n == 0) return std::nullopt;
        return static_cast<std::uint32_t>(n);
    }

    std::string processor_description() override {
        const wchar_t* key = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
        const std::string id = registry_text(key, L"Identifier");
        const std::string vendor = registry_text(key, L"VendorIdentifier");
        // Joins the two as "identifier, vendor"; when one is missing the other stands alone, and
        // when both are missing the result is empty.
        return id.empty() ? vendor : vendor.empty() ? id : id + ", " + vendor;
    }

    std::string system_description() override {
        // "Windows 10 10.0.22631", from the kernel's own version.
        const auto version = kernel_version();
        if (!version) return "Windows";
        return "Windows " + std::to_string(version->major) + " " + version_number(*version);
    }

    std::optional<std::chrono::system_clock::time_point> boot_time() override {
        // Now minus the uptime, worked out anew on every call. Two results can differ slightly,
        // and a change of the system clock moves them too, so compare them with a tolerance.
        const auto up = std::chrono::milliseconds(GetTickCount64());
        return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::system_clock::now() - up);
    }

    // Cut (truncated) when a mount would go past `max_count`, or when more volumes remain after
    // 4 * max_count + 16 of them were looked at.
    Listing<Partition> partitions(std::size_t max_count) override {
        Listing<Partition> out;
        // Asked only when another mount is waiting to be added, so a list of exactly max_count
        // mounts is not marked as truncated. It also sets the flag that ends the volume loop.
        const auto full = [&] {
            if (out.entries.size() < max_count) return false;
            out.truncated = true;
            return true;
        };
        // Covers the whole method, since both the volume loop and the drive letter loop query
        // drives that may have no medium.
        QuietErrors quiet;
        wchar_t volume[MAX_PATH + 1];
        HANDLE find = FindFirstVolumeW(volume, static_cast<DWORD>(std::size(volume)));
        if (find == INVALID_HANDLE_VALUE) return out;
        // Volumes and their paths: a volume may have a letter, folders it is mounted in, or both.
        bool last_volume = false;
        // The bound on volumes matters because a volume without any path adds no entry, so
        // max_count alone would not stop the loop. With max_count 10, at most 56 volumes are
        // looked at.
        for (std::size_t volumes = 0; !out.truncated && volumes < 4 * max_count + 16; ++volumes) {
            std::vector<wchar_t> names(1024);
            DWORD length = 0;
            // A list longer than 1024 characters fails with ERROR_MORE_DATA and leaves the needed
            // length, with which the call is repeated. After another failure the zeroed buffer
            // reads as an empty list and the volume is passed over.
            if (!GetVolumePathNamesForVolumeNameW(volume, names.data(), static_cast<DWORD>(names.size()), &length) &&
                GetLastError() == ERROR_MORE_DATA && length < 65536) {
                names.resize(length);
                if (!GetVolumePathNamesForVolumeNameW(volume, names.data(), length, &length)) names.assign(1, 0);
            }
            // The names lie one after another, each ending in a zero, with an empty one closing
            // the list: "C:\", "D:\mnt\", "". Hence the step of length plus one and the stop at an
            // empty name.
            for (const wchar_t* p = names.data(); *p && !full(); p += wcslen(p) + 1) {
                wchar_t fs[MAX_PATH + 1] = {};
                if (!GetVolumeInformationW(p, nullptr, 0, nullptr, nullptr, nullptr, fs, static_cast<DWORD>(std::size(fs)))) {
                    // A drive that cannot be read, such as one without a disc, stays in the list
                    // with an empty file system name.
                    fs[0] = 0;
                }
                out.entries.push_back({to_utf8(p), to_utf8(fs), drive_type_of(GetDriveTypeW(p))});
            }
            if (!FindNextVolumeW(find, volume, static_cast<DWORD>(std::size(volume)))) {
                last_volume = true;
                break;
            }
        }
        // Covers leaving the loop through its bound while FindNextVolumeW had still delivered
        // another volume.
        if (!last_volume) out.truncated = true;
        FindVolumeClose(find);
        // Network drives have no volume of their own: they come from the drive letters.
        const DWORD drives = GetLogicalDrives();
        for (int d = 0; d < 26; ++d) {
            // Bit 0 stands for A:, bit 2 for C:, and so on.
            if (!(drives & (1u << d))) continue;
            const wchar_t root[] = {static_cast<wchar_t>(L'A' + d), L':', L'\\', 0};
            // Local drives are skipped because the volume walk has dealt with them; without this
            // they would be listed twice.
            if (GetDriveTypeW(root) != DRIVE_REMOTE) continue;
            if (full()) break;
            wchar_t fs[MAX_PATH + 1] = {};
            if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fs, static_cast<DWORD>(std::size(fs)))) {
                fs[0] = 0;
            }
            out.entries.push_back({to_utf8(root), to_utf8(fs), DriveType::remote});
        }
        return out;
    }

    std::optional<DiskUsage> disk_usage(const std::string& mount) override {
        const auto wide = to_wide(mount);
        if (!wide) return std::nullopt;
        QuietErrors quiet;
        ULARGE_INTEGER available, total, free;
        if (!GetDiskFreeSpaceExW(wide->c_str(), &available, &total, &free)) return std::nullopt;
        const std::uint64_t t = total.QuadPart;
        // Capped at the total so that the unsigned subtraction below cannot wrap. This is the free
        // space of the whole volume; the amount available to the caller, which a quota may lower,
        // is not used.
        const std::uint64_t f = std::min<std::uint64_t>(free.QuadPart, t);
        return DiskUsage{t, t - f, f};
    }

    Listing<ProcessEntry> processes(std::size_t max_count) override {
        Listing<ProcessEntry> out;
        Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot) throw MetricsError("CreateToolhelp32Snapshot failed: " + std::to_string(GetLastError()));
        PROCESSENTRY32W entry{};
        // Process32FirstW fails unless the structure's size is set beforehand.
        entry.dwSize = sizeof(entry);
        BOOL more = Process32FirstW(snapshot.get(), &entry);
        for (; more; more = Process32NextW(snapshot.get(), &entry)) {
            // Tested before adding, so exactly max_count processes give a complete list and one
            // more marks it as truncated. This return skips the error check below, which only
            // applies to a walk that ran to its end.
            if (out.entries.size() == max_count) {
                out.truncated = true;
                return out;
            }
            out.entries.push_back({entry.th32ProcessID,
                                   to_utf8(std::wstring_view(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH))),
                                   entry.th32ParentProcessID});
        }
        // The walk ends with "no more files"; anything else left the list unfinished.
        const DWORD error = GetLastError();
        if (error != ERROR_NO_MORE_FILES) throw MetricsError("process walk failed: " + std::to_string(error));
        return out;
    }

    ProcessCounters process_counters(std::uint32_t pid) override {
        ProcessCounters c;
        // The limited right is enough for the queries below and is granted for more processes than
        // full query access.
        Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process) {
            // Every failure other than a refusal counts as gone, mainly a pid that no longer
            // exists.
            c.status = GetLastError() == ERROR_ACCESS_DENIED ? ProcessRead::access_denied : ProcessRead::gone;
            return c;
        }
        DWORD code = 0;
        if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) {
            // Ended, though a handle somewhere keeps its object alive.
            c.status = ProcessRead::zombie;
            return c;
        }
        FILETIME created, exited, kernel, user;
        if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
            c.status = GetLastError() == ERROR_ACCESS_DENIED ? ProcessRead::access_denied : ProcessRead::gone;
            return c;
        }
        // Looked up by name once and kept for later calls. If the export is missing, rss keeps its
        // default and the other counters are still read.
        static const auto memory_info = reinterpret_cast<GetProcessMemoryInfoFn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "K32GetProcessMemoryInfo")));
        MemoryCounters counters{};
        counters.cb = sizeof(counters);
        if (memory_info && memory_info(process.get(), &counters, sizeof(counters))) c.rss = counters.working_set_size;
        IO_COUNTERS io{};
        // Memory and I/O are optional: when either query fails its field keeps its default, and
        // the status is still ok.
        if (GetProcessIoCounters(process.get(), &io)) c.io_bytes = io.ReadTransferCount + io.WriteTransferCount;
        c.status = ProcessRead::ok;
        // Pids are reused, so a pid together with its creation time tells whether two readings
        // belong to the same process.
        c.creation_time = filetime_value(created);
        c.cpu_seconds = seconds_of(kernel) + seconds_of(user);
        return c;
    }

    std::uint32_t own_pid() override { return GetCurrentProcessId(); }

    std::string process_user(std::uint32_t pid) override {
        Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        // An empty string when the process cannot be opened.
        return process ? user_of(process.get()) : std::string();
    }

    std::vector<CpuTimes> per_core_times() override {
        static const auto query = reinterpret_cast<NtQuerySystemInformationFn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
        if (!query) return {};
        // A processor group holds at most 64 logical processors, so this buffer fits the answer
        // for one group.
        std::vector<ProcessorTimes> times(64);
        ULONG returned = 0;
        if (query(PROCESSOR_PERFORMANCE_CLASS, times.data(), static_cast<ULONG>(times.size() * sizeof(ProcessorTimes)),
                  &returned) != 0) {
            return {};
        }
        // The answer's length gives the number of entries: 768 bytes / 48 = 16 processors. The
        // unused zeroed entries would otherwise appear as processors without any time.
        times.resize(std::min<std::size_t>(times.size(), returned / sizeof(ProcessorTimes)));
        std::vector<CpuTimes> out;
        for (const auto& t : times) out.push_back({seconds_of(t.kernel) + seconds_of(t.user), seconds_of(t.idle), 0.0});
        return out;
    }

    std::optional<PerformanceInfo> performance_info() override {
        static const auto info = reinterpret_cast<GetPerformanceInfoFn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "K32GetPerformanceInfo")));
        PerformanceCounters counters{};
        counters.cb = sizeof(counters);
        if (!info || !info(&counters, sizeof(counters))) return std::nullopt;
        return PerformanceInfo{counters.commit_total, counters.commit_limit, counters.commit_peak, counters.page_size};
    }

    // IOCTL_DISK_PERFORMANCE of every physical disk that answers; nothing when none does (the
    // counters can be switched off).
    std::optional<DiskCounters> disk_counters() override {
        DiskCounters total;
        bool any = false;
        for (int n = 0; n < MAX_PHYSICAL_DRIVES; ++n) {
            const std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(n);
            // Asking for no access rights is enough for this control code and avoids needing
            // administrator rights to open the disk.
            Handle drive(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
            // Goes on instead of stopping, because disk numbers can have gaps after a disk was
            // removed.
            if (!drive) continue;
            DISK_PERFORMANCE performance{};
            DWORD returned = 0;
            if (!DeviceIoControl(drive.get(), IOCTL_DISK_PERFORMANCE, nullptr, 0, &performance, sizeof(performance),
                                 &returned, nullptr)) {
                continue;
            }
            // Sums over all disks that answered, so the total can drop between two calls when a
            // disk disappears.
            total.read_bytes += static_cast<std::uint64_t>(performance.BytesRead.QuadPart);
            total.write_bytes += static_cast<std::uint64_t>(performance.BytesWritten.QuadPart);
            any = true;
        }
        if (!any) return std::nullopt;
        return total;
    }

    std::optional<NetworkCounters> network_counters() override { return read_network_counters(); }
    std::optional<Listing<InterfaceReading>> interfaces(std::size_t max_count) override {
        return read_interfaces(max_count);
    }

    std::optional<CpuFrequency> cpu_frequency() override {
        const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        // The upper limit bounds the buffer, at 24 bytes per processor.
        if (n == 0 || n > 4096) return std::nullopt;
        std::vector<ProcessorPower> power(n);
        if (CallNtPowerInformation(ProcessorInformation, nullptr, 0, power.data(),
                                   static_cast<ULONG>(power.size() * sizeof(ProcessorPower))) != 0) {
            return std::nullopt;
        }
        CpuFrequency f;
        // The first processor's entry stands for the whole machine; the others are fetched only
        // because the call fills one entry for each.
        f.current_mhz = static_cast<double>(power[0].current_mhz);
        // A maximum of zero is treated as not reported and leaves the field at its default.
        if (power[0].max_mhz > 0) f.max_mhz = static_cast<double>(power[0].max_mhz);
        return f;
    }

    std::optional<SystemPowerStatus> system_power_status() override { return read_power_status(); }

    // The system call above is the only battery reading Windows has.
    std::optional<BatteryReading> battery() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<Metrics> new_metrics() { return std::make_unique<Win32Metrics>(); }

std::unique_ptr<Power> new_power() { return std::make_unique<Win32Power>(); }

}  // namespace win32

}  // namespace velqora::platform
