#pragma once
// Wildcard matching of names.
#include <string_view>

namespace velqora::text {

// `pattern` with '*' standing for any run of bytes (none included); every other byte itself. One
// return point, so the cost stays near the lengths' product at worst, never exponential.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace velqora::text
