#pragma once
// The browser the program starts to show its window, as the host system provides it: finding
// one, whether there is a desktop to open it on, and the started process itself. Which browser
// and which arguments are decided in ui/web_host; POSIX and Win32 implementations in host/posix
// and host/win32.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velqora::browser {

// The program's file name in lower case without ".exe" ("msedge" for "C:\...\MSEDGE.EXE").
std::string program_stem(std::string_view program);

// The command that opens an address in the desktop's default browser ("xdg-open"); POSIX hosts.
const char* default_opener();

// A program on PATH (host lookup); nothing when not found, and always nothing on a host that
// takes its browser only from the system.
std::optional<std::string> find_on_path(const std::string& name);

// Whether this host takes the window's browser only from the system (system_browser) and reads
// VELQORA_BROWSER only as "none": true on Windows, where the program runs elevated while an
// unelevated process of the same user can set that variable (HKCU\Environment) and write to the
// folders on the search path, the current folder and, for a program unpacked among the user's
// files, the program's own folder.
bool system_browser_only();
// The browser the system itself names, by absolute path: on Windows Microsoft Edge at its
// registered application path (HKLM "App Paths\msedge.exe", 64-bit then 32-bit view), else in
// its folder under the Program Files folders the system gives (known folders), in both cases a
// plain file named msedge.exe (not a folder, link or other reparse point). Nothing elsewhere.
std::optional<std::string> system_browser();
// Whether this desktop has a display to open a window on.
bool desktop_available();
bool running_as_root();
// The default background of an embedded web view ("AARRGGBB"), which the WebView2 runtime reads
// from the process environment on Windows; nothing elsewhere.
void set_web_view_background(const std::string& argb);

// A started browser process, as the system holds it. Not thread-safe by itself: the owner runs
// wait() on one thread and the rest on another, and releases only after wait() returned.
class Child {
public:
    // Starts `program` with `args` (no shell; no console window; output discarded; on POSIX in
    // its own process group, so that a Ctrl+C in our terminal reaches only this program, which
    // then closes the browser in order). Fails with std::runtime_error.
    static std::unique_ptr<Child> start(const std::string& program, const std::vector<std::string>& args);
    virtual ~Child() = default;
    // Blocks until the process ended, without giving up its id, so that a stop() racing with
    // the end never reaches another process that got the same id.
    virtual void wait() = 0;
    // Gives up the ended process's id (reaps it); only after wait() returned.
    virtual void release() = 0;
    // Asks it to end (SIGTERM; Windows has no polite end for it and ends it at once).
    virtual void stop() = 0;
    // Ends it by force.
    virtual void kill() = 0;
    // Minimises the visible windows of the process; false when it has none or this host cannot
    // (can_minimise).
    virtual bool minimise() { return false; }
};

// Whether this host can minimise the windows of a browser it started (Windows: by its process).
bool can_minimise();

}  // namespace velqora::browser
