/*
 * Writes a crash report with the stacks of the process's threads to a file handle given in
 * advance, when an unhandled exception or an abort happens. arm stores the handle and installs
 * both hooks; a hook then calls dump, which walks the failing thread first and the others after
 * it, sending each frame through put. The handle is borrowed: disarm forgets it without closing
 * it, so its owner must keep it open while armed. One flag lets only the first fault write a
 * report.
 */
#include "velqora/host/fault_hooks.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <csignal>
#include <cstddef>

#include "velqora/base/unicode.hpp"
#include "velqora/host/fault_text.hpp"

namespace velqora::fault_hooks {

namespace {

// Everything below runs inside a fault handler: no allocation, no locks, no stdio.

std::atomic<HANDLE> g_file{nullptr};
// Set by the first fault and never cleared, not even by disarm. A second fault, in another thread
// or in the dump itself, therefore skips the report instead of mixing into it or looping.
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

// Writes one stack line, as module file name plus offset, or the bare address when no module holds
// it. The offset stays meaningful when the module loads elsewhere: address 0x7FF612341A2C in a
// module at 0x7FF612340000 is offset 0x1A2C.
void write_frame(DWORD64 pc) {
    Text t;
    t.add("  ");
    HMODULE module = nullptr;
    wchar_t name[MAX_PATH];
    // The module is found by an address inside it, and its reference count is left alone, so
    // nothing needs releasing.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(pc), &module) &&
        GetModuleFileNameW(module, name, MAX_PATH) > 0) {
        const wchar_t* base = name;
        for (const wchar_t* p = name; *p; ++p) {
            if (*p == L'\\' || *p == L'/') base = p + 1;
        }
        // One UTF-16 unit needs at most three UTF-8 bytes, so the longest name fits.
        char narrow[MAX_PATH * 3];
        const std::size_t len = unicode::utf8_from_utf16_into(base, static_cast<std::size_t>(name + MAX_PATH - base),
                                                             narrow, sizeof narrow);
        if (len > 0) t.add(narrow, len);
        t.add("+");
        t.hex(pc - reinterpret_cast<DWORD64>(module), 8);
    } else {
        t.hex(pc, 16);
    }
    t.add("\n");
    put(t);
}

// Takes the context by value, because each step rewrites it into the caller's frame. The limit of
// 64 frames ends the walk on a looping stack or runaway recursion. On processors other than x64 no
// frames are written.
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
        // The snapshot covers the threads of the whole system, hence the process check. The
        // current thread is skipped because suspending itself would stop the dump.
        if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == self) continue;
        HANDLE th = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                               entry.th32ThreadID);
        if (th == nullptr) continue;
        Text t;
        t.add("\nThread ");
        t.num(entry.th32ThreadID);
        t.add(":\n");
        put(t);
        // A running thread's context can't be read reliably, so it stays suspended for the whole
        // walk and is resumed even when the read fails.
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
    if (ctx != nullptr) {
        walk(*ctx);
    } else {
        // An abort brings no context, so the walk starts from here and its first frames are those
        // of the handler.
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
    if (g_file.load() != nullptr && g_in_fault.exchange(1) == 0) {
        dump("exceção", info->ExceptionRecord->ExceptionCode, info->ContextRecord);
    }
    // The earlier filter still gets its turn after the report and decides what follows; without
    // one, Windows carries on with its usual handling.
    return g_previous_filter ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int sig) {
    if (g_file.load() != nullptr && g_in_fault.exchange(1) == 0) dump("abort", 0, nullptr);
    // With the default action back, raising the signal again ends the process as an ordinary abort
    // would, instead of coming back here.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

bool arm(std::intptr_t native) {
    g_file.store(reinterpret_cast<HANDLE>(native));
    // A second call only changes the file. Installing again would save on_exception as its own
    // predecessor, and it would then call itself without end.
    if (!g_armed) {
        g_previous_filter = SetUnhandledExceptionFilter(on_exception);
        g_previous_abort = std::signal(SIGABRT, on_abort);
        g_armed = true;
    }
    return true;
}

void disarm() {
    if (g_armed) {
        // The hooks go before the handle is cleared, so a fault in between is already left to the
        // earlier handlers.
        SetUnhandledExceptionFilter(g_previous_filter);
        std::signal(SIGABRT, g_previous_abort);
        g_armed = false;
    }
    g_file.store(nullptr);
}

bool armed() { return g_armed; }

}  // namespace velqora::fault_hooks
