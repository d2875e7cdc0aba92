/*
 * Turns a row name and a wanted value into one checked change of a machine-wide registry policy. A
 * static table, built on first use from the rows below and the policy catalogue, supplies path,
 * value name, target and recognised values to the other functions. A write passes through the
 * transition check, the support conditions, a registry read, an elevated PowerShell helper and a
 * second read, in that order, and a refusal at one step stops the ones after it. Refusals are
 * thrown as AdjustmentError carrying a Portuguese sentence, while details such as parse errors and
 * helper exit codes go to the log.
 */
#include "velqora/services/tuning/machine_policies.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/base/xml.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/shell/windows_shortcuts.hpp"
#include "velqora/services/shell/windows_version.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/tuning/policy_catalog.hpp"
#include "velqora/services/tuning/privacy_controls.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::machine_policies {

namespace {

// The sentences from here to READBACK_UNCONFIRMED are used below as AdjustmentError texts. A
// caller that shows the exception shows these words, so they describe the refusal and leave out
// technical detail.
constexpr const char* NOT_ALLOWED = "Política não permitida.";
constexpr const char* DIAGNOSTIC_DUPLICATE =
    "Esta edição usa a opção específica de diagnóstico desligado; evita políticas duplicadas.";
constexpr const char* NEEDS_ENTERPRISE = "Esta política exige Enterprise/Education compatível.";
constexpr const char* CLASSIC_ONLY = "Esta preferência clássica não se aplica a esta versão.";
constexpr const char* CONTENT_NEEDS_ENTERPRISE =
    "Esta política exige Windows Enterprise/Education compatível; não será forçada no Home/Pro.";
constexpr const char* NOTEPAD_UNCONFIRMED = "Bloco de Notas 11.2503.16.0 ou superior não confirmado; IA preservada.";
constexpr const char* BACKGROUND_UNCONFIRMED =
    "A política de apps em segundo plano não foi confirmada nesta instalação do Windows.";
constexpr const char* FEEDS_UNCONFIRMED = "Recurso Notícias e interesses não confirmado nesta instalação do Windows 10.";
constexpr const char* HIGHLIGHTS_UPDATE =
    "Atualização necessária para os destaques da pesquisa não confirmada. Configuração preservada.";
constexpr const char* READ_ONLY_WINDOWS = "Política disponível somente no Windows compatível.";
constexpr const char* UNRECOGNISED = "Política existente não reconhecida. Preservada.";
constexpr const char* READ_UNCONFIRMED = "Leitura de política não confirmada.";
constexpr const char* VALUE_NOT_ALLOWED = "Valor não permitido.";
constexpr const char* TRANSITION_REFUSED = "Transição de política não autorizada.";
constexpr const char* HELPER_RUNNING = "A autorização anterior ainda está em andamento. Aguarde e confira Restauração.";
constexpr const char* HELPER_FAILED = "Política não confirmada; autorização cancelada, conflito ou bloqueio do Windows.";
constexpr const char* READBACK_UNCONFIRMED = "Valor da política não confirmado. Confira Restauração.";

constexpr const char* OWN_CATEGORY = "Políticas opcionais — administrador";
constexpr const char* CLOUD_CONTENT = "Software\\Policies\\Microsoft\\Windows\\CloudContent";
constexpr const char* SYSTEM = "Software\\Policies\\Microsoft\\Windows\\System";
constexpr const char* DELIVERY = "Software\\Policies\\Microsoft\\Windows\\DeliveryOptimization";

// Source form of an own row, from which build_table makes both a Policy and a Spec. A null `only`
// becomes an empty optional, meaning that the row names no single Windows family.
struct OwnRow {
    const char* name;
    const char* path;
    const char* value;
    std::int64_t target;
    std::int64_t build;
    const char* only;
    const char* title;
    const char* description;
};

// The names are also compared as literals in own_values and support, so renaming a row here alone
// changes its behaviour. If "delivery_bandwidth" were renamed, own_values would fall back to null,
// 0 and 1, and its target of 20 would then be refused by check_transition. The array size must
// equal the number of rows: a larger size would leave entries with null pointers, which
// build_table cannot turn into strings.
constexpr std::array<OwnRow, 15> OWN = {{
    {"consumer_features", CLOUD_CONTENT, "DisableWindowsConsumerFeatures", 1, 17134, nullptr,
     "Reduzir experiências promocionais da Microsoft",
     "Retira sugestões e experiências de consumidor abrangidas pela política. Não remove apps instalados. "
     "Enterprise/Education compatível; preferência de conteúdo, sem ganho de FPS medido."},
    {"windows_tips", CLOUD_CONTENT, "DisableSoftLanding", 1, 14393, nullptr, "Ocultar dicas do Windows",
     "Retira dicas e apresentações abrangidas pela política. Preserva ajuda, notificações normais e atualizações. "
     "Enterprise/Education compatível; preferência de interface."},
    {"cloud_optimized_content", CLOUD_CONTENT, "DisableCloudOptimizedContent", 1, 22000, "Windows 11",
     "Usar conteúdo padrão nas experiências do Windows 11",
     "Substitui conteúdo otimizado pela nuvem pelo conteúdo padrão nas experiências abrangidas. Não desliga a internet "
     "ou a conta. Somente Enterprise/Education compatível."},
    {"consumer_account_content", CLOUD_CONTENT, "DisableConsumerAccountStateContent", 1, 22000, "Windows 11",
     "Reduzir conteúdo ligado à conta de consumidor",
     "Usa conteúdo padrão em experiências do Windows 11 baseadas no estado da conta de consumidor. Preserva sua conta "
     "e arquivos. Somente Enterprise/Education compatível."},
    {"advertising_id", "Software\\Policies\\Microsoft\\Windows\\AdvertisingInfo", "DisabledByGroupPolicy", 1, 14393,
     nullptr, "Desativar ID de publicidade do Windows",
     "Impede apps de usar o identificador de publicidade entre aplicativos. Preferência de privacidade, sem ganho de "
     "FPS medido. Não bloqueia todos os anúncios nem desliga telemetria, atualizações ou serviços. Revise antes de "
     "escolher."},
    {"windows_background_apps", "Software\\Policies\\Microsoft\\Windows\\AppPrivacy", "LetAppsRunInBackground", 2,
     15063, nullptr, "Restringir apps do Windows em segundo plano",
     "Impede atividade em segundo plano dos apps Windows abrangidos pela política, quando não estão em uso. Pode "
     "reduzir trabalho e sincronização desses apps, mas interromper notificações, e-mail e outras tarefas. Exceções "
     "por app são preservadas. Não fecha Steam, Chrome, TikTok Studio ou outros programas clássicos. Escolha somente "
     "se não depende dessa atividade; não é ganho de FPS medido."},
    {"news_interests", "Software\\Policies\\Microsoft\\Windows\\Windows Feeds", "EnableFeeds", 0, 19041, "Windows 10",
     "Desativar Notícias e interesses do Windows 10",
     "Windows 10 Pro compatível: desliga o painel Notícias e interesses e sua opção na barra de tarefas. Escolha "
     "somente se não usa esse conteúdo. Não se aplica ao Windows 11, que tem Widgets separado; não desliga busca, "
     "atualizações ou segurança."},
    {"clipboard_history", SYSTEM, "AllowClipboardHistory", 0, 17763, nullptr,
     "Desativar histórico da área de transferência",
     "Windows 10 1809+/11 Pro compatível: impede armazenar histórico para Win+V. Copiar/colar atual continua "
     "disponível. Não recupera itens do histórico; salve os que precisa antes. É preferência opcional de memória e "
     "privacidade, sem previsão de FPS."},
    {"clipboard_sync", SYSTEM, "AllowCrossDeviceClipboard", 0, 17763, nullptr,
     "Desativar sincronização da área de transferência",
     "Windows 10 1809+/11 Pro compatível: impede compartilhar o conteúdo copiado entre dispositivos da mesma conta. "
     "Mantém copiar/colar local. Desmarque se usa essa sincronização; não desliga sua conta ou OneDrive."},
    {"widgets_policy", "Software\\Policies\\Microsoft\\Dsh", "AllowNewsAndInterests", 0, 22000, "Windows 11",
     "Desativar Widgets do Windows 11",
     "Retira o painel Widgets e seu conteúdo da barra de tarefas. Não remove aplicativos, atualizações ou segurança. "
     "Exige Windows 11 Pro/Enterprise/Education compatível; escolha somente se não usa o painel."},
    {"search_highlights", "Software\\Policies\\Microsoft\\Windows\\Windows Search", "EnableDynamicContentInWSB", 0,
     19042, nullptr, "Retirar destaques da pesquisa do Windows",
     "Retira conteúdo em destaque da pesquisa, mantendo busca local e indexação. Exige Windows 10/11 "
     "Pro/Enterprise/Education com atualização compatível. É simplificação da interface, sem previsão de FPS."},
    {"game_dvr_policy", "Software\\Policies\\Microsoft\\Windows\\GameDVR", "AllowGameDVR", 0, 10240, "Windows 10",
     "Desligar gravação de jogos do Windows",
     "Política documentada somente para Windows 10 desktop compatível. Desativa gravação/transmissão do Windows, não "
     "remove a Game Bar nem afeta OBS. Marque somente se não usa essa gravação."},
    {"delivery_bandwidth", DELIVERY, "DOPercentageMaxBackgroundBandwidth", 20, 17134, nullptr,
     "Limitar downloads de atualização em segundo plano",
     "Limita a Otimização de Entrega a 20% da banda medida para downloads em segundo plano. Atualizações podem "
     "demorar mais. Não limita Steam, Epic ou toda a internet; não garante redução do ping."},
    {"delivery_peers", DELIVERY, "DODownloadMode", 0, 10586, nullptr,
     "Evitar compartilhamento de atualizações com outros PCs",
     "Usa modo HTTP somente da Otimização de Entrega. Mantém downloads de atualização; desativa peering, podendo "
     "aumentar consumo de internet. Não desativa o serviço nem o Windows Update."},
    {"app_archiving", "Software\\Policies\\Microsoft\\Windows\\Appx", "AllowAutomaticAppArchiving", 0, 22000,
     "Windows 11", "Manter apps pouco usados instalados",
     "No Windows 11 compatível, impede arquivamento automático de apps pouco usados. Pode ocupar mais disco; evita "
     "precisar baixá-los novamente. Não aumenta FPS e não reinstala apps já arquivados."},
}};

// Lists what may be found stored, which is wider than what may be written. For delivery_peers, a
// stored 3 is recognised and read() returns it, but a change from 3 to the target 0 is refused as
// a transition, so a value chosen elsewhere stays in place. A row's own target has to be in its
// list, or the row can no longer be applied.
Json own_values(std::string_view name) {
    if (name == "windows_background_apps") return Json::array({nullptr, 0, 1, 2});
    if (name == "delivery_bandwidth") return policy_catalog::range_values(100);
    if (name == "delivery_peers") return Json::array({nullptr, 0, 1, 2, 3, 99, 100});
    if (name == "app_archiving") return Json::array({nullptr, 0, 1, 65535});
    return Json::array({nullptr, 0, 1});
}

// `index` holds positions in `policies` and not pointers, so it stays right when the vector grows
// or the table is moved. It covers only `policies`; `specs` is a separate list.
struct Table {
    std::vector<Policy> policies;
    std::vector<Spec> specs;
    std::unordered_map<std::string, std::size_t> index;
};

// Own rows go in before the catalogue's, in both lists, and that is the order POLICIES() and
// SPECS() expose. The index is filled last, once the positions are final.
Table build_table() {
    Table t;
    for (const OwnRow& row : OWN) {
        t.policies.push_back({row.name, row.path, row.value, row.target, row.build,
                              row.only ? std::optional<std::string>(row.only) : std::nullopt, own_values(row.name)});
        // The "values" entry carries the full recognised list, not just the two states that can be
        // written.
        t.specs.push_back({row.name, Json{{"title", row.title},
                                          {"description", std::string(row.description) + COMMON_ENDING},
                                          {"target", row.target},
                                          {"values", own_values(row.name)},
                                          {"category", OWN_CATEGORY},
                                          {"optional", true},
                                          {"policy", true},
                                          {"requires_admin", true},
                                          {"manual_only", true}}});
    }
    for (const policy_catalog::Field& f : policy_catalog::FIELDS()) {
        t.policies.push_back({f.name, f.path, f.value, f.target, f.build, f.only, f.values});
    }
    for (const policy_catalog::Spec& s : policy_catalog::SPECS()) {
        // Works on a copy, so the ending is added to this table's text and the catalogue keeps its
        // own description. get<std::string>() throws if a catalogue description is not a string,
        // which stops the table from being built.
        Spec spec{s.name, s.row};
        spec.row["description"] = s.row["description"].get<std::string>() + COMMON_ENDING;
        t.specs.push_back(std::move(spec));
    }
    for (std::size_t i = 0; i < t.policies.size(); ++i) {
        // emplace leaves an existing entry alone and reports false. Without this test, a catalogue
        // row reusing an own name would sit in POLICIES() while policy() kept returning the
        // earlier row with its path and target.
        if (!t.index.emplace(t.policies[i].name, i).second) {
            throw std::logic_error("duplicate machine policy " + t.policies[i].name);
        }
    }
    return t;
}

// The local static is initialised once, even when several threads arrive together, and is const
// afterwards. Pointers and references handed out from it therefore stay valid until static
// destruction. If build_table throws, the static remains uninitialised and the next call tries
// again.
const Table& table() {
    static const Table built = build_table();
    return built;
}

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.policies"); }

bool enterprise_class(const compatibility::WindowsContext& context) {
    return compatibility::edition_begins_with(context.edition, {"enterprise", "education", "iotenterprise"});
}

// The test on `n` must come before the search. The lists contain null, for which integer_of has no
// number, so without it a non-integer value such as a string would compare as empty against empty
// and pass as recognised.
bool recognised(const Policy& row, const Json& value) {
    if (value.is_null()) return true;  // every row lists absent
    const auto n = jsonutil::integer_of(value);
    return n && std::any_of(row.values.begin(), row.values.end(), [&](const Json& v) { return jsonutil::integer_of(v) == n; });
}

// Each value null or a recognised integer, and then null or the row's target: a row only ever
// moves between absent and its target.
void check_transition(const Policy& row, std::initializer_list<const Json*> values) {
    // A full pass over the values comes first, so an unrecognised value decides the error whatever
    // its position. For delivery_peers, 3 to 7 gives VALUE_NOT_ALLOWED because 7 is not listed,
    // while 3 to 0 gets past this loop and fails in the next one with TRANSITION_REFUSED.
    for (const Json* v : values) {
        if (!v->is_null() && !(jsonutil::integer_of(*v) && recognised(row, *v))) throw AdjustmentError(VALUE_NOT_ALLOWED);
    }
    for (const Json* v : values) {
        if (!v->is_null() && jsonutil::integer_of(*v) != row.target) throw AdjustmentError(TRANSITION_REFUSED);
    }
}

// A dotted version of whole numbers, part by part; nothing for anything else.
std::optional<std::vector<std::uint64_t>> version_parts(const std::string& text) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // For a trailing dot, as in "11.", `start` equals the text's length here. substr accepts
        // that position and yields an empty part, which is rejected below without an out_of_range
        // exception.
        const std::string_view part = std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        std::uint64_t n = 0;
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // The whole part has to be consumed: "16a" stops early, "11..3" has an empty part, and a
        // number beyond 64 bits reports an error. from_chars also skips no spaces and accepts no
        // plus sign, so " 11" is refused too.
        if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
        parts.push_back(n);
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

void confirm_notepad(platform::Platform& platform) {
    WriterTracking tracking(platform);
    // A failure to start or the time-out is not a refusal: it reaches the caller as it is.
    const winutil::CommandResult result = winutil::run_script(platform, tracking, notepad_query());
    // Vectors compare part by part as numbers, so 11.2504.1.0 passes on its second part although 1
    // is less than 16. A shorter version with equal leading parts sorts lower: 11.2503.16 without
    // the final 0 does not reach the minimum.
    static const std::vector<std::uint64_t> MINIMUM = {11, 2503, 16, 0};
    bool confirmed = false;
    // A non-zero exit code, unreadable JSON, an empty list and versions that are all too old end
    // in the same refusal below. Only an exception from run_script itself leaves by another way.
    if (result.exit_code == 0) {
        try {
            const Json versions = jsonutil::parse(text::trim_ascii(result.output));
            if (versions.is_array()) {
                for (const Json& v : versions) {
                    if (!v.is_string()) continue;
                    const auto parts = version_parts(v.get<std::string>());
                    // One sufficient version is enough, even if the list also holds older ones. A
                    // version that cannot be parsed is passed over and does not spoil the rest.
                    if (parts && *parts >= MINIMUM) confirmed = true;
                }
            }
        } catch (const std::exception& e) {
            log()->info("Versão do Bloco de Notas ilegível: {}", e.what());
        }
    }
    if (!confirmed) throw AdjustmentError(NOTEPAD_UNCONFIRMED);
}

// Whether the last matching policy element of AppPrivacy.admx declares LetAppsRunInBackground.
void confirm_background_apps(platform::Platform& platform, const Policy& row) {
    bool confirmed = false;
    try {
        auto& fs = platform.fs();
        const std::string file = platform::path::join(
            platform::path::join(windows_shortcuts::_windows_directory(fs), "PolicyDefinitions"), "AppPrivacy.admx");
        // The path is validated before the file is examined or read. A failure throws, and the
        // catch below turns it into an unconfirmed template.
        storage::validate_chain(fs, file);
        const platform::FileStat st = fs.stat_nofollow(file);
        if (!st.exists || st.is_directory || st.is_reparse() || st.size > MAX_APP_PRIVACY_BYTES) {
            throw std::runtime_error("no usable template");
        }
        // Asks for one byte more than the limit, so the next test can tell a file of exactly
        // 1048576 bytes from one that grew after its size was taken.
        const std::string bytes = fs.read_file(file, MAX_APP_PRIVACY_BYTES + 1);
        if (bytes.size() > MAX_APP_PRIVACY_BYTES) throw std::runtime_error("template too large");
        const auto elements = xml::parse(bytes);
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const xml::Element& e = elements[i];
            const std::string* name = e.attribute("name");
            const std::string* cls = e.attribute("class");
            const std::string* key = e.attribute("key");
            // Policy name and class must match exactly, while the key ignores ASCII case, as
            // registry paths do. A "User" class is skipped because the row writes under
            // HKEY_LOCAL_MACHINE. The row's value name serves twice: as the policy's name here and
            // as the valueName looked for below.
            if (e.local != "policy" || !name || *name != row.value || !cls || (*cls != "Machine" && *cls != "Both") ||
                !key || !text::equal_fold_ascii(*key, row.path)) {
                continue;
            }
            bool declares = false;
            // Starts at the policy element itself, so a valueName on it counts as much as one on
            // an element that follows up to e.end.
            for (std::size_t c = i; c < e.end; ++c) {
                const std::string* value_name = elements[c].attribute("valueName");
                if (value_name && *value_name == row.value) declares = true;
            }
            confirmed = declares;  // the last matching element decides
        }
    } catch (const std::exception& e) {
        log()->info("Modelo de apps em segundo plano não confirmado: {}", e.what());
        // An exception can arrive after an earlier element already set this to true. The reset
        // keeps a template that failed part of the way from counting as confirmation.
        confirmed = false;
    }
    if (!confirmed) throw AdjustmentError(BACKGROUND_UNCONFIRMED);
}

// Feeds.admx under the Windows folder the system names. The environment's SystemRoot is never
// asked: this program runs elevated with an environment that an unelevated user can set.
void confirm_feeds(platform::Platform& platform) {
    try {
        auto& fs = platform.fs();
        const std::string file = platform::path::join(
            platform::path::join(windows_shortcuts::_windows_directory(fs), "PolicyDefinitions"), "Feeds.admx");
        storage::validate_chain(fs, file);
        const platform::FileStat st = fs.stat_nofollow(file);
        // The presence of an ordinary file is the whole test; its content is not read. A missing
        // file, a directory, a reparse point and an exception all reach the throw at the end.
        if (st.exists && !st.is_directory && !st.is_reparse()) return;
    } catch (const std::exception& e) {
        log()->info("Modelo de Notícias e interesses não confirmado: {}", e.what());
    }
    throw AdjustmentError(FEEDS_UNCONFIRMED);
}

void check_highlights_revision(platform::Platform& platform, std::int64_t build) {
    // Only these four builds depend on the update revision; others return at once, including 0,
    // which support passes when the build is unknown. On 19044, revision 1619 is refused and 1620
    // accepted, while 22000 needs 1761. On the listed builds an unreadable revision is a refusal.
    if (build != 19042 && build != 19043 && build != 19044 && build != 22000) return;
    const std::int64_t minimum = build == 22000 ? 1761 : 1620;
    const auto ubr = windows_version::update_revision(platform);
    if (!ubr || *ubr < minimum) throw AdjustmentError(HIGHLIGHTS_UPDATE);
}

// The compare-and-set script after the shared prelude: the managed-machine prelude (up to
// BODY_MARKER), then the body. The data literal holds path, value, expected and target.
constexpr std::string_view TEMPLATE_PRELUDE =
    "$ErrorActionPreference='Stop'; try {\n"
    "$request = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | "
    "Microsoft.PowerShell.Utility\\ConvertFrom-Json\n"
    "$system = CimCmdlets\\Get-CimInstance -ClassName Win32_ComputerSystem\n"
    "if ($null -eq $system -or $system.PartOfDomain -ne $false) { exit 21 }\n"
    "$base = [Microsoft.Win32.RegistryKey]::OpenBaseKey([Microsoft.Win32.RegistryHive]::LocalMachine, "
    "[Microsoft.Win32.RegistryView]::Registry64)\n"
    "$join = $base.OpenSubKey('SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo', $false)\n"
    "if ($null -ne $join) {\n"
    "    $joined = $join.SubKeyCount -gt 0\n"
    "    $join.Dispose()\n"
    "    if ($joined) { exit 21 }\n"
    "}\n"
    "Microsoft.PowerShell.Utility\\Add-Type -TypeDefinition @'\n"
    "using System;\n"
    "using System.Runtime.InteropServices;\n"
    "public static class VelqoraMdmReadNative {\n"
    "    [DllImport(\"MDMRegistration.dll\", CharSet = CharSet.Unicode, ExactSpelling = true)]\n"
    "    [DefaultDllImportSearchPaths(DllImportSearchPath.System32)]\n"
    "    public static extern int IsDeviceRegisteredWithManagement([MarshalAs(UnmanagedType.Bool)] out bool registered, "
    "uint upnMaxLength, IntPtr upn);\n"
    "}\n"
    "'@\n"
    "$registered = $false\n"
    "$status = [VelqoraMdmReadNative]::IsDeviceRegisteredWithManagement([ref]$registered, 0, [IntPtr]::Zero)\n"
    "if ($status -ne 0 -or $registered) { exit 21 }\n";

// Continues the `try` block and the `$base` key opened by the prelude, so it cannot run alone, and
// its first line must keep matching BODY_MARKER. Exit code 21 means a refusal, such as a value
// that is not a DWORD or differs from `expected`; 20 means an exception; 0 means done. A null
// stands for absent and differs from a stored 0. The BitConverter steps keep the 32 bits while
// changing sign: .NET returns 0xFFFFFFFF as -1, which becomes 4294967295 for the comparison.
// Removing the value leaves its key in place.
constexpr std::string_view TEMPLATE_BODY =
    "$key=$base.OpenSubKey([string]$request.path, $true)\n"
    "$current = $null\n"
    "if ($null -ne $key -and @($key.GetValueNames()) -contains [string]$request.value) {\n"
    "    if ($key.GetValueKind([string]$request.value) -ne [Microsoft.Win32.RegistryValueKind]::DWord) { exit 21 }\n"
    "    $current = [BitConverter]::ToUInt32([BitConverter]::GetBytes([int32]$key.GetValue([string]$request.value)), 0)\n"
    "}\n"
    "$expected = $request.expected\n"
    "$target = $request.target\n"
    "if ($current -ne $expected) { exit 21 }\n"
    "if ($null -eq $target) {\n"
    "    if ($null -ne $key) { $key.DeleteValue([string]$request.value, $false) }\n"
    "} else {\n"
    "    if ($null -eq $key) { $key = $base.CreateSubKey([string]$request.path) }\n"
    "    $key.SetValue([string]$request.value, [BitConverter]::ToInt32([BitConverter]::GetBytes([uint32]$target), 0), "
    "[Microsoft.Win32.RegistryValueKind]::DWord)\n"
    "}\n"
    "if ($null -ne $key) { $key.Dispose() }\n"
    "$base.Dispose()\n"
    "exit 0\n"
    "} catch {\n"
    "    exit 20\n"
    "}\n";

// `@(...)` together with -InputObject keeps the output a JSON list for one package or none; piping
// the versions in would turn a single one into a bare string, which confirm_notepad does not
// accept. -ErrorAction Stop makes a failed lookup an error, so it is not mistaken for an empty
// list.
constexpr std::string_view NOTEPAD_SCRIPT =
    "$versions = @(Appx\\Get-AppxPackage -Name Microsoft.WindowsNotepad -ErrorAction Stop | "
    "Microsoft.PowerShell.Utility\\Select-Object -ExpandProperty Version)\n"
    "Microsoft.PowerShell.Utility\\ConvertTo-Json -InputObject $versions -Compress\n";

// The samples cover both directions, absent to target and target to absent. They pass through
// check_transition, so the literals 0 and 20 must follow the targets in OWN; changing a target
// there alone makes script_for throw here.
const platform::ScriptRegistration COMPARE_AND_SET_REGISTRATION(SCRIPT_NAME, [] {
    return std::vector{script_for("game_dvr_policy", Json(), Json(0)), script_for("delivery_bandwidth", Json(20), Json())};
});
const platform::ScriptRegistration NOTEPAD_REGISTRATION(NOTEPAD_SCRIPT_NAME, [] { return std::vector{notepad_query()}; });

}  // namespace

const std::vector<Policy>& POLICIES() { return table().policies; }

// Gives null for an unknown name, so callers test the result before using it. The pointer leads
// into the static table and must not be deleted.
const Policy* policy(std::string_view name) {
    const Table& t = table();
    const auto it = t.index.find(std::string(name));
    return it == t.index.end() ? nullptr : &t.policies[it->second];
}

const std::vector<Spec>& SPECS() { return table().specs; }

// Checks go from facts about the edition and build to probes that read files or start PowerShell,
// so an unsuitable PC is refused before that work begins. The first failing condition supplies the
// sentence the caller sees.
void support(platform::Platform& platform, const std::string& name, bool applying) {
    const Policy* row = policy(name);
    if (!row) throw AdjustmentError(NOT_ALLOWED);
    const compatibility::WindowsContext context = compatibility::windows_context(platform);
    const bool enterprise = enterprise_class(context);
    if (name == "diagnostic_required" && enterprise) throw AdjustmentError(DIAGNOSTIC_DUPLICATE);
    // Null for the own rows, which therefore skip the catalogue's edition, maximum and confirm
    // steps.
    const policy_catalog::Field* field = policy_catalog::field(name);
    if (field) {
        if (field->enterprise && !enterprise) throw AdjustmentError(NEEDS_ENTERPRISE);
        // The maximum is inclusive. An unknown build counts as 0 and passes this test, leaving the
        // decision to machine_policy_support below, which receives the whole context.
        if (field->maximum && context.build.value_or(0) > *field->maximum) throw AdjustmentError(CLASSIC_ONLY);
    }
    // OwnRow has no field for an edition requirement, so the four CloudContent rows are named
    // here. A new own row with the same requirement has to be added to this condition.
    if ((name == "consumer_features" || name == "windows_tips" || name == "cloud_optimized_content" ||
         name == "consumer_account_content") &&
        !enterprise) {
        throw AdjustmentError(CONTENT_NEEDS_ENTERPRISE);
    }
    const auto [supported, sentence] = compatibility::machine_policy_support(context, row->build, row->only);
    if (!supported) throw AdjustmentError(sentence);
    if (field) policy_catalog::confirm(platform, name);
    if (name == "notepad_ai") confirm_notepad(platform);
    privacy_controls::check(platform, name, context, applying);
    if (name == "windows_background_apps") confirm_background_apps(platform, *row);
    if (name == "news_interests") confirm_feeds(platform);
    if (name == "search_highlights") check_highlights_revision(platform, context.build.value_or(0));
}

Json read(platform::Platform& platform, const std::string& name) {
    const Policy* row = policy(name);
    // An unknown name and a system other than Windows share one sentence, and the registry is not
    // touched in either case.
    if (!row || !platform.system_info().is_windows()) throw AdjustmentError(READ_ONLY_WINDOWS);
    const platform::RegRead r =
        platform.registry().get(platform::Hive::hklm, platform::RegView::key64, row->path, row->value);
    // Only a missing key or value counts as absent. A denied or failed read must throw: returned
    // as null, it would tell write() that the policy is not configured and that a removal is
    // already complete.
    switch (r.status) {
        case platform::RegStatus::ok: break;
        case platform::RegStatus::key_missing:
        case platform::RegStatus::value_missing: return Json();
        case platform::RegStatus::access_denied:
        case platform::RegStatus::error: throw AdjustmentError(READ_UNCONFIRMED);
    }
    const Json value(static_cast<std::int64_t>(r.value.number));
    // Both the type and the number have to fit. A string value is refused whatever it contains,
    // and so is a DWORD such as 5 for delivery_peers, which is not in its list. write() therefore
    // stops before starting a helper.
    if (r.value.type != platform::RegType::dword || !recognised(*row, value)) throw AdjustmentError(UNRECOGNISED);
    return value;
}

platform::ScriptRequest script_for(const std::string& name, const Json& expected, const Json& target) {
    const Policy* row = policy(name);
    if (!row) throw AdjustmentError(NOT_ALLOWED);
    check_transition(*row, {&expected, &target});
    // After check_transition, a value that is not null equals the row's target, so the data is
    // built from the table's own integer. Path and value name come from the table as well; the
    // caller's name serves only for the lookup and does not enter the script.
    const Json row_target(row->target);
    const Json data{{"path", row->path},
                    {"value", row->value},
                    {"expected", expected.is_null() ? Json() : row_target},
                    {"target", target.is_null() ? Json() : row_target}};
    return platform::script_request(SCRIPT_NAME, std::string(TEMPLATE_PRELUDE) + std::string(TEMPLATE_BODY), data);
}

// The text ends after the management checks with its `try` block still open. In it, a failed
// registration query counts like a registered device: a non-zero status exits with 21, so a body
// appended to it runs only after a clear negative answer.
std::string managed_machine_prelude() { return std::string(TEMPLATE_PRELUDE); }

platform::ScriptRequest notepad_query() {
    platform::ScriptRequest r = platform::script_request(NOTEPAD_SCRIPT_NAME, NOTEPAD_SCRIPT, Json());
    // write() calls support while holding `lock_`, so this limit also bounds how long a slow
    // package lookup can hold up other writes on the same object.
    r.timeout_seconds = NOTEPAD_TIMEOUT_SECONDS;
    return r;
}

// Members are initialised in the order the class declares them, so `owned_tracking_` must stay
// declared before `launcher_`, whose construction dereferences it. Swapping the declarations would
// dereference a pointer not yet set.
MachinePolicies::MachinePolicies(platform::Platform& platform)
    : platform_(platform),
      owned_tracking_(std::make_unique<WriterTracking>(platform)),
      launcher_(platform, platform.elevated_scripts(), *owned_tracking_) {}

// Here `owned_tracking_` stays null and the caller keeps ownership of both the launcher backend
// and the tracking, so code in this class must not assume that the pointer is set.
MachinePolicies::MachinePolicies(platform::Platform& platform, platform::ElevatedScripts& elevated,
                                 WriterTracking& tracking)
    : platform_(platform), launcher_(platform, elevated, tracking) {}

void MachinePolicies::write(const std::string& name, const Json& target) {
    // Held from the first check to the final read, so two writes on one object cannot interleave.
    // Another object has its own lock; against that, and against other programs, the helper's
    // comparison with `expected` is what detects a changed value.
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    const Policy* row = policy(name);
    if (!row) throw AdjustmentError(NOT_ALLOWED);
    check_transition(*row, {&target});
    // A null target has no integer and so differs from the row's target, which makes `applying`
    // false for a removal. The other support conditions still have to hold when restoring.
    support(platform_, name, jsonutil::integer_of(target) == row->target);
    // This value becomes the helper's `expected`. If it is recognised but is neither absent nor
    // the target, script_for throws below and no elevation is requested.
    const Json current = read(platform_, name);
    if (current == target) return;
    // The transition is checked before anything is started.
    const platform::ScriptRequest request = script_for(name, current, target);
    std::uint32_t code = 0;
    {
        // Held over both the test and the launch, so another user of launcher() that takes this
        // lock cannot start a helper in between. It is taken after `lock_`; code needing both
        // should keep that order to avoid a deadlock.
        const std::lock_guard<std::recursive_mutex> launch(launcher_.lock());
        if (launcher_.has_running_helper()) throw AdjustmentError(HELPER_RUNNING);
        code = launcher_._launch(winutil::powershell_exe(platform_), request);
    }
    // The user gets one sentence for every failure, so the log line is the place where 20, 21 and
    // other codes can be told apart.
    if (code != 0) {
        log()->warn("Auxiliar da política {} terminou com o código {}.", name, code);
        throw AdjustmentError(HELPER_FAILED);
    }
    // Exit code 0 alone is not taken as success. The value is read again in this process, and a
    // difference, for example a change made right after the helper ended, is reported instead of
    // being passed over.
    if (read(platform_, name) != target) throw AdjustmentError(READBACK_UNCONFIRMED);
}

}  // namespace velqora::services::machine_policies
