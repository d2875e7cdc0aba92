#pragma once
#include <memory>
#include <string>

#include "velqora/platform/environment.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::platform {

// The real process environment of this build's system.
std::unique_ptr<Environment> make_process_environment();

// The machine this build runs on: the Win32 backend on Windows; elsewhere the simulated machine
// chosen by VELQORA_SIM_DIR / VELQORA_SIM_MACHINE, by default in "<data_dir>/sim".
// Implemented by exactly one backend per build.
std::unique_ptr<Platform> make_default_platform(const Environment& env, const std::string& data_dir);

}  // namespace velqora::platform
