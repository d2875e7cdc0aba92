#pragma once
#include "velqora/platform/processes.hpp"
#include "velqora/platform/sim/store.hpp"
#include "velqora/platform/sim/tools.hpp"
#include "velqora/platform/sim/winpath.hpp"

namespace velqora::platform::sim {

// Own identity and helper programs are real; elevation, the other processes of the machine and
// the Windows programs come from the simulation.
class SimProcesses : public Processes {
public:
    SimProcesses(Store& store, const PathMapper& mapper, SimPlatform& machine, const ToolTable& own_tools)
        : store_(store), mapper_(mapper), machine_(machine), own_tools_(own_tools) {}

    std::uint32_t own_pid() override;
    std::uint64_t own_creation_time() override;
    std::string own_executable() override;
    // The image's "own_windows_executable" (the Windows path this run stands for), else empty.
    std::string own_windows_executable() override;
    bool is_elevated() override;
    std::optional<ProcessIdentity> identity(std::uint32_t pid) override;
    SpawnResult run(const SpawnRequest& request) override;
    // The image's "consent_prompt" answers: "accept" records the start in "elevated_launches",
    // "refuse" (the default) declines, anything else is a prompt nobody answers.
    RelaunchResult relaunch_elevated(const std::string& executable, const std::vector<std::string>& arguments,
                                     const std::string& working_directory) override;
    // Processes of the image's table end when their entry goes ("protected" ones refuse,
    // "ignores_terminate" ones stay); this process's own children are real and get SIGKILL.
    TerminateOutcome terminate(std::uint32_t pid, std::uint64_t creation_time, double wait_seconds) override;
    // Our own programs are real: a host program (a Windows path stands for its host file) started
    // in a session of its own with this process's environment, reaped when asked whether it ended.
    std::unique_ptr<Launched> launch(const std::string& executable, const std::vector<std::string>& arguments,
                                     const std::string& working_directory) override;

    // Now, on the machine's clock, as a FILETIME.
    std::uint64_t now_filetime();

private:
    SpawnResult run_tool(const ToolHandler& handler, const SpawnRequest& request, bool timed_out);
    TerminateOutcome terminate_host(std::uint32_t pid, std::uint64_t creation_time, double wait_seconds);

    Store& store_;
    const PathMapper& mapper_;
    SimPlatform& machine_;
    const ToolTable& own_tools_;
};

// The image's process entry as an identity; nothing when it is malformed.
std::optional<ProcessIdentity> identity_from_json(const Json& entry);

}  // namespace velqora::platform::sim
