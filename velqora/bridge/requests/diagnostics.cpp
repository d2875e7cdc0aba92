// The diagnostic pages' requests: the live resources, the system information, the GPU, BIOS and
// extended reports, the manual game guidance, the LatencyMon report found or imported, the
// advanced preparation's audit and ISLC package check, and the reference documents. None changes
// the machine. The live view and the system information never wait: while the window is hidden,
// or their lock is held, they answer paused at once. The heavier pages run one at a time with
// every change, under the action lock, as inspections. Files are only ever the ones the user
// picked in the window's dialog; documents open only from closed tables.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/bridge/requests/beside.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/requests/openings.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/file_dialogs.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/diagnostics/advanced_preparation.hpp"
#include "velqora/services/diagnostics/bios_analysis.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/diagnostics/extended_diagnostics.hpp"
#include "velqora/services/diagnostics/gpu_diagnostics.hpp"
#include "velqora/services/diagnostics/latency_report.hpp"
#include "velqora/services/diagnostics/load_evidence.hpp"
#include "velqora/services/diagnostics/load_snapshot.hpp"
#include "velqora/services/diagnostics/storage_inventory.hpp"
#include "velqora/services/discovery/program_installations.hpp"
#include "velqora/services/game_config/console_guides.hpp"
#include "velqora/services/game_config/manual_game_guidance.hpp"
#include "velqora/services/programs/work_programs.hpp"
#include "velqora/state/storage.hpp"

namespace velqora {

namespace {

namespace diag = services::diagnosis;

// The system information is read again at most this often.
constexpr double STATE_REUSE_S = 30.0;
// Process groups the live view shows at most.
constexpr std::size_t LIVE_PROCESSES = 8;

constexpr const char* REPORT_PICKER_UNAVAILABLE = "Seletor de relatório indisponível.";
constexpr const char* PACKAGE_PICKER_UNAVAILABLE = "Abra o aplicativo para selecionar o arquivo.";
constexpr const char* INVALID_SELECTION = "Seleção inválida.";
constexpr const char* NOT_A_REPORT = "Selecione um relatório TXT.";
constexpr const char* REPORT_UNAVAILABLE = "Relatório indisponível ou maior que 1 MB.";
constexpr const char* PACKAGE_CANCELLED = "Seleção cancelada. Nenhum arquivo foi executado.";
constexpr const char* UNKNOWN_SOURCE = "Referência não reconhecida.";
constexpr const char* UNKNOWN_WORK_GUIDE = "Orientação não reconhecida para este programa.";

const platform::OpenFileRequest REPORT_DIALOG{"Relatório LatencyMon (*.txt)", {"*.txt"}, false};
const platform::OpenFileRequest PACKAGE_DIALOG{"Pacote ISLC (*.zip;*.exe)", {"*.zip", "*.exe"}, false};

Json paused() { return Json{{"paused", true}}; }

// ---- the live view and the system information ----

double share_of(const diag::ProcessGroup& group) { return group.cpu_percent.value_or(0.0); }

Json diagnosis(DesktopAPI& api) {
    std::optional<DesktopAPI::LiveReading> reading = api.sample_live();
    if (!reading) return paused();
    diag::LiveSample& sample = reading->sample;
    if (sample.processes) {
        auto& groups = *sample.processes;
        std::stable_sort(groups.begin(), groups.end(), [](const diag::ProcessGroup& a, const diag::ProcessGroup& b) {
            if (share_of(a) != share_of(b)) return share_of(a) > share_of(b);
            return a.rss > b.rss;
        });
        if (groups.size() > LIVE_PROCESSES) groups.resize(LIVE_PROCESSES);
    }
    return Json{{"live", diag::to_json(sample)}, {"sample", reading->tick}};
}

Json system_info(DesktopAPI& api) {
    if (!api.visible()) return paused();
    const std::unique_lock<std::mutex> reading = api.try_diagnosis_read();
    if (!reading.owns_lock()) return paused();
    Json inventory = api.static_inventory();
    Json state = api.system_state(STATE_REUSE_S);
    return Json{{"static", std::move(inventory)}, {"state", std::move(state)}};
}

// ---- the reports ----

Json bios_analysis(DesktopAPI& api) {
    Json result = services::bios_analysis::analyze_bios(api.platform(), api.tracking());
    // Only what other pages already read: no new reading is made for the opportunities.
    const Json hardware = api.kept_static_inventory().value_or(Json::object());
    const Json system = api.cached_system_state().value_or(Json::object());
    result["opportunities"] = services::bios_analysis::personalized_opportunities(result, hardware, system);
    return result;
}

Json extended_diagnostics(DesktopAPI& api) {
    const std::shared_ptr<CancelToken> stop = api.stop_token();
    // The two PowerShell reads overlap instead of running one after the other.
    Beside drivers("Velqora-readonly-drivers", [&api] {
        return services::extended_diagnostics::collect(api.platform(), api.tracking());
    });
    Beside storage("Velqora-readonly-storage", [&api] {
        return services::storage_inventory::collect(api.platform(), api.tracking());
    });
    Json report = drivers.take();
    Json inventory = storage.take();
    stop->raise_if_cancelled();
    report["storage"] = inventory;
    report["load"] = services::load_snapshot::collect(api.platform(), api.tracking(),
                                                      services::load_evidence::sleeping_pause());
    api.update_static_inventory([&inventory](Json& kept) { kept["storage_inventory"] = inventory; });
    // No frame-capture service runs yet, so there are no current frames to show.
    report["frames"] = nullptr;
    return report;
}

Json game_guidance(DesktopAPI& api) {
    const Json bios = services::bios_analysis::analyze_bios(api.platform(), api.tracking());
    Json plugged;
    try {
        plugged = api.power().inspect().value("plugged", Json());
    } catch (const AdjustmentError&) {
        plugged = nullptr;
    }
    // The guidance reads the game-mode row alone.
    const Json settings = api.adjustments().analyze(Json::array({"game_mode"}));
    return services::manual_game_guidance::guidance(bios, settings, plugged);
}

// ---- the files the user picks ----

// The one path the user picked, or nothing when the dialog was cancelled; `without_window` is the
// refusal of a bridge that has no window to show it.
std::optional<std::string> chosen_file(DesktopAPI& api, const platform::OpenFileRequest& request,
                                       const char* without_window) {
    const auto chosen = api.choose_files(request);
    if (!chosen) throw RefusalError(without_window);
    if (chosen->empty()) return std::nullopt;
    if (chosen->size() != 1) throw RefusalError(INVALID_SELECTION);
    return chosen->front();
}

Json import_latency_report(DesktopAPI& api) {
    const auto path = chosen_file(api, REPORT_DIALOG, REPORT_PICKER_UNAVAILABLE);
    if (!path) return Json{{"cancelled", true}};
    if (!platform::path::is_windows_absolute(*path) || !text::fold_ascii(*path).ends_with(".txt")) {
        throw RefusalError(NOT_A_REPORT);
    }
    platform::FileSystem& fs = api.platform().fs();
    std::string bytes;
    try {
        storage::validate_chain(fs, *path);
        const platform::FileStat st = fs.stat_nofollow(*path);
        if (!st.exists || st.is_directory || st.is_reparse() || st.size > services::latency_report::MAX_SIZE) {
            throw RefusalError(REPORT_UNAVAILABLE);
        }
        // One byte over the limit tells a file that grew since from one that fits.
        bytes = fs.read_file(*path, services::latency_report::MAX_SIZE + 1);
    } catch (const platform::FsError&) {
        throw RefusalError(REPORT_UNAVAILABLE);
    }
    return services::latency_report::parse(bytes);
}

Json inspect_islc_package(DesktopAPI& api) {
    const auto path = chosen_file(api, PACKAGE_DIALOG, PACKAGE_PICKER_UNAVAILABLE);
    if (!path) return Json{{"cancelled", true}, {"message", PACKAGE_CANCELLED}};
    return services::advanced_preparation::inspect_package(api.platform().fs(), *path);
}

Json preparation_audit(DesktopAPI& api) {
    // Waits for a running collection of the inventory rather than starting a second one.
    const Json inventory = api.static_inventory();
    // The work and companion programs' rows, from a scan of the last 30 s when there is one.
    const Json work_apps = api.program_installations().scan();
    return services::advanced_preparation::audit(api.platform(), api.tracking(), inventory, work_apps);
}

// ---- the documents ----

// Opens an address of one of the closed tables in the user's browser.
Json open_document(DesktopAPI& api, const std::string& address) {
    open_fixed_location(api, address, "o documento");
    return Json{{"opened", true}};
}

Json preparation_documentation(DesktopAPI& api, const Json& source) {
    if (source.is_string()) {
        for (const auto& [key, address] : services::advanced_preparation::sources()) {
            if (key == source.get_ref<const std::string&>()) return open_document(api, std::string(address));
        }
    }
    throw RefusalError(UNKNOWN_SOURCE);
}

Json console_documentation(DesktopAPI& api, const Json& identifier) {
    return open_document(api, services::console_guides::documentation(identifier));
}

Json work_documentation(DesktopAPI& api, const Json& identity, const Json& guide_id) {
    // Refuses a program outside the catalogue or withdrawn from it.
    const Json program = services::work_programs::available_program(identity);
    Json address = program.value("url", Json());
    if (!guide_id.is_null()) {
        address = Json();
        for (const Json& guide : program.value("native_guides", Json::array())) {
            if (guide.is_object() && guide.value("id", Json()) == guide_id) address = guide.value("source", Json());
        }
    }
    if (!address.is_string() || !address.get_ref<const std::string&>().starts_with("https://")) {
        throw RefusalError(UNKNOWN_WORK_GUIDE);
    }
    return open_document(api, address.get<std::string>());
}

}  // namespace

void register_diagnostics_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    family.enveloped("diagnosis", {}, [&api](const Json&) { return diagnosis(api); });
    family.enveloped("system_info", {}, [&api](const Json&) { return system_info(api); });
    family.enveloped("gpu_diagnostics", {}, [&api](const Json&) {
        return services::gpu_diagnostics::analyze(api.platform(), api.tracking(),
                                                  api.kept_static_inventory().value_or(Json()));
    });
    family.locked(LockKind::inspection, "bios_analysis", {}, [&api](const Json&) { return bios_analysis(api); });
    family.locked(LockKind::inspection, "extended_diagnostics", {},
                  [&api](const Json&) { return extended_diagnostics(api); });
    // The live-streaming diagnosis needs the capture and program services.
    family.declare("live_diagnostics", LockKind::inspection);
    family.locked(LockKind::inspection, "game_guidance", {}, [&api](const Json&) { return game_guidance(api); });
    family.locked(LockKind::inspection, "find_latency_report", {},
                  [&api](const Json&) { return services::latency_report::discover(api.platform()); });
    family.locked(LockKind::inspection, "import_latency_report", {},
                  [&api](const Json&) { return import_latency_report(api); });
    family.locked(LockKind::inspection, "preparation_audit", {}, [&api](const Json&) { return preparation_audit(api); });
    family.enveloped("preparation_documentation", {{"source"}},
                     [&api](const Json& args) { return preparation_documentation(api, args[0]); });
    family.locked(LockKind::inspection, "inspect_islc_package", {},
                  [&api](const Json&) { return inspect_islc_package(api); });
    family.enveloped("console_documentation", {{"identifier"}},
                     [&api](const Json& args) { return console_documentation(api, args[0]); });
    family.enveloped("work_documentation", {{"identity"}, {"guide_id", ArgKind::any, Json()}},
                     [&api](const Json& args) { return work_documentation(api, args[0], args[1]); });
}

}  // namespace velqora
