#pragma once
// Nine further processor, wireless and sleep preferences of the power plan, as session
// experiments: each is an AC index of the active plan, like the session's own power rows.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "velqora/services/recovery/session_tweaks.hpp"

namespace velqora::services::release290_power {

struct Field {
    const char* key;
    const char* subgroup;
    const char* setting;
    std::int64_t target;
    std::int64_t maximum;
    const char* title;
    const char* description;  // before the common suffix
};

extern const std::array<Field, 9> FIELDS;

using MakeSpec = std::function<Json(std::string title, std::string description, std::optional<std::string> timing)>;

// Adds, in table order, each row's power setting to `power` and its catalogue row to `specs`
// (made by `make_spec`, with the common suffix and timing, `category` and `power_setting`).
void install(session_tweaks::PowerTable& power, session_tweaks::SpecTable& specs, const MakeSpec& make_spec);

}  // namespace velqora::services::release290_power
