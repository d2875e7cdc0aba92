/*
 * Builds a catalogue of Windows choices once, as ordered rows with a JSON spec for each, and
 * serves lookups by key. The helpers reg, service and unsupported all go through item and then
 * store, which rejects a repeated key; a More callback adds fields after the common ones. build()
 * runs own_rows first, lets the release290 extension add rows through the same reg, and only then
 * derives the specs, so extension rows get theirs too. The code here only describes choices and
 * changes nothing in Windows. tables() holds the result, and the public functions return
 * references or pointers into it.
 */
#include "velqora/services/tuning/windows_choice_catalog.hpp"

#include <stdexcept>
#include <unordered_map>

#include "velqora/services/tuning/release290_choices.hpp"

namespace velqora::services::windows_choice_catalog {

namespace {

// Used whole by tray_all and as a prefix by taskbar_end_task, so a change here moves both.
constexpr const char* EXPLORER = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
// The three IPv6 rows all write the same value under this key, which is why they exclude one
// another.
constexpr const char* TCPIP6 = "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters";
// Starts with a space because it is joined to a description. Its promises have counterparts in
// code: ipv6() sets the restart and preserve flags, and exclusive_with() names the rival rows.
constexpr const char* IPV6_ENDING =
    " Exige reiniciar ao aplicar e ao restaurar. Não será combinado com as outras escolhas IPv6. Configurações "
    "personalizadas existentes são preservadas.";
// Shared description of the Chrome and Edge telemetry rows; each gives its own reason.
constexpr const char* BROWSER_METRICS = "MetricsReportingEnabled tem restrições de gestão no Windows.";

// The vectors keep insertion order and the maps hold positions in them. Positions stay right while
// the vectors grow, whereas pointers would break at the first reallocation.
struct Tables {
    std::vector<std::pair<std::string, Row>> rows;
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::pair<std::string, Json>> specs;
    std::unordered_map<std::string, std::size_t> spec_index;
};

using More = std::function<void(Row&)>;

// Each row enters here, so the duplicate check covers own and extension rows alike. The map gets a
// copy of key, which leaves key itself available for the message and for the move that follows.
void store(Tables& t, std::string key, Row row) {
    if (!t.index.emplace(key, t.rows.size()).second) throw std::logic_error("choice listed twice: " + key);
    t.rows.emplace_back(std::move(key), std::move(row));
}

// more runs after the common fields are set, so it can overwrite them, kind included. An empty
// callback has to be skipped, since calling an empty std::function throws.
void item(Tables& t, std::string key, std::string title, std::string group, std::string description,
          Kind kind = Kind::registry, const More& more = {}) {
    Row row;
    row.title = std::move(title);
    row.group = std::move(group);
    row.description = std::move(description);
    row.kind = kind;
    if (more) more(row);
    store(t, std::move(key), std::move(row));
}

void reg(Tables& t, std::string key, std::string title, std::string group, std::string description, std::string hive,
         std::string path, std::vector<Field> fields, const More& more = {}) {
    // The lambda refers to reg's parameters and moves out of them. That works because item() calls
    // it once, before reg() returns; keeping it for later would leave dangling references.
    item(t, std::move(key), std::move(title), std::move(group), std::move(description), Kind::registry,
         [&](Row& row) {
             row.hive = std::move(hive);
             row.path = std::move(path);
             row.fields = std::move(fields);
             // Called last, so what the caller sets wins over the hive, path and fields assigned
             // just above.
             if (more) more(row);
         });
}

// One choice can cover several services, as disable_sensors does with three. Callers pass only the
// effect text, because the common ending is added here.
void service(Tables& t, std::string key, std::string title, std::string group, std::vector<std::string> names,
             const std::string& effect) {
    item(t, std::move(key), std::move(title), std::move(group), effect + SERVICES_ENDING, Kind::services,
         [&](Row& row) { row.names = std::move(names); });
}

// Records a choice with the reason it cannot be applied, rather than leaving it out. The row still
// gets a spec, but offered_count() skips it.
void unsupported(Tables& t, std::string key, std::string title, std::string description, std::string reason,
                 std::string group = "Sistema", const More& more = {}) {
    item(t, std::move(key), std::move(title), std::move(group), std::move(description), Kind::unsupported,
         [&](Row& row) {
             row.reason = std::move(reason);
             if (more) more(row);
         });
}

// The callback captures by value because it runs after this function has returned. It assigns all
// four fields, so arguments left out become an empty only, an empty min_build and a false
// restart_required.
More members(bool existing, std::optional<std::string> only = std::nullopt,
             std::optional<std::int64_t> min_build = std::nullopt, bool restart = false) {
    return [=](Row& row) {
        row.existing = existing;
        row.only = only;
        row.min_build = min_build;
        row.restart_required = restart;
    };
}

// Ties a row to policies named in an ADMX template. The names are stored as plain text and nothing
// here checks that they exist. Like members(), it also assigns restart_required, false unless
// asked.
More policy_template(std::string admx, std::vector<std::string> policies, bool restart = false) {
    return [=](Row& row) {
        row.admx = admx;
        row.policies = policies;
        row.restart_required = restart;
    };
}

// Sets app and policy together, so a row tied to an application through this helper is also marked
// as a policy. It leaves restart_required alone.
More owned_by(std::string app) {
    return [=](Row& row) {
        row.app = app;
        row.policy = true;
    };
}

// One helper for the three IPv6 rows keeps their flags equal and in line with IPV6_ENDING.
More ipv6() {
    return [](Row& row) {
        row.restart_required = true;
        row.preserve_configured = true;
    };
}

// For rows that need the restart flag and nothing more. A row takes a single callback, so
// members() and policy_template() offer the same flag as an argument instead.
const More RESTART = [](Row& row) { row.restart_required = true; };

// Covers the common case of one value under a key. The default list is null, 0 and 1, so a target
// outside it needs its own list: SendTelemetry aims at 3 and passes null, 1, 2 and 3. Nothing here
// checks that the target is in the list.
std::vector<Field> one(std::string value, std::int64_t target, std::vector<Json> values = on_off()) {
    return {{std::move(value), target, std::move(values)}};
}

// The catalogue's own rows up to teredo_disable, then the extension's.
void own_rows(Tables& t) {
    const auto hkcu = std::string(CURRENT_USER);
    const auto hklm = std::string(LOCAL_MACHINE);
    // Holds the targets of all three IPv6 rows plus null and 0, so each row's list includes what
    // the other two write. A combined number such as 40, which is 32 + 8, is not in it.
    const auto ipv6_values = absent_or({0, 8, 32, 255});

    // members() marks the row as existing and sets only to Windows 10, with min_build left empty.
    reg(t, "tray_all", "Mostrar todos os ícones de notificação", "Sistema",
        "Mostra sempre todos os ícones da área de notificação, sem a seta de ícones ocultos. Os aplicativos e seus "
        "avisos não mudam.",
        hkcu, EXPLORER, one("EnableAutoTray", 0), members(true, "Windows 10"));
    service(t, "disable_wer", "Desativar Serviço de Relatório de Erros", "Sistema", {"WerSvc"},
            "Relatórios e investigação de falhas do Windows podem ficar indisponíveis. Não desliga relatórios próprios "
            "de todos os aplicativos.");
    // Both policy names belong to the single DisablePCA value, so the row has two policies but one
    // field.
    reg(t, "disable_pca", "Desativar o Assistente de Compatibilidade", "Sistema",
        "Deixa de sugerir modos de compatibilidade depois que um programa antigo falha. Os modos já escolhidos e os "
        "programas instalados não mudam.",
        hklm, "Software\\Policies\\Microsoft\\Windows\\AppCompat", one("DisablePCA", 1),
        policy_template("AppCompat.admx", {"AppCompatTurnOffProgramCompatibilityAssistant_1",
                                           "AppCompatTurnOffProgramCompatibilityAssistant_2"}));
    service(t, "disable_spooler", "Desabilitar Serviço de Impressão", "Sistema", {"Spooler"},
            "Impressão, inclusive impressoras virtuais que dependem do Spooler, fica indisponível. Só escolha se não "
            "imprime. Fila de impressão ocupada bloqueia a alteração.");
    service(t, "disable_fax", "Desabilitar Serviço de Fax", "Sistema", {"Fax"},
            "Fax deixa de funcionar; não é uma melhoria de FPS comprovada.");
    reg(t, "disable_smartscreen", "Desabilitar SmartScreen do Explorador", "Sistema",
        "Reduz a proteção contra arquivos e aplicativos baixados maliciosos. Afeta a reputação no Explorador; não "
        "desliga todos os filtros do Edge nem o antivírus. Escolha de segurança, sem ganho de FPS comprovado.",
        hklm, "Software\\Policies\\Microsoft\\Windows\\System", one("EnableSmartScreen", 0),
        policy_template("WindowsExplorer.admx", {"EnableSmartScreen"}));
    reg(t, "rtc_utc", "Usar UTC no relógio de hardware", "Sistema",
        "Faz o Windows ler o relógio do firmware em UTC, como outros sistemas no mesmo PC. O fuso horário e a hora "
        "mostrada não mudam.",
        hklm, "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", one("RealTimeIsUniversal", 1), RESTART);
    reg(t, "long_paths", "Habilitar caminhos longos", "Sistema",
        "Permite caminhos de mais de 260 caracteres aos programas preparados para eles. Os outros programas continuam "
        "com o limite antigo.",
        hklm, "SYSTEM\\CurrentControlSet\\Control\\FileSystem", one("LongPathsEnabled", 1), RESTART);
    unsupported(t, "installer_tpm", "Desativar verificação TPM 2.0 do instalador",
                "Alterar requisitos do instalador não desliga requisitos de jogos ou do Vanguard.",
                "Sem adaptador suportado para contornar TPM/Secure Boot do instalador nesta sessão do Windows.");
    service(t, "disable_sensors", "Desabilitar serviços de sensores", "Sistema",
            {"SensorService", "SensorDataService", "SensrSvc"},
            "Rotação automática, brilho e aplicativos que usam sensores podem parar de funcionar.");
    // Keeps the registry target and the template on record although the kind stays unsupported.
    // With its HKLM hive, requires_admin() answers true for it. The group is spelled out because
    // the callback comes after it in the parameter list.
    unsupported(t, "disable_miracast", "Desativar transmissão por Miracast",
                "Impede projetar deste PC para monitores sem fio pela política compatível. Não desinstala binários nem "
                "remove o receptor Wireless Display.",
                "Remover o receptor Wireless Display não remove a transmissão Miracast. Sem adaptador local validado "
                "para essa remoção; nenhum recurso é removido.",
                "Sistema", [&](Row& row) {
                    row.hive = hklm;
                    row.path = "Software\\Policies\\Microsoft\\Windows\\Connect";
                    row.fields = one("AllowProjectionFromPC", 0);
                    row.admx = "WirelessDisplay.admx";
                    row.policies = {"AllowProjectionFromPC"};
                });
    unsupported(t, "classic_mixer", "Habilitar mixer de volume clássico",
                "O ajuste antigo não tem efeito universal nas versões atuais.",
                "Mixer clássico antigo sem mecanismo compatível confirmado neste Windows; nenhuma chave ineficaz será "
                "gravada.");
    unsupported(t, "modern_standby", "Desativar Modo de Espera Moderno",
                "S3 depende do firmware e do modelo de energia instalado.",
                "Trocar Modern Standby por S3 não é uma alternância suportada do Windows; não é forçado por Registro.");
    // 0 is left out of the accepted numbers, since absent_or() gets only 1, 2 and 3. The hive is
    // HKCU, so the spec does not ask for administrator rights.
    reg(t, "office_telemetry", "Desabilitar telemetria de diagnóstico do Office", "Aplicativos",
        "Aplica o nível Neither em Microsoft 365 compatível. Dados de serviços e comunicações essenciais podem "
        "continuar; não desliga experiências conectadas. Reabra o Office.",
        hkcu, "Software\\Policies\\Microsoft\\Office\\Common\\ClientTelemetry", one("SendTelemetry", 3, absent_or({1, 2, 3})),
        owned_by("office365"));
    unsupported(t, "chrome_telemetry", "Desativar telemetria do Chrome", BROWSER_METRICS,
                "Chrome exige ambiente gerenciado para esta política. O Velqora preserva políticas corporativas e não "
                "confirma esse bloqueio em PC doméstico.",
                "Aplicativos");
    service(t, "nvidia_telemetry", "Desativar telemetria NVIDIA legada", "Aplicativos", {"NvTelemetryContainer"},
            "Controla somente o serviço legado NvTelemetryContainer, se existir. Não desativa NVIDIA Display Container "
            "nem afirma desligar o opt-in do NVIDIA App atual.");
    reg(t, "vs_telemetry", "Desabilitar telemetria opcional do Visual Studio", "Aplicativos",
        "Desliga o programa opcional de experiência do Visual Studio instalado. Relatórios que você enviar por conta "
        "própria e as atualizações continuam.",
        hklm, "Software\\Policies\\Microsoft\\VisualStudio\\SQM", one("OptIn", 0), owned_by("visualstudio"));
    // Goes straight to item() because there is no registry path or service name to store. The row
    // does not list the tasks it means; only its kind, key and texts point to them.
    item(t, "telemetry_tasks", "Desabilitar tarefas agendadas de telemetria", "Privacidade",
         "Desabilita os agendamentos existentes de Compatibility Appraiser e Customer Experience. Não encerra tarefas "
         "em execução nem bloqueia toda telemetria. A avaliação de compatibilidade pode ficar desatualizada.",
         Kind::tasks);
    service(t, "disable_media_sharing", "Desabilitar compartilhamento de mídia", "Privacidade", {"WMPNetworkSvc"},
            "Compartilhamento de mídia pela rede/DLNA do Windows Media Player deixa de funcionar.");
    unsupported(t, "homegroup", "Desabilitar Grupo Home", "Recurso legado removido nas versões atuais.",
                "Grupo Home foi removido antes das versões mínimas suportadas pelo Velqora; não há serviços a "
                "desativar.",
                "Privacidade");
    // Kind::feature does not set restart_required by itself. Without RESTART the spec would show
    // the reload timing, against the description's note about a restart.
    item(t, "disable_smb1", "Desativar protocolo SMBv1", "Privacidade",
         "Desliga o recurso SMB1Protocol sem remover o payload. Equipamentos e compartilhamentos antigos que exigem "
         "SMBv1 deixam de funcionar. Pode exigir reinício para aplicar e restaurar.",
         Kind::feature, RESTART);
    unsupported(t, "edge_telemetry", "Desativar telemetria do Edge", BROWSER_METRICS,
                "Esta política do Edge exige ambiente gerenciado. Não é anunciada como efetiva em um PC doméstico sem "
                "esse suporte.",
                "Privacidade");
    reg(t, "edge_first_run", "Ocultar primeira configuração do Edge", "Privacidade",
        "Pula as telas de boas-vindas e de importação da primeira abertura do Edge. Favoritos, contas e o navegador "
        "padrão não mudam.",
        hklm, "Software\\Policies\\Microsoft\\Edge", one("HideFirstRunExperience", 1), owned_by("edge"));
    // DisableSR is worded as a prohibition, so switching the feature off means writing 1. Check
    // the wording of a value's name before choosing a target: AllowStorageSenseGlobal below is a
    // permission and needs 0.
    reg(t, "system_restore_off", "Desabilitar Recuperação do Sistema", "Unidades de disco",
        "Desliga a Proteção do Sistema pela política compatível. Pontos do Windows podem ser perdidos e não são "
        "recriados ao restaurar esta opção. Backups individuais não substituem esses pontos. Não apaga cópias de "
        "sombra à força nem promete espaço liberado. Exige confirmação separada.",
        hklm, "Software\\Policies\\Microsoft\\Windows NT\\SystemRestore", one("DisableSR", 1),
        policy_template("SystemRestore.admx", {"SR_DisableSR"}));
    reg(t, "windows_update_off", "Desativar atualizações automáticas do Windows", "Windows Update",
        "Impede novas atualizações automáticas pela política compatível. Atualizações de segurança deixam de chegar "
        "automaticamente; uma instalação em andamento não é interrompida. Atualize manualmente e restaure quando "
        "terminar.",
        hklm, "Software\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU", one("NoAutoUpdate", 1),
        policy_template("WindowsUpdate.admx", {"AutoUpdateCfg"}));
    // AutoDownload is not an on/off value. The row aims at 2 and also lists 4, and the default
    // list of null, 0 and 1 has neither.
    reg(t, "store_updates_off", "Desativar atualizações automáticas da Microsoft Store", "Windows Update",
        "Deixa de instalar sozinho as atualizações dos apps da Microsoft Store. Você ainda pode atualizar cada app "
        "pela própria Store.",
        hklm, "Software\\Policies\\Microsoft\\WindowsStore", one("AutoDownload", 2, absent_or({2, 4})),
        policy_template("WindowsStore.admx", {"DisableAutoInstall"}));
    service(t, "disable_insider", "Desabilitar Windows Insider Service", "Windows Update", {"wisvc"},
            "Pode impedir funções do programa Windows Insider; não é uma conversão automática para uma versão estável "
            "do Windows.");
    reg(t, "exclude_update_drivers", "Excluir drivers das atualizações do Windows", "Windows Update",
        "As atualizações de qualidade deixam de trazer drivers. Os drivers instalados ficam como estão; atualize-os "
        "pelo fabricante.",
        hklm, "Software\\Policies\\Microsoft\\Windows\\WindowsUpdate", one("ExcludeWUDriversInQualityUpdate", 1),
        policy_template("WindowsUpdate.admx", {"ExcludeWUDriversInQualityUpdate"}));
    reg(t, "ink_workspace", "Desabilitar Windows Ink Workspace", "Toque",
        "Retira o Windows Ink Workspace da barra e da caneta. A escrita com caneta nos aplicativos continua.", hklm,
        "Software\\Policies\\Microsoft\\WindowsInkWorkspace", one("AllowWindowsInkWorkspace", 0, absent_or({0, 1, 2})),
        policy_template("WindowsInkWorkspace.admx", {"AllowWindowsInkWorkspace"}));
    // Two values under one key make up a single choice, so the field list is written out instead
    // of coming from one(). Both targets are 0.
    reg(t, "typing_spelling", "Desabilitar correção e verificação ortográfica", "Toque",
        "Desliga a correção automática e o realce de erros do teclado virtual. O teclado físico e os corretores dos "
        "aplicativos não mudam.",
        hkcu, "Software\\Microsoft\\TabletTip\\1.7",
        {{"EnableAutocorrection", 0, on_off()}, {"EnableSpellchecking", 0, on_off()}}, members(true));
    // The target 1 is one of four listed modes, 0 to 3, and not an "on" state, so the default list
    // would miss 2 and 3.
    reg(t, "taskbar_search_icon", "Usar ícone da pesquisa na barra de tarefas", "Sistema",
        "Troca a caixa de pesquisa da barra de tarefas por um ícone. A pesquisa continua pelo ícone e pela tecla "
        "Windows.",
        hkcu, "Software\\Microsoft\\Windows\\CurrentVersion\\Search", one("SearchboxTaskbarMode", 1, absent_or({0, 1, 2, 3})),
        members(true));
    // The only members() row here with existing set to false. It also carries a minimum build,
    // 22631, in addition to the Windows 11 limit.
    reg(t, "taskbar_end_task", "Mostrar Encerrar tarefa no clique direito da barra", "Sistema",
        "Acrescenta Encerrar tarefa ao menu de cada app na barra. Nada é encerrado sem o seu clique.", hkcu,
        std::string(EXPLORER) + "\\Advanced\\TaskbarDeveloperSettings", one("TaskbarEndTask", 1),
        members(false, "Windows 11", 22631));
    reg(t, "storage_sense_off", "Desativar Sensor de Armazenamento", "Unidades de disco",
        "Desliga a limpeza automática do Sensor de Armazenamento pela política local compatível. Arquivos já removidos "
        "não voltam; o espaço pode voltar a encher. Não desliga as limpezas manuais do Velqora.",
        hklm, "Software\\Policies\\Microsoft\\Windows\\StorageSense", one("AllowStorageSenseGlobal", 0),
        policy_template("StorageSense.admx", {"SS_AllowStorageSenseGlobal"}));
    reg(t, "device_companion_apps_off", "Impedir download automático de apps associados a dispositivos", "Sistema",
        "O Windows deixa de baixar sozinho apps e informações de fabricante para dispositivos conectados. Os drivers "
        "continuam instalados.",
        hklm, "Software\\Policies\\Microsoft\\Windows\\Device Metadata", one("PreventDeviceMetadataFromNetwork", 1),
        policy_template("DeviceSetup.admx", {"DeviceMetadata_PreventDeviceMetadataFromNetwork"}));
    // The last argument sets restart_required, in line with the final sentence of the description.
    // The other policy_template() rows in this function leave it false.
    reg(t, "notification_center_off", "Ocultar Central de Notificações e Ações", "Sistema",
        "Retira o acesso à Central de Notificações e Ações. Você pode perder o acesso a notificações anteriores. Não "
        "promete retirar calendário ou relógio em todas as versões e não desliga alertas internos do Velqora. "
        "Aplicar e restaurar exigem reiniciar.",
        hkcu, "Software\\Policies\\Microsoft\\Windows\\Explorer", one("DisableNotificationCenter", 1),
        policy_template("Taskbar.admx", {"DisableNotificationCenter"}, true));
    // From here on three rows share one registry value and differ in target: 32, 255 and 8.
    // Applying one replaces another, so each has to name the other two in exclusive_with().
    reg(t, "ipv4_preferred", "Preferir IPv4 a IPv6", "Rede",
        std::string("Faz o Windows preferir IPv4 quando um destino tem os dois endereços. IPv6 continua ativo.") +
            IPV6_ENDING,
        hklm, TCPIP6, one("DisabledComponents", 32, ipv6_values), ipv6());
    reg(t, "ipv6_disable", "Desativar componentes IPv6, exceto loopback", "Rede",
        std::string("Desliga componentes IPv6, exceto loopback. A Microsoft desaconselha desativar IPv6; pode quebrar "
                    "recursos do Windows, VPNs e jogos. Sem ganho de FPS confirmado.") +
            IPV6_ENDING,
        hklm, TCPIP6, one("DisabledComponents", 255, ipv6_values), ipv6());
    reg(t, "teredo_disable", "Desativar túnel Teredo", "Rede",
        std::string("Desliga o túnel Teredo, que leva IPv6 por dentro de IPv4. As conexões IPv4 e IPv6 nativas "
                    "continuam.") +
            IPV6_ENDING,
        hklm, TCPIP6, one("DisabledComponents", 8, ipv6_values), ipv6());
}

// The hive decides for registry rows, while services, tasks and features are matched by kind
// because their helpers set no hive. long_paths is true through HKLM, disable_fax is true through
// its kind, and tray_all, under HKCU, is false.
bool requires_admin(const Row& row) {
    return row.hive == LOCAL_MACHINE || row.kind == Kind::services || row.kind == Kind::tasks ||
           row.kind == Kind::feature;
}

// Rivals are written as a prefix, session: or service:, followed by a name. The IPv6 relation is
// spelled out in each direction, so a fourth rival would need an edit in all three lines as well
// as its own. A null result means there are none.
Json exclusive_with(std::string_view key) {
    if (key == "disable_wer") return Json::array({"service:WerSvc"});
    if (key == "disable_spooler") return Json::array({"service:Spooler"});
    if (key == "ipv4_preferred") return Json::array({"session:ipv6_disable", "session:teredo_disable"});
    if (key == "ipv6_disable") return Json::array({"session:ipv4_preferred", "session:teredo_disable"});
    if (key == "teredo_disable") return Json::array({"session:ipv4_preferred", "session:ipv6_disable"});
    // own_rows() has no row with this key, so the entry takes effect only if the extension adds
    // one.
    if (key == "fast_startup_off") return Json::array({"session:hibernation"});
    return nullptr;
}

Tables build() {
    Tables t;
    own_rows(t);
    // The extension is not handed the Tables, only a callback that adds registry rows through
    // reg(). Its keys meet the same check in store(), so a clash with an own row throws and the
    // catalogue is not built.
    release290_choices::install([&](std::string key, std::string title, std::string group, std::string description,
                                    std::string hive, std::string path, std::vector<Field> fields, const More& more) {
        reg(t, std::move(key), std::move(title), std::move(group), std::move(description), std::move(hive),
            std::move(path), std::move(fields), more);
    });
    // Has to wait until the last row is stored, or later rows would have no spec. Specs are
    // appended in row order, so a position means the same choice in both vectors.
    for (const auto& [key, row] : t.rows) {
        // Unsupported rows get a spec too. The fixed flags keep each choice optional, manual and
        // off by default. timing and restart_required come from one row flag: rtc_utc gets
        // RESTART_TIMING and true, tray_all gets RELOAD_TIMING and false.
        Json spec{{"title", row.title},
                  {"description", row.description + SPEC_ENDING},
                  {"timing", row.restart_required ? RESTART_TIMING : RELOAD_TIMING},
                  {"category", "Windows · " + row.group},
                  {"optional", true},
                  {"manual_only", true},
                  {"experimental", true},
                  {"default_enabled", false},
                  {"recommended", false},
                  {"system_only", true},
                  {"requires_admin", requires_admin(row)},
                  {"restart_required", row.restart_required}};
        Json peers = exclusive_with(key);
        // With no rivals the field is left out altogether, so readers of a spec must expect it to
        // be missing rather than null.
        if (!peers.is_null()) spec["exclusive_with"] = std::move(peers);
        t.spec_index.emplace(key, t.specs.size());
        t.specs.emplace_back(key, std::move(spec));
    }
    return t;
}

const Tables& tables() {
    // Created on the first call to any accessor and constant afterwards, which keeps the pointers
    // from find() and spec() valid until exit. A duplicate key throws out of that first call, and
    // the next one builds again.
    static const Tables built = build();
    return built;
}

}  // namespace

// Each element is wrapped in Json so that null and 0 stay two different entries.
std::vector<Json> on_off() { return {Json(nullptr), Json(0), Json(1)}; }

// absent_or({2, 4}) gives null, 2, 4. The null comes first even when the list of numbers is empty.
std::vector<Json> absent_or(std::initializer_list<std::int64_t> numbers) {
    std::vector<Json> out{Json(nullptr)};
    for (const auto n : numbers) out.emplace_back(n);
    return out;
}

const std::vector<std::pair<std::string, Row>>& FIELDS() { return tables().rows; }

// Finds unsupported rows as well, so a caller has to look at kind before acting on the result. An
// unknown key gives nullptr, and the pointer belongs to the table.
const Row* find(std::string_view key) {
    const auto& t = tables();
    const auto it = t.index.find(std::string(key));
    return it == t.index.end() ? nullptr : &t.rows[it->second].second;
}

const std::vector<std::pair<std::string, Json>>& SPECS() { return tables().specs; }

// Uses its own index but knows the same keys as find(), because build() makes one spec for each
// row.
const Json* spec(std::string_view key) {
    const auto& t = tables();
    const auto it = t.spec_index.find(std::string(key));
    return it == t.spec_index.end() ? nullptr : &t.specs[it->second].second;
}

// Counted afresh on each call. own_rows() adds 38 rows, 7 of them unsupported, so it accounts for
// 31; extension rows are added to that unless their callback changes the kind to unsupported.
std::size_t offered_count() {
    std::size_t n = 0;
    for (const auto& [key, row] : FIELDS()) {
        if (row.kind != Kind::unsupported) ++n;
    }
    return n;
}

}  // namespace velqora::services::windows_choice_catalog
