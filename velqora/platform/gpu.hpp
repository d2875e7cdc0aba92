#pragma once
// The graphics adapters as DXGI enumerates them, with the memory sizes of each adapter's own
// description. The platform object provides it (Platform::gpu()); only the inventory reads it,
// and it is handed to the services that do.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "velqora/platform/listing.hpp"

namespace velqora::platform {

// One adapter's DXGI_ADAPTER_DESC1, as far as the inventory reads it.
struct GpuAdapter {
    std::string name;                 // Description up to the first NUL, trimmed, UTF-8
    std::uint64_t dedicated_bytes = 0;  // DedicatedVideoMemory
    std::uint64_t shared_bytes = 0;     // SharedSystemMemory
    std::uint32_t vendor = 0;           // VendorId (PCI)
    std::uint32_t flags = 0;            // DXGI_ADAPTER_FLAG_*: 1 remote, 2 software
};

inline constexpr std::uint32_t GPU_FLAG_REMOTE = 1;
inline constexpr std::uint32_t GPU_FLAG_SOFTWARE = 2;

// Adapter indices read at most, and the time the enumeration may take.
inline constexpr std::size_t GPU_MAX_ADAPTERS = 16;
inline constexpr double GPU_ENUMERATION_SECONDS = 1.0;
// A size above this is no real adapter's: the description is not trusted.
inline constexpr std::uint64_t GPU_MAX_MEMORY_BYTES = 1099511627776ull;  // 1 TiB

// Truncated unless the enumeration reached its end marker within GPU_MAX_ADAPTERS indices and the
// time budget.
using GpuEnumeration = Listing<GpuAdapter>;

// A failed read: DXGI could not be loaded or created, or a description is not believable.
class GpuError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Gpu {
public:
    virtual ~Gpu() = default;
    // Every adapter DXGI lists, software and remote ones included, in enumeration order; a
    // machine without DXGI gives an empty, truncated list. Raises GpuError on a failed read.
    virtual GpuEnumeration collect() = 0;
};

// Platform::gpu(): DXGI on Windows, the image's adapters on the simulated machine.

}  // namespace velqora::platform
