#pragma once
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace velqora::logging {

// Named loggers ("velqora", "velqora.<area>") sharing one set of sinks. Until the log file is
// configured, messages go to standard error at warning level and above.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Replaces the sinks of every logger, present and future.
void set_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

}  // namespace velqora::logging
