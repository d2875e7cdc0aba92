// A stand-in for AMD's ADLX library: the three entry points and C interface tables (every method
// takes the interface first) over a model that VELQORA_FAKE_ADLX names:
//   {"version_code": 0, "init_code": 0, "null_system": false,
//    "rsr": {"supported": true, "enabled": false},
//    "gpus": [{"id": 7, "boost": {"supported": true, "enabled": true}, "sharpening": {"code": 12}}],
//    "displays": [{"id": 100, "gpu_scaling": {...}, "scaling_mode": {"supported": true, "mode": 2},
//                  "integer_scaling": {...}}],
//    "gpu_list_size": <a Size that lies>, "set_codes": {"<kind>": <code>}, "hang": "...", "print": "..."}
// A feature given as {"code": N} (or left out) makes its getter answer N (12 when left out).
// Every interface handed out is logged ("obtain <name>") and deleted by its Release ("release
// <name>"); the system interface is static and its slot 1 is GetGPUs, so a Release called on it
// lists the processors instead and leaks a list.
#include <cstdint>
#include <string>
#include <vector>

#include "fake_model.hpp"

namespace {

constexpr const char* MODEL = "VELQORA_FAKE_ADLX";
constexpr std::int32_t OK = 0;
constexpr std::int32_t INVALID_ARGS = 4;
constexpr std::int32_t NOT_SUPPORTED = 12;

using Json = fake_model::Json;

// What an interface pointer handed to the caller points at. The table has to stay the first
// member, and the type must have no virtual functions, because a C caller reads the first pointer
// of the object as its method table. The members after it are private to this library.
struct Object {
    void* const* table;
    // Also the key of the feature in the model and in "set_codes", so these strings must match the
    // model's spelling.
    std::string kind;   // system, settings3d, display_services, gpu_list, display_list, gpu, display, or a feature kind
    std::int64_t id = 0;  // the processor's or display's id (a feature's device)
    // Filled for the two lists alone: the device ids, copied when the list is made, so a later
    // change to the model doesn't alter a list already handed out.
    std::vector<std::int64_t> items;
    // The name used in the log. The three service objects go without an id; others carry it, as in
    // "boost 7", and a list reads "gpu_list 0".
    std::string name() const {
        std::string out = kind;
        if (kind == "system" || kind == "settings3d" || kind == "display_services") return out;
        out += ' ';
        out += std::to_string(id);
        return out;
    }
};

Json model() { return fake_model::load(MODEL); }

void logged(const std::string& line) { fake_model::log(MODEL, line); }

// Valid just for pointers to an Object that has not been released yet; nothing here checks that.
Object* self(void* p) { return static_cast<Object*>(p); }

// The device entry of the model for a processor or display id.
Json device(const char* list, std::int64_t id) {
    // value() returns a copy, which the loop keeps alive. A reference into the temporary model
    // would dangle once the loop began.
    for (const auto& d : model().value(list, Json::array())) {
        if (d.value("id", std::int64_t{0}) == id) return d;
    }
    return Json();
}

// Finds the part of the model for one feature: "rsr" lies at the top level and ignores the id,
// boost and sharpening lie under a processor, and the rest under a display. With the model above,
// ("boost", 7) gives {"supported": true, "enabled": true}. Null means the model says nothing of
// it.
Json feature_model(const std::string& kind, std::int64_t id) {
    if (kind == "rsr") return model().value("rsr", Json());
    const bool processor = kind == "boost" || kind == "sharpening";
    const Json d = device(processor ? "gpus" : "displays", id);
    return d.is_object() ? d.value(kind, Json()) : Json();
}

// Reads the whole model, changes one field and writes it all back, so the next getter sees the new
// value. An id that matches no device changes no field.
void store_feature(const std::string& kind, std::int64_t id, const char* field, const Json& value) {
    Json m = model();
    if (kind == "rsr") {
        m["rsr"][field] = value;
    } else {
        const bool processor = kind == "boost" || kind == "sharpening";
        // The reference is needed: the change has to land in the model that is stored below.
        for (auto& d : m[processor ? "gpus" : "displays"]) {
            if (d.value("id", std::int64_t{0}) == id) d[kind][field] = value;
        }
    }
    fake_model::store(MODEL, m);
}

// Declared early because the tables below take its address; the body comes after them.
std::int32_t release(void* p);
// No count is kept, so one release deletes the object however often it was acquired.
std::int32_t acquire(void*) { return 1; }

// The caller owns the new object and gives it back through slot 1 of its table. The "obtain" line
// is written here, so each object made has one to pair with its "release" line.
void* make(void* const* table, std::string kind, std::int64_t id, std::vector<std::int64_t> items = {}) {
    auto* o = new Object{table, std::move(kind), id, std::move(items)};
    logged("obtain " + o->name());
    return o;
}

// --- features -----------------------------------------------------------------------------

std::int32_t is_supported(void* p, std::uint8_t* out) {
    // A feature that has vanished from the model, or has no "supported" field, reads as not
    // supported, and the call itself still succeeds.
    const Json f = feature_model(self(p)->kind, self(p)->id);
    *out = f.is_object() && f.value("supported", false) ? 1 : 0;
    return OK;
}

std::int32_t is_enabled(void* p, std::uint8_t* out) {
    // The call is named by kind without the id, so "hang": "get boost" blocks the getter for each
    // processor.
    fake_model::before_call(model(), "get " + self(p)->kind);
    *out = feature_model(self(p)->kind, self(p)->id).value("enabled", false) ? 1 : 0;
    return OK;
}

// The forced result of a setter, by kind and not by device: {"sharpening": 12} makes the setter
// answer 12 on any processor.
std::int32_t set_code(const std::string& kind) {
    const Json codes = model().value("set_codes", Json::object());
    return codes.contains(kind) ? codes.at(kind).get<std::int32_t>() : OK;
}

std::int32_t set_enabled(void* p, std::uint8_t value) {
    // Logged before the checks, so a refused attempt shows in the log too, for example as "set
    // boost 7 true".
    logged("set " + self(p)->name() + " " + (value ? "true" : "false"));
    const std::int32_t code = set_code(self(p)->kind);
    if (code != OK) return code;
    // The flag is one byte, and only 0 and 1 are accepted; a 2 is answered with INVALID_ARGS and
    // leaves the model as it was.
    if (value > 1) return INVALID_ARGS;
    store_feature(self(p)->kind, self(p)->id, "enabled", value != 0);
    return OK;
}

// Unlike is_enabled, this getter doesn't go through before_call, so the model's "hang" and "print"
// have no effect on it. A model without "mode" reads as 0.
std::int32_t get_mode(void* p, std::int32_t* out) {
    *out = feature_model(self(p)->kind, self(p)->id).value("mode", 0);
    return OK;
}

std::int32_t set_mode(void* p, std::int32_t mode) {
    logged("set " + self(p)->name() + " " + std::to_string(mode));
    const std::int32_t code = set_code(self(p)->kind);
    if (code != OK) return code;
    // Modes 0, 1 and 2 are accepted. A forced code is answered before this check, so it wins even
    // for a mode out of range.
    if (mode < 0 || mode > 2) return INVALID_ARGS;
    store_feature(self(p)->kind, self(p)->id, "mode", mode);
    return OK;
}

// Tables are 20 slots wide; slot 0 Acquire, 1 Release, 2 QueryInterface (absent).
void* const FLAG_TABLE[20] = {reinterpret_cast<void*>(&acquire), reinterpret_cast<void*>(&release), nullptr,
                              reinterpret_cast<void*>(&is_supported), reinterpret_cast<void*>(&is_enabled),
                              reinterpret_cast<void*>(&set_enabled)};
// Same slots as the flag table, but 4 and 5 pass a 32-bit mode instead of a one-byte flag. Slots
// left out of an initializer are null, here as in the other tables.
void* const MODE_TABLE[20] = {reinterpret_cast<void*>(&acquire), reinterpret_cast<void*>(&release), nullptr,
                              reinterpret_cast<void*>(&is_supported), reinterpret_cast<void*>(&get_mode),
                              reinterpret_cast<void*>(&set_mode)};
// Boost and Image Sharpening keep their setter in slot 7.
void* const PROCESSOR_FEATURE_TABLE[20] = {reinterpret_cast<void*>(&acquire), reinterpret_cast<void*>(&release),
                                           nullptr, reinterpret_cast<void*>(&is_supported),
                                           reinterpret_cast<void*>(&is_enabled), nullptr, nullptr,
                                           reinterpret_cast<void*>(&set_enabled)};

// The shared path behind each feature getter. The order decides the answer: no entry gives 12, an
// entry with "code" gives that code, and just the remaining case makes an object and writes it to
// the output. So {"code": 12} and a left-out feature look the same to the caller.
std::int32_t feature(const std::string& kind, std::int64_t id, void** out) {
    const Json f = feature_model(kind, id);
    if (!f.is_object()) return NOT_SUPPORTED;
    if (f.contains("code")) return f.at("code").get<std::int32_t>();
    const bool processor = kind == "boost" || kind == "sharpening";
    *out = make(processor ? PROCESSOR_FEATURE_TABLE : kind == "scaling_mode" ? MODE_TABLE : FLAG_TABLE, kind, id);
    return OK;
}

// --- devices and lists --------------------------------------------------------------------

std::int32_t gpu_id(void* p, std::int32_t* out) {
    *out = static_cast<std::int32_t>(self(p)->id);
    return OK;
}

// A display's id is reported as a pointer-wide number.
std::int32_t display_id(void* p, std::uint64_t* out) {
    *out = static_cast<std::uint64_t>(self(p)->id);
    return OK;
}

// The id getter must sit in slot 18; the nulls before it hold the places of methods this library
// doesn't provide.
void* const GPU_TABLE[20] = {reinterpret_cast<void*>(&acquire), reinterpret_cast<void*>(&release), nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             reinterpret_cast<void*>(&gpu_id)};
// Here the id getter sits in slot 13, and it writes 64 bits where the processor's writes 32.
void* const DISPLAY_TABLE[20] = {reinterpret_cast<void*>(&acquire), reinterpret_cast<void*>(&release), nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, reinterpret_cast<void*>(&display_id)};

// The forced size applies to the processor list alone and doesn't change its items. With
// "gpu_list_size": 5 and one processor, index 0 works and index 1 is refused by list_at.
std::uint32_t list_size(void* p) {
    const Object* o = self(p);
    if (o->kind == "gpu_list" && model().contains("gpu_list_size")) return model().at("gpu_list_size").get<std::uint32_t>();
    return static_cast<std::uint32_t>(o->items.size());
}

// Makes a new object at each call, so asking twice for the same index gives two objects that each
// need their own release.
std::int32_t list_at(void* p, std::uint32_t index, void** out) {
    const Object* o = self(p);
    if (index >= o->items.size()) return INVALID_ARGS;
    *out = make(o->kind == "gpu_list" ? GPU_TABLE : DISPLAY_TABLE, o->kind == "gpu_list" ? "gpu" : "display",
                o->items[index]);
    return OK;
}

// Serves both lists: Size in slot 3 and the typed At in slot 11. The kind of the object decides
// what At hands out.
void* const LIST_TABLE[20] = {reinterpret_cast<void*>(&acquire), reinterpret_cast<void*>(&release), nullptr,
                              reinterpret_cast<void*>(&list_size), nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, reinterpret_cast<void*>(&list_at)};

// Ids in the model's order, which becomes the index order of the list. An entry without an id
// counts as 0, as it does in device().
std::vector<std::int64_t> ids(const char* list) {
    std::vector<std::int64_t> out;
    for (const auto& d : model().value(list, Json::array())) out.push_back(d.value("id", std::int64_t{0}));
    return out;
}

// --- services -----------------------------------------------------------------------------

std::int32_t get_boost(void*, void* gpu, void** out) { return feature("boost", self(gpu)->id, out); }
std::int32_t get_sharpening(void*, void* gpu, void** out) { return feature("sharpening", self(gpu)->id, out); }
// Takes no device, unlike its neighbours, so the id 0 is just a filler that feature_model ignores
// for this kind.
std::int32_t get_rsr(void*, void** out) { return feature("rsr", 0, out); }

// Boost is in slot 5, sharpening in slot 6 and RSR in slot 14.
void* const SETTINGS3D_TABLE[20] = {reinterpret_cast<void*>(&acquire), reinterpret_cast<void*>(&release), nullptr,
                                    nullptr, nullptr, reinterpret_cast<void*>(&get_boost),
                                    reinterpret_cast<void*>(&get_sharpening), nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, reinterpret_cast<void*>(&get_rsr)};

std::int32_t get_displays(void*, void** out) {
    *out = make(LIST_TABLE, "display_list", 0, ids("displays"));
    return OK;
}
// The second argument is a display object from the display list; its id picks the entry, so it has
// to be still unreleased at the call.
std::int32_t get_gpu_scaling(void*, void* d, void** out) { return feature("gpu_scaling", self(d)->id, out); }
std::int32_t get_scaling_mode(void*, void* d, void** out) { return feature("scaling_mode", self(d)->id, out); }
std::int32_t get_integer_scaling(void*, void* d, void** out) { return feature("integer_scaling", self(d)->id, out); }

// The display list is in slot 4, and the three scaling getters follow one another in slots 11 to
// 13.
void* const DISPLAY_SERVICES_TABLE[20] = {
    reinterpret_cast<void*>(&acquire), reinterpret_cast<void*>(&release), nullptr, nullptr,
    reinterpret_cast<void*>(&get_displays), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    reinterpret_cast<void*>(&get_gpu_scaling), reinterpret_cast<void*>(&get_scaling_mode),
    reinterpret_cast<void*>(&get_integer_scaling)};

std::int32_t system_gpus(void*, void** out) {
    *out = make(LIST_TABLE, "gpu_list", 0, ids("gpus"));
    return OK;
}
std::int32_t system_display_services(void*, void** out) {
    *out = make(DISPLAY_SERVICES_TABLE, "display_services", 0);
    return OK;
}
std::int32_t system_settings3d(void*, void** out) {
    *out = make(SETTINGS3D_TABLE, "settings3d", 0);
    return OK;
}

// Has neither Acquire nor Release: slot 1 lists the processors, 3 gives the display services and 7
// the 3D settings.
void* const SYSTEM_TABLE[20] = {nullptr, reinterpret_cast<void*>(&system_gpus), nullptr,
                                reinterpret_cast<void*>(&system_display_services), nullptr, nullptr, nullptr,
                                reinterpret_cast<void*>(&system_settings3d)};
// Static and not made by make(), so it has no "obtain" line, and no table slot leads from it to
// the delete in release().
Object the_system{SYSTEM_TABLE, "system", 0, {}};

std::int32_t release(void* p) {
    // Has to come before the delete, since the name is built from the object's own members.
    logged("release " + self(p)->name());
    delete self(p);
    return 0;
}

}  // namespace

extern "C" {

std::int32_t ADLXQueryFullVersion(std::uint64_t* version) {
    const Json m = model();
    // With "hang": "version" the call blocks here, before anything is written to the output.
    fake_model::before_call(m, "version");
    *version = 0x0001000400000000ull;
    // The version is written even when the model forces an error code.
    return m.value("version_code", 0);
}

std::int32_t ADLXInitialize(std::uint64_t version, void** system) {
    const Json m = model();
    logged("initialize");
    // The caller must pass back exactly the version reported by ADLXQueryFullVersion. The attempt
    // is already in the log at this point, refused or not.
    if (version != 0x0001000400000000ull) return 5;
    const std::int32_t code = m.value("init_code", 0);
    if (code != OK) return code;
    *system = m.value("null_system", false) ? nullptr : &the_system;
    return OK;
}

std::int32_t ADLXTerminate() {
    // Deletes nothing. Objects still held show up as "obtain" lines with no "release" line before
    // this one.
    logged("terminate");
    return OK;
}

}
