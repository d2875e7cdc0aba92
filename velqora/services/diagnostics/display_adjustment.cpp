/*
 * Tries a higher refresh rate on a single display and puts the old one back unless the change is
 * confirmed in time. A preview yields a short-lived offer; applying it puts the original mode on
 * file, launches a watcher process, waits for that process to report ready and only then switches.
 * The record moves from prepared to trial and ends as confirmed, restored or conflict. The
 * service, its timer thread and the watcher all work on that one file, and each reads and writes
 * it under a named mutex. The timer and the watcher can both undo an expired trial, so the way
 * back does not depend on the process that made the change.
 */
#include "velqora/services/diagnostics/display_adjustment.hpp"

#include <chrono>
#include <cmath>
#include <regex>

#include "velqora/base/errors.hpp"
#include "velqora/base/ids.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/unicode.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/platform/displays.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/mutex.hpp"
#include "velqora/platform/random.hpp"
#include "velqora/platform/system_info.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/diagnostics/display_analysis.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::display_adjustment {

namespace {

namespace display = platform::display;

constexpr const char* WATCHER_STEM = "Velqora-Recovery";
constexpr const char* WATCH_FLAG = "--display-watch";
// The order in which record_mode lays out a mode, and the members same_mode compares.
constexpr const char* MODE_MEMBERS[] = {"width", "height", "bpp", "hz", "interlaced"};
constexpr const char* STATES[] = {"prepared", "trial", "confirmed", "restored", "conflict", "failed"};

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.display"); }

// Both bounds are inclusive; a missing member, a fraction or a text gives false.
bool whole_in(const Json& mode, const char* name, std::int64_t low, std::int64_t high) {
    const auto it = mode.find(name);
    if (it == mode.end() || !jsonutil::is_whole(*it)) return false;
    const auto v = it->get<std::int64_t>();
    return v >= low && v <= high;
}

// NaN or infinity must not get into a record: a comparison such as wall_() >= deadline would then
// stay false and the trial would not expire by it.
bool finite_number(const Json& record, const char* name) {
    const auto it = record.find(name);
    return it != record.end() && it->is_number() && std::isfinite(it->get<double>());
}

// 32 lower-case hexadecimal digits, the form of the 16 random bytes preview draws.
bool valid_id(const Json& id) {
    if (!id.is_string()) return false;
    const auto& s = id.get_ref<const std::string&>();
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A missing or non-text member reads as empty, so a comparison with a state or an id fails quietly
// instead of throwing.
std::string text_of(const Json& record, const char* name) {
    const auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json mode_of(const platform::DisplayMode& m) {
    return Json{{"width", m.width},
                {"height", m.height},
                {"bpp", m.bits_per_pixel},
                {"hz", m.frequency},
                {"interlaced", (m.display_flags & display::INTERLACED) != 0}};
}

// The analysis's mode ({width, height, hz, bpp, interlaced}) in the record's member order.
Json record_mode(const Json& mode) {
    // Anything but an object goes through unchanged; valid_mode and same_mode turn it down later.
    if (!mode.is_object()) return mode;
    Json out = Json::object();
    for (const char* name : MODE_MEMBERS) {
        const auto it = mode.find(name);
        if (it != mode.end()) out[name] = *it;
    }
    // Unknown members are carried over rather than dropped, so that valid_mode, which wants
    // exactly five, still refuses a mode that has a sixth.
    for (const auto& [key, value] : mode.items()) {
        if (!out.contains(key)) out[key] = value;
    }
    return out;
}

Json result_row(bool done, const std::string& message) {
    return Json{{"title", TITLE}, {"status", done ? "done" : "failed"}, {"message", message}};
}

bool is_state(const Json& record, const char* state) { return text_of(record, "state") == state; }

// Whole numbers by value (signed or unsigned alike), booleans as booleans, nothing else.
bool same_kind_and_value(const Json& a, const Json& b) {
    if (jsonutil::is_whole(a) && jsonutil::is_whole(b)) return a == b;
    if (a.is_boolean() && b.is_boolean()) return a == b;
    return false;
}

}  // namespace

bool valid_mode(const Json& mode) {
    // The size of five together with the five named checks below rules out additional members.
    // Interlaced modes and colour depths other than 32 bits are refused.
    if (!mode.is_object() || mode.size() != 5) return false;
    if (!whole_in(mode, "width", 200, 16384) || !whole_in(mode, "height", 200, 16384) || !whole_in(mode, "bpp", 32, 32) ||
        !whole_in(mode, "hz", 2, 1000)) {
        return false;
    }
    const auto interlaced = mode.find("interlaced");
    return interlaced != mode.end() && interlaced->is_boolean() && !interlaced->get<bool>();
}

// Two valid modes that differ in nothing but hz, in either direction: 1920x1080 at 60 and at 144
// pass, 1920x1080 and 2560x1440 do not.
bool same_frame(const Json& before, const Json& after) {
    if (!valid_mode(before) || !valid_mode(after)) return false;
    for (const char* name : {"width", "height", "bpp", "interlaced"}) {
        if (before.at(name) != after.at(name)) return false;
    }
    return true;
}

// Looser than same_frame: the values need not be in valid_mode's ranges and additional members are
// ignored, but a member missing on either side, or on both, makes the modes different.
bool same_mode(const Json& a, const Json& b) {
    if (!a.is_object() || !b.is_object()) return false;
    for (const char* name : MODE_MEMBERS) {
        const auto x = a.find(name);
        const auto y = b.find(name);
        if (x == a.end() || y == b.end() || !same_kind_and_value(*x, *y)) return false;
    }
    return true;
}

// The whole text must match: \\.\DISPLAY1 and \\.\DISPLAY12 pass, while a third digit or anything
// after the number fails.
bool valid_device(const std::string& device) {
    static const std::regex form(R"(\\\\\.\\DISPLAY[0-9]{1,2})");
    return std::regex_match(device, form);
}

// Both read and write go through this check, which is why the rest of the code can take id,
// display, before, after, owner and the times from a record without testing them again. The ready
// flag is not covered, so its reader supplies a default.
bool valid_record(const Json& record) {
    if (!record.is_object()) return false;
    const auto schema = record.find("schema");
    if (schema == record.end() || !jsonutil::is_whole(*schema) || schema->get<std::int64_t>() != 1) return false;
    const std::string state = text_of(record, "state");
    if (std::find(std::begin(STATES), std::end(STATES), state) == std::end(STATES)) return false;
    if (!valid_id(record.value("id", Json())) || !valid_device(text_of(record, "display"))) return false;
    const Json before = record.value("before", Json());
    const Json after = record.value("after", Json());
    // same_frame has to come first: it proves that both modes are valid and thus that hz is there
    // to be read. The new rate must be strictly higher.
    if (!same_frame(before, after) || after["hz"].get<std::int64_t>() <= before["hz"].get<std::int64_t>()) return false;
    const auto owner = record.find("owner");
    if (owner == record.end() || !jsonutil::is_whole(*owner)) return false;
    return finite_number(record, "owner_start") && finite_number(record, "deadline");
}

// Processes that use the same record path arrive at the same mutex name. The hash keeps the path's
// backslashes out of the name, where Windows allows one only after the Local prefix, and gives it
// a fixed length.
std::string record_lock_name(const std::string& path) {
    return "Local\\Velqora.Display." + host::sha256_hex(storage::normal_path(path));
}

// ---- WindowsDisplay ----

platform::Displays& WindowsDisplay::api() {
    if (!compatibility::windows_context(platform_).supported) throw AdjustmentError(CLIENT_UNCONFIRMED);
    return platform_.displays();
}

Json WindowsDisplay::scan() { return display_analysis::DisplayAnalysis(platform_).scan(); }

platform::DisplayMode WindowsDisplay::native(const std::string& device) {
    // The name is checked before it reaches the system.
    if (!valid_device(device)) throw AdjustmentError(UNKNOWN_DEVICE);
    platform::Displays& displays = api();
    platform::DisplayMode mode;
    if (!displays.settings(unicode::utf16_from_utf8_replacing(device), display::CURRENT_SETTINGS, mode)) {
        throw AdjustmentError(CURRENT_UNCONFIRMED);
    }
    // A mode that reports driver-private data is refused here, so change never sends such a mode
    // back to the driver.
    if (mode.driver_extra != 0) throw AdjustmentError(DRIVER_PRIVATE);
    return mode;
}

Json WindowsDisplay::current(const std::string& device) { return mode_of(native(device)); }

// Works as a compare-and-set: the switch goes ahead only if the display is in the `before` mode at
// this moment, so a rate picked elsewhere in the meantime is not overwritten. With `test` the
// driver is only asked whether it would accept the mode.
void WindowsDisplay::change(const std::string& device, const Json& before, const Json& after, bool test) {
    if (!same_frame(before, after)) throw AdjustmentError(ONLY_FREQUENCY);
    // Besides reading the mode, native checks the device name and, through api, the Windows
    // context; the direct use of platform_.displays() below relies on that.
    platform::DisplayMode mode = native(device);
    if (!same_mode(mode_of(mode), before)) throw AdjustmentError(CHANGED_OUTSIDE);
    mode.frequency = after["hz"].get<std::uint32_t>();
    // Marks the frequency as the only member to apply, although the structure holds the whole
    // current mode.
    mode.fields = display::FIELD_FREQUENCY;
    const std::int32_t code =
        platform_.displays().change(unicode::utf16_from_utf8_replacing(device), mode, test ? display::CHANGE_TEST : 0);
    if (code != display::CHANGE_SUCCESSFUL) throw AdjustmentError(DRIVER_REFUSED);
    // A success code alone is not enough: the mode is read back. When this throws, the display may
    // already have switched, so the caller has to undo it, as trial_start does.
    if (!test && !same_mode(current(device), after)) throw AdjustmentError(CHANGE_UNCONFIRMED);
}

// ---- the lock ----

DisplayAdjustment::Lock::Lock(std::unique_ptr<platform::NamedMutex> held) : held_(std::move(held)) {}
DisplayAdjustment::Lock::Lock(Lock&& other) noexcept : held_(std::move(other.held_)) {}
DisplayAdjustment::Lock::~Lock() = default;

// Waits up to LOCK_WAIT_MS and tells a mutex that cannot be had at all from one that is merely
// busy.
DisplayAdjustment::Lock DisplayAdjustment::lock() {
    platform::GuardedMutex got = platform_.mutexes().wait_guarded(lock_name_, LOCK_WAIT_MS);
    if (got.outcome == platform::MutexWait::unavailable) throw AdjustmentError(LOCK_UNAVAILABLE);
    if (got.outcome != platform::MutexWait::acquired || !got.held) throw AdjustmentError(LOCK_BUSY);
    return Lock(std::move(got.held));
}

// Waits just as long as lock, but gives nothing instead of throwing, so that the polling loops can
// go round again.
std::optional<DisplayAdjustment::Lock> DisplayAdjustment::try_lock() {
    platform::GuardedMutex got = platform_.mutexes().wait_guarded(lock_name_, LOCK_WAIT_MS);
    if (got.outcome != platform::MutexWait::acquired || !got.held) return std::nullopt;
    return Lock(std::move(got.held));
}

// ---- the service ----

DisplayAdjustment::DisplayAdjustment(platform::Platform& platform, std::string path, Options options)
    : platform_(platform), path_(std::move(path)) {
    lock_name_ = record_lock_name(path_);
    backend_ = options.backend ? std::move(options.backend) : std::make_shared<WindowsDisplay>(platform_);
    wall_ = options.wall ? std::move(options.wall) : [this] {
        return std::chrono::duration<double>(platform_.clock().utc_now().time_since_epoch()).count();
    };
    monotonic_ = options.monotonic ? std::move(options.monotonic) : [this] { return platform_.clock().monotonic(); };
    pause_ = options.pause ? std::move(options.pause) : [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    launch_ = options.launch ? std::move(options.launch) : [this](const std::string& id) { return launch_guard(id); };
    // The own executable is looked up when a trial's watcher is launched, not at construction:
    // the window's start builds this service before its launch address is out.
    executable_ = options.executable;
    program_dir_ = options.program_dir;
    expiry_wait_ = std::move(options.expiry_wait);
    if (!expiry_wait_) {
        // True means the full time passed, false that shutdown cut it short: wait_for returns the
        // predicate's value, hence the negation. The predicate runs with timer_lock_ held, which
        // protects timer_cancelled_.
        expiry_wait_ = [this](double seconds, const std::function<bool()>& cancelled) {
            std::unique_lock guard(timer_lock_);
            return !timer_cv_.wait_for(guard, std::chrono::duration<double>(seconds), cancelled);
        };
    }
}

// The timer threads hold `this`, so they must have ended before the members go.
DisplayAdjustment::~DisplayAdjustment() { shutdown(); }

void DisplayAdjustment::shutdown() {
    {
        // The flag changes under the lock so that a waiting thread cannot miss the wake-up between
        // testing the flag and going to sleep.
        std::lock_guard guard(timer_lock_);
        timer_cancelled_ = true;
    }
    timer_cv_.notify_all();
    // The threads are moved out under the lock and joined without it: a timer needs timer_lock_ to
    // wake, so joining while holding it would deadlock. A second shutdown finds an empty list. A
    // timer cancelled this way does not run expire, and the record stays on file for the watcher.
    std::vector<std::thread> timers;
    {
        std::lock_guard guard(timer_lock_);
        timers.swap(timers_);
    }
    for (std::thread& t : timers) t.join();
}

// Nothing means there is no record. An unreadable or invalid one throws instead, so damage is not
// mistaken for a free slot and no new trial overwrites it.
std::optional<Json> DisplayAdjustment::read() {
    Json doc;
    try {
        doc = storage::read_json_strict(platform_, path_, Json(), RECORD_MAX_BYTES);
    } catch (const std::exception&) {
        throw AdjustmentError(UNREADABLE);
    }
    if (doc.is_null()) return std::nullopt;
    if (!valid_record(doc)) throw AdjustmentError(INVALID);
    return doc;
}

void DisplayAdjustment::write(const Json& record) {
    // Thrown outside the try block, so this error leaves as it is; failures inside it, the size
    // check included, reach the caller as UNWRITABLE.
    if (!valid_record(record)) throw InternalError("display record would not read back");
    try {
        const std::string text = jsonutil::dump_state(record);
        // The same limit as in read, so that what is written can also be read back.
        if (text.size() > RECORD_MAX_BYTES) throw InternalError("display record too large");
        storage::atomic_write_bytes(platform_, path_, text, RECORD_MAX_BYTES);
    } catch (const std::exception& e) {
        log()->warn("Registro do monitor não gravado: {}", logging::short_type_name(typeid(e)));
        throw AdjustmentError(UNWRITABLE);
    }
}

Json DisplayAdjustment::pending() {
    const Lock held = lock();
    const std::optional<Json> record = read();
    Json out = Json::array();
    // Confirmed and conflict records are listed too: for both, the original mode can still be put
    // back.
    if (!record || is_state(*record, "restored")) return out;
    out.push_back(Json{{"id", (*record)["id"]},
                       {"title", TITLE},
                       {"state", (*record)["state"]},
                       {"before_label", std::to_string((*record)["before"]["hz"].get<std::int64_t>()) + " Hz"},
                       {"before", (*record)["before"]},
                       {"after", (*record)["after"]}});
    return out;
}

// A failure, a busy lock included, counts as no.
bool DisplayAdjustment::has_prepared() {
    try {
        const Lock held = lock();
        const std::optional<Json> record = read();
        return record && is_state(*record, "prepared");
    } catch (const std::exception&) {
        return false;
    }
}

Json DisplayAdjustment::eligible(const Json& report) {
    // A missing member, null or a number does not pass for a boolean: "remote" must be present and
    // exactly false.
    const auto exactly = [&](const Json& object, const char* name, const Json& value) {
        if (!object.is_object()) return false;
        const auto it = object.find(name);
        return it != object.end() && same_kind_and_value(*it, value);
    };
    if (!report.is_object() || !exactly(report, "limited", false) || !exactly(report, "remote", false)) {
        throw AdjustmentError(NOT_ELIGIBLE);
    }
    const Json rows = report.value("displays", Json());
    if (!rows.is_array() || rows.size() != 1) throw AdjustmentError(NOT_ELIGIBLE);
    const Json& row = rows[0];
    if (!exactly(row, "primary", true) || !exactly(row, "active_monitor_count", 1) ||
        !exactly(row, "monitors_complete", true)) {
        throw AdjustmentError(NOT_ELIGIBLE);
    }
    return row;
}

// Takes an offer or a record, since both carry display, before and after. A fresh scan must show
// the same display in the same mode with the new rate still listed.
void DisplayAdjustment::revalidate(const Json& offer) {
    const Json row = [&] {
        try {
            return eligible(backend_->scan());
        } catch (const AdjustmentError&) {
            // Whatever the reason the display no longer qualifies, the caller learns that things
            // changed since the scan.
            throw AdjustmentError(CHANGED_SINCE_SCAN);
        }
    }();
    const Json rates = row.value("rates_same_resolution", Json::array());
    const Json hz = offer["after"].value("hz", Json());
    const bool listed = rates.is_array() && std::find(rates.begin(), rates.end(), hz) != rates.end();
    if (row.value("display", Json()) != offer.value("display", Json()) ||
        !same_mode(record_mode(row.value("current", Json())), offer["before"]) || !listed) {
        throw AdjustmentError(CHANGED_SINCE_SCAN);
    }
}

Json DisplayAdjustment::preview(const Json& report) {
    const Lock held = lock();
    // 1, 2.
    offer_.reset();
    const std::optional<Json> record = read();
    // A confirmed record blocks as well. After 60 to 120 Hz was confirmed, a new trial from 120 to
    // 144 would replace the record and lose the original 60.
    if (record && !is_state(*record, "restored")) throw AdjustmentError(RECORD_PENDING);
    // 3, 4, 5.
    const Json row = eligible(report.is_null() ? backend_->scan() : report);
    const Json before = record_mode(row.value("current", Json()));
    const Json rate = row.value("suggested_hz", Json());
    const Json rates = row.value("rates_same_resolution", Json::array());
    // valid_mode comes first because hz is read next. With 60 Hz current and rates 60 and 144, a
    // suggestion of 144 passes, while 60 or one not in the list does not.
    if (!valid_mode(before) || !jsonutil::is_whole(rate) || rate.get<std::int64_t>() <= before["hz"].get<std::int64_t>() ||
        !rates.is_array() || std::find(rates.begin(), rates.end(), rate) == rates.end()) {
        throw AdjustmentError(NO_HIGHER_RATE);
    }
    Json after = before;
    after["hz"] = rate;
    // Catches a suggested rate above the range valid_mode accepts.
    if (!valid_mode(after)) throw AdjustmentError(PROPOSAL_UNKNOWN);
    // 6.
    Json offer{{"id", utils::hex_token(platform_.random().bytes(16))},
               {"at", wall_()},
               {"display", row.value("display", Json())},
               {"before", before},
               {"after", after}};
    // Kept in memory only. The time of the offer stays here and is left out of the reply; apply
    // measures the age from it.
    offer_ = offer;
    return Json{{"id", offer["id"]}, {"display", offer["display"]}, {"before", before}, {"after", after}};
}

std::unique_ptr<platform::Launched> DisplayAdjustment::launch_guard(const std::string& id) {
    if (!platform_.system_info().is_windows()) throw AdjustmentError(ONLY_WINDOWS);
    const std::string executable = executable_.empty() ? platform_.processes().own_executable() : executable_;
    const std::string program_dir = program_dir_.empty() ? platform::path::parent(executable) : program_dir_;
    const std::string name = platform::path::file_name(executable);
    const auto dot = name.rfind('.');
    // The watcher takes its extension from the executable: next to app.exe it is
    // Velqora-Recovery.exe.
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    const std::string watcher = platform::path::join(platform::path::parent(executable), WATCHER_STEM + extension);
    // A failed look-up counts as not present and ends in HELPER_MISSING.
    bool present = false;
    try {
        const platform::FileStat st = platform_.fs().stat_nofollow(watcher);
        present = st.exists && !st.is_directory;
    } catch (const std::exception&) {
    }
    if (executable.empty() || !present) throw AdjustmentError(HELPER_MISSING);
    return platform_.processes().launch(watcher, {WATCH_FLAG, id}, program_dir);
}

Json DisplayAdjustment::apply(const Json& id, const Json& consent, const std::function<void()>& authorize) {
    // 1.
    if (!jsonutil::is_exactly_true(consent)) throw AdjustmentError(APPLY_CONSENT);
    std::string trial_id;
    {
        const Lock held = lock();
        // 2.
        const double age = offer_ ? wall_() - (*offer_)["at"].get<double>() : -1.0;
        // An age below zero stands for no offer, and also arises when the wall clock was set back
        // since the preview; both count as expired.
        if (!offer_ || !id.is_string() || (*offer_)["id"] != id || age < 0 || age > OFFER_SECONDS) {
            throw AdjustmentError(OFFER_EXPIRED);
        }
        // 3.
        const std::optional<Json> record = read();
        if (record && !is_state(*record, "restored")) throw AdjustmentError(PREVIOUS_RECORDED);
        // 4, 5, 6.
        if (authorize) authorize();
        const Json offer = *offer_;
        revalidate(offer);
        const std::string device = offer["display"].get<std::string>();
        if (!same_mode(backend_->current(device), offer["before"])) throw AdjustmentError(MONITOR_CHANGED);
        // Only a test: a refusal by the driver surfaces before there is a record or a watcher.
        backend_->change(device, offer["before"], offer["after"], true);
        // 7.
        const ProcessFacts own = own_identity(platform_);
        // The creation time goes on file next to the pid, because owner_alive needs both to
        // recognise this process.
        if (!(own.created > 0.0)) throw AdjustmentError(IDENTITY_UNCONFIRMED);
        // 8. The original is on file before anything changes.
        write(Json{{"id", offer["id"]},
                   {"display", offer["display"]},
                   {"before", offer["before"]},
                   {"after", offer["after"]},
                   {"schema", 1},
                   {"state", "prepared"},
                   {"owner", own.pid},
                   {"owner_start", own.created},
                   {"deadline", wall_() + TRIAL_SECONDS},
                   {"ready", false}});
        // An offer serves once; another attempt needs a new preview.
        offer_.reset();
        trial_id = offer["id"].get<std::string>();
    }
    // The lock is free from here on. The watcher needs it to set the ready flag, which trial_start
    // waits for.
    platform_.checkpoint("display.prepared");
    // 9.
    try {
        trial_start(trial_id, authorize);
    } catch (...) {
        // Kept so that the caller gets the original error, whatever happens during the clean-up.
        const std::exception_ptr failure = std::current_exception();
        try {
            const Lock held = lock();
            std::optional<Json> record = read();
            // Only this trial, and only while it is unsettled: trial_start may already have
            // restored it or marked it as a conflict.
            if (record && text_of(*record, "id") == trial_id &&
                (is_state(*record, "prepared") || is_state(*record, "trial"))) {
                (void)restore_locked(*record);
            }
        } catch (const std::exception& e) {
            log()->warn("Teste do monitor não foi desfeito aqui ({}); o vigia e a Restauração seguem com o registro.",
                        logging::short_type_name(typeid(e)));
        }
        std::rethrow_exception(failure);
    }
    // 10.
    return state();
}

void DisplayAdjustment::trial_start(const std::string& id, const std::function<void()>& authorize) {
    // 1.
    std::unique_ptr<platform::Launched> watcher = launch_(id);
    if (!watcher) throw AdjustmentError(WATCHER_DID_NOT_START);
    // 2.
    const double until = monotonic_() + READY_WAIT_SECONDS;
    for (;;) {
        // The lock lasts only for this if statement, so the watcher can have it during the pause
        // below.
        if (std::optional<Lock> held = try_lock()) {
            const std::optional<Json> record = read();
            if (record && text_of(*record, "id") == id && jsonutil::is_exactly_true(record->value("ready", Json()))) break;
        }
        // Looked at after the ready flag, so a watcher that ended early is reported at once
        // instead of after the full wait.
        if (watcher->exited()) throw AdjustmentError(WATCHER_DID_NOT_START);
        if (monotonic_() >= until) throw AdjustmentError(WATCHER_NOT_READY);
        pause_(READY_POLL_SECONDS);
    }
    // 3.
    {
        const Lock held = lock();
        // The lock was free since the ready flag was seen, so another process may have settled or
        // replaced the record. Reading it afresh also keeps the flag the watcher wrote.
        std::optional<Json> record = read();
        if (!record || text_of(*record, "id") != id || !is_state(*record, "prepared")) {
            throw AdjustmentError(TRIAL_CANCELLED);
        }
        // Asked again, and the display scanned again, because waiting for the watcher takes time.
        if (authorize) authorize();
        revalidate(*record);
        const std::string device = (*record)["display"].get<std::string>();
        backend_->change(device, (*record)["before"], (*record)["after"], true);
        (*record)["state"] = "trial";
        (*record)["deadline"] = wall_() + TRIAL_SECONDS;
        // On file before the switch: if the process dies between the two, the watcher finds a
        // trial and restore_locked copes with either mode. The deadline is renewed so that the
        // wait for the watcher does not shorten the trial.
        write(*record);
        platform_.checkpoint("display.trial");
        try {
            backend_->change(device, (*record)["before"], (*record)["after"], false);
        } catch (const AdjustmentError&) {
            (void)restore_locked(*record);
            throw;
        }
        platform_.checkpoint("display.changed");
    }
    // 4.
    start_expiry();
}

void DisplayAdjustment::start_expiry() {
    std::lock_guard guard(timer_lock_);
    // shutdown has already collected the threads by then; one added later would not be joined by
    // it.
    if (timer_cancelled_) return;
    timers_.emplace_back([this] {
        if (expiry_wait_(TRIAL_SECONDS, [this] { return timer_cancelled_; })) expire();
    });
}

// Once the record says confirmed, neither expire nor the watcher undoes the change.
Json DisplayAdjustment::confirm(const Json& id, const Json& consent, const std::function<void()>& authorize) {
    if (!jsonutil::is_exactly_true(consent)) throw AdjustmentError(CONFIRM_CONSENT);
    const Lock held = lock();
    std::optional<Json> record = read();
    // Reaching the deadline is already too late: with a deadline of 115.0, 114.9 is accepted and
    // 115.0 is not.
    if (!record || !id.is_string() || (*record)["id"] != id || !is_state(*record, "trial") ||
        wall_() >= (*record)["deadline"].get<double>()) {
        throw AdjustmentError(CONFIRM_LATE);
    }
    if (authorize) authorize();
    // The rate to be kept must be the one on the display now.
    if (!same_mode(backend_->current((*record)["display"].get<std::string>()), (*record)["after"])) {
        throw AdjustmentError(CONFIRM_CHANGED);
    }
    (*record)["state"] = "confirmed";
    write(*record);
    return state_of(record);
}

// The caller must hold the lock. For a trial from 60 to 144 Hz: at 144 the display is switched
// back, at 60 only the record is closed, and at 120, chosen by someone else, the display is left
// alone and the record becomes a conflict.
Json DisplayAdjustment::restore_locked(Json& record) {
    try {
        const std::string device = record["display"].get<std::string>();
        const Json now = backend_->current(device);
        if (same_mode(now, record["after"])) {
            // The recorded modes swap places, so change checks that the display still has the
            // trial rate before it goes back.
            backend_->change(device, record["after"], record["before"], false);
            platform_.checkpoint("display.reverted");
        } else if (!same_mode(now, record["before"])) {
            throw AdjustmentError(RESTORE_CONFLICT);
        }
        record["state"] = "restored";
        write(record);
        return result_row(true, RESTORED);
    } catch (const AdjustmentError& e) {
        // A refused switch or a failed write of the record ends here too. The original mode stays
        // on file, so a later restore can try again. If this second write fails, its error goes to
        // the caller.
        record["state"] = "conflict";
        write(record);
        return result_row(false, e.what());
    }
}

// Also undoes a confirmed change and retries a conflict; with nothing to undo the list is empty.
Json DisplayAdjustment::restore() {
    const Lock held = lock();
    std::optional<Json> record = read();
    Json out = Json::array();
    if (record && !is_state(*record, "restored")) out.push_back(restore_locked(*record));
    return out;
}

// Runs on the timer thread. State and deadline are checked again under the lock, so a timer left
// from an earlier trial does not cut a later one short.
void DisplayAdjustment::expire() {
    try {
        const Lock held = lock();
        std::optional<Json> record = read();
        if (record && (is_state(*record, "prepared") || is_state(*record, "trial")) &&
            wall_() >= (*record)["deadline"].get<double>()) {
            (void)restore_locked(*record);
        }
    } catch (const AdjustmentError&) {
    } catch (const platform::FsError&) {
    }
}

Json DisplayAdjustment::state_of(const std::optional<Json>& record) {
    if (!record) {
        return Json{{"state", "idle"}, {"id", nullptr}, {"seconds", 0}, {"before", nullptr}, {"after", nullptr}};
    }
    std::int64_t seconds = 0;
    if (is_state(*record, "trial")) {
        const double left = (*record)["deadline"].get<double>() - wall_();
        // Rounded up, so 0.2 seconds left shows as 1 and zero appears only when the time is over.
        seconds = left > 0 ? static_cast<std::int64_t>(std::ceil(left)) : 0;
    }
    return Json{{"state", (*record)["state"]},
                {"id", (*record)["id"]},
                {"seconds", seconds},
                {"before", (*record)["before"]},
                {"after", (*record)["after"]}};
}

Json DisplayAdjustment::state() {
    const Lock held = lock();
    return state_of(read());
}

// A pid alone is not enough, since Windows reuses it for later processes; the creation time must
// match as well. A failed query counts as not alive, which lets the callers go ahead and restore.
bool DisplayAdjustment::owner_alive(const Json& record) {
    try {
        const Json owner = record.value("owner", Json());
        if (!jsonutil::is_whole(owner) || owner.get<std::int64_t>() <= 0) return false;
        const std::optional<ProcessFacts> facts = process_identity(platform_, owner.get<std::uint32_t>());
        return facts && facts->created > 0.0 && facts->created == record["owner_start"].get<double>();
    } catch (const std::exception&) {
        return false;
    }
}

// Leaves the record alone while the process that made it is running; once that process is gone, so
// is its timer.
Json DisplayAdjustment::recover_previous() {
    const Lock held = lock();
    std::optional<Json> record = read();
    Json out = Json::array();
    if (!record || is_state(*record, "restored") || owner_alive(*record)) return out;
    out.push_back(restore_locked(*record));
    return out;
}

// The loop of the watcher process. It reports ready, then follows the record until it is settled
// or has to be undone.
void watch(DisplayAdjustment& service, const std::string& id) {
    // 1.
    {
        const DisplayAdjustment::Lock held = service.lock();
        std::optional<Json> record = service.read();
        // A trial cancelled or replaced before the watcher got the lock is not its concern.
        if (!record || text_of(*record, "id") != id || !is_state(*record, "prepared")) return;
        (*record)["ready"] = true;
        service.write(*record);
    }
    // 2, 3.
    double cutoff = service.monotonic_now() + WATCH_CUTOFF_SECONDS;
    bool seen_trial = false;
    for (;;) {
        // The lock of the previous round is already released here, which leaves the main process
        // room to write or confirm.
        service.pause(WATCH_POLL_SECONDS);
        // The main process may hold the lock across a scan and two mode changes: a round that
        // could not have it is simply tried again.
        std::optional<DisplayAdjustment::Lock> held = service.try_lock();
        if (!held) continue;
        std::optional<Json> record = service.read();
        // Confirmed, restored, in conflict, or another trial's record: there is nothing left to
        // watch.
        if (!record || text_of(*record, "id") != id || !(is_state(*record, "prepared") || is_state(*record, "trial"))) {
            return;
        }
        // The limit moves once, when the trial is first seen; without seen_trial each round would
        // push it further away.
        if (is_state(*record, "trial") && !seen_trial) {
            seen_trial = true;
            cutoff = service.monotonic_now() + TRIAL_SECONDS;
        }
        // Each of the three suffices: the owner is gone, the deadline has passed, or the monotonic
        // limit is reached.
        if (!service.owner_alive(*record) || service.wall_now() >= (*record)["deadline"].get<double>() ||
            service.monotonic_now() >= cutoff) {
            (void)service.restore_locked(*record);
            return;
        }
    }
}

}  // namespace velqora::services::display_adjustment
