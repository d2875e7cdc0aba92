// The general requests of the window on a simulated machine: the start-up payload, onboarding,
// preferences and start with Windows, the closed lists of what may be opened, the adjustment
// reference and its sources, the quick diagnostic, the support report and the small file answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge_harness.hpp"
#include "test_gate.hpp"
#include "velqora/base/config.hpp"
#include "velqora/bridge/envelope.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/platform/sim/sim_shell.hpp"
#include "velqora/services/analysis/control_catalog.hpp"
#include "velqora/services/recovery/exit_restore_report.hpp"
#include "velqora/services/shell/autostart.hpp"
#include "velqora/services/tuning/adjustment_reference.hpp"

namespace velqora::testing {
namespace {

using platform::Hive;
using platform::RegStatus;
using platform::RegView;
namespace autostart = services::autostart;

// Calls bridge requests by name through BridgeHarness and checks two things: the reply, unwrapped
// by data_of or error_of, and the trace left on the simulated machine, such as a registry value, a
// stored setting or an opened page. Each test owns its harness, so nothing carries over between
// tests. Options such as the media settings, the assets folder or the inventory callback are set
// before build(), while faults, trays and windows are added to the running api afterwards. A
// refusal is checked by its exact text where the page shows it, and often by the absence of any
// opening as well.
platform::sim::Fault fault(const char* kind, const std::string& target) {
    platform::sim::Fault f;
    f.kind = kind;
    f.target = target;
    return f;
}

// The record grows over the whole test. That is why tests read back() for the latest opening and
// compare size() to show that a refused request added nothing.
Json launches(BridgeHarness& h) { return platform::sim::SimShell::launches(h.sim()); }

// Stands for a tray that is up, which is what turns background_available to true. The other two
// methods have nothing to do, since bootstrap is only asked whether the tray is ready.
class ReadyTray final : public BridgeTray {
public:
    bool ready() const override { return true; }
    void hide() override {}
    bool balloon(const std::string&, const std::string&) override { return true; }
};

TEST(GeneralRequests, BootstrapPayload) {
    BridgeHarness h;
    auto& api = h.build();
    // Three rows are stored first so that the 8 expected from bootstrap below can only be the
    // page's starting value, not an echo of the setting.
    ASSERT_EQ(data_of(h.call("process_rows", Json::array({3}))), 3);
    EXPECT_EQ(api.setting("process_rows"), 3);
    api.set_recovery_notice(Json{{"message", "Restauração concluída."}, {"remaining", false}, {"preserved", false}});

    const Json first = data_of(h.call("bootstrap"));
    EXPECT_EQ(first["version"], std::string(config::APP_VERSION));
    EXPECT_EQ(first["build"], std::string(config::BUILD_LABEL));
    EXPECT_EQ(first["process_rows"], 8) << "the page always starts with eight rows";
    EXPECT_EQ(first["onboarding"], (Json{{"needed", true}}));
    EXPECT_EQ(first["background_available"], false) << "no tray without a window role";
    EXPECT_EQ(first["recovery_notice"]["message"], "Restauração concluída.");
    EXPECT_EQ(first["control_catalog"], services::control_catalog::counts());
    EXPECT_EQ(first["work_programs"], Json::array());
    EXPECT_EQ(first["links"], Json::array()) << "no publisher address in this build: no link to offer";
    EXPECT_EQ(first["reference_sources"], true) << "the test build names an allowed source address";
    std::vector<std::string> profiles;
    for (const auto& p : first["game_profiles"]) profiles.push_back(p.value("id", std::string()));
    EXPECT_EQ(profiles, (std::vector<std::string>{"competitive", "balanced", "story"}));
    // The keys are collected in iteration order and compared as an array, so the check fixes the
    // order of the preferences as well as their names. Adding a preference to the payload means
    // adding it here, in its place.
    Json keys = Json::array();
    for (const auto& [key, value] : first["preferences"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (Json{"reduce_motion", "close_to_tray", "keep_adjustments", "start_with_windows", "refresh_ms",
                          "light_theme", "shader_auto", "cleanup_minutes", "language", "visual_theme"}));

    // onboarding_done alone does not end the onboarding, as
    // BootstrapWantsTheOnboardingUntilItsMarkIsOne shows. The second bootstrap below is therefore
    // the real proof that this request stored enough.
    EXPECT_EQ(data_of(h.call("complete_onboarding")), (Json{{"completed", true}}));
    EXPECT_EQ(api.setting("onboarding_done"), 1);
    // The tray is attached after the first bootstrap has already answered false, so the second one
    // must look at the current tray instead of repeating a kept answer.
    api.attach_tray(std::make_shared<ReadyTray>());
    const Json second = data_of(h.call("bootstrap"));
    EXPECT_EQ(second["onboarding"], (Json{{"needed", false}}));
    EXPECT_EQ(second["recovery_notice"]["message"], "Restauração concluída.") << "not acknowledged yet";
    EXPECT_EQ(second["background_available"], true);
}

// Reading the notice must not consume it: a page that reloads before showing it would otherwise
// lose it. Only the acknowledgement clears it, and the next bootstrap then carries null.
TEST(GeneralRequests, TheRecoveryNoticeStaysUntilThePageAcknowledgesIt) {
    BridgeHarness h;
    auto& api = h.build();
    Json rows = Json::array();
    // Fifteen rows are three more than the payload keeps. Rows 1 to 3 fall away, so the first one
    // left is "Ajuste 4" and the last is "Ajuste 15", the only failed one. Cutting from the other
    // end would lose that failure.
    for (int i = 1; i <= 15; ++i) {
        rows.push_back(Json{{"title", "Ajuste " + std::to_string(i)}, {"status", i == 15 ? "failed" : "done"}, {"message", ""}});
    }
    api.set_recovery_notice(Json{{"message", "Velqora foi encerrado. A restauração automática foi executada; alguns itens "
                                             "ainda precisam de revisão."},
                                 {"remaining", true},
                                 {"preserved", false},
                                 {"restored", true},
                                 {"results", rows}});
    // Two start-up payloads, as after a reload of the page before it showed the notice.
    for (int load = 1; load <= 2; ++load) {
        SCOPED_TRACE(load);
        const Json notice = data_of(h.call("bootstrap"))["recovery_notice"];
        ASSERT_TRUE(notice.is_object());
        EXPECT_EQ(notice["remaining"], true);
        ASSERT_EQ(notice["results"].size(), 12u) << "the last twelve rows";
        EXPECT_EQ(notice["results"].front()["title"], "Ajuste 4");
        EXPECT_EQ(notice["results"].back()["status"], "failed");
    }
    // The second acknowledgement finds no notice and must still give the same answer, so a page
    // may repeat the request without handling an error.
    EXPECT_EQ(data_of(h.call("acknowledge_recovery_notice")), (Json{{"acknowledged", true}}));
    EXPECT_TRUE(data_of(h.call("bootstrap"))["recovery_notice"].is_null());
    EXPECT_EQ(data_of(h.call("acknowledge_recovery_notice")), (Json{{"acknowledged", true}})) << "twice is fine";
}

// The page shows the minimise button and asks for the title bar's drag only where the window can
// do them, as the window itself says.
TEST(GeneralRequests, BootstrapSaysWhatTheWindowsTitleBarMayOffer) {
    // Takes the two abilities separately so that a test can set one without the other.
    class Controls final : public WindowEvents {
    public:
        Controls(bool minimise, bool drag) : minimise_(minimise), drag_(drag) {}
        void dispatch(const std::string&, const Json&) override {}
        bool can_minimise() const override { return minimise_; }
        bool can_drag() const override { return drag_; }

    private:
        bool minimise_;
        bool drag_;
    };
    BridgeHarness h;
    auto& api = h.build();
    EXPECT_EQ(data_of(h.call("bootstrap"))["window"], (Json{{"minimise", false}, {"drag", false}})) << "no window";
    api.attach_window_events(std::make_shared<CapturedWindowEvents>());
    EXPECT_EQ(data_of(h.call("bootstrap"))["window"], (Json{{"minimise", false}, {"drag", false}}))
        << "a window that says nothing can do neither";
    struct Case {
        bool minimise;
        bool drag;
    };
    // The two mixed cases are the ones that would reveal swapped fields; with equal values a swap
    // would go unnoticed. Each round attaches a new window over the previous one, so bootstrap has
    // to ask the window attached now.
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        api.attach_window_events(std::make_shared<Controls>(c.minimise, c.drag));
        EXPECT_EQ(data_of(h.call("bootstrap"))["window"], (Json{{"minimise", c.minimise}, {"drag", c.drag}}));
    }
}

TEST(GeneralRequests, BootstrapWantsTheOnboardingUntilItsMarkIsOne) {
    BridgeHarness h;
    // Settings go to disk before the first call. The old mark onboarding_done is set to 1 here and
    // must not count.
    h.write_settings({{"onboarding_done", 1}});
    EXPECT_EQ(data_of(h.call("bootstrap"))["onboarding"]["needed"], true);
    // The running api is dropped before the file is written again, so that the next answer comes
    // from the new settings and not from values already loaded.
    h.destroy();
    h.write_settings({{"onboarding_225_seen", 1}});
    EXPECT_EQ(data_of(h.call("bootstrap"))["onboarding"]["needed"], false);
}

// Runs one table of name and value pairs through the preference request. Refusals are compared by
// message, because the message tells which rule stopped the value: the list of names, a rule for
// one preference, or the list of values.
TEST(GeneralRequests, PreferencesThroughTheirLists) {
    BridgeHarness h;
    auto& api = h.build();
    struct Case {
        Json name;
        Json value;
        std::string error;  // empty: accepted
    };
    // Type matters as much as value. For start_with_windows, true and 1.0 are refused although
    // both resemble 1, and shader_auto takes the integer 0 but refuses false. Names are matched by
    // case, so "Reduce_motion" is unknown.
    const std::vector<Case> cases = {
        {"cleanup_minutes", 15, "Preferência não permitida."},
        {"onboarding_done", 1, "Preferência não permitida."},
        {"Reduce_motion", 1, "Preferência não permitida."},
        {1, 1, "Preferência não permitida."},
        {"shader_auto", 1, "Shaders são manutenção manual para investigar problemas, sem limpeza periódica."},
        {"shader_auto", false, "Shaders são manutenção manual para investigar problemas, sem limpeza periódica."},
        {"start_with_windows", true, "Preferência inválida."},
        {"start_with_windows", 2, "Preferência inválida."},
        {"start_with_windows", 1.0, "Preferência inválida."},
        {"refresh_ms", 3, "Valor inválido para 'refresh_ms': 3"},
        {"light_theme", true, "Valor inválido para 'light_theme': True"},
        {"language", "fr-FR", "Valor inválido para 'language': 'fr-FR'"},
        {"shader_auto", 0, ""},
        {"light_theme", 1, ""},
        {"refresh_ms", 2000, ""},
        {"visual_theme", "ocean", ""},
    };
    for (const auto& c : cases) {
        const Json reply = h.call("preference", Json::array({c.name, c.value}));
        // The name is read as a string only in this branch, since one refused case passes the
        // number 1 as its name and get<std::string>() would throw on it.
        if (c.error.empty()) {
            ASSERT_EQ(reply.value("ok", false), true) << c.name << " " << reply.dump();
            EXPECT_EQ(reply["data"][c.name.get<std::string>()], c.value) << c.name;
            // Checked besides the reply, because a reply could repeat the value without its having
            // been stored.
            EXPECT_EQ(api.setting(c.name.get<std::string>()), c.value);
        } else {
            EXPECT_EQ(error_of(reply), c.error) << c.name << " " << c.value;
        }
    }
    // The refused cases tried 15 for cleanup_minutes and true, 2 and 1.0 for start_with_windows.
    // Both settings must still hold 0 after them.
    EXPECT_EQ(api.setting("cleanup_minutes"), 0);
    EXPECT_EQ(api.setting("start_with_windows"), 0);
}

// Provides a machine on which the program's own executable exists. GoogleTest makes a new fixture
// object for each test, so the registry, the disk and the settings start fresh each time.
class StartWithWindows : public ::testing::Test {
protected:
    // Sets the executable path in the options and puts a file there, but leaves build() to the
    // test, so the api starts with both already in place.
    void SetUp() override {
        h.options().executable = EXE;
        auto& fs = h.sim().fs();
        fs.create_directories(platform::path::parent(EXE));
        auto f = fs.create_exclusive(EXE);
        f->write("MZ");
        f->sync();
        f->close();
    }
    // Reads the value straight from the simulated registry instead of asking the api, so it can
    // contradict what the api reports. Look at status first: value_missing means that there is no
    // value, and the text has meaning only with ok.
    platform::RegRead run_value() {
        return h.sim().registry().get(Hive::hkcu, RegView::key64, autostart::RUN_KEY, autostart::RUN_VALUE);
    }

    // The path contains a space on purpose: the Run value must put it in quotes, or Windows could
    // split the command at "Program".
    static constexpr const char* EXE = "C:\\Program Files\\Velqora\\Velqora.exe";
    BridgeHarness h;
};

// The switch has two halves, the registry value and the stored preference, and both must agree.
// Turning it off has to delete the value, not blank it, hence value_missing at the end.
TEST_F(StartWithWindows, OneWritesTheRunValueAndZeroTakesItAway) {
    auto& api = h.build();
    const Json on = data_of(h.call("preference", Json::array({"start_with_windows", 1})));
    EXPECT_EQ(on["start_with_windows"], 1);
    const auto value = run_value();
    ASSERT_EQ(value.status, RegStatus::ok);
    EXPECT_EQ(value.value.text, "\"C:\\Program Files\\Velqora\\Velqora.exe\" --background");
    EXPECT_EQ(api.setting("start_with_windows"), 1);

    EXPECT_EQ(data_of(h.call("preference", Json::array({"start_with_windows", 0})))["start_with_windows"], 0);
    EXPECT_EQ(run_value().status, RegStatus::value_missing);
}

// Covers the case where the registry part can be done but the preference cannot be saved. Leaving
// the Run value behind would start the program with Windows while its settings say 0, so the
// request has to undo it and report failure.
TEST_F(StartWithWindows, ASettingsWriteThatFailsSwitchesTheRunValueBack) {
    auto& api = h.build();
    // Armed after build(), so that only the saving of the preference meets the fault and the api
    // itself starts normally.
    h.sim().arm_fault(fault("fail_write", "file:" + h.data_path("settings.json") + ".*"));
    const Json reply = h.call("preference", Json::array({"start_with_windows", 1}));
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    EXPECT_EQ(run_value().status, RegStatus::value_missing) << "the Run value went back";
    EXPECT_EQ(api.setting("start_with_windows"), 0);
    // The page reads its switch from bootstrap, so this answer must show the same 0 as the
    // setting.
    EXPECT_EQ(data_of(h.call("bootstrap"))["preferences"]["start_with_windows"], 0);
}

TEST_F(StartWithWindows, ARefusedSwitchLeavesThePreference) {
    auto& api = h.build();
    // A Run value the program did not write is never taken over.
    ASSERT_EQ(h.sim().registry().set(Hive::hkcu, RegView::key64, autostart::RUN_KEY, autostart::RUN_VALUE,
                                     platform::RegValue::sz("C:\\Outro\\programa.exe")),
              RegStatus::ok);
    // Only the presence of an error is required here, not its wording. What matters is that the
    // preference and the other program's value both stay as they were.
    const Json reply = h.call("preference", Json::array({"start_with_windows", 1}));
    EXPECT_FALSE(error_of(reply).empty());
    EXPECT_EQ(api.setting("start_with_windows"), 0);
    EXPECT_EQ(run_value().value.text, "C:\\Outro\\programa.exe");
}

// Each request takes a short key from a fixed list and matches it exactly. The address behind a
// key, the key in another case and a value of another type are all refused, even where a lenient
// reading would find a match.
TEST(GeneralRequests, ClosedListsRefuseAnythingElse) {
    BridgeHarness h;
    h.build();
    struct Case {
        const char* request;
        Json args;
        const char* error;
    };
    // The braces around a single argument make a one-element JSON array, which is the argument
    // list of the call. "tutorial" is refused here because this harness configures no address for
    // it; AConfiguredTutorialOpensItsAddress sets one and the same key opens.
    const std::vector<Case> cases = {
        {"open_windows", {"control.exe"}, "Configuração não permitida."},
        {"open_windows", {"ms-settings:display"}, "Configuração não permitida."},
        {"open_windows", {"Display"}, "Configuração não permitida."},
        {"open_windows", {7}, "Configuração não permitida."},
        {"open_link", {"https://example.com/"}, "Link não permitido."},
        {"open_link", {"tutorial"}, "Link não permitido."},
        {"open_link", {"site"}, "Link não permitido."},
        {"open_link", {"game_minecraft"}, "Link não permitido."},
        {"ui_image", {"../x"}, "Imagem não permitida."},
        {"comparison_video", {"avi"}, "Formato inválido."},
        {"comparison_video", {"MP4"}, "Formato inválido."},
        {"process_rows", {4}, "Escolha 3, 5 ou 8 programas."},
        {"process_rows", {true}, "Escolha 3, 5 ou 8 programas."},
        {"process_rows", {"5"}, "Escolha 3, 5 ou 8 programas."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(h.call(c.request, c.args)), c.error) << c.request << " " << c.args;
    EXPECT_EQ(launches(h), Json::array()) << "nothing was opened";
}

TEST(GeneralRequests, EachSettingsPageOpensExactlyItsAddress) {
    BridgeHarness h;
    h.build();
    // The keys do not always resemble their address. "storage" leads to storagesense, while
    // "storage_sense" leads to storagepolicies, so swapping the two would look right and be wrong.
    const std::vector<std::pair<const char*, const char*>> pages = {
        {"startup", "ms-settings:startupapps"},
        {"storage", "ms-settings:storagesense"},
        {"apps", "ms-settings:appsfeatures"},
        {"graphics", "ms-settings:display-advancedgraphics"},
        {"captures", "ms-settings:gaming-gamedvr"},
        {"display", "ms-settings:display"},
        {"mouse", "ms-settings:mousetouchpad"},
        {"game_mode", "ms-settings:gaming-gamemode"},
        {"display_advanced", "ms-settings:display-advanced"},
        {"notifications", "ms-settings:notifications"},
        {"lock_screen", "ms-settings:lockscreen"},
        {"privacy", "ms-settings:privacy-general"},
        {"activity", "ms-settings:privacy-activityhistory"},
        {"updates", "ms-settings:windowsupdate-options"},
        {"network", "ms-settings:network-status"},
        {"colors", "ms-settings:colors"},
        {"taskbar", "ms-settings:taskbar"},
        {"background_apps", "ms-settings:privacy-backgroundapps"},
        {"location", "ms-settings:privacy-location"},
        {"delivery", "ms-settings:delivery-optimization"},
        {"recall", "ms-settings:privacy-recall"},
        {"optional_features", "ms-settings:optionalfeatures"},
        {"storage_sense", "ms-settings:storagepolicies"},
        {"power", "ms-settings:powersleep"},
        {"start", "ms-settings:personalization-start"},
        {"windows_update", "ms-settings:windowsupdate"},
    };
    for (const auto& [destination, uri] : pages) {
        EXPECT_EQ(data_of(h.call("open_windows", Json::array({destination}))), true) << destination;
        // The record is read again after each request, so back() belongs to the destination just
        // opened. The size check after the loop then rules out a request that opened something
        // extra before the right page.
        const Json opened = launches(h);
        ASSERT_FALSE(opened.empty());
        EXPECT_EQ(opened.back()["how"], "location") << destination;
        EXPECT_EQ(opened.back()["file"], uri) << destination;
        EXPECT_EQ(opened.back()["parameters"], "") << destination;
    }
    EXPECT_EQ(launches(h).size(), pages.size()) << "one opening each";

    EXPECT_EQ(data_of(h.call("open_logs")), true);
    EXPECT_EQ(launches(h).back()["file"], h.data_path("logs"));
}

// These destinations start programs instead of settings addresses, so the test compares the way of
// starting, the verb, the full path and the argument list as one row.
TEST(GeneralRequests, PanelsGoThroughTheirLaunchers) {
    BridgeHarness h;
    auto& fs = h.sim().fs();
    for (const char* program : {"SystemPropertiesProtection.exe", "cleanmgr.exe", "dfrgui.exe", "control.exe",
                                "UserAccountControlSettings.exe", "mmc.exe", "services.msc", "taskschd.msc"}) {
        const std::string path = std::string("C:\\Windows\\System32\\") + program;
        // Programs that the simulated machine already has are left alone, because create_exclusive
        // is meant for files that do not exist yet.
        if (fs.stat_nofollow(path).exists) continue;
        fs.create_directories(platform::path::parent(path));
        auto f = fs.create_exclusive(path);
        f->write("MZ");
        f->sync();
        f->close();
    }
    h.build();
    // Each row holds how, verb, file and arguments. Only restore_point uses the runas verb, which
    // asks Windows for elevation. The two .msc consoles are not started themselves: mmc.exe is,
    // with the full path of the console as its argument.
    const std::vector<std::pair<const char*, Json>> panels = {
        {"restore_point", {"shell", "runas", "C:\\Windows\\System32\\SystemPropertiesProtection.exe", Json::array()}},
        {"disk_cleanup", {"shell", "", "C:\\Windows\\System32\\cleanmgr.exe", Json::array()}},
        {"sound_communications", {"child", "", "C:\\Windows\\System32\\control.exe", {"mmsys.cpl,,3"}}},
        {"optimize_drives", {"child", "", "C:\\Windows\\System32\\dfrgui.exe", Json::array()}},
        {"uac", {"child", "", "C:\\Windows\\System32\\UserAccountControlSettings.exe", Json::array()}},
        {"folder_options", {"child", "", "C:\\Windows\\System32\\control.exe", {"folders"}}},
        {"services", {"child", "", "C:\\Windows\\System32\\mmc.exe", {"C:\\Windows\\System32\\services.msc"}}},
        {"scheduled_tasks",
         {"child", "", "C:\\Windows\\System32\\mmc.exe", {"C:\\Windows\\System32\\taskschd.msc"}}},
    };
    for (const auto& [destination, expected] : panels) {
        EXPECT_EQ(data_of(h.call("open_windows", Json::array({destination}))), true) << destination;
        const Json opened = launches(h).back();
        // The four fields are put in the same order as the expected rows, so a change to one order
        // needs the same change to the other.
        EXPECT_EQ(Json::array({opened["how"], opened["verb"], opened["file"], opened["arguments"]}), expected)
            << destination;
    }
    EXPECT_EQ(launches(h).size(), panels.size());
}

TEST(GeneralRequests, AConfiguredTutorialOpensItsAddress) {
    BridgeHarness h;
    h.options().media.tutorial_url = "https://velqora.example/tutorial";
    h.build();
    EXPECT_EQ(data_of(h.call("open_link", Json::array({"tutorial"}))), true);
    EXPECT_EQ(launches(h).back()["file"], "https://velqora.example/tutorial");
    // Json{"tutorial"} with braces is an array holding one string, not the string itself, which is
    // the shape the page expects for its list of links.
    EXPECT_EQ(data_of(h.call("bootstrap"))["links"], (Json{"tutorial"})) << "the page offers the link it can open";
}

TEST(GeneralRequests, ImagesComeFromTheWindowsTable) {
    BridgeHarness h;
    // The window supplies the images through this callback, which gets the identifier as raw JSON
    // and decides alone what is allowed. It refuses by throwing RefusalError, whose text comes
    // back as the error of the reply.
    h.options().media.image_data = [](const Json& id) -> std::string {
        if (id != "profile-gta") throw RefusalError("Imagem não permitida.");
        return "data:image/webp;base64,AAAA";
    };
    h.build();
    EXPECT_EQ(data_of(h.call("ui_image", Json::array({"profile-gta"}))), "data:image/webp;base64,AAAA");
    EXPECT_EQ(error_of(h.call("ui_image", Json::array({"../x"}))), "Imagem não permitida.");
}

TEST(GeneralRequests, OnboardingContextUsesOnlyWhatIsKept) {
    BridgeHarness h("home-notebook");
    auto& api = h.build();
    const Json before = data_of(h.call("onboarding_context"));
    // With nothing collected yet, tier and notebook are null, meaning unknown. A false for
    // notebook would wrongly claim that the machine is a desktop.
    EXPECT_EQ(before, (Json{{"pending", true}, {"classified", false}, {"tier", nullptr}, {"notebook", nullptr}}));
    EXPECT_FALSE(api.cached_system_state().has_value()) << "no scan started";

    // The support report collects and keeps the inventory and the machine state.
    ASSERT_TRUE(data_of(h.call("report")).is_string());
    const Json after = data_of(h.call("onboarding_context"));
    EXPECT_EQ(after["pending"], false);
    EXPECT_EQ(after["notebook"], true);
    EXPECT_TRUE(after["classified"].is_boolean());
    // Either outcome is accepted, but tier must agree with it: a string when the machine was
    // classified, null when it was not.
    if (after["classified"] == true) {
        EXPECT_TRUE(after["tier"].is_string());
    } else {
        EXPECT_TRUE(after["tier"].is_null());
    }
}

TEST(GeneralRequests, OnboardingContextDoesNotScan) {
    BridgeHarness h;
    // Counts the calls to the inventory. It is atomic so that the count stays sound should a scan
    // run on another thread.
    std::atomic<int> scans{0};
    h.options().analysis.inventory = [&scans](const CancelToken&) {
        ++scans;
        return Json::object();
    };
    h.build();
    EXPECT_EQ(data_of(h.call("onboarding_context"))["pending"], true);
    EXPECT_EQ(scans.load(), 0);
}

// Holds a scan halfway and asks for the context meanwhile. The order matters: start the report,
// wait until the scan is inside the gate, ask, and only then open the gate and join.
TEST(GeneralRequests, OnboardingContextAnswersWhileAScanRuns) {
    BridgeHarness h;
    Gate scan;
    h.options().analysis.inventory = [&scan](const CancelToken&) {
        scan.pass();
        return Json{{"cpu_name", "Ryzen 7 5800X"}};
    };
    h.build();
    // The checks up to join() use EXPECT on purpose to keep: an ASSERT that failed would return
    // from the test with the thread still joinable, and destroying such a std::thread ends the
    // whole process.
    std::thread report([&] { (void)h.call("report"); });
    scan.wait_entered();
    const Json during = data_of(h.call("onboarding_context"));
    EXPECT_FALSE(scan.opened_by_breaker()) << "the onboarding waited for the scan";
    EXPECT_EQ(during, (Json{{"pending", true}, {"classified", false}, {"tier", nullptr}, {"notebook", nullptr}}));
    // The gate must open before join(), since the report cannot finish while its inventory is
    // held.
    scan.open();
    report.join();
    EXPECT_EQ(data_of(h.call("onboarding_context"))["pending"], false) << "the kept inventory is used afterwards";
}

TEST(GeneralRequests, QuickDiagnosticFigures) {
    BridgeHarness h;
    auto& api = h.build();
    const Json first = data_of(h.call("guide_quick_diagnostic"));
    EXPECT_EQ(first["memory"]["total"], 33461235712ull);
    EXPECT_EQ(first["memory"]["available"], 19876544512ull);
    // The percentage is the used share, rounded to one decimal. In use are 13584691200 of
    // 33461235712 bytes, about 0.40598; times 1000 and rounded that is 406, and divided by 10 it
    // gives 40.6.
    EXPECT_DOUBLE_EQ(first["memory"]["percent"].get<double>(),
                     std::round((33461235712.0 - 19876544512.0) / 33461235712.0 * 1000.0) / 10.0);
    EXPECT_EQ(first["storage"], (Json{{"total", 1999317352448ull},
                                      {"free", 812345671680ull},
                                      {"used", 1999317352448ull - 812345671680ull}}));
    EXPECT_EQ(first["errors"], Json::array());
    EXPECT_FALSE(first.contains("optimization"));

    // A failed disk reading removes the storage key and adds a hint to errors. A failed memory
    // reading behaves differently: the memory key stays, with its three figures null, so the page
    // must handle both shapes.
    h.sim().arm_fault(fault("fail_read", "metrics:disk_usage:C:\\"));
    const Json failed = data_of(h.call("guide_quick_diagnostic"));
    EXPECT_FALSE(failed.contains("storage"));
    EXPECT_EQ(failed["errors"],
              Json::array({"Armazenamento não confirmado. Confira o disco em Atalhos do Windows → Armazenamento."}));
    h.sim().arm_fault(fault("fail_read", "metrics:memory"));
    const Json no_memory = data_of(h.call("guide_quick_diagnostic"));
    EXPECT_EQ(no_memory["memory"], (Json{{"total", nullptr}, {"available", nullptr}, {"percent", nullptr}}));
    // Storage is back, so the earlier disk fault did not last, and a memory failure does not take
    // the disk figures with it.
    EXPECT_TRUE(no_memory.contains("storage"));

    // The overview shows only while it is whole and younger than 30 s.
    api.set_overview_cache(Json{{"remaining", 4}, {"compatible", 12}, {"total", 300}});
    EXPECT_EQ(data_of(h.call("guide_quick_diagnostic"))["optimization"], (Json{{"remaining", 4}, {"compatible", 12}}));
    h.advance_clock(31.0);
    EXPECT_FALSE(data_of(h.call("guide_quick_diagnostic")).contains("optimization"));
    // Storing an overview again makes it fresh after the clock moved 31 s. Its figures have the
    // wrong type, 4.0 being no integer and true no number, so both are dropped. The result is an
    // empty object, unlike the missing key of an expired or partial overview.
    api.set_overview_cache(Json{{"remaining", 4.0}, {"compatible", true}});
    EXPECT_EQ(data_of(h.call("guide_quick_diagnostic"))["optimization"], Json::object());
    api.set_overview_cache(Json{{"remaining", 4}, {"compatible", 12}, {"partial", true}});
    EXPECT_FALSE(data_of(h.call("guide_quick_diagnostic")).contains("optimization"));
    EXPECT_EQ(api.overview_generation(), 0u) << "a read-only request leaves the overview valid";
}

TEST(GeneralRequests, ReportRefusesAtOnceWhileADiagnosisReadRuns) {
    BridgeHarness h;
    auto& api = h.build();
    {
        // The guard lives only inside this block. The request comes while it is held, so a report
        // that waited for the lock instead of refusing would never return. Once the block ends,
        // the same request succeeds.
        const auto held = api.try_diagnosis_read();
        ASSERT_TRUE(held.owns_lock());
        EXPECT_EQ(error_of(h.call("report")), "Aguarde a leitura do diagnóstico terminar.");
    }
    const std::string text = data_of(h.call("report")).get<std::string>();
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with the build label and version.
    EXPECT_EQ(text.rfind(std::string(config::BUILD_LABEL) + " " + std::string(config::APP_VERSION), 0), 0u) << text;
    EXPECT_EQ(text.find("ÚLTIMA RESTAURAÇÃO AO SAIR"), std::string::npos);
}

// The section about the last exit appears only when that exit left something unresolved, and then
// it closes the report. A clean exit adds nothing, not even the heading.
TEST(GeneralRequests, ReportEndsWithAnUnresolvedLastExit) {
    BridgeHarness h;
    auto& api = h.build();
    namespace report = services::exit_restore_report;
    const Json rows = Json::array({Json{{"title", "Plano de energia"}, {"status", "failed"}, {"message", "Falhou."}}});
    const Json last = report::build_report(rows, std::nullopt, false, true, "2026-01-01T00:00:00+00:00");
    ASSERT_EQ(last["unresolved"], true);
    // Saved after the api was built, so the report has to read the file when it is asked for.
    report::save_report(api.platform(), h.data_path(report::REPORT_FILE), last);
    const std::string text = data_of(h.call("report")).get<std::string>();
    const std::string tail = "\n\nÚLTIMA RESTAURAÇÃO AO SAIR\n" + last["message"].get<std::string>();
    // Must stop the test on failure: with a shorter text the subtraction below would wrap to a
    // huge position and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    // Replaces the unresolved report in the same file. The heading must then disappear, which
    // shows that the earlier text was not kept.
    const Json clean = report::build_report(Json::array(), Json{{"power", nullptr}, {"settings", Json::array()}},
                                            false, false, "2026-01-01T00:00:00+00:00");
    report::save_report(api.platform(), h.data_path(report::REPORT_FILE), clean);
    EXPECT_EQ(data_of(h.call("report")).get<std::string>().find("ÚLTIMA RESTAURAÇÃO"), std::string::npos);
}

TEST(GeneralRequests, DemonstrationVideoAsData) {
    BridgeHarness h;
    const auto assets = h.host_path("install-assets");
    std::filesystem::create_directories(assets / "videos");
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the request reads it.
    std::ofstream(assets / "videos" / "antes-depois.mp4") << "mp4!";
    h.options().assets_dir = assets.string();
    h.build();
    // With no argument the request takes mp4. The four bytes "mp4!" encode as "bXA0" for the first
    // three and "IQ==" for the last, padded.
    EXPECT_EQ(data_of(h.call("comparison_video")), (Json{{"mime", "video/mp4"}, {"base64", "bXA0IQ=="}}));
    EXPECT_EQ(error_of(h.call("comparison_video", Json::array({"webm"}))), "Arquivo da demonstração ausente ou inválido.");
    // The link points to a perfectly readable video, yet gets the same refusal as the absent file:
    // a link in the assets folder is not followed.
    std::filesystem::create_symlink(assets / "videos" / "antes-depois.mp4", assets / "videos" / "antes-depois.webm");
    EXPECT_EQ(error_of(h.call("comparison_video", Json::array({"webm"}))), "Arquivo da demonstração ausente ou inválido.");
}

TEST(GeneralRequests, AdjustmentReferenceOpensOnlyItsOwnSources) {
    const std::string prefix(services::adjustment_reference::allowed_prefix());
    ASSERT_FALSE(prefix.empty()) << "the test build names the allowed prefix";
    BridgeHarness h;
    const auto assets = h.host_path("install-assets");
    std::filesystem::create_directories(assets);
    // Two entries share the id power_plan to show that the first one wins, and "outside" has a
    // source beyond the allowed prefix. The whole document is still returned as it is; the prefix
    // is checked only when a source is opened.
    const Json document = {
        {"settings", Json::array({{{"id", "power_plan"}, {"source", prefix + "energia/plano.md"}},
                                  {{"id", "power_plan"}, {"source", prefix + "segundo.md"}},
                                  {{"id", "outside"}, {"source", "https://example.com/x.md"}}})},
        {"schema", 1}};
    std::ofstream(assets / "tweak-reference.json") << document.dump();
    h.options().assets_dir = assets.string();
    h.build();

    EXPECT_EQ(data_of(h.call("adjustment_reference")), document);
    EXPECT_EQ(data_of(h.call("open_adjustment_reference", Json::array({"power_plan"}))), true);
    ASSERT_EQ(launches(h).size(), 1u);
    EXPECT_EQ(launches(h).back()["how"], "location");
    EXPECT_EQ(launches(h).back()["file"], prefix + "energia/plano.md") << "the first entry of the id";

    struct Case {
        Json identity;
        const char* error;
    };
    // The three messages separate three causes: a known id whose source is not allowed, an id that
    // is not in the document, and an argument that is not a string. The array holding a valid id
    // shows that it is not unpacked.
    const Case refused[] = {
        {"outside", "Origem não permitida."},
        {"nothing", "Referência não permitida."},
        {7, "Referência inválida."},
        {Json::array({"power_plan"}), "Referência inválida."},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(error_of(h.call("open_adjustment_reference", Json::array({c.identity}))), c.error) << c.identity;
    }
    EXPECT_EQ(launches(h).size(), 1u) << "a refusal opens nothing";

    // The document was served a moment ago, so a failure after its removal shows that it is read
    // again for each request. The reply is the generic failure, not a refusal with its own text.
    std::filesystem::remove(assets / "tweak-reference.json");
    EXPECT_EQ(h.call("adjustment_reference"), envelope::generic_failure()) << "a missing file";
    EXPECT_EQ(launches(h).size(), 1u);
}

// The catalogue this tree ships: distinct identities, and every source opens under the test
// build's prefix.
TEST(GeneralRequests, ShippedAdjustmentReferenceOpensEveryEntry) {
    BridgeHarness h;
    h.options().assets_dir = std::string(VELQORA_SOURCE_DIR) + "/assets";
    h.build();
    const Json settings = data_of(h.call("adjustment_reference"))["settings"];
    ASSERT_FALSE(settings.empty());
    // Ids must be distinct because opening picks the first entry with the id: a repeated one would
    // leave the later source out of reach. The comparison with the entry's own source below would
    // notice that too.
    std::set<std::string> seen;
    for (const auto& entry : settings) {
        const std::string id = entry["id"].get<std::string>();
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
        EXPECT_EQ(data_of(h.call("open_adjustment_reference", Json::array({id}))), true) << id;
        EXPECT_EQ(launches(h).back()["file"], entry["source"]) << id;
    }
}

TEST(GeneralRequests, SmallAnswers) {
    BridgeHarness h;
    h.build();
    EXPECT_EQ(data_of(h.call("restart_status")),
              (Json{{"required", false}, {"count", 0}, {"restoration", false},
                    {"message", "Nenhuma reinicialização pendente confirmada."}}));
    const Json size = data_of(h.call("installation"));
    EXPECT_TRUE(size["label"].is_string());
    EXPECT_TRUE(size["bytes"].is_number_unsigned() || size["bytes"].is_number_integer());
    // Memory that was not measured is reported as null and marked partial, so the page cannot
    // mistake it for a use of zero bytes.
    EXPECT_EQ(size["ram_bytes"], nullptr);
    EXPECT_EQ(size["ram_partial"], true);
    EXPECT_EQ(size["ram_uss_bytes"], nullptr);
    EXPECT_EQ(size["ram_uss_partial"], true);
    EXPECT_EQ(data_of(h.call("discord_stats"))["available"], false) << "no invite link in this build";
}

}  // namespace
}  // namespace velqora::testing
