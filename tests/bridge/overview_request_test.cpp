// The home screen's counters: what optimization_overview answers before, during and after a
// computation, how a change or a held lock makes a computation give up, that a run writes
// nothing, and that the bridge's end joins its thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/bridge_harness.hpp"
#include "support/lock_holder.hpp"
#include "velqora/bridge/envelope.hpp"
#include "velqora/bridge/web_bridge.hpp"

namespace velqora {
namespace {

using testing::BridgeHarness;
using testing::data_of;

// A Windows analysis of two rows that stops after its first row until the test lets it go on.
// It asks for its progress (the overview's check) every few milliseconds while it waits, as a
// long analysis does after each row, so a run that is no longer wanted ends while it waits.
class HeldRows {
public:
    std::function<Json(const std::function<void(const Json&)>&)> source() {
        return [this](const std::function<void(const Json&)>& progress) {
            ++calls_;
            Json rows = Json::array({Json{{"id", "visual_fx"}, {"title", "Efeitos"}, {"status", "ready"}}});
            struct Out {
                std::atomic<int>& inside;
                explicit Out(std::atomic<int>& n) : inside(n) { ++inside; }
                ~Out() { --inside; }
            } out(inside_);
            progress(rows);
            std::unique_lock lock(mutex_);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!released_ && std::chrono::steady_clock::now() < until) {
                lock.unlock();
                progress(rows);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                lock.lock();
            }
            lock.unlock();
            rows.push_back(Json{{"id", "chrome_memory_savings"}, {"title", "Chrome"}, {"status", "ready"}});
            progress(rows);
            return rows;
        };
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    int calls() const { return calls_; }
    bool inside() const { return inside_ > 0; }

private:
    std::mutex mutex_;
    bool released_ = false;
    std::atomic<int> calls_{0};
    std::atomic<int> inside_{0};
};

class Overview : public ::testing::Test {
protected:
    BridgeHarness h;
    HeldRows rows;

    // Windows rows only: the machinery's counts, without the machine's games.
    DesktopAPI& build_held() {
        h.options().overview.windows_rows = rows.source();
        h.options().overview.batch = [] { return Json{{"games", Json::array()}, {"warning", nullptr}}; };
        return h.build();
    }
    Json overview(const Json& force = false) { return data_of(h.call("optimization_overview", Json::array({force}))); }
    Json progress() { return data_of(h.call("optimization_overview_progress")); }
    bool complete() { return progress().value("complete", false); }
    // Waits for the running computation to publish its first partial result.
    bool partial_shown() {
        return BridgeHarness::eventually([&] { return overview().value("partial", false); });
    }
};

TEST_F(Overview, TheFirstCallStartsOneComputationAndPartialResultsLeadToTheCompleteOne) {
    auto& api = build_held();
    const auto generation = api.overview_generation();
    const Json first = overview();
    EXPECT_TRUE(first == Json({{"paused", true}}) || first.value("partial", false)) << first.dump();
    ASSERT_TRUE(partial_shown());
    // While it runs every call answers the newest partial result and starts nothing more.
    const Json partial = overview();
    EXPECT_EQ(partial["generation"], generation);
    EXPECT_EQ(partial["partial"], true);
    EXPECT_EQ(partial["refreshing"], true);
    EXPECT_EQ(partial["scope"], "Conferindo preferências do Windows…");
    EXPECT_EQ(partial["remaining"], 1);
    ASSERT_EQ(partial["areas"].size(), 2u);
    EXPECT_EQ(partial["areas"][0]["id"], "windows");
    EXPECT_EQ(overview(true), partial);
    EXPECT_EQ(progress(), (Json{{"generation", generation}, {"remaining", 1}, {"scope", "Conferindo preferências do Windows…"}}));
    EXPECT_EQ(rows.calls(), 1);

    rows.release();
    ASSERT_TRUE(BridgeHarness::eventually([&] { return complete(); }));
    EXPECT_EQ(progress(), (Json{{"generation", generation}, {"remaining", 2}, {"scope", "Disponibilidade atualizada."}, {"complete", true}}));
    const Json result = overview();
    EXPECT_EQ(result["generation"], generation);
    EXPECT_EQ(result["remaining"], 2);
    EXPECT_EQ(result["scope"], "Disponíveis para aplicar");
    EXPECT_FALSE(result.contains("refreshing"));
    EXPECT_EQ(rows.calls(), 1);
    // The guide shows it.
    EXPECT_EQ(data_of(h.call("guide_quick_diagnostic"))["optimization"]["remaining"], 2);
}

TEST_F(Overview, AfterAChangeTheOldCountsAreNeverShown) {
    auto& api = build_held();
    rows.release();
    overview();
    ASSERT_TRUE(BridgeHarness::eventually([&] { return complete(); }));
    const Json before = overview();
    ASSERT_TRUE(before.contains("generation"));
    EXPECT_EQ(api.action("apply_plan", [] { return Json("feito"); }), envelope::success("feito"));
    // The progress of the older generation is gone with it.
    EXPECT_EQ(progress(), Json::object());
    const Json after = overview();
    EXPECT_NE(after.value("generation", Json()), before["generation"]) << after.dump();
    EXPECT_TRUE(after == Json({{"paused", true}}) || after["generation"] == api.overview_generation()) << after.dump();
    // It started the computation of the new generation.
    ASSERT_TRUE(BridgeHarness::eventually([&] { return complete(); }));
    EXPECT_EQ(overview()["generation"], api.overview_generation());
    EXPECT_EQ(rows.calls(), 2);
}

TEST_F(Overview, AFreshCacheIsServedAndForceRefreshesIt) {
    build_held();
    rows.release();
    overview();
    ASSERT_TRUE(BridgeHarness::eventually([&] { return complete(); }));
    const Json cached = overview();
    EXPECT_EQ(overview(), cached);
    EXPECT_EQ(rows.calls(), 1);
    Json refreshing = cached;
    refreshing["refreshing"] = true;
    EXPECT_EQ(overview(true), refreshing);
    ASSERT_TRUE(BridgeHarness::eventually([&] { return rows.calls() == 2 && complete(); }));
    // A stale cache is shown refreshing too while the next one is computed.
    h.advance_clock(DesktopAPI::OVERVIEW_FRESH_S);
    EXPECT_EQ(overview()["refreshing"], true);
    ASSERT_TRUE(BridgeHarness::eventually([&] { return rows.calls() == 3 && complete(); }));
}

TEST_F(Overview, ForceMustBeABoolean) {
    build_held();
    for (const Json& force : {Json(1), Json("true"), Json(nullptr), Json::object()}) {
        SCOPED_TRACE(force.dump());
        const Json reply = h.call("optimization_overview", Json::array({force}));
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"], "Atualização inválida.");
    }
    EXPECT_EQ(rows.calls(), 0);
}

TEST_F(Overview, WhileARestorePointIsCreatedTheOverviewIsPausedAndARunEndsWithoutResult) {
    auto& api = build_held();
    overview();
    ASSERT_TRUE(partial_shown());
    const auto generation = api.overview_generation();
    {
        testing::Holder point(api, "create_restore_point");
        EXPECT_EQ(overview(), (Json{{"paused", true}}));
        EXPECT_EQ(overview(true), (Json{{"paused", true}}));
        // The running computation ends at its next check.
        ASSERT_TRUE(BridgeHarness::eventually([&] { return !rows.inside() && progress() == Json::object(); }));
        point.release();
    }
    // A read-only request leaves the generation; the run left no result behind.
    EXPECT_EQ(api.overview_generation(), generation);
    EXPECT_FALSE(api.overview_cache().has_value());
    rows.release();
    overview();
    ASSERT_TRUE(BridgeHarness::eventually([&] { return complete(); }));
    EXPECT_EQ(rows.calls(), 2);
}

TEST_F(Overview, TheBridgesEndJoinsARunningComputation) {
    build_held();
    overview();
    ASSERT_TRUE(BridgeHarness::eventually([&] { return rows.inside(); }));
    h.destroy();
    // Joined: the run has left the analysis before the bridge was gone.
    EXPECT_FALSE(rows.inside());
}

std::map<std::string, std::string> folder_bytes(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        out[std::filesystem::relative(entry.path(), root).string()] = bytes.str();
    }
    return out;
}

TEST(OverviewReadOnly, ARunOnTheMachineWritesNothingInTheDataFolder) {
    BridgeHarness h;
    h.write_settings({{"process_rows", 8}});
    auto& api = h.build();
    // A machine the program has already analysed and changed: its settings and a journal in place.
    data_of(h.call("analyze", Json::array({nullptr})));
    data_of(h.call("process_rows", Json::array({3})));
    // The detection's own record is the one file a scan may write: its first scan keeps where it
    // confirmed Fortnite.
    data_of(h.call("installed_games", Json::array({true})));
    const std::filesystem::path folder = h.host_path("settings.json").parent_path();
    const auto before = folder_bytes(folder);
    ASSERT_FALSE(before.empty());
    const auto generation = api.overview_generation();
    data_of(h.call("optimization_overview"));
    ASSERT_TRUE(BridgeHarness::eventually(
        [&] { return data_of(h.call("optimization_overview_progress")).value("complete", false); }));
    const Json result = data_of(h.call("optimization_overview"));
    EXPECT_EQ(result["generation"], generation);
    EXPECT_GT(result.value("ready", std::int64_t{0}), 0) << result.dump();
    EXPECT_TRUE(result["registered"].is_number_integer()) << result.dump();
    // The games of the read-only batch are counted too.
    bool fortnite = false;
    for (const auto& area : result["areas"]) fortnite = fortnite || area.value("id", "") == "fortnite";
    EXPECT_TRUE(fortnite) << result.dump();
    EXPECT_EQ(folder_bytes(folder), before);
}

}  // namespace
}  // namespace velqora
