// The driver worker, end to end on the simulated machine: the built program started as
// Velqora-Driver, fed one request, its reply read back. The worker's refusals of malformed
// requests, the compare and swap before a write, the main side's reading of what a worker may
// answer (stand-in workers that print what they are told), its recording in the helper tracking
// and the limit that ends a hung worker.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver_fakes.hpp"
#include "velqora/platform/processes.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/diagnostics/driver_backend.hpp"
#include "velqora/services/diagnostics/nvidia_settings.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services {
namespace {

using namespace driver_backend;
using testing::count_of;
using testing::refusal_of;

// The driver model is JSON, whose object keys are text, so the numeric id is needed as a string
// for lookups and for matching log lines.
const std::string POWER = std::to_string(nvidia_settings::POWER_ID);

// Builds a setting in the form the worker reports it. A null value with predefined true is how a
// setting absent from the model reads.
Json power(Json value, bool predefined) {
    return Json{{"id", nvidia_settings::POWER_ID}, {"value", std::move(value)}, {"predefined", predefined}};
}

// Joins a real worker process to the simulated machine: environment variables lead the child to
// the same machine, the vendor fakes lie where it looks for them, and the tracking writes into a
// folder the tests can inspect.
class WorkerTest : public testing::FakeDriverTest {
protected:
    void SetUp() override {
        // Has to come first: it opens the machine and sets the model paths that every later step
        // here uses.
        FakeDriverTest::SetUp();
        data_ = temp_.path() + "/data";
        std::filesystem::create_directories(data_);
        // The worker opens this same machine and keeps its data apart from the user's.
        sim_env_ = std::make_unique<platform::sim::testing::ScopedEnv>("VELQORA_SIM_DIR", machine_dir());
        // Set before any worker starts, since a child process takes its environment from the
        // parent at launch.
        data_env_ = std::make_unique<platform::sim::testing::ScopedEnv>("VELQORA_DATA_DIR", data_);
        install(VELQORA_FAKE_NVAPI_LIBRARY, system32() + "\\nvapi64.dll");
        install(VELQORA_FAKE_ADLX_LIBRARY, system32() + "\\amdadlx64.dll");
        // The models start with no NVIDIA setting stored and with the AMD feature supported but
        // off, so a first read gives null and false respectively.
        nvapi(Json{{"settings", Json::object()}});
        adlx(Json{{"rsr", {{"supported", true}, {"enabled", false}}}});
        tracking_ = std::make_unique<WriterTracking>(machine(), data_);
    }

    // The options hold a plain pointer to the fixture's tracking, so the returned backend must not
    // outlive the fixture.
    DriverBackend backend(const std::string& identity, const std::string& executable = VELQORA_PROGRAM) {
        Options options;
        options.executable = executable;
        options.tracking = tracking_.get();
        return DriverBackend(machine(), identity, options);
    }

    // The worker run directly with `input` as its standard input.
    platform::SpawnResult run_worker(const std::string& input) {
        platform::SpawnRequest request;
        request.executable = (std::filesystem::path(VELQORA_PROGRAM).parent_path() / WORKER_STEM).string();
        request.arguments = {WORKER_FLAG};
        request.stdin_data = input;
        // Much longer than a worker should need. The test of a hung library expects the worker's
        // own limit to end it before this wait runs out.
        request.timeout_seconds = 120;
        return machine().processes().run(request);
    }
    std::string error_of(const std::string& input) {
        const auto r = run_worker(input);
        // A refusal is a normal answer: the worker exits with 0 and puts the error in its reply,
        // so a non-zero code here means it broke down.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const Json reply = jsonutil::parse(r.out);
        // The default is true, so a reply without the member fails the check instead of passing
        // for a refusal.
        EXPECT_EQ(reply.value("ok", true), false) << r.out;
        return reply.value("error", "");
    }

    // A stand-in worker: a shell script named Velqora-Driver beside a fake program.
    std::string stand_in(const std::string& body) {
        const std::string dir = temp_.path() + "/stand-in";
        std::filesystem::create_directories(dir);
        const std::string script = dir + "/" + WORKER_STEM;
        write_text(script, "#!/bin/sh\n" + body + "\n");
        // Without the execute permission the script could not be started as a program.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        // No file is made at this path. Only its folder matters, because the worker is looked for
        // beside the program.
        return dir + "/velqora";
    }

    // Looks at file names only: a file whose name begins with this prefix counts as a record still
    // in place, whatever it contains.
    bool records_left() {
        for (const auto& entry : std::filesystem::directory_iterator(data_)) {
            if (entry.path().filename().string().rfind("writers-", 0) == 0) return true;
        }
        return false;
    }

    std::string data_;
    // Kept as members so that the variables stay set for the whole test and not just during SetUp.
    std::unique_ptr<platform::sim::testing::ScopedEnv> sim_env_, data_env_;
    std::unique_ptr<WriterTracking> tracking_;
};

// Expected and target are null, which suits a read and any request that should be refused before
// those members matter.
std::string request(const std::string& identity, const std::string& operation, const std::string& key) {
    return request_line(identity, operation, key, nullptr, nullptr);
}

TEST(DriverRequests, TheLineIsOneFormWithEveryCharacterOutsideAsciiEscaped) {
    EXPECT_EQ(request_line("nvidia", "write", "power", Json{{"id", 1}, {"value", nullptr}}, Json::array({"ç", true})),
              R"({"identity": "nvidia", "operation": "write", "key": "power", "expected": {"id": 1, "value": null}, )"
              R"("target": ["\u00e7", true]})");
}

// A provider whose read hangs until it is let go.
class HangingProvider : public Provider {
public:
    explicit HangingProvider(std::future<void> go) : go_(std::move(go)) {}
    // Ends with an exception once released, so the reply of the worker shows that the blocked call
    // really came back.
    Json read(const std::string&) override {
        go_.wait();
        throw AdjustmentError("solto");
    }
    void write(const std::string&, const Json&, const Json&) override {}

private:
    std::future<void> go_;
};

// Runs the worker loop inside the test process. The read blocks until the limit's action fulfils
// the promise, so a limit checked only after the read returned would leave this test hanging.
TEST(DriverWorkerLimit, TheLimitStrikesWhileTheLibraryHangs) {
    std::promise<void> go;
    std::future<void> released = go.get_future();
    bool struck = false;
    std::string reply;
    // The reader ignores the size it is offered and hands over one complete request. The writer
    // keeps the reply for the checks below.
    WorkerIo io{[](std::size_t) { return std::optional<std::string>(request_line("nvidia", "read", "power", nullptr, nullptr)); },
                [&](const std::string& line) { reply = line; }};
    const ProviderFactory providers = [&](const std::string&) {
        // A future can only be moved, so this factory serves a single call; the one request needs
        // no more.
        return std::make_unique<HangingProvider>(std::move(released));
    };
    // The limit's action stands in for the end of the process: it lets the hung call go.
    const int code = worker_main(io, providers, 0.01, [&] {
        struck = true;
        go.set_value();
    });
    EXPECT_TRUE(struck);
    // Zero because the action returned here instead of ending the process, so the loop could
    // finish and answer normally.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(reply, "{\"ok\": false, \"error\": \"solto\"}\n");
}

TEST_F(WorkerTest, MalformedRequestsAreAnsweredWithTheirSentence) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;
    };
    // The five valid members without braces, so that cases can append a sixth or repeat one.
    const std::string five = R"("identity": "nvidia", "operation": "read", "key": "power", "expected": null, "target": null)";
    // Text that is not JSON, the empty input included, counts as failed communication, while JSON
    // of the wrong shape is an invalid request. In the last three cases a single value is wrong,
    // so each reaches its own sentence.
    const Case cases[] = {
        {"a sixth member", "{" + five + R"(, "extra": 1})", INVALID_REQUEST},
        {"a member missing", R"({"identity": "nvidia", "operation": "read", "key": "power", "expected": null})",
         INVALID_REQUEST},
        {"a member twice", "{" + five + R"(, "key": "power"})", INVALID_REQUEST},
        {"not an object", "[1, 2, 3, 4, 5]", INVALID_REQUEST},
        {"not JSON", "{\"identity\": ", COMMUNICATION_FAILED},
        {"nothing", "", COMMUNICATION_FAILED},
        {"another vendor", request("intel", "read", "power"), INVALID_VENDOR},
        {"a vendor that is not text", R"({"identity": 1, "operation": "read", "key": "power", "expected": null, "target": null})",
         INVALID_VENDOR},
        {"an NVIDIA key outside the four", request("nvidia", "read", "rsr"), KEY_NOT_ALLOWED},
        {"an AMD key but rsr", request("amd", "read", "power"), KEY_NOT_ALLOWED},
        {"another operation", request("nvidia", "delete", "power"), INVALID_OPERATION},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.name;
}

TEST_F(WorkerTest, ARequestIsParsedUpTo131072CharactersAndRefusedUnparsedBeyond) {
    // Padded inside the key with a two-byte character: characters count, not bytes.
    const std::string head = R"({"identity": "nvidia", "operation": "read", "expected": null, "target": null, "key": ")";
    const std::string tail = "\"}";
    // Head and tail are ASCII, 88 characters together. For 131072 characters the loop adds 130984
    // two-byte letters, giving 262056 bytes, so a limit counted in bytes would refuse a request
    // that must pass.
    auto sized = [&](std::size_t characters) {
        std::string key;
        for (std::size_t i = head.size() + tail.size(); i < characters; ++i) key += "ç";
        return head + key + tail;
    };
    // The padded key is not an allowed one. Getting the key's error and not the length error
    // proves that the text was parsed.
    EXPECT_EQ(error_of(sized(MAX_REQUEST_CHARACTERS)), KEY_NOT_ALLOWED) << "parsed";
    EXPECT_EQ(error_of(sized(MAX_REQUEST_CHARACTERS + 1)), REQUEST_TOO_LONG);
    // 3 MiB of blanks is not JSON and would get the communication error if parsed, so this answer
    // shows that the length is judged first.
    EXPECT_EQ(error_of(std::string(3u << 20, ' ')), REQUEST_TOO_LONG);
}

TEST_F(WorkerTest, TheReplyIsOneEscapedLineApartFromWhatTheLibraryPrints) {
    // Adds to the current model instead of replacing it, so the settings stay empty and the read
    // below still gives null.
    Json m = nvapi();
    m["print"] = "NVAPI: olá\n";
    nvapi(m);
    const auto r = run_worker(request("nvidia", "read", "power"));
    EXPECT_EQ(r.exit_code, 0);
    // Compares the whole of standard output, so a single stray character from the library would
    // break the test.
    EXPECT_EQ(r.out, R"({"ok": true, "data": {"id": 274197361, "value": null, "predefined": true}})"
                     "\n");
    EXPECT_NE(r.err.find("NVAPI: olá"), std::string::npos) << "what the library printed went to standard error";
    const auto refused = run_worker(request("nvidia", "delete", "power"));
    // Compared from the start of the reply to the end of the output, which also pins the closing
    // newline and the escaped accents.
    EXPECT_EQ(refused.out.substr(refused.out.find("{\"ok\"")), "{\"ok\": false, \"error\": \"Opera\\u00e7\\u00e3o inv\\u00e1lida.\"}\n");
}

TEST_F(WorkerTest, ReadAndWriteGoThroughTheWorkerAndItsRecord) {
    auto nvidia = backend("nvidia");
    const Json before = nvidia.read("power");
    EXPECT_EQ(before, power(nullptr, true));
    const Json wanted = nvidia.target("power", before);
    // The state read before goes along as the expected one. The worker reads again and writes only
    // if the two still agree.
    EXPECT_TRUE(nvidia.write("power", before, wanted));
    // Checked in the model file itself, so the write is confirmed by what the fake driver stored
    // and not just by the worker's reply.
    EXPECT_EQ(nvapi()["settings"][POWER]["user"], 1);
    EXPECT_EQ(nvidia.read("power"), wanted);
    EXPECT_FALSE(records_left()) << "every worker was unregistered";

    auto amd = backend("amd");
    EXPECT_EQ(amd.read("rsr"), Json::array({Json{{"kind", "rsr"}, {"id", 0}, {"value", false}}}));
}

TEST_F(WorkerTest, AFreshReadThatDiffersFromWhatWasAuthorisedWritesNothing) {
    auto nvidia = backend("nvidia");
    // Claims a stored value of 3, while the model holds no setting and a fresh read gives null.
    // The mismatch is what must stop the write.
    const Json authorised = power(3, false);
    EXPECT_EQ(refusal_of([&] { (void)nvidia.write("power", authorised, power(1, false)); }), CHANGED_SINCE_CONSENT);
    const auto log = nvapi_log();
    // Both steps are looked for in the call log, since the model alone would not reveal a save
    // that changed nothing.
    EXPECT_EQ(count_of(log, "set " + POWER + " 1"), 0u);
    EXPECT_EQ(count_of(log, "save"), 0u);
    EXPECT_FALSE(nvapi()["settings"].contains(POWER));
}

TEST_F(WorkerTest, TheTargetIsComputedWithoutAWorker) {
    // No worker could be started from here: the targets need none.
    const std::string nowhere = temp_.path() + "/empty/velqora";
    auto nvidia = backend("nvidia", nowhere);
    // Only the value changes, from 0 to 138504007; the id and the predefined flag pass through
    // from the state given.
    EXPECT_EQ(nvidia.target("vsync", Json{{"id", 11041231}, {"value", 0}, {"predefined", false}}),
              (Json{{"id", 11041231}, {"value", 138504007}, {"predefined", false}}));
    auto amd = backend("amd", nowhere);
    EXPECT_EQ(amd.target("rsr", Json::array({Json{{"kind", "rsr"}, {"id", 0}, {"value", false}}})),
              Json::array({Json{{"kind", "rsr"}, {"id", 0}, {"value", true}}}));
    // The same backend that has just computed a target fails once a worker is needed, which shows
    // that the folder really holds none.
    EXPECT_EQ(refusal_of([&] { (void)nvidia.read("power"); }), WORKER_MISSING);
    // Another vendor is refused by the constructor, before there is an object to call.
    EXPECT_EQ(refusal_of([&] { (void)DriverBackend(machine(), "intel"); }), INVALID_VENDOR);
}

TEST_F(WorkerTest, WhatAWorkerAnswersIsReadStrictly) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: the call returns {"x": 1}
    };
    const Case cases[] = {
        {"data", R"(echo '{"ok": true, "data": {"x": 1}}')", ""},
        {"not JSON", "echo 'Traceback: boom'", REPLY_UNRECOGNISED},
        {"JSON but no object", "echo '[true]'", REPLY_UNRECOGNISED},
        {"refused without a sentence", R"(echo '{"ok": false}')", REFUSED},
        {"refused with a sentence", R"(echo '{"ok": false, "error": "Driver ocupado."}')", "Driver ocupado."},
        {"ok that is not true", R"(echo '{"ok": 1, "data": 2}')", REFUSED},
        {"a non-zero exit", R"(echo '{"ok": true, "data": 1}'; exit 3)", ENDED_UNCONFIRMED},
        {"its own limit", "exit 124", ENDED_UNCONFIRMED},
    };
    for (const auto& c : cases) {
        auto nvidia = backend("nvidia", stand_in("cat > /dev/null\n" + c.body));
        std::string error;
        Json data;
        // Written out instead of using refusal_of because the returned data is needed as well when
        // there is no error.
        try {
            data = nvidia.read("power");
        } catch (const AdjustmentError& e) {
            error = e.what();
        }
        // An exit code other than 0 outweighs the output: the case with exit 3 prints a valid
        // reply and its data must still not be accepted.
        EXPECT_EQ(error, c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(data, (Json{{"x", 1}})) << c.name;
        }
    }
    EXPECT_FALSE(records_left());
}

TEST_F(WorkerTest, AWorkerPastTheWaitIsKilled) {
    Options options;
    // With exec the sleep takes over the shell's process, so killing the worker ends the sleep
    // itself and leaves no child behind.
    options.executable = stand_in("exec sleep 600");
    options.tracking = tracking_.get();
    // The helper backend() has no parameter for the wait, so the options are filled in here. One
    // second keeps the test short against a sleep of 600.
    options.timeout_s = 1;
    DriverBackend nvidia(machine(), "nvidia", options);
    EXPECT_EQ(refusal_of([&] { (void)nvidia.read("power"); }), TOO_SLOW);
    EXPECT_FALSE(records_left());
}

TEST_F(WorkerTest, AWorkerThatCannotBeRecordedIsKilledBeforeItGetsTheRequest) {
    // A damaged record file of this process: the tracking refuses to add to it.
    auto& p = machine().processes();
    // The file name is derived from this process's id and creation time, so the damage hits the
    // very file to which the new worker would be added.
    write_text(tracking_->path_for(p.own_pid(), created_seconds(p.own_creation_time())), "{damaged");
    const std::string got = temp_.path() + "/got";
    auto nvidia = backend("nvidia", stand_in("cat > '" + got + "'"));
    const std::string error = refusal_of([&] { (void)nvidia.read("power"); });
    EXPECT_EQ(error, "Registro dos auxiliares inválido; preserve os originais.") << "the tracking's own sentence";
    // The shell may create the file through its redirection before it is killed, so an empty file
    // is accepted; any content would mean that the request was delivered.
    EXPECT_TRUE(!std::filesystem::exists(got) || std::filesystem::file_size(got) == 0) << "the request reached it";
}

TEST_F(WorkerTest, AWorkerHungInTheLibraryEndsItselfAndIsNotTakenForATimeOut) {
    Json m = nvapi();
    // Tells the fake to hang in the call that reads this one setting, so the worker gets as far as
    // the library before it stops.
    m["hang"] = "get " + POWER;
    nvapi(m);
    const auto r = run_worker(request("nvidia", "read", "power"));
    EXPECT_EQ(r.exit_code, LIMIT_EXIT_CODE);
    EXPECT_EQ(r.out, "") << "nothing is printed when the limit strikes";
    // The main side reads that exit as any other (a stand-in's "exit 124" above), never as its own wait.
}

}  // namespace
}  // namespace velqora::services
