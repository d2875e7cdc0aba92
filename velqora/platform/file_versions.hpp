#pragma once
// The file version that an executable's version resource declares (Platform::file_versions()):
// on Windows what GetFileVersionInfoW and VerQueryValueW answer for the resource's root block,
// elsewhere the same fields read from the file's bytes by the portable reader below. Nothing is
// loaded or started; a file without such a resource, or one past the bounds, answers nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velqora::platform {

class FileSystem;

// The largest version information either reader takes.
inline constexpr std::size_t MAX_VERSION_INFO_BYTES = 1048576;
// VS_FIXEDFILEINFO: its signature and its size.
inline constexpr std::uint32_t FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD;
inline constexpr std::size_t FIXED_FILE_INFO_BYTES = 52;

// The file version of a fixed file information structure: the high and low 16 bits of its most
// significant word, then of its least significant word, as four dot-separated decimal numbers.
// Nothing when `fixed` is shorter than the structure or lacks its signature.
std::optional<std::string> fixed_info_version(std::string_view fixed);

// The file version in a version resource (its root block, after the "VS_VERSION_INFO" key);
// nothing when the block is shorter than the fixed structure, past MAX_VERSION_INFO_BYTES or
// lacks the signature.
std::optional<std::string> fixed_file_version(std::string_view version_info);

// The version resource of a PE image, read through `read(offset, length)` (fewer bytes than
// asked near the end of the file): headers, the resource section's directory, the first
// RT_VERSION entry. Nothing for anything that is not such an image.
std::optional<std::string> pe_image_version(const std::function<std::string(std::uint64_t, std::size_t)>& read);

// The portable reading of the executable at `path` through `fs` (its bytes in chunks, only the
// ranges the reader asks for). Nothing for a missing or unreadable file.
std::optional<std::string> portable_file_version(FileSystem& fs, const std::string& path);

class FileVersions {
public:
    virtual ~FileVersions() = default;
    // The file version of the executable at `path` (absolute), or nothing. The caller guards the
    // path (links, redirected folders) before it asks.
    virtual std::optional<std::string> file_version(const std::string& path) = 0;
};

}  // namespace velqora::platform
