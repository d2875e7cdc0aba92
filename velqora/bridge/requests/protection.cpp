// The protection of a review before anything is written: a Windows restore point bound to the PC
// review or to a game offer, or the user's approval to continue with the program's own backups.
// Skipping protection is never allowed. The gate itself is DesktopAPI's (restore_gate.cpp).
#include <algorithm>
#include <cmath>
#include <string>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/bridge/installed_game_batch.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/recovery/restore_point.hpp"

namespace velqora {

namespace {

// Seconds in 24 hours, used for the time left that create_restore_point reports.
constexpr double POINT_VALID_S = 86400.0;
constexpr double OFFER_VALID_S = 300.0;

constexpr const char* INVALID_GAME = "Jogo inválido.";
constexpr const char* ANALYSE_GAME_FOR_POINT = "Analise o jogo novamente antes de criar o ponto.";
constexpr const char* ANALYSE_PC_FOR_POINT = "Analise o PC novamente antes de criar o ponto.";
constexpr const char* POINT_RUNNING = "Aguarde a criação do ponto em andamento.";
constexpr const char* ALREADY_VERIFIED =
    "Ponto criado e verificado recentemente nesta sessão. Confirmação vinculada a esta proposta.";
constexpr const char* NOT_CONFIRMED = "O Windows não confirmou um ponto novo. Ajustes bloqueados.";
constexpr const char* BACKUPS_CONSENT = "Confirme que deseja continuar sem ponto do Windows.";
constexpr const char* BACKUPS_WAIT = "Aguarde o Windows terminar a operação.";
constexpr const char* ANALYSE_PC = "Analise o PC novamente.";
constexpr const char* ANALYSE_GAME = "Analise o jogo novamente.";
constexpr const char* BACKUPS_AUTHORIZED =
    "Continuação autorizada com os backups dos ajustes. Sem ponto de restauração do Windows.";
constexpr const char* NO_SKIPPING = "Crie e confirme o ponto de restauração para liberar os ajustes. Não é permitido pular.";

// The bound is inclusive: an age of 300.0 s passes, 300.1 s does not, and a negative age is
// refused.
bool fresh(double age) { return age >= 0 && age <= OFFER_VALID_S; }

// A game scope's offer that counts now: its id, or nothing.
std::optional<std::string> live_offer_id(GameOfferScope& scope, double now) {
    const std::optional<Json> offer = scope.offer();
    if (!offer || !offer->is_object()) return std::nullopt;
    const Json id = offer->value("id", Json());
    const Json at = offer->value("at", Json());
    // The types are tested before `at` is read as a number, so an offer with a missing or odd
    // field counts as no offer and raises no type error.
    if (!id.is_string() || !at.is_number() || !fresh(now - at.get<double>())) return std::nullopt;
    return id.get<std::string>();
}

// The handlers build one of these for each request, so it keeps nothing between calls. Whatever
// must last goes into the api's shared offers, which `offers_` refers to.
class Protection {
public:
    explicit Protection(DesktopAPI& api) : api_(api), offers_(api.offers()) {}

    Json create_restore_point(const Json& game);
    Json authorize_local_backups(const Json& game, const Json& settings_id, const Json& consent);

private:
    double now() { return api_.platform().clock().monotonic(); }

    DesktopAPI& api_;
    DesktopAPI::Offers& offers_;
};

// A null game means the PC review, anything else a game. The offer is checked first, then a point
// is reused or created, and only then is the point bound to the offer and the offer's time
// renewed.
Json Protection::create_restore_point(const Json& game) {
    const bool for_game = !game.is_null();
    GameOfferScope* scope = nullptr;
    std::string game_id;
    std::string offer_id;
    // 1, 2.
    if (for_game) {
        scope = api_.game_scope(game);
        if (!scope) throw RefusalError(INVALID_GAME);
        game_id = game.get<std::string>();
        const auto id = live_offer_id(*scope, now());
        if (!id) throw RefusalError(ANALYSE_GAME_FOR_POINT);
        offer_id = *id;
        // The old binding goes before the busy check and the creation, so a failure in either
        // leaves this game without a bound point.
        offers_.game_points.erase(game_id);
    } else if (!offers_.settings_id || !fresh(now() - offers_.settings_at)) {
        throw RefusalError(ANALYSE_PC_FOR_POINT);
    }
    // 3.
    auto& points = api_.restore_point();
    if (points.busy()) throw RefusalError(POINT_RUNNING);
    // 4, 5.
    Json result;
    // A session point with time left is reused, and the answer has the same `created` and
    // `verified` fields plus `already_verified`.
    if (api_.recent_point_seconds() > 0) {
        result = Json{{"created", true}, {"verified", true}, {"already_verified", true}, {"message", ALREADY_VERIFIED}};
    } else {
        // Cleared before the attempt, so if the creation throws, an earlier verification doesn't
        // remain for the PC review.
        if (!for_game) offers_.point_verified_at.reset();
        result = api_.create_session_point(NOT_CONFIRMED);
    }
    // 6, 7. Bound and renewed at the new now.
    const double at = now();
    if (for_game) {
        // Stores the offer id read at the start, tying the point to that analysis of the game, not
        // to the game in general.
        offers_.game_points[game_id] = Json{{"offer", offer_id}, {"at", at}};
        scope->renew_offer(at);
    } else {
        api_.bind_point_to_review();
        // Creating a point can use up much of the offer's 300 s, so the period starts again here.
        // A review made at 1000 with its point finished at 1250 stays fresh until 1550.
        offers_.settings_at = at;
        offers_.preview_at = at;
        // The work programs' offers are renewed here as well once they exist.
        installed_game_batch::renew_review(api_, at);
    }
    // 8.
    result["valid_for_review"] = !for_game;
    // Counted from the session point's own time, which must be set by now; a reused point
    // therefore reports less. At an age of 3600.5 s, 82799.5 is cut to 82799. The next line never
    // reports under 1.
    const double left = POINT_VALID_S - (at - *offers_.session_point_at);
    result["valid_seconds"] = std::max<std::int64_t>(1, static_cast<std::int64_t>(left));
    return result;
}

// Approves the review or game offer that is live now, for the user who continues without a Windows
// point. It issues no new id and doesn't renew the offer's time.
Json Protection::authorize_local_backups(const Json& game, const Json& settings_id, const Json& consent) {
    // 1, 2.
    if (!jsonutil::is_exactly_true(consent)) throw RefusalError(BACKUPS_CONSENT);
    if (api_.restore_point().busy()) throw RefusalError(BACKUPS_WAIT);
    const bool for_game = !game.is_null();
    std::string scope;
    std::string token;
    if (!for_game) {
        // 3.
        if (!settings_id.is_string() || !offers_.settings_id || settings_id.get<std::string>() != *offers_.settings_id ||
            !fresh(now() - offers_.settings_at)) {
            throw RefusalError(ANALYSE_PC);
        }
        // The PC review shares the approvals map with the games, which are stored under their own
        // ids; this fixed key is its entry.
        scope = "pc";
        token = *offers_.settings_id;
    } else {
        // 4.
        GameOfferScope* game_scope = api_.game_scope(game);
        if (!game_scope) throw RefusalError(INVALID_GAME);
        const auto id = live_offer_id(*game_scope, now());
        if (!id) throw RefusalError(ANALYSE_GAME);
        scope = game.get<std::string>();
        token = *id;
    }
    // 5.
    offers_.local_backup_approvals[scope] = Json{{"id", token}, {"at", now()}};
    // Only the PC review records its protection mode here, together with the current installed
    // batch id. A game's approval is just its entry in the map.
    if (!for_game) {
        offers_.review_security = Json{{"id", token}, {"mode", "backups"}, {"batch", api_.installed_batch_id()}};
    }
    return Json{{"valid_for_review", !for_game},
                {"authorized", true},
                {"id", token},
                {"valid_seconds", static_cast<std::int64_t>(OFFER_VALID_S)},
                {"message", BACKUPS_AUTHORIZED}};
}

}  // namespace

void register_protection_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    family.locked(LockKind::read_only, "create_restore_point", {{"game", ArgKind::any, nullptr}},
                  [&api](const Json& args) { return Protection(api).create_restore_point(args[0]); });
    family.locked(LockKind::read_only, "authorize_local_backups",
                  {{"game", ArgKind::any, nullptr}, {"settings_id", ArgKind::any, nullptr},
                   {"consent", ArgKind::any, false}},
                  [&api](const Json& args) { return Protection(api).authorize_local_backups(args[0], args[1], args[2]); });
    // Refuses whatever the arguments are. It reads and changes no state, so it is registered
    // without a lock.
    family.enveloped("authorize_skip_restore_point",
                     {{"settings_id", ArgKind::any, nullptr}, {"consent", ArgKind::any, nullptr}},
                     [](const Json&) -> Json { throw RefusalError(NO_SKIPPING); });
}

}  // namespace velqora
