/*
 * Joins two settings adapters, the base options and the optional graphics flags, behind one
 * analysis, one apply and one status. An analysis runs the base first, looks for the newest
 * installed player folder to point the flags at, merges both row lists and keeps an offer that
 * ties the two adapters' ids together. An apply with optional flags needs that offer: it checks
 * the whole selection before the first write, then writes the marks file, the base and the flags,
 * in that order. The status later compares the marks with both adapters' records and with the
 * values now in the files.
 */
#include "velqora/services/game_config/roblox_bundle.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <set>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/discovery/game_version.hpp"
#include "velqora/services/game_config/game_goals.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"
#include "velqora/services/game_config/roblox_graphics.hpp"
#include "velqora/services/recovery/restore_selection.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::roblox_bundle {

namespace {

namespace path = platform::path;
using platform::FsErrc;
using platform::FsError;

constexpr std::string_view TOO_MANY_VERSIONS = "Instalações demais para confirmar a configuração.";
constexpr std::string_view NO_VERSION = "Configuração opcional não identificada.";
constexpr std::string_view NOT_VALIDATED =
    "Não foi possível validar a pasta de versões do Roblox. Escolha novamente a instalação.";
// Placed with its partner below around a caught error's text, so this one ends in a space and the
// other starts with one.
constexpr std::string_view NOT_VALIDATED_BEFORE = "Não foi possível validar a pasta de versões do Roblox: ";
constexpr std::string_view NOT_VALIDATED_AFTER = " Escolha outra pasta e analise novamente.";
constexpr std::string_view ALL_OPTIONAL = " Todos estes controles são opcionais; marque apenas os que desejar.";
constexpr std::string_view PLACEHOLDER_BEFORE = "Não identificado";
constexpr std::string_view PLACEHOLDER_AFTER = "Indisponível nesta instalação";
constexpr std::string_view BAD_SELECTION = "Seleção opcional Roblox inválida.";
constexpr std::string_view ANALYSE_AGAIN = "Analise novamente as opções do Roblox.";
constexpr std::string_view CLOSE_ROBLOX = "Feche o Roblox antes de aplicar.";
constexpr std::string_view OPTIONAL_CHANGED = "Configuração opcional mudou; analise novamente.";
constexpr std::string_view OPTIONAL_FAILED =
    "Aplicação opcional não confirmada. Algumas preferências podem ter sido salvas; confira Restauração.";
constexpr std::string_view PLAYER = "RobloxPlayerBeta.exe";

// Being noreturn, it lets callers go on as if the check held: what follows a refused empty
// optional or missing key is reached only with a value there.
[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

// "version-" followed by 6 to 64 ASCII letters or digits.
bool version_name(std::string_view name) {
    constexpr std::string_view PREFIX = "version-";
    if (!name.starts_with(PREFIX)) return false;
    const std::string_view id = name.substr(PREFIX.size());
    // The explicit ranges do not depend on the locale and leave out dots and separators, so an
    // accepted name joined to the versions folder stays one plain child of it. "version-abc123"
    // passes with six characters; "version-abc12" has five and fails.
    return id.size() >= 6 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// A record without a state counts as active, because the default "" differs from "restored".
bool active(const Json& record) { return record.value("state", "") != "restored"; }

// The flag file's bytes as the flag adapter reads them: "{}" when it does not exist.
std::string flag_bytes(platform::FileSystem& fs, const std::string& file, bool& existed) {
    // The flag is handed back because the text alone cannot tell a missing file from one that
    // holds just "{}"; apply compares both with the offer.
    existed = fs.stat_nofollow(file).exists;
    if (!existed) return "{}";
    return fs.read_file(file, game_ini_options::MAX_SIZE);
}

// A list of distinct texts from `allowed`, at most its size.
bool key_list(const Json& keys, const std::set<std::string>& allowed) {
    // Distinct allowed texts can never outnumber the allowed set, so an overlong list is turned
    // down before the loop.
    if (!keys.is_array() || keys.size() > allowed.size()) return false;
    std::set<std::string> seen;
    for (const auto& key : keys) {
        if (!key.is_string() || !allowed.contains(key.get<std::string>()) || !seen.insert(key.get<std::string>()).second) {
            return false;
        }
    }
    return true;
}

bool exact_members(const Json& object, std::initializer_list<const char*> names) {
    // Equal size plus every name present leaves no room for an extra member, as long as the names
    // given are distinct.
    if (!object.is_object() || object.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](const char* n) { return object.contains(n); });
}

}  // namespace

RobloxBundle::RobloxBundle(platform::Platform& platform, std::string marks) : platform_(platform), marks_(std::move(marks)) {}

// Points the flag adapter at the settings file of the version folder modified last. The versions
// folder is a sibling of the base's location: C:\A\B leads to C:\A\Versions. Throws when there are
// too many entries or no usable version, and then selects nothing.
void RobloxBundle::find_graphics() {
    auto& fs = platform_.fs();
    const std::string versions = path::join(path::parent(base->location()), "Versions");
    storage::validate_chain(fs, versions);
    // One entry more than the limit is asked for, so that a folder over the limit can be told from
    // one exactly at it.
    const auto listing = fs.list(versions, MAX_VERSION_ENTRIES + 1);
    if (listing.entries.size() > MAX_VERSION_ENTRIES) refuse(TOO_MANY_VERSIONS);
    std::optional<std::string> newest;
    std::int64_t newest_time = 0;
    for (const auto& entry : listing.entries) {
        if (!version_name(entry.name)) continue;
        const std::string folder = path::join(versions, entry.name);
        const std::string player = path::join(folder, PLAYER);
        std::int64_t modified = 0;
        // A folder that cannot be checked or read is skipped alone; the search goes on with the
        // others.
        try {
            storage::validate_chain(fs, folder);
            const auto st = fs.stat_nofollow(folder);
            const auto exe = fs.stat_nofollow(player);
            // The player must be a plain file: a folder or a reparse point of that name does not
            // make a version usable.
            if (!st.is_directory || !exe.exists || exe.is_directory || exe.is_reparse()) continue;
            storage::validate_chain(fs, player);
            // The folder's own time decides, not the player's.
            modified = st.modified_ns;
        } catch (const AdjustmentError&) {
            continue;
        } catch (const FsError&) {
            continue;
        }
        // The first usable folder is taken whatever its time. The strict comparison keeps the
        // earlier listed one on a tie: times 100, 300, 300 select the second.
        if (!newest || modified > newest_time) {
            newest = folder;
            newest_time = modified;
        }
    }
    if (!newest) refuse(NO_VERSION);
    graphics->select(path::join(path::join(*newest, "ClientSettings"), "ClientAppSettings.json"), *newest);
}

// Runs the base analysis, whose failure ends the call, then the flag analysis, whose user and file
// errors only turn into a message. The result is the base's review with the flag rows added.
Json RobloxBundle::analyze(const Json& hardware, const Json& fullscreen, const Json& goal, const Json& limit_fps,
                           const Json& pixelated_mode) {
    // Dropped before anything can throw, so a failed analysis leaves no older offer for apply to
    // accept.
    offer.reset();
    Json review = base->analyze(hardware, fullscreen, goal, limit_fps);
    Json advanced{{"available", false}, {"rows", Json::array()}, {"checked", Json::array()}, {"message", NOT_VALIDATED}};
    bool flags_running = false;
    // With flag changes still pending, no version is searched for and the unavailable result above
    // stands, without an id.
    if (graphics->pending().empty()) {
        try {
            find_graphics();
            Json found = graphics->analyze(hardware, nullptr, false, pixelated_mode);
            found["available"] = true;
            found["message"] = found.value("message", "") + std::string(ALL_OPTIONAL);
            // Read before the result is moved away and before the goal step below replaces it.
            flags_running = found.value("running", false) == true;
            // Assigned last, so an error on the way leaves the unavailable default whole except
            // for its message.
            advanced = std::move(found);
        } catch (const UserError& e) {
            advanced["message"] = std::string(NOT_VALIDATED_BEFORE) + e.what() + std::string(NOT_VALIDATED_AFTER);
        } catch (const FsError& e) {
            advanced["message"] = std::string(NOT_VALIDATED_BEFORE) + e.what() + std::string(NOT_VALIDATED_AFTER);
        }
    }
    advanced = game_goals::auxiliary(advanced, review.value("goal_plan", Json()));

    // The flags shown: the main six, or all ten with the preset; each without a checked row gets
    // a placeholder.
    const std::size_t shown = jsonutil::is_exactly_true(pixelated_mode) ? roblox_graphics::ALL_FIELDS.size()
                                                                        : roblox_graphics::MAIN_COUNT;
    std::set<std::string> checked;
    // Only checked ids count here. With the preset off and two of the six main flags checked, the
    // loop below adds four placeholders.
    for (const auto& r : advanced.value("checked", Json::array())) checked.insert(r.value("id", ""));
    Json advanced_rows = advanced.value("rows", Json::array());
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& f = roblox_graphics::ALL_FIELDS[i];
        if (checked.contains(std::string(f.key))) continue;
        advanced_rows.push_back(Json{{"id", f.key},
                                     {"title", f.title},
                                     {"before", PLACEHOLDER_BEFORE},
                                     {"after", PLACEHOLDER_AFTER},
                                     {"changed", false},
                                     {"available", false},
                                     {"description", advanced.value("message", "")}});
    }
    advanced["rows"] = advanced_rows;

    Json rows = review.at("rows");
    // Works on copies: a flag row "x" becomes "advanced:x" in the merged list, where it cannot be
    // taken for a base row, while the advanced part keeps the plain id.
    for (Json r : advanced_rows) {
        r["id"] = "advanced:" + r.value("id", "");
        r["optional"] = true;
        rows.push_back(std::move(r));
    }
    review["advanced"] = advanced;
    review["rows"] = rows;
    review["running"] = review.value("running", false) == true || flags_running;
    review["game_version"] = advanced.contains("game_version") ? advanced.at("game_version") : game_version::unknown();
    const auto advanced_id = advanced.find("id");
    // Without a flag analysis id the optional is left empty, and apply then refuses any non-empty
    // flag selection.
    offer = Offer{review.at("id").get<std::string>(), platform_.clock().monotonic(),
                  advanced_id != advanced.end() && advanced_id->is_string() ? std::optional(advanced_id->get<std::string>())
                                                                            : std::nullopt};
    return review;
}

// Null for the advanced argument means no flags. Otherwise it must hold exactly an id and a list
// of distinct texts; an empty list skips the flag checks and the flag write.
Json RobloxBundle::apply(const Json& token, const Json& consent, const Json& advanced,
                         const std::function<void()>& authorize) {
    Json selected = Json::array();
    Json flag_token;
    if (!advanced.is_null()) {
        if (!exact_members(advanced, {"id", "selected"}) || !advanced.at("selected").is_array()) refuse(BAD_SELECTION);
        std::set<std::string> seen;
        for (const auto& key : advanced.at("selected")) {
            if (!key.is_string() || !seen.insert(key.get<std::string>()).second) refuse(BAD_SELECTION);
        }
        selected = advanced.at("selected");
        flag_token = advanced.at("id");
    }
    const double now = platform_.clock().monotonic();
    if (!selected.empty()) {
        // An offer made at 100 holds from 100 up to and including 100 + OFFER_SECONDS; a clock
        // reading before 100 is refused too.
        const auto fresh = [now](double at) { return now >= at && now - at <= OFFER_SECONDS; };
        // The flag id must match both this offer and the flag adapter's current one, so a flag
        // analysis run separately in between makes the selection stale.
        if (!jsonutil::is_exactly_true(consent) || !offer || !token.is_string() || token.get<std::string>() != offer->id ||
            !fresh(offer->at) || !flag_token.is_string() || !offer->advanced_id ||
            flag_token.get<std::string>() != *offer->advanced_id || !graphics->offer ||
            graphics->offer->id != *offer->advanced_id || !fresh(graphics->offer->at)) {
            refuse(ANALYSE_AGAIN);
        }
        if (!graphics->pending().empty() || graphics->running()) refuse(CLOSE_ROBLOX);
        bool existed = true;
        // The file is read again here, since it may have changed after the analysis.
        const std::string bytes = flag_bytes(platform_.fs(), graphics->selected_file(), existed);
        Json changes = Json::object();
        for (const auto& key : selected) {
            const auto at = graphics->offer->changes.find(key.get<std::string>());
            if (at == graphics->offer->changes.end()) refuse(OPTIONAL_CHANGED);
            changes[key.get<std::string>()] = *at;
        }
        // The digest alone would let a file created as "{}" pass for the missing one that was
        // offered, hence the second test.
        if (game_ini_options::digest(bytes) != graphics->offer->hash || existed != graphics->offer->file_existed) {
            refuse(OPTIONAL_CHANGED);
        }
        // The last check of the selection, still ahead of the marks and the base, so a selection
        // refused here has written nothing.
        roblox_graphics::validate_selection(changes, roblox_graphics::parse(bytes));
    }
    // The marks go first, and stay even when the base then refuses.
    if (jsonutil::is_exactly_true(consent) && base->offer && token.is_string() && base->offer->id == token.get<std::string>()) {
        authorize();
        Json base_keys = Json::array();
        // Records every key the base offered, before it is known which ones get written; status
        // finds out from the files.
        for (const auto& [key, value] : base->offer->changes.items()) base_keys.push_back(key);
        storage::atomic_write_json(platform_, marks_,
                                   Json{{"base", {{"id", base->offer->id}, {"keys", base_keys}}},
                                        {"advanced", {{"id", flag_token.is_string() ? flag_token : Json("")},
                                                      {"keys", selected}}}});
    }
    // An exception here leaves the function, so the flags are not applied after a base that threw.
    Json rows = base->apply(token, consent, authorize);
    if (!selected.empty()) {
        // The base has already returned its rows, so a flag failure becomes one failed row instead
        // of an exception that would lose them.
        try {
            for (auto& r : graphics->apply(flag_token, selected, consent, authorize)) rows.push_back(std::move(r));
        } catch (const UserError&) {
            rows.push_back(Json{{"title", OPTIONAL_TITLE}, {"status", "failed"}, {"message", OPTIONAL_FAILED}});
        } catch (const FsError&) {
            rows.push_back(Json{{"title", OPTIONAL_TITLE}, {"status", "failed"}, {"message", OPTIONAL_FAILED}});
        }
    }
    // Applying flags again now needs a new analysis, since the offer its checks rely on is gone.
    base->offer.reset();
    offer.reset();
    return rows;
}

// Answers "review" when marks, records and files disagree, "optimized" when every marked key is
// still in effect, "partial" when some are and "available" when none is. The fallback is returned
// when there are no marks.
std::string RobloxBundle::status(const std::string& fallback) {
    auto& fs = platform_.fs();
    try {
        if (!fs.stat_nofollow(marks_).exists) return fallback;
        storage::validate_chain(fs, marks_);
        const Json marks = jsonutil::parse(fs.read_file(marks_, MAX_MARKS_BYTES), {.max_bytes = MAX_MARKS_BYTES});
        std::set<std::string> base_keys, flag_keys;
        for (const auto& f : roblox_options::FIELDS) base_keys.insert(std::string(f.name));
        for (const auto& f : roblox_graphics::ALL_FIELDS) flag_keys.insert(std::string(f.key));
        // The shape is checked in full before any record is read; unknown or repeated keys also
        // end in "review".
        if (!exact_members(marks, {"base", "advanced"})) return "review";
        for (const auto& [part, allowed] : {std::pair{"base", &base_keys}, std::pair{"advanced", &flag_keys}}) {
            const Json& p = marks.at(part);
            if (!exact_members(p, {"id", "keys"}) || !p.at("id").is_string() || !key_list(p.at("keys"), *allowed)) {
                return "review";
            }
        }
        std::size_t total = 0, active_keys = 0;
        bool review = false;
        for (const char* part : {"base", "advanced"}) {
            const Json& p = marks.at(part);
            // Counted even if the part's record is missing or restored. With four base keys in
            // effect and two flags restored, four of six gives "partial".
            total += p.at("keys").size();
            if (p.at("keys").empty()) continue;
            const bool is_base = std::string_view(part) == "base";
            const auto record = is_base ? base->read() : graphics->read();
            if (!record || !active(*record)) continue;
            // A record from another apply, or one not in the applied state, cannot vouch for these
            // marks.
            if (record->at("id") != p.at("id") || record->value("state", "") != "applied") {
                review = true;
                continue;
            }
            Json values;
            if (is_base) {
                values = roblox_options::parse(fs.read_file(base->usable_file(), roblox_options::MAX_SIZE)).values;
            } else {
                bool existed = true;
                // The path comes from the record, so no analysis has to run first. A flag file
                // that is gone is parsed as "{}" rather than ending in the not_found answer below.
                values = roblox_graphics::parse(flag_bytes(fs, record->at("file").get<std::string>(), existed));
            }
            const auto remaining = restore_selection::remaining_keys(*record);
            const Json& changes = record->at("changes");
            for (const auto& key : p.at("keys")) {
                const std::string k = key.get<std::string>();
                // A key no longer among the remaining ones asks for no review, but it stays in the
                // total and so rules out "optimized".
                if (std::find(remaining.begin(), remaining.end(), k) == remaining.end()) continue;
                if (changes.contains(k) && values.contains(k) && values.at(k) == changes.at(k)) {
                    ++active_keys;
                } else {
                    review = true;
                }
            }
        }
        // One disagreement outweighs any number of keys in effect.
        if (review) return "review";
        if (total != 0 && active_keys == total) return "optimized";
        return active_keys > 0 ? "partial" : "available";
    } catch (const FsError& e) {
        // Also covers a file that disappears between the existence check and its reading.
        return e.code() == FsErrc::not_found ? fallback : "review";
    } catch (const std::exception&) {
        return "review";
    }
}

}  // namespace velqora::services::roblox_bundle
