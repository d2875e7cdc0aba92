// Process and system metrics of the simulated machine, from the image's cpu, memory, load,
// storage, power and processes sections; the power source also on its own (Platform::power()).
// Counters are driven by the machine's clock: over each stretch of monotonic time the logical
// processors spend threads × the stretch in all, the share "load.cpu_percent" of it busy (each
// processor its share of "load.per_core_percent" when given), each process its own "cpu_percent"
// (a share of the whole machine) of it, and the disks, network interfaces and each process move
// their bytes at the rates the machine shows when the stretch is read. Moving the clock therefore
// moves every counter, as on a real machine, and a changed rate counts from then on.
// This process and the real processes it started are listed after the image's table with what
// Linux counts for them, so that a reading of "every process" meets the program's own tree as it
// would on Windows.
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/power.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "velqora/platform/sim/facilities.hpp"
#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/proc_info.hpp"
#include "velqora/platform/sim/sim_boot.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform {

namespace sim {

namespace {

// Stands in when "load.cpu_percent" is missing or not a number; cpu_times() and per_core_times()
// both use it, so they show the same load on an image that names none.
constexpr double DEFAULT_LOAD_PERCENT = 5.0;

// A missing member and one of another type, such as a string or null, both give the fallback. The
// number is not checked for range, so callers clamp it themselves.
double number_member(const Json& object, const char* name, double fallback) {
    const auto it = object.find(name);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// A volume that names no drive type counts as a fixed disk, while a word outside this list gives
// unknown, so a misspelt kind does not pass as fixed.
DriveType drive_type(const std::string& kind) {
    if (kind.empty() || iequals(kind, "fixed")) return DriveType::fixed;
    if (iequals(kind, "removable")) return DriveType::removable;
    if (iequals(kind, "remote")) return DriveType::remote;
    if (iequals(kind, "cdrom")) return DriveType::cdrom;
    if (iequals(kind, "ramdisk")) return DriveType::ramdisk;
    return DriveType::unknown;
}

// The letter wins over the mount path, and just its first character counts, so "C" and "C:" both
// give "C:\". A mount path gets its closing backslash if it lacks one. The result is empty when
// the volume has neither, which partitions() takes as not mounted.
std::string mount_of(const Json& volume) {
    const std::string letter = volume.value("letter", "");
    if (!letter.empty()) return letter.substr(0, 1) + ":\\";
    std::string path = volume.value("mount_path", "");
    if (!path.empty() && path.back() != '\\') path += '\\';
    return path;
}

// A rate of the load section, in its unit per second; never negative.
double rate_of(const Json& state, const char* name) {
    // The floor at zero keeps byte counters from running backwards, since move_bytes() adds rate ×
    // elapsed time without checking the sign.
    return std::max(0.0, number_member(section(state, "load"), name, 0.0));
}

// Falls back to one processor, so that processor time still accumulates on an image that gives no
// count; cpu_count() reports such an image as having no known count instead.
std::uint32_t threads_of(const Json& state) {
    return static_cast<std::uint32_t>(whole_member(section(state, "cpu"), "threads").value_or(1));
}

// The power source's faults: "fail_read" of POWER_STATUS makes the system call fail, and
// "change_after_read" of it sets "power.source" to its value ("ac", "dc" or "unknown") right after
// the next reading, so a test can pull the plug between two readings of one operation.
constexpr const char* POWER_STATUS = "power:status";
// "fail_read" of these makes GlobalMemoryStatusEx, or GetDiskFreeSpaceExW of the volume mounted
// at <mount> (as given, "C:\\"), fail once.
constexpr const char* MEMORY_STATUS = "metrics:memory";
constexpr const char* DISK_USAGE_PREFIX = "metrics:disk_usage:";
// "fail_read" of this makes the process snapshot fail once (CreateToolhelp32Snapshot's failure).
constexpr const char* PROCESS_LISTING = "metrics:processes";
constexpr const char* INTERFACE_LISTING = "metrics:interfaces";
// What Windows lists before the adapters, with the speed it names for it.
constexpr const char* LOOPBACK_NAME = "Loopback Pseudo-Interface 1";
constexpr std::uint64_t LOOPBACK_MBPS = 1073;

// Must run after the reading inside the same state update, so that this reading still shows the
// old source and the next one the new. It raises `dirty` when a fault was taken and otherwise
// leaves it alone, which keeps a change the caller has already noted.
void change_source_after_read(Json& state, bool& dirty) {
    auto change = take_fault(state, "change_after_read", [](const Fault& f) { return f.target == POWER_STATUS; });
    if (!change) return;
    dirty = true;
    // Indexing creates the section when the image has none; the check below then turns that null,
    // or any other non-object, into an empty object so that its members can be set or erased.
    Json& power = state["power"];
    if (!power.is_object()) power = Json::object();
    const std::string source = change->value.is_string() ? change->value.get<std::string>() : std::string();
    if (source == "ac" || source == "dc") {
        power["source"] = source;
    } else {
        // Every value other than "ac" and "dc", a non-string included, ends here. Without a
        // source, power_status_of() reports line status 255 and battery_of() leaves `plugged`
        // unset.
        power.erase("source");
    }
}

// Builds what GetSystemPowerStatus would fill in. An empty power section or "status_unavailable"
// stands for a failed call; a field the image says nothing about keeps the default of
// SystemPowerStatus.
std::optional<SystemPowerStatus> power_status_of(const Json& state) {
    const Json& power = section(state, "power");
    if (power.empty() || power.value("status_unavailable", false)) return std::nullopt;
    SystemPowerStatus s;
    const std::string source = power.value("source", "");
    // The Windows codes: 1 is on mains, 0 is on battery, 255 is unknown.
    s.ac_line_status = source == "ac" ? 1 : source == "dc" ? 0 : 255;
    const Json& battery = section(power, "battery");
    // An image that does not say whether there is a battery is different from one that says there
    // is none: the first keeps the default battery fields, the second gets flag 128, "no system
    // battery".
    if (!battery.contains("present")) return s;
    if (!battery.value("present", false)) {
        s.battery_flag = 128;
        return s;
    }
    const auto charge = whole_member(battery, "charge_percent");
    s.battery_flag = 0;
    if (charge) {
        s.battery_life_percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(*charge, 100));
        // Windows' charge bits: 1 is high (above 66), 2 is low (below 33), 4 is critical (below
        // 5), 0 is in between. The test for 5 has to come before the one for 33, or a charge of 3
        // would be called low. So 80 gives 1, 50 gives 0, 20 gives 2 and 3 gives 4.
        s.battery_flag = *charge > 66 ? 1 : *charge < 5 ? 4 : *charge < 33 ? 2 : 0;
    }
    // Charging is a bit of its own added to the level: a battery at 80 percent that is charging
    // reads 1 | 8 = 9.
    if (battery.value("charging", false)) s.battery_flag |= 8;
    // The time left is given on battery power alone; on mains or with an unknown source the field
    // keeps its default.
    if (s.ac_line_status == 0) {
        if (const auto left = whole_member(battery, "remaining_seconds")) {
            // Capped one below 0xFFFFFFFF, because Windows uses that value to say the time is
            // unknown, and a very long time must not turn into it.
            s.battery_life_time = static_cast<std::uint32_t>(std::min<std::uint64_t>(*left, 0xFFFFFFFEu));
        }
    }
    return s;
}

// Answers from the same section as power_status_of() but in the form of a battery reading: nothing
// without a battery, and the percentage as the image gives it, fractions included.
// "status_unavailable" plays no part here.
std::optional<BatteryReading> battery_of(const Json& state) {
    const Json& power = section(state, "power");
    const Json& battery = section(power, "battery");
    if (!battery.value("present", false)) return std::nullopt;
    BatteryReading b;
    b.percent = number_member(battery, "charge_percent", 0.0);
    const std::string source = power.value("source", "");
    // An unknown source leaves `plugged` unset, so a caller can tell "not known" from "unplugged".
    if (source == "ac" || source == "dc") b.plugged = source == "ac";
    // Set on battery power alone, and 0 there when the image names no remaining time.
    if (source == "dc") b.seconds_left = static_cast<std::int64_t>(whole_member(battery, "remaining_seconds").value_or(0));
    return b;
}

// One reading and the faults it meets, under one hold of the machine lock.
std::optional<SystemPowerStatus> read_power_status(SimPlatform& machine) {
    std::optional<SystemPowerStatus> out;
    machine.update_state([&](Json& state) {
        bool dirty = false;
        // The fault replaces the reading, so `out` stays empty. Taking it changes the state, which
        // is why `dirty` is set even though nothing was read.
        if (take_fault(state, "fail_read", [](const Fault& f) { return f.target == POWER_STATUS; })) {
            dirty = true;
        } else {
            out = power_status_of(state);
        }
        // Runs after a failed reading too, so with both faults armed one call fails and also
        // switches the source.
        change_source_after_read(state, dirty);
        return dirty;
    });
    return out;
}

// Takes no "fail_read" fault, so one armed for the power status stays for the next
// read_power_status(). The source change is shared: whichever of the two readings comes first
// triggers it.
std::optional<BatteryReading> read_battery(SimPlatform& machine) {
    std::optional<BatteryReading> out;
    machine.update_state([&](Json& state) {
        bool dirty = false;
        out = battery_of(state);
        change_source_after_read(state, dirty);
        return dirty;
    });
    return out;
}

// Each reading takes the clock and the current rates first and then, under mutex_, moves the
// stored counters from their last time to now. If another thread has already moved a counter to a
// later time, the elapsed time is not positive and the counter stays put, so it never runs
// backwards. The counters belong to the object: a second SimMetrics on the same machine starts its
// own.
class SimMetrics final : public Metrics {
public:
    explicit SimMetrics(SimPlatform& machine) : machine_(machine) {}

    // With 8 threads, 25 percent busy and 5 percent I/O wait the idle share is 0.70, so ten
    // seconds add 80 processor seconds in all, 56 of them idle and 4 waiting; the remaining 20 are
    // the 25 percent busy.
    std::optional<CpuTimes> cpu_times() override {
        const double t = machine_.clock().monotonic();
        struct Shares {
            std::uint32_t threads;
            double busy;
            double iowait;
        };
        const Shares shares = peek_state(machine_, [&](const Json& state) {
            const Json& load = section(state, "load");
            const double busy = std::clamp(number_member(load, "cpu_percent", DEFAULT_LOAD_PERCENT), 0.0, 100.0);
            // I/O wait can take no more than what busy leaves, or the idle share would turn
            // negative and the idle counter would fall. Busy 90 with a wait of 20 becomes 90 and
            // 10, with nothing idle.
            return Shares{threads_of(state), busy, std::clamp(number_member(load, "iowait_percent", 0.0), 0.0, 100.0 - busy)};
        });
        std::lock_guard lock(mutex_);
        const double idle_share = 1.0 - (shares.busy + shares.iowait) / 100.0;
        // The first reading acts as if the present load had held since monotonic zero, so even a
        // single reading shows plausible totals.
        if (!system_) {
            const double total = static_cast<double>(shares.threads) * t;
            system_ = Counter{t, total, total * idle_share, total * shares.iowait / 100.0};
        } else if (t > system_->at) {
            // The whole stretch since the last reading is charged at the load found now, even if
            // the load changed partway through it.
            const double spent = static_cast<double>(shares.threads) * (t - system_->at);
            system_->total += spent;
            system_->other += spent * idle_share;
            system_->extra += spent * shares.iowait / 100.0;
            system_->at = t;
        }
        return CpuTimes{system_->total, system_->other, system_->extra};
    }

    // Each logical processor at its share of "load.per_core_percent" (a list in the system's
    // order), or at "load.cpu_percent" when the image gives no list.
    std::vector<CpuTimes> per_core_times() override {
        const double t = machine_.clock().monotonic();
        const std::vector<double> busy = peek_state(machine_, [&](const Json& state) {
            const Json& load = section(state, "load");
            const double all = std::clamp(number_member(load, "cpu_percent", DEFAULT_LOAD_PERCENT), 0.0, 100.0);
            // Every processor starts at the overall load and the list overrides it place by place.
            // A list that is too short, or an entry that is not a number, leaves the overall load
            // there; entries beyond the thread count are ignored.
            std::vector<double> out(threads_of(state), all);
            const auto list = load.find("per_core_percent");
            if (list != load.end() && list->is_array()) {
                for (std::size_t i = 0; i < out.size() && i < list->size(); ++i) {
                    if ((*list)[i].is_number()) out[i] = std::clamp((*list)[i].get<double>(), 0.0, 100.0);
                }
            }
            return out;
        });
        std::lock_guard lock(mutex_);
        // Unlike cpu_times(), the past counts as fully idle, so a load shows only between two
        // readings. First read at 100 s, a core has total 100 and idle 100; at 102 s with 30
        // percent busy it has 102 and 101.4, which is 0.6 busy seconds out of 2. A changed thread
        // count starts all cores afresh.
        if (cores_.size() != busy.size()) cores_.assign(busy.size(), Counter{t, t, t, 0.0});
        std::vector<CpuTimes> out;
        for (std::size_t i = 0; i < busy.size(); ++i) {
            Counter& c = cores_[i];
            if (t > c.at) {
                c.total += t - c.at;
                c.other += (t - c.at) * (1.0 - busy[i] / 100.0);
                c.at = t;
            }
            out.push_back({c.total, c.other, 0.0});
        }
        return out;
    }

    // "memory.commit_total_bytes", "commit_limit_bytes" and "commit_peak_bytes" in pages of
    // "memory.page_size" (4096 by default); the call fails on an image without them.
    std::optional<PerformanceInfo> performance_info() override {
        return peek_state(machine_, [](const Json& state) -> std::optional<PerformanceInfo> {
            const Json& memory = section(state, "memory");
            const auto total = whole_member(memory, "commit_total_bytes");
            const auto limit = whole_member(memory, "commit_limit_bytes");
            if (!total || !limit) return std::nullopt;
            const std::uint64_t page = whole_member(memory, "page_size").value_or(4096);
            // A page size of zero cannot divide, so the byte counts are passed on as they are with
            // page size 0. The peak falls back to the current total, here and below.
            if (page == 0) return PerformanceInfo{*total, *limit, whole_member(memory, "commit_peak_bytes").value_or(*total), 0};
            // Whole pages, with a partial one dropped: 8589934592 bytes in pages of 4096 are
            // 2097152 pages.
            return PerformanceInfo{*total / page, *limit / page,
                                   whole_member(memory, "commit_peak_bytes").value_or(*total) / page, page};
        });
    }

    // At "load.disk_read_bytes_per_second" and "load.disk_write_bytes_per_second";
    // "load.disk_counters_unavailable" makes the reading fail.
    std::optional<DiskCounters> disk_counters() override {
        // Bytes read come back first and bytes written second, in the order the two rate names are
        // passed; disk_ and network_ are separate counters, so reading one never moves the other.
        const auto moved = move_bytes(disk_, "disk_counters_unavailable", "disk_read_bytes_per_second",
                                      "disk_write_bytes_per_second");
        if (!moved) return std::nullopt;
        return DiskCounters{moved->first, moved->second};
    }

    // At "load.network_received_bytes_per_second" and "load.network_sent_bytes_per_second";
    // "load.network_counters_unavailable" makes the reading fail.
    std::optional<NetworkCounters> network_counters() override {
        const auto moved = move_bytes(network_, "network_counters_unavailable", "network_received_bytes_per_second",
                                      "network_sent_bytes_per_second");
        if (!moved) return std::nullopt;
        return NetworkCounters{moved->first, moved->second};
    }

    // The loopback interface, then "network.adapters" in image order: "name", "status" ("up" in
    // any case is up), "speed_mbps" (0 or missing: none named) and the counters, moving with the
    // clock at the adapter's "received_bytes_per_second" and "sent_bytes_per_second" (0 without).
    // A "fail_read" of "metrics:interfaces" makes the listing fail.
    std::optional<Listing<InterfaceReading>> interfaces(std::size_t max_count) override {
        if (machine_.consume_fault("fail_read", INTERFACE_LISTING)) return std::nullopt;
        const double t = machine_.clock().monotonic();
        struct Row {
            InterfaceReading reading;
            double received_rate;
            double sent_rate;
        };
        const std::vector<Row> rows = peek_state(machine_, [](const Json& state) {
            std::vector<Row> out;
            // Listed even when the image has no network section, with rates of zero so that its
            // counters stay at 0. It takes one of the `max_count` places.
            out.push_back(Row{InterfaceReading{LOOPBACK_NAME, true, true, LOOPBACK_MBPS, 0, 0}, 0.0, 0.0});
            const Json& net = section(state, "network");
            const auto adapters = net.find("adapters");
            if (adapters == net.end() || !adapters->is_array()) return out;
            for (const auto& a : *adapters) {
                if (!a.is_object()) continue;
                InterfaceReading r;
                r.name = a.value("name", "");
                r.up = iequals(a.value("status", ""), "up");
                const auto speed = whole_member(a, "speed_mbps");
                // Zero is left unset, so that a caller does not read "no speed named" as a link of
                // 0 Mbps.
                if (speed && *speed > 0) r.link_mbps = *speed;
                out.push_back(Row{r, std::max(0.0, number_member(a, "received_bytes_per_second", 0.0)),
                                  std::max(0.0, number_member(a, "sent_bytes_per_second", 0.0))});
            }
            return out;
        });
        Listing<InterfaceReading> out;
        std::lock_guard lock(mutex_);
        for (const Row& row : rows) {
            // Checked before a row is added, so `truncated` means that at least one more row was
            // waiting; exactly `max_count` rows leave it false.
            if (out.entries.size() == max_count) {
                out.truncated = true;
                break;
            }
            // Counters are kept by interface name. A name not seen before starts at rate × t, as
            // if its rate had held since monotonic zero. Two rows with one name share a counter:
            // the second finds it already at t and reports the same bytes as the first.
            auto [it, added] = interfaces_.try_emplace(row.reading.name, Counter{t, row.received_rate * t, row.sent_rate * t, 0.0});
            Counter& c = it->second;
            if (!added && t > c.at) {
                c.total += row.received_rate * (t - c.at);
                c.other += row.sent_rate * (t - c.at);
                c.at = t;
            }
            InterfaceReading reading = row.reading;
            // Rounding happens in the answer alone. The stored counter keeps its fraction, so slow
            // rates read at short intervals lose nothing over time.
            reading.received_bytes = static_cast<std::uint64_t>(std::llround(c.total));
            reading.sent_bytes = static_cast<std::uint64_t>(std::llround(c.other));
            out.entries.push_back(std::move(reading));
        }
        return out;
    }

    // "load.cpu_mhz" now (else the rated "cpu.base_mhz"), and the rated frequency as the most,
    // as CallNtPowerInformation gives them.
    std::optional<CpuFrequency> cpu_frequency() override {
        return peek_state(machine_, [](const Json& state) -> std::optional<CpuFrequency> {
            const Json& cpu = section(state, "cpu");
            const auto base = whole_member(cpu, "base_mhz");
            // Without "load.cpu_mhz" the processor runs at its rated frequency. The reading fails
            // only when there is neither a rated frequency nor a positive current one; with a
            // current one alone, `max_mhz` stays at its default.
            const double current = number_member(section(state, "load"), "cpu_mhz", base ? static_cast<double>(*base) : 0.0);
            if (!base && current <= 0.0) return std::nullopt;
            CpuFrequency f;
            f.current_mhz = current;
            if (base) f.max_mhz = static_cast<double>(*base);
            return f;
        });
    }

    // The real host process id, which ours() and processes() use as the root of the program's own
    // tree.
    std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }

    // The program's own processes belong to the image's user, whatever host account runs them. For
    // a process from the table, an empty answer covers both an unknown pid and one whose query is
    // denied.
    std::string process_user(std::uint32_t pid) override {
        if (ours(pid)) return peek_state(machine_, [](const Json& state) { return image_user(state); });
        return peek_state(machine_, [&](const Json& state) {
            const Json* p = listed_process(state, pid);
            if (!p) return std::string();
            return p->value("query_denied", false) ? std::string() : p->value("user", "");
        });
    }

    std::optional<MemoryStatus> memory() override {
        if (machine_.consume_fault("fail_read", MEMORY_STATUS)) return std::nullopt;
        return peek_state(machine_, [](const Json& state) -> std::optional<MemoryStatus> {
            const Json& memory = section(state, "memory");
            const auto total = whole_member(memory, "visible_bytes");
            if (!total || *total == 0) return std::nullopt;
            // Capped at the total, since the unsigned subtraction below would otherwise wrap to a
            // huge number. A missing value counts as 0, which reads as memory fully used.
            const auto available = std::min(*total, whole_member(memory, "available_bytes").value_or(0));
            // Percent used, to one decimal: multiplying by 1000, rounding and dividing by 10 turns
            // 2 of 3 used into 666.67, then 667, then 66.7.
            const double percent = std::round(static_cast<double>(*total - available) / static_cast<double>(*total) * 1000.0) / 10.0;
            return MemoryStatus{*total, available, percent};
        });
    }

    std::optional<std::uint32_t> physical_cores() override { return cpu_count("cores"); }
    std::optional<std::uint32_t> logical_cores() override { return cpu_count("threads"); }

    std::string processor_description() override {
        return peek_state(machine_, [](const Json& state) {
            const Json& cpu = section(state, "cpu");
            const std::string id = cpu.value("identifier", "");
            const std::string vendor = cpu.value("vendor", "");
            // Joins the two with a comma when both are known, else gives the one there is, or an
            // empty string when neither is.
            return id.empty() ? vendor : vendor.empty() ? id : id + ", " + vendor;
        });
    }

    std::string system_description() override {
        return peek_state(machine_, [](const Json& state) {
            const std::string build = section(state, "windows").value("current_build", "");
            return build.empty() ? std::string("Windows") : "Windows 10 10.0." + build;
        });
    }

    std::optional<std::chrono::system_clock::time_point> boot_time() override { return read_boot_time(machine_); }

    Listing<Partition> partitions(std::size_t max_count) override {
        return peek_state(machine_, [&](const Json& state) {
            Listing<Partition> out;
            const Json& storage = section(state, "storage");
            const auto volumes = storage.find("volumes");
            if (volumes == storage.end() || !volumes->is_array()) return out;
            for (const auto& v : *volumes) {
                if (!v.is_object()) continue;
                const std::string mount = mount_of(v);
                // Volumes without a mount point are passed over before the limit is checked, so
                // they neither take a place nor mark the list as truncated.
                if (mount.empty()) continue;
                if (out.entries.size() == max_count) {
                    out.truncated = true;
                    break;
                }
                out.entries.push_back({mount, v.value("file_system", ""), drive_type(v.value("drive_type", ""))});
            }
            return out;
        });
    }

    std::optional<DiskUsage> disk_usage(const std::string& mount) override {
        if (machine_.consume_fault("fail_read", DISK_USAGE_PREFIX + mount)) return std::nullopt;
        return peek_state(machine_, [&](const Json& state) -> std::optional<DiskUsage> {
            const Json& storage = section(state, "storage");
            const auto volumes = storage.find("volumes");
            if (volumes == storage.end() || !volumes->is_array()) return std::nullopt;
            for (const auto& v : *volumes) {
                // Compares against the form mount_of() builds, ignoring case: "c:\" finds volume
                // C, but "C:" without the backslash finds nothing.
                if (!v.is_object() || !iequals(mount_of(v), mount)) continue;
                // A volume without a file system has no usage to report, so the call fails, as it
                // does for one marked unreadable or lacking a size.
                if (v.value("usage_unreadable", false) || v.value("file_system", "").empty()) return std::nullopt;
                const auto size = whole_member(v, "size_bytes");
                if (!size) return std::nullopt;
                // Free space above the size would make the used figure wrap below zero, hence the
                // cap; a missing value reads as a full volume.
                const auto free = std::min(*size, whole_member(v, "free_bytes").value_or(0));
                return DiskUsage{*size, *size - free, free};
            }
            return std::nullopt;
        });
    }

    Listing<ProcessEntry> processes(std::size_t max_count) override {
        // A failed snapshot is thrown, not returned as an empty list, so a caller cannot mistake
        // it for a machine without processes.
        if (machine_.consume_fault("fail_read", PROCESS_LISTING)) throw MetricsError("process snapshot failed");
        Listing<ProcessEntry> out = peek_state(machine_, [&](const Json& state) {
            Listing<ProcessEntry> listed;
            const auto table = state.find("processes");
            if (table == state.end() || !table->is_array()) return listed;
            for (const auto& p : *table) {
                const auto pid = whole_member(p, "pid");
                if (!pid) continue;
                if (listed.entries.size() == max_count) {
                    listed.truncated = true;
                    break;
                }
                listed.entries.push_back({static_cast<std::uint32_t>(*pid), p.value("name", ""),
                                          static_cast<std::uint32_t>(whole_member(p, "parent_pid").value_or(0))});
            }
            return listed;
        });
        // Once the table alone exceeds the limit there is no room for the program's own tree, so
        // the host is not asked. A table that fills the limit exactly goes on, and the first live
        // process of the tree then marks the list as truncated.
        if (out.truncated) return out;
        const std::uint32_t self = own_pid();
        std::vector<std::uint32_t> tree = {self};
        for (const std::uint32_t pid : host_descendants(self, MAX_OWN_TREE)) tree.push_back(pid);
        for (const std::uint32_t pid : tree) {
            const auto host = host_process(pid);
            // A process can end between the walk that found it and this lookup; it is then left
            // out without taking a place.
            if (!host) continue;
            if (out.entries.size() == max_count) {
                out.truncated = true;
                break;
            }
            out.entries.push_back({pid, path::file_name(host->executable), host->parent});
        }
        return out;
    }

    // Real processes of the program's own tree answer from the host's counters; other pids answer
    // from the image's table, with processor time and I/O derived from the clock. For a pid that
    // is in neither, the status keeps its default.
    ProcessCounters process_counters(std::uint32_t pid) override {
        if (ours(pid)) return own_tree_counters(pid);
        const double t = machine_.clock().monotonic();
        double share = 0.0;
        std::uint32_t threads = 1;
        double io_rate = 0.0;
        bool io_known = false;
        ProcessCounters c = peek_state(machine_, [&](const Json& state) {
            ProcessCounters out;
            if (const Json* found = listed_process(state, pid)) {
                const Json& p = *found;
                // Denied is tested before zombie, so an entry marked as both reads as denied. In
                // either case only the status is filled in and no counter is created or moved.
                if (p.value("query_denied", false)) {
                    out.status = ProcessRead::access_denied;
                } else if (p.value("zombie", false)) {
                    out.status = ProcessRead::zombie;
                } else {
                    out.status = ProcessRead::ok;
                    out.creation_time = whole_member(p, "creation_time").value_or(0);
                    out.rss = whole_member(p, "working_set_bytes").value_or(0);
                    share = std::clamp(number_member(p, "cpu_percent", 0.0), 0.0, 100.0);
                    threads = threads_of(state);
                    io_known = !p.value("io_unreadable", false);
                    io_rate = std::max(0.0, number_member(p, "io_bytes_per_second", 0.0));
                }
            }
            return out;
        });
        if (c.status != ProcessRead::ok) return c;
        std::lock_guard lock(mutex_);
        // The creation time is part of the key so that a reused pid begins a counter of its own
        // and does not inherit the processor time of the process that had it before.
        const auto key = std::make_pair(pid, c.creation_time);
        auto it = processes_.find(key);
        if (it == processes_.end()) {
            // A bound on what is remembered: ended processes are forgotten wholesale.
            if (processes_.size() >= 8192) processes_.clear();
            // The share is of the whole machine, so it is multiplied by the thread count: 25
            // percent of 8 threads over 100 s is 200 processor seconds. A process forgotten by the
            // clearing above starts again here, from its present rates.
            it = processes_.emplace(key, Counter{t, share / 100.0 * static_cast<double>(threads) * t, 0.0, io_rate * t})
                     .first;
        } else if (t > it->second.at) {
            it->second.total += share / 100.0 * static_cast<double>(threads) * (t - it->second.at);
            it->second.extra += io_rate * (t - it->second.at);
            it->second.at = t;
        }
        c.cpu_seconds = it->second.total;
        // The I/O counter moves even while it is unreadable; just the answer is withheld, so the
        // total is complete once the mark is removed.
        if (io_known) c.io_bytes = static_cast<std::uint64_t>(std::llround(it->second.extra));
        return c;
    }

    std::optional<SystemPowerStatus> system_power_status() override { return read_power_status(machine_); }
    std::optional<BatteryReading> battery() override { return read_battery(machine_); }

private:
    // What a counter accumulated up to monotonic time `at`: processor time (`other` the idle
    // part, `extra` the I/O wait of the system or a process's bytes moved), or two byte counts.
    struct Counter {
        double at;
        double total;
        double other;
        double extra;
    };

    // The real processes listed after the table: this one and what it started, at most so many.
    static constexpr std::size_t MAX_OWN_TREE = 256;

    // This process, or a real process below it (found by walking the parent ids up).
    bool ours(std::uint32_t pid) {
        // Zero and pids from the simulated range are ruled out before the host is asked, so a
        // table entry there can never be taken for a real process.
        if (pid == 0 || pid >= SIMULATED_PID_BASE) return false;
        const std::uint32_t self = own_pid();
        std::uint32_t at = pid;
        // The bound ends the walk even if parent ids form a loop because they changed while being
        // read. A process more than 63 levels below this one is therefore not counted as ours.
        for (int depth = 0; depth < 64; ++depth) {
            if (at == self) return true;
            const auto host = host_process(at);
            // The walk ends without a match when a process has vanished or the top of the host's
            // tree is reached.
            if (!host || host->parent == 0 || host->parent == at) return false;
            at = host->parent;
        }
        return false;
    }

    ProcessCounters own_tree_counters(std::uint32_t pid) {
        ProcessCounters c;
        const auto host = host_process(pid);
        const auto counted = host_counters(pid);
        // The two lookups are separate reads, and the process may end before either; the status
        // then keeps its default, as for an unknown pid.
        if (!host || !counted) return c;
        c.status = counted->zombie ? ProcessRead::zombie : ProcessRead::ok;
        // A zombie is reported by status alone, with the other fields left at their defaults, just
        // as for a zombie in the table.
        if (counted->zombie) return c;
        c.creation_time = host->creation_time;
        c.cpu_seconds = counted->cpu_seconds;
        c.rss = counted->rss;
        c.io_bytes = counted->io_bytes;
        return c;
    }

    // Two byte counters of the load section moved to now; nothing when the image says the
    // reading fails.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> move_bytes(std::optional<Counter>& counter,
                                                                      const char* unavailable, const char* first,
                                                                      const char* second) {
        // Shared by the disk and network totals. At 1000 bytes per second a first reading at 10 s
        // gives 10000; if the rate is 2000 when read again at 15 s, 5 × 2000 is added and the
        // answer is 20000.
        const double t = machine_.clock().monotonic();
        struct Rates {
            bool unavailable;
            double first;
            double second;
        };
        const Rates rates = peek_state(machine_, [&](const Json& state) {
            return Rates{section(state, "load").value(unavailable, false), rate_of(state, first), rate_of(state, second)};
        });
        // Returns before the counter is touched, so the time that passes while readings fail is
        // not lost: the next good reading charges it at the rate it finds then.
        if (rates.unavailable) return std::nullopt;
        std::lock_guard lock(mutex_);
        if (!counter) {
            counter = Counter{t, rates.first * t, rates.second * t, 0.0};
        } else if (t > counter->at) {
            counter->total += rates.first * (t - counter->at);
            counter->other += rates.second * (t - counter->at);
            counter->at = t;
        }
        return std::make_pair(static_cast<std::uint64_t>(std::llround(counter->total)),
                              static_cast<std::uint64_t>(std::llround(counter->other)));
    }

    std::optional<std::uint32_t> cpu_count(const char* name) {
        return peek_state(machine_, [&](const Json& state) -> std::optional<std::uint32_t> {
            const auto n = whole_member(section(state, "cpu"), name);
            // Zero or an implausibly large count is reported as unknown; the upper limit also
            // ensures that the narrowing below cannot change the value.
            if (!n || *n == 0 || *n > 4096) return std::nullopt;
            return static_cast<std::uint32_t>(*n);
        });
    }

    SimPlatform& machine_;
    // Guards the counters below. It is taken only after the state has been read, so it is never
    // held while waiting for the machine state.
    std::mutex mutex_;
    std::optional<Counter> system_;
    std::vector<Counter> cores_;
    std::optional<Counter> disk_;
    std::optional<Counter> network_;
    // Entries are not removed: an adapter that leaves the image and comes back under the same name
    // goes on from its old count and is charged for the whole gap at its new rate.
    std::map<std::string, Counter> interfaces_;
    std::map<std::pair<std::uint32_t, std::uint64_t>, Counter> processes_;
};

// The power readings without the counters. It goes through the same two functions as SimMetrics,
// so an armed power fault is used up by whichever object reads first.
class SimPower final : public Power {
public:
    explicit SimPower(SimPlatform& machine) : machine_(machine) {}
    std::optional<SystemPowerStatus> system_power_status() override { return read_power_status(machine_); }
    std::optional<BatteryReading> battery() override { return read_battery(machine_); }

private:
    SimPlatform& machine_;
};

}  // namespace

// The object keeps a reference to the machine, here and in new_sim_power(), so the machine has to
// outlive it.
std::unique_ptr<Metrics> new_sim_metrics(SimPlatform& machine) { return std::make_unique<SimMetrics>(machine); }

std::unique_ptr<Power> new_sim_power(SimPlatform& machine) { return std::make_unique<SimPower>(machine); }

}  // namespace sim

}  // namespace velqora::platform
