#pragma once
// Registry values as machine images and the state file write them:
//   {"type": "REG_SZ" | "REG_EXPAND_SZ", "data": "text"}
//   {"type": "REG_MULTI_SZ", "data": ["one", "two"]}
//   {"type": "REG_DWORD", "data": 1}                      0 .. 4294967295
//   {"type": "REG_QWORD", "data": 12884901888}            or a decimal string for any 64-bit value
//   {"type": "REG_BINARY", "data": "01 00 ff"}            hex text, spaces optional
#include <string>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/registry.hpp"

namespace velqora::platform::sim {

// Throws InternalError with `where` in the message when the notation is wrong.
RegValue reg_value_from_json(const Json& j, const std::string& where);
Json reg_value_to_json(const RegValue& value);
// Whether the registry holds the value exactly as given: a DWORD fits in 32 bits, texts are
// UTF-8 without NUL, lists have no empty item.
bool reg_value_valid(const RegValue& value);

}  // namespace velqora::platform::sim
