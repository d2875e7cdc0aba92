/*
 * Keeps a fixed table of per-account registry switches and changes one of them by name, with
 * checks before and after the write. rows() supplies the literal data, build() turns it into two
 * parallel vectors, one with registry locations and one with JSON for display, plus a name index,
 * and tables() holds the result. Control runs from write to read to support to edition_support, so
 * read and write can be called without calling support first. A refusal leaves as an
 * AdjustmentError with a Portuguese message, and this code caches no machine state itself.
 */
#include "velqora/services/tuning/user_windows_preferences.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "velqora/base/errors.hpp"
#include "velqora/services/shell/windows_version.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::user_windows_preferences {

using platform::Hive;
using platform::RegStatus;
using platform::RegType;
using platform::RegView;

namespace {

// Lowest build support() accepts. An empty build counts as 0 there, so it falls below this too.
constexpr std::int64_t MINIMUM_BUILD = 19041;
// Matters for Windows 10 only, since edition_support() accepts Windows 11 Home without comparing
// the build. Build 19041 passes MINIMUM_BUILD but fails this one.
constexpr std::int64_t SEARCH_HIGHLIGHTS_BUILD = 19042;

constexpr const char* CATEGORY = "Preferências da conta · Windows 10/11";
// Appended to each description in build(), so it starts with a space. Its promise about existing,
// recognised values is kept by read(); change the two together.
constexpr const char* ENDING =
    " Aplicação automática após sua autorização. Exige valor existente e reconhecido; o efeito pode depender da "
    "versão e de entrar novamente no Windows. Original salvo para restaurar. Sem ganho de FPS medido.";

constexpr const char* NOT_ALLOWED = "Preferência não permitida.";
constexpr const char* NEEDS_WINDOWS = "Exige Windows 10 2004+ ou Windows 11 confirmado.";
constexpr const char* MANAGED = "Vínculo administrativo detectado (domínio, Entra ou MDM). Preferência preservada.";
constexpr const char* MANAGED_UNKNOWN = "Verificação de gestão administrativa inconclusiva. Preferência preservada.";
constexpr const char* UPDATE_UNCONFIRMED =
    "Atualização dos destaques da pesquisa não confirmada. Preferência preservada.";
constexpr const char* EDITION_POLICY =
    "Nesta edição, use o controle de política equivalente. Evita aplicar duas vezes a mesma preferência.";
constexpr const char* POLICY_OWNS = "Política administrativa existente. Preferência preservada.";
constexpr const char* UNRECOGNISED = "Valor não reconhecido; preservado.";
constexpr const char* UNREADABLE = "Preferência ausente ou sem leitura nesta versão. Nenhum valor será criado.";
constexpr const char* INVALID = "Valor inválido.";
// Thrown after the registry call was tried, so unlike the refusals above it does not prove that
// the value is unchanged.
constexpr const char* WRITE_NOT_CONFIRMED = "Escrita não confirmada. Confira Restauração.";
constexpr const char* READ_BACK_DIFFERS = "Preferência salva não confirmada. Confira Restauração.";

// The content-suggestion rows whose equivalent policies Enterprise and Education offer.
constexpr std::string_view CONTENT_ROWS[] = {"user_settings_suggestions", "user_start_suggestions",
                                             "user_windows_tips", "user_system_suggestions"};

// Source form of one preference. build() splits it: title, description and target go to the JSON
// spec, while path, value, target and conflicts go to the Field. path is a std::string because
// several rows join BASE with a subkey at run time.
struct Row {
    const char* name;
    std::string path;
    const char* value;
    // The number that means the preference is applied. It is 0 for most rows, but
    // HttpAcceptLanguageOptOut and RestrictImplicitInkCollection are restrictions that get
    // switched on, so theirs is 1.
    std::int64_t target;
    const char* title;
    const char* description;
    // Pairs of key path and value name, without a hive, because read() tries each pair under both
    // HKCU and HKLM. An empty list means no policy lookup for the row.
    std::vector<std::pair<std::string, std::string>> conflicts;
};

// The order here becomes the order of FIELDS() and SPECS(). Renaming a row may also need a change
// in CONTENT_ROWS, edition_support() and support(), which compare some names as plain text.
std::vector<Row> rows() {
    return {
        {"user_selection_box", std::string(BASE) + "\\Explorer\\Advanced", "ListviewAlphaSelect", 0, "Simplificar seleção na área de trabalho",
         "Troca o retângulo de seleção translúcido por uma seleção simples. Não muda os gráficos dos jogos.",
         {}},
        {"user_thumbnail_persistence", std::string("Software\\Microsoft\\Windows\\DWM"), "AlwaysHibernateThumbnails", 0, "Evitar persistência extra de miniaturas de janelas",
         "Desliga a preferência reconhecida de persistência de miniaturas do DWM. Não limpa caches nem libera VRAM à força.",
         {}},
        {"user_settings_suggestions", std::string(CONTENT), "SubscribedContent-338393Enabled", 0, "Reduzir conteúdo sugerido nas Configurações",
         "Desliga esta preferência de conteúdo sugerido da conta. Nem todas as recomendações do Windows usam essa opção.",
         {{std::string(CLOUD), "DisableWindowsSpotlightOnSettings"}, {std::string(CLOUD), "DisableWindowsSpotlightFeatures"}}},
        {"user_start_suggestions", std::string(CONTENT), "SubscribedContent-338388Enabled", 0, "Reduzir sugestões de aplicativos da conta",
         "Desliga esta preferência reconhecida de sugestões. Não remove apps instalados nem promete ocultar toda a área Recomendados.",
         {{std::string(CLOUD), "DisableWindowsConsumerFeatures"}}},
        {"user_windows_tips", std::string(CONTENT), "SubscribedContent-338389Enabled", 0, "Reduzir dicas e apresentações da conta",
         "Reduz dicas abrangidas por esta preferência. Ajuda normal, notificações e atualizações são preservadas.",
         {{std::string(CLOUD), "DisableSoftLanding"}}},
        {"user_setup_reminders", std::string(BASE) + "\\UserProfileEngagement", "ScoobeSystemSettingEnabled", 0, "Reduzir lembretes para concluir a configuração",
         "Desliga esta preferência de lembretes de configuração. Não pula atualizações, instalação do Windows ou autenticação.",
         {}},
        {"user_language_content", std::string("Control Panel\\International\\User Profile"), "HttpAcceptLanguageOptOut", 1, "Limitar conteúdo baseado na lista de idiomas",
         "Desliga a preferência de conteúdo local baseado na lista de idiomas. Não troca o idioma do sistema ou do teclado.",
         {}},
        {"user_game_capture", std::string(BASE) + "\\GameDVR", "AppCaptureEnabled", 0, "Desligar captura de jogos da conta",
         "Desliga a captura da Game Bar abrangida por esta preferência. Preserve se usa gravações ou clipes do Windows. Não reduz qualidade do OBS.",
         {{std::string("Software\\Policies\\Microsoft\\Windows\\GameDVR"), "AllowGameDVR"}}},
        {"user_restart_apps", std::string("Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon"), "RestartApps", 0, "Evitar reabrir aplicativos ao entrar no Windows",
         "Evita que o Windows reabra automaticamente apps compatíveis da sessão anterior. Pode reduzir carga após entrar; não fecha apps em uso nem desativa a lista de Inicializar.",
         {}},
        {"user_search_highlights", std::string(BASE) + "\\SearchSettings", "IsDynamicSearchBoxEnabled", 0, "Home: reduzir destaques da pesquisa",
         "Retira destaques abrangidos por esta preferência da pesquisa. Mantém pesquisa local e indexação. Preferência visual, sem ganho de FPS medido.",
         {{std::string("Software\\Policies\\Microsoft\\Windows\\Windows Search"), "EnableDynamicContentInWSB"}}},
        {"user_app_tracking", std::string(BASE) + "\\Explorer\\Advanced", "Start_TrackProgs", 0, "Reduzir histórico de uso de aplicativos",
         "Desliga o acompanhamento de aberturas usado para personalizar Iniciar e pesquisa. Pode reduzir sugestões úteis; preferência de privacidade, sem ganho de FPS medido.",
         {{std::string(BASE) + "\\Policies\\Explorer", "NoInstrumentation"}}},
        {"user_system_suggestions", std::string(CONTENT), "SystemPaneSuggestionsEnabled", 0, "Reduzir sugestões de conteúdo do sistema",
         "Desliga esta preferência de sugestões da conta. Não remove aplicativos nem altera o Windows Update.",
         {{std::string(CLOUD), "DisableWindowsConsumerFeatures"}}},
        {"user_ink_learning", std::string("Software\\Microsoft\\InputPersonalization"), "RestrictImplicitInkCollection", 1, "Reduzir aprendizado da escrita à mão",
         "Interrompe a coleta de exemplos para personalizar a escrita. Pode reduzir a qualidade de sugestões; preserva entrada por caneta e dados existentes. Preferência de privacidade, sem ganho de FPS medido.",
         {{std::string("Software\\Policies\\Microsoft\\InputPersonalization"), "RestrictImplicitInkCollection"}}},
    };
}

// fields[i] and specs[i] describe the same row, and index maps its name to i.
struct Tables {
    std::vector<Field> fields;
    std::vector<Spec> specs;
    std::unordered_map<std::string, std::size_t> index;
};

Tables build() {
    Tables t;
    // The temporary vector lives until the loop ends, and the references are not const, so path
    // and conflicts can be moved out of it below.
    for (auto& r : rows()) {
        Json row{{"title", r.title},
                 {"description", std::string(r.description) + ENDING},
                 {"target", r.target},
                 {"values", Json::array({0, 1})},
                 {"optional", true},
                 {"manual_only", true},
                 {"preference", true},
                 {"experimental", true},
                 {"category", CATEGORY}};
        // The size is read before the pushes below, so it is the position this row is about to
        // take: 0 for the first, 1 for the second. A repeated name makes emplace return false, and
        // the throw keeps the incomplete table from being used.
        if (!t.index.emplace(r.name, t.fields.size()).second) throw std::logic_error(std::string("duplicate ") + r.name);
        t.specs.push_back({r.name, std::move(row)});
        t.fields.push_back({r.name, std::move(r.path), r.value, r.target, std::move(r.conflicts)});
    }
    return t;
}

const Tables& tables() {
    // Built on the first call, and only once even when threads race for it. If build() throws,
    // nothing is kept and the next call tries again. The tables never change afterwards, so
    // references and pointers into them stay valid until exit.
    static const Tables built = build();
    return built;
}

}  // namespace

const std::vector<Field>& FIELDS() { return tables().fields; }

const Field* field(std::string_view name) {
    const auto& t = tables();
    // An unknown name gives nullptr, which support() relies on to reject it.
    const auto it = t.index.find(std::string(name));
    return it == t.index.end() ? nullptr : &t.fields[it->second];
}

const std::vector<Spec>& SPECS() { return tables().specs; }

// Returns true for a name it does not know, so the name has to be checked beforehand, as support()
// does.
bool edition_support(const std::string& name, const compatibility::WindowsContext& context) {
    const bool home = compatibility::edition_begins_with(context.edition, {"core", "home"});
    if (name == "user_search_highlights") {
        // Windows 10 Home gets false on build 19041 and true on 19042; an empty build counts as 0.
        // Windows 11 Home passes without a look at the build.
        return home && (context.family == compatibility::WINDOWS_11 || context.build.value_or(0) >= SEARCH_HIGHLIGHTS_BUILD);
    }
    if (std::find(std::begin(CONTENT_ROWS), std::end(CONTENT_ROWS), name) != std::end(CONTENT_ROWS) &&
        compatibility::edition_begins_with(context.edition, {"enterprise", "education", "iotenterprise"})) {
        return false;
    }
    // Windows 10 offers this row on Home only, while Windows 11 falls through to true for each
    // edition.
    if (name == "user_game_capture" && context.family == compatibility::WINDOWS_10) return home;
    return true;
}

// The first failing guard picks the message. For the search row, an Enterprise machine with too
// old an update revision is told about the update, not about the edition.
void support(platform::Platform& platform, const std::string& name) {
    if (!field(name)) throw AdjustmentError(NOT_ALLOWED);
    const auto context = compatibility::windows_context(platform);
    const bool family = context.family == compatibility::WINDOWS_10 || context.family == compatibility::WINDOWS_11;
    // An empty build fails here as 0, which is what allows the plain dereference of context.build
    // below.
    if (!context.supported || !family || context.build.value_or(0) < MINIMUM_BUILD) {
        throw AdjustmentError(NEEDS_WINDOWS);
    }
    if (context.managed == true) throw AdjustmentError(MANAGED);
    // true has already thrown, so anything but false is now the undecided state. Not knowing
    // counts as a refusal.
    if (context.managed != false) throw AdjustmentError(MANAGED_UNKNOWN);
    const std::int64_t build = *context.build;
    // These four builds also need a minimum update revision: 1761 on 22000 and 1620 on the others.
    // Revision 1700 therefore passes on 19044 but fails on 22000, and an unreadable revision fails
    // on all four. Other builds skip this step.
    if (name == "user_search_highlights" &&
        (build == 19042 || build == 19043 || build == 19044 || build == 22000)) {
        const auto ubr = windows_version::update_revision(platform);
        if (!ubr || *ubr < (build == 22000 ? 1761 : 1620)) throw AdjustmentError(UPDATE_UNCONFIRMED);
    }
    if (!edition_support(name, context)) throw AdjustmentError(EDITION_POLICY);
}

// Policies are looked up before the preference itself, so an owning policy is reported even when
// the preference is absent or malformed.
Json read(platform::Platform& platform, const std::string& name) {
    support(platform, name);
    // support() has thrown for an unknown name by now, so field() cannot return nullptr here.
    const Field& row = *field(name);
    auto& registry = platform.registry();
    for (const Hive hive : {Hive::hkcu, Hive::hklm}) {
        for (const auto& [path, value] : row.conflicts) {
            const auto found = registry.get(hive, RegView::key64, path, value);
            if (found.ok()) throw AdjustmentError(POLICY_OWNS);
            // Only a definite "missing" lets the search go on. Any other failure could hide a
            // policy, so it ends the read.
            if (!winutil::reg_missing(found.status)) throw AdjustmentError(UNREADABLE);
        }
    }
    const auto read = registry.get(Hive::hkcu, RegView::key64, row.path, row.value);
    if (!read.ok()) throw AdjustmentError(UNREADABLE);
    // A DWORD of 2 or a string value is refused, so whatever this returns is a number that write()
    // accepts back.
    if (read.value.type != RegType::dword || read.value.number > 1) throw AdjustmentError(UNRECOGNISED);
    return static_cast<std::int64_t>(read.value.number);
}

// Takes 0 and 1 alike, not just the row's target, so one path serves both applying a preference
// and restoring its original.
void write(platform::Platform& platform, const std::string& name, const Json& value) {
    const auto n = jsonutil::integer_of(value);
    if (!n || (*n != 0 && *n != 1)) throw AdjustmentError(INVALID);
    // The result is dropped because the call is made for its exceptions. It has to come before
    // set_existing, or a policy-owned or unrecognised value could be overwritten.
    read(platform, name);  // every guard applies; nothing is created
    const Field& row = *field(name);
    const auto status = platform.registry().set_existing(Hive::hkcu, RegView::key64, row.path, row.value,
                                                         platform::RegValue::dword(static_cast<std::uint32_t>(*n)));
    if (status != RegStatus::ok) throw AdjustmentError(WRITE_NOT_CONFIRMED);
    // Repeats the guards as well, so a policy that appears in between raises its own message
    // instead of this one. A throw here does not undo the write.
    if (read(platform, name) != Json(*n)) throw AdjustmentError(READ_BACK_DIFFERS);
}

}  // namespace velqora::services::user_windows_preferences
