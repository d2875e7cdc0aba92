// The simulated powercfg.exe: "/getactivescheme" and "/list" from the image's power plans, in the
// text the real tool prints in the machine's interface language (English or Portuguese), encoded
// in the console's OEM code page. Any other request is refused as the real tool refuses it.
#include <string>
#include <vector>

#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/platform/sim/tools.hpp"

namespace velqora::platform::sim {

namespace {

struct Rendering {
    const char* scheme;   // before each plan line
    const char* listing;  // heading of /list
    const char* invalid;  // an unknown parameter
    const char* broken;   // the active plan is not among the plans
};

constexpr Rendering ENGLISH = {"Power Scheme GUID: ", "Existing Power Schemes (* Active)",
                               "Invalid Parameters -- try \"/?\" for help",
                               "The power scheme, subgroup or setting specified does not exist."};
constexpr Rendering PORTUGUESE = {"GUID do Esquema de Energia: ", "Esquemas de Energia Existentes (* Ativo)",
                                  "Parâmetros inválidos -- tente \"/?\" para obter ajuda",
                                  "O esquema de energia, subgrupo ou configuração especificado não existe."};

struct Plan {
    std::string guid;
    std::string name;
};

std::string plan_name(const Json& plan, const std::string& language) {
    // The name as this machine shows it; the per-language names for a machine without one.
    if (plan.contains("name") && plan["name"].is_string()) return plan["name"].get<std::string>();
    const auto names = plan.find("names");
    if (names != plan.end() && names->is_object() && names->contains(language) && (*names)[language].is_string()) {
        return (*names)[language].get<std::string>();
    }
    return {};
}

SpawnResult run_powercfg(SimContext& context, const SpawnRequest& request) {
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
    r.exit_code = 1;
    r.out = encode(std::string(text.invalid) + "\r\n");
    return r;
}

}  // namespace

void register_powercfg(ToolTable& table) { table.add("powercfg.exe", run_powercfg); }

}  // namespace velqora::platform::sim
