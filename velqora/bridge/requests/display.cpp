// The monitor's refresh-rate trial: the inventory with its proposal, the trial, its confirmation,
// the restoration and the state the page counts the confirmation down from.
#include "velqora/base/errors.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/cleanup/maintenance_budget.hpp"
#include "velqora/services/diagnostics/display_adjustment.hpp"

namespace velqora {

namespace {

namespace trial = services::display_adjustment;

constexpr const char* INVALID_PREVIEW = "Modo de leitura inválido.";
constexpr const char* REFRESHED = "Tela atualizada. Analise para revisar as frequências disponíveis.";
constexpr const char* PAGE_MESSAGE =
    "Maior frequência pode deixar movimentos mais suaves. A resolução será mantida; só troca com sua autorização e "
    "confirmação da imagem.";
constexpr const char* CLOSE_GAMES = "Feche jogos e pare a captura antes de testar o monitor.";
constexpr const char* RESTORE_CONSENT = "Confirme voltar à frequência original.";

Json analyze(trial::DisplayAdjustment& display, bool preview) {
    Json report = display.backend().scan();
    report["proposal"] = nullptr;
    if (preview) {
        try {
            report["proposal"] = display.preview(report);
        } catch (const AdjustmentError& e) {
            report["proposal_message"] = e.what();
        }
    } else {
        report["proposal_message"] = REFRESHED;
    }
    report["message"] = PAGE_MESSAGE;
    return report;
}

}  // namespace

void register_display_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    // The preview is an offer of this process and is taken under the lock; a plain refresh
    // changes nothing and runs beside whatever holds it. Neither counts as a change.
    family.plain("analyze_display", {{"preview", ArgKind::any, true}}, [&api](const Json& args) {
        const Json preview = args[0];
        if (!preview.is_boolean()) return envelope::refusal(INVALID_PREVIEW);
        if (!preview.get<bool>()) return api.response([&api] { return analyze(api.display(), false); }, "analyze_display");
        return api.action("_analyze_display", [&api] { return analyze(api.display(), true); });
    });
    family.locked(LockKind::change, "apply_display",
                  {{"offer_id", ArgKind::any, nullptr}, {"consent", ArgKind::any, false}}, [&api](const Json& args) {
                      // Profile automation and the frame capture are not built: neither is ever active.
                      if (services::maintenance_budget::known_game(api.platform()) != std::optional<bool>(false)) {
                          throw RefusalError(CLOSE_GAMES);
                      }
                      return api.display().apply(args[0], args[1], {});
                  });
    family.locked(LockKind::change, "confirm_display",
                  {{"offer_id", ArgKind::any, nullptr}, {"consent", ArgKind::any, false}},
                  [&api](const Json& args) { return api.display().confirm(args[0], args[1], {}); });
    family.locked(LockKind::change, "restore_display", {{"consent", ArgKind::any, false}}, [&api](const Json& args) {
        if (!jsonutil::is_exactly_true(args[0])) throw RefusalError(RESTORE_CONSENT);
        return api.display().restore();
    });
    family.enveloped("display_state", {}, [&api](const Json&) { return api.display().state(); });
}

}  // namespace velqora
