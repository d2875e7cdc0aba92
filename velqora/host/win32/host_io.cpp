/*
 * Does the Windows work on files, paths and standard streams for callers that use UTF-8 text.
 * Paths are widened before each system call, and open files are kept as integers in which -1 means
 * none, the same value as INVALID_HANDLE_VALUE. The file openers and the size query accept plain
 * files only: a link is looked at itself instead of being followed, then refused. Byte output from
 * files, pipes and ReplyChannel goes through one loop that finishes partial writes. Failures come
 * back as false, an empty optional or an empty string, in some calls with a message for the
 * caller.
 */
#include "velqora/host/host_io.hpp"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <io.h>

#include "velqora/host/win32/wide.hpp"

namespace velqora::host_io {

namespace {

using host::win32::narrow;
using host::win32::wide;
using host::win32::wide_text;

// The wide form of a path, or an empty one (which every call below refuses) for invalid UTF-8.
std::wstring wide_path(std::string_view utf8) { return wide(utf8).value_or(std::wstring()); }

HANDLE as_handle(std::intptr_t v) { return reinterpret_cast<HANDLE>(v); }

// Repeats until the bytes are gone, since one call may take fewer than asked. A chunk is at most 1
// GiB because the system call counts in 32 bits: 2.5 GiB takes at least three calls. A call that
// writes nothing counts as failure, or the loop would never end.
bool write_handle(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD done = 0;
        if (!WriteFile(h, bytes.data(), chunk, &done, nullptr) || done == 0) return false;
        bytes.remove_prefix(done);
    }
    return true;
}

void write_std(DWORD which, std::string_view text) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    // The mode can be read only from a console. There the text goes out as UTF-16, whatever the
    // console's code page; a file or pipe receives the UTF-8 bytes unchanged. A failed write is
    // dropped silently in both cases.
    if (GetConsoleMode(h, &mode)) {
        const std::wstring w = wide_text(text);
        std::size_t at = 0;
        while (at < w.size()) {
            DWORD done = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(w.size() - at, 8192));
            if (!WriteConsoleW(h, w.data() + at, chunk, &done, nullptr) || done == 0) return;
            at += done;
        }
        return;
    }
    write_handle(h, text);
}

bool usable_std(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    return GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const std::string& path, std::string* error) {
    // Whatever was open is closed first, so after a failed open the object is closed and no longer
    // points at the earlier file.
    close();
    const std::wstring name = wide_path(path);
    if (name.empty()) {
        if (error) *error = "caminho com texto inválido";
        return false;
    }
    // With append access and no general write access, the system puts each write at the current
    // end, even when another process writes to the same file. Sharing delete lets the file be
    // renamed or removed while it is open. The attribute right is needed for the query below.
    HANDLE h = CreateFileW(name.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = "CreateFileW falhou (" + std::to_string(GetLastError()) + ")";
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Checked on the open handle and not on the path, so what was checked is what will be written,
    // even if the name is replaced meanwhile.
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(h);
        if (error) *error = "não é um arquivo comum";
        return false;
    }
    native_ = reinterpret_cast<std::intptr_t>(h);
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. From here on write
    // adds this object's own bytes; what others append is not counted.
    size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

bool AppendFile::is_open() const { return native_ != -1; }

bool AppendFile::write(std::string_view bytes) {
    if (!is_open()) return false;
    const bool ok = write_handle(as_handle(native_), bytes);
    // Only a write that went through completely is counted.
    if (ok) size_ += bytes.size();
    return ok;
}

void AppendFile::close() {
    if (!is_open()) return;
    CloseHandle(as_handle(native_));
    native_ = -1;
    size_ = 0;
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

void ReadOnlyFile::close() {
    if (native_ != -1) CloseHandle(as_handle(native_));
    native_ = -1;
    size_ = 0;
}

bool ReadOnlyFile::open(const std::string& path) {
    close();
    const std::wstring name = wide_path(path);
    if (name.empty()) return false;
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    native_ = reinterpret_cast<std::intptr_t>(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return false;
    }
    size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

// Reads at a given offset, so callers need no seek. The offset is split in two: 0x100000010 gives
// high 1 and low 0x10. The result is shorter than count near the end of the file and empty at or
// past it; nullopt means a real failure.
std::optional<std::string> ReadOnlyFile::read_at(std::uint64_t offset, std::size_t count, std::string* error) {
    std::string out(count, '\0');
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(as_handle(native_), out.data(), static_cast<DWORD>(count), &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return std::string();
        if (error) *error = "ReadFile falhou";
        return std::nullopt;
    }
    out.resize(got);
    return out;
}

// Gives nullopt for a missing path, a folder or a link, so zero always means an existing empty
// file.
std::optional<std::uint64_t> regular_file_size(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide_path(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// True for junctions and other reparse points as well as symbolic links, and false when the path
// can't be read.
bool is_link(const std::string& path) {
    const DWORD attrs = GetFileAttributesW(wide_path(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// True for folders too, and for a link whose target is gone, since the link itself is what is
// asked about.
bool exists(const std::string& path) { return GetFileAttributesW(wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool rename_replace(const std::string& from, const std::string& to) {
    const std::wstring a = wide_path(from), b = wide_path(to);
    if (a.empty() || b.empty()) return false;
    // Copying is not allowed as a substitute, so a move to another volume fails instead of turning
    // into a slow copy.
    return MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool remove_file(const std::string& path) { return DeleteFileW(wide_path(path).c_str()) != 0; }

bool write_whole_file(const std::string& path, std::string_view bytes) {
    // A link planted where the file should be is removed, never written through.
    if (is_link(path) && !remove_file(path)) return false;
    const std::wstring name = wide_path(path);
    if (name.empty()) return false;
    // An existing file is emptied at once, and others may read but not write it while this handle
    // is open.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = write_handle(h, bytes);
    // The close comes first in the condition so that the handle is released even when the write
    // failed.
    return CloseHandle(h) && ok;
}

namespace {

// The string form of the user this process runs as (S-1-5-21-...); empty when unreadable.
std::wstring own_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // This first call is expected to fail and only reports the size needed; the second one fills
    // the buffer.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::wstring out;
    if (size > 0) {
        std::string buffer(size, '\0');
        if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            LPWSTR text = nullptr;
            // The identifier lies inside buffer, so it is turned into text before the buffer goes.
            if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
                out = text;
                LocalFree(text);
            }
        }
    }
    CloseHandle(token);
    return out;
}

std::string last_error_text(const char* call) { return std::string(call) + " falhou (" + std::to_string(GetLastError()) + ")"; }

}  // namespace

// Creates one folder with its access list already in place, so it never exists with wider access.
// A folder that is already there makes the call fail, and its access list is left untouched.
bool create_private_directory(const std::string& path, PrivateTo who, std::string* error) {
    const std::wstring name = wide_path(path);
    if (name.empty()) {
        if (error) *error = "caminho inválido";
        return false;
    }
    // Protected (nothing inherited from the parent), full control for SYSTEM and Administrators,
    // passed on to what is created inside.
    std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    if (who == PrivateTo::user) {
        const std::wstring user = own_user_sid();
        // Without the user's identifier no folder is made, rather than one that lacks the entry
        // asked for.
        if (user.empty()) {
            if (error) *error = "usuário do processo não lido";
            return false;
        }
        sddl += L"(A;OICI;FA;;;" + user + L")";
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        if (error) *error = last_error_text("ConvertStringSecurityDescriptorToSecurityDescriptorW");
        return false;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    const bool made = CreateDirectoryW(name.c_str(), &attributes) != 0;
    // The error is read before LocalFree, which could replace it.
    if (!made && error) *error = last_error_text("CreateDirectoryW");
    LocalFree(descriptor);
    return made;
}

bool write_new_private_file(const std::string& path, std::string_view bytes, std::string* error) {
    const std::wstring name = wide_path(path);
    if (name.empty()) {
        if (error) *error = "caminho inválido";
        return false;
    }
    // Its access list is the one its private folder passes on.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = last_error_text("CreateFileW");
        return false;
    }
    const bool ok = write_handle(h, bytes);
    // The handle has to be closed before the delete, which its share mode would refuse. Deleting
    // is right here because this call created the file, and a half-written one must not remain.
    if (!CloseHandle(h) || !ok) {
        if (error) *error = "gravação incompleta";
        DeleteFileW(name.c_str());
        return false;
    }
    return true;
}

// Adds a separator only where one is missing: "C:\data" and "a.txt" give "C:\data\a.txt",
// "C:/data/" keeps its own slash, and an empty base gives the name alone.
std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
    const bool ends = !out.empty() && (out.back() == '\\' || out.back() == '/');
    if (!out.empty() && !ends) out += '\\';
    out += name;
    return out;
}

std::filesystem::path native_path(std::string_view utf8) { return std::filesystem::path(wide_path(utf8)); }

std::string utf8_path(const std::filesystem::path& path) { return narrow(path.native()); }

std::string executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A path that does not fit is cut and fills the buffer, so only a smaller result is
        // complete. The buffer doubles from 260 to 520 and so on up to 33280, past which the
        // search gives up.
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

bool has_stderr() { return usable_std(STD_ERROR_HANDLE); }

void write_stdout(std::string_view text) { write_std(STD_OUTPUT_HANDLE, text); }

void write_stderr(std::string_view text) { write_std(STD_ERROR_HANDLE, text); }

// Reads until the input ends or max_bytes is reached, and leaves the rest unread. With a limit of
// 100000, the second read after a full first one asks for 34464 bytes. A failure partway discards
// what was already read.
std::optional<std::string> read_stdin(std::size_t max_bytes) {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string all;
    char buffer[65536];
    while (all.size() < max_bytes) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buffer, max_bytes - all.size()));
        if (!ReadFile(h, buffer, want, &got, nullptr)) {
            // The writer closed its end: that is the end of the input.
            if (GetLastError() == ERROR_BROKEN_PIPE) break;
            return std::nullopt;
        }
        if (got == 0) break;
        all.append(buffer, got);
    }
    return all;
}

// Keeps a private copy of standard output for replies, then points standard output at standard
// error so that stray prints can't mix with them. The flush comes first, so that text already
// buffered still goes to the old output.
ReplyChannel::ReplyChannel() {
    std::fflush(stdout);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE kept = nullptr;
    if (out != nullptr && out != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &kept, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        native_ = reinterpret_cast<std::intptr_t>(kept);
    }
    // Libraries loaded from now on start their runtimes with standard error as their output, and
    // this runtime's own descriptor 1 goes there too.
    SetStdHandle(STD_OUTPUT_HANDLE, err);
    if (_fileno(stdout) >= 0 && _fileno(stderr) >= 0) _dup2(_fileno(stderr), _fileno(stdout));
}

// Closes only the kept copy; standard output stays pointed at standard error.
ReplyChannel::~ReplyChannel() {
    if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

bool ReplyChannel::write(std::string_view bytes) {
    return native_ != -1 && write_handle(reinterpret_cast<HANDLE>(native_), bytes);
}

}  // namespace velqora::host_io
