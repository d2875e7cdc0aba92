/*
 * Swaps the sinks of the logging module for an in-memory ring buffer, then hands back what was
 * logged as plain structs or as the messages of one logger. The swap is shared state, so a capture
 * must exist before the code under test logs, and two should not overlap: destroying one installs
 * the stderr sink whatever was there before.
 */
#pragma once
// Captures log lines of every logger for the life of the object.
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "velqora/logging.hpp"

namespace velqora::testing {

struct LogLine {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
};

class LogCapture {
public:
    // Trace level lets debug lines through. The buffer holds 1000 entries, and beyond that the
    // oldest are overwritten.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
        logging::set_sinks({sink_}, spdlog::level::trace);
    }
    ~LogCapture() {
        // Back to the state before any log file is configured.
        logging::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, spdlog::level::warn);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const {
        std::vector<LogLine> out;
        for (const auto& m : sink_->last_raw()) {
            // Name and payload are views into the buffered message, so they are copied into
            // strings that outlive it.
            out.push_back({std::string(m.logger_name.begin(), m.logger_name.end()), m.level,
                           std::string(m.payload.begin(), m.payload.end())});
        }
        return out;
    }
    std::vector<std::string> messages(const std::string& logger) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.logger == logger) out.push_back(l.message);
        }
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace velqora::testing
