/*
 * Leaves layout and refusals to dump_state, adding just the ending.
 */
#include "velqora/base/json_file.hpp"

namespace velqora::jsonutil {

std::string dump_file(const Json& value) { return dump_state(value) + "\n"; }

}  // namespace velqora::jsonutil
