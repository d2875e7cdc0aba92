// The DirectX diagnostic report as the gaming review reads it: a UTF-16 report of 4 MiB with 16
// display devices, refused forms checked, decoded and parsed, against the baseline of one plain
// XML parse of the same report already in UTF-8.
#include <benchmark/benchmark.h>

#include <string>

#include "velqora/base/xml.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/services/tuning/gaming_registry.hpp"

namespace {

using namespace velqora;
namespace gr = services::gaming_registry;

// The report in UTF-8: sixteen devices, then driver notes up to `bytes` once it is UTF-16.
std::string report_text(std::size_t bytes) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<DxDiag><SystemInformation><OperatingSystem>Windows 11 "
                      "Pro</OperatingSystem></SystemInformation><DisplayDevices>";
    for (int i = 0; i < 16; ++i) {
        out += "<DisplayDevice><CardName>NVIDIA GeForce RTX 4070 SUPER</CardName><HardwareScheduling>"
               "DriverSupportState:Stable Enabled:True</HardwareScheduling></DisplayDevice>";
    }
    out += "</DisplayDevices><SystemDevices>";
    const std::string tail = "</SystemDevices></DxDiag>\r\n";
    const std::string note = "<SystemDevice><Name>" + std::string(500, 'x') + "</Name></SystemDevice>";
    // Two bytes per character in UTF-16, and the byte-order mark.
    while ((out.size() + note.size() + tail.size()) * 2 + 2 <= bytes) out += note;
    return out + tail;
}

struct Report {
    std::string utf8 = report_text(gr::MAX_REPORT_BYTES);
    std::string utf16 = "\xFF\xFE" + platform::utf16le_bytes(utf8);
};

const Report& report() {
    static const Report r;
    return r;
}

void plain_parse_of_the_report(benchmark::State& state) {
    const Report& r = report();
    for (auto _ : state) benchmark::DoNotOptimize(xml::parse(r.utf8));
    state.SetLabel("bytes=" + std::to_string(r.utf8.size()));
}

void parse_dxdiag_of_4_mib_utf16(benchmark::State& state) {
    const Report& r = report();
    for (auto _ : state) benchmark::DoNotOptimize(gr::parse_dxdiag(r.utf16));
    state.SetLabel("baseline=plain_parse_of_the_report bytes=" + std::to_string(r.utf16.size()));
}

}  // namespace

BENCHMARK(plain_parse_of_the_report)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(parse_dxdiag_of_4_mib_utf16)->UseRealTime()->Unit(benchmark::kMillisecond);
