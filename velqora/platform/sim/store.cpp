#include "velqora/platform/sim/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace velqora::platform::sim {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
    throw std::runtime_error("simulated machine: " + what + " " + path + ": " + std::strerror(err));
}

void write_all(int fd, const std::string& bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string read_all(const std::string& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open", path, errno);
    std::string out;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            fail("cannot read", path, err);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) {
            ::close(fd);
            throw std::runtime_error("simulated machine: state file too large: " + path);
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

Store::Store(std::string machine_dir) : dir_(std::move(machine_dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) throw std::runtime_error("simulated machine: cannot create " + dir_ + ": " + ec.message());
    state_path_ = dir_ + "/" + STATE_FILE;
    const std::string lock_path = dir_ + "/" + LOCK_FILE;
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) fail("cannot open", lock_path, errno);
}

Store::~Store() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Store::lock() {
    while (::flock(lock_fd_, LOCK_EX) != 0) {
        if (errno != EINTR) fail("cannot lock", dir_, errno);
    }
}

void Store::unlock() { ::flock(lock_fd_, LOCK_UN); }

std::optional<Store::FileMark> Store::current_mark() {
    FileMark mark;
    std::uint64_t generation = 0;
    if (::pread(lock_fd_, &generation, sizeof generation, 0) == static_cast<ssize_t>(sizeof generation)) {
        mark.generation = generation;
    }
    struct stat st {};
    if (::stat(state_path_.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("cannot stat", state_path_, errno);
    }
    mark.inode = st.st_ino;
    mark.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    mark.size = st.st_size;
    return mark;
}

void Store::refresh() {
    const auto mark = current_mark();
    if (!mark) throw std::runtime_error("simulated machine: no machine state in " + dir_);
    if (mark_ && *mark == *mark_) return;
    // The generation in the lock file changes with every write, so a reused inode with the same
    // coarse time stamp and size cannot pass for the state this process already has.
    state_ = jsonutil::parse(read_all(state_path_, jsonutil::DEFAULT_MAX_BYTES));
    mark_ = mark;
    ++loads_;
}

void Store::persist() {
    const std::string text = jsonutil::dump_state(state_);
    if (text.size() > jsonutil::DEFAULT_MAX_BYTES) {
        throw std::runtime_error("simulated machine: the state would exceed what its reader accepts");
    }
    const std::string tmp =
        state_path_ + "." + std::to_string(::getpid()) + "." + std::to_string(++temp_counter_) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create", tmp, errno);
    try {
        write_all(fd, text, tmp);
        if (::fsync(fd) != 0) fail("cannot sync", tmp, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), state_path_.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail("cannot replace", state_path_, err);
    }
    const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    std::uint64_t generation = 0;
    if (::pread(lock_fd_, &generation, sizeof generation, 0) != static_cast<ssize_t>(sizeof generation)) generation = 0;
    ++generation;
    if (::pwrite(lock_fd_, &generation, sizeof generation, 0) != static_cast<ssize_t>(sizeof generation)) {
        fail("cannot write", dir_ + "/" + LOCK_FILE, errno);
    }
    mark_ = current_mark();
}

bool Store::open_or_create(const std::function<Json()>& create) {
    std::lock_guard guard(mutex_);
    lock();
    bool created = false;
    try {
        if (!current_mark()) {
            state_ = create();
            persist();
            created = true;
        } else {
            refresh();
        }
    } catch (...) {
        mark_.reset();
        unlock();
        throw;
    }
    unlock();
    return created;
}

void Store::run(const std::function<void(Json&, bool&)>& fn) {
    std::lock_guard guard(mutex_);
    const bool outer = depth_ == 0;
    if (outer) {
        lock();
        try {
            refresh();
        } catch (...) {
            mark_.reset();
            unlock();
            throw;
        }
    }
    ++depth_;
    bool dirty = false;
    try {
        fn(state_, dirty);
        if (dirty) persist();
    } catch (...) {
        // A change cut short leaves the copy in memory unlike the file: read the file again.
        // Failures before any change (a missing file, a refused write) keep the copy.
        if (dirty) mark_.reset();
        --depth_;
        if (outer) unlock();
        throw;
    }
    --depth_;
    if (outer) unlock();
}

}  // namespace velqora::platform::sim
