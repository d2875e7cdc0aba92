// The simulated netsh.exe, for the one command the program runs: "wlan show interfaces". Every
// adapter of "network.adapters" whose "type" is "wifi" is listed in the real tool's layout
// (indented labels padded before the colon), in the machine's interface language (English, or
// Portuguese for "pt-*") and its OEM code page: name, description, GUID, state; a connected one
// ("status" up) also its "ssid", "channel", receive and transmit rates ("receive_mbps",
// "transmit_mbps", else "speed_mbps", printed with one decimal as Windows does) and
// "signal_percent". A machine without a Wi-Fi adapter answers that it has none (exit 0); any
// other command prints the tool's refusal and exits 1. A "time_out" of "netsh.exe" kills the run.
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

constexpr std::size_t LABEL_WIDTH = 23;

std::string line(const std::string& label, const std::string& value) {
    std::string out = "    " + label;
    // Padded in characters, as the console shows them.
    std::size_t shown = 0;
    for (const char c : label) shown += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    if (shown < LABEL_WIDTH) out.append(LABEL_WIDTH - shown, ' ');
    return out + ": " + value + "\r\n";
}

std::string rate(const Json& adapter, const char* name) {
    const auto it = adapter.find(name);
    double value = 0.0;
    if (it != adapter.end() && it->is_number()) {
        value = it->get<double>();
    } else if (const auto speed = whole_member(adapter, "speed_mbps")) {
        value = static_cast<double>(*speed);
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

std::string interfaces(const Json& state, bool pt) {
    std::vector<Json> wifi;
    for (const auto& a : network::adapters(state)) {
        if (a.is_object() && iequals(a.value("type", ""), "wifi")) wifi.push_back(a);
    }
    if (wifi.empty()) {
        return pt ? "\r\nNão há interface sem fio no sistema.\r\n" : "\r\nThere is no wireless interface on the system.\r\n";
    }
    const std::string n = std::to_string(wifi.size());
    std::string out = pt ? "\r\nHá " + n + (wifi.size() == 1 ? " interface" : " interfaces") + " no sistema:\r\n\r\n"
                         : "\r\nThere " + std::string(wifi.size() == 1 ? "is " : "are ") + n +
                               (wifi.size() == 1 ? " interface" : " interfaces") + " on the system:\r\n\r\n";
    for (const Json& a : wifi) {
        const bool connected = network::up(a);
        std::string guid = a.value("guid", "");
        if (const auto normal = network::normal_guid(guid)) guid = *normal;
        out += line(pt ? "Nome" : "Name", a.value("name", ""));
        out += line(pt ? "Descrição" : "Description", a.value("description", ""));
        out += line("GUID", guid);
        out += line(pt ? "Estado" : "State", connected ? (pt ? "conectado" : "connected") : (pt ? "desconectado" : "disconnected"));
        if (connected) {
            out += line("SSID", a.value("ssid", ""));
            out += line(pt ? "Tipo de rede" : "Network type", pt ? "Infraestrutura" : "Infrastructure");
            out += line(pt ? "Tipo de rádio" : "Radio type", "802.11ax");
            if (const auto channel = whole_member(a, "channel")) out += line(pt ? "Canal" : "Channel", std::to_string(*channel));
            out += line(pt ? "Taxa de recepção (Mbps)" : "Receive rate (Mbps)", rate(a, "receive_mbps"));
            out += line(pt ? "Taxa de transmissão (Mbps)" : "Transmit rate (Mbps)", rate(a, "transmit_mbps"));
            if (const auto signal = whole_member(a, "signal_percent")) {
                out += line(pt ? "Sinal" : "Signal", std::to_string(*signal) + "%");
            }
        }
        out += "\r\n";
    }
    return out;
}

SpawnResult run_netsh(SimContext& context, const SpawnRequest& request) {
    const Json windows =
        peek_state(context.machine, [](const Json& state) { return state.value("windows", Json::object()); });
    const std::uint32_t code_page = windows.value("oem_code_page", 850u);
    const bool pt = windows.value("ui_language", "en-US").rfind("pt", 0) == 0;
    const auto& args = request.arguments;
    std::string text;
    SpawnResult r;
    if (args.size() == 3 && iequals(args[0], "wlan") && iequals(args[1], "show") && iequals(args[2], "interfaces")) {
        text = peek_state(context.machine, [&](const Json& state) { return interfaces(state, pt); });
        r.exit_code = 0;
    } else {
        std::string joined;
        for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
        text = (pt ? "O seguinte comando não foi encontrado: " : "The following command was not found: ") + joined + ".\r\n";
        r.exit_code = 1;
    }
    r.out = encode_code_page(code_page, text).value_or(text);
    return r;
}

}  // namespace

void register_netsh(ToolTable& table) { table.add("netsh.exe", run_netsh); }

}  // namespace velqora::platform::sim
