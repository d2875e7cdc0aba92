#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace velqora::platform {

// A cross-process named auto-reset event: the process that made it waits on it, another process
// sets it by its name. The name vanishes with the last handle, however its holder ends.
class NamedEvent {
public:
    virtual ~NamedEvent() = default;
    // Waits up to `timeout_s` seconds; true when the event was set, which resets it (sets that
    // came before one wait count once).
    virtual bool wait(double timeout_s) = 0;
    // Sets it from this process (wakes this process's own wait).
    virtual void set() = 0;
};

struct [[nodiscard]] EventOpen {
    std::unique_ptr<NamedEvent> handle;  // null when the call failed
    bool already_exists = false;         // another process made it first (the handle still waits on it)
    bool failed = false;
    std::uint32_t error = 0;             // the Windows error code of a failed call
};

class NamedEvents {
public:
    virtual ~NamedEvents() = default;
    // Makes the event `name`, or opens it when it exists. On Windows only the system and the
    // administrators may set it: an unelevated process of the same user cannot.
    virtual EventOpen create(const std::string& name) = 0;
    // Sets the event `name`; false when no process holds it (or this one may not set it).
    virtual bool signal(const std::string& name) = 0;
};

}  // namespace velqora::platform
