/*
 * Builds the plain-text support report in Portuguese from the computer's fixed details and, when
 * given, its current state. report_fields first turns loosely typed JSON into those details,
 * leaving out members of the wrong type. build_support_report then gathers the text line by line
 * and joins it at the end; its two shorter overloads only supply the time, from the clock to a
 * time point and from there to local calendar fields. The result is returned as a string, and
 * nothing is written or sent here.
 */
#include "velqora/services/diagnostics/report.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "velqora/base/calendar.hpp"
#include "velqora/base/config.hpp"
#include "velqora/base/format.hpp"

namespace velqora::services::report {

namespace {

std::string two(int v) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d", v);
    return buffer;
}

// A missing size is passed on as missing, not as 0, so that format_bytes can tell the two apart.
std::string bytes(std::optional<std::uint64_t> v) {
    return utils::format_bytes(v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// A member of another type counts as missing, so one bad entry does not stop the report. The
// record must already be known to be an object.
std::optional<std::string> text_member(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> whole_member(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    // The upper limit is the largest signed value, so the cast below cannot overflow.
    const auto v = diagnosis::whole_up_to(*it, static_cast<std::uint64_t>(INT64_MAX));
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

}  // namespace

// Anything but an object gives details with no field filled in, which the report prints as
// unavailable.
diagnosis::StaticInfo report_fields(const Json& info) {
    diagnosis::StaticInfo out;
    if (!info.is_object()) return out;
    out.windows = text_member(info, "windows");
    out.cpu_name = text_member(info, "cpu_name");
    out.cpu_physical = whole_member(info, "cpu_physical");
    out.cpu_logical = whole_member(info, "cpu_logical");
    if (const auto gpus = info.find("gpus"); gpus != info.end() && gpus->is_array()) {
        for (const auto& g : *gpus) {
            // Entries that are not text are skipped one by one; the other adapters keep their
            // order.
            if (g.is_string()) out.gpus.push_back(g.get<std::string>());
        }
    }
    if (const auto ram = info.find("ram_total"); ram != info.end()) out.ram_total = diagnosis::whole_up_to(*ram);
    return out;
}

// The full version, which the other overloads end in. It takes the calendar fields as given, so
// the same input and moment give the same text whatever the clock says.
std::string build_support_report(const diagnosis::StaticInfo& info, const diagnosis::SystemState* state,
                                 const std::tm& local_moment) {
    std::vector<std::string> lines;
    lines.push_back(std::string(config::BUILD_LABEL) + " " + std::string(config::APP_VERSION));
    char year[16];
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 are printed as 2026 and 01.
    std::snprintf(year, sizeof year, "%04d", local_moment.tm_year + 1900);
    lines.push_back("Gerado em: " + two(local_moment.tm_mday) + "/" + two(local_moment.tm_mon + 1) + "/" + year + " " +
                    two(local_moment.tm_hour) + ":" + two(local_moment.tm_min));
    lines.emplace_back();
    lines.emplace_back("== Computador ==");
    lines.push_back("Windows: " + info.windows.value_or("indisponível"));
    std::string cpu = "CPU: " + info.cpu_name.value_or("indisponível");
    // The counts are shown only as a pair, and only when neither is 0; otherwise the processor's
    // name stands alone.
    if (info.cpu_physical && info.cpu_logical && *info.cpu_physical != 0 && *info.cpu_logical != 0) {
        cpu += " (" + std::to_string(*info.cpu_physical) + " núcleos, " + std::to_string(*info.cpu_logical) + " threads)";
    }
    lines.push_back(std::move(cpu));
    lines.push_back("GPU: " + (info.gpus.empty() ? std::string("indisponível") : join(info.gpus, ", ")));
    lines.push_back("RAM total: " + bytes(info.ram_total));
    // Without a state, the disk, power plan and battery lines are left out altogether, not shown
    // as unavailable.
    if (state) {
        for (const auto& d : state->disks) {
            lines.push_back("Disco " + d.mount + ": " + bytes(d.total) + " no total, " + bytes(d.free) + " livres");
        }
        if (state->power_plan_name) lines.push_back("Plano de energia: " + *state->power_plan_name);
        if (state->has_battery) {
            lines.push_back(std::string("Alimentação: ") + (state->plugged == true ? "tomada" : "bateria"));
        } else if (state->battery_state == "absent") {
            // Only the state "absent" is reported as having no battery; another state without a
            // battery falls to the branch below, as a reading that is unavailable.
            lines.emplace_back("Bateria: ausente. Normal em PCs de mesa.");
        } else {
            lines.emplace_back("Bateria: leitura indisponível.");
        }
    }
    // The form to fill in follows with or without a state. The empty strings become blank lines
    // between its parts.
    for (const char* line : {"", "== Feedback do teste (preencha) ==", "Ação testada:",
                             "Resultado (funcionou / parcialmente / falhou):", "Erro observado:",
                             "Resultado da reversão (se aplicável):", "Observações:", "",
                             "Revise este texto antes de compartilhar. Nada foi enviado automaticamente."}) {
        lines.emplace_back(line);
    }
    // The separator goes only between lines, so the text ends without a line break.
    return join(lines, "\n");
}

std::string build_support_report(const diagnosis::StaticInfo& info, const diagnosis::SystemState* state,
                                 std::chrono::system_clock::time_point moment) {
    // The conversion to time_t drops fractions of a second, which the report does not show: it
    // prints hours and minutes.
    const std::time_t t = std::chrono::system_clock::to_time_t(moment);
    return build_support_report(info, state, calendar::local_fields(t));
}

std::string build_support_report(const diagnosis::StaticInfo& info, const diagnosis::SystemState* state) {
    return build_support_report(info, state, std::chrono::system_clock::now());
}

}  // namespace velqora::services::report
