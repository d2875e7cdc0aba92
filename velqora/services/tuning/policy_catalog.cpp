/*
 * Holds the table of optional Windows policies and checks a policy against the administrative
 * template (ADMX) found on the PC. The table is filled on first use from the privacy rows, the
 * single rows and release290_policies, all through one add function; FIELDS, POLICIES and SPECS
 * present it in the same order. confirm takes a row or given metadata, parses the template it
 * names and returns only if that template declares the same policy, class, key, value name and
 * target. Nothing here writes to the registry.
 */
#include "velqora/services/tuning/policy_catalog.hpp"

#include <any>
#include <array>
#include <charconv>
#include <exception>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/base/xml.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/shell/windows_shortcuts.hpp"
#include "velqora/services/tuning/release290_policies.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::policy_catalog {

namespace {

// Source of one app-permission row, which build() expands to a full Field. `fragment` ends the
// title and `effect` ends a sentence of the description, so both must read on from the fixed
// Portuguese text there. A null `only` means no restriction to one Windows name.
struct Privacy {
    const char* identity;
    const char* value;
    std::int64_t build;
    const char* only;
    const char* fragment;
    const char* effect;
};

// `value` serves both as the registry value name and as the policy name in AppPrivacy.admx, so a
// row fits here only if the two are spelled the same. A policy with differing names needs a call
// of its own.
constexpr std::array<Privacy, 20> PRIVACY = {{
    {"account", "LetAppsAccessAccountInfo", 19041, nullptr, "informações da conta", "identificação da conta"},
    {"calendar", "LetAppsAccessCalendar", 19041, nullptr, "calendário", "integração com calendário"},
    {"calls", "LetAppsAccessCallHistory", 19041, nullptr, "histórico de chamadas", "consulta de chamadas"},
    {"contacts", "LetAppsAccessContacts", 19041, nullptr, "contatos", "integração com contatos"},
    {"email", "LetAppsAccessEmail", 19041, nullptr, "e-mail", "integração com correio"},
    {"location", "LetAppsAccessLocation", 19041, nullptr, "localização", "mapas e resultados locais"},
    {"messages", "LetAppsAccessMessaging", 19041, nullptr, "mensagens", "leitura e envio de mensagens"},
    {"motion", "LetAppsAccessMotion", 19041, nullptr, "sensores de movimento", "recursos que usam sensores"},
    {"notifications", "LetAppsAccessNotifications", 19041, nullptr, "notificações",
     "leitura de notificações por outros apps"},
    {"phone", "LetAppsAccessPhone", 19041, nullptr, "chamadas telefônicas", "recursos de telefonia"},
    {"radios", "LetAppsAccessRadios", 19041, nullptr, "controle de rádios", "controle de conexões por apps"},
    {"tasks", "LetAppsAccessTasks", 19041, nullptr, "tarefas", "integração com listas de tarefas"},
    {"trusted", "LetAppsAccessTrustedDevices", 19041, nullptr, "dispositivos confiáveis", "integração com dispositivos"},
    {"diagnostic", "LetAppsGetDiagnosticInfo", 19041, nullptr, "diagnóstico de outros apps", "diagnóstico entre apps"},
    {"sync_devices", "LetAppsSyncWithDevices", 19041, nullptr, "sincronização com dispositivos",
     "sincronização entre apps e dispositivos"},
    {"voice", "LetAppsActivateWithVoice", 18362, nullptr, "ativação por voz", "ativação por palavra-chave"},
    {"voice_locked", "LetAppsActivateWithVoiceAboveLock", 18362, nullptr, "ativação por voz com a tela bloqueada",
     "ativação por voz na tela bloqueada"},
    {"capture", "LetAppsAccessGraphicsCaptureProgrammatic", 22000, "Windows 11", "captura de janelas sem intervenção",
     "captura automática de janelas por apps"},
    {"capture_border", "LetAppsAccessGraphicsCaptureWithoutBorder", 22000, "Windows 11", "remoção da borda de captura",
     "captura sem borda de indicação"},
    {"camera", "LetAppsAccessCamera", 19041, nullptr, "câmera", "câmera em apps abrangidos pela política"},
}};

constexpr const char* DATA_COLLECTION = "Software\\Policies\\Microsoft\\Windows\\DataCollection";
constexpr const char* DELIVERY = "Software\\Policies\\Microsoft\\Windows\\DeliveryOptimization";
constexpr const char* EXPLORER_POLICIES = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
constexpr const char* PAINT = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Paint";
constexpr const char* WINDOWS_AI = "Software\\Policies\\Microsoft\\Windows\\WindowsAI";
// Shared by the three Paint rows, so the wording must stay true for each of them.
constexpr const char* PAINT_DESCRIPTION =
    "Retira este recurso de IA do Paint onde a política local é suportada. Mantém edição normal e arquivos. Não "
    "desliga toda a IA do Windows nem garante economia de recursos quando o Paint está fechado.";

// The thirty-four rows of the second group, in their order.
void add_single_rows(const Add& add) {
    // Both AllowTelemetry rows below share this list of allowed values, because they set the same
    // registry value to different targets.
    const Json telemetry = Json::array({nullptr, 0, 1, 2, 3});
    // The arguments are name, registry path, value name, target, minimum build, template file,
    // policy name in the template, title and description. The last braces fill Extra in the order
    // only, values, enterprise, maximum; empty braces keep its defaults.
    add("search_cloud", SEARCH, "AllowCloudSearch", 0, 16299, "Search.admx", "AllowCloudSearch",
        "Preservar a pesquisa local sem fontes de nuvem",
        "Retira da pesquisa do Windows o conteúdo de contas e serviços na nuvem. Arquivos, apps e configurações "
        "locais continuam sendo encontrados. Não muda o OneDrive nem traz ganho de FPS medido.",
        {});
    add("search_location", SEARCH, "AllowSearchToUseLocation", 0, 10240, "Search.admx", "AllowSearchToUseLocation",
        "Retirar localização da pesquisa",
        "Impede que a pesquisa use a localização do PC para resultados locais. Mantém a busca e a localização dos "
        "demais apps. Preferência de privacidade, sem ganho de FPS medido.",
        {});
    // The value name is a negation, so the target 0 is what permits the slower indexing that the
    // title promises. Check the sense of the name before changing a target in this table.
    add("search_backoff", SEARCH, "DisableBackoff", 0, 14393, "Search.admx", "DisableBackoff",
        "Permitir que a indexação reduza a atividade",
        "Deixa a indexação diminuir o ritmo enquanto você usa o PC, como o Windows prevê. A indexação continua e a "
        "busca fica completa depois. Não promete ganho de FPS.",
        {});
    add("search_removable", SEARCH, "DisableRemovableDriveIndexing", 1, 14393, "Search.admx",
        "DisableRemovableDriveIndexing", "Evitar indexação de unidades removíveis",
        "Não acrescenta ao índice os arquivos de pen drives e discos removíveis. Eles continuam acessíveis pelo "
        "Explorador; a busca neles fica mais lenta. Sem ganho de FPS medido.",
        {});
    add("search_remote", SEARCH, "PreventRemoteQueries", 1, 14393, "Search.admx", "PreventRemoteQueries",
        "Evitar consultas remotas ao índice",
        "Impede que outros PCs da rede consultem o índice de pesquisa deste PC. A busca local e o compartilhamento "
        "de arquivos continuam. Preferência de privacidade, sem ganho de FPS.",
        {});
    // Value name and policy name differ here. confirm looks for DoNotUseWebResults as the policy
    // and for ConnectedSearchUseWeb as the valueName inside it, so swapping them would make the
    // row unconfirmable.
    add("search_web", SEARCH, "ConnectedSearchUseWeb", 0, 17134, "Search.admx", "DoNotUseWebResults",
        "Retirar resultados da web da busca",
        "Busca permanece local; conteúdo da web deixa de aparecer. Enterprise/Education compatível; não altera o "
        "navegador.",
        {std::nullopt, on_off_values(), true});
    // This value has more than two states, so the allowed list is spelled out; the target 1 is the
    // icon without the box.
    add("search_taskbar", SEARCH, "SearchOnTaskbarMode", 1, 22631, "Search.admx", "ConfigureSearchOnTaskbarMode",
        "Usar apenas o ícone da pesquisa",
        "Mostra a pesquisa na barra de tarefas só como ícone, sem a caixa. A busca continua a um clique ou pela "
        "tecla Windows. Preferência de interface, sem ganho de FPS.",
        {"Windows 11", Json::array({nullptr, 0, 1, 2, 3})});
    add("start_added", START, "HideRecentlyAddedApps", 1, 15063, "StartMenu.admx", "HideRecentlyAddedApps",
        "Ocultar lista de apps recém-instalados",
        "Retira do Iniciar a lista de apps instalados recentemente. Os apps continuam instalados e em Todos os "
        "apps. Preferência de interface, sem ganho de FPS medido.",
        {});
    // The target is 2, not 1: the setting has several states, and the allowed list must contain
    // the one chosen.
    add("start_used", START, "ShowOrHideMostUsedApps", 2, 22000, "StartMenu.admx", "ShowOrHideMostUsedApps",
        "Ocultar lista de apps mais usados",
        "Retira do Iniciar a lista dos apps mais usados. Fixados e Todos os apps continuam iguais. Preferência de "
        "interface e privacidade, sem ganho de FPS.",
        {"Windows 11", Json::array({nullptr, 0, 1, 2})});
    add("start_sites", START, "HideRecommendedPersonalizedSites", 1, 22631, "StartMenu.admx",
        "HideRecommendedPersonalizedSites", "Ocultar sites recomendados no Iniciar",
        "Retira do Iniciar os sites sugeridos pelo histórico de navegação. Não apaga o histórico nem muda o "
        "navegador. Preferência de interface, sem ganho de FPS.",
        {"Windows 11"});
    add("start_recommended", START, "HideRecommendedSection", 1, 22621, "StartMenu.admx", "HideRecommendedSection",
        "Ocultar recomendações de arquivos e apps",
        "Retira do Iniciar a seção de arquivos e apps recomendados. Arquivos e apps continuam onde estão. "
        "Preferência de interface, sem ganho de FPS medido.",
        {"Windows 11"});
    // A percentage, so the allowed values are null and the whole numbers 0 to 100, with 50 as the
    // target.
    add("delivery_foreground", DELIVERY, "DOPercentageMaxForegroundBandwidth", 50, 17134, "DeliveryOptimization.admx",
        "PercentageMaxForegroundBandwidth", "Limitar atualização em primeiro plano a 50%",
        "Limita a Otimização de Entrega a metade da banda medida nos downloads que você inicia. Atualizações podem "
        "demorar mais. Não limita outros programas nem garante redução do ping.",
        {std::nullopt, range_values(100)});
    add("first_logon", "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", "EnableFirstLogonAnimation", 0,
        18362, "Logon.admx", "EnableFirstLogonAnimation", "Retirar animação do primeiro login",
        "Retira a animação de boas-vindas no primeiro acesso de uma conta nova. O login e as contas existentes não "
        "mudam. Preferência de interface, sem ganho de FPS.",
        {});
    // The only row in this function with a maximum, 22631, next to its minimum of 22000. The
    // `false` before it merely fills the enterprise position, since the braces are read in order.
    add("taskbar_chat", "Software\\Policies\\Microsoft\\Windows\\Windows Chat", "ChatIcon", 2, 22000, "Taskbar.admx",
        "ConfigureChatIcon", "Ocultar o ícone clássico de Chat",
        "Retira o ícone Chat das versões compatíveis do Windows 11. Não desinstala Teams ou encerra chamadas. Não "
        "aplicável ao novo app nas versões recentes.",
        {"Windows 11", Json::array({nullptr, 0, 1, 2, 3}), false, 22631});
    // This row and the next write the same registry value, 1 here and 0 there. They may coexist in
    // the table because uniqueness is checked on the name, but the PC can hold only one of the two
    // at a time.
    add("diagnostic_required", DATA_COLLECTION, "AllowTelemetry", 1, 10240, "DataCollection.admx", "AllowTelemetry",
        "Enviar somente diagnóstico obrigatório",
        "Desliga dados opcionais de diagnóstico onde a política é suportada. Mantém dados obrigatórios, "
        "atualizações e segurança. Não bloqueia telemetria de terceiros nem promete ganho de FPS.",
        {std::nullopt, telemetry});
    // Differs from the row above by its target 0 and by the enterprise flag, which goes with the
    // edition limit stated in the description.
    add("diagnostic_disabled", DATA_COLLECTION, "AllowTelemetry", 0, 10240, "DataCollection.admx", "AllowTelemetry",
        "Desligar dados de diagnóstico do Windows · Enterprise",
        "Política de diagnóstico desligado somente nas edições Enterprise/Education compatíveis. Não bloqueia "
        "comunicações de segurança, atualizações, apps ou toda a telemetria de terceiros.",
        {std::nullopt, telemetry, true});
    // The effect goes beyond the registry value: as the description tells the user, restoring the
    // policy does not bring deleted snapshots back. Keep that warning when editing the text.
    add("recall_snapshots", WINDOWS_AI, "DisableAIDataAnalysis", 1, 26100, "WindowsCopilot.admx",
        "DisableAIDataAnalysis", "Desligar capturas do Recall",
        "Impede novas capturas do Recall. O Windows também apaga capturas anteriores; elas não voltam ao restaurar a "
        "política. Exige confirmação separada. Não remove todos os recursos de IA.",
        {"Windows 11"});
    // The three Paint rows differ only in name, value, policy and title. Each controls one
    // feature, so they can be chosen separately.
    add("paint_cocreator", PAINT, "DisableCocreator", 1, 22621, "WindowsCopilot.admx", "DisableCocreator",
        "Desligar Cocreator do Paint", PAINT_DESCRIPTION, {"Windows 11"});
    add("paint_generative_fill", PAINT, "DisableGenerativeFill", 1, 22621, "WindowsCopilot.admx",
        "DisableGenerativeFill", "Desligar preenchimento generativo do Paint", PAINT_DESCRIPTION,
        {"Windows 11"});
    add("paint_image_creator", PAINT, "DisableImageCreator", 1, 22621, "WindowsCopilot.admx", "DisableImageCreator",
        "Desligar criação de imagens por IA do Paint", PAINT_DESCRIPTION, {"Windows 11"});
    add("search_language_auto", SEARCH, "AlwaysUseAutoLangDetection", 0, 14393, "Search.admx",
        "AlwaysUseAutoLangDetection", "Evitar detecção forçada de idioma na indexação",
        "Deixa a indexação usar o idioma do sistema em vez de detectar o idioma de cada documento. A busca "
        "continua; textos em outros idiomas podem ser encontrados com menos precisão. Sem ganho de FPS medido.",
        {});
    add("feedback_notifications", DATA_COLLECTION, "DoNotShowFeedbackNotifications", 1, 14393,
        "FeedbackNotifications.admx", "DoNotShowFeedbackNotifications", "Ocultar pedidos de feedback do Windows",
        "Retira as notificações que pedem sua opinião sobre o Windows. O Hub de Feedback continua disponível se "
        "quiser usá-lo. Preferência de interface, sem ganho de FPS.",
        {});
    add("settings_online_tips", EXPLORER_POLICIES, "AllowOnlineTips", 0, 16299, "ControlPanel.admx", "AllowOnlineTips",
        "Não carregar dicas online nas Configurações",
        "Impede que as Configurações busquem dicas e conteúdo de ajuda na internet. As páginas e opções continuam "
        "iguais. Preferência de privacidade, sem ganho de FPS medido.",
        {});
    add("search_on_battery", SEARCH, "PreventIndexOnBattery", 1, 14393, "Search.admx", "PreventIndexOnBattery",
        "Pausar indexação enquanto estiver na bateria",
        "Pausa a indexação da pesquisa enquanto o notebook usa a bateria e a retoma na tomada. A busca continua com "
        "o índice existente. Pode poupar bateria; não é ganho de FPS.",
        {});
    // 255 has all eight low bits set and is also the top of the allowed range, so
    // range_values(255) must reach at least this far for the target to be in its own list.
    add("autoplay_drives", EXPLORER_POLICIES, "NoDriveTypeAutoRun", 255, 15063, "AutoPlay.admx", "Autorun",
        "Não abrir mídias automaticamente ao conectar unidades",
        "Retira a Reprodução Automática nas unidades. Você abre arquivos e instaladores manualmente. Não remove "
        "dispositivos nem arquivos; é preferência de conveniência e segurança, sem ganho de FPS medido.",
        {std::nullopt, range_values(255)});
    add("typing_data", "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\TextInput",
        "AllowLinguisticDataCollection", 0, 14393, "TextInput.admx", "AllowLinguisticDataCollection",
        "Não enviar amostras de escrita e digitação",
        "Deixa de enviar amostras de escrita e digitação para melhorar o reconhecimento. Teclado, correção e "
        "sugestões locais continuam. Preferência de privacidade, sem ganho de FPS.",
        {});
    add("search_encrypted", SEARCH, "AllowIndexingEncryptedStoresOrItems", 0, 14393, "Search.admx",
        "AllowIndexingEncryptedStoresOrItems", "Evitar indexação de conteúdo criptografado",
        "Não acrescenta ao índice arquivos e pastas criptografados. Eles continuam acessíveis; a busca neles fica "
        "mais lenta. Preferência de privacidade, sem ganho de FPS medido.",
        {});
    add("search_email_attachments", SEARCH, "PreventIndexingEmailAttachments", 1, 14393, "Search.admx",
        "PreventIndexingEmailAttachments", "Não indexar o conteúdo de anexos de e-mail",
        "Deixa de indexar o texto dos anexos de e-mail. As mensagens e os anexos continuam no seu programa de "
        "e-mail. Sem ganho de FPS medido.",
        {});
    // The path, the value and the template belong together: confirm searches only the template
    // named in the row, here Globalization.admx.
    add("online_speech", "Software\\Policies\\Microsoft\\InputPersonalization", "AllowInputPersonalization", 0, 17763,
        "Globalization.admx", "AllowInputPersonalization", "Desligar reconhecimento de voz online",
        "Desliga o reconhecimento de voz online e a personalização de entrada ligada a ele. Digitação, teclado e "
        "apps de voz próprios continuam. Preferência de privacidade, sem ganho de FPS.",
        {});
    add("diagnostic_dump_limit", DATA_COLLECTION, "LimitDumpCollection", 1, 22000, "DataCollection.admx",
        "LimitDumpCollection", "Limitar envio de dumps de diagnóstico opcionais",
        "Limita os despejos de memória enviados com os dados opcionais de diagnóstico. Relatórios obrigatórios, "
        "atualizações e segurança continuam. Sem ganho de FPS medido.",
        {"Windows 11"});
    add("diagnostic_log_limit", DATA_COLLECTION, "LimitDiagnosticLogCollection", 1, 22000, "DataCollection.admx",
        "LimitDiagnosticLogCollection", "Limitar coleta adicional de logs de diagnóstico",
        "Impede a coleta de logs adicionais de diagnóstico além dos dados já permitidos. Atualizações e segurança "
        "continuam. Preferência de privacidade, sem ganho de FPS.",
        {"Windows 11"});
    // The registry value ends in InTelemetry but the policy in InDiagnosticData; both spellings
    // are needed for confirm to find the declaration.
    add("diagnostic_device_name", DATA_COLLECTION, "AllowDeviceNameInTelemetry", 0, 17763, "DataCollection.admx",
        "AllowDeviceNameInDiagnosticData", "Não incluir o nome do PC no diagnóstico",
        "Retira o nome do PC dos dados de diagnóstico enviados. O nome na rede e na conta continua o mesmo. "
        "Preferência de privacidade, sem ganho de FPS medido.",
        {});
    // The target is a ceiling in percent, not a reduction: on a PC whose ceiling is 5, applying 10
    // raises it, which is why the description says so.
    add("delivery_cache_percent", DELIVERY, "DOMaxCacheSize", 10, 14393, "DeliveryOptimization.admx", "MaxCacheSize",
        "Definir limite de cache de atualizações em 10%",
        "Define o teto percentual do cache da Otimização de Entrega. Não apaga o cache imediatamente nem fixa um "
        "tamanho em GB; pode aumentar downloads futuros. Se o teto atual for menor, esta escolha pode aumentá-lo. "
        "Não desliga Windows Update.",
        {std::nullopt, range_values(100)});
    // In the DeliveryOptimization rows the value name starts with DO and the policy name does not,
    // so the two must not be copied from one another.
    add("delivery_battery_upload", DELIVERY, "DOMinBatteryPercentageAllowedToUpload", 100, 15063,
        "DeliveryOptimization.admx", "MinBatteryPercentageAllowedToUpload",
        "Restringir envio de atualizações usando bateria",
        "Impede que a Otimização de Entrega envie atualizações a outros PCs enquanto o notebook usa a bateria. "
        "Downloads e o Windows Update continuam. Pode poupar bateria; não é ganho de FPS.",
        {std::nullopt, range_values(100)});
}

// The index stores positions rather than pointers, so it stays correct while the vector grows and
// when the finished catalogue is moved.
struct Catalogue {
    std::vector<Field> fields;
    std::unordered_map<std::string, std::size_t> index;
};

// Fills the table in a fixed order that callers see through FIELDS: the 20 privacy rows take
// positions 0 to 19, the 34 single rows 20 to 53, and release290_policies continues from 54.
Catalogue build() {
    Catalogue out;
    // Takes its strings by value and moves them into the field. It refers to the local `out`, so
    // it must not be called after build() has returned.
    const Add add = [&out](std::string name, std::string path, std::string value, std::int64_t target,
                           std::int64_t build, std::string admx, std::string policy, std::string title,
                           std::string description, Extra extra) {
        Field f;
        f.name = std::move(name);
        f.path = std::move(path);
        f.value = std::move(value);
        f.target = target;
        f.build = build;
        f.only = std::move(extra.only);
        f.admx = std::move(admx);
        f.policy = std::move(policy);
        f.title = std::move(title);
        f.description = std::move(description);
        f.values = std::move(extra.values);
        f.enterprise = extra.enterprise;
        f.maximum = extra.maximum;
        // A broken table is a programming fault: no row at all rather than a wrong one.
        if (!out.index.emplace(f.name, out.fields.size()).second) throw std::logic_error("duplicate policy " + f.name);
        out.fields.push_back(std::move(f));
    };
    for (const Privacy& row : PRIVACY) {
        // The entry "account" becomes "privacy_account" with the title "Restringir acesso a
        // informações da conta". The target is 2 for all these rows, and the allowed values are
        // null, 0, 1 and 2.
        add(std::string("privacy_") + row.identity, APP, row.value, 2, row.build, "AppPrivacy.admx", row.value,
            std::string("Restringir acesso a ") + row.fragment,
            std::string("Preferência de privacidade para apps do Windows. Pode interromper ") + row.effect +
                ". Exceções por aplicativo são preservadas; apps clássicos podem não seguir esta política. Não é "
                "ajuste de FPS.",
            {row.only ? std::optional<std::string>(row.only) : std::nullopt, Json::array({nullptr, 0, 1, 2})});
    }
    add_single_rows(add);
    release290_policies::install(add, APP);
    return out;
}

const Catalogue& catalogue() {
    // Built on first use, once even with several threads, and then never changed. The pointers and
    // references handed out by field() and FIELDS() rely on that.
    static const Catalogue built = build();
    return built;
}

// The exact names are tested before the prefix, and a name that matches nothing gets the last
// category. A new row that belongs elsewhere needs a test here, including rows added by
// release290_policies.
std::string category_of(const std::string& name) {
    if (name == "diagnostic_dump_limit" || name == "diagnostic_log_limit" || name == "diagnostic_device_name" ||
        name == "online_speech") {
        return "Privacidade e diagnóstico opcionais";
    }
    if (name == "delivery_cache_percent" || name == "delivery_battery_upload") return "Cache e rede das atualizações";
    if (name.rfind("privacy_", 0) == 0) return "Privacidade e recursos opcionais";
    return "Interface e pesquisa opcionais";
}

// --- confirm ---

using Elements = std::vector<xml::Element>;

// Marks this code's entries in the map shared with other users of the analysis. The line break
// separates the parts of the key, as it cannot occur in a Windows file name.
constexpr const char* KEPT_PREFIX = "policy_template\n";

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.policies"); }

// A whole decimal number, nothing else (no blank, no sign but a leading minus).
std::optional<std::int64_t> strict_integer(const std::string& text) {
    std::int64_t n = 0;
    const char* end = text.data() + text.size();
    // from_chars accepts neither leading blanks nor a plus sign and stops at the first other
    // character, so "12a" fails because the end was not reached. A number too large for int64
    // comes back as an error, not as a wrapped value.
    const auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

// Returns the template as a flat list of elements, from the current analysis if it was parsed
// there already, else from disk. Each failure is an exception, which confirm turns into its
// refusal. The shared pointer keeps the list alive for the caller whatever happens to the map.
std::shared_ptr<const Elements> parsed_template(platform::Platform& platform, const std::string& file) {
    auto& fs = platform.fs();
    storage::validate_chain(fs, file);
    // The file is examined without following a link, so a link in place of the template is seen as
    // a reparse point and refused.
    const platform::FileStat st = fs.stat_nofollow(file);
    if (!st.exists || st.is_directory || st.is_reparse()) throw std::runtime_error("no template file");
    if (st.size > MAX_TEMPLATE_BYTES) throw std::runtime_error("template too large");
    // Modification time and size are part of the key, so a template replaced during an analysis is
    // parsed again instead of being answered from the old entry.
    const std::string key = std::string(KEPT_PREFIX) + file + "\n" + std::to_string(st.modified_ns) + "\n" +
                            std::to_string(st.size);
    if (const auto files = compatibility::analysis_files()) {
        const auto& kept = **files;
        const auto found = kept.find(key);
        // The cast must name exactly the type stored below, including the const; otherwise
        // any_cast throws and the policy is refused.
        if (found != kept.end()) return std::any_cast<std::shared_ptr<const Elements>>(found->second);
    }
    // Reading one byte past the limit reveals a file that grew after the size check: the extra
    // byte makes the next test fail, where a read of exactly the limit would pass on a cut-off
    // template.
    const std::string bytes = fs.read_file(file, MAX_TEMPLATE_BYTES + 1);
    if (bytes.size() > MAX_TEMPLATE_BYTES) throw std::runtime_error("template too large");
    auto elements = std::make_shared<const Elements>(
        xml::parse(bytes, xml::Limits{MAX_TEMPLATE_ELEMENTS, MAX_TEMPLATE_DEPTH}));
    // Without a current analysis there is nowhere to keep the result, and the next call parses the
    // file again.
    if (const auto files = compatibility::analysis_files()) {
        auto& kept = **files;
        std::size_t templates = 0;
        for (const auto& [name, value] : kept) {
            // The map also holds entries of others, so only keys with this prefix count toward the
            // limit.
            if (name.rfind(KEPT_PREFIX, 0) == 0) ++templates;
        }
        // Past the limit the template is still returned to the caller, only not kept. This bounds
        // the memory an analysis can hold.
        if (templates < MAX_KEPT_TEMPLATES) kept.emplace(key, elements);
    }
    return elements;
}

// An absent attribute never matches, and the comparison respects upper and lower case.
bool attribute_is(const xml::Element& element, std::string_view name, std::string_view wanted) {
    const std::string* value = element.attribute(name);
    return value && *value == wanted;
}

// Whether the candidate (an element whose valueName is the row's) confirms the target.
bool confirms(const Elements& elements, std::size_t candidate, const std::optional<std::int64_t>& target) {
    // Without a target, finding the value name is confirmation enough.
    if (!target) return true;
    const std::string decimal = std::to_string(*target);
    // The list is in document order and `end` is the position after the last descendant, so this
    // range covers the candidate and everything nested in it. A target of 2 is confirmed by a
    // decimal element with value="2"; the comparison is on text, so "02" does not match.
    for (std::size_t i = candidate; i < elements[candidate].end; ++i) {
        if (elements[i].local == "decimal" && attribute_is(elements[i], "value", decimal)) return true;
    }
    const xml::Element& element = elements[candidate];
    // A numeric input lists no single values but gives bounds. For the cache limit, a target of 10
    // lies within minValue 0 and maxValue 100 and is confirmed, while 101 would not be.
    if (element.local == "decimal") {
        const std::string* low = element.attribute("minValue");
        const std::string* high = element.attribute("maxValue");
        const auto minimum = strict_integer(low ? *low : "0");
        const auto maximum = strict_integer(high ? *high : "0");
        // An unreadable bound ends the whole check instead of moving on to the next candidate, so
        // a damaged template leads to refusal.
        if (!minimum || !maximum) throw std::runtime_error("bounds are not whole numbers");
        if (*minimum <= *target && *target <= *maximum) return true;
    }
    return false;
}

// Name, class, key, value name and target must all agree within one policy element; matches spread
// over several policies do not count. A mismatch only skips that element, since the same name may
// occur again with another class or key.
bool declared(const Elements& elements, const Metadata& meta) {
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const xml::Element& element = elements[i];
        if (element.local != "policy" || !attribute_is(element, "name", meta.policy)) continue;
        const std::string* policy_class = element.attribute("class");
        // A template policy applies to the machine, the user or both, so "Both" satisfies either
        // hive.
        if (!policy_class || (*policy_class != meta.hive && *policy_class != "Both")) continue;
        const std::string* key = element.attribute("key");
        // Registry keys ignore case and templates vary in spelling, so the key is compared without
        // case, unlike the policy and value names.
        if (!key || !text::equal_fold_ascii(*key, meta.path)) continue;
        // The search starts at the policy element itself, because valueName can stand there as
        // well as on a nested element.
        for (std::size_t c = i; c < element.end; ++c) {
            if (attribute_is(elements[c], "valueName", meta.value) && confirms(elements, c, meta.target)) return true;
        }
    }
    return false;
}

}  // namespace

Json on_off_values() { return Json::array({nullptr, 0, 1}); }

// Null comes first and both ends are included: range_values(100) has 102 entries, null and 0 to
// 100. A negative `high` gives null alone.
Json range_values(std::int64_t high) {
    Json values = Json::array({nullptr});
    for (std::int64_t v = 0; v <= high; ++v) values.push_back(v);
    return values;
}

const std::vector<Field>& FIELDS() { return catalogue().fields; }

// Null for an unknown name. The pointer leads into the catalogue that lives as long as the
// program, so callers may keep it.
const Field* field(std::string_view name) {
    const auto& c = catalogue();
    const auto it = c.index.find(std::string(name));
    return it == c.index.end() ? nullptr : &c.fields[it->second];
}

// A shorter copy of the catalogue in the same order. The allowed values, the enterprise flag and
// the maximum are left out, so code that needs them must read the Field.
const std::vector<Policy>& POLICIES() {
    static const std::vector<Policy> policies = [] {
        std::vector<Policy> out;
        for (const Field& f : FIELDS()) out.push_back({f.name, f.path, f.value, f.target, f.build, f.only});
        return out;
    }();
    return policies;
}

// Pairs each name with the JSON that describes it. The optional, manual_only, policy and
// requires_admin flags are the same for all rows, so a row that needs other flags cannot be
// expressed through Field alone.
const std::vector<Spec>& SPECS() {
    static const std::vector<Spec> specs = [] {
        std::vector<Spec> out;
        for (const Field& f : FIELDS()) {
            out.push_back({f.name, Json{{"title", f.title},
                                        {"description", f.description},
                                        {"target", f.target},
                                        {"optional", true},
                                        {"manual_only", true},
                                        {"policy", true},
                                        {"requires_admin", true},
                                        {"values", f.values},
                                        {"category", category_of(f.name)}}});
        }
        return out;
    }();
    return specs;
}

// Returning means confirmed; every other outcome is one AdjustmentError. Callers therefore have to
// call this before they write the policy and let the exception stop them.
void confirm(platform::Platform& platform, const std::string& name, const std::optional<Metadata>& metadata,
             const std::optional<std::string>& root) {
    try {
        Metadata meta;
        if (metadata) {
            // Given metadata replaces the catalogue row entirely; `name` then serves only the log
            // and need not be in the catalogue.
            meta = *metadata;
        } else {
            const Field* row = field(name);
            if (!row) throw std::runtime_error("not a catalogue row");
            // Catalogue rows are checked as machine policies. A user policy has to come with
            // metadata that names its own hive.
            meta = {row->admx, row->policy, row->path, row->value, row->target, "Machine"};
        }
        const std::string folder = root ? *root : windows_shortcuts::_windows_directory(platform.fs());
        // For search_cloud this gives the file Search.admx in the PolicyDefinitions folder below
        // the Windows folder or the given root.
        const std::string file = platform::path::join(platform::path::join(folder, "PolicyDefinitions"), meta.admx);
        const auto elements = parsed_template(platform, file);
        if (declared(*elements, meta)) return;
        // This message means that the template was read but lacks the declaration; the one in the
        // handler means that the check could not be completed. The user sees the same refusal for
        // both.
        log()->info("Política {} não declarada em {}.", name, meta.admx);
    } catch (const std::exception& e) {
        log()->info("Contrato da política {} não confirmado: {}", name, e.what());
    }
    // Thrown outside the try block, as the handler above would otherwise catch it. Both the
    // undeclared and the failed case arrive here, so an incomplete check never counts as
    // confirmation.
    throw AdjustmentError(NOT_CONFIRMED);
}

}  // namespace velqora::services::policy_catalog
