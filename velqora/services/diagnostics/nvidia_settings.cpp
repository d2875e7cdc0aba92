/*
 * Reads and changes driver settings by calling NVAPI functions that are looked up by number in a
 * library loaded on first use. Both read and write work through in_session, which opens a session,
 * loads the settings into it, finds the base profile, runs the given body and destroys the
 * session. A write compares the present value with the expected one, sets or deletes it, saves,
 * and then reads it back in a second session. The library and its query pointer stay with the
 * object between calls, while sessions do not. Refusals and driver errors are thrown as
 * AdjustmentError.
 */
#include "velqora/services/diagnostics/nvidia_settings.hpp"

#include <cstring>

#include "velqora/base/errors.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/system_info.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services::nvidia_settings {

namespace {

using QueryInterface = void* (*)(std::uint32_t);
using Initialize = std::int32_t (*)();
using CreateSession = std::int32_t (*)(void** session);
using SessionCall = std::int32_t (*)(void* session);
using GetBaseProfile = std::int32_t (*)(void* session, void** profile);
using GetSetting = std::int32_t (*)(void* session, void* profile, std::uint32_t id, SettingRecord* setting);
using SetSetting = std::int32_t (*)(void* session, void* profile, SettingRecord* setting);
using DeleteSetting = std::int32_t (*)(void* session, void* profile, std::uint32_t id);
using SettingIdFromName = std::int32_t (*)(char16_t* name, std::uint32_t* id);

// Any status other than 0 throws, so a statement after a check runs only when the call succeeded.
// A status with a meaning of its own must be tested before it gets here.
void check(std::int32_t status) {
    if (status != 0) throw AdjustmentError(status_sentence(status));
}

std::unique_ptr<SettingRecord> zeroed_setting() {
    auto record = std::make_unique<SettingRecord>();
    std::memset(record.get(), 0, sizeof(SettingRecord));
    // The driver tells the record's layout from this field, so it must be set before the record is
    // passed: 12,320 bytes is 0x3020, joined with 0x10000 to give 0x13020.
    record->version = SETTING_VERSION;
    return record;
}

// The snapshot's id, when it is a setting id.
std::optional<std::uint32_t> id_of(const Json& snapshot) {
    if (!snapshot.is_object()) return std::nullopt;
    const auto it = snapshot.find("id");
    if (it == snapshot.end() || !jsonutil::is_whole(*it)) return std::nullopt;
    // A negative id is refused before the unsigned read below, where -1 would turn into a huge
    // number.
    if (it->is_number_integer() && it->get<std::int64_t>() < 0) return std::nullopt;
    const std::uint64_t v = it->get<std::uint64_t>();
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string status_sentence(std::int32_t status) {
    return "Driver NVIDIA não confirmou a operação NVAPI (" + std::to_string(status) + ").";
}

bool known_key(const std::string& key) {
    return key == "power" || key == "vsync" || key == "render_queue" || key == "low_latency";
}

std::uint32_t target_value(const std::string& key) {
    if (key == "power" || key == "render_queue" || key == "low_latency") return 1;
    if (key == "vsync") return VSYNC_FORCED_OFF;
    throw AdjustmentError(INVALID_KEY);
}

// The id is copied from the earlier snapshot rather than asked of the driver, so no library is
// needed here. Without an id in `before` it becomes null, which write refuses as an identity
// mismatch.
Json target(const std::string& key, const Json& before) {
    const std::uint32_t value = target_value(key);
    Json out = Json::object();
    out["id"] = before.is_object() && before.contains("id") ? before.at("id") : Json(nullptr);
    out["value"] = value;
    out["predefined"] = false;
    return out;
}

NVIDIA::NVIDIA(platform::Platform& platform, std::optional<std::string> library)
    : platform_(platform), library_path_(std::move(library)) {}

NVIDIA::~NVIDIA() = default;

void NVIDIA::load() {
    if (query_) return;
    // The library named by default is the 64-bit one, which only a process with 8-byte pointers
    // can load.
    if (!platform_.system_info().is_windows() || sizeof(void*) != 8) throw AdjustmentError(NEEDS_WINDOWS_X64);
    // System32 as the system names it, never a folder from the environment.
    const std::string path =
        library_path_ ? *library_path_ : platform::path::join(winutil::system32_directory(platform_), LIBRARY);
    platform::LibraryLoad loaded = platform_.libraries().load(path);
    if (!loaded.library) throw AdjustmentError(LIBRARY_MISSING);
    // Nothing is stored in the object until both the library and its entry point are found, so a
    // failure up to here leaves the next call free to try again.
    void* query = loaded.library->symbol(QUERY_INTERFACE);
    if (!query) throw AdjustmentError(FUNCTION_MISSING);
    // Ownership moves to the member because query_ and the addresses obtained through it point
    // into this library and are valid only while it stays loaded.
    library_ = std::move(loaded.library);
    // This must be set before the next line, since function() calls through it.
    query_ = query;
    check(reinterpret_cast<Initialize>(function(fn::initialize))());
}

// Asked of the library at every call: nothing of an earlier answer is kept.
void* NVIDIA::function(std::uint32_t id) {
    void* address = reinterpret_cast<QueryInterface>(query_)(id);
    if (!address) throw AdjustmentError(FUNCTION_MISSING);
    return address;
}

// Returns what the body returns. The session and profile handles are valid only while the body
// runs, so it must not keep them.
template <class Body>
auto NVIDIA::in_session(Body&& body) {
    load();
    Session s;
    check(reinterpret_cast<CreateSession>(function(fn::create))(&s.session));
    // From here the session is destroyed whatever happens; its status is not checked.
    struct Destroy {
        NVIDIA& self;
        void* session;
        ~Destroy() {
            // Looking up the destroy function can throw, and an exception leaving a destructor
            // that runs during another exception would end the process.
            try {
                reinterpret_cast<SessionCall>(self.function(fn::destroy))(session);
            } catch (...) {
            }
        }
    } destroy{*this, s.session};
    // A new session holds no settings until they are loaded, so this comes before the profile is
    // asked for.
    check(reinterpret_cast<SessionCall>(function(fn::load))(s.session));
    check(reinterpret_cast<GetBaseProfile>(function(fn::base))(s.session, &s.profile));
    return body(s);
}

// Three keys have fixed ids and need no driver; low_latency loads the library and can therefore
// fail with a driver error.
std::uint32_t NVIDIA::setting_id(const std::string& key) {
    if (key == "power") return POWER_ID;
    if (key == "vsync") return VSYNC_ID;
    if (key == "render_queue") return RENDER_QUEUE_ID;
    if (key != "low_latency") throw AdjustmentError(INVALID_KEY);
    load();
    // The function takes a buffer of fixed size, not just a pointer to a short text. The zero fill
    // also ends the name after the 16 characters copied into it.
    char16_t name[2048] = {};
    const std::u16string wanted = u"Low Latency Mode";  // LOW_LATENCY_NAME
    std::memcpy(name, wanted.data(), wanted.size() * sizeof(char16_t));
    std::uint32_t id = 0;
    check(reinterpret_cast<SettingIdFromName>(function(fn::find_id))(name, &id));
    return id;
}

Json NVIDIA::read_in(const Session& session, const std::string& key) {
    auto record = zeroed_setting();
    const std::uint32_t id = setting_id(key);
    const std::int32_t status =
        reinterpret_cast<GetSetting>(function(fn::get))(session.session, session.profile, id, record.get());
    Json out = Json::object();
    out["id"] = id;
    // A setting the profile does not hold is a valid answer, given as a null value with predefined
    // true. It is tested before check, which would throw on it.
    if (status == SETTING_NOT_FOUND) {
        out["value"] = nullptr;
        out["predefined"] = true;
        return out;
    }
    check(status);
    // The value is a union, so its number may be read only once the type is known to be DWORD.
    if (record->type != DWORD_TYPE) throw AdjustmentError(NOT_DWORD);
    out["value"] = record->current.number;
    out["predefined"] = record->predefined != 0;
    return out;
}

Json NVIDIA::read(const std::string& key) {
    if (!known_key(key)) throw AdjustmentError(INVALID_KEY);
    return in_session([&](const Session& s) { return read_in(s, key); });
}

// `expected` is the snapshot the caller believes is current and `target` the one wanted. If the
// profile holds something else by now, nothing is changed.
void NVIDIA::write(const std::string& key, const Json& expected, const Json& target) {
    if (!known_key(key)) throw AdjustmentError(INVALID_KEY);
    const auto target_id = id_of(target);
    const auto expected_id = id_of(expected);
    // Both snapshots must name the setting that the key stands for now. This matters for
    // low_latency, whose id comes from the driver and may differ from the one in a stored
    // snapshot.
    if (!target_id || !expected_id || *target_id != setting_id(key) || *expected_id != *target_id) {
        throw AdjustmentError(IDENTITY_MISMATCH);
    }
    const Json& value = target.contains("value") ? target.at("value") : Json(nullptr);
    // A null value also means going back to the predefined one, so the snapshot read from an unset
    // setting, with null and true, can be passed as the target to undo a change.
    const bool restore_predefined =
        jsonutil::is_exactly_true(target.value("predefined", Json(false))) || value.is_null();
    std::uint32_t number = 0;
    if (!restore_predefined) {
        // Only whole numbers from 0 to 4294967295 fit a DWORD; others are refused before a session
        // is opened, not cut down by the cast.
        if (!jsonutil::is_whole(value) || (value.is_number_integer() && value.get<std::int64_t>() < 0) ||
            value.get<std::uint64_t>() > 0xFFFFFFFFull) {
            throw AdjustmentError(IDENTITY_MISMATCH);
        }
        number = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
    in_session([&](const Session& s) {
        // The comparison uses the same session as the change, so both work on the same loaded copy
        // of the settings.
        if (!journal::same_value(expected, read_in(s, key))) throw AdjustmentError(PROFILE_CHANGED);
        if (restore_predefined) {
            // Deleting the user value gives the setting back its predefined one.
            check(reinterpret_cast<DeleteSetting>(function(fn::remove))(s.session, s.profile, *target_id));
        } else {
            auto record = zeroed_setting();
            record->id = *target_id;
            record->type = DWORD_TYPE;
            record->current.number = number;
            check(reinterpret_cast<SetSetting>(function(fn::set))(s.session, s.profile, record.get()));
        }
        // Until this call the change exists only in the session. An error before it leaves the
        // stored profile as it was, because the session is then destroyed unsaved.
        check(reinterpret_cast<SessionCall>(function(fn::save))(s.session));
        return 0;
    });
    // read opens a new session, so the value comes from what was saved and not from the copy just
    // changed.
    const Json after = read(key);
    if (!journal::same_value(target, after)) throw AdjustmentError(NOT_CONFIRMED);
}

}  // namespace velqora::services::nvidia_settings
