/*
 * Runs a DesktopAPI against a simulated machine kept in a temporary directory, with a recorder in
 * place of the real window. The harness constructor prepares the machine, its clock and its data
 * folder; build() then puts a settings store and the API on top, and api() does so on first use.
 * Requests go through call() to the API, and what it sends to the window ends up in the recorder,
 * whose state is guarded by one mutex. Teardown runs in reverse: the API, its settings store, the
 * machine, the directory.
 */
#include "support/bridge_harness.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "velqora/host/paths.hpp"
#include "velqora/platform/file_dialogs.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::testing {

// ---- CapturedWindowEvents ----

void CapturedWindowEvents::dispatch(const std::string& name, const Json& detail) {
    std::lock_guard lock(mutex_);
    // Thrown before the event is stored, so a failed dispatch leaves no trace in events().
    if (failing_) throw std::runtime_error("page unavailable");
    events_.push_back(WindowEvent{name, detail});
}

std::vector<WindowEvent> CapturedWindowEvents::events() const {
    // Returns a copy made under the lock, so a test can walk through it while other threads go on
    // adding events.
    std::lock_guard lock(mutex_);
    return events_;
}

void CapturedWindowEvents::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

void CapturedWindowEvents::set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

// Plays the page's part when a script is run. The script is recorded first, so scripts() also
// lists those that then fail or go unanswered; an event is added only when the page is ready and
// the script is recognised.
Json CapturedWindowEvents::evaluate(const std::string& script, double) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        scripts_.push_back(script);
        hook = on_script_;
    }
    // Called without the lock because the mutex is not recursive and the hook may call back into
    // this object. The failure and readiness flags are read afterwards, so a hook can still change
    // how this very call ends.
    if (hook) hook();
    std::lock_guard lock(mutex_);
    if (script_failing_) throw std::runtime_error("no answer from the page");
    if (!page_ready_) return false;
    // The detail of the one dispatch statement the bridge writes.
    constexpr std::string_view NAME_AT = "new CustomEvent(";
    constexpr std::string_view DETAIL_AT = ", {detail: ";
    const auto name_at = script.find(NAME_AT);
    const auto detail_at = script.find(DETAIL_AT);
    // Searched from the end because the detail may itself contain the same characters. For `new
    // CustomEvent("x", {detail: {"a":1}}))` the last match starts at the second closing brace,
    // which leaves `"x"` as the name and `{"a":1}` as the detail, both parsed as JSON.
    const auto end = script.rfind("}))");
    if (name_at == std::string::npos || detail_at == std::string::npos || end == std::string::npos) return false;
    const std::string name =
        jsonutil::parse(script.substr(name_at + NAME_AT.size(), detail_at - name_at - NAME_AT.size())).get<std::string>();
    events_.push_back(WindowEvent{name, jsonutil::parse(script.substr(detail_at + DETAIL_AT.size(),
                                                                      end - detail_at - DETAIL_AT.size()))});
    return true;
}

void CapturedWindowEvents::set_page_ready(bool ready) {
    std::lock_guard lock(mutex_);
    page_ready_ = ready;
}

void CapturedWindowEvents::set_script_failing(bool failing) {
    std::lock_guard lock(mutex_);
    script_failing_ = failing;
}

std::vector<std::string> CapturedWindowEvents::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}

void CapturedWindowEvents::show() {
    std::lock_guard lock(mutex_);
    ++shown_;
}

void CapturedWindowEvents::destroy() {
    platform::sim::SimPlatform* machine = nullptr;
    {
        std::lock_guard lock(mutex_);
        machine = machine_;
    }
    // An armed fault makes the window refuse to close, and then the counter below is not raised.
    // The pointer was copied under the lock so that the machine is called without holding it.
    if (machine && machine->consume_fault("fail_write", "window:destroy")) throw std::runtime_error("window stayed");
    std::lock_guard lock(mutex_);
    ++destroyed_;
}

void CapturedWindowEvents::minimise() {
    std::lock_guard lock(mutex_);
    ++minimised_;
}

int CapturedWindowEvents::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

int CapturedWindowEvents::destroyed() const {
    std::lock_guard lock(mutex_);
    return destroyed_;
}

int CapturedWindowEvents::minimised() const {
    std::lock_guard lock(mutex_);
    return minimised_;
}

std::vector<std::string> CapturedWindowEvents::open_files(const platform::OpenFileRequest& request) {
    platform::sim::SimPlatform* machine = nullptr;
    {
        std::lock_guard lock(mutex_);
        machine = machine_;
    }
    // The dialog is answered by the machine, so one must have been set; an empty result instead
    // would look like a user who picked nothing.
    if (!machine) throw std::runtime_error("no machine for the dialog");
    return machine->file_dialogs().open_files(request);
}

void CapturedWindowEvents::set_machine(platform::sim::SimPlatform* machine) {
    std::lock_guard lock(mutex_);
    machine_ = machine;
}

void CapturedWindowEvents::set_on_script(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_script_ = std::move(hook);
}

// ---- BridgeHarness ----

BridgeHarness::BridgeHarness(const std::string& image) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velqora-bridge-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so root_ may be taken from it
    // only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    sim_ = platform::sim::SimPlatform::open((root_ / "machine").string(), image);
    window_->set_machine(sim_.get());
    sim_->set_manual_clock(START_MONOTONIC,
                           std::chrono::system_clock::time_point(std::chrono::seconds(START_UNIX)));
    const auto local = sim_->fs().known_folder(platform::KnownFolder::local_app_data);
    if (!local) throw std::runtime_error("the machine has no local application data folder");
    data_dir_ = platform::path::join(*local, "Velqora");
    // The bridge finds its data folder the way the program does: through the environment.
    sim_->set_environment_variable("VELQORA_DATA_DIR", data_dir_);
    // Must follow the environment variable, since the logs folder is derived from the environment.
    storage::ensure_user_dirs(*sim_, data_dir_, paths::logs_dir(sim_->environment()));
}

BridgeHarness::~BridgeHarness() {
    destroy();
    sim_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
}

std::string BridgeHarness::data_path(std::string_view name) const { return platform::path::join(data_dir_, name); }

std::filesystem::path BridgeHarness::host_path(std::string_view name) const {
    return sim_->host_path(data_path(name));
}

// Writes straight to the host directory behind the machine, not through the machine's own file
// system, so a test can plant arbitrary bytes. A failed open ends up in the same final check as a
// failed write.
void BridgeHarness::write_data_file(std::string_view name, std::string_view bytes) {
    const auto path = host_path(name);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::optional<std::string> BridgeHarness::read_data_file(std::string_view name) const {
    std::ifstream in(host_path(name), std::ios::binary);
    // Nothing is returned when the file cannot be opened, which keeps that case apart from an
    // empty file.
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool BridgeHarness::data_file_exists(std::string_view name) const {
    std::error_code ec;
    // Does not follow links, so a link whose target is gone still counts as existing.
    return std::filesystem::symlink_status(host_path(name), ec).type() != std::filesystem::file_type::not_found;
}

void BridgeHarness::write_settings(const Json& members) {
    Json file = Json::object();
    file["schema"] = 1;
    // The given members come after the default schema, so a test can override it by passing its
    // own "schema".
    for (const auto& [k, v] : members.items()) file[k] = v;
    write_data_file("settings.json", jsonutil::dump_state(file));
}

// Tears down the previous API before making the new one, which acts like a restart on the same
// data folder. References returned earlier are invalid from then on.
DesktopAPI& BridgeHarness::build(bool with_window) {
    destroy();
    settings_ = std::make_unique<SettingsStore>(*sim_, paths::settings_path(sim_->environment()));
    api_ = std::make_unique<DesktopAPI>(*sim_, *settings_, options_);
    if (with_window) api_->attach_window_events(window_);
    return *api_;
}

DesktopAPI& BridgeHarness::api() {
    if (!api_) build();
    return *api_;
}

void BridgeHarness::destroy() {
    // The API goes first because it was constructed on the settings store.
    api_.reset();
    settings_.reset();
}

SettingsStore& BridgeHarness::settings() {
    api();
    return *settings_;
}

Json BridgeHarness::call(std::string_view name, const Json& args) { return api().call(name, args); }

Json BridgeHarness::call_json(std::string_view name, std::string_view args_json) {
    return call(name, jsonutil::parse(args_json));
}

void BridgeHarness::advance_clock(double seconds) {
    sim_->advance_clock(seconds);
    // Tests the pointer instead of using api(), so that moving the clock does not build an API as
    // a side effect.
    if (api_) api_->wake_waiters();
}

double BridgeHarness::monotonic() { return sim_->clock().monotonic(); }

double BridgeHarness::unix_now() {
    return std::chrono::duration<double>(sim_->clock().utc_now().time_since_epoch()).count();
}

// Polls in real time, independent of the simulated clock. The condition is tested before the
// deadline, so it is tried at least once even with zero seconds.
bool BridgeHarness::eventually(const std::function<bool()>& condition, double real_seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(real_seconds));
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Json data_of(const Json& reply) {
    // A failed expectation does not end the function, so a reply that is not an object falls
    // through to a null result.
    EXPECT_TRUE(reply.is_object() && reply.contains("ok") && reply["ok"] == true) << reply.dump();
    return reply.is_object() ? reply.value("data", Json()) : Json();
}

std::string error_of(const Json& reply) {
    EXPECT_TRUE(reply.is_object() && reply.contains("ok") && reply["ok"] == false) << reply.dump();
    return reply.is_object() ? reply.value("error", std::string()) : std::string();
}

}  // namespace velqora::testing
