// Processes: own identity, other processes' identity and running a program with pipes.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "velqora/base/command_line.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform::win32 {

namespace {

constexpr DWORD MAX_COMMAND_LINE = 32767;  // CreateProcessW's limit, terminator included
constexpr DWORD KILL_WAIT_MS = 10'000;
constexpr DWORD OUTPUT_GRACE_MS = 5'000;
constexpr DWORD PIPE_CHUNK = 64 * 1024;
// NtQueryInformationProcess's ProcessCommandLineInformation and the NTSTATUS answers that ask for
// a larger buffer.
constexpr ULONG COMMAND_LINE_INFORMATION_CLASS = 60;
constexpr LONG QUERY_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);
constexpr LONG QUERY_BUFFER_TOO_SMALL = static_cast<LONG>(0xC0000023);
constexpr LONG QUERY_BUFFER_OVERFLOW = static_cast<LONG>(0x80000005);
constexpr ULONG MAX_COMMAND_LINE_BYTES = 1u << 20;

std::optional<std::uint64_t> creation_time_of(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    return filetime_value(created);
}

std::string image_path_of(HANDLE process) {
    std::wstring buffer(MAX_COMMAND_LINE, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return {};
    buffer.resize(size);
    return to_utf8(buffer);
}

// The layout NtQueryInformationProcess answers with: a counted UTF-16 text.
struct CountedText {
    USHORT length;  // in bytes
    USHORT maximum_length;
    PWSTR buffer;
};
using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

NtQueryInformationProcessFn nt_query_information_process() {
    static const NtQueryInformationProcessFn fn = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<NtQueryInformationProcessFn>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")))
                     : nullptr;
    }();
    return fn;
}

// The command line as the process was started; empty where the system does not tell.
std::string command_line_of(HANDLE process) {
    auto query = nt_query_information_process();
    if (!query) return {};
    std::vector<unsigned char> buffer(4096);
    for (int attempt = 0; attempt < 3; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(process, COMMAND_LINE_INFORMATION_CLASS, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status >= 0) {
            const auto* text = reinterpret_cast<const CountedText*>(buffer.data());
            const auto* begin = reinterpret_cast<const unsigned char*>(text->buffer);
            // The text must lie inside the answer; anything else is not trusted.
            if (!begin || begin < buffer.data() || begin + text->length > buffer.data() + buffer.size()) return {};
            return to_utf8(std::wstring_view(text->buffer, text->length / sizeof(wchar_t)));
        }
        if ((status != QUERY_INFO_LENGTH_MISMATCH && status != QUERY_BUFFER_TOO_SMALL &&
             status != QUERY_BUFFER_OVERFLOW) ||
            needed <= buffer.size() || needed > MAX_COMMAND_LINE_BYTES) {
            return {};
        }
        buffer.assign(needed, 0);
    }
    return {};
}

// A counted UTF-16 text of the process's own parameters block (PEB.ProcessParameters, at 0x20 of
// the 64-bit PEB): its CommandLine at 0x70, its CurrentDirectory's DOS path at 0x38. Read where
// the system has no call for it (the current folder always; the command line on older systems and
// Wine).
std::string parameters_text(std::uint32_t pid, std::size_t offset) {
    static_assert(sizeof(void*) == 8, "the offsets are those of 64-bit processes");
    auto query = nt_query_information_process();
    if (!query) return {};
    // The caller holds a handle to this process, so the id still names the same one.
    Handle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (!process) return {};
    struct BasicInformation {
        LONG exit_status;
        PVOID peb;
        ULONG_PTR affinity;
        LONG base_priority;
        ULONG_PTR pid;
        ULONG_PTR parent;
    } basic{};
    ULONG got = 0;
    if (query(process.get(), 0, &basic, sizeof(basic), &got) < 0 || !basic.peb) return {};
    const auto read = [&](const void* at, void* into, SIZE_T size) {
        SIZE_T done = 0;
        return ReadProcessMemory(process.get(), at, into, size, &done) && done == size;
    };
    PVOID parameters = nullptr;
    if (!read(static_cast<const char*>(basic.peb) + 0x20, &parameters, sizeof(parameters)) || !parameters) return {};
    CountedText text{};
    if (!read(static_cast<const char*>(parameters) + offset, &text, sizeof(text)) || !text.buffer) return {};
    if (text.length == 0 || text.length % sizeof(wchar_t) != 0) return {};
    std::wstring line(text.length / sizeof(wchar_t), L'\0');
    if (!read(text.buffer, line.data(), text.length)) return {};
    return to_utf8(line);
}

constexpr std::size_t PARAMETERS_CURRENT_DIRECTORY = 0x38;
constexpr std::size_t PARAMETERS_COMMAND_LINE = 0x70;

std::string command_line_from_parameters(std::uint32_t pid) { return parameters_text(pid, PARAMETERS_COMMAND_LINE); }

// The current folder as the process set it, without the separator the system keeps at its end
// (a drive's root keeps it).
std::string working_directory_of(std::uint32_t pid) {
    std::string folder = parameters_text(pid, PARAMETERS_CURRENT_DIRECTORY);
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    return folder;
}

// The command line of a process, by whichever way the system answers.
std::string any_command_line(HANDLE process, std::uint32_t pid) {
    std::string line = command_line_of(process);
    if (line.empty()) line = command_line_from_parameters(pid);
    return line;
}

// Windows writes a new process's parameters before it runs; Wine lets the process lay them out
// itself once resumed. Whoever is told about a started child reads a complete one either way.
// Bounded; a child that ends first ends the wait.
void wait_until_laid_out(HANDLE process, std::uint32_t pid) {
    for (int i = 0; i < 400; ++i) {
        if (!any_command_line(process, pid).empty()) return;
        if (WaitForSingleObject(process, 5) == WAIT_OBJECT_0) return;
    }
}

DWORD timeout_ms(double seconds) {
    if (!(seconds > 0)) return 0;
    const double ms = std::ceil(seconds * 1000.0);
    if (ms >= static_cast<double>(INFINITE - 1)) return INFINITE - 1;
    return static_cast<DWORD>(ms);
}

void call_back(const std::function<void(std::uint32_t)>& fn, std::uint32_t pid, const char* what) {
    if (!fn) return;
    try {
        fn(pid);
    } catch (const std::exception& e) {
        logging::get("velqora.platform")->error("{} callback for process {} failed: {}", what, pid, e.what());
    } catch (...) {
        logging::get("velqora.platform")->error("{} callback for process {} failed", what, pid);
    }
}

// Our ends of the pipes are overlapped, so that a read or write that a grandchild keeps open
// can still be given up after the child is gone.
class Overlapped {
public:
    Overlapped() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    bool valid() const { return event_.valid(); }
    OVERLAPPED* fresh() {
        ov_ = OVERLAPPED{};
        ov_.hEvent = event_.get();
        return &ov_;
    }
    // Bytes moved, or nullopt when the pipe ended or `stop` was signalled first.
    std::optional<DWORD> finish(HANDLE pipe, BOOL started, HANDLE stop) {
        DWORD moved = 0;
        if (!started) {
            if (GetLastError() != ERROR_IO_PENDING) return std::nullopt;
            HANDLE waits[] = {event_.get(), stop};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIoEx(pipe, &ov_);
                GetOverlappedResult(pipe, &ov_, &moved, TRUE);
                return std::nullopt;
            }
        }
        if (!GetOverlappedResult(pipe, &ov_, &moved, TRUE)) return std::nullopt;
        return moved;
    }

private:
    Handle event_;
    OVERLAPPED ov_{};
};

void read_all(HANDLE pipe, HANDLE stop, std::string& out, std::size_t limit) {
    Overlapped io;
    if (!io.valid()) return;
    std::string chunk(PIPE_CHUNK, '\0');
    for (;;) {
        const BOOL started = ReadFile(pipe, chunk.data(), PIPE_CHUNK, nullptr, io.fresh());
        const auto got = io.finish(pipe, started, stop);
        if (!got) break;
        // Past the bound the pipe is still drained, so the child never blocks on a full pipe.
        const std::size_t room = limit > out.size() ? limit - out.size() : 0;
        out.append(chunk.data(), std::min<std::size_t>(room, *got));
    }
}

void write_all(HANDLE pipe, HANDLE stop, const std::string& data) {
    Overlapped io;
    if (!io.valid()) return;
    std::size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, PIPE_CHUNK));
        const BOOL started = WriteFile(pipe, data.data() + done, chunk, nullptr, io.fresh());
        // A child that exits without reading ends the write with a broken pipe.
        const auto written = io.finish(pipe, started, stop);
        if (!written || *written == 0) return;
        done += *written;
    }
}

// Threads are named for debuggers and crash reports (SetThreadDescription: Windows 10 1607 on).
void name_this_thread(const wchar_t* name) {
    using DescribeFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const DescribeFn describe = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        return kernel ? reinterpret_cast<DescribeFn>(
                            reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                      : nullptr;
    }();
    if (describe) describe(GetCurrentThread(), name);
}

// Runs a body on a thread that is always joined, and never lets an exception out of it.
class Worker {
public:
    template <class F>
    explicit Worker(F body)
        : thread_([body = std::move(body)]() mutable {
              name_this_thread(L"velqora-spawn-pipe");
              try {
                  body();
              } catch (const std::exception& e) {
                  logging::get("velqora.platform")->error("pipe worker failed: {}", e.what());
              } catch (...) {
                  logging::get("velqora.platform")->error("pipe worker failed");
              }
          }) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// Inheritable handles exist only while this is held, so a child started by another thread
// never inherits (and keeps open) the pipes of this one.
std::mutex& spawn_lock() {
    static std::mutex m;
    return m;
}

struct Pipe {
    Handle ours;   // overlapped, not inheritable
    Handle child;  // inheritable, synchronous: what the child sees as its standard handle
};

// A one-instance local pipe; `child_reads` gives the child the reading end (its stdin).
bool make_pipe(Pipe& pipe, bool child_reads) {
    static std::atomic<unsigned> counter{0};
    LARGE_INTEGER tick;
    QueryPerformanceCounter(&tick);
    const std::wstring name = L"\\\\.\\pipe\\velqora-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++) + L"-" + std::to_wstring(tick.QuadPart);
    // FIRST_PIPE_INSTANCE: nobody else can have made this name ready for us to connect to.
    pipe.ours.reset(CreateNamedPipeW(name.c_str(),
                                     (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                                         FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     PIPE_CHUNK, PIPE_CHUNK, 0, nullptr));
    if (!pipe.ours) return false;
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const DWORD access = child_reads ? (GENERIC_READ | FILE_WRITE_ATTRIBUTES) : (GENERIC_WRITE | FILE_READ_ATTRIBUTES);
    pipe.child.reset(CreateFileW(name.c_str(), access, 0, &sa, OPEN_EXISTING, 0, nullptr));
    return pipe.child.valid();
}

class AttributeList {
public:
    explicit AttributeList(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) return;
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        initialized_ = true;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                       nullptr, nullptr)) {
            return;
        }
        list_ = list;
    }
    ~AttributeList() {
        if (initialized_) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<unsigned char> storage_;
    bool initialized_ = false;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

namespace {

// The token's user, as the system hands it; empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    Handle token(raw);
    DWORD needed = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
    if (needed == 0 || needed > 64 * 1024) return {};
    std::vector<unsigned char> buffer(needed);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed)) return {};
    return buffer;
}

}  // namespace

std::string user_of(HANDLE process) {
    std::vector<unsigned char> buffer = token_user(process);
    if (buffer.empty()) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return {};
    return to_utf8(std::wstring_view(domain, domain_size)) + "\\" + to_utf8(std::wstring_view(name, name_size));
}

std::string user_sid_of(HANDLE process) {
    std::vector<unsigned char> buffer = token_user(process);
    if (buffer.empty()) return {};
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
    std::string out = to_utf8(std::wstring_view(text));
    LocalFree(text);
    return out;
}

std::wstring build_command_line(const std::wstring& executable, const std::vector<std::wstring>& arguments) {
    return command_line::build(std::wstring_view(executable), arguments);
}

std::wstring join_arguments(const std::vector<std::wstring>& arguments) { return command_line::join_arguments(arguments); }

std::uint32_t Win32Processes::own_pid() { return GetCurrentProcessId(); }

std::uint64_t Win32Processes::own_creation_time() {
    static const std::uint64_t created = creation_time_of(GetCurrentProcess()).value_or(0);
    return created;
}

std::string Win32Processes::own_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (buffer.size() <= MAX_COMMAND_LINE) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return to_utf8(buffer);
        }
        buffer.assign(buffer.size() * 2, L'\0');
    }
    return {};
}

bool Win32Processes::is_elevated() {
    // Membership of the Administrators group in the token this process runs with: what the
    // system's own test (IsUserAnAdmin) answers, without the shell's deprecated entry point.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators)) {
        return false;
    }
    BOOL member = FALSE;
    const BOOL ok = CheckTokenMembership(nullptr, administrators, &member);
    FreeSid(administrators);
    return ok && member;
}

std::optional<ProcessIdentity> Win32Processes::identity(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    bool can_wait = true;
    if (!process) {
        can_wait = false;
        process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    }
    ProcessIdentity id;
    id.pid = pid;
    if (!process) {
        // No such process; any other refusal means it exists but is closed to us.
        if (GetLastError() == ERROR_INVALID_PARAMETER) return std::nullopt;
        return id;
    }
    // A handle can outlive its process (someone still holds one): that process is gone.
    if (can_wait) {
        if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return std::nullopt;
    } else {
        DWORD code = 0;
        if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) return std::nullopt;
    }
    id.creation_time = creation_time_of(process.get()).value_or(0);
    id.image_path = image_path_of(process.get());
    id.user = user_of(process.get());
    id.user_sid = user_sid_of(process.get());
    id.arguments = any_command_line(process.get(), pid);
    id.working_directory = working_directory_of(pid);
    return id;
}

SpawnResult Win32Processes::run(const SpawnRequest& request) {
    SpawnResult result;
    auto executable = to_wide(request.executable);
    if (!executable || !path::is_windows_absolute(request.executable) ||
        executable->find(L'"') != std::wstring::npos) {
        result.error = "not an absolute program path: " + request.executable;
        return result;
    }
    std::vector<std::wstring> arguments;
    for (const auto& arg : request.arguments) {
        auto w = to_wide(arg);
        if (!w) {
            result.error = "an argument is not valid text";
            return result;
        }
        arguments.push_back(std::move(*w));
    }
    std::optional<std::wstring> directory;
    if (!request.working_directory.empty()) {
        directory = to_wide(request.working_directory);
        if (!directory) {
            result.error = "the working folder is not a valid path";
            return result;
        }
    }
    std::wstring command_line = build_command_line(*executable, arguments);
    if (command_line.size() >= MAX_COMMAND_LINE) {
        result.error = "the command line is too long";
        return result;
    }

    struct Events {
        Handle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        Handle done[3] = {Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
                          Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
                          Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr))};
    } events;
    if (!events.stop || !events.done[0] || !events.done[1] || !events.done[2]) {
        result.error = "events: " + error_text(GetLastError());
        return result;
    }

    Pipe in, out, err;
    PROCESS_INFORMATION pi{};
    {
        std::lock_guard lock(spawn_lock());
        if (!make_pipe(in, true) || !make_pipe(out, false) || !make_pipe(err, false)) {
            result.error = "pipes: " + error_text(GetLastError());
            return result;
        }
        HANDLE inherited[] = {in.child.get(), out.child.get(), err.child.get()};
        AttributeList attributes(inherited, 3);
        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof(si);
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = in.child.get();
        si.StartupInfo.hStdOutput = out.child.get();
        si.StartupInfo.hStdError = err.child.get();
        DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
        if (attributes.get()) {
            si.lpAttributeList = attributes.get();
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
        // The program is named explicitly: the system never searches for it, and no shell is involved.
        const BOOL created = CreateProcessW(executable->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                                            nullptr, directory ? directory->c_str() : nullptr, &si.StartupInfo, &pi);
        const DWORD error = GetLastError();
        // The child has its own copies now; ours must go for the pipes to end when the child does.
        in.child.reset();
        out.child.reset();
        err.child.reset();
        if (!created) {
            result.error = error_text(error);
            return result;
        }
    }
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    // The job holds the child's whole tree, so a time-out ends the grandchildren too.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
    auto kill_tree = [&] {
        if (!job || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), KILL_WAIT_MS);
    };
    ResumeThread(thread.get());
    thread.reset();
    const ULONGLONG started_at = GetTickCount64();
    result.started = true;
    result.pid = pi.dwProcessId;

    std::exception_ptr refused;
    {
        const std::size_t limit = request.max_output_bytes;
        std::optional<Worker> writer, out_reader, err_reader;
        // Standard input is held until on_started returned: a child that is still to be
        // accounted for gets nothing to act on. The output pumps run already, so a slow callback
        // never stalls a child that writes.
        auto start_writer = [&] {
            writer.emplace([&] {
                write_all(in.ours.get(), events.stop.get(), request.stdin_data);
                in.ours.reset();
                SetEvent(events.done[0].get());
            });
        };
        auto pumps_failed = [&](const std::exception& e) {
            // Without its pumps the child could block forever on a full pipe.
            kill_tree();
            SetEvent(events.stop.get());
            result.error = std::string("pipe threads: ") + e.what();
            result.timed_out = true;
        };
        try {
            out_reader.emplace([&] {
                read_all(out.ours.get(), events.stop.get(), result.out, limit);
                SetEvent(events.done[1].get());
            });
            err_reader.emplace([&] {
                read_all(err.ours.get(), events.stop.get(), result.err, limit);
                SetEvent(events.done[2].get());
            });
        } catch (const std::exception& e) {
            pumps_failed(e);
        }
        if (result.error.empty() && request.on_started) {
            wait_until_laid_out(process.get(), result.pid);
            try {
                request.on_started(result.pid);
            } catch (...) {
                refused = std::current_exception();
            }
        }
        if (refused) {
            // A child the caller could not account for does not run on, and never saw its input.
            in.ours.reset();
            SetEvent(events.done[0].get());
            kill_tree();
        } else if (result.error.empty()) {
            try {
                start_writer();
            } catch (const std::exception& e) {
                pumps_failed(e);
            }
        }
        if (!refused && result.error.empty()) {
            const DWORD budget = timeout_ms(request.timeout_seconds);
            const ULONGLONG spent = GetTickCount64() - started_at;
            const DWORD left = spent >= budget ? 0 : static_cast<DWORD>(budget - spent);
            if (WaitForSingleObject(process.get(), left) != WAIT_OBJECT_0) {
                result.timed_out = true;
                kill_tree();
            }
        }
        DWORD code = 0;
        if (GetExitCodeProcess(process.get(), &code)) result.exit_code = static_cast<int>(code);
        // What the child wrote is still in the pipes; a process it left behind may hold them
        // open for longer, and is not waited for past the grace time.
        HANDLE waits[] = {events.done[0].get(), events.done[1].get(), events.done[2].get()};
        if (result.error.empty()) WaitForMultipleObjects(3, waits, TRUE, OUTPUT_GRACE_MS);
        SetEvent(events.stop.get());
    }
    process.reset();
    if (refused) std::rethrow_exception(refused);
    call_back(request.on_finished, result.pid, "finish");
    return result;
}

RelaunchResult Win32Processes::relaunch_elevated(const std::string& executable, const std::vector<std::string>& arguments,
                                                 const std::string& working_directory) {
    auto exe = to_wide(executable);
    if (!exe || !path::is_windows_absolute(executable)) return {RelaunchStatus::failed, ERROR_INVALID_PARAMETER};
    std::vector<std::wstring> wide_arguments;
    for (const auto& arg : arguments) {
        auto w = to_wide(arg);
        if (!w) return {RelaunchStatus::failed, ERROR_INVALID_PARAMETER};
        wide_arguments.push_back(std::move(*w));
    }
    std::optional<std::wstring> directory;
    if (!working_directory.empty()) {
        directory = to_wide(working_directory);
        if (!directory) return {RelaunchStatus::failed, ERROR_INVALID_PARAMETER};
    }
    const std::wstring parameters = join_arguments(wide_arguments);
    if (parameters.size() >= MAX_COMMAND_LINE) return {RelaunchStatus::failed, ERROR_FILENAME_EXCED_RANGE};
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = exe->c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = directory ? directory->c_str() : nullptr;
    info.nShow = SW_SHOWNORMAL;
    BOOL ok = FALSE;
    DWORD error = 0;
    {
        ComScope com;
        ok = ShellExecuteExW(&info);
        error = GetLastError();
    }
    const auto instance = reinterpret_cast<INT_PTR>(info.hInstApp);
    if (ok && instance > 32) return {RelaunchStatus::accepted, 0};
    if (!ok && error == ERROR_CANCELLED) return {RelaunchStatus::refused, ERROR_CANCELLED};
    // Without a result above 32 the start did not happen, whatever the call said.
    const DWORD code = !ok ? error : static_cast<DWORD>(instance);
    logging::get("velqora.platform")->warn("elevated start of {} failed: {}", path::file_name(executable),
                                           error_text(code));
    return {RelaunchStatus::failed, code == 0 ? ERROR_GEN_FAILURE : code};
}

TerminateOutcome Win32Processes::terminate(std::uint32_t pid, std::uint64_t creation_time, double wait_seconds) {
    if (pid == 0) return TerminateOutcome::gone;
    Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_PARAMETER) return TerminateOutcome::gone;
        return error == ERROR_ACCESS_DENIED ? TerminateOutcome::access_denied : TerminateOutcome::failed;
    }
    // The handle pins the process: the id cannot pass to another one while it is open, so the
    // creation time checked here is the one of the process that is ended.
    if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return TerminateOutcome::gone;
    const auto created = creation_time_of(process.get());
    if (!created) return TerminateOutcome::failed;
    if (*created != creation_time) return TerminateOutcome::other_process;
    if (!TerminateProcess(process.get(), 1)) {
        const DWORD error = GetLastError();
        if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return TerminateOutcome::gone;
        return error == ERROR_ACCESS_DENIED ? TerminateOutcome::access_denied : TerminateOutcome::failed;
    }
    switch (WaitForSingleObject(process.get(), timeout_ms(wait_seconds))) {
        case WAIT_OBJECT_0: return TerminateOutcome::ended;
        case WAIT_TIMEOUT: return TerminateOutcome::still_running;
        default: return TerminateOutcome::failed;
    }
}

namespace {

class Win32Launched final : public Launched {
public:
    Win32Launched(HANDLE process, std::uint32_t pid) : process_(process), pid_(pid) {}
    std::uint32_t pid() const override { return pid_; }
    bool exited() override { return WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT; }

private:
    Handle process_;
    std::uint32_t pid_;
};

}  // namespace

std::unique_ptr<Launched> Win32Processes::launch(const std::string& executable, const std::vector<std::string>& arguments,
                                                 const std::string& working_directory) {
    const auto program = to_wide(executable);
    if (!program || !path::is_windows_absolute(executable) || program->find(L'"') != std::wstring::npos) return nullptr;
    std::vector<std::wstring> wide_arguments;
    for (const auto& arg : arguments) {
        auto w = to_wide(arg);
        if (!w) return nullptr;
        wide_arguments.push_back(std::move(*w));
    }
    std::optional<std::wstring> directory;
    if (!working_directory.empty()) {
        directory = to_wide(working_directory);
        if (!directory) return nullptr;
    }
    std::wstring command_line = build_command_line(*program, wide_arguments);
    if (command_line.size() >= MAX_COMMAND_LINE) return nullptr;
    PROCESS_INFORMATION pi{};
    {
        std::lock_guard lock(spawn_lock());
        // The null device for all three streams, and no other handle of ours in the child.
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                       OPEN_EXISTING, 0, nullptr));
        if (!null_device) return nullptr;
        HANDLE inherited[] = {null_device.get()};
        AttributeList attributes(inherited, 1);
        if (!attributes.get()) return nullptr;
        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof(si);
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = null_device.get();
        si.StartupInfo.hStdOutput = null_device.get();
        si.StartupInfo.hStdError = null_device.get();
        si.lpAttributeList = attributes.get();
        const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
        if (!CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                            directory ? directory->c_str() : nullptr, &si.StartupInfo, &pi)) {
            return nullptr;
        }
    }
    CloseHandle(pi.hThread);
    return std::make_unique<Win32Launched>(pi.hProcess, pi.dwProcessId);
}

}  // namespace velqora::platform::win32
