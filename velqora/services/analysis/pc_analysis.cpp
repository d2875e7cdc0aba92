#include "velqora/services/analysis/pc_analysis.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/services/game_session/game_focus.hpp"

namespace velqora::services::pc_analysis {

namespace {

namespace diag = diagnosis;

// The pointer leads into the object itself, so it holds only while that object lives and is not
// changed. A key that holds null gives a pointer, not nullptr, and callers that care test for null
// themselves.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool flag(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && jsonutil::is_exactly_true(*value);
}

// A null or a number reads as the empty string, the same as an absent key.
std::string text_of(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// substr clamps its length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

Json copy_or_null(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr ? *value : Json(nullptr);
}

std::optional<std::int64_t> whole(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || !jsonutil::is_whole(*value)) return std::nullopt;
    // An unsigned value above INT64_MAX would turn negative in the conversion below;
    // 9223372036854775808, one past the limit, therefore gives nothing.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return value->get<std::int64_t>();
}

}  // namespace

// The order of the tests decides the sentence. With Balanced listed and nothing pending, power
// saver on mains falls through to the offer, while power saver on battery is kept. Mains that are
// null or absent count as battery here, because flag accepts only true.
PowerChoice power_choice(const Json& state) {
    const Json* pending = member(state, "pending");
    const Json* plans = member(state, "plans");
    const std::string current = text_of(state, "current");
    const bool plugged = flag(state, "plugged");
    const bool balanced_listed = plans != nullptr && plans->is_object() && plans->contains(diag::GUID_BALANCED);
    const bool saver_active = current == diag::GUID_POWER_SAVER;
    // A registered adjustment outranks every other rule, even a missing Balanced plan. An absent
    // key and a null both mean that nothing is pending.
    if (pending != nullptr && !pending->is_null()) return {false, REASON_PENDING};
    if (!balanced_listed) return {false, REASON_NO_BALANCED};
    if (saver_active && !plugged) return {false, REASON_SAVER_KEPT};
    // On mains this keeps any plan but power saver, Balanced included, so the final return is
    // reached only without confirmed mains.
    if (plugged && !saver_active) return {false, REASON_CURRENT_KEPT};
    if (current != diag::GUID_BALANCED) return {true, REASON_OFFER_BALANCED};
    return {false, REASON_BALANCED_ACTIVE};
}

// Given to power_choice, this state ends at REASON_NO_BALANCED, because its plan list is empty;
// nothing is offered on an unread machine.
Json unreadable_power_state() {
    Json out = Json::object();
    out["pending"] = nullptr;
    out["plans"] = Json::object();
    out["current"] = nullptr;
    out["plugged"] = nullptr;
    return out;
}

// A figure of the wrong type stays unset instead of failing the whole record. GPU entries that are
// not strings are skipped, so the list can be shorter than the inventory's.
compatibility::InventoryFacts inventory_facts(const Json& inventory) {
    compatibility::InventoryFacts facts;
    if (const Json* name = member(inventory, "cpu_name"); name != nullptr && name->is_string()) {
        facts.cpu_name = name->get<std::string>();
    }
    facts.cpu_logical = whole(inventory, "cpu_logical");
    facts.cpu_physical = whole(inventory, "cpu_physical");
    facts.ram_total = whole(inventory, "ram_total");
    if (const Json* gpus = member(inventory, "gpus"); gpus != nullptr && gpus->is_array()) {
        for (const auto& gpu : *gpus) {
            if (gpu.is_string()) facts.gpus.push_back(gpu.get<std::string>());
        }
    }
    return facts;
}

compatibility::PowerFacts power_facts(const Json& state) {
    compatibility::PowerFacts facts;
    const Json* plugged = member(state, "plugged");
    // Mains stay three-valued here: true, false, or null for unknown. Using flag would merge
    // unknown with unplugged.
    facts.plugged = plugged != nullptr && plugged->is_boolean() ? *plugged : Json(nullptr);
    const Json* plans = member(state, "plans");
    facts.plans = plans != nullptr && plans->is_object() ? *plans : Json::object();
    return facts;
}

// The figures pass through inventory_facts, so a mistyped one becomes null instead of being
// copied. Some keys change name on the way, for example ram_total to ram_bytes, and
// context_hardware maps them back. The null family makes mark_windows_rows write
// UNCONFIRMED_SYSTEM.
Json conservative_context(const Json& inventory) {
    const auto facts = inventory_facts(inventory);
    Json out = Json::object();
    out["family"] = nullptr;
    out["edition"] = nullptr;
    out["build"] = nullptr;
    out["managed"] = nullptr;
    out["supported"] = false;
    out["ram_bytes"] = facts.ram_total ? Json(*facts.ram_total) : Json(nullptr);
    out["cpu_physical"] = facts.cpu_physical ? Json(*facts.cpu_physical) : Json(nullptr);
    out["logical_cpus"] = facts.cpu_logical ? Json(*facts.cpu_logical) : Json(nullptr);
    out["cpu"] = facts.cpu_name ? Json(*facts.cpu_name) : Json(nullptr);
    out["gpus"] = facts.gpus;
    return out;
}

// The false `complete` keeps the empty list from reading as a machine without volumes.
Json unavailable_storage() {
    return Json{{"volumes", Json::array()}, {"complete", false}, {"source", "unavailable"}};
}

// An empty object counts as no report.
bool has_storage_report(const Json& inventory) {
    const Json* report = member(inventory, "storage_inventory");
    return report != nullptr && report->is_object() && !report->empty();
}

// Renames the context's keys to the inventory names that hardware_profile is given, the reverse of
// conservative_context.
Json context_hardware(const Json& context) {
    Json inventory = Json::object();
    inventory["ram_total"] = copy_or_null(context, "ram_bytes");
    inventory["cpu_physical"] = copy_or_null(context, "cpu_physical");
    inventory["cpu_logical"] = copy_or_null(context, "logical_cpus");
    inventory["cpu_name"] = copy_or_null(context, "cpu");
    // The member test must come first: operator[] on a const Json is undefined for an absent key.
    inventory["gpus"] = member(context, "gpus") ? context["gpus"] : Json::array();
    return minecraft_options::hardware_profile(inventory);
}

// The "session:" prefix makes optional_id accept this row, so append_optional_rows treats it like
// a real session row, and settings_summary counts it as unavailable.
Json session_placeholder() {
    return Json{
        {"id", "session:inventory-unavailable"},
        {"title", "Ajustes opcionais de sessão"},
        {"description",
         "Não foi possível confirmar os serviços opcionais nesta análise. As opções principais do Windows continuam "
         "disponíveis."},
        {"status", "unavailable"},
        {"message", "Não disponível para este notebook ou PC: inventário de sessão não confirmado."},
        {"optional", true},
        {"recommended", false},
        {"default_enabled", false},
    };
}

Json windows_placeholder() {
    return Json{
        {"id", "windows-inventory-unavailable"},
        {"title", "Ajustes do Windows"},
        {"description",
         "O inventário deste dispositivo não pôde ser confirmado. Nenhum ajuste será aplicado sem nova análise."},
        {"status", "unavailable"},
        {"message", "Não disponível para este notebook ou PC: inventário do Windows não confirmado."},
        {"available", false},
        {"recommended", false},
        {"default_enabled", false},
    };
}

void mark_windows_rows(Json& rows, const Json& context) {
    const std::string family = text_of(context, "family");
    // Any family other than these two constants, the empty string of a null family included, is
    // labelled as unconfirmed.
    const bool known = family == compatibility::WINDOWS_10 || family == compatibility::WINDOWS_11;
    if (!rows.is_array()) return;
    for (auto& row : rows) {
        if (!row.is_object()) continue;
        row["diagnostic_context"] = known ? family : std::string(UNCONFIRMED_SYSTEM);
        if (text_of(row, "status") == "ready" && flag(row, "requires_admin")) row["message"] = ADMIN_READY_MESSAGE;
    }
}

bool optional_id(const std::string& id) {
    return game_focus::WEAK.contains(id) || game_focus::EXTRA.contains(id) || starts_with(id, "session:") ||
           starts_with(id, "service:");
}

// Returns copies in the order of `windows`, so later edits to them leave the source rows alone. A
// `rows` that is not an array counts as empty, and every focus row is then missing.
Json missing_focus_rows(const Json& windows, const Json& rows) {
    std::set<std::string> present;
    if (rows.is_array()) {
        for (const auto& row : rows) present.insert(text_of(row, "id"));
    }
    Json out = Json::array();
    if (!windows.is_array()) return out;
    for (const auto& row : windows) {
        const std::string id = text_of(row, "id");
        if ((game_focus::WEAK.contains(id) || game_focus::EXTRA.contains(id)) && !present.contains(id)) {
            out.push_back(row);
        }
    }
    return out;
}

// `rows` must not be passed as `extra` or `session` too, since push_back would invalidate the loop
// over it.
void append_optional_rows(Json& rows, const Json& extra, const Json& session, Json& profile) {
    for (const Json* more : {&extra, &session}) {
        if (!more->is_array()) continue;
        for (const auto& row : *more) rows.push_back(row);
    }
    // Null when there is no profile or its settings are not an array; the rows below still get
    // their flags reset.
    Json* settings = profile.is_object() && profile.contains("settings") && profile["settings"].is_array()
                         ? &profile["settings"]
                         : nullptr;
    std::set<std::string> listed;
    if (settings != nullptr) {
        for (const auto& s : *settings) {
            if (s.is_string()) listed.insert(s.get<std::string>());
        }
    }
    // Covers all rows, not just the appended ones, so a recommendation set earlier on an optional
    // row is lost here.
    for (auto& row : rows) {
        const std::string id = text_of(row, "id");
        if (!row.is_object() || !optional_id(id)) continue;
        // The set starts with the ids already in settings, and insert succeeds once per id. Two
        // rows with the id "session:x" therefore add it to the profile once.
        if (settings != nullptr && listed.insert(id).second) settings->push_back(id);
        row["recommended"] = false;
        row["default_enabled"] = false;
        row["optional"] = true;
    }
}

// `recommended` is a subset of `ready` and comes from the plan, not from the row's own flag. With
// three ready rows and a plan that selects two of them and one unavailable row, ready is 3 and
// recommended is 2. A status outside the five adds to no count, so the sums need not match the
// catalogue size.
Json settings_summary(const Json& rows, const Json& plan, std::size_t catalogue_size) {
    std::size_t ready = 0, recommended = 0, already = 0, unavailable = 0, pending = 0, manual = 0;
    // The default covers only an absent key; a `selected` of another type arrives as it is, which
    // is why the lambda tests for an array.
    const Json selected = plan.is_object() ? plan.value("selected", Json::array()) : Json::array();
    const auto preselected = [&](const Json& row) {
        const auto id = row.find("id");
        return id != row.end() && selected.is_array() && std::find(selected.begin(), selected.end(), *id) != selected.end();
    };
    if (rows.is_array()) {
        for (const auto& row : rows) {
            const std::string status = text_of(row, "status");
            if (status == "ready") {
                ++ready;
                if (preselected(row)) ++recommended;
            } else if (status == "already") {
                ++already;
            } else if (status == "unavailable") {
                ++unavailable;
            } else if (status == "pending") {
                ++pending;
            } else if (status == "manual") {
                ++manual;
            }
        }
    }
    return Json{{"catalog", catalogue_size}, {"ready", ready},           {"recommended", recommended},
                {"already", already},        {"unavailable", unavailable}, {"pending", pending},
                {"manual", manual}};
}

}  // namespace velqora::services::pc_analysis
