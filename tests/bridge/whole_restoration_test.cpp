// Whole restoration, the pending snapshot, the previous session's keep-or-restore decision and
// the retry of restorations that waited for a program, on a bridge over a simulated machine.
// Owners not built yet stand in as small fakes at their place in the walk.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge_harness.hpp"
#include "log_capture.hpp"
#include "lock_holder.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/tuning/cpu_power.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::testing {
namespace {

namespace diag = services::diagnosis;

const std::string BALANCED(diag::GUID_BALANCED);
const std::string HIGH(diag::GUID_HIGH_PERFORMANCE);
constexpr const char* CPU_MINIMUM = "processor_min_percent";
constexpr const char* REVIEW = "Registro da sessão anterior requer revisão: ";

// A row without the key yields "-", so the list keeps one entry per row and a missing key shows as
// a mismatch at its own position instead of throwing.
std::vector<std::string> field(const Json& rows, const char* name) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.value(name, std::string("-")));
    return out;
}

// rfind with start position 0 can match only at the front, so a message counts only when it begins
// with the prefix. What follows, such as an exception's text, is left open.
std::size_t count_starting(const LogCapture& log, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.message.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// An owner not built yet: its pending rows, its restore's rows or failure, its program's state.
struct FakeOwner {
    Json pending = Json::array();
    Json rows = Json::array();
    // Called before anything is cleared: when it throws, the records stay pending, as with a
    // restoration that did not finish.
    std::function<void()> fail;
    bool clears = true;  // a restore that succeeded leaves nothing pending
    // These two are atomic because the bridge's background monitor can call the owner while the
    // test body reads or sets them.
    std::atomic<bool> running{false};
    std::atomic<int> restores{0};
    mutable std::mutex mutex;

    // The callbacks hold this object's address, so the fake must stay in place and alive for as
    // long as the bridge may call them.
    RestoreOwner owner(RestoreOrder order, std::string title, std::string scope = {}, std::string component = {}) {
        RestoreOwner o = journal_owner(order, std::move(title), [this] { return restore(); },
                                       [this] { return pending_rows(); });
        o.scope = std::move(scope);
        o.session_component = std::move(component);
        // Without a scope the flag above is not connected to the owner at all. With one, the
        // bridge can ask whether the program runs, and the scope is the name that
        // game_restore_waiting() reports.
        if (!o.scope.empty()) o.running = [this] { return running.load(); };
        return o;
    }
    Json restore() {
        // Counted before the failure hook, so an attempt that throws counts too.
        ++restores;
        if (fail) fail();
        std::lock_guard lock(mutex);
        // With clears false the rows are still returned but the records stay, which gives a
        // restoration that reported something and left work pending.
        if (clears) pending = Json::array();
        return rows;
    }
    Json pending_rows() const {
        std::lock_guard lock(mutex);
        return pending;
    }
};

// The message is built from the title, so a test can rebuild the very same row and compare it
// whole. Keys in extra are merged last and win over the three set here.
Json row(const std::string& title, const std::string& status, Json extra = Json::object()) {
    Json r = {{"title", title}, {"status", status}, {"message", "Mensagem de " + title + "."}};
    r.update(extra);
    return r;
}

Json pending_row(const std::string& title, const std::string& state = "applied") {
    return {{"title", title}, {"state", state}};
}

class TrayFake : public BridgeTray {
public:
    bool ready() const override { return is_ready; }
    void hide() override {}
    bool balloon(const std::string& message, const std::string& title) override {
        // Throws before the balloon is stored, so the list holds only those that were delivered.
        if (failing) throw std::runtime_error("ícone sumiu");
        balloons.push_back(title + ": " + message);
        return true;
    }
    bool is_ready = true;
    bool failing = false;
    std::vector<std::string> balloons;
};

// Each test gets its own simulated machine and data folder through the harness. Tests that need
// settings or files present when the bridge starts call fresh(), write them, and only then build.
class WholeRestoration : public ::testing::Test {
public:
    DesktopAPI& api() { return h().api(); }

    void set_active_plan(const std::string& guid) {
        h().sim().update_state([&](Json& s) {
            s["power"]["active_plan"] = guid;
            return true;
        });
    }
    void set_power_source(const char* source) {
        h().sim().update_state([&](Json& s) {
            s["power"]["source"] = source;
            return true;
        });
    }
    // The one value goes to both mains and battery, replacing the plan's whole entry for this
    // setting. A plan whose guid is not found changes nothing.
    void set_cpu_minimum(const std::string& plan, int ac) {
        h().sim().update_state([&](Json& s) {
            for (auto& p : s["power"]["plans"]) {
                if (p["guid"] == plan) p["settings"][CPU_MINIMUM] = Json{{"ac", ac}, {"dc", ac}};
            }
            return true;
        });
    }
    // Reads the mains value only, which is enough because the setter writes both alike. An unknown
    // plan gives null, so a comparison with a number fails instead of passing by accident.
    Json cpu_minimum(const std::string& plan) {
        const Json state = h().sim().read_state();
        for (const auto& p : state["power"]["plans"]) {
            if (p["guid"] == plan) return p["settings"][CPU_MINIMUM]["ac"];
        }
        return Json();
    }

    // A previous session's records, as the services themselves leave them: the power plan
    // switched to High performance, one Windows adjustment applied, and a processor power record
    // of the active plan (its current value the one it set).
    void record_previous_session(const std::string& cpu_state = "applied") {
        // Start from Balanced so that the record made by apply has Balanced as the plan to go back
        // to. This also lets a test call the helper again after an earlier round.
        set_active_plan(BALANCED);
        auto& power = api().power();
        power.apply(power.preview(HIGH));
        const Json names = Json::array({"menu_show_delay"});
        const Json applied = api().adjustments().apply(api().adjustments().analyze(names), names);
        // An ASSERT here leaves only this helper and the calling test goes on, so tests that
        // depend on all the records also check pending_count().
        ASSERT_EQ(applied.at(0).at("status"), "done") << applied.dump();
        // The live value 5 equals the record's "after", and its "before" is 100. A restoration
        // therefore has to bring the minimum from 5 back to 100.
        set_cpu_minimum(HIGH, 5);
        write_cpu_record(cpu_state);
    }
    // Writes the journal whole with a single record. A second call with another state replaces the
    // first record instead of adding one, so the pending count does not change.
    void write_cpu_record(const std::string& state) {
        storage::atomic_write_json(
            h().sim(), h().data_path(services::cpu_power::JOURNAL_FILE),
            Json::array({{{"id", "0123456789abcdef0123456789abcdef"}, {"key", "minimum"}, {"plan", HIGH},
                          {"before", 100}, {"after", 5}, {"state", state}}}));
    }
    // Power is one slot, null when nothing is recorded, and the rest are rows. After
    // record_previous_session() this is 1 for the plan plus 2 settings (the Windows adjustment and
    // the processor minimum), so 3.
    std::size_t pending_count() {
        const Json snapshot = api().pending_snapshot();
        return (snapshot["power"].is_null() ? 0 : 1) + snapshot["settings"].size();
    }

    BridgeHarness& h() { return *harness_; }
    // A new machine and data folder, nothing built.
    void fresh() { harness_ = std::make_unique<BridgeHarness>(); }

private:
    std::unique_ptr<BridgeHarness> harness_ = std::make_unique<BridgeHarness>();
};

TEST_F(WholeRestoration, NothingRecordedGivesNoRowsWithOrWithoutAWindow) {
    for (const bool window : {true, false}) {
        SCOPED_TRACE(window ? "window" : "headless");
        // Destroying and building again keeps the same harness, so the second pass also shows that
        // the first left nothing recorded.
        h().destroy();
        h().build(window);
        const Json reply = api().restore_work();
        EXPECT_EQ(reply, (Json{{"before_name", nullptr}, {"results", Json::array()}}));
        EXPECT_EQ(api().pending_snapshot(), (Json{{"power", nullptr}, {"settings", Json::array()}}));
    }
}

TEST_F(WholeRestoration, RestoresEveryOwnerInItsOrderWithOrWithoutAWindow) {
    for (const bool window : {true, false}) {
        SCOPED_TRACE(window ? "window" : "headless");
        h().destroy();
        h().build(window);
        record_previous_session();
        // Read before the restoration, because the power record that holds the name is gone
        // afterwards.
        const std::string before_name = api().power().pending()["before_name"];
        // In the second pass this holds only if the first one cleared its records, since both use
        // the same machine and data folder.
        ASSERT_EQ(pending_count(), 3u);

        const Json reply = api().restore_work();
        EXPECT_EQ(reply["before_name"], before_name);
        const Json& rows = reply["results"];
        // The power plan, then the profile composite (whose base is the Windows journal), then
        // processor power; the Windows journal's own step finds nothing left.
        ASSERT_EQ(rows.size(), 3u) << rows.dump();
        // The whole row is compared here, while for the composite below only the status is, as its
        // title comes from the adjustment itself.
        EXPECT_EQ(rows[0], (Json{{"title", "Plano de energia"}, {"status", "done"}, {"message", before_name + " restaurado."}}));
        EXPECT_EQ(rows[1]["status"], "done");
        EXPECT_EQ(rows[2]["title"], "Permitir redução da CPU em repouso");
        EXPECT_EQ(rows[2]["status"], "done");
        EXPECT_EQ(h().sim().read_state()["power"]["active_plan"], BALANCED);
        // 100 is the "before" of the processor record; the live value was 5 when the restoration
        // began.
        EXPECT_EQ(cpu_minimum(HIGH), 100);
        EXPECT_EQ(pending_count(), 0u);
    }
}

TEST_F(WholeRestoration, AFailingOwnerGivesItsRowAndTheLaterOwnersStillRun) {
    FakeOwner companions, startup, display, minecraft;
    // Only this failure is an AdjustmentError, and its own text reaches the user's row. The other
    // three end in fixed messages, with the exception left to the log.
    companions.fail = [] { throw AdjustmentError("O programa não respondeu."); };
    startup.fail = [] { throw std::runtime_error("registro preso"); };
    display.fail = [] { throw std::runtime_error("monitor ausente"); };
    minecraft.fail = [] { throw std::logic_error("arquivo preso"); };
    // Registered out of order on purpose: display comes first here and last in the reply, so the
    // walk must follow RestoreOrder and not the order of registration.
    api().add_restore_owner(display.owner(RestoreOrder::display, "Frequência do monitor"));
    api().add_restore_owner(startup.owner(RestoreOrder::startup, "Inicialização"));
    api().add_restore_owner(minecraft.owner(RestoreOrder::minecraft, "minecraft"));
    api().add_restore_owner(companions.owner(RestoreOrder::companions, "Programas e drivers"));
    record_previous_session();
    // The power journal cannot be read: its step fails and everything after it still runs.
    h().write_data_file(services::power_adjustment::JOURNAL_FILE, "{\"schema\": 1, \"records\": [");
    LogCapture log;

    const Json reply = api().restore_work();
    const Json& rows = reply["results"];
    // The name of the earlier plan lives in the journal that could not be read, so the reply
    // carries null.
    EXPECT_TRUE(reply["before_name"].is_null());
    // The third title is taken from the reply itself and so is left open; its status is checked in
    // the next list. The two recorded settings are still restored between the failing owners.
    EXPECT_EQ(field(rows, "title"),
              (std::vector<std::string>{"Plano de energia", "Programas e drivers", rows[2]["title"], "Permitir redução da CPU em repouso",
                                        "Inicialização", "minecraft", "Frequência do monitor"}));
    EXPECT_EQ(field(rows, "status"),
              (std::vector<std::string>{"failed", "failed", "done", "done", "failed", "failed", "failed"}));
    EXPECT_EQ(rows[1]["message"], "O programa não respondeu.");
    // Startup and display both throw a runtime_error yet give different messages, so the wording
    // depends on the owner and not on the exception's type.
    EXPECT_EQ(rows[4]["message"], "Confira Restauração e preserve os registros.");
    EXPECT_EQ(rows[5]["message"], "Restauração não confirmada. Preserve os registros e confira os logs.");
    EXPECT_EQ(rows[6]["message"], "Restauração não confirmada; confira os logs.");
    EXPECT_EQ(count_starting(log, "Restauração de Programas e drivers falhou: "), 1u);
    EXPECT_EQ(count_starting(log, "Restauração de Inicialização falhou: "), 1u);
    // Minecraft's failure is logged as "não confirmada" where the two above say "falhou", so a
    // shared prefix would not find it.
    EXPECT_EQ(count_starting(log, "Restauração de minecraft não confirmada: "), 1u);
}

TEST_F(WholeRestoration, TheSnapshotListsPowerThenTheOwnersInItsOwnOrder) {
    // Registered in restoration order; the snapshot puts work priority before work energy, QoS
    // after background priority and the display among the journals.
    struct Place {
        RestoreOrder order;
        const char* title;
    };
    const Place places[] = {
        {RestoreOrder::game_qos, "qos"},          {RestoreOrder::game_session, "sessão"},
        {RestoreOrder::profile_automation, "perfil"}, {RestoreOrder::companions, "programas"},
        {RestoreOrder::background_priority, "segundo plano"}, {RestoreOrder::work_energy, "energia do trabalho"},
        {RestoreOrder::work_priority, "prioridade do trabalho"}, {RestoreOrder::startup, "inicialização"},
        {RestoreOrder::minecraft, "minecraft"},   {RestoreOrder::display, "monitor"},
    };
    // Held by pointer because the callbacks keep each fake's address, which must not change as the
    // vector grows. A fake cannot be moved anyway, since it has a mutex and atomics.
    std::vector<std::unique_ptr<FakeOwner>> fakes;
    for (const auto& p : places) {
        fakes.push_back(std::make_unique<FakeOwner>());
        fakes.back()->pending = Json::array({pending_row(p.title)});
        RestoreOwner o = fakes.back()->owner(p.order, p.title);
        // With no pending callback the session adds no row. Ten places are registered, nine of
        // them appear, and the two settings recorded below make the eleven titles expected.
        if (p.order == RestoreOrder::game_session) o.pending = nullptr;  // its components list its records
        api().add_restore_owner(std::move(o));
    }
    record_previous_session();
    const Json snapshot = api().pending_snapshot();
    EXPECT_EQ(snapshot["power"]["after"], HIGH);
    EXPECT_EQ(snapshot["power"]["state"], "applied");
    EXPECT_EQ(field(snapshot["settings"], "title"),
              (std::vector<std::string>{"programas", "segundo plano", "qos", "Permitir redução da CPU em repouso",
                                        snapshot["settings"][4]["title"], "prioridade do trabalho", "energia do trabalho",
                                        "perfil", "inicialização", "monitor", "minecraft"}));
    // The fifth title above is taken from the snapshot itself, so this name is what shows that the
    // row belongs to the Windows adjustment.
    EXPECT_EQ(snapshot["settings"][4]["name"], "menu_show_delay");

    // An owner whose journal cannot be read raises, as its own `pending` does.
    h().write_data_file(services::user_adjustment_journal::MANUAL_FILE, "[");
    // The snapshot differs from restore_work() here: the restoration turns a failing step into a
    // row and goes on, while the snapshot lets the error reach its caller.
    EXPECT_ANY_THROW(api().pending_snapshot());
}

// Keeping needs all the conditions at once: the setting on, each record in state applied, readable
// journals, and known mains power while a performance plan is active. Every case after the first
// breaks one of them and must lead to a restoration.
TEST_F(WholeRestoration, ThePreviousSessionIsKeptOnlyWhenConfirmed) {
    struct Case {
        const char* name;
        Json keep;
        std::function<void(WholeRestoration&)> arrange;
        bool kept;
        bool review_logged = false;
    };
    const Case cases[] = {
        {"every record applied", 1, [](WholeRestoration&) {}, true},
        {"a record in state prepared", 1,
         [](WholeRestoration& t) { t.write_cpu_record("prepared"); },
         false},
        {"a performance plan on battery", 1, [](WholeRestoration& t) { t.set_power_source("dc"); }, false},
        {"a performance plan on unknown mains", 1,
         [](WholeRestoration& t) {
             // A failing read leaves the power source unknown, and unknown is treated like
             // battery: the performance plan is not kept.
             platform::sim::Fault unknown;
             unknown.kind = "fail_read";
             unknown.target = "power:status";
             unknown.count = 100;
             t.h().sim().arm_fault(unknown);
         },
         false},
        {"keep_adjustments 0", 0, [](WholeRestoration&) {}, false},
        {"an unreadable journal", 1,
         [](WholeRestoration& t) { t.h().write_data_file(services::user_adjustment_journal::MANUAL_FILE, "{"); }, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new machine: a kept session would leave its three records for the next
        // one, and the setting has to be on disk before the bridge is built.
        fresh();
        h().write_settings({{"keep_adjustments", c.keep}});
        h().build();
        record_previous_session();
        // Runs after the recording, because it alters or breaks what was recorded. The log capture
        // starts later still, so only the recovery's own messages are counted.
        c.arrange(*this);
        LogCapture log;
        const Json rows = api().recover_previous_session();
        EXPECT_EQ(count_starting(log, REVIEW), c.review_logged ? 1u : 0u);
        if (c.kept) {
            // An empty reply means that nothing was restored. The three records and the High
            // performance plan must still be there, so that the user can restore them later.
            EXPECT_EQ(rows, Json::array());
            EXPECT_EQ(pending_count(), 3u);
            EXPECT_EQ(h().sim().read_state()["power"]["active_plan"], HIGH);
        } else {
            EXPECT_FALSE(rows.empty());
            // Holds for the unreadable journal too: the plan is restored although another owner's
            // records cannot be read.
            EXPECT_EQ(h().sim().read_state()["power"]["active_plan"], BALANCED) << rows.dump();
            EXPECT_EQ(count_starting(log, "Recuperação da sessão anterior: concluídos="), 1u);
        }
        // The count is skipped after a broken journal because pending_count() takes a snapshot,
        // and a snapshot throws on a journal it cannot read.
        if (!c.kept && !c.review_logged) {
            EXPECT_EQ(pending_count(), 0u) << rows.dump();
        }
        h().sim().clear_faults();
        set_power_source("ac");
    }
}

// The setting is 0 in each case, which on its own leads to a restoration. Whatever is kept here is
// therefore kept because of the resume or the guard's mark.
TEST_F(WholeRestoration, AResumedUpdateOrRestartOrAGuardedStartKeepsThePreviousSession) {
    struct Case {
        const char* name;
        std::function<void(WholeRestoration&)> before_build;
        std::function<void(DesktopAPI&)> after_build;
    };
    const Case cases[] = {
        {"resumed after an update",
         [](WholeRestoration& t) {
             // The marker is dated ten seconds before the harness's clock. Expecting true from
             // resume_after_update() makes sure the case does not pass with a marker that was
             // turned down.
             t.h().write_data_file("update_resume.json",
                                 Json{{"schema", 1}, {"at", t.h().unix_now() - 10}, {"from_build", "2026.12"}}.dump());
         },
         [](DesktopAPI& api) { EXPECT_TRUE(api.resume_after_update()); }},
        {"resumed after an authorised restart", [](WholeRestoration&) {},
         [](DesktopAPI& api) { api.set_session_resume(false, true); }},
        {"the session guard recovered it already", [](WholeRestoration&) {},
         [](DesktopAPI& api) { api.set_previous_recovered(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        h().write_settings({{"keep_adjustments", 0}});
        c.before_build(*this);
        h().build();
        // The mark has to be set before recover_previous_session() is called, since that call
        // makes the decision.
        c.after_build(api());
        record_previous_session();
        EXPECT_EQ(api().recover_previous_session(), Json::array());
        EXPECT_EQ(pending_count(), 3u);
    }
}

// A failed row of the session is rewritten as done when the later owner of the same component
// returns at least one row, each one done or already, and has nothing left pending. Missing any of
// these leaves the row failed.
TEST_F(WholeRestoration, AnOwnerOfASessionComponentHealsTheSessionsEarlierRows) {
    struct Case {
        const char* name;
        Json rows;
        bool clears;
        bool healed;
    };
    const Case cases[] = {
        {"every row restored, nothing left", Json::array({row("Serviço SysMain", "done"), row("Serviço WSearch", "already")}),
         true, true},
        {"a row not restored", Json::array({row("Serviço SysMain", "done"), row("Serviço WSearch", "failed")}), true, false},
        {"records left pending", Json::array({row("Serviço SysMain", "done")}), false, false},
        {"no rows", Json::array(), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bridge for each case drops the owners added in the last one, whose fakes no longer
        // exist.
        h().destroy();
        h().build();
        FakeOwner session, services;
        // Three rows to tell apart: a failed one of the component that can heal, a failed one of
        // another component, and one of the right component that is already done.
        session.rows = Json::array({row("Serviços do jogo", "failed", {{"session_component", "services"}}),
                                    row("Foco do jogo", "failed", {{"session_component", "focus"}}),
                                    row("Energia do jogo", "done", {{"session_component", "services"}})});
        services.pending = Json::array({pending_row("Serviço SysMain")});
        services.rows = c.rows;
        services.clears = c.clears;
        api().add_restore_owner(session.owner(RestoreOrder::game_session, "Prioridade e timer do jogo"));
        // The empty scope leaves this owner without a running check; the last argument ties it to
        // the session rows marked "services".
        api().add_restore_owner(services.owner(RestoreOrder::game_services, "Serviços durante o jogo", {}, "services"));

        const Json rows = api().restore_work()["results"];
        // Guards the indexing below. The session gives three rows and the services owner adds its
        // own, so the total runs from 3 with no rows to 5 in the first case.
        ASSERT_GE(rows.size(), 3u);
        if (c.healed) {
            // Title and component are kept, while status and message are replaced and a flag
            // records that the row was healed. The whole row is compared so that no other key
            // slips in.
            EXPECT_EQ(rows[0], (Json{{"title", "Serviços do jogo"},
                                     {"status", "done"},
                                     {"message", "Original restaurado e confirmado na etapa seguinte."},
                                     {"session_component", "services"},
                                     {"recovered_during_restore", true}}));
        } else {
            EXPECT_EQ(rows[0]["status"], "failed");
            EXPECT_FALSE(rows[0].contains("recovered_during_restore"));
        }
        // Another component and a row restored already stay as they were.
        EXPECT_EQ(rows[1]["status"], "failed");
        EXPECT_EQ(rows[2], row("Energia do jogo", "done", {{"session_component", "services"}}));
    }
}

// Each test starts with one program that is running, whose restoration reports failure and leaves
// its record pending. That is the state in which the bridge puts its scope on the waiting list.
class WaitingRestoration : public WholeRestoration {
protected:
    void SetUp() override {
        program.pending = Json::array({pending_row("Preferências OBS")});
        program.rows = Json::array({row("Preferências OBS", "failed")});
        program.clears = false;
        program.running = true;
        api().add_restore_owner(program.owner(RestoreOrder::obs, "Preferências OBS", "obs"));
        api().attach_tray(tray);
    }
    // The whole restoration left the program's records pending while it ran; the next retry
    // finds it closed and restores them.
    void close_program() {
        // Only the fake changes here; the bridge learns of it when it next asks, in a retry.
        program.running = false;
        program.rows = Json::array({row("Preferências OBS", "done")});
        program.clears = true;
    }

    FakeOwner program;
    std::shared_ptr<TrayFake> tray = std::make_shared<TrayFake>();
};

TEST_F(WaitingRestoration, AProgramStillRunningWaitsAndIsRetriedOnceAfterItCloses) {
    // The whole restoration calls the owner even though its program runs, hence the one attempt
    // counted below. A retry asks first and skips the owner while the program is open.
    api().restore_work();
    EXPECT_EQ(api().game_restore_waiting(), (std::set<std::string>{"obs"}));
    EXPECT_EQ(program.restores.load(), 1);

    // Still running: skipped, and it goes on waiting.
    EXPECT_EQ(api().retry_game_restoration(), Json::array());
    EXPECT_EQ(program.restores.load(), 1);
    EXPECT_EQ(api().game_restore_waiting().size(), 1u);

    close_program();
    const Json rows = api().retry_game_restoration();
    EXPECT_EQ(rows, Json::array({row("Preferências OBS", "done")}));
    EXPECT_TRUE(api().game_restore_waiting().empty());
    // The page received the event, so no balloon is shown as well.
    ASSERT_EQ(h().events().size(), 1u);
    EXPECT_EQ(h().events()[0].name, "velqora-restoration");
    EXPECT_EQ(h().events()[0].detail, (Json{{"message", "Ajustes dos programas e jogos restaurados após o fechamento."},
                                          {"restoration", rows}}));
    EXPECT_TRUE(tray->balloons.empty());
    // One retry per closing.
    EXPECT_EQ(api().retry_game_restoration(), Json::array());
    EXPECT_EQ(program.restores.load(), 2);
}

// A visible window gets the event and a hidden one gets a balloon if the tray icon is ready. A
// delivery that fails does not fall back to the other way: with the page gone and the tray ready,
// both counts are 0.
TEST_F(WaitingRestoration, TheRetryIsDeliveredAsTheWindowAllows) {
    struct Case {
        const char* name;
        bool visible;
        bool tray_ready;
        bool window_fails;
        bool tray_fails;
        std::size_t events;
        std::size_t balloons;
    };
    const Case cases[] = {
        {"shown: the event", true, true, false, false, 1, 0},
        {"hidden: the balloon", false, true, false, false, 0, 1},
        {"hidden without the tray icon: nothing", false, false, false, false, 0, 0},
        {"the page went away: logged", true, true, true, false, 0, 0},
        {"the balloon failed: logged", false, true, false, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one bridge and one fake, so this puts back what the previous case's
        // close_program() and retry changed, including the record that the retry cleared.
        program.running = true;
        program.clears = false;
        program.pending = Json::array({pending_row("Preferências OBS")});
        program.rows = Json::array({row("Preferências OBS", "failed")});
        api().restore_work();
        ASSERT_EQ(api().game_restore_waiting().size(), 1u);
        close_program();
        // Must follow close_program(), which sets the row to done. A conflict calls for the
        // message about options waiting for review in place of the one about everything restored.
        program.rows = Json::array({row("Preferências OBS", "conflict")});
        api().set_visible(c.visible);
        tray->is_ready = c.tray_ready;
        tray->failing = c.tray_fails;
        tray->balloons.clear();
        h().window().set_failing(c.window_fails);
        // Leaves only the retry's own event to be counted.
        h().clear_events();

        const Json rows = api().retry_game_restoration();
        // The rows come back in each case, so a window or balloon that fails does not make the
        // retry fail.
        EXPECT_EQ(rows.size(), 1u);
        EXPECT_EQ(h().events().size(), c.events);
        ASSERT_EQ(tray->balloons.size(), c.balloons);
        if (c.events) {
            EXPECT_EQ(h().events()[0].detail["message"], "Há opções de programas e jogos aguardando revisão em Restauração.");
        }
        if (c.balloons) {
            EXPECT_EQ(tray->balloons[0],
                      "Restauração do Velqora: Há opções de programas e jogos aguardando revisão em Restauração.");
        }
        // The next case starts again with a page that accepts events.
        h().window().set_failing(false);
    }
}

// Shows the three ways an owner can stand: waiting for its program to close, waiting for it to
// open, or not waiting because everything was restored.
TEST_F(WaitingRestoration, WhoWaitsDependsOnTheOwnersProgramAndRows) {
    FakeOwner photoshop, game, failing;
    photoshop.pending = Json::array({pending_row("Photoshop")});
    photoshop.clears = false;
    photoshop.rows = Json::array({row("Photoshop", "failed")});
    RestoreOwner ps = photoshop.owner(RestoreOrder::work_internal, "Photoshop", "native_photoshop");
    // Reverses the condition: this owner can be retried only while its program is open, so it
    // waits although Photoshop is closed during the restoration.
    ps.needs_program_open = true;
    api().add_restore_owner(std::move(ps));
    // A program restored completely while it runs does not wait (every game scope but Sodium's
    // has its real owner in the bridge now).
    game.pending = Json::array({pending_row("Blender")});
    game.rows = Json::array({row("Blender", "done")});
    game.running = true;
    api().add_restore_owner(game.owner(RestoreOrder::work_internal, "Blender", "native_blender"));
    // A game whose restoration failed while it ran waits; its retry fails and it waits no more.
    failing.pending = Json::array({pending_row("Valheim")});
    failing.clears = false;
    failing.running = true;
    failing.rows = Json::array({row("Valheim", "failed")});
    api().add_restore_owner(failing.owner(RestoreOrder::ini_games, "valheim", "valheim"));

    api().restore_work();
    // Blender is absent because its row was done and its record cleared, even though it was
    // running.
    EXPECT_EQ(api().game_restore_waiting(), (std::set<std::string>{"native_photoshop", "obs", "valheim"}));

    // Photoshop closed: it waits to be opened. Valheim closed, its retry fails.
    failing.running = false;
    failing.fail = [] { throw std::runtime_error("arquivo travado"); };
    LogCapture log;
    Json rows = api().retry_game_restoration();
    // The failure row carries the owner's title, "valheim" in lower case, and not the "Valheim" of
    // its pending row, because the exception came before the owner could return rows.
    EXPECT_EQ(rows, Json::array({{{"title", "valheim"}, {"status", "failed"}, {"message", "Confira Restauração e preserve os registros."}}}));
    EXPECT_EQ(count_starting(log, "Recuperação de valheim falhou: "), 1u);
    // The failed retry takes valheim off the list although its record is still pending. The other
    // two were skipped: Photoshop is not open and OBS still runs.
    EXPECT_EQ(api().game_restore_waiting(), (std::set<std::string>{"native_photoshop", "obs"}));

    photoshop.running = true;
    // The fake still keeps its record pending, yet the scope leaves the list below: having been
    // retried is what ends the wait.
    photoshop.rows = Json::array({row("Photoshop", "done")});
    rows = api().retry_game_restoration();
    EXPECT_EQ(rows, Json::array({row("Photoshop", "done")}));
    EXPECT_EQ(api().game_restore_waiting(), (std::set<std::string>{"obs"}));
}

TEST_F(WaitingRestoration, TheMonitorRetriesAtMostEveryFiveSeconds) {
    api().restore_work();
    api().start_background_monitor();
    // The first-run steps must be over before rounds are counted, or their work would blur the
    // timing below.
    ASSERT_TRUE(BridgeHarness::eventually([&] { return api().monitor().first_run_pending() == 0; }));
    // One round in step with the monitor: wait until it sleeps on the clock, advance the time,
    // then wait for the round to finish. Advancing before it sleeps could let the time pass
    // unnoticed and leave the test waiting.
    const auto round = [&] {
        const auto before = api().monitor().rounds();
        ASSERT_TRUE(BridgeHarness::eventually([&] { return api().monitor().waits() > before; }));
        h().advance_clock(MONITOR_ROUND_S);
        ASSERT_TRUE(BridgeHarness::eventually([&] { return api().monitor().rounds() > before; }));
    };
    // 2 s: tried, the program still runs. It closes; 4 s and 6 s are inside the 5 s; 8 s retries.
    round();
    close_program();
    round();
    round();
    // The one attempt is that of restore_work(). The try at 2 s found the program open and did not
    // call it, but it still started the five seconds, so the next try is due from 7 s and falls on
    // the round at 8 s.
    EXPECT_EQ(program.restores.load(), 1);
    EXPECT_TRUE(h().events().empty());
    round();
    EXPECT_EQ(program.restores.load(), 2);
    EXPECT_EQ(h().events().size(), 1u);
    EXPECT_TRUE(api().game_restore_waiting().empty());
}

// The monitor's recovery needs the action lock, which another action holds at first. Once the lock
// is free the postponed step runs, unless the holder was a change asked for by the page: restoring
// then could undo what the user just chose.
TEST_F(WholeRestoration, TheMonitorRecoversOnceTheLockIsFreeUnlessAPageChangeCompleted) {
    struct Case {
        const char* holder;
        bool restored;
    };
    for (const Case c : {Case{"_test_hold", true}, Case{"apply_power_plan", false}}) {
        SCOPED_TRACE(c.holder);
        fresh();
        h().write_settings({{"keep_adjustments", 0}});
        h().build();
        record_previous_session();
        LogCapture log;
        // Taken before the monitor starts, otherwise the recovery could run before the lock is
        // held.
        auto holder = std::make_unique<Holder>(api(), c.holder);
        api().start_background_monitor();
        // The clock may move only once the monitor is waiting for the lock, so that the time
        // advanced is what ends that wait.
        ASSERT_TRUE(BridgeHarness::eventually([&] { return api().action_waiters() == 1; }));
        h().advance_clock(MONITOR_FIRST_RUN_WAIT_S);
        ASSERT_TRUE(BridgeHarness::eventually(
            [&] { return count_starting(log, "Etapa inicial _recover_previous_session adiada") == 1; }));
        // A postponed step has touched nothing: the plan and both settings are still recorded.
        EXPECT_EQ(pending_count(), 3u);
        holder->release();
        // The same order as a monitor round elsewhere: see it asleep, then advance. The postponed
        // step is tried again in the round that follows.
        const auto before = api().monitor().rounds();
        ASSERT_TRUE(BridgeHarness::eventually([&] { return api().monitor().waits() > before; }));
        h().advance_clock(MONITOR_ROUND_S);
        ASSERT_TRUE(BridgeHarness::eventually([&] { return api().monitor().first_run_pending() == 0; }));
        // In both cases the first-run step is finished by now, so three records left means that
        // the recovery was dropped and not that it is still to come.
        EXPECT_EQ(pending_count(), c.restored ? 0u : 3u);
        EXPECT_EQ(count_starting(log, "Recuperação da sessão anterior: concluídos=3; pendentes=0"), c.restored ? 1u : 0u);
        // Stopped while the bridge still exists, since the next case's fresh() replaces it.
        api().stop_background_monitor();
    }
}

}  // namespace
}  // namespace velqora::testing
