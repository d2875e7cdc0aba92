#pragma once
// The session experiments: a fixed catalogue of opt-in, machine-wide changes, and the two pure
// functions every journal record of them is checked against. Nothing outside these tables can be
// analysed, applied or restored by the session journals.
//
// REGISTRY rows are values under HKEY_LOCAL_MACHINE (64-bit view) written by the elevated
// compare-and-set script; POWER rows are AC indices of a power plan (the DC index is never
// touched); SPECS holds the row shown for every key, the keys of the snapshot adapters included,
// in the order analyses list them; MANUAL holds guidance rows that are never applied.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"

namespace velqora::services::session_tweaks {

inline constexpr const char* PROFILE = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
inline constexpr const char* DEFAULT_TIMING = "Ao abrir novamente o jogo ou componente";

// One value of a registry row. `allowed` lists the states the row may be found in (null: the
// value does not exist, which is restored by deleting it).
struct RegistryField {
    std::string name;
    Json target;
    std::vector<Json> allowed;
};
struct RegistryRow {
    std::string path;
    bool text = false;  // REG_SZ instead of REG_DWORD
    std::vector<RegistryField> fields;
};
// One AC index of the active plan.
struct PowerRow {
    std::string subgroup;
    std::string setting;
    std::int64_t target = 0;
    std::int64_t maximum = 0;
};

// Rows by key, in catalogue order.
template <class Row>
class Table {
public:
    using Entry = std::pair<std::string, Row>;

    Table() = default;
    explicit Table(std::vector<Entry> rows) : rows_(std::move(rows)) {}

    void add(std::string key, Row row) { rows_.emplace_back(std::move(key), std::move(row)); }
    const Row* find(std::string_view key) const {
        for (const auto& [k, row] : rows_) {
            if (k == key) return &row;
        }
        return nullptr;
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    std::size_t size() const { return rows_.size(); }
    auto begin() const { return rows_.begin(); }
    auto end() const { return rows_.end(); }

private:
    std::vector<Entry> rows_;
};

using RegistryTable = Table<RegistryRow>;
using PowerTable = Table<PowerRow>;
using SpecTable = Table<Json>;

// Built once, on first use.
const RegistryTable& REGISTRY();
const PowerTable& POWER();
const SpecTable& SPECS();
const SpecTable& MANUAL();

// A catalogue row: `title`, `description`, `timing` (DEFAULT_TIMING when not given), `optional`
// true, `recommended` false, `experimental` true, `default_enabled` false.
Json spec(std::string title, std::string description, std::optional<std::string> timing = std::nullopt);

// Which backend answers a key, tested in this order.
enum class Backend { dns, windows_choice, network_adapter, machine_experiment, power, registry, none };
Backend backend_of(std::string_view key);
// The keys of the machine-experiment adapter that are session experiments.
bool machine_experiment_key(std::string_view key);

// Whether `value` is a well-formed state of `key`; never throws. False for the keys whose adapter
// this build does not have (DNS providers, network adapter properties): they are listed but never
// offered.
bool valid_snapshot(std::string_view key, const Json& value);
// The target state for a valid original; AdjustmentError for an original that is not valid.
Json goal(std::string_view key, const Json& before);

}  // namespace velqora::services::session_tweaks
