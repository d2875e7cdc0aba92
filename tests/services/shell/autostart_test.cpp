/*
 * Checks the switch that makes the program start with Windows, which is kept in two places: a Run
 * value in the user's registry and a JSON record of the command last written. The record is what
 * tells our own value from one made by hand, so a value that does not match it is refused and left
 * alone. A switch checks its input, saves the record, changes the Run value and reads it back;
 * when the value did not change, the record is put back as it was. The tests run on a simulated
 * machine, with a scripted Run key that can drop or alter writes and with faults armed on the
 * registry or the record file. Later tests cover how the command line is built, its length limit
 * and its quoting.
 */
#include "velqora/services/shell/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::autostart {
namespace {

using platform::Hive;
using platform::RegStatus;
using platform::RegValue;
using platform::RegView;
using platform::sim::Fault;

constexpr const char* DATA = "C:\\VelqoraDados";
// Lies inside DATA, which SetUp creates before any record is written.
constexpr const char* RECORD = "C:\\VelqoraDados\\autostart.json";
constexpr const char* EXE = "C:\\Apps\\Velqora\\Velqora.exe";
constexpr const char* MOVED = "C:\\Jogos\\Ferramentas\\Velqora\\Velqora.exe";
// Fault target for the Run value. It has to name the same place as RUN_KEY and RUN_VALUE,
// otherwise the armed fault would not hit and the rollback test would see no error.
constexpr const char* RUN_TARGET = "registry:HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Velqora";

// The messages are compared as whole text, so a change of wording in the service has to be
// repeated here.
constexpr const char* CHANGED_OUTSIDE =
    "A entrada de inicialização foi alterada fora do Velqora. Preservada; confira no Windows.";
constexpr const char* BAD_RECORD = "Registro de inicialização inválido; entrada preservada.";
constexpr const char* UNRECOGNISED = "Entrada Velqora não reconhecida; preservada.";
constexpr const char* NOT_CONFIRMED = "Inicialização não confirmada. Confira no Windows.";
constexpr const char* BAD_COMMAND = "Comando de inicialização inválido.";
constexpr const char* NOT_FOUND = "Executável do Velqora não foi encontrado.";
constexpr const char* TOO_LONG = "Caminho longo demais para iniciar com o Windows. Extraia em uma pasta mais curta.";
constexpr const char* BAD_PATH = "Caminho de inicialização inválido.";

// A Run key that keeps what it is told, except that writes can be made to vanish or to land as
// something else, as when another program races this one.
class ScriptedRun : public RunRegistry {
public:
    explicit ScriptedRun(platform::Registry& r) : RunRegistry(r) {}
    std::optional<std::string> read() override {
        ++reads;
        return RunRegistry::read();
    }
    // The counter goes up before anything else, so a swallowed write still counts as an attempt.
    // swallow is looked at before replace_with and wins when both are set.
    void write(const std::optional<std::string>& command) override {
        ++writes;
        if (swallow) return;
        // A removal arrives as an empty optional and is replaced too, so with replace_with set
        // even switching off would store a value.
        RunRegistry::write(replace_with ? replace_with : command);
    }
    // The dropped write returns normally, so the service can notice it only by reading the value
    // back.
    bool swallow = false;
    std::optional<std::string> replace_with;
    int reads = 0;
    int writes = 0;
};

class AutostartTest : public testing::ShellMachine {
protected:
    // Both executables are created up front because launch_command refuses a path without a file.
    // Tests simulate a move by pointing exe_ from one to the other.
    void SetUp() override {
        ShellMachine::SetUp();
        sim().fs().create_directories(DATA);
        put_file(EXE);
        put_file(MOVED);
        exe_ = EXE;
        // Shared with every service built in the test, so the counters and the script carry over
        // from one switch to the next.
        run_ = std::make_shared<ScriptedRun>(sim().registry());
    }
    // Builds a new service on each call, so what one switch leaves for the next is the record, the
    // registry and run_. The lambda reads exe_ when it is called, which lets a test change the
    // executable between two switches.
    Autostart service() {
        return Autostart(sim(), RECORD, run_, [this] { return launch_command(sim(), exe_); });
    }
    // Goes to the registry directly and not through run_, so it neither raises the read count nor
    // depends on the script.
    platform::RegRead run_value() { return sim().registry().get(Hive::hkcu, RegView::key64, RUN_KEY, RUN_VALUE); }
    // Also bypasses run_. That is why tests can plant a value and still expect run_->writes to be
    // 0.
    void put_run_value(const RegValue& v) {
        ASSERT_EQ(sim().registry().set(Hive::hkcu, RegView::key64, RUN_KEY, RUN_VALUE, v), RegStatus::ok);
    }
    // No file gives nullopt, which is distinct from any stored record. Parsed JSON is compared, so
    // spacing and member order do not matter.
    std::optional<Json> record() {
        if (!exists(RECORD)) return std::nullopt;
        return jsonutil::parse(sim().fs().read_file(RECORD, 1 << 20));
    }
    // Takes raw text so that tests can also store records that are malformed or do not parse.
    void put_record(const std::string& text) {
        storage::atomic_write_text(sim(), RECORD, text);
    }
    static Json record_of(const std::string& command, bool enabled) {
        return Json{{"schema", 1}, {"command", command}, {"enabled", enabled}};
    }
    // Turns the outcome of a switch into text: the message of a refusal, the message of a registry
    // failure behind a prefix, or "<no error>" when the switch went through. The prefix keeps a
    // failed write from passing for a refusal.
    std::string refusal(const Json& enabled) {
        try {
            auto s = service();
            s.set(enabled);
        } catch (const RefusalError& e) {
            return e.what();
        } catch (const RegistryError& e) {
            return std::string("RegistryError: ") + e.what();
        }
        return "<no error>";
    }

    std::string exe_;
    std::shared_ptr<ScriptedRun> run_;
};

// EXE has no blanks, so the expected command carries no quotes.
const std::string COMMAND = std::string(EXE) + " --background";
const std::string MOVED_COMMAND = std::string(MOVED) + " --background";

TEST_F(AutostartTest, EnablingWritesTheRunValueAndTheRecord) {
    const Json answer = service().set(true);
    EXPECT_EQ(answer, (Json{{"enabled", true},
                            {"message", "Velqora registrado para iniciar em segundo plano ao entrar no Windows."}}));
    const auto v = run_value();
    ASSERT_EQ(v.status, RegStatus::ok);
    EXPECT_EQ(v.value, RegValue::sz(COMMAND));
    EXPECT_EQ(record(), record_of(COMMAND, true));

    const Json off = service().set(false);
    EXPECT_EQ(off, (Json{{"enabled", false}, {"message", "Inicialização automática removida."}}));
    // Switching off removes the value; it does not leave an empty one behind.
    EXPECT_EQ(run_value().status, RegStatus::value_missing);
    EXPECT_EQ(record(), record_of(COMMAND, false)) << "the last command is kept when switched off";
}

TEST_F(AutostartTest, AHandMadeRunValueIsNeverTouched) {
    struct Case {
        const char* name;
        std::optional<Json> record;
        RegValue value;
    };
    // The second case holds exactly the text the service would write, yet it is refused: without a
    // record nothing shows that the value is ours.
    const std::vector<Case> cases = {
        {"no record", std::nullopt, RegValue::sz("C:\\Outro\\Velqora.exe")},
        {"no record, same text as ours", std::nullopt, RegValue::sz(COMMAND)},
        {"record with another command", record_of(COMMAND, true), RegValue::sz("\"C:\\Outro\\Velqora.exe\" /x")},
        {"record switched off", record_of(COMMAND, false), RegValue::sz("C:\\Meu\\Velqora.exe")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one machine, so a record left by an earlier case is removed when this
        // one wants none.
        if (c.record) {
            put_record(c.record->dump());
        } else if (exists(RECORD)) {
            sim().fs().remove_nofollow(RECORD);
        }
        put_run_value(c.value);
        for (bool enabled : {true, false}) {
            EXPECT_EQ(refusal(enabled), CHANGED_OUTSIDE);
            EXPECT_EQ(run_value().value, c.value);
            EXPECT_EQ(record(), c.record);
        }
    }
    EXPECT_EQ(run_->writes, 0);
}

TEST_F(AutostartTest, AValueOfAnotherTypeIsRefusedAsUnrecognised) {
    const std::vector<RegValue> values = {RegValue::expand_sz(COMMAND), RegValue::multi_sz({COMMAND}),
                                          RegValue::dword(1)};
    for (const auto& v : values) {
        put_run_value(v);
        // The record matches the command, so the refusal can come only from the value's type and
        // not from a conflict.
        put_record(record_of(COMMAND, true).dump());
        EXPECT_EQ(refusal(true), UNRECOGNISED) << platform::reg_type_name(v.type);
        EXPECT_EQ(refusal(false), UNRECOGNISED) << platform::reg_type_name(v.type);
        EXPECT_EQ(run_value().value, v);
    }
    EXPECT_EQ(run_->writes, 0);
}

TEST_F(AutostartTest, ThePreferenceMustBeABoolean) {
    // Numbers and text are not converted: 1 and "true" are refused just like null.
    for (const Json& v : {Json("true"), Json(1), Json(0), Json(nullptr), Json::array({true})}) {
        EXPECT_EQ(refusal(v), "Preferência de inicialização inválida.") << v.dump();
    }
    EXPECT_FALSE(record().has_value());
    // The preference is checked before the Run key is even read.
    EXPECT_EQ(run_->reads, 0);
}

TEST_F(AutostartTest, AnInvalidRecordBlocksTheSwitchAndChangesNothing) {
    put_run_value(RegValue::sz(COMMAND));
    // One character more than the longest command launch_command returns.
    const std::string long_command(261, 'x');
    // Each of these parses as JSON and is wrong only in its content. 1.0 and true are refused as
    // schema although they look like 1, so the check goes by type. Such a record stays on disk
    // unchanged, unlike one that does not parse.
    const std::vector<std::pair<const char*, std::string>> records = {
        {"schema 2", R"({"schema": 2, "command": "x", "enabled": true})"},
        {"schema true", R"({"schema": true, "command": "x", "enabled": true})"},
        {"schema 1.0", R"({"schema": 1.0, "command": "x", "enabled": true})"},
        {"no schema", R"({"command": "x", "enabled": true})"},
        {"command number", R"({"schema": 1, "command": 5, "enabled": true})"},
        {"command too long", R"({"schema": 1, "command": ")" + long_command + R"(", "enabled": true})"},
        {"enabled text", R"({"schema": 1, "command": "x", "enabled": "true"})"},
        {"enabled missing", R"({"schema": 1, "command": "x"})"},
    };
    for (const auto& [name, text] : records) {
        put_record(text);
        EXPECT_EQ(refusal(true), BAD_RECORD) << name;
        EXPECT_EQ(refusal(false), BAD_RECORD) << name;
        EXPECT_EQ(sim().fs().read_file(RECORD, 1 << 20), text) << name;
        EXPECT_EQ(run_value().value, RegValue::sz(COMMAND)) << name;
    }
    EXPECT_EQ(run_->writes, 0);
}

TEST_F(AutostartTest, AnUnparsableRecordIsSetAsideAndThenTheRunValueIsAConflict) {
    put_run_value(RegValue::sz(COMMAND));
    put_record("{ not json");
    // The first switch meets the broken record and moves it away; the second finds no record and
    // reports the Run value as changed outside. A retry therefore does not take the value over.
    EXPECT_EQ(refusal(true), BAD_RECORD);
    EXPECT_FALSE(exists(RECORD)) << "set aside by the tolerant reader";
    // Without a record the existing value can no longer be told apart from a hand-made one.
    EXPECT_EQ(refusal(true), CHANGED_OUTSIDE);
    EXPECT_EQ(run_value().value, RegValue::sz(COMMAND));
}

TEST_F(AutostartTest, DisablingTwiceSucceedsAndKeepsTheLastCommand) {
    service().set(true);
    service().set(false);
    // Taken after the first switch-off, so the comparison below covers the second one alone.
    const int writes = run_->writes;
    const Json again = service().set(false);
    EXPECT_EQ(again["enabled"], false);
    EXPECT_EQ(run_->writes, writes) << "an absent value needs no write";
    EXPECT_EQ(run_value().status, RegStatus::value_missing);
    EXPECT_EQ(record(), record_of(COMMAND, false));

    // Never enabled: the record says so with an empty command.
    sim().fs().remove_nofollow(RECORD);
    service().set(false);
    EXPECT_EQ(record(), record_of("", false));
}

TEST_F(AutostartTest, DisablingWithoutTheRunKeyAtAll) {
    ASSERT_EQ(sim().registry().remove_key(Hive::hkcu, RegView::key64, RUN_KEY), RegStatus::ok);
    EXPECT_EQ(service().set(false)["enabled"], false);
    // Switching off must not create the key just to find that it has no value.
    EXPECT_EQ(sim().registry().key_exists(Hive::hkcu, RegView::key64, RUN_KEY), RegStatus::key_missing);
}

TEST_F(AutostartTest, AMovedExecutableIsRewrittenAndAnUnchangedOneIsNotWrittenAgain) {
    service().set(true);
    EXPECT_EQ(run_->writes, 1);
    service().set(true);
    EXPECT_EQ(run_->writes, 1) << "same command: nothing to write";

    // The stored value still matches the record, so it counts as ours and may be replaced by the
    // command for the new path.
    exe_ = MOVED;
    service().set(true);
    EXPECT_EQ(run_->writes, 2);
    EXPECT_EQ(run_value().value, RegValue::sz(MOVED_COMMAND));
    EXPECT_EQ(record(), record_of(MOVED_COMMAND, true));
}

TEST_F(AutostartTest, AFailedRegistryWriteRollsTheRecordBack) {
    struct Case {
        const char* name;
        std::optional<Json> before;  // record before the switch
        bool value_present;          // the Run value before the switch (= the record's command)
        bool enable;
        const char* op;
    };
    const std::vector<Case> cases = {
        {"first enable, no record", std::nullopt, false, true, "set"},
        {"enable after off", record_of(COMMAND, false), false, true, "set"},
        {"moved executable", record_of(COMMAND, true), true, true, "set"},
        {"disable", record_of(COMMAND, true), true, false, "remove"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first, because a fault left by the previous case would hit the set-up writes to
        // the same Run value.
        sim().clear_faults();
        if (exists(RECORD)) sim().fs().remove_nofollow(RECORD);
        (void)sim().registry().remove_value(Hive::hkcu, RegView::key64, RUN_KEY, RUN_VALUE);  // may be missing
        if (c.before) put_record(c.before->dump());
        if (c.value_present) put_run_value(RegValue::sz(COMMAND));
        // The moved case needs another path. With EXE the command would equal the stored one, no
        // write would follow and the fault would not fire.
        exe_ = std::string(c.name) == "moved executable" ? MOVED : EXE;

        Fault f;
        f.kind = "fail_write";
        f.target = RUN_TARGET;
        // Enabling fails on "set" and disabling on "remove", so the fault has to name the
        // operation the case will perform.
        f.op = c.op;
        sim().arm_fault(f);
        const std::string got = refusal(c.enable);
        // rfind with position 0 tests for the prefix only; the rest of the message is left open.
        EXPECT_EQ(got.rfind("RegistryError: ", 0), 0u) << got;

        // Where there was no record before, this expects none afterwards: the rollback deletes the
        // file instead of leaving a switched-off record.
        EXPECT_EQ(record(), c.before);
        const auto v = run_value();
        if (c.value_present) {
            EXPECT_EQ(v.value, RegValue::sz(COMMAND));
        } else {
            EXPECT_EQ(v.status, RegStatus::value_missing);
        }
        // The machine is consistent: the next switch works.
        sim().clear_faults();
        EXPECT_EQ(service().set(c.enable)["enabled"], c.enable);
    }
}

TEST_F(AutostartTest, AReadBackThatDiffersIsAnError) {
    // The write vanished: the value is still the old one, so the record goes back too.
    run_->swallow = true;
    EXPECT_EQ(refusal(true), NOT_CONFIRMED);
    EXPECT_EQ(run_value().status, RegStatus::value_missing);
    EXPECT_FALSE(exists(RECORD));
    run_->swallow = false;

    service().set(true);
    run_->swallow = true;
    // The removal is dropped this time. The old command is still there, so the record has to go
    // back to enabled, or it would claim a state the machine is not in.
    EXPECT_EQ(refusal(false), NOT_CONFIRMED);
    EXPECT_EQ(run_value().value, RegValue::sz(COMMAND));
    EXPECT_EQ(record(), record_of(COMMAND, true));
    run_->swallow = false;

    // Something else landed: the value changed, so the record keeps what was asked for and the
    // next switch refuses to touch the foreign value.
    exe_ = MOVED;
    run_->replace_with = "C:\\Intruso.exe";
    EXPECT_EQ(refusal(true), NOT_CONFIRMED);
    EXPECT_EQ(run_value().value, RegValue::sz("C:\\Intruso.exe"));
    // The value is neither the old command nor the requested one, so this is not a write that
    // failed to happen, and the record is not rolled back.
    EXPECT_EQ(record(), record_of(MOVED_COMMAND, true));
    // Writes behave normally again, so the refusals that follow come from the foreign value and
    // not from the script.
    run_->replace_with.reset();
    EXPECT_EQ(refusal(true), CHANGED_OUTSIDE);
    EXPECT_EQ(refusal(false), CHANGED_OUTSIDE);
    EXPECT_EQ(run_value().value, RegValue::sz("C:\\Intruso.exe"));
}

TEST_F(AutostartTest, AFailedRecordWriteLeavesTheRunValueAlone) {
    Fault f;
    f.kind = "fail_write";
    f.target = std::string("file:") + RECORD + ".*";
    sim().arm_fault(f);
    EXPECT_THROW(service().set(true), platform::FsError);
    EXPECT_EQ(run_value().status, RegStatus::value_missing);
    // The record is written before the Run value. When that fails, the registry has not been
    // touched and there is nothing to undo.
    EXPECT_EQ(run_->writes, 0);
    EXPECT_FALSE(exists(RECORD));
}

TEST_F(AutostartTest, ABadCommandFromTheBuilderIsRefusedBeforeAnythingIsWritten) {
    // Empty, one character too long, with a line break, and with a NUL inside. The last one needs
    // the explicit length of 10 (8 characters of path, the NUL and one letter), since a plain
    // literal would end at the NUL.
    for (const std::string& bad : {std::string(), std::string(261, 'a'), std::string("C:\\a.exe\r\n--x"),
                                   std::string("C:\\a.exe\0b", 10)}) {
        // This builder bypasses launch_command, so the refusal has to come from the service's own
        // check of the command.
        Autostart s(sim(), RECORD, run_, [&] { return bad; });
        try {
            s.set(true);
            ADD_FAILURE() << "accepted a bad command";
        } catch (const RefusalError& e) {
            EXPECT_STREQ(e.what(), BAD_COMMAND);
        }
    }
    EXPECT_FALSE(exists(RECORD));
    EXPECT_EQ(run_->writes, 0);
}

TEST_F(AutostartTest, ACommandOf260CharactersIsAcceptedAnd261Refused) {
    // "<path> --background": the path takes all but 13 characters.
    const auto path_of_length = [](std::size_t n) {
        std::string p = "C:\\VelqoraLongo";
        while (p.size() + 1 + 100 < n - 4) p += "\\" + std::string(100, 'p');
        // Fills up to the exact length: for 247 that is 217 + 1 for the backslash + 25 letters + 4
        // for ".exe". The strict bound of the loop keeps the unsigned subtraction from wrapping.
        p += "\\" + std::string(n - 4 - p.size() - 1, 'v') + ".exe";
        return p;
    };
    const std::string ok_path = path_of_length(247);
    const std::string long_path = path_of_length(248);
    // Checks the helper itself, since the limit tests mean nothing if a length is off by one.
    ASSERT_EQ(ok_path.size(), 247u);
    ASSERT_EQ(long_path.size(), 248u);
    put_file(ok_path);
    put_file(long_path);
    // 247 + 13 = 260, where 13 is the blank and the 12 characters of "--background".
    EXPECT_EQ(launch_command(sim(), ok_path).size(), 260u);
    try {
        launch_command(sim(), long_path);
        ADD_FAILURE() << "261 characters accepted";
    } catch (const RefusalError& e) {
        EXPECT_STREQ(e.what(), TOO_LONG);
    }
    // Characters, not bytes: a path of multi-byte letters of the same length is accepted.
    std::string accented = "C:\\Ação";
    while (accented.size() < 200) accented += "\\çççççççççç";
    EXPECT_LT(launch_command(sim(), [&] {
                  std::string p = accented + ".exe";
                  put_file(p);
                  return p;
              }()).size(),
              400u);
    // At the limit itself: 260 characters in 460 bytes are accepted, 261 characters are not.
    const auto two_byte_path_of_length = [](std::size_t n) {
        std::string folder;
        for (int i = 0; i < 100; ++i) folder += "ç";
        // 209 is what is fixed: 3 for the drive, two folders of 100, two backslashes and 4 for
        // ".exe". For n = 247 that leaves 38 letters.
        return "C:\\" + folder + "\\" + folder + "\\" + std::string(n - 209, 'v') + ".exe";
    };
    const std::string wide_ok = two_byte_path_of_length(247);
    const std::string wide_long = two_byte_path_of_length(248);
    put_file(wide_ok);
    put_file(wide_long);
    EXPECT_EQ(launch_command(sim(), wide_ok), wide_ok + " --background");
    // In UTF-8 each of the 200 accented letters takes two bytes, so 260 characters become 460
    // bytes. A limit counted in bytes would refuse this path.
    EXPECT_EQ((wide_ok + " --background").size(), 460u);
    try {
        launch_command(sim(), wide_long);
        ADD_FAILURE() << "261 characters accepted";
    } catch (const RefusalError& e) {
        EXPECT_STREQ(e.what(), TOO_LONG);
    }
}

TEST_F(AutostartTest, LaunchCommandResolvesAndQuotesThePath) {
    put_file("C:\\Program Files\\Velqora\\Velqora.exe");
    EXPECT_EQ(launch_command(sim(), "C:\\Program Files\\Velqora\\Velqora.exe"),
              "\"C:\\Program Files\\Velqora\\Velqora.exe\" --background");
    // Forward slashes and the "." and ".." parts are resolved before the command is built. The
    // same program then gives the same text, which matters because the service compares commands
    // as text.
    EXPECT_EQ(launch_command(sim(), "C:/Apps/./Outro/../Velqora/Velqora.exe"), COMMAND);

    // A missing file, an existing folder and an empty path get the same message; being present is
    // not enough, it has to be a file.
    for (const std::string& missing : {std::string("C:\\Apps\\Velqora\\Nada.exe"), std::string("C:\\Apps\\Velqora"),
                                       std::string()}) {
        try {
            launch_command(sim(), missing);
            ADD_FAILURE() << missing;
        } catch (const RefusalError& e) {
            EXPECT_STREQ(e.what(), NOT_FOUND) << missing;
        }
    }
    // The running program by default.
    const std::string own = sim().processes().own_executable();
    // Expected through join_command_line because the path of the test program varies and may need
    // quotes.
    EXPECT_EQ(launch_command(sim()), join_command_line({own, "--background"}));
}

TEST_F(AutostartTest, ALineBreakInThePathIsRefused) {
    // Windows names cannot hold one; a host path on the simulated machine can.
    const std::filesystem::path odd = dir_ / "bad\nname.exe";
    {
        // The file has to exist, otherwise the path would be refused as not found before the line
        // break mattered.
        std::ofstream(odd) << "MZ";
    }
    try {
        launch_command(sim(), odd.string());
        ADD_FAILURE() << "accepted";
    } catch (const RefusalError& e) {
        EXPECT_STREQ(e.what(), BAD_PATH);
    }
}

TEST(AutostartQuoting, JoinFollowsTheWindowsRules) {
    struct Case {
        std::vector<std::string> args;
        const char* joined;
    };
    const std::vector<Case> cases = {
        {{"C:\\A\\b.exe", "--background"}, "C:\\A\\b.exe --background"},
        {{"C:\\Program Files\\b.exe", "--background"}, "\"C:\\Program Files\\b.exe\" --background"},
        {{"a\tb"}, "\"a\tb\""},
        {{""}, "\"\""},
        {{"a\"b"}, "a\\\"b"},
        {{"a\\\"b"}, "a\\\\\\\"b"},
        {{"C:\\dir with space\\"}, "\"C:\\dir with space\\\\\""},
        {{"C:\\nospace\\"}, "C:\\nospace\\"},
        {{"a\\\\b"}, "a\\\\b"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_command_line(c.args), c.joined);
}

}  // namespace
}  // namespace velqora::services::autostart
