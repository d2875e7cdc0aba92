#pragma once
// UTF-8 and the system's wchar_t strings in the host's Windows code, through the program's one
// converter (base/unicode), so they agree with the Win32 backend's helpers on every input.
#include <optional>
#include <string>
#include <string_view>

#include "velqora/base/unicode.hpp"

namespace velqora::host::win32 {

// A name or path for the system: nothing for invalid UTF-8 or an embedded NUL.
inline std::optional<std::wstring> wide(std::string_view utf8) {
    if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
    return unicode::utf16_from_utf8_as<wchar_t>(utf8);
}

// Text shown to a person (a console line, a message box): invalid UTF-8 shows as U+FFFD.
inline std::wstring wide_text(std::string_view utf8) { return unicode::utf16_from_utf8_replacing_as<wchar_t>(utf8); }

// Text from the system: an unpaired surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view w) { return unicode::utf8_from_utf16_replacing_as<wchar_t>(w); }

}  // namespace velqora::host::win32
