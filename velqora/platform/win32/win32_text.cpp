/*
 * Converts text between the program's UTF-8 and the system's UTF-16, and turns system error codes
 * into readable text. Error messages go through the same converter, and a code with no message
 * still yields its number.
 */
#include "velqora/platform/win32/win32_text.hpp"

#include "velqora/base/unicode.hpp"

namespace velqora::platform::win32 {

std::optional<std::wstring> to_wide(std::string_view utf8) {
    if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
    return unicode::utf16_from_utf8_as<wchar_t>(utf8);
}

std::string to_utf8(std::wstring_view wide) { return unicode::utf8_from_utf16_replacing_as<wchar_t>(wide); }

std::string error_text(DWORD code) {
    std::string out = "Win32 error " + std::to_string(code);
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, hence the cast
    // and the LocalFree.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n > 0 && buffer) {
        std::wstring message(buffer, n);
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
            message.pop_back();
        }
        if (!message.empty()) out += ": " + to_utf8(message);
    }
    if (buffer) LocalFree(buffer);
    return out;
}

}  // namespace velqora::platform::win32
