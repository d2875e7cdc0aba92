// The restoration page's route table and the restoration of chosen items. Both only read the
// journals through their owners, which guard their own files; the route table keeps nothing
// between calls, so the overview's thread may read it while a page request does.
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/tuning/power_adjustment.hpp"

namespace velqora {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.web"); }

constexpr const char* POWER_SCOPE = "power";
constexpr const char* POWER_LABEL = "Plano de energia";
constexpr const char* BAD_SELECTION = "Selecione as opções que deseja restaurar.";
constexpr const char* HISTORY_CHANGED = "O histórico mudou. Confira as otimizações novamente.";
constexpr const char* SCOPE_FAILED = "Confira Restauração e os logs.";
constexpr std::size_t MAX_SELECTED = 512;
constexpr std::size_t MAX_ID_CHARACTERS = 1024;

// 1 to 512 distinct texts of at most 1,024 characters.
bool valid_selection(const Json& selection) {
    if (!selection.is_array() || selection.empty() || selection.size() > MAX_SELECTED) return false;
    std::set<std::string> seen;
    for (const Json& id : selection) {
        if (!id.is_string()) return false;
        const std::string& route = id.get_ref<const std::string&>();
        if (text::characters(route) > MAX_ID_CHARACTERS || !seen.insert(route).second) return false;
    }
    return true;
}

}  // namespace

RestoreChoices DesktopAPI::restore_choices() {
    RestoreChoices out;
    // Each owner as one unit: its choices reach the table only when all of them could be read.
    const auto owner_unit = [&](const std::string& label, const std::function<std::vector<RestoreChoice>()>& read) {
        try {
            for (RestoreChoice& choice : read()) out.add(std::move(choice));
        } catch (...) {
            const auto error = std::current_exception();
            logging::log_exception(*log(), spdlog::level::warn, "Pacote de restauração preservado para revisão: " + label,
                                   error);
            out.warnings.push_back(read_warning(label, error));
        }
    };
    owner_unit(POWER_LABEL, [this] {
        Json record = power_->pending();
        if (record.is_null()) return std::vector<RestoreChoice>();
        record["title"] = POWER_LABEL;
        return choices_of(POWER_SCOPE, Json::array({record}), {"id"}, nullptr);
    });
    for (const RestoreOwner* owner : restore_owners_.choice_order()) {
        owner_unit(owner->route.label.empty() ? owner->label : owner->route.label, owner->route.choices);
    }
    return out;
}

Json DesktopAPI::restore_selected(const Json& selection) {
    // 1.
    if (!valid_selection(selection)) throw AdjustmentError(BAD_SELECTION);
    // 2. and 3. Every identifier must still be a route; keys grouped by scope in selection order.
    std::map<std::string, std::vector<std::string>> groups;
    {
        const RestoreChoices current = restore_choices();
        for (const Json& id : selection) {
            const RestoreChoice* choice = current.route(id.get<std::string>());
            if (choice == nullptr) throw AdjustmentError(HISTORY_CHANGED);
            std::vector<std::string>& keys = groups[choice->scope];
            if (choice->key) keys.push_back(*choice->key);
        }
    }

    // 4. The scopes in their fixed order; one that raises is one failed row.
    Json results = Json::array();
    const auto run_scope = [&](const std::string& scope, const std::function<Json()>& restore) {
        try {
            append_owner_rows(results, restore());
        } catch (...) {
            const auto error = std::current_exception();
            log()->warn("Restauração selecionada de {} falhou: {}", scope, failure_kind(error));
            results.push_back(Json{{"title", scope}, {"status", "failed"}, {"message", user_sentence_or(error, SCOPE_FAILED)}});
        }
    };
    bool power_done = false;
    const auto run_power = [&] {
        power_done = true;
        if (!groups.count(POWER_SCOPE)) return;
        run_scope(POWER_SCOPE, [this] {
            const Json record = power_->restore();
            const Json name = record.is_object() ? record.value("before_name", Json()) : Json();
            const std::string before = name.is_string() ? name.get<std::string>() : std::string();
            return Json::array({Json{{"title", POWER_LABEL}, {"status", "done"}, {"message", before + " restaurado."}}});
        });
    };
    for (const RestoreOwner* owner : restore_owners_.selection_order()) {
        if (!power_done && selected_after_power(owner->order)) run_power();
        const auto group = groups.find(owner->route.scope);
        if (group == groups.end()) continue;
        run_scope(owner->route.scope, [&] { return owner->route.restore(group->second); });
    }
    if (!power_done) run_power();

    // 5.
    discard_review_state();
    // 6.
    const RestoreChoices remaining = restore_choices();
    return Json{{"results", results}, {"remaining", remaining.page_choices()}, {"read_warnings", remaining.warnings}};
}

Json DesktopAPI::last_restore_summary() const {
    std::lock_guard lock(state_lock_);
    return last_restore_summary_;
}

void DesktopAPI::set_last_restore_summary(Json summary) {
    std::lock_guard lock(state_lock_);
    last_restore_summary_ = std::move(summary);
}

}  // namespace velqora
