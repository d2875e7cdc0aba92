#pragma once
// Armed faults, kept in the state's "faults" list so that every process of a run sees them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::platform::sim {

// Throws InternalError when the kind, op, error or count makes no sense.
void validate_fault(const Fault& fault);
Json fault_to_json(const Fault& fault);
Fault fault_from_json(const Json& j);

void add_fault(Json& state, const Fault& fault);
std::vector<Fault> list_faults(const Json& state);

// Takes one firing of the first fault of `kind` that `matches`; a fault whose count reaches zero
// is removed. The caller writes the state when something was taken.
std::optional<Fault> take_fault(Json& state, const std::string& kind, const std::function<bool(const Fault&)>& matches);

// A crash_at fault at checkpoint `name`: none armed, one passed by (its passes counted down in
// the state) or one that ends the process now (taken).
enum class CrashFault { none, passed, crash };
CrashFault reach_checkpoint(Json& state, std::string_view name);

// start_process_at faults at checkpoint `name`: each one firing puts its process entry (`value`,
// the image's notation) into the process table, replacing one of the same pid. True when the
// state changed.
bool start_processes_at(Json& state, std::string_view name);

// A hold_at fault at checkpoint `name`, taken: the name of the file in the machine folder whose
// creation lets the process go on.
std::optional<std::string> hold_at(Json& state, std::string_view name);

// An update_at fault at checkpoint `name`, taken: the update's {folder, new_folder}.
std::optional<Json> update_at(Json& state, std::string_view name);
// Another program's update replaces its release folder: `new_folder` gets the regular files of
// `folder` (the new release of the same program), is modified now, and `folder` goes with
// everything in it. Nothing happens when `folder` is not there (already updated).
void run_update(SimPlatform& machine, const Json& update);

// The fault's `error` as the failure an interface reports.
FsErrc fault_fs_error(const Fault& fault);
RegStatus fault_reg_status(const Fault& fault);

}  // namespace velqora::platform::sim
