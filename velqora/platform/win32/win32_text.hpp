#pragma once
// Small helpers shared by the Win32 backend: UTF-8 <-> UTF-16, error texts, FILETIME values,
// owned handles, System32 libraries and COM on the calling thread.
#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velqora::platform::win32 {

// The program's one UTF-8/UTF-16 converter (base/unicode) for wchar_t strings.
// Strict: nullopt for invalid UTF-8 or an embedded NUL, so a bad name never reaches the system
// as a different one.
std::optional<std::wstring> to_wide(std::string_view utf8);
// Text that came from the system; an unpaired surrogate becomes U+FFFD instead of failing.
std::string to_utf8(std::wstring_view wide);

// "Win32 error 5: Access is denied." (message in the system's language when it has one).
std::string error_text(DWORD code);

// FILETIME counts 100 ns intervals from 1601-01-01; the Unix epoch is this many of them later.
inline constexpr std::int64_t UNIX_EPOCH_AS_FILETIME = 116444736000000000LL;

inline std::uint64_t filetime_value(const FILETIME& ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// DOMAIN\user of the process's token; empty when it cannot be read (win32_processes.cpp).
std::string user_of(HANDLE process);
// The SID of the process token's user as text ("S-1-5-21-..."); empty when it cannot be read.
std::string user_sid_of(HANDLE process);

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

// The system's own System32 folder (never one from the environment); empty where it cannot be had.
inline std::wstring system32_folder() {
    wchar_t buffer[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {};
    return std::wstring(buffer, n);
}

// A library from System32 only (so no folder on a search path can stand in for it in an elevated
// process), freed when this goes; its entry points by name, null where it or they are missing.
class SystemLibrary {
public:
    explicit SystemLibrary(const wchar_t* name) {
        const std::wstring folder = system32_folder();
        if (folder.empty()) return;
        const std::wstring full = folder + L"\\" + name;
        module_ = LoadLibraryExW(full.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    ~SystemLibrary() {
        if (module_) FreeLibrary(module_);
    }
    SystemLibrary(const SystemLibrary&) = delete;
    SystemLibrary& operator=(const SystemLibrary&) = delete;

    template <class Fn>
    Fn get(const char* name) const {
        return module_ ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name))) : nullptr;
    }

private:
    HMODULE module_ = nullptr;
};

// Releases a COM interface when it goes.
template <class T>
class ComOwned {
public:
    ComOwned() = default;
    ComOwned(const ComOwned&) = delete;
    ComOwned& operator=(const ComOwned&) = delete;
    ~ComOwned() {
        if (p_) p_->Release();
    }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** out() { return &p_; }
    void** out_void() { return reinterpret_cast<void**>(&p_); }

private:
    T* p_ = nullptr;
};

// The shell may hand a start to its extensions, which expect COM on the calling thread; a thread
// that already has it keeps its own.
class ComScope {
public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT hr_;
};

}  // namespace velqora::platform::win32
