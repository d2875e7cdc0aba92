// Version resources as Windows reads them: GetFileVersionInfoSizeW for the size (0, or past the
// bound, is no resource), GetFileVersionInfoW for the block and VerQueryValueW for its root, the
// fixed file information.
#include <windows.h>

#include <memory>
#include <vector>

#include "velqora/platform/file_versions.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform::win32 {

namespace {

class Win32FileVersions final : public FileVersions {
public:
    std::optional<std::string> file_version(const std::string& path) override {
        const auto wide = to_wide(path);
        if (!wide) return std::nullopt;
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(wide->c_str(), &ignored);
        if (size == 0 || size > MAX_VERSION_INFO_BYTES) return std::nullopt;
        std::vector<unsigned char> block(size);
        if (!GetFileVersionInfoW(wide->c_str(), 0, size, block.data())) return std::nullopt;
        void* root = nullptr;
        UINT length = 0;
        wchar_t root_name[] = L"\\";
        if (!VerQueryValueW(block.data(), root_name, &root, &length) || root == nullptr) return std::nullopt;
        if (length < FIXED_FILE_INFO_BYTES) return std::nullopt;
        return fixed_info_version(std::string_view(static_cast<const char*>(root), FIXED_FILE_INFO_BYTES));
    }
};

}  // namespace

std::unique_ptr<FileVersions> new_file_versions() { return std::make_unique<Win32FileVersions>(); }

}  // namespace velqora::platform::win32
