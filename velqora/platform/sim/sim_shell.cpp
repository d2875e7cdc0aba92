#include "velqora/platform/sim/sim_shell.hpp"

#include <stdexcept>

#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

// ShellExecuteW's results (SE_ERR_FNF, SE_ERR_ACCESSDENIED) and last errors (ERROR_FILE_NOT_FOUND,
// ERROR_TIMEOUT) as Windows gives them.
constexpr std::intptr_t SHELL_FILE_NOT_FOUND = 2;
constexpr std::intptr_t SHELL_ACCESS_DENIED = 5;
constexpr std::intptr_t STARTED = 42;  // any handle value above 32
constexpr std::uint32_t FILE_NOT_FOUND_CODE = 2;
constexpr std::uint32_t TIMEOUT_CODE = 1460;
constexpr std::size_t MAX_RECORDED = 200;

bool is_program(SimPlatform& machine, const std::string& path) {
    try {
        const auto st = machine.fs().stat_nofollow(path);
        return st.exists && !st.is_directory;
    } catch (const FsError&) {
        return false;
    }
}

std::string consent(SimPlatform& machine) {
    return peek_state(machine, [](const Json& state) {
        const auto it = state.find("elevation_prompt");
        if (it == state.end() || !it->is_object()) return std::string("accept");
        return it->value("consent", std::string("accept"));
    });
}

void record(SimPlatform& machine, Json launch) {
    machine.update_state([&](Json& state) {
        Json& list = state["shell_launches"];
        if (!list.is_array()) list = Json::array();
        if (list.size() >= MAX_RECORDED) list.erase(0);
        list.push_back(std::move(launch));
        return true;
    });
}

}  // namespace

Shell::Outcome SimShell::open(const std::string& verb, const std::string& file, const std::string& parameters,
                              const std::string& directory) {
    if (!is_program(machine_, file)) return {SHELL_FILE_NOT_FOUND, FILE_NOT_FOUND_CODE};
    if (iequals(verb, "runas")) {
        const std::string answer = consent(machine_);
        if (answer == "refuse") return {SHELL_ACCESS_DENIED, USER_CANCELLED_CODE};
        if (answer != "accept") return {SHELL_ACCESS_DENIED, TIMEOUT_CODE};
    }
    record(machine_, Json{{"how", "shell"},
                          {"verb", verb},
                          {"file", file},
                          {"parameters", parameters},
                          {"directory", directory},
                          {"arguments", Json::array()}});
    return {STARTED, 0};
}

void SimShell::start(const std::string& program, const std::vector<std::string>& arguments) {
    if (!is_program(machine_, program)) throw FsError(FsErrc::not_found, program, "simulated start");
    Json args = Json::array();
    for (const auto& a : arguments) args.push_back(a);
    record(machine_, Json{{"how", "child"},
                          {"verb", ""},
                          {"file", program},
                          {"parameters", ""},
                          {"directory", ""},
                          {"arguments", std::move(args)}});
}

Shell::Outcome SimShell::open_location(const std::string& location) {
    const bool address = location.rfind("ms-settings:", 0) == 0 || location.rfind("https://", 0) == 0;
    bool folder = false;
    if (!address) {
        try {
            const auto st = machine_.fs().stat_nofollow(location);
            folder = st.exists && st.is_directory;
        } catch (const FsError&) {
            folder = false;
        }
    }
    if (!address && !folder) return {SHELL_FILE_NOT_FOUND, FILE_NOT_FOUND_CODE};
    record(machine_, Json{{"how", "location"},
                          {"verb", ""},
                          {"file", location},
                          {"parameters", ""},
                          {"directory", ""},
                          {"arguments", Json::array()}});
    return {STARTED, 0};
}

Shell::DesktopOpen SimShell::open_as_desktop_user(const std::string& file) {
    DesktopOpen answer = DesktopOpen::requested;
    const bool exists = is_program(machine_, file);
    machine_.update_state([&](Json& state) {
        if (take_fault(state, "fail_write", [](const Fault& f) { return f.target == "shell:desktop_open"; })) {
            answer = DesktopOpen::failed;
            return true;
        }
        const Json* shell = nullptr;
        if (const auto it = state.find("processes"); it != state.end() && it->is_array()) {
            for (const Json& p : *it) {
                if (p.is_object() && iequals(p.value("name", std::string()), "explorer.exe")) {
                    shell = &p;
                    break;
                }
            }
        }
        if (shell == nullptr) {
            answer = DesktopOpen::no_desktop;
            return false;
        }
        if (!exists) {
            answer = DesktopOpen::failed;
            return false;
        }
        Json launch{{"how", "desktop"},
                    {"verb", ""},
                    {"file", file},
                    {"parameters", ""},
                    {"directory", ""},
                    {"arguments", Json::array()},
                    {"account", shell->value("user", std::string())},
                    {"integrity", shell->value("integrity", std::string("medium"))}};
        Json& list = state["shell_launches"];
        if (!list.is_array()) list = Json::array();
        if (list.size() >= MAX_RECORDED) list.erase(0);
        list.push_back(std::move(launch));
        return true;
    });
    return answer;
}

bool SimShell::notify_associations_changed() {
    bool failed = false;
    machine_.update_state([&](Json& state) {
        if (take_fault(state, "fail_write", [](const Fault& f) { return f.target == "shell:notify"; })) {
            failed = true;
            return true;
        }
        Json& list = state["shell_notifications"];
        if (!list.is_array()) list = Json::array();
        list.push_back(Json{{"event", 0x08000000}, {"flags", 0x3000}});
        return true;
    });
    return !failed;
}

Json SimShell::notifications(SimPlatform& machine) {
    return peek_state(machine, [](const Json& state) {
        const auto it = state.find("shell_notifications");
        return it != state.end() && it->is_array() ? *it : Json::array();
    });
}

Json SimShell::launches(SimPlatform& machine) {
    return peek_state(machine, [](const Json& state) {
        const auto it = state.find("shell_launches");
        return it != state.end() && it->is_array() ? *it : Json::array();
    });
}

}  // namespace velqora::platform::sim
