/*
 * Joins three owners of adjustments behind one list of rows: base_ for plain names, tweaks_ for
 * "session:" names and services_, which may be null, for "service:" names. Analysis concatenates
 * their rows, and the caller hands those rows back as offers together with the selected names.
 * Applying checks the whole selection first, splits it by prefix and runs plain, session and
 * service names in that order, with a failure holding back the kinds after it. Restoring runs the
 * other way round. After a restart, resume_services pauses the chosen services again and confirms
 * that the recorded values still hold.
 */
#include "velqora/services/tuning/gaming_adjustments.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/tuning/windows_choice_catalog.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services::gaming_adjustments {

namespace {

auto log() { return logging::get("velqora.gaming"); }

constexpr const char* PAUSE_DESCRIPTION =
    "Interrompe este serviço enquanto o perfil estiver ativo. Pode indisponibilizar sua função; só é pausado se não "
    "houver dependências em uso. O serviço volta ao restaurar o perfil.";
constexpr const char* PAUSE_UNCONFIRMED = "Serviço não confirmado nesta instalação.";
constexpr const char* PAUSE_ALREADY_STOPPED = "Já está parado; preservado.";
constexpr const char* PAUSE_READY = "Pausa temporária; tipo de inicialização preservado.";
constexpr const char* PAUSE_START_CHANGED = "Inicialização alterada fora do Velqora; confira Restauração.";
constexpr const char* PAUSE_RUNNING_AGAIN =
    "Serviço voltou a funcionar. Pode pausar novamente; o original permanece salvo.";

constexpr const char* NOT_OFFERED = "Ajuste fora da proposta revisada.";
constexpr const char* PREVIOUS_UNCONFIRMED = "Etapa anterior não confirmada; confira Restauração antes de continuar.";
constexpr const char* WORKING = "Registrando original e conferindo a configuração.";
constexpr const char* SERVICES_MOVED = "Estado dos serviços mudou; analise novamente.";
constexpr const char* PAUSE_OR_DISABLE = "Escolha pausar temporariamente ou desativar o mesmo serviço, não as duas opções.";
constexpr const char* SERVICES_PENDING = "Serviços anteriores precisam de restauração.";
constexpr const char* PREFERENCE_MOVED = "Preferência mudou após reiniciar; confira Restauração.";
constexpr const char* EXPERIMENT_MOVED = "Experimento mudou após reiniciar; confira Restauração.";
constexpr const char* POWER_MIX =
    "Escolha a troca de plano ou os ajustes PCIe/USB/núcleos do plano atual. A troca de plano alteraria o destino "
    "revisado desses ajustes.";

// The prefix is the only thing that routes a name. One without either prefix goes to base_, so a
// row built here must carry its prefix in "id" to come back to the right owner.
constexpr std::string_view SESSION_PREFIX = "session:";
constexpr std::string_view SERVICE_PREFIX = "service:";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool same(const Json& a, const Json& b) { return journal::same_value(a, b); }

// Failures that leave the services without a snapshot instead of failing the analysis.
bool query_failure(const std::exception_ptr& error) {
    // Rethrowing sorts the failure by type. The three known kinds are logged and return true; for
    // anything else the answer is false and service_rows lets the exception continue.
    try {
        std::rethrow_exception(error);
    } catch (const AdjustmentError& e) {
        log()->warn("Consulta dos serviços não confirmada: {}", e.what());
        return true;
    } catch (const std::system_error& e) {
        log()->warn("Consulta dos serviços falhou: {}", e.what());
        return true;
    } catch (const platform::FsError& e) {
        log()->warn("Consulta dos serviços falhou: {}", e.what());
        return true;
    } catch (...) {
        return false;
    }
}

// A missing field or one that is not a list counts as not empty, so a snapshot that does not show
// the absence of dependents blocks the pause.
bool empty_list(const Json& snapshot, const char* field) {
    const auto it = snapshot.find(field);
    return it != snapshot.end() && it->is_array() && it->empty();
}

// A running service that can be stopped now without touching anything that depends on it.
bool pausable(const game_services::Service& service, const Json& snapshot) {
    const auto start = snapshot.value("start", Json());
    const auto can_stop = snapshot.find("can_stop");
    // Each condition needs positive evidence: a missing status, can_stop or start fails the test
    // just as a wrong value does. A start type other than Automatic or Manual, such as Disabled,
    // is refused too.
    if (snapshot.value("status", Json()) != "Running" || can_stop == snapshot.end() ||
        !jsonutil::is_exactly_true(*can_stop) || !empty_list(snapshot, "dependents") ||
        !empty_list(snapshot, "dependencies") || (start != "Automatic" && start != "Manual")) {
        return false;
    }
    // The print spooler must also have an empty queue. With jobs at 0 it can be paused; with jobs
    // at 2, or with no whole number there, it cannot.
    if (service.name != "Spooler") return true;
    const auto jobs = snapshot.find("jobs");
    return jobs != snapshot.end() && jsonutil::is_whole(*jobs) && same(*jobs, Json(0));
}

// The names of `selected` in order, split by their kind; AdjustmentError for anything but a list
// of texts.
struct Split {
    // The names keep their prefix here, because offers are looked up by the full id. Only the
    // service names are stripped, by bare, just before they go to services_.
    std::vector<std::string> plain;
    std::vector<std::string> session;
    std::vector<std::string> service;
};
Split split(const std::vector<std::string>& names) {
    Split out;
    for (const auto& name : names) {
        if (starts_with(name, SESSION_PREFIX)) {
            out.session.push_back(name);
        } else if (starts_with(name, SERVICE_PREFIX)) {
            out.service.push_back(name);
        } else {
            out.plain.push_back(name);
        }
    }
    return out;
}

// Every name must start with the prefix, since the cut is by length alone: "service:Spooler" loses
// 8 characters and gives "Spooler". A name shorter than the prefix would make substr throw.
std::vector<std::string> bare(const std::vector<std::string>& names, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(n.substr(prefix.size()));
    return out;
}

// Starting from an array makes an empty input give an empty list and not null.
Json list_of(const std::vector<std::string>& names) {
    Json out = Json::array();
    for (const auto& n : names) out.push_back(n);
    return out;
}

void append(Json& to, const Json& rows) {
    for (const auto& row : rows) to.push_back(row);
}

}  // namespace

// Without a plan switch there is nothing to compare. Items that are not text are passed over here;
// preflight refuses them through offered_names.
void validate_power_mix(const Json& selected, bool plan_switch) {
    if (!selected.is_array() || !plan_switch) return;
    for (const auto& item : selected) {
        if (!item.is_string()) continue;
        const std::string& name = item.get_ref<const std::string&>();
        // POWER() holds keys without the prefix, so the name is cut before the lookup. One match
        // is enough to refuse the selection.
        if (starts_with(name, SESSION_PREFIX) && session_tweaks::POWER().contains(name.substr(SESSION_PREFIX.size()))) {
            throw AdjustmentError(POWER_MIX);
        }
    }
}

// Only services may be null, and its uses are guarded. The other two are dereferenced without a
// check, so both must be given.
GamingAdjustments::GamingAdjustments(std::shared_ptr<UserAdjustments> base,
                                     std::shared_ptr<session_tweaks::SessionTweaks> tweaks,
                                     std::shared_ptr<game_services::GameServices> services)
    : base_(std::move(base)), tweaks_(std::move(tweaks)), services_(std::move(services)) {}

// Service rows leave with the prefixed name taken from the journal record of the same id, so that
// restore can route them back to services_. A row whose id matches no record keeps what it had.
Json GamingAdjustments::extra_pending() {
    Json out = tweaks_->pending();
    if (!services_) return out;
    const Json records = services_->read().at("records");
    for (const auto& row : services_->pending()) {
        Json copy = row;
        for (const auto& record : records) {
            if (record.value("id", Json()) == row.value("id", Json())) {
                copy["name"] = std::string(SERVICE_PREFIX) + record.at("name").get<std::string>();
            }
        }
        out.push_back(std::move(copy));
    }
    return out;
}

Json GamingAdjustments::pending() {
    Json out = base_->pending();
    append(out, extra_pending());
    return out;
}

// Gives one row per entry of SERVICES in every case, even with no services_ or after a failed
// query; without a snapshot the row stays "unavailable".
Json GamingAdjustments::service_rows() {
    Json snapshots = Json::object();
    Json held = Json::object();  // service name -> its record not restored
    if (services_) {
        std::vector<std::string> names;
        for (const auto& s : game_services::SERVICES) names.emplace_back(s.name);
        try {
            // One query covers all the services. An answer that is not an object is dropped, which
            // leaves every service unknown.
            const Json answer = services_->backend().query_many(names);
            if (answer.is_object()) snapshots = answer;
        } catch (...) {
            if (!query_failure(std::current_exception())) throw;
        }
        // This read stands outside the try, so a journal that cannot be read fails the analysis,
        // unlike a failed query.
        const Json journal = services_->read();
        for (const auto& record : journal.at("records")) {
            // The map is keyed by service name, so when a service has several records not yet
            // restored, the last one in the journal counts.
            if (record.value("state", Json()) != "restored") held[record.at("name").get<std::string>()] = record;
        }
    }

    Json rows = Json::array();
    for (const auto& service : game_services::SERVICES) {
        const std::string name(service.name);
        const auto found = snapshots.find(name);
        const bool known = found != snapshots.end() && found->is_object();
        Json row = Json::object();
        row["id"] = std::string(SERVICE_PREFIX) + name;
        row["title"] = "Pausar " + std::string(service.title);
        // The cautious state is the default, and only a snapshot can change it below. A running
        // service that pausable refuses therefore stays "unavailable" and cannot be selected.
        row["status"] = "unavailable";
        // The whole snapshot travels with the offer, because apply compares it with a fresh query
        // before pausing anything.
        row["before"] = known ? *found : Json();
        row["description"] = PAUSE_DESCRIPTION;
        row["optional"] = true;
        row["manual_only"] = true;
        row["requires_admin"] = true;
        // A pause is never pre-marked or recommended by the analysis; it has to be chosen by hand.
        row["recommended"] = false;
        row["default_enabled"] = false;
        row["message"] = PAUSE_UNCONFIRMED;
        if (known) {
            const Json& snapshot = *found;
            if (snapshot.value("status", Json()) == "Stopped") {
                row["status"] = "already";
                row["message"] = PAUSE_ALREADY_STOPPED;
            } else if (pausable(service, snapshot)) {
                row["status"] = "ready";
                row["message"] = PAUSE_READY;
            }
            // A pause still held: its start type must be the one recorded at the pause.
            const auto record = held.find(name);
            if (record != held.end()) {
                // This overrides the status set above, even "already". With "Automatic" recorded
                // and "Manual" found, the row becomes "pending", which offered_names refuses. With
                // the same start type, a service that runs again stays "ready" and gets another
                // message, and a stopped one stays "already".
                if (!same(snapshot.value("start", Json()), record->value("start", Json()))) {
                    row["status"] = "pending";
                    row["message"] = PAUSE_START_CHANGED;
                } else if (row["status"] == "ready") {
                    row["message"] = PAUSE_RUNNING_AGAIN;
                }
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The callback first goes to tweaks_->analyze and is then called once more here, with the session
// rows and the service rows together.
Json GamingAdjustments::analyze_extra(const Progress& on_progress) {
    Json rows = tweaks_->analyze(true, Json(), on_progress);
    append(rows, service_rows());
    if (on_progress) on_progress(rows);
    return rows;
}

// The filter runs after the full analysis, so asking for fewer names does not shorten the work.
// Rows keep the order of the analysis, not that of names; unknown names are dropped silently, and
// an empty list gives no rows, while no list gives them all.
Json GamingAdjustments::analyze(const std::optional<std::vector<std::string>>& names) {
    Json rows = base_->analyze();
    append(rows, analyze_extra());
    if (!names) return rows;
    Json out = Json::array();
    for (auto& row : rows) {
        const auto id = row.find("id");
        if (id != row.end() && id->is_string() &&
            std::find(names->begin(), names->end(), id->get_ref<const std::string&>()) != names->end()) {
            out.push_back(std::move(row));
        }
    }
    return out;
}

namespace {

// Returns the first row with that id, or null. The pointer refers into offers, so it is valid only
// while that Json lives unchanged.
const Json* offer_of(const Json& offers, const std::string& name) {
    if (!offers.is_array()) return nullptr;
    for (const auto& offer : offers) {
        if (offer.is_object() && offer.value("id", Json()) == name) return &offer;
    }
    return nullptr;
}

// The selected names, each a ready row of `offers`.
std::vector<std::string> offered_names(const Json& offers, const Json& selected) {
    // The selection passes as a whole or not at all: one item that is not text, has no offer or is
    // not "ready" refuses everything. An "already" row is refused as well. Order and repeated
    // names are kept.
    if (!selected.is_array()) throw AdjustmentError(NOT_OFFERED);
    std::vector<std::string> names;
    for (const auto& item : selected) {
        if (!item.is_string()) throw AdjustmentError(NOT_OFFERED);
        const Json* offer = offer_of(offers, item.get<std::string>());
        if (!offer || offer->value("status", Json()) != "ready") throw AdjustmentError(NOT_OFFERED);
        names.push_back(item.get<std::string>());
    }
    return names;
}

}  // namespace

void GamingAdjustments::preflight(const Json& offers, const Json& selected) {
    const std::vector<std::string> names = offered_names(offers, selected);
    // A Windows choice that disables a service and the temporary pause of that service undo
    // each other's reviewed state.
    for (const auto& name : names) {
        // The catalogue is asked with the bare key for session names; plain and service names are
        // looked up as they are.
        const std::string_view key =
            starts_with(name, SESSION_PREFIX) ? std::string_view(name).substr(SESSION_PREFIX.size()) : name;
        const Json* row = windows_choice_catalog::spec(key);
        if (!row || !row->contains("exclusive_with")) continue;
        // Peers are compared with the selected names in full, so a peer that is a pause must be
        // written in the catalogue with its "service:" prefix to be found.
        for (const auto& peer : (*row)["exclusive_with"]) {
            if (std::find(names.begin(), names.end(), peer.get<std::string>()) != names.end()) {
                throw AdjustmentError(PAUSE_OR_DISABLE);
            }
        }
    }
    session_tweaks::refuse_exclusive_together(names);
    // tweaks_ is consulted only when a session name is present, yet it receives the complete
    // selection and not just its own part.
    if (!split(names).session.empty()) tweaks_->preflight(names);
}

Json GamingAdjustments::apply(const Json& offers, const Json& selected, const ApplyOptions& options) {
    // An empty function would throw when called, so a no-op takes its place before it is passed on
    // to the three owners.
    const Authorize authorize = options.authorize ? options.authorize : Authorize([] {});
    // Nothing has been written at this point, so a refusal leaves as an exception. Later refusals
    // caught as UserError become "failed" rows, because earlier steps may already be in effect and
    // the caller needs their results.
    preflight(offers, selected);
    const std::vector<std::string> names = offered_names(offers, selected);
    const Split parts = split(names);
    const auto title_of = [&](const std::string& name) {
        // The lookup cannot give null here, because each name passed offered_names against the
        // same offers.
        const Json title = offer_of(offers, name)->value("title", Json());
        return title.is_string() ? title.get<std::string>() : name;
    };
    const auto emit = [&](const Json& row) {
        if (options.on_result) options.on_result(row);
    };
    const auto make_row = [&](const std::string& name, const char* status, const std::string& message) {
        return Json{{"id", name}, {"title", title_of(name)}, {"status", status}, {"message", message}};
    };
    Json results = Json::array();
    // The session names from `session` on, then the services, paused: rows returned only, as the
    // rows paused after a failed plain name are.
    const auto pause_rest = [&](std::size_t session) {
        // With three session names and a failure at index 1, the call is pause_rest(2): the third
        // name and all the services come back as "not_run".
        for (std::size_t i = session; i < parts.session.size(); ++i) {
            results.push_back(make_row(parts.session[i], "not_run", PREVIOUS_UNCONFIRMED));
        }
        for (const auto& name : parts.service) results.push_back(make_row(name, "not_run", PREVIOUS_UNCONFIRMED));
    };

    if (!parts.plain.empty()) {
        // The copy keeps the caller's callbacks and only fills in authorize. The rows returned by
        // the base are not emitted again below, so reporting them is left to the base.
        ApplyOptions base_options = options;
        base_options.authorize = authorize;
        try {
            results = base_->apply(offers, list_of(parts.plain), base_options);
        } catch (const UserError& e) {
            // Refused before the base wrote anything; the earlier parts of a batch may have.
            for (const auto& name : parts.plain) {
                // The exception covers the whole call, so every plain name gets the same message
                // in its own row.
                Json failed = make_row(name, "failed", e.what());
                emit(failed);
                results.push_back(std::move(failed));
            }
            pause_rest(0);
            return results;
        }
        // One such row is enough to hold back all session and service names. Other statuses, for
        // example "already", let the run go on.
        const bool unconfirmed = std::any_of(results.begin(), results.end(), [](const Json& row) {
            const Json status = row.value("status", Json());
            return status == "failed" || status == "not_run" || status == "error";
        });
        if (unconfirmed) {
            pause_rest(0);
            return results;
        }
    }

    for (std::size_t i = 0; i < parts.session.size(); ++i) {
        const std::string& name = parts.session[i];
        if (options.on_start) options.on_start(make_row(name, "working", WORKING));
        try {
            // Each name goes in a call of its own, so a failure belongs to exactly one name and
            // the rows of the names before it have already been emitted.
            for (const auto& done : tweaks_->apply(offers, Json::array({name}), authorize)) {
                emit(done);
                results.push_back(done);
            }
        } catch (const UserError& e) {
            // The names before it stay applied and recorded; its own record, when one was made,
            // is in Restauração.
            Json failed = make_row(name, "failed", e.what());
            emit(failed);
            results.push_back(std::move(failed));
            pause_rest(i + 1);
            return results;
        }
    }

    if (!parts.service.empty()) {
        try {
            // Only a ready offer gets here, and without a services journal no service row is ready.
            if (!services_) throw AdjustmentError(NOT_OFFERED);
            const std::vector<std::string> services = bare(parts.service, SERVICE_PREFIX);
            // Time may have passed since the analysis, so the state is read again right before the
            // pause.
            const Json now = services_->backend().query_many(services);
            for (std::size_t i = 0; i < services.size(); ++i) {
                const Json current = now.is_object() ? now.value(services[i], Json()) : Json();
                // Any difference stops all the selected services, not just the one that moved. If
                // start was "Manual" in the offer and is "Automatic" now, none is paused. A
                // service missing from the answer reads as null, which cannot match the snapshot
                // of a ready row.
                if (!same(current, offer_of(offers, parts.service[i])->value("before", Json()))) {
                    throw AdjustmentError(SERVICES_MOVED);
                }
            }
            for (const auto& done : services_->apply(services, authorize)) {
                emit(done);
                results.push_back(done);
            }
        } catch (const UserError& e) {
            // The services go together: a pause already made keeps its record in Restauração.
            for (const auto& name : parts.service) {
                Json failed = make_row(name, "failed", e.what());
                emit(failed);
                results.push_back(std::move(failed));
            }
        }
    }
    return results;
}

Json GamingAdjustments::restore(const std::optional<std::vector<std::string>>& selected) {
    Json results = Json::array();
    if (!selected) {
        // The order is the reverse of apply: services first, then session tweaks, then the user
        // adjustments.
        if (services_) append(results, services_->restore(std::nullopt));
        append(results, tweaks_->restore());
        append(results, base_->restore());
        return results;
    }
    const Split parts = split(*selected);
    if (services_ && !parts.service.empty()) {
        const std::vector<std::string> names = bare(parts.service, SERVICE_PREFIX);
        std::vector<std::string> ids;
        const Json journal = services_->read();
        // services_->restore takes record ids, so the names are translated through the journal,
        // the reverse of the renaming in extra_pending. Records already restored are skipped, and
        // a name with two open records yields both ids.
        for (const auto& record : journal.at("records")) {
            if (record.value("state", Json()) == "restored") continue;
            const Json name = record.value("name", Json());
            if (name.is_string() && std::find(names.begin(), names.end(), name.get<std::string>()) != names.end()) {
                ids.push_back(record.at("id").get<std::string>());
            }
        }
        // Names without an open record leave ids empty, and then no call is made.
        if (!ids.empty()) append(results, services_->restore(ids));
    }
    // Session names are passed with their prefix, unlike the service names above. The checks for
    // empty lists keep an owner with nothing selected from being called.
    if (!parts.session.empty()) append(results, tweaks_->restore(parts.session));
    if (!parts.plain.empty()) append(results, base_->restore(parts.plain));
    return results;
}

bool GamingAdjustments::needs_restart() {
    std::vector<std::string> keys;
    for (const auto& record : tweaks_->pending()) {
        // Only a literal true counts; a missing field or another value means the record needs no
        // restart.
        if (jsonutil::is_exactly_true(record.value("restart_required", Json()))) {
            keys.push_back(tweaks_->restart_key(record.at("key").get<std::string>()));
        }
    }
    // With no such record the answer is no, without asking the restart tracker.
    if (keys.empty()) return false;
    return tweaks_->restart().pending_apply(keys, platform::path::parent(tweaks_->path()));
}

Json GamingAdjustments::resume_services(const Json& selected, const Authorize& authorize) {
    std::vector<std::string> services;
    // A selection that is not a list is treated as empty: no service is paused, but the checks on
    // recorded values below still run.
    if (selected.is_array()) {
        for (const auto& item : selected) {
            if (item.is_string() && starts_with(item.get_ref<const std::string&>(), SERVICE_PREFIX)) {
                services.push_back(item.get<std::string>().substr(SERVICE_PREFIX.size()));
            }
        }
    }
    Json results = Json::array();
    if (!services.empty() && services_) {
        // Every held pause is restored first, not just the chosen ones, so that the new pause
        // records the original state and not the paused one. If something remains pending, nothing
        // is paused again.
        services_->restore(std::nullopt);
        if (!services_->pending().empty()) throw AdjustmentError(SERVICES_PENDING);
        results = services_->apply(services, authorize ? authorize : Authorize([] {}));
    }
    // A read that throws counts as a changed value: the reason is logged and the caller raises its
    // own error, so an unreadable setting is never taken as confirmed.
    const auto holds = [](const std::function<Json()>& read, const Json& after) {
        try {
            return same(read(), after);
        } catch (const std::exception& e) {
            log()->warn("Leitura após reiniciar não confirmada: {}", e.what());
            return false;
        }
    };
    // The results are returned only if each pending record still has its "after" value, first for
    // the user adjustments and then for the session tweaks. The first mismatch ends the check.
    for (const auto& record : base_->pending()) {
        const std::string name = record.at("name").get<std::string>();
        if (!holds([&] { return base_->backend().read(name); }, record.at("after"))) {
            throw AdjustmentError(PREFERENCE_MOVED);
        }
    }
    for (const auto& record : tweaks_->pending()) {
        const std::string key = record.at("key").get<std::string>();
        // Kept in a local because read receives its address, which must stay valid during the
        // call.
        const Json after = record.at("after");
        if (!holds([&] { return tweaks_->backend().read(key, &after); }, after)) throw AdjustmentError(EXPERIMENT_MOVED);
    }
    return results;
}

// Goes to tweaks_ alone, so user adjustments and paused services stay as they are.
Json GamingAdjustments::release_power() { return tweaks_->restore(std::nullopt, true); }

}  // namespace velqora::services::gaming_adjustments
