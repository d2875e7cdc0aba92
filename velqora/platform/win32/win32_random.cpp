/*
 * Fills a vector of the requested length from the system-preferred generator, throwing if a call
 * fails instead of returning a partly filled buffer.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "velqora/platform/win32/win32_platform.hpp"

namespace velqora::platform::win32 {

std::vector<std::uint8_t> Win32Random::bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    std::size_t done = 0;
    while (done < count) {
        // The length parameter is a ULONG; capping each piece at 1 MiB keeps the cast from losing
        // bits.
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(count - done, 1u << 20));
        const NTSTATUS status = BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // A token made of predictable bytes is worse than no token.
        if (status < 0) throw std::runtime_error("BCryptGenRandom failed: status " + std::to_string(status));
        done += chunk;
    }
    return out;
}

}  // namespace velqora::platform::win32
