#include "velqora/platform/sim/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

extern char** environ;

namespace velqora::platform::sim {

namespace {

constexpr double MAX_TIMEOUT_SECONDS = 30.0 * 24 * 3600;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Keeps a write to a pipe whose reader has gone from ending the whole program: SIGPIPE is
// blocked in this thread while the child runs, and a pending one is taken away afterwards.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec zero{0, 0};
                sigtimedwait(&pipe_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_{}, old_{};
    bool was_pending_ = false;
};

struct Stream {
    Fd fd;
    std::string* out = nullptr;
    std::size_t limit = 0;

    // Reads what is there, at most `rounds` buffers (a child writing without pause must not keep
    // the caller from its time-out); false at the end of the stream.
    bool drain(int rounds = 16) {
        char buffer[65536];
        for (int i = 0; i < rounds; ++i) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                const std::size_t room = limit > out->size() ? limit - out->size() : 0;
                out->append(buffer, std::min(room, static_cast<std::size_t>(n)));
                continue;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        return true;
    }
};

// posix_spawn returns while the kernel may still be laying out the new program: its command line
// reads empty for a moment. Windows hands out a process only once it is complete, so callers of
// on_started must not see that moment either. Bounded; a child that dies first ends the wait.
void wait_until_laid_out(pid_t pid) {
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    for (int i = 0; i < 10000; ++i) {
        const int fd = ::open(cmdline.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        ::close(fd);
        if (n != 0) return;  // laid out, or gone
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return;
        }
        ::usleep(100);
    }
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void kill_and_reap(pid_t pid, int& status) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

SpawnResult spawn_host(const SpawnRequest& request) {
    SpawnResult result;
    if (request.executable.empty() || request.executable.front() != '/') {
        result.error = "not an absolute path: " + request.executable;
        return result;
    }
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        result.error = std::string("cannot create pipes: ") + std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    // Nothing else of this process (lock files, mutex files, sockets) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!request.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, request.working_directory.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args;
    args.push_back(request.executable);
    args.insert(args.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    SigpipeGuard sigpipe;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, request.executable.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        result.error = "cannot start " + request.executable + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;
    result.pid = static_cast<std::uint32_t>(pid);
    in.read.reset();
    out.write.reset();
    err.write.reset();

    int status = 0;
    wait_until_laid_out(pid);
    try {
        if (request.on_started) request.on_started(result.pid);
    } catch (...) {
        kill_and_reap(pid, status);
        throw;
    }

    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    Stream streams[2];
    streams[0].out = &result.out;
    streams[0].limit = request.max_output_bytes;
    streams[0].fd.reset(out.read.release());
    streams[1].out = &result.err;
    streams[1].limit = request.max_output_bytes;
    streams[1].fd.reset(err.read.release());
    for (auto& s : streams) set_nonblocking(s.fd.get());
    std::size_t written = 0;
    if (request.stdin_data.empty()) {
        in.write.reset();
    } else {
        set_nonblocking(in.write.get());
    }

    using Clock = std::chrono::steady_clock;
    // Clamped, so that no request can overflow the clock's arithmetic.
    const double timeout = request.timeout_seconds > 0 ? std::min(request.timeout_seconds, MAX_TIMEOUT_SECONDS) : 0.0;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    bool exited = false;
    while (true) {
        if (!exited) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) exited = true;
        }
        if (exited) {
            // What the child wrote before it ended is in the pipes already; whatever a
            // descendant still holds open is not waited for.
            for (auto& s : streams) {
                if (s.fd) s.drain();
            }
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            kill_and_reap(pid, status);
            result.timed_out = true;
            break;
        }
        std::vector<pollfd> fds;
        if (in.write) fds.push_back({in.write.get(), POLLOUT, 0});
        for (auto& s : streams) {
            if (s.fd) fds.push_back({s.fd.get(), POLLIN, 0});
        }
        if (pidfd) fds.push_back({pidfd.get(), POLLIN, 0});
        auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        // Without a process descriptor the end of the child is only seen by asking again.
        if (!pidfd) wait_ms = std::min<long long>(wait_ms, 20);
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
        if (n < 0 && errno != EINTR) {
            const int e = errno;
            kill_and_reap(pid, status);
            result.error = std::string("poll failed: ") + std::strerror(e);
            break;
        }
        if (in.write) {
            const ssize_t w = ::write(in.write.get(), request.stdin_data.data() + written,
                                      request.stdin_data.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
                written == request.stdin_data.size()) {
                in.write.reset();  // done, or the child stopped reading
            }
        }
        for (auto& s : streams) {
            if (s.fd && !s.drain()) s.fd.reset();
        }
    }
    result.exit_code = result.timed_out ? -1 : exit_code_of(status);
    if (request.on_finished) request.on_finished(result.pid);
    return result;
}

}  // namespace velqora::platform::sim
