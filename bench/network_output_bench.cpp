// Reading the network tools' output: parse_ping of a 32-reply Windows output (English and
// Portuguese) and the normalisation of 16 configuration rows, each against a plain line split of
// the same text, the least any reading must do; and a pathological 32,768-character reply line
// ("=" and digits over and over, never "ms") against its own line split, which shows the matcher
// stays linear in the line's length.
#include <benchmark/benchmark.h>

#include <string>

#include "velqora/base/jsonutil.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/tuning/network_analysis.hpp"
#include "velqora/services/tuning/network_connection.hpp"

namespace {

namespace na = velqora::services::network_analysis;
namespace nc = velqora::services::network_connection;
using velqora::Json;

// Builds one whole ping output with 32 replies. Times cycle through 10 to 16 ms, since i % 7 runs
// from 0 to 6: reply 0 says 10 ms, reply 6 says 16 ms and reply 7 says 10 ms again.
std::string ping_output(bool portuguese) {
    std::string out = portuguese ? "\r\nDisparando 1.1.1.1 com 32 bytes de dados:\r\n" : "\r\nPinging 1.1.1.1 with 32 bytes of data:\r\n";
    for (int i = 0; i < 32; ++i) {
        const std::string ms = std::to_string(10 + i % 7);
        out += portuguese ? "Resposta de 1.1.1.1: bytes=32 tempo=" + ms + "ms TTL=57\r\n"
                          : "Reply from 1.1.1.1: bytes=32 time=" + ms + "ms TTL=57\r\n";
    }
    // The Portuguese loss figure is split over two lines, "(0% de" and "perda)", so anything that
    // goes line by line meets the percentage without its closing word. The English text keeps both
    // on one line.
    out += portuguese ? "\r\nEstatísticas do Ping para 1.1.1.1:\r\n    Pacotes: Enviados = 32, Recebidos = 32, Perdidos = 0 (0% de\r\n"
                        "             perda),\r\n"
                      : "\r\nPing statistics for 1.1.1.1:\r\n    Packets: Sent = 32, Received = 32, Lost = 0 (0% loss),\r\n";
    return out;
}

const std::string& pathological() {
    // Built once, on the first call. Later calls inside a timed loop only return the reference.
    static const std::string line = [] {
        // The seed is 12 characters and each step adds 3, so the line stops at or just under the
        // limit: with 32,768 allowed, 10,918 steps give 32,766 characters.
        std::string s = "Reply TTL=1 ";
        while (s.size() + 3 <= nc::MAX_OUTPUT_CHARACTERS) s += "=9 ";
        return s;
    }();
    return line;
}

const std::string& configuration_text() {
    static const std::string text = [] {
        Json rows = Json::array();
        for (int i = 0; i < 16; ++i) {
            Json dns = Json::array();
            Json v4 = Json::array();
            for (int j = 0; j < 16; ++j) {
                v4.push_back("10.0." + std::to_string(i) + "." + std::to_string(j + 1));
                dns.push_back(j % 2 ? "2606:4700:4700:0:0:0:0:" + std::to_string(1000 + j) : "1.1.1." + std::to_string(j));
            }
            // Only row 0 carries the selected route, while all 16 share the same gateway.
            rows.push_back(Json{{"name", "Ethernet " + std::to_string(i)}, {"adapter", "Realtek PCIe 2.5GbE Family Controller"},
                                {"status", "Up"}, {"ipv4", v4}, {"gateway", Json::array({"10.0.0.1"})}, {"dns_ipv4", v4},
                                {"dns", dns}, {"index", i + 1}, {"physical", true}, {"route_known", true},
                                {"selected_route", i == 0}, {"route_gateway", Json::array({"10.0.0.1"})}});
        }
        // dump() without an indent writes no line breaks, so the split that serves as baseline
        // walks one long line.
        return rows.dump();
    }();
    return text;
}

// The text is built by the caller before this loop starts, so only the split is timed. A temporary
// passed here lives until the call returns.
void split_lines(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(velqora::text::split_lines(text));
}

void ping_split_english(benchmark::State& state) { split_lines(state, ping_output(false)); }
void ping_parse_english(benchmark::State& state) {
    const std::string text = ping_output(false);
    for (auto _ : state) benchmark::DoNotOptimize(na::parse_ping(text));
    // The label names the benchmark to compare with, as plain text; renaming that function means
    // changing this string too.
    state.SetLabel("baseline=ping_split_english");
}
void ping_split_portuguese(benchmark::State& state) { split_lines(state, ping_output(true)); }
void ping_parse_portuguese(benchmark::State& state) {
    const std::string text = ping_output(true);
    for (auto _ : state) benchmark::DoNotOptimize(na::parse_ping(text));
    state.SetLabel("baseline=ping_split_portuguese");
}
void long_line_split(benchmark::State& state) { split_lines(state, pathological()); }
void long_line_parse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(na::parse_ping(pathological()));
    state.SetLabel("baseline=long_line_split");
}
void configuration_split(benchmark::State& state) { split_lines(state, configuration_text()); }
void configuration_normalise(benchmark::State& state) {
    // Parsing the JSON text is inside the timed loop, so this figure covers the parse and the
    // normalisation together.
    for (auto _ : state) benchmark::DoNotOptimize(nc::normalise_configuration(velqora::jsonutil::parse(configuration_text())));
    state.SetLabel("baseline=configuration_split");
}

}  // namespace

BENCHMARK(ping_split_english)->UseRealTime();
BENCHMARK(ping_parse_english)->UseRealTime();
BENCHMARK(ping_split_portuguese)->UseRealTime();
BENCHMARK(ping_parse_portuguese)->UseRealTime();
BENCHMARK(long_line_split)->UseRealTime();
BENCHMARK(long_line_parse)->UseRealTime();
BENCHMARK(configuration_split)->UseRealTime();
BENCHMARK(configuration_normalise)->UseRealTime();
