// The gaming adjustments composite over an in-memory file system: the base journal with a fake
// Windows backend, a session journal with a fake experiment backend, and a small fake of the game
// services journal. What each part gets of a mixed selection, in which order, and what stops it.
#include "velqora/services/tuning/gaming_adjustments.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "memory_platform.hpp"
#include "velqora/base/errors.hpp"

namespace velqora::services::gaming_adjustments {
namespace {

namespace ua = user_adjustments;
namespace tweaks = session_tweaks;
using user_adjustment_journal::CatalogueView;
using velqora::testing::MemoryPlatform;

// Both journals are files in the in-memory platform. They outlive a composite that is reset, so a
// test looping over cases has to remove them itself to start clean.
constexpr const char* BASE_PATH = "C:\\Dados\\user_adjustments.json";
constexpr const char* TWEAKS_PATH = "C:\\Dados\\profile_session_tweaks.json";
// The plan that the seeded pcie_power value belongs to. That value is an object with a plan and a
// number, unlike the other seeded experiments, which hold a list under "values".
constexpr const char* PLAN = "381b4222-f694-41f0-9685-ff5bb260df2e";

// These sentences are compared whole with the text of the thrown error or the row's message, so a
// change of wording in the code under test has to be made here too.
constexpr const char* NOT_OFFERED = "Ajuste fora da proposta revisada.";
constexpr const char* PREVIOUS_UNCONFIRMED = "Etapa anterior não confirmada; confira Restauração antes de continuar.";
constexpr const char* SERVICES_MOVED = "Estado dos serviços mudou; analise novamente.";
constexpr const char* EXCLUSIVE_TOGETHER = "Escolha somente uma das opções mutuamente exclusivas antes de aplicar.";
constexpr const char* EXCLUSIVE_LIVE = "Restaure a opção exclusiva anterior antes de aplicar esta escolha.";
constexpr const char* MOVED = "Valor ou plano mudou; analise novamente.";
constexpr const char* POWER_MIX =
    "Escolha a troca de plano ou os ajustes PCIe/USB/núcleos do plano atual. A troca de plano alteraria o destino "
    "revisado desses ajustes.";

// Turns a call into its refusal text. Only AdjustmentError is caught; another exception type
// leaves the helper and fails the test instead of passing for a refusal. A call that returns
// normally gives "<no error>", so one comparison serves both refused and accepted cases.
std::string sentence_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return "<no error>";
}

// Takes one string column of a list of rows in row order, so a single comparison checks count,
// order and content. A row without the field, or with a value that is not a string, throws here.
std::vector<std::string> field(const Json& rows, const char* name) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.at(name).get<std::string>());
    return out;
}

// "game_mode" of the real catalogue and stand-ins for the browser's memory-saver pair, whose
// second row needs the first one confirmed.
class Catalogue : public CatalogueView {
public:
    // The order of the rows matters: the tests expect game_mode as the first analysed row and
    // three base rows in all. Taking game_mode from the real list keeps its real target and
    // validation.
    Catalogue() {
        for (const auto& spec : ua::SPECS()) {
            if (spec.name == "game_mode") rows_.push_back(spec);
        }
        rows_.push_back({"chrome_memory_saver", Json{{"title", "Economia de memória do Chrome"}, {"target", 1}}});
        rows_.push_back({"chrome_memory_savings", Json{{"title", "Nível de economia de memória"}, {"target", 2}}});
    }
    const std::vector<ua::Spec>& specs() const override { return rows_; }
    // The pointer leads into rows_, which is filled in the constructor and not changed afterwards,
    // so it stays valid as long as the catalogue does. An unknown name gives null.
    const Json* spec(std::string_view name) const override {
        for (const auto& row : rows_) {
            if (row.name == name) return &row.row;
        }
        return nullptr;
    }
    bool valid_value(std::string_view name, const Json& value) const override {
        if (name == "game_mode") return ua::valid_value(name, value);
        return value.is_number_integer() && value.get<int>() >= 0 && value.get<int>() <= 2;
    }
    std::string original_label(std::string_view, const Json& value) const override { return value.dump(); }

private:
    std::vector<ua::Spec> rows_;
};

// Holds the base preferences as a plain map. A name put in fail can still be read but refuses
// writes, which is how a test makes an offered row go wrong at the moment it is applied.
class UserBackend : public ua::Backend {
public:
    Json read(const std::string& name) override { return values.at(name); }
    void write(const std::string& name, const Json& value) override {
        // Counted before the refusal, so a test expecting zero writes also proves that no write
        // was attempted.
        ++writes;
        if (fail.count(name)) throw AdjustmentError("O Windows recusou o valor.");
        values[name] = value;
    }
    // All three start at 0, so none is at its target yet. A read of a name not listed here throws
    // std::out_of_range, not an AdjustmentError.
    std::map<std::string, Json> values{{"game_mode", 0}, {"chrome_memory_saver", 0}, {"chrome_memory_savings", 0}};
    std::set<std::string> fail;
    int writes = 0;
};

// Session values by key. The tests seed the keys they need, and a later change to the map plays
// the part of something outside altering the value.
class Experiments : public tweaks::ExperimentBackend {
public:
    void check(std::string_view) override {}
    Json read(std::string_view key, const Json*) override {
        const auto it = values.find(std::string(key));
        // An experiment without a seeded value counts as unreadable on this machine. A test that
        // wants another session row offered as ready first has to add its key to values.
        if (it == values.end()) throw AdjustmentError("Indisponível neste teste.");
        return it->second;
    }
    void write(std::string_view key, const Json&, const Json& target) override {
        ++writes;
        // The target becomes what the next read returns, so a check after the write finds it
        // confirmed. The second argument is ignored.
        values[std::string(key)] = target;
    }
    std::map<std::string, Json> values;
    int writes = 0;
};

// The game services journal as far as the composite uses it: its records, one query of every
// snapshot, pauses and restorations recorded as calls.
class Services : public game_services::GameServices, public game_services::ServicesBackend {
public:
    Json read() override { return Json{{"version", 1}, {"records", records}}; }
    // A record counts as pending in any state but "restored". The title comes from the real
    // service table through an unchecked pointer, so a test must give its records names from that
    // table.
    Json pending() override {
        Json out = Json::array();
        for (const auto& r : records) {
            if (r["state"] != "restored") {
                out.push_back(Json{{"id", r["id"]},
                                   {"title", std::string(game_services::find(r["name"].get<std::string>())->title) +
                                                 " · reativar serviço"}});
            }
        }
        return out;
    }
    // Authorizes once for the whole list, before the first change, then records and stops each
    // service in the order given. The hook is called without a test for emptiness, so a run that
    // gets here needs a real one.
    Json apply(const std::vector<std::string>& names, const Authorize& authorize) override {
        authorize();
        Json rows = Json::array();
        for (const auto& name : names) {
            applied.push_back(name);
            // The id is the number of records so far: "s0" for the first, "s1" for the next.
            // Records are marked as restored and not removed, so ids do not repeat within a list.
            // The start type is saved as it was at the pause, to be compared later with the
            // current one.
            records.push_back(Json{{"id", "s" + std::to_string(records.size())},
                                   {"name", name},
                                   {"start", snapshots[name]["start"]},
                                   {"state", "stopped"}});
            snapshots[name]["status"] = "Stopped";
            rows.push_back(Json{{"title", name}, {"status", "done"}, {"message", "Parado nesta sessão."}});
        }
        return rows;
    }
    // Without ids it restores all records still held; with ids just those, leaving out any already
    // restored. Only the record changes: the snapshot keeps its status, so a test that needs the
    // service running again has to set that itself.
    Json restore(const std::optional<std::vector<std::string>>& ids) override {
        // Each call leaves one entry: null for "restore everything", otherwise the array of ids.
        // This lets a test tell a general restoration from one that happened to name all the
        // records.
        restored.push_back(ids ? Json(*ids) : Json());
        Json rows = Json::array();
        for (auto& r : records) {
            if (r["state"] == "restored") continue;
            if (ids && std::find(ids->begin(), ids->end(), r["id"].get<std::string>()) == ids->end()) continue;
            r["state"] = "restored";
            rows.push_back(Json{{"title", r["name"]}, {"status", "done"}, {"message", "Serviço reativado."}});
        }
        return rows;
    }
    // One object plays both the journal and its backend, so a pause made through apply shows up in
    // the next query.
    ServicesBackend& backend() override { return *this; }
    Json query_many(const std::vector<std::string>& names) override {
        // Counted before the failure, so a failed query also counts as one. The table of service
        // rows relies on this when it expects exactly one query in the failing case.
        ++queries;
        if (query_fails) throw AdjustmentError("Leitura dos serviços não foi confirmada.");
        Json out = Json::object();
        for (const auto& name : names) {
            // A service without a snapshot is left out of the answer rather than reported as null
            // or as an error. Erasing a snapshot is thus how a test plays a service that is not
            // installed.
            if (snapshots.contains(name)) out[name] = snapshots[name];
        }
        return out;
    }

    // A snapshot that meets all the conditions for a pause: running, stoppable, not disabled, with
    // no dependents and no print jobs. Each refused case spoils one of these fields, which shows
    // that the field alone is enough to refuse.
    static Json running(const std::string& name, const std::string& start = "Manual") {
        return Json{{"name", name},           {"status", "Running"}, {"start", start}, {"can_stop", true},
                    {"dependents", Json::array()}, {"dependencies", Json::array()}, {"jobs", 0}};
    }

    Json snapshots = Json::object();
    Json records = Json::array();
    bool query_fails = false;
    int queries = 0;
    // The names paused through apply, in call order. It stays empty when the composite refuses the
    // services part before handing it to the journal.
    std::vector<std::string> applied;
    std::vector<Json> restored;
};

// One boot of Windows, or another one.
class Boot : public restart_tracker::BootIdentity {
public:
    std::string value() override { return id; }
    // Assigning another id stands for a restart of Windows, and putting the old one back returns
    // to the first boot.
    std::string id = "638603000774921843";
};

class Composite : public ::testing::Test {
protected:
    // Some tests call this again for each case. It replaces the experiment values and puts back
    // every service snapshot, including an erased one, but leaves records, counters, journal files
    // and the built composite alone. Those have to be cleared separately.
    void SetUp() override {
        experiments_->values = {{"foreground", Json{{"values", Json::array({2})}}},
                                {"tdr", Json{{"values", Json::array({2})}}},
                                {"pcie_power", Json{{"plan", PLAN}, {"value", 1}}}};
        for (const auto& s : game_services::SERVICES) services_->snapshots[std::string(s.name)] = Services::running(std::string(s.name));
    }

    // Built on the first call and kept, so with_services has an effect only on that call; a later
    // composite() in the same test returns the same object, with or without services. The parts
    // are handed over at that moment: after replacing user_, reset composite_ or the old backend
    // stays in use.
    GamingAdjustments& composite(bool with_services = true) {
        if (!composite_) {
            composite_ = std::make_unique<GamingAdjustments>(
                std::make_shared<UserAdjustments>(platform_, BASE_PATH, user_, std::make_shared<Catalogue>()),
                std::make_shared<tweaks::SessionTweaks>(platform_, TWEAKS_PATH, experiments_, restart_),
                with_services ? services_ : nullptr);
        }
        return *composite_;
    }

    // Gives null for an id that is not in the list, so comparing a field of the result then fails
    // as a mismatch.
    Json row_of(const Json& rows, const std::string& id) {
        for (const auto& r : rows) {
            if (r.at("id") == id) return r;
        }
        return Json();
    }

    // platform_ and boot_ have to stay declared before restart_, whose initializer uses them.
    // composite_ comes last and is therefore destroyed first, while everything it was built from
    // still exists.
    MemoryPlatform platform_;
    Boot boot_;
    std::shared_ptr<restart_tracker::RestartTracker> restart_ =
        std::make_shared<restart_tracker::RestartTracker>(platform_, boot_, "C:\\Dados");
    std::shared_ptr<UserBackend> user_ = std::make_shared<UserBackend>();
    std::shared_ptr<Experiments> experiments_ = std::make_shared<Experiments>();
    std::shared_ptr<Services> services_ = std::make_shared<Services>();
    std::unique_ptr<GamingAdjustments> composite_;
};

TEST_F(Composite, WithoutAServicesJournalEveryServiceRowIsUnconfirmed) {
    const Json rows = composite(false).analyze_extra();
    ASSERT_GE(rows.size(), 6u);
    // The service rows close the list, one for each of the six services, so the tail can be cut
    // off by count. The assertion before it keeps the iterator arithmetic inside the list.
    const Json services(std::vector<Json>(rows.end() - 6, rows.end()));
    EXPECT_EQ(field(services, "id"), (std::vector<std::string>{"service:SysMain", "service:WSearch", "service:Spooler",
                                                                "service:DiagTrack", "service:dmwappushservice",
                                                                "service:WerSvc"}));
    const Json& first = services[0];
    EXPECT_EQ(first["title"], "Pausar Pré-carregamento do Windows");
    EXPECT_EQ(first["before"], Json());
    EXPECT_EQ(first["manual_only"], true);
    EXPECT_EQ(first["default_enabled"], false);
    for (const auto& row : services) {
        EXPECT_EQ(row["status"], "unavailable") << row["id"];
        EXPECT_EQ(row["message"], "Serviço não confirmado nesta instalação.");
    }
    EXPECT_EQ(composite().extra_pending(), Json::array()) << "no service rows pending";
    // The service row is present in the offers but unavailable, and that is not enough to select
    // it.
    EXPECT_EQ(sentence_of([&] { composite().apply(rows, Json::array({"service:SysMain"})); }), NOT_OFFERED);
}

// Each case changes one thing in a healthy setup and checks the row of one service. A held record
// is compared with the snapshot by start type: equal means the service may be paused again,
// different means the row is pending and points to the restoration.
TEST_F(Composite, ServiceRowsFollowTheirSnapshotsAndHeldRecords) {
    struct Case {
        const char* label;
        std::function<void(Services&)> arrange;
        const char* service;
        const char* status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"running and free", [](Services&) {}, "SysMain", "ready", "Pausa temporária; tipo de inicialização preservado."},
        {"stopped", [](Services& s) { s.snapshots["WSearch"]["status"] = "Stopped"; }, "WSearch", "already",
         "Já está parado; preservado."},
        {"a print job waiting", [](Services& s) { s.snapshots["Spooler"]["jobs"] = 1; }, "Spooler", "unavailable",
         "Serviço não confirmado nesta instalação."},
        {"a running dependent",
         [](Services& s) { s.snapshots["DiagTrack"]["dependents"] = Json::array({"Outro"}); }, "DiagTrack",
         "unavailable", "Serviço não confirmado nesta instalação."},
        {"disabled", [](Services& s) { s.snapshots["WerSvc"]["start"] = "Disabled"; }, "WerSvc", "unavailable",
         "Serviço não confirmado nesta instalação."},
        {"cannot stop now", [](Services& s) { s.snapshots["SysMain"]["can_stop"] = false; }, "SysMain", "unavailable",
         "Serviço não confirmado nesta instalação."},
        {"missing", [](Services& s) { s.snapshots.erase("dmwappushservice"); }, "dmwappushservice", "unavailable",
         "Serviço não confirmado nesta instalação."},
        {"paused before, running again with its start type",
         [](Services& s) {
             // The snapshot stays Running with start type Manual, the same as in the record, so
             // the service came back by itself and may be paused again.
             s.records.push_back(Json{{"id", "s0"}, {"name", "SysMain"}, {"start", "Manual"}, {"state", "stopped"}});
         },
         "SysMain", "ready", "Serviço voltou a funcionar. Pode pausar novamente; o original permanece salvo."},
        {"paused before, its start type changed outside",
         [](Services& s) {
             // The record saved Automatic while the snapshot says Manual. That difference decides
             // the outcome, even though the service is stopped just as the record says.
             s.records.push_back(Json{{"id", "s0"}, {"name", "WSearch"}, {"start", "Automatic"}, {"state", "stopped"}});
             s.snapshots["WSearch"]["status"] = "Stopped";
         },
         "WSearch", "pending", "Inicialização alterada fora do Velqora; confira Restauração."},
        {"a restored record holds nothing",
         [](Services& s) {
             // Here too Automatic in the record differs from Manual in the snapshot, but the
             // restored state takes the record out of the comparison.
             s.records.push_back(Json{{"id", "s0"}, {"name", "SysMain"}, {"start", "Automatic"}, {"state", "restored"}});
         },
         "SysMain", "ready", "Pausa temporária; tipo de inicialização preservado."},
        {"the query fails", [](Services& s) { s.query_fails = true; }, "SysMain", "unavailable",
         "Serviço não confirmado nesta instalação."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A full reset for each case: the snapshots come back through SetUp, the journal fake is
        // emptied, and a new composite keeps nothing from the case before.
        SetUp();
        services_->records = Json::array();
        services_->query_fails = false;
        services_->queries = 0;
        composite_.reset();
        c.arrange(*services_);
        const Json row = row_of(composite().analyze_extra(), std::string("service:") + c.service);
        EXPECT_EQ(services_->queries, 1) << "one query for all six";
        EXPECT_EQ(row["status"], c.status);
        EXPECT_EQ(row["message"], c.message);
        // "before" carries the snapshot just as it was read, or null when the service is missing
        // or the query failed.
        EXPECT_EQ(row["before"], services_->query_fails ? Json() : services_->snapshots.value(c.service, Json()));
    }
}

TEST_F(Composite, AnalysesComeInOrderAndNamesOnlyFilter) {
    std::vector<std::size_t> progress;
    const Json extra = composite().analyze_extra([&](const Json& rows) { progress.push_back(rows.size()); });
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), extra.size()) << "called once more with every row";
    // The call before the last one comes before the manual tweak rows and the six service rows are
    // added, hence the subtraction. Indexing from the end avoids fixing how many progress calls
    // the tweaks make.
    EXPECT_EQ(progress[progress.size() - 2], extra.size() - 6 - tweaks::MANUAL().size())
        << "the tweaks' own calls carry only their key rows";

    const Json all = composite().analyze();
    EXPECT_EQ(all[0]["id"], "game_mode");
    EXPECT_EQ(all.size(), 3 + extra.size());
    services_->queries = 0;
    // The names are given out of order and with one that does not exist. The result keeps the
    // order of the analysis, and "nada" is dropped without an error.
    const Json some = composite().analyze(std::vector<std::string>{"service:WerSvc", "session:foreground", "nada", "game_mode"});
    EXPECT_EQ(field(some, "id"), (std::vector<std::string>{"game_mode", "session:foreground", "service:WerSvc"}));
    EXPECT_EQ(services_->queries, 1) << "everything is analysed all the same";
}

// A base row that does not end as done blocks the later parts, whether its dependency was missing
// or its write failed. The session and service names still get a row each, so the caller receives
// an answer for all three selected names.
TEST_F(Composite, AnUnconfirmedBaseRowStopsTheSessionAndServiceNames) {
    struct Case {
        const char* label;
        std::function<void(UserBackend&)> arrange;
        Json plain;
    };
    const std::vector<Case> cases = {
        {"a dependency not confirmed", [](UserBackend&) {}, Json::array({"chrome_memory_savings"})},
        {"a write Windows refused", [](UserBackend& u) { u.fail.insert("game_mode"); }, Json::array({"game_mode"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The old composite goes first so that the next one picks up the new backend. The base
        // journal is removed because the platform is shared by both cases, and records of the
        // first would otherwise show up in the second.
        composite_.reset();
        if (platform_.mem().content(BASE_PATH)) platform_.mem().remove_nofollow(BASE_PATH);
        user_ = std::make_shared<UserBackend>();
        c.arrange(*user_);
        const Json offers = composite().analyze();
        Json selected = c.plain;
        selected.push_back("session:foreground");
        selected.push_back("service:SysMain");
        Json published = Json::array();
        ApplyOptions options;
        options.on_result = [&](const Json& row) { published.push_back(row); };
        const Json rows = composite().apply(offers, selected, options);
        ASSERT_EQ(rows.size(), 3u) << rows.dump();
        // The two cases need not fail with the same status; what matters for the rest is that the
        // row is not confirmed.
        EXPECT_NE(rows[0]["status"], "done");
        for (const std::size_t i : {1u, 2u}) {
            EXPECT_EQ(rows[i]["status"], "not_run");
            EXPECT_EQ(rows[i]["message"], PREVIOUS_UNCONFIRMED);
            EXPECT_EQ(rows[i]["title"], row_of(offers, rows[i]["id"])["title"]);
        }
        EXPECT_EQ(published.size(), 1u) << "the not-run rows are returned only";
        EXPECT_EQ(experiments_->writes, 0);
        EXPECT_TRUE(services_->applied.empty());
    }
}

// The selection is deliberately shuffled, with a service first and the base row third. Results
// come back by part: base, session, services. Inside the session part the order chosen by the
// caller is kept, so tdr stays ahead of foreground.
TEST_F(Composite, AMixedSelectionGoesBaseSessionThenServices) {
    const Json offers = composite().analyze();
    Json published = Json::array();
    std::vector<std::string> started;
    int authorized = 0;
    ApplyOptions options;
    options.on_result = [&](const Json& row) { published.push_back(row); };
    options.on_start = [&](const Json& row) {
        started.push_back(row["id"].get<std::string>() + ":" + row["status"].get<std::string>());
    };
    options.authorize = [&] { ++authorized; };
    const Json rows = composite().apply(
        offers, Json::array({"service:WSearch", "session:tdr", "game_mode", "session:foreground"}), options);
    EXPECT_EQ(field(rows, "status"), (std::vector<std::string>(4, "done")));
    EXPECT_EQ(rows[1]["id"], "session:tdr");
    EXPECT_EQ(rows[2]["id"], "session:foreground");
    // The fake's own row is passed through; it uses the service name as the title and has no id.
    EXPECT_EQ(rows[3]["title"], "WSearch");
    EXPECT_EQ(published, rows);
    // No start is announced for WSearch: the services journal receives only the names and the
    // authorization hook, so it has no way to report one.
    EXPECT_EQ(started, (std::vector<std::string>{"game_mode:working", "session:tdr:working", "session:foreground:working"}));
    EXPECT_EQ(services_->applied, (std::vector<std::string>{"WSearch"}));
    // Seven calls: two for each of the three plain and session rows, and the single one the
    // services fake makes before its loop.
    EXPECT_EQ(authorized, 2 + 2 + 2 + 1) << "the caller's hook reaches every part";

    EXPECT_EQ(field(composite().pending(), "name"),
              (std::vector<std::string>{"game_mode", "session:tdr", "session:foreground", "service:WSearch"}));

    // Nothing outside the reviewed proposal, not even a row that was not ready.
    for (const Json& selected : {Json::array({"session:pcie_power", "nada"}), Json::array({"session:foreground"}),
                                 Json("game_mode")}) {
        // The rows are analysed afresh, so session:foreground, applied above, is no longer ready.
        // One unknown name is enough to refuse the whole selection, and a bare string in place of
        // an array is refused in the same way.
        EXPECT_EQ(sentence_of([&] { composite().apply(composite().analyze(), selected); }), NOT_OFFERED) << selected;
    }
}

// Something changes between the analysis and the apply, so the offers are out of date when they
// are used. The part that notices gives failed rows instead of an exception, the parts after it
// are not run, and what was already applied remains.
TEST_F(Composite, ARefusalAfterAWriteIsItsPartsFailedRowAndPausesTheRest) {
    struct Case {
        const char* label;
        std::function<void()> arrange;  // after the analysis
        Json selected;
        std::vector<std::string> statuses;
        // Left empty where the wording belongs to the journal itself; then it is only checked that
        // the row has some message.
        std::string message;           // of the first failed row
        std::vector<std::string> kept;  // the names pending afterwards
    };
    // In the first case foreground is reviewed as 2 and reads 24 when applied, so tdr and the
    // service behind it wait. In the second only SysMain changes its start type, yet WSearch fails
    // too, because the services are refused as one group. In the third the base journal becomes
    // text that is not valid JSON, so its part fails before anything is applied.
    const std::vector<Case> cases = {
        {"a session value that moved after the review",
         [this] { experiments_->values["foreground"] = Json{{"values", Json::array({24})}}; },
         Json::array({"game_mode", "session:foreground", "session:tdr", "service:SysMain"}),
         {"done", "failed", "not_run", "not_run"},
         MOVED,
         {"game_mode"}},
        {"services started outside between the review and the apply",
         [this] { services_->snapshots["SysMain"]["start"] = "Automatic"; },
         Json::array({"game_mode", "session:foreground", "service:SysMain", "service:WSearch"}),
         {"done", "done", "failed", "failed"},
         SERVICES_MOVED,
         {"game_mode", "session:foreground"}},
        {"a plain part its journal refuses as a whole",
         [this] { platform_.mem().put_file(BASE_PATH, "{"); },
         Json::array({"game_mode", "session:foreground"}),
         {"failed", "not_run"},
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        services_->records = Json::array();
        services_->applied.clear();
        // Both journals are cleared, since session records of an earlier case would change what
        // the next analysis offers.
        for (const char* path : {BASE_PATH, TWEAKS_PATH}) {
            if (platform_.mem().content(path)) platform_.mem().remove_nofollow(path);
        }
        composite_.reset();
        user_ = std::make_shared<UserBackend>();
        const Json offers = composite().analyze();
        c.arrange();
        Json published = Json::array();
        ApplyOptions options;
        options.on_result = [&](const Json& row) { published.push_back(row); };
        const Json rows = composite().apply(offers, c.selected, options);
        EXPECT_EQ(field(rows, "status"), c.statuses) << rows.dump();
        // The selections are written in base, session, service order, so the result has the same
        // ids in the same order, failed and not-run rows included.
        EXPECT_EQ(field(rows, "id"), c.selected.get<std::vector<std::string>>());
        for (const auto& row : rows) {
            if (row["status"] == "failed") {
                if (!c.message.empty()) {
                    EXPECT_EQ(row["message"], c.message);
                }
                EXPECT_FALSE(row["message"].get<std::string>().empty());
                EXPECT_TRUE(std::find(published.begin(), published.end(), row) != published.end())
                    << "a failed row is published like a finished one";
            }
            if (row["status"] == "not_run") {
                EXPECT_EQ(row["message"], PREVIOUS_UNCONFIRMED);
            }
        }
        // Holds for the moved service as well: the change is noticed before the journal's apply is
        // called, so no service is stopped.
        EXPECT_TRUE(services_->applied.empty());
        // The case with the broken journal is left out, because the pending list would have to be
        // read from that very file.
        if (!platform_.mem().content(BASE_PATH) || *platform_.mem().content(BASE_PATH) != "{") {
            std::vector<std::string> kept;
            for (const auto& record : composite().pending()) {
                // Rows without a state, such as the ones the services fake returns, give null here
                // and are passed over.
                if (record.value("state", Json()) == "applied") kept.push_back(record["name"]);
            }
            EXPECT_EQ(kept, c.kept) << "what was applied before stays pending and restorable";
        }
    }
}

TEST_F(Composite, ExclusiveChoicesAreRefusedBeforeAnythingIsWritten) {
    // Seeding these two keys makes their rows readable and so ready; otherwise the selections
    // would name rows that cannot be chosen at all.
    experiments_->values["mmcss_high"] = Json{{"values", Json::array({"Medium"})}};
    experiments_->values["mmcss_games"] = Json{{"values", Json::array({2})}};
    Json offers = composite().analyze();
    // The plain MMCSS priority row as a review of the whole catalogue would offer it.
    offers.push_back(Json{{"id", "game_mmcss_priority"}, {"title", "Prioridade MMCSS dos jogos"}, {"status", "ready"}});
    for (const char* id : {"session:mmcss_high", "session:mmcss_games"}) {
        ASSERT_EQ(row_of(offers, id)["status"], "ready") << id;
    }
    struct Case {
        const char* label;
        Json selected;
    };
    const std::vector<Case> cases = {
        {"the two MMCSS session rows", Json::array({"game_mode", "session:mmcss_high", "session:mmcss_games"})},
        // Only the session row lists the plain one.
        {"the plain MMCSS row and the High category", Json::array({"game_mode", "game_mmcss_priority", "session:mmcss_high"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // game_mode leads each selection, so a check made part by part would already have written
        // it. Zero writes and absent journals show that the whole selection is examined first, by
        // preflight and apply alike.
        EXPECT_EQ(sentence_of([&] { composite().preflight(offers, c.selected); }), EXCLUSIVE_TOGETHER);
        EXPECT_EQ(sentence_of([&] { composite().apply(offers, c.selected); }), EXCLUSIVE_TOGETHER);
        EXPECT_EQ(user_->writes, 0);
        EXPECT_EQ(experiments_->writes, 0);
        EXPECT_FALSE(platform_.mem().content(BASE_PATH)) << "no journal written";
        EXPECT_FALSE(platform_.mem().content(TWEAKS_PATH));
    }

    // One of them applied earlier: the other waits for its restoration, before any other write.
    ASSERT_EQ(field(composite().apply(offers, Json::array({"session:mmcss_high"})), "status"),
              (std::vector<std::string>{"done"}));
    // A baseline after the first choice was applied, so that the last check counts only writes
    // made by the refused attempt.
    const int writes = experiments_->writes;
    const Json again = composite().analyze();
    EXPECT_EQ(row_of(again, "session:mmcss_games")["status"], "unavailable");
    // The old offers are used on purpose: in them mmcss_games is still ready, although a new
    // analysis calls it unavailable. The refusal therefore has to come from the choice now in
    // force and not from the row's status.
    EXPECT_EQ(sentence_of([&] { composite().preflight(offers, Json::array({"game_mode", "session:mmcss_games"})); }),
              EXCLUSIVE_LIVE);
    EXPECT_EQ(sentence_of([&] { composite().apply(offers, Json::array({"game_mode", "session:mmcss_games"})); }),
              EXCLUSIVE_LIVE);
    EXPECT_EQ(user_->writes, 0);
    EXPECT_EQ(experiments_->writes, writes);
}

TEST_F(Composite, RestorationsTouchOnlyTheirParts) {
    services_->records.push_back(Json{{"id", "s0"}, {"name", "SysMain"}, {"start", "Manual"}, {"state", "stopped"}});
    services_->records.push_back(Json{{"id", "s1"}, {"name", "WerSvc"}, {"start", "Manual"}, {"state", "stopped"}});
    composite().apply(composite().analyze(), Json::array({"game_mode", "session:foreground", "session:pcie_power"}));
    // Restoring a base value is a write too, so an unchanged count shows that the base was left
    // alone.
    const int user_writes = user_->writes;

    // Only session names: neither services nor base records are touched.
    const Json session = composite().restore(std::vector<std::string>{"session:pcie_power"});
    EXPECT_EQ(field(session, "id"), (std::vector<std::string>{"session:pcie_power"}));
    EXPECT_TRUE(services_->restored.empty());
    EXPECT_EQ(user_->writes, user_writes);
    EXPECT_EQ(composite().base().pending().size(), 1u);

    const Json one = composite().restore(std::vector<std::string>{"service:WerSvc"});
    // The composite turns the service name into the id of its record: service:WerSvc becomes "s1",
    // and the SysMain record "s0" stays held.
    EXPECT_EQ(services_->restored, (std::vector<Json>{Json::array({"s1"})}));
    EXPECT_EQ(one.size(), 1u);

    // Everything: services, session experiments, then the base.
    const Json all = composite().restore();
    // Three of the five changes are left, as pcie_power and WerSvc were restored above. The order
    // is the reverse of applying: services first, the base last.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["title"], "SysMain");
    EXPECT_EQ(all[1]["id"], "session:foreground");
    EXPECT_EQ(all[2]["id"], "game_mode");
    EXPECT_EQ(composite().pending(), Json::array());
}

// The foreground experiment does not belong to a power plan, so it stays applied and pending while
// pcie_power is given back.
TEST_F(Composite, ReleasePowerRestoresOnlyThePlanSettings) {
    composite().apply(composite().analyze(), Json::array({"session:foreground", "session:pcie_power"}));
    EXPECT_EQ(field(composite().release_power(), "id"), (std::vector<std::string>{"session:pcie_power"}));
    EXPECT_EQ(field(composite().extra_pending(), "name"), (std::vector<std::string>{"session:foreground"}));
}

TEST_F(Composite, ResumingAfterARestartConfirmsEveryPendingChange) {
    services_->records.push_back(Json{{"id", "s0"}, {"name", "SysMain"}, {"start", "Manual"}, {"state", "stopped"}});
    composite().apply(composite().analyze(), Json::array({"game_mode", "session:foreground"}));

    // The services come back first, then the selected ones pause again.
    const Json rows = composite().resume_services(Json::array({"service:SysMain", "game_mode"}), [] {});
    // The single null entry means that all held services were restored in one call, not just the
    // selected one. game_mode in the selection brings no row of its own, since only service names
    // are paused again.
    EXPECT_EQ(services_->restored, (std::vector<Json>{Json()}));
    EXPECT_EQ(services_->applied, (std::vector<std::string>{"SysMain"}));
    EXPECT_EQ(field(rows, "status"), (std::vector<std::string>{"done"}));

    // Back to the original value, as if Windows had dropped the preference during the restart.
    user_->values["game_mode"] = 0;
    EXPECT_EQ(sentence_of([&] { composite().resume_services(Json::array(), {}); }),
              "Preferência mudou após reiniciar; confira Restauração.");
    // The base value is put right first; otherwise the base refusal would come up again and hide
    // the one about the experiment.
    user_->values["game_mode"] = 1;
    experiments_->values["foreground"] = Json{{"values", Json::array({24})}};
    EXPECT_EQ(sentence_of([&] { composite().resume_services(Json::array(), {}); }),
              "Experimento mudou após reiniciar; confira Restauração.");
    // 38 is the value that applying foreground leaves behind, so the experiment counts as
    // confirmed again, and with nothing selected the result is an empty list.
    experiments_->values["foreground"] = Json{{"values", Json::array({38})}};
    EXPECT_EQ(composite().resume_services(Json::array(), {}), Json::array());
}

// Two things have to hold together: the row still pending and its application in the current boot.
// The test removes each in turn, first with another boot id, then by restoring the row.
TEST_F(Composite, ARestartIsNeededOnlyForAPendingRowAppliedInThisBoot) {
    composite().apply(composite().analyze(), Json::array({"session:foreground"}));
    EXPECT_FALSE(composite().needs_restart()) << "a row that needs no restart";
    composite().apply(composite().analyze(), Json::array({"session:tdr"}));
    EXPECT_TRUE(composite().needs_restart());
    // The key joins the journal's path and the tweak's name, so equal names in different journals
    // stay apart in the tracker.
    EXPECT_EQ(composite().tweaks().restart_key("tdr"), std::string(TWEAKS_PATH) + ":tdr");

    boot_.id = "638603100774921843";
    EXPECT_FALSE(composite().needs_restart()) << "applied before this boot: the restart happened";
    // Back in the first boot the need would return, so the next answer depends on the restoration
    // alone.
    boot_.id = "638603000774921843";
    composite().restore(std::vector<std::string>{"session:tdr"});
    EXPECT_FALSE(composite().needs_restart());
    EXPECT_EQ(composite().tweaks().restart().state().count, 0u) << "applied and restored in one boot";
}

TEST_F(Composite, AServicePauseAndTheChoiceDisablingTheSameServiceAreRefusedTogether) {
    const char* both = "Escolha pausar temporariamente ou desativar o mesmo serviço, não as duas opções.";
    // Rows as a review that offers both would list them.
    Json offers = Json::array();
    for (const char* id : {"game_mode", "session:disable_wer", "service:WerSvc", "session:disable_spooler",
                           "service:Spooler"}) {
        offers.push_back(Json{{"id", id}, {"title", id}, {"status", "ready"}});
    }
    // The pairs are tried in both orders, session row first and service row first. game_mode at
    // the head of the second would leave a write behind if the check came too late.
    const std::vector<Json> selections = {
        Json::array({"session:disable_wer", "service:WerSvc"}),
        Json::array({"game_mode", "service:Spooler", "session:disable_spooler"}),
    };
    for (const auto& selected : selections) {
        SCOPED_TRACE(selected.dump());
        EXPECT_EQ(sentence_of([&] { composite().preflight(offers, selected); }), both);
        EXPECT_EQ(sentence_of([&] { composite().apply(offers, selected); }), both);
        EXPECT_EQ(user_->writes, 0);
        EXPECT_FALSE(platform_.mem().content(BASE_PATH)) << "no journal written";
        EXPECT_FALSE(platform_.mem().content(TWEAKS_PATH));
    }
}

// Needs no fixture, as the check works from the selection and the plan switch flag alone, without
// reading any state.
TEST(PowerMix, APlanSwitchExcludesTheCurrentPlansSettings) {
    struct Case {
        Json selected;
        bool plan_switch;
        bool refused;
    };
    // A refusal takes both a plan switch and a session row that changes the current plan. Without
    // the switch pcie_power is accepted; with it, a "pcie_power" lacking the session prefix does
    // not count, and neither does a selection that is a bare string instead of an array.
    const std::vector<Case> cases = {
        {Json::array({"session:pcie_power", "game_mode"}), true, true},
        {Json::array({"session:boost_aggressive"}), true, true},
        {Json::array({"session:pcie_power"}), false, false},
        {Json::array({"session:foreground", "pcie_power", "service:SysMain"}), true, false},
        {Json("session:pcie_power"), true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sentence_of([&] { validate_power_mix(c.selected, c.plan_switch); }),
                  c.refused ? POWER_MIX : "<no error>")
            << c.selected << " " << c.plan_switch;
    }
}

}  // namespace
}  // namespace velqora::services::gaming_adjustments
