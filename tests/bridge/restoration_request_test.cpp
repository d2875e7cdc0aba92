// The restoration page through the bridge, as the page calls it, on the gaming desktop: the
// inventory (`inspect_restore`) with its guarded reads and warnings, the route table of every
// owner built so far, selective and whole restoration (`restore`) and `prepare_profile_session`.
// The Windows rows come from a user-adjustment journal over five plain switches of a fake
// catalogue; owners not built yet stand in as fakes at their place.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge_harness.hpp"
#include "switch_catalogue.hpp"
#include "log_capture.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/bridge/envelope.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/game_session/game_services.hpp"
#include "velqora/services/recovery/exit_restore_report.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/tuning/cpu_power.hpp"
#include "velqora/services/tuning/gaming_adjustments.hpp"
#include "velqora/services/tuning/power_adjustment.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::testing {
namespace {

namespace ua = services::user_adjustments;
namespace diag = services::diagnosis;
using services::user_adjustment_journal::UserAdjustments;

// Calls the restoration requests on a simulated desktop and compares their whole replies, along
// with switch values, journal files and log lines. The Restoration fixture puts a journal over an
// in-memory switch backend into the harness options, and its helpers create pending records and
// return the choice identifiers that tests hand back to restore. FakeRoute adds owners whose reads
// and restores can be made to fail, so one owner's failure can be seen beside the success of
// others. Options have to be set before the first use of api(), and identifiers taken while their
// records are still pending.
const std::string BALANCED(diag::GUID_BALANCED);
const std::string HIGH(diag::GUID_HIGH_PERFORMANCE);
constexpr const char* CPU_MINIMUM = "processor_min_percent";
// Fixed, so that the choice identifier of the processor record is known without reading the
// journal back.
constexpr const char* CPU_ID = "0123456789abcdef0123456789abcdef";
// These sentences are compared whole inside a refusal envelope, so a change of wording in the
// product fails the tests that use them.
constexpr const char* BAD_SELECTION = "Selecione as opções que deseja restaurar.";
constexpr const char* HISTORY_CHANGED = "O histórico mudou. Confira as otimizações novamente.";
constexpr const char* DUPLICATES = "Há registros duplicados pendentes. Revisão necessária.";

// The order counts: the test that restores two of five uses the same positions in this list and in
// the choices read from the page.
const std::vector<std::string> SWITCHES = {"alpha", "beta", "gamma", "delta", "epsilon"};

// Five plain switches, each titled after its name.
std::shared_ptr<SwitchCatalogue> catalogue() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& name : SWITCHES) rows.emplace_back(name, "Chave " + name);
    return std::make_shared<SwitchCatalogue>(rows);
}

// The journal's backend, held in memory. Each access takes the lock and hands out a copy, so a
// test can look at a value while the API still shares the object.
class Switches : public ua::Backend {
public:
    Json read(const std::string& name) override {
        std::lock_guard lock(mutex);
        // An unknown name throws std::out_of_range here, whereas write would add it to the map.
        return values.at(name);
    }
    void write(const std::string& name, const Json& value) override {
        std::lock_guard lock(mutex);
        values[name] = value;
    }
    Json value(const std::string& name) {
        std::lock_guard lock(mutex);
        return values.at(name);
    }
    std::mutex mutex;
    // Each switch starts at 0. Applying one sets it to 1 and restoring it brings back 0, which is
    // how the tests tell whether a restore reached it.
    std::map<std::string, Json> values{{"alpha", 0}, {"beta", 0}, {"gamma", 0}, {"delta", 0}, {"epsilon", 0}};
};

// The profile's paused services as far as the composite reads and restores them.
class PausedServices : public services::game_services::GameServices, public services::game_services::ServicesBackend {
public:
    // The other methods work on the same records array, so a restore is visible to the next
    // pending or read without further bookkeeping.
    Json read() override { return Json{{"version", 1}, {"records", records}}; }
    Json pending() override {
        Json out = Json::array();
        for (const auto& r : records) {
            // Whatever is not exactly "restored" still counts as pending, so the initial "stopped"
            // record is offered, as "Reativar SysMain".
            if (r["state"] != "restored") out.push_back(Json{{"id", r["id"]}, {"title", "Reativar " + r["name"].get<std::string>()}});
        }
        return out;
    }
    Json apply(const std::vector<std::string>&, const Authorize&) override { return Json::array(); }
    // No list restores each record that is left, a list only the identifiers in it, and an empty
    // list therefore none.
    Json restore(const std::optional<std::vector<std::string>>& ids) override {
        Json rows = Json::array();
        for (auto& r : records) {
            // Records restored earlier are passed over, so a second restore gives no row for them
            // instead of reporting them done again.
            if (r["state"] == "restored" || (ids && std::find(ids->begin(), ids->end(), r["id"]) == ids->end())) continue;
            r["state"] = "restored";
            rows.push_back(Json{{"title", r["name"]}, {"status", "done"}, {"message", "Serviço reativado."}});
        }
        return rows;
    }
    // One object plays both the service and its backend, so it hands out itself.
    ServicesBackend& backend() override { return *this; }
    Json query_many(const std::vector<std::string>&) override { return Json::object(); }

    Json records = Json::array({Json{{"id", "s1"}, {"name", "SysMain"}, {"start", "Automatic"}, {"state", "stopped"}}});
};

// An owner not built yet, on the page: its choices, or the failure of reading or restoring them.
struct FakeRoute {
    // Read at each call of the route, not when the owner is registered, so a test can change the
    // choices or clear a failure later.
    std::vector<RestoreChoice> offered;
    std::function<void()> read_fails;
    std::function<void()> restore_fails;
    std::vector<std::vector<std::string>> restored;

    // Both route callbacks keep a pointer to this object, so the FakeRoute must outlive every call
    // made through the owner. The owner comes from journal_owner with callbacks that give empty
    // arrays; the route set here then supplies its choices and restores.
    RestoreOwner owner(RestoreOrder order, const std::string& label, const std::string& scope) {
        RestoreOwner o = journal_owner(order, label, [] { return Json::array(); }, [] { return Json::array(); });
        o.label = label;
        o.route = {scope, {},
                   [this] {
                       // The failure comes before the choices are returned, so an owner that has
                       // some to offer still yields none.
                       if (read_fails) read_fails();
                       return offered;
                   },
                   [this, label](const std::vector<std::string>& keys) {
                       // Thrown before the keys are noted, so restored holds only the calls that
                       // went through.
                       if (restore_fails) restore_fails();
                       restored.push_back(keys);
                       return Json::array({Json{{"title", label}, {"status", "done"}, {"message", "Restaurado."}}});
                   }};
        return o;
    }
};

// choice("companions", "r1", "r1") gives the identifier companions:r1, the title "Item r1" and the
// key r1.
RestoreChoice choice(const std::string& scope, const std::string& part, std::optional<std::string> key) {
    return RestoreChoice{scope + ":" + part, "Item " + part, scope, false, std::move(key)};
}

// A row without the field gives a dash instead of an exception, so the list keeps one entry per
// row and a failed comparison shows which row lacked it.
std::vector<std::string> field(const Json& rows, const char* name) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.value(name, std::string("-")));
    return out;
}

// Keeps the harness and the switch backend of one test. Both are built anew for each test, so no
// record passes from one to the next.
class Restoration : public ::testing::Test {
public:
    void SetUp() override {
        // GoogleTest runs this before the test body, so the journal is in the options before a
        // test can call api().
        h.options().adjustments = std::make_shared<UserAdjustments>(h.sim(), h.data_path("user_adjustments.json"),
                                                                    switches, catalogue());
    }

    DesktopAPI& api() { return h.api(); }

    // Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void. After a
    // failed reply the test goes on with whatever data there is, null by default, and the dump
    // names the cause.
    Json ok(const Json& reply) {
        EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
        return reply.value("data", Json());
    }
    Json inspect() { return ok(h.call("inspect_restore")); }
    // The first argument is the consent. Calling restore with that argument alone asks for the
    // whole restoration instead of a selection.
    Json restore(const Json& selected) { return h.call("restore", Json::array({true, selected})); }
    Json choices() { return inspect()["choices"]; }
    std::vector<std::string> choice_ids() { return field(choices(), "id"); }
    Json refusal(const std::string& sentence) { return envelope::refusal(sentence); }

    // Applies Windows switches through the journal, as the batch apply does.
    void apply_windows(const std::vector<std::string>& names) {
        // The names go in twice: once to be analysed, and once with that analysis to say which of
        // its rows to apply.
        const Json list(names);
        for (const auto& row : api().adjustments().apply(api().adjustments().analyze(list), list)) {
            // ASSERT leaves only this helper, not the test that called it, though the test is
            // still marked as failed.
            ASSERT_EQ(row["status"], "done") << row.dump();
        }
    }
    // Finds a record among the pending ones only. Once it has been restored the answer is a dash,
    // so a test that needs an old identifier must take it before restoring.
    std::string record_id(const std::string& name) {
        for (const auto& r : api().adjustments().pending()) {
            if (r["name"] == name) return r["id"];
        }
        return "-";
    }
    // A record 1111 of alpha becomes manual:1111:alpha. The record's identifier is part of it, so
    // the name alone does not select a choice.
    std::string manual(const std::string& name) { return "manual:" + record_id(name) + ":" + name; }

    // Writes the simulated state directly, past the power owner, so no power record comes of it.
    void set_active_plan(const std::string& guid) {
        h.sim().update_state([&](Json& s) {
            s["power"]["active_plan"] = guid;
            return true;
        });
    }
    // The plan switched from Balanced to High performance; its choice.
    std::string switch_plan() {
        // Starting from Balanced makes the switch to High performance a real change, and Balanced
        // the plan that a restore must bring back.
        set_active_plan(BALANCED);
        auto& power = api().power();
        power.apply(power.preview(HIGH));
        // The identifier can only be read after apply, which makes the pending record.
        return "power:" + power.pending()["id"].get<std::string>();
    }
    // A processor power record of High performance whose value is still the one it set; its choice.
    std::string cpu_record() {
        // Both the ac and the dc value become 5, the same number as "after" in the record below.
        // Only the High performance plan is touched, the one the record names.
        h.sim().update_state([&](Json& s) {
            for (auto& p : s["power"]["plans"]) {
                if (p["guid"] == HIGH) p["settings"][CPU_MINIMUM] = Json{{"ac", 5}, {"dc", 5}};
            }
            return true;
        });
        // Written straight into the journal file, so a test has a pending processor record without
        // going through a request that would create it.
        storage::atomic_write_json(h.sim(), h.data_path(services::cpu_power::JOURNAL_FILE),
                                   Json::array({{{"id", CPU_ID}, {"key", "minimum"}, {"plan", HIGH}, {"before", 100},
                                                 {"after", 5}, {"state", "applied"}}}));
        return std::string("cpu_power:") + CPU_ID;
    }
    // Two pending records of one name: the journal fails validation.
    void duplicate_windows_records() {
        // The identifiers 1111 and 2222 differ; what clashes is that both records are applied, and
        // so pending, for alpha.
        Json records = Json::array();
        for (const char* id : {"1111", "2222"}) {
            records.push_back({{"id", id},
                               {"name", "alpha"},
                               {"before", 0},
                               {"after", 1},
                               {"state", "applied"},
                               {"created_at", "2026-12-01T10:00:00+00:00"},
                               {"updated_at", "2026-12-01T10:00:01+00:00"}});
        }
        // Replaces the whole file, so records of switches applied earlier in the test are gone
        // from it.
        h.write_data_file(services::user_adjustment_journal::MANUAL_FILE,
                          jsonutil::dump_state(Json{{"schema", 1}, {"records", records}}));
    }

    BridgeHarness h;
    // Shared with the journal in the options, which lets a test check the real switch values after
    // a call through the bridge.
    std::shared_ptr<Switches> switches = std::make_shared<Switches>();
};

// ---- the inventory ----

TEST_F(Restoration, NothingHeldGivesEmptyChoicesAndRowsAndNoWarnings) {
    const Json page = inspect();
    EXPECT_EQ(page["choices"], Json::array());
    EXPECT_EQ(page["settings_pending"], Json::array());
    EXPECT_EQ(page["read_warnings"], Json::array());
    EXPECT_EQ(page["partial"], false);
    EXPECT_TRUE(page["pending"].is_null());
    EXPECT_TRUE(page["automatic_power_pending"].is_null());
    EXPECT_EQ(page["maintenance_history"], Json::array());
    EXPECT_TRUE(page["last_exit_report"].is_null());
    // Without a failed reading the field is absent, not null, so the page can tell the two cases
    // apart by its presence.
    EXPECT_FALSE(page.contains("power_error"));
    // The power state as the power plan's own inspection gives it.
    const Json power = api().power().inspect();
    for (const char* name : {"plans", "current", "current_name", "plugged"}) EXPECT_EQ(page[name], power[name]) << name;
}

TEST_F(Restoration, ADamagedWindowsJournalLeavesOutItsChoicesWithOneWarningAndKeepsTheOthers) {
    // The power and processor records live in journals of their own; they are the choices that
    // must survive the damage to the Windows one.
    const std::string power = switch_plan();
    const std::string cpu = cpu_record();
    duplicate_windows_records();
    // Taken before the inventory runs, to prove that reading a damaged journal neither rewrites
    // nor removes it.
    const auto before = h.read_data_file(services::user_adjustment_journal::MANUAL_FILE);
    LogCapture log;

    const Json page = inspect();
    EXPECT_EQ(field(page["choices"], "id"), (std::vector<std::string>{power, cpu}));
    // Met by the pending read and again by the choices: once.
    EXPECT_EQ(page["read_warnings"], Json::array({Json{{"owner", "Windows"}, {"message", DUPLICATES}}}));
    // The page is marked partial once an owner could not be read, even though other choices are
    // present.
    EXPECT_EQ(page["partial"], true);
    EXPECT_EQ(field(page["settings_pending"], "name"), (std::vector<std::string>{"cpu_power"}));
    EXPECT_EQ(page["pending"]["after"], HIGH);
    EXPECT_EQ(h.read_data_file(services::user_adjustment_journal::MANUAL_FILE), before) << "kept for review";
    // Counts messages that start with the given text: rfind searching from position 0 can match
    // only there. The two kinds are counted apart because each must be logged exactly once.
    std::size_t guarded = 0;
    std::size_t preserved = 0;
    for (const auto& line : log.lines()) {
        guarded += line.message.rfind("Leitura de restauração indisponível: Windows", 0) == 0 ? 1 : 0;
        preserved += line.message.rfind("Pacote de restauração preservado para revisão: Windows", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(guarded, 1u);
    EXPECT_EQ(preserved, 1u);
}

TEST_F(Restoration, AnUnreadablePowerStateGivesTheDefaultFieldsAndTheRestOfThePage) {
    const std::string power = switch_plan();
    apply_windows({"alpha"});
    // Comes after switch_plan, which sets the active plan itself and would overwrite this one.
    set_active_plan("00000000-0000-0000-0000-000000000000");
    // The expected warning is the sentence the inspection really throws. If it threw nothing the
    // dash would stay, and the comparison with the warning below would fail.
    std::string sentence = "-";
    try {
        (void)api().power().inspect();
    } catch (const AdjustmentError& e) {
        sentence = e.what();
    }

    const Json page = inspect();
    EXPECT_TRUE(page["pending"].is_null());
    EXPECT_EQ(page["current_name"], "Indisponível");
    EXPECT_EQ(page["power_error"], "Plano de energia não pôde ser conferido.");
    // These are left out altogether, while pending is present as null; a reader of the page must
    // handle both forms.
    for (const char* name : {"plans", "current", "plugged"}) EXPECT_FALSE(page.contains(name)) << name;
    EXPECT_EQ(page["read_warnings"],
              Json::array({Json{{"owner", "Plano de energia"}, {"message", sentence}}}));
    // The power record is still a choice: its journal reads.
    EXPECT_EQ(field(page["choices"], "id"), (std::vector<std::string>{power, manual("alpha")}));
    // The power record is not repeated among these rows, although it is one of the choices.
    EXPECT_EQ(field(page["settings_pending"], "name"), (std::vector<std::string>{"alpha"}));
}

TEST_F(Restoration, TheLastExitReportIsShownAndAnInvalidOneIsNullWithoutAWarning) {
    const Json report = services::exit_restore_report::build_report(Json::array(), std::nullopt, false, false,
                                                                    "2026-12-01T10:00:00+00:00");
    services::exit_restore_report::save_report(h.sim(), h.data_path(services::exit_restore_report::REPORT_FILE), report);
    EXPECT_EQ(inspect()["last_exit_report"], report);

    // Overwrites the valid report saved just above, so the null that follows comes from the
    // content and not from an absent file.
    h.write_data_file(services::exit_restore_report::REPORT_FILE, "{\"schema\": 2}");
    const Json page = inspect();
    EXPECT_TRUE(page["last_exit_report"].is_null());
    EXPECT_EQ(page["read_warnings"], Json::array());
}

TEST_F(Restoration, AnOwnerThatFailsAddsNoChoiceAndItsSentenceOrTheGenericOne) {
    FakeRoute failing, plain, other;
    // Given a choice as well as a failure, so its absence from the result can only come from the
    // failed reading.
    failing.offered = {choice("companions", "r1", "r1")};
    failing.read_fails = [] { throw AdjustmentError("Histórico de programas inválido."); };
    other.offered = {choice("startup", "Steam", "Steam")};
    // Not an AdjustmentError, so its text is kept from the page and the generic sentence stands in
    // for it.
    other.read_fails = [] { throw std::runtime_error("leitura presa"); };
    plain.offered = {choice("game_energy", "e1", "e1"), choice("game_energy", "e2", "e2")};
    api().add_restore_owner(failing.owner(RestoreOrder::companions, "Programas e GPU", "companions"));
    api().add_restore_owner(plain.owner(RestoreOrder::game_energy, "Energia do jogo", "game_energy"));
    api().add_restore_owner(other.owner(RestoreOrder::startup, "Inicialização", "startup"));

    // Read from the API itself because one RestoreChoices carries both the choices and the
    // warnings of the same reading.
    const RestoreChoices read = api().restore_choices();
    EXPECT_EQ(field(read.page_choices(), "id"), (std::vector<std::string>{"game_energy:e1", "game_energy:e2"}));
    EXPECT_EQ(read.warnings,
              (Json::array({Json{{"owner", "Programas e GPU"}, {"message", "Histórico de programas inválido."}},
                            Json{{"owner", "Inicialização"},
                                 {"message", "Registro não pôde ser lido. Preserve o backup e confira os logs."}}})));
    // Selective restoration refuses the failing owner's identifier as stale.
    EXPECT_EQ(restore(Json::array({"companions:r1"})), refusal(HISTORY_CHANGED));
}

// ---- the route table ----

TEST_F(Restoration, EachOwnerBuiltSoFarOffersItsRouteIdentifiers) {
    // Must come before switch_plan, the first call in this test that reaches api().
    h.options().profile_services = std::make_shared<PausedServices>();
    const std::string power = switch_plan();
    // Applied as beta, alpha, against the catalogue's alpha, beta. The lists below expect beta
    // first, so records keep the order in which they were applied.
    apply_windows({"beta", "alpha"});
    h.sim().update_state([](Json& s) {
        s["elevation_prompt"] = Json{{"consent", "accept"}, {"helper_seconds", 0}};
        return true;
    });
    auto& tweaks = api().profile_session().tweaks();
    const Json keys = Json::array({"foreground", "nagle"});
    // The two steps name things differently: analyze takes the bare key foreground, apply the row
    // name session:foreground.
    for (const auto& row : tweaks.apply(tweaks.analyze(true, keys), Json::array({"session:foreground", "session:nagle"}))) {
        ASSERT_EQ(row["status"], "done") << row.dump();
    }
    const std::string cpu = cpu_record();

    const Json page = inspect();
    const Json& offered = page["choices"];
    // Choices come grouped by owner: power, Windows, session, processor power. This is the page's
    // order and not the one in which a selection is restored, where processor power goes first.
    EXPECT_EQ(field(offered, "id"),
              (std::vector<std::string>{power, manual("beta"), manual("alpha"), "profile_session:session:foreground",
                                        "profile_session:session:nagle", "profile_session:service:SysMain", cpu}));
    EXPECT_EQ(field(offered, "scope"), (std::vector<std::string>{"power", "manual", "manual", "profile_session",
                                                                 "profile_session", "profile_session", "cpu_power"}));
    EXPECT_EQ(offered[0]["title"], "Plano de energia");
    EXPECT_EQ(offered[1]["title"], "Chave beta");
    EXPECT_EQ(offered[5]["title"], "Reativar SysMain");
    // Row 3 of the pending settings is cpu_power, after the two session rows and the service, so
    // both lists must give the record one title.
    EXPECT_EQ(offered[6]["title"], page["settings_pending"][3]["title"]);
    EXPECT_EQ(field(page["settings_pending"], "name"),
              (std::vector<std::string>{"session:foreground", "session:nagle", "service:SysMain", "cpu_power", "beta",
                                        "alpha"}));
    // Carried from the session journal's rows: only the restart-bound experiment says so.
    const Json session = tweaks.pending();
    for (std::size_t i = 0; i < offered.size(); ++i) {
        // Index 4 is the nagle experiment: power is 0, beta 1, alpha 2 and foreground 3.
        const bool restart = i == 4;
        EXPECT_EQ(offered[i].value("restart_required", false), restart) << offered[i].dump();
        // A choice that needs no restart leaves the field out instead of carrying false.
        if (!restart) {
            EXPECT_FALSE(offered[i].contains("restart_required"));
        }
    }
    EXPECT_EQ(session[1]["restart_required"], true);
    EXPECT_EQ(page["read_warnings"], Json::array());

    // The paused service and one experiment, by their names; the rest stays.
    const Json done = ok(restore(Json::array({"profile_session:service:SysMain", "profile_session:session:foreground"})));
    EXPECT_EQ(field(done["results"], "status"), (std::vector<std::string>{"done", "done"}));
    // One session experiment remains although two entries of the same scope were restored, so the
    // scope is not restored as a whole.
    EXPECT_EQ(field(done["remaining"], "id"), (std::vector<std::string>{power, manual("beta"), manual("alpha"),
                                                                         "profile_session:session:nagle", cpu}));
}

TEST_F(Restoration, ChoicesOfRowsCarryExactlyTrueRestartMarksAndRefuseRowsWithoutTheirParts) {
    // Three marks that loose code could take for true: the boolean, the number 1 and the text
    // "true". Only the first may count.
    const Json rows = Json::array({Json{{"id", "a"}, {"name", "x"}, {"title", "A"}, {"restart_required", true}},
                                   Json{{"id", "b"}, {"name", "y"}, {"title", "B"}, {"restart_required", 1}},
                                   Json{{"id", "c"}, {"name", "z"}, {"title", "C"}, {"restart_required", "true"}}});
    // The scope and the listed fields are joined with colons, so row a named x becomes manual:a:x,
    // while the last argument picks the field that serves as key.
    const auto made = choices_of("manual", rows, {"id", "name"}, "name");
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[0].id, "manual:a:x");
    EXPECT_EQ(made[0].key, "x");
    EXPECT_TRUE(made[0].restart_required);
    EXPECT_FALSE(made[1].restart_required);
    EXPECT_FALSE(made[2].restart_required);
    // Without a key field the choice has no key at all, which is different from an empty one.
    EXPECT_FALSE(choices_of("power", Json::array({Json{{"id", "p"}, {"title", "P"}}}), {"id"}, nullptr)[0].key);

    // In turn: no name, a number as identifier, no title, a row that is plain text, and an object
    // where the list should be. Each must end in the same sentence.
    const Json broken[] = {Json::array({Json{{"id", "a"}, {"title", "A"}}}),
                           Json::array({Json{{"id", 7}, {"name", "x"}, {"title", "A"}}}),
                           Json::array({Json{{"id", "a"}, {"name", "x"}}}), Json::array({"a"}), Json::object()};
    for (const Json& r : broken) {
        SCOPED_TRACE(r.dump());
        try {
            (void)choices_of("manual", r, {"id", "name"}, "name");
            ADD_FAILURE() << "accepted";
        } catch (const AdjustmentError& e) {
            EXPECT_STREQ(e.what(), "Formato do registro não pôde ser confirmado. Preserve o backup.");
        }
    }
}

// ---- selective restoration ----

TEST_F(Restoration, AnInvalidSelectionIsRefusedAndNothingIsRestored) {
    apply_windows({"alpha"});
    const std::string alpha = manual("alpha");
    // 512 invented identifiers and the real alpha make 513 entries. Alpha stands last, so
    // restoring the entries that do exist would show in its value.
    Json many = Json::array();
    for (int i = 0; i < 512; ++i) many.push_back("manual:x" + std::to_string(i));
    many.push_back(alpha);
    struct Case {
        const char* what;
        Json selected;
    };
    const Case cases[] = {
        {"empty", Json::array()},
        {"513 entries", many},
        {"1,025 characters", Json::array({alpha, std::string(1025, 'm')})},
        {"one entry twice", Json::array({alpha, alpha})},
        {"not a list", Json(alpha)},
        {"not a text", Json::array({1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The form is checked before the entries are looked up: the long list is full of unknown
        // identifiers, yet it is refused as a bad selection and not as a changed history.
        EXPECT_EQ(restore(c.selected), refusal(BAD_SELECTION));
        EXPECT_EQ(switches->value("alpha"), 1);
    }
    EXPECT_EQ(choice_ids(), std::vector<std::string>{alpha});
}

TEST_F(Restoration, ASelectionWithOneRestoredEntryIsStaleAndRestoresNothing) {
    apply_windows({"alpha", "beta"});
    // Both identifiers are taken while their records are pending, as alpha's could no longer be
    // found after its restore.
    const std::string alpha = manual("alpha");
    const std::string beta = manual("beta");
    ok(restore(Json::array({alpha})));
    // Beta comes first and is still valid, but its switch stays at 1. The whole selection is
    // checked before anything is restored, so a stale entry cannot leave it half done.
    EXPECT_EQ(restore(Json::array({beta, alpha})), refusal(HISTORY_CHANGED));
    EXPECT_EQ(switches->value("beta"), 1);
    EXPECT_EQ(choice_ids(), std::vector<std::string>{beta});
}

TEST_F(Restoration, ScopeOrderWinsOverSelectionOrder) {
    const std::string power = switch_plan();
    // Read now because the message of the result needs it and the record is no longer pending once
    // restored.
    const std::string before_name = api().power().pending()["before_name"];
    apply_windows({"alpha"});
    const std::string cpu = cpu_record();

    // Selected as Windows, power plan, processor; the rows come back as processor, power plan,
    // Windows.
    const Json done = ok(restore(Json::array({manual("alpha"), power, cpu})));
    const Json& rows = done["results"];
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    EXPECT_EQ(rows[0]["title"], "Permitir redução da CPU em repouso");
    EXPECT_EQ(rows[1], (Json{{"title", "Plano de energia"}, {"status", "done"}, {"message", before_name + " restaurado."}}));
    EXPECT_EQ(rows[2]["title"], "Chave alpha");
    EXPECT_EQ(field(rows, "status"), (std::vector<std::string>{"done", "done", "done"}));
    EXPECT_EQ(done["remaining"], Json::array());
    EXPECT_EQ(done["read_warnings"], Json::array());
    // The rows alone would not prove a restore, so the simulated plan and the switch are checked
    // too.
    EXPECT_EQ(h.sim().read_state()["power"]["active_plan"], BALANCED);
    EXPECT_EQ(switches->value("alpha"), 0);
}

TEST_F(Restoration, AnOwnerThatRaisesGivesOneFailedRowWithItsScopeAndTheOtherScopesRun) {
    // One owner fails with an AdjustmentError and the other with a plain runtime_error, to cover
    // the two ways a failure becomes a message.
    FakeRoute companions, energy;
    companions.offered = {choice("companions", "r1", "r1"), choice("companions", "r2", "r2")};
    companions.restore_fails = [] { throw AdjustmentError("O programa não respondeu."); };
    energy.offered = {choice("game_energy", "e1", "e1")};
    energy.restore_fails = [] { throw std::runtime_error("processo preso"); };
    api().add_restore_owner(companions.owner(RestoreOrder::companions, "Programas e GPU", "companions"));
    api().add_restore_owner(energy.owner(RestoreOrder::game_energy, "Energia do jogo", "game_energy"));
    apply_windows({"alpha"});
    LogCapture log;

    // Four identifiers over three scopes give three rows: r1 and r2 belong to one owner, which is
    // called once and fails once.
    const Json done = ok(restore(Json::array({manual("alpha"), "game_energy:e1", "companions:r2", "companions:r1"})));
    // A failed row is titled with the scope, such as companions, not with the owner's label. The
    // third row is compared with itself here, which fixes the number of rows; its status is
    // checked just below.
    EXPECT_EQ(done["results"],
              (Json::array({Json{{"title", "companions"}, {"status", "failed"}, {"message", "O programa não respondeu."}},
                            Json{{"title", "game_energy"}, {"status", "failed"}, {"message", "Confira Restauração e os logs."}},
                            done["results"][2]})));
    EXPECT_EQ(done["results"][2]["status"], "done");
    EXPECT_EQ(switches->value("alpha"), 0);
    std::size_t warned = 0;
    for (const auto& line : log.lines()) warned += line.message.rfind("Restauração selecionada de ", 0) == 0 ? 1 : 0;
    // One warning for each owner that failed, not one for each identifier.
    EXPECT_EQ(warned, 2u);
    // Its keys were handed in selection order.
    companions.restore_fails = nullptr;
    // Works with the same identifiers because the fake goes on offering its choices whatever has
    // been restored.
    ok(restore(Json::array({"companions:r2", "companions:r1"})));
    // A single call is recorded, as the failed one above threw before noting its keys.
    EXPECT_EQ(companions.restored, (std::vector<std::vector<std::string>>{{"r2", "r1"}}));
}

TEST_F(Restoration, TwoOfFiveWindowsChoicesGiveTheSummaryAndTheRestRemains) {
    apply_windows(SWITCHES);
    const std::vector<std::string> all = choice_ids();
    ASSERT_EQ(all.size(), 5u);
    // Taken after the switches are applied, so that only the restore can account for a higher
    // number later.
    const auto generation = api().overview_generation();

    // Positions 3 and 1 are delta and beta, given against the order of the list.
    const Json done = ok(restore(Json::array({all[3], all[1]})));
    EXPECT_EQ(field(done["results"], "status"), (std::vector<std::string>{"done", "done"}));
    EXPECT_EQ(field(done["remaining"], "id"), (std::vector<std::string>{all[0], all[2], all[4]}));
    // Of the five choices two were restored and none needs review, which leaves 3.
    EXPECT_EQ(api().last_restore_summary(), (Json{{"restored", 2}, {"review", 0}, {"remaining", 3}}));
    EXPECT_EQ(switches->value(SWITCHES[1]), 0);
    EXPECT_EQ(switches->value(SWITCHES[3]), 0);
    EXPECT_EQ(switches->value(SWITCHES[0]), 1);
    // The overview is stale after it.
    EXPECT_GT(api().overview_generation(), generation);
    EXPECT_EQ(api().overview_at(), 0.0);

    // Everything: the whole restoration's reply, and nothing remains to count.
    const Json whole = ok(h.call("restore", Json::array({true})));
    EXPECT_EQ(field(whole["results"], "status"), (std::vector<std::string>{"done", "done", "done"}));
    EXPECT_TRUE(whole.contains("before_name"));
    // The summary covers the last request only: 3 restored here, not the 5 of both requests
    // together.
    EXPECT_EQ(api().last_restore_summary(), (Json{{"restored", 3}, {"review", 0}, {"remaining", 0}}));
    EXPECT_EQ(inspect()["choices"], Json::array());
}

TEST_F(Restoration, RestoreAndPrepareRefuseConsentThatIsNotExactlyTrue) {
    apply_windows({"alpha"});
    // Includes values that many languages would take for true, such as 1, "true" and a list
    // holding true.
    for (const Json& consent : {Json(false), Json("true"), Json(1), Json(nullptr), Json::array({true})}) {
        SCOPED_TRACE(consent.dump());
        // The selection itself is valid, so the refusal can come only from the consent.
        EXPECT_EQ(h.call("restore", Json::array({consent, Json::array({manual("alpha")})})),
                  refusal("Confirme a restauração dos ajustes originais."));
        EXPECT_EQ(h.call("restore", Json::array({consent})), refusal("Confirme a restauração dos ajustes originais."));
        EXPECT_EQ(h.call("prepare_profile_session", Json::array({consent})),
                  refusal("Autorize restaurar a preparação anterior antes de configurar o perfil."));
    }
    EXPECT_EQ(switches->value("alpha"), 1);
    // A refused request leaves no summary, so the page cannot mistake it for a restoration that
    // found nothing.
    EXPECT_TRUE(api().last_restore_summary().is_null());
}

TEST_F(Restoration, TheRequestsRunUnderTheLockAsTheirKindsSay) {
    const RequestTable& table = api().requests();
    EXPECT_EQ(table.lock_kind("inspect_restore"), LockKind::read_only);
    EXPECT_EQ(table.lock_kind("restore"), LockKind::change);
    EXPECT_EQ(table.lock_kind("prepare_profile_session"), LockKind::change);
}

// ---- the profile's preparation ----

TEST_F(Restoration, PreparingWithNothingOfItsScopesPendingAnswersTheChoicesAndReady) {
    // Having nothing to restore is a success with empty lists, not a refusal.
    EXPECT_EQ(ok(h.call("prepare_profile_session", Json::array({true}))),
              (Json{{"results", Json::array()}, {"remaining", Json::array()}, {"ready", true}}));

    // Processor power is none of its scopes: it stays, and the profile is ready all the same.
    const std::string cpu = cpu_record();
    const Json kept = ok(h.call("prepare_profile_session", Json::array({true})));
    EXPECT_EQ(kept["results"], Json::array());
    // ready does not mean that remaining is empty: choices outside the preparation's scopes are
    // listed and do not hold it back.
    EXPECT_EQ(field(kept["remaining"], "id"), std::vector<std::string>{cpu});
    EXPECT_EQ(kept["ready"], true);
}

TEST_F(Restoration, PreparingRestoresThePowerPlanAndWindowsAndThenIsReady) {
    const std::string power = switch_plan();
    apply_windows({"alpha"});
    const std::string cpu = cpu_record();
    const Json reply = ok(h.call("prepare_profile_session", Json::array({true})));
    // Power plan first, then Windows. The processor record was pending as well, but gives no row
    // and is still there afterwards.
    EXPECT_EQ(field(reply["results"], "title"), (std::vector<std::string>{"Plano de energia", "Chave alpha"}));
    EXPECT_EQ(field(reply["remaining"], "id"), std::vector<std::string>{cpu});
    EXPECT_EQ(reply["ready"], true);
    EXPECT_TRUE(api().power().pending().is_null());

    // A journal of its scopes that cannot be read fails the whole request with its sentence.
    duplicate_windows_records();
    // The inventory turns the same damage into a warning and carries on. Here it ends the request,
    // because a profile must not be prepared over records that cannot be read.
    EXPECT_EQ(h.call("prepare_profile_session", Json::array({true})), refusal(DUPLICATES));
}

// ---- the warnings belong to their reading ----

TEST_F(Restoration, AnotherThreadReadingTheChoicesMeanwhileNeverChangesTheWarningsTheInventoryAnswers) {
    // The display's owner fails every reading with a sentence of the reading thread; the page's
    // reading waits inside it until another thread has read the whole table.
    std::mutex mutex;
    std::condition_variable changed;
    bool page_inside = false;
    bool other_done = false;
    // The fake tells the two readers apart by thread, so this relies on the inventory running its
    // reads on the thread that asks for it.
    const auto page_thread = std::this_thread::get_id();
    FakeRoute display;
    display.read_fails = [&] {
        // The other reader fails before taking the lock, so it never waits for itself and can
        // finish while the page is held inside.
        if (std::this_thread::get_id() != page_thread) throw AdjustmentError("Leitura do outro leitor.");
        std::unique_lock lock(mutex);
        // Set under the lock and then announced, so the other thread starts its reading only while
        // this one is still in progress.
        page_inside = true;
        changed.notify_all();
        // Bounded only so that a broken wiring ends the test instead of hanging it.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return other_done; });
        // other_done stays true, so a further reading by the page would pass the wait at once and
        // throw the same sentence.
        throw AdjustmentError("Leitura da página.");
    };
    // Registered before the second thread starts, so the table does not change while both are
    // reading it.
    api().add_restore_owner(display.owner(RestoreOrder::display, "Monitor", "display_reader"));

    Json other_warnings;
    std::thread other([&] {
        {
            std::unique_lock lock(mutex);
            // The condition is tested before sleeping, so a notification sent before this thread
            // arrives is not lost.
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return page_inside; });
        }
        // Read without holding the lock. The result is stored before other_done is set, so this
        // reading lies wholly within the page's.
        other_warnings = api().restore_choices().warnings;
        std::lock_guard lock(mutex);
        other_done = true;
        changed.notify_all();
    });
    const Json page = inspect();
    // The join must come before other_warnings is looked at, since the other thread writes it
    // without the lock.
    other.join();

    // Each reading answers with its own sentence. Warnings kept in one shared place could have
    // shown the other reader's here.
    EXPECT_EQ(page["read_warnings"], Json::array({Json{{"owner", "Monitor"}, {"message", "Leitura da página."}}}));
    EXPECT_EQ(other_warnings, Json::array({Json{{"owner", "Monitor"}, {"message", "Leitura do outro leitor."}}}));
}

}  // namespace
}  // namespace velqora::testing
