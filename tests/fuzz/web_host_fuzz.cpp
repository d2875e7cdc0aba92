// Fuzzing the loopback web host's request handling: one connection's bytes (heads, headers,
// bodies in any framing, the call envelope) through the host's own parsing and routes, with a
// session made by a real launch exchange first. In the input, "@H" stands for the host's own
// Host value, "@O" for its origin, "@S" for the session and "@L" for a fresh launch target, so
// that the fuzzer reaches what lies behind the checks. The first byte cuts the reads into
// pieces of that size (0: as they come).
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/request_table.hpp"
#include "velqora/platform/clock.hpp"
#include "velqora/platform/random.hpp"
#include "velqora/ui/loopback_http.hpp"
#include "velqora/ui/web_host.hpp"

namespace {

using namespace velqora;

class SeededRandom final : public platform::Random {
public:
    std::vector<std::uint8_t> bytes(std::size_t count) override {
        std::vector<std::uint8_t> out(count);
        for (auto& b : out) b = static_cast<std::uint8_t>(engine_());
        return out;
    }

private:
    std::mt19937 engine_{20240521};
};

class StillClock final : public platform::Clock {
public:
    double monotonic() override { return 1000.0; }
    std::chrono::system_clock::time_point utc_now() override { return std::chrono::system_clock::time_point(); }
};

// The requests the fuzzer may call, with the table's binding and limits.
const RequestTable& table() {
    static const RequestTable t = [] {
        RequestTable r;
        const RequestHandler echo = [](const Json& args) { return Json{{"ok", true}, {"data", args}}; };
        r.add({"frontend_event", {{"stage", ArgKind::text}}, echo});
        r.add({"sample", {{"a", ArgKind::any}, {"b", ArgKind::whole, Json(1)}}, echo, LockKind::change,
               BodyLimit{4096, 64}});
        return r;
    }();
    return t;
}

void replace_all(std::string& text, std::string_view mark, const std::string& value) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    logging::set_sinks({}, spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    SeededRandom random;
    StillClock clock;
    WebHostOptions o;
    o.page = "<!doctype html><html><head><title>t</title></head><body><script>1</script></body></html>";
    o.listen = false;
    o.heartbeat_s = 0.0;
    o.media_origins = {"http://127.0.0.1:1"};
    o.on_call = [](const std::string& name, const Json& args) -> Json {
        const Request* r = table().find(name);
        if (r == nullptr) return Json{{"ok", false}, {"error", "Solicitação desconhecida."}};
        try {
            return r->handler(RequestTable::bind(*r, args));
        } catch (const UserError& e) {
            return Json{{"ok", false}, {"error", e.what()}};
        }
    };
    o.call_limit = [](const std::string& name) {
        const BodyLimit limit = table().body_limit(name);
        return web_host::BodyLimit{limit.bytes, limit.values};
    };
    WebHost host(random, clock, o);

    // The session, by the launch exchange the browser makes.
    const std::string launch = host.launch_address().substr(host.origin().size());
    loopback_http::MemoryConnection first("GET " + launch + " HTTP/1.1\r\nHost: " + host.host() + "\r\n\r\n");
    host.serve(first);
    const std::string& page = first.output();
    const std::string mark = "\"velqora.session\", \"";
    const auto at = page.find(mark);
    const std::string session = at == std::string::npos ? std::string() : page.substr(at + mark.size(), 43);

    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    replace_all(input, "@H", host.host());
    replace_all(input, "@O", host.origin());
    replace_all(input, "@S", session);
    replace_all(input, "@L", host.launch_address().substr(host.origin().size()));
    loopback_http::MemoryConnection connection(std::move(input), data[0] % 16, 64);
    host.serve(connection);
    host.close();
    return 0;
}
