/*
 * Opens a machine in a temporary folder, fixes its clock relative to its own creation time and
 * hands out diagnosis services wired to it. A service reads the machine's graphics and metrics
 * unless the test passes replacements. HookedMetrics is such a replacement: it wraps the real
 * metrics, and lets a test act just before a process is read or supply the process list itself.
 */
#pragma once
// A simulated machine per test for the machine inventory: its adapters, metrics, helper
// tracking in a data folder of its own, and the clock standing still.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "sim_test_support.hpp"
#include "velqora/platform/gpu.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::testing {

// The clock stands an hour after the machine folder was made: each image's session has then run
// for the hour plus what it had run when the image was taken.
inline constexpr std::chrono::seconds INVENTORY_AFTER_CREATION{3600};
inline constexpr double INVENTORY_MONOTONIC = 1000.0;

class InventoryMachine {
public:
    explicit InventoryMachine(const std::string& image) {
        sim_ = platform::sim::SimPlatform::open(temp_.path() + "/machine", image);
        const auto created = platform::sim::parse_utc(sim_->read_state()["machine"]["created_at"].get<std::string>());
        // The time comes from the machine's own state, not from the host: a machine created at
        // 12:00:00 stands at 13:00:00 whenever the test runs.
        sim_->set_manual_clock(INVENTORY_MONOTONIC, created.value() + INVENTORY_AFTER_CREATION);
        data_ = temp_.path() + "/data";
        std::filesystem::create_directories(data_);
        tracking_ = std::make_unique<services::WriterTracking>(*sim_, data_);
        // Borrowed from sim_, which stays the same object for the life of this one.
        gpu_ = &sim_->gpu();
        metrics_ = &sim_->metrics();
    }

    platform::sim::SimPlatform& sim() { return *sim_; }
    services::WriterTracking& tracking() { return *tracking_; }
    platform::Gpu& gpu() { return *gpu_; }
    platform::Metrics& metrics() { return *metrics_; }

    // Builds a new service on each call. A null argument means the machine's own part, so
    // service(nullptr, &hooked) replaces the metrics and keeps the graphics.
    std::unique_ptr<services::diagnosis::DiagnosisService> service(platform::Gpu* gpu = nullptr,
                                                                   platform::Metrics* metrics = nullptr,
                                                                   services::diagnosis::PowerStatusReader power = {}) {
        return std::make_unique<services::diagnosis::DiagnosisService>(*sim_, *tracking_, gpu ? *gpu : *gpu_,
                                                                       metrics ? *metrics : *metrics_, std::move(power));
    }

    // The fault's other fields keep their defaults; count is one unless the test asks for more.
    void arm(const std::string& kind, const std::string& target, int count = 1) {
        platform::sim::Fault f;
        f.kind = kind;
        f.target = target;
        f.count = count;
        sim_->arm_fault(f);
    }

private:
    // Declared first so that it is destroyed last, after the tracking and the machine that use
    // folders inside it.
    platform::sim::testing::TempDir temp_;
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::string data_;
    std::unique_ptr<services::WriterTracking> tracking_;
    platform::Gpu* gpu_ = nullptr;
    platform::Metrics* metrics_ = nullptr;
};

// Metrics that pass every call on, with a hook before each process reading.
class HookedMetrics : public platform::Metrics {
public:
    // Keeps a reference, so the wrapped metrics must outlive this object.
    explicit HookedMetrics(platform::Metrics& inner) : inner_(inner) {}
    // Runs with the process id before its counters are read, so a test can change or end a process
    // between the listing and the reading. Left empty, it is skipped.
    std::function<void(std::uint32_t pid)> before_process;
    // When set, it answers in place of the wrapped listing, which is then not called; it receives
    // the caller's number unchanged.
    std::function<platform::Listing<platform::ProcessEntry>(std::size_t)> list;

    std::optional<platform::CpuTimes> cpu_times() override { return inner_.cpu_times(); }
    std::optional<platform::MemoryStatus> memory() override { return inner_.memory(); }
    std::optional<std::uint32_t> physical_cores() override { return inner_.physical_cores(); }
    std::optional<std::uint32_t> logical_cores() override { return inner_.logical_cores(); }
    std::string processor_description() override { return inner_.processor_description(); }
    std::string system_description() override { return inner_.system_description(); }
    std::optional<std::chrono::system_clock::time_point> boot_time() override { return inner_.boot_time(); }
    platform::Listing<platform::Partition> partitions(std::size_t n) override { return inner_.partitions(n); }
    std::optional<platform::DiskUsage> disk_usage(const std::string& m) override { return inner_.disk_usage(m); }
    platform::Listing<platform::ProcessEntry> processes(std::size_t n) override {
        return list ? list(n) : inner_.processes(n);
    }
    platform::ProcessCounters process_counters(std::uint32_t pid) override {
        if (before_process) before_process(pid);
        return inner_.process_counters(pid);
    }
    std::optional<platform::SystemPowerStatus> system_power_status() override { return inner_.system_power_status(); }
    std::optional<platform::BatteryReading> battery() override { return inner_.battery(); }

private:
    platform::Metrics& inner_;
};

}  // namespace velqora::testing
