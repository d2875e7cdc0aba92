// The session experiment backend on the simulated machine: power indices read from powercfg in
// either display language, the per-analysis plan cache, the preconditions, and the registry's
// compare-and-set through the elevated helper.
#include "velqora/services/recovery/session_backend.hpp"

#include <gtest/gtest.h>

#include "experiments_machine.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services {
namespace {

using testing::refusal_of;
namespace tweaks = session_tweaks;

// ULTIMATE is the plan active when the simulated machine starts; BALANCED serves as the plan the
// user moves to.
constexpr const char* ULTIMATE = "e9a42b02-d5df-448d-aa00-03f14749eb61";
constexpr const char* BALANCED = "381b4222-f694-41f0-9685-ff5bb260df2e";
constexpr const char* GAMES = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games";
constexpr const char* PRIORITY = "SYSTEM\\CurrentControlSet\\Control\\PriorityControl";

class Backend : public testing::ExperimentsMachine {
protected:
    void language(const std::string& ui) {
        change([&](Json& s) { s["windows"]["ui_language"] = ui; });
    }
    // Reads the simulated machine's own state, not the backend. The result is a JSON null for an
    // unknown plan and for a setting the plan does not hold, so null after a write shows that
    // nothing was stored in that plan.
    Json plan_setting(const std::string& plan, const std::string& name) {
        const Json machine = state();
        for (const auto& p : machine["power"]["plans"]) {
            if (p["guid"] == plan) return p["settings"].value(name, Json());
        }
        return Json();
    }
};

// The readings on the Portuguese machine become the baseline, and the same keys are then read
// inside an analysis, in English, and in English inside an analysis. A parser tied to one
// language's labels, or a cached listing parsed differently from a single query, would break the
// equality.
TEST_F(Backend, PowerIndicesReadAlikeInEitherLanguageAndInsideAnAnalysis) {
    const std::vector<std::string> keys = {"pcie_power", "usb_suspend", "core_parking", "cpu_decrease_threshold",
                                           "wake_timers_off"};
    Json portuguese = Json::object();
    for (const auto& key : keys) portuguese[key] = native().read(key);
    EXPECT_EQ(portuguese["core_parking"], (Json{{"plan", ULTIMATE}, {"value", 100}}));
    EXPECT_EQ(portuguese["cpu_decrease_threshold"], (Json{{"plan", ULTIMATE}, {"value", 20}})) << "a plan default";
    EXPECT_EQ(portuguese["wake_timers_off"], (Json{{"plan", ULTIMATE}, {"value", 1}})) << "AC, not the DC index 2";
    ASSERT_FALSE(runs_of("powercfg.exe /qh").empty());

    // The Portuguese listing really is in the console's code page ("Índice" is one byte there).
    std::string raw;
    // A whole-plan listing has two arguments, /qh and the plan; a query for a single setting has
    // more. The filter therefore keeps the raw bytes of the listing.
    edit_tool("powercfg.exe", [&](const platform::SpawnRequest& r, platform::SpawnResult& out) {
        if (r.arguments.size() == 2) raw = out.out;
    });
    {
        // The cache lives as long as this object, so it must be held in a variable. The block ends
        // it before the language changes, so no Portuguese listing can serve the English reads.
        auto scope = native().analysis_snapshot();
        for (const auto& key : keys) EXPECT_EQ(native().read(key), portuguese[key]) << key << " in an analysis";
    }
    EXPECT_NE(raw.find(*platform::encode_code_page(850, "Índice de Configuração de Energia CA Atual")), std::string::npos);

    language("en-US");
    for (const auto& key : keys) EXPECT_EQ(native().read(key), portuguese[key]) << key << " in English";
    auto scope = native().analysis_snapshot();
    for (const auto& key : keys) EXPECT_EQ(native().read(key), portuguese[key]) << key << " in English, in an analysis";
}

// The cache is bound to the scope, not to the backend: reads share one powercfg listing while a
// scope is open, an inner scope sets it aside, and nothing survives the outermost one.
TEST_F(Backend, AnAnalysisAsksPowercfgOnceAndScopesNest) {
    {
        auto scope = native().analysis_snapshot();
        for (const auto& [key, row] : tweaks::POWER()) native().read(key);
        EXPECT_EQ(runs_of("powercfg.exe /getactivescheme").size(), 1u);
        EXPECT_EQ(runs_of("powercfg.exe /qh").size(), 1u) << "one listing of the plan for every power key";
        EXPECT_EQ(runs_of("powercfg.exe /qh")[0], std::string("powercfg.exe /qh ") + ULTIMATE);
        {
            auto inner = native().analysis_snapshot();
            native().read("core_parking");
            EXPECT_EQ(runs_of("powercfg.exe /qh").size(), 2u) << "an inner scope starts empty";
        }
        native().read("usb_suspend");
        EXPECT_EQ(runs_of("powercfg.exe /qh").size(), 2u) << "the outer scope's listing is back";
    }
    runs_.clear();
    native().read("core_parking");
    native().read("usb_suspend");
    EXPECT_EQ(runs_of("powercfg.exe /getactivescheme").size(), 2u) << "outside an analysis every read asks afresh";
    EXPECT_EQ(runs_of("powercfg.exe /qh").size(), 2u);
    // Four spaces separate powercfg.exe, /qh, the plan, the subgroup and the setting. Outside an
    // analysis a single setting is queried, not the whole plan, whose command has two spaces.
    for (const auto& run : runs_of("powercfg.exe /qh")) EXPECT_EQ(std::count(run.begin(), run.end(), ' '), 4) << run;
}

TEST_F(Backend, OneIndexForASettingIsNotConfirmed) {
    // A listing that shows the AC index of every setting but no DC index.
    edit_tool("powercfg.exe", [](const platform::SpawnRequest&, platform::SpawnResult& out) {
        const std::string dc = *platform::encode_code_page(850, "Índice de Configuração de Energia CC Atual");
        std::string kept;
        std::size_t start = 0;
        while (start < out.out.size()) {
            // When the last line has no newline, find returns npos and min falls back to the last
            // character. For "ab\ncd" the lines are "ab\n" and "cd", and start then reaches 5, the
            // size, which ends the loop. The loop condition also keeps size() - 1 from wrapping on
            // empty output.
            const std::size_t end = std::min(out.out.find('\n', start), out.out.size() - 1);
            const std::string line = out.out.substr(start, end - start + 1);
            if (line.find(dc) == std::string::npos) kept += line;
            start = end + 1;
        }
        out.out = kept;
    });
    // core_parking is a range: its minimum, maximum and increment are indices too, so only a
    // listed setting shows the difference ("Possible Setting Index: 000" is no index).
    EXPECT_EQ(refusal_of([&] { native().read("pcie_power"); }), "Índices AC/DC não confirmados.");
    auto scope = native().analysis_snapshot();
    EXPECT_EQ(refusal_of([&] { native().read("usb_suspend"); }), "Índices AC/DC não confirmados.");
    // One of the three queries belongs to pcie_power, before the scope opened. The other two come
    // from usb_suspend: the listing gives no pair of indices, so the backend asks for the setting
    // alone before it refuses.
    EXPECT_EQ(runs_of("powercfg.exe /qh").size(), 3u) << "the listing, then the setting alone";
}

// The plan stored in the snapshot, not the active plan, decides where a restoration goes. The test
// follows the AC index of one setting from 20 to 8 and back to 20 while the active plan changes in
// between.
TEST_F(Backend, RestoringAfterAPlanSwitchWritesTheRecordedPlanWithoutActivatingIt) {
    const std::string key = "cpu_decrease_threshold";
    native().check(key);
    const Json before = native().read(key);
    const Json after = tweaks::goal(key, before);
    native().write(key, before, after);
    EXPECT_EQ(plan_setting(ULTIMATE, "processor_decrease_threshold"), (Json{{"ac", 8}, {"dc", 20}})) << "DC preserved";
    EXPECT_EQ(runs_of("powercfg.exe /setactive").size(), 1u) << "the active plan is set again for the index to count";

    // The user moves to another plan; the restoration still names the recorded one.
    platform::SpawnRequest switch_plan;
    switch_plan.executable = "C:\\Windows\\System32\\powercfg.exe";
    switch_plan.arguments = {"/setactive", BALANCED};
    ASSERT_EQ(sim().processes().run(switch_plan).exit_code, 0);
    runs_.clear();
    // Passing the snapshot makes read look at the plan it names. Without it the read would follow
    // the active plan, which is now BALANCED, and miss the 8 written to ULTIMATE.
    const Json current = native().read(key, &before);
    EXPECT_EQ(current, after);
    native().write(key, current, before);
    EXPECT_EQ(plan_setting(ULTIMATE, "processor_decrease_threshold"), (Json{{"ac", 20}, {"dc", 20}}));
    EXPECT_EQ(state()["power"]["active_plan"], BALANCED);
    EXPECT_TRUE(runs_of("powercfg.exe /setactive").empty()) << "a plan that is not active is not activated";
    EXPECT_TRUE(plan_setting(BALANCED, "processor_decrease_threshold").is_null()) << "the other plan is untouched";

    // The AC index is 20 again, so a write that expects 8 refuses instead of overwriting.
    EXPECT_EQ(refusal_of([&] { native().write(key, after, before); }), "Valor mudou fora do Velqora; preservado.");
    // Both snapshots must name the same plan. Here before matches the machine, so the refusal
    // comes from the differing plan in the target alone.
    Json elsewhere = before;
    elsewhere["plan"] = BALANCED;
    EXPECT_EQ(refusal_of([&] { native().write(key, before, elsewhere); }), "Plano inválido.");
}

class OnBattery : public testing::ExperimentsMachine {
    std::string image() const override { return "home-notebook"; }
};

TEST_F(OnBattery, PowerKeysWaitForMainsWhileRegistryKeysAnalyse) {
    for (const auto& [key, row] : tweaks::POWER()) {
        EXPECT_EQ(refusal_of([&] { native().check(key); }),
                  "Disponível somente na tomada; configurações da bateria preservadas.")
            << key;
    }
    // Being on battery does not block these keys: a key must pass its check and then give a
    // reading that valid_snapshot accepts. global_timer_requests is refused for another reason, as
    // this machine does not run Windows 11.
    for (const auto& [key, row] : tweaks::REGISTRY()) {
        SCOPED_TRACE(key);
        if (key == "global_timer_requests") {
            EXPECT_EQ(refusal_of([&] { native().check(key); }), "Experimento disponível somente no Windows 11.");
            continue;
        }
        if (key == "prefetch") continue;  // its own disk check
        EXPECT_EQ(refusal_of([&] {
                      native().check(key);
                      EXPECT_TRUE(tweaks::valid_snapshot(key, native().read(key)));
                  }),
                  "<no error>");
    }
}

class Enterprise : public testing::ExperimentsMachine {
    std::string image() const override { return "enterprise-workstation"; }
};

// The same sentence for every key, power and disk keys included, means that management is checked
// before the other conditions. The empty run log shows that no tool or script is needed for this
// answer.
TEST_F(Enterprise, AManagedMachineRefusesEveryExperiment) {
    for (const auto& [key, row] : tweaks::SPECS()) {
        EXPECT_EQ(refusal_of([&] { native().check(key); }), "Windows cliente sem gestão corporativa não confirmado.")
            << key;
    }
    EXPECT_TRUE(runs_.empty()) << "nothing was asked of Windows";
}

TEST_F(Backend, PreconditionsOfSingleRows) {
    EXPECT_EQ(refusal_of([&] { native().check("cortana"); }),
              "Preferência clássica disponível somente no Windows 10 compatível.");
    // The key passes first, so the later refusal can be put down to the one change made in
    // between: a Scheduling Category of High in place of Medium.
    EXPECT_EQ(refusal_of([&] { native().check("mmcss_games"); }), "<no error>");
    ASSERT_EQ(sim().registry().set(platform::Hive::hklm, platform::RegView::key64, GAMES, "Scheduling Category",
                                   platform::RegValue::sz("High")),
              platform::RegStatus::ok);
    EXPECT_EQ(refusal_of([&] { native().check("mmcss_games"); }), "Categoria MMCSS Medium não confirmada.");
    EXPECT_EQ(refusal_of([&] { native().check("dns_google"); }), "<no error>") << "the DNS read decides";
    EXPECT_EQ(refusal_of([&] { native().check("nic_eee"); }), "<no error>");

    // A managed state that cannot be decided counts as managed.
    change([](Json& s) { s["windows"]["managed"]["mdm_enrolled"] = "unknown"; });
    EXPECT_EQ(refusal_of([&] { native().check("tdr"); }), "Windows cliente sem gestão corporativa não confirmado.");
}

TEST_F(Backend, PrefetchNeedsTheSystemDiskConfirmedSolidState) {
    EXPECT_EQ(refusal_of([&] { native().check("prefetch"); }), "<no error>") << "NVMe";
    const auto disk = [&](const char* bus, const char* media) {
        change([&](Json& s) {
            s["storage"]["disks"][0]["bus"] = bus;
            s["storage"]["disks"][0]["media"] = media;
        });
    };
    disk("SATA", "SSD");
    EXPECT_EQ(refusal_of([&] { native().check("prefetch"); }), "<no error>") << "one SATA SSD";
    disk("SATA", "HDD");
    EXPECT_EQ(refusal_of([&] { native().check("prefetch"); }), "SSD/NVMe da unidade do Windows não confirmado; preservado.");
    disk("RAID", "SSD");
    change([](Json& s) { s["storage"]["disks"][0]["physical_hidden"] = true; });
    EXPECT_EQ(refusal_of([&] { native().check("prefetch"); }), "SSD/NVMe da unidade do Windows não confirmado; preservado.")
        << "no physical disk behind the RAID volume";
    arm("time_out", "script:session_tweaks.system_disk");
    // A timeout is no answer about the disk, so it leaves check as CommandTimeout and is not
    // turned into the refusal sentence for an unconfirmed disk.
    EXPECT_THROW(native().check("prefetch"), winutil::CommandTimeout);
    EXPECT_EQ(runs_of("script:session_tweaks.system_disk").size(), 4u);
}

TEST(SystemDisk, SolidStateAnswers) {
    struct Case {
        Json answer;
        bool ssd;
    };
    // Numbers and names are accepted alike: bus 17 or "NVMe" suffices with an empty media list,
    // while bus 11 passes with a single media entry of 4 or "SSD" and fails with 3. JSON
    // comparison treats 17 and 17.0 as equal, so the 17.0 row pins that the type is checked too.
    // An answer that is not an object counts as not solid state.
    const Case cases[] = {
        {Json{{"bus", 17}, {"media", Json::array()}}, true},
        {Json{{"bus", "NVMe"}, {"media", Json::array()}}, true},
        {Json{{"bus", 11}, {"media", Json::array({4})}}, true},
        {Json{{"bus", 11}, {"media", Json::array({"SSD"})}}, true},
        {Json{{"bus", 11}, {"media", Json::array({3})}}, false},
        {Json{{"bus", 8}, {"media", Json::array({4, 4})}}, false},  // two disks behind one RAID volume
        {Json{{"bus", 8}, {"media", Json::array()}}, false},
        {Json{{"bus", 17.0}, {"media", Json::array()}}, false},
        {Json{{"bus", true}, {"media", Json::array({true})}}, false},
        {Json::array({17}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(session_backend::solid_state(c.answer), c.ssd) << c.answer.dump();
}

// The compare-and-set helper itself, run as the simulated machine runs it.
TEST_F(Backend, RegistryHelperRefusesAMovedOrRetypedValueWith21) {
    // arrange prepares the registry before the request runs. expected and target list the values
    // of the row's fields, and a null entry stands for a value that does not exist.
    struct Case {
        const char* name;
        const char* key;
        std::function<void()> arrange;
        Json expected;
        Json target;
        int code;
        Json after;  // the value afterwards
    };
    const std::string throttling = "SYSTEM\\CurrentControlSet\\Control\\Power\\PowerThrottling";
    // A failing ASSERT_EQ leaves just this lambda, not the test, so the rest of the case still
    // runs.
    const auto set_sz = [&](const std::string& path, const std::string& name, const std::string& text) {
        ASSERT_EQ(sim().registry().set(platform::Hive::hklm, platform::RegView::key64, path, name, platform::RegValue::sz(text)),
                  platform::RegStatus::ok);
    };
    // For foreground the starting value 2 meets the expectation and becomes 38, with exit code 0.
    // With 24, or with the text "2", the helper exits with 21 and leaves the value in place. A
    // null target deletes the value, and "medium" does not match "Medium", so letter case counts.
    const std::vector<Case> cases = {
        {"unchanged", "foreground", [] {}, Json::array({2}), Json::array({38}), 0, Json(38)},
        {"moved", "foreground", [&] { set_dword(PRIORITY, "Win32PrioritySeparation", 24); }, Json::array({2}),
         Json::array({38}), 21, Json(24)},
        {"text for a DWORD", "foreground", [&] { set_sz(PRIORITY, "Win32PrioritySeparation", "2"); }, Json::array({2}),
         Json::array({38}), 21, Json("2")},
        {"present where absent was expected", "power_throttling", [&] { set_dword(throttling, "PowerThrottlingOff", 0); },
         Json::array({Json()}), Json::array({1}), 21, Json(0)},
        {"absent is created", "power_throttling", [] {}, Json::array({Json()}), Json::array({1}), 0, Json(1)},
        {"null deletes", "power_throttling", [&] { set_dword(throttling, "PowerThrottlingOff", 1); }, Json::array({1}),
         Json::array({Json()}), 0, Json("value_missing")},
        {"text compared by case", "mmcss_high", [&] { set_sz(GAMES, "Scheduling Category", "medium"); },
         Json::array({"Medium"}), Json::array({"High"}), 21, Json("medium")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // The request is run directly, without the comparison that write makes beforehand, so a
        // code of 21 comes from the helper's own check.
        const auto request =
            session_backend::registry_write_request(c.key, Json{{"values", c.expected}}, Json{{"values", c.target}});
        const platform::SpawnResult r = sim().scripts().run(request);
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.exit_code, c.code);
        const auto* row = tweaks::REGISTRY().find(c.key);
        EXPECT_EQ(reg(row->path, row->fields[0].name), c.after);
        // Puts back 2, no PowerThrottlingOff, and Medium after each case. The next case counts on
        // this: "absent is created" follows a case that leaves 0 stored.
        set_dword(PRIORITY, "Win32PrioritySeparation", 2);
        remove_value(throttling, "PowerThrottlingOff");
        set_sz(GAMES, "Scheduling Category", "Medium");
    }
    EXPECT_THROW(session_backend::registry_write_request("foreground", Json{{"values", Json::array({26})}},
                                                         Json{{"values", Json::array({38})}}),
                 AdjustmentError)
        << "only checked states reach the helper";
}

TEST_F(Backend, RegistryRowsAreWrittenThroughTheLauncherAndReadBack) {
    const Json before = native().read("foreground");
    EXPECT_EQ(before, (Json{{"values", Json::array({2})}}));
    const Json after = tweaks::goal("foreground", before);
    native().write("foreground", before, after);
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 38);
    EXPECT_EQ(runs_of("script:session_tweaks.registry_write").size(), 1u);
    EXPECT_EQ(native().read("foreground", &before), after);

    // Changed behind the program's back right after its own comparison: the helper refuses.
    arm("change_after_read", std::string("registry:HKLM\\") + PRIORITY + "\\Win32PrioritySeparation", {},
        Json{{"type", "REG_DWORD"}, {"data", 24}});
    EXPECT_EQ(refusal_of([&] { native().write("foreground", after, before); }),
              "Windows não confirmou o ajuste; confira Restauração.");
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 24) << "the outside value is kept";

    // A value stored as text is no state of the row.
    ASSERT_EQ(sim().registry().set(platform::Hive::hklm, platform::RegView::key64, PRIORITY, "Win32PrioritySeparation",
                                   platform::RegValue::sz("38")),
              platform::RegStatus::ok);
    // The text "38" has the right digits but the wrong type. The 26 stored next has the right type
    // but is no state of the row, so it gets a different sentence.
    EXPECT_EQ(refusal_of([&] { native().read("foreground"); }), "Tipo de Registro desconhecido; preservado.");
    set_dword(PRIORITY, "Win32PrioritySeparation", 26);
    EXPECT_EQ(refusal_of([&] { native().read("foreground"); }), "Valor personalizado ou tipo desconhecido; preservado.");
    // The snapshot matches the 26 now in the registry, and the write is still refused: a
    // transition must start from a known state of the row.
    EXPECT_EQ(refusal_of([&] { native().write("foreground", Json{{"values", Json::array({26})}}, after); }),
              "Transição inválida.");
}

TEST_F(Backend, RefusedConsentAndARunningHelperGiveTheirSentences) {
    const Json before = native().read("foreground");
    const Json after = tweaks::goal("foreground", before);
    change([](Json& s) { s["elevation_prompt"] = Json{{"consent", "refuse"}}; });
    EXPECT_EQ(refusal_of([&] { native().write("foreground", before, after); }),
              "Preparação cancelada ou não iniciada pelo Windows.");
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 2);

    // A helper that outlives the launcher's wait keeps this backend busy.
    change([](Json& s) { s["elevation_prompt"] = Json{{"consent", "accept"}, {"helper_seconds", 100}}; });
    EXPECT_EQ(refusal_of([&] { native().write("foreground", before, after); }),
              "A preparação ainda não terminou. Aguarde antes de repetir; não foi confirmado sucesso.");
    const Json tdr = native().read("tdr");
    // A different key is used to show that the wait blocks writes for the whole backend and not
    // just for foreground. Reading tdr still works meanwhile.
    EXPECT_EQ(refusal_of([&] { native().write("tdr", tdr, tweaks::goal("tdr", tdr)); }),
              "Autorização anterior em andamento; aguarde antes de restaurar.");
    // Of the three writes attempted, the one refused at the prompt and the one blocked here add no
    // run; the single entry is the slow helper.
    EXPECT_EQ(runs_of("script:session_tweaks.registry_write").size(), 1u) << "the second helper never started";
}

}  // namespace
}  // namespace velqora::services
