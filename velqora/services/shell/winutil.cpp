/*
 * Runs Windows' own command-line tools and PowerShell scripts for other services, and reads the
 * 64-bit view of HKEY_LOCAL_MACHINE. A command is checked first (time-out, then program path),
 * next looked up among the answers of the current analysis scope, and only then started, recorded
 * in WriterTracking while it runs and its output decoded. A helper that does not start or finish
 * in time throws, whereas a non-zero exit code is returned for the caller to judge. The registry
 * readers do the opposite and turn failures into an empty answer.
 */
#include "velqora/services/shell/winutil.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/shell/compatibility.hpp"

namespace velqora::services::winutil {

namespace {

constexpr const char* POWERSHELL_UNDER_SYSTEM32 = "WindowsPowerShell\\v1.0\\powershell.exe";

// The comparison form of a Windows path: backslashes, ASCII letters in lower case, no trailing
// separator.
std::string comparable(std::string_view p) {
    std::string out = text::fold_ascii(p);
    // Slashes are turned first so that the loop below also strips a trailing "/". It stops at
    // three characters to keep the root: "C:/Windows/" becomes "c:\windows", but "C:\" stays
    // "c:\".
    std::replace(out.begin(), out.end(), '/', '\\');
    while (out.size() > 3 && out.back() == '\\') out.pop_back();
    return out;
}

// A name that passes cannot leave the folder it is joined to: separators, a drive or stream colon,
// "." and ".." are all refused, as are wildcards and control characters.
bool plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("\\/:*?\"<>|") == std::string_view::npos &&
           std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The path comes back in the system's own letter case and without trailing separators, except for
// a drive root. `what` only labels the error.
std::string folder(platform::Platform& platform, platform::KnownFolder which, const char* what) {
    auto found = platform.fs().known_folder(which);
    if (!found || found->empty()) throw platform::FsError(platform::FsErrc::not_found, what, "the system did not name it");
    std::string p = *found;
    while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    return p;
}

void check_timeout(double seconds) {
    // Written as a negation so that NaN, for which every comparison is false, is refused together
    // with zero and negative values.
    if (!(seconds > 0) || !std::isfinite(seconds)) throw InternalError("a command needs a positive, finite time-out");
}

// Works from the wording of the message, since that is all a failed start leaves here; comparable
// serves only to ignore letter case. Wording that matches nothing becomes `other`.
platform::FsErrc start_failure_code(const std::string& error) {
    const std::string text = comparable(error);
    if (text.find("not found") != std::string::npos || text.find("cannot find") != std::string::npos) {
        return platform::FsErrc::not_found;
    }
    if (text.find("denied") != std::string::npos) return platform::FsErrc::access_denied;
    return platform::FsErrc::other;
}

// Starts the helper through `start`, recording it while it runs. A child that cannot be recorded
// is refused from inside on_started, which makes the backend kill and reap it.
template <class Start>
platform::SpawnResult run_recorded(platform::Platform& platform, WriterTracking& tracking,
                                   std::function<void(std::uint32_t)>& on_started, Start start) {
    std::optional<WriterToken> token;
    const bool record = platform.system_info().is_windows();
    auto earlier = std::move(on_started);
    // `on_started` refers to the request's own field, so `start` must run that same request. The
    // callback holds references to this call's locals and must not be used after it returns.
    on_started = [&](std::uint32_t pid) {
        // Recorded before the caller's own callback runs, so that if that one throws, the token is
        // already set and the handler below can remove the record.
        if (record) token = tracking.register_helper(pid);
        if (earlier) earlier(pid);
    };
    platform::SpawnResult result;
    try {
        result = start();
    } catch (...) {
        tracking.unregister(token);
        throw;
    }
    tracking.unregister(token);
    return result;
}

// Inside a read-only analysis scope every helper's answer is read once, whichever of the scope's
// threads asks: the same program with the same arguments (a script: the same name and text)
// answers from the scope the second time, and a second ask while the first runs waits for it.
// Only answers that came back are kept; a start failure or a time-out is tried again.
CommandResult once_in_scope(const std::string& key, const std::function<CommandResult()>& run) {
    // The cast throws when the kept value is of another type, so keys beginning with "helper:"
    // must hold nothing but a CommandResult.
    return std::any_cast<CommandResult>(compatibility::kept_once(key, [&]() -> std::any { return run(); }));
}

std::string command_key(const std::vector<std::string>& argv, std::uint32_t encoding) {
    // The encoding belongs to the key because the kept answer is already decoded text. The
    // time-out does not: a second ask with another limit gets the first answer.
    std::string key = "helper:command:" + std::to_string(encoding);
    // The NUL before each argument keeps lists apart that would otherwise read alike, such as
    // {"a", "b c"} and {"a b", "c"}.
    for (const auto& a : argv) key += '\0' + a;
    return key;
}

}  // namespace

CommandTimeout::CommandTimeout(std::string program, double seconds, std::uint32_t pid)
    : std::runtime_error(platform::path::file_name(program) + " did not finish within " +
                         jsonutil::format_double(seconds) + " s"),
      program_(std::move(program)),
      seconds_(seconds),
      pid_(pid) {}

std::string windows_directory(platform::Platform& platform) {
    return folder(platform, platform::KnownFolder::windows, "Windows");
}

std::string system32_directory(platform::Platform& platform) {
    return folder(platform, platform::KnownFolder::system32, "System32");
}

// Only builds the path; whether the tool exists shows when it is started. A name with a folder in
// it is a mistake of the calling code, hence InternalError.
std::string system32_exe(platform::Platform& platform, std::string_view tool) {
    if (!plain_file_name(tool)) throw InternalError("not a plain tool name: " + std::string(tool));
    return platform::path::join(system32_directory(platform), tool);
}

std::string powershell_exe(platform::Platform& platform) {
    return platform::path::join(system32_directory(platform), POWERSHELL_UNDER_SYSTEM32);
}

// Accepts a file directly inside System32, or PowerShell at its one place deeper down. With
// System32 at C:\Windows\System32, "c:\windows\system32\sc.exe" passes, while a tool in any other
// subfolder does not. The test compares text and does not look on disk.
bool is_fixed_program(platform::Platform& platform, std::string_view program) {
    if (!platform::path::is_windows_absolute(program)) return false;
    std::string system32;
    try {
        system32 = system32_directory(platform);
    } catch (const platform::FsError&) {
        // Without a known System32 nothing can be matched against it, so the answer is no.
        return false;
    }
    const std::string wanted = comparable(program);
    if (wanted == comparable(platform::path::join(system32, POWERSHELL_UNDER_SYSTEM32))) return true;
    const std::string name = platform::path::file_name(program);
    return plain_file_name(name) && comparable(platform::path::parent(program)) == comparable(system32);
}

std::uint32_t console_encoding(platform::Platform& platform) {
    auto& system = platform.system_info();
    if (!system.is_windows()) return UTF8;
    const std::uint32_t oem = system.oem_code_page();
    // Zero means the system gave no OEM code page, and UTF-8 is used instead.
    return oem == 0 ? UTF8 : oem;
}

// Tries the program's own tables, then the system's decoder. The last step reads the bytes as
// UTF-8 with replacement characters, so odd output never costs the caller the whole answer.
std::string decode(platform::Platform& platform, std::string_view bytes, std::uint32_t code_page) {
    if (auto text = platform::decode_code_page(code_page, bytes)) return *text;
    if (auto text = platform.system_info().decode(code_page, bytes)) return *text;
    return platform::decode_utf8_replace(bytes);
}

// The bare form: no check of the program, no sharing within a scope, and start failures, time-outs
// and undecoded output are left in the result for the caller.
platform::SpawnResult run_tracked(platform::Platform& platform, WriterTracking& tracking,
                                  platform::SpawnRequest request) {
    return run_recorded(platform, tracking, request.on_started, [&] { return platform.processes().run(request); });
}

CommandResult run_command(platform::Platform& platform, WriterTracking& tracking, const std::vector<std::string>& argv,
                          double timeout_seconds, std::uint32_t encoding) {
    const call_steps::Step step;
    if (argv.empty()) throw InternalError("a command needs its program");
    check_timeout(timeout_seconds);
    const std::string& program = argv.front();
    // Only the system's own tools: a path anywhere else - or a bare name the search path would
    // resolve - is never started, elevated as this process may be.
    if (!is_fixed_program(platform, program)) {
        throw platform::FsError(platform::FsErrc::invalid_path, program, "not one of the fixed Windows tools");
    }
    // Entered only after the checks above, so a refused program or time-out fails the same way
    // inside a scope as outside one.
    return once_in_scope(command_key(argv, encoding), [&] {
        platform::SpawnRequest request;
        request.executable = program;
        request.arguments.assign(argv.begin() + 1, argv.end());
        request.timeout_seconds = timeout_seconds;
        const platform::SpawnResult r = run_recorded(platform, tracking, request.on_started,
                                                     [&] { return platform.processes().run(request); });
        // Checked before the time-out, because without a started process there is neither an exit
        // code nor output to read.
        if (!r.started) throw platform::FsError(start_failure_code(r.error), program, r.error);
        if (r.timed_out) throw CommandTimeout(program, timeout_seconds, r.pid);
        return CommandResult{r.exit_code, decode(platform, r.out, encoding)};
    });
}

CommandResult run_command(platform::Platform& platform, const std::vector<std::string>& argv, double timeout_seconds,
                          std::uint32_t encoding) {
    // Lives for this one call; a caller that keeps its own tracking uses the form above.
    WriterTracking tracking(platform);
    return run_command(platform, tracking, argv, timeout_seconds, encoding);
}

CommandResult run_script(platform::Platform& platform, WriterTracking& tracking, const platform::ScriptRequest& request,
                         std::uint32_t encoding) {
    const call_steps::Step step;
    check_timeout(request.timeout_seconds);
    // A caller that watches the helper's process gets a process of its own.
    const bool shared = !request.on_started && !request.on_finished;
    const auto run = [&] {
        // A copy, because run_recorded replaces on_started and the caller's request is const.
        platform::ScriptRequest recorded = request;
        const platform::SpawnResult r = run_recorded(platform, tracking, recorded.on_started,
                                                     [&] { return platform.scripts().run(recorded); });
        if (!r.started) throw platform::FsError(start_failure_code(r.error), "powershell.exe", r.error);
        if (r.timed_out) throw CommandTimeout("powershell.exe", request.timeout_seconds, r.pid);
        return CommandResult{r.exit_code, decode(platform, r.out, encoding)};
    };
    if (!shared) return run();
    // succeeded_script_answer takes this key apart again, so the prefix and the order of its parts
    // must change in both places.
    return once_in_scope("helper:script:" + std::to_string(encoding) + '\0' + request.name + '\0' + request.text, run);
}

// Tells whether a kept answer comes from one of the named scripts and ended with exit code 0. Keys
// of plain commands carry another prefix and answer false.
bool succeeded_script_answer(const std::string& key, const std::any& value, const std::vector<std::string_view>& names) {
    constexpr std::string_view PREFIX = "helper:script:";
    if (key.compare(0, PREFIX.size(), PREFIX) != 0) return false;
    const auto from = key.find('\0');
    const auto to = from == std::string::npos ? from : key.find('\0', from + 1);
    if (to == std::string::npos) return false;
    // The name lies between the first two NULs: in "helper:script:850", NUL, "disks", NUL, text,
    // they stand at 17 and 23, which gives 5 characters from 18. NULs inside the script text do no
    // harm.
    const std::string_view name = std::string_view(key).substr(from + 1, to - from - 1);
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;
    // The pointer form yields null for a value of another type instead of throwing.
    const auto* answer = std::any_cast<CommandResult>(&value);
    return answer && answer->exit_code == 0;
}

bool reg_missing(platform::RegStatus status) {
    return status == platform::RegStatus::key_missing || status == platform::RegStatus::value_missing;
}

// Throws whatever the status, so call it only once a failure is known. Code 5 is Windows' own
// "access denied"; -1 marks the statuses that are given no system code here.
void throw_reg_status(platform::RegStatus status, const std::string& what) {
    throw WindowsError(status == platform::RegStatus::access_denied ? 5 : -1,
                       what + ": " + platform::reg_status_name(status));
}

// A missing value, a denied read and an exception all come back as nothing, and only the exception
// is logged. Callers that must tell them apart need the registry's status itself.
std::optional<platform::RegValue> reg_get(platform::Platform& platform, const std::string& subkey,
                                          const std::string& name) {
    try {
        auto read = platform.registry().get(platform::Hive::hklm, platform::RegView::key64, subkey, name);
        if (read.ok()) return std::move(read.value);
    } catch (const std::exception& e) {
        logging::get("velqora.winutil")->debug("Leitura do registro falhou: {}", e.what());
    }
    return std::nullopt;
}

// An empty list can mean a key without subkeys or one that could not be read.
std::vector<std::string> reg_subkeys(platform::Platform& platform, const std::string& subkey) {
    platform::Listing<std::string> names;
    try {
        if (platform.registry().subkeys(platform::Hive::hklm, platform::RegView::key64, subkey, names, MAX_SUBKEYS) ==
            platform::RegStatus::ok) {
            return std::move(names.entries);
        }
    } catch (const std::exception& e) {
        logging::get("velqora.winutil")->debug("Leitura do registro falhou: {}", e.what());
    }
    return {};
}

}  // namespace velqora::services::winutil
