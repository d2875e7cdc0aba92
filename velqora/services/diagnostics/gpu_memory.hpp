#pragma once
// Which graphics adapters the machine has and how much memory each owns, every size taken from
// the adapter's DXGI description (never from its name), and the one memory budget that texture
// proposals of games use.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/gpu.hpp"

namespace velqora::services::gpu_memory {

// Dedicated memory an adapter needs before a budget is given for it.
inline constexpr std::uint64_t MIN_BUDGET_BYTES = 536870912ull;  // 512 MiB

struct AdapterRow {
    std::string name;
    std::uint64_t dedicated_bytes = 0;
    std::uint64_t shared_bytes = 0;
    std::uint32_t vendor = 0;
    bool software = false;
    bool remote = false;
};

Json to_json(const AdapterRow& row);

struct ProbeResult {
    std::vector<AdapterRow> adapters;  // software and remote adapters removed
    bool complete = false;
    std::string source = "none";  // "DXGI" when any adapter is left
};

Json to_json(const ProbeResult& result);

// Runs the reader and keeps the hardware adapters. A remote adapter makes the result incomplete;
// any failure of the reader, or a reading that breaks the bounds (more than 16 rows, an empty
// name, a size above 1 TiB), gives the empty result. Never fails.
ProbeResult probe(platform::Gpu& reader);

// The dedicated memory of the one hardware adapter of a complete enumeration, when it is above
// 512 MiB and at most 1 TiB; nothing otherwise. `hardware` is the static record as JSON.
std::optional<std::uint64_t> dedicated_budget(const Json& hardware);

}  // namespace velqora::services::gpu_memory
