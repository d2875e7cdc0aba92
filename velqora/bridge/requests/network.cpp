// Network: the diagnosis, the current connection, apps that use the network, DNS, connection
// options and the address.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/recovery/capture_permissions.hpp"
#include "velqora/services/recovery/network_dns.hpp"
#include "velqora/services/recovery/restore_point.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/tuning/gaming_adjustments.hpp"
#include "velqora/services/tuning/network_analysis.hpp"
#include "velqora/services/tuning/network_assistance.hpp"
#include "velqora/services/tuning/network_connection.hpp"
#include "velqora/services/tuning/network_preparation.hpp"
#include "velqora/services/tuning/network_renew.hpp"
#include "velqora/state/journal.hpp"

namespace velqora {

namespace {

// Compared with each tuning row's title in network_analysis, so it has to match that title
// exactly. A row with another title is passed over and keeps its own status.
constexpr const char* QOS_ROW = "QoS por sessão";
constexpr const char* QOS_UNAVAILABLE = "Indisponível nesta edição";

// Seconds on the monotonic clock. The bound is exclusive: an offer aged 299.9 s still counts, one
// aged 300.0 s does not.
constexpr double DNS_OFFER_S = 300.0;
constexpr std::size_t DNS_OFFER_BYTES = 24;
constexpr const char* BAD_PROVIDER = "Provedor inválido.";
constexpr const char* DNS_RECORDED = "Há uma alteração DNS registrada. Restaure-a antes de escolher outro provedor.";
constexpr const char* DNS_OFFER_INVALID = "Confirmação de DNS inválida ou expirada.";
constexpr const char* DNS_MOVED = "O DNS mudou depois da análise; confira novamente.";
constexpr const char* DNS_ACTIVE_DIFFERS =
    "O DNS da conexão ativa não corresponde à proposta. Atualize a rede e confira Restauração.";
constexpr const char* DNS_ALREADY = "O DNS solicitado já estava configurado e foi conferido novamente.";
constexpr const char* DNS_UNCONFIRMED =
    "DNS da conexão ativa não confirmado após aplicar. Confira Restauração; nenhum sucesso foi presumido.";

constexpr const char* PROTECT_CONSENT = "Confirme a proteção da seleção de rede.";
constexpr const char* BAD_PROTECTION = "Proteção inválida.";
constexpr const char* POINT_RUNNING = "Aguarde o ponto em andamento.";
constexpr const char* POINT_UNCONFIRMED = "Ponto não confirmado. Você pode tentar novamente ou escolher backups individuais.";
constexpr const char* OPTIONS_APPLIED =
    "Confira os resultados. Ajustes que exigem reinício só entram em vigor após reiniciar.";
constexpr const char* OPTIONS_RESTORED =
    "Restauração conferida. Veja os resultados; alguns ajustes exigem reiniciar também para restaurar.";

// The analysis with the session QoS test's availability. This edition has no per-session QoS
// service, so the test is never offered, however many replies came back.
Json network_analysis(DesktopAPI& api, const Json& target, const Json& options) {
    // The analysis comes first because the lines below overwrite fields of its result. Everything
    // else it returned goes to the caller unchanged.
    Json result = api.network().analyze(target, options);
    const bool available = false;
    const std::string reason;
    result["qos_available"] = available;
    result["qos_reason"] = reason;
    // A missing field counts as false, and the analysis's own yes is not enough: with `available`
    // false this is false whatever came back.
    result["can_test_qos"] = result.value("can_test_qos", Json(false)) == Json(true) && available;
    if (!available) {
        for (auto& row : result["tuning"]) {
            if (row.value("title", "") != QOS_ROW) continue;
            row["status"] = QOS_UNAVAILABLE;
            // Without a sentence of the QoS service the row keeps its own.
            if (!reason.empty()) row["reason"] = reason;
        }
    }
    return result;
}

Json current_network(DesktopAPI& api) {
    // One reading serves both the list and the choice of the active row, so `interfaces` and
    // `active` can't describe different moments. When no row is selected, `active` is null and
    // `route_source` is still reported.
    const Json rows = services::network_connection::read_configuration(api.platform(), api.tracking());
    const services::network_connection::Selection selection = services::network_connection::selected_connection(rows);
    return Json{{"interfaces", rows}, {"active", selection.row ? *selection.row : Json()}, {"route_source", selection.source}};
}

// A negative age is refused as well, so a start time later than now never passes as recent.
bool fresh(double age) { return age >= 0 && age < DNS_OFFER_S; }

// The bridge's authorize hook: called before each write, it accepts.
void accept_write() {}

// Finds a provider by exact, case-sensitive name. Null covers both an argument that isn't a string
// and an unknown name, so the caller has one refusal for both. The pointer leads into the
// PROVIDERS table and is not owned by the caller.
const services::network_dns::Provider* provider_of(const Json& id) {
    if (!id.is_string()) return nullptr;
    for (const auto& provider : services::network_dns::PROVIDERS) {
        if (provider.name == id.get_ref<const std::string&>()) return &provider;
    }
    return nullptr;
}

// The DNS provider choice: one offer at a time, for 300 s, consumed by its apply even when the
// apply then fails.
class DnsChoice {
public:
    explicit DnsChoice(DesktopAPI& api) : api_(api) {}

    // Checks the provider, then the pending records, then analyses that provider's single key, and
    // stores the offer last. A refusal at an earlier step therefore leaves a previous offer as it
    // was, while a success replaces it and its id stops working.
    Json prepare(const Json& provider_id) {
        const call_steps::Step step;
        const auto* provider = provider_of(provider_id);
        if (!provider) throw UserError(BAD_PROVIDER);
        auto& tweaks = api_.profile_session().tweaks();
        // One pending record with a DNS key is enough to stop here, so a second DNS change is not
        // stacked on one that still has to be restored. Records without a string key are skipped.
        for (const auto& record : tweaks.pending()) {
            const Json key = record.value("key", Json());
            if (key.is_string() && services::network_dns::owns(key.get_ref<const std::string&>())) {
                throw AdjustmentError(DNS_RECORDED);
            }
        }
        // The analysis is limited to one key, so exactly one object row is expected. Any other
        // shape is treated as an internal error, not as something the user can correct.
        const Json rows = tweaks.analyze(true, Json::array({std::string(provider->key)}));
        if (rows.size() != 1 || !rows[0].is_object()) throw InternalError("DNS analysis without its row");
        const Json& row = rows[0];
        const Json status = row.value("status", Json());
        // "already" is accepted beside "ready" because apply can confirm a setting that needs no
        // write. For any other status the row's own message becomes the refusal.
        if (status != "ready" && status != "already") throw AdjustmentError(row.value("message", std::string()));
        // The whole row is kept because apply later needs its id, title, status, target and before
        // values. The page sends back only the offer id, so what gets applied is the row analysed
        // here.
        offer_ = Offer{api_.platform().random().token(DNS_OFFER_BYTES), now(), std::string(provider->key), row};
        return Json{{"id", offer_->id}, {"provider", std::string(provider->title)}, {"row", row}};
    }

    // Takes the stored offer, then either confirms a setting that was already in place or writes
    // the row. Both paths end in active_dns, so `verified_dns` is what was read back, not what was
    // requested.
    Json apply(const Json& offer_id, const Json& consent) {
        const call_steps::Step step;
        // The test for a stored offer stands before the reads of `offer_->id` and `offer_->at`,
        // which need one. With an offer made at 1000.0, a call at 1299.9 passes and one at 1300.0
        // is refused. A refusal here does not consume the offer, so a wrong id can be followed by
        // the right one.
        if (!jsonutil::is_exactly_true(consent) || !offer_ || !offer_id.is_string() ||
            offer_id.get_ref<const std::string&>() != offer_->id || !fresh(now() - offer_->at)) {
            throw UserError(DNS_OFFER_INVALID);
        }
        // The offer is taken before any check or write that can throw, so the same id can't be
        // used twice. Moving the content out leaves the optional still engaged; the reset is what
        // empties it.
        const Offer offer = std::move(*offer_);
        offer_.reset();
        auto& tweaks = api_.profile_session().tweaks();
        auto& backend = tweaks.backend();
        // Refers into the local `offer`, which lives until the method returns, so it stays valid
        // after `offer_` is reset.
        const Json& target = offer.row.at("target");
        // Nothing is written on this path. The setting is read again because up to 300 s may have
        // passed since the analysis, and a value that no longer equals the target refuses the
        // request.
        if (offer.row.value("status", Json()) == "already") {
            backend.check(offer.key);
            const Json before = offer.row.at("before");
            if (!journal::same_value(target, backend.read(offer.key, &before))) throw AdjustmentError(DNS_MOVED);
            const Json active = active_dns(offer.key, target, DNS_ACTIVE_DIFFERS);
            return Json{{"results", Json::array({Json{{"title", offer.row.value("title", Json())},
                                                      {"status", "already"},
                                                      {"message", DNS_ALREADY}}})},
                        {"verified_dns", active}};
        }
        // Passes one row and selects it by its own id, so this call can change only the setting
        // that was offered.
        const Json results = tweaks.apply(Json::array({offer.row}), Json::array({offer.row.at("id")}), accept_write);
        // The write has already been requested by now, so a mismatch gets its own message, which
        // sends the user to the restore page and claims no success.
        const Json active = active_dns(offer.key, target, DNS_UNCONFIRMED);
        return Json{{"results", results}, {"verified_dns", active}};
    }

private:
    struct Offer {
        std::string id;
        double at = 0;
        std::string key;
        Json row;
    };
    // Monotonic time, so changing the system clock neither extends nor ends an offer.
    double now() { return api_.platform().clock().monotonic(); }

    // The DNS of the active route's adapter, which must be `target`: a reading that fails (the
    // route moved to a virtual adapter, or to none) is no confirmation either.
    Json active_dns(const std::string& key, const Json& target, const char* otherwise) {
        Json active;
        try {
            // Reads with no earlier state, unlike the recheck in apply, which passes `before`.
            // Only a UserError is turned into the caller's message; other exceptions go up
            // unchanged.
            active = api_.profile_session().tweaks().backend().read(key, nullptr);
        } catch (const UserError&) {
            throw AdjustmentError(otherwise);
        }
        if (!journal::same_value(target, active)) throw AdjustmentError(otherwise);
        return active;
    }

    DesktopAPI& api_;
    // Empty until prepare succeeds, and empty again once apply has accepted the id.
    std::optional<Offer> offer_;
};

// Consent, offer and mode are all checked before a restore point is considered, so an invalid
// request can't start one. The protection is recorded with the options service last, after the
// point step has returned.
Json protect_network_options(DesktopAPI& api, const Json& offer_id, const Json& mode, const Json& consent) {
    const call_steps::Step step;
    if (!jsonutil::is_exactly_true(consent)) throw AdjustmentError(PROTECT_CONSENT);
    auto& options = api.connection_options();
    options.validate(offer_id);
    if (mode != "point" && mode != "backups") throw AdjustmentError(BAD_PROTECTION);
    if (mode == "point") {
        if (api.restore_point().busy()) throw AdjustmentError(POINT_RUNNING);
        // A recent session point is reused: with any seconds left on it, no new one is created. An
        // exception from the creation skips the protect call below.
        if (api.recent_point_seconds() == 0) api.create_session_point(POINT_UNCONFIRMED);
    }
    return options.protect(offer_id, mode);
}

// Consent is handed to the service, not tested here. `restart_required` sums up the rows: one row
// with exactly true sets it, while missing values and an empty result list leave it false.
Json apply_network_options(DesktopAPI& api, const Json& offer_id, const Json& selected, const Json& consent) {
    const Json results = api.connection_options().apply(offer_id, selected, consent, accept_write);
    const bool restart = std::any_of(results.begin(), results.end(), [](const Json& row) {
        return jsonutil::is_exactly_true(row.value("restart_required", Json()));
    });
    return Json{{"results", results}, {"restart_required", restart}, {"message", OPTIONS_APPLIED}};
}

// `_network_renew`: the address renewal, made on the first request and kept.
class Renewal {
public:
    explicit Renewal(DesktopAPI& api) : api_(api) {}
    Json renew(const Json& consent) {
        // Built on the first call, so a session that never renews its address never creates the
        // service. Later calls use the same object.
        if (!service_) {
            service_ = std::make_unique<services::network_renew::NetworkRenew>(
                api_.platform(), api_.platform().elevated_scripts(), api_.tracking());
        }
        return service_->renew(consent);
    }

private:
    DesktopAPI& api_;
    std::unique_ptr<services::network_renew::NetworkRenew> service_;
};

}  // namespace

// The handlers run after this function has returned, so they capture references only to the api
// and to objects handed to `family.keep`. A reference to a local object would dangle.
void register_network_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    // A change in the lock's sense (refused at once while another runs, the overview made stale)
    // that changes nothing on the machine: counts_as_change leaves it out by name.
    family.locked(LockKind::change, "network_analysis",
                  {{"target", ArgKind::any, "cloudflare"}, {"options", ArgKind::any, nullptr}},
                  [&api](const Json& args) { return network_analysis(api, args[0], args[1]); });
    family.locked(LockKind::read_only, "current_network", {}, [&api](const Json&) { return current_network(api); });
    family.locked(LockKind::change, "flush_dns", {{"consent", ArgKind::any, false}},
                  [&api](const Json& args) { return api.dns().flush(args[0]); });

    // Preparing analyses only (counts_as_change leaves it out by name); applying writes.
    DnsChoice& dns = family.keep<DnsChoice>(api);
    // Both DNS handlers share one DnsChoice. That is how apply finds the offer prepare stored;
    // separate objects would make each confirmation fail.
    family.locked(LockKind::change, "prepare_network_dns", {{"provider", ArgKind::any}},
                  [&dns](const Json& args) { return dns.prepare(args[0]); });
    family.locked(LockKind::change, "apply_network_dns", {{"offer_id", ArgKind::any}, {"consent", ArgKind::any, false}},
                  [&dns](const Json& args) { return dns.apply(args[0], args[1]); });

    // The option requests work on an offer id: protect validates it and records the mode, and
    // apply passes it on with the user's selection.
    family.locked(LockKind::change, "analyze_network_options", {},
                  [&api](const Json&) { return api.connection_options().analyze(); });
    family.locked(LockKind::read_only, "protect_network_options",
                  {{"offer_id", ArgKind::any}, {"mode", ArgKind::any}, {"consent", ArgKind::any, false}},
                  [&api](const Json& args) { return protect_network_options(api, args[0], args[1], args[2]); });
    family.locked(LockKind::change, "apply_network_options",
                  {{"offer_id", ArgKind::any}, {"selected", ArgKind::any}, {"consent", ArgKind::any, false}},
                  [&api](const Json& args) { return apply_network_options(api, args[0], args[1], args[2]); });
    // The rows of the restore are returned as they are, beside a fixed message that asks the user
    // to check them.
    family.locked(LockKind::change, "restore_network_options", {{"consent", ArgKind::any, false}}, [&api](const Json& args) {
        return Json{{"results", api.connection_options().restore(args[0])}, {"message", OPTIONS_RESTORED}};
    });

    Renewal& renewal = family.keep<Renewal>(api);
    family.locked(LockKind::change, "renew_network_ip", {{"consent", ArgKind::any, false}},
                  [&renewal](const Json& args) { return renewal.renew(args[0]); });

    // The scan only replaces the review's offers; closing sends the requests.
    family.locked(LockKind::read_only, "scan_network_apps", {}, [&api](const Json&) { return api.network_apps().scan(); });
    family.locked(LockKind::change, "close_network_apps", {{"offers", ArgKind::any}, {"consent", ArgKind::any, false}},
                  [&api](const Json& args) { return api.network_apps().close(args[0], args[1]); });
}

}  // namespace velqora
