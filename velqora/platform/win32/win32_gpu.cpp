// The graphics adapters through DXGI: dxgi.dll from System32 only, CreateDXGIFactory1 for
// IDXGIFactory1, EnumAdapters1 and GetDesc1 for at most 16 adapters within 1 s. The interfaces are
// called through their method tables by position (IUnknown::Release 2, IDXGIFactory1::EnumAdapters1
// 12, IDXGIAdapter1::GetDesc1 10), so no DirectX header is needed; every interface obtained is
// released on every path.
#include <windows.h>

#include <memory>

#include "velqora/platform/gpu.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform {

namespace win32 {

namespace {

// DXGI_ERROR_NOT_FOUND: the index is past the last adapter.
constexpr HRESULT END_OF_ADAPTERS = static_cast<HRESULT>(0x887A0002L);

// IID of IDXGIFactory1: 770aae78-f26f-4dba-a829-253c83d1b387.
constexpr GUID FACTORY1_IID = {0x770aae78, 0xf26f, 0x4dba, {0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1, 0xb3, 0x87}};

// DXGI_ADAPTER_DESC1, field by field as documented.
struct AdapterDesc1 {
    WCHAR description[128];
    UINT vendor_id;
    UINT device_id;
    UINT subsys_id;
    UINT revision;
    SIZE_T dedicated_video_memory;
    SIZE_T dedicated_system_memory;
    SIZE_T shared_system_memory;
    LUID adapter_luid;
    UINT flags;
};

using CreateFactory1Fn = HRESULT(WINAPI*)(REFIID, void**);
using ReleaseFn = ULONG(STDMETHODCALLTYPE*)(void* self);
using EnumAdapters1Fn = HRESULT(STDMETHODCALLTYPE*)(void* self, UINT index, void** adapter);
using GetDesc1Fn = HRESULT(STDMETHODCALLTYPE*)(void* self, AdapterDesc1* desc);

constexpr std::size_t RELEASE_SLOT = 2;
constexpr std::size_t ENUM_ADAPTERS1_SLOT = 12;
constexpr std::size_t GET_DESC1_SLOT = 10;

template <class Fn>
Fn method(void* object, std::size_t slot) {
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<Fn>(table[slot]);
}

// Releases a COM interface when it goes out of scope.
struct Interface {
    void* p = nullptr;
    Interface() = default;
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;
    ~Interface() {
        if (p) method<ReleaseFn>(p, RELEASE_SLOT)(p);
    }
};

std::string trimmed_description(const WCHAR* text, std::size_t capacity) {
    std::size_t n = 0;
    while (n < capacity && text[n] != 0) ++n;
    std::string name = to_utf8(std::wstring_view(text, n));
    const auto first = name.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = name.find_last_not_of(" \t\r\n");
    return name.substr(first, last - first + 1);
}

class Win32Gpu final : public Gpu {
public:
    explicit Win32Gpu(Clock& clock) : clock_(clock) {}

    GpuEnumeration collect() override {
        const SystemLibrary dxgi(L"dxgi.dll");
        const auto create = dxgi.get<CreateFactory1Fn>("CreateDXGIFactory1");
        if (!create) throw GpuError("DXGI indisponível.");
        // Truncated until the end marker is reached.
        GpuEnumeration out{{}, true};
        {
            Interface factory;
            if (FAILED(create(FACTORY1_IID, &factory.p)) || !factory.p) {
                factory.p = nullptr;
                throw GpuError("DXGI indisponível.");
            }
            const double started = clock_.monotonic();
            for (UINT index = 0; index < GPU_MAX_ADAPTERS; ++index) {
                if (clock_.monotonic() - started > GPU_ENUMERATION_SECONDS) return out;  // cut
                Interface adapter;
                const HRESULT hr = method<EnumAdapters1Fn>(factory.p, ENUM_ADAPTERS1_SLOT)(factory.p, index, &adapter.p);
                if (hr == END_OF_ADAPTERS) {
                    adapter.p = nullptr;
                    out.truncated = false;
                    return out;
                }
                if (FAILED(hr) || !adapter.p) {
                    if (FAILED(hr)) adapter.p = nullptr;
                    return out;
                }
                AdapterDesc1 desc{};
                if (FAILED(method<GetDesc1Fn>(adapter.p, GET_DESC1_SLOT)(adapter.p, &desc))) return out;
                GpuAdapter a;
                a.name = trimmed_description(desc.description, std::size(desc.description));
                a.dedicated_bytes = desc.dedicated_video_memory;
                a.shared_bytes = desc.shared_system_memory;
                a.vendor = desc.vendor_id;
                a.flags = desc.flags;
                if (a.name.empty() || a.dedicated_bytes > GPU_MAX_MEMORY_BYTES || a.shared_bytes > GPU_MAX_MEMORY_BYTES) {
                    throw GpuError("Descrição de GPU não reconhecida.");
                }
                out.entries.push_back(std::move(a));
            }
            // Sixteen adapters and no end marker: there may be more.
        }
        return out;
    }

private:
    Clock& clock_;
};

}  // namespace

std::unique_ptr<Gpu> new_gpu(Clock& clock) { return std::make_unique<Win32Gpu>(clock); }

}  // namespace win32

}  // namespace velqora::platform
