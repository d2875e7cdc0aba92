#pragma once
// Whether each work or companion program has a real executable on this PC, and whether it runs:
// registered choices, App Paths, the process list and fixed relative patterns under the
// installation folders. Only an executable file with one of the program's own names counts; no
// program is ever started, closed or changed. One object serves the process: `scan` is cached for
// 30 s and never waits for a running scan; the user's choices live in "program_installations.json".
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::program_installations {

inline constexpr std::string_view RECORD_NAME = "program_installations.json";
inline constexpr std::size_t MAX_RECORD_BYTES = 32768;
inline constexpr std::size_t MAX_PATH_CHARACTERS = 2048;  // a registered path is shorter
inline constexpr double CACHE_SECONDS = 30.0;
inline constexpr std::size_t MAX_PROCESSES = 1024;
inline constexpr double PROCESS_SECONDS = 1.0;    // since the scan's start
inline constexpr double FOLDER_SECONDS = 3.0;     // checked between search bases
inline constexpr double CONFIRM_FOLDER_SECONDS = 1.5;
inline constexpr std::size_t MAX_MATCHES = 32;    // per pattern
inline constexpr std::size_t MAX_WALK_ENTRIES = 512;
inline constexpr std::size_t MAX_WALK_DEPTH = 3;
inline constexpr std::string_view APP_PATHS = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

struct Program {
    std::string_view id;
    std::string_view title;
    std::span<const std::string_view> processes;  // lower case; the first two are App Paths names
    std::span<const std::string_view> patterns;   // relative to a search base, "*" inside one name
};

// The work-program catalogue followed by Spotify, in the order results list them.
const std::vector<Program>& DISCOVERY_PROGRAMS();

// The order the folder stage visits the programs in.
inline constexpr std::array<std::string_view, 24> FOLDER_ORDER = {
    "discord", "spotify",  "steam",   "idea",    "webstorm", "pycharm",      "androidstudio", "gimp",
    "krita",   "kdenlive", "shotcut", "vscode",  "photoshop", "capcut",      "premiere",      "aftereffects",
    "davinci", "blender",  "figma",   "obs",     "tiktok",   "streamlabs",   "prism",         "xsplit",
};

// What the object reads; each empty member stands for the machine's own.
struct Sources {
    std::function<double()> monotonic;  // seconds
    std::function<platform::Listing<platform::ProcessEntry>(std::size_t)> processes;
    // Replaces the App Paths lookup with its own candidate paths.
    std::function<std::vector<std::string>()> registry;
};

class ProgramInstallations {
public:
    // `record` is the registration record's path; without one, registrations live in memory only.
    ProgramInstallations(platform::Platform& platform, std::optional<std::string> record, Sources sources = {});

    // Program id → {state: "installed" | "not_detected" | "unknown", running}, in catalogue order.
    Json scan(bool force = false);
    // Whether an executable of the program is found now; false for an unknown id. Never raises.
    bool confirm(std::string_view id);
    // Remembers the executable the user picked: {selected: true, program}. AdjustmentError.
    Json register_program(std::string_view id, const std::string& path);
    // Finds exactly one executable of the program in the folder and remembers it. AdjustmentError.
    Json register_folder(std::string_view id, const std::string& folder);
    // The version of the program's one relevant executable, from its version resource:
    // {identified, version, source, message}, with `ambiguous` when the choice was not single.
    // Waits for a running scan to see its executables; never starts one. AdjustmentError.
    Json inspect(std::string_view id);

    // Whether `path` is an executable of the program (absolute, one of its names, no link on the
    // way, an existing regular file). Never raises.
    bool valid(std::string_view id, const std::string& path);
    // The App Paths candidates (current user then local machine, 64-bit then 32-bit view, REG_SZ
    // only, quotes removed) of the ids (all when empty), then steam.exe in every Steam root.
    std::vector<std::string> registry_candidates(std::span<const std::string_view> ids = {});

    // The registered executables, as read from the record and changed by registrations.
    std::map<std::string, std::string> registered() const;

private:
    using Known = std::map<std::string, std::map<std::string, bool>>;  // id → path → seen running

    double now();
    Json unknown_rows() const;
    void load_record();
    void store(std::string_view id, const std::string& path);
    // Every process whose name is an executable name of `ids` (all when empty), with its path.
    void processes(const std::function<bool(std::uint32_t, const std::string&)>& visit, double start,
                   std::span<const std::string_view> ids);

    platform::Platform& platform_;
    std::optional<std::string> record_;
    Sources sources_;
    mutable std::mutex state_;  // registered_, known_ and the cache
    std::mutex scan_lock_;      // held by a running scan; only ever tried
    std::map<std::string, std::string> registered_;
    Known known_;
    std::optional<std::pair<double, Json>> cache_;
};

}  // namespace velqora::services::program_installations
