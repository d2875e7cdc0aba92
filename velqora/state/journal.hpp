#pragma once
// The change journal every adjustment keeps: records of what was changed, each with its original,
// saved before Windows is touched and read back strictly, so that a damaged journal blocks its
// own operations instead of losing originals.
//
// A journal is described once by a Schema (file form, accepted and finished states, limits,
// trimming, the rule on pending records, its own record checks and sentences) and used through a
// Journal: `read` gives the records, the service changes them, `write` saves them. The reader and
// the writer run the same checks, so the writer never leaves a file its reader would refuse.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/clock.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::journal {

// Record states, stored as their names ("prepared", ...). A journal accepts some of them and
// counts some as finished (see Schema).
enum class State { prepared, applied, restoring, restored, not_applied };

std::string_view state_name(State state);
std::optional<State> state_named(std::string_view name);

class StateSet {
public:
    constexpr StateSet() = default;
    constexpr StateSet(std::initializer_list<State> states) {
        for (const State s : states) bits_ |= bit(s);
    }
    constexpr bool contains(State s) const { return (bits_ & bit(s)) != 0; }

private:
    static constexpr unsigned bit(State s) { return 1u << static_cast<unsigned>(s); }
    unsigned bits_ = 0;
};

// A journal time stamp: the UTC time as ISO-8601 with a six-digit fraction of a second (left out
// when the microseconds are zero) and the offset "+00:00".
std::string stamp(platform::Clock& clock);

// Whether a recorded value and a value read now are the same: kinds are kept apart exactly
// (1, 1.0, true and "1" are four different values; null is only null), numbers of one kind
// compare by value, objects by their members whatever their order, arrays item by item.
bool same_value(const Json& recorded, const Json& current);

enum class Form {
    versioned,  // {"schema": 1, "records": [...]}; other top-level members are kept as they are
    list,       // the records as the top-level list
    // The file is the one record itself, an object; no file is no record. Read with a repeated
    // member name allowed (the last one counts, in the first one's place), since the record's own
    // checks, not the parser, say whether it can be used; saved as exactly one record, each save
    // replacing the whole file. Limits on records, trimming and pending counts do not apply.
    object,
};

// The checkpoints of a change to a file that a one-object journal keeps the original of, passed
// through Journal::checkpoint in this order: the record saved "prepared" before the file is
// touched; the file replaced by its atomic rename, before it is read back and the record becomes
// applied; on restoration, the file back at its original, before the record is closed.
namespace step {
inline constexpr std::string_view prepared = "prepared";
inline constexpr std::string_view renamed = "renamed";
inline constexpr std::string_view closing = "closing";
}  // namespace step

enum class PendingLimit {
    none,          // any number of unfinished records
    one_per_file,  // at most one unfinished record in the file
    one_per_key,   // at most one unfinished record per Schema::pending_key
};

// When the pending limit is checked while reading: as each record is read (the first surplus
// record names the fault even when a later record is damaged), or once every record passed its
// own checks.
enum class PendingCheck { each_record, after_records };

// What the user reads when the journal cannot be used. Every sentence is the journal's own.
struct Sentences {
    std::string unreadable;      // the file could not be read or is not JSON
    std::string invalid;         // JSON of the wrong shape (top level, schema, records, limits)
    std::string invalid_record;  // a record that is not an object, has no known state or no text id
    std::string surplus_pending; // more unfinished records than the pending limit allows
    std::string unwritable;      // the save failed or was refused; nothing was replaced
    // A save that stays above the limits with every finished record dropped (Schema::trim_to_fit);
    // empty: the unwritable sentence.
    std::string full = {};
};

struct Schema {
    // Prefix of the checkpoints ("<name>.<step>").
    std::string name;
    Form form = Form::versioned;
    std::size_t max_bytes = storage::MAX_STATE_BYTES;
    // A file with more records is invalid; 0 for no limit.
    std::size_t max_records = 0;
    StateSet states;
    StateSet finished;
    // A save of more than `trim_above` records keeps the newest `keep_finished` finished records
    // (in their order) followed by every unfinished one (in its order); 0 for never.
    std::size_t trim_above = 0;
    std::size_t keep_finished = 0;
    // A save that would pass `max_records` or `max_bytes` drops finished records, oldest first,
    // until it fits; when it still does not fit, nothing is written (Sentences::full). Records
    // whose size varies (snapshots of devices, lists of files) cannot be kept within the byte
    // limit by counting records alone.
    bool trim_to_fit = false;
    PendingLimit pending_limit = PendingLimit::none;
    PendingCheck pending_check = PendingCheck::each_record;
    std::function<std::string(const Json& record)> pending_key;
    // The journal's own checks of one record, run after its state is known and before its id is
    // required; they refuse by throwing AdjustmentError with the journal's sentence.
    std::function<void(const Json& record)> check_record;
    Sentences sentences;
    // Log hooks, with the file's path and the failure, before the sentence is raised.
    std::function<void(const std::string& path, const std::exception& failure)> log_unreadable;
    std::function<void(const std::string& path, const std::exception& failure)> log_unwritable;
};

class Records;
// `document` read as a journal of `schema`: the checks of Journal::read after the parse.
Records parse(const Schema& schema, const Json& document);

// One record: the stored object, its member order kept, with its id and state read out.
class Record {
public:
    const std::string& id() const { return id_; }
    State state() const { return state_; }
    bool finished() const;
    bool pending() const { return !finished(); }

    const Json& json() const { return json_; }
    bool has(const std::string& key) const { return json_.contains(key); }
    const Json& at(const std::string& key) const { return json_.at(key); }

    // Changes keep the member's place; a new member goes last. "id" is fixed; "state" changes
    // only through set_state.
    void set_state(State state);
    void set(const std::string& key, Json value);
    void erase(const std::string& key);

private:
    friend class Records;
    friend Records parse(const Schema& schema, const Json& document);
    Record(const Schema& schema, Json json, std::string id, State state);

    const Schema* schema_;
    Json json_;
    std::string id_;
    State state_;
};

// The records of one read, oldest first, and the rest of the file as it was.
class Records {
public:
    explicit Records(const Schema& schema);

    std::vector<Record>::iterator begin() { return records_.begin(); }
    std::vector<Record>::iterator end() { return records_.end(); }
    std::vector<Record>::const_iterator begin() const { return records_.begin(); }
    std::vector<Record>::const_iterator end() const { return records_.end(); }
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    Record& operator[](std::size_t index) { return records_.at(index); }
    const Record& operator[](std::size_t index) const { return records_.at(index); }
    Record& back() { return records_.back(); }

    Record* find(std::string_view id);
    const Record* find(std::string_view id) const;
    // The newest unfinished record, or nullptr.
    const Record* newest_pending() const;
    Record* newest_pending();

    // Appends `record` (an object with a text "id" and an accepted "state", members in the order
    // they are to be stored); raises AdjustmentError with the invalid-record sentence otherwise. A
    // one-object journal holds one record: a second is a logic_error (a new record goes into
    // fresh Records).
    Record& append(Json record);
    // Drops the finished records (a journal that needs room for new ones).
    void drop_finished();

    // The file's content: the form of the schema with these records (the one-object form: the
    // record itself, a logic_error without one).
    Json document() const;

private:
    friend Records parse(const Schema& schema, const Json& document);
    const Schema* schema_;
    Json top_;  // versioned form: the top-level object as read, its "records" left empty
    std::vector<Record> records_;
};

class Journal {
public:
    // `schema` must outlive the journal. Nothing is read or written here.
    Journal(platform::Platform& platform, std::string path, const Schema& schema);

    const std::string& path() const { return path_; }
    const Schema& schema() const { return *schema_; }

    // The strict read: a missing file is an empty journal; a file that cannot be read or parsed,
    // has the wrong shape or a record that fails its checks raises AdjustmentError with the
    // schema's sentence and is left exactly as it is. The one-object form gives no record or one;
    // a top level that is not an object is the invalid sentence.
    Records read();
    // The file as the strict read parses it, before its form or its records are checked: nothing
    // when it is missing; a file that cannot be read or parsed raises the unreadable sentence. For
    // a caller that looks at what a journal names without using its records (a one-object
    // journal standing in for a lost location file).
    std::optional<Json> read_document();
    // Saves `records` trimmed by the schema, after checking the result as the reader would, with
    // an atomic write. `records` itself is left whole, so positions in it stay valid through an
    // operation and every save of it trims the same way. A refusal or a failed write raises
    // AdjustmentError with the unwritable sentence (the full sentence for a save that cannot fit);
    // the file then keeps its previous content. A one-object journal saves exactly one record.
    void write(const Records& records);

    // The platform's checkpoint "<schema name>.<step>": a named point between two steps of a
    // change, where the simulated machine can end the process.
    void checkpoint(std::string_view step);
    std::string stamp() const;

private:
    platform::Platform& platform_;
    std::string path_;
    const Schema* schema_;
};

// `document` as a save would store it (trimmed), unchecked: for callers that hold the document.
Json trimmed(const Schema& schema, const Json& document);

}  // namespace velqora::journal
