// The extended report's normalisation against reading its JSON: a 2 MB answer of the inventory
// query with 600 drivers (long texts that the report cuts), problem devices and sensors, parsed
// once as the baseline and normalised from the parsed value as the measured step.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/services/diagnostics/extended_diagnostics.hpp"

namespace {

using namespace velqora;

constexpr std::size_t DRIVERS = 600;
constexpr std::size_t REPORT_BYTES = 2'000'000;

// The query's answer with driver texts of `pad` characters more.
std::string answer_text(std::size_t pad) {
    Json drivers = Json::array();
    for (std::size_t i = 0; i < DRIVERS; ++i) {
        const std::string n = std::to_string(i);
        drivers.push_back(Json{{"DeviceName", "Dispositivo " + n + " " + std::string(pad, 'd')},
                               {"DeviceClass", "SYSTEM " + std::string(pad, 'c')},
                               {"DriverVersion", "10.0.22621." + n + std::string(pad, 'v')},
                               {"DriverDate", "/Date(1723593600000)/"},
                               {"DriverProviderName", "Microsoft " + std::string(pad, 'p')},
                               {"IsSigned", i % 7 != 0}});
    }
    Json devices = Json::array();
    for (int i = 0; i < 64; ++i) devices.push_back(Json{{"Name", "Dispositivo " + std::to_string(i)}, {"ConfigManagerErrorCode", 28}});
    Json sensors = Json::array();
    for (int i = 0; i < 200; ++i) {
        sensors.push_back(Json{{"name", "Sensor " + std::to_string(i)},
                               {"id", "/amdcpu/0/temperature/" + std::to_string(i)},
                               {"value", 40.0 + i % 60},
                               {"source", "root/LibreHardwareMonitor"},
                               {"kind", "component"}});
    }
    Json answer = {{"drivers", drivers}, {"devices", devices}, {"sensors", sensors}, {"errors", Json::array()}};
    return answer.dump();
}

// The longest such answer within REPORT_BYTES.
std::string report_text() {
    for (std::size_t pad = REPORT_BYTES / DRIVERS / 4; pad > 0; pad -= 4) {
        std::string text = answer_text(pad);
        if (text.size() <= REPORT_BYTES) return text;
    }
    throw std::runtime_error("no report fits");
}

void parse_report(benchmark::State& state) {
    const std::string text = report_text();
    for (auto _ : state) benchmark::DoNotOptimize(jsonutil::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void normalize_report(benchmark::State& state) {
    const Json decoded = jsonutil::parse(report_text());
    const auto host = bench::make_host_platform();
    for (auto _ : state) {
        const Json report = services::extended_diagnostics::normalize(decoded, host->clock());
        if (report["drivers"].size() != 512) throw std::runtime_error("the drivers were not cut");
        benchmark::DoNotOptimize(report);
    }
    state.SetLabel("baseline=parse_report");
}

}  // namespace

BENCHMARK(parse_report)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(normalize_report)->UseRealTime()->Unit(benchmark::kMillisecond);
