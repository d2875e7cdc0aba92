#pragma once
// The build and update-revision gates of the AI privacy policies (Recall, Paint, classic
// Copilot) and the separate, time-limited consent the Recall row needs before it may be applied:
// switching Recall's snapshots off makes Windows delete the ones already taken, and restoring the
// policy does not bring them back. No file, no registry write.
#include <array>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/shell/compatibility.hpp"

namespace velqora::services::privacy_controls {

inline constexpr double RECALL_CONSENT_SECONDS = 300.0;

inline constexpr std::array<std::string_view, 3> PAINT = {"paint_cocreator", "paint_image_creator",
                                                         "paint_generative_fill"};

// Nothing, or AdjustmentError for a gate that does not hold. `applying` is true when the caller is
// about to set the policy's target, false when it restores. Other names pass unchecked. The update
// revision is read once per call.
void check(platform::Platform& platform, const std::string& name, const compatibility::WindowsContext& context,
           bool applying = true);

// `consent` must be a JSON boolean: true opens the Recall consent for 300 s from now on the
// platform's monotonic clock (a new call starts it again), false closes it.
void authorize_recall(platform::Platform& platform, const Json& consent);

// Closes the Recall consent.
void clear();

}  // namespace velqora::services::privacy_controls
