#pragma once
// Simulated Windows programs. A run of a Windows path ("C:\Windows\System32\powercfg.exe") on the
// simulated machine is answered by the handler registered under the program's file name, in lower
// case. Handlers read and change the machine through the context and answer in the text format
// (and code page) the real program writes.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "velqora/platform/processes.hpp"

namespace velqora::platform::sim {

class SimPlatform;

// What a handler works on.
struct SimContext {
    SimPlatform& machine;
};

// Returns what the program would have done; `started` is set by the caller, `pid` too.
using ToolHandler = std::function<SpawnResult(SimContext& context, const SpawnRequest& request)>;

class ToolTable {
public:
    // `file_name` is compared without regard to case ("PowerCfg.exe" == "powercfg.exe").
    void add(const std::string& file_name, ToolHandler handler);
    // Null when no handler has that name. The handler stays valid while the table lives.
    const ToolHandler* find(const std::string& file_name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, ToolHandler> handlers_;
};

// The tools every simulated machine has. Built once, on first use, by register_builtin_tools.
const ToolTable& builtin_tools();

// Adds each built-in tool to `table`; every tool module has one line here (tools.cpp).
void register_builtin_tools(ToolTable& table);

// The built-in tools, one function per tool module (tool_<name>.cpp).
void register_bcdedit(ToolTable& table);
void register_cmd(ToolTable& table);
void register_dxdiag(ToolTable& table);
void register_netsh(ToolTable& table);
void register_nvidia_smi(ToolTable& table);
void register_ping(ToolTable& table);
void register_powercfg(ToolTable& table);
void register_reg(ToolTable& table);
void register_shutdown(ToolTable& table);

}  // namespace velqora::platform::sim
