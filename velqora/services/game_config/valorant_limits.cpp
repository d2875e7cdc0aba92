/*
 * Merges the Riot limiter file into a VALORANT review and later splits the user's selection back
 * between two INI adapters. analyze finds the account's file from the primary adapter's folder,
 * has the Riot adapter analyze it and notes in the shared review_ which two offers belong
 * together. apply needs that pair, so analyze must come first; it checks age, record, path and
 * content hash again before the first write. renew moves the review and the Riot offer forward in
 * time together.
 */
#include "velqora/services/game_config/valorant_limits.hpp"

#include <algorithm>
#include <set>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"
#include "velqora/services/game_config/game_ini_rules.hpp"
#include "velqora/services/game_config/proposal.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::valorant_limits {

namespace {

namespace fs_path = platform::path;
using game_ini_options::GameIniOptions;
using platform::FsError;

constexpr const char* TWO_FILES =
    "Dois arquivos Riot encontrados neste perfil. Limites Riot não alterados; confirme o arquivo ativo antes de aplicar.";
constexpr const char* NO_FILE =
    "RiotUserSettings.ini deste perfil não encontrado. A retirada dos limitadores da Riot não foi confirmada.";
constexpr const char* OTHER_ACCOUNT = "Há limites de outra conta registrados. Restaure-os antes de mudar de perfil.";
constexpr const char* ANALYZE_AGAIN = "Reanalise o VALORANT antes de preparar os limites Riot.";
constexpr const char* RECOGNIZED =
    "Limitadores Riot reconhecidos nesta conta. Revise também V-Sync; o driver pode impor outro teto.";
constexpr const char* NOT_RECOGNIZED =
    "Limitador principal da Riot não reconhecido neste formato. A retirada completa do limite não foi confirmada.";
constexpr const char* EXPIRED = "Proposta de FPS expirada; analise novamente.";
constexpr const char* CLOSE_BOTH = "Feche o VALORANT e o cliente Riot antes de aplicar.";
constexpr const char* CHANGED = "Perfil, arquivo ou restauração mudou. Analise novamente antes de retirar os limites.";
constexpr const char* BAD_SELECTION = "Seleção de FPS inválida ou não autorizada.";
constexpr const char* PROFILE_AGAIN = "Analise novamente o perfil do VALORANT.";
constexpr const char* ONLY_PROPOSED = "Escolha somente as opções propostas.";
constexpr const char* RIOT_AGAIN = "Reanalise os limitadores da Riot deste perfil.";
constexpr const char* RIOT_MOVED = "Arquivo Riot mudou de perfil; analise novamente.";
constexpr const char* RIOT_SAVED =
    "Limitador Riot salvo e lido novamente nesta conta. Confira o FPS no jogo; outros limites podem prevalecer.";
constexpr const char* RIOT_ROW = "Limitadores do VALORANT · Riot";
constexpr const char* RIOT_UNCONFIRMED =
    "Gravação dos limitadores Riot não confirmada. Confira os registros em Restauração antes de repetir.";
constexpr const char* UNREADABLE =
    "Arquivo Riot deste perfil não pôde ser lido. A retirada dos limitadores da Riot não foi confirmada.";
constexpr const char* MAIN_LIMITER = "EAresBoolSettingName::LimitFramerateAlways";

[[noreturn]] void refuse(const char* sentence) { throw AdjustmentError(sentence); }

// A record in another state counts as none: preflight turns it into null before comparing it with
// the record kept in the offer.
bool active(const Json& record) {
    const std::string state = record.value("state", std::string());
    return state == "prepared" || state == "applied";
}

bool directory(platform::FileSystem& fs, const std::string& p) {
    const auto st = fs.stat_nofollow(p);
    return st.exists && st.is_directory;
}

// Works on copies, so the Riot adapter's result keeps its bare ids. The prefix tells the two
// adapters' rows apart in one list, and apply strips it again.
Json prefixed(const Json& rows) {
    Json out = Json::array();
    for (Json row : rows) {
        row["id"] = std::string(PREFIX) + row.at("id").get<std::string>();
        out.push_back(std::move(row));
    }
    return out;
}

Json fps_plan_of(const Json& data) {
    const auto plan = data.find("fps_plan");
    return plan != data.end() && plan->is_object() ? *plan : Json::object();
}

}  // namespace

ValorantLimits::ValorantLimits(platform::Platform& platform, GameIniOptions& primary, GameIniOptions& riot,
                               std::optional<Json>& review, std::function<void()> authorize)
    : platform_(platform), primary_(primary), riot_(riot), review_(review), authorize_(std::move(authorize)) {}

std::vector<std::string> ValorantLimits::candidate_files() {
    auto& fs = platform_.fs();
    // 1.
    const std::string folder = fs_path::parent(primary_.selected_file());
    // 2.
    std::vector<std::string> folders{folder};
    // The name is compared without case and adds at most one sibling: a WindowsClient folder also
    // searches Windows beside it, and the reverse. Under another name the folder is searched
    // alone.
    const std::string name = text::fold_case(fs_path::file_name(folder));
    const std::string above = fs_path::parent(folder);
    if (name == "windowsclient") folders.push_back(fs_path::join(above, "Windows"));
    if (name == "windows") folders.push_back(fs_path::join(above, "WindowsClient"));
    // 3.
    std::vector<std::string> found;
    for (const auto& f : folders) {
        if (!directory(fs, f)) continue;
        storage::validate_chain(fs, f);
        const std::string file = fs_path::join(f, adapter_catalog::RIOT_FILE);
        if (!fs.stat_nofollow(file).exists) continue;
        storage::validate_chain(fs, file);
        found.push_back(file);
    }
    // 4.
    if (found.size() > 1) refuse(TWO_FILES);
    return found;
}

std::string ValorantLimits::riot_file() {
    const auto chosen = riot_.location_file();
    if (!chosen) return {};
    // A leading slash counts as absolute only where paths are not limited to Windows forms. The
    // result must be absolute because analyze and apply compare it as text with a path from
    // candidate_files.
    if (fs_path::is_windows_absolute(*chosen) || (!fs_path::windows_paths_only() && chosen->starts_with('/'))) {
        return *chosen;
    }
    return fs_path::join(platform_.fs().current_directory(), *chosen);
}

Json ValorantLimits::analyze(const Json& data, const Json& hardware, const Json& preferences) {
    // 1.
    const Json prefs = game_ini_rules::validate_preferences(preferences);
    if (!game_proposal::member_true(prefs, "limit_fps") && !game_proposal::member_true(prefs, "unlimit_fps")) {
        return data;
    }
    Json riot;
    // Steps 2 to 6 share these handlers so that a missing, doubled or unreadable Riot file costs
    // the user the Riot rows but not the primary analysis.
    try {
        // 2.
        const auto candidates = candidate_files();
        if (candidates.empty()) refuse(NO_FILE);
        // 3. While a Riot record is pending the adapter stays on the recorded account.
        if (!riot_.pending().empty()) {
            if (riot_file() != candidates.front()) refuse(OTHER_ACCOUNT);
        } else {
            (void)riot_.select(candidates.front());
        }
        // 4.
        riot = riot_.analyze(hardware, preferences, true);
        // 5.
        if (!primary_.offer || data.value("id", Json()) != Json(primary_.offer->id)) refuse(ANALYZE_AGAIN);
        // 6.
        review_ = Json{{"id", primary_.offer->id},
                       {"riot_id", riot_.offer ? Json(riot_.offer->id) : Json()},
                       {"at", platform_.clock().monotonic()}};
    } catch (const UserError& e) {
        return with_riot_problem(data, e.what());
    } catch (const FsError&) {
        // A file-system error's own text is not the user's.
        return with_riot_problem(data, UNREADABLE);
    }
    // 7.
    Json out = data;
    const Json riot_checked = prefixed(riot.value("checked", Json::array()));
    const Json riot_rows = prefixed(riot.value("rows", Json::array()));
    for (const auto& key : {"checked", "rows"}) {
        if (!out.contains(key) || !out[key].is_array()) out[key] = Json::array();
    }
    for (const auto& row : riot_checked) out["checked"].push_back(row);
    for (const auto& row : riot_rows) out["rows"].push_back(row);
    const std::string main = std::string(PREFIX) + MAIN_LIMITER;
    // Searches the checked list and not the rows, so the main limiter counts as recognized even
    // when no change is proposed for it.
    const bool recognized = std::any_of(riot_checked.begin(), riot_checked.end(),
                                        [&](const Json& row) { return row.at("id") == main; });
    Json plan = fps_plan_of(data);
    plan["riot_recognized"] = recognized;
    plan["message"] = recognized ? RECOGNIZED : NOT_RECOGNIZED;
    out["fps_plan"] = std::move(plan);
    out["available_count"] = out["rows"].size();
    // One added Riot row turns a primary true into false, since something is then left to change.
    // The count above covers the merged list: 3 primary and 2 Riot rows give 5.
    out["already_optimized"] = jsonutil::is_exactly_true(data.value("already_optimized", Json())) && riot_rows.empty();
    return out;
}

Json ValorantLimits::with_riot_problem(const Json& data, const std::string& sentence) {
    // 8. No review: no Riot key can be applied.
    review_.reset();
    Json out = data;
    Json plan = fps_plan_of(data);
    plan["riot_recognized"] = false;
    plan["message"] = sentence;
    out["fps_plan"] = std::move(plan);
    const Json message = data.value("message", Json());
    out["message"] = (message.is_string() ? message.get<std::string>() : std::string()) + " " + sentence;
    return out;
}

void ValorantLimits::preflight(GameIniOptions& adapter) {
    // 1.
    const double now = platform_.clock().monotonic();
    // The lower bound rejects an offer dated after the current clock, whose negative age would
    // otherwise pass as fresh. An offer exactly OFFER_SECONDS old is still accepted.
    if (!adapter.offer || now < adapter.offer->at || now - adapter.offer->at > game_ini_options::OFFER_SECONDS) {
        refuse(EXPIRED);
    }
    // 2.
    adapter.ensure_installed();
    // 3.
    if (adapter.running()) refuse(CLOSE_BOTH);
    // 4.
    try {
        const auto record = adapter.read();
        // An inactive record is reduced to null, so an offer that stored null still matches it.
        const Json current = record && active(*record) ? *record : Json();
        if (current != adapter.offer->record) refuse(CHANGED);
        const std::string file = adapter.selected_file();
        if (file != adapter.offer->file) refuse(CHANGED);
        // Path and record can stay the same while the content is edited, so the bytes are hashed
        // again. A file-system error while reading ends in the same refusal.
        if (game_ini_options::digest(platform_.fs().read_file(file, game_ini_options::MAX_SIZE)) != adapter.offer->hash) {
            refuse(CHANGED);
        }
    } catch (const FsError&) {
        refuse(CHANGED);
    }
}

// A refusal up to step 4 leaves as an exception before either adapter has been told to write. From
// step 6 a Riot failure becomes a row, because the game file may already have changed.
Json ValorantLimits::apply(const Json& token, const Json& selected, const Json& consent) {
    // 1.
    if (!jsonutil::is_exactly_true(consent) || !selected.is_array() || selected.empty()) refuse(BAD_SELECTION);
    std::set<std::string> seen;
    // 2.
    Json game_keys = Json::array();
    Json riot_keys = Json::array();
    for (const auto& id : selected) {
        if (!id.is_string() || !seen.insert(id.get<std::string>()).second) refuse(BAD_SELECTION);
        const std::string& text = id.get_ref<const std::string&>();
        // The prefix is cut off before the Riot adapter sees the key:
        // "riot:EAresBoolSettingName::LimitFramerateAlways" becomes
        // "EAresBoolSettingName::LimitFramerateAlways". Other ids go to the primary adapter as
        // they are.
        if (text.starts_with(PREFIX)) {
            riot_keys.push_back(text.substr(PREFIX.size()));
        } else {
            game_keys.push_back(text);
        }
    }
    // 3.
    if (!primary_.offer || !token.is_string() || token.get<std::string>() != primary_.offer->id) refuse(PROFILE_AGAIN);
    for (const auto& key : game_keys) {
        if (!primary_.offer->changes.contains(key.get<std::string>())) refuse(ONLY_PROPOSED);
    }
    preflight(primary_);
    // 4.
    std::string riot_token;
    if (!riot_keys.empty()) {
        const double now = platform_.clock().monotonic();
        // The review must name this token and be at most REVIEW_SECONDS old: stored at 1000, it
        // holds at 1300 and fails at 1301. The riot_id test below then ties it to the current Riot
        // offer.
        const bool review_holds = review_ && review_->value("id", Json()) == token && review_->contains("at") &&
                                  review_->at("at").is_number() && now >= review_->at("at").get<double>() &&
                                  now - review_->at("at").get<double>() <= REVIEW_SECONDS;
        if (!review_holds || !riot_.offer || review_->value("riot_id", Json()) != Json(riot_.offer->id)) refuse(RIOT_AGAIN);
        for (const auto& key : riot_keys) {
            if (!riot_.offer->changes.contains(key.get<std::string>())) refuse(RIOT_AGAIN);
        }
        std::vector<std::string> candidates;
        try {
            // The search is repeated because the selected account or its folders may have changed
            // since analyze. Zero files, two files or a different path are all refused as a moved
            // file.
            candidates = candidate_files();
        } catch (const UserError&) {
            refuse(RIOT_MOVED);
        } catch (const FsError&) {
            refuse(RIOT_MOVED);
        }
        if (candidates.size() != 1 || candidates.front() != riot_file()) refuse(RIOT_MOVED);
        preflight(riot_);
        riot_token = riot_.offer->id;
    }
    // 5.
    Json rows = Json::array();
    // The game file goes first. If this call throws, the Riot step and the resets below are
    // skipped.
    if (!game_keys.empty()) rows = primary_.apply(token, game_keys, consent, authorize_);
    // 6.
    if (!riot_keys.empty()) {
        // The game rows are already in hand, so letting a Riot error escape would discard them and
        // hide a change that was made. It is reported as one failed row instead.
        try {
            for (Json row : riot_.apply(riot_token, riot_keys, consent, authorize_)) {
                row["message"] = RIOT_SAVED;
                rows.push_back(std::move(row));
            }
        } catch (const UserError&) {
            rows.push_back(Json{{"title", RIOT_ROW}, {"status", "failed"}, {"message", RIOT_UNCONFIRMED}});
        } catch (const FsError&) {
            rows.push_back(Json{{"title", RIOT_ROW}, {"status", "failed"}, {"message", RIOT_UNCONFIRMED}});
        }
    }
    // 7.
    primary_.offer.reset();
    review_.reset();
    return rows;
}

void ValorantLimits::renew(const std::string& offer_id, double at) {
    if (!review_ || review_->value("id", Json()) != Json(offer_id) || !riot_.offer ||
        review_->value("riot_id", Json()) != Json(riot_.offer->id)) {
        return;
    }
    (*review_)["at"] = at;
    // apply tests the age of the review and preflight that of the offer, so renewing one alone
    // would still let the other expire.
    riot_.offer->at = at;
}

}  // namespace velqora::services::valorant_limits
