/*
 * Writes a report to an open descriptor when the process takes a fatal signal, then hands the
 * signal on. arm stores the descriptor and installs the handlers. on_fault writes the failing
 * thread's stack, then signals the other threads in turn so that they write their own, with
 * g_dump_target and g_dump_done carrying the request and the answer. disarm restores the earlier
 * handlers before it forgets the descriptor.
 */
#include "velqora/host/fault_hooks.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "velqora/host/fault_text.hpp"

namespace velqora::fault_hooks {

namespace {

// Everything below runs inside a fault handler: no allocation, no locks, no stdio.

constexpr int SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int SIGNAL_COUNT = sizeof SIGNALS / sizeof SIGNALS[0];

// -1 means there is nowhere to write, and put and write_stack then do nothing.
std::atomic<int> g_fd{-1};
std::atomic<int> g_in_fault{0};
std::atomic<long> g_dump_target{0};
std::atomic<int> g_dump_done{0};
struct sigaction g_previous[SIGNAL_COUNT];
struct sigaction g_previous_dump;
int g_dump_signal = 0;
bool g_armed = false;
alignas(16) char g_altstack[1 << 16];

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "sinal";
    }
}

long own_tid() { return static_cast<long>(syscall(SYS_gettid)); }

void put(const Text& t) {
    const int fd = g_fd.load();
    if (fd < 0) return;
    std::size_t at = 0;
    while (at < t.n) {
        // A short write carries on from where it stopped; an error ends the attempt, as a handler
        // has nobody to tell.
        const ssize_t w = ::write(fd, t.buf + at, t.n - at);
        if (w <= 0) return;
        at += static_cast<std::size_t>(w);
    }
}

// "Thread <tid> "<name>"" from /proc, without allocating.
void thread_header(long tid, const char* suffix) {
    Text path;
    path.add("/proc/self/task/");
    path.num(static_cast<unsigned long long>(tid));
    path.add("/comm");
    if (path.n < sizeof path.buf) path.buf[path.n] = '\0';
    char name[64];
    ssize_t len = 0;
    const int fd = ::open(path.buf, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        len = ::read(fd, name, sizeof name);
        ::close(fd);
    }
    while (len > 0 && (name[len - 1] == '\n' || name[len - 1] == '\0')) --len;
    Text t;
    t.add("\nThread ");
    t.num(static_cast<unsigned long long>(tid));
    // If the name could not be read, the header has the number alone, as in "Thread 4321:".
    if (len > 0) {
        t.add(" \"");
        t.add(name, static_cast<std::size_t>(len));
        t.add("\"");
    }
    t.add(suffix);
    t.add(":\n");
    put(t);
}

void write_stack() {
    void* frames[64];
    const int n = backtrace(frames, 64);
    const int fd = g_fd.load();
    // This variant writes straight to the descriptor, where backtrace_symbols would allocate its
    // result.
    if (fd >= 0 && n > 0) backtrace_symbols_fd(frames, n, fd);
}

// Runs in the thread being asked. The target check makes a late signal harmless once the asker has
// given up and moved on, and errno is restored because the interrupted code may be about to read
// it.
void on_dump_request(int) {
    const int saved = errno;
    if (g_dump_target.load() == own_tid()) {
        thread_header(own_tid(), "");
        write_stack();
        // Set last, since it lets the asker go on to the next thread.
        g_dump_done.store(1);
    }
    errno = saved;
}

void dump_other_threads() {
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const long self = own_tid();
    alignas(8) char buf[4096];
    int threads = 0;
    for (;;) {
        // The system call is used directly because opendir allocates. One call fills the buffer
        // with several records of varying length, and d_reclen leads to the next.
        const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(buf + at);
            at += d->d_reclen;
            long tid = 0;
            bool digits = d->d_name[0] != '\0';
            for (const char* p = d->d_name; *p; ++p) {
                if (*p < '0' || *p > '9') {
                    digits = false;
                    break;
                }
                tid = tid * 10 + (*p - '0');
            }
            // Drops "." and "..", which are not numbers, and the calling thread. The count rises
            // only for real candidates and stops the requests after 256.
            if (!digits || tid == self || ++threads > 256) continue;
            // Cleared before the new target is set, or the previous thread's answer would pass for
            // this one's.
            g_dump_done.store(0);
            g_dump_target.store(tid);
            if (syscall(SYS_tgkill, static_cast<long>(getpid()), tid, g_dump_signal) == 0) {
                // A thread stuck with signals blocked must not hold the process up.
                for (int i = 0; i < 200 && g_dump_done.load() == 0; ++i) {
                    // One millisecond a turn, so 200 turns give a thread about 0.2 seconds to
                    // answer.
                    struct timespec ms = {0, 1000000};
                    nanosleep(&ms, nullptr);
                }
            }
            g_dump_target.store(0);
        }
    }
    ::close(dir);
}

void on_fault(int sig, siginfo_t*, void*) {
    const int saved = errno;
    int index = 0;
    while (index < SIGNAL_COUNT && SIGNALS[index] != sig) ++index;
    // Only the first fault writes a report. A second one, from another thread or from the
    // reporting itself, goes straight on to the earlier handler.
    if (g_in_fault.exchange(1) == 0 && g_fd.load() >= 0) {
        Text t;
        t.add("Falha nativa: ");
        t.add(signal_name(sig));
        t.add(" (sinal ");
        t.num(static_cast<unsigned long long>(sig));
        t.add(")\n");
        put(t);
        thread_header(own_tid(), " (a que falhou)");
        write_stack();
        dump_other_threads();
        Text end;
        end.add("\n");
        put(end);
        fsync(g_fd.load());
    }
    // Hand the fault to whoever handled it before (the default action ends the process).
    if (index < SIGNAL_COUNT) sigaction(sig, &g_previous[index], nullptr);
    // SA_NODEFER leaves the signal unblocked here, so raise delivers it at once. If the earlier
    // handler returns or ignores it, the default action is set and raised next.
    raise(sig);
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved;
}

}  // namespace

bool arm(std::intptr_t native) {
    if (native < 0) return false;
    g_fd.store(static_cast<int>(native));
    // A second call just switches the descriptor. Installing again would record on_fault as its
    // own predecessor, and disarm could no longer restore the real one.
    if (g_armed) return true;
    // The first backtrace() loads the unwinder, which allocates: do it now, not in a handler.
    void* warm[2];
    backtrace(warm, 2);
    stack_t alt{};
    alt.ss_sp = g_altstack;
    alt.ss_size = sizeof g_altstack;
    // The separate stack lets on_fault run after a stack overflow; sigaltstack sets it for the
    // calling thread alone.
    sigaltstack(&alt, nullptr);
    g_dump_signal = SIGRTMIN + 5;
    struct sigaction dump{};
    dump.sa_handler = on_dump_request;
    sigemptyset(&dump.sa_mask);
    // Lets many system calls interrupted in the asked threads resume instead of failing.
    dump.sa_flags = SA_RESTART;
    sigaction(g_dump_signal, &dump, &g_previous_dump);
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        struct sigaction act{};
        act.sa_sigaction = on_fault;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigaction(SIGNALS[i], &act, &g_previous[i]);
    }
    g_armed = true;
    return true;
}

// The descriptor is forgotten, not closed; closing it is left to the caller.
void disarm() {
    if (g_armed) {
        for (int i = 0; i < SIGNAL_COUNT; ++i) sigaction(SIGNALS[i], &g_previous[i], nullptr);
        sigaction(g_dump_signal, &g_previous_dump, nullptr);
        g_armed = false;
    }
    g_fd.store(-1);
}

bool armed() { return g_armed; }

}  // namespace velqora::fault_hooks
