#pragma once
// The journals of the owners of recorded changes built so far, each filled near its limits: the
// power plan's 120 records, the Windows journal's 240, processor power's 256 (five pending) and
// the profile's session experiments' 256 near their byte limit, each with its pending records.
#include <cstddef>
#include <string>
#include <vector>

namespace velqora::bench {

struct JournalFile {
    std::string name;   // the file name in the data folder
    std::string bytes;  // its content
    std::size_t limit;  // its reader's byte limit
};

const std::vector<JournalFile>& owner_journals_near_limits();

}  // namespace velqora::bench
