// Load evidence on a simulated machine whose pauses move the clock: which processes count (all
// three samples, same identity and creation time, the user's own, not the program's own tree),
// the memory pressure rule, cancellation, and the figures of the plain and the detailed form.
#include "velqora/services/diagnostics/load_evidence.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "inventory_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_children.hpp"

namespace velqora::services::load_evidence {
namespace {

using testing::InventoryMachine;

// The account the tests give to the user's own processes. Rows of other accounts must not appear
// in the plain form.
constexpr const char* USER = "DESKTOP-7Q4M2KJ\\Lucas";
// Larger than anything the image runs, so these lead the process rows whenever they count.
constexpr std::uint64_t HUGE = 40'000'000'000ull;
// FILETIME counts ticks of 100 nanoseconds from 1601, and this is the count at the start of 1970.
// Subtracting it and dividing by 1e7 gives Unix seconds: 133700000000000000 becomes 1725526400.
constexpr std::uint64_t FILETIME_1970 = 116444736000000000ull;

// Runs the analysis against a simulated machine. A test arranges the machine's state, fills
// `between` if something must change during the run, and then calls analyze.
class LoadEvidenceTest : public ::testing::Test {
protected:
    LoadEvidenceTest() : m_("gaming-desktop") {}

    // The pause moves the clock; `between[n]` runs at the n-th pause (before the second sample, then the third).
    Json analyze(bool details = false, const Json& target = Json(), const LoadEvidence::Cancel& cancel = {},
                 std::vector<std::string> clients = {}) {
        // Local to the call, so each analysis begins again at between[0].
        int pauses = 0;
        LoadEvidence evidence(m_.metrics(), m_.sim().clock(),
                              [&](double seconds) {
                                  // The clock moves before the change is applied, so a process
                                  // started or removed by the callback changes after the interval
                                  // has passed and just before the next sample.
                                  m_.sim().advance_clock(seconds);
                                  // `between` may be shorter than the number of pauses or hold an
                                  // empty function. Either way that pause only moves the clock.
                                  if (pauses < static_cast<int>(between.size()) && between[pauses]) between[pauses]();
                                  ++pauses;
                              },
                              std::move(clients));
        return evidence.analyze(cancel, details, target);
    }

    // A process of the machine's table, at an id no real process of the run can have.
    void put(std::uint32_t pid, const std::string& name, std::uint64_t rss, std::uint64_t created = 133700000000000000ull,
             const std::string& user = USER, double cpu = 0.0) {
        m_.sim().put_process(Json{{"pid", listed(pid)},
                                  {"name", name},
                                  {"user", user},
                                  {"creation_time", created},
                                  {"working_set_bytes", rss},
                                  {"cpu_percent", cpu}});
    }

    // Shifts a test's id into the range for simulated processes. Expected ids must go through it
    // as well, since the rows carry the shifted value.
    static std::uint32_t listed(std::uint32_t pid) { return platform::sim::SIMULATED_PID_BASE + pid; }

    // Keeps the order of the rows, so tests can check who leads. A row without a name throws
    // instead of being skipped.
    static std::vector<std::string> names(const Json& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.at("name"));
        return out;
    }

    InventoryMachine m_;
    // Set before analyze is called. The callbacks hold references to the test's locals, so they
    // are valid only inside that test.
    std::vector<std::function<void()>> between;
};

TEST_F(LoadEvidenceTest, OnlyProcessesPresentInEverySampleUnderOneIdentityCount) {
    // The sizes are chosen so that a wrongly counted process shows: starts.exe, with HUGE + 4,
    // would take first place from stays.exe.
    put(60001, "stays.exe", HUGE + 3);
    put(60002, "ends.exe", HUGE + 2);
    put(60003, "reused.exe", HUGE + 1, 133700000000000000ull);
    // ends.exe is in sample 1 only and starts.exe in samples 2 and 3. reused.exe keeps its id and
    // name throughout, but in sample 3 its creation time is 10000000 ticks, or one second, later,
    // which makes it another process.
    between = {[&] {
                   m_.sim().remove_process(listed(60002));
                   put(60004, "starts.exe", HUGE + 4);
               },
               [&] { put(60003, "reused.exe", HUGE + 1, 133700000010000000ull); }};
    const Json evidence = analyze();
    const auto rows = names(evidence["processes"]);
    // Must be fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), "stays.exe");
    for (const char* absent : {"ends.exe", "starts.exe", "reused.exe"}) {
        EXPECT_EQ(std::count(rows.begin(), rows.end(), absent), 0) << absent;
    }
    EXPECT_EQ(evidence["processes"][0]["pid"], listed(60001));
    EXPECT_EQ(evidence["processes"][0]["created"], (133700000000000000.0 - FILETIME_1970) / 1e7);
    EXPECT_LE(evidence["processes"].size(), TOP_PROCESSES);
}

TEST_F(LoadEvidenceTest, TheProgramsOwnTreeAndOtherUsersAreLeftOut) {
    // The real id of the test process, used as the parent of the first helper. The second helper
    // hangs from the first, so leaving out direct children alone would not be enough.
    const auto self = static_cast<std::uint32_t>(::getpid());
    // A helper this process started and one that helper started, as the machine lists them.
    m_.sim().update_state([&](Json& state) {
        // Written straight into the state because put has no parent id. Both helpers run under the
        // user's own account, so only their ancestry can exclude them.
        state["processes"].push_back(Json{{"pid", listed(70001)}, {"parent_pid", self}, {"name", "child.exe"},
                                          {"user", USER}, {"creation_time", 133700000000000000ull},
                                          {"working_set_bytes", HUGE + 9}});
        state["processes"].push_back(Json{{"pid", listed(70002)}, {"parent_pid", listed(70001)},
                                          {"name", "grandchild.exe"}, {"user", USER},
                                          {"creation_time", 133700000000000000ull}, {"working_set_bytes", HUGE + 8}});
        return true;
    });
    put(70003, "other.exe", HUGE + 7, 133700000000000000ull, "DESKTOP-7Q4M2KJ\\Bruno");
    put(70004, "system.exe", HUGE + 6, 133700000000000000ull, "NT AUTHORITY\\SYSTEM");
    // The expected leader, though four excluded processes are larger. Counting any of them would
    // push it from first place.
    put(70005, "mine.exe", HUGE + 5, 133700000000000000ull, "desktop-7q4m2kj\\LUCAS");
    // Smaller than mine.exe, so it would not disturb the first place. The loop over all rows below
    // is what catches it.
    m_.sim().put_process(Json{{"pid", listed(70006)}, {"name", "denied.exe"}, {"user", USER}, {"query_denied", true},
                              {"working_set_bytes", HUGE + 4}});
    const Json evidence = analyze();
    EXPECT_EQ(names(evidence["processes"]).front(), "mine.exe") << "the account compares as Windows does, without case";
    for (const auto& row : evidence["processes"]) {
        EXPECT_NE(row["pid"], self);
        for (const char* absent : {"child.exe", "grandchild.exe", "other.exe", "system.exe", "denied.exe"}) {
            EXPECT_NE(row["name"], absent);
        }
    }
}

// One machine size with the free memory at three samples. `available` needs exactly three entries,
// since the test indexes it without a check.
struct PressureCase {
    std::uint64_t visible;
    std::vector<std::uint64_t> available;  // at each sample
    bool pressure;
    double last_percent;
};

class MemoryPressure : public LoadEvidenceTest, public ::testing::WithParamInterface<PressureCase> {};

TEST_P(MemoryPressure, NeedsEverySampleAtLeast85PercentWithLessThanOneGibibyteFree) {
    const PressureCase& c = GetParam();
    const auto set_available = [&](std::uint64_t bytes) {
        m_.sim().update_state([&](Json& state) {
            state["memory"]["visible_bytes"] = c.visible;
            state["memory"]["available_bytes"] = bytes;
            return true;
        });
    };
    // The first sample comes before any pause, so its value must be set beforehand. The callbacks
    // supply the second and third.
    set_available(c.available[0]);
    between = {[&] { set_available(c.available[1]); }, [&] { set_available(c.available[2]); }};
    const Json evidence = analyze();
    EXPECT_EQ(evidence["ram_pressure"], c.pressure);
    // The percentage is that of the last sample, not a mean: 90, 90 and 84 give 84. Integer
    // division leaves 1374389534 free bytes of 8 GiB, a hair over 84 % in use, so exact equality
    // relies on the reported figure being rounded.
    EXPECT_EQ(evidence["ram_percent"], c.last_percent);
}

// The suffix keeps the products in 64 bits, since 32 GiB does not fit in 32.
constexpr std::uint64_t GIB = 1073741824ull;
// Each refused case breaks the rule differently. In the first only the third sample drops below 85
// %, and one such sample is enough. In the last the share is high in all three, but too much
// memory is free. The case at exactly 85 % shows that the limit itself counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryPressure,
    ::testing::Values(
        // 8 GiB: 90 % in use leaves 0.8 GiB, 84 % leaves 1.28 GiB.
        PressureCase{8 * GIB, {8 * GIB / 10, 8 * GIB / 10, 8 * GIB * 16 / 100}, false, 84.0},
        PressureCase{8 * GIB, {8 * GIB / 10, 8 * GIB / 10, 8 * GIB / 10}, true, 90.0},
        // 4 GiB at exactly 85 % leaves 0.6 GiB; 32 GiB at 90 % leaves 3.2 GiB.
        PressureCase{4 * GIB, {4 * GIB * 15 / 100, 4 * GIB * 15 / 100, 4 * GIB * 15 / 100}, true, 85.0},
        PressureCase{32 * GIB, {32 * GIB / 10, 32 * GIB / 10, 32 * GIB / 10}, false, 90.0}));

TEST_F(LoadEvidenceTest, CancellationBeforeASampleEndsTheAnalysis) {
    for (const int stop_at : {1, 2, 3}) {
        SCOPED_TRACE(stop_at);
        int asked = 0;
        int pauses = 0;
        // Built directly rather than through the fixture, because this test has to count the
        // pauses itself.
        LoadEvidence evidence(m_.metrics(), m_.sim().clock(), [&](double) { ++pauses; });
        try {
            // Answers true on the n-th question only. One question comes before each sample, so
            // stopping at 3 means three questions and two pauses, and stopping at 1 means no pause
            // at all.
            evidence.analyze([&] { return ++asked == stop_at; });
            // Reached only if the analysis returned normally. It records a failure and lets the
            // remaining stops run.
            ADD_FAILURE() << "not cancelled";
        } catch (const AdjustmentError& e) {
            EXPECT_STREQ(e.what(), "Análise cancelada.");
        }
        EXPECT_EQ(asked, stop_at);
        EXPECT_EQ(pauses, stop_at - 1) << "no pause after the cancellation";
    }
}

TEST_F(LoadEvidenceTest, FiguresComeFromTheFirstAndLastSample) {
    put(80001, "busy.exe", HUGE, 133700000000000000ull, USER, 12.5);
    m_.sim().update_state([](Json& state) {
        state["load"]["cpu_percent"] = 38.0;
        state["load"]["disk_read_bytes_per_second"] = 1000;
        state["load"]["disk_write_bytes_per_second"] = 500;
        state["load"]["cpu_mhz"] = 4850;
        // 8 of 32 GiB committed gives the 25 percent expected below. The peak is reported as it
        // stands and has no part in that share.
        state["memory"]["commit_total_bytes"] = 8 * GIB;
        state["memory"]["commit_limit_bytes"] = 32 * GIB;
        state["memory"]["commit_peak_bytes"] = 12 * GIB;
        return true;
    });
    const Json e = analyze();
    EXPECT_EQ(e["samples"], 3);
    // Three samples have two pauses between them, and together these span one second.
    EXPECT_EQ(e["seconds"], 1.0);
    // Rates are worked out from differences between samples, so they are compared with a
    // tolerance. The disk figure is the sum of both directions, 1000 + 500 = 1500.
    EXPECT_NEAR(e["cpu_percent"].get<double>(), 38.0, 1e-9);
    EXPECT_NEAR(e["disk_bytes_second"].get<double>(), 1500.0, 1e-6);
    EXPECT_EQ(e["commitment"], (Json{{"used", 8 * GIB}, {"limit", 32 * GIB}, {"peak", 12 * GIB}, {"percent", 25.0}}));
    // The current clock may exceed max_mhz, and the figure is passed on without being capped.
    EXPECT_EQ(e["frequency"], (Json{{"current_mhz", 4850.0}, {"max_mhz", 4201.0}}));
    EXPECT_EQ(e["temperatures"], Json::array()) << "Windows exposes no temperature sensor of its own";
    const Json& busy = e["processes"][0];
    EXPECT_EQ(busy["name"], "busy.exe");
    EXPECT_NEAR(busy["cpu_percent"].get<double>(), 12.5, 1e-9) << "a share of the whole machine";
    EXPECT_TRUE(busy["io_bytes_second"].is_null()) << "the plain form reads no I/O";
    // The size is the same in all three samples, so their mean is exactly that value.
    EXPECT_EQ(busy["rss_mean"], HUGE);
    EXPECT_EQ(e["message"], MESSAGE);
    EXPECT_FALSE(e.contains("network"));
    // Json keeps the order of insertion here. Sorted keys would put "commitment" first.
    EXPECT_EQ(e.begin().key(), "samples");
}

TEST_F(LoadEvidenceTest, CountersThatCannotBeReadAreNull) {
    m_.sim().update_state([](Json& state) {
        // Three independent sources are made unreadable at once. Each must turn its own figure
        // into null, and the analysis must still finish.
        state["load"]["disk_counters_unavailable"] = true;
        state["memory"].erase("commit_total_bytes");
        // Without the base clock the whole frequency entry is null, even if a current clock is
        // known.
        state["cpu"].erase("base_mhz");
        return true;
    });
    const Json e = analyze();
    EXPECT_TRUE(e["disk_bytes_second"].is_null());
    EXPECT_TRUE(e["commitment"].is_null());
    EXPECT_TRUE(e["frequency"].is_null());
}

TEST_F(LoadEvidenceTest, TheDetailedFormReadsOnlyTheGameAndTheClients) {
    put(90001, "Game.exe", HUGE, 133700000000000000ull, USER, 25.0);
    put(90002, "voicechat.exe", 300'000'000, 133700000000000000ull, USER, 2.0);
    // Larger than the game, so it would lead the rows if the detailed form read every process.
    put(90003, "unrelated.exe", HUGE + 1);
    m_.sim().update_state([](Json& state) {
        // put has no I/O field, so the rates are added by name. The game gets one too, which shows
        // that its null below comes from not being read.
        for (auto& p : state["processes"]) {
            if (p["name"] == "voicechat.exe") p["io_bytes_per_second"] = 2048;
            if (p["name"] == "Game.exe") p["io_bytes_per_second"] = 4096;
        }
        state["load"]["network_received_bytes_per_second"] = 125000;
        state["load"]["network_sent_bytes_per_second"] = 25000;
        return true;
    });
    // The game is identified by id and creation time together, the latter in Unix seconds as the
    // rows report it.
    const Json target = {{"pid", listed(90001)}, {"created", (133700000000000000.0 - FILETIME_1970) / 1e7}};
    // The client is given in other letter case than the running process, and must still match.
    const Json e = analyze(true, target, {}, {"VoiceChat.exe"});
    auto key = e.begin();
    // The detailed figures come before the plain ones, and this order is part of the result.
    EXPECT_EQ((key++).key(), "network");
    EXPECT_EQ((key++).key(), "game_process");
    EXPECT_EQ((key++).key(), "background_clients");
    EXPECT_EQ((key++).key(), "samples");
    EXPECT_NEAR(e["network"]["download_bytes_second"].get<double>(), 125000.0, 1e-6);
    EXPECT_NEAR(e["network"]["upload_bytes_second"].get<double>(), 25000.0, 1e-6);
    ASSERT_TRUE(e["game_process"].is_object());
    EXPECT_EQ(e["game_process"]["name"], "Game.exe");
    EXPECT_TRUE(e["game_process"]["io_bytes_second"].is_null()) << "I/O is read for the clients only";
    ASSERT_EQ(e["background_clients"].size(), 1u);
    EXPECT_EQ(e["background_clients"][0]["name"], "voicechat.exe");
    EXPECT_NEAR(e["background_clients"][0]["io_bytes_second"].get<double>(), 2048.0, 1e-6);
    EXPECT_EQ(names(e["processes"]), (std::vector<std::string>{"Game.exe", "voicechat.exe"}));

    // Another creation time is another process: not the game.
    const Json stale = analyze(true, Json{{"pid", listed(90001)}, {"created", 1.0}}, {}, {"VoiceChat.exe"});
    EXPECT_TRUE(stale["game_process"].is_null());
    // The process with the requested id is still running, yet with the wrong creation time it must
    // vanish from the process rows as well. Only the client stays.
    EXPECT_EQ(names(stale["processes"]), (std::vector<std::string>{"voicechat.exe"}));
}

}  // namespace
}  // namespace velqora::services::load_evidence
