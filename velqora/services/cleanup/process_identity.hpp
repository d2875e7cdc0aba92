#pragma once
// The identity of a process: what tells it apart from a later process that reuses its id. One
// reading for everyone who records a process and later checks it again (the helper tracking,
// the crash watcher, the session records), so that both sides always compare like with like.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/platform/platform.hpp"

namespace velqora::services {

struct ProcessFacts {
    std::uint32_t pid = 0;
    std::uint64_t creation_filetime = 0;  // as the system gives it; 0 when unreadable
    double created = 0.0;                 // seconds since the Unix epoch; 0.0 when unreadable
    std::string name;                     // file name of the executable
    std::string exe;                      // full path of the executable; empty when unreadable
    std::string user;                     // DOMAIN\user; empty when unreadable
    std::string user_sid;                 // the token user's SID; empty when unreadable
    std::string working_directory;        // its current folder; empty when unreadable
    std::vector<std::string> arguments;   // the command line as CommandLineToArgvW splits it
    bool command_line_read = false;       // false: the command line could not be read

    // Every fact could be read.
    bool complete() const { return created > 0.0 && !exe.empty() && !user.empty() && command_line_read; }
};

// The process with that id now; nothing when there is none. Facts the system keeps from us stay
// empty (see complete()).
std::optional<ProcessFacts> process_identity(platform::Platform& platform, std::uint32_t pid);

// This process.
ProcessFacts own_identity(platform::Platform& platform);

// Seconds since the Unix epoch of a FILETIME (100 ns since 1601-01-01 UTC); 0.0 for 0.
double created_seconds(std::uint64_t filetime);

// A creation time as decimal text that reads back as exactly the same number (shortest
// round-trip digits), for command lines and file names shared between processes.
std::string format_created(double seconds);
// Reads such a text back; nothing unless the whole text is one finite number.
std::optional<double> parse_created(std::string_view text);

// Splits a command line exactly as CommandLineToArgvW does: the program name ends at the next
// space or tab, or, when it starts with a quote, at the next quote (no escapes); the arguments
// follow the backslash and quote rules (2n backslashes and a quote: n backslashes and the quote
// toggles quoting; 2n+1: n backslashes and a literal quote; inside quotes every third quote of a
// run is literal). An empty line gives no arguments.
std::vector<std::string> split_command_line(std::string_view command_line);

}  // namespace velqora::services
