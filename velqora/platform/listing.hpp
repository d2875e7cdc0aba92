#pragma once
// How every bounded listing of the platform answers (a folder's entries, a registry key's subkeys
// and values, the volumes, the processes, the graphics adapters): the caller gives the most
// entries it takes (`max_count`), and the answer holds at most that many, in the system's order,
// and says whether it was cut.
#include <vector>

namespace velqora::platform {

template <class T>
struct [[nodiscard]] Listing {
    std::vector<T> entries;
    // More entries existed than the listing holds: the bound (or, where an interface says so, its
    // time budget) stopped it before the end.
    bool truncated = false;
};

}  // namespace velqora::platform
