// The power-plan switch, the processor power settings and the user-adjustment journal ended at
// every checkpoint of apply, switch and restore: after the end the journal reads and tells the truth (every changed value has its
// pending record with the original and the value now applied), and the next start's restoration
// brings every original back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash_sweep.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/sim_system_parameters.hpp"
#include "velqora/platform/system_parameters.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/tuning/cpu_power.hpp"
#include "velqora/services/tuning/power_adjustment.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"

namespace velqora::services {
namespace {

namespace spi = platform::spi;
using platform::sim::SimPlatform;
using power_adjustment::PowerAdjustment;
using testing::CrashPoint;
using testing::CrashSweep;
using testing::labels;
using testing::sweep_crash_points;
using user_adjustment_journal::UserAdjustments;

// ULTIMATE is the original plan in every power sweep, BALANCED the one applied, and SAVER the
// third plan of the switch test. They are std::string so that they compare by content with the
// GUIDs read from the machine's JSON state.
const std::string BALANCED(diagnosis::GUID_BALANCED);
const std::string SAVER(diagnosis::GUID_POWER_SAVER);
const std::string ULTIMATE(diagnosis::GUID_ULTIMATE);
constexpr const char* POWER_JOURNAL = "C:\\Users\\Lucas\\AppData\\Local\\Velqora\\power_adjustments.json";
constexpr const char* USER_JOURNAL = "C:\\Users\\Lucas\\AppData\\Local\\Velqora\\user_adjustments.json";
const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1724770800));

// Every sweep in this file installs this as its on_open hook, so times come from a fixed clock and
// not from the moment the test runs.
void manual_clock(SimPlatform& machine) { machine.set_manual_clock(100.0, NOW); }

// The journal's own steps are among the points swept, in this order (the atomic writer's saves,
// the journal's and those of the writer tracking around each Windows tool, come between them).
void expect_steps(const std::vector<CrashPoint>& points, const std::vector<std::string>& steps) {
    // The steps must appear as an ordered subsequence of the swept labels; other labels may stand
    // between them. If "power.switched" were swept only before "power.prepared", the search for it
    // would start after the prepared label and reach the end.
    const auto swept = labels(points);
    auto at = swept.begin();
    for (const auto& step : steps) {
        at = std::find(at, swept.end(), step);
        // ASSERT_NE returns from this function on failure, so the increment below never moves an
        // iterator that is already at the end.
        ASSERT_NE(at, swept.end()) << step << " not swept in order";
        ++at;
    }
    // rfind with position 0 is a starts-with test, so numbered repeats of the label count as well.
    EXPECT_GE(std::count_if(swept.begin(), swept.end(),
                            [](const std::string& p) { return p.rfind("storage.before_replace", 0) == 0; }),
              2)
        << "the journal's saves are swept too";
}

// ---------------------------------------------------------------------------------------------
// Power plan

std::string active_plan(SimPlatform& machine) {
    // Read from the simulated machine itself, not through PowerAdjustment, so the service under
    // test cannot vouch for its own result.
    return machine.read_state()["power"]["active_plan"].get<std::string>();
}

// The active plan is the original, or the pending record holds the original and this plan.
void power_journal_tells_the_truth(SimPlatform& machine, const std::string& original) {
    const std::string active = active_plan(machine);
    // Reading comes before the early return on purpose: the journal must be readable after every
    // end, even when the plan never changed.
    const Json pending = PowerAdjustment(machine, POWER_JOURNAL).pending();
    // A record may still be pending here, for example when the end fell between saving it and
    // switching the plan. That is allowed, because recovery clears it.
    if (active == original) return;
    ASSERT_FALSE(pending.is_null()) << "the plan is " << active << " without a record";
    EXPECT_EQ(pending.at("before"), original);
    // During a switch the record can name the new plan before the machine has it. With ULTIMATE as
    // original, BALANCED active and "after" already SAVER, the record is truthful only if
    // "switch_from" is BALANCED. The contains test guards at(), which throws on a missing key.
    const bool recorded = pending.at("after") == active ||
                          (pending.contains("switch_from") && pending.at("switch_from") == active);
    EXPECT_TRUE(recorded) << "the record " << pending.dump() << " does not name the active plan " << active;
}

// The sweep shared by the three plan tests: arrange sets up what happened before the operation and
// may be null, and operation is the part being interrupted. Recovery and the final check are the
// same for all of them.
CrashSweep power_sweep(std::function<void(SimPlatform&)> arrange, std::function<void(SimPlatform&)> operation) {
    CrashSweep sweep;
    sweep.on_open = manual_clock;
    sweep.arrange = [arrange = std::move(arrange)](SimPlatform& machine) {
        machine.update_state([](Json& state) {
            // The original plan is set before the test's own arrange runs. In the reverse order it
            // would overwrite the plan that apply_balanced has just set, while its record stayed
            // in the journal.
            state["power"]["active_plan"] = ULTIMATE;
            return true;
        });
        if (arrange) arrange(machine);
    };
    sweep.operation = std::move(operation);
    sweep.recover = [](SimPlatform& machine, const CrashPoint&) {
        // The journal is judged before restore, since restoring changes both the plan and the
        // record being compared.
        power_journal_tells_the_truth(machine, ULTIMATE);
        PowerAdjustment power(machine, POWER_JOURNAL);
        // An end before the first save, or after restore has cleared the record, leaves nothing
        // pending, so restore is called only when there is a record.
        if (!power.pending().is_null()) power.restore();
    };
    // Both halves matter: the original plan is back, and no record remains that a later start
    // would act on again.
    sweep.check = [](SimPlatform& machine, const CrashPoint&) {
        EXPECT_EQ(active_plan(machine), ULTIMATE);
        EXPECT_TRUE(PowerAdjustment(machine, POWER_JOURNAL).pending().is_null());
    };
    return sweep;
}

void apply_balanced(SimPlatform& machine) {
    PowerAdjustment power(machine, POWER_JOURNAL);
    power.apply(power.preview(Json(BALANCED)));
}

TEST(JournalCrashSweep, PowerPlanApply) {
    expect_steps(sweep_crash_points(power_sweep(nullptr, apply_balanced)), {"power.prepared", "power.switched"});
}

// The sweep starts with BALANCED already applied, so the record must keep ULTIMATE as its original
// through the second change and not take BALANCED for it.
TEST(JournalCrashSweep, PowerPlanSwitchToAThirdPlan) {
    const auto points = sweep_crash_points(power_sweep(apply_balanced, [](SimPlatform& machine) {
        PowerAdjustment(machine, POWER_JOURNAL).switch_to(Json(SAVER));
    }));
    expect_steps(points, {"power.prepared", "power.switched"});
}

TEST(JournalCrashSweep, PowerPlanRestore) {
    const auto points = sweep_crash_points(
        power_sweep(apply_balanced, [](SimPlatform& machine) { PowerAdjustment(machine, POWER_JOURNAL).restore(); }));
    expect_steps(points, {"power.restoring"});
}

// ---------------------------------------------------------------------------------------------
// Processor power settings

constexpr const char* CPU_JOURNAL = "C:\\Users\\Lucas\\AppData\\Local\\Velqora\\cpu_power.json";
// The two settings swept (a raise and a reduction) under the machine's names, and their originals.
const std::map<std::string, std::int64_t> CPU_ORIGINALS = {{"maximum", 80}, {"minimum", 100}};
// Must have the same keys as CPU_ORIGINALS, because the lookups use at(), which throws on an
// unknown key.
const std::map<std::string, std::string> CPU_SIM_NAMES = {{"maximum", "processor_max_percent"},
                                                          {"minimum", "processor_min_percent"}};

// Each call builds a new service on the same journal path. The two callbacks return constants, so
// the power status and the reading of 55.0 are the same in every run.
std::unique_ptr<cpu_power::CpuPower> cpu_service(SimPlatform& machine) {
    return std::make_unique<cpu_power::CpuPower>(
        machine, CPU_JOURNAL, nullptr,
        [] { return power_status::PowerStatus{"absent", true, std::nullopt, std::nullopt}; },
        [] { return std::optional<double>(55.0); });
}

// Looks only at the "ac" value of the ULTIMATE plan. If that plan is not found the result is -1,
// which matches neither original (80 and 100) and so shows up as a mismatch.
std::int64_t cpu_value(SimPlatform& machine, const std::string& key) {
    const Json state = machine.read_state();
    for (const auto& p : state["power"]["plans"]) {
        if (p["guid"] == ULTIMATE) return p["settings"][CPU_SIM_NAMES.at(key)]["ac"].get<std::int64_t>();
    }
    return -1;
}

// Every value is its original, or a pending record holds the original and the value now set.
void cpu_journal_tells_the_truth(SimPlatform& machine) {
    const Json pending = cpu_service(machine)->pending();
    for (const auto& [key, original] : CPU_ORIGINALS) {
        SCOPED_TRACE(key);
        const std::int64_t value = cpu_value(machine, key);
        // A value still at its original needs no record. If "maximum" is no longer 80, its record
        // must hold 80 as "before" and the present value as "after".
        if (value == original) continue;
        const Json* record = nullptr;
        for (const auto& r : pending) {
            if (r.at("key") == key) record = &r;
        }
        ASSERT_NE(record, nullptr) << "changed without a record";
        EXPECT_EQ(record->at("before"), original);
        EXPECT_EQ(record->at("after"), value);
    }
}

void apply_cpu_rows(SimPlatform& machine) {
    auto cpu = cpu_service(machine);
    const Json rows = cpu->apply(cpu->analyze()["id"], Json::array({"maximum", "minimum"}), [] {});
    // This helper is also the starting point of the restore sweep, so a row that was not done must
    // fail here, or that sweep would begin with nothing to restore.
    for (const auto& row : rows) ASSERT_EQ(row.at("status"), "done") << row.dump();
}

CrashSweep cpu_sweep(std::function<void(SimPlatform&)> arrange, std::function<void(SimPlatform&)> operation) {
    CrashSweep sweep;
    sweep.on_open = manual_clock;
    sweep.arrange = [arrange = std::move(arrange)](SimPlatform& machine) {
        machine.update_state([](Json& state) {
            for (auto& p : state["power"]["plans"]) {
                // Only the ULTIMATE plan gets the known originals, as it is the plan cpu_value
                // reads back.
                if (p["guid"] != ULTIMATE) continue;
                for (const auto& [key, original] : CPU_ORIGINALS) {
                    p["settings"][CPU_SIM_NAMES.at(key)] = Json{{"ac", original}, {"dc", original}};
                }
            }
            return true;
        });
        if (arrange) arrange(machine);
    };
    sweep.operation = std::move(operation);
    sweep.recover = [](SimPlatform& machine, const CrashPoint&) {
        cpu_journal_tells_the_truth(machine);
        // Unlike the plan sweep, restore is called without looking at pending first: with nothing
        // to restore, it must not report a row other than "done".
        for (const auto& row : cpu_service(machine)->restore()) EXPECT_EQ(row.at("status"), "done") << row.dump();
    };
    sweep.check = [](SimPlatform& machine, const CrashPoint&) {
        for (const auto& [key, original] : CPU_ORIGINALS) EXPECT_EQ(cpu_value(machine, key), original) << key;
        // With nothing left, pending() is an empty array here, whereas the plan's journal reports
        // null.
        EXPECT_EQ(cpu_service(machine)->pending(), Json::array());
    };
    return sweep;
}

TEST(JournalCrashSweep, CpuPowerApply) {
    // The "#1" labels are the second pass through the same checkpoint. Their order requires the
    // first setting to be written before the second is prepared.
    expect_steps(sweep_crash_points(cpu_sweep(nullptr, apply_cpu_rows)),
                 {"cpu_power.prepared", "cpu_power.written", "cpu_power.prepared#1", "cpu_power.written#1"});
}

TEST(JournalCrashSweep, CpuPowerRestore) {
    const auto points = sweep_crash_points(
        cpu_sweep(apply_cpu_rows, [](SimPlatform& machine) { cpu_service(machine)->restore(); }));
    expect_steps(points, {"cpu_power.reverted", "cpu_power.reverted#1"});
}

// ---------------------------------------------------------------------------------------------
// User adjustments

const char* const GAME_BAR = "Software\\Microsoft\\GameBar";

// A value that cannot be read gives nullopt, which keeps a missing value distinct from a stored 0,
// the original used here.
std::optional<std::int64_t> game_mode(SimPlatform& machine) {
    const auto read = machine.registry().get(platform::Hive::hkcu, platform::RegView::key64, GAME_BAR,
                                             "AutoGameModeEnabled");
    if (!read.ok()) return std::nullopt;
    return static_cast<std::int64_t>(read.value.number);
}

// The two rows swept (one in the registry with its backup, one set through SystemParametersInfo)
// and their originals.
const std::vector<std::string> USER_ROWS = {"game_mode", "menu_show_delay"};
const std::map<std::string, std::int64_t> USER_ORIGINALS = {{"game_mode", 0}, {"menu_show_delay", 350}};

std::map<std::string, std::optional<std::int64_t>> user_values(SimPlatform& machine) {
    return {{"game_mode", game_mode(machine)},
            {"menu_show_delay", platform::sim::system_parameter(machine, spi::GETMENUSHOWDELAY)}};
}

Json user_rows() {
    Json names = Json::array();
    for (const auto& n : USER_ROWS) names.push_back(n);
    return names;
}

// Every value is its original, or its pending record holds the original and the value now set.
void user_journal_tells_the_truth(SimPlatform& machine) {
    const Json pending = UserAdjustments(machine, USER_JOURNAL).pending();
    for (const auto& [name, value] : user_values(machine)) {
        SCOPED_TRACE(name);
        const std::int64_t original = USER_ORIGINALS.at(name);
        // An empty optional never equals a number, so a value that has disappeared counts as
        // changed and needs a record.
        if (value == original) continue;
        const Json* record = nullptr;
        for (const auto& r : pending) {
            if (r.at("name") == name) record = &r;
        }
        ASSERT_NE(record, nullptr) << "changed without a record";
        EXPECT_EQ(record->at("before"), original);
        // A missing value must be recorded as JSON null; a value of 1 must be recorded as 1.
        EXPECT_EQ(record->at("after"), value ? Json(*value) : Json());
    }
}

void apply_user_rows(SimPlatform& machine) {
    UserAdjustments journal(machine, USER_JOURNAL);
    const Json rows = journal.apply(journal.analyze(user_rows()), user_rows());
    for (const auto& row : rows) ASSERT_EQ(row.at("status"), "done") << row.dump();
}

CrashSweep user_sweep(std::function<void(SimPlatform&)> arrange, std::function<void(SimPlatform&)> operation) {
    CrashSweep sweep;
    sweep.on_open = manual_clock;
    sweep.arrange = [arrange = std::move(arrange)](SimPlatform& machine) {
        // The value is created with 0, so restoration has to write that 0 back; leaving the value
        // deleted would read as nullopt and fail the check.
        ASSERT_EQ(machine.registry().set(platform::Hive::hkcu, platform::RegView::key64, GAME_BAR,
                                         "AutoGameModeEnabled", platform::RegValue::dword(0)),
                  platform::RegStatus::ok);
        platform::sim::set_system_parameter(machine, spi::GETMENUSHOWDELAY, 350);
        if (arrange) arrange(machine);
    };
    sweep.operation = std::move(operation);
    sweep.recover = [](SimPlatform& machine, const CrashPoint&) {
        // As in the other sweeps, the truth check has to precede restore, which would otherwise
        // erase the evidence.
        user_journal_tells_the_truth(machine);
        const Json rows = UserAdjustments(machine, USER_JOURNAL).restore();
        for (const auto& row : rows) EXPECT_EQ(row.at("status"), "done") << row.dump();
    };
    sweep.check = [](SimPlatform& machine, const CrashPoint&) {
        for (const auto& [name, value] : user_values(machine)) EXPECT_EQ(value, USER_ORIGINALS.at(name)) << name;
        EXPECT_EQ(UserAdjustments(machine, USER_JOURNAL).pending(), Json::array());
    };
    return sweep;
}

TEST(JournalCrashSweep, UserAdjustmentApply) {
    // Both names pass their steps: the record saved before the write, the write, the read-back.
    expect_steps(sweep_crash_points(user_sweep(nullptr, apply_user_rows)),
                 {"adjustments.prepared", "adjustments.written", "adjustments.prepared#1", "adjustments.written#1"});
}

// Both rows are applied beforehand, so the restore passes its checkpoint twice, and an end between
// the two leaves one row for recovery to finish.
TEST(JournalCrashSweep, UserAdjustmentRestore) {
    const auto points = sweep_crash_points(user_sweep(apply_user_rows, [](SimPlatform& machine) {
        UserAdjustments(machine, USER_JOURNAL).restore();
    }));
    expect_steps(points, {"adjustments.restoring", "adjustments.restoring#1"});
}

}  // namespace
}  // namespace velqora::services
