// The boot identity and the reopening after a restart on the simulated machine: the CIM query of
// the last boot, the boot time readings, and a restart that changes both (sim_boot.hpp).

#include <cstdio>
#include <string>

#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/sim_boot.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

// 0001-01-01 to 1970-01-01 in 100-ns ticks.
constexpr std::int64_t UNIX_EPOCH_TICKS = 621355968000000000LL;

SpawnResult finished(int code, const std::string& out = {}, const std::string& err = {}) {
    SpawnResult r;
    r.started = true;
    r.exit_code = code;
    r.out = out;
    r.err = err;
    return r;
}

// The fraction of a second after "YYYY-MM-DDTHH:MM:SS" in ticks (up to seven digits).
std::int64_t fraction_ticks(const std::string& text) {
    constexpr std::size_t SECONDS_END = 19;
    if (text.size() <= SECONDS_END || text[SECONDS_END] != '.') return 0;
    std::int64_t ticks = 0;
    int digits = 0;
    for (std::size_t i = SECONDS_END + 1; i < text.size() && digits < 7; ++i, ++digits) {
        if (text[i] < '0' || text[i] > '9') break;
        ticks = ticks * 10 + (text[i] - '0');
    }
    for (; digits < 7; ++digits) ticks *= 10;
    return ticks;
}

// restart_tracker.last_boot: [string] of LastBootUpTime.ToUniversalTime().Ticks, so one JSON
// string; a query that fails ends the script with exit 1 (-ErrorAction Stop under the prelude).
SpawnResult last_boot(SimContext& context, const ScriptRequest&) {
    if (context.machine.consume_fault("fail_read", CIM_OS_FAULT)) {
        return finished(1, {}, "Get-CimInstance : The RPC server is unavailable.\r\n");
    }
    const auto ticks = peek_state(context.machine, [](const Json& state) { return last_boot_ticks(state); });
    if (!ticks) return finished(1, {}, "Get-CimInstance : Invalid class \r\n");
    return finished(0, Json(std::to_string(*ticks)).dump() + "\r\n");
}

}  // namespace

std::optional<std::int64_t> last_boot_ticks(const Json& state) {
    const Json& windows = section(state, "windows");
    std::string text = windows.value("last_boot_up_time", "");
    if (text.empty()) text = windows.value("boot_time", "");
    const auto when = parse_utc(text);
    if (!when) return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
    return UNIX_EPOCH_TICKS + static_cast<std::int64_t>(seconds) * 10000000LL + fraction_ticks(text);
}

std::optional<std::chrono::system_clock::time_point> read_boot_time(SimPlatform& machine) {
    std::optional<std::chrono::system_clock::time_point> out;
    machine.update_state([&](Json& state) {
        const auto w = state.find("windows");
        if (w == state.end() || !w->is_object()) return false;
        out = parse_utc(w->value("boot_time", ""));
        const auto offsets = w->find("boot_time_offsets");
        if (offsets == w->end() || !offsets->is_array() || offsets->empty()) return false;
        const Json first = offsets->front();
        offsets->erase(offsets->begin());
        if (out && first.is_number_integer()) out = *out + std::chrono::seconds(first.get<std::int64_t>());
        return true;
    });
    return out;
}

void reboot(SimPlatform& machine, std::chrono::system_clock::time_point when) {
    machine.update_state([&](Json& state) {
        Json& windows = state["windows"];
        windows["boot_time"] = format_utc(when);
        windows["last_boot_up_time"] = format_utc(when);
        windows.erase("boot_time_offsets");
        return true;
    });
}

void register_restart_scripts(ScriptTable& table) {
    table.add("restart_tracker.last_boot", last_boot);
}

}  // namespace velqora::platform::sim
