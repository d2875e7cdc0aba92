#pragma once
// Manual suggestions for playing on this PC, from a few hardware and Windows readings: energy
// plan, Windows game mode, memory and view distance, in-game graphics, monitor and frame-rate
// limit, background recording and GPU scheduling, startup apps and cleanup. Advice only: nothing
// is applied and no frame rate is estimated. Pure.
#include "velqora/base/jsonutil.hpp"

namespace velqora::services::manual_game_guidance {

inline constexpr double GIB = 1073741824.0;

// The guidance rows ({title, detail}): six, or seven when the amount of RAM is known.
// `hardware` is the firmware and inventory report (`ram_total_bytes`, `gpus` read), `settings`
// the rows of the Windows user-adjustment analysis (the row `game_mode` and its `status` read),
// `plugged` the mains state, on which no row depends. Any other shape reads as nothing known.
Json guidance(const Json& hardware, const Json& settings, const Json& plugged);

}  // namespace velqora::services::manual_game_guidance
