/*
 * Finds the executables of a fixed set of programs and keeps what it learns in three shared
 * members: the registered paths, the known paths with a running flag, and the cached rows. A scan
 * gathers candidate paths from registrations, the registry, processes and folder patterns, and
 * passes each through the same validity test before it counts. Confirming one program walks the
 * same sources but stops at the first hit, while inspecting builds on the known paths a scan left
 * behind. Registrations go to disk before memory and drop the cache. File and registry work runs
 * outside the state lock, except for writing the record.
 */
#include "velqora/services/discovery/program_installations.hpp"

#include <algorithm>
#include <deque>
#include <exception>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/services/discovery/executable_search.hpp"
#include "velqora/services/discovery/game_version.hpp"
#include "velqora/services/programs/social_preferences.hpp"
#include "velqora/services/programs/work_programs.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::program_installations {

namespace {

constexpr std::string_view NOT_RECOGNISED_EXECUTABLE = "Executável não reconhecido para este programa.";
constexpr std::string_view UNKNOWN_PROGRAM = "Programa não reconhecido.";
constexpr std::string_view NO_FOLDER =
    "A pasta do programa não existe neste computador. Selecione a instalação atual ou abra o programa e atualize a análise.";
constexpr std::string_view TWO_EXECUTABLES = "Há mais de um executável. Selecione a pasta exata da versão que deseja usar.";
constexpr std::string_view TOO_FAR = "Selecione uma pasta mais próxima do executável do programa.";
constexpr std::string_view TWO_INSTALLATIONS = "Há mais de uma instalação. Selecione a pasta da versão que usa.";
constexpr std::string_view REGISTRY_FAILED = "Registro indisponível; pastas de programas continuam em análise.";
constexpr std::string_view NOT_IDENTIFIED = "Versão não identificada; somente configurações reconhecidas podem ser oferecidas.";
constexpr std::string_view PROCESSES_FAILED = "Processos indisponíveis; pastas de programas continuam em análise.";

constexpr std::string_view INSTALLED = "installed";
constexpr std::string_view NOT_DETECTED = "not_detected";
constexpr std::string_view UNKNOWN = "unknown";

// Being noreturn lets callers use a pointer right after a null check that ends in this call.
[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

std::shared_ptr<spdlog::logger> discovery_log() { return logging::get("velqora.programs"); }

namespace patterns {
// Order within a list matters to confirm(), which returns at the first valid hit. scan() tries the
// whole list for a program that the earlier stages did not find.
constexpr std::string_view VSCODE[] = {"Microsoft VS Code/Code.exe", "Programs/Microsoft VS Code/Code.exe"};
constexpr std::string_view PHOTOSHOP[] = {"Adobe/Adobe Photoshop */Photoshop.exe"};
constexpr std::string_view CAPCUT[] = {"CapCut/Apps/*/CapCut.exe", "CapCut/CapCut.exe", "CapCut/*/CapCut.exe"};
constexpr std::string_view PREMIERE[] = {"Adobe/Adobe Premiere Pro */Adobe Premiere Pro.exe"};
constexpr std::string_view AFTEREFFECTS[] = {"Adobe/Adobe After Effects */Support Files/AfterFX.exe"};
constexpr std::string_view DAVINCI[] = {"Blackmagic Design/DaVinci Resolve/Resolve.exe"};
constexpr std::string_view BLENDER[] = {"Blender Foundation/Blender */blender.exe"};
constexpr std::string_view FIGMA[] = {"Figma/app-*/Figma.exe", "Figma/Figma.exe"};
constexpr std::string_view OBS[] = {"obs-studio/bin/64bit/obs64.exe", "obs-studio/bin/32bit/obs32.exe"};
constexpr std::string_view TIKTOK[] = {"TikTok LIVE Studio/TikTok LIVE Studio.exe", "TikTok LIVE Studio/*/TikTok LIVE Studio.exe",
                                       "Programs/TikTok LIVE Studio/TikTok LIVE Studio.exe",
                                       "TikTok LIVE Studio/app-*/TikTok LIVE Studio.exe"};
constexpr std::string_view STREAMLABS[] = {"Streamlabs Desktop/Streamlabs Desktop.exe", "slobs-client/Streamlabs Desktop.exe"};
constexpr std::string_view PRISM[] = {"PRISMLiveStudio/bin/64bit/PRISMLiveStudio.exe", "PRISMLiveStudio/PRISMLiveStudio.exe",
                                      "PRISM Live Studio/PRISMLiveStudio.exe"};
constexpr std::string_view XSPLIT[] = {"SplitmediaLabs/XSplit Broadcaster/x64/XSplit.Core.exe",
                                       "SplitmediaLabs/XSplit Broadcaster/XSplit.Core.exe"};
constexpr std::string_view PYCHARM[] = {"JetBrains/PyCharm */bin/pycharm64.exe", "Programs/PyCharm */bin/pycharm64.exe"};
constexpr std::string_view ANDROIDSTUDIO[] = {"Android/Android Studio/bin/studio64.exe"};
constexpr std::string_view GIMP[] = {"GIMP 3/bin/gimp-3.exe", "GIMP 3/bin/gimp-3.0.exe", "GIMP 2/bin/gimp-2.10.exe"};
constexpr std::string_view KRITA[] = {"Krita (x64)/bin/krita.exe", "Krita/bin/krita.exe"};
constexpr std::string_view KDENLIVE[] = {"kdenlive/bin/kdenlive.exe", "kdenlive/kdenlive.exe"};
constexpr std::string_view SHOTCUT[] = {"Shotcut/shotcut.exe"};
constexpr std::string_view IDEA[] = {"JetBrains/IntelliJ IDEA*/bin/idea64.exe", "Programs/IntelliJ IDEA*/bin/idea64.exe"};
constexpr std::string_view WEBSTORM[] = {"JetBrains/WebStorm*/bin/webstorm64.exe", "Programs/WebStorm*/bin/webstorm64.exe"};
constexpr std::string_view DISCORD[] = {"Discord/app-*/Discord.exe"};
constexpr std::string_view STEAM[] = {"Steam/steam.exe"};
constexpr std::string_view SPOTIFY[] = {"Spotify/Spotify.exe", "Packages/SpotifyAB.SpotifyMusic_*/Spotify.exe",
                                        "WindowsApps/SpotifyAB.SpotifyMusic_*/Spotify.exe"};
// Spotify is added outside the work-program catalogue, so its process names need an array here. It
// has static storage because Program keeps just a span over it.
constexpr std::string_view SPOTIFY_PROCESSES[] = {"spotify.exe"};
}  // namespace patterns

std::span<const std::string_view> patterns_of(std::string_view id) {
    using namespace patterns;
    // The spans point at the namespace-level arrays above, so they stay valid for the whole run.
    static const std::map<std::string_view, std::span<const std::string_view>> table = {
        {"vscode", VSCODE},     {"photoshop", PHOTOSHOP}, {"capcut", CAPCUT},     {"premiere", PREMIERE},
        {"aftereffects", AFTEREFFECTS}, {"davinci", DAVINCI}, {"blender", BLENDER}, {"figma", FIGMA},
        {"obs", OBS},           {"tiktok", TIKTOK},       {"streamlabs", STREAMLABS}, {"prism", PRISM},
        {"xsplit", XSPLIT},     {"pycharm", PYCHARM},     {"androidstudio", ANDROIDSTUDIO}, {"gimp", GIMP},
        {"krita", KRITA},       {"kdenlive", KDENLIVE},   {"shotcut", SHOTCUT},   {"idea", IDEA},
        {"webstorm", WEBSTORM}, {"discord", DISCORD},     {"steam", STEAM},       {"spotify", SPOTIFY},
    };
    // An id without an entry throws std::out_of_range while the program list is being built, so a
    // program added to the catalogue needs a row in this table too.
    return table.at(id);
}

// The pointer refers into the static list and stays valid after the call. An unknown id gives
// null, which callers must test before use.
const Program* program(std::string_view id) {
    for (const auto& p : DISCOVERY_PROGRAMS()) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

std::vector<std::string> names_of(const Program& p) { return {p.processes.begin(), p.processes.end()}; }

// An empty list means no filter, so an id is then wanted whatever it is.
bool wanted(std::span<const std::string_view> ids, std::string_view id) {
    return ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A path text in the platform's form: its separators, no doubled separators or "." parts.
std::string normalised(const std::string& path) {
    // Both slash kinds are read as separators, and the path's own form decides which one is
    // written: "C:/Tools//./Code.exe" becomes "C:\Tools\Code.exe". Letter case and ".." parts are
    // kept. The result is the key of the known paths, so a path must pass through here before it
    // is compared with them.
    const bool windows = platform::path::is_windows_absolute(path);
    const char separator = windows ? '\\' : '/';
    std::string out;
    std::size_t i = 0;
    // The two leading slashes of a network path are written up front, since the loop would
    // otherwise collapse them like other doubled separators.
    if (windows && path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
        out = "\\\\";
        i = 2;
    }
    std::string part;
    const auto flush = [&] {
        if (part.empty() || part == ".") {
            part.clear();
            return;
        }
        // No separator is added after a root that already ends in one, so "/" followed by "opt"
        // gives "/opt".
        if (!out.empty() && out.back() != separator) out += separator;
        out += part;
        part.clear();
    };
    if (!windows && !path.empty() && path.front() == '/') out = "/";
    for (; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '\\' || c == '/') {
            flush();
        } else {
            part += c;
        }
    }
    flush();
    // A bare drive needs its slash back: "C:\" leaves just "C:" after splitting, which on Windows
    // means the current folder of that drive, not its root.
    if (windows && out.size() == 2 && out[1] == ':') out += '\\';
    return out;
}

// Four dot-separated decimal numbers, as a version resource's file version is written.
bool four_numbers(std::string_view version) {
    std::size_t parts = 0;
    std::size_t digits = 0;
    for (const char c : version) {
        if (c == '.') {
            // An empty number is refused here when a dot follows it, as in "1..2.3", and by the
            // final test when it ends the text, as in "1.2.3.".
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            ++digits;
        } else {
            return false;
        }
    }
    return digits > 0 && parts == 3;
}

Json not_identified() {
    return {{"identified", false}, {"version", nullptr}, {"source", nullptr}, {"message", NOT_IDENTIFIED}};
}

}  // namespace

const std::vector<Program>& DISCOVERY_PROGRAMS() {
    // Built once on first use and unchanged afterwards, which is what lets program() hand out
    // pointers into it.
    static const std::vector<Program> programs = [] {
        std::vector<Program> out;
        for (const auto& p : work_programs::PROGRAMS) out.push_back({p.id, p.title, p.processes, patterns_of(p.id)});
        out.push_back({"spotify", "Spotify", patterns::SPOTIFY_PROCESSES, patterns_of("spotify")});
        return out;
    }();
    return programs;
}

ProgramInstallations::ProgramInstallations(platform::Platform& platform, std::optional<std::string> record, Sources sources)
    : platform_(platform), record_(std::move(record)), sources_(std::move(sources)) {
    // No lock is taken while loading, because no other thread can hold the object during
    // construction.
    load_record();
}

double ProgramInstallations::now() { return sources_.monotonic ? sources_.monotonic() : platform_.clock().monotonic(); }

// The answer for a caller that meets a running scan before there are cached rows: nothing is
// claimed about a program, not even its absence.
Json ProgramInstallations::unknown_rows() const {
    Json out = Json::object();
    for (const auto& p : DISCOVERY_PROGRAMS()) out[std::string(p.id)] = {{"state", UNKNOWN}, {"running", false}};
    return out;
}

void ProgramInstallations::load_record() {
    if (!record_) return;
    try {
        auto& fs = platform_.fs();
        storage::validate_chain(fs, *record_);
        const Json data = jsonutil::parse(fs.read_file(*record_, MAX_RECORD_BYTES), {.max_bytes = MAX_RECORD_BYTES});
        if (!data.is_object()) return;
        for (const auto& [id, path] : data.items()) {
            // Entries are judged one by one, so an unknown id or a value that is not text loses
            // just that entry and the others still load.
            if (program(id) == nullptr || !path.is_string()) continue;
            if (text::characters(path.get_ref<const std::string&>()) >= MAX_PATH_CHARACTERS) continue;
            // The text is kept as it was read, without a check that the file exists. The scan and
            // confirm() test it with valid() when they use it, and inspect() normalises it before
            // comparing.
            registered_[id] = path.get<std::string>();
        }
    } catch (const std::exception&) {
        // a missing, oversized, guarded or unreadable record gives no registrations; it stays
        registered_.clear();
    }
}

// Returns a copy taken under the lock, so the caller can walk it while registrations change.
std::map<std::string, std::string> ProgramInstallations::registered() const {
    const std::lock_guard lock(state_);
    return registered_;
}

bool ProgramInstallations::valid(std::string_view id, const std::string& path) {
    const Program* p = program(id);
    return p != nullptr && executable_search::valid_executable(platform_.fs(), path, names_of(*p));
}

std::vector<std::string> ProgramInstallations::registry_candidates(std::span<const std::string_view> ids) {
    // A replacement source ignores the ids and also leaves out the Steam roots. Callers must
    // therefore test each returned path against the program they want.
    if (sources_.registry) return sources_.registry();
    std::vector<std::string> out;
    auto& registry = platform_.registry();
    for (const auto hive : {platform::Hive::hkcu, platform::Hive::hklm}) {
        for (const auto view : {platform::RegView::key64, platform::RegView::key32}) {
            for (const auto& p : DISCOVERY_PROGRAMS()) {
                if (!wanted(ids, p.id)) continue;
                // The bound is the smaller of two and the list's length, so a program with a
                // single process name is not read past its end.
                for (std::size_t i = 0; i < std::min<std::size_t>(2, p.processes.size()); ++i) {
                    const auto read = registry.get(hive, view, std::string(APP_PATHS) + std::string(p.processes[i]), "");
                    // A missing key or a value of another type gives no candidate, and the lookup
                    // moves on.
                    if (!read.ok() || read.value.type != platform::RegType::sz) continue;
                    std::string value = read.value.text;
                    // The length test matters for a lone quote, which is both first and last
                    // character: without it, size minus two would wrap around. A quoted
                    // "C:\A\Code.exe" loses its outer pair.
                    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
                    out.push_back(std::move(value));
                }
            }
        }
    }
    // Added whatever the ids are, so a lookup for another program also gets these paths and has to
    // reject them by name.
    for (const auto& root : social_preferences::steam_roots(platform_)) out.push_back(platform::path::join(root, "steam.exe"));
    return out;
}

void ProgramInstallations::processes(const std::function<bool(std::uint32_t, const std::string&)>& visit, double start,
                                     std::span<const std::string_view> ids) {
    // A failure of the listing itself leaves this method, unlike a failure on a single process.
    // scan() then marks its result partial and confirm() goes on to the folders.
    const auto listing = sources_.processes ? sources_.processes(MAX_PROCESSES) : platform_.metrics().processes(MAX_PROCESSES);
    std::size_t seen = 0;
    for (const auto& process : listing.entries) {
        // Time is tested before each process, so one slow lookup can run past the limit but no
        // further one begins.
        if (++seen > MAX_PROCESSES || now() - start > PROCESS_SECONDS) break;
        try {
            // The catalogue's names are lower case, so the process name is folded before
            // comparing.
            const std::string name = text::fold_case(process.name);
            bool known = false;
            for (const auto& p : DISCOVERY_PROGRAMS()) {
                if (wanted(ids, p.id) && std::find(p.processes.begin(), p.processes.end(), name) != p.processes.end()) known = true;
            }
            if (!known) continue;
            // The identity is looked up after the name filter, so the work of finding an image
            // path is spent just on matching processes.
            const auto identity = platform_.processes().identity(process.pid);
            if (!identity || identity->image_path.empty()) continue;
            // The visitor returns true to end the walk early. scan() returns false to see the
            // remaining processes, while confirm() stops at its first valid one.
            if (visit(process.pid, identity->image_path)) return;
        } catch (const std::exception&) {
            // a process that vanished or denies access is skipped
        }
    }
}

Json ProgramInstallations::scan(bool force) {
    const double started = now();
    {
        const std::lock_guard lock(state_);
        // Age counts from the start of the scan that filled the cache: with a start at 100.0 s, a
        // call at 129.9 s gets the stored rows and one at 130.0 s scans again.
        if (!force && cache_ && started - cache_->first < CACHE_SECONDS) return cache_->second;
    }
    std::unique_lock running(scan_lock_, std::try_to_lock);
    // A second caller does not wait. Even a forced call gets the cached rows here, however old
    // they are, or unknown rows when there are none.
    if (!running.owns_lock()) {
        const std::lock_guard lock(state_);
        return cache_ ? cache_->second : unknown_rows();
    }

    const auto& programs = DISCOVERY_PROGRAMS();
    Json rows = Json::object();
    for (const auto& p : programs) rows[std::string(p.id)] = {{"state", NOT_DETECTED}, {"running", false}};
    Known known;
    std::map<std::string, std::string> registered;
    {
        // The registrations are copied so that the file checks below run without holding the state
        // lock.
        const std::lock_guard lock(state_);
        registered = registered_;
    }
    bool partial = false;
    // One path is tested against each program, not just the one it was looked up for, because the
    // sources return plain paths. A path that fits no program leaves no trace.
    const auto accept = [&](const std::string& path, bool is_running) {
        for (const auto& p : programs) {
            if (!valid(p.id, path)) continue;
            Json& row = rows[std::string(p.id)];
            row["state"] = INSTALLED;
            if (is_running) row["running"] = true;
            bool& flag = known[std::string(p.id)][normalised(path)];
            // The flag is combined rather than overwritten: a path first seen in the registry
            // gives false, its process then turns it true, and a later sighting at rest cannot
            // clear it.
            flag = flag || is_running;
        }
    };

    for (const auto& [id, path] : registered) {
        if (valid(id, path)) accept(path, false);
    }
    try {
        for (const auto& path : registry_candidates()) accept(path, false);
    } catch (const std::exception&) {
        logging::log_exception(*discovery_log(), spdlog::level::err, REGISTRY_FAILED, std::current_exception());
        // With a stage missing, absence can no longer be concluded. The flag turns the remaining
        // "not_detected" rows into "unknown" at the end.
        partial = true;
    }
    try {
        // The limit is measured from the scan's start, so time spent on registrations and the
        // registry counts against the process stage.
        processes([&](std::uint32_t, const std::string& path) {
            accept(path, true);
            return false;
        }, started, {});
    } catch (const std::exception&) {
        logging::log_exception(*discovery_log(), spdlog::level::err, PROCESSES_FAILED, std::current_exception());
        partial = true;
    }

    auto& fs = platform_.fs();
    const auto bases = executable_search::search_bases(fs);
    // The folder stage has its own time allowance, starting here, so slow earlier stages do not
    // shorten it.
    const double budget = now();
    bool exhausted = false;
    for (const auto id : FOLDER_ORDER) {
        Json& row = rows[std::string(id)];
        // Programs already found skip the folder search, which means a second, idle installation
        // of them under these folders is not recorded.
        if (row["state"] == INSTALLED) continue;
        // The pointer is used without a null test, so each id in FOLDER_ORDER must also be in the
        // program list.
        const Program& p = *program(id);
        for (const auto& base : bases) {
            // Once time is up the flag stays set, so each later program that is still missing
            // becomes "unknown" at its first base. A program already found under an earlier base
            // keeps "installed".
            if (exhausted || now() - budget > FOLDER_SECONDS) {
                exhausted = true;
                if (row["state"] == NOT_DETECTED) row["state"] = UNKNOWN;
                break;
            }
            for (const auto pattern : p.patterns) {
                try {
                    const auto found = executable_search::glob(fs, base, pattern, MAX_MATCHES);
                    // One valid match per pattern is recorded, but the other patterns and bases
                    // are still tried, so installations in different places can both end up in the
                    // known paths.
                    const auto at = std::find_if(found.paths.begin(), found.paths.end(),
                                                 [&](const std::string& path) { return valid(id, path); });
                    if (at != found.paths.end()) accept(*at, false);
                } catch (const std::exception&) {
                    // a pattern whose matching fails is skipped
                }
            }
        }
    }
    if (partial) {
        for (auto& [id, row] : rows.items()) {
            if (row["state"] == NOT_DETECTED) row["state"] = UNKNOWN;
        }
    }
    const std::lock_guard lock(state_);
    // The known paths are replaced as a whole, so files that have since been removed drop out,
    // together with what confirm() had added before this point.
    known_ = std::move(known);
    cache_ = {started, rows};
    return rows;
}

bool ProgramInstallations::confirm(std::string_view id) {
    try {
        const Program* p = program(id);
        if (p == nullptr) return false;
        const std::string key(id);
        std::vector<std::string> candidates;
        {
            const std::lock_guard lock(state_);
            if (const auto at = known_.find(key); at != known_.end()) {
                for (const auto& [path, running] : at->second) candidates.push_back(path);
            }
            if (const auto at = registered_.find(key); at != registered_.end()) candidates.push_back(at->second);
        }
        // Remembered paths are tested again because a program may have been removed since. The
        // copies above let these file checks run without the lock.
        for (const auto& path : candidates) {
            if (valid(id, path)) return true;
        }
        // Adds to the known paths without touching the cached rows. It takes the state lock
        // itself, so it must not be called with that lock held.
        const auto remember = [&](const std::string& path, bool running) {
            const std::lock_guard lock(state_);
            bool& flag = known_[key][normalised(path)];
            flag = flag || running;
        };
        const std::string_view only[] = {id};
        try {
            for (const auto& path : registry_candidates(only)) {
                if (valid(id, path)) {
                    remember(path, false);
                    return true;
                }
            }
        } catch (const std::exception&) {
            // a failing lookup is no evidence
        }
        // processes() returns nothing, so the visitor reports its hit through this variable.
        bool found = false;
        try {
            processes([&](std::uint32_t, const std::string& path) {
                if (!valid(id, path)) return false;
                remember(path, true);
                found = true;
                // Passing the current time gives this step its full allowance, whatever the
                // registry lookup took.
                return true;
            }, now(), only);
        } catch (const std::exception&) {
            // a failing enumeration ends the step
        }
        if (found) return true;
        auto& fs = platform_.fs();
        const double start = now();
        for (const auto& base : executable_search::search_bases(fs)) {
            for (const auto pattern : p->patterns) {
                // Tested before each pattern, which is finer than the per-base test in scan().
                // Running out of time gives false, the same answer as finding nothing.
                if (now() - start > CONFIRM_FOLDER_SECONDS) return false;
                try {
                    for (const auto& path : executable_search::glob(fs, base, pattern, MAX_MATCHES).paths) {
                        if (valid(id, path)) {
                            remember(path, false);
                            return true;
                        }
                    }
                } catch (const std::exception&) {
                    // a pattern whose matching fails is skipped
                }
            }
        }
    } catch (const std::exception&) {
        // never raises
    }
    return false;
}

void ProgramInstallations::store(std::string_view id, const std::string& path) {
    const std::lock_guard lock(state_);
    // The change is made on a copy and written first. If the write throws, the registrations in
    // memory and the cached rows stay as they were. Holding the lock throughout keeps two
    // registrations from overwriting each other's entry.
    auto updated = registered_;
    updated[std::string(id)] = normalised(path);
    if (record_) {
        Json data = Json::object();
        for (const auto& [key, value] : updated) data[key] = value;
        storage::atomic_write_json(platform_, *record_, data);
    }
    registered_ = std::move(updated);
    // Without this, the next scan could answer from rows made before the choice.
    cache_.reset();
}

Json ProgramInstallations::register_program(std::string_view id, const std::string& path) {
    if (program(id) == nullptr || !valid(id, path)) refuse(NOT_RECOGNISED_EXECUTABLE);
    store(id, path);
    return {{"selected", true}, {"program", std::string(id)}};
}

Json ProgramInstallations::register_folder(std::string_view id, const std::string& folder) {
    const Program* p = program(id);
    if (p == nullptr) refuse(UNKNOWN_PROGRAM);
    auto& fs = platform_.fs();
    try {
        if (!platform::path::is_windows_absolute(folder)) refuse(NO_FOLDER);
        // The link itself is examined, not its target, and a plain file is refused like a missing
        // folder.
        const auto st = fs.stat_nofollow(folder);
        if (!st.exists || !st.is_directory) refuse(NO_FOLDER);
    } catch (const platform::FsError&) {
        refuse(NO_FOLDER);
    }
    try {
        storage::validate_chain(fs, folder);
    } catch (const platform::FsError&) {
        refuse(NO_FOLDER);
    }

    std::vector<std::string> direct;
    for (const auto name : p->processes) {
        const std::string path = platform::path::join(folder, name);
        if (valid(id, path)) direct.push_back(path);
    }
    // Two of the program's names side by side are not settled by order; the user has to choose. A
    // single hit ends the search here without looking into subfolders.
    if (direct.size() > 1) refuse(TWO_EXECUTABLES);
    if (direct.size() == 1) return register_program(id, direct.front());

    std::vector<std::string> matches;
    // The walk goes level by level, each folder paired with its depth. The chosen folder is depth
    // 0, and folders down to depth 3 are listed, but those at depth 3 add no further ones.
    std::deque<std::pair<std::string, std::size_t>> queue = {{folder, 0}};
    std::size_t entries = 0;
    while (!queue.empty()) {
        // This copies the pair, which is needed because the next line destroys the queue's
        // element.
        const auto [current, depth] = queue.front();
        queue.pop_front();
        platform::DirListing listing;
        try {
            // Asking for one more than the limit lets a single crowded folder deliver the 513th
            // entry that triggers the refusal below, instead of looking complete at 512.
            listing = fs.list(current, MAX_WALK_ENTRIES + 1);
        } catch (const std::exception&) {
            continue;  // a folder that cannot be listed is skipped
        }
        for (const auto& entry : listing.entries) {
            // The count runs over the whole walk, not per folder, and passing it refuses even if a
            // match was already found, since a second one could remain unseen.
            if (++entries > MAX_WALK_ENTRIES) refuse(TOO_FAR);
            // Links and junctions still count as entries but are not followed, so the walk cannot
            // loop or leave the chosen folder through them.
            if (entry.is_reparse) continue;
            const std::string path = platform::path::join(current, entry.name);
            const std::string name = text::fold_case(entry.name);
            if (std::find(p->processes.begin(), p->processes.end(), name) != p->processes.end() && valid(id, path)) {
                matches.push_back(path);
            } else if (depth < MAX_WALK_DEPTH && entry.is_directory) {
                queue.emplace_back(path, depth + 1);
            }
        }
    }
    if (matches.empty()) {
        refuse("Você não possui " + std::string(p->title) + " nesta pasta. Selecione a pasta da instalação.");
    }
    if (matches.size() > 1) refuse(TWO_INSTALLATIONS);
    return register_program(id, matches.front());
}

Json ProgramInstallations::inspect(std::string_view id) {
    if (program(id) == nullptr) refuse(UNKNOWN_PROGRAM);
    (void)scan();
    const std::string key(id);
    std::map<std::string, bool> known;
    std::optional<std::string> chosen;
    {
        // A scan that is still running finishes first, so that its executables are the ones seen.
        const std::lock_guard running(scan_lock_);
        const std::lock_guard lock(state_);
        if (const auto at = known_.find(key); at != known_.end()) known = at->second;
        if (const auto at = registered_.find(key); at != registered_.end()) chosen = normalised(at->second);
    }
    std::vector<std::string> candidates;
    for (const auto& [path, running] : known) {
        // Running executables come first, then the user's choice if the scan confirmed it, then
        // whatever is known. With two installations and one running, the running one is read even
        // if the other was chosen.
        if (running) candidates.push_back(path);
    }
    if (candidates.empty() && chosen && known.contains(*chosen)) candidates.push_back(*chosen);
    if (candidates.empty()) {
        for (const auto& [path, running] : known) candidates.push_back(path);
    }
    if (candidates.size() != 1) {
        Json out = not_identified();
        // False here means nothing was found and true means several were, so the caller can tell
        // the two apart.
        out["ambiguous"] = candidates.size() > 1;
        return out;
    }
    const std::string& path = candidates.front();
    try {
        if (!valid(id, path)) return not_identified();
        // Read from the file's bytes; the executable is never started.
        const auto version = game_version::pe_version(platform_, path);
        // An all-zero version has the right shape and passes four_numbers(), so it needs its own
        // test to count as unidentified.
        if (!version || !four_numbers(*version) || *version == "0.0.0.0") return not_identified();
        return {{"identified", true},
                {"version", *version},
                {"source", "binary"},
                {"message", "Versão do executável: " + *version +
                                ". Preferências são conferidas separadamente; a versão não garante compatibilidade."}};
    } catch (const std::exception&) {
        return not_identified();
    }
}

}  // namespace velqora::services::program_installations
