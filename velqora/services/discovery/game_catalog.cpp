/*
 * Reads game lists from JSON files and merges them into one catalog, in the order the files are
 * given. load_catalog takes each file through reading, UTF-8 and JSON checks and passes each
 * object in "games" to parse_entry, which returns a checked entry or nothing. A problem in one
 * file or entry becomes a warning and the rest goes on, so one bad file does not cost the others.
 * An entry whose id is already known replaces the earlier one.
 */
#include "velqora/base/text.hpp"
#include "velqora/services/discovery/game_catalog.hpp"

#include <algorithm>
#include <map>

#include "velqora/base/errors.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::game_catalog {

namespace {

constexpr std::size_t MAX_ID = 40;
constexpr std::size_t MAX_NAME = 60;
// Counts the name without ".exe", so the longest process name is 64 + 4 = 68 characters.
constexpr std::size_t MAX_PROCESS_STEM = 64;
// Counts what lies between the first character and the ending; with ".jpeg" the longest image name
// is 1 + 80 + 5 = 86.
constexpr std::size_t MAX_IMAGE_MIDDLE = 80;
constexpr std::string_view EXE = ".exe";
constexpr std::string_view IMAGE_TYPES[] = {".png", ".jpg", ".jpeg", ".webp"};

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || ascii_digit(c); }
// Letters, digits, "_", ".", "-" and the blank: what a file name here may hold.
bool file_char(char c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '.' || c == '-' || c == ' '; }

// Only `text` is folded, so the suffix must be given in lower case.
bool ends_folded(std::string_view text, std::string_view folded_suffix) {
    return text.size() >= folded_suffix.size() &&
           text::fold_ascii(text.substr(text.size() - folded_suffix.size())) == folded_suffix;
}

// Lengths below count characters; every text that passes these rules is ASCII, so a longer UTF-8
// text fails them all the same.
bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_ID || !lower_or_digit(id[0])) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

// At least one character must stand before the ending: "a.exe" passes, ".exe" does not.
bool valid_process(std::string_view p) {
    if (p.size() < EXE.size() + 1 || p.size() > MAX_PROCESS_STEM + EXE.size() || !ends_folded(p, EXE)) return false;
    const auto stem = p.substr(0, p.size() - EXE.size());
    return std::all_of(stem.begin(), stem.end(), file_char);
}

// The first character has a stricter rule than the rest, so a name cannot start with a dot or a
// blank. file_char admits no separator or colon, which keeps the value a bare file name. In
// "a.b.png" the middle is ".b", which passes.
bool valid_image(std::string_view image) {
    if (image.empty()) return false;
    const char first = image[0];
    if (!(ascii_letter(first) || ascii_digit(first) || first == '_' || first == '-')) return false;
    for (auto type : IMAGE_TYPES) {
        if (image.size() < 1 + type.size() || !ends_folded(image, type)) continue;
        const auto middle = image.substr(1, image.size() - 1 - type.size());
        if (middle.size() <= MAX_IMAGE_MIDDLE && std::all_of(middle.begin(), middle.end(), file_char)) return true;
    }
    return false;
}

// The pointer leads into `object` and holds only while that value lives unchanged; null stands for
// both a missing member and one that is no text.
const std::string* text_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Names the failure the way the warning reports it.
std::string read_failure_kind(platform::FsErrc code) {
    switch (code) {
        case platform::FsErrc::access_denied:
        case platform::FsErrc::sharing_violation:
        case platform::FsErrc::is_a_directory:
            return "PermissionError";
        default:
            return "OSError";
    }
}

}  // namespace

std::optional<GameEntry> parse_entry(const Json& raw) {
    if (!raw.is_object()) return std::nullopt;
    const std::string* id = text_member(raw, "id");
    const std::string* name = text_member(raw, "name");
    const std::string* process = text_member(raw, "process");
    if (id == nullptr || !valid_id(*id) || name == nullptr || process == nullptr || !valid_process(*process)) {
        return std::nullopt;
    }
    GameEntry entry;
    entry.id = *id;
    entry.name = text::trim_space(*name);
    // Measured after trimming and in characters, so accented letters count once and a name of
    // blanks alone is refused.
    const std::size_t length = text::characters(entry.name);
    if (length < 1 || length > MAX_NAME) return std::nullopt;
    entry.process = *process;
    entry.profile = DEFAULT_PROFILE;
    // A missing profile takes the default, but one that is present and unknown refuses the whole
    // entry.
    if (const auto p = raw.find("profile"); p != raw.end()) {
        if (!p->is_string() || !PROFILES.contains(p->get_ref<const std::string&>())) return std::nullopt;
        entry.profile = p->get<std::string>();
    }
    // An unusable image costs only the image; the entry stays.
    if (const std::string* image = text_member(raw, "image"); image != nullptr && valid_image(*image)) {
        entry.image = *image;
    }
    return entry;
}

Catalog load_catalog(platform::FileSystem& fs, std::span<const std::string> files) {
    Catalog out;
    // Holds indexes rather than pointers, because `entries` may move its elements as it grows.
    std::map<std::string, std::size_t, std::less<>> position;
    for (const auto& path : files) {
        const std::string name = platform::path::file_name(path);
        const auto unreadable = [&](std::string_view kind) {
            out.warnings.push_back(name + ": não foi possível ler (" + std::string(kind) + ").");
        };
        std::string bytes;
        try {
            // The user's file lies in a folder the user can write: never read through a link.
            storage::validate_chain(fs, path);
            bytes = fs.read_file(path, MAX_FILE_BYTES);
        } catch (const platform::FsError& e) {
            // A file that is not there is normal and gives no warning.
            if (e.code() == platform::FsErrc::not_found || e.code() == platform::FsErrc::not_a_directory) continue;
            unreadable(read_failure_kind(e.code()));
            continue;
        } catch (const AdjustmentError&) {
            unreadable("OSError");
            continue;
        } catch (...) {
            unreadable("OSError");
            continue;
        }
        // Checked ahead of parsing so that wrong encoding is reported apart from wrong syntax.
        if (!jsonutil::valid_utf8(bytes)) {
            unreadable("UnicodeDecodeError");
            continue;
        }
        Json doc;
        try {
            // A byte-order mark, a repeated key or a syntax error: not JSON this reader accepts.
            doc = jsonutil::parse(bytes, jsonutil::ParseOptions{true, MAX_FILE_BYTES, 32});
        } catch (...) {
            unreadable("JSONDecodeError");
            continue;
        }
        const auto games = doc.is_object() ? doc.find("games") : doc.end();
        // is_object is tested first, so `games` is compared and followed only when it came from a
        // real lookup.
        if (!doc.is_object() || games == doc.end() || !games->is_array()) {
            out.warnings.push_back(name + ": formato inválido (esperado {\"games\": [...]}).");
            continue;
        }
        for (const auto& element : *games) {
            // An element that is no object is passed over silently, whereas an object with bad
            // fields earns a warning.
            if (!element.is_object()) continue;
            auto entry = parse_entry(element);
            if (!entry) {
                out.warnings.push_back(name + ": entrada ignorada (campos inválidos).");
                continue;
            }
            // Replacing keeps the earlier place: a first file with a, b and a second with a, c
            // give the second file's a, then b, then c.
            if (const auto at = position.find(entry->id); at != position.end()) {
                out.entries[at->second] = std::move(*entry);
            } else {
                position.emplace(entry->id, out.entries.size());
                out.entries.push_back(std::move(*entry));
            }
        }
    }
    // Cut only after all files are merged, so a late file can still replace an early entry; what
    // falls away is the newest ids.
    if (out.entries.size() > MAX_ENTRIES) out.entries.resize(MAX_ENTRIES);
    return out;
}

}  // namespace velqora::services::game_catalog
