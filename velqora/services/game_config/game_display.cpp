/*
 * Reduces the bytes of a game's settings file to a small hint, a saved size and a short quality
 * text, and folds that hint into a benchmark's window record. `collect` goes from the target
 * process to one game id, then to a file path and its bytes; `inspect_bytes` picks the reader by
 * game id, and the readers build their result through `hint`, so it has one shape whatever the
 * format. Readers refuse doubtful input by throwing, while `collect` and `combine` turn any
 * exception into a plain fallback. No state is kept between calls.
 */
#include "velqora/services/game_config/game_display.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"
#include "velqora/services/game_config/game_ini_rules.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::game_display {

namespace {

// Marks the quality text as an extract: it holds only recognised fields, cut to QUALITY_ENTRIES.
constexpr std::string_view QUALITY_PREFIX = "Parcial: ";
constexpr std::string_view SAVED = "(salva)";
constexpr std::string_view WINDOW = "(janela)";
constexpr std::string_view NO_RESOLUTION = "Resolução não detectada";
constexpr std::string_view NO_QUALITY = "Qualidade não detectada";
// Written in lower case because the arguments are folded before they are compared with it.
constexpr std::string_view GAME_DIR = "--gamedir";
constexpr std::size_t VDF_VALUE_CHARACTERS = 64;

// The attribute matters to callers such as `strict_ini`, which dereferences its optional right
// after the check that ends here.
[[noreturn]] void ambiguous() { throw AdjustmentError(std::string(AMBIGUOUS)); }

// An empty text is not a number. The lookups below return an empty view for an absent key, so
// absence fails here without a test of its own.
bool digits(std::string_view value) {
    return !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
}

// A text of digits read as a number, or nothing past `limit`.
std::optional<std::size_t> bounded(std::string_view value, std::size_t limit) {
    if (!digits(value)) return std::nullopt;
    std::size_t n = 0;
    for (const char c : value) {
        // The limit is tested after every digit, so `n` never grows past ten times the limit plus
        // nine and a long run of digits cannot overflow. With limit 16, "17" goes 1, then 17, and
        // gives nothing; "007" gives 7, since leading zeros are accepted.
        n = n * 10 + static_cast<std::size_t>(c - '0');
        if (n > limit) return std::nullopt;
    }
    return n;
}

using Entries = std::vector<std::string>;

void add(Entries& entries, std::string_view label, std::string_view value) {
    std::string entry(label);
    entry += ": ";
    entry += value;
    entries.push_back(std::move(entry));
}

// A size needs both dimensions; one alone is dropped and `saved_size` is null. Without entries the
// quality is null rather than a bare prefix, which `combine` relies on to tell that none was
// found. The entries "Sombras: 2" and "Efeitos: 1" give "Parcial: Sombras: 2; Efeitos: 1".
Json hint(std::optional<int> width, std::optional<int> height, const Entries& entries) {
    Json out = Json::object();
    out["saved_size"] = width && height ? Json::array({*width, *height}) : Json(nullptr);
    if (entries.empty()) {
        out["quality"] = nullptr;
    } else {
        std::string quality(QUALITY_PREFIX);
        // Entries keep the order in which the reader added them, so that order decides which ones
        // survive the cap.
        for (std::size_t i = 0; i < entries.size() && i < QUALITY_ENTRIES; ++i) {
            if (i > 0) quality += "; ";
            quality += entries[i];
        }
        out["quality"] = quality;
    }
    return out;
}

// ---- the one-level video blocks of Apex and CS2 ----

// Whether the text opens, after white space, with "<block>" (any case), white space and "{".
bool opens_block(std::string_view text, std::string_view block) {
    std::size_t at = text::skip_space(text, 0);
    // Taking one character through `substr` gives an empty view at the end of the text, so a
    // truncated file fails the comparison instead of being read past its end.
    if (text.substr(at, 1) != "\"") return false;
    ++at;
    if (!text::equal_fold_ascii(text.substr(at, block.size()), block)) return false;
    // The comparison above has matched the whole name, so the new offset is still inside the text
    // and the next `substr` cannot throw.
    at += block.size();
    if (text.substr(at, 1) != "\"") return false;
    at = text::skip_space(text, at + 1);
    return text.substr(at, 1) == "{";
}

// The values of "<key>" followed by white space and a quoted value of 1 to 64 characters without
// quotes, CR or LF, wherever the key stands quoted in the text.
std::vector<std::string_view> quoted_values(std::string_view text, std::string_view key) {
    // The needle starts as all quotes and the key is copied between the outer two. Searching with
    // both quotes keeps "setting.defaultres" from matching inside "setting.defaultresheight".
    std::string needle(key.size() + 2, '"');
    key.copy(needle.data() + 1, key.size());
    std::vector<std::string_view> out;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        const std::size_t after = at + needle.size();
        const std::size_t open = text::skip_space(text, after);
        // `open == after` means that no white space separates the key from what follows, and such
        // an occurrence is passed over.
        if (open == after || text.substr(open, 1) != "\"") continue;
        // The search stops at a line end as well as at a quote, so a value left open on its line
        // is rejected instead of running on to a quote further down.
        const std::size_t close = text.find_first_of("\"\r\n", open + 1);
        if (close == std::string_view::npos || text[close] != '"') continue;
        const std::string_view value = text.substr(open + 1, close - open - 1);
        if (value.empty() || text::characters(value) > VDF_VALUE_CHARACTERS) continue;
        // The views point into `text`, which must outlive the result. Occurrences skipped above
        // are not returned, so they do not count as duplicates for `video_block`.
        out.push_back(value);
    }
    return out;
}

Json video_block(std::string_view text, std::string_view block) {
    if (!opens_block(text, block)) return Json::object();
    constexpr std::array<std::string_view, 6> KEYS = {"setting.defaultres",  "setting.defaultresheight",
                                                      "setting.shaderquality", "setting.csm_enabled",
                                                      "setting.msaa_samples", "setting.mat_vsync"};
    std::map<std::string_view, std::string_view> values;
    for (const auto key : KEYS) {
        const auto found = quoted_values(text, key);
        // Every listed key is checked before any is used, so a second value for a key that is
        // never displayed, such as "setting.mat_vsync", also refuses the file.
        if (found.size() > 1) ambiguous();
        if (found.size() == 1) values[key] = found.front();
    }
    const auto value_of = [&](std::string_view key) {
        const auto it = values.find(key);
        return it == values.end() ? std::string_view() : it->second;
    };
    Entries entries;
    for (const auto& [label, key] : {std::pair{"Shaders", "setting.shaderquality"}, std::pair{"Sombras", "setting.csm_enabled"},
                                     std::pair{"MSAA", "setting.msaa_samples"}}) {
        const std::string_view value = value_of(key);
        // The value is shown as written once it reads as 0 to 16. A negative, fractional or larger
        // value, and an absent key, simply add no entry.
        if (bounded(value, 16)) add(entries, label, value);
    }
    return hint(positive(value_of("setting.defaultres")), positive(value_of("setting.defaultresheight")), entries);
}

// ---- the formats read through their settings adapter's parser ----

constexpr std::array<std::string_view, 10> SYNC_KEYS = {
    "vsync", "maxfps", "UseVSync", "gfx_vsync", "Fullscreen", "max_framerate", "FullscreenMode", "OneFrameThreadLag",
    "gfx_max_framerate", "VerticalSyncEnabled"};
// Searched as substrings of a case-folded title, so new words must be given in lower case.
constexpr std::array<std::string_view, 6> QUALITY_WORDS = {
    "sombras", "texturas", "partículas", "antisserrilhamento", "qualidade gráfica", "qualidade dos efeitos"};

Json adapter_format(std::string_view game, std::string_view raw) {
    const Json values = game_ini_options::parse(raw, game);
    Entries entries;
    // The walk follows the catalogue's field order, not the file's, so the same fields win the
    // three places however the file is arranged.
    for (const auto& key : adapter_catalog::SPECS.at(game)) {
        if (entries.size() >= QUALITY_ENTRIES) break;
        const auto it = values.find(std::string(key.key));
        if (it == values.end()) continue;
        // Synchronisation and frame-limit fields are excluded by key before the title is examined,
        // so a title that holds a quality word cannot bring them back.
        if (std::find(SYNC_KEYS.begin(), SYNC_KEYS.end(), key.key) != SYNC_KEYS.end()) continue;
        const std::string title = text::fold_case(key.title);
        const bool quality = std::any_of(QUALITY_WORDS.begin(), QUALITY_WORDS.end(),
                                         [&](std::string_view word) { return title.find(word) != std::string::npos; });
        if (!quality) continue;
        // `dump` on a string would add JSON quotes, so strings are taken directly and only other
        // values go through their JSON text.
        const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
        add(entries, key.title, game_ini_rules::label(game, key.key, value));
    }
    return hint(std::nullopt, std::nullopt, entries);
}

// ---- Minecraft's options.txt ----

Json minecraft_options(std::string_view text) {
    std::map<std::string_view, std::string_view> values;
    for (const auto& line : text::split_lines_keeping_ends(text)) {
        // The split is at the first colon, so a value may hold colons itself: "a:b:c" gives key
        // "a" and value "b:c". Lines without a colon are ignored.
        const std::size_t colon = line.body.find(':');
        if (colon == std::string_view::npos) continue;
        // `emplace` fails on a repeated key, and the refusal applies to the whole file even when
        // that key is not one of those shown.
        if (!values.emplace(line.body.substr(0, colon), line.body.substr(colon + 1)).second) ambiguous();
    }
    const auto value_of = [&](std::string_view key) {
        const auto it = values.find(key);
        return it == values.end() ? std::string_view() : it->second;
    };
    Entries entries;
    constexpr std::array<std::string_view, 3> MODES = {"Gráficos rápidos", "Gráficos detalhados", "Gráficos fabulosos"};
    // The test for one character from 0 to 2 also bounds the index into MODES; any other mode adds
    // no entry.
    if (const auto mode = value_of("graphicsMode"); mode.size() == 1 && mode[0] >= '0' && mode[0] <= '2') {
        entries.emplace_back(MODES[static_cast<std::size_t>(mode[0] - '0')]);
    }
    for (const auto& [label, key] : {std::pair{"Chunks", "renderDistance"}, std::pair{"Simulação", "simulationDistance"}}) {
        const std::string_view value = value_of(key);
        // Accepts 2 to 64; a distance of 1 or 65 is left out rather than corrected.
        if (const auto n = bounded(value, 64); n && *n >= 2) add(entries, label, value);
    }
    // No size is taken from this format, so `combine` falls back to the window's.
    return hint(std::nullopt, std::nullopt, entries);
}

// ---- League of Legends and the Unreal ids: strict INI ----

Json strict_ini(std::string_view game, std::string_view text) {
    const auto sections = game_ini_options::read_strict(text);
    if (!sections) ambiguous();
    // Names are compared exactly, case included. A missing section and a missing key both give an
    // empty view, which `level` and `positive` reject.
    const auto value_of = [&](std::string_view section, std::string_view key) -> std::string_view {
        for (const auto& s : *sections) {
            if (s.name != section) continue;
            for (const auto& [k, v] : s.keys) {
                if (k == key) return v;
            }
        }
        return {};
    };
    // A single digit from 0 to 4; "10" or "2.0" is not shown.
    const auto level = [](std::string_view value) { return value.size() == 1 && value[0] >= '0' && value[0] <= '4'; };
    Entries entries;
    const auto take = [&](std::string_view section, std::initializer_list<std::pair<const char*, const char*>> keys) {
        for (const auto& [label, key] : keys) {
            if (const auto value = value_of(section, key); level(value)) add(entries, label, value);
        }
    };
    if (game == "lol") {
        take("Performance", {{"Sombras", "ShadowQuality"}, {"Efeitos", "EffectsQuality"}, {"Personagens", "CharacterQuality"}});
        return hint(positive(value_of("General", "Width")), positive(value_of("General", "Height")), entries);
    }
    const std::string_view* header = game_ini_options::HEADERS.find(game);
    if (header == nullptr) return Json::object();
    take("ScalabilityGroups",
         {{"Sombras", "sg.ShadowQuality"}, {"Texturas", "sg.TextureQuality"}, {"Efeitos", "sg.EffectsQuality"}});
    // The size comes from the section named for this game in HEADERS, while the quality levels
    // come from the shared "ScalabilityGroups".
    return hint(positive(value_of(*header, "ResolutionSizeX")), positive(value_of(*header, "ResolutionSizeY")), entries);
}

// ---- collect ----

// The one game the target is a running copy of; nothing when none or several are.
std::optional<std::string_view> single_game(platform::Platform& platform, const game_marks::ProcessTarget& process) {
    std::optional<std::string_view> found;
    for (const auto& row : game_marks::detail::ROWS) {
        // Removed ids are skipped before matching, so one of them can neither be the answer nor
        // make another game's match ambiguous.
        if (unreal_game_catalog::REMOVED_GAMES.contains(row.id) || !game_marks::matches(platform, row.id, process)) continue;
        // The loop goes on after the first match precisely to find a second one; choosing the
        // first would tie the benchmark to a game that may not be the right one.
        if (found) return std::nullopt;
        found = row.id;
    }
    return found;
}

// The options.txt of the one absolute "--gameDir" folder of the process's command line.
std::optional<std::string> minecraft_file(platform::Platform& platform, std::uint32_t pid) {
    const auto facts = process_identity(platform, pid);
    if (!facts || !facts->command_line_read) return std::nullopt;
    std::vector<std::string_view> folders;
    const auto& args = facts->arguments;
    // The bound `i + 1` ignores a flag that ends the command line without a value. Only the
    // two-argument form is recognised, since the whole argument is compared.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (text::fold_ascii(args[i]) == GAME_DIR) folders.emplace_back(args[i + 1]);
    }
    // Two flags refuse even when they name the same folder. A relative folder is refused because
    // it would depend on the working directory of the other process.
    if (folders.size() != 1 || !platform::path::is_windows_absolute(folders.front())) return std::nullopt;
    return platform::path::join(folders.front(), "options.txt");
}

// Both values must be numbers, which `combine` checks first. Integers are written without a
// decimal part, so 1920 and 1080 give "1920 × 1080".
std::string size_text(const Json& width, const Json& height) {
    const auto number = [](const Json& n) {
        return n.is_number_integer() ? n.dump() : jsonutil::format_double(n.get<double>());
    };
    return number(width) + " \u00d7 " + number(height);
}

}  // namespace

// The length is that of the text, not of the number: "00100" passes as 100, while "099" fails the
// lower bound and "16385" the upper one.
std::optional<int> positive(std::string_view value) {
    if (value.size() < 2 || value.size() > 5) return std::nullopt;
    const auto n = bounded(value, 16384);
    if (!n || *n < 100) return std::nullopt;
    return static_cast<int>(*n);
}

Json inspect_bytes(std::string_view game, std::string_view raw) {
    // Checked before any decoding, so an oversized file costs no copy or parse.
    if (raw.size() > MAX_BYTES) throw AdjustmentError(std::string(TOO_LARGE));
    // These files are decoded as their adapters decode them: The Sims 4 and GTA V also save
    // UTF-16 with its mark, which a UTF-8 reading would turn away as unreadable.
    if (game == "gta" || game == "sims4" || game == "warzone" || game == "rocket" || game == "overwatch") {
        return adapter_format(game, raw);
    }
    // The mark is stripped first because it would otherwise stand before the opening quote of a
    // video block or become part of the first key's name.
    const std::string decoded = text::strip_bom(raw);
    if (!jsonutil::valid_utf8(decoded) || decoded.find('\0') != std::string::npos) ambiguous();
    if (game == "apex") return video_block(decoded, "VideoConfig");
    if (game == "cs2") return video_block(decoded, "video.cfg");
    if (game == "minecraft") return minecraft_options(decoded);
    // Any other id ends here. Its text must pass the strict INI reading even when the id has no
    // settings section and the result is the empty object.
    return strict_ini(game, decoded);
}

Json collect(const Sources& sources, const Json& target) noexcept {
    try {
        if (!target.is_object()) return Json::object();
        const auto pid = target.find("pid");
        const auto name = target.find("name");
        if (pid == target.end() || !pid->is_number_integer() || name == target.end() || !name->is_string()) {
            return Json::object();
        }
        const auto id = pid->get<std::int64_t>();
        // The range is tested before the narrowing cast: 4294967297 would otherwise become process
        // 1.
        if (id <= 0 || id > std::numeric_limits<std::uint32_t>::max()) return Json::object();
        game_marks::ProcessTarget process{name->get<std::string>(), static_cast<std::uint32_t>(id), {}};
        if (const auto title = target.find("title"); title != target.end() && title->is_string()) {
            process.title = title->get<std::string>();
        }
        auto& platform = sources.platform;
        const auto game = single_game(platform, process);
        if (!game) return Json::object();

        std::optional<std::string> file;
        if (*game == "minecraft") {
            if (!sources.minecraft) return Json::object();
            file = minecraft_file(platform, *process.pid);
        } else {
            auto* adapter = sources.ini_game ? sources.ini_game(*game) : nullptr;
            if (adapter == nullptr) return Json::object();
            file = adapter->selected_file();
        }
        if (!file) return Json::object();
        auto& fs = platform.fs();
        // Runs before the stat and the read, so a path it refuses is never opened.
        storage::validate_chain(fs, *file);
        if (fs.stat_nofollow(*file).size > MAX_BYTES) return Json::object();
        // The read carries the same limit as the stat above because the file can grow between the
        // two calls.
        Json out = inspect_bytes(*game, fs.read_file(*file, MAX_BYTES));
        // Set on whatever the reader returned, so an unrecognised file still yields an object that
        // names the game.
        out["game"] = std::string(*game);
        return out;
    } catch (...) {
        // A benchmark never fails because of a settings file.
        return Json::object();
    }
}

Json combine(const Json& window, const Json& saved) noexcept {
    try {
        // Starts from a copy of the window record, so its other fields pass through unchanged.
        Json out = window.is_object() ? window : Json::object();
        const Json no_saved = Json::object();
        const Json& hint = saved.is_object() ? saved : no_saved;
        // A missing member becomes null, which lets the type tests below cover absent and
        // malformed values alike.
        const auto member = [](const Json& object, const char* key) {
            const auto it = object.find(key);
            return it == object.end() ? Json(nullptr) : *it;
        };
        Json saved_size = member(hint, "saved_size");
        // Anything but a pair of numbers counts as no saved size; `size_text` depends on this
        // test.
        if (!(saved_size.is_array() && saved_size.size() == 2 && saved_size[0].is_number() && saved_size[1].is_number())) {
            saved_size = nullptr;
        }
        Json quality = member(hint, "quality");
        if (!quality.is_string()) quality = nullptr;
        const Json width = member(out, "width");
        const Json height = member(out, "height");

        std::string first;
        // A saved size wins over the window's, and each carries its own mark so the reader can
        // tell them apart. Saved [1920, 1080] with "Parcial: Sombras: 2" gives "1920 × 1080
        // (salva) · Parcial: Sombras: 2 (salva)".
        if (!saved_size.is_null()) {
            first = size_text(saved_size[0], saved_size[1]) + " " + std::string(SAVED);
        } else if (width.is_number() && height.is_number()) {
            first = size_text(width, height) + " " + std::string(WINDOW);
        } else {
            first = std::string(NO_RESOLUTION);
        }
        const std::string second =
            quality.is_string() ? quality.get<std::string>() + " " + std::string(SAVED) : std::string(NO_QUALITY);
        // The cut falls on the joined text, so an overlong one loses the end of its quality part
        // and keeps the resolution.
        out["conditions"] = text::cut_characters(first + " \u00b7 " + second, CONDITIONS_CHARACTERS);
        out["quality"] = quality;
        out["saved_resolution"] = saved_size;
        out["quality_source"] = quality.is_string() ? Json("saved_config") : Json(nullptr);
        // Concerns the size only: a saved quality without any size does not set it.
        out["detected"] = !saved_size.is_null() || width.is_number();
        out["message"] = std::string(MEASURE_MESSAGE);
        return out;
    } catch (...) {
        // Built from constants alone and without the window's fields, because the failure may have
        // come from that record. It sets the same six members as the normal path, so readers need
        // no special case.
        Json out = Json::object();
        out["conditions"] = std::string(NO_RESOLUTION) + " \u00b7 " + std::string(NO_QUALITY);
        out["quality"] = nullptr;
        out["saved_resolution"] = nullptr;
        out["quality_source"] = nullptr;
        out["detected"] = false;
        out["message"] = std::string(MEASURE_MESSAGE);
        return out;
    }
}

}  // namespace velqora::services::game_display
