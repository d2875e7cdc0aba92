#pragma once
// Record identities shared by every journal.
#include <string>
#include <string_view>

#include "velqora/platform/random.hpp"

namespace velqora::utils {

// A random version-4 UUID in canonical text: 36 characters, lower-case hexadecimal, 8-4-4-4-12.
std::string uuid4(platform::Random& random);

// Whether `text` is a UUID in exactly its canonical text form (any version; upper case, braces,
// a "urn:uuid:" prefix or missing hyphens are not canonical).
bool is_canonical_uuid(std::string_view text);

}  // namespace velqora::utils
