/*
 * Gathers a machine's static inventory, its current state and live load samples, and turns those
 * records into JSON. Sources are tried one by one and a failing source leaves its value empty
 * instead of ending the collection, so a record can be partly filled; cancellation is the
 * exception and is raised between readings. Free functions parse and tidy raw text and registry
 * values, while the service methods fetch them and fill the records. Load figures are differences
 * between two readings, so the service keeps the previous processor times and per-process counters
 * from one sample to the next. The power plan is cached behind a mutex because reading it starts a
 * command.
 */
#include "velqora/services/diagnostics/diagnosis.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/config.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/services/diagnostics/power_plan_lines.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::diagnosis {

namespace {

auto logger() { return logging::get("velqora.diagnosis"); }

// A null token means the call cannot be cancelled. Keep these calls outside attempt(), whose
// catch-all would swallow the cancellation and carry on as if a source had failed.
void check(const CancelToken* token) {
    if (token) token->raise_if_cancelled();
}

// Calls `read`; any failure of a source counts as "unknown".
template <class T, class F>
std::optional<T> attempt(F&& read) {
    // T has to be named by the caller because it appears only in the return type. Anything thrown
    // ends up as nullopt, so callers cannot tell a failed source from one that had no value.
    try {
        return read();
    } catch (const std::exception& e) {
        // Only the kind of the error goes to the log, not its message. Something thrown that is
        // not a std::exception is dropped without a log line.
        logger()->debug("Leitura do inventário falhou ({}).", error_kind(e));
    } catch (...) {
    }
    return std::nullopt;
}

// Accepts only the two string types; a number, binary data or a string list gives nullopt. An
// expand_sz value is returned as stored, with its %variables% left unexpanded here.
std::optional<std::string> reg_text(const std::optional<platform::RegValue>& v) {
    if (!v) return std::nullopt;
    if (v->type == platform::RegType::sz || v->type == platform::RegType::expand_sz) return v->text;
    return std::nullopt;
}

// A text or a number as the registry stores it, as text.
std::optional<std::string> reg_scalar(const std::optional<platform::RegValue>& v) {
    if (!v) return std::nullopt;
    if (v->type == platform::RegType::dword || v->type == platform::RegType::qword) return std::to_string(v->number);
    return reg_text(v);
}

// Takes a number directly, or a text made of nothing but ASCII digits once trimmed: " 22000 "
// gives 22000, while "-5", "1.0" and an empty text give nullopt.
std::optional<long long> whole_number(const std::optional<platform::RegValue>& v) {
    if (!v) return std::nullopt;
    if (v->type == platform::RegType::dword || v->type == platform::RegType::qword) {
        return static_cast<long long>(v->number);
    }
    const auto text = reg_text(v);
    if (!text) return std::nullopt;
    const std::string t = text::trim_ascii(*text);
    // Eighteen digits are at most 999999999999999999, which fits in a long long, so the std::stoll
    // below cannot throw for range, and the digit test rules out its other failure.
    if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoll(t);
}

// Tells numbered adapter keys from their neighbours in the display class key: "0001" passes,
// "Properties" and "00001" do not.
bool is_four_digits(std::string_view name) {
    return name.size() == 4 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Rounds to one decimal by way of tenths: 33.333 becomes 333.33, then 333, then 33.3.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// The whole-number form JSON keeps of optional values.
template <class T>
Json opt(const std::optional<T>& v) {
    // An empty optional becomes JSON null, so the key stays in the object and a reader can tell an
    // unknown value from a zero.
    return v ? Json(*v) : Json();
}

// After the shared prelude (which sets the UTF-8 output).
constexpr std::string_view GPU_NAMES_TEXT =
    "Microsoft.PowerShell.Utility\\ConvertTo-Json -Compress -InputObject "
    "@(CimCmdlets\\Get-CimInstance -ClassName Win32_VideoController | "
    "Microsoft.PowerShell.Core\\ForEach-Object { [string]$_.Name })\n";

}  // namespace

// Maps an exception to a fixed name for the logs. The first matching cast wins, so a type derived
// from another one in this list has to be tested before its base; anything unlisted is reported as
// "Exception".
std::string error_kind(const std::exception& e) {
    if (dynamic_cast<const winutil::CommandTimeout*>(&e)) return "CommandTimeout";
    if (dynamic_cast<const platform::FsError*>(&e)) return "FsError";
    if (dynamic_cast<const AdjustmentError*>(&e)) return "AdjustmentError";
    if (dynamic_cast<const jsonutil::ParseError*>(&e)) return "ParseError";
    if (dynamic_cast<const RefusalError*>(&e)) return "RefusalError";
    if (dynamic_cast<const InternalError*>(&e)) return "InternalError";
    if (dynamic_cast<const platform::GpuError*>(&e)) return "GpuError";
    return "Exception";
}

// The comparison is exact, so the GUID must already be in the letter case of KNOWN_PLANS;
// parse_active_scheme folds it before active_plan asks here.
std::optional<std::string> known_plan_name(std::string_view guid) {
    for (const auto& [id, name] : KNOWN_PLANS) {
        if (id == guid) return std::string(name);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Records as JSON

Json to_json(const StaticInfo& info) {
    Json details = Json::array();
    for (const auto& row : info.gpu_details) details.push_back(gpu_memory::to_json(row));
    return Json{{"cpu_name", opt(info.cpu_name)},
                {"cpu_physical", opt(info.cpu_physical)},
                {"cpu_logical", opt(info.cpu_logical)},
                {"gpus", info.gpus},
                {"gpu_details", std::move(details)},
                {"gpu_details_complete", info.gpu_details_complete},
                {"gpu_memory_source", info.gpu_memory_source},
                {"gpu_source", info.gpu_source},
                {"ram_total", opt(info.ram_total)},
                {"windows", opt(info.windows)},
                {"storage_inventory", info.storage_inventory},
                {"board_manufacturer", opt(info.board_manufacturer)},
                {"board_product", opt(info.board_product)}};
}

Json to_json(const DiskInfo& disk) {
    return Json{{"mount", disk.mount},
                {"total", disk.total},
                {"used", disk.used},
                {"free", disk.free},
                {"percent", disk.percent}};
}

Json to_json(const SystemState& state) {
    Json disks = Json::array();
    for (const auto& d : state.disks) disks.push_back(to_json(d));
    return Json{{"disks", std::move(disks)},
                {"power_plan_guid", opt(state.power_plan_guid)},
                {"power_plan_name", opt(state.power_plan_name)},
                {"battery_state", state.battery_state},
                {"has_battery", state.has_battery},
                {"plugged", opt(state.plugged)},
                {"battery_percent", opt(state.battery_percent)},
                {"battery_secs_left", opt(state.battery_secs_left)},
                {"uptime_s", opt(state.uptime_s)}};
}

Json to_json(const ProcessGroup& group) {
    return Json{{"name", group.name}, {"count", group.count}, {"cpu_percent", opt(group.cpu_percent)}, {"rss", group.rss}};
}

Json to_json(const LiveSample& sample) {
    // Stays null when the sample was taken without processes, which keeps "not asked for" apart
    // from an empty array, meaning the walk found nothing it could read.
    Json processes;
    if (sample.processes) {
        processes = Json::array();
        for (const auto& g : *sample.processes) processes.push_back(to_json(g));
    }
    return Json{{"cpu_percent", sample.cpu_percent},
                {"ram_total", sample.ram_total},
                {"ram_available", sample.ram_available},
                {"ram_percent", sample.ram_percent},
                {"processes", std::move(processes)}};
}

// ---------------------------------------------------------------------------------------------
// Pure readings

PowerReading read_power_status(platform::Metrics& metrics) { return power_status::power_status(metrics); }

// Uses the first plan line of the text and ignores later ones. The GUID is folded so that it can
// be looked up in KNOWN_PLANS; the name keeps its case and is only trimmed.
std::optional<std::pair<std::string, std::string>> parse_active_scheme(std::string_view text) {
    const auto lines = power_plan_lines::parse(text);
    if (lines.empty()) return std::nullopt;
    return std::make_pair(text::fold_ascii(lines.front().first), text::trim_ascii(lines.front().second));
}

// Returns the distinct adapter names in the order they appear. Empty or malformed text gives an
// empty list rather than an error, which makes adapter_names fall back to the registry.
std::vector<std::string> parse_gpu_json(std::string_view text) {
    const std::string body = text::trim_ascii(text::strip_bom(text));
    if (body.empty()) return {};
    Json parsed;
    try {
        parsed = jsonutil::parse(body);
    } catch (const jsonutil::ParseError&) {
        return {};
    }
    // A lone JSON string is treated as a list of one, so "Card A" and ["Card A"] give the same
    // result.
    if (parsed.is_string()) parsed = Json::array({parsed});
    if (!parsed.is_array()) return {};
    std::vector<std::string> names;
    for (const auto& item : parsed) {
        if (!item.is_string()) continue;
        // Spacing is normalised before the duplicate check, so "Card  A" and "Card A" count as one
        // name. Two identical adapters therefore also show up as a single entry.
        std::string name = text::collapse_whitespace(item.get<std::string>());
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

// Accepts whole numbers from 0 to max inclusive; fractions, texts and null give nullopt, even a
// number written as 8.0. The unsigned case is tested first because values above the signed 64-bit
// range could not be read as int64.
std::optional<std::uint64_t> whole_up_to(const Json& value, std::uint64_t max) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n <= max ? std::optional(n) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        // The sign is checked before the cast, since -1 turned into an unsigned number would
        // become huge and be compared with max as such.
        return n >= 0 && static_cast<std::uint64_t>(n) <= max ? std::optional(static_cast<std::uint64_t>(n))
                                                             : std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> clean_board_value(const std::optional<platform::RegValue>& value) {
    const auto text = reg_text(value);
    if (!text) return std::nullopt;
    // Tabs and line breaks separate words like blanks; other control and format characters go.
    std::string cleaned = text::collapse_whitespace(text::drop_unprintable(text::collapse_whitespace(*text)));
    // Cutting can leave a blank at the end, so the text is trimmed again before it is compared
    // with the placeholders and returned.
    cleaned = text::trim_ascii(text::cut_characters(cleaned, MAX_BOARD_TEXT));
    static constexpr std::string_view PLACEHOLDERS[] = {"",
                                                        "unknown",
                                                        "default string",
                                                        "to be filled by o.e.m.",
                                                        "not applicable",
                                                        "none",
                                                        "system product name",
                                                        "base board product name"};
    // Only the folded copy is compared, as the placeholders are in lower case; the value handed
    // back keeps its own capitals.
    const std::string folded = text::fold_ascii(cleaned);
    for (auto p : PLACEHOLDERS) {
        if (folded == p) return std::nullopt;
    }
    return cleaned;
}

// Builds one line from the separate registry values; only the product name is required. For
// example "Windows 10 Pro" with build "22000", display version "D" and revision 5 gives "Windows
// 11 Pro D (build 22000.5)". A missing display version falls back to the release id, and without a
// build the revision is left out too.
std::optional<std::string> windows_label(const std::optional<platform::RegValue>& product_name,
                                         const std::optional<platform::RegValue>& build,
                                         const std::optional<platform::RegValue>& display_version,
                                         const std::optional<platform::RegValue>& release_id,
                                         const std::optional<platform::RegValue>& ubr) {
    auto product = reg_text(product_name);
    if (!product) return std::nullopt;
    const auto build_text = reg_scalar(build);
    const auto build_number = whole_number(build);
    // Windows 11 still stores "Windows 10" as its product name, so the build decides. Only the
    // ten-character prefix is replaced, which keeps the edition that follows it. A build that is
    // not a plain number skips this step but is still printed below.
    if (build_number && *build_number >= 22000 && product->rfind("Windows 10", 0) == 0) {
        product->replace(0, 10, "Windows 11");
    }
    std::string label = *product;
    auto display = reg_text(display_version);
    if (!display || display->empty()) display = reg_text(release_id);
    if (display && !display->empty()) label += " " + *display;
    if (build_text && !build_text->empty()) {
        label += " (build " + *build_text;
        if (const auto u = reg_scalar(ubr)) label += "." + *u;
        label += ")";
    }
    return label;
}

// The byte limit allows four UTF-8 bytes for each character plus three for a byte order mark,
// which parse_gpu_json strips. adapter_names then checks the real limit in characters.
platform::ScriptRequest gpu_names_request() {
    auto request = platform::script_request(GPU_NAMES_SCRIPT, GPU_NAMES_TEXT, Json());
    request.timeout_seconds = config::SUBPROCESS_TIMEOUT_S;
    // Enough for MAX_GPU_NAMES_OUTPUT characters of any kind.
    request.max_output_bytes = MAX_GPU_NAMES_OUTPUT * 4 + 3;
    return request;
}

namespace {
// Built during static initialisation. It registers a function that makes the same request
// adapter_names runs, so a change to the script or its limits reaches both.
const platform::ScriptRegistration GPU_NAMES_REGISTRATION(GPU_NAMES_SCRIPT,
                                                         [] { return std::vector{gpu_names_request()}; });
}  // namespace

// ---------------------------------------------------------------------------------------------
// The service

DiagnosisService::DiagnosisService(platform::Platform& platform, WriterTracking& tracking, platform::Gpu& gpu,
                                   platform::Metrics& metrics, PowerStatusReader power)
    : platform_(platform), tracking_(tracking), gpu_(gpu), metrics_(metrics), power_(std::move(power)) {
    // The first processor reading is taken here so that the first sample_live already has
    // something to subtract from; its percentage covers the time since construction. If this
    // fails, that sample has no computed percentage but sets the baseline for the next one.
    baseline_ = attempt<platform::CpuTimes>([&] { return metrics_.cpu_times(); });
}

// The registry text wins; a missing value or one with nothing but blanks leads to the description
// from the metrics. Runs of blanks inside the name are collapsed in both cases.
std::optional<std::string> DiagnosisService::processor_name() {
    const auto from_registry = reg_text(winutil::reg_get(platform_, PROCESSOR_KEY, "ProcessorNameString"));
    std::string name = from_registry ? text::collapse_whitespace(*from_registry) : std::string();
    if (name.empty()) {
        const auto described = attempt<std::string>([&] { return metrics_.processor_description(); });
        name = described ? text::collapse_whitespace(*described) : std::string();
    }
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> DiagnosisService::read_windows_label() {
    // The fallback for systems other than Windows and for a Windows whose product name cannot be
    // read as text. Blank text counts as no answer.
    const auto generic = [&]() -> std::optional<std::string> {
        const auto d = attempt<std::string>([&] { return metrics_.system_description(); });
        if (!d) return std::nullopt;
        std::string text = text::collapse_whitespace(*d);
        if (text.empty()) return std::nullopt;
        return text;
    };
    if (!platform_.system_info().is_windows()) return generic();
    const auto product = winutil::reg_get(platform_, CURRENT_VERSION_KEY, "ProductName");
    if (!reg_text(product)) return generic();
    return windows_label(product, winutil::reg_get(platform_, CURRENT_VERSION_KEY, "CurrentBuildNumber"),
                         winutil::reg_get(platform_, CURRENT_VERSION_KEY, "DisplayVersion"),
                         winutil::reg_get(platform_, CURRENT_VERSION_KEY, "ReleaseId"),
                         winutil::reg_get(platform_, CURRENT_VERSION_KEY, "UBR"));
}

// Returns the names with the source they came from: "cim", "registry" or "none". The script is
// tried first; an exception, a non-zero exit code, too much output or an empty list all lead to
// the registry walk.
std::pair<std::vector<std::string>, std::string> DiagnosisService::adapter_names() {
    if (!platform_.system_info().is_windows()) return {{}, "none"};
    try {
        const auto r = winutil::run_script(platform_, tracking_, gpu_names_request());
        if (r.exit_code == 0 && text::characters(r.output) <= MAX_GPU_NAMES_OUTPUT) {
            auto names = parse_gpu_json(r.output);
            if (!names.empty()) return {std::move(names), "cim"};
        }
    } catch (const std::exception& e) {
        logger()->warn("Consulta CIM da GPU falhou ({}); usando registro.", error_kind(e));
    }
    std::vector<std::string> names;
    std::size_t read = 0;
    for (const auto& key : winutil::reg_subkeys(platform_, DISPLAY_CLASS_KEY)) {
        // The counter below goes up only for numbered keys, including those without a description,
        // so other subkeys do not use up the limit of 256.
        if (!is_four_digits(key)) continue;
        // The class never holds more adapters than this; a bloated key is not walked to its end.
        if (++read > 256) break;
        const auto desc = reg_text(winutil::reg_get(platform_, std::string(DISPLAY_CLASS_KEY) + "\\" + key, "DriverDesc"));
        if (!desc) continue;
        std::string name = text::collapse_whitespace(*desc);
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    // The source has to be settled before the return statement moves the names out, because a
    // moved-from vector no longer tells whether any were found.
    std::string source = names.empty() ? "none" : "registry";
    return {std::move(names), std::move(source)};
}

StaticInfo DiagnosisService::collect_static(const CancelToken* token) {
    const call_steps::Step step;
    StaticInfo info;
    info.cpu_name = processor_name();
    if (platform_.system_info().is_windows()) {
        info.board_manufacturer = clean_board_value(winutil::reg_get(platform_, BIOS_KEY, "BaseBoardManufacturer"));
        info.board_product = clean_board_value(winutil::reg_get(platform_, BIOS_KEY, "BaseBoardProduct"));
    }
    // A count of zero is taken as unknown, so the field stays empty and becomes null in the JSON.
    if (const auto n = attempt<std::uint32_t>([&] { return metrics_.physical_cores(); }); n && *n > 0) {
        info.cpu_physical = *n;
    }
    if (const auto n = attempt<std::uint32_t>([&] { return metrics_.logical_cores(); }); n && *n > 0) {
        info.cpu_logical = *n;
    }
    // Cancellation is checked between groups of readings only; a reading under way, such as the
    // adapter script, runs to its end or its timeout. The record is local, so a cancelled call
    // leaves nothing behind.
    check(token);
    if (const auto m = attempt<platform::MemoryStatus>([&] { return metrics_.memory(); })) info.ram_total = m->total;
    info.windows = read_windows_label();
    check(token);
    auto [names, source] = adapter_names();
    info.gpus = std::move(names);
    info.gpu_source = std::move(source);
    auto probed = gpu_memory::probe(gpu_);
    info.gpu_details = std::move(probed.adapters);
    info.gpu_details_complete = probed.complete;
    info.gpu_memory_source = probed.source;
    return info;
}

// Returns the GUID and the name, or a pair of empty values when there is no answer: not on
// Windows, a failed command, a non-zero exit code or output without a plan line.
std::pair<std::optional<std::string>, std::optional<std::string>> DiagnosisService::active_plan() {
    if (!platform_.system_info().is_windows()) return {};
    winutil::CommandResult r;
    try {
        // powercfg prints the plan name in the system's language, so its output is decoded with
        // the console encoding to keep accented letters.
        r = winutil::run_command(platform_, tracking_, {winutil::system32_exe(platform_, "powercfg.exe"), "/getactivescheme"},
                                 config::SUBPROCESS_TIMEOUT_S, winutil::console_encoding(platform_));
    } catch (const std::exception& e) {
        logger()->warn("powercfg falhou ({}).", error_kind(e));
        return {};
    }
    if (r.exit_code != 0) return {};
    const auto parsed = parse_active_scheme(r.output);
    if (!parsed) return {};
    auto name = known_plan_name(parsed->first);
    // A known GUID gets its fixed name whatever the display language; other plans, such as ones
    // the user made, keep the name powercfg printed.
    return {parsed->first, name ? *name : parsed->second};
}

// Set include_power_plan to read the plan afresh; otherwise the cached plan is used, and powercfg
// runs only when nothing has been cached yet.
SystemState DiagnosisService::collect_state(const CancelToken* token, bool include_power_plan) {
    const call_steps::Step step;
    SystemState state;
    const auto partitions =
        attempt<std::vector<platform::Partition>>([&] { return metrics_.partitions(MAX_VOLUMES).entries; })
            .value_or(std::vector<platform::Partition>{});
    for (const auto& p : partitions) {
        check(token);
        // Optical and network drives are dropped before disk_usage is called, so no query goes out
        // to an empty drive or a server that may be slow to answer.
        if (p.type == platform::DriveType::cdrom || p.type == platform::DriveType::remote) continue;
        if (p.file_system.empty()) continue;
        const auto usage = attempt<platform::DiskUsage>([&] { return metrics_.disk_usage(p.mount); });
        if (!usage) continue;
        DiskInfo d;
        d.mount = p.mount;
        d.total = usage->total;
        d.used = usage->used;
        d.free = usage->free;
        // A volume that reports a total of zero gets 0.0 instead of a division by zero. With 250
        // used of 750 the result is 33.3.
        d.percent = usage->total > 0 ? round1(static_cast<double>(usage->used) / static_cast<double>(usage->total) * 100.0)
                                     : 0.0;
        state.disks.push_back(std::move(d));
    }
    check(token);

    // Two levels of "empty" matter here: an empty outer optional means the plan still has to be
    // read, while a pair of empty values is an answer that was read and found nothing.
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> plan;
    {
        std::lock_guard lock(plan_mutex_);
        if (!include_power_plan) plan = plan_cache_;
    }
    if (!plan) {
        // The command runs without the mutex, so other callers are not held up while powercfg
        // works. An unsuccessful answer is cached as well and stays until a call with
        // include_power_plan replaces it.
        plan = active_plan();
        std::lock_guard lock(plan_mutex_);
        plan_cache_ = plan;
    }
    state.power_plan_guid = plan->first;
    state.power_plan_name = plan->second;

    PowerReading power;
    try {
        // A reader given to the constructor takes the place of the metrics. If either throws, the
        // default PowerReading is used, so the state is still returned.
        power = power_ ? power_() : read_power_status(metrics_);
    } catch (const std::exception& e) {
        logger()->debug("Leitura de energia falhou ({}).", error_kind(e));
        power = PowerReading{};
    }
    state.battery_state = power.battery_state;
    state.has_battery = power.battery_state == "present";
    state.plugged = power.plugged;
    state.battery_percent = power.percent;
    state.battery_secs_left = power.seconds;

    if (const auto boot = attempt<std::chrono::system_clock::time_point>([&] { return metrics_.boot_time(); })) {
        const auto now = platform_.clock().utc_now();
        const double seconds = std::chrono::duration<double>(now - *boot).count();
        // Both times come from the wall clock, which can be set back after the start; a negative
        // difference is reported as 0 seconds.
        state.uptime_s = std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
    }
    return state;
}

// Walks the processes once and adds them up by exact name, in the order the names first appear. A
// processor share needs an earlier reading of the same process, so the first walk leaves
// cpu_percent empty and later walks compare with the readings the previous one stored.
std::vector<ProcessGroup> DiagnosisService::group_processes(const CancelToken* token, std::uint32_t logical) {
    auto& clock = platform_.clock();
    const double start = clock.monotonic();
    const auto entries = attempt<std::vector<platform::ProcessEntry>>([&] { return metrics_.processes(MAX_PROCESSES).entries; })
                             .value_or(std::vector<platform::ProcessEntry>{});
    std::vector<ProcessGroup> groups;
    std::map<std::string, std::size_t> index;
    std::map<ProcessKey, ProcessReading> readings;
    bool whole_walk = true;
    std::size_t walked = 0;
    for (const auto& entry : entries) {
        check(token);
        // Two limits bound the walk, the number of processes and the time spent. Either one ends
        // it with the groups gathered so far, whose counts and memory then cover only the
        // processes reached.
        if (walked >= MAX_PROCESSES || clock.monotonic() - start > PROCESS_WALK_SECONDS) {
            whole_walk = false;
            break;
        }
        ++walked;
        // On Windows, process id 0 is the idle process, whose processor time is unused capacity
        // and would show up as load.
        if (entry.pid == 0) continue;
        const auto counters = attempt<platform::ProcessCounters>([&] { return metrics_.process_counters(entry.pid); });
        if (!counters || counters->status != platform::ProcessRead::ok) continue;
        const double now = clock.monotonic();
        // Windows reuses process ids, so the creation time is part of the key; without it a new
        // process would be compared with the counters of an ended one.
        const ProcessKey key{entry.pid, counters->creation_time};
        double share = 0.0;
        if (const auto prev = process_readings_.find(key); prev != process_readings_.end()) {
            const double elapsed = now - prev->second.at;
            const double used = counters->cpu_seconds - prev->second.cpu_seconds;
            // The share is of the whole machine, not of one core: 4 processor seconds used in 2
            // seconds on 8 logical processors gives 4 / 2 * 100 / 8 = 25. A process seen for the
            // first time adds 0.
            if (elapsed > 0 && used > 0) share = used / elapsed * 100.0 / static_cast<double>(logical);
        }
        readings[key] = {counters->cpu_seconds, now};
        const std::string name = entry.name.empty() ? "(sem nome)" : entry.name;
        // The map holds positions rather than pointers, because push_back may move the groups in
        // memory. groups.size() is the position a new group is about to take.
        auto [it, fresh] = index.emplace(name, groups.size());
        if (fresh) groups.push_back({name, 0, processes_primed_ ? std::optional<double>(0.0) : std::nullopt, 0});
        auto& g = groups[it->second];
        g.count += 1;
        g.rss += counters->rss;
        if (g.cpu_percent) *g.cpu_percent += share;
    }
    if (entries.size() >= MAX_PROCESSES) whole_walk = false;
    // A cut walk keeps the earlier readings of the processes it did not reach, within a bound.
    if (!whole_walk && process_readings_.size() + readings.size() <= 4 * MAX_PROCESSES) {
        // insert does not overwrite existing keys, so readings from this walk win over older ones.
        // Ended processes may be carried along too, which is why the combined size is limited;
        // after a complete walk they disappear.
        readings.insert(process_readings_.begin(), process_readings_.end());
    }
    process_readings_ = std::move(readings);
    processes_primed_ = true;
    return groups;
}

// The percentages describe the time since the previous successful sample, not the instant of the
// call, so calling more often gives shorter and more jumpy intervals.
LiveSample DiagnosisService::sample_live(bool with_processes, const CancelToken* token) {
    const call_steps::Step step;
    check(token);
    LiveSample sample;
    const auto times = attempt<platform::CpuTimes>([&] { return metrics_.cpu_times(); });
    if (times && baseline_) {
        const double total = times->total - baseline_->total;
        const double idle = times->idle - baseline_->idle;
        // Without progress in the total there is nothing to divide by, and the field keeps its
        // default. With 8 seconds in total and 6 of them idle, the load is 100 * (1 - 6 / 8) = 25;
        // the clamp absorbs counters that disagree slightly.
        if (total > 0 && std::isfinite(total) && std::isfinite(idle)) {
            sample.cpu_percent = std::clamp(100.0 * (1.0 - idle / total), 0.0, 100.0);
        }
    }
    check(token);
    if (const auto m = attempt<platform::MemoryStatus>([&] { return metrics_.memory(); })) {
        sample.ram_total = m->total;
        sample.ram_available = m->available;
        sample.ram_percent = m->percent;
    }
    if (with_processes) {
        std::uint32_t logical = attempt<std::uint32_t>([&] { return metrics_.logical_cores(); }).value_or(1);
        // The count is a divisor in group_processes, so neither a failed reading nor a zero may
        // get through; with 1 the shares are relative to a single processor.
        if (logical == 0) logical = 1;
        // group_processes commits its readings only once the walk is over, so a cancelled
        // sampling leaves the service as it was.
        sample.processes = group_processes(token, logical);
    }
    // The baseline moves only at the end, after the last point where cancellation can be raised,
    // and only if the times were read. After a failed reading the next sample therefore spans the
    // longer interval.
    if (times) baseline_ = times;
    return sample;
}

}  // namespace velqora::services::diagnosis
