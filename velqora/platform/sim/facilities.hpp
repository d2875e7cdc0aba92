#pragma once
// The simulated machine's facilities beside the core ones, made once for each machine object
// (SimPlatform's accessors hand them out).
#include <memory>

#include "velqora/platform/displays.hpp"
#include "velqora/platform/file_dialogs.hpp"
#include "velqora/platform/file_versions.hpp"
#include "velqora/platform/gpu.hpp"
#include "velqora/platform/libraries.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/notices.hpp"
#include "velqora/platform/power.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/system_parameters.hpp"
#include "velqora/platform/top_windows.hpp"

namespace velqora::platform::sim {

// From the image's cpu, memory, storage, power and processes sections (sim_metrics.cpp).
std::unique_ptr<Metrics> new_sim_metrics(SimPlatform& machine);
std::unique_ptr<Power> new_sim_power(SimPlatform& machine);
// The image's adapters (sim_gpu.cpp).
std::unique_ptr<Gpu> new_sim_gpu(SimPlatform& machine);
// The state's system parameters (sim_system_parameters.hpp).
std::unique_ptr<SystemParameters> new_sim_system_parameters(SimPlatform& machine);
// The state's top-level windows (sim_top_windows.hpp).
std::unique_ptr<TopWindows> new_sim_top_windows(SimPlatform& machine);
// Host shared objects by the host path standing for a Windows path (sim_libraries.cpp).
std::unique_ptr<Libraries> new_sim_libraries(SimPlatform& machine);
// Version resources read from the simulated drive's bytes by the portable reader
// (sim_file_versions.cpp).
std::unique_ptr<FileVersions> new_sim_file_versions(SimPlatform& machine);
// The state's displays (sim_displays.hpp).
std::unique_ptr<Displays> new_sim_displays(SimPlatform& machine);
// Recorded boxes answered by the state's "notice_answer" (sim_notices.cpp).
std::unique_ptr<Notices> new_sim_notices(SimPlatform& machine);
// The open-file dialog answered by the state's "file_dialog_answers" (sim_file_dialogs.cpp).
std::unique_ptr<FileDialogs> new_sim_file_dialogs(SimPlatform& machine);

}  // namespace velqora::platform::sim
