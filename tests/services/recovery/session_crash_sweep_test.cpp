// The session experiment journal ended at every checkpoint of an apply and of a restoration, on
// a registry row (elevated helper), a power-plan row (powercfg) and a machine experiment (two
// registry items): after the end the journal reads and tells the truth, and the next start's
// restoration brings every original back. Ended after the record was saved and before the write,
// the record is closed without writing; ended after the write and before "applied", the original
// is written back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "crash_sweep.hpp"
#include "sim_test_support.hpp"
#include "velqora/platform/elevated_scripts.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/recovery/session_backend.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services {
namespace {

namespace tweaks = session_tweaks;
using platform::sim::SimPlatform;
using testing::CrashPoint;
using testing::CrashSweep;
using testing::labels;
using testing::sweep_crash_points;
using tweaks::SessionTweaks;

constexpr const char* JOURNAL = "C:\\Users\\Lucas\\AppData\\Local\\Velqora\\profile_session_tweaks.json";
const std::vector<std::string> KEYS = {"foreground", "cpu_increase_policy", "nagle"};

Json selection() {
    Json out = Json::array();
    for (const auto& k : KEYS) out.push_back("session:" + k);
    return out;
}

// The state of every swept key, read as the journal reads it.
std::map<std::string, Json> states(SimPlatform& machine) {
    SessionTweaks journal(machine, JOURNAL);
    std::map<std::string, Json> out;
    for (const auto& k : KEYS) out[k] = journal.backend().read(k, nullptr);
    return out;
}

// The originals and the analysis of them, on a machine arranged like the swept ones: each swept
// run applies this same review.
struct Review {
    std::map<std::string, Json> originals;
    Json offers;
};
// The image's Ultimate plan boosts aggressively already; at Windows' default (enabled) the boost
// row has a change to make.
void default_boost(SimPlatform& machine) {
    machine.update_state([](Json& s) {
        for (auto& plan : s["power"]["plans"]) {
            if (plan["guid"] == s["power"]["active_plan"]) plan["settings"]["processor_boost_mode"]["ac"] = 1;
        }
        return true;
    });
}

const Review& review() {
    static const Review r = [] {
        platform::sim::testing::TempDir dir;
        auto machine = SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
        default_boost(*machine);
        Review out{states(*machine), Json()};
        Json keys = Json::array();
        for (const auto& k : KEYS) keys.push_back(k);
        out.offers = SessionTweaks(*machine, JOURNAL).analyze(true, keys);
        return out;
    }();
    return r;
}
const std::map<std::string, Json>& originals() { return review().originals; }

void quick_helpers(SimPlatform& machine) {
    machine.update_state([](Json& state) {
        state["elevation_prompt"] = Json{{"consent", "accept"}, {"helper_seconds", 0}};
        return true;
    });
}

void apply_all(SimPlatform& machine) {
    const Json rows = SessionTweaks(machine, JOURNAL).apply(review().offers, selection());
    for (const auto& row : rows) ASSERT_EQ(row.at("status"), "done") << row.dump();
}

// Every key holds its original, or its live record holds the original and what is there now
// (all of its target, or item by item original and target).
void journal_tells_the_truth(SimPlatform& machine) {
    SessionTweaks journal(machine, JOURNAL);
    const Json pending = journal.pending();
    for (const auto& [key, current] : states(machine)) {
        SCOPED_TRACE(key);
        const Json& original = originals().at(key);
        if (journal::same_value(current, original)) continue;
        const auto record = std::find_if(pending.begin(), pending.end(), [&](const Json& r) { return r["key"] == key; });
        ASSERT_NE(record, pending.end()) << "changed without a record: " << current.dump();
        EXPECT_EQ((*record)["before"], original);
        EXPECT_TRUE(journal::same_value(current, (*record)["after"]) ||
                    journal.backend().partial_matches(key, current, (*record)["before"], (*record)["after"]))
            << current.dump() << " is not what the record applies";
    }
}

// The next start's journal on the real backend, counting what it writes to Windows.
class CountingJournal {
public:
    explicit CountingJournal(SimPlatform& machine)
        : tracking_(machine, platform::path::parent(JOURNAL)),
          native_(machine, machine.elevated_scripts(), tracking_),
          counting_(std::make_shared<Counting>(native_)),
          journal_(machine, JOURNAL, counting_) {}
    SessionTweaks& journal() { return journal_; }
    int writes() const { return counting_->writes; }

private:
    struct Counting : tweaks::ExperimentBackend {
        explicit Counting(tweaks::ExperimentBackend& inner) : inner(inner) {}
        void check(std::string_view key) override { inner.check(key); }
        Json read(std::string_view key, const Json* snapshot) override { return inner.read(key, snapshot); }
        void write(std::string_view key, const Json& expected, const Json& target) override {
            ++writes;
            inner.write(key, expected, target);
        }
        bool partial_matches(std::string_view key, const Json& current, const Json& before, const Json& after) override {
            return inner.partial_matches(key, current, before, after);
        }
        tweaks::ExperimentBackend& inner;
        int writes = 0;
    };
    WriterTracking tracking_;
    session_backend::Native native_;
    std::shared_ptr<Counting> counting_;
    SessionTweaks journal_;
};

CrashSweep sweep(std::function<void(SimPlatform&)> arrange, std::function<void(SimPlatform&)> operation) {
    CrashSweep s;
    s.arrange = [arrange = std::move(arrange)](SimPlatform& machine) {
        default_boost(machine);
        quick_helpers(machine);
        if (arrange) arrange(machine);
    };
    s.operation = std::move(operation);
    s.recover = [](SimPlatform& machine, const CrashPoint&) {
        journal_tells_the_truth(machine);
        // A record whose change never reached Windows is closed without writing; only what
        // differs from its original is written back.
        int changed = 0;
        for (const auto& [key, current] : states(machine)) changed += journal::same_value(current, originals().at(key)) ? 0 : 1;
        CountingJournal next(machine);
        const Json rows = next.journal().restore();
        for (const auto& row : rows) EXPECT_EQ(row.at("status"), "done") << row.dump();
        EXPECT_EQ(next.writes(), changed);
    };
    s.check = [](SimPlatform& machine, const CrashPoint&) {
        EXPECT_EQ(states(machine), originals());
        EXPECT_EQ(SessionTweaks(machine, JOURNAL).pending(), Json::array());
    };
    return s;
}

void expect_steps(const std::vector<CrashPoint>& points, const std::vector<std::string>& steps) {
    const auto swept = labels(points);
    auto at = swept.begin();
    for (const auto& step : steps) {
        at = std::find(at, swept.end(), step);
        ASSERT_NE(at, swept.end()) << step << " not swept in order";
        ++at;
    }
}

TEST(SessionCrashSweep, Apply) {
    ASSERT_EQ(review().offers.size(), KEYS.size());
    for (const auto& offer : review().offers) ASSERT_EQ(offer.at("status"), "ready") << offer.dump();
    expect_steps(sweep_crash_points(sweep(nullptr, apply_all)),
                 {"session.prepared", "session.written", "session.prepared#1", "session.written#1",
                  "session.prepared#2", "session.written#2"});
}

TEST(SessionCrashSweep, Restore) {
    const auto points = sweep_crash_points(sweep(apply_all, [](SimPlatform& machine) {
        const Json rows = SessionTweaks(machine, JOURNAL).restore();
        for (const auto& row : rows) ASSERT_EQ(row.at("status"), "done") << row.dump();
    }));
    EXPECT_GE(std::count_if(points.begin(), points.end(),
                            [](const CrashPoint& p) { return p.checkpoint == "storage.before_replace"; }),
              3)
        << "every record's save is swept";
}

}  // namespace
}  // namespace velqora::services
