#pragma once
// Opening the application log, the native fault log and the hooks that write down exceptions
// nobody handled, in the main thread and in every named thread.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "velqora/platform/platform.hpp"

namespace velqora::logging {

struct LoggingOptions {
    spdlog::level::level_enum level = spdlog::level::info;
    // A development run with a standard error stream also copies every line there.
    bool copy_to_stderr = false;
};

// Creates the data and logs folders, attaches the rotating "velqora.log" (524288 bytes, three
// old files) to the `velqora` logger once and returns it; later calls return it unchanged.
std::shared_ptr<spdlog::logger> setup_logging(platform::Platform& platform, const std::string& data_dir,
                                              const std::string& logs_dir, const LoggingOptions& options = {});

inline constexpr std::uint64_t FAULT_LOG_SET_ASIDE_BYTES = 524288;

// Opens "falha_nativa.log" once per process (a file above 524288 bytes is first renamed to
// "falha_nativa.anterior.log") and arms the dump of all threads' stacks on a fatal native fault;
// disarmed and closed at the normal end of the process. Failing, it logs the warning "Registro de
// falhas nativas indisponível." and goes on without it. Returns whether the log is enabled.
bool enable_fault_log(const std::string& logs_dir);
// Disarms and closes the fault log (the normal end of the process does this on its own).
void disable_fault_log();

// Opens the fault log and installs the last-resort hook for exceptions that escape everything
// (std::terminate): it logs them at critical level before the process ends.
void install_excepthooks(const std::string& logs_dir);

// An exception that ended the main thread's work: critical "Exceção não tratada" with its
// description.
void log_unhandled_exception(std::exception_ptr error);
// An exception that ended a thread's body: critical "Exceção não tratada na thread <name>".
void log_unhandled_in_thread(const std::string& thread_name, std::exception_ptr error);

// The name this thread was given by start_thread / name_current_thread ("?" when none).
std::string current_thread_name();
// Names the calling thread for the log and for the system (debuggers, crash dumps).
void name_current_thread(const std::string& name);

// Runs a thread body: an exception that escapes it is logged at critical level naming the thread,
// and only the thread ends; the process goes on. Never throws.
void run_thread_body(const std::string& name, const std::function<void()>& body) noexcept;
// A thread named `name` (velqora-<role>) whose body runs under run_thread_body.
std::thread start_thread(std::string name, std::function<void()> body);

}  // namespace velqora::logging
