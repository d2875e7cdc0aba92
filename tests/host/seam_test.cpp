// The seam between the portable program and Windows: only the Win32 halves of the host layer
// (host/win32/, host/<module>/win32/) and of the platform layer (platform/win32/) include a
// Windows SDK header or test _WIN32; everything else under velqora/ and the entry files at the
// top of the tree is the same code on every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The Windows SDK's headers (and the C runtime's Windows-only ones), by name or by family.
bool windows_header(std::string name) {
    // Includes of <Windows.h> and <windows.h> must count alike. The lambda takes unsigned char
    // because tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Lets an include written as wrl\client.h meet the folder rule below, which knows only forward
    // slashes.
    std::replace(name.begin(), name.end(), '\\', '/');
    // Compiled once, as the walk asks about many includes. The pattern is lowercase and has to
    // cover the whole name: processthreadsapi.h fits "[a-z]+api", while cxxabi.h fits nothing.
    static const std::regex family(
        "(win[a-z0-9_]*|ws2[a-z0-9_]*|d3d[a-z0-9_]*|dxgi[a-z0-9_]*|dxva[a-z0-9_]*|shl[a-z0-9_]*|shell[a-z0-9_]*|"
        "shobj[a-z0-9_]*|ole[a-z0-9_]*|obj(base|idl|array)|comdef|comutil|combaseapi|unknwn|propidl|propkey|"
        "propvarutil|knownfolders|initguid|powrprof|tlhelp32|psapi|dbghelp|userenv|sddl|aclapi|accctrl|lm[a-z]*|"
        "iphlpapi|iptypes|netioapi|icmpapi|mswsock|mmsystem|mmdeviceapi|audioclient|bcrypt|ncrypt|wincrypt|"
        "dwmapi|uxtheme|commctrl|commdlg|setupapi|cfgmgr32|devguid|wbem[a-z]*|taskschd|mstask|versionhelpers|"
        "[a-z]+api|ntdef|ntstatus|ntsecapi|evntprov|evntrace|tdh|tchar|direct|conio|io|shtypes|dwrite[a-z0-9_]*|"
        "d2d1[a-z0-9_]*|uiautomation[a-z]*|webview2[a-z]*|sapi|msi|msiquery|wtsapi32|srrestoreptapi|"
        "physicalmonitorenumerationapi|highlevelmonitorconfigurationapi|lowlevelmonitorconfigurationapi|"
        "sensorsapi|portabledeviceapi|ntddk|wdm|guiddef|rpc[a-z]*|midles|strsafe|dbt|hidsdi|hidusage|devpkey)\\.h");
    // A full match, not a search: "velqora/ui/window_shape.hpp" passes because of its folder and
    // its .hpp ending, whereas a bare "window.h" would count as a Windows header.
    if (std::regex_match(name, family)) return true;
    // Folders of the SDK: wrl/client.h, winrt/..., um/..., shared/...
    return std::regex_match(name, std::regex("(wrl|winrt|um|shared|km)/.*"));
}

// The macros that tell a Windows build (or its compilers) apart.
bool tests_windows(const std::string& line) {
    // The word boundaries treat an underscore as part of the name, so WIN32_LEAN_AND_MEAN is no
    // hit. Lowercase win32 in a path does not match either.
    static const std::regex macro("\\b(_WIN32|_WIN64|WIN32|WIN64|__WIN32__|__MINGW32__|__MINGW64__|_MSC_VER|__CYGWIN__|"
                                  "_WINDOWS)\\b");
    // Searches the whole line, comments included, so "#endif  // _WIN32" is an offence as well.
    return std::regex_search(line, macro);
}

// What is wrong with one file's text: "line N: ..." per offence.
std::vector<std::string> offences(const std::string& text) {
    // Anchored to the start of the line, so an include that is commented out is not seen. Group 1
    // is the name without its brackets or quotes.
    static const std::regex include("^\\s*#\\s*include\\s*[<\"]([^>\"]+)[>\"]");
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // Cheap looks first: the expressions only see the lines that may matter.
        std::smatch m;
        // The order of the tests matters: m is filled only once regex_search succeeds, and its
        // groups point into line, so they must be read before the next getline.
        if (line.find("include") != std::string::npos && std::regex_search(line, m, include) &&
            windows_header(m[1].str())) {
            out.push_back("line " + std::to_string(number) + ": includes " + m[1].str());
        }
        // These substrings cover every macro in tests_windows. A macro added there needs a
        // matching substring here, or its lines never reach the expression.
        const bool suspect = line.find("WIN") != std::string::npos || line.find("_MSC_VER") != std::string::npos ||
                             line.find("MINGW") != std::string::npos || line.find("CYGWIN") != std::string::npos;
        if (suspect && tests_windows(line)) out.push_back("line " + std::to_string(number) + ": " + line);
    }
    return out;
}

// Paths relative to the checkout, with forward slashes.
bool may_touch_windows(const std::string& path) {
    // The middle part allows exactly one folder between host and win32:
    // velqora/host/browser/win32/launch.cpp fits, a deeper win32 folder does not.
    static const std::regex allowed("velqora/(platform/win32|host/win32|host/[^/]+/win32)/.*");
    return std::regex_match(path, allowed);
}

// The extension is compared with its dot and its case, so a kind missing from this list is left
// out of the walk.
bool source_file(const fs::path& p) {
    static const std::vector<std::string> kinds = {".cpp", ".hpp", ".h", ".cc", ".hh", ".inc", ".ipp", ".c"};
    return std::find(kinds.begin(), kinds.end(), p.extension().string()) != kinds.end();
}

std::string read(const fs::path& p) {
    // Binary mode keeps the bytes as stored. A carriage return left at a line's end does not
    // disturb either expression.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Proves the recogniser on known lines first; the walk below would also pass if offences never
// found anything.
TEST(HostSeam, RecognisesWindowsHeadersAndBuildTests) {
    struct Case {
        const char* text;
        bool offends;
    };
    const std::vector<Case> cases = {
        {"#include <windows.h>", true},
        {"#include <Windows.h>", true},
        {"  #  include <winsock2.h>", true},
        {"#include \"shlobj.h\"", true},
        {"#include <shellapi.h>", true},
        {"#include <winternl.h>", true},
        {"#include <objbase.h>", true},
        {"#include <wincrypt.h>", true},
        {"#include <winhttp.h>", true},
        {"#include <dxgi1_6.h>", true},
        {"#include <powrprof.h>", true},
        {"#include <tlhelp32.h>", true},
        {"#include <ws2tcpip.h>", true},
        {"#include <processthreadsapi.h>", true},
        {"#include <wrl/client.h>", true},
        {"#include <io.h>", true},
        {"#ifdef _WIN32", true},
        {"#if defined(_WIN64) || defined(__linux__)", true},
        {"#ifndef WIN32", true},
        {"#if defined(__MINGW32__)", true},
        {"#ifdef _MSC_VER", true},
        {"#endif  // _WIN32", true},
        {"#include <sys/stat.h>", false},
        {"#include <cxxabi.h>", false},
        {"#include <openssl/evp.h>", false},
        {"#include <zlib.h>", false},
        {"#include \"velqora/ui/window_shape.hpp\"", false},
        {"#include \"velqora/platform/window.hpp\"", false},
        {"#include \"velqora/host/win32/wide.hpp\"", false},
        {"#define WIN32_LEAN_AND_MEAN", false},
        {"#if defined(__linux__)", false},
        {"// what Windows' own tools print", false},
    };
    for (const auto& c : cases) EXPECT_EQ(!offences(c.text).empty(), c.offends) << c.text;

    // The refused rows matter most: a win32 folder under services, or directly under velqora, gets
    // no exemption.
    const std::vector<std::pair<std::string, bool>> places = {
        {"velqora/platform/win32/win32_registry.cpp", true},
        {"velqora/host/win32/host_io.cpp", true},
        {"velqora/host/browser/win32/launch.cpp", true},
        {"velqora/host/posix/host_io.cpp", false},
        {"velqora/host/paths.cpp", false},
        {"velqora/platform/sim/sim_registry.cpp", false},
        {"velqora/services/shell/win32/autostart.cpp", false},
        {"velqora/win32/x.cpp", false},
        {"main.cpp", false},
    };
    for (const auto& [path, allowed] : places) EXPECT_EQ(may_touch_windows(path), allowed) << path;
}

TEST(HostSeam, NothingOutsideTheWin32FoldersTouchesWindows) {
    // VELQORA_SOURCE_DIR has to be defined by the build as the checkout's path.
    const fs::path root(VELQORA_SOURCE_DIR);
    std::vector<fs::path> files;
    // Not recursive, so tests/ stays outside the walk; this very file is full of the macros and
    // includes it looks for.
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.is_regular_file() && source_file(entry.path())) files.push_back(entry.path());
    }
    // recursive_directory_iterator throws on a missing folder; the assertion turns a wrong root
    // into a plain failure first.
    ASSERT_TRUE(fs::is_directory(root / "velqora"));
    for (const auto& entry : fs::recursive_directory_iterator(root / "velqora")) {
        if (entry.is_regular_file() && source_file(entry.path())) files.push_back(entry.path());
    }
    std::size_t checked = 0;
    std::vector<std::string> found;
    for (const auto& file : files) {
        // generic_string gives forward slashes on every host, the form may_touch_windows expects.
        const std::string relative = fs::relative(file, root).generic_string();
        if (may_touch_windows(relative)) continue;
        // Counts only files that are really scanned, after the exempt ones have been skipped.
        ++checked;
        for (const auto& offence : offences(read(file))) found.push_back(relative + " " + offence);
    }
    // The walk really saw the tree (the entry and the layers beside the Win32 folders).
    EXPECT_GT(checked, 50u);
    // Offences from all files go into one message, so a single run lists everything to be moved.
    std::string report;
    for (const auto& f : found) report += "\n  " + f;
    EXPECT_TRUE(found.empty()) << "Windows outside host/win32 and platform/win32:" << report;
}

}  // namespace
