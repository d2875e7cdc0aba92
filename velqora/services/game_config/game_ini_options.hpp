#pragma once
// The INI settings files of the game settings adapters: a strict reader, a writer that changes
// only the value text of existing lines (comments, unknown keys, line ends, blanks, the encoding
// and its mark survive byte for byte), the value kinds with their allowed values and equality,
// and the dispatch through which an adapter id reaches its file's format. Pure: bytes in, values
// or bytes out.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"

namespace velqora::services::game_ini_options {

inline constexpr std::size_t MAX_SIZE = 524288;
inline constexpr std::size_t MAX_LINES = 12000;
inline constexpr std::size_t MAX_SECTION_CHARACTERS = 200;

// Each INI id's main section.
inline constexpr FixedMap<std::string_view, 13> SECTION = {{{
    {"rocket", "SystemSettings"},
    {"valorant", "ScalabilityGroups"},
    {"fortnite", "ScalabilityGroups"},
    {"pubg", "ScalabilityGroups"},
    {"palworld", "ScalabilityGroups"},
    {"dbd", "ScalabilityGroups"},
    {"ark", "ScalabilityGroups"},
    {"hogwarts", "ScalabilityGroups"},
    {"satisfactory", "ScalabilityGroups"},
    {"borderlands3", "ScalabilityGroups"},
    {"conan", "ScalabilityGroups"},
    {"lol", "Performance"},
    {"rainbow6", "DISPLAY"},
}}};

namespace detail {
constexpr std::string_view unreal_header(std::string_view id) { return unreal_game_catalog::GAMES.at(id).header; }
}  // namespace detail

// The Unreal settings-class section of the ids that have one.
inline constexpr FixedMap<std::string_view, 10> HEADERS = {{{
    {"valorant", "/Script/ShooterGame.ShooterGameUserSettings"},
    {"fortnite", "/Script/FortniteGame.FortGameUserSettings"},
    {"pubg", detail::unreal_header("pubg")},
    {"palworld", detail::unreal_header("palworld")},
    {"dbd", detail::unreal_header("dbd")},
    {"ark", detail::unreal_header("ark")},
    {"hogwarts", detail::unreal_header("hogwarts")},
    {"satisfactory", detail::unreal_header("satisfactory")},
    {"borderlands3", detail::unreal_header("borderlands3")},
    {"conan", detail::unreal_header("conan")},
}}};

// Where each adapter id's settings format lives.
enum class Format {
    ini,            // this module: reader, writer and value kinds
    competitive,    // this module's reader and writer; allowed values from competitive_configs
    roblox_flags,   // the Roblox fast-flag schema (JSON)
    other_formats,  // the text formats of The Sims 4, Apex, CS2, Warzone, Overwatch and Bedrock
    gta_xml,        // GTA V's settings.xml
};

// Adapter id → its format, for every id of the adapter catalogue.
inline constexpr FixedMap<Format, 21> DISPATCH = {{{
    {"bedrock", Format::other_formats},
    {"robloxflags", Format::roblox_flags},
    {"sims4", Format::other_formats},
    {"apex", Format::other_formats},
    {"cs2", Format::other_formats},
    {"warzone", Format::other_formats},
    {"rocket", Format::ini},
    {"valorant", Format::ini},
    {"fortnite", Format::ini},
    {"gta", Format::gta_xml},
    {"pubg", Format::ini},
    {"palworld", Format::ini},
    {"dbd", Format::ini},
    {"ark", Format::ini},
    {"hogwarts", Format::ini},
    {"satisfactory", Format::ini},
    {"borderlands3", Format::ini},
    {"conan", Format::ini},
    {"overwatch", Format::other_formats},
    {"lol", Format::competitive},
    {"rainbow6", Format::competitive},
}}};

// The value kinds, which decide the allowed values and equality. `samples` and `fraction` are
// GTA V's kinds; its allowed values, like those of `graphics`, are decided by the format module.
enum class Kind { boolean, fps, graphics, resolution, anisotropy, msaa, mode, quality, samples, fraction };

enum class Encoding { utf8, utf8_bom, utf16le };

struct Decoded {
    std::string text;  // UTF-8, without the mark
    Encoding encoding;
};

// The text of a settings file: FE FF refused; FF FE UTF-16 little-endian, EF BB BF UTF-8, each
// with its mark; anything else UTF-8 without one. Strict; a NUL character is refused. Refusals
// are AdjustmentErrors with the sentence the user sees.
Decoded decode(std::string_view bytes);

// The decoding every settings format shares, without bounds or sentences: the encoding by the
// mark (FF FE, EF BB BF, else UTF-8 without one), decoded strictly; nullopt when the bytes do not
// decode or the text holds a NUL character. Each format refuses that in its own words.
std::optional<Decoded> decode_marked(std::string_view bytes);
// The text written back in the encoding it was read in, with the same mark.
std::string encode(std::string_view text, Encoding encoding);

// The recognised keys of the file with their values, in file order. Dispatched by id; an id that
// is not an adapter's is refused.
Json parse(std::string_view bytes, std::string_view id);

// Whether `value` is a text allowed for the key. Dispatched by id.
bool allowed(std::string_view id, const Json& value, std::string_view key);

// Value equality by the key's kind: booleans ignoring case, frame rates and resolutions (when both
// are allowed) as decimal numbers, everything else as exact text; a value that is not text equals
// nothing.
bool equal(std::string_view id, const Json& left, const Json& right, std::string_view key);

// The bytes with the values of `changes` (key → text) written into their lines; every other byte
// stays. The result is read again before it is answered. Dispatched by id; only the Roblox flag
// schema takes removals (a list of flags) and adds flags the file lacks.
std::string replace(std::string_view bytes, std::string_view id, const Json& changes, const Json& removals = nullptr);

Kind kind_for(std::string_view id, std::string_view key);
// The section a key of the id is read in ("" for an id without INI sections).
std::string_view section_for(std::string_view id, std::string_view key);
bool section_matches(std::string_view id, std::string_view key, std::string_view section);

// One section of a document read by read_strict, its keys in file order.
struct StrictSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;

    bool operator==(const StrictSection&) const = default;
};

// A decoded text read as Python's configparser reads it, strict, without interpolation and with
// keys kept as written: "[name]" headers, "key = value" or "key: value" lines (key and value
// trimmed), whole-line comments after "#" or ";", more deeply indented lines continuing the value
// above (blank lines between them kept as empty lines, trailing ones dropped). Nothing when
// configparser would refuse the text (a line of no kind, a key before any section, a section or
// a key of one section given twice) or when the DEFAULT section gives a key, whose value would
// stand in every section. Pure; only what reads a file read-only takes this.
std::optional<std::vector<StrictSection>> read_strict(std::string_view text);

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string digest(std::string_view bytes);

}  // namespace velqora::services::game_ini_options
