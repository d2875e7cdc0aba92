// The page's requests as the families register them: the lock kinds the bridge ends up with, what
// the page may call, and the three ways a family registers a request.
#include "velqora/bridge/requests/family.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "support/bridge_harness.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/bridge/envelope.hpp"
#include "velqora/bridge/web_bridge.hpp"

namespace velqora {
namespace {

using testing::BridgeHarness;
using testing::LogCapture;

// The requests that run under the action lock without making the overview stale.
const std::vector<std::string> READ_ONLY = {
    "game_status",
    "scan_memory",
    "scan_startup",
    "scan_game_apps",
    "capture_targets",
    "current_network",
    "inspect_restore",
    "scan_cache_apps",
    "automation_energy",
    "scan_network_apps",
    "preview_game_close",
    "continue_background",
    "scan_startup_report",
    "create_restore_point",
    "benchmark_environment",
    "review_game_conflicts",
    "guide_quick_diagnostic",
    "authorize_local_backups",
    "protect_network_options",
    "review_vscode_conflicts",
    "review_minecraft_restore",
    "review_restore_conflicts",
    "authorize_system_restore_disable",
};
// The requests that wait for a held action lock.
const std::vector<std::string> ANALYSES = {"analyze", "analyze_batch_fallback", "analyze_installed_game_batch"};

// Takes the names by value, so the caller's list keeps its own order. Both sides of a comparison
// with names_of then follow the alphabet.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// The complete reply for a refused request. Tests compare whole objects, so an additional or
// missing key fails as surely as a wrong sentence.
Json refusal_reply(const std::string& sentence) {
    Json r = Json::object();
    r["ok"] = false;
    r["error"] = sentence;
    r["skip_restore_point_allowed"] = false;
    return r;
}

// Works on the table the built bridge fills itself, with a new harness for each test, so the
// counters start afresh.
class Families : public ::testing::Test {
protected:
    BridgeHarness h;
};

TEST_F(Families, TheTableHoldsExactlyTheReadOnlySetAndTheAnalyses) {
    const RequestTable& table = h.build().requests();
    // A fixed count beside the list, so that adding or dropping a name takes a deliberate second
    // edit.
    EXPECT_EQ(READ_ONLY.size(), 23u);
    // The table gives a lock kind even for names without a handler: some of these are declared
    // only, as the test of unknown names shows.
    EXPECT_EQ(table.names_of(LockKind::read_only), sorted(READ_ONLY));
    EXPECT_EQ(table.names_of(LockKind::analysis), sorted(ANALYSES));
}

TEST_F(Families, EveryReadOnlyRequestLeavesTheCountersAndEveryAnalysisOnlyMakesThemStale) {
    auto& api = h.build();
    for (const auto& name : READ_ONLY) {
        SCOPED_TRACE(name);
        const auto generation = api.overview_generation();
        // Runs a trivial body under the request's name instead of calling its handler. That way
        // declared names can be tested too, and only the name's lock kind decides what happens to
        // the counters.
        EXPECT_EQ(api.action(name, [] { return Json(1); }), envelope::success(1));
        EXPECT_EQ(api.overview_generation(), generation);
    }
    for (const auto& name : ANALYSES) {
        SCOPED_TRACE(name);
        const auto generation = api.overview_generation();
        EXPECT_EQ(api.action(name, [] { return Json(1); }), envelope::success(1));
        // An analysis moves the generation by two, for example from 4 to 6, so an overview read
        // under the old number can be told to be stale.
        EXPECT_EQ(api.overview_generation(), generation + 2);
    }
    // Checked after both loops: neither a read-only request nor an analysis counts as a completed
    // change, whereas a request of the change kind does.
    EXPECT_EQ(api.completed_changes(), 0u);
}

TEST_F(Families, DeclaredAndUnregisteredNamesAreUnknownToThePage) {
    h.build();
    const RequestTable& table = h.api().requests();
    // Every read-only request but the ones already built.
    std::vector<std::string> names;
    // Drops the 13 read-only names that already have a handler and leaves 10 that are only
    // declared. Once one of those gets a handler, its name belongs both in this filter and in the
    // list of callable names below.
    std::copy_if(READ_ONLY.begin(), READ_ONLY.end(), std::back_inserter(names), [](const std::string& n) {
        return n != "create_restore_point" && n != "authorize_local_backups" && n != "continue_background" &&
               n != "inspect_restore" && n != "guide_quick_diagnostic" && n != "current_network" &&
               n != "protect_network_options" && n != "scan_network_apps" &&
               n != "authorize_system_restore_disable" && n != "game_status" && n != "review_game_conflicts" &&
               n != "review_minecraft_restore" && n != "review_restore_conflicts";
    });
    // This name was never declared at all. It must get the same answer as a declared one without a
    // handler.
    names.push_back("apply_everything");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(table.find(name), nullptr);
        // Created anew for each name, so the comparison below sees the messages of this call
        // alone.
        LogCapture log;
        EXPECT_EQ(h.call(name, Json::array({true})), refusal_reply("Solicitação desconhecida."));
        // Comparing whole vectors also proves that a single message was logged, and that it names
        // the request the page asked for.
        EXPECT_EQ(log.messages("velqora.web"),
                  std::vector<std::string>{"Solicitação desconhecida da página: " + name});
    }
    // What the page can call today.
    EXPECT_EQ(table.names(),
              (std::vector<std::string>{"acknowledge_recovery_notice", "adjustment_reference", "analyze",
                                        "analyze_batch_fallback", "analyze_display", "analyze_game_ini", "analyze_installed_game_batch",
                                        "analyze_minecraft", "analyze_network_options", "analyze_roblox", "apply_display",
                                        "apply_game_ini", "apply_installed_game_batch", "apply_minecraft", "apply_network_dns", "apply_network_options",
                                        "apply_optimizations", "apply_plan", "apply_roblox", "authorize_local_backups",
                                        "authorize_skip_restore_point", "authorize_system_restore_disable",
                                        "begin_game_config_observation", "bios_analysis", "bootstrap", "catalog",
                                        "check_updates", "choose_game_configuration", "close_network_apps", "comparison_video",
                                        "complete_onboarding",
                                        "confirm_display", "console_documentation", "continue_background",
                                        "create_restore_point", "current_network", "detect_active_minecraft_folder", "diagnosis", "discord_stats",
                                        "display_state", "download_update", "exit_app", "extended_diagnostics",
                                        "find_latency_report", "finish_game_config_observation", "flush_dns",
                                        "frontend_event", "game_guidance", "game_recommendations", "game_status",
                                        "gpu_diagnostics", "guide_quick_diagnostic", "import_latency_report",
                                        "inspect_islc_package", "inspect_restore", "installation", "installed_games",
                                        "minecraft_diagnostic", "network_analysis", "onboarding_context",
                                        "open_adjustment_reference", "open_link", "open_logs", "open_minecraft_launcher",
                                        "open_windows", "optimization_game_states",
                                        "optimization_overview", "optimization_overview_progress",
                                        "optimization_progress",
                                        "preference", "preparation_audit", "preparation_documentation",
                                        "prepare_exit", "prepare_network_dns", "prepare_profile_session",
                                        "preview_cpu_power", "preview_plan", "process_rows", "profile_review_status",
                                        "protect_network_options", "renew_network_ip", "report",
                                        "restart_computer", "restart_status", "restore", "restore_display",
                                        "restore_game_conflicts", "restore_minecraft_conflicts",
                                        "restore_network_options", "review_game_conflicts", "review_gaming_options",
                                        "review_minecraft_restore", "review_restore_conflicts", "scan_network_apps",
                                        "select_game_ini", "select_game_installation", "select_minecraft_candidate",
                                        "select_minecraft_folder", "select_minecraft_launcher", "select_roblox_folder",
                                        "system_info", "ui_image", "verify_minecraft", "window_control", "work_documentation"}));
}

// A family registering into a table of its own, over a built bridge.
class FamilyOnItsOwn : public ::testing::Test {
protected:
    // Lends the tests a real lock and real counters, while the sample requests go into the
    // separate table below and leave the bridge's own table untouched.
    BridgeHarness h;
    RequestTable table;
    std::vector<std::shared_ptr<void>> kept;

    // Does by hand what is needed to reach a handler: look it up, bind the arguments, run it.
    // Binding also fills in defaults, so an empty array can still give the handler a value.
    Json call(const std::string& name, const Json& args) {
        const Request* r = table.find(name);
        // A mistyped name ends the test with its cause instead of dereferencing null.
        if (r == nullptr) throw std::logic_error("not registered: " + name);
        return r->handler(RequestTable::bind(*r, args));
    }
};

TEST_F(FamilyOnItsOwn, EachWayOfRegisteringAnswersAsItSays) {
    auto& api = h.build();
    RequestFamily family(api, table, kept);
    // The plain way returns the body's result as it is, with no envelope, so the expected reply
    // below is just the echoed object.
    family.plain("sample_plain", {{"value"}}, [](const Json& args) { return Json::object({{"eco", args[0]}}); });
    // The default of 7 makes the argument optional. Reporting action_busy from inside the body
    // shows whether the lock is held while it runs.
    family.enveloped("sample_read", {{"value", ArgKind::whole, Json(7)}}, [&](const Json& args) -> Json {
        if (args[0] == 0) throw RefusalError("Valor inválido.");
        return Json::object({{"busy", api.action_busy()}, {"value", args[0]}});
    });
    // The body answers with the state of the lock itself, so a reply of true proves that it ran
    // while the lock was held.
    family.locked(LockKind::change, "sample_change", {}, [&](const Json&) { return Json(api.action_busy()); });

    EXPECT_EQ(call("sample_plain", Json::array({3})), Json::object({{"eco", 3}}));
    // With no argument sent, the value is the default 7, and busy is false because an enveloped
    // request does not take the action lock.
    EXPECT_EQ(call("sample_read", Json::array()), envelope::success(Json::object({{"busy", false}, {"value", 7}})));
    // A zero makes the body throw, and the envelope turns the RefusalError into a reply instead of
    // letting it escape.
    EXPECT_EQ(call("sample_read", Json::array({0})), refusal_reply("Valor inválido."));

    // Taken just before the change, so that the difference below belongs to that one request.
    const auto generation = api.overview_generation();
    EXPECT_EQ(call("sample_change", Json::array()), envelope::success(true));
    EXPECT_EQ(api.overview_generation(), generation + 2);
    // The earlier reads left this counter at zero; only the request of the change kind raised it.
    EXPECT_EQ(api.completed_changes(), 1u);

    // Both ways without a lock are recorded as none, even though one of them wraps its reply.
    EXPECT_EQ(table.lock_kind("sample_plain"), LockKind::none);
    EXPECT_EQ(table.lock_kind("sample_read"), LockKind::none);
    EXPECT_EQ(table.lock_kind("sample_change"), LockKind::change);
}

TEST_F(FamilyOnItsOwn, AnUnexpectedFailureNamesTheRequestWhereItsFamilyRegisteredIt) {
    auto& api = h.build();
    RequestFamily family(api, table, kept);
    // Both requests share this body, so the different line numbers expected below can only come
    // from where each was registered and not from where the exception was thrown.
    const auto fail = [](const Json&) -> Json { throw std::out_of_range("sem chave"); };
    // The registration has to stay on the very next line, without even a comment in between,
    // because the expected log text is built from this number.
    const int read_line = __LINE__ + 1;
    family.enveloped("sample_read", {}, fail);
    const int change_line = __LINE__ + 1;
    family.locked(LockKind::change, "sample_change", {}, fail);
    LogCapture log;
    EXPECT_EQ(call("sample_read", Json::array()), envelope::generic_failure());
    EXPECT_EQ(call("sample_change", Json::array()), envelope::generic_failure());
    const auto lines = log.messages("velqora.web");
    // Stops the test here when the count is wrong, since the checks below index into the list.
    ASSERT_EQ(lines.size(), 2u);
    // Keeps the text before the first line break; a message without one is kept whole, because
    // substr then runs to the end.
    const auto first_line = [](const std::string& message) { return message.substr(0, message.find('\n')); };
    // The step consists of the file name without its directories, the line of registration and the
    // request's name, joined by colons.
    EXPECT_EQ(first_line(lines[0]), "Operação não confirmada: std::out_of_range; winerror=-; etapas=request_families_test.cpp:" +
                                         std::to_string(read_line) + ":sample_read");
    EXPECT_EQ(first_line(lines[1]), "Operação não confirmada: std::out_of_range; winerror=-; etapas=request_families_test.cpp:" +
                                         std::to_string(change_line) + ":sample_change");
}

// The check of the two error kinds through a registered request: an internal failure reaches the
// page as the generic sentence only, and the log with its kind and text; a user sentence reaches
// the page as it is.
TEST_F(FamilyOnItsOwn, AnInternalErrorInsideARequestReachesThePageAsTheGenericSentenceAndTheLogWithItsText) {
    // Three failures follow: an internal error thrown directly, one raised by the JSON parser, and
    // a refusal meant for the user.
    auto& api = h.build();
    RequestFamily family(api, table, kept);
    family.enveloped("sample_read", {}, [](const Json&) -> Json { throw InternalError("a command needs its program"); });
    family.locked(LockKind::change, "sample_change", {}, [](const Json&) -> Json {
        // The repeated key "a" makes the parser throw, so this failure comes out of a library call
        // and not from a throw written in the test.
        return jsonutil::parse("{\"a\": 1, \"a\": 2}");
    });
    family.locked(LockKind::change, "sample_refused", {},
                  [](const Json&) -> Json { throw RefusalError("Pasta não permitida."); });
    // Spelled out instead of taken from envelope::generic_failure(), so that a change to the
    // sentence or the keys shows up here.
    const Json generic = Json::parse(
        R"({"ok":false,"error":"Não foi possível confirmar a operação. Confira os logs; se aplicou um ajuste, consulte Restauração."})");

    // `logged` is the error's kind and text as the log must hold them; `internal_text` is the part
    // of it that the page must not see.
    struct Case {
        const char* request;
        const char* logged;
        const char* internal_text;
    };
    for (const Case& c : {Case{"sample_read", "velqora::InternalError: a command needs its program", "a command needs"},
                          Case{"sample_change", "velqora::jsonutil::ParseError: duplicate", "duplicate"}}) {
        SCOPED_TRACE(c.request);
        LogCapture log;
        const Json reply = call(c.request, Json::array());
        EXPECT_EQ(reply, generic);
        // Searches the serialized reply, so the text would be found under whichever key it had
        // slipped in.
        EXPECT_EQ(reply.dump().find(c.internal_text), std::string::npos);
        const auto lines = log.messages("velqora.web");
        ASSERT_EQ(lines.size(), 1u);
        // Looks for a part only, since the message also carries the steps and other details around
        // the kind and the text.
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        // The request is the outermost step.
        EXPECT_NE(lines[0].find(std::string(":") + c.request + "\n"), std::string::npos) << lines[0];
    }
    LogCapture log;
    EXPECT_EQ(call("sample_refused", Json::array()), refusal_reply("Pasta não permitida."));
    // A refusal is an expected answer to the user, so nothing is written to this log for it.
    EXPECT_TRUE(log.messages("velqora.web").empty());
}

TEST_F(FamilyOnItsOwn, EachWayOfRegisteringCarriesTheRequestsBodyLimit) {
    auto& api = h.build();
    RequestFamily family(api, table, kept);
    const auto answer = [](const Json&) { return Json(true); };
    // The first number is the limit in bytes and the second the limit in values. Each registration
    // gets its own pair, so a limit that ended up on another request would be noticed.
    family.plain("sample_plain", {}, answer, BodyLimit{100, 10});
    family.enveloped("sample_read", {}, answer, BodyLimit{200, 20});
    family.locked(LockKind::change, "sample_change", {}, answer, BodyLimit{300, 30});
    family.plain("sample_default", {}, answer);
    EXPECT_EQ(table.body_limit("sample_plain").bytes, 100u);
    EXPECT_EQ(table.body_limit("sample_read").values, 20u);
    EXPECT_EQ(table.body_limit("sample_change").bytes, 300u);
    // Compared with a default-constructed limit and not with a number, so the default can change
    // without touching this test.
    EXPECT_EQ(table.body_limit("sample_default").bytes, BodyLimit{}.bytes);
}

TEST_F(Families, EveryRegisteredRequestKeepsItsBodySmall) {
    // The page's arguments are a few words each today; a request that needs more says so, and
    // nothing takes more than a quarter mebibyte.
    const RequestTable& table = h.build().requests();
    // Without this check an empty table would let the loop below succeed without testing anything.
    EXPECT_FALSE(table.names().empty());
    for (const auto& name : table.names()) {
        // 262144 is 256 * 1024 bytes, and the limit on values below is 16 * 1024. A request
        // registered with more fails here under its own name.
        EXPECT_LE(table.body_limit(name).bytes, 262144u) << name;
        EXPECT_LE(table.body_limit(name).values, 16384u) << name;
    }
}

TEST_F(FamilyOnItsOwn, ARequestUnderTheLockNeedsAKindOfTheLockAndABody) {
    RequestFamily family(h.build(), table, kept);
    // Asking for the lock while naming no kind of it contradicts itself, so the registration
    // throws at once instead of waiting for the first call.
    EXPECT_THROW(family.locked(LockKind::none, "sample", {}, [](const Json&) { return Json(); }), std::logic_error);
    // The second pair of braces is an empty function. It is refused at registration, where the
    // mistake is made, and not when the page first calls the request.
    EXPECT_THROW(family.locked(LockKind::change, "sample", {}, {}), std::logic_error);
    EXPECT_THROW(family.enveloped("sample", {}, {}), std::logic_error);
    // A declaration exists to record a lock kind for a name, so declaring one with none is refused
    // as well.
    EXPECT_THROW(family.declare("sample", LockKind::none), std::logic_error);
    // Each refusal came before anything was stored, so a failed registration leaves no half-made
    // entry behind.
    EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace velqora
