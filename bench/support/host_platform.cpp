/*
 * Backs the platform interfaces with plain POSIX calls and the standard clocks. HostPlatform owns
 * its clock, random source, environment and file system and hands out references, which stay valid
 * only while the platform lives. File system calls that fail read errno and surface as an FsError
 * carrying a portable code, the path and the system's message. Registry, processes and mutexes
 * throw std::logic_error, so code that reaches for them stops the benchmark instead of measuring a
 * stub.
 */
#include "support/host_platform.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velqora/platform/default_platform.hpp"
#include "velqora/platform/sim/basics.hpp"

namespace velqora::bench {

namespace {

using platform::FsErrc;
using platform::FsError;

// Errors not listed here, such as EIO or EXDEV, become `other`; the exception's message still
// tells them apart.
FsErrc code_of(int err) {
    switch (err) {
        case ENOENT: return FsErrc::not_found;
        case EACCES:
        case EPERM: return FsErrc::access_denied;
        case EEXIST: return FsErrc::already_exists;
        case ENOTDIR: return FsErrc::not_a_directory;
        case EISDIR: return FsErrc::is_a_directory;
        case ENOTEMPTY: return FsErrc::not_empty;
        case ENOSPC: return FsErrc::no_space;
        default: return FsErrc::other;
    }
}

// Takes its cause from errno, so call it straight after the failed call. The copy comes first
// because building the exception may itself change errno.
[[noreturn]] void fail(const std::string& path) {
    const int err = errno;
    throw FsError(code_of(err), path, std::strerror(err));
}

// Sole owner of the descriptor; -1 marks it as closed.
class HostFile : public platform::WritableFile {
public:
    HostFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~HostFile() override {
        // A destructor can't report a failed close, so a caller who needs to know calls close()
        // first.
        if (fd_ >= 0) ::close(fd_);
    }
    void write(std::string_view bytes) override {
        // One ::write may accept only part of the data: of 100 bytes with 60 taken, the view
        // shrinks to the last 40 and the loop goes on. A signal that interrupts the call before
        // anything is written just repeats it.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(path_);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void sync() override {
        if (::fsync(fd_) != 0) fail(path_);
    }
    void close() override {
        if (fd_ < 0) return;
        const int fd = fd_;
        // Cleared before the result is known, so that neither a second close() nor the destructor
        // closes the number again; by then it could belong to another open file.
        fd_ = -1;
        if (::close(fd) != 0) fail(path_);
    }

private:
    int fd_;
    std::string path_;
};

class HostFileSystem : public platform::FileSystem {
public:
    std::optional<std::string> known_folder(platform::KnownFolder) override { return std::nullopt; }
    std::string current_directory() override { return std::filesystem::current_path().string(); }

    // Describes a symbolic link itself, not its target. A missing path is an answer, not an error:
    // the result comes back without `exists` set, while other failures throw.
    platform::FileStat stat_nofollow(const std::string& path) override {
        platform::FileStat st;
        struct stat s {};
        if (::lstat(path.c_str(), &s) != 0) {
            if (errno == ENOENT) return st;
            fail(path);
        }
        st.exists = true;
        st.is_directory = S_ISDIR(s.st_mode);
        st.is_symlink = S_ISLNK(s.st_mode);
        // A link to a folder isn't S_ISDIR under lstat, so it gets ATTR_ARCHIVE with
        // ATTR_REPARSE_POINT, not ATTR_DIRECTORY.
        st.attributes = (st.is_directory ? platform::ATTR_DIRECTORY : platform::ATTR_ARCHIVE) |
                        (st.is_symlink ? platform::ATTR_REPARSE_POINT : 0u);
        st.size = static_cast<std::uint64_t>(s.st_size);
        st.volume = s.st_dev;
        st.file_id = s.st_ino;
        return st;
    }
    std::string read_file(const std::string& path, std::size_t max_bytes) override {
        // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link;
        // links in parent folders are still followed.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) fail(path);
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                ::close(fd);
                fail(path);
            }
            if (n == 0) break;
            // Checked against the bytes really read, before they are appended, so a file that
            // grows during the read is bounded too. A file of exactly max_bytes passes; one byte
            // more throws too_large.
            if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
                ::close(fd);
                throw FsError(FsErrc::too_large, path);
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }
    std::unique_ptr<platform::WritableFile> create_exclusive(const std::string& path) override {
        // O_EXCL makes the check and the creation one step: an existing name, even a dangling
        // link, gives already_exists.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) fail(path);
        return std::make_unique<HostFile>(fd, path);
    }
    void replace(const std::string& from, const std::string& to) override {
        // rename swaps the target in one step but works only within one file system.
        if (::rename(from.c_str(), to.c_str()) != 0) fail(to);
    }
    void rename_noreplace(const std::string& from, const std::string& to) override {
        // A hard link never replaces an existing name.
        if (::link(from.c_str(), to.c_str()) != 0) fail(to);
        // Until this call the file has both names. If it fails, both stay and the error names
        // `from`.
        if (::unlink(from.c_str()) != 0) fail(from);
    }
    void remove_nofollow(const std::string& path) override {
        if (::unlink(path.c_str()) != 0) fail(path);
    }
    void remove_directory(const std::string& path) override {
        if (::rmdir(path.c_str()) != 0) fail(path);
    }
    void create_directories(const std::string& path) override {
        std::error_code ec;
        // Folders that already exist are no error here.
        std::filesystem::create_directories(path, ec);
        if (ec) throw FsError(code_of(ec.value()), path, ec.message());
    }
    platform::DirListing list(const std::string& path, std::size_t max_entries) override {
        DIR* d = ::opendir(path.c_str());
        if (!d) fail(path);
        platform::DirListing out;
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            // Tested only once a further entry has been read, so a folder that exactly fits isn't
            // marked: with a limit of 3, three entries give truncated unset, four give three
            // entries and truncated set.
            if (out.entries.size() == max_entries) {
                out.truncated = true;
                break;
            }
            platform::DirEntry entry;
            entry.name = name;
            entry.is_directory = e->d_type == DT_DIR;
            entry.is_reparse = e->d_type == DT_LNK;
            out.entries.push_back(entry);
        }
        ::closedir(d);
        return out;
    }
    void set_attributes(const std::string&, std::uint32_t) override {}
};

class HostClock : public platform::Clock {
public:
    // Seconds from an arbitrary start; only differences between two readings mean something.
    double monotonic() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    std::chrono::system_clock::time_point utc_now() override { return std::chrono::system_clock::now(); }
};

class HostPlatform : public platform::Platform {
public:
    platform::Clock& clock() override { return clock_; }
    platform::Random& random() override { return random_; }
    platform::Environment& environment() override { return *env_; }
    platform::FileSystem& fs() override { return fs_; }
    platform::Registry& registry() override { throw std::logic_error("benchmarks have no registry"); }
    platform::Processes& processes() override { throw std::logic_error("benchmarks have no processes"); }
    platform::Mutexes& mutexes() override { throw std::logic_error("benchmarks have no mutexes"); }

private:
    HostClock clock_;
    platform::sim::SystemRandom random_;
    std::unique_ptr<platform::Environment> env_ = platform::make_process_environment();
    HostFileSystem fs_;
};

}  // namespace

std::unique_ptr<platform::Platform> make_host_platform() { return std::make_unique<HostPlatform>(); }

// The process id in the name keeps programs running at the same time apart. A second ScratchDir in
// the same process gets the same folder. An empty VELQORA_BENCH_DIR counts as unset.
ScratchDir::ScratchDir() {
    const char* base = std::getenv("VELQORA_BENCH_DIR");
    const std::filesystem::path root = base && *base ? std::filesystem::path(base) : std::filesystem::current_path();
    const auto dir = root / ("velqora-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path_ = dir.string();
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace velqora::bench
