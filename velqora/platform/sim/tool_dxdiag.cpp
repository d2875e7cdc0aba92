// The simulated dxdiag.exe: "/whql:off", "/x" and a file path writes the XML report there as
// UTF-16LE with its byte-order mark, as the real tool does: a DxDiag root with SystemInformation
// (the image's windows.product_name) and one DisplayDevices/DisplayDevice per entry of the image's
// `gpus`, its CardName the adapter's `name` and, when the adapter has one, its HardwareScheduling
// the adapter's `hardware_scheduling` text ("DriverSupportState:Stable Enabled:True" on a machine
// whose driver supports HAGS; drivers that predate it write no such element).
//
// The image's `dxdiag` section holds its faults: `exit_code` (non-zero: nothing is written and the
// run ends with it), `no_report` true (exit 0 and no file, as when the tool gave up on its own),
// `padding_bytes` (that many more bytes of white space before the root's end, for a report over
// the program's bound). The tool writes a new file only: like the real one it would follow a link,
// so a path that already exists is left alone and the run ends with 1. Other arguments: exit 1.
#include <string>
#include <vector>

#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/platform/sim/tools.hpp"

namespace velqora::platform::sim {

namespace {

std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

struct Report {
    int exit_code = 0;
    bool no_report = false;
    std::uint64_t padding = 0;
    std::string body;
};

Report build_report(const Json& state) {
    Report r;
    const Json& faults = section(state, "dxdiag");
    r.exit_code = static_cast<int>(whole_member(faults, "exit_code").value_or(0));
    r.no_report = faults.value("no_report", false) == true;
    r.padding = whole_member(faults, "padding_bytes").value_or(0);
    const Json& windows = section(state, "windows");
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<DxDiag>\r\n<SystemInformation>\r\n<OperatingSystem>" +
                      escaped(windows.value("product_name", "")) + "</OperatingSystem>\r\n</SystemInformation>\r\n"
                      "<DisplayDevices>\r\n";
    const auto gpus = state.find("gpus");
    if (gpus != state.end() && gpus->is_array()) {
        for (const Json& gpu : *gpus) {
            if (!gpu.is_object()) continue;
            xml += "<DisplayDevice>\r\n<CardName>" + escaped(gpu.value("name", "")) + "</CardName>\r\n";
            const auto scheduling = gpu.find("hardware_scheduling");
            if (scheduling != gpu.end() && scheduling->is_string()) {
                xml += "<HardwareScheduling>" + escaped(scheduling->get<std::string>()) + "</HardwareScheduling>\r\n";
            }
            xml += "</DisplayDevice>\r\n";
        }
    }
    xml += "</DisplayDevices>\r\n";
    r.body = xml;
    return r;
}

SpawnResult run_dxdiag(SimContext& context, const SpawnRequest& request) {
    SpawnResult r;
    r.exit_code = 1;
    const auto& args = request.arguments;
    if (args.size() != 3 || !iequals(args[0], "/whql:off") || !iequals(args[1], "/x") || args[2].empty()) return r;
    Report report = peek_state(context.machine, [](const Json& state) { return build_report(state); });
    if (report.exit_code != 0) {
        r.exit_code = report.exit_code;
        return r;
    }
    r.exit_code = 0;
    if (report.no_report) return r;
    std::string text = report.body;
    if (report.padding > 0) text += std::string(static_cast<std::size_t>(report.padding), ' ');
    text += "</DxDiag>\r\n";
    const std::string bytes = "\xFF\xFE" + utf16le_bytes(text);
    FileSystem& fs = context.machine.fs();
    try {
        if (fs.stat_nofollow(args[2]).exists) {
            r.exit_code = 1;
            return r;
        }
        auto out = fs.create_exclusive(args[2]);
        out->write(bytes);
        out->sync();
        out->close();
    } catch (const FsError&) {
        r.exit_code = 1;
    }
    return r;
}

}  // namespace

void register_dxdiag(ToolTable& table) { table.add("dxdiag.exe", run_dxdiag); }

}  // namespace velqora::platform::sim
