/*
 * Works out where the program keeps its per-user data, where a start-up error report can go and
 * where the installation's files lie. The per-user functions read their variables from the
 * Environment passed in and take their conventions from a Style; the overloads without one pass
 * host_style(). Logs, settings and the user catalogue hang off data_dir, so setting
 * VELQORA_DATA_DIR moves the three together. The installation folders hang off program_dir, which
 * searches the disk once and keeps its answer.
 */
#include "velqora/host/paths.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "velqora/host/host_io.hpp"
#include "velqora/platform/filesystem.hpp"

namespace velqora::paths {

namespace {

// In the Windows style a base that already ends in either kind of slash gets no second separator,
// and an empty base gives the bare name, a relative path.
std::string join(const std::string& base, const std::string& name, Style style) {
    if (style == Style::posix) return platform::path::join(base, name);
    if (base.empty()) return name;
    std::string out = base;
    if (out.back() != '\\' && out.back() != '/') out += '\\';
    return out + name;
}

// An empty variable counts as unset, so callers fall through to their next choice. Otherwise an
// empty LOCALAPPDATA would turn the data folder into the relative path "Velqora".
std::optional<std::string> non_empty(const platform::Environment& env, const char* name) {
    auto v = env.get(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// Throws when no source names a home, so data_dir can throw too, but only after its own variables
// have given nothing.
std::string home_dir(const platform::Environment& env, Style style) {
    if (style == Style::windows) {
        if (auto profile = non_empty(env, "USERPROFILE")) return *profile;
        auto drive = non_empty(env, "HOMEDRIVE");
        auto path = non_empty(env, "HOMEPATH");
        // HOMEPATH starts with its own backslash, so the two are joined as they are: "C:" and
        // "\Users\me" give "C:\Users\me". One without the other is no use.
        if (drive && path) return *drive + *path;
        throw std::runtime_error("no home folder: USERPROFILE is not set");
    }
    if (auto home = non_empty(env, "HOME")) return *home;
    // Same fallback as the shell: the account database.
    if (auto home = account_home_dir()) return *home;
    throw std::runtime_error("no home folder: HOME is not set");
}

bool has_installation_data(const std::string& dir) {
    return host_io::is_directory(host_io::join(dir, "frontend")) || host_io::is_directory(host_io::join(dir, "assets"));
}

// The checkout this program was built from, for development builds run from build/<preset>/
// where the installation data has not been copied beside the executable. The build names it;
// __FILE__ ("<checkout>/velqora/host/paths.cpp") is the fallback, and a compiler cache that
// rewrites paths relative to its base folder leaves it relative.
std::filesystem::path source_dir() {
#ifdef VELQORA_CHECKOUT_DIR
    const std::filesystem::path checkout(VELQORA_CHECKOUT_DIR);
    if (checkout.is_absolute()) return checkout;
#endif
    const std::filesystem::path self(__FILE__);
    // A relative path would be looked up from the current folder, so the answer is empty and
    // find_program_dir skips the checkout.
    if (!self.is_absolute()) return {};
    // Three steps up from the file: host, then velqora, then the checkout.
    return self.parent_path().parent_path().parent_path();
}

// Data beside the executable wins over the checkout. With data in neither place the executable's
// folder is still the answer, so the folders built from it may not exist.
std::string find_program_dir() {
    const std::string exe_dir = host_io::utf8_path(host_io::native_path(host_io::executable_path()).parent_path());
    if (!exe_dir.empty() && has_installation_data(exe_dir)) return exe_dir;
    const std::string src = host_io::utf8_path(source_dir());
    if (!src.empty() && has_installation_data(src)) return src;
    return exe_dir;
}

}  // namespace

std::string data_dir(const platform::Environment& env, Style style) {
    // Returned with no "Velqora" added and before home_dir is reached, so it also serves an
    // account without a home.
    if (auto explicit_dir = non_empty(env, "VELQORA_DATA_DIR")) return *explicit_dir;
    if (style == Style::windows) {
        if (auto local = non_empty(env, "LOCALAPPDATA")) return join(*local, "Velqora", style);
        return join(join(join(home_dir(env, style), "AppData", style), "Local", style), "Velqora", style);
    }
    if (auto xdg = non_empty(env, "XDG_DATA_HOME")) return join(*xdg, "Velqora", style);
    return join(join(join(home_dir(env, style), ".local", style), "share", style), "Velqora", style);
}

std::string data_dir(const platform::Environment& env) { return data_dir(env, host_style()); }

std::string logs_dir(const platform::Environment& env) { return join(data_dir(env), "logs", host_style()); }
std::string settings_path(const platform::Environment& env) {
    return join(data_dir(env), "settings.json", host_style());
}
std::string user_catalog_path(const platform::Environment& env) {
    return join(data_dir(env), "games.json", host_style());
}

// Unlike data_dir, this adds no "Velqora" and reports an unknown folder by an empty string instead
// of throwing. LOCALAPPDATA is tried before the style is looked at, so it counts on POSIX as well.
std::string report_base_dir(const platform::Environment& env, Style style) {
    if (auto local = non_empty(env, "LOCALAPPDATA")) return *local;
    if (style == Style::windows) {
        if (auto profile = non_empty(env, "USERPROFILE")) return *profile;
        auto drive = non_empty(env, "HOMEDRIVE");
        auto path = non_empty(env, "HOMEPATH");
        if (drive && path) return *drive + *path;
        return {};
    }
    // Development systems keep per-user data in the XDG data folder.
    if (auto xdg = non_empty(env, "XDG_DATA_HOME")) return *xdg;
    if (auto home = non_empty(env, "HOME")) return host_io::join(host_io::join(*home, ".local"), "share");
    return {};
}

std::string report_base_dir(const platform::Environment& env) { return report_base_dir(env, host_style()); }

// Narrower than home_dir: neither HOMEDRIVE with HOMEPATH nor the account database is consulted,
// so this can give nothing where home_dir finds a folder.
std::optional<ProfileFolder> profile_folder(const platform::Environment& env, Style style) {
    if (style == Style::windows) {
        if (auto profile = non_empty(env, "USERPROFILE")) return ProfileFolder{*profile, "%USERPROFILE%"};
        return std::nullopt;
    }
    if (auto home = non_empty(env, "HOME")) return ProfileFolder{*home, "~"};
    return std::nullopt;
}

std::optional<ProfileFolder> profile_folder(const platform::Environment& env) {
    return profile_folder(env, host_style());
}

std::string program_dir() {
    // The executable does not move while it runs: look once.
    static const std::string dir = find_program_dir();
    return dir;
}

std::string assets_dir() { return join(program_dir(), "assets", host_style()); }
std::string frontend_dir() { return join(program_dir(), "frontend", host_style()); }
std::string tools_dir() { return join(program_dir(), "tools", host_style()); }

}  // namespace velqora::paths
