/*
 * Keeps the simulated machine's named mutexes and events in files, so that separate processes
 * sharing one machine folder meet on the same kernel objects. A mutex is an exclusive flock on a
 * lock file, and an event is a FIFO whose waiting bytes mean "set". The object's name is turned
 * into a file name by object_file_name, so creators, waiters and signallers reach the same file.
 * Opened descriptors pass to a handle object whose destructor closes them, which ends the lock or
 * the event's reader. An event needs its reader open before a non-blocking writer can be opened,
 * so creation comes before signalling.
 */
#include "velqora/platform/sim/sim_mutexes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

namespace velqora::platform::sim {

namespace {

constexpr std::size_t MAX_NAME = 260;  // MAX_PATH, as Windows limits object names
// Limit on the escaped name before the suffix. Escaping can triple the length, so 260 bytes could
// grow to 780, more than common file systems take for one file name.
constexpr std::size_t MAX_FILE_NAME = 160;

// Owns a descriptor that already holds the lock: callers construct it only after flock succeeded,
// and from then on they must not close the descriptor themselves.
class FlockMutex : public NamedMutex {
public:
    explicit FlockMutex(int fd) : fd_(fd) {}
    ~FlockMutex() override {
        if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
    }

private:
    int fd_;
};

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

// The reading end of the FIFO, and a writing end of its own, so that the FIFO never reads as
// ended while nobody else has it open.
class FifoEvent : public NamedEvent {
public:
    FifoEvent(int reader, int writer) : reader_(reader), writer_(writer) {}
    ~FifoEvent() override {
        ::close(writer_);
        ::close(reader_);
    }
    // A negative timeout counts as 0, which still polls once. The time left is worked out anew on
    // each turn, so interruptions and wakeups that find nothing don't lengthen the wait.
    bool wait(double timeout_s) override {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, timeout_s));
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{reader_, POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return false;
            // Every set so far is taken at once.
            char buf[256];
            bool took = false;
            // Reads until the FIFO is empty: after 300 sets it takes 256 bytes, then 44, then gets
            // EAGAIN and stops. This needs the reader to be non-blocking, because writer_ keeps
            // the FIFO from ever reporting its end.
            for (;;) {
                const ssize_t n = ::read(reader_, buf, sizeof buf);
                if (n > 0) {
                    took = true;
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            // Nothing taken means another waiter emptied the FIFO between poll and read, so the
            // wait goes on with the time left.
            if (took) return true;
        }
    }
    void set() override {
        const char one = 1;
        // Only an interrupted write is repeated. When the FIFO is full the write fails and is
        // dropped, since the bytes already there keep the event set.
        while (::write(writer_, &one, 1) < 0 && errno == EINTR) {
        }
    }

private:
    int reader_;
    int writer_;
};

}  // namespace

std::string object_file_name(const std::string& name, const std::string& suffix) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes above 127 are valid for isalnum and give table indexes from 0 to 15.
    // "Global\A" becomes "Global_5CA" and "Global_A" becomes "Global_5FA".
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '_';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    // Gives 64 + 1 + 64 = 129 characters. The digest covers the original name, so long names with
    // the same beginning stay apart, and a '~' inside a name is escaped to "_7E", so an
    // unshortened name can't look like a shortened one.
    if (out.size() > MAX_FILE_NAME) out = out.substr(0, 64) + "~" + sha256_hex(name);
    // The name must not be empty here, as front() needs a character. "_." can't come from
    // escaping, where '_' is followed by two hex digits.
    if (out.front() == '.') out = "_" + out;
    return out + suffix;
}

MutexOpen SimMutexes::create(const std::string& name) {
    MutexOpen result;
    // The Windows error codes the same failures give there.
    if (name.empty() || name.size() > MAX_NAME) {
        result.failed = true;
        result.error = name.empty() ? 123 : 206;  // ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE
        return result;
    }
    std::error_code ec;
    // The error is not looked at here: if the folder is still missing, the open below fails and
    // reports it.
    std::filesystem::create_directories(dir_, ec);
    const std::string file = dir_ + "/" + mutex_file_name(name);
    // O_CLOEXEC keeps the descriptor out of started programs, which would otherwise hold the lock
    // after this handle closed. O_NOFOLLOW makes a symbolic link fail with ELOOP, reported as
    // error 5.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        result.failed = true;
        result.error = errno == EACCES || errno == EPERM || errno == ELOOP ? 5 : 31;  // ACCESS_DENIED, GEN_FAILURE
        return result;
    }
    int rc;
    // The lock belongs to this open of the file, so a second create of the same name conflicts
    // even within one process.
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            // Another handle holds it; this caller gets a handle that owns nothing.
            result.already_exists = true;
            result.error = 183;  // ERROR_ALREADY_EXISTS
            result.handle = std::make_unique<NamedMutex>();
        } else {
            result.failed = true;
            result.error = 31;
        }
        return result;
    }
    result.handle = std::make_unique<FlockMutex>(fd);
    return result;
}

EventOpen SimEvents::create(const std::string& name) {
    EventOpen result;
    if (name.empty() || name.size() > MAX_NAME) {
        result.failed = true;
        result.error = name.empty() ? 123 : 206;
        return result;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    const std::string file = dir_ + "/" + object_file_name(name, ".fifo");
    // EEXIST is the normal case of a further handle to the same event. It doesn't prove that the
    // file is a FIFO, which is checked once it is open.
    if (::mkfifo(file.c_str(), 0600) != 0 && errno != EEXIST) {
        result.failed = true;
        result.error = errno == EACCES || errno == EPERM ? 5 : 31;
        return result;
    }
    // O_NONBLOCK lets the open return with no writer present, and later lets the draining read in
    // wait end.
    const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (reader < 0 || ::fstat(reader, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
        // Something else by that name (a link, a plain file, another user's FIFO).
        if (reader >= 0) ::close(reader);
        result.failed = true;
        result.error = 5;
        return result;
    }
    // Must follow the reader's open: a non-blocking open for writing fails with ENXIO while nobody
    // reads.
    const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (writer < 0) {
        ::close(reader);
        result.failed = true;
        result.error = 31;
        return result;
    }
    result.handle = std::make_unique<FifoEvent>(reader, writer);
    return result;
}

bool SimEvents::signal(const std::string& name) {
    if (name.empty() || name.size() > MAX_NAME) return false;
    const std::string file = dir_ + "/" + object_file_name(name, ".fifo");
    // Without a reader the open fails (ENXIO): nobody holds the event.
    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    if (ok) {
        const char one = 1;
        ssize_t n;
        while ((n = ::write(fd, &one, 1)) < 0 && errno == EINTR) {
        }
        // A full FIFO is an event already set.
        ok = n == 1 || errno == EAGAIN;
    }
    ::close(fd);
    return ok;
}

}  // namespace velqora::platform::sim

namespace velqora::platform::sim {

std::string foreign_mutex_marker(const std::string& machine_dir, const std::string& name) {
    return machine_dir + "/mutexes/" + mutex_file_name(name) + ".foreign";
}

// A bad name, a marker file or a failed open returns the result as constructed; only the loop
// below sets an outcome.
GuardedMutex SimMutexes::wait_guarded(const std::string& name, std::uint32_t wait_ms) {
    GuardedMutex result;
    if (name.empty() || name.size() > MAX_NAME) return result;
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    const std::string file = dir_ + "/" + mutex_file_name(name);
    struct stat st {};
    if (::lstat((file + ".foreign").c_str(), &st) == 0) return result;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        // Tried without blocking and repeated, because flock has no timeout of its own.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            result.outcome = MutexWait::acquired;
            result.held = std::make_unique<FlockMutex>(fd);
            return result;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return result;
        }
        // Checked after the attempt, so a wait of 0 ms still tries once. With 12 ms the tries come
        // at about 0, 5, 10 and 15 ms, and the last one gives busy.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            result.outcome = MutexWait::busy;
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace velqora::platform::sim
