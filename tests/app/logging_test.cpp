/*
 * Exercises the logging layer from single record to dying process: line format, redaction and
 * escaping, size-based rotation, setup, thread names and exceptions, and native fault reports.
 * Most file tests write into a fresh temporary directory and then compare the bytes or sizes on
 * disk. Sinks, level, private prefixes and the fault log belong to the whole process, so tests
 * that change them in the parent must put them back or switch them off. Faults that would end the
 * test run happen in a forked child, and the parent judges them by the wait status and the file
 * left behind.
 */
#include "velqora/base/logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_capture.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/base/text.hpp"
#include "velqora/host/fault_hooks.hpp"
#include "velqora/app/logging_setup.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string, so it shows up as a failed expectation in
// the caller rather than as an exception here.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Directory iteration has no defined order; sorting lets callers compare the result with a literal
// list.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Counts matches that do not overlap, since the search resumes after the whole needle: "aa" occurs
// twice in "aaaa". The needle must not be empty, or the search would never advance.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Owns a new directory for the length of one test and deletes it with all its contents on
// destruction.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the XXXXXX in place with the chosen name, so this has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/velqora-logging-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form reports a failed removal in ec instead of throwing a filesystem
        // error out of a destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

// Keeps the process's logging as it was around a test that reconfigures it.
class KeepLogging {
public:
    // Holding the sink pointers keeps the earlier sinks alive while a test runs with others.
    KeepLogging() : sinks_(logging::current_sinks()), level_(logging::current_level()) {}
    ~KeepLogging() {
        logging::set_sinks(sinks_, level_);
        // Prefixes are not saved like the sinks and level: they go back to none, whatever was set
        // before the test.
        logging::set_private_prefixes({});
    }

private:
    std::vector<spdlog::sink_ptr> sinks_;
    spdlog::level::level_enum level_;
};

// The record only views its texts: callers keep them alive.
spdlog::details::log_msg message(spdlog::string_view_t logger, spdlog::level::level_enum level,
                                 spdlog::string_view_t payload) {
    // This constructor stamps the record with the current time; a test that needs a fixed moment
    // overwrites msg.time afterwards.
    return spdlog::details::log_msg(logger, level, payload);
}

// One record of exactly `bytes` bytes for logger "velqora.t" at INFO.
std::string payload_for(std::size_t bytes) {
    // Formatting an empty payload measures everything around it. Here that is 23 bytes of date and
    // time, " INFO ", "velqora.t", ": " and the newline, 41 in all, so a 500-byte record gets a
    // 459-byte payload.
    const std::size_t overhead = logging::format_line(message("velqora.t", spdlog::level::info, "")).size();
    // The sizes are unsigned: without this check a request below the overhead would wrap to a huge
    // length.
    if (bytes < overhead) throw std::logic_error("record too short");
    return std::string(bytes - overhead, 'x');
}

// Hands one record straight to the sink, past any logger or level. The marker replaces the first
// payload byte, so it identifies the record without changing its size.
void put(logging::RotatingFileSink& sink, std::size_t bytes, char marker = 'x') {
    std::string p = payload_for(bytes);
    if (!p.empty()) p[0] = marker;
    sink.log(message("velqora.t", spdlog::level::info, p));
}

TEST(LogLine, FormatOfOneRecord) {
    // Groups 1 to 6 are the date and time, 7 the milliseconds and 8 the level name. The match
    // covers the entire line, including its single final newline.
    const std::regex shape(R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d),(\d{3}) ([A-Z]+) velqora\.web: olá mundo\n$)");
    struct Case {
        spdlog::level::level_enum level;
        const char* name;
    };
    // Six levels map to five names, because trace is also written as DEBUG.
    const std::vector<Case> cases = {{spdlog::level::trace, "DEBUG"},   {spdlog::level::debug, "DEBUG"},
                                     {spdlog::level::info, "INFO"},     {spdlog::level::warn, "WARNING"},
                                     {spdlog::level::err, "ERROR"},     {spdlog::level::critical, "CRITICAL"}};
    for (const auto& c : cases) {
        auto msg = message("velqora.web", c.level, "olá mundo");
        // A fixed moment with 7 ms: the fraction is milliseconds after a comma, in local time.
        const std::time_t t = 1700000000;
        msg.time = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(7);
        const std::string line = logging::format_line(msg);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_EQ(m[8].str(), c.name);
        // 7 ms must be padded to three digits; ",7" would read as 700 ms.
        EXPECT_EQ(m[7].str(), "007");
        std::tm tm{};
        // The expected fields come from the same moment in the machine's own time zone, so the
        // test holds wherever it runs.
        localtime_r(&t, &tm);
        EXPECT_EQ(std::stoi(m[1].str()), tm.tm_year + 1900);
        EXPECT_EQ(std::stoi(m[4].str()), tm.tm_hour);
        EXPECT_EQ(std::stoi(m[6].str()), tm.tm_sec);
    }
}

TEST(LogLine, ExceptionDescriptionFollowsOnTheNextLines) {
    std::exception_ptr error;
    try {
        try {
            throw std::runtime_error("disco cheio");
        } catch (...) {
            // Wraps the exception being handled inside a new one, giving a chain of two: the
            // runtime_error as cause and the InternalError as the outer failure.
            std::throw_with_nested(InternalError("gravação recusada"));
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The description runs from the innermost cause to the outermost exception, so the cause must
    // start at offset 0.
    const std::string text = logging::describe_exception(error);
    EXPECT_EQ(text.find("std::runtime_error: disco cheio"), 0u) << text;
    // The failure itself comes last, as in a traceback.
    const std::string last = text.substr(text.rfind('\n') + 1);
    EXPECT_NE(last.find("InternalError"), std::string::npos) << last;
    EXPECT_NE(last.find("gravação recusada"), std::string::npos) << last;

    std::exception_ptr odd;
    try {
        throw 42;
    } catch (...) {
        odd = std::current_exception();
    }
    // A thrown int has no what() text, so the type name is the entire description.
    EXPECT_EQ(logging::describe_exception(odd), "int");
}

TEST(LogLine, PathsUnderTheProfileAreShownRelativeToIt) {
    KeepLogging keep;
    // One prefix ends in a separator and the other does not; the cases below expect both to match
    // the folder itself and whatever lies under it.
    logging::set_private_prefixes({{"/home/ana/", "~"}, {"C:\\Users\\Ana", "%USERPROFILE%"}});
    struct Case {
        std::string in;
        std::string out;
    };
    // A prefix counts only when the path ends there or a separator follows, so "/home/anabel" and
    // "/home/ana.old" stay as they are. The Windows prefix also ignores letter case and the kind
    // of slash: "c:/users/ANA/Saved Games" becomes "%USERPROFILE%/Saved Games", with the rest of
    // the path untouched.
    const std::vector<Case> cases = {
        {"Arquivo /home/ana/.local/share/Velqora/settings.json", "Arquivo ~/.local/share/Velqora/settings.json"},
        {"/home/ana", "~"},
        {"/home/anabel/x", "/home/anabel/x"},
        {"/home/ana.old/x", "/home/ana.old/x"},
        {"C:\\Users\\Ana\\Documents\\x.ini", "%USERPROFILE%\\Documents\\x.ini"},
        {"c:/users/ANA/Saved Games", "%USERPROFILE%/Saved Games"},
        {"C:\\Users\\Anabela\\x", "C:\\Users\\Anabela\\x"},
        {"nada aqui", "nada aqui"},
    };
    for (const auto& c : cases) EXPECT_EQ(logging::redact_private(c.in), c.out) << c.in;
    // Formatting applies the same redaction, so a caller need not clean the message first.
    const std::string line = logging::format_line(message("velqora", spdlog::level::info, "em /home/ana/x"));
    EXPECT_NE(line.find("velqora: em ~/x\n"), std::string::npos) << line;
}

// A message may carry bytes of another program or of a request (a path, a target): the line is
// UTF-8 all the same, each byte of an invalid sequence written as \xNN, valid text as it is.
TEST(LogLine, InvalidUtf8IsWrittenEscaped) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Besides stray and cut-off bytes, the cases cover sequences that look well formed but are not
    // UTF-8: an overlong form, a surrogate and a code point above U+10FFFF. Existing backslashes
    // are not doubled: a path ending in a backslash before byte FF yields that backslash followed
    // by \xFF.
    const std::vector<Case> cases = {
        {"olá ação — 日本 🎮", "olá ação — 日本 🎮"},
        {"caminho C:\\x\\\xff.ini", "caminho C:\\x\\\\xFF.ini"},
        {"Latin-1 ol\xe1", "Latin-1 ol\\xE1"},
        {"cortado \xc3", "cortado \\xC3"},
        {"sobrelongo \xc0\xaf fim", "sobrelongo \\xC0\\xAF fim"},
        {"substituto \xed\xa0\x80", "substituto \\xED\\xA0\\x80"},
        {"acima \xf4\x90\x80\x80", "acima \\xF4\\x90\\x80\\x80"},
        {"\x80 início e fim \xfe", "\\x80 início e fim \\xFE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::escape_invalid_utf8(c.in), c.out) << c.in;
        const std::string line =
            logging::format_line(message("velqora.web", spdlog::level::warn, spdlog::string_view_t(c.in)));
        EXPECT_TRUE(jsonutil::valid_utf8(line)) << line;
        EXPECT_NE(line.find("velqora.web: " + c.out + "\n"), std::string::npos) << line;
    }
    // And so it reaches the file.
    TempDir dir;
    {
        // The inner scope destroys the sink, closing the file before it is read back.
        logging::RotatingFileSink sink((dir.path() / "velqora.log").string());
        sink.log(message("velqora.web", spdlog::level::warn, "Pedido local recusado (Host): GET /\xff\xfe"));
    }
    const std::string written = read_file(dir.path() / "velqora.log");
    EXPECT_TRUE(jsonutil::valid_utf8(written)) << written;
    EXPECT_NE(written.find("velqora.web: Pedido local recusado (Host): GET /\\xFF\\xFE\n"), std::string::npos)
        << written;
}

// The sink rotates first when the current size plus the new record would be at or above the limit.
// Sizes are read while the sink is still open, so a record must have reached the file by the time
// log returns.
TEST(RotatingLog, RotatesBeforeARecordWouldReachTheLimit) {
    TempDir dir;
    const fs::path log = dir.path() / "velqora.log";
    logging::RotatingFileSink sink(log.string(), 1000, 3);
    put(sink, 500);
    put(sink, 499);
    EXPECT_EQ(fs::file_size(log), 999u) << "999 < 1000: no rotation";
    EXPECT_FALSE(fs::exists(dir.path() / "velqora.log.1"));
    put(sink, 100);  // 999 + 100 >= 1000
    EXPECT_EQ(fs::file_size(dir.path() / "velqora.log.1"), 999u);
    EXPECT_EQ(fs::file_size(log), 100u);
}

// 500 + 500 is exactly 1000, and the limit itself is already too much, so the second record starts
// a new file.
TEST(RotatingLog, ARecordThatWouldMakeTheFileExactlyTheLimitRotatesFirst) {
    TempDir dir;
    const fs::path log = dir.path() / "velqora.log";
    logging::RotatingFileSink sink(log.string(), 1000, 3);
    put(sink, 500);
    put(sink, 500);
    EXPECT_EQ(fs::file_size(dir.path() / "velqora.log.1"), 500u);
    EXPECT_EQ(fs::file_size(log), 500u);
}

TEST(RotatingLog, AtTheRealLimitExactlyFourFilesRemainAndTheOldestIsGone) {
    TempDir dir;
    const fs::path log = dir.path() / "velqora.log";
    // The sizes below are written for these constants; a change to either must stop the test here
    // rather than fail obscurely later.
    ASSERT_EQ(logging::LOG_MAX_BYTES, 524288u);
    ASSERT_EQ(logging::LOG_BACKUPS, 3);
    logging::RotatingFileSink sink(log.string());
    // Each generation fills a file with one record of half the limit (the second rotates).
    const std::size_t half = 262144;
    const std::string markers = "ABCDE";
    // Two halves add up to exactly 524288, so each record after the first rotates. Five records
    // make four rotations: E ends in the current file, D, C and B in backups 1 to 3, and A is
    // dropped.
    for (char m : markers) put(sink, half, m);
    EXPECT_EQ(files_in(dir.path()),
              (std::vector<std::string>{"velqora.log", "velqora.log.1", "velqora.log.2", "velqora.log.3"}));
    auto first_marker = [&](const fs::path& p) {
        const std::string text = read_file(p);
        // The text " velqora.t: " is 12 characters long, so this picks the first payload
        // character, where put placed the marker.
        return text.at(text.find(" velqora.t: ") + 12);
    };
    EXPECT_EQ(first_marker(log), 'E');
    EXPECT_EQ(first_marker(dir.path() / "velqora.log.1"), 'D');
    EXPECT_EQ(first_marker(dir.path() / "velqora.log.2"), 'C');
    EXPECT_EQ(first_marker(dir.path() / "velqora.log.3"), 'B');
    for (const auto& name : files_in(dir.path())) EXPECT_LT(fs::file_size(dir.path() / name), 524288u) << name;
    const std::string all = read_file(log) + read_file(dir.path() / "velqora.log.1") +
                            read_file(dir.path() / "velqora.log.2") + read_file(dir.path() / "velqora.log.3");
    EXPECT_EQ(all.find(" velqora.t: Axx"), std::string::npos) << "the fourth-oldest content is gone";
}

// An empty file is exempt from the size rule, since rotating it would only produce an empty
// backup. The 1500-byte record is therefore written whole, and the next one rotates because 1500 +
// 100 passes the limit.
TEST(RotatingLog, AnOversizedRecordGoesIntoAnEmptyFileWithoutRotating) {
    TempDir dir;
    const fs::path log = dir.path() / "velqora.log";
    logging::RotatingFileSink sink(log.string(), 1000, 3);
    put(sink, 1500);
    EXPECT_EQ(fs::file_size(log), 1500u);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"velqora.log"});
    put(sink, 100);
    EXPECT_EQ(fs::file_size(dir.path() / "velqora.log.1"), 1500u);
}

TEST(RotatingLog, ContinuesAnExistingFileAndCountsItsSize) {
    TempDir dir;
    const fs::path log = dir.path() / "velqora.log";
    { std::ofstream(log, std::ios::binary) << std::string(950, 'o'); }
    // The sink must start counting from the 950 bytes already there: 950 + 49 = 999 fits, and 60
    // more rotates. Counting from zero would see only 109 and let the file grow past the limit.
    logging::RotatingFileSink sink(log.string(), 1000, 3);
    put(sink, 49);
    EXPECT_EQ(fs::file_size(log), 999u);
    put(sink, 60);
    EXPECT_EQ(fs::file_size(dir.path() / "velqora.log.1"), 999u);
}

TEST(RotatingLog, NeverWritesThroughALink) {
    TempDir dir;
    const fs::path target = dir.path() / "elsewhere.txt";
    { std::ofstream(target) << "intacto"; }
    fs::create_symlink(target, dir.path() / "velqora.log");
    // The link sits at the log's own path, so the constructor must refuse it; following it would
    // append log lines to the target file.
    EXPECT_THROW(logging::RotatingFileSink((dir.path() / "velqora.log").string()), spdlog::spdlog_ex);
    EXPECT_EQ(read_file(target), "intacto");
}

// Gives each setup test its own simulated machine and folders. Members are destroyed in reverse
// order, so the machine goes before the directory it lives in, and the earlier logging is restored
// last.
class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine = platform::sim::SimPlatform::open((dir.path() / "sim").string());
        // Only the path strings are made here; the fault log tests create the folders they need.
        data = (dir.path() / "data").string();
        logs = (dir.path() / "data" / "logs").string();
    }
    // The fault log outlives a test unless it is switched off, and enabling it again while it is
    // on does nothing, so the next test would keep the old file.
    void TearDown() override { logging::disable_fault_log(); }

    KeepLogging keep;
    TempDir dir;
    std::unique_ptr<platform::sim::SimPlatform> machine;
    std::string data;
    std::string logs;
};

TEST_F(SetupTest, SetupTwiceAttachesOneFile) {
    auto a = logging::setup_logging(*machine, data, logs);
    auto b = logging::setup_logging(*machine, data, logs);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->name(), "velqora");
    // A logger fetched by a dotted name writes to the same file, although setup was given only the
    // folders. If the second setup had attached another sink, this line would appear twice.
    logging::get("velqora.storage")->info("uma vez");
    logging::get("velqora.storage")->debug("abaixo do nível");
    const std::string text = read_file(fs::path(logs) / "velqora.log");
    EXPECT_EQ(count_of(text, "INFO velqora.storage: uma vez\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "abaixo do nível"), 0u);
}

TEST_F(SetupTest, FaultLogIsSetAsideAboveTheLimit) {
    fs::create_directories(logs);
    struct Case {
        std::size_t size;
        bool set_aside;
    };
    // The limit is exclusive here: 524288 bytes stay in place and 524289 are set aside.
    const std::vector<Case> cases = {{600000, true}, {524289, true}, {524288, false}, {500000, false}, {0, false}};
    const fs::path fault = fs::path(logs) / "falha_nativa.log";
    const fs::path previous = fs::path(logs) / "falha_nativa.anterior.log";
    for (const auto& c : cases) {
        // Both files are rebuilt in each round, so one case's outcome cannot pass for the next
        // one's.
        fs::remove(fault);
        { std::ofstream(previous) << "antigo"; }
        { std::ofstream(fault, std::ios::binary) << std::string(c.size, 'f'); }
        ASSERT_TRUE(logging::enable_fault_log(logs)) << c.size;
        EXPECT_TRUE(logging::enable_fault_log(logs)) << "a second call does nothing";
        if (c.set_aside) {
            // Setting aside replaces the older copy, and the new fault log starts empty.
            EXPECT_EQ(fs::file_size(previous), c.size);
            EXPECT_EQ(fs::file_size(fault), 0u);
        } else {
            EXPECT_EQ(read_file(previous), "antigo");
            // Below or at the limit the file is continued, not truncated: its earlier contents
            // keep their size.
            EXPECT_EQ(fs::file_size(fault), c.size);
        }
        // Needed in every round: while the log is enabled, the next enable call would return true
        // without looking at the new file.
        logging::disable_fault_log();
        EXPECT_FALSE(fault_hooks::armed());
    }
}

TEST_F(SetupTest, FaultLogThatCannotBeOpenedIsOnlyAWarning) {
    testing::LogCapture capture;
    fs::create_directories(fs::path(logs) / "falha_nativa.log");  // a folder where the file should be
    // Opening a folder for writing fails, and that must come back as false with a single message
    // rather than as an exception.
    EXPECT_FALSE(logging::enable_fault_log(logs));
    EXPECT_EQ(capture.messages("velqora"), std::vector<std::string>{"Registro de falhas nativas indisponível."});
}

TEST(ThreadHooks, AThreadThatThrowsLogsOneCriticalLineNamingItAndTheProcessGoesOn) {
    testing::LogCapture capture;
    // A plain bool is enough, because join orders the thread's write before the read below.
    bool after = false;
    // The body runs under a wrapper that catches what escapes it. In a bare std::thread the same
    // throw would end the process, and the second thread would never run.
    auto t = logging::start_thread("velqora-monitor", [] { throw std::runtime_error("leitura falhou"); });
    t.join();
    auto t2 = logging::start_thread("velqora-frames", [&] { after = true; });
    t2.join();
    EXPECT_TRUE(after);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].logger, "velqora");
    EXPECT_EQ(lines[0].level, spdlog::level::critical);
    EXPECT_EQ(lines[0].message, "Exceção não tratada na thread velqora-monitor\nstd::runtime_error: leitura falhou");
}

TEST(ThreadHooks, WhateverIsThrownIsCaughtAndAnUnnamedThreadIsQuestionMark) {
    testing::LogCapture capture;
    // Runs the wrapper on the test's own thread, so its catching is checked apart from thread
    // creation.
    logging::run_thread_body("", [] { throw 7; });
    logging::run_thread_body("velqora-tray", [] { throw InternalError("x"); });
    const auto messages = capture.messages("velqora");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Exceção não tratada na thread ?\nint");
    EXPECT_EQ(messages[1], "Exceção não tratada na thread velqora-tray\nvelqora::InternalError: x");
}

TEST(ThreadHooks, NameIsKnownToTheThreadAndTheSystem) {
    std::string seen;
    char system_name[32] = {};
    auto t = logging::start_thread("velqora-monitor", [&] {
        seen = logging::current_thread_name();
        // Linux allows 15 characters in a thread name plus the terminator, and "velqora-monitor"
        // is exactly 15, so it must arrive uncut.
        pthread_getname_np(pthread_self(), system_name, sizeof system_name);
    });
    t.join();
    EXPECT_EQ(seen, "velqora-monitor");
    EXPECT_STREQ(system_name, "velqora-monitor");
}

TEST(ThreadHooks, CriticalLineReachesTheLogFileInItsFormat) {
    KeepLogging keep;
    TempDir dir;
    auto sink = std::make_shared<logging::RotatingFileSink>((dir.path() / "velqora.log").string());
    logging::set_sinks({sink}, spdlog::level::info);
    logging::start_thread("velqora-monitor", [] { throw std::runtime_error("boom"); }).join();
    const std::string text = read_file(dir.path() / "velqora.log");
    // One record may span several lines: only the first carries the time and level, and the
    // exception description follows bare. Matching the entire file also proves nothing else was
    // written.
    const std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} CRITICAL velqora: Exceção não tratada na thread velqora-monitor\nstd::runtime_error: boom\n$)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

// Runs `body` in a child process and returns its wait status.
int in_child(const std::function<void()>& body) {
    // The child inherits a copy of any unflushed stdio output; flushing first keeps it from being
    // printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        // _exit skips exit handlers and static destructors, so a child that survives its body does
        // not run the test program's shutdown. Results must come back through the status or files,
        // since the child changes only its own copy of memory.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(FaultHooks, ExceptionEscapingEverythingIsLoggedBeforeTheProcessEnds) {
    TempDir dir;
    const std::string logs = dir.str();
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"main thread",
         [] {
             // A throw that reaches a noexcept frame: nothing can catch it.
             static void (*volatile thrower)() = [] { throw std::runtime_error("fim"); };
             // An exception leaving a noexcept function calls std::terminate. The volatile pointer
             // keeps the compiler from seeing through the call to the throw.
             auto f = []() noexcept { thrower(); };
             f();
         },
         "CRITICAL velqora: Exceção não tratada\nstd::runtime_error: fim\n"},
        {"raw thread",
         [] { std::thread([] { throw std::runtime_error("fora"); }).join(); },
         "CRITICAL velqora: Exceção não tratada na thread ?\nstd::runtime_error: fora\n"},
    };
    for (const auto& c : cases) {
        // Starts each case without a log, so the count of one CRITICAL line below belongs to this
        // case alone.
        fs::remove_all(dir.path() / "velqora.log");
        const int status = in_child([&] {
            // Done inside the child, so the parent's sinks and exception hooks stay untouched.
            logging::set_sinks({std::make_shared<logging::RotatingFileSink>(logs + "/velqora.log")},
                               spdlog::level::info);
            logging::install_excepthooks(logs);
            c.fault();
        });
        // Logging the exception must not turn it into a success: either a signal or a nonzero exit
        // code is accepted.
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        const std::string text = read_file(dir.path() / "velqora.log");
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(count_of(text, "CRITICAL"), 1u) << c.name;
    }
}

TEST(FaultHooks, NativeFaultWritesTheStacksOfAllThreads) {
    TempDir dir;
    const std::string logs = dir.str();
    struct Case {
        const char* name;
        void (*fault)();
        const char* signal;
    };
    const std::vector<Case> cases = {
        {"raised segmentation fault", [] { std::raise(SIGSEGV); }, "SIGSEGV"},
        {"abort", [] { std::abort(); }, "SIGABRT"},
        {"invalid write",
         [] {
             // Address 16 lies in the first page, which is normally unmapped, so the write raises
             // SIGSEGV. Being volatile, the address is not treated as a known constant and the
             // store really happens.
             volatile std::uintptr_t address = 16;
             *reinterpret_cast<volatile int*>(address) = 1;
         },
         "SIGSEGV"},
        {"illegal instruction", [] { std::raise(SIGILL); }, "SIGILL"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir.path() / "falha_nativa.log");
        const int status = in_child([&] {
            // Codes 5 and 6 mark a failed preparation, so the parent can tell it from the fault
            // under test.
            if (!logging::enable_fault_log(logs)) _exit(5);
            int block[2];
            // Nothing is ever written to this pipe and its write end stays open, so the reading
            // thread blocks until the process dies.
            if (pipe(block) != 0) _exit(6);
            // The fault waits for this flag, so the second thread is already running its body when
            // the stacks are taken.
            std::atomic<bool> started{false};
            // A second thread, blocked, whose stack must be written too.
            auto t = logging::start_thread("velqora-monitor", [&] {
                started = true;
                char b;
                while (read(block[0], &b, 1) > 0) {
                }
            });
            while (!started) std::this_thread::yield();
            c.fault();
            t.join();
        });
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 5 || WEXITSTATUS(status) == 6)) << c.name;
        const std::string text = read_file(dir.path() / "falha_nativa.log");
        // rfind with position 0 can match only at the very start, which makes this a starts-with
        // test: the report opens with the signal's name.
        EXPECT_EQ(text.rfind(std::string("Falha nativa: ") + c.signal, 0), 0u) << c.name << ": " << text;
        EXPECT_NE(text.find("(a que falhou):"), std::string::npos) << c.name;
        EXPECT_NE(text.find("\"velqora-monitor\":"), std::string::npos) << c.name << ": " << text;
        // One fault gives one report, even when the process then dies of the same signal.
        EXPECT_EQ(count_of(text, "Falha nativa"), 1u) << c.name;
    }
}

TEST(FaultHooks, NormalEndLeavesTheFaultLogEmpty) {
    TempDir dir;
    const int status = in_child([&] {
        if (!logging::enable_fault_log(dir.str())) _exit(5);
        // Unlike the _exit in in_child, std::exit runs exit handlers and static destructors, so an
        // ordinary shutdown with the fault log enabled is what gets tested.
        std::exit(0);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The file must exist, because enabling creates it at once, and stay empty, because only a
    // fault writes to it.
    EXPECT_EQ(fs::file_size(dir.path() / "falha_nativa.log"), 0u);
}

}  // namespace
}  // namespace velqora
