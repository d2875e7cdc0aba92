// Start-up step 17 with the real start-with-Windows service on a simulated machine: the Run value
// follows the stored setting, and a value the program did not write is never touched.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "memory_platform.hpp"
#include "shell_machine.hpp"
#include "velqora/app/app_main.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/services/shell/autostart.hpp"
#include "velqora/state/storage.hpp"

namespace velqora {
namespace {

using platform::Hive;
using platform::RegStatus;
using platform::RegView;
using services::autostart::RUN_KEY;
using services::autostart::RUN_VALUE;

const std::string DATA = "C:\\Users\\Ana\\AppData\\Local\\Velqora";
// Built on DATA, the folder SetUp also gives as VELQORA_DATA_DIR. The test plants and reads the
// record at this path, so the two must stay the same.
const std::string RECORD = DATA + "\\autostart.json";
const std::string EXE = "C:\\Program Files\\Velqora\\Velqora.exe";
const std::string COMMAND = "\"C:\\Program Files\\Velqora\\Velqora.exe\" --background";
// Same shape as COMMAND but with the executable in another folder. Together with a record that
// holds the same text it plays an entry written before the program was moved.
const std::string OLD_COMMAND = "\"C:\\Jogos\\Velqora\\Velqora.exe\" --background";
// Equal to neither command and, in the hand-made rows, without a record either, so nothing marks
// it as the program's own.
const std::string HAND_MADE = "C:\\Ferramentas\\meu-velqora.exe";
const std::string CHANGED_OUTSIDE =
    "Inicialização automática não reconciliada: A entrada de inicialização foi alterada fora do Velqora. Preservada; "
    "confira no Windows.";

// The entry's own machine object, over the test's simulated machine.
class SimView : public platform::Platform {
public:
    // Keeps a reference only, so the machine must outlive the view. app_main gets the view in a
    // unique_ptr, and destroying it leaves the simulated registry and files in place for the
    // checks that follow.
    explicit SimView(platform::Platform& m) : m_(m) {}
    platform::Clock& clock() override { return m_.clock(); }
    platform::Random& random() override { return m_.random(); }
    platform::Environment& environment() override { return m_.environment(); }
    platform::FileSystem& fs() override { return m_.fs(); }
    platform::Registry& registry() override { return m_.registry(); }
    platform::Processes& processes() override { return m_.processes(); }
    platform::Mutexes& mutexes() override { return m_.mutexes(); }

private:
    platform::Platform& m_;
};

class StartWithWindowsTest : public testing::ShellMachine {
protected:
    // The base set-up runs first because the machine and dir_ used below belong to the base. The
    // context's hooks are then replaced, so that a run of app_main needs no real elevation,
    // logging or window.
    void SetUp() override {
        ShellMachine::SetUp();
        put_file(EXE);
        sim().fs().create_directories(DATA);
        env = std::make_shared<testing::MapEnvironment>();
        env->vars["VELQORA_DATA_DIR"] = DATA;
        env->vars["LOCALAPPDATA"] = (dir_ / "local").string();
        ctx.env = env;
        ctx.executable = EXE;
        ctx.out = [](const std::string&) {};
        ctx.err = [](const std::string&) {};
        // A new view per call over the one machine: what a case puts in the registry before
        // app_main is what the service finds, and what it writes is what run_value() and record()
        // read afterwards.
        ctx.make_platform = [this](const platform::Environment&, const std::string&) {
            return std::unique_ptr<platform::Platform>(std::make_unique<SimView>(sim()));
        };
        ctx.relaunch = [](const std::string&, const std::vector<std::string>&, const std::string&) {
            return services::elevation::RelaunchOutcome::accepted;
        };
        ctx.os_version = [] { return entry_os::OsVersion{true, 10, 0, 22631, "10.0.22631", "win32"}; };
        ctx.start_logging = [](platform::Platform&, const platform::Environment&, const std::string&,
                               const std::string&, bool) {};
        // Returns at once with 0 instead of showing a window, so app_main can finish and the test
        // can expect 0 from it.
        ctx.window = [](roles::RoleContext&, roles::WindowStart&) { return 0; };
    }

    void put_setting(int value) {
        storage::atomic_write_text(sim(), DATA + "\\settings.json",
                                   "{\"start_with_windows\": " + std::to_string(value) + "}");
    }
    void put_run_value(const std::string& text) {
        ASSERT_EQ(sim().registry().set(Hive::hkcu, RegView::key64, RUN_KEY, RUN_VALUE, platform::RegValue::sz(text)),
                  RegStatus::ok);
    }
    // A failed read of whatever kind comes back as nullopt, so an expected nullopt means no
    // readable value rather than one exact status.
    std::optional<std::string> run_value() {
        const auto r = sim().registry().get(Hive::hkcu, RegView::key64, RUN_KEY, RUN_VALUE);
        if (!r.ok()) return std::nullopt;
        return r.value.text;
    }
    // A missing file gives nullopt, while a malformed one makes parse throw and fails the test, so
    // a broken record cannot pass for an absent one.
    std::optional<Json> record() {
        if (!exists(RECORD)) return std::nullopt;
        return jsonutil::parse(sim().fs().read_file(RECORD, 1 << 20));
    }

    std::shared_ptr<testing::MapEnvironment> env;
    app::EntryContext ctx;
};

TEST_F(StartWithWindowsTest, TheRunValueFollowsTheSettingAndAHandMadeOneIsLeftAlone) {
    // An unset run_before or record_before leaves that item absent before the run; an unset
    // run_after or record_after demands that it is absent after it.
    struct Case {
        const char* name;
        int setting;
        std::optional<std::string> run_before;
        std::optional<Json> record_before;
        std::optional<std::string> run_after;
        std::optional<Json> record_after;
        std::vector<std::string> warnings;
    };
    // Records are compared whole, so an extra or missing field fails. Switching off keeps the
    // record and its command and only turns enabled to false.
    const Json on = Json{{"schema", 1}, {"command", COMMAND}, {"enabled", true}};
    const Json off = Json{{"schema", 1}, {"command", COMMAND}, {"enabled", false}};
    const Json moved = Json{{"schema", 1}, {"command", OLD_COMMAND}, {"enabled", true}};
    const std::vector<Case> cases = {
        {"setting 1 with no Run value: written", 1, std::nullopt, std::nullopt, COMMAND, on, {}},
        {"setting 0 with ours: removed", 0, COMMAND, on, std::nullopt, off, {}},
        {"setting 1 after the executable moved: rewritten", 1, OLD_COMMAND, moved, COMMAND, on, {}},
        {"setting 1 and already on: kept", 1, COMMAND, on, COMMAND, on, {}},
        {"setting 0 and already off: nothing written", 0, std::nullopt, off, std::nullopt, off, {}},
        {"setting 0 and never on: no record made", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
        {"a hand-made value with setting 1: untouched", 1, HAND_MADE, std::nullopt, HAND_MADE, std::nullopt,
         {CHANGED_OUTSIDE}},
        {"a hand-made value with setting 0: untouched", 0, HAND_MADE, std::nullopt, HAND_MADE, std::nullopt, {}},
        {"ours changed outside, setting 0: untouched", 0, HAND_MADE, on, HAND_MADE, on, {CHANGED_OUTSIDE}},
    };
    // The cases share one machine, so each starts by removing the Run value and the record the one
    // before may have left. The removal's status is dropped because there may be nothing to
    // remove.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)sim().registry().remove_value(Hive::hkcu, RegView::key64, RUN_KEY, RUN_VALUE);
        if (exists(RECORD)) sim().fs().remove_nofollow(RECORD);
        put_setting(c.setting);
        if (c.run_before) put_run_value(*c.run_before);
        if (c.record_before) storage::atomic_write_json(sim(), RECORD, *c.record_before);

        testing::LogCapture capture;
        EXPECT_EQ(app::app_main({}, ctx), 0);
        EXPECT_EQ(run_value(), c.run_after);
        EXPECT_EQ(record(), c.record_after);
        std::vector<std::string> warnings;
        // Only warnings of the velqora logger count, and the list must match exactly: a row with
        // {} fails on one unexpected warning.
        for (const auto& line : capture.lines()) {
            if (line.level == spdlog::level::warn && line.logger == "velqora") warnings.push_back(line.message);
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}

}  // namespace
}  // namespace velqora
