/*
 * Builds one review over the installed games and later applies the rows chosen from it.
 * Preparation detects the games, has each one's adapters analyse with the goal "auto", passes
 * every reading through the same rules to make a group, and stores offers, keys and titles under a
 * fresh token in a review slot. The apply checks token, age and selection against that stored
 * review, empties the slot, and sends each group's ids to the live adapters. Read-only preparation
 * takes the same path on private copies, so its review never reaches the slot the apply reads.
 * Renewal moves the review and the offers it made to a new time together.
 */
#include "velqora/bridge/installed_game_batch.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/envelope.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/analysis/automatic_selection.hpp"
#include "velqora/services/discovery/game_config_locator.hpp"
#include "velqora/services/discovery/game_installations.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/discovery/game_mod_inventory.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/compatibility_inventory.hpp"
#include "velqora/services/game_config/game_goals.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/minecraft_adapter.hpp"
#include "velqora/services/game_config/roblox_bundle.hpp"
#include "velqora/services/game_config/roblox_options.hpp"
#include "velqora/services/game_config/sodium_options.hpp"

namespace velqora::installed_game_batch {

namespace {

namespace mc = services::minecraft_options;
namespace sodium = services::sodium_options;
namespace rb = services::roblox_options;
namespace bundles = services::roblox_bundle;
namespace ini = services::game_ini_options;
namespace locator = services::game_config_locator;

constexpr std::string_view MINECRAFT = "minecraft";
constexpr std::string_view ROBLOX = "roblox";
constexpr std::string_view FLAGS = "robloxflags";
// Parts the bundle's advanced rows from its basic ones. apply_game strips it again, so the row
// "advanced:x" reaches the bundle as the key "x".
constexpr std::string_view ADVANCED = "advanced:";
// The one row that stands for all basic Roblox preferences. The page sends this id back and apply
// looks for it, so the row and the check must share the constant.
constexpr std::string_view BASE = "base";
// work_groups yields no group, so an id with this prefix can't come from a review; apply treats
// one as an internal error before it looks for an adapter.
constexpr std::string_view WORK_PREFIX = "work_";
// A Sodium row of the Minecraft group is "sodium/" + the Sodium row's id, itself "sodium_" + key.
constexpr std::string_view MOD_PREFIX = "sodium/";
// Longer than the row prefix, because the row's own id brings "sodium_" with it: "sodium/sodium_x"
// is cut to "x", the bare key handed to the Sodium adapter.
constexpr std::string_view MOD_KEY_PREFIX = "sodium/sodium_";

constexpr const char* HARDWARE_UNCONFIRMED = "Hardware não confirmado; análise de jogos seguirá com perfil conservador.";
// "Jogo <id> não incluído; demais grupos preservados."
constexpr const char* GAME_LEFT_OUT_BEFORE = "Jogo ";
constexpr const char* GAME_LEFT_OUT_AFTER = " não incluído; demais grupos preservados.";
constexpr const char* PROGRAMS_LEFT_OUT = "Programas indisponíveis no lote; jogos preservados.";
// Id of the explaining row of a failed group. It is never put among the stored keys, so selecting
// it is refused.
constexpr const char* INVENTORY_ROW = "inventory-unavailable";
constexpr const char* INVENTORY_TITLE = "Ajustes deste jogo";
constexpr const char* NOT_CONFIRMED = "Não confirmado";

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.web"); }

// A negative age fails too, so a review stamped later than `now` is not fresh. The limit is
// inclusive: an age of exactly REVIEW_SECONDS still passes.
bool within(double age) { return age >= 0 && age <= REVIEW_SECONDS; }

// A missing key reads as null, which is not equal to false. A row that says nothing about
// "available" or "changed" therefore stays choosable.
bool exactly_false(const Json& row, const char* key) { return row.is_object() && row.value(key, Json()) == Json(false); }

// A missing, null or non-text value reads as an empty string, so callers test for emptiness and
// need no type check of their own.
std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a copy, so the result may be looped over or moved from without touching the adapter's
// answer. Anything but an array counts as no rows.
Json rows_of(const Json& object, const char* key) {
    if (!object.is_object()) return Json::array();
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : Json::array();
}

// Expects an id of the marks table; prepare_on skips other games before any group is built, and
// that test must stay ahead of the calls to this.
std::string title_of(const std::string& game) { return std::string(services::game_marks::GAMES.at(game)); }

// ---- what the preparation works on ----

// The live adapters in normal mode; in read-only mode copies that keep their own offers and chosen
// files, with the batch review kept beside them.
struct Services {
    // None of these pointers owns its target: they lead to the bridge's adapters or into a Copies
    // object, which has to outlive this struct.
    mc::MinecraftOptions* minecraft = nullptr;
    sodium::SodiumOptions* sodium = nullptr;
    rb::RobloxOptions* roblox = nullptr;
    bundles::RobloxBundle* bundle = nullptr;
    locator::GameConfigLocator* locator = nullptr;
    // Gives null when a game has no INI adapter. The caller decides whether that skips the game or
    // is an error.
    std::function<ini::GameIniOptions*(std::string_view)> ini;
    // Where prepare_on leaves the finished review: the bridge's own slot in normal mode, one that
    // ends with the copies in read-only mode.
    std::optional<Json>* review = nullptr;
};

// The read-only view. Each copy is built from what its live adapter was constructed with (journal,
// location file, running probe, installation hook), never from the live offers or files, which
// change under the action lock that the overview's thread does not hold; what the user chose is
// read from the same location files. The INI copies hold a file the locator or the Roblox bundle
// selects in memory only.
struct Copies {
    // Members are initialised in the order they are declared below, so `minecraft` already exists
    // when mod_config captures a reference to it. Keep that order, and don't move the object
    // afterwards: the hooks would still refer to the old place.
    explicit Copies(DesktopAPI& api)
        : minecraft(api.platform(),
                    mc::AdapterOptions{api.minecraft().journal_path(), std::nullopt, api.minecraft().running, {}}),
          mod(api.platform(), mod_config(api.sodium().path(), minecraft)),
          roblox(api.platform(), rb::AdapterOptions{api.roblox().journal_path(), std::nullopt, api.roblox().running}),
          bundle(api.platform(), platform::path::join(api.data_dir(), bundles::MARKS_FILE)),
          finder(api.platform()) {
        for (const auto& live : api.ini_games()) ini.push_back(std::make_unique<ini::GameIniOptions>(live->detached()));
    }

    // The result points into this object and its lookup captures `this`, so it is usable only
    // while the copies live; prepare holds both in one scope.
    Services services() {
        Services s;
        s.minecraft = &minecraft;
        s.sodium = &mod;
        s.roblox = &roblox;
        s.bundle = &bundle;
        s.locator = &finder;
        s.ini = [this](std::string_view id) -> ini::GameIniOptions* {
            for (const auto& adapter : ini) {
                if (adapter->game() == id) return adapter.get();
            }
            return nullptr;
        };
        s.review = &review;
        return s;
    }

    // The companion mod rides on the copy's folder and probe; nothing is pinned.
    static sodium::SodiumConfig mod_config(const std::string& journal, mc::MinecraftOptions& game) {
        // Both hooks ask the Minecraft copy at the time of the call instead of holding a value
        // taken here, so the two copies cannot disagree about folder or running state.
        sodium::SodiumConfig config;
        config.journal = journal;
        config.root = [&game] { return game.root_folder(); };
        config.running = [&game] { return game.running(); };
        return config;
    }

    mc::MinecraftOptions minecraft;
    sodium::SodiumOptions mod;
    rb::RobloxOptions roblox;
    bundles::RobloxBundle bundle;
    locator::GameConfigLocator finder;
    std::vector<std::unique_ptr<ini::GameIniOptions>> ini;
    // Discarded with the copies. The token the page gets from a read-only preparation therefore
    // names no review that apply could accept.
    std::optional<Json> review;
};

// The offers made through these pointers are the live ones, which is why apply and renew_review
// can find them again later by id.
Services live_services(DesktopAPI& api) {
    Services s;
    s.minecraft = &api.minecraft();
    s.sodium = &api.sodium();
    s.roblox = &api.roblox();
    s.bundle = &api.roblox_bundle();
    s.locator = &api.game_config_locator();
    s.ini = [&api](std::string_view id) { return api.ini_game(id); };
    s.review = &api.offers().installed_game_batch;
    return s;
}

// The installation requirement, with the Minecraft folder of the adapter in use as a known one.
void require_installation(DesktopAPI& api, Services& s, bool readonly, const std::string& game) {
    // A configured hook decides alone, in both modes: neither the bridge's requirement nor the
    // detection below runs after it.
    if (const auto& hook = api.analysis_sources().game_installation) {
        hook(game);
        return;
    }
    if (!readonly) {
        api.require_game_installation(game);
        return;
    }
    // Read-only mode asks the detection directly, with the folder of the copy rather than of the
    // live adapter. The flags id is asked for as "roblox", since both belong to the same
    // installation.
    std::map<std::string, std::string> known;
    if (game == MINECRAFT) {
        try {
            known[game] = s.minecraft->root_folder();
        } catch (const std::exception&) {
            // the detection looks on its own
        }
    }
    (void)api.game_installations().require(game == FLAGS ? ROBLOX : std::string_view(game), known);
}

std::optional<std::string> installation_folder(DesktopAPI& api, const std::string& game) {
    const auto locations = api.game_installations().locations();
    const auto at = locations.find(game);
    return at == locations.end() ? std::nullopt : std::optional<std::string>(at->second);
}

// ---- one group ----

// What an adapter's analysis says of a game, before the batch's rules make it a group.
struct Reading {
    Json rows = Json::array();
    // Settings found, whether or not a change is proposed. When no row is offered, this number
    // tells "already" (above zero) from "unconfirmed" (zero).
    std::size_t recognized = 0;
    // Takes precedence over read_only in group_of; either of the two withdraws every row and the
    // offer.
    bool running = false;
    bool read_only = false;
    // This or `pending` marks the group "pending" but does not withdraw its rows, so a game with
    // an active record can still offer further settings.
    bool registered = false;
    bool pending = false;
    // Left empty, it lets group_of choose a sentence. A running or locked game replaces it in any
    // case.
    std::string message;
    // What the apply needs; dropped when no row can be chosen.
    Json offer = nullptr;
};

// Only `json` goes to the page. `offer` and `keys` stay in the stored review, where apply takes
// its tokens from and checks the selection.
struct Group {
    Json json;
    // Null means nothing can be applied for this game; prepare_on then stores neither the offer
    // nor the keys.
    Json offer = nullptr;
    Json keys = Json::array();
};

// Works on its own copy, so the reading's rows keep the availability that group_of tests
// afterwards. A reason the adapter gave is replaced.
Json blocked(Json row, std::string_view reason) {
    row["available"] = false;
    row["reason"] = reason;
    return row;
}

// The reason a row that was offered as shown but not choosable carries.
std::string own_reason(const Json& row) {
    // The first text that isn't empty wins, so a row with nothing but a description is explained
    // by its description.
    for (const char* key : {"reason", "blocked_reason", "description"}) {
        if (const std::string text = text_of(row, key); !text.empty()) return text;
    }
    return {};
}

Json group_json(const std::string& game, Json rows, Json blocked_rows, const std::string& message, Json mods,
                const std::string& availability, std::size_t blocked_count, std::size_t recognized) {
    return Json{{"game", game},
                {"title", title_of(game)},
                {"rows", std::move(rows)},
                {"blocked_rows", std::move(blocked_rows)},
                {"message", message},
                {"mods", std::move(mods)},
                {"availability", availability},
                {"blocked_count", blocked_count},
                {"recognized_count", recognized}};
}

// The rules every game's reading goes through.
Group group_of(const std::string& game, Reading r) {
    // "ready" is provisional: it is refined further down when no row turns out to be offered.
    std::string availability = r.registered || r.pending ? "pending" : "ready";
    std::string message = r.message;
    Json blocked_rows = Json::array();
    Json offered = Json::array();
    std::size_t blocked_count = 0;
    bool drop = false;
    // For a running game with three available, changed rows this gives blocked_count 3, three
    // blocked rows, no offered row and no offer.
    if (r.running) {
        message = std::string(RUNNING);
        blocked_count = r.rows.size();
        availability = "running";
        for (const auto& row : r.rows) blocked_rows.push_back(blocked(row, RUNNING));
        drop = true;
    } else if (r.read_only) {
        // Only read_ini sets this flag, and it has already cut the rows down to those that would
        // have changed.
        message = std::string(READ_ONLY);
        availability = "unavailable";
        blocked_rows = Json::array();
        for (const auto& row : r.rows) blocked_rows.push_back(blocked(row, READ_ONLY));
        drop = true;
    }
    // In a running or locked game the rows were added above, so one the adapter itself marked
    // unavailable is added a second time here. If it has an id, the pass below keeps the earlier
    // entry, and with it the running or read-only reason.
    for (const auto& row : r.rows) {
        if (exactly_false(row, "available") || exactly_false(row, "changed")) {
            Json copy = row;
            if (!copy.contains("reason")) copy["reason"] = own_reason(row);
            blocked_rows.push_back(std::move(copy));
        } else if (!drop) {
            offered.push_back(row);
        }
    }
    // First kept, by id or else by title and reason.
    Json unique = Json::array();
    // The "id:" and "text:" prefixes keep an id from being mistaken for a title. Rows without an
    // id count as the same only when both title and reason agree.
    std::set<std::string> seen;
    for (const auto& row : blocked_rows) {
        const std::string id = text_of(row, "id");
        const std::string key = !id.empty() ? "id:" + id : "text:" + text_of(row, "title") + "\n" + text_of(row, "reason");
        if (seen.insert(key).second) unique.push_back(row);
    }
    // Only "ready" is refined; "running", "unavailable" and "pending" stand even without a row.
    // With nothing offered, 12 recognised settings give "already", while 0 give "unconfirmed" and
    // replace the message.
    if (offered.empty() && availability == "ready") {
        if (r.recognized > 0) {
            availability = "already";
        } else {
            availability = "unconfirmed";
            message = std::string(NOTHING_RECOGNISED);
        }
    }
    if (offered.empty() && message.empty()) message = std::string(NOTHING_NEEDED);
    Group out;
    // Must run before `offered` is moved into the group. A row without an id throws here, and
    // prepare_on turns that into a failed group.
    for (const auto& row : offered) out.keys.push_back(row.at("id"));
    if (!drop && !offered.empty()) out.offer = std::move(r.offer);
    out.json = group_json(game, std::move(offered), std::move(unique), message, Json::object(), availability,
                          blocked_count, r.recognized);
    return out;
}

// A game whose adapters hold unrestored records.
Group pending_group(const std::string& game) {
    Group out;
    // prepare_on reads "game", "title" and "rows" back from every group, so these must be present
    // even with nothing to offer. Blocked rows, counts and mods are absent, so a reader can't rely
    // on them for a pending game.
    out.json = Json{{"game", game},
                    {"title", title_of(game)},
                    {"rows", Json::array()},
                    {"message", PENDING},
                    {"availability", "pending"}};
    return out;
}

// Keeps the game in the list with one unavailable row that carries the reason, instead of letting
// it vanish. Offer and keys stay empty, so nothing in the group can be applied.
Group failed_group(const std::string& game, const std::string& message) {
    Json row{{"id", INVENTORY_ROW},
             {"title", INVENTORY_TITLE},
             {"before", NOT_CONFIRMED},
             {"after", ""},
             {"available", false},
             {"changed", true},
             {"reason", std::string(UNAVAILABLE_PREFIX) + message}};
    Group out;
    out.json = group_json(game, Json::array(), Json::array({std::move(row)}), message, Json::object(), "unconfirmed",
                          0, 0);
    return out;
}

// Null stands for an unknown size. A total of zero is treated the same way, so the Minecraft
// analysis never gets zero as a real amount.
Json ram_bytes(DesktopAPI& api) {
    try {
        if (const auto memory = api.platform().metrics().memory(); memory && memory->total > 0) return memory->total;
    } catch (const std::exception&) {
        // the tier then comes from the inventory alone
    }
    return nullptr;
}

// Built on first use and shared by reference. C++ makes this initialisation safe between threads,
// which matters because a read-only preparation can run beside the action thread.
const Json& auto_goal() {
    static const Json goal = Json{{"goal", "auto"}};
    return goal;
}

// Minecraft with the goal "auto", then Sodium through the goal's filter: the options.txt rows,
// then the Sodium rows as "sodium/" + their id.
std::optional<Reading> read_minecraft(DesktopAPI& api, Services& s, const Json& hardware) {
    // One unrestored record in either adapter holds back both, because their rows share a single
    // group. Returning nothing makes prepare_on add the pending group.
    if (!s.minecraft->pending().empty() || !s.sodium->pending().empty()) return std::nullopt;
    const Json result = s.minecraft->analyze(ram_bytes(api), hardware, auto_goal());
    // Minecraft has to be analysed first: its goal plan is what the filter applies to the Sodium
    // rows.
    const Json mod = services::game_goals::auxiliary(s.sodium->analyze(), result.value("goal_plan", Json()));
    Reading r;
    r.rows = rows_of(result, "rows");
    for (Json row : rows_of(mod, "rows")) {
        // The prefix is what lets apply_game send this row to Sodium; without it the id would be
        // handed to the Minecraft adapter.
        row["id"] = std::string(MOD_PREFIX) + text_of(row, "id");
        r.rows.push_back(std::move(row));
    }
    r.recognized = rows_of(result, "checked").size() + rows_of(mod, "checked").size();
    r.running = result.value("running", Json()) == Json(true);
    // The Sodium text is shown only when its analysis lists a mod; otherwise group_of picks the
    // message.
    if (!rows_of(mod, "mods").empty()) r.message = text_of(mod, "message");
    const Json mod_id = mod.value("id", Json());
    // Two tokens, because the two adapters are applied by separate calls. "mod" is null when the
    // Sodium analysis made no offer.
    r.offer = Json{{"base", {{"id", result.at("id")}}}, {"mod", mod_id.is_string() ? Json{{"id", mod_id}} : Json(nullptr)}};
    return r;
}

// Roblox through its bundle with the goal "auto" and without full screen: the basic preferences
// folded into one row "base", then the advanced rows as they are.
std::optional<Reading> read_roblox(Services& s, const Json& hardware) {
    ini::GameIniOptions* flags = s.ini(FLAGS);
    if (flags == nullptr) throw InternalError("no Roblox graphics adapter");
    // A record on either side makes the whole Roblox group pending, before the bundle analyses
    // anything.
    if (!s.roblox->pending().empty() || !flags->pending().empty()) return std::nullopt;
    // Binding comes before the analysis so that the bundle works on the adapters of this mode: the
    // live pair, or the copies.
    s.bundle->bind(*s.roblox, *flags);
    const Json review = s.bundle->analyze(hardware, false, "auto", false, false);
    Json basic = Json::array();
    Json advanced = Json::array();
    for (const auto& row : rows_of(review, "rows")) {
        (text_of(row, "id").starts_with(ADVANCED) ? advanced : basic).push_back(row);
    }
    Reading r;
    if (!basic.empty()) {
        // Since the basic rows are shown as one, their changes are listed in its description: two
        // rows read as "A: 1 → 2; B: 3 → 4".
        std::string description;
        for (const auto& row : basic) {
            if (!description.empty()) description += "; ";
            description += text_of(row, "title") + ": " + text_of(row, "before") + " → " + text_of(row, "after");
        }
        r.rows.push_back(Json{{"id", BASE},
                              {"title", BASE_TITLE},
                              {"before", "Atual"},
                              {"after", "Proposta para seu PC"},
                              {"description", description}});
    }
    for (auto& row : advanced) r.rows.push_back(std::move(row));
    const Json flag_review = review.value("advanced", Json::object());
    r.recognized = rows_of(review, "checked").size() + rows_of(flag_review, "checked").size();
    r.running = review.value("running", Json()) == Json(true);
    // A missing flag review is an empty object and a null one is no object. In both cases the
    // iterator equals end(), so "advanced" becomes null instead of raising an error.
    const auto flag_id = flag_review.is_object() ? flag_review.find("id") : flag_review.end();
    // "basic" records whether the "base" row was offered; apply uses it to decide whether that row
    // must be among the chosen ones.
    r.offer = Json{{"base",
                    {{"id", review.at("id")},
                     {"advanced", flag_id != flag_review.end() && flag_id->is_string() ? *flag_id : Json(nullptr)},
                     {"basic", !basic.empty()}}}};
    return r;
}

// An INI game: its file resolved through the locator when it has none yet, then an analysis with
// the goal "auto" that keeps an active record's keys.
Reading read_ini(DesktopAPI& api, Services& s, const std::string& game, ini::GameIniOptions& adapter,
                 const Json& hardware) {
    // The file is searched for only while no record is pending, so the locator does not change the
    // selected file under an active record.
    if (adapter.pending().empty()) {
        bool resolved = true;
        try {
            (void)adapter.selected_file();
        } catch (const UserError&) {
            // A user or file-system error here only means that no usable file is selected yet,
            // which sends the game to the locator. Other exceptions go on to prepare_on.
            resolved = false;
        } catch (const platform::FsError&) {
            resolved = false;
        }
        if (!resolved) {
            const Json found = s.locator->find(game, adapter, installation_folder(api, game));
            // Only an explicit true counts as found. A search that ends without a selection stops
            // this game before its analysis.
            if (found.value("selected", Json()) != Json(true)) throw AdjustmentError(std::string(CHOOSE_INSTALLATION));
        }
    }
    const Json result = adapter.analyze(hardware, auto_goal(), true);
    Reading r;
    // Only an explicit false locks the game; an answer without "file_writable" counts as writable.
    r.read_only = result.value("file_writable", Json()) == Json(false);
    if (r.read_only) {
        // Nothing is offered from a locked file; the rows it would have offered are shown blocked.
        for (const auto& row : rows_of(result, "checked")) {
            // The checked list may hold settings that need no change. Of five checked rows with
            // two marked as changed, two are shown blocked.
            if (row.value("changed", Json()) == Json(true)) r.rows.push_back(row);
        }
    } else {
        r.rows = rows_of(result, "rows");
    }
    // What the adapter recognised in the file, beside what its proposal checked.
    const Json recognised = result.value("recognized_count", Json());
    // The adapter's count is used only when it is stored as an unsigned number; a missing, signed
    // or fractional value falls back to the number of checked rows.
    r.recognized = recognised.is_number_unsigned() ? recognised.get<std::size_t>() : rows_of(result, "checked").size();
    r.running = result.value("running", Json()) == Json(true);
    r.registered = result.value("registered", Json()) == Json(true);
    r.pending = !adapter.pending().empty();
    if (r.registered) r.message = text_of(result, "message");
    // Without a text id the offer stays null. prepare_on then stores no keys for the game, and
    // apply refuses any selection from it.
    if (result.contains("id") && result["id"].is_string()) r.offer = Json{{"base", {{"id", result["id"]}}}};
    return r;
}

Json mods_of(DesktopAPI& api, Services& s, const std::string& game) {
    // The mod list is an extra: a failure here, such as no selected file, gives an empty list
    // marked as limited and leaves the game's group as it is.
    try {
        std::optional<std::string> folder = installation_folder(api, game);
        std::optional<std::string> settings;
        if (game == MINECRAFT) {
            folder = s.minecraft->root_folder();
        } else if (auto* adapter = s.ini(game); adapter != nullptr && game != ROBLOX) {
            settings = adapter->selected_file();
        }
        return services::game_mod_inventory::scan(api.platform(), game, folder, settings);
    } catch (const std::exception&) {
        return Json{{"items", Json::array()}, {"limited", true}};
    }
}

// The work programs' groups: none while the work catalogue is empty.
struct WorkPart {
    std::vector<Group> groups;
};

WorkPart work_groups(DesktopAPI&, bool, const std::function<void()>&) { return {}; }

// A failing step costs only its own part: no hardware gives an empty profile, a failed scan gives
// a warning and no games, a failing game gives a blocked group. The review is written near the
// end, so an exception that leaves earlier keeps the previous review in its slot.
Json prepare_on(DesktopAPI& api, Services& s, bool readonly, bool games_only, const std::function<void()>& check) {
    // 2.
    Json hardware = Json::object();
    try {
        hardware = api.static_inventory();
    } catch (const std::exception& e) {
        log()->warn("{} ({})", HARDWARE_UNCONFIRMED, e.what());
    }
    // 3.
    std::map<std::string, std::string> known;
    try {
        known[std::string(MINECRAFT)] = s.minecraft->root_folder();
    } catch (const std::exception&) {
        // no folder the detection is told about
    }
    // 4.
    Json warning = nullptr;
    Json scanned = Json::object();
    try {
        const Json scan = api.game_installations().scan(known, !readonly);
        scanned = scan.value("games", Json::object());
        bool unknown = false;
        // One game in the state "unknown" is enough for the warning, even when every other game
        // was settled.
        for (const auto& [id, state] : scanned.items()) unknown = unknown || state == "unknown";
        if (scan.value("limited", Json()) == Json(true) || unknown) warning = std::string(DETECTION_INCOMPLETE);
    } catch (const std::exception& e) {
        log()->error("{} ({})", DETECTION_FAILED, e.what());
        // The scan's answer may already have been stored when the error came, so it is emptied
        // again and the loop below visits no game.
        scanned = Json::object();
        warning = std::string(DETECTION_FAILED);
    }
    // 5, 6.
    std::vector<Group> groups;
    for (const auto& [game, state] : scanned.items()) {
        // Lets the caller stop a read-only preparation between two games by throwing. It stands
        // outside the try block, so the exception is not turned into a failed group.
        if (readonly && check) check();
        namespace catalog = services::unreal_game_catalog;
        if (state != "installed" || !services::game_marks::GAMES.contains(game)) continue;
        // Roblox goes on even if it is listed among the removed games.
        if (catalog::REMOVED_GAMES.contains(game) && game != ROBLOX) continue;
        ini::GameIniOptions* adapter = s.ini(game);
        // Minecraft and Roblox have adapters of their own outside the INI list, so null is normal
        // for them. For the other games this test is what makes the dereference in the read_ini
        // call valid.
        if (adapter == nullptr && game != MINECRAFT && game != ROBLOX) continue;
        Group group;
        try {
            // Stands inside the try block, so an installation that is not confirmed becomes a
            // failed group with its reason, and the next game still gets its turn.
            require_installation(api, s, readonly, game);
            std::optional<Reading> reading;
            if (game == MINECRAFT) {
                reading = read_minecraft(api, s, hardware);
            } else if (game == ROBLOX) {
                reading = read_roblox(s, hardware);
            } else {
                reading = read_ini(api, s, game, *adapter, hardware);
            }
            if (!reading) {
                groups.push_back(pending_group(game));
                continue;
            }
            group = group_of(game, std::move(*reading));
        } catch (const services::compatibility_inventory::InventorySuperseded&) {
            // This handler must stay ahead of the broader ones. A superseded inventory ends the
            // whole preparation, where they would turn it into a single failed game.
            throw;
        } catch (const UserError& e) {
            log()->warn("{}{}{} ({})", GAME_LEFT_OUT_BEFORE, game, GAME_LEFT_OUT_AFTER, e.what());
            group = failed_group(game, e.what());
        } catch (const std::exception& e) {
            // No internal text reaches the page.
            log()->error("{}{}{} ({})", GAME_LEFT_OUT_BEFORE, game, GAME_LEFT_OUT_AFTER, e.what());
            group = failed_group(game, std::string(envelope::GENERIC_FAILURE));
        }
        // Read-only mode leaves out the folder scan and reports an empty list.
        group.json["mods"] = readonly ? Json{{"items", Json::array()}, {"limited", false}} : mods_of(api, s, game);
        groups.push_back(std::move(group));
    }
    // 7.
    if (!games_only) {
        try {
            for (auto& group : work_groups(api, readonly, check).groups) groups.push_back(std::move(group));
        } catch (const std::exception& e) {
            log()->error("{} ({})", PROGRAMS_LEFT_OUT, e.what());
            // Only one warning is returned, so this one replaces a warning from the detection.
            warning = std::string(PROGRAMS_FAILED);
        }
    }
    // 8.
    Json games = Json::array();
    Json offers = Json::object();
    Json titles = Json::object();
    Json keys = Json::object();
    std::size_t ready = 0;
    for (auto& group : groups) {
        const std::string id = group.json.at("game").get<std::string>();
        titles[id] = group.json.at("title");
        // Counts the offered rows only: groups with 3, 0 and 2 of them give 5, however many
        // blocked rows they show.
        ready += group.json.at("rows").size();
        // Keys are stored only together with an offer, so each id that passes the check in apply
        // belongs to a game with something to apply.
        if (!group.offer.is_null()) {
            offers[id] = std::move(group.offer);
            keys[id] = std::move(group.keys);
        }
        games.push_back(std::move(group.json));
    }
    // The same token goes into the stored review and to the page, and apply compares the two. The
    // time beside it is monotonic, so a change of the system clock does not age the review.
    const std::string token = api.platform().random().token(TOKEN_BYTES);
    *s.review = Json{{"id", token},
                     {"at", api.platform().clock().monotonic()},
                     {"offers", std::move(offers)},
                     {"titles", std::move(titles)},
                     {"keys", std::move(keys)}};
    // "automatic_selected" must stay ahead of "games": a braced list is evaluated from left to
    // right, and the later entry moves the array that this one reads.
    return Json{{"automatic_selected", services::automatic_selection::batch(games, hardware)},
                {"id", token},
                {"games", std::move(games)},
                {"ready", ready},
                {"warning", warning}};
}

// ---- the apply ----

std::string retitled(const std::string& group_title, const Json& row) {
    // The row "X" of the group "G" reads "G · X", so the rows of several games stay apart in one
    // list.
    return group_title + " · " + text_of(row, "title");
}

Json failed_row(const std::string& title, const std::string& sentence) {
    return Json{{"title", title}, {"status", "failed"}, {"message", sentence + std::string(CHECK_RESTORATION)}};
}

// The rows of one game's apply; `produced` keeps what the adapters answered before a failure.
void apply_game(DesktopAPI& api, const std::string& game, const Json& offer, const std::vector<std::string>& ids,
                Json& produced) {
    // The callback does nothing; apply itself calls require_point right before each game.
    const auto hook = [] {};
    const Json base = offer.value("base", Json::object());
    const Json token = base.value("id", Json());
    if (game == MINECRAFT) {
        Json keys = Json::array();
        Json mod_keys = Json::array();
        for (const auto& id : ids) {
            if (id.starts_with(MOD_KEY_PREFIX)) {
                mod_keys.push_back(id.substr(MOD_KEY_PREFIX.size()));
            } else {
                keys.push_back(id);
            }
        }
        if (!keys.empty()) {
            // Rows are kept as soon as this adapter has answered, so they are still reported if
            // the Sodium call after it throws. With Sodium rows alone, this call is skipped.
            for (auto& row : api.minecraft().apply(token, true, hook, keys)) produced.push_back(std::move(row));
        }
        if (!mod_keys.empty()) {
            const Json mod = offer.value("mod", Json());
            const Json mod_token = mod.is_object() ? mod.value("id", Json()) : Json();
            for (auto& row : api.sodium().apply(mod_token, true, hook, mod_keys)) produced.push_back(std::move(row));
        }
        return;
    }
    if (game == ROBLOX) {
        Json flags = Json::array();
        for (const auto& id : ids) {
            // The "base" id is not passed on, as it names no setting of its own; apply has already
            // insisted on it when the review had basic rows.
            if (id.starts_with(ADVANCED)) flags.push_back(id.substr(ADVANCED.size()));
        }
        const Json advanced_id = base.value("advanced", Json());
        // A flag offer with nothing chosen is still passed, with an empty "selected" list. Null is
        // for a review that had no flag offer.
        const Json advanced = advanced_id.is_string() ? Json{{"id", advanced_id}, {"selected", flags}} : Json(nullptr);
        for (auto& row : api.roblox_bundle().apply(token, true, advanced, hook)) produced.push_back(std::move(row));
        return;
    }
    ini::GameIniOptions* adapter = api.ini_game(game);
    if (adapter == nullptr) throw InternalError("no settings adapter for " + game);
    Json keys = Json::array();
    for (const auto& id : ids) keys.push_back(id);
    for (auto& row : adapter->apply(token, keys, true, hook)) produced.push_back(std::move(row));
}

}  // namespace

Json prepare(DesktopAPI& api, bool readonly, bool games_only, const std::function<void()>& check) {
    if (!readonly) {
        Services s = live_services(api);
        return prepare_on(api, s, false, games_only, check);
    }
    Copies copies(api);
    Services s = copies.services();
    return prepare_on(api, s, true, games_only, check);
}

// An empty slot, a malformed review or a time that is not a number all answer false instead of
// raising an error.
bool fresh(DesktopAPI& api, double now) {
    const auto& batch = api.offers().installed_game_batch;
    if (!batch || !batch->is_object()) return false;
    const Json at = batch->value("at", Json());
    return at.is_number() && within(now - at.get<double>());
}

// All checks on the selection come before the first change, and a refusal there leaves the review
// in place, so a corrected selection can be sent with the same token. After them the review is
// used up, and the games are applied one by one, a user or file-system error in one not stopping
// the next.
Json apply(DesktopAPI& api, const Json& token, const Json& selected, const Json& consent) {
    auto& batch = api.offers().installed_game_batch;
    // A token that is not text becomes empty for the gate; the check after it refuses such a token
    // in any case.
    const std::string batch_token = token.is_string() ? token.get<std::string>() : std::string();
    // 1.
    api.require_point(batch_token);
    // 2. Profile automation comes with the game session: never enabled yet.
    // 3.
    if (!jsonutil::is_exactly_true(consent) || !batch || !token.is_string() || batch->value("id", Json()) != token ||
        !fresh(api, api.platform().clock().monotonic())) {
        // One answer covers missing consent, an empty slot, another review's token and a review
        // that is too old.
        throw RefusalError(std::string(EXPIRED));
    }
    // 4.
    if (!selected.is_array() || selected.size() > MAX_SELECTED) throw RefusalError(std::string(INVALID_SELECTION));
    std::set<std::string> seen;
    for (const auto& entry : selected) {
        // A repeated entry is refused rather than merged, so no adapter is given the same key
        // twice.
        if (!entry.is_string() || !seen.insert(entry.get<std::string>()).second) {
            throw RefusalError(std::string(INVALID_SELECTION));
        }
    }
    // 5.
    const Json keys = batch->value("keys", Json::object());
    // A list of pairs instead of a map keeps the groups in the order they were first chosen:
    // "roblox:base", "minecraft:x", "roblox:advanced:y" gives Roblox with two rows, then Minecraft
    // with one.
    std::vector<std::pair<std::string, std::vector<std::string>>> chosen;
    for (const auto& entry : selected) {
        const std::string& text = entry.get_ref<const std::string&>();
        // Only the first colon splits, because Roblox rows contain one themselves:
        // "roblox:advanced:x" gives the group "roblox" and the row "advanced:x".
        const auto colon = text.find(':');
        if (colon == std::string::npos) throw RefusalError(std::string(ONLY_REVIEWED));
        const std::string group = text.substr(0, colon);
        const std::string row = text.substr(colon + 1);
        // A group without stored keys reads as an empty list, so blocked, pending and invented
        // games are refused by the same test as an unknown row.
        const Json offered = keys.value(group, Json::array());
        if (std::find(offered.begin(), offered.end(), Json(row)) == offered.end()) {
            throw RefusalError(std::string(ONLY_REVIEWED));
        }
        auto it = std::find_if(chosen.begin(), chosen.end(), [&](const auto& g) { return g.first == group; });
        if (it == chosen.end()) it = chosen.insert(chosen.end(), {group, {}});
        it->second.push_back(row);
    }
    // 6.
    const Json offers = batch->value("offers", Json::object());
    for (const auto& [group, ids] : chosen) {
        if (group != ROBLOX) continue;
        // When the review offered basic preferences, choosing only "advanced:x" is refused.
        // Without basic rows the flag is false and the advanced ones may be chosen alone.
        const bool basic = offers.value(group, Json::object()).value("base", Json::object()).value("basic", false);
        if (basic && std::find(ids.begin(), ids.end(), std::string(BASE)) == ids.end()) {
            throw RefusalError(std::string(ROBLOX_BASE));
        }
    }
    // 7. One apply per analysis.
    const Json titles = batch->value("titles", Json::object());
    // Keys, offers and titles were copied out above and stay usable. Emptying the slot before the
    // first change means that even an apply that fails halfway needs a new analysis.
    batch.reset();
    // 8.
    Json rows = Json::array();
    for (const auto& [group, ids] : chosen) {
        const std::string title = titles.value(group, group);
        // Declared outside the try block so that the handlers can still report what the adapters
        // answered before the failure.
        Json produced = Json::array();
        try {
            api.require_point(batch_token);
            if (group.starts_with(WORK_PREFIX)) throw InternalError("work group without a work catalogue: " + group);
            if (const auto& hook = api.analysis_sources().game_installation) {
                // The installation is required again here, as the game may have been removed since
                // the review was prepared.
                hook(group);
            } else {
                api.require_game_installation(group);
            }
            apply_game(api, group, offers.value(group, Json::object()), ids, produced);
            for (auto& row : produced) row["title"] = retitled(title, row);
            for (auto& row : produced) rows.push_back(std::move(row));
        } catch (const UserError& e) {
            // Rows answered before the failure come first and the failure row last, so a game
            // applied in part shows both.
            for (auto& row : produced) rows.push_back(std::move(row));
            rows.push_back(failed_row(title, e.what()));
        } catch (const platform::FsError& e) {
            // The error's own text goes to the log only; the page gets the general sentence.
            log()->error("Lote de jogos: {} não aplicado ({}).", group, e.what());
            for (auto& row : produced) rows.push_back(std::move(row));
            rows.push_back(failed_row(title, std::string(envelope::GENERIC_FAILURE)));
        }
    }
    // 9.
    return rows;
}

// Changes times and never content, and does nothing when there is no review. It takes no account
// of the review's present age; that question belongs to fresh.
void renew_review(DesktopAPI& api, double now) {
    auto& batch = api.offers().installed_game_batch;
    if (!batch || !batch->is_object()) return;
    (*batch)["at"] = now;
    // Only the offers this batch made: a game page may have analysed again since.
    const auto same = [](const auto& offer, const Json& id) { return offer && id.is_string() && offer->id == id; };
    const Json offers = batch->value("offers", Json::object());
    for (const auto& [group, offer] : offers.items()) {
        const Json base = offer.value("base", Json::object());
        const Json id = base.value("id", Json());
        if (group == MINECRAFT) {
            // An offer with another id comes from a later analysis and keeps its own time. The
            // same comparison guards each renewal below.
            if (same(api.minecraft().offer, id)) api.minecraft().offer->at = now;
            const Json mod = offer.value("mod", Json());
            // "mod" is null when the review had no Sodium offer, so the type is tested before its
            // id is read.
            if (mod.is_object() && same(api.sodium().offer, mod.value("id", Json()))) api.sodium().offer->at = now;
        } else if (group == ROBLOX) {
            auto& bundle = api.roblox_bundle();
            // The review holds one base id for Roblox, which is compared with the adapter's offer
            // and the bundle's in turn. The flags offer goes by its own id, stored under
            // "advanced".
            if (same(api.roblox().offer, id)) api.roblox().offer->at = now;
            if (same(bundle.offer, id)) bundle.offer->at = now;
            if (auto* flags = api.ini_game(FLAGS); flags != nullptr && same(flags->offer, base.value("advanced", Json()))) {
                flags->offer->at = now;
            }
        } else if (auto* adapter = api.ini_game(group); adapter != nullptr && same(adapter->offer, id)) {
            adapter->offer->at = now;
        }
    }
}

}  // namespace velqora::installed_game_batch
