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

bool request_power_throttling() noexcept {
    // SetThreadInformation came with Windows 8 and its power-throttling class with Windows 10
    // 1709: looked up, not linked, and the state written out here rather than taken from a
    // header that may predate it.
    struct ThrottlingState {
        ULONG version;
        ULONG control_mask;
        ULONG state_mask;
    };
    constexpr int POWER_THROTTLING_CLASS = 3;
    constexpr ULONG THROTTLING_VERSION = 1;
    constexpr ULONG EXECUTION_SPEED = 1;
    using SetInformation = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
    static const auto set_information = reinterpret_cast<SetInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadInformation")));
    if (set_information == nullptr) return false;
    ThrottlingState state{THROTTLING_VERSION, EXECUTION_SPEED, EXECUTION_SPEED};
    return set_information(GetCurrentThread(), POWER_THROTTLING_CLASS, &state, sizeof(state)) != FALSE;
}

}  // namespace velqora::host
