#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace velqora::platform {

// A cross-process named mutex; released when the handle is destroyed or the process ends.
class NamedMutex {
public:
    virtual ~NamedMutex() = default;
};

struct [[nodiscard]] MutexOpen {
    std::unique_ptr<NamedMutex> handle;  // null when the call failed
    bool already_exists = false;         // another holder had it (the handle is then not owned)
    bool failed = false;
    std::uint32_t error = 0;             // the Windows error code of a failed call (or of ERROR_ALREADY_EXISTS)
};

// What a guarded wait for a mutex came to.
enum class MutexWait {
    acquired,     // held (an abandoned mutex, whose holder died, counts as held)
    busy,         // another holder kept it for the whole wait
    unavailable,  // it could not be created or opened, or another account owns the object
};

struct [[nodiscard]] GuardedMutex {
    MutexWait outcome = MutexWait::unavailable;
    std::unique_ptr<NamedMutex> held;  // set only when acquired; released when destroyed
};

class Mutexes {
public:
    virtual ~Mutexes() = default;
    virtual MutexOpen create(const std::string& name) = 0;

    // Opens `name`, creating it (without an owner) so that only Administrators and SYSTEM may
    // use it, then waits up to `wait_ms` for it. An object that another account created first,
    // or one we may not open, is unavailable and never counts as held: whoever can create the
    // name must not be able to hand us a lock it also holds. A backend without guarded mutexes
    // answers unavailable.
    virtual GuardedMutex wait_guarded(const std::string& name, std::uint32_t wait_ms) {
        (void)name;
        (void)wait_ms;
        return {};
    }
};

}  // namespace velqora::platform
