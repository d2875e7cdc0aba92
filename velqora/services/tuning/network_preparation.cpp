/*
 * Offers a fixed set of network options for review and hands the chosen ones to the profile owner.
 * The calls run analyze, protect, apply: analyze stores an offer under a random id, protect ties a
 * proof to that id, and apply wants both, each less than 300 s old, before it passes the stored
 * rows on. protect and apply both go through validate first. analyze, apply and restore clear the
 * offer and proof they share, so one offer reaches the owner's apply at most once.
 */
#include "velqora/services/tuning/network_preparation.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/errors.hpp"

namespace velqora::services::network_preparation {

namespace {

constexpr const char* BAD_ANALYSIS = "Resposta de análise de rede inválida.";
constexpr const char* EXPIRED = "A seleção de rede expirou. Analise novamente.";
constexpr const char* BAD_MODE = "Proteção inválida.";
constexpr const char* PROTECTED = "Proteção confirmada. Revise os interruptores e autorize a aplicação.";
constexpr const char* APPLY_CONSENT = "Autorize os ajustes selecionados antes de aplicar.";
constexpr const char* BAD_SELECTION = "Seleção de rede inválida.";
constexpr const char* UNPROTECTED = "Confirme a proteção desta seleção antes de aplicar.";
constexpr const char* RESTORE_CONSENT = "Autorize a restauração dos ajustes de rede.";

// The limit itself is outside: an age of 299.9 is fresh, 300 is expired. A negative age counts as
// expired too.
bool fresh(double age) { return age >= 0 && age < OFFER_SECONDS; }

// The result points into `rows`, so the caller must keep that list alive and unchanged while using
// it. Null means that no row has the id.
const Json* row_of(const Json& rows, const Json& id) {
    for (const auto& row : rows) {
        if (row.is_object() && row.value("id", Json()) == id) return &row;
    }
    return nullptr;
}

}  // namespace

// Experiments pass only with their prefix: "session:nagle" is allowed, while "nagle" alone is not.
// An id shorter than the prefix fails the comparison, so remove_prefix never cuts more than there
// is.
bool allowed(std::string_view id) {
    if (std::find(BASE.begin(), BASE.end(), id) != BASE.end()) return true;
    if (id.substr(0, SESSION_PREFIX.size()) != SESSION_PREFIX) return false;
    id.remove_prefix(SESSION_PREFIX.size());
    return std::find(NATIVE.begin(), NATIVE.end(), id) != NATIVE.end();
}

NetworkPreparation::NetworkPreparation(platform::Platform& platform, gaming_adjustments::GamingAdjustments& owner)
    : platform_(platform), owner_(owner) {}

double NetworkPreparation::now() { return platform_.clock().monotonic(); }

void NetworkPreparation::drop() {
    offer_.reset();
    proof_.reset();
}

Json NetworkPreparation::analyze() {
    const call_steps::Step step;
    // Dropping first means that an analysis that throws further down leaves no offer behind,
    // instead of an older one that could still be applied.
    drop();
    // Only the ids this build's catalogue holds: the journal refuses a name it does not know.
    Json base = Json::array();
    const auto catalogue = owner_.base().catalogue();
    for (const auto id : BASE) {
        if (catalogue && catalogue->spec(id)) base.push_back(std::string(id));
    }
    Json native = Json::array();
    for (const auto key : NATIVE) native.push_back(std::string(key));

    // An empty id list never reaches the owner; the answer then holds only the experiment rows.
    Json rows = base.empty() ? Json::array() : owner_.base().analyze(base);
    for (auto& row : owner_.tweaks().analyze(true, native)) rows.push_back(std::move(row));
    for (auto& row : rows) {
        const Json id = row.is_object() ? row.value("id", Json()) : Json();
        // One unexpected row discards the whole analysis, because apply later passes these rows to
        // the owner.
        if (!id.is_string() || !allowed(id.get_ref<const std::string&>())) throw AdjustmentError(BAD_ANALYSIS);
        row["default_enabled"] = false;
        row["recommended"] = false;
        row["optional"] = true;
    }
    // The rows are kept here as well as returned, so apply works from this copy and never takes
    // rows from its caller.
    offer_ = Offer{platform_.random().token(OFFER_BYTES), now(), rows};
    return Json{{"id", offer_->id}, {"rows", offer_->rows}, {"valid_seconds", static_cast<int>(OFFER_SECONDS)}};
}

Json NetworkPreparation::validate(const Json& offer_id) {
    if (!offer_ || !offer_id.is_string() || offer_id.get_ref<const std::string&>() != offer_->id ||
        !fresh(now() - offer_->at)) {
        throw AdjustmentError(EXPIRED);
    }
    return Json{{"id", offer_->id}, {"at", offer_->at}, {"rows", offer_->rows}};
}

Json NetworkPreparation::protect(const Json& offer_id, const Json& mode) {
    const call_steps::Step step;
    validate(offer_id);
    if (mode != "point" && mode != "backups") throw AdjustmentError(BAD_MODE);
    // The proof has its own time but does not extend the offer. With an offer made at 0 and a
    // proof at 200, apply at 350 fails in validate although the proof is only 150 s old.
    proof_ = Proof{offer_->id, now(), mode.get<std::string>()};
    return Json{{"protected", true}, {"mode", proof_->mode}, {"message", PROTECTED}};
}

Json NetworkPreparation::apply(const Json& offer_id, const Json& selected, const Json& consent,
                               const Authorize& authorize) {
    const call_steps::Step step;
    // 1 to 4.
    validate(offer_id);
    if (!jsonutil::is_exactly_true(consent)) throw AdjustmentError(APPLY_CONSENT);
    if (!selected.is_array() || selected.empty()) throw AdjustmentError(BAD_SELECTION);
    std::set<std::string> seen;
    for (const auto& item : selected) {
        // The insert reports false for an id already seen, so a repeated id refuses the whole
        // selection.
        if (!item.is_string() || !allowed(item.get_ref<const std::string&>()) ||
            !seen.insert(item.get<std::string>()).second) {
            throw AdjustmentError(BAD_SELECTION);
        }
    }
    if (!proof_ || proof_->id != offer_->id || !fresh(now() - proof_->at)) throw AdjustmentError(UNPROTECTED);
    // 5. Single use, whatever the owner answers.
    const Json rows = offer_->rows;
    // The rows had to be copied before this, since drop() destroys the offer that holds them.
    drop();
    user_adjustment_journal::ApplyOptions options;
    options.authorize = authorize;
    Json results = owner_.apply(rows, selected, options);
    // 6.
    for (auto& result : results) {
        // Only rows the owner reports as done get the restart mark; other results pass through
        // unchanged.
        if (!result.is_object() || result.value("status", Json()) != "done") continue;
        const Json* offered = row_of(rows, result.value("id", Json()));
        if (offered && jsonutil::is_exactly_true(offered->value("restart_required", Json()))) {
            result["restart_required"] = true;
        }
    }
    return results;
}

Json NetworkPreparation::restore(const Json& consent) {
    const call_steps::Step step;
    if (!jsonutil::is_exactly_true(consent)) throw AdjustmentError(RESTORE_CONSENT);
    std::vector<std::string> names;
    for (const auto& row : owner_.pending()) {
        const Json name = row.is_object() ? row.value("name", Json()) : Json();
        if (!name.is_string() || !allowed(name.get_ref<const std::string&>())) continue;
        // Several pending rows may carry the same name; each name is passed on once, in the order
        // first met.
        if (std::find(names.begin(), names.end(), name.get<std::string>()) == names.end()) {
            names.push_back(name.get<std::string>());
        }
    }
    // The offer describes the settings before the restoration, so it goes even when nothing is
    // pending.
    drop();
    if (names.empty()) return Json::array();
    return owner_.restore(names);
}

}  // namespace velqora::services::network_preparation
