// The processor power settings on a simulated machine with the real (simulated) powercfg: the
// proposal's targets, gates and texts as tables, the offer's life, the checks that refuse an
// apply before anything is written, the journal's limits and damage, and restoration.
#include "velqora/services/tuning/cpu_power.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/tools.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"

namespace velqora::services::cpu_power {
namespace {

using platform::SpawnRequest;
using platform::sim::SimContext;
using platform::sim::SimPlatform;

// The active plan of the simulated desktop, and so the one an analysis reads. BALANCED serves as
// the inactive plan beside it.
const std::string ULTIMATE(diagnosis::GUID_ULTIMATE);
const std::string BALANCED(diagnosis::GUID_BALANCED);
// A path inside the simulated machine; `host()` translates it whenever a test touches the file
// directly.
constexpr const char* JOURNAL = "C:\\Users\\Lucas\\AppData\\Local\\Velqora\\cpu_power.json";
const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1724770800));

// One sentence covers a changed plan, an expired offer, a used or dropped one and an unknown
// token, so tests that expect it must rule out the other causes themselves.
constexpr const char* OFFER_GONE = "Plano mudou ou análise de CPU expirou. Analise novamente.";
// Covers the journal's size, shape and field checks; a malformed plan identifier has a sentence of
// its own.
constexpr const char* INVALID = "Histórico de CPU inválido; preserve os dados de recuperação.";

// The names the simulated machine keeps each setting under.
const std::map<std::string, std::string> SIM_NAME = {
    {"parking", "core_parking_min_cores_percent"},
    {"minimum", "processor_min_percent"},
    {"maximum", "processor_max_percent"},
    {"epp", "processor_energy_performance_preference"},
    {"boost", "processor_boost_mode"},
};

// Success returns a visible marker rather than an empty string, so an error with an empty message
// could not pass for success. Other exception types go through.
template <class F>
std::string refusal(F&& operation) {
    try {
        operation();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return "<no error>";
}

// Tests change the machine through its state, run the service against it and then look at three
// records: the plan's values, the journal's bytes and the powercfg calls. An offer lives in the
// CpuPower object, while the journal lives on the machine, so a second `service()` sees the
// records but not the offer.
class CpuPowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = SimPlatform::open(temp_.path() + "/machine", "gaming-desktop");
        // The first number starts the monotonic clock that the life of an offer is measured on;
        // the second is the wall clock. Neither moves until a test advances it.
        sim_->set_manual_clock(100.0, NOW);
        sim_->add_tool("powercfg.exe", [this](SimContext& context, const SpawnRequest& request) {
            {
                // The lock covers the append alone and is released before the tool runs.
                // `writes()` and `verbs()` take the same lock.
                std::lock_guard lock(mutex_);
                runs_.push_back(request.arguments);
            }
            // Reports success without changing anything, which leaves the read-back as the sole
            // way to notice. The call has already been recorded, so `writes()` counts it all the
            // same.
            if (!request.arguments.empty() && request.arguments[0] == "/setacvalueindex" && ignore_writes_) {
                platform::SpawnResult quiet;
                quiet.exit_code = 0;
                return quiet;
            }
            return (*platform::sim::builtin_tools().find("powercfg.exe"))(context, request);
        });
        // A cool desktop on mains, every setting at a value nothing is proposed for.
        set_all(ULTIMATE, {{"parking", 100}, {"minimum", 5}, {"maximum", 100}, {"epp", 25}, {"boost", 1}});
    }

    // The lambdas read the fixture's members at call time, so a test can unplug the machine or
    // heat the processor under a service that already exists.
    std::unique_ptr<CpuPower> service() {
        return std::make_unique<CpuPower>(
            *sim_, JOURNAL, nullptr, [this] { return power_; }, [this] { return temperature_; });
    }

    // Edits the machine's state without powercfg, so it doesn't count as a write. The battery
    // value defaults to 77, a number no proposal aims for, which makes an accidental battery write
    // show.
    void set(const std::string& plan, const std::string& key, std::int64_t ac, std::int64_t dc = 77) {
        sim_->update_state([&](Json& state) {
            for (auto& p : state["power"]["plans"]) {
                // Both values are replaced together, and an unknown key throws at the map instead
                // of creating a setting nobody reads.
                if (p["guid"] == plan) p["settings"][SIM_NAME.at(key)] = Json{{"ac", ac}, {"dc", dc}};
            }
            return true;
        });
    }
    void set_all(const std::string& plan, const std::map<std::string, std::int64_t>& values) {
        for (const auto& [key, value] : values) set(plan, key, value);
    }
    Json setting(const std::string& plan, const std::string& key) {
        const Json state = sim_->read_state();
        for (const auto& p : state["power"]["plans"]) {
            if (p["guid"] == plan) return p["settings"][SIM_NAME.at(key)];
        }
        return Json();
    }
    std::int64_t ac(const std::string& key, const std::string& plan = ULTIMATE) {
        return setting(plan, key)["ac"].get<std::int64_t>();
    }
    // Counts attempts, not effects: a call that `ignore_writes_` swallows is included.
    std::size_t writes() {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& r : runs_) n += !r.empty() && r[0] == "/setacvalueindex";
        return n;
    }
    std::vector<std::string> verbs() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : runs_) out.push_back(r.empty() ? "" : r[0]);
        return out;
    }

    std::filesystem::path host() { return sim_->host_path(JOURNAL); }
    // A missing file gives nullopt and an empty one gives "", so a test can prove that no journal
    // was created.
    std::optional<std::string> bytes() {
        std::ifstream in(host(), std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void put_bytes(const std::string& text) {
        std::filesystem::create_directories(host().parent_path());
        std::ofstream(host(), std::ios::binary) << text;
    }
    // The six fields of a journal entry. `before` is what a restore goes back to, `after` is what
    // it must find in place, and `state` is prepared, applied or restored.
    static Json record(const std::string& key, std::int64_t before, std::int64_t after, const std::string& state,
                       const std::string& plan = ULTIMATE, const std::string& id = "0123456789abcdef0123456789abcdef") {
        return Json{{"id", id}, {"key", key}, {"plan", plan}, {"before", before}, {"after", after}, {"state", state}};
    }

    // Returns a reference into the proposal, so the proposal has to be a named object that
    // outlives it. A missing row throws with its key rather than yielding null.
    static const Json& row(const Json& proposal, const std::string& key) {
        for (const auto& r : proposal["rows"]) {
            if (r["id"] == key) return r;
        }
        throw std::runtime_error("no row " + key);
    }

    platform::sim::testing::TempDir temp_;
    std::unique_ptr<SimPlatform> sim_;
    // A desktop on mains. The battery state decides between desktop and notebook, and `plugged`
    // decides whether there is an offer at all.
    power_status::PowerStatus power_{"absent", true, std::nullopt, std::nullopt};
    // Below the 80 °C limit, so raises are offered unless a test changes it.
    std::optional<double> temperature_ = 55.0;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> runs_;
    bool ignore_writes_ = false;
};

// ---------------------------------------------------------------------------------------------
// The proposal

struct TargetCase {
    const char* key;
    std::int64_t before;
    const char* battery;  // "absent" is a desktop; anything else a notebook
    const char* purpose;
    // The target, also when the row cannot be applied: parking on a notebook still shows 100
    // beside `unavailable`. For `already` it equals `before`.
    std::int64_t after;
    // True when the change asks for more performance, which ties the row to the thermal check. It
    // does not mean that the number grows: epp going from 40 to 25 is a raise.
    bool raises;
    const char* status;
    const char* reason_start;
};

class CpuTargets : public CpuPowerTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(CpuTargets, PerKeyMachineAndPurpose) {
    const TargetCase& c = GetParam();
    power_.battery_state = c.battery;
    set(ULTIMATE, c.key, c.before);
    const Json proposal = service()->analyze(Json{{"tier", "forte"}}, c.purpose);
    const Json& r = row(proposal, c.key);
    EXPECT_EQ(r["before"], c.before);
    EXPECT_EQ(r["after"], c.after);
    EXPECT_EQ(r["raises"], c.raises);
    EXPECT_EQ(r["status"], c.status);
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    EXPECT_EQ(r["reason"].get<std::string>().rfind(c.reason_start, 0), 0u) << r["reason"];
    EXPECT_EQ(r["unit"], c.key == std::string("boost") ? "modo" : "%");
}

// Targets act as bounds rather than fixed values. A minimum of 3 is already under 5 and stays. Epp
// aims at 25 on a desktop and 50 on a notebook, so 40 is lowered on the first and kept on the
// second. Under efficiency the direction turns: 30 rises to 50 and 70 stays. An unknown battery
// state is treated as a notebook, the cautious choice for parking.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuTargets,
    ::testing::Values(
        TargetCase{"parking", 10, "absent", "mixed", 100, true, "suggested", "Desativa estacionamento"},
        TargetCase{"parking", 10, "present", "mixed", 100, true, "unavailable", "Notebook: preservado"},
        TargetCase{"parking", 10, "unknown", "game", 100, true, "unavailable", "Notebook: preservado"},
        TargetCase{"parking", 10, "absent", "efficiency", 10, false, "already", "O plano atual já atende"},
        TargetCase{"minimum", 100, "absent", "mixed", 5, false, "suggested", "Permite baixar o consumo"},
        TargetCase{"minimum", 3, "absent", "mixed", 3, false, "already", "O plano atual já atende"},
        TargetCase{"minimum", 100, "absent", "efficiency", 5, false, "suggested", "Permite reduzir o estado mínimo"},
        TargetCase{"maximum", 80, "absent", "work", 100, true, "suggested", "Retira um limite"},
        TargetCase{"maximum", 100, "absent", "mixed", 100, false, "already", "O plano atual já atende"},
        TargetCase{"maximum", 80, "absent", "efficiency", 80, false, "already", "O plano atual já atende"},
        TargetCase{"epp", 40, "present", "mixed", 40, false, "already", "O plano atual já atende"},
        TargetCase{"epp", 40, "absent", "mixed", 25, true, "suggested", "Favorece resposta"},
        TargetCase{"epp", 60, "present", "mixed", 50, true, "suggested", "Favorece resposta"},
        TargetCase{"epp", 30, "absent", "efficiency", 50, false, "suggested", "Prefere equilíbrio"},
        TargetCase{"epp", 70, "absent", "efficiency", 70, false, "already", "O plano atual já atende"},
        TargetCase{"boost", 2, "absent", "efficiency", 1, false, "suggested", "Reduz a agressividade"},
        TargetCase{"boost", 0, "absent", "efficiency", 0, false, "already", "Reduz a agressividade"}));

struct ThermalCase {
    // Nullopt means that no reading was available.
    std::optional<double> celsius;
    bool raise_available;
};

class CpuThermalGate : public CpuPowerTest, public ::testing::WithParamInterface<ThermalCase> {};

TEST_P(CpuThermalGate, RaisesNeedAReadingStrictlyBetweenZeroAnd80) {
    temperature_ = GetParam().celsius;
    // One row of each kind: raising the maximum needs the margin, lowering the minimum does not,
    // and boost 4 is an active mode that heat alone changes.
    set_all(ULTIMATE, {{"maximum", 80}, {"minimum", 100}, {"boost", 4}});
    const Json proposal = service()->analyze();
    EXPECT_EQ(proposal["temperature"], temperature_ ? Json(*temperature_) : Json());
    const Json& maximum = row(proposal, "maximum");
    EXPECT_EQ(maximum["available"], GetParam().raise_available);
    if (!GetParam().raise_available) {
        EXPECT_EQ(maximum["status"], "unavailable");
        EXPECT_EQ(maximum["reason"], "Sem leitura de CPU abaixo de 80 °C: aumento de desempenho bloqueado.");
    }
    EXPECT_EQ(row(proposal, "minimum")["available"], true) << "lowering the minimum raises nothing";
    // A missing reading is not hot. It blocks the raise but leaves boost at 4, as 0.0 does; from
    // 80.0 upwards the raise is blocked and boost drops to 1.
    const bool hot = temperature_ && *temperature_ >= 80.0;
    EXPECT_EQ(row(proposal, "boost")["after"], hot ? 1 : 4) << "a hot processor gets its boost reduced";
    EXPECT_EQ(row(proposal, "boost")["available"], hot);
}

// Both ends are excluded: 0.0 and 80.0 block the raise and 79.9 allows it.
INSTANTIATE_TEST_SUITE_P(Cases, CpuThermalGate,
                         ::testing::Values(ThermalCase{std::nullopt, false}, ThermalCase{0.0, false},
                                           ThermalCase{80.0, false}, ThermalCase{79.9, true},
                                           ThermalCase{95.0, false}));

TEST_F(CpuPowerTest, BoostModesAsWindowsDefinesThem) {
    struct Case {
        std::int64_t before;
        double celsius;
        Json after;  // null: the row could not be read
        const char* status;
        const char* reason;
    };
    // Turning boost on from 0 is a raise, so at 85 °C it is shown but unavailable. Modes 2 and 4
    // step down to 1 when hot, with 80.0 counting as hot, while 3 is kept at the same temperature.
    // Mode 5 lies outside the accepted range and counts as unreadable.
    const Case cases[] = {
        {0, 50.0, 1, "suggested", "Permite boost gerenciado pelo Windows; exige margem térmica."},
        {0, 85.0, 1, "unavailable", "Sem leitura de CPU abaixo de 80 °C: aumento de desempenho bloqueado."},
        {2, 50.0, 2, "already", "Boost já ativo: modo atual preservado."},
        {2, 85.0, 1, "suggested", "CPU quente nesta amostra: reduz a agressividade do boost. Compare temperatura e desempenho."},
        {3, 85.0, 3, "already", "Boost já ativo: modo atual preservado."},
        {4, 80.0, 1, "suggested", "CPU quente nesta amostra: reduz a agressividade do boost. Compare temperatura e desempenho."},
        {5, 50.0, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " at " + std::to_string(c.celsius));
        set(ULTIMATE, "boost", c.before);
        temperature_ = c.celsius;
        const Json proposal = service()->analyze();
        const Json& r = row(proposal, "boost");
        if (c.after.is_null()) {
            // The whole row is compared, so a leftover before, after or status on an unreadable
            // setting would fail.
            EXPECT_EQ(r, (Json{{"id", "boost"}, {"title", "Usar boost gerenciado pelo Windows"}, {"available", false}}));
            // Leaves before `status` and `reason` are used, as both are null pointers in this
            // case.
            continue;
        }
        EXPECT_EQ(r["after"], c.after);
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["reason"], c.reason);
    }
}

TEST_F(CpuPowerTest, TheProposalSaysWhatItFound) {
    set_all(ULTIMATE, {{"minimum", 100}, {"maximum", 90}});
    struct Case {
        Json hardware;
        std::string purpose;
        const char* tier;
        const char* assessment;
        bool minimum_recommended;
    };
    // The minimum is recommended for the two lower tiers, and for the highest one only under
    // efficiency. Null hardware falls back to an unknown tier, where nothing is recommended.
    const Case cases[] = {
        {Json{{"tier", "fraco"}}, "mixed", "fraco",
         "Priorize margem de recursos e consumo em repouso; aumentos dependem da leitura térmica.", true},
        {Json{{"tier", "medio"}}, "game", "medio",
         "Revise limites que restrinjam a CPU; preserve boost e resposta já adequados.", true},
        {Json{{"tier", "forte"}}, "mixed", "forte",
         "Preserve resposta e boost ativos. Mais ajustes não significam mais desempenho.", false},
        {Json(), "mixed", "desconhecido", "Diagnóstico incompleto: revise as opções individualmente.", false},
        {Json{{"tier", "forte"}}, "efficiency", "forte",
         "Foco em reduzir consumo em repouso e agressividade, preservando os limites do usuário. Não é promessa de "
         "mais FPS com menos watts.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tier + std::string(" ") + c.purpose);
        const Json p = service()->analyze(c.hardware, c.purpose);
        EXPECT_EQ(p["hardware_tier"], c.tier);
        EXPECT_EQ(p["purpose"], c.purpose);
        EXPECT_EQ(p["assessment"], c.assessment);
        EXPECT_EQ(row(p, "minimum")["recommended"], c.minimum_recommended);
        EXPECT_EQ(row(p, "maximum")["recommended"], false);
        EXPECT_EQ(p["id"].get<std::string>().size(), 32u);
        EXPECT_EQ(p["notebook"], false);
        EXPECT_EQ(p["plugged"], true);
    }
    const Json p = service()->analyze();
    // The two options are minimum 100 to 5 and maximum 90 to 100. The other three settings still
    // hold the values from `SetUp`, for which nothing is proposed.
    EXPECT_EQ(p["message"], "Desktop · 2 opções para revisar. Configurações já adequadas são preservadas.");
    EXPECT_EQ(setting(ULTIMATE, "minimum"), (Json{{"ac", 100}, {"dc", 77}})) << "analysing writes nothing";
    EXPECT_EQ(writes(), 0u);
}

TEST_F(CpuPowerTest, WithoutConfirmedMainsThereIsNoOfferToApply) {
    set(ULTIMATE, "minimum", 100);
    // An unknown mains state is treated just like running on battery.
    for (const std::optional<bool> plugged : {std::optional<bool>(false), std::optional<bool>()}) {
        auto cpu = service();
        power_.plugged = true;
        const Json offered = cpu->analyze();
        power_.plugged = plugged;
        const Json p = cpu->analyze();
        // Comparing the entire answer proves that it carries no id, so a caller has nothing to
        // apply.
        EXPECT_EQ(p, (Json{{"rows", Json::array()},
                           {"message", "Conecte à tomada para revisar a CPU. Valores da bateria são preservados."}}));
        // Mains is back before the apply; otherwise the refusal could come from the power state
        // rather than from the lost offer.
        power_.plugged = true;
        EXPECT_EQ(refusal([&] { cpu->apply(offered["id"], Json::array({"minimum"}), [] {}); }), OFFER_GONE)
            << "the analysis on battery dropped the earlier offer";
    }
    EXPECT_EQ(writes(), 0u);
}

TEST_F(CpuPowerTest, APendingRecordBlocksItsOwnPlanAndKeyOnly) {
    set(ULTIMATE, "minimum", 100);
    set(ULTIMATE, "maximum", 80);
    // A prepared record blocks as much as an applied one, since its write may have happened. The
    // first record matches in key but not in plan, and the second matches in both.
    put_bytes(jsonutil::dump_state(Json::array({record("minimum", 100, 5, "applied", BALANCED),
                                                record("maximum", 80, 100, "prepared", ULTIMATE)})));
    const Json p = service()->analyze();
    EXPECT_EQ(row(p, "minimum")["status"], "suggested") << "a record of another plan";
    EXPECT_EQ(row(p, "maximum")["status"], "pending");
    EXPECT_EQ(row(p, "maximum")["reason"], "Ajuste registrado: confira Restauração antes de uma nova alteração.");
}

// ---------------------------------------------------------------------------------------------
// Apply

TEST_F(CpuPowerTest, ApplyWritesTheAcValueOnlyAndConfirmsIt) {
    set_all(ULTIMATE, {{"minimum", 100}, {"maximum", 80}});
    auto cpu = service();
    const Json p = cpu->analyze();
    int asked = 0;
    // The selection names the maximum first, although the loop over rows elsewhere starts from the
    // minimum: results and journal follow the order of the selection.
    const Json rows = cpu->apply(p["id"], Json::array({"maximum", "minimum"}), [&] { ++asked; });
    // Consent is asked once for each key, not once for the whole selection.
    EXPECT_EQ(asked, 2);
    const Json done = {{"status", "done"}, {"message", "Valor na tomada aplicado e conferido."}};
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["title"], "Liberar até 100% do estado de desempenho da CPU");
    EXPECT_EQ(rows[1]["title"], "Permitir redução da CPU em repouso");
    for (const auto& r : rows) {
        EXPECT_EQ(r["status"], "done");
        EXPECT_EQ(r["message"], done["message"]);
    }
    EXPECT_EQ(setting(ULTIMATE, "maximum"), (Json{{"ac", 100}, {"dc", 77}})) << "the battery value is left alone";
    EXPECT_EQ(setting(ULTIMATE, "minimum"), (Json{{"ac", 5}, {"dc", 77}}));
    // Each write re-activates the active plan before its read-back.
    const auto v = verbs();
    // Windows takes up a changed value of the running plan when that plan is activated again. The
    // active plan is asked for first, because activating one that is no longer active would switch
    // the user's plan.
    const auto first_write = std::find(v.begin(), v.end(), "/setacvalueindex");
    ASSERT_NE(first_write, v.end());
    EXPECT_EQ(*(first_write + 1), "/getactivescheme");
    EXPECT_EQ(*(first_write + 2), "/setactive");
    // Entries come back with a title and a name for display on top of the fields of the journal.
    const Json pending = cpu->pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0]["key"], "maximum");
    EXPECT_EQ(pending[0]["state"], "applied");
    EXPECT_EQ(pending[0]["title"], "Liberar até 100% do estado de desempenho da CPU");
    EXPECT_EQ(pending[0]["name"], "cpu_power");
    EXPECT_EQ(pending[0]["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(refusal([&] { cpu->apply(p["id"], Json::array({"minimum"}), [] {}); }), OFFER_GONE) << "used up";
}

TEST_F(CpuPowerTest, OffersLiveThreeHundredSeconds) {
    // The limit is inclusive: at exactly 300.0 seconds the offer still holds, and at 300.1 it is
    // gone.
    for (const double age : {299.9, 300.0, 300.1}) {
        SCOPED_TRACE(age);
        // The previous round left an applied record for the minimum, which would make the row
        // pending and the apply fail for another reason.
        std::filesystem::remove(host());
        set(ULTIMATE, "minimum", 100);
        auto cpu = service();
        const Json p = cpu->analyze();
        sim_->advance_clock(age);
        const std::string outcome = refusal([&] { cpu->apply(p["id"], Json::array({"minimum"}), [] {}); });
        EXPECT_EQ(outcome, age <= 300.0 ? "<no error>" : OFFER_GONE);
        EXPECT_EQ(ac("minimum"), age <= 300.0 ? 5 : 100);
    }
}

TEST_F(CpuPowerTest, ARenewedOfferLivesThreeHundredSecondsFromItsRenewal) {
    set(ULTIMATE, "minimum", 100);
    auto cpu = service();
    // Must neither throw nor create an offer.
    cpu->renew_offer(sim_->clock().monotonic());  // no offer yet: nothing to renew
    const Json p = cpu->analyze();
    sim_->advance_clock(250.0);
    cpu->renew_offer(sim_->clock().monotonic());
    // By now 500 seconds have passed since the analysis but 250 since the renewal, so the apply
    // can succeed only if the renewal moved the start of the count.
    sim_->advance_clock(250.0);
    EXPECT_EQ(refusal([&] { cpu->apply(p["id"], Json::array({"minimum"}), [] {}); }), "<no error>");
    EXPECT_EQ(ac("minimum"), 5) << "the renewal kept the analysed values";
}

TEST_F(CpuPowerTest, ChangesSinceTheAnalysisRefuseBeforeAnyWrite) {
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* sentence;
    };
    // The last three cases change nothing on the machine, because their difference lies in the
    // token or the selection built below. In the moved-value case the minimum would still be
    // valid, which shows that the whole selection is checked before its first key is written.
    const Case cases[] = {
        {"another plan",
         [&] {
             sim_->update_state([](Json& s) {
                 s["power"]["active_plan"] = BALANCED;
                 return true;
             });
         },
         OFFER_GONE},
        {"unplugged", [&] { power_.plugged = false; }, "Estado de energia mudou. Analise novamente."},
        {"another battery state", [&] { power_.battery_state = "present"; }, "Estado de energia mudou. Analise novamente."},
        {"moved value", [&] { set(ULTIMATE, "maximum", 90); }, "Preferência de CPU mudou; valor preservado."},
        {"another token", [] {}, OFFER_GONE},
        {"selection", [] {}, "Seleção de CPU inválida."},
        {"unavailable row", [] {}, "Preferência de CPU mudou; valor preservado."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Plan, power and values are set back for each case, since the previous one may have
        // changed any of them.
        power_ = {"absent", true, std::nullopt, std::nullopt};
        sim_->update_state([](Json& s) {
            s["power"]["active_plan"] = ULTIMATE;
            return true;
        });
        set_all(ULTIMATE, {{"minimum", 100}, {"maximum", 80}});
        auto cpu = service();
        const Json p = cpu->analyze();
        c.change();
        const std::string what = c.what;
        // As long as a real id, so it is refused for being another token and not for its length.
        const Json token = what == "another token" ? Json(std::string(32, 'A')) : p["id"];
        // A repeated key makes the selection itself invalid. Epp holds 25 here and has nothing to
        // change, so naming it is refused with the same sentence as a moved value.
        const Json selection = what == "selection"         ? Json::array({"minimum", "minimum"})
                               : what == "unavailable row" ? Json::array({"maximum", "epp"})
                                                           : Json::array({"minimum", "maximum"});
        int asked = 0;
        EXPECT_EQ(refusal([&] { cpu->apply(token, selection, [&] { ++asked; }); }), c.sentence);
        // The user is not asked to consent to something that is going to be refused anyway.
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(writes(), 0u);
        EXPECT_FALSE(bytes().has_value()) << "no record either";
    }
    // A new service has no offer, yet the answer is about the selection: the empty list is
    // rejected before the token is looked at.
    EXPECT_EQ(refusal([&] { service()->preflight(Json("x"), Json::array()); }), "Seleção de CPU inválida.");
}

TEST_F(CpuPowerTest, ARaiseNeedsTheThermalMarginAtApplyAndAgainBeforeItsWrite) {
    set_all(ULTIMATE, {{"minimum", 100}, {"maximum", 80}});
    auto cpu = service();
    Json p = cpu->analyze();
    // The raise was offered at 55 °C, so the temperature has to be read again by the apply and not
    // taken from the analysis.
    temperature_ = std::nullopt;
    EXPECT_EQ(refusal([&] { cpu->apply(p["id"], Json::array({"maximum"}), [] {}); }),
              "Temperatura atual da CPU não confirmou margem para aumentar desempenho.");
    EXPECT_FALSE(bytes().has_value());

    // The processor heats up while the user consents: the raise is not written, its record stays
    // prepared and the keys before it stay applied.
    temperature_ = 60.0;
    const std::string sentence = refusal([&] {
        // The same id works after the first refusal, so a failed check does not use up the offer.
        cpu->apply(p["id"], Json::array({"minimum", "maximum"}), [&] {
            // Consent comes before each write. At the first call the minimum is still 100 and
            // nothing happens; at the second it is 5, so the processor turns hot between the
            // consent to the raise and its write.
            if (ac("minimum") == 5) temperature_ = 82.0;
        });
    });
    EXPECT_EQ(sentence, "Margem térmica mudou durante a aplicação. Aumento de desempenho preservado; confira Restauração.");
    EXPECT_EQ(ac("minimum"), 5);
    EXPECT_EQ(ac("maximum"), 80);
    const Json pending = cpu->pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0]["state"], "applied");
    EXPECT_EQ(pending[1]["state"], "prepared");

    // A prepared record whose write never happened is closed without writing.
    const std::size_t before = writes();
    const Json restored = cpu->restore();
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[0]["title"], "Liberar até 100% do estado de desempenho da CPU") << "newest first";
    for (const auto& r : restored) EXPECT_EQ(r["status"], "done") << r.dump();
    // The maximum still holds its original 80, so closing its record takes no write; the minimum
    // goes from 5 back to 100 and takes one.
    EXPECT_EQ(writes(), before + 1) << "only the applied minimum is written back";
    EXPECT_EQ(ac("minimum"), 100);
    EXPECT_EQ(cpu->pending(), Json::array());
}

TEST_F(CpuPowerTest, ARefusedConsentLeavesAPreparedRecordThatRestoresWithoutWriting) {
    set(ULTIMATE, "minimum", 100);
    auto cpu = service();
    const Json p = cpu->analyze();
    // The exception of the consent callback reaches the caller unchanged in type.
    EXPECT_THROW(cpu->apply(p["id"], Json::array({"minimum"}), [] { throw AdjustmentError("Recusado."); }),
                 AdjustmentError);
    // The record is saved before consent is asked. An interruption at any later point then leaves
    // a trace from which the original value can be restored.
    EXPECT_EQ(cpu->pending()[0]["state"], "prepared");
    EXPECT_EQ(writes(), 0u);
    // The offer lives on: the same apply, consented this time, goes through... once the record of
    // the refusal is closed.
    EXPECT_EQ(cpu->restore()[0]["status"], "done");
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(cpu->apply(p["id"], Json::array({"minimum"}), [] {})[0]["status"], "done");
    EXPECT_EQ(ac("minimum"), 5);
}

TEST_F(CpuPowerTest, AnUnconfirmedWriteIsAnErrorAndItsRecordStaysOpen) {
    set(ULTIMATE, "minimum", 100);
    // Powercfg will answer with exit code 0 and change nothing.
    ignore_writes_ = true;
    auto cpu = service();
    const Json p = cpu->analyze();
    EXPECT_EQ(refusal([&] { cpu->apply(p["id"], Json::array({"minimum"}), [] {}); }),
              "Alteração de CPU não confirmada; confira Restauração.");
    // The state moves to applied after a successful read-back only. The read-back found 100
    // instead of 5, so the record stays prepared and a restore can still settle it.
    EXPECT_EQ(cpu->pending()[0]["state"], "prepared");
}

// ---------------------------------------------------------------------------------------------
// Restore

TEST_F(CpuPowerTest, RestoreComparesFirstAndFailsOnlyTheRowChangedElsewhere) {
    set_all(ULTIMATE, {{"minimum", 100}, {"maximum", 80}, {"epp", 60}});
    auto cpu = service();
    cpu->apply(cpu->analyze()["id"], Json::array({"minimum", "maximum", "epp"}), [] {});
    set(ULTIMATE, "maximum", 90);  // the user's own third value
    sim_->update_state([](Json& s) {
        s["power"]["active_plan"] = BALANCED;  // restoring needs neither the plan active nor mains
        return true;
    });
    power_.plugged = false;
    // A new service without an offer is enough, because everything a restore needs is in the
    // journal. It walks from the newest record, so epp comes first, then maximum, then minimum.
    const Json rows = service()->restore();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (Json{{"title", "Equilibrar resposta e consumo da CPU"},
                             {"status", "done"},
                             {"message", "Preferência original restaurada."}}));
    // The record went from 80 to 100 and the plan now holds 90, which is neither, so the value is
    // not overwritten. The walk goes on to the minimum after this failure.
    EXPECT_EQ(rows[1], (Json{{"title", "Liberar até 100% do estado de desempenho da CPU"},
                             {"status", "failed"},
                             {"message", "Valor alterado fora do Velqora; preservado."}}));
    EXPECT_EQ(rows[2]["status"], "done");
    EXPECT_EQ(ac("epp"), 60);
    EXPECT_EQ(ac("minimum"), 100);
    EXPECT_EQ(ac("maximum"), 90);
    const Json pending = service()->pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["key"], "maximum");
    // A selection restores only what it names; restored records stay in the file.
    EXPECT_EQ(service()->restore(std::vector<std::string>{"other"}), Json::array());
    EXPECT_EQ(jsonutil::parse(*bytes()).size(), 3u);
}

TEST_F(CpuPowerTest, ARecordIsRestoredOnlyOnceItsSaveWentThrough) {
    set_all(ULTIMATE, {{"minimum", 100}, {"epp", 60}});
    auto cpu = service();
    cpu->apply(cpu->analyze()["id"], Json::array({"minimum", "epp"}), [] {});
    // The first save of the walk (the newest record's, epp) fails; the next one goes through.
    platform::sim::Fault fault;
    fault.kind = "fail_write";
    fault.target = std::string("file:") + JOURNAL + "*";
    // Armed after the apply has made its own saves, so that it meets the first save of the
    // restore.
    sim_->arm_fault(fault);
    const Json rows = service()->restore();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["title"], "Equilibrar resposta e consumo da CPU");
    // The value is written back before the record is saved, so a failed save yields a failed row
    // even though the plan is already right.
    EXPECT_EQ(rows[0]["status"], "failed");
    EXPECT_EQ(rows[1]["status"], "done");
    EXPECT_EQ(ac("epp"), 60) << "the value itself went back";
    // The file still holds the unsaved one as applied: it stays pending until a save says otherwise.
    const Json pending = service()->pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["key"], "epp");
    // The save for the minimum rewrote the whole file afterwards. Epp can be `applied` in it only
    // because the failed record was set back in memory before that save; otherwise it would have
    // been closed unnoticed.
    EXPECT_EQ(pending[0]["state"], "applied");
    const std::size_t before = writes();
    const Json again = service()->restore();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["status"], "done");
    // Epp already holds 60, its `before` value, so this pass just closes the record.
    EXPECT_EQ(writes(), before) << "already at its original: nothing to write";
    EXPECT_EQ(service()->pending(), Json::array());
}

// ---------------------------------------------------------------------------------------------
// The journal

TEST_F(CpuPowerTest, TheRecordAfterThe256thIsRefused) {
    set_all(ULTIMATE, {{"minimum", 100}, {"maximum", 80}});
    struct Case {
        std::size_t existing;
        Json selection;
        bool refused;
    };
    // The count is taken for the whole selection: 255 and 1 make 256 and fit, while 255 and 2
    // would make 257, so neither key is applied.
    const Case cases[] = {
        {255, Json::array({"minimum"}), false},
        {255, Json::array({"minimum", "maximum"}), true},
        {256, Json::array({"minimum"}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.existing);
        set_all(ULTIMATE, {{"minimum", 100}, {"maximum", 80}});
        Json records = Json::array();
        for (std::size_t i = 0; i < c.existing; ++i) {
            char id[33];
            // Gives each record its own id of 32 hexadecimal digits; the 33rd byte is for the
            // terminator.
            std::snprintf(id, sizeof id, "%032zx", i);
            // Restored records don't block the key, yet they still take up room in the journal.
            records.push_back(record("minimum", 100, 5, "restored", ULTIMATE, id));
        }
        const std::string file = jsonutil::dump_state(records);
        put_bytes(file);
        auto cpu = service();
        const std::string outcome = refusal([&] { cpu->apply(cpu->analyze()["id"], c.selection, [] {}); });
        EXPECT_EQ(outcome, c.refused ? "Histórico de CPU cheio; preserve os registros." : "<no error>");
        if (c.refused) {
            // Compared byte for byte: a refused apply must not even rewrite the file with the same
            // content.
            EXPECT_EQ(bytes(), file);
        } else {
            EXPECT_EQ(jsonutil::parse(*bytes()).size(), 256u) << "nothing is trimmed";
        }
    }
}

TEST_F(CpuPowerTest, AnInvalidJournalBlocksEverythingAndStaysAsItIs) {
    set(ULTIMATE, "minimum", 100);
    std::string big = "[";
    while (big.size() <= MAX_JOURNAL_BYTES) big += jsonutil::dump_state(record("minimum", 100, 5, "restored")) + ",";
    // Turns the last comma into the closing bracket, so the text is well-formed JSON and syntax is
    // not what gets it refused.
    big.back() = ']';
    // One record over the limit of 256, with each record valid by itself.
    Json too_many = Json::array();
    for (int i = 0; i < 257; ++i) too_many.push_back(record("minimum", 100, 5, "restored"));
    struct Case {
        const char* what;
        std::string content;
        const char* sentence;
    };
    const auto one = [](Json r) { return jsonutil::dump_state(Json::array({std::move(r)})); };
    Json bool_before = record("minimum", 100, 5, "applied");
    // A JSON boolean must not be taken for the number 1, which would be within range for the
    // minimum.
    bool_before["before"] = true;
    Json number_id = record("minimum", 100, 5, "applied");
    number_id["id"] = 7;
    // Each single-record case breaks one field of an otherwise valid record. Boost 5 is out of
    // range here just as it is when read from the plan. The plan with braces fails in the
    // identifier check, hence its different sentence.
    const Case cases[] = {
        {"an object", jsonutil::dump_state(Json{{"records", Json::array()}}), INVALID},
        {"not JSON", "[{", INVALID},
        {"too large", big, INVALID},
        {"too many", jsonutil::dump_state(too_many), INVALID},
        {"unknown key", one(record("cores", 1, 2, "applied")), INVALID},
        {"unknown state", one(record("minimum", 100, 5, "restoring")), INVALID},
        {"before out of range", one(record("boost", 5, 1, "applied")), INVALID},
        {"before a boolean", one(bool_before), INVALID},
        {"id not text", one(number_id), INVALID},
        {"plan", one(record("minimum", 100, 5, "applied", "{381b4222-f694-41f0-9685-ff5bb260df2e}")),
         "Identificador do plano inválido."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_bytes(c.content);
        // A new service for each content, so nothing read from the previous journal can play a
        // part.
        auto cpu = service();
        EXPECT_EQ(refusal([&] { cpu->pending(); }), c.sentence);
        EXPECT_EQ(refusal([&] { cpu->analyze(); }), c.sentence);
        EXPECT_EQ(refusal([&] { cpu->restore(); }), c.sentence);
        // A damaged journal is neither repaired nor replaced, as it may be the last trace of the
        // original values.
        EXPECT_EQ(bytes(), c.content);
    }
    EXPECT_EQ(writes(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The backend

TEST_F(CpuPowerTest, TheBackendReadsTheAcIndexAndRefusesWhatItCannotWrite) {
    // Used directly, without offers, consent or a journal in between, so what is checked here
    // holds for each write the service makes.
    Backend backend(*sim_, sim_->power(), temp_.path() + "/data");
    set(BALANCED, "epp", 33, 50);
    EXPECT_EQ(backend.read(BALANCED, "epp"), 33) << "the second-to-last number: AC before DC";
    // The first two are out of range. The other three would fit if converted, but the value has to
    // be a JSON integer already.
    for (const Json& bad : {Json(101), Json(-1), Json(true), Json(5.0), Json("5")}) {
        EXPECT_EQ(refusal([&] { backend.write(BALANCED, "maximum", bad); }), "Valor de CPU inválido.") << bad.dump();
    }
    EXPECT_EQ(refusal([&] { backend.write(BALANCED, "cores", Json(1)); }), "Valor de CPU inválido.");
    // A plan that is not a GUID is rejected on reading as well, before its text can become a
    // powercfg argument.
    EXPECT_EQ(refusal([&] { backend.read("not-a-plan", "epp"); }), "Identificador do plano inválido.");
    backend.write(BALANCED, "epp", Json(20));
    EXPECT_EQ(setting(BALANCED, "epp"), (Json{{"ac", 20}, {"dc", 50}}));
    const auto v = verbs();
    // Activating after this write would switch the user from their running plan to BALANCED, so
    // re-activation is kept for a plan that is active already.
    EXPECT_EQ(std::count(v.begin(), v.end(), "/setactive"), 0) << "not the active plan";
}

}  // namespace
}  // namespace velqora::services::cpu_power
