// The machine inventory's PowerShell queries on the simulated machine. Each answers from the
// image in the form Windows PowerShell 5.1 writes: compact JSON in UTF-8 without a byte-order
// mark, a line break at the end, and every value in the JSON type that ConvertTo-Json gives the
// object the real script reads (written down beside each answer, with where the type comes from).
//
// Faults: "fail_read" with target "storage:disks", "storage:physical" or "storage:partitions"
// makes that class's read fail inside the storage query (its key lands in "errors").
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>

#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

std::string output(const Json& value) {
    // ConvertTo-Json writes characters outside ASCII as themselves.
    return value.dump() + "\r\n";
}

std::size_t limit_of(const ScriptRequest& request, const char* name, std::size_t fallback) {
    if (!request.data.is_object()) return fallback;
    const auto n = whole_member(request.data, name);
    return n ? static_cast<std::size_t>(std::min<std::uint64_t>(*n, 100000)) : fallback;
}

const Json& list_in(const Json& object, const char* name) {
    static const Json EMPTY = Json::array();
    const auto it = object.find(name);
    return it != object.end() && it->is_array() ? *it : EMPTY;
}

std::string text_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The BusType and MediaType numbers of MSFT_Disk and MSFT_PhysicalDisk, with the names the
// Storage module shows for them.
constexpr std::pair<const char*, int> BUSES[] = {
    {"SCSI", 1},  {"ATAPI", 2}, {"ATA", 3},     {"1394", 4},     {"SSA", 5},
    {"Fibre Channel", 6}, {"USB", 7}, {"RAID", 8}, {"iSCSI", 9}, {"SAS", 10},
    {"SATA", 11}, {"SD", 12},   {"MMC", 13},    {"Virtual", 14}, {"File Backed Virtual", 15},
    {"Storage Spaces", 16}, {"NVMe", 17}, {"SCM", 18}, {"UFS", 19}};

int bus_number(const std::string& bus) {
    for (const auto& [name, number] : BUSES) {
        if (iequals(bus, name)) return number;
    }
    return 0;
}

int media_number(const std::string& media) {
    if (iequals(media, "HDD")) return 3;
    if (iequals(media, "SSD")) return 4;
    if (iequals(media, "SCM")) return 5;
    return 0;  // Unspecified
}

// diagnosis.gpu_names: @(Win32_VideoController | ForEach-Object { [string]$_.Name }) through
// ConvertTo-Json -InputObject, so the answer is a list of text even with one adapter ("[]" with
// none); [string] turns a missing name into "".
SpawnResult gpu_names(SimContext& context, const ScriptRequest&) {
    const Json names = peek_state(context.machine, [](const Json& state) {
        Json out = Json::array();
        for (const auto& g : list_in(state, "gpus")) {
            if (g.is_object()) out.push_back(text_member(g, "name"));
        }
        return out;
    });
    SpawnResult r;
    r.exit_code = 0;
    r.out = output(names);
    return r;
}

// gpu_diagnostics.drivers: a list (ConvertTo-Json -InputObject of an @() array) of objects whose
// four members Win32_VideoController gives as: Name, DriverVersion, Status string → text, null when
// the adapter reports none; DriverDate datetime → .NET DateTime, which Windows PowerShell 5.1 writes
// as "\/Date(<ms since 1970 UTC>)\/" (null when absent).
SpawnResult gpu_drivers(SimContext& context, const ScriptRequest& request) {
    const std::size_t limit = limit_of(request, "limit", 16);
    const Json rows = peek_state(context.machine, [&](const Json& state) {
        Json out = Json::array();
        for (const auto& g : list_in(state, "gpus")) {
            if (out.size() >= limit) break;
            if (!g.is_object()) continue;
            Json row = Json::object();
            row["Name"] = g.contains("name") ? g["name"] : Json();
            row["DriverVersion"] = g.contains("driver_version") ? g["driver_version"] : Json();
            const std::string date = cim_date(text_member(g, "driver_date"));
            row["DriverDate"] = date.empty() ? Json() : Json(date);
            row["Status"] = g.contains("status") ? g["status"] : Json("OK");
            out.push_back(std::move(row));
        }
        return out;
    });
    SpawnResult r;
    r.exit_code = 0;
    r.out = powershell_json(rows);
    return r;
}

// storage_inventory.query reads three classes of root/Microsoft/Windows/Storage with
// CimCmdlets\Get-CimInstance and takes every value as the class's raw CIM property
// (PSBase.CimInstanceProperties), which ConvertTo-Json writes as:
//   MSFT_Disk          Number uint32 → integer; UniqueId string → text, null when none;
//                      Size uint64 → integer; BusType uint16 → integer (storage_instances);
//                      FriendlyName string → text, null when none
//   MSFT_PhysicalDisk  UniqueId, Size, FriendlyName as above; MediaType uint16 → integer
//                      (0 Unspecified, 3 HDD, 4 SSD, 5 SCM)
//   MSFT_Partition     only those whose DriveLetter (char16) is a letter: drive = [string] of it →
//                      one-letter text; DiskNumber uint32 → integer
//   errors             List[string] → list of text
// Each list is built with @() and written after Remove-TypeData System.Array: a JSON list also
// with none or one element, never {"value", "Count"}. The Storage module's cmdlets would show
// MediaType and BusType as text instead (rendered_media_type, rendered_bus_type).
SpawnResult storage_query(SimContext& context, const ScriptRequest& request) {
    const std::size_t max_disks = limit_of(request, "disks", 32);
    const std::size_t max_physical = limit_of(request, "physical", 32);
    const std::size_t max_partitions = limit_of(request, "partitions", 64);
    Json errors = Json::array();
    const bool disks_fail = context.machine.consume_fault("fail_read", "storage:disks").has_value();
    const bool physical_fail = context.machine.consume_fault("fail_read", "storage:physical").has_value();
    const bool partitions_fail = context.machine.consume_fault("fail_read", "storage:partitions").has_value();
    const Json instances = peek_state(context.machine, [](const Json& state) { return storage_instances(state); });
    const auto first = [](const Json& list, std::size_t n) {
        Json out = Json::array();
        for (const auto& item : list) {
            if (out.size() >= n) break;
            out.push_back(item);
        }
        return out;
    };
    Json partitions = Json::array();
    for (const auto& p : instances["MSFT_Partition"]) {
        if (partitions.size() >= max_partitions) break;
        const std::string letter = p["DriveLetter"].get<std::string>();
        if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) continue;
        partitions.push_back(Json{{"drive", letter}, {"DiskNumber", p["DiskNumber"]}});
    }
    Json result = Json::object();
    result["disks"] = disks_fail ? Json::array() : first(instances["MSFT_Disk"], max_disks);
    result["physical"] = physical_fail ? Json::array() : first(instances["MSFT_PhysicalDisk"], max_physical);
    result["partitions"] = partitions_fail ? Json::array() : std::move(partitions);
    if (disks_fail) errors.push_back("disks");
    if (physical_fail) errors.push_back("physical");
    if (partitions_fail) errors.push_back("partitions");
    result["errors"] = std::move(errors);
    SpawnResult r;
    r.exit_code = 0;
    r.out = output(result);
    return r;
}

}  // namespace

const Json& section(const Json& state, std::string_view name) {
    static const Json EMPTY = Json::object();
    const auto it = state.find(name);
    return it != state.end() && it->is_object() ? *it : EMPTY;
}

std::optional<std::uint32_t> hex_number(const Json& text) {
    if (!text.is_string()) return std::nullopt;
    std::string t = text.get<std::string>();
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

std::optional<std::uint64_t> whole_member(const Json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

Json storage_instances(const Json& state) {
    const Json& storage = section(state, "storage");
    const auto text_or_null = [](const Json& object, const char* name) {
        const std::string t = text_member(object, name);
        return t.empty() ? Json() : Json(t);
    };
    Json disks = Json::array();
    Json physical = Json::array();
    Json partitions = Json::array();
    for (const auto& d : list_in(storage, "disks")) {
        if (!d.is_object()) continue;
        disks.push_back(Json{{"Number", d.contains("number") ? d["number"] : Json()},
                             {"UniqueId", text_or_null(d, "unique_id")},
                             {"Size", d.contains("size_bytes") ? d["size_bytes"] : Json()},
                             {"BusType", bus_number(text_member(d, "bus"))},
                             {"FriendlyName", text_or_null(d, "model")}});
        // A disk behind a RAID controller is no physical disk of its own to Windows.
        if (d.value("physical_hidden", false)) continue;
        physical.push_back(Json{{"UniqueId", d.contains("physical_unique_id") ? text_or_null(d, "physical_unique_id")
                                                                            : text_or_null(d, "unique_id")},
                                {"Size", d.contains("physical_size_bytes") ? d["physical_size_bytes"]
                                                                           : (d.contains("size_bytes") ? d["size_bytes"] : Json())},
                                {"MediaType", media_number(text_member(d, "media"))},
                                {"FriendlyName", text_or_null(d, "model")}});
    }
    for (const auto& v : list_in(storage, "volumes")) {
        if (!v.is_object() || !v.contains("disk")) continue;
        // A partition without a letter (a folder mount) has the NUL character as its letter.
        const std::string letter = text_member(v, "letter");
        partitions.push_back(Json{{"DriveLetter", letter.empty() ? std::string(1, '\0') : letter}, {"DiskNumber", v["disk"]}});
    }
    return Json{{"MSFT_Disk", std::move(disks)}, {"MSFT_PhysicalDisk", std::move(physical)}, {"MSFT_Partition", std::move(partitions)}};
}

std::string rendered_media_type(std::uint64_t raw) {
    switch (raw) {
        case 3: return "HDD";
        case 4: return "SSD";
        case 5: return "SCM";
        default: return "Unspecified";
    }
}

std::string rendered_bus_type(std::uint64_t raw) {
    for (const auto& [name, number] : BUSES) {
        if (static_cast<std::uint64_t>(number) == raw) return name;
    }
    return "Unknown";
}

bool portuguese_ui(const Json& state) {
    const Json& windows = section(state, "windows");
    const auto it = windows.find("ui_language");
    return it != windows.end() && it->is_string() && it->get<std::string>().rfind("pt", 0) == 0;
}

std::string cim_date(const std::string& date) {
    int y = 0, m = 0, d = 0;
    if (std::sscanf(date.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return {};
    const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                          std::chrono::day(static_cast<unsigned>(d))};
    if (!day.ok()) return {};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::sys_days(day).time_since_epoch());
    return "/Date(" + std::to_string(ms.count()) + ")/";
}

std::string powershell_json(const Json& value) {
    std::string text = output(value);
    // ConvertTo-Json escapes the slashes of its date form.
    for (std::size_t at = 0; (at = text.find("\"/Date(", at)) != std::string::npos;) {
        text.replace(at, 7, "\"\\/Date(");
        const auto close = text.find(")/\"", at);
        if (close == std::string::npos) break;
        text.replace(close, 3, ")\\/\"");
        at = close;
    }
    return text;
}

void register_inventory_scripts(ScriptTable& table) {
    table.add("diagnosis.gpu_names", gpu_names);
    table.add("gpu_diagnostics.drivers", gpu_drivers);
    table.add("storage_inventory.query", storage_query);
}

}  // namespace velqora::platform::sim
