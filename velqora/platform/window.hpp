#pragma once
// The native window around the page, as far as the window chrome helpers need it: a host form
// with a handle, a window state, a background colour, the embedded web view, and posting to the
// form's UI thread. A host without a native form (the loopback host, whose window the browser
// draws) answers native() false, and the helpers then leave it alone.
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace velqora::platform {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// An operating-system refusal of a window change.
class WindowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HostWindow {
public:
    virtual ~HostWindow() = default;

    // Whether a native host form exists.
    virtual bool native() const = 0;
    // Runs `action` on the form's UI thread later; false when it cannot be posted.
    virtual bool post(std::function<void()> action) = 0;
    virtual bool minimised() = 0;

    // UI thread only. Each fails with std::runtime_error (its text says what failed).
    // The web view core's memory usage target: Low.
    virtual void set_memory_target_low() = 0;
    // ReleaseCapture, then WM_NCLBUTTONDOWN with HTCAPTION to the form: the system's move loop.
    virtual void begin_caption_drag() = 0;
    // SetWindowRgn with no region, redrawn; false when the system refuses.
    virtual bool clear_region() = 0;
    // DWMWA_WINDOW_CORNER_PREFERENCE (33) = DWMWCP_DONOTROUND (1).
    virtual void set_square_corners() = 0;
    // Forgets a custom region remembered for the window.
    virtual void forget_region() = 0;
    virtual void set_form_background(Rgb colour) = 0;
    virtual void set_view_background(Rgb colour) = 0;
    // DWMWA_BORDER_COLOR (34) = DWMWA_COLOR_NONE (0xFFFFFFFE).
    virtual void set_no_border() = 0;
    // The system's real build number (from the platform version, not the compatibility one);
    // 0 when unknown.
    virtual std::uint32_t real_build() = 0;

    // Counts memory-target requests so that only the latest one acts.
    std::atomic<std::uint64_t>& memory_requests() { return memory_requests_; }

private:
    std::atomic<std::uint64_t> memory_requests_{0};
};

}  // namespace velqora::platform
