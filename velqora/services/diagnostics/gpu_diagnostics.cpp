/*
 * Builds the GPU report from two sources: the static record kept as JSON and the rows that a
 * PowerShell query of Win32_VideoController prints. Control runs from the platform overload of
 * analyze through drivers, which runs the script and hands its output to parse_drivers, to the
 * other analyze, which merges both sources without touching the machine. Adapters from the record
 * come first, driver rows fill in names it lacks, and version and status are joined by name at the
 * end. A failed query leaves an empty row list, so the report is still built from the record.
 */
#include "velqora/services/diagnostics/gpu_diagnostics.hpp"

#include <algorithm>
#include <exception>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/config.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::gpu_diagnostics {

namespace {

using text::characters;
using text::cut_characters;
using text::fold_ascii;
using text::strip_bom;
using text::trim_ascii;

// After the shared prelude.
constexpr std::string_view DRIVERS_TEXT = R"ps($data = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
$rows = @(CimCmdlets\Get-CimInstance -ClassName Win32_VideoController | Microsoft.PowerShell.Utility\Select-Object -First ([int]$data.limit) | Microsoft.PowerShell.Core\ForEach-Object {
    [pscustomobject]@{ Name = $_.Name; DriverVersion = $_.DriverVersion; DriverDate = $_.DriverDate; Status = $_.Status }
})
Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $rows -Compress
)ps";
// Python's truth of a JSON value: false, 0, "", [], {} and null are false.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    // Compares by value, so 0.0 is false just like the integer 0.
    if (v.is_number()) return v != 0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

// A missing key counts as not set. Any other value goes by truthy, so the string "no" or the
// number 1 sets the flag, while null does not.
bool flag(const Json& row, const char* name) {
    const auto it = row.find(name);
    return it != row.end() && truthy(*it);
}

// Nothing both for a missing key and for a value that whole_up_to refuses, so callers cannot tell
// the two apart.
std::optional<std::uint64_t> non_negative(const Json& row, const char* name) {
    const auto it = row.find(name);
    return it == row.end() ? std::nullopt : diagnosis::whole_up_to(*it);
}

// Matches the numeric PCI id exactly; for example 4318 (0x10DE) gives the NVIDIA entry. The
// pointer refers to the constant VENDORS table, so it stays valid and must not be freed. Null
// means unconfirmed, which report_row turns into text.
const Vendor* vendor_by_pci(const Json& row) {
    const auto pci = non_negative(row, "vendor");
    if (!pci) return nullptr;
    for (const auto& v : VENDORS) {
        if (v.pci == *pci) return &v;
    }
    return nullptr;
}

// Used where only a name is known. Any occurrence of the vendor's name counts, whatever its ASCII
// case, and the order of VENDORS decides when a name holds two of them.
const Vendor* vendor_by_name(const std::string& name) {
    const std::string folded = fold_ascii(name);
    for (const auto& v : VENDORS) {
        if (folded.find(fold_ascii(v.name)) != std::string::npos) return &v;
    }
    return nullptr;
}

// Gives every row the same keys, whichever source it came from. An unknown vendor yields the
// UNCONFIRMED_VENDOR text with a null source; driver and status start as null and are filled by
// analyze only on an unambiguous name match.
Json report_row(const std::string& name, const Vendor* vendor, Json dedicated, Json shared) {
    return Json{{"name", name},
                {"vendor", vendor ? std::string(vendor->name) : std::string(UNCONFIRMED_VENDOR)},
                {"source", vendor ? Json(std::string(vendor->key)) : Json()},
                {"dedicated_bytes", std::move(dedicated)},
                {"shared_bytes", std::move(shared)},
                {"driver", Json()},
                {"status", Json()}};
}

// Needs rows made by report_row, since it reads "name" as a string without checking. The whole
// name must match, ignoring ASCII case only.
bool listed(const Json& rows, const std::string& name) {
    const std::string folded = fold_ascii(name);
    return std::any_of(rows.begin(), rows.end(),
                       [&](const Json& r) { return fold_ascii(r["name"].get<std::string>()) == folded; });
}

}  // namespace

Json to_json(const DriverRow& row) {
    Json out = Json::object();
    if (row.name) out["Name"] = *row.name;
    if (row.driver_version) out["DriverVersion"] = *row.driver_version;
    if (row.status) out["Status"] = *row.status;
    return out;
}

// The row limit travels as data and is read by the script as $data.limit, so the query and the
// loops here share MAX_ROWS.
platform::ScriptRequest drivers_request() {
    auto request = platform::script_request(DRIVERS_SCRIPT, DRIVERS_TEXT, Json{{"limit", MAX_ROWS}});
    request.timeout_seconds = config::SUBPROCESS_TIMEOUT_S;
    // One byte past what MAX_DRIVERS_OUTPUT characters can take, so a longer output is seen as such.
    request.max_output_bytes = MAX_DRIVERS_OUTPUT * 4 + 4;
    return request;
}

namespace {
// Constructed during static initialization. The factory calls drivers_request, so what is
// registered is the same request that drivers runs.
const platform::ScriptRegistration DRIVERS_REGISTRATION(DRIVERS_SCRIPT, [] { return std::vector{drivers_request()}; });
}  // namespace

std::vector<DriverRow> parse_drivers(std::string_view output) {
    // The length is checked before parsing, so an oversized answer is dropped whole instead of
    // being cut into broken JSON.
    if (characters(output) > MAX_DRIVERS_OUTPUT) return {};
    Json parsed;
    try {
        parsed = jsonutil::parse(strip_bom(output));
    } catch (const jsonutil::ParseError&) {
        return {};
    }
    // A lone object is wrapped so the loop below handles one adapter like several.
    if (parsed.is_object()) parsed = Json::array({parsed});
    if (!parsed.is_array()) return {};
    std::vector<DriverRow> rows;
    // The limit counts elements looked at, not rows kept: with 20 elements of which the first two
    // are not objects, 14 rows come out.
    const std::size_t n = std::min(parsed.size(), MAX_ROWS);
    for (std::size_t i = 0; i < n; ++i) {
        const Json& item = parsed[i];
        if (!item.is_object()) continue;
        // A null or non-text field becomes absent rather than failing the row. DriverDate is
        // queried but not carried into the row.
        const auto text = [&](const char* name) -> std::optional<std::string> {
            const auto it = item.find(name);
            if (it == item.end() || !it->is_string()) return std::nullopt;
            return cut_characters(it->get<std::string>(), MAX_TEXT);
        };
        // A row may have no field at all; analyze passes over rows without a name.
        rows.push_back({text("Name"), text("DriverVersion"), text("Status")});
    }
    return rows;
}

std::vector<DriverRow> drivers(platform::Platform& platform, WriterTracking& tracking) {
    if (!platform.system_info().is_windows()) return {};
    try {
        const auto r = winutil::run_script(platform, tracking, drivers_request());
        // Output of a script that exits with an error is discarded even if it would parse.
        if (r.exit_code != 0) return {};
        return parse_drivers(r.output);
    } catch (const std::exception& e) {
        logging::get("velqora.diagnosis")->debug("Consulta de drivers da GPU falhou ({}).", diagnosis::error_kind(e));
        return {};
    }
}

// Works in three passes whose order matters: collect rows from the record, add adapters known only
// from the driver query, then attach driver data to the finished list. Any value that is not an
// object counts as no record, leaving the driver rows as the only source.
Json analyze(const Json& static_record, const std::vector<DriverRow>& driver_rows) {
    Json rows = Json::array();
    const bool record = static_record.is_object();
    if (record) {
        const auto details = static_record.find("gpu_details");
        if (details != static_record.end() && details->is_array()) {
            const std::size_t n = std::min(details->size(), MAX_ROWS);
            for (std::size_t i = 0; i < n; ++i) {
                const Json& row = (*details)[i];
                if (!row.is_object() || flag(row, "software") || flag(row, "remote")) continue;
                const auto name = row.find("name");
                if (name == row.end() || !name->is_string()) continue;
                const auto dedicated = non_negative(row, "dedicated_bytes");
                // Dedicated memory is required of a detailed row, while shared memory may be
                // missing and is then reported as null.
                if (!dedicated) continue;
                const auto shared = non_negative(row, "shared_bytes");
                rows.push_back(report_row(name->get<std::string>(), vendor_by_pci(row), Json(*dedicated),
                                          shared ? Json(*shared) : Json()));
            }
        }
        // The plain name list is a fallback only, used when no detailed row survived; mixing both
        // would list the same adapter twice. These rows have no memory sizes, and their vendor
        // comes from the name.
        if (rows.empty()) {
            const auto gpus = static_record.find("gpus");
            if (gpus != static_record.end() && gpus->is_array()) {
                const std::size_t n = std::min(gpus->size(), MAX_ROWS);
                for (std::size_t i = 0; i < n; ++i) {
                    if (!(*gpus)[i].is_string()) continue;
                    const std::string name = (*gpus)[i].get<std::string>();
                    rows.push_back(report_row(name, vendor_by_name(name), Json(), Json()));
                }
            }
        }
    }
    const std::size_t considered = std::min(driver_rows.size(), MAX_ROWS);
    for (std::size_t i = 0; i < considered && rows.size() < MAX_ROWS; ++i) {
        const auto& d = driver_rows[i];
        // listed also sees rows added by this loop, so two driver rows with the same name add one
        // adapter.
        if (!d.name || trim_ascii(*d.name).empty() || listed(rows, *d.name)) continue;
        const std::string folded = fold_ascii(*d.name);
        // Windows' basic display driver and remote or virtual displays are not graphics cards, so
        // they are kept out when they come from the driver query, which has no software or remote
        // flag to test.
        if (folded.find("microsoft basic") != std::string::npos || folded.find("remote display") != std::string::npos ||
            folded.find("virtual display") != std::string::npos) {
            continue;
        }
        rows.push_back(report_row(*d.name, vendor_by_name(*d.name), Json(), Json()));
    }
    for (auto& row : rows) {
        const std::string folded = fold_ascii(row["name"].get<std::string>());
        const DriverRow* match = nullptr;
        // Two identical cards give two driver rows with one name, and nothing tells which belongs
        // to which adapter. With matches at 2, driver and status therefore stay null; only exactly
        // one match is used.
        int matches = 0;
        for (const auto& d : driver_rows) {
            if (d.name && fold_ascii(*d.name) == folded) {
                match = &d;
                ++matches;
            }
        }
        if (matches == 1) {
            row["driver"] = match->driver_version ? Json(*match->driver_version) : Json();
            row["status"] = match->status ? Json(*match->status) : Json();
        }
    }
    bool details_complete = false;
    if (record) {
        const auto c = static_record.find("gpu_details_complete");
        details_complete = c != static_record.end() && jsonutil::is_exactly_true(*c);
    }
    // Must be computed before rows is moved into the result below, because a moved-from array no
    // longer tells whether adapters were found.
    const bool complete = !rows.empty() && details_complete;
    return Json{{"adapters", std::move(rows)},
                {"complete", complete},
                {"message", std::string(MESSAGE)},
                {"recommendations", Json::array({std::string(RECOMMENDATION)})},
                {"cache_message", std::string(CACHE_MESSAGE)},
                {"driver_message", std::string(DRIVER_MESSAGE)}};
}

Json analyze(platform::Platform& platform, WriterTracking& tracking, const Json& static_record) {
    const call_steps::Step step;
    return analyze(static_record, drivers(platform, tracking));
}

}  // namespace velqora::services::gpu_diagnostics
