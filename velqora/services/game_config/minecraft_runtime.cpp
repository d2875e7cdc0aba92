/*
 * Works out which Minecraft folder is in use, from running Java processes or from the launcher's
 * profile files. active_folder takes each Java process of the current user, checks that its
 * command line looks like a game client, derives a folder from it and answers only if all clients
 * agree on one. launcher_folder and launcher_folders read the profile files instead, for the
 * selected profile or for all of them. Folders are compared through folder_key, so spelling
 * differences do not count. Failures to read or check something end as "no answer" or a skipped
 * entry.
 */
#include "velqora/services/game_config/minecraft_runtime.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "velqora/base/jsonutil.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::minecraft_runtime {

namespace {

namespace path = platform::path;

// The flags and properties are in lower case because they are compared with folded arguments; an
// entry with capitals would never match.
constexpr std::array<std::string_view, 4> GAME_DIR_FLAGS = {"--gamedir", "--workdir", "--game-dir", "--gamedirectory"};
constexpr std::array<std::string_view, 2> ASSETS_FLAGS = {"--assetsdir", "--assets-dir"};
constexpr std::array<std::string_view, 2> VERSION_FLAGS = {"--version", "--versiontype"};
// The "=" belongs to the prefix, so the text after it is the value, and "-dminecraft.gamedir="
// cannot match the longer gamedirectory property.
constexpr std::string_view USER_DIR = "-duser.dir=";
constexpr std::array<std::string_view, 3> GAME_DIR_PROPERTIES = {"-dminecraft.gamedir=", "-dminecraft.gamedirectory=",
                                                                 "-dfabric.gamedir="};
constexpr std::array<std::string_view, 2> JAVA_NAMES = {"java.exe", "javaw.exe"};

bool separator(char c) { return c == '\\' || c == '/'; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& markers) {
    return std::any_of(markers.begin(), markers.end(), [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

// The flag alone, or the flag with "=" and a value.
template <std::size_t N>
bool has_flag(const std::vector<std::string>& folded, const std::array<std::string_view, N>& flags) {
    for (const auto& argument : folded) {
        for (const auto flag : flags) {
            // A longer argument needs "=" right after the flag, so "--gamedirectory" is not taken
            // for "--gamedir" plus more text.
            if (argument == flag || (argument.starts_with(flag) && argument.size() > flag.size() && argument[flag.size()] == '=')) {
                return true;
            }
        }
    }
    return false;
}

// Trimmed, without the double quotes around it, trimmed again.
std::string cleaned(std::string_view argument) {
    // Trimming happens on both sides of the quote removal because spaces may stand outside or
    // inside the quotes.
    std::string_view t = text::trim_space_view(argument);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    return text::trim_space(t);
}

void add_once(std::vector<std::string>& values, std::string value) {
    // Keeps first-seen order and compares exact text. Two spellings of one folder stay separate
    // here; client_folder brings them together later.
    if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(std::move(value));
}

// A regular file past the path guard of at most `max_bytes`.
bool regular_file(platform::FileSystem& fs, const std::string& file, std::size_t max_bytes) {
    // The result of the guard is not used, so a refusal can reach this code only as an exception;
    // the callers run this inside their own try blocks.
    storage::validate_chain(fs, file);
    const auto st = fs.stat_nofollow(file);
    // The entry itself is examined, not what it points to, so a link or junction in place of the
    // file is rejected.
    return st.exists && !st.is_directory && !st.is_reparse() && st.size <= max_bytes;
}

// A profile file read as the launcher wrote it: past the path guard, a regular file within its
// bound, UTF-8 with an optional byte-order mark, a JSON object; nothing for anything else.
std::optional<Json> profile_file(platform::Platform& platform, const std::string& official, std::string_view name) {
    // Any failure, from a refused path to broken JSON, makes the file count as absent, so callers
    // can go on to the next one.
    try {
        auto& fs = platform.fs();
        const std::string file = path::join(official, name);
        if (!regular_file(fs, file, MAX_PROFILE_BYTES)) return std::nullopt;
        jsonutil::ParseOptions options;
        options.max_bytes = MAX_PROFILE_BYTES;
        Json doc = jsonutil::parse(text::strip_bom(fs.read_file(file, MAX_PROFILE_BYTES)), options);
        if (!doc.is_object()) return std::nullopt;
        // Callers use at("profiles") with no check of their own and rely on this test for it.
        const auto profiles = doc.find("profiles");
        if (profiles == doc.end() || !profiles->is_object()) return std::nullopt;
        return doc;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A profile's game folder: its gameDir, or the official folder when it has none.
std::optional<std::string> profile_folder(const Json& profile, const std::string& official) {
    if (!profile.is_object()) return std::nullopt;
    const auto dir = profile.find("gameDir");
    // Missing, null and empty gameDir all mean the official folder. A value of another type gives
    // nothing, since guessing the default could point at the wrong folder.
    if (dir == profile.end() || dir->is_null()) return official;
    if (!dir->is_string()) return std::nullopt;
    const auto& text = dir->get_ref<const std::string&>();
    return text.empty() ? official : text;
}

// The command line within its bounds, or nothing.
bool within_bounds(const services::ProcessFacts& facts) {
    // An unread command line cannot be judged, so it fails here just like one with too many
    // arguments.
    if (!facts.command_line_read || facts.arguments.size() > MAX_ARGUMENTS) return false;
    std::size_t total = 0;
    for (const auto& argument : facts.arguments) {
        // The limits count characters, not bytes, so accented text in a path is not charged more
        // than plain letters.
        const std::size_t n = text::characters(argument);
        if (n > MAX_ARGUMENT_CHARACTERS) return false;
        total += n;
    }
    return total <= MAX_COMMAND_CHARACTERS;
}

// The game folder of one client, or nothing when it cannot be told.
std::optional<std::string> client_folder(platform::Platform& platform, const services::ProcessFacts& facts) {
    const auto values = client_game_dir_args(facts.arguments);
    // A single value may be relative and is then taken from the process's working directory;
    // without that directory it cannot be placed.
    if (values.size() == 1) {
        std::string folder = values.front();
        if (!path::is_windows_absolute(folder)) {
            if (facts.working_directory.empty()) return std::nullopt;
            folder = path::join(facts.working_directory, folder);
        }
        if (!valid_client_folder(platform, folder, false)) return std::nullopt;
        return resolved(folder);
    }
    // With several values, those that are not valid folders are skipped, and relative ones fail
    // that test. The rest must name the same folder by folder_key; two different ones give no
    // answer instead of a guess.
    if (values.size() > 1) {
        std::optional<std::string> found;
        for (const auto& value : values) {
            if (!valid_client_folder(platform, value, false)) continue;
            if (found && folder_key(*found) != folder_key(value)) return std::nullopt;
            if (!found) found = resolved(value);
        }
        return found;
    }
    // No argument named a folder, so the working directory is tried with the stricter marker
    // check, because a process may run from a directory that is not its game folder.
    if (facts.working_directory.empty() || !valid_client_folder(platform, facts.working_directory, true)) {
        return std::nullopt;
    }
    return resolved(facts.working_directory);
}

}  // namespace

std::string user_key(std::string_view account) {
    // "PC/Ana" and "pc\ana" both give "ana": case is folded, slashes are unified, and what stands
    // before the last separator is dropped.
    std::string key = text::fold_case(text::trim_space(account));
    std::replace(key.begin(), key.end(), '/', '\\');
    const auto last = key.rfind('\\');
    return last == std::string::npos ? key : key.substr(last + 1);
}

bool looks_like_client(const std::vector<std::string>& arguments) {
    std::vector<std::string> folded;
    folded.reserve(arguments.size());
    // The arguments are also joined with spaces so that a marker can be found across two
    // neighbouring arguments.
    std::string joined;
    for (const auto& argument : arguments) {
        folded.push_back(text::fold_case(argument));
        if (!joined.empty()) joined += ' ';
        joined += folded.back();
    }
    // Server markers are tested first and win, so a command line with both kinds of marker is not
    // a client.
    if (contains_any(joined, SERVER_MARKERS)) return false;
    if (contains_any(joined, CLIENT_MARKERS)) return true;
    // Without a marker, one flag from each of the three groups is required; a game folder flag
    // alone is not enough.
    return has_flag(folded, GAME_DIR_FLAGS) && has_flag(folded, ASSETS_FLAGS) && has_flag(folded, VERSION_FLAGS);
}

// Collects values in three classes and returns the strongest one that is not empty: game folder
// flags, then game folder properties, then user.dir. The classes are never mixed, so a differing
// user.dir cannot make an explicit flag ambiguous.
std::vector<std::string> client_game_dir_args(const std::vector<std::string>& arguments) {
    std::vector<std::string> explicit_values, properties, working;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string argument = cleaned(arguments[i]);
        // ASCII folding keeps the length, so offsets found in the folded text can cut the value
        // out of the original, whose letter case is preserved.
        const std::string folded = text::fold_ascii(argument);
        bool matched = false;
        for (const auto flag : GAME_DIR_FLAGS) {
            if (folded == flag) {
                if (i + 1 < arguments.size()) {
                    std::string value = cleaned(arguments[i + 1]);
                    if (!value.empty()) add_once(explicit_values, std::move(value));
                }
                // The flag counts as matched even when its value is missing or empty, so it is not
                // tested against the properties below.
                matched = true;
            } else if (folded.starts_with(flag) && folded.size() > flag.size() && folded[flag.size()] == '=') {
                std::string value = cleaned(std::string_view(argument).substr(flag.size() + 1));
                if (!value.empty()) add_once(explicit_values, std::move(value));
                matched = true;
            }
            if (matched) break;
        }
        if (matched) continue;
        if (folded.starts_with(USER_DIR)) {
            std::string value = cleaned(std::string_view(argument).substr(USER_DIR.size()));
            if (!value.empty()) add_once(working, std::move(value));
            continue;
        }
        for (const auto property : GAME_DIR_PROPERTIES) {
            if (!folded.starts_with(property)) continue;
            std::string value = cleaned(std::string_view(argument).substr(property.size()));
            if (!value.empty()) add_once(properties, std::move(value));
            break;
        }
    }
    if (!explicit_values.empty()) return explicit_values;
    if (!properties.empty()) return properties;
    return working;
}

bool local_absolute(std::string_view folder) {
    // Two leading separators of either kind mark a network or device path, which is refused before
    // the general absolute test.
    if (folder.size() >= 2 && separator(folder[0]) && separator(folder[1])) return false;
    return path::is_windows_absolute(folder);
}

// Normalises by text alone, without touching the disk. "C:/Games/./A/../B/" becomes "C:\Games\B":
// empty and "." parts vanish, ".." removes the part before it, and a ".." with nothing left to
// remove is ignored.
std::string resolved(std::string_view folder) {
    std::string root;
    std::string_view rest = folder;
    if (rest.size() >= 2 && rest[1] == ':') {
        root = std::string(rest.substr(0, 2)) + "\\";
        rest.remove_prefix(2);
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The "<=" lets a last empty part through after a trailing separator, which is harmless
    // because empty parts are skipped; the next step moves start past the size and ends the loop.
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !separator(rest[end])) ++end;
        const std::string_view part = rest.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '\\';
        out += parts[i];
    }
    return out;
}

// For comparison, not display or file access, since the letter case is lost. "C:\Games\A\" and
// "c:/games/a" share one key.
std::string folder_key(std::string_view folder) { return text::fold_case(resolved(folder)); }

// A folder qualifies when it is local and its options.txt is a regular file that
// minecraft_options::parse accepts. With `marker` set it must also hold at least one
// FOLDER_MARKERS entry that is a real directory. Exceptions count as "not valid".
bool valid_client_folder(platform::Platform& platform, const std::string& folder, bool marker) {
    if (!local_absolute(folder)) return false;
    try {
        auto& fs = platform.fs();
        storage::validate_chain(fs, folder);
        const std::string options = path::join(folder, OPTIONS_FILE);
        if (!regular_file(fs, options, MAX_OPTIONS_BYTES)) return false;
        (void)minecraft_options::parse(fs.read_file(options, MAX_OPTIONS_BYTES));
        if (!marker) return true;
        for (const auto name : FOLDER_MARKERS) {
            const std::string inner = path::join(folder, name);
            const auto st = fs.stat_nofollow(inner);
            if (st.exists && st.is_directory && !st.is_reparse()) return true;
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> active_folder(platform::Platform& platform) {
    try {
        const services::ProcessFacts own = services::own_identity(platform);
        // Without an own user id the comparison below would mean nothing, as two empty ids are
        // equal.
        if (own.user_sid.empty()) return std::nullopt;
        auto& clock = platform.clock();
        const double started = clock.monotonic();
        const auto listing = platform.metrics().processes(MAX_PROCESSES);
        // A cut-off list might hide a second client with another folder, so no answer is given.
        // The time limit in the loop returns nothing for the same reason.
        if (listing.truncated) return std::nullopt;
        std::set<std::string> folders;
        std::optional<std::string> answer;
        bool unresolved = false;
        for (const auto& entry : listing.entries) {
            if (clock.monotonic() - started > SCAN_SECONDS) return std::nullopt;
            const std::string name = text::fold_ascii(entry.name);
            // The cheap name test runs before process_identity, so identities are read for Java
            // processes only.
            if (std::find(JAVA_NAMES.begin(), JAVA_NAMES.end(), name) == JAVA_NAMES.end()) continue;
            try {
                const auto facts = services::process_identity(platform, entry.pid);
                if (!facts || facts->user_sid != own.user_sid) continue;
                if (!within_bounds(*facts) || !looks_like_client(facts->arguments)) continue;
                const auto folder = client_folder(platform, *facts);
                if (!folder) {
                    // A client is running but its folder is unknown, so it could be using a
                    // different one; this alone makes the final answer empty.
                    unresolved = true;
                    continue;
                }
                // The id may have gone to another process while the folder was read.
                const auto again = services::process_identity(platform, entry.pid);
                if (!again || again->pid != facts->pid || again->creation_filetime != facts->creation_filetime) continue;
                // Two clients in the same folder add one key. The answer keeps the first folder in
                // its original letter case, as the key is folded.
                if (folders.insert(folder_key(*folder)).second && !answer) answer = *folder;
            } catch (const std::exception&) {
                continue;
            }
        }
        // No client and clients in different folders end the same way, with no answer.
        if (unresolved || folders.size() != 1) return std::nullopt;
        return answer;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> launcher_folder(platform::Platform& platform, const std::string& official) {
    // The files are tried in order, and each failed step moves on to the next file; the first one
    // whose selected profile passes all checks decides.
    for (const auto name : PROFILE_FILES) {
        const auto doc = profile_file(platform, official, name);
        if (!doc) continue;
        try {
            const auto selected = doc->find("selectedProfile");
            if (selected == doc->end() || !selected->is_string()) continue;
            const Json& profiles = doc->at("profiles");
            const auto profile = profiles.find(selected->get<std::string>());
            if (profile == profiles.end() || !profile->is_object()) continue;
            const auto folder = profile_folder(*profile, official);
            if (!folder || !local_absolute(*folder)) continue;
            auto& fs = platform.fs();
            // Folder and options.txt are checked for place and type, but the file's size and
            // contents are not examined here, unlike in valid_client_folder. The folder is
            // returned as the profile spells it.
            storage::validate_chain(fs, *folder);
            const std::string options = path::join(*folder, OPTIONS_FILE);
            storage::validate_chain(fs, options);
            const auto st = fs.stat_nofollow(options);
            if (!st.exists || st.is_directory || st.is_reparse()) continue;
            return folder;
        } catch (const std::exception&) {
            continue;
        }
    }
    return std::nullopt;
}

std::vector<std::string> launcher_folders(platform::Platform& platform, const std::string& official) {
    std::vector<std::string> out;
    // Shared by all the files, so a folder named in two of them is listed once, at its first
    // position and in resolved form.
    std::set<std::string> seen;
    for (const auto name : PROFILE_FILES) {
        const auto doc = profile_file(platform, official, name);
        if (!doc) continue;
        std::size_t examined = 0;
        for (const auto& [id, profile] : doc->at("profiles").items()) {
            // The counter starts again for each file and includes rejected profiles, so it limits
            // the disk checks and not just the results.
            if (++examined > MAX_PROFILES) break;
            const auto folder = profile_folder(profile, official);
            if (!folder || !valid_client_folder(platform, *folder, false)) continue;
            if (seen.insert(folder_key(*folder)).second) out.push_back(resolved(*folder));
        }
    }
    return out;
}

}  // namespace velqora::services::minecraft_runtime
