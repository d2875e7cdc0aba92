// The simulated powercfg.exe: "/getactivescheme" and "/list" from the image's power plans and
// "/setactive <GUID>", which makes a plan of the image the active one (the settings of a plan and
// "/hibernate" are in power_settings.cpp), in the text the real tool
// prints in the machine's interface language (English or Portuguese), encoded in the console's
// OEM code page. Any other request is refused as the real tool refuses it.
// Faults of "/setactive" (target "powercfg:setactive"): "time_out" kills the run before the plan
// changes, or after it changed when the fault's op is "after_switch" (the outcome the caller
// cannot confirm); "fail_write" refuses the change with an access error (exit code 1). A
// "time_out" of "powercfg.exe" catches every run of the tool, as for any program.
#include <algorithm>
#include <string>
#include <vector>

#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/reg_tree.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/power_settings.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/platform/sim/tools.hpp"

namespace velqora::platform::sim {

namespace {

struct Rendering {
    const char* scheme;   // before each plan line
    const char* listing;  // heading of /list
    const char* invalid;  // an unknown parameter
    const char* broken;   // the active plan is not among the plans, or /setactive names no plan
    const char* denied;   // /setactive refused by the system
};

constexpr Rendering ENGLISH = {"Power Scheme GUID: ", "Existing Power Schemes (* Active)",
                               "Invalid Parameters -- try \"/?\" for help",
                               "The power scheme, subgroup or setting specified does not exist.",
                               "Unable to perform operation. An unexpected error (0x5) has occurred: Access is denied."};
constexpr Rendering PORTUGUESE = {"GUID do Esquema de Energia: ", "Esquemas de Energia Existentes (* Ativo)",
                                  "Parâmetros inválidos -- tente \"/?\" para obter ajuda",
                                  "O esquema de energia, subgrupo ou configuração especificado não existe.",
                                  "Não é possível executar a operação. Ocorreu um erro inesperado (0x5): Acesso negado."};

constexpr const char* SETACTIVE_FAULT = "powercfg:setactive";
constexpr const char* SCHEMES_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits of either case, nothing around them.
bool guid_shaped(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

enum class SetOutcome { switched, unknown_plan, denied, timed_out };

// Everything /setactive does to the machine, under one hold of the machine lock.
SetOutcome set_active(SimContext& context, const std::string& guid) {
    SetOutcome outcome = SetOutcome::switched;
    context.machine.update_state([&](Json& state) {
        bool dirty = false;
        const auto time_out = take_fault(state, "time_out", [](const Fault& f) { return f.target == SETACTIVE_FAULT; });
        const auto refused =
            time_out ? std::nullopt
                     : take_fault(state, "fail_write", [](const Fault& f) { return f.target == SETACTIVE_FAULT; });
        dirty = time_out || refused;
        if (time_out && time_out->op != "after_switch") {
            outcome = SetOutcome::timed_out;
            return dirty;
        }
        if (refused) {
            outcome = SetOutcome::denied;
            return dirty;
        }
        Json& power = state["power"];
        if (!power.is_object()) power = Json::object();
        const auto plans = power.find("plans");
        const bool known = plans != power.end() && plans->is_array() &&
                           std::any_of(plans->begin(), plans->end(), [&](const Json& p) {
                               return p.is_object() && p.contains("guid") && p["guid"].is_string() &&
                                      fold(p["guid"].get<std::string>()) == guid;
                           });
        if (!known) {
            outcome = time_out ? SetOutcome::timed_out : SetOutcome::unknown_plan;
            return dirty;
        }
        power["active_plan"] = guid;
        // Windows keeps the active plan in the registry as well.
        const std::string sid = state.contains("user") && state["user"].is_object() ? state["user"].value("sid", "") : "";
        if (const auto key = parse_reg_path(SCHEMES_KEY, sid)) {
            put_value(make_key(state, *key), "ActivePowerScheme", Json{{"type", "REG_SZ"}, {"data", guid}});
        }
        outcome = time_out ? SetOutcome::timed_out : SetOutcome::switched;
        return true;
    });
    return outcome;
}

struct Plan {
    std::string guid;
    std::string name;
};

SpawnResult run_powercfg(SimContext& context, const SpawnRequest& request) {
    if (auto settings = run_power_settings(context, request)) return *settings;
    struct Reading {
        std::uint32_t code_page = 437;
        bool portuguese = false;
        std::vector<Plan> plans;
        std::string active;
    };
    const Reading machine = peek_state(context.machine, [](const Json& state) {
        Reading r;
        const Json& windows = section(state, "windows");
        r.code_page = static_cast<std::uint32_t>(whole_member(windows, "oem_code_page").value_or(437));
        r.portuguese = portuguese_ui(state);
        const std::string language = windows.value("ui_language", "en-US");
        const Json& power = section(state, "power");
        if (const auto plans = power.find("plans"); plans != power.end() && plans->is_array()) {
            for (const auto& p : *plans) {
                if (p.is_object() && p.contains("guid") && p["guid"].is_string()) {
                    r.plans.push_back({fold(p["guid"].get<std::string>()), plan_name(p, language)});
                }
            }
        }
        r.active = fold(power.value("active_plan", ""));
        return r;
    });
    const Rendering& text = machine.portuguese ? PORTUGUESE : ENGLISH;
    const auto encode = [&](const std::string& s) { return encode_code_page(machine.code_page, s).value_or(s); };
    const auto line_of = [&](const Plan& p) { return std::string(text.scheme) + p.guid + "  (" + p.name + ")"; };

    SpawnResult r;
    r.exit_code = 0;
    const std::string verb = request.arguments.empty() ? std::string() : fold(request.arguments.front());
    const bool one_argument = request.arguments.size() == 1;
    if (one_argument && (verb == "/getactivescheme" || verb == "-getactivescheme")) {
        for (const auto& p : machine.plans) {
            if (p.guid == machine.active) {
                r.out = encode(line_of(p) + "\r\n");
                return r;
            }
        }
        r.exit_code = 1;
        r.out = encode(std::string(text.broken) + "\r\n");
        return r;
    }
    if (one_argument && (verb == "/list" || verb == "-list" || verb == "/l" || verb == "-l")) {
        std::string out = std::string("\r\n") + text.listing + "\r\n-----------------------------------\r\n";
        for (const auto& p : machine.plans) out += line_of(p) + (p.guid == machine.active ? " *" : "") + "\r\n";
        r.out = encode(out);
        return r;
    }
    const bool setactive = verb == "/setactive" || verb == "-setactive" || verb == "/s" || verb == "-s";
    if (setactive && request.arguments.size() == 2 && guid_shaped(request.arguments[1])) {
        switch (set_active(context, fold(request.arguments[1]))) {
            case SetOutcome::switched: return r;  // the real tool prints nothing
            case SetOutcome::timed_out: r.timed_out = true; return r;
            case SetOutcome::unknown_plan: r.out = encode(std::string(text.broken) + "\r\n"); break;
            case SetOutcome::denied: r.out = encode(std::string(text.denied) + "\r\n"); break;
        }
        r.exit_code = 1;
        return r;
    }
    r.exit_code = 1;
    r.out = encode(std::string(text.invalid) + "\r\n");
    return r;
}

}  // namespace

std::string plan_name(const Json& plan, const std::string& language) {
    // The name as this machine shows it; the per-language names for a machine without one.
    if (plan.contains("name") && plan["name"].is_string()) return plan["name"].get<std::string>();
    const auto names = plan.find("names");
    if (names != plan.end() && names->is_object() && names->contains(language) && (*names)[language].is_string()) {
        return (*names)[language].get<std::string>();
    }
    return {};
}

void register_powercfg(ToolTable& table) { table.add("powercfg.exe", run_powercfg); }

}  // namespace velqora::platform::sim
