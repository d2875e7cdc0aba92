// The program's own host layer (host/posix or host/win32) on the system the suite runs on: its
// files, the browser process it starts, the command lines and UTF-16 text it hands to Windows,
// checked against Windows' own splitter and converter under Wine, and the per-thread values of
// the runtime it is built with.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "conformance.hpp"
#include "velqora/base/command_line.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/base/thread_slot.hpp"
#include "velqora/base/unicode.hpp"
#include "velqora/host/browser.hpp"
#include "velqora/host/host_io.hpp"
#include "velqora/services/cleanup/process_identity.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "velqora/platform/win32/win32_text.hpp"
#endif

namespace velqora::conformance {
namespace {

using Args = std::vector<std::string>;

// A fresh folder of the host (not of the machine under test: on the simulated machine the two
// differ), removed afterwards.
class HostFolder : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        const auto base = std::filesystem::temp_directory_path();
        const std::string name = "velqora-host-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                 "-" + std::to_string(counter++) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = host_io::join(host_io::utf8_path(base), name);
        host_io::remove_tree(dir_);
        ASSERT_TRUE(host_io::create_directories(dir_)) << dir_;
    }
    void TearDown() override { host_io::remove_tree(dir_); }
    std::string at(const std::string& name) const { return host_io::join(dir_, name); }

    std::string dir_;
};

TEST_F(HostFolder, AppendsReadsAtOffsetsAndRefusesFolders) {
    const std::string log = at("velqora.log");
    {
        host_io::AppendFile file;
        ASSERT_TRUE(file.open(log));
        EXPECT_EQ(file.size(), 0u);
        EXPECT_TRUE(file.write("abc"));
        EXPECT_EQ(file.size(), 3u);
    }
    {
        host_io::AppendFile file;
        ASSERT_TRUE(file.open(log));
        EXPECT_EQ(file.size(), 3u) << "an existing file is appended to";
        EXPECT_TRUE(file.write("def"));
    }
    EXPECT_EQ(host_io::regular_file_size(log), 6u);
    EXPECT_TRUE(host_io::exists(log));
    EXPECT_FALSE(host_io::is_link(log));

    {
        // Closed again before the file is replaced: Windows refuses to replace an open file.
        host_io::ReadOnlyFile reader;
        ASSERT_TRUE(reader.open(log));
        EXPECT_EQ(reader.size(), 6u);
        const std::vector<std::tuple<std::uint64_t, std::size_t, std::string>> reads = {
            {0, 6, "abcdef"}, {2, 3, "cde"}, {5, 10, "f"}, {6, 4, ""}, {100, 4, ""},
        };
        for (const auto& [offset, count, expected] : reads) {
            std::string error;
            EXPECT_EQ(reader.read_at(offset, count, &error), expected) << offset << " " << count << " " << error;
        }
    }

    const std::string folder = at("folder");
    ASSERT_TRUE(host_io::create_directories(host_io::join(folder, "inner")));
    EXPECT_TRUE(host_io::is_directory(folder));
    EXPECT_FALSE(host_io::regular_file_size(folder).has_value());
    host_io::AppendFile on_folder;
    std::string error;
    EXPECT_FALSE(on_folder.open(folder, &error));
    EXPECT_FALSE(error.empty());
    host_io::ReadOnlyFile folder_reader;
    EXPECT_FALSE(folder_reader.open(folder));
    host_io::ReadOnlyFile missing;
    EXPECT_FALSE(missing.open(at("missing.bin")));

    // Replaced in one step, then gone.
    ASSERT_TRUE(host_io::write_whole_file(at("new.log"), "replacement"));
    EXPECT_TRUE(host_io::rename_replace(at("new.log"), log));
    EXPECT_EQ(host_io::regular_file_size(log), 11u);
    EXPECT_FALSE(host_io::exists(at("new.log")));
    EXPECT_TRUE(host_io::remove_file(log));
    EXPECT_FALSE(host_io::exists(log));
    EXPECT_FALSE(host_io::remove_file(log));
    EXPECT_TRUE(host_io::remove_tree(folder));
    EXPECT_FALSE(host_io::is_directory(folder));
}

TEST_F(HostFolder, APrivateFolderAndFileAreNewAndOnlyTheirOwners) {
    for (const auto who : {host_io::PrivateTo::program, host_io::PrivateTo::user}) {
        const std::string folder = at(who == host_io::PrivateTo::program ? "perfil" : "abertura");
        std::string error;
        ASSERT_TRUE(host_io::create_private_directory(folder, who, &error)) << error;
        EXPECT_TRUE(host_io::is_directory(folder));
        EXPECT_FALSE(host_io::create_private_directory(folder, who, &error)) << "one that was there is not taken";
        EXPECT_FALSE(error.empty());
        const std::string file = host_io::join(folder, "abrir-velqora.html");
        ASSERT_TRUE(host_io::write_new_private_file(file, "<!doctype html>", &error)) << error;
        EXPECT_FALSE(host_io::write_new_private_file(file, "outro", &error)) << "never written over";
        host_io::ReadOnlyFile f;
        ASSERT_TRUE(f.open(file));
        EXPECT_EQ(f.read_at(0, 100), std::optional<std::string>("<!doctype html>"));
#ifndef _WIN32
        namespace fs = std::filesystem;
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
    }
    EXPECT_FALSE(host_io::create_private_directory(at("sem-pai/perfil"), host_io::PrivateTo::program))
        << "its parent must be there";
}

TEST_F(HostFolder, NamesAndTextGoThroughTheOneConverter) {
    // Non-ASCII names reach the system as themselves and come back the same.
    const std::string name = at("a\xC3\xA7\xC3\xA3o \xE6\x97\xA5 \xF0\x9F\x98\x80.txt");
    ASSERT_TRUE(host_io::write_whole_file(name, "x"));
    bool seen = false;
    for (const auto& entry : std::filesystem::directory_iterator(host_io::native_path(dir_))) {
        seen = seen || host_io::utf8_path(entry.path()) == name;
    }
    EXPECT_TRUE(seen) << name;
    EXPECT_EQ(host_io::regular_file_size(name), 1u);
#ifdef _WIN32
    // A name Windows cannot be given exactly is refused, never created under another name.
    const std::string invalid = at("bad\xFF.log");
    host_io::AppendFile file;
    std::string error;
    EXPECT_FALSE(file.open(invalid, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(host_io::write_whole_file(invalid, "x"));
    host_io::ReadOnlyFile reader;
    EXPECT_FALSE(reader.open(invalid));
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(host_io::native_path(dir_))) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "only the valid name exists";
#endif
}

// Arguments that need every rule of the quoting.
const Args TRICKY_ARGUMENTS = {"two words", "", "say \"hi\"", "trail\\", "a\\\\\"b", "tab\there", "a\\b c\\\\",
                               "--app=http://127.0.0.1:1/launch?code=x", "a\xC3\xA7\xC3\xA3o \xE6\x97\xA5"};

TEST(HostCommandLine, BuiltLinesSplitBackExactly) {
    for (const std::string program : {"C:\\Program Files\\Velqora\\Velqora.exe", "C:\\x\\msedge.exe"}) {
        const std::string line = command_line::build(std::string_view(program), TRICKY_ARGUMENTS);
        Args expected = {program};
        expected.insert(expected.end(), TRICKY_ARGUMENTS.begin(), TRICKY_ARGUMENTS.end());
        EXPECT_EQ(services::split_command_line(line), expected) << line;
#ifdef _WIN32
        const auto wide = platform::win32::to_wide(line);
        ASSERT_TRUE(wide.has_value());
        int count = 0;
        wchar_t** list = CommandLineToArgvW(wide->c_str(), &count);
        ASSERT_NE(list, nullptr);
        Args system;
        for (int i = 0; i < count; ++i) system.push_back(platform::win32::to_utf8(list[i]));
        LocalFree(list);
        EXPECT_EQ(system, expected) << "CommandLineToArgvW of " << line;
#endif
    }
}

class HostBrowserChild : public Conformance {};

TEST_F(HostBrowserChild, GetsItsArgumentsExactlyAndEndsWhenAsked) {
    // The program itself stands in for a browser: it writes down how the system split its
    // command line.
    const std::string report = at("child.json");
    Args args = {CHILD_FLAG, "record-args", backend().locator(), report};
    args.insert(args.end(), TRICKY_ARGUMENTS.begin(), TRICKY_ARGUMENTS.end());
    auto child = browser::Child::start(backend().self_executable(), args);
    child->wait();
    child->release();
    ASSERT_TRUE(wait_for_file(fs(), report));
    const Json got = jsonutil::parse(fs().read_file(report, 1 << 20));
    EXPECT_EQ(got.at("system").get<Args>(), TRICKY_ARGUMENTS) << got.dump();

    // One that would wait a minute ends when asked; wait() returns once it has.
    auto slow = browser::Child::start(backend().self_executable(), {CHILD_FLAG, "sleep", "60"});
    std::atomic<bool> ended{false};
    std::thread waiter([&]() {
        slow->wait();
        ended = true;
    });
    slow->stop();
    waiter.join();
    EXPECT_TRUE(ended.load());
    slow->release();

    EXPECT_THROW(browser::Child::start(at("no-such-browser.exe"), {}), std::runtime_error);
}

#ifdef _WIN32
// The system's converter and ours recognise the same invalid input.
TEST(HostUnicode, AgreesWithTheSystemsConverter) {
    const std::vector<std::string> texts = {
        "", "Velqora", "a\xC3\xA7\xC3\xA3o", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "a\xFF" "b", "\x80", "\xC0\xAF",
        "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "x\xE2\x82", "\xF0\x9F\x98" "A", "\xF8\x88\x80\x80\x80",
    };
    for (const auto& text : texts) {
        const int in = static_cast<int>(text.size());
        std::optional<std::wstring> system;
        if (text.empty()) {
            system = std::wstring();
        } else {
            const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in, nullptr, 0);
            if (n > 0) {
                std::wstring out(static_cast<std::size_t>(n), L'\0');
                MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in, out.data(), n);
                system = out;
            }
        }
        EXPECT_EQ(unicode::utf16_from_utf8_as<wchar_t>(text), system) << testing::PrintToString(text);
        EXPECT_EQ(platform::win32::to_wide(text), system) << testing::PrintToString(text);
    }
    const std::vector<std::wstring> units = {
        L"", L"a\u00E7", std::wstring(1, wchar_t(0xD83D)) + wchar_t(0xDE00), std::wstring(L"x") + wchar_t(0xD83D),
        std::wstring(1, wchar_t(0xDE00)) + L"y", std::wstring(1, wchar_t(0xDE00)) + wchar_t(0xD83D),
    };
    for (const auto& w : units) {
        const bool paired = unicode::utf8_from_utf16_as<wchar_t>(std::wstring_view(w)).has_value();
        std::string system;
        if (!w.empty()) {
            const int n = WideCharToMultiByte(CP_UTF8, paired ? WC_ERR_INVALID_CHARS : 0, w.data(),
                                              static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
            ASSERT_GT(n, 0);
            system.resize(static_cast<std::size_t>(n));
            WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), system.data(), n, nullptr, nullptr);
        }
        EXPECT_EQ(platform::win32::to_utf8(w), system) << w.size();
        // Refused by the system's strict form exactly where ours refuses.
        const int strict = w.empty() ? 1
                                     : WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(),
                                                           static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(strict > 0, paired) << w.size();
    }
}
#endif

// What each thread's value held, as its destructor saw it when the thread ended.
struct SeenAtEnd {
    std::mutex mutex;
    std::vector<std::string> seen;
};

struct ThreadValue {
    SeenAtEnd* sink = nullptr;
    std::vector<std::string> held;
    ~ThreadValue() {
        if (!sink) return;
        std::string all;
        for (const auto& h : held) all += h + ";";
        std::lock_guard lock(sink->mutex);
        sink->seen.push_back(all);
    }
};

// A thread_local object's destructor reads freed memory under MinGW's emulated thread storage;
// a slot's value must still be whole when its thread ends, and gone before the join returns.
TEST(HostThreadValues, EachThreadsValueIsItsOwnAndEndsWholeWithItsThread) {
    static ThreadSlot<ThreadValue> slot;
    SeenAtEnd sink;
    EXPECT_EQ(slot.find(), nullptr);
    std::vector<std::string> expected;
    for (int round = 0; round < 4; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            const std::string id = std::to_string(round) + "-" + std::to_string(i);
            // Longer than any inline buffer: the strings live on the heap.
            const std::string first = "thread " + id + " " + std::string(64, 'a');
            const std::string second = std::string(200, 'b') + id;
            expected.push_back(first + ";" + second + ";");
            threads.emplace_back([&sink, first, second]() {
                ThreadValue* before = slot.find();
                ThreadValue& mine = slot.get();
                mine.sink = &sink;
                mine.held = {first};
                // A second use finds the same value.
                slot.get().held.push_back(second);
                if (before != nullptr || slot.find() != &mine) mine.held = {"shared or remade"};
            });
        }
        for (auto& t : threads) t.join();
        std::lock_guard lock(sink.mutex);
        EXPECT_EQ(sink.seen.size(), expected.size()) << "a value outlived the join of its thread";
    }
    std::lock_guard lock(sink.mutex);
    std::sort(expected.begin(), expected.end());
    std::sort(sink.seen.begin(), sink.seen.end());
    EXPECT_EQ(sink.seen, expected);
    // The values of the other threads never were this one's.
    EXPECT_EQ(slot.find(), nullptr);
}

}  // namespace
}  // namespace velqora::conformance
