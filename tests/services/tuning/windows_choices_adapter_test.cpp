// The Windows choices on the simulated gaming desktop: the preconditions, the direct registry
// reads and writes with the elevated fallback, the services, tasks and SMB1 scripts with their
// refusals, the service-stop guard, the System Protection consent and the analysis's one query,
// through the adapter and through the session journal.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "experiments_machine.hpp"
#include "velqora/platform/sim/sim_shell.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/tuning/windows_choice_catalog.hpp"
#include "velqora/services/tuning/windows_choices.hpp"

namespace velqora::services::windows_choices {
namespace {

using testing::refusal_of;
namespace tweaks = session_tweaks;

// The expected sentences are compared whole, accents and punctuation included, so a product text
// and its constant here must change together. This one is what a write reports when its script
// stops, whether for a queued print job or for a pending feature change.
constexpr const char* PS_FAILED = "O Windows não confirmou a leitura ou escrita; confira Restauração.";
constexpr const char* MISSING = "Serviço ou tarefa não instalado.";
constexpr const char* CHANGED_OUTSIDE = "Estado mudou fora do Velqora; analise novamente.";
constexpr const char* CUSTOM_STATE = "Estado personalizado ou resposta incompatível; preservado.";
// The same journal record gives two sentences: the precondition check answers with this one and
// the write itself with the next, so a test can tell which barrier held.
constexpr const char* PAUSE_HOLDS = "Restaure a pausa temporária deste serviço antes de desativá-lo.";
constexpr const char* PAUSE_REGISTERED = "Uma pausa temporária já registra este serviço. Restaure-a primeiro.";
constexpr const char* JOURNAL_LARGE = "Histórico de serviços precisa de revisão em Restauração.";
constexpr const char* BATCH_UNCONFIRMED = "Consulta dos componentes do Windows não confirmada.";
constexpr const char* CONSENT = "Confirme separadamente que pontos de restauração podem ser perdidos.";
constexpr const char* RESTORE_PATH = "Software\\Policies\\Microsoft\\Windows NT\\SystemRestore";
// Several choices share the DisabledComponents value under this key, which is why they exclude one
// another in the last test.
constexpr const char* TCPIP6 = "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters";
constexpr const char* ICONS = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";
// This is a value name under the icons key. A DWORD of 0 shows the icon, 1 hides it, and a missing
// value leaves Windows to its default.
constexpr const char* THIS_PC = "{20D04FE0-3AEA-1069-A2D8-08002B30309D}";

// Binary mode keeps the line endings, so the scripts are compared byte for byte. A file that
// cannot be opened gives an empty string, and the failure then shows up in the caller's
// comparison.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/scripts/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds a row in the exact shape of a snapshot. Start uses the Windows numbers: 2 automatic, 3
// manual, 4 disabled. A null delayed means no delayed flag is recorded, which is not the same as
// 0, so comparisons keep them apart.
Json service_row(const std::string& name, int start, bool running, Json delayed = nullptr) {
    return Json{{"name", name}, {"start", start}, {"delayed", std::move(delayed)}, {"running", running}};
}

// The pointer leads into the given state, so edits through it change that state. It is null when
// no service has the name, and it must not be kept after the services array is resized.
Json* service_in(Json& state, const std::string& name) {
    for (auto& s : state["services"]) {
        if (s["name"] == name) return &s;
    }
    return nullptr;
}

// The System Protection consent is reached through a free function and not through the simulated
// machine, so a new machine does not reset it. It is closed before and after each test, or one
// test's consent could let another test's write through.
class Choices : public testing::ExperimentsMachine {
protected:
    void SetUp() override {
        ExperimentsMachine::SetUp();
        watch_script(QUERY_SCRIPT);
        watch_script(WRITE_SCRIPT);
        restore_consent().authorize(false, 0);
    }
    void TearDown() override {
        restore_consent().authorize(false, 0);
        ExperimentsMachine::TearDown();
    }

    WindowsChoices& choices() { return native().choices(); }
    // A null snapshot asks for the current state. The tampering test passes a stored snapshot
    // instead, which has to be validated before it can guide the read.
    Json read(const std::string& key) { return choices().read(key, nullptr); }
    // The state is read immediately before the write, so the two agree. Tests about a state that
    // moved after the review call write directly with an older snapshot.
    void apply(const std::string& key) {
        const Json before = read(key);
        choices().write(key, before, goal(key, before), native().launcher());
    }
    void edit_service(const std::string& name, const std::function<void(Json&)>& edit) {
        change([&](Json& s) {
            // The assertion leaves only the lambda, so for an unknown service the test is marked
            // as failed and the edit is skipped, but the calling test carries on.
            Json* service = service_in(s, name);
            ASSERT_NE(service, nullptr) << name;
            edit(*service);
        });
    }
    // The user's DWORD, or null when the key or the value is missing.
    Json hkcu(const std::string& path, const std::string& name) {
        // The simulated registry is asked directly, so a check on a written value does not depend
        // on the adapter's own read.
        const auto r = sim().registry().get(platform::Hive::hkcu, platform::RegView::key64, path, name);
        return r.ok() ? Json(r.value.number) : Json();
    }
    compatibility::WindowsContext context() { return compatibility::windows_context(sim()); }
    // The bytes are stored as given, without parsing, which lets a test supply broken JSON or an
    // oversized journal.
    void put_services_journal(const std::string& name, const std::string& bytes) {
        put_file(std::string(DATA) + "\\" + name, bytes);
    }
};

// ---- scripts ----

TEST_F(Choices, ScriptTextsArePinnedAndCarryTheirMetadata) {
    Json all = Json::array();
    // The order is part of the test: it fixes the text compared with the fixture, and the indexes
    // 3, 5 and 7 below pick the sensors, the telemetry tasks and SMB1.
    for (const char* key : {"disable_wer", "disable_spooler", "disable_fax", "disable_sensors", "nvidia_telemetry",
                            "telemetry_tasks", "disable_media_sharing", "disable_smb1", "disable_insider"}) {
        all.push_back(query_meta(key, nullptr));
    }
    const auto query = query_request(all);
    EXPECT_EQ(query.text, fixture("windows_choices.query.ps1"));
    EXPECT_EQ(query.timeout_seconds, QUERY_TIMEOUT_S);
    // The first occurrence of the helpers must be at the offset equal to the prelude's length,
    // which means that nothing stands between the two.
    EXPECT_EQ(query.text.find(PS_HELPERS), platform::SCRIPT_PRELUDE.size()) << "the helpers open every script";
    // The analysis query does not require every service, because a PC may have only some of the
    // three.
    EXPECT_EQ(all[3], (Json{{"key", "disable_sensors"}, {"kind", "services"},
                            {"names", Json::array({"SensorService", "SensorDataService", "SensrSvc"})}, {"required", false}}));
    EXPECT_EQ(all[5]["names"].size(), TASKS.size());
    // The feature row has no service or task names to list, yet it still carries an empty array,
    // so the metadata keeps one shape for all kinds.
    EXPECT_EQ(all[7]["names"], Json::array());

    // The snapshot is built by hand, so the pinned write text does not depend on what the
    // simulated machine has installed.
    const Json spooler{{"services", Json::array({service_row("Spooler", 2, true)})}};
    const auto write = write_request("disable_spooler", spooler, goal("disable_spooler", spooler));
    EXPECT_EQ(write.text, fixture("windows_choices.write.ps1"));
    EXPECT_EQ(write.timeout_seconds, WRITE_TIMEOUT_S);
    EXPECT_EQ(write.data["meta"], (Json{{"key", "disable_spooler"}, {"kind", "services"}, {"names", Json::array({"Spooler"})},
                                        {"required", true}}))
        << "a write reads the reviewed services, all required";
    // The goal has to cover the same services as the reviewed state. Here one service was reviewed
    // and none is in the goal, so the request is refused while it is being built.
    EXPECT_EQ(refusal_of([&] { write_request("disable_spooler", spooler, Json{{"services", Json::array()}}); }),
              "Transição do Windows inválida.");
    EXPECT_EQ(refusal_of([&] { write_request("tray_all", spooler, spooler); }), "Transição do Windows inválida.")
        << "registry rows never run a script";
}

// ---- preconditions ----

TEST_F(Choices, PreconditionsRefuseInTheirOrder) {
    // Each case edits a copy of this context. The two assertions make sure that the base itself
    // would pass, so a refusal comes from the case's own edit or key.
    const auto base = context();
    ASSERT_TRUE(base.supported);
    ASSERT_EQ(base.family, std::optional<std::string>("Windows 11"));
    struct Case {
        const char* what;
        const char* key;
        // This edits only the copied context, while the machine function below changes the
        // simulator for real and is not undone. The cases that use it therefore stand at the end
        // of the table.
        std::function<void(compatibility::WindowsContext&)> edit;
        std::function<void()> machine;
        const char* sentence;
    };
    const auto none = [](compatibility::WindowsContext&) {};
    // Missing knowledge counts as a refusal: an unset managed flag gives the same sentence as a
    // managed PC, and an unset build the same as an old one. Build 19040 is one below 19041, the
    // first build of version 2004.
    const Case cases[] = {
        {"a key outside the catalogue", "nagle", none, {}, "Controle do Windows não autorizado."},
        {"a refused row", "homegroup", none, {},
         "Grupo Home foi removido antes das versões mínimas suportadas pelo Velqora; não há serviços a desativar."},
        {"a managed machine", "rtc_utc", [](auto& c) { c.managed = true; }, {},
         "Windows compatível sem gestão corporativa não confirmado."},
        {"an unknown managed state", "rtc_utc", [](auto& c) { c.managed.reset(); }, {},
         "Windows compatível sem gestão corporativa não confirmado."},
        {"a build below 2004", "rtc_utc", [](auto& c) { c.build = 19040; }, {}, "Exige Windows 10 2004+ ou Windows 11 confirmado."},
        {"no build", "rtc_utc", [](auto& c) { c.build.reset(); }, {}, "Exige Windows 10 2004+ ou Windows 11 confirmado."},
        {"a Windows 10 row on Windows 11", "tray_all", none, {}, "Preferência antiga indisponível nesta versão do Windows."},
        {"a build below the row's", "taskbar_end_task", [](auto& c) { c.build = 22621; }, {},
         "Esta opção exige uma versão mais recente e compatível do Windows."},
        {"a template row on Home", "disable_pca", [](auto& c) { c.edition = "Core"; }, {},
         "Esta política exige Windows Pro, Enterprise ou Education compatível."},
        {"a template declaring the policy only for users", "notification_center_off", none, {},
         "Política compatível não confirmada neste Windows."},
        {"Microsoft 365 one build too old", "office_telemetry", none,
         [this] {
             // The third part of the version is the Office build, so 11600 is the number that
             // makes this installation too old.
             ASSERT_EQ(sim().registry().set(platform::Hive::hklm, platform::RegView::key64,
                                            "SOFTWARE\\Microsoft\\Office\\ClickToRun\\Configuration", "VersionToReport",
                                            platform::RegValue::sz("16.0.11600.20000")),
                       platform::RegStatus::ok);
         },
         "Aplicativo ou versão compatível não identificado neste PC."},
        {"Visual Studio without instances", "vs_telemetry", none,
         [this] {
             // Removing the whole Instances key leaves no Visual Studio installation to find, so
             // the row has no application to act on.
             ASSERT_EQ(sim().registry().remove_key(platform::Hive::hklm, platform::RegView::key64,
                                                   "SOFTWARE\\Microsoft\\VisualStudio\\Setup\\Instances"),
                       platform::RegStatus::ok);
         },
         "Aplicativo ou versão compatível não identificado neste PC."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Most rows leave this function empty, and calling an empty std::function would throw.
        if (c.machine) c.machine();
        auto ctx = base;
        c.edit(ctx);
        // A call that throws nothing makes refusal_of return "<no error>", so a precondition that
        // wrongly passes also fails this comparison.
        EXPECT_EQ(refusal_of([&] { choices().check(c.key, ctx); }), c.sentence);
    }
    // Those that pass here: the second of two policy names, a current Microsoft 365 and Edge.
    for (const char* key : {"disable_pca", "system_restore_off", "edge_first_run", "disable_wer", "telemetry_tasks"}) {
        EXPECT_EQ(refusal_of([&] { choices().check(key, base); }), "<no error>") << key;
    }
    EXPECT_TRUE(choices()._installed("edge"));
    // An unknown application name is answered with false and does not raise a refusal.
    EXPECT_FALSE(choices()._installed("another"));
}

// ---- registry rows ----

TEST_F(Choices, RegistryReadsKeepAbsentApartAndRefuseForeignForms) {
    // An absent value is kept as null inside the array, not as 0. Restoring depends on this: null
    // deletes the value, while 0 would write one.
    EXPECT_EQ(read("system_restore_off"), (Json{{"values", Json::array({nullptr})}}));
    // A value of 8 can be read but counts as a conflict for ipv4_preferred, 0 is read without a
    // conflict, and 16 is refused by the read itself. Recognised values of another choice are thus
    // told apart from custom ones.
    set_dword(TCPIP6, "DisabledComponents", 8);
    const Json teredo = read("ipv4_preferred");
    EXPECT_EQ(teredo, (Json{{"values", Json::array({8})}}));
    EXPECT_TRUE(choices().policy_conflict("ipv4_preferred", teredo)) << "Teredo off, set by someone else";
    set_dword(TCPIP6, "DisabledComponents", 0);
    EXPECT_FALSE(choices().policy_conflict("ipv4_preferred", read("ipv4_preferred")));
    set_dword(TCPIP6, "DisabledComponents", 16);
    EXPECT_EQ(refusal_of([&] { read("ipv4_preferred"); }), CUSTOM_STATE);
    // The text "32" holds the number that ipv4_preferred writes as a DWORD, so it is the type and
    // not the content that is refused here.
    ASSERT_EQ(sim().registry().set(platform::Hive::hklm, platform::RegView::key64, TCPIP6, "DisabledComponents",
                                   platform::RegValue::sz("32")),
              platform::RegStatus::ok);
    EXPECT_EQ(refusal_of([&] { read("ipv6_disable"); }), "Tipo de preferência não reconhecido; preservado.");

    // This row reads two values. One is a valid DWORD and the other is missing, and a half-present
    // preference is refused as a whole. The removal's result is ignored because the value may
    // already be absent.
    ASSERT_EQ(sim().registry().set(platform::Hive::hkcu, platform::RegView::key64, "Software\\Microsoft\\TabletTip\\1.7",
                                   "EnableAutocorrection", platform::RegValue::dword(1)),
              platform::RegStatus::ok);
    (void)sim().registry().remove_value(platform::Hive::hkcu, platform::RegView::key64, "Software\\Microsoft\\TabletTip\\1.7",
                                        "EnableSpellchecking");
    EXPECT_EQ(refusal_of([&] { read("typing_spelling"); }), "Preferência existente não identificada nesta versão.");
    EXPECT_TRUE(runs_of("script:").empty()) << "registry rows never start PowerShell";
}

TEST_F(Choices, ADesktopIconIsWrittenReadBackAndTheShellAskedToRedraw) {
    // The icon starts without a value, so the apply goes from null to 0, which shows it.
    apply("desktop_this_pc");
    EXPECT_EQ(hkcu(ICONS, THIS_PC), Json(0));
    // The whole list is compared, so a second redraw request for one write would fail as well.
    EXPECT_EQ(platform::sim::SimShell::notifications(sim()),
              Json::array({Json{{"event", 0x08000000}, {"flags", 0x3000}}}));

    // Explorer turns the shown icon back into an explicit hide; restoring the absent original
    // deletes the value and counts as restored.
    ASSERT_EQ(sim().registry().set(platform::Hive::hkcu, platform::RegView::key64, ICONS, THIS_PC, platform::RegValue::dword(1)),
              platform::RegStatus::ok);
    const Json original{{"values", Json::array({nullptr})}};
    const Json current = read("desktop_this_pc");
    // The current value of 1 equals neither the original null nor the applied 0. It is accepted
    // all the same, because otherwise Explorer's own rewrite would block the restoration for good.
    EXPECT_TRUE(choices().restore_matches("desktop_this_pc", current, original, goal("desktop_this_pc", original)));
    choices().write("desktop_this_pc", current, original, native().launcher());
    EXPECT_EQ(hkcu(ICONS, THIS_PC), Json());

    // A shell that does not redraw is only logged: the value is already confirmed.
    arm("fail_write", "shell:notify");
    apply("desktop_this_pc");
    EXPECT_EQ(hkcu(ICONS, THIS_PC), Json(0));
    EXPECT_EQ(platform::sim::SimShell::notifications(sim()).size(), 2u);
}

TEST_F(Choices, ADeniedMachineValueGoesToTheElevatedHelperAndAUserValueDoesNot) {
    watch_script("session_tweaks.registry_write");
    // Denying the direct write to this one value forces the fallback. The script is watched so
    // that its runs can be counted below.
    arm("fail_write", std::string("registry:HKLM\\") + RESTORE_PATH + "\\DisableSR");
    // This row needs the consent even when written through the adapter. It is given with the
    // simulator's monotonic time because its age is measured against that clock.
    restore_consent().authorize(true, sim().clock().monotonic());
    apply("system_restore_off");
    EXPECT_EQ(reg(RESTORE_PATH, "DisableSR"), Json(1));
    EXPECT_EQ(runs_of("script:session_tweaks.registry_write").size(), 1u);

    // The value moved before the helper compared: code 21 and its own sentence.
    const platform::sim::ScriptHandler* builtin = platform::sim::builtin_scripts().find("session_tweaks.registry_write");
    sim().add_script("session_tweaks.registry_write", [this, builtin](platform::sim::SimContext& c, const platform::ScriptRequest& r) {
        // The write was prepared with DisableSR at 1. Setting it to 0 just before the helper
        // compares makes the expected and current values differ, so the helper must stop without
        // writing.
        set_dword(RESTORE_PATH, "DisableSR", 0);
        return (*builtin)(c, r);
    });
    // The direct write has to be denied again, or the restoration would succeed without ever
    // reaching the helper.
    arm("fail_write", std::string("registry:HKLM\\") + RESTORE_PATH + "\\DisableSR");
    const Json applied = read("system_restore_off");
    EXPECT_EQ(refusal_of([&] { choices().write("system_restore_off", applied, Json{{"values", Json::array({nullptr})}}, native().launcher()); }),
              "O Windows não confirmou a escrita elevada; preserve os originais em Restauração.");

    // A user's value that Windows denies passes the system's refusal on, without a helper.
    arm("fail_write", std::string("registry:HKCU\\") + ICONS + "\\" + THIS_PC);
    const Json before = read("desktop_this_pc");
    EXPECT_THROW(choices().write("desktop_this_pc", before, goal("desktop_this_pc", before), native().launcher()), WindowsError);
    // The icon had no value before the denied write and still has none, so the failure left
    // nothing half done.
    EXPECT_EQ(hkcu(ICONS, THIS_PC), Json());
}

// ---- services ----

TEST_F(Choices, ServiceReadsFollowWhatWindowsReports) {
    struct Case {
        const char* what;
        const char* key;
        std::function<void(Json&)> edit;
        // A case fills either this snapshot or the sentence, and a null sentence selects the
        // comparison with the snapshot.
        Json snapshot;         // when the read succeeds
        const char* sentence;  // when it does not
    };
    // A partly installed group is read as the services that exist, so two of the three sensor rows
    // remain, while a group with none installed is refused. A delayed automatic service keeps
    // start 2 and carries the delay as 1 in its own member.
    const Case cases[] = {
        {"a stopped manual service", "disable_wer", [](Json&) {},
         Json{{"services", Json::array({service_row("WerSvc", 3, false)})}}, nullptr},
        {"none of the row's services installed", "nvidia_telemetry", [](Json&) {}, Json(), MISSING},
        {"one of three sensor services missing", "disable_sensors",
         [](Json& s) {
             auto& list = s["services"];
             for (auto it = list.begin(); it != list.end(); ++it) {
                 if ((*it)["name"] == "SensorDataService") {
                     list.erase(it);
                     // Erasing invalidates the iterator, so the loop has to end here.
                     break;
                 }
             }
         },
         Json{{"services", Json::array({service_row("SensorService", 3, false), service_row("SensrSvc", 3, false)})}}, nullptr},
        {"a delayed automatic service", "disable_wer", [](Json& s) { (*service_in(s, "WerSvc"))["start_type"] = "auto_delayed"; },
         Json{{"services", Json::array({service_row("WerSvc", 2, false, 1)})}}, nullptr},
        {"a running Spooler with a queued job", "disable_spooler", [](Json& s) { (*service_in(s, "Spooler"))["print_jobs"] = 1; },
         Json(), "Há impressão pendente."},
        {"a service that cannot stop", "disable_spooler", [](Json& s) { (*service_in(s, "Spooler"))["can_stop"] = false; }, Json(),
         "Serviço em uso por outro componente."},
        {"a running dependent", "disable_wer",
         [](Json& s) {
             (*service_in(s, "WerSvc"))["state"] = "running";
             (*service_in(s, "SysMain"))["depends_on"] = Json::array({"WerSvc"});
         },
         Json(), "Serviço em uso por outro componente."},
        {"a service starting", "disable_fax", [](Json& s) { (*service_in(s, "Fax"))["state"] = "start_pending"; }, Json(),
         "Serviço em transição; tente novamente."},
        {"a paused service", "disable_fax", [](Json& s) { (*service_in(s, "Fax"))["state"] = "paused"; }, Json(),
         "Serviço em transição; tente novamente."},
        {"a boot-start service", "disable_fax", [](Json& s) { (*service_in(s, "Fax"))["start_type"] = "boot"; }, Json(), CUSTOM_STATE},
        {"a system-start service", "disable_fax", [](Json& s) { (*service_in(s, "Fax"))["start_type"] = "system"; }, Json(), CUSTOM_STATE},
        {"a Start value that is no DWORD", "disable_fax", [](Json& s) { (*service_in(s, "Fax"))["start_kind"] = "string"; }, Json(),
         "Componente não confirmado neste PC ou sem permissão."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Several cases alter the same Fax, WerSvc or Spooler entry, so the whole machine state is
        // saved and put back. Without that, a paused Fax would still be paused in the next case.
        const Json saved = state();
        change(c.edit);
        if (c.sentence) {
            EXPECT_EQ(refusal_of([&] { read(c.key); }), c.sentence);
        } else {
            EXPECT_EQ(read(c.key), c.snapshot);
        }
        change([&](Json& s) { s = saved; });
    }
}

TEST_F(Choices, AServiceIsDisabledAndRestoredOnlyAsReviewed) {
    // The service has to run first, so that the write must stop it as well as change its start
    // type, and the restoration must start it again.
    edit_service("WerSvc", [](Json& s) { s["state"] = "running"; });
    const Json before = read("disable_wer");
    ASSERT_EQ(before, (Json{{"services", Json::array({service_row("WerSvc", 3, true)})}}));
    const Json after = goal("disable_wer", before);
    choices().write("disable_wer", before, after, native().launcher());
    // The state goes into a variable because service_in needs an object it can point into, which
    // must outlive the call.
    Json disabled = state();
    EXPECT_EQ((*service_in(disabled, "WerSvc"))["start_type"], "disabled");
    EXPECT_EQ(read("disable_wer"), after);
    // A restoration is the same write with the two snapshots exchanged: the disabled state is now
    // the expected one and the manual, running state the goal.
    choices().write("disable_wer", after, before, native().launcher());
    EXPECT_EQ(read("disable_wer"), before) << "started again, manual again";

    // A print job arriving between the review and the apply stops the script before anything.
    const Json spooler = read("disable_spooler");
    // The job count is not part of the snapshot, so the reviewed state still matches. Only the
    // script's own check at the moment of writing can notice the two jobs.
    edit_service("Spooler", [](Json& s) { s["print_jobs"] = 2; });
    EXPECT_EQ(refusal_of([&] { choices().write("disable_spooler", spooler, goal("disable_spooler", spooler), native().launcher()); }),
              PS_FAILED);
    Json now = state();
    // Both the running state and the start type are checked, since a script that stopped halfway
    // could have changed just one of them.
    EXPECT_EQ((*service_in(now, "Spooler"))["state"], "running");
    EXPECT_EQ((*service_in(now, "Spooler"))["start_type"], "auto");

    // Uninstalled before the restoration: the guided read requires it.
    choices().write("disable_wer", before, after, native().launcher());
    change([](Json& s) {
        auto& list = s["services"];
        for (auto it = list.begin(); it != list.end(); ++it) {
            if ((*it)["name"] == "WerSvc") {
                list.erase(it);
                break;
            }
        }
    });
    // The analysis would leave a missing service out of a group, but a write names the reviewed
    // services as required, so a restoration cannot pass over one that is gone.
    EXPECT_EQ(refusal_of([&] { choices().write("disable_wer", after, before, native().launcher()); }), MISSING);
}

TEST_F(Choices, ATemporaryStopBlocksTheServiceChoiceAndAnUnreadableJournalBlocksAll) {
    // The state is read before the journal exists, so the write below has a valid snapshot and can
    // be refused only because of the pause.
    const Json before = read("disable_wer");
    const Json record{{"id", "s1"}, {"name", "WerSvc"}, {"start", "Manual"}, {"state", "stopped"}};
    put_services_journal("game_services.json", Json{{"version", 1}, {"records", Json::array({record})}}.dump());
    EXPECT_EQ(choices().temporary_service_owners(), (std::set<std::string>{"WerSvc"}));
    EXPECT_EQ(refusal_of([&] { choices().check("disable_wer", context()); }), PAUSE_HOLDS);
    // The write looks at the journal itself and does not rely on an earlier check, which covers a
    // pause that starts between the two.
    EXPECT_EQ(refusal_of([&] { choices().write("disable_wer", before, goal("disable_wer", before), native().launcher()); }),
              PAUSE_REGISTERED);
    EXPECT_EQ(refusal_of([&] { choices().check("disable_fax", context()); }), "<no error>") << "other services are free";

    struct Case {
        const char* what;
        std::string bytes;
        const char* sentence;
    };
    Json restored = record;
    restored["state"] = "restored";
    // Trailing spaces are valid JSON, so the padded journal differs from an acceptable one only in
    // its size. At 32,769 bytes it is one byte over 32,768.
    const std::string empty = Json{{"version", 1}, {"records", Json::array()}}.dump();
    const std::string large = empty + std::string(32769 - empty.size(), ' ');
    // A restored record no longer holds its service, so the check passes. The other journals
    // cannot be relied on to say who holds what, and each is refused.
    const Case cases[] = {
        {"a restored record", Json{{"version", 1}, {"records", Json::array({restored})}}.dump(), nullptr},
        {"a journal of 32,769 bytes", large, JOURNAL_LARGE},
        {"another version", Json{{"version", 2}, {"records", Json::array()}}.dump(),
         "Registro de serviços inválido; confira Restauração."},
        {"the version as a Boolean", Json{{"version", true}, {"records", Json::array()}}.dump(),
         "Registro de serviços inválido; confira Restauração."},
        {"a record of another service", Json{{"version", 1}, {"records", Json::array({Json{{"id", "x"}, {"name", "Fax"}, {"start", "Manual"}, {"state", "stopped"}}})}}.dump(),
         "Registro de serviços inválido."},
        {"not JSON", "{\"version\": 1,", "Histórico de serviços não confirmado; confira Restauração."},
    };
    ASSERT_EQ(large.size(), 32769u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's journal is removed first, so each case starts from a file of its
        // own.
        sim().fs().remove_nofollow(std::string(DATA) + "\\game_services.json");
        put_services_journal("game_services.json", c.bytes);
        const std::string expected = c.sentence ? c.sentence : "<no error>";
        EXPECT_EQ(refusal_of([&] { choices().check("disable_wer", context()); }), expected);
        // No record here names the Spooler, yet it is refused too: with an unreadable journal the
        // guard cannot rule out a pause on any service.
        EXPECT_EQ(refusal_of([&] { choices().check("disable_spooler", context()); }), expected);
    }
}

// ---- tasks and the feature ----

TEST_F(Choices, TasksChangeOnlyWhileTheirDefinitionIsTheReviewedOne) {
    const Json before = read("telemetry_tasks");
    ASSERT_EQ(before["tasks"].size(), 4u);
    const Json after = goal("telemetry_tasks", before);
    choices().write("telemetry_tasks", before, after, native().launcher());
    // The hash covers the definition and not the enabled state. If disabling changed it, the
    // product's own write would look like an outside change and block the restoration.
    EXPECT_EQ(read("telemetry_tasks"), after) << "disabling leaves every hash as it was";

    // Someone enables one again: a partial match, restorable.
    change([](Json& s) {
        for (auto& t : s["scheduled_tasks"]) {
            // One task is now enabled and three are disabled, so the group equals neither the
            // original nor the applied snapshot. Each task matches one of the two, which is enough
            // to restore.
            if (t["path"] == std::string(TASKS[1])) t["enabled"] = true;
        }
    });
    const Json mixed = read("telemetry_tasks");
    EXPECT_TRUE(choices().restore_matches("telemetry_tasks", mixed, before, after));
    // The mixed state is passed as the expected one, since the write compares with what is there
    // now and not with what was applied earlier.
    choices().write("telemetry_tasks", mixed, before, native().launcher());
    EXPECT_EQ(read("telemetry_tasks"), before);

    // A definition changed after the review: refused before anything is written.
    change([](Json& s) {
        for (auto& t : s["scheduled_tasks"]) {
            // An XML comment changes nothing the task does, but it changes the bytes and so the
            // hash, which is enough to make the reviewed definition a different one.
            if (t["path"] == std::string(TASKS[0])) t["xml"] = t["xml"].get<std::string>() + "<!-- -->";
        }
    });
    EXPECT_EQ(refusal_of([&] { choices().write("telemetry_tasks", before, after, native().launcher()); }), CHANGED_OUTSIDE);
    // The group was restored above, so an enabled second task shows that the refusal over the
    // first one also left the others untouched.
    EXPECT_EQ(read("telemetry_tasks")["tasks"][1]["enabled"], true);
}

TEST_F(Choices, TheFeatureIsNeverChangedWhileARestartIsPending) {
    // Sets the raw state text that Windows would report, so that each state can be read in turn.
    const auto smb1 = [&](const char* text) { change([&](Json& s) { s["optional_features"]["SMB1Protocol"] = text; }); };
    smb1("DisabledWithPayloadRemoved");
    const Json removed = read("disable_smb1");
    EXPECT_EQ(removed, (Json{{"enabled", false}, {"removed", true}}));
    // The goal keeps the removed flag, so a feature without its payload counts as already off and
    // gives nothing to write.
    EXPECT_EQ(goal("disable_smb1", removed), removed) << "already at its target";
    // A pending change is read as the state it leads to, so EnablePending already counts as
    // enabled.
    smb1("EnablePending");
    EXPECT_EQ(read("disable_smb1"), (Json{{"enabled", true}, {"removed", false}}));
    // A state outside the known ones is refused and not taken for disabled.
    smb1("Staged");
    EXPECT_EQ(refusal_of([&] { read("disable_smb1"); }), "Componente não confirmado neste PC ou sem permissão.");

    smb1("Enabled");
    const Json before = read("disable_smb1");
    choices().write("disable_smb1", before, goal("disable_smb1", before), native().launcher());
    // Disabling takes full effect only after a restart, so a successful write ends in this pending
    // state.
    EXPECT_EQ(state()["optional_features"]["SMB1Protocol"], "DisablePending");
    // Restoring before the restart: the script stops on the pending change.
    EXPECT_EQ(refusal_of([&] { choices().write("disable_smb1", goal("disable_smb1", before), before, native().launcher()); }),
              PS_FAILED);
    EXPECT_EQ(state()["optional_features"]["SMB1Protocol"], "DisablePending");
}

// ---- snapshots from the journal ----

TEST_F(Choices, TamperedSnapshotsAreRefusedBeforeAnyScriptRuns) {
    const Json good{{"services", Json::array({service_row("WerSvc", 3, false)})}};
    Json extra = good;
    // The additional member is harmless in itself, but a snapshot must have exactly the known
    // members.
    extra["services"][0]["pid"] = 4;
    Json boolean = good;
    boolean["services"][0]["start"] = true;
    const Json tasks = read("telemetry_tasks");
    // The read above ran the query script to obtain real hashes. Clearing the record lets the last
    // check show that the refusals started no script.
    runs_.clear();
    Json upper = tasks;
    std::string hash = upper["tasks"][0]["hash"].get<std::string>();
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& ch : hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper["tasks"][0]["hash"] = hash;
    struct Case {
        const char* what;
        const char* key;
        Json snapshot;
    };
    const Case cases[] = {{"an extra member", "disable_wer", extra},
                          {"a Boolean for an integer", "disable_wer", boolean},
                          {"an upper-case hash", "telemetry_tasks", upper}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same snapshot is offered at three entrances, and each refuses it with its own
        // sentence: the guided read, the adapter's write and the native layer's write.
        EXPECT_EQ(refusal_of([&] { choices().read(c.key, &c.snapshot); }), "Identidade de restauração inválida.");
        EXPECT_EQ(refusal_of([&] { choices().write(c.key, c.snapshot, good, native().launcher()); }), "Transição do Windows inválida.");
        EXPECT_EQ(refusal_of([&] { native().write(c.key, c.snapshot, good); }), "Transição inválida.");
    }
    EXPECT_TRUE(runs_of("script:").empty());
}

// ---- through the session journal ----

class ChoiceJournal : public Choices {
protected:
    static constexpr const char* PATH = "C:\\VelqoraDados\\profile_session_tweaks.json";
    tweaks::SessionTweaks& journal() {
        // The journal is created on first use and then kept, so a test can prepare the machine
        // beforehand, and analysis, apply and restoration share one object.
        if (!journal_) journal_ = std::make_unique<tweaks::SessionTweaks>(sim(), PATH);
        return *journal_;
    }
    static Json row_of(const Json& rows, const std::string& id) {
        for (const auto& r : rows) {
            if (r.at("id") == id) return r;
        }
        // Without a matching row the result is null and not an error.
        return Json();
    }
    // Each apply works on an analysis made at that moment, so the rows it receives reflect the
    // machine as it is when the test calls it.
    Json apply_ids(const std::vector<std::string>& ids) {
        Json selected = Json::array();
        for (const auto& id : ids) selected.push_back(id);
        return journal().apply(journal().analyze(), selected);
    }
    std::unique_ptr<tweaks::SessionTweaks> journal_;
};

TEST_F(ChoiceJournal, OneAnalysisAsksPowerShellOnceAndAFailedBatchMarksOnlyItsNine) {
    Json rows = journal().analyze();
    EXPECT_EQ(runs_of("script:windows_choices.query").size(), 1u) << "one query for the nine services, tasks and feature rows";
    EXPECT_EQ(row_of(rows, "session:disable_wer")["status"], "ready");
    // A row whose services are missing gets its own message, while the other rows of the same
    // query stay ready.
    EXPECT_EQ(row_of(rows, "session:nvidia_telemetry")["message"], MISSING);
    EXPECT_EQ(row_of(rows, "session:telemetry_tasks")["status"], "ready");
    EXPECT_EQ(row_of(rows, "session:installer_tpm")["status"], "unavailable");

    // The query is refused: only its nine rows are unavailable.
    int refused = 0;
    // The process starts and ends with code 20, so this is a script that refused and not one that
    // could not be launched. The counter shows that a failed batch is asked once and not repeated
    // row by row.
    sim().add_script(QUERY_SCRIPT, [&](platform::sim::SimContext&, const platform::ScriptRequest&) {
        ++refused;
        platform::SpawnResult r;
        r.started = true;
        r.exit_code = 20;
        return r;
    });
    rows = journal().analyze();
    EXPECT_EQ(refused, 1);
    std::size_t batch = 0;
    // Walking the catalogue tests each row by its kind, so a new registry row is covered without a
    // change here. A new service, task or feature row also changes the count of nine checked
    // below.
    for (const auto& [key, row] : windows_choice_catalog::FIELDS()) {
        const Json found = row_of(rows, "session:" + key);
        using windows_choice_catalog::Kind;
        if (row.kind == Kind::services || row.kind == Kind::tasks || row.kind == Kind::feature) {
            EXPECT_EQ(found["message"], BATCH_UNCONFIRMED) << key;
            ++batch;
        } else {
            EXPECT_NE(found["message"], BATCH_UNCONFIRMED) << key;
        }
    }
    EXPECT_EQ(batch, 9u);
    EXPECT_EQ(row_of(rows, "session:rtc_utc")["status"], "ready") << "the registry rows still analyse";
}

TEST_F(ChoiceJournal, SystemProtectionNeedsItsOwnConsentToApplyNeverToRestore) {
    // Only a JSON Boolean is accepted as the consent. Text and the number 1 are refused and not
    // converted.
    EXPECT_EQ(refusal_of([&] { choices().authorize_restore_disable("yes"); }), "Confirmação da Proteção do Sistema inválida.");
    EXPECT_EQ(refusal_of([&] { choices().authorize_restore_disable(1); }), "Confirmação da Proteção do Sistema inválida.");
    // A refusal comes before the record: the journal's bytes stay as they were and nothing
    // blocks the consented apply that follows.
    const auto journal_bytes = [&] {
        // A missing file gets a marker of its own, so creating an empty journal would also count
        // as a change.
        return sim().fs().stat_nofollow(PATH).exists ? sim().fs().read_file(PATH, 1 << 20) : std::string("<none>");
    };
    const auto refused = [&] {
        const std::string bytes = journal_bytes();
        const std::string sentence = refusal_of([&] { apply_ids({"session:system_restore_off"}); });
        // Even the policy's key must be absent, so a refused apply has not begun to prepare the
        // registry.
        EXPECT_EQ(reg(RESTORE_PATH, "DisableSR"), Json("key_missing"));
        EXPECT_EQ(journal_bytes(), bytes) << "no prepared record for a refused consent";
        return sentence;
    };
    EXPECT_EQ(refused(), CONSENT);
    // The first refusal ran without a journal file. This apply puts a record in it, so the next
    // comparison also shows that existing bytes survive a refusal.
    ASSERT_EQ(apply_ids({"session:rtc_utc"})[0]["status"], "done") << "a journal file with a record in it";
    EXPECT_EQ(refused(), CONSENT);
    choices().authorize_restore_disable(true);
    // The consent expires on the simulator's clock, and 301 seconds are enough to make it void.
    // Without the expiry an old confirmation would allow a much later apply.
    sim().advance_clock(301);
    EXPECT_EQ(refused(), CONSENT) << "301 s after the consent";
    choices().authorize_restore_disable(true);
    choices().authorize_restore_disable(false);
    EXPECT_EQ(refused(), CONSENT) << "closed again";

    choices().authorize_restore_disable(true);
    const Json rows = apply_ids({"session:system_restore_off"});
    EXPECT_EQ(row_of(rows, "session:system_restore_off")["status"], "done") << rows.dump();
    EXPECT_EQ(reg(RESTORE_PATH, "DisableSR"), Json(1));

    // The consent is closed before restoring, so a success here shows that turning protection back
    // on does not ask for it.
    choices().authorize_restore_disable(false);
    const Json restored = journal().restore();
    // The two records are the clock choice and System Protection. The refused attempts added none.
    ASSERT_EQ(restored.size(), 2u) << restored.dump();
    EXPECT_EQ(restored[0]["status"], "done") << restored.dump();
    EXPECT_EQ(restored[1]["status"], "done") << restored.dump();
    // The key was missing at the start, but the restoration deletes only the value and leaves the
    // key that the apply created.
    EXPECT_EQ(reg(RESTORE_PATH, "DisableSR"), Json("value_missing"));
}

TEST_F(ChoiceJournal, ExclusiveChoicesAreRefusedTogetherAndWhileAPeerIsLive) {
    // Both choices write the same DWORD, so applying them together would let the second overwrite
    // the first. The selection is refused as a whole, and the key is still missing afterwards.
    EXPECT_EQ(refusal_of([&] { apply_ids({"session:ipv4_preferred", "session:ipv6_disable"}); }),
              "Escolha somente uma das opções mutuamente exclusivas antes de aplicar.");
    EXPECT_EQ(reg(TCPIP6, "DisabledComponents"), Json("key_missing"));
    apply_ids({"session:ipv4_preferred"});
    EXPECT_EQ(reg(TCPIP6, "DisabledComponents"), Json(32));
    const Json rows = journal().analyze();
    // The third choice on that value was not selected, but the live record of ipv4_preferred
    // blocks it. Otherwise its original would be recorded as 32, and restoring would bring back
    // the peer's value.
    EXPECT_EQ(row_of(rows, "session:teredo_disable")["message"],
              "Outra opção exclusiva tem restauração pendente; restaure antes de preparar esta escolha.");
    // The applied row still reports the restart, because the analysis must keep showing that the
    // written value is not yet in effect.
    EXPECT_EQ(row_of(rows, "session:ipv4_preferred")["restart_required"], true);
}

}  // namespace
}  // namespace velqora::services::windows_choices
