#pragma once
#include <optional>
#include <string>

namespace velqora::utils {

// A byte count as shown to the user: B, KB, MB, GB, TB (1024 apart) with 0, 0, 0, 1 and 2
// decimals, a comma as decimal separator, rounded half to even on the exact value. Nothing (or a
// value that is not a finite number) gives "—"; negative values stay in bytes.
std::string format_bytes(std::optional<double> bytes);

}  // namespace velqora::utils
