/*
 * Swaps the sinks behind the logging functions for an in-memory ring buffer and puts the old sinks
 * and level back on destruction. Lines are copied out of the buffer, in full or filtered by exact
 * logger name. Captures that overlap must end in reverse order, since each one restores what it
 * found.
 */
#pragma once
// Captures log lines of every logger for the life of the object.
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "velqora/base/logging.hpp"

namespace velqora::testing {

struct LogLine {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
};

class LogCapture {
public:
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)),
          saved_sinks_(logging::current_sinks()),
          saved_level_(logging::current_level()) {
        // Must follow the initialisers, which save the old sinks and level that this call
        // replaces.
        logging::set_sinks({sink_}, spdlog::level::trace);
    }
    ~LogCapture() { logging::set_sinks(saved_sinks_, saved_level_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns at most the latest 1000 lines; the ring buffer overwrites the oldest beyond that.
    std::vector<LogLine> lines() const {
        std::vector<LogLine> out;
        for (const auto& m : sink_->last_raw()) {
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
    std::vector<spdlog::sink_ptr> saved_sinks_;
    spdlog::level::level_enum saved_level_;
};

}  // namespace velqora::testing
