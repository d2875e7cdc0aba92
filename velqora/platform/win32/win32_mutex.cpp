/*
 * Creates, waits on and signals named Win32 mutexes and events, so that processes can exclude or
 * wake one another by name. The methods that take a name turn it into UTF-16 first and give up on
 * an invalid or empty one. Creating reads the error code even on success, because that is how the
 * system tells a new object from an existing one. Handles that are kept move into wrapper objects,
 * and destroying a mutex wrapper ends the hold.
 */
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "velqora/base/logging.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform::win32 {

namespace {

class Win32NamedMutex : public NamedMutex {
public:
    // `owned` may be true only if the calling thread holds the mutex, because the destructor
    // releases on that flag alone.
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

class Win32NamedEvent : public NamedEvent {
public:
    explicit Win32NamedEvent(HANDLE h) : handle_(h) {}
    bool wait(double timeout_s) override {
        // Rounding up keeps a short wait from becoming a mere poll: 0.0004 s is 0.4 ms and becomes
        // 1 ms. Negative values become 0, and the cap of one day, 86,400,000 ms, fits a DWORD and
        // stays below INFINITE.
        const double ms = std::ceil(std::clamp(timeout_s, 0.0, 86400.0) * 1000.0);
        return WaitForSingleObject(handle_.get(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
    }
    void set() override { SetEvent(handle_.get()); }

private:
    Handle handle_;
};

// The default owner of objects this process creates (its token's TokenOwner).
bool own_default_owner(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    const Handle owned(token);
    DWORD size = 0;
    // This call has no buffer and is expected to fail; it only reports the size, which varies with
    // the length of the SID.
    GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token, TokenOwner, buffer.data(), size, &size)) return false;
    const auto* owner = reinterpret_cast<const TOKEN_OWNER*>(buffer.data());
    return EqualSid(owner->Owner, sid) != FALSE;
}

// An object someone else created first is ours only when Administrators, SYSTEM or this
// process's own default owner owns it.
bool trusted_owner(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    // `owner` points into `descriptor`, so the tests must finish before LocalFree and `owner` is
    // not freed by itself.
    const bool trusted = owner != nullptr && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                              IsWellKnownSid(owner, WinLocalSystemSid) || own_default_owner(owner));
    LocalFree(descriptor);
    return trusted;
}

}  // namespace

GuardedMutex Win32Mutexes::wait_guarded(const std::string& name, std::uint32_t wait_ms) {
    GuardedMutex result;
    const auto wide = to_wide(name);
    if (!wide || wide->empty()) return result;
    // Protected from inheritance; full access for SYSTEM and Administrators only.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return result;
    }
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    SetLastError(ERROR_SUCCESS);
    // Created without ownership, so a new and an existing mutex are both acquired by the wait
    // below. An existing one keeps its own security and ignores the descriptor in `sa`, hence the
    // owner check before waiting.
    HANDLE h = CreateMutexW(&sa, FALSE, wide->c_str());
    // Read before LocalFree, which could overwrite the code.
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!h) {
        logging::get("velqora.platform")->warn("CreateMutexW({}) failed: {}", name, error_text(error));
        return result;
    }
    Handle handle(h);
    if (error == ERROR_ALREADY_EXISTS && !trusted_owner(h)) {
        logging::get("velqora.platform")->warn("Mutex {} belongs to another account", name);
        return result;
    }
    const DWORD waited = WaitForSingleObject(h, wait_ms);
    // WAIT_ABANDONED also grants ownership: the last holder's thread ended without releasing, so
    // the state it guarded may be half changed.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        result.outcome = MutexWait::acquired;
        result.held = std::make_unique<Win32NamedMutex>(handle.release(), true);
    } else {
        result.outcome = waited == WAIT_TIMEOUT ? MutexWait::busy : MutexWait::unavailable;
    }
    return result;
}

EventOpen Win32Events::create(const std::string& name) {
    EventOpen result;
    auto wide = to_wide(name);
    if (!wide || wide->empty()) {
        result.failed = true;
        result.error = ERROR_INVALID_NAME;
        return result;
    }
    // Protected from inheritance: full control for SYSTEM and the Administrators only. An
    // unelevated token holds the Administrators group for denying only, so it cannot set it.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        result.failed = true;
        result.error = GetLastError();
        return result;
    }
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    SetLastError(ERROR_SUCCESS);
    // Auto-reset and initially unsignalled: one set lets a single wait through, and that wait
    // clears the signal again.
    HANDLE h = CreateEventW(&sa, FALSE, FALSE, wide->c_str());
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    result.error = error;
    if (!h) {
        logging::get("velqora.platform")->warn("CreateEventW({}) failed: {}", name, error_text(error));
        result.failed = true;
        return result;
    }
    result.already_exists = error == ERROR_ALREADY_EXISTS;
    result.handle = std::make_unique<Win32NamedEvent>(h);
    return result;
}

// Opens an existing event only and never creates one, so the answer is false when nobody has it
// open or access is refused.
bool Win32Events::signal(const std::string& name) {
    auto wide = to_wide(name);
    if (!wide || wide->empty()) return false;
    Handle h(OpenEventW(EVENT_MODIFY_STATE, FALSE, wide->c_str()));
    return h && SetEvent(h.get());
}

MutexOpen Win32Mutexes::create(const std::string& name) {
    MutexOpen result;
    auto wide = to_wide(name);
    if (!wide || wide->empty()) {
        result.failed = true;
        result.error = ERROR_INVALID_NAME;
        return result;
    }
    SetLastError(ERROR_SUCCESS);
    // Ownership is asked for at creation but granted only if the mutex is new. A second caller
    // gets a handle without the hold, so its wrapper must not release.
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
