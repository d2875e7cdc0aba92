/*
 * Collects what Windows reports about the firmware, board, memory, processor and graphics
 * adapters, and turns it into advice texts. analyze_bios reads the registry, the memory total and
 * a PowerShell inventory; result_of merges them into one object of fixed shape and has
 * recommendations add its rows last, from the fields already filled. personalized_opportunities
 * works afterwards on a finished result, together with separate hardware and system readings.
 * Values that are absent or implausible become null or are left out, and the advice functions
 * tolerate that.
 */
#include "velqora/services/diagnostics/bios_analysis.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::bios_analysis {

namespace {

constexpr const char* BIOS_KEY = "HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr const char* CPU_KEY = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
// Codes of the SMBIOS memory type, which the script passes on as memory_type. Other types are
// treated as unknown by module_row.
constexpr std::uint64_t DDR4 = 26;
constexpr std::uint64_t DDR5 = 34;

// Sent to the script as the classes to query, and used again as the list of names that may be
// logged as missing. The script looks its results up by these same names, so a change here must be
// made there too.
constexpr std::string_view CLASSES[] = {"Win32_BIOS",      "Win32_BaseBoard",        "Win32_PhysicalMemory",
                                        "Win32_Processor", "Win32_VideoController", "Win32_ComputerSystem"};

// Ends with a space, like the next text, because CAVEAT is appended directly.
constexpr std::string_view DONE = "Leitura concluída. ";
constexpr std::string_view INCOMPLETE = "Identificação da BIOS incompleta. Consulte o modelo no manual. ";
constexpr std::string_view CAVEAT =
    "XMP/EXPO e ReBAR precisam de conferência na BIOS; esta leitura não confirma compatibilidade nem se estão ativados.";

// After the shared prelude. Each class is read through CIM with its own time-out and, when that
// fails, through WMI; one that neither reads is named in `missing`. Remove-TypeData keeps
// Windows PowerShell 5.1 from writing a list as {"value", "Count"}.
constexpr std::string_view INVENTORY_TEXT = R"ps(Microsoft.PowerShell.Utility\Remove-TypeData System.Array -ErrorAction SilentlyContinue
$limits = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
$missing = [Collections.Generic.List[string]]::new()
$found = @{}
foreach ($class in @($limits.classes)) {
    $rows = $null
    try { $rows = @(CimCmdlets\Get-CimInstance -ClassName $class -OperationTimeoutSec ([int]$limits.class_seconds)) } catch { $rows = $null }
    if ($null -eq $rows) {
        try { $rows = @(Microsoft.PowerShell.Management\Get-WmiObject -Class $class) } catch { $rows = $null }
    }
    if ($null -eq $rows) {
        $missing.Add([string]$class)
        $rows = @()
    }
    $found[[string]$class] = $rows
}
$bios = @($found['Win32_BIOS']) | Microsoft.PowerShell.Utility\Select-Object -First 1
$board = @($found['Win32_BaseBoard']) | Microsoft.PowerShell.Utility\Select-Object -First 1
$cpu = @($found['Win32_Processor']) | Microsoft.PowerShell.Utility\Select-Object -First 1
$system = @($found['Win32_ComputerSystem']) | Microsoft.PowerShell.Utility\Select-Object -First 1
$memory = @(@($found['Win32_PhysicalMemory']) | Microsoft.PowerShell.Utility\Select-Object -First ([int]$limits.modules) | Microsoft.PowerShell.Core\ForEach-Object {
    [pscustomobject]@{ capacity_bytes = $_.Capacity; configured_mhz = $_.ConfiguredClockSpeed; reported_mhz = $_.Speed; memory_type = $_.SMBIOSMemoryType }
})
$gpus = @(@($found['Win32_VideoController']) | Microsoft.PowerShell.Utility\Select-Object -First ([int]$limits.gpus) | Microsoft.PowerShell.Core\ForEach-Object { $_.Name })
Microsoft.PowerShell.Utility\ConvertTo-Json -Depth 4 -Compress -InputObject ([pscustomobject]@{
    bios_vendor = $bios.Manufacturer; version = $bios.SMBIOSBIOSVersion
    manufacturer = $board.Manufacturer; board = $board.Product
    memory = $memory
    cpu = $cpu.Name; cpu_physical = $cpu.NumberOfCores; cpu_logical = $cpu.NumberOfLogicalProcessors
    gpus = $gpus
    system_model = $system.Model; system_type = $system.PCSystemType
    missing = @($missing)
})
)ps";

std::shared_ptr<spdlog::logger> logger() { return logging::get("velqora.bios"); }

// Gives a shared null for a non-object or an absent key, so lookups need no test beforehand.
// Otherwise the reference points into the object, which must outlive it.
const Json& member(const Json& object, const char* name) {
    static const Json NONE;
    if (!object.is_object()) return NONE;
    const auto it = object.find(name);
    return it == object.end() ? NONE : *it;
}

// A value below the range becomes unknown instead of being raised to the limit: a reported speed
// of 0 MHz gives nothing, not 1.
std::optional<std::uint64_t> within(const Json& value, std::uint64_t low, std::uint64_t high) {
    const auto n = diagnosis::whole_up_to(value, high);
    return n && *n >= low ? n : std::nullopt;
}

Json number_or_null(std::optional<std::uint64_t> n) { return n ? Json(*n) : Json(); }

// Cleans one memory module. configured_mhz, reported_mhz and memory_type are present even when
// null, while capacity_bytes appears only when known.
Json module_row(const Json& module) {
    const auto configured = within(member(module, "configured_mhz"), 1, MAX_MHZ);
    const auto reported = within(member(module, "reported_mhz"), 1, MAX_MHZ);
    const auto capacity = within(member(module, "capacity_bytes"), 1, MAX_CAPACITY);
    auto type = diagnosis::whole_up_to(member(module, "memory_type"));
    // A type such as 24 is dropped, yet the module's speeds and capacity are kept.
    if (type && *type != DDR4 && *type != DDR5) type.reset();
    // Null tells result_of to skip a module about which nothing usable was read, so an empty row
    // does not count as memory information.
    if (!configured && !reported && !capacity && !type) return Json();
    Json row{{"configured_mhz", number_or_null(configured)}, {"reported_mhz", number_or_null(reported)}};
    if (capacity) row["capacity_bytes"] = *capacity;
    row["memory_type"] = number_or_null(type);
    return row;
}

// Every key exists from the start, so a reading that fails halfway still returns the full shape,
// with available false and the UNREAD message. xmp_expo and rebar keep "manual_check" throughout,
// since no step here determines them.
Json starting_result() {
    return Json{{"available", false},       {"manufacturer", nullptr},      {"board", nullptr},
                {"bios_vendor", nullptr},   {"version", nullptr},           {"cpu", nullptr},
                {"gpus", Json::array()},    {"memory", Json::array()},      {"checks", Json::array()},
                {"ram_total_bytes", nullptr}, {"source", std::string(CIM_SOURCE)}, {"cpu_physical", nullptr},
                {"cpu_logical", nullptr},   {"system_model", nullptr},      {"system_type", "unknown"},
                {"xmp_expo", "manual_check"}, {"rebar", "manual_check"},     {"message", std::string(UNREAD)}};
}

// A value that is not text becomes an empty string, in which the name searches find nothing.
std::string folded_text(const Json& value) { return value.is_string() ? text::fold_ascii(value.get<std::string>()) : std::string(); }

// The starting offset makes the order of words count: a word standing before the maker's name is
// no match.
bool contains_after(const std::string& text, std::size_t from, std::string_view what) {
    return from <= text.size() && text.find(what, from) != std::string::npos;
}

// Expects a name already folded to lower case. "intel(r) uhd graphics 770" and "amd radeon(tm)
// graphics" are taken as integrated; "amd radeon rx 6600" is not, because "rx" follows "radeon"
// where "graphics" is required.
bool integrated_name(const std::string& name) {
    if (const auto intel = name.find("intel"); intel != std::string::npos) {
        const std::size_t after = intel + 5;
        if (contains_after(name, after, "uhd") || contains_after(name, after, "iris") ||
            contains_after(name, after, "hd graphics")) {
            return true;
        }
    }
    // An Intel name without one of those words falls through to here, and is refused unless it
    // also contains "amd".
    const auto amd = name.find("amd");
    if (amd == std::string::npos) return false;
    // "vega" alone is not enough, as discrete cards carry it too: "amd radeon vega 8 graphics"
    // passes, while "amd radeon rx vega 56" has no "graphics" after it and goes on to the next
    // test.
    if (const auto vega = name.find("vega", amd + 3); vega != std::string::npos && contains_after(name, vega + 4, "graphics")) {
        return true;
    }
    // Tries each occurrence of "radeon", since the first may be followed by something else.
    for (auto radeon = name.find("radeon", amd + 3); radeon != std::string::npos; radeon = name.find("radeon", radeon + 1)) {
        std::size_t at = radeon + 6;
        const auto blanks = [&] {
            while (at < name.size() && text::is_ascii_space(name[at])) ++at;
        };
        blanks();
        // at never goes beyond the end of the name: it moves past blanks or past a "(tm)" that was
        // matched. This matters because compare throws for a start beyond the end, while a start
        // exactly at the end just compares an empty piece.
        if (name.compare(at, 4, "(tm)") == 0) {
            at += 4;
            blanks();
        }
        if (name.compare(at, 8, "graphics") == 0) return true;
    }
    return false;
}

// "rtx" 3/4/5 "0" two digits, "rx" 6/7/9 three digits, "arc" a/b three digits; blanks allowed
// after the prefix.
bool rebar_candidate(const std::string& name) {
    const auto digit = [&](std::size_t i) { return i < name.size() && name[i] >= '0' && name[i] <= '9'; };
    // Checks the model number after a prefix: optional blanks, one character out of first, a 0
    // when zero is set, then the given count of digits. What follows is not examined, so a suffix
    // such as "ti" or "laptop" does not matter.
    const auto rest = [&](std::size_t at, std::string_view first, std::size_t digits, bool zero) {
        while (at < name.size() && text::is_ascii_space(name[at])) ++at;
        if (at >= name.size() || first.find(name[at]) == std::string_view::npos) return false;
        ++at;
        if (zero) {
            // For "rtx 3060" the 3 is in the set, the 0 is found here, and 6 and 0 are the two
            // digits. "rtx 2080" already fails on its first digit.
            if (at >= name.size() || name[at] != '0') return false;
            ++at;
        }
        for (std::size_t k = 0; k < digits; ++k) {
            if (!digit(at + k)) return false;
        }
        return true;
    };
    // Each position is tried because the prefix usually follows the maker's name: in "amd radeon
    // rx 6600" the match starts at "rx", then 6 and the digits 600. Near the end compare sees a
    // shorter piece, which is unequal.
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name.compare(i, 3, "rtx") == 0 && rest(i + 3, "345", 2, true)) return true;
        if (name.compare(i, 2, "rx") == 0 && rest(i + 2, "679", 3, false)) return true;
        if (name.compare(i, 3, "arc") == 0 && rest(i + 3, "ab", 3, false)) return true;
    }
    return false;
}

Json row(std::string title, std::string detail) { return Json{{"title", std::move(title)}, {"detail", std::move(detail)}}; }
Json opportunity(std::string title, std::string detail, std::string scope = "Conferir no manual") {
    return Json{{"title", std::move(title)}, {"detail", std::move(detail)}, {"scope", std::move(scope)}};
}

// An absent or wrongly typed list is returned as an empty one, so callers can loop over it or test
// empty() directly.
const Json& list_member(const Json& object, const char* name) {
    static const Json EMPTY = Json::array();
    const Json& m = member(object, name);
    return m.is_array() ? m : EMPTY;
}

// An unknown type is an empty optional, which equals neither constant, so modules with a null type
// do not count.
bool any_ddr(const Json& memory) {
    return std::any_of(memory.begin(), memory.end(), [](const Json& m) {
        const auto type = diagnosis::whole_up_to(member(m, "memory_type"));
        return type == DDR4 || type == DDR5;
    });
}

}  // namespace

// The limits travel as data that the script reads from $limits, which leaves the script text
// constant. The key names here must match those the script uses.
platform::ScriptRequest inventory_request() {
    Json classes = Json::array();
    for (const auto c : CLASSES) classes.push_back(std::string(c));
    auto request = platform::script_request(
        INVENTORY_SCRIPT, INVENTORY_TEXT,
        Json{{"classes", std::move(classes)}, {"class_seconds", CLASS_SECONDS}, {"modules", MAX_MODULES}, {"gpus", MAX_GPUS}});
    // Bounds the whole script. CLASS_SECONDS limits only each CIM query, and the WMI fallback has
    // no time-out of its own in the script, so this one has to cover it.
    request.timeout_seconds = INVENTORY_SECONDS;
    // One byte past what MAX_OUTPUT characters can take, so a longer output is seen as such.
    request.max_output_bytes = MAX_OUTPUT * 4 + 4;
    return request;
}

namespace {
// Registers the inventory script during static initialisation. The lambda builds the request when
// it is called, not at registration.
const platform::ScriptRegistration INVENTORY_REGISTRATION(INVENTORY_SCRIPT, [] { return std::vector{inventory_request()}; });
}  // namespace

// Accepts a string or a list of strings, which it joins with " · " while skipping other items.
// Anything else gives null, the same result as for a text that says nothing.
Json clean_text(const Json& value) {
    std::string joined;
    if (value.is_array()) {
        for (const auto& item : value) {
            if (!item.is_string()) continue;
            if (!joined.empty()) joined += " · ";
            joined += item.get<std::string>();
        }
    } else if (value.is_string()) {
        joined = value.get<std::string>();
    } else {
        return Json();
    }
    std::string cleaned = text::cut_characters(text::trim_space(text::drop_unprintable(joined)), MAX_TEXT);
    // Trimmed a second time because the cut at MAX_TEXT can fall right after a space.
    cleaned = text::trim_space(cleaned);
    const std::string folded = text::fold_case(cleaned);
    // Placeholder texts that firmware leaves in unfilled fields are treated as absent. Only the
    // entire text counts, whatever its case: "Default string" becomes null, while a longer name
    // containing those words is kept.
    if (folded.empty() || folded == "default string" || folded == "to be filled by o.e.m." || folded == "unknown") return Json();
    return cleaned;
}

// Merges the readings without touching the system. Either JSON argument may be null or incomplete,
// because all lookups go through member. Should something throw, the fields filled so far are
// still returned.
Json result_of(const Json& registry, const Json& inventory, std::optional<std::uint64_t> ram_total_bytes) {
    Json result = starting_result();
    try {
        if (ram_total_bytes) result["ram_total_bytes"] = *ram_total_bytes;
        static const Json NONE;
        const Json& inv = inventory.is_object() ? inventory : NONE;
        // Records whether the registry offered any usable text, even where the inventory's value
        // was preferred. It matters only for the source label below.
        bool registry_found = false;
        for (const char* key : {"manufacturer", "board", "bios_vendor", "version", "cpu", "system_model"}) {
            const Json from_inventory = clean_text(member(inv, key));
            const Json from_registry = clean_text(member(registry, key));
            if (!from_registry.is_null()) registry_found = true;
            // The inventory wins field by field, and the registry fills the gaps, so one result
            // can mix both. analyze_bios supplies no system_model from the registry, so for its
            // results that field depends on the inventory.
            result[key] = !from_inventory.is_null() ? from_inventory : from_registry;
        }
        for (const char* key : {"cpu_physical", "cpu_logical"}) result[key] = number_or_null(within(member(inv, key), 1, MAX_CORES));
        if (const Json& gpus = member(inv, "gpus"); gpus.is_array()) {
            // The limit counts the entries looked at, not the names kept, so a placeholder name
            // uses up one of the MAX_GPUS places.
            for (std::size_t i = 0; i < gpus.size() && i < MAX_GPUS; ++i) {
                if (Json name = clean_text(gpus[i]); !name.is_null()) result["gpus"].push_back(std::move(name));
            }
        }
        if (const Json& type = member(inv, "system_type"); jsonutil::is_whole(type)) {
            // These are PCSystemType values of Win32_ComputerSystem: 2 is a mobile computer and 1
            // a desktop. Other numbers stay "unknown" and do not trigger the notebook advice by
            // themselves.
            result["system_type"] = type == 2 ? "portable" : type == 1 ? "desktop" : "unknown";
        }
        if (const Json& memory = member(inv, "memory"); memory.is_array()) {
            std::size_t taken = 0;
            for (const auto& m : memory) {
                if (!m.is_object()) continue;
                // Counts objects even when module_row then rejects them, while items that are not
                // objects are passed over without counting.
                if (++taken > MAX_MODULES) break;
                if (Json r = module_row(m); !r.is_null()) result["memory"].push_back(std::move(r));
            }
        }
        // The registry is named as the source when the inventory gave neither board nor version,
        // the two fields that identify the firmware. An inventory that supplied only the processor
        // name does not change that.
        if (registry_found && clean_text(member(inv, "board")).is_null() && clean_text(member(inv, "version")).is_null()) {
            result["source"] = std::string(REGISTRY_SOURCE);
        }
        // Has to follow the merging above, because the advice is built from the fields of this
        // same object.
        result["checks"] = recommendations(result);
        // Manufacturer, board or version is enough. A known processor or memory alone leaves the
        // result unavailable, as it does not identify the BIOS.
        const bool available = !result["manufacturer"].is_null() || !result["board"].is_null() || !result["version"].is_null();
        result["available"] = available;
        result["message"] = std::string(available ? DONE : INCOMPLETE) + std::string(CAVEAT);
    } catch (const std::exception& e) {
        logger()->warn("Leitura da BIOS não concluída: {}", diagnosis::error_kind(e));
    }
    return result;
}

// The memory total and the inventory are each read under their own catch, so losing one still
// leaves a result built from the rest. Off Windows it returns before the registry or the script is
// used.
Json analyze_bios(platform::Platform& platform, WriterTracking& tracking) {
    Json result = starting_result();
    try {
        if (!platform.system_info().is_windows()) {
            result["message"] = std::string(WINDOWS_ONLY);
            return result;
        }
        Json registry = Json::object();
        // Stores a registry value under the report's key name. Only text types are taken; for an
        // absent value or another type the key is not created, and result_of sees null.
        const auto reg = [&](const char* key, const char* subkey, const char* name) {
            if (const auto v = winutil::reg_get(platform, subkey, name);
                v && (v->type == platform::RegType::sz || v->type == platform::RegType::expand_sz)) {
                registry[key] = v->text;
            }
        };
        reg("manufacturer", BIOS_KEY, "BaseBoardManufacturer");
        reg("board", BIOS_KEY, "BaseBoardProduct");
        reg("bios_vendor", BIOS_KEY, "BIOSVendor");
        reg("version", BIOS_KEY, "BIOSVersion");
        reg("cpu", CPU_KEY, "ProcessorNameString");

        std::optional<std::uint64_t> ram;
        try {
            // A total of zero is treated as unknown, so it is not shown as a real amount of
            // memory.
            if (const auto m = platform.metrics().memory(); m && m->total > 0) ram = m->total;
        } catch (const std::exception&) {
            // the total stays unknown
        }

        // Stays null unless the script succeeds, keeps within its length and returns a JSON
        // object. result_of then works from the registry alone.
        Json inventory;
        try {
            const auto r = winutil::run_script(platform, tracking, inventory_request());
            // The limit is in characters while the request's limit is in bytes, so accented text
            // is not rejected early for taking more bytes.
            const std::size_t length = text::characters(r.output);
            if (r.exit_code != 0 || length > MAX_OUTPUT) {
                logger()->warn("Inventário CIM/WMI falhou: código={}; tamanho={}.", r.exit_code, length);
            } else {
                // A byte order mark is not part of JSON and would make the parse fail.
                Json parsed = jsonutil::parse(text::strip_bom(r.output));
                if (parsed.is_object()) {
                    std::vector<std::string> missing;
                    for (const auto& name : list_member(parsed, "missing")) {
                        if (!name.is_string()) continue;
                        const auto n = name.get<std::string>();
                        // Only names from CLASSES reach the log, so other text in the script's
                        // output is not copied there.
                        if (std::find(std::begin(CLASSES), std::end(CLASSES), n) != std::end(CLASSES)) missing.push_back(n);
                    }
                    // Tests the list as received, so the warning is written even when none of its
                    // names was recognised.
                    if (!list_member(parsed, "missing").empty()) {
                        std::string names;
                        for (const auto& n : missing) names += (names.empty() ? "" : ",") + n;
                        logger()->warn("Inventário com classes não lidas: {}", names);
                    }
                    // An inventory with missing classes is still used; the fields of those classes
                    // are simply empty.
                    inventory = std::move(parsed);
                }
            }
        } catch (const std::exception& e) {
            logger()->warn("Inventário CIM/WMI indisponível: {}.", diagnosis::error_kind(e));
        }
        return result_of(registry, inventory, ram);
    } catch (const std::exception& e) {
        logger()->warn("Leitura da BIOS não concluída: {}", diagnosis::error_kind(e));
    }
    return result;
}

// Builds the rows in a fixed order: manual, notebook, memory, graphics, processor. Without a board
// name it returns a single row on identifying it, since the other advice refers to the board's
// manual.
Json recommendations(const Json& result) {
    Json rows = Json::array();
    const Json board = member(result, "board");
    if (!board.is_string()) {
        rows.push_back(row("Primeiro, identificar sua placa-mãe",
                           "Não há modelo suficiente para escolher ajustes. Abra Informações do Sistema (msinfo32), confira "
                           "Produto da placa-base ou consulte o manual do PC. Analise novamente após confirmar o modelo."));
        return rows;
    }
    const std::string board_name = board.get<std::string>();
    const Json maker = member(result, "manufacturer");
    rows.push_back(row("Manual específico: " + board_name,
                       "Procure " + board_name + " no suporte oficial de " +
                           (maker.is_string() ? maker.get<std::string>() : std::string("fabricante")) +
                           ". Confira a revisão da placa e use o manual dessa versão. Os caminhos dos menus variam."));
    // Rests on system_type alone. personalized_opportunities also looks at the battery, so the two
    // can judge the same machine differently.
    const bool portable = member(result, "system_type") == "portable";
    if (portable) {
        rows.push_back(row("Notebook: respeitar os limites do fabricante",
                           "Este equipamento foi identificado como portátil. Use somente opções oferecidas oficialmente no "
                           "seu modelo. Se XMP/EXPO ou ReBAR não aparecerem, mantenha o padrão; não desbloqueie menus nem "
                           "instale BIOS modificada."));
    }
    const Json& memory = list_member(result, "memory");
    // A portable with known modules gets no memory row at all, while a machine without module data
    // gets the "insufficient" row below, portable or not.
    if (!memory.empty() && !portable) {
        const std::string cpu = folded_text(member(result, "cpu"));
        const auto has_type = [&](std::uint64_t t) {
            return std::any_of(memory.begin(), memory.end(),
                               [&](const Json& m) { return diagnosis::whole_up_to(member(m, "memory_type")) == t; });
        };
        // The general phrase stays for an unrecognised processor or memory type. An Intel
        // processor with type 26 or 34 gets the XMP wording; with AMD, type 34 is tested before
        // 26, so a mixed list gets the EXPO wording.
        std::string phrase = "perfil de memória compatível com CPU, placa e kit";
        if (cpu.find("intel") != std::string::npos && (has_type(DDR4) || has_type(DDR5))) {
            phrase = "XMP para sua memória DDR4/DDR5";
        } else if (cpu.find("amd") != std::string::npos && has_type(DDR5)) {
            phrase = "EXPO ou XMP, se a plataforma e o kit DDR5 suportarem";
        } else if (cpu.find("amd") != std::string::npos && has_type(DDR4)) {
            phrase = "perfil XMP compatível com a placa para o kit DDR4";
        }
        // The set removes repeats and sorts: modules at 3200, 2666 and 3200 are shown as "2666,
        // 3200". Null speeds are skipped, and if none remains the sentence is left out.
        std::set<std::uint64_t> speeds;
        for (const auto& m : memory) {
            if (const auto s = diagnosis::whole_up_to(member(m, "configured_mhz"))) speeds.insert(*s);
        }
        std::string reading;
        if (!speeds.empty()) {
            std::string joined;
            for (const auto s : speeds) joined += (joined.empty() ? "" : ", ") + std::to_string(s);
            reading = " O Windows reportou " + joined + " na velocidade configurada.";
        }
        rows.push_back(row("Memória: conferir " + phrase,
                           "Compare o kit com a lista de compatibilidade da placa e sua velocidade nominal." + reading +
                               " Se houver suporte confirmado, avalie o perfil pronto do kit; não digite tensão ou timings. "
                               "É overclock: pode causar instabilidade. Guarde o original. A leitura não confirma perfil ativo."));
    } else if (memory.empty()) {
        rows.push_back(row("Memória: informação insuficiente",
                           "A capacidade total não identifica o kit nem seus perfis. Confira o modelo da memória no manual ou "
                           "na nota de compra antes de decidir sobre XMP/EXPO; mantenha a configuração atual enquanto faltar "
                           "essa informação."));
    }
    const Json& gpus = list_member(result, "gpus");
    if (gpus.empty()) {
        rows.push_back(row("GPU: identificar antes de recomendar",
                           "A GPU não foi informada nesta leitura. Consulte Adaptadores de vídeo no Gerenciador de "
                           "Dispositivos. Sem o modelo, não há base para recomendar ReBAR/SAM."));
    } else if (!integrated_only(gpus)) {
        std::string names;
        for (const auto& g : gpus) {
            if (!g.is_string()) continue;
            names += (names.empty() ? "" : " · ") + g.get<std::string>();
        }
        rows.push_back(row("GPU: verificar ReBAR / SAM",
                           "Detectado: " + names +
                               ". Confira suporte conjunto de GPU, CPU, placa, BIOS e driver antes de seguir o guia de "
                               "ReBAR/SAM. Não troque CSM/Legacy/UEFI por tentativa: o Windows pode deixar de iniciar. "
                               "Confira a ativação no painel do driver."));
    }
    // This row follows for any known board, whatever was read about memory or graphics, with a
    // neutral phrase when the processor has no name.
    const Json cpu = member(result, "cpu");
    rows.push_back(row("CPU e energia: manter valores automáticos",
                       "Para " + (cpu.is_string() ? cpu.get<std::string>() : std::string("a CPU ainda não identificada")) +
                           ", não há medição de temperatura ou estabilidade nesta análise. Mantenha tensões, limites de "
                           "potência e C-States no padrão. Não recomendamos desligá-los apenas para tentar ganhar FPS. Mude "
                           "uma opção por vez e compare o mesmo jogo antes/depois; a restauração do Velqora não recupera a "
                           "BIOS."));
    return rows;
}

// Chooses short suggestions from the finished result plus two other readings, either of which may
// be null. Without a board name only the identification row is returned.
Json personalized_opportunities(const Json& result, const Json& hardware, const Json& system) {
    Json rows = Json::array();
    if (!member(result, "board").is_string()) {
        rows.push_back(opportunity("Identificar o equipamento",
                                   "Precisamos do modelo da placa ou do notebook para orientar opções compatíveis.",
                                   "Identificação pendente"));
        return rows;
    }
    // A battery counts as well, so a notebook whose system type was not read is still treated as
    // portable. The value must be exactly true.
    const bool portable =
        member(result, "system_type") == "portable" || jsonutil::is_exactly_true(member(system, "has_battery"));
    if (portable) {
        rows.push_back(opportunity("Perfil térmico do notebook",
                                   "Confira o modo de desempenho oferecido pelo fabricante, usando a tomada e ventilação "
                                   "livre. Calor e ruído podem aumentar.",
                                   "Perfil do fabricante"));
    }
    // Uses the adapters of the other hardware reading only when this result has none; the two
    // lists are not combined. The memory total below falls back the same way.
    const Json& adapters = !list_member(result, "gpus").empty() ? list_member(result, "gpus") : list_member(hardware, "gpus");
    auto total = diagnosis::whole_up_to(member(result, "ram_total_bytes"));
    if (!total) total = diagnosis::whole_up_to(member(hardware, "ram_total"));
    // Zero means unknown and must not look like a small machine. SMALL_MEMORY itself still counts
    // as small.
    if (total && *total > 0 && *total <= SMALL_MEMORY) {
        rows.push_back(opportunity("Memória para jogos e multitarefa",
                                   std::string(integrated_only(adapters) ? "A GPU integrada também compartilha a RAM. " : "") +
                                       "A capacidade está próxima de 8 GB ou abaixo. Podemos conferir possibilidade de "
                                       "expansão no manual; aumentar a reserva de vídeo na BIOS não cria RAM.",
                                   "Hardware · fora da BIOS"));
    }
    const Json& memory = list_member(result, "memory");
    // One module is enough, and both of its speeds must be known: 2133 configured against 3200
    // reported counts, equal speeds do not.
    const bool slower = std::any_of(memory.begin(), memory.end(), [](const Json& m) {
        const auto configured = diagnosis::whole_up_to(member(m, "configured_mhz"));
        const auto reported = diagnosis::whole_up_to(member(m, "reported_mhz"));
        return configured && reported && *configured > 0 && *configured < *reported;
    });
    // The two memory rows exclude each other. The speed row also applies to portables, while the
    // profile row requires a machine not seen as portable and a DDR4 or DDR5 module.
    if (slower) {
        rows.push_back(opportunity("Conferir a velocidade da RAM",
                                   "O inventário informa velocidade configurada abaixo da reportada em pelo menos um módulo. "
                                   "O limite pode ser da CPU ou da placa; isso não prova que um perfil está desativado."));
    } else if (!memory.empty() && !portable && any_ddr(memory)) {
        rows.push_back(opportunity("Perfis de memória compatíveis",
                                   "Podemos verificar XMP/EXPO, se CPU, placa e kit suportarem. A leitura do Windows não "
                                   "confirma suporte nem ativação; perfis podem causar instabilidade."));
    }
    // One suitable adapter suffices, so integrated graphics next to an RTX 3060 still gives the
    // row. Portables are left out whatever their card.
    const bool rebar = !portable && std::any_of(adapters.begin(), adapters.end(),
                                                [](const Json& g) { return rebar_candidate(folded_text(g)); });
    if (rebar) {
        rows.push_back(opportunity("Suporte a ReBAR / SAM",
                                   "Podemos conferir o conjunto CPU, placa, BIOS, GPU e driver. O benefício varia por jogo; "
                                   "nenhuma configuração de boot será alterada por tentativa."));
    }
    // Only an explicit false produces the row; a missing or null value says nothing about the
    // power source.
    if (const Json& plugged = member(system, "plugged"); plugged.is_boolean() && !plugged.get<bool>()) {
        rows.push_back(opportunity("Alimentação para medir desempenho",
                                   "O último diagnóstico indicou uso de bateria. Compare na tomada antes de atribuir quedas "
                                   "de desempenho à BIOS.",
                                   "Diagnóstico do Windows"));
    }
    // Guarantees at least one row, so the caller has something to show when no condition applied.
    if (rows.empty()) {
        rows.push_back(opportunity("Conferir opções do seu modelo",
                                   "Avaliamos os recursos documentados da placa e a configuração atual antes de propor "
                                   "mudanças. O inventário sozinho não identifica um ajuste incorreto."));
    }
    // Cuts from the end, so the order of the blocks above decides what survives: a row added later
    // is dropped first.
    if (rows.size() > MAX_OPPORTUNITIES) rows.erase(rows.begin() + MAX_OPPORTUNITIES, rows.end());
    return rows;
}

// An empty list has to be refused explicitly, because all_of is true for one and unknown graphics
// would pass as integrated. A single item that is not text, or not an integrated name, makes the
// answer false.
bool integrated_only(const Json& names) {
    if (!names.is_array() || names.empty()) return false;
    return std::all_of(names.begin(), names.end(),
                       [](const Json& n) { return n.is_string() && integrated_name(text::fold_ascii(n.get<std::string>())); });
}

}  // namespace velqora::services::bios_analysis
