/*
 * Decides whether a process is a given game, and keeps a JSON file of the adjustments marked for
 * each game. Recognition goes by process name, and for Minecraft also by the command line and
 * window title. Marking replaces one game's list in the file; the status query later joins that
 * list with the manager's pending records and the values the backend reads now. Profile completion
 * leaves the marks file aside and compares live values with the catalogue's targets. Both the
 * status query and marking begin with the validating read, so a file that fails validation stops
 * them before anything is written.
 */
#include "velqora/base/text.hpp"
#include "velqora/services/discovery/game_marks.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/tuning/game_profiles.hpp"
#include "velqora/state/journal.hpp"
#include "velqora/state/storage.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"

namespace velqora::services::game_marks {

namespace {

// Arguments are compared without regard to case. Every text they are compared with is ASCII, so
// folding the ASCII letters is all the comparison needs, and it is done in place: an argument is
// never copied, which keeps the worst case (512 arguments of 32,768 characters) one pass.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The second text must already be lower case, because only the first is folded: a capital letter
// in it could never match. The helpers below all rest on this, so the tables and options passed to
// them are written in lower case.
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

// The size test comes first because the subtraction is unsigned and would wrap for an argument
// shorter than the suffix.
bool ends(std::string_view arg, std::string_view folded) {
    return arg.size() >= folded.size() && equals(arg.substr(arg.size() - folded.size()), folded);
}

// Tries every offset, so the cost grows with both lengths; it is used only on launch target values
// and the window title, not on every argument. An empty search text is found in any text.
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

// The first entry ends in a dot and so covers every class of that package, while the others are
// class names matched from the start of the argument.
constexpr std::string_view SERVER_PREFIXES[] = {
    "net.minecraft.server.",
    "net.fabricmc.loader.impl.launch.knot.knotserver",
    "net.fabricmc.loader.launch.knot.knotserver",
    "org.quiltmc.loader.impl.launch.knot.knotserver",
};
constexpr std::string_view SERVER_SUFFIXES[] = {".fmlservertweaker", ".serverlaunchwrapper"};
constexpr std::string_view LAUNCH_TARGET = "--launchtarget";
constexpr std::string_view VANILLA_CLIENT = "net.minecraft.client.";
// Matched as an ending together with a loader prefix, which leaves the packages between them free:
// "net.fabricmc.loader.impl.launch.knot.KnotClient" passes without being listed.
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
// These are compared whole, not as prefixes, so both the short and the long form of each name are
// listed.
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
    // Stopping one short of the end keeps the read of the next argument in range. The results are
    // views into the arguments, which must outlive them. A repeated option gives one value per
    // occurrence, in order.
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

// Server signs are tested first and settle the matter, so an argument list that also carries a
// client sign is still refused. After that, any one of the client forms is enough, and arguments
// beyond the bounds count as no client.
bool minecraft_client(std::span<const std::string> args, std::string_view title) {
    if (!within_bounds(args)) return false;

    // A server, however it was started.
    for (const auto& a : args) {
        if (starts_any(a, SERVER_PREFIXES) || ends_any(a, SERVER_SUFFIXES)) return false;
    }
    // Collected once for two uses: a value such as "forgeserver" refuses here, and the same list
    // is matched against the client targets further down.
    const auto targets = values_of(args, LAUNCH_TARGET);
    if (std::any_of(targets.begin(), targets.end(), [](std::string_view t) { return contains(t, "server"); })) {
        return false;
    }

    // Vanilla: the client's main class itself, not a class path that names its package.
    for (const auto& a : args) {
        // A main class contains no path or list separator, so "net.minecraft.client.main.Main"
        // passes while an argument that merely begins with the package name and goes on as a path
        // does not.
        if (starts(a, VANILLA_CLIENT) && a.find_first_of("/\\;") == std::string::npos) return true;
    }
    // Fabric or Quilt.
    for (const auto& a : args) {
        if (ends(a, KNOT_CLIENT) && starts_any(a, KNOT_LOADERS)) return true;
    }
    // Forge or NeoForge: their launcher with a client launch target.
    const bool forge = std::any_of(args.begin(), args.end(), [](const std::string& a) { return equals_any(a, FORGE_LAUNCHERS); });
    // The launcher class alone is not enough, since the target decides what it starts; both must
    // be among the arguments, though their positions are not compared.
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

// Every failure, thrown or not, answers false, which is what lets this be noexcept. The cheap name
// comparison comes first, and the process is looked up only for Minecraft, whose process name
// alone does not settle it.
bool matches(platform::Platform& platform, std::string_view game, const ProcessTarget& target) noexcept {
    try {
        const auto* names = GAME_PROCESSES.find(game);
        if (names == nullptr || target.name.empty()) return false;
        const bool named = std::any_of(names->begin(), names->end(), [&](std::string_view n) { return equals(target.name, n); });
        if (!named) return false;
        if (game != "minecraft") return true;
        if (!target.pid) return false;
        const auto facts = process_identity(platform, *target.pid);
        // Without a command line that was really read, the argument list proves nothing, so the
        // answer is no match.
        if (!facts || !facts->command_line_read) return false;
        return minecraft_client(facts->arguments, target.title);
    } catch (...) {
        return false;
    }
}

// ---- game marks ----

namespace {

constexpr const char* MARKS_INVALID = "Registro dos jogos inválido; confira Restauração.";
constexpr const char* LIST_INVALID = "Registro dos jogos inválido.";
constexpr const char* UNKNOWN_GAME = "Jogo não reconhecido.";

std::shared_ptr<spdlog::logger> marks_log() { return logging::get("velqora.games"); }

// Reading accepts legacy ids too, so a file holding them stays valid; mark() takes only current
// ids.
bool known_key(std::string_view key) { return GAMES.contains(key) || LEGACY_GAMES.contains(key); }

// The file's whole content, validated: an object of known ids, each a list of at most MAX_MARKS
// marks with text `id` and `name` (other members carried along).
Json validated(const Json& doc) {
    // One bad entry refuses the whole document instead of being dropped. Since mark() rewrites the
    // file from what this returns, dropping entries here would erase them from disk.
    if (!doc.is_object()) throw RefusalError(MARKS_INVALID);
    for (const auto& [key, list] : doc.items()) {
        if (!known_key(key)) throw RefusalError(MARKS_INVALID);
        if (!list.is_array() || list.size() > MAX_MARKS) throw RefusalError(LIST_INVALID);
        for (const auto& mark : list) {
            if (!mark.is_object() || !mark.contains("id") || !mark["id"].is_string() || !mark.contains("name") ||
                !mark["name"].is_string()) {
                throw RefusalError(LIST_INVALID);
            }
        }
    }
    return doc;
}

// A missing member, a member of another type and a value that is no object all give empty text, so
// callers need only one test for "not there".
std::string text_member(const Json& value, const char* key) {
    if (!value.is_object()) return {};
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

GameMarks::GameMarks(platform::Platform& platform, std::string path, std::shared_ptr<const Catalogue> catalogue)
    : platform_(platform),
      path_(std::move(path)),
      catalogue_(catalogue ? std::move(catalogue) : std::make_shared<const Catalogue>()) {}

Json GameMarks::read() {
    storage::ReadStatus status = storage::ReadStatus::ok;
    // A null fallback: a top level of another type is this reader's refusal, not a file set aside.
    const Json doc = storage::read_json(platform_, path_, nullptr, &status);
    // No file yet is the ordinary first run and gives an empty object, to which mark() can add its
    // first game.
    if (status == storage::ReadStatus::missing) return Json::object();
    // Set aside as unparsable, or unreadable where it lies: either way nothing is known.
    if (status != storage::ReadStatus::ok) throw RefusalError(MARKS_INVALID);
    return validated(doc);
}

// Replaces the whole list of this game and leaves the other games' lists as read. The id is
// checked before the file is touched.
void GameMarks::mark(const std::string& game, const Json& records, const std::optional<Json>& names) {
    if (!GAMES.contains(game)) throw RefusalError(UNKNOWN_GAME);
    Json doc = read();
    std::map<std::string, std::string> ids;
    std::vector<std::string> order;
    if (records.is_array()) {
        for (const auto& record : records) {
            const std::string name = text_member(record, "name");
            if (name.empty()) continue;
            if (!ids.contains(name)) order.push_back(name);
            // A repeated name keeps its first place but takes the last id: records A/1, B/2, A/3
            // give the marks A/3, B/2.
            ids[name] = text_member(record, "id");
        }
    }
    // Without requested names, one mark per distinct record name, in order of first appearance.
    if (names && names->is_array() && !names->empty()) {
        // Requested names replace the order but not the ids. A name without a record is stored
        // with an empty id, which status() never counts as active, so such a game reaches
        // "partial" at most.
        order.clear();
        for (const auto& name : *names) {
            if (name.is_string()) order.push_back(name.get<std::string>());
        }
    }
    // A longer list must not be written: validated() would refuse it, and with it the whole file,
    // at the next read.
    if (order.size() > MAX_MARKS) {
        marks_log()->warn("Marcas do jogo {}: {} ajustes pedidos, mantidos os primeiros {}.", game, order.size(),
                          MAX_MARKS);
        order.resize(MAX_MARKS);
    }
    Json list = Json::array();
    for (const auto& name : order) {
        const auto it = ids.find(name);
        list.push_back(Json{{"id", it == ids.end() ? std::string() : it->second}, {"name", name}});
    }
    doc[game] = std::move(list);
    storage::atomic_write_json(platform_, path_, doc);
}

// Answers "available" when no mark is active, "optimized" when all are, and "partial" between: two
// active out of three is partial. The first active candidate whose live value cannot be confirmed
// ends the count with "review".
std::string GameMarks::status(const std::string& game, Manager& manager) {
    const Json doc = read();
    const auto it = doc.find(game);
    if (it == doc.end() || it->empty()) return "available";
    std::map<std::string, Json> pending;
    for (const auto& record : manager.pending()) pending[text_member(record, "id")] = record;
    std::size_t active = 0;
    for (const auto& mark : *it) {
        const std::string id = mark["id"].get<std::string>();
        const std::string name = mark["name"].get<std::string>();
        const auto record = pending.find(id);
        // A mark counts only while a pending record has its id, its name and the state "applied".
        // The empty id is ruled out first because pending records without an id are gathered under
        // that same empty key.
        if (id.empty() || record == pending.end() || text_member(record->second, "name") != name ||
            text_member(record->second, "state") != "applied") {
            continue;
        }
        try {
            const Json* spec = catalogue_->spec(name);
            if (spec == nullptr || !spec->contains("target")) return "review";
            // The record says applied, but the value may have changed since, so it is read again
            // and compared with the catalogue's target. A read that throws is also "review", as
            // the state is then not known.
            if (!journal::same_value((*spec)["target"], manager.backend().read(name))) return "review";
        } catch (...) {
            return "review";
        }
        ++active;
    }
    // Tested before the full count, so marks that have all been undone read as available again.
    if (active == 0) return "available";
    return active == it->size() ? "optimized" : "partial";
}

Json GameMarks::completed_profiles(Manager& manager) {
    static constexpr std::string_view REQUIRED[] = {"game_mode", "window_animation"};
    // Profiles share settings, so each result is kept for this call and a setting is checked
    // against the backend only once. The transparent comparator lets a string_view be looked up
    // without building a string.
    std::map<std::string, bool, std::less<>> at_target;
    const auto evaluate = [&](std::string_view name) {
        if (at_target.contains(name)) return at_target.find(name)->second;
        bool held = false;
        try {
            const Json* spec = catalogue_->spec(name);
            if (spec != nullptr && spec->contains("target")) {
                const std::string key(name);
                // Support is checked before the value is read. A throw from either, like a setting
                // without a target, counts as not held, so one setting cannot stop the report on
                // the other profiles.
                manager.backend().check_support(key);
                held = journal::same_value((*spec)["target"], manager.backend().read(key));
            }
        } catch (...) {
            held = false;
        }
        at_target.emplace(std::string(name), held);
        return held;
    };
    // Settings left out here neither help nor hold back a profile: names the catalogue does not
    // know, manual or optional ones, and those with a browser prefix.
    const auto counted = [&](std::string_view name) {
        const Json* spec = catalogue_->spec(name);
        if (spec == nullptr) return false;
        if (spec->value("manual_only", false) || spec->value("optional", false)) return false;
        return !name.starts_with("chrome_") && !name.starts_with("edge_");
    };
    Json out = Json::object();
    for (const auto& [id, profile] : game_profiles::PROFILES.entries) {
        std::vector<std::string_view> names;
        for (const auto name : profile.settings) {
            if (counted(name)) names.push_back(name);
        }
        // A profile with nothing left to count starts as incomplete and stays so, even when the
        // required settings hold.
        bool complete = !names.empty();
        // Every distinct name once, in order of first appearance.
        for (const auto name : names) complete = evaluate(name) && complete;
        // The required settings skip the filter above and apply to every profile: with all its own
        // settings held but "window_animation" off target, a profile is still incomplete. Calling
        // evaluate first means a failure already found does not skip the remaining checks.
        for (const auto name : REQUIRED) complete = evaluate(name) && complete;
        out[std::string(id)] = complete;
    }
    return out;
}

}  // namespace velqora::services::game_marks
