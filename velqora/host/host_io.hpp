#pragma once
// The program's own files and standard streams on the host, for what must not depend on the
// platform layer: the log files (they record what the platform layer did), the start-up error
// report (written when the platform layer itself could not start), the local videos the window
// plays and the browser's profile folders. Paths are UTF-8; nothing here follows a link at the
// last component. POSIX and Win32 implementations in host/posix and host/win32.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velqora::host_io {

// A file opened for appending. Refuses to open a symbolic link or reparse point.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Creates the file when missing; false (and `error` set) when it cannot be opened.
    bool open(const std::string& path, std::string* error = nullptr);
    bool is_open() const;
    // Writes all bytes; false on a short or failed write.
    bool write(std::string_view bytes);
    void close();
    // Size at open plus what was written since.
    std::uint64_t size() const { return size_; }
    // The descriptor (POSIX) or HANDLE cast to an integer (Windows), for the native fault dump.
    std::intptr_t native() const { return native_; }

private:
    std::intptr_t native_ = -1;
    std::uint64_t size_ = 0;
};

// A regular file opened for reading at any offset. Refuses a symbolic link, reparse point or
// folder.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool open(const std::string& path);
    // The size when it was opened.
    std::uint64_t size() const { return size_; }
    // Up to `count` bytes at `offset`, fewer (or none) at the end of the file; nothing on a failed
    // read, with `error` naming the call that failed.
    std::optional<std::string> read_at(std::uint64_t offset, std::size_t count, std::string* error = nullptr);

private:
    void close();
    std::intptr_t native_ = -1;
    std::uint64_t size_ = 0;
};

// Size of a regular file, nothing when missing or not a plain file (links are not followed).
std::optional<std::uint64_t> regular_file_size(const std::string& path);
// True when the entry exists and is a link or reparse point.
bool is_link(const std::string& path);
bool exists(const std::string& path);
// Renames, replacing an existing target; false on failure.
bool rename_replace(const std::string& from, const std::string& to);
// Deletes a file (never follows a link); false when it did not exist or could not be deleted.
bool remove_file(const std::string& path);
// Creates a folder with its parents; false (and `error` set) on failure.
bool create_directories(const std::string& path, std::string* error = nullptr);
// Whether a folder is there (a link to one counts).
bool is_directory(const std::string& path);
// Deletes a folder with everything in it, links themselves and not what they point to; false
// when something stayed.
bool remove_tree(const std::string& path);
// Replaces the content of a file (created when missing); false on failure.
bool write_whole_file(const std::string& path, std::string_view bytes);

// Who may open a private folder besides the system: processes with this program's own rights
// (on Windows it runs elevated, so Administrators), or also the user's ordinary processes (a
// default browser opened for the user runs without elevation).
enum class PrivateTo { program, user };
// Creates a folder that was not there (its parent must be) that only `who` can open: on POSIX
// owned by this user with mode 0700 (the user's processes are the program's), on Windows with a
// protected access list of SYSTEM, Administrators and, for `user`, the user. False (and `error`
// set) when it existed or could not be made so.
bool create_private_directory(const std::string& path, PrivateTo who, std::string* error = nullptr);
// Creates a file that was not there, readable and writable by its owner only (on Windows by
// what its private folder allows), with `bytes`; false (and `error` set) on failure.
bool write_new_private_file(const std::string& path, std::string_view bytes, std::string* error = nullptr);

// Joins with the host's separator.
std::string join(std::string_view base, std::string_view name);

// A UTF-8 host path for std::filesystem, and back. On Windows the path is wide: invalid UTF-8
// gives an empty path, and what the system holds that UTF-8 cannot say shows as U+FFFD.
std::filesystem::path native_path(std::string_view utf8);
std::string utf8_path(const std::filesystem::path& path);

// The running executable's full path, links resolved; empty when it cannot be read.
std::string executable_path();
// Whether the process has a usable standard error stream.
bool has_stderr();
// Writes text to the process's standard streams (UTF-8; a Windows console gets UTF-16).
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Standard input as raw bytes up to its end, or the first `max_bytes` of it when it goes on;
// nothing when it cannot be read.
std::optional<std::string> read_stdin(std::size_t max_bytes);

// A reply channel that nothing else in the process writes to: what standard output was when it
// was taken. From then on the process's standard output (its descriptor, the C stream and, on
// Windows, the system's handle) is standard error, so whatever a library loaded later prints
// never mixes with the reply. Take it before any such library is loaded.
class ReplyChannel {
public:
    ReplyChannel();
    ~ReplyChannel();
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;
    // Writes all bytes; false on a short or failed write.
    bool write(std::string_view bytes);

private:
    std::intptr_t native_ = -1;
};

}  // namespace velqora::host_io
