// A stand-in for the NVIDIA driver's NVAPI library: nvapi_QueryInterface over a small settings
// model (VELQORA_FAKE_NVAPI names it). The model:
//   {"settings": {"<id>": {"type": 0, "predefined": <DWORD>, "user": <DWORD>}},
//    "names": {"Low Latency Mode": <id>}, "missing": [<interface id>], "status": {"<call>": <status>},
//    "hang": "<call>", "print": "<text>"}
// A setting without "user" reads its predefined value (flagged predefined), and without either
// is not set (-160). Changes go to the session's copy and reach the model at save. The setting
// record is read and written at NVAPI's byte offsets, so a record laid out otherwise is caught.
#include <cstdint>
#include <cstring>
#include <string>

#include "fake_model.hpp"

namespace {

constexpr const char* MODEL = "VELQORA_FAKE_NVAPI";
constexpr std::int32_t OK = 0;
constexpr std::int32_t NOT_FOUND = -160;
constexpr std::int32_t INCOMPATIBLE_VERSION = -9;
constexpr std::int32_t INVALID_ARGUMENT = -5;

// NVAPI's setting record: its size and where each field lies.
constexpr std::size_t RECORD_SIZE = 12320;
// The gap from 4 to 4100 is 4096 bytes, room for a name of 2048 UTF-16 units. The current value
// starts at 8220 and its field runs to the end of the record, 4100 bytes later, of which the first
// four are used here.
constexpr std::size_t AT_VERSION = 0, AT_ID = 4100, AT_TYPE = 4104, AT_PREDEFINED = 4112, AT_CURRENT = 8220;
// The record's size in the low 16 bits and the version number 1 above them: 12320 is 0x3020, so
// the caller must write 0x13020.
constexpr std::uint32_t RECORD_VERSION = RECORD_SIZE | 0x10000;

// Only the addresses of these two serve, as the handles given to the caller; their values are not
// read.
int session_token, profile_token;
bool session_open = false;
// The one session's working copy. Setting and deleting change it in memory, and the model file
// sees nothing of that until save_settings.
fake_model::Json session_settings;

// Copies the bytes, so the record needs no particular alignment or type.
std::uint32_t at(const void* record, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, static_cast<const char*>(record) + offset, 4);
    return v;
}

void put(void* record, std::size_t offset, std::uint32_t v) { std::memcpy(static_cast<char*>(record) + offset, &v, 4); }

// The model's forced status of a call, else `otherwise`.
std::int32_t outcome(const fake_model::Json& model, const std::string& name, std::int32_t otherwise = OK) {
    // Logged before a possible hang, so the call that blocked is the last line in the log.
    fake_model::log(MODEL, name);
    fake_model::before_call(model, name);
    const auto status = model.value("status", fake_model::Json::object());
    if (status.contains(name)) return status.at(name).get<std::int32_t>();
    return otherwise;
}

// The default argument lets calls that take no profile use the same check. It fails for a foreign
// handle and also for the right one after destroy_session.
bool our_session(void* session, void* profile = &profile_token) {
    return session == &session_token && session_open && profile == &profile_token;
}

std::int32_t initialize() { return outcome(fake_model::load(MODEL), "initialize"); }

std::int32_t create_session(void** session) {
    const std::int32_t s = outcome(fake_model::load(MODEL), "create");
    if (s != OK) return s;
    session_open = true;
    // A new session starts empty: until load_settings has run, each setting reads as not found.
    session_settings = fake_model::Json::object();
    *session = &session_token;
    return OK;
}

std::int32_t destroy_session(void* session) {
    const std::int32_t s = outcome(fake_model::load(MODEL), "destroy");
    if (session != &session_token) return INVALID_ARGUMENT;
    // Closed even when the model forces a failure status, so the handle is refused afterwards and
    // unsaved changes can't be reached.
    session_open = false;
    return s;
}

std::int32_t load_settings(void* session) {
    const auto model = fake_model::load(MODEL);
    const std::int32_t s = outcome(model, "load");
    if (s != OK) return s;
    if (!our_session(session)) return INVALID_ARGUMENT;
    // Replaces the working copy, so changes not saved before a second load are lost.
    session_settings = model.value("settings", fake_model::Json::object());
    return OK;
}

std::int32_t save_settings(void* session) {
    auto model = fake_model::load(MODEL);
    const std::int32_t s = outcome(model, "save");
    if (s != OK) return s;
    if (!our_session(session)) return INVALID_ARGUMENT;
    // The model was read anew above, so names, forced statuses and the other keys are written back
    // unchanged.
    model["settings"] = session_settings;
    fake_model::store(MODEL, model);
    return OK;
}

std::int32_t base_profile(void* session, void** profile) {
    const std::int32_t s = outcome(fake_model::load(MODEL), "base");
    if (s != OK) return s;
    if (!our_session(session)) return INVALID_ARGUMENT;
    *profile = &profile_token;
    return OK;
}

std::int32_t get_setting(void* session, void* profile, std::uint32_t id, void* record) {
    const std::int32_t s = outcome(fake_model::load(MODEL), "get " + std::to_string(id));
    if (s != OK) return s;
    if (!our_session(session, profile)) return INVALID_ARGUMENT;
    // The caller has to fill in the version before reading, not just before writing.
    if (at(record, AT_VERSION) != RECORD_VERSION) return INCOMPATIBLE_VERSION;
    const std::string key = std::to_string(id);
    if (!session_settings.contains(key)) return NOT_FOUND;
    const auto& setting = session_settings.at(key);
    const bool user = setting.contains("user");
    if (!user && !setting.contains("predefined")) return NOT_FOUND;
    put(record, AT_ID, id);
    put(record, AT_TYPE, setting.value("type", 0u));
    put(record, AT_PREDEFINED, user ? 0u : 1u);
    // A user value hides the predefined one: {"predefined": 0, "user": 1} reads as 1 with the
    // predefined flag 0, and without "user" as 0 with the flag 1.
    put(record, AT_CURRENT, setting.at(user ? "user" : "predefined").get<std::uint32_t>());
    return OK;
}

std::int32_t set_setting(void* session, void* profile, void* record) {
    const std::uint32_t id = at(record, AT_ID);
    const std::int32_t s = outcome(fake_model::load(MODEL),
                                   "set " + std::to_string(id) + " " + std::to_string(at(record, AT_CURRENT)));
    if (s != OK) return s;
    if (!our_session(session, profile)) return INVALID_ARGUMENT;
    if (at(record, AT_VERSION) != RECORD_VERSION) return INCOMPATIBLE_VERSION;
    // Indexing adds a null entry for an id not seen before. It is made an object because value()
    // throws on null; with no type of its own it counts as type 0, so a record of another type is
    // refused.
    auto& setting = session_settings[std::to_string(id)];
    if (setting.is_null()) setting = fake_model::Json::object();
    if (setting.value("type", 0u) != at(record, AT_TYPE)) return INVALID_ARGUMENT;
    // The predefined value stays beside it, which is what lets delete_setting bring it back.
    setting["user"] = at(record, AT_CURRENT);
    return OK;
}

std::int32_t delete_setting(void* session, void* profile, std::uint32_t id) {
    const std::int32_t s = outcome(fake_model::load(MODEL), "delete " + std::to_string(id));
    if (s != OK) return s;
    if (!our_session(session, profile)) return INVALID_ARGUMENT;
    const std::string key = std::to_string(id);
    // Drops just the user's value. A setting that is unknown or has no user value is left as it
    // is, and the call still succeeds.
    if (session_settings.contains(key)) session_settings[key].erase("user");
    return OK;
}

std::int32_t setting_id_from_name(const char16_t* name, std::uint32_t* id) {
    std::string text;
    // Reads at most 2048 units, the room NVAPI gives a name, and turns each unit outside ASCII
    // into "?". A name with such characters is therefore looked up, and logged, in that form.
    for (std::size_t i = 0; i < 2048 && name[i] != 0; ++i) text += static_cast<char>(name[i] < 0x80 ? name[i] : '?');
    const auto model = fake_model::load(MODEL);
    const std::int32_t s = outcome(model, "find_id " + text);
    if (s != OK) return s;
    const auto names = model.value("names", fake_model::Json::object());
    if (!names.contains(text)) return NOT_FOUND;
    *id = names.at(text).get<std::uint32_t>();
    return OK;
}

// The caller casts the pointer to the signature it expects for the id, so each function above must
// keep its parameters in step with NVAPI's. An id not listed gives null.
void* address_of(std::uint32_t id) {
    switch (id) {
        case 0x0150E828: return reinterpret_cast<void*>(&initialize);
        case 0x0694D52E: return reinterpret_cast<void*>(&create_session);
        case 0xDAD9CFF8: return reinterpret_cast<void*>(&destroy_session);
        case 0x375DBD6B: return reinterpret_cast<void*>(&load_settings);
        case 0xFCBC7E14: return reinterpret_cast<void*>(&save_settings);
        case 0xDA8466A0: return reinterpret_cast<void*>(&base_profile);
        case 0x73BF8338: return reinterpret_cast<void*>(&get_setting);
        case 0x577DD202: return reinterpret_cast<void*>(&set_setting);
        case 0xE4A26362: return reinterpret_cast<void*>(&delete_setting);
        case 0xCB7309CD: return reinterpret_cast<void*>(&setting_id_from_name);
        default: return nullptr;
    }
}

}  // namespace

extern "C" void* nvapi_QueryInterface(std::uint32_t id) {
    const auto model = fake_model::load(MODEL);
    // Ids listed under "missing" are answered as a driver without that function would, even though
    // address_of knows them. The model is read at each query, so a pointer fetched earlier goes on
    // working.
    for (const auto& missing : model.value("missing", fake_model::Json::array())) {
        if (missing.get<std::uint32_t>() == id) return nullptr;
    }
    return address_of(id);
}
