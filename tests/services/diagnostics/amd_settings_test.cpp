// The AMD provider on the fake ADLX library: the group snapshot (optional features skipped on
// code 12, bounded lists), the write's order and its read-back, the interfaces released newest
// first and never the system one, where the library is found, and the snapshot check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_fakes.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/diagnostics/amd_settings.hpp"

namespace velqora::services {
namespace {

using namespace amd_settings;
using testing::count_of;
using testing::refusal_of;

// "supported" and "enabled" are separate members so a test can withdraw support without touching
// the switch, as the RSR case of the failure table does.
Json on(bool enabled) { return Json{{"supported", true}, {"enabled", enabled}}; }

// The value is a Json because scaling_mode carries a number and the other kinds a boolean. The
// validity table also uses it to pass values of the wrong type.
Json e(const char* kind, std::int64_t id, Json value) { return Json{{"kind", kind}, {"id", id}, {"value", value}}; }

// Two processors (one without Image Sharpening) and two displays.
Json machine_model() {
    // Ids are listed out of order (7 before 3, 200 before -5), so a sorted snapshot cannot come
    // from the listing order alone. Sharpening on processor 3 answers code 12 and display -5 has
    // no integer_scaling, so neither gives an entry.
    return Json{{"rsr", on(false)},
                {"gpus", {{{"id", 7}, {"boost", on(true)}, {"sharpening", on(true)}},
                          {{"id", 3}, {"boost", on(false)}, {"sharpening", {{"code", 12}}}}}},
                {"displays",
                 {{{"id", 200}, {"gpu_scaling", on(false)}, {"scaling_mode", {{"supported", true}, {"mode", 2}}},
                   {"integer_scaling", on(true)}},
                  {{"id", -5}, {"gpu_scaling", on(true)}, {"scaling_mode", {{"supported", true}, {"mode", 1}}}}}}};
}

Json machine_snapshot() {
    // Ordered by kind, then by id as a number, which puts -5 before 200. The rsr entry belongs to
    // no device and carries id 0. Any change to machine_model() has to be repeated here.
    return Json::array({e("boost", 3, false), e("boost", 7, true), e("gpu_scaling", -5, true),
                        e("gpu_scaling", 200, false), e("integer_scaling", 200, true), e("rsr", 0, false),
                        e("scaling_mode", -5, 1), e("scaling_mode", 200, 2), e("sharpening", 7, true)});
}

// Keeps the log's order, which the write tests depend on when they compare the sequence of
// setters. rfind with position 0 can match only at the start of the line, so a prefix found
// further in does not count.
std::vector<std::string> with_prefix(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : log) {
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
}

// Each test starts from machine_model() in the fake library. Providers take their state from that
// model, and the fake's log shows which calls reached the library and in what order.
class AmdTest : public testing::FakeDriverTest {
protected:
    void SetUp() override {
        FakeDriverTest::SetUp();
        adlx(machine_model());
    }
    // The explicit path points the provider at the fake library, so these tests do not depend on
    // the search that the last test covers.
    AMD provider() { return AMD(machine(), VELQORA_FAKE_ADLX_LIBRARY); }
    // Edits the model as it stands and stores it whole, so successive changes add up until
    // machine_model() is stored again.
    void change(const std::function<void(Json&)>& edit) {
        Json m = adlx();
        edit(m);
        adlx(m);
    }
    // Looks at the whole log since the last clear_logs(). Requiring the releases to equal the
    // reversed acquisitions catches a missing release, a double one and a wrong order in a single
    // comparison.
    void expect_all_released() {
        const auto log = adlx_log();
        std::vector<std::string> obtained, released;
        for (const auto& l : log) {
            // The 7 and 8 are the lengths of "obtain " and "release ", so both lists hold bare
            // interface names and can be compared.
            if (l.rfind("obtain ", 0) == 0) obtained.push_back(l.substr(7));
            if (l.rfind("release ", 0) == 0) released.push_back(l.substr(8));
        }
        std::reverse(obtained.begin(), obtained.end());
        EXPECT_EQ(released, obtained) << "every interface released, newest first";
        // Checked on its own because the comparison above would accept a release of the system
        // interface if the log also held a matching acquisition.
        EXPECT_EQ(count_of(log, "release system"), 0u);
        // back() on an empty vector is undefined, so an empty log has to stop the helper here.
        // Termination must come last because the interfaces belong to the library it closes.
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "terminate");
    }
};

TEST_F(AmdTest, TheGroupIsReadSortedWithUnsupportedFeaturesLeftOut) {
    auto amd = provider();
    // The key "rsr" stands for the whole group: the answer also holds the processor and display
    // features that RSR is switched together with.
    const Json snapshot = amd.read("rsr");
    EXPECT_EQ(snapshot, machine_snapshot());
    EXPECT_TRUE(valid(snapshot));
    expect_all_released();
    // "boost" is a kind inside the group but not a key that can be read by itself.
    EXPECT_EQ(refusal_of([&] { (void)amd.read("boost"); }), INVALID_KEY);
}

TEST_F(AmdTest, ReadFailuresEndTheSessionCleanly) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::string sentence;
        bool initialised;  // the library came up, so it was terminated and its interfaces released
    };
    // Code 12 on sharpening only leaves the feature out, while code 3 on the same feature fails
    // the whole read. RSR itself is not optional, so its lack of support is a refusal. The list of
    // 17 is one above the 16 devices on which the 81-entry snapshot further down is built.
    const Case cases[] = {
        {"RSR not supported", [](Json& m) { m["rsr"]["supported"] = false; }, RSR_UNSUPPORTED, true},
        {"a feature failing with another code", [](Json& m) { m["gpus"][1]["sharpening"] = {{"code", 3}}; },
         "AMD · consulta do recurso: falha interna do driver AMD; o recurso não foi confirmado (ADLX 3). "
         "Nenhuma confirmação de otimização.",
         true},
        {"a list of 17", [](Json& m) { m["gpu_list_size"] = 17; }, LIST_OUT_OF_BOUNDS, true},
        {"a getter without its interface", [](Json& m) { m["displays"][0]["gpu_scaling"] = {{"code", 0}}; },
         NO_INTERFACE, true},
        {"no system interface", [](Json& m) { m["null_system"] = true; }, NO_SYSTEM, false},
        {"initialisation refused", [](Json& m) { m["init_code"] = 13; },
         "AMD · inicialização: outra operação do driver está em andamento (ADLX 13). Nenhuma confirmação de "
         "otimização.",
         false},
        {"version unreadable", [](Json& m) { m["version_code"] = 99; },
         "AMD · versão instalada: resposta não reconhecida do driver (ADLX 99). Nenhuma confirmação de otimização.",
         false},
    };
    for (const auto& c : cases) {
        // Without this reset the edits would pile up, and the unsupported RSR of the first case
        // would still be there in the later ones. The log is cleared after the edit so that it
        // holds this case's session alone.
        adlx(machine_model());
        change(c.edit);
        clear_logs();
        auto amd = provider();
        EXPECT_EQ(refusal_of([&] { (void)amd.read("rsr"); }), c.sentence) << c.name;
        // Cases whose library did not come up have no session to close, so the check for a final
        // "terminate" does not apply to them.
        if (c.initialised) expect_all_released();
    }
}

TEST_F(AmdTest, TheWriteGoesInItsOrderAndIsReadBack) {
    auto amd = provider();
    const Json before = amd.read("rsr");
    // The target is derived from a fresh read because write() compares the "before" it is given
    // with the machine's present state.
    const Json wanted = target("rsr", before);
    clear_logs();
    amd.write("rsr", before, wanted);
    // RSR goes off first and on last, with GPU scaling set before the features that follow it.
    // Entries that already have their value are written too, such as "gpu_scaling -5 true". Nine
    // entries therefore give ten calls, rsr being set twice.
    EXPECT_EQ(with_prefix(adlx_log(), "set "),
              (std::vector<std::string>{"set rsr 0 false", "set gpu_scaling -5 true", "set gpu_scaling 200 true",
                                        "set boost 3 false", "set boost 7 false", "set integer_scaling 200 false",
                                        "set scaling_mode -5 1", "set scaling_mode 200 0", "set sharpening 7 false",
                                        "set rsr 0 true"}));
    EXPECT_EQ(amd.read("rsr"), wanted);
    expect_all_released();

    // Restoring: GPU scaling switched back off only after what depends on it.
    clear_logs();
    // The same two snapshots with their roles swapped: what was wanted is now the expected present
    // state.
    amd.write("rsr", wanted, before);
    const auto sets = with_prefix(adlx_log(), "set ");
    ASSERT_FALSE(sets.empty());
    // RSR is off at both ends here: the first call opens the write as before, and the last sets
    // the value being restored, which is also off. Display 200 is the one whose GPU scaling was
    // off originally, so its call comes just before that last one.
    EXPECT_EQ(sets.front(), "set rsr 0 false");
    EXPECT_EQ(sets[sets.size() - 2], "set gpu_scaling 200 false");
    EXPECT_EQ(sets.back(), "set rsr 0 false");
    EXPECT_EQ(amd.read("rsr"), before);
}

TEST_F(AmdTest, ADisplayRemovedBeforeOrDuringTheWriteStopsIt) {
    auto amd = provider();
    const Json before = amd.read("rsr");
    // Removed since the caller's read: the group differs, nothing is written.
    change([](Json& m) { m["displays"].erase(1); });
    clear_logs();
    // "before" still holds gpu_scaling and scaling_mode for display -5, which the model has just
    // lost, so the comparison fails ahead of the first setter.
    EXPECT_EQ(refusal_of([&] { amd.write("rsr", before, target("rsr", before)); }), CHANGED);
    EXPECT_TRUE(with_prefix(adlx_log(), "set ").empty());

    // Gone from this session though the target still names it.
    const Json now = amd.read("rsr");
    Json wanted = target("rsr", now);
    // The extra entry has a valid form and "now" matches the machine, so both earlier checks pass.
    // The refusal can come only from finding no display 999 in the session.
    wanted.push_back(e("integer_scaling", 999, false));
    clear_logs();
    EXPECT_EQ(refusal_of([&] { amd.write("rsr", now, wanted); }), DEVICE_CHANGED);
    expect_all_released();
}

TEST_F(AmdTest, AValueTheDriverDidNotKeepIsReported) {
    auto amd = provider();
    const Json before = amd.read("rsr");
    const Json wanted = target("rsr", before);
    // "Already enabled" counts as done, so only the read-back finds the value unchanged.
    change([](Json& m) { m["set_codes"] = {{"boost", 1}}; });
    // Code 1 makes the boost setter report success without changing anything: processor 7 stays
    // true where the target says false, and the comparison after the write finds it.
    EXPECT_EQ(refusal_of([&] { amd.write("rsr", before, wanted); }), NOT_CONFIRMED);
    EXPECT_EQ(with_prefix(adlx_log(), "set ").back(), "set rsr 0 true") << "every setter was still called";
    expect_all_released();

    // The previous write changed the model, so it is restored for "before" to match again.
    // Otherwise the answer would be CHANGED and the setter's code 4 would not be reached.
    adlx(machine_model());
    change([](Json& m) { m["set_codes"] = {{"sharpening", 4}}; });
    EXPECT_EQ(refusal_of([&] { amd.write("rsr", before, wanted); }),
              "AMD · consulta do recurso: argumentos recusados pelo driver (ADLX 4). Nenhuma confirmação de "
              "otimização.");
}

TEST_F(AmdTest, InvalidSnapshotsAreRefusedBeforeTheLibraryIsLoaded) {
    auto amd = provider();
    EXPECT_EQ(refusal_of([&] { amd.write("rsr", Json::array(), machine_snapshot()); }), INVALID_SNAPSHOT);
    // Both snapshots are valid here and only the key is wrong. write() answers INVALID_SNAPSHOT
    // for that, where read() answers INVALID_KEY.
    EXPECT_EQ(refusal_of([&] { amd.write("boost", machine_snapshot(), machine_snapshot()); }), INVALID_SNAPSHOT);
    EXPECT_TRUE(adlx_log().empty());
}

TEST(AmdSnapshots, ValidAcceptsOnlyTheGroupsForm) {
    const Json rsr = e("rsr", 0, true);
    struct Case {
        const char* name;
        Json data;
        bool valid;
    };
    // The largest group: one rsr entry plus five kinds for each of 16 ids, 1 + 16 * 5 = 81.
    Json eighty_one = Json::array({rsr});
    for (int i = 0; i < 16; ++i) {
        for (const char* k : {"boost", "sharpening", "gpu_scaling", "integer_scaling"}) eighty_one.push_back(e(k, i, false));
        eighty_one.push_back(e("scaling_mode", i, 0));
    }
    Json eighty_two = eighty_one;
    // Id 99 is not used above, so the duplicate rule is not what refuses this list.
    eighty_two.push_back(e("boost", 99, false));
    // Ids are whole numbers of signed 32 bits: -2147483648 passes, 2147483648 does not, and
    // neither do 1.0 or true. Scaling mode takes 2 but not 3, and switches take booleans only, so
    // 1 is not accepted for true. An entry has exactly the three members.
    const Case cases[] = {
        {"rsr alone", Json::array({rsr}), true},
        {"the machine's group", machine_snapshot(), true},
        {"81 entries", eighty_one, true},
        {"82 entries", eighty_two, false},
        {"empty", Json::array(), false},
        {"not a list", Json{{"kind", "rsr"}}, false},
        {"without rsr", Json::array({e("boost", 1, true)}), false},
        {"rsr of another id", Json::array({e("rsr", 1, true)}), false},
        {"twice the same kind and id", Json::array({rsr, e("boost", 1, true), e("boost", 1, false)}), false},
        {"a boolean as id", Json::array({rsr, Json{{"kind", "boost"}, {"id", true}, {"value", true}}}), false},
        {"an id beyond 32 bits", Json::array({rsr, e("boost", 2147483648LL, true)}), false},
        {"the lowest id", Json::array({rsr, e("boost", -2147483648LL, true)}), true},
        {"a fraction as id", Json::array({rsr, Json{{"kind", "boost"}, {"id", 1.0}, {"value", true}}}), false},
        {"scaling mode 3", Json::array({rsr, e("scaling_mode", 1, 3)}), false},
        {"scaling mode true", Json::array({rsr, e("scaling_mode", 1, true)}), false},
        {"scaling mode 2", Json::array({rsr, e("scaling_mode", 1, 2)}), true},
        {"a number for a switch", Json::array({rsr, e("boost", 1, 1)}), false},
        {"an unknown kind", Json::array({rsr, e("chill", 1, true)}), false},
        {"a fourth member", Json::array({Json{{"kind", "rsr"}, {"id", 0}, {"value", true}, {"x", 1}}}), false},
        {"a missing member", Json::array({Json{{"kind", "rsr"}, {"id", 0}}}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid(c.data), c.valid) << c.name;
}

TEST(AmdSnapshots, TheTargetSwitchesRsrOnWithItsDependencies) {
    // RSR and GPU scaling go on; boost, sharpening and integer scaling go off. Mode 2 on display
    // 200 becomes 0, while mode 1 on display -5 is kept. Entries and their order stay as in the
    // input.
    EXPECT_EQ(target("rsr", machine_snapshot()),
              Json::array({e("boost", 3, false), e("boost", 7, false), e("gpu_scaling", -5, true),
                           e("gpu_scaling", 200, true), e("integer_scaling", 200, false), e("rsr", 0, true),
                           e("scaling_mode", -5, 1), e("scaling_mode", 200, 0), e("sharpening", 7, false)}));
    EXPECT_EQ(refusal_of([] { (void)target("rsr", Json::array()); }), INVALID_SNAPSHOT);
}

TEST_F(AmdTest, TheLibraryComesFromSystem32ElseTheNewestDriverStoreCopy) {
    const std::string repository = system32() + "\\DriverStore\\FileRepository\\";
    const std::string older = repository + "u0388.inf_amd64_aaa\\B388\\amdadlx64.dll";
    const std::string newer = repository + "u0401.inf_amd64_bbb\\B401\\amdadlx64.dll";
    const std::string foreign = repository + "c0500.inf_amd64_ccc\\B500\\amdadlx64.dll";
    EXPECT_EQ(refusal_of([&] { (void)locate_library(machine(), system32()); }), LIBRARY_NOT_FOUND);
    // The same library is installed in all three places, so only the path and the file time can
    // decide between them.
    for (const auto& p : {older, newer, foreign}) install(VELQORA_FAKE_ADLX_LIBRARY, p);
    // Sets the file time explicitly, since the copies are installed moments apart and their own
    // times would not give a dependable order.
    auto age = [&](const std::string& p, int hours) {
        std::filesystem::last_write_time(machine().host_path(p),
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(hours));
    };
    age(older, 48);
    age(newer, 24);
    // The newest of the three lies in a folder starting with "c0500" instead of "u0". Choosing the
    // 24-hour-old copy therefore shows that the folder name is checked before the age is compared.
    age(foreign, 1);
    EXPECT_TRUE(text::equal_fold_ascii(locate_library(machine(), system32()), newer));
    // Built without a path, so this provider has to find the library through the same search.
    AMD amd(machine());
    EXPECT_EQ(amd.read("rsr"), machine_snapshot());

    // A System32 copy wins over the DriverStore ones whatever their file times.
    install(VELQORA_FAKE_ADLX_LIBRARY, system32() + "\\amdadlx64.dll");
    EXPECT_TRUE(text::equal_fold_ascii(locate_library(machine(), system32()), system32() + "\\amdadlx64.dll"));
}

}  // namespace
}  // namespace velqora::services
