#include "velqora/platform/sim/proc_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

constexpr std::uint64_t UNIX_EPOCH_AS_FILETIME = 116444736000000000ull;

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

std::string read_small(const std::string& path, std::size_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string out(max_bytes, '\0');
    in.read(out.data(), static_cast<std::streamsize>(max_bytes));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

}  // namespace

std::uint64_t filetime_from_start_ticks(std::uint64_t start_ticks) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    const std::uint64_t ticks = hz > 0 ? static_cast<std::uint64_t>(hz) : 100;
    const std::uint64_t since_boot_100ns = start_ticks / ticks * 10000000ull + (start_ticks % ticks) * 10000000ull / ticks;
    return UNIX_EPOCH_AS_FILETIME + boot_time_seconds() * 10000000ull + since_boot_100ns;
}

std::uint64_t filetime_from_unix_ns(std::int64_t unix_ns) {
    return UNIX_EPOCH_AS_FILETIME + static_cast<std::uint64_t>(unix_ns / 100);
}

std::optional<HostProcess> host_process(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = read_small(base + "/stat", 4096);
    if (stat.empty()) return std::nullopt;
    // The name between the parentheses may hold spaces and parentheses itself: fields resume
    // after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::vector<std::string> f;
    while (fields >> field) f.push_back(field);
    // f[0] is the state (field 3); ppid is field 4, starttime field 22.
    if (f.size() < 20) return std::nullopt;
    HostProcess p;
    p.pid = pid;
    try {
        p.parent = static_cast<std::uint32_t>(std::stoul(f[1]));
        p.creation_time = filetime_from_start_ticks(std::stoull(f[19]));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::vector<char> link(4096);
    const ssize_t n = ::readlink((base + "/exe").c_str(), link.data(), link.size() - 1);
    if (n > 0) p.executable.assign(link.data(), static_cast<std::size_t>(n));
    const std::string raw = read_small(base + "/cmdline", 64 * 1024);
    std::vector<std::string> argv;
    std::size_t start = 0;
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

}  // namespace velqora::platform::sim
