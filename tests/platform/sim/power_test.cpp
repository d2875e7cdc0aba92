// The simulated machine's power source and powercfg's plan switch: what the image says, the
// faults that pull the plug or make the reading fail, and "/setactive" with its own faults, in
// both display languages and the console's code page.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/gpu.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/power.hpp"

namespace velqora::platform::sim::testing {
namespace {

// Runs simulated machines through power readings, plan switches and bounded listings. A test first
// calls use(), which opens a new machine and refreshes power_; before that both pointers are null
// and the other helpers cannot work. Faults go in through arm() and wait in the machine until a
// matching operation uses them up, so the order of calls after arming decides which one is hit.
// Plan switches run as a program through powercfg() and are then checked in the machine state with
// active() and in the registry with registry_active().
const std::string BALANCED = "381b4222-f694-41f0-9685-ff5bb260df2e";
const std::string SAVER = "a1841308-3541-4fab-bc81-f71556f20b4a";
const std::string ULTIMATE = "e9a42b02-d5df-448d-aa00-03f14749eb61";
constexpr const char* SCHEMES = "SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";

class PowerSimTest : public SimTest {
protected:
    // A fresh machine of `image`, in a folder of its own.
    void use(const std::string& image) {
        // power_ points into the machine that machine_ owns, so it is cleared before that machine
        // is destroyed and set again once the new one is open.
        power_ = nullptr;
        machine_.reset();
        // The counter keeps folders apart when one test opens the same image repeatedly: three
        // rounds of gaming-desktop end in -1, -2 and -3, so no state carries over.
        machine_ = SimPlatform::open(temp_.path() + "/" + image + "-" + std::to_string(++opened_), image);
        power_ = &machine_->power();
    }
    void arm(const std::string& kind, const std::string& target, Json value = {}, const std::string& op = {}) {
        Fault f;
        f.kind = kind;
        f.target = target;
        f.op = op;
        f.value = std::move(value);
        machine_->arm_fault(f);
    }
    SpawnResult powercfg(const std::vector<std::string>& arguments) {
        SpawnRequest r;
        r.executable = "C:\\Windows\\System32\\powercfg.exe";
        r.arguments = arguments;
        return machine_->processes().run(r);
    }
    // Tool output arrives as code page 850 bytes. Bytes that cannot be decoded become a marker
    // text, so a comparison fails readably.
    std::string text(const SpawnResult& r) { return decode_code_page(850, r.out).value_or("<undecodable>"); }
    std::string active() { return machine_->read_state()["power"]["active_plan"].get<std::string>(); }
    std::string registry_active() {
        const auto read = machine_->registry().get(Hive::hklm, RegView::key64, SCHEMES, "ActivePowerScheme");
        return read.ok() ? read.value.text : "<missing>";
    }
    void language(const std::string& ui) {
        machine_->update_state([&](Json& s) {
            s["windows"]["ui_language"] = ui;
            return true;
        });
    }

    int opened_ = 0;
    std::unique_ptr<SimPlatform> machine_;
    Power* power_ = nullptr;
};

TEST_F(PowerSimTest, StatusComesFromTheImage) {
    use("gaming-desktop");
    auto desktop = power_->system_power_status();
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop->ac_line_status, 1);
    // 128 is the Windows flag for a machine without a system battery, which has to agree with
    // battery() coming back empty.
    EXPECT_EQ(desktop->battery_flag, 128);
    EXPECT_FALSE(power_->battery());

    use("home-notebook");
    auto notebook = power_->system_power_status();
    ASSERT_TRUE(notebook);
    EXPECT_EQ(notebook->ac_line_status, 0);
    EXPECT_EQ(notebook->battery_flag & 128, 0);
    EXPECT_EQ(notebook->battery_life_percent, 57);
    EXPECT_EQ(notebook->battery_life_time, 8460u);
    const auto battery = power_->battery();
    ASSERT_TRUE(battery);
    EXPECT_EQ(battery->plugged, false);
    EXPECT_EQ(battery->seconds_left, 8460);
}

TEST_F(PowerSimTest, UnavailableStatusLeavesTheBatteryFacility) {
    use("home-notebook");
    machine_->update_state([](Json& s) {
        s["power"]["status_unavailable"] = true;
        return true;
    });
    EXPECT_FALSE(power_->system_power_status());
    // battery() still answers although the status reading fails, so it must not depend on
    // system_power_status() alone.
    ASSERT_TRUE(power_->battery());
    EXPECT_DOUBLE_EQ(power_->battery()->percent, 57.0);
}

TEST_F(PowerSimTest, FailedReadingFailsOnce) {
    use("gaming-desktop");
    arm("fail_read", "power:status");
    EXPECT_FALSE(power_->system_power_status());
    EXPECT_TRUE(power_->system_power_status());
}

TEST_F(PowerSimTest, SourceChangesRightAfterTheNextReading) {
    struct Case {
        const char* value;
        std::uint8_t ac_after;
    };
    for (const Case& c : {Case{"dc", 0}, Case{"unknown", 255}, Case{"ac", 1}}) {
        SCOPED_TRACE(c.value);
        use("gaming-desktop");
        machine_->update_state([&](Json& s) {
            // The machine starts on a source other than the one the fault brings, or the change
            // would not show: dc and unknown start from ac, ac starts from dc. The std::string
            // makes this a comparison of text; two const char pointers would compare addresses.
            s["power"]["source"] = c.value == std::string("ac") ? "dc" : "ac";
            return true;
        });
        const std::uint8_t before = c.value == std::string("ac") ? 0 : 1;
        arm("change_after_read", "power:status", c.value);
        // This reading uses up the fault, and the source moves only afterwards: for dc the two
        // readings give 1 and then 0.
        EXPECT_EQ(power_->system_power_status()->ac_line_status, before) << "the reading itself sees the old source";
        EXPECT_EQ(power_->system_power_status()->ac_line_status, c.ac_after);
        EXPECT_TRUE(machine_->armed_faults().empty());
    }
}

TEST_F(PowerSimTest, MetricsSeeTheSamePowerSourceAndFaults) {
    use("gaming-desktop");
    auto* metrics = &machine_->metrics();
    arm("change_after_read", "power:status", "dc");
    // The fault is spent by a reading through metrics and its effect is seen through power_, so
    // both must share one source and one set of faults.
    EXPECT_EQ(metrics->system_power_status()->ac_line_status, 1);
    EXPECT_EQ(power_->system_power_status()->ac_line_status, 0);
}

// Every bounded listing of the metrics and the adapters says when its bound cut it, and only then.
TEST_F(PowerSimTest, BoundedListingsSayWhenTheyWereCut) {
    use("gaming-desktop");
    Metrics& metrics = machine_->metrics();
    const auto volumes = metrics.partitions(1000);
    const auto processes = metrics.processes(100000);
    // With at least two entries, the full count minus one stays above zero, so the cut case below
    // differs from the bound of zero.
    ASSERT_GE(volumes.entries.size(), 2u);
    ASSERT_GE(processes.entries.size(), 2u);
    EXPECT_FALSE(volumes.truncated);
    EXPECT_FALSE(processes.truncated);
    struct Case {
        std::size_t all;
        std::function<std::pair<std::size_t, bool>(std::size_t)> list;
        const char* what;
    };
    const Case cases[] = {
        {volumes.entries.size(),
         [&](std::size_t n) {
             const auto l = metrics.partitions(n);
             return std::make_pair(l.entries.size(), l.truncated);
         },
         "volumes"},
        {processes.entries.size(),
         [&](std::size_t n) {
             const auto l = metrics.processes(n);
             return std::make_pair(l.entries.size(), l.truncated);
         },
         "processes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.list(c.all), std::make_pair(c.all, false)) << "exactly the bound";
        // One below the full count must fill the bound and say so: of 2 volumes, a bound of 1
        // returns 1 entry with truncated set.
        EXPECT_EQ(c.list(c.all - 1), std::make_pair(c.all - 1, true));
        EXPECT_EQ(c.list(0), std::make_pair(std::size_t{0}, true));
    }

    const GpuEnumeration adapters = machine_->gpu().collect();
    EXPECT_FALSE(adapters.truncated);
    EXPECT_FALSE(adapters.entries.empty());
    arm("time_out", "dxgi:enumerate");
    const GpuEnumeration cut = machine_->gpu().collect();
    EXPECT_TRUE(cut.truncated) << "the time budget ran out";
    EXPECT_EQ(cut.entries.size(), 1u);
}

TEST_F(PowerSimTest, PowerSourceFaultValuesAreChecked) {
    use("gaming-desktop");
    for (const Json& value : {Json("battery"), Json(), Json(0), Json(true)}) {
        SCOPED_TRACE(value.dump());
        Fault f;
        f.kind = "change_after_read";
        f.target = "power:status";
        f.value = value;
        // The value is refused when the fault is armed, so a misspelt source fails here and not at
        // some later reading.
        EXPECT_THROW(machine_->arm_fault(f), InternalError);
    }
}

TEST_F(PowerSimTest, SetactiveSwitchesThePlanAndTheRegistry) {
    use("gaming-desktop");
    const SpawnResult r = powercfg({"/setactive", BALANCED});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(active(), BALANCED);
    EXPECT_EQ(registry_active(), BALANCED);
    EXPECT_NE(text(powercfg({"/getactivescheme"})).find(BALANCED + "  (Equilibrado)"), std::string::npos);
    // Any case, either spelling of the option.
    EXPECT_EQ(powercfg({"-SETACTIVE", "A1841308-3541-4FAB-BC81-F71556F20B4A"}).exit_code, 0);
    // The id was given in capitals, but the state holds the lower-case form; active() is compared
    // exactly, so one spelling has to be stored.
    EXPECT_EQ(active(), SAVER);
    EXPECT_EQ(powercfg({"/s", ULTIMATE}).exit_code, 0);
    EXPECT_EQ(active(), ULTIMATE);
}

TEST_F(PowerSimTest, SetactiveRefusalsInBothLanguages) {
    use("gaming-desktop");
    struct Case {
        const char* ui;
        std::vector<std::string> arguments;
        const char* says;
    };
    // Three kinds of refusal: a well-formed id that no plan has, text that is not an id, and a
    // wrong number of arguments. The first has its own message; the other two share one.
    const Case cases[] = {
        {"en-US", {"/setactive", "5d1f0c3a-7e2b-4c9d-8a6f-0b1c2d3e4f5a"},
         "The power scheme, subgroup or setting specified does not exist.\r\n"},
        {"pt-BR", {"/setactive", "5d1f0c3a-7e2b-4c9d-8a6f-0b1c2d3e4f5a"},
         "O esquema de energia, subgrupo ou configuração especificado não existe.\r\n"},
        {"en-US", {"/setactive", "balanced"}, "Invalid Parameters -- try \"/?\" for help\r\n"},
        {"pt-BR", {"/setactive"}, "Parâmetros inválidos -- tente \"/?\" para obter ajuda\r\n"},
        {"en-US", {"/setactive", BALANCED, "extra"}, "Invalid Parameters -- try \"/?\" for help\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        language(c.ui);
        const SpawnResult r = powercfg(c.arguments);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(text(r), c.says);
        EXPECT_EQ(active(), ULTIMATE);
    }
}

TEST_F(PowerSimTest, SetactiveFaults) {
    use("gaming-desktop");
    // Without an op the tool stops before the switch; after_switch below stops it once the plan
    // has changed. Both look like the same time-out to the caller, who has to read the active plan
    // to tell them apart.
    arm("time_out", "powercfg:setactive");
    SpawnResult r = powercfg({"/setactive", BALANCED});
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(active(), ULTIMATE) << "killed before it changed anything";

    arm("time_out", "powercfg:setactive", {}, "after_switch");
    r = powercfg({"/setactive", BALANCED});
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(active(), BALANCED) << "changed, but never answered";
    EXPECT_EQ(registry_active(), BALANCED);

    language("pt-BR");
    arm("fail_write", "powercfg:setactive");
    r = powercfg({"/setactive", SAVER});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(text(r), "Não é possível executar a operação. Ocorreu um erro inesperado (0x5): Acesso negado.\r\n");
    EXPECT_EQ(active(), BALANCED);

    // Reading is never caught by the switch's faults.
    arm("fail_write", "powercfg:setactive");
    EXPECT_EQ(powercfg({"/list"}).exit_code, 0);
    // The list command left the fault armed; the next switch uses it up and fails, and the one
    // after that succeeds.
    EXPECT_EQ(machine_->armed_faults().size(), 1u);
    EXPECT_EQ(powercfg({"/setactive", SAVER}).exit_code, 1);
    EXPECT_EQ(powercfg({"/setactive", SAVER}).exit_code, 0);
    EXPECT_EQ(active(), SAVER);
}

TEST_F(PowerSimTest, SwitchReachesEveryProcessOfTheRun) {
    use("gaming-desktop");
    // Opened on the same folder before the switch, so seeing the new plan proves that read_state()
    // picks up changes made through another object.
    auto other = SimPlatform::open(machine_->machine_dir());
    EXPECT_EQ(powercfg({"/setactive", SAVER}).exit_code, 0);
    EXPECT_EQ(other->read_state()["power"]["active_plan"], SAVER);
}

}  // namespace
}  // namespace velqora::platform::sim::testing
