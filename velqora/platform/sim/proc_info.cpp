/*
 * Reads a process's state out of the text files and links under /proc and reshapes it into
 * Windows-style records. The three queries all go through one parser for /proc/<pid>/stat, and a
 * process whose stat cannot be parsed is reported as absent or left out. The separate reads are
 * not one snapshot, so a process may end between them; details that could not be read then stay at
 * their defaults. Creation times are the kernel's start ticks added to the boot time and shifted
 * to the FILETIME epoch.
 */
#include "velqora/platform/sim/proc_info.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

// The span from 1601-01-01 to 1970-01-01 in 100-ns steps, added to Unix times to make them
// FILETIMEs.
constexpr std::uint64_t UNIX_EPOCH_AS_FILETIME = 116444736000000000ull;

// Scans /proc/stat word by word until "btime" and takes the number after it, in seconds since
// 1970. The static keeps the first answer for this program's life, so one process gets the same
// creation time on repeated calls. Without a btime entry the result is 0.
std::uint64_t boot_time_seconds() {
    static const std::uint64_t value = [] {
        std::ifstream in("/proc/stat");
        std::string word;
        while (in >> word) {
            if (word == "btime") {
                std::uint64_t t = 0;
                in >> t;
                return t;
            }
        }
        return std::uint64_t{0};
    }();
    return value;
}

// Reads up to a cap instead of asking for the size, because /proc files report a size of 0. Longer
// content is cut at max_bytes, and a file that cannot be opened looks the same as an empty one.
std::string read_small(const std::string& path, std::size_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string out(max_bytes, '\0');
    in.read(out.data(), static_cast<std::streamsize>(max_bytes));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// The fields of /proc/<pid>/stat after the name: f[0] is the state (field 3 of the file).
std::optional<std::vector<std::string>> stat_fields(std::uint32_t pid) {
    const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat", 4096);
    // The name between the parentheses may hold spaces and parentheses itself: fields resume
    // after the last ')'.
    const auto close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::vector<std::string> f;
    while (fields >> field) f.push_back(field);
    // Entry f[i] is field i + 3 of the file. The highest index the callers use is 21 (field 24),
    // so 22 entries make their indexing valid.
    if (f.size() < 22) return std::nullopt;
    return f;
}

}  // namespace

std::uint64_t filetime_from_start_ticks(std::uint64_t start_ticks) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    const std::uint64_t ticks = hz > 0 ? static_cast<std::uint64_t>(hz) : 100;
    // Whole seconds and leftover ticks are scaled separately, which keeps the products small and
    // the fraction intact. At 100 ticks a second, 12345 ticks give 123 * 10000000 + 45 * 10000000
    // / 100 = 1234500000.
    const std::uint64_t since_boot_100ns = start_ticks / ticks * 10000000ull + (start_ticks % ticks) * 10000000ull / ticks;
    return UNIX_EPOCH_AS_FILETIME + boot_time_seconds() * 10000000ull + since_boot_100ns;
}

std::uint64_t filetime_from_unix_ns(std::int64_t unix_ns) {
    // A time before 1970 works through unsigned wraparound: -100 ns becomes -1, and adding it
    // gives the epoch less one step.
    return UNIX_EPOCH_AS_FILETIME + static_cast<std::uint64_t>(unix_ns / 100);
}

std::optional<HostProcess> host_process(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    const auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    const std::vector<std::string>& f = *fields;
    // ppid is field 4, starttime field 22.
    HostProcess p;
    p.pid = pid;
    try {
        p.parent = static_cast<std::uint32_t>(std::stoul(f[1]));
        p.creation_time = filetime_from_start_ticks(std::stoull(f[19]));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::vector<char> link(4096);
    // readlink writes no terminator, so the returned length sets the end of the text. The buffer
    // can serve again for the cwd link because assign copies the characters.
    const ssize_t n = ::readlink((base + "/exe").c_str(), link.data(), link.size() - 1);
    if (n > 0) p.executable.assign(link.data(), static_cast<std::size_t>(n));
    const ssize_t cwd = ::readlink((base + "/cwd").c_str(), link.data(), link.size() - 1);
    if (cwd > 0) p.working_directory.assign(link.data(), static_cast<std::size_t>(cwd));
    const std::string raw = read_small(base + "/cmdline", 64 * 1024);
    std::vector<std::string> argv;
    std::size_t start = 0;
    // Arguments are separated by NUL, and an empty one is kept: "a\0\0b\0" gives "a", "" and "b".
    // Text without a closing NUL, as when the cap cuts it, becomes the last argument.
    while (start < raw.size()) {
        const auto nul = raw.find('\0', start);
        argv.push_back(raw.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    p.command_line = windows_command_line(argv);
    struct stat st {};
    if (::stat(base.c_str(), &st) == 0) p.uid = st.st_uid;
    return p;
}

std::optional<HostCounters> host_counters(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    const auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    const std::vector<std::string>& f = *fields;
    const long hz = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    HostCounters c;
    c.zombie = f[0] == "Z";
    try {
        // utime and stime are fields 14 and 15, rss (pages) field 24.
        c.cpu_seconds = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(hz > 0 ? hz : 100);
        c.rss = std::stoull(f[21]) * static_cast<std::uint64_t>(page > 0 ? page : 4096);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::istringstream io(read_small("/proc/" + std::to_string(pid) + "/io", 4096));
    std::string name;
    std::uint64_t value = 0;
    std::optional<std::uint64_t> read, written;
    // The file holds "name: value" pairs. A file that cannot be read yields no pairs, so io_bytes
    // stays unset and differs from a true count of 0.
    while (io >> name >> value) {
        if (name == "rchar:") read = value;
        if (name == "wchar:") written = value;
    }
    if (read && written) c.io_bytes = *read + *written;
    return c;
}

// Records each process under its parent first, then walks breadth-first from root, so nearer
// generations fill the limit first. If 10 has children 11 and 12, and 11 has child 13, a limit of
// 2 returns only 11 and 12.
std::vector<std::uint32_t> host_descendants(std::uint32_t root, std::size_t max_count) {
    std::multimap<std::uint32_t, std::uint32_t> children;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::uint32_t pid = 0;
            try {
                pid = static_cast<std::uint32_t>(std::stoul(name));
            } catch (const std::exception&) {
                continue;
            }
            const auto f = stat_fields(pid);
            // The process may have ended since the directory entry was read.
            if (!f) continue;
            try {
                children.emplace(static_cast<std::uint32_t>(std::stoul((*f)[1])), pid);
            } catch (const std::exception&) {
            }
        }
        ::closedir(dir);
    }
    std::vector<std::uint32_t> out;
    std::deque<std::uint32_t> next = {root};
    while (!next.empty() && out.size() < max_count) {
        const std::uint32_t parent = next.front();
        next.pop_front();
        const auto [from, to] = children.equal_range(parent);
        for (auto it = from; it != to && out.size() < max_count; ++it) {
            // Each pid is recorded under one parent, so a loop reachable from root must pass
            // through root. Skipping root here therefore keeps the walk from going round, and
            // keeps root out of its own descendants.
            if (it->second == root) continue;
            out.push_back(it->second);
            next.push_back(it->second);
        }
    }
    return out;
}

}  // namespace velqora::platform::sim
