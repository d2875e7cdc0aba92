/*
 * Holds both ends of the driver worker's conversation. On the main side DriverBackend::call()
 * starts the worker beside the executable, sends one request line and turns the reply into data or
 * an AdjustmentError. On the worker side worker_main() reads the input, answer() turns every
 * outcome into a reply line, and run_request() checks the request before a Provider is created. A
 * write is confirmed only when the worker exits with 0 and its reply carries true as data.
 */
#include "velqora/services/diagnostics/driver_backend.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/system_info.hpp"
#include "velqora/services/diagnostics/amd_settings.hpp"
#include "velqora/services/diagnostics/nvidia_settings.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/shell/writer_tracking.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services::driver_backend {

namespace {

// UTF-8 holds a character in at most four bytes: reading this many tells a request of
// MAX_REQUEST_CHARACTERS + 1 characters from a shorter one whatever its characters.
constexpr std::size_t MAX_REQUEST_BYTES = 4 * (MAX_REQUEST_CHARACTERS + 1);
// 4 MiB, used both as the cap on the captured output and as the parser's limit in call().
constexpr std::size_t MAX_REPLY_BYTES = 4u << 20;

bool vendor(const std::string& identity) { return identity == "nvidia" || identity == "amd"; }

std::string reply_ok(const Json& data) {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["data"] = data;
    return jsonutil::dump_line(reply);
}

std::string reply_error(const std::string& sentence) {
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = sentence;
    return jsonutil::dump_line(reply);
}

// The checks run from cheap to costly: length, encoding, JSON, members, vendor, key. Only a
// request that passes them all gets a provider, so a bad vendor or key is refused before any
// vendor code is involved. Refusals meant for the user are AdjustmentErrors; answer() replaces the
// text of anything else.
Json run_request(std::string_view input, bool input_ended, const ProviderFactory& providers) {
    if (!input_ended) throw AdjustmentError(REQUEST_TOO_LONG);
    if (!jsonutil::valid_utf8(input)) throw InternalError("request is not UTF-8");
    // MAX_REQUEST_BYTES is only a byte bound. A request of plain ASCII can stay below it and still
    // have far more than 131072 characters, so the characters are counted as well.
    if (text::characters(input) > MAX_REQUEST_CHARACTERS) throw AdjustmentError(REQUEST_TOO_LONG);
    Json request;
    try {
        jsonutil::ParseOptions options;
        options.max_bytes = MAX_REQUEST_BYTES;
        request = jsonutil::parse(input, options);
    } catch (const jsonutil::ParseError& e) {
        // A repeated member is no request of the five members; anything else is not JSON.
        if (e.kind() == jsonutil::ParseErrorKind::duplicate) throw AdjustmentError(INVALID_REQUEST);
        throw;
    }
    static const char* const MEMBERS[] = {"identity", "operation", "key", "expected", "target"};
    // Exactly five members, together with the loop finding all five names, means that no unknown
    // member can be present.
    if (!request.is_object() || request.size() != 5) throw AdjustmentError(INVALID_REQUEST);
    for (const char* member : MEMBERS) {
        if (!request.contains(member)) throw AdjustmentError(INVALID_REQUEST);
    }
    const Json& identity = request.at("identity");
    if (!identity.is_string() || !vendor(identity.get<std::string>())) throw AdjustmentError(INVALID_VENDOR);
    const Json& key = request.at("key");
    if (!key.is_string() || !allowed_key(identity.get<std::string>(), key.get<std::string>())) {
        throw AdjustmentError(KEY_NOT_ALLOWED);
    }
    std::unique_ptr<Provider> provider = providers(identity.get<std::string>());
    if (!provider) throw InternalError("no provider for " + identity.get<std::string>());
    const Json& operation = request.at("operation");
    if (operation == "read") return provider->read(key.get<std::string>());
    if (operation == "write") {
        // Compare and swap: only while the setting still holds what the user authorised.
        const Json fresh = provider->read(key.get<std::string>());
        if (!journal::same_value(request.at("expected"), fresh)) throw AdjustmentError(CHANGED_SINCE_CONSENT);
        // The provider reports a refusal or an unconfirmed write by throwing, so getting past this
        // call is what allows the answer true.
        provider->write(key.get<std::string>(), request.at("expected"), request.at("target"));
        return true;
    }
    throw AdjustmentError(INVALID_OPERATION);
}

}  // namespace

bool allowed_key(const std::string& identity, const std::string& key) {
    if (identity == "nvidia") return nvidia_settings::known_key(key);
    if (identity == "amd") return key == "rsr";
    return false;
}

// All five members are written even for a read, where expected and target are null, because
// run_request() refuses a request that lacks one.
std::string request_line(const std::string& identity, const std::string& operation, const std::string& key,
                         const Json& expected, const Json& target) {
    Json request = Json::object();
    request["identity"] = identity;
    request["operation"] = operation;
    request["key"] = key;
    request["expected"] = expected;
    request["target"] = target;
    return jsonutil::dump_line(request);
}

DriverBackend::DriverBackend(platform::Platform& platform, std::string identity, Options options)
    : platform_(platform), identity_(std::move(identity)), options_(std::move(options)) {
    if (!vendor(identity_)) throw AdjustmentError(INVALID_VENDOR);
}

// Every call starts a new worker, so nothing carries over from one call to the next. The failures
// are told apart in order: no worker file, timeout, bad exit, unreadable reply, and finally a
// refusal by the worker itself.
Json DriverBackend::call(const std::string& operation, const std::string& key, const Json& expected,
                         const Json& target) {
    if (!platform_.system_info().is_windows()) throw AdjustmentError(WINDOWS_ONLY);
    const std::string executable =
        options_.executable.empty() ? platform_.processes().own_executable() : options_.executable;
    const std::string name = platform::path::file_name(executable);
    const auto dot = name.rfind('.');
    // The worker takes the extension of the running program: app.exe gives Velqora-Driver.exe in
    // the same folder, and a name without a dot gives plain Velqora-Driver.
    const std::string worker = platform::path::join(platform::path::parent(executable),
                                                    std::string(WORKER_STEM) + (dot == std::string::npos ? "" : name.substr(dot)));
    bool present = false;
    try {
        const platform::FileStat st = platform_.fs().stat_nofollow(worker);
        // A stat that throws leaves present false, so an unreadable path ends in WORKER_MISSING
        // just like an absent file, a directory or an unknown executable.
        present = !executable.empty() && st.exists && !st.is_directory;
    } catch (const std::exception&) {
    }
    if (!present) throw AdjustmentError(WORKER_MISSING);

    platform::SpawnRequest request;
    request.executable = worker;
    request.arguments = {WORKER_FLAG};
    request.stdin_data = request_line(identity_, operation, key, expected, target);
    request.timeout_seconds = options_.timeout_s;
    request.max_output_bytes = MAX_REPLY_BYTES;
    // Declared in this scope so that the fallback tracker outlives the run that uses it through
    // the pointer.
    std::optional<WriterTracking> own;
    WriterTracking* tracking = options_.tracking;
    if (!tracking) tracking = &own.emplace(platform_);
    // Recorded before it is sent anything; a child that cannot be recorded is killed unfed.
    const platform::SpawnResult r = winutil::run_tracked(platform_, *tracking, std::move(request));
    // With the default times a hung worker ends itself at 30 s with code 124, which is reported as
    // ENDED_UNCONFIRMED. TOO_SLOW is for a worker that is still there when the caller's 35 s are
    // over.
    if (r.timed_out) throw AdjustmentError(TOO_SLOW);
    if (!r.started || r.exit_code != 0) throw AdjustmentError(ENDED_UNCONFIRMED);
    Json reply;
    try {
        jsonutil::ParseOptions options;
        options.max_bytes = MAX_REPLY_BYTES;
        reply = jsonutil::parse(r.out, options);
    } catch (const jsonutil::ParseError&) {
        throw AdjustmentError(REPLY_UNRECOGNISED);
    }
    if (!reply.is_object()) throw AdjustmentError(REPLY_UNRECOGNISED);
    // A missing ok, or one that is not the boolean true, counts as a refusal. The worker's own
    // sentence is passed on when there is one, otherwise REFUSED stands in.
    if (!jsonutil::is_exactly_true(reply.value("ok", Json(nullptr)))) {
        const auto error = reply.find("error");
        if (error != reply.end() && error->is_string() && !error->get<std::string>().empty()) {
            throw AdjustmentError(error->get<std::string>());
        }
        throw AdjustmentError(REFUSED);
    }
    return reply.value("data", Json(nullptr));
}

bool DriverBackend::write(const std::string& key, const Json& expected, const Json& target) {
    return jsonutil::is_exactly_true(call("write", key, expected, target));
}

Json DriverBackend::target(const std::string& key, const Json& before) const {
    if (identity_ == "nvidia") return nvidia_settings::target(key, before);
    // The constructor accepts only the two vendors, so anything that is not nvidia is amd here.
    return amd_settings::target(key, before);
}

ProviderFactory installed_providers(platform::Platform& platform) {
    // The factory keeps a reference to the platform, which must therefore outlive it.
    return [&platform](const std::string& identity) -> std::unique_ptr<Provider> {
        if (identity == "nvidia") return std::make_unique<nvidia_settings::NVIDIA>(platform);
        if (identity == "amd") return std::make_unique<amd_settings::AMD>(platform);
        throw AdjustmentError(INVALID_VENDOR);
    };
}

// Building the success reply is inside the try as well, so data that cannot be written as JSON
// also becomes an error reply. Only AdjustmentError texts reach the caller; other exceptions are
// reduced to COMMUNICATION_FAILED.
std::string answer(std::string_view input, bool input_ended, const ProviderFactory& providers) {
    try {
        return reply_ok(run_request(input, input_ended, providers));
    } catch (const AdjustmentError& e) {
        return reply_error(e.what());
    } catch (...) {
        return reply_error(COMMUNICATION_FAILED);
    }
}

int worker_main(WorkerIo& io, const ProviderFactory& providers, double limit_s, std::function<void()> on_limit) {
    // The limit lives on its own thread, so a call hung inside a vendor library cannot hold it
    // back; it ends the process without a word and without clean-up.
    struct Limit {
        std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
    };
    // Shared between this function and the timer thread, each holding its own reference.
    auto limit = std::make_shared<Limit>();
    if (!on_limit) on_limit = [] { std::_Exit(LIMIT_EXIT_CODE); };
    std::thread timer([limit, limit_s, on_limit = std::move(on_limit)] {
        std::unique_lock lock(limit->mutex);
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(limit_s));
        // The predicate is checked before waiting and after each wake-up, so a cancellation that
        // comes before the thread starts waiting is not lost, and a spurious wake-up does not
        // trigger the limit.
        if (limit->changed.wait_until(lock, until, [&] { return limit->cancelled; })) return;
        // A supplied on_limit may return, unlike the default. The lock is released first so that
        // the main thread can set cancelled while on_limit is still running.
        lock.unlock();
        on_limit();
    });

    std::string reply;
    try {
        const auto input = io.read_input(MAX_REQUEST_BYTES);
        // Reading the full MAX_REQUEST_BYTES means that more may follow, so only a shorter input
        // counts as ended. The longest valid request, 131072 characters of four bytes, is 524288
        // bytes and stays below the 524292 asked for.
        reply = input ? answer(*input, input->size() < MAX_REQUEST_BYTES, providers)
                      : reply_error(COMMUNICATION_FAILED);
    } catch (...) {
        reply = reply_error(COMMUNICATION_FAILED);
    }
    // Sent before the timer is cancelled, so a write that blocks is still subject to the limit.
    io.write_reply(reply + "\n");
    {
        std::lock_guard lock(limit->mutex);
        limit->cancelled = true;
    }
    limit->changed.notify_all();
    // The thread must be joined before its object is destroyed, otherwise the C++ runtime
    // terminates the process.
    timer.join();
    return 0;
}

}  // namespace velqora::services::driver_backend
