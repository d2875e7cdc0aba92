/*
 * Keeps a list of adjustment records in one JSON file, laid out as a bare list, a versioned object
 * or a single object according to a Schema. Journal::read loads the file and parse checks it into
 * Records; callers change those in memory, and Journal::write turns them back into a document,
 * trims it, checks it with parse again and stores it. Problems with the stored data reach the
 * caller as AdjustmentError carrying one of the schema's sentences, while misuse of Record or
 * Records by calling code throws std::logic_error. Journal, Records and Record hold only a pointer
 * to the Schema, so it must outlive them.
 */
#include "velqora/state/journal.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/base/calendar.hpp"

namespace velqora::journal {

namespace {

// The order must match the numeric values of State: state_name indexes this array with the enum
// value and state_named casts the index back. Stored files hold these words, so changing one makes
// existing records unreadable.
constexpr std::array<std::string_view, 5> STATE_NAMES = {"prepared", "applied", "restoring", "restored",
                                                         "not_applied"};

const char* const RECORDS = "records";
const char* const SCHEMA = "schema";

[[noreturn]] void refuse(const std::string& sentence) { throw AdjustmentError(sentence); }

// For the one-object form this is only a placeholder, since Records::document never saves it and
// demands exactly one record instead.
Json empty_document(const Schema& schema) {
    if (schema.form == Form::list) return Json::array();
    if (schema.form == Form::object) return Json::object();
    Json top = Json::object();
    top[SCHEMA] = 1;
    top[RECORDS] = Json::array();
    return top;
}

// The state of a stored record when it names one the schema accepts.
std::optional<State> accepted_state(const Schema& schema, const Json& record) {
    const auto it = record.find("state");
    // The type test has to come first, because get_ref throws when the value is not a string.
    if (it == record.end() || !it->is_string()) return std::nullopt;
    const auto state = state_named(it->get_ref<const std::string&>());
    if (!state || !schema.states.contains(*state)) return std::nullopt;
    return state;
}

// A missing or unknown state counts as unfinished, so the trimming functions never drop a record
// they cannot classify.
bool finished_json(const Schema& schema, const Json& record) {
    const auto it = record.find("state");
    if (it == record.end() || !it->is_string()) return false;
    const auto state = state_named(it->get_ref<const std::string&>());
    return state && schema.finished.contains(*state);
}

// Keeps the newest `keep` finished records, then every other record, each group in its order.
Json keep_newest_finished(const Schema& schema, const Json& records, std::size_t keep) {
    std::size_t finished = 0;
    for (const auto& r : records) finished += finished_json(schema, r) ? 1 : 0;
    // With 7 finished records and keep at 5, skip is 2, and the first two finished ones met are
    // left out; lists run oldest first, so those are the oldest.
    std::size_t skip = finished > keep ? finished - keep : 0;
    Json kept = Json::array();
    Json pending = Json::array();
    for (const auto& r : records) {
        if (!finished_json(schema, r)) {
            pending.push_back(r);
        } else if (skip > 0) {
            --skip;
        } else {
            kept.push_back(r);
        }
    }
    // Unfinished records move behind the finished ones even if they were older, but keep their
    // order among themselves, so newest_pending still finds the same one.
    for (auto& r : pending) kept.push_back(std::move(r));
    return kept;
}

// A save that stays above the limits with every finished record dropped.
class TooLarge : public std::runtime_error {
public:
    TooLarge() : std::runtime_error("the journal does not fit within its limits") {}
};

// Returns a reference into the document, so assigning to the result changes the document itself.
Json& record_list(const Schema& schema, Json& document) {
    return schema.form == Form::versioned ? document[RECORDS] : document;
}

// What dropping `record` from a list of two or more at `depth` saves: the line break and the
// indentation before it, its own text with its inner lines indented to that depth, and a comma.
std::size_t footprint(const Json& record, std::size_t depth) {
    const std::string text = jsonutil::dump_state(record);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // Assumes two spaces per level. A 40-character record with 3 inner line breaks at depth 2
    // gives 1 + 4 + 40 + 12 + 1 = 58.
    return 1 + 2 * depth + text.size() + lines * 2 * depth + 1;
}

// The stored bytes of `document`; with trim_to_fit, finished records are first dropped from it,
// oldest first, until its count and size are within the limits (TooLarge when they cannot be).
// The sizes of the records dropped are worked out from their own text, so the document is
// serialised once more per round, not once per record.
std::string fitted_bytes(const Schema& schema, Json& document) {
    std::string bytes = jsonutil::dump_state(document);
    if (!schema.trim_to_fit || schema.form == Form::object) return bytes;
    // Records of the versioned form sit inside the top object and its array, two levels deep; in a
    // bare list they are one level deep.
    const std::size_t depth = schema.form == Form::versioned ? 2 : 1;
    Json& list = record_list(schema, document);
    const auto over_count = [&] { return schema.max_records != 0 && list.size() > schema.max_records; };
    // Each round either drops at least one record or throws, so the loop ends. The new size is
    // measured afresh, and another round follows if the estimate fell short.
    while (over_count() || bytes.size() > schema.max_bytes) {
        std::size_t surplus = over_count() ? list.size() - schema.max_records : 0;
        std::size_t excess = bytes.size() > schema.max_bytes ? bytes.size() - schema.max_bytes : 0;
        Json kept = Json::array();
        bool dropped = false;
        for (auto& record : list) {
            if ((surplus > 0 || excess > 0) && finished_json(schema, record)) {
                const std::size_t saved = footprint(record, depth);
                // Both counters are unsigned and stop at zero rather than wrap. With excess 50 and
                // a record of 58, excess becomes 0, and later finished records stay unless surplus
                // still asks for one.
                excess = excess > saved ? excess - saved : 0;
                surplus = surplus > 0 ? surplus - 1 : 0;
                dropped = true;
                continue;
            }
            // Records are moved out of the old list, so after TooLarge the document is no longer
            // usable; write passes a local copy.
            kept.push_back(std::move(record));
        }
        if (!dropped) throw TooLarge();
        list = std::move(kept);
        bytes = jsonutil::dump_state(document);
    }
    return bytes;
}

// Counts unfinished records against the schema's limit.
class PendingCounter {
public:
    explicit PendingCounter(const Schema& schema) : schema_(schema) {}

    void add(const Json& record, bool finished) {
        if (finished || schema_.pending_limit == PendingLimit::none) return;
        // Unless the limit is per key and the schema supplies a key function, unfinished records
        // all share one key, so a second one is already surplus.
        const std::string key = schema_.pending_limit == PendingLimit::one_per_key && schema_.pending_key
                                    ? schema_.pending_key(record)
                                    : std::string();
        if (!keys_.insert(key).second) {
            surplus_ = true;
            // Checking each record refuses at once, before later records are looked at. Otherwise
            // the surplus is only noted until finish, so an invalid record further on is reported
            // first.
            if (schema_.pending_check == PendingCheck::each_record) refuse(schema_.sentences.surplus_pending);
        }
    }
    void finish() const {
        if (surplus_) refuse(schema_.sentences.surplus_pending);
    }

private:
    const Schema& schema_;
    std::set<std::string> keys_;
    bool surplus_ = false;
};

// Whole numbers by value, whether stored signed or unsigned (the JSON library takes -1 for the
// largest unsigned number when it compares the two kinds).
bool same_whole(const Json& a, const Json& b) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Json& signed_one = a.is_number_unsigned() ? b : a;
    const Json& unsigned_one = a.is_number_unsigned() ? a : b;
    const auto value = signed_one.get<std::int64_t>();
    // The sign is tested before the cast, so -1 never equals 18446744073709551615, while a signed
    // 5 equals an unsigned 5.
    return value >= 0 && static_cast<std::uint64_t>(value) == unsigned_one.get<std::uint64_t>();
}

// Equal sizes plus every key of one found in the other means the key sets match, so key order does
// not matter. Values go back through same_value, which applies its number rules at every depth.
bool same_object(const Json& a, const Json& b) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
}

}  // namespace

// A value outside the table throws std::out_of_range instead of reading past it.
std::string_view state_name(State state) { return STATE_NAMES.at(static_cast<std::size_t>(state)); }

std::optional<State> state_named(std::string_view name) {
    for (std::size_t i = 0; i < STATE_NAMES.size(); ++i) {
        if (STATE_NAMES[i] == name) return static_cast<State>(i);
    }
    return std::nullopt;
}

std::string stamp(platform::Clock& clock) { return calendar::utc_stamp(clock.utc_now()); }

bool same_value(const Json& recorded, const Json& current) {
    // Numbers are settled before the type comparison below, because signed and unsigned whole
    // numbers have different JSON types and would be called unequal there. As a result 1 and 1.0
    // differ, but 1 stored either way as a whole number matches.
    if (recorded.is_number_integer() && current.is_number_integer()) return same_whole(recorded, current);
    if (recorded.is_number_float() && current.is_number_float()) return recorded == current;
    if (recorded.is_number() || current.is_number()) return false;  // one whole, one fraction
    if (recorded.type() != current.type()) return false;
    if (recorded.is_object()) return same_object(recorded, current);
    if (recorded.is_array()) {
        return recorded.size() == current.size() &&
               std::equal(recorded.begin(), recorded.end(), current.begin(), [](const Json& a, const Json& b) {
                   return same_value(a, b);
               });
    }
    return recorded == current;
}

// ---------------------------------------------------------------------------------------------
// Record

Record::Record(const Schema& schema, Json json, std::string id, State state)
    : schema_(&schema), json_(std::move(json)), id_(std::move(id)), state_(state) {}

bool Record::finished() const { return schema_->finished.contains(state_); }

// Updates the cached state and the JSON field together, since finished reads the first and saving
// writes the second. Which state may follow which is not checked here.
void Record::set_state(State state) {
    if (!schema_->states.contains(state)) throw std::logic_error("state not accepted by this journal");
    state_ = state;
    json_["state"] = std::string(state_name(state));
}

// The id and state are also held outside the JSON, so writing them here would leave the two copies
// disagreeing.
void Record::set(const std::string& key, Json value) {
    if (key == "id" || key == "state") throw std::logic_error("a record's id and state are not set as fields");
    json_[key] = std::move(value);
}

void Record::erase(const std::string& key) {
    if (key == "id" || key == "state") throw std::logic_error("a record keeps its id and state");
    json_.erase(key);
}

// ---------------------------------------------------------------------------------------------
// Records

Records::Records(const Schema& schema) : schema_(&schema), top_(empty_document(schema)) {}

// Returns the first match, or null if there is none. The pointer goes stale once append or
// drop_finished changes the list.
Record* Records::find(std::string_view id) {
    for (auto& r : records_) {
        if (r.id() == id) return &r;
    }
    return nullptr;
}

const Record* Records::find(std::string_view id) const { return const_cast<Records*>(this)->find(id); }

Record* Records::newest_pending() {
    // Goes backwards because append adds at the end, so the last pending record is the newest.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (it->pending()) return &*it;
    }
    return nullptr;
}

const Record* Records::newest_pending() const { return const_cast<Records*>(this)->newest_pending(); }

// Checks only the shape, the state and the id. The schema's own record check, the pending limit
// and the size limits apply when write runs parse. The returned reference lasts until the list
// next changes.
Record& Records::append(Json record) {
    if (schema_->form == Form::object && !records_.empty()) {
        throw std::logic_error("a one-object journal holds one record");
    }
    const auto state = record.is_object() ? accepted_state(*schema_, record) : std::nullopt;
    const auto id = record.is_object() ? record.find("id") : record.end();
    if (!state || id == record.end() || !id->is_string()) refuse(schema_->sentences.invalid_record);
    // The id is copied out first because the next line moves the record it points into.
    std::string text = id->get<std::string>();
    records_.push_back(Record(*schema_, std::move(record), std::move(text), *state));
    return records_.back();
}

void Records::drop_finished() {
    records_.erase(std::remove_if(records_.begin(), records_.end(), [](const Record& r) { return r.finished(); }),
                   records_.end());
}

Json Records::document() const {
    if (schema_->form == Form::object) {
        if (records_.size() != 1) throw std::logic_error("a one-object journal is saved with its one record");
        return records_.front().json();
    }
    Json list = Json::array();
    for (const auto& r : records_) list.push_back(r.json());
    if (schema_->form == Form::list) return list;
    // Starting from the kept top object carries any extra top-level keys of the loaded file
    // through to the next save.
    Json top = top_;
    top[RECORDS] = std::move(list);
    return top;
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

Records parse(const Schema& schema, const Json& document) {
    const Sentences& say = schema.sentences;
    Records out(schema);
    const Json* list = &document;
    Json one;  // the one-object form's record as a list of one
    if (schema.form == Form::object) {
        if (!document.is_object()) refuse(say.invalid);
        // Wrapping the single record lets the loop below serve all three forms; the wrapper is
        // declared outside this branch because list still points to it there.
        one = Json::array({document});
        list = &one;
    } else if (schema.form == Form::versioned) {
        if (!document.is_object()) refuse(say.invalid);
        const auto version = document.find(SCHEMA);
        if (version == document.end() || !jsonutil::is_whole(*version) || *version != 1) refuse(say.invalid);
        const auto records = document.find(RECORDS);
        if (records == document.end() || !records->is_array()) refuse(say.invalid);
        list = &*records;
        out.top_ = document;
        // The records live in records_ from here on, so the copy in the top object is emptied and
        // document() fills it again.
        out.top_[RECORDS] = Json::array();
    } else if (!document.is_array()) {
        refuse(say.invalid);
    }
    // A max_records of 0 means no limit.
    if (schema.form != Form::object && schema.max_records != 0 && list->size() > schema.max_records) {
        refuse(say.invalid);
    }

    PendingCounter pending(schema);
    out.records_.reserve(list->size());
    for (const auto& record : *list) {
        if (!record.is_object()) refuse(say.invalid_record);
        const auto state = accepted_state(schema, record);
        if (!state) refuse(say.invalid_record);
        // Runs once the state is known to be accepted but before the id is checked, so its own
        // refusal takes precedence over a bad id.
        if (schema.check_record) schema.check_record(record);
        const auto id = record.find("id");
        if (id == record.end() || !id->is_string()) refuse(say.invalid_record);
        pending.add(record, schema.finished.contains(*state));
        out.records_.push_back(Record(schema, record, id->get<std::string>(), *state));
    }
    pending.finish();
    return out;
}

Json trimmed(const Schema& schema, const Json& document) {
    if (schema.form == Form::object) return document;
    const bool versioned = schema.form == Form::versioned;
    const Json& list = versioned ? document.at(RECORDS) : document;
    // A trim_above of 0 turns trimming off. With trim_above 200 and keep_finished 100, a list of
    // 201 with 3 unfinished drops 98 of its 198 finished records and leaves 103.
    if (schema.trim_above == 0 || list.size() <= schema.trim_above) return document;
    Json kept = keep_newest_finished(schema, list, schema.keep_finished);
    if (!versioned) return kept;
    Json out = document;
    out[RECORDS] = std::move(kept);
    return out;
}

Journal::Journal(platform::Platform& platform, std::string path, const Schema& schema)
    : platform_(platform), path_(std::move(path)), schema_(&schema) {}

std::optional<Json> Journal::read_document() {
    const Schema& schema = *schema_;
    try {
        jsonutil::ParseOptions options;
        // A one-object journal's record says by its own checks whether it can be used.
        options.reject_duplicates = schema.form != Form::object;
        options.max_bytes = schema.max_bytes;
        return storage::read_json_strict_optional(platform_, path_, options);
    } catch (const std::exception& e) {
        if (schema.log_unreadable) schema.log_unreadable(path_, e);
        refuse(schema.sentences.unreadable);
    }
}

Records Journal::read() {
    // No document gives an empty set of records, not an error. Refusals from parse pass to the
    // caller with their own sentences, as they arise outside read_document's try block.
    const auto document = read_document();
    // Valid JSON of another form reads, but is no journal (parse refuses it as invalid).
    if (!document) return Records(*schema_);
    return parse(*schema_, *document);
}

void Journal::write(const Records& records) {
    const Schema& schema = *schema_;
    try {
        // Trimming works on this copy, so the caller's Records still hold records that the saved
        // file has dropped.
        Json document = trimmed(schema, records.document());
        const std::string bytes = fitted_bytes(schema, document);
        // What this writer saves, its reader must take back: the same checks, the same limit.
        parse(schema, document);
        // Comes after the check, so a document that parse refuses never replaces the stored one.
        // Such a refusal is caught below and reported as unwritable.
        storage::atomic_write_bytes(platform_, path_, bytes, schema.max_bytes);
    } catch (const TooLarge& e) {
        if (schema.log_unwritable) schema.log_unwritable(path_, e);
        // TooLarge needs its own handler ahead of the general one, which would otherwise catch it
        // and lose this sentence. Schemas without a sentence for a full journal fall back to the
        // unwritable one.
        refuse(schema.sentences.full.empty() ? schema.sentences.unwritable : schema.sentences.full);
    } catch (const std::exception& e) {
        if (schema.log_unwritable) schema.log_unwritable(path_, e);
        refuse(schema.sentences.unwritable);
    }
}

// Joins the schema's name and the step with a dot, so name "sound" and step "saved" give
// "sound.saved".
void Journal::checkpoint(std::string_view step) {
    std::string name = schema_->name;
    name += '.';
    name += step;
    platform_.checkpoint(name);
}

// The qualifier is needed because a plain stamp here would find this member function and not the
// free one.
std::string Journal::stamp() const { return journal::stamp(platform_.clock()); }

}  // namespace velqora::journal
