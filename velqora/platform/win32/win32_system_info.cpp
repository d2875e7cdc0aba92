// What Windows this is, from the system itself. The libraries that are not always there (or not
// wanted at link time) are loaded as SystemLibrary.
#include <windows.h>

#include <vector>

#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform::win32 {

// RtlGetVersion is not bent by the compatibility shims of GetVersionEx.
std::optional<KernelVersion> kernel_version() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    // ntdll is loaded in every Windows process, so its handle is just looked up. This adds no
    // reference, and there is nothing to free.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return std::nullopt;
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (!fn) return std::nullopt;
    OSVERSIONINFOEXW info{};
    // The size tells the function which structure it got; with the larger EX form it also fills
    // wProductType.
    info.dwOSVersionInfoSize = sizeof(info);
    // The function returns an NTSTATUS, where 0 is success, and does not use GetLastError.
    if (fn(&info) != 0) return std::nullopt;
    return KernelVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber, info.wProductType};
}

// Joins the three numbers with dots: 10, 0 and 19045 give "10.0.19045". The product type is left
// out.
std::string version_number(const KernelVersion& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.build);
}

// Reads the build from the version resource of kernel32.dll on disk, whereas reported_build() asks
// the running system, so the two numbers come from separate sources. A failed step gives nullopt.
std::optional<std::uint32_t> Win32SystemInfo::kernel_build() {
    using SizeFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
    using InfoFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
    using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
    const SystemLibrary version(L"version.dll");
    const auto size_of = version.get<SizeFn>("GetFileVersionInfoSizeW");
    const auto info_of = version.get<InfoFn>("GetFileVersionInfoW");
    const auto query = version.get<QueryFn>("VerQueryValueW");
    const std::wstring folder = system32_folder();
    if (!size_of || !info_of || !query || folder.empty()) return std::nullopt;
    const std::wstring kernel = folder + L"\\kernel32.dll";
    DWORD ignored = 0;
    const DWORD size = size_of(kernel.c_str(), &ignored);
    // 0 is the API's failure value. The cap of 1 MiB (1 << 20 bytes) keeps an absurd size from
    // turning into a huge allocation.
    if (size == 0 || size > (1u << 20)) return std::nullopt;
    std::vector<unsigned char> data(size);
    if (!info_of(kernel.c_str(), 0, size, data.data())) return std::nullopt;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The query copies nothing: fixed points into data, so it may be used only while data lives.
    // The length and the signature are checked before its fields are relied on.
    if (!query(data.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &length) || !fixed ||
        length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BD) {
        return std::nullopt;
    }
    // major.minor in the high word, build.revision in the low one.
    return HIWORD(fixed->dwFileVersionLS);
}

// The build of the running system, from RtlGetVersion by way of kernel_version().
std::optional<std::uint32_t> Win32SystemInfo::reported_build() {
    const auto version = kernel_version();
    if (!version) return std::nullopt;
    return version->build;
}

std::optional<std::uint32_t> Win32SystemInfo::product_type() {
    const auto version = kernel_version();
    // A product type of 0 is treated as unknown rather than passed on as a value.
    if (!version || version->product_type == 0) return std::nullopt;
    return version->product_type;
}

std::string Win32SystemInfo::architecture() {
    SYSTEM_INFO info{};
    // The native form looks past WOW64: a 32-bit x86 process on x64 Windows gets AMD64 here, where
    // GetSystemInfo would say x86.
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: return "AMD64";
        case PROCESSOR_ARCHITECTURE_ARM64: return "ARM64";
        case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
        case PROCESSOR_ARCHITECTURE_ARM: return "ARM";
        case PROCESSOR_ARCHITECTURE_IA64: return "IA64";
        // An unlisted processor gives an empty string, which callers must take as unknown.
        default: return {};
    }
}

// Returns the API's result code together with the join status; the status means something only
// when the code is 0.
JoinInformation Win32SystemInfo::join_information() {
    using JoinFn = DWORD(WINAPI*)(LPCWSTR, LPWSTR*, DWORD*);
    using FreeFn = DWORD(WINAPI*)(LPVOID);
    const SystemLibrary netapi(L"netapi32.dll");
    const auto join = netapi.get<JoinFn>("NetGetJoinInformation");
    const auto release = netapi.get<FreeFn>("NetApiBufferFree");
    // The free function is required up front too, since without it the name could not be released.
    // A missing library gives the same code as a missing function.
    if (!join || !release) return {ERROR_PROC_NOT_FOUND, 0};
    LPWSTR name = nullptr;
    DWORD status = 0;
    const DWORD result = join(nullptr, &name, &status);
    // The name is allocated by the API and is not reported, so it is freed at once, even if the
    // call failed.
    if (name) release(name);
    return {result, result == 0 ? status : 0};
}

// Three answers: true, false, and nullopt when the library, its function or the call itself fails.
// Do not treat nullopt as false.
std::optional<bool> Win32SystemInfo::mdm_registered() {
    using RegisteredFn = HRESULT(WINAPI*)(BOOL*, DWORD, LPWSTR);
    const SystemLibrary mdm(L"MDMRegistration.dll");
    const auto registered = mdm.get<RegisteredFn>("IsDeviceRegisteredWithManagement");
    if (!registered) return std::nullopt;
    BOOL flag = FALSE;
    // No buffer for the account name: nothing is collected, and nothing registered.
    if (FAILED(registered(&flag, 0, nullptr))) return std::nullopt;
    return flag != FALSE;
}

std::uint32_t Win32SystemInfo::oem_code_page() { return GetOEMCP(); }

// GetSystemMetrics reports no errors of its own: 0 is both "no" and a failed call.
std::optional<std::int32_t> Win32SystemInfo::system_metric(std::int32_t index) { return GetSystemMetrics(index); }

// Counts across all processor groups, so machines with more than 64 logical processors are counted
// in full.
std::optional<std::uint32_t> Win32SystemInfo::logical_processors() {
    const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (count == 0) return std::nullopt;
    return count;
}

std::optional<std::uint32_t> Win32SystemInfo::processor_groups() {
    const WORD count = GetActiveProcessorGroupCount();
    if (count == 0) return std::nullopt;
    return count;
}

// Turns bytes in the given code page into UTF-8 by way of UTF-16. With flags 0, malformed bytes do
// not generally make it fail; they are replaced.
std::optional<std::string> Win32SystemInfo::decode(std::uint32_t code_page, std::string_view bytes) {
    // Handled first, because MultiByteToWideChar treats a length of 0 as an error.
    if (bytes.empty()) return std::string();
    // The API takes an int length, so a larger size would not survive the cast below.
    if (bytes.size() > 0x7FFFFFFF) return std::nullopt;
    const int length = static_cast<int>(bytes.size());
    // The first call only measures. The bytes C3 A9 in code page 65001 have length 2 and need 1
    // wide character. As the length is explicit, no terminator is expected or counted.
    const int needed = MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    if (MultiByteToWideChar(code_page, 0, bytes.data(), length, wide.data(), needed) != needed) return std::nullopt;
    return to_utf8(wide);
}

}  // namespace velqora::platform::win32
