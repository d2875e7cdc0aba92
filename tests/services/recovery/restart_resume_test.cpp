// The one-shot reopening after a restart: arming registers exactly our logon task and a marker,
// only the marker's task is honoured and only for a day, and tasks that are not exactly ours are
// never run as ours nor deleted. The Task Scheduler is the simulated machine's root folder.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "shell_machine.hpp"
#include "velqora/platform/sim/sim_elevated_scripts.hpp"
#include "velqora/services/recovery/restart_resume.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::restart_resume {
namespace {

using platform::sim::Fault;

constexpr const char* DATA = "C:\\VelqoraDados";
constexpr const char* EXE = "C:\\Program Files\\Velqora\\Velqora.exe";
// The folder of EXE. launch() derives it from the executable path, and it becomes the task's
// working directory.
constexpr const char* ROOT = "C:\\Program Files\\Velqora";
constexpr const char* SID = "S-1-5-21-3623811015-3361044348-30300820-1001";  // the image's user
// A well-formed name that no arm() call in these tests produced; it plays a task left over from an
// earlier start.
constexpr const char* STALE = "Velqora-Retomar-00112233445566778899aabbccddeeff";

// Returns a visible marker when nothing is thrown, so a missing error shows up in the comparison.
// Exceptions other than UserError pass through and fail the test.
std::string sentence_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const UserError& e) {
        return e.what();
    }
    return "<no error>";
}

std::string fixture(const std::string& name) {
    // Opened in binary mode so that line endings are compared as they are. A file that cannot be
    // opened gives an empty string, which then fails the comparison with the script.
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/scripts/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A root-folder task as our registration leaves it, for `name`.
Json our_task(const std::string& name, const std::string& exe = EXE, const std::string& root = ROOT) {
    // The name appears twice, in the path and after --resume-task, and both must agree. Each field
    // here except the state, enabled and hidden flags is altered by some case of the ownership
    // test, so a change to the registration must be repeated here.
    return Json{{"path", "\\" + name},
                {"state", "ready"},
                {"enabled", true},
                {"description", TASK_DESCRIPTION},
                {"hidden", false},
                {"principal", Json{{"user_id", SID}, {"logon_type", 3}, {"run_level", 1}}},
                {"actions", Json::array({Json{{"path", exe}, {"arguments", "--resume-task " + name}, {"working_directory", root}}})}};
}

TEST(RestartResumeNames, TaskNamesAndUserSids) {
    // A valid name is the exact prefix followed by 32 lower-case hex digits. The bad ones vary one
    // thing at a time: upper-case digits, too few, 33 digits, a lower-case prefix, a "g", then
    // another form and nothing at all.
    EXPECT_TRUE(valid_task_name(STALE));
    EXPECT_TRUE(valid_task_name(PLACEHOLDER_TASK));
    for (const char* bad : {"Velqora-Retomar-00112233445566778899AABBCCDDEEFF", "Velqora-Retomar-0011223344556677889",
                            "Velqora-Retomar-00112233445566778899aabbccddeeff0", "velqora-retomar-00112233445566778899aabbccddeeff",
                            "Velqora-Retomar-00112233445566778899aabbccddeefg", "VelqoraResume-1", ""}) {
        EXPECT_FALSE(valid_task_name(bad)) << bad;
    }
    struct Case {
        const char* sid;
        bool valid;
    };
    // Two families pass, S-1-5-21 and S-1-12-1, each followed by exactly four numbers. A number
    // may have 12 digits but not 13, and may not be empty. This checks the form only: 123456789012
    // passes although it exceeds 32 bits. Well-known identities such as S-1-5-18, the local
    // system, are refused.
    const Case sids[] = {
        {SID, true},
        {"S-1-12-1-3652187301-1256390811-2395386561-1672874234", true},  // a Microsoft Entra account
        {"S-1-5-21-1-2-3-4", true},
        {"S-1-5-21-123456789012-1-1-1", true},
        {"S-1-5-21-1234567890123-1-1-1", false},
        {"S-1-5-21-1-2-3", false},
        {"S-1-5-21-1-2-3-4-5", false},
        {"S-1-5-21-1-2--4", false},
        {"S-1-5-18", false},
        {"S-1-5-32-544", false},
        {"S-1-12-2-1-2-3-4", false},
        {"s-1-5-21-1-2-3-4", false},
        {"S-1-5-21-1-2-3-4 ", false},
    };
    for (const auto& c : sids) EXPECT_EQ(valid_user_sid(c.sid), c.valid) << c.sid;
}

// Puts one RestartResume on a simulated machine with an existing executable and data folder. Tests
// act through resume(), then inspect the scheduler's state and the marker file directly.
class RestartResumeTest : public velqora::testing::ShellMachine {
protected:
    void SetUp() override {
        ShellMachine::SetUp();
        sim().fs().create_directories(DATA);
        // The file has to exist, because launch() refuses an executable that is missing.
        put_file(EXE);
        tracking_ = std::make_unique<WriterTracking>(sim(), DATA);
        elevated_ = std::make_unique<platform::sim::SimElevatedScripts>(
            sim(), platform::sim::SimElevatedScripts::advance_clock_of(sim()));
        resume_ = make(EXE);
    }
    void TearDown() override {
        // resume_ was built from the simulated machine, so it is released before the base class
        // tears down.
        resume_.reset();
        ShellMachine::TearDown();
    }
    // Gives a second instance over the same machine, data folder and marker, differing only in the
    // executable. Tests use it for installations that must be refused.
    std::unique_ptr<RestartResume> make(const std::string& exe) {
        return std::make_unique<RestartResume>(sim(), *elevated_, *tracking_, exe, DATA);
    }
    RestartResume& resume() { return *resume_; }

    std::string marker_path() const { return std::string(DATA) + "\\" + MARKER_FILE; }
    bool marker_exists() { return exists(marker_path()); }
    Json marker() { return jsonutil::parse(sim().fs().read_file(marker_path(), MAX_MARKER_BYTES)); }
    void put_marker(const std::string& bytes) {
        // An existing marker is removed first, so each call writes the file anew.
        if (marker_exists()) sim().fs().remove_nofollow(marker_path());
        put_file(marker_path(), bytes);
    }
    // Raw text must be passed as std::string to reach the other overload; a plain literal would
    // convert equally well to both.
    void put_marker(const Json& value) { put_marker(jsonutil::dump_state(value)); }
    // Simulated time in seconds since the epoch, with its fraction. Marker ages in the tests are
    // counted from this value.
    double now() {
        return std::chrono::duration<double>(sim().clock().utc_now().time_since_epoch()).count();
    }

    Json task_named(const std::string& name) {
        const Json state = sim().read_state();
        // Only a task directly in the root folder matches, since the whole path is compared. The
        // result is a null Json when there is none, which callers test with is_null().
        for (const auto& t : state["scheduled_tasks"]) {
            if (t.value("path", "") == "\\" + name) return t;
        }
        return Json();
    }
    void add_task(const Json& task) {
        sim().update_state([&](Json& s) {
            s["scheduled_tasks"].push_back(task);
            return true;
        });
    }
    std::size_t task_count() { return sim().read_state()["scheduled_tasks"].size(); }
    // Arms a fault in the simulator; it is not RestartResume::arm(). count is how many times the
    // fault strikes, and an empty op leaves it at the plain failure.
    void arm(const std::string& kind, const std::string& target, const std::string& op = {}, int count = 1) {
        sim().arm_fault(Fault{kind, target, op, {}, count, {}});
    }
    void override_script(const std::string& name, int code, const std::string& out) {
        // From here on the named helper only returns this code and text and touches no task. The
        // values are copied into the lambda, which stays registered after this call.
        sim().add_script(name, [code, out](platform::sim::SimContext&, const platform::ScriptRequest&) {
            platform::SpawnResult r;
            r.started = true;
            r.exit_code = code;
            r.out = out;
            return r;
        });
    }
    // Runs the task helper without RestartResume around it, so tests can see the bare exit code
    // before it is turned into a sentence.
    int run_task_script(const TaskData& data, bool remove) {
        const platform::SpawnResult r = sim().scripts().run(task_request(data, remove));
        EXPECT_TRUE(r.started) << r.error;
        return r.exit_code;
    }
    TaskData data_for(const std::string& name) {
        // launch() fills in name, executable, arguments and folder. The user is set here directly,
        // so the identity helper is not involved.
        TaskData d = resume().launch(name);
        d.sid = SID;
        return d;
    }

    std::unique_ptr<WriterTracking> tracking_;
    std::unique_ptr<platform::sim::SimElevatedScripts> elevated_;
    std::unique_ptr<RestartResume> resume_;
};

TEST_F(RestartResumeTest, HelperTextsArePinned) {
    const TaskData data{"Velqora-Retomar-0123456789abcdef0123456789abcdef", EXE,
                        "--resume-task Velqora-Retomar-0123456789abcdef0123456789abcdef", ROOT, SID};
    // The scripts must match the stored texts byte for byte, so any edit to a script needs the
    // same edit in its fixture.
    EXPECT_EQ(identity_request().text, fixture("restart_resume.identity.ps1"));
    EXPECT_TRUE(identity_request().data.is_null());
    const auto registration = task_request(data, false);
    EXPECT_EQ(registration.text, fixture("restart_resume.task.ps1"));
    // The values travel beside the script as data and not inside its text; that is why one fixture
    // fits every task name.
    EXPECT_EQ(registration.data, (Json{{"name", data.name}, {"exe", EXE}, {"args", data.args}, {"root", ROOT}, {"sid", SID},
                                       {"remove", false}}));
    EXPECT_EQ(task_request(data, true).data["remove"], true);
    TaskData placeholder = data;
    // Cleanup is not about one particular task, so its request is built from a placeholder name,
    // which must itself pass valid_task_name.
    placeholder.name = PLACEHOLDER_TASK;
    placeholder.args = std::string("--resume-task ") + PLACEHOLDER_TASK;
    EXPECT_EQ(cleanup_request(placeholder).text, fixture("restart_resume.cleanup.ps1"));
}

TEST_F(RestartResumeTest, LaunchAndIdentityRefuseWhatTheyCannotConfirm) {
    EXPECT_EQ(sentence_of([&] { resume().launch("VelqoraResume-1"); }), INVALID_RESUME);
    EXPECT_EQ(sentence_of([&] { make("C:\\Program Files\\Velqora\\Sumiu.exe")->launch(STALE); }), INCOMPLETE_INSTALLATION);
    EXPECT_EQ(sentence_of([&] { make(ROOT)->launch(STALE); }), INCOMPLETE_INSTALLATION) << "a folder is no executable";
    const TaskData d = resume().launch(STALE);
    EXPECT_EQ(d.exe, EXE);
    EXPECT_EQ(d.root, ROOT);
    EXPECT_EQ(d.args, std::string("--resume-task ") + STALE);

    EXPECT_EQ(resume().identity(), SID);
    const char* entra = "S-1-12-1-3652187301-1256390811-2395386561-1672874234";
    sim().update_state([&](Json& s) {
        s["user"]["sid"] = entra;
        return true;
    });
    EXPECT_EQ(resume().identity(), entra) << "both accepted forms";
    // Each output comes with exit code 0, so it is the form of the text that is refused: the
    // system account, a SID with one number too few, and nothing.
    for (const std::string& bad : {std::string("S-1-5-18\r\n"), std::string("S-1-5-21-1-2-3\r\n"), std::string("")}) {
        override_script(IDENTITY_SCRIPT, 0, bad);
        EXPECT_EQ(sentence_of([&] { resume().identity(); }), USER_NOT_CONFIRMED) << bad;
    }
    // The reverse case: the text is a valid SID, but the exit code says the helper failed, and
    // that decides.
    override_script(IDENTITY_SCRIPT, 1, std::string(SID) + "\r\n");
    EXPECT_EQ(sentence_of([&] { resume().identity(); }), USER_NOT_CONFIRMED) << "a failed helper";
}

TEST_F(RestartResumeTest, ArmRegistersOurLogonTaskAndAMarker) {
    // The machine's image already has scheduled tasks, so the tests compare counts before and
    // after instead of expecting fixed totals.
    const std::size_t before = task_count();
    const std::string name = resume().arm();
    ASSERT_TRUE(valid_task_name(name)) << name;
    EXPECT_EQ(task_count(), before + 1);
    const Json task = task_named(name);
    EXPECT_EQ(task["description"], TASK_DESCRIPTION);
    EXPECT_EQ(task["principal"], (Json{{"user_id", SID}, {"logon_type", 3}, {"run_level", 1}}));
    EXPECT_EQ(task["actions"], Json::array({Json{{"path", EXE}, {"arguments", "--resume-task " + name}, {"working_directory", ROOT}}}));
    // The task is not to be started on demand. The durations below are ISO 8601: PT1H is one hour,
    // PT10S ten seconds.
    EXPECT_EQ(task["settings"]["allow_demand_start"], false);
    EXPECT_EQ(task["settings"]["delete_expired_task_after"], "PT1H");
    EXPECT_EQ(task["triggers"][0]["delay"], "PT10S");
    // The marker stores whole seconds, so the current time is cut down the same way before
    // comparing: 1000.7 becomes 1000.
    EXPECT_EQ(marker(), (Json{{"name", name}, {"at", static_cast<std::int64_t>(now())}}));
    EXPECT_TRUE(resume().waiting());
    EXPECT_TRUE(resume().authorized(name));
    EXPECT_FALSE(resume().authorized(STALE)) << "the marker names another task";

    // The reopened start: the task goes, the marker is used up.
    resume().cancel(name);
    EXPECT_TRUE(task_named(name).is_null());
    EXPECT_FALSE(marker_exists());
    EXPECT_FALSE(resume().waiting());
}

TEST_F(RestartResumeTest, WithoutElevationTheRegistrationAsksForConsent) {
    sim().set_elevated(false);
    const std::string name = resume().arm();
    EXPECT_FALSE(task_named(name).is_null()) << "registered by the elevated helper";
    EXPECT_TRUE(resume().authorized(name));

    // Clears the first task and marker, so that what is counted after the refused consent belongs
    // to that attempt alone.
    resume().cancel(name);
    sim().update_state([](Json& s) {
        s["elevation_prompt"]["consent"] = "refuse";
        return true;
    });
    const std::size_t before = task_count();
    // Any sentence will do here. What matters is that a refused prompt leaves neither a task nor a
    // marker.
    EXPECT_NE(sentence_of([&] { resume().arm(); }), "<no error>");
    EXPECT_EQ(task_count(), before);
    EXPECT_FALSE(marker_exists());
}

TEST_F(RestartResumeTest, MarkerDecidesWhetherAResumedStartIsHonoured) {
    const std::string name = resume().arm();
    // Kept because the cases overwrite the marker; the first one puts this original back.
    const Json armed = marker();
    struct Case {
        const char* why;
        std::function<void()> arrange;
        bool authorized;
    };
    // The age must be at least zero and below 86,400 seconds: 86,399 is honoured, 86,400 is not,
    // and a time 5 seconds ahead is refused. The value true is not accepted as the number 1. The
    // padding alone is as long as the limit, so the whole marker exceeds it. The last case deletes
    // the marker written by the one before, so it has to stay last.
    const std::vector<Case> cases = {
        {"as armed", [&] { put_marker(armed); }, true},
        {"a second short of a day", [&] { put_marker(Json{{"name", name}, {"at", now() - 86399}}); }, true},
        {"a day old", [&] { put_marker(Json{{"name", name}, {"at", now() - 86400}}); }, false},
        {"from the future", [&] { put_marker(Json{{"name", name}, {"at", now() + 5}}); }, false},
        {"revoked", [&] { put_marker(Json{{"name", name}, {"at", now()}, {"revoked", true}}); }, false},
        {"a name of another form", [&] { put_marker(Json{{"name", "VelqoraResume-1"}, {"at", now()}}); }, false},
        {"a time that is no number", [&] { put_marker(Json{{"name", name}, {"at", true}}); }, false},
        {"no time", [&] { put_marker(Json{{"name", name}}); }, false},
        {"over 4,096 bytes",
         [&] { put_marker(Json{{"name", name}, {"at", now()}, {"pad", std::string(MAX_MARKER_BYTES, 'x')}}); }, false},
        {"not JSON", [&] { put_marker(std::string("{\"name\": ")); }, false},
        {"not an object", [&] { put_marker(Json::array({name})); }, false},
        {"no marker", [&] { sim().fs().remove_nofollow(marker_path()); }, false},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Both questions must agree for every marker: waiting() may not announce a reopening that
        // authorized() would then turn down.
        EXPECT_EQ(resume().authorized(name), c.authorized) << c.why;
        EXPECT_EQ(resume().waiting(), c.authorized) << c.why;
    }
}

TEST_F(RestartResumeTest, TasksThatAreNotExactlyOursSurviveCleanupAndRemoval) {
    // Differs from the test user's SID only in the last number, so a comparison by prefix would be
    // caught.
    const std::string other_sid = "S-1-5-21-3623811015-3361044348-30300820-1002";
    sim().update_state([&](Json& s) {
        // Lets the account name resolve to the other SID. The name NINGUEM\fulano has no entry and
        // stays unresolvable.
        s["accounts"] = Json{{"DESKTOP-7Q4M2KJ\\Visita", other_sid}};
        return true;
    });
    struct Case {
        const char* why;
        std::function<void(Json&)> edit;
    };
    // Each case takes a task that would be ours and changes a single thing, so each one shows that
    // this thing is checked. The executable path is compared exactly, even though Windows ignores
    // case in paths.
    const std::vector<Case> foreign = {
        {"another description", [](Json& t) { t["description"] = "Outra coisa"; }},
        {"another user", [&](Json& t) { t["principal"]["user_id"] = other_sid; }},
        {"another user by name", [](Json& t) { t["principal"]["user_id"] = "DESKTOP-7Q4M2KJ\\Visita"; }},
        {"a name that does not translate", [](Json& t) { t["principal"]["user_id"] = "NINGUEM\\fulano"; }},
        {"another logon type", [](Json& t) { t["principal"]["logon_type"] = 1; }},
        {"another run level", [](Json& t) { t["principal"]["run_level"] = 0; }},
        {"another executable", [](Json& t) { t["actions"][0]["path"] = "C:\\Users\\Lucas\\Downloads\\Velqora.exe"; }},
        {"the executable in another case", [](Json& t) { t["actions"][0]["path"] = "C:\\PROGRAM FILES\\Velqora\\Velqora.exe"; }},
        {"another folder", [](Json& t) { t["actions"][0]["working_directory"] = "C:\\"; }},
        {"other arguments", [](Json& t) { t["actions"][0]["arguments"] = "--resume-task Velqora-Retomar-ffffffffffffffffffffffffffffffff"; }},
        {"arguments glued to the flag",
         [](Json& t) { t["actions"][0]["arguments"] = std::string("x--resume-task ") + t["path"].get<std::string>().substr(1); }},
        {"two actions", [](Json& t) { t["actions"].push_back(t["actions"][0]); }},
        {"no definition of ours", [](Json& t) { t.erase("principal"); }},
    };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < foreign.size(); ++i) {
        char hex[33];
        // Gives each case a distinct valid name: i = 0 yields 31 zeros and a 1. The buffer holds
        // 32 digits and the terminating zero.
        std::snprintf(hex, sizeof hex, "%032zx", i + 1);
        const std::string name = std::string(TASK_PREFIX) + hex;
        Json t = our_task(name);
        // The edit comes after the name is set, because the glued-arguments case reads it back
        // from the path, without the leading backslash.
        foreign[i].edit(t);
        add_task(t);
        names.push_back(name);
    }
    // Not in the root folder, and not of the name form: not ours either.
    Json nested = our_task(STALE);
    nested["path"] = std::string("\\Velqora\\") + STALE;
    add_task(nested);
    Json upper = our_task("Velqora-Retomar-FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    // Correct in every field but with upper-case digits, so the name alone keeps it out.
    add_task(upper);
    // Ours: one visible, one hidden, one named by the account's name.
    Json hidden = our_task("Velqora-Retomar-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    // Being hidden does not protect a task of ours from cleanup.
    hidden["hidden"] = true;
    add_task(hidden);
    add_task(our_task(STALE));
    Json by_name = our_task("Velqora-Retomar-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    // The account may be given by name, and in another case: it is resolved to a SID before the
    // comparison.
    by_name["principal"]["user_id"] = "desktop-7q4m2kj\\LUCAS";
    add_task(by_name);
    const std::size_t before = task_count();

    // Three tasks qualify: the hidden one, STALE and the one with the account name.
    EXPECT_EQ(resume().cleanup_owned_tasks(), 3);
    EXPECT_EQ(task_count(), before - 3);
    // names and foreign share their index, so a failure can say which difference was overlooked.
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_FALSE(task_named(names[i]).is_null()) << foreign[i].why;
        // Removal by name: exit 21, the task stays, the sentence asks for a review.
        EXPECT_EQ(sentence_of([&] { resume().cancel(names[i]); }), CANCEL_NOT_CONFIRMED) << foreign[i].why;
        EXPECT_FALSE(task_named(names[i]).is_null()) << foreign[i].why;
    }
    EXPECT_EQ(task_count(), before - 3);
    // Running the cleanup again is harmless and reports zero.
    EXPECT_EQ(resume().cleanup_owned_tasks(), 0) << "nothing of ours is left";
    EXPECT_FALSE(task_named("Velqora-Retomar-5d0c2b7e91a4f3068c1e2d9b7a604f15").is_null())
        << "the image's reopening armed by another account";
    EXPECT_FALSE(task_named("NvTmRep_CrashReport1_{B2FE1952-0186-46C3-BAEC-A80AA35AC5B8}").is_null()) << "a hidden task";
}

TEST_F(RestartResumeTest, RegistrationRefusesATaskOfThatNameAndConfirmsByReadingBack) {
    const TaskData data = data_for(STALE);
    Json foreign = our_task(STALE);
    foreign["description"] = "Outra coisa";
    add_task(foreign);
    // Registration does not overwrite an existing task, even under a name that is ours by form;
    // the foreign description is still there afterwards.
    EXPECT_EQ(run_task_script(data, false), EXIT_NOT_OURS) << "an existing task of that name";
    EXPECT_EQ(task_named(STALE)["description"], "Outra coisa");

    const TaskData other = data_for("Velqora-Retomar-cccccccccccccccccccccccccccccccc");
    // With "altered" the scheduler accepts the registration but keeps something else. Only reading
    // the task back reveals it, hence the code for a foreign task and not for a failure.
    arm("fail_write", "task_scheduler:register", "altered");
    EXPECT_EQ(run_task_script(other, false), EXIT_NOT_OURS) << "what was read back differs";
    arm("fail_write", "task_scheduler:register");
    EXPECT_EQ(run_task_script(data_for("Velqora-Retomar-dddddddddddddddddddddddddddddddd"), false), EXIT_FAILED);

    TaskData someone_else = data_for("Velqora-Retomar-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
    // The SID in the request is not the user the helper runs as, so nothing may be registered.
    someone_else.sid = "S-1-5-21-1-2-3-4";
    EXPECT_EQ(run_task_script(someone_else, false), EXIT_NOT_OURS) << "the helper runs as another user";
    EXPECT_TRUE(task_named(someone_else.name).is_null());

    // An absent task counts as removed, so a removal can be repeated without an error.
    EXPECT_EQ(run_task_script(data_for("Velqora-Retomar-ffffffffffffffffffffffffffffffff"), true), EXIT_DONE)
        << "removing a task that is not there";
}

TEST_F(RestartResumeTest, SchedulerFailuresAreReportedWithTheirCode) {
    // arm() cleans up old tasks before it registers a new one. A scheduler that cannot be reached
    // is therefore reported with the cleanup sentence and not with arm_failed.
    arm("fail_read", "task_scheduler:connect");
    EXPECT_EQ(sentence_of([&] { resume().arm(); }), cleanup_failed(20));
    EXPECT_FALSE(marker_exists());

    // Only the task helper is replaced. The cleanup still works, so this time arm() gets as far as
    // the registration.
    override_script(TASK_SCRIPT, 21, "");
    EXPECT_EQ(sentence_of([&] { resume().arm(); }), arm_failed(21));
    EXPECT_EQ(arm_failed(21), "Reabertura automática não confirmada pelo Agendador do Windows (código 21). O reinício pode "
                              "continuar sem ela.");
    EXPECT_FALSE(marker_exists());

    struct Count {
        const char* out;
        std::optional<int> count;
    };
    // A notice before the number and blank lines after it are passed over. The number is held
    // between 0 and 100, so 500 becomes 100 and -4 becomes 0. Empty output or a line with more
    // than a number confirms nothing.
    const Count counts[] = {{"3\r\n", 3}, {"aviso\r\n2\r\n\r\n", 2}, {"500\r\n", 100}, {"-4\r\n", 0}, {"", {}}, {"dois\r\n", {}},
                            {"2 tarefas\r\n", {}}};
    for (const auto& c : counts) {
        override_script(CLEANUP_SCRIPT, 0, c.out);
        if (c.count) {
            EXPECT_EQ(resume().cleanup_owned_tasks(), *c.count) << c.out;
        } else {
            EXPECT_EQ(sentence_of([&] { resume().cleanup_owned_tasks(); }), CLEANUP_NOT_CONFIRMED) << c.out;
        }
    }
    override_script(CLEANUP_SCRIPT, 20, "");
    EXPECT_EQ(sentence_of([&] { resume().cleanup_owned_tasks(); }),
              "Não foi possível limpar tarefas antigas de reabertura do Velqora (código 20).");
}

TEST_F(RestartResumeTest, AMarkerThatCannotBeWrittenCancelsTheTask) {
    const std::size_t before = task_count();
    // The fault strikes when the marker is put in place, after the task has been registered. arm()
    // must then undo the registration, or a task would remain without the marker that authorises
    // it.
    arm("fail_write", std::string("file:") + DATA + "\\" + MARKER_FILE, "replace");
    EXPECT_THROW(resume().arm(), std::exception);
    EXPECT_EQ(task_count(), before) << "the registered task was removed again";
    EXPECT_FALSE(marker_exists());
}

TEST_F(RestartResumeTest, CancelPendingRevokesFirstSoAFailedRemovalLeavesNothingAuthorised) {
    const std::string name = resume().arm();
    // Two refusals are needed: one for the removal by name and one for the cleanup that follows.
    // With a single one, the cleanup could still delete the task.
    arm("fail_write", "task_scheduler:delete", {}, 2);
    EXPECT_EQ(sentence_of([&] { resume().cancel_pending(); }), cleanup_failed(20));
    EXPECT_TRUE(marker_exists());
    // The marker is kept with a revoked flag and not deleted. It stops authorising the task at
    // once but still holds the name for a later attempt.
    EXPECT_EQ(marker()["revoked"], true);
    EXPECT_FALSE(resume().waiting());
    EXPECT_FALSE(resume().authorized(name));
    EXPECT_FALSE(task_named(name).is_null()) << "the scheduler refused the removal";

    // Once the scheduler answers again, the next start removes it all.
    EXPECT_EQ(resume().cancel_pending(), 0);
    EXPECT_TRUE(task_named(name).is_null());
    EXPECT_FALSE(marker_exists());
}

TEST_F(RestartResumeTest, CancelPendingCleansUpStaleTasksAndRefusesAnInvalidMarker) {
    add_task(our_task(STALE));
    // The returned number counts the stale tasks found by the cleanup.
    EXPECT_EQ(resume().cancel_pending(), 1) << "no marker: stale tasks still go";
    EXPECT_TRUE(task_named(STALE).is_null());

    const std::string name = resume().arm();
    // The named removal is not part of the count, so the result is 0 although a task did go.
    EXPECT_EQ(resume().cancel_pending(), 0) << "the armed task is removed by name first";
    EXPECT_TRUE(task_named(name).is_null());
    EXPECT_FALSE(marker_exists());

    // Cut-off JSON, a name of another form, a name that is a number, and a marker whose 5,000
    // bytes of padding exceed the limit.
    const std::vector<std::string> invalid = {
        "{\"name\": ", jsonutil::dump_state(Json{{"name", "VelqoraResume-1"}, {"at", 1}}),
        jsonutil::dump_state(Json{{"name", 7}}), jsonutil::dump_state(Json{{"name", name}, {"pad", std::string(5000, 'x')}})};
    for (const auto& content : invalid) {
        put_marker(content);
        EXPECT_EQ(sentence_of([&] { resume().cancel_pending(); }), INVALID_MARKER) << content.substr(0, 40);
        // The read limit is doubled because the last content is longer than a marker may be.
        EXPECT_EQ(sim().fs().read_file(marker_path(), 2 * MAX_MARKER_BYTES), content) << "left as it is";
    }
    // This is valid JSON without a name, so unlike the contents above it is not refused, and the
    // marker is deleted.
    put_marker(Json::array());
    EXPECT_EQ(resume().cancel_pending(), 0) << "a marker without a name names nothing to cancel";
    EXPECT_FALSE(marker_exists());
}

TEST_F(RestartResumeTest, ConsumeDeletesOnlyAMarkerOfThatTask) {
    const std::string name = resume().arm();
    // The marker names another task, so this call must leave it alone.
    resume().consume(STALE);
    EXPECT_TRUE(marker_exists());
    resume().consume(name);
    EXPECT_FALSE(marker_exists());
    resume().consume(name);  // nothing left: no error
}

TEST_F(RestartResumeTest, ArmRefusesAProgramThatUsersCouldReplace) {
    struct Case {
        const char* why;
        std::string exe;
        std::function<void()> arrange;
    };
    const std::string downloads = "C:\\Users\\Lucas\\Downloads\\Velqora\\Velqora.exe";
    // The copy really exists, so its location is what gets it refused and not a missing
    // executable.
    put_file(downloads);
    // The whole way to the program counts: the executable, its folder and Program Files above it.
    // S-1-5-32-545 is the Users group and S-1-1-0 is Everyone. Ownership matters as well as write
    // access, because an owner can change the access list. A list that cannot be read counts as
    // unprotected.
    const std::vector<Case> cases = {
        {"an unpacked copy in Downloads", downloads, [] {}},
        {"a folder that Users may write", EXE,
         [&] {
             sim().update_state([](Json& s) {
                 s["file_access"] = Json{{ROOT, Json{{"owner", "S-1-5-32-544"}, {"writers", Json::array({"S-1-5-18", "S-1-5-32-545"})}}}};
                 return true;
             });
         }},
        {"an executable owned by the user", EXE,
         [&] {
             sim().update_state([](Json& s) {
                 s["file_access"] = Json{{EXE, Json{{"owner", SID}, {"writers", Json::array({"S-1-5-18"})}}}};
                 return true;
             });
         }},
        {"Program Files writable by Everyone", EXE,
         [&] {
             sim().update_state([](Json& s) {
                 s["file_access"] = Json{{"C:\\Program Files", Json{{"owner", "S-1-5-18"}, {"writers", Json::array({"S-1-1-0"})}}}};
                 return true;
             });
         }},
        {"an access list that cannot be read", EXE,
         [&] {
             sim().update_state([](Json& s) {
                 s["file_access"] = Json{{ROOT, Json{{"unreadable", true}}}};
                 return true;
             });
         }},
        {"a junction on the way", EXE, [&] { sim().set_reparse_point(ROOT, "junction"); }},
    };
    const std::size_t before = task_count();
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_FALSE(protected_installation(sim().fs(), c.exe)) << c.why;
        // The refusal comes before anything is registered or written, as the task count and the
        // missing marker confirm.
        EXPECT_EQ(sentence_of([&] { make(c.exe)->arm(); }), UNPROTECTED_INSTALLATION) << c.why;
        EXPECT_EQ(task_count(), before) << c.why;
        EXPECT_FALSE(marker_exists()) << c.why;
        // Both kinds of arrangement are undone after each case, so that every refusal has one
        // cause only.
        sim().update_state([](Json& s) {
            s.erase("file_access");
            return true;
        });
        sim().set_reparse_point(ROOT, "");
    }
    EXPECT_TRUE(protected_installation(sim().fs(), EXE)) << "the installed program";
    // With the arrangements undone the same executable is accepted, which shows that they alone
    // caused the refusals.
    EXPECT_NO_THROW(resume().arm());
}

}  // namespace
}  // namespace velqora::services::restart_resume
