/*
 * Answers display queries and mode changes out of the machine's JSON state instead of real
 * drivers. Each query or change runs inside one update_state callback, finds the adapter by its
 * device name and converts between JSON and the Windows-style structures; the callback returns
 * true once it has altered the state or taken a fault. A mode handed out carries its own JSON text
 * as driver data, and a later change parses that text back, so callers are expected to read a
 * mode, edit it and pass it on. The free functions at the end reach the same state directly,
 * without the fault handling.
 */
#include "velqora/platform/sim/sim_displays.hpp"

#include <algorithm>
#include <cstring>

#include "velqora/base/unicode.hpp"
#include "velqora/platform/displays.hpp"
#include "velqora/platform/sim/facilities.hpp"
#include "velqora/platform/sim/faults.hpp"

namespace velqora::platform {

namespace sim {

namespace {

// dmFields bits a change may name besides the rate.
constexpr std::uint32_t FIELD_BITS_PER_PIXEL = 0x40000;
constexpr std::uint32_t FIELD_WIDTH = 0x80000;
constexpr std::uint32_t FIELD_HEIGHT = 0x100000;
constexpr std::uint32_t FIELD_FLAGS = 0x200000;
constexpr std::size_t MAX_RECORDED_CHANGES = 64;

// Reads a member as an unsigned 32-bit number: missing, non-integer and negative values give 0,
// and 5000000000 is capped to 4294967295 rather than wrapped.
std::uint32_t whole(const Json& j, const char* name) {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 0xFFFFFFFFu));
}

// Fills a fixed UTF-16 field. The array is zeroed first and at most N - 1 units are copied, so the
// text stays terminated however long it is; a missing or non-string member leaves the field empty.
template <std::size_t N>
void put(std::array<char16_t, N>& out, const Json& j, const char* name) {
    out.fill(u'\0');
    const auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return;
    const std::u16string units = unicode::utf16_from_utf8_replacing(it->get<std::string>());
    std::copy_n(units.begin(), std::min(units.size(), N - 1), out.begin());
}

bool flag(const Json& j, const char* name, bool fallback) {
    const auto it = j.find(name);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string string_of(const Json& j, const char* name) {
    const auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer returned here, like the one from entry_named, points into the state and is only good
// inside the callback that was given that state.
Json* entries_of(Json& state) {
    const auto list = state.find(DISPLAYS_SECTION);
    return list != state.end() && list->is_array() ? &*list : nullptr;
}

Json* entry_named(Json& state, const std::string& device) {
    Json* list = entries_of(state);
    if (!list) return nullptr;
    for (auto& e : *list) {
        // The comparison is exact, case included, and the first match wins when two entries share
        // a device name.
        if (e.is_object() && string_of(e, "device") == device) return &e;
    }
    return nullptr;
}

// The `gpus` entry describing the adapter, for its device id and registry key.
Json gpu_named(const Json& state, const std::string& adapter) {
    const auto gpus = state.find("gpus");
    if (gpus == state.end() || !gpus->is_array()) return Json::object();
    for (const auto& g : *gpus) {
        if (g.is_object() && string_of(g, "name") == adapter) return g;
    }
    // An empty object lets adapter_of go on without a special case: put() finds no members in it
    // and leaves the device id and registry key blank.
    return Json::object();
}

DisplayDevice adapter_of(const Json& state, const Json& e) {
    DisplayDevice d;
    d.size = sizeof(DisplayDevice);
    const Json gpu = gpu_named(state, string_of(e, "adapter"));
    put(d.name, e, "device");
    put(d.description, e, "adapter");
    d.state_flags = (flag(e, "attached", true) ? display::ATTACHED_TO_DESKTOP : 0) |
                    (flag(e, "primary", false) ? display::PRIMARY_DEVICE : 0) |
                    (flag(e, "mirroring", false) ? display::MIRRORING_DRIVER : 0);
    put(d.id, gpu, "pnp_device_id");
    put(d.key, gpu, "registry_key");
    return d;
}

DisplayDevice monitor_of(const Json& e) {
    DisplayDevice d;
    d.size = sizeof(DisplayDevice);
    // Wrapped in a small object so that put() can do the conversion and truncation. The monitor's
    // name hangs off the adapter's: \\.\DISPLAY1 gives \\.\DISPLAY1\Monitor0.
    const Json named = {{"name", string_of(e, "device") + "\\Monitor0"}, {"description", string_of(e, "monitor")}};
    put(d.name, named, "name");
    put(d.description, named, "description");
    // DISPLAY_DEVICE_ACTIVE and DISPLAY_DEVICE_ATTACHED, as a connected monitor reports.
    d.state_flags = flag(e, "monitor_active", true) ? display::MONITOR_ACTIVE | 0x2u : 0;
    return d;
}

DisplayMode mode_of(const Json& j) {
    DisplayMode m;
    m.bits_per_pixel = whole(j, "bits_per_pixel");
    m.width = whole(j, "width");
    m.height = whole(j, "height");
    m.display_flags = flag(j, "interlaced", false) ? display::INTERLACED : 0;
    m.frequency = whole(j, "refresh_hz");
    // Every member set above is marked as valid, so a caller that passes the mode back unchanged
    // asks for exactly this mode.
    m.fields = FIELD_BITS_PER_PIXEL | FIELD_WIDTH | FIELD_HEIGHT | FIELD_FLAGS | display::FIELD_FREQUENCY;
    // Capped before narrowing to 16 bits: 70000 becomes 65535, where a plain cast would give 4464.
    m.driver_extra = static_cast<std::uint16_t>(std::min<std::uint32_t>(whole(j, "driver_extra"), 0xFFFF));
    // The simulated driver's own record is the mode as the state holds it.
    const std::string dumped = j.dump();
    // change() parses these bytes as its starting point, so they must stay the complete JSON text,
    // with no terminator added.
    m.native.resize(dumped.size());
    std::memcpy(m.native.data(), dumped.data(), dumped.size());
    return m;
}

std::string utf8(const std::u16string& units) { return unicode::utf8_from_utf16_replacing(units); }

// Compares only what identifies a mode; other members, such as driver_extra, may differ. Members
// that are absent count as 0 or as not interlaced, so a mode without "interlaced" equals one that
// says false.
bool same_mode(const Json& a, const Json& b) {
    for (const char* name : {"width", "height", "bits_per_pixel", "refresh_hz"}) {
        if (whole(a, name) != whole(b, name)) return false;
    }
    return flag(a, "interlaced", false) == flag(b, "interlaced", false);
}

// Keeps no display data of its own: each call goes back to the machine's state, so changes made by
// others between two calls are seen. The machine must outlive this object.
class SimDisplays final : public Displays {
public:
    explicit SimDisplays(SimPlatform& machine) : machine_(machine) {}

    bool available() override { return true; }

    bool device(const std::u16string& device, std::uint32_t index, DisplayDevice& out) override {
        bool found = false;
        machine_.update_state([&](Json& state) {
            // An empty name enumerates adapters by their position in the list; a device name asks
            // for what hangs under that adapter, which is at most one monitor, at index 0.
            if (device.empty()) {
                const Json* list = entries_of(state);
                if (list && index < list->size() && (*list)[index].is_object()) {
                    out = adapter_of(state, (*list)[index]);
                    found = true;
                }
            } else if (const Json* e = entry_named(state, utf8(device))) {
                if (index == 0 && !string_of(*e, "monitor").empty()) {
                    out = monitor_of(*e);
                    found = true;
                }
            }
            return false;
        });
        return found;
    }

    bool settings(const std::u16string& device, std::uint32_t index, DisplayMode& out) override {
        bool found = false;
        const std::string name = utf8(device);
        machine_.update_state([&](Json& state) {
            Json* adapter = entry_named(state, name);
            if (!adapter) return false;
            // Listed modes are answered before any fault is looked up, so the read faults below
            // touch only the current mode and are not used up by enumeration.
            if (index != display::CURRENT_SETTINGS) {
                const auto modes = adapter->find("modes");
                if (modes == adapter->end() || !modes->is_array() || index >= modes->size()) return false;
                out = mode_of((*modes)[index]);
                found = true;
                return false;
            }
            const std::string target = DISPLAY_FAULT_PREFIX + name;
            const auto same = [&](const Fault& f) { return f.target == target; };
            // Returns true although nothing was read, because taking the fault has altered the
            // state; found stays false, so the caller sees a failed read.
            if (take_fault(state, "fail_read", same)) return true;
            const auto current = adapter->find("current");
            if (current == adapter->end() || !current->is_object()) return false;
            out = mode_of(*current);
            found = true;
            // Must follow the copy into out: the caller gets the old rate while the state moves
            // on. With a current rate of 60 and a fault value of 75, this call reports 60 and the
            // next one 75. A value that is not a positive integer leaves the rate alone.
            const auto change = take_fault(state, "change_after_read", same);
            if (change && change->value.is_number_integer() && change->value.get<std::int64_t>() > 0) {
                (*current)["refresh_hz"] = change->value;
            }
            return change.has_value();
        });
        return found;
    }

    std::int32_t change(const std::u16string& device, const DisplayMode& mode, std::uint32_t flags) override {
        const bool test = (flags & display::CHANGE_TEST) != 0;
        // The answer for every early exit that sets no other code: an unknown adapter, driver data
        // that does not parse to an object, or an entry without a current mode.
        std::int32_t code = display::CHANGE_FAILED;
        const std::string name = utf8(device);
        machine_.update_state([&](Json& state) {
            Json* adapter = entry_named(state, name);
            if (!adapter) return false;
            const std::string target = DISPLAY_FAULT_PREFIX + name;
            // A fault without an op hits tests and real changes alike; one with an op waits for a
            // call of that kind.
            const auto refused = [&](const Fault& f) {
                return f.target == target && (f.op.empty() || f.op == (test ? "test" : "change"));
            };
            if (take_fault(state, "fail_write", refused)) {
                code = display::CHANGE_BADMODE;
                return true;
            }
            // Parsing with exceptions turned off makes bad or empty driver data a discarded value,
            // which the is_object() check below turns into CHANGE_FAILED.
            const Json base = Json::parse(std::string(reinterpret_cast<const char*>(mode.native.data()),
                                                      mode.native.size()),
                                          nullptr, false);
            const auto current = adapter->find("current");
            if (!base.is_object() || current == adapter->end() || !current->is_object()) return false;
            // Members the caller did not mark in fields keep the value from the driver data.
            // Starting from 1920x1080 at 60 and marking only the frequency as 144 asks for
            // 1920x1080 at 144, which must then be in the list as a whole.
            Json wanted = base;
            if (mode.fields & display::FIELD_FREQUENCY) wanted["refresh_hz"] = mode.frequency;
            if (mode.fields & FIELD_WIDTH) wanted["width"] = mode.width;
            if (mode.fields & FIELD_HEIGHT) wanted["height"] = mode.height;
            if (mode.fields & FIELD_BITS_PER_PIXEL) wanted["bits_per_pixel"] = mode.bits_per_pixel;
            if (mode.fields & FIELD_FLAGS) wanted["interlaced"] = (mode.display_flags & display::INTERLACED) != 0;
            const auto modes = adapter->find("modes");
            const bool listed = modes != adapter->end() && modes->is_array() &&
                                std::any_of(modes->begin(), modes->end(),
                                            [&](const Json& m) { return m.is_object() && same_mode(m, wanted); });
            if (!listed) {
                code = display::CHANGE_BADMODE;
                return false;
            }
            code = display::CHANGE_SUCCESSFUL;
            // A test goes through the same checks as a real change and stops here, before the
            // current mode or the log is touched.
            if (test) return false;
            // Members are written one by one instead of replacing the object, so others the
            // current mode holds, such as driver_extra, survive the change.
            for (const char* member : {"width", "height", "bits_per_pixel", "refresh_hz"}) {
                (*current)[member] = whole(wanted, member);
            }
            if (flag(wanted, "interlaced", false)) {
                (*current)["interlaced"] = true;
            } else {
                // Absence already means false to flag(), so the member is removed rather than
                // stored as false.
                current->erase("interlaced");
            }
            Json& log = state[DISPLAY_CHANGES];
            if (!log.is_array()) log = Json::array();
            log.push_back({{"device", name},
                           {"width", whole(wanted, "width")},
                           {"height", whole(wanted, "height")},
                           {"bits_per_pixel", whole(wanted, "bits_per_pixel")},
                           {"refresh_hz", whole(wanted, "refresh_hz")},
                           {"flags", flags}});
            while (log.size() > MAX_RECORDED_CHANGES) log.erase(log.begin());
            return true;
        });
        return code;
    }

private:
    SimPlatform& machine_;
};

}  // namespace

std::optional<std::uint32_t> display_rate(SimPlatform& machine, const std::string& device) {
    std::optional<std::uint32_t> out;
    machine.update_state([&](Json& state) {
        if (Json* adapter = entry_named(state, device)) {
            const auto current = adapter->find("current");
            // An adapter without a current mode also gives nothing, while a current mode without a
            // rate gives 0.
            if (current != adapter->end() && current->is_object()) out = whole(*current, "refresh_hz");
        }
        return false;
    });
    return out;
}

// Neither checks the rate against the listed modes nor records it in the change log, so
// display_changes() shows only what went through change(). An unknown device throws, and the state
// is left as it was.
void set_display_rate(SimPlatform& machine, const std::string& device, std::uint32_t hz) {
    machine.update_state([&](Json& state) {
        Json* adapter = entry_named(state, device);
        if (!adapter) throw InternalError("no simulated display " + device);
        (*adapter)["current"]["refresh_hz"] = hz;
        return true;
    });
}

// Returns copies, so the result stays valid when later changes shift or trim the log.
std::vector<Json> display_changes(SimPlatform& machine) {
    std::vector<Json> out;
    machine.update_state([&](Json& state) {
        const auto it = state.find(DISPLAY_CHANGES);
        if (it != state.end() && it->is_array()) out.assign(it->begin(), it->end());
        return false;
    });
    return out;
}

std::unique_ptr<Displays> new_sim_displays(SimPlatform& machine) { return std::make_unique<SimDisplays>(machine); }

}  // namespace sim

}  // namespace velqora::platform
