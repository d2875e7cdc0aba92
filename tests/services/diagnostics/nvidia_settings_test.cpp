// The NVIDIA provider on the fake NVAPI library: snapshots of set, predefined and absent settings,
// the compare-and-swap write with save and read-back, restoration by deletion, and the session
// that ends on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "driver_fakes.hpp"
#include "velqora/services/diagnostics/nvidia_settings.hpp"

namespace velqora::services {
namespace {

using namespace nvidia_settings;
using testing::count_of;
using testing::refusal_of;

// The fake library gives this number when asked for the setting by name. The provider has to look
// it up, whereas POWER_ID and VSYNC_ID are constants it already has.
constexpr std::uint32_t LOW_LATENCY_ID = 0x10835000;
// The fake's model keys its settings, and its log names them, by the id in decimal text.
const std::string POWER = std::to_string(POWER_ID);

// A null value with predefined true means the profile holds nothing for the setting. A number with
// predefined true is the driver's own default, and predefined false marks a value set by the user.
Json snapshot(std::uint32_t id, Json value, bool predefined) {
    return Json{{"id", id}, {"value", std::move(value)}, {"predefined", predefined}};
}

class NvidiaTest : public testing::FakeDriverTest {
protected:
    // Every test starts from a profile without settings, in which one name can be looked up.
    void SetUp() override {
        FakeDriverTest::SetUp();
        nvapi(Json{{"settings", Json::object()}, {"names", {{"Low Latency Mode", LOW_LATENCY_ID}}}});
    }
    // The explicit path makes the provider load the fake instead of looking in System32.
    NVIDIA provider() { return NVIDIA(machine(), VELQORA_FAKE_NVAPI_LIBRARY); }
    // Reads the model, replaces one member and writes it back, so names and statuses set earlier
    // survive.
    void settings(const Json& settings) {
        Json m = nvapi();
        m["settings"] = settings;
        nvapi(m);
    }
    void set_model(const std::string& member, const Json& value) {
        Json m = nvapi();
        m[member] = value;
        nvapi(m);
    }
    // Every session that was created was destroyed.
    void expect_sessions_closed() {
        // The counts cover the log since it was last cleared. A run that never opened a session
        // passes too, with 0 on both sides.
        const auto log = nvapi_log();
        EXPECT_EQ(count_of(log, "create"), count_of(log, "destroy"));
    }
};

TEST(NvidiaRecords, LayoutIsNvapisOwn) {
    // The driver reads and writes this record by offset, so any change in field order or padding
    // would corrupt values without a compile error. The version word carries the size in its low
    // half: 12320 is 0x3020, with version 1 above it. The current value takes the last 12320 -
    // 8220 = 4100 bytes.
    EXPECT_EQ(sizeof(SettingRecord), 12320u);
    EXPECT_EQ(SETTING_VERSION, 0x00013020u);
    EXPECT_EQ(offsetof(SettingRecord, id), 4100u);
    EXPECT_EQ(offsetof(SettingRecord, current), 8220u);
}

TEST(NvidiaTargets, EachKeyHasItsValueAndNoWorkerIsNeeded) {
    // The target keeps the id of the snapshot it is given and replaces value and predefined. That
    // is how low_latency gets an id although no constant exists for it.
    const Json before = snapshot(POWER_ID, nullptr, true);
    EXPECT_EQ(target("power", before), snapshot(POWER_ID, 1, false));
    EXPECT_EQ(target("vsync", snapshot(VSYNC_ID, 0, false)), snapshot(VSYNC_ID, 138504007, false));
    EXPECT_EQ(target("render_queue", snapshot(RENDER_QUEUE_ID, 3, false)), snapshot(RENDER_QUEUE_ID, 1, false));
    EXPECT_EQ(target("low_latency", snapshot(LOW_LATENCY_ID, 0, true)), snapshot(LOW_LATENCY_ID, 1, false));
    // An unknown key is refused instead of yielding a target that a later write could carry out.
    EXPECT_EQ(refusal_of([&] { (void)target("clock", before); }), INVALID_KEY);
}

TEST_F(NvidiaTest, ASettingNotSetIsWrittenAndRestoredByDeletion) {
    auto nv = provider();
    const Json before = nv.read("power");
    EXPECT_EQ(before, snapshot(POWER_ID, nullptr, true));

    const Json wanted = target("power", before);
    // The second argument is what the caller last read and the third what it wants. The write goes
    // ahead if the profile still matches the former.
    nv.write("power", before, wanted);
    EXPECT_EQ(nvapi()["settings"][POWER]["user"], 1);
    EXPECT_EQ(nv.read("power"), wanted);

    clear_logs();
    // Undoing is the same call with the two snapshots swapped. A target marked predefined is
    // carried out by deleting the user's value, so no separate restore method is needed.
    nv.write("power", wanted, before);
    const auto log = nvapi_log();
    EXPECT_EQ(count_of(log, "delete " + POWER), 1u);
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("set ", 0) == 0; }));
    EXPECT_EQ(nv.read("power"), before);
    expect_sessions_closed();
}

TEST_F(NvidiaTest, APredefinedOriginalWithAValueIsRestoredByDeletionNotByItsValue) {
    // The setting has a driver default of 0 and no user value, unlike the previous test, where it
    // is absent and reads as null.
    settings({{POWER, {{"type", 0}, {"predefined", 0}}}});
    auto nv = provider();
    const Json before = nv.read("power");
    EXPECT_EQ(before, snapshot(POWER_ID, 0, true));
    const Json wanted = target("power", before);
    nv.write("power", before, wanted);
    EXPECT_EQ(nv.read("power"), wanted);

    clear_logs();
    nv.write("power", wanted, before);
    const auto log = nvapi_log();
    // Writing 0 would read back as the same number but pin it as the user's choice, and the
    // profile would stop following the driver's default. Deletion is the one way back to
    // predefined true.
    EXPECT_EQ(count_of(log, "delete " + POWER), 1u);
    EXPECT_EQ(count_of(log, "set " + POWER + " 0"), 0u) << "the predefined value became a user value";
    EXPECT_FALSE(nvapi()["settings"][POWER].contains("user"));
}

TEST_F(NvidiaTest, ASettingThatIsNotADwordIsRefusedAndNeverWritten) {
    // The model uses type 0 for the DWORD settings in the other tests; type 1 stands for any other
    // kind.
    settings({{POWER, {{"type", 1}, {"user", 5}}}});
    auto nv = provider();
    EXPECT_EQ(refusal_of([&] { (void)nv.read("power"); }), NOT_DWORD);
    // The expected value 5 agrees with the profile, so a comparison of values would let this write
    // through. The type has to be checked as well.
    EXPECT_EQ(refusal_of([&] { nv.write("power", snapshot(POWER_ID, 5, false), snapshot(POWER_ID, 1, false)); }),
              NOT_DWORD);
    const auto log = nvapi_log();
    EXPECT_EQ(count_of(log, "save"), 0u);
    EXPECT_EQ(nvapi()["settings"][POWER]["user"], 5);
    expect_sessions_closed();
}

TEST_F(NvidiaTest, AProfileThatChangedSinceTheCallersReadIsLeftAlone) {
    settings({{POWER, {{"type", 0}, {"user", 0}}}});
    auto nv = provider();
    // The caller believes the value is 2 while the profile holds 0, as if another program had
    // written in between. Overwriting it would lose that change.
    const Json stale = snapshot(POWER_ID, 2, false);
    EXPECT_EQ(refusal_of([&] { nv.write("power", stale, target("power", stale)); }), PROFILE_CHANGED);
    const auto log = nvapi_log();
    EXPECT_EQ(count_of(log, "set " + POWER + " 1"), 0u);
    EXPECT_EQ(count_of(log, "save"), 0u);
    expect_sessions_closed();
}

TEST_F(NvidiaTest, SnapshotsOfAnotherSettingAreRefusedBeforeTheDriverIsAsked) {
    auto nv = provider();
    struct Case {
        const char* name;
        Json expected, target;
    };
    // Both snapshots must carry the numeric id that belongs to the key. The last case has the
    // right digits but as text, which is refused as well.
    const Case cases[] = {
        {"target of another setting", snapshot(POWER_ID, nullptr, true), snapshot(VSYNC_ID, 1, false)},
        {"expected of another setting", snapshot(VSYNC_ID, nullptr, true), snapshot(POWER_ID, 1, false)},
        {"no id", Json{{"value", 1}, {"predefined", false}}, snapshot(POWER_ID, 1, false)},
        {"id as text", snapshot(POWER_ID, nullptr, true), Json{{"id", POWER}, {"value", 1}, {"predefined", false}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_of([&] { nv.write("power", c.expected, c.target); }), IDENTITY_MISMATCH) << c.name;
    }
    EXPECT_EQ(refusal_of([&] { (void)nv.read("clock"); }), INVALID_KEY);
    EXPECT_EQ(count_of(nvapi_log(), "save"), 0u);
}

TEST_F(NvidiaTest, TheSessionIsDestroyedAfterAFailureAndTheStatusIsInTheSentence) {
    struct Case {
        std::string call;
        bool write;
        std::int32_t status;
    };
    // The calls are listed in the order a session makes them, so each case fails one step later
    // than the one before. Reads are enough for the first three; set and save need a write.
    const Case cases[] = {{"load", false, -3},
                          {"base", false, -4},
                          {"get " + POWER, false, -7},
                          {"set " + POWER + " 1", true, -8},
                          {"save", true, -101}};
    for (const auto& c : cases) {
        settings(Json::object());
        // Replaces the whole status table, so the failure of the previous case is gone and exactly
        // one call fails.
        set_model("status", {{c.call, c.status}});
        clear_logs();
        auto nv = provider();
        const std::string sentence = refusal_of([&] {
            if (c.write) {
                // Built by hand rather than read. It matches the emptied profile, so the
                // comparison passes and the write gets as far as the failing call.
                const Json before = snapshot(POWER_ID, nullptr, true);
                nv.write("power", before, target("power", before));
            } else {
                (void)nv.read("power");
            }
        });
        EXPECT_EQ(sentence, "Driver NVIDIA não confirmou a operação NVAPI (" + std::to_string(c.status) + ").")
            << c.call;
        expect_sessions_closed();
        // In the save case the value had already been set inside the session. It stays out of the
        // profile because nothing is stored until save succeeds.
        EXPECT_FALSE(nvapi()["settings"].contains(POWER)) << c.call << ": nothing reached the profile";
    }
    // A session that could not be created has nothing to destroy.
    set_model("status", {{"create", -2}});
    clear_logs();
    auto nv = provider();
    EXPECT_EQ(refusal_of([&] { (void)nv.read("power"); }), status_sentence(-2));
    EXPECT_EQ(count_of(nvapi_log(), "destroy"), 0u);
}

TEST_F(NvidiaTest, TheLowLatencyIdIsAskedOfTheDriverEachTime) {
    auto nv = provider();
    const Json before = nv.read("low_latency");
    EXPECT_EQ(before, snapshot(LOW_LATENCY_ID, nullptr, true));
    nv.write("low_latency", before, target("low_latency", before));
    // The read, the id check of the write, the read inside its session and the read-back.
    EXPECT_EQ(count_of(nvapi_log(), "find_id Low Latency Mode"), 4u);

    // Without the name the lookup fails with -160. The id found earlier must not be used in its
    // place.
    set_model("names", Json::object());
    auto unknown = provider();
    EXPECT_EQ(refusal_of([&] { (void)unknown.read("low_latency"); }), status_sentence(-160));
}

TEST_F(NvidiaTest, AMissingLibraryOrFunctionIsSaidPlainly) {
    NVIDIA absent(machine(), system32() + "\\nvapi64.dll");
    EXPECT_EQ(refusal_of([&] { (void)absent.read("power"); }), LIBRARY_MISSING);

    // Here the library loads but one function can't be found in it, which gets a sentence of its
    // own, different from the one for a missing file.
    set_model("missing", {fn::get});
    auto nv = provider();
    EXPECT_EQ(refusal_of([&] { (void)nv.read("power"); }), FUNCTION_MISSING);
    expect_sessions_closed();
}

TEST_F(NvidiaTest, TheInstalledLibraryIsTheOneInSystem32) {
    // Without a path argument the provider takes nvapi64.dll from the machine's system folder, so
    // the fake is copied there under the real name.
    install(VELQORA_FAKE_NVAPI_LIBRARY, system32() + "\\nvapi64.dll");
    NVIDIA nv(machine());
    EXPECT_EQ(nv.read("vsync"), snapshot(VSYNC_ID, nullptr, true));
}

}  // namespace
}  // namespace velqora::services
