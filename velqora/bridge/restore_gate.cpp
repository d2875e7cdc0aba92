// The restore-point and local-backup gate of DesktopAPI: when a restore point counts, what it is
// bound to, and the checks every writing request calls before it changes anything.
//
// Times are seconds of the monotonic clock. `_session_point_at` is the moment from which this
// process counts the confirmed point, so that it holds while now − it < 86,400 s. A PC review is
// protected by a point bound to its token (mode "point") or by the user's approval of local
// backups for that token (mode "backups"); a game offer by a binding or an approval of its id,
// each for 300 s. All of it lives in memory under the action lock and dies with the process.
#include <algorithm>
#include <cmath>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/installed_game_batch.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/recovery/restore_point.hpp"

namespace velqora {

namespace {

// The two limits are compared differently: an age of exactly 86,400 s no longer counts for a
// point, while exactly 300 s still counts for a binding or an approval.
constexpr double POINT_VALID_S = 86400.0;
constexpr double BINDING_VALID_S = 300.0;

constexpr const char* WAIT_FOR_POINT = "Aguarde o Windows terminar a criação do ponto.";
constexpr const char* OTHER_REVIEW = "Esta confirmação pertence a outra revisão. Confirme a proteção na análise atual.";
constexpr const char* NO_PC_PROTECTION = "Crie um ponto de restauração confirmado pelo Windows para liberar os ajustes.";
constexpr const char* POINT_VALIDITY_UNCONFIRMED = "Prazo do ponto não confirmado.";
constexpr const char* NO_GAME_PROTECTION = "Crie um ponto de restauração nesta proposta para liberar os ajustes do jogo.";

// A negative age, from a moment later than now, fails under either limit.
bool within(double age, double limit, bool limit_included) {
    return age >= 0 && (limit_included ? age <= limit : age < limit);
}

// Drops the fraction but returns at least 1: 59.9 gives 59 and 0.4 gives 1. A point that still
// holds is thus never reported as 0, which `recent_point_seconds` keeps for "no point".
std::int64_t whole_seconds(double seconds) { return std::max<std::int64_t>(1, static_cast<std::int64_t>(seconds)); }

}  // namespace

Json DesktopAPI::installed_batch_id() const {
    const auto& batch = offers_.installed_game_batch;
    if (!batch || !batch->is_object()) return nullptr;
    const auto id = batch->find("id");
    return id != batch->end() && id->is_string() ? *id : Json(nullptr);
}

// Callers must already have a review and a session point; otherwise this throws an internal error.
// The same moment goes into `point_verified_at` and the record's `point_at`, and `require_point`
// accepts the binding only while the two are equal.
void DesktopAPI::bind_point_to_review() {
    if (!offers_.settings_id || !offers_.session_point_at) throw InternalError("no review or no point to bind");
    offers_.point_verified_at = offers_.session_point_at;
    offers_.review_security = Json{{"id", *offers_.settings_id},
                                   {"mode", "point"},
                                   {"point_at", *offers_.point_verified_at},
                                   {"batch", installed_batch_id()}};
}

// The pointer is borrowed from the entry in `game_scopes_`. It is null for an unknown game or a
// value that is not a string.
GameOfferScope* DesktopAPI::game_scope(const Json& game) {
    if (!game.is_string()) return nullptr;
    const auto it = game_scopes_.find(game.get<std::string>());
    return it == game_scopes_.end() ? nullptr : it->second.get();
}

// An existing point is as good as a new one, but either must also be verified, and each flag must
// be exactly true. Otherwise the caller's own sentence is thrown and the session moment stays as
// it was.
Json DesktopAPI::create_session_point(const std::string& not_confirmed) {
    Json result = restore_point_->create();
    const bool made = jsonutil::is_exactly_true(result.value("created", Json())) ||
                      jsonutil::is_exactly_true(result.value("existing", Json()));
    if (!made || !jsonutil::is_exactly_true(result.value("verified", Json()))) throw RefusalError(not_confirmed);
    const Json valid = result.value("valid_seconds", Json(POINT_VALID_S));
    // A missing `valid_seconds` was read as the full day. Zero, negative or longer values are
    // refused rather than clamped, and the negated range test also refuses NaN.
    if (!valid.is_number() || !(valid.get<double>() > 0 && valid.get<double>() <= POINT_VALID_S)) {
        throw RefusalError(POINT_VALIDITY_UNCONFIRMED);
    }
    // The creation may have taken minutes: the point counts from now.
    offers_.session_point_at = platform_.clock().monotonic() - (POINT_VALID_S - valid.get<double>());
    return result;
}

// Returns the seconds left, or 0 for no point. The remembered moment is tried first, and the
// system is asked only when that is absent or expired. A failed lookup does not clear an expired
// moment, so callers must not take its presence as proof of a valid point.
std::int64_t DesktopAPI::recent_point_seconds() {
    const double now = platform_.clock().monotonic();
    if (offers_.session_point_at) {
        const double left = POINT_VALID_S - (now - *offers_.session_point_at);
        if (left > 0 && left <= POINT_VALID_S) return whole_seconds(left);
    }
    std::optional<Json> answer;
    try {
        answer = restore_point_->recent();
    } catch (...) {
        // The lookup never fails: whatever went wrong counts as no point.
        logging::log_exception(*logging::get("velqora.web"), spdlog::level::warn,
                               "Ponto de restauração recente não confirmado.", std::current_exception());
        return 0;
    }
    if (!answer || !answer->is_object() || !jsonutil::is_exactly_true(answer->value("verified", Json()))) return 0;
    const Json valid = answer->value("valid_seconds", Json());
    if (!valid.is_number()) return 0;
    const double v = valid.get<double>();
    if (!(v > 0 && v <= POINT_VALID_S)) return 0;
    // Stored as if the point had begun a full day before its end: with 3,600 s left the moment
    // lies 82,800 s in the past, so its age reaches 86,400 s exactly when the point ends.
    offers_.session_point_at = now - (POINT_VALID_S - v);
    return whole_seconds(v);
}

Json DesktopAPI::bind_recent_pc_point() {
    // Must run before the checks on `session_point_at`, because the lookup may be what sets it.
    const std::int64_t seconds = recent_point_seconds();
    if (seconds == 0 || !offers_.settings_id || !offers_.session_point_at || restore_point_->busy()) {
        return Json{{"point_confirmed", false}};
    }
    bind_point_to_review();
    return Json{{"point_confirmed", true}, {"point_valid_seconds", seconds}};
}

Json DesktopAPI::bind_recent_game_point(const std::string& game, const Json& result) {
    // The earlier binding goes first, so a new review that cannot be bound leaves the game without
    // one, even if the old offer still had time left.
    offers_.game_points.erase(game);
    (void)recent_point_seconds();
    const double now = platform_.clock().monotonic();
    const bool has_rows = result.is_object() && result.contains("rows") && result["rows"].is_array() &&
                          !result["rows"].empty();
    const bool has_id = result.is_object() && result.contains("id") && result["id"].is_string();
    if (!has_rows || !has_id || !offers_.session_point_at ||
        !within(now - *offers_.session_point_at, POINT_VALID_S, false) || restore_point_->busy()) {
        return result;
    }
    offers_.game_points[game] = Json{{"offer", result["id"]}, {"at", now}};
    Json out = result;
    out["point_confirmed"] = true;
    const double left = POINT_VALID_S - (now - *offers_.session_point_at);
    // Whichever ends first: 5,000 s left on the point gives 300, and 120 s left gives 120.
    out["point_valid_seconds"] = std::min<std::int64_t>(static_cast<std::int64_t>(BINDING_VALID_S), whole_seconds(left));
    return out;
}

// The approval must name exactly this token. It then holds for 300 s, or, for the "pc" scope only,
// as long as `review_security` names the same token in "backups" mode.
bool DesktopAPI::local_backup_approved(const std::string& scope, const std::string& token) {
    const auto it = offers_.local_backup_approvals.find(scope);
    if (it == offers_.local_backup_approvals.end() || it->second.value("id", Json()) != token) return false;
    const Json at = it->second.value("at", Json());
    if (at.is_number() && within(platform_.clock().monotonic() - at.get<double>(), BINDING_VALID_S, true)) return true;
    // A PC approval lasts as long as its review stays bound to it.
    return scope == "pc" && offers_.review_security && offers_.review_security->value("mode", Json()) == "backups" &&
           offers_.review_security->value("id", Json()) == token;
}

// With a batch id the bound review must carry that batch; without one it must be the current
// review. Returning means the write may go on, and every other outcome throws.
void DesktopAPI::require_point(const std::optional<std::string>& batch_id) {
    if (restore_point_->busy()) throw RefusalError(WAIT_FOR_POINT);
    const double now = platform_.clock().monotonic();
    const auto point_holds = [&] {
        return offers_.point_verified_at && within(now - *offers_.point_verified_at, POINT_VALID_S, false);
    };
    if (offers_.review_security) {
        const Json security = *offers_.review_security;
        const bool belongs = batch_id ? security.value("batch", Json()) == *batch_id
                                      : offers_.settings_id && security.value("id", Json()) == *offers_.settings_id;
        // A binding to another review refuses at once; the fallbacks below are not tried.
        if (!belongs) throw RefusalError(OTHER_REVIEW);
        const Json mode = security.value("mode", Json());
        if (mode == "point" && point_holds() && security.value("point_at", Json()) == Json(*offers_.point_verified_at)) {
            return;
        }
        const Json id = security.value("id", Json());
        if (mode == "backups" && id.is_string() && local_backup_approved("pc", id.get<std::string>())) return;
    }
    // Reached when nothing is bound, or when the bound protection no longer holds. An approval for
    // the current review or a point still within its day is then enough.
    if (offers_.settings_id && local_backup_approved("pc", *offers_.settings_id)) return;
    if (point_holds()) return;
    throw RefusalError(NO_PC_PROTECTION);
}

// Stricter than the PC check: a valid point alone does not pass. Without an approval, the binding
// must name this offer and be at most 300 s old, and the session point behind it must still hold.
void DesktopAPI::require_game_point(const std::string& game, const std::string& offer_id) {
    if (restore_point_->busy()) throw RefusalError(WAIT_FOR_POINT);
    if (local_backup_approved(game, offer_id)) return;
    const double now = platform_.clock().monotonic();
    const auto it = offers_.game_points.find(game);
    if (it != offers_.game_points.end() && it->second.value("offer", Json()) == offer_id) {
        const Json at = it->second.value("at", Json());
        if (at.is_number() && within(now - at.get<double>(), BINDING_VALID_S, true) && offers_.session_point_at &&
            within(now - *offers_.session_point_at, POINT_VALID_S, false)) {
            return;
        }
    }
    throw RefusalError(NO_GAME_PROTECTION);
}

// A token that is not the current, bound review is ignored without an error. For a matching one
// the protection is checked before any time is written, so a lapsed protection throws and renews
// nothing.
void DesktopAPI::renew_pc_review(const Json& token) {
    if (!token.is_string() || !offers_.settings_id || token.get<std::string>() != *offers_.settings_id ||
        !offers_.review_security || offers_.review_security->value("id", Json()) != token) {
        return;
    }
    require_point();
    // One reading serves the settings, the preview, the CPU power offer and the installed-game
    // batch, so their ages restart together.
    const double now = platform_.clock().monotonic();
    offers_.settings_at = now;
    if (offers_.preview) offers_.preview_at = now;
    cpu_power_->renew_offer(now);
    // The work programs' offers are renewed here as well once they exist.
    installed_game_batch::renew_review(*this, now);
}

}  // namespace velqora
