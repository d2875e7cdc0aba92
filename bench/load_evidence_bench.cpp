// What the load evidence adds to reading the processes: analyze over three samples of 512
// processes with a pause that waits nothing, against the bare enumeration of the same processes
// three times (the listing, each account and each counter reading). Both read the same
// in-memory metrics, so the ratio is the analysis itself: the keys, the filters, the rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "velqora/platform/clock.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/services/diagnostics/load_evidence.hpp"

namespace {

using namespace velqora;

constexpr std::uint32_t PROCESSES = 512;
constexpr const char* USER = "DESKTOP-7Q4M2KJ\\Lucas";

// Real time rather than a scripted clock. monotonic() counts seconds from an arbitrary start, so
// only differences between two readings mean anything.
class SteadyClock final : public platform::Clock {
public:
    double monotonic() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    std::chrono::system_clock::time_point utc_now() override { return std::chrono::system_clock::now(); }
};

// 512 processes of one user (the program's own is the first id, so it is left out), with
// counters that move on every reading.
class Processes512 final : public platform::Metrics {
public:
    // Braced initialisers run left to right, so the first field takes the earlier tick. A fresh
    // object gives 16 and 16, and a second call straight after gives 48 and 32. Over n ticks the
    // fields grow by 16n and 8n, keeping a steady two-to-one ratio.
    std::optional<platform::CpuTimes> cpu_times() override { return platform::CpuTimes{tick() * 16.0, tick() * 8.0}; }
    // Fixed figures that agree with each other: 32 GiB, half of it 16 GiB, and 50 percent.
    std::optional<platform::MemoryStatus> memory() override {
        return platform::MemoryStatus{34359738368ull, 17179869184ull, 50.0};
    }
    std::optional<std::uint32_t> physical_cores() override { return 8; }
    std::optional<std::uint32_t> logical_cores() override { return 16; }
    std::string processor_description() override { return {}; }
    std::string system_description() override { return {}; }
    std::optional<std::chrono::system_clock::time_point> boot_time() override { return std::nullopt; }
    platform::Listing<platform::Partition> partitions(std::size_t) override { return {}; }
    std::optional<platform::DiskUsage> disk_usage(const std::string&) override { return std::nullopt; }
    // Stops at the smaller of PROCESSES and max_count. Ids rise in steps of four, from 1000 for
    // the first entry to 3044 for the last.
    platform::Listing<platform::ProcessEntry> processes(std::size_t max_count) override {
        platform::Listing<platform::ProcessEntry> out;
        for (std::uint32_t i = 0; i < PROCESSES && out.entries.size() < max_count; ++i) {
            out.entries.push_back({1000 + 4 * i, "process" + std::to_string(i) + ".exe", 4});
        }
        return out;
    }
    // The creation time depends on the id alone, so a process keeps the same identity from one
    // sample to the next while its processor and I/O counters advance. Any id is answered with ok,
    // listed or not.
    platform::ProcessCounters process_counters(std::uint32_t pid) override {
        platform::ProcessCounters c;
        c.status = platform::ProcessRead::ok;
        c.creation_time = 133700000000000000ull + pid;
        c.cpu_seconds = tick() * 0.01;
        c.rss = 1000000ull * pid;
        c.io_bytes = static_cast<std::uint64_t>(tick());
        return c;
    }
    std::optional<platform::SystemPowerStatus> system_power_status() override { return std::nullopt; }
    std::optional<platform::BatteryReading> battery() override { return std::nullopt; }
    // Must match the id that processes() gives its first entry, or the program's own process would
    // no longer be among those listed.
    std::uint32_t own_pid() override { return 1000; }
    std::string process_user(std::uint32_t) override { return USER; }
    std::optional<platform::DiskCounters> disk_counters() override {
        return platform::DiskCounters{static_cast<std::uint64_t>(tick()), 0};
    }
    std::optional<platform::PerformanceInfo> performance_info() override {
        return platform::PerformanceInfo{4000000, 9000000, 5000000, 4096};
    }

private:
    // One counter feeds every moving reading, so a process also advances by the ticks others
    // consumed. A baseline sample uses 1,027: two for each of 512 processes, two for cpu_times and
    // one for disk_counters. Between samples each process thus gains 10.27 processor seconds.
    double tick() { return ++ticks_; }
    double ticks_ = 0;
};

void enumerate_three_times(benchmark::State& state) {
    Processes512 metrics;
    for (auto _ : state) {
        for (int sample = 0; sample < 3; ++sample) {
            // The loop binds to a member of the returned listing, which keeps the whole temporary
            // alive until the loop ends.
            for (const auto& e : metrics.processes(PROCESSES).entries) {
                benchmark::DoNotOptimize(metrics.process_user(e.pid));
                benchmark::DoNotOptimize(metrics.process_counters(e.pid));
            }
            benchmark::DoNotOptimize(metrics.cpu_times());
            benchmark::DoNotOptimize(metrics.memory());
            benchmark::DoNotOptimize(metrics.disk_counters());
        }
    }
}

void load_evidence_analyze(benchmark::State& state) {
    Processes512 metrics;
    SteadyClock clock;
    // The empty callback takes the place of the pause. The metrics and clock are declared first,
    // so they outlive the object built on them.
    services::load_evidence::LoadEvidence evidence(metrics, clock, [](double) {});
    for (auto _ : state) {
        const Json result = evidence.analyze();
        // Guards against timing an analysis that dropped its rows: this input must yield exactly
        // three entries.
        if (result["processes"].size() != 3) throw std::runtime_error("the rows are missing");
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel("baseline=enumerate_three_times");
}

}  // namespace

BENCHMARK(enumerate_three_times)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(load_evidence_analyze)->UseRealTime()->Unit(benchmark::kMicrosecond);
