// Live capture protection: which capture programs a scan finds and whether it saw every process,
// and which rows are held back while a live runs.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner_machine.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/services/game_session/live_safety.hpp"

namespace velqora::services::live_safety {
namespace {

using platform::ProcessRead;

// A source over a fixed list; `fail_after` makes the enumeration itself fail after that many.
ProcessSource listing(std::vector<ScannedProcess> processes, std::optional<std::size_t> fail_after = std::nullopt) {
    // The lambda owns its copy of the list, so a source can be scanned again and gives the same
    // entries in the same order. The visitor steers the loop: returning false ends the enumeration
    // early without an error.
    return [processes = std::move(processes), fail_after](const std::function<bool(const ScannedProcess&)>& visit) {
        for (std::size_t i = 0; i < processes.size(); ++i) {
            // The check comes before the visit, so `fail_after` = 1 delivers entry 0 and then
            // throws. A value at or past the list's size never throws.
            if (fail_after && i == *fail_after) throw std::runtime_error("enumeration failed");
            if (!visit(processes[i])) return;
        }
    };
}

// Wraps plain names as entries that were read without trouble; cases about gone, zombie or denied
// processes spell out their own entries.
std::vector<ScannedProcess> named(std::initializer_list<const char*> names) {
    std::vector<ScannedProcess> out;
    for (const char* n : names) out.push_back({ProcessRead::ok, n});
    return out;
}

// Pins both tables by count. Putting each table into a set drops duplicates, so a name entered
// twice leaves the set smaller than the table and fails here.
TEST(LiveSafetyTables, Sizes) {
    EXPECT_EQ(LIVE_PROCESSES.size(), 12u);
    EXPECT_EQ(LIVE_BLOCKED.size(), 27u);
    EXPECT_EQ(std::set<std::string_view>(LIVE_PROCESSES.begin(), LIVE_PROCESSES.end()).size(), 12u);
    EXPECT_EQ(std::set<std::string_view>(LIVE_BLOCKED.begin(), LIVE_BLOCKED.end()).size(), 27u);
    // Scans report a name such as "OBS64.EXE" as "obs64.exe", so the table has to be kept in lower
    // case as well.
    for (auto n : LIVE_PROCESSES) {
        for (char c : n) EXPECT_FALSE(c >= 'A' && c <= 'Z') << n;
    }
}

TEST(CaptureState, Scans) {
    // Fills the scan limit exactly, with one capture program at index 10, well inside the part
    // that is examined.
    std::vector<ScannedProcess> crowd(MAX_SCANNED_PROCESSES, ScannedProcess{ProcessRead::ok, "svchost.exe"});
    crowd[10].name = "obs64.exe";
    // Two lists go one entry past the limit. In `one_more` the extra entry is harmless, so only
    // `confirmed` may change; in `late_obs` it is another capture program, which must stay out of
    // `running`.
    auto one_more = crowd;
    one_more.push_back({ProcessRead::ok, "svchost.exe"});
    auto late_obs = crowd;
    late_obs.push_back({ProcessRead::ok, "obs32.exe"});
    struct Case {
        const char* what;
        ProcessSource source;
        std::vector<std::string> running;
        bool confirmed;
    };
    // `running` and `confirmed` are independent: a scan that was cut short or partly denied still
    // reports what it found. A process that is gone or a zombie does not cost the confirmation,
    // while a denied name does, because it could belong to a capture program. Apart from case a
    // name must match in full, so "obs64.exe " with its trailing space is not a match.
    const Case cases[] = {
        {"nothing runs", listing(named({"explorer.exe", "cs2.exe"})), {}, true},
        {"case variants, found once and sorted",
         listing(named({"Streamlabs Desktop.exe", "OBS64.EXE", "obs64.exe", "explorer.exe", "streamlabs desktop.EXE"})),
         {"obs64.exe", "streamlabs desktop.exe"},
         true},
        {"2,048 processes", listing(crowd), {"obs64.exe"}, true},
        {"2,049 processes", listing(one_more), {"obs64.exe"}, false},
        {"the 2,049th is not examined", listing(late_obs), {"obs64.exe"}, false},
        {"a process that ended meanwhile",
         listing({{ProcessRead::gone, ""}, {ProcessRead::zombie, "x.exe"}, {ProcessRead::ok, "xsplit.core.exe"}}),
         {"xsplit.core.exe"},
         true},
        {"a name kept from us", listing({{ProcessRead::access_denied, ""}, {ProcessRead::ok, "tiktoklive.exe"}}),
         {"tiktoklive.exe"},
         false},
        {"the enumeration fails", listing(named({"obs64.exe", "x.exe"}), 1), {"obs64.exe"}, false},
        {"no source", ProcessSource{}, {}, false},
        {"a name with more than case", listing(named({"obs64.exe ", "obs.exe", "tiktok live studio"})), {}, true},
    };
    for (const auto& c : cases) {
        // The throwing source passes through here too: its exception must end inside capture_state
        // and come out as `confirmed` false.
        const CaptureState s = capture_state(c.source);
        EXPECT_EQ(s.running, c.running) << c.what;
        EXPECT_EQ(s.confirmed, c.confirmed) << c.what;
    }
    EXPECT_EQ(capture_state(listing(named({"OBS64.exe"}))).to_json(),
              (Json{{"running", Json::array({"obs64.exe"})}, {"confirmed", true}}));
}

class MachineCapture : public testing::RunnerMachine {};

TEST_F(MachineCapture, ThroughTheMachinesProcessList) {
    platform::Metrics* const metrics = &machine().metrics();
    // The machine's starting process list already holds OBS; the second half of the test relies on
    // it still being there.
    EXPECT_EQ(capture_state(system_processes(*metrics)).to_json(),
              (Json{{"running", Json::array({"obs64.exe"})}, {"confirmed", true}}))
        << "the gaming desktop streams with OBS";

    std::vector<Json> crowd;
    // These processes alone reach the limit, so together with those already on the machine the
    // list must exceed it. The ids run from 40000 in steps of 4, which keeps them distinct.
    for (std::uint32_t i = 0; i < MAX_SCANNED_PROCESSES; ++i) crowd.push_back(listed(40000 + 4 * i, "C:\\x\\worker.exe", ""));
    put_processes(crowd);
    const CaptureState s = capture_state(system_processes(*metrics));
    EXPECT_FALSE(s.confirmed) << "more processes than the scan examines";
    EXPECT_EQ(s.running, (std::vector<std::string>{"obs64.exe"}));
}

TEST_F(MachineCapture, AListingThatFailsIsNoConfirmationThatNothingRuns) {
    platform::sim::Fault fault;
    fault.kind = "fail_read";
    fault.target = "metrics:processes";
    machine().arm_fault(fault);
    // Reading the list directly shows that the fault really raises an error; it also uses the
    // fault up, so it is armed again before the scan.
    EXPECT_THROW((void)machine().metrics().processes(16), platform::MetricsError) << "an error, not an empty list";
    machine().arm_fault(fault);
    EXPECT_EQ(capture_state(system_processes(machine().metrics())).to_json(),
              (Json{{"running", Json::array()}, {"confirmed", false}}));
    EXPECT_EQ(capture_state(system_processes(machine().metrics())).confirmed, true) << "the fault fired once";
}

// Starts out recommended and with a message of its own, so a row that gets rewritten differs
// visibly in both fields.
Json row(const char* id, const char* status) {
    return Json{{"id", id}, {"status", status}, {"recommended", true}, {"message", "✓ Já está ajustado."}};
}

TEST(ProtectRows, OnlyReadyBlockedRowsWhileALiveRuns) {
    // Varies one condition at a time: the same id as ready and as pending, an unlisted id that is
    // ready, and a ready row that carries neither `recommended` nor a message.
    const Json rows = Json::array({row("chrome_cast", "ready"), row("chrome_cast", "pending"), row("game_mode", "ready"),
                                   row("edge_autoplay", "already"), Json{{"id", "privacy_camera"}, {"status", "ready"}}});
    EXPECT_EQ(protect_rows(rows, false), rows);

    const Json out = protect_rows(rows, true);
    ASSERT_EQ(out.size(), rows.size());
    // Compared as a whole object, so a field that is added, lost or renamed fails the test. Only
    // the id survives; status, recommendation and message are replaced, and two fields are added.
    const Json protected_row = Json{{"id", "chrome_cast"},
                                    {"status", "unavailable"},
                                    {"recommended", false},
                                    {"message",
                                     "Preservado para lives: pode interromper captura, câmera, áudio ou páginas usadas na "
                                     "transmissão."},
                                    {"optional", true},
                                    {"recommendation_reason", "Proteção de lives: mantenha este recurso disponível."}};
    EXPECT_EQ(out[0], protected_row);
    EXPECT_EQ(out[1], rows[1]) << "a pending row stays as it is";
    EXPECT_EQ(out[2], rows[2]) << "not a protected id";
    EXPECT_EQ(out[3], rows[3]);
    // This row had no `recommended` field, so protection has to create it and not merely overwrite
    // it.
    EXPECT_EQ(out[4]["status"], "unavailable");
    EXPECT_EQ(out[4]["recommended"], false);
    EXPECT_EQ(rows[0]["status"], "ready") << "the caller's rows are not changed";
}

// A lineage over a table: pid -> (name, parent); a pid in `unreadable` throws.
LineageReader lineage(std::map<std::uint32_t, LineageEntry> table, std::set<std::uint32_t> unreadable = {}) {
    return [table = std::move(table), unreadable = std::move(unreadable)](std::uint32_t pid) -> std::optional<LineageEntry> {
        // Checked before the table, so a pid that is in both throws. The reader thus has three
        // outcomes: an exception for unreadable, nullopt for no such process, and an entry.
        if (unreadable.contains(pid)) throw std::runtime_error("access denied");
        const auto it = table.find(pid);
        if (it == table.end()) return std::nullopt;
        return it->second;
    };
}

TEST(CaptureLineage, ACaptureProgramOrItsDescendantOrAnUnreadableLineage) {
    // 1 explorer <- 2 OBS <- 3 browser source <- 4 its helper; 10..18 a chain of nine below OBS.
    std::map<std::uint32_t, LineageEntry> table = {
        {1, {"explorer.exe", std::nullopt}},
        {2, {"OBS64.EXE", 1}},
        {3, {"obs-browser-page.exe", 2}},
        {4, {"chrome.exe", 3}},
        {5, {"chrome.exe", 1}},
        {6, {"firefox.exe", 99}},  // its parent ended
        {7, {"loop.exe", 7}},
        {10, {"a.exe", 2}},
    };
    // Each pid has the one before it as parent, and 10 hangs below OBS at 2. From 16 the walk goes
    // 15, 14, 13, 12, 11, 10, 2, which is seven steps; from 17 it is eight.
    for (std::uint32_t pid = 11; pid <= 18; ++pid) table[pid] = LineageEntry{"a.exe", pid - 1};
    struct Case {
        const char* what;
        std::uint32_t pid;
        std::set<std::uint32_t> unreadable;
        bool capture;
    };
    // An unreadable link counts as capture, since OBS might be behind it, whereas a missing
    // process simply ends the walk with no. Pid 5 shows both sides: false when its lineage is
    // readable, true once 5 or its parent 1 throws. The self-parented pid 7 also checks that the
    // walk terminates.
    const Case cases[] = {
        {"the capture program, any case", 2, {}, true},
        {"its grandchild's child", 4, {}, true},
        {"a browser of the user", 5, {}, false},
        {"a parent that ended", 6, {}, false},
        {"no such process", 50, {}, false},
        {"an unreadable process", 5, {5}, true},
        {"an unreadable ancestor", 5, {1}, true},
        {"OBS seven steps up", 16, {}, true},
        {"OBS eight steps up, past the walk", 17, {}, false},
        {"a process that names itself its parent", 7, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_capture_process(lineage(table, c.unreadable), c.pid), c.capture) << c.what;
    }
    // An empty reader is treated like an unreadable lineage, so the answer is the cautious one,
    // even for pid 5, which is false with a full table.
    EXPECT_TRUE(is_capture_process(LineageReader(), 5)) << "no reader, no lineage";
}

}  // namespace
}  // namespace velqora::services::live_safety
