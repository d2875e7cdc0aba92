/*
 * Reads and changes machine-wide Windows settings (registry values, the disabledynamictick boot
 * option, page files and hibernation) described as JSON snapshots. Without a guiding snapshot,
 * read discovers the devices, network interface or boot entry concerned through helpers and
 * console tools; with one, it looks again at the objects that snapshot names. From the snapshot
 * found, goal derives the wanted one, and write moves the machine between two snapshots: it
 * validates both, confirms that the machine still equals the first, applies the change and reads
 * the result back. Snapshots pass through valid before their members are used, which is why later
 * code dereferences them without further checks.
 */
#include "velqora/services/tuning/machine_experiments.hpp"

#include <algorithm>
#include <cctype>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::machine_experiments {

namespace {

auto logger() { return logging::get("velqora.experiments"); }

// These sentences are what AdjustmentError carries, so the text tells which condition stopped the
// operation. HIBERNATION_SIZE and RESULT_UNCONFIRMED can arise only after a step of write has
// already run, whereas INVALID_TRANSITION, NIC_CHANGED and CHANGED_OUTSIDE are thrown before one
// starts.
constexpr const char* NOT_WINDOWS = "Disponível somente no Windows.";
constexpr const char* PS_FAILED = "O Windows não confirmou a leitura ou escrita; confira Restauração.";
constexpr const char* PS_UNRECOGNISED = "Resposta do Windows não reconhecida.";
constexpr const char* UNKNOWN_REGISTRY_TYPE = "Tipo de Registro desconhecido; preservado.";
constexpr const char* AFFINITY_CPUS = "Afinidade exige Windows x64 e 4 a 64 processadores lógicos.";
constexpr const char* AFFINITY_GROUPS = "Há múltiplos grupos de CPU; máscara de grupo único não será aplicada.";
constexpr const char* DISPLAYS_UNCONFIRMED = "Dispositivos PCI de vídeo não confirmados.";
constexpr const char* NIC_MSI_UNCONFIRMED = "Suporte MSI/MSI-X da NIC PCI não confirmado.";
constexpr const char* BCD_INACCESSIBLE = "BCD inacessível; não será contornada a proteção do Windows.";
constexpr const char* BOOT_UNCONFIRMED = "Identidade da inicialização não confirmada.";
constexpr const char* BOOT_CHANGED = "Carregador do Windows mudou; entrada de boot externa preservada.";
constexpr const char* BCD_UNRECOGNISED = "Valor BCD não reconhecido; preservado.";
constexpr const char* PAGEFILE_UNRECOGNISED = "Paginação personalizada não reconhecida; preservada.";
constexpr const char* HIBERNATION_UNCONFIRMED = "Estado da hibernação não confirmado.";
constexpr const char* AMD_DRIVER_UNCONFIRMED = "Driver AMD de vídeo não confirmado.";
constexpr const char* ULPS_CUSTOM = "ULPS personalizado; preservado.";
constexpr const char* ULPS_MISSING = "Controle ULPS não exposto por este driver AMD.";
constexpr const char* GPU_MSI_UNSUPPORTED = "GPU sem suporte MSI/MSI-X confirmado pelo dispositivo.";
constexpr const char* ONE_INTERFACE_UNCONFIRMED = "Uma única interface ativa com rota padrão não foi confirmada.";
constexpr const char* NETWORK_IDENTITY_INVALID = "Identidade de rede inválida.";
constexpr const char* NIC_MSI_MISSING = "O driver da NIC não expõe MSISupported existente; não será criado.";
constexpr const char* DEVICE_UNKNOWN = "Configuração de dispositivo desconhecida; preservada.";
constexpr const char* INVALID_TRANSITION = "Transição de experimento inválida.";
constexpr const char* NIC_CHANGED = "A NIC de destino mudou; operação recusada.";
constexpr const char* CHANGED_OUTSIDE = "Estado mudou fora do Velqora; preservado.";
constexpr const char* BCD_UNCHANGED =
    "BCD não alterado ou não confirmado; não desative proteções para forçar este ajuste.";
constexpr const char* HIBERNATION_REFUSED = "Windows não confirmou a mudança da hibernação.";
constexpr const char* HIBERNATION_SIZE = "Tamanho ou tipo da hibernação ainda não restaurado; original registrado.";
constexpr const char* RESULT_UNCONFIRMED = "Resultado não confirmado; original preservado em Restauração.";

// Registry value names from here to HIBER_FILE_SIZE. allowed_item compares them exactly, so a
// snapshot must use this spelling although the registry itself ignores case.
constexpr const char* MSI_NAME = "MSISupported";
constexpr const char* ULPS_NAME = "EnableUlps";
constexpr const char* DEVICE_POLICY = "DevicePolicy";
constexpr const char* ASSIGNMENT = "AssignmentSetOverride";
constexpr const char* ACK_FREQUENCY = "TcpAckFrequency";
constexpr const char* NO_DELAY = "TCPNoDelay";
constexpr const char* HIBERNATE_ENABLED = "HibernateEnabled";
constexpr const char* HIBER_FILE_TYPE = "HiberFileType";
constexpr const char* HIBER_FILE_SIZE = "HiberFileSizePercent";
// Used both as the argument given to bcdedit and as the word looked for in its output, where case
// is ignored.
constexpr const char* DYNAMIC_TICK = "disabledynamictick";
// Upper bound for the whole numbers accepted in snapshots and helper answers; it is what makes the
// cast to 32 bits in reg_write lossless.
constexpr std::uint64_t DWORD_MAX = 0xFFFFFFFFull;
// The PCI vendor id of AMD's display adapters.
constexpr std::string_view AMD_PREFIX = "PCI\\VEN_1002&";

// ---- the helpers' texts ----

// Every PCI display controller with its interrupt support; a controller whose property cannot be
// read counts as supporting nothing.
constexpr const char* DISPLAY_CONTROLLERS_TEXT = R"ps(try {
    $controllers = @(CimCmdlets\Get-CimInstance -ClassName Win32_VideoController |
        Microsoft.PowerShell.Core\Where-Object { ([string]$_.PNPDeviceID).StartsWith('PCI\', [StringComparison]::OrdinalIgnoreCase) } |
        Microsoft.PowerShell.Core\ForEach-Object {
            $id = [string]$_.PNPDeviceID
            $interrupts = 0
            try {
                $property = PnpDevice\Get-PnpDeviceProperty -InstanceId $id -KeyName 'DEVPKEY_PciDevice_InterruptSupport'
                if ($null -ne $property.Data) { $interrupts = [uint32]$property.Data }
            } catch {
                $interrupts = 0
            }
            [ordered]@{ id = $id; interrupts = $interrupts }
        })
    Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $controllers -Compress
    exit 0
} catch {
    exit 20
}
)ps";

// The one PCI network adapter named by its device id, or behind the one active IPv4 default
// route; any other count ends the helper with a failure.
constexpr const char* NETWORK_ADAPTER_TEXT = R"ps($request = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
try {
    if ($null -ne $request.device) {
        $adapters = @(CimCmdlets\Get-CimInstance -ClassName Win32_NetworkAdapter |
            Microsoft.PowerShell.Core\Where-Object { [string]$_.PNPDeviceID -ceq [string]$request.device })
    } else {
        $routes = @(NetTCPIP\Get-NetIPConfiguration |
            Microsoft.PowerShell.Core\Where-Object { $null -ne $_.IPv4DefaultGateway -and [string]$_.NetAdapter.Status -eq 'Up' })
        if ($routes.Count -ne 1) { exit 20 }
        $guid = ([string]$routes[0].NetAdapter.InterfaceGuid).Trim('{', '}')
        $adapters = @(CimCmdlets\Get-CimInstance -ClassName Win32_NetworkAdapter |
            Microsoft.PowerShell.Core\Where-Object { ([string]$_.GUID).Trim('{', '}') -eq $guid })
    }
    $pci = @($adapters | Microsoft.PowerShell.Core\Where-Object { ([string]$_.PNPDeviceID).StartsWith('PCI\', [StringComparison]::OrdinalIgnoreCase) })
    if ($pci.Count -ne 1) { exit 20 }
    $id = [string]$pci[0].PNPDeviceID
    $property = PnpDevice\Get-PnpDeviceProperty -InstanceId $id -KeyName 'DEVPKEY_PciDevice_InterruptSupport'
    if ($null -eq $property.Data) { exit 20 }
    Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject @([ordered]@{ id = $id; interrupts = [uint32]$property.Data }) -Compress
    exit 0
} catch {
    exit 20
}
)ps";

// The interface GUIDs of the IPv4 default routes whose adapter is up.
constexpr const char* ACTIVE_INTERFACES_TEXT = R"ps(try {
    $guids = @(NetTCPIP\Get-NetIPConfiguration |
        Microsoft.PowerShell.Core\Where-Object { $null -ne $_.IPv4DefaultGateway -and [string]$_.NetAdapter.Status -eq 'Up' } |
        Microsoft.PowerShell.Core\ForEach-Object { [string]$_.NetAdapter.InterfaceGuid })
    Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $guids -Compress
    exit 0
} catch {
    exit 20
}
)ps";

// Automatic management, or every page file with its sizes in megabytes. Without System.Array's
// type data, Windows PowerShell 5.1 writes the nested list as a list, not as {"value", "Count"}.
constexpr const char* PAGE_FILES_TEXT = R"ps(Microsoft.PowerShell.Utility\Remove-TypeData System.Array -ErrorAction SilentlyContinue
try {
    $system = CimCmdlets\Get-CimInstance -ClassName Win32_ComputerSystem
    $automatic = [bool]$system.AutomaticManagedPagefile
    $entries = @()
    if (-not $automatic) {
        $entries = @(CimCmdlets\Get-CimInstance -ClassName Win32_PageFileSetting |
            Microsoft.PowerShell.Core\ForEach-Object {
                [ordered]@{ name = [string]$_.Name; initial = [uint32]$_.InitialSize; maximum = [uint32]$_.MaximumSize }
            })
    }
    Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject ([ordered]@{ automatic = $automatic; entries = $entries }) -Compress -Depth 4
    exit 0
} catch {
    exit 20
}
)ps";

// Sets automatic management and, without it, replaces every page file by the target's. Removing
// the page files and creating new ones is not one step: when anything fails on the way, the
// layout read first is put back (automatic management, then exactly the page files listed then,
// which also drops any the failed attempt had created) before the helper ends with a failure, so
// the machine is never left with some or none of its page files.
constexpr const char* PAGE_FILES_WRITE_TEXT = R"ps($target = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
try {
    $system = CimCmdlets\Get-CimInstance -ClassName Win32_ComputerSystem
    $wasAutomatic = [bool]$system.AutomaticManagedPagefile
    $previous = @(CimCmdlets\Get-CimInstance -ClassName Win32_PageFileSetting |
        Microsoft.PowerShell.Core\ForEach-Object {
            @{ Name = [string]$_.Name; InitialSize = [uint32]$_.InitialSize; MaximumSize = [uint32]$_.MaximumSize }
        })
} catch {
    exit 20
}
try {
    CimCmdlets\Set-CimInstance -InputObject $system -Property @{ AutomaticManagedPagefile = [bool]$target.automatic }
    if (-not $target.automatic) {
        CimCmdlets\Get-CimInstance -ClassName Win32_PageFileSetting | CimCmdlets\Remove-CimInstance
        foreach ($entry in @($target.entries)) {
            $null = CimCmdlets\New-CimInstance -ClassName Win32_PageFileSetting -Property @{ Name = [string]$entry.name; InitialSize = [uint32]$entry.initial; MaximumSize = [uint32]$entry.maximum }
        }
    }
    Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $true -Compress
    exit 0
} catch {
    try {
        $system = CimCmdlets\Get-CimInstance -ClassName Win32_ComputerSystem
        CimCmdlets\Set-CimInstance -InputObject $system -Property @{ AutomaticManagedPagefile = $wasAutomatic }
        CimCmdlets\Get-CimInstance -ClassName Win32_PageFileSetting | CimCmdlets\Remove-CimInstance
        foreach ($entry in $previous) {
            $null = CimCmdlets\New-CimInstance -ClassName Win32_PageFileSetting -Property $entry
        }
    } catch {
        exit 20
    }
    exit 20
}
)ps";

// ---- text forms ----

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Lower-case letters are accepted too, so device ids pass in whatever case they are reported.
bool is_upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool iequals(std::string_view a, std::string_view b) { return text::equal_fold_ascii(a, b); }
// The size test comes first so that a text shorter than the prefix gives false instead of being
// compared with a truncated piece.
bool istarts(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}
// Without the size test the subtraction would wrap around for a text shorter than the suffix.
bool iends(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

// Accepts exactly the form {8-4-4-4-12}: 36 characters plus two braces make 38, which puts the
// dashes at indexes 9, 14, 19 and 24. Hex digits may be in either case, so two spellings of one
// GUID must be compared with iequals.
bool is_braced_guid(std::string_view s) {
    if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

// Accepts PCI\VEN_<hardware part>\<instance part>, with both parts non-empty. Ids end up inside
// registry paths, so the characters are limited to a fixed set, and a further backslash, a space
// or a quote is refused.
bool is_pci_id(std::string_view s) {
    if (!istarts(s, "PCI\\VEN_")) return false;
    // The prefix just matched is 8 characters long; what remains starts right after the underscore
    // of VEN_.
    s.remove_prefix(8);
    const std::size_t slash = s.find('\\');
    // Refuses an empty hardware part, a missing separator and a separator with nothing behind it,
    // in that order.
    if (slash == 0 || slash == std::string_view::npos || slash + 1 >= s.size()) return false;
    for (char c : s.substr(0, slash)) {
        if (!is_upper_or_digit(c) && c != '_' && c != '&') return false;
    }
    // The instance part may also hold a dot or a dash. The backslash is not in the set, so the id
    // cannot reach a deeper registry key.
    for (char c : s.substr(slash + 1)) {
        if (!is_upper_or_digit(c) && c != '_' && c != '&' && c != '.' && c != '-') return false;
    }
    return true;
}

namespace {

// The device id of a path of the form ENUM_PREFIX <PCI id> <suffix>.
std::optional<std::string> device_of(std::string_view path, std::string_view suffix) {
    const std::string_view prefix = ENUM_PREFIX;
    // The length test requires at least one character between prefix and suffix. It also keeps the
    // subtraction below from wrapping when the two would overlap in a short path.
    if (!istarts(path, prefix) || !iends(path, suffix) || path.size() <= prefix.size() + suffix.size()) {
        return std::nullopt;
    }
    const std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (!is_pci_id(id)) return std::nullopt;
    return std::string(id);
}

// A drive letter, ":\" and pagefile.sys, in any case.
bool is_page_file_name(std::string_view s) {
    // One drive letter, two characters for the colon and backslash, and 12 for pagefile.sys make
    // 15, so a page file inside a folder is refused by its length alone.
    if (s.size() != 15) return false;
    const char d = s[0];
    return ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) && s.substr(1, 2) == ":\\" && iequals(s.substr(3), "pagefile.sys");
}

// One to eight bytes written as pairs of lower-case digits. Upper case is refused because hex_of
// writes lower case and snapshots are compared as text: "C0" and "c0" would count as a change.
bool is_binary_text(std::string_view s) {
    if (s.size() < 2 || s.size() > 16 || s.size() % 2 != 0) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Gives nothing for a negative number, a fraction, a boolean, a string or null, so true is never
// taken for 1. Signed and unsigned storage both count, since literals such as the 1 set by goal
// are signed while registry readings are unsigned.
std::optional<std::uint64_t> whole_of(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}
bool whole_between(const Json& v, std::uint64_t low, std::uint64_t high) {
    const auto w = whole_of(v);
    return w && *w >= low && *w <= high;
}
// Null stands for a registry value that does not exist, which is a legitimate original state to
// restore.
bool null_or_between(const Json& v, std::uint64_t low, std::uint64_t high) {
    return v.is_null() || whole_between(v, low, high);
}

// Equal size plus the presence of each name means there are no extra members, provided that the
// names passed in are distinct. A non-object gives false.
bool exact_members(const Json& o, std::initializer_list<const char*> names) {
    if (!o.is_object() || o.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](const char* n) { return o.contains(n); });
}

// Has to succeed before text_of is used on the same member, because text_of does not check
// presence or type.
bool string_member(const Json& o, const char* name) { return o.contains(name) && o[name].is_string(); }
// Returns a reference into the JSON object, so the object must outlive its use.
const std::string& text_of(const Json& o, const char* name) { return o[name].get_ref<const std::string&>(); }

// True for the keys whose snapshot has the {items, cpus} form. The other two have their own forms:
// {automatic, entries} for pagefile and {boot, value} for dynamic_tick.
bool item_key(std::string_view key) { return owns(key) && key != "pagefile" && key != "dynamic_tick"; }

// Builds the four-member form that allowed_item demands; a null value records that the registry
// value was absent.
Json item(std::string path, std::string name, std::string kind, Json value) {
    return Json{{"path", std::move(path)}, {"name", std::move(name)}, {"kind", std::move(kind)}, {"value", std::move(value)}};
}

// The (path, name, kind) of every item, in order, paths compared as the registry compares them.
std::vector<std::string> identities(const Json& snapshot) {
    std::vector<std::string> out;
    for (const auto& i : snapshot["items"]) {
        out.push_back(text::fold_ascii(text_of(i, "path")) + '\n' + text::fold_ascii(text_of(i, "name")) +
                      '\n' + text_of(i, "kind"));
    }
    return out;
}

// Rules that concern the items as a set, after allowed_item has accepted them one by one. The cpus
// member must be 4 to 64 for interrupt affinity and 0 for the other keys, so a count cannot be
// attached where it has no meaning.
bool key_rule(std::string_view key, const Json& snapshot) {
    const Json& items = snapshot["items"];
    const auto cpus = whole_of(snapshot["cpus"]).value_or(0);
    if (key == "gpu_interrupt_affinity") {
        // The same range as in check. The lower bound also keeps the shift in affinity_mask valid,
        // which subtracts 2 from the count.
        if (cpus < 4 || cpus > 64) return false;
        // Under every path exactly the two names.
        for (const auto& i : items) {
            // Counting the items that share a path, ignoring case, catches both a missing partner
            // and a repeated name. A device with DevicePolicy but no AssignmentSetOverride gives 1
            // and 0 and is refused, so the pair is recorded and restored together.
            std::size_t policies = 0, assignments = 0;
            for (const auto& other : items) {
                if (!iequals(text_of(other, "path"), text_of(i, "path"))) continue;
                if (text_of(other, "name") == DEVICE_POLICY) ++policies;
                if (text_of(other, "name") == ASSIGNMENT) ++assignments;
            }
            if (policies != 1 || assignments != 1) return false;
            if (text_of(i, "name") == DEVICE_POLICY && !null_or_between(i["value"], 0, 5)) return false;
        }
        return true;
    }
    if (cpus != 0) return false;
    if (key == "hibernation") {
        // Three items, with each of the three names found below, leave no room for a repeated or
        // foreign one.
        if (items.size() != 3) return false;
        for (const char* name : {HIBERNATE_ENABLED, HIBER_FILE_TYPE, HIBER_FILE_SIZE}) {
            const auto it = std::find_if(items.begin(), items.end(), [&](const Json& i) { return text_of(i, "name") == name; });
            if (it == items.end()) return false;
            const Json& v = (*it)["value"];
            // HibernateEnabled may not be null, because write derives "on" or "off" from it. The
            // other two may be absent.
            if (name == std::string_view(HIBERNATE_ENABLED) && !whole_between(v, 0, 1)) return false;
            if (name == std::string_view(HIBER_FILE_TYPE) && !(v.is_null() || whole_between(v, 1, 2))) return false;
            if (name == std::string_view(HIBER_FILE_SIZE) && !null_or_between(v, 0, 100)) return false;
        }
        return true;
    }
    if (key == "nagle") {
        // Both values must belong to one interface; a snapshot mixing two interfaces is refused.
        if (items.size() != 2 || !iequals(text_of(items[0], "path"), text_of(items[1], "path"))) return false;
        // Each flag turns true only when its name occurs with an accepted value. With exactly two
        // items, both being true means that each name occurs once.
        bool ack = false, delay = false;
        for (const auto& i : items) {
            if (text_of(i, "name") == ACK_FREQUENCY) {
                ack = null_or_between(i["value"], 0, 255);
            } else if (text_of(i, "name") == NO_DELAY) {
                delay = null_or_between(i["value"], 0, 1);
            }
        }
        return ack && delay;
    }
    // gpu_msi, nic_msi, amd_ulps
    return std::all_of(items.begin(), items.end(), [](const Json& i) { return null_or_between(i["value"], 0, 1); });
}

// High digit first, bytes in stored order: the bytes c0 00 become "c000". This is the text form of
// REG_BINARY data in snapshots.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

// The inverse of hex_of. It does not check its input: is_binary_text must have accepted the text,
// since another character would give a meaningless byte and a last unpaired digit is ignored.
std::vector<std::uint8_t> bytes_of(std::string_view hex) {
    const auto digit = [](char c) { return c <= '9' ? c - '0' : (c >= 'a' ? c - 'a' : c - 'A') + 10; };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    }
    return out;
}

// The bcdedit value of disabledynamictick, in either display language and any case.
std::optional<Json> dynamic_tick_value(std::string_view token) {
    const std::string folded = text::fold_case(token);
    if (folded == "yes" || folded == "sim") return Json(true);
    if (folded == "no" || folded == "nao" || folded == "n\xc3\xa3o") return Json(false);
    return std::nullopt;
}

// Splits at runs of white space and yields no empty words. The carriage return of a Windows line
// ending counts as white space, so it does not stick to the last word of a line.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

platform::ScriptRequest request_of(const char* name, const char* text, Json data = Json()) {
    return platform::script_request(name, text, std::move(data));
}

}  // namespace

// KEYS is the complete list of keys handled here; read and valid refuse a key outside it before
// doing anything else.
bool owns(std::string_view key) { return std::find(KEYS.begin(), KEYS.end(), key) != KEYS.end(); }

// Either of the two bits in the mask 6 is enough: a reported 1 gives 0 and false, while 3 gives 2
// and true. A controller whose property could not be read is reported as 0 and so counts as
// unsupported.
bool supports_msi(const Device& device) { return (device.interrupts & 6u) != 0; }

// Selects the two highest-numbered logical processors and writes the mask as eight bytes, lowest
// byte first. For 8 processors, 3 << 6 is 0xC0 and the text is "c000000000000000"; for 64, the top
// two bits are set. The count must be between 2 and 64, which goal ensures by calling valid
// beforehand.
std::string affinity_mask(unsigned cpus) {
    const std::uint64_t mask = std::uint64_t{3} << (cpus - 2);
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(mask >> (8 * i)));
    return hex_of(bytes);
}

// ---- helpers ----

platform::ScriptRequest display_controllers_request() {
    return request_of(DISPLAY_CONTROLLERS_SCRIPT, DISPLAY_CONTROLLERS_TEXT);
}
// Without a device the member is sent as null, which makes the helper look for the adapter behind
// the default route; with one, the helper matches that id exactly, including case.
platform::ScriptRequest network_adapter_request(const std::optional<std::string>& device) {
    return request_of(NETWORK_ADAPTER_SCRIPT, NETWORK_ADAPTER_TEXT, Json{{"device", device ? Json(*device) : Json()}});
}
platform::ScriptRequest active_interfaces_request() { return request_of(ACTIVE_INTERFACES_SCRIPT, ACTIVE_INTERFACES_TEXT); }
platform::ScriptRequest page_files_request() { return request_of(PAGE_FILES_SCRIPT, PAGE_FILES_TEXT); }
// The target snapshot itself is the helper's data, so its member names (automatic, entries, name,
// initial, maximum) must agree with those the script reads.
platform::ScriptRequest page_files_write_request(const Json& target) {
    return request_of(PAGE_FILES_WRITE_SCRIPT, PAGE_FILES_WRITE_TEXT, target);
}

namespace {

const platform::ScriptRegistration DISPLAY_CONTROLLERS_REGISTRATION(DISPLAY_CONTROLLERS_SCRIPT, [] {
    return std::vector{display_controllers_request()};
});
const platform::ScriptRegistration NETWORK_ADAPTER_REGISTRATION(NETWORK_ADAPTER_SCRIPT, [] {
    // Two requests, because the data literal takes two forms: a null device and a device id.
    return std::vector{network_adapter_request(std::nullopt),
                       network_adapter_request(std::string("PCI\\VEN_10EC&DEV_8125&SUBSYS_86771043&REV_05\\01000000684CE00000"))};
});
const platform::ScriptRegistration ACTIVE_INTERFACES_REGISTRATION(ACTIVE_INTERFACES_SCRIPT, [] {
    return std::vector{active_interfaces_request()};
});
const platform::ScriptRegistration PAGE_FILES_REGISTRATION(PAGE_FILES_SCRIPT, [] { return std::vector{page_files_request()}; });
const platform::ScriptRegistration PAGE_FILES_WRITE_REGISTRATION(PAGE_FILES_WRITE_SCRIPT, [] {
    // Covers both branches of the script: automatic management with no entries, and a fixed page
    // file.
    return std::vector{page_files_write_request(Json{{"automatic", true}, {"entries", Json::array()}}),
                       page_files_write_request(Json{
                           {"automatic", false},
                           {"entries", Json::array({Json{{"name", "C:\\pagefile.sys"}, {"initial", 16384}, {"maximum", 16384}}})}})};
});

}  // namespace

// Runs one helper and returns the JSON value it printed. A non-zero exit code, such as the 20 with
// which the scripts end on failure, and output that is not JSON become different errors; the form
// of the answer is left for the caller to check.
Json ps(platform::Platform& platform, WriterTracking& tracking, platform::ScriptRequest request, double timeout_seconds) {
    if (!platform.system_info().is_windows()) throw AdjustmentError(NOT_WINDOWS);
    request.timeout_seconds = timeout_seconds;
    // The exit code is looked at before the output, so text printed by a helper that failed is
    // never parsed.
    const winutil::CommandResult r = winutil::run_script(platform, tracking, request);
    if (r.exit_code != 0) {
        logger()->warn("Auxiliar {} terminou com o código {}.", request.name, r.exit_code);
        throw AdjustmentError(PS_FAILED);
    }
    try {
        // A byte-order mark in front of the output would otherwise make the parser reject a good
        // answer.
        return jsonutil::parse(text::strip_bom(r.output));
    } catch (const jsonutil::ParseError& e) {
        // Only the kind of parse error is logged, not the helper's output.
        logger()->warn("Resposta de {} não é JSON ({}).", request.name, jsonutil::kind_name(e.kind()));
        throw AdjustmentError(PS_UNRECOGNISED);
    }
}

// Returns null when the key or the value is missing, a whole number for a REG_DWORD and lower-case
// hex text for binary data. Any other read failure is thrown, so that for instance a refused
// access is not recorded as an absent value and later "restored" by deleting it.
Json reg_read(platform::Platform& platform, const std::string& path, const std::string& name, std::string_view kind) {
    const platform::RegRead r = platform.registry().get(platform::Hive::hklm, platform::RegView::key64, path, name);
    if (r.status == platform::RegStatus::key_missing || r.status == platform::RegStatus::value_missing) return Json();
    if (!r.ok()) throw RegistryFailure(std::string("registry read failed: ") + platform::reg_status_name(r.status), r.status);
    if (kind == "dword" && r.value.type == platform::RegType::dword) return Json(static_cast<std::uint32_t>(r.value.number));
    if (kind == "binary" && r.value.type == platform::RegType::binary) return Json(hex_of(r.value.bytes));
    // Reached when the stored type differs from the requested kind. A value of another type could
    // not be put back faithfully from the snapshot, so it stops the operation.
    throw AdjustmentError(UNKNOWN_REGISTRY_TYPE);
}

// Brings one registry value to the state in the item, where null means delete. The item must have
// passed allowed_item: the conversions below rely on its type and range.
void reg_write(platform::Platform& platform, const Json& item) {
    const std::string& path = text_of(item, "path");
    const std::string& name = text_of(item, "name");
    const std::string& kind = text_of(item, "kind");
    const Json& value = item["value"];
    auto& registry = platform.registry();
    platform::RegStatus status;
    if (value.is_null()) {
        status = registry.remove_value(platform::Hive::hklm, platform::RegView::key64, path, name);
        // Already absent is the wanted result, so deleting twice succeeds.
        if (status == platform::RegStatus::key_missing || status == platform::RegStatus::value_missing) return;
    } else if (kind == "binary") {
        status = registry.set(platform::Hive::hklm, platform::RegView::key64, path, name,
                              platform::RegValue::binary(bytes_of(value.get_ref<const std::string&>())));
    } else {
        status = registry.set(platform::Hive::hklm, platform::RegView::key64, path, name,
                              platform::RegValue::dword(static_cast<std::uint32_t>(*whole_of(value))));
    }
    if (status != platform::RegStatus::ok) {
        throw RegistryFailure(std::string("registry write failed: ") + platform::reg_status_name(status), status);
    }
}

// Decides whether one item may be read or written under this key: first its exact members and
// types, then the value for its kind, then the path and name belonging to the key. This confines a
// snapshot, wherever it comes from, to the few registry places listed below.
bool allowed_item(std::string_view key, const Json& item) {
    if (!exact_members(item, {"kind", "name", "path", "value"})) return false;
    if (!string_member(item, "kind") || !string_member(item, "name") || !string_member(item, "path")) return false;
    const std::string& kind = text_of(item, "kind");
    const std::string& name = text_of(item, "name");
    const std::string& path = text_of(item, "path");
    const Json& value = item["value"];
    if (kind == "dword") {
        if (!null_or_between(value, 0, DWORD_MAX)) return false;
    } else if (kind == "binary") {
        if (!value.is_null() && !(value.is_string() && is_binary_text(value.get_ref<const std::string&>()))) return false;
    } else {
        return false;
    }
    if (key == "amd_ulps") {
        const std::string_view prefix = DISPLAY_CLASS_PREFIX;
        // After the prefix come exactly four digits, as in 0000, so neither a subkey nor a
        // differently named one passes. Testing the prefix first means the substr below starts
        // within the path.
        if (!istarts(path, prefix) || path.size() != prefix.size() + 4) return false;
        const std::string_view instance = std::string_view(path).substr(prefix.size());
        return std::all_of(instance.begin(), instance.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               name == ULPS_NAME && kind == "dword";
    }
    if (key == "hibernation") {
        // The path is compared exactly here, without ignoring case; read_items builds it from the
        // same constant.
        return path == POWER_KEY && (name == HIBERNATE_ENABLED || name == HIBER_FILE_TYPE || name == HIBER_FILE_SIZE) &&
               kind == "dword";
    }
    if (key == "gpu_msi" || key == "nic_msi") {
        // device_of proves that the path is prefix, PCI id and suffix with nothing else around
        // them, so the interrupt settings of another kind of device are out of reach.
        return device_of(path, MSI_SUFFIX).has_value() && name == MSI_NAME && kind == "dword";
    }
    if (key == "gpu_interrupt_affinity") {
        // The kind is tied to the name: a DevicePolicy stored as binary is refused, and so is an
        // AssignmentSetOverride stored as a number.
        return device_of(path, AFFINITY_SUFFIX).has_value() &&
               ((name == DEVICE_POLICY && kind == "dword") || (name == ASSIGNMENT && kind == "binary"));
    }
    if (key == "nagle") {
        const std::string_view prefix = INTERFACES_PREFIX;
        return istarts(path, prefix) && is_braced_guid(std::string_view(path).substr(prefix.size())) &&
               (name == ACK_FREQUENCY || name == NO_DELAY) && kind == "dword";
    }
    // Keys without an item form, pagefile and dynamic_tick, end here.
    return false;
}

// Tells whether a snapshot has the complete and exact form for its key. It says nothing about the
// machine's present state; it only makes the members usable without further checks in goal, write
// and the guided reads.
bool valid(std::string_view key, const Json& snapshot) {
    if (!owns(key) || !snapshot.is_object()) return false;
    if (key == "dynamic_tick") {
        // A null value means the option is not set in the boot entry, which differs from an
        // explicit false: write deletes it in one case and sets "no" in the other.
        return exact_members(snapshot, {"boot", "value"}) && snapshot["boot"].is_string() &&
               is_braced_guid(snapshot["boot"].get_ref<const std::string&>()) &&
               (snapshot["value"].is_null() || snapshot["value"].is_boolean());
    }
    if (key == "pagefile") {
        if (!exact_members(snapshot, {"automatic", "entries"}) || !snapshot["automatic"].is_boolean()) return false;
        const Json& entries = snapshot["entries"];
        if (!entries.is_array() || entries.size() > MAX_PAGE_FILES) return false;
        // Automatic management has no page files of its own to restore.
        if (snapshot["automatic"].get<bool>() && !entries.empty()) return false;
        return std::all_of(entries.begin(), entries.end(), [](const Json& e) {
            return exact_members(e, {"name", "initial", "maximum"}) && e["name"].is_string() &&
                   is_page_file_name(e["name"].get_ref<const std::string&>()) &&
                   whole_between(e["initial"], 0, DWORD_MAX) && whole_between(e["maximum"], 0, DWORD_MAX);
        });
    }
    if (!exact_members(snapshot, {"items", "cpus"})) return false;
    const Json& items = snapshot["items"];
    // An empty list is refused, which is why read_items may use the first item of a guiding
    // snapshot directly.
    if (!items.is_array() || items.empty() || items.size() > MAX_ITEMS || !whole_between(snapshot["cpus"], 0, 64)) {
        return false;
    }
    // Has to precede the comparison of pairs and key_rule, since both read path and name as
    // strings without checking.
    if (!std::all_of(items.begin(), items.end(), [&](const Json& i) { return allowed_item(key, i); })) return false;
    // Registry names ignore case: two spellings of one value are one item.
    for (std::size_t a = 0; a < items.size(); ++a) {
        for (std::size_t b = a + 1; b < items.size(); ++b) {
            if (iequals(text_of(items[a], "path"), text_of(items[b], "path")) &&
                iequals(text_of(items[a], "name"), text_of(items[b], "name"))) {
                return false;
            }
        }
    }
    return key_rule(key, snapshot);
}

// Derives the snapshot to aim for from the one found. Only values change: paths, names, order,
// boot entry and processor count are carried over, so write sees the same identities on both
// sides. An invalid starting snapshot throws.
Json goal(std::string_view key, const Json& before) {
    if (!valid(key, before)) throw AdjustmentError(INVALID_TRANSITION);
    if (key == "dynamic_tick") return Json{{"boot", before["boot"]}, {"value", true}};
    // The page files in use are not carried over, because under automatic management valid demands
    // an empty list; the original sizes remain only in the snapshot passed in.
    if (key == "pagefile") return Json{{"automatic", true}, {"entries", Json::array()}};
    Json after = before;
    const auto cpus = static_cast<unsigned>(*whole_of(before["cpus"]));
    for (auto& i : after["items"]) {
        const std::string& name = text_of(i, "name");
        if (key == "hibernation") {
            // File type and size keep the values found, so that turning hibernation off does not
            // also change them.
            if (name == HIBERNATE_ENABLED) i["value"] = 0;
        } else if (key == "nagle" || key == "gpu_msi" || key == "nic_msi") {
            i["value"] = 1;
        } else if (key == "amd_ulps") {
            i["value"] = 0;
        } else if (key == "gpu_interrupt_affinity") {
            // The policy and the mask are set as a pair. With 8 processors they become 4 and
            // "c000000000000000".
            i["value"] = name == DEVICE_POLICY ? Json(4) : Json(affinity_mask(cpus));
        }
    }
    return after;
}

// Recognises a state in which some items already hold the target and the rest still hold the
// original, as an interrupted write leaves behind. If DevicePolicy went from null to 4 and the
// mask is still the original, the answer is true; a DevicePolicy of 2 belongs to neither side and
// gives false. An untouched or a fully applied state also matches.
bool partial_matches(std::string_view key, const Json& current, const Json& before, const Json& after) {
    if (!item_key(key) || !valid(key, current) || !valid(key, before) || !valid(key, after)) return false;
    const Json& now = current["items"];
    const Json& was = before["items"];
    const Json& will = after["items"];
    // Items are compared by position below, so the three lists must have equal lengths before they
    // are indexed together.
    if (current["cpus"] != before["cpus"] || now.size() != was.size() || will.size() != was.size()) return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        for (const char* member : {"path", "name", "kind"}) {
            // Compared exactly, unlike in identities: a path that differs only in case does not
            // match here.
            if (now[i][member] != was[i][member] || now[i][member] != will[i][member]) return false;
        }
        if (now[i]["value"] != was[i]["value"] && now[i]["value"] != will[i]["value"]) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// NativeExperiments

NativeExperiments::NativeExperiments(platform::Platform& platform, WriterTracking& tracking)
    : platform_(platform), tracking_(tracking) {}

// Runs a console tool by its System32 path instead of searching for it, and returns exit code and
// output without throwing for a failed command, so the caller can pick the error that fits. At
// least one argument is required, because the log line uses the first.
std::pair<int, std::string> NativeExperiments::tool(std::string_view name, const std::vector<std::string>& arguments,
                                                    double timeout) {
    std::vector<std::string> argv = {winutil::system32_exe(platform_, name)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Console tools write in the console's code page: bcdedit's Portuguese "Não" is one byte there.
    const auto r = winutil::run_command(platform_, tracking_, argv, timeout, winutil::console_encoding(platform_));
    if (r.exit_code != 0) logger()->warn("{} {} terminou com o código {}.", name, arguments.front(), r.exit_code);
    return {r.exit_code, r.output};
}

// Conditions that can be tested without reading the setting. Beyond Windows itself, only interrupt
// affinity has some, since its mask depends on the processor count.
void NativeExperiments::check(std::string_view key) {
    auto& system = platform_.system_info();
    if (!system.is_windows()) throw AdjustmentError(NOT_WINDOWS);
    if (key != "gpu_interrupt_affinity") return;
    const auto cpus = system.logical_processors();
    // The pointer size belongs to this process, so a 32-bit build refuses even on 64-bit Windows.
    // An unknown processor count is refused like one out of range.
    if (sizeof(void*) != 8 || !cpus || *cpus < 4 || *cpus > 64) throw AdjustmentError(AFFINITY_CPUS);
    // A mask of 64 bits describes processors of one group only. An unknown number of groups also
    // differs from 1 and is refused.
    if (system.processor_groups() != std::optional<std::uint32_t>(1)) throw AdjustmentError(AFFINITY_GROUPS);
}

// The context has no influence: the conditions are those of the overload above.
void NativeExperiments::check(std::string_view key, const compatibility::WindowsContext& context) {
    (void)context;
    check(key);
}

// Returns the PCI display devices with their interrupt support. One malformed entry discards the
// whole answer, so a caller never acts on a partial list of adapters.
std::vector<Device> NativeExperiments::display_controllers() {
    const Json answer = ps(platform_, tracking_, display_controllers_request());
    if (!answer.is_array() || answer.empty() || answer.size() > MAX_CONTROLLERS) throw AdjustmentError(DISPLAYS_UNCONFIRMED);
    std::vector<Device> devices;
    for (const auto& entry : answer) {
        if (!entry.is_object() || !string_member(entry, "id") || !is_pci_id(text_of(entry, "id")) ||
            !entry.contains("interrupts") || !whole_between(entry["interrupts"], 0, DWORD_MAX)) {
            throw AdjustmentError(DISPLAYS_UNCONFIRMED);
        }
        devices.push_back({text_of(entry, "id"), *whole_of(entry["interrupts"])});
    }
    return devices;
}

// Finds the adapter with the given id, or the one behind the default route, and returns it only if
// it supports MSI or MSI-X. It therefore also serves as a test that a recorded adapter is still
// present.
Device NativeExperiments::network_adapter(const std::optional<std::string>& device) {
    const Json answer = ps(platform_, tracking_, network_adapter_request(device));
    if (!answer.is_array() || answer.size() != 1) throw AdjustmentError(NIC_MSI_UNCONFIRMED);
    const Json& entry = answer[0];
    if (!entry.is_object() || !string_member(entry, "id") || !is_pci_id(text_of(entry, "id")) ||
        !entry.contains("interrupts") || !whole_between(entry["interrupts"], 0, DWORD_MAX)) {
        throw AdjustmentError(NIC_MSI_UNCONFIRMED);
    }
    Device found{text_of(entry, "id"), *whole_of(entry["interrupts"])};
    if (!supports_msi(found)) throw AdjustmentError(NIC_MSI_UNCONFIRMED);
    return found;
}

// Returns the braced GUID of the single interface with a default route. With none, or with two
// such as cable and wireless together, it throws, because nothing tells which of them is meant.
std::string NativeExperiments::active_interface() {
    const Json answer = ps(platform_, tracking_, active_interfaces_request());
    if (!answer.is_array() || answer.size() != 1) throw AdjustmentError(ONE_INTERFACE_UNCONFIRMED);
    if (!answer[0].is_string()) throw AdjustmentError(NETWORK_IDENTITY_INVALID);
    std::string guid = answer[0].get<std::string>();
    // Adds the braces when the helper printed a bare GUID: 36 characters become the 38 that
    // is_braced_guid expects. The test for an empty text comes first because front needs at least
    // one character.
    if (guid.empty() || guid.front() != '{') guid = "{" + guid + "}";
    if (!is_braced_guid(guid)) throw AdjustmentError(NETWORK_IDENTITY_INVALID);
    return guid;
}

// Reads the option of the running boot entry. A given snapshot must name that same entry; its
// spelling of the GUID is then returned, so that write can compare whole snapshots without
// tripping over a difference in case.
Json NativeExperiments::read_dynamic_tick(const Json* snapshot) {
    // The /v switch makes bcdedit print full identifiers instead of names like {current}, and the
    // GUID is needed to recognise the entry later.
    const auto [code, output] = tool("bcdedit.exe", {"/enum", "{current}", "/v"}, BCDEDIT_TIMEOUT_S);
    if (code != 0) throw AdjustmentError(BCD_INACCESSIBLE);
    std::optional<std::string> first;
    // Takes the first braced GUID in the output as the identity of the entry. A brace that starts
    // anything else is skipped and the search goes on one character further; near the end, substr
    // returns a shorter piece, which fails the length test.
    for (std::size_t at = output.find('{'); at != std::string::npos && !first; at = output.find('{', at + 1)) {
        if (is_braced_guid(std::string_view(output).substr(at, 38))) first = output.substr(at, 38);
    }
    if (!first) throw AdjustmentError(BOOT_UNCONFIRMED);
    // A different GUID means that another entry was booted since the snapshot was taken, so its
    // value must not be compared with or written over the recorded one.
    if (snapshot && !iequals((*snapshot)["boot"].get_ref<const std::string&>(), *first)) throw AdjustmentError(BOOT_CHANGED);
    // Stays null when no line names the option, which stands for "not set".
    Json value;
    std::size_t start = 0;
    while (start <= output.size()) {
        // Without a further line break, find returns npos and min turns it into the end of the
        // text. The last line is still examined, and start then becomes size + 1, which ends the
        // loop.
        const std::size_t end = std::min(output.find('\n', start), output.size());
        const auto tokens = words(std::string_view(output).substr(start, end - start));
        // Only a line of exactly two words, the option and its value, counts. The option name is
        // the same in any display language; only the value needs translating.
        if (tokens.size() == 2 && iequals(tokens[0], DYNAMIC_TICK)) {
            const auto parsed = dynamic_tick_value(tokens[1]);
            if (!parsed) throw AdjustmentError(BCD_UNRECOGNISED);
            value = *parsed;
            break;
        }
        start = end + 1;
    }
    return Json{{"boot", snapshot ? (*snapshot)["boot"] : Json(*first)}, {"value", value}};
}

// Gives the page file layout in one canonical form, so that two readings of an unchanged machine
// compare equal.
Json NativeExperiments::read_page_files() {
    const Json answer = ps(platform_, tracking_, page_files_request());
    if (!answer.is_object() || !answer.contains("automatic") || !answer.contains("entries") ||
        !answer["entries"].is_array()) {
        throw AdjustmentError(PAGEFILE_UNRECOGNISED);
    }
    // Rebuilt member by member, so that the snapshot has one form whatever order Windows printed.
    Json snapshot{{"automatic", answer["automatic"]}, {"entries", Json::array()}};
    for (const auto& e : answer["entries"]) {
        if (!e.is_object()) throw AdjustmentError(PAGEFILE_UNRECOGNISED);
        Json entry = Json::object();
        for (const char* member : {"name", "initial", "maximum"}) {
            if (!e.contains(member)) throw AdjustmentError(PAGEFILE_UNRECOGNISED);
            entry[member] = e[member];
        }
        // The three members were found above, so a different size means an extra member, which
        // would be lost silently in the rebuilt entry.
        if (e.size() != 3) throw AdjustmentError(PAGEFILE_UNRECOGNISED);
        snapshot["entries"].push_back(std::move(entry));
    }
    // Comes before the sort because the comparison reads each name as a string.
    if (!valid("pagefile", snapshot)) throw AdjustmentError(PAGEFILE_UNRECOGNISED);
    auto& entries = snapshot["entries"];
    // Sorting by name without regard to case removes the order in which Windows listed the files.
    // A snapshot passed to write must have this order too, since write compares complete snapshots
    // and a list is equal only in the same order.
    std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
        return text::fold_ascii(text_of(a, "name")) < text::fold_ascii(text_of(b, "name"));
    });
    return snapshot;
}

// Collects EnableUlps for the AMD display controllers. A controller leads to its class key through
// the Driver value of its device key, and only a driver that already has the setting contributes
// an item; the setting is not created for others.
Json NativeExperiments::read_amd_ulps() {
    Json items = Json::array();
    for (const auto& controller : display_controllers()) {
        if (!istarts(controller.id, AMD_PREFIX)) continue;
        const platform::RegRead driver = platform_.registry().get(platform::Hive::hklm, platform::RegView::key64,
                                                                  ENUM_PREFIX + controller.id, "Driver");
        const std::string_view class_guid = "{4d36e968-e325-11ce-bfc1-08002be10318}\\";
        // The expected text is the display class GUID, a backslash and four digits, for instance
        // ending in \0000. The length is tested before the last four characters are addressed,
        // since a shorter text would put that position before its start.
        const bool driver_ok = driver.ok() && driver.value.type == platform::RegType::sz &&
                               driver.value.text.size() == class_guid.size() + 4 &&
                               istarts(driver.value.text, class_guid) &&
                               std::all_of(driver.value.text.end() - 4, driver.value.text.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
        if (!driver_ok) throw AdjustmentError(AMD_DRIVER_UNCONFIRMED);
        const std::string path = std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + driver.value.text;
        const Json value = reg_read(platform_, path, ULPS_NAME);
        if (value.is_null()) continue;  // this driver does not expose the control
        // Skipping is meant for an absent value only; a value other than 0 or 1 stops the reading
        // for all adapters.
        if (!whole_between(value, 0, 1)) throw AdjustmentError(ULPS_CUSTOM);
        items.push_back(item(path, ULPS_NAME, "dword", value));
    }
    // Covers both a machine without an AMD adapter and one whose drivers do not have the value.
    if (items.empty()) throw AdjustmentError(ULPS_MISSING);
    return Json{{"items", std::move(items)}, {"cpus", 0}};
}

// With a snapshot, reads again exactly the values it lists, in its order; without one, discovers
// the objects and builds a new list. Callers go through read, which has validated the snapshot and
// checks the result.
Json NativeExperiments::read_items(std::string_view key, const Json* snapshot) {
    if (snapshot) {
        if (key == "nic_msi") {
            const std::string& path = text_of((*snapshot)["items"][0], "path");
            // Called for its exceptions, not its result: the recorded adapter must still be
            // present and support MSI. The path yields a device id because valid accepted it.
            network_adapter(device_of(path, MSI_SUFFIX));
        }
        // The processor count is copied, not measured again, so the result differs from the
        // snapshot only in values.
        Json fresh{{"items", Json::array()}, {"cpus", (*snapshot)["cpus"]}};
        for (const auto& i : (*snapshot)["items"]) {
            fresh["items"].push_back(item(text_of(i, "path"), text_of(i, "name"), text_of(i, "kind"),
                                          reg_read(platform_, text_of(i, "path"), text_of(i, "name"), text_of(i, "kind"))));
        }
        return fresh;
    }
    if (key == "hibernation") {
        Json items = Json::array();
        for (const char* name : {HIBERNATE_ENABLED, HIBER_FILE_TYPE, HIBER_FILE_SIZE}) {
            items.push_back(item(POWER_KEY, name, "dword", reg_read(platform_, POWER_KEY, name)));
        }
        // Item 0 is HibernateEnabled, the first name of the loop. Without a clear 0 or 1 the
        // present state could not be restored later.
        if (!whole_between(items[0]["value"], 0, 1)) throw AdjustmentError(HIBERNATION_UNCONFIRMED);
        return Json{{"items", std::move(items)}, {"cpus", 0}};
    }
    if (key == "amd_ulps") return read_amd_ulps();
    if (key == "nagle") {
        // Interface settings lie under the interface's GUID, so they are recorded for the
        // interface that is active now; a later guided read stays with it even if the default
        // route moves.
        const std::string path = INTERFACES_PREFIX + active_interface();
        return Json{{"items",
                     Json::array({item(path, ACK_FREQUENCY, "dword", reg_read(platform_, path, ACK_FREQUENCY)),
                                  item(path, NO_DELAY, "dword", reg_read(platform_, path, NO_DELAY))})},
                    {"cpus", 0}};
    }
    // gpu_msi, nic_msi, gpu_interrupt_affinity
    std::vector<Device> devices;
    if (key == "nic_msi") {
        devices.push_back(network_adapter(std::nullopt));
    } else {
        devices = display_controllers();
    }
    const bool affinity = key == "gpu_interrupt_affinity";
    // One display device without support refuses the setting for all of them. Interrupt affinity
    // does not need MSI and is not tested for it.
    if (key == "gpu_msi" && !std::all_of(devices.begin(), devices.end(), supports_msi)) {
        throw AdjustmentError(GPU_MSI_UNSUPPORTED);
    }
    Json items = Json::array();
    for (const auto& device : devices) {
        const std::string path = ENUM_PREFIX + device.id + (affinity ? AFFINITY_SUFFIX : MSI_SUFFIX);
        if (affinity) {
            // Policy and mask go in together for each device, as key_rule requires. Absent values
            // are recorded as null, so restoring removes what was added.
            items.push_back(item(path, DEVICE_POLICY, "dword", reg_read(platform_, path, DEVICE_POLICY)));
            items.push_back(item(path, ASSIGNMENT, "binary", reg_read(platform_, path, ASSIGNMENT, "binary")));
        } else {
            items.push_back(item(path, MSI_NAME, "dword", reg_read(platform_, path, MSI_NAME)));
        }
    }
    // check has already established the count for interrupt affinity; the fallback 0 would be
    // rejected by valid afterwards.
    const std::uint32_t cpus = affinity ? platform_.system_info().logical_processors().value_or(0) : 0;
    return Json{{"items", std::move(items)}, {"cpus", cpus}};
}

// The entry for all readings: validates the guide, checks the machine, then dispatches by key. The
// result is a snapshot that valid accepts, or an exception is thrown.
Json NativeExperiments::read(std::string_view key, const Json* snapshot) {
    // A guiding snapshot names the paths, devices and boot entry that are read: one that is not
    // well formed never reaches a command, a helper or the registry.
    if (!owns(key) || (snapshot && !valid(key, *snapshot))) throw AdjustmentError(DEVICE_UNKNOWN);
    check(key);
    if (key == "dynamic_tick") return read_dynamic_tick(snapshot);
    if (key == "pagefile") return read_page_files();
    Json result = read_items(key, snapshot);
    if (key == "nic_msi") {
        // For the network adapter an absent value is an error, although valid would allow null:
        // the value must already exist, and it is not created.
        for (const auto& i : result["items"]) {
            if (!whole_between(i["value"], 0, 1)) throw AdjustmentError(NIC_MSI_MISSING);
        }
    }
    // Catches values that were read correctly but lie outside the range for the key. A display
    // adapter with MSISupported 2 ends here, so an unknown configuration is never recorded as an
    // original.
    if (!valid(key, result)) throw AdjustmentError(DEVICE_UNKNOWN);
    return result;
}

// Moves the machine from expected to target and serves applying and restoring alike, with the two
// snapshots exchanged. It does not roll back: an exception after the first change leaves the steps
// already done in place, and partial_matches can recognise such a mix of item values.
void NativeExperiments::write(std::string_view key, const Json& expected, const Json& target) {
    if (!valid(key, expected) || !valid(key, target)) throw AdjustmentError(INVALID_TRANSITION);
    // Comes before the general test, which would refuse the same case, only to give the message
    // about a changed adapter.
    if (key == "nic_msi" && identities(expected) != identities(target)) throw AdjustmentError(NIC_CHANGED);
    // Both snapshots must name the same objects: a target for another device or boot entry is no
    // transition of this one.
    if (item_key(key) && (identities(expected) != identities(target) || expected["cpus"] != target["cpus"])) {
        throw AdjustmentError(INVALID_TRANSITION);
    }
    if (key == "dynamic_tick" && !iequals(text_of(expected, "boot"), text_of(target, "boot"))) {
        throw AdjustmentError(INVALID_TRANSITION);
    }
    // The comparison covers the complete snapshot, so a single value changed by something else
    // since expected was taken stops the write before any change. Numbers must compare by value
    // here, because goal stores signed literals and the registry reading is unsigned.
    if (read(key, &expected) != expected) throw AdjustmentError(CHANGED_OUTSIDE);

    if (key == "dynamic_tick") {
        const std::string& boot = text_of(target, "boot");
        const Json& value = target["value"];
        const auto [code, output] =
            value.is_null() ? tool("bcdedit.exe", {"/deletevalue", boot, DYNAMIC_TICK}, BCDEDIT_TIMEOUT_S)
                            : tool("bcdedit.exe", {"/set", boot, DYNAMIC_TICK, value.get<bool>() ? "yes" : "no"},
                                   BCDEDIT_TIMEOUT_S);
        (void)output;
        if (code != 0) throw AdjustmentError(BCD_UNCHANGED);
    } else if (key == "pagefile") {
        const Json answer = ps(platform_, tracking_, page_files_write_request(target));
        // A failed script has already thrown inside ps; this refuses a zero exit code with any
        // answer other than a plain true.
        if (!jsonutil::is_exactly_true(answer)) throw AdjustmentError(PS_UNRECOGNISED);
    } else if (key == "hibernation") {
        const auto value_of = [&](const char* name) {
            for (const auto& i : target["items"]) {
                if (text_of(i, "name") == name) return i["value"];
            }
            return Json();
        };
        // Hibernation is switched through powercfg because the registry value alone does not
        // create or remove the hibernation file.
        const bool on = value_of(HIBERNATE_ENABLED) == Json(1);
        if (tool("powercfg.exe", {"/hibernate", on ? "on" : "off"}, HIBERNATE_TIMEOUT_S).first != 0) {
            throw AdjustmentError(HIBERNATION_REFUSED);
        }
        // Type and size are passed on only when hibernation is being turned on, after the switch
        // itself. If one of these commands fails, hibernation is already on and the registry items
        // below have not been written.
        if (on) {
            const Json type = value_of(HIBER_FILE_TYPE);
            const Json size = value_of(HIBER_FILE_SIZE);
            if (!type.is_null() &&
                tool("powercfg.exe", {"/hibernate", "/type", type == Json(1) ? "reduced" : "full"}, HIBERNATE_TIMEOUT_S)
                        .first != 0) {
                throw AdjustmentError(HIBERNATION_SIZE);
            }
            // No size is passed for type 1, "reduced". An absent size is left to powercfg, and the
            // loop below removes the value if one was stored.
            if (!size.is_null() && type != Json(1) &&
                tool("powercfg.exe", {"/hibernate", "/size", std::to_string(*whole_of(size))}, HIBERNATE_TIMEOUT_S)
                        .first != 0) {
                throw AdjustmentError(HIBERNATION_SIZE);
            }
        }
    }
    // Runs for hibernation too, after powercfg: whatever that tool left in the three values, they
    // end as the target lists them, including removal where the target has null. For the other
    // item keys this loop is the whole change, one value at a time in snapshot order.
    if (item_key(key)) {
        for (const auto& i : target["items"]) reg_write(platform_, i);
    }
    // Reads back through the same path as before the change, guided by the target, so success
    // means that the machine shows exactly the target and not merely that the commands reported
    // none of their failures.
    if (read(key, &target) != target) throw AdjustmentError(RESULT_UNCONFIRMED);
}

void NativeExperiments::write(std::string_view key, const Json& expected, const Json& target, CapturePermissions& launcher) {
    // The main program runs elevated and writes these itself; no helper is launched.
    (void)launcher;
    write(key, expected, target);
}

}  // namespace velqora::services::machine_experiments
