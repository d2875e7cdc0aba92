/*
 * Reads what identifies a process and puts it in one form, so that a record made earlier can be
 * compared with a reading made now. Readings from the platform pass through facts_of, which
 * derives the creation time in seconds and the file name; own_identity then replaces the time with
 * the one the process reports for itself. format_created and parse_created carry that time between
 * processes as text. Unreadable facts stay empty or zero.
 */
#include "velqora/services/cleanup/process_identity.hpp"

#include "velqora/base/command_line.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "velqora/base/jsonutil.hpp"

namespace velqora::services {

namespace {

constexpr std::uint64_t UNIX_EPOCH_AS_FILETIME = 116444736000000000ull;
constexpr double FILETIME_PER_SECOND = 10'000'000.0;


ProcessFacts facts_of(const platform::ProcessIdentity& id) {
    ProcessFacts f;
    f.pid = id.pid;
    f.creation_filetime = id.creation_time;
    f.created = created_seconds(id.creation_time);
    f.exe = id.image_path;
    f.name = platform::path::file_name(id.image_path);
    f.user = id.user;
    f.user_sid = id.user_sid;
    f.working_directory = id.working_directory;
    f.command_line_read = !id.arguments.empty();
    f.arguments = split_command_line(id.arguments);
    return f;
}

}  // namespace

double created_seconds(std::uint64_t filetime) {
    if (filetime == 0) return 0.0;
    // Signed, so that a time before 1970 stays a (negative) time instead of wrapping around.
    const auto since_unix = static_cast<std::int64_t>(filetime - UNIX_EPOCH_AS_FILETIME);
    // Ticks of present dates lie above 2^53, so the double rounds them; compare such times only
    // when both sides came through this function.
    return static_cast<double>(since_unix) / FILETIME_PER_SECOND;
}

std::string format_created(double seconds) { return jsonutil::format_double(seconds); }

std::optional<double> parse_created(std::string_view text) {
    // Without the empty check, strtod would stop at the end of an empty text and give a valid 0.
    if (text.empty() || text.size() > 64) return std::nullopt;
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // "1.5x" stops before the end and is refused; "1e999" overflows to infinity and is refused
    // too.
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
    // strtod also takes leading blanks, hexadecimal and "inf"; none of them is ours.
    for (char c : copy) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
            return std::nullopt;
        }
    }
    return value;
}

std::optional<ProcessFacts> process_identity(platform::Platform& platform, std::uint32_t pid) {
    const auto id = platform.processes().identity(pid);
    if (!id) return std::nullopt;
    return facts_of(*id);
}

ProcessFacts own_identity(platform::Platform& platform) {
    auto& processes = platform.processes();
    const std::uint32_t pid = processes.own_pid();
    if (auto id = processes.identity(pid)) {
        ProcessFacts f = facts_of(*id);
        // The process's own creation time is the one it tells everybody else about.
        f.creation_filetime = processes.own_creation_time();
        f.created = created_seconds(f.creation_filetime);
        return f;
    }
    // User, SID and command line stay unread here, so complete() answers false for this result.
    ProcessFacts f;
    f.pid = pid;
    f.creation_filetime = processes.own_creation_time();
    f.created = created_seconds(f.creation_filetime);
    f.exe = processes.own_executable();
    f.name = platform::path::file_name(f.exe);
    return f;
}

std::vector<std::string> split_command_line(std::string_view line) { return command_line::split(line); }

}  // namespace velqora::services
