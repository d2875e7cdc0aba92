// The user-adjustment journal against an in-memory backend and file system: what it reads, what
// it refuses, the order of its durable steps, how a batch pauses or goes on, and how it restores.
#include "velqora/services/tuning/user_adjustment_journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "velqora/base/errors.hpp"
#include "log_capture.hpp"
#include "memory_platform.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/base/ids.hpp"

namespace velqora::services::user_adjustment_journal {
namespace {

namespace ua = user_adjustments;
using velqora::testing::LogCapture;
using velqora::testing::MemoryFileSystem;
using velqora::testing::MemoryPlatform;

constexpr const char* DIR = "C:\\Dados";
constexpr const char* PATH = "C:\\Dados\\user_adjustments.json";
// The journal is given only PATH. The apply test expects this folder, next to the journal file, to
// reach the backend's export.
constexpr const char* BACKUPS = "C:\\Dados\\registry_backups";
constexpr const char* STAMP = "2023-11-14T22:13:20+00:00";  // the fixed clock's time

// The sentences the user reads.
constexpr const char* UNREADABLE = "Histórico de efeitos não pôde ser lido. Preserve o arquivo para revisão.";
// UNREADABLE is for text that does not parse, this one for a wrong outer shape (top level, schema
// or records), and INVALID_RECORD for a single entry that breaks the rules.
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
    "Teste avançado salvo e lido novamente. Reinicie para avaliar; restaurar também pode exigir reiniciar. Ganho não "
    "garantido.";
constexpr const char* DONE_MACHINE_POLICY =
    "Política de máquina registrada e lida novamente. Confira o efeito na função do Windows; restauração também exige "
    "autorização administrativa.";
constexpr const char* DONE_POLICY =
    "Política local registrada e lida novamente. Reabra o navegador ou entre novamente no Windows para conferir o "
    "efeito.";
constexpr const char* DONE_PREFERENCE =
    "Preferência aplicada e lida novamente no Windows. Reabra o painel correspondente para conferir.";
constexpr const char* COMMUNICATION = "Erro de comunicação com o Windows. Confira Restauração.";
// Appended to a failed row's own message when the original was read again unchanged and the batch
// went on. The leading space joins the two sentences.
constexpr const char* SAFE_SUFFIX = " Original confirmado sem mudança; os ajustes independentes continuam.";
constexpr const char* CHANGED_OUTSIDE = "Configuração mudou fora do Velqora. Revisão necessária.";
constexpr const char* RESTORE_NOT_CONFIRMED = "Restauração não confirmada.";
constexpr const char* RESTORED = "Original restaurado e verificado.";
constexpr const char* RESTORE_COMMUNICATION = "Restauração não confirmada. Preserve o histórico.";

// The message of the rows left "not_run" after a pause. It quotes the title and the message of the
// row that failed, not those of the row it is shown on.
std::string paused(const std::string& title, const std::string& message) {
    return "Pausado porque " + title + " não foi confirmado: " + message +
           " Confira Restauração antes de tentar novamente.";
}

// The name must be one that ua::spec finds, since the pointer is not checked. Rows that exist only
// in FakeCatalogue need their title from there.
std::string title(const std::string& name) { return ua::spec(name)->at("title").get<std::string>(); }

// Makes a backend call fail the way a test asks.
using Thrower = std::function<void()>;
// The sentence is captured by value, so the thrower can outlive the test line that made it. With
// uncertain set, the error says that the outcome of the call is unknown, which rules out going on
// with the batch.
Thrower adjustment_error(const std::string& sentence, bool uncertain = false) {
    return [=] { throw AdjustmentError(sentence, uncertain); };
}
// The code is what the failure log later prints as winerror; the message shown to the user does
// not contain it.
Thrower windows_error(std::int64_t code) {
    return [=] { throw WindowsError(code, "SystemParametersInfoW"); };
}

// An in-memory backend: values by name, failures and changes on demand, and one event list shared
// with the platform's checkpoints and the caller's hooks.
class FakeBackend : public ua::Backend {
public:
    explicit FakeBackend(std::vector<std::string>& events) : events_(events) {}

    void check_support(const std::string& name) override {
        // The event is recorded before a possible failure, so the list shows attempts and not only
        // successes. The read, write and export calls below do the same.
        events_.push_back("support:" + name);
        if (const auto it = fail_support.find(name); it != fail_support.end()) it->second();
    }
    Json read(const std::string& name) override {
        events_.push_back("read:" + name);
        // Counted before the failure check, so a read that throws also uses up a number. Tests
        // that act on the nth read depend on this.
        const int nth = ++reads[name];
        if (const auto it = fail_read.find(name); it != fail_read.end()) it->second();
        const auto it = values.find(name);
        // A missing value is an error and not null, because null is a real answer for policy rows:
        // not configured.
        if (it == values.end()) throw AdjustmentError("Valor de teste ausente.");
        // The copy is taken before the hook runs. A hook that changes the value therefore affects
        // the next read, while this one still returns the old value, just like a change made by
        // someone else between two reads.
        const Json value = it->second;
        if (after_read) after_read(name, nth);
        return value;
    }
    void write(const std::string& name, const Json& value) override {
        events_.push_back("write:" + name + "=" + value.dump());
        // The hook runs before the failure check. A hook that stores a value combined with a
        // failing write models a write that reports an error although it took effect.
        if (before_write) before_write(name, value);
        if (const auto it = fail_write.find(name); it != fail_write.end()) it->second();
        if (const auto it = write_lands_as.find(name); it != write_lands_as.end()) {
            // Returns normally without storing the requested value, so only the caller's read-back
            // can notice the difference.
            values[name] = it->second;
            return;
        }
        values[name] = value;
    }
    std::optional<Json> export_backup(const std::string& name, const std::string& record_id,
                                      const std::string& folder) override {
        events_.push_back("export:" + name);
        // The call is kept even if it then fails or the name has no backup, so tests can check the
        // record id and folder passed in.
        backup_calls.push_back({name, record_id, folder});
        if (const auto it = fail_backup.find(name); it != fail_backup.end()) it->second();
        // No registry scope means no backup and no error. The record then carries no
        // registry_backup field.
        if (!backups.count(name)) return std::nullopt;
        return Json{
            {"file", folder + "\\" + record_id + ".reg"}, {"sha256", std::string(64, 'a')}, {"key_existed", true}};
    }

    // Counts attempts, including writes that threw, because the event is recorded first. The count
    // starts again when fresh() clears the list.
    int writes() const {
        return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                              [](const std::string& e) { return e.rfind("write:", 0) == 0; }));
    }

    std::map<std::string, Json> values;
    // An entry makes every call for that name fail until the test removes it.
    std::map<std::string, Thrower> fail_support, fail_read, fail_write, fail_backup;
    std::map<std::string, Json> write_lands_as;  // the write "succeeds" but Windows keeps this value
    // Receives the running number of the read for that name, starting at 1.
    std::function<void(const std::string& name, int nth)> after_read;
    std::function<void(const std::string& name, const Json& value)> before_write;
    std::set<std::string> backups;  // names that have a registry scope
    struct BackupCall {
        std::string name, record_id, folder;
    };
    std::vector<BackupCall> backup_calls;
    std::map<std::string, int> reads;

private:
    // Refers to the fixture's list, which must outlive the backend. It is cleared and never
    // replaced, so the reference stays good.
    std::vector<std::string>& events_;
};

// The own rows of the real catalogue plus stand-ins for rows of blocks not built yet: browser
// policies (the memory-saver pair and a plain one), a machine policy and a gaming experiment.
class FakeCatalogue : public CatalogueView {
public:
    // The real rows keep their catalogue order and the added ones follow. Values for the added
    // rows are not preset by fresh(), so a test that reads one has to set it first.
    FakeCatalogue() {
        for (const auto& spec : ua::SPECS()) {
            if (ua::is_spi_row(spec.name) || spec.name == "game_mode") rows_.push_back(spec);
        }
        // The null among the values makes "not configured" a valid original, so restoring can
        // return to it.
        add("chrome_memory_saver", {{"title", "Economia de memória do Chrome"},
                                    {"target", 1},
                                    {"values", Json::array({nullptr, 0, 1})},
                                    {"policy", true}});
        add("chrome_memory_savings", {{"title", "Nível de economia de memória"},
                                      {"target", 2},
                                      {"values", Json::array({nullptr, 0, 1, 2})},
                                      {"policy", true}});
        add("chrome_background", {{"title", "Chrome em segundo plano"},
                                  {"target", 0},
                                  {"values", Json::array({nullptr, 0, 1})},
                                  {"policy", true}});
        // A policy that also needs an administrator: this combination selects the machine-policy
        // sentence after a successful apply.
        add("privacy_camera", {{"title", "Câmera para apps"},
                               {"target", 2},
                               {"values", Json::array({nullptr, 2})},
                               {"policy", true},
                               {"requires_admin", true}});
        // Not a policy, and null is not allowed, so its original must be 1 or 2. It also has
        // requires_admin, but its success message is the gaming one.
        add("hags_enable", {{"title", "Agendamento de GPU"},
                            {"target", 2},
                            {"values", Json::array({1, 2})},
                            {"requires_admin", true},
                            {"recommended", true},
                            {"restart_required", true}});
    }
    const std::vector<ua::Spec>& specs() const override { return rows_; }
    // The pointer leads into rows_, which is filled only in the constructor, so it holds for as
    // long as the catalogue lives. An unknown name gives nullptr.
    const Json* spec(std::string_view name) const override {
        for (const auto& row : rows_) {
            if (row.name == name) return &row.row;
        }
        return nullptr;
    }
    bool valid_value(std::string_view name, const Json& value) const override {
        // Rows taken from the real catalogue keep the real rules, such as the range of the menu
        // delay. Only the added rows are checked against their list here.
        if (!extra(name)) return ua::valid_value(name, value);
        const Json& values = spec(name)->at("values");
        if (value.is_null()) return std::find(values.begin(), values.end(), Json(nullptr)) != values.end();
        // Turns away 1.0, true and "1" before any comparison, since an equality test between JSON
        // numbers may ignore whether one is a fraction.
        if (!value.is_number_integer()) return false;
        return std::any_of(values.begin(), values.end(),
                           [&](const Json& v) { return v.is_number_integer() && v == value; });
    }
    std::string original_label(std::string_view name, const Json& value) const override {
        if (!extra(name)) return ua::original_label(name, value);
        return value.is_null() ? "política não configurada" : "política local " + value.dump();
    }

private:
    void add(const std::string& name, Json row) {
        // Both containers must be filled together: extra() decides by this set and then relies on
        // spec() finding the row.
        extras_.insert(name);
        rows_.push_back({name, std::move(row)});
    }
    // The set's default comparison needs a std::string key, hence the conversion.
    bool extra(std::string_view name) const { return extras_.count(std::string(name)) != 0; }

    std::vector<ua::Spec> rows_;
    std::set<std::string> extras_;
};

// A record as the journal stores it, but without updated_at, so a test can tell whether the code
// under test has changed the record's state since. Nothing is validated here, which lets tests
// build invalid records too.
Json record(const std::string& id, const std::string& name, Json before, Json after, const std::string& state) {
    return Json{{"id", id},       {"name", name},       {"before", std::move(before)}, {"after", std::move(after)},
                {"state", state}, {"created_at", STAMP}};
}

Json journal_of(Json records) { return Json{{"schema", 1}, {"records", std::move(records)}}; }

// Holds only the fields apply needs from an analysis row: id, status and the original value. Tests
// can thus offer a value or status that no analysis would have produced.
Json offer(const std::string& name, Json before, const std::string& status = "ready") {
    return Json{{"id", name}, {"status", status}, {"before", std::move(before)}};
}

// Collects one text field from each row, in row order. A row without the field, or with another
// kind of value in it, throws and so fails the test.
std::vector<std::string> field(const Json& rows, const char* name) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.at(name).get<std::string>());
    return out;
}

// Puts a journal object on an in-memory drive with a FakeBackend. Backend calls, saves and other
// checkpoints land in the one list events_, so a test can check their order across components. The
// journal object is made on first use and dropped by fresh() or journal_.reset(), after which the
// next call starts from the file alone, as a new program start would.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }

    // A new backend, no journal file, nothing recorded: what each case of a table starts from.
    void fresh() {
        // The list is emptied in place because the backend keeps a reference to it.
        events_.clear();
        emitted_ = Json::array();
        backend_ = std::make_shared<FakeBackend>(events_);
        // The old journal still holds the previous backend, so it has to go. The next journal()
        // call builds one with the new backend.
        journal_.reset();
        platform_.mem().restore(clean_drive_);
        // A save replaces the journal file through storage.before_replace, so it shows up as a
        // single "save" event. Other checkpoints keep their name behind a prefix, which tells the
        // two kinds apart in the order checks.
        platform_.on_checkpoint = [this](std::string_view name) {
            events_.push_back(name == "storage.before_replace" ? std::string("save")
                                                               : "checkpoint:" + std::string(name));
        };
        // Every own row off (the SPI effects' target is 0 except the withdrawn one's 1).
        for (const auto& spec : ua::SPECS()) backend_->values[spec.name] = 1;
        // These three do not follow the pattern of original 1 and target 0. The delay starts at
        // 400 with target 200, Game Mode at 0 with target 1, and the withdrawn row at 0 with
        // target 1. An apply therefore has something to change in the first two.
        backend_->values["menu_show_delay"] = 400;
        backend_->values["game_mode"] = 0;
        backend_->values["disable_overlapped_content"] = 0;
    }

    // The flag counts only for the call that creates the object. A test that needs the added rows
    // calls journal(true) before anything else uses the journal; later calls without the flag
    // return that same object.
    UserAdjustments& journal(bool fake_catalogue = false) {
        if (!journal_) {
            // Left null without the flag, and the journal then works with the real catalogue.
            std::shared_ptr<const CatalogueView> catalogue;
            if (fake_catalogue) catalogue = std::make_shared<FakeCatalogue>();
            journal_ = std::make_unique<UserAdjustments>(platform_, PATH, backend_, catalogue);
        }
        return *journal_;
    }

    void put(const Json& content) { platform_.mem().put_file(PATH, jsonutil::dump_state(content)); }
    // Writes the text as given, for content a JSON writer could not produce: cut-off text, a
    // repeated key or a byte-order mark.
    void put_text(const std::string& text) { platform_.mem().put_file(PATH, text); }
    // Returns nullopt when no journal file exists, which is how tests show that nothing was saved.
    std::optional<std::string> file() { return platform_.mem().content(PATH); }
    // Reads the drive and not the journal object, so it shows what was really saved at that
    // moment, even from inside a write hook. The file must exist.
    Json saved() { return Json::parse(*file()); }
    Json saved_records() { return saved().at("records"); }

    // Apply with the options most tests use; results also collected through on_result.
    Json apply(const Json& offers, const Json& selected, ApplyOptions options = {}) {
        // A callback set by the test takes precedence. Otherwise the rows gather in emitted_,
        // which keeps growing over several applies until it is cleared.
        if (!options.on_result) options.on_result = [this](const Json& row) { emitted_.push_back(row); };
        return journal().apply(offers, selected, options);
    }

    // Compares the complete sentence. An exception of another type is not caught and fails the
    // test with its own message.
    void expect_failure(const std::function<void()>& call, const std::string& sentence) {
        try {
            call();
            ADD_FAILURE() << "no error, expected: " << sentence;
        } catch (const AdjustmentError& e) {
            EXPECT_EQ(std::string(e.what()), sentence);
        }
    }

    MemoryPlatform platform_;
    // Copied from platform_ while it is being constructed, so it must stay declared after it.
    // fresh() returns the drive to this state.
    const MemoryFileSystem::Image clean_drive_ = platform_.mem().image();
    std::vector<std::string> events_;
    // Takes a reference to events_, which is why that list is declared first. SetUp replaces this
    // object at once through fresh().
    std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>(events_);
    std::unique_ptr<UserAdjustments> journal_;
    Json emitted_ = Json::array();
};

// ---- reading the journal ----

TEST_F(JournalTest, MissingFileIsAnEmptyJournalAndNothingCreatesIt) {
    // A missing file reads exactly like schema 1 with an empty record list, so callers need no
    // special case for the first run.
    EXPECT_EQ(journal().read_journal(), journal_of(Json::array()));
    EXPECT_EQ(journal().pending(), Json::array());
    journal().analyze(Json::array({"game_mode"}));
    EXPECT_EQ(journal().restore(), Json::array());
    EXPECT_FALSE(platform_.mem().exists(PATH));
    // Not even the folder may appear: reading, listing, analysing and an empty restore leave the
    // drive alone. Only a save may create it.
    EXPECT_FALSE(platform_.mem().exists(DIR));
}

// Each text breaks one rule, and the five entry points must give the same sentence for it. The
// journal is the only source of the originals, so a damaged one is neither repaired nor
// overwritten, and no value is changed on the strength of it.
TEST_F(JournalTest, JournalThatCannotBeReadOrIsInvalidBlocksEveryOperationAndStaysAsItIs) {
    // A valid record from which the cases below are made by changing or removing one field, so the
    // refusal can be traced to that field.
    const Json ok = record("r1", "game_mode", 0, 1, "applied");
    struct Case {
        std::string label;
        std::string text;
        const char* sentence;
    };
    const auto with = [&](Json rec) { return jsonutil::dump_state(journal_of(Json::array({std::move(rec)}))); };
    const auto changed = [&](const char* key, Json value) {
        Json rec = ok;
        rec[key] = std::move(value);
        return with(rec);
    };
    const auto without = [&](const char* key) {
        Json rec = ok;
        rec.erase(key);
        return with(rec);
    };
    // The kind of a value matters as much as the number: schema true and 1.0, or an original of
    // true and 0.0, are refused although they might compare equal to 1 or 0. "Before equals after"
    // is refused because such a record describes no change. In the last case "applied" and
    // "prepared" both count as pending, so two originals would compete for one name.
    const std::vector<Case> cases = {
        {"not JSON", "{\"schema\": 1, \"records\": [", UNREADABLE},
        {"repeated key", "{\"schema\": 1, \"schema\": 1, \"records\": []}", UNREADABLE},
        {"byte-order mark", "\xEF\xBB\xBF{\"schema\": 1, \"records\": []}", UNREADABLE},
        {"top level a list", "[]", INVALID_JOURNAL},
        {"schema 2", "{\"schema\": 2, \"records\": []}", INVALID_JOURNAL},
        {"schema true", "{\"schema\": true, \"records\": []}", INVALID_JOURNAL},
        {"schema 1.0", "{\"schema\": 1.0, \"records\": []}", INVALID_JOURNAL},
        {"schema missing", "{\"records\": []}", INVALID_JOURNAL},
        {"records an object", "{\"schema\": 1, \"records\": {}}", INVALID_JOURNAL},
        {"record a list", with(Json::array()), INVALID_RECORD},
        {"name not in the catalogue", changed("name", "nao_existe"), INVALID_RECORD},
        {"name not text", changed("name", 7), INVALID_RECORD},
        {"unknown state", changed("state", "done"), INVALID_RECORD},
        {"id not text", changed("id", 12), INVALID_RECORD},
        {"before missing", without("before"), INVALID_RECORD},
        {"after missing", without("after"), INVALID_RECORD},
        {"before true", changed("before", true), INVALID_RECORD},
        {"before 0.0", changed("before", 0.0), INVALID_RECORD},
        {"before text", changed("before", "0"), INVALID_RECORD},
        {"before null on a row without null", changed("before", nullptr), INVALID_RECORD},
        {"after outside the row", changed("after", 2), INVALID_RECORD},
        {"before equals after", changed("before", 1), INVALID_RECORD},
        {"delay outside its range", with(record("r2", "menu_show_delay", 20000, 200, "applied")), INVALID_RECORD},
        {"two pending of one name",
         jsonutil::dump_state(journal_of(Json::array({ok, record("r2", "game_mode", 0, 1, "prepared")}))),
         DUPLICATE_PENDING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        put_text(c.text);
        // A new object for each text, so that nothing remembered from the previous file can
        // answer.
        journal_.reset();
        expect_failure([&] { journal().read_journal(); }, c.sentence);
        expect_failure([&] { journal().pending(); }, c.sentence);
        expect_failure([&] { journal().analyze(); }, c.sentence);
        // The offer is for a row that no damaged record names, yet it must still be refused: the
        // journal is accepted or rejected as a whole.
        expect_failure([&] { apply(Json::array({offer("menu_animation", 1)}), Json::array({"menu_animation"})); },
                       c.sentence);
        expect_failure([&] { journal().restore(); }, c.sentence);
        // The bytes stay identical, so the file remains available for a manual look.
        EXPECT_EQ(file(), c.text);
        EXPECT_EQ(backend_->writes(), 0);
    }
}

// Duplicates are counted per name among unrestored records only, so one restored and one applied
// record of Game Mode can stand together. The withdrawn row remains a known name, otherwise an old
// journal could no longer be read or restored.
TEST_F(JournalTest, FinishedRecordsDoNotCountAsDuplicatesAndOldWithdrawnRecordsStillRead) {
    put(journal_of(Json::array({record("r1", "game_mode", 0, 1, "restored"), record("r2", "game_mode", 0, 1, "applied"),
                                record("r3", "disable_overlapped_content", 0, 1, "applied")})));
    EXPECT_EQ(journal().read_journal().at("records").size(), 3u);
}

// Any state except "restored" counts as pending, including "prepared" and "restoring", where the
// process may have ended before or after the write.
TEST_F(JournalTest, PendingListsUnrestoredRecordsWithTitleAndOriginalLabel) {
    put(journal_of(Json::array(
        {record("r1", "menu_show_delay", 400, 200, "applied"), record("r2", "game_mode", 0, 1, "restored"),
         record("r3", "window_animation", 1, 0, "restoring"), record("r4", "cursor_shadow", 1, 0, "prepared")})));
    const Json pending = journal().pending();
    // The journal's own order is kept, oldest first, unlike restore, which walks it backwards.
    EXPECT_EQ(field(pending, "id"), (std::vector<std::string>{"r1", "r3", "r4"}));
    EXPECT_EQ(pending[0].at("title"), title("menu_show_delay"));
    EXPECT_EQ(pending[0].at("before_label"), "400 ms");
    EXPECT_EQ(pending[1].at("before_label"), "ativado");
    EXPECT_EQ(pending[0].at("state"), "applied");
    EXPECT_EQ(pending[0].at("created_at"), STAMP);
    EXPECT_TRUE(events_.empty()) << "pending reads only the journal";
}

// ---- trimming ----

TEST_F(JournalTest, TrimmingKeepsTheLastFinishedRecordsAndEveryPendingOne) {
    // Pending records sit between finished ones; the saved journal moves them to the end.
    const std::vector<std::string> pending_names = {"gradient_captions", "menu_animation", "client_animation",
                                                    "combo_animation", "tooltip_animation"};
    // 240 is the largest count saved untouched, and 241 is the first one trimmed. After trimming
    // only the last 200 finished records remain, while pending ones do not count against that
    // limit because each holds an original still to be restored.
    for (const std::size_t total : {std::size_t{240}, std::size_t{241}}) {
        SCOPED_TRACE(total);
        fresh();
        Json records = Json::array();
        std::vector<std::string> finished_ids, pending_ids;
        // The apply further down adds the last record, so the file starts one short of the total
        // under test.
        const std::size_t existing = total - 1;
        for (std::size_t i = 0; i < existing; ++i) {
            // Places pending records at positions 3, 50, 97, 144 and 191. The size check stops a
            // sixth at 238, since the five names are used up and a second pending record of one
            // name would make the journal invalid. With 240 existing records this leaves 235
            // finished ones.
            if (i % 47 == 3 && pending_ids.size() < pending_names.size()) {
                const std::string id = "p" + std::to_string(i);
                records.push_back(record(id, pending_names[pending_ids.size()], 1, 0, "applied"));
                pending_ids.push_back(id);
            } else {
                const std::string id = "f" + std::to_string(i);
                // The same name can repeat freely here, because restored records are not checked
                // for duplicates.
                records.push_back(record(id, "cursor_shadow", 1, 0, "restored"));
                finished_ids.push_back(id);
            }
        }
        ASSERT_EQ(pending_ids.size(), pending_names.size());
        put(journal_of(records));
        // This row has no pending record, so the apply goes through and causes the save that
        // trims.
        const Json rows = apply(Json::array({offer("selection_fade", 1)}), Json::array({"selection_fade"}));
        ASSERT_EQ(rows.at(0).at("status"), "done") << rows.dump();
        const std::vector<std::string> ids = field(saved_records(), "id");
        const std::string new_id = saved_records().back().at("id").get<std::string>();
        if (total == 240) {
            std::vector<std::string> expected = field(records, "id");
            expected.push_back(new_id);
            EXPECT_EQ(ids, expected);
        } else {
            // For a total of 241 the 35 oldest of the 235 finished records are dropped. What stays
            // is 200 finished, then the 5 pending in their old order, then the new one: 206
            // records.
            std::vector<std::string> expected(finished_ids.end() - 200, finished_ids.end());
            expected.insert(expected.end(), pending_ids.begin(), pending_ids.end());
            expected.push_back(new_id);
            EXPECT_EQ(ids, expected);
        }
    }
}

TEST_F(JournalTest, TrimmedLeavesSmallJournalsAndOtherFieldsAlone) {
    Json small = journal_of(Json::array({record("a", "game_mode", 0, 1, "restored")}));
    // A field the journal does not use itself, to show that trimming replaces only the record
    // list.
    small["extra"] = "kept";
    EXPECT_EQ(trimmed(small), small);
    Json big = small;
    // Together with the record "a" this makes 301 finished records. Keeping the last 200 drops "a"
    // and r0 to r99, so the list runs from r100 to r299.
    for (int i = 0; i < 300; ++i)
        big["records"].push_back(record("r" + std::to_string(i), "game_mode", 0, 1, "restored"));
    const Json out = trimmed(big);
    EXPECT_EQ(out.at("extra"), "kept");
    ASSERT_EQ(out.at("records").size(), 200u);
    EXPECT_EQ(out.at("records").front().at("id"), "r100");
    EXPECT_EQ(out.at("records").back().at("id"), "r299");
}

// ---- analysis ----

TEST_F(JournalTest, AnalysisRowsFollowTheReadValueAndThePendingRecords) {
    // Three rows with an open record, which the values below place in three situations: at the
    // target, away from it, and on a policy value that would otherwise look foreign.
    put(journal_of(Json::array({record("r1", "chrome_background", nullptr, 0, "applied"),
                                record("r2", "menu_animation", 1, 0, "applied"),
                                record("r3", "cursor_shadow", 1, 0, "applied")})));
    backend_->values["menu_animation"] = 0;             // already at target, with a record
    backend_->values["cursor_shadow"] = 1;              // differs, with a record
    backend_->values["combo_animation"] = 5;            // not a value of the row
    backend_->values["chrome_memory_saver"] = nullptr;  // policy not configured
    backend_->values["chrome_memory_savings"] = 1;      // policy set by someone else
    backend_->values["chrome_background"] = 1;          // foreign-looking, but our record is pending
    backend_->values["privacy_camera"] = 2;             // policy at target
    backend_->values["hags_enable"] = 1;
    backend_->fail_read["tooltip_animation"] = adjustment_error("O Windows não informou o estado desse efeito visual.");
    backend_->fail_support["selection_fade"] = adjustment_error("Não suportado aqui.");

    const Json rows = journal(true).analyze();
    std::map<std::string, Json> by_name;
    // Indexed by name because this test checks the decisions and not the order. A missing row
    // makes the at() below throw.
    for (const auto& row : rows) by_name[row.at("id").get<std::string>()] = row;

    struct Expect {
        const char* name;
        Json before;
        const char* status;
        const char* message;
    };
    // Shows which rule wins. A value at the target is "already" even with an open record
    // (menu_animation). An open record comes before the foreign-policy check (chrome_background),
    // so our own setting is not taken for someone else's. A configured policy that is neither at
    // the target nor recorded is left alone (chrome_memory_savings at 1, target 2), while an unset
    // one is offered. An unknown value such as 5 is not passed on: before becomes null.
    const std::vector<Expect> expected = {
        {"game_mode", 0, "ready", READY},
        {"menu_show_delay", 400, "ready", READY},
        {"menu_animation", 0, "already", ALREADY},
        {"cursor_shadow", 1, "pending", HAS_RECORD},
        {"combo_animation", nullptr, "unavailable", UNRECOGNISED},
        {"tooltip_animation", nullptr, "unavailable", "O Windows não informou o estado desse efeito visual."},
        {"selection_fade", nullptr, "unavailable", "Não suportado aqui."},
        {"disable_overlapped_content", nullptr, "unavailable", WITHDRAWN_ANALYSIS},
        {"chrome_memory_saver", nullptr, "ready", READY},
        {"chrome_memory_savings", 1, "unavailable", FOREIGN_POLICY},
        {"chrome_background", 1, "pending", HAS_RECORD},
        {"privacy_camera", 2, "already", ALREADY},
        {"hags_enable", 1, "ready", READY},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const Json& row = by_name.at(e.name);
        EXPECT_EQ(row.at("before"), e.before);
        EXPECT_EQ(row.at("status"), e.status);
        EXPECT_EQ(row.at("message"), e.message);
    }
    // The withdrawn row never reaches the backend; a refused support check stops before the read.
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "support:disable_overlapped_content"), 0);
    // The withdrawn row is answered from the catalogue alone, so its analysis cannot fail on a
    // machine that does not support it.
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "read:disable_overlapped_content"), 0);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "read:selection_fade"), 0);
    EXPECT_EQ(backend_->writes(), 0);
}

// The names are passed in one order and come back in catalogue order. Callers must match rows by
// id and not by their position in the request.
TEST_F(JournalTest, AnalysisRowCarriesTheCatalogueRowAndKeepsCatalogueOrder) {
    std::vector<Json> progress;
    // The callback receives the list built so far, not just the new row, so its size goes 1, 2, 3
    // and the last call equals the result.
    const Json rows = journal().analyze(Json::array({"menu_fade", "game_mode", "window_animation"}),
                                        [&](const Json& so_far) { progress.push_back(so_far); });
    EXPECT_EQ(field(rows, "id"), (std::vector<std::string>{"game_mode", "window_animation", "menu_fade"}));
    // An analysis row is the complete catalogue row plus id, before, status and message, so it can
    // be shown without another catalogue lookup.
    Json expected = *ua::spec("game_mode");
    expected["id"] = "game_mode";
    expected["before"] = 0;
    expected["status"] = "ready";
    expected["message"] = READY;
    EXPECT_EQ(rows[0], expected);
    ASSERT_EQ(progress.size(), 3u);
    for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i].size(), i + 1);
    EXPECT_EQ(progress.back(), rows);

    EXPECT_EQ(journal().analyze().size(), ua::SPECS().size());
    // An empty list means nothing to analyse. Only leaving the argument out selects the whole
    // catalogue.
    EXPECT_EQ(journal().analyze(Json::array()), Json::array());
}

// A bare name, an object, a repeated name, an unknown name and entries that are not text are all
// refused. The check covers the whole scope before the first backend call, so no partial analysis
// comes back.
TEST_F(JournalTest, AnalysisScopeMustBeAListOfUniqueCatalogueNames) {
    const std::vector<Json> scopes = {
        Json("game_mode"),           Json::object(),   Json::array({"game_mode", "game_mode"}),
        Json::array({"nao_existe"}), Json::array({1}), Json::array({nullptr})};
    for (const auto& scope : scopes) {
        SCOPED_TRACE(scope.dump());
        expect_failure([&] { journal().analyze(scope); }, BAD_SCOPE);
    }
    EXPECT_TRUE(events_.empty());
}

// An AdjustmentError turns into an "unavailable" row, but a WindowsError leaves analyze() and no
// rows are returned. Apply treats the same error differently and reports it in the failed row.
TEST_F(JournalTest, FailureOtherThanAnAdjustmentErrorEndsTheAnalysis) {
    backend_->fail_read["menu_animation"] = windows_error(31);
    EXPECT_THROW(journal().analyze(), WindowsError);
}

// ---- apply ----

TEST_F(JournalTest, ApplySavesTheOriginalBeforeWritingThenConfirmsAndMarksApplied) {
    // Gives the row a registry scope, so the export step and the registry_backup field take part
    // in this run.
    backend_->backups.insert("game_mode");
    int authorizations = 0;
    std::vector<Json> started;
    ApplyOptions options;
    // Numbered so that the event list tells the first authorisation, before the row starts, from
    // the second, right before the write.
    options.authorize = [&] { events_.push_back("authorize" + std::to_string(++authorizations)); };
    options.on_start = [&](const Json& row) {
        events_.push_back("start");
        started.push_back(row);
    };
    std::optional<Json> at_write;
    // Reads the journal from the drive at the moment of the write. This is what a process ending
    // right there would leave for the next start.
    backend_->before_write = [&](const std::string&, const Json&) { at_write = saved(); };

    const Json rows = apply(journal().analyze(), Json::array({"game_mode"}), options);

    const Json done = {
        {"id", "game_mode"}, {"title", title("game_mode")}, {"status", "done"}, {"message", DONE_PREFERENCE}};
    EXPECT_EQ(rows, Json::array({done}));
    EXPECT_EQ(emitted_, rows);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0],
              (Json{{"id", "game_mode"}, {"title", title("game_mode")}, {"status", "working"}, {"message", WORKING}}));

    // The analysis has its own support and read events, so the comparison starts at the first
    // authorisation.
    const auto from = std::find(events_.begin(), events_.end(), "authorize1");
    ASSERT_NE(from, events_.end());
    // The order carries the guarantees. The value is read before and after the export, so the
    // backup belongs to the recorded original. The record is saved before the write, so an end at
    // any later point still leaves the original on disk. Permission is asked again because time
    // has passed since the first check. Success is claimed only after the read-back, and the last
    // save turns "prepared" into "applied".
    EXPECT_EQ(std::vector<std::string>(from, events_.end()),
              (std::vector<std::string>{"authorize1", "start", "read:game_mode", "export:game_mode", "read:game_mode",
                                        "save", "checkpoint:adjustments.prepared", "authorize2", "write:game_mode=1",
                                        "checkpoint:adjustments.written", "read:game_mode", "save"}));

    ASSERT_TRUE(at_write);
    ASSERT_EQ(at_write->at("records").size(), 1u);
    const Json prepared = at_write->at("records")[0];
    EXPECT_EQ(prepared.at("state"), "prepared");
    // The field appears only when the state changes, so a record still in its first state has
    // none.
    EXPECT_FALSE(prepared.contains("updated_at"));

    const Json applied = saved_records()[0];
    EXPECT_TRUE(utils::is_canonical_uuid(applied.at("id").get<std::string>()));
    // The second save updates the same record and does not add another, so the id, and with it the
    // backup's file name, stays valid.
    EXPECT_EQ(applied.at("id"), prepared.at("id"));
    EXPECT_EQ(applied.at("name"), "game_mode");
    EXPECT_EQ(applied.at("before"), 0);
    EXPECT_EQ(applied.at("after"), 1);
    EXPECT_EQ(applied.at("state"), "applied");
    EXPECT_EQ(applied.at("created_at"), STAMP);
    EXPECT_EQ(applied.at("updated_at"), STAMP);
    const std::string id = applied.at("id").get<std::string>();
    EXPECT_EQ(applied.at("registry_backup"), (Json{{"file", std::string(BACKUPS) + "\\" + id + ".reg"},
                                                   {"sha256", std::string(64, 'a')},
                                                   {"key_existed", true}}));
    ASSERT_EQ(backend_->backup_calls.size(), 1u);
    EXPECT_EQ(backend_->backup_calls[0].record_id, id);
    EXPECT_EQ(backend_->backup_calls[0].folder, BACKUPS);
    EXPECT_EQ(saved().at("schema"), 1);
}

// The field is left out altogether and not stored as null, so contains() is enough to tell whether
// a backup exists.
TEST_F(JournalTest, RowWithoutRegistryScopeKeepsNoBackupField) {
    apply(Json::array({offer("cursor_shadow", 1)}), Json::array({"cursor_shadow"}));
    EXPECT_FALSE(saved_records()[0].contains("registry_backup"));
}

// Four rows in one batch, one for each kind of success sentence. The kind is taken from the
// catalogue row's flags, and the sentence tells the user what is still needed before the effect
// shows.
TEST_F(JournalTest, SuccessMessageFollowsTheRowKind) {
    struct Case {
        const char* name;
        Json before;
        const char* message;
    };
    // The gaming experiment also carries "requires_admin": its own sentence wins.
    const std::vector<Case> cases = {{"menu_show_delay", 400, DONE_PREFERENCE},
                                     {"chrome_background", nullptr, DONE_POLICY},
                                     {"privacy_camera", nullptr, DONE_MACHINE_POLICY},
                                     {"hags_enable", 1, DONE_GAMING}};
    Json offers = Json::array();
    Json selected = Json::array();
    for (const auto& c : cases) {
        // Apply reads the value again, so the backend must agree with the offer or the row would
        // fail as changed.
        backend_->values[c.name] = c.before;
        offers.push_back(offer(c.name, c.before));
        selected.push_back(c.name);
    }
    // Creates the journal with the added rows first. The apply helper calls journal() without the
    // flag and would otherwise build it on the real catalogue, where the offers would not be
    // checked against these rows.
    journal(true);
    const Json rows = apply(offers, selected);
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(rows[i].at("status"), "done");
        EXPECT_EQ(rows[i].at("message"), cases[i].message);
    }
    EXPECT_EQ(backend_->values["chrome_background"], 0);
    // A policy that was not configured is recorded as null, so that restoring removes it again.
    EXPECT_EQ(saved_records()[1].at("before"), nullptr);
}

// The request is checked as a whole before the first row starts. One wrong name refuses the valid
// ones beside it too, and the refusal is an exception and not a list of failed rows.
TEST_F(JournalTest, SelectionAndOffersAreCheckedBeforeAnythingRuns) {
    // Besides the valid game_mode and menu_animation offers, each entry has one defect: a status
    // other than "ready", an original of the wrong kind, one equal to the target, or none at all.
    const Json offers =
        Json::array({offer("game_mode", 0), offer("menu_animation", 1), offer("cursor_shadow", 1, "already"),
                     offer("window_animation", 1, "pending"), offer("menu_fade", true), offer("tooltip_fade", 0),
                     offer("selection_fade", 1.0), Json{{"id", "combo_animation"}, {"status", "ready"}}});
    Json too_many = Json::array();
    // One entry more than the catalogue has rows. The names also repeat, so the selection breaks
    // the rule on unique names as well.
    for (std::size_t i = 0; i <= ua::SPECS().size(); ++i) too_many.push_back("game_mode");
    struct Case {
        Json selected;
        const char* sentence;
    };
    // A badly formed selection, a withdrawn row and a missing or unusable offer have separate
    // sentences. The withdrawn row has no offer here, yet gets its own message, so that check
    // comes before the lookup of the offer.
    const std::vector<Case> cases = {
        {Json::array(), BAD_SELECTION},
        {Json("game_mode"), BAD_SELECTION},
        {Json::array({"game_mode", "game_mode"}), BAD_SELECTION},
        {Json::array({"game_mode", 3}), BAD_SELECTION},
        {Json::array({"game_mode", "nao_existe"}), BAD_SELECTION},
        {too_many, BAD_SELECTION},
        {Json::array({"game_mode", "disable_overlapped_content"}), WITHDRAWN_APPLY},
        {Json::array({"game_mode", "menu_shadow"}), NOT_OFFERED},    // no offer
        {Json::array({"game_mode", "cursor_shadow"}), NOT_OFFERED},  // offer not ready
        {Json::array({"window_animation"}), NOT_OFFERED},            // offer pending
        {Json::array({"menu_fade"}), NOT_OFFERED},                   // original true
        {Json::array({"tooltip_fade"}), NOT_OFFERED},                // original is the target
        {Json::array({"selection_fade"}), NOT_OFFERED},              // original 1.0
        {Json::array({"combo_animation"}), NOT_OFFERED},             // no original
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected.dump());
        expect_failure([&] { apply(offers, c.selected); }, c.sentence);
    }
    // Offers that are not a list count as offering nothing.
    expect_failure([&] { apply(Json::object(), Json::array({"game_mode"})); }, NOT_OFFERED);
    // No backend call, no save, no result row and no file: the refusal comes before any effect.
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(emitted_.empty());
    EXPECT_FALSE(file());
}

TEST_F(JournalTest, MemoryLevelWaitsForTheMemorySaverAndRunsAfterIt) {
    journal(true);
    // The dependent row is listed first on purpose, so that neither offers nor selection already
    // have the order the last part expects.
    const Json offers = Json::array(
        {offer("chrome_memory_savings", nullptr), offer("chrome_memory_saver", nullptr), offer("game_mode", 0)});
    backend_->values["chrome_memory_saver"] = nullptr;
    backend_->values["chrome_memory_savings"] = nullptr;

    // Alone, with the saver not on: that row does not run, the others do.
    Json rows = apply(offers, Json::array({"chrome_memory_savings", "game_mode"}));
    EXPECT_EQ(field(rows, "id"), (std::vector<std::string>{"chrome_memory_savings", "game_mode"}));
    // An unmet dependency is "not_run" and not "failed", so it does not pause the batch and
    // game_mode still runs.
    EXPECT_EQ(rows[0].at("status"), "not_run");
    EXPECT_EQ(rows[0].at("message"), DEPENDENCY);
    EXPECT_EQ(rows[1].at("status"), "done");
    EXPECT_EQ(backend_->values["chrome_memory_savings"], nullptr);

    // A saver that cannot be read counts as not on.
    journal_.reset();
    journal(true);
    // Removes the journal left by the first apply, so the next part begins without records.
    platform_.mem().remove_nofollow(PATH);
    // The dependency check takes in the error: the row is reported as "not_run" with no failure,
    // and the WindowsError does not leave apply.
    backend_->fail_read["chrome_memory_saver"] = windows_error(2);
    rows = apply(offers, Json::array({"chrome_memory_savings"}));
    EXPECT_EQ(rows[0].at("status"), "not_run");
    backend_->fail_read.clear();

    // Both chosen: the saver moves to the front, so the level finds it on.
    emitted_ = Json::array();
    rows = apply(offers, Json::array({"chrome_memory_savings", "chrome_memory_saver"}));
    // Selected as level, saver but run as saver, level. The results and the on_result calls follow
    // the order of execution.
    EXPECT_EQ(field(rows, "id"), (std::vector<std::string>{"chrome_memory_saver", "chrome_memory_savings"}));
    EXPECT_EQ(field(rows, "status"), (std::vector<std::string>{"done", "done"}));
    EXPECT_EQ(emitted_, rows);
    // The level reaches its target 2 only because the saver was written in the same batch just
    // before it.
    EXPECT_EQ(backend_->values["chrome_memory_savings"], 2);
}

TEST_F(JournalTest, ValuesReadFromWindowsAreComparedByKindNotByNumber) {
    // Game Mode goes from 0 to 1; a backend answering in another JSON kind never matches.
    struct Case {
        const char* label;
        Json read_back;     // what the write lands as
        Json current;       // what restore finds
        Json saver;         // what the memory-saver gate reads
        bool same_as_one;
    };
    // Only the integer 1 counts as 1. The four checks below run each value through the read-back
    // after a write, the comparison with the offered original, the comparison on restore and the
    // dependency gate.
    const std::vector<Case> cases = {
        {"the number", 1, 1, 1, true},
        {"a fraction", 1.0, 1.0, 1.0, false},
        {"a boolean", true, true, true, false},
        {"a text", "1", "1", "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh();
        journal(true);
        // The write returns normally but the stored value has another kind, so only the read-back
        // can refuse it.
        backend_->write_lands_as["game_mode"] = c.read_back;
        Json rows = apply(Json::array({offer("game_mode", 0)}), Json::array({"game_mode"}));
        EXPECT_EQ(rows[0].at("status"), c.same_as_one ? "done" : "failed");
        EXPECT_EQ(rows[0].at("message"), c.same_as_one ? DONE_PREFERENCE : NOT_CONFIRMED);

        // The original read again in another kind is a changed original.
        fresh();
        journal(true);
        // Here the number is right and the kind wrong: 0.0 against an offered 0. That is treated
        // as a change since the analysis.
        backend_->values["game_mode"] = c.same_as_one ? Json(0) : Json(0.0);
        rows = apply(Json::array({offer("game_mode", 0)}), Json::array({"game_mode"}));
        EXPECT_EQ(rows[0].at("message"), c.same_as_one ? DONE_PREFERENCE : CHANGED_AFTER_ANALYSIS);

        // Restoring writes only over the value this journal set, in its kind.
        fresh();
        journal(true);
        put(journal_of(Json::array({record("r1", "game_mode", 0, 1, "applied")})));
        // Restore overwrites only what the record names as its own result. With 1.0 where the
        // record says 1, the row is left for a manual look and nothing is written.
        backend_->values["game_mode"] = c.current;
        rows = journal().restore();
        EXPECT_EQ(rows[0].at("message"), c.same_as_one ? RESTORED : CHANGED_OUTSIDE);
        EXPECT_EQ(backend_->writes(), c.same_as_one ? 1 : 0);

        // The memory level runs only after a saver that is on, as the number 1.
        fresh();
        journal(true);
        // The gate does not write the saver. It only asks whether the value read is the integer 1.
        backend_->values["chrome_memory_saver"] = c.saver;
        backend_->values["chrome_memory_savings"] = nullptr;
        rows = apply(Json::array({offer("chrome_memory_savings", nullptr)}), Json::array({"chrome_memory_savings"}));
        EXPECT_EQ(rows[0].at("status"), c.same_as_one ? "done" : "not_run");
    }
}

// A second apply over an open record would note an already changed value as the original and lose
// the real one. The row is therefore refused, and the batch pauses even with continuation allowed,
// because the open record has to be settled first.
TEST_F(JournalTest, PendingRecordOfTheNameFailsAndPausesTheBatch) {
    put(journal_of(Json::array({record("r1", "menu_animation", 1, 0, "prepared")})));
    ApplyOptions options;
    options.continue_safe_failures = true;
    const Json rows = apply(Json::array({offer("menu_animation", 1), offer("cursor_shadow", 1)}),
                            Json::array({"menu_animation", "cursor_shadow"}), options);
    EXPECT_EQ(rows[0], (Json{{"id", "menu_animation"},
                             {"title", title("menu_animation")},
                             {"status", "failed"},
                             {"message", PENDING_RECORD}}));
    EXPECT_EQ(rows[1], (Json{{"id", "cursor_shadow"},
                             {"title", title("cursor_shadow")},
                             {"status", "not_run"},
                             {"message", paused(title("menu_animation"), PENDING_RECORD)}}));
    EXPECT_EQ(emitted_, rows);
    EXPECT_EQ(backend_->writes(), 0);
    // The old record stays alone: the refusal adds none, and the paused row never reached that
    // step.
    EXPECT_EQ(saved_records().size(), 1u);
}

// A failure before the record exists never takes the safe continuation.
TEST_F(JournalTest, FailureBeforeTheRecordIsBuiltAlwaysPauses) {
    struct Case {
        const char* label;
        std::function<void(FakeBackend&, ApplyOptions&)> arrange;
        const char* message;
    };
    // In these three cases the failure comes before there is a record, so there is nothing to
    // close as restored and the batch stops whatever the option says.
    const std::vector<Case> cases = {
        {"value changed after the analysis", [](FakeBackend& b, ApplyOptions&) { b.values["menu_animation"] = 0; },
         CHANGED_AFTER_ANALYSIS},
        {"first authorisation refused",
         [](FakeBackend&, ApplyOptions& o) { o.authorize = [] { throw AdjustmentError("Captura em andamento."); }; },
         "Captura em andamento."},
        {"original unreadable", [](FakeBackend& b, ApplyOptions&) { b.fail_read["menu_animation"] = windows_error(6); },
         COMMUNICATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh();
        ApplyOptions options;
        options.continue_safe_failures = true;
        // Must follow fresh(), which replaces the backend the case is about to change.
        c.arrange(*backend_, options);
        const Json rows = apply(Json::array({offer("menu_animation", 1), offer("cursor_shadow", 1)}),
                                Json::array({"menu_animation", "cursor_shadow"}), options);
        EXPECT_EQ(field(rows, "status"), (std::vector<std::string>{"failed", "not_run"}));
        EXPECT_EQ(rows[0].at("message"), c.message);
        EXPECT_EQ(rows[1].at("message"), paused(title("menu_animation"), c.message));
        EXPECT_EQ(backend_->writes(), 0);
        // The journal is first saved when a record is prepared, so its absence shows that the row
        // did not get that far.
        EXPECT_FALSE(file());
    }
}

TEST_F(JournalTest, ValueChangedDuringTheBackupRefusesThatRow) {
    for (const bool go_on : {false, true}) {
        SCOPED_TRACE(go_on);
        fresh();
        backend_->backups.insert("game_mode");
        backend_->after_read = [&](const std::string& name, int nth) {
            // The first read still returns 0, because the backend copies the value before calling
            // this hook. The second read, after the export, finds 1 and the row is refused: the
            // exported backup may no longer match the recorded original.
            if (name == "game_mode" && nth == 1) backend_->values["game_mode"] = 1;  // someone else turns it on
        };
        ApplyOptions options;
        options.continue_safe_failures = go_on;
        const Json rows = apply(Json::array({offer("game_mode", 0), offer("cursor_shadow", 1)}),
                                Json::array({"game_mode", "cursor_shadow"}), options);
        // The value did change, so the original is not confirmed untouched: the batch pauses.
        EXPECT_EQ(field(rows, "status"), (std::vector<std::string>{"failed", "not_run"}));
        EXPECT_EQ(rows[0].at("message"), CHANGED_DURING_BACKUP);
        EXPECT_EQ(backend_->writes(), 0);
        // The record is saved only after the second read agrees, so nothing needs restoring.
        EXPECT_FALSE(file());
    }
}

// Once a record exists, the batch goes on only if four things hold: continuation is allowed, the
// error is not marked uncertain, the original can be read again, and it is unchanged. The record
// is then closed as "restored". If one of them is missing, it stays "prepared" for a later restore
// and the remaining rows do not run.
TEST_F(JournalTest, FailureAfterTheRecordPausesOrGoesOnByTheRules) {
    struct Case {
        const char* label;
        bool go_on;
        std::function<void(FakeBackend&)> arrange;
        const char* message;
        // Whether the second row is expected to run, which also decides the message suffix and the
        // number of records.
        bool continued;
        const char* record_state;
    };
    const std::vector<Case> cases = {
        {"refused write, no continuation", false,
         [](FakeBackend& b) {
             b.fail_write["menu_animation"] = adjustment_error("O Windows não permitiu aplicar o efeito visual.");
         },
         "O Windows não permitiu aplicar o efeito visual.", false, "prepared"},
        {"refused write, original untouched", true,
         [](FakeBackend& b) {
             b.fail_write["menu_animation"] = adjustment_error("O Windows não permitiu aplicar o efeito visual.");
         },
         "O Windows não permitiu aplicar o efeito visual.", true, "restored"},
        {"operating-system error, original untouched", true,
         [](FakeBackend& b) { b.fail_write["menu_animation"] = windows_error(1400); }, COMMUNICATION, true, "restored"},
        {"uncertain outcome never continues", true,
         [](FakeBackend& b) { b.fail_write["menu_animation"] = adjustment_error("Processo ainda em execução.", true); },
         "Processo ainda em execução.", false, "prepared"},
        {"write not confirmed, original still there", true,
         [](FakeBackend& b) { b.write_lands_as["menu_animation"] = 1; }, NOT_CONFIRMED, true, "restored"},
        {"write not confirmed, no continuation", false, [](FakeBackend& b) { b.write_lands_as["menu_animation"] = 1; },
         NOT_CONFIRMED, false, "prepared"},
        {"refused write that still changed the value", true,
         [](FakeBackend& b) {
             // Stores the target just before the write throws, so the error claims a failure
             // although the value has changed. The check reads 0 where the original was 1 and must
             // not go on.
             b.before_write = [&b](const std::string& name, const Json&) {
                 if (name == "menu_animation") b.values[name] = 0;
             };
             b.fail_write["menu_animation"] = adjustment_error("Falhou no meio.");
         },
         "Falhou no meio.", false, "prepared"},
        {"original unreadable during the check", true,
         [](FakeBackend& b) {
             b.fail_write["menu_animation"] = adjustment_error("Recusado.");
             // Reads one and two are those around the backup and must succeed. The hook arms the
             // failure once the second has its value, so it hits the third read, the one that
             // should confirm the original after the refused write.
             b.after_read = [&b](const std::string& name, int nth) {
                 if (name == "menu_animation" && nth == 2) b.fail_read[name] = adjustment_error("Sem leitura.");
             };
         },
         "Recusado.", false, "prepared"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh();
        c.arrange(*backend_);
        ApplyOptions options;
        options.continue_safe_failures = c.go_on;
        const Json rows = apply(Json::array({offer("menu_animation", 1), offer("cursor_shadow", 1)}),
                                Json::array({"menu_animation", "cursor_shadow"}), options);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].at("status"), "failed");
        const Json records = saved_records();
        EXPECT_EQ(records[0].at("name"), "menu_animation");
        EXPECT_EQ(records[0].at("state"), c.record_state);
        // A continued row leaves a closed record with updated_at plus the record of the next row.
        // A paused one leaves a single record that was never touched again.
        if (c.continued) {
            EXPECT_EQ(rows[0].at("message"), std::string(c.message) + SAFE_SUFFIX);
            EXPECT_EQ(rows[1].at("status"), "done");
            EXPECT_EQ(records[0].at("updated_at"), STAMP);
            EXPECT_EQ(records.size(), 2u);
        } else {
            // The failed row keeps the bare message. The suffix would claim that the original was
            // confirmed, which did not happen here.
            EXPECT_EQ(rows[0].at("message"), c.message);
            EXPECT_EQ(rows[1].at("status"), "not_run");
            EXPECT_EQ(rows[1].at("message"), paused(title("menu_animation"), c.message));
            EXPECT_EQ(records.size(), 1u);
            EXPECT_FALSE(records[0].contains("updated_at"));
        }
        EXPECT_EQ(emitted_, rows);
    }
}

TEST_F(JournalTest, SecondAuthorisationGuardsTheWriteAndTheSafeCheck) {
    int calls = 0;
    ApplyOptions options;
    options.continue_safe_failures = true;
    options.authorize = [&] {
        // Passes the first request, before the row starts, and refuses from the second on, when
        // the record has already been saved.
        if (++calls >= 2) throw AdjustmentError("Captura iniciada durante a revisão.");
    };
    const Json rows = apply(Json::array({offer("menu_animation", 1), offer("cursor_shadow", 1)}),
                            Json::array({"menu_animation", "cursor_shadow"}), options);
    // Refused before the write; the check asks again, is refused again, so nothing is proven.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(field(rows, "status"), (std::vector<std::string>{"failed", "not_run"}));
    EXPECT_EQ(rows[0].at("message"), "Captura iniciada durante a revisão.");
    EXPECT_EQ(backend_->writes(), 0);
    EXPECT_EQ(saved_records()[0].at("state"), "prepared");
}

TEST_F(JournalTest, FailedSaveBeforeTheWriteLeavesWindowsUntouched) {
    for (const bool go_on : {false, true}) {
        SCOPED_TRACE(go_on);
        fresh();
        // Refuses one creation of a file whose path begins with the journal's, which makes the
        // first save fail. Later saves are not affected, and the continuing case needs one to
        // close the record.
        platform_.mem().arm({"create", std::string(PATH) + "*", platform::FsErrc::no_space, 1});
        ApplyOptions options;
        options.continue_safe_failures = go_on;
        const Json rows = apply(Json::array({offer("menu_animation", 1), offer("cursor_shadow", 1)}),
                                Json::array({"menu_animation", "cursor_shadow"}), options);
        // Looks for this one write, because with continuation the second row does write and the
        // total would not be zero.
        EXPECT_EQ(std::count_if(events_.begin(), events_.end(),
                                [](const std::string& e) { return e == "write:menu_animation=0"; }),
                  0);
        EXPECT_EQ(rows[0].at("status"), "failed");
        if (go_on) {
            // The original is confirmed, the next save goes through and closes the record.
            EXPECT_EQ(rows[0].at("message"), std::string(SAVE_FAILED) + SAFE_SUFFIX);
            EXPECT_EQ(rows[1].at("status"), "done");
            // The first save never reached the drive, but the record is still in memory, so the
            // next save stores it directly as "restored".
            EXPECT_EQ(saved_records()[0].at("state"), "restored");
        } else {
            EXPECT_EQ(rows[0].at("message"), SAVE_FAILED);
            EXPECT_EQ(rows[1].at("message"), paused(title("menu_animation"), SAVE_FAILED));
            EXPECT_EQ(backend_->writes(), 0);
            EXPECT_FALSE(file());
        }
    }
}

TEST_F(JournalTest, FailedSaveAfterTheWriteKeepsThePreparedRecordForRestoration) {
    // The first save (prepared) goes through; the second (applied) is refused.
    int saves = 0;
    // Takes the place of the fixture's hook, so saves are counted here and not listed in events_.
    // The second one is refused before the file is replaced, which leaves the first version in
    // place.
    platform_.on_checkpoint = [&](std::string_view name) {
        if (name == "storage.before_replace" && ++saves == 2) {
            throw platform::FsError(platform::FsErrc::access_denied, PATH, "injected");
        }
    };
    ApplyOptions options;
    options.continue_safe_failures = true;
    const Json rows = apply(Json::array({offer("menu_animation", 1), offer("cursor_shadow", 1)}),
                            Json::array({"menu_animation", "cursor_shadow"}), options);
    // Continuation is allowed but not taken: the value is now 0 and the original was 1, so the row
    // cannot be reported as unchanged.
    EXPECT_EQ(field(rows, "status"), (std::vector<std::string>{"failed", "not_run"}));
    EXPECT_EQ(rows[0].at("message"), SAVE_FAILED);
    EXPECT_EQ(saved_records()[0].at("state"), "prepared");
    EXPECT_EQ(backend_->values["menu_animation"], 0);

    platform_.on_checkpoint = nullptr;
    const Json restored = journal().restore();
    // The prepared record is enough to undo the write. Restore finds 0, the recorded target, and
    // puts back 1.
    EXPECT_EQ(restored[0].at("status"), "done");
    EXPECT_EQ(backend_->values["menu_animation"], 1);
}

// Three error types, one line each. Only a WindowsError carries a code; the others print "-". A
// file-system error thrown by the backend gets the same communication sentence as a Windows error,
// while an AdjustmentError keeps its own text.
TEST_F(JournalTest, FailureIsLoggedWithTheWindowsCode) {
    LogCapture capture;
    backend_->fail_write["menu_animation"] = windows_error(1400);
    backend_->fail_write["cursor_shadow"] = [] { throw platform::FsError(platform::FsErrc::other, "x"); };
    backend_->fail_write["menu_shadow"] = adjustment_error("Recusado.");
    ApplyOptions options;
    // Needed so that the second and third rows run at all. None of the failing writes changes its
    // value, so the batch may go on.
    options.continue_safe_failures = true;
    const Json rows =
        apply(Json::array({offer("menu_animation", 1), offer("cursor_shadow", 1), offer("menu_shadow", 1)}),
              Json::array({"menu_animation", "cursor_shadow", "menu_shadow"}), options);
    EXPECT_EQ(field(rows, "status"), (std::vector<std::string>{"failed", "failed", "failed"}));
    EXPECT_EQ(rows[1].at("message"), std::string(COMMUNICATION) + SAFE_SUFFIX);
    const auto lines = capture.messages("velqora.user_adjustments");
    const std::vector<std::string> expected = {
        std::string("Ajuste menu_animation falhou: ") + COMMUNICATION + "; winerror=1400",
        std::string("Ajuste cursor_shadow falhou: ") + COMMUNICATION + "; winerror=-",
        "Ajuste menu_shadow falhou: Recusado.; winerror=-"};
    for (const auto& line : expected) {
        // Searched one by one, because other messages may be logged on the same channel in
        // between.
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

// An error type that apply does not expect is not turned into a failed row but passes through to
// the caller. What was saved before it must remain usable: the first row is complete, the second
// has its prepared record, and the third was never started.
TEST_F(JournalTest, OtherFailuresLeaveApplyAndKeepWhatWasSaved) {
    backend_->fail_write["cursor_shadow"] = [] { throw std::logic_error("defeito"); };
    ApplyOptions options;
    options.continue_safe_failures = true;
    EXPECT_THROW(apply(Json::array({offer("menu_animation", 1), offer("cursor_shadow", 1), offer("menu_shadow", 1)}),
                       Json::array({"menu_animation", "cursor_shadow", "menu_shadow"}), options),
                 std::logic_error);
    const Json records = saved_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("state"), "applied");
    EXPECT_EQ(records[1].at("state"), "prepared");
    // Only the first row was reported through on_result, and the thrown error means that no result
    // list is returned.
    EXPECT_EQ(emitted_.size(), 1u);
}

TEST_F(JournalTest, UncertainWriteKeepsTheRecordOpenUntilRestoreDecides) {
    backend_->fail_write["menu_animation"] = [this] {
        // The value changes although the call throws, so the error and the machine disagree. The
        // record must stay open because nothing here proves either outcome.
        backend_->values["menu_animation"] = 0;  // it did land, but nobody could say so
        throw AdjustmentError("Resultado não confirmado.", true);
    };
    ApplyOptions options;
    options.continue_safe_failures = true;
    apply(Json::array({offer("menu_animation", 1)}), Json::array({"menu_animation"}), options);
    EXPECT_EQ(saved_records()[0].at("state"), "prepared");
    EXPECT_EQ(journal().pending().size(), 1u);
    // The analysis looks at the value first: 0 is the target, so the row reads "already" while
    // pending() still lists the record.
    EXPECT_EQ(journal().analyze(Json::array({"menu_animation"}))[0].at("status"), "already");

    // Restore writes through the same backend call, so the failure has to be removed first.
    backend_->fail_write.clear();
    const Json rows = journal().restore();
    EXPECT_EQ(rows[0].at("message"), RESTORED);
    EXPECT_EQ(backend_->values["menu_animation"], 1);
    EXPECT_EQ(saved_records()[0].at("state"), "restored");
}

// ---- restore ----

TEST_F(JournalTest, RestoreWalksNewestFirstAndOnlyTheChosenNames) {
    // Newest first means from the end of the record list. With r5, r4 and r1 chosen, the rows come
    // in that order: r2 is already closed and r3 was not asked for.
    put(journal_of(Json::array(
        {record("r1", "menu_animation", 1, 0, "applied"), record("r2", "game_mode", 0, 1, "restored"),
         record("r3", "cursor_shadow", 1, 0, "applied"), record("r4", "menu_show_delay", 400, 200, "applied"),
         record("r5", "menu_shadow", 1, 0, "prepared")})));
    // Three values stand at their recorded targets and will be written back. menu_shadow is still
    // at its original, so its record can be closed without a write.
    backend_->values["menu_animation"] = 0;
    backend_->values["cursor_shadow"] = 0;
    backend_->values["menu_show_delay"] = 200;
    backend_->values["menu_shadow"] = 1;  // the crash came before the write

    Json rows = journal().restore(std::vector<std::string>{"menu_animation", "menu_show_delay", "menu_shadow"});
    EXPECT_EQ(field(rows, "id"), (std::vector<std::string>{"menu_shadow", "menu_show_delay", "menu_animation"}));
    EXPECT_EQ(field(rows, "message"), (std::vector<std::string>(3, RESTORED)));
    EXPECT_EQ(rows[0].at("title"), title("menu_shadow"));
    EXPECT_EQ(backend_->values["menu_show_delay"], 400);
    EXPECT_EQ(backend_->values["cursor_shadow"], 0);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "write:menu_shadow=1"), 0) << "already the original";

    const Json records = saved_records();
    // The walk goes backwards, but the stored list keeps its order. Only the state of the chosen
    // records changes, and r3 stays "applied".
    EXPECT_EQ(field(records, "state"),
              (std::vector<std::string>{"restored", "restored", "applied", "restored", "restored"}));
    EXPECT_EQ(records[0].at("updated_at"), STAMP);

    // Without names, restore takes whatever is still pending, here only r3. A further call finds
    // nothing and returns an empty list.
    rows = journal().restore();
    EXPECT_EQ(field(rows, "id"), (std::vector<std::string>{"cursor_shadow"}));
    EXPECT_EQ(journal().restore(), Json::array());
}

TEST_F(JournalTest, RestoreSavesRestoringBeforeItWritesTheOriginal) {
    put(journal_of(Json::array({record("r1", "menu_animation", 1, 0, "applied")})));
    backend_->values["menu_animation"] = 0;
    std::optional<Json> at_write;
    // Captures the file as it stands while the original is being written. "restoring" counts as
    // pending, so an end at this point leads to another attempt at the next start.
    backend_->before_write = [&](const std::string&, const Json&) { at_write = saved(); };
    journal().restore();
    ASSERT_TRUE(at_write);
    EXPECT_EQ(at_write->at("records")[0].at("state"), "restoring");
    EXPECT_EQ(saved_records()[0].at("state"), "restored");
}

// Unlike apply, restore does not pause. A record that cannot be restored keeps its last saved
// state and the older ones still get their turn, because each row has its own original and waiting
// would only leave more changes in place.
TEST_F(JournalTest, RestoreFailuresKeepTheirRecordAndTheWalkGoesOn) {
    struct Case {
        const char* label;
        std::function<void(FakeBackend&)> arrange;
        const char* message;
        const char* state;
    };
    // The state left behind shows how far the row got. A failure while reading or comparing comes
    // before the first save, so the record stays "applied". A failed write or read-back comes
    // after it, so it stays "restoring". Both are pending and can be tried again.
    const std::vector<Case> cases = {
        {"changed outside", [](FakeBackend& b) { b.values["menu_show_delay"] = 300; }, CHANGED_OUTSIDE, "applied"},
        {"read-back differs", [](FakeBackend& b) { b.write_lands_as["menu_show_delay"] = 200; }, RESTORE_NOT_CONFIRMED,
         "restoring"},
        {"operating-system error", [](FakeBackend& b) { b.fail_write["menu_show_delay"] = windows_error(5); },
         RESTORE_COMMUNICATION, "restoring"},
        {"refused write", [](FakeBackend& b) { b.fail_write["menu_show_delay"] = adjustment_error("Recusado."); },
         "Recusado.", "restoring"},
        {"unreadable", [](FakeBackend& b) { b.fail_read["menu_show_delay"] = adjustment_error("Sem leitura."); },
         "Sem leitura.", "applied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh();
        // The failing record sits in the middle, so the checks cover one row restored before it
        // and one after it.
        put(journal_of(Json::array({record("r1", "menu_animation", 1, 0, "applied"),
                                    record("r2", "menu_show_delay", 400, 200, "applied"),
                                    record("r3", "cursor_shadow", 1, 0, "applied")})));
        backend_->values["menu_animation"] = 0;
        backend_->values["menu_show_delay"] = 200;
        backend_->values["cursor_shadow"] = 0;
        c.arrange(*backend_);
        const Json rows = journal().restore();
        EXPECT_EQ(field(rows, "id"), (std::vector<std::string>{"cursor_shadow", "menu_show_delay", "menu_animation"}));
        EXPECT_EQ(rows[1], (Json{{"id", "menu_show_delay"},
                                 {"title", title("menu_show_delay")},
                                 {"status", "failed"},
                                 {"message", c.message}}));
        EXPECT_EQ(field(saved_records(), "state"), (std::vector<std::string>{"restored", c.state, "restored"}));
        // Only the failed record is still open. The count is taken from the journal itself, so it
        // also proves that the saved file is valid again.
        EXPECT_EQ(journal().pending().size(), 1u);
    }
}

TEST_F(JournalTest, RestoreFailedSaveLeavesTheRecordAsLastSaved) {
    put(journal_of(Json::array(
        {record("r1", "menu_animation", 1, 0, "applied"), record("r2", "cursor_shadow", 1, 0, "applied")})));
    backend_->values["menu_animation"] = 0;
    backend_->values["cursor_shadow"] = 1;  // already the original: only the final save
    int saves = 0;
    platform_.on_checkpoint = [&](std::string_view name) {
        // The walk starts with r2, whose value needs no write, so the first save is the one that
        // would mark it "restored". The later saves belong to r1 and go through.
        if (name == "storage.before_replace" && ++saves == 1) {
            throw platform::FsError(platform::FsErrc::sharing_violation, PATH, "injected");
        }
    };
    const Json rows = journal().restore();
    EXPECT_EQ(field(rows, "status"), (std::vector<std::string>{"failed", "done"}));
    EXPECT_EQ(rows[0].at("message"), SAVE_FAILED);
    // The later save of the other record must not carry the unsaved "restored" along.
    EXPECT_EQ(field(saved_records(), "state"), (std::vector<std::string>{"restored", "applied"}));
}

// 100 is neither the recorded original 400 nor the 200 this journal wrote, so the user's own
// choice would be lost by a restore. Nothing is written and the record stays open.
TEST_F(JournalTest, ValueChangedBetweenApplyAndRestoreIsLeftForReview) {
    apply(Json::array({offer("menu_show_delay", 400)}), Json::array({"menu_show_delay"}));
    backend_->values["menu_show_delay"] = 100;  // the user picked another delay meanwhile
    const Json rows = journal().restore();
    EXPECT_EQ(rows[0].at("message"), CHANGED_OUTSIDE);
    EXPECT_EQ(backend_->values["menu_show_delay"], 100);
    EXPECT_EQ(saved_records()[0].at("state"), "applied");
}

// The row can no longer be applied and its analysis reports it as unavailable, but a record from
// earlier use must still lead back to the original: 1 returns to 0.
TEST_F(JournalTest, WithdrawnRowIsRestoredFromOldRecords) {
    put(journal_of(Json::array({record("r1", "disable_overlapped_content", 0, 1, "applied")})));
    backend_->values["disable_overlapped_content"] = 1;
    const Json rows = journal().restore();
    EXPECT_EQ(rows[0].at("status"), "done");
    EXPECT_EQ(backend_->values["disable_overlapped_content"], 0);
}

// The complete path through one journal object, with offers taken from a real analysis and not
// written by hand. Three rows of different kinds are applied, then restored in the opposite order.
TEST_F(JournalTest, ApplyThenRestoreRoundTripsTheOriginals) {
    const Json offers = journal().analyze();
    const Json rows = apply(offers, Json::array({"game_mode", "window_animation", "menu_show_delay"}));
    EXPECT_EQ(field(rows, "status"), (std::vector<std::string>(3, "done")));
    EXPECT_EQ(backend_->values["menu_show_delay"], 200);
    // The value 200 now equals the target, so a second analysis does not offer the row again while
    // its record is open.
    EXPECT_EQ(journal().analyze(Json::array({"menu_show_delay"}))[0].at("status"), "already");
    const Json restored = journal().restore();
    EXPECT_EQ(field(restored, "id"), (std::vector<std::string>{"menu_show_delay", "window_animation", "game_mode"}));
    EXPECT_EQ(backend_->values["menu_show_delay"], 400);
    EXPECT_EQ(backend_->values["window_animation"], 1);
    EXPECT_EQ(backend_->values["game_mode"], 0);
    // An empty list shows that the three records were closed, not only that the values are back.
    EXPECT_EQ(journal().pending(), Json::array());
}

}  // namespace
}  // namespace velqora::services::user_adjustment_journal
