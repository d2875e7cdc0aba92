// Native libraries by their full path: LoadLibraryExW with the search limited to the library's
// own folder and System32 for its dependencies, so neither the program's folder, the current
// folder nor PATH can slip a library in.
#include <windows.h>

#include <memory>

#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/libraries.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform::win32 {

namespace {

class Win32Library final : public Library {
public:
    explicit Win32Library(HMODULE module) : module_(module) {}
    ~Win32Library() override { FreeLibrary(module_); }
    Win32Library(const Win32Library&) = delete;
    Win32Library& operator=(const Win32Library&) = delete;
    void* symbol(const std::string& name) override {
        return reinterpret_cast<void*>(GetProcAddress(module_, name.c_str()));
    }

private:
    HMODULE module_;
};

class Win32Libraries final : public Libraries {
public:
    LibraryLoad load(const std::string& absolute_path) override {
        const auto wide = to_wide(absolute_path);
        if (!wide || !path::is_windows_absolute(absolute_path)) {
            return {nullptr, "not an absolute path: " + absolute_path};
        }
        HMODULE module =
            LoadLibraryExW(wide->c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) return {nullptr, error_text(GetLastError())};
        return {std::make_unique<Win32Library>(module), {}};
    }
};

}  // namespace

std::unique_ptr<Libraries> new_libraries() { return std::make_unique<Win32Libraries>(); }

}  // namespace velqora::platform::win32
