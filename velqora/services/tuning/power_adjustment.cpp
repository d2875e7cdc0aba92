/*
 * Switches the active Windows power plan through powercfg and keeps one open journal record from
 * which the switch can be undone. A switch starts from an inspection of journal, installed plans,
 * active plan and mains supply, then passes the preview checks. The journal is written before the
 * backend is told to change the plan, and the active plan is read back before the record moves on,
 * so an interruption leaves a record that restore can work from. A second switch rewrites that
 * same record and keeps its original plan. The journal operations share one mutex, and their
 * files, clock and random bytes come through the platform object.
 */
#include "velqora/services/tuning/power_adjustment.hpp"

#include <algorithm>
#include <exception>

#include "velqora/base/calendar.hpp"
#include "velqora/base/call_steps.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/diagnostics/power_plan_lines.hpp"
#include "velqora/services/tuning/power_status.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/base/ids.hpp"

namespace velqora::services::power_adjustment {

namespace {

auto logger() { return logging::get("velqora.power"); }

// The sentences the user reads.
constexpr const char* NOT_WINDOWS = "Este ajuste está disponível somente no Windows 10/11.";
constexpr const char* RUN_UNCONFIRMED =
    "Não foi possível confirmar a operação no Windows. Confira a tela Restauração antes de tentar de novo.";
constexpr const char* WINDOWS_REFUSED = "O Windows não permitiu essa operação. Nenhum sucesso foi confirmado.";
constexpr const char* NO_PLANS = "Não foi possível ler os planos disponíveis.";
constexpr const char* ACTIVE_UNCONFIRMED = "Não foi possível confirmar o plano ativo.";
constexpr const char* BAD_PLAN_LIST = "Lista de planos inválida. Nenhuma alteração será feita.";
constexpr const char* ACTIVE_NOT_LISTED = "Plano ativo não está na lista disponível.";
constexpr const char* ALREADY_PENDING = "Há um ajuste registrado. Restaure ou confira o histórico antes de outro.";
constexpr const char* NOT_AVAILABLE = "Plano não disponível para este ajuste.";
constexpr const char* ALREADY_ACTIVE = "Este plano já está ativo. Nada precisa ser alterado.";
constexpr const char* NEEDS_MAINS = "Conecte o notebook à tomada antes de escolher um plano de desempenho.";
constexpr const char* BAD_PROPOSAL = "Prévia inválida.";
constexpr const char* CHANGED_SINCE_PREVIEW = "O plano mudou desde a prévia. Analise novamente antes de aplicar.";
constexpr const char* CHANGED_BEFORE_SWITCH = "Plano mudou; confira Restauração.";
constexpr const char* MAINS_UNCONFIRMED = "Tomada não confirmada; confira Restauração.";
constexpr const char* SWITCH_UNCONFIRMED = "A troca não foi confirmada. Confira Restauração.";
constexpr const char* UNCONFIRMED_PENDING = "Há uma troca não confirmada. Confira Restauração.";
constexpr const char* CHANGED_OUTSIDE = "Plano alterado fora do Velqora. Nada será sobrescrito.";
constexpr const char* AUTHORIZED_NOT_AVAILABLE = "Plano autorizado não está disponível.";
constexpr const char* PERFORMANCE_NEEDS_MAINS = "Plano de desempenho exige tomada confirmada.";
constexpr const char* SWITCH_AGAIN_UNCONFIRMED = "Troca não confirmada. Confira Restauração.";
constexpr const char* NOTHING_PENDING = "Não há ajuste pendente para restaurar.";
constexpr const char* RESTORE_CHANGED_OUTSIDE =
    "O plano foi alterado fora do Velqora. Revisão necessária; nada será sobrescrito.";
constexpr const char* ORIGINAL_MISSING = "O plano original não está disponível. Nenhum plano será criado.";
constexpr const char* RESTORE_UNCONFIRMED = "A restauração não foi confirmada. Preserve o histórico para revisão.";
constexpr const char* JOURNAL_UNREADABLE =
    "O histórico de ajustes não pôde ser lido. Preserve o arquivo para revisão.";
constexpr const char* JOURNAL_INVALID = "Histórico de ajustes inválido. Nenhuma alteração será feita.";
constexpr const char* RECORD_INVALID = "Registro de ajuste inválido.";
constexpr const char* RECORD_NAME_INVALID = "Nome de plano inválido no registro.";
constexpr const char* SEVERAL_PENDING = "Há mais de um ajuste pendente. O histórico requer revisão.";
constexpr const char* JOURNAL_UNWRITABLE =
    "Não foi possível gravar o registro. Confira Restauração; não repita a operação.";

// Accepts 1 to MAX_PLAN_NAME characters, both ends included. Null fails as a non-string, so
// callers can pass Json() for a missing field and need no separate test.
bool name_ok(const Json& name) {
    if (!name.is_string()) return false;
    const std::size_t n = text::characters(name.get_ref<const std::string&>());
    return n >= 1 && n <= MAX_PLAN_NAME;
}

// The pointer leads into the given list and dies with it, so with a temporary list only the test
// for null is usable. The comparison is exact, which is why GUIDs read from Windows are folded to
// one case first.
const Plan* find_plan(const PlanList& plans, std::string_view guid) {
    for (const auto& p : plans) {
        if (p.guid == guid) return &p;
    }
    return nullptr;
}

// A copy of the pending record, or null.
Json pending_of(const journal::Records& records) {
    const journal::Record* record = records.newest_pending();
    return record ? record->json() : Json();
}

// The checks of one record after its state: the first failing one names the fault.
void check_record(const Json& record) {
    // A missing field goes in as null, which valid_guid refuses with its own sentence, so an
    // absent GUID and a malformed one end alike.
    const std::string before = valid_guid(record.contains("before") ? record["before"] : Json());
    const std::string after = valid_guid(record.contains("after") ? record["after"] : Json());
    // Optional, because the field exists only from the moment a second switch is prepared until
    // that switch is confirmed.
    if (record.contains("switch_from")) valid_guid(record["switch_from"]);
    // Equal plans would make a record with nothing to undo. The writers here keep to this:
    // preview_of refuses the active plan as target, and switch_to turns a return to the original
    // into a restore.
    if (!record.contains("id") || !record["id"].is_string() || before == after) throw AdjustmentError(RECORD_INVALID);
    if (!name_ok(record.contains("before_name") ? record["before_name"] : Json()) ||
        !name_ok(record.contains("after_name") ? record["after_name"] : Json())) {
        throw AdjustmentError(RECORD_NAME_INVALID);
    }
}

// Only a record of this very journal is ever looked up, and trimming keeps pending ones.
journal::Record& record_by_id(journal::Records& records, const std::string& id) {
    // The reference points into records, so it must not be used once that list is gone or
    // rearranged; callers look the record up again after a write.
    journal::Record* record = records.find(id);
    if (!record) throw AdjustmentError(JOURNAL_INVALID);
    return *record;
}

// An unknown supply is refused like battery power, since an empty optional differs from one
// holding true. For other targets the supply is not queried at all. The sentence differs by
// caller, depending on whether the journal already holds a prepared switch.
void require_mains(PowerBackend& backend, std::string_view target, const char* sentence) {
    if (performance_target(target) && backend.plugged() != std::optional<bool>(true)) throw AdjustmentError(sentence);
}

// The preview checks on one inspection.
Json preview_of(const Json& info, const std::string& after) {
    // An open record blocks first, whatever the target, because a second record would leave two
    // originals to return to.
    if (!info["pending"].is_null()) throw AdjustmentError(ALREADY_PENDING);
    // The inspection lists only plans that are both installed and allowed, so this one test covers
    // a missing plan and a custom one alike.
    if (!info["plans"].contains(after)) throw AdjustmentError(NOT_AVAILABLE);
    if (after == info["current"]) throw AdjustmentError(ALREADY_ACTIVE);
    // The supply is null when Windows gives no clear answer, and only an exact true passes, so
    // unknown counts as unplugged.
    if (performance_target(after) && !jsonutil::is_exactly_true(info["plugged"])) throw AdjustmentError(NEEDS_MAINS);
    return Json{{"before", info["current"]},
                {"after", after},
                {"before_name", info["current_name"]},
                {"after_name", info["plans"][after]}};
}

}  // namespace

const journal::Schema& journal_schema() {
    using journal::State;
    // Built once, on first use, and then shared by reference with each journal made from it.
    static const journal::Schema schema = [] {
        journal::Schema j;
        j.name = "power";
        // An applied switch is deliberately absent from the finished states below: it can still be
        // undone, so it stays pending and keeps blocking a new record until restored.
        j.states = {State::prepared, State::applied, State::restoring, State::restored, State::not_applied};
        // "not_applied" comes only from older files; it is read and kept, never written anew.
        j.finished = {State::restored, State::not_applied};
        j.trim_above = MAX_RECORDS;
        j.keep_finished = KEPT_FINISHED;
        j.pending_limit = journal::PendingLimit::one_per_file;
        j.pending_check = journal::PendingCheck::after_records;
        j.check_record = check_record;
        // These are matched by position, so a changed order would show the user the wrong sentence
        // without any compile error.
        j.sentences = {JOURNAL_UNREADABLE, JOURNAL_INVALID, RECORD_INVALID, SEVERAL_PENDING, JOURNAL_UNWRITABLE};
        j.log_unreadable = [](const std::string&, const std::exception& e) {
            logger()->error("O histórico de energia não pôde ser lido ({}).", diagnosis::error_kind(e));
        };
        j.log_unwritable = [](const std::string&, const std::exception& e) {
            logger()->error("O histórico de energia não pôde ser gravado ({}).", diagnosis::error_kind(e));
        };
        return j;
    }();
    return schema;
}

// Checks only and changes nothing: the text comes back as it was given, without folding or
// trimming. Null and other non-strings throw the same error as malformed text.
std::string valid_guid(const Json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (utils::is_canonical_uuid(text)) return text;
    }
    throw AdjustmentError("Identificador do plano inválido.");
}

// Limits what may be chosen, not what may be restored. A custom plan that was active before a
// switch is recorded as the original and can be returned to, though it cannot be picked as a
// target.
bool allowed_target(std::string_view guid) {
    return guid == diagnosis::GUID_BALANCED || guid == diagnosis::GUID_HIGH_PERFORMANCE ||
           guid == diagnosis::GUID_POWER_SAVER || guid == diagnosis::GUID_ULTIMATE;
}

bool performance_target(std::string_view guid) {
    return guid == diagnosis::GUID_HIGH_PERFORMANCE || guid == diagnosis::GUID_ULTIMATE;
}

std::vector<std::pair<std::string, std::string>> parse_plan_lines(std::string_view text) {
    return power_plan_lines::parse(text);
}

// Known GUIDs get the application's own name, since the printed one varies with the Windows
// language. A repeated GUID keeps its first position and takes the last name: for unknown plans, A
// "x", B "y", A "z" gives A "z", B "y". Folding comes first, so two spellings differing only in
// case count as one plan.
PlanList plan_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
    PlanList plans;
    for (const auto& [printed, name] : pairs) {
        const std::string guid = text::fold_ascii(printed);
        const auto known = diagnosis::known_plan_name(guid);
        std::string shown = known ? *known : text::trim_ascii(name);
        auto it = std::find_if(plans.begin(), plans.end(), [&](const Plan& p) { return p.guid == guid; });
        if (it != plans.end()) {
            it->name = std::move(shown);
        } else {
            plans.push_back({guid, std::move(shown)});
        }
    }
    return plans;
}

// ---------------------------------------------------------------------------------------------
// WindowsPower

WindowsPower::WindowsPower(platform::Platform& platform, platform::Power& power, WriterTracking& tracking)
    : platform_(platform), tracking_(tracking), power_(power) {}

// Members are initialised in the order the class declares them, not in the order written here, so
// own_tracking_ must be declared before tracking_, which dereferences it.
WindowsPower::WindowsPower(platform::Platform& platform, platform::Power& power, std::string data_dir)
    : platform_(platform),
      own_tracking_(std::make_unique<WriterTracking>(platform, std::move(data_dir))),
      tracking_(*own_tracking_),
      power_(power) {}

// Two failures are kept apart. Anything thrown on the way to a result, from locating the tool to
// running it, leaves the outcome unknown and sets the error's second argument; a non-zero exit
// code is a plain refusal and does not.
std::string WindowsPower::command(const std::vector<std::string>& arguments) {
    const call_steps::Step step;
    if (!platform_.system_info().is_windows()) throw AdjustmentError(NOT_WINDOWS);
    winutil::CommandResult r;
    try {
        std::vector<std::string> argv = {winutil::system32_exe(platform_, "powercfg.exe")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        r = winutil::run_command(platform_, tracking_, argv, POWERCFG_TIMEOUT_S, winutil::console_encoding(platform_));
    } catch (const std::exception& e) {
        // Only the first argument is logged, which names the operation and leaves the plan GUID
        // out.
        logger()->warn("powercfg {} não terminou ({}).", arguments.empty() ? std::string() : arguments.front(),
                       diagnosis::error_kind(e));
        throw AdjustmentError(RUN_UNCONFIRMED, true);
    }
    if (r.exit_code != 0) {
        logger()->warn("powercfg {} terminou com o código {}.", arguments.empty() ? std::string() : arguments.front(),
                       r.exit_code);
        throw AdjustmentError(WINDOWS_REFUSED);
    }
    return r.output;
}

PlanList WindowsPower::plans() {
    PlanList plans = plan_list(parse_plan_lines(command({"/list"})));
    // powercfg ended with code 0 here, so an empty list means that no line of its output could be
    // read as a plan.
    if (plans.empty()) throw AdjustmentError(NO_PLANS);
    return plans;
}

std::string WindowsPower::current() {
    const auto pairs = parse_plan_lines(command({"/getactivescheme"}));
    // No match and several matches are equally useless, because later comparisons rest on this one
    // GUID. It is folded below to the same form that plan_list stores.
    if (pairs.size() != 1) throw AdjustmentError(ACTIVE_UNCONFIRMED);
    return valid_guid(text::fold_ascii(pairs.front().first));
}

// The GUID is checked first so that nothing but a canonical UUID reaches the command line. Exit
// code 0 is not taken as proof of the switch; callers read the active plan back.
void WindowsPower::set_active(const std::string& guid) { command({"/setactive", valid_guid(guid)}); }

std::optional<bool> WindowsPower::plugged() { return power_status::power_status(power_).plugged; }

// ---------------------------------------------------------------------------------------------
// PowerAdjustment

PowerAdjustment::PowerAdjustment(platform::Platform& platform, std::string journal_path,
                                 std::shared_ptr<PowerBackend> backend)
    : platform_(platform),
      journal_path_(std::move(journal_path)),
      journal_(platform_, journal_path_, journal_schema()),
      backend_(std::move(backend)) {
    // Without a given backend the real one is built, with the journal's own folder as the data
    // folder for its writer tracking.
    if (!backend_) {
        backend_ = std::make_shared<WindowsPower>(platform_, platform_.power(), platform::path::parent(journal_path_));
    }
}

// One bad name, repeated GUID or malformed GUID rejects the whole list. Each plan is compared with
// those before it, so three plans give the pairs 1-0, 2-0 and 2-1. The check matters for any
// backend, as the list need not come from plan_list.
PlanList PowerAdjustment::checked_plans() {
    PlanList plans = backend_->plans();
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (!name_ok(Json(plans[i].name))) throw AdjustmentError(BAD_PLAN_LIST);
        for (std::size_t j = 0; j < i; ++j) {
            if (plans[j].guid == plans[i].guid) throw AdjustmentError(BAD_PLAN_LIST);
        }
    }
    for (const auto& p : plans) valid_guid(Json(p.guid));
    return plans;
}

Json PowerAdjustment::pending() {
    std::lock_guard lock(mutex_);
    return pending_of(journal_.read());
}

Json PowerAdjustment::inspect() {
    std::lock_guard lock(mutex_);
    // The journal first: a damaged one blocks the instance before any Windows tool runs.
    return inspect_locked(journal_.read());
}

// Expects the caller to hold the mutex and to pass the records it has just read, so that journal
// and plan state belong to the same operation.
Json PowerAdjustment::inspect_locked(const journal::Records& records) {
    const PlanList plans = checked_plans();
    const std::string current = backend_->current();
    // Searched in the full list, before the filter below. An active custom plan therefore passes
    // and supplies its name, although it does not appear among the plans offered.
    const Plan* active = find_plan(plans, current);
    if (!active) throw AdjustmentError(ACTIVE_NOT_LISTED);
    Json allowed = Json::object();
    for (const auto& p : plans) {
        if (allowed_target(p.guid)) allowed[p.guid] = p.name;
    }
    const auto plugged = backend_->plugged();
    return Json{{"plans", std::move(allowed)},
                {"current", current},
                {"current_name", active->name},
                {"pending", pending_of(records)},
                {"plugged", plugged ? Json(*plugged) : Json()}};
}

Json PowerAdjustment::preview(const Json& target) {
    std::lock_guard lock(mutex_);
    const std::string after = valid_guid(target);
    // inspect locks the mutex this method already holds, as restore does when called from
    // switch_to, so the mutex has to be a recursive one.
    return preview_of(inspect(), after);
}

// Takes only the two GUIDs from the proposal; names and all other facts are read again. A proposal
// without one of them fails in valid_guid.
Json PowerAdjustment::apply(const Json& proposal, const Authorize& authorize) {
    std::lock_guard lock(mutex_);
    if (!proposal.is_object()) throw AdjustmentError(BAD_PROPOSAL);
    const std::string before = valid_guid(proposal.contains("before") ? proposal["before"] : Json());
    const std::string after = valid_guid(proposal.contains("after") ? proposal["after"] : Json());

    // The preview once more, on the state of now.
    journal::Records records = journal_.read();
    const Json fresh = preview_of(inspect_locked(records), after);
    // Guards against a stale preview. If it was made on Balanced and the user has since chosen
    // Power saver, the fresh original is Power saver and the call stops before anything is
    // written. Had the user chosen the target itself, preview_of would already have refused it.
    if (fresh["before"] != before) throw AdjustmentError(CHANGED_SINCE_PREVIEW);
    return apply_fresh(records, fresh, authorize);
}

// Needs the mutex held and a preview made from these same records, because the checks are not
// repeated here. From the first write on, any exception leaves the record prepared: switch_to then
// refuses to go on, and restore is the way to close it.
Json PowerAdjustment::apply_fresh(journal::Records& records, const Json& fresh, const Authorize& authorize) {
    const std::string before = fresh["before"];
    const std::string after = fresh["after"];
    const std::string id = utils::uuid4(platform_.random().bytes(16));
    records.append(Json{{"id", id},
                        {"created_at", journal_.stamp()},
                        {"before", before},
                        {"after", after},
                        {"before_name", fresh["before_name"]},
                        {"after_name", fresh["after_name"]},
                        {"state", "prepared"}});
    journal_.write(records);
    journal_.checkpoint("prepared");

    if (authorize) authorize();
    // Writing the journal and authorising take time, so plan and supply are read again right
    // before the switch. A plan changed meanwhile is left alone rather than overwritten.
    if (backend_->current() != before) throw AdjustmentError(CHANGED_BEFORE_SWITCH);
    require_mains(*backend_, after, MAINS_UNCONFIRMED);
    backend_->set_active(after);
    journal_.checkpoint("switched");
    // The switch was requested but its result is not the expected one, so the error carries the
    // flag for an unknown outcome and the record stays prepared.
    if (backend_->current() != after) throw AdjustmentError(SWITCH_UNCONFIRMED, true);

    journal::Record& record = record_by_id(records, id);
    record.set_state(journal::State::applied);
    record.set("updated_at", journal_.stamp());
    // Copied before the write, so the returned value does not depend on what writing does to the
    // list. Should the write throw, the plan is already switched while the file still says
    // prepared, a state restore accepts.
    const Json copy = record.json();
    journal_.write(records);
    logger()->info("Plano de energia trocado.");
    return copy;
}

// Returns nothing when no record is open and the target is already active. Otherwise it returns
// the record: a new one, the open one unchanged, the open one redirected to the new target, or the
// one closed by a restore.
std::optional<Json> PowerAdjustment::switch_to(const Json& target, const Authorize& authorize) {
    std::lock_guard lock(mutex_);
    const std::string to = valid_guid(target);
    journal::Records records = journal_.read();
    const Json pending_record = pending_of(records);

    if (pending_record.is_null()) {
        // One inspection serves both the check here and the preview that apply would run again.
        const Json info = inspect_locked(records);
        if (info["current"] == to) return std::nullopt;
        return apply_fresh(records, preview_of(info, to), authorize);
    }
    // Prepared and restoring both mean that an earlier change was never confirmed, so the recorded
    // target cannot be relied on as the active plan.
    if (pending_record["state"] != "applied") throw AdjustmentError(UNCONFIRMED_PENDING);
    const std::string after = pending_record["after"];
    if (backend_->current() != after) throw AdjustmentError(CHANGED_OUTSIDE);
    if (to == after) return pending_record;
    // Going back to the original is a restore, not another switch; redirecting the record would
    // make both of its plans equal, which check_record rejects.
    if (to == pending_record["before"]) return restore();

    const PlanList plans = checked_plans();
    const Plan* plan = find_plan(plans, to);
    if (!allowed_target(to) || !plan) throw AdjustmentError(AUTHORIZED_NOT_AVAILABLE);
    // Checked here before the journal changes, so a refusal leaves the applied record intact, and
    // again after authorisation in case the plug was pulled.
    require_mains(*backend_, to, PERFORMANCE_NEEDS_MAINS);

    const std::string id = pending_record["id"];
    {
        journal::Record& record = record_by_id(records, id);
        // Original Balanced, now High performance, target Power saver: before stays Balanced,
        // switch_from becomes High performance and after becomes Power saver. If the process stops
        // midway, either of the last two may be active, and restore recognises both as its own.
        record.set("switch_from", after);
        record.set("after", to);
        record.set("after_name", plan->name);
        record.set_state(journal::State::prepared);
    }
    journal_.write(records);
    journal_.checkpoint("prepared");

    if (authorize) authorize();
    if (backend_->current() != after) throw AdjustmentError(CHANGED_BEFORE_SWITCH);
    require_mains(*backend_, to, MAINS_UNCONFIRMED);
    backend_->set_active(to);
    journal_.checkpoint("switched");
    if (backend_->current() != to) throw AdjustmentError(SWITCH_AGAIN_UNCONFIRMED, true);

    journal::Record& record = record_by_id(records, id);
    // Once the new plan is confirmed, the one left behind must no longer count as ours; otherwise
    // restore would overwrite a user's later return to it.
    record.erase("switch_from");
    record.set_state(journal::State::applied);
    record.set("updated_at", journal_.stamp());
    const Json copy = record.json();
    journal_.write(records);
    logger()->info("Plano de energia trocado de novo.");
    return copy;
}

// Accepts any pending state, so it also closes a switch that never took place and resumes an
// interrupted restore. The mains supply is not checked, even when the original is a performance
// plan.
Json PowerAdjustment::restore() {
    std::lock_guard lock(mutex_);
    journal::Records records = journal_.read();
    const Json pending_record = pending_of(records);
    if (pending_record.is_null()) throw AdjustmentError(NOTHING_PENDING);
    const std::string id = pending_record["id"];
    const std::string before = pending_record["before"];

    const std::string active = backend_->current();
    // With the original already active no plan is set and the record is simply closed, for
    // instance after authorisation failed before the switch.
    if (active != before) {
        // Only plans this record put in place or was leaving may be replaced. Any other active
        // plan is somebody else's choice, and the record stays open.
        const bool ours = active == pending_record["after"] ||
                          (pending_record.contains("switch_from") && active == pending_record["switch_from"]);
        if (!ours) throw AdjustmentError(RESTORE_CHANGED_OUTSIDE);
        // Uses the backend's list without the checks of checked_plans, so an odd name on an
        // unrelated plan does not stop the way back.
        if (!find_plan(backend_->plans(), before)) throw AdjustmentError(ORIGINAL_MISSING);
        // Written before the switch so that a stop in between shows as restoring. The after and
        // switch_from fields stay in place, which lets a repeated call recognise the active plan
        // again.
        record_by_id(records, id).set_state(journal::State::restoring);
        journal_.write(records);
        journal_.checkpoint("restoring");
        backend_->set_active(before);
        if (backend_->current() != before) throw AdjustmentError(RESTORE_UNCONFIRMED, true);
    }

    journal::Record& record = record_by_id(records, id);
    record.set_state(journal::State::restored);
    record.set("updated_at", journal_.stamp());
    const Json copy = record.json();
    journal_.write(records);
    // The variable still holds the plan read before the switch, which is what tells the two
    // outcomes apart here.
    logger()->info(active == before ? "Plano de energia original já estava ativo; registro encerrado."
                                    : "Plano de energia original restaurado.");
    return copy;
}

}  // namespace velqora::services::power_adjustment
