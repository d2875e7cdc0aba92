#pragma once
// NVIDIA's nvidia-smi tool: where it may be run from, one bounded run of a query, and the adapter
// temperatures it reports for the extended diagnostics.
//
// The tool is started only from two absolute places that the system names: nvidia-smi.exe in
// System32, then NVIDIA Corporation\NVSMI\nvidia-smi.exe under the Program Files known folder of
// the 64-bit view. Neither comes from an environment variable: the program runs elevated, and an
// unelevated process that set ProgramW6432 or ProgramFiles would choose what it starts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::nvidia_sensors {

inline constexpr std::string_view SOURCE = "NVIDIA · driver instalado";
// Output read at most, in characters; more is no answer at all.
inline constexpr std::size_t MAX_OUTPUT = 8192;
// Lines of output read at most.
inline constexpr std::size_t MAX_LINES = 16;
// Adapter names, in characters.
inline constexpr std::size_t MAX_NAME = 180;
inline constexpr double TEMPERATURE_TIMEOUT_S = 5.0;

// The two places, in the order they are tried; a place whose folder the system does not name is
// left out.
std::vector<std::string> candidate_paths(platform::Platform& platform);

// The first place that holds a plain file (not a folder, not a link or other reparse point);
// nothing when neither does. The later one is not looked at once the first is such a file.
std::optional<std::string> installed_tool(platform::Platform& platform);

// Runs the installed tool with "--query-gpu=<fields>" and "--format=csv,noheader,nounits" for at
// most `timeout_s`, and gives its output decoded as UTF-8; nothing when no tool is installed, it
// cannot be started, times out, ends with another code than 0 or prints more than MAX_OUTPUT
// characters.
std::optional<std::string> query(platform::Platform& platform, std::string_view fields, double timeout_s);

// The columns of one line of comma-separated values (quoted fields may hold commas and doubled
// quotes); an empty line has no column.
std::vector<std::string> csv_columns(std::string_view line);

// A column as a number: the whole trimmed text must be one; nothing for "[N/A]", text or
// non-finite values.
std::optional<double> number_of(std::string_view column);

// The temperature rows of the query's output: {name, id "/nvidiagpu/<line>/temperature/0",
// source, kind "component", value} for each of lines 0 to 15 with exactly two columns and a
// temperature above 0 and below 125.
Json parse_temperatures(std::string_view output);

// The adapter temperatures; an empty list off Windows and on any failure.
Json collect(platform::Platform& platform);

}  // namespace velqora::services::nvidia_sensors
