// Machine policies on the main road: the analysis offers what the machine confirms, the batch
// applies one row after its registry backup, and the exit restoration takes it back.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bridge_harness.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/services/tuning/machine_policies.hpp"

namespace velqora::testing {
namespace {

namespace mp = services::machine_policies;
using platform::Hive;
using platform::RegView;

// Two rows of the desktop test share this refusal, which is compared whole.
constexpr const char* NOT_CONFIRMED =
    "Contrato desta política não confirmado na instalação do Windows. Configuração preservada.";

// Counts the elevated compare-and-set helpers the machine carries out.
void count_helpers(BridgeHarness& h, int& helpers) {
    // Registers a wrapper under the helper's own name. It counts the call and then hands it to the
    // built-in script, so the registry is still changed and a call that fails is counted too. The
    // counter is held by reference, so it must stay alive while scripts can run.
    h.sim().add_script(mp::SCRIPT_NAME, [&helpers](platform::sim::SimContext& context, const platform::ScriptRequest& request) {
        ++helpers;
        return (*platform::sim::builtin_scripts().find(mp::SCRIPT_NAME))(context, request);
    });
}

// The review's machine-policy rows by name.
std::map<std::string, Json> policy_rows(const Json& review) {
    std::map<std::string, Json> out;
    for (const auto& row : review["settings"]) {
        const std::string id = row.value("id", "");
        // The lookup doubles as the filter: an id that names no policy gives null, as does the
        // empty id of a row without one.
        if (mp::policy(id)) out[id] = row;
    }
    return out;
}

// The image streams with OBS; live-sensitive rows (background apps, camera) are kept for it.
void stop_capture(BridgeHarness& h) {
    h.sim().update_state([](Json& s) {
        Json kept = Json::array();
        for (const auto& p : s["processes"]) {
            if (p["name"] != "obs64.exe") kept.push_back(p);
        }
        // Only processes named obs64.exe are dropped, so a shorter list means that something was
        // removed. A second call finds nothing to drop and reports no change.
        const bool changed = kept.size() != s["processes"].size();
        s["processes"] = kept;
        return changed;
    });
}

Json analyze(BridgeHarness& h) {
    const Json reply = h.call("analyze", Json::array({nullptr, nullptr, nullptr}));
    // An ASSERT would not compile here, because those macros return from the function without a
    // value and this one returns Json.
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["data"];
}

TEST(MachinePolicyRoad, TheManagedEnterpriseMachineOffersNoPolicyAndStartsNoHelper) {
    BridgeHarness h("enterprise-workstation");
    int helpers = 0;
    count_helpers(h, helpers);
    h.build();
    const auto rows = policy_rows(analyze(h));
    // Every known policy must have its row, even where none can be offered. An unavailable policy
    // is shown with a reason and not left out.
    EXPECT_EQ(rows.size(), mp::POLICIES().size());
    for (const auto& [name, row] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(row["status"], "unavailable");
        EXPECT_FALSE(row["message"].get<std::string>().empty());
    }
    EXPECT_EQ(rows.at("advertising_id")["message"],
              "Vínculo administrativo detectado (domínio, Entra ou MDM). Política preservada.");
    // Neither the analysis nor the detection of the administrative link may reach the elevated
    // helper.
    EXPECT_EQ(helpers, 0);
}

TEST(MachinePolicyRoad, TheGamingDesktopOffersTheRowsItsTemplatesConfirm) {
    BridgeHarness h;
    int helpers = 0;
    count_helpers(h, helpers);
    h.build();
    const std::string live = "Preservado para lives: pode interromper captura, câmera, áudio ou páginas usadas na transmissão.";
    // The first analysis runs while OBS is still open, so the camera row is held back. The same
    // row is ready in the table below once the capture is stopped.
    EXPECT_EQ(policy_rows(analyze(h)).at("privacy_camera")["message"], live);
    stop_capture(h);
    // The review is a snapshot, so stopping the capture takes effect only with a new analysis.
    const auto rows = policy_rows(analyze(h));
    struct Case {
        const char* name;
        const char* status;
        const char* message;  // empty: not checked
    };
    // The rows cover three outcomes: ready, not confirmed by the installed templates, and excluded
    // by the edition or version of Windows. The last two are both unavailable and differ in their
    // message alone.
    const Case cases[] = {
        {"advertising_id", "ready", ""},
        {"windows_background_apps", "ready", ""},
        {"privacy_camera", "ready", ""},
        {"delivery_foreground", "ready", ""},
        {"taskbar_chat", "ready", ""},
        {"search_cloud", "ready", ""},
        {"privacy_contacts", "unavailable", NOT_CONFIRMED},
        {"notepad_ai", "unavailable", NOT_CONFIRMED},
        {"search_web", "unavailable", "Esta política exige Enterprise/Education compatível."},
        {"news_interests", "unavailable", "Disponível somente em Windows 10."},
        {"consumer_features", "unavailable",
         "Esta política exige Windows Enterprise/Education compatível; não será forçada no Home/Pro."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the test with the name of the missing row, where at() would throw instead.
        ASSERT_TRUE(rows.count(c.name));
        EXPECT_EQ(rows.at(c.name)["status"], c.status) << rows.at(c.name)["message"];
        if (*c.message) {
            EXPECT_EQ(rows.at(c.name)["message"], c.message);
        }
        // Null means that the registry holds no value yet, which is different from a value of
        // zero.
        EXPECT_EQ(rows.at(c.name)["before"], nullptr);
    }
    EXPECT_EQ(helpers, 0);  // analysing starts no elevated helper
}

TEST(MachinePolicyRoad, AnAppliedRowHasItsBackupFirstAndTheExitRestorationTakesItBack) {
    BridgeHarness h;
    int helpers = 0;
    count_helpers(h, helpers);
    h.build();
    const Json review = analyze(h);
    // Stands in for creating a restore point: the time is set by hand and then bound to the
    // current review. The review must exist by now, since the binding is what protects its apply.
    h.api().offers().session_point_at = h.monotonic();
    h.api().bind_point_to_review();
    const Json args = Json::array({nullptr, review["settings_id"], Json::array({"advertising_id"}), true, true, false,
                                   nullptr, nullptr, false, nullptr});
    const Json reply = h.call("apply_optimizations", args);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    bool done = false;
    for (const auto& row : reply["data"]) {
        // The row is looked up by id because the reply may hold others. If it is absent, done
        // stays false and the test fails.
        if (row.value("id", "") == "advertising_id") done = row["status"] == "done";
    }
    EXPECT_TRUE(done) << reply.dump();
    EXPECT_EQ(helpers, 1);
    const mp::Policy& row = *mp::policy("advertising_id");
    const auto written = h.sim().registry().get(Hive::hklm, RegView::key64, row.path, row.value);
    ASSERT_TRUE(written.ok());
    // The value is read back from the 64-bit view of HKLM, so the check does not rest on what the
    // reply claims.
    EXPECT_EQ(written.value.number, 1u);

    // The record keeps the backup made before the write: the key did not exist, so the copy is
    // the file that deletes the value.
    const auto text = h.read_data_file("user_adjustments.json");
    ASSERT_TRUE(text.has_value());
    const Json journal = Json::parse(*text);
    // Accepts the journal either as a bare list or as an object that holds one under records.
    const Json& records = journal.is_array() ? journal : journal["records"];
    ASSERT_EQ(records.size(), 1u);
    const Json& record = records[0];
    EXPECT_EQ(record["name"], "advertising_id");
    EXPECT_EQ(record["before"], nullptr);
    EXPECT_EQ(record["state"], "applied");
    ASSERT_TRUE(record.contains("registry_backup")) << record.dump();
    EXPECT_EQ(record["registry_backup"]["key_existed"], false);
    // The path in the record must lead to a real file on the simulated disk, since the restoration
    // has to be possible from it.
    EXPECT_TRUE(h.sim().fs().stat_nofollow(record["registry_backup"]["file"].get<std::string>()).exists);

    const Json restored = h.api().restore_work();
    bool back = false;
    // One matching result is enough. It may carry the word restored anywhere in its text or have
    // the status done.
    for (const auto& result : restored["results"]) back = back || result.dump().find("restored") != std::string::npos ||
                                                        result.value("status", "") == "done";
    EXPECT_TRUE(back) << restored.dump();
    // The value must be gone, not set to zero, because it did not exist before the apply.
    EXPECT_FALSE(h.sim().registry().get(Hive::hklm, RegView::key64, row.path, row.value).ok());
    // One helper for the write and one for taking it back make two; a higher count would mean a
    // repeated elevation.
    EXPECT_EQ(helpers, 2);
}

}  // namespace
}  // namespace velqora::testing
