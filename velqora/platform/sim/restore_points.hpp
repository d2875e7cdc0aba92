#pragma once
// System Restore on the simulated machine: the state's "system_restore" section.
//
//   "enabled":            System Protection of the system drive (default true); off, a new point
//                         fails (Checkpoint-Computer raises).
//   "utc_offset_minutes": the offset written into the creation time of a point made here (default
//                         0: the simulated machine counts its local time as UTC).
//   "points":             [{"sequence", "description", "type" ("MODIFY_SETTINGS", ...),
//                          "creation_time"}], creation times in the WMI date form
//                         Get-ComputerRestorePoint gives ("yyyyMMddHHmmss.ffffff" and the offset
//                         from UTC in minutes, "+000" or "-180").
//   "disk_percent":       the share of the disk System Restore may use (not read here).
//
// Get-ComputerRestorePoint needs an administrator token: unelevated it raises (access denied),
// as on Windows. Checkpoint-Computer creates nothing, without an error, while a point of the last
// 24 hours exists (Windows' one point per 24 hours).
//
// Faults: "fail_read" of "restore_points:list" makes the next listing raise; "fail_write" of
// "restore_points:checkpoint" makes the next Checkpoint-Computer raise, or with op "skipped" create
// nothing without an error.
//
// The helpers (velqora/services/recovery/restore_point):
//   restore_point.recent  prints {"created": Int64 Unix seconds} (ConvertTo-Json -Compress of a
//                         PSCustomObject: one JSON integer) for the newest point not in the future
//                         and younger than 24 hours, or nothing; exit 0, or 1 when the listing raises.
//   restore_point.create  exit 20 for a description of another form or a failed creation, 22 when
//                         a listing raises, 23 when a point of the last 24 hours exists, 21 when no
//                         new point with the description appeared, 0 when one did.
#include <chrono>
#include <optional>
#include <string>

#include "velqora/platform/sim/sim_scripts.hpp"

namespace velqora::platform::sim {

// `when` in the WMI date form with `offset_minutes` from UTC.
std::string wmi_date(std::chrono::system_clock::time_point when, int offset_minutes = 0);
// The moment a WMI date names; nothing when it is not one.
std::optional<std::chrono::system_clock::time_point> parse_wmi_date(const std::string& text);

void register_restore_point_scripts(ScriptTable& table);

}  // namespace velqora::platform::sim
