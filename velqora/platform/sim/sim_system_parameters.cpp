/*
 * Answers the simulated SystemParametersInfoW calls from one section of the machine's JSON state.
 * The PARAMETERS table ties each action code to a storage name and a kind. The class methods pick
 * a row by action and pass it to read or write, which do their work inside
 * SimPlatform::update_state and take any armed fault there. What read returns is raw JSON, and
 * fitting or the record getters turn it into a typed answer or into nothing. The free functions at
 * the end reach the same stored values without going through the faults.
 */
#include "velqora/platform/sim/sim_system_parameters.hpp"

#include <array>
#include <limits>
#include <string>

#include "velqora/base/logging.hpp"
#include "velqora/platform/sim/facilities.hpp"
#include "velqora/platform/sim/faults.hpp"

namespace velqora::platform {

namespace sim {

namespace {

// How Windows keeps a parameter: the on/off effects live in bits of the user preference mask,
// so whatever was passed reads back as 0 or 1; the numbers keep what they were given; the
// accessibility keys keep their dwFlags, FILTERKEYS its five fields ({"dwFlags", "iWaitMSec",
// "iDelayMSec", "iRepeatMSec", "iBounceMSec"}) and SPI_GETMOUSE its three integers (a list).
enum class Kind { flag, animation, drag, delay, number, keys, filter_keys, mouse };

// One row serves both directions: by_get and by_set find it by code, and kind decides which typed
// method accepts it. Both directions store under name; set_name only reaches fault targets and
// system_parameter_action_name.
struct Parameter {
    std::string_view name;      // its read action, the key in the state
    std::string_view set_name;  // its change action, as fault targets name it
    std::uint32_t get;
    std::uint32_t set;
    Kind kind;
    std::int64_t fallback;  // what a fresh Windows 10/11 profile answers (dwFlags for the records)
};

// A fresh profile's FILTERKEYS times and mouse thresholds and acceleration.
constexpr FilterKeys FRESH_FILTER_KEYS{0x7E, 1000, 1000, 500, 0};
constexpr MouseParameters FRESH_MOUSE{6, 10, 1};

// For example, SPI_SETMENUSHOWDELAY finds the third row, so a write looks for the fault target
// "system_parameters:SPI_SETMENUSHOWDELAY" but stores the number under "SPI_GETMENUSHOWDELAY",
// where the next read looks. A row whose kind is flag, keys or number is reachable through the
// general methods at once; the other kinds have methods that name their action themselves.
constexpr std::array<Parameter, 24> PARAMETERS = {{
    {"SPI_GETDRAGFULLWINDOWS", "SPI_SETDRAGFULLWINDOWS", spi::GETDRAGFULLWINDOWS, spi::SETDRAGFULLWINDOWS, Kind::drag,
     1},
    {"SPI_GETANIMATION", "SPI_SETANIMATION", spi::GETANIMATION, spi::SETANIMATION, Kind::animation, 1},
    {"SPI_GETMENUSHOWDELAY", "SPI_SETMENUSHOWDELAY", spi::GETMENUSHOWDELAY, spi::SETMENUSHOWDELAY, Kind::delay, 400},
    {"SPI_GETMENUANIMATION", "SPI_SETMENUANIMATION", spi::GETMENUANIMATION, spi::SETMENUANIMATION, Kind::flag, 1},
    {"SPI_GETCOMBOBOXANIMATION", "SPI_SETCOMBOBOXANIMATION", spi::GETCOMBOBOXANIMATION, spi::SETCOMBOBOXANIMATION,
     Kind::flag, 1},
    {"SPI_GETLISTBOXSMOOTHSCROLLING", "SPI_SETLISTBOXSMOOTHSCROLLING", spi::GETLISTBOXSMOOTHSCROLLING,
     spi::SETLISTBOXSMOOTHSCROLLING, Kind::flag, 1},
    {"SPI_GETGRADIENTCAPTIONS", "SPI_SETGRADIENTCAPTIONS", spi::GETGRADIENTCAPTIONS, spi::SETGRADIENTCAPTIONS,
     Kind::flag, 1},
    {"SPI_GETMENUFADE", "SPI_SETMENUFADE", spi::GETMENUFADE, spi::SETMENUFADE, Kind::flag, 1},
    {"SPI_GETSELECTIONFADE", "SPI_SETSELECTIONFADE", spi::GETSELECTIONFADE, spi::SETSELECTIONFADE, Kind::flag, 1},
    {"SPI_GETTOOLTIPANIMATION", "SPI_SETTOOLTIPANIMATION", spi::GETTOOLTIPANIMATION, spi::SETTOOLTIPANIMATION,
     Kind::flag, 1},
    {"SPI_GETTOOLTIPFADE", "SPI_SETTOOLTIPFADE", spi::GETTOOLTIPFADE, spi::SETTOOLTIPFADE, Kind::flag, 1},
    {"SPI_GETCURSORSHADOW", "SPI_SETCURSORSHADOW", spi::GETCURSORSHADOW, spi::SETCURSORSHADOW, Kind::flag, 1},
    {"SPI_GETDROPSHADOW", "SPI_SETDROPSHADOW", spi::GETDROPSHADOW, spi::SETDROPSHADOW, Kind::flag, 1},
    {"SPI_GETDISABLEOVERLAPPEDCONTENT", "SPI_SETDISABLEOVERLAPPEDCONTENT", spi::GETDISABLEOVERLAPPEDCONTENT,
     spi::SETDISABLEOVERLAPPEDCONTENT, Kind::flag, 0},
    {"SPI_GETCLIENTAREAANIMATION", "SPI_SETCLIENTAREAANIMATION", spi::GETCLIENTAREAANIMATION,
     spi::SETCLIENTAREAANIMATION, Kind::flag, 1},
    {"SPI_GETSTICKYKEYS", "SPI_SETSTICKYKEYS", spi::GETSTICKYKEYS, spi::SETSTICKYKEYS, Kind::keys, 0x1FE},
    {"SPI_GETTOGGLEKEYS", "SPI_SETTOGGLEKEYS", spi::GETTOGGLEKEYS, spi::SETTOGGLEKEYS, Kind::keys, 0x3E},
    {"SPI_GETFILTERKEYS", "SPI_SETFILTERKEYS", spi::GETFILTERKEYS, spi::SETFILTERKEYS, Kind::filter_keys, 0x7E},
    {"SPI_GETMOUSE", "SPI_SETMOUSE", spi::GETMOUSE, spi::SETMOUSE, Kind::mouse, 1},
    {"SPI_GETMOUSETRAILS", "SPI_SETMOUSETRAILS", spi::GETMOUSETRAILS, spi::SETMOUSETRAILS, Kind::number, 0},
    {"SPI_GETKEYBOARDDELAY", "SPI_SETKEYBOARDDELAY", spi::GETKEYBOARDDELAY, spi::SETKEYBOARDDELAY, Kind::number, 1},
    {"SPI_GETKEYBOARDSPEED", "SPI_SETKEYBOARDSPEED", spi::GETKEYBOARDSPEED, spi::SETKEYBOARDSPEED, Kind::number, 31},
    {"SPI_GETMOUSESPEED", "SPI_SETMOUSESPEED", spi::GETMOUSESPEED, spi::SETMOUSESPEED, Kind::number, 10},
}};

// The order must follow the fields of FilterKeys, because fresh, get_filter_keys and
// set_filter_keys pair names and values by index.
constexpr const char* FILTER_FIELDS[5] = {"dwFlags", "iWaitMSec", "iDelayMSec", "iRepeatMSec", "iBounceMSec"};

// The default in the same JSON form that a write would leave, so readers need not know whether the
// value was stored. The two record kinds take it from the FRESH constants, the others from the
// row's fallback.
Json fresh(const Parameter& p) {
    if (p.kind == Kind::filter_keys) {
        const std::uint32_t fields[5] = {FRESH_FILTER_KEYS.flags, FRESH_FILTER_KEYS.wait_ms, FRESH_FILTER_KEYS.delay_ms,
                                         FRESH_FILTER_KEYS.repeat_ms, FRESH_FILTER_KEYS.bounce_ms};
        Json out = Json::object();
        for (std::size_t i = 0; i < 5; ++i) out[FILTER_FIELDS[i]] = fields[i];
        return out;
    }
    if (p.kind == Kind::mouse) return Json::array({FRESH_MOUSE[0], FRESH_MOUSE[1], FRESH_MOUSE[2]});
    return p.fallback;
}

// Null when no row has this read action. Callers that pass a caller's action check for it; those
// that pass a fixed spi constant dereference the result directly, so the rows for those constants
// must stay in the table.
const Parameter* by_get(std::uint32_t action) {
    for (const auto& p : PARAMETERS) {
        if (p.get == action) return &p;
    }
    return nullptr;
}

const Parameter* by_set(std::uint32_t action) {
    for (const auto& p : PARAMETERS) {
        if (p.set == action) return &p;
    }
    return nullptr;
}

// Lets the inspection functions take either code of a pair: SPI_GETANIMATION and SPI_SETANIMATION
// both lead to the row stored as "SPI_GETANIMATION".
const Parameter* by_either(std::uint32_t action) {
    const Parameter* p = by_get(action);
    return p ? p : by_set(action);
}

// Gives for example "system_parameters:SPI_GETMOUSE". The match with a fault's target is exact, so
// read must pass name and write set_name.
std::string fault_target(std::string_view action_name) {
    return std::string(SYSTEM_PARAMETERS_FAULT_PREFIX) + std::string(action_name);
}

// A whole number that fits 64 bits, else nothing.
std::optional<std::int64_t> whole(const Json& v) {
    // Unsigned has to be tested first, since is_number_integer is also true for unsigned JSON
    // numbers and reading 9223372036854775808 as a signed 64-bit value would not keep it. Such a
    // number gives nothing instead.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    // Negative numbers arrive here. Fractions, strings and booleans fall through to nothing, so a
    // stored true is not taken for 1.
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// The stored value as the state holds it, the default when the section does not list it.
Json stored_json(const Json& state, const Parameter& p) {
    // A section that is absent or not an object counts as listing nothing. The entry itself is
    // returned unchecked, even when malformed; judging its form is left to the caller.
    const auto section = state.find(SYSTEM_PARAMETERS_SECTION);
    if (section == state.end() || !section->is_object()) return fresh(p);
    const auto it = section->find(std::string(p.name));
    if (it == section->end()) return fresh(p);
    return *it;
}

// Puts the value in without looking at its kind. A section that is not an object is replaced by an
// empty one first, because indexing it by name would throw.
void store(Json& state, const Parameter& p, Json value) {
    Json& section = state[SYSTEM_PARAMETERS_SECTION];
    if (!section.is_object()) section = Json::object();
    section[std::string(p.name)] = std::move(value);
}

// One read under the machine lock: a refused read takes its fault, a read that succeeds may be
// followed by the armed change. The answer is nothing when Windows would report a failure.
std::optional<Json> read(SimPlatform& machine, const Parameter& p) {
    std::optional<Json> out;
    machine.update_state([&](Json& state) {
        const std::string target = fault_target(p.name);
        const auto same = [&](const Fault& f) { return f.target == target; };
        // A refused read returns before out is set, which is how the caller learns of the failure.
        // It also leaves a change_after_read fault for the same parameter untouched.
        if (take_fault(state, "fail_read", same)) return true;
        // The answer is copied before the armed change is applied, so this caller still sees the
        // old value. With 400 stored and a change to 0 armed, this read gives 400 and the next one
        // 0.
        out = stored_json(state, p);
        const auto change = take_fault(state, "change_after_read", same);
        if (!change) return false;
        // A null value means the parameter is no longer listed, so later reads fall back to the
        // default. There is nothing to erase when the section is missing.
        if (change->value.is_null()) {
            if (auto section = state.find(SYSTEM_PARAMETERS_SECTION); section != state.end() && section->is_object()) {
                section->erase(std::string(p.name));
            }
        } else if (change->value.is_number_integer() || p.kind == Kind::filter_keys || p.kind == Kind::mouse) {
            // A record's new value is taken as written, so that a test can leave a broken one.
            store(state, p, change->value);
        } else {
            // For the kinds holding a single number, a change to anything but an integer is
            // dropped with a warning and the stored value stays as it was.
            logging::get("velqora.sim")->warn("change_after_read of {} ignored: {} is not a whole number", target,
                                              change->value.dump());
        }
        return true;
    });
    return out;
}

// Returns false only when a fail_write fault matched; the stored value is then left alone. The
// kind must have been checked by the caller, since value is not compared with it here.
bool write(SimPlatform& machine, const Parameter& p, Json value) {
    bool accepted = false;
    machine.update_state([&](Json& state) {
        const std::string target = fault_target(p.set_name);
        if (take_fault(state, "fail_write", [&](const Fault& f) { return f.target == target; })) return true;
        // Folds what was passed to 0 or 1 before storing, so 5 and -1 both read back as 1. Only
        // Kind::flag is treated so; animation, drag and the rest keep the number they were given.
        if (p.kind == Kind::flag) value = whole(value).value_or(0) != 0 ? 1 : 0;
        store(state, p, std::move(value));
        accepted = true;
        return true;
    });
    return accepted;
}

// Turns a raw read into T, or into nothing when the read was refused, the value is not a whole
// number or it lies outside T's range. For std::uint32_t, 400 passes while -1 and 4294967296 give
// nothing, rather than being cut to fit.
template <class T>
std::optional<T> fitting(const std::optional<Json>& raw) {
    const std::optional<std::int64_t> v = raw ? whole(*raw) : std::nullopt;
    if (!v || *v < std::numeric_limits<T>::min() || *v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(*v);
}

// Each method makes at most one read or write call, so one call takes the faults of one parameter
// only.
class SimSystemParameters final : public SystemParameters {
public:
    explicit SimSystemParameters(SimPlatform& machine) : machine_(machine) {}

    bool available() override { return true; }

    std::optional<std::int32_t> get_boolean(std::uint32_t get_action) override {
        const Parameter* p = by_get(get_action);
        // The kind is checked before read, so asking for a number or a record through this method
        // fails without touching the state or using up a fault.
        if (!p || p->kind != Kind::flag) return std::nullopt;
        return fitting<std::int32_t>(read(machine_, *p));
    }

    bool set_boolean(std::uint32_t set_action, std::int32_t value) override {
        const Parameter* p = by_set(set_action);
        // The && chain stops before write when the action is unknown or of another kind, and then
        // nothing is stored.
        return p && p->kind == Kind::flag && write(machine_, *p, value);
    }

    std::optional<std::int32_t> get_animation() override {
        // No null check is needed while PARAMETERS has the row for this action. The drag, delay,
        // filter keys and mouse methods rely on the table in the same way.
        return fitting<std::int32_t>(read(machine_, *by_get(spi::GETANIMATION)));
    }
    bool set_animation(std::int32_t min_animate) override {
        return write(machine_, *by_set(spi::SETANIMATION), min_animate);
    }

    std::optional<std::int32_t> get_drag_full_windows() override {
        return fitting<std::int32_t>(read(machine_, *by_get(spi::GETDRAGFULLWINDOWS)));
    }
    bool set_drag_full_windows(std::uint32_t value) override {
        return write(machine_, *by_set(spi::SETDRAGFULLWINDOWS), value);
    }

    std::optional<std::uint32_t> get_menu_show_delay() override {
        return fitting<std::uint32_t>(read(machine_, *by_get(spi::GETMENUSHOWDELAY)));
    }
    bool set_menu_show_delay(std::uint32_t milliseconds) override {
        return write(machine_, *by_set(spi::SETMENUSHOWDELAY), milliseconds);
    }

    std::optional<std::uint32_t> get_keys_flags(std::uint32_t get_action) override {
        const Parameter* p = by_get(get_action);
        // Accepts the sticky and toggle keys only. FILTERKEYS has its own kind because it is
        // stored as an object, which fitting could not read as one number.
        if (!p || p->kind != Kind::keys) return std::nullopt;
        return fitting<std::uint32_t>(read(machine_, *p));
    }
    bool set_keys_flags(std::uint32_t set_action, std::uint32_t flags) override {
        const Parameter* p = by_set(set_action);
        return p && p->kind == Kind::keys && write(machine_, *p, flags);
    }

    std::optional<FilterKeys> get_filter_keys() override {
        const auto raw = read(machine_, *by_get(spi::GETFILTERKEYS));
        // A number stored in place of the record makes the call fail here.
        if (!raw || !raw->is_object()) return std::nullopt;
        std::uint32_t fields[5] = {};
        for (std::size_t i = 0; i < 5; ++i) {
            const auto it = raw->find(FILTER_FIELDS[i]);
            const auto v = it == raw->end() ? std::nullopt : fitting<std::uint32_t>(*it);
            // One missing or unfit field fails the whole call, so a caller never gets a record
            // filled up with zeros. An iWaitMSec of -1 is enough; extra keys in the object are
            // ignored.
            if (!v) return std::nullopt;
            fields[i] = *v;
        }
        return FilterKeys{fields[0], fields[1], fields[2], fields[3], fields[4]};
    }
    bool set_filter_keys(const FilterKeys& keys) override {
        const std::uint32_t fields[5] = {keys.flags, keys.wait_ms, keys.delay_ms, keys.repeat_ms, keys.bounce_ms};
        Json record = Json::object();
        for (std::size_t i = 0; i < 5; ++i) record[FILTER_FIELDS[i]] = fields[i];
        // The record is always stored with its five fields together, replacing the earlier object
        // instead of merging into it.
        return write(machine_, *by_set(spi::SETFILTERKEYS), std::move(record));
    }

    std::optional<MouseParameters> get_mouse() override {
        const auto raw = read(machine_, *by_get(spi::GETMOUSE));
        // Exactly three elements are required: [6, 10] and [6, 10, 1, 0] are both failed calls, as
        // is a plain number.
        if (!raw || !raw->is_array() || raw->size() != 3) return std::nullopt;
        MouseParameters out{};
        for (std::size_t i = 0; i < 3; ++i) {
            // The elements are signed 32-bit here, unlike the FILTERKEYS fields, so a negative one
            // is accepted.
            const auto v = fitting<std::int32_t>((*raw)[i]);
            if (!v) return std::nullopt;
            out[i] = *v;
        }
        return out;
    }
    bool set_mouse(const MouseParameters& mouse) override {
        return write(machine_, *by_set(spi::SETMOUSE), Json::array({mouse[0], mouse[1], mouse[2]}));
    }

    std::optional<std::uint32_t> get_unsigned(std::uint32_t get_action) override {
        const Parameter* p = by_get(get_action);
        // Serves the rows of Kind::number. The menu delay is also a plain number but has its own
        // kind, so it is refused here and must go through get_menu_show_delay.
        if (!p || p->kind != Kind::number) return std::nullopt;
        return fitting<std::uint32_t>(read(machine_, *p));
    }
    bool set_unsigned(std::uint32_t set_action, std::uint32_t value) override {
        const Parameter* p = by_set(set_action);
        return p && p->kind == Kind::number && write(machine_, *p, value);
    }

    void broadcast_setting_change(std::uintptr_t wparam) override {
        machine_.update_state([&](Json& state) {
            Json& list = state[SETTING_BROADCASTS];
            if (!list.is_array()) list = Json::array();
            // The new wParam is added first and the oldest entries are then dropped from the
            // front. Trimming is a loop, so a list that started out longer than the limit is also
            // brought down to it.
            list.push_back(static_cast<std::uint64_t>(wparam));
            while (list.size() > MAX_SETTING_BROADCASTS) list.erase(list.begin());
            return true;
        });
    }

private:
    // Held by reference and not owned, so the machine must outlive this object.
    SimPlatform& machine_;
};

// Any other platform object: SystemParametersInfoW cannot be had.
}  // namespace

// The returned view points at a string literal in the table, so it stays valid for the whole run.
std::string_view system_parameter_name(std::uint32_t action) {
    const Parameter* p = by_either(action);
    return p ? p->name : std::string_view();
}

std::string_view system_parameter_action_name(std::uint32_t action) {
    // Unlike system_parameter_name, this keeps the direction: a change action gives its SPI_SET
    // name, the one a fail_write fault has to use.
    if (const Parameter* p = by_get(action)) return p->name;
    if (const Parameter* p = by_set(action)) return p->set_name;
    return {};
}

std::optional<std::int64_t> system_parameter(SimPlatform& machine, std::uint32_t action) {
    const Parameter* p = by_either(action);
    if (!p) return std::nullopt;
    std::optional<std::int64_t> out;
    machine.update_state([&](Json& state) {
        // Uses stored_json and not read, so armed faults stay in place for the code under test.
        // FILTERKEYS and SPI_GETMOUSE are kept as records and give nothing here;
        // system_parameter_record returns those.
        out = whole(stored_json(state, *p));
        return false;
    });
    return out;
}

void set_system_parameter(SimPlatform& machine, std::uint32_t action, std::int64_t value) {
    const Parameter* p = by_either(action);
    if (!p) throw InternalError("unknown system parameter action " + std::to_string(action));
    machine.update_state([&](Json& state) {
        // Goes to store directly, past the fault check and the folding to 0 or 1 in write: a flag
        // set to 5 here reads back as 5.
        store(state, *p, value);
        return true;
    });
}

Json system_parameter_record(SimPlatform& machine, std::uint32_t action) {
    const Parameter* p = by_either(action);
    // Throws for an unknown action, where system_parameter returns nothing, because a JSON result
    // has no separate way to say that the action was not found.
    if (!p) throw InternalError("unknown system parameter action " + std::to_string(action));
    Json out;
    machine.update_state([&](Json& state) {
        out = stored_json(state, *p);
        return false;
    });
    return out;
}

std::vector<std::uint64_t> setting_broadcasts(SimPlatform& machine) {
    std::vector<std::uint64_t> out;
    machine.update_state([&](Json& state) {
        const auto it = state.find(SETTING_BROADCASTS);
        if (it == state.end() || !it->is_array()) return false;
        for (const auto& v : *it) {
            // A JSON number made from a signed integer in code is not marked unsigned, so both
            // forms are accepted. Negative and non-integer entries are skipped, and the result can
            // then be shorter than the list.
            if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
                out.push_back(v.get<std::uint64_t>());
            }
        }
        return false;
    });
    return out;
}

// The caller owns the returned object, but it keeps a reference to machine and must not be used
// after the machine is gone.
std::unique_ptr<SystemParameters> new_sim_system_parameters(SimPlatform& machine) {
    return std::make_unique<SimSystemParameters>(machine);
}

}  // namespace sim

}  // namespace velqora::platform
