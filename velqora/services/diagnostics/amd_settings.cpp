/*
 * Reads and changes a group of AMD driver settings by calling ADLX interfaces through their
 * function tables. A Session loads and initialises the library, then keeps each interface it
 * obtains until it ends. Within a session, state walks the 3D settings, graphics processors and
 * displays, producing a sorted JSON snapshot and a matching map of handles. write takes that
 * snapshot again, compares it with what the caller expected, applies the target in a fixed order
 * through the handles, and reads once more to confirm. valid and target work on the JSON alone and
 * load no library.
 */
#include "velqora/services/diagnostics/amd_settings.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/system_info.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services::amd_settings {

namespace {

constexpr const char* STAGE_VERSION = "versão instalada";
constexpr const char* STAGE_INITIALISE = "inicialização";
constexpr const char* STAGE_FEATURE = "consulta do recurso";

// The same six kinds that AMD::state can emit. A kind added there has to be added here too, or
// valid would refuse the snapshot just read.
const std::set<std::string>& kinds() {
    static const std::set<std::string> all = {"boost",        "gpu_scaling", "integer_scaling",
                                              "rsr",          "scaling_mode", "sharpening"};
    return all;
}

// Turns a result code into an exception whose text names the stage. Code 12 throws here as well,
// so a caller that tolerates a missing feature has to test for it first, as obtain does.
void check(std::int32_t code, const char* stage) {
    // 1 (already enabled) and 2 (already initialised) are successes too.
    if (code == 0 || code == 1 || code == 2) return;
    throw AdjustmentError(result_sentence(stage, code));
}

// The slots of the interface tables.
namespace slot {
// Each number is a position in the table of one particular interface, so equal numbers can mean
// different methods: 5 is the Boost getter on the 3D settings but the setter on a feature. A wrong
// position would call another function with the wrong arguments.
constexpr int release = 1;
constexpr int system_gpus = 1;
constexpr int system_displays = 3;
constexpr int system_3d = 7;
constexpr int boost = 5;
constexpr int sharpening = 6;
constexpr int rsr = 14;
constexpr int displays = 4;
constexpr int gpu_scaling = 11;
constexpr int scaling_mode = 12;
constexpr int integer_scaling = 13;
constexpr int list_size = 3;
constexpr int list_at = 11;
constexpr int gpu_id = 18;
constexpr int display_id = 13;
constexpr int supported = 3;
constexpr int value = 4;
constexpr int setter = 5;
// Boost and sharpening features take their on/off setter from this slot, while the other features
// use slot 5. state records the right one in each Handle, so write needs no such distinction.
constexpr int processor_setter = 7;
}  // namespace slot

// The first pointer stored in an interface is the address of its function table. Null interfaces,
// tables and entries are refused, but the table's length cannot be known here, so the index must
// be one from slot that belongs to this interface.
void* method(void* iface, int index) {
    if (!iface) throw AdjustmentError(INTERFACE_MISSING);
    void* const* table = *static_cast<void* const* const*>(iface);
    if (!table || !table[index]) throw AdjustmentError(METHOD_MISSING);
    return table[index];
}

// Builds the function's signature from the argument types exactly as passed, with the interface
// itself as first argument. Nothing converts a wrong width, so callers cast where it matters:
// write passes a std::uint8_t for a switch and a std::int32_t for a scaling mode.
template <class R = std::int32_t, class... Args>
R invoke(void* iface, int index, Args... args) {
    using Fn = R (*)(void*, Args...);
    return reinterpret_cast<Fn>(method(iface, index))(iface, args...);
}

// Produces exactly the three keys that valid demands; a fourth key would make the snapshot
// invalid.
Json entry(const std::string& kind, std::int32_t id, Json value) {
    Json e = Json::object();
    e["kind"] = kind;
    e["id"] = id;
    e["value"] = std::move(value);
    return e;
}

// The pair orders by kind first and id second, which is the snapshot's order. It throws when a key
// is absent, so it is meant for entries built by entry or already accepted by valid.
std::pair<std::string, std::int32_t> key_of(const Json& e) {
    return {e.at("kind").get<std::string>(), e.at("id").get<std::int32_t>()};
}

// Accepts a folder such as "u0400000.inf_amd64_ab12" and refuses "oem1.inf_amd64_ab12", whose
// first letter is not u. The search for the marker starts at 1 because position 0 is taken by that
// letter.
bool matches_repository_folder(const std::string& name) {
    const std::string folded = text::fold_ascii(name);
    return !folded.empty() && folded.front() == 'u' && folded.find(".inf_amd64_", 1) != std::string::npos;
}

}  // namespace

// A code without a case keeps the general reason set first, and its number is still printed, so an
// unfamiliar result can be told apart in the message.
std::string result_sentence(const std::string& stage, std::int32_t code) {
    const char* reason = "resposta não reconhecida do driver";
    switch (code) {
        case 3: reason = "falha interna do driver AMD; o recurso não foi confirmado"; break;
        case 4: reason = "argumentos recusados pelo driver"; break;
        case 5: reason = "versão ADLX incompatível"; break;
        case 8: reason = "inicialização ADL indisponível"; break;
        case 12: reason = "recurso não suportado nesta configuração"; break;
        case 13: reason = "outra operação do driver está em andamento"; break;
        case 14: reason = "GPU inativa"; break;
        default: break;
    }
    return "AMD · " + stage + ": " + reason + " (ADLX " + std::to_string(code) +
           "). Nenhuma confirmação de otimização.";
}

// Checks everything the later typed reads rely on: target and write call get on kind, id and value
// without testing the types again. An empty list is refused, as is one over MAX_ENTRIES.
bool valid(const Json& data) {
    if (!data.is_array() || data.empty() || data.size() > MAX_ENTRIES) return false;
    std::set<std::pair<std::string, std::int64_t>> seen;
    for (const Json& e : data) {
        if (!e.is_object() || e.size() != 3 || !e.contains("id") || !e.contains("kind") || !e.contains("value")) {
            return false;
        }
        const Json& kind = e.at("kind");
        const Json& id = e.at("id");
        const Json& value = e.at("value");
        if (!kind.is_string() || !kinds().contains(kind.get<std::string>())) return false;
        if (!jsonutil::is_whole(id)) return false;
        // Unsigned and signed numbers are tested apart, because reading a very large unsigned
        // value as signed would wrap. An id of 4294967295 is refused here since it exceeds
        // 2147483647, while a negative id goes through the signed test below and may be valid.
        if (id.is_number_unsigned() && id.get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()) return false;
        if (id.is_number_integer() && !id.is_number_unsigned()) {
            const std::int64_t v = id.get<std::int64_t>();
            if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
                return false;
            }
        }
        // The insertion fails when the same kind and id were already seen. Two entries for one
        // setting could ask for opposite values, and the handle map holds just one handle per
        // pair.
        if (!seen.emplace(kind.get<std::string>(), id.get<std::int64_t>()).second) return false;
        if (kind == "scaling_mode") {
            if (!jsonutil::is_whole(value)) return false;
            // A scaling mode is 0, 1 or 2. The signed branch also has to exclude negatives, which
            // an unsigned number cannot hold.
            if (value.is_number_unsigned() ? value.get<std::uint64_t>() > 2
                                           : (value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 2)) {
                return false;
            }
        } else if (!value.is_boolean()) {
            return false;
        }
    }
    // The RSR entry is mandatory with id 0, because write begins by switching that very entry off
    // and ends by setting it.
    return seen.contains({"rsr", 0});
}

// Changes values only, so the result has the same kinds, ids and order as before and can be handed
// to write together with it.
Json target(const std::string& key, const Json& before) {
    if (key != "rsr") throw AdjustmentError(INVALID_KEY);
    if (!valid(before)) throw AdjustmentError(INVALID_SNAPSHOT);
    Json out = before;
    for (Json& e : out) {
        const std::string kind = e.at("kind").get<std::string>();
        if (kind == "rsr" || kind == "gpu_scaling") {
            e["value"] = true;
        } else if (kind == "scaling_mode") {
            // Only mode 2 is replaced; a display at 0 or 1 keeps its mode.
            if (e.at("value").get<std::int64_t>() == 2) e["value"] = 0;
        } else {
            // valid has already limited the kinds, so boost, sharpening and integer_scaling are
            // what reaches this branch.
            e["value"] = false;
        }
    }
    return out;
}

std::string locate_library(platform::Platform& platform, const std::string& system32) {
    auto& fs = platform.fs();
    // A path that cannot be examined counts as absent, so a failed look in System32 still lets the
    // DriverStore search run.
    auto is_file = [&](const std::string& p) {
        try {
            const platform::FileStat st = fs.stat_nofollow(p);
            return st.exists && !st.is_directory;
        } catch (const std::exception&) {
            return false;
        }
    };
    const std::string direct = platform::path::join(system32, LIBRARY);
    if (is_file(direct)) return direct;
    const std::string repository =
        platform::path::join(platform::path::join(system32, "DriverStore"), "FileRepository");
    std::vector<std::pair<std::string, std::int64_t>> found;
    try {
        for (const auto& package : fs.list(repository, 1u << 16).entries) {
            if (!package.is_directory || !matches_repository_folder(package.name)) continue;
            const std::string package_dir = platform::path::join(repository, package.name);
            for (const auto& build : fs.list(package_dir, 4096).entries) {
                if (!build.is_directory || text::fold_ascii(build.name).rfind('b', 0) != 0) continue;
                const std::string candidate =
                    platform::path::join(platform::path::join(package_dir, build.name), LIBRARY);
                const platform::FileStat st = fs.stat_nofollow(candidate);
                if (st.exists && !st.is_directory) found.emplace_back(candidate, st.modified_ns);
                // The 101st match ends the whole search instead of letting a choice be made from a
                // partial list.
                if (found.size() > MAX_DRIVER_STORE_MATCHES) throw AdjustmentError(LIBRARY_NOT_FOUND);
            }
        }
    } catch (const AdjustmentError&) {
        // Passed on first so that an AdjustmentError keeps its own text; other exceptions become
        // LIBRARY_NOT_FOUND below.
        throw;
    } catch (const std::exception&) {
        throw AdjustmentError(LIBRARY_NOT_FOUND);
    }
    if (found.empty()) throw AdjustmentError(LIBRARY_NOT_FOUND);
    std::sort(found.begin(), found.end());
    // The newest; among equal times the first in path order.
    auto best = found.begin();
    for (auto it = found.begin(); it != found.end(); ++it) {
        // The strict comparison keeps the earlier path on a tie: with times 5, 9 and 9 in path
        // order, the second is chosen.
        if (it->second > best->second) best = it;
    }
    return best->first;
}

// One library session: the library loaded, initialised, and every interface obtained during it
// released newest first when it ends (never the system interface, which initialise handed out).
class AMD::Session {
public:
    // Runs in a fixed order: platform check, load, symbol lookup, version query, initialisation.
    // The version the library reports is handed back to its own initialise call.
    Session(platform::Platform& platform, const std::optional<std::string>& path) {
        if (!platform.system_info().is_windows() || sizeof(void*) != 8) throw AdjustmentError(NEEDS_WINDOWS_X64);
        const std::string file =
            path ? *path : locate_library(platform, winutil::system32_directory(platform));
        platform::LibraryLoad loaded = platform.libraries().load(file);
        if (!loaded.library) throw AdjustmentError(LIBRARY_NOT_LOADED);
        library_ = std::move(loaded.library);
        auto* query_version = reinterpret_cast<QueryVersion>(library_->symbol("ADLXQueryFullVersion"));
        auto* initialise = reinterpret_cast<Initialise>(library_->symbol("ADLXInitialize"));
        terminate_ = reinterpret_cast<Terminate>(library_->symbol("ADLXTerminate"));
        // All three functions must exist before the first is called, so a library that could be
        // initialised but not terminated is never started.
        if (!query_version || !initialise || !terminate_) throw AdjustmentError(LIBRARY_NOT_LOADED);
        std::uint64_t version = 0;
        check(query_version(&version), STAGE_VERSION);
        void* system = nullptr;
        check(initialise(version, &system), STAGE_INITIALISE);
        // The destructor does not run when a constructor throws, so the initialisation that just
        // succeeded has to be undone here by hand.
        if (!system) {
            (void)terminate_();
            throw AdjustmentError(NO_SYSTEM);
        }
        initialised_ = true;
        system_ = system;
    }
    // Interfaces are released before the library is terminated, and library_ is destroyed only
    // after this body, so the code behind the pointers is still loaded. method can throw, and an
    // exception leaving a destructor would end the process; catching it per item also lets the
    // remaining releases go ahead.
    ~Session() {
        for (auto it = obtained_.rbegin(); it != obtained_.rend(); ++it) {
            try {
                (void)invoke(*it, slot::release);
            } catch (...) {
            }
        }
        if (initialised_ && terminate_) (void)terminate_();
    }
    // A copy would release the same interfaces and terminate the library a second time.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void* system() const { return system_; }

    // The interface a getter hands out; nothing for an optional feature that is not supported.
    template <class... Inputs>
    void* obtain(void* from, int index, bool optional, Inputs... inputs) {
        // The getter receives the inputs first and the address of out last. Only code 12 on an
        // optional feature gives null; success without an interface is an error. The session owns
        // what is returned, so callers must not release it or keep it past the session.
        void* out = nullptr;
        const std::int32_t code = invoke(from, index, inputs..., &out);
        if (optional && code == NOT_SUPPORTED) return nullptr;
        check(code, STAGE_FEATURE);
        if (!out) throw AdjustmentError(NO_INTERFACE);
        obtained_.push_back(out);
        return out;
    }

    // The list is registered before its items, so the reverse release frees the items first. Its
    // size comes back as the return value, not as a result code, hence the explicit std::uint32_t.
    // A size of 17 is refused, which keeps a snapshot within MAX_ENTRIES.
    std::vector<void*> items(void* from, int index) {
        void* list = obtain(from, index, false);
        const std::uint32_t size = invoke<std::uint32_t>(list, slot::list_size);
        if (size > MAX_LIST) throw AdjustmentError(LIST_OUT_OF_BOUNDS);
        std::vector<void*> out;
        for (std::uint32_t i = 0; i < size; ++i) {
            void* item = nullptr;
            check(invoke(list, slot::list_at, i, &item), STAGE_FEATURE);
            if (!item) throw AdjustmentError(NO_INTERFACE);
            obtained_.push_back(item);
            out.push_back(item);
        }
        return out;
    }

    // The library writes one byte, and any nonzero value counts as true. It serves both the
    // supported query and the current value, depending on the index.
    static bool flag(void* feature, int index) {
        std::uint8_t value = 0;
        check(invoke(feature, index, &value), STAGE_FEATURE);
        return value != 0;
    }

private:
    using QueryVersion = std::int32_t (*)(std::uint64_t*);
    using Initialise = std::int32_t (*)(std::uint64_t, void**);
    using Terminate = std::int32_t (*)();

    std::unique_ptr<platform::Library> library_;
    Terminate terminate_ = nullptr;
    bool initialised_ = false;
    void* system_ = nullptr;
    // Kept in the order of obtaining, which the destructor walks backwards.
    std::vector<void*> obtained_;
};

AMD::AMD(platform::Platform& platform, std::optional<std::string> library)
    : platform_(platform), library_path_(std::move(library)) {}

AMD::~AMD() = default;

// Fills the snapshot and the handles side by side. The handles point into the session's interfaces
// and are usable only while that session lives.
Json AMD::state(Session& s, Handles& handles) {
    Json entries = Json::array();
    // Adding the entry and its handle in one step guarantees that whatever appears in the snapshot
    // can also be set.
    auto add = [&](const std::string& kind, std::int32_t id, Json value, void* feature, int setter) {
        entries.push_back(entry(kind, id, std::move(value)));
        handles[{kind, id}] = Handle{feature, setter};
    };
    void* settings3d = s.obtain(s.system(), slot::system_3d, false);
    void* rsr = s.obtain(settings3d, slot::rsr, false);
    // Missing RSR support stops the reading, since a snapshot without the rsr entry would not pass
    // valid. Boost, sharpening and the display features are simply left out when unsupported.
    if (!Session::flag(rsr, slot::supported)) throw AdjustmentError(RSR_UNSUPPORTED);
    add("rsr", 0, Session::flag(rsr, slot::value), rsr, slot::setter);

    for (void* gpu : s.items(s.system(), slot::system_gpus)) {
        std::int32_t id = 0;
        check(invoke(gpu, slot::gpu_id, &id), STAGE_FEATURE);
        for (const auto& [kind, getter] : {std::pair<const char*, int>{"boost", slot::boost},
                                           std::pair<const char*, int>{"sharpening", slot::sharpening}}) {
            // The getter belongs to the 3D settings and takes the processor as input, so each
            // processor yields its own feature object. A null feature must be caught before flag,
            // which would throw on it.
            void* feature = s.obtain(settings3d, getter, true, gpu);
            if (feature && Session::flag(feature, slot::supported)) {
                add(kind, id, Session::flag(feature, slot::value), feature, slot::processor_setter);
            }
        }
    }

    void* display_services = s.obtain(s.system(), slot::system_displays, false);
    for (void* display : s.items(display_services, slot::displays)) {
        // Zero-filled wide enough for any width the library reports; the id is its low 32 bits.
        std::uint64_t raw = 0;
        check(invoke(display, slot::display_id, &raw), STAGE_FEATURE);
        // An id with its top bit set becomes negative: 0xFFFFFFFF gives -1. valid accepts that, as
        // it covers the whole signed 32-bit range.
        const auto id = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw & 0xFFFFFFFFu));
        for (const auto& [kind, getter] : {std::pair<const char*, int>{"gpu_scaling", slot::gpu_scaling},
                                           std::pair<const char*, int>{"scaling_mode", slot::scaling_mode},
                                           std::pair<const char*, int>{"integer_scaling", slot::integer_scaling}}) {
            void* feature = s.obtain(display_services, getter, true, display);
            if (!feature || !Session::flag(feature, slot::supported)) continue;
            // This is the one feature whose value is a number, so it is read into 32 bits and not
            // through the one-byte flag.
            if (std::string(kind) == "scaling_mode") {
                std::int32_t mode = 0;
                check(invoke(feature, slot::value, &mode), STAGE_FEATURE);
                add(kind, id, mode, feature, slot::setter);
            } else {
                add(kind, id, Session::flag(feature, slot::value), feature, slot::setter);
            }
        }
    }
    // Sorting removes the driver's enumeration order from the snapshot, so that write's comparison
    // reacts to values and devices and not to a different listing order.
    std::sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) { return key_of(a) < key_of(b); });
    return entries;
}

// The single key "rsr" stands for the whole group. The handles are dropped, as their interfaces
// are released when the session ends here.
Json AMD::read(const std::string& key) {
    if (key != "rsr") throw AdjustmentError(INVALID_KEY);
    Session s(platform_, library_path_);
    Handles handles;
    return state(s, handles);
}

void AMD::write(const std::string& key, const Json& expected, const Json& target) {
    if (key != "rsr" || !valid(expected) || !valid(target)) throw AdjustmentError(INVALID_SNAPSHOT);
    Session s(platform_, library_path_);
    Handles handles;
    // The comparison comes before the first set, so a snapshot that no longer matches leaves the
    // driver untouched.
    if (!journal::same_value(expected, state(s, handles))) throw AdjustmentError(CHANGED);

    // Looks the setting up by kind and id in the handles just read. A target entry whose device is
    // no longer listed stops the write with DEVICE_CHANGED.
    auto set = [&](const std::string& kind, std::int32_t id, const Json& value) {
        const auto it = handles.find({kind, id});
        if (it == handles.end()) throw AdjustmentError(DEVICE_CHANGED);
        const Handle& h = it->second;
        if (kind == "scaling_mode") {
            check(invoke(h.feature, h.setter, static_cast<std::int32_t>(value.get<std::int64_t>())), STAGE_FEATURE);
        } else {
            check(invoke(h.feature, h.setter, static_cast<std::uint8_t>(value.get<bool>() ? 1 : 0)), STAGE_FEATURE);
        }
    };
    // RSR off first, GPU scaling on before and off after what depends on it, RSR last.
    set("rsr", 0, false);
    // Applies the matching target entries in list order. For boost 1 false, gpu_scaling 7 true,
    // rsr true and scaling_mode 7 at 0, the calls are: RSR off, GPU scaling 7 on, boost 1 off,
    // scaling mode 7 to 0, RSR on.
    auto pass = [&](auto&& wanted) {
        for (const Json& e : target) {
            if (wanted(e)) set(e.at("kind").get<std::string>(), e.at("id").get<std::int32_t>(), e.at("value"));
        }
    };
    pass([](const Json& e) { return e.at("kind") == "gpu_scaling" && e.at("value") == true; });
    pass([](const Json& e) { return e.at("kind") != "gpu_scaling" && e.at("kind") != "rsr"; });
    pass([](const Json& e) { return e.at("kind") == "gpu_scaling" && e.at("value") == false; });
    for (const Json& e : target) {
        if (e.at("kind") == "rsr") set("rsr", 0, e.at("value"));
    }

    // A setter's success code is not taken as proof: the values are read again in the same
    // session, and each target entry must be present and equal. Entries that appear only in the
    // new reading are ignored.
    Handles again;
    const Json after = state(s, again);
    for (const Json& e : target) {
        const auto wanted = key_of(e);
        const auto found = std::find_if(after.begin(), after.end(), [&](const Json& a) { return key_of(a) == wanted; });
        if (found == after.end() || !journal::same_value(e.at("value"), found->at("value"))) {
            throw AdjustmentError(NOT_CONFIRMED);
        }
    }
}

}  // namespace velqora::services::amd_settings
