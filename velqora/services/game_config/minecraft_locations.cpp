/*
 * Gathers possible game folders with a display label, then keeps those that hold a plausible
 * options.txt. candidates() collects the pairs in priority order: the running client's folder, the
 * launcher's selected and configured ones, the default, then the instance folders. Only afterwards
 * does it test and deduplicate them, so the order of collection decides which label a folder
 * keeps. default_folder() builds on that result and accepts it only when it is unambiguous.
 * Nothing is cached, so each call looks at the disk again.
 */
#include "velqora/services/game_config/minecraft_locations.hpp"

#include <exception>
#include <set>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/game_config/minecraft_runtime.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::minecraft_locations {

namespace {

namespace path = platform::path;

// A folder not yet checked for options.txt; the same folder may occur in several pairs under
// different labels.
struct Pair {
    std::string folder;
    std::string label;
};

// The instance folders of the three bases, in order, within one shared bound of entries and time.
void add_instances(platform::Platform& platform, const std::string& roaming, const std::string& official,
                   std::vector<Pair>& pairs) {
    const std::array<std::pair<std::string, std::string_view>, 3> bases = {{
        {path::join(path::join(roaming, ".sklauncher"), "instances"), "SKlauncher"},
        {path::join(official, "skprofiles"), "SKlauncher · perfil"},
        {path::join(official, "instances"), "Minecraft · instância"},
    }};
    auto& fs = platform.fs();
    auto& clock = platform.clock();
    const double started = clock.monotonic();
    // Shared by the three bases, so a crowded first base leaves less for the others.
    std::size_t examined = 0;
    for (const auto& [base, label] : bases) {
        try {
            storage::validate_chain(fs, base);
            const auto st = fs.stat_nofollow(base);
            if (!st.exists || !st.is_directory || st.is_reparse()) continue;
            // Asks only for what is left of the bound: after 10 entries in the first base, the
            // second lists at most 22. The subtraction cannot wrap, because the loop returns once
            // the count reaches the maximum.
            const auto listing = fs.list(base, MAX_INSTANCE_ENTRIES - examined);
            for (const auto& entry : listing.entries) {
                if (examined >= MAX_INSTANCE_ENTRIES || clock.monotonic() - started > INSTANCE_SECONDS) return;
                // Counted before the directory test, so plain files use up the bound too.
                ++examined;
                const std::string folder = path::join(base, entry.name);
                // A throw here abandons the remaining entries of this base, while pairs already
                // added stay.
                storage::validate_chain(fs, folder);
                if (!fs.stat_nofollow(folder).is_directory) continue;
                const std::string name = std::string(label) + " · " + entry.name;
                // Both layouts are proposed, the instance folder itself and a .minecraft inside
                // it; holds_options later drops whichever has no options.txt.
                pairs.push_back({folder, name});
                pairs.push_back({path::join(folder, ".minecraft"), name});
            }
        } catch (const std::exception&) {
            // A refusal or a file error ends this base; the next one is still read.
        }
        if (examined >= MAX_INSTANCE_ENTRIES || clock.monotonic() - started > INSTANCE_SECONDS) return;
    }
}

// A folder holding options.txt within its bound, past the path guard; its content is not read.
bool holds_options(platform::Platform& platform, const std::string& folder) {
    if (!minecraft_runtime::local_absolute(folder)) return false;
    try {
        auto& fs = platform.fs();
        storage::validate_chain(fs, folder);
        const std::string options = path::join(folder, minecraft_runtime::OPTIONS_FILE);
        storage::validate_chain(fs, options);
        const auto st = fs.stat_nofollow(options);
        return st.exists && !st.is_directory && !st.is_reparse() && st.size <= minecraft_runtime::MAX_OPTIONS_BYTES;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// An empty answer and a thrown error both become nullopt, so callers have a single case to handle.
std::optional<std::string> roaming_folder(platform::Platform& platform) {
    try {
        auto folder = platform.fs().known_folder(platform::KnownFolder::roaming_app_data);
        if (folder && !folder->empty()) return folder;
    } catch (const std::exception&) {
        // a folder the system cannot name is no folder
    }
    return std::nullopt;
}

std::optional<std::string> official_folder(platform::Platform& platform) {
    const auto roaming = roaming_folder(platform);
    if (!roaming) return std::nullopt;
    return path::join(*roaming, OFFICIAL_FOLDER);
}

std::vector<Candidate> candidates(platform::Platform& platform, const std::optional<std::string>& active) {
    std::vector<Pair> pairs;
    // Added outside the roaming branch, so a running client is still offered when the system names
    // no roaming folder.
    if (active) pairs.push_back({*active, std::string(LABEL_ACTIVE)});
    if (const auto roaming = roaming_folder(platform)) {
        const std::string official = path::join(*roaming, OFFICIAL_FOLDER);
        if (const auto selected = minecraft_runtime::launcher_folder(platform, official)) {
            pairs.push_back({*selected, std::string(LABEL_LAUNCHER)});
        }
        for (auto& folder : minecraft_runtime::launcher_folders(platform, official)) {
            pairs.push_back({std::move(folder), std::string(LABEL_CONFIGURED)});
        }
        pairs.push_back({official, std::string(LABEL_DEFAULT)});
        add_instances(platform, *roaming, official, pairs);
    }
    const std::string active_key = active ? minecraft_runtime::folder_key(*active) : std::string();
    std::vector<Candidate> out;
    std::set<std::string> seen;
    for (const auto& pair : pairs) {
        if (!holds_options(platform, pair.folder)) continue;
        const std::string key = minecraft_runtime::folder_key(pair.folder);
        // The first pair with a given key wins. If the launcher's selected folder is also the
        // default one, it appears once, as LABEL_LAUNCHER.
        if (!seen.insert(key).second) continue;
        out.push_back({minecraft_runtime::resolved(pair.folder), pair.label, active && key == active_key});
    }
    return out;
}

// No candidates gives an empty array, not null.
Json rows(const std::vector<Candidate>& found) {
    Json out = Json::array();
    for (const auto& c : found) out.push_back(Json{{"folder", c.folder}, {"name", c.name}, {"active", c.active}});
    return out;
}

// One candidate is returned and two or more throw. With none, the official path is returned
// without checking that it exists or holds options.txt.
std::string default_folder(platform::Platform& platform) {
    const auto found = candidates(platform);
    if (found.size() == 1) return found.front().folder;
    if (found.size() > 1) throw AdjustmentError(std::string(AMBIGUOUS));
    const auto official = official_folder(platform);
    if (!official) throw AdjustmentError(std::string(NO_USER_FOLDER));
    return *official;
}

}  // namespace velqora::services::minecraft_locations
