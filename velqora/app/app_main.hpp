#pragma once
// The program entry: the command line, the role by executable name, the start-up steps of the
// window role in their fixed order, and the start-up error report.
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/app/dependencies.hpp"
#include "velqora/host/entry_os.hpp"
#include "velqora/platform/environment.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/app/roles.hpp"
#include "velqora/services/shell/elevation.hpp"

namespace velqora::app {

// ---- command line ----

struct CommandLine {
    bool version = false;
    bool background = false;
    bool elevation_attempted = false;
    bool driver_worker = false;
    std::optional<std::string> resume_task;
    std::optional<std::array<std::string, 3>> session_guard;  // pid, creation time, token
    std::optional<std::string> display_watch;
};

// Either the parsed command line, or the end of the process: exit code 0 with the help text on
// standard output, or 2 with the usage and the error on standard error.
struct ParseResult {
    bool ok = false;
    CommandLine args;
    int exit_code = 0;
    std::string out;
    std::string err;
};

ParseResult parse_command_line(const std::vector<std::string>& args);
std::string usage_text();
std::string help_text();

// ---- role by executable name ----

enum class ExecutableRole { main, driver, recovery };
// "Velqora-Driver" and "Velqora-Recovery" compared without extension and case.
ExecutableRole role_by_name(std::string_view executable_path);
// Exactly 32 characters of 0-9 and a-f.
bool valid_display_token(std::string_view token);

// ---- what the entry touches outside itself ----

// The platform backend of this build. main() binds it (the core never names a backend, so it
// links the same way into the program and into tests).
struct Backend {
    std::function<std::unique_ptr<platform::Environment>()> environment;
    std::function<std::unique_ptr<platform::Platform>(const platform::Environment&, const std::string& data_dir)>
        platform;
    std::function<std::string(const platform::Platform&)> describe;
};

enum class BoxKind { info, error, startup_error };

struct EntryContext {
    std::shared_ptr<const platform::Environment> env;
    std::string executable;  // full path of the running executable
    std::function<void(const std::string&)> out;
    std::function<void(const std::string&)> err;
    bool has_stderr = true;
    // A development run (not the installed program): log lines are copied to standard error.
    bool development = false;
    std::function<std::unique_ptr<platform::Platform>(const platform::Environment&, const std::string& data_dir)>
        make_platform;
    // A line saying what the program runs on.
    std::function<std::string(const platform::Platform&)> describe;
    std::function<void(BoxKind, const std::string& title, const std::string& text)> message_box;
    services::elevation::Relauncher relaunch;
    std::string program_dir;  // working folder of an elevated relaunch
    std::vector<dependencies::Component> components;
    std::function<entry_os::OsVersion()> os_version;
    // Opens the log files and installs the fault hooks (start-up step 11).
    std::function<void(platform::Platform&, const platform::Environment&, const std::string& data_dir,
                       const std::string& logs_dir, bool development)>
        start_logging;

    // The roles; each defaults to its function in velqora/app/roles.hpp.
    std::function<int(roles::RoleContext&)> driver_worker;
    std::function<int(roles::RoleContext&, const std::string& token)> display_watch;
    std::function<int(roles::RoleContext&, std::int64_t pid, double created, const std::string& token)> session_guard;
    std::function<std::unique_ptr<roles::ResumeTasks>(roles::RoleContext&)> resume_tasks;
    std::function<void(roles::RoleContext&, bool enabled)> reconcile_start_with_windows;
    std::function<int(roles::RoleContext&, roles::WindowStart&)> window;
};

// The real process: its environment, streams, boxes, machine and roles.
EntryContext default_context(const Backend& backend);
// Opens the logs and the fault hooks for real (the default of `start_logging`). Paths under the
// user's profile folders are logged relative to them.
void start_logging(platform::Platform& platform, const platform::Environment& env, const std::string& data_dir,
                   const std::string& logs_dir, bool development);

// Runs the start-up and returns the exit code: 0, 1 or 2, or a helper role's own code. Never
// throws: a failure anywhere is reported by report_startup_error and ends with 1.
int app_main(const std::vector<std::string>& args, EntryContext& ctx);
// main(): the process's own arguments and the default context on `backend`.
int run_main(int argc, char** argv, const Backend& backend);

// ---- start-up error report ----

// Where "inicializacao.log" goes: the Velqora\logs folder under LOCALAPPDATA (or the home
// folder), never the data-folder override, so the report is found even when that is broken.
std::string startup_report_dir(const platform::Environment& env);
// The failure being handled, as text: the start-up step where it arose, then its type and
// message (causes first), so the last line is the failure itself.
std::string describe_failure(std::exception_ptr error, std::string_view step);
// The last non-blank line without surrounding blanks, cut to 350 characters; "Erro não
// identificado." when there is none.
std::string startup_summary(const std::string& description);
std::string startup_box_text(const std::string& description, const std::optional<std::string>& report_path);
// Writes the report file, copies it to standard error and shows the error box. Returns the
// report's path when it was written.
std::optional<std::string> report_startup_error(const std::string& description, EntryContext& ctx);

}  // namespace velqora::app
