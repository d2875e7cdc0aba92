/*
 * Supplies the start-up services that depend on the system. There are no message boxes here, so a
 * message goes to standard error if the caller allows it and the stream is open, and is dropped
 * otherwise.
 */
#include "velqora/host/entry_os.hpp"

#include "velqora/host/host_io.hpp"

namespace velqora::entry_os {

void message_box(BoxKind kind, const std::string& title, const std::string& text, bool fallback_to_stderr) {
    (void)kind;
    if (fallback_to_stderr && host_io::has_stderr()) host_io::write_stderr(title + ": " + text + "\n");
}

bool has_message_boxes() { return false; }

void connect_standard_streams() {}

OsVersion os_version() {
    OsVersion v;
#if defined(__linux__)
    v.platform_name = "linux";
#elif defined(__APPLE__)
    v.platform_name = "darwin";
#else
    v.platform_name = "unknown";
#endif
    return v;
}

std::vector<std::string> process_arguments(int argc, char** argv) {
    std::vector<std::string> out;
    // Starts at 1 to leave out the program's own name.
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

}  // namespace velqora::entry_os
