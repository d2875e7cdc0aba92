/*
 * Reads and writes small state files through the platform layer and works out which paths are
 * acceptable or equal. The tolerant and strict reads share one loading step that only classifies
 * the outcome; each then decides whether to fall back, set the file aside or throw. The text and
 * JSON writers turn their input into bytes and end in the one atomic write. The path guard and the
 * comparison key share one splitter, but the guard asks the file system about each prefix while
 * the key is pure text work. No state is kept between calls.
 */
#include "velqora/state/storage.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"

namespace velqora::storage {

using platform::FsErrc;
using platform::FsError;

namespace {

// Lower case only, so two random names can't differ by case alone, which a case-insensitive file
// system would treat as a clash.
constexpr std::string_view TMP_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::size_t TMP_RANDOM_CHARS = 8;
constexpr int TMP_NAME_ATTEMPTS = 16;
constexpr int SET_ASIDE_ATTEMPTS = 1000;
constexpr std::size_t SWEEP_MAX_ENTRIES = 100000;
constexpr const char* WRONG_TYPE = "TypeError";

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.storage"); }

// Decides by the text of the path whether Windows rules apply. "C:name" and "a\b" count as
// Windows; "/a\b" does not, since a leading slash makes the backslash an ordinary character of a
// POSIX name. A plain "a/b" gives no sign and counts as POSIX unless the platform only has Windows
// paths.
bool windows_style(std::string_view p) {
    if (platform::path::windows_paths_only()) return true;
    if (platform::path::is_windows_absolute(p)) return true;
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return true;
    return !p.empty() && p[0] != '/' && p.find('\\') != std::string_view::npos;
}

bool ends_with_tmp(std::string_view name, bool fold_case) {
    if (name.size() < 4) return false;
    const auto tail = name.substr(name.size() - 4);
    return fold_case ? text::equal_fold_ascii(tail, ".tmp") : tail == ".tmp";
}

// What a read found, before either read decides what to do about it.
struct Loaded {
    // `value` counts only for ok; `error`, `kind` and `detail` only for bad_content and io_error.
    // The default `error` is what a parse failure reports, so that branch doesn't set it.
    enum class What { ok, missing, bad_content, io_error } what = What::ok;
    Json value;
    StateFileErrorKind error = StateFileErrorKind::unparsable;
    std::string kind;
    std::string detail;
};

// Reads and parses without logging, renaming or throwing for FsError and ParseError: both become a
// `Loaded`. That keeps the choice between forgiving and refusing entirely with the callers.
Loaded load(platform::Platform& p, const std::string& path, const Json& fallback,
            const jsonutil::ParseOptions& options) {
    Loaded out;
    std::string bytes;
    try {
        bytes = p.fs().read_file(path, options.max_bytes);
    } catch (const FsError& e) {
        if (e.code() == FsErrc::not_found) {
            out.what = Loaded::What::missing;
        } else {
            // Too large is a property of the content; everything else is the file system's
            // trouble (a scanner holding the file, a denied access) and says nothing about it.
            out.what = e.code() == FsErrc::too_large ? Loaded::What::bad_content : Loaded::What::io_error;
            out.error = e.code() == FsErrc::too_large ? StateFileErrorKind::unparsable : StateFileErrorKind::unreadable;
            out.kind = platform::fs_errc_name(e.code());
            out.detail = out.kind;
        }
        return out;
    }
    try {
        out.value = jsonutil::parse(bytes, options);
    } catch (const jsonutil::ParseError& e) {
        out.what = Loaded::What::bad_content;
        out.kind = jsonutil::kind_name(e.kind());
        out.detail = e.what();
        return out;
    }
    // Only an object or array fallback demands a matching type. With fallback {} a file holding []
    // gives "top-level array, expected object"; with a null fallback any JSON value passes.
    if ((fallback.is_object() || fallback.is_array()) && out.value.type() != fallback.type()) {
        out.what = Loaded::What::bad_content;
        out.error = StateFileErrorKind::wrong_type;
        out.kind = WRONG_TYPE;
        out.detail = std::string("top-level ") + out.value.type_name() + ", expected " + fallback.type_name();
        out.value = nullptr;
    }
    return out;
}

// Renames an unparsable file out of the way under a name nothing else has; false when that
// could not be done (the file then stays where it is).
bool set_aside(platform::Platform& p, const std::string& path) {
    // Whole seconds, so two files set aside within the same second share a base name; the numbered
    // endings below tell them apart.
    const auto seconds =
        std::chrono::floor<std::chrono::seconds>(p.clock().utc_now().time_since_epoch()).count();
    const std::string base = path + ".corrupt-" + std::to_string(seconds);
    // The first try has no number, the second ends in "-2", and so on up to "-1000". The rename
    // itself detects a taken name, so there is no gap between checking and renaming.
    for (int n = 1; n <= SET_ASIDE_ATTEMPTS; ++n) {
        const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        try {
            p.fs().rename_noreplace(path, target);
            return true;
        } catch (const FsError& e) {
            // Only a taken name is worth another try; any other error would meet the next name
            // too, so it ends the search.
            if (e.code() == FsErrc::already_exists) continue;
            log()->warn("Arquivo {} não pôde ser separado ({}).", platform::path::file_name(path),
                        platform::fs_errc_name(e.code()));
            return false;
        }
    }
    log()->warn("Arquivo {} não pôde ser separado (nomes ocupados).", platform::path::file_name(path));
    return false;
}

}  // namespace

// The base class is initialised first, so the message is built from `path` and `kind_name` before
// the members move them away. Keep the moves out of the base initialiser.
StateFileError::StateFileError(std::string path, StateFileErrorKind kind, std::string kind_name,
                               const std::string& detail)
    : std::runtime_error(platform::path::file_name(path) + ": " + kind_name +
                         (detail.empty() ? "" : " (" + detail + ")")),
      path_(std::move(path)),
      kind_(kind),
      kind_name_(std::move(kind_name)) {}

void ensure_user_dirs(platform::Platform& p, const std::string& data_dir, const std::string& logs_dir) {
    p.fs().create_directories(data_dir);
    p.fs().create_directories(logs_dir);
}

void atomic_write_bytes(platform::Platform& p, const std::string& path, std::string_view bytes, std::size_t max_bytes) {
    // Both refusals come before the folder is created, so a rejected call leaves no trace on disk.
    if (bytes.size() > max_bytes) {
        throw InternalError("content of " + std::to_string(bytes.size()) + " bytes is larger than " +
                         std::to_string(max_bytes));
    }
    if (platform::path::file_name(path).empty()) throw InternalError("path has no file name");
    auto& fs = p.fs();
    const std::string folder = platform::path::parent(path);
    // A bare file name has no parent part and is written relative to the current folder, with
    // nothing to create.
    if (!folder.empty()) fs.create_directories(folder);

    std::string tmp;
    std::unique_ptr<platform::WritableFile> file;
    // A clash draws a new random name; the sixteenth clash, or any other error at once, goes to
    // the caller. Nothing needs cleaning up here because no file of ours exists yet.
    for (int attempt = 1;; ++attempt) {
        tmp = path + "." + p.random().text(TMP_RANDOM_CHARS, TMP_ALPHABET) + ".tmp";
        try {
            file = fs.create_exclusive(tmp);
            break;
        } catch (const FsError& e) {
            if (e.code() != FsErrc::already_exists || attempt >= TMP_NAME_ATTEMPTS) throw;
        }
    }
    try {
        // The order matters: the bytes must be on disk before the rename makes them the target, or
        // a crash could leave a complete-looking name with missing content. The handle is released
        // first because Windows may refuse to rename an open file.
        file->write(bytes);
        file->sync();
        file->close();
        file.reset();
        // At this point the temporary file is complete and the target still old, so an exception
        // thrown here takes the same cleanup path as a failed write.
        p.checkpoint("storage.before_replace");
        fs.replace(tmp, path);
    } catch (...) {
        // `file` is still set only when the failure came before the reset above. It is closed
        // before the removal since an open file may not be deletable. Errors of the cleanup are
        // swallowed so that the rethrow passes on the original one.
        if (file) {
            try {
                file->close();
            } catch (...) {
            }
            file.reset();
        }
        try {
            fs.remove_nofollow(tmp);
        } catch (...) {
        }
        throw;
    }
}

void atomic_write_text(platform::Platform& p, const std::string& path, std::string_view text) {
    if (!jsonutil::valid_utf8(text)) throw InternalError("text is not UTF-8");
    atomic_write_bytes(p, path, text);
}

void atomic_write_json(platform::Platform& p, const std::string& path, const Json& value) {
    atomic_write_bytes(p, path, jsonutil::dump_state(value));
}

Json read_json(platform::Platform& p, const std::string& path, const Json& fallback, ReadStatus* status,
               std::size_t max_bytes) {
    // Stands in when the caller passes no status, so the branches below can assign without a null
    // check.
    ReadStatus ignored;
    ReadStatus& st = status ? *status : ignored;
    jsonutil::ParseOptions options;
    options.reject_duplicates = false;
    options.max_bytes = max_bytes;
    Loaded r = load(p, path, fallback, options);
    switch (r.what) {
        case Loaded::What::ok: st = ReadStatus::ok; return std::move(r.value);
        case Loaded::What::missing: st = ReadStatus::missing; return fallback;
        case Loaded::What::bad_content:
            // Logs the file name and the error's kind, not the full path or the parser's detail.
            log()->warn("Arquivo {} ilegível ({}); usando padrão.", platform::path::file_name(path), r.kind);
            // If the rename fails the damaged file is still in place, so the next read will find
            // it again and the caller is told `unreadable`.
            st = set_aside(p, path) ? ReadStatus::set_aside : ReadStatus::unreadable;
            return fallback;
        case Loaded::What::io_error:
            log()->warn("Arquivo {} ilegível ({}); usando padrão.", platform::path::file_name(path), r.kind);
            st = ReadStatus::unreadable;
            return fallback;
    }
    return fallback;
}

namespace {

// What the strict reads answer for a load: its value, nothing for a missing file, else the error.
std::optional<Json> strictly(Loaded r, const std::string& path) {
    switch (r.what) {
        case Loaded::What::ok: return std::move(r.value);
        case Loaded::What::missing: return std::nullopt;
        case Loaded::What::bad_content:
        case Loaded::What::io_error: break;
    }
    throw StateFileError(path, r.error, r.kind, r.detail);
}

}  // namespace

// Leaves `reject_duplicates` at its default, whereas the tolerant read turns it off.
Json read_json_strict(platform::Platform& p, const std::string& path, const Json& fallback, std::size_t max_bytes) {
    jsonutil::ParseOptions options;
    options.max_bytes = max_bytes;
    auto value = strictly(load(p, path, fallback, options), path);
    return value ? std::move(*value) : fallback;
}

std::optional<Json> read_json_strict_optional(platform::Platform& p, const std::string& path,
                                              const jsonutil::ParseOptions& options) {
    // The null fallback switches off the top-level type check in `load`.
    return strictly(load(p, path, Json(), options), path);
}

// Best effort: a folder that can't be listed counts as 0, and a file that can't be deleted is
// skipped and not counted. The match is on the ending alone, not on the random part, so a write
// under way in the folder could lose its temporary file; call it when no writer is active there.
int cleanup_stale_tmp(platform::Platform& p, const std::string& folder) {
    auto& fs = p.fs();
    platform::DirListing listing;
    try {
        listing = fs.list(folder, SWEEP_MAX_ENTRIES);
    } catch (const FsError&) {
        return 0;
    }
    const bool fold_case = windows_style(folder);
    int removed = 0;
    for (const auto& entry : listing.entries) {
        if (entry.is_directory || !ends_with_tmp(entry.name, fold_case)) continue;
        try {
            fs.remove_nofollow(platform::path::join(folder, entry.name));
            ++removed;
        } catch (const FsError&) {
        }
    }
    if (removed > 0) log()->info("Removidos {} arquivos temporários de gravações interrompidas.", removed);
    return removed;
}

namespace {

struct SplitPath {
    std::string root;                    // "C:\", "\\server\share\", "/", "\" or empty (relative)
    std::vector<std::size_t> part_ends;  // end offset of each component in the original text
};

// Separates the root from the components without changing the text. "C:\a\b" gives root "C:\" and
// ends 4 and 6, so cutting the original at each end yields "C:\a" and "C:\a\b". Repeated or
// trailing separators add no component.
SplitPath split(std::string_view path, bool windows) {
    const auto is_sep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
    SplitPath out;
    std::size_t i = 0;
    if (windows && path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        // \\server\share\ is one root
        i = 2;
        // Two rounds: the first passes the server name and its separator, the second stops after
        // the share name. One separator after the share then joins the root.
        for (int seg = 0; seg < 2; ++seg) {
            while (i < path.size() && !is_sep(path[i])) ++i;
            if (seg == 0 && i < path.size()) ++i;
        }
        if (i < path.size()) ++i;
    } else if (windows && path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        i = 2;
        // With a separator the root is "C:\"; without one it stays "C:", which callers recognise
        // by its length as relative to a drive.
        if (i < path.size() && is_sep(path[i])) ++i;
    } else {
        while (i < path.size() && is_sep(path[i])) ++i;
    }
    out.root = std::string(path.substr(0, i));
    while (i < path.size()) {
        while (i < path.size() && is_sep(path[i])) ++i;
        const std::size_t start = i;
        while (i < path.size() && !is_sep(path[i])) ++i;
        if (i > start) out.part_ends.push_back(i);
    }
    return out;
}

// Existence is tested first, so a missing part is reported as not found and not as a link.
void examine(platform::FileSystem& fs, const std::string& part) {
    const auto st = fs.stat_nofollow(part);
    if (!st.exists) throw FsError(FsErrc::not_found, part);
    if (st.is_reparse()) throw AdjustmentError("Link ou pasta redirecionada: item preservado.");
}

}  // namespace

// Goes from the root downwards and stops at the first bad part. "/a/b" examines "/", "/a" and
// "/a/b"; the relative "a/b" examines the current folder, then "a" and "a/b". The answer holds
// only for the moment of the call, so call it right before using the path.
void validate_chain(platform::FileSystem& fs, const std::string& path) {
    const bool windows = windows_style(path);
    const SplitPath s = split(path, windows);
    // "C:" alone is a drive without a folder, hence not absolute.
    const bool absolute = !s.root.empty() && !(s.root.size() == 2 && s.root[1] == ':');
    if (absolute) {
        examine(fs, s.root);
    } else {
        examine(fs, fs.current_directory());
    }
    for (std::size_t end : s.part_ends) examine(fs, path.substr(0, end));
}

namespace {


// The error code form avoids an exception; on failure the empty text makes relative paths resolve
// as if from the root or from nothing.
std::string host_current_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// Components of `rest` folded onto `parts`: "." dropped, ".." removes one (never past the root).
void fold(std::vector<std::string>& parts, std::string_view rest, bool windows) {
    const auto is_sep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_sep(rest[i])) ++i;
        const std::size_t start = i;
        while (i < rest.size() && !is_sep(rest[i])) ++i;
        const auto part = rest.substr(start, i - start);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.emplace_back(part);
    }
}

// Builds root plus folded components. "docs\..\A.txt" in "C:\Work" collects Work, docs, drops
// docs, adds A.txt and gives "c:\work\a.txt".
std::string windows_key(std::string_view path, std::string_view cwd) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '/', '\\');
    std::string c(cwd);
    std::replace(c.begin(), c.end(), '/', '\\');

    const SplitPath cs = split(c, true);
    const auto drive_of = [](const std::string& root) { return root.size() >= 2 && root[1] == ':' ? root.substr(0, 2) : std::string(); };

    SplitPath ps = split(p, true);
    std::string root;
    std::vector<std::string> parts;
    const bool unc = ps.root.size() >= 2 && ps.root[0] == '\\' && ps.root[1] == '\\';
    const std::string drive = drive_of(ps.root);
    std::string rest = p.substr(ps.root.size());
    if (unc) {
        root = ps.root;
    } else if (!drive.empty() && ps.root.size() == 3) {
        root = ps.root;  // C:\...
    } else if (!drive.empty()) {
        // "C:name": relative to the current folder when that is on the same drive.
        root = drive + "\\";
        // In "C:\Work", "C:name" becomes "c:\work\name"; when the current folder is on another
        // drive its components don't apply and the result is "c:\name".
        if (text::fold_case(drive_of(cs.root)) == text::fold_case(drive)) fold(parts, c.substr(cs.root.size()), true);
    } else if (ps.root == "\\") {
        // Rooted without a drive: the current folder's drive (or share).
        root = cs.root.empty() ? std::string("\\") : cs.root;
        if (root.size() == 2 && root[1] == ':') root += '\\';
    } else {
        root = cs.root;
        if (root.size() == 2 && root[1] == ':') root += '\\';
        fold(parts, c.substr(cs.root.size()), true);
    }
    fold(parts, rest, true);
    // A share written without its last separator gets one, so "\\server\share" and
    // "\\server\share\" have the same key.
    if (!root.empty() && root.back() != '\\') root += '\\';
    std::string out = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '\\';
        out += parts[i];
    }
    return text::fold_case(out);
}

// Case is kept, unlike in the Windows key. The current folder counts only for a path without a
// leading slash, and a path that folds to nothing is "/".
std::string posix_key(std::string_view path, std::string_view cwd) {
    std::vector<std::string> parts;
    if (path.empty() || path[0] != '/') fold(parts, cwd, false);
    fold(parts, path, false);
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

}  // namespace

std::string normal_path(std::string_view path, std::string_view current_directory) {
    const std::string cwd = current_directory.empty() ? host_current_directory() : std::string(current_directory);
    // A relative path such as "a/b" doesn't show its style, so the current folder's style decides;
    // a path that begins with a slash is judged on its own.
    const bool relative = !platform::path::is_windows_absolute(path) && (path.empty() || (path[0] != '/' && path[0] != '\\'));
    const bool windows = windows_style(path) || (relative && windows_style(cwd));
    return windows ? windows_key(path, cwd) : posix_key(path, cwd);
}

}  // namespace velqora::storage
