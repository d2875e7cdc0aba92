// The Windows choices' snapshots and decisions: what is well formed (true is not 1), the target
// of an original, the matching rules restoration decides with (desktop icons included), the
// foreign values that block a choice, and the System Protection consent window.
#include "velqora/services/tuning/windows_choices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velqora/base/errors.hpp"

namespace velqora::services::windows_choices {
namespace {

// Both hashes have the one shape the tasks table accepts, 64 lowercase characters. They differ in
// content alone, so a row that mixes them fails on the comparison of two definitions and not on a
// malformed snapshot.
const std::string HASH(64, 'a');
const std::string OTHER_HASH(64, 'b');

// The items come as a vector so that the member is an array whatever it holds: values({}) gives
// {"values": []}, which the tests need as a malformed snapshot with the right member name.
Json values(std::vector<Json> items) { return Json{{"values", Json(std::move(items))}}; }
// A null `delayed` stands for a service without that setting. It is still a written member, so a
// row with null and a row with 1 are different snapshots, which the matching tests rely on.
Json service(const char* name, int start, bool running, Json delayed = nullptr) {
    return Json{{"name", name}, {"start", start}, {"delayed", std::move(delayed)}, {"running", running}};
}
Json services(std::vector<Json> rows) { return Json{{"services", Json(std::move(rows))}}; }
// The name is looked up in TASKS by index, so the tests follow the real list. An index must lie
// inside that list; nothing here checks it.
Json task(std::size_t i, bool enabled, const std::string& hash = HASH) {
    return Json{{"name", std::string(TASKS[i])}, {"enabled", enabled}, {"hash", hash}};
}
Json tasks(std::vector<Json> rows) { return Json{{"tasks", Json(std::move(rows))}}; }
Json feature(bool enabled, bool removed) { return Json{{"enabled", enabled}, {"removed", removed}}; }

TEST(WindowsChoiceSnapshots, OnlyExactShapesAreValid) {
    struct Case {
        const char* key;
        Json value;
        bool valid;
    };
    // values({1}) alone is accepted for disable_pca, so the added member is the sole reason this
    // one is refused: an unknown member makes the whole snapshot malformed.
    Json extra = values({1});
    extra["more"] = 1;
    // Length and order matter for some shapes. typing_spelling needs two values, so {0} is too
    // short. The two sensor services must come in their fixed order and once each, while tasks may
    // come in any order (3 before 0) but not twice. Contradictions are refused too: a service with
    // start 4 cannot be running, and a removed feature cannot be enabled.
    const std::vector<Case> table = {
        {"disable_pca", values({nullptr}), true},
        {"disable_pca", values({1}), true},
        {"disable_pca", values({true}), false},
        {"disable_pca", values({1.0}), false},
        {"disable_pca", values({2}), false},
        {"disable_pca", values({}), false},
        {"disable_pca", extra, false},
        {"typing_spelling", values({0, nullptr}), true},
        {"typing_spelling", values({0}), false},
        {"ipv4_preferred", values({8}), true},
        {"ipv4_preferred", values({16}), false},
        {"wallpaper_quality", values({57}), true},
        {"no_such_choice", values({1}), false},
        {"installer_tpm", Json::object(), false},
        {"disable_miracast", values({0}), false},
        // services
        {"disable_sensors", services({service("SensorService", 3, true), service("SensrSvc", 4, false)}), true},
        {"disable_sensors", services({service("SensrSvc", 3, false), service("SensorService", 3, false)}), false},
        {"disable_sensors", services({service("SensorService", 3, false), service("SensorService", 3, false)}), false},
        {"disable_sensors", services({}), false},
        {"disable_wer", services({service("Spooler", 3, false)}), false},
        {"disable_wer", services({service("WerSvc", 4, true)}), false},
        {"disable_wer", services({service("WerSvc", 1, false)}), false},
        {"disable_wer", services({service("WerSvc", 0, false)}), false},
        {"disable_wer", services({service("WerSvc", 2, false, 1)}), true},
        {"disable_wer", services({service("WerSvc", 2, false, 2)}), false},
        {"disable_wer", services({service("WerSvc", 2, false, true)}), false},
        // tasks
        {"telemetry_tasks", tasks({task(3, true), task(0, false)}), true},
        {"telemetry_tasks", tasks({task(0, true), task(0, false)}), false},
        {"telemetry_tasks", tasks({task(0, true, std::string(64, 'A'))}), false},
        {"telemetry_tasks", tasks({task(0, true, std::string(63, 'a'))}), false},
        {"telemetry_tasks", tasks({Json{{"name", std::string(TASKS[0])}, {"enabled", 1}, {"hash", HASH}}}), false},
        {"telemetry_tasks", tasks({}), false},
        // feature
        {"disable_smb1", feature(true, false), true},
        {"disable_smb1", feature(false, true), true},
        {"disable_smb1", feature(true, true), false},
        {"disable_smb1", Json{{"enabled", 1}, {"removed", false}}, false},
    };
    for (const auto& c : table) EXPECT_EQ(valid(c.key, c.value), c.valid) << c.key << " " << c.value.dump();
}

// goal() derives the target from the original and not from a constant. For SensorService {start 2,
// delayed 1, running} it gives {start 4, delayed 1, stopped}: start and running move, name and
// delayed are carried over. A null value still gets a target, as the second 0 of typing_spelling
// shows.
TEST(WindowsChoiceSnapshots, TheTargetKeepsWhatTheChoiceDoesNotChange) {
    EXPECT_EQ(goal("typing_spelling", values({1, nullptr})), values({0, 0}));
    EXPECT_EQ(goal("disable_sensors", services({service("SensorService", 2, true, 1), service("SensrSvc", 3, false)})),
              services({service("SensorService", 4, false, 1), service("SensrSvc", 4, false)}));
    EXPECT_EQ(goal("telemetry_tasks", tasks({task(1, true)})), tasks({task(1, false)}));
    EXPECT_EQ(goal("disable_smb1", feature(false, true)), feature(false, true)) << "a removed payload is at its target";
    EXPECT_EQ(goal("disable_smb1", feature(true, false)), feature(false, false));
    // Three ways to be malformed for a choice that stores values: a wrong kind inside, no object
    // at all, and the shape of another sort of choice. All three must end in the same sentence.
    for (const Json& bad : {values({true}), Json(nullptr), services({})}) {
        try {
            goal("disable_pca", bad);
            // Reached when goal() returned instead of throwing. Without this line a missing
            // exception would let the test pass, because the check on the sentence sits in the
            // catch block.
            ADD_FAILURE() << bad.dump();
        } catch (const AdjustmentError& e) {
            EXPECT_STREQ(e.what(), INVALID_ORIGINAL);
        }
    }
}

// partial_matches asks whether each changeable member of the current state equals the original's
// or the target's. restore_matches accepts those mixes and, for the desktop icons, one more
// equivalence. In this table a partial match is therefore also a restore match, but not the
// reverse.
TEST(WindowsChoiceMatching, RestorationDecidesWithTheMatchingRules) {
    struct Case {
        const char* key;
        Json current, before, after;
        bool partial, restore;
    };
    // For typing_spelling, current {0, 1} against before {1, 1} and after {0, 0} takes its first
    // value from the target and its second from the original, so it is a mix. With {null, 1} the
    // null is in neither, so somebody else wrote it. The WerSvc row with start 4 while running
    // fails although each member has a match, because that pair is itself a malformed snapshot.
    const std::vector<Case> table = {
        {"typing_spelling", values({0, 1}), values({1, 1}), values({0, 0}), true, true},
        {"typing_spelling", values({nullptr, 1}), values({1, 1}), values({0, 0}), false, false},
        {"disable_pca", values({1}), values({nullptr}), values({1}), true, true},
        // desktop icons: Explorer turned the absent original into an explicit hide, or the reverse
        {"desktop_this_pc", values({1}), values({nullptr}), values({0}), false, true},
        {"desktop_this_pc", values({nullptr}), values({1}), values({0}), false, true},
        {"desktop_network", values({1}), values({nullptr}), values({nullptr}), false, false},  // never shown
        {"disable_pca", values({1}), values({nullptr}), values({0}), false, false},
        // services: each changeable member on its own; names and DelayedAutoStart fixed
        {"disable_wer", services({service("WerSvc", 4, true)}), services({service("WerSvc", 2, true)}),
         services({service("WerSvc", 4, false)}), false, false},
        {"disable_wer", services({service("WerSvc", 4, false)}), services({service("WerSvc", 2, true)}),
         services({service("WerSvc", 4, false)}), true, true},
        {"disable_wer", services({service("WerSvc", 2, false)}), services({service("WerSvc", 2, true)}),
         services({service("WerSvc", 4, false)}), true, true},
        {"disable_wer", services({service("WerSvc", 2, false, 1)}), services({service("WerSvc", 2, true)}),
         services({service("WerSvc", 4, false)}), false, false},
        {"disable_sensors", services({service("SensorService", 4, false)}),
         services({service("SensorService", 3, false), service("SensrSvc", 3, false)}),
         services({service("SensorService", 4, false), service("SensrSvc", 4, false)}), false, false},
        // tasks: a task enabled elsewhere is a mix; a changed definition is not
        {"telemetry_tasks", tasks({task(0, true), task(1, false)}), tasks({task(0, true), task(1, true)}),
         tasks({task(0, false), task(1, false)}), true, true},
        {"telemetry_tasks", tasks({task(0, true, OTHER_HASH)}), tasks({task(0, true)}), tasks({task(0, false)}), false,
         false},
        // the feature: "removed" never moves
        {"disable_smb1", feature(false, false), feature(true, false), feature(false, false), true, true},
        {"disable_smb1", feature(false, true), feature(true, false), feature(false, false), false, false},
        // an invalid snapshot matches nothing
        {"disable_pca", values({true}), values({nullptr}), values({1}), false, false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(std::string(c.key) + " " + c.current.dump());
        EXPECT_EQ(partial_matches(c.key, c.current, c.before, c.after), c.partial);
        EXPECT_EQ(restore_matches(c.key, c.current, c.before, c.after), c.restore);
    }
}

// restored_matches compares what was read back with the original alone; the target plays no part.
// For a desktop icon absent and 1 count as the same, but 0 does not. The last line compares two
// equal snapshots and still expects false, because a malformed one is not accepted even against
// itself.
TEST(WindowsChoiceMatching, AReadBackCountsAsTheOriginal) {
    EXPECT_TRUE(restored_matches("desktop_user_files", values({1}), values({nullptr})));
    EXPECT_TRUE(restored_matches("desktop_user_files", values({nullptr}), values({1})));
    EXPECT_FALSE(restored_matches("desktop_user_files", values({0}), values({nullptr})));
    EXPECT_FALSE(restored_matches("disable_pca", values({1}), values({nullptr})));
    EXPECT_TRUE(restored_matches("disable_pca", values({nullptr}), values({nullptr})));
    EXPECT_FALSE(restored_matches("disable_pca", values({true}), values({true})));
}

// A snapshot can be well formed and still block its choice: {8} is valid for ipv4_preferred yet
// conflicts. The same 8 under teredo_disable does not, so the rule belongs to the choice and not
// to the number.
TEST(WindowsChoiceMatching, ForeignValuesBlockPolicyAndIpv6Choices) {
    struct Case {
        const char* key;
        Json before;
        bool conflict;
    };
    // For system_restore_off an absent value and the target 1 leave the way free, while a present
    // 0 is a foreign decision. explorer_full_path holds the same 0 without conflict, since it is a
    // plain preference.
    const std::vector<Case> table = {
        {"ipv4_preferred", values({8}), true},
        {"ipv4_preferred", values({255}), true},
        {"ipv4_preferred", values({0}), false},
        {"ipv4_preferred", values({nullptr}), false},
        {"ipv4_preferred", values({32}), false},
        {"teredo_disable", values({8}), false},
        // policy rows (template or owned by an application): any present value but the target
        {"system_restore_off", values({0}), true},
        {"system_restore_off", values({1}), false},
        {"system_restore_off", values({nullptr}), false},
        {"office_telemetry", values({1}), true},
        {"notification_center_off", values({0}), true},
        // plain preferences and snapshots without values
        {"explorer_full_path", values({0}), false},
        {"disable_wer", services({service("WerSvc", 2, true)}), false},
        {"no_such_choice", values({1}), false},
    };
    for (const auto& c : table) EXPECT_EQ(policy_conflict(c.key, c.before), c.conflict) << c.key << c.before.dump();
}

// The time is passed in as seconds, so the test needs no clock and no waiting. From an opening at
// 100 the window is still open at 399 and closed at 401; the second 400 is left untested.
TEST(RestoreConsentWindow, OpensForFiveMinutesAndClosesOnFalse) {
    RestoreConsent consent;
    EXPECT_FALSE(consent.open(10));
    consent.authorize(true, 100);
    EXPECT_TRUE(consent.open(100));
    EXPECT_TRUE(consent.open(399));
    EXPECT_FALSE(consent.open(401)) << "301 s later";
    consent.authorize(true, 500);
    consent.authorize(true, 700);
    // 950 is 450 s after the first call and 250 s after the second, so it is open just because the
    // later call replaced the start time.
    EXPECT_TRUE(consent.open(950)) << "a new call restarts the window";
    consent.authorize(false, 951);
    EXPECT_FALSE(consent.open(952));
    // Consent takes a JSON boolean and nothing that merely looks like one. The window is opened
    // anew before each bad answer, so the check after it shows that the refusal left an open
    // window open.
    for (const Json& bad : {Json("yes"), Json(1), Json(nullptr)}) {
        consent.authorize(true, 1000);
        try {
            consent.authorize(bad, 1001);
            ADD_FAILURE() << bad.dump();
        } catch (const AdjustmentError& e) {
            EXPECT_STREQ(e.what(), INVALID_CONSENT);
        }
        EXPECT_TRUE(consent.open(1002)) << "a refused answer changes nothing";
    }
}

}  // namespace
}  // namespace velqora::services::windows_choices
