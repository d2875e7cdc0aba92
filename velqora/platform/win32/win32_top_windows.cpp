// The desktop's top-level windows through user32: EnumWindows, then each window's owner, title,
// visibility and minimised state read on its own, and WM_CLOSE posted without waiting.
#include <windows.h>

#include <vector>

#include "velqora/platform/top_windows.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform {

namespace {

HWND hwnd_of(std::uint64_t handle) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle)); }

std::string title_of(HWND window) {
    wchar_t buffer[TITLE_UNITS + 1];
    int n = GetWindowTextW(window, buffer, static_cast<int>(TITLE_UNITS + 1));
    if (n <= 0) return {};
    // A cut that fell between the two halves of a surrogate pair drops the lone half.
    if (n == static_cast<int>(TITLE_UNITS) && IS_HIGH_SURROGATE(buffer[n - 1])) --n;
    return win32::to_utf8(std::wstring_view(buffer, static_cast<std::size_t>(n)));
}

std::optional<TopWindow> read(HWND window) {
    if (!IsWindow(window)) return std::nullopt;
    DWORD pid = 0;
    if (GetWindowThreadProcessId(window, &pid) == 0) return std::nullopt;  // gone meanwhile
    TopWindow w;
    w.handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window));
    w.pid = pid;
    w.title = title_of(window);
    w.visible = IsWindowVisible(window) != FALSE;
    w.minimised = IsIconic(window) != FALSE;
    return w;
}

BOOL CALLBACK collect(HWND window, LPARAM into) {
    reinterpret_cast<std::vector<HWND>*>(into)->push_back(window);
    return TRUE;
}

class Win32TopWindows final : public TopWindows {
public:
    bool available() override { return true; }

    std::vector<TopWindow> list() override {
        // The handles first, then each window read outside the callback, so that a slow title
        // read never holds the enumeration.
        std::vector<HWND> handles;
        SetLastError(ERROR_SUCCESS);
        if (!EnumWindows(collect, reinterpret_cast<LPARAM>(&handles))) {
            const DWORD error = GetLastError();
            if (error != ERROR_SUCCESS) throw TopWindowsError("EnumWindows: " + win32::error_text(error));
        }
        std::vector<TopWindow> out;
        out.reserve(handles.size());
        for (HWND h : handles) {
            if (auto w = read(h)) out.push_back(std::move(*w));
        }
        return out;
    }

    std::optional<TopWindow> window(std::uint64_t handle) override {
        if (handle == 0) return std::nullopt;
        return read(hwnd_of(handle));
    }

    bool post_close(std::uint64_t handle) override {
        if (handle == 0) return false;
        return PostMessageW(hwnd_of(handle), WM_CLOSE, 0, 0) != FALSE;
    }
};

}  // namespace

std::unique_ptr<TopWindows> win32::new_top_windows() { return std::make_unique<Win32TopWindows>(); }

}  // namespace velqora::platform
