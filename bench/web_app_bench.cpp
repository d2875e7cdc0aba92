// The assembly of the window's page from the installed front end, against the least it must do:
// gzip at level 6 and Base64 of the same two payloads (the style sheet and the script).
#include <benchmark/benchmark.h>

#include <vector>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/host_platform.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/ui/page_encoding.hpp"
#include "velqora/ui/web_app.hpp"

namespace {

// Collects six bits per character and emits a byte whenever eight are ready. "QQ==" adds 16 twice:
// acc is 1040 with 12 bits, 1040 >> 4 is 65, so "A" comes out and the padding ends the loop. Old
// bits shift out of the top of acc unused. The input must hold only alphabet characters and
// padding.
std::string unbase64(const std::string& in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : in) {
        if (c == '=') break;
        acc = (acc << 6) | static_cast<std::uint32_t>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Recovers the two payloads by building the page once and unpacking them from it, so the baseline
// compresses exactly what the page contains.
struct Fixture {
    Fixture() : platform(velqora::bench::make_host_platform()) {
        // The fallback warnings would be logged on every run.
        velqora::logging::set_sinks({}, spdlog::level::off);
        const std::string page = build();
        std::vector<std::string> found;
        const std::string open = "unpack(\"";
        // Each payload runs from behind the opening quote to the next one; Base64 has no quote
        // character, so that one ends it.
        for (auto at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
            const auto start = at + open.size();
            found.push_back(velqora::page_encoding::gunzip(unbase64(page.substr(start, page.find('"', start) - start))));
        }
        // The first payload is taken as the style sheet and the second as the script, so this
        // depends on their order in the page.
        if (found.size() != 2) throw std::runtime_error("the page has no two payloads");
        style = std::move(found[0]);
        script = std::move(found[1]);
        page_bytes = page.size();
    }
    // Looks up the installation sources anew on each call, so that cost is part of the measured
    // time.
    std::string build() {
        return velqora::web_app::build_html(velqora::web_app::installation_sources(platform->fs()),
                                            std::string("http://127.0.0.1:4321/") + std::string(43, 'T'));
    }
    std::unique_ptr<velqora::platform::Platform> platform;
    std::string style;
    std::string script;
    std::size_t page_bytes = 0;
};

// Built by whichever benchmark asks first, before its timed loop starts.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void gzip_base64_payloads(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(velqora::web_app::pack_payload(f.style));
        benchmark::DoNotOptimize(velqora::web_app::pack_payload(f.script));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(f.style.size() + f.script.size()));
}

void build_html_installed(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.build());
    // Counts the finished page, while the baseline counts unpacked payloads. Compare the two by
    // time, not by bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.page_bytes));
    state.SetLabel("baseline=gzip_base64_payloads");
}

BENCHMARK(gzip_base64_payloads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(build_html_installed)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
