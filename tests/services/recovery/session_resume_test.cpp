// The saved game process across a restart: the Java instance digest, the target's bounds, the
// search on a simulated machine's process table and the resume files.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sim_test_support.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/recovery/session_resume.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::session_resume {
namespace {

using platform::sim::testing::SimTest;

// Process builders add the pid to this in 100 ns ticks, so every simulated process gets its own
// creation time; pid 5002 starts about half a millisecond after the base.
constexpr std::uint64_t CREATED = 133500000000000000ULL;  // a FILETIME
const std::string USER = "DESKTOP-GAMER\\jogador";
const std::string JAVAW = "C:\\Program Files\\Java\\bin\\javaw.exe";

// Builds one entry for the simulated process table. The name is whatever follows the last
// backslash; with no backslash, rfind gives npos, npos + 1 wraps to 0 and the whole string becomes
// the name.
Json process(std::uint32_t pid, const std::string& exe, const std::string& arguments, const std::string& user = USER) {
    const auto slash = exe.rfind('\\');
    return Json{{"pid", pid},           {"name", exe.substr(slash + 1)}, {"image_path", exe},
                {"creation_time", CREATED + pid}, {"user", user},        {"arguments", arguments}};
}

// Facts as an opener would report them for a running Java process. The command line must be marked
// as read, because instance_digest gives nothing otherwise, whatever the arguments hold.
ProcessFacts java_with(std::vector<std::string> arguments) {
    ProcessFacts f;
    f.pid = 10;
    f.name = "javaw.exe";
    f.arguments = std::move(arguments);
    f.command_line_read = true;
    return f;
}

class SessionResumeTest : public SimTest {
protected:
    // Empties the process table first. A search fails when two processes match, so a test can only
    // reason about its result if the processes it puts there are the only ones.
    void SetUp() override {
        machine = open();
        machine->update_state([](Json& state) {
            state["processes"] = Json::array();
            return true;
        });
    }
    // A saved target for a process that no longer runs. Tests pass pid 4000, which they never put
    // in the table, so a hit has to come from name, path, user and instance rather than from pid
    // or creation time. Without an instance the key is absent, not null.
    Json target_of(std::uint32_t pid, const std::string& exe, std::optional<std::string> instance = std::nullopt) {
        Json t{{"pid", pid}, {"created", created_seconds(CREATED + pid)}, {"name", exe.substr(exe.rfind('\\') + 1)},
               {"exe", exe}, {"user", USER}};
        if (instance) t["instance"] = *instance;
        return t;
    }
    std::unique_ptr<platform::sim::SimPlatform> machine;
};

TEST(SessionResumeDigest, OneDirectoryWrittenManyWaysGivesOneDigest) {
    // The unrelated -Xmx4G appears only here, so equality with the lists below also shows that
    // other arguments do not enter the digest.
    const auto base = instance_digest(java_with({"-Xmx4G", "--gameDir", "C:\\Users\\j\\AppData\\Roaming\\.minecraft"}));
    ASSERT_TRUE(base);
    EXPECT_EQ(base->size(), 64u);
    // In order: other letter case, forward slashes, a trailing separator, the one-argument form
    // with a doubled separator, "." and "x\.." to fold away, and an empty value that is passed
    // over for the later one.
    const std::vector<std::vector<std::string>> same = {
        {"--gameDir", "c:\\users\\J\\APPDATA\\roaming\\.MINECRAFT"},
        {"--gameDir", "C:/Users/j/AppData/Roaming/.minecraft"},
        {"--gameDir", "C:\\Users\\j\\AppData\\Roaming\\.minecraft\\"},
        {"--gameDir=C:\\Users\\j\\\\AppData\\.\\Roaming\\x\\..\\.minecraft"},
        {"--gameDir", "", "--gameDir", "C:\\Users\\j\\AppData\\Roaming\\.minecraft"},
    };
    for (const auto& args : same) EXPECT_EQ(instance_digest(java_with(args)), base) << args.back();
    // One more character in the last folder name is another directory and must give another
    // digest, or two instances would be confused.
    EXPECT_NE(instance_digest(java_with({"--gameDir", "C:\\Users\\j\\AppData\\Roaming\\.minecraft2"})), base);
    // No directory, a flag without its value, or a command line that could not be read.
    EXPECT_FALSE(instance_digest(java_with({"-jar", "launcher.jar"})));
    EXPECT_FALSE(instance_digest(java_with({"--gameDir"})));
    // The flag has to match whole: --gameDirs merely begins with --gameDir and its value is not
    // taken.
    EXPECT_FALSE(instance_digest(java_with({"--gameDirs=C:\\x"})));
    // The arguments here would give a digest on their own, so only the cleared command_line_read
    // can cause the refusal.
    ProcessFacts unread = java_with({"--gameDir", "C:\\x"});
    unread.command_line_read = false;
    EXPECT_FALSE(instance_digest(unread));
}

TEST(SessionResumeDigest, NormalisedFormsFollowWindowsPathRules) {
    // A ".." removes the part before it, but cannot climb above a root: in C:/x/../../y the first
    // removes x and the second is dropped. A relative path has no root, so in ..\a\..\..\b the
    // first cancels a and the second is kept, giving ..\..\b. A bare share keeps its closing
    // backslash, while a bare drive gains none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\A\\\\B\\.\\c\\", "c:\\a\\b\\c"},
        {"C:/x/../../y", "c:\\y"},
        {"..\\a\\..\\..\\b", "..\\..\\b"},
        {"\\\\Server\\Share\\Dir\\..", "\\\\server\\share\\"},
        {"relative/./dir/", "relative\\dir"},
        {"C:", "c:"},
        {"./", "."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normal_game_dir(in), out) << in;
}

TEST(SessionResumeTarget, BoundsOfEveryField) {
    const Json good{{"pid", 4321}, {"created", 1.7e9}, {"name", "game.exe"}, {"exe", "C:\\g\\game.exe"}, {"user", USER}};
    EXPECT_TRUE(valid_target(good));
    struct Case {
        const char* field;
        Json value;
        bool valid;
    };
    // Types count as much as values: pid must be an integer, so 12.0 and true fail, while created
    // takes an integer or a finite positive double. The name limit of 32768 is inclusive. The
    // embedded NUL needs the explicit length 9, since a plain literal would end at "ga" and pass.
    // An instance is null or 64 characters, and uppercase is refused.
    const std::vector<Case> cases = {
        {"pid", true, false},
        {"pid", 0, false},
        {"pid", -4, false},
        {"pid", 12.0, false},
        {"pid", "12", false},
        {"created", std::numeric_limits<double>::infinity(), false},
        {"created", std::nan(""), false},
        {"created", 0, false},
        {"created", false, false},
        {"created", 1700000000, true},
        {"name", std::string(32769, 'a'), false},
        {"name", std::string(32768, 'a'), true},
        {"name", "", false},
        {"name", std::string("ga\0me.exe", 9), false},
        {"exe", 5, false},
        {"user", nullptr, false},
        {"instance", nullptr, true},
        {"instance", std::string(64, 'a'), true},
        {"instance", std::string(64, 'A'), false},
        {"instance", std::string(63, 'a'), false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps exactly one field different from the valid target, so a
        // refusal can be blamed on that field.
        Json t = good;
        t[c.field] = c.value;
        EXPECT_EQ(valid_target(t), c.valid) << c.field << " = " << c.value.dump();
    }
    // The instance is left out of this list because it may be missing, as it is in the valid
    // target above.
    for (const char* field : {"pid", "created", "name", "exe", "user"}) {
        Json t = good;
        t.erase(field);
        EXPECT_FALSE(valid_target(t)) << "without " << field;
    }
    EXPECT_FALSE(valid_target(Json::array()));
}

TEST(SessionResumeCapture, JavaTargetsTakeTheirInstanceOthersNone) {
    const ProcessFacts live = java_with({"--gameDir", "D:\\mc"});
    int opened = 0;
    // Stands in for opening a live process: pid 10 answers and any other pid is gone. The counter
    // shows which captures needed to open one.
    const ProcessOpener open = [&](std::uint32_t pid) -> std::optional<ProcessFacts> {
        ++opened;
        if (pid == 10) return live;
        return std::nullopt;
    };
    // The mixed-case JavaW.exe must still be recognised as Java, and the command is an extra field
    // that capture has to drop.
    const Json base{{"pid", 10}, {"created", 1.5}, {"name", "JavaW.exe"}, {"exe", JAVAW}, {"user", USER},
                    {"command", "secret --accessToken xyz"}};
    const Json saved = capture(base, open);
    EXPECT_EQ(saved["instance"], *instance_digest(live));
    EXPECT_FALSE(saved.contains("command"));  // only the identity is kept
    // An instance already in the input wins over the live one and saves opening the process.
    Json own = base;
    own["instance"] = std::string(64, 'b');
    EXPECT_EQ(capture(own, open)["instance"], std::string(64, 'b'));
    // A Java process that is gone still yields a target, with a null instance. That differs from
    // the non-Java case below, where the key is absent.
    Json gone = base;
    gone["pid"] = 11;
    EXPECT_TRUE(capture(gone, open)["instance"].is_null());
    Json game = base;
    game["name"] = "game.exe";
    EXPECT_FALSE(capture(game, open).contains("instance"));
    Json partial = base;
    partial.erase("user");
    EXPECT_THROW(capture(partial, open), AdjustmentError);
    // The first capture and the one for pid 11 make the two. The target without a user is Java
    // too, yet it adds nothing, so it must be refused before any process is opened.
    EXPECT_EQ(opened, 2);  // only Java targets without their own instance are opened
}

TEST_F(SessionResumeTest, TwoCopiesOfOneGameFindNothingUntilOneRemains) {
    const std::string exe = "C:\\Games\\Game\\game.exe";
    machine->put_process(process(5001, exe, "\"" + exe + "\""));
    machine->put_process(process(5002, exe, "\"" + exe + "\""));
    const Json target = target_of(4000, exe);
    // Both copies match equally well, and picking one could adjust the wrong process, so an
    // ambiguous match counts as no match.
    EXPECT_FALSE(find(*machine, target));
    machine->remove_process(5001);
    const auto found = find(*machine, target);
    ASSERT_TRUE(found);
    // The result describes the process found, not the saved one: pid and creation time are those
    // of 5002, while path and user equal the target's.
    EXPECT_EQ((*found)["pid"], 5002);
    EXPECT_EQ((*found)["created"], created_seconds(CREATED + 5002));
    EXPECT_EQ((*found)["exe"], exe);
    EXPECT_EQ((*found)["user"], USER);
}

TEST_F(SessionResumeTest, NameIgnoresCaseButPathAndUserMustBeExact) {
    const std::string exe = "C:\\Games\\Game\\game.exe";
    machine->put_process(process(5003, "C:\\Games\\Game\\GAME.EXE", "x"));        // other path case
    machine->put_process(process(5004, exe, "x", "DESKTOP-GAMER\\outro"));          // other user
    EXPECT_FALSE(find(*machine, target_of(4000, exe)));
    Json upper = target_of(4000, exe);
    upper["name"] = "Game.EXE";
    // The two near misses are still running, so finding 5005 also shows that they do not count as
    // further copies.
    machine->put_process(process(5005, exe, "x"));
    const auto found = find(*machine, upper);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["pid"], 5005);
}

TEST_F(SessionResumeTest, JavaInstancesAreToldApartByGameDirectory) {
    // Both share executable and user, so only the directory separates them. The first is quoted on
    // its command line; the second, C:/MC/Two/, normalises to c:\mc\two, the spelling digested
    // below.
    machine->put_process(process(6001, JAVAW, "\"" + JAVAW + "\" -cp x --gameDir \"C:\\mc\\one\" --username a"));
    machine->put_process(process(6002, JAVAW, "\"" + JAVAW + "\" --gameDir=C:/MC/Two/ --accessToken b"));
    const auto two = instance_digest(java_with({"--gameDir", "c:\\mc\\two"}));
    const auto found = find(*machine, target_of(4000, JAVAW, *two));
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["pid"], 6002);
    EXPECT_EQ((*found)["instance"], *two);
    // Saved without its instance: never found, whichever instances run.
    EXPECT_FALSE(find(*machine, target_of(4000, JAVAW)));
    // A null instance, as capture leaves for a vanished process, is treated like a missing one.
    Json null_instance = target_of(4000, JAVAW);
    null_instance["instance"] = nullptr;
    EXPECT_FALSE(find(*machine, null_instance));
    EXPECT_FALSE(find(*machine, target_of(4000, JAVAW, std::string(64, 'c'))));
}

TEST_F(SessionResumeTest, AnInvalidTargetIsRefused) {
    Json bad = target_of(4000, "C:\\g.exe");
    bad["pid"] = true;
    try {
        (void)find(*machine, bad);
        // Reached only if find returns; the try block is there so that the message can be
        // compared, not just the exception type.
        FAIL() << "accepted";
    } catch (const AdjustmentError& e) {
        EXPECT_STREQ(e.what(), INVALID_TARGET);
    }
}

TEST(SessionResumeSearch, StopsAtTheProcessBound) {
    // Time never advances, so only the process bound can end this search.
    struct StillClock final : platform::Clock {
        double monotonic() override { return 0; }
        std::chrono::system_clock::time_point utc_now() override { return {}; }
    } clock;
    std::size_t asked = 0;
    std::size_t opened = 0;
    ProcessSource source;
    source.list = [&](std::size_t max) {
        asked = max;
        std::vector<platform::ProcessEntry> all(3000, platform::ProcessEntry{1, "game.exe", 0});
        // Pids follow list order from 1, which puts the single match, pid 2500, at index 2499 and
        // beyond the bound.
        for (std::size_t i = 0; i < all.size(); ++i) all[i].pid = static_cast<std::uint32_t>(i + 1);
        return all;  // more than asked for: the search still stops at its bound
    };
    source.open = [&](std::uint32_t pid) -> std::optional<ProcessFacts> {
        ++opened;
        ProcessFacts f;
        f.pid = pid;
        f.created = 1;
        f.exe = pid == 2500 ? "C:\\game.exe" : "C:\\other\\game.exe";
        f.user = USER;
        return f;
    };
    const Json target{{"pid", 1}, {"created", 1.0}, {"name", "game.exe"}, {"exe", "C:\\game.exe"}, {"user", USER}};
    EXPECT_FALSE(find(target, source, clock));  // the match lies past the 2,048th process
    EXPECT_EQ(asked, MAX_PROCESSES);
    EXPECT_EQ(opened, MAX_PROCESSES);
}

TEST(SessionResumeSearch, StopsWhenItsTimeIsUp) {
    struct SteppingClock final : platform::Clock {
        double now = 0;
        // Each reading moves time on by 0.3 s, so the expected number of opens depends on how
        // often find reads the clock; an extra reading there would change it.
        double monotonic() override { return now += 0.3; }
        std::chrono::system_clock::time_point utc_now() override { return {}; }
    } clock;
    std::size_t opened = 0;
    ProcessSource source;
    source.list = [](std::size_t) { return std::vector<platform::ProcessEntry>(10, platform::ProcessEntry{7, "game.exe", 0}); };
    source.open = [&](std::uint32_t) -> std::optional<ProcessFacts> {
        ++opened;
        // A process that vanishes between listing and opening is skipped without an error, and the
        // search goes on to the next of the ten.
        return std::nullopt;  // vanished
    };
    const Json target{{"pid", 1}, {"created", 1.0}, {"name", "game.exe"}, {"exe", "C:\\game.exe"}, {"user", USER}};
    EXPECT_FALSE(find(target, source, clock));
    EXPECT_EQ(opened, 3u);  // 0.6, 0.9, then 1.2 s: the budget is gone
}

TEST_F(SessionResumeTest, ResumeFilesAreReadWholeOrRefused) {
    const std::string path = "C:\\Users\\jogador\\AppData\\Local\\Velqora\\game_session_resume.json";
    // A missing file is the normal case of nothing saved and gives an empty result, whereas a file
    // that exists but is malformed throws.
    EXPECT_FALSE(load(*machine, path));
    const Json target = target_of(4000, "C:\\g\\game.exe");
    const Json good{{"version", 1}, {"enabled", true}, {"target", target}, {"flags", {{"timer", true}}}};
    const auto write = [&](const std::string& text) {
        machine->fs().create_directories(platform::path::parent(path));
        storage::atomic_write_bytes(*machine, path, text, 1u << 20);
    };
    write(good.dump());
    EXPECT_EQ(load(*machine, path), good);  // returned whole, the writer's fields included
    std::vector<std::string> refused;
    // The version must be the integer 1: 1.0 and true are refused although they compare equal to 1
    // in C++. An empty target object fails for lack of its fields.
    for (const auto& [field, value] : std::vector<std::pair<std::string, Json>>{
             {"version", 2}, {"version", 1.0}, {"version", true}, {"enabled", 1}, {"target", Json::object()}}) {
        Json bad = good;
        bad[field] = value;
        refused.push_back(bad.dump());
    }
    Json no_target = good;
    no_target.erase("target");
    refused.push_back(no_target.dump());
    refused.push_back("[1]");
    refused.push_back("null");
    // A repeated key is refused even when both values agree, rather than letting one silently win.
    refused.push_back("{\"version\": 1, \"version\": 1}");
    // Trailing spaces are valid JSON, so this text can only be refused for its size, which exceeds
    // MAX_FILE_BYTES by the length of the good document.
    refused.push_back(good.dump() + std::string(MAX_FILE_BYTES, ' '));
    for (const auto& text : refused) {
        write(text);
        try {
            (void)load(*machine, path);
            // ADD_FAILURE does not leave the test, so the remaining texts are still tried; the cut
            // to 80 characters keeps the padded one out of the log.
            ADD_FAILURE() << "accepted " << text.substr(0, 80);
        } catch (const AdjustmentError& e) {
            EXPECT_STREQ(e.what(), INVALID_FILE);
        }
    }
}

}  // namespace
}  // namespace velqora::services::session_resume
