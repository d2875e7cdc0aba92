/*
 * Answers the powercfg verbs /qh, /setacvalueindex and /hibernate for the simulated machine, in
 * English or Portuguese. run_power_settings picks the verb, takes a snapshot of the machine's
 * language, code page and plans, and hands it to query, set_ac_index or hibernate, which all reply
 * through answer. Query text joins two sources: the static tables give names, limits and defaults,
 * and the stored plans give the values that override those defaults. Arguments are checked against
 * the snapshot, while writes go to the live state through update_state, so a later command sees
 * them in its own new snapshot.
 */
#include "velqora/platform/sim/power_settings.hpp"

#include <charconv>
#include <cstdio>

#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/reg_tree.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

// These two names are passed to consume_fault with "fail_write", so a fault has to be set up under
// exactly the same text for the write to be refused.
constexpr const char* SETACVALUEINDEX_FAULT = "powercfg:setacvalueindex";
constexpr const char* HIBERNATE_FAULT = "powercfg:hibernate";
constexpr const char* POWER_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Power";

// Every label and message of one display language. The labels end in ": " because the callers
// append the value directly; the indentation and the line breaks are the callers' work.
struct Rendering {
    const char* scheme;
    const char* alias;
    const char* subgroup;
    const char* setting;
    const char* minimum;
    const char* maximum;
    const char* increment;
    const char* units;
    const char* option_index;
    const char* option_name;
    const char* ac;
    const char* dc;
    const char* missing;  // no such plan, subgroup or setting
    const char* invalid;
    const char* denied;
    const char* hibernate_denied;
};

// Filled by position, and all members have the same type, so two swapped strings would still
// compile and print under the wrong label. A new member needs its string at the same place in both
// tables; one left out at the end would be a null pointer.
constexpr Rendering ENGLISH = {
    "Power Scheme GUID: ",
    "GUID Alias: ",
    "Subgroup GUID: ",
    "Power Setting GUID: ",
    "Minimum Possible Setting: ",
    "Maximum Possible Setting: ",
    "Possible Settings increment: ",
    "Possible Settings units: ",
    "Possible Setting Index: ",
    "Possible Setting Friendly Name: ",
    "Current AC Power Setting Index: ",
    "Current DC Power Setting Index: ",
    "The power scheme, subgroup or setting specified does not exist.",
    "Invalid Parameters -- try \"/?\" for help",
    "Unable to perform operation. An unexpected error (0x5) has occurred: Access is denied.",
    "You do not have permission to enable or disable the hibernation feature.",
};
constexpr Rendering PORTUGUESE = {
    "GUID do Esquema de Energia: ",
    "Alias de GUID: ",
    "GUID do Subgrupo: ",
    "GUID da Configuração de Energia: ",
    "Configuração Mínima Possível: ",
    "Configuração Máxima Possível: ",
    "Incremento de Configurações Possíveis: ",
    "Unidades de Configurações Possíveis: ",
    "Índice de Configuração Possível: ",
    "Nome Amigável de Configuração Possível: ",
    "Índice de Configuração de Energia CA Atual: ",
    "Índice de Configuração de Energia CC Atual: ",
    "O esquema de energia, subgrupo ou configuração especificado não existe.",
    "Parâmetros inválidos -- tente \"/?\" para obter ajuda",
    "Não é possível executar a operação. Ocorreu um erro inesperado (0x5): Acesso negado.",
    "Você não tem permissão para habilitar ou desabilitar o recurso de hibernação.",
};

// Shared by power_subgroups and power_settings, because query places a setting under a subgroup by
// comparing these GUIDs. A setting whose subgroup matches no entry of power_subgroups would be
// left out of the full listing.
constexpr const char* PROCESSOR = "54533251-82be-4824-96c1-47b60b740d00";
constexpr const char* SLEEP = "238c9fa8-0aad-41ed-83f4-97be242c8f20";

// The position in the list is the index that setting_block prints and that a plan stores: 0 is Off
// and 1 is On. Reordering the options would change the meaning of stored values and of the
// defaults.
std::vector<PowerSettingOption> off_on() { return {{"Off", "Desativado"}, {"On", "Ativado"}}; }
std::vector<PowerSettingOption> disabled_enabled() { return {{"Disabled", "Desabilitado"}, {"Enabled", "Habilitado"}}; }

// Builds a setting that takes a number with a unit. The options stay empty, which is what makes
// setting_block print limits instead of choices; minimum and increment keep the defaults of
// PowerSetting.
PowerSetting range(const char* key, const char* subgroup, const char* guid, const char* alias, const char* english,
                   const char* portuguese, std::uint32_t maximum, const char* units_en, const char* units_pt,
                   std::uint32_t ac, std::uint32_t dc) {
    PowerSetting s;
    s.key = key;
    s.subgroup = subgroup;
    s.guid = guid;
    s.alias = alias;
    s.english = english;
    s.portuguese = portuguese;
    s.maximum = maximum;
    s.units_english = units_en;
    s.units_portuguese = units_pt;
    s.default_ac = ac;
    s.default_dc = dc;
    return s;
}

// Builds a setting that takes one of a list of choices. The list must not be empty: setting_block
// would then treat the setting as a numeric range, and the maximum below would wrap around.
PowerSetting listed(const char* key, const char* subgroup, const char* guid, const char* alias, const char* english,
                    const char* portuguese, std::vector<PowerSettingOption> options, std::uint32_t ac, std::uint32_t dc) {
    PowerSetting s;
    s.key = key;
    s.subgroup = subgroup;
    s.guid = guid;
    s.alias = alias;
    s.english = english;
    s.portuguese = portuguese;
    s.options = std::move(options);
    // Indexes start at 0, so the four wireless choices give a maximum of 3. The size is read from
    // s.options because the parameter has just been moved from.
    s.maximum = static_cast<std::uint32_t>(s.options.size() - 1);
    s.default_ac = ac;
    s.default_dc = dc;
    return s;
}

// Pads to at least eight lower-case hex digits, so 1200 becomes 0x000004b0. A value above 32 bits
// would print more digits rather than be cut, and still fits the buffer.
std::string hex8(std::uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(v));
    return text;
}

// Option indexes are decimal with three digits, unlike the hex of the current values: 2 becomes
// 002.
std::string index3(std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "%03zu", i);
    return text;
}

// Checks the form only, not whether the GUID exists: 36 characters, dashes at offsets 8, 13, 18
// and 23, hex digits of either case elsewhere. A GUID in braces has 38 characters and fails.
bool guid_shaped(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return false;
    }
    return true;
}

// Reads a whole unsigned 32-bit number, in decimal or with a 0x prefix, and gives nothing for any
// other text. 0x1F gives 31, and 010 gives 10 because a leading zero does not mean octal.
std::optional<std::uint32_t> number(std::string_view text) {
    int base = 10;
    // The prefix is removed only when something follows it. A bare "0x" stays decimal, where
    // parsing stops at the x and the text is refused by the end check.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // check is what refuses "12a". The error code covers a sign, a text without digits and
    // overflow, such as 4294967296.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// The part of the machine's state that one command needs. The values given here stand when the
// state does not supply them, so a machine without a plan list has no plans and a query for a plan
// fails as missing.
struct Machine {
    std::uint32_t code_page = 437;
    bool portuguese = false;
    std::string language;
    Json plans = Json::array();
};

// Copies everything inside a single peek_state call, so the fields belong to the same moment and
// the plans can be used after the call returns. Changes made later do not show up in this copy.
Machine read_machine(SimPlatform& machine) {
    return peek_state(machine, [](const Json& state) {
        Machine m;
        const Json& windows = section(state, "windows");
        m.code_page = static_cast<std::uint32_t>(whole_member(windows, "oem_code_page").value_or(437));
        m.portuguese = portuguese_ui(state);
        m.language = windows.value("ui_language", "en-US");
        const Json& power = section(state, "power");
        // A plan list that is absent or not an array leaves the empty default, which lets
        // find_plan loop without checking again.
        if (const auto p = power.find("plans"); p != power.end() && p->is_array()) m.plans = *p;
        return m;
    });
}

// Returns the first plan with this GUID, ignoring case, or null. Entries that are not objects or
// have no string GUID are skipped. The pointer refers into the given list, so it is good only
// while that list lives unchanged.
const Json* find_plan(const Json& plans, std::string_view guid) {
    for (const auto& p : plans) {
        if (p.is_object() && p.contains("guid") && p["guid"].is_string() && iequals(p["guid"].get<std::string>(), guid)) {
            return &p;
        }
    }
    return nullptr;
}

// Gives the plan's stored index for side, which is "ac" or "dc", or else the setting's default for
// that side. Each side falls back on its own: a sleep_after_seconds entry with only ac set to 3600
// gives 3600 for ac and the default 900 for dc.
std::uint32_t current_index(const Json& plan, const PowerSetting& s, const char* side) {
    const Json settings = plan.value("settings", Json::object());
    if (settings.is_object() && settings.contains(s.key) && settings[s.key].is_object()) {
        if (const auto v = whole_member(settings[s.key], side)) return static_cast<std::uint32_t>(*v);
    }
    // Compared as text through string_view, since comparing two char pointers would compare
    // addresses.
    return std::string_view(side) == "ac" ? s.default_ac : s.default_dc;
}

// Renders one setting for one plan: name, alias if it has one, limits or choices, then the current
// values. Only the last two lines depend on the plan; the rest comes from the static table.
std::string setting_block(const Machine& m, const Json& plan, const PowerSetting& s) {
    const Rendering& t = m.portuguese ? PORTUGUESE : ENGLISH;
    std::string out;
    out += std::string("    ") + t.setting + s.guid + "  (" + (m.portuguese ? s.portuguese : s.english) + ")\r\n";
    // An alias is a non-null C string, and an empty one stands for no alias, so the whole line is
    // dropped rather than printed without a value.
    if (*s.alias) out += std::string("      ") + t.alias + s.alias + "\r\n";
    // The options list decides the form. A setting with choices prints an index and a name for
    // each one, and no minimum, maximum, increment or units.
    if (s.options.empty()) {
        out += std::string("      ") + t.minimum + hex8(s.minimum) + "\r\n";
        out += std::string("      ") + t.maximum + hex8(s.maximum) + "\r\n";
        out += std::string("      ") + t.increment + hex8(s.increment) + "\r\n";
        out += std::string("      ") + t.units + (m.portuguese ? s.units_portuguese : s.units_english) + "\r\n";
    } else {
        for (std::size_t i = 0; i < s.options.size(); ++i) {
            out += std::string("      ") + t.option_index + index3(i) + "\r\n";
            out += std::string("      ") + t.option_name + (m.portuguese ? s.options[i].portuguese : s.options[i].english) +
                   "\r\n";
        }
    }
    out += std::string("    ") + t.ac + hex8(current_index(plan, s, "ac")) + "\r\n";
    // The second line break leaves a blank line after each setting, which separates it from the
    // next one.
    out += std::string("    ") + t.dc + hex8(current_index(plan, s, "dc")) + "\r\n\r\n";
    return out;
}

std::string subgroup_line(const Machine& m, const PowerSubgroup& g) {
    const Rendering& t = m.portuguese ? PORTUGUESE : ENGLISH;
    std::string out = std::string("  ") + t.subgroup + g.guid + "  (" + (m.portuguese ? g.portuguese : g.english) + ")\r\n";
    if (*g.alias) out += std::string("    ") + t.alias + g.alias + "\r\n";
    return out;
}

// Needs a plan whose guid is a string, which find_plan has already made sure of. The name is
// looked up with the full language tag, not just the Portuguese or English choice.
std::string plan_line(const Machine& m, const Json& plan) {
    const Rendering& t = m.portuguese ? PORTUGUESE : ENGLISH;
    return std::string(t.scheme) + fold(plan["guid"].get<std::string>()) + "  (" + plan_name(plan, m.language) + ")\r\n";
}

SpawnResult answer(const Machine& m, int code, const std::string& text) {
    SpawnResult r;
    r.exit_code = code;
    // Text that cannot be encoded in the machine's OEM code page is returned as it is, so the
    // caller still gets the message.
    r.out = encode_code_page(m.code_page, text).value_or(text);
    return r;
}

// Handles two forms, and run_power_settings has checked that args holds 2 or 4 items. With the
// plan alone it lists every subgroup and setting; with a subgroup and a setting it prints just
// that one, under the same plan and subgroup lines.
SpawnResult query(const Machine& m, const std::vector<std::string>& args) {
    const Rendering& t = m.portuguese ? PORTUGUESE : ENGLISH;
    const Json* plan = find_plan(m.plans, args[1]);
    if (!plan) return answer(m, 1, std::string(t.missing) + "\r\n");
    std::string out = plan_line(m, *plan);
    if (args.size() == 4) {
        // The subgroup and the setting are matched by GUID alone, so an alias such as SUB_SLEEP
        // ends in the "does not exist" reply with exit code 1. The text built so far is then
        // dropped.
        const PowerSetting* s = find_power_setting(args[2], args[3]);
        if (!s) return answer(m, 1, std::string(t.missing) + "\r\n");
        for (const auto& g : power_subgroups()) {
            if (iequals(g.guid, s->subgroup)) out += subgroup_line(m, g);
        }
        return answer(m, 0, out + setting_block(m, *plan, *s));
    }
    // The order of power_subgroups is the order of the output. Settings are picked out for each
    // subgroup, so they are grouped correctly even if their table is not sorted by subgroup.
    for (const auto& g : power_subgroups()) {
        out += subgroup_line(m, g);
        for (const auto& s : power_settings()) {
            if (iequals(s.subgroup, g.guid)) out += setting_block(m, *plan, s);
        }
    }
    return answer(m, 0, out);
}

// Expects exactly five items in args: the verb, plan, subgroup, setting and value. Replies with
// empty text and exit code 0 once the value is stored.
SpawnResult set_ac_index(SimContext& context, const Machine& m, const std::vector<std::string>& args) {
    const Rendering& t = m.portuguese ? PORTUGUESE : ENGLISH;
    const PowerSetting* s = find_power_setting(args[2], args[3]);
    const auto value = number(args[4]);
    // The value is judged before the lookups count, so a bad number for an unknown plan is
    // reported as invalid parameters, not as a missing plan.
    if (!value) return answer(m, 1, std::string(t.invalid) + "\r\n");
    if (!find_plan(m.plans, args[1]) || !s) return answer(m, 1, std::string(t.missing) + "\r\n");
    // Asked only after the arguments have passed, so a malformed command does not use up a fault
    // meant for a real write.
    if (context.machine.consume_fault("fail_write", SETACVALUEINDEX_FAULT)) return answer(m, 1, std::string(t.denied) + "\r\n");
    context.machine.update_state([&](Json& state) {
        // The plan is looked up again because find_plan searched the snapshot, and only the live
        // state may be changed. The loop does not stop at a match, so every plan with this GUID
        // gets the value.
        for (auto& plan : state["power"]["plans"]) {
            if (!plan.is_object() || !iequals(plan.value("guid", ""), args[1])) continue;
            Json& settings = plan["settings"];
            if (!settings.is_object()) settings = Json::object();
            Json& entry = settings[s->key];
            // A new entry starts with both sides, so changing ac also records the dc value in use.
            // The entry is not yet an object while current_index runs, so it yields the defaults:
            // for sleep_after_seconds, 1800 and 900, before ac is overwritten.
            if (!entry.is_object()) entry = Json{{"ac", current_index(plan, *s, "ac")}, {"dc", current_index(plan, *s, "dc")}};
            entry["ac"] = *value;
        }
        return true;
    });
    return answer(m, 0, "");
}

// "/hibernate on|off", "/hibernate /type reduced|full", "/hibernate /size <percent>": the values
// of the Power key, as Windows keeps them.
SpawnResult hibernate(SimContext& context, const Machine& m, const std::vector<std::string>& args) {
    // Parses the arguments into one registry value name and its number, then checks permission,
    // then writes. Nothing is changed unless both earlier steps pass.
    const Rendering& t = m.portuguese ? PORTUGUESE : ENGLISH;
    std::string name;
    std::uint32_t value = 0;
    // Stays empty when the verb stands alone, which then matches no form and is answered as
    // invalid parameters. The words are folded before comparing, so the literals below must be in
    // folded form.
    const std::string first = args.size() > 1 ? fold(args[1]) : std::string();
    if (args.size() == 2 && (first == "on" || first == "off")) {
        name = "HibernateEnabled";
        value = first == "on" ? 1 : 0;
    } else if (args.size() == 3 && first == "/type" && (fold(args[2]) == "reduced" || fold(args[2]) == "full")) {
        name = "HiberFileType";
        value = fold(args[2]) == "reduced" ? 1 : 2;
    } else if (args.size() == 3 && first == "/size" && number(args[2]) && *number(args[2]) <= 100) {
        name = "HiberFileSizePercent";
        value = *number(args[2]);
    } else {
        return answer(m, 1, std::string(t.invalid) + "\r\n");
    }
    // Elevation is tested first, and a refusal there skips consume_fault, so the fault stays in
    // place for a later elevated call. Both cases give the same message and exit code 1.
    if (!context.machine.processes().is_elevated() || context.machine.consume_fault("fail_write", HIBERNATE_FAULT)) {
        return answer(m, 1, std::string(t.hibernate_denied) + "\r\n");
    }
    context.machine.update_state([&](Json& state) {
        const std::string sid = state.contains("user") && state["user"].is_object() ? state["user"].value("sid", "") : "";
        // make_key supplies the key to write into, and put_value stores the number as a REG_DWORD.
        // If the path does not parse, the registry part is skipped.
        if (const auto key = parse_reg_path(POWER_KEY, sid)) {
            put_value(make_key(state, *key), name, Json{{"type", "REG_DWORD"}, {"data", value}});
        }
        // The on/off state is kept twice, in the registry and under power, and both are set in the
        // same update so they agree. The type and size forms leave this flag alone.
        if (name == "HibernateEnabled") state["power"]["hibernate_enabled"] = value == 1;
        return true;
    });
    return answer(m, 0, "");
}

}  // namespace

// Built once on the first call and shared from then on. The order is the print order of a full
// query.
const std::vector<PowerSubgroup>& power_subgroups() {
    static const std::vector<PowerSubgroup> groups = {
        {"0012ee47-9041-4b5d-9b77-535fba8b1442", "SUB_DISK", "Hard disk", "Disco rígido"},
        {"19cbb8fa-5279-450e-9fac-8a3d5fedd0c1", "", "Wireless Adapter Settings", "Configurações de Adaptador Sem Fio"},
        {SLEEP, "SUB_SLEEP", "Sleep", "Suspender"},
        {"2a737441-1930-4402-8d77-b2bebba308a3", "", "USB settings", "Configurações de USB"},
        {"501a4d13-42af-4429-9fd1-a8218c268e20", "SUB_PCIEXPRESS", "PCI Express", "PCI Express"},
        {PROCESSOR, "SUB_PROCESSOR", "Processor power management", "Gerenciamento de energia do processador"},
        {"7516b95f-f776-4464-8c53-06167f40cc99", "SUB_VIDEO", "Display", "Vídeo"},
    };
    return groups;
}

// The key is the name under which a plan's settings store the value, so renaming one would make
// existing stored values fall back to the defaults. The last two numbers are the ac and dc
// defaults; for a listed setting they are option positions, so wifi_power_saving with 0 and 2
// means Maximum Performance on ac and Medium Power Saving on dc.
const std::vector<PowerSetting>& power_settings() {
    static const std::vector<PowerSetting> settings = {
        range("hard_disk_off_seconds", "0012ee47-9041-4b5d-9b77-535fba8b1442", "6738e2c4-e8a5-4a42-b16a-e040e769756e",
              "DISKIDLE", "Turn off hard disk after", "Desligar disco rígido após", 0xFFFFFFFFu, "Seconds", "Segundos",
              1200, 600),
        listed("wifi_power_saving", "19cbb8fa-5279-450e-9fac-8a3d5fedd0c1", "12bbebe6-58d6-4636-95bb-3217ef867c1a", "",
               "Power Saving Mode", "Modo de Economia de Energia",
               {{"Maximum Performance", "Desempenho Máximo"},
                {"Low Power Saving", "Pouca Economia de Energia"},
                {"Medium Power Saving", "Média Economia de Energia"},
                {"Maximum Power Saving", "Economia Máxima de Energia"}},
               0, 2),
        range("sleep_after_seconds", SLEEP, "29f6c1db-86da-48c5-9fdb-f2b67b1f44da", "STANDBYIDLE", "Sleep after",
              "Suspender após", 0xFFFFFFFFu, "Seconds", "Segundos", 1800, 900),
        listed("hybrid_sleep", SLEEP, "94ac6d29-73ce-41a6-809f-6363ba21b47e", "HYBRIDSLEEP", "Allow hybrid sleep",
               "Permitir suspensão híbrida", off_on(), 1, 1),
        listed("wake_timers", SLEEP, "bd3b718a-0680-4d9d-8ab2-e1d2b4ac806d", "RTCWAKE", "Allow wake timers",
               "Permitir temporizadores de ativação",
               {{"Disable", "Desabilitar"}, {"Enable", "Habilitar"}, {"Important Wake Timers Only",
                                                                      "Apenas Temporizadores de Ativação Importantes"}},
               1, 2),
        listed("usb_selective_suspend", "2a737441-1930-4402-8d77-b2bebba308a3", "48e6b7a6-50f5-4782-a5d4-53bb8f07e226", "",
               "USB selective suspend setting", "Configuração de suspensão seletiva de USB", disabled_enabled(), 1, 1),
        listed("pcie_link_state_power", "501a4d13-42af-4429-9fd1-a8218c268e20", "ee12f906-d277-404b-b6da-e5fa1a576df5",
               "ASPM", "Link State Power Management", "Gerenciamento de Energia do Estado do Link",
               {{"Off", "Desativado"},
                {"Moderate power savings", "Economia de energia moderada"},
                {"Maximum power savings", "Economia máxima de energia"}},
               1, 2),
        range("processor_min_percent", PROCESSOR, "893dee8e-2bef-41e0-89c6-b55d0929964c", "PROCTHROTTLEMIN",
              "Minimum processor state", "Estado mínimo do processador", 100, "%", "%", 5, 5),
        range("processor_max_percent", PROCESSOR, "bc5038f7-23e0-4960-96da-33abaf5935ec", "PROCTHROTTLEMAX",
              "Maximum processor state", "Estado máximo do processador", 100, "%", "%", 100, 100),
        range("core_parking_min_cores_percent", PROCESSOR, "0cc5b647-c1df-4637-891a-dec35c318583", "CPMINCORES",
              "Processor performance core parking min cores",
              "Mínimo de núcleos do estacionamento de núcleos de desempenho do processador", 100, "%", "%", 10, 10),
        range("core_parking_max_cores_percent", PROCESSOR, "ea062031-0e34-4ff1-9b6d-eb1059334028", "CPMAXCORES",
              "Processor performance core parking max cores",
              "Máximo de núcleos do estacionamento de núcleos de desempenho do processador", 100, "%", "%", 100, 100),
        listed("processor_boost_mode", PROCESSOR, "be337238-0d82-4146-a960-4f3749d470c7", "PERFBOOSTMODE",
               "Processor performance boost mode", "Modo de aumento de desempenho do processador",
               {{"Disabled", "Desabilitado"},
                {"Enabled", "Habilitado"},
                {"Aggressive", "Agressivo"},
                {"Efficient Enabled", "Habilitado Eficiente"},
                {"Efficient Aggressive", "Agressivo Eficiente"},
                {"Aggressive At Guaranteed", "Agressivo no Garantido"},
                {"Efficient Aggressive At Guaranteed", "Agressivo Eficiente no Garantido"}},
               1, 1),
        range("processor_energy_performance_preference", PROCESSOR, "36687f9e-e3a5-4dbf-b1dc-15eb381c6863", "PERFEPP",
              "Processor energy performance preference policy",
              "Política de preferência de desempenho de energia do processador", 100, "%", "%", 33, 50),
        listed("system_cooling_policy", PROCESSOR, "94d3a615-a899-4ac5-ae2b-e4d8f634367f", "SYSCOOLPOL",
               "System cooling policy", "Política de resfriamento do sistema",
               {{"Passive", "Passivo"}, {"Active", "Ativo"}}, 1, 0),
        listed("processor_increase_policy", PROCESSOR, "465e1f50-b610-473a-ab58-00d1077dc418", "PERFINCPOL",
               "Processor performance increase policy", "Política de aumento de desempenho do processador",
               {{"Ideal", "Ideal"}, {"Single", "Único"}, {"Rocket", "Foguete"}, {"Ideal Aggressive", "Ideal Agressivo"}},
               0, 0),
        listed("processor_decrease_policy", PROCESSOR, "40fbefc7-2e9d-4d25-a185-0cfd8574bac6", "PERFDECPOL",
               "Processor performance decrease policy", "Política de redução de desempenho do processador",
               {{"Ideal", "Ideal"}, {"Single", "Único"}, {"Rocket", "Foguete"}}, 0, 0),
        range("processor_increase_threshold", PROCESSOR, "06cadf0e-64ed-448a-8927-ce7bf90eb35d", "PERFINCTHRESHOLD",
              "Processor performance increase threshold", "Limite de aumento de desempenho do processador", 100, "%",
              "%", 60, 60),
        range("processor_decrease_threshold", PROCESSOR, "12a0ab44-fe28-4fa9-b3bd-4b64f44960a6", "PERFDECTHRESHOLD",
              "Processor performance decrease threshold", "Limite de redução de desempenho do processador", 100, "%",
              "%", 20, 20),
        range("display_off_seconds", "7516b95f-f776-4464-8c53-06167f40cc99", "3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e",
              "VIDEOIDLE", "Turn off display after", "Desligar vídeo após", 0xFFFFFFFFu, "Seconds", "Segundos", 600, 300),
        range("display_brightness_percent", "7516b95f-f776-4464-8c53-06167f40cc99", "aded5e82-b909-4619-9949-f5d71dac0bcb",
              "VIDEONORMALLEVEL", "Display brightness", "Brilho da tela", 100, "%", "%", 100, 50),
    };
    return settings;
}

// Both GUIDs must match, ignoring case, so a real setting named under the wrong subgroup is not
// found. The result is null or points into the static table, which stays in place for the rest of
// the program.
const PowerSetting* find_power_setting(std::string_view subgroup, std::string_view setting) {
    for (const auto& s : power_settings()) {
        if (iequals(s.subgroup, subgroup) && iequals(s.guid, setting)) return &s;
    }
    return nullptr;
}

// An empty result means the command is not one of these three verbs, and the caller has to deal
// with it. Once a verb is recognised there is always an answer, even for wrong arguments.
std::optional<SpawnResult> run_power_settings(SimContext& context, const SpawnRequest& request) {
    const auto& args = request.arguments;
    if (args.empty()) return std::nullopt;
    const std::string verb = fold(args[0]);
    const bool qh = verb == "/qh" || verb == "-qh";
    const bool set_ac = verb == "/setacvalueindex" || verb == "-setacvalueindex";
    const bool hib = verb == "/hibernate" || verb == "-hibernate" || verb == "/h" || verb == "-h";
    if (!qh && !set_ac && !hib) return std::nullopt;
    // Read only after the verb has matched, so commands that are not handled here cost no copy of
    // the plans.
    const Machine m = read_machine(context.machine);
    const Rendering& t = m.portuguese ? PORTUGUESE : ENGLISH;
    if (hib) return hibernate(context, m, args);
    // The argument count is tested before args[1] is read, and it guarantees the positions that
    // query uses. A plan that is not shaped like a GUID is an invalid parameter, while a
    // well-formed but unknown one reaches query and is reported as missing.
    if (qh && (args.size() == 2 || args.size() == 4) && guid_shaped(args[1])) return query(m, args);
    if (set_ac && args.size() == 5 && guid_shaped(args[1])) return set_ac_index(context, m, args);
    return answer(m, 1, std::string(t.invalid) + "\r\n");
}

}  // namespace velqora::platform::sim
