// Process and system metrics of the simulated machine, from the image's cpu, memory, storage,
// power and processes sections; the power source also on its own (Platform::power()). Processor time is
// driven by the machine's clock: over each stretch of monotonic time the logical processors spend
// threads × the stretch in all, the share "load.cpu_percent" of it busy, and each process its own
// "cpu_percent" (a share of the whole machine) of it, at the shares the machine shows when the
// stretch is read. Moving the clock therefore moves every counter, as on a real machine, and a
// changed share counts from then on.
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/power.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "velqora/platform/sim/facilities.hpp"
#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/sim_boot.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform {

namespace sim {

namespace {

constexpr double DEFAULT_LOAD_PERCENT = 5.0;

double number_member(const Json& object, const char* name, double fallback) {
    const auto it = object.find(name);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

DriveType drive_type(const std::string& kind) {
    if (kind.empty() || iequals(kind, "fixed")) return DriveType::fixed;
    if (iequals(kind, "removable")) return DriveType::removable;
    if (iequals(kind, "remote")) return DriveType::remote;
    if (iequals(kind, "cdrom")) return DriveType::cdrom;
    if (iequals(kind, "ramdisk")) return DriveType::ramdisk;
    return DriveType::unknown;
}

std::string mount_of(const Json& volume) {
    const std::string letter = volume.value("letter", "");
    if (!letter.empty()) return letter.substr(0, 1) + ":\\";
    std::string path = volume.value("mount_path", "");
    if (!path.empty() && path.back() != '\\') path += '\\';
    return path;
}

std::uint32_t threads_of(const Json& state) {
    return static_cast<std::uint32_t>(whole_member(section(state, "cpu"), "threads").value_or(1));
}

// The power source's faults: "fail_read" of POWER_STATUS makes the system call fail, and
// "change_after_read" of it sets "power.source" to its value ("ac", "dc" or "unknown") right after
// the next reading, so a test can pull the plug between two readings of one operation.
constexpr const char* POWER_STATUS = "power:status";

void change_source_after_read(Json& state, bool& dirty) {
    auto change = take_fault(state, "change_after_read", [](const Fault& f) { return f.target == POWER_STATUS; });
    if (!change) return;
    dirty = true;
    Json& power = state["power"];
    if (!power.is_object()) power = Json::object();
    const std::string source = change->value.is_string() ? change->value.get<std::string>() : std::string();
    if (source == "ac" || source == "dc") {
        power["source"] = source;
    } else {
        power.erase("source");
    }
}

std::optional<SystemPowerStatus> power_status_of(const Json& state) {
    const Json& power = section(state, "power");
    if (power.empty() || power.value("status_unavailable", false)) return std::nullopt;
    SystemPowerStatus s;
    const std::string source = power.value("source", "");
    s.ac_line_status = source == "ac" ? 1 : source == "dc" ? 0 : 255;
    const Json& battery = section(power, "battery");
    if (!battery.contains("present")) return s;
    if (!battery.value("present", false)) {
        s.battery_flag = 128;
        return s;
    }
    const auto charge = whole_member(battery, "charge_percent");
    s.battery_flag = 0;
    if (charge) {
        s.battery_life_percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(*charge, 100));
        s.battery_flag = *charge > 66 ? 1 : *charge < 5 ? 4 : *charge < 33 ? 2 : 0;
    }
    if (battery.value("charging", false)) s.battery_flag |= 8;
    if (s.ac_line_status == 0) {
        if (const auto left = whole_member(battery, "remaining_seconds")) {
            s.battery_life_time = static_cast<std::uint32_t>(std::min<std::uint64_t>(*left, 0xFFFFFFFEu));
        }
    }
    return s;
}

std::optional<BatteryReading> battery_of(const Json& state) {
    const Json& power = section(state, "power");
    const Json& battery = section(power, "battery");
    if (!battery.value("present", false)) return std::nullopt;
    BatteryReading b;
    b.percent = number_member(battery, "charge_percent", 0.0);
    const std::string source = power.value("source", "");
    if (source == "ac" || source == "dc") b.plugged = source == "ac";
    if (source == "dc") b.seconds_left = static_cast<std::int64_t>(whole_member(battery, "remaining_seconds").value_or(0));
    return b;
}

// One reading and the faults it meets, under one hold of the machine lock.
std::optional<SystemPowerStatus> read_power_status(SimPlatform& machine) {
    std::optional<SystemPowerStatus> out;
    machine.update_state([&](Json& state) {
        bool dirty = false;
        if (take_fault(state, "fail_read", [](const Fault& f) { return f.target == POWER_STATUS; })) {
            dirty = true;
        } else {
            out = power_status_of(state);
        }
        change_source_after_read(state, dirty);
        return dirty;
    });
    return out;
}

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

class SimMetrics final : public Metrics {
public:
    explicit SimMetrics(SimPlatform& machine) : machine_(machine) {}

    std::optional<CpuTimes> cpu_times() override {
        const double t = machine_.clock().monotonic();
        const auto [threads, busy] = peek_state(machine_, [&](const Json& state) {
            return std::make_pair(threads_of(state),
                                  std::clamp(number_member(section(state, "load"), "cpu_percent", DEFAULT_LOAD_PERCENT), 0.0, 100.0));
        });
        std::lock_guard lock(mutex_);
        if (!system_) {
            const double total = static_cast<double>(threads) * t;
            system_ = Counter{t, total, total * (1.0 - busy / 100.0)};
        } else if (t > system_->at) {
            const double spent = static_cast<double>(threads) * (t - system_->at);
            system_->total += spent;
            system_->other += spent * (1.0 - busy / 100.0);
            system_->at = t;
        }
        return CpuTimes{system_->total, system_->other};
    }

    std::optional<MemoryStatus> memory() override {
        return peek_state(machine_, [](const Json& state) -> std::optional<MemoryStatus> {
            const Json& memory = section(state, "memory");
            const auto total = whole_member(memory, "visible_bytes");
            if (!total || *total == 0) return std::nullopt;
            const auto available = std::min(*total, whole_member(memory, "available_bytes").value_or(0));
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
        return peek_state(machine_, [&](const Json& state) -> std::optional<DiskUsage> {
            const Json& storage = section(state, "storage");
            const auto volumes = storage.find("volumes");
            if (volumes == storage.end() || !volumes->is_array()) return std::nullopt;
            for (const auto& v : *volumes) {
                if (!v.is_object() || !iequals(mount_of(v), mount)) continue;
                if (v.value("usage_unreadable", false) || v.value("file_system", "").empty()) return std::nullopt;
                const auto size = whole_member(v, "size_bytes");
                if (!size) return std::nullopt;
                const auto free = std::min(*size, whole_member(v, "free_bytes").value_or(0));
                return DiskUsage{*size, *size - free, free};
            }
            return std::nullopt;
        });
    }

    Listing<ProcessEntry> processes(std::size_t max_count) override {
        return peek_state(machine_, [&](const Json& state) {
            Listing<ProcessEntry> out;
            const auto table = state.find("processes");
            if (table == state.end() || !table->is_array()) return out;
            for (const auto& p : *table) {
                const auto pid = whole_member(p, "pid");
                if (!pid) continue;
                if (out.entries.size() == max_count) {
                    out.truncated = true;
                    break;
                }
                out.entries.push_back({static_cast<std::uint32_t>(*pid), p.value("name", "")});
            }
            return out;
        });
    }

    ProcessCounters process_counters(std::uint32_t pid) override {
        const double t = machine_.clock().monotonic();
        double share = 0.0;
        std::uint32_t threads = 1;
        ProcessCounters c = peek_state(machine_, [&](const Json& state) {
            ProcessCounters out;
            const auto table = state.find("processes");
            if (table == state.end() || !table->is_array()) return out;
            for (const auto& p : *table) {
                if (whole_member(p, "pid") != pid) continue;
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
                }
                return out;
            }
            return out;
        });
        if (c.status != ProcessRead::ok) return c;
        std::lock_guard lock(mutex_);
        const auto key = std::make_pair(pid, c.creation_time);
        auto it = processes_.find(key);
        if (it == processes_.end()) {
            // A bound on what is remembered: ended processes are forgotten wholesale.
            if (processes_.size() >= 8192) processes_.clear();
            it = processes_.emplace(key, Counter{t, share / 100.0 * static_cast<double>(threads) * t, 0.0}).first;
        } else if (t > it->second.at) {
            it->second.total += share / 100.0 * static_cast<double>(threads) * (t - it->second.at);
            it->second.at = t;
        }
        c.cpu_seconds = it->second.total;
        return c;
    }

    std::optional<SystemPowerStatus> system_power_status() override { return read_power_status(machine_); }
    std::optional<BatteryReading> battery() override { return read_battery(machine_); }

private:
    std::optional<std::uint32_t> cpu_count(const char* name) {
        return peek_state(machine_, [&](const Json& state) -> std::optional<std::uint32_t> {
            const auto n = whole_member(section(state, "cpu"), name);
            if (!n || *n == 0 || *n > 4096) return std::nullopt;
            return static_cast<std::uint32_t>(*n);
        });
    }

    // Processor time accumulated up to monotonic time `at` (`other`: the idle part).
    struct Counter {
        double at;
        double total;
        double other;
    };

    SimPlatform& machine_;
    std::mutex mutex_;
    std::optional<Counter> system_;
    std::map<std::pair<std::uint32_t, std::uint64_t>, Counter> processes_;
};

class SimPower final : public Power {
public:
    explicit SimPower(SimPlatform& machine) : machine_(machine) {}
    std::optional<SystemPowerStatus> system_power_status() override { return read_power_status(machine_); }
    std::optional<BatteryReading> battery() override { return read_battery(machine_); }

private:
    SimPlatform& machine_;
};

}  // namespace

std::unique_ptr<Metrics> new_sim_metrics(SimPlatform& machine) { return std::make_unique<SimMetrics>(machine); }

std::unique_ptr<Power> new_sim_power(SimPlatform& machine) { return std::make_unique<SimPower>(machine); }

}  // namespace sim

}  // namespace velqora::platform
