#pragma once
// The power settings of the simulated machine's plans, and the powercfg requests that read and
// change them: "/qh" (a plan; or a plan, a subgroup and a setting), "/setacvalueindex" and
// "/hibernate". A plan's "settings" in the image hold {"ac", "dc"} by the names of the table in
// power_settings.cpp; a setting a plan does not list has the table's default, as every plan has
// every setting on Windows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/processes.hpp"
#include "velqora/platform/sim/tools.hpp"

namespace velqora::platform::sim {

struct PowerSettingOption {
    const char* english;
    const char* portuguese;
};

struct PowerSetting {
    const char* key = "";  // its name in a plan's "settings"
    const char* subgroup = "";
    const char* guid = "";
    const char* alias = "";  // empty when Windows has none
    const char* english = "";
    const char* portuguese = "";
    // A range (options empty) or a list of options, indexed from 0.
    std::uint32_t minimum = 0;
    std::uint32_t maximum = 0;
    std::uint32_t increment = 1;
    const char* units_english = "";
    const char* units_portuguese = "";
    std::vector<PowerSettingOption> options;
    std::uint32_t default_ac = 0;
    std::uint32_t default_dc = 0;
};

struct PowerSubgroup {
    const char* guid;
    const char* alias;
    const char* english;
    const char* portuguese;
};

const std::vector<PowerSubgroup>& power_subgroups();
// Grouped by subgroup, in the order powercfg lists them.
const std::vector<PowerSetting>& power_settings();
const PowerSetting* find_power_setting(std::string_view subgroup, std::string_view setting);

// A plan's name as the machine shows it: its "name", else its "names" entry for `language`.
std::string plan_name(const Json& plan, const std::string& language);

// The answer to a powercfg request of these verbs; nothing for any other request.
std::optional<SpawnResult> run_power_settings(SimContext& context, const SpawnRequest& request);

}  // namespace velqora::platform::sim
