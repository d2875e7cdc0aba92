#pragma once
// The desktop's top-level windows with their titles, visibility and owner processes, and the
// normal close request (WM_CLOSE, which lets the program save, ask or refuse): what lists the
// user's open applications and asks one of them to close. Every call reads the windows afresh;
// nothing is kept between calls (Platform::top_windows()).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velqora::platform {

// At most this many UTF-16 units of a title are read; a longer title is cut there.
inline constexpr std::size_t TITLE_UNITS = 512;

// One top-level window as Windows shows it at the moment it was read.
struct TopWindow {
    std::uint64_t handle = 0;  // the HWND as a number
    std::uint32_t pid = 0;     // the owner process (GetWindowThreadProcessId)
    std::string title;         // GetWindowTextW in UTF-8; empty for a window without one
    bool visible = false;      // IsWindowVisible
    bool minimised = false;    // IsIconic

    bool operator==(const TopWindow&) const = default;
};

// The enumeration itself failed: not an empty desktop.
class TopWindowsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TopWindows {
public:
    virtual ~TopWindows() = default;

    // Whether the machine has a window interface at all.
    [[nodiscard]] virtual bool available() = 0;
    // Every top-level window in the order EnumWindows hands them out; one that went away while
    // it was read is left out. Throws TopWindowsError when the enumeration fails.
    [[nodiscard]] virtual std::vector<TopWindow> list() = 0;
    // The window as it is now; nothing when it no longer exists (IsWindow).
    [[nodiscard]] virtual std::optional<TopWindow> window(std::uint64_t handle) = 0;
    // PostMessageW(handle, WM_CLOSE, 0, 0): queued for the program without waiting for it; false
    // when Windows refused the post (the window is gone, or belongs to a program above ours).
    [[nodiscard]] virtual bool post_close(std::uint64_t handle) = 0;
};

}  // namespace velqora::platform
