/*
 * Takes one momentary picture of processor use per core and graphics adapter load, and adds notes
 * on how to read it. collect drives it: two core readings with a pause between them become
 * percentages, then the adapters are asked through the NVIDIA query and, only if that gives no
 * row, through a WMI script. Both sources yield rows with the same fields, so summarize treats
 * them alike. A failure in one part leaves that part empty and the others still reach the result.
 */
#include "velqora/services/diagnostics/load_snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/diagnostics/nvidia_sensors.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::load_snapshot {

namespace {

// After the shared prelude. A namespace that is missing or fails is skipped; only adapter load
// sensors are kept. -InputObject of an @() array writes a JSON list even for one element or none.
constexpr std::string_view WMI_TEXT = R"ps($query = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
$rows = [Collections.Generic.List[object]]::new()
foreach ($namespace in @($query.namespaces)) {
    try {
        $sensors = @(CimCmdlets\Get-CimInstance -Namespace $namespace -ClassName Sensor | Microsoft.PowerShell.Core\Where-Object { [string]$_.SensorType -eq 'Load' -and [string]$_.Identifier -match $query.pattern } | Microsoft.PowerShell.Utility\Select-Object -First ([int]$query.limit))
        foreach ($sensor in $sensors) {
            $rows.Add([pscustomobject]@{ name = [string]$sensor.Name; id = [string]$sensor.Identifier; value = $sensor.Value; source = [string]$namespace })
        }
    } catch { }
}
Microsoft.PowerShell.Utility\ConvertTo-Json -Depth 3 -Compress -InputObject @($rows)
)ps";

// An adapter's load sensor: /intelgpu/, /amdgpu/, /atigpu/ or /nvidiagpu/, a number, /load/0 at
// the end of the identity.
constexpr const char* LOAD_PATTERN = "/(intelgpu|amdgpu|atigpu|nvidiagpu)/[0-9]+/load/0$";

constexpr const char* NOTE_SNAPSHOT =
    "Esta leitura é uma foto do momento, não uma nota do PC. Com o jogo aberto, repita na mesma cena para comparar.";
constexpr const char* NOTE_AVERAGE =
    "CPU mostra o uso médio do processador. A parte mais ocupada pode chegar ao limite mesmo com a média baixa.";
constexpr const char* NOTE_GPU_SPARE =
    "A placa de vídeo teve folga nesta leitura. Limite de FPS, menus e cenas leves podem explicar; isso não "
    "identifica gargalo sozinho.";
constexpr const char* NOTE_BUSY_CORE =
    "Uma parte da CPU estava quase no limite. Se houver travadas, compare novamente durante o jogo antes de mudar "
    "ajustes.";
constexpr const char* NOTE_GPU_SCOPE =
    "GPU é o uso da placa de vídeo por todos os aplicativos. Temperatura depende do modelo e da carga; uma leitura "
    "isolada não confirma superaquecimento.";

double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

// A column in [low, high] (bounds included) rounded to one decimal, else null.
Json bounded(std::string_view column, double low, double high) {
    // A value outside the range becomes null, not the nearest bound: 130 against a limit of 125
    // gives null, while 125 is kept.
    const auto v = nvidia_sensors::number_of(column);
    if (!v || *v < low || *v > high) return Json();
    return one_decimal(*v);
}

// Registration and actual run both build the request through wmi_request, so the registered script
// and the executed one cannot drift apart.
const platform::ScriptRegistration WMI_REGISTRATION(WMI_SCRIPT, [] { return std::vector{wmi_request()}; });

// Per-core use between two readings; a processor whose time did not move gives no value.
Json core_use(const std::vector<platform::CpuTimes>& before, const std::vector<platform::CpuTimes>& after) {
    Json out = Json::array();
    // Cores are paired by position, so lists of different length cannot be compared and give no
    // values.
    if (before.size() != after.size()) return out;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const double total = after[i].total - before[i].total;
        const double idle = (after[i].idle + after[i].iowait) - (before[i].idle + before[i].iowait);
        // Skipping shortens the list, so a position in the result does not identify a core. For a
        // kept core, total up by 2.0 and idle by 1.5 gives 25 percent.
        if (!(total > 0) || !std::isfinite(idle)) continue;
        out.push_back(std::clamp(100.0 * (1.0 - idle / total), 0.0, 100.0));
    }
    return out;
}

}  // namespace

platform::ScriptRequest wmi_request() {
    // The script reads these values as $query.namespaces, $query.pattern and $query.limit, so the
    // keys must match the names in WMI_TEXT.
    auto request = platform::script_request(
        WMI_SCRIPT, WMI_TEXT,
        Json{{"namespaces", Json::array({"root/LibreHardwareMonitor", "root/OpenHardwareMonitor"})},
             {"pattern", LOAD_PATTERN},
             {"limit", MAX_WMI_PER_NAMESPACE}});
    request.timeout_seconds = WMI_TIMEOUT_S;
    // The limit is in characters and this one in bytes: UTF-8 needs up to 4 per character, and the
    // last 4 leave room for one more. wmi checks the character count itself.
    request.max_output_bytes = MAX_WMI_OUTPUT * 4 + 4;
    return request;
}

Json parse_nvidia(std::string_view output) {
    Json rows = Json::array();
    const auto lines = text::split_lines(output);
    // The cap counts lines read, including those that give no row.
    for (std::size_t i = 0; i < lines.size() && i < nvidia_sensors::MAX_LINES; ++i) {
        const auto columns = nvidia_sensors::csv_columns(lines[i]);
        // The three columns are name, load and temperature, in the order nvidia asks for them.
        // With 45 and 130 in the last two, the row has 45.0 percent and a null temperature.
        if (columns.size() != 3) continue;
        rows.push_back(Json{{"name", text::cut_characters(text::trim_space(columns[0]), nvidia_sensors::MAX_NAME)},
                            {"percent", bounded(columns[1], 0.0, 100.0)},
                            {"celsius", bounded(columns[2], 0.0, 125.0)},
                            {"source", std::string(nvidia_sensors::SOURCE)},
                            {"scope", std::string(NVIDIA_SCOPE)}});
    }
    return rows;
}

Json nvidia(platform::Platform& platform) {
    const auto output = nvidia_sensors::query(platform, "name,utilization.gpu,temperature.gpu", NVIDIA_TIMEOUT_S);
    // An empty array stands for no answer as well as for no usable line; collect takes either as
    // the sign to try WMI.
    return output ? parse_nvidia(*output) : Json::array();
}

Json parse_wmi(const Json& answer) {
    Json rows = Json::array();
    if (!answer.is_array()) return rows;
    std::set<std::string> seen;
    // Bounds the elements examined, valid or not, whatever the script returned.
    for (std::size_t i = 0; i < answer.size() && i < MAX_WMI_ELEMENTS; ++i) {
        const Json& e = answer[i];
        if (!e.is_object()) continue;
        const auto id = e.find("id");
        const auto value = e.find("value");
        if (id == e.end() || !id->is_string() || value == e.end() || !value->is_number()) continue;
        const double v = value->get<double>();
        // Written as a negated range so that a NaN is refused too. The identity is recorded only
        // after this test, so a bad reading does not block a later good one with the same
        // identity; among good ones the first wins, which favors the namespace listed first in the
        // request.
        if (!(v >= 0.0 && v <= 100.0) || seen.count(id->get<std::string>())) continue;
        seen.insert(id->get<std::string>());
        const auto name = e.find("name");
        const auto source = e.find("source");
        const std::string shown = name != e.end() && name->is_string() && !name->get<std::string>().empty()
                                      ? name->get<std::string>()
                                      : std::string("GPU");
        rows.push_back(Json{{"name", text::cut_characters(shown, nvidia_sensors::MAX_NAME)},
                            {"percent", one_decimal(v)},
                            {"celsius", Json()},
                            {"source", text::cut_characters(source != e.end() && source->is_string()
                                                                ? source->get<std::string>()
                                                                : std::string(),
                                                            MAX_SOURCE)},
                            {"scope", std::string(WMI_SCOPE)}});
    }
    return rows;
}

Json wmi(platform::Platform& platform, WriterTracking& tracking) {
    const call_steps::Step step;
    try {
        const auto r = winutil::run_script(platform, tracking, wmi_request());
        // Output over the limit is dropped whole, not cut, since a shortened JSON text would not
        // parse.
        if (r.exit_code != 0 || text::characters(r.output) > MAX_WMI_OUTPUT) return Json::array();
        return parse_wmi(jsonutil::parse(text::strip_bom(r.output)));
    } catch (const std::exception& e) {
        logging::get("velqora.diagnosis")->debug("Sensores de carga da GPU não lidos ({}).", diagnosis::error_kind(e));
        return Json::array();
    }
}

Json summarize(const Json& cores, const Json& gpus) {
    std::vector<double> kept;
    if (cores.is_array()) {
        for (const auto& c : cores) {
            if (!c.is_number()) continue;
            const double v = c.get<double>();
            // Values out of range are left out, not clamped, and logical_cores below counts only
            // the kept ones.
            if (std::isfinite(v) && v >= 0.0 && v <= 100.0) kept.push_back(v);
        }
    }
    Json average, busiest;
    if (!kept.empty()) {
        double sum = 0.0;
        for (const double v : kept) sum += v;
        // Cores at 10, 20 and 96 give an average of 42.0 and a busiest core of 96.0, a load the
        // average alone would hide. With no core kept, both stay null.
        average = one_decimal(sum / static_cast<double>(kept.size()));
        busiest = one_decimal(*std::max_element(kept.begin(), kept.end()));
    }
    const Json rows = gpus.is_array() ? gpus : Json::array();
    Json notes = Json::array({NOTE_SNAPSHOT, NOTE_AVERAGE});
    // One adapter below 70 percent is enough, even if another is busy; a row with a null
    // percentage does not count.
    const bool spare = std::any_of(rows.begin(), rows.end(), [](const Json& r) {
        return r.is_object() && r.contains("percent") && r["percent"].is_number() && r["percent"].get<double>() < 70.0;
    });
    if (spare) notes.push_back(NOTE_GPU_SPARE);
    // Compares the rounded value, so a core at 89.96 shows as 90.0 and brings the note. A null
    // average and peak bring none.
    if (busiest.is_number() && busiest.get<double>() >= 90.0) notes.push_back(NOTE_BUSY_CORE);
    notes.push_back(NOTE_GPU_SCOPE);
    return Json{{"cpu_average", average},
                {"cpu_busiest_core", busiest},
                {"logical_cores", kept.size()},
                {"gpus", rows},
                {"notes", std::move(notes)},
                {"scope", std::string(SCOPE)}};
}

Json collect(platform::Platform& platform, WriterTracking& tracking, const load_evidence::Pause& pause) {
    const call_steps::Step step;
    // Other systems get the same fields with null figures and empty lists, so callers need no
    // separate case.
    if (!platform.system_info().is_windows()) return summarize(Json::array(), Json::array());
    Json cores = Json::array();
    try {
        auto& metrics = platform.metrics();
        const auto before = metrics.per_core_times();
        // Use is the difference between two readings, so time must pass between them. With an
        // empty pause they follow each other directly, and cores whose time did not move are
        // skipped.
        if (pause) pause(CORE_INTERVAL_S);
        // Assigned only once both readings succeeded; after an exception the list is still empty
        // and the adapters are read all the same.
        cores = core_use(before, metrics.per_core_times());
    } catch (const std::exception& e) {
        logging::get("velqora.diagnosis")->debug("Uso por núcleo não lido ({}).", diagnosis::error_kind(e));
    }
    Json gpus = nvidia(platform);
    // A fallback, not an addition: rows of the two sources are never mixed, so one adapter is not
    // listed by both.
    if (gpus.empty()) gpus = wmi(platform, tracking);
    return summarize(cores, gpus);
}

}  // namespace velqora::services::load_snapshot
