#pragma once
// The fixed-command runner and the read-only registry lookups. A Windows tool is started by its
// absolute path in the system's own System32 folder (or Windows PowerShell by its own path), never
// looked up on the search path, never through a shell, without a console window and with a
// time-out; a helper that can change the machine is recorded (writer_tracking) while it runs.
#include <any>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::winutil {

// The time-out error: the helper ran longer than it was given, and has been killed and reaped.
class CommandTimeout : public std::runtime_error {
public:
    CommandTimeout(std::string program, double seconds, std::uint32_t pid);
    const std::string& program() const noexcept { return program_; }
    double seconds() const noexcept { return seconds_; }
    std::uint32_t pid() const noexcept { return pid_; }

private:
    std::string program_;
    double seconds_;
    std::uint32_t pid_;
};

struct [[nodiscard]] CommandResult {
    int exit_code = 0;
    std::string output;  // standard output, decoded (undecodable bytes replaced)
};

inline constexpr std::uint32_t UTF8 = platform::CODE_PAGE_UTF8;

// The Windows folder and System32 as the system names them (never from the environment, which
// an unelevated user controls). FsError(not_found) when the system does not tell.
std::string windows_directory(platform::Platform& platform);
std::string system32_directory(platform::Platform& platform);

// <System32>\<tool>. A name that is not a plain file name (a separator, a drive, "." or "..")
// is refused with InternalError.
std::string system32_exe(platform::Platform& platform, std::string_view tool);
// <System32>\WindowsPowerShell\v1.0\powershell.exe
std::string powershell_exe(platform::Platform& platform);

// Whether `program` is one of the places run_command starts: a plain file directly in System32,
// or Windows PowerShell. Compared as Windows compares paths (case, either slash).
bool is_fixed_program(platform::Platform& platform, std::string_view program);

// The code page Windows console tools write in: the system's OEM code page on Windows, UTF-8
// elsewhere.
std::uint32_t console_encoding(platform::Platform& platform);

// Bytes of `code_page` as UTF-8, undecodable bytes replaced.
std::string decode(platform::Platform& platform, std::string_view bytes, std::uint32_t code_page);

// Runs `request` with its child recorded in `tracking` from the moment it started (on Windows;
// before its standard input is written) until it was reaped, the record removed on every path.
// A child that could not be recorded is killed and the recording's error passes out.
platform::SpawnResult run_tracked(platform::Platform& platform, WriterTracking& tracking,
                                  platform::SpawnRequest request);

// Runs `argv` (its first element the program's absolute path, one of the fixed places) and
// waits up to `timeout_seconds`. Returns the exit code and the standard output decoded with
// `encoding`; standard error is read and dropped. Fails with CommandTimeout after the time-out,
// with FsError when the program is not a fixed place or cannot be started, and with
// AdjustmentError when a helper that must be recorded could not be (it has then been killed).
CommandResult run_command(platform::Platform& platform, WriterTracking& tracking, const std::vector<std::string>& argv,
                          double timeout_seconds, std::uint32_t encoding = UTF8);
// The same with the record files in this process's data folder.
CommandResult run_command(platform::Platform& platform, const std::vector<std::string>& argv, double timeout_seconds,
                          std::uint32_t encoding = UTF8);

// A PowerShell helper (platform Scripts), hidden, recorded while it runs, with the same results
// and failures as run_command.
CommandResult run_script(platform::Platform& platform, WriterTracking& tracking, const platform::ScriptRequest& request,
                         std::uint32_t encoding = UTF8);

// Whether a scope's kept `key` and `value` are an answer of one of the scripts `names` that
// ended with exit code 0 (what compatibility::CarriedAnswers may carry).
bool succeeded_script_answer(const std::string& key, const std::any& value, const std::vector<std::string_view>& names);

// HKEY_LOCAL_MACHINE\<subkey> value `name` through the 64-bit view, read-only, as stored;
// nothing on any error (missing key or value, denied access, anything else).
std::optional<platform::RegValue> reg_get(platform::Platform& platform, const std::string& subkey,
                                          const std::string& name);
// A key or value that is not there, as opposed to one that could not be read.
bool reg_missing(platform::RegStatus status);
// A registry failure as a system error about `what`: Windows error 5 for denied access, -1 when
// the status names no code.
[[noreturn]] void throw_reg_status(platform::RegStatus status, const std::string& what);

// The direct subkeys of HKEY_LOCAL_MACHINE\<subkey> in the registry's order (64-bit view), at
// most MAX_SUBKEYS of them; empty on any error.
inline constexpr std::size_t MAX_SUBKEYS = 16384;
std::vector<std::string> reg_subkeys(platform::Platform& platform, const std::string& subkey);

}  // namespace velqora::services::winutil
