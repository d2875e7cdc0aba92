// The simulated nvidia-smi.exe: "--query-gpu=<fields>" with "--format=csv,noheader,nounits", one
// line per NVIDIA adapter of the image's `gpus` (vendor "NVIDIA" or vendor id 0x10DE), its fields
// comma-separated in the order asked: "name", "utilization.gpu" (the adapter's `smi_utilization`,
// a number or a text such as "[N/A]"; 0 when missing) and "temperature.gpu" (`smi_temperature`,
// likewise; 0 when missing). It answers only where the image has the program's file (any path:
// System32 or under Program Files), as the real tool runs only where it is installed.
// `nvidia_smi.exit_code` in the image makes every run fail with that code and a message, as a
// driver that lost its adapter does; a "time_out" of "nvidia-smi.exe" kills the run.
#include <cmath>
#include <string>
#include <vector>

#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/platform/sim/tools.hpp"

namespace velqora::platform::sim {

namespace {

constexpr const char* QUERY_PREFIX = "--query-gpu=";
constexpr const char* FORMAT = "--format=csv,noheader,nounits";

bool nvidia_adapter(const Json& gpu) {
    if (!gpu.is_object()) return false;
    return iequals(gpu.value("vendor", ""), "NVIDIA") || iequals(gpu.value("vendor_id", ""), "0x10DE");
}

// A reading as the tool prints it without units: whole numbers as such, texts as they are.
std::string printed(const Json& gpu, const char* name) {
    const auto it = gpu.find(name);
    if (it == gpu.end() || it->is_null()) return "0";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return it->dump();
    if (it->is_number_float()) {
        const double v = it->get<double>();
        return std::floor(v) == v ? std::to_string(static_cast<long long>(v)) : it->dump();
    }
    return "0";
}

std::vector<std::string> split_fields(const std::string& list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto comma = list.find(',', start);
        out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

SpawnResult run_nvidia_smi(SimContext& context, const SpawnRequest& request) {
    SpawnResult r;
    r.exit_code = 0;
    const FileStat st = context.machine.fs().stat_nofollow(request.executable);
    if (!st.exists || st.is_directory) {
        r.exit_code = 1;
        r.err = "The system cannot find the file specified.\r\n";
        return r;
    }
    const auto& args = request.arguments;
    if (args.size() != 2 || args[0].rfind(QUERY_PREFIX, 0) != 0 || args[1] != FORMAT) {
        r.exit_code = 2;
        r.out = "Invalid combination of input arguments. Please run 'nvidia-smi -h' for help.\r\n";
        return r;
    }
    const std::vector<std::string> fields = split_fields(args[0].substr(std::string(QUERY_PREFIX).size()));
    for (const auto& f : fields) {
        if (f != "name" && f != "utilization.gpu" && f != "temperature.gpu") {
            r.exit_code = 2;
            r.out = "Field \"" + f + "\" is not a valid field to query.\r\n\r\n";
            return r;
        }
    }
    const auto [failure, adapters] = peek_state(context.machine, [](const Json& state) {
        const Json& smi = section(state, "nvidia_smi");
        const auto code = whole_member(smi, "exit_code").value_or(0);
        std::vector<Json> found;
        const auto gpus = state.find("gpus");
        if (gpus != state.end() && gpus->is_array()) {
            for (const auto& g : *gpus) {
                if (nvidia_adapter(g)) found.push_back(g);
            }
        }
        return std::make_pair(static_cast<int>(code), found);
    });
    if (failure != 0) {
        r.exit_code = failure;
        r.out = "Unable to determine the device handle for GPU0000:01:00.0: Unknown Error\r\n";
        return r;
    }
    if (adapters.empty()) {
        r.exit_code = 6;
        r.out = "No devices were found\r\n";
        return r;
    }
    for (const auto& gpu : adapters) {
        std::string line;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) line += ", ";
            if (fields[i] == "name") line += gpu.value("name", "");
            if (fields[i] == "utilization.gpu") line += printed(gpu, "smi_utilization");
            if (fields[i] == "temperature.gpu") line += printed(gpu, "smi_temperature");
        }
        r.out += line + "\r\n";
    }
    return r;
}

}  // namespace

void register_nvidia_smi(ToolTable& table) { table.add("nvidia-smi.exe", run_nvidia_smi); }

}  // namespace velqora::platform::sim
