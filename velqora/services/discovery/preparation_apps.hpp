#pragma once
// Which browsers, communication apps, cloud-sync clients and game launchers are installed and
// which of them run, so that the user can decide what to close before playing. A bounded,
// read-only look at fixed executable locations and at the process list: no app is ever started,
// closed or changed.
#include <array>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::preparation_apps {

struct App {
    std::string_view id;
    std::string_view title;
    std::vector<std::string_view> executables;  // lower case
    std::vector<std::string_view> patterns;     // relative to a search base, "*" inside one name
};

// The 21 apps, in the order they are listed.
const std::vector<App>& apps();

inline constexpr double FOLDER_SECONDS = 2.0;
inline constexpr std::size_t MAX_MATCHES = 16;  // per pattern
inline constexpr std::size_t MAX_PROCESSES = 1024;
inline constexpr double PROCESS_SECONDS = 2.5;  // since the scan's start

inline constexpr std::string_view MESSAGE = "Somente detecção. Nenhum aplicativo foi iniciado, fechado ou alterado.";

// What the scan reads; each empty member stands for the machine's own.
struct Sources {
    std::function<double()> monotonic;  // seconds
    std::function<platform::Listing<platform::ProcessEntry>(std::size_t)> processes;
};

// {apps: [{id, title, installed, running}] in table order, partial, message}. `partial` is true
// when a time or count bound cut the scan short. Raises only what the process enumeration itself
// raises (platform::MetricsError); every per-path and per-process failure is no evidence.
// Opera and Opera GX share one executable name, so a running opera.exe marks neither.
Json scan(platform::Platform& platform, const Sources& sources = {});

}  // namespace velqora::services::preparation_apps
