/*
 * Keeps a JSON file of changes that need a restart, each stamped with the identity of the boot it
 * was made in, and tells from it whether a restart is still due. An entry counts only while its
 * boot matches the current one, so a restart settles it without the file being touched.
 * BootIdentity works out the current identity once and RestartTracker compares it with the stored
 * ones through same_boot. Reads, changes and the identity share one process-wide lock, and a file
 * that fails validation raises an error before anything is written.
 */
#include "velqora/services/recovery/restart_tracker.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <typeinfo>

#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/tuning/machine_experiments.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::restart_tracker {

namespace {

auto logger() { return logging::get("velqora.restart"); }

// Ticks of LastBootUpTime as Windows PowerShell 5.1 gives them: [long], turned into a [string]
// before ConvertTo-Json so that the value is one JSON string whatever its size.
constexpr const char* LAST_BOOT_TEXT = R"PS(
$system = CimCmdlets\Get-CimInstance -ClassName Win32_OperatingSystem -ErrorAction Stop
$ticks = [string]$system.LastBootUpTime.ToUniversalTime().Ticks
Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $ticks -Compress
)PS";

// Built from the same last_boot_request that compute sends, so the registered script and the one
// that runs cannot differ.
const platform::ScriptRegistration LAST_BOOT_REGISTRATION(LAST_BOOT_SCRIPT, [] { return std::vector{last_boot_request()}; });

// The kernel's own boot id, for a machine that is not Windows.
constexpr const char* KERNEL_BOOT_ID = "/proc/sys/kernel/random/boot_id";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Digits only, so a sign, a space or an empty rest gives nothing, as does a number too large for
// 64 bits, which from_chars reports as an error. The result is therefore never negative.
std::optional<std::int64_t> uptime_seconds(std::string_view id) {
    if (!starts_with(id, UPTIME_PREFIX)) return std::nullopt;
    const std::string_view digits = id.substr(std::string_view(UPTIME_PREFIX).size());
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Counts characters, not bytes; text that is not valid UTF-8 counts as 0 and is refused like an
// empty one.
bool usable_boot(std::string_view value) {
    const std::size_t n = jsonutil::valid_utf8(value) ? text::characters(value) : 0;
    return n >= 1 && n <= MAX_BOOT_CHARACTERS;
}

std::string hex_digits(platform::Random& random, std::size_t count) {
    return random.text(count, "0123456789abcdef");
}

[[noreturn]] void invalid_file() { throw AdjustmentError(INVALID_FILE); }

// The size check makes the two members exact: an entry with an extra member is refused even when
// boot and phase are right.
bool valid_entry(const std::string& key, const Json& value) {
    if (!jsonutil::valid_utf8(key) || text::characters(key) > MAX_KEY_CHARACTERS) return false;
    if (!value.is_object() || value.size() != 2) return false;
    const auto boot = value.find("boot");
    const auto phase = value.find("phase");
    if (boot == value.end() || !boot->is_string() || phase == value.end() || !phase->is_string()) return false;
    const auto& p = phase->get_ref<const std::string&>();
    return p == PHASE_APPLY || p == PHASE_RESTORE;
}

// Measures the same dump that write stores, so the byte limit checked here is the one the file
// meets.
std::size_t written_size(const Json& document) { return jsonutil::dump_state(document).size(); }

bool within_limits(const Json& document) {
    return document.size() <= MAX_ENTRIES && written_size(document) <= MAX_FILE_BYTES;
}

// Throws when the member is missing or not a string, so it is meant for entries that valid_entry
// has accepted.
const std::string& text_member(const Json& entry, const char* name) { return entry.at(name).get_ref<const std::string&>(); }

}  // namespace

// Recursive because the tracker's methods hold it while boot_id calls BootIdentity::value, which
// takes it again on the same thread; a plain mutex would deadlock there.
std::recursive_mutex& lock() {
    static std::recursive_mutex mutex;
    return mutex;
}

bool confirmed_boot(std::string_view value) {
    return !value.empty() && value != UNKNOWN_BOOT && !starts_with(value, UNCONFIRMED_PREFIX);
}

// Unconfirmed identities match nothing, not even an equal text. When either side has the uptime
// form both must have it, so an uptime form and a tick count never match.
bool same_boot(std::string_view a, std::string_view b) {
    if (!confirmed_boot(a) || !confirmed_boot(b)) return false;
    if (starts_with(a, UPTIME_PREFIX) || starts_with(b, UPTIME_PREFIX)) {
        // Windows derives the boot time from the uptime, so two processes of one boot may read
        // it a second apart. An uptime form whose seconds do not parse is no boot of anything.
        const auto ua = uptime_seconds(a);
        const auto ub = uptime_seconds(b);
        if (!ua || !ub) return false;
        // The smaller is taken from the larger, so the order of the arguments does not matter:
        // 1000 and 1001 differ by 1 either way.
        return (*ua > *ub ? *ua - *ub : *ub - *ua) <= UPTIME_TOLERANCE_S;
    }
    return a == b;
}

platform::ScriptRequest last_boot_request() { return platform::script_request(LAST_BOOT_SCRIPT, LAST_BOOT_TEXT, Json()); }

// ---- boot identity ----

BootIdentity::BootIdentity(platform::Platform& platform, platform::Metrics& metrics, WriterTracking& tracking)
    : platform_(&platform), metrics_(&metrics), tracking_(&tracking) {}

// The first computed identity is kept for the life of the object, so its answers stay consistent.
// An unusable one is kept too, and later calls then throw again without a new query.
std::string BootIdentity::value() {
    std::lock_guard guard(lock());
    if (!kept_) kept_ = compute();
    if (!usable_boot(*kept_)) throw AdjustmentError(BOOT_NOT_CONFIRMED);
    return *kept_;
}

std::string BootIdentity::compute() {
    platform::Platform& platform = *platform_;
    if (!platform.system_info().is_windows()) {
        try {
            // The trim drops the line end that would otherwise become part of the identity. An
            // empty or unreadable file leads to UNKNOWN_BOOT, which confirmed_boot refuses.
            std::string id = text::trim_ascii(platform.fs().read_file(KERNEL_BOOT_ID, 256));
            if (!id.empty()) return id;
        } catch (const std::exception&) {
        }
        return UNKNOWN_BOOT;
    }
    try {
        const Json answer = machine_experiments::ps(platform, *tracking_, last_boot_request(), BOOT_QUERY_TIMEOUT_S);
        // An answer that is not a string, or has an unusable length, falls through to the metrics
        // just as a failed query does, but without the warning.
        if (answer.is_string() && usable_boot(answer.get_ref<const std::string&>())) return answer.get<std::string>();
    } catch (const std::exception& e) {
        logger()->warn("Consulta CIM da inicialização indisponível ({}); usando tempo de boot do sistema.",
                       logging::short_type_name(typeid(e)));
    }
    try {
        if (const auto boot = metrics_->boot_time()) {
            const double seconds =
                std::chrono::duration<double>(boot->time_since_epoch()).count();
            if (std::isfinite(seconds) && seconds > 0) {
                // Whole seconds only: 1700000000.9 is stored as 1700000000, while a reading of
                // 1700000001.1 gives 1700000001. That difference of 1 is left to the tolerance in
                // same_boot.
                return std::string(UPTIME_PREFIX) + std::to_string(static_cast<std::int64_t>(std::floor(seconds)));
            }
        }
    } catch (const std::exception&) {
        // Nothing known: the identity stays unconfirmed.
    }
    return std::string(UNCONFIRMED_PREFIX) + hex_digits(platform.random(), 32);
}

// ---- state ----

Json RestartState::json() const {
    return Json{{"required", required}, {"count", count}, {"restoration", restoration}, {"message", message}};
}

bool valid_file(const Json& document) {
    if (!document.is_object() || document.size() > MAX_ENTRIES) return false;
    for (const auto& [key, value] : document.items()) {
        if (!valid_entry(key, value)) return false;
    }
    // A document that cannot be serialised counts as invalid instead of passing the exception on.
    try {
        return written_size(document) <= MAX_FILE_BYTES;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- tracker ----

RestartTracker::RestartTracker(platform::Platform& platform, BootIdentity& boot, std::string data_dir)
    : platform_(platform), boot_(boot), data_dir_(std::move(data_dir)) {}

std::string RestartTracker::boot_id() { return boot_.value(); }

std::string RestartTracker::file_path(const std::optional<std::string>& directory) const {
    return platform::path::join(directory ? *directory : data_dir_, FILE_NAME);
}

// Both an unreadable file and one with a wrong shape end in the same INVALID_FILE error; only the
// first is logged.
Json RestartTracker::read(const std::string& path) {
    Json document;
    try {
        document = storage::read_json_strict(platform_, path, Json::object(), MAX_FILE_BYTES);
    } catch (const std::exception& e) {
        logger()->warn("Registro de reinicialização ilegível ({}).", logging::short_type_name(typeid(e)));
        invalid_file();
    }
    if (!valid_file(document)) invalid_file();
    return document;
}

void RestartTracker::write(const std::string& path, const Json& document) {
    storage::atomic_write_bytes(platform_, path, jsonutil::dump_state(document), MAX_FILE_BYTES);
}

void RestartTracker::changed(std::string_view key, std::string_view phase, const std::optional<std::string>& directory) {
    if (!jsonutil::valid_utf8(key) || text::characters(key) > MAX_KEY_CHARACTERS ||
        (phase != PHASE_APPLY && phase != PHASE_RESTORE)) {
        throw AdjustmentError(INVALID_CHANGE);
    }
    std::lock_guard guard(lock());
    const std::string path = file_path(directory);
    Json document = read(path);
    const std::string boot = boot_id();
    const std::string name(key);

    const auto existing = document.find(name);
    // Restoring what was applied in this same boot cancels out, so the entry just goes. If the
    // apply dates from an earlier boot, it has already taken effect and the restore is recorded as
    // a change of its own.
    const bool undone = phase == PHASE_RESTORE && existing != document.end() &&
                        same_boot(text_member(*existing, "boot"), boot) &&
                        text_member(*existing, "phase") == PHASE_APPLY;
    // Must follow the computation of undone, since erasing invalidates the iterator it reads.
    if (existing != document.end()) document.erase(name);
    if (!undone) {
        // Appended last, so the file's order is the order of the latest changes.
        document[name] = Json{{"boot", boot}, {"phase", std::string(phase)}};
        if (!within_limits(document)) {
            // Entries of other boots no longer count: they make room first, oldest first.
            std::vector<std::string> stale;
            // Keys are collected first because erasing during the iteration would invalidate it.
            for (const auto& [k, v] : document.items()) {
                if (!same_boot(text_member(v, "boot"), boot)) stale.push_back(k);
            }
            for (const auto& k : stale) {
                // Checked before each removal, so no more old entries go than the limits demand.
                if (within_limits(document)) break;
                document.erase(k);
            }
            // Thrown before write, so the file on disk keeps its former content.
            if (!within_limits(document)) throw AdjustmentError(FILE_FULL);
        }
    }
    write(path, document);
}

RestartState RestartTracker::state(const std::optional<std::string>& directory) {
    std::lock_guard guard(lock());
    const Json document = read(file_path(directory));
    const std::string boot = boot_id();
    RestartState s;
    for (const auto& [key, value] : document.items()) {
        if (!same_boot(text_member(value, "boot"), boot)) continue;
        ++s.count;
        if (text_member(value, "phase") == PHASE_RESTORE) s.restoration = true;
    }
    s.required = s.count > 0;
    // A single restore outweighs any number of applies: two applies and one restore of this boot
    // give a count of 3 and the restoration message.
    s.message = s.restoration ? MESSAGE_RESTORATION : s.required ? MESSAGE_APPLY : MESSAGE_NONE;
    return s;
}

// True as soon as one key has an apply entry of this boot; restores and entries of other boots do
// not count. The file is read before the keys are looked at, so an invalid one throws even for an
// empty list.
bool RestartTracker::pending_apply(const std::vector<std::string>& keys, const std::optional<std::string>& directory) {
    std::lock_guard guard(lock());
    const Json document = read(file_path(directory));
    const std::string boot = boot_id();
    for (const auto& key : keys) {
        const auto it = document.find(key);
        if (it != document.end() && text_member(*it, "phase") == PHASE_APPLY && same_boot(text_member(*it, "boot"), boot)) {
            return true;
        }
    }
    return false;
}

}  // namespace velqora::services::restart_tracker
