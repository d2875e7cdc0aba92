// The reads of the preparation page that handle the most bytes: the parse of a LatencyMon report
// at its size and line limits (one line of 200 KiB among them) against a plain split of the same
// bytes into lines, which must stay a near-constant ratio (the matcher is linear); and the digest
// of a 64 MiB package streamed from disk against one SHA-256 of the same bytes in memory.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/base/text.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/services/diagnostics/advanced_preparation.hpp"
#include "velqora/services/diagnostics/latency_report.hpp"

namespace {

namespace latency = velqora::services::latency_report;
namespace preparation = velqora::services::advanced_preparation;

// 1 MiB, 12,000 lines: the summary, one 200 KiB line that almost matches, then filler lines.
const std::string& big_report() {
    static const std::string report = [] {
        std::string r = "LatencyMon report\r\n"
                        "Highest DPC routine execution time (\xC2\xB5s):              412.580\r\n"
                        "Driver with highest DPC routine execution time:       nvlddmkm.sys - NVIDIA Windows Kernel Mode Driver\r\n";
        // Built by appending: GCC 12 at -O3 misreports chained operator+ on strings (-Wrestrict).
        r.append("Driver with highest ISR routine execution time: ").append(200 * 1024, 'a').append("\r\n");
        const std::size_t lines = 12000 - 4;
        const std::size_t each = (latency::MAX_SIZE - r.size()) / lines - 2;
        for (std::size_t i = 0; i < lines; ++i) r.append(each, 'x').append("\r\n");
        return r;
    }();
    return report;
}

void latency_parse_1mib(benchmark::State& state) {
    const std::string& report = big_report();
    for (auto _ : state) benchmark::DoNotOptimize(latency::parse(report));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * report.size()));
    state.SetLabel("baseline=latency_line_split_1mib");
}

void latency_line_split_1mib(benchmark::State& state) {
    const std::string& report = big_report();
    for (auto _ : state) benchmark::DoNotOptimize(velqora::text::split_lines(report));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * report.size()));
}

void package_digest_64mib(benchmark::State& state) {
    auto platform = velqora::bench::make_host_platform();
    velqora::bench::ScratchDir dir;
    const std::string path = dir.file("ISLC.zip");
    {
        std::ofstream out(path, std::ios::binary);
        const std::string block(1 << 20, 'i');
        for (std::uint64_t i = 0; i < preparation::MAX_PACKAGE / block.size(); ++i) out << block;
    }
    for (auto _ : state) benchmark::DoNotOptimize(preparation::inspect_package(platform->fs(), path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * preparation::MAX_PACKAGE));
    state.SetLabel("baseline=sha256_memory_64mib");
}

void sha256_memory_64mib(benchmark::State& state) {
    const std::string bytes(preparation::MAX_PACKAGE, 'i');
    for (auto _ : state) benchmark::DoNotOptimize(velqora::host::sha256_hex(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * preparation::MAX_PACKAGE));
}

}  // namespace

BENCHMARK(latency_line_split_1mib)->UseRealTime();
BENCHMARK(latency_parse_1mib)->UseRealTime();
BENCHMARK(sha256_memory_64mib)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(package_digest_64mib)->UseRealTime()->Unit(benchmark::kMillisecond);
