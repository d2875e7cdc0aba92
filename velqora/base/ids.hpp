#pragma once
// Record identities shared by every journal.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velqora::utils {

// A version-4 UUID in canonical text (36 characters, lower-case hexadecimal, 8-4-4-4-12) made of
// the first 16 of `random_bytes` (missing ones count as zero); callers pass 16 bytes of the
// platform's CSPRNG.
std::string uuid4(std::vector<std::uint8_t> random_bytes);

// Whether `text` is a UUID in exactly its canonical text form (any version; upper case, braces,
// a "urn:uuid:" prefix or missing hyphens are not canonical).
bool is_canonical_uuid(std::string_view text);

// The bytes as lower-case hexadecimal, two digits each (a random token of so many bytes).
std::string hex_token(const std::vector<std::uint8_t>& bytes);

}  // namespace velqora::utils
