/*
 * Keeps a fixed table of per-user Explorer, taskbar, theme and privacy values in the registry, and
 * reads or changes one of them by name. The table is built on first use, and a row's position in
 * it decides its group and so which Windows checks apply. A read passes the version gate, the
 * administrative restrictions and, for a Home row, its owning policy before it touches the value
 * itself. A write validates the new value and then runs a complete read, so it meets the same
 * refusals. Those refusals leave as AdjustmentError with a message in Portuguese.
 */
#include "velqora/services/tuning/explorer_preferences.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

#include "velqora/base/errors.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::explorer_preferences {

using platform::Hive;
using platform::RegStatus;
using platform::RegType;
using platform::RegView;

namespace {

// Both counts are positions in rows(), not properties of a row. With 31 rows, indices 0 to 8 are
// the base set, 9 to 30 are extra, and 28 to 30 are also Home rows. A row that slips below index 9
// skips the version gate.
constexpr std::size_t BASE_ROWS = 9;
constexpr std::size_t HOME_ROWS = 3;
// Windows 10 and 11 are major version 10, whose builds start at 10240.
constexpr std::int64_t MAJOR_VERSION_10_BUILD = 10240;
// Checked beside the family for the Windows 11 rows, because an unknown build counts as 0 and must
// fall below this floor.
constexpr std::int64_t WINDOWS_11_BUILD = 22000;
constexpr std::int64_t LAST_CHAT_BUTTON_BUILD = 22631;

constexpr const char* CATEGORY = "Preferências opcionais";
// Starts with a space because build() appends it straight after the full stop of a description.
constexpr const char* ENDING = " Pode exigir reabrir o Explorador ou entrar novamente no Windows.";

// One message covers three refusals: a system that is not Windows 11, an edition outside
// core/home, and a managed state that is anything but false.
constexpr const char* HOME_ONLY = "Alternativa de usuário exclusiva do Windows 11 Home sem gestão corporativa.";
constexpr const char* WINDOWS_11_ONLY = "Preferência do Windows 11 não compatível.";
constexpr const char* CHAT_UNCONFIRMED = "Botão clássico de Chat não confirmado nesta versão.";
constexpr const char* WINDOWS_10_ONLY = "Preferência clássica disponível somente no Windows 10.";
constexpr const char* ONLY_WINDOWS_10_11 = "Preferência disponível somente no Windows 10/11.";
constexpr const char* NOT_ALLOWED = "Preferência não permitida.";
// Raised for a preference and for a restriction alike, since both are read through read_value.
constexpr const char* UNRECOGNISED = "Valor existente não reconhecido. Preferência preservada.";
constexpr const char* RESTRICTED = "Existe restrição administrativa. Revise manualmente.";
constexpr const char* HOME_POLICY = "Política administrativa existente. Preferência preservada.";
constexpr const char* HOME_POLICY_UNREADABLE =
    "Não foi possível conferir políticas administrativas. Preferência preservada.";
// Given both when the value does not exist and when reading it fails with a WindowsError, so the
// message alone does not tell the two apart.
constexpr const char* UNREADABLE = "Preferência não disponível para leitura. Nenhum valor será criado.";
constexpr const char* INVALID = "Estado inválido.";
constexpr const char* NOT_CONFIRMED = "Preferência não confirmada. Confira Restauração.";

// Source form of a row. The char pointers refer to string literals, while path is a std::string
// because one row joins ADVANCED with a subkey at run time.
struct Row {
    const char* name;
    std::string path;
    const char* value;
    // The proposed value. It is only passed on through Field and Spec; read and write work with
    // the whole list of permitted values.
    std::int64_t target;
    const char* title;
    const char* description;
};

// New ordinary rows belong after recent_menus, the ninth, and before home_advertising_id, the
// first of the last three. Appending one at the end would give it the Home edition check and push
// home_advertising_id out of the Home group.
std::vector<Row> rows() {
    return {
        {"sync_provider_tips", ADVANCED, "ShowSyncProviderNotifications", 0, "Ocultar sugestões de sincronização no Explorador",
         "Desativa avisos promocionais de provedores no Explorador. Não remove OneDrive nem interrompe a sincronização."},
        {"file_extensions", ADVANCED, "HideFileExt", 0, "Mostrar extensões dos arquivos",
         "Mostra .exe, .pdf e outras extensões no Explorador. Ajuda a identificar o tipo do arquivo; é uma preferência de uso."},
        {"explorer_icons", ADVANCED, "IconsOnly", 1, "Usar ícones em vez de miniaturas",
         "Evita a criação/exibição de miniaturas no Explorador. Você deixa de ver prévias de fotos e vídeos nas pastas."},
        {"explorer_preview", ADVANCED, "ShowPreviewHandlers", 0, "Desligar visualizadores de prévia",
         "Desativa manipuladores de visualização no painel de prévia do Explorador. Preserva arquivos, apps e associações."},
        {"explorer_infotips", ADVANCED, "ShowInfoTip", 0, "Reduzir dicas sobre arquivos",
         "Retira informações que aparecem ao passar o mouse sobre itens no Explorador. Não muda o conteúdo dos arquivos."},
        {"transparency", PERSONALIZE, "EnableTransparency", 0, "Reduzir transparências do Windows",
         "Usa fundos mais sólidos nas superfícies compatíveis do Windows. Não altera os gráficos dos jogos."},
        {"apps_dark_theme", PERSONALIZE, "AppsUseLightTheme", 0, "Preferir tema escuro nos aplicativos",
         "Preferência visual; apps que respeitam o tema passam ao modo escuro. Não é uma alteração de desempenho."},
        {"windows_dark_theme", PERSONALIZE, "SystemUsesLightTheme", 0, "Preferir tema escuro no Windows",
         "Preferência visual para superfícies compatíveis do Windows. Não altera o tema interno do Velqora."},
        {"recent_menus", ADVANCED, "Start_TrackDocs", 0, "Ocultar arquivos recentes nos menus",
         "Desativa a apresentação de documentos recentes nos menus compatíveis. Não apaga documentos nem seu conteúdo."},
        {"taskbar_animations", ADVANCED, "TaskbarAnimations", 0, "Reduzir animações da barra de tarefas",
         "Retira animações da barra de tarefas compatível."},
        {"desktop_icon_shadow", ADVANCED, "ListviewShadow", 0, "Retirar sombras dos nomes na área de trabalho",
         "Simplifica a aparência dos nomes dos ícones; preserve se ajuda na leitura."},
        {"desktop_peek", ADVANCED, "DisablePreviewDesktop", 1, "Desligar prévia da área de trabalho",
         "Retira a prévia ao passar o mouse no canto; não remove a área de trabalho."},
        {"explorer_status_bar", ADVANCED, "ShowStatusBar", 0, "Ocultar barra de status do Explorador",
         "Retira informações de seleção e tamanho na barra inferior; preserve se usa essas informações."},
        {"explorer_nav_expand", ADVANCED, "NavPaneExpandToCurrentFolder", 0, "Não expandir pastas automaticamente na navegação",
         "Evita expansão automática da árvore ao trocar de pasta."},
        {"explorer_nav_all", ADVANCED, "NavPaneShowAllFolders", 0, "Simplificar a árvore de navegação",
         "Retira a exibição de todas as pastas na árvore. Seus arquivos são preservados."},
        {"explorer_nav_libraries", ADVANCED, "NavPaneShowLibraries", 0, "Ocultar bibliotecas na navegação",
         "Simplifica a árvore sem excluir bibliotecas ou seus arquivos."},
        {"explorer_open_pc", ADVANCED, "LaunchTo", 1, "Abrir o Explorador em Este Computador",
         "Troca a página inicial do Explorador. Favoritos e histórico são preservados."},
        {"explorer_merge_conflicts", ADVANCED, "HideMergeConflicts", 0, "Mostrar conflitos ao combinar pastas",
         "Mantém a confirmação ao combinar pastas. Preferência de uso, sem ganho de desempenho."},
        {"explorer_folder_tooltips", ADVANCED, "FolderContentsInfoTip", 0, "Retirar dicas com conteúdo de pastas",
         "Retira a contagem de conteúdo nas dicas de pastas; não modifica arquivos."},
        {"explorer_item_checkboxes", ADVANCED, "AutoCheckSelect", 0, "Retirar caixas de seleção de arquivos",
         "Simplifica a lista visual. Seleção por mouse e teclado continua disponível."},
        {"taskbar_taskview", ADVANCED, "ShowTaskViewButton", 0, "Ocultar botão Visão de Tarefas",
         "Retira somente o botão; Win+Tab e áreas de trabalho continuam disponíveis."},
        {"taskbar_cortana", ADVANCED, "ShowCortanaButton", 0, "Ocultar botão clássico da Cortana",
         "Preferência visual para Windows 10 compatível; não muda serviços ou aplicativos."},
        {"taskbar_widgets", ADVANCED, "TaskbarDa", 0, "Ocultar botão Widgets",
         "Retira somente o botão do Windows 11; não garante que o painel deixe de usar recursos."},
        {"taskbar_chat_button", ADVANCED, "TaskbarMn", 0, "Ocultar botão clássico Chat",
         "Retira somente o botão compatível do Windows 11 antigo; não encerra Teams ou chamadas."},
        {"explorer_compact", ADVANCED, "UseCompactMode", 1, "Usar modo compacto no Explorador",
         "Reduz espaçamento entre itens no Windows 11. Preferência de navegação."},
        {"taskbar_people", std::string(ADVANCED) + "\\People", "PeopleBand", 0, "Ocultar Pessoas da barra de tarefas",
         "Retira o botão clássico Pessoas do Windows 10; contatos são preservados."},
        {"explorer_recent_files", std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer"), "ShowRecent", 0, "Ocultar arquivos recentes no Explorador",
         "Reduz itens recentes na página inicial do Explorador. Não apaga arquivos; preferência de navegação para Windows 10/11, incluindo Home."},
        {"explorer_frequent_folders", std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer"), "ShowFrequent", 0, "Ocultar pastas frequentes no Explorador",
         "Simplifica a página inicial do Explorador sem remover pastas ou atalhos fixados. Não representa ganho medido de FPS."},
        {"home_advertising_id", std::string("Software\\Microsoft\\Windows\\CurrentVersion\\AdvertisingInfo"), "Enabled", 0, "Home: desativar ID de publicidade da conta",
         "Preferência de privacidade da sua conta. Não bloqueia todos os anúncios nem aumenta FPS."},
        {"home_clipboard_history", std::string("Software\\Microsoft\\Clipboard"), "EnableClipboardHistory", 0, "Home: desativar histórico da área de transferência",
         "Evita guardar novos itens em Win+V. Copiar e colar continua funcionando. O conteúdo anterior pode ser perdido e não faz parte do backup; salve o que precisa antes."},
        {"home_clipboard_sync", std::string("Software\\Microsoft\\Clipboard"), "EnableCloudClipboard", 0, "Home: desativar compartilhamento da área de transferência",
         "Evita sincronizar o que você copia com outros dispositivos. Mantém copiar e colar local. Preserve se usa esse recurso."},
    };
}

// Restrictions that refuse every row, consulted in HKCU and then HKLM.
struct Restriction {
    // Relative to the hive, because read() tries the same path under both.
    const char* path;
    // A switch that refuses when it is 1. Missing or 0 lets the read go on, and any other data
    // stops it as unrecognised.
    const char* value;
};
constexpr std::array<Restriction, 3> RESTRICTIONS = {{
    {"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer", "NoFolderOptions"},
    {"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer", "NoRecentDocsHistory"},
    {"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", "NoDispAppearancePage"},
}};

// The policies that own the Home rows.
struct Owner {
    // Must equal a name in rows(); with a mismatch the Home row would be read without its policy
    // check, and nothing would report it.
    std::string_view name;
    const char* path;
    // Its presence alone refuses the row: a policy stored as 0 blocks just as one stored as 1
    // does.
    const char* value;
};
constexpr std::array<Owner, 3> HOME_OWNERS = {{
    {"home_advertising_id", "Software\\Policies\\Microsoft\\Windows\\AdvertisingInfo", "DisabledByGroupPolicy"},
    {"home_clipboard_history", "Software\\Policies\\Microsoft\\Windows\\System", "AllowClipboardHistory"},
    {"home_clipboard_sync", "Software\\Policies\\Microsoft\\Windows\\System", "AllowCrossDeviceClipboard"},
}};

// fields and specs are filled in step, so a position found in index fits both.
struct Tables {
    std::vector<Field> fields;
    std::vector<Spec> specs;
    std::unordered_map<std::string, std::size_t> index;
};

// Turns each source row into a Field for registry access and a Spec for presentation. A repeated
// name throws std::logic_error, so a faulty table fails at its first use instead of hiding one row
// behind another.
Tables build() {
    Tables t;
    for (auto& r : rows()) {
        // This list is what read_value and write check against. A stored 0 is therefore
        // unrecognised for explorer_open_pc, and a stored 2 is unrecognised for every other row.
        Field f{r.name, r.path, r.value, r.target,
                std::string_view(r.name) == "explorer_open_pc" ? Json::array({1, 2, 3}) : Json::array({0, 1})};
        Json row{{"title", r.title},
                 {"description", std::string(r.description) + ENDING},
                 {"target", r.target},
                 {"optional", true},
                 {"preference", true},
                 {"category", CATEGORY}};
        // Published just for the row with more than two states; the other specs have no such key.
        if (f.name == "explorer_open_pc") row["values"] = f.values;
        // fields.size() is the position this row is about to take, because its push_back comes
        // below. The name is also copied into specs before f is moved from; reversing those two
        // lines would store an empty or unspecified name.
        if (!t.index.emplace(f.name, t.fields.size()).second) throw std::logic_error("duplicate Explorer row " + f.name);
        t.specs.push_back({f.name, std::move(row)});
        t.fields.push_back(std::move(f));
    }
    return t;
}

// The local static is built on the first call, with the thread-safe initialisation C++ guarantees,
// and is not changed afterwards. Pointers and references from field(), FIELDS() and SPECS()
// therefore stay valid until static destruction. If build() throws, the next call tries again.
const Tables& tables() {
    static const Tables built = build();
    return built;
}

// An unknown name yields the row count, 31, one past the last index. Callers must compare the
// result with fields.size() before they index with it.
std::size_t position(std::string_view name) {
    const auto& t = tables();
    const auto it = t.index.find(std::string(name));
    return it == t.index.end() ? t.fields.size() : it->second;
}

// A REG_DWORD among `values`; nothing when the key or value is missing; AdjustmentError for
// anything else stored there; other failures are thrown as they are.
std::optional<std::int64_t> read_value(platform::Platform& platform, Hive hive, const std::string& path,
                                       const std::string& value, const Json& values) {
    const auto read = platform.registry().get(hive, RegView::key64, path, value);
    // Tested before the general failure so that an absent value is an answer and not an error. For
    // a restriction it means that nothing is restricted; for a preference, read() turns it into a
    // refusal.
    if (winutil::reg_missing(read.status)) return std::nullopt;
    if (!read.ok()) winutil::throw_reg_status(read.status, path + "\\" + value);
    // Taken before the type is known, but the test below discards it unless the stored type is a
    // DWORD and the number is listed. A string, or a DWORD of 7, ends as UNRECOGNISED.
    const auto n = static_cast<std::int64_t>(read.value.number);
    const bool listed =
        std::any_of(values.begin(), values.end(), [&](const Json& v) { return jsonutil::integer_of(v) == n; });
    if (read.value.type != RegType::dword || !listed) throw AdjustmentError(UNRECOGNISED);
    return n;
}

}  // namespace

const std::vector<Field>& FIELDS() { return tables().fields; }

// Returns null for an unknown name; otherwise the pointer refers to the shared table and the
// caller must not free it.
const Field* field(std::string_view name) {
    const std::size_t at = position(name);
    return at < tables().fields.size() ? &tables().fields[at] : nullptr;
}

// The upper bound is needed because an unknown name has position 31, which is also above BASE_ROWS
// and would otherwise count as extra.
bool is_extra(std::string_view name) {
    const std::size_t at = position(name);
    return at < tables().fields.size() && at >= BASE_ROWS;
}

// 31 - 3 = 28, so positions 28 to 30 qualify. Each Home row is also extra, which is why
// check_version can return early for anything that is not.
bool is_home(std::string_view name) {
    const std::size_t at = position(name);
    return at < tables().fields.size() && at >= tables().fields.size() - HOME_ROWS;
}

const std::vector<Spec>& SPECS() { return tables().specs; }

// Base rows and unknown names return before Windows is queried, so passing this check does not
// prove that a name exists; read and write look it up themselves.
void check_version(platform::Platform& platform, const std::string& name) {
    if (!is_extra(name)) return;
    const auto context = compatibility::windows_context(platform);
    const bool windows_11 = context.family == compatibility::WINDOWS_11;
    const std::int64_t build = context.build.value_or(0);
    if (is_home(name)) {
        // managed is compared with false instead of being tested for truth, so a state that is not
        // definitely unmanaged refuses the row.
        if (!windows_11 || !compatibility::edition_begins_with(context.edition, {"core", "home"}) ||
            context.managed != false) {
            throw AdjustmentError(HOME_ONLY);
        }
    }
    if (name == "taskbar_widgets" || name == "taskbar_chat_button" || name == "explorer_compact") {
        if (!windows_11 || build < WINDOWS_11_BUILD) throw AdjustmentError(WINDOWS_11_ONLY);
    }
    // The floor above has already been applied, so the button is accepted from build 22000 to
    // 22631: 22631 passes and 22632 is refused.
    if (name == "taskbar_chat_button" && build > LAST_CHAT_BUTTON_BUILD) throw AdjustmentError(CHAT_UNCONFIRMED);
    // Decided by family and not by build, so Windows 11 and an unidentified family are both
    // refused.
    if ((name == "taskbar_cortana" || name == "taskbar_people") && context.family != compatibility::WINDOWS_10) {
        throw AdjustmentError(WINDOWS_10_ONLY);
    }
}

// Returns the stored number or throws; there is no default. The order of the guards decides which
// message the user sees: version, platform, name, restrictions, owning policy, and the value last.
Json read(platform::Platform& platform, const std::string& name) {
    check_version(platform, name);
    // Gives the base rows their only system check, since check_version lets them through. An
    // unknown build counts as 0 and is refused.
    if (!platform.system_info().is_windows() ||
        compatibility::windows_context(platform).build.value_or(0) < MAJOR_VERSION_10_BUILD) {
        throw AdjustmentError(ONLY_WINDOWS_10_11);
    }
    const Field* row = field(name);
    if (!row) throw AdjustmentError(NOT_ALLOWED);
    static const Json ON_OFF = Json::array({0, 1});
    // Operating-system failures here reach the caller unconverted.
    for (const Hive hive : {Hive::hkcu, Hive::hklm}) {
        for (const auto& r : RESTRICTIONS) {
            // An empty optional does not equal 1, so a missing value and a 0 both continue. Up to
            // six reads happen here, three restrictions in two hives, before the preference itself
            // is looked at.
            if (read_value(platform, hive, r.path, r.value, ON_OFF) == 1) throw AdjustmentError(RESTRICTED);
        }
    }
    for (const auto& owner : HOME_OWNERS) {
        // Rows without an owner in the table skip the policy lookup altogether.
        if (owner.name != name) continue;
        for (const Hive hive : {Hive::hkcu, Hive::hklm}) {
            const auto found = platform.registry().get(hive, RegView::key64, owner.path, owner.value);
            if (found.ok()) throw AdjustmentError(HOME_POLICY);
            // A failed lookup refuses as well, because a policy might exist behind it. Only a
            // missing value in both hives lets the read go on.
            if (!winutil::reg_missing(found.status)) throw AdjustmentError(HOME_POLICY_UNREADABLE);
        }
    }
    std::optional<std::int64_t> value;
    try {
        value = read_value(platform, Hive::hkcu, row->path, row->value, row->values);
    } catch (const WindowsError&) {
        throw AdjustmentError(UNREADABLE);
    }
    // An absent value is refused instead of being reported as some default, which also keeps write
    // from going on to a value that is not there.
    if (!value) throw AdjustmentError(UNREADABLE);
    return *value;
}

// Any permitted value is accepted, not just the target, so an earlier state such as 2 for
// explorer_open_pc can be written back.
void write(platform::Platform& platform, const std::string& name, const Json& value) {
    check_version(platform, name);
    const Field* row = field(name);
    const auto n = jsonutil::integer_of(value);
    // The order matters: the row must exist before its values are walked, and n must hold a number
    // before it is dereferenced further down.
    if (!row || !n ||
        std::none_of(row->values.begin(), row->values.end(), [&](const Json& v) { return jsonutil::integer_of(v) == n; })) {
        throw AdjustmentError(INVALID);
    }
    read(platform, name);  // every guard of reading; a value that does not exist yet stops here
    // n came from the row's own list, so it lies between 0 and 3 and the cast to 32 bits loses
    // nothing. The change goes to the user's hive alone, even though restrictions are read from
    // both.
    const auto status = platform.registry().set_existing(Hive::hkcu, RegView::key64, row->path, row->value,
                                                         platform::RegValue::dword(static_cast<std::uint32_t>(*n)));
    if (status != RegStatus::ok) throw AdjustmentError(NOT_CONFIRMED);
}

}  // namespace velqora::services::explorer_preferences
