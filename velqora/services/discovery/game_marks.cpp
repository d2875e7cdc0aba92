#include "velqora/base/text.hpp"
#include "velqora/services/discovery/game_marks.hpp"

#include <algorithm>

#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"

namespace velqora::services::game_marks {

namespace {

// Arguments are compared without regard to case. Every text they are compared with is ASCII, so
// folding the ASCII letters is all the comparison needs, and it is done in place: an argument is
// never copied, which keeps the worst case (512 arguments of 32,768 characters) one pass.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals(std::string_view arg, std::string_view folded) {
    if (arg.size() != folded.size()) return false;
    for (std::size_t i = 0; i < arg.size(); ++i) {
        if (lower(arg[i]) != folded[i]) return false;
    }
    return true;
}

bool starts(std::string_view arg, std::string_view folded) {
    return arg.size() >= folded.size() && equals(arg.substr(0, folded.size()), folded);
}

bool ends(std::string_view arg, std::string_view folded) {
    return arg.size() >= folded.size() && equals(arg.substr(arg.size() - folded.size()), folded);
}

bool contains(std::string_view text, std::string_view folded) {
    if (folded.size() > text.size()) return false;
    for (std::size_t at = 0; at + folded.size() <= text.size(); ++at) {
        if (equals(text.substr(at, folded.size()), folded)) return true;
    }
    return false;
}

template <std::size_t N>
bool equals_any(std::string_view arg, const std::string_view (&options)[N]) {
    return std::any_of(std::begin(options), std::end(options), [&](std::string_view o) { return equals(arg, o); });
}

template <std::size_t N>
bool starts_any(std::string_view arg, const std::string_view (&options)[N]) {
    return std::any_of(std::begin(options), std::end(options), [&](std::string_view o) { return starts(arg, o); });
}

template <std::size_t N>
bool ends_any(std::string_view arg, const std::string_view (&options)[N]) {
    return std::any_of(std::begin(options), std::end(options), [&](std::string_view o) { return ends(arg, o); });
}

constexpr std::string_view SERVER_PREFIXES[] = {
    "net.minecraft.server.",
    "net.fabricmc.loader.impl.launch.knot.knotserver",
    "net.fabricmc.loader.launch.knot.knotserver",
    "org.quiltmc.loader.impl.launch.knot.knotserver",
};
constexpr std::string_view SERVER_SUFFIXES[] = {".fmlservertweaker", ".serverlaunchwrapper"};
constexpr std::string_view LAUNCH_TARGET = "--launchtarget";
constexpr std::string_view VANILLA_CLIENT = "net.minecraft.client.";
constexpr std::string_view KNOT_CLIENT = ".knotclient";
constexpr std::string_view KNOT_LOADERS[] = {"net.fabricmc.", "org.quiltmc."};
constexpr std::string_view FORGE_LAUNCHERS[] = {"cpw.mods.bootstraplauncher.bootstraplauncher",
                                                "cpw.mods.modlauncher.launcher"};
constexpr std::string_view FORGE_CLIENT_TARGETS[] = {"forgeclient", "fmlclient", "neoforgeclient",
                                                     "forgeclientuserdev", "neoforgeclientdev"};
constexpr std::string_view LAUNCH_WRAPPER = "net.minecraft.launchwrapper.launch";
constexpr std::string_view TWEAK_CLASS = "--tweakclass";
constexpr std::string_view CLIENT_TWEAKERS[] = {
    "net.minecraft.launchwrapper.vanillatweaker",
    "net.minecraftforge.fml.common.launcher.fmltweaker",
    "cpw.mods.fml.common.launcher.fmltweaker",
    "optifine.optifinetweaker",
    "net.fabricmc.loader.launch.fabricclienttweaker",
    "com.mumfrey.liteloader.launch.liteloadertweaker",
};
constexpr std::string_view LAUNCHER_ENTRY_POINTS[] = {
    "org.multimc.entrypoint",
    "org.prismlauncher.entrypoint",
    "org.multimc.entrypoint.entrypoint",
    "org.prismlauncher.entrypoint.entrypoint",
};
constexpr std::string_view GAME_WORD = "minecraft";

// The value that directly follows each argument equal to `option` (an option as the last
// argument has none).
std::vector<std::string_view> values_of(std::span<const std::string> args, std::string_view option) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (equals(args[i], option)) out.emplace_back(args[i + 1]);
    }
    return out;
}

bool within_bounds(std::span<const std::string> args) {
    if (args.size() > MAX_ARGUMENTS) return false;
    return std::all_of(args.begin(), args.end(), [](const std::string& a) {
        // Characters never outnumber bytes: only a long text needs counting.
        return a.size() <= MAX_ARGUMENT_CHARACTERS || text::characters(a) <= MAX_ARGUMENT_CHARACTERS;
    });
}

}  // namespace

bool minecraft_client(std::span<const std::string> args, std::string_view title) {
    if (!within_bounds(args)) return false;

    // A server, however it was started.
    for (const auto& a : args) {
        if (starts_any(a, SERVER_PREFIXES) || ends_any(a, SERVER_SUFFIXES)) return false;
    }
    const auto targets = values_of(args, LAUNCH_TARGET);
    if (std::any_of(targets.begin(), targets.end(), [](std::string_view t) { return contains(t, "server"); })) {
        return false;
    }

    // Vanilla: the client's main class itself, not a class path that names its package.
    for (const auto& a : args) {
        if (starts(a, VANILLA_CLIENT) && a.find_first_of("/\\;") == std::string::npos) return true;
    }
    // Fabric or Quilt.
    for (const auto& a : args) {
        if (ends(a, KNOT_CLIENT) && starts_any(a, KNOT_LOADERS)) return true;
    }
    // Forge or NeoForge: their launcher with a client launch target.
    const bool forge = std::any_of(args.begin(), args.end(), [](const std::string& a) { return equals_any(a, FORGE_LAUNCHERS); });
    if (forge && std::any_of(targets.begin(), targets.end(),
                             [](std::string_view t) { return equals_any(t, FORGE_CLIENT_TARGETS); })) {
        return true;
    }
    // The legacy launch wrapper with a client tweaker.
    const bool wrapper = std::any_of(args.begin(), args.end(), [](const std::string& a) { return equals(a, LAUNCH_WRAPPER); });
    if (wrapper) {
        const auto tweaks = values_of(args, TWEAK_CLASS);
        if (std::any_of(tweaks.begin(), tweaks.end(), [](std::string_view t) { return equals_any(t, CLIENT_TWEAKERS); })) {
            return true;
        }
    }
    // A launcher's entry point says nothing about what it starts: only the window tells.
    const bool entry = std::any_of(args.begin(), args.end(), [](const std::string& a) { return equals_any(a, LAUNCHER_ENTRY_POINTS); });
    return entry && contains(title, GAME_WORD);
}

bool matches(platform::Platform& platform, std::string_view game, const ProcessTarget& target) noexcept {
    try {
        const auto* names = GAME_PROCESSES.find(game);
        if (names == nullptr || target.name.empty()) return false;
        const bool named = std::any_of(names->begin(), names->end(), [&](std::string_view n) { return equals(target.name, n); });
        if (!named) return false;
        if (game != "minecraft") return true;
        if (!target.pid) return false;
        const auto facts = process_identity(platform, *target.pid);
        if (!facts || !facts->command_line_read) return false;
        return minecraft_client(facts->arguments, target.title);
    } catch (...) {
        return false;
    }
}

}  // namespace velqora::services::game_marks
