#include "velqora/host/paths.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "velqora/platform/filesystem.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace velqora::paths {

namespace {

std::string join(const std::string& base, const std::string& name) {
#ifdef _WIN32
    if (base.empty()) return name;
    std::string out = base;
    if (out.back() != '\\' && out.back() != '/') out += '\\';
    return out + name;
#else
    return platform::path::join(base, name);
#endif
}

std::optional<std::string> non_empty(const platform::Environment& env, const char* name) {
    auto v = env.get(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

std::string home_dir(const platform::Environment& env) {
#ifdef _WIN32
    if (auto profile = non_empty(env, "USERPROFILE")) return *profile;
    auto drive = non_empty(env, "HOMEDRIVE");
    auto path = non_empty(env, "HOMEPATH");
    if (drive && path) return *drive + *path;
    throw std::runtime_error("no home folder: USERPROFILE is not set");
#else
    if (auto home = non_empty(env, "HOME")) return *home;
    // Same fallback as the shell: the account database.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir) {
        return found->pw_dir;
    }
    throw std::runtime_error("no home folder: HOME is not set");
#endif
}

#ifdef _WIN32
std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}
#endif

// The running executable's full path on the host.
std::filesystem::path executable_path() {
#ifdef _WIN32
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
#else
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
#endif
}

std::string to_utf8(const std::filesystem::path& p) {
#ifdef _WIN32
    return narrow(p.wstring());
#else
    return p.string();
#endif
}

bool has_installation_data(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::is_directory(dir / "frontend", ec) || std::filesystem::is_directory(dir / "assets", ec);
}

// This file's checkout, for development builds run from build/<preset>/ where the installation
// data has not been copied beside the executable. __FILE__ is "<checkout>/velqora/host/paths.cpp".
std::filesystem::path source_dir() {
    const std::filesystem::path self(__FILE__);
    if (!self.is_absolute()) return {};
    return self.parent_path().parent_path().parent_path();
}

std::string find_program_dir() {
    const auto exe_dir = executable_path().parent_path();
    if (!exe_dir.empty() && has_installation_data(exe_dir)) return to_utf8(exe_dir);
    const auto src = source_dir();
    if (!src.empty() && has_installation_data(src)) return to_utf8(src);
    return to_utf8(exe_dir);
}

}  // namespace

std::string data_dir(const platform::Environment& env) {
    if (auto explicit_dir = non_empty(env, "VELQORA_DATA_DIR")) return *explicit_dir;
#ifdef _WIN32
    if (auto local = non_empty(env, "LOCALAPPDATA")) return join(*local, "Velqora");
    return join(join(join(home_dir(env), "AppData"), "Local"), "Velqora");
#else
    if (auto xdg = non_empty(env, "XDG_DATA_HOME")) return join(*xdg, "Velqora");
    return join(join(join(home_dir(env), ".local"), "share"), "Velqora");
#endif
}

std::string logs_dir(const platform::Environment& env) { return join(data_dir(env), "logs"); }
std::string settings_path(const platform::Environment& env) { return join(data_dir(env), "settings.json"); }
std::string user_catalog_path(const platform::Environment& env) { return join(data_dir(env), "games.json"); }

std::string program_dir() {
    // The executable does not move while it runs: look once.
    static const std::string dir = find_program_dir();
    return dir;
}

std::string assets_dir() { return join(program_dir(), "assets"); }
std::string frontend_dir() { return join(program_dir(), "frontend"); }
std::string tools_dir() { return join(program_dir(), "tools"); }

}  // namespace velqora::paths
