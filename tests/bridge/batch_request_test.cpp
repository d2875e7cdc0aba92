// The batch apply through the bridge, as the page calls it, on the desktop image with Power saver
// active (so the analysis offers Balanced). The Windows rows come from a user-adjustment journal
// with a fake catalogue and backend, which offers a live-sensitive row the real catalogue does
// not hold yet. Validation refuses as one table without writing; execution keeps its order, its
// pauses and its progress events; apply_plan keeps its offer's limits.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bridge_harness.hpp"
#include "switch_catalogue.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/tuning/cpu_power.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"

namespace velqora::testing {
namespace {

namespace ua = services::user_adjustments;
namespace diag = services::diagnosis;
using services::user_adjustment_journal::UserAdjustments;

const std::string BALANCED(diag::GUID_BALANCED);
const std::string SAVER(diag::GUID_POWER_SAVER);

constexpr const char* CAPTURE_STARTED = "Captura iniciada durante a revisão. Analise novamente com a proteção de lives.";
constexpr const char* REVIEW_EXPIRED = "Análise expirada ou utilizada. Analise novamente.";
// The event name that progress() uses to pick batch rows out of everything sent to the window.
constexpr const char* PROGRESS = "velqora-optimization-progress";
constexpr const char* POWER_MIX =
    "Escolha a troca de plano ou os ajustes PCIe/USB/núcleos do plano atual. A troca de plano alteraria o destino "
    "revisado desses ajustes.";

// Four switches, one of them live-sensitive, and one that cannot be read here.
std::shared_ptr<SwitchCatalogue> catalogue() {
    // Quotes, a closing script tag and U+2028 are characters that can break text placed inside a
    // script. The tests compare whole rows between the reply and the window events, so a title
    // damaged on the way would show.
    return std::make_shared<SwitchCatalogue>(std::vector<std::pair<std::string, std::string>>{
        {"alpha", "Animações \"rápidas\""},
        {"beta", "Sombras</script>"},
        {"gamma", "Transparência\u2028do menu"},
        {"edge_sleeping_tabs", "Guias em suspensão do Edge"},
        {"delta", "Ilegível"}});
}

// An in-memory store in place of Windows. The journal reads and writes through it, and the tests
// look at its values and its write counter to tell what a batch really changed.
class Backend : public ua::Backend {
public:
    Json read(const std::string& name) override {
        // A failing read is what keeps delta from being ready in the review. The name is therefore
        // also absent from the map below.
        if (name == "delta") throw AdjustmentError("Valor não reconhecido.");
        return values.at(name);
    }
    void write(const std::string& name, const Json& value) override {
        // Counted before the callback and the store, so an attempted write counts too. A callback
        // sees the old value, because the new one is stored after it returns.
        ++writes;
        if (on_write) on_write(name);
        values[name] = value;
    }
    // Every switch starts at 0 and an applied one becomes 1, so a 0 at the end of a test means
    // that the row was not written.
    std::map<std::string, Json> values{{"alpha", 0}, {"beta", 0}, {"gamma", 0}, {"edge_sleeping_tabs", 0}};
    int writes = 0;
    // Runs inside the batch, before each write.
    std::function<void(const std::string&)> on_write;
};

// Describes something the simulated machine should do at a named point. The tests use it to make a
// powercfg write fail, with no value, and to start a process in the middle of a batch, with the
// process record as the value.
platform::sim::Fault fault(const char* kind, const char* target, Json value = nullptr) {
    platform::sim::Fault f;
    f.kind = kind;
    f.target = target;
    f.value = std::move(value);
    return f;
}

// The image's own OBS, taken out before each analysis and started again where a test says.
const Json OBS = Json{{"pid", 15220},
                      {"parent_pid", 7432},
                      {"name", "obs64.exe"},
                      {"image_path", "C:\\Program Files\\obs-studio\\bin\\64bit\\obs64.exe"},
                      {"user", "DESKTOP-7Q4M2KJ\\Lucas"},
                      {"creation_time", 133691813000000000},
                      {"session_id", 1}};

// The page's named arguments in their positions.
Json positional(const Json& named) {
    // The order here is the call's parameter order, so moving an entry would send a value to the
    // wrong parameter. A plain request() becomes [null, settings_id, ["alpha"], true, true, false,
    // null, null, false, null].
    const char* order[] = {"preview_id", "settings_id",  "selected",     "consent",       "restore_point_confirmed",
                           "skip_restore_point", "work_options", "cpu_options", "recall_delete", "startup_selected"};
    static const Json defaults = Json{{"preview_id", nullptr},    {"settings_id", nullptr},
                                      {"selected", nullptr},      {"consent", false},
                                      {"restore_point_confirmed", false}, {"skip_restore_point", false},
                                      {"work_options", nullptr},  {"cpu_options", nullptr},
                                      {"recall_delete", false},   {"startup_selected", nullptr}};
    Json args = Json::array();
    // A name missing from the request takes its default. A key that is not in the list above is
    // dropped without notice, so a misspelt one would quietly test the default.
    for (const char* name : order) args.push_back(named.contains(name) ? named[name] : defaults[name]);
    return args;
}

// Shortens rows to text such as "alpha/done", so that one comparison covers which rows came back,
// their order and their outcome. A row without an id shows as "-".
std::vector<std::string> ids_of(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.value("id", std::string("-")) + "/" + row.value("status", std::string()));
    return out;
}

// Public: the validation table's cases build their requests from the fixture.
class Batch : public ::testing::Test {
public:
    // Everything here is set before build(), because the bridge is built from the harness's
    // options and machine state. Power saver has to be active for the analysis to have a plan to
    // offer.
    void SetUp() override {
        h.sim().update_state([](Json& s) {
            s["power"]["active_plan"] = SAVER;
            return true;
        });
        stop_capture();
        // The file name is the one that journal_written checks later, so a refused batch can be
        // shown to have left no journal behind.
        h.options().adjustments = std::make_shared<UserAdjustments>(
            h.sim(), h.data_path("user_adjustments.json"), backend, catalogue());
        // The rows are picked for their conflicts: PCIe clashes with a plan switch, the CPU
        // minimum with the processor-power offer, and the two MMCSS rows with each other.
        h.options().analysis.session_rows = [] {
            // Offered without the originals a session journal would record: applying one is refused.
            return Json::array({Json{{"id", "session:pcie_power"}, {"title", "Economia PCIe"}, {"status", "ready"}},
                                Json{{"id", "session:cpu_minimum_100"}, {"title", "Mínimo da CPU"}, {"status", "ready"}},
                                Json{{"id", "session:mmcss_high"}, {"title", "MMCSS Games · categoria High"}, {"status", "ready"}},
                                Json{{"id", "session:mmcss_games"}, {"title", "MMCSS · prioridade 6"}, {"status", "ready"}}});
        };
    }

    DesktopAPI& build(bool with_window = true) { return h.build(with_window); }

    // Rebuilds the process list without OBS and reports whether anything was removed. The
    // validation table calls it before each case, because one of its cases starts OBS again.
    void stop_capture() {
        h.sim().update_state([](Json& s) {
            Json kept = Json::array();
            for (const auto& p : s["processes"]) {
                if (p["name"] != "obs64.exe") kept.push_back(p);
            }
            const bool changed = kept.size() != s["processes"].size();
            s["processes"] = kept;
            return changed;
        });
    }

    // A new review; its token and its power offer's.
    void analyze() {
        // The three nulls ask for a review without a profile or a game. Both tokens are replaced
        // by each call, so requests must be built after it.
        const Json reply = h.call("analyze", Json::array({nullptr, nullptr, nullptr}));
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        review = reply["data"];
        settings_id = review["settings_id"];
        // The preview is not an object when no plan is offered. The token is then null, which a
        // request can carry as "no plan switch".
        preview_id = review["preview"].is_object() ? review["preview"]["id"] : Json();
    }
    // The review protected by a restore point of this session bound to it.
    void bind_point() {
        // Must follow analyze(): the point is tied to the review that is current at this moment,
        // and tests that analyze again bind again.
        h.api().offers().session_point_at = h.monotonic();
        h.api().bind_point_to_review();
    }
    // The review protected by a local-backups approval.
    void approve_backups() {
        // The alternative to bind_point(). The approval names the review's token, so it too has to
        // come after analyze().
        const Json reply = h.call("authorize_local_backups", Json::array({nullptr, settings_id, true}));
        ASSERT_EQ(reply["ok"], true) << reply.dump();
    }
    // A valid request with a point bound, changed by `named`.
    Json request(const Json& named = Json::object()) {
        Json r = Json{{"settings_id", settings_id}, {"selected", Json::array({"alpha"})}, {"consent", true},
                      {"restore_point_confirmed", true}};
        // Named values replace the defaults one key at a time. Passing a new selected list leaves
        // the consent and the point's confirmation as they were.
        for (const auto& [key, value] : named.items()) r[key] = value;
        return r;
    }
    Json apply(const Json& named) { return h.call("apply_optimizations", positional(named)); }
    Json rows_of(const Json& reply) {
        // EXPECT and not ASSERT, because the ASSERT macros can't be used in a function that
        // returns a value. A refusal is recorded as a failure, and a reply without data gives an
        // empty list.
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return reply.value("data", Json::array());
    }

    // A processor-power offer for the active plan with `minimum` proposed.
    Json cpu_offer() {
        // Sets the active plan's minimum to 100 on mains and 5 on battery, then checks that the
        // analysis really offers the minimum row. Without that check a later refusal could come
        // from a missing row and not from the rule under test.
        h.sim().update_state([](Json& s) {
            for (auto& plan : s["power"]["plans"]) {
                if (plan["guid"] == s["power"]["active_plan"]) plan["settings"]["processor_min_percent"] = Json{{"ac", 100}, {"dc", 5}};
            }
            return true;
        });
        const Json offer = h.api().cpu_power().analyze(Json{{"tier", "medio"}});
        bool minimum = false;
        for (const auto& row : offer["rows"]) minimum = minimum || (row["id"] == "minimum" && row["available"] == true);
        EXPECT_TRUE(minimum) << offer.dump();
        // This token belongs to the processor offer and is separate from the review's. Taking it
        // after analyze() leaves the review and its protection usable.
        return offer["id"];
    }

    // Reads the simulated machine and not the bridge's answer, so it shows what was really
    // switched.
    std::string active_plan() { return h.sim().read_state()["power"]["active_plan"]; }
    bool journal_written(const char* name) { return h.data_file_exists(name); }
    std::vector<WindowEvent> progress() {
        std::vector<WindowEvent> out;
        for (auto& e : h.events()) {
            if (e.name == PROGRESS) out.push_back(e);
        }
        return out;
    }

    BridgeHarness h;
    // Shared between the journal and the fixture, which lets a test read the values and hook the
    // writes while the bridge is using the same object.
    std::shared_ptr<Backend> backend = std::make_shared<Backend>();
    Json review;
    Json settings_id;
    Json preview_id;
};

// Each case starts from a valid, protected review and spoils one thing, so the exact error text
// tells which rule refused it. The request function runs after the point is bound, which lets a
// case also alter the offers the bridge holds.
TEST_F(Batch, ValidationRefusesWithoutWritingAnything) {
    struct Case {
        const char* what;
        std::function<Json(Batch&)> request;
        const char* error;
    };
    // The number is what gets this refused. AReviewServesOneBatchWhateverItsOutcome sends a single
    // unknown token, which passes validation and becomes a failed row.
    Json many = Json::array();
    for (int i = 0; i < 257; ++i) many.push_back("t" + std::to_string(i));
    const Case cases[] = {
        {"consent as the text \"true\"", [](Batch& b) { return b.request({{"consent", "true"}}); },
         "Revise e autorize antes de aplicar."},
        {"a selection longer than the review",
         [](Batch& b) {
             Json longer = Json::array();
             // The bound is inclusive, so the list has one id more than the review has rows: a
             // review of 8 gives row0 to row8. None of these ids exist, yet the expected error is
             // the one for an invalid selection and not the one for an unavailable row.
             for (std::size_t i = 0; i <= b.review["settings"].size(); ++i) longer.push_back("row" + std::to_string(i));
             return b.request({{"selected", longer}});
         },
         "Seleção inválida."},
        {"a selection that repeats a row", [](Batch& b) { return b.request({{"selected", {"alpha", "alpha"}}}); },
         "Seleção inválida."},
        {"a selection that is no list", [](Batch& b) { return b.request({{"selected", "alpha"}}); }, "Seleção inválida."},
        {"a row that is not ready", [](Batch& b) { return b.request({{"selected", {"alpha", "delta"}}}); },
         "Ajuste indisponível nesta prévia."},
        {"Recall without its deletion consent", [](Batch& b) { return b.request({{"selected", {"recall_snapshots"}}}); },
         "Confirme separadamente a exclusão irreversível do histórico Recall."},
        {"the plan switch with the PCIe row of the current plan",
         [](Batch& b) { return b.request({{"preview_id", b.preview_id}, {"selected", {"alpha", "session:pcie_power"}}}); },
         "Escolha a troca de plano ou os ajustes PCIe/USB/núcleos do plano atual. A troca de plano alteraria o destino "
         "revisado desses ajustes."},
        {"a power offer of another analysis", [](Batch& b) { return b.request({{"preview_id", "outra"}}); },
         "Prévia de energia inválida. Analise novamente."},
        {"an expired power offer with a point verified but not bound to the review",
         [](Batch& b) {
             // Only the power offer is aged, to one second past its five minutes (300 + 1). The
             // review itself stays fresh, and the expected error is about the offer although the
             // review has also lost its protection.
             auto& offers = b.h.api().offers();
             offers.review_security.reset();
             offers.preview_at -= 301;
             return b.request({{"preview_id", b.preview_id}});
         },
         "Prévia de energia inválida. Analise novamente."},
        {"CPU options without their selection",
         [](Batch& b) { return b.request({{"cpu_options", {{"id", b.cpu_offer()}}}}); }, "Seleção de CPU inválida."},
        {"CPU options with a member more",
         [](Batch& b) {
             return b.request({{"cpu_options", {{"id", b.cpu_offer()}, {"selected", {"minimum"}}, {"plan", 1}}}});
         },
         "Seleção de CPU inválida."},
        {"CPU options beside the plan switch",
         [](Batch& b) {
             // Both halves are valid alone. Together they conflict, because the processor values
             // were worked out for the plan that the switch would leave.
             return b.request(
                 {{"preview_id", b.preview_id}, {"cpu_options", {{"id", b.cpu_offer()}, {"selected", {"minimum"}}}}});
         },
         "Ajustes de CPU usam o plano atual. Faça a troca de plano separadamente."},
        {"a CPU offer of another analysis",
         [](Batch& b) { return b.request({{"cpu_options", {{"id", "outra"}, {"selected", {"minimum"}}}}}); },
         "Plano mudou ou análise de CPU expirou. Analise novamente."},
        {"the CPU minimum with the session's minimum row",
         [](Batch& b) {
             return b.request({{"selected", {"alpha", "session:cpu_minimum_100"}},
                               {"cpu_options", {{"id", b.cpu_offer()}, {"selected", {"minimum"}}}}});
         },
         "Escolha somente uma preferência de mínimo/boost da CPU por vez."},
        {"work options of a wrong shape", [](Batch& b) { return b.request({{"work_options", {{"priority", 1}}}}); },
         "Seleção de trabalho inválida."},
        {"OBS options that repeat", [](Batch& b) { return b.request({{"work_options", {{"obs", {"a", "a"}}}}}); },
         "Seleção OBS inválida."},
        {"a short work option without a work analysis",
         [](Batch& b) { return b.request({{"work_options", {{"priority", true}, {"vscode", Json::array()}}}}); },
         "Analise o programa de trabalho antes de escolher seus controles."},
        {"skipping the point while a point is bound", [](Batch& b) {
             // These two flags are accepted in WithoutAWindowNothingIsSent, where the backups were
             // approved first. Here no approval was given, so setting the flag is not enough.
             return b.request({{"skip_restore_point", true}, {"restore_point_confirmed", false}});
         },
         "Confirme a continuação com os backups nesta análise."},
        {"neither a point nor backups confirmed", [](Batch& b) { return b.request({{"restore_point_confirmed", false}}); },
         "Confirme o ponto ou a continuação com os backups dos ajustes."},
        {"Recall deletion under backups only",
         [](Batch& b) {
             // The approval makes the two flags below acceptable, so what remains to refuse is the
             // deletion itself, which needs a Windows restore point.
             b.approve_backups();
             return b.request({{"recall_delete", true}, {"skip_restore_point", true}, {"restore_point_confirmed", false}});
         },
         "A exclusão do histórico exige ponto do Windows; desmarque esta opção para continuar com backups."},
        {"an unprotected review",
         [](Batch& b) {
             // Both fields have to go. The binding protects this review, and the verification time
             // alone would still stand for a point made in this session.
             b.h.api().offers().review_security.reset();
             b.h.api().offers().point_verified_at.reset();
             return b.request();
         },
         "Crie um ponto de restauração confirmado pelo Windows para liberar os ajustes."},
        {"an unprotected review past its five minutes, which no point can protect any more",
         [](Batch& b) {
             b.h.api().offers().review_security.reset();
             b.h.api().offers().point_verified_at.reset();
             // Going back 301 seconds changes the answer from "create a point" to "analyze again",
             // because a point made now could no longer help this review.
             b.h.api().offers().settings_at -= 301;
             return b.request();
         },
         "Analise o PC novamente."},
        {"an unprotected review's token after another analysis",
         [](Batch& b) {
             // Unprotected as in the cases above, but the wrong token is reported first: the page
             // hears that its review is gone, not that it should create a point.
             b.h.api().offers().review_security.reset();
             return b.request({{"settings_id", "outra"}});
         },
         REVIEW_EXPIRED},
        {"the two MMCSS session rows chosen together",
         [](Batch& b) { return b.request({{"selected", {"alpha", "session:mmcss_high", "session:mmcss_games"}}}); },
         "Escolha somente uma das opções mutuamente exclusivas antes de aplicar."},
        {"257 startup tokens", [many](Batch& b) { return b.request({{"startup_selected", many}}); },
         "Seleção de inicialização inválida."},
        {"nothing chosen", [](Batch& b) { return b.request({{"selected", Json::array()}}); },
         "Selecione pelo menos um ajuste."},
        {"a capture program running and a live-sensitive row",
         [](Batch& b) {
             // OBS starts after the analysis, so the row was offered as ready. The refusal
             // therefore comes from a look at the running processes at the time of the apply.
             b.h.sim().put_process(OBS);
             return b.request({{"selected", {"alpha", "edge_sleeping_tabs"}}});
         },
         "Uma captura está aberta. Os controles que podem interromper sua live foram bloqueados; analise novamente."},
    };
    // One bridge serves the whole table. The write counter, the journals and the event list carry
    // over from case to case, so a single write would show in every case after it.
    build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stop_capture();
        // A new review for each case, because some cases clear its protection or age its offers.
        analyze();
        bind_point();
        const Json reply = apply(c.request(*this));
        EXPECT_EQ(reply["ok"], false) << reply.dump();
        EXPECT_EQ(reply.value("error", std::string()), c.error);
        EXPECT_EQ(backend->writes, 0);
        EXPECT_EQ(active_plan(), SAVER);
        EXPECT_FALSE(journal_written("user_adjustments.json"));
        EXPECT_FALSE(journal_written("power_adjustments.json"));
        EXPECT_FALSE(journal_written("cpu_power.json"));
        EXPECT_TRUE(progress().empty());
        // A refusal leaves the review usable.
        EXPECT_EQ(h.api().offers().settings_id, settings_id.get<std::string>());
    }
}

// A failed row uses the review up just as a successful one does. The startup row is reported ahead
// of the Windows rows, and its failure does not hold them back.
TEST_F(Batch, AReviewServesOneBatchWhateverItsOutcome) {
    build();
    analyze();
    bind_point();
    // The startup stand-in knows no offer: its row fails and the rest runs.
    const Json rows = rows_of(apply(request({{"startup_selected", {"t1"}}})));
    ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"startup:batch/failed", "alpha/done"}));
    EXPECT_EQ(rows[0]["title"], "Inicialização do Windows");
    EXPECT_EQ(rows[0]["message"], "Atualize a análise de inicialização.");
    EXPECT_EQ(backend->values["alpha"], 1);
    // The stored results keep the title, status and message of each row and leave the id out.
    EXPECT_EQ(h.api().last_optimization_results(),
              Json::array({Json{{"title", rows[0]["title"]}, {"status", "failed"}, {"message", rows[0]["message"]}},
                           Json{{"title", rows[1]["title"]}, {"status", "done"}, {"message", rows[1]["message"]}}}));
    // The same token again.
    const Json again = apply(request());
    EXPECT_EQ(again.value("error", std::string()), REVIEW_EXPIRED);
    // Still the one write from the first batch: the reused token was refused before anything was
    // written.
    EXPECT_EQ(backend->writes, 1);
    EXPECT_FALSE(h.api().offers().preview) << "the power offer went with the review";
}

TEST_F(Batch, AnInstalledGamesReviewRecordsItsMarks) {
    build();
    // Counter-Strike 2 sits in the image's Steam library.
    const Json reply = h.call("analyze", Json::array({"competitive", "cs2", nullptr}));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    settings_id = reply["data"]["settings_id"];
    bind_point();
    // The competitive profile offers the one switch of its own list.
    const Json rows = rows_of(apply(request({{"selected", {"edge_sleeping_tabs"}}})));
    ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"edge_sleeping_tabs/done"}));
    // Marks are kept per game. The one row applied from this game's review has to appear under its
    // id, and nothing else with it.
    const Json marks = h.api().game_marks().read();
    ASSERT_TRUE(marks.contains("cs2")) << marks.dump();
    ASSERT_EQ(marks["cs2"].size(), 1u);
    EXPECT_EQ(marks["cs2"][0]["name"], "edge_sleeping_tabs");
}

// The CPU minimum passes validation and is refused when its turn comes, because the offered
// session rows carry no originals. By then three switches are written, so the reply stays ok and
// the problem is told by the rows.
TEST_F(Batch, ARefusalAfterWrittenRowsIsAFailedRowAndTheRestIsNotRun) {
    build();
    analyze();
    bind_point();
    const Json rows = rows_of(
        apply(request({{"selected", {"alpha", "beta", "gamma", "session:cpu_minimum_100", "session:pcie_power"}}})));
    ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"alpha/done", "beta/done", "gamma/done",
                                                      "session:cpu_minimum_100/failed", "session:pcie_power/not_run"}));
    EXPECT_EQ(rows[3]["message"], "Escolha da sessão inválida.");
    EXPECT_EQ(rows[3]["title"], "Mínimo da CPU");
    EXPECT_EQ(rows[4]["message"], "Etapa anterior não confirmada; confira Restauração antes de continuar.");
    EXPECT_EQ(backend->writes, 3);
    // The failed row reached the page too, and the batch ran to its end.
    const auto events = progress();
    ASSERT_FALSE(events.empty());
    // The last event is the failed row, so the not_run row after it reaches the page in the reply
    // and not as an event. A failed plan switch behaves differently: there the paused rows are
    // sent too.
    EXPECT_EQ(events.back().detail["row"], rows[3]);
    EXPECT_EQ(h.api().last_optimization_results().size(), rows.size());
    EXPECT_EQ(apply(request()).value("error", std::string()), REVIEW_EXPIRED) << "the review is used";
}

// Progress is asked for from inside a write, while the batch holds the lock. That it answers with
// data and not busy shows that the call does not need the lock itself.
TEST_F(Batch, ThePageFindsTheRunningBatchAndThenItsRows) {
    build();
    const Json idle = h.call("optimization_progress", Json::array());
    ASSERT_EQ(idle["ok"], true) << idle.dump();
    EXPECT_EQ(idle["data"], (Json{{"running", false}, {"run_id", nullptr}, {"rows", Json::array()}, {"busy", false}}));

    analyze();
    bind_point();
    Json during;
    backend->on_write = [&](const std::string& name) {
        // At the second write alpha is finished and beta has been announced but not stored, which
        // gives the expected "alpha/done" and "beta/working".
        if (name == "beta") during = h.call("optimization_progress", Json::array());
    };
    const Json rows = rows_of(apply(request({{"selected", {"alpha", "beta"}}})));
    ASSERT_EQ(during["ok"], true) << during.dump();
    EXPECT_EQ(during["data"]["running"], true);
    EXPECT_EQ(during["data"]["busy"], true) << "the batch holds the lock";
    EXPECT_EQ(during["data"]["run_id"], settings_id);
    EXPECT_EQ(ids_of(during["data"]["rows"]), (std::vector<std::string>{"alpha/done", "beta/working"}));

    const Json after = h.call("optimization_progress", Json::array())["data"];
    EXPECT_EQ(after["running"], false);
    EXPECT_EQ(after["busy"], false);
    // The finished run stays readable under the review's token, with the same rows as the reply,
    // so a page that missed the reply can still fetch them.
    EXPECT_EQ(after["run_id"], settings_id);
    EXPECT_EQ(after["rows"], rows);
}

// Applying the plan alone uses up its own offer but not the review. The later refusal doesn't use
// it up either, which is why the third request can still succeed.
TEST_F(Batch, ThePlanAppliedAloneKeepsTheCurrentPlansSessionRowsOut) {
    build();
    analyze();
    bind_point();
    ASSERT_EQ(h.call("apply_plan", Json::array({preview_id, true}))["ok"], true);
    EXPECT_EQ(active_plan(), BALANCED);
    // The PCIe row was reviewed for Power saver's settings.
    const Json refused = apply(request({{"selected", {"alpha", "session:pcie_power"}}}));
    EXPECT_EQ(refused.value("error", std::string()), POWER_MIX);
    EXPECT_EQ(backend->writes, 0);
    EXPECT_EQ(ids_of(rows_of(apply(request({{"selected", {"alpha"}}})))), (std::vector<std::string>{"alpha/done"}))
        << "the rest of the review stays open";
}

// Age is judged together with protection. At 301 seconds the unprotected review is turned away
// even for the plan alone, while the protected one still runs its batch.
TEST_F(Batch, AnExpiredUnprotectedReviewAsksForANewAnalysisAlsoForThePlanAlone) {
    build();
    analyze();
    h.api().offers().review_security.reset();
    h.api().offers().point_verified_at.reset();
    h.advance_clock(301);
    EXPECT_EQ(h.call("apply_plan", Json::array({preview_id, true})).value("error", std::string()),
              "Analise o PC novamente.");
    EXPECT_EQ(active_plan(), SAVER);
    // A protected review is renewed by the batch: its time counts again from the apply.
    analyze();
    bind_point();
    h.advance_clock(301);
    EXPECT_EQ(ids_of(rows_of(apply(request()))), (std::vector<std::string>{"alpha/done"}));
}

// The plan comes first, and its failure stops everything after it, unlike a failed startup or
// processor row. Each paused row carries the plan's own error inside its message.
TEST_F(Batch, AFailedPlanSwitchPausesEverySelectedRow) {
    build();
    analyze();
    bind_point();
    h.sim().arm_fault(fault("fail_write", "powercfg:setactive"));
    const Json rows = rows_of(apply(request({{"preview_id", preview_id}, {"selected", {"alpha", "beta", "gamma"}}})));
    ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"power/failed", "alpha/not_run", "beta/not_run", "gamma/not_run"}));
    const std::string reason = rows[0]["message"];
    EXPECT_FALSE(reason.empty());
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["message"], "Pausado porque o plano de energia falhou: " + reason +
                                          " Confira Restauração antes de tentar novamente.");
    }
    EXPECT_EQ(rows[1]["title"], "Animações \"rápidas\"") << "the review's title";
    EXPECT_EQ(backend->writes, 0);
    // "working", then every row gathered.
    const auto events = progress();
    // Five events in all: one "working" for the plan, then the four rows as the reply has them.
    // The paused rows get no "working" event because they did not start.
    ASSERT_EQ(events.size(), 1 + rows.size());
    EXPECT_EQ(events[0].detail["row"]["status"], "working");
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(events[i + 1].detail["row"], rows[i]);
    EXPECT_EQ(h.api().last_optimization_results(), Json::array()) << "the batch did not reach its end";
    EXPECT_EQ(apply(request()).value("error", std::string()), REVIEW_EXPIRED) << "consumed all the same";
}

// The processor step reports a failed row and lets the batch go on. Compare
// AFailedPlanSwitchPausesEverySelectedRow, where the failure of the plan itself pauses the rest.
TEST_F(Batch, AProcessorPowerFailureIsARowAndTheWindowsRowsStillRun) {
    build();
    analyze();
    bind_point();
    const Json token = cpu_offer();
    h.sim().arm_fault(fault("fail_write", "powercfg:setacvalueindex"));
    const Json rows =
        rows_of(apply(request({{"selected", {"alpha", "beta"}}, {"cpu_options", {{"id", token}, {"selected", {"minimum"}}}}})));
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    // This row has no id, so it is checked by title here and left out of the ids_of comparison
    // below.
    EXPECT_FALSE(rows[0].contains("id"));
    EXPECT_EQ(rows[0]["title"], "Energia avançada da CPU");
    EXPECT_EQ(rows[0]["status"], "failed");
    EXPECT_EQ(ids_of(Json::array({rows[1], rows[2]})), (std::vector<std::string>{"alpha/done", "beta/done"}));
    // The processor row is found in the reply alone. A page that follows just the events would not
    // learn of this failure.
    for (const auto& e : progress()) EXPECT_NE(e.detail["row"].value("title", std::string()), "Energia avançada da CPU");
}

TEST_F(Batch, ACaptureStartedBetweenTwoRowsFailsTheLiveSensitiveOne) {
    build();
    analyze();
    bind_point();
    // OBS appears inside the batch, past the validation that would have refused the whole request.
    // alpha is finished by then, edge_sleeping_tabs fails when its turn comes, and beta is left
    // alone although it is not live-sensitive.
    h.sim().arm_fault(fault("start_process_at", "batch.row", OBS));
    const Json rows = rows_of(apply(request({{"selected", {"alpha", "edge_sleeping_tabs", "beta"}}})));
    ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"alpha/done", "edge_sleeping_tabs/failed", "beta/not_run"}));
    EXPECT_EQ(rows[1]["message"], CAPTURE_STARTED);
    EXPECT_EQ(backend->values["edge_sleeping_tabs"], 0);
    EXPECT_EQ(backend->values["beta"], 0);
    EXPECT_EQ(apply(request()).value("error", std::string()), REVIEW_EXPIRED);
}

// Four rows give eight events, a "working" and a "done" for each, with no row starting before the
// one ahead of it has finished. All of them carry the review's token as run_id.
TEST_F(Batch, EveryRowIsSentWorkingThenFinishedInOrder) {
    build();
    analyze();
    bind_point();
    const Json rows = rows_of(apply(request({{"preview_id", preview_id}, {"selected", {"alpha", "beta", "gamma"}}})));
    ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"power/done", "alpha/done", "beta/done", "gamma/done"}));
    EXPECT_EQ(active_plan(), BALANCED);
    std::vector<std::string> seen;
    for (const auto& e : progress()) {
        EXPECT_EQ(e.detail["run_id"], settings_id);
        seen.push_back(e.detail["row"]["id"].get<std::string>() + "/" + e.detail["row"]["status"].get<std::string>());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"power/working", "power/done", "alpha/working", "alpha/done",
                                              "beta/working", "beta/done", "gamma/working", "gamma/done"}));
    const std::string confirmed = rows[0]["message"];
    // The fixed ending is 28 characters long, so a longer message proves that something, such as
    // the plan's name, stands in front of it.
    EXPECT_TRUE(confirmed.ends_with(" confirmado. Original salvo.") && confirmed.size() > 28) << confirmed;
}

// The batch must not depend on a window for its result. This one also runs on approved backups in
// place of a restore point, so the two flags are swapped in the request.
TEST_F(Batch, WithoutAWindowNothingIsSent) {
    build(/*with_window=*/false);
    analyze();
    approve_backups();
    const Json rows = rows_of(apply(request({{"skip_restore_point", true}, {"restore_point_confirmed", false}})));
    EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"alpha/done"}));
    // Checks every event and not just the progress ones, so the analysis and the approval are
    // covered too.
    EXPECT_TRUE(h.events().empty());
}

// Follows one offer through its refusals. Text in place of a true consent leaves the offer in
// place, since the next call still reports it as expired. The expired attempt removes it, so the
// same call then gets the answer for an invalid or used offer.
TEST_F(Batch, ThePlanAloneKeepsItsOffersLimits) {
    build();
    analyze();
    bind_point();
    EXPECT_EQ(h.call("apply_plan", Json::array({preview_id, "true"})).value("error", std::string()),
              "Revise a proposta e autorize antes de aplicar.");
    // One second past five minutes. The review is protected, so the answer is about the expired
    // offer. The unprotected review in
    // AnExpiredUnprotectedReviewAsksForANewAnalysisAlsoForThePlanAlone is told to analyze again.
    h.advance_clock(301);
    EXPECT_EQ(h.call("apply_plan", Json::array({preview_id, true})).value("error", std::string()),
              "A prévia expirou. Analise novamente.");
    EXPECT_EQ(h.call("apply_plan", Json::array({preview_id, true})).value("error", std::string()),
              "Prévia inválida ou já utilizada. Analise novamente.");
    EXPECT_EQ(active_plan(), SAVER);

    analyze();
    bind_point();
    const Json record = h.call("apply_plan", Json::array({preview_id, true}));
    ASSERT_EQ(record["ok"], true) << record.dump();
    EXPECT_EQ(record["data"]["state"], "applied");
    EXPECT_EQ(record["data"]["after"], BALANCED);
    EXPECT_EQ(active_plan(), BALANCED);
    // Success uses the offer up as well. A repeated click gets a refusal and does not switch the
    // plan a second time.
    EXPECT_EQ(h.call("apply_plan", Json::array({preview_id, true})).value("error", std::string()),
              "Prévia inválida ou já utilizada. Analise novamente.");
}

}  // namespace
}  // namespace velqora::testing
