#pragma once
// Windows paths on the simulated drive: "C:\..." stands for "<machine>/drive_c/...", each
// component found without regard to case (a new one keeps the case it was given). Host paths
// (absolute or relative POSIX paths) are used as they are.
#include <string>
#include <string_view>
#include <vector>

namespace velqora::platform::sim {

struct WinPath {
    char drive = 'C';                // upper case
    std::vector<std::string> parts;  // "." and ".." resolved, trailing dots and spaces removed
};

// True for "X:..." (a drive letter and a colon): such paths are never host paths.
bool looks_like_windows_path(std::string_view path);

// Parses "C:\a\b", "c:/a/b" and "\\?\C:\a\b". Throws FsError(invalid_path) for drive-relative
// paths, network and device paths, reserved names (CON, NUL, COM1, ...) and characters Windows
// refuses in names. ".." never climbs above the drive's root.
WinPath parse_windows_path(std::string_view path);
// "c:\a\b" in folded case: the identity of the path for attribute marks and faults.
std::string windows_key(const WinPath& path);
std::string windows_text(const WinPath& path);

class PathMapper {
public:
    explicit PathMapper(const std::string& machine_dir);

    struct Mapped {
        std::string host;      // where the entry lives (or would be created)
        std::string key;       // windows_key for drive paths (also for host paths inside a drive)
        bool windows = false;  // the caller gave a Windows path
    };
    // Throws FsError(invalid_path) for malformed Windows paths.
    Mapped map(std::string_view path) const;
    // The comparison form of a fault target (which may hold '*'), without touching the disk.
    std::string pattern_key(std::string_view path) const;
    std::string drive_dir(char drive) const;
    const std::string& machine_dir() const { return dir_; }

private:
    std::string resolve(const WinPath& path) const;
    std::string host_key(const std::string& absolute) const;

    std::string dir_;  // absolute, lexically normal
};

}  // namespace velqora::platform::sim
