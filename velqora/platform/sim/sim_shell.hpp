#pragma once
// The shell of the simulated machine. Every program it opens is recorded in the state's list
// "shell_launches" ({"how": "shell" or "child", "verb", "file", "parameters", "directory",
// "arguments"}); the program must exist on the simulated drive. A location opened by its default
// action is recorded as {"how": "location", "file": the text}: a "ms-settings:" page or an
// "https://" address, or an existing folder; anything else is not found. The verb "runas" asks the
// consent prompt of the state's "elevation_prompt" section ("consent": "accept", "refuse" or
// "unanswered", see sim_elevated_scripts.hpp). A shell notification is recorded in
// "shell_notifications" ({"event": 134217728, "flags": 12288}); a "fail_write" fault aimed at
// "shell:notify" makes it fail (nothing recorded).
//
// A file opened as the desktop's user is handed to the desktop's shell, the first listed process
// named explorer.exe (none: no desktop), and recorded as {"how": "desktop", "file", "account": that
// process's "user", "integrity": its "integrity", else "medium"}: the account and integrity level
// the program runs with. A file that does not exist fails, and so does a "fail_write" fault aimed
// at "shell:desktop_open"; neither is recorded.
#include "velqora/platform/shell.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::platform::sim {

class SimShell : public Shell {
public:
    explicit SimShell(SimPlatform& machine) : machine_(machine) {}
    Outcome open(const std::string& verb, const std::string& file, const std::string& parameters,
                 const std::string& directory) override;
    void start(const std::string& program, const std::vector<std::string>& arguments) override;
    Outcome open_location(const std::string& location) override;
    bool notify_associations_changed() override;
    DesktopOpen open_as_desktop_user(const std::string& file) override;

    // The launches recorded so far, oldest first.
    static Json launches(SimPlatform& machine);
    // The notifications recorded so far, oldest first.
    static Json notifications(SimPlatform& machine);

private:
    SimPlatform& machine_;
};

}  // namespace velqora::platform::sim
