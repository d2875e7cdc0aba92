#pragma once
// The session experiments: a fixed catalogue of opt-in, machine-wide changes, and the two pure
// functions every journal record of them is checked against. Nothing outside these tables can be
// analysed, applied or restored by the session journals.
//
// REGISTRY rows are values under HKEY_LOCAL_MACHINE (64-bit view) written by the elevated
// compare-and-set script; POWER rows are AC indices of a power plan (the DC index is never
// touched); SPECS holds the row shown for every key, the keys of the snapshot adapters included,
// in the order analyses list them; MANUAL holds guidance rows that are never applied.
//
// SessionTweaks is the durable journal of these experiments. The original is recorded before
// anything is written, a write happens only while the state still equals the analysed one, a
// record counts as applied only after a read-back equals its target, and restoration writes the
// original back only where the state is still the one the journal set (or, item by item, a mix of
// original and target). The records keep no time stamps.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/recovery/restart_tracker.hpp"
#include "velqora/state/journal.hpp"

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

// Whether `value` is a well-formed state of `key`; never throws. The adapters' keys (DNS, Windows
// choices, network adapter properties, machine experiments) are answered by their adapter.
bool valid_snapshot(std::string_view key, const Json& value);
// The target state for a valid original; AdjustmentError for an original that is not valid.
Json goal(std::string_view key, const Json& before);

// Refuses (AdjustmentError) a selection of ids of any kind ("session:", plain or "service:"
// names) in which a session row lists another selected id in its "exclusive_with": the two
// choices undo each other's reviewed target.
void refuse_exclusive_together(const std::vector<std::string>& ids);

// ---- the journal ----

// The three journals of the data folder, each with its own instance, backend and launcher: the
// game session's temporary changes, the gaming profiles' extra options, profile automation's.
inline constexpr const char* GAME_FILE = "game_session_tweaks.json";
inline constexpr const char* PROFILE_FILE = "profile_session_tweaks.json";
inline constexpr const char* AUTOMATIC_FILE = "automatic_session_tweaks.json";

// A larger journal file is invalid; every save stays within both.
inline constexpr std::size_t MAX_BYTES = 262144;
inline constexpr std::size_t MAX_RECORDS = 256;

// The journal's description: records {"id", "key", "before", "after", "state"} in a top-level
// list, every invariant checked on every read, checkpoints "session.*". A save that would pass
// a limit drops restored records, oldest first; one that still does not fit writes nothing.
const journal::Schema& journal_schema();

// A write that went through but whose read-back is not the target (Windows dropped it, or set
// something else): the journal answers it in its own words for the phase, apply or restoration.
class WriteUnconfirmed : public AdjustmentError {
public:
    using AdjustmentError::AdjustmentError;
};

// What the journal needs of the backend that checks, reads and writes the experiments
// (session_backend::Native; tests stand in their own).
class ExperimentBackend {
public:
    virtual ~ExperimentBackend() = default;
    // Refuses (AdjustmentError) when the experiment may not run on this machine now.
    virtual void check(std::string_view key) = 0;
    // The current snapshot; with `snapshot`, the plan, device or object it names is read.
    virtual Json read(std::string_view key, const Json* snapshot) = 0;
    // Writes `target` only while the state still equals `expected`; confirms by read-back
    // (WriteUnconfirmed when the state read back is not the target).
    virtual void write(std::string_view key, const Json& expected, const Json& target) = 0;
    // Refuses (AdjustmentError) an apply from `before` to `target` that needs a consent of its
    // own which is not open; asked before the record is saved, so a refusal leaves no trace.
    virtual void admit(std::string_view key, const Json& before, const Json& target) {
        (void)key, (void)before, (void)target;
    }

    // The read caches of one analysis on the calling thread, for as long as the object lives.
    virtual std::shared_ptr<void> analysis_scope() { return nullptr; }
    // The decisions of the adapter that owns `key` (snapshot_adapter.hpp).
    virtual bool partial_matches(std::string_view key, const Json& current, const Json& before, const Json& after) {
        (void)key, (void)current, (void)before, (void)after;
        return false;
    }
    virtual bool restore_matches(std::string_view key, const Json& current, const Json& before, const Json& after) {
        (void)key, (void)current, (void)before, (void)after;
        return false;
    }
    virtual bool restored_matches(std::string_view key, const Json& current, const Json& original) {
        (void)key;
        return journal::same_value(original, current);
    }
    virtual bool policy_conflict(std::string_view key, const Json& before) {
        (void)key, (void)before;
        return false;
    }
};

class SessionTweaks {
public:
    // Refuses a write by throwing AdjustmentError; called twice for every item of an apply.
    using Authorize = std::function<void()>;
    using Progress = std::function<void(const Json& rows)>;

    // The only writer of `path`. Without a backend, a session_backend::Native with its own
    // launcher, recording its helpers in the journal's folder. Restart-required changes are noted
    // with `restart` (the process's one tracker, when its owner keeps one), else with a tracker of
    // the journal's own. Nothing is read or written here.
    SessionTweaks(platform::Platform& platform, std::string path, std::shared_ptr<ExperimentBackend> backend = nullptr,
                  std::shared_ptr<restart_tracker::RestartTracker> restart = nullptr);
    ~SessionTweaks();
    SessionTweaks(const SessionTweaks&) = delete;
    SessionTweaks& operator=(const SessionTweaks&) = delete;

    const std::string& path() const { return path_; }
    ExperimentBackend& backend() { return *backend_; }
    // Where this journal's restart-required changes are noted (in the journal's folder); a
    // journal's own tracker is built at its first use.
    restart_tracker::RestartTracker& restart();
    // The restart notice key of `key`: the journal's full path, a colon and the key.
    std::string restart_key(std::string_view key) const;

    // The records, oldest first (an empty list for a missing file). A file that is too large, no
    // list, longer than MAX_RECORDS or breaks an invariant raises AdjustmentError "Histórico da
    // sessão inválido; preserve os originais." and is left as it is.
    Json read();
    // Copies of the records not restored, each with "name" ("session:" + key), "title" and
    // "restart_required". Reads the file only.
    Json pending();

    // One offer row per catalogue key in catalogue order, then the guidance rows (only without
    // `only`). `include_system` must be a boolean; `only`, null or a list of distinct keys (which
    // also brings in the rows kept for the network pages). `on_progress` gets the rows so far after
    // each key.
    Json analyze(const Json& include_system = true, const Json& only = Json(), const Progress& on_progress = {});
    // The game session's view: without the system-only rows.
    Json analyze_game();
    // What apply refuses of the whole selection before its first write: two exclusive choices
    // together, or a choice whose exclusive peer still has a record to restore. Reads the file.
    void preflight(const std::vector<std::string>& ids);
    // Applies the selected ids ("session:" + key) of `offers` one after another; a refusal or a
    // failure ends the apply with its error, items before it staying applied and recorded.
    Json apply(const Json& offers, const Json& selected, const Authorize& authorize = {});
    // Restores the live records newest first (those of the "session:" names in `selected`, or
    // all; with `power_only`, only the power-plan rows); one result row per record handled.
    Json restore(const std::optional<std::vector<std::string>>& selected = std::nullopt, bool power_only = false);

private:
    struct Owned;
    journal::Record& live_record(journal::Records& records, const std::string& id);
    // A restart-required change noted for the restart notices of the journal's folder, under the
    // journal's full path, a colon and the key.
    void note_restart(const std::string& key, const char* phase);
    Json restore_record(journal::Records& records, std::size_t index);

    platform::Platform& platform_;
    std::string path_;
    std::unique_ptr<Owned> owned_;
    std::shared_ptr<ExperimentBackend> backend_;
    std::shared_ptr<restart_tracker::RestartTracker> restart_;
    journal::Journal journal_;
    std::recursive_mutex lock_;
};

}  // namespace velqora::services::session_tweaks
