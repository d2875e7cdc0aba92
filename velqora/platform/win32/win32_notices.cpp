// The system's modal notices: MessageBoxW without an owner window.
#include <windows.h>

#include "velqora/platform/notices.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform {

namespace {

// Shows a blocking message box and turns the button pressed into an answer; the thread that calls
// waits until the user closes it.
class Win32Notices final : public Notices {
public:
    bool available() override { return true; }

    NoticeAnswer show(const std::string& caption, const std::string& text, std::uint32_t flags) override {
        const auto c = win32::to_wide(caption);
        const auto t = win32::to_wide(text);
        // Text that cannot be converted shows no box at all.
        if (!c || !t) return NoticeAnswer::none;
        switch (MessageBoxW(nullptr, t->c_str(), c->c_str(), static_cast<UINT>(flags))) {
            case IDYES: return NoticeAnswer::yes;
            case IDNO: return NoticeAnswer::no;
            case IDOK: return NoticeAnswer::ok;
            // Also covers 0, which MessageBoxW returns on failure, and buttons without an answer
            // of their own, such as IDCANCEL.
            default: return NoticeAnswer::none;
        }
    }
};

}  // namespace

std::unique_ptr<Notices> win32::new_notices() { return std::make_unique<Win32Notices>(); }

}  // namespace velqora::platform
