#include <windows.h>

#include "velqora/base/logging.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform::win32 {

namespace {

class Win32NamedMutex : public NamedMutex {
public:
    Win32NamedMutex(HANDLE h, bool owned) : handle_(h), owned_(owned) {}
    ~Win32NamedMutex() override {
        // Releasing fails harmlessly when another thread destroys the handle; closing the last
        // handle removes the name either way.
        if (owned_) ReleaseMutex(handle_.get());
    }

private:
    Handle handle_;
    bool owned_;
};

}  // namespace

MutexOpen Win32Mutexes::create(const std::string& name) {
    MutexOpen result;
    auto wide = to_wide(name);
    if (!wide || wide->empty()) {
        result.failed = true;
        result.error = ERROR_INVALID_NAME;
        return result;
    }
    SetLastError(ERROR_SUCCESS);
    HANDLE h = CreateMutexW(nullptr, TRUE, wide->c_str());
    const DWORD error = GetLastError();
    result.error = error;
    if (!h) {
        if (error == ERROR_ACCESS_DENIED) {
            // It exists and belongs to a holder whose security keeps us out: still "taken".
            result.already_exists = true;
            return result;
        }
        logging::get("velqora.platform")->warn("CreateMutexW({}) failed: {}", name, error_text(error));
        result.failed = true;
        return result;
    }
    result.already_exists = error == ERROR_ALREADY_EXISTS;
    result.handle = std::make_unique<Win32NamedMutex>(h, !result.already_exists);
    return result;
}

}  // namespace velqora::platform::win32
