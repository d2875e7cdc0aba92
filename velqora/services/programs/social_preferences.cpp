#include "velqora/services/programs/social_preferences.hpp"

#include <exception>
#include <optional>
#include <set>

#include "velqora/platform/registry.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::social_preferences {

std::vector<std::string> steam_roots(platform::Platform& platform) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    const auto add = [&](const std::string& root) {
        try {
            if (seen.insert(storage::normal_path(root)).second) out.push_back(root);
        } catch (const std::exception&) {
            // a folder that is not a path is no root
        }
    };
    try {
        const auto read = platform.registry().get(platform::Hive::hkcu, platform::RegView::key64, "Software\\Valve\\Steam", "SteamPath");
        if (read.ok() && read.value.type == platform::RegType::sz && platform::path::is_windows_absolute(read.value.text)) {
            add(read.value.text);
        }
    } catch (const std::exception&) {
        // an unreadable key is ignored
    }
    for (const auto folder : {platform::KnownFolder::program_files_x86, platform::KnownFolder::program_files}) {
        try {
            if (const auto base = platform.fs().known_folder(folder)) add(platform::path::join(*base, "Steam"));
        } catch (const std::exception&) {
            // a folder the system does not name is skipped
        }
    }
    return out;
}

}  // namespace velqora::services::social_preferences
