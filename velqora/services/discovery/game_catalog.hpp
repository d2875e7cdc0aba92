#pragma once
// The small catalogue of games that the profile cards list: the installation's read-only file and
// the user's own games.json, of one format, merged by id. Its entries are names for the page
// only; they take no part in detection, targets or adjustments.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/filesystem.hpp"

namespace velqora::services::game_catalog {

// The card profiles, with their labels.
inline constexpr FixedMap<std::string_view, 3> PROFILES = {
    {{{"balanced", "Equilibrado"}, {"competitive", "Competitivo/FPS"}, {"story", "História/Mundo Aberto"}}}};

inline constexpr std::string_view DEFAULT_PROFILE = "balanced";

// At most this many entries are returned.
inline constexpr std::size_t MAX_ENTRIES = 200;
// A catalogue file larger than this is not read.
inline constexpr std::size_t MAX_FILE_BYTES = 1u << 20;

struct GameEntry {
    std::string id;
    std::string name;     // trimmed
    std::string process;
    std::string profile;  // a key of PROFILES
    std::optional<std::string> image;

    bool operator==(const GameEntry&) const = default;
};

// The entry of one element of the "games" array; nothing when it breaks a rule of id, name,
// process or profile. An image that breaks its rule is only dropped.
std::optional<GameEntry> parse_entry(const Json& raw);

struct Catalog {
    std::vector<GameEntry> entries;    // at most MAX_ENTRIES, in merge order
    std::vector<std::string> warnings; // in the order they arose
};

// Merges the catalogue files in the order given: a later entry with an id already present takes
// the earlier one's place. A missing file contributes nothing, silently; a file that cannot be
// read or parsed, or has another shape, contributes nothing and a warning. Never throws for
// either.
Catalog load_catalog(platform::FileSystem& fs, std::span<const std::string> files);

}  // namespace velqora::services::game_catalog
