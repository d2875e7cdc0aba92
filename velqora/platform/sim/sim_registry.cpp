/*
 * Carries out registry calls on a tree of keys and values held as JSON in the machine state. Calls
 * run inside a store_.with_state callback: the hive, view and key become one location, access is
 * checked, and then the tree is read or changed. Reads and writes of values, and the creation and
 * removal of keys, also take armed faults on the way. The order of these steps is part of the
 * behaviour, as it decides which status wins and whether a fault is used up: a call refused for
 * access leaves its faults armed.
 */
#include "velqora/platform/sim/sim_registry.hpp"

#include <algorithm>

#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/reg_notation.hpp"
#include "velqora/platform/sim/reg_tree.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

constexpr std::size_t MAX_VALUE_NAME = 16383;

enum class Access { read, write };

// The SID that HKCU stands for when paths are resolved; empty when the state has no "user" object.
std::string user_sid(const Json& state) {
    const auto user = state.find("user");
    if (user == state.end() || !user->is_object()) return {};
    return user->value("sid", "");
}

bool elevated(const Json& state) {
    const auto it = state.find("elevated");
    return it == state.end() || !it->is_boolean() || it->get<bool>();
}

// Whether the image (or a test) set `mark` on `loc` or one of its ancestors; with `below`, on
// `loc` or a key below it instead (a whole-tree removal needs every key).
bool marked(Json& state, const RegLocation& loc, const std::string& mark, const std::string& sid,
            bool below = false) {
    const auto it = state.find("registry_access");
    if (it == state.end() || !it->is_array()) return false;
    for (const auto& entry : *it) {
        if (entry.value("access", "") != mark) continue;
        // A rule whose key cannot be parsed is skipped. A mark on HKCU\A normally covers HKCU\A\B,
        // as the location lies within the rule. With below the test is turned round: asking about
        // HKCU\A then finds a mark on HKCU\A\B.
        const auto rule = parse_reg_path(entry.value("key", ""), sid);
        if (rule && (below ? location_within(*rule, loc) : location_within(loc, *rule))) return true;
    }
    return false;
}

// Decides whether the program may read or write at a location. A "read_denied" mark blocks writing
// too, and it and "write_denied" apply even to an elevated program; the remaining rules concern
// writes alone.
bool allowed(Json& state, const RegLocation& loc, Access access) {
    const std::string sid = user_sid(state);
    if (marked(state, loc, "read_denied", sid)) return false;
    if (access == Access::read) return true;
    if (marked(state, loc, "write_denied", sid)) return false;
    // Only loaded hives live directly under the roots; nothing creates or writes there.
    if (loc.parts.empty()) return false;
    if (!elevated(state)) {
        // Without elevation the machine-wide hive can be read but not written.
        if (loc.root == "HKLM") return false;
        // A standard user writes only their own hive.
        const std::string& hive = loc.parts.front();
        // The first part of the location is the hive's name. For a user with SID S, keys under S
        // and S_Classes can be written, while those under .DEFAULT cannot.
        if (!iequals(hive, sid) && !iequals(hive, sid + "_Classes")) return false;
    }
    return true;
}

// Which faults target this value: "registry:<HIVE>\<key>\<name>", or the key itself for key ops.
bool value_target(const Fault& f, const RegLocation& loc, const std::string& name, const std::string& sid) {
    // The prefix is 9 characters long, which is what the substr below cuts off.
    if (f.target.rfind("registry:", 0) != 0) return false;
    const std::string text = f.target.substr(9);
    // The last backslash parts key from value name: "HKCU\A\B" is value B of key HKCU\A, and
    // "HKCU\A\" has an empty name, the default value.
    const auto sep = text.rfind('\\');
    if (sep == std::string::npos) return false;
    const auto key = parse_reg_path(text.substr(0, sep), sid);
    // Both keys are compared in the form location_key gives them, so different spellings of one
    // place can match.
    return key && location_key(*key) == location_key(loc) && iequals(text.substr(sep + 1), name);
}

bool key_target(const Fault& f, const RegLocation& loc, const std::string& sid) {
    if (f.target.rfind("registry:", 0) != 0) return false;
    const auto key = parse_reg_path(f.target.substr(9), sid);
    return key && location_key(*key) == location_key(loc);
}

// Takes a fail_write fault for a value, or for the key itself when name is null. Callers must mark
// the state dirty, since a used-up firing has to be stored.
std::optional<Fault> take_write_fault(Json& state, const RegLocation& loc, const std::string* name,
                                      const std::string& op) {
    const std::string sid = user_sid(state);
    return take_fault(state, "fail_write", [&](const Fault& f) {
        if (name) return (f.op.empty() || f.op == op) && value_target(f, loc, *name, sid);
        // A key operation needs an exact op. A fault without one is meant for values:
        // "registry:HKCU\A\B" then hits value B of HKCU\A, but not the creation or removal of a
        // key HKCU\A\B.
        return f.op == op && key_target(f, loc, sid);
    });
}

// A write that the system answers as done and drops.
bool write_ignored(Json& state, const RegLocation& loc, const std::string& name) {
    const std::string sid = user_sid(state);
    return take_fault(state, "ignore_write", [&](const Fault& f) { return value_target(f, loc, name, sid); }).has_value();
}

// The length counts bytes of UTF-8, so 16383 plain letters pass and 16384 do not. An empty name is
// accepted, as it stands for a key's default value.
bool name_ok(const std::string& name) { return name.size() <= MAX_VALUE_NAME && jsonutil::valid_utf8(name); }

}  // namespace

// Sets, replaces or clears the access mark of one key. Earlier marks on the same key are removed
// first, so a key has at most one, and an empty access stops after the removal. Unknown words and
// malformed keys throw before the list is touched.
void set_registry_access_in(Json& state, Hive hive, const std::string& key, const std::string& access) {
    if (!access.empty() && access != "read_denied" && access != "write_denied") {
        throw InternalError("unknown registry access: " + access);
    }
    const std::string sid = user_sid(state);
    const auto loc = locate(hive, RegView::key64, key, sid);
    if (!loc) throw InternalError("malformed registry key: " + key);
    Json& list = state["registry_access"];
    if (!list.is_array()) list = Json::array();
    // The index moves on just when nothing was erased, because an erase shifts the next entry into
    // the current place.
    for (std::size_t i = 0; i < list.size();) {
        const auto rule = parse_reg_path(list[i].value("key", ""), sid);
        if (rule && location_key(*rule) == location_key(*loc)) {
            list.erase(i);
        } else {
            ++i;
        }
    }
    if (!access.empty()) list.push_back(Json{{"key", location_text(*loc)}, {"access", access}});
}

RegRead SimRegistry::get(Hive hive, RegView view, const std::string& key, const std::string& name) {
    return store_.with_state([&](Json& state, bool& dirty) -> RegRead {
        const std::string sid = user_sid(state);
        const auto loc = locate(hive, view, key, sid);
        if (!loc || !name_ok(name)) return RegRead{RegStatus::error, {}};
        if (!allowed(state, *loc, Access::read)) return RegRead{RegStatus::access_denied, {}};
        // Taken before the lookup, so an armed read fault also hits a key or value that does not
        // exist.
        if (auto f = take_fault(state, "fail_read", [&](const Fault& x) { return value_target(x, *loc, name, sid); })) {
            dirty = true;
            return RegRead{fault_reg_status(*f), {}};
        }
        // Starts from the worst case: a found key turns it into value_missing, and a found value
        // into ok.
        RegRead out{RegStatus::key_missing, {}};
        if (Json* node = find_key(state, *loc)) {
            if (Json* v = find_value(*node, name)) {
                out = RegRead{RegStatus::ok, reg_value_from_json(*v, location_text(*loc) + "\\" + name)};
            } else {
                out.status = RegStatus::value_missing;
            }
        }
        // The result is already copied into out, so the change shows from the next read on: with 1
        // stored and a fault value of 2, this read gives 1 and the next one 2. It also applies
        // when nothing was found, and then creates the key and value.
        if (auto f = take_fault(state, "change_after_read",
                                [&](const Fault& x) { return value_target(x, *loc, name, sid); })) {
            dirty = true;
            // A null fault value deletes the registry value instead of replacing it.
            if (f->value.is_null()) {
                if (Json* node = find_key(state, *loc)) erase_value(*node, name);
            } else {
                const RegValue changed = reg_value_from_json(f->value, f->target);
                put_value(make_key(state, *loc), name, reg_value_to_json(changed));
            }
        }
        return out;
    });
}

// Writes a value and creates its key when that is missing. The name and value are checked before
// the state is entered, so malformed input uses up no fault.
RegStatus SimRegistry::set(Hive hive, RegView view, const std::string& key, const std::string& name,
                           const RegValue& value) {
    if (!name_ok(name) || !reg_value_valid(value)) return RegStatus::error;
    const Json stored = reg_value_to_json(value);
    return store_.with_state([&](Json& state, bool& dirty) {
        const auto loc = locate(hive, view, key, user_sid(state));
        if (!loc) return RegStatus::error;
        if (!allowed(state, *loc, Access::write)) return RegStatus::access_denied;
        // Set before the faults are tried, because using one up changes the state even when the
        // value stays as it was. Left unsaved, the same fault would fire again.
        dirty = true;
        // A failing write is tried before an ignored one: with both armed for this value, the
        // first call fails and the second answers ok but changes nothing.
        if (auto f = take_write_fault(state, *loc, &name, "set")) return fault_reg_status(*f);
        if (write_ignored(state, *loc, name)) return RegStatus::ok;
        put_value(make_key(state, *loc), name, stored);
        return RegStatus::ok;
    });
}

// Like set, but leaves a missing key missing: it answers key_missing where set would create the
// key.
RegStatus SimRegistry::set_existing(Hive hive, RegView view, const std::string& key, const std::string& name,
                                    const RegValue& value) {
    if (!name_ok(name) || !reg_value_valid(value)) return RegStatus::error;
    const Json stored = reg_value_to_json(value);
    return store_.with_state([&](Json& state, bool& dirty) {
        const auto loc = locate(hive, view, key, user_sid(state));
        if (!loc) return RegStatus::error;
        // As RegOpenKeyExW: a key that cannot be opened is denied, a missing one is missing,
        // and only then does the right to set values count.
        if (!allowed(state, *loc, Access::read)) return RegStatus::access_denied;
        if (!find_key(state, *loc)) return RegStatus::key_missing;
        if (!allowed(state, *loc, Access::write)) return RegStatus::access_denied;
        dirty = true;
        if (auto f = take_write_fault(state, *loc, &name, "set")) return fault_reg_status(*f);
        if (write_ignored(state, *loc, name)) return RegStatus::ok;
        // The key was found above in this same callback, so the pointer is not null here. It is
        // looked up again instead of being kept across the fault calls, which change the state.
        put_value(*find_key(state, *loc), name, stored);
        return RegStatus::ok;
    });
}

RegStatus SimRegistry::remove_value(Hive hive, RegView view, const std::string& key, const std::string& name) {
    if (!name_ok(name)) return RegStatus::error;
    return store_.with_state([&](Json& state, bool& dirty) {
        const auto loc = locate(hive, view, key, user_sid(state));
        if (!loc) return RegStatus::error;
        if (!allowed(state, *loc, Access::write)) return RegStatus::access_denied;
        // The fault comes before the lookup, so it fires even when the value is not there.
        if (auto f = take_write_fault(state, *loc, &name, "remove")) {
            dirty = true;
            return fault_reg_status(*f);
        }
        Json* node = find_key(state, *loc);
        // A missing key or value leaves the state unmarked, as nothing changed and no fault was
        // used.
        if (!node) return RegStatus::key_missing;
        if (!erase_value(*node, name)) return RegStatus::value_missing;
        dirty = true;
        return RegStatus::ok;
    });
}

// Creates a key or confirms one that exists; both answer ok. An existing key takes no create_key
// fault, as nothing is created.
RegStatus SimRegistry::create_key(Hive hive, RegView view, const std::string& key) {
    return store_.with_state([&](Json& state, bool& dirty) {
        const auto loc = locate(hive, view, key, user_sid(state));
        if (!loc) return RegStatus::error;
        if (find_key(state, *loc)) {
            // Opening an existing key for writing still needs the right to write it.
            return allowed(state, *loc, Access::write) ? RegStatus::ok : RegStatus::access_denied;
        }
        if (!allowed(state, *loc, Access::write)) return RegStatus::access_denied;
        // A location with a single part, such as HKEY_USERS\X, would be a hive of its own, which
        // is refused even to an elevated program.
        if (loc->parts.size() == 1) return RegStatus::access_denied;  // a new hive under a root
        dirty = true;
        if (auto f = take_write_fault(state, *loc, nullptr, "create_key")) return fault_reg_status(*f);
        make_key(state, *loc);
        return RegStatus::ok;
    });
}

RegStatus SimRegistry::remove_key(Hive hive, RegView view, const std::string& key) {
    return store_.with_state([&](Json& state, bool& dirty) {
        const std::string sid = user_sid(state);
        const auto loc = locate(hive, view, key, sid);
        if (!loc) return RegStatus::error;
        if (!allowed(state, *loc, Access::write)) return RegStatus::access_denied;
        if (loc->parts.size() <= 1) return RegStatus::access_denied;  // a hive is unloaded, not deleted
        if (!find_key(state, *loc)) return RegStatus::key_missing;
        // The removal takes the whole tree, so one denied key anywhere below refuses it before
        // anything is erased, and no half-removed tree is left behind.
        if (marked(state, *loc, "read_denied", sid, true) || marked(state, *loc, "write_denied", sid, true)) {
            return RegStatus::access_denied;
        }
        dirty = true;
        if (auto f = take_write_fault(state, *loc, nullptr, "remove_key")) return fault_reg_status(*f);
        erase_key(state, *loc);
        return RegStatus::ok;
    });
}

RegStatus SimRegistry::key_exists(Hive hive, RegView view, const std::string& key) {
    return store_.with_state([&](Json& state, bool&) {
        const auto loc = locate(hive, view, key, user_sid(state));
        if (!loc) return RegStatus::error;
        // Access is checked before the lookup, so a key under a "read_denied" mark answers
        // access_denied whether or not it exists.
        if (!allowed(state, *loc, Access::read)) return RegStatus::access_denied;
        return find_key(state, *loc) ? RegStatus::ok : RegStatus::key_missing;
    });
}

RegStatus SimRegistry::subkeys(Hive hive, RegView view, const std::string& key, Listing<std::string>& out,
                               std::size_t max_count) {
    // Emptied first, so a caller that reuses its listing does not find old entries in it after an
    // error.
    out = {};
    return store_.with_state([&](Json& state, bool&) {
        const auto loc = locate(hive, view, key, user_sid(state));
        if (!loc) return RegStatus::error;
        if (!allowed(state, *loc, Access::read)) return RegStatus::access_denied;
        Json* node = find_key(state, *loc);
        if (!node) return RegStatus::key_missing;
        std::vector<std::string> names;
        if (auto keys = node->find("keys"); keys != node->end() && keys->is_object()) {
            for (auto it = keys->begin(); it != keys->end(); ++it) names.push_back(it.key());
        }
        // Sorted before the cut, so a shortened list holds the first names in order: with keys C,
        // A, B and a limit of 2 it gives A and B, marked truncated.
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return name_less(a, b); });
        if (names.size() > max_count) {
            names.resize(max_count);
            out.truncated = true;
        }
        out.entries = std::move(names);
        return RegStatus::ok;
    });
}

// Lists a key's values in the order in which the state's JSON object yields them, without the
// sorting that subkeys does.
RegStatus SimRegistry::values(Hive hive, RegView view, const std::string& key,
                              Listing<std::pair<std::string, RegValue>>& out, std::size_t max_count) {
    out = {};
    return store_.with_state([&](Json& state, bool&) {
        const auto loc = locate(hive, view, key, user_sid(state));
        if (!loc) return RegStatus::error;
        if (!allowed(state, *loc, Access::read)) return RegStatus::access_denied;
        Json* node = find_key(state, *loc);
        if (!node) return RegStatus::key_missing;
        if (auto vals = node->find("values"); vals != node->end() && vals->is_object()) {
            for (auto it = vals->begin(); it != vals->end(); ++it) {
                // Checked before adding, so truncated means that at least one more value exists: 3
                // values with a limit of 3 are complete, while 4 give 3 entries and the mark.
                if (out.entries.size() == max_count) {
                    out.truncated = true;
                    break;
                }
                out.entries.emplace_back(it.key(), reg_value_from_json(it.value(), location_text(*loc) + "\\" + it.key()));
            }
        }
        return RegStatus::ok;
    });
}

}  // namespace velqora::platform::sim
