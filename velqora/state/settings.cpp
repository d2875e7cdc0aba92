/*
 * Holds the user's settings in memory against a fixed table of keys, allowed values and defaults,
 * with a JSON file as the stored copy. Construction fills in every default and then overlays the
 * stored values that pass `allowed`, so one bad entry costs only its own key. `set` runs the same
 * check, writes the whole file and only then changes memory; the getters read memory alone. A
 * refused value is spelled in Python's literal notation for the sentence the user reads.
 */
#include "velqora/state/settings.hpp"

#include <stdexcept>

#include "velqora/base/logging.hpp"
#include "velqora/state/storage.hpp"

namespace velqora {

namespace {

std::vector<Json> whole(std::initializer_list<int> values) {
    std::vector<Json> out;
    for (int v : values) out.emplace_back(v);
    return out;
}

std::vector<Json> texts(std::initializer_list<const char*> values) {
    std::vector<Json> out;
    for (const char* v : values) out.emplace_back(v);
    return out;
}

// The pointer leads into the static table, so it stays valid until the program ends; nullptr means
// the key is no setting.
const SettingSpec* find_spec(std::string_view key) {
    for (const auto& spec : setting_specs()) {
        if (spec.key == key) return &spec;
    }
    return nullptr;
}

// Bytes are taken as unsigned so that those from 0x80 up are not negative and mistaken for control
// characters; they pass through unchanged, which keeps UTF-8 text readable. Byte 0x1b becomes
// \x1b: high half 1, low half 11, which is "b".
void append_escaped(std::string& out, const std::string& text, char quote) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += quote;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

void literal(std::string& out, const Json& v, std::size_t budget) {
    // Stops work rather than capping the length: one long string is still appended whole, and the
    // caller cuts it. Each nesting level adds a bracket before going deeper, so this also bounds
    // the recursion on deeply nested input.
    if (out.size() > budget) return;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // Python's choice of quotes: single unless the text holds a single quote and no double one.
        const char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
        out += quote;
        append_escaped(out, s, quote);
        out += quote;
    } else if (v.is_boolean()) {
        out += v.get<bool>() ? "True" : "False";
    } else if (v.is_null()) {
        out += "None";
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        // NaN is the one value unequal to itself, and infinity minus itself is NaN, so only finite
        // numbers reach format_double.
        out += (d == d && d - d == 0) ? jsonutil::format_double(d) : (d != d ? "nan" : (d > 0 ? "inf" : "-inf"));
    } else if (v.is_number()) {
        out += v.dump();
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            literal(out, item, budget);
            if (out.size() > budget) return;
        }
        out += ']';
    } else if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [k, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            // The key goes through the string branch to get the same quoting and escaping as a
            // value.
            literal(out, Json(k), budget);
            out += ": ";
            literal(out, item, budget);
            if (out.size() > budget) return;
        }
        out += '}';
    } else {
        out += "<binário>";
    }
}

}  // namespace

// Built on the first call and shared afterwards. The first allowed value also fixes the setting's
// kind, text or whole number, so a list must not mix them.
const std::vector<SettingSpec>& setting_specs() {
    static const std::vector<SettingSpec> specs = {
        {"process_rows", whole({3, 5, 8}), 5},
        {"language", texts({"pt-BR", "en-US"}), "pt-BR"},
        {"start_with_windows", whole({0, 1}), 0},
        {"keep_adjustments", whole({0, 1}), 1},
        {"reduce_motion", whole({0, 1}), 0},
        {"close_to_tray", whole({0, 1}), 1},
        {"refresh_ms", whole({500, 1000, 2000, 4000, 8000}), 1000},
        {"light_theme", whole({0, 1}), 0},
        {"shader_auto", whole({0, 1}), 0},
        {"cleanup_minutes", whole({0, 15, 30, 60}), 0},
        {"cleanup_policy", whole({0, 1}), 0},
        {"onboarding_done", whole({0, 1}), 0},
        {"onboarding_225_seen", whole({0, 1}), 0},
        {"visual_theme",
         texts({"classic", "aurora", "galaxy", "fire", "ice", "earth", "sakura", "samurai", "cyberpunk", "forest",
                "ocean", "eclipse"}),
         "classic"},
    };
    return specs;
}

std::string literal_form(const Json& value) {
    // Refusal sentences reach the user; a huge value from a request must not make a huge one.
    constexpr std::size_t LIMIT = 120;
    std::string out;
    literal(out, value, LIMIT);
    if (out.size() > LIMIT) {
        // `out[cut]` is the first byte dropped. If it continues a character, the cut moves back to
        // that character's lead byte: a two-byte character at 119 and 120 is dropped whole,
        // leaving 119 bytes before the ellipsis.
        std::size_t cut = LIMIT;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
        out.resize(cut);
        out += "…";
    }
    return out;
}

bool SettingsStore::allowed(const SettingSpec& spec, const Json& value) {
    // The kind is settled before comparing because the JSON library's equality ignores number
    // kinds: 5.0 == 5 holds. An empty list allows nothing.
    const bool want_text = !spec.allowed.empty() && spec.allowed.front().is_string();
    if (want_text) {
        if (!value.is_string()) return false;
    } else if (!jsonutil::is_whole(value)) {
        return false;
    }
    for (const auto& a : spec.allowed) {
        if (a == value) return true;
    }
    return false;
}

SettingsStore::SettingsStore(platform::Platform& platform, std::string path)
    : platform_(platform), path_(std::move(path)), values_(Json::object()) {
    // Defaults go in first so that every key exists whichever way construction ends; `get` relies
    // on it.
    for (const auto& spec : setting_specs()) values_[spec.key] = spec.default_value;
    // The data folder is the user's to change while this program runs elevated: a link there
    // (the file or a folder above it) is never read through, and the defaults stand; the next
    // change writes a plain file in the link's place.
    try {
        storage::validate_chain(platform_.fs(), path_);
    } catch (const AdjustmentError&) {
        logging::get("velqora.storage")
            ->warn("Arquivo {} ilegível (link); usando padrão.", platform::path::file_name(path_));
        return;
    } catch (const platform::FsError&) {
        // Missing or unreadable: the tolerant read below says which.
    }
    // A null fallback keeps a well-formed file of another shape (an array) in place: it is only
    // ignored, not damaged.
    const Json content = storage::read_json(platform_, path_, Json());
    if (!content.is_object()) return;
    // Walks the table, not the file, so "schema" and unknown members are ignored, and the next
    // save leaves the unknown ones out. A stored refresh_ms of 1500 is not in its list and stays
    // 1000.
    for (const auto& spec : setting_specs()) {
        const auto it = content.find(spec.key);
        if (it != content.end() && allowed(spec, *it)) values_[spec.key] = *it;
    }
}

// The reference points into `values_`, which `set` replaces as a whole, so don't keep it across a
// `set`.
const Json& SettingsStore::get(std::string_view key) const {
    const auto it = values_.find(std::string(key));
    if (it == values_.end()) throw std::out_of_range("unknown setting: " + std::string(key));
    return *it;
}

std::int64_t SettingsStore::get_int(std::string_view key) const {
    const Json& v = get(key);
    if (!v.is_number_integer()) throw std::out_of_range("setting is not a whole number: " + std::string(key));
    return v.get<std::int64_t>();
}

const std::string& SettingsStore::get_text(std::string_view key) const {
    const Json& v = get(key);
    if (!v.is_string()) throw std::out_of_range("setting is not text: " + std::string(key));
    return v.get_ref<const std::string&>();
}

void SettingsStore::set(std::string_view key, const Json& value) {
    const SettingSpec* spec = find_spec(key);
    if (spec == nullptr || !allowed(*spec, value)) {
        throw RefusalError("Valor inválido para " + literal_form(Json(std::string(key))) + ": " + literal_form(value));
    }
    // Works on a copy: if the write throws, memory still holds the old values.
    Json next = values_;
    next[spec->key] = value;
    Json file = Json::object();
    file["schema"] = 1;
    for (const auto& [k, v] : next.items()) file[k] = v;
    storage::atomic_write_json(platform_, path_, file);
    values_ = std::move(next);
}

Json SettingsStore::snapshot() const {
    Json out = Json::object();
    out["schema"] = 1;
    for (const auto& [k, v] : values_.items()) out[k] = v;
    return out;
}

}  // namespace velqora
