#pragma once
// Registry values as machine images and the state file write them:
//   {"type": "REG_SZ" | "REG_EXPAND_SZ", "data": "text"}
//   {"type": "REG_MULTI_SZ", "data": ["one", "two"]}
//   {"type": "REG_DWORD", "data": 1}                      0 .. 4294967295
//   {"type": "REG_QWORD", "data": 12884901888}            or a decimal string for any 64-bit value
//   {"type": "REG_BINARY", "data": "01 00 ff"}            hex text, spaces optional
#include <string>

#include "velqora/jsonutil.hpp"
#include "velqora/platform/registry.hpp"

namespace velqora::platform::sim {

// Throws ValueError with `where` in the message when the notation is wrong.
RegValue reg_value_from_json(const Json& j, const std::string& where);
Json reg_value_to_json(const RegValue& value);
// Whether the value can be stored (a DWORD fits in 32 bits, strings are UTF-8).
bool reg_value_valid(const RegValue& value);
// The value as a later read returns it: texts end at a NUL, a list at its first empty string.
RegValue reg_value_as_stored(RegValue value);

}  // namespace velqora::platform::sim
