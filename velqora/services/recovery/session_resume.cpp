/*
 * Finds a chosen program again among the running processes after its process id has changed.
 * capture() reduces a target to its identifying fields and, for Java, adds a digest of the game
 * directory; load() reads a saved document back, and find() looks for the one process that fits
 * its target. valid_target() guards both load() and find(), so both accept the same shape. No
 * state is kept between calls.
 */
#include "velqora/services/recovery/session_resume.hpp"

#include <cmath>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/shell/writer_tracking.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::session_resume {

namespace {

constexpr std::string_view GAME_DIR = "--gameDir";

// Empty text is refused, and so is an embedded NUL, which a std::string can hold but which would
// end the text at a C interface.
bool bounded_text(const Json& value) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty() || s.find('\0') != std::string::npos) return false;
    return text::characters(s) <= MAX_TEXT_CHARACTERS;
}

// Accepts the 64 lowercase hex digits of a SHA-256 digest. Uppercase is refused because find()
// compares the digest as plain text.
bool hex64(const Json& value) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The drive (or UNC share) and whether a root separator follows it, as Windows splits a path
// whose separators are all "\".
struct Root {
    std::string drive;
    bool rooted = false;
    std::string_view rest;
};

// Expects "/" already turned into "\". "C:\a" gives drive "C:", rooted, rest "a"; "C:a" is the
// same but not rooted; "\\srv\share\x" gives drive "\\srv\share" and rest "x". `rest` is a view
// into the argument, so that string must outlive the result.
Root split_root(std::string_view p) {
    Root r;
    if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
        // \\server\share: the drive runs to the separator after the share.
        const auto server_end = p.find('\\', 2);
        if (server_end == std::string_view::npos) {
            r.drive = std::string(p);
            return r;
        }
        const auto share_end = p.find('\\', server_end + 1);
        if (share_end == std::string_view::npos) {
            r.drive = std::string(p);
            return r;
        }
        r.drive = std::string(p.substr(0, share_end));
        r.rooted = true;
        r.rest = p.substr(share_end + 1);
        return r;
    }
    if (p.size() >= 2 && p[1] == ':') {
        r.drive = std::string(p.substr(0, 2));
        p.remove_prefix(2);
    }
    if (!p.empty() && p[0] == '\\') {
        r.rooted = true;
        while (!p.empty() && p[0] == '\\') p.remove_prefix(1);
    }
    r.rest = p;
    return r;
}

}  // namespace

// Both functions hold the platform by reference, so it must outlive the returned source.
ProcessSource platform_source(platform::Platform& platform) {
    ProcessSource source;
    source.list = [&platform](std::size_t max_count) { return platform.metrics().processes(max_count).entries; };
    source.open = [&platform](std::uint32_t pid) { return process_identity(platform, pid); };
    return source;
}

// Brings different spellings of one directory to the same text without touching the disk.
// "C:/Games/./Pack/../Pack2/" has the parts Games, Pack (removed again by "..") and Pack2, and
// becomes "c:\games\pack2". A change to these rules changes the digests, so instances saved
// earlier would no longer match.
std::string normal_game_dir(std::string_view path) {
    std::string slashed(path);
    for (char& c : slashed) {
        if (c == '/') c = '\\';
    }
    const Root root = split_root(slashed);
    std::vector<std::string> parts;
    std::size_t start = 0;
    const std::string_view rest = root.rest;
    // `<=` lets an empty rest pass through once as an empty part; after the last part, start is
    // size + 1 and the loop ends.
    while (start <= rest.size()) {
        const auto end = std::min(rest.find('\\', start), rest.size());
        const std::string_view part = rest.substr(start, end - start);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." removes the part before it. With nothing to remove it is dropped below a root
            // and kept in a relative path, so "a\..\..\b" becomes "..\b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!root.rooted) {
                parts.emplace_back(part);
            }
        } else {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    std::string out = root.drive + (root.rooted ? "\\" : "");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '\\';
        out += parts[i];
    }
    if (out.empty()) return std::string(".");
    return text::fold_case(out);
}

// Takes the first nonempty value, given either as the next argument or after "=", and hashes its
// normalised form. No value is returned when the command line could not be read or names no
// directory, so callers cannot mistake that for a real instance.
std::optional<std::string> instance_digest(const ProcessFacts& process) {
    if (!process.command_line_read) return std::nullopt;
    const auto& args = process.arguments;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view found;
        if (args[i] == GAME_DIR && i + 1 < args.size()) {
            found = args[i + 1];
        } else if (args[i].size() > GAME_DIR.size() && args[i].compare(0, GAME_DIR.size(), GAME_DIR) == 0 &&
                   args[i][GAME_DIR.size()] == '=') {
            found = std::string_view(args[i]).substr(GAME_DIR.size() + 1);
        }
        if (!found.empty()) return writer_tracking_detail::sha256_hex(normal_game_dir(found));
    }
    return std::nullopt;
}

bool java_name(std::string_view name) {
    const std::string folded = text::fold_case(name);
    return folded == "java.exe" || folded == "javaw.exe";
}

bool valid_target(const Json& target) {
    if (!target.is_object()) return false;
    const auto pid = target.find("pid");
    if (pid == target.end() || !pid->is_number_integer()) return false;
    // An unsigned number above the signed 64-bit range could turn negative when read as signed, so
    // each kind is tested in its own type.
    if (pid->is_number_unsigned() ? pid->get<std::uint64_t>() == 0 : pid->get<std::int64_t>() <= 0) return false;
    const auto created = target.find("created");
    if (created == target.end() || !created->is_number()) return false;
    const double c = created->get<double>();
    if (!std::isfinite(c) || c <= 0) return false;
    for (const char* field : {"name", "exe", "user"}) {
        const auto it = target.find(field);
        if (it == target.end() || !bounded_text(*it)) return false;
    }
    const auto instance = target.find("instance");
    // The instance is optional here, even for Java; find() is the one that refuses a Java target
    // without it.
    return instance == target.end() || instance->is_null() || hex64(*instance);
}

// Copies the five required fields and drops the rest. A program that is not Java gets no instance
// field; for Java, an instance already in the target wins, otherwise the live process is asked and
// null remains when it gives no digest.
Json capture(const Json& target, const ProcessOpener& open) {
    if (!target.is_object()) throw AdjustmentError(INVALID_TARGET);
    Json saved = Json::object();
    for (const char* field : {"pid", "created", "name", "exe", "user"}) {
        const auto it = target.find(field);
        if (it == target.end()) throw AdjustmentError(INVALID_TARGET);
        saved[field] = *it;
    }
    if (!saved["name"].is_string() || !java_name(saved["name"].get_ref<const std::string&>())) return saved;
    const Json own = target.value("instance", Json());
    if (!own.is_null()) {
        saved["instance"] = own;
        return saved;
    }
    saved["instance"] = nullptr;
    // The opener takes a 32-bit id, so a larger number is left out instead of being cut down to
    // the id of some other process.
    if (saved["pid"].is_number_integer() && saved["pid"].get<std::int64_t>() > 0 &&
        saved["pid"].get<std::int64_t>() <= 0xFFFFFFFFLL && open) {
        if (const auto live = open(saved["pid"].get<std::uint32_t>())) {
            if (const auto digest = instance_digest(*live)) saved["instance"] = *digest;
        }
    }
    return saved;
}

Json capture(platform::Platform& platform, const Json& target) {
    return capture(target, [&platform](std::uint32_t pid) { return process_identity(platform, pid); });
}

// Name, executable and user must match, and for Java the directory digest too. The saved pid and
// creation time are not compared, since a restarted program has new ones; the result carries those
// of the running process.
std::optional<Json> find(const Json& target, const ProcessSource& processes, platform::Clock& clock) {
    if (!valid_target(target)) throw AdjustmentError(INVALID_TARGET);
    const double started = clock.monotonic();
    const std::string& name = target["name"].get_ref<const std::string&>();
    const std::string folded_name = text::fold_case(name);
    const std::string& exe = target["exe"].get_ref<const std::string&>();
    const std::string& user = target["user"].get_ref<const std::string&>();
    const bool java = java_name(name);
    const Json instance = target.value("instance", Json());
    // A Java target without its instance could be any of the player's game directories.
    if (java && instance.is_null()) return std::nullopt;

    std::optional<Json> match;
    std::size_t seen = 0;
    for (const auto& entry : processes.list(MAX_PROCESSES)) {
        // The count guards against a source that returns more entries than it was asked for, and
        // the clock bounds the time spent opening processes.
        if (++seen > MAX_PROCESSES || clock.monotonic() - started >= FIND_BUDGET_S) break;
        // The name is already in the list, so this test spares opening processes that cannot
        // match.
        if (text::fold_case(entry.name) != folded_name) continue;
        std::optional<ProcessFacts> facts;
        try {
            facts = processes.open(entry.pid);
        } catch (const std::exception&) {
            continue;  // vanished or closed to us
        }
        if (!facts || facts->created <= 0 || facts->exe != exe || facts->user != user) continue;
        if (java) {
            const auto digest = instance_digest(*facts);
            if (!digest || *digest != instance.get<std::string>()) continue;
        }
        if (match) return std::nullopt;  // two copies: wait until only one runs
        match = Json{{"pid", entry.pid}, {"created", facts->created}, {"name", entry.name},
                     {"exe", facts->exe},  {"user", facts->user},       {"instance", instance}};
    }
    return match;
}

std::optional<Json> find(platform::Platform& platform, const Json& target) {
    return find(target, platform_source(platform), platform.clock());
}

// A missing file gives no value, while a file that cannot be read or has the wrong shape raises
// AdjustmentError, so callers can tell "nothing saved" from "damaged".
std::optional<Json> load(platform::Platform& platform, const std::string& path) {
    // A discarded value stands for the missing file, so that a file holding "null" is refused.
    const Json missing(Json::value_t::discarded);
    Json document;
    try {
        document = storage::read_json_strict(platform, path, missing, MAX_FILE_BYTES);
    } catch (const std::exception&) {
        throw AdjustmentError(INVALID_FILE);
    }
    if (document.is_discarded()) return std::nullopt;
    if (!document.is_object()) throw AdjustmentError(INVALID_FILE);
    const auto version = document.find("version");
    // The integer test also turns away 1.0, which would otherwise convert to 1.
    if (version == document.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
        throw AdjustmentError(INVALID_FILE);
    }
    const auto enabled = document.find("enabled");
    // Either boolean is accepted and the document is returned whole, so acting on `enabled` is
    // left to the caller.
    if (enabled == document.end() || !enabled->is_boolean()) throw AdjustmentError(INVALID_FILE);
    const auto target = document.find("target");
    if (target == document.end() || !valid_target(*target)) throw AdjustmentError(INVALID_FILE);
    return document;
}

}  // namespace velqora::services::session_resume
