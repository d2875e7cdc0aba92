/*
 * Turns one of four fixed names into the path Windows gives for that folder, refusing an unknown
 * name before any lookup and answering an unnamed, empty or overlong path with FolderUnavailable.
 */
#include "velqora/services/shell/known_folders.hpp"

#include <array>
#include <utility>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/code_pages.hpp"

namespace velqora::services::known_folders {

namespace {

constexpr std::size_t LONG_PATH_LIMIT = 32767;

constexpr std::array<std::pair<const char*, platform::KnownFolder>, 4> FOLDERS = {{
    {"documents", platform::KnownFolder::documents},
    {"saved_games", platform::KnownFolder::saved_games},
    {"desktop", platform::KnownFolder::desktop},
    {"downloads", platform::KnownFolder::downloads},
}};

}  // namespace

std::string folder(platform::FileSystem& fs, const std::string& name) {
    const platform::KnownFolder* id = nullptr;
    for (const auto& [known, value] : FOLDERS) {
        if (name == known) id = &value;
    }
    if (!id) throw RefusalError("Pasta não permitida.");
    const auto path = fs.known_folder(*id);
    if (!path) throw FolderUnavailable("Pasta do usuário não identificada.");
    // The length is counted in UTF-16 units, as Windows counts it, not in UTF-8 bytes: "ã" is two
    // bytes but one unit. A path of exactly 32767 units still passes.
    if (path->empty() || platform::utf16_units(*path).size() > LONG_PATH_LIMIT) {
        throw FolderUnavailable("Pasta não reconhecida.");
    }
    return *path;
}

}  // namespace velqora::services::known_folders
