// The stored journal files of the power-plan switch and the user-adjustment journal: files written
// by earlier versions (tests/fixtures/journals) read back, are rewritten byte for byte, and the
// next operation on them writes exactly what those versions wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/sim_system_parameters.hpp"
#include "velqora/platform/system_parameters.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/tuning/power_adjustment.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services {
namespace {

namespace spi = platform::spi;
using platform::sim::SimPlatform;
using power_adjustment::PowerAdjustment;
using user_adjustment_journal::UserAdjustments;

// The two built-in plans that cases activate before an operation. They are owned strings because
// the tests put them into Json values and pass them to functions that take a std::string.
const std::string BALANCED(diagnosis::GUID_BALANCED);
const std::string SAVER(diagnosis::GUID_POWER_SAVER);
// A plan that exists on a test machine only after add_custom_plan has run, which both power
// restore cases do first.
const std::string CUSTOM = "5d1f0c3a-7e2b-4c9d-8a6f-0b1c2d3e4f5a";
constexpr const char* DATA = "C:\\Users\\Lucas\\AppData\\Local\\Velqora";
// The clock the fixtures were written with, moved on by two hours for the next operation.
const auto WRITTEN = std::chrono::system_clock::time_point(std::chrono::seconds(1724770800)) +
                     std::chrono::microseconds(250000);
// Seconds, so an operation runs at WRITTEN + 7200.5 s: 1724770800.25 becomes 1724778000.75.
// Quarters and halves are exact in binary, so rounding cannot disturb a byte comparison.
constexpr double LATER = 7200.5;

// Binary mode keeps line endings as stored. A missing file throws instead of yielding an empty
// string, so a misspelt fixture name fails at once and cannot pass for an empty journal.
std::string fixture(const std::string& name) {
    const std::string path = std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/journals/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Joined with a backslash because this is a path inside the simulated machine. host_path turns it
// into the real location on disk.
std::string in_data(const std::string& file) { return std::string(DATA) + "\\" + file; }

class JournalFiles : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    // A machine of its own for each case.
    void fresh() {
        // The old machine goes first, because assigning temp_ destroys the TempDir that the
        // machine was opened in.
        sim_.reset();
        temp_ = std::make_unique<platform::sim::testing::TempDir>();
        sim_ = SimPlatform::open(temp_->path() + "/machine", "gaming-desktop");
        // A manual clock gives the same time on every run, which the comparison of whole files
        // depends on.
        sim_->set_manual_clock(100.0, WRITTEN);
        sim_->advance_clock(LATER);
    }

    // Writes straight to the host disk, without going through the journal code under test. The
    // temporary stream is closed at the end of its statement, so the bytes are on disk before a
    // service opens the file. An existing file is replaced.
    void put(const std::string& file, const std::string& bytes) {
        const std::filesystem::path host = sim_->host_path(in_data(file));
        std::filesystem::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    // A file that cannot be opened gives nullopt, which is unequal to every string. A missing
    // journal is therefore not confused with an empty one.
    std::optional<std::string> bytes(const std::string& file) {
        std::ifstream in(sim_->host_path(in_data(file)), std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Edits the machine's state directly, so the plan changes without PowerAdjustment taking part
    // and without a journal record.
    void active_plan(const std::string& guid) {
        sim_->update_state([&](Json& state) {
            state["power"]["active_plan"] = guid;
            return true;
        });
    }
    // Appends without looking for the GUID, so a second call on one machine would list the plan
    // twice. It does not make the plan active.
    void add_custom_plan() {
        sim_->update_state([&](Json& state) {
            state["power"]["plans"].push_back(Json{{"guid", CUSTOM}, {"name", "Plano econômico do Lucas"}});
            return true;
        });
    }
    void game_mode(std::uint32_t value) {
        // A failed ASSERT here returns from this helper only. The calling test carries on with its
        // remaining steps.
        ASSERT_EQ(sim_->registry().set(platform::Hive::hkcu, platform::RegView::key64, "Software\\Microsoft\\GameBar",
                                       "AutoGameModeEnabled", platform::RegValue::dword(value)),
                  platform::RegStatus::ok);
    }
    // The user-adjustment machine of the fixtures: every original, then what `changed` says.
    void user_machine(const std::function<void()>& changed) {
        // The originals are game mode 0, menu delay 350 and both animations 1. `changed` runs
        // after them, so whatever it sets replaces an original.
        game_mode(0);
        platform::sim::set_system_parameter(*sim_, spi::GETMENUSHOWDELAY, 350);
        platform::sim::set_system_parameter(*sim_, spi::GETANIMATION, 1);
        platform::sim::set_system_parameter(*sim_, spi::GETMENUANIMATION, 1);
        changed();
    }

    // Members are destroyed in reverse order, so sim_ is closed before the directory it lives in
    // goes away. Keep temp_ declared first.
    std::unique_ptr<platform::sim::testing::TempDir> temp_;
    std::unique_ptr<SimPlatform> sim_;
};

// The cases share one machine. That works because each fixture has its own file name, so the
// journals lie side by side without touching each other.
TEST_F(JournalFiles, FilesOfEarlierVersionsReadBackAndAreRewrittenByteForByte) {
    const journal::Schema user_schema =
        user_adjustment_journal::journal_schema(std::make_shared<const user_adjustment_journal::CatalogueView>());
    struct Case {
        const char* fixture;
        bool power;
        std::size_t pending;  // as the service lists them
    };
    const std::vector<Case> cases = {
        {"power_adjustments.json", true, 1},
        {"power_adjustments.restored.json", true, 0},
        {"power_adjustments.switching.json", true, 1},
        {"power_adjustments.switching.restored.json", true, 0},
        {"automatic_power.json", true, 1},
        {"automatic_power.switched.json", true, 1},
        {"user_adjustments.json", false, 3},
        {"user_adjustments.restored.json", false, 0},
        {"automatic_user_adjustments.json", false, 2},
        {"automatic_user_adjustments.restored.json", false, 0},
        {"game_focus.json", false, 1},
        {"game_focus.restored.json", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string original = fixture(c.fixture);
        put(c.fixture, original);
        const std::string path = in_data(c.fixture);
        journal::Journal file(*sim_, path, c.power ? power_adjustment::journal_schema() : user_schema);
        // Writing back what was just read exposes anything the schema drops, reorders or formats
        // differently, since the result is compared with the fixture byte by byte.
        const journal::Records records = file.read();
        file.write(records);
        EXPECT_EQ(bytes(c.fixture), original);

        if (c.power) {
            // The power service returns one record or null, so its count can only be 0 or 1. The
            // user-adjustment service returns a list, whose size is compared directly.
            const Json pending = PowerAdjustment(*sim_, path).pending();
            EXPECT_EQ(pending.is_null() ? 0u : 1u, c.pending);
        } else {
            EXPECT_EQ(UserAdjustments(*sim_, path).pending().size(), c.pending);
        }
        EXPECT_EQ(bytes(c.fixture), original) << "reading never writes";
    }
}

// Each case prepares a machine, stores a journal under its real name, runs one operation and
// compares the whole file with the expected fixture.
TEST_F(JournalFiles, NextOperationWritesWhatEarlierVersionsWrote) {
    struct Case {
        const char* fixture;
        const char* file;  // the journal's own file name
        // These callbacks look up sim_ when they are called, not when the table is built, so they
        // act on the machine that fresh() has just made.
        std::function<void()> machine;
        std::function<void(const std::string& path)> operation;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"power_adjustments.json", power_adjustment::JOURNAL_FILE,
         [&] {
             add_custom_plan();
             active_plan(BALANCED);
         },
         [&](const std::string& path) { PowerAdjustment(*sim_, path).restore(); }, "power_adjustments.restored.json"},
        {"power_adjustments.switching.json", power_adjustment::JOURNAL_FILE,
         [&] {
             add_custom_plan();
             active_plan(SAVER);
         },
         [&](const std::string& path) { PowerAdjustment(*sim_, path).restore(); },
         "power_adjustments.switching.restored.json"},
        {"automatic_power.json", power_adjustment::AUTOMATIC_JOURNAL_FILE, [&] { active_plan(BALANCED); },
         [&](const std::string& path) { PowerAdjustment(*sim_, path).switch_to(Json(SAVER)); },
         "automatic_power.switched.json"},
        {"user_adjustments.json", user_adjustment_journal::MANUAL_FILE,
         [&] {
             user_machine([&] {
                 game_mode(1);
                 platform::sim::set_system_parameter(*sim_, spi::GETANIMATION, 0);
                 platform::sim::set_system_parameter(*sim_, spi::GETMENUANIMATION, 0);
             });
         },
         [&](const std::string& path) { UserAdjustments(*sim_, path).restore(); }, "user_adjustments.restored.json"},
        {"automatic_user_adjustments.json", user_adjustment_journal::AUTOMATIC_FILE,
         [&] {
             // Lowers the menu delay from 350 to 200 and turns off the cursor shadow. user_machine
             // sets no original for the shadow, so until then it has the value the machine was
             // opened with.
             user_machine([&] {
                 platform::sim::set_system_parameter(*sim_, spi::GETMENUSHOWDELAY, 200);
                 platform::sim::set_system_parameter(*sim_, spi::GETCURSORSHADOW, 0);
             });
         },
         [&](const std::string& path) { UserAdjustments(*sim_, path).restore(); },
         "automatic_user_adjustments.restored.json"},
        {"game_focus.json", user_adjustment_journal::GAME_FOCUS_FILE, [&] { user_machine([&] { game_mode(1); }); },
         [&](const std::string& path) { UserAdjustments(*sim_, path).restore(); }, "game_focus.restored.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        // Several cases use the same journal name and change the same settings, so without a new
        // machine one case would start from what the last one left. This must come before the
        // machine is prepared and the file is stored, as it discards both.
        fresh();
        c.machine();
        put(c.file, fixture(c.fixture));
        c.operation(in_data(c.file));
        EXPECT_EQ(bytes(c.file), fixture(c.expected));
    }
}

}  // namespace
}  // namespace velqora::services
