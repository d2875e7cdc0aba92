/*
 * Offers a catalogue of optional per-user preferences: browser and Windows policies kept in the
 * registry, and keyboard and mouse settings kept by the system parameters. The rows are joined
 * once into shared, unchanging tables, and the functions at the end look a row up by name and
 * dispatch on its kind. check_support decides whether a row fits this Windows, edition and
 * browser; read returns the present state as JSON, with null for an unset policy; write checks
 * value and state before changing anything. read and write do not call check_support, so a caller
 * that needs its answer must ask for it first.
 */
#include "velqora/services/tuning/additional_user_settings.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "velqora/base/errors.hpp"
#include "velqora/platform/power.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/shell/windows_version.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/tuning/policy_catalog.hpp"
#include "velqora/services/tuning/privacy_controls.hpp"

namespace velqora::services::additional_user_settings {

namespace spi = platform::spi;
using platform::Hive;
using platform::RegStatus;
using platform::RegType;
using platform::RegView;

namespace {

// Windows 10 and 11 are major version 10, whose builds start at 10240.
constexpr std::int64_t MAJOR_VERSION_10_BUILD = 10240;
// Brave's policies are recognised from 1.20.0 up to, not including, 2.0.0.
constexpr std::int64_t BRAVE_MAJOR = 1;
// Both bounds are compared part by part from the left: 1.19.9 is below the first, 1.137.5 lies
// between them, and 2.0.0 already meets the second and is refused.
constexpr std::array<std::int64_t, 3> BRAVE_LOWEST = {1, 20, 0};
constexpr std::array<std::int64_t, 3> BRAVE_BEYOND = {2, 0, 0};

// The category texts are stored in the rows by build_tables: INPUT_CATEGORY for the integer
// inputs, CONTENT_CATEGORY for desktop_spotlight, and this one for the rest.
constexpr const char* OPTIONAL_CATEGORY = "Preferências opcionais";
constexpr const char* INPUT_CATEGORY = "Teclado e mouse — preferência pessoal";
constexpr const char* CONTENT_CATEGORY = "Preferências de conteúdo";

// Endings appended to the base descriptions, by group.
constexpr const char* EDGE_CONTENT_ENDING =
    " Política do navegador; pode não se aplicar a perfis conectados à conta Microsoft. Original salvo para restauração.";
constexpr const char* FIREFOX_ENDING =
    " Firefox 68+. Reabra o navegador. A preferência fica bloqueada até restaurar o original.";
constexpr const char* FIREFOX_EXTRA_ENDING =
    " Reabra o Firefox após aplicar. Original disponível em Restauração. Preferência opcional, sem ganho de FPS medido.";
constexpr const char* BRAVE_ENDING =
    " Reabra o Brave. Original salvo para restauração; não altera Shields ou atualizações.";
constexpr const char* BROWSER_ENDING = " Reabra o navegador. Original salvo para restauração.";
constexpr const char* INPUT_ENDING = " O valor original é registrado e conferido na restauração.";
// Always the last ending of a Chrome row.
constexpr const char* CHROME_ENDING =
    " Se a escrita estiver protegida, pode pedir autorização de administrador para aplicar e restaurar na sua conta; "
    "não muda permissões nem políticas corporativas.";

// The messages from here on are thrown as AdjustmentError by the checks, reads and writes below.
// They are user-facing text; no code here compares them.
constexpr const char* ONLY_WINDOWS_10_11 = "Disponível somente no Windows 10/11.";
constexpr const char* NOT_ALLOWED = "Ajuste não permitido.";
constexpr const char* HISTORY_UNSUPPORTED =
    "Política exige Windows Pro/Enterprise/Education compatível, sem gestão corporativa.";
constexpr const char* COPILOT_UNMANAGED = "Windows sem gestão corporativa não confirmado.";
constexpr const char* BUILD_UNSUPPORTED = "Versão do Windows não compatível com esta política.";
constexpr const char* BROWSER_MANAGED = "Gestão administrativa não descartada. Navegador preservado.";
constexpr const char* CHROME_BATTERY = "Economia de bateria do Chrome exige notebook com bateria confirmada.";
constexpr const char* BRAVE_UNCONFIRMED =
    "Brave estável 1.20+ não confirmado. Instalações portáteis ou versões desconhecidas são preservadas.";
constexpr const char* CHROME_UNCONFIRMED = "Instalação/versão compatível do Chrome não confirmada.";
constexpr const char* FIREFOX_MANAGED = "Gestão administrativa não descartada. Firefox preservado.";
constexpr const char* FIREFOX_UNCONFIRMED = "Instalação/versão compatível do Firefox não confirmada.";
constexpr const char* EDGE_UNCONFIRMED = "Instalação/versão compatível do Edge não confirmada.";
constexpr const char* EDGE_BATTERY = "Recurso do Edge exclusivo de notebook com bateria confirmada.";
constexpr const char* EDGE_EFFICIENCY_OFF = "Ative o modo de eficiência do Edge antes desta opção.";
constexpr const char* EDITION_UNKNOWN = "Edição do Windows não identificada. Política preservada.";
constexpr const char* EDITION_UNSUPPORTED =
    "Política não suportada nesta edição. Revise a preferência nas Configurações do Windows.";
constexpr const char* POLICY_UNRECOGNISED = "Política existente com formato não reconhecido. Preservada.";
constexpr const char* MACHINE_POLICY = "Existe política de máquina para este recurso. Não será sobrescrita.";
constexpr const char* POLICY_UNREADABLE = "Não foi possível ler a política; nenhuma alteração autorizada.";
constexpr const char* INPUT_UNRECOGNISED = "Preferência de entrada não reconhecida; preservada.";
constexpr const char* HOTKEY_UNREADABLE = "Atalho de acessibilidade não disponível para leitura.";
constexpr const char* MOUSE_UNRECOGNISED = "Aceleração do mouse não reconhecida.";
constexpr const char* INPUT_VALUE_REFUSED = "Valor de entrada não permitido.";
constexpr const char* INPUT_NOT_CONFIRMED = "O Windows não confirmou a preferência de entrada.";
constexpr const char* PREFERENCE_NOT_CONFIRMED = "O Windows não confirmou a preferência. Confira Restauração.";
constexpr const char* POLICY_VALUE_REFUSED = "Valor de política não permitido.";
constexpr const char* POLICY_CHANGED = "A política local mudou antes da escrita; preservada. Analise novamente.";
constexpr const char* MEMORY_SAVER_FIRST =
    "Ative a economia de memória do Chrome antes de escolher o nível. Nada foi alterado.";
constexpr const char* CHROME_NOT_CONFIRMED = "Política Chrome não confirmada na conta original. Confira Restauração.";

// The Windows error a registry status stands for; nothing when the status does not say.
std::optional<std::int64_t> status_code(RegStatus status) {
    // Denied access is the one status with a code here; code_text shows any other as
    // "desconhecido".
    if (status == RegStatus::access_denied) return 5;
    return std::nullopt;
}

using compatibility::edition_begins_with;

// null stands for "value not present". It has to be in each list, because a policy that was unset
// before must be restorable to unset.
Json on_off_values() { return Json::array({nullptr, 0, 1}); }

// These lists guard both directions: query refuses a stored number outside them, and write_policy
// refuses to write one. For edge_sleeping_timeout 300 passes, while a stored 600 is reported as
// unrecognised and left alone. A new row whose target is not 0 or 1 needs its own list here, or
// its target could not be written.
Json policy_values(std::string_view name) {
    if (name == "edge_sleeping_timeout") return Json::array({nullptr, 30, 300, 900, 1800, 3600, 7200, 10800, 21600, 43200});
    if (name == "chrome_memory_savings" || name == "chrome_network_prediction" || name == "edge_network_prediction" ||
        name == "brave_prediction" || name == "chrome_energy_saver") {
        return Json::array({nullptr, 0, 1, 2});
    }
    if (name == "chrome_notifications" || name == "edge_notifications" || name == "brave_notifications") {
        return Json::array({nullptr, 1, 2, 3});
    }
    return on_off_values();
}

struct PolicyRow {
    const char* name;
    // A string and not a literal, because some paths are joined at run time from a browser's base
    // path and a subkey.
    std::string path;
    const char* value;
    // The value that applying the preference writes; it must be among policy_values for the name.
    std::int64_t target;
    // Lowest Windows build that gets the row; 0 sets no limit, as in the browser rows.
    std::int64_t build;
    // True limits a Windows policy row to the Enterprise and Education families; check_browser
    // ignores it for browser rows.
    bool enterprise;
    // Lowest major version of the browser; 0 in rows that belong to Windows itself. The Brave rows
    // carry BRAVE_MAJOR, but their check uses the full version bounds.
    std::int64_t browser;
    const char* title;
    const char* description;
    // Text added after the description, or nullptr for none; build_tables tests for that before
    // appending.
    const char* ending;
};

// The order here does not matter, since ORDER decides the catalogue order; a row added here must
// be added there too, or build_tables throws. The start of a name has meaning: chrome_, edge_,
// firefox_ and brave_ select the version check, and any other name gets the Windows edition check.
// chrome_ also brings an extra description ending and the elevated retry in write_policy.
std::vector<PolicyRow> policy_rows() {
    return {
        {"edge_background_timers", EDGE, "IntensiveWakeUpThrottlingEnabled", 1, 0, false, 85,
         "Reduzir atividade de abas antigas do Edge",
         "Edge 85+: limita temporizadores de abas em segundo plano há mais de cinco minutos. Pode poupar CPU e bateria, mas atrasar ações de sites. Não use para chamadas, lives ou páginas que precisam atualizar em tempo real. Pode já fazer parte do comportamento padrão. Reabra o navegador após aplicar.",
         nullptr},
        {"chrome_autoplay", CHROME, "AutoplayAllowed", 0, 0, false, 66,
         "Limitar reprodução automática no Chrome",
         "Chrome 66+: aplica a política de reprodução automática. Pode exigir clicar para iniciar mídia; exceções por site são preservadas. Não bloqueia toda mídia nem garante economia mensurável. Escolha somente se não depende de reprodução automática.",
         nullptr},
        {"edge_autoplay", EDGE, "AutoplayAllowed", 0, 0, false, 78,
         "Limitar reprodução automática no Edge",
         "Edge 78+: limita reprodução automática. O comportamento varia por versão e interação com o site; pode ser necessário iniciar mídia manualmente. Não se aplica a perfis conectados com conta Microsoft. Compare após fechar e reabrir abas.",
         nullptr},
        {"chrome_notifications", CHROME, "DefaultNotificationsSetting", 2, 0, false, 10,
         "Bloquear notificações de sites no Chrome",
         "Chrome 10+: bloqueia notificações por padrão; exceções por site permanecem. Pode perder alertas de mensagens, trabalho e calendário. É preferência de notificações, sem promessa de FPS; não encerra páginas.",
         nullptr},
        {"edge_notifications", EDGE, "DefaultNotificationsSetting", 2, 0, false, 77,
         "Bloquear notificações de sites no Edge",
         "Edge 77+: bloqueia notificações por padrão; exceções permanecem. Pode perder alertas de mensagens, trabalho e calendário. Não se aplica a perfis conectados com conta Microsoft. É preferência, sem promessa de FPS.",
         nullptr},
        {"chrome_network_prediction", CHROME, "NetworkPredictionOptions", 2, 0, false, 38,
         "Desativar pré-carregamento de páginas do Chrome",
         "Desativa previsão de rede e pré-carregamento especulativo. Pode poupar tráfego e recursos, mas páginas podem abrir mais lentamente. Não melhora o ping nem bloqueia downloads. Escolha manual; Chrome 38+ reconhecido.",
         nullptr},
        {"edge_network_prediction", EDGE, "NetworkPredictionOptions", 2, 0, false, 77,
         "Desativar pré-carregamento de páginas do Edge",
         "Desativa previsão de rede e pré-carregamento especulativo. Pode poupar tráfego e recursos, mas páginas podem abrir mais lentamente. Não altera o pré-carregamento de inicialização nem o WebView2. Não se aplica a perfis conectados com conta Microsoft. Escolha manual; Edge 77+.",
         nullptr},
        {"chrome_background", CHROME, "BackgroundModeEnabled", 0, 0, false, 19,
         "Impedir apps do Chrome após fechar o navegador",
         "Desativa execução em segundo plano após fechar a última janela. Pode interromper notificações do navegador. Não fecha abas abertas. Exige Chrome reconhecido; preserva políticas existentes.",
         nullptr},
        {"chrome_memory_saver", CHROME, "HighEfficiencyModeEnabled", 1, 0, false, 108,
         "Economizar memória das abas inativas do Chrome",
         "Chrome 108+: permite ao navegador liberar memória de abas inativas. Elas podem recarregar ao voltar. Não fecha apps nem esvazia a RAM do Windows; revise se trabalha com páginas que precisam ficar ativas.",
         nullptr},
        {"chrome_memory_savings", CHROME, "MemorySaverModeSavings", 1, 0, false, 126,
         "Usar economia equilibrada de memória no Chrome",
         "Chrome 126+: define economia equilibrada, sem usar o nível máximo. Requer Economizar memória ativado. Abas inativas podem recarregar; suas exceções do navegador são preservadas.",
         nullptr},
        {"edge_efficiency", EDGE, "EfficiencyModeEnabled", 1, 0, false, 106,
         "Economizar recursos do Edge durante o trabalho",
         "Ativa o modo de eficiência do Edge 106+. Pode poupar recursos e bateria, mas reduzir a fluidez de páginas pesadas. Na bateria, respeita o modo escolhido no Edge; na tomada, o comportamento depende das preferências do navegador. Desmarque para videoconferência ou trabalho gráfico intenso. Não altera o WebView2.",
         nullptr},
        {"edge_sleeping_tabs", EDGE, "SleepingTabsEnabled", 1, 0, false, 88,
         "Suspender abas inativas do Edge",
         "Ativa abas em suspensão no Edge 88 ou posterior. O navegador decide quais abas podem dormir e preserva atividades reconhecidas, como áudio. A política não se aplica a perfis conectados com conta Microsoft. Não altera o WebView2.",
         nullptr},
        {"edge_sleeping_timeout", EDGE, "SleepingTabsTimeout", 300, 0, false, 88,
         "Suspender abas do Edge após 5 minutos",
         "Configura 5 minutos de inatividade para abas em segundo plano, quando a suspensão está ativada. Sites podem precisar recarregar ao voltar. Não suspende janelas do Velqora. Exige Edge 88+ e perfil compatível.",
         nullptr},
        {"edge_background", EDGE, "BackgroundModeEnabled", 0, 0, false, 77,
         "Impedir apps do Edge após fechar o navegador",
         "Define uma política local para desativar o modo em segundo plano do Edge. Pode interromper notificações de apps do navegador depois de fechar suas janelas. Não encerra processos nem altera o WebView2 do Velqora.",
         nullptr},
        {"edge_startup_boost", EDGE, "StartupBoostEnabled", 0, 0, false, 88,
         "Desligar pré-carregamento do Edge",
         "Evita a pré-inicialização do Edge ao entrar no Windows. O navegador pode demorar mais para abrir. Não remove o Edge nem seus dados.",
         nullptr},
        {"third_party_suggestions", CLOUD, "DisableThirdPartySuggestions", 1, 14393, false, 0,
         "Reduzir sugestões de terceiros no Windows",
         "Bloqueia sugestões de terceiros pelo Windows Spotlight. Ofertas da Microsoft podem continuar. Não remove apps instalados nem desativa serviços. Exige edição e versão compatíveis.",
         nullptr},
        {"tailored_experiences", CLOUD, "DisableTailoredExperiencesWithDiagnosticData", 1, 15063, false, 0,
         "Evitar ofertas personalizadas por diagnóstico",
         "Impede usar dados de diagnóstico para personalizar ofertas e dicas do Windows. Não desliga a coleta de diagnóstico nem o serviço DiagTrack. Exige edição compatível.",
         nullptr},
        {"spotlight_features", CLOUD, "DisableWindowsSpotlightFeatures", 1, 14393, true, 0,
         "Desligar recursos do Windows Spotlight",
         "Desliga em conjunto os recursos Spotlight, incluindo imagens diárias e sugestões relacionadas. Política documentada para Enterprise/Education; fica indisponível nas outras edições.",
         nullptr},
        {"spotlight_notifications", CLOUD, "DisableWindowsSpotlightOnActionCenter", 1, 15063, true, 0,
         "Retirar sugestões Spotlight das notificações",
         "Retira sugestões Spotlight da central de notificações. Mantém notificações comuns dos seus apps. Política para Enterprise/Education; pode exigir nova entrada no Windows.",
         nullptr},
        {"spotlight_settings", CLOUD, "DisableWindowsSpotlightOnSettings", 1, 17134, true, 0,
         "Retirar sugestões Spotlight das Configurações",
         "Retira sugestões de conteúdo nas Configurações do Windows. Política para Enterprise/Education. Não altera atualizações ou proteções.",
         nullptr},
        {"spotlight_welcome", CLOUD, "DisableWindowsSpotlightWindowsWelcomeExperience", 1, 15063, true, 0,
         "Retirar boas-vindas Spotlight após atualizações",
         "Evita a apresentação Spotlight de novidades após atualizações. Não bloqueia o Windows Update nem todas as telas de configuração. Política para Enterprise/Education.",
         nullptr},
        {"copilot_classic", std::string("Software\\Policies\\Microsoft\\Windows\\WindowsCopilot"), "TurnOffWindowsCopilot", 1, 19044, false, 0,
         "Desligar Copilot clássico do Windows",
         "Política legada somente para versões compatíveis. Não desativa o novo aplicativo Copilot, Microsoft 365 Copilot ou toda a IA do Windows. Preferência de recurso, sem ganho de FPS garantido.",
         nullptr},
        {"explorer_recent_history", std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer"), "NoRecentDocsHistory", 1, 19041, false, 0,
         "Não registrar novos documentos recentes",
         "Impede novos registros de documentos recentes e oculta listas relacionadas onde a política é seguida. Não apaga seus documentos nem limpa históricos internos de cada aplicativo. Pode perder atalhos úteis; preferência de privacidade, sem ganho de FPS medido.",
         nullptr},
        {"explorer_search_history", std::string("Software\\Policies\\Microsoft\\Windows\\Explorer"), "DisableSearchBoxSuggestions", 1, 19041, false, 0,
         "Não guardar buscas do Explorador de Arquivos",
         "Impede guardar novas buscas e exibir sugestões anteriores na caixa do Explorador. Não desliga a pesquisa, o indexador ou o histórico da busca da barra de tarefas. Preferência de privacidade, sem ganho de FPS medido.",
         nullptr},
        {"edge_news", EDGE, "NewTabPageContentEnabled", 0, 0, false, 91,
         "Reduzir conteúdo da nova guia do Edge",
         "Desliga o feed de conteúdo da nova guia; mantém navegação e favoritos.",
         EDGE_CONTENT_ENDING},
        {"edge_quicklinks", EDGE, "NewTabPageQuickLinksEnabled", 0, 0, false, 91,
         "Simplificar atalhos da nova guia do Edge",
         "Oculta os atalhos da nova guia sem apagar favoritos ou histórico.",
         EDGE_CONTENT_ENDING},
        {"edge_shopping", EDGE, "EdgeShoppingAssistantEnabled", 0, 0, false, 87,
         "Desligar sugestões de compras do Edge",
         "Retira alertas de cupons e comparação de preços; sites de compras continuam funcionando.",
         EDGE_CONTENT_ENDING},
        {"edge_newtab_preload", EDGE, "NewTabPagePrerenderEnabled", 0, 0, false, 85,
         "Desativar pré-carga da nova guia do Edge",
         "Evita preparar a nova guia antecipadamente. Ela pode demorar mais para abrir.",
         EDGE_CONTENT_ENDING},
        {"edge_search_suggestions", EDGE, "SearchSuggestEnabled", 0, 0, false, 77,
         "Reduzir sugestões online na barra do Edge",
         "Desliga sugestões de busca online; histórico e favoritos locais continuam disponíveis.",
         EDGE_CONTENT_ENDING},
        {"edge_sidebar", EDGE, "HubsSidebarEnabled", 0, 0, false, 99,
         "Ocultar barra lateral do Edge",
         "Oculta a barra lateral e seus aplicativos; não desliga extensões ou a proteção do navegador.",
         EDGE_CONTENT_ENDING},
        {"edge_recommendations", EDGE, "ShowRecommendationsEnabled", 0, 0, false, 89,
         "Ocultar recomendações do Edge",
         "Reduz dicas e banners sobre recursos do navegador. Preferência de interface.",
         EDGE_CONTENT_ENDING},
        {"firefox_network_prediction", FIREFOX, "NetworkPrediction", 0, 0, false, 68,
         "Reduzir pré-consultas de rede do Firefox",
         "Evita consultas DNS antecipadas. Páginas podem abrir mais lentamente; não melhora o ping do jogo.",
         FIREFOX_ENDING},
        {"firefox_search_suggestions", FIREFOX, "SearchSuggestEnabled", 0, 0, false, 68,
         "Reduzir sugestões online do Firefox",
         "Desliga sugestões do buscador enquanto você digita; histórico local permanece disponível.",
         FIREFOX_ENDING},
        {"firefox_telemetry", FIREFOX, "DisableTelemetry", 1, 0, false, 68,
         "Reduzir envio de diagnóstico do Firefox",
         "Preferência de privacidade; não é ganho medido de FPS.",
         FIREFOX_EXTRA_ENDING},
        {"firefox_studies", FIREFOX, "DisableFirefoxStudies", 1, 0, false, 68,
         "Não participar de estudos do Firefox",
         "Desliga estudos experimentais; mantém atualizações e proteções.",
         FIREFOX_EXTRA_ENDING},
        {"firefox_extension_recommendations", std::string(FIREFOX) + "\\UserMessaging", "ExtensionRecommendations", 0, 0, false, 75,
         "Reduzir recomendações de extensões do Firefox",
         "Retira sugestões; mantém extensões instaladas.",
         FIREFOX_EXTRA_ENDING},
        {"firefox_feature_recommendations", std::string(FIREFOX) + "\\UserMessaging", "FeatureRecommendations", 0, 0, false, 75,
         "Reduzir dicas de recursos do Firefox",
         "Preferência de interface; mantém funções do navegador.",
         FIREFOX_EXTRA_ENDING},
        {"firefox_urlbar_messages", std::string(FIREFOX) + "\\UserMessaging", "UrlbarInterventions", 0, 0, false, 75,
         "Reduzir dicas na barra do Firefox",
         "Retira sugestões específicas do Firefox, sem alterar o buscador.",
         FIREFOX_EXTRA_ENDING},
        {"firefox_home_topsites", std::string(FIREFOX) + "\\FirefoxHome", "TopSites", 0, 0, false, 68,
         "Simplificar atalhos da página inicial do Firefox",
         "Oculta sites frequentes; não apaga histórico ou favoritos.",
         FIREFOX_EXTRA_ENDING},
        {"firefox_home_highlights", std::string(FIREFOX) + "\\FirefoxHome", "Highlights", 0, 0, false, 68,
         "Ocultar destaques na página inicial do Firefox",
         "Reduz conteúdo da página inicial sem excluir arquivos.",
         FIREFOX_EXTRA_ENDING},
        {"firefox_home_sponsored", std::string(FIREFOX) + "\\FirefoxHome", "SponsoredTopSites", 0, 0, false, 95,
         "Ocultar atalhos patrocinados do Firefox",
         "Reduz conteúdo promocional; preferência de interface.",
         FIREFOX_EXTRA_ENDING},
        {"chrome_search_suggestions", CHROME, "SearchSuggestEnabled", 0, 0, false, 19,
         "Reduzir sugestões online no Chrome",
         "Desliga sugestões do buscador enquanto você digita. Histórico e favoritos são preservados. Preferência de privacidade, sem ganho de FPS medido.",
         nullptr},
        {"brave_background", BRAVE, "BackgroundModeEnabled", 0, 0, false, BRAVE_MAJOR,
         "Impedir apps do Brave após fechar",
         "Pode interromper notificações após fechar a última janela.",
         BRAVE_ENDING},
        {"brave_prediction", BRAVE, "NetworkPredictionOptions", 2, 0, false, BRAVE_MAJOR,
         "Reduzir pré-carregamento do Brave",
         "Pode poupar tráfego, mas páginas podem abrir mais lentamente.",
         BRAVE_ENDING},
        {"brave_autoplay", BRAVE, "AutoplayAllowed", 0, 0, false, BRAVE_MAJOR,
         "Limitar reprodução automática no Brave",
         "Pode exigir clicar para iniciar mídia; exceções por site permanecem.",
         BRAVE_ENDING},
        {"brave_notifications", BRAVE, "DefaultNotificationsSetting", 2, 0, false, BRAVE_MAJOR,
         "Bloquear notificações de sites no Brave",
         "Pode interromper alertas de mensagens e calendário; exceções por site permanecem.",
         BRAVE_ENDING},
        {"brave_search_suggestions", BRAVE, "SearchSuggestEnabled", 0, 0, false, BRAVE_MAJOR,
         "Reduzir sugestões online no Brave",
         "Desliga sugestões do buscador enquanto você digita.",
         BRAVE_ENDING},
        {"chrome_energy_saver", CHROME, "BatterySaverModeAvailability", 1, 0, false, 108,
         "Economizar energia do Chrome com bateria baixa",
         "Ativa economia de energia quando a bateria fica baixa; pode reduzir fluidez e atividade das páginas. Não limita a CPU do Windows.",
         BROWSER_ENDING},
        {"chrome_cast", CHROME, "EnableMediaRouter", 0, 0, false, 100,
         "Desligar transmissão Cast do Chrome",
         "Desliga a descoberta e transmissão por Google Cast. Preserve se transmite para TV ou dispositivos.",
         BROWSER_ENDING},
        {"edge_cast", EDGE, "EnableMediaRouter", 0, 0, false, 100,
         "Desligar transmissão Cast do Edge",
         "Desliga Google Cast no Edge. Preserve se transmite abas ou vídeos para outros dispositivos.",
         BROWSER_ENDING},
        {"edge_efficiency_on_power", EDGE, "EfficiencyModeOnPowerEnabled", 1, 0, false, 106,
         "Economizar recursos do Edge na tomada",
         "Somente notebook com bateria confirmada e modo de eficiência ativo. Pode reduzir a fluidez de páginas; preserve para jogos no navegador e chamadas.",
         BROWSER_ENDING},
        {"brave_cast", BRAVE, "EnableMediaRouter", 0, 0, false, BRAVE_MAJOR,
         "Desligar transmissão Cast do Brave",
         "Desliga Google Cast. Preserve se usa transmissão para TV; não altera Shields.",
         BROWSER_ENDING},
        {"desktop_spotlight", CLOUD, "DisableSpotlightCollectionOnDesktop", 1, 22000, true, 0,
         "Desligar coleção Spotlight na área de trabalho",
         "Enterprise/Education compatível: usa uma imagem estática na área de trabalho em vez da coleção Spotlight. Não modifica seus arquivos; preferência visual, sem ganho medido.",
         nullptr},
    };
}

// Holds text alone. Ranges and targets of the integer rows come from INPUT_INTEGERS by name, and
// the other input rows get theirs in build_tables.
struct InputRow {
    const char* name;
    const char* title;
    const char* description;
    const char* ending;
};

// The eight input rows, in catalogue order.
constexpr std::array<InputRow, 8> INPUT_ROWS = {{
    {"sticky_hotkey", "Evitar ativação por cinco toques no Shift",
     "Desliga somente o atalho das Teclas de Aderência. O recurso de acessibilidade continua disponível nas Configurações. Deixe desmarcado se usa esse atalho.",
     nullptr},
    {"filter_hotkey", "Evitar ativação ao segurar Shift direito",
     "Desliga somente o atalho das Teclas de Filtragem. Mantém o recurso e suas opções de acessibilidade; não altera os tempos das teclas.",
     nullptr},
    {"toggle_hotkey", "Evitar ativação ao segurar Num Lock",
     "Desliga somente o atalho das Teclas de Alternância. Não desativa o recurso nem muda seus sons se já estiver ligado.",
     nullptr},
    {"mouse_acceleration", "Usar mouse sem aceleração do Windows",
     "Muda a sensação do ponteiro para movimentos sem aceleração. Mantém velocidade e limites do mouse; jogos com entrada bruta podem ignorar esta preferência. É uma escolha pessoal.",
     nullptr},
    {"mouse_trails", "Desligar rastro do ponteiro",
     "Retira os rastros de acessibilidade do ponteiro. Preserve se usa para enxergar o mouse. Não altera DPI, polling ou gráficos dos jogos.",
     INPUT_ENDING},
    {"keyboard_repeat_delay", "Menor espera para repetir teclas",
     "Define a menor espera antes de repetir uma tecla mantida pressionada. Não reduz o tempo do primeiro acionamento nem altera o polling do teclado. Pode causar repetições indesejadas.",
     INPUT_ENDING},
    {"keyboard_repeat_speed", "Repetição de teclas na velocidade máxima",
     "Aumenta a repetição de teclas mantidas pressionadas. Não aumenta FPS nem muda o polling. Pode atrapalhar a digitação; preserve se usa outra velocidade.",
     INPUT_ENDING},
    {"mouse_pointer_speed", "Velocidade central do ponteiro do Windows",
     "Define 10 na escala de 1 a 20 do Windows. Não altera DPI ou polling; jogos com entrada bruta podem ignorar. É preferência pessoal, não medição de input lag.",
     INPUT_ENDING},
}};

// The rows the dispatcher may pick without the user choosing them one by one.
constexpr std::array<std::string_view, 19> NOT_MANUAL_ONLY = {
    "chrome_background", "chrome_memory_saver", "chrome_memory_savings", "edge_efficiency", "sticky_hotkey",
    "filter_hotkey", "toggle_hotkey", "mouse_acceleration", "edge_sleeping_tabs", "edge_sleeping_timeout",
    "edge_background", "edge_startup_boost", "third_party_suggestions", "tailored_experiences", "spotlight_features",
    "spotlight_notifications", "spotlight_settings", "spotlight_welcome", "copilot_classic"};

// The catalogue order of the block.
constexpr std::array<std::string_view, 61> ORDER = {
    "edge_background_timers", "chrome_autoplay", "edge_autoplay", "chrome_notifications", "edge_notifications",
    "chrome_network_prediction", "edge_network_prediction", "chrome_background", "chrome_memory_saver",
    "chrome_memory_savings", "edge_efficiency", "sticky_hotkey", "filter_hotkey", "toggle_hotkey",
    "mouse_acceleration", "edge_sleeping_tabs", "edge_sleeping_timeout", "edge_background", "edge_startup_boost",
    "third_party_suggestions", "tailored_experiences", "spotlight_features", "spotlight_notifications",
    "spotlight_settings", "spotlight_welcome", "copilot_classic", "explorer_recent_history",
    "explorer_search_history", "edge_news", "edge_quicklinks", "edge_shopping", "edge_newtab_preload",
    "edge_search_suggestions", "edge_sidebar", "edge_recommendations", "firefox_network_prediction",
    "firefox_search_suggestions", "firefox_telemetry", "firefox_studies", "firefox_extension_recommendations",
    "firefox_feature_recommendations", "firefox_urlbar_messages", "firefox_home_topsites", "firefox_home_highlights",
    "firefox_home_sponsored", "chrome_search_suggestions", "brave_background", "brave_prediction", "brave_autoplay",
    "brave_notifications", "brave_search_suggestions", "chrome_energy_saver", "chrome_cast", "edge_cast",
    "edge_efficiency_on_power", "brave_cast", "mouse_trails", "keyboard_repeat_delay", "keyboard_repeat_speed",
    "mouse_pointer_speed", "desktop_spotlight"};

// The browser rows from edge_news on (the extended groups: Edge's content and interface
// policies, every Firefox and Brave row, Chrome's search suggestions, and the battery and Cast
// policies) are offered only where the machine is known not to be managed.
bool extended_browser_row(std::string_view name) {
    const auto at = std::find(ORDER.begin(), ORDER.end(), name);
    const auto first = std::find(ORDER.begin(), ORDER.end(), std::string_view("edge_news"));
    // The position in ORDER carries the rule: edge_startup_boost stands before edge_news and is
    // not extended, chrome_cast stands after it and is. Moving a row across edge_news therefore
    // changes where it is offered. An unknown name gives false.
    if (at == ORDER.end() || at < first) return false;
    // Needed because rows without a browser follow edge_news as well, such as mouse_trails and
    // desktop_spotlight.
    return name.starts_with("chrome_") || name.starts_with("edge_") || name.starts_with("firefox_") ||
           name.starts_with("brave_");
}

// The maps hold positions in the vectors beside them, so a vector must not be reordered without
// rebuilding its map. policy() hands out pointers into policies, which hold because the finished
// tables are const.
struct Tables {
    std::vector<Policy> policies;
    std::unordered_map<std::string, std::size_t> policy_index;
    std::vector<Spec> specs;
    std::unordered_map<std::string, std::size_t> spec_index;
};

// Both ends are included: 1 to 20 gives twenty entries, and 0 to 256 gives 257.
Json range_values(std::int64_t lowest, std::int64_t highest) {
    Json out = Json::array();
    for (std::int64_t v = lowest; v <= highest; ++v) out.push_back(v);
    return out;
}

// Works in three passes: make a JSON row for each policy and input, take the rows out in the
// sequence of ORDER while adding flags, then put the policies into that same sequence. A name
// missing from either side ends in logic_error.
Tables build_tables() {
    Tables t;
    std::unordered_map<std::string, Json> rows;
    for (auto& r : policy_rows()) {
        Policy p{r.name, r.path, r.value, r.target, r.build, r.enterprise, r.browser, policy_values(r.name)};
        std::string description = r.description;
        if (r.ending) description += r.ending;
        // Tested apart from the row's own ending, so it comes last: chrome_cast gets the browser
        // ending first and then this one.
        if (p.name.starts_with("chrome_")) description += CHROME_ENDING;
        Json row{{"title", r.title}, {"description", description}, {"target", r.target}, {"values", p.values},
                 {"policy", true}};
        rows.emplace(p.name, std::move(row));
        t.policy_index.emplace(p.name, t.policies.size());
        t.policies.push_back(std::move(p));
    }
    for (const InputRow& r : INPUT_ROWS) {
        std::string description = r.description;
        if (r.ending) description += r.ending;
        Json row{{"title", r.title}, {"description", description}};
        const auto integer = std::find_if(INPUT_INTEGERS.begin(), INPUT_INTEGERS.end(),
                                          [&](const InputInteger& i) { return i.name == r.name; });
        // An integer row offers its whole range, so keyboard_repeat_speed gets target 31 and the
        // values 0 to 31. Its optional flag and category are set here, and the second pass leaves
        // them as they are.
        if (integer != INPUT_INTEGERS.end()) {
            row["target"] = integer->target;
            row["values"] = range_values(integer->lowest, integer->highest);
            row["optional"] = true;
            row["category"] = INPUT_CATEGORY;
        } else {
            // 0 means off for the remaining inputs: shortcut inactive, or no acceleration. The
            // three shortcut rows get no list of values; mouse_acceleration has three states, the
            // same ones read_mouse accepts.
            row["target"] = 0;
            if (std::string_view(r.name) == "mouse_acceleration") row["values"] = Json::array({0, 1, 2});
        }
        rows.emplace(r.name, std::move(row));
    }
    // Catalogue order and flags; a broken table is a programming fault.
    std::vector<Policy> ordered;
    // The positions noted above belong to the order of policy_rows. emplace does not replace an
    // existing key, so without this clear the last pass would keep the old positions and policy()
    // would return the wrong row.
    t.policy_index.clear();
    for (std::size_t i = 0; i < ORDER.size(); ++i) {
        const std::string name(ORDER[i]);
        auto it = rows.find(name);
        // Also reached when ORDER names a row twice, because the first use has erased it from the
        // map.
        if (it == rows.end()) throw std::logic_error("additional user setting without a row: " + name);
        Json row = std::move(it->second);
        rows.erase(it);
        const bool integer = std::any_of(INPUT_INTEGERS.begin(), INPUT_INTEGERS.end(),
                                         [&](const InputInteger& r) { return r.name == name; });
        // desktop_spotlight is a policy too, but gets its own category, so it must be tested
        // before the general case.
        if (name == "desktop_spotlight") {
            row["optional"] = true;
            row["category"] = CONTENT_CATEGORY;
        } else if (!integer) {
            row["optional"] = true;
            row["category"] = OPTIONAL_CATEGORY;
        }
        // The list names the exceptions, so a new row is marked manual_only unless it is added
        // there.
        if (std::find(NOT_MANUAL_ONLY.begin(), NOT_MANUAL_ONLY.end(), name) == NOT_MANUAL_ONLY.end()) {
            row["manual_only"] = true;
        }
        // The size before push_back is the position the new row is about to take.
        t.spec_index.emplace(name, t.specs.size());
        t.specs.push_back({name, std::move(row)});
    }
    // Whatever remains was never named in ORDER. Throwing keeps such a row from silently missing
    // in the catalogue.
    if (!rows.empty()) throw std::logic_error("additional user setting outside the catalogue order");
    for (const auto& name : ORDER) {
        const auto found = std::find_if(t.policies.begin(), t.policies.end(),
                                        [&](const Policy& p) { return p.name == name; });
        // Input rows are in ORDER but have no policy, so they are passed over here.
        if (found == t.policies.end()) continue;
        t.policy_index.emplace(found->name, ordered.size());
        ordered.push_back(*found);
    }
    t.policies = std::move(ordered);
    return t;
}

// Built on the first call, and by one thread even if several arrive together, as the language
// guarantees for a local static. If build_tables throws, nothing is kept and the next call tries
// again.
const Tables& tables() {
    static const Tables built = build_tables();
    return built;
}

// A null result also serves as a test: write treats a name without a hotkey as either
// mouse_acceleration or an error.
const Hotkey* hotkey(std::string_view name) {
    for (const auto& h : HOTKEYS) {
        if (h.name == name) return &h;
    }
    return nullptr;
}

const InputInteger* input_integer(std::string_view name) {
    for (const auto& i : INPUT_INTEGERS) {
        if (i.name == name) return &i;
    }
    return nullptr;
}

// nullptr means that the row has no template to compare with, which confirm_template takes as
// nothing to do.
const TemplatePolicy* template_policy(std::string_view name) {
    for (const auto& t : TEMPLATE_POLICIES) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

bool allowed(const Json& values, const Json& value) {
    // null is allowed only where the list names it, and is settled here so that it is not compared
    // as a number.
    if (value.is_null()) return std::any_of(values.begin(), values.end(), [](const Json& v) { return v.is_null(); });
    const auto n = jsonutil::integer_of(value);
    // A value that yields no integer is refused, whatever the list holds.
    return n && std::any_of(values.begin(), values.end(), [&](const Json& v) { return jsonutil::integer_of(v) == n; });
}

// Outside Windows or below Windows 10 nothing here is offered.
compatibility::WindowsContext platform_check(platform::Platform& platform) {
    // Asked before windows_context, so the Windows details are not looked up on another system.
    if (!platform.system_info().is_windows()) throw AdjustmentError(ONLY_WINDOWS_10_11);
    auto context = compatibility::windows_context(platform);
    // An unknown build is refused like an old one: 10240 passes, 10239 and no answer do not.
    if (!context.build || *context.build < MAJOR_VERSION_10_BUILD) throw AdjustmentError(ONLY_WINDOWS_10_11);
    return context;
}

// The local administrative template must declare the row's User policy.
void confirm_template(platform::Platform& platform, const Policy& row) {
    const TemplatePolicy* t = template_policy(row.name);
    // Rows without a template entry pass here unchecked.
    if (!t) return;
    policy_catalog::Metadata meta;
    meta.admx = std::string(t->admx);
    meta.policy = std::string(t->policy);
    meta.path = row.path;
    meta.value = row.value;
    // The target is handed over only where the table marks it as present; for desktop_spotlight
    // the metadata goes without one.
    if (t->has_target) meta.target = t->target;
    meta.hive = "User";
    // No result is used, so only an exception from confirm can keep the caller from going on.
    policy_catalog::confirm(platform, row.name, meta);
}

// A REG_SZ, or nothing for a missing key or value or another type; other failures are thrown.
std::optional<std::string> read_text(platform::Platform& platform, Hive hive, RegView view, const std::string& key,
                                     const std::string& name) {
    const auto read = platform.registry().get(hive, view, key, name);
    if (read.ok()) {
        // A value of another type counts as absent, so a search over several places moves on to
        // the next one.
        if (read.value.type != RegType::sz) return std::nullopt;
        return read.value.text;
    }
    if (winutil::reg_missing(read.status)) return std::nullopt;
    // Denied access and other failures are not taken for "not installed": the exception ends the
    // whole search, even if a later place could have answered.
    winutil::throw_reg_status(read.status, key + "\\" + name);
}

// The dot-separated parts of a version, each all digits; nothing when one is not.
std::optional<std::vector<std::int64_t>> numeric_parts(const std::string& version) {
    std::vector<std::int64_t> parts;
    std::size_t start = 0;
    // The <= is deliberate: after a final dot, start equals the size, and one more round sees an
    // empty part. "1.20." and an empty text are therefore refused, while "1.20.0" ends with start
    // one past the size.
    while (start <= version.size()) {
        // find gives npos after the last dot, and min turns that into the end of the text.
        const std::size_t dot = std::min(version.find('.', start), version.size());
        const std::string part = version.substr(start, dot - start);
        start = dot + 1;
        // Nine digits at most keep stoll far from overflow, so it cannot throw here; the digit
        // test rules out signs and spaces, which stoll would accept.
        if (part.empty() || part.size() > 9 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        parts.push_back(std::stoll(part));
    }
    return parts;
}

// The number before the first dot when it is all digits.
std::optional<std::int64_t> major_of(const std::string& version) {
    // Without a dot the whole text is the head. What follows the dot is not looked at, so "128.0.2
    // (x64)" gives 128, where numeric_parts would refuse it; "115esr" gives nothing.
    const std::string head = version.substr(0, version.find('.'));
    if (head.empty() || head.size() > 9 ||
        !std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoll(head);
}

using Valid = std::optional<std::vector<std::int64_t>> (*)(const std::string&);

// HKCU then HKLM, each 64-bit view then 32-bit view: within a hive the first view with a valid
// value counts, and a valid HKLM value replaces one found under HKCU.
std::optional<std::vector<std::int64_t>> installed_version(platform::Platform& platform, const std::string& key,
                                                           const std::string& name, Valid valid) {
    std::optional<std::vector<std::int64_t>> found;
    for (const Hive hive : {Hive::hkcu, Hive::hklm}) {
        for (const RegView view : {RegView::key64, RegView::key32}) {
            const auto text = read_text(platform, hive, view, key, name);
            if (!text) continue;
            // A text that `valid` refuses does not end the search; the other view of the same hive
            // is still tried.
            if (auto parts = valid(*text)) {
                found = std::move(parts);
                // Leaves the loop over the views only, so HKLM is still read afterwards. With
                // 1.30.1 under HKCU and 1.19.0 under HKLM the result is 1.19.0, which
                // check_browser then refuses for Brave.
                break;
            }
        }
    }
    return found;
}

std::optional<std::vector<std::int64_t>> three_part_version(const std::string& text) {
    auto parts = numeric_parts(text);
    // Two parts are too few: "1.20" is refused and not completed with a zero.
    if (!parts || parts->size() < 3) return std::nullopt;
    parts->resize(3);
    return parts;
}

// Wraps the number in a vector of one to fit the Valid signature, so the caller reads it with
// front().
std::optional<std::vector<std::int64_t>> major_version(const std::string& text) {
    const auto major = major_of(text);
    if (!major) return std::nullopt;
    return std::vector<std::int64_t>{*major};
}

// The first of the locations (in order) whose REG_SZ has an all-digit major part.
std::optional<std::int64_t> first_major(platform::Platform& platform,
                                        const std::vector<std::tuple<Hive, RegView, std::string, std::string>>& places) {
    for (const auto& [hive, view, key, name] : places) {
        const auto text = read_text(platform, hive, view, key, name);
        if (!text) continue;
        // Unlike installed_version, the first usable answer ends the search, so the order of the
        // places is their priority.
        if (const auto major = major_of(*text)) return major;
    }
    return std::nullopt;
}

// A battery only when the metrics facility reports one; a failed reading counts as none.
bool has_battery(platform::Platform& platform) {
    try {
        return platform.power().battery().has_value();
    } catch (const std::exception&) {
        return false;
    }
}

// Returns quietly when the row is supported and throws otherwise. The start of the name picks one
// branch, and each browser branch returns before the edition check at the end, which serves the
// Windows policy rows.
void check_browser(platform::Platform& platform, const Policy& row, const compatibility::WindowsContext& context) {
    const std::string& name = row.name;
    if (name.starts_with("brave_")) {
        const auto version = installed_version(platform, "Software\\BraveSoftware\\Brave-Browser\\BLBeacon", "version",
                                               three_part_version);
        const std::vector<std::int64_t> lowest(BRAVE_LOWEST.begin(), BRAVE_LOWEST.end());
        const std::vector<std::int64_t> beyond(BRAVE_BEYOND.begin(), BRAVE_BEYOND.end());
        // Vectors compare from the left: 1.19.9 falls below the lower bound, 1.20.0 is accepted,
        // and 2.0.0 is refused because the upper bound itself is excluded.
        if (!version || *version < lowest || !(*version < beyond)) throw AdjustmentError(BRAVE_UNCONFIRMED);
        return;
    }
    if (name.starts_with("chrome_")) {
        const std::string key = "Software\\Google\\Chrome\\BLBeacon";
        // Chrome is looked for under the current user alone, first in the 64-bit view.
        // chrome_memory_savings needs 126, so a version beginning with 125 is refused and so is a
        // missing one.
        const auto major = first_major(platform, {{Hive::hkcu, RegView::key64, key, "version"},
                                                  {Hive::hkcu, RegView::key32, key, "version"}});
        if (!major || *major < row.browser) throw AdjustmentError(CHROME_UNCONFIRMED);
        return;
    }
    if (name.starts_with("firefox_")) {
        // Only a definite false lets the row through; the message speaks of management that could
        // not be ruled out.
        if (context.managed != false) throw AdjustmentError(FIREFOX_MANAGED);
        const auto version =
            installed_version(platform, "Software\\Mozilla\\Mozilla Firefox", "CurrentVersion", major_version);
        if (!version || version->front() < row.browser) throw AdjustmentError(FIREFOX_UNCONFIRMED);
        return;
    }
    if (name.starts_with("edge_")) {
        const std::string beacon = "Software\\Microsoft\\Edge\\BLBeacon";
        const std::string update = "Software\\Microsoft\\EdgeUpdate\\Clients\\{56EB18F8-B008-4CBD-B6D2-8C97FE7E9062}";
        // The user's own beacon is asked first and the machine-wide update record second, under a
        // different value name. Once one place has a usable major version, the later ones do not
        // matter, even if they hold a higher one.
        const auto major = first_major(platform, {{Hive::hkcu, RegView::key32, beacon, "version"},
                                                  {Hive::hkcu, RegView::key64, beacon, "version"},
                                                  {Hive::hklm, RegView::key32, update, "pv"},
                                                  {Hive::hklm, RegView::key64, update, "pv"}});
        if (!major || *major < row.browser) throw AdjustmentError(EDGE_UNCONFIRMED);
        // This option builds on the efficiency mode, so it has two conditions of its own on top of
        // the version.
        if (name == "edge_efficiency_on_power") {
            if (!has_battery(platform)) throw AdjustmentError(EDGE_BATTERY);
            for (const Hive hive : {Hive::hkcu, Hive::hklm}) {
                const auto read = platform.registry().get(hive, RegView::key64, EDGE, "EfficiencyModeEnabled");
                // Just an explicit 0, in either hive, blocks the option. An absent value passes,
                // since then no policy here switches the mode off.
                if (read.ok() && read.value.type == RegType::dword && read.value.number == 0) {
                    throw AdjustmentError(EDGE_EFFICIENCY_OFF);
                }
                // A value that could not be read is not taken for an absent one; the failure is
                // thrown.
                if (!read.ok() && !winutil::reg_missing(read.status)) {
                    winutil::throw_reg_status(read.status, "EfficiencyModeEnabled");
                }
            }
        }
        return;
    }
    const auto edition = winutil::reg_get(platform, windows_version::CURRENT_VERSION_KEY, "EditionID");
    // reg_get answers nothing on any error, so a missing and an unreadable edition end in the same
    // refusal.
    if (!edition || edition->type != RegType::sz) throw AdjustmentError(EDITION_UNKNOWN);
    const std::optional<std::string> id = edition->text;
    const bool enterprise = edition_begins_with(id, {"enterprise", "education", "iotenterprise"});
    // Enterprise and Education editions pass for every row reaching this point; Professional
    // passes just where the row is not marked enterprise. On Professional, third_party_suggestions
    // is accepted and spotlight_features refused; an edition outside both lists gets neither.
    if (!(enterprise || (!row.enterprise && edition_begins_with(id, {"professional"})))) {
        throw AdjustmentError(EDITION_UNSUPPORTED);
    }
}

// The policy value in one hive: null when absent, else a number among the row's values.
Json query(platform::Platform& platform, Hive hive, const Policy& row) {
    const auto read = platform.registry().get(hive, RegView::key64, row.path, row.value);
    // Absence is an ordinary answer and must be tested before the general failure below, which
    // throws.
    if (winutil::reg_missing(read.status)) return nullptr;
    if (!read.ok()) winutil::throw_reg_status(read.status, row.path + "\\" + row.value);
    const Json number = static_cast<std::int64_t>(read.value.number);
    // A number under another registry type is refused as well, even if it would be in the list. As
    // write_policy reads before it writes, a value in an unknown form is not overwritten.
    if (read.value.type != RegType::dword || !allowed(row.values, number)) throw AdjustmentError(POLICY_UNRECOGNISED);
    return number;
}

Json read_policy(platform::Platform& platform, const Policy& row) {
    platform_check(platform);
    try {
        // The machine hive is asked first, and any recognised value there refuses the row, whether
        // or not it equals the target. The returned value thus comes from the current user's hive,
        // with the machine hive known to be empty for it.
        if (!query(platform, Hive::hklm, row).is_null()) throw AdjustmentError(MACHINE_POLICY);
        return query(platform, Hive::hkcu, row);
    } catch (const WindowsError&) {
        // A WindowsError from either query becomes one refusal, so a failed read is never mistaken
        // for an unset policy.
        throw AdjustmentError(POLICY_UNREADABLE);
    }
}

// The flags of an accessibility-key record; nothing when Windows did not answer.
std::optional<std::uint32_t> hotkey_flags(platform::SystemParameters& parameters, const Hotkey& key) {
    // Filter keys are read through their own record, which holds more than flags; write needs that
    // whole record to hand the other settings back unchanged.
    if (key.get == spi::GETFILTERKEYS) {
        const auto record = parameters.get_filter_keys();
        if (!record) return std::nullopt;
        return record->flags;
    }
    return parameters.get_keys_flags(key.get);
}

Json read_hotkey(platform::SystemParameters& parameters, const Hotkey& key) {
    const auto flags = hotkey_flags(parameters, key);
    // No answer and a feature that is not available are treated alike: there is no shortcut state
    // to report.
    if (!flags || !(*flags & spi::KEYS_AVAILABLE)) throw AdjustmentError(HOTKEY_UNREADABLE);
    // Tells whether the keyboard shortcut is active, not whether the accessibility feature itself
    // is switched on.
    return (*flags & spi::KEYS_HOTKEY_ACTIVE) ? 1 : 0;
}

platform::MouseParameters read_mouse(platform::SystemParameters& parameters) {
    const auto mouse = parameters.get_mouse();
    // The third number is the acceleration and the first two are its thresholds. The whole triple
    // is returned so that write can change the third and keep the others.
    if (!mouse || (*mouse)[2] < 0 || (*mouse)[2] > 2) throw AdjustmentError(MOUSE_UNRECOGNISED);
    return *mouse;
}

Json read_integer(platform::SystemParameters& parameters, const InputInteger& row) {
    const auto value = parameters.get_unsigned(row.get);
    // The present value must lie in the row's range before it is reported or replaced: a pointer
    // speed of 0 is refused, since that row runs from 1 to 20.
    if (!value || *value < row.lowest || *value > row.highest) throw AdjustmentError(INPUT_UNRECOGNISED);
    return static_cast<std::int64_t>(*value);
}

std::string code_text(RegStatus status) {
    const auto code = status_code(status);
    return code ? std::to_string(*code) : std::string("desconhecido");
}

void write_policy(platform::Platform& platform, const Policy& row, const Json& value,
                  chrome_policy_permissions::ChromePolicyPermissions& elevated) {
    platform_check(platform);
    // null passes this test because each policy list contains it; it asks for the value to be
    // removed.
    if (!allowed(row.values, value)) throw AdjustmentError(POLICY_VALUE_REFUSED);
    // Reading right before the write repeats the refusals of read_policy: a machine policy, an
    // unknown format or an unreadable value stops here with nothing changed.
    const Json current = read_policy(platform, row);
    // Applying the target must not replace a different value that is already set. With target 300
    // and 900 stored, writing 300 is refused; over an absent value or over 300 it goes on. Writing
    // 900 back over 300 also passes, because the value is not the target, and that is what lets an
    // original be restored.
    if (jsonutil::integer_of(value) == row.target && !current.is_null() &&
        jsonutil::integer_of(current) != row.target) {
        throw AdjustmentError(POLICY_CHANGED);
    }
    // The savings level needs the memory saver to be on, so its user policy must read exactly 1;
    // unset counts as off. Removing the level is exempt, so it can be undone whatever the saver's
    // state.
    if (row.name == "chrome_memory_savings" && !value.is_null()) {
        // Not null, because build_tables would have failed if this row were missing.
        const Policy* saver = policy("chrome_memory_saver");
        if (jsonutil::integer_of(read_policy(platform, *saver)) != 1) throw AdjustmentError(MEMORY_SAVER_FIRST);
    }
    auto& registry = platform.registry();
    RegStatus status = RegStatus::ok;
    if (value.is_null()) {
        status = registry.remove_value(Hive::hkcu, RegView::key64, row.path, row.value);
        // A value that is already gone is the wanted result, so removing it twice succeeds.
        if (winutil::reg_missing(status)) status = RegStatus::ok;
    } else {
        // integer_of has a value here: null went the other way, and allowed accepted the number.
        // The numbers in the lists are small and not negative, so the cast keeps them.
        const auto dword = platform::RegValue::dword(static_cast<std::uint32_t>(*jsonutil::integer_of(value)));
        status = registry.set(Hive::hkcu, RegView::key64, row.path, row.value, dword);
    }
    if (status == RegStatus::ok) return;
    // The elevated route is kept for one case, a Chrome row whose direct write or removal was
    // denied. It receives the value read above along with the new one.
    if (row.name.starts_with("chrome_") && status == RegStatus::access_denied) {
        elevated.write(row.name, current, value);
        // The policy is read again through this process's own view of the user hive, so a write
        // that landed elsewhere, or not at all, is reported. After a removal both sides must be
        // null.
        if (read_policy(platform, row) != value) throw AdjustmentError(CHROME_NOT_CONFIRMED);
        return;
    }
    throw AdjustmentError("Política não confirmada (código Windows " + code_text(status) + "). Confira Restauração.");
}

}  // namespace

// Each entry pairs the code that reads a feature with the one that writes it. hotkey_flags and
// write compare the read code with GETFILTERKEYS to choose the record-based calls.
const std::array<Hotkey, 3> HOTKEYS = {{
    {"sticky_hotkey", spi::GETSTICKYKEYS, spi::SETSTICKYKEYS},
    {"filter_hotkey", spi::GETFILTERKEYS, spi::SETFILTERKEYS},
    {"toggle_hotkey", spi::GETTOGGLEKEYS, spi::SETTOGGLEKEYS},
}};

// After the two codes come the lowest value, the highest value and the target, so
// mouse_pointer_speed runs from 1 to 20 and is set to 10. These numbers feed the catalogue and the
// range checks of read and write alike.
const std::array<InputInteger, 4> INPUT_INTEGERS = {{
    {"mouse_trails", spi::GETMOUSETRAILS, spi::SETMOUSETRAILS, 0, 256, 0},
    {"keyboard_repeat_delay", spi::GETKEYBOARDDELAY, spi::SETKEYBOARDDELAY, 0, 3, 0},
    {"keyboard_repeat_speed", spi::GETKEYBOARDSPEED, spi::SETKEYBOARDSPEED, 0, 31, 31},
    {"mouse_pointer_speed", spi::GETMOUSESPEED, spi::SETMOUSESPEED, 1, 20, 10},
}};

// The last two fields say whether a target is compared and which one; with false the number is not
// used.
const std::array<TemplatePolicy, 4> TEMPLATE_POLICIES = {{
    {"explorer_recent_history", "StartMenu.admx", "NoRecentDocsHistory", true, 1},
    {"explorer_search_history", "WindowsExplorer.admx", "DisableSearchBoxSuggestions", true, 1},
    {"copilot_classic", "WindowsCopilot.admx", "TurnOffWindowsCopilot", true, 1},
    {"desktop_spotlight", "CloudContent.admx", "DisableSpotlightCollectionOnDesktop", false, 0},
}};

// These names get the stricter edition and management test in check_support, ahead of the tests
// shared by the policy rows.
const std::array<std::string_view, 2> HISTORY_POLICIES = {"explorer_recent_history", "explorer_search_history"};

// The policies in catalogue order; the reference is to the shared tables and is not a copy.
const std::vector<Policy>& POLICIES() { return tables().policies; }

// Gives nullptr for an input row as well as for an unknown name, so a null result alone does not
// prove a wrong name; is_row tells the two apart.
const Policy* policy(std::string_view name) {
    const auto& t = tables();
    const auto it = t.policy_index.find(std::string(name));
    return it == t.policy_index.end() ? nullptr : &t.policies[it->second];
}

const std::vector<Spec>& SPECS() { return tables().specs; }

bool is_row(std::string_view name) { return tables().spec_index.count(std::string(name)) != 0; }

bool is_policy_row(std::string_view name) { return policy(name) != nullptr; }

// Returns quietly when the row may be offered and throws the reason otherwise. The tests run from
// general to particular, so the first failure decides which message the user sees.
void check_support(platform::Platform& platform, const std::string& name) {
    const auto context = platform_check(platform);
    // Must come before the null test further down, which would otherwise let an unknown name
    // through as if it were an input row.
    if (!is_row(name)) throw AdjustmentError(NOT_ALLOWED);
    const Policy* row = policy(name);
    if (std::find(HISTORY_POLICIES.begin(), HISTORY_POLICIES.end(), name) != HISTORY_POLICIES.end()) {
        // Support, management and edition must all be settled; a management state that is not a
        // definite false refuses the row.
        if (!context.supported || context.managed != false ||
            !edition_begins_with(context.edition, {"professional", "enterprise", "education", "iotenterprise"})) {
            throw AdjustmentError(HISTORY_UNSUPPORTED);
        }
        // Both history names are policy rows, so row is not null here.
        confirm_template(platform, *row);
    }
    if (name == "copilot_classic") {
        if (!context.supported || context.managed != false) throw AdjustmentError(COPILOT_UNMANAGED);
        // The context read above is passed on, so this check judges the same reading of Windows.
        privacy_controls::check(platform, name, context);
        confirm_template(platform, *row);
    }
    if (!row) return;  // the input rows need nothing more
    if (name == "desktop_spotlight") confirm_template(platform, *row);
    // desktop_spotlight needs build 22000, so 19045 is refused; the browser rows ask for 0 and
    // pass.
    if (context.build.value_or(0) < row->build) throw AdjustmentError(BUILD_UNSUPPORTED);
    // Applies to the rows from edge_news on; the earlier browser rows are offered without this
    // condition.
    if (extended_browser_row(name) && context.managed != false) throw AdjustmentError(BROWSER_MANAGED);
    // Tested here by name, while the battery condition of edge_efficiency_on_power sits in
    // check_browser, after the Edge version.
    if (name == "chrome_energy_saver" && !has_battery(platform)) throw AdjustmentError(CHROME_BATTERY);
    check_browser(platform, *row, context);
}

// The four kinds have separate names, so the order of the tests does not change the result. null
// can come back for a policy alone; an input setting gives a number or throws. The Windows version
// is tested only on the policy path.
Json read(platform::Platform& platform, const std::string& name, platform::SystemParameters& parameters) {
    if (const InputInteger* row = input_integer(name)) return read_integer(parameters, *row);
    if (const Policy* row = policy(name)) return read_policy(platform, *row);
    if (const Hotkey* key = hotkey(name)) return read_hotkey(parameters, *key);
    if (name == "mouse_acceleration") return read_mouse(parameters)[2];
    throw AdjustmentError(NOT_ALLOWED);
}

void write(platform::Platform& platform, const std::string& name, const Json& value,
           platform::SystemParameters& parameters, chrome_policy_permissions::ChromePolicyPermissions& elevated) {
    if (const InputInteger* row = input_integer(name)) {
        const auto n = jsonutil::integer_of(value);
        // The range is tested before the cast to unsigned, which would turn -1 into a huge number.
        if (!n || *n < row->lowest || *n > row->highest) throw AdjustmentError(INPUT_VALUE_REFUSED);
        read_integer(parameters, *row);  // an unrecognised state stops here
        if (!parameters.set_unsigned(row->set, static_cast<std::uint32_t>(*n))) {
            throw AdjustmentError(INPUT_NOT_CONFIRMED);
        }
        return;
    }
    if (const Policy* row = policy(name)) {
        // Policies have their own value lists and their own handling of null, so they leave before
        // the number tests below.
        write_policy(platform, *row, value, elevated);
        return;
    }
    const Hotkey* key = hotkey(name);
    // From here on a null key means mouse_acceleration, which the rest of the function relies on.
    if (!key && name != "mouse_acceleration") throw AdjustmentError(NOT_ALLOWED);
    const auto n = jsonutil::integer_of(value);
    // A shortcut is 0 or 1, and acceleration goes from 0 to 2. null yields no number and is
    // refused, since these settings have no unset state.
    const std::int64_t highest = key ? 1 : 2;
    if (!n || *n < 0 || *n > highest) throw AdjustmentError(INPUT_VALUE_REFUSED);
    bool accepted = false;
    if (key) {
        read_hotkey(parameters, *key);  // an unavailable feature is never written
        // Changes the shortcut bit and leaves the other flags as they were, so a feature that is
        // switched on stays on when its shortcut is turned off.
        const auto change = [&](std::uint32_t flags) {
            return *n == 1 ? (flags | spi::KEYS_HOTKEY_ACTIVE) : (flags & ~spi::KEYS_HOTKEY_ACTIVE);
        };
        if (key->get == spi::GETFILTERKEYS) {
            // The complete record is read, changed in one field and written back, which keeps the
            // user's key timings.
            auto record = parameters.get_filter_keys();
            if (!record) throw AdjustmentError(HOTKEY_UNREADABLE);
            record->flags = change(record->flags);
            accepted = parameters.set_filter_keys(*record);
        } else {
            const auto flags = parameters.get_keys_flags(key->get);
            // This is a second read after read_hotkey, and it can fail on its own, so its answer
            // is tested again before use.
            if (!flags) throw AdjustmentError(HOTKEY_UNREADABLE);
            accepted = parameters.set_keys_flags(key->set, change(*flags));
        }
    } else {
        auto mouse = read_mouse(parameters);
        // Only the acceleration changes: a triple of 6, 10, 1 written with 0 becomes 6, 10, 0.
        // read_mouse has already refused a state outside 0 to 2.
        mouse[2] = static_cast<std::int32_t>(*n);
        accepted = parameters.set_mouse(mouse);
    }
    // The system's refusal is reported once for the shortcuts and the mouse; the integer rows have
    // thrown their own message above.
    if (!accepted) throw AdjustmentError(PREFERENCE_NOT_CONFIRMED);
}

}  // namespace velqora::services::additional_user_settings
