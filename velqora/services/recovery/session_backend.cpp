/*
 * Routes each catalogue key to the place that holds its state: power keys go through powercfg,
 * registry rows through an elevated PowerShell helper, and the rest to one of four snapshot
 * adapters. A read turns the live state into a JSON snapshot that must pass valid_snapshot; a
 * write of a power or registry key compares the live state with the expected snapshot, changes it,
 * and reads it back. Plan reads can be cached in analysis scopes, kept as a per-thread stack, but
 * a read guided by a snapshot skips that cache, so writes compare against fresh powercfg output.
 * write() calls neither check() nor admit() itself, so a caller has to run them first.
 */
#include "velqora/services/recovery/session_backend.hpp"

#include <algorithm>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/base/thread_slot.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/tuning/gaming_registry.hpp"

namespace velqora::services::session_backend {

namespace {

auto logger() { return logging::get("velqora.session"); }

constexpr const char* UNMANAGED_UNCONFIRMED = "Windows cliente sem gestão corporativa não confirmado.";
constexpr const char* ONLY_WINDOWS_11 = "Experimento disponível somente no Windows 11.";
constexpr const char* SSD_UNCONFIRMED = "SSD/NVMe da unidade do Windows não confirmado; preservado.";
constexpr const char* MAINS_ONLY = "Disponível somente na tomada; configurações da bateria preservadas.";
constexpr const char* CLASSIC_ONLY = "Preferência clássica disponível somente no Windows 10 compatível.";
constexpr const char* MEDIUM_UNCONFIRMED = "Categoria MMCSS Medium não confirmada.";
constexpr const char* NOT_WINDOWS = "Disponível somente no Windows 10/11.";
constexpr const char* INDICES_UNCONFIRMED = "Índices AC/DC não confirmados.";
constexpr const char* CUSTOM_VALUE = "Valor personalizado ou tipo desconhecido; preservado.";
constexpr const char* INVALID_TRANSITION = "Transição inválida.";
constexpr const char* CHANGED_OUTSIDE = "Valor mudou fora do Velqora; preservado.";
constexpr const char* INVALID_PLAN = "Plano inválido.";
// Two ways a registry write can fail to be confirmed: WRITE_UNCONFIRMED means the helper ended
// with a nonzero code, while this one means the state read back afterwards was not the target, and
// it travels in WriteUnconfirmed.
constexpr const char* READBACK_UNCONFIRMED = "Leitura após escrita não confirmou o resultado.";
constexpr const char* HELPER_RUNNING = "Autorização anterior em andamento; aguarde antes de restaurar.";
constexpr const char* WRITE_UNCONFIRMED = "Windows não confirmou o ajuste; confira Restauração.";
// A key whose adapter this build does not have.
constexpr const char* NOT_ALLOWED = "Controle não permitido.";

constexpr const char* GAMES_CATEGORY = "Scheduling Category";

// The compare-and-set of one registry row, run elevated. DWORDs are compared and written as
// unsigned 32-bit numbers whatever sign .NET gives them; text is compared case-sensitively.
constexpr const char* REGISTRY_WRITE_TEXT = R"ps($request = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
try {
    $text = [string]$request.kind -eq 'string'
    $kind = if ($text) { [Microsoft.Win32.RegistryValueKind]::String } else { [Microsoft.Win32.RegistryValueKind]::DWord }
    $base = [Microsoft.Win32.RegistryKey]::OpenBaseKey([Microsoft.Win32.RegistryHive]::LocalMachine, [Microsoft.Win32.RegistryView]::Registry64)
    try {
        $key = $base.CreateSubKey([string]$request.path)
        try {
            $names = @($key.GetValueNames())
            foreach ($field in @($request.fields)) {
                $present = $names -contains [string]$field.name
                if ($null -eq $field.expected) {
                    if ($present) { exit 21 }
                    continue
                }
                if (-not $present) { exit 21 }
                if ($key.GetValueKind([string]$field.name) -ne $kind) { exit 21 }
                $current = $key.GetValue([string]$field.name, $null, [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)
                if ($text) {
                    if ([string]$current -cne [string]$field.expected) { exit 21 }
                } else {
                    $number = [BitConverter]::ToUInt32([BitConverter]::GetBytes([int32]$current), 0)
                    if ($number -ne [uint32]$field.expected) { exit 21 }
                }
            }
            foreach ($field in @($request.fields)) {
                if ($null -eq $field.target) {
                    $key.DeleteValue([string]$field.name, $false)
                } elseif ($text) {
                    $key.SetValue([string]$field.name, [string]$field.target, $kind)
                } else {
                    $value = [BitConverter]::ToInt32([BitConverter]::GetBytes([uint32]$field.target), 0)
                    $key.SetValue([string]$field.name, $value, $kind)
                }
            }
        } finally {
            $key.Dispose()
        }
    } finally {
        $base.Dispose()
    }
    exit 0
} catch {
    exit 20
}
)ps";

// The disk of the partition with the system drive's letter (from the system's own folder, never
// from the environment), and the media types of the physical disks with its unique id. Without
// System.Array's type data, Windows PowerShell 5.1 writes the nested list as a list.
constexpr const char* SYSTEM_DISK_TEXT = R"ps(Microsoft.PowerShell.Utility\Remove-TypeData System.Array -ErrorAction SilentlyContinue
try {
    $letter = [Environment]::SystemDirectory.Substring(0, 1)
    $disk = Storage\Get-Partition -DriveLetter $letter | Storage\Get-Disk
    $media = @(Storage\Get-PhysicalDisk |
        Microsoft.PowerShell.Core\Where-Object { $_.UniqueId -eq $disk.UniqueId } |
        Microsoft.PowerShell.Core\ForEach-Object { $_.MediaType })
    Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject ([ordered]@{ bus = $disk.BusType; media = $media }) -Compress
    exit 0
} catch {
    exit 20
}
)ps";

// Plain ASCII ranges, so a non-ASCII byte in the listing is just not a digit; std::isxdigit would
// need a cast to unsigned char for such bytes.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Hex digits already cover 0-9, a-f and A-F, so the remaining letters start at g.
bool is_word(char c) { return is_hex(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '_'; }

// Matches the 8-4-4-4-12 layout: 36 characters with dashes at offsets 8, 13, 18 and 23. The length
// test comes first, so the loop cannot read past the end of the text.
bool guid_at(std::string_view text, std::size_t at) {
    if (at + 36 > text.size()) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[at + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !is_hex(c)) return false;
    }
    return true;
}

// The threads inside an analysis scope, and each scope's cache, innermost last (a ThreadSlot,
// not a thread_local: see thread_slot.hpp).
std::vector<std::pair<const Native*, Native::AnalysisScope::Cache*>>& scopes_here() {
    static ThreadSlot<std::vector<std::pair<const Native*, Native::AnalysisScope::Cache*>>> slot;
    return slot.get();
}

// Walks from the innermost scope outwards and compares the backend's address, so a nested scope
// hides the outer one and two backends on one thread never share a cache. Null means that no scope
// is open here and powercfg has to be asked.
Native::AnalysisScope::Cache* cache_of(const Native* native) {
    auto& scopes = scopes_here();
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        if (it->first == native) return it->second;
    }
    return nullptr;
}

}  // namespace

// Gives the numbers in the order they appear: "0x00000002 ... 0x00000001" yields {2, 1}.
// read_power counts from the end of this list, so the order must be kept.
std::vector<std::uint32_t> hex_indices(std::string_view text) {
    std::vector<std::uint32_t> out;
    // The search resumes one character after a hit, so a rejected prefix does not hide the next
    // one: in "0x0x00000005" the hit at 0 fails on the "x" and the hit at 2 gives 5.
    for (std::size_t at = text.find("0x"); at != std::string_view::npos; at = text.find("0x", at + 1)) {
        const std::size_t digits = at + 2;
        // Fewer than eight characters are left after this hit and a later hit would have even
        // fewer, so the search can end instead of going on.
        if (digits + 8 > text.size()) break;
        if (!std::all_of(text.begin() + digits, text.begin() + digits + 8, is_hex)) continue;
        // Rejects a longer run such as "0x000000011", whose first eight digits alone would read as
        // 1.
        if (digits + 8 < text.size() && is_word(text[digits + 8])) continue;
        // Eight hex digits are at most 0xFFFFFFFF, which fits the 32-bit unsigned long of Windows,
        // so std::stoul cannot overflow here.
        out.push_back(static_cast<std::uint32_t>(std::stoul(std::string(text.substr(digits, 8)), nullptr, 16)));
    }
    return out;
}

// The result is a view into `listing`, so the listing must outlive it. An empty `setting` would
// match at offset 0 and is treated as not found instead.
std::string_view setting_text(std::string_view listing, std::string_view setting) {
    // ASCII folding keeps every byte where it was.
    const std::size_t at = setting.empty() ? std::string_view::npos : text::fold_ascii(listing).find(text::fold_ascii(setting));
    if (at == std::string_view::npos) return {};
    const std::size_t from = at + setting.size();
    std::size_t to = from;
    while (to < listing.size() && !guid_at(listing, to)) ++to;
    // Stopping at the next GUID keeps the numbers of the following setting out of the result;
    // without that, the last two numbers would belong to another setting.
    return listing.substr(from, to - from);
}

// Pairs the two snapshots with the catalogue row field by field. The loop indexes values[i] on
// both sides, so it relies on the valid_snapshot tests above it. The script compares all fields
// before it writes the first, so a mismatch leaves every value as it was. CreateSubKey opens or
// creates the key, which lets a row whose key does not exist yet be written when its expected
// values are null.
platform::ScriptRequest registry_write_request(std::string_view key, const Json& expected, const Json& target) {
    const session_tweaks::RegistryRow* row = session_tweaks::REGISTRY().find(key);
    if (!row || !session_tweaks::valid_snapshot(key, expected) || !session_tweaks::valid_snapshot(key, target)) {
        throw AdjustmentError(INVALID_TRANSITION);
    }
    Json fields = Json::array();
    for (std::size_t i = 0; i < row->fields.size(); ++i) {
        fields.push_back(Json{{"name", row->fields[i].name},
                              {"expected", expected["values"][i]},
                              {"target", target["values"][i]}});
    }
    return platform::script_request(
        REGISTRY_WRITE_SCRIPT, REGISTRY_WRITE_TEXT,
        Json{{"path", row->path}, {"kind", row->text ? "string" : "dword"}, {"fields", std::move(fields)}});
}

// Names and values are paired by index, so unequal lengths are refused before anything is built.
// With expected [1, null] and target [0, 1], the first value must be 1 and becomes 0, and the
// second must be absent and is created as 1. The kind is fixed to dword, so text values cannot go
// this way.
platform::ScriptRequest registry_values_request(const std::string& path, const std::vector<std::string>& names,
                                                const Json& expected, const Json& target) {
    if (!expected.is_array() || !target.is_array() || expected.size() != names.size() || target.size() != names.size()) {
        throw AdjustmentError(INVALID_TRANSITION);
    }
    Json fields = Json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        fields.push_back(Json{{"name", names[i]}, {"expected", expected[i]}, {"target", target[i]}});
    }
    return platform::script_request(REGISTRY_WRITE_SCRIPT, REGISTRY_WRITE_TEXT,
                                    Json{{"path", path}, {"kind", "dword"}, {"fields", std::move(fields)}});
}

// The script text has no data placeholder, so the request carries null as its data.
platform::ScriptRequest system_disk_request() {
    return platform::script_request(SYSTEM_DISK_SCRIPT, SYSTEM_DISK_TEXT, Json());
}

namespace {

// The samples cover both forms of the data, one row with a number and one with text. They go
// through registry_write_request, which throws for values that valid_snapshot refuses, so a
// catalogue change to these two keys has to keep the samples valid.
const platform::ScriptRegistration REGISTRY_WRITE_REGISTRATION(REGISTRY_WRITE_SCRIPT, [] {
    return std::vector{registry_write_request("foreground", Json{{"values", Json::array({2})}},
                                              Json{{"values", Json::array({38})}}),
                       registry_write_request("mmcss_high", Json{{"values", Json::array({"Medium"})}},
                                              Json{{"values", Json::array({"High"})}})};
});
const platform::ScriptRegistration SYSTEM_DISK_REGISTRATION(SYSTEM_DISK_SCRIPT, [] { return std::vector{system_disk_request()}; });

}  // namespace

// NVMe on the bus settles the answer alone; otherwise the media list must hold exactly one entry.
// {"bus": 11, "media": [4]} is confirmed, while an empty list or [4, 4] is not, because it does
// not point to one physical disk. A missing or malformed answer counts as not confirmed.
bool solid_state(const Json& answer) {
    if (!answer.is_object()) return false;
    const auto bus = answer.find("bus");
    // The integer test is needed because Json compares numbers by value across types, so 17.0
    // would otherwise equal 17.
    if (bus != answer.end() && (*bus == Json("NVMe") || (bus->is_number_integer() && *bus == Json(17)))) return true;
    const auto media = answer.find("media");
    if (media == answer.end() || !media->is_array() || media->size() != 1) return false;
    const Json& only = (*media)[0];
    return only == Json("SSD") || (only.is_number_integer() && only == Json(4));
}

// ---------------------------------------------------------------------------------------------

Native::AnalysisScope::AnalysisScope(const Native& native) { scopes_here().emplace_back(&native, &cache_); }

// Finds its own entry by the address of cache_. That address stays put because the scope cannot be
// copied and analysis_snapshot() builds it directly in the caller's object.
Native::AnalysisScope::~AnalysisScope() {
    // Scopes end in the reverse order of their start on one thread.
    auto& scopes = scopes_here();
    const auto it = std::find_if(scopes.rbegin(), scopes.rend(), [&](const auto& s) { return s.second == &cache_; });
    // A reverse iterator's base() points one element past the one it names, so the iterator is
    // advanced once to make base() land on the entry to erase.
    if (it != scopes.rend()) scopes.erase(std::next(it).base());
}

// Keeps references to the platform and the tracking, so both must outlive this object. The
// launcher, powercfg access and the four adapters are all given the same tracking.
Native::Native(platform::Platform& platform, platform::ElevatedScripts& elevated, WriterTracking& tracking)
    : platform_(platform),
      tracking_(tracking),
      launcher_(platform, elevated, tracking),
      power_(platform, platform.power(), tracking),
      experiments_(platform, tracking),
      dns_(platform, tracking),
      nic_(platform, tracking),
      choices_(platform, tracking) {}

// The shared_ptr<void> hides the local type but still runs its destructor, which ends all three
// caches together. The plan cache is registered in the calling thread's list, so the handle has to
// be released on that same thread.
std::shared_ptr<void> Native::analysis_scope() {
    // The plan cache, the network adapter's rows and the Windows choices' batch.
    struct Scopes {
        Scopes(const Native& native, nic_preferences::NicPreferences& nic, windows_choices::WindowsChoices& choices)
            : plans(native), rows(nic.analysis_snapshot()), choices(choices.analysis_snapshot()) {}
        // Members are built in this order and destroyed in reverse, so the plan scope opens first
        // and closes last.
        AnalysisScope plans;
        std::unique_ptr<SnapshotAdapter::AnalysisCache> rows;
        std::unique_ptr<SnapshotAdapter::AnalysisCache> choices;
    };
    return std::make_shared<Scopes>(*this, nic_, choices_);
}

// Power and registry keys have no adapter and therefore pass without further consent.
void Native::admit(std::string_view key, const Json& before, const Json& target) {
    if (SnapshotAdapter* adapter = adapter_for(key)) adapter->admit(key, before, target);
}

// Without an adapter the answer is false, so a power or registry state is never reported here as a
// partial match.
bool Native::partial_matches(std::string_view key, const Json& current, const Json& before, const Json& after) {
    SnapshotAdapter* adapter = adapter_for(key);
    return adapter && adapter->partial_matches(key, current, before, after);
}

bool Native::restore_matches(std::string_view key, const Json& current, const Json& before, const Json& after) {
    SnapshotAdapter* adapter = adapter_for(key);
    return adapter && adapter->restore_matches(key, current, before, after);
}

// Unlike the two questions above, a key without an adapter is not answered with false; the base
// class comparison decides.
bool Native::restored_matches(std::string_view key, const Json& current, const Json& original) {
    SnapshotAdapter* adapter = adapter_for(key);
    return adapter ? adapter->restored_matches(key, current, original)
                   : ExperimentBackend::restored_matches(key, current, original);
}

bool Native::policy_conflict(std::string_view key, const Json& before) {
    SnapshotAdapter* adapter = adapter_for(key);
    return adapter && adapter->policy_conflict(key, before);
}

// The pointers refer to members of this object, so they are not owned by the caller and live as
// long as the backend. Power, registry and unknown keys all give null; a caller that must tell
// them apart asks backend_of.
SnapshotAdapter* Native::adapter_for(std::string_view key) {
    // Membership order: DNS, Windows choices, network adapter properties, machine experiments.
    switch (session_tweaks::backend_of(key)) {
        case session_tweaks::Backend::dns: return &dns_;
        case session_tweaks::Backend::windows_choice: return &choices_;
        case session_tweaks::Backend::network_adapter: return &nic_;
        case session_tweaks::Backend::machine_experiment: return &experiments_;
        default: return nullptr;
    }
}

// A script that fails and an answer that does not confirm the disk end in the same message,
// because either way the disk type is unknown. Exceptions other than AdjustmentError pass through
// unchanged.
void Native::check_solid_state() {
    Json answer;
    try {
        answer = machine_experiments::ps(platform_, tracking_, system_disk_request());
    } catch (const AdjustmentError&) {
        throw AdjustmentError(SSD_UNCONFIRMED);
    }
    if (!solid_state(answer)) throw AdjustmentError(SSD_UNCONFIRMED);
}

// Throws at the first condition that is not met and returns silently when the experiment may run.
// The catalogue and Windows tests come first and apply to all keys; the later ones depend on the
// backend or on a single key.
void Native::check(std::string_view key) {
    using session_tweaks::Backend;
    const Backend backend = session_tweaks::backend_of(key);
    if (backend == Backend::none) throw AdjustmentError(NOT_ALLOWED);
    const compatibility::WindowsContext context = compatibility::windows_context(platform_);
    // An unknown managed state counts as managed.
    if (!context.supported || context.managed != std::optional<bool>(false)) throw AdjustmentError(UNMANAGED_UNCONFIRMED);
    // The family is optional, and an empty optional differs from a filled one, so an unrecognised
    // Windows family is refused as well. The Windows 10 test below works the same way.
    if (key == "global_timer_requests" && context.family != std::optional<std::string>(compatibility::WINDOWS_11)) {
        throw AdjustmentError(ONLY_WINDOWS_11);
    }
    SnapshotAdapter* adapter = adapter_for(key);
    if (backend == Backend::dns || backend == Backend::windows_choice || backend == Backend::network_adapter) {
        if (!adapter) throw AdjustmentError(NOT_ALLOWED);
        adapter->check(key, context);
        // A Windows choice is settled by its adapter, so the tests below do not run for it; DNS
        // and network adapter keys do go on.
        if (backend == Backend::windows_choice) return;
    }
    // adapter_for returns a member for this backend, so the pointer cannot be null here.
    if (backend == Backend::machine_experiment) adapter->check(key, context);
    if (key == "prefetch") check_solid_state();
    // plugged() may not know the answer; an empty result is not true, so it is refused like
    // battery power.
    if (backend == Backend::power && power_.plugged() != std::optional<bool>(true)) throw AdjustmentError(MAINS_ONLY);
    if ((key == "cortana" || key == "activity_history") &&
        context.family != std::optional<std::string>(compatibility::WINDOWS_10)) {
        throw AdjustmentError(CLASSIC_ONLY);
    }
    // The stored text must be exactly "Medium"; a different category, or a null in its place, is
    // refused.
    if (key == "mmcss_games") {
        const Json category = gaming_registry::read_value(platform_, std::string(session_tweaks::PROFILE) + "\\Tasks\\Games",
                                                          GAMES_CATEGORY, gaming_registry::ValueKind::string);
        if (category != Json("Medium")) throw AdjustmentError(MEDIUM_UNCONFIRMED);
    }
}

// Reads the numbers of one setting, from the scope's listing where possible. An unguided read
// inside a scope shares one listing of the whole plan; a guided one asks powercfg for its setting
// directly, since its plan may not be the active one.
std::vector<std::uint32_t> Native::indices(const std::string& plan, const session_tweaks::PowerRow& row, bool guided) {
    Native::AnalysisScope::Cache* cache = cache_of(this);
    if (cache && !guided) {
        // The cache does not record which plan was listed. That holds because unguided reads in a
        // scope get their plan from cache->current, so each of them passes the same one.
        if (!cache->settings) cache->settings = power_.command({"/qh", plan});
        auto found = hex_indices(setting_text(*cache->settings, row.setting));
        // Fewer than two numbers means the listing did not give both indices for this setting, so
        // the direct query below is tried before giving up.
        if (found.size() >= 2) return found;
    }
    return hex_indices(power_.command({"/qh", plan, row.subgroup, row.setting}));
}

// The plan comes from the snapshot when one is given, else from the scope's cache, else from
// powercfg. Naming the plan lets a write check and confirm the plan it captured even after another
// plan became active.
Json Native::read_power(std::string_view key, const session_tweaks::PowerRow& row, const Json* snapshot) {
    std::string plan;
    if (snapshot) {
        plan = power_adjustment::valid_guid(snapshot->is_object() && snapshot->contains("plan") ? (*snapshot)["plan"] : Json());
    } else if (Native::AnalysisScope::Cache* cache = cache_of(this)) {
        if (!cache->current) cache->current = power_.current();
        plan = *cache->current;
    } else {
        plan = power_.current();
    }
    const auto found = indices(plan, row, snapshot != nullptr);
    // Two numbers are the minimum, since the AC index is taken as the second from the end. For {0,
    // 100, 1, 5, 3} the size is 5, so found[3] = 5 becomes the value and the final 3, the DC
    // index, is not used.
    if (found.size() < 2) throw AdjustmentError(INDICES_UNCONFIRMED);
    // The AC index comes before the DC index, which ends the listing.
    Json result{{"plan", plan}, {"value", found[found.size() - 2]}};
    // A value outside the catalogue's accepted ones is refused here, so it never becomes a
    // snapshot that a later write would replace.
    if (!session_tweaks::valid_snapshot(key, result)) throw AdjustmentError(CUSTOM_VALUE);
    return result;
}

// Values are stored in the order of row.fields, the same order in which registry_write_request
// pairs them again; changing one side alone would write values under the wrong names.
Json Native::read_registry(std::string_view key, const session_tweaks::RegistryRow& row) {
    Json values = Json::array();
    const auto kind = row.text ? gaming_registry::ValueKind::string : gaming_registry::ValueKind::dword;
    for (const auto& field : row.fields) values.push_back(gaming_registry::read_value(platform_, row.path, field.name, kind));
    Json result{{"values", std::move(values)}};
    if (!session_tweaks::valid_snapshot(key, result)) throw AdjustmentError(CUSTOM_VALUE);
    return result;
}

// `snapshot` matters to the adapters and to power keys; a registry row has one fixed path, so it
// is ignored there.
Json Native::read(std::string_view key, const Json* snapshot) {
    if (!platform_.system_info().is_windows()) throw AdjustmentError(NOT_WINDOWS);
    using session_tweaks::Backend;
    const Backend backend = session_tweaks::backend_of(key);
    switch (backend) {
        case Backend::dns:
        case Backend::windows_choice:
        case Backend::network_adapter:
        case Backend::machine_experiment: {
            SnapshotAdapter* adapter = adapter_for(key);
            if (!adapter) throw AdjustmentError(NOT_ALLOWED);
            return adapter->read(key, snapshot);
        }
        // The table lookups here and in the next case are dereferenced without a test, so a key
        // that backend_of assigns to power or registry must have a row in the matching table.
        case Backend::power: return read_power(key, *session_tweaks::POWER().find(key), snapshot);
        case Backend::registry: return read_registry(key, *session_tweaks::REGISTRY().find(key));
        case Backend::none: break;
    }
    throw AdjustmentError(NOT_ALLOWED);
}

// Both snapshots are validated before anything is read or changed. An adapter key is then handed
// over together with the launcher, and the compare and read-back below do not run for it.
void Native::write(std::string_view key, const Json& expected, const Json& target) {
    if (!session_tweaks::valid_snapshot(key, expected) || !session_tweaks::valid_snapshot(key, target)) {
        throw AdjustmentError(INVALID_TRANSITION);
    }
    using session_tweaks::Backend;
    const Backend backend = session_tweaks::backend_of(key);
    if (backend != Backend::power && backend != Backend::registry) {
        SnapshotAdapter* adapter = adapter_for(key);
        if (!adapter) throw AdjustmentError(NOT_ALLOWED);
        adapter->write(key, expected, target, launcher_);
        return;
    }
    // Reads the plan that `expected` names, not the active one, so switching plans in the meantime
    // does not look like a changed value.
    if (read(key, &expected) != expected) throw AdjustmentError(CHANGED_OUTSIDE);
    if (backend == Backend::power) {
        // The comparison above covered the plan of `expected` alone, so a target in another plan
        // would overwrite a value nobody compared.
        if (target["plan"] != expected["plan"]) throw AdjustmentError(INVALID_PLAN);
        const session_tweaks::PowerRow& row = *session_tweaks::POWER().find(key);
        const std::string plan = target["plan"].get<std::string>();
        // Sets the AC index alone; the DC index of the same setting stays as it is.
        power_.command({"/setacvalueindex", plan, row.subgroup, row.setting, std::to_string(target["value"].get<std::int64_t>())});
        // A new index of the active plan takes effect only when the plan is set active again; a
        // plan that is not active is left as it is.
        if (power_.current() == plan) power_.command({"/setactive", plan});
    } else {
        // The helper compares the fields again just before writing, which catches a change made
        // between the read above and the elevated start.
        const platform::ScriptRequest request = registry_write_request(key, expected, target);
        std::uint32_t code = 0;
        {
            // The lock covers both the test and the launch, so another thread taking it cannot
            // start a helper in between. It is released before the read-back.
            std::lock_guard<std::recursive_mutex> guard(launcher_.lock());
            if (launcher_.has_running_helper()) throw AdjustmentError(HELPER_RUNNING);
            code = launcher_._launch(winutil::powershell_exe(platform_), request);
        }
        if (code != 0) {
            // The log keeps the code that the message leaves out: 21 means a field no longer held
            // its expected value, 20 that the script hit an error.
            logger()->warn("Auxiliar de {} terminou com o código {}.", key, code);
            throw AdjustmentError(WRITE_UNCONFIRMED);
        }
    }
    // Reading with the target as snapshot looks at the plan just written and bypasses the scope's
    // cache, so a command that ended without effect is noticed.
    if (read(key, &target) != target) throw session_tweaks::WriteUnconfirmed(READBACK_UNCONFIRMED);
}

}  // namespace velqora::services::session_backend
