#pragma once
// The low-latency choice of a game proposal: it turns into switching V-Sync off, and the V-Sync
// rows of the analysis result are marked for it. Pure.
#include <string_view>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"

namespace velqora::services::game_latency {

// The V-Sync keys across all adapters.
inline constexpr FixedSet<9> VSYNC_KEYS = {{
    "UseVSync", "bUseVSync", "gfx_vsync", "enableVsync", "verticalsync", "VerticalSyncEnabled", "WaitForVerticalSync",
    "setting.mat_vsync", "setting.mat_vsync_mode",
}};

// A copy of validated preferences in which `low_latency` true also sets `disable_vsync`.
Json preferences(const Json& values);

// The analysis result marked for the low-latency choice when `requested` is exactly true: the
// changed V-Sync rows recommended, a `latency_plan` {status, selected, message, measured} added
// and its message appended to the result's. Anything else leaves the result as it is.
Json annotate(Json data, const Json& requested);

}  // namespace velqora::services::game_latency
