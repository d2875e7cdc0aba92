/*
 * Turns a fixed set of identifiers into data addresses for the page's images. A request is looked
 * up in the table first, then in a small cache, and only then read from the assets folder, encoded
 * and stored. Because paths come from the table alone, the identifier never becomes part of a
 * path. The mutex guards the cache list and its index, which must change together, and is released
 * during file access.
 */
#include "velqora/ui/ui_images.hpp"

#include <utility>

#include "velqora/ui/page_encoding.hpp"

namespace velqora::ui_images {

// Each name serves as both identifier suffix and file name: "gta" gives "catalog-gta" and
// "catalog/gta.webp". A new name therefore needs its file.
const std::vector<std::string>& catalog_names() {
    static const std::vector<std::string> names = {
        "minecraft", "roblox",    "valorant", "fortnite", "sims4",     "rocket",        "cs2",      "pubg",
        "gta",       "apex",      "warzone",  "dbd",      "lol",       "overwatch",     "vscode",   "photoshop",
        "obs",       "pycharm",   "androidstudio", "gimp", "steam",    "krita",         "webstorm", "idea",
        "shotcut",   "kdenlive",  "amd",      "nvidia",   "spotify",   "discord"};
    return names;
}

const std::vector<std::string>& theme_names() {
    static const std::vector<std::string> names = {"classic", "aurora",  "galaxy",    "fire",   "ice",   "earth",
                                                   "sakura",  "samurai", "cyberpunk", "forest", "ocean", "eclipse"};
    return names;
}

const std::map<std::string, ImageFile, std::less<>>& images() {
    // Built once on first use; C++ guarantees that concurrent first calls wait for the one
    // initialisation, and the table is only read afterwards.
    static const auto table = [] {
        std::map<std::string, ImageFile, std::less<>> t;
        t["network-blue"] = {"brand/network-background.jpg", "image/jpeg"};
        for (const char* game : {"valorant", "minecraft", "gta"}) {
            t[std::string("profile-") + game] = {std::string("games/") + game + ".webp", "image/webp"};
        }
        for (const char* game : {"fortnite", "minecraft", "valorant"}) {
            t[std::string("compare-") + game] = {std::string("comparisons/") + game + ".webp", "image/webp"};
        }
        for (const auto& name : catalog_names()) t["catalog-" + name] = {"catalog/" + name + ".webp", "image/webp"};
        // A second identifier for the same file. It must follow the loop above, as at() throws
        // when the entry is missing. The cache keeps the two identifiers apart.
        t["catalog-bedrock"] = t.at("catalog-minecraft");
        for (const auto& theme : theme_names()) {
            t["theme-thumb-" + theme] = {"themes/thumbnails317/" + theme + ".png", "image/png"};
        }
        return t;
    }();
    return table;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
    std::string out = "data:";
    out += mime;
    out += ";base64,";
    out += page_encoding::base64(bytes);
    return out;
}

UiImages::UiImages(platform::FileSystem& fs, std::string assets_dir) : fs_(fs), assets_dir_(std::move(assets_dir)) {}

std::string UiImages::full_path(const std::string& relative) const {
    std::string out = assets_dir_;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const auto slash = relative.find('/', start);
        const auto part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Joined part by part so that the platform's join places the separators: "brand/a.png"
        // becomes the assets folder, then "brand", then "a.png".
        out = platform::path::join(out, part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string UiImages::image_data(const Json& identifier) {
    if (!identifier.is_string()) throw RefusalError(std::string(NOT_ALLOWED));
    return image_data(std::string_view(identifier.get_ref<const std::string&>()));
}

std::string UiImages::image_data(std::string_view identifier) {
    const auto& table = images();
    const auto entry = table.find(identifier);
    if (entry == table.end()) throw RefusalError(std::string(NOT_ALLOWED));
    const std::string key(identifier);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            // splice moves the node to the front without copying, and the iterator kept in index_
            // stays valid.
            lru_.splice(lru_.begin(), lru_, it->second);
            return it->second->second;
        }
    }
    const std::string path = full_path(entry->second.path);
    const platform::FileStat st = fs_.stat_nofollow(path);
    if (!st.exists) throw platform::FsError(platform::FsErrc::not_found, path);
    // Refuses a large file before reading it; the read gets the cap too, since the file can grow
    // in between.
    if (st.size > IMAGE_CAP) throw RefusalError(std::string(TOO_LARGE));
    std::string bytes;
    try {
        bytes = fs_.read_file(path, IMAGE_CAP);
    } catch (const platform::FsError& e) {
        if (e.code() == platform::FsErrc::too_large) throw RefusalError(std::string(TOO_LARGE));
        throw;
    }
    if (bytes.size() > IMAGE_CAP) throw RefusalError(std::string(TOO_LARGE));
    std::string url = data_url(entry->second.mime, bytes);

    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have stored the same image while the lock was released. Adding it again
    // would leave two list nodes for one index entry, and evicting the older would drop the index
    // of the newer.
    if (auto it = index_.find(key); it != index_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->second;
    }
    lru_.emplace_front(key, url);
    index_[key] = lru_.begin();
    while (lru_.size() > CACHE_ENTRIES) {
        // The index entry goes first, because its key is read from the node that pop_back
        // destroys. The limit counts entries, not bytes: a 6 MiB file takes 8 MiB as Base64, so
        // twelve can reach about 96 MiB.
        index_.erase(lru_.back().first);
        lru_.pop_back();
    }
    return url;
}

std::vector<std::string> UiImages::cached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : lru_) out.push_back(k);
    return out;
}

}  // namespace velqora::ui_images
