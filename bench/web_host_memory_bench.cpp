// The loopback web host under sixteen parallel bodies of just under 4 MiB of "[[],[],...]" (each
// refused with 413), against sixteen parallel small calls; beside the time, the peak memory of
// the process above what it held before the load ("peak_above_idle_MB", goal: under 64).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/host_platform.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/ui/web_host.hpp"

namespace {

using namespace velqora;

// One request on its own connection; answers the status (0 when there was none).
int exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A socket that cannot be made gives 0, the same as no answer, so the caller's comparison with
    // the expected status reports it.
    if (fd < 0) return 0;
    // The limit holds for one blocking send or receive, not for the whole exchange. A stalled host
    // makes the call fail, so the thread ends and can be joined.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::size_t at = 0;
        // One send may take only part of a body of almost 4 MiB, so the loop goes on from the
        // first byte not yet taken.
        while (at < request.size()) {
            const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
            // A failed send ends only the sending. An answer sent before the host stopped reading
            // can still be received below, and MSG_NOSIGNAL keeps a closed connection from killing
            // the process with SIGPIPE.
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        char buf[4096];
        // Reads until the peer closes, so the request must ask for "Connection: close"; otherwise
        // the loop ends only at the receive limit.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // In "HTTP/1.1 413" the status is the three characters from index 9, so fewer than 12
    // characters hold no status.
    return answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

// Resident memory now and at its peak since the last reset, in MiB (Linux's own accounting).
double status_mib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon makes the whole field name match. stod skips the blanks and stops before "kB",
        // so 65536 kB gives 64.
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}
// Writing 5 sets the kernel's peak resident size (VmHWM) back to the current one, so the next
// reading covers only what came after.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Starts one host, reads the session from its page and builds both requests beforehand, so the
// measured loop only sends them.
struct Host {
    Host() : platform(bench::make_host_platform()) {
        logging::set_sinks({}, spdlog::level::off);
        WebHostOptions o;
        o.page = "<!doctype html><title>bench</title>";
        o.on_call = [](const std::string&, const Json& args) { return Json{{"ok", true}, {"data", args}}; };
        host = std::make_unique<WebHost>(platform->random(), platform->clock(), std::move(o));
        // The port is known only once the host exists. The same text serves the Host header and,
        // with its scheme, the Origin header.
        const std::string own = "127.0.0.1:" + std::to_string(host->port());
        // The session, as the page gets it.
        const std::string launch = host->launch_address().substr(host->origin().size());
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(host->port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string page;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string req = "GET " + launch + " HTTP/1.1\r\nHost: " + own + "\r\nConnection: close\r\n\r\n";
            (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) page.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        const std::string mark = "\"velqora.session\", \"";
        const auto at = page.find(mark);
        // Without the mark there is no session to send, so the set-up stops here instead of
        // measuring calls with a wrong one.
        if (at == std::string::npos) throw std::runtime_error("no session");
        const std::string session = page.substr(at + mark.size(), 43);
        const auto call = [&](const std::string& body) {
            return "POST /call/sample HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own +
                   "\r\nX-Velqora-Session: " + session + "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        };
        std::string big = R"({"args": [)";
        while (big.size() < (4u << 20) - 16) big += big.size() == 10 ? "[]" : ",[]";
        big += "]}";
        oversized = call(big);
        small = call(R"({"args": ["menu_slow"]})");
    }
    // Declared before the host, and so destroyed after it, because the host is built on this
    // platform's random source and clock.
    std::unique_ptr<platform::Platform> platform;
    std::unique_ptr<WebHost> host;
    std::string oversized;
    std::string small;
};

Host& host() {
    // Built on first use and shared by both benchmarks, so they load the same host.
    static Host h;
    return h;
}

void sixteen_at_once(benchmark::State& state, const std::string& request, int expected) {
    Host& h = host();
    double peak = 0;
    for (auto _ : state) {
        // Read anew in each iteration, before the peak is reset, so memory kept from earlier
        // iterations counts as idle.
        const double idle = status_mib("VmRSS");
        reset_peak();
        std::vector<std::thread> senders;
        // Sized before the threads start. Each thread writes only its own element, so no lock is
        // needed.
        std::vector<int> statuses(16, 0);
        for (int i = 0; i < 16; ++i) {
            senders.emplace_back([&, i]() { statuses[static_cast<std::size_t>(i)] = exchange(h.host->port(), request); });
        }
        for (auto& t : senders) t.join();
        // Keeps the largest rise of all iterations; an average would hide a single high peak.
        peak = std::max(peak, status_mib("VmHWM") - idle);
        for (const int s : statuses) {
            if (s != expected) state.SkipWithError(("answered " + std::to_string(s)).c_str());
        }
    }
    state.counters["peak_above_idle_MB"] = peak;
}

// The argument host().small builds the host before the timed loop starts, so its start-up is not
// measured.
void sixteen_small_calls(benchmark::State& state) { sixteen_at_once(state, host().small, 200); }

void sixteen_oversized_bodies(benchmark::State& state) {
    sixteen_at_once(state, host().oversized, 413);
    state.SetLabel("baseline=sixteen_small_calls");
}

// Real time is used because the sending happens on other threads while the benchmark's own thread
// waits in join.
BENCHMARK(sixteen_small_calls)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sixteen_oversized_bodies)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
