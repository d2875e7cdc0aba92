/*
 * Reads, changes and puts back Windows settings while keeping the original value of each change in
 * a JSON journal. Analysis produces rows with the current value; apply takes those rows back as
 * offers, checks that the setting still holds the offered value, saves a prepared record, writes
 * the setting and reads it again before marking the record applied. Restore walks the unfinished
 * records and writes the original back only where the setting still holds the value the record
 * set. The public methods that touch the journal take one lock, and the journal schema built here
 * decides which records are acceptable on reading.
 */
#include "velqora/services/tuning/user_adjustment_journal.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_map>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/recovery/registry_backup.hpp"
#include "velqora/base/ids.hpp"

namespace velqora::services::user_adjustment_journal {
namespace {

namespace ua = user_adjustments;

constexpr const char* UNREADABLE = "Histórico de efeitos não pôde ser lido. Preserve o arquivo para revisão.";
constexpr const char* INVALID_JOURNAL = "Histórico de efeitos inválido.";
constexpr const char* INVALID_RECORD = "Registro de efeitos inválido.";
constexpr const char* DUPLICATE_PENDING = "Há registros duplicados pendentes. Revisão necessária.";
constexpr const char* SAVE_FAILED =
    "Não foi possível salvar o histórico. Confira Restauração antes de tentar novamente.";

constexpr const char* WITHDRAWN_ANALYSIS =
    "Opção retirada para preservar imagens de fundo. Registros antigos continuam disponíveis em Restauração.";
constexpr const char* UNRECOGNISED = "Estado não reconhecido.";
constexpr const char* FOREIGN_POLICY = "Política local já definida fora do Velqora. Preservada; revise manualmente.";
constexpr const char* ALREADY = "✓ Já está ajustado.";
constexpr const char* HAS_RECORD = "Já existe registro. Confira Restauração.";
constexpr const char* READY = "Opcional. Selecione somente se quiser essa mudança.";
constexpr const char* BAD_SCOPE = "Escopo de análise inválido.";

constexpr const char* BAD_SELECTION = "Seleção de ajustes inválida.";
constexpr const char* WITHDRAWN_APPLY =
    "Esta opção foi retirada para preservar o papel de parede. Use Restauração para desfazer aplicações antigas.";
constexpr const char* NOT_OFFERED = "Seleção não consta da prévia disponível.";
constexpr const char* DEPENDENCY =
    "Depende da economia de memória do Chrome, que não está confirmada. Ative-a antes de escolher o nível.";
constexpr const char* PENDING_RECORD = "Há registro pendente. Confira Restauração.";
constexpr const char* WORKING = "Conferindo estado original; aguardando aplicação e leitura do resultado.";
constexpr const char* CHANGED_AFTER_ANALYSIS = "A configuração mudou após a análise. Analise novamente.";
constexpr const char* CHANGED_DURING_BACKUP = "Configuração mudou durante o backup. Analise novamente.";
constexpr const char* NOT_CONFIRMED = "Aplicação não confirmada. Confira Restauração.";
constexpr const char* DONE_GAMING =
    "Teste avançado salvo e lido novamente. Reinicie para avaliar; restaurar também pode exigir reiniciar. Ganho "
    "não garantido.";
constexpr const char* DONE_MACHINE_POLICY =
    "Política de máquina registrada e lida novamente. Confira o efeito na função do Windows; restauração também "
    "exige autorização administrativa.";
constexpr const char* DONE_POLICY =
    "Política local registrada e lida novamente. Reabra o navegador ou entre novamente no Windows para conferir o "
    "efeito.";
constexpr const char* DONE_PREFERENCE =
    "Preferência aplicada e lida novamente no Windows. Reabra o painel correspondente para conferir.";
constexpr const char* COMMUNICATION = "Erro de comunicação com o Windows. Confira Restauração.";
constexpr const char* SAFE_SUFFIX = " Original confirmado sem mudança; os ajustes independentes continuam.";
// The three pieces wrap a title and a failure message into the sentence given to names that were
// not tried because an earlier one stopped the batch.
constexpr const char* PAUSED_PREFIX = "Pausado porque ";
constexpr const char* PAUSED_MIDDLE = " não foi confirmado: ";
constexpr const char* PAUSED_SUFFIX = " Confira Restauração antes de tentar novamente.";

constexpr const char* CHANGED_OUTSIDE = "Configuração mudou fora do Velqora. Revisão necessária.";
constexpr const char* RESTORE_NOT_CONFIRMED = "Restauração não confirmada.";
constexpr const char* VISUAL_NOT_CONFIRMED = "Restauração visual não confirmada.";
constexpr const char* RESTORED = "Original restaurado e verificado.";
constexpr const char* RESTORE_COMMUNICATION = "Restauração não confirmada. Preserve o histórico.";

// These two names are tied together in apply: the second is attempted only while the first reads
// as 1.
constexpr const char* MEMORY_SAVER = "chrome_memory_saver";
constexpr const char* MEMORY_SAVINGS = "chrome_memory_savings";

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.user_adjustments"); }

// Values are integers or null; a boolean or a fraction never equals an integer here (the JSON
// library alone would take 1.0 for 1).
bool same(const Json& a, const Json& b) { return journal::same_value(a, b); }

bool flag(const Json& row, const char* name) {
    const auto it = row.find(name);
    // A missing flag counts as false, so catalogue rows need to carry only the flags that apply to
    // them.
    return it != row.end() && jsonutil::is_exactly_true(*it);
}

const Json& row_of(const CatalogueView& catalogue, const std::string& name) {
    const Json* row = catalogue.spec(name);
    // Turns an unknown name into an AdjustmentError instead of a null dereference. The returned
    // reference points into the catalogue's own row, so it must not outlive the catalogue.
    if (!row) throw AdjustmentError(INVALID_RECORD);
    return *row;
}

std::string title_of(const CatalogueView& catalogue, const std::string& name) {
    const Json* row = catalogue.spec(name);
    if (row) {
        const auto it = row->find("title");
        if (it != row->end() && it->is_string()) return it->get<std::string>();
    }
    // Falling back to the name gives every result row a string title, which the paused sentence in
    // apply relies on when it reads the title back.
    return name;
}

// The operating-system failures of this journal's callees, and the Windows error code when one is known.
struct OsFailure {
    bool is_os = false;
    // Empty for an operating-system failure that carries no Windows code; the log then shows a
    // dash.
    std::optional<std::int64_t> winerror;
};

// Sorts an exception by rethrowing it. WindowsError derives from std::system_error, so its handler
// has to stand first or it would be caught by the general one.
OsFailure classify(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WindowsError& e) {
        return {true, e.winerror()};
    } catch (const std::system_error& e) {
        // Only the system category holds Windows error codes. A value from another category, such
        // as a generic errno, would mislead in the log, so it is reported as an operating-system
        // failure without a code.
        if (e.code().category() == std::system_category()) return {true, e.code().value()};
        return {true, std::nullopt};
    } catch (const platform::FsError&) {
        return {true, std::nullopt};
    } catch (...) {
        return {};
    }
}

std::string code_text(const std::optional<std::int64_t>& code) { return code ? std::to_string(*code) : "-"; }

Json result_row(const CatalogueView& catalogue, const std::string& name, const char* status,
                const std::string& message) {
    Json row = Json::object();
    row["id"] = name;
    row["title"] = title_of(catalogue, name);
    row["status"] = status;
    row["message"] = message;
    return row;
}

std::string done_message(const CatalogueView& catalogue, const std::string& name, const Json& row) {
    // The order decides for rows that match more than one case: gaming rows win over flags, and a
    // row with both requires_admin and policy gets the machine policy sentence.
    if (catalogue.is_gaming_registry(name)) return DONE_GAMING;
    if (flag(row, "requires_admin")) return DONE_MACHINE_POLICY;
    if (flag(row, "policy")) return DONE_POLICY;
    return DONE_PREFERENCE;
}

// A failure of one name or record that the batch reports instead of passing on.
struct Failure {
    std::string message;
    // Taken from the AdjustmentError. When true, apply does not try to confirm the original and
    // stops the batch.
    bool uncertain = false;
    std::optional<std::int64_t> winerror;
};

// The failure of an AdjustmentError or an operating-system error; nothing for anything else.
std::optional<Failure> failure_of(const std::exception_ptr& error, const char* communication) {
    try {
        std::rethrow_exception(error);
    } catch (const AdjustmentError& e) {
        return Failure{e.what(), e.uncertain(), std::nullopt};
    } catch (...) {
    }
    // Reached when the handler above swallowed an exception that is not an AdjustmentError; the
    // same pointer is then examined again for operating-system types.
    const OsFailure os = classify(error);
    if (!os.is_os) return std::nullopt;
    return Failure{communication, false, os.winerror};
}

}  // namespace

journal::Schema journal_schema(std::shared_ptr<const CatalogueView> catalogue) {
    using journal::State;
    journal::Schema j;
    j.name = "adjustments";
    j.states = {State::prepared, State::applied, State::restoring, State::restored};
    // Restored is the sole finished state, so prepared, applied and restoring all count as
    // pending. A run interrupted at any of those points therefore still shows up in pending() and
    // can be restored.
    j.finished = {State::restored};
    // For example, 240 records are saved as they are, while 241 records with 3 pending are cut to
    // the last 200 finished ones plus the 3 pending, 203 in all.
    j.trim_above = TRIM_THRESHOLD;
    j.keep_finished = TRIM_KEEP_FINISHED;
    j.pending_limit = journal::PendingLimit::one_per_key;
    j.pending_check = journal::PendingCheck::each_record;
    // The key is the setting name: two pending records for one setting would disagree about which
    // value is the original.
    j.pending_key = [](const Json& record) { return record.at("name").get<std::string>(); };
    // The lambda shares ownership of the catalogue, so the schema can be copied and kept after
    // this function returns. The checks run in order: the name must be a string before it is
    // looked up, and both values must exist before they are compared.
    j.check_record = [catalogue = std::move(catalogue)](const Json& record) {
        const auto name = record.find("name");
        const auto id = record.find("id");
        const auto before = record.find("before");
        const auto after = record.find("after");
        if (name == record.end() || !name->is_string() || !catalogue->spec(name->get_ref<const std::string&>()) ||
            id == record.end() || !id->is_string() || before == record.end() || after == record.end()) {
            throw AdjustmentError(INVALID_RECORD);
        }
        const std::string& n = name->get_ref<const std::string&>();
        // Equal before and after values are refused because restore tells "already original" from
        // "still changed" by comparing the current value with each of them.
        if (!catalogue->valid_value(n, *before) || !catalogue->valid_value(n, *after) || same(*before, *after)) {
            throw AdjustmentError(INVALID_RECORD);
        }
    };
    // The order is positional and must match the fields of the schema's sentences member.
    j.sentences = {UNREADABLE, INVALID_JOURNAL, INVALID_RECORD, DUPLICATE_PENDING, SAVE_FAILED};
    j.log_unreadable = [](const std::string& path, const std::exception& e) {
        log()->warn("Histórico de ajustes ilegível ({}): {}", path, e.what());
    };
    j.log_unwritable = [](const std::string& path, const std::exception& e) {
        log()->warn("Histórico de ajustes não foi salvo ({}): {}", path, e.what());
    };
    return j;
}

Json trimmed(const Json& document) {
    // Built once, on the first call, from the default catalogue; later calls reuse it.
    static const journal::Schema schema = journal_schema(std::make_shared<const CatalogueView>());
    return journal::trimmed(schema, document);
}

// The members are initialised in the order the class declares them: the schema needs the catalogue
// and the journal needs platform, path and schema, so moving these declarations would make one
// read another before it exists. Null arguments for backend and catalogue select the defaults.
UserAdjustments::UserAdjustments(platform::Platform& platform, std::string journal_path,
                                 std::shared_ptr<user_adjustments::Backend> backend,
                                 std::shared_ptr<const CatalogueView> catalogue)
    : platform_(platform),
      path_(std::move(journal_path)),
      backend_(std::move(backend)),
      catalogue_(catalogue ? std::move(catalogue) : std::make_shared<const CatalogueView>()),
      schema_(journal_schema(catalogue_)),
      journal_(platform_, path_, schema_) {
    if (!backend_) backend_ = std::make_shared<ua::WindowsUserSettings>(platform_);
}

std::string UserAdjustments::backup_folder() const {
    // Backups go into a folder beside the journal file, so journals in the same directory share
    // it.
    return platform::path::join(platform::path::parent(path_), registry_backup::FOLDER);
}

Json UserAdjustments::read_journal() {
    std::lock_guard guard(lock_);
    return journal_.read().document();
}

Json UserAdjustments::pending() {
    std::lock_guard guard(lock_);
    const journal::Records records = journal_.read();
    Json out = Json::array();
    for (const auto& record : records) {
        if (!record.pending()) continue;
        // The title and label are added to a copy, so these display fields do not enter the record
        // itself.
        Json copy = record.json();
        const std::string& name = record.at("name").get_ref<const std::string&>();
        copy["title"] = title_of(*catalogue_, name);
        copy["before_label"] = catalogue_->original_label(name, record.at("before"));
        out.push_back(std::move(copy));
    }
    return out;
}

// Checks the scope first, then builds one row per requested catalogue entry from a live read and
// the set of pending names. Nothing is written to the settings here. An absent scope means the
// whole catalogue, an empty list gives no rows, and a JSON null is refused because it is not an
// array.
Json UserAdjustments::analyze(const std::optional<Json>& names, const std::function<void(const Json&)>& on_progress) {
    std::optional<std::set<std::string>> wanted;
    if (names) {
        if (!names->is_array()) throw AdjustmentError(BAD_SCOPE);
        wanted.emplace();
        for (const auto& item : *names) {
            // The insert doubles as the duplicate test: a second occurrence of a name returns
            // false and refuses the whole scope.
            if (!item.is_string() || !catalogue_->spec(item.get_ref<const std::string&>()) ||
                !wanted->insert(item.get<std::string>()).second) {
                throw AdjustmentError(BAD_SCOPE);
            }
        }
    }
    // Held until the last row is built, callbacks included. The mutex is recursive, so a callback
    // may call this object again on the same thread, while other threads wait.
    std::lock_guard guard(lock_);
    return compatibility::analysis_snapshot(platform_, [&] {
        // Collected once before the loop, so each row is judged against the same view of the
        // journal.
        std::set<std::string> pending_names;
        for (const auto& record : journal_.read()) {
            if (record.pending()) pending_names.insert(record.at("name").get<std::string>());
        }
        Json rows = Json::array();
        for (const auto& entry : catalogue_->specs()) {
            const std::string& name = entry.name;
            if (wanted && !wanted->count(name)) continue;
            Json row = entry.row;
            row["id"] = name;
            row["before"] = nullptr;
            // Rows start as unavailable, so a failed check or an early exit only has to supply the
            // message.
            row["status"] = "unavailable";
            row["message"] = "";
            if (name == ua::WITHDRAWN) {
                row["message"] = WITHDRAWN_ANALYSIS;
            } else {
                try {
                    backend_->check_support(name);
                    const Json value = backend_->read(name);
                    if (!catalogue_->valid_value(name, value)) throw AdjustmentError(UNRECOGNISED);
                    // Set only after the value passed validation, so a row with an unrecognised
                    // value keeps null here.
                    row["before"] = value;
                    const Json& target = entry.row.at("target");
                    const bool has_record = pending_names.count(name) != 0;
                    // A policy that holds some other value without a pending record was set
                    // elsewhere, so the row stays unavailable and apply will refuse it. With
                    // target 1: null is ready, 0 is foreign, 0 with a pending record is pending,
                    // and 1 is already set even if a record is pending.
                    if (flag(entry.row, "policy") && !value.is_null() && !same(value, target) && !has_record) {
                        row["message"] = FOREIGN_POLICY;
                    } else if (same(value, target)) {
                        row["status"] = "already";
                        row["message"] = ALREADY;
                    } else if (has_record) {
                        row["status"] = "pending";
                        row["message"] = HAS_RECORD;
                    } else {
                        row["status"] = "ready";
                        row["message"] = READY;
                    }
                } catch (const AdjustmentError& e) {
                    row["message"] = e.what();
                }
            }
            rows.push_back(std::move(row));
            // The callback gets the whole array so far, not just the new row.
            if (on_progress) on_progress(rows);
        }
        return rows;
    });
}

// Validates the whole selection and its offers before touching any setting, then handles names one
// at a time. A bad selection throws; a failure while handling a name becomes a result row, after
// which the batch either goes on or marks the remaining names as not run.
Json UserAdjustments::apply(const Json& offers, const Json& selected, const ApplyOptions& options) {
    std::lock_guard guard(lock_);
    // Names must be unique, so a list longer than the catalogue cannot be valid and is refused
    // before it is walked.
    if (!selected.is_array() || selected.empty() || selected.size() > catalogue_->specs().size()) {
        throw AdjustmentError(BAD_SELECTION);
    }
    std::vector<std::string> names;
    {
        std::set<std::string> seen;
        for (const auto& item : selected) {
            if (!item.is_string() || !catalogue_->spec(item.get_ref<const std::string&>()) ||
                !seen.insert(item.get<std::string>()).second) {
                throw AdjustmentError(BAD_SELECTION);
            }
            names.push_back(item.get<std::string>());
        }
    }
    if (std::find(names.begin(), names.end(), ua::WITHDRAWN) != names.end()) throw AdjustmentError(WITHDRAWN_APPLY);

    // Points into the caller's offers, which must stay unchanged during this phase. If two offers
    // share an id, the later one wins.
    std::unordered_map<std::string, const Json*> offered;
    if (offers.is_array()) {
        for (const auto& offer : offers) {
            if (!offer.is_object()) continue;
            const auto id = offer.find("id");
            if (id != offer.end() && id->is_string()) offered[id->get<std::string>()] = &offer;
        }
    }
    std::unordered_map<std::string, Json> before_of;
    for (const auto& name : names) {
        const auto it = offered.find(name);
        if (it == offered.end()) throw AdjustmentError(NOT_OFFERED);
        const Json& offer = *it->second;
        const auto status = offer.find("status");
        const auto before = offer.find("before");
        // Only rows analysed as ready may be applied; already, pending and unavailable ones are
        // refused here.
        if (status == offer.end() || *status != "ready") throw AdjustmentError(NOT_OFFERED);
        // The recorded original must be one the journal can read back later: a value the row
        // allows and not the target itself, or the journal would refuse itself on the next read.
        if (before == offer.end() || !catalogue_->valid_value(name, *before) ||
            same(*before, row_of(*catalogue_, name).at("target"))) {
            throw AdjustmentError(NOT_OFFERED);
        }
        // Copied out of the offer, so the loop below no longer depends on the caller's array.
        before_of[name] = *before;
    }

    // A journal that cannot be read blocks the whole batch before anything runs.
    journal_.read();

    const auto saver = std::find(names.begin(), names.end(), MEMORY_SAVER);
    // Moves the memory saver to the front when both are selected, since the savings level depends
    // on it. The other names keep their order: {x, savings, saver} becomes {saver, x, savings}.
    if (saver != names.end() && std::find(names.begin(), names.end(), MEMORY_SAVINGS) != names.end()) {
        std::rotate(names.begin(), saver, saver + 1);
    }

    const auto emit = [&](const Json& row) {
        if (options.on_result) options.on_result(row);
    };
    Json results = Json::array();
    for (std::size_t index = 0; index < names.size(); ++index) {
        const std::string& name = names[index];
        const Json& row = row_of(*catalogue_, name);
        const Json& before = before_of.at(name);
        const Json target = row.at("target");

        // Reads the live value rather than trusting the selection, so it covers a saver that was
        // enabled earlier as well as one applied in this batch. A failed read counts as not
        // confirmed. Skipping this name does not stop the names after it.
        if (name == MEMORY_SAVINGS) {
            bool confirmed = false;
            try {
                confirmed = same(backend_->read(MEMORY_SAVER), Json(1));
            } catch (const std::exception&) {
                confirmed = false;
            }
            if (!confirmed) {
                Json skipped = result_row(*catalogue_, name, "not_run", DEPENDENCY);
                emit(skipped);
                results.push_back(std::move(skipped));
                continue;
            }
        }

        // Declared outside the try block because the failure handling below may still have to
        // close the record it holds.
        journal::Records records(schema_);
        std::optional<std::string> record_id;  // set once the record is built
        bool recorded = false;                 // the record is in `records`
        std::exception_ptr error;
        try {
            // Inside the try block, so a refusal thrown as an AdjustmentError becomes a failed row
            // like other failures.
            if (options.authorize) options.authorize();
            // Read again for each name, because earlier names in this batch have added records of
            // their own.
            records = journal_.read();
            for (const auto& record : records) {
                if (record.pending() && record.at("name") == name) throw AdjustmentError(PENDING_RECORD);
            }
            if (options.on_start) options.on_start(result_row(*catalogue_, name, "working", WORKING));
            // The offer may be old. If analysis saw 0 and the setting now reads 2, recording 0 as
            // the original would make a later restore lose the 2.
            if (!same(backend_->read(name), before)) throw AdjustmentError(CHANGED_AFTER_ANALYSIS);

            Json record = Json::object();
            record["id"] = utils::uuid4(platform_.random().bytes(16));
            record["name"] = name;
            record["before"] = before;
            record["after"] = target;
            record["state"] = "prepared";
            record["created_at"] = journal_.stamp();
            record_id = record["id"].get<std::string>();

            // Made before the record is saved, so the record can carry the backup's details from
            // its first write. A backend may return nothing, and the field is then left out.
            if (const auto backup = backend_->export_backup(name, *record_id, backup_folder())) {
                record["registry_backup"] = *backup;
            }
            // Second comparison, because the value can change while the backup is being exported;
            // the backup and the recorded original must describe the same state.
            if (!same(backend_->read(name), before)) throw AdjustmentError(CHANGED_DURING_BACKUP);

            records.append(std::move(record));
            // Set before the save, so that if the save throws, the handling below still tries to
            // store this record as restored.
            recorded = true;
            // Must come before the backend write. If the process stops between the two, the file
            // already holds the original value in a pending record.
            journal_.write(records);
            journal_.checkpoint("prepared");

            // Asked again because the backup and the journal save take time, and permission may
            // have been withdrawn meanwhile.
            if (options.authorize) options.authorize();
            backend_->write(name, target);
            journal_.checkpoint("written");
            // The write returning without an error is not taken as proof; only the value read back
            // counts.
            if (!same(backend_->read(name), target)) throw AdjustmentError(NOT_CONFIRMED);

            journal::Record& saved = records.back();
            saved.set_state(journal::State::applied);
            saved.set("updated_at", journal_.stamp());
            // If this save fails, the file still holds the prepared record while the setting holds
            // the target. The original is then not confirmed below, so the batch stops and the
            // record stays pending for restore.
            journal_.write(records);

            Json done = result_row(*catalogue_, name, "done", done_message(*catalogue_, name, row));
            emit(done);
            results.push_back(std::move(done));
            continue;
        } catch (...) {
            error = std::current_exception();
        }

        const auto failure = failure_of(error, COMMUNICATION);
        // Unrecognised exceptions leave apply altogether, and the results array is lost with them;
        // rows already finished have reached the caller only through on_result.
        if (!failure) std::rethrow_exception(error);
        log()->warn("Ajuste {} falhou: {}; winerror={}", name, failure->message, code_text(failure->winerror));
        Json failed = result_row(*catalogue_, name, "failed", failure->message);

        // The batch may go on only if the caller asked for it, the attempt got as far as building
        // a record, and the failure is not marked uncertain. A name refused earlier, for a pending
        // record or a changed value, therefore stops the batch even with the option set.
        if (options.continue_safe_failures && record_id && !failure->uncertain) {
            bool safe = false;
            try {
                if (options.authorize) options.authorize();
                // The original must be seen again in a fresh read. With original 0 and target 1, a
                // failed write that still reads 0 is closed as restored and the next name runs; a
                // reading of 1 stops the batch.
                if (same(backend_->read(name), before)) {
                    if (recorded) {
                        journal::Record& saved = records.back();
                        // Closing the record matters: left as prepared, it would block the next
                        // attempt on this name as pending.
                        saved.set_state(journal::State::restored);
                        saved.set("updated_at", journal_.stamp());
                        journal_.write(records);
                    }
                    safe = true;
                }
            } catch (const std::exception& e) {
                // A failure during the confirmation itself falls back to stopping the batch; the
                // row keeps the message of the first failure.
                log()->warn("Ajuste {}: original não confirmado após a falha: {}", name, e.what());
                safe = false;
            }
            if (safe) {
                failed["message"] = failure->message + SAFE_SUFFIX;
                emit(failed);
                results.push_back(std::move(failed));
                continue;
            }
        }

        emit(failed);
        results.push_back(failed);
        const std::string paused = std::string(PAUSED_PREFIX) + failed.at("title").get<std::string>() + PAUSED_MIDDLE +
                                   failure->message + PAUSED_SUFFIX;
        // The remaining names still get rows, so there is one result per selected name. With five
        // names and a failure on the second, the result is one row before it, the failed row and
        // three not_run rows.
        for (std::size_t rest = index + 1; rest < names.size(); ++rest) {
            Json skipped = result_row(*catalogue_, names[rest], "not_run", paused);
            emit(skipped);
            results.push_back(std::move(skipped));
        }
        return results;
    }
    return results;
}

// Goes through pending records and treats each on its own: a failure becomes a failed row and the
// walk continues. Absent names mean all pending records, an empty list means none, and names
// without a pending record are ignored without a row.
Json UserAdjustments::restore(const std::optional<std::vector<std::string>>& selected) {
    std::lock_guard guard(lock_);
    std::optional<std::set<std::string>> wanted;
    if (selected) wanted.emplace(selected->begin(), selected->end());
    journal::Records records = journal_.read();
    // Null for any other backend, which turns off the extra write for settings that already read
    // as original.
    auto* settings = dynamic_cast<ua::WindowsUserSettings*>(backend_.get());
    Json results = Json::array();
    // Counts down without letting the unsigned index wrap: for three records it visits 2, 1, 0,
    // and for none the body never runs.
    for (std::size_t i = records.size(); i-- > 0;) {
        if (!records[i].pending()) continue;
        const std::string name = records[i].at("name").get<std::string>();
        if (wanted && !wanted->count(name)) continue;
        const Json before = records[i].at("before");
        const Json after = records[i].at("after");
        // Keeps the record as the file last held it. The copy moves forward only after a
        // successful save and is put back if this record fails.
        journal::Record last_saved = records[i];
        try {
            const Json current = backend_->read(name);
            // Three cases, for example with before 0 and after 1: reading 0 needs no write back,
            // reading 1 is written back to 0, and reading 2 is refused so that a value set by
            // someone else is not overwritten.
            if (!same(current, before)) {
                if (!same(current, after)) throw AdjustmentError(CHANGED_OUTSIDE);
                records[i].set_state(journal::State::restoring);
                // Saved before the setting is touched, so an interrupted restore leaves a pending
                // record that a later call can pick up from either value.
                journal_.write(records);
                last_saved = records[i];
                journal_.checkpoint("restoring");
                backend_->write(name, before);
                if (!same(backend_->read(name), before)) throw AdjustmentError(RESTORE_NOT_CONFIRMED);
            } else if (settings && catalogue_->is_spi_row(name)) {
                // Windows may hold the value in the profile but not in the live setting: writing
                // it once more makes both agree and tells open windows.
                backend_->write(name, before);
                if (!same(backend_->read(name), before)) throw AdjustmentError(VISUAL_NOT_CONFIRMED);
            }
            records[i].set_state(journal::State::restored);
            records[i].set("updated_at", journal_.stamp());
            // If this save fails, the setting already holds its original but the record stays
            // pending; a later restore finds the values equal and only has to close it.
            journal_.write(records);
            results.push_back(result_row(*catalogue_, name, "done", RESTORED));
        } catch (...) {
            const auto error = std::current_exception();
            const auto failure = failure_of(error, RESTORE_COMMUNICATION);
            // Rethrows the exception being handled, which ends the walk; records restored before
            // it have already been saved.
            if (!failure) throw;
            // Later saves of this walk must carry the record as the file holds it.
            records[i] = std::move(last_saved);
            log()->warn("Restauração de {} falhou: {}; winerror={}", name, failure->message,
                        code_text(failure->winerror));
            results.push_back(result_row(*catalogue_, name, "failed", failure->message));
        }
    }
    return results;
}

}  // namespace velqora::services::user_adjustment_journal
