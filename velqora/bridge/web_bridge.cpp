#include "velqora/bridge/web_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <utility>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include "velqora/base/call_steps.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/host/paths.hpp"
#include "velqora/platform/filesystem.hpp"

namespace velqora {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.web"); }

constexpr const char* UPDATE_RESUME_FILE = "update_resume.json";
// The marker is a few dozen bytes; anything much larger is not one.
constexpr std::size_t UPDATE_RESUME_MAX_BYTES = 64 * 1024;
constexpr double UPDATE_RESUME_MAX_AGE_S = 900.0;

std::string text_of(const Json& reply, const char* key) {
    if (!reply.is_object()) return {};
    const auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool failed_with(const Json& reply, std::string_view error, bool busy_code) {
    if (!reply.is_object() || envelope::is_ok(reply)) return false;
    if (text_of(reply, "error") != error) return false;
    return (text_of(reply, "code") == "busy") == busy_code;
}

// What a name from the page may look like in the log.
std::string printable_name(std::string_view name) {
    std::string out;
    for (const char c : name.substr(0, 64)) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        out += plain ? c : '?';
    }
    if (name.size() > 64) out += "…";
    return out;
}

bool valid_request_name(std::string_view name) {
    if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool valid_event_name(std::string_view name) {
    constexpr std::string_view PREFIX = "velqora-";
    if (name.size() <= PREFIX.size() || name.substr(0, PREFIX.size()) != PREFIX) return false;
    return std::all_of(name.begin() + PREFIX.size(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

const char* kind_phrase(ArgKind kind) {
    switch (kind) {
        case ArgKind::text: return "um texto";
        case ArgKind::boolean: return "verdadeiro ou falso";
        case ArgKind::whole: return "um número inteiro";
        case ArgKind::number: return "um número";
        case ArgKind::object: return "um objeto";
        case ArgKind::array: return "uma lista";
        case ArgKind::any: break;
    }
    return "um valor";
}

bool kind_matches(ArgKind kind, const Json& v) {
    switch (kind) {
        case ArgKind::any: return true;
        case ArgKind::text: return v.is_string();
        case ArgKind::boolean: return v.is_boolean();
        case ArgKind::whole: return jsonutil::is_whole(v);
        case ArgKind::number: return v.is_number();  // never a boolean
        case ArgKind::object: return v.is_object();
        case ArgKind::array: return v.is_array();
    }
    return false;
}

std::string count_phrase(std::size_t n) {
    if (n == 0) return "nenhum argumento";
    return std::to_string(n) + (n == 1 ? " argumento" : " argumentos");
}

bool contains(const std::vector<std::string_view>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// A request of the page that may have changed something: the internal callers, the read-only
// set and the analyses do not count.
bool counts_as_change(std::string_view request) {
    return !request.empty() && request.front() != '_' && !is_read_only_request(request) && !waits_for_lock(request);
}

double unix_now(platform::Clock& clock) {
    return std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count();
}

// `update_resume.json` as the exit path writes it: schema 1, `at` a number (never a boolean) not
// older than 900 s and not in the future, `from_build` a text or a whole number.
bool update_resume_valid(const Json& doc, double now) {
    if (!doc.is_object()) return false;
    const auto schema = doc.find("schema");
    if (schema == doc.end() || !jsonutil::is_whole(*schema) || *schema != 1) return false;
    const auto at = doc.find("at");
    if (at == doc.end() || !at->is_number()) return false;
    const double when = at->get<double>();
    if (!std::isfinite(when) || when > now || now - when > UPDATE_RESUME_MAX_AGE_S) return false;
    const auto from = doc.find("from_build");
    return from != doc.end() && (from->is_string() || jsonutil::is_whole(*from));
}

std::string failure_kind(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return logging::type_name(typeid(e));
    } catch (...) {
#if defined(__GNUC__)
        if (const std::type_info* t = abi::__cxa_current_exception_type()) return logging::type_name(*t);
#endif
        return "exceção desconhecida";
    }
}

std::string failure_code(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        if (e.code().category() == std::system_category()) return std::to_string(e.code().value());
    } catch (...) {
    }
    return "-";
}

}  // namespace

// ---- envelope ----

namespace envelope {

Json success(Json data) {
    Json out = Json::object();
    out["ok"] = true;
    out["data"] = std::move(data);
    return out;
}

Json refusal(std::string_view sentence) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::string(sentence);
    out["skip_restore_point_allowed"] = false;
    return out;
}

Json generic_failure() {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::string(GENERIC_FAILURE);
    return out;
}

Json busy() {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::string(BUSY);
    out["code"] = "busy";
    return out;
}

Json exit_restoration_busy() {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::string(EXIT_RESTORATION_BUSY);
    out["code"] = "busy";
    return out;
}

Json closing() {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::string(CLOSING);
    return out;
}

bool is_ok(const Json& reply) {
    if (!reply.is_object()) return false;
    const auto it = reply.find("ok");
    return it != reply.end() && jsonutil::is_exactly_true(*it);
}

bool is_busy(const Json& reply) { return failed_with(reply, BUSY, true); }
bool is_exit_restoration_busy(const Json& reply) { return failed_with(reply, EXIT_RESTORATION_BUSY, true); }
bool is_closing(const Json& reply) { return failed_with(reply, CLOSING, false); }

}  // namespace envelope

// ---- request table ----

void RequestTable::add(Request request) {
    if (!valid_request_name(request.name)) throw std::logic_error("invalid request name: " + request.name);
    if (!request.handler) throw std::logic_error("request without handler: " + request.name);
    bool optional_seen = false;
    std::set<std::string> seen;
    for (const auto& p : request.params) {
        if (!seen.insert(p.name).second) throw std::logic_error("repeated parameter in " + request.name);
        if (p.default_value) {
            optional_seen = true;
        } else if (optional_seen) {
            throw std::logic_error("required parameter after an optional one in " + request.name);
        }
    }
    const std::string name = request.name;
    if (!requests_.emplace(name, std::move(request)).second) throw std::logic_error("request added twice: " + name);
}

const Request* RequestTable::find(std::string_view name) const {
    const auto it = requests_.find(name);
    return it == requests_.end() ? nullptr : &it->second;
}

std::vector<std::string> RequestTable::names() const {
    std::vector<std::string> out;
    out.reserve(requests_.size());
    for (const auto& [name, r] : requests_) out.push_back(name);
    return out;
}

Json RequestTable::bind(const Request& request, const Json& args) {
    if (!args.is_null() && !args.is_array()) {
        throw ValueError("Os argumentos da solicitação " + request.name + " devem vir em uma lista.");
    }
    const std::size_t given = args.is_array() ? args.size() : 0;
    const std::size_t total = request.params.size();
    std::size_t required = 0;
    for (const auto& p : request.params) {
        if (!p.default_value) ++required;
    }
    if (given < required || given > total) {
        const std::string expected = required == total
                                         ? count_phrase(total)
                                         : "de " + std::to_string(required) + " a " + count_phrase(total);
        throw ValueError("A solicitação " + request.name + " espera " + expected + ", mas recebeu " +
                         std::to_string(given) + ".");
    }
    Json bound = Json::array();
    for (std::size_t i = 0; i < total; ++i) {
        const RequestParam& p = request.params[i];
        const Json& value = i < given ? args[i] : *p.default_value;
        if (i < given && !kind_matches(p.kind, value)) {
            throw ValueError("O argumento " + p.name + " da solicitação " + request.name + " deve ser " +
                             kind_phrase(p.kind) + ".");
        }
        bound.push_back(value);
    }
    return bound;
}

const std::vector<std::string_view>& read_only_requests() {
    static const std::vector<std::string_view> names = {
        "game_status",
        "scan_memory",
        "scan_startup",
        "scan_game_apps",
        "capture_targets",
        "current_network",
        "inspect_restore",
        "scan_cache_apps",
        "automation_energy",
        "scan_network_apps",
        "preview_game_close",
        "continue_background",
        "scan_startup_report",
        "create_restore_point",
        "benchmark_environment",
        "review_game_conflicts",
        "guide_quick_diagnostic",
        "authorize_local_backups",
        "protect_network_options",
        "review_vscode_conflicts",
        "review_minecraft_restore",
        "review_restore_conflicts",
        "authorize_system_restore_disable",
    };
    return names;
}

bool is_read_only_request(std::string_view name) { return contains(read_only_requests(), name); }

const std::vector<std::string_view>& waiting_requests() {
    static const std::vector<std::string_view> names = {"analyze", "analyze_batch_fallback",
                                                        "analyze_installed_game_batch"};
    return names;
}

bool waits_for_lock(std::string_view name) { return contains(waiting_requests(), name); }

const std::vector<std::string_view>& frontend_stages() {
    static const std::vector<std::string_view> names = {"script_ready",     "bootstrap_ready", "bootstrap_failed",
                                                        "javascript_error", "promise_error",   "menu_slow"};
    return names;
}

// ---- action lock ----

bool ActionLock::try_acquire() {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    held_ = true;
    owner_ = std::this_thread::get_id();
    return true;
}

bool ActionLock::acquire(platform::Clock& clock, double wait_s, const std::function<bool()>& give_up) {
    const double deadline = clock.monotonic() + (std::isnan(wait_s) ? 0.0 : std::max(wait_s, 0.0));
    std::unique_lock lock(mutex_);
    if (held_ && owner_ == std::this_thread::get_id()) return false;  // would wait for itself
    ++waiters_;
    struct Leave {
        int& waiters;
        ~Leave() { --waiters; }
    } leave{waiters_};
    for (;;) {
        if (!held_) break;
        const std::uint64_t seen = wakes_;  // before the clock is read: a wake in between counts
        // The give-up test and the clock may take locks of their own: never under this one.
        lock.unlock();
        const bool stop = give_up && give_up();
        const double left = deadline - clock.monotonic();
        lock.lock();
        if (!held_) break;
        if (stop || !(left > 0)) return false;
        // The slice bounds how late a moved clock or a give-up without wake() is noticed.
        const auto slice = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::min(left, 1.0)));
        cv_.wait_for(lock, slice, [&] { return !held_ || wakes_ != seen; });
    }
    held_ = true;
    owner_ = std::this_thread::get_id();
    return true;
}

void ActionLock::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        owner_ = std::thread::id();
    }
    cv_.notify_all();
}

bool ActionLock::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

int ActionLock::waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_;
}

void ActionLock::wake() {
    {
        std::lock_guard lock(mutex_);
        ++wakes_;
    }
    cv_.notify_all();
}

// ---- DesktopAPI ----

DesktopAPI::DesktopAPI(platform::Platform& platform, SettingsStore& settings, BridgeOptions options)
    : platform_(platform),
      settings_(settings),
      data_dir_(options.data_dir ? *options.data_dir : paths::data_dir(platform.environment())),
      monitor_(platform.clock(),
               BackgroundMonitor::Hooks{
                   [this](const std::string& request, const std::function<Json()>& operation, double wait_s) {
                       return action(request, operation, wait_s, [this] { return monitor_.signal().is_set(); });
                   },
                   [this] { return completed_changes(); },
                   [this] { action_lock_.wake(); },
               }) {
    // The wiring order is fixed: a service is given the ones built before it. Each service is
    // added at its own step, with its monitor steps (monitor_.add_*) and, in register_requests,
    // its requests.
    //  1. update resume marker
    read_update_resume();
    //  2. _updates: the update service (manifest address, signing key, build, channel, version)
    //  3. _work_energy      4. _obs_settings       5. _native_work (one per work program)
    //  6. _work_priority, _background_priority     7. _game_services, _game_energy
    //  8. _game_focus       9. _match_diagnostics 10. _code_settings, _work_marks
    // 11. _program_installations
    // 12. overview, work-program and offer fields: member initialisers
    // 13. _memory, _memory_ops                    14. _companions
    // 15. _game_apps, _cache_apps                 16. _network, _network_apps
    // 17. _game_qos        18. _dns              19. _auto_cleanup, _game_temp_cleanup
    // 20. automatic cleanup settings
    normalise_settings();
    // 21. _targets         22. _frames           23. _game_session
    // 24. _benchmark_shortcuts                    25. _overlay; _settings is `settings_`
    // 26. _game_marks, _game_installations, _game_config_locator
    // 27. _ini_games       28. _autostart
    // 29. periodic shader cleaning stays off
    ensure_setting("shader_auto", 0);
    // 30. _community       31. _cleanup, _disk_cleanup                  32. _capture_permissions
    // 33. _maintenance_budget, _shaders           34. _diagnosis       35. _power
    // 36. _cpu_power
    // 37. monitor fields: `monitor_`
    // 38. _display         39. _bin, _quick_cleanup, _startup           40. _minecraft, _sodium
    // 41. _game_closure    42. _roblox, _game_conflicts                 43. _minecraft_launcher
    // 44. _adjustments     45. _profile_session  46. _automation
    // 47. review fields; _restore_point           48. _connection_options
    // 49. exit, window-role, lock, closing and cache fields: member initialisers
    // 50. _valorant_fps    51. _roblox_bundle
    // 52. _stop and the preview fields: member initialisers
    register_requests();
}

DesktopAPI::~DesktopAPI() {
    if (monitor_.started()) stop_background_monitor();
}

void DesktopAPI::read_update_resume() {
    const std::string path = platform::path::join(data_dir_, UPDATE_RESUME_FILE);
    auto& fs = platform_.fs();
    bool valid = false;
    try {
        const platform::FileStat st = fs.stat_nofollow(path);
        if (!st.exists) return;
        // Never read through a link in the user's data folder; it is deleted all the same.
        if (!st.is_directory && !st.is_reparse()) {
            const Json doc = jsonutil::parse(fs.read_file(path, UPDATE_RESUME_MAX_BYTES),
                                             jsonutil::ParseOptions{true, UPDATE_RESUME_MAX_BYTES, 16});
            valid = update_resume_valid(doc, unix_now(platform_.clock()));
        }
    } catch (...) {
        valid = false;
    }
    resume_after_update_ = valid;
    try {
        fs.remove_nofollow(path);
    } catch (const platform::FsError& e) {
        if (e.code() != platform::FsErrc::not_found) {
            log()->warn("Marcador de retomada da atualização não pôde ser removido.");
        }
    } catch (...) {
        log()->warn("Marcador de retomada da atualização não pôde ser removido.");
    }
}

void DesktopAPI::normalise_settings() {
    // The interval counts only once the user switched the automatic cleanup on through its request.
    if (settings_.get("cleanup_minutes") != 0 && settings_.get("cleanup_policy") == 0) {
        ensure_setting("cleanup_minutes", 0);
    }
    const Json minutes = setting("cleanup_minutes");
    const double m = jsonutil::is_whole(minutes) ? minutes.get<double>() : 0.0;
    auto_cleanup_due_ = platform_.clock().monotonic() + m * 60.0;
}

void DesktopAPI::ensure_setting(const std::string& key, const Json& value) {
    std::lock_guard lock(state_lock_);
    if (settings_.get(key) == value) {
        setting_overrides_.erase(key);
        return;
    }
    try {
        settings_.set(key, value);
        setting_overrides_.erase(key);
    } catch (...) {
        // A full disk or a read-only settings file must not stop the bridge (and with it the
        // crash watcher's restoration): the corrected value holds for this process.
        setting_overrides_[key] = value;
        logging::log_exception(*log(), spdlog::level::warn,
                               "Configuração " + key + " não pôde ser gravada; o valor corrigido vale nesta execução.",
                               std::current_exception());
    }
}

Json DesktopAPI::setting(std::string_view key) const {
    std::lock_guard lock(state_lock_);
    const auto it = setting_overrides_.find(std::string(key));
    if (it != setting_overrides_.end()) return *it;
    return settings_.get(key);
}

void DesktopAPI::save_setting(const std::string& key, const Json& value) {
    std::lock_guard lock(state_lock_);
    settings_.set(key, value);
    setting_overrides_.erase(key);
}

double DesktopAPI::auto_cleanup_due() const {
    std::lock_guard lock(state_lock_);
    return auto_cleanup_due_;
}

// ---- requests ----

void DesktopAPI::add_plain(std::string name, std::vector<RequestParam> params, RequestHandler handler) {
    requests_.add(Request{std::move(name), std::move(params), std::move(handler)});
}

void DesktopAPI::add_enveloped(std::string name, std::vector<RequestParam> params,
                               std::function<Json(const Json&)> body) {
    const std::string context = name;
    add_plain(std::move(name), std::move(params), [this, context, body = std::move(body)](const Json& args) {
        return response([&] { return body(args); }, context);
    });
}

void DesktopAPI::add_locked(std::string name, std::vector<RequestParam> params, std::function<Json(const Json&)> body) {
    const std::string request = name;
    add_plain(std::move(name), std::move(params), [this, request, body = std::move(body)](const Json& args) {
        return action(request, [&] { return body(args); });
    });
}

void DesktopAPI::register_requests() {
    // One place for the page's whole API, by family. A family is added with its services; a
    // request uses add_locked when it may change anything, add_enveloped when it only reads, and
    // add_plain when it answers without the envelope.

    // Front-end stage events.
    add_plain("frontend_event", {{"stage"}}, [this](const Json& args) { return frontend_event(args[0]); });
}

Json DesktopAPI::call(std::string_view name, const Json& args) {
    try {
        const Request* request = requests_.find(name);
        if (request == nullptr) {
            log()->warn("Solicitação desconhecida da página: {}", printable_name(name));
            return envelope::refusal("Solicitação desconhecida.");
        }
        Json bound;
        try {
            bound = RequestTable::bind(*request, args);
        } catch (const ValueError& e) {
            return envelope::refusal(e.what());
        }
        return request->handler(bound);
    } catch (...) {
        // Handlers answer through the envelope; this is the last line.
        try {
            logging::log_exception(*log(), spdlog::level::err,
                                   "Solicitação " + printable_name(name) + " falhou fora do envelope.",
                                   std::current_exception());
        } catch (...) {
        }
        return envelope::generic_failure();
    }
}

Json DesktopAPI::response(const std::function<Json()>& operation, std::string_view context) {
    call_steps::clear();
    try {
        return envelope::success(operation());
    } catch (const AdjustmentError& e) {
        return envelope::refusal(e.what());
    } catch (const ValueError& e) {
        return envelope::refusal(e.what());
    } catch (const OperationCancelled&) {
        // Long reads are cancelled when the program starts closing.
        if (!accepting()) return envelope::closing();
        const auto error = std::current_exception();
        const std::string steps = call_steps::describe(call_steps::trail());
        logging::log_exception(*log(), spdlog::level::err,
                               "Operação não confirmada: " + failure_kind(error) + "; winerror=-; etapas=" + steps +
                                   (context.empty() ? "" : "; pedido=" + printable_name(context)),
                               error);
        return envelope::generic_failure();
    } catch (...) {
        const auto error = std::current_exception();
        const std::string steps = call_steps::describe(call_steps::trail());
        try {
            logging::log_exception(*log(), spdlog::level::err,
                                   "Operação não confirmada: " + failure_kind(error) + "; winerror=" +
                                       failure_code(error) + "; etapas=" + steps +
                                       (context.empty() ? "" : "; pedido=" + printable_name(context)),
                                   error);
        } catch (...) {
        }
        call_steps::clear();
        return envelope::generic_failure();
    }
}

Json DesktopAPI::action(std::string_view request, const std::function<Json()>& operation, std::optional<double> wait_s,
                        const std::function<bool()>& give_up) {
    const double wait = wait_s ? *wait_s : (waits_for_lock(request) ? ANALYSIS_LOCK_WAIT_S : 0.0);
    const bool waiting = wait > 0;
    {
        std::lock_guard lock(state_lock_);
        if (!accepting_) return envelope::closing();
        if (waiting && closing_restore_) return envelope::exit_restoration_busy();
    }
    bool obtained = false;
    if (waiting) {
        obtained = action_lock_.acquire(platform_.clock(), wait, [&] {
            {
                std::lock_guard lock(state_lock_);
                if (!accepting_ || closing_restore_) return true;
            }
            return give_up && give_up();
        });
    } else {
        obtained = action_lock_.try_acquire();
    }
    if (!obtained) {
        std::lock_guard lock(state_lock_);
        if (!accepting_) return envelope::closing();
        if (waiting && closing_restore_) return envelope::exit_restoration_busy();
        return envelope::busy();
    }
    struct Release {
        ActionLock& lock;
        ~Release() { lock.release(); }
    } release{action_lock_};
    {
        std::lock_guard lock(state_lock_);
        if (!accepting_) return envelope::closing();
    }
    const bool read_only = is_read_only_request(request);
    if (read_only) return response(operation, request);

    {
        std::lock_guard lock(state_lock_);
        ++overview_.generation;
    }
    // Also after a failure: the two raises make an overview computed meanwhile stale.
    struct Invalidate {
        DesktopAPI& api;
        bool change;
        ~Invalidate() {
            {
                std::lock_guard lock(api.state_lock_);
                api.overview_.at = 0;
                ++api.overview_.generation;
            }
            if (change) api.completed_changes_.fetch_add(1, std::memory_order_acq_rel);
        }
    } invalidate{*this, counts_as_change(request)};
    return response(operation, request);
}

Json DesktopAPI::frontend_event(const Json& stage) {
    if (!stage.is_string() || !contains(frontend_stages(), stage.get_ref<const std::string&>())) {
        Json out = Json::object();
        out["ok"] = false;
        out["error"] = "Evento inválido.";
        return out;
    }
    int logged = frontend_events_.load(std::memory_order_relaxed);
    while (logged < FRONTEND_EVENTS_LOGGED &&
           !frontend_events_.compare_exchange_weak(logged, logged + 1, std::memory_order_relaxed)) {
    }
    if (logged < FRONTEND_EVENTS_LOGGED) log()->info("Interface: {}", stage.get_ref<const std::string&>());
    Json out = Json::object();
    out["ok"] = true;
    out["data"] = true;
    return out;
}

// ---- monitor ----

void DesktopAPI::start_background_monitor() { monitor_.start(); }

bool DesktopAPI::stop_background_monitor() { return monitor_.stop(); }

void DesktopAPI::set_session_resume(bool preserve_after_crash, bool resume_after_restart) {
    std::lock_guard lock(state_lock_);
    preserve_after_crash_ = preserve_after_crash;
    resume_after_restart_ = resume_after_restart;
}

// ---- closing ----

bool DesktopAPI::accepting() const {
    std::lock_guard lock(state_lock_);
    return accepting_;
}

bool DesktopAPI::closing_restore() const {
    std::lock_guard lock(state_lock_);
    return closing_restore_;
}

bool DesktopAPI::exit_authorized() const {
    std::lock_guard lock(state_lock_);
    return exit_.authorized;
}

void DesktopAPI::begin_exit_restoration() {
    {
        std::lock_guard lock(state_lock_);
        closing_restore_ = true;
    }
    action_lock_.wake();
}

void DesktopAPI::end_exit_restoration() {
    std::lock_guard lock(state_lock_);
    closing_restore_ = false;
}

void DesktopAPI::stop_accepting(bool authorized) {
    {
        std::lock_guard lock(state_lock_);
        accepting_ = false;
        if (authorized) exit_.authorized = true;
        stop_->cancel();
    }
    action_lock_.wake();
}

void DesktopAPI::resume_accepting() {
    std::lock_guard lock(state_lock_);
    accepting_ = true;
    exit_.authorized = false;
    stop_ = std::make_shared<CancelToken>();
}

std::shared_ptr<CancelToken> DesktopAPI::stop_token() const {
    std::lock_guard lock(state_lock_);
    return stop_;
}

std::uint64_t DesktopAPI::overview_generation() const {
    std::lock_guard lock(state_lock_);
    return overview_.generation;
}

double DesktopAPI::overview_at() const {
    std::lock_guard lock(state_lock_);
    return overview_.at;
}

// ---- window ----

void DesktopAPI::attach_window_events(std::shared_ptr<WindowEvents> events) {
    std::lock_guard lock(state_lock_);
    window_events_ = std::move(events);
}

bool DesktopAPI::has_window() const {
    std::lock_guard lock(state_lock_);
    return window_events_ != nullptr;
}

bool DesktopAPI::dispatch_event(const std::string& name, const Json& detail) {
    if (!valid_event_name(name)) {
        log()->error("Evento de janela com nome inválido recusado: {}", printable_name(name));
        return false;
    }
    std::shared_ptr<WindowEvents> events;
    {
        std::lock_guard lock(state_lock_);
        events = window_events_;
    }
    if (!events) return false;
    try {
        events->dispatch(name, detail);
        return true;
    } catch (...) {
        logging::log_exception(*log(), spdlog::level::warn, "Evento " + name + " não chegou à janela.",
                               std::current_exception());
        return false;
    }
}

void DesktopAPI::wake_waiters() {
    action_lock_.wake();
    monitor_.nudge();
}

}  // namespace velqora
