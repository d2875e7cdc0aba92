// The simulated PING.EXE: "[/n count] [/w timeout] <IPv4 address>", echo requests answered from
// the image's "network.ping", an object keyed by the destination's address:
//   "times_ms": one reply time per request, cycled when shorter than the count; null is a
//               request that timed out, a number below 1 prints "<1ms" as Windows does;
//   "dropped":  true, the destination drops ICMP: every request times out.
// A destination that is not listed answers nothing (as one that drops ICMP); loopback and an up
// adapter's own gateway answer "<1ms" unless they are listed. The output has the real tool's layout and words in
// the machine's interface language (English, or Portuguese for "pt-*"), in its OEM code page;
// the exit code is 0 when a reply came back, else 1, and 1 with the tool's usage line for bad
// arguments. A "time_out" of "ping.exe" kills the run. Nothing is sent anywhere.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/network_model.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/platform/sim/tools.hpp"

namespace velqora::platform::sim {

namespace {

constexpr int MAX_COUNT = 4096;

struct Words {
    const char* pinging;
    const char* with;
    const char* reply;
    const char* time;
    const char* timed_out;
    const char* statistics;
    const char* packets;
    const char* times;
    const char* minimum;
};

constexpr Words ENGLISH{"Pinging ", " with 32 bytes of data:", "Reply from ", "time", "Request timed out.",
                        "Ping statistics for ", "    Packets: Sent = %d, Received = %d, Lost = %d (%d%% loss),",
                        "Approximate round trip times in milli-seconds:",
                        "    Minimum = %dms, Maximum = %dms, Average = %dms"};
constexpr Words PORTUGUESE{"Disparando ", " com 32 bytes de dados:", "Resposta de ", "tempo",
                           "Esgotado o tempo limite do pedido.", "Estatísticas do Ping para ",
                           "    Pacotes: Enviados = %d, Recebidos = %d, Perdidos = %d (%d%% de\r\n             perda),",
                           "Aproximar um número redondo de vezes em milissegundos:",
                           "    Mínimo = %dms, Máximo = %dms, Média = %dms"};

std::string format(const char* pattern, int a, int b, int c, int d = 0) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, pattern, a, b, c, d);
    return buffer;
}

bool is_switch(const std::string& arg, char letter) {
    return arg.size() == 2 && (arg[0] == '/' || arg[0] == '-') && (arg[1] == letter || arg[1] == letter - 'a' + 'A');
}

std::optional<int> count_of(const std::string& text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const int n = std::stoi(text);
    return n >= 1 && n <= MAX_COUNT ? std::optional<int>(n) : std::nullopt;
}

// The reply times of `count` requests (nothing for a lost one).
std::vector<std::optional<double>> replies(const Json& state, const std::string& address, int count) {
    std::vector<std::optional<double>> out;
    const Json& net = section(state, "network");
    const auto table = net.find("ping");
    const Json* entry = nullptr;
    if (table != net.end() && table->is_object()) {
        const auto it = table->find(address);
        if (it != table->end() && it->is_object()) entry = &*it;
    }
    if (!entry) {
        bool gateway = address.rfind("127.", 0) == 0;
        for (const auto& a : network::gateway_adapters(state)) gateway = gateway || a.value("gateway", "") == address;
        out.assign(static_cast<std::size_t>(count), gateway ? std::optional<double>(0.5) : std::nullopt);
        return out;
    }
    const auto times = entry->find("times_ms");
    if (entry->value("dropped", false) == true || times == entry->end() || !times->is_array() || times->empty()) {
        out.assign(static_cast<std::size_t>(count), std::nullopt);
        return out;
    }
    for (int i = 0; i < count; ++i) {
        const Json& t = (*times)[static_cast<std::size_t>(i) % times->size()];
        out.push_back(t.is_number() ? std::optional<double>(std::max(0.0, t.get<double>())) : std::nullopt);
    }
    return out;
}

SpawnResult run_ping(SimContext& context, const SpawnRequest& request) {
    const Json windows =
        peek_state(context.machine, [](const Json& state) { return state.value("windows", Json::object()); });
    const std::uint32_t code_page = windows.value("oem_code_page", 850u);
    const bool portuguese = windows.value("ui_language", "en-US").rfind("pt", 0) == 0;
    const Words& w = portuguese ? PORTUGUESE : ENGLISH;
    const auto encoded = [&](const std::string& text) { return encode_code_page(code_page, text).value_or(text); };

    int count = 4;
    std::string address;
    const auto& args = request.arguments;
    bool valid = true;
    for (std::size_t i = 0; i < args.size() && valid; ++i) {
        if (is_switch(args[i], 'n') && i + 1 < args.size()) {
            const auto n = count_of(args[++i]);
            valid = n.has_value();
            if (n) count = *n;
        } else if (is_switch(args[i], 'w') && i + 1 < args.size()) {
            valid = count_of(args[++i]).has_value();
        } else if (address.empty() && !args[i].empty() && args[i][0] != '/' && args[i][0] != '-') {
            address = args[i];
        } else {
            valid = false;
        }
    }
    SpawnResult r;
    if (!valid || address.empty() || !network::is_ipv4(address)) {
        r.exit_code = 1;
        r.out = encoded(portuguese ? "Uso: ping [-n contagem] [-w tempo limite] nome_de_destino\r\n"
                                   : "Usage: ping [-n count] [-w timeout] target_name\r\n");
        return r;
    }
    const auto times = peek_state(context.machine, [&](const Json& state) { return replies(state, address, count); });
    std::string out = "\r\n" + std::string(w.pinging) + address + w.with + "\r\n";
    int received = 0;
    int low = 0;
    int high = 0;
    long long sum = 0;
    for (const auto& t : times) {
        if (!t) {
            out += std::string(w.timed_out) + "\r\n";
            continue;
        }
        const int ms = static_cast<int>(std::lround(*t));
        low = received == 0 ? ms : std::min(low, ms);
        high = received == 0 ? ms : std::max(high, ms);
        sum += ms;
        ++received;
        std::string shown = "<1ms";
        if (*t >= 1.0) {
            // Appended, not "=" + text: GCC 12's -O3 reports a false overlap in the prepend form.
            shown = "=";
            shown += std::to_string(ms);
            shown += "ms";
        }
        out += std::string(w.reply) + address + ": bytes=32 " + w.time + shown + " TTL=" + (ms < 2 ? "64" : "57") + "\r\n";
    }
    out += "\r\n" + std::string(w.statistics) + address + ":\r\n";
    const int lost = count - received;
    out += format(w.packets, count, received, lost, lost * 100 / count) + "\r\n";
    if (received > 0) {
        out += std::string(w.times) + "\r\n";
        out += format(w.minimum, low, high, static_cast<int>(sum / received)) + "\r\n";
    }
    r.exit_code = received > 0 ? 0 : 1;
    r.out = encoded(out);
    return r;
}

}  // namespace

void register_ping(ToolTable& table) { table.add("ping.exe", run_ping); }

}  // namespace velqora::platform::sim
