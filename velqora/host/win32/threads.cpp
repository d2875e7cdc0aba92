#include "velqora/host/threads.hpp"

#include <windows.h>

#include "velqora/host/win32/wide.hpp"

namespace velqora::host {

void name_this_thread(const std::string& name) {
    // SetThreadDescription came with Windows 10 1607: looked up, not linked.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    const std::wstring w = win32::wide_text(name);
    set_description(GetCurrentThread(), w.c_str());
}

}  // namespace velqora::host
