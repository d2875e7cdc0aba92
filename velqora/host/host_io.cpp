#include "velqora/host/host_io.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velqora::host_io {

namespace {

#ifdef _WIN32
std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::filesystem::path fs_path(const std::string& utf8) { return std::filesystem::path(wide(utf8)); }

HANDLE as_handle(std::intptr_t v) { return reinterpret_cast<HANDLE>(v); }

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
    if (GetConsoleMode(h, &mode)) {
        const std::wstring w = wide(text);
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
#else
std::filesystem::path fs_path(const std::string& utf8) { return std::filesystem::path(utf8); }

bool write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}
#endif

}  // namespace

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const std::string& path, std::string* error) {
    close();
#ifdef _WIN32
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = "CreateFileW falhou (" + std::to_string(GetLastError()) + ")";
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(h);
        if (error) *error = "não é um arquivo comum";
        return false;
    }
    native_ = reinterpret_cast<std::intptr_t>(h);
    size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error) *error = "não é um arquivo comum";
        return false;
    }
    native_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
#endif
    return true;
}

bool AppendFile::is_open() const { return native_ != -1; }

bool AppendFile::write(std::string_view bytes) {
    if (!is_open()) return false;
#ifdef _WIN32
    const bool ok = write_handle(as_handle(native_), bytes);
#else
    const bool ok = write_fd(static_cast<int>(native_), bytes);
#endif
    if (ok) size_ += bytes.size();
    return ok;
}

void AppendFile::close() {
    if (!is_open()) return;
#ifdef _WIN32
    CloseHandle(as_handle(native_));
#else
    ::close(static_cast<int>(native_));
#endif
    native_ = -1;
    size_ = 0;
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
#else
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
#endif
}

bool is_link(const std::string& path) {
#ifdef _WIN32
    const DWORD attrs = GetFileAttributesW(wide(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
#endif
}

bool exists(const std::string& path) {
#ifdef _WIN32
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
#endif
}

bool rename_replace(const std::string& from, const std::string& to) {
#ifdef _WIN32
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return ::rename(from.c_str(), to.c_str()) == 0;
#endif
}

bool remove_file(const std::string& path) {
#ifdef _WIN32
    return DeleteFileW(wide(path).c_str()) != 0;
#else
    return ::unlink(path.c_str()) == 0;
#endif
}

bool create_directories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(fs_path(path), ec);
    if (ec) return false;
    return std::filesystem::is_directory(fs_path(path), ec);
}

bool write_whole_file(const std::string& path, std::string_view bytes) {
    // A link planted where the file should be is removed, never written through.
    if (is_link(path) && !remove_file(path)) return false;
#ifdef _WIN32
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = write_handle(h, bytes);
    return CloseHandle(h) && ok;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write_fd(fd, bytes);
    return ::close(fd) == 0 && ok;
#endif
}

std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
#ifdef _WIN32
    constexpr char sep = '\\';
    const bool ends = !out.empty() && (out.back() == '\\' || out.back() == '/');
#else
    constexpr char sep = '/';
    const bool ends = !out.empty() && out.back() == '/';
#endif
    if (!out.empty() && !ends) out += sep;
    out += name;
    return out;
}

std::string executable_path() {
#ifdef _WIN32
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
#else
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
#endif
}

bool has_stderr() {
#ifdef _WIN32
    return usable_std(STD_ERROR_HANDLE);
#else
    return ::fcntl(2, F_GETFD) != -1;
#endif
}

void write_stdout(std::string_view text) {
#ifdef _WIN32
    write_std(STD_OUTPUT_HANDLE, text);
#else
    write_fd(1, text);
#endif
}

void write_stderr(std::string_view text) {
#ifdef _WIN32
    write_std(STD_ERROR_HANDLE, text);
#else
    write_fd(2, text);
#endif
}

}  // namespace velqora::host_io
