#include "velqora/platform/sim/tools.hpp"

#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

void ToolTable::add(const std::string& file_name, ToolHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[fold(file_name)] = std::move(handler);
}

const ToolHandler* ToolTable::find(const std::string& file_name) const {
    std::lock_guard lock(mutex_);
    const auto it = handlers_.find(fold(file_name));
    // std::map nodes never move, so the pointer outlives the lock.
    return it == handlers_.end() ? nullptr : &it->second;
}

const ToolTable& builtin_tools() {
    static const ToolTable* table = [] {
        auto* t = new ToolTable;  // never destroyed: handlers may run while the program exits
        register_builtin_tools(*t);
        return t;
    }();
    return *table;
}

void register_builtin_tools(ToolTable& table) {
    // Each simulated Windows tool adds itself here, e.g. register_powercfg(table).
    register_bcdedit(table);
    register_cmd(table);
    register_dxdiag(table);
    register_netsh(table);
    register_nvidia_smi(table);
    register_ping(table);
    register_powercfg(table);
    register_reg(table);
    register_shutdown(table);
}

}  // namespace velqora::platform::sim
