/*
 * Checks the record a program keeps of the helper processes it has running, so that a later start
 * can stop those left by an owner that died. Registering a helper writes its identity into a JSON
 * file named after the owner's process id and creation time; unregistering takes the entry out and
 * removes the file with the last one. cancel_owned reads such a file, compares each record with
 * the process now holding that id, and stops it only if they agree. Since the files are the shared
 * state, several tracker objects, threads and processes work on the same folder. The digest tests
 * fix the formats that this comparison relies on.
 */
#include "velqora/services/shell/writer_tracking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "runner_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/platform/sim/proc_info.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::testing {
namespace {

using services::ProcessFacts;
using services::WriterToken;
using services::WriterTracking;
namespace detail = services::writer_tracking_detail;

const std::string LIMIT = "Limite dos auxiliares atingido; aguarde as operações em andamento.";

// Reads in binary so that the tests compare exact bytes. A file that cannot be opened gives an
// empty string, not an error.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content. It bypasses the tracker, which is how the tests plant damaged or
// foreign records.
void write_all(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// ---- the digest and its JSON form, against Python's json and hashlib ----

TEST(WriterDigest, Sha256MatchesKnownDigestsAcrossPaddingBoundaries) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // SHA-256 adds one marker byte and an eight-byte length, then fills up to blocks of 64. 55
    // bytes is the longest message that fits one block (55 + 1 + 8 = 64), 56 needs a second, and
    // 119 fills two exactly. 63 and 64 lie on either side of a full block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::sha256_hex(c.message), c.digest) << c.message.size() << " bytes";
}

TEST(WriterDigest, CommandLineDigestIsTakenOfPythonsCompactAsciiJson) {
    struct Case {
        std::vector<std::string> arguments;
        const char* json;
        const char* digest;
    };
    const Case cases[] = {
        {{POWERSHELL, "-NoProfile", "-NonInteractive", "-EncodedCommand", "SQBFAFgA"},
         R"(["C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe","-NoProfile","-NonInteractive","-EncodedCommand","SQBFAFgA"])",
         "9b599f553ec21596b6fcab2e209f9ce2be81ae3f91ca2fb606733e74843c168a"},
        {{"C:\\Usuários\\João\\powershell.exe", "ação 日本 😀", "tab\there", "quote\"back\\", "\x7f", "\x01", "/", ""},
         R"(["C:\\Usu\u00e1rios\\Jo\u00e3o\\powershell.exe","a\u00e7\u00e3o \u65e5\u672c \ud83d\ude00","tab\there","quote\"back\\","\u007f","\u0001","/",""])",
         "8f53085f151b0710a340e5fc0edc3f9624a616597646379c81a3ca7f1ae68999"},
        {{}, "[]", "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::ascii_json_array(c.arguments), c.json);
        // The fingerprint is the SHA-256 of the JSON text checked in the line above. A change in
        // escaping or spacing would change it and make existing records stop matching their
        // processes.
        EXPECT_EQ(WriterTracking::fingerprint(c.arguments), c.digest);
    }
    // Bytes that are not UTF-8 count as the replacement character, as the system converts them.
    EXPECT_EQ(detail::ascii_json_array({std::string("a\xff", 2)}), R"(["a\ufffd"])");
}

TEST(WriterFiles, NameCarriesTheOwnerAndItsCreationInWholeMicroseconds) {
    EXPECT_EQ(WriterTracking::file_for(4242, 1724703277.0), "writers-4242-1724703277000000.json");
    // Python: int(1724703277.1234567 * 1_000_000)
    EXPECT_EQ(WriterTracking::file_for(7, 1724703277.1234567), "writers-7-1724703277123456.json");
    // Two processes that pass the time as text agree on the name.
    const double created = services::created_seconds(SOME_FILETIME);
    const auto again = services::parse_created(services::format_created(created));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(WriterTracking::file_for(7, *again), WriterTracking::file_for(7, created));
    // A time parsed from a malformed argument names the unknown-time file instead of overflowing.
    EXPECT_EQ(WriterTracking::file_for(7, 1e300), "writers-7-0.json");
    EXPECT_EQ(WriterTracking::file_for(7, -1e300), "writers-7-0.json");
}

TEST(WriterFiles, OnlyTheListedHelpersMayBeRecorded) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool recorded;
    };
    // Names match in any case but must be complete, with the extension. The driver worker is
    // accepted for its argument "--driver-worker", which has to be exactly that word:
    // "--driver-worker=1" does not count.
    const Case cases[] = {
        {"powershell.exe", {}, true},   {"PowerShell.EXE", {}, true},   {"powercfg.exe", {}, true},
        {"bcdedit.exe", {}, true},      {"NETSH.exe", {}, true},        {"sc.exe", {}, true},
        {"schtasks.exe", {}, false},    {"reg.exe", {}, false},         {"ping.exe", {}, false},
        {"pwsh.exe", {}, false},        {"powershell", {}, false},      {"Velqora-Driver.exe", {"x", "--driver-worker"}, true},
        {"Velqora.exe", {"--driver-worker=1"}, false},                  {"cs2.exe", {}, false},
    };
    for (const auto& c : cases) {
        ProcessFacts f;
        f.name = c.name;
        f.arguments = c.arguments;
        EXPECT_EQ(WriterTracking::may_record(f), c.recorded) << c.name;
    }
}

// ---- register and unregister ----

class WriterTrackingTest : public RunnerMachine {
protected:
    WriterTracking tracking() { return WriterTracking(machine(), data_); }
    // The file of the test process itself, because register_helper files its records under the
    // process that calls it.
    std::string own_file() {
        auto& p = machine().processes();
        return tracking().path_for(p.own_pid(), services::created_seconds(p.own_creation_time()));
    }
    Json records() { return Json::parse(read_all(own_file())); }
};

TEST_F(WriterTrackingTest, HelperIsRecordedWithExactlyItsFiveFactsAndRemovedAgain) {
    machine().put_process(powershell(5004));
    auto t = tracking();
    const auto token = t.register_helper(5004);
    // The token is read right below, so the test cannot go on without one.
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->file, own_file());
    const Json list = records();
    ASSERT_EQ(list.size(), 1u);
    const Json& r = list[0];
    // The number of fields matters as much as their values: when the file is read back, a record
    // with a sixth field is refused.
    EXPECT_EQ(r.size(), 5u);
    EXPECT_EQ(r["pid"], 5004);
    EXPECT_TRUE(r["created"].is_number_float());
    // Compared without tolerance, because a creation time that differs by a microsecond is later
    // taken for another process.
    EXPECT_EQ(r["created"].get<double>(), services::created_seconds(SOME_FILETIME));
    EXPECT_EQ(r["exe"], POWERSHELL);
    EXPECT_EQ(r["user"], "DESKTOP-7Q4M2KJ\\Lucas");
    // The record holds the digest of the arguments and not the arguments themselves, which is
    // enough to recognise the command line.
    EXPECT_EQ(r["command"], WriterTracking::fingerprint({POWERSHELL, "-NoProfile", "-Command", "Get-Date"}));
    t.unregister(token);
    EXPECT_FALSE(exists(own_file())) << "the last record takes its file with it";
    t.unregister(token);  // twice, or for nothing: no harm
    t.unregister(std::nullopt);
}

TEST_F(WriterTrackingTest, ProcessesThatNeedNoRecordGiveNothingBack) {
    machine().put_process(listed(5008, "C:\\Windows\\System32\\schtasks.exe", "schtasks /query"));
    auto t = tracking();
    // Two harmless cases give no token and raise nothing: a program outside the list, and a
    // process that is already gone. A listed helper whose identity cannot be read is an error
    // instead, as the next test shows.
    EXPECT_FALSE(t.register_helper(5008).has_value()) << "not one of the helpers";
    EXPECT_FALSE(t.register_helper(5012).has_value()) << "already ended";
    EXPECT_FALSE(exists(own_file()));
}

TEST_F(WriterTrackingTest, HelperWhoseIdentityCannotBeReadIsRefused) {
    // The system keeps the account of this one from us.
    machine().put_process(listed(5016, POWERSHELL, "powershell", SOME_FILETIME, ""));
    auto t = tracking();
    // The helper is running and is on the list but its account is unknown. A record without the
    // account could not be matched later, so registering fails instead of writing part of one.
    try {
        t.register_helper(5016);
        FAIL() << "recorded without an identity";
    } catch (const AdjustmentError& e) {
        EXPECT_STREQ(e.what(), "Identidade do auxiliar nativo não confirmada; operação não será anunciada como concluída.");
    }
    EXPECT_FALSE(exists(own_file()));
}

TEST_F(WriterTrackingTest, DamagedRecordFileRefusesNewRecordsAndIsKept) {
    machine().put_process(powershell(5020));
    // The last two would pass a lenient reader: a byte order mark before a valid list, and a key
    // given twice, where one value would silently win.
    const std::string damaged[] = {"{not json", "[1,", "\xef\xbb\xbf[]", R"([{"pid":1,"pid":2}])"};
    for (const auto& text : damaged) {
        write_all(own_file(), text);
        try {
            tracking().register_helper(5020);
            FAIL() << text;
        } catch (const AdjustmentError& e) {
            EXPECT_STREQ(e.what(), "Registro dos auxiliares inválido; preserve os originais.");
        }
        // The refusal must leave the file byte for byte as it was, since it may be the only trace
        // of helpers still running.
        EXPECT_EQ(read_all(own_file()), text);
    }
    // A file that is JSON but no list is full as far as the record is concerned.
    write_all(own_file(), "{}");
    try {
        tracking().register_helper(5020);
        FAIL();
    } catch (const AdjustmentError& e) {
        EXPECT_EQ(e.what(), LIMIT);
    }
}

TEST_F(WriterTrackingTest, The129thHelperIsRefused) {
    std::vector<Json> helpers;
    // The ids advance by 4 and the creation times by one tick, so no two helpers share an
    // identity.
    for (std::uint32_t i = 0; i < 129; ++i) helpers.push_back(powershell(20000 + 4 * i, SOME_FILETIME + i));
    put_processes(helpers);
    auto t = tracking();
    // 128 records is the most a file takes, so each of these has to succeed for the next one to be
    // the first refused.
    for (std::uint32_t i = 0; i < 128; ++i) ASSERT_TRUE(t.register_helper(20000 + 4 * i).has_value()) << i;
    const std::string before = read_all(own_file());
    try {
        t.register_helper(20000 + 4 * 128);
        FAIL() << "a 129th record";
    } catch (const AdjustmentError& e) {
        EXPECT_EQ(e.what(), LIMIT);
    }
    EXPECT_EQ(read_all(own_file()), before);
    // A full record must still fit the size limit that applies when the file is read. Otherwise a
    // full file could be written but never used to stop its helpers.
    EXPECT_LE(before.size(), services::MAX_HELPER_FILE_BYTES);
}

TEST_F(WriterTrackingTest, HelperRunWhileTheRecordIsFullIsEndedBeforeItDoesAnything) {
    std::vector<Json> helpers;
    for (std::uint32_t i = 0; i < 128; ++i) helpers.push_back(powershell(20000 + 4 * i, SOME_FILETIME + i));
    put_processes(helpers);
    auto t = tracking();
    for (std::uint32_t i = 0; i < 128; ++i) ASSERT_TRUE(t.register_helper(20000 + 4 * i).has_value());
    int ran = 0;
    std::uint32_t child = 0;
    // The body only counts. The process is started before it can be recorded, so the count shows
    // that it is ended before its work begins when the record has no room.
    machine().add_tool("powershell.exe", [&](platform::sim::SimContext&, const platform::SpawnRequest&) {
        ++ran;
        return platform::SpawnResult{};
    });
    try {
        (void)services::winutil::run_command(machine(), t, {POWERSHELL, "-NoProfile", "-Command", "Set-Item x"}, 10);
        FAIL() << "ran unrecorded";
    } catch (const AdjustmentError& e) {
        EXPECT_EQ(e.what(), LIMIT);
    }
    EXPECT_EQ(ran, 0) << "the helper did its work without a record";
    // Nothing of the refused helper is left running on the machine.
    const Json state = machine().read_state();
    // Looks for a simulated program still listed on the machine. The id stays 0 if there is none,
    // which is what the check after the loop expects.
    for (const auto& p : state["processes"]) {
        if (p.value("simulated_program", false)) child = p.value("pid", 0u);
    }
    EXPECT_EQ(child, 0u);
    // The refusal neither added a record nor pushed out one of the 128 already there.
    EXPECT_EQ(records().size(), 128u);
}

TEST_F(WriterTrackingTest, AccentedAccountAndPathRoundTripAndStillMatch) {
    const std::string exe = "C:\\Usuários\\João\\Ferramentas\\powershell.exe";
    machine().put_process(listed(6004, exe, "\"" + exe + "\" -File \"C:\\Usuários\\João\\ação.ps1\"", SOME_FILETIME,
                                 "DESKTOP-7Q4M2KJ\\João"));
    auto t = tracking();
    ASSERT_TRUE(t.register_helper(6004).has_value());
    EXPECT_EQ(records()[0]["user"], "DESKTOP-7Q4M2KJ\\João");
    // The file keeps accented text as plain UTF-8, unlike the JSON under the fingerprint, which
    // escapes everything outside ASCII. The two forms serve different purposes and must not be
    // mixed up.
    EXPECT_NE(read_all(own_file()).find("João"), std::string::npos) << "written as itself";
    auto& p = machine().processes();
    // The owner given here is the test process itself. Stopping the helper proves that account,
    // path and command line still compare equal after being written and read back.
    const auto stopped = t.cancel_owned(p.own_pid(), services::created_seconds(p.own_creation_time()));
    EXPECT_EQ(stopped, std::vector<std::uint32_t>{6004});
    EXPECT_FALSE(listed_now(6004));
}

TEST_F(WriterTrackingTest, ManyThreadsLoseNoRecordAndLeaveNoStaleOne) {
    constexpr std::uint32_t THREADS = 8;
    constexpr std::uint32_t EACH = 6;
    std::vector<Json> helpers;
    for (std::uint32_t t = 0; t < THREADS; ++t) {
        // The index t * EACH + i gives each thread its own ids: thread 0 has 30000 to 30020,
        // thread 1 starts at 30024, and the last id is 30188.
        for (std::uint32_t i = 0; i < EACH; ++i) helpers.push_back(powershell(30000 + 4 * (t * EACH + i), SOME_FILETIME + i));
    }
    put_processes(helpers);
    std::vector<std::vector<WriterToken>> kept(THREADS);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (std::uint32_t t = 0; t < THREADS; ++t) {
        threads.push_back(logging::start_thread("velqora-test-writers", [&, t] {
            // Each thread has its own tracker over the same folder, so a lock inside one object
            // would not be enough to keep the shared file whole.
            WriterTracking tracking(machine(), data_);
            for (int round = 0; round < 2; ++round) {
                std::vector<std::optional<WriterToken>> tokens;
                for (std::uint32_t i = 0; i < EACH; ++i) tokens.push_back(tracking.register_helper(30000 + 4 * (t * EACH + i)));
                // Every second one ends; the others stay until the last round has been checked.
                for (std::uint32_t i = 0; i < EACH; ++i) {
                    if (!tokens[i]) ++failures;
                    // In the first round all tokens are given back. In the second only those with
                    // even i are, so helpers 1, 3 and 5 of each thread stay recorded.
                    if (i % 2 == 0 || round < 1) {
                        tracking.unregister(tokens[i]);
                    } else if (tokens[i]) {
                        // Each thread appends only to its own list, and the outer vector already
                        // has its full size, so this needs no lock.
                        kept[t].push_back(*tokens[i]);
                    }
                }
            }
        }));
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<std::uint32_t> expected, found;
    for (const auto& list : kept) {
        for (const auto& token : list) expected.insert(token.pid);
    }
    for (const auto& r : records()) found.insert(r["pid"].get<std::uint32_t>());
    // Comparing whole sets finds both faults at once: a record lost to another thread's write, and
    // one that came back after being removed.
    EXPECT_EQ(found, expected);
    // Half of the helpers stay: 8 × 6 / 2 = 24.
    EXPECT_EQ(expected.size(), THREADS * EACH / 2);
    auto t = tracking();
    for (const auto& list : kept) {
        for (const auto& token : list) t.unregister(token);
    }
    EXPECT_FALSE(exists(own_file()));
}

// An owner killed (SIGKILL) while four of its helpers run at once: its record holds every one,
// and the next start stops exactly those.
TEST_F(WriterTrackingTest, AKilledOwnerLeavesEveryConcurrentHelperInItsRecord) {
    constexpr int HELPERS = 4;
    const std::string started = temp_.path() + "/started-";
    // The owner has to be a real process of its own, because the test ends it without giving it a
    // chance to tidy up.
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        // The child opens the same machine folder through a platform object of its own, and both
        // processes then see the same state.
        auto own = platform::sim::SimPlatform::open(temp_.path() + "/machine");
        std::atomic<int> count{0};
        // Each helper leaves a numbered marker and then never returns. The markers tell the parent
        // that all four are inside their work at the same time.
        own->add_tool("powercfg.exe", [&](platform::sim::SimContext&, const platform::SpawnRequest&) {
            write_all(started + std::to_string(count++), "x");
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            return platform::SpawnResult{};
        });
        WriterTracking tracking(*own, data_);
        const std::string powercfg = services::winutil::system32_exe(*own, "powercfg.exe");
        std::vector<std::thread> helpers;
        for (int i = 0; i < HELPERS; ++i) {
            // Exceptions are swallowed inside the thread, because one that escaped a std::thread
            // would terminate the owner before the test kills it.
            helpers.push_back(std::thread([&] {
                try {
                    (void)services::winutil::run_command(*own, tracking, {powercfg, "/list"}, 600);
                } catch (...) {
                }
            }));
        }
        // The helpers do not return by themselves, so the owner normally waits here until it is
        // killed. Should the runs fail, the exit after this line keeps the child from continuing
        // into the parent's part of the test.
        for (auto& h : helpers) h.join();
        ::_exit(0);
    }
    const auto all_started = [&]() {
        for (int i = 0; i < HELPERS; ++i) {
            if (!exists(started + std::to_string(i))) return false;
        }
        return true;
    };
    // Waits up to 1500 × 20 ms = 30 seconds and goes on as soon as the markers are there.
    for (int i = 0; i < 1500 && !all_started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(all_started());
    // The identity must be read while the owner is alive. Its creation time is part of the file
    // name and could not be asked of a dead process.
    const auto identity = machine().processes().identity(static_cast<std::uint32_t>(owner));
    ASSERT_TRUE(identity.has_value());
    const double created = services::created_seconds(identity->creation_time);
    // SIGKILL cannot be caught, so nothing in the owner gets to unregister its helpers. The wait
    // after it makes sure that the owner is really gone before its record is examined.
    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ::waitpid(owner, nullptr, 0);

    const std::string file = tracking().path_for(static_cast<std::uint32_t>(owner), created);
    ASSERT_TRUE(exists(file));
    const Json recorded = Json::parse(read_all(file));
    ASSERT_EQ(recorded.size(), static_cast<std::size_t>(HELPERS));
    std::set<std::uint32_t> pids;
    for (const auto& r : recorded) {
        pids.insert(r["pid"].get<std::uint32_t>());
        EXPECT_TRUE(listed_now(r["pid"].get<std::uint32_t>())) << "the killed owner's helper still runs";
    }
    // A set drops duplicates, so this size shows that the four records name four different
    // processes.
    EXPECT_EQ(pids.size(), static_cast<std::size_t>(HELPERS));
    // Here the test process plays the next start: it knows the former owner only by process id and
    // creation time.
    const auto stopped = tracking().cancel_owned(static_cast<std::uint32_t>(owner), created);
    EXPECT_EQ(std::set<std::uint32_t>(stopped.begin(), stopped.end()), pids);
    for (const auto pid : pids) EXPECT_FALSE(listed_now(pid));
    EXPECT_FALSE(exists(file));
}

// ---- cancel_owned ----

class CancelOwnedTest : public WriterTrackingTest {
protected:
    // An invented owner; it only has to name a file. The time gives
    // writers-4321-1724703000250000.json, and its fraction .25 is exact in binary.
    static constexpr std::uint32_t OWNER = 4321;
    static constexpr double OWNER_CREATED = 1724703000.25;
    std::string owner_file() { return tracking().path_for(OWNER, OWNER_CREATED); }
    // The record the owner made of helper `pid` while it ran.
    Json record_of(std::uint32_t pid) {
        // Reads the facts the same way for every record, so an unmodified one matches its process.
        // Tests then change one field to see the effect. The process has to be on the machine when
        // this is called.
        const auto facts = services::process_identity(machine(), pid);
        EXPECT_TRUE(facts.has_value());
        Json r = Json::object();
        r["pid"] = pid;
        r["created"] = facts->created;
        r["exe"] = facts->exe;
        r["user"] = facts->user;
        r["command"] = WriterTracking::fingerprint(facts->arguments);
        return r;
    }
    void write_records(const Json& list) { write_all(owner_file(), jsonutil::dump_state(list)); }
    // Gives the sentence of the failure, or an empty string when cancel_owned went through.
    std::string cancel_error() {
        try {
            tracking().cancel_owned(OWNER, OWNER_CREATED);
        } catch (const AdjustmentError& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(CancelOwnedTest, StopsTheRecordedHelpersThatStillAreThemAndDeletesTheFile) {
    machine().put_process(powershell(7004));
    machine().put_process(listed(7008, "C:\\Windows\\System32\\powercfg.exe", "powercfg /setactive x"));
    machine().put_process(listed(7012, "C:\\Program Files\\Velqora\\Velqora-Driver.exe",
                                 "\"C:\\Program Files\\Velqora\\Velqora-Driver.exe\" --driver-worker"));
    write_records(Json::array({record_of(7004), record_of(7008), record_of(7012)}));
    // Gone by itself in the meantime: nothing to stop.
    machine().put_process(powershell(7016));
    // The record has to be made before the process is removed, since its facts are read from the
    // running process.
    Json gone = record_of(7016);
    machine().remove_process(7016);
    write_records(Json::array({record_of(7004), record_of(7008), gone, record_of(7012)}));

    const auto stopped = tracking().cancel_owned(OWNER, OWNER_CREATED);
    // The ids come back in the order of the records, and only for processes that were stopped; the
    // one that had ended by itself is not among them.
    EXPECT_EQ(stopped, (std::vector<std::uint32_t>{7004, 7008, 7012}));
    EXPECT_FALSE(listed_now(7004) || listed_now(7008) || listed_now(7012));
    EXPECT_FALSE(exists(owner_file()));
    EXPECT_TRUE(tracking().cancel_owned(OWNER, OWNER_CREATED).empty()) << "no file: nothing to do";
}

TEST_F(CancelOwnedTest, ReusedIdsAndChangedFactsAreNeverStopped) {
    machine().put_process(powershell(7104));
    machine().put_process(powershell(7108));
    machine().put_process(powershell(7112));
    machine().put_process(powershell(7116));
    // Each record departs from its process in a single fact, so each comparison is tested alone:
    // creation time, program path, account and command line.
    Json reused = record_of(7104);
    Json other_exe = record_of(7108);
    Json other_user = record_of(7112);
    Json other_command = record_of(7116);
    // One microsecond is enough to make it another process. The change survives in a double, whose
    // steps at this size are about a quarter of a microsecond.
    reused["created"] = reused["created"].get<double>() - 1e-6;  // another process took the id
    other_exe["exe"] = "C:\\Windows\\SysWOW64\\WindowsPowerShell\\v1.0\\powershell.exe";
    other_user["user"] = "DESKTOP-7Q4M2KJ\\Outro";
    other_command["command"] = WriterTracking::fingerprint({POWERSHELL});
    write_records(Json::array({reused, other_exe, other_user, other_command}));
    EXPECT_TRUE(tracking().cancel_owned(OWNER, OWNER_CREATED).empty());
    EXPECT_TRUE(listed_now(7104) && listed_now(7108) && listed_now(7112) && listed_now(7116));
    // The file goes although nothing was stopped: none of its records describes a living helper
    // any more, so there is nothing left to retry.
    EXPECT_FALSE(exists(owner_file()));
}

TEST_F(CancelOwnedTest, ARecordedProcessThatIsNoHelperIsLeftAlone) {
    machine().put_process(listed(7204, "C:\\Program Files (x86)\\Steam\\steam.exe", "steam.exe"));
    // The record agrees with the process in every fact, yet the program is not on the helper list.
    // A matching record alone is therefore not enough to stop a process.
    write_records(Json::array({record_of(7204)}));
    EXPECT_TRUE(tracking().cancel_owned(OWNER, OWNER_CREATED).empty());
    EXPECT_TRUE(listed_now(7204));
}

TEST_F(CancelOwnedTest, HelperThatDoesNotEndInTimeFailsAndKeepsTheFile) {
    Json stubborn = powershell(7304);
    // The request to end is accepted but the process stays listed. The file must remain so that a
    // later start can try again.
    stubborn["ignores_terminate"] = true;
    machine().put_process(stubborn);
    write_records(Json::array({record_of(7304)}));
    EXPECT_EQ(cancel_error(), "Auxiliar de escrita ainda está encerrando. Originais preservados; restauração será retomada.");
    EXPECT_TRUE(exists(owner_file()));
    EXPECT_TRUE(listed_now(7304));
}

TEST_F(CancelOwnedTest, RefusedTerminationFailsAndKeepsTheFile) {
    Json guarded = powershell(7404);
    // Here the request to end is itself turned down, which gives a different sentence from a
    // helper that is merely slow to go.
    guarded["protected"] = true;
    machine().put_process(guarded);
    write_records(Json::array({record_of(7404)}));
    EXPECT_EQ(cancel_error(), "Windows não confirmou o encerramento de um auxiliar de escrita; confira Restauração.");
    EXPECT_TRUE(exists(owner_file()));
}

TEST_F(CancelOwnedTest, UntrustworthyFilesStopNothingAndStay) {
    machine().put_process(powershell(7504));
    const Json good = record_of(7504);
    Json sixth = good;
    sixth["extra"] = 1;
    Json bool_created = good;
    // A reader that converts types would take true as the number 1, so the kind of the value has
    // to be checked before its size.
    bool_created["created"] = true;
    Json zero_pid = good;
    zero_pid["pid"] = 0;
    Json fraction_pid = good;
    // 7504.0 equals the real id in a numeric comparison. It is refused for its type, as a process
    // id has to be stored as an integer.
    fraction_pid["pid"] = 7504.0;
    Json missing = good;
    missing.erase("user");
    const std::string unchecked =
        "Auxiliares em andamento não puderam ser conferidos; restauração automática aguardará a próxima abertura.";
    struct Case {
        std::string content;
        std::string error;
    };
    Json too_many = Json::array();
    for (int i = 0; i < 129; ++i) too_many.push_back(good);
    // The error tells where the trouble lies. A list with a bad entry gives the sentence about the
    // record; a file that is no list, does not parse, holds 129 entries or is too large gives the
    // other. The last content is valid JSON for an empty list, two bytes over the size limit, so
    // size alone refuses it.
    const std::vector<Case> cases = {
        {jsonutil::dump_state(Json::array({sixth})), "Registro de auxiliar inválido."},
        {jsonutil::dump_state(Json::array({bool_created})), "Registro de auxiliar inválido."},
        {jsonutil::dump_state(Json::array({zero_pid})), "Registro de auxiliar inválido."},
        {jsonutil::dump_state(Json::array({fraction_pid})), "Registro de auxiliar inválido."},
        {jsonutil::dump_state(Json::array({missing})), "Registro de auxiliar inválido."},
        {jsonutil::dump_state(Json::array({"text"})), "Registro de auxiliar inválido."},
        {"{\"pid\": 1}", unchecked},
        {"[", unchecked},
        {jsonutil::dump_state(too_many), unchecked},
        {"[" + std::string(services::MAX_HELPER_FILE_BYTES, ' ') + "]", unchecked},
    };
    for (const auto& c : cases) {
        write_all(owner_file(), c.content);
        EXPECT_EQ(cancel_error(), c.error) << c.content.substr(0, 80);
        // After the error the file must still hold the same bytes, and the helper that most of
        // these contents describe must still be running.
        EXPECT_EQ(read_all(owner_file()), c.content);
        EXPECT_TRUE(listed_now(7504)) << "stopped on a guess";
    }
}

TEST_F(CancelOwnedTest, ABadRecordAfterAGoodOneStopsTheScanThere) {
    machine().put_process(powershell(7604));
    Json bad = record_of(7604);
    bad["sixth"] = true;
    machine().put_process(powershell(7608));
    // The valid record stands first on purpose. Records are checked and acted on one at a time, so
    // 7608 is already stopped when the bad one is met.
    write_records(Json::array({record_of(7608), bad}));
    EXPECT_EQ(cancel_error(), "Registro de auxiliar inválido.");
    EXPECT_FALSE(listed_now(7608)) << "records are taken in order";
    EXPECT_TRUE(listed_now(7604));
    // The file stays with both records in it, including that of the helper just stopped. A later
    // pass finds that process gone, which is not an error.
    EXPECT_TRUE(exists(owner_file()));
}

TEST_F(CancelOwnedTest, RealChildOfThisProcessIsStoppedForReal) {
    // A helper that is a real process (the program's own driver worker is one): recorded by its
    // real identity, stopped by it.
    platform::SpawnRequest r;
    // The shell itself loops (no child of its own), named by its argument a driver worker.
    r.executable = "/bin/sh";
    // The word after the script becomes the shell's $0. It shows in the process's arguments, where
    // the helper check looks for it, without changing what the loop does.
    r.arguments = {"-c", "while :; do :; done", "--driver-worker"};
    // Only a bound for failure: if the child is not stopped, the run ends after a minute and
    // timed_out reports it.
    r.timeout_seconds = 60;
    std::vector<std::uint32_t> stopped;
    std::optional<services::ProcessFacts> seen;
    // The callback runs while the child is alive, so recording and stopping both happen inside it.
    // The run below then returns because its child has died.
    r.on_started = [&](std::uint32_t pid) {
        seen = services::process_identity(machine(), pid);
        ASSERT_TRUE(seen.has_value());
        Json rec = record_of(pid);
        write_records(Json::array({rec}));
        stopped = tracking().cancel_owned(OWNER, OWNER_CREATED);
    };
    const auto result = machine().processes().run(r);
    EXPECT_FALSE(result.timed_out) << "the child was not stopped";
    EXPECT_EQ(stopped, std::vector<std::uint32_t>{result.pid});
    // A child ended by a signal reports 128 plus the signal number: 128 + 9 = 137 for SIGKILL.
    EXPECT_EQ(result.exit_code, 128 + 9);
}

}  // namespace
}  // namespace velqora::testing
