#pragma once
// The Minecraft Java options adapter's module. For now it holds the hardware tier that every game
// proposal (and the analyses around them) is scaled by: a pure reading of the machine inventory
// record, never of the machine itself.
#include <cstdint>
#include <string_view>

#include "velqora/base/jsonutil.hpp"

namespace velqora::services::minecraft_options {

inline constexpr std::string_view TIER_WEAK = "fraco";
inline constexpr std::string_view TIER_MEDIUM = "medio";
inline constexpr std::string_view TIER_STRONG = "forte";

inline constexpr std::uint64_t WEAK_RAM_BYTES = 8589934592ull;      // 8 GiB
inline constexpr std::uint64_t STRONG_RAM_BYTES = 34359738368ull;   // 32 GiB
inline constexpr std::uint64_t GIB = 1073741824ull;

// The two searches over the GPU text, as regular expressions (a match anywhere counts; "." stops
// at a line break). The matcher below is written out by hand so that it stays linear on any input;
// the tests hold it against these texts.
inline constexpr std::string_view ENTRY_GPU_PATTERN =
    "intel.*(?:hd graphics|uhd|iris)|amd.*vega.*graphics|geforce.*(?:gt 7\\d\\d|gt 6\\d\\d)|radeon.*(?:r5|r7 graphics)";
inline constexpr std::string_view PERFORMANCE_GPU_PATTERN =
    "(?:rtx (?:[345]0[789]0|[45]060)|rx (?:6[789]00|7[789]00|9[078]70))";

bool entry_level_gpu(std::string_view gpu_text);
bool performance_gpu(std::string_view gpu_text);

// The tier record {storage, tier, label, reason, missing, ram_gb, cpu, cores, logical_cores, gpus,
// gpu_ambiguous, classified, note} of an inventory record taken as a mapping (anything else
// counts as an empty one). `ram_bytes` is read only when the mapping has no `ram_total` entry at
// all. Never fails.
Json hardware_profile(const Json& hardware = Json::object(), const Json& ram_bytes = nullptr);

}  // namespace velqora::services::minecraft_options
