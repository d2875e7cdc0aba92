/*
 * Works out which games from a fixed list are installed by collecting folder candidates from saved
 * registrations, launcher files, the registry and usual paths, then checking them on disk. Nearly
 * every source ends in test(), which accepts a folder when it holds one of the game's known files
 * and then stores the corrected root in locations_. scan_locked() runs the sources in order and
 * builds one state per game, while remember() writes confirmed folders to the optional record file
 * and drops the cache. Public operations take lock_ first, because locations_, registered_, cache_
 * and unreadable_ are shared between them. A Call carries the stage start time and a limited flag,
 * so running out of time turns "not detected" into "unknown" instead of a false negative.
 */
#include "velqora/services/discovery/game_installations.hpp"

#include <algorithm>
#include <set>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/discovery/game_version.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/minecraft_locations.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::game_installations {

namespace {

namespace path = platform::path;
using platform::Hive;
using platform::KnownFolder;
using platform::RegView;

constexpr std::string_view UNKNOWN_GAME = "Jogo não reconhecido.";
constexpr std::string_view CHECKED = "Instalações locais conferidas.";
constexpr std::string_view OFF_WINDOWS = "Detecção de instalação disponível no Windows.";
constexpr std::string_view REGISTRY_FAILED = "Registro de jogos indisponível; pastas e manifestos preservados.";
constexpr std::string_view UNINSTALL_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// This and the two paths below are relative to the ProgramData folder; join_relative() attaches
// them to whatever known_folder() reports.
constexpr std::string_view EPIC_INSTALLED = "Epic/UnrealEngineLauncher/LauncherInstalled.dat";
constexpr std::string_view EPIC_MANIFESTS = "Epic/EpicGamesLauncher/Data/Manifests";
constexpr std::string_view RIOT_SETTINGS = "Riot Games/Metadata/valorant.live/valorant.live.product_settings.yaml";
constexpr std::string_view RIOT_INSTALL_KEY = "product_install_full_path:";

std::shared_ptr<spdlog::logger> discovery_log() { return logging::get("velqora.games"); }

// Leaves by exception, and the attribute lets require() end on a call to it without a return
// value.
[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Without trailing separators, roots ("C:\") kept whole.
std::string trimmed_folder(std::string folder) {
    // Strips one separator per turn, so "D:\Games\\" becomes "D:\Games". The three-character drive
    // form stops the loop because "C:" without its separator is no longer an absolute root, and
    // the size test keeps a lone "\" from becoming empty.
    while (folder.size() > 1 && is_separator(folder.back())) {
        if (folder.size() == 3 && folder[1] == ':') break;
        folder.pop_back();
    }
    return folder;
}

// The comparison key of a folder; the text itself when it is no path.
std::string folder_key(const std::string& folder) {
    // A text that cannot be normalized still needs a key, so the raw text stands in; two identical
    // texts then still compare equal.
    try {
        return storage::normal_path(folder);
    } catch (const std::exception&) {
        return folder;
    }
}

bool same_folder(const std::string& a, const std::string& b) { return folder_key(a) == folder_key(b); }

std::string lower(std::string_view name) { return text::fold_case(name); }

bool ends_with_fold(std::string_view name, std::string_view ending) {
    return name.size() >= ending.size() && text::equal_fold_ascii(name.substr(name.size() - ending.size()), ending);
}

// Appends `folder` once (by its comparison key) while fewer than `max` are kept.
void add_once(std::vector<std::string>& out, std::set<std::string>& seen, const std::string& folder, std::size_t max) {
    // The limit counts folders kept, not folders offered, so duplicates use up no slot. The first
    // spelling of a folder is the one kept, and insertion order is preserved, which lets callers
    // list their strongest source first.
    if (out.size() >= max || folder.empty()) return;
    if (seen.insert(folder_key(folder)).second) out.push_back(folder);
}

// The folder a process of Fortnite runs from: four levels above its executable.
std::optional<std::string> fourth_parent(const std::string& exe) {
    std::string at = exe;
    // For "D:\Fortnite\FortniteGame\Binaries\Win64\x.exe" the four steps give Win64, Binaries,
    // FortniteGame and finally "D:\Fortnite". An empty or unchanged parent means the top was
    // reached too early, so the path has no fourth level.
    for (int i = 0; i < 4; ++i) {
        const std::string up = path::parent(at);
        if (up.empty() || up == at) return std::nullopt;
        at = up;
    }
    if (!path::is_windows_absolute(at) || at.size() <= 3) return std::nullopt;  // never a drive root
    return at;
}

// The corrected root of a folder given inside a Fortnite installation.
std::string corrected_root(const std::string& folder) {
    // Accepts the installation root itself, its FortniteGame folder, or the full
    // FortniteGame\Binaries\Win64 chain. "D:\Fortnite\FortniteGame\Binaries\Win64" gives
    // "D:\Fortnite". A Win64 folder under other parents is returned unchanged, which matters
    // because test() sends folders of other games through here too.
    const std::string name = path::file_name(folder);
    if (text::equal_fold_ascii(name, "FortniteGame")) return path::parent(folder);
    if (text::equal_fold_ascii(name, "Win64")) {
        const std::string binaries = path::parent(folder);
        const std::string game = path::parent(binaries);
        if (text::equal_fold_ascii(path::file_name(binaries), "Binaries") &&
            text::equal_fold_ascii(path::file_name(game), "FortniteGame"))
            return path::parent(game);
    }
    return folder;
}

// The pointer refers into `object`, so it must not outlive it; null means the key is absent.
const Json* member(const Json& object, std::string_view key) {
    const auto at = object.find(key);
    return at == object.end() ? nullptr : &*at;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    // A member of another type counts as missing, so a malformed launcher file yields no value
    // instead of an exception from get().
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool names_fortnite(const Json& object, std::string_view key, bool whole) {
    const auto value = text_member(object, key);
    if (!value) return false;
    // With `whole` the text must equal the name, which suits identifiers; without it the name may
    // sit inside a longer title. Both forms ignore case.
    const std::string folded = lower(*value);
    return whole ? folded == "fortnite" : folded.find("fortnite") != std::string::npos;
}

std::optional<Json> json_object(const std::optional<std::string>& content) {
    if (!content) return std::nullopt;
    try {
        jsonutil::ParseOptions options;
        // The size cap is applied to parsing as well as to reading. Documents that parse but are
        // arrays or plain values are dropped, so callers can look up members without checking the
        // type again.
        options.max_bytes = MAX_EVIDENCE_BYTES;
        Json doc = jsonutil::parse(*content, options);
        if (doc.is_object()) return doc;
    } catch (const std::exception&) {
        // a launcher file that is no JSON object names nothing
    }
    return std::nullopt;
}

// The ".item" manifest's complete-installation object.
std::optional<Json> complete_manifest(const std::optional<std::string>& content) {
    auto doc = json_object(content);
    if (!doc) return std::nullopt;
    const Json* incomplete = member(*doc, "bIsIncompleteInstall");
    // Only an explicit boolean true rejects the manifest. A missing flag, or one of another type,
    // leaves it usable, since the folder is still checked on disk later.
    if (incomplete != nullptr && incomplete->is_boolean() && incomplete->get<bool>()) return std::nullopt;
    return doc;
}

// The first `limit` rows of "InstallationList" whose AppName is Fortnite, as their folders.
std::vector<std::string> epic_fortnite_rows(const std::optional<Json>& installed, std::size_t limit) {
    std::vector<std::string> out;
    if (!installed) return out;
    const Json* list = member(*installed, "InstallationList");
    if (list == nullptr || !list->is_array()) return out;
    std::size_t seen = 0;
    for (const auto& row : *list) {
        // The limit counts rows looked at, matching or not. With a limit of 2, a match in the
        // third row is not returned, because `seen` reaches 3 and the loop ends.
        if (++seen > limit) break;
        if (!row.is_object() || !names_fortnite(row, "AppName", true)) continue;
        if (auto folder = text_member(row, "InstallLocation")) out.push_back(std::move(*folder));
    }
    return out;
}

// The value of the first "product_install_full_path:" line, unquoted and trimmed.
std::optional<std::string> riot_install_path(std::string_view content) {
    for (const auto line : text::split_lines(content)) {
        const auto trimmed = text::trim_space_view(line);
        // The first line with this key decides: if its value turns out empty or too long, the
        // function returns nothing and does not look for a later one.
        if (!trimmed.starts_with(RIOT_INSTALL_KEY)) continue;
        std::string value = text::trim_space(trimmed.substr(RIOT_INSTALL_KEY.size()));
        // Quotes are removed only as a matching pair, and the size test keeps a single quote
        // character from being taken as both ends. Trimming again removes spaces that were inside
        // the quotes.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = text::trim_space(value.substr(1, value.size() - 2));
        const std::size_t length = text::characters(value);
        if (length < 1 || length > MAX_RIOT_PATH_CHARACTERS) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// One value of a Valve file in one line of 1 to `max` characters.
bool plain_value(const std::string& value, std::size_t max) {
    // Length is measured in characters, not bytes, so accented folder names are not cut short by
    // their encoding. Line breaks are refused because the value is meant to become a path.
    const std::size_t length = text::characters(value);
    return length >= 1 && length <= max && value.find_first_of("\r\n") == std::string::npos;
}

std::string undouble_backslashes(const std::string& value) {
    std::string out;
    // Joins each pair of backslashes into one and leaves single ones alone: "D:\\Library" becomes
    // "D:\Library", and four in a row become two.
    for (std::size_t i = 0; i < value.size(); ++i) {
        out += value[i];
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
    }
    return out;
}

// Empty text is refused too, so a value that passes holds no sign, space or letter and can go to
// std::stoull once its length is bounded.
bool digits(std::string_view value) {
    return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Null means the id has no row. The returned pointer stays valid for the life of the process
// because it refers into the static table of executables().
const std::vector<std::string_view>* executables_of(std::string_view id) {
    for (const auto& [game, files] : executables())
        if (game == id) return &files;
    return nullptr;
}

bool game_id(std::string_view id) { return game_marks::GAMES.contains(id); }

Json states(std::string_view state) {
    Json games = Json::object();
    // Gives every listed game an entry up front, so a game that no source mentions still appears
    // in the result.
    for (const auto& [id, title] : game_marks::GAMES) games[std::string(id)] = state;
    return games;
}

}  // namespace

// Built once on first use. Paths are relative to the installation root, and test() accepts the
// first one that exists, so alternatives for one game cover different editions or launch modes.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& executables() {
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> table = [] {
        // The second row lists its files with and without "live/", so both the outer folder and
        // the "live" folder itself pass as a root.
        std::vector<std::pair<std::string_view, std::vector<std::string_view>>> out = {
            {"fortnite",
             {"FortniteGame/Binaries/Win64/FortniteClient-Win64-Shipping.exe",
              "FortniteGame/Binaries/Win64/FortniteClient-Win64-Shipping_EAC_EOS.exe"}},
            {"valorant",
             {"live/VALORANT.exe", "VALORANT.exe", "live/ShooterGame/Binaries/Win64/VALORANT-Win64-Shipping.exe",
              "ShooterGame/Binaries/Win64/VALORANT-Win64-Shipping.exe"}},
            {"sims4", {"Game/Bin/TS4_x64.exe", "Game/Bin_LE/TS4.exe"}},
            {"rocket", {"Binaries/Win64/RocketLeague.exe", "Binaries/Win32/RocketLeague.exe"}},
            {"cs2", {"game/bin/win64/cs2.exe"}},
            {"apex", {"r5apex.exe", "r5apex_dx12.exe"}},
            {"warzone", {"cod.exe", "_retail_/cod.exe"}},
            {"gta", {"GTA5.exe", "GTA5_Enhanced.exe"}},
            {"roblox", {"RobloxPlayerBeta.exe"}},
        };
        // Catalogue entries bring one executable each. The rows hold string views, so the
        // catalogue's text has to last as long as this table.
        for (const auto& [id, game] : unreal_game_catalog::GAMES) out.push_back({id, {game.exe}});
        out.push_back({"overwatch", {"_retail_/Overwatch.exe", "Overwatch.exe"}});
        out.push_back({"lol", {"Game/League of Legends.exe"}});
        out.push_back({"rainbow6", {"RainbowSix.exe", "RainbowSix_DX11.exe", "RainbowSix_DX12.exe", "RainbowSix_Vulkan.exe"}});
        return out;
    }();
    return table;
}

// These texts are searched as substrings of a lower-cased program name, so they must be lower case
// themselves. A match merely proposes a folder: a broad alias such as "call of duty" may fit
// several programs, and test() then decides by the files present. Spellings with a trademark sign
// need their own entry because the sign breaks the substring.
const std::vector<std::pair<std::string_view, std::vector<std::string>>>& aliases() {
    static const std::vector<std::pair<std::string_view, std::vector<std::string>>> table = [] {
        std::vector<std::pair<std::string_view, std::vector<std::string>>> out = {
            {"fortnite", {"fortnite"}},
            {"valorant", {"valorant"}},
            {"sims4", {"the sims 4", "the sims™ 4"}},
            {"rocket", {"rocket league"}},
            {"cs2", {"counter-strike 2", "counter-strike: global offensive"}},
            {"apex", {"apex legends"}},
            {"warzone", {"call of duty", "warzone"}},
            {"gta", {"grand theft auto v"}},
            {"roblox", {"roblox player"}},
            {"minecraft", {"minecraft launcher"}},
        };
        // Titles pass through the same lower() as the names they are compared with, so both sides
        // are folded alike.
        for (const auto& [id, game] : unreal_game_catalog::GAMES) out.push_back({id, {lower(game.title)}});
        out.push_back({"overwatch", {"overwatch"}});
        out.push_back({"lol", {"league of legends"}});
        out.push_back({"rainbow6", {"rainbow six siege", "rainbow six® siege", "rainbow six - siege"}});
        return out;
    }();
    return table;
}

bool safe_version_id(std::string_view name) {
    // A version name becomes a folder and a file name in client_version(), so separators, colons,
    // spaces and ".." are kept out. "1.20.1-forge+2" passes, while "a/b" and "my pack" do not.
    if (name.empty() || name.size() > MAX_VERSION_ID_CHARACTERS || name.find("..") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '+' || c == '-';
    });
}

// A record that cannot be read does not make construction fail; load_record() keeps the exception
// in unreadable_ and remember() raises it when a write would be needed.
GameInstallations::GameInstallations(platform::Platform& platform, Options options)
    : platform_(platform), options_(std::move(options)) {
    load_record();
}

// ---- the record ----

void GameInstallations::load_record() {
    // Both fields are reset before the read, so after a failure registered_ is empty and does not
    // mix old folders with a new error.
    registered_.clear();
    unreadable_ = nullptr;
    if (!options_.record) return;
    Json data;
    try {
        data = storage::read_json_strict(platform_, *options_.record, Json::object(), MAX_RECORD_BYTES);
    } catch (const storage::StateFileError& e) {
        // A damaged record counts as empty and is written anew at the next registration; one the
        // system would not let us read may still hold the user's folders, so it is never replaced.
        if (e.kind() == storage::StateFileErrorKind::unreadable) unreadable_ = std::current_exception();
        return;
    } catch (const std::exception&) {
        unreadable_ = std::current_exception();
        return;
    }
    // Entries are judged one by one, so a bad id, type or path costs just that entry. Dropped
    // entries also disappear from the file at the next write, since remember() writes what
    // registered_ holds.
    for (const auto& [id, folder] : data.items()) {
        if (!game_id(id) || !folder.is_string()) continue;
        const auto& value = folder.get_ref<const std::string&>();
        if (!path::is_windows_absolute(value) || text::characters(value) > MAX_FOLDER_CHARACTERS) continue;
        registered_[id] = value;
    }
}

void GameInstallations::remember(std::string_view id, const std::string& folder) {
    // A kept read error blocks writing, because registered_ is then empty and saving it would
    // erase folders stored in the file. One more read is tried first; if it also fails, the caller
    // gets the stored exception.
    if (options_.record && unreadable_) {
        // The record may have become readable since; its folders then come first.
        load_record();
        if (unreadable_) std::rethrow_exception(unreadable_);
    }
    // Works on a copy and writes the file before touching memory. If the write throws, registered_
    // and cache_ stay as they were and memory does not run ahead of the disk.
    auto updated = registered_;
    updated[std::string(id)] = folder;
    if (options_.record) {
        Json data = Json::object();
        for (const auto& [game, value] : updated) data[game] = value;
        storage::atomic_write_json(platform_, *options_.record, data);
    }
    registered_ = std::move(updated);
    // A cached scan may predate the new folder, so it is dropped. scan_locked() relies on this:
    // saving a running client's folder before the cache lookup forces a full scan.
    cache_.reset();
}

// ---- evidence readers ----

double GameInstallations::now() const {
    // A clock given in the options takes precedence over the platform's. It is monotonic because
    // budgets and cache age are differences that a change of the system time must not disturb.
    return options_.monotonic ? options_.monotonic() : platform_.clock().monotonic();
}

// Gives the next group of sources a full time budget. It leaves `limited` alone, so a cut-off in
// an earlier stage is still known at the end.
void GameInstallations::restart(Call& call) const { call.stage = now(); }

bool GameInstallations::spent(Call& call) const {
    // Exactly STAGE_SECONDS still counts as within budget. The check runs between operations and
    // does not interrupt a slow one already under way.
    if (now() - call.stage <= STAGE_SECONDS) return false;
    call.limited = true;
    return true;
}

bool GameInstallations::file(Call& call, const std::string& file) const {
    // False can mean "absent" or "not checked in time"; the limited flag set by spent() is what
    // tells the two apart.
    if (spent(call)) return false;
    try {
        auto& fs = platform_.fs();
        // An exception here, like one from the stat, ends as false. The stat does not follow
        // links, so a link in place of the file is seen as a reparse point and not accepted.
        storage::validate_chain(fs, file);
        const auto st = fs.stat_nofollow(file);
        return st.exists && !st.is_directory && !st.is_reparse();
    } catch (const std::exception&) {
        return false;
    }
}

bool GameInstallations::folder(Call& call, const std::string& folder) const {
    if (spent(call)) return false;
    try {
        auto& fs = platform_.fs();
        // Same rules as for files, with the directory test reversed: a junction or link in place
        // of the folder is not accepted.
        storage::validate_chain(fs, folder);
        const auto st = fs.stat_nofollow(folder);
        return st.exists && st.is_directory && !st.is_reparse();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> GameInstallations::text(Call& call, const std::string& file) const {
    if (spent(call)) return std::nullopt;
    try {
        auto& fs = platform_.fs();
        storage::validate_chain(fs, file);
        const auto st = fs.stat_nofollow(file);
        // The size is checked before reading so that a huge file is not loaded, and read_file()
        // gets the same cap in case the file grows in between.
        if (!st.exists || st.is_directory || st.is_reparse() || st.size > MAX_EVIDENCE_BYTES) return std::nullopt;
        // The byte order mark goes first because parsers and key comparisons expect the text to
        // start at its first character. An empty file gives an empty string, not a missing value.
        std::string content = text::strip_bom(fs.read_file(file, MAX_EVIDENCE_BYTES));
        if (!jsonutil::valid_utf8(content)) return std::nullopt;
        return content;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<platform::DirEntry> GameInstallations::entries(Call& call, const std::string& folder,
                                                           std::size_t limit) const {
    // The `this->` is needed because the parameter hides the method of the same name. The call
    // also applies the time budget before the listing starts.
    if (!this->folder(call, folder)) return {};
    try {
        auto listing = platform_.fs().list(folder, limit);
        // A listing cut at `limit` may have left out the entry that mattered, so the scan must not
        // report a firm absence.
        if (listing.truncated) call.limited = true;
        return std::move(listing.entries);
    } catch (const std::exception&) {
        return {};
    }
}

// Missing, relative and failing answers all become "no folder", so callers can join paths or take
// the drive prefix without further checks.
std::optional<std::string> system_folder(platform::Platform& platform, KnownFolder which) {
    try {
        auto found = platform.fs().known_folder(which);
        if (found && path::is_windows_absolute(*found)) return found;
    } catch (const std::exception&) {
        // a folder the system does not name is no source
    }
    return std::nullopt;
}

std::optional<std::string> GameInstallations::known_folder(KnownFolder which) const {
    return system_folder(platform_, which);
}

// ---- the installation test ----

bool GameInstallations::minecraft_instance(Call& call, const std::string& root) const {
    const auto options = text(call, path::join(root, "options.txt"));
    // options.txt alone is not enough: it must parse as game options and one of the usual content
    // folders must exist beside it, since other programs may use the same file name.
    if (!options) return false;
    try {
        (void)minecraft_options::parse(*options);
    } catch (const std::exception&) {
        return false;
    }
    for (const char* kept : {"saves", "resourcepacks", "mods"})
        if (folder(call, path::join(root, kept))) return true;
    return false;
}

bool GameInstallations::client_version(Call& call, const std::string& root, const std::string& name) const {
    if (!safe_version_id(name)) return false;
    const std::string versions = path::join(root, "versions");
    const std::string own = path::join(versions, name);
    const std::string json = path::join(own, name + ".json");
    // The version's own JSON is required in either case. With the JAR beside it the version is
    // complete; without it the JSON must name a parent version that has both files.
    if (!file(call, json)) return false;
    if (file(call, path::join(own, name + ".jar"))) return true;
    const auto doc = json_object(text(call, json));
    if (!doc) return false;
    // For a version "loader-1.20.1" that inherits from "1.20.1", the files looked for are
    // versions\1.20.1\1.20.1.json and 1.20.1.jar. The parent's name comes from file content, so it
    // passes the same name check, and just one level is followed, so circular references cannot
    // loop.
    const auto parent = text_member(*doc, "inheritsFrom");
    if (!parent || !safe_version_id(*parent) || *parent == name) return false;
    const std::string base = path::join(versions, *parent);
    return file(call, path::join(base, *parent + ".json")) && file(call, path::join(base, *parent + ".jar"));
}

// The common gate for candidates. Besides answering, it changes state: success stores the
// corrected root in locations_, replacing an earlier one, while failure leaves the stored entry
// untouched. Callers must hold lock_.
bool GameInstallations::test(Call& call, std::string_view id, const std::string& given) {
    if (!path::is_windows_absolute(given)) return false;
    const std::string root = corrected_root(trimmed_folder(given));
    bool found = false;
    if (id == "minecraft") {
        // This id is handled apart because its folder is recognized by its contents: either it is
        // a usable game folder, or one of its versions is complete. The cheaper folder check goes
        // first.
        found = minecraft_instance(call, root);
        if (!found) {
            for (const auto& entry : entries(call, path::join(root, "versions"), MAX_MINECRAFT_VERSIONS)) {
                if (client_version(call, root, entry.name)) {
                    found = true;
                    break;
                }
            }
        }
    } else if (const auto* files = executables_of(id)) {
        for (const auto relative : *files) {
            if (file(call, game_version::join_relative(root, relative))) {
                found = true;
                break;
            }
        }
    }
    if (found) locations_[std::string(id)] = root;
    return found;
}

// ---- the sources ----

std::optional<std::string> GameInstallations::running_fortnite(Call& call) {
    // The start is taken before the process list is requested, so the time spent listing counts
    // against PROCESS_SECONDS too.
    const double start = now();
    platform::Listing<platform::ProcessEntry> listing;
    std::string user;
    try {
        listing = platform_.metrics().processes(MAX_PROCESSES);
        user = lower(own_identity(platform_).user);
    } catch (const std::exception&) {
        return std::nullopt;  // no process list, no running client
    }
    const auto& names = game_marks::GAME_PROCESSES.at("fortnite");
    std::size_t seen = 0;
    for (const auto& process : listing.entries) {
        if (++seen > MAX_PROCESSES || now() - start > PROCESS_SECONDS) break;
        const std::string name = lower(process.name);
        // The name is compared first because it is already in the listing, while the identity
        // check needs a separate query for the process.
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        try {
            const auto identity = platform_.processes().identity(process.pid);
            // Clients of other accounts are passed over, and if the current user's name is empty
            // no process can match.
            if (!identity || user.empty() || lower(identity->user) != user) continue;
            const std::string& exe = identity->image_path;
            // The file name in the image path must agree with the listed process name, otherwise
            // the path says nothing reliable about this process.
            if (!path::is_windows_absolute(exe) || lower(path::file_name(exe)) != name) continue;
            const auto root = fourth_parent(exe);
            // The root must pass the normal installation test and the running executable itself
            // must be an ordinary file. After that test the entry in locations_ exists, so at()
            // below cannot fail.
            if (!root || !test(call, "fortnite", *root) || !file(call, exe)) continue;
            return locations_.at("fortnite");
        } catch (const std::exception&) {
            // a process that denies access or ended is skipped
        }
    }
    return std::nullopt;
}

std::vector<std::string> GameInstallations::system_drives() const {
    std::vector<std::string> out;
    std::set<std::string> seen;
    // The Windows drive goes first so that MAX_DRIVES cannot push it out. For "C:\Windows" the
    // first three characters are "C:\".
    if (const auto windows = known_folder(KnownFolder::windows)) add_once(out, seen, windows->substr(0, 3), MAX_DRIVES);
    try {
        const auto partitions = platform_.metrics().partitions(MAX_DRIVES);
        for (const auto& partition : partitions.entries) {
            // Removable, network and other non-fixed volumes are left out, as are volumes that
            // report no file system.
            if (partition.file_system.empty() || partition.type != platform::DriveType::fixed) continue;
            if (!path::is_windows_absolute(partition.mount)) continue;
            add_once(out, seen, partition.mount, MAX_DRIVES);
        }
    } catch (const std::exception&) {
        // without the volumes, the system drive stands alone
    }
    return out;
}

// Gathers folders without testing them. The order is the ranking: launcher data first, then
// registry values, then default locations, because the scan stops at the first folder confirmed
// and the final limit cuts from the end.
std::vector<std::string> GameInstallations::fortnite_candidates(Call& call) const {
    std::vector<std::string> found;
    if (const auto data = known_folder(KnownFolder::program_data)) {
        restart(call);
        for (auto& folder : epic_fortnite_rows(json_object(text(call, game_version::join_relative(*data, EPIC_INSTALLED))),
                                               MAX_CANDIDATE_ROWS))
            found.push_back(std::move(folder));
        const std::string manifests = game_version::join_relative(*data, EPIC_MANIFESTS);
        for (const auto& entry : entries(call, manifests, MAX_CANDIDATE_MANIFESTS)) {
            if (!ends_with_fold(entry.name, ".item")) continue;
            const auto doc = complete_manifest(text(call, path::join(manifests, entry.name)));
            // Either the exact application name or a title containing the name is enough, so a
            // manifest with an unfamiliar identifier is still found by its title.
            if (!doc || !(names_fortnite(*doc, "AppName", true) || names_fortnite(*doc, "DisplayName", false))) continue;
            if (auto folder = text_member(*doc, "InstallLocation")) found.push_back(std::move(*folder));
        }
    }
    // Uninstall rows supplied through the options stand in for the registry, so direct registry
    // reads are skipped here and in steam_roots() as well.
    if (!options_.uninstall) {
        auto& registry = platform_.registry();
        for (const char* key : {"Software\\Epic Games\\Fortnite", "Software\\EpicGames\\Fortnite"}) {
            for (const auto hive : {Hive::hkcu, Hive::hklm}) {
                // Two keys, two hives and two views make eight reads. The try block sits inside
                // the loops so that one failing read does not stop the others.
                for (const auto view : {RegView::key64, RegView::key32}) {
                    try {
                        const auto read = registry.get(hive, view, key, "InstalledDirectory");
                        if (read.ok() && read.value.type == platform::RegType::sz) found.push_back(read.value.text);
                    } catch (const std::exception&) {
                        // an unreadable key names nothing
                    }
                }
            }
        }
    }
    for (const auto which : {KnownFolder::program_files, KnownFolder::program_files_x86, KnownFolder::program_files}) {
        if (const auto base = known_folder(which)) found.push_back(game_version::join_relative(*base, "Epic Games/Fortnite"));
    }
    for (const auto& drive : system_drives()) {
        for (const char* relative : {"Epic Games/Fortnite", "Games/Fortnite", "Fortnite"})
            found.push_back(game_version::join_relative(drive, relative));
    }
    std::vector<std::string> out;
    std::set<std::string> seen;
    // Relative and empty texts are dropped before add_once(), so they take none of the limited
    // places.
    for (const auto& folder : found)
        if (path::is_windows_absolute(folder)) add_once(out, seen, folder, MAX_FORTNITE_CANDIDATES);
    return out;
}

std::vector<std::pair<std::string, std::string>> GameInstallations::uninstall_rows(Call& call) const {
    if (options_.uninstall) return *options_.uninstall;
    std::vector<std::pair<std::string, std::string>> rows;
    auto& registry = platform_.registry();
    try {
        for (const auto hive : {Hive::hkcu, Hive::hklm}) {
            for (const auto view : {RegView::key64, RegView::key32}) {
                platform::Listing<std::string> names;
                const auto status = registry.subkeys(hive, view, std::string(UNINSTALL_KEY), names, MAX_UNINSTALL_SUBKEYS);
                // A missing key is a normal answer for a hive or view with no entries. Other
                // failures are thrown to the handler below, which discards the rows collected so
                // far and marks the scan as limited.
                if (status == platform::RegStatus::key_missing) continue;
                if (status != platform::RegStatus::ok)
                    throw std::runtime_error(std::string("uninstall key: ") + platform::reg_status_name(status));
                if (names.truncated) call.limited = true;
                for (const auto& name : names.entries) {
                    // Running out of time keeps the rows already read, unlike a registry failure;
                    // spent() has set `limited` by then.
                    if (spent(call)) return rows;
                    const std::string key = std::string(UNINSTALL_KEY) + "\\" + name;
                    const auto display = registry.get(hive, view, key, "DisplayName");
                    const auto location = registry.get(hive, view, key, "InstallLocation");
                    // A row needs both a name to match and a folder to test, each stored as a
                    // plain string value.
                    if (!display.ok() || display.value.type != platform::RegType::sz) continue;
                    if (!location.ok() || location.value.type != platform::RegType::sz) continue;
                    rows.emplace_back(display.value.text, location.value.text);
                }
            }
        }
    } catch (const std::exception&) {
        logging::log_exception(*discovery_log(), spdlog::level::warn, REGISTRY_FAILED, std::current_exception());
        call.limited = true;
        return {};
    }
    return rows;
}

std::vector<std::string> GameInstallations::steam_roots(Call& call) const {
    (void)call;
    std::vector<std::string> out;
    std::set<std::string> seen;
    if (!options_.uninstall) {
        auto& registry = platform_.registry();
        // Each hive uses its own value name, so they are paired here. Trimming the trailing
        // separator gives differently written roots a common form.
        for (const auto& [hive, name] : {std::pair{Hive::hklm, "InstallPath"}, std::pair{Hive::hkcu, "SteamPath"}}) {
            try {
                const auto read = registry.get(hive, RegView::key32, "Software\\Valve\\Steam", name);
                if (read.ok() && read.value.type == platform::RegType::sz && path::is_windows_absolute(read.value.text))
                    add_once(out, seen, trimmed_folder(read.value.text), MAX_STEAM_ROOTS);
            } catch (const std::exception&) {
                // an unreadable key names no root
            }
        }
    }
    for (const auto which : {KnownFolder::program_files_x86, KnownFolder::program_files}) {
        // The default folder is added without checking that it exists; a missing one simply yields
        // no library file or manifests later.
        if (const auto base = known_folder(which)) add_once(out, seen, path::join(*base, "Steam"), MAX_STEAM_ROOTS);
    }
    return out;
}

// ---- the operations ----

Json GameInstallations::scan(const std::map<std::string, std::string>& known, bool force) {
    // The lock is taken here and not in scan_locked(), which require() calls while already holding
    // it.
    const std::lock_guard lock(lock_);
    return scan_locked(known, force);
}

Json GameInstallations::scan_locked(const std::map<std::string, std::string>& known, bool force) {
    // 1. The known-files key and the budget.
    std::vector<std::pair<std::string, std::string>> key;
    // Empty paths are left out of the key, so an empty entry and no entry share the same cached
    // result. The map's ordering makes equal inputs give equal keys.
    for (const auto& [id, file] : known)
        if (!file.empty()) key.emplace_back(id, file);
    Call call;
    restart(call);
    // 2. A running Fortnite client, unless a fresh-enough cache already shows Fortnite.
    const bool cached_fortnite = cache_ && cache_->result["games"].value("fortnite", "") == INSTALLED;
    // This check runs even when a cached result without the game could be returned, so a client
    // started since the last scan is noticed. A hit is remembered, which drops the cache and makes
    // the full scan below run.
    if (options_.windows && !(cache_ && !force && cached_fortnite)) {
        if (const auto root = running_fortnite(call)) remember("fortnite", *root);
    }
    // 3. The cache.
    if (!force && cache_ && cache_->key == key && now() - cache_->at < CACHE_SECONDS) return cache_->result;
    // 4.
    if (!options_.windows) return Json{{"games", states(UNKNOWN)}, {"limited", false}, {"message", OFF_WINDOWS}};
    // 5.
    restart(call);
    // The running-client check may have used up its own budget; that must not make the fresh scan
    // look incomplete.
    call.limited = false;
    Json games = states(NOT_DETECTED);
    // Locations are rebuilt from this scan alone. A folder just found through a running client is
    // not lost, because remember() put it in registered_, which is tested first.
    locations_.clear();
    // Can raise a state to installed but does not lower one, so a later failed candidate cannot
    // undo an earlier success. The stored location, however, follows the latest success.
    const auto confirm = [&](std::string_view id, const std::string& folder) {
        if (!test(call, id, folder)) return false;
        games[std::string(id)] = INSTALLED;
        return true;
    };
    const auto is_installed = [&](std::string_view id) { return games[std::string(id)] == INSTALLED; };
    // 6. Registered folders.
    for (const auto& [id, folder] : registered_) confirm(id, folder);
    // 7. Fortnite candidates.
    if (!is_installed("fortnite")) {
        const auto candidates = fortnite_candidates(call);
        // Collecting candidates may have used most of the stage, so testing them starts with a
        // fresh budget.
        restart(call);
        for (const auto& folder : candidates)
            if (confirm("fortnite", folder)) break;
    }
    // 8. The uninstall registry.
    restart(call);
    // There is no early exit: one program name can match aliases of several games, and several
    // programs can match one game. "The Sims™ 4" folds to "the sims™ 4", proposes sims4, and
    // counts only if its folder holds the executable.
    for (const auto& [name, folder] : uninstall_rows(call)) {
        const std::string folded = lower(name);
        for (const auto& [id, texts] : aliases()) {
            const bool named = std::any_of(texts.begin(), texts.end(),
                                           [&](const std::string& alias) { return folded.find(alias) != std::string::npos; });
            if (named) confirm(id, folder);
        }
    }
    // 9. Roblox and Minecraft, and a known Rocket League file.
    restart(call);
    if (const auto local = known_folder(KnownFolder::local_app_data)) {
        const std::string versions = game_version::join_relative(*local, "Roblox/Versions");
        for (const auto& entry : entries(call, versions, MAX_ROBLOX_VERSIONS)) {
            // The executable lies in a subfolder per version, so the state is set directly instead
            // of through confirm(). A game found this way gets no entry in locations_.
            if (file(call, path::join(path::join(versions, entry.name), "RobloxPlayerBeta.exe"))) {
                games["roblox"] = INSTALLED;
                break;
            }
        }
    }
    {
        std::vector<std::string> roots;
        std::set<std::string> seen;
        // The largest size_t value switches off the limit of add_once(), leaving just its removal
        // of duplicates.
        const std::size_t all = static_cast<std::size_t>(-1);
        // The known path for this id is used as the folder itself, unlike the one for "rocket"
        // below, which is a file three levels under the root.
        if (const auto at = known.find("minecraft"); at != known.end() && !at->second.empty())
            add_once(roots, seen, at->second, all);
        if (const auto roaming = known_folder(KnownFolder::roaming_app_data)) add_once(roots, seen, path::join(*roaming, ".minecraft"), all);
        // A home folder set in the options replaces the system profile. Roots are then tried in
        // the order added until one is confirmed.
        const auto home = options_.home ? options_.home : known_folder(KnownFolder::profile);
        if (home) add_once(roots, seen, path::join(*home, ".minecraft"), all);
        for (const auto& candidate : minecraft_locations::candidates(platform_)) add_once(roots, seen, candidate.folder, all);
        for (const auto& root : roots)
            if (confirm("minecraft", root)) break;
    }
    if (const auto at = known.find("rocket"); at != known.end() && !at->second.empty()) {
        // Three steps up from the known file: "D:\Game\A\B\file.ini" gives "D:\Game". The result
        // still has to pass the executable test.
        const std::string root = path::parent(path::parent(path::parent(at->second)));
        if (!root.empty()) confirm("rocket", root);
    }
    // 10. Steam libraries.
    restart(call);
    for (const auto& root : steam_roots(call)) {
        // The root counts as a library even when its library file is missing or unreadable.
        std::vector<std::string> libraries{root};
        if (const auto vdf = text(call, game_version::join_relative(root, "steamapps/libraryfolders.vdf"))) {
            std::size_t taken = 0;
            const auto pairs = game_version::vdf_pairs(*vdf);
            // A file that does not parse gives an empty list, so the loop is skipped and the root
            // remains.
            for (const auto& [name, value] : pairs ? *pairs : decltype(pairs)::value_type{}) {
                if (name != "path" || !plain_value(value, MAX_STEAM_PATH_CHARACTERS)) continue;
                // Entries with another name or an unusable value do not count towards the limit.
                if (++taken > MAX_STEAM_LIBRARIES) break;
                libraries.push_back(undouble_backslashes(value));
            }
        }
        for (const auto& library : libraries) {
            if (!path::is_windows_absolute(library)) continue;
            const std::string steamapps = path::join(trimmed_folder(library), "steamapps");
            for (const auto& [app, id] : STEAM) {
                const auto acf = text(call, path::join(steamapps, "appmanifest_" + std::string(app) + ".acf"));
                if (!acf) continue;
                const auto pairs = game_version::vdf_pairs(*acf);
                if (!pairs) continue;
                std::optional<std::string> installdir;
                std::optional<std::string> flags;
                // The first occurrence of each name wins; a repeated key further down does not
                // replace it.
                for (const auto& [name, value] : *pairs) {
                    if (name == "installdir" && !installdir) installdir = value;
                    if (name == "StateFlags" && !flags) flags = value;
                }
                // Nineteen digits is the longest length that fits in 64 bits for certain:
                // 9999999999999999999 is below 18446744073709551615, so std::stoull cannot
                // overflow.
                if (!installdir || !flags || !plain_value(*installdir, MAX_INSTALLDIR_CHARACTERS) || !digits(*flags) ||
                    flags->size() > 19)
                    continue;
                // Tests a single bit, so other flags may be set beside it: 6 is 4 + 2 and passes,
                // while 1026 is 1024 + 2 and is skipped.
                if ((std::stoull(*flags) & 4u) == 0) continue;
                // The value has to be one folder name directly under "common"; a separator or ".."
                // would lead the joined path elsewhere.
                if (installdir->find_first_of("/\\") != std::string::npos || installdir->find("..") != std::string::npos)
                    continue;
                confirm(id, path::join(path::join(steamapps, "common"), *installdir));
            }
        }
    }
    // 11. Riot, Epic and the fixed paths.
    restart(call);
    if (const auto data = known_folder(KnownFolder::program_data)) {
        if (const auto yaml = text(call, game_version::join_relative(*data, RIOT_SETTINGS))) {
            if (const auto folder = riot_install_path(*yaml)) confirm("valorant", *folder);
        }
        // Reads the launcher list again even if the game is already confirmed, with the limit for
        // scans and without stopping at the first hit. A folder confirmed here replaces the
        // location found earlier, which step 12 then compares with the record.
        for (const auto& folder :
             epic_fortnite_rows(json_object(text(call, game_version::join_relative(*data, EPIC_INSTALLED))), MAX_SCAN_ROWS))
            confirm("fortnite", folder);
        const std::string manifests = game_version::join_relative(*data, EPIC_MANIFESTS);
        for (const auto& entry : entries(call, manifests, MAX_SCAN_MANIFESTS)) {
            if (!ends_with_fold(entry.name, ".item")) continue;
            const auto doc = complete_manifest(text(call, path::join(manifests, entry.name)));
            if (!doc) continue;
            // The title is preferred because the aliases are written like titles; the internal
            // name serves when the title is missing or not text.
            auto name = text_member(*doc, "DisplayName");
            if (!name) name = text_member(*doc, "AppName");
            const auto folder = text_member(*doc, "InstallLocation");
            if (!name || !folder) continue;
            const std::string folded = lower(*name);
            for (const auto& [id, texts] : aliases()) {
                if (std::any_of(texts.begin(), texts.end(),
                                [&](const std::string& alias) { return folded.find(alias) != std::string::npos; }))
                    confirm(id, *folder);
            }
        }
    }
    if (const auto windows = known_folder(KnownFolder::windows)) {
        const std::string drive = windows->substr(0, 3);
        confirm("valorant", game_version::join_relative(drive, "Riot Games/VALORANT"));
        confirm("lol", game_version::join_relative(drive, "Riot Games/League of Legends"));
    }
    for (const auto which : {KnownFolder::program_files_x86, KnownFolder::program_files}) {
        if (const auto base = known_folder(which)) confirm("overwatch", path::join(*base, "Overwatch"));
    }
    // 12. The Fortnite record follows the folder confirmed last.
    if (is_installed("fortnite")) {
        // The record is written when it has no entry or names a different folder after
        // normalization, so a mere difference in spelling causes no write on each scan.
        const auto location = locations_.find("fortnite");
        const auto registered = registered_.find("fortnite");
        if (location != locations_.end() &&
            (registered == registered_.end() || !same_folder(location->second, registered->second))) {
            const std::string folder = location->second;
            remember("fortnite", folder);
        }
    }
    // 13, 14.
    if (call.limited) {
        // An incomplete search cannot prove absence, so those states become unknown. Games already
        // confirmed keep their state.
        for (auto& [id, state] : games.items())
            if (state == NOT_DETECTED) state = UNKNOWN;
    }
    // The message is the same for complete and limited scans; callers tell them apart by
    // "limited".
    Json result{{"games", std::move(games)}, {"limited", call.limited}, {"message", CHECKED}};
    // Stored last because remember() above clears the cache. The time is taken now, so the cache
    // age counts from the end of the scan.
    cache_ = Cached{result, now(), std::move(key)};
    return result;
}

// Returns true or throws a sentence for the user; it does not return false. The known location is
// tested first because that takes a few file checks, while the fallback is a full scan.
bool GameInstallations::require(std::string_view id, const std::map<std::string, std::string>& known) {
    if (!game_id(id)) refuse(UNKNOWN_GAME);
    const std::lock_guard lock(lock_);
    Call call;
    restart(call);
    if (const auto at = locations_.find(std::string(id)); at != locations_.end()) {
        // Copied because a successful test() writes to this same map entry.
        const std::string folder = at->second;
        if (test(call, id, folder)) return true;
    }
    // Forced, so that a cached result from before an installation or removal cannot decide.
    const Json result = scan_locked(known, true);
    const std::string state = result["games"].value(std::string(id), std::string(UNKNOWN));
    if (state == INSTALLED) return true;
    const std::string title(game_marks::GAMES.at(id));
    // A firm absence advises installing the game, while an unknown state just says it could not be
    // confirmed. Off Windows the scan reports unknown and so leads to the second sentence.
    if (state == NOT_DETECTED)
        refuse("Não encontramos " + title + " instalado neste computador. Instale o jogo e abra uma vez antes de otimizar.");
    refuse("Não foi possível confirmar a instalação de " + title + ". Nenhum ajuste do jogo foi aplicado.");
}

bool GameInstallations::register_folder(std::string_view id, const std::string& folder) {
    // An id without an executables row is refused by exception, whereas a folder that fails the
    // test gives false.
    if (executables_of(id) == nullptr) refuse(UNKNOWN_GAME);
    const std::lock_guard lock(lock_);
    Call call;
    restart(call);
    std::string absolute = folder;
    if (!path::is_windows_absolute(absolute)) {
        try {
            // A relative folder is resolved against the current directory, since test() rejects
            // paths that are not absolute.
            absolute = path::join(platform_.fs().current_directory(), folder);
        } catch (const std::exception&) {
            return false;
        }
    }
    if (!test(call, id, absolute)) return false;
    // Saves the root stored by test(), not the text passed in, so choosing a Win64 subfolder still
    // registers the installation root. A failed write reaches the caller as an exception.
    remember(id, locations_.at(std::string(id)));
    return true;
}

// More than a query: success also updates locations_, though it leaves the record file and the
// cache alone.
bool GameInstallations::installed(std::string_view id, const std::string& folder) {
    const std::lock_guard lock(lock_);
    Call call;
    restart(call);
    return test(call, id, folder);
}

std::map<std::string, std::string> GameInstallations::locations() const {
    // Returns a copy made under the lock, so the caller can go through it while another thread
    // scans.
    const std::lock_guard lock(lock_);
    return locations_;
}

std::map<std::string, std::string> GameInstallations::registered() const {
    const std::lock_guard lock(lock_);
    return registered_;
}

}  // namespace velqora::services::game_installations
