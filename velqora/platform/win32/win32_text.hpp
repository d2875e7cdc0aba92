#pragma once
// Small helpers shared by the Win32 backend: UTF-8 <-> UTF-16, error texts and owned handles.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace velqora::platform::win32 {

// Strict: nullopt for invalid UTF-8 or an embedded NUL, so a bad name never reaches the system
// as a different one.
std::optional<std::wstring> to_wide(std::string_view utf8);
// Text that came from the system; an unpaired surrogate becomes U+FFFD instead of failing.
std::string to_utf8(std::wstring_view wide);

// "Win32 error 5: Access is denied." (message in the system's language when it has one).
std::string error_text(DWORD code);

// Owns a kernel handle (null and INVALID_HANDLE_VALUE are both "none").
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Handle() { reset(); }

    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (valid()) CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

// Owns an open registry key.
class RegKey {
public:
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() {
        if (k_) RegCloseKey(k_);
    }
    HKEY get() const { return k_; }
    HKEY* out() {
        if (k_) RegCloseKey(k_);
        k_ = nullptr;
        return &k_;
    }

private:
    HKEY k_ = nullptr;
};

}  // namespace velqora::platform::win32
