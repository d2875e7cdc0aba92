/*
 * Finds settings whose current value matches neither the applied one nor the original, and
 * restores the ones that are picked. Each adapter is wrapped in a Service of callbacks, so
 * review() and restore() handle all file formats alike. review() leaves one offer in memory that
 * maps random row ids to a key, its journal and the file's hash. restore() accepts only that
 * offer, checks every chosen game against it again, and then calls the adapters. The callbacks
 * hold references, so the platform and the adapters must outlive the services.
 */
#include "velqora/services/game_config/game_conflicts.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include "velqora/base/base64.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"
#include "velqora/services/game_config/minecraft_adapter.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/services/game_config/minecraft_runtime.hpp"
#include "velqora/services/game_config/roblox_options.hpp"
#include "velqora/services/game_config/sodium_options.hpp"
#include "velqora/services/recovery/restore_selection.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services::game_conflicts {

namespace {

using platform::FsErrc;
using platform::FsError;

constexpr const char* BAD_GAME = "Jogo de revisão inválido.";
constexpr const char* CLOSE_FIRST = "Feche o jogo e o launcher para revisar.";
constexpr const char* INI_MISSING =
    "Esta opção foi removida do arquivo. Em Restauração, restaure o pacote para encerrar este registro sem recriar a "
    "opção. O backup será preservado.";
constexpr const char* OTHER_MISSING =
    "A opção não existe mais no arquivo atual. O Velqora não recria chaves; arquivo preservado.";
constexpr const char* INVALID_OR_EXPIRED = "Revisão inválida ou expirada. Confira novamente.";
constexpr const char* INCONSISTENT = "Revisão inconsistente; confira novamente.";
constexpr const char* CHANGED = "Jogo ou arquivo mudou. Revise novamente com o jogo fechado.";
constexpr const char* FILE_ABSENT = "Arquivo de configuração não encontrado; backup preservado.";
constexpr const char* FILE_UNREADABLE = "Arquivo de configuração não pôde ser lido; backup preservado.";
// The sentence the Roblox graphics adapter shows for a flag that had no local value.
constexpr const char* ROBLOX_DEFAULT = "Padrão do Roblox · sem substituição local";
constexpr const char* SODIUM = "sodium";
constexpr const char* MINECRAFT = "minecraft";

[[noreturn]] void refuse(const char* sentence) { throw AdjustmentError(sentence); }

// Texts are shown without JSON quotes; other kinds appear as JSON writes them, such as true or 3.
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A record without a state counts as not restored, so it stays open for review.
bool restored(const Json& record) { return record.value("state", std::string()) == "restored"; }

std::string fs_sentence(const FsError& e) { return e.code() == FsErrc::not_found ? FILE_ABSENT : FILE_UNREADABLE; }

// Sodium's and Roblox's values: the same JSON kind and the same value (true is not 1).
bool same_kind_and_value(const std::string&, const Json& left, const Json& right) { return journal::same_value(left, right); }

// The record keeps the whole original file as base64. It goes through the same parser as the
// current file, so both sides are compared in the same form.
Json original_values(const Service& service, const Json& record) {
    const auto original = record.contains("original") && record.at("original").is_string()
                              ? base64::decode(record.at("original").get_ref<const std::string&>())
                              : std::nullopt;
    if (!original) throw InternalError("record without its original bytes: " + service.id);
    return service.values(*original);
}

}  // namespace

Service minecraft_service(platform::Platform& platform, minecraft_options::MinecraftOptions& adapter) {
    Service s;
    s.id = MINECRAFT;
    s.name = "Minecraft Java";
    s.read = [&adapter] { return adapter.read(); };
    s.running = [&adapter] { return adapter.running(); };
    s.bytes = [&platform, &adapter]() -> std::string {
        return platform.fs().read_file(adapter.options_file(), minecraft_runtime::MAX_OPTIONS_BYTES);
    };
    s.values = [](std::string_view bytes) { return minecraft_options::parse(bytes).values; };
    s.equivalent = [](const std::string& key, const Json& left, const Json& right) {
        return minecraft_options::equivalent(key, left, right);
    };
    s.title = [](const std::string& key) { return minecraft_options::MinecraftOptions::key_title(key); };
    s.restore = [&adapter](const Json& keys, const std::string& hash) { return adapter.restore(keys, true, hash); };
    return s;
}

Service sodium_service(platform::Platform& platform, sodium_options::SodiumOptions& adapter) {
    Service s;
    s.id = SODIUM;
    s.name = "Minecraft · Sodium";
    s.read = [&adapter] { return adapter.read(); };
    s.running = [&adapter] { return adapter.running(); };
    s.bytes = [&platform, &adapter]() -> std::string {
        return platform.fs().read_file(adapter.file(), sodium_options::MAX_FILE_BYTES);
    };
    // A key whose group lacks its name (or holds null) is absent from the file.
    s.values = [](std::string_view bytes) {
        Json present = sodium_options::values_of(sodium_options::decode(bytes));
        for (auto it = present.begin(); it != present.end();) {
            // erase() invalidates the iterator and returns the following one, so the loop steps
            // forward itself only when it keeps the entry.
            it = it->is_null() ? present.erase(it) : std::next(it);
        }
        return present;
    };
    s.equivalent = same_kind_and_value;
    s.title = [](const std::string& key) { return sodium_options::SodiumOptions::key_title(key); };
    s.restore = [&adapter](const Json& keys, const std::string& hash) { return adapter.restore(keys, true, hash); };
    return s;
}

Service roblox_service(platform::Platform& platform, roblox_options::RobloxOptions& adapter) {
    Service s;
    s.id = "roblox";
    s.name = "Roblox";
    s.read = [&adapter] { return adapter.read(); };
    s.running = [&adapter] { return adapter.running(); };
    s.bytes = [&platform, &adapter]() -> std::string {
        return platform.fs().read_file(adapter.usable_file(), roblox_options::MAX_SIZE);
    };
    s.values = [](std::string_view bytes) { return roblox_options::parse(bytes).values; };
    s.equivalent = same_kind_and_value;
    s.title = [](const std::string& key) { return roblox_options::RobloxOptions::key_title(key); };
    s.restore = [&adapter](const Json& keys, const std::string& hash) { return adapter.restore(keys, true, hash); };
    return s;
}

Service ini_service(platform::Platform& platform, game_ini_options::GameIniOptions& adapter) {
    Service s;
    s.id = adapter.game();
    s.name = adapter.title();
    // Selects the sentence shown for a key that is gone from the file: INI_MISSING instead of
    // OTHER_MISSING.
    s.ini = true;
    s.read = [&adapter] { return adapter.read(); };
    s.running = [&adapter] { return adapter.running(); };
    s.bytes = [&platform, &adapter]() -> std::string {
        return platform.fs().read_file(adapter.selected_file(), game_ini_options::MAX_SIZE);
    };
    // The callbacks below capture this id by value, since the local variable ends with this
    // function while they live on in the service.
    const std::string id = adapter.game();
    s.values = [id](std::string_view bytes) { return game_ini_options::parse(bytes, id); };
    s.equivalent = [id](const std::string& key, const Json& left, const Json& right) {
        return game_ini_options::equal(id, left, right, key);
    };
    s.title = [&adapter](const std::string& key) { return adapter.key_title(key); };
    s.restore = [&adapter](const Json& keys, const std::string& hash) { return adapter.restore(keys, true, hash); };
    // The Roblox graphics adapter adds allowlisted flags the original file did not hold.
    if (id == "robloxflags") s.added_original = ROBLOX_DEFAULT;
    return s;
}

GameConflicts::GameConflicts(platform::Platform& platform, std::vector<Service> services)
    : platform_(platform), services_(std::move(services)) {}

// The pointer leads into `services_`, so it holds only while that vector is unchanged. nullptr
// means that no service has the id.
const Service* GameConflicts::service(const std::string& id) const {
    for (const auto& s : services_) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

Json GameConflicts::review(const Json& selected_game) {
    // 1.
    if (!selected_game.is_null() && (!selected_game.is_string() || !service(selected_game.get<std::string>()))) {
        refuse(BAD_GAME);
    }
    // From here on the previous offer is void, even if this review fails midway. An invalid game
    // is refused above and leaves the previous offer usable.
    offer.reset();
    // 2.
    Json reply{{"id", nullptr},
               {"rows", Json::array()},
               {"warnings", Json::array()},
               {"pending", Json::array()},
               {"missing", Json::array()}};
    std::map<std::string, Row> rows;
    for (const auto& s : services_) {
        if (selected_game.is_string()) {
            const std::string& chosen = selected_game.get_ref<const std::string&>();
            // Choosing `minecraft` also reviews `sodium`, but choosing `sodium` reviews that one
            // alone.
            if (s.id != chosen && !(chosen == MINECRAFT && s.id == SODIUM)) continue;
        }
        try {
            // A user or file error in one game becomes a warning and the loop goes on, so the
            // remaining games still get their rows.
            review_game(s, reply, rows);
        } catch (const UserError& e) {
            reply["warnings"].push_back(Json{{"game", s.id}, {"message", e.what()}});
        } catch (const FsError& e) {
            reply["warnings"].push_back(Json{{"game", s.id}, {"message", fs_sentence(e)}});
        }
    }
    // 3.
    Offer made;
    made.id = platform_.random().token(24);
    // Taken after all files were read, so the reading time does not use up the offer's lifetime.
    // An offer is made even without rows, but then no selection can match it.
    made.at = platform_.clock().monotonic();
    made.rows = std::move(rows);
    reply["id"] = made.id;
    offer = std::move(made);
    return reply;
}

// Compares one game's file with its record and adds what it finds to the reply and to the offer's
// rows. A game without a record, or with a restored one, adds nothing.
void GameConflicts::review_game(const Service& s, Json& reply, std::map<std::string, Row>& rows) {
    // 2.1
    const auto record = s.read();
    if (!record || restored(*record)) return;
    // 2.2
    const auto remaining = restore_selection::remaining_keys(*record);
    // Entered before the checks that can fail, so a game that is running or whose file cannot be
    // read still shows as pending beside its warning.
    reply["pending"].push_back(Json{{"id", s.id}, {"game", s.name}, {"count", remaining.size()}});
    // 2.3
    if (s.running()) refuse(CLOSE_FIRST);
    // 2.4
    const std::string bytes = s.bytes();
    const Json current = s.values(bytes);
    const Json original = original_values(s, *record);
    // Values and hash come from the same bytes, so the hash stands for exactly the content the
    // rows show. Reading the file a second time for it could capture a later state.
    const std::string hash = game_ini_options::digest(bytes);
    const std::string journal = record->at("id").get<std::string>();
    const Json& changes = record->at("changes");
    // 2.5, 2.6: rows are added only once the whole game was read, so a failure adds none.
    Json conflicts = Json::array();
    Json missing = Json::array();
    std::vector<std::pair<std::string, Row>> kept;
    for (const auto& key : remaining) {
        // Must come before the at() below, which throws for an absent key. Such a key is only
        // reported: it gets no row id and so cannot be selected for restoring.
        if (!current.contains(key)) {
            missing.push_back(Json{{"game", s.id}, {"title", s.title(key)}, {"message", s.ini ? INI_MISSING : OTHER_MISSING}});
            continue;
        }
        const Json& now = current.at(key);
        const Json& applied = changes.at(key);
        const bool had_original = original.contains(key);
        // A row arises only when the value differs from both sides. With original 3 and applied 1,
        // a current 1 is still the applied value and a current 3 is already back, so neither gives
        // a row; a current 2 does.
        if (s.equivalent(key, now, applied)) continue;
        if (had_original && s.equivalent(key, now, original.at(key))) continue;
        // A key the apply added has no original to compare with; only an adapter that adds
        // keys may hold one.
        if (!had_original && s.added_original.empty()) continue;
        const std::string id = platform_.random().token(16);
        conflicts.push_back(Json{{"id", id},
                                 {"game", s.name},
                                 {"title", s.title(key)},
                                 {"current", as_text(now)},
                                 {"before", had_original ? as_text(original.at(key)) : s.added_original},
                                 {"applied", as_text(applied)}});
        // The reply carries only the random id. The key, journal and hash stay in the offer, so
        // restore() takes them from here and not from its caller.
        kept.emplace_back(id, Row{s.id, key, journal, hash});
    }
    for (auto& row : conflicts) reply["rows"].push_back(std::move(row));
    for (auto& row : missing) reply["missing"].push_back(std::move(row));
    for (auto& [id, row] : kept) rows.emplace(id, std::move(row));
}

// Restores the selected rows of the current offer in stages: validate the request, group it by
// game, check every game, then write. A refusal in the first three stages leaves the offer in
// place.
Json GameConflicts::restore(const Json& token, const Json& selected, const Json& consent) {
    // 1.
    const double now = platform_.clock().monotonic();
    // `offer` is tested before it is dereferenced. An age of exactly OFFER_SECONDS still passes,
    // and a clock reading earlier than the offer's counts as expired.
    if (!jsonutil::is_exactly_true(consent) || !offer || !token.is_string() || token.get<std::string>() != offer->id ||
        now < offer->at || now - offer->at > OFFER_SECONDS || !selected.is_array() || selected.empty()) {
        refuse(INVALID_OR_EXPIRED);
    }
    std::set<std::string> seen;
    for (const auto& id : selected) {
        // An unknown id refuses the whole selection, and so does a repeated one, which would
        // otherwise put the same key into its group twice.
        if (!id.is_string() || !offer->rows.contains(id.get<std::string>()) || !seen.insert(id.get<std::string>()).second) {
            refuse(INVALID_OR_EXPIRED);
        }
    }
    // 2. Games in the order of their first row in the selection.
    struct Group {
        const Service* service;
        std::string journal;
        std::string hash;
        Json keys = Json::array();
    };
    // One group per game, so each adapter is called once with all its keys. Two rows of one game
    // and one of another make two groups.
    std::vector<Group> groups;
    for (const auto& id : selected) {
        const Row& row = offer->rows.at(id.get<std::string>());
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.service->id == row.game; });
        if (group == groups.end()) {
            const Service* s = service(row.game);
            if (s == nullptr) refuse(INCONSISTENT);
            groups.push_back(Group{s, row.journal, row.hash});
            // push_back may reallocate the vector, so the iterator is taken again from the end.
            group = std::prev(groups.end());
        } else if (group->journal != row.journal || group->hash != row.hash) {
            refuse(INCONSISTENT);
        }
        group->keys.push_back(row.key);
    }
    // 3. Every game checked before anything is written.
    for (const Group& g : groups) {
        try {
            if (g.service->running()) refuse(CHANGED);
            const auto record = g.service->read();
            // The record must be the very one that was reviewed; a different journal id means the
            // rows describe another change.
            if (!record || restored(*record) || record->value("id", Json()) != g.journal) refuse(CHANGED);
            const auto remaining = restore_selection::remaining_keys(*record);
            for (const auto& key : g.keys) {
                // A key that has left the remaining ones since the review must not be restored
                // again.
                if (std::find(remaining.begin(), remaining.end(), key.get<std::string>()) == remaining.end()) refuse(CHANGED);
            }
            // The file is read again and compared as a whole, so a change to any byte refuses,
            // even one outside the selected keys.
            if (game_ini_options::digest(g.service->bytes()) != g.hash) refuse(CHANGED);
        } catch (const FsError&) {
            // A file that can no longer be read is reported as changed too, unlike in review(),
            // which has separate sentences for absent and unreadable files.
            refuse(CHANGED);
        }
    }
    // 4.
    offer.reset();
    // 5.
    Json results = Json::array();
    // The offer was dropped before the first write, so its id works only once, even when an
    // adapter throws. Nothing here undoes the calls already made for earlier groups.
    for (const Group& g : groups) {
        // The hash that was just checked goes along with the keys, and the rows each adapter
        // returns are joined into one flat list.
        for (auto& row : g.service->restore(g.keys, g.hash)) results.push_back(std::move(row));
    }
    return results;
}

}  // namespace velqora::services::game_conflicts
