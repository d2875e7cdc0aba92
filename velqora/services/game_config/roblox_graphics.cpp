/*
 * Turns the bytes of a flag file into canonical text values, picks a target for each flag in a
 * chosen column, and writes accepted changes and removals back into the JSON. Reading and writing
 * both go through decode, so the size, key and depth limits hold for the input and again for the
 * output. replace checks its whole request before it edits, and it works on a local document, so a
 * refusal leaves the caller's bytes alone. The pair rule lives apart in validate_selection, which
 * replace does not call.
 */
#include "velqora/services/game_config/roblox_graphics.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "velqora/base/errors.hpp"
#include "velqora/base/json_file.hpp"
#include "velqora/base/text.hpp"

namespace velqora::services::roblox_graphics {

namespace {

constexpr std::string_view TOO_LARGE = "Configuração Roblox grande demais; preservada.";
constexpr std::string_view UNRECOGNISED = "JSON Roblox não reconhecido; preservado.";
constexpr std::string_view BAD_PRESET = "Preset visual Roblox inválido.";
constexpr std::string_view BAD_SELECTION = "Seleção de flags inválida.";
constexpr std::string_view BAD_REMOVAL = "Restauração de flags inválida.";
constexpr std::string_view CHANGED_AND_REMOVED = "A mesma flag não pode ser alterada e removida.";
constexpr std::string_view UNKNOWN_TYPE = "Tipo de flag não reconhecido.";
constexpr std::string_view PAIR_TOGETHER = "Escolha as duas opções de texturas/grama juntas ou preserve ambas.";
constexpr std::string_view ENABLE_WITH_QUALITY = "Ative o controle manual junto com a qualidade das texturas.";
constexpr std::string_view GRASS_TOGETHER = "Escolha as duas opções de distância de grama juntas ou preserve ambas.";

constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";
constexpr std::string_view ENABLED = "DFFlagTextureQualityOverrideEnabled";
constexpr std::string_view QUALITY = "DFIntTextureQualityOverride";
constexpr std::string_view MIN_GRASS = "FIntFRMMinGrassDistance";
constexpr std::string_view MAX_GRASS = "FIntFRMMaxGrassDistance";

[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

// The deepest level a value reaches; the object itself is level 0.
std::size_t depth_of(const Json& value, std::size_t level) {
    // A scalar counts as a level too: in {"a":[1]} the object is 0, the list 1 and the number 2,
    // so the result is 2.
    std::size_t deepest = level;
    if (value.is_object() || value.is_array()) {
        for (const auto& inner : value) deepest = std::max(deepest, depth_of(inner, level + 1));
    }
    return deepest;
}

// The plain decimal text of an integer: no sign but "-1", no leading zero.
std::optional<int> plain_integer(std::string_view v) {
    if (v == "-1") return -1;
    // Four characters are enough for the highest limit, 1000, and keep the later stoi in range.
    // "0" passes, while "007" is refused for its leading zero.
    if (v.empty() || v.size() > 4 || (v.size() > 1 && v.front() == '0')) return std::nullopt;
    if (!std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::stoi(std::string(v));
}

// Proposal columns: fraco, medio, forte, the pixelated preset; "" for no target.
struct Proposal {
    std::string_view key;
    std::array<std::string_view, 4> by_column;
};
constexpr std::array<Proposal, 10> PROPOSALS = {{
    {"DFFlagTextureQualityOverrideEnabled", {"true", "true", "true", "true"}},
    {"DFIntTextureQualityOverride", {"0", "1", "2", "0"}},
    {"FIntDebugForceMSAASamples", {"1", "1", "1", "1"}},
    {"DFIntDebugFRMQualityLevelOverride", {"1", "2", "3", "1"}},
    {"FIntFRMMinGrassDistance", {"0", "0", "0", "0"}},
    {"FIntFRMMaxGrassDistance", {"0", "0", "0", "0"}},
    {"DFIntCSGLevelOfDetailSwitchingDistance", {"", "", "", "0"}},
    {"DFIntCSGLevelOfDetailSwitchingDistanceL12", {"", "", "", "0"}},
    {"DFIntCSGLevelOfDetailSwitchingDistanceL23", {"", "", "", "0"}},
    {"DFIntCSGLevelOfDetailSwitchingDistanceL34", {"", "", "", "0"}},
}};

// A new value in the stored value's form.
Json stored_form(const Json& existing, const std::string& value) {
    if (existing.is_boolean()) return value == "true";
    // A flag stored as a JSON number stays a number. Text that is not a plain integer, such as
    // "true", cannot take that form and is refused.
    if (existing.is_number_integer()) {
        const auto n = plain_integer(value);
        if (!n) refuse(UNKNOWN_TYPE);
        return *n;
    }
    if (existing.is_string()) {
        const std::string& old = existing.get_ref<const std::string&>();
        // The stored capitalisation is copied: over an old "False", a new "true" is written as
        // "True". Digits pass through toupper unchanged.
        if (old == "True" || old == "False") {
            std::string out = value;
            if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
            return out;
        }
        if (old == "TRUE" || old == "FALSE") {
            std::string out = value;
            for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return out;
        }
        return value;
    }
    // A stored null, fraction, list or object has no form to imitate, so the whole replacement
    // stops here.
    refuse(UNKNOWN_TYPE);
}

}  // namespace

const Flag* flag(std::string_view key) {
    for (const auto& f : ALL_FIELDS) {
        if (f.key == key) return &f;
    }
    return nullptr;
}

bool geometry(std::string_view key) {
    // This depends on the order of ALL_FIELDS: a main flag placed after index MAIN_COUNT - 1 would
    // be taken for a geometry flag.
    for (std::size_t i = MAIN_COUNT; i < ALL_FIELDS.size(); ++i) {
        if (ALL_FIELDS[i].key == key) return true;
    }
    return false;
}

Json decode(std::string_view data) {
    if (data.size() > MAX_SIZE) refuse(TOO_LARGE);
    // The size test above counts the mark, but the parser must not see it.
    if (data.starts_with(UTF8_MARK)) data.remove_prefix(UTF8_MARK.size());
    Json document;
    try {
        document = jsonutil::parse(data, {.max_bytes = MAX_SIZE});
    } catch (const std::exception&) {
        refuse(UNRECOGNISED);
    }
    // MAX_KEYS counts only top-level entries; nested content is bounded by the depth and by the
    // byte size.
    if (!document.is_object() || document.size() > MAX_KEYS || depth_of(document, 0) > MAX_DEPTH) refuse(UNRECOGNISED);
    return document;
}

std::optional<std::string> canonical(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number_integer()) return value.dump();
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        const std::string folded = text::fold_ascii(s);
        if (folded == "true" || folded == "false") return folded;
        return s;
    }
    return std::nullopt;
}

Json parse(std::string_view data) {
    const Json document = decode(data);
    Json out = Json::object();
    for (const auto& [key, value] : document.items()) {
        if (flag(key) == nullptr) continue;
        const auto text = canonical(value);
        // A flag without canonical text is kept as null, not dropped, so targets sees it as
        // present with a value that is not allowed and skips it instead of proposing over it.
        out[key] = text ? Json(*text) : Json(nullptr);
    }
    return out;
}

bool allowed(std::string_view key, const Json& value) {
    const Flag* f = flag(key);
    if (f == nullptr || !value.is_string()) return false;
    const std::string& v = value.get_ref<const std::string&>();
    if (f->boolean) return v == "true" || v == "false";
    const auto n = plain_integer(v);
    if (!n || *n < f->low || *n > f->high) return false;
    // The range alone would let 3 through for a flag limited to 1..8; this test leaves only the
    // four powers of two.
    return !f->msaa || *n == 1 || *n == 2 || *n == 4 || *n == 8;
}

game_proposal::Targets targets(const Json& values, std::string_view tier, const Json& pixelated) {
    if (!pixelated.is_boolean()) refuse(BAD_PRESET);
    // The preset wins over the tier. A tier other than "medio" or "forte" falls to column 0, the
    // lowest one.
    const std::size_t column = jsonutil::is_exactly_true(pixelated) ? 3 : tier == "medio" ? 1 : tier == "forte" ? 2 : 0;
    game_proposal::Targets out;
    for (const auto& p : PROPOSALS) {
        const std::string_view target = p.by_column[column];
        if (target.empty()) continue;
        const std::string key(p.key);
        const auto at = values.find(key);
        // This test must come before the comparison below: allowed proves that the stored value is
        // a string, which get_ref needs.
        if (at != values.end() && !allowed(key, *at)) {
            out.skipped.emplace_back(flag(key)->title);
            continue;
        }
        // With tier "medio", a stored texture quality of "3" gets the target "1", a missing one
        // also gets "1", and a stored "1" gets no target.
        if (at == values.end() || at->get_ref<const std::string&>() != target) out.targets[key] = target;
    }
    return out;
}

std::string replace(std::string_view data, const Json& changes, const Json& remove) {
    Json document = decode(data);
    if (!changes.is_object()) refuse(BAD_SELECTION);
    for (const auto& [key, value] : changes.items()) {
        if (!allowed(key, value)) refuse(BAD_SELECTION);
    }
    // The set folds repeated names in the removal list into one.
    std::set<std::string> removed;
    if (!remove.is_null()) {
        if (!remove.is_array()) refuse(BAD_REMOVAL);
        for (const auto& key : remove) {
            if (!key.is_string() || flag(key.get_ref<const std::string&>()) == nullptr) refuse(BAD_REMOVAL);
            removed.insert(key.get<std::string>());
        }
    }
    // Writing and erasing the same key would make the result depend on the order of the two loops
    // below, so the request is refused.
    for (const auto& key : removed) {
        if (changes.contains(key)) refuse(CHANGED_AND_REMOVED);
    }
    for (const auto& [key, value] : changes.items()) {
        const auto at = document.find(key);
        if (at == document.end()) {
            // allowed has already shown the value to be a string, so a new flag is always stored
            // as text.
            document[key] = value;
        } else {
            *at = stored_form(*at, value.get<std::string>());
        }
    }
    for (const auto& key : removed) document.erase(key);
    // Added flags can push a file that was within the limits past them, for example from 128 keys
    // to 129. Decoding the output again catches this before any bytes are returned.
    std::string out = jsonutil::dump_file(document);
    (void)decode(out);
    return out;
}

void validate_selection(const Json& changes, const Json& values) {
    // The selected changes are laid over the current values, so a pair is judged as it would stand
    // after the write.
    Json effective = values.is_object() ? values : Json::object();
    for (const auto& [key, value] : changes.items()) effective[key] = value;
    const auto effective_allowed = [&](std::string_view key) {
        const auto at = effective.find(std::string(key));
        return at != effective.end() && allowed(key, *at);
    };
    const auto selected = [&](std::string_view key) { return changes.contains(std::string(key)); };
    const auto value_of = [&](std::string_view key) { return effective.at(std::string(key)).get<std::string>(); };
    for (const auto& [first, second] : {std::pair{ENABLED, QUALITY}, std::pair{MIN_GRASS, MAX_GRASS}}) {
        // A pair with neither flag selected is left unchecked, so an odd stored value does not
        // block unrelated changes.
        if (!selected(first) && !selected(second)) continue;
        if (!effective_allowed(first) || !effective_allowed(second)) refuse(PAIR_TOGETHER);
        if (first == ENABLED) {
            // Quality alone is accepted only when the stored switch is already "true"; over a
            // stored "false" both must be selected.
            if (selected(QUALITY) && !selected(ENABLED) && value_of(ENABLED) != "true") refuse(ENABLE_WITH_QUALITY);
        } else {
            // One grass flag may be changed alone only if the other already holds "0". Selecting
            // the maximum while the stored minimum is "50" is refused.
            for (const auto key : {MIN_GRASS, MAX_GRASS}) {
                if (!selected(key) && value_of(key) != "0") refuse(GRASS_TOGETHER);
            }
        }
    }
}

}  // namespace velqora::services::roblox_graphics
