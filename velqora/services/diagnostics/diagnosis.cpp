#include "velqora/services/diagnostics/diagnosis.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "velqora/base/config.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::diagnosis {

namespace {

auto logger() { return logging::get("velqora.diagnosis"); }

void check(const CancelToken* token) {
    if (token) token->raise_if_cancelled();
}

// Calls `read`; any failure of a source counts as "unknown".
template <class T, class F>
std::optional<T> attempt(F&& read) {
    try {
        return read();
    } catch (const std::exception& e) {
        logger()->debug("Leitura do inventário falhou ({}).", error_kind(e));
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::string> reg_text(const std::optional<platform::RegValue>& v) {
    if (!v) return std::nullopt;
    if (v->type == platform::RegType::SZ || v->type == platform::RegType::EXPAND_SZ) return v->text;
    return std::nullopt;
}

// A text or a number as the registry stores it, as text.
std::optional<std::string> reg_scalar(const std::optional<platform::RegValue>& v) {
    if (!v) return std::nullopt;
    if (v->type == platform::RegType::DWORD || v->type == platform::RegType::QWORD) return std::to_string(v->number);
    return reg_text(v);
}

std::optional<long long> whole_number(const std::optional<platform::RegValue>& v) {
    if (!v) return std::nullopt;
    if (v->type == platform::RegType::DWORD || v->type == platform::RegType::QWORD) {
        return static_cast<long long>(v->number);
    }
    const auto text = reg_text(v);
    if (!text) return std::nullopt;
    const std::string t = trim_ascii(*text);
    if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoll(t);
}

bool is_four_digits(std::string_view name) {
    return name.size() == 4 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A plan identity at `at`: 8-4-4-4-12 hexadecimal digits.
bool guid_at(std::string_view text, std::size_t at) {
    static constexpr std::size_t GROUPS[] = {8, 4, 4, 4, 12};
    std::size_t i = at;
    for (std::size_t g = 0; g < 5; ++g) {
        if (g > 0) {
            if (i >= text.size() || text[i] != '-') return false;
            ++i;
        }
        for (std::size_t k = 0; k < GROUPS[g]; ++k, ++i) {
            if (i >= text.size() || !is_hex(text[i])) return false;
        }
    }
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

double round1(double v) { return std::round(v * 10.0) / 10.0; }

// The whole-number form JSON keeps of optional values.
template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json();
}

constexpr std::string_view GPU_NAMES_TEXT =
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
    "ConvertTo-Json -Compress -InputObject @(Get-CimInstance -ClassName Win32_VideoController | "
    "ForEach-Object { [string]$_.Name })";

}  // namespace

std::string error_kind(const std::exception& e) {
    if (dynamic_cast<const winutil::CommandTimeout*>(&e)) return "CommandTimeout";
    if (dynamic_cast<const platform::FsError*>(&e)) return "FsError";
    if (dynamic_cast<const AdjustmentError*>(&e)) return "AdjustmentError";
    if (dynamic_cast<const jsonutil::ParseError*>(&e)) return "ParseError";
    if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
    if (dynamic_cast<const platform::GpuError*>(&e)) return "GpuError";
    return "Exception";
}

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

std::optional<std::pair<std::string, std::string>> parse_active_scheme(std::string_view text) {
    for (std::size_t at = 0; at + 36 <= text.size(); ++at) {
        if (!guid_at(text, at)) continue;
        std::size_t i = at + 36;
        while (i < text.size() && is_space(text[i])) ++i;
        if (i >= text.size() || text[i] != '(') continue;
        // The name runs to the last closing parenthesis of its line: plan names may hold their own.
        const std::size_t start = i + 1;
        std::size_t end = start;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
        const std::string_view line = text.substr(start, end - start);
        const auto close = line.rfind(')');
        if (close == std::string_view::npos) continue;
        const std::string name = trim_ascii(line.substr(0, close));
        if (name.empty()) continue;
        return std::make_pair(fold_ascii(text.substr(at, 36)), name);
    }
    return std::nullopt;
}

std::vector<std::string> parse_gpu_json(std::string_view text) {
    const std::string body = trim_ascii(strip_bom(text));
    if (body.empty()) return {};
    Json parsed;
    try {
        parsed = jsonutil::parse(body);
    } catch (const ValueError&) {
        return {};
    }
    if (parsed.is_string()) parsed = Json::array({parsed});
    if (!parsed.is_array()) return {};
    std::vector<std::string> names;
    for (const auto& item : parsed) {
        if (!item.is_string()) continue;
        std::string name = collapse_whitespace(item.get<std::string>());
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace {

// The next code point of UTF-8 `s` at `i` (advanced); invalid bytes count as one U+FFFD each.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int extra = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + static_cast<std::size_t>(extra) >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

// What Python's str.split() splits on.
bool unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Control and format characters, and separators other than the blank.
bool unprintable(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD || (cp >= 0x2000 && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x2064) || cp == 0x1680 || cp == 0x3000 ||
           cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
    return n;
}

std::string cut_characters(std::string_view text, std::size_t max_characters) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_characters && i < text.size(); ++n) next_code_point(text, i);
    return std::string(text.substr(0, i));
}

std::string strip_bom(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return std::string(text);
}

std::string trim_ascii(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string trim_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        if (unicode_space(next_code_point(text, i))) continue;
        if (begin == text.size()) begin = from;
        end = i;
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string fold_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string drop_unprintable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        const std::uint32_t cp = next_code_point(text, i);
        if (cp != ' ' && unprintable(cp)) continue;
        out.append(text.substr(from, i - from));
    }
    return out;
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        const std::uint32_t cp = next_code_point(text, i);
        if (unicode_space(cp)) {
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out.append(text.substr(from, i - from));
    }
    return out;
}

std::optional<std::uint64_t> whole_up_to(const Json& value, std::uint64_t max) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n <= max ? std::optional(n) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n >= 0 && static_cast<std::uint64_t>(n) <= max ? std::optional(static_cast<std::uint64_t>(n))
                                                             : std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> clean_board_value(const std::optional<platform::RegValue>& value) {
    const auto text = reg_text(value);
    if (!text) return std::nullopt;
    // Tabs and line breaks separate words like blanks; other control and format characters go.
    std::string cleaned = collapse_whitespace(drop_unprintable(collapse_whitespace(*text)));
    cleaned = trim_ascii(cut_characters(cleaned, MAX_BOARD_TEXT));
    static constexpr std::string_view PLACEHOLDERS[] = {"",
                                                        "unknown",
                                                        "default string",
                                                        "to be filled by o.e.m.",
                                                        "not applicable",
                                                        "none",
                                                        "system product name",
                                                        "base board product name"};
    const std::string folded = fold_ascii(cleaned);
    for (auto p : PLACEHOLDERS) {
        if (folded == p) return std::nullopt;
    }
    return cleaned;
}

std::optional<std::string> windows_label(const std::optional<platform::RegValue>& product_name,
                                         const std::optional<platform::RegValue>& build,
                                         const std::optional<platform::RegValue>& display_version,
                                         const std::optional<platform::RegValue>& release_id,
                                         const std::optional<platform::RegValue>& ubr) {
    auto product = reg_text(product_name);
    if (!product) return std::nullopt;
    const auto build_text = reg_scalar(build);
    const auto build_number = whole_number(build);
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

platform::ScriptRequest gpu_names_request() {
    auto request = platform::script_request(GPU_NAMES_SCRIPT, GPU_NAMES_TEXT, Json());
    request.timeout_seconds = config::SUBPROCESS_TIMEOUT_S;
    // Enough for MAX_GPU_NAMES_OUTPUT characters of any kind.
    request.max_output_bytes = MAX_GPU_NAMES_OUTPUT * 4 + 3;
    return request;
}

// ---------------------------------------------------------------------------------------------
// The service

DiagnosisService::DiagnosisService(platform::Platform& platform, WriterTracking& tracking, platform::Gpu& gpu,
                                   platform::Metrics& metrics, PowerStatusReader power)
    : platform_(platform), tracking_(tracking), gpu_(gpu), metrics_(metrics), power_(std::move(power)) {
    baseline_ = attempt<platform::CpuTimes>([&] { return metrics_.cpu_times(); });
}

std::optional<std::string> DiagnosisService::processor_name() {
    const auto from_registry = reg_text(winutil::reg_get(platform_, PROCESSOR_KEY, "ProcessorNameString"));
    std::string name = from_registry ? collapse_whitespace(*from_registry) : std::string();
    if (name.empty()) {
        const auto described = attempt<std::string>([&] { return metrics_.processor_description(); });
        name = described ? collapse_whitespace(*described) : std::string();
    }
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> DiagnosisService::read_windows_label() {
    const auto generic = [&]() -> std::optional<std::string> {
        const auto d = attempt<std::string>([&] { return metrics_.system_description(); });
        if (!d) return std::nullopt;
        std::string text = collapse_whitespace(*d);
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

std::pair<std::vector<std::string>, std::string> DiagnosisService::adapter_names() {
    if (!platform_.system_info().is_windows()) return {{}, "none"};
    try {
        const auto r = winutil::run_script(platform_, tracking_, gpu_names_request());
        if (r.exit_code == 0 && characters(r.output) <= MAX_GPU_NAMES_OUTPUT) {
            auto names = parse_gpu_json(r.output);
            if (!names.empty()) return {std::move(names), "cim"};
        }
    } catch (const std::exception& e) {
        logger()->warn("Consulta CIM da GPU falhou ({}); usando registro.", error_kind(e));
    }
    std::vector<std::string> names;
    std::size_t read = 0;
    for (const auto& key : winutil::reg_subkeys(platform_, DISPLAY_CLASS_KEY)) {
        if (!is_four_digits(key)) continue;
        // The class never holds more adapters than this; a bloated key is not walked to its end.
        if (++read > 256) break;
        const auto desc = reg_text(winutil::reg_get(platform_, std::string(DISPLAY_CLASS_KEY) + "\\" + key, "DriverDesc"));
        if (!desc) continue;
        std::string name = collapse_whitespace(*desc);
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    std::string source = names.empty() ? "none" : "registry";
    return {std::move(names), std::move(source)};
}

StaticInfo DiagnosisService::collect_static(const CancelToken* token) {
    StaticInfo info;
    info.cpu_name = processor_name();
    if (platform_.system_info().is_windows()) {
        info.board_manufacturer = clean_board_value(winutil::reg_get(platform_, BIOS_KEY, "BaseBoardManufacturer"));
        info.board_product = clean_board_value(winutil::reg_get(platform_, BIOS_KEY, "BaseBoardProduct"));
    }
    if (const auto n = attempt<std::uint32_t>([&] { return metrics_.physical_cores(); }); n && *n > 0) {
        info.cpu_physical = *n;
    }
    if (const auto n = attempt<std::uint32_t>([&] { return metrics_.logical_cores(); }); n && *n > 0) {
        info.cpu_logical = *n;
    }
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

std::pair<std::optional<std::string>, std::optional<std::string>> DiagnosisService::active_plan() {
    if (!platform_.system_info().is_windows()) return {};
    winutil::CommandResult r;
    try {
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
    return {parsed->first, name ? *name : parsed->second};
}

SystemState DiagnosisService::collect_state(const CancelToken* token, bool include_power_plan) {
    SystemState state;
    const auto partitions =
        attempt<std::vector<platform::Partition>>([&] { return metrics_.partitions(MAX_VOLUMES); })
            .value_or(std::vector<platform::Partition>{});
    for (const auto& p : partitions) {
        check(token);
        if (p.type == platform::DriveType::cdrom || p.type == platform::DriveType::remote) continue;
        if (p.file_system.empty()) continue;
        const auto usage = attempt<platform::DiskUsage>([&] { return metrics_.disk_usage(p.mount); });
        if (!usage) continue;
        DiskInfo d;
        d.mount = p.mount;
        d.total = usage->total;
        d.used = usage->used;
        d.free = usage->free;
        d.percent = usage->total > 0 ? round1(static_cast<double>(usage->used) / static_cast<double>(usage->total) * 100.0)
                                     : 0.0;
        state.disks.push_back(std::move(d));
    }
    check(token);

    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> plan;
    {
        std::lock_guard lock(plan_mutex_);
        if (!include_power_plan) plan = plan_cache_;
    }
    if (!plan) {
        plan = active_plan();
        std::lock_guard lock(plan_mutex_);
        plan_cache_ = plan;
    }
    state.power_plan_guid = plan->first;
    state.power_plan_name = plan->second;

    PowerReading power;
    try {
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
        state.uptime_s = std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
    }
    return state;
}

std::vector<ProcessGroup> DiagnosisService::group_processes(const CancelToken* token, std::uint32_t logical) {
    auto& clock = platform_.clock();
    const double start = clock.monotonic();
    const auto entries = attempt<std::vector<platform::ProcessEntry>>([&] { return metrics_.processes(MAX_PROCESSES); })
                             .value_or(std::vector<platform::ProcessEntry>{});
    std::vector<ProcessGroup> groups;
    std::map<std::string, std::size_t> index;
    std::map<ProcessKey, ProcessReading> readings;
    bool whole_walk = true;
    std::size_t walked = 0;
    for (const auto& entry : entries) {
        check(token);
        if (walked >= MAX_PROCESSES || clock.monotonic() - start > PROCESS_WALK_SECONDS) {
            whole_walk = false;
            break;
        }
        ++walked;
        if (entry.pid == 0) continue;
        const auto counters = attempt<platform::ProcessCounters>([&] { return metrics_.process_counters(entry.pid); });
        if (!counters || counters->status != platform::ProcessRead::ok) continue;
        const double now = clock.monotonic();
        const ProcessKey key{entry.pid, counters->creation_time};
        double share = 0.0;
        if (const auto prev = process_readings_.find(key); prev != process_readings_.end()) {
            const double elapsed = now - prev->second.at;
            const double used = counters->cpu_seconds - prev->second.cpu_seconds;
            if (elapsed > 0 && used > 0) share = used / elapsed * 100.0 / static_cast<double>(logical);
        }
        readings[key] = {counters->cpu_seconds, now};
        const std::string name = entry.name.empty() ? "(sem nome)" : entry.name;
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
        readings.insert(process_readings_.begin(), process_readings_.end());
    }
    process_readings_ = std::move(readings);
    processes_primed_ = true;
    return groups;
}

LiveSample DiagnosisService::sample_live(bool with_processes, const CancelToken* token) {
    check(token);
    LiveSample sample;
    const auto times = attempt<platform::CpuTimes>([&] { return metrics_.cpu_times(); });
    if (times && baseline_) {
        const double total = times->total - baseline_->total;
        const double idle = times->idle - baseline_->idle;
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
        if (logical == 0) logical = 1;
        // group_processes commits its readings only once the walk is over, so a cancelled
        // sampling leaves the service as it was.
        sample.processes = group_processes(token, logical);
    }
    if (times) baseline_ = times;
    return sample;
}

}  // namespace velqora::services::diagnosis
