#pragma once
#include <string_view>

#include "velqora/platform/clock.hpp"
#include "velqora/platform/environment.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/mutex.hpp"
#include "velqora/platform/processes.hpp"
#include "velqora/platform/random.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/platform/system_info.hpp"

namespace velqora::platform {

// The one door to the machine. Services receive it (or the interfaces they need) in their
// constructor; there are no global instances.
class Platform {
public:
    virtual ~Platform() = default;
    virtual Clock& clock() = 0;
    virtual Random& random() = 0;
    virtual Environment& environment() = 0;
    virtual FileSystem& fs() = 0;
    virtual Registry& registry() = 0;
    virtual Processes& processes() = 0;
    virtual Mutexes& mutexes() = 0;
    // Windows PowerShell helpers; a machine without PowerShell refuses them.
    virtual Scripts& scripts() { return unavailable_scripts(); }
    // What Windows this is; a machine that is not Windows knows nothing.
    virtual SystemInfo& system_info() { return unknown_system(); }
    // A named point between two steps of a multi-step change. The simulated machine can be told
    // to end the process there; the real backend does nothing.
    virtual void checkpoint(std::string_view name) { (void)name; }
};

}  // namespace velqora::platform
