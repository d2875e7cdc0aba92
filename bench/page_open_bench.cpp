// How soon the window's frame shows: the time from the start of the navigation to the first
// frame after #shell became visible, in headless Chromium, for the page as build_html makes it
// (its style and script packed, the fonts beside them) against the same page with both payloads
// unpacked in place. Both are loaded in one browser, taking turns, in one run. Without Chromium
// (VELQORA_CHROMIUM, or chromium on PATH) nothing is registered and the program reports no
// benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/host_platform.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/host/browser.hpp"
#include "velqora/ui/loopback_http.hpp"
#include "velqora/ui/page_encoding.hpp"
#include "velqora/ui/web_app.hpp"
#include "velqora/ui/web_host.hpp"

namespace {

using namespace velqora;

// Rounds count from 0, so with 2 warm-up rounds, rounds 2 to 11 leave 10 samples for each page.
constexpr int ROUNDS = 12;      // loads of each page
constexpr int WARM_UP = 2;      // the first loads of each, left out
constexpr double BOUND_S = 120; // the whole measurement, at most

// An empty VELQORA_CHROMIUM counts as unset. A set one is returned as it stands and wins over the
// PATH search, which tries the two names in order.
std::optional<std::string> chromium() {
    if (const char* named = std::getenv("VELQORA_CHROMIUM"); named && *named) return std::string(named);
    for (const char* name : {"chromium", "chromium-browser"}) {
        if (auto found = browser::find_on_path(name)) return found;
    }
    return std::nullopt;
}

// Each character adds 6 bits to acc, and a byte is taken out once 8 or more are waiting. For
// "TWE=", T and W (19, 22) make 12 bits: the top 8 give "M" and 4 stay over; E (4) makes 10 and
// gives "a"; "=" ends it. Bits already used drift up and out of acc, which is harmless because it
// is unsigned and masked. The input must hold only alphabet characters and the closing "=".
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

// Returns the text after the first `open` up to the next `close`. A missing `open` throws, which
// stops the run when the page's loader no longer reads as expected; a missing `close` gives
// everything to the end.
std::string between(const std::string& text, const std::string& open, const std::string& close, std::size_t from = 0) {
    const auto at = text.find(open, from);
    if (at == std::string::npos) throw std::runtime_error("page without " + open);
    const auto start = at + open.size();
    return text.substr(start, text.find(close, start) - start);
}

// Reports the first frame after #shell was made visible, then goes where the bench says.
std::string probe(const std::string& variant, int round) {
    // The observer watches the whole document because #shell does not exist yet when this runs in
    // the head. `seen` allows one report per load, so a later style change cannot advance the
    // chain twice. performance.now() counts from the start of the navigation and is read before
    // the request leaves, so the report's own trip is not in the figure. The reply is the next
    // address, or empty to stay.
    return "<script>(function () {\n"
           "  var seen = false;\n"
           "  new MutationObserver(function (changes) {\n"
           "    changes.forEach(function (c) {\n"
           "      if (seen || c.target.id !== \"shell\" || c.target.style.visibility !== \"visible\") return;\n"
           "      seen = true;\n"
           "      requestAnimationFrame(function () {\n"
           "        fetch(\"/done?variant=" + variant + "&round=" + std::to_string(round) +
           "&ms=\" + performance.now()).then(function (r) { return r.text(); })\n"
           "          .then(function (next) { if (next) location.replace(next); });\n"
           "      });\n"
           "    });\n"
           "  }).observe(document, { subtree: true, attributes: true, attributeFilter: [\"style\"] });\n"
           "})();</script>";
}

struct Pages {
    std::string packed;
    std::string unpacked;
};

Pages pages() {
    auto platform = bench::make_host_platform();
    logging::set_sinks({}, spdlog::level::off);
    web_app::PageSources sources = web_app::installation_sources(platform->fs());
    // The page is built from the source tree's frontend and assets, in place of the installation's
    // folders.
    sources.frontend_dir = std::string(VELQORA_SOURCE_DIR) + "/frontend";
    sources.assets_dir = std::string(VELQORA_SOURCE_DIR) + "/assets";
    // The address has a fixed port because the pages are built before the bench's server starts
    // and has a port of its own.
    const std::string page = web_app::build_html(sources, std::string("http://127.0.0.1:4321/") + std::string(43, 'T'));
    // The same page with both payloads unpacked where they go: the style in the head with its
    // fonts, the frame shown and the script run where the loader stands.
    const std::string style = page_encoding::gunzip(unbase64(between(page, "var styleText = settled(unpack(\"", "\"")));
    const std::string script = page_encoding::gunzip(unbase64(between(page, "var scriptText = settled(unpack(\"", "\"")));
    std::string css = style;
    const Json fonts = jsonutil::parse(between(page, "var FONTS = ", ";\n"));
    for (const auto& [place, url] : fonts.items()) {
        // Replaces every use of a font's placeholder in the style. The search resumes one
        // character after the last match and so passes through the inserted address, which
        // therefore must not contain its own placeholder.
        for (auto at = css.find(place); at != std::string::npos; at = css.find(place, at + 1)) {
            css.replace(at, place.size(), url.get<std::string>());
        }
    }
    const auto loader_at = page.find("<script>(function () {\n  \"use strict\";\n  var nonce");
    // 9 is the length of "</script>", so loader_end is just past the tag. If the loader was not
    // found this value means nothing, and the next line throws before it is used.
    const auto loader_end = page.find("</script>", loader_at) + 9;
    if (loader_at == std::string::npos) throw std::runtime_error("page without its loader");
    // The frame is made visible in a script element of its own, ahead of the page's script, so
    // that style change is what the probe sees and it does not wait for the larger script to be
    // parsed.
    std::string unpacked = page.substr(0, loader_at) +
                           "<script>document.getElementById(\"shell\").style.visibility = \"visible\";</script><script>" +
                           script + "</script>" + page.substr(loader_end);
    // Placed at the end of the head, the style is there before the body is parsed. A page without
    // "</head>" makes insert throw.
    unpacked.insert(unpacked.find("</head>"), "<style>" + css + "</style>");
    return {page, unpacked};
}

// A non-empty error makes both benchmarks skip, even when some times were already collected.
struct Samples {
    std::vector<double> packed_ms;
    std::vector<double> unpacked_ms;
    std::string error;
};

// Loads the two pages in turn in one headless Chromium and collects their times.
Samples measure() {
    Samples out;
    const auto program = chromium();
    if (!program) {
        out.error = "no Chromium";
        return out;
    }
    const Pages p = pages();
    // Guards the sample vectors and `done`, which the request handler writes while this function
    // waits.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // Turns: packed 0, unpacked 0, packed 1, ...
    const auto next_of = [](const std::string& variant, int round) -> std::string {
        if (variant == "packed") return "/unpacked?round=" + std::to_string(round);
        // After unpacked in round 3 comes packed in round 4. After unpacked in round 11, 12 is not
        // below ROUNDS, so the empty answer ends the chain.
        if (round + 1 < ROUNDS) return "/packed?round=" + std::to_string(round + 1);
        return "";
    };
    loopback_http::ServerOptions o;
    o.accept_thread_name = "bench-accept";
    o.connection_thread_name = "bench-page";
    o.max_connections = 8;
    // Captures this function's locals by reference. They are declared before the server, so they
    // outlive it.
    o.handler = [&](loopback_http::Connection& c) {
        auto r = c.read_head(10.0);
        if (!r) return;
        std::string body;
        std::string type = "text/html; charset=utf-8";
        int status = 200;
        const std::string path = r->path();
        const int round = r->query("round") ? std::atoi(r->query("round")->c_str()) : 0;
        if (path == "/packed" || path == "/unpacked") {
            std::string page = path == "/packed" ? p.packed : p.unpacked;
            // 6 is the length of "<head>": the probe has to come before any script that could show
            // #shell, or the change would be missed. It goes into a copy made for each request,
            // since it carries the round and the stored pages must stay unchanged.
            page.insert(page.find("<head>") + 6, probe(path.substr(1), round));
            body = std::move(page);
        } else if (path == "/done") {
            const std::string variant = r->query("variant").value_or("");
            const double ms = std::atof(r->query("ms").value_or("0").c_str());
            body = next_of(variant, round);
            type = "text/plain";
            std::lock_guard<std::mutex> lock(mutex);
            // Warm-up rounds still get their next address above; only their times are dropped.
            if (round >= WARM_UP) (variant == "packed" ? out.packed_ms : out.unpacked_ms).push_back(ms);
            if (body.empty()) done = true;
            cv.notify_all();
        } else {
            status = 404;
        }
        // no-store makes the browser fetch the page again on each load, so later rounds are not
        // served from its cache.
        c.write(loopback_http::response_head(11, status, {{"Content-Type", type},
                                                         {"Content-Length", std::to_string(body.size())},
                                                         {"Cache-Control", "no-store"},
                                                         {"Connection", "close"}}) +
                    body,
                10.0);
    };
    loopback_http::Server server(std::move(o));
    server.start();

    // The process id in the name keeps two runs at the same time from sharing a browser profile.
    const auto profile = std::filesystem::temp_directory_path() /
                         ("velqora-bench-profile-" + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::create_directories(profile);
    std::vector<std::string> args = {"--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-extensions", "--user-data-dir=" + profile.string(),
                                     "--window-size=1280,820"};
    // Chromium refuses to start as root while its sandbox is on.
    if (browser::running_as_root()) args.push_back("--no-sandbox");
    // Only the first page is opened from here; from then on each page's probe moves the browser to
    // the next one.
    args.push_back("http://127.0.0.1:" + std::to_string(server.port()) + "/packed?round=0");
    {
        browser::Process chrome(*program, args, nullptr);
        std::unique_lock<std::mutex> lock(mutex);
        // Waits for the last report. The bound covers the browser's start and all 24 loads.
        if (!cv.wait_for(lock, std::chrono::duration<double>(BOUND_S), [&]() { return done; })) {
            out.error = "Chromium did not finish the loads in time";
        }
        // Released before the browser is stopped, so a handler waiting to record a time can
        // finish.
        lock.unlock();
        chrome.terminate(2.0);
    }
    // The browser is gone by now, so the server can close and the profile can be removed. A failed
    // removal is ignored and does not lose the results.
    server.close(2.0);
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    return out;
}

// The measurement runs once, at the first call, and both benchmarks read the same result, so their
// times come from the same alternating loads.
const Samples& samples() {
    static const Samples s = measure();
    return s;
}

// Replays the collected times as manual iteration times. The library picks the number of
// iterations, so the samples repeat in order: with 10 of them, iteration 10 uses sample 0 again.
// The check for an empty list also keeps the modulo from dividing by zero.
void report(benchmark::State& state, const std::vector<double>& ms) {
    if (!samples().error.empty() || ms.empty()) {
        state.SkipWithError(samples().error.empty() ? "no samples" : samples().error.c_str());
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) state.SetIterationTime(ms[i++ % ms.size()] / 1000.0);
    state.counters["loads"] = static_cast<double>(ms.size());
}

void shell_visible_unpacked(benchmark::State& state) { report(state, samples().unpacked_ms); }

void shell_visible_packed(benchmark::State& state) {
    report(state, samples().packed_ms);
    state.SetLabel("baseline=shell_visible_unpacked");
}

// Runs during static initialisation, before main, so the benchmarks are already registered when
// the library looks for them. Registering by hand and not with the BENCHMARK macro is what lets it
// depend on Chromium being found.
[[maybe_unused]] const bool registered = [] {
    if (!chromium()) {
        std::fprintf(stderr, "page_open: no Chromium (VELQORA_CHROMIUM or chromium on PATH); skipped\n");
        return false;
    }
    benchmark::RegisterBenchmark("shell_visible_unpacked", shell_visible_unpacked)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("shell_visible_packed", shell_visible_packed)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
