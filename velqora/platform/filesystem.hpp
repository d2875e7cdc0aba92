#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/platform/listing.hpp"

namespace velqora::platform {

// Windows file attribute bits, reported by both backends.
inline constexpr std::uint32_t ATTR_READONLY = 0x1;
inline constexpr std::uint32_t ATTR_HIDDEN = 0x2;
inline constexpr std::uint32_t ATTR_SYSTEM = 0x4;
inline constexpr std::uint32_t ATTR_DIRECTORY = 0x10;
inline constexpr std::uint32_t ATTR_ARCHIVE = 0x20;
inline constexpr std::uint32_t ATTR_NORMAL = 0x80;
inline constexpr std::uint32_t ATTR_REPARSE_POINT = 0x400;

enum class FsErrc {
    not_found,
    access_denied,
    already_exists,
    not_a_directory,
    is_a_directory,
    not_empty,
    sharing_violation,
    no_space,
    too_large,
    invalid_path,
    other,
};

const char* fs_errc_name(FsErrc code);

class FsError : public std::runtime_error {
public:
    FsError(FsErrc code, std::string path, const std::string& detail = {});
    FsErrc code() const noexcept { return code_; }
    const std::string& path() const noexcept { return path_; }

private:
    FsErrc code_;
    std::string path_;
};

enum class KnownFolder {
    profile,           // C:\Users\<user>
    local_app_data,    // ...\AppData\Local
    roaming_app_data,  // ...\AppData\Roaming
    documents,
    saved_games,
    desktop,
    downloads,
    program_data,
    windows,           // from the system, never from %SystemRoot%
    system32,
    program_files,
    program_files_x86,
    temp,
};

// Result of a stat that does not follow links.
struct [[nodiscard]] FileStat {
    bool exists = false;
    bool is_directory = false;
    bool is_symlink = false;       // the entry itself is a link (POSIX link or Windows symbolic link)
    std::uint32_t attributes = 0;  // ATTR_* bits; ATTR_REPARSE_POINT for links, junctions, mount points
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // nanoseconds since the Unix epoch
    std::uint64_t volume = 0;      // identity: volume and file id together name one file
    std::uint64_t file_id = 0;

    bool is_reparse() const { return is_symlink || (attributes & ATTR_REPARSE_POINT) != 0; }
};

struct DirEntry {
    std::string name;
    bool is_directory = false;
    bool is_reparse = false;
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
};

using DirListing = Listing<DirEntry>;

// Who can change an entry without asking for more rights: its owner (who may always rewrite its
// access list) and, as SIDs in the list's order, every account or group that an allowing entry of
// its access list gives a right to change it: for a file, to write or append data, delete it, or
// change its access list or owner; for a folder, to add files, delete entries, delete it, or
// change its access list or owner (creating subfolders alone does not count: every volume's root
// lets users do that). Entries that only pass down to children do not count; a missing access
// list counts as Everyone (S-1-1-0).
struct [[nodiscard]] WriteAccess {
    std::string owner;
    std::vector<std::string> writers;
};

// A file opened for writing; the bytes reach the disk only after sync().
class WritableFile {
public:
    virtual ~WritableFile() = default;
    virtual void write(std::string_view bytes) = 0;
    // Flush the program's buffers and force the content to the disk.
    virtual void sync() = 0;
    virtual void close() = 0;
};

// Windows paths (C:\..., known folders) on both backends. Host paths work too on the simulated
// machine, so that a development data folder outside the simulated drive can be used. Every
// method reports failures as FsError.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual std::optional<std::string> known_folder(KnownFolder folder) = 0;
    virtual std::string current_directory() = 0;

    // Does not follow a final link; a missing entry gives exists == false (not an error).
    virtual FileStat stat_nofollow(const std::string& path) = 0;
    // Whole content; fails with FsErrc::too_large before reading more than max_bytes.
    virtual std::string read_file(const std::string& path, std::size_t max_bytes) = 0;
    // Creates a new file; fails with FsErrc::already_exists when anything has that name.
    virtual std::unique_ptr<WritableFile> create_exclusive(const std::string& path) = 0;
    // Renames `from` over `to` in one step, replacing an existing file.
    virtual void replace(const std::string& from, const std::string& to) = 0;
    // Plain rename that never replaces an existing entry.
    virtual void rename_noreplace(const std::string& from, const std::string& to) = 0;
    // Deletes a file or a link itself (never its target); a folder is refused (is_a_directory).
    virtual void remove_nofollow(const std::string& path) = 0;
    // Deletes an empty folder.
    virtual void remove_directory(const std::string& path) = 0;
    // Creates a folder with its parents; existing folders are fine.
    virtual void create_directories(const std::string& path) = 0;
    // Direct entries of a folder, at most max_count of them.
    virtual DirListing list(const std::string& path, std::size_t max_count) = 0;
    // Adds or clears attribute bits (hidden, read-only, system).
    virtual void set_attributes(const std::string& path, std::uint32_t attributes) = 0;
    // Who can change the entry (see WriteAccess); follows no final link. A file system that keeps
    // no owners or access lists fails with FsErrc::other.
    virtual WriteAccess write_access(const std::string& path) {
        throw FsError(FsErrc::other, path, "no access lists on this file system");
    }
    // Bytes this user may still write on the volume that holds `path` (an existing entry).
    virtual std::uint64_t free_bytes(const std::string& path) {
        throw FsError(FsErrc::other, path, "no free-space reading on this file system");
    }
    // Creates one new folder (its parent must exist; anything of that name fails with
    // already_exists) whose access list is set as it is created and inherits nothing: full
    // control for SYSTEM and Administrators only, owned by Administrators.
    virtual void create_private_directory(const std::string& path) {
        throw FsError(FsErrc::other, path, "no access lists on this file system");
    }
    // The file's content fed to `sink` in pieces of at most `chunk_bytes`, so that a large file is
    // never held whole; a final link is not followed. A sink that throws ends the read.
    virtual void read_chunks(const std::string& path, std::size_t chunk_bytes,
                             const std::function<void(std::string_view)>& sink);
};

// Path text helpers shared by every caller.
namespace path {
// True for "C:\..." / "C:/..." / "\\server\share" forms.
bool is_windows_absolute(std::string_view p);
// The last component (after the last separator).
std::string file_name(std::string_view p);
// Everything before the last separator; empty when there is none.
std::string parent(std::string_view p);
// Joins with the separator the path already uses (backslash for Windows paths).
std::string join(std::string_view base, std::string_view name);
// Whether this build's file system takes Windows paths only, whatever their form (the win32
// backend); the simulated machine takes host paths too, and their form tells them apart.
bool windows_paths_only();
}  // namespace path

}  // namespace velqora::platform
