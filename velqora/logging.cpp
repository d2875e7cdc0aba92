/*
 * Hands out one shared logger per name from a process-wide registry. Each logger holds its own
 * copy of the sink list, so set_sinks walks the existing loggers as well as storing the list for
 * later ones. One mutex guards the registry in both functions.
 */
#include "velqora/logging.hpp"

#include <mutex>
#include <unordered_map>

#include <spdlog/sinks/stdout_sinks.h>

namespace velqora::logging {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum level = spdlog::level::warn;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    // Set by the first get or set_sinks. It keeps an empty list passed to set_sinks from being
    // replaced by the standard error sink.
    bool configured = false;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers may be used during exit
    return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.configured) {
        r.sinks = {std::make_shared<spdlog::sinks::stderr_sink_mt>()};
        r.configured = true;
    }
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, r.sinks.begin(), r.sinks.end());
    logger->set_level(r.level);
    r.loggers.emplace(name, logger);
    return logger;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks = std::move(sinks);
    r.level = level;
    r.configured = true;
    for (auto& [name, logger] : r.loggers) {
        logger->sinks() = r.sinks;
        logger->set_level(level);
    }
}

}  // namespace velqora::logging
