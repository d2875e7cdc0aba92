// Restart notices: the boot identity and its fallbacks, the comparison of two boots, and the
// restart file as journals report to it, across boots and across processes of one boot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>

#include "log_capture.hpp"
#include "shell_machine.hpp"
#include "velqora/platform/sim/sim_boot.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/services/recovery/restart_tracker.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::restart_tracker {
namespace {

using platform::sim::Fault;

// Runs the body and hands back the text of the AdjustmentError it throws, so one EXPECT_EQ checks
// both that the call refused and with which sentence. Another type of exception passes through and
// fails the test.
std::string refusal_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(RestartTrackerScript, TheBootQueryIsPinned) {
    // Binary mode keeps the fixture's line endings as stored; text mode may translate them, and
    // the script text is compared byte for byte.
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/scripts/restart_tracker.last_boot.ps1", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const platform::ScriptRequest request = last_boot_request();
    EXPECT_EQ(request.name, LAST_BOOT_SCRIPT);
    EXPECT_EQ(request.text, text.str());
    EXPECT_TRUE(request.data.is_null());
}

// Matching is not plain text equality: uptime values may differ by up to 2 s, while a value that
// confirms no boot does not even match itself.
TEST(SameBoot, ComparesConfirmedBootsAndAllowsTheUptimeDrift) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
        const char* why;
    };
    // The drift limit with numbers: 1724703277 against 1724703279 is one boot, against 1724703280
    // it is two. The prefix counts as well, so uptime:0 and 0 stay apart although their digits
    // agree.
    const Case cases[] = {
        {"638603000774921843", "638603000774921843", true, "one CIM identity"},
        {"638603000774921843", "638602508784921843", false, "two CIM identities"},
        {"uptime:1724703277", "uptime:1724703277", true, "one uptime"},
        {"uptime:1724703277", "uptime:1724703279", true, "uptime 2 s apart"},
        {"uptime:1724703279", "uptime:1724703277", true, "uptime 2 s apart, the other way"},
        {"uptime:1724703277", "uptime:1724703280", false, "uptime 3 s apart"},
        {"uptime:1724703277", "1724703277", false, "uptime against CIM"},
        {"uptime:0", "0", false, "uptime against CIM of the same digits"},
        {"uptime:12a", "uptime:12a", false, "seconds that do not parse"},
        {"uptime:", "uptime:", false, "no seconds"},
        {"uptime:-1", "uptime:-1", false, "a sign is no digit"},
        {"uptime:99999999999999999999", "uptime:99999999999999999999", false, "seconds past 64 bits"},
        {"unconfirmed:0123456789abcdef0123456789abcdef", "unconfirmed:0123456789abcdef0123456789abcdef", false,
         "unconfirmed never matches, not even itself"},
        {"unknown", "unknown", false, "unknown"},
        {"", "", false, "empty"},
        {"0b3f8c5e-8f1a-4c0e-9d55-1f0a2e6b7c11", "0b3f8c5e-8f1a-4c0e-9d55-1f0a2e6b7c11", true, "a kernel boot id"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_boot(c.a, c.b), c.same) << c.why;
    }
    // A value can count as confirmed and still match nothing: the uptime prefix with readable
    // seconds passes here, while the unconfirmed prefix, unknown and the empty text fail.
    EXPECT_TRUE(confirmed_boot("uptime:5"));
    EXPECT_FALSE(confirmed_boot("unconfirmed:x"));
    EXPECT_FALSE(confirmed_boot("unknown"));
    EXPECT_FALSE(confirmed_boot(""));
}

// One simulated machine stands for the computer. Each BootIdentity made on it plays one process,
// and the trackers meet only through the restart file, which is how a test gets several processes
// or boots out of one program.
class RestartTrackerTest : public velqora::testing::ShellMachine {
protected:
    static constexpr const char* DATA = "C:\\VelqoraDados";
    static constexpr const char* KEY = "C:\\VelqoraDados\\session_tweaks.json:gpu_msi";

    void SetUp() override {
        // The base class comes first because the lines below already work on the machine that
        // sim() returns.
        ShellMachine::SetUp();
        sim().fs().create_directories(DATA);
        tracking_ = std::make_unique<WriterTracking>(sim(), DATA);
        metrics_ = &sim().metrics();
        // Both sources name the same instant, but the CIM one has seven decimals. A test can
        // therefore tell from the form of the identity which source it came from.
        boot_time("2024-08-26T20:14:37Z", "2024-08-26T20:14:37.4921843Z");
    }

    // A fresh boot identity, as a new process of the program computes it.
    std::unique_ptr<BootIdentity> new_process() {
        return std::make_unique<BootIdentity>(sim(), *metrics_, *tracking_);
    }
    // The identity belongs to the caller, who keeps it alive while the tracker is in use. Two
    // trackers given the same identity act as one process.
    std::unique_ptr<RestartTracker> tracker(BootIdentity& boot) {
        return std::make_unique<RestartTracker>(sim(), boot, DATA);
    }

    // Writes the two sources of the identity separately: last_boot_up_time feeds the CIM query,
    // boot_time the uptime fallback. A test can then take away one and keep the other.
    void boot_time(const std::string& system, const std::string& cim) {
        sim().update_state([&](Json& s) {
            s["windows"]["boot_time"] = system;
            s["windows"]["last_boot_up_time"] = cim;
            return true;
        });
    }
    // Each new identity uses up one failed query, so a test with two processes has to arm two.
    void cim_fails(int times = 1) { sim().arm_fault(Fault{"fail_read", platform::sim::CIM_OS_FAULT, {}, {}, times, {}}); }
    // The hours count from the boot time of SetUp, not from the latest reboot: 3 gives 23:14:37Z,
    // and a second call with the same number gives the same boot again.
    void reboot(int hours_later = 3) {
        platform::sim::reboot(sim(), *platform::sim::parse_utc("2024-08-26T20:14:37Z") + std::chrono::hours(hours_later));
    }
    std::string path() const { return std::string(DATA) + "\\" + FILE_NAME; }
    Json file() { return jsonutil::parse(sim().fs().read_file(path(), MAX_FILE_BYTES)); }
    // Puts raw bytes in place of the restart file, including content the tracker would refuse to
    // write. A file already there is removed first.
    void put(const std::string& bytes) {
        if (sim().fs().stat_nofollow(path()).exists) sim().fs().remove_nofollow(path());
        put_file(path(), bytes);
    }

    std::unique_ptr<WriterTracking> tracking_;
    // Not owned: points at the metrics of the machine, so it is set only after the base class has
    // made that machine.
    platform::Metrics* metrics_ = nullptr;
};

TEST_F(RestartTrackerTest, BootIdentityFallsBackFromCimToTheUptimeToAnUnconfirmedValue) {
    // 2024-08-26T20:14:37.4921843Z in .NET ticks.
    EXPECT_EQ(new_process()->value(), "638603000774921843");

    // Capture starts after the first identity was computed, so the single expected warning belongs
    // to the fallback alone.
    velqora::testing::LogCapture log;
    cim_fails();
    EXPECT_EQ(new_process()->value(), "uptime:1724703277");
    const auto warnings = log.messages("velqora.restart");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Consulta CIM da inicialização indisponível (AdjustmentError); usando tempo de boot do sistema.");

    // With boot_time gone the uptime fallback has no source either, which leaves the random value
    // as the last resort.
    sim().update_state([](Json& s) {
        s["windows"].erase("boot_time");
        return true;
    });
    cim_fails(2);
    const std::string first = new_process()->value();
    const std::string second = new_process()->value();
    // The prefix has 12 characters and 32 hex digits follow, 44 in all. That is why the search for
    // a foreign character below starts at position 12.
    ASSERT_EQ(first.size(), std::string("unconfirmed:").size() + 32) << first;
    EXPECT_EQ(first.rfind("unconfirmed:", 0), 0u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 12), std::string::npos) << first;
    EXPECT_NE(first, second) << "fresh in every process";
}

// The identity has to be read before the reboot: the test shows that the first value is kept
// although the machine now reports another boot time.
TEST_F(RestartTrackerTest, BootIdentityIsComputedOncePerProcess) {
    auto boot = new_process();
    const std::string before = boot->value();
    reboot();
    EXPECT_EQ(boot->value(), before) << "kept for the life of the process";
    EXPECT_NE(new_process()->value(), before);
}

// Nothing needs a restart when a change is undone in the boot that made it, so the restore deletes
// the apply entry and does not record one of its own.
TEST_F(RestartTrackerTest, ApplyAndRestoreInOneBootLeaveNothing) {
    auto boot = new_process();
    auto t = tracker(*boot);
    t->changed(KEY, PHASE_APPLY);
    EXPECT_EQ(file(), (Json{{KEY, Json{{"boot", "638603000774921843"}, {"phase", "apply"}}}}));
    const RestartState pending = t->state();
    EXPECT_TRUE(pending.required);
    EXPECT_EQ(pending.count, 1u);
    EXPECT_FALSE(pending.restoration);
    EXPECT_EQ(pending.message, MESSAGE_APPLY);
    // One pending key in the list is enough; the unknown key beside it does no harm.
    EXPECT_TRUE(t->pending_apply({"other", KEY}));

    t->changed(KEY, PHASE_RESTORE);
    // The file stays on disk as an empty object; it is not deleted.
    EXPECT_EQ(file(), Json::object());
    const RestartState none = t->state();
    EXPECT_FALSE(none.required);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.message, MESSAGE_NONE);
    EXPECT_EQ(none.json(), (Json{{"required", false}, {"count", 0}, {"restoration", false}, {"message", MESSAGE_NONE}}));
    EXPECT_FALSE(t->pending_apply({KEY}));
}

// After a restart the applied change is in effect, so undoing it needs a restart of its own. The
// restore is therefore recorded under the new boot and does not cancel the old apply.
TEST_F(RestartTrackerTest, ARestoreInALaterBootWaitsForAnotherRestart) {
    {
        auto boot = new_process();
        // Two separate trackers write one after the other; the second has to keep the entry of the
        // first.
        tracker(*boot)->changed(KEY, PHASE_APPLY);
        tracker(*boot)->changed("C:\\VelqoraDados\\session_tweaks.json:pagefile", PHASE_APPLY);
    }
    reboot();
    auto boot = new_process();
    auto t = tracker(*boot);
    const RestartState after_reboot = t->state();
    EXPECT_FALSE(after_reboot.required) << "entries of the previous boot no longer count";
    EXPECT_EQ(after_reboot.message, MESSAGE_NONE);
    EXPECT_FALSE(t->pending_apply({KEY}));

    t->changed(KEY, PHASE_RESTORE);
    EXPECT_EQ(file()[KEY], (Json{{"boot", boot->value()}, {"phase", "restore"}}));
    const RestartState s = t->state();
    EXPECT_TRUE(s.required);
    // Only the restored key counts. The pagefile entry was made in the previous boot and adds
    // nothing.
    EXPECT_EQ(s.count, 1u);
    EXPECT_TRUE(s.restoration);
    EXPECT_EQ(s.message, MESSAGE_RESTORATION);
    EXPECT_FALSE(t->pending_apply({KEY})) << "a restore is no pending apply";
}

TEST_F(RestartTrackerTest, TheUptimeDriftOfTwoProcessesIsOneBoot) {
    // Both processes fall back to the uptime, and the second reads it one second later.
    cim_fails(2);
    // Offsets are used up one for each reading of the boot time: the child process gets 0 and sees
    // 1724703277, this one gets 1 and sees 1724703278.
    sim().update_state([](Json& s) {
        s["windows"]["boot_time_offsets"] = Json::array({0, 1});
        return true;
    });
    const std::string dir = dir_.string();
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The fast style forks this very process, so the child works on the same machine folder with
    // its armed faults. The threadsafe style would run the test again from its start in a new
    // process.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child leaves through _exit, which runs no destructors, so it does not tear down the
    // fixture it shares with the parent. Exit code 3 would mean that it computed a different
    // identity.
    EXPECT_EXIT(
        {
            // Another process of the program: a machine object, a tracker and a boot of its own.
            auto machine = platform::sim::SimPlatform::open(dir);
            WriterTracking tracking(*machine, DATA);
            BootIdentity boot(*machine, machine->metrics(), tracking);
            RestartTracker(*machine, boot, DATA).changed(KEY, PHASE_APPLY);
            ::_exit(boot.value() == "uptime:1724703277" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    // The flag is global to the test program, so the earlier style is put back for the tests that
    // follow.
    GTEST_FLAG_SET(death_test_style, style);

    auto boot = new_process();
    ASSERT_EQ(boot->value(), "uptime:1724703278");
    auto t = tracker(*boot);
    // The file holds the child's 1724703277 while this process has 1724703278. Every check below
    // works only because 1 s is within the allowed drift.
    EXPECT_EQ(file()[KEY]["boot"], "uptime:1724703277");
    const RestartState s = t->state();
    EXPECT_TRUE(s.required) << "the other process's apply counts in this boot";
    EXPECT_EQ(s.count, 1u);
    EXPECT_TRUE(t->pending_apply({KEY}));
    t->changed(KEY, PHASE_RESTORE);
    EXPECT_EQ(file(), Json::object()) << "applied and restored in one boot: nothing waits for a restart";
}

// Without CIM and without boot_time the identity matches nothing, not even the entry this same
// process wrote. An apply is recorded but raises no notice, and a restore finds nothing to cancel.
TEST_F(RestartTrackerTest, AnUnconfirmedBootNeverCounts) {
    sim().update_state([](Json& s) {
        s["windows"].erase("boot_time");
        return true;
    });
    cim_fails();
    auto boot = new_process();
    auto t = tracker(*boot);
    t->changed(KEY, PHASE_APPLY);
    EXPECT_FALSE(t->state().required);
    t->changed(KEY, PHASE_RESTORE);
    EXPECT_EQ(file()[KEY]["phase"], "restore") << "no apply of a confirmed boot to undo";
}

// The three calls all refuse a file they cannot fully accept, and leave its bytes alone, so that
// no record is lost by writing over it.
TEST_F(RestartTrackerTest, AnInvalidFileBlocksAndIsNeverRewritten) {
    const std::string long_key(MAX_KEY_CHARACTERS + 1, 'k');
    // Each text breaks one rule: the root is an object, keys are unique, phase is a known word,
    // boot is a string, both fields are there and no others, an entry is an object, the JSON is
    // complete, and no byte order mark comes first.
    const char* cases[] = {
        "[]",
        "{\"k\": {\"boot\": \"1\", \"phase\": \"apply\"}, \"k\": {\"boot\": \"1\", \"phase\": \"apply\"}}",
        "{\"k\": {\"boot\": \"1\", \"phase\": \"later\"}}",
        "{\"k\": {\"boot\": 1, \"phase\": \"apply\"}}",
        "{\"k\": {\"boot\": \"1\"}}",
        "{\"k\": {\"boot\": \"1\", \"phase\": \"apply\", \"at\": 3}}",
        "{\"k\": \"apply\"}",
        "{\"k\": {\"boot\": \"1\", \"phase\": \"apply\"}",
        "\xef\xbb\xbf{}",
    };
    std::vector<std::string> contents(std::begin(cases), std::end(cases));
    contents.push_back("{\"" + long_key + "\": {\"boot\": \"1\", \"phase\": \"apply\"}}");
    Json too_many = Json::object();
    // The loop includes MAX_ENTRIES itself, which makes one entry more than allowed.
    for (std::size_t i = 0; i <= MAX_ENTRIES; ++i) too_many["k" + std::to_string(i)] = Json{{"boot", "1"}, {"phase", "apply"}};
    contents.push_back(jsonutil::dump_state(too_many));
    // The JSON is a valid empty object; only its size, two bytes over the limit, makes it invalid.
    contents.push_back("{}" + std::string(MAX_FILE_BYTES, ' '));

    auto boot = new_process();
    auto t = tracker(*boot);
    for (const auto& content : contents) {
        put(content);
        const std::string shown = content.substr(0, 60);
        EXPECT_EQ(refusal_of([&] { t->changed(KEY, PHASE_APPLY); }), INVALID_FILE) << shown;
        EXPECT_EQ(refusal_of([&] { t->state(); }), INVALID_FILE) << shown;
        EXPECT_EQ(refusal_of([&] { t->pending_apply({KEY}); }), INVALID_FILE) << shown;
        // Reading with twice the limit lets the oversized case come back whole for the comparison.
        EXPECT_EQ(sim().fs().read_file(path(), 2 * MAX_FILE_BYTES), content) << shown;
    }
}

// The broken file on disk is the probe: if it were read first, the refusal would be INVALID_FILE
// and not INVALID_CHANGE.
TEST_F(RestartTrackerTest, ABadChangeIsRefusedBeforeTheFileIsRead) {
    put("not json");
    auto boot = new_process();
    auto t = tracker(*boot);
    EXPECT_EQ(refusal_of([&] { t->changed(std::string(MAX_KEY_CHARACTERS + 1, 'k'), PHASE_APPLY); }), INVALID_CHANGE);
    EXPECT_EQ(refusal_of([&] { t->changed(KEY, "applied"); }), INVALID_CHANGE);
    // The byte 0xff cannot occur in UTF-8, so this key could not be stored as JSON text.
    EXPECT_EQ(refusal_of([&] { t->changed("\xff", PHASE_APPLY); }), INVALID_CHANGE);
    // 1,024 characters of two bytes each are within the key's limit.
    std::string wide;
    for (std::size_t i = 0; i < MAX_KEY_CHARACTERS; ++i) wide += "\xc3\xa9";
    // The broken file has to go before the valid change, which does read the file and would be
    // refused.
    sim().fs().remove_nofollow(path());
    t->changed(wide, PHASE_APPLY);
    EXPECT_TRUE(file().contains(wide));
}

// The folder argument selects the file; without it the tracker uses the folder it was made with. A
// change recorded in one folder raises no notice in the other.
TEST_F(RestartTrackerTest, EachFolderHasItsOwnFile) {
    const std::string other = "C:\\Users\\Lucas\\AppData\\Roaming\\Outro";
    sim().fs().create_directories(other);
    auto boot = new_process();
    auto t = tracker(*boot);
    t->changed(KEY, PHASE_APPLY, other);
    EXPECT_FALSE(sim().fs().stat_nofollow(path()).exists);
    EXPECT_TRUE(t->state(other).required);
    EXPECT_FALSE(t->state().required);
    EXPECT_EQ(t->file_path(other), other + "\\" + FILE_NAME);
}

TEST_F(RestartTrackerTest, AFullFileDropsEntriesOfOtherBootsFirst) {
    // Keys of 1,024 two-byte characters: about 2 KiB each, so the byte limit comes first.
    const auto key_of = [](std::size_t i) {
        // The number in front keeps the keys distinct. Filling stops at 2,040 or 2,041 bytes,
        // which is 1,021 or 1,022 characters and so still within the limit of 1,024.
        std::string k = std::to_string(i) + ":";
        while (k.size() < 2 * MAX_KEY_CHARACTERS - 8) k += "\xc3\xa7";
        return k;
    };
    Json old = Json::object();
    for (std::size_t i = 0; i < 60; ++i) old[key_of(i)] = Json{{"boot", "uptime:1"}, {"phase", "apply"}};
    ASSERT_TRUE(valid_file(old));
    put(jsonutil::dump_state(old));

    auto boot = new_process();
    auto t = tracker(*boot);
    // The numbers start at 100 so that no new key replaces one of the old keys 0 to 59; every call
    // really adds an entry.
    for (std::size_t i = 100; i < 150; ++i) t->changed(key_of(i), PHASE_APPLY);
    const Json after = file();
    EXPECT_TRUE(valid_file(after));
    EXPECT_LE(jsonutil::dump_state(after).size(), MAX_FILE_BYTES);
    EXPECT_EQ(t->state().count, 50u) << "every entry of this boot is kept";
    std::size_t old_left = 0;
    for (const auto& [k, v] : after.items()) old_left += v["boot"] == "uptime:1" ? 1 : 0;
    EXPECT_GT(old_left, 0u) << "only as many old entries go as make room";
    EXPECT_LT(old_left, 60u);
    EXPECT_FALSE(after.contains(key_of(0))) << "the oldest go first";

    // A file that holds only this boot's entries takes no more and stays as it was.
    for (std::size_t i = 150; i < 300; ++i) {
        if (refusal_of([&] { t->changed(key_of(i), PHASE_APPLY); }) == FILE_FULL) break;
    }
    const std::string full = sim().fs().read_file(path(), MAX_FILE_BYTES);
    // Key 999 is as long as the one just refused, 2,040 bytes, so it cannot fit either. The file
    // must come through the refusal byte for byte.
    EXPECT_EQ(refusal_of([&] { t->changed(key_of(999), PHASE_APPLY); }), FILE_FULL);
    EXPECT_EQ(sim().fs().read_file(path(), MAX_FILE_BYTES), full);
}

// Short keys bring the entry limit into play. The file starts exactly full, so one new key pushes
// out exactly one old entry, old0, and the size stays at MAX_ENTRIES.
TEST_F(RestartTrackerTest, TheEntryCountLimitDropsOtherBootsToo) {
    Json old = Json::object();
    for (std::size_t i = 0; i < MAX_ENTRIES; ++i) old["old" + std::to_string(i)] = Json{{"boot", "1"}, {"phase", "apply"}};
    put(jsonutil::dump_state(old));
    auto boot = new_process();
    auto t = tracker(*boot);
    t->changed(KEY, PHASE_APPLY);
    const Json after = file();
    EXPECT_EQ(after.size(), MAX_ENTRIES);
    EXPECT_FALSE(after.contains("old0"));
    EXPECT_TRUE(after.contains("old1"));
    EXPECT_TRUE(after.contains(KEY));
}

TEST_F(RestartTrackerTest, AFailedWriteKeepsThePreviousFile) {
    auto boot = new_process();
    auto t = tracker(*boot);
    t->changed(KEY, PHASE_APPLY);
    const std::string before = sim().fs().read_file(path(), MAX_FILE_BYTES);
    // The fault hits the replace step, where the new content would take the place of the old file.
    sim().arm_fault(Fault{"fail_write", "file:" + path(), "replace", {}, 1, {}});
    EXPECT_THROW(t->changed(KEY, PHASE_RESTORE), std::exception);
    // The apply entry survives the failed restore, so the restart notice is not lost.
    EXPECT_EQ(sim().fs().read_file(path(), MAX_FILE_BYTES), before);
}

}  // namespace
}  // namespace velqora::services::restart_tracker
