// The PC analysis through the bridge, as the page calls it: the power-plan rules over the machine
// images and a mains fault, the refusals and what they leave of the review, the load sampled once
// for two analyses, the optional session and service rows, the partial analysis when every read
// fails, and another plan offered through preview_plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_harness.hpp"
#include "log_capture.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/services/analysis/control_catalog.hpp"
#include "velqora/services/discovery/game_installations.hpp"
#include "velqora/services/analysis/pc_analysis.hpp"
#include "velqora/services/diagnostics/load_evidence.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/tuning/user_adjustments.hpp"
#include "velqora/platform/sim/tools.hpp"

namespace velqora::testing {
namespace {

namespace diag = services::diagnosis;
namespace pca = services::pc_analysis;

const std::string BALANCED(diag::GUID_BALANCED);
const std::string HIGH(diag::GUID_HIGH_PERFORMANCE);
const std::string SAVER(diag::GUID_POWER_SAVER);
const std::string ULTIMATE(diag::GUID_ULTIMATE);

// The count defaults to one, so a test that needs the same failure twice arms it twice, while the
// mains cases below pass 100 to keep the status unreadable through a whole analysis.
platform::sim::Fault fault(const char* kind, const char* target, int count = 1) {
    platform::sim::Fault f;
    f.kind = kind;
    f.target = target;
    f.count = count;
    return f;
}

// The three arguments are positional and null stands for one that was not chosen. They are Json
// and not strings so that a test can also send a number or a boolean, as the refusal table does.
Json analyze(BridgeHarness& h, Json profile = nullptr, Json game = nullptr, Json work = nullptr) {
    return h.call("analyze", Json::array({std::move(profile), std::move(game), std::move(work)}));
}

// Machine changes of the power section.
void set_power(BridgeHarness& h, const std::string& active, const char* source = nullptr) {
    // Without a source the image's own one stays in force. The notebook case relies on this: it
    // sets only the plan and still expects the machine to be on battery.
    h.sim().update_state([&](Json& s) {
        s["power"]["active_plan"] = active;
        if (source) s["power"]["source"] = source;
        return true;
    });
}

// The new plan joins the list but is not made active, so a caller that wants it in use follows
// with set_power().
void add_plan(BridgeHarness& h, const std::string& guid, const char* name) {
    h.sim().update_state([&](Json& s) {
        s["power"]["plans"].push_back(Json{{"guid", guid}, {"name", name}, {"names", {{"pt-BR", name}}}});
        return true;
    });
}

// Rebuilds the list without the given plan and leaves active_plan alone. Its caller first makes
// another plan active, so the machine is not left pointing at the one removed.
void drop_plan(BridgeHarness& h, const std::string& guid) {
    h.sim().update_state([&](Json& s) {
        Json kept = Json::array();
        for (const auto& plan : s["power"]["plans"]) {
            if (plan["guid"] != guid) kept.push_back(plan);
        }
        s["power"]["plans"] = kept;
        return true;
    });
}

// The machine's own load evidence, without the pauses between its samples.
void quick_load(BridgeHarness& h) {
    // Must be called before build(), as the test below does. The lambda keeps a reference to the
    // harness and reaches the simulated metrics and clock when the analysis calls it; the third
    // argument, an empty function, takes the place of the wait between samples.
    h.options().analysis.load = [&h](const std::function<bool()>& cancelled) {
        const services::load_evidence::LoadEvidence evidence(h.sim().metrics(), h.sim().clock(), [](double) {});
        return evidence.analyze(cancelled);
    };
}

TEST(AnalysisPowerPlan, TheSixRulesOverTheImagesAndTheMainsFault) {
    // The plugged value has three states: true on mains, false on battery and null when the power
    // status cannot be read. The reason is compared for each case, so two cases that both offer
    // nothing are still told apart.
    struct Case {
        const char* what;
        const char* image;
        std::function<void(BridgeHarness&)> setup;
        bool offers_balanced;
        const char* reason;
        Json plugged;
    };
    const Case cases[] = {
        {"Ultimate on mains is kept", "gaming-desktop", [](BridgeHarness&) {}, false, pca::REASON_CURRENT_KEPT, true},
        {"High performance on mains is kept", "gaming-desktop", [](BridgeHarness& h) { set_power(h, HIGH); }, false,
         pca::REASON_CURRENT_KEPT, true},
        {"High performance on battery: Balanced offered", "gaming-desktop",
         [](BridgeHarness& h) { set_power(h, HIGH, "dc"); }, true, pca::REASON_OFFER_BALANCED, false},
        {"Power saver on mains: Balanced offered", "gaming-desktop", [](BridgeHarness& h) { set_power(h, SAVER); },
         true, pca::REASON_OFFER_BALANCED, true},
        {"Power saver on battery is kept", "gaming-desktop", [](BridgeHarness& h) { set_power(h, SAVER, "dc"); },
         false, pca::REASON_SAVER_KEPT, false},
        {"Balanced on mains", "enterprise-workstation", [](BridgeHarness&) {}, false, pca::REASON_CURRENT_KEPT, true},
        {"Balanced on battery", "home-notebook", [](BridgeHarness&) {}, false, pca::REASON_BALANCED_ACTIVE, false},
        {"High performance on the notebook's battery", "home-notebook",
         [](BridgeHarness& h) {
             // The plan is put in the list before it is made active, so the active plan is one the
             // machine has. No source is given, and the expected false comes from the notebook
             // image.
             add_plan(h, HIGH, "Alto desempenho");
             set_power(h, HIGH);
         },
         true, pca::REASON_OFFER_BALANCED, false},
        {"mains unknown with Ultimate: Balanced offered", "gaming-desktop",
         [](BridgeHarness& h) { h.sim().arm_fault(fault("fail_read", "power:status", 100)); }, true,
         pca::REASON_OFFER_BALANCED, nullptr},
        {"mains unknown with Balanced", "enterprise-workstation",
         [](BridgeHarness& h) { h.sim().arm_fault(fault("fail_read", "power:status", 100)); }, false,
         pca::REASON_BALANCED_ACTIVE, nullptr},
        {"mains unknown with Power saver is kept", "enterprise-workstation",
         [](BridgeHarness& h) {
             // Power saver is set before the fault is armed, leaving the plan readable and only
             // the mains unknown. Unlike Ultimate with unknown mains, this plan is kept.
             set_power(h, SAVER);
             h.sim().arm_fault(fault("fail_read", "power:status", 100));
         },
         false, pca::REASON_SAVER_KEPT, nullptr},
        {"no Balanced plan", "gaming-desktop",
         [](BridgeHarness& h) {
             // High performance on battery would normally bring an offer of Balanced. Removing
             // that plan leaves nothing to offer, which must give its own reason and no preview.
             set_power(h, HIGH, "dc");
             drop_plan(h, BALANCED);
         },
         false, pca::REASON_NO_BALANCED, false},
        {"a pending switch comes first", "gaming-desktop",
         [](BridgeHarness& h) {
             // The order matters: the preview starts from High performance, and apply() then
             // leaves the switch to Power saver pending. Nothing closes it before the analysis, so
             // the pending reason must win over the rules for plan and mains.
             set_power(h, HIGH, "dc");
             h.api().power().apply(h.api().power().preview(Json(SAVER)));
         },
         false, pca::REASON_PENDING, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new harness, so faults, plans and pending switches do not carry over.
        // The load seam goes in before build(), while setup runs after it because the pending case
        // needs h.api().
        BridgeHarness h(c.image);
        quick_load(h);
        h.build();
        c.setup(h);
        const Json data = data_of(analyze(h, "competitive"));
        EXPECT_EQ(data["reason"], c.reason);
        EXPECT_EQ(data["state"]["plugged"], c.plugged);
        auto& offers = h.api().offers();
        if (c.offers_balanced) {
            ASSERT_TRUE(data["preview"].is_object());
            EXPECT_EQ(data["preview"]["after"], BALANCED);
            EXPECT_EQ(data["preview"]["after_name"], "Equilibrado");
            // The first key is checked because Json here keeps insertion order, and the id is
            // expected to lead the object.
            EXPECT_EQ(data["preview"].begin().key(), "id");
            // The reply and the stored offer must agree on the id and on the target plan. value_or
            // turns a missing offer into an ordinary mismatch instead of an exception.
            EXPECT_EQ(data["preview"]["id"], offers.preview_id.value_or(""));
            EXPECT_EQ(offers.preview.value_or(Json())["after"], BALANCED);
        } else {
            EXPECT_TRUE(data["preview"].is_null());
            EXPECT_FALSE(offers.preview_id.has_value());
            EXPECT_FALSE(offers.preview.has_value());
        }
        // The analysis changes no plan.
        EXPECT_EQ(h.sim().read_state()["power"]["active_plan"], data["state"]["current"]);
    }
}

TEST(AnalysisPowerPlan, AnUnreadablePowerStateGivesItsTextAndTheRowsAreStillAnalysed) {
    BridgeHarness h;
    h.build();
    // This fault is used up by the analysis. It is armed again below so that the direct inspect()
    // call fails in the same way and supplies the text the reason must repeat.
    h.sim().arm_fault(fault("time_out", "powercfg.exe"));
    const Json data = data_of(analyze(h));
    h.sim().arm_fault(fault("time_out", "powercfg.exe"));
    // Stays empty if inspect() does not throw an AdjustmentError, and the assertion after the
    // block then ends the test before an empty text could be compared.
    std::string refusal;
    try {
        h.api().power().inspect();
    } catch (const AdjustmentError& e) {
        refusal = e.what();
    }
    ASSERT_FALSE(refusal.empty());
    EXPECT_EQ(data["reason"], refusal);
    EXPECT_EQ(data["state"], pca::unreadable_power_state());
    EXPECT_TRUE(data["preview"].is_null());
    EXPECT_FALSE(h.api().offers().preview_id.has_value());
    EXPECT_EQ(data["diagnostic"]["plans"], Json::object());
    bool windows_row = false;
    // One known Windows row is enough to show that the failed power read did not take the settings
    // with it; the settings_id below shows they can still be referred to.
    for (const auto& row : data["settings"]) windows_row = windows_row || row["id"] == "window_animation";
    EXPECT_TRUE(windows_row);
    EXPECT_TRUE(data["settings_id"].is_string());
}

// ---- refusals and the review ----

class AnalysisReview : public ::testing::Test {
protected:
    // The harness is only constructed here. Each test calls build() before it uses open_review(),
    // which needs the bridge running.
    AnalysisReview() : h("gaming-desktop") {}

    // An open review with a power-plan offer (High performance on battery).
    Json open_review() {
        // High performance on battery is the combination that yields an offer, so both settings_id
        // and preview id exist for the tests to follow.
        set_power(h, HIGH, "dc");
        const Json data = data_of(analyze(h, "competitive"));
        EXPECT_TRUE(data["preview"].is_object());
        return data;
    }

    BridgeHarness h;
};

TEST_F(AnalysisReview, RefusalsKeepTheReviewButDropTheInstalledGamesBatch) {
    h.build();
    struct Case {
        Json profile;
        Json game;
        Json work;
        std::string error;
    };
    // The rows cover separate checks: a profile the game does not allow, a retired game, an
    // unknown or non-text game, a game that is not installed, and a work program with the wrong
    // profile or beside a game. "Competitive" shows that profile ids are matched with their case.
    const Case cases[] = {
        {"competitive", "minecraft", nullptr, "Perfil do jogo inválido."},
        {"story", "palworld", nullptr, "Jogo retirado do catálogo. Ajustes anteriores continuam em Restauração."},
        {"balanced", "roblox", nullptr, "Jogo retirado do catálogo. Ajustes anteriores continuam em Restauração."},
        {"competitive", "nao-existe", nullptr, "Jogo não reconhecido."},
        {"competitive", "bedrock", nullptr, "Jogo não reconhecido."},
        {"competitive", 7, nullptr, "Jogo não reconhecido."},
        // Found nowhere on the image by a complete scan.
        {"balanced", "minecraft", nullptr,
         "Não encontramos Minecraft Java instalado neste computador. Instale o jogo e abra uma vez antes de otimizar."},
        {"competitive", "rocket", nullptr,
         "Não encontramos Rocket League instalado neste computador. Instale o jogo e abra uma vez antes de otimizar."},
        {"work", nullptr, "vscode", "Programa de trabalho não reconhecido."},
        {"competitive", nullptr, "vscode", "Programa de trabalho não reconhecido."},
        {"work", "minecraft", "obs", "Programa de trabalho não reconhecido."},
        {"Competitive", nullptr, nullptr, "Perfil não reconhecido. Nenhuma alteração foi feita."},
        {true, nullptr, nullptr, "Perfil não reconhecido. Nenhuma alteração foi feita."},
    };
    // Opened once, before the loop. Each refusal is compared with these same ids, so a single one
    // that replaced them would also fail the cases after it.
    const Json first = open_review();
    auto& offers = h.api().offers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Put back for each case because the refusal before it has already cleared it; otherwise
        // only the first case would prove anything.
        offers.installed_game_batch = Json{{"id", "lote"}};
        EXPECT_EQ(error_of(analyze(h, c.profile, c.game, c.work)), c.error);
        EXPECT_FALSE(offers.installed_game_batch.has_value());
        EXPECT_EQ(offers.settings_id.value_or(""), first["settings_id"]);
        EXPECT_EQ(offers.preview_id.value_or(""), first["preview"]["id"]);
    }
}

TEST_F(AnalysisReview, AnAnalysisPastItsChecksReplacesTokenAndOfferEvenWhenItFailsLater) {
    h.build();
    const Json first = open_review();
    auto& offers = h.api().offers();
    // On mains High performance is kept and brings no offer. An offer id still present after the
    // second analysis could therefore only be the old one.
    set_power(h, HIGH, "ac");
    const Json second = data_of(analyze(h, "gaming"));
    EXPECT_NE(second["settings_id"], first["settings_id"]);
    EXPECT_EQ(offers.settings_id.value_or(""), second["settings_id"]);
    EXPECT_TRUE(second["preview"].is_null());
    EXPECT_FALSE(offers.preview_id.has_value());
    EXPECT_EQ(offers.analysis_profile_id.value_or(""), "gaming");

    // A journal that cannot be read ends the Windows analysis after the review and the offer were
    // dropped (on mains, no new offer is made).
    open_review();
    // open_review() above has to run while the journal is readable, since it asserts a successful
    // reply. Going to mains and breaking the file come after it, so both ids exist beforehand and
    // their absence later shows they were dropped.
    set_power(h, HIGH, "ac");
    h.write_data_file("user_adjustments.json", "{ não é json");
    const Json failed = analyze(h, "competitive");
    EXPECT_EQ(failed["ok"], false);
    EXPECT_FALSE(offers.settings_id.has_value());
    EXPECT_FALSE(offers.preview_id.has_value());
    // The unreadable journal must keep its bytes: a failed analysis may not replace it with an
    // empty one and lose the records of earlier adjustments.
    EXPECT_EQ(h.read_data_file("user_adjustments.json").value_or(""), "{ não é json");
}

// The bridge's own detection confirms the image's Counter-Strike 2 (its Steam library); OBS
// streams on this machine, so the plan keeps the stream's pages protected.
TEST_F(AnalysisReview, AGameTheImageHoldsIsConfirmedByTheDetection) {
    h.build();
    const Json data = data_of(analyze(h, "competitive", "cs2"));
    // The whole reply is printed on failure, since a missing task plan alone would not tell
    // whether detection or a later step was the cause.
    ASSERT_TRUE(data["task_plan"].is_object()) << data.dump();
    EXPECT_EQ(data["task_plan"]["game"], "cs2");
    EXPECT_EQ(data["task_plan"]["preserved"].back(), "Câmera, microfone, captura e páginas da transmissão protegidos.");
    EXPECT_EQ(h.api().offers().optimization_game.value_or(""), "cs2");
    // Ties the answer to the detection: the game is also held among the located installations, so
    // its task plan did not come from the requested name alone.
    EXPECT_EQ(h.api().game_installations().locations().count("cs2"), 1u);
}

TEST_F(AnalysisReview, TheReplyInItsOrderWithTheRowsMarksAndTheSummary) {
    h.build();
    const Json data = data_of(analyze(h, "competitive"));
    // Collected in the order in which Json yields them, so the comparison covers the order of the
    // fields as well as their presence.
    std::vector<std::string> keys;
    for (const auto& item : data.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"point_confirmed", "state", "preview", "reason", "profile_complete",
                                              "automatic_plan", "settings", "settings_id", "profile", "diagnostic",
                                              "profile_analysis", "work_program", "work_extras", "hardware_profile",
                                              "task_plan", "settings_summary"}));
    EXPECT_EQ(data["point_confirmed"], false);
    EXPECT_EQ(data["settings_id"].get<std::string>().size(), 32u);
    // The bridge's own load evidence: three samples of this machine.
    EXPECT_EQ(data["profile_analysis"]["samples"], 3);
    EXPECT_EQ(h.api().offers().settings_offer.value_or(Json()), data["settings"]);
    EXPECT_EQ(data["profile"]["title"], "Competitivo / FPS");
    EXPECT_EQ(data["profile_analysis"]["id"], "competitive");
    EXPECT_EQ(data["diagnostic"]["family"], "Windows 11");
    // OBS streams on this machine.
    EXPECT_EQ(data["diagnostic"]["live_active"], true);
    EXPECT_EQ(data["diagnostic"]["capture_confirmed"], true);
    // The tier record with the storage summary of the inventory (a mixed SSD and HDD machine);
    // a plain profile analysis keeps the profile's own record, whose storage is not confirmed.
    Json tier = data["hardware_profile"];
    // Both records are copies, so erasing storage leaves the reply intact. With that one field
    // gone the two must be equal; its differing values, unknown and mixed, are checked separately.
    Json own = data["profile_analysis"]["hardware"];
    EXPECT_EQ(own["storage"]["tier"], "unknown");
    tier.erase("storage");
    own.erase("storage");
    EXPECT_EQ(own, tier);
    EXPECT_EQ(data["hardware_profile"]["storage"]["tier"], "mixed");
    EXPECT_EQ(data["hardware_profile"]["tier"], "medio");

    // The summary is counted again from the rows of the reply, so the numbers shown and the rows
    // shown cannot drift apart. Recommended rows are also ready ones: a ready row in the automatic
    // plan adds one to both counters.
    std::size_t ready = 0, recommended = 0, already = 0, unavailable = 0, pending = 0, manual = 0;
    const Json& selected = data["automatic_plan"]["selected"];
    for (const auto& row : data["settings"]) {
        const std::string id = row["id"];
        // rfind with position 0 can match only at the start, which makes it a prefix test. Rows of
        // these two groups have no diagnostic_context, and the condition below leaves them out so
        // that the check meets only the rows the analysis added itself.
        const bool optional_row = id.rfind("session:", 0) == 0 || id.rfind("service:", 0) == 0;
        if (!optional_row && !row.contains("diagnostic_context")) {
            // Rows the analysis appended keep their own fields.
            EXPECT_EQ(row["optional"], true) << id;
        }
        if (row.contains("diagnostic_context")) {
            EXPECT_EQ(row["diagnostic_context"], "Windows 11") << id;
        }
        const std::string status = row["status"];
        // The comparison adds 0 or 1. A status outside these five would be counted nowhere.
        ready += status == "ready";
        // "Recomendados" counts what the page shows preselected.
        recommended += status == "ready" && std::find(selected.begin(), selected.end(), row["id"]) != selected.end();
        already += status == "already";
        unavailable += status == "unavailable";
        pending += status == "pending";
        manual += status == "manual";
    }
    EXPECT_EQ(data["settings_summary"],
              (Json{{"catalog", services::control_catalog::analysis_rows()}, {"ready", ready}, {"recommended", recommended},
                    {"already", already}, {"unavailable", unavailable}, {"pending", pending}, {"manual", manual}}));
    // The catalogue number comes from control_catalog and not from this machine, so it may exceed
    // the rows in the reply but must not fall below them.
    EXPECT_GE(data["settings_summary"]["catalog"].get<std::size_t>(), data["settings"].size())
        << "the catalogue count covers every row the analysis shows";
    // The plan selects only ready rows of the review.
    for (const auto& id : data["automatic_plan"]["selected"]) {
        // Checks the selection in the other direction from the counters: an id that matches no
        // row, or one whose row is not ready, fails here, while the count above would just miss
        // it.
        bool found = false;
        for (const auto& row : data["settings"]) found = found || (row["id"] == id && row["status"] == "ready");
        EXPECT_TRUE(found) << id;
    }
}

// ---- load evidence and the optional rows ----

struct CountingLoad {
    // Raised on the worker thread that samples and read by the test, hence atomic. The other
    // fields are plain and are looked at after the analysis has answered.
    std::atomic<int> samples{0};
    std::string thread;
    // Starts as true so that the later EXPECT_FALSE passes only if the sampler ran and was told
    // that nothing had been cancelled.
    bool cancelled_at_start = true;
    bool fail = false;
};

class AnalysisSourcesTest : public ::testing::Test {
protected:
    // Installs both seams but does not build, leaving each test free to add its own options first,
    // as the game test does with game_installation.
    AnalysisSourcesTest() : h("home-notebook") {
        h.options().analysis.load = [this](const std::function<bool()>& cancelled) {
            load.thread = logging::current_thread_name();
            load.cancelled_at_start = cancelled();
            // Counted before the possible throw, so a failed attempt shows up in the total as
            // well.
            ++load.samples;
            if (load.fail) throw AdjustmentError("Análise cancelada.");
            return Json{{"samples", 3}, {"cpu_percent", 12.5}, {"ram_percent", 60.0}, {"ram_pressure", false}};
        };
        // The session row arrives as recommended and enabled by default, on purpose: a later test
        // expects both to be false in the reply, which proves the analysis overrides what the
        // source claims.
        h.options().analysis.session_rows = [] {
            return Json::array({
                Json{{"id", "session:core_parking"}, {"title", "Núcleos"}, {"status", "ready"}, {"recommended", true},
                     {"default_enabled", true}},
                Json{{"id", "service:SysMain"}, {"title", "SysMain"}, {"status", "ready"}, {"optional", true},
                     {"manual_only", true}, {"requires_admin", true}, {"recommended", false}, {"default_enabled", false}},
            });
        };
    }

    // Declared before h so that it is destroyed after it. The callbacks held by the harness point
    // at this object, which therefore outlives them.
    CountingLoad load;
    BridgeHarness h;
};

TEST_F(AnalysisSourcesTest, TwoProfileAnalysesTenSecondsApartSampleTheLoadOnce) {
    h.build();
    // Timeline of the test: sampled at 0 s, reused at 10 s, sampled again at 35 s because the
    // evidence is then older than 30 s, and attempted once more at 66 s, where it fails.
    data_of(analyze(h, "balanced"));
    EXPECT_EQ(load.samples, 1);
    EXPECT_EQ(load.thread, "velqora-maintenance");
    EXPECT_FALSE(load.cancelled_at_start);
    h.advance_clock(10);
    const Json second = data_of(analyze(h, "story"));
    EXPECT_EQ(load.samples, 1);
    EXPECT_EQ(second["profile_analysis"]["samples"], 3);
    h.advance_clock(25);
    data_of(analyze(h, "story"));
    EXPECT_EQ(load.samples, 2) << "older than 30 s: sampled again";

    // A failed sampling gives no evidence and keeps the last one for its own 30 s.
    h.advance_clock(31);
    // By now the last good sample is 31 s old, so the analysis has to try again instead of reusing
    // it. The failure does not end the analysis: the reply is still good, with 0 samples.
    load.fail = true;
    // Created before the call whose log lines it has to catch.
    LogCapture log;
    const Json failed = data_of(analyze(h, "story"));
    EXPECT_EQ(load.samples, 3);
    EXPECT_EQ(failed["profile_analysis"]["samples"], 0);
    bool logged = false;
    for (const auto& line : log.lines()) {
        logged = logged || (line.logger == "velqora.web" && line.level == spdlog::level::err &&
                            line.message.rfind("Amostras de carga indisponíveis", 0) == 0);
    }
    EXPECT_TRUE(logged);
    load.fail = false;
    // The clock has not moved since the failure, yet the count rises to 4: a failed attempt is not
    // remembered as an answer.
    data_of(analyze(h, "story"));
    EXPECT_EQ(load.samples, 4);
}

// Inside one analysis every helper's answer is read once; the next analysis asks again.
TEST(AnalysisHelpers, EachHelperRunsOncePerAnalysisAndAgainInTheNextOne) {
    BridgeHarness h("gaming-desktop");
    h.build();
    // Counts from the start of the simulated machine, not for one analysis, so the second reading
    // below contains the first. That is why the later expectations are doubled.
    const auto runs = [&]() {
        std::map<std::string, int> counted;
        for (const auto& what : h.sim().started_programs()) ++counted[what];
        return counted;
    };
    // Each powercfg command line, whichever of the analysis's threads (the plan's, the Windows
    // rows') asks for it.
    std::mutex commands_mutex;
    std::map<std::vector<std::string>, int> commands;
    // The built-in handler is looked up first so that the wrapper can pass each call on to it. The
    // analysis gets the usual answers while the test records the arguments.
    const platform::sim::ToolHandler* powercfg = platform::sim::builtin_tools().find("powercfg.exe");
    ASSERT_NE(powercfg, nullptr);
    h.sim().add_tool("powercfg.exe", [&, powercfg](platform::sim::SimContext& context, const platform::SpawnRequest& r) {
        {
            // The inner block releases the lock before the handler runs; threads wait for each
            // other only while they update the map.
            const std::lock_guard lock(commands_mutex);
            ++commands[r.arguments];
        }
        return (*powercfg)(context, r);
    });
    data_of(analyze(h, "competitive"));
    const auto first = runs();
    EXPECT_EQ(first.at("script:machine_experiments.display_controllers"), 1);
    // Scripts are compared by name alone. powercfg.exe is skipped because one analysis runs it
    // with different arguments, which the recorded command lines tell apart below.
    for (const auto& [what, count] : first) {
        if (what.rfind("script:", 0) == 0) {
            EXPECT_EQ(count, 1) << what;
        }
    }
    // powercfg /list and /getactivescheme serve the plan's state, the Balanced preview and the
    // Windows rows alike.
    ASSERT_FALSE(commands.empty());
    for (const auto& [arguments, count] : commands) {
        std::string line;
        for (const auto& a : arguments) line += " " + a;
        EXPECT_EQ(count, 1) << "powercfg" << line;
    }
    // One second past the 30 s for which device answers are carried over. Without the advance,
    // display_controllers would still stand at 1 after the second analysis.
    h.advance_clock(31);
    data_of(analyze(h, "competitive"));
    const auto second = runs();
    EXPECT_EQ(second.at("script:machine_experiments.display_controllers"), 2);
    EXPECT_EQ(second.at("powercfg.exe"), 2 * first.at("powercfg.exe"));
}

// A game reaches its task plan once its installation is confirmed (here through the seam); a
// general analysis of the same profile has none.
TEST_F(AnalysisSourcesTest, AGameAnalysisAnswersItsTaskPlan) {
    std::vector<std::string> confirmed;
    bool refuse = false;
    // Takes the place of the real detection. It records each game it is asked about and confirms
    // by returning; refusal is an exception, switched on later through the captured flag.
    h.options().analysis.game_installation = [&](const std::string& game) {
        confirmed.push_back(game);
        if (refuse) throw AdjustmentError("Instalação não confirmada.");
    };
    h.build();
    const Json general = data_of(analyze(h, "competitive"));
    EXPECT_TRUE(general["task_plan"].is_null());
    EXPECT_EQ(general["profile_analysis"]["summary"], "Interface direta para manter o foco na partida.");
    // An analysis without a game must not ask for an installation at all, so the list is still
    // empty here.
    EXPECT_TRUE(confirmed.empty());

    const Json data = data_of(analyze(h, "competitive", "cs2"));
    EXPECT_EQ(confirmed, std::vector<std::string>{"cs2"});
    const Json& plan = data["task_plan"];
    ASSERT_TRUE(plan.is_object());
    EXPECT_EQ(plan["game"], "cs2");
    EXPECT_EQ(plan["program"], nullptr);
    EXPECT_EQ(plan["task"], "Jogos");
    // The number is taken from windows_recommended in the same plan, which ties the sentence to
    // the field without fixing how many rows this image yields.
    EXPECT_EQ(plan["summary"], std::to_string(plan["windows_recommended"].get<int>()) +
                                   " ajustes do Windows sugeridos. Os gráficos seguem o diagnóstico na análise do jogo.");
    EXPECT_EQ(plan["evidence"]["samples"], 3);
    const Json& guidance = data["profile_analysis"];
    EXPECT_EQ(guidance["summary"], plan["summary"]);
    // With a game, the guidance carries the full record including storage, whereas a plain profile
    // analysis keeps a record whose storage tier is unknown.
    EXPECT_EQ(guidance["hardware"], data["hardware_profile"]) << "the record with its storage";
    EXPECT_TRUE(guidance["hardware"].contains("storage"));
    // The expected details are the preserved list followed by the note, so both content and order
    // are checked against the plan.
    Json details = plan["preserved"];
    details.push_back(plan["note"]);
    EXPECT_EQ(guidance["details"], details);
    // Rows without the field count as not specific. The same count over the general reply must be
    // 0, which shows the marks come from the game and not from the profile.
    const auto task_rows = [](const Json& reply) {
        int n = 0;
        for (const auto& row : reply["settings"]) n += row.value("task_specific", false) ? 1 : 0;
        return n;
    };
    EXPECT_GT(task_rows(data), 0) << "the Windows rows went through the game's task tuning";
    EXPECT_EQ(task_rows(general), 0);

    // The earlier success for the same game must not stand in for a new confirmation: the seam is
    // asked again and its text reaches the page unchanged.
    refuse = true;
    EXPECT_EQ(error_of(analyze(h, "competitive", "cs2")), "Instalação não confirmada.");
}

// The helpers that read the machine's devices hand their answers to the next analysis for 30 s;
// a change completed in between, or a later analysis, asks again. Everything else is read anew.
TEST(AnalysisHelpers, DeviceAnswersAreCarriedToTheNextAnalysisForThirtySecondsAndNeverPastAChange) {
    BridgeHarness h("gaming-desktop");
    h.build();
    const std::vector<std::string> devices = {
        "script:machine_experiments.display_controllers", "script:machine_experiments.network_adapter",
        "script:machine_experiments.active_interfaces", "script:session_tweaks.system_disk"};
    // Position in the growing list of started programs. Each run counts from here to the end and
    // then moves it, so if a first run started 12 programs, the next one counts from index 12.
    std::size_t seen = 0;
    // What one analysis started, by name.
    const auto analysis = [&]() {
        data_of(analyze(h, "competitive"));
        const auto all = h.sim().started_programs();
        std::map<std::string, int> counted;
        for (std::size_t i = seen; i < all.size(); ++i) ++counted[all[i]];
        seen = all.size();
        return counted;
    };
    const auto first = analysis();
    // Establishes the baseline: unless a first analysis reads these devices, their absence in a
    // later one would say nothing about carrying answers over.
    for (const auto& d : devices) EXPECT_EQ(first.count(d), 1u) << d << " is read by a first analysis";
    struct Step {
        const char* what;
        std::function<void()> before;
        bool carried;
    };
    // The steps build on each other and must stay in this order. Read at 0 s, the answers still
    // serve at exactly 30 s; the change then forces a new read, which serves the next step; 31 s
    // later that read is too old as well.
    const std::vector<Step> steps = {
        {"30 s later", [&] { h.advance_clock(30); }, true},
        {"after a change", [&] { (void)h.call("apply_plan", Json::array({nullptr, false})); }, false},
        {"right after that", [] {}, true},
        {"31 s later", [&] { h.advance_clock(31); }, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        const auto started = analysis();
        // count() on this map tells whether a name was started in this run, not how often, so 0
        // means the answer was carried and 1 that it was read again.
        for (const auto& d : devices) EXPECT_EQ(started.count(d), step.carried ? 0u : 1u) << d;
        // The machine's settings are read anew every time.
        EXPECT_EQ(started.count("script:machine_experiments.page_files"), 1u);
        EXPECT_GE(started.count("powercfg.exe"), 1u);
    }
}

TEST_F(AnalysisSourcesTest, WithoutAProfileNothingIsSampledAndTheOptionalRowsStayUnselected) {
    h.build();
    const Json data = data_of(analyze(h));
    EXPECT_EQ(load.samples, 0);
    EXPECT_EQ(data["profile_complete"], false);
    EXPECT_TRUE(data["profile"].is_null());
    EXPECT_TRUE(data["profile_analysis"].is_null());
    // Guards the loop against passing with nothing to look at; the fixture supplies exactly two
    // such rows.
    int optional_rows = 0;
    for (const auto& row : data["settings"]) {
        const std::string id = row["id"];
        if (id.rfind("session:", 0) != 0 && id.rfind("service:", 0) != 0) continue;
        ++optional_rows;
        EXPECT_EQ(row["optional"], true) << id;
        // The fixture's session row says true for both this field and default_enabled, so false
        // here shows that the analysis itself resets them.
        EXPECT_EQ(row["recommended"], false) << id;
        EXPECT_EQ(row["default_enabled"], false) << id;
        EXPECT_FALSE(row.value("diagnostic_preselected", false)) << id;
        EXPECT_FALSE(row.contains("diagnostic_context")) << id;
    }
    EXPECT_EQ(optional_rows, 2);
    // The plan is checked as well as the rows, since an id could be selected there even with its
    // row marked as not recommended.
    for (const auto& id : data["automatic_plan"]["selected"]) {
        EXPECT_NE(id, "session:core_parking");
        EXPECT_NE(id, "service:SysMain");
    }
}

TEST_F(AnalysisSourcesTest, AProfileListsTheOptionalRowsAndTheFocusRowsItLeftOut) {
    h.build();
    const Json data = data_of(analyze(h, "story"));
    const Json& settings = data["profile"]["settings"];
    // Searches the profile's own list of ids, which is separate from the rows of the reply; a row
    // can be present in one and absent from the other.
    const auto listed = [&](const std::string& id) {
        for (const auto& s : settings) {
            if (s == id) return true;
        }
        return false;
    };
    EXPECT_TRUE(listed("session:core_parking"));
    EXPECT_TRUE(listed("service:SysMain"));
    // drag_full_windows is no row of the story profile; the analysis appends it as optional.
    bool drag = false;
    // The flag proves that the row exists. Without it, the expectations inside the loop would be
    // skipped silently if the row were missing.
    for (const auto& row : data["settings"]) {
        if (row["id"] != "drag_full_windows") continue;
        drag = true;
        EXPECT_EQ(row["optional"], true);
        EXPECT_EQ(row["default_enabled"], false);
        EXPECT_FALSE(row.contains("diagnostic_context"));
    }
    EXPECT_TRUE(drag);
    EXPECT_TRUE(listed("drag_full_windows"));
}

TEST(AnalysisOptionalRows, TheProfileSessionsRowsAndItsPlaceholderWhenItsJournalIsUnreadable) {
    // No seams are set here, unlike in the fixture above, so the rows come from the bridge's own
    // profile session and the test asserts on groups, not exact numbers.
    BridgeHarness h;
    h.build();
    // The bridge's own profile session: its session experiments, then its services, which this
    // build cannot confirm.
    const Json data = data_of(analyze(h));
    int sessions = 0;
    int services = 0;
    for (const auto& row : data["settings"]) {
        const std::string id = row["id"];
        if (id.rfind("session:", 0) == 0) {
            ++sessions;
            // While session rows are still arriving the service counter must be 0; one service row
            // placed before a session row makes this fail and names the row.
            EXPECT_EQ(services, 0) << "session rows come before the service rows: " << id;
        }
        if (id.rfind("service:", 0) == 0) {
            ++services;
            EXPECT_EQ(row["status"], "unavailable") << id;
        }
        EXPECT_NE(id, "session:inventory-unavailable");
    }
    EXPECT_GT(sessions, 0);
    EXPECT_GT(services, 0);

    // A session journal that cannot be read: the placeholder, the failure logged, the bytes kept.
    h.write_data_file("profile_session_tweaks.json", "{}");
    LogCapture log;
    const Json degraded = data_of(analyze(h));
    int placeholders = 0;
    for (const auto& row : degraded["settings"]) {
        const std::string id = row["id"];
        EXPECT_NE(id.rfind("service:", 0), 0u) << "no service row beside the placeholder: " << id;
        if (id == "session:inventory-unavailable") {
            ++placeholders;
            EXPECT_EQ(row, pca::session_placeholder());
        } else {
            // Beside the placeholder no other session row may appear, so the list cannot mix
            // confirmed rows with a failed read.
            EXPECT_NE(id.rfind("session:", 0), 0u) << id;
        }
    }
    EXPECT_EQ(placeholders, 1);
    // As with the adjustments journal, a file that cannot be read is left as found and not reset.
    EXPECT_EQ(h.read_data_file("profile_session_tweaks.json").value_or(""), "{}");
    bool logged = false;
    for (const auto& line : log.lines()) {
        if (line.logger != "velqora.web" || line.level != spdlog::level::err) continue;
        logged = logged ||
                 line.message.rfind("Ajustes opcionais de sessão indisponíveis; análise do Windows preservada.\nEtapas: ",
                                    0) == 0;
    }
    EXPECT_TRUE(logged);
}

// ---- the partial analysis ----

TEST(AnalysisFallback, EveryReadFailingStillOpensAReview) {
    BridgeHarness h;
    // First of three independent failures: the hardware inventory throws, the adjustments journal
    // has the wrong shape, and powercfg times out. The seam is set before build(), the other two
    // act on the running machine.
    h.options().analysis.inventory = [](const CancelToken&) -> Json { throw InternalError("inventário quebrado"); };
    h.build();
    h.write_data_file("user_adjustments.json", "[]");
    h.sim().arm_fault(fault("time_out", "powercfg.exe"));
    // Both offers are filled in beforehand so that their absence at the end shows the partial
    // analysis cleared them.
    h.api().offers().installed_game_batch = Json::object();
    h.api().offers().optimization_game = "cs2";
    LogCapture log;
    const Json data = data_of(h.call("analyze_batch_fallback"));
    EXPECT_EQ(data["settings"], Json::array({pca::windows_placeholder()}));
    EXPECT_EQ(data["automatic_plan"], Json::array());
    EXPECT_EQ(data["hardware_profile"], Json::object());
    EXPECT_EQ(data["state"], pca::unreadable_power_state());
    EXPECT_EQ(data["point_confirmed"], false);
    EXPECT_EQ(data["profile_complete"], false);
    EXPECT_TRUE(data["preview"].is_null());
    // The lone placeholder is counted like any other row, so the summary says one unavailable and
    // none ready.
    EXPECT_EQ(data["settings_summary"]["unavailable"], 1);
    EXPECT_EQ(data["settings_summary"]["ready"], 0);
    EXPECT_EQ(data["analysis_warning"],
              "Análise parcial: uma leitura complementar falhou. Confira os itens identificados e tente analisar "
              "novamente antes de aplicar alterações.");
    auto& offers = h.api().offers();
    ASSERT_TRUE(data["settings_id"].is_string());
    EXPECT_EQ(data["settings_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(offers.settings_id.value_or(""), data["settings_id"]);
    EXPECT_EQ(offers.settings_offer.value_or(Json()), data["settings"]);
    EXPECT_FALSE(offers.installed_game_batch.has_value());
    EXPECT_FALSE(offers.optimization_game.has_value());
    std::vector<std::string> logged;
    for (const auto& line : log.lines()) {
        if (line.logger == "velqora.web" && line.level == spdlog::level::err) {
            // Keeps the first line of each message, since more text may follow it. If there is no
            // line break, find() gives npos and substr() takes the whole message.
            logged.push_back(line.message.substr(0, line.message.find('\n')));
        }
    }
    // One entry for each failed source, in the order inventory, power plans, Windows settings. A
    // source that ended the analysis early would leave the later entries out.
    EXPECT_EQ(logged, (std::vector<std::string>{"Inventário de hardware indisponível no modo de revisão parcial.",
                                                "Planos de energia não puderam ser conferidos no modo parcial.",
                                                "Ajustes do Windows não puderam ser conferidos no modo parcial."}));

    // With its reads back, the same request lists the Windows rows.
    h.write_data_file("user_adjustments.json", R"({"schema": 1, "records": []})");
    // The inventory seam still throws, so this reply remains a partial one, as its reason says.
    // The journal is readable again and the single powercfg fault has been spent.
    const Json again = data_of(h.call("analyze_batch_fallback"));
    // More than one row rules out the reply that holds just the placeholder.
    EXPECT_GT(again["settings"].size(), 1u);
    EXPECT_EQ(again["reason"],
              "Análise parcial: uma leitura complementar falhou. As opções confirmadas continuam disponíveis; os itens "
              "não confirmados foram preservados.");
}

// ---- another plan ----

TEST(PreviewPlan, OffersAnotherPlanAndARefusalLeavesNoOffer) {
    BridgeHarness h;
    h.build();
    // High performance on battery gives the first analysis an offer, which the refused request
    // below must then remove.
    set_power(h, HIGH, "dc");
    const Json first = data_of(analyze(h, "competitive"));
    ASSERT_TRUE(first["preview"].is_object());
    auto& offers = h.api().offers();

    // Asks for the plan already in use. The refusal drops the earlier offer but not settings_id,
    // so the settings of that analysis remain usable while no plan can be taken from a stale
    // preview.
    const Json refused = h.call("preview_plan", Json::array({HIGH}));
    EXPECT_EQ(error_of(refused), "Este plano já está ativo. Nada precisa ser alterado.");
    EXPECT_FALSE(offers.preview_id.has_value());
    EXPECT_FALSE(offers.preview.has_value());
    EXPECT_EQ(offers.settings_id.value_or(""), first["settings_id"]) << "the review stays";

    const Json saver = data_of(h.call("preview_plan", Json::array({SAVER})));
    std::vector<std::string> keys;
    for (const auto& item : saver.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "before", "after", "before_name", "after_name"}));
    EXPECT_EQ(saver["before"], HIGH);
    EXPECT_EQ(saver["after"], SAVER);
    EXPECT_EQ(offers.preview_id.value_or(""), saver["id"]);
    // Each preview gets a new id, so the one from the analysis cannot be mistaken for this one.
    EXPECT_NE(saver["id"], first["preview"]["id"]);

    // On battery, a performance plan needs the mains first.
    EXPECT_EQ(error_of(h.call("preview_plan", Json::array({ULTIMATE}))),
              "Conecte o notebook à tomada antes de escolher um plano de desempenho.");
    // The offer for Power saver from the successful call is gone too: a refusal clears whichever
    // offer was standing, not just the one made by an analysis.
    EXPECT_FALSE(offers.preview_id.has_value());
    EXPECT_EQ(error_of(h.call("preview_plan", Json::array({"não é um plano"}))), "Identificador do plano inválido.");
    // None of the calls above, accepted or refused, switches the plan. A preview only describes
    // the change.
    EXPECT_EQ(h.sim().read_state()["power"]["active_plan"], HIGH);
}

}  // namespace
}  // namespace velqora::testing
