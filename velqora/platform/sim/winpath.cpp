/*
 * Maps the Windows or host paths given to a simulated machine to a host path to open and a key
 * that is equal for two spellings of one entry. PathMapper::map sends a Windows path through
 * parse_windows_path, which yields a drive and cleaned parts, then through resolve, which looks up
 * each part's spelling on disk. A host path is only normalised as text, and host_key brings one
 * inside a drive folder to the form windows_key gives. Malformed Windows paths end in FsError with
 * invalid_path.
 */
#include "velqora/platform/sim/winpath.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool reserved_device_name(std::string_view name) {
    // The part before the first dot names a device whatever the extension ("NUL.txt").
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::array<const char*, 4> PLAIN = {"CON", "PRN", "AUX", "NUL"};
    for (const char* r : PLAIN) {
        if (base == r) return true;
    }
    // COM1 to COM9 and LPT1 to LPT9 match; COM0 fails the digit test and COM10 the length test, so
    // both pass as ordinary names.
    if (base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '1' &&
        base[3] <= '9') {
        return true;
    }
    return false;
}

std::string clean_component(std::string_view raw, std::string_view whole) {
    // Must come before the trimming of dots, which would leave nothing of either and reject it as
    // an empty name.
    if (raw == "." || raw == "..") return std::string(raw);
    std::string part(raw);
    for (unsigned char c : part) {
        if (c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') {
            throw FsError(FsErrc::invalid_path, std::string(whole), "character not allowed in a name");
        }
    }
    // Windows drops trailing dots and spaces from every name.
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    if (part.empty()) throw FsError(FsErrc::invalid_path, std::string(whole), "empty name");
    if (part.size() > 255) throw FsError(FsErrc::invalid_path, std::string(whole), "name too long");
    if (reserved_device_name(part)) throw FsError(FsErrc::invalid_path, std::string(whole), "reserved device name");
    return part;
}

// Works on the text alone, apart from the current directory, so links are not followed and the
// path need not exist. "/a/b/../c/" gives "/a/c"; a lone "/" is kept.
std::string lexical_absolute(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    if (p.is_relative()) p = std::filesystem::current_path() / p;
    std::string out = p.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

bool looks_like_windows_path(std::string_view p) {
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return true;
    // At least one backslash is required, so "//tmp/x" stays a host path while "\\server\share"
    // counts as Windows and is then refused by parse_windows_path for lack of a drive.
    return p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]) && p.find('\\') != std::string_view::npos;
}

WinPath parse_windows_path(std::string_view path) {
    std::string_view rest = path;
    if (rest.size() >= 4 && rest.substr(0, 4) == "\\\\?\\") rest.remove_prefix(4);
    if (rest.size() < 2 || !std::isalpha(static_cast<unsigned char>(rest[0])) || rest[1] != ':') {
        throw FsError(FsErrc::invalid_path, std::string(path), "not a path on a drive of the simulated machine");
    }
    if (rest.size() > 2 && !is_sep(rest[2])) {
        throw FsError(FsErrc::invalid_path, std::string(path), "drive-relative path");
    }
    if (rest.size() == 2) throw FsError(FsErrc::invalid_path, std::string(path), "drive-relative path");
    WinPath out;
    out.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    // The checks above leave at least a letter, a colon and a separator here.
    rest.remove_prefix(3);
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !is_sep(rest[end])) ++end;
        const auto raw = rest.substr(start, end - start);
        // Doubled and trailing separators give empty pieces, which are skipped: "C:\a\\b\" has the
        // parts "a" and "b".
        if (!raw.empty()) {
            const std::string part = clean_component(raw, path);
            if (part == "..") {
                // At the root ".." has no effect, so "C:\a\..\..\b" ends as "C:\b" and cannot
                // climb out of the drive folder.
                if (!out.parts.empty()) out.parts.pop_back();
            } else if (part != ".") {
                out.parts.push_back(part);
            }
        }
        if (end >= rest.size()) break;
        start = end + 1;
    }
    return out;
}

std::string windows_key(const WinPath& path) { return fold(windows_text(path)); }

std::string windows_text(const WinPath& path) {
    std::string out(1, path.drive);
    out += ":\\";
    for (std::size_t i = 0; i < path.parts.size(); ++i) {
        if (i) out += '\\';
        out += path.parts[i];
    }
    return out;
}

// Normalised in the same way as the host paths in map, because host_key compares the two as plain
// text prefixes.
PathMapper::PathMapper(const std::string& machine_dir) : dir_(lexical_absolute(machine_dir)) {}

std::string PathMapper::drive_dir(char drive) const {
    return dir_ + "/drive_" + static_cast<char>(std::tolower(static_cast<unsigned char>(drive)));
}

// An exact name wins, then the first entry equal without regard to case. After the first part not
// found, the rest is appended as given: with only "Windows" on disk, "C:\WINDOWS\New\x" ends in
// "drive_c/Windows/New/x", so a new file lands in the existing folder.
std::string PathMapper::resolve(const WinPath& path) const {
    std::string cur = drive_dir(path.drive);
    bool existing = true;
    for (const auto& part : path.parts) {
        const std::string candidate = cur + "/" + part;
        if (!existing) {
            cur = candidate;
            continue;
        }
        struct stat st {};
        // lstat does not follow links, so a dangling link still counts as an existing entry.
        if (::lstat(candidate.c_str(), &st) == 0) {
            cur = candidate;
            continue;
        }
        const int err = errno;
        std::string found;
        if (err == ENOENT) {
            if (DIR* d = ::opendir(cur.c_str())) {
                while (dirent* e = ::readdir(d)) {
                    const std::string_view name = e->d_name;
                    if (name == "." || name == "..") continue;
                    if (iequals(name, part)) {
                        found = name;
                        break;
                    }
                }
                ::closedir(d);
            }
        }
        if (found.empty()) {
            existing = false;
            cur = candidate;
        } else {
            cur += "/" + found;
        }
    }
    return cur;
}

std::string PathMapper::host_key(const std::string& absolute) const {
    // A host path into a drive folder names the same entry as its Windows path.
    const std::string prefix = dir_ + "/drive_";
    // The letter must end the path or be followed by "/", otherwise a folder such as "drive_cache"
    // would be taken for drive C.
    if (absolute.rfind(prefix, 0) == 0 && absolute.size() > prefix.size() &&
        std::isalpha(static_cast<unsigned char>(absolute[prefix.size()])) &&
        (absolute.size() == prefix.size() + 1 || absolute[prefix.size() + 1] == '/')) {
        std::string text(1, absolute[prefix.size()]);
        text += ":\\";
        // For the bare drive folder, prefix plus two lies one past the end, where substr would
        // throw; the limit gives an empty rest and the key of the drive's root.
        std::string rest = absolute.substr(std::min(absolute.size(), prefix.size() + 2));
        for (char& c : rest) {
            if (c == '/') c = '\\';
        }
        return fold(text + rest);
    }
    return absolute;
}

// Windows patterns skip parse_windows_path, so characters it refuses, such as "*", survive; "."
// and ".." parts stay as written too.
std::string PathMapper::pattern_key(std::string_view path) const {
    if (!looks_like_windows_path(path)) return host_key(lexical_absolute(path));
    std::string out;
    for (char c : fold(path)) {
        if (c == '/') c = '\\';
        if (c == '\\' && !out.empty() && out.back() == '\\') continue;
        out += c;
    }
    while (out.size() > 3 && out.back() == '\\') out.pop_back();
    return out;
}

PathMapper::Mapped PathMapper::map(std::string_view path) const {
    if (path.empty()) throw FsError(FsErrc::invalid_path, std::string(path), "empty path");
    if (looks_like_windows_path(path)) {
        const WinPath wp = parse_windows_path(path);
        // The key is built from the parsed path, not from the spelling on disk, so it is the same
        // before and after the entry is created.
        return Mapped{resolve(wp), windows_key(wp), true};
    }
    const std::string absolute = lexical_absolute(path);
    return Mapped{absolute, host_key(absolute), false};
}

}  // namespace velqora::platform::sim
