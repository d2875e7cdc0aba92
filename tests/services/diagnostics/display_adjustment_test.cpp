// The refresh-rate trial on the simulated machine: eligibility, the offer, the record kept before
// any change, the watcher's rounds, confirmation, restoration, recovery of a run that ended, the
// record lock, and the record's own checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "crash_sweep.hpp"
#include "sim_test_support.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_displays.hpp"
#include "velqora/platform/sim/sim_mutexes.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/diagnostics/display_adjustment.hpp"
#include "velqora/services/diagnostics/display_analysis.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::display_adjustment {
namespace {

using platform::sim::SimPlatform;

const std::string PRIMARY = "\\\\.\\DISPLAY1";
// Only the crash sweep at the end uses this path. The fixture tests keep their record at path_ in
// a temporary directory, where they can also write damaged bytes directly.
const std::string TRIAL_FILE = "C:\\ProgramData\\display_adjustment.json";
// Wall-clock origin in seconds. a_record sets its deadline to START_UTC + 15, so the manual clock
// and hand-made records must keep sharing this value.
constexpr double START_UTC = 1'800'000'000.0;

// One primary display at 2560x1440, 60 Hz, whose driver lists up to 165 Hz.
void one_display_at_60(SimPlatform& machine) {
    // Eligibility refuses a report with two display rows, so a second display left in place would
    // make each preview fail.
    machine.update_state([](Json& state) {
        state["displays"].erase(1);
        return true;
    });
    platform::sim::set_display_rate(machine, PRIMARY, 60);
}

// Pins the wall time at START_UTC, so deadlines and offer ages come out as exact numbers. The
// nested casts turn a count of seconds held as a double into the integer ticks a system_clock
// time_point needs.
void manual_clock(SimPlatform& machine) {
    machine.set_manual_clock(1000.0, std::chrono::system_clock::time_point(
                                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                             std::chrono::duration<double>(START_UTC))));
}

// A watcher that is only a name: started, never exited, ready at once.
class Ready final : public platform::Launched {
public:
    // Passing true stands for a watcher process that has already ended, which apply must report as
    // not started.
    explicit Ready(bool exited = false) : exited_(exited) {}
    std::uint32_t pid() const override { return 4242; }
    bool exited() override { return exited_; }

private:
    bool exited_;
};

// Builds the five keys valid_mode expects, with 32 bits per pixel and no interlacing. The mode
// table further down starts from this valid value and spoils one property at a time.
Json mode(int hz, int width = 2560, int height = 1440) {
    return Json{{"width", width}, {"height", height}, {"bpp", 32}, {"hz", hz}, {"interlaced", false}};
}

class DisplayTrial : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        machine_ = open();
        one_display_at_60(*machine_);
        manual_clock(*machine_);
        // The directory is created on the host file system, so a test can reach the record both
        // through the storage helpers and through plain streams.
        path_ = temp_.path() + "/data/" + RECORD_FILE;
        std::filesystem::create_directories(temp_.path() + "/data");
    }

    // A service whose watcher marks the record ready as soon as it is started.
    std::unique_ptr<DisplayAdjustment> service(std::function<std::unique_ptr<platform::Launched>(const std::string&)>
                                                   launch = {}) {
        Options options;
        // Waiting moves the simulated clock instead of sleeping, so the four-second wait for a
        // watcher costs no real time.
        options.pause = [this](double seconds) { machine_->advance_clock(seconds); };
        // Returns at once instead of waiting for the deadline. A test that wants the main side's
        // expiry calls expire() itself.
        options.expiry_wait = [](double, const std::function<bool()>&) { return false; };
        // Plays the watcher's first step synchronously, through a second DisplayAdjustment on the
        // same file. A test can pass its own launch function to replace this and simulate a
        // watcher that fails.
        options.launch = launch ? std::move(launch) : [this](const std::string& id) -> std::unique_ptr<platform::Launched> {
            DisplayAdjustment watcher(*machine_, path_);
            // Held until the function returns, so the read, the edit and the write count as one
            // step for other users of the record.
            const DisplayAdjustment::Lock held = watcher.lock();
            // Dereferenced without a check: apply must have written the record before it launches
            // the watcher.
            Json record = *watcher.read();
            // A watcher may mark only the trial it was started for, so a record with another id is
            // written back unmarked.
            if (record["id"] == id) record["ready"] = true;
            watcher.write(record);
            return std::make_unique<Ready>();
        };
        return std::make_unique<DisplayAdjustment>(*machine_, path_, std::move(options));
    }

    std::uint32_t rate() { return *platform::sim::display_rate(*machine_, PRIMARY); }
    // Gives null when there is no file, which is how tests check that nothing was written. It
    // reads through storage directly, without the service or its lock.
    Json record() { return storage::read_json_strict(*machine_, path_, Json()); }
    void put_record(const Json& doc) { storage::atomic_write_json(*machine_, path_, doc); }
    // A well-formed record owned by this very process with 15 s left. Tests change one field to
    // reach the case they need, and pass the same 32-letter id to watch().
    Json a_record(const std::string& state) {
        // Recovery compares both the pid and the creation time, so the record has to carry the
        // real values to count as having a living owner.
        const ProcessFacts own = own_identity(*machine_);
        return Json{{"id", std::string(32, 'a')}, {"display", PRIMARY}, {"before", mode(60)}, {"after", mode(165)},
                    {"schema", 1}, {"state", state}, {"owner", own.pid}, {"owner_start", own.created},
                    {"deadline", START_UTC + 15}, {"ready", true}};
    }

    // Turns a refusal into its sentence so it can be compared with the expected constant. Only
    // AdjustmentError is caught; another exception type escapes and fails the test.
    template <class F>
    std::string refusal(F&& call) {
        try {
            call();
        } catch (const AdjustmentError& e) {
            return e.what();
        }
        // Returned when the call succeeds, so a missing refusal shows up as a readable mismatch.
        return "(no refusal)";
    }

    std::unique_ptr<SimPlatform> machine_;
    std::string path_;
};

TEST_F(DisplayTrial, EligibilityNeedsOneLocalPrimaryDisplayWithAWholeReading) {
    auto trial = service();
    const Json report = display_analysis::DisplayAnalysis(*machine_).scan();
    // Proves the unchanged report is accepted, so each refusal below can only come from the one
    // field its case alters.
    ASSERT_EQ(trial->eligible(report)["display"], PRIMARY);
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    // An unknown remote state is refused just like a remote session, and a flag must be a real
    // boolean: the number 1 does not pass for true.
    const Case cases[] = {
        {"remote unknown", [](Json& r) { r["remote"] = nullptr; }},
        {"remote session", [](Json& r) { r["remote"] = true; }},
        {"limited", [](Json& r) { r["limited"] = true; }},
        {"two rows", [](Json& r) { r["displays"].push_back(r["displays"][0]); }},
        {"no row", [](Json& r) { r["displays"] = Json::array(); }},
        {"not primary", [](Json& r) { r["displays"][0]["primary"] = false; }},
        {"two monitors", [](Json& r) { r["displays"][0]["active_monitor_count"] = 2; }},
        {"incomplete monitor list", [](Json& r) { r["displays"][0]["monitors_complete"] = false; }},
        {"primary as a number", [](Json& r) { r["displays"][0]["primary"] = 1; }},
    };
    for (const Case& c : cases) {
        Json changed = report;
        c.change(changed);
        EXPECT_EQ(refusal([&] { (void)trial->eligible(changed); }), NOT_ELIGIBLE) << c.name;
    }
}

// Follows one trial from end to end: the proposal stays in memory, apply writes the record and
// raises 60 Hz to 165 Hz, confirm closes the countdown, and restore still returns to the original
// mode.
TEST_F(DisplayTrial, ATrialRecordsTheOriginalFirstAndConfirmationKeepsTheRate) {
    auto trial = service();
    const Json offer = trial->preview();
    EXPECT_EQ(offer["before"], mode(60));
    EXPECT_EQ(offer["after"], mode(165));
    EXPECT_EQ(record(), nullptr) << "a proposal writes nothing";

    const Json state = trial->apply(offer["id"], true, {});
    EXPECT_EQ(state["state"], "trial");
    EXPECT_EQ(state["seconds"], 15);
    EXPECT_EQ(rate(), 165u);
    const Json kept = record();
    EXPECT_EQ(kept["before"], mode(60));
    EXPECT_EQ(kept["ready"], true);
    // The owner is stored so that a later run can tell whether the process that began the trial
    // still exists.
    EXPECT_EQ(kept["owner"], own_identity(*machine_).pid);
    ASSERT_EQ(trial->pending().size(), 1u);
    EXPECT_EQ(trial->pending()[0]["before_label"], "60 Hz");

    // While a record is open nothing else is proposed, and the offer was consumed.
    EXPECT_EQ(refusal([&] { (void)trial->preview(); }), RECORD_PENDING);
    // The answer is OFFER_EXPIRED and not RECORD_PENDING, so a spent id is refused before the open
    // record is considered.
    EXPECT_EQ(refusal([&] { (void)trial->apply(offer["id"], true, {}); }), OFFER_EXPIRED);

    // The deadline is 15 s after the trial began, so 15 - 0.8 = 14.2 s remain, shown as 15.
    machine_->advance_clock(0.8);
    EXPECT_EQ(trial->state()["seconds"], 15) << "14.2 s left rounds up";
    EXPECT_EQ(trial->confirm(offer["id"], true, {})["state"], "confirmed");
    EXPECT_EQ(rate(), 165u);

    // Confirmation does not discard the original mode: a confirmed record stays restorable until
    // it reaches "restored".
    const Json rows = trial->restore();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "done");
    EXPECT_EQ(rows[0]["message"], RESTORED);
    EXPECT_EQ(rate(), 60u);
    EXPECT_EQ(record()["state"], "restored");
    EXPECT_TRUE(trial->pending().empty());
    // One change up to 165 Hz and one back to 60 Hz. Confirming must not set the mode again.
    EXPECT_EQ(platform::sim::display_changes(*machine_).size(), 2u);
}

TEST_F(DisplayTrial, AnOfferLivesSixtySecondsOfTheWallClock) {
    struct Case {
        const char* name;
        double move;
        bool accepted;
    };
    // The limit includes the 60th second. An offer that seems to come from the future, with an age
    // of -1 s, is refused too, so setting the clock back cannot prolong it.
    for (const Case c : {Case{"at 60 s", 60.0, true}, Case{"at 61 s", 61.0, false}, Case{"clock set back", -1.0, false}}) {
        // The accepted case leaves an open trial at 165 Hz. Without removing the record and
        // resetting the rate, the next preview would be refused.
        std::filesystem::remove(path_);
        platform::sim::set_display_rate(*machine_, PRIMARY, 60);
        auto trial = service();
        const Json offer = trial->preview();
        machine_->update_state([&](Json&) { return false; });
        manual_clock(*machine_);
        // The first clock argument stays at 1000.0 and only the wall time moves, so the result
        // depends on the wall clock alone.
        machine_->set_manual_clock(1000.0, std::chrono::system_clock::time_point(
                                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                   std::chrono::duration<double>(START_UTC + c.move))));
        if (c.accepted) {
            EXPECT_EQ(trial->apply(offer["id"], true, {})["state"], "trial") << c.name;
        } else {
            EXPECT_EQ(refusal([&] { (void)trial->apply(offer["id"], true, {}); }), OFFER_EXPIRED) << c.name;
            EXPECT_EQ(record(), nullptr) << c.name;
        }
        // The next offer must again be made at START_UTC. Otherwise, after the 60 s case, an offer
        // made at +60 would be only 1 s old at +61 and would be accepted.
        manual_clock(*machine_);
    }
}

TEST_F(DisplayTrial, RefusalsBeforeAnythingIsWritten) {
    auto trial = service();
    EXPECT_EQ(refusal([&] { (void)trial->apply("0", true, {}); }), OFFER_EXPIRED);
    const Json offer = trial->preview();
    // Consent must be the boolean true; the number 1 is refused. This refusal does not use up the
    // offer, since the next call gets as far as its callback with the same id.
    EXPECT_EQ(refusal([&] { (void)trial->apply(offer["id"], 1, {}); }), APPLY_CONSENT);
    // The third argument is a check that runs before the record is written. What it throws reaches
    // the caller unchanged and leaves no record.
    EXPECT_EQ(refusal([&] { (void)trial->apply(offer["id"], true, [] { throw AdjustmentError("Recusado."); }); }),
              "Recusado.");
    EXPECT_EQ(record(), nullptr);

    // The current rate already the highest: nothing to propose.
    platform::sim::set_display_rate(*machine_, PRIMARY, 165);
    EXPECT_EQ(refusal([&] { (void)trial->preview(); }), NO_HIGHER_RATE);
    // The monitor changed between the proposal and the trial.
    platform::sim::set_display_rate(*machine_, PRIMARY, 60);
    // The offer was made for 60 Hz. Moving to 120 Hz makes its "before" mode untrue, and applying
    // it would record an original that is no longer the current one.
    const Json again = trial->preview();
    platform::sim::set_display_rate(*machine_, PRIMARY, 120);
    EXPECT_EQ(refusal([&] { (void)trial->apply(again["id"], true, {}); }), CHANGED_SINCE_SCAN);
    EXPECT_EQ(record(), nullptr);
    // Rates set by the test itself are not counted here, so an empty list means the service made
    // no change.
    EXPECT_TRUE(platform::sim::display_changes(*machine_).empty());
}

TEST_F(DisplayTrial, AWatcherThatNeverGetsReadyLeavesTheRateUntouched) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<platform::Launched>(const std::string&)> launch;
        const char* sentence;
    };
    // The first watcher stays alive but never marks the record, so the wait runs out. The others
    // have exited or were never started and get the other sentence.
    const Case cases[] = {
        {"not ready in 4 s", [](const std::string&) { return std::make_unique<Ready>(); }, WATCHER_NOT_READY},
        {"exited at once", [](const std::string&) { return std::make_unique<Ready>(true); }, WATCHER_DID_NOT_START},
        {"not started", [](const std::string&) { return std::unique_ptr<platform::Launched>(); }, WATCHER_DID_NOT_START},
        {"started for a stale id",
         [this](const std::string&) {
             DisplayAdjustment stale(*machine_, path_);
             // The id differs from the one in the record, so this watcher must not mark the trial
             // ready.
             watch(stale, std::string(32, 'f'));
             return std::make_unique<Ready>(true);
         },
         WATCHER_DID_NOT_START},
    };
    for (const Case& c : cases) {
        // Starting without a record ensures that the "restored" state read below was written by
        // this case.
        std::filesystem::remove(path_);
        auto trial = service(c.launch);
        const Json offer = trial->preview();
        EXPECT_EQ(refusal([&] { (void)trial->apply(offer["id"], true, {}); }), c.sentence) << c.name;
        // The record was already written when the watcher failed, so it has to be closed although
        // the rate never moved. Left open, it would block later proposals.
        EXPECT_EQ(record()["state"], "restored") << c.name;
        EXPECT_EQ(rate(), 60u) << c.name;
    }
    // Checks more than the final rate: a change that was made and then undone would also end at 60
    // Hz, but would appear in this list.
    EXPECT_TRUE(platform::sim::display_changes(*machine_).empty());
}

TEST_F(DisplayTrial, AMissingRecoveryHelperEndsTheTrialBeforeAnyChange) {
    Options options;
    options.pause = [this](double seconds) { machine_->advance_clock(seconds); };
    // With no launch hook, the service looks for its helper based on this path. The test creates
    // no such program, so apply must stop before touching the display.
    options.executable = temp_.path() + "/bin/Velqora";
    DisplayAdjustment trial(*machine_, path_, options);
    const Json offer = trial.preview();
    EXPECT_EQ(refusal([&] { (void)trial.apply(offer["id"], true, {}); }), HELPER_MISSING);
    EXPECT_EQ(record()["state"], "restored");
    EXPECT_EQ(rate(), 60u);
}

TEST_F(DisplayTrial, ConfirmationEndsAtTheDeadlineSecond) {
    auto trial = service();
    const Json offer = trial->preview();
    (void)trial->apply(offer["id"], true, {});
    // Exactly 15 s is already too late: confirmation is accepted only before the deadline.
    machine_->advance_clock(15.0);
    EXPECT_EQ(refusal([&] { (void)trial->confirm(offer["id"], true, {}); }), CONFIRM_LATE);
    // Missing consent is reported even after the deadline, so the consent check comes before the
    // time check.
    EXPECT_EQ(refusal([&] { (void)trial->confirm(offer["id"], false, {}); }), CONFIRM_CONSENT);
    // The main side's expiry restores it.
    trial->expire();
    EXPECT_EQ(record()["state"], "restored");
    EXPECT_EQ(rate(), 60u);
}

TEST_F(DisplayTrial, AThirdRateIsAConflictThatStaysForReview) {
    put_record(a_record("confirmed"));
    // 120 Hz is neither the recorded 60 nor 165, so something else chose it. Restoring would
    // overwrite that choice, so the service marks a conflict and leaves the rate alone.
    platform::sim::set_display_rate(*machine_, PRIMARY, 120);
    auto trial = service();
    const Json rows = trial->restore();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "failed");
    EXPECT_EQ(rows[0]["message"], RESTORE_CONFLICT);
    EXPECT_EQ(record()["state"], "conflict");
    EXPECT_EQ(rate(), 120u);
    EXPECT_EQ(trial->pending()[0]["state"], "conflict");
    // Once the display is back at a known rate the next restoration finishes it.
    platform::sim::set_display_rate(*machine_, PRIMARY, 165);
    // A conflict is not final. At 165 Hz the display matches the record's "after" mode again, so
    // the same record can be restored to 60 Hz.
    EXPECT_EQ(trial->restore()[0]["status"], "done");
    EXPECT_EQ(rate(), 60u);
}

TEST_F(DisplayTrial, RecoveryOfAPreviousRunRestoresOnlyWhenItsOwnerIsGone) {
    struct Case {
        const char* name;
        const char* state;
        double start_shift;  // 0: this very process
        bool restored;
    };
    const Case cases[] = {
        {"owner alive", "trial", 0.0, false},
        {"owner alive, confirmed", "confirmed", 0.0, false},
        {"pid reused by another process", "trial", 1.0, true},
        {"owner gone, confirmed", "confirmed", 1.0, true},
        {"owner gone, prepared", "prepared", 1.0, true},
    };
    for (const Case& c : cases) {
        Json doc = a_record(c.state);
        // Shifting the creation time by one second keeps the pid but describes another process, as
        // when the system reuses the pid of a dead owner.
        doc["owner_start"] = doc["owner_start"].get<double>() + c.start_shift;
        put_record(doc);
        // Even the "prepared" case starts at 165 Hz, as if the run ended after the change but
        // before the record moved on to "trial".
        platform::sim::set_display_rate(*machine_, PRIMARY, 165);
        auto trial = service();
        const Json rows = trial->recover_previous();
        EXPECT_EQ(rows.size(), c.restored ? 1u : 0u) << c.name;
        EXPECT_EQ(rate(), c.restored ? 60u : 165u) << c.name;
        EXPECT_EQ(record()["state"], c.restored ? "restored" : c.state) << c.name;
    }
}

// Runs watch() twice per case. On a "trial" record it returns without acting; on a "prepared" one
// it takes up the watch and restores because the owner is gone or the time is up.
TEST_F(DisplayTrial, TheWatcherRestoresATrialWhoseOwnerDiedOrRanOut) {
    struct Case {
        const char* name;
        double start_shift;
        double deadline_shift;
        bool restored;
    };
    const Case cases[] = {
        {"owner killed (same pid, other creation time)", 1.0, 0.0, true},
        {"deadline reached", 0.0, -20.0, true},
    };
    for (const Case& c : cases) {
        Json doc = a_record("trial");
        doc["owner_start"] = doc["owner_start"].get<double>() + c.start_shift;
        // For the second case the deadline becomes START_UTC + 15 - 20, five seconds in the past,
        // while the owner is still alive. Time alone must trigger the restoration.
        doc["deadline"] = doc["deadline"].get<double>() + c.deadline_shift;
        put_record(doc);
        platform::sim::set_display_rate(*machine_, PRIMARY, 165);
        auto trial = service();
        // The first step marks only a "prepared" record ready: a running trial ends the watcher.
        watch(*trial, std::string(32, 'a'));
        EXPECT_EQ(rate(), 165u) << c.name;
        // The local copy still carries the shifted owner or deadline, so only the state differs
        // from the first round.
        doc["state"] = "prepared";
        put_record(doc);
        watch(*trial, std::string(32, 'a'));
        EXPECT_EQ(record()["state"], c.restored ? "restored" : "prepared") << c.name;
        EXPECT_EQ(rate(), 60u) << c.name;
    }
}

// Uses a real thread and real time, because the point is a watcher that meets a lock held
// elsewhere. It must keep trying, then act on the record as it stands after the lock is released.
TEST_F(DisplayTrial, TheWatcherOutlastsAMainProcessHoldingTheLockFourSeconds) {
    Json doc = a_record("prepared");
    put_record(doc);
    platform::sim::set_display_rate(*machine_, PRIMARY, 165);
    auto trial = service();
    // The hook and the thread both use this lock by reference, so it has to outlive them; the join
    // below ensures that the thread is done first.
    std::optional<DisplayAdjustment::Lock> held;
    std::thread main_side;
    Options options;
    bool first_pause = true;
    options.pause = [&](double) {
        // Later pauses return without advancing the simulated clock, so the trial's deadline does
        // not pass during the four real seconds.
        if (!first_pause) return;
        // Taken inside the hook before the thread starts, which leaves the watcher no gap to get
        // in first.
        first_pause = false;
        // The main process takes the lock across a long scan and confirms the trial meanwhile.
        held.emplace(trial->lock());
        main_side = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::seconds(4));
            // Read afresh instead of reusing doc, so fields the watcher has written since then are
            // kept.
            Json confirmed = *trial->read();
            confirmed["state"] = "confirmed";
            trial->write(confirmed);
            // Released only after the write, so the watcher's next successful read finds
            // "confirmed" and leaves 165 Hz in place.
            held.reset();
        });
    };
    DisplayAdjustment watcher(*machine_, path_, options);
    EXPECT_NO_THROW(watch(watcher, std::string(32, 'a')));
    // A std::thread destroyed while still joinable ends the program. The check above records a
    // failure without leaving the test, so this join is still reached.
    main_side.join();
    EXPECT_EQ(record()["state"], "confirmed");
    EXPECT_EQ(rate(), 165u);
}

TEST_F(DisplayTrial, AMutexOfAnotherAccountIsUnavailableNeverHeld) {
    auto trial = service();
    // The lock name is derived from the record path, so the marker blocks the service only if both
    // use the same path_.
    const std::string name = record_lock_name(path_);
    const std::string marker = platform::sim::foreign_mutex_marker(machine_dir(), name);
    std::filesystem::create_directories(std::filesystem::path(marker).parent_path());
    std::ofstream(marker).put('x');
    // An output stream fails silently. Without this check, a marker that was never created would
    // look like a fault in the lock.
    ASSERT_TRUE(std::filesystem::exists(marker));
    // Even reading the state needs the lock, so it is refused like a proposal instead of answering
    // without protection.
    EXPECT_EQ(refusal([&] { (void)trial->state(); }), LOCK_UNAVAILABLE);
    EXPECT_EQ(refusal([&] { (void)trial->preview(); }), LOCK_UNAVAILABLE);
}

TEST_F(DisplayTrial, ABadRecordBlocksEveryOperationAndIsKept) {
    struct Case {
        const char* name;
        std::string content;
        const char* sentence;
    };
    Json not_higher = a_record("trial");
    not_higher["after"] = mode(60);
    Json boolean_owner = a_record("trial");
    boolean_owner["owner"] = true;
    // A trial may change only the refresh rate, so both modes must have the same width and height.
    Json other_resolution = a_record("trial");
    other_resolution["after"] = mode(165, 1920, 1080);
    Json unknown_state = a_record("trial");
    unknown_state["state"] = "applied";
    Json fractional_start = a_record("trial");
    fractional_start["owner_start"] = 1.5;
    // Two kinds of damage get different sentences: content that cannot be parsed or exceeds the
    // size limit, here by one byte, and valid JSON that breaks a rule of the record.
    const Case cases[] = {
        {"not JSON", "{", UNREADABLE},
        {"over 8192 bytes", std::string(8193, ' '), UNREADABLE},
        {"after not above before", not_higher.dump(), INVALID},
        {"a boolean owner", boolean_owner.dump(), INVALID},
        {"another resolution", other_resolution.dump(), INVALID},
        {"unknown state", unknown_state.dump(), INVALID},
    };
    for (const Case& c : cases) {
        // Binary mode keeps the bytes exactly as given, which the comparison at the end of the
        // loop relies on.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
        auto trial = service();
        EXPECT_EQ(refusal([&] { (void)trial->preview(); }), c.sentence) << c.name;
        EXPECT_EQ(refusal([&] { (void)trial->restore(); }), c.sentence) << c.name;
        EXPECT_EQ(refusal([&] { (void)trial->recover_previous(); }), c.sentence) << c.name;
        EXPECT_EQ(refusal([&] { watch(*trial, std::string(32, 'a')); }), c.sentence) << c.name;
        std::ifstream in(path_, std::ios::binary);
        // Compares the whole file, so no operation may repair, replace or delete a record it
        // cannot accept.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << c.name;
    }
    // A fractional creation time is the form the record keeps.
    EXPECT_TRUE(valid_record(fractional_start));
}

TEST(DisplayModes, ValidModeTable) {
    struct Case {
        Json mode;
        bool valid;
    };
    Json extra = mode(60);
    extra["x"] = 1;
    Json boolean_hz = mode(60);
    boolean_hz["hz"] = true;
    Json fractional = mode(60);
    fractional["hz"] = 59.94;
    // Pins the edges: 1000 Hz passes and 1001 does not, 1 Hz is refused, a width of 199 is too
    // small, and 16384 by 200 is allowed. Extra keys, missing keys, booleans and fractional rates
    // are refused.
    const Case cases[] = {
        {mode(60), true},          {mode(1000), true},          {mode(1001), false}, {mode(1), false},
        {mode(60, 199), false},    {mode(60, 16384, 200), true}, {extra, false},      {boolean_hz, false},
        {fractional, false},       {Json{{"width", 2560}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(valid_mode(c.mode), c.valid) << c.mode.dump();
    Json sixteen = mode(60);
    sixteen["bpp"] = 16;
    EXPECT_FALSE(valid_mode(sixteen));
    Json interlaced = mode(60);
    interlaced["interlaced"] = true;
    EXPECT_FALSE(valid_mode(interlaced));
    // The number has one or two digits, the prefix is required, and letter case matters.
    for (const char* device : {"\\\\.\\DISPLAY1", "\\\\.\\DISPLAY12"}) EXPECT_TRUE(valid_device(device)) << device;
    for (const char* device : {"\\\\.\\DISPLAY", "\\\\.\\DISPLAY123", "DISPLAY1", "\\\\.\\display1"}) {
        EXPECT_FALSE(valid_device(device)) << device;
    }
}

// Every crash point of a trial leaves either the old rate with a closed record or a record that
// the next start restores.
TEST(DisplayTrialCrash, EveryPointOfATrialIsRecoveredAtTheNextStart) {
    testing::CrashSweep sweep;
    sweep.on_open = [](SimPlatform& m) { manual_clock(m); };
    sweep.arrange = [](SimPlatform& m) { one_display_at_60(m); };
    // Runs a whole trial and its restoration, so the sweep can interrupt the way up as well as the
    // way back.
    sweep.operation = [](SimPlatform& m) {
        const std::string file = TRIAL_FILE;
        Options options;
        options.pause = [&m](double s) { m.advance_clock(s); };
        options.expiry_wait = [](double, const std::function<bool()>&) { return false; };
        options.launch = [&m, file](const std::string& id) -> std::unique_ptr<platform::Launched> {
            DisplayAdjustment watcher(m, file);
            const DisplayAdjustment::Lock held = watcher.lock();
            Json rec = *watcher.read();
            if (rec["id"] == id) rec["ready"] = true;
            watcher.write(rec);
            return std::make_unique<Ready>();
        };
        DisplayAdjustment trial(m, file, options);
        const Json offer = trial.preview();
        (void)trial.apply(offer["id"], true, {});
        (void)trial.restore();
    };
    // Recovery gets a new service that knows only the file. It acts only when the recorded owner
    // is gone, so the interrupted run must no longer count as alive here.
    sweep.recover = [](SimPlatform& m, const testing::CrashPoint&) {
        DisplayAdjustment trial(m, TRIAL_FILE);
        (void)trial.recover_previous();
    };
    sweep.check = [](SimPlatform& m, const testing::CrashPoint& point) {
        EXPECT_EQ(*platform::sim::display_rate(m, PRIMARY), 60u) << point.label();
        const Json rec = storage::read_json_strict(m, TRIAL_FILE, Json());
        // No record is a valid outcome: the run may have stopped before the first write, when the
        // rate had not been touched either.
        if (!rec.is_null()) {
            EXPECT_EQ(rec["state"], "restored") << point.label();
        }
    };
    const auto points = testing::sweep_crash_points(sweep);
    const auto names = testing::labels(points);
    // Guards the sweep itself. If one of these steps were no longer reached, the checks above
    // could pass without having tested a crash there.
    for (const char* step : {"display.prepared", "display.trial", "display.changed", "display.reverted"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), step), names.end()) << step;
    }
}

}  // namespace
}  // namespace velqora::services::display_adjustment
