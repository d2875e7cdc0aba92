#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velqora::platform {

// Cryptographically secure random bytes.
class Random {
public:
    virtual ~Random() = default;
    virtual std::vector<std::uint8_t> bytes(std::size_t count) = 0;

    // URL-safe Base64 (no padding) of `byte_count` random bytes.
    std::string token(std::size_t byte_count);
    // `length` characters drawn uniformly from `alphabet` (no modulo bias).
    std::string text(std::size_t length, std::string_view alphabet);
};

}  // namespace velqora::platform
