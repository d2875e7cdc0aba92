#pragma once
// Modal notices of the system's own (MessageBoxW): a caption, a text and the box's style flags,
// answered by the button the user chose. The program uses them where its page cannot answer.
#include <cstdint>
#include <string>

namespace velqora::platform {

// The styles the program shows, as MessageBoxW's flags.
inline constexpr std::uint32_t NOTICE_WARNING_OK = 48;        // MB_OK | MB_ICONWARNING
inline constexpr std::uint32_t NOTICE_WARNING_YES_NO = 308;   // MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2

enum class NoticeAnswer {
    none,  // no box was shown, or it closed without an answer
    ok,
    yes,
    no,
};

class Notices {
public:
    virtual ~Notices() = default;
    // Whether this machine shows notices at all.
    virtual bool available() = 0;
    // Shows the box without an owner window and waits for it to close.
    virtual NoticeAnswer show(const std::string& caption, const std::string& text, std::uint32_t flags) = 0;
};

// Platform::notices(): MessageBoxW on Windows; on the simulated machine a recorded box answered
// by the machine's state; elsewhere none.

}  // namespace velqora::platform
