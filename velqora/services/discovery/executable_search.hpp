#pragma once
// Finding an installed program by its executable: the folders programs install into, as the
// system names them (never from environment variables, which any process of the user can set),
// a case-insensitive relative pattern matched under one of them through bounded listings, and the
// rule an executable path must pass before it counts as the program's.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/platform/filesystem.hpp"

namespace velqora::services::executable_search {

// Entries read of one folder while a pattern part with "*" is matched.
inline constexpr std::size_t MAX_LISTING = 512;

// Program Files, Program Files (x86), the local and the roaming application data folders, in
// this order: those the system names, each once (compared as Windows compares paths).
std::vector<std::string> search_bases(platform::FileSystem& fs);

// `name` against one pattern part, without regard to case: "*" matches any run of characters of
// the name (the name holds no separator), every other character itself.
bool name_matches(std::string_view pattern, std::string_view name);

struct [[nodiscard]] Matches {
    std::vector<std::string> paths;  // in the listings' order
    bool truncated = false;          // `most` cut the answer, or a listing was cut at MAX_LISTING
};

// The paths under `base` that match `pattern` (parts separated by "/", "*" inside a part), at
// most `most` of them. A part without "*" is taken as it is written (Windows finds a name
// whatever its case); a part with one lists its folder. A folder that cannot be listed gives no
// match; `keep_going` is asked before each listing and stops the search when it answers false.
Matches glob(platform::FileSystem& fs, const std::string& base, std::string_view pattern, std::size_t most,
             const std::function<bool()>& keep_going = {});

// Whether `path` is one of the program's executables: an absolute path whose final name, in
// lower case, is one of `names` (given in lower case), with no link or reparse point on the way
// (storage::validate_chain), naming an existing regular file. Any error answers false.
bool valid_executable(platform::FileSystem& fs, const std::string& path, const std::vector<std::string>& names);

}  // namespace velqora::services::executable_search
