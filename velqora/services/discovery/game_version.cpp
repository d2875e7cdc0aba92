/*
 * Works out a game's version from evidence on disk or in the registry and answers one JSON shape,
 * identified or not. The entry point detect picks readers by game id: Minecraft metadata and log,
 * the Bedrock package key or a settings file first, then a walk from the selected folder up
 * through its parents, trying a Steam manifest before the executables at each step. File contents
 * come in through read_guarded, which bounds their size and refuses links. Inner readers report
 * doubt as an empty optional or an exception, and their callers turn both into unknown(). Apart
 * from two constant tables nothing is kept between calls.
 */
#include "velqora/services/discovery/game_version.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "velqora/base/text.hpp"
#include "velqora/platform/file_versions.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::game_version {

namespace {

namespace path = platform::path;

constexpr std::string_view UNKNOWN_MESSAGE =
    "Versão não identificada nesta pasta. Ajustes específicos de versão ficam preservados.";

// Carries the same five keys as unknown(), so a consumer can read either result without testing
// which keys exist.
Json identified(std::string_view kind, const std::string& version, std::string_view source, std::string message) {
    return Json{{"identified", true}, {"version", version}, {"kind", kind}, {"source", source}, {"message", std::move(message)}};
}

bool is_identified(const Json& result) { return result.value("identified", false); }

// A plain range test keeps the answer independent of the locale and defined for negative char
// values, which std::isdigit does not accept.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Shared by version_text, which checks a whole string with it, and last_launch, which uses it to
// find where a version ends inside a log line.
bool version_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '_' ||
           c == '-';
}

// `text` is `min` to `max` runs of digits joined by single dots.
bool dotted_numbers(std::string_view text, std::size_t min, std::size_t max) {
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        // When no dot is left, find gives npos and min turns it into the end of the text, so the
        // last run is handled like the others.
        const std::size_t end = std::min(text.find('.', start), text.size());
        // An empty run rejects the text. "1.20.4" passes with three parts; "1..2" fails at its
        // second run; "1." fails because the run after the dot starts and ends at the text's end;
        // an empty text fails at once.
        if (end == start) return false;
        for (std::size_t i = start; i < end; ++i)
            if (!is_digit(text[i])) return false;
        ++parts;
        if (end == text.size()) break;
        start = end + 1;
    }
    return parts >= min && parts <= max;
}

// The content of a regular file of at most `max_bytes` behind the link guard; nothing when it is
// missing. Every other failure raises.
std::optional<std::string> read_guarded(platform::FileSystem& fs, const std::string& file, std::size_t max_bytes) {
    const auto st = fs.stat_nofollow(file);
    // Absence is settled before the checks that throw, so callers can tell a missing file
    // (nullopt) from one that is there but unacceptable (exception).
    if (!st.exists) return std::nullopt;
    storage::validate_chain(fs, file);
    if (st.is_directory || st.is_reparse()) throw platform::FsError(platform::FsErrc::is_a_directory, file);
    // The size is compared before anything is read, and the same limit goes to read_file as well
    // because the file may have grown since the stat.
    if (st.size > max_bytes) throw platform::FsError(platform::FsErrc::too_large, file);
    return fs.read_file(file, max_bytes);
}

// UTF-8 text without its optional byte-order mark; raises for bytes that are not UTF-8.
std::string utf8_text(const std::string& bytes) {
    // The mark has to go before the text is parsed: left in place, it would sit ahead of the first
    // digit and make dotted_numbers reject a good version.
    std::string out = text::strip_bom(bytes);
    if (!jsonutil::valid_utf8(out)) throw platform::FsError(platform::FsErrc::other, {}, "not UTF-8");
    return out;
}

// The folder a selected path stands for: itself, or its folder when it is a file.
std::string selected_folder(platform::FileSystem& fs, const std::string& selected) {
    try {
        const auto st = fs.stat_nofollow(selected);
        if (st.exists && !st.is_directory) return path::parent(selected);
    } catch (const std::exception&) {
        // an unreadable entry is taken as the folder it names
    }
    // Reached for a folder, for a path that does not exist and for one whose stat raised; the
    // readers that follow then find nothing there or fail by themselves.
    return selected;
}

// --- Steam build --------------------------------------------------------------------------------

std::optional<std::string> steam_build(platform::FileSystem& fs, std::string_view app_id, const std::string& base) {
    // Only a base of the form <library>/steamapps/common/<game> has a manifest to read. For
    // D:/Lib/steamapps/common/Game and app id 730 the file is
    // D:/Lib/steamapps/appmanifest_730.acf. Other bases answer nothing, and detect goes on to the
    // executables and then the parent.
    const std::string common = path::parent(base);
    const std::string steamapps = path::parent(common);
    if (common.empty() || steamapps.empty()) return std::nullopt;
    if (!text::equal_fold_ascii(path::file_name(common), "common") ||
        !text::equal_fold_ascii(path::file_name(steamapps), "steamapps"))
        return std::nullopt;
    const auto bytes = read_guarded(fs, path::join(steamapps, "appmanifest_" + std::string(app_id) + ".acf"),
                                    MAX_MANIFEST_BYTES);
    if (!bytes) return std::nullopt;
    const auto pairs = vdf_pairs(utf8_text(*bytes));
    if (!pairs) return std::nullopt;
    // Accepts a key only when it occurs exactly once. The pairs come flattened from every depth,
    // so a second "buildid" in a nested block also counts and makes the manifest ambiguous, even
    // if both values agree.
    const auto only = [&](std::string_view key) -> std::optional<std::string> {
        std::optional<std::string> found;
        std::size_t count = 0;
        for (const auto& [k, v] : *pairs) {
            if (k != key) continue;
            ++count;
            found = v;
        }
        if (count != 1) return std::nullopt;
        const std::size_t length = text::characters(*found);
        if (length < 1 || length > 128) return std::nullopt;
        return found;
    };
    const auto appid = only("appid");
    const auto buildid = only("buildid");
    const auto installdir = only("installdir");
    if (!appid || !buildid || !installdir) return std::nullopt;
    // Ties the manifest to this very folder; without the installdir test, any other game's folder
    // under the same "common" would be given this build. The comparison is exact, while "common"
    // and "steamapps" above are matched without regard to ASCII case.
    if (*appid != app_id || *installdir != path::file_name(base)) return std::nullopt;
    // One part at least and at most means a single run of digits without dots, here of up to 20
    // characters.
    if (buildid->size() > 20 || !dotted_numbers(*buildid, 1, 1)) return std::nullopt;
    return buildid;
}

// --- Minecraft ----------------------------------------------------------------------------------

// The one net.minecraft version of an instance's mmc-pack.json; nothing when the file is missing.
// A file that is there but says no single version raises.
std::optional<std::string> pack_version(platform::FileSystem& fs, const std::string& base) {
    const auto bytes = read_guarded(fs, path::join(base, "mmc-pack.json"), MAX_METADATA_BYTES);
    if (!bytes) return std::nullopt;
    jsonutil::ParseOptions options;
    options.max_bytes = MAX_METADATA_BYTES;
    const Json doc = jsonutil::parse(text::strip_bom(*bytes), options);
    // Malformed contents raise instead of returning nullopt, because instance_version must tell
    // "no file here", which lets another base decide, from "a file that cannot be trusted to
    // decide", which ends the whole lookup.
    const auto refused = [] { return platform::FsError(platform::FsErrc::other, "mmc-pack.json", "no single version"); };
    if (!doc.is_object() || !doc.contains("components") || !doc["components"].is_array() ||
        doc["components"].size() > MAX_PACK_COMPONENTS)
        throw refused();
    // These pointers refer into doc, which is const and outlives them, so no component needs
    // copying.
    std::vector<const Json*> game;
    for (const auto& component : doc["components"])
        if (component.is_object() && component.contains("uid") && component["uid"] == "net.minecraft")
            game.push_back(&component);
    // Two net.minecraft components are refused even when they give the same version.
    if (game.size() != 1) throw refused();
    // A component without a version yields a null value here, which the string test below then
    // refuses.
    const Json& version = (*game.front()).contains("version") ? (*game.front())["version"] : Json();
    if (!version.is_string() || !version_text(version.get<std::string>())) throw refused();
    return version.get<std::string>();
}

// The metadata may sit beside the game folder instead of inside it. For Packs/A/.minecraft both
// that folder and Packs/A are searched; for a folder with another name, only the folder itself.
// The name match is case-sensitive.
Json instance_version(platform::FileSystem& fs, const std::string& folder) {
    std::vector<std::string> bases{folder};
    const std::string name = path::file_name(folder);
    if ((name == ".minecraft" || name == "minecraft") && !path::parent(folder).empty())
        bases.push_back(path::parent(folder));
    std::set<std::string> versions;
    try {
        for (const auto& base : bases)
            if (const auto v = pack_version(fs, base)) versions.insert(*v);
    } catch (const std::exception&) {
        // One unusable file discards what the other base may already have given, so a version is
        // never reported while part of the evidence is in doubt.
        return unknown();
    }
    // The set merges equal versions from the two bases. It is empty when neither has a file and
    // holds two entries when they disagree; both cases are not identified.
    if (versions.size() != 1) return unknown();
    const std::string& v = *versions.begin();
    return identified("instance", v, "mmc-pack.json", "Minecraft " + v + " · metadados desta instância.");
}

Json last_launch(platform::FileSystem& fs, const std::string& folder) {
    std::optional<std::string> log;
    try {
        // A log above MAX_LOG_BYTES raises and ends as unknown; it is not read in part, since a
        // launch in the unread remainder could name another version.
        log = read_guarded(fs, path::join(path::join(folder, "logs"), "latest.log"), MAX_LOG_BYTES);
    } catch (const std::exception&) {
        return unknown();
    }
    if (!log) return unknown();
    constexpr std::string_view LEAD = "Loading Minecraft ";
    std::set<std::string> versions;
    // Goes through every occurrence of the lead, not just the first, so that launches of different
    // versions are noticed. In "Loading Minecraft 1.20.4 with Fabric Loader 0.15", the version is
    // "1.20.4" and rest begins at " with Fabric Loader".
    for (std::size_t at = log->find(LEAD); at != std::string::npos; at = log->find(LEAD, at + 1)) {
        const std::size_t start = at + LEAD.size();
        std::size_t end = start;
        while (end < log->size() && version_char((*log)[end])) ++end;
        const std::string_view version(log->data() + start, end - start);
        const std::string_view rest(log->data() + end, log->size() - end);
        // Filters out an empty match, one that does not begin with a digit and one longer than 80
        // characters.
        if (!version_text(version)) continue;
        // The loader's name must follow directly; the lead phrase with anything else after it is
        // not counted as a launch.
        if (rest.starts_with(" with Fabric Loader") || rest.starts_with(" with Quilt Loader"))
            versions.emplace(version);
    }
    // Repeated launches of one version collapse into a single entry. With two versions in the log
    // the later one is not preferred; the result is unknown.
    if (versions.size() != 1) return unknown();
    const std::string& v = *versions.begin();
    return identified("last_launch", v, "logs/latest.log",
                      "Minecraft " + v + " · última execução registrada nesta pasta; não confirma uma atualização posterior.");
}

// The instance's own metadata goes first because it states what is installed, while the log only
// tells what ran last and may predate an update.
Json minecraft_version(platform::FileSystem& fs, const std::string& folder) {
    Json instance = instance_version(fs, folder);
    if (is_identified(instance)) return instance;
    return last_launch(fs, folder);
}

// --- Bedrock package and configuration files ----------------------------------------------------

// The version in a package name of the form Microsoft.MinecraftUWP_<a.b.c.d>_<arch>__8wekyb3d8bbwe.
std::optional<std::string> bedrock_package_version(std::string_view name) {
    constexpr std::string_view PREFIX = "Microsoft.MinecraftUWP_";
    constexpr std::string_view PUBLISHER = "__8wekyb3d8bbwe";
    if (!name.starts_with(PREFIX) || !name.ends_with(PUBLISHER)) return std::nullopt;
    // From Microsoft.MinecraftUWP_1.20.1201.0_x64__8wekyb3d8bbwe this leaves "1.20.1201.0_x64".
    // The cut at the first underscore gives version "1.20.1201.0" and arch "x64"; the version must
    // have exactly four numeric parts.
    const auto middle = name.substr(PREFIX.size(), name.size() - PREFIX.size() - PUBLISHER.size());
    const std::size_t cut = middle.find('_');
    if (cut == std::string_view::npos) return std::nullopt;
    const auto version = middle.substr(0, cut);
    const auto arch = middle.substr(cut + 1);
    if (arch != "x64" && arch != "x86" && arch != "arm64") return std::nullopt;
    if (!dotted_numbers(version, 4, 4)) return std::nullopt;
    return std::string(version);
}

// A key that is absent or cannot be listed is unknown like any other lack of evidence. Names that
// do not fit the package form are passed over, and packages sharing one version count once.
Json bedrock_package(platform::Registry& registry) {
    platform::Listing<std::string> names;
    if (registry.subkeys(platform::Hive::hkcu, platform::RegView::key64,
                         "Software\\Classes\\ActivatableClasses\\Package", names, MAX_PACKAGE_SUBKEYS) !=
        platform::RegStatus::ok)
        return unknown();
    std::set<std::string> versions;
    for (const auto& name : names.entries)
        if (const auto v = bedrock_package_version(name)) versions.insert(*v);
    if (versions.size() != 1) return unknown();
    const std::string& v = *versions.begin();
    return identified("package", v, "Registro de pacotes do usuário",
                      "Pacote Bedrock instalado " + v + "; não é uma versão inferida pelo options.txt.");
}

// The key must open the line. "CfgVersion = 14.3.5" is reduced to " = 14.3.5", then to "14.3.5"
// once the sign and the blanks are gone; a longer key such as CfgVersionOld fails at the "=" test.
std::optional<std::string> lol_config_version(std::string_view content) {
    std::optional<std::string> found;
    std::size_t count = 0;
    for (const auto line : text::split_lines(content)) {
        constexpr std::string_view KEY = "CfgVersion";
        if (!line.starts_with(KEY)) continue;
        std::string_view rest = line.substr(KEY.size());
        const auto blank = [](char c) { return c == ' ' || c == '\t'; };
        while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '=') continue;
        rest.remove_prefix(1);
        while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
        while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
        // A value that is not two to five numeric parts is skipped before counting, so it does not
        // make a single good line ambiguous.
        if (!dotted_numbers(rest, 2, 5)) continue;
        ++count;
        found = std::string(rest);
    }
    // Lines are counted here, not distinct values: two valid lines give nothing even if they
    // agree.
    if (count != 1) return std::nullopt;
    return found;
}

Json config_version(platform::FileSystem& fs, std::string_view id, const std::string& folder) {
    // detect calls this only for "sims4" and "lol", so the other branch stands for "lol". The name
    // also ends up in the result's source and message.
    const std::string name = id == "sims4" ? "GameVersion.txt" : "game.cfg";
    std::optional<std::string> version;
    try {
        const auto bytes = read_guarded(fs, path::join(folder, name), MAX_METADATA_BYTES);
        if (!bytes) return unknown();
        // Trimming removes a final line break, which dotted_numbers would otherwise refuse. For
        // "sims4" the whole trimmed file must be the version, with three to five parts.
        const std::string content = text::trim_ascii(utf8_text(*bytes));
        if (id == "sims4") {
            if (dotted_numbers(content, 3, 5)) version = content;
        } else {
            version = lol_config_version(content);
        }
    } catch (const std::exception&) {
        return unknown();
    }
    if (!version) return unknown();
    return identified("config", *version, name,
                      "Versão registrada pelo jogo em " + name + "; pode corresponder à última execução.");
}

}  // namespace

std::string join_relative(const std::string& base, std::string_view relative) {
    std::string out = base;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        // Empty names are skipped, so "" returns the base unchanged and doubled slashes add
        // nothing. Names such as ".." are not filtered; detect passes only the fixed paths from
        // binaries().
        if (end > start) out = platform::path::join(out, relative.substr(start, end - start));
        // After the last name, end equals the size, so start moves one past it and the loop stops.
        start = end + 1;
    }
    return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> vdf_pairs(std::string_view text) {
    // Both vectors grow together, index for index. The flag separates a quoted "{" that is a value
    // from a brace that opens a block.
    std::vector<std::string> tokens;  // quoted texts, and "{" / "}" as themselves (kept apart below)
    std::vector<bool> quoted;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            // A backslash has no special meaning, so the next quote closes the text even when a
            // backslash stands before it.
            const std::size_t end = text.find('"', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            const auto body = text.substr(i + 1, end - i - 1);
            if (body.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
            tokens.emplace_back(body);
            quoted.push_back(true);
            i = end + 1;
        } else if (c == '{' || c == '}') {
            tokens.emplace_back(1, c);
            quoted.push_back(false);
            ++i;
        } else {
            // Everything outside quotes and braces is dropped, including blanks, line breaks and
            // unquoted words.
            ++i;
        }
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    // For "AppState" { "appid" "730" } the first text is followed by a brace and yields no pair,
    // and "appid" is then paired with "730". Block names are thus lost and the pairs of all depths
    // form one list.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (!quoted[i]) continue;
        if (quoted[i + 1]) {
            pairs.emplace_back(tokens[i], tokens[i + 1]);
            // Steps over the value as well, or it would be taken for the key of the next pair.
            ++i;
        }
    }
    return pairs;
}

// Built on first use and alive until the program ends, so the returned reference and the iterators
// detect takes from it stay valid. An id missing here simply has no Steam step.
const std::vector<std::pair<std::string_view, std::string_view>>& steam_ids() {
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"cs2", "730"},          {"apex", "1172470"}, {"warzone", "1938090"}, {"rocket", "252950"},
        {"gta", "271590"},       {"sims4", "1222670"}, {"pubg", "578080"},    {"palworld", "1623730"},
        {"dbd", "381210"},       {"ark", "346110"},    {"overwatch", "2357570"},
    };
    return table;
}

// Within one entry the order matters: detect takes the first executable that gives a usable
// version. For "bedrock", "lol" and "sims4" this table is a fallback after their own evidence.
// Paths use "/" because join_relative splits on it.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& binaries() {
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> table = {
        {"bedrock", {"Minecraft.Windows.exe"}},
        {"cs2", {"game/bin/win64/cs2.exe"}},
        {"apex", {"r5apex.exe", "r5apex_dx12.exe"}},
        {"warzone", {"cod.exe"}},
        {"rocket", {"Binaries/Win64/RocketLeague.exe"}},
        {"valorant",
         {"live/ShooterGame/Binaries/Win64/VALORANT-Win64-Shipping.exe",
          "ShooterGame/Binaries/Win64/VALORANT-Win64-Shipping.exe"}},
        {"fortnite", {"FortniteGame/Binaries/Win64/FortniteClient-Win64-Shipping.exe"}},
        {"gta", {"GTA5.exe"}},
        {"sims4", {"Game/Bin/TS4_x64.exe"}},
        {"pubg", {"TslGame/Binaries/Win64/TslGame.exe"}},
        {"palworld", {"Pal/Binaries/Win64/Palworld-Win64-Shipping.exe"}},
        {"dbd", {"DeadByDaylight/Binaries/Win64/DeadByDaylight-Win64-Shipping.exe"}},
        {"ark", {"ShooterGame/Binaries/Win64/ShooterGame.exe"}},
        {"overwatch", {"_retail_/Overwatch.exe", "Overwatch.exe"}},
        {"lol", {"Game/League of Legends.exe"}},
        {"robloxflags", {"RobloxPlayerBeta.exe"}},
    };
    return table;
}

// version and source are null, not empty strings, so "identified" has to be checked before either
// is read as text.
Json unknown() {
    return Json{{"identified", false}, {"version", nullptr}, {"kind", "unknown"}, {"source", nullptr}, {"message", UNKNOWN_MESSAGE}};
}

bool version_text(std::string_view text) {
    // The emptiness test must stay ahead of front(), which is undefined on an empty view. "24w14a"
    // and "1.21-pre1" pass; "v1.21" fails on its first character.
    if (text.empty() || text.size() > 80 || !is_digit(text.front())) return false;
    return std::all_of(text.begin(), text.end(), version_char);
}

std::optional<std::string> pe_version(platform::Platform& platform, const std::string& file) {
    auto& fs = platform.fs();
    // Failures of every kind, exceptions included, become nullopt, so a single bad executable does
    // not stop detect from trying the next one at the same level.
    try {
        const auto st = fs.stat_nofollow(file);
        if (!st.exists || st.is_directory || st.is_reparse()) return std::nullopt;
        storage::validate_chain(fs, file);
        return platform.file_versions().file_version(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json detect(platform::Platform& platform, std::string_view id, const std::string& selected) {
    auto& fs = platform.fs();
    // Covers the steps outside the walk's own handler, such as the registry query, so that an
    // exception from them also ends in unknown().
    try {
        const std::string folder = selected_folder(fs, selected);
        // Returns whatever the Minecraft readers say, identified or not. The other special ids
        // below go on to the walk when their own evidence fails.
        if (id == "minecraft") return minecraft_version(fs, folder);
        if (id == "bedrock") {
            Json package = bedrock_package(platform.registry());
            if (is_identified(package)) return package;
        }
        if (id == "lol" || id == "sims4") {
            Json config = config_version(fs, id, folder);
            if (is_identified(config)) return config;
        }
        const auto steam = std::find_if(steam_ids().begin(), steam_ids().end(), [&](const auto& e) { return e.first == id; });
        const auto exes = std::find_if(binaries().begin(), binaries().end(), [&](const auto& e) { return e.first == id; });
        std::string base = folder;
        // The bound is inclusive: the selected folder and up to MAX_ANCESTORS (4) parents, five
        // bases in all. With <game>/game/bin/win64 selected for "cs2", level 3 reaches <game>,
        // where the relative path game/bin/win64/cs2.exe fits.
        for (std::size_t level = 0; level <= MAX_ANCESTORS && !base.empty(); ++level) {
            // The handler is inside the loop so that a failure costs one level, not the walk. An
            // exception from the Steam step also skips the executables of that level.
            try {
                if (steam != steam_ids().end()) {
                    if (const auto build = steam_build(fs, steam->second, base))
                        return identified("steam_build", *build, "Steam",
                                          "Build Steam " + *build + " · não equivale ao número comercial da versão.");
                }
                if (exes != binaries().end()) {
                    for (const auto relative : exes->second) {
                        const auto version = pe_version(platform, join_relative(base, relative));
                        // An all-zero version is treated as no version, and the next executable is
                        // tried.
                        if (version && *version != "0.0.0.0")
                            return identified("binary", *version, "recurso do executável",
                                              "Versão do executável " + *version + ".");
                    }
                }
            } catch (const std::exception&) {
                // no evidence in this base; the next one is tried
            }
            const std::string up = path::parent(base);
            // A path that is its own parent ends the walk here; an empty parent ends it through
            // the loop condition.
            if (up == base) break;
            base = up;
        }
    } catch (const std::exception&) {
        // unreadable evidence identifies nothing
    }
    return unknown();
}

}  // namespace velqora::services::game_version
