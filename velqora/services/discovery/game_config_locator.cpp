/*
 * Finds a game's settings file by walking a short list of folders and letting the adapter's
 * validate decide which files count. roots builds that list, search walks it and sorts the
 * accepted paths, and find turns the outcome into a refusal, a selection, a plain list or a choice
 * offer. choose completes the offer kept in offer_, so it has to follow a find for the same game.
 * During the walk an error on one folder or file is absorbed, while reaching a time or entry limit
 * refuses the whole search.
 */
#include "velqora/services/discovery/game_config_locator.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/services/discovery/game_installations.hpp"
#include "velqora/services/discovery/game_version.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/game_graphics_formats.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/programs/social_preferences.hpp"
#include "velqora/services/shell/known_folders.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::game_config_locator {

namespace {

namespace path = platform::path;
using game_version::join_relative;
using platform::FsError;
using platform::KnownFolder;

[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

// The empty test is needed because all_of accepts an empty range.
bool digits(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The last `count` names of a path, joined by "/".
std::string tail(const std::string& p, std::size_t count) {
    std::vector<std::string> names;
    std::string current;
    for (const char c : p) {
        if (c == '\\' || c == '/') {
            // Skipping empty pieces keeps doubled or trailing separators from counting as names.
            if (!current.empty()) names.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it is cleared before it collects
            // the next name.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) names.push_back(std::move(current));
    // For C:\a\b\c.ini and a count of 3 there are four names, the drive included, so from is 1 and
    // the result is a/b/c.ini.
    const std::size_t from = names.size() > count ? names.size() - count : 0;
    std::string out;
    for (std::size_t i = from; i < names.size(); ++i) out += (i == from ? "" : "/") + names[i];
    return out;
}

// An ordered list of roots, each once by the comparison key of paths, absolute ones only.
class RootList {
public:
    // A missing or relative base is ignored, which lets roots pass optional folders without
    // testing each one.
    void add(const std::optional<std::string>& base, std::string_view relative = {}) {
        if (!base || !path::is_windows_absolute(*base)) return;
        const std::string root = join_relative(*base, relative);
        try {
            // The normalised form serves only for comparison; the list keeps the spelling and the
            // position of the first root added.
            if (seen_.insert(storage::normal_path(root)).second) roots_.push_back(root);
        } catch (const std::exception&) {
            // a text that is not a path is no root
        }
    }
    // Moves the list out, so it is meant to be called once, at the end.
    std::vector<std::string> take() { return std::move(roots_); }

private:
    std::vector<std::string> roots_;
    std::set<std::string> seen_;
};

struct Found {
    // Keyed by the validated path, so a file reached through two overlapping roots stays one
    // candidate.
    std::map<std::string, std::int64_t> candidates;  // validated path → modification time (ns)
    std::vector<std::string> refusals;
};

}  // namespace

std::vector<std::string_view> file_names(std::string_view game) {
    if (game == "warzone") return {game_graphics_formats::WARZONE_FILES.begin(), game_graphics_formats::WARZONE_FILES.end()};
    return {adapter_catalog::FILES.at(game)};
}

// For a game outside this set search looks in the roots alone and lists no folders, so it uses up
// none of the entry budget.
bool descends(std::string_view game) {
    static const std::set<std::string_view> DESCENDING = {
        "valorant", "fortnite", "pubg", "palworld", "dbd", "hogwarts", "satisfactory",
        "borderlands3", "ark", "conan", "rainbow6"};
    return DESCENDING.contains(game);
}

GameConfigLocator::GameConfigLocator(platform::Platform& platform, Options options)
    : platform_(platform), options_(std::move(options)) {}

std::optional<std::string> GameConfigLocator::known(KnownFolder which) const {
    return game_installations::system_folder(platform_, which);
}

std::optional<std::string> GameConfigLocator::environment(const std::string& name) const {
    std::optional<std::string> value;
    // A supplied map replaces the platform's environment completely: a name missing from it is not
    // looked up elsewhere. An empty value counts as unset.
    if (options_.environment) {
        if (const auto at = options_.environment->find(name); at != options_.environment->end()) value = at->second;
    } else {
        value = platform_.environment().get(name);
    }
    if (value && value->empty()) value.reset();
    return value;
}

// Several variables may name the same folder. Such repeats stay in this list and are removed later
// by RootList.
std::vector<std::string> GameConfigLocator::onedrive() const {
    std::vector<std::string> out;
    for (const char* name : ONEDRIVE_VARIABLES) {
        if (auto value = environment(name)) out.push_back(std::move(*value));
    }
    return out;
}

// Every account folder of every Steam installation, as roots of CS2's video settings.
std::vector<std::string> GameConfigLocator::steam_accounts() {
    auto& fs = platform_.fs();
    std::vector<std::string> out;
    for (const auto& steam : social_preferences::steam_roots(platform_)) {
        const std::string userdata = path::join(steam, "userdata");
        try {
            storage::validate_chain(fs, userdata);
        } catch (const FsError& e) {
            // Only a missing userdata folder is skipped. Other errors leave the function, so an
            // installation that could not be checked does not silently drop out of the search.
            if (e.code() == platform::FsErrc::not_found) continue;
            throw;
        }
        const auto listing = fs.list(userdata, MAX_STEAM_ACCOUNTS);
        // The limit of 16 applies to all entries of the folder, before the filter for numeric
        // names below.
        if (listing.truncated) refuse(TOO_MANY_STEAM);
        for (const auto& entry : listing.entries) {
            // A folder userdata/123 gives the root userdata/123/730/local/cfg. Whether that exists
            // is left to search, which skips missing folders.
            if (entry.is_directory && digits(entry.name)) out.push_back(join_relative(path::join(userdata, entry.name), "730/local/cfg"));
        }
    }
    return out;
}

std::vector<std::string> GameConfigLocator::roots(std::string_view game, const std::optional<std::string>& selected) {
    RootList list;
    const bool unreal = unreal_game_catalog::GAMES.contains(game);
    const std::string project = unreal ? std::string(unreal_game_catalog::GAMES.at(game).folder) : std::string();
    if (selected) {
        // Root order does not rank the candidates, which search sorts by time. It does decide
        // whose refusal is remembered first, and so which one find quotes.
        list.add(selected);
        if (game == "ark" || game == "conan") {
            // With these three roots the user may pick the folder above the project, the project
            // folder or the settings folder itself.
            list.add(selected, project + "/Saved/Config");
            list.add(selected, "Saved/Config");
        } else if (game != "rocket") {
            list.add(selected, "Saved/Config");
            list.add(selected, "Config");
        }
    }

    std::optional<std::string> documents = options_.documents;
    if (!documents) {
        try {
            // If the folder is unavailable, documents stays empty and add later skips the roots
            // built on it.
            documents = known_folders::folder(platform_.fs(), "documents");
        } catch (const known_folders::FolderUnavailable&) {
            documents.reset();
        }
    }
    const auto local = known(KnownFolder::local_app_data);
    const auto profile = known(KnownFolder::profile);
    const auto drives = onedrive();
    // Documents, then each OneDrive folder's Documents, with the same relative path.
    const auto documents_and_onedrive = [&](std::string_view relative) {
        list.add(documents, relative);
        for (const auto& folder : drives) list.add(folder, "Documents/" + std::string(relative));
    };

    if (game == "robloxflags") {
        list.add(local, "Roblox/Versions");
    } else if (game == "sims4") {
        list.add(documents, "Electronic Arts/The Sims 4");
        // The profile and each OneDrive folder are tried with both the English and the Portuguese
        // folder name. An absent profile is passed on as it is, because add ignores it.
        std::vector<std::optional<std::string>> homes = {profile};
        for (const auto& folder : drives) homes.emplace_back(folder);
        for (const auto& home : homes) {
            for (const char* name : {"Documents", "Documentos"}) list.add(home, std::string(name) + "/Electronic Arts/The Sims 4");
        }
        for (const auto& folder : drives) list.add(folder, "Documents/Electronic Arts/The Sims 4");
    } else if (game == "apex") {
        std::optional<std::string> saved;
        try {
            saved = known_folders::folder(platform_.fs(), "saved_games");
        } catch (const known_folders::FolderUnavailable&) {
            saved.reset();
        }
        list.add(saved, "Respawn/Apex/local");
    } else if (game == "cs2") {
        for (const auto& account : steam_accounts()) list.add(account);
    } else if (game == "warzone") {
        documents_and_onedrive("Call of Duty/players");
    } else if (game == "rocket") {
        documents_and_onedrive("My Games/Rocket League/TAGame/Config");
        list.add(profile, "Documents/My Games/Rocket League/TAGame/Config");
    } else if (game == "valorant" || game == "fortnite") {
        std::optional<std::string> account = local;
        // Falls back to the usual place below the profile when the system names no local folder.
        // With neither, the refusal comes even if a folder was selected.
        if (!account && profile) account = join_relative(*profile, "AppData/Local");
        if (!account) refuse(NO_ACCOUNT_FOLDER);
        const std::string relative = std::string(game == "valorant" ? "VALORANT" : "FortniteGame") + "/Saved/Config";
        list.add(account, relative);
        list.add(profile, "AppData/Local/" + relative);
    } else if (game == "gta") {
        documents_and_onedrive("Rockstar Games/GTA V");
    } else if (game == "borderlands3") {
        // This branch stands before the general Unreal one, so the game is searched under
        // Documents and not under the local application data.
        list.add(documents, "My Games/Borderlands3/Saved/Config");
    } else if (unreal && game != "ark" && game != "conan") {
        // ark and conan are kept out of this branch and have no other, so their roots come only
        // from the selected folder. Without one the list is empty and find reports NOT_FOUND.
        list.add(local, project + "/Saved/Config");
        list.add(profile, "AppData/Local/" + project + "/Saved/Config");
    } else if (game == "overwatch") {
        documents_and_onedrive("Overwatch/Settings");
    } else if (game == "lol") {
        const auto windows = known(KnownFolder::windows);
        const std::optional<std::string> drive = windows ? windows->substr(0, 3) : std::string("C:\\");
        list.add(drive, "Riot Games/League of Legends/Config");
    } else if (game == "rainbow6") {
        documents_and_onedrive("My Games/Rainbow Six - Siege");
    }
    return list.take();
}

std::vector<Candidate> GameConfigLocator::search(std::string_view game, game_ini_options::GameIniOptions& adapter,
                                                 const std::optional<std::string>& selected,
                                                 std::optional<std::string>* first_refusal) {
    auto& fs = platform_.fs();
    auto& clock = platform_.clock();
    const std::vector<std::string> folders = roots(game, selected);
    const auto names = file_names(game);
    const bool descending = descends(game);
    // The time and entry budgets are shared by all roots of the search, not renewed for each.
    const double start = clock.monotonic();
    std::size_t listed = 0;
    bool limited = false;
    Found found;

    for (const auto& root : folders) {
        std::vector<std::pair<std::string, int>> stack = {{root, 0}};
        while (!stack.empty() && !limited) {
            if (clock.monotonic() - start > SEARCH_SECONDS || listed >= MAX_ENTRIES) {
                limited = true;
                break;
            }
            // The pair is copied, not referenced, because pop_back destroys the element on the
            // next line.
            const auto [folder, depth] = stack.back();
            stack.pop_back();
            try {
                // Checked for each folder again, not just for the root, since the walk reaches new
                // folders as it goes down. A failure skips this folder only.
                storage::validate_chain(fs, folder);
                const auto st = fs.stat_nofollow(folder);
                if (!st.exists || !st.is_directory) continue;
                for (const auto name : names) {
                    const std::string file = path::join(folder, name);
                    const auto file_st = fs.stat_nofollow(file);
                    if (!file_st.exists || file_st.is_directory || file_st.is_reparse()) continue;
                    try {
                        const std::string accepted = adapter.validate(file);
                        // The time is read from the accepted path, because choose later compares
                        // exactly this path and this time.
                        found.candidates[accepted] = fs.stat_nofollow(accepted).modified_ns;
                    } catch (const UserError& e) {
                        // A refused file does not end the walk, as another folder may hold a valid
                        // one. At most three texts are kept.
                        if (found.refusals.size() < MAX_REFUSALS) found.refusals.emplace_back(e.what());
                    } catch (const FsError&) {
                        if (found.refusals.size() < MAX_REFUSALS) found.refusals.emplace_back(UNREADABLE);
                    }
                }
                // Roots have depth 0, so folders at depths 0 and 1 are listed. Those at depth 2
                // are checked for the file but not opened further.
                if (!descending || depth > 1) continue;
                const auto listing = fs.list(folder, MAX_FOLDER_ENTRIES);
                listed += listing.entries.size();
                // Files count towards the budget as well as folders. Two listings of 80 entries
                // reach 160 and already stop the search.
                if (listing.truncated || listed >= MAX_ENTRIES) {
                    limited = true;
                    break;
                }
                for (const auto& entry : listing.entries) {
                    // Links are not entered, so a junction pointing back to a parent cannot send
                    // the walk round in circles.
                    if (entry.is_directory && !entry.is_reparse) stack.emplace_back(path::join(folder, entry.name), depth + 1);
                }
            } catch (const FsError&) {
                // an unreadable folder is skipped
            } catch (const AdjustmentError&) {
                // so is one behind a link
            }
        }
        if (limited) break;
    }
    if (limited) refuse(INCOMPLETE);

    // Handed out even when valid candidates exist; find uses it only when there are none.
    if (first_refusal && !found.refusals.empty()) *first_refusal = found.refusals.front();
    std::vector<Candidate> out;
    for (auto& [file, modified] : found.candidates) out.push_back({file, modified});
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
        return a.modified_ns != b.modified_ns ? a.modified_ns > b.modified_ns : a.path < b.path;
    });
    return out;
}

Json GameConfigLocator::find(std::string_view game, game_ini_options::GameIniOptions& adapter,
                             const std::optional<std::string>& selected, bool collect_only) {
    // Dropped before the search, so a search that fails cannot leave an older choice list usable.
    // This also happens with collect_only.
    offer_.reset();
    std::optional<std::string> refusal;
    const std::vector<Candidate> candidates = search(game, adapter, selected, &refusal);
    if (collect_only) {
        if (candidates.size() > MAX_CANDIDATES) refuse(TOO_MANY_PROFILES);
        // An empty list is a normal answer in this mode, so the refusals below for finding nothing
        // do not apply.
        Json files = Json::array();
        for (const auto& c : candidates) files.push_back(c.path);
        return Json{{"files", std::move(files)}};
    }
    // Quotes the adapter's own reason when files of the right name were found but none was
    // accepted.
    if (candidates.empty() && refusal) throw AdjustmentError(std::string(NOT_RECOGNISED) + *refusal + std::string(NOTHING_CHANGED));
    if (candidates.empty()) refuse(game == "sims4" ? SIMS4_NOT_FOUND : NOT_FOUND);
    if (candidates.size() > MAX_CANDIDATES) refuse(TOO_MANY);
    if (candidates.size() == 1) {
        // The selected folder goes along as well, and a choice offer keeps it as version_root for
        // the same purpose.
        Json result = adapter.select(candidates.front().path, selected);
        result["message"] = FOUND;
        return result;
    }
    // Stamped after the search, so its duration does not shorten the time for choosing.
    Offer made{platform_.random().token(OFFER_BYTES), std::string(game), platform_.clock().monotonic(), {}, selected};
    const std::size_t parts = game == "valorant" || game == "cs2" || game == "rainbow6" ? 4 : 3;
    Json choices = Json::array();
    for (const auto& c : candidates) {
        // Drawn again on a collision, because emplace would silently drop a second candidate under
        // the same id.
        std::string id = platform_.random().token(CHOICE_BYTES);
        while (made.files.contains(id)) id = platform_.random().token(CHOICE_BYTES);
        // choices is still empty only for the first candidate, the newest, so that one alone gets
        // the prefix. Nanoseconds become seconds: 1500000000 gives 1.5.
        choices.push_back(Json{{"id", id},
                               {"label", (choices.empty() ? std::string(NEWEST) : std::string()) + tail(c.path, parts)},
                               {"modified_at", static_cast<double>(c.modified_ns) / 1e9}});
        made.files.emplace(std::move(id), c);
    }
    // The id is copied into the answer before made is moved into offer_.
    Json result = {{"selected", false}, {"id", made.id}, {"choices", std::move(choices)}, {"message", CHOOSE}};
    offer_ = std::move(made);
    return result;
}

Json GameConfigLocator::choose(std::string_view game, game_ini_options::GameIniOptions& adapter, const Json& token,
                               const Json& choice) {
    const double age = offer_ ? platform_.clock().monotonic() - offer_->at : -1.0;
    // The tests run left to right, so the offer is known to exist and both values to be strings
    // before they are read. A wrong token or choice leaves the offer in place for another try.
    if (!offer_ || offer_->game != game || !token.is_string() || token.get_ref<const std::string&>() != offer_->id ||
        age < 0.0 || age > OFFER_SECONDS || !choice.is_string() || !offer_->files.contains(choice.get<std::string>())) {
        refuse(EXPIRED);
    }
    const Candidate chosen = offer_->files.at(choice.get<std::string>());
    // Validated again because the file may have been rewritten since it was offered. A refusal
    // passes to the caller and the offer stays.
    const std::string accepted = adapter.validate(chosen.path);
    std::int64_t modified = 0;
    try {
        modified = platform_.fs().stat_nofollow(accepted).modified_ns;
    } catch (const FsError&) {
        refuse(CHANGED);
    }
    // Both must match what the user saw in the list. A game that saved in the meantime changes the
    // time, and the user has to search again.
    if (accepted != chosen.path || modified != chosen.modified_ns) refuse(CHANGED);
    // The offer is dropped only after select succeeds, so if select throws, the same choice can be
    // retried until it expires.
    Json result = adapter.select(accepted, offer_->version_root);
    offer_.reset();
    result["message"] = CHOSEN;
    return result;
}

}  // namespace velqora::services::game_config_locator
