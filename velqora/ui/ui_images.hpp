#pragma once
// Images for the page by fixed identifier: the page never names a file, it asks for an
// identifier of the table and receives a data address.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/filesystem.hpp"

namespace velqora::ui_images {

inline constexpr std::uint64_t IMAGE_CAP = 6291456;  // 6 MiB per file
inline constexpr std::size_t CACHE_ENTRIES = 12;

inline constexpr std::string_view NOT_ALLOWED = "Imagem não permitida.";
inline constexpr std::string_view TOO_LARGE = "Imagem local grande demais.";

struct ImageFile {
    std::string path;  // relative to the assets folder, "/" between parts
    std::string mime;
};

// `IMAGES`: every identifier the page may ask for; no other is accepted.
const std::map<std::string, ImageFile, std::less<>>& images();

// The game and program names of the catalogue images, and the visual themes.
const std::vector<std::string>& catalog_names();
const std::vector<std::string>& theme_names();

// "data:" + type + ";base64," + the standard Base64 of `bytes`.
std::string data_url(std::string_view mime, std::string_view bytes);

// `image_data` with its cache of the most recently used data addresses. Shared by the bridge's
// request threads.
class UiImages {
public:
    UiImages(platform::FileSystem& fs, std::string assets_dir);

    // The identifier must be a text of the table ("Imagem não permitida."); a file larger than the
    // cap fails with "Imagem local grande demais." (both RefusalError), a missing one with the file
    // system's error. Failures are not cached.
    std::string image_data(const Json& identifier);
    std::string image_data(std::string_view identifier);
    std::string image_data(const char* identifier) { return image_data(std::string_view(identifier)); }
    std::string image_data(const std::string& identifier) { return image_data(std::string_view(identifier)); }

    // Identifiers in the cache, most recent first (for checks).
    std::vector<std::string> cached() const;

private:
    std::string full_path(const std::string& relative) const;

    platform::FileSystem& fs_;
    std::string assets_dir_;
    mutable std::mutex mutex_;
    std::list<std::pair<std::string, std::string>> lru_;  // identifier, data address; front = newest
    std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index_;
};

}  // namespace velqora::ui_images
