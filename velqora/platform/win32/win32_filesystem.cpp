// File system on the wide Win32 calls. Stat and delete work on the entry itself
// (FILE_FLAG_OPEN_REPARSE_POINT), so a link or junction is never followed by them.
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>

#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform::win32 {

namespace {

// Lets others read, write, rename or delete the entry while it is open here, and lets the open
// succeed beside handles that already have such access.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// CreateDirectoryW refuses paths longer than MAX_PATH - 12 without the \\?\ form.
constexpr std::size_t LONG_PATH_FROM = MAX_PATH - 12;

// Folds Win32 errors into the kinds callers branch on. A code not listed becomes other; its text
// still reaches the caller through fail().
FsErrc errc_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return FsErrc::not_found;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_WRITE_PROTECT:
            return FsErrc::access_denied;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return FsErrc::already_exists;
        case ERROR_DIRECTORY:
            return FsErrc::not_a_directory;
        case ERROR_DIR_NOT_EMPTY:
            return FsErrc::not_empty;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return FsErrc::sharing_violation;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return FsErrc::no_space;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return FsErrc::invalid_path;
        default:
            return FsErrc::other;
    }
}

// Takes the error as a value because a later system call may overwrite the thread's last error.
// Callers that do any cleanup first must save the code before it.
[[noreturn]] void fail(const std::string& path, DWORD error) { throw FsError(errc_of(error), path, error_text(error)); }

// For a lookup, a file where a folder was expected on the way means the entry is not there.
bool is_not_found(DWORD error) { return errc_of(error) == FsErrc::not_found || error == ERROR_DIRECTORY; }

// The size test comes first, so a string shorter than the prefix gives false.
bool starts_with(const std::wstring& s, std::wstring_view prefix) {
    return s.size() >= prefix.size() && std::wstring_view(s).substr(0, prefix.size()) == prefix;
}

// The wide form the system calls take; long paths get the \\?\ form, which turns off the
// system's own normalisation, so they are made full first.
std::wstring native(const std::string& path) {
    auto w = to_wide(path);
    if (!w || w->empty()) throw FsError(FsErrc::invalid_path, path, "not a valid path");
    // A path already in this form is passed on untouched, since Windows takes it literally and a
    // slash in it is not a separator.
    if (starts_with(*w, L"\\\\?\\")) return *w;
    std::replace(w->begin(), w->end(), L'/', L'\\');
    if (w->size() < LONG_PATH_FROM) return *w;
    // With no buffer the call returns the size needed including the terminator; the second call
    // returns the length without it. So m >= n means the result grew in between, for instance
    // because the current folder changed, and it cannot be used.
    const DWORD n = GetFullPathNameW(w->c_str(), 0, nullptr, nullptr);
    if (n == 0) fail(path, GetLastError());
    std::wstring full(n, L'\0');
    const DWORD m = GetFullPathNameW(w->c_str(), n, full.data(), nullptr);
    if (m == 0 || m >= n) fail(path, GetLastError());
    full.resize(m);
    // A share needs its two leading backslashes replaced: \\srv\share\x becomes
    // \\?\UNC\srv\share\x, while C:\x becomes \\?\C:\x.
    if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// A FILETIME counts steps of 100 ns, so the distance from the Unix epoch is multiplied by 100: one
// second after it is 10,000,000 steps, or 1,000,000,000 ns. Times before 1970 come out negative.
std::int64_t unix_ns(const FILETIME& ft) {
    return (static_cast<std::int64_t>(filetime_value(ft)) - UNIX_EPOCH_AS_FILETIME) * 100;
}

DWORD attributes_of(const std::wstring& w) { return GetFileAttributesW(w.c_str()); }

// What the directory entry says about being a reparse point. Windows gives the same answer
// through the handle; Wine reports a host folder link only here, and a link must never pass
// for a plain folder.
DWORD entry_reparse_bit(const std::wstring& w) {
    const DWORD a = GetFileAttributesW(w.c_str());
    // A failed lookup gives 0, so it adds no link bit and callers keep what the handle told them.
    return a == INVALID_FILE_ATTRIBUTES ? 0 : (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// INVALID_FILE_ATTRIBUTES has every bit set and would pass the directory test, so it is ruled out
// first.
bool is_dir_attr(DWORD a) { return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// An open file that owns its handle. The path is kept only to name the file in errors; after
// close(), write() and sync() throw.
class Win32WritableFile : public WritableFile {
public:
    Win32WritableFile(HANDLE h, std::string path) : handle_(h), path_(std::move(path)) {}

    void write(std::string_view bytes) override {
        check_open();
        while (!bytes.empty()) {
            // WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1 GiB: 2.5
            // GiB takes at least three calls.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            DWORD written = 0;
            if (!WriteFile(handle_.get(), bytes.data(), chunk, &written, nullptr)) fail(path_, GetLastError());
            // Success with no progress would keep this loop running forever.
            if (written == 0) throw FsError(FsErrc::other, path_, "nothing was written");
            // A write may be partial; the next round continues after the bytes actually taken.
            bytes.remove_prefix(written);
        }
    }

    // Asks Windows to push its cached data for this file to the device; close() alone does not
    // wait for that.
    void sync() override {
        check_open();
        if (!FlushFileBuffers(handle_.get())) fail(path_, GetLastError());
    }

    void close() override {
        // Closing a second time does nothing.
        if (!handle_) return;
        // Ownership is given up before CloseHandle runs, so even a failed close leaves the object
        // closed and the handle is not closed twice.
        if (!CloseHandle(handle_.release())) fail(path_, GetLastError());
    }

private:
    void check_open() const {
        if (!handle_) throw FsError(FsErrc::other, path_, "the file is closed");
    }

    Handle handle_;
    std::string path_;
};

// Runs a system call that fills a buffer and grows the buffer when it is too small. The call must
// return the length without the terminator when the text fits and the size needed otherwise.
std::optional<std::string> from_buffer_call(UINT (*call)(LPWSTR, UINT)) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const UINT n = call(buffer.data(), static_cast<UINT>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return to_utf8(buffer);
        }
        // An answer of 300 to the first buffer of 260 leads to one of 301 and another call; after
        // four calls that did not fit, the result is nullopt.
        buffer.assign(n + 1, L'\0');
    }
    return std::nullopt;
}

// The wrappers give the system calls the one signature from_buffer_call takes, with the ordinary
// calling convention instead of WINAPI's.
UINT system_windows_directory(LPWSTR buffer, UINT size) { return GetSystemWindowsDirectoryW(buffer, size); }
UINT system_directory(LPWSTR buffer, UINT size) { return GetSystemDirectoryW(buffer, size); }

UINT temp_directory(LPWSTR buffer, UINT size) {
    // GetTempPath2W (newer systems) gives SYSTEM its own private folder; older ones have only GetTempPathW.
    using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
    // Looked up once, on the first call, and shared by later ones. Importing the function directly
    // would keep the program from loading on systems without it.
    static const TempPathFn temp_path2 = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        return kernel ? reinterpret_cast<TempPathFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetTempPath2W")))
                      : nullptr;
    }();
    // Both temp calls take the size before the buffer, the reverse of the folder calls above.
    return temp_path2 ? temp_path2(size, buffer) : GetTempPathW(size, buffer);
}

// Stops at three characters so that "C:\" keeps its separator, without which it would mean the
// current folder on that drive; "C:\Temp\" becomes "C:\Temp".
std::string without_trailing_separator(std::string p) {
    while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    return p;
}

// Returns a pointer to a constant of the system headers, which the caller must not free. The null
// cases are the folders known_folder() answers by other calls.
const KNOWNFOLDERID* folder_id(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::profile: return &FOLDERID_Profile;
        case KnownFolder::local_app_data: return &FOLDERID_LocalAppData;
        case KnownFolder::roaming_app_data: return &FOLDERID_RoamingAppData;
        case KnownFolder::documents: return &FOLDERID_Documents;
        case KnownFolder::saved_games: return &FOLDERID_SavedGames;
        case KnownFolder::desktop: return &FOLDERID_Desktop;
        case KnownFolder::downloads: return &FOLDERID_Downloads;
        case KnownFolder::program_data: return &FOLDERID_ProgramData;
        case KnownFolder::program_files: return &FOLDERID_ProgramFiles;
        case KnownFolder::program_files_x86: return &FOLDERID_ProgramFilesX86;
        case KnownFolder::windows:
        case KnownFolder::system32:
        case KnownFolder::temp:
            return nullptr;
    }
    return nullptr;
}

// Where a path's root ends ("C:\", "\\server\share\", their \\?\ forms); 0 for a relative path.
std::size_t root_length(const std::wstring& w) {
    std::size_t pos = 0;
    if (starts_with(w, L"\\\\?\\UNC\\")) {
        pos = 8;
    } else if (starts_with(w, L"\\\\?\\")) {
        pos = 4;
    } else if (starts_with(w, L"\\\\")) {
        pos = 2;
    } else {
        // "C:\a" gives 3, the drive-relative "C:a" gives 2, "\a" gives 1 and "a" gives 0.
        if (w.size() >= 2 && w[1] == L':') return (w.size() >= 3 && w[2] == L'\\') ? 3 : 2;
        return (!w.empty() && w[0] == L'\\') ? 1 : 0;
    }
    if (pos == 4) {
        // "\\?\C:\a" gives 7. Without a drive letter after the prefix, only the prefix's 4
        // characters count as root.
        if (w.size() >= pos + 3 && w[pos + 1] == L':' && w[pos + 2] == L'\\') return pos + 3;
        return pos;
    }
    // UNC: server and share belong to the root.
    for (int parts = 0; parts < 2 && pos < w.size(); ++parts) {
        // For "\\srv\share\a" the search starts at 2, moves to 6 after the server and to 12 after
        // the share, so the root is the first 12 characters. A path that ends early is root as a
        // whole.
        const auto sep = w.find(L'\\', pos);
        pos = sep == std::wstring::npos ? w.size() : sep + 1;
    }
    return pos;
}

}  // namespace

std::optional<std::string> Win32FileSystem::known_folder(KnownFolder folder) {
    switch (folder) {
        // These three have calls of their own and must be handled before folder_id(), which
        // returns null for them.
        case KnownFolder::windows: return from_buffer_call(&system_windows_directory);
        case KnownFolder::system32: return from_buffer_call(&system_directory);
        case KnownFolder::temp: {
            auto temp = from_buffer_call(&temp_directory);
            if (temp) return without_trailing_separator(*temp);
            return std::nullopt;
        }
        default: break;
    }
    const KNOWNFOLDERID* id = folder_id(folder);
    if (!id) return std::nullopt;
    PWSTR raw = nullptr;
    // The null token asks for the folders of the user this process runs as.
    const HRESULT hr = SHGetKnownFolderPath(*id, 0, nullptr, &raw);
    std::optional<std::string> out;
    if (SUCCEEDED(hr) && raw) out = without_trailing_separator(to_utf8(raw));
    // The buffer is to be freed even when the call failed; CoTaskMemFree accepts null. The text
    // was already converted into a string of our own.
    CoTaskMemFree(raw);
    return out;
}

std::string Win32FileSystem::current_directory() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        // No path was given by the caller, so errors here name "." instead.
        if (n == 0) fail(".", GetLastError());
        if (n < buffer.size()) {
            buffer.resize(n);
            return to_utf8(buffer);
        }
        // When the buffer is too small, n is the size needed with the terminator. Another thread
        // may change the folder before the next call, hence the loop.
        buffer.assign(n + 1, L'\0');
    }
    throw FsError(FsErrc::other, ".", "the current folder keeps changing");
}

// Describes an entry without following it. A missing entry is no error: it returns the untouched
// FileStat, while other failures throw.
FileStat Win32FileSystem::stat_nofollow(const std::string& path) {
    const std::wstring w = native(path);
    FileStat st;
    // FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened this way; without it only
    // files would work.
    Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
        const DWORD error = GetLastError();
        if (is_not_found(error)) return st;
        // Some entries cannot be opened at all (in use without sharing); their directory entry
        // still answers, only without an identity.
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
            const DWORD again = GetLastError();
            if (is_not_found(again)) return st;
            fail(path, again);
        }
        // This path leaves volume, file_id and is_symlink at their defaults, so its result cannot
        // be used to tell whether two paths are the same file.
        st.exists = true;
        st.attributes = data.dwFileAttributes;
        st.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        st.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        st.modified_ns = unix_ns(data.ftLastWriteTime);
        return st;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) fail(path, GetLastError());
    st.exists = true;
    // The bit is merged in so that a link seen only by its directory entry still shows in
    // attributes.
    st.attributes = info.dwFileAttributes | entry_reparse_bit(w);
    st.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    st.size = st.is_directory ? 0 : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    st.modified_ns = unix_ns(info.ftLastWriteTime);
    st.volume = info.dwVolumeSerialNumber;
    // The index arrives in two halves: high 1 and low 2 make 4,294,967,298. It is unique only
    // within its volume, so compare it together with volume.
    st.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        // Junctions and other kinds carry the reparse bit too; only the tag singles out a symbolic
        // link. If the tag cannot be read, is_symlink keeps its default.
        if (GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof(tag))) {
            st.is_symlink = tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
        }
    }
    return st;
}

// Reads a whole file into memory, up to max_bytes. Unlike stat_nofollow() it opens a link's
// target.
std::string Win32FileSystem::read_file(const std::string& path, std::size_t max_bytes) {
    const std::wstring w = native(path);
    Handle h(CreateFileW(w.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h) {
        const DWORD error = GetLastError();
        // Opening a folder without backup semantics is answered with "access denied", so the
        // attributes decide which of the two it really was.
        if (error == ERROR_ACCESS_DENIED && is_dir_attr(attributes_of(w))) {
            throw FsError(FsErrc::is_a_directory, path);
        }
        fail(path, error);
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h.get(), &size)) fail(path, GetLastError());
    // Refused before anything is reserved, so a huge file costs no memory.
    if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
        throw FsError(FsErrc::too_large, path, std::to_string(size.QuadPart) + " bytes");
    }
    // The file may grow while it is read: read at most one byte past the bound to notice.
    std::string out;
    out.reserve(static_cast<std::size_t>(size.QuadPart));
    // Written so that a bound of SIZE_MAX does not wrap to a one-byte chunk.
    std::string chunk(std::min<std::size_t>(max_bytes, (1u << 20) - 1) + 1, '\0');
    for (;;) {
        DWORD got = 0;
        // The buffer is one byte larger than a small bound: for a bound of 10 it holds 11, so an
        // eleventh byte shows up as too much. Larger bounds are read in pieces of 1 MiB.
        if (!ReadFile(h.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            fail(path, GetLastError());
        }
        // Reading zero bytes successfully is how a file signals its end; the size taken earlier is
        // not relied on.
        if (got == 0) break;
        out.append(chunk.data(), got);
        if (out.size() > max_bytes) throw FsError(FsErrc::too_large, path, "grew while being read");
    }
    return out;
}

std::uint64_t Win32FileSystem::free_bytes(const std::string& path) {
    ULARGE_INTEGER available;
    // The first figure is what the calling user may still use, which a quota can make smaller than
    // the free space of the disk.
    if (!GetDiskFreeSpaceExW(native(path).c_str(), &available, nullptr, nullptr)) fail(path, GetLastError());
    return available.QuadPart;
}

void Win32FileSystem::create_private_directory(const std::string& path) {
    // Owner Administrators; protected from inheritance; full control for SYSTEM and
    // Administrators, passed down to what is created inside.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
        fail(path, GetLastError());
    }
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // The permissions are given with the creation, so the folder never exists with looser ones. A
    // name already taken is an error, so an existing folder is not accepted with whatever
    // permissions it has. The parent must exist.
    const BOOL made = CreateDirectoryW(native(path).c_str(), &sa);
    // Saved before LocalFree, which may change the last error.
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!made) fail(path, error);
}

void Win32FileSystem::read_chunks(const std::string& path, std::size_t chunk_bytes,
                                  const std::function<void(std::string_view)>& sink) {
    // Sharing only for reading keeps others from writing, renaming or deleting the file until the
    // last chunk. The open fails with sharing_violation if someone already has it open for
    // writing.
    Handle h(CreateFileW(native(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h) fail(path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) fail(path, GetLastError());
    // The flag opened the link itself, so its target's contents are never passed on; the link is
    // refused instead.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw FsError(FsErrc::other, path, "a link");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw FsError(FsErrc::is_a_directory, path);
    // A chunk size of 0 becomes 1, since an empty buffer would read nothing and look like the end
    // of the file; sizes above 16 MiB are cut to that.
    std::string buffer(std::min<std::size_t>(chunk_bytes ? chunk_bytes : 1, 1u << 24), '\0');
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            fail(path, GetLastError());
        }
        if (got == 0) break;
        // The view points into a buffer the next read overwrites, so the sink must copy what it
        // wants to keep. A chunk may be shorter than asked, and an empty file never calls the
        // sink.
        sink(std::string_view(buffer.data(), got));
    }
}

// Creates a new file and never opens an existing one. Until it is closed, others may read it but
// not write or delete it.
std::unique_ptr<WritableFile> Win32FileSystem::create_exclusive(const std::string& path) {
    const std::wstring w = native(path);
    // CREATE_NEW on the entry itself (OPEN_REPARSE_POINT): an existing link, dangling or not,
    // is a name that is taken, and its target is never created or opened.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Saved first, because attributes_of() below may overwrite it.
        const DWORD error = GetLastError();
        // A folder of that name answers "access denied"; the name is taken all the same.
        if (error == ERROR_ACCESS_DENIED && attributes_of(w) != INVALID_FILE_ATTRIBUTES) {
            throw FsError(FsErrc::already_exists, path, error_text(error));
        }
        fail(path, error);
    }
    // The returned object takes over the handle.
    return std::make_unique<Win32WritableFile>(h, path);
}

// Moves a file over another name, replacing a file that is there.
void Win32FileSystem::replace(const std::string& from, const std::string& to) {
    const std::wstring src = native(from);
    const std::wstring dst = native(to);
    // Windows refuses to replace a read-only file; said here before the move, so that every file
    // system refuses it alike (Wine renames over one), and a file the user protected stays.
    const DWORD target = attributes_of(dst);
    // Folders are left for the move itself to refuse, so that they are reported as folders and not
    // as read-only.
    if (target != INVALID_FILE_ATTRIBUTES && !is_dir_attr(target) && (target & FILE_ATTRIBUTE_READONLY) != 0) {
        throw FsError(FsErrc::access_denied, to, "read-only");
    }
    // MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of turning into
    // a copy and a delete. WRITE_THROUGH makes the call wait until the move is on the disk.
    if (!MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            const DWORD a = attributes_of(dst);
            // Windows says only "access denied" when the target is a folder; this gives the caller
            // the real reason.
            if (is_dir_attr(a) && (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) throw FsError(FsErrc::is_a_directory, to);
        }
        // A missing file can only be the source, so the error names it; the rest are reported
        // against the target.
        fail(error == ERROR_FILE_NOT_FOUND ? from : to, error);
    }
}

void Win32FileSystem::rename_noreplace(const std::string& from, const std::string& to) {
    const std::wstring src = native(from);
    const std::wstring dst = native(to);
    // Without MOVEFILE_REPLACE_EXISTING a taken name makes the move fail. Test and move are one
    // call, so no other program can slip a file in between, as it could with a separate check.
    if (!MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        fail(error == ERROR_FILE_NOT_FOUND ? from : to, error);
    }
}

void Win32FileSystem::remove_nofollow(const std::string& path) {
    const std::wstring w = native(path);
    // The check and the deletion go through one handle of the entry itself, so the entry that
    // was checked is the one deleted, and a link's target is never touched.
    Handle h(CreateFileW(w.c_str(), DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) fail(path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) fail(path, GetLastError());
    const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // The entry is a link but the handle is not: it reached the target, and deleting through it
    // would delete the target (Wine with a host link). Refused rather than followed.
    if (!reparse && entry_reparse_bit(w) != 0) {
        throw FsError(FsErrc::other, path, "the link cannot be opened as itself");
    }
    // A junction or folder link carries both bits and passes, so the link itself is removed; only
    // a real folder is refused, and remove_directory() is for those.
    if (directory && !reparse) throw FsError(FsErrc::is_a_directory, path);
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    // This only marks the entry. It goes when its last handle closes, normally h at the end of
    // this function; a handle open elsewhere delays it. A read-only file is refused here.
    if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition, sizeof(disposition))) {
        fail(path, GetLastError());
    }
}

void Win32FileSystem::remove_directory(const std::string& path) {
    const std::wstring w = native(path);
    const DWORD a = attributes_of(w);
    // A missing folder passes this test so that RemoveDirectoryW reports the proper error.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        throw FsError(FsErrc::not_a_directory, path);
    }
    // Removes empty folders only; anything inside gives not_empty.
    if (!RemoveDirectoryW(w.c_str())) fail(path, GetLastError());
}

void Win32FileSystem::create_directories(const std::string& path) {
    std::wstring w = native(path);
    const std::size_t root = root_length(w);
    while (w.size() > root && w.back() == L'\\') w.pop_back();
    // A root cannot be created, so "C:\" alone is done already.
    if (w.size() <= root) return;
    std::size_t pos = root;
    for (;;) {
        const std::size_t sep = w.find(L'\\', pos);
        // Each round takes a longer prefix: "C:\a\b" starts at 3, tries "C:\a", then finds no
        // further separator and tries the whole path. Parents therefore exist before their
        // children.
        const std::wstring part = w.substr(0, sep);
        // A doubled separator yields a prefix ending in a backslash, which names the folder just
        // handled and is skipped.
        if (!part.empty() && part.back() != L'\\' && !CreateDirectoryW(part.c_str(), nullptr)) {
            const DWORD error = GetLastError();
            const DWORD a = attributes_of(part);
            // Existing folders are fine; protected ones may answer "access denied" even so.
            if (!is_dir_attr(a)) {
                // Something other than a folder holds this name; the error names that part and not
                // the full path.
                if (a != INVALID_FILE_ATTRIBUTES) throw FsError(FsErrc::not_a_directory, to_utf8(part));
                fail(path, error);
            }
        }
        if (sep == std::wstring::npos) break;
        pos = sep + 1;
    }
}

DirListing Win32FileSystem::list(const std::string& path, std::size_t max_entries) {
    const std::wstring w = native(path);
    const DWORD a = attributes_of(w);
    if (a == INVALID_FILE_ATTRIBUTES) fail(path, GetLastError());
    if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) throw FsError(FsErrc::not_a_directory, path);
    // A root such as "C:\" already ends in a separator and must not get a second one.
    const std::wstring pattern = w + (w.back() == L'\\' ? L"*" : L"\\*");
    DirListing listing;
    WIN32_FIND_DATAW found;
    HANDLE raw = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
    if (raw == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // An ordinary folder always yields at least "."; an empty drive root has no such entry and
        // answers "not found", which means an empty listing here.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return listing;
        fail(path, error);
    }
    // Search handles must be closed with FindClose, not CloseHandle. The destructor does it on the
    // early break and when an error is thrown.
    struct FindCloser {
        HANDLE h;
        ~FindCloser() { FindClose(h); }
    } closer{raw};
    // FindFirstFileExW has already filled in the first entry, so the first round must not ask for
    // another.
    for (bool first = true;; first = false) {
        if (!first && !FindNextFileW(raw, &found)) {
            const DWORD error = GetLastError();
            if (error != ERROR_NO_MORE_FILES) fail(path, error);
            break;
        }
        const std::wstring_view name(found.cFileName);
        if (name == L"." || name == L"..") continue;
        // Checked only once a further entry is in hand: with a limit of 2, exactly two entries are
        // not truncated, and a third sets the flag and is left out.
        if (listing.entries.size() >= max_entries) {
            listing.truncated = true;
            break;
        }
        DirEntry entry;
        entry.name = to_utf8(name);
        entry.attributes = found.dwFileAttributes;
        entry.is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry.is_reparse = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        entry.size = entry.is_directory ? 0
                                        : (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        listing.entries.push_back(std::move(entry));
    }
    return listing;
}

void Win32FileSystem::set_attributes(const std::string& path, std::uint32_t attributes) {
    const std::wstring w = native(path);
    // Only the bits a program may set; DIRECTORY and REPARSE_POINT belong to the entry's kind.
    constexpr DWORD SETTABLE = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    // Other bits are dropped without an error, so the attributes from stat_nofollow() can be
    // passed back as they are.
    DWORD value = attributes & SETTABLE;
    // FILE_ATTRIBUTE_NORMAL is how Windows expresses "none of the others", so 0 clears read-only,
    // hidden and the rest.
    if (value == 0) value = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileAttributesW(w.c_str(), value)) fail(path, GetLastError());
}

namespace {

// The rights that let their holder change a file, or replace what a folder holds.
constexpr ACCESS_MASK FILE_CHANGE_RIGHTS =
    FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// WRITE_DAC and WRITE_OWNER count because their holder can grant itself the remaining rights. The
// right to add only subfolders is not in this set.
constexpr ACCESS_MASK FOLDER_CHANGE_RIGHTS =
    FILE_ADD_FILE | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// The well-known identifier of the Everyone group.
constexpr const char* EVERYONE_SID = "S-1-1-0";

std::string sid_text(PSID sid, const std::string& path) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) fail(path, GetLastError());
    // Copied before the system's buffer is freed.
    std::string out = to_utf8(text);
    LocalFree(text);
    return out;
}

}  // namespace

// Lists the owner and the accounts or groups whose allowing entries carry a right to change the
// entry, as SID strings. Denying entries are not subtracted, and an account with two matching
// entries is listed twice.
WriteAccess Win32FileSystem::write_access(const std::string& path) {
    const std::wstring w = native(path);
    // The entry itself, never what a link points at.
    HANDLE h = CreateFileW(w.c_str(), READ_CONTROL, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        fail(path, error);
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // owner and dacl point into descriptor, so it must stay allocated until the last SID is turned
    // into text. The handle is not needed after this.
    const DWORD status = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
    CloseHandle(h);
    // GetSecurityInfo returns its error directly, so GetLastError is not asked.
    if (status != ERROR_SUCCESS) fail(path, status);
    struct Release {
        PSECURITY_DESCRIPTOR d;
        ~Release() { LocalFree(d); }
    } release{descriptor};

    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const ACCESS_MASK rights = folder ? FOLDER_CHANGE_RIGHTS : FILE_CHANGE_RIGHTS;
    WriteAccess out;
    if (owner) out.owner = sid_text(owner, path);
    // No DACL at all means that Windows grants everyone full access. An empty one is the opposite:
    // the loop below finds nothing and writers stays empty.
    if (!dacl) {
        out.writers.push_back(EVERYONE_SID);
        return out;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) fail(path, GetLastError());
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Such an entry only applies to what is created inside the folder, not to the folder
        // itself.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        // Allowing entries (conditional ones too) share this layout: header, mask, then the SID.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // One right from the set is enough.
        if ((allowed->Mask & rights) == 0) continue;
        // SidStart is the first word of a SID of variable length that continues past the
        // structure, so its address is used, not its value.
        out.writers.push_back(sid_text(reinterpret_cast<PSID>(&allowed->SidStart), path));
    }
    return out;
}

}  // namespace velqora::platform::win32

namespace velqora::platform::path {

bool windows_paths_only() { return true; }

}  // namespace velqora::platform::path
