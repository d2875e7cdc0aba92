#pragma once
// The few things the entry asks of the host system directly, before (or instead of) the
// platform layer: message boxes, the version of Windows the process was given, the arguments.
// POSIX and Win32 implementations in host/posix and host/win32.
#include <string>
#include <vector>

namespace velqora::entry_os {

enum class BoxKind { info, error };

// A plain OK box (with the error icon for BoxKind::error). Elsewhere than on Windows there are
// no boxes: the text goes to standard error when `fallback_to_stderr` is set.
void message_box(BoxKind kind, const std::string& title, const std::string& text, bool fallback_to_stderr);
// Whether message_box shows a box on this host (Windows).
bool has_message_boxes();

struct OsVersion {
    bool windows = false;
    // What the system reports to the process (compatibility modes and the manifest alter it).
    unsigned major = 0, minor = 0, build = 0;
    // The version of the system's kernel library, which compatibility modes do not alter.
    std::string real_version;
    // The name of the system this runs on ("win32", "linux", ...).
    std::string platform_name;
};
OsVersion os_version();

// Windows: a GUI-subsystem program has no console of its own. Standard streams its parent handed
// over (files, pipes) stay as they are; the others go to the console of the parent process (a
// terminal, iniciar_console.bat) when it has one, so that the help, the version and the start-up
// report print there. When neither exists the process has no standard error, and the entry shows
// its message boxes instead. Elsewhere nothing changes. Called first, before anything writes.
void connect_standard_streams();

// The process's arguments without the program name, in UTF-8 (on Windows from the wide command
// line, not the ANSI code page).
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace velqora::entry_os
