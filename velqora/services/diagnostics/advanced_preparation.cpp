/*
 * Builds a read-only report on how ready the PC is for games and streaming, and separately hashes
 * a package file without running it. audit collects the readings: a PowerShell script through
 * read_native, the application listing and the memory total. audit_of then turns them, with the
 * static record, into sections, facts and flags without touching the platform. A reading that
 * fails leaves a gap in the report instead of stopping it, whereas inspect_package throws an
 * AdjustmentError when it refuses a file. The LISTS table ties the script's limits, the lists
 * accepted from it and the order of the facts together.
 */
#include "velqora/services/diagnostics/advanced_preparation.hpp"

#include <cstdio>
#include <exception>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::advanced_preparation {

namespace {

// After the shared prelude. Each list is filled inside its own guard, so a cmdlet or module
// that fails leaves only its own list empty; the enum members are written as the names Windows
// shows. Remove-TypeData keeps Windows PowerShell 5.1 from writing a list as {"value", "Count"}.
constexpr std::string_view NATIVE_TEXT = R"ps(Microsoft.PowerShell.Utility\Remove-TypeData System.Array -ErrorAction SilentlyContinue
$limits = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
$out = [ordered]@{ tcp = @(); rss = @(); advanced = @(); disks = @(); input = @(); admin = $false }
try {
    $out.tcp = @(NetTCPIP\Get-NetTCPSetting | Microsoft.PowerShell.Utility\Select-Object -First ([int]$limits.tcp) | Microsoft.PowerShell.Core\ForEach-Object {
        [pscustomobject]@{ SettingName = [string]$_.SettingName; AutoTuningLevelLocal = $(if ($null -eq $_.AutoTuningLevelLocal) { $null } else { [string]$_.AutoTuningLevelLocal }) }
    })
} catch { $out.tcp = @() }
try {
    $out.rss = @(NetAdapter\Get-NetAdapterRss | Microsoft.PowerShell.Utility\Select-Object -First ([int]$limits.rss) | Microsoft.PowerShell.Core\ForEach-Object {
        [pscustomobject]@{ Name = [string]$_.Name; Enabled = [bool]$_.Enabled; NumberOfReceiveQueues = $_.NumberOfReceiveQueues }
    })
} catch { $out.rss = @() }
try {
    $out.advanced = @(NetAdapter\Get-NetAdapterAdvancedProperty | Microsoft.PowerShell.Core\Where-Object { [string]$_.RegistryKeyword -match '(?i)EEE|GreenEthernet|InterruptModeration|RSS' } | Microsoft.PowerShell.Utility\Select-Object -First ([int]$limits.advanced) | Microsoft.PowerShell.Core\ForEach-Object {
        [pscustomobject]@{ Name = [string]$_.Name; DisplayName = [string]$_.DisplayName; DisplayValue = [string]$_.DisplayValue }
    })
} catch { $out.advanced = @() }
try {
    $out.disks = @(Storage\Get-PhysicalDisk | Microsoft.PowerShell.Utility\Select-Object -First ([int]$limits.disks) | Microsoft.PowerShell.Core\ForEach-Object {
        [pscustomobject]@{ FriendlyName = [string]$_.FriendlyName; MediaType = [string]$_.MediaType; BusType = [string]$_.BusType }
    })
} catch { $out.disks = @() }
try {
    $out.input = @(PnpDevice\Get-PnpDevice -PresentOnly | Microsoft.PowerShell.Core\Where-Object { $_.Class -eq 'Keyboard' -or $_.Class -eq 'Mouse' -or [string]$_.FriendlyName -match '(?i)Xbox|DualShock|DualSense|PlayStation' } | Microsoft.PowerShell.Utility\Select-Object -First ([int]$limits.input) | Microsoft.PowerShell.Core\ForEach-Object {
        [pscustomobject]@{ FriendlyName = [string]$_.FriendlyName; Class = [string]$_.Class; Status = [string]$_.Status }
    })
} catch { $out.input = @() }
try {
    $out.admin = ([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
} catch { $out.admin = $false }
Microsoft.PowerShell.Utility\ConvertTo-Json -Depth 5 -Compress -InputObject ([pscustomobject]$out)
)ps";

// Each key must match a member of $limits and $out in the script and a branch in members_of. The
// number is the row limit sent to the script; the loops that read the answer apply MAX_ROWS
// instead. The order here is also the order of the facts in the report.
constexpr std::pair<const char*, std::size_t> LISTS[] = {{"tcp", 8}, {"rss", 8}, {"advanced", 24}, {"disks", 8}, {"input", 32}};

// The members each area's facts are made of, in this order.
const std::vector<const char*>& members_of(std::string_view area) {
    static const std::vector<const char*> TCP = {"SettingName", "AutoTuningLevelLocal"};
    static const std::vector<const char*> RSS = {"Name", "Enabled", "NumberOfReceiveQueues"};
    static const std::vector<const char*> ADVANCED = {"Name", "DisplayName", "DisplayValue"};
    static const std::vector<const char*> DISKS = {"FriendlyName", "MediaType", "BusType"};
    static const std::vector<const char*> INPUT = {"FriendlyName", "Class", "Status"};
    if (area == "tcp") return TCP;
    if (area == "rss") return RSS;
    if (area == "advanced") return ADVANCED;
    if (area == "disks") return DISKS;
    // Any area not named above gets the input members, so a new entry in LISTS needs its own
    // branch or its facts will be built from the wrong names.
    return INPUT;
}

// Answers a reference, either into the object, which must then outlive it, or to one shared empty
// array. A caller can therefore loop or take the size without first checking that the list is
// there and is an array.
const Json& list_in(const Json& object, const char* name) {
    static const Json EMPTY = Json::array();
    if (!object.is_object()) return EMPTY;
    const auto it = object.find(name);
    return it != object.end() && it->is_array() ? *it : EMPTY;
}

// A member as a fact shows it: texts as they are, booleans as "sim"/"não", numbers as written;
// nothing for null.
std::optional<std::string> fact_text(const Json& value) {
    std::string t;
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) {
        t = value.get<std::string>();
    } else if (value.is_boolean()) {
        t = value.get<bool>() ? "sim" : "não";
    } else {
        // Numbers become their JSON text, so 4 queues read "4"; an array or object would also
        // appear as JSON text.
        t = value.dump();
    }
    // Unprintable characters go first, so that they don't use up part of the MAX_FACT characters
    // that are kept.
    return text::cut_characters(text::drop_unprintable(t), MAX_FACT);
}

std::string gib(std::uint64_t bytes) {
    char buffer[32];
    // Divides by 2^30, so 17179869184 bytes give "16.0". Even the largest 64-bit count needs only
    // 13 characters, well within the buffer.
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(bytes) / 1073741824.0);
    return buffer;
}

// The type of the source decides the key: a text is stored as "source", an array as "sources", and
// the default null adds neither. The values are keys of sources(), not addresses.
Json section(const char* title, std::string status, std::string detail, Json source = Json()) {
    Json row{{"title", title}, {"status", std::move(status)}, {"detail", std::move(detail)}};
    if (source.is_string()) row["source"] = std::move(source);
    if (source.is_array()) row["sources"] = std::move(source);
    return row;
}

// A missing member, a null one and an object that is not an object at all look the same to the
// caller: null. The callers then test only for the type they want. The reference points into the
// object or to the shared null, so the object must outlive it.
const Json& member(const Json& object, const char* name) {
    static const Json NONE;
    if (!object.is_object()) return NONE;
    const auto it = object.find(name);
    return it == object.end() ? NONE : *it;
}

}  // namespace

// audit_of writes these keys into its sections as plain text, so a key renamed here must be
// renamed there too; nothing checks at compile time that the two agree.
const std::vector<std::pair<std::string_view, std::string_view>>& sources() {
    static const std::vector<std::pair<std::string_view, std::string_view>> SOURCES = {
        {"nvidia_drivers", "https://www.nvidia.com/pt-br/drivers/"},
        {"amd_drivers", "https://www.amd.com/pt/support/download/drivers.html"},
        {"intel_drivers", "https://www.intel.com.br/content/www/br/pt/support/detect.html"},
        {"input", "https://learn.microsoft.com/pt-br/windows/win32/api/winuser/nf-winuser-systemparametersinfow"},
        {"usb", "https://learn.microsoft.com/pt-br/windows-hardware/drivers/usbcon/usb-selective-suspend"},
        {"pcie",
         "https://learn.microsoft.com/pt-br/windows-hardware/customize/power-settings/"
         "pci-express-settings-link-state-power-management"},
        {"network", "https://learn.microsoft.com/pt-br/troubleshoot/windows-server/networking/tcpip-performance-known-issues"},
        {"islc", "https://www.wagnardsoft.com/"},
        {"nvidia", "https://www.nvidia.com/pt-br/software/nvidia-app/"},
        {"amd", "https://www.amd.com/pt/resources/support-articles/faqs/DH-009.html"},
        {"intel", "https://www.intel.com.br/content/www/br/pt/products/docs/discrete-gpus/arc/software/graphics-software.html"},
    };
    return SOURCES;
}

platform::ScriptRequest native_request() {
    Json limits = Json::object();
    // The script reads its row limits from this object, for example $limits.tcp as 8, so that the
    // numbers are kept in LISTS and not repeated in the script text.
    for (const auto& [key, most] : LISTS) limits[key] = most;
    auto request = platform::script_request(NATIVE_SCRIPT, NATIVE_TEXT, std::move(limits));
    request.timeout_seconds = NATIVE_SECONDS;
    // This limit counts bytes, while read_native counts characters against MAX_OUTPUT. A UTF-8
    // character takes at most four bytes, so an answer of permitted length fits even when it is
    // full of accented text.
    request.max_output_bytes = MAX_OUTPUT * 4 + 4;
    return request;
}

namespace {
// Registers the same function that read_native calls, so that the registered request and the one
// that runs cannot drift apart.
const platform::ScriptRegistration NATIVE_REGISTRATION(NATIVE_SCRIPT, [] { return std::vector{native_request()}; });
}  // namespace

// Answers only what was read in the expected shape. An empty object means that nothing was read,
// and audit_of reports that as partial. Standard exceptions are caught here, which is why audit
// calls it without a guard of its own.
Json read_native(platform::Platform& platform, WriterTracking& tracking) {
    Json out = Json::object();
    try {
        if (!platform.system_info().is_windows()) return out;
        const auto r = winutil::run_script(platform, tracking, native_request());
        // An answer that is too long is dropped whole rather than cut, because JSON cut in the
        // middle could not be parsed.
        if (r.exit_code != 0 || text::characters(r.output) > MAX_OUTPUT) return out;
        const Json parsed = jsonutil::parse(text::strip_bom(r.output));
        if (!parsed.is_object()) return out;
        for (const auto& [key, most] : LISTS) {
            (void)most;
            const auto it = parsed.find(key);
            // A list of the wrong type is left out on its own; the others are still taken.
            if (it == parsed.end() || !it->is_array()) continue;
            Json rows = Json::array();
            // The row limit is applied again here, whatever number of rows the script returned.
            for (std::size_t i = 0; i < it->size() && i < MAX_ROWS; ++i) rows.push_back((*it)[i]);
            out[key] = std::move(rows);
        }
        // Any other type leaves "admin" out, and audit_of then shows it as not confirmed instead
        // of as a no.
        if (const auto it = parsed.find("admin"); it != parsed.end() && it->is_boolean()) out["admin"] = *it;
    } catch (const std::exception& e) {
        logging::get("velqora.diagnosis")->debug("Leitura nativa da preparação falhou ({}).", diagnosis::error_kind(e));
        // Lists already copied into the result are given up too, so a failure never yields half an
        // answer.
        return Json::object();
    }
    return out;
}

// Works only on the values it is given, so the same readings and records give the same report. Any
// of them may be null or of another type: the helpers turn that into empty lists and nulls, and
// the texts below say what was not confirmed.
Json audit_of(const Readings& readings, const Json& static_record, const Json& work_apps) {
    // The choice between a stored value and a new one makes a copy, which this reference keeps
    // alive to the end of the function; admin below may therefore point into it.
    const Json& native = readings.native.is_object() ? readings.native : Json::object();
    const Json& admin = member(native, "admin");
    const std::string admin_text = admin.is_boolean() ? (admin.get<bool>() ? "sim" : "não") : "não confirmado";
    const Json& windows = member(static_record, "windows");
    const Json& cpu = member(static_record, "cpu_name");
    std::optional<std::uint64_t> memory = readings.memory_total;
    // The live total wins; the static record's is used only when there was no live reading.
    if (!memory) memory = diagnosis::whole_up_to(member(static_record, "ram_total"));
    std::string adapters;
    for (const auto& g : list_in(static_record, "gpus")) {
        // The separator is added only after the first name, so two adapters A and B give "A, B".
        // Entries that are not texts are skipped.
        if (g.is_string()) adapters += (adapters.empty() ? "" : ", ") + g.get<std::string>();
    }
    // A list that failed, one that is absent and one that is truly empty all count 0. The sections
    // below therefore say "Não confirmado" or show 0 without telling these cases apart.
    const auto count = [&](const char* key) { return list_in(native, key).size(); };
    const auto read_or_not = [&](bool read) { return std::string(read ? "Lido" : "Não confirmado"); };

    Json sections = Json::array();
    sections.push_back(section("Preparação e segurança", "Somente leitura",
                               (windows.is_string() ? windows.get<std::string>() : std::string("Windows não confirmado")) +
                                   " · Administrador: " + admin_text +
                                   ". Os backups existentes cobrem ajustes do Velqora; ponto de restauração não é imagem "
                                   "completa do disco."));
    // The status only tells whether there was a static record; a part that the record lacks is
    // named in the detail instead.
    sections.push_back(section("CPU, GPU e RAM", static_record.is_object() ? "Detectado" : "Parcial",
                               (cpu.is_string() ? cpu.get<std::string>() : std::string("CPU não confirmada")) + " · " +
                                   (memory ? gib(*memory) + " GB RAM" : std::string("RAM não confirmada")) + " · " +
                                   (adapters.empty() ? std::string("GPU não confirmada") : adapters)));
    sections.push_back(section("Plano, boost, PCIe, USB e disco", "Revisão por hardware",
                               "Plano de energia já tem análise própria. Boost/PCIe/Wi-Fi dependem do equipamento. USB "
                               "seletivo permanece preservado por padrão; desativá-lo globalmente não é recomendado.",
                               "usb"));
    sections.push_back(section("Modo de Jogo, captura e efeitos", "Disponível na revisão",
                               "Use a análise do PC. Gravação, câmera e aplicativos usados na live têm proteção específica."));
    sections.push_back(section("GPU NVIDIA, AMD e Intel", "Dependente do driver",
                               "A GPU é identificada sem abrir o painel. Não há escrita genérica segura em perfis dos três "
                               "fabricantes; revise o perfil por jogo no software compatível.",
                               Json::array({"nvidia", "amd", "intel"})));
    sections.push_back(section("Fortnite competitivo", "Análise própria",
                               "Use o cartão Fortnite para conferir o arquivo existente, escolher controles compatíveis e "
                               "autorizar. Não altera anti-cheat."));
    sections.push_back(section("SSD e HD", std::to_string(count("disks")) + " unidades identificadas",
                               "O tipo reconhecido aparece abaixo. Não força desfragmentação de SSD, TRIM ou desliga "
                               "manutenção do Windows."));
    // One of the two lists is enough for "Lido", since either can be empty while the other was
    // read.
    sections.push_back(section("TCP Auto-Tuning e RSS", read_or_not(count("tcp") > 0 || count("rss") > 0),
                               "Estados lidos quando suportados. Não força parâmetros de servidor no PC nem promete reduzir "
                               "ping.",
                               "network"));
    sections.push_back(section("Adaptador, Wi-Fi, EEE e moderação", read_or_not(count("advanced") > 0),
                               "Somente propriedades expostas pelo driver. Não altera energia, Green Ethernet, EEE ou "
                               "interrupções indiscriminadamente.",
                               "network"));
    sections.push_back(section("Cache DNS", "Ação própria com consentimento",
                               "A limpeza já existe em Rede. Não força servidor DNS, MTU ou rota."));
    sections.push_back(section("Mouse, teclado, HID e controles", std::to_string(count("input")) + " dispositivos identificados",
                               "Novas preferências opcionais: velocidade central do ponteiro, espera de repetição e velocidade "
                               "de repetição. Não altera polling, firmware ou o tempo do primeiro acionamento.",
                               "input"));
    sections.push_back(section("Temporários, Downloads e shaders", "Limpeza separada",
                               "A limpeza revisa arquivos antigos e exige consentimento. Downloads e arquivos pessoais são "
                               "preservados; shader tem ação separada."));
    sections.push_back(section("ISLC oficial", "Preparação e verificação de arquivo",
                               "Selecione um pacote para calcular SHA-256 sem executá-lo. O hash isolado não prova origem "
                               "oficial. Não instala, não inicia e não altera timer resolution.",
                               "islc"));
    sections.push_back(section("Aplicativos e launchers", "Listagem",
                               "Navegadores, comunicação, nuvem e launchers são listados por executável. OBS/TikTok mantêm a "
                               "revisão de processo já existente. Nenhum aplicativo é iniciado ou encerrado."));

    Json facts = Json::array();
    for (const auto& [area, most] : LISTS) {
        (void)most;
        const Json& rows = list_in(native, area);
        for (std::size_t i = 0; i < rows.size() && i < MAX_ROWS; ++i) {
            if (!rows[i].is_object()) continue;
            std::string value;
            // Members are joined in their fixed order, and a missing or null one is skipped
            // without leaving a separator. An RSS row with Name "Ethernet", Enabled true and 4
            // queues gives "Ethernet · sim · 4".
            for (const char* name : members_of(area)) {
                const auto it = rows[i].find(name);
                if (it == rows[i].end()) continue;
                if (const auto t = fact_text(*it)) value += (value.empty() ? "" : " · ") + *t;
            }
            // A row with no readable member still gives a fact, with an empty value.
            facts.push_back(Json{{"area", area}, {"value", std::move(value)}});
        }
    }

    Json apps = Json::array();
    // Starts as partial, so that without a listing the report does not pass for complete.
    bool apps_partial = true;
    if (readings.apps.is_object()) {
        for (const auto& row : list_in(readings.apps, "apps")) {
            if (jsonutil::is_exactly_true(member(row, "installed"))) apps.push_back(row);
        }
        // A listing whose "partial" is absent or not a boolean counts as partial; only an explicit
        // false clears it.
        apps_partial = !member(readings.apps, "partial").is_boolean() || member(readings.apps, "partial").get<bool>();
    }
    // The keys are the same whatever was read: "work_apps" falls back to an empty object and
    // "admin" to null. "partial" looks at whether the native reading has any key, so a list that
    // came back empty still counts as read.
    return Json{{"sections", std::move(sections)},
                {"facts", std::move(facts)},
                {"apps", std::move(apps)},
                {"work_apps", work_apps.is_object() ? work_apps : Json::object()},
                {"partial", native.empty() || apps_partial},
                {"admin", admin.is_boolean() ? admin : Json()},
                {"message", std::string(AUDIT_MESSAGE)}};
}

Json audit(platform::Platform& platform, WriterTracking& tracking, const Json& static_record, const Json& work_apps,
           const preparation_apps::Sources& app_sources) {
    Readings readings;
    readings.native = read_native(platform, tracking);
    try {
        readings.apps = preparation_apps::scan(platform, app_sources);
    } catch (const std::exception& e) {
        // The process list could not be read: the listing counts as partial and shows nothing.
        logging::get("velqora.diagnosis")->warn("Listagem de aplicativos falhou: {}", diagnosis::error_kind(e));
    }
    try {
        // A total of 0 is treated as no reading, which lets audit_of fall back to the static
        // record.
        if (const auto m = platform.metrics().memory(); m && m->total > 0) readings.memory_total = m->total;
    } catch (const std::exception&) {
        // the static record's total stands in
    }
    return audit_of(readings, static_record, work_apps);
}

// Reads the file's state, hashes its content, then reads the state again, and answers only when
// the two states and the byte count agree. Otherwise the digest might describe a mix of two
// contents. File system errors become AdjustmentErrors with this feature's own sentences.
Json inspect_package(platform::FileSystem& fs, const std::string& path) {
    const std::string name = text::fold_ascii(platform::path::file_name(path));
    // The name is folded first, so "A.ZIP" passes. The length test demands something before the
    // extension: ".zip" has 4 characters and is refused, "a.zip" has 5 and is accepted.
    const bool kind = name.size() > 4 && (name.ends_with(".zip") || name.ends_with(".exe"));
    if (!kind) throw AdjustmentError(std::string(PACKAGE_REFUSED));
    platform::FileStat before;
    try {
        storage::validate_chain(fs, path);
        // This state is the reference for the comparison after hashing, so it must be read before
        // the first block.
        before = fs.stat_nofollow(path);
    } catch (const platform::FsError&) {
        throw AdjustmentError(std::string(PACKAGE_REFUSED));
    }
    // The state was read without following links, so a link shows up as a reparse point and is
    // refused here. An empty file is refused as well, and a size of exactly MAX_PACKAGE is still
    // accepted.
    if (!before.exists || before.is_directory || before.is_reparse() || before.size < 1 || before.size > MAX_PACKAGE) {
        throw AdjustmentError(std::string(PACKAGE_REFUSED));
    }
    host::Sha256 digest;
    std::uint64_t read = 0;
    try {
        fs.read_chunks(path, PACKAGE_BLOCK, [&](std::string_view block) {
            read += block.size();
            // The size checked earlier may be out of date by now. Counting before hashing stops a
            // file that keeps growing at the limit instead of reading on without end.
            if (read > MAX_PACKAGE) throw AdjustmentError(std::string(PACKAGE_GREW));
            digest.update(block);
        });
    } catch (const platform::FsError&) {
        throw AdjustmentError(std::string(PACKAGE_CHANGED));
    }
    platform::FileStat after;
    try {
        after = fs.stat_nofollow(path);
    } catch (const platform::FsError&) {
        throw AdjustmentError(std::string(PACKAGE_CHANGED));
    }
    // The byte count catches a read that ended early or ran past the first size. The modification
    // time catches content replaced by other content of the same length, which the sizes alone
    // would not show.
    if (read != before.size || !after.exists || after.size != before.size || after.modified_ns != before.modified_ns) {
        throw AdjustmentError(std::string(PACKAGE_CHANGED));
    }
    // The digest identifies the bytes but not who made them, so "authenticity_verified" is a fixed
    // false. "executed" is fixed too, because this function only reads the file.
    return Json{{"sha256", digest.hex_digest()},
                {"bytes", read},
                {"authenticity_verified", false},
                {"executed", false},
                {"message", std::string(PACKAGE_MESSAGE)}};
}

}  // namespace velqora::services::advanced_preparation
