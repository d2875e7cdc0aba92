/*
 * Turns a JSON description of a Windows machine into directories and files on the Linux host plus
 * a JSON state object that the caller receives. A name is first resolved to a path, then the JSON
 * is read and checked as a whole, and only then is the disk touched. The layout step reuses the
 * parsing helpers of the check, so it can dereference their results and read required members
 * without testing them again. Loosening a check therefore means revisiting the layout code that
 * relies on it. The state is returned and not saved here, and a failure during layout leaves
 * behind the directories and files made so far.
 */
#include "velqora/platform/sim/image.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/reg_notation.hpp"
#include "velqora/platform/sim/reg_tree.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/store.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace fs = std::filesystem;

namespace {

// The match is case-sensitive, and a name outside this set makes the whole image fail, so a
// misspelt folder is reported instead of silently ignored. The image need not list them all.
const std::set<std::string> KNOWN_FOLDERS = {
    "Profile",     "LocalAppData", "RoamingAppData", "Documents",    "SavedGames",      "Desktop", "Downloads",
    "ProgramData", "Windows",      "System32",       "ProgramFiles", "ProgramFilesX86", "Temp"};

// Sections whose content goes to the drive or is rebuilt in the state's own form.
const std::set<std::string> LAID_OUT = {"files", "folders", "registry", "registry_access"};

// stat follows symbolic links, so a link to a regular file counts. A missing path, a directory and
// a failed stat all give false.
bool is_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Relies on Linux's /proc link to the running binary. If the link cannot be read the result is
// empty, and image_dirs then leaves out the locations relative to the executable.
std::string executable_dir() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

// The order is the search priority: find_image takes the first match, so a directory set at build
// time wins over those found from the executable's place.
std::vector<std::string> image_dirs() {
    std::vector<std::string> dirs;
#ifdef VELQORA_SIM_IMAGES_DIR
    dirs.emplace_back(VELQORA_SIM_IMAGES_DIR);
#endif
    const std::string exe = executable_dir();
    if (!exe.empty()) {
        dirs.push_back(exe + "/../sim/machines");
        dirs.push_back(exe + "/../../sim/machines");
        dirs.push_back(exe + "/sim/machines");
    }
    return dirs;
}

// The ".." parts are removed from the text alone, without asking the disk:
// "/opt/bin/../sim/a.json" becomes "/opt/sim/a.json".
std::string absolute_normal(const std::string& p) {
    std::error_code ec;
    return fs::absolute(p, ec).lexically_normal().string();
}

std::string read_limited(const std::string& path, std::size_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InternalError("machine image " + path + ": cannot be read");
    std::string out;
    char buffer[65536];
    // The last read usually comes up short and reports failure although it delivered bytes, so
    // gcount decides whether to go on. For 70000 bytes the first pass takes 65536, the second
    // fails but still appends 4464, and the third gets 0 and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        out.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Checked after each block, so an oversized file is given up at most one buffer past the
        // limit instead of being loaded whole.
        if (out.size() > max_bytes) throw InternalError("machine image " + path + ": too large");
    }
    return out;
}

// Accepts both the standard and the URL-safe alphabet, and skips padding, spaces and line breaks.
// Any other character gives nullopt, while empty text decodes to an empty string, so callers must
// test the optional and not the length.
std::optional<std::string> base64_decode(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
        const int v = value(c);
        if (v < 0) return std::nullopt;
        // Old bits shifted out at the top do no harm, because at most 12 bits are pending at a
        // time. For "TWE=" the values are 19, 22 and 4: after two, acc is 1238 with 12 bits, and
        // 1238 >> 4 gives 77 ("M"). After the third, 10 bits are pending and the next byte is 97
        // ("a"). The 2 bits left over are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Carries the image's path so that each complaint names the file. Its methods return normally only
// when the value is acceptable, which lets the calling code use the member straight after the
// call.
class Checker {
public:
    explicit Checker(std::string path) : path_(std::move(path)) {}

    [[noreturn]] void fail(const std::string& what) const { throw InternalError("machine image " + path_ + ": " + what); }

    // Missing and wrongly typed members get the same message. The returned reference points into
    // parent, so parent must outlive it.
    const Json& object(const Json& parent, const char* name) const {
        if (!parent.contains(name) || !parent[name].is_object()) fail(std::string("\"") + name + "\" must be an object");
        return parent[name];
    }
    void text(const Json& parent, const char* name, const std::string& where) const {
        if (!parent.contains(name) || !parent[name].is_string() || parent[name].get<std::string>().empty()) {
            fail(where + ": \"" + name + "\" must be a non-empty text");
        }
    }
    void whole(const Json& parent, const char* name, const std::string& where) const {
        if (!parent.contains(name) || !jsonutil::is_whole(parent[name])) fail(where + ": \"" + name + "\" must be a whole number");
    }
    // With required false only absence is forgiven; a member that is present must still be a real
    // boolean.
    void boolean(const Json& parent, const char* name, const std::string& where, bool required) const {
        if (!parent.contains(name)) {
            if (required) fail(where + ": \"" + name + "\" is missing");
            return;
        }
        if (!parent[name].is_boolean()) fail(where + ": \"" + name + "\" must be true or false");
    }
    void windows_path(const Json& value, const std::string& where) const {
        if (!value.is_string()) fail(where + ": a Windows path must be a text");
        // The parsed path is thrown away, since only the parser's verdict matters. Its FsError is
        // turned into the InternalError that load_image promises, with the place in the image
        // added.
        try {
            parse_windows_path(value.get<std::string>());
        } catch (const FsError& e) {
            fail(where + ": " + e.what());
        }
    }

private:
    std::string path_;
};

// Runs once to check the image and again to compute the stored mask. A repeated name changes
// nothing because the bits are OR-ed, and an empty list gives 0.
std::uint32_t attribute_bits(const Json& list, const Checker& check, const std::string& where) {
    if (!list.is_array()) check.fail(where + ": \"attributes\" must be a list");
    std::uint32_t bits = 0;
    for (const auto& a : list) {
        // An entry that is not text becomes an empty name, which matches no branch and so ends in
        // the "unknown attribute" error with the original JSON shown.
        const std::string name = a.is_string() ? a.get<std::string>() : std::string();
        if (name == "read_only") {
            bits |= ATTR_READONLY;
        } else if (name == "hidden") {
            bits |= ATTR_HIDDEN;
        } else if (name == "system") {
            bits |= ATTR_SYSTEM;
        } else if (name == "archive") {
            bits |= ATTR_ARCHIVE;
        } else {
            check.fail(where + ": unknown attribute " + a.dump());
        }
    }
    return bits;
}

// A bare string is the content itself. An object may hold one of three forms, or none, which gives
// an empty file, for instance when only attributes matter. check_image calls this just for its
// errors; create_machine calls it again for the bytes.
std::string file_content(const Json& entry, const Checker& check, const std::string& where) {
    if (entry.is_string()) return entry.get<std::string>();
    if (!entry.is_object()) check.fail(where + ": a file is a text or an object");
    int forms = 0;
    std::string out;
    if (entry.contains("text")) {
        if (!entry["text"].is_string()) check.fail(where + ": \"text\" must be a text");
        out = entry["text"].get<std::string>();
        ++forms;
    }
    if (entry.contains("json")) {
        out = jsonutil::dump_state(entry["json"]);
        ++forms;
    }
    if (entry.contains("base64")) {
        // A value that is not text and text that does not decode both end as nullopt, so one test
        // covers the two cases.
        const auto bytes = entry["base64"].is_string() ? base64_decode(entry["base64"].get<std::string>()) : std::nullopt;
        if (!bytes) check.fail(where + ": \"base64\" is not Base64 text");
        out = *bytes;
        ++forms;
    }
    if (forms > 1) check.fail(where + ": give only one of \"text\", \"json\" and \"base64\"");
    return out;
}

// Stops at the first problem, since fail throws. The required sections come first because later
// checks use them: the registry keys are parsed with the user's sid, and the capture time is
// compared with the windows section.
void check_image(const Json& image, const Checker& check) {
    if (!image.is_object()) check.fail("the image must be a JSON object");
    const Json& windows = check.object(image, "windows");
    for (const char* f : {"product_name", "edition_id", "current_build", "display_version", "installation_type",
                          "kernel_file_version"}) {
        check.text(windows, f, "windows");
    }
    check.whole(windows, "ubr", "windows");
    check.boolean(windows, "domain_joined", "windows", true);

    const Json& user = check.object(image, "user");
    for (const char* f : {"name", "domain", "sid", "profile"}) check.text(user, f, "user");
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (user["sid"].get<std::string>().rfind("S-1-", 0) != 0) check.fail("user: \"sid\" must start with S-1-");
    check.windows_path(user["profile"], "user.profile");
    // May be absent, in which case create_machine sets it to true.
    check.boolean(image, "elevated", "image", false);
    if (image.contains("consent_prompt")) {
        const Json& answer = image["consent_prompt"];
        if (answer != "accept" && answer != "refuse" && answer != "unanswered") {
            check.fail("\"consent_prompt\" must be \"accept\", \"refuse\" or \"unanswered\"");
        }
    }
    if (windows.contains("product_type") && !jsonutil::is_whole(windows["product_type"])) {
        check.fail("windows: \"product_type\" must be a whole number");
    }
    if (windows.contains("join_status") && !jsonutil::is_whole(windows["join_status"]) &&
        windows["join_status"] != "error") {
        check.fail("windows: \"join_status\" must be a whole number or \"error\"");
    }

    // The section itself is required, although it may be an empty object, because create_machine
    // walks it without asking whether it is there.
    const Json& known = check.object(image, "known_folders");
    for (auto it = known.begin(); it != known.end(); ++it) {
        if (!KNOWN_FOLDERS.count(it.key())) check.fail("known_folders: unknown folder \"" + it.key() + "\"");
        check.windows_path(it.value(), "known_folders." + it.key());
    }

    const std::string sid = user["sid"].get<std::string>();
    if (image.contains("registry")) {
        const Json& registry = check.object(image, "registry");
        for (auto key = registry.begin(); key != registry.end(); ++key) {
            // create_machine parses the same key with the same sid and dereferences the result
            // directly, so a key that does not parse has to be stopped here.
            if (!parse_reg_path(key.key(), sid)) check.fail("registry: malformed key \"" + key.key() + "\"");
            if (!key.value().is_object()) check.fail("registry: \"" + key.key() + "\" must hold an object of values");
            for (auto v = key.value().begin(); v != key.value().end(); ++v) {
                try {
                    // A trial conversion whose result is dropped. The error is caught and thrown
                    // again through check.fail to put the image's path in front of it.
                    reg_value_from_json(v.value(), key.key() + "\\" + v.key());
                } catch (const InternalError& e) {
                    check.fail(e.what());
                }
            }
        }
    }
    if (image.contains("registry_access")) {
        const Json& access = check.object(image, "registry_access");
        for (auto it = access.begin(); it != access.end(); ++it) {
            if (!parse_reg_path(it.key(), sid)) check.fail("registry_access: malformed key \"" + it.key() + "\"");
            if (it.value() != "read_denied" && it.value() != "write_denied") {
                check.fail("registry_access: \"" + it.key() + "\" must be \"read_denied\" or \"write_denied\"");
            }
        }
    }
    if (image.contains("files")) {
        const Json& files = check.object(image, "files");
        for (auto it = files.begin(); it != files.end(); ++it) {
            check.windows_path(it.key(), "files");
            file_content(it.value(), check, "files." + it.key());
            if (it.value().is_object() && it.value().contains("attributes")) {
                attribute_bits(it.value()["attributes"], check, "files." + it.key());
            }
        }
    }
    if (image.contains("folders")) {
        if (!image["folders"].is_array()) check.fail("\"folders\" must be a list");
        for (const auto& f : image["folders"]) {
            // An object without "path" yields null here, which windows_path rejects as not being
            // text. That is why the code after it can read path as a string.
            const Json path = f.is_object() ? f.value("path", Json()) : f;
            check.windows_path(path, "folders");
            if (!f.is_object()) continue;
            const std::string where = "folders." + path.get<std::string>();
            if (f.contains("attributes")) attribute_bits(f["attributes"], check, where);
            const std::string kind = f.value("reparse", "");
            if (!kind.empty() && kind != "junction" && kind != "mount_point") {
                check.fail(where + ": \"reparse\" must be \"junction\" or \"mount_point\"");
            }
            // "reparse" without "target" is allowed: the folder is then an ordinary directory that
            // only carries the mark. A target without a kind is refused, as the link would have no
            // mark to go with it.
            if (f.contains("target")) {
                if (kind.empty()) check.fail(where + ": a \"target\" needs \"reparse\"");
                check.windows_path(f["target"], where + ".target");
            }
        }
    }
    if (image.contains("processes")) {
        if (!image["processes"].is_array()) check.fail("\"processes\" must be a list");
        for (const auto& p : image["processes"]) {
            if (!p.is_object()) check.fail("processes: each entry must be an object");
            check.whole(p, "pid", "processes");
            check.text(p, "name", "processes");
            for (const char* member : {"pid", "parent_pid"}) {
                // create_machine adds SIMULATED_PID_BASE to these ids, so they must start out
                // below it; an id already above would be moved twice. The type test comes first so
                // that get runs on a whole number only.
                if (p.contains(member) && (!jsonutil::is_whole(p[member]) || p[member].get<std::uint64_t>() >= SIMULATED_PID_BASE)) {
                    check.fail(std::string("processes: \"") + member + "\" must be a Windows id below " +
                               std::to_string(SIMULATED_PID_BASE) + " (the machine lists it above that)");
                }
            }
            if (p.contains("writes_on_close")) {
                const Json& writes = check.object(p, "writes_on_close");
                for (auto it = writes.begin(); it != writes.end(); ++it) {
                    check.windows_path(it.key(), "processes.writes_on_close");
                    file_content(it.value(), check, "processes.writes_on_close." + it.key());
                }
            }
        }
    }
    if (image.contains("top_windows")) {
        if (!image["top_windows"].is_array()) check.fail("\"top_windows\" must be a list");
        std::set<std::uint64_t> handles;
        for (const auto& w : image["top_windows"]) {
            if (!w.is_object()) check.fail("top_windows: each entry must be an object");
            check.whole(w, "handle", "top_windows");
            check.whole(w, "pid", "top_windows");
            check.text(w, "title", "top_windows");
            check.boolean(w, "visible", "top_windows", false);
            check.boolean(w, "minimised", "top_windows", false);
            // insert reports false in second when the handle was already in the set, so zero and
            // duplicates are refused by one condition.
            if (w["handle"].get<std::uint64_t>() == 0 || !handles.insert(w["handle"].get<std::uint64_t>()).second) {
                check.fail("top_windows: each \"handle\" must be above 0 and unique");
            }
            if (w["pid"].get<std::uint64_t>() >= SIMULATED_PID_BASE) {
                check.fail("top_windows: \"pid\" must be a Windows id below " + std::to_string(SIMULATED_PID_BASE));
            }
            // A window that does not say how it reacts is treated as "exit".
            const std::string on_close = w.value("on_close", "exit");
            if (on_close != "exit" && on_close != "stay" && on_close != "hide") {
                check.fail("top_windows: \"on_close\" must be \"exit\", \"stay\" or \"hide\"");
            }
        }
    }
    if (image.contains("machine") && image["machine"].is_object() && image["machine"].contains("captured_at")) {
        const Json& captured = image["machine"]["captured_at"];
        const auto when = captured.is_string() ? parse_utc(captured.get<std::string>()) : std::nullopt;
        if (!when) check.fail("machine: \"captured_at\" must be a UTC time like 2024-08-26T21:36:00Z");
        const auto boot = parse_utc(windows.value("boot_time", ""));
        // create_machine moves the boot time by now minus captured_at. A boot later than the
        // capture would therefore land after now, giving a machine that has not started yet. The
        // comparison is skipped when boot_time does not parse.
        if (boot && *boot > *when) check.fail("machine: \"captured_at\" comes before windows.boot_time");
    }
    if (image.contains("environment")) {
        const Json& env = check.object(image, "environment");
        for (auto it = env.begin(); it != env.end(); ++it) {
            if (!it.value().is_string()) check.fail("environment: \"" + it.key() + "\" must be a text");
        }
    }
}

// Directories that already exist are no error, so overlapping entries can each ask for their
// parents. The error shows the Windows path given in shown, not the host path.
void make_dirs(const std::string& host, const std::string& shown) {
    std::error_code ec;
    fs::create_directories(host, ec);
    if (ec) throw std::runtime_error("simulated machine: cannot create " + shown + ": " + ec.message());
}

}  // namespace

// No image path is known here, so the Checker gets "state" in its place and errors begin with
// "machine image state: ".
std::string image_file_bytes(const Json& entry, const std::string& where) {
    return file_content(entry, Checker("state"), where);
}

std::string default_image_name() { return "gaming-desktop"; }

// Returns an empty string when nothing is found; it does not throw. An empty argument selects the
// default image.
std::string find_image(const std::string& name_or_path) {
    const std::string name = name_or_path.empty() ? default_image_name() : name_or_path;
    // A slash marks the argument as a path: it is taken as given, with no ".json" added and no
    // search through the image directories.
    if (name.find('/') != std::string::npos) return is_file(name) ? absolute_normal(name) : std::string();
    const std::string file = ends_with(name, ".json") ? name : name + ".json";
    for (const auto& dir : image_dirs()) {
        const std::string candidate = dir + "/" + file;
        if (is_file(candidate)) return absolute_normal(candidate);
    }
    // Last resort, a file in the current directory, and only when the extension was written out:
    // "laptop.json" can be found this way, a bare "laptop" cannot. The image directories win if
    // both hold the file.
    if (ends_with(name, ".json") && is_file(name)) return absolute_normal(name);
    return {};
}

Json load_image(const std::string& path) {
    const Checker check(path);
    Json image;
    try {
        // Only parse errors are translated below. An unreadable or oversized file already throws
        // an InternalError with the path in it, which passes through.
        image = jsonutil::parse(read_limited(path, jsonutil::DEFAULT_MAX_BYTES));
    } catch (const jsonutil::ParseError& e) {
        check.fail(std::string(jsonutil::kind_name(e.kind())) + ": " + e.what());
    }
    check_image(image, check);
    return image;
}

void check_new_machine_folder(const std::string& dir) {
    std::error_code ec;
    // With an error code passed in, a folder that does not exist gives an empty range instead of
    // an exception, so it is accepted.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // These are names that can be present before a machine has its state: lock and running
        // files, mutexes, drives, and temporary files such as STATE_FILE plus ".x.tmp". The state
        // file itself is not among them, so a folder that already has one is refused; call this
        // only where no state exists yet.
        const bool ours = name == LOCK_FILE || name == RUNNING_FILE || name == "mutexes" || name.rfind("drive_", 0) == 0 ||
                          (name.rfind(std::string(STATE_FILE) + ".", 0) == 0 && ends_with(name, ".tmp")) ||
                          (name.rfind(std::string(RUNNING_FILE) + ".", 0) == 0 && ends_with(name, ".tmp"));
        if (!ours) {
            throw InternalError("the folder " + dir + " holds other files (" + name +
                             ") and is not a simulated machine folder");
        }
    }
}

// Builds the state in memory first and lays out the drives afterwards, so a bad image or a bad
// fault is reported before any directory is made.
Json create_machine(const PathMapper& mapper, const std::string& image_path, std::chrono::system_clock::time_point now) {
    const Json image = load_image(image_path);
    const Checker check(image_path);
    const std::string sid = image["user"]["sid"].get<std::string>();

    Json state = Json::object();
    // The image's own "machine" members are kept, but the four set below replace any of the same
    // name. The "image" member is the bare stem: "/x/gaming-desktop.json" gives "gaming-desktop".
    Json meta = image.contains("machine") && image["machine"].is_object() ? image["machine"] : Json::object();
    meta["image"] = fs::path(image_path).stem().string();
    meta["image_file"] = image_path;
    meta["format"] = STATE_FORMAT;
    meta["created_at"] = format_utc(now);
    state["machine"] = meta;
    for (auto it = image.begin(); it != image.end(); ++it) {
        // Sections are copied unchanged, including ones check_image does not know. "machine" is
        // left out because the merged version is already in place and would be overwritten.
        if (!LAID_OUT.count(it.key()) && it.key() != "machine") state[it.key()] = it.value();
    }
    if (!state.contains("elevated")) state["elevated"] = true;
    if (!state.contains("processes")) state["processes"] = Json::array();
    // The session the image shows is the one running now: it booted as long before the folder
    // was made as it had before the image was taken, and so did every process it lists.
    std::chrono::seconds shift{0};
    if (const auto captured = meta.contains("captured_at") ? parse_utc(meta["captured_at"].get<std::string>()) : std::nullopt) {
        // Boot 09:36, captured 21:36 and created 23:00 the same day give a shift of 5040 seconds,
        // so the boot moves to 11:00 and the uptime stays 12 hours. Without captured_at the shift
        // stays 0 and the times are left as they are.
        shift = std::chrono::floor<std::chrono::seconds>(now - *captured);
        Json& windows = state["windows"];
        if (const auto boot = parse_utc(windows.value("boot_time", ""))) windows["boot_time"] = format_utc(*boot + shift);
        const std::string cim_text = windows.value("last_boot_up_time", "");
        if (const auto cim = parse_utc(cim_text)) {
            // The fraction of a second stays as written.
            std::string shifted = format_utc(*cim + shift);
            // The first 19 characters are the date and time down to the seconds. When a "."
            // follows, the rest of the original text is put back, so "09:36:00.500Z" shifted by
            // 5040 seconds ends as "11:00:00.500Z".
            if (cim_text.size() > 19 && cim_text[19] == '.') shifted = shifted.substr(0, 19) + cim_text.substr(19);
            windows["last_boot_up_time"] = shifted;
        }
    }
    for (auto& p : state["processes"]) {
        // Windows ids, listed where no Linux process can have one (0, the idle process, stays).
        for (const char* member : {"pid", "parent_pid"}) {
            // Both members get the same offset, so a child still points at its parent: ids 4 and 8
            // become the base plus 4 and the base plus 8.
            const auto id = p.find(member);
            if (id != p.end() && id->is_number_unsigned() && id->get<std::uint64_t>() != 0) {
                *id = SIMULATED_PID_BASE + id->get<std::uint64_t>();
            }
        }
        const auto created = p.find("creation_time");
        if (created != p.end() && created->is_number_unsigned()) {
            // The time counts units of 100 ns, ten million to a second, so a shift of 5040 seconds
            // adds 50,400,000,000. The sum is signed because the shift can be negative, and it is
            // held at 0 since a negative value would wrap to a huge one in the unsigned cast.
            const std::int64_t moved = static_cast<std::int64_t>(created->get<std::uint64_t>()) + shift.count() * 10000000;
            *created = static_cast<std::uint64_t>(std::max<std::int64_t>(moved, 0));
        }
    }
    if (!state.contains("top_windows")) state["top_windows"] = Json::array();
    for (auto& w : state["top_windows"]) {
        const auto id = w.find("pid");
        // Must use the same offset as the process list, or a window would no longer match the
        // process that owns it.
        if (id != w.end() && id->is_number_unsigned() && id->get<std::uint64_t>() != 0) {
            *id = SIMULATED_PID_BASE + id->get<std::uint64_t>();
        }
    }
    if (!state.contains("environment")) state["environment"] = Json::object();

    state["registry"] = Json{{"HKLM", Json::object()}, {"HKU", Json::object()}};
    if (image.contains("registry")) {
        for (auto key = image["registry"].begin(); key != image["registry"].end(); ++key) {
            // A key with an empty object of values is still created. The dereference relies on
            // check_image having parsed this key with this sid.
            Json& node = make_key(state, *parse_reg_path(key.key(), sid));
            for (auto v = key.value().begin(); v != key.value().end(); ++v) {
                // Reading the value and writing it out again replaces the spelling used in the
                // image with the state's own form.
                put_value(node, v.key(), reg_value_to_json(reg_value_from_json(v.value(), v.key())));
            }
        }
    }
    state["registry_access"] = Json::array();
    if (image.contains("registry_access")) {
        for (auto it = image["registry_access"].begin(); it != image["registry_access"].end(); ++it) {
            // The image maps key to access, while the state keeps a list of entries whose key is
            // the text location_text makes from the parsed path.
            state["registry_access"].push_back(
                Json{{"key", location_text(*parse_reg_path(it.key(), sid))}, {"access", it.value()}});
        }
    }
    state["file_attributes"] = Json::object();
    state["reparse_points"] = Json::object();
    // Faults armed from the start: a test that drives the program from outside has no other way.
    state["faults"] = Json::array();
    // The raw list came over with the other sections in the copy loop and has just been replaced
    // by an empty one, so what ends up in the state has gone through fault_from_json and
    // add_fault.
    if (image.contains("faults")) {
        if (!image["faults"].is_array()) check.fail("\"faults\" must be a list of faults");
        for (const auto& f : image["faults"]) {
            if (!f.is_object()) check.fail("\"faults\" must be a list of faults");
            try {
                add_fault(state, fault_from_json(f));
            } catch (const std::exception& e) {
                check.fail(std::string("faults: ") + e.what());
            }
        }
    }

    // Drives first: C, and every volume the image lists.
    std::set<char> drives = {'C'};
    if (image.contains("storage") && image["storage"].contains("volumes") && image["storage"]["volumes"].is_array()) {
        for (const auto& v : image["storage"]["volumes"]) {
            const std::string letter = v.is_object() ? v.value("letter", "") : "";
            // Only the first character counts and it is upper-cased, so "d:" and "D" both give
            // drive D, which the set keeps once. Volumes without a letter get no drive.
            if (!letter.empty() && std::isalpha(static_cast<unsigned char>(letter[0]))) {
                drives.insert(static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0]))));
            }
        }
    }
    for (char d : drives) make_dirs(mapper.drive_dir(d), std::string(1, d) + ":\\");

    for (auto it = image["known_folders"].begin(); it != image["known_folders"].end(); ++it) {
        const std::string p = it.value().get<std::string>();
        make_dirs(mapper.map(p).host, p);
    }
    // Made separately because known_folders need not contain the profile.
    make_dirs(mapper.map(image["user"]["profile"].get<std::string>()).host, "the user's profile");

    // Folders have to come before files. A file listed below a linked folder is then written
    // through the link into the target; the other way round, its parent would already be a real
    // directory and creating the link would fail.
    if (image.contains("folders")) {
        for (const auto& f : image["folders"]) {
            const std::string p = f.is_object() ? f["path"].get<std::string>() : f.get<std::string>();
            const auto m = mapper.map(p);
            if (f.is_object() && f.contains("target")) {
                const std::string target_path = f["target"].get<std::string>();
                const auto target = mapper.map(target_path);
                // The target is created first so the link never dangles, then the link's parent.
                // The link itself must not exist yet, so the same linked folder cannot be listed
                // twice.
                make_dirs(target.host, target_path);
                make_dirs(fs::path(m.host).parent_path().string(), p);
                std::error_code ec;
                // A relative link does not contain the machine folder's absolute host path, so it
                // still works after that folder is moved. From a/link to b/real it reads
                // "../b/real".
                const auto relative = fs::path(target.host).lexically_relative(fs::path(m.host).parent_path());
                fs::create_directory_symlink(relative, m.host, ec);
                if (ec) throw std::runtime_error("simulated machine: cannot link " + p + ": " + ec.message());
            } else {
                make_dirs(m.host, p);
            }
            if (!f.is_object()) continue;
            // The host file system does not carry these marks. They live in the state under the
            // mapper's key for the path, so lookups must use that key and not the spelling in the
            // image.
            if (f.contains("attributes")) state["file_attributes"][m.key] = attribute_bits(f["attributes"], check, p);
            if (f.contains("reparse")) state["reparse_points"][m.key] = f["reparse"];
        }
    }
    if (image.contains("files")) {
        for (auto it = image["files"].begin(); it != image["files"].end(); ++it) {
            const auto m = mapper.map(it.key());
            make_dirs(fs::path(m.host).parent_path().string(), it.key());
            // Truncating means that a file left by an earlier, interrupted creation is replaced
            // and not added to.
            std::ofstream out(m.host, std::ios::binary | std::ios::trunc);
            const std::string content = file_content(it.value(), check, it.key());
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            // A stream that could not be opened also fails on the write, so this one test reports
            // both cases.
            if (!out) throw std::runtime_error("simulated machine: cannot write " + it.key());
            if (it.value().is_object() && it.value().contains("attributes")) {
                state["file_attributes"][m.key] = attribute_bits(it.value()["attributes"], check, it.key());
            }
        }
    }
    return state;
}

}  // namespace velqora::platform::sim
