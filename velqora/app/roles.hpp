#pragma once
// The roles one executable serves besides the start-up itself. Each role is one function here, so
// that the entry dispatches to it and the module that implements the role fills it in.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "velqora/platform/environment.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/state/settings.hpp"
#include "velqora/app/single_instance.hpp"

namespace velqora::roles {

// What a role gets from the start-up. The data folder and the machine are decided on first use,
// so a role that needs neither never touches the disk.
struct RoleContext {
    const platform::Environment& env;
    std::string executable;                          // full path of the running executable
    std::function<std::string()> data_dir;
    std::function<platform::Platform&()> machine;
    std::function<void(const std::string&)> out;     // standard output
    std::function<void(const std::string&)> err;     // standard error (dropped when there is none)
    std::function<std::string(const platform::Platform&)> describe;  // what the machine is
};

// "--driver-worker": one JSON request on standard input, one reply on standard output.
int run_driver_worker(RoleContext& ctx);
// "--display-watch <token>": the watcher of one refresh-rate trial (the token is already checked).
int run_display_watch(RoleContext& ctx, const std::string& token);
// "--session-guard <pid> <created> <token>": the crash-recovery watcher of a main process.
int run_session_guard(RoleContext& ctx, std::int64_t pid, double created, const std::string& token);

// The one-shot reopening after an authorised restart.
class ResumeTasks {
public:
    virtual ~ResumeTasks() = default;
    // `name` has the task-name form, a reopen is waiting and names exactly this task.
    virtual bool authorized(const std::string& name) = 0;
    // Removes the scheduled task; fails with a sentence when the removal is not confirmed.
    virtual void cancel(const std::string& name) = 0;
    // Deletes the marker when it names this task.
    virtual void consume(const std::string& name) = 0;
    // An armed, unrevoked reopen younger than a day exists.
    virtual bool waiting() = 0;
    // Revokes and removes any armed reopen; the number of stale tasks removed.
    virtual int cancel_pending() = 0;
};
// The reopening of services/recovery/restart_resume on ctx's machine, data folder and executable.
std::unique_ptr<ResumeTasks> open_resume_tasks(RoleContext& ctx);

// Makes the start-with-Windows entry (services/shell/autostart) match the setting: switched on
// again while `enabled` (a moved executable gets its new command), and an entry of ours switched
// off when not; an entry the record does not account for is left as it is. The command names
// ctx.executable. Fails with RefusalError, InternalError, a file-system error or
// autostart::RegistryError; the start-up logs the failure and goes on.
void reconcile_start_with_windows(RoleContext& ctx, bool enabled);

// The window role: runs until the window closes; 0, or 1 when the web view could not start.
struct WindowStart {
    SettingsStore& settings;
    SingleInstance& instance;
    bool background = false;
    // The start-up's helper processes that come before the crash watcher's (the reopening's
    // clean-up); the window runs them on its start-up thread once its launch address is out.
    std::function<void()> helpers;
    // Where a second start asks for the window (nothing: nobody can).
    web_app::ShowRequests* show_requests = nullptr;
};
int run_window(RoleContext& ctx, WindowStart& start);

}  // namespace velqora::roles
