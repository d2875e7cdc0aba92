#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora {

// One key of settings.json: its closed list of allowed values (all whole numbers or all texts)
// and its default.
struct SettingSpec {
    std::string key;
    std::vector<Json> allowed;
    Json default_value;
};

// The keys in the order they are written, `schema` (not validated, always 1) excluded.
const std::vector<SettingSpec>& setting_specs();

// The user's preferences in settings.json. Every key has a closed list of allowed values and a
// default; anything else in the file is ignored and dropped at the next write. No lock of its
// own: the bridge serialises changes.
class SettingsStore {
public:
    // Loads at once: defaults, then every valid value of the file. Loading never writes; a
    // damaged file is set aside by the tolerant read and the defaults stand.
    SettingsStore(platform::Platform& platform, std::string path);

    // The current value; a key outside the table is a programming error (std::out_of_range).
    const Json& get(std::string_view key) const;
    std::int64_t get_int(std::string_view key) const;
    const std::string& get_text(std::string_view key) const;

    // Writes the complete set with the new value, then takes it in memory. Refuses with
    // RefusalError "Valor inválido para '<key>': <value>" a key outside the table (`schema`
    // included), a value outside the key's list, or a value of another kind (true is not 1).
    // A failed write changes neither the file nor the memory and passes the error on.
    void set(std::string_view key, const Json& value);

    // Every value, `schema` first, in the written order.
    Json snapshot() const;
    const std::string& path() const { return path_; }

    // Whether `value` is one of the allowed values of `spec`, of the same kind.
    static bool allowed(const SettingSpec& spec, const Json& value);

private:
    platform::Platform& platform_;
    std::string path_;
    Json values_;  // key -> value, table order, without schema
};

// A value in the literal form used by refusal sentences: texts in single quotes (Python's repr),
// numbers in digits, true/false/null as True/False/None. Long forms are shortened.
std::string literal_form(const Json& value);

}  // namespace velqora
