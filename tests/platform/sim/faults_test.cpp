// Faults armed by tests: refused writes and reads, values changed behind the program's back,
// time-outs and crashes between two steps, and another program's update between them.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "sim_test_support.hpp"

namespace velqora::platform::sim::testing {
namespace {

// Holds no hive, because the registry calls take it as a separate argument. A fault target needs
// it spelled out, as in HKCU, this key, then the value name.
const std::string KEY = "Software\\VelqoraTest";
const std::string HOME = "C:\\Users\\Lucas";

// The common pattern is to arm a fault, make the call that should take it, then look at
// armed_faults(). A firing uses up one count, so an empty list proves that the fault was really
// met and not just passed by.
class FaultTest : public SimTest {
protected:
    void SetUp() override { machine_ = open(); }
    Registry& reg() { return machine_->registry(); }
    FileSystem& fs() { return machine_->fs(); }
    // With the defaults a fault fits any operation of its kind, fires once and carries a null
    // value. For refused reads and writes an empty error comes out as access_denied.
    void arm(const std::string& kind, const std::string& target, const std::string& op = {}, int count = 1,
             const std::string& error = {}, Json value = Json()) {
        Fault f;
        f.kind = kind;
        f.target = target;
        f.op = op;
        f.count = count;
        f.error = error;
        f.value = std::move(value);
        machine_->arm_fault(f);
    }
    // The path must be new, since the exclusive create throws when something is there. Each step
    // can also meet a fault already armed for this path, so arm after calling this unless that is
    // wanted.
    void write(const std::string& path, const std::string& content) {
        auto f = fs().create_exclusive(path);
        f->write(content);
        f->sync();
        f->close();
    }
    // An empty result means the body ended without an FsError. Exceptions of other types are not
    // caught here and fail the test.
    std::optional<FsErrc> error_of(const std::function<void()>& body) {
        try {
            body();
        } catch (const FsError& e) {
            return e.code();
        }
        return std::nullopt;
    }

    std::unique_ptr<SimPlatform> machine_;
};

TEST_F(FaultTest, RegistryWriteFailsAsManyTimesAsArmed) {
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "Value", RegValue::dword(1)), RegStatus::ok);
    // Two firings are armed and four writes follow: the first to this value is refused, the one to
    // Other spends nothing, the next refused one uses the second firing, and the last succeeds.
    arm("fail_write", "registry:HKCU\\" + KEY + "\\Value", "", 2);
    EXPECT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "Value", RegValue::dword(2)), RegStatus::access_denied);
    // Another value of the key is not concerned.
    EXPECT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "Other", RegValue::dword(2)), RegStatus::ok);
    // The lower-case name still meets the fault, as registry names ignore case.
    EXPECT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "value", RegValue::dword(3)), RegStatus::access_denied);
    // Still the 1 written before arming: a refused write leaves the old data untouched.
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, KEY, "Value").value.number, 1u);
    EXPECT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "Value", RegValue::dword(4)), RegStatus::ok);
    EXPECT_TRUE(machine_->armed_faults().empty());
}

TEST_F(FaultTest, RegistryFaultTargetsNameThePlaceWritten) {
    // HKCU and HKEY_USERS\<sid> are one place; a fault names it either way.
    const std::string sid = machine_->read_state()["user"]["sid"].get<std::string>();
    // Armed through HKEY_USERS but met by a write through HKCU. The error "other" becomes the
    // general RegStatus::error, not access_denied.
    arm("fail_write", "registry:HKEY_USERS\\" + sid + "\\" + KEY + "\\V", "", 1, "other");
    EXPECT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "V", RegValue::dword(1)), RegStatus::error);
    // The 32-bit view writes below WOW6432Node, and that is where its fault is aimed.
    arm("fail_write", "registry:HKLM\\SOFTWARE\\WOW6432Node\\VelqoraTest\\V");
    // The path text is the same as in the next call, but the 64-bit view lands elsewhere, so this
    // write passes and leaves the fault armed for the 32-bit one.
    EXPECT_EQ(reg().set(Hive::hklm, RegView::key64, "SOFTWARE\\VelqoraTest", "V", RegValue::dword(1)), RegStatus::ok);
    EXPECT_EQ(reg().set(Hive::hklm, RegView::key32, "SOFTWARE\\VelqoraTest", "V", RegValue::dword(1)),
              RegStatus::access_denied);
    // The default value is the name after a final backslash.
    arm("fail_write", "registry:HKCU\\" + KEY + "\\");
    EXPECT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "", RegValue::sz("d")), RegStatus::access_denied);
}

TEST_F(FaultTest, RegistryOpsNarrowAFault) {
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "V", RegValue::dword(1)), RegStatus::ok);
    // Narrowed to "remove", the fault ignores the set that follows and waits for remove_value. The
    // value therefore holds 2 at the end: the set worked and the deletion did not.
    arm("fail_write", "registry:HKCU\\" + KEY + "\\V", "remove");
    EXPECT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "V", RegValue::dword(2)), RegStatus::ok);
    EXPECT_EQ(reg().remove_value(Hive::hkcu, RegView::key64, KEY, "V"), RegStatus::access_denied);
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, KEY, "V").value.number, 2u);

    // For key operations the target ends with the key itself, with no value name after it.
    arm("fail_write", "registry:HKCU\\" + KEY + "\\New", "create_key");
    EXPECT_EQ(reg().create_key(Hive::hkcu, RegView::key64, KEY + "\\New"), RegStatus::access_denied);
    // The refused creation must not leave a half-made key behind.
    EXPECT_EQ(reg().key_exists(Hive::hkcu, RegView::key64, KEY + "\\New"), RegStatus::key_missing);
    arm("fail_write", "registry:HKCU\\" + KEY, "remove_key");
    EXPECT_EQ(reg().remove_key(Hive::hkcu, RegView::key64, KEY), RegStatus::access_denied);
    EXPECT_EQ(reg().key_exists(Hive::hkcu, RegView::key64, KEY), RegStatus::ok);
}

TEST_F(FaultTest, RegistryReadFails) {
    arm("fail_read", "registry:HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\UBR", "", 1, "other");
    const std::string cv = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    // The single firing is spent here, so the same read succeeds right after. This is how a
    // passing failure is played.
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key64, cv, "UBR").status, RegStatus::error);
    EXPECT_TRUE(reg().get(Hive::hklm, RegView::key64, cv, "UBR").ok());
    arm("fail_read", "registry:HKLM\\" + cv + "\\EditionID");
    EXPECT_EQ(reg().get(Hive::hklm, RegView::key64, cv, "EditionID").status, RegStatus::access_denied);
}

TEST_F(FaultTest, RegistryValueChangesBehindTheProgramsBack) {
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, KEY, "V", RegValue::dword(1)), RegStatus::ok);
    // The replacement is given as type and data, so the type can change along with the content.
    // The read that fires the fault still returns the number 1; the string "changed" is seen by
    // the next one.
    arm("change_after_read", "registry:HKCU\\" + KEY + "\\V", "", 1, "", Json{{"type", "REG_SZ"}, {"data", "changed"}});
    EXPECT_TRUE(reg().get(Hive::hkcu, RegView::key64, KEY, "V").value == RegValue::dword(1));
    EXPECT_TRUE(reg().get(Hive::hkcu, RegView::key64, KEY, "V").value == RegValue::sz("changed"));
    // A null value means the value was deleted meanwhile.
    arm("change_after_read", "registry:HKCU\\" + KEY + "\\V");
    // This read still finds the value; the deletion takes effect after it.
    EXPECT_TRUE(reg().get(Hive::hkcu, RegView::key64, KEY, "V").ok());
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, KEY, "V").status, RegStatus::value_missing);
}

// One step of a save and how it is made to fail. An empty error leaves the choice to the fault's
// default, which shows as access_denied.
struct FileOpCase {
    const char* op;
    const char* error;
    FsErrc expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the step's name in its
// messages instead of the bytes of the struct.
void PrintTo(const FileOpCase& c, std::ostream* os) { *os << c.op; }

// The op strings serve twice, as the operation of the fault and as the name of the test, so they
// must be unique and made of letters, digits or underscores.
const FileOpCase FILE_OPS[] = {
    {"create", "", FsErrc::access_denied},
    {"write", "no_space", FsErrc::no_space},
    {"sync", "other", FsErrc::other},
    {"replace", "sharing_violation", FsErrc::sharing_violation},
    {"remove", "access_denied", FsErrc::access_denied},
};

// Adds the parameter to the fixture, so the parameterised test can use the same arm() and fs()
// helpers as the others.
class FileFaultTest : public FaultTest, public ::testing::WithParamInterface<FileOpCase> {};

// Runs every step of saving a file; returns the error of the step that failed.
std::optional<FsErrc> save_steps(FileSystem& fs, const std::string& target) {
    // The first failing step ends the sequence and the later ones do not run. What is left on the
    // drive depends on the step: a failed write leaves the .tmp file, a failed remove leaves the
    // target.
    try {
        auto f = fs.create_exclusive(target + ".tmp");
        f->write("new");
        f->sync();
        f->close();
        fs.replace(target + ".tmp", target);
        // A complete run removes its own result, so it leaves neither file behind and can be
        // repeated.
        fs.remove_nofollow(target);
    } catch (const FsError& e) {
        return e.code();
    }
    return std::nullopt;
}

TEST_P(FileFaultTest, FailsOnlyItsOwnStep) {
    const FileOpCase& c = GetParam();
    const std::string target = HOME + "\\settings.json";
    const std::string op = c.op;
    // The temporary file gets the create, write and sync faults; the target the others.
    const std::string aimed = (op == "create" || op == "write" || op == "sync") ? target + ".tmp" : target;
    arm("fail_write", "file:" + aimed, c.op, 1, c.error);
    EXPECT_EQ(save_steps(fs(), target), c.expected);
    // Without this check, a step failing for some other reason with the same code could pass for
    // the fault.
    EXPECT_TRUE(machine_->armed_faults().empty());
    // Clears a leftover .tmp file, which would otherwise make the exclusive create of the second
    // save fail with already_exists. The listing is taken before the loop starts, so removing a
    // file does not disturb the walk.
    for (const auto& e : fs().list(HOME, 100).entries) {
        if (e.name == "settings.json.tmp") fs().remove_nofollow(HOME + "\\settings.json.tmp");
    }
    if (fs().stat_nofollow(target).exists) fs().remove_nofollow(target);
    // The same save now passes from start to end, which shows that the fault was spent and left no
    // lasting effect.
    EXPECT_EQ(save_steps(fs(), target), std::nullopt);
}

// The lambda turns the operation into the test's suffix, giving names such as
// Ops/FileFaultTest.FailsOnlyItsOwnStep/create instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Ops, FileFaultTest, ::testing::ValuesIn(FILE_OPS),
                         [](const auto& info) { return std::string(info.param.op); });

TEST_F(FaultTest, FileTargetsFoldCaseAndSlashesAndTakeWildcards) {
    // Differs from the path used below in case and in slashes, and the star stands for the random
    // part of a temporary name. Narrowed to "create" and to that file, it is not spent by the
    // folder made next.
    arm("fail_write", "file:c:/users/LUCAS/Data/settings.json.*", "create");
    fs().create_directories(HOME + "\\Data");
    EXPECT_EQ(error_of([&] { fs().create_exclusive(HOME + "\\Data\\settings.json.Ab12Cd34.tmp"); }), FsErrc::access_denied);
    // Creating the same name again succeeds, so the refused attempt left no file there; otherwise
    // this would report already_exists.
    EXPECT_EQ(error_of([&] { fs().create_exclusive(HOME + "\\Data\\settings.json.Ab12Cd34.tmp"); }), std::nullopt);

    // Host paths compare exactly.
    const std::string host = temp_.path() + "/Data";
    std::filesystem::create_directories(host);
    // Only the case of "data" differs from the real folder "Data". For a host path that is enough
    // to miss, so the create below passes and the fault stays armed.
    arm("fail_write", "file:" + temp_.path() + "/data/x.json", "create");
    EXPECT_EQ(error_of([&] { fs().create_exclusive(host + "/x.json"); }), std::nullopt);
    EXPECT_EQ(machine_->armed_faults().size(), 1u);
    // No operation is named, so the create is refused as well.
    arm("fail_write", "file:" + host + "/y.json");
    EXPECT_EQ(error_of([&] { fs().create_exclusive(host + "/y.json"); }), FsErrc::access_denied);
}

TEST_F(FaultTest, FileReadFailsAndFileChangesBehindTheProgramsBack) {
    write(HOME + "\\game.cfg", "fps_max 0");
    // Fires on the first read only; the second one returns the content, as when another program
    // lets go of the file.
    arm("fail_read", "file:" + HOME + "\\game.cfg", "", 1, "sharing_violation");
    EXPECT_EQ(error_of([&] { fs().read_file(HOME + "\\game.cfg", 100); }), FsErrc::sharing_violation);
    EXPECT_EQ(fs().read_file(HOME + "\\game.cfg", 100), "fps_max 0");

    // For a file the value is simply the new content. The first read still returns the old text
    // and the second the new one, although the target spells the name in another case.
    arm("change_after_read", "file:" + HOME + "\\GAME.cfg", "", 1, "", "fps_max 144");
    EXPECT_EQ(fs().read_file(HOME + "\\game.cfg", 100), "fps_max 0");
    EXPECT_EQ(fs().read_file(HOME + "\\game.cfg", 100), "fps_max 144");
    arm("change_after_read", "file:" + HOME + "\\game.cfg");
    // Needed only to fire the fault: with a null value, the file is deleted once this read is
    // done.
    fs().read_file(HOME + "\\game.cfg", 100);
    EXPECT_FALSE(fs().stat_nofollow(HOME + "\\game.cfg").exists);
}

TEST_F(FaultTest, TimeOutWithoutRunningOrWaiting) {
    int started = 0;
    SpawnRequest r;
    r.executable = "/bin/sh";
    r.arguments = {"-c", "echo ran"};
    r.on_started = [&](std::uint32_t) { ++started; };
    // Matched against the program's file name without regard to case, so "SH" meets /bin/sh.
    arm("time_out", "SH");
    SpawnResult res = machine_->processes().run(r);
    // The result claims a start, yet the empty output and the untouched counter show that neither
    // the program nor the callback ran. Code under test sees a time-out without the test having to
    // wait for one.
    EXPECT_TRUE(res.started);
    EXPECT_TRUE(res.timed_out);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(started, 0);
    res = machine_->processes().run(r);
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.out, "ran\n");

    int calls = 0;
    // A simulated tool replaces a real program. The handler counts its calls, so the test can tell
    // whether the fault stepped in before it.
    machine_->add_tool("fakepowercfg.exe", [&](SimContext&, const SpawnRequest&) {
        ++calls;
        SpawnResult out;
        out.exit_code = 0;
        return out;
    });
    arm("time_out", "FakePowerCfg.EXE");
    // The request holds a full path while the fault gives only the file name, which is enough for
    // a match.
    r.executable = "C:\\Windows\\System32\\fakepowercfg.exe";
    EXPECT_TRUE(machine_->processes().run(r).timed_out);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(machine_->processes().run(r).timed_out);
    EXPECT_EQ(calls, 1);
}

TEST_F(FaultTest, CrashAtACheckpointEndsTheProcessOnce) {
    machine_->checkpoint("before_write");  // nothing armed: nothing happens
    arm("crash_at", "between_steps");
    // EXPECT_EXIT runs the statement in a child process, so only the child ends with code 86. Its
    // memory is lost with it, and the spent fault can be seen here only because the state is kept
    // on disk.
    EXPECT_EXIT(machine_->checkpoint("between_steps"), ::testing::ExitedWithCode(86), "");
    // The dead process took the fault with it: the machine folder says so.
    EXPECT_TRUE(machine_->armed_faults().empty());
    // Reached in the test process itself, which would end here if the fault were still armed.
    machine_->checkpoint("between_steps");
}

TEST_F(FaultTest, CrashAtCanLetTheProcessPassItsCheckpointFirst) {
    // The value is the number of passes allowed before the crash: the first "save" takes it from 2
    // to 1, "other" does not count, the second "save" takes it to 0 and the third ends the
    // process.
    arm("crash_at", "save", "", 1, "", Json(2));
    machine_->checkpoint("save");
    machine_->checkpoint("other");
    // The count of passes lives in the machine folder: another object of the run goes on from it.
    auto again = open();
    again->checkpoint("save");
    ASSERT_EQ(again->armed_faults().size(), 1u);
    // Zero means that no passes are left, not that the fault is spent: it stays listed until the
    // crash takes it.
    EXPECT_EQ(again->armed_faults()[0].value, 0);
    EXPECT_EXIT(again->checkpoint("save"), ::testing::ExitedWithCode(86), "");
    EXPECT_TRUE(machine_->armed_faults().empty());

    // The count of passes must be an integer of zero or more. The number 1.0 is refused too, so
    // the JSON type is checked and not just the amount. The error comes on arming, long before a
    // checkpoint is reached.
    for (const Json& passes : {Json(-1), Json(1.0), Json(true), Json("2")}) {
        Fault f;
        f.kind = "crash_at";
        f.target = "save";
        f.value = passes;
        EXPECT_THROW(machine_->arm_fault(f), InternalError) << passes.dump();
    }
}

TEST_F(FaultTest, AProgramStartsAtItsCheckpointOncePerFiring) {
    const Json capture = Json{{"pid", 7100}, {"name", "obs64.exe"}, {"image_path", "C:\\obs\\obs64.exe"}};
    // Counts entries equal to the given one in full, so one with a changed or added field would
    // not count.
    const auto running = [&](const Json& entry) {
        std::size_t n = 0;
        // Kept in a local because the loop refers to a part of it; looping over a member of the
        // temporary would leave that reference dangling.
        const Json state = machine_->read_state();
        for (const auto& p : state["processes"]) n += p == entry;
        return n;
    };
    // Two firings are armed: one is used by this object and the other by a second object opened on
    // the same machine.
    arm("start_process_at", "batch.row", "", 2, "", capture);
    machine_->checkpoint("batch.other");
    EXPECT_EQ(running(capture), 0u);
    machine_->checkpoint("batch.row");
    EXPECT_EQ(running(capture), 1u);
    // The second firing finds it there: the entry is replaced, never doubled.
    open()->checkpoint("batch.row");
    EXPECT_EQ(running(capture), 1u);
    EXPECT_TRUE(machine_->armed_faults().empty());

    // An entry needs both a numeric pid and a name. The four refused here are a null, one without
    // a name, one without a pid and one whose pid is text.
    for (const Json& entry : {Json(), Json{{"pid", 1}}, Json{{"name", "obs64.exe"}}, Json{{"pid", "1"}, {"name", "x.exe"}}}) {
        Fault f;
        f.kind = "start_process_at";
        f.target = "batch.row";
        f.value = entry;
        EXPECT_THROW(machine_->arm_fault(f), InternalError) << entry.dump();
    }
}

TEST_F(FaultTest, AHoldKeepsTheProcessAtItsCheckpointUntilItsFileExists) {
    // The value names the release file, which is looked for in the machine folder.
    arm("hold_at", "batch.row", "", 1, "", Json("solta"));
    // Written by the held thread and read by this one while both run, so a plain bool would be a
    // data race.
    std::atomic<bool> passed{false};
    // A hold blocks its caller, so it needs a thread of its own; on the main thread nobody would
    // be left to create the file.
    std::thread held([&] {
        machine_->checkpoint("batch.other");
        machine_->checkpoint("batch.row");
        passed = true;
    });
    // Taken as it reached its checkpoint; from then on it waits for the file only.
    while (!machine_->armed_faults().empty()) std::this_thread::yield();
    // Cannot fail by bad timing: the file does not exist yet, so the thread has no way past its
    // checkpoint.
    EXPECT_FALSE(passed.load());
    // The temporary stream closes at the end of the statement. An empty file is enough, since only
    // its existence counts.
    std::ofstream(machine_dir() + "/solta") << "";
    // Joined before the flag is read again, so the thread has surely finished by then.
    held.join();
    EXPECT_TRUE(passed.load());
    machine_->checkpoint("batch.row");  // once only

    // The release must be a plain file name. A null, an empty text, a number, ".." and names with
    // either kind of slash are refused, which keeps the file inside the machine folder.
    for (const Json& release : {Json(), Json(""), Json("../solta"), Json("a\\b"), Json(".."), Json(3)}) {
        Fault f;
        f.kind = "hold_at";
        f.target = "batch.row";
        f.value = release;
        EXPECT_THROW(machine_->arm_fault(f), InternalError) << release.dump();
    }
}

TEST_F(FaultTest, AnUpdateAtItsCheckpointReplacesTheReleaseFolder) {
    const std::string versions = HOME + "\\AppData\\Local\\Roblox\\Versions";
    const std::string old_folder = versions + "\\version-0123456789ab";
    const std::string new_folder = versions + "\\version-fedcba987654";
    // Makes the release folder and its sub-folder in one call; both must exist before the files
    // are written, because the exclusive create does not make parents.
    fs().create_directories(old_folder + "\\ClientSettings");
    write(old_folder + "\\RobloxPlayerBeta.exe", "MZ");
    write(old_folder + "\\ClientSettings\\ClientAppSettings.json", "{}");
    // Taken before the update, to show later that the new folder is not dated earlier than the old
    // one was.
    const auto before = fs().stat_nofollow(old_folder).modified_ns;
    arm("update_at", "game_ini.renamed", "", 1, "", Json{{"folder", old_folder}, {"new_folder", new_folder}});
    // Another checkpoint name leaves the fault armed and the old folder in place.
    machine_->checkpoint("game_ini.prepared");
    EXPECT_TRUE(fs().stat_nofollow(old_folder).exists);
    // Another process of the run reaches it: the player's files move on, its sub-folders do not.
    open()->checkpoint("game_ini.renamed");
    EXPECT_FALSE(fs().stat_nofollow(old_folder).exists);
    EXPECT_EQ(fs().read_file(new_folder + "\\RobloxPlayerBeta.exe", 16), "MZ");
    EXPECT_FALSE(fs().stat_nofollow(new_folder + "\\ClientSettings").exists);
    EXPECT_GE(fs().stat_nofollow(new_folder).modified_ns, before);
    EXPECT_TRUE(machine_->armed_faults().empty());
    // Once only; an update whose folder is already gone changes nothing.
    machine_->checkpoint("game_ini.renamed");
    // The old folder has already moved, so this update has nothing to work on and must not create
    // the new folder out of nothing.
    arm("update_at", "x", "", 1, "", Json{{"folder", old_folder}, {"new_folder", versions + "\\version-aa"}});
    machine_->checkpoint("x");
    EXPECT_FALSE(fs().stat_nofollow(versions + "\\version-aa").exists);

    // Both folders must be given, the new one as a full path and different from the old one. Each
    // broken value is refused on arming.
    for (const Json& value : {Json(), Json{{"folder", old_folder}}, Json{{"folder", old_folder}, {"new_folder", "relative"}},
                              Json{{"folder", old_folder}, {"new_folder", old_folder}}}) {
        Fault f;
        f.kind = "update_at";
        f.target = "x";
        f.value = value;
        EXPECT_THROW(machine_->arm_fault(f), InternalError) << value.dump();
    }
}

TEST_F(FaultTest, CheckpointsPassedAreListedInOrderPerObject) {
    EXPECT_TRUE(machine_->passed_checkpoints().empty());
    machine_->checkpoint("one");
    machine_->checkpoint("two");
    machine_->checkpoint("one");
    // Repeats are kept, so the list is a record of the path taken and not a set of names.
    EXPECT_EQ(machine_->passed_checkpoints(), (std::vector<std::string>{"one", "two", "one"}));
    // Unlike armed faults, which are shared through the machine folder, this list belongs to one
    // object.
    EXPECT_TRUE(open()->passed_checkpoints().empty()) << "another process's object passed none";
}

TEST_F(FaultTest, FaultsAreCheckedWhenArmedAndListedInOrder) {
    // In order: an unknown kind, an empty target, a target without a scheme, an operation that
    // does not exist, and a file operation used on a registry target.
    for (const auto& [kind, target, op] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"fail_everything", "file:C:\\x", ""},
             {"fail_write", "", ""},
             {"fail_write", "C:\\no-prefix", ""},
             {"fail_write", "file:C:\\x", "truncate"},
             {"fail_write", "registry:HKCU\\X\\V", "sync"}}) {
        Fault f;
        f.kind = kind;
        f.target = target;
        f.op = op;
        EXPECT_THROW(machine_->arm_fault(f), InternalError) << kind << " " << target << " " << op;
    }
    // A count of zero would be a fault that can never fire, so it is refused instead of being
    // stored.
    Fault zero;
    zero.kind = "crash_at";
    zero.target = "x";
    zero.count = 0;
    EXPECT_THROW(machine_->arm_fault(zero), InternalError);
    Fault bad_value;
    bad_value.kind = "change_after_read";
    bad_value.target = "registry:HKCU\\X\\V";
    // The replacement data must fit its type: a REG_DWORD cannot hold the text "many".
    bad_value.value = Json{{"type", "REG_DWORD"}, {"data", "many"}};
    EXPECT_THROW(machine_->arm_fault(bad_value), InternalError);

    arm("crash_at", "one");
    arm("time_out", "two.exe", "", 3);
    const auto faults = machine_->armed_faults();
    // Two and no more, so the refused faults above left nothing in the list.
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].target, "one");
    EXPECT_EQ(faults[1].count, 3);
    machine_->clear_faults();
    EXPECT_TRUE(machine_->armed_faults().empty());
}

TEST_F(FaultTest, SimulatedToolsTakeTheirOwnFaults) {
    // A target of another scheme belongs to a simulated tool, which asks for it by name.
    arm("fail_write", "powercfg:setactive", "scheme");
    // Neither a different operation nor a different case of the target matches here, unlike file
    // targets on a Windows drive. A miss spends nothing, so the exact request after these two
    // still gets the fault.
    EXPECT_FALSE(machine_->consume_fault("fail_write", "powercfg:setactive", "other").has_value());
    EXPECT_FALSE(machine_->consume_fault("fail_write", "POWERCFG:setactive", "scheme").has_value());
    EXPECT_TRUE(machine_->consume_fault("fail_write", "powercfg:setactive", "scheme").has_value());
    EXPECT_FALSE(machine_->consume_fault("fail_write", "powercfg:setactive", "scheme").has_value());
    // The file and registry checks never take such a fault.
    arm("fail_read", "netsh:show", "", 1);
    EXPECT_NO_THROW((void)fs().stat_nofollow(HOME));
    // The one left is the netsh fault; the powercfg one was taken above.
    EXPECT_EQ(machine_->armed_faults().size(), 1u);
}

}  // namespace
}  // namespace velqora::platform::sim::testing
