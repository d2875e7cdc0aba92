/*
 * Resolves registry paths to one canonical place in the JSON state and reads or edits the tree
 * there. A path or a hive with a view first becomes a RegLocation, where HKCU and the 32-bit view
 * are already translated, so the tree functions deal with plain names below two roots. Name
 * lookups all use the same case-insensitive search. The pointers and references handed out point
 * into the state itself and must not be kept across changes to it.
 */
#include "velqora/platform/sim/reg_tree.hpp"

#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

// A linear scan, because the JSON object's own lookup is case-sensitive. Inserting without this
// search first could leave two spellings of one name side by side.
Json::iterator find_named(Json& object, const std::string& name) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (iequals(it.key(), name)) return it;
    }
    return object.end();
}

// Replaces a missing or non-object member with an empty object, so callers can descend without
// checks. Lookups pass through here too, which means even find_key may add an empty root to the
// state.
Json& root_node(Json& state, const std::string& root) {
    Json& registry = state["registry"];
    if (!registry.is_object()) registry = Json::object();
    Json& node = registry[root];
    if (!node.is_object()) node = Json::object();
    return node;
}

// Keys below HKLM\SOFTWARE that WOW64 shares between the two views (Windows 7 and later): the
// 32-bit view opens the very key the 64-bit view does, never a copy under WOW6432Node.
bool shared_between_views(const std::vector<std::string>& parts) {
    static const std::vector<std::vector<std::string_view>> shared = {
        {"Microsoft", "Windows", "CurrentVersion", "App Paths"},
    };
    for (const auto& key : shared) {
        // parts[0] is SOFTWARE, already tested by locate, so the listed names are compared from
        // parts[1]. App Paths itself has five parts and matches, as does anything below it; the
        // four parts ending in CurrentVersion do not.
        if (parts.size() < key.size() + 1) continue;
        bool within = true;
        for (std::size_t i = 0; i < key.size() && within; ++i) within = iequals(parts[i + 1], key[i]);
        if (within) return true;
    }
    return false;
}

}  // namespace

std::optional<RegLocation> parse_reg_path(std::string_view path, const std::string& user_sid) {
    const auto sep = path.find('\\');
    const std::string head = fold(path.substr(0, sep));
    const std::string_view rest = sep == std::string_view::npos ? std::string_view{} : path.substr(sep + 1);
    Hive hive{};
    if (head == "hklm" || head == "hkey_local_machine") {
        hive = Hive::hklm;
    } else if (head == "hkcu" || head == "hkey_current_user") {
        hive = Hive::hkcu;
    } else if (head == "hku" || head == "hkey_users") {
        hive = Hive::hku;
    } else {
        return std::nullopt;
    }
    // A written path is taken in the 64-bit view, so WOW6432Node appears only where the text names
    // it.
    return locate(hive, RegView::key64, rest, user_sid);
}

std::optional<RegLocation> locate(Hive hive, RegView view, std::string_view key, const std::string& user_sid) {
    auto parts = split_key(key);
    if (!parts) return std::nullopt;
    for (const auto& p : *parts) {
        // The length is counted in UTF-8 bytes, not characters.
        if (p.size() > 255 || !jsonutil::valid_utf8(p)) return std::nullopt;
    }
    RegLocation loc;
    switch (hive) {
        case Hive::hklm:
            loc.root = "HKLM";
            // In the 32-bit view, Software\Foo becomes Software\WOW6432Node\Foo, and SOFTWARE
            // alone becomes SOFTWARE\WOW6432Node. A path that already names the node is left as it
            // is, so it is not inserted twice.
            if (view == RegView::key32 && !parts->empty() && iequals((*parts)[0], "SOFTWARE") &&
                !(parts->size() >= 2 && iequals((*parts)[1], "WOW6432Node")) && !shared_between_views(*parts)) {
                parts->insert(parts->begin() + 1, "WOW6432Node");
            }
            break;
        case Hive::hkcu:
            loc.root = "HKU";
            // The SID becomes the first part, so HKCU\X and HKU\<SID>\X give the same location.
            parts->insert(parts->begin(), user_sid);
            break;
        case Hive::hku: loc.root = "HKU"; break;
    }
    loc.parts = std::move(*parts);
    return loc;
}

std::string location_text(const RegLocation& loc) {
    std::string out = loc.root;
    for (const auto& p : loc.parts) out += "\\" + p;
    return out;
}

// Folding makes different spellings of one key compare equal as strings.
std::string location_key(const RegLocation& loc) { return fold(location_text(loc)); }

// Compares whole parts, so SOFTWARE\Foobar is not within SOFTWARE\Foo as a text prefix test would
// say. An outer location without parts covers its whole root.
bool location_within(const RegLocation& inner, const RegLocation& outer) {
    if (inner.root != outer.root || inner.parts.size() < outer.parts.size()) return false;
    for (std::size_t i = 0; i < outer.parts.size(); ++i) {
        if (!iequals(inner.parts[i], outer.parts[i])) return false;
    }
    return true;
}

// Descends through one "keys" object for each part and stops at the first gap, without creating
// the missing key.
Json* find_key(Json& state, const RegLocation& loc) {
    Json* node = &root_node(state, loc.root);
    for (const auto& part : loc.parts) {
        auto keys = node->find("keys");
        if (keys == node->end() || !keys->is_object()) return nullptr;
        auto it = find_named(*keys, part);
        if (it == keys->end()) return nullptr;
        node = &*it;
    }
    return node;
}

Json& make_key(Json& state, const RegLocation& loc) {
    Json* node = &root_node(state, loc.root);
    for (const auto& part : loc.parts) {
        Json& keys = (*node)["keys"];
        if (!keys.is_object()) keys = Json::object();
        auto it = find_named(keys, part);
        if (it == keys.end()) {
            // Only a missing part takes the caller's spelling; an existing key is entered under
            // its stored name.
            keys[part] = Json::object();
            node = &keys[part];
        } else {
            node = &*it;
        }
    }
    return *node;
}

// Works from the parent, since an entry is erased through the object that holds it. A root has no
// parent here and is refused.
bool erase_key(Json& state, const RegLocation& loc) {
    if (loc.parts.empty()) return false;
    RegLocation parent = loc;
    parent.parts.pop_back();
    Json* node = find_key(state, parent);
    if (!node) return false;
    auto keys = node->find("keys");
    if (keys == node->end() || !keys->is_object()) return false;
    auto it = find_named(*keys, loc.parts.back());
    if (it == keys->end()) return false;
    keys->erase(it);
    return true;
}

Json* find_value(Json& key, const std::string& name) {
    auto values = key.find("values");
    if (values == key.end() || !values->is_object()) return nullptr;
    auto it = find_named(*values, name);
    // The end iterator must not be dereferenced, so a missing name becomes null first.
    return it == values->end() ? nullptr : &*it;
}

void put_value(Json& key, const std::string& name, Json value) {
    Json& values = key["values"];
    if (!values.is_object()) values = Json::object();
    auto it = find_named(values, name);
    if (it == values.end()) {
        values[name] = std::move(value);
    } else {
        *it = std::move(value);  // keeps the name's first spelling and its place
    }
}

// The "values" object stays in place even when its last entry goes.
bool erase_value(Json& key, const std::string& name) {
    auto values = key.find("values");
    if (values == key.end() || !values->is_object()) return false;
    auto it = find_named(*values, name);
    if (it == values->end()) return false;
    values->erase(it);
    return true;
}

}  // namespace velqora::platform::sim
