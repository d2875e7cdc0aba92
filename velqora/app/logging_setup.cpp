#include "velqora/app/logging_setup.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

#include "velqora/host/fault_hooks.hpp"
#include "velqora/host/host_io.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/state/storage.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace velqora::logging {

namespace {

std::mutex& setup_mutex() {
    static std::mutex m;
    return m;
}

struct FaultLog {
    std::mutex mutex;
    host_io::AppendFile file;
    bool enabled = false;
    bool exit_hook = false;
};

FaultLog& fault_log() {
    static FaultLog* f = new FaultLog();  // outlives every static destructor
    return *f;
}

thread_local std::string t_thread_name;
std::atomic<std::thread::id> g_main_thread{};
std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
    // Last resort: an exception escaped everything (or terminate was called directly).
    static std::atomic<int> once{0};
    if (once.exchange(1) == 0) {
        if (std::exception_ptr error = std::current_exception()) {
            try {
                if (std::this_thread::get_id() == g_main_thread.load()) {
                    log_unhandled_exception(error);
                } else {
                    log_unhandled_in_thread(current_thread_name(), error);
                }
                get(LOGGER_NAME)->flush();
            } catch (...) {
            }
        }
    }
    if (g_previous_terminate != nullptr && g_previous_terminate != on_terminate) g_previous_terminate();
    std::abort();
}

void set_system_thread_name(const std::string& name) {
#ifdef _WIN32
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    const int n = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), w.data(), n);
    set_description(GetCurrentThread(), w.c_str());
#else
    // The kernel keeps 15 bytes; cut on a character boundary.
    std::string cut = name.substr(0, 15);
    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
    if (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0x80) != 0) cut.pop_back();
    pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

}  // namespace

std::shared_ptr<spdlog::logger> setup_logging(platform::Platform& platform, const std::string& data_dir,
                                              const std::string& logs_dir, const LoggingOptions& options) {
    storage::ensure_user_dirs(platform, data_dir, logs_dir);
    std::lock_guard lock(setup_mutex());
    for (const auto& sink : current_sinks()) {
        if (std::dynamic_pointer_cast<RotatingFileSink>(sink)) return get(LOGGER_NAME);
    }
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<RotatingFileSink>(host_io::join(logs_dir, "velqora.log")));
    if (options.copy_to_stderr) {
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_formatter(std::make_unique<LineFormatter>());
        sinks.push_back(err);
    }
    set_sinks(std::move(sinks), options.level);
    return get(LOGGER_NAME);
}

bool enable_fault_log(const std::string& logs_dir) {
    auto& f = fault_log();
    std::lock_guard lock(f.mutex);
    if (f.enabled) return true;
    const std::string path = host_io::join(logs_dir, "falha_nativa.log");
    try {
        const auto size = host_io::regular_file_size(path);
        if (size && *size > FAULT_LOG_SET_ASIDE_BYTES) {
            if (!host_io::rename_replace(path, host_io::join(logs_dir, "falha_nativa.anterior.log"))) {
                throw std::runtime_error("falha_nativa.log não pôde ser renomeado");
            }
        }
        std::string error;
        if (!f.file.open(path, &error)) throw std::runtime_error(error);
        if (!fault_hooks::arm(f.file.native())) {
            f.file.close();
            throw std::runtime_error("despejo de falhas não armado");
        }
    } catch (const std::exception&) {
        get(LOGGER_NAME)->warn("Registro de falhas nativas indisponível.");
        return false;
    }
    f.enabled = true;
    if (!f.exit_hook) {
        f.exit_hook = true;
        std::atexit(disable_fault_log);
    }
    return true;
}

void disable_fault_log() {
    auto& f = fault_log();
    std::lock_guard lock(f.mutex);
    if (!f.enabled) return;
    fault_hooks::disarm();
    f.file.close();
    f.enabled = false;
}

void install_excepthooks(const std::string& logs_dir) {
    enable_fault_log(logs_dir);
    g_main_thread.store(std::this_thread::get_id());
    std::terminate_handler previous = std::set_terminate(on_terminate);
    if (previous != on_terminate) g_previous_terminate = previous;
}

void log_unhandled_exception(std::exception_ptr error) {
    log_exception(*get(LOGGER_NAME), spdlog::level::critical, "Exceção não tratada", error);
}

void log_unhandled_in_thread(const std::string& thread_name, std::exception_ptr error) {
    const std::string name = thread_name.empty() ? "?" : thread_name;
    log_exception(*get(LOGGER_NAME), spdlog::level::critical, "Exceção não tratada na thread " + name, error);
}

std::string current_thread_name() { return t_thread_name.empty() ? "?" : t_thread_name; }

void name_current_thread(const std::string& name) {
    t_thread_name = name;
    set_system_thread_name(name);
}

void run_thread_body(const std::string& name, const std::function<void()>& body) noexcept {
    try {
        name_current_thread(name);
        if (body) body();
    } catch (...) {
        try {
            log_unhandled_in_thread(name, std::current_exception());
        } catch (...) {
            // Logging itself failed: nothing more can be written down, the thread still ends.
        }
    }
}

std::thread start_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)]() { run_thread_body(name, body); });
}

}  // namespace velqora::logging
