/*
 * Supplies the file sink behind the application log, a separate log for native faults and a
 * terminate handler that records escaped exceptions. Records reach the sink through the shared
 * `velqora` logger, and the sink rotates its own file just before a write would overfill it. Fault
 * logging and the terminate handler report through that same logger, so setup_logging should run
 * before install_excepthooks for their messages to reach the file. Two separate mutexes guard
 * attaching the sinks and the fault log's state.
 */
#include "velqora/app/logging_setup.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>

#include "velqora/host/fault_hooks.hpp"
#include "velqora/host/host_io.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::logging {

namespace {

std::mutex& setup_mutex() {
    static std::mutex m;
    return m;
}

// `mutex` guards the other fields. `file` must stay open while the fault hooks are armed, because
// they hold its native handle.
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

std::atomic<std::thread::id> g_main_thread{};
std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
    // Last resort: an exception escaped everything (or terminate was called directly).
    static std::atomic<int> once{0};
    // Only the first entry logs; a second thread, or a terminate raised while logging, goes
    // straight on to the ending below.
    if (once.exchange(1) == 0) {
        if (std::exception_ptr error = std::current_exception()) {
            // A throw from the logging is swallowed here so that the previous handler or abort
            // still runs.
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
    // The comparison stops the handler from calling itself; abort covers a previous handler that
    // returns.
    if (g_previous_terminate != nullptr && g_previous_terminate != on_terminate) g_previous_terminate();
    std::abort();
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::string path, std::uint64_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    set_formatter_(std::make_unique<LineFormatter>());
    std::string error;
    if (!file_.open(path_, &error)) throw spdlog::spdlog_ex("não foi possível abrir " + path_ + ": " + error);
}

std::string RotatingFileSink::backup_name(int index) const { return path_ + "." + std::to_string(index); }

void RotatingFileSink::rotate() {
    file_.close();
    if (backups_ > 0) {
        // Counts down so that each target name is already vacated: with 3 backups, .2 moves to .3
        // before .1 moves to .2. Counting up would overwrite .2 first. With one backup the loop
        // does nothing.
        for (int i = backups_ - 1; i >= 1; --i) {
            const std::string from = backup_name(i);
            if (host_io::exists(from)) host_io::rename_replace(from, backup_name(i + 1));
        }
        host_io::rename_replace(path_, backup_name(1));
    } else {
        host_io::remove_file(path_);
    }
    std::string error;
    if (!file_.open(path_, &error)) throw spdlog::spdlog_ex("não foi possível reabrir " + path_ + ": " + error);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The file is closed here only after a rotation failed to reopen it; each later record tries
    // again.
    if (!file_.is_open()) {
        std::string error;
        if (!file_.open(path_, &error)) throw spdlog::spdlog_ex("não foi possível abrir " + path_ + ": " + error);
    }
    // With a limit of 524288 and 524200 bytes in the file, an 87-byte record still fits, while an
    // 88-byte one rotates first.
    if (file_.size() > 0 && file_.size() + buf.size() >= max_bytes_) rotate();
    if (!file_.write(std::string_view(buf.data(), buf.size()))) {
        throw spdlog::spdlog_ex("falha ao gravar em " + path_);
    }
}

std::shared_ptr<spdlog::logger> setup_logging(platform::Platform& platform, const std::string& data_dir,
                                              const std::string& logs_dir, const LoggingOptions& options) {
    storage::ensure_user_dirs(platform, data_dir, logs_dir);
    std::lock_guard lock(setup_mutex());
    // An attached RotatingFileSink marks the setup as done, so a later call's logs_dir and options
    // have no effect. The lock makes this check and set_sinks one step.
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
        // A file of exactly 524288 bytes is still appended to; one byte more sets it aside.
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
    // Stays set after disable_fault_log, so enabling again does not register a second exit
    // handler.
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
    // Disarmed before the close, so that a fault in between cannot write to a closed handle.
    fault_hooks::disarm();
    f.file.close();
    f.enabled = false;
}

void install_excepthooks(const std::string& logs_dir) {
    enable_fault_log(logs_dir);
    // Must run on the main thread: on_terminate compares against this id to choose how it logs the
    // exception.
    g_main_thread.store(std::this_thread::get_id());
    std::terminate_handler previous = std::set_terminate(on_terminate);
    // A repeated call gets on_terminate back as the previous handler; the one saved first is then
    // kept.
    if (previous != on_terminate) g_previous_terminate = previous;
}

}  // namespace velqora::logging
