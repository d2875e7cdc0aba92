#pragma once
// Native libraries loaded into this process by absolute path (the vendor driver libraries the
// driver worker calls). A library is never searched for: neither the program's folder, the
// current folder nor PATH takes part, so nobody can put a library of the same name in its way.
#include <memory>
#include <string>

namespace velqora::platform {

// A loaded library; unloaded when destroyed (the addresses it gave end with it).
class Library {
public:
    virtual ~Library() = default;
    // The address of an exported function; null when the library has no export by that name.
    virtual void* symbol(const std::string& name) = 0;
};

struct [[nodiscard]] LibraryLoad {
    std::unique_ptr<Library> library;  // null when it could not be loaded
    std::string error;                 // why, for the log
};

class Libraries {
public:
    virtual ~Libraries() = default;
    // Loads the library at `absolute_path` (its dependencies as the system resolves them for a
    // library loaded by its full path). A relative path is refused.
    virtual LibraryLoad load(const std::string& absolute_path) = 0;
};

}  // namespace velqora::platform
