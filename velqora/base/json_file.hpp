#pragma once
// The form in which another program's JSON settings file is written back: the state-file form
// (two-space indent, non-ASCII as itself, members in their order) followed by one line feed, UTF-8
// without a byte-order mark. The same bytes as Python's json.dumps(value, indent=2,
// ensure_ascii=False) + "\n".
#include <string>

#include "velqora/base/jsonutil.hpp"

namespace velqora::jsonutil {

// Refuses with InternalError what dump_state refuses.
std::string dump_file(const Json& value);

}  // namespace velqora::jsonutil
