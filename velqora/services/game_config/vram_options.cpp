/*
 * Works out which texture settings to lower and returns them as targets, without touching a file.
 * ini_targets looks the game up in a fixed table, while minecraft_targets edits two values of its
 * own, parsing the pack list with packs and writing it back with compact.
 */
#include "velqora/services/game_config/vram_options.hpp"

#include <string>

#include "velqora/base/text.hpp"

namespace velqora::services::vram_options {

namespace {

constexpr std::string_view PACKS_NOT_READ = "Pacotes de recursos: formato não reconhecido; preservados";

// The pack list of options.txt: JSON of at most 8,192 characters holding at most 128 texts of 1
// to 256 characters each.
std::optional<Json> packs(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    // The limit counts characters, not bytes, and is tested before parsing. The local variable
    // text does not hide the namespace, because a name before :: is not looked up among variables.
    if (text::characters(text) > MAX_PACKS_CHARACTERS) return std::nullopt;
    Json list;
    try {
        list = jsonutil::parse(text, {.max_bytes = text.size() + 1, .max_depth = 2, .max_elements = MAX_PACKS + 1});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!list.is_array() || list.size() > MAX_PACKS) return std::nullopt;
    for (const auto& pack : list) {
        if (!pack.is_string()) return std::nullopt;
        const std::size_t n = text::characters(pack.get_ref<const std::string&>());
        if (n < 1 || n > MAX_PACK_CHARACTERS) return std::nullopt;
    }
    return list;
}

// A list of texts as Python's json.dumps(value, separators=(",", ":"), ensure_ascii=False).
std::string compact(const Json& list) {
    std::string out = "[";
    for (const auto& item : list) {
        // A length above 1 means an item already follows the bracket, so a comma is due. An empty
        // list gives "[]".
        if (out.size() > 1) out += ',';
        jsonutil::append_quoted(out, item.get<std::string>());
    }
    return out + "]";
}

}  // namespace

Json ini_targets(std::string_view game, const Json& values, const Allowed& allowed) {
    const Reduction* reduction = REDUCE.find(game);
    if (reduction == nullptr) return Json::object();
    const std::string key(reduction->key);
    const Json target = std::string(reduction->target);
    // The presence test must come first, because at() fails on a missing key. A current value
    // equal to the target still yields the pair.
    if (!values.contains(key) || !allowed(game, values.at(key), key) || !allowed(game, target, key)) return Json::object();
    return {{key, target}};
}

game_proposal::Targets minecraft_targets(const Json& values) {
    game_proposal::Targets out;
    if (const auto at = values.find("mipmapLevels"); at != values.end() && at->is_string()) {
        const std::string& v = at->get_ref<const std::string&>();
        // Accepts a single digit from 0 to 4, so "4" becomes "0" while "5" and "04" get no target.
        if (v.size() == 1 && v[0] >= '0' && v[0] <= '4') out.targets["mipmapLevels"] = "0";
    }
    if (const auto at = values.find("resourcePacks"); at != values.end()) {
        const auto list = packs(*at);
        if (!list) {
            out.skipped.emplace_back(PACKS_NOT_READ);
            // The mipmap target set above survives an unreadable pack list.
            return out;
        }
        Json kept = Json::array();
        for (const auto& pack : *list) {
            if (!pack.get_ref<const std::string&>().starts_with("file/")) kept.push_back(pack);
        }
        // ["vanilla","file/a.zip"] becomes ["vanilla"]. When no pack was dropped there is no
        // target, so a list is not rewritten for its spacing alone.
        if (kept.size() != list->size()) out.targets["resourcePacks"] = compact(kept);
    }
    return out;
}

}  // namespace velqora::services::vram_options
