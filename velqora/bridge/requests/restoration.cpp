// Restoration: what is recorded, what to restore, and the conflicts a restoration found.
//
// `inspect_restore` is the page's read of everything recorded: each read is guarded, so a journal
// that cannot be read only adds its warning and the rest of the page is still built. `restore`
// restores a selection of the page's choices, or everything; `prepare_profile_session` restores
// what an earlier preparation left before a game profile is armed. `review_restore_conflicts` is
// the overview a restoration that found values changed outside the program opens: the game
// conflicts, the Windows values that are only reported, the other choices and the open
// launchers, each part read on its own.
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/game_conflicts.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"
#include "velqora/services/tuning/user_adjustments.hpp"
#include "velqora/state/journal.hpp"
#include "velqora/services/recovery/exit_restore_report.hpp"
#include "velqora/services/tuning/power_adjustment.hpp"

namespace velqora {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.web"); }

constexpr const char* UNCONFIRMED_FORM = "Formato do registro não pôde ser confirmado. Preserve o backup.";
constexpr const char* POWER_ERROR = "Plano de energia não pôde ser conferido.";
constexpr const char* NO_RESTORE_CONSENT = "Confirme a restauração dos ajustes originais.";
constexpr const char* LAUNCHERS_UNCHECKED = "Não foi possível conferir launchers abertos; tente novamente.";
constexpr const char* WINDOWS_CHANGED = "Valor alterado após a aplicação. Preservado; não será sobrescrito automaticamente.";
constexpr const char* WINDOWS_INCOMPLETE = "Leitura dos ajustes do Windows incompleta. Registro preservado.";
constexpr const char* PENDING_INCOMPLETE = "A lista de outras pendências está incompleta. Confira os logs e a Restauração.";
constexpr const char* NO_PREPARE_CONSENT = "Autorize restaurar a preparação anterior antes de configurar o perfil.";
// A selection names up to 512 route identifiers: room for a list beyond that, so that the request's
// own check answers it rather than the body limit.
constexpr BodyLimit SELECTION_LIMIT{262144, 2048};

// The scopes an earlier preparation of a profile leaves.
const std::set<std::string>& prepared_scopes() {
    static const std::set<std::string> scopes = {"automatic",       "power",      "manual",       "startup",
                                                 "profile_session", "game_focus", "game_services"};
    return scopes;
}
// The owners whose records must all be restored before a profile is armed (with the power plan).
constexpr RestoreOrder PREPARED_OWNERS[] = {RestoreOrder::profile_automation, RestoreOrder::user_adjustments,
                                            RestoreOrder::startup,            RestoreOrder::profile_extras,
                                            RestoreOrder::game_focus,         RestoreOrder::game_services};

// Each pair (owner, message) once, where it was first met.
Json distinct_warnings(const Json& warnings) {
    Json out = Json::array();
    std::set<std::pair<std::string, std::string>> seen;
    for (const Json& w : warnings) {
        if (seen.emplace(w.value("owner", std::string()), w.value("message", std::string())).second) out.push_back(w);
    }
    return out;
}

std::string owner_label(const RestoreOwner& owner) { return owner.label.empty() ? owner.title : owner.label; }

bool restored(const Json& row) {
    const Json status = row.is_object() ? row.value("status", Json()) : Json();
    return status == "done" || status == "already";
}

class Inspection {
public:
    explicit Inspection(DesktopAPI& api) : api_(api) {}

    Json run() {
        // 1. The startup journal is reconciled here once startup entries are built.
        // 2. The power state.
        Json reply = guarded("Plano de energia", [this] { return api_.power().inspect(); },
                             Json{{"pending", nullptr}, {"current_name", "Indisponível"}, {"power_error", POWER_ERROR}});
        // 3. Every owner's pending rows.
        Json pending = Json::array();
        for (const RestoreOwner* owner : api_.restore_owners().snapshot_order()) {
            append_owner_rows(pending, guarded(owner_label(*owner), owner->pending, Json::array()));
        }
        reply["settings_pending"] = std::move(pending);
        // 4. and 5. Profile automation's own power record and the companion programs' cleanup
        // receipts are read here once those services are built.
        reply["automatic_power_pending"] = nullptr;
        reply["maintenance_history"] = Json::array();
        // 6. This reading's own choices and warnings.
        RestoreChoices choices = api_.restore_choices();
        reply["choices"] = choices.page_choices();
        append_owner_rows(warnings_, choices.warnings);
        // 7.
        reply["last_exit_report"] = guarded(
            "Relatório da última saída",
            [this] {
                const auto report = services::exit_restore_report::read_report(
                    api_.platform(),
                    platform::path::join(api_.data_dir(), services::exit_restore_report::REPORT_FILE));
                return report ? *report : Json();
            },
            Json());
        // 8.
        reply["read_warnings"] = distinct_warnings(warnings_);
        reply["partial"] = !reply["read_warnings"].empty();
        return reply;
    }

private:
    Json guarded(const std::string& label, const std::function<Json()>& read, Json fallback) {
        try {
            Json value = read();
            if ((fallback.is_array() && !value.is_array()) || (fallback.is_object() && !value.is_object())) {
                throw AdjustmentError(UNCONFIRMED_FORM);
            }
            return value;
        } catch (...) {
            const auto error = std::current_exception();
            logging::log_exception(*log(), spdlog::level::warn, "Leitura de restauração indisponível: " + label, error);
            warnings_.push_back(read_warning(label, error));
            return fallback;
        }
    }

    DesktopAPI& api_;
    Json warnings_ = Json::array();
};

// The scopes whose choices the conflict reviews cover, beside every INI game's.
bool reviewed_scope(const std::string& scope) {
    return scope == "workcode" || scope == "minecraft" || scope == "sodium" || scope == "roblox" ||
           services::adapter_catalog::NAMES.contains(scope);
}

Json review_restore_conflicts(DesktopAPI& api) {
    Json warnings = Json::array();
    // 1. Open launchers come with the game closing; until then they cannot be checked.
    const Json launchers = nullptr;
    warnings.push_back(LAUNCHERS_UNCHECKED);
    // 2.
    const auto partial = [&](const char* part, const std::function<Json()>& review) {
        try {
            return review();
        } catch (...) {
            const auto error = std::current_exception();
            log()->warn("Revisão parcial de conflitos: {}", failure_kind(error));
            warnings.push_back(std::string("Não foi possível conferir ") + part + ". Os registros foram preservados.");
            return Json();
        }
    };
    Json games = partial("jogos", [&api] { return api.game_conflicts().review(); });
    // No VS Code record exists before its settings service writes one.
    Json code = partial("VS Code", [] { return Json{{"id", nullptr}, {"rows", Json::array()}}; });
    // 3. Windows values are only reported, never overwritten.
    Json windows = Json::array();
    try {
        auto& adjustments = api.adjustments();
        for (const Json& record : adjustments.pending()) {
            const std::string title = record.value("title", std::string());
            try {
                const Json live = adjustments.backend().read(record.at("name").get<std::string>());
                if (!journal::same_value(live, record.at("before")) && !journal::same_value(live, record.at("after"))) {
                    windows.push_back(Json{{"title", title}, {"message", WINDOWS_CHANGED}});
                }
            } catch (const std::exception&) {
                warnings.push_back("Não foi possível conferir " + title + ". Registro preservado.");
            }
        }
    } catch (const std::exception&) {
        warnings.push_back(WINDOWS_INCOMPLETE);
    }
    // 4.
    Json pending = Json::array();
    try {
        const RestoreChoices choices = api.restore_choices();
        RestoreChoices others;
        for (const RestoreChoice& choice : choices.choices) {
            if (!reviewed_scope(choice.scope)) others.add(choice);
        }
        pending = others.page_choices();
        if (!choices.warnings.empty()) warnings.push_back(PENDING_INCOMPLETE);
    } catch (const std::exception&) {
        warnings.push_back(PENDING_INCOMPLETE);
    }
    // 5.
    return Json{{"games", std::move(games)},     {"code", std::move(code)},         {"windows", std::move(windows)},
                {"pending", std::move(pending)}, {"warnings", std::move(warnings)}, {"launchers", launchers}};
}

Json restore(DesktopAPI& api, const Json& consent, const Json& selected) {
    // 1.
    if (!jsonutil::is_exactly_true(consent)) throw AdjustmentError(NO_RESTORE_CONSENT);
    // 2.
    const Json reply = selected.is_null() ? api.restore_work() : api.restore_selected(selected);
    // 3. The overview's cache is stale already: this request is a change.
    std::size_t done = 0;
    std::size_t review = 0;
    for (const Json& row : reply["results"]) (restored(row) ? done : review) += 1;
    const auto remaining = reply.find("remaining");
    api.set_last_restore_summary(Json{{"restored", done},
                                      {"review", review},
                                      {"remaining", remaining == reply.end() ? 0 : remaining->size()}});
    return reply;
}

Json prepare_profile_session(DesktopAPI& api, const Json& consent) {
    // 1.
    if (!jsonutil::is_exactly_true(consent)) throw AdjustmentError(NO_PREPARE_CONSENT);
    // 2.
    const RestoreChoices current = api.restore_choices();
    Json kept = Json::array();
    for (const RestoreChoice& choice : current.choices) {
        if (prepared_scopes().count(choice.scope)) kept.push_back(choice.id);
    }
    // 3.
    Json reply = kept.empty() ? Json{{"results", Json::array()}, {"remaining", current.page_choices()}}
                              : api.restore_selected(kept);
    // 4. Read again; a journal that cannot be read fails the request with its sentence. Profile
    // automation, once built, adds that it is not enabled.
    bool ready = api.power().pending().is_null();
    for (const RestoreOwner* owner : api.restore_owners().in_order()) {
        if (!owner->pending) continue;
        for (const RestoreOrder order : PREPARED_OWNERS) {
            if (owner->order == order && !owner->pending().empty()) ready = false;
        }
    }
    reply["ready"] = ready;
    return reply;
}

}  // namespace

void register_restoration_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    family.locked(LockKind::read_only, "inspect_restore", {}, [&api](const Json&) { return Inspection(api).run(); });
    family.locked(LockKind::change, "restore", {{"consent", ArgKind::any, false}, {"selected", ArgKind::any, nullptr}},
                  [&api](const Json& args) { return restore(api, args[0], args[1]); }, SELECTION_LIMIT);
    family.locked(LockKind::change, "prepare_profile_session", {{"consent", ArgKind::any, false}},
                  [&api](const Json& args) { return prepare_profile_session(api, args[0]); });
    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.locked(LockKind::read_only, "review_restore_conflicts", {},
                  [&api](const Json&) { return review_restore_conflicts(api); });
    family.declare("review_vscode_conflicts", LockKind::read_only);
}

}  // namespace velqora
