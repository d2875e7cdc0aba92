// The user-adjustment journal on the simulated machine with the real Windows backend: each family
// of own rows applied and restored, a process end between the durable steps, and journals that
// were changed by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/sim_system_parameters.hpp"
#include "velqora/platform/system_parameters.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"
#include "velqora/services/tuning/user_adjustments.hpp"

namespace velqora::services::user_adjustment_journal {
namespace {

namespace spi = platform::spi;
using platform::Hive;
using platform::RegStatus;
using platform::RegValue;
using platform::RegView;
using platform::sim::Fault;
using platform::sim::SimPlatform;

constexpr const char* DATA = "C:\\VelqoraTeste\\Dados";
// The journal file that both the constructor in open() and the direct file helpers put() and
// content() use, so hand-made changes reach the same file the journal reads.
constexpr const char* JOURNAL = "C:\\VelqoraTeste\\Dados\\user_adjustments.json";
constexpr const char* BACKUPS = "C:\\VelqoraTeste\\Dados\\registry_backups";
constexpr const char* GAME_BAR = "Software\\Microsoft\\GameBar";
constexpr const char* GAME_MODE_VALUE = "AutoGameModeEnabled";
// Seconds since the epoch. 1717171717 is 2024-05-31T16:08:37 UTC, the same instant as the
// created_at text in the hand-written record further down.
constexpr std::int64_t NOW = 1717171717;

constexpr const char* RESTORED = "Original restaurado e verificado.";
constexpr const char* DONE_PREFERENCE =
    "Preferência aplicada e lida novamente no Windows. Reabra o painel correspondente para conferir.";
constexpr const char* INVALID_RECORD = "Registro de efeitos inválido.";
constexpr const char* CHANGED_AFTER_ANALYSIS = "A configuração mudou após a análise. Analise novamente.";

// Keeps one simulated machine in a host directory and the journal object working on it. The
// directory outlives both objects, so a test can end a run half-way, call open() and look at what
// was really left on disk. Expected values are read straight from the simulator, not through the
// journal.
class JournalOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        // The random parts give each test its own directory, so tests running at the same time do
        // not share a machine.
        machine_ =
            std::filesystem::temp_directory_path() /
            ("velqora-journal-sim-" + std::to_string(std::random_device{}()) + std::to_string(std::random_device{}()));
        open();
        // Game Mode gets an explicit 0 because the tests expect an existing value as its original,
        // and a registry key that was already there when the backup was taken.
        set_game_mode(0);
    }
    void TearDown() override {
        // The journal was built on *sim_, so it goes first, and both are gone before their
        // directory is deleted. The error_code overload keeps a failed deletion from throwing out
        // of the teardown.
        journal_.reset();
        sim_.reset();
        std::error_code ec;
        std::filesystem::remove_all(machine_, ec);
    }
    // Opens the machine (again) with a new journal object: what the next start of the program sees.
    void open() {
        journal_.reset();
        // The old machine must be closed before the same directory is opened again. The assignment
        // alone would open the new one first and only then destroy the old one.
        sim_.reset();
        sim_ = SimPlatform::open(machine_.string(), "gaming-desktop");
        // The clock is set on the machine object, so it has to be set again after each reopening
        // to keep timestamps fixed.
        sim_->set_manual_clock(100.0, std::chrono::system_clock::time_point(std::chrono::seconds(NOW)));
        journal_ = std::make_unique<UserAdjustments>(*sim_, JOURNAL);
    }

    void set_game_mode(std::uint32_t value) {
        // A failed ASSERT only leaves this helper. The calling test goes on, with the failure
        // recorded.
        ASSERT_EQ(sim_->registry().set(Hive::hkcu, RegView::key64, GAME_BAR, GAME_MODE_VALUE, RegValue::dword(value)),
                  RegStatus::ok);
    }
    std::optional<std::int64_t> game_mode() {
        const auto read = sim_->registry().get(Hive::hkcu, RegView::key64, GAME_BAR, GAME_MODE_VALUE);
        // An unreadable or missing value becomes nullopt, so it can never be mistaken for a Game
        // Mode that is off (0).
        if (!read.ok()) return std::nullopt;
        return static_cast<std::int64_t>(read.value.number);
    }
    std::optional<std::int64_t> parameter(std::uint32_t get_action) {
        return platform::sim::system_parameter(*sim_, get_action);
    }

    std::filesystem::path host(const std::string& windows_path) { return sim_->host_path(windows_path); }
    // Returns nullopt when the file cannot be opened and an empty string when it is empty. Binary
    // mode keeps the bytes exact, which the byte-order mark check and the unchanged-journal check
    // rely on.
    std::optional<std::string> content(const std::string& windows_path) {
        std::ifstream in(host(windows_path), std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void put(const std::string& windows_path, const std::string& bytes) {
        // An ofstream on a missing folder fails without an exception, so the folder is made first.
        // A new machine need not have it before the first save.
        std::filesystem::create_directories(host(windows_path).parent_path());
        std::ofstream(host(windows_path), std::ios::binary) << bytes;
    }
    // The journal file must exist: the optional is dereferenced unchecked, and Json::parse throws
    // on damaged text.
    Json records() { return Json::parse(*content(JOURNAL)).at("records"); }

    // The analysis rows of `names`, as the window keeps them for the apply.
    Json analysis(const std::vector<std::string>& names) {
        Json list = Json::array();
        for (const auto& n : names) list.push_back(n);
        return journal_->analyze(list);
    }
    Json apply_names(const std::vector<std::string>& names) {
        Json selected = Json::array();
        for (const auto& n : names) selected.push_back(n);
        // Analysis and apply run back to back, so the offered originals still match the machine.
        return journal_->apply(analysis(names), selected);
    }

    // Runs `body` in a forked copy of this process that must end at the checkpoint `at`.
    void crash_at(const std::string& at, const std::function<void()>& body) {
        // The fault is armed before the fork so that the child inherits it. The child's file
        // changes stay on disk, but this process's own objects know nothing of them, which is why
        // callers open() again afterwards.
        sim_->arm_fault(Fault{"crash_at", at, {}, {}, 1, {}});
        const std::string style = GTEST_FLAG_GET(death_test_style);
        // The "threadsafe" style would run the test again from its start in a new process, where
        // SetUp picks another random directory, and the parent would find nothing changed in its
        // own. "fast" only forks and keeps this machine.
        GTEST_FLAG_SET(death_test_style, "fast");
        // The body must end the child with exit code 86. Returning normally or ending with another
        // code fails the expectation. The empty pattern accepts whatever is printed to stderr.
        EXPECT_EXIT(body(), ::testing::ExitedWithCode(86), "");
        GTEST_FLAG_SET(death_test_style, style);
    }

    std::filesystem::path machine_;
    std::unique_ptr<SimPlatform> sim_;
    std::unique_ptr<UserAdjustments> journal_;
};

// Runs one row after another through analysis, apply, a second analysis and restore, on the same
// machine. The journal therefore grows by one record per case and the broadcast list keeps its
// earlier entries.
TEST_F(JournalOnSim, EachOwnRowFamilyIsAppliedAndRestored) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<std::optional<std::int64_t>()> current;
        std::int64_t original;
        std::int64_t target;
        std::optional<std::uint32_t> broadcast;  // the wParam of the settings-change message
    };
    const std::vector<Case> cases = {
        {"menu_animation", [&] { platform::sim::set_system_parameter(*sim_, spi::GETMENUANIMATION, 1); },
         [&] { return parameter(spi::GETMENUANIMATION); }, 1, 0, spi::SETMENUANIMATION},
        {"window_animation", [&] { platform::sim::set_system_parameter(*sim_, spi::GETANIMATION, 1); },
         [&] { return parameter(spi::GETANIMATION); }, 1, 0, spi::SETANIMATION},
        {"menu_show_delay", [&] { platform::sim::set_system_parameter(*sim_, spi::GETMENUSHOWDELAY, 350); },
         [&] { return parameter(spi::GETMENUSHOWDELAY); }, 350, 200, spi::SETMENUSHOWDELAY},
        {"game_mode", [&] { set_game_mode(0); }, [&] { return game_mode(); }, 0, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const Json row = analysis({c.name}).at(0);
        EXPECT_EQ(row.at("status"), "ready") << row.dump();
        EXPECT_EQ(row.at("before"), c.original);

        // The list is cumulative, so only the growth since this point belongs to the apply.
        const auto broadcasts_before = platform::sim::setting_broadcasts(*sim_).size();
        const Json applied = journal_->apply(Json::array({row}), Json::array({c.name}));
        ASSERT_EQ(applied.size(), 1u);
        EXPECT_EQ(applied[0].at("status"), "done") << applied.dump();
        EXPECT_EQ(applied[0].at("message"), DONE_PREFERENCE);
        EXPECT_EQ(c.current(), c.target);
        const auto broadcasts = platform::sim::setting_broadcasts(*sim_);
        if (c.broadcast) {
            ASSERT_EQ(broadcasts.size(), broadcasts_before + 1);
            EXPECT_EQ(broadcasts.back(), *c.broadcast);
        } else {
            // Game Mode is a registry value and not a system parameter, so no settings-change
            // message may appear.
            EXPECT_EQ(broadcasts.size(), broadcasts_before);
        }
        // The newest record is the last one. Earlier cases have left their restored records in
        // front of it.
        const Json record = records().back();
        EXPECT_EQ(record.at("name"), c.name);
        EXPECT_EQ(record.at("state"), "applied");
        EXPECT_EQ(record.at("before"), c.original);
        // The value now equals the target, and that decides the status even though an open record
        // exists.
        EXPECT_EQ(analysis({c.name}).at(0).at("status"), "already");

        const Json restored = journal_->restore(std::vector<std::string>{c.name});
        ASSERT_EQ(restored.size(), 1u);
        EXPECT_EQ(restored[0].at("message"), RESTORED) << restored.dump();
        EXPECT_EQ(c.current(), c.original);
        EXPECT_EQ(records().back().at("state"), "restored");
    }
    EXPECT_EQ(journal_->pending(), Json::array());
}

// The process ends after the prepared record was saved and before the value is written. Both the
// original and its registry export must be on disk by then.
TEST_F(JournalOnSim, GameModeBackupIsOnDiskBeforeTheFirstWrite) {
    crash_at("adjustments.prepared", [&] { apply_names({"game_mode"}); });

    open();  // the next start
    EXPECT_EQ(game_mode(), 0) << "nothing was written";
    const Json record = records().at(0);
    EXPECT_EQ(record.at("state"), "prepared");
    const Json backup = record.at("registry_backup");
    const std::string file = backup.at("file").get<std::string>();
    // The export is named after the record's id, which ties each backup file to its record.
    EXPECT_EQ(file, std::string(BACKUPS) + "\\" + record.at("id").get<std::string>() + ".reg");
    EXPECT_EQ(backup.at("key_existed"), true);
    const auto bytes = content(file);
    ASSERT_TRUE(bytes) << file;
    EXPECT_EQ(bytes->substr(0, 2), "\xFF\xFE");  // a UTF-16 export, as reg.exe writes it
    EXPECT_EQ(backup.at("sha256").get<std::string>().size(), 64u);

    // The record is closed truthfully: the original was never touched.
    const Json rows = journal_->restore();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("message"), RESTORED);
    EXPECT_EQ(records().at(0).at("state"), "restored");
    EXPECT_EQ(game_mode(), 0);
    EXPECT_TRUE(content(file)) << "the backup stays for manual use";
}

// Here the write has landed but the record still says "prepared". The next start must treat such a
// record as possibly applied: it finds 200, the recorded target, and puts back the recorded 400.
TEST_F(JournalOnSim, EndBetweenTheWriteAndItsRecordIsRestoredByTheNextStart) {
    platform::sim::set_system_parameter(*sim_, spi::GETMENUSHOWDELAY, 400);
    crash_at("adjustments.written", [&] { apply_names({"menu_show_delay"}); });

    open();
    EXPECT_EQ(parameter(spi::GETMENUSHOWDELAY), 200);
    EXPECT_EQ(records().at(0).at("state"), "prepared");
    const Json pending = journal_->pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].at("before_label"), "400 ms");
    // The analysis sees the change and the open record.
    EXPECT_EQ(analysis({"menu_show_delay"}).at(0).at("status"), "already");

    const Json rows = journal_->restore();
    EXPECT_EQ(rows.at(0).at("message"), RESTORED);
    EXPECT_EQ(parameter(spi::GETMENUSHOWDELAY), 400);
    EXPECT_EQ(records().at(0).at("state"), "restored");
}

// A visual effect that already reads as its original is still written again on restore, which
// sends one more settings-change message. A registry row in the same position is only verified and
// closed.
TEST_F(JournalOnSim, VisualEffectAlreadyAtItsOriginalIsWrittenOnceMoreOtherRowsAreNot) {
    platform::sim::set_system_parameter(*sim_, spi::GETANIMATION, 1);
    ASSERT_EQ(apply_names({"window_animation", "game_mode"}).at(1).at("status"), "done");
    // Both go back to their originals behind the journal's back.
    platform::sim::set_system_parameter(*sim_, spi::GETANIMATION, 1);
    set_game_mode(0);
    // A write of Game Mode would now fail: restoring must not need one.
    sim_->arm_fault(
        Fault{"fail_write", std::string("registry:HKCU\\") + GAME_BAR + "\\" + GAME_MODE_VALUE, {}, {}, 1, {}});
    const auto broadcasts_before = platform::sim::setting_broadcasts(*sim_).size();

    const Json rows = journal_->restore();
    // Restore walks from the newest record, so Game Mode, applied second, comes first.
    EXPECT_EQ(rows.at(0).at("id"), "game_mode");
    EXPECT_EQ(rows.at(0).at("message"), RESTORED);
    EXPECT_EQ(rows.at(1).at("id"), "window_animation");
    EXPECT_EQ(rows.at(1).at("message"), RESTORED);
    const auto broadcasts = platform::sim::setting_broadcasts(*sim_);
    // Exactly one new message means exactly one system-parameter write.
    ASSERT_EQ(broadcasts.size(), broadcasts_before + 1);
    EXPECT_EQ(broadcasts.back(), spi::SETANIMATION);
    EXPECT_EQ(sim_->armed_faults().size(), 1u) << "Game Mode was not written";
    EXPECT_EQ(parameter(spi::GETANIMATION), 1);
}

// Apply reads the value again and compares it with the offered original, here 300 against 400. The
// mismatch fails the row before a record is saved, so no journal file appears, and the batch
// pauses before the second row.
TEST_F(JournalOnSim, ValueChangedBetweenAnalysisAndApplyIsRefused) {
    platform::sim::set_system_parameter(*sim_, spi::GETMENUSHOWDELAY, 400);
    const Json offers = analysis({"menu_show_delay", "menu_animation"});
    // Someone picks another delay after the review.
    platform::sim::set_system_parameter(*sim_, spi::GETMENUSHOWDELAY, 300);
    const Json rows = journal_->apply(offers, Json::array({"menu_show_delay", "menu_animation"}));
    EXPECT_EQ(rows.at(0).at("status"), "failed");
    EXPECT_EQ(rows.at(0).at("message"), CHANGED_AFTER_ANALYSIS);
    EXPECT_EQ(rows.at(1).at("status"), "not_run");
    EXPECT_EQ(parameter(spi::GETMENUSHOWDELAY), 300);
    EXPECT_EQ(parameter(spi::GETMENUANIMATION), 1);
    EXPECT_FALSE(content(JOURNAL));
}

TEST_F(JournalOnSim, TamperedJournalIsRefusedBeforeAnythingIsWritten) {
    // The delay stands at the target of the valid first record, so that record could be restored
    // on its own. The invalid one beside it must still block the whole journal.
    platform::sim::set_system_parameter(*sim_, spi::GETMENUSHOWDELAY, 200);
    const auto journal_with = [](Json extra) {
        Json applied = {{"id", "6f1c1f0e-3b7a-4d2e-9c55-0a1b2c3d4e5f"},
                        {"name", "menu_show_delay"},
                        {"before", 400},
                        {"after", 200},
                        {"state", "applied"},
                        {"created_at", "2024-05-31T16:08:37+00:00"}};
        return jsonutil::dump_state(Json{{"schema", 1}, {"records", Json::array({applied, std::move(extra)})}});
    };
    struct Case {
        const char* label;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"unknown name",
         journal_with({{"id", "a"}, {"name", "desligar_tudo"}, {"before", 1}, {"after", 0}, {"state", "applied"}})},
        {"value outside the row",
         journal_with({{"id", "b"}, {"name", "game_mode"}, {"before", 7}, {"after", 1}, {"state", "applied"}})},
        {"delay outside its range",
         journal_with(
             {{"id", "c"}, {"name", "menu_show_delay"}, {"before", 20000}, {"after", 200}, {"state", "restored"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        put(JOURNAL, c.text);
        // A snapshot of the whole machine, compared after the four calls to show that a refusal
        // changes nothing, not just the delay.
        const Json machine = sim_->read_state();
        const auto refused = [&](const std::function<void()>& call) {
            try {
                call();
                // Reached only when the call returned. An exception of another type is not caught
                // here and fails the test by itself.
                ADD_FAILURE() << "no error";
            } catch (const AdjustmentError& e) {
                EXPECT_STREQ(e.what(), INVALID_RECORD);
            }
        };
        refused([&] { journal_->restore(); });
        refused([&] { journal_->pending(); });
        refused([&] { journal_->analyze(); });
        refused([&] {
            // The offer itself is in order and names a row the journal does not mention, so the
            // refusal can only come from the journal.
            journal_->apply(Json::array({{{"id", "menu_animation"}, {"status", "ready"}, {"before", 1}}}),
                            Json::array({"menu_animation"}));
        });
        EXPECT_EQ(sim_->read_state(), machine);
        EXPECT_EQ(content(JOURNAL), c.text);
        EXPECT_EQ(parameter(spi::GETMENUSHOWDELAY), 200);
    }
}

}  // namespace
}  // namespace velqora::services::user_adjustment_journal
