#pragma once
// The machine-wide gaming experiments' registry reads. For now only the typed reader of
// HKEY_LOCAL_MACHINE, which the session experiment backend shares: a value is read as exactly the
// type its row expects, and anything else is refused rather than guessed at.
#include <string>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::gaming_registry {

enum class ValueKind { dword, string };

// HKEY_LOCAL_MACHINE\<path> value `name` through the 64-bit view: a whole number for a REG_DWORD
// (kind dword), the text of a REG_SZ (kind string), null when the key or the value does not
// exist. AdjustmentError off Windows, for a value stored with any other type, and for every other
// read failure.
Json read_value(platform::Platform& platform, const std::string& path, const std::string& name, ValueKind kind);

}  // namespace velqora::services::gaming_registry
