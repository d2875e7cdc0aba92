// On Linux the program runs on the simulated machine.
#include "velqora/platform/default_platform.hpp"

#include <cstdlib>

#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::platform {

namespace {

class ProcessEnvironment : public Environment {
public:
    std::optional<std::string> get(const std::string& name) const override {
        const char* value = std::getenv(name.c_str());
        // An unset variable gives nullopt, while one set to nothing gives an empty string.
        if (!value) return std::nullopt;
        // Copied because later changes to the environment may invalidate getenv's pointer.
        return std::string(value);
    }
};

}  // namespace

// Needs no platform, so its result can serve as `env` for make_default_platform.
std::unique_ptr<Environment> make_process_environment() { return std::make_unique<ProcessEnvironment>(); }

std::unique_ptr<Platform> make_default_platform(const Environment& env, const std::string& data_dir) {
    return sim::open_from_environment(env, data_dir);
}

}  // namespace velqora::platform
