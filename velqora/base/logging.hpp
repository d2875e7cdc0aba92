#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace velqora::logging {

// The program's root logger; every area logs under "velqora.<area>". All loggers share one set
// of sinks, which stands for child loggers passing their records up to the root.
inline constexpr const char* LOGGER_NAME = "velqora";

// Named loggers ("velqora", "velqora.<area>") sharing one set of sinks. Until the log file is
// configured, messages go to standard error at warning level and above.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Replaces the sinks of every logger, present and future.
void set_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

// The sinks and level every logger currently has.
std::vector<spdlog::sink_ptr> current_sinks();
spdlog::level::level_enum current_level();

// Folders whose full path names the user (the profile folder): every log line and the start-up
// report show paths under them relative to a placeholder instead ("~/...", "%USERPROFILE%\...").
// Windows paths (drive letter or UNC) match without regard to case or separator kind.
struct PrivatePrefix {
    std::string path;
    std::string placeholder;
};
void set_private_prefixes(std::vector<PrivatePrefix> prefixes);
std::string redact_private(std::string_view text);

// At most `burst` records of one kind per window of `window_s` seconds (the window starts at its
// first record); the rest are only counted, so that a flood cannot push the lines before it out
// of the rotating log. Not thread-safe by itself.
class Throttle {
public:
    Throttle(std::size_t burst, double window_s) : burst_(burst), window_s_(window_s) {}
    // Whether one more record at `now` (monotonic seconds) is written. When a window with records
    // held back has passed, `held_back` receives their number (once), else 0.
    bool admit(double now, std::size_t& held_back);
    // The records held back and not yet said; counted as said from then on.
    std::size_t take_held_back();

private:
    std::size_t burst_;
    double window_s_;
    bool started_ = false;
    double window_start_ = 0;
    std::size_t written_ = 0;
    std::size_t held_back_ = 0;
};

// DEBUG, INFO, WARNING, ERROR, CRITICAL (trace counts as DEBUG).
const char* level_name(spdlog::level::level_enum level);

// "YYYY-MM-DD HH:MM:SS,mmm LEVEL name: message" in local time, one line per record; a message
// that carries an exception description continues on the following lines.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};
std::string format_line(const spdlog::details::log_msg& msg);

// The readable name of an exception's type ("velqora::InternalError").
std::string type_name(const std::type_info& type);
// The same without its namespaces ("InternalError"), as failure kinds are logged.
std::string short_type_name(const std::type_info& type);
// "Type: message" of an exception, causes (std::nested_exception) first, as a traceback reads.
// Holds no values beyond the exception's own text.
std::string describe_exception(std::exception_ptr error);
// Logs `message` with the description of `error` on the following lines.
void log_exception(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                   std::exception_ptr error);

// An exception that ended the main thread's work: critical "Exceção não tratada" with its
// description.
void log_unhandled_exception(std::exception_ptr error);
// An exception that ended a thread's body: critical "Exceção não tratada na thread <name>".
void log_unhandled_in_thread(const std::string& thread_name, std::exception_ptr error);

}  // namespace velqora::logging
