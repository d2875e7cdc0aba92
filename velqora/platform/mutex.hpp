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

class Mutexes {
public:
    virtual ~Mutexes() = default;
    virtual MutexOpen create(const std::string& name) = 0;
};

}  // namespace velqora::platform
