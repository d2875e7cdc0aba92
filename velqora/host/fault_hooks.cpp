/*
 * Writes the stacks of the process's threads to an already open file when a fatal fault strikes,
 * then passes the fault on. arm stores the target and installs the hooks, keeping the earlier ones
 * for disarm. A fault enters through on_exception or on_abort on Windows and on_fault elsewhere;
 * g_in_fault admits the first one, which writes its own stack and then those of the other threads.
 * Windows suspends each thread and unwinds it from outside, while POSIX signals each thread to
 * write its own stack and waits briefly for the answer.
 */
#include "velqora/host/fault_hooks.hpp"

#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#include <csignal>
#else
#include <csignal>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace velqora::fault_hooks {

namespace {

// Everything below runs inside a fault handler: no allocation, no locks, no stdio.

struct Text {
    // The buffer carries no terminator, since n holds the length; text beyond 512 bytes is cut
    // off.
    char buf[512];
    std::size_t n = 0;
    void add(const char* s) {
        while (*s && n < sizeof buf) buf[n++] = *s++;
    }
    void add(const char* s, std::size_t len) {
        for (std::size_t i = 0; i < len && n < sizeof buf; ++i) buf[n++] = s[i];
    }
    // Digits come out lowest first and are copied back in reverse: 407 fills tmp with 7, 0, 4. The
    // do loop makes zero print as "0", and the 20 digits of the largest 64-bit value fit in tmp.
    void num(unsigned long long v) {
        char tmp[24];
        int k = 0;
        do {
            tmp[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && k < 24);
        while (k > 0 && n < sizeof buf) buf[n++] = tmp[--k];
    }
    // Prints a fixed width, padded with zeros: 0x1a2b with 8 digits gives "0x00001a2b". Bits above
    // that width are dropped.
    void hex(unsigned long long v, int digits) {
        static const char HEX[] = "0123456789abcdef";
        add("0x");
        for (int i = digits - 1; i >= 0; --i) {
            if (n < sizeof buf) buf[n++] = HEX[(v >> (i * 4)) & 15];
        }
    }
};

#ifdef _WIN32

std::atomic<HANDLE> g_file{nullptr};
std::atomic<int> g_in_fault{0};
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
void (*g_previous_abort)(int) = SIG_DFL;
bool g_armed = false;

void put(const Text& t) {
    HANDLE h = g_file.load();
    if (h == nullptr) return;
    DWORD done = 0;
    WriteFile(h, t.buf, static_cast<DWORD>(t.n), &done, nullptr);
}

void write_frame(DWORD64 pc) {
    Text t;
    t.add("  ");
    HMODULE module = nullptr;
    wchar_t name[MAX_PATH];
    // The reference count is left unchanged, so there is no handle to free afterwards.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(pc), &module) &&
        GetModuleFileNameW(module, name, MAX_PATH) > 0) {
        const wchar_t* base = name;
        for (const wchar_t* p = name; *p; ++p) {
            if (*p == L'\\' || *p == L'/') base = p + 1;
        }
        // One UTF-16 unit needs at most three bytes in UTF-8.
        char narrow[MAX_PATH * 3];
        const int len = WideCharToMultiByte(CP_UTF8, 0, base, -1, narrow, sizeof narrow, nullptr, nullptr);
        if (len > 1) t.add(narrow, static_cast<std::size_t>(len - 1));
        t.add("+");
        // A module's handle is its load address, so the difference is an offset that stays the
        // same wherever the module is loaded: 0x7ff612341234 in a module at 0x7ff612340000 prints
        // as "+0x00001234".
        t.hex(pc - reinterpret_cast<DWORD64>(module), 8);
    } else {
        t.hex(pc, 16);
    }
    t.add("\n");
    put(t);
}

// The context is taken by value because unwinding overwrites it frame by frame. The limit of 64
// frames ends the walk even when a damaged stack leads in circles.
void walk(CONTEXT ctx) {
#if defined(_M_X64) || defined(__x86_64__)
    for (int depth = 0; depth < 64 && ctx.Rip != 0; ++depth) {
        write_frame(ctx.Rip);
        DWORD64 image_base = 0;
        PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(ctx.Rip, &image_base, nullptr);
        if (fn == nullptr) {
            // A leaf function: the return address is on top of the stack.
            if (ctx.Rsp == 0) break;
            ctx.Rip = *reinterpret_cast<DWORD64*>(ctx.Rsp);
            ctx.Rsp += 8;
        } else {
            PVOID handler_data = nullptr;
            DWORD64 establisher = 0;
            // Replaces the registers in ctx with the caller's, so the next turn of the loop prints
            // the calling frame.
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, ctx.Rip, fn, &ctx, &handler_data, &establisher,
                             nullptr);
        }
    }
#else
    (void)ctx;
#endif
}

void dump_other_threads() {
    const DWORD self = GetCurrentThreadId();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry)) {
        // The snapshot lists the threads of the whole system, so those of other processes are
        // filtered out, as is the thread doing the dump.
        if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == self) continue;
        HANDLE th = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                               entry.th32ThreadID);
        if (th == nullptr) continue;
        Text t;
        t.add("\nThread ");
        t.num(entry.th32ThreadID);
        t.add(":\n");
        put(t);
        // A running thread has no stable context to read, so it is stopped first and resumed
        // before the next one is touched.
        if (SuspendThread(th) != static_cast<DWORD>(-1)) {
            CONTEXT ctx{};
            ctx.ContextFlags = CONTEXT_FULL;
            if (GetThreadContext(th, &ctx)) walk(ctx);
            ResumeThread(th);
        }
        CloseHandle(th);
    }
    CloseHandle(snap);
}

void dump(const char* what, unsigned long code, const CONTEXT* ctx) {
    Text t;
    t.add("Falha nativa: ");
    t.add(what);
    if (code != 0) {
        t.add(" ");
        t.hex(code, 8);
    }
    t.add("\n\nThread ");
    t.num(GetCurrentThreadId());
    t.add(" (a que falhou):\n");
    put(t);
    // An abort brings no context, so the walk starts from this function's own registers and the
    // handler's frames appear first.
    if (ctx != nullptr) {
        walk(*ctx);
    } else {
        CONTEXT here{};
        RtlCaptureContext(&here);
        walk(here);
    }
    dump_other_threads();
    Text end;
    end.add("\n");
    put(end);
    FlushFileBuffers(g_file.load());
}

LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
    // The exchange returns 0 to the first fault only. A second one, for example raised by the dump
    // itself, skips the dump and goes straight on to the earlier filter.
    if (g_file.load() != nullptr && g_in_fault.exchange(1) == 0) {
        dump("exceção", info->ExceptionRecord->ExceptionCode, info->ContextRecord);
    }
    return g_previous_filter ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int sig) {
    if (g_file.load() != nullptr && g_in_fault.exchange(1) == 0) dump("abort", 0, nullptr);
    // With the default action back in place, raising the signal again ends the process instead of
    // coming back here.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

#else

// The position in this list is also the index into g_previous, so each signal finds its own saved
// handler.
constexpr int SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int SIGNAL_COUNT = sizeof SIGNALS / sizeof SIGNALS[0];

std::atomic<int> g_fd{-1};
std::atomic<int> g_in_fault{0};
// Thread id now asked for its stack, or 0 when none is; g_dump_done is that thread's answer.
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
    // A write may take only part of the text, so the loop continues from where it stopped; an
    // error ends it.
    while (at < t.n) {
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
    // open needs a terminated path, which Text does not supply.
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
    if (fd >= 0 && n > 0) backtrace_symbols_fd(frames, n, fd);
}

// Runs on the thread that was signalled, because backtrace sees only the stack of its caller. A
// thread that answers after its wait has ended no longer matches the target and writes nothing.
// errno is put back because the interrupted code may be about to read it.
void on_dump_request(int) {
    const int saved = errno;
    if (g_dump_target.load() == own_tid()) {
        thread_header(own_tid(), "");
        write_stack();
        g_dump_done.store(1);
    }
    errno = saved;
}

void dump_other_threads() {
    // The folder is read with raw system calls because opendir would allocate.
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const long self = own_tid();
    alignas(8) char buf[4096];
    int threads = 0;
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(buf + at);
            // Advances before any continue below, so a skipped entry cannot be read again.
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
            // Entries such as "." and ".." fail the digit test. The counter rises only for real
            // other threads, and after 256 of them the rest are passed over.
            if (!digits || tid == self || ++threads > 256) continue;
            // Cleared before the signal goes out, so that the previous thread's answer is not
            // taken for this one's.
            g_dump_done.store(0);
            g_dump_target.store(tid);
            if (syscall(SYS_tgkill, static_cast<long>(getpid()), tid, g_dump_signal) == 0) {
                // A thread stuck with signals blocked must not hold the process up.
                for (int i = 0; i < 200 && g_dump_done.load() == 0; ++i) {
                    // One millisecond a turn, so a silent thread costs about 0.2 seconds.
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
    // Once g_in_fault is set, a further fault, even inside this dump, goes directly to the handing
    // over below.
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
        // The process is probably about to end, so the dump is pushed to disk before the fault is
        // passed on.
        fsync(g_fd.load());
    }
    // Hand the fault to whoever handled it before (the default action ends the process).
    if (index < SIGNAL_COUNT) sigaction(sig, &g_previous[index], nullptr);
    // SA_NODEFER leaves the signal unblocked, so it is delivered here at once. If the earlier
    // handler returns or the signal was ignored, the default action set next ends the process on
    // the second raise.
    raise(sig);
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved;
}

#endif

}  // namespace

bool arm(std::intptr_t native) {
#ifdef _WIN32
    g_file.store(reinterpret_cast<HANDLE>(native));
    // Arming again changes only the target. Installing twice would save our own hooks as the
    // earlier ones, and disarm would then restore those.
    if (!g_armed) {
        g_previous_filter = SetUnhandledExceptionFilter(on_exception);
        g_previous_abort = std::signal(SIGABRT, on_abort);
        g_armed = true;
    }
    return true;
#else
    if (native < 0) return false;
    g_fd.store(static_cast<int>(native));
    if (g_armed) return true;
    // The first backtrace() loads the unwinder, which allocates: do it now, not in a handler.
    void* warm[2];
    backtrace(warm, 2);
    stack_t alt{};
    alt.ss_sp = g_altstack;
    alt.ss_size = sizeof g_altstack;
    // An alternate stack belongs to the thread that sets it, here the one that arms; on_fault can
    // then run there even when that thread's normal stack is exhausted.
    sigaltstack(&alt, nullptr);
    // SIGRTMIN is a run-time value, so the number is worked out here and kept for tgkill and
    // disarm.
    g_dump_signal = SIGRTMIN + 5;
    struct sigaction dump{};
    dump.sa_handler = on_dump_request;
    sigemptyset(&dump.sa_mask);
    // Lets many system calls interrupted in other threads resume after the dump request instead of
    // failing with EINTR.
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
#endif
}

void disarm() {
#ifdef _WIN32
    if (g_armed) {
        SetUnhandledExceptionFilter(g_previous_filter);
        std::signal(SIGABRT, g_previous_abort);
        g_armed = false;
    }
    g_file.store(nullptr);
#else
    if (g_armed) {
        // The handlers go back before the target is cleared.
        for (int i = 0; i < SIGNAL_COUNT; ++i) sigaction(SIGNALS[i], &g_previous[i], nullptr);
        sigaction(g_dump_signal, &g_previous_dump, nullptr);
        g_armed = false;
    }
    g_fd.store(-1);
#endif
}

bool armed() { return g_armed; }

}  // namespace velqora::fault_hooks
