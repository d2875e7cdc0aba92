#include "velqora/platform/sim/sim_mutexes.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

namespace velqora::platform::sim {

namespace {

constexpr std::size_t MAX_NAME = 260;  // MAX_PATH, as Windows limits object names
constexpr std::size_t MAX_FILE_NAME = 160;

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

}  // namespace

std::string mutex_file_name(const std::string& name) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '_';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    if (out.size() > MAX_FILE_NAME) out = out.substr(0, 64) + "~" + sha256_hex(name);
    if (out.front() == '.') out = "_" + out;
    return out + ".lock";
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
    std::filesystem::create_directories(dir_, ec);
    const std::string file = dir_ + "/" + mutex_file_name(name);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        result.failed = true;
        result.error = errno == EACCES || errno == EPERM || errno == ELOOP ? 5 : 31;  // ACCESS_DENIED, GEN_FAILURE
        return result;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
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

}  // namespace velqora::platform::sim

namespace velqora::platform::sim {

std::string foreign_mutex_marker(const std::string& machine_dir, const std::string& name) {
    return machine_dir + "/mutexes/" + mutex_file_name(name) + ".foreign";
}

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
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            result.outcome = MutexWait::acquired;
            result.held = std::make_unique<FlockMutex>(fd);
            return result;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            result.outcome = MutexWait::busy;
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace velqora::platform::sim
