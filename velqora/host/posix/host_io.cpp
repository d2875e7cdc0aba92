/*
 * Wraps POSIX files, descriptors and standard streams, reporting failure through return values
 * and, in some calls, an error text. AppendFile and ReadOnlyFile hold one descriptor, -1 for none,
 * and close it on reopening and on destruction. Bytes go out through write_fd, so files, streams
 * and the reply channel handle short and interrupted writes alike. Files are opened with
 * O_NOFOLLOW, which refuses a link as the last part of the path but still follows links in the
 * folders above it.
 */
#include "velqora/host/host_io.hpp"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velqora::host_io {

namespace {

// Loops until the view is empty: if 4 of 10 bytes are taken, the next turn offers the other 6. A
// result of 0 counts as failure, since retrying could spin forever. After a failure part of the
// bytes may already be written.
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

}  // namespace

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const std::string& path, std::string* error) {
    close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    struct stat st{};
    // Checked on the descriptor, not the path, so the file examined is the one that was opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error) *error = "não é um arquivo comum";
        return false;
    }
    native_ = fd;
    // Starts from what the file already holds, since writes are appended.
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool AppendFile::is_open() const { return native_ != -1; }

bool AppendFile::write(std::string_view bytes) {
    if (!is_open()) return false;
    const bool ok = write_fd(static_cast<int>(native_), bytes);
    if (ok) size_ += bytes.size();
    return ok;
}

void AppendFile::close() {
    if (!is_open()) return;
    ::close(static_cast<int>(native_));
    native_ = -1;
    size_ = 0;
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

void ReadOnlyFile::close() {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = -1;
    size_ = 0;
}

bool ReadOnlyFile::open(const std::string& path) {
    close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Stored before the check, so the descriptor of a refused file is still closed by the next
    // open, close or the destructor.
    native_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

std::optional<std::string> ReadOnlyFile::read_at(std::uint64_t offset, std::size_t count, std::string* error) {
    std::string out(count, '\0');
    // pread takes its own offset and moves no file position. Asking for 100 bytes at 950 in a file
    // of 1000 gives 50; at or past the end the result is an empty string, not nothing.
    const ssize_t got = ::pread(static_cast<int>(native_), out.data(), count, static_cast<off_t>(offset));
    if (got < 0) {
        if (error) *error = "pread falhou";
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(got));
    return out;
}

// lstat does not follow links, so a link gives nothing even when it leads to a regular file.
std::optional<std::uint64_t> regular_file_size(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool is_link(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st{};
    // A link counts as existing even when its target is gone.
    return ::lstat(path.c_str(), &st) == 0;
}

// Replaces an existing target in one step, but fails if the two paths are on different file
// systems.
bool rename_replace(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool write_whole_file(const std::string& path, std::string_view bytes) {
    // A link planted where the file should be is removed, never written through.
    if (is_link(path) && !remove_file(path)) return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write_fd(fd, bytes);
    // close comes first in the condition so that it runs even after a failed write; it can itself
    // report a late write error.
    return ::close(fd) == 0 && ok;
}

bool create_private_directory(const std::string& path, PrivateTo, std::string* error) {
    // Fails if the name is already taken, so an existing folder is not adopted.
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    // mkdir leaves a mode that the umask can only narrow; it is checked on what was made.
    struct stat st {};
    // The mask picks out group and other permissions: 0700 leaves 0 and passes, 0750 leaves 050
    // and is refused.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        if (error) *error = "pasta sem acesso exclusivo";
        ::rmdir(path.c_str());
        return false;
    }
    return true;
}

bool write_new_private_file(const std::string& path, std::string_view bytes, std::string* error) {
    // O_EXCL refuses an existing file, so the clean-up below removes one created here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    const bool ok = write_fd(fd, bytes);
    if (::close(fd) != 0 || !ok) {
        if (error) *error = "gravação incompleta";
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// Adds a slash only where one is missing: "/a" and "/a/" with "b" both give "/a/b". An empty base
// gives the name alone.
std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::filesystem::path native_path(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string utf8_path(const std::filesystem::path& path) { return path.string(); }

std::string executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Empty on failure, for instance where /proc is not mounted.
    return ec ? std::string() : p.string();
}

bool has_stderr() { return ::fcntl(2, F_GETFD) != -1; }

void write_stdout(std::string_view text) { write_fd(1, text); }

void write_stderr(std::string_view text) { write_fd(2, text); }

std::optional<std::string> read_stdin(std::size_t max_bytes) {
    std::string all;
    char buffer[65536];
    while (all.size() < max_bytes) {
        // The size is capped by what is left of max_bytes, so the result cannot exceed it. A
        // result of exactly that length may have been cut short, as the rest stays unread.
        const ssize_t n = ::read(0, buffer, std::min(sizeof buffer, max_bytes - all.size()));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
}

ReplyChannel::ReplyChannel() {
    // Text still in the buffer must go out before descriptor 1 is redirected, or it would end up
    // on standard error.
    std::fflush(stdout);
    // Keeps the real standard output on a descriptor numbered 3 or above. Descriptor 1 then
    // becomes standard error, so ordinary prints cannot mix with the replies, and it stays so
    // after this object is gone.
    native_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (native_ >= 0) ::dup2(2, 1);
}

ReplyChannel::~ReplyChannel() {
    if (native_ >= 0) ::close(static_cast<int>(native_));
}

bool ReplyChannel::write(std::string_view bytes) { return native_ >= 0 && write_fd(static_cast<int>(native_), bytes); }

}  // namespace velqora::host_io
