/*
 * Checks how command line tools and scripts are located, started, timed out and recorded, and how
 * registry values are read, all on a simulated machine. A command passes through three stages: its
 * path must lie in one of the fixed system places, the process is entered in the writer record if
 * it is a listed helper, and its output is decoded in the requested code page. The tests register
 * tools whose bodies run while the command is in progress, which lets them look at the record
 * folder at that moment. Registry tests write through the machine's registry and read back through
 * winutil.
 */
#include "velqora/services/shell/winutil.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>

#include "runner_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/code_pages.hpp"

namespace velqora::testing {
namespace {

namespace winutil = services::winutil;
using platform::FsErrc;
using platform::FsError;
using platform::Hive;
using platform::RegStatus;
using platform::RegValue;
using platform::RegView;
using platform::SpawnRequest;
using platform::SpawnResult;
using platform::sim::SimContext;

const std::string CMD = "C:\\Windows\\System32\\cmd.exe";

// Wraps the runner so that a test gives only the command line. The record folder data_ is shared
// by all calls in a test, which is how the record can be looked at before, during and after a run.
class WinutilTest : public RunnerMachine {
protected:
    services::WriterTracking tracking() { return services::WriterTracking(machine(), data_); }
    // The tracker is made anew for each command. That works because the records are in files under
    // data_ and not in the object.
    winutil::CommandResult run(const std::vector<std::string>& argv, double timeout = 10,
                               std::uint32_t encoding = winutil::UTF8) {
        auto t = tracking();
        return winutil::run_command(machine(), t, argv, timeout, encoding);
    }
    // Gives the reason a program could not be started, or nothing if it ran, whatever its exit
    // code. Only FsError is turned into a value; a time-out or an InternalError passes through to
    // the caller.
    std::optional<FsErrc> start_error(const std::vector<std::string>& argv) {
        try {
            (void)run(argv);
        } catch (const FsError& e) {
            return e.code();
        }
        return std::nullopt;
    }
    bool record_file_exists() {
        // A folder that was never created counts as holding no record. The existence test has to
        // come first, because is_empty throws on a path that does not exist.
        return std::filesystem::exists(data_) && !std::filesystem::is_empty(data_);
    }
};

TEST_F(WinutilTest, ToolPlacesComeFromTheSystemNeverFromTheEnvironment) {
    // A user-level process can set these; the elevated program must not follow them.
    machine().set_environment_variable("SystemRoot", "C:\\Users\\Lucas\\Evil");
    machine().set_environment_variable("windir", "C:\\Users\\Lucas\\Evil");
    EXPECT_EQ(winutil::windows_directory(machine()), "C:\\Windows");
    EXPECT_EQ(winutil::system32_exe(machine(), "powercfg.exe"), "C:\\Windows\\System32\\powercfg.exe");
    EXPECT_EQ(winutil::powershell_exe(machine()), POWERSHELL);
    // The system's own answer is followed, whatever its spelling.
    machine().update_state([](Json& s) {
        s["known_folders"]["Windows"] = "C:\\WINDOWS";
        s["known_folders"]["System32"] = "C:\\WINDOWS\\system32\\";
        return true;
    });
    // The stored folder ends in a backslash, and the result must not contain it twice.
    EXPECT_EQ(winutil::system32_exe(machine(), "reg.exe"), "C:\\WINDOWS\\system32\\reg.exe");
    EXPECT_EQ(winutil::powershell_exe(machine()), "C:\\WINDOWS\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
    // Without an answer for System32 the lookup fails. It does not derive the folder from the
    // "Windows" entry, which is still there.
    machine().update_state([](Json& s) {
        s["known_folders"].erase("System32");
        return true;
    });
    EXPECT_THROW(winutil::system32_exe(machine(), "reg.exe"), FsError);
}

TEST_F(WinutilTest, ToolNamesMustBePlainFileNames) {
    // Each name would lead outside the folder or is no plain file name: empty, the dot names,
    // either separator, a drive-relative name, a named stream, a wildcard and quotes. They raise
    // InternalError, unlike the absent folder above, which is an FsError.
    for (const char* name : {"", ".", "..", "..\\cmd.exe", "sub\\x.exe", "a/b.exe", "C:cmd.exe", "cmd.exe:stream",
                             "x*.exe", "\"cmd.exe\""}) {
        EXPECT_THROW(winutil::system32_exe(machine(), name), InternalError) << name;
    }
}

TEST_F(WinutilTest, OnlyTheFixedPlacesAreRunnable) {
    struct Case {
        std::string program;
        bool fixed;
    };
    // Case and the direction of slashes do not matter, but the place does. A program must be
    // directly in System32 or be powershell.exe at its own path, so another program beside it is
    // refused. A path with ".." is refused even though it would resolve to a fixed place.
    const Case cases[] = {
        {"C:\\Windows\\System32\\powercfg.exe", true},
        {"c:\\windows\\system32\\POWERCFG.EXE", true},
        {"C:/Windows/System32/cmd.exe", true},
        {POWERSHELL, true},
        {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\pwsh.exe", false},
        {"C:\\Windows\\System32\\wbem\\WMIC.exe", false},
        {"C:\\Windows\\System32\\..\\System32\\cmd.exe", false},
        {"C:\\Windows\\cmd.exe", false},
        {"C:\\Users\\Lucas\\AppData\\Local\\Temp\\powercfg.exe", false},
        {"powercfg.exe", false},
        {"System32\\powercfg.exe", false},
        {"\\\\server\\share\\cmd.exe", false},
        {"/bin/sh", false},
    };
    for (const auto& c : cases) EXPECT_EQ(winutil::is_fixed_program(machine(), c.program), c.fixed) << c.program;
}

TEST_F(WinutilTest, AProgramOutsideTheFixedPlacesIsNeverStarted) {
    // Counts how often the tool body runs, to prove that a refused path had no effect besides
    // giving the right error.
    int ran = 0;
    machine().add_tool("planted.exe", [&](SimContext&, const SpawnRequest&) {
        ++ran;
        SpawnResult r;
        r.exit_code = 0;
        return r;
    });
    EXPECT_EQ(start_error({"C:\\Users\\Lucas\\Downloads\\planted.exe"}), FsErrc::invalid_path);
    EXPECT_EQ(start_error({"planted.exe"}), FsErrc::invalid_path);
    EXPECT_EQ(start_error({"C:\\Windows\\System32\\sub\\planted.exe"}), FsErrc::invalid_path);
    EXPECT_EQ(start_error({"/bin/true"}), FsErrc::invalid_path);
    EXPECT_EQ(ran, 0);
    // This path is in a fixed place but nothing is there, so the error is not_found. The paths
    // above fail earlier, on their location, with invalid_path.
    EXPECT_EQ(start_error({"C:\\Windows\\System32\\missing-tool.exe"}), FsErrc::not_found);
    // An empty command line and a time-out of zero are mistakes of the caller, so they raise
    // InternalError and not an error about the program.
    EXPECT_THROW(run({}), InternalError);
    EXPECT_THROW(run({CMD, "/c", "echo"}, 0), InternalError);
    // The counterpart of the refusals: the same tool runs from System32, so its earlier silence
    // was due to the path alone.
    EXPECT_EQ(run({"C:\\Windows\\System32\\planted.exe"}).exit_code, 0);
    EXPECT_EQ(ran, 1);
}

TEST_F(WinutilTest, OutputIsDecodedInTheGivenCodePageWithReplacement) {
    machine().add_tool("report.exe", [](SimContext&, const SpawnRequest& req) {
        SpawnResult r;
        r.exit_code = 3;
        // What a console tool writes on a Brazilian system: code page 850.
        r.out = *platform::encode_code_page(850, "Configuração de energia ativa: Alto desempenho\r\n") + "\xff";
        // Only standard output is returned. This word must not turn up in the output compared
        // below.
        r.err = "dropped";
        // Any argument switches the tool to malformed UTF-8, so one tool serves both decoding
        // checks.
        if (!req.arguments.empty()) r.out = "bad utf-8 \xc3\x28 \xed\xa0\x80 end";
        return r;
    });
    const std::string tool = "C:\\Windows\\System32\\report.exe";
    EXPECT_EQ(winutil::console_encoding(machine()), 850u) << "the image's OEM code page";
    const auto r = run({tool}, 10, winutil::console_encoding(machine()));
    // A non-zero exit code is handed back as a result; it does not raise an exception.
    EXPECT_EQ(r.exit_code, 3);
    // The appended byte 0xFF is a valid character in code page 850, the no-break space, so it
    // decodes to U+00A0 and not to a replacement character.
    EXPECT_EQ(r.output, "Configuração de energia ativa: Alto desempenho\r\n\u00a0");
    const auto bad = run({tool, "x"});
    // 0xC3 announces a second byte, but 0x28 is not a continuation: the first gives one
    // replacement character and "(" survives. ED A0 80 would encode a surrogate, which UTF-8
    // forbids, so its three bytes give three replacement characters.
    EXPECT_EQ(bad.output, "bad utf-8 \xef\xbf\xbd( \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd end");
    machine().update_state([](Json& s) {
        s["windows"]["oem_code_page"] = 437;
        return true;
    });
    // The code page is asked of the machine again, so a change in its state shows at the next
    // call.
    EXPECT_EQ(winutil::console_encoding(machine()), 437u);
}

TEST_F(WinutilTest, AToolPastItsTimeOutFailsAndIsGone) {
    arm("time_out", "cmd.exe");
    try {
        (void)run({CMD, "/c", "echo", "hi"}, 5);
        FAIL() << "no time-out";
    } catch (const winutil::CommandTimeout& e) {
        EXPECT_EQ(e.program(), CMD);
        EXPECT_EQ(e.seconds(), 5.0);
        // Without a real process id the next check would prove nothing, since no process would be
        // found in any case.
        ASSERT_NE(e.pid(), 0u);
        EXPECT_FALSE(machine().processes().identity(e.pid()).has_value()) << "still running after its time-out";
    }
    // A command that never ends by itself ends the same way.
    EXPECT_THROW(run({CMD, "/c", "for", "/l", "%i", "in", "(1,0,2)", "do", "@rem"}, 5), winutil::CommandTimeout);
    // The same tool answers normally afterwards, so neither the armed fault nor the endless loop
    // leaves anything behind that affects later commands.
    EXPECT_EQ(run({CMD, "/c", "echo", "hi"}).output, "hi\r\n");
}

TEST_F(WinutilTest, ARealChildPastItsTimeOutIsKilledAndReaped) {
    // A simulated tool that runs a real program for its work.
    std::uint32_t child = 0;
    // The tool body starts a real sleep of 30 seconds and passes on the time-out it was given,
    // here 0.2 seconds. The callback keeps the process id, which the test needs once the run has
    // thrown.
    machine().add_tool("slowtool.exe", [&](SimContext& ctx, const SpawnRequest& req) {
        SpawnRequest real;
        real.executable = "/bin/sleep";
        real.arguments = {"30"};
        real.timeout_seconds = req.timeout_seconds;
        real.on_started = [&](std::uint32_t pid) { child = pid; };
        return ctx.machine.processes().run(real);
    });
    EXPECT_THROW(run({"C:\\Windows\\System32\\slowtool.exe"}, 0.2), winutil::CommandTimeout);
    ASSERT_NE(child, 0u);
    errno = 0;
    // Signal 0 sends nothing and only tests whether the process exists. It also succeeds for a
    // zombie, so a failure with ESRCH proves that the child was both killed and reaped.
    EXPECT_EQ(::kill(static_cast<pid_t>(child), 0), -1) << "a zombie or a live process is left";
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(WinutilTest, HelpersAreRecordedExactlyWhileTheyRun) {
    bool recorded_while_running = false;
    machine().add_tool("netsh.exe", [&](SimContext&, const SpawnRequest&) {
        // The tool body runs during the command, so this is the one point where the temporary
        // record can be seen.
        recorded_while_running = record_file_exists();
        SpawnResult r;
        r.out = "Ok.\r\n";
        return r;
    });
    EXPECT_EQ(run({"C:\\Windows\\System32\\netsh.exe", "interface", "show", "interface"}).output, "Ok.\r\n");
    EXPECT_TRUE(recorded_while_running);
    EXPECT_FALSE(record_file_exists()) << "the record outlived its helper";

    // A tool outside the list runs the same way and leaves the record folder untouched.
    bool recorded = true;
    machine().add_tool("schtasks.exe", [&](SimContext&, const SpawnRequest&) {
        recorded = record_file_exists();
        return SpawnResult{};
    });
    (void)run({"C:\\Windows\\System32\\schtasks.exe", "/query"});
    EXPECT_FALSE(recorded);
    EXPECT_FALSE(record_file_exists());

    // Time-out and failure of the helper: its record goes all the same.
    arm("time_out", "netsh.exe");
    EXPECT_THROW(run({"C:\\Windows\\System32\\netsh.exe"}), winutil::CommandTimeout);
    EXPECT_FALSE(record_file_exists());
}

// ---- PowerShell helpers through the runner ----

TEST_F(WinutilTest, ScriptsRunRecordedAndAnswerFromTheMachine) {
    bool recorded_while_running = false;
    // The answer mixes a value from the machine's state with one from the request, which shows
    // that the script stub reaches both.
    machine().add_script("velqora.test.edition", [&](SimContext& ctx, const platform::ScriptRequest& req) {
        recorded_while_running = record_file_exists();
        SpawnResult r;
        r.exit_code = 0;
        Json answer = Json::object();
        answer["edition"] = ctx.machine.read_state()["windows"]["edition_id"];
        answer["asked"] = req.data["key"];
        r.out = answer.dump() + "\r\n";
        return r;
    });
    // The accented value checks that request data comes back unchanged through the script's JSON
    // answer.
    auto request = platform::script_request("velqora.test.edition", "$d = '__VELQORA_DATA__'", Json{{"key", "ação"}});
    auto t = tracking();
    const auto r = winutil::run_script(machine(), t, request);
    EXPECT_EQ(r.exit_code, 0);
    // The last two bytes are the "\r\n" that the script appended after its JSON; they are cut off
    // before parsing.
    EXPECT_EQ(jsonutil::parse(r.output.substr(0, r.output.size() - 2)),
              (Json{{"edition", "Professional"}, {"asked", "ação"}}));
    EXPECT_TRUE(recorded_while_running);
    EXPECT_FALSE(record_file_exists());

    arm("time_out", "script:velqora.test.edition");
    EXPECT_THROW((void)winutil::run_script(machine(), t, request), winutil::CommandTimeout);
    // Only the name changes. A script that was not registered on the machine is an error, not an
    // empty answer.
    request.name = "velqora.test.unknown";
    EXPECT_THROW((void)winutil::run_script(machine(), t, request), FsError);
}

// ---- registry reads ----

class RegistryReadTest : public WinutilTest {
protected:
    const std::string key = "SOFTWARE\\VelqoraTest";
    // Writes to the 64-bit view unless told otherwise. The assertion in it ends only this helper,
    // not the test that called it.
    void set(const std::string& name, const RegValue& value, RegView view = RegView::key64) {
        ASSERT_EQ(machine().registry().set(Hive::hklm, view, key, name, value), RegStatus::ok);
    }
};

TEST_F(RegistryReadTest, ValuesComeBackAsStoredFromThe64BitViewOnly) {
    // The values sit at edges of their types. 4294967295 is the largest dword, and 12884901888 is
    // 3 × 2^32, which would become 0 if cut to 32 bits. The expandable text must come back with
    // its variable unexpanded, and the empty name stands for the key's default value.
    const std::vector<std::pair<std::string, RegValue>> values = {
        {"Text", RegValue::sz("Configuração")},
        {"Expand", RegValue::expand_sz("%SystemRoot%\\x")},
        {"Number", RegValue::dword(4294967295u)},
        {"Big", RegValue::qword(12884901888ull)},
        {"Bytes", RegValue::binary({0, 1, 255})},
        {"List", RegValue::multi_sz({"um", "dois"})},
        {"", RegValue::sz("default")},
    };
    for (const auto& [name, value] : values) set(name, value);
    for (const auto& [name, value] : values) {
        const auto read = winutil::reg_get(machine(), key, name);
        ASSERT_TRUE(read.has_value()) << name;
        EXPECT_EQ(*read, value) << name;
    }
    set("Only32", RegValue::dword(1), RegView::key32);
    EXPECT_FALSE(winutil::reg_get(machine(), key, "Only32").has_value()) << "the 32-bit view is never read";
    EXPECT_FALSE(winutil::reg_get(machine(), key, "Missing").has_value());
    EXPECT_FALSE(winutil::reg_get(machine(), key + "\\Missing", "Text").has_value());
    // A value, a key or the permission that is lacking all give the same empty result, so a caller
    // cannot tell these cases apart.
    EXPECT_FALSE(winutil::reg_get(machine(), "SAM\\SAM", "x").has_value()) << "denied";
    machine().set_registry_access(Hive::hklm, key, "read_denied");
    EXPECT_FALSE(winutil::reg_get(machine(), key, "Text").has_value());
}

TEST_F(RegistryReadTest, SubkeysComeInTheRegistrysOrderOrNotAtAll) {
    for (const char* sub : {"beta", "Alpha", "gamma", "_under"}) {
        ASSERT_EQ(machine().registry().create_key(Hive::hklm, RegView::key64, key + "\\" + sub), RegStatus::ok);
    }
    // This key exists only in the 32-bit view. The count of four further down proves that it is
    // not mixed in.
    ASSERT_EQ(machine().registry().create_key(Hive::hklm, RegView::key32, key + "\\only32"), RegStatus::ok);
    platform::Listing<std::string> expected;
    // The expected order is taken from the registry itself and not spelled out. The limit of 100
    // is well above the four keys, so nothing is cut off.
    ASSERT_EQ(machine().registry().subkeys(Hive::hklm, RegView::key64, key, expected, 100), RegStatus::ok);
    EXPECT_EQ(winutil::reg_subkeys(machine(), key), expected.entries);
    EXPECT_EQ(expected.entries.size(), 4u);
    EXPECT_TRUE(winutil::reg_subkeys(machine(), key + "\\Missing").empty());
    machine().set_registry_access(Hive::hklm, key, "read_denied");
    EXPECT_TRUE(winutil::reg_subkeys(machine(), key).empty());
}

}  // namespace
}  // namespace velqora::testing
