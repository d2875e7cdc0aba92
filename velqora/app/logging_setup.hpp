#pragma once
// Opening the application log, the native fault log and the hooks that write down exceptions
// nobody handled, in the main thread and in every named thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "velqora/host/host_io.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::logging {

inline constexpr std::uint64_t LOG_MAX_BYTES = 524288;
inline constexpr int LOG_BACKUPS = 3;

// The application log: before a record would bring the file to `max_bytes` or more it rotates
// ("<name>.2" to ".3", ".1" to ".2", the file to ".1", the oldest dropped) and a new file starts.
// An empty file never rotates, so one oversized record cannot push out the backups. The file is
// opened when the sink is built (a failure is thrown then) and never through a link; every
// record is written straight to the system, so nothing waits in a buffer when the process dies.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::string path, std::uint64_t max_bytes = LOG_MAX_BYTES, int backups = LOG_BACKUPS);
    const std::string& path() const { return path_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    void rotate();
    std::string backup_name(int index) const;

    std::string path_;
    std::uint64_t max_bytes_;
    int backups_;
    host_io::AppendFile file_;
};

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

}  // namespace velqora::logging
