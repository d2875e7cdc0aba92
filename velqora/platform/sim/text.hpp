#pragma once
// Text helpers of the simulated machine: Windows compares names without regard to case.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velqora::platform::sim {

// Lower-case form used to compare names as Windows does: ASCII, Latin-1, Latin Extended-A, Greek
// and Cyrillic letters are folded; anything else (and bytes that are not UTF-8) stays as it is.
std::string fold(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
// Order of names in a registry or folder listing: by their upper-case form, as Windows sorts.
bool name_less(std::string_view a, std::string_view b);

// `pattern` with '*' standing for any run of characters (none included); all else literal.
bool glob_match(std::string_view pattern, std::string_view text);

std::string to_hex(const std::vector<std::uint8_t>& bytes);
// Hex digits, optionally separated by spaces, commas or line breaks; nothing when malformed.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// One command line from program name and arguments, quoted the way Windows programs split it
// (command_line::join_arguments: the program name too is quoted only when it needs it).
std::string windows_command_line(const std::vector<std::string>& argv);

// "2024-08-26T20:14:37Z" (ISO-8601 UTC to the second, as the images write their times) and back.
std::optional<std::chrono::system_clock::time_point> parse_utc(const std::string& text);
std::string format_utc(std::chrono::system_clock::time_point when);

// Splits "A\B\C" on backslashes; leading and trailing backslashes are ignored. Empty parts
// in the middle give nothing.
std::optional<std::vector<std::string>> split_key(std::string_view key);

}  // namespace velqora::platform::sim
