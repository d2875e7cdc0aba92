// Entry of the conformance program: a child mode when started by a test of this program,
// otherwise the tests.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "conformance.hpp"
#include "velqora/base/jsonutil.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "velqora/platform/win32/win32_text.hpp"
#else
#include <unistd.h>

#include <climits>
#endif

namespace velqora::conformance {

namespace {

void binary_stdio() {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

void write_out(std::FILE* f, const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

std::string read_stdin() {
    std::string all;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) all.append(buffer, n);
    return all;
}

// The arguments as the system's own splitter sees them (on Windows CommandLineToArgvW over
// the raw command line; elsewhere argv is the raw list already).
std::vector<std::string> system_split(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; list && i < count; ++i) out.push_back(platform::win32::to_utf8(list[i]));
    if (list) LocalFree(list);
    return out;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

std::string current_folder() {
#ifdef _WIN32
    wchar_t buffer[32768];
    const DWORD n = GetCurrentDirectoryW(32768, buffer);
    return platform::win32::to_utf8(std::wstring_view(buffer, n));
#else
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
#endif
}

// Written aside and renamed, so the parent never reads half of it.
void publish(platform::FileSystem& fs, const std::string& path, const std::string& text) {
    {
        auto file = fs.create_exclusive(path + ".part");
        file->write(text);
        file->sync();
        file->close();
    }
    fs.rename_noreplace(path + ".part", path);
}

// hold-mutex LOCATOR NAME HELD RELEASE: takes the mutex, says so in HELD (with this process's
// own view of its identity), and keeps it until RELEASE appears.
int hold_mutex(const std::vector<std::string>& args) {
    if (args.size() != 4) return 64;
    auto machine = open_child_platform(args[0]);
    auto opened = machine->mutexes().create(args[1]);
    if (opened.failed) return 4;
    if (opened.already_exists) return 3;
    auto& processes = machine->processes();
    Json info = Json::object();
    info["pid"] = processes.own_pid();
    info["creation_time"] = processes.own_creation_time();
    info["executable"] = processes.own_executable();
    const std::string text = info.dump();
    auto& fs = machine->fs();
    publish(fs, args[2], text);
    if (!wait_for_file(fs, args[3])) return 5;
    opened.handle.reset();
    write_out(stdout, text);
    return 0;
}

// signal-event LOCATOR NAME: sets the named event from another process; 0 when it was there.
int signal_event(const std::vector<std::string>& args) {
    if (args.size() != 2) return 64;
    auto machine = open_child_platform(args[0]);
    return machine->events().signal(args[1]) ? 0 : 3;
}

// args-hold LOCATOR RELEASE ...: stays until RELEASE appears (so that the parent can read its
// identity), then reports how the system split its whole command line.
int args_hold(int argc, char** argv, const std::vector<std::string>& args) {
    if (args.size() < 2) return 64;
    auto machine = open_child_platform(args[0]);
    if (!wait_for_file(machine->fs(), args[1])) return 5;
    Json report = Json::object();
    report["system"] = system_split(argc, argv);
    write_out(stdout, report.dump(-1, ' ', false, Json::error_handler_t::replace));
    return 0;
}

// record-args LOCATOR FILE ...: writes what the system split after FILE, and the folder it runs
// in, to FILE (for starts whose output nobody collects).
int record_args(int argc, char** argv, const std::vector<std::string>& args) {
    if (args.size() < 2) return 64;
    auto machine = open_child_platform(args[0]);
    const auto split = system_split(argc, argv);
    Json report = Json::object();
    report["system"] = split.size() >= 5 ? std::vector<std::string>(split.begin() + 5, split.end())
                                         : std::vector<std::string>();
    report["cwd"] = current_folder();
    publish(machine->fs(), args[1], report.dump(-1, ' ', false, Json::error_handler_t::replace));
    return 0;
}

// stdin-after-start LOCATOR READY REGISTERED: says it runs (READY), reads its whole input, then
// tells whether the parent had finished accounting for it (REGISTERED) before the input came.
int stdin_after_start(const std::vector<std::string>& args) {
    if (args.size() != 3) return 64;
    auto machine = open_child_platform(args[0]);
    auto& fs = machine->fs();
    publish(fs, args[1], "ready");
    const std::string in = read_stdin();
    const bool registered = fs.stat_nofollow(args[2]).exists;
    write_out(stdout, (registered ? "registered:" : "early:") + in);
    return 0;
}

}  // namespace

int run_child(int argc, char** argv) {
    binary_stdio();
    const std::string mode = argv[2];
    std::vector<std::string> args(argv + 3, argv + argc);
    if (mode == "echo-args") {
        // What the C runtime handed to main and what the system's splitter makes of the raw line.
        Json report = Json::object();
        report["argv"] = args;
        auto split = system_split(argc, argv);
        report["system"] = split.size() >= 3 ? std::vector<std::string>(split.begin() + 3, split.end())
                                             : std::vector<std::string>();
        write_out(stdout, report.dump(-1, ' ', false, Json::error_handler_t::replace));
        return 0;
    }
    if (mode == "stdio" && args.size() == 1) {
        const std::string in = read_stdin();
        write_out(stdout, in);
        write_out(stderr, "stderr:" + std::to_string(in.size()) + "\n");
        return std::atoi(args[0].c_str());
    }
    if (mode == "echo-stream") {
        // Echoes while it reads: a parent that writes everything before reading would block.
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) {
            std::fwrite(buffer, 1, n, stdout);
            std::fwrite(buffer, 1, n, stderr);
        }
        std::fflush(stdout);
        std::fflush(stderr);
        return 0;
    }
    if (mode == "flood" && args.size() == 1) {
        const std::size_t total = std::strtoull(args[0].c_str(), nullptr, 10);
        std::string chunk;
        for (std::size_t done = 0; done < total; done += chunk.size()) {
            chunk.clear();
            for (std::size_t i = done; i < total && chunk.size() < 4096; ++i) chunk += static_cast<char>('a' + i % 26);
            std::fwrite(chunk.data(), 1, chunk.size(), stdout);
            std::fwrite(chunk.data(), 1, chunk.size(), stderr);
        }
        std::fflush(stdout);
        std::fflush(stderr);
        return 0;
    }
    if (mode == "sleep" && args.size() == 1) {
        // The parent is to kill this long before it ends by itself.
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(args[0].c_str())));
        return 0;
    }
    if (mode == "cwd") {
        write_out(stdout, current_folder());
        return 0;
    }
    if (mode == "hold-mutex") return hold_mutex(args);
    if (mode == "signal-event") return signal_event(args);
    if (mode == "args-hold") return args_hold(argc, argv, args);
    if (mode == "record-args") return record_args(argc, argv, args);
    if (mode == "stdin-after-start") return stdin_after_start(args);
    write_out(stderr, "unknown child mode: " + mode + "\n");
    return 64;
}

}  // namespace velqora::conformance

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == velqora::conformance::CHILD_FLAG) {
        try {
            return velqora::conformance::run_child(argc, argv);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child failed: %s\n", e.what());
            return 70;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no machine.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    try {
        velqora::conformance::set_backend(velqora::conformance::make_backend());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot open the machine under test: %s\n", e.what());
        return 1;
    }
    const int rc = RUN_ALL_TESTS();
    velqora::conformance::set_backend(nullptr);
    return rc;
}
