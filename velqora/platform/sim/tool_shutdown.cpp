// The simulated shutdown.exe, for the one request the program makes: "/r /t 0" (restart now).
// Windows does not go down here: an accepted request is recorded in the state's list
// "restart_requests" ({"arguments", "at"}: the arguments and the machine's Unix time) and the
// tool exits 0. It refuses, as Windows does, with its message and the error as exit code:
//   - the state's "shutdown_refusal" (a whole number): every request, with that code (1190: a
//     shutdown is already scheduled; 1115: one is in progress);
//   - a "fail_write" fault of "shutdown:restart": the next request, access denied (5).
// Anything else is an invalid parameter (87) and records nothing.
#include <chrono>
#include <string>

#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/platform/sim/tools.hpp"

namespace velqora::platform::sim {

namespace {

constexpr int ACCESS_DENIED = 5;
constexpr int INVALID_PARAMETER = 87;
constexpr std::size_t MAX_RECORDED = 100;

std::string message_of(int code, bool portuguese) {
    switch (code) {
        case ACCESS_DENIED: return portuguese ? "Acesso negado.(5)" : "Access is denied.(5)";
        case 1190:
            return portuguese ? "Um desligamento do sistema já foi agendado.(1190)"
                              : "A system shutdown has already been scheduled.(1190)";
        case 1115:
            return portuguese ? "Um desligamento do sistema está em andamento.(1115)"
                              : "A system shutdown is in progress.(1115)";
        case INVALID_PARAMETER: return portuguese ? "O parâmetro está incorreto.(87)" : "The parameter is incorrect.(87)";
        default: return (portuguese ? "Erro " : "Error ") + std::to_string(code) + ".";
    }
}

bool is_switch(const std::string& arg, char letter) {
    return arg.size() == 2 && (arg[0] == '/' || arg[0] == '-') && (arg[1] == letter || arg[1] == letter - 'a' + 'A');
}

SpawnResult run_shutdown(SimContext& context, const SpawnRequest& request) {
    const Json windows =
        peek_state(context.machine, [](const Json& state) { return state.value("windows", Json::object()); });
    const std::uint32_t code_page = windows.value("oem_code_page", 850u);
    const bool portuguese = windows.value("ui_language", "en-US").rfind("pt", 0) == 0;
    const auto refuse = [&](int code) {
        SpawnResult r;
        r.exit_code = code;
        const std::string name = request.executable;
        r.err = encode_code_page(code_page, name + ": " + message_of(code, portuguese) + "\r\n")
                    .value_or(message_of(code, false) + "\r\n");
        return r;
    };
    const auto& args = request.arguments;
    if (args.size() != 3 || !is_switch(args[0], 'r') || !is_switch(args[1], 't') || args[2] != "0") {
        return refuse(INVALID_PARAMETER);
    }
    const Json refusal =
        peek_state(context.machine, [](const Json& state) { return state.value("shutdown_refusal", Json()); });
    if (refusal.is_number_integer() && refusal.get<int>() != 0) return refuse(refusal.get<int>());
    if (context.machine.consume_fault("fail_write", "shutdown:restart")) return refuse(ACCESS_DENIED);
    const double at =
        std::chrono::duration<double>(context.machine.clock().utc_now().time_since_epoch()).count();
    context.machine.update_state([&](Json& state) {
        Json& list = state["restart_requests"];
        if (!list.is_array()) list = Json::array();
        if (list.size() >= MAX_RECORDED) list.erase(0);
        list.push_back(Json{{"arguments", args}, {"at", at}});
        return true;
    });
    SpawnResult r;
    r.exit_code = 0;
    return r;
}

}  // namespace

void register_shutdown(ToolTable& table) { table.add("shutdown.exe", run_shutdown); }

}  // namespace velqora::platform::sim
