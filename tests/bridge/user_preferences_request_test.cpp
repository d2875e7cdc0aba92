// Browser, input, Explorer and account preferences on the main road: the analysis lists every row
// in catalogue order with the status the machine gives it (the live stream, the edition, the
// templates of the Windows folder, the installed browsers), and one row of each module is applied
// (after its registry backup where it has one) and taken back by the exit restoration.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bridge_harness.hpp"
#include "velqora/services/analysis/control_catalog.hpp"
#include "velqora/services/tuning/additional_user_settings.hpp"
#include "velqora/services/tuning/explorer_preferences.hpp"
#include "velqora/services/tuning/user_adjustments.hpp"
#include "velqora/services/tuning/user_windows_preferences.hpp"

namespace velqora::testing {
namespace {

namespace aus = services::additional_user_settings;
namespace ep = services::explorer_preferences;
namespace uwp = services::user_windows_preferences;
using platform::Hive;
using platform::RegView;

// Runs the bridge's analyze command with three null arguments and returns a copy of its data. The
// check is an EXPECT because gtest's fatal ASSERT macros need a void function, so after a refusal
// the caller still goes on, with the whole reply already dumped in the failure text.
Json analyze(BridgeHarness& h) {
    const Json reply = h.call("analyze", Json::array({nullptr, nullptr, nullptr}));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["data"];
}

// True when one of the three modules knows the id. The two field lookups return pointers, used
// here as booleans: null means that the module has no such row.
bool preference_row(const std::string& id) {
    return aus::is_row(id) || ep::field(id) || uwp::field(id);
}

// The review's rows of the three modules, in the order the review lists them.
std::vector<Json> preference_rows(const Json& review) {
    // Filtering only drops rows and never sorts them, so the result can be compared index by index
    // with a list built from the catalogue.
    std::vector<Json> out;
    for (const auto& row : review["settings"]) {
        if (preference_row(row.value("id", ""))) out.push_back(row);
    }
    return out;
}

// One expected row on one image. Only the rows worth pinning are listed; the ids, order and number
// of the others are still checked by the test.
struct Expect {
    const char* id;
    const char* status;
    const char* message;  // empty: not checked
};

// A simulated machine, named as the harness knows it, with the statuses expected there.
struct ImageCase {
    const char* image;
    std::vector<Expect> rows;
};

// The same row is meant to differ between machines: edge_startup_boost is unavailable on
// gaming-desktop but ready on home-notebook, and edge_news is ready on both yet unavailable on the
// managed enterprise-workstation. A change in the order of a module's checks can therefore show up
// here as a different message while the status stays unavailable.
TEST(UserPreferencesRoad, EachImageListsEveryRowWithTheStatusItsMachineGives) {
    // These messages are compared whole, accents and final stop included, so rewording one in a
    // module means changing it here too. Only texts expected in several rows get a name; the
    // others are written beside their row.
    const char* lives = "Preservado para lives: pode interromper captura, câmera, áudio ou páginas usadas na transmissão.";
    const char* unconfirmed = "Contrato desta política não confirmado na instalação do Windows. Configuração preservada.";
    const char* managed_browser = "Gestão administrativa não descartada. Navegador preservado.";
    const char* history = "Política exige Windows Pro/Enterprise/Education compatível, sem gestão corporativa.";
    const char* unreadable = "Preferência não disponível para leitura. Nenhum valor será criado.";
    const std::vector<ImageCase> images = {
        // Pro with OBS streaming: the rows a live protects stay out; the User-class templates of
        // the Windows folder back the history and Copilot policies.
        {"gaming-desktop",
         {{"chrome_memory_saver", "unavailable", lives},
          {"brave_autoplay", "unavailable", lives},
          {"edge_sleeping_tabs", "unavailable", lives},
          {"edge_news", "ready", ""},
          {"edge_sleeping_timeout", "already", ""},
          {"edge_startup_boost", "unavailable", "Política existente com formato não reconhecido. Preservada."},
          {"firefox_telemetry", "unavailable", "Instalação/versão compatível do Firefox não confirmada."},
          {"chrome_energy_saver", "unavailable", "Economia de bateria do Chrome exige notebook com bateria confirmada."},
          {"edge_efficiency_on_power", "unavailable", "Recurso do Edge exclusivo de notebook com bateria confirmada."},
          {"spotlight_features", "unavailable",
           "Política não suportada nesta edição. Revise a preferência nas Configurações do Windows."},
          {"explorer_recent_history", "ready", ""},
          {"explorer_search_history", "ready", ""},
          {"copilot_classic", "ready", ""},
          {"desktop_spotlight", "unavailable",
           "Política não suportada nesta edição. Revise a preferência nas Configurações do Windows."},
          {"mouse_acceleration", "already", ""},
          {"toggle_hotkey", "already", ""},
          {"sticky_hotkey", "ready", ""},
          {"taskbar_animations", "ready", ""},
          {"explorer_status_bar", "unavailable", unreadable},
          {"taskbar_cortana", "unavailable", "Preferência clássica disponível somente no Windows 10."},
          {"home_clipboard_history", "unavailable",
           "Alternativa de usuário exclusiva do Windows 11 Home sem gestão corporativa."},
          {"user_start_suggestions", "ready", ""},
          {"user_search_highlights", "unavailable",
           "Nesta edição, use o controle de política equivalente. Evita aplicar duas vezes a mesma preferência."},
          {"user_restart_apps", "unavailable",
           "Preferência ausente ou sem leitura nesta versão. Nenhum valor será criado."}}},
        // Home on battery with TikTok LIVE: no history policies, no templates.
        {"home-notebook",
         {{"chrome_autoplay", "unavailable", "Política existente com formato não reconhecido. Preservada."},
          {"chrome_memory_savings", "unavailable", "Instalação/versão compatível do Chrome não confirmada."},
          {"chrome_background", "unavailable", "Existe política de máquina para este recurso. Não será sobrescrita."},
          {"edge_efficiency_on_power", "unavailable", lives},
          {"edge_startup_boost", "ready", ""},
          {"edge_news", "ready", ""},
          {"firefox_telemetry", "ready", ""},
          {"brave_autoplay", "unavailable",
           "Brave estável 1.20+ não confirmado. Instalações portáteis ou versões desconhecidas são preservadas."},
          {"third_party_suggestions", "unavailable",
           "Política não suportada nesta edição. Revise a preferência nas Configurações do Windows."},
          {"explorer_recent_history", "unavailable", history},
          {"copilot_classic", "unavailable",
           "Controle do Copilot clássico indisponível. Não desativa o aplicativo Copilot moderno."},
          {"desktop_spotlight", "unavailable", unconfirmed},
          {"mouse_trails", "ready", ""},
          {"taskbar_people", "ready", ""},
          {"taskbar_widgets", "unavailable", "Preferência do Windows 11 não compatível."},
          {"explorer_open_pc", "ready", ""},
          {"user_ink_learning", "ready", ""}}},
        // Enterprise, managed, not elevated: only its Spotlight template is there.
        {"enterprise-workstation",
         {{"edge_news", "unavailable", managed_browser},
          {"edge_efficiency_on_power", "unavailable", managed_browser},
          {"edge_sleeping_tabs", "ready", ""},
          {"chrome_memory_saver", "unavailable", "Instalação/versão compatível do Chrome não confirmada."},
          {"tailored_experiences", "already", ""},
          {"explorer_recent_history", "unavailable", history},
          {"copilot_classic", "unavailable", "Windows sem gestão corporativa não confirmado."},
          {"desktop_spotlight", "ready", ""},
          {"sticky_hotkey", "unavailable", "Atalho de acessibilidade não disponível para leitura."},
          {"filter_hotkey", "already", ""},
          {"taskbar_animations", "unavailable", unreadable},
          {"user_start_suggestions", "unavailable",
           "Vínculo administrativo detectado (domínio, Entra ou MDM). Preferência preservada."},
          {"explorer_status_bar", "ready", ""}}},
    };
    // The expected order comes from the catalogue itself, not from a review, so both sides of the
    // later comparison have independent sources.
    std::vector<std::string> order;
    for (const auto& spec : services::user_adjustments::SPECS()) {
        if (preference_row(spec.name)) order.push_back(spec.name);
    }
    // Fixes how many of the catalogue's 206 rows belong to the three modules. Adding or removing a
    // preference row must change this number, and the total further down with it.
    ASSERT_EQ(order.size(), 105u);
    for (const auto& image : images) {
        SCOPED_TRACE(image.image);
        // A new harness for each image, so that nothing read or stored for one machine can affect
        // the next.
        BridgeHarness h(image.image);
        h.build();
        const Json review = analyze(h);
        const auto rows = preference_rows(review);
        // Fatal, because the loop below indexes order with positions taken from rows.
        ASSERT_EQ(rows.size(), order.size());
        std::map<std::string, Json> by_id;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i]["id"], order[i]);
            // Indexed by id so that the expectations above can be written in any order.
            by_id[rows[i]["id"]] = rows[i];
        }
        for (const auto& e : image.rows) {
            SCOPED_TRACE(e.id);
            // at() throws for an id that the review did not list, so a mistyped expectation fails
            // the test instead of being compared with an empty row.
            const Json& row = by_id.at(e.id);
            EXPECT_EQ(row["status"], e.status) << row["message"];
            // Reads the first character, so message must point to a string and never be null.
            if (*e.message) {
                EXPECT_EQ(row["message"], e.message);
            }
        }
        // The whole catalogue, own rows and every block, in its order.
        std::size_t at = 0;
        for (const auto& row : review["settings"]) {
            const std::string id = row.value("id", "");
            // The review also carries rows from outside this catalogue. They are skipped without
            // advancing the position, so they may stand anywhere between catalogue rows.
            if (!services::user_adjustments::is_catalogue_name(id)) continue;
            // Checked before indexing: one catalogue row too many, such as a duplicate at the end,
            // stops here instead of reading past SPECS.
            ASSERT_LT(at, services::user_adjustments::SPECS().size());
            EXPECT_EQ(id, services::user_adjustments::SPECS()[at].name);
            ++at;
        }
        // The loop alone would accept a list cut short, since each row present would still match
        // its position. The final count proves that the end was reached.
        EXPECT_EQ(at, 206u);
    }
    // The withdrawn row stays listed but is counted nowhere.
    const Json counts = services::control_catalog::counts();
    // The area is read by position, so windows must remain the first one. Both figures are one
    // below the 206 listed rows.
    EXPECT_EQ(counts["areas"][0]["id"], "windows");
    EXPECT_EQ(counts["areas"][0]["count"], 205);
    EXPECT_EQ(counts["windows_preferences"], 205);
}

TEST(UserPreferencesRoad, OneRowOfEachModuleIsAppliedAndTakenBack) {
    BridgeHarness h;
    h.build();
    const Json review = analyze(h);
    // The point is set after the analysis because the next call binds it to a review, which must
    // exist by then.
    h.api().offers().session_point_at = h.monotonic();
    h.api().bind_point_to_review();
    // A browser policy the live stream leaves free, an accessibility key, an Explorer value and an
    // account value.
    const std::vector<std::string> chosen = {"edge_news", "sticky_hotkey", "taskbar_animations",
                                             "user_start_suggestions"};
    // The arguments are positional, ten in all. The settings_id comes from the review just made,
    // which ties the chosen ids to that analysis.
    const Json args = Json::array({nullptr, review["settings_id"], chosen, true, true, false, nullptr, nullptr, false,
                                   nullptr});
    const Json reply = h.call("apply_optimizations", args);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    std::map<std::string, std::string> status;
    // Keyed by id, so the reply may list its rows in any order. A chosen row missing from it reads
    // as an empty status below and fails against done.
    for (const auto& row : reply["data"]) status[row.value("id", "")] = row.value("status", "");
    for (const auto& id : chosen) EXPECT_EQ(status[id], "done") << id << ": " << reply.dump();

    // The paths and value names are taken from the modules, so the test follows a moved key. The
    // lookups are dereferenced directly and rely on these ids staying in their tables.
    const aus::Policy& news = *aus::policy("edge_news");
    const ep::Field& animations = *ep::field("taskbar_animations");
    const uwp::Field& start = *uwp::field("user_start_suggestions");
    auto& registry = h.sim().registry();
    EXPECT_EQ(registry.get(Hive::hkcu, RegView::key64, news.path, news.value).value.number,
              static_cast<std::uint64_t>(news.target));
    EXPECT_EQ(registry.get(Hive::hkcu, RegView::key64, animations.path, animations.value).value.number, 0u);
    EXPECT_EQ(registry.get(Hive::hkcu, RegView::key64, start.path, start.value).value.number, 0u);

    // The registry rows have their backup; the input and account rows none.
    const auto text = h.read_data_file("user_adjustments.json");
    // Fatal, since the next line dereferences the optional.
    ASSERT_TRUE(text.has_value());
    const Json journal = Json::parse(*text);
    // Accepts the journal either as a bare array or as an object holding records. Both branches
    // are const lvalues, so the reference binds without a copy.
    const Json& records = journal.is_array() ? journal : journal["records"];
    std::map<std::string, Json> by_name;
    for (const auto& record : records) by_name[record["name"]] = record;
    // Comes before the lookups because operator[] would insert a null for a name without a record,
    // and a null contains no registry_backup, which the two EXPECT_FALSE checks would accept.
    ASSERT_EQ(by_name.size(), chosen.size());
    for (const char* name : {"edge_news", "taskbar_animations"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(by_name[name].contains("registry_backup")) << by_name[name].dump();
        // The path is read from the record and looked up in the simulated file system, so a backup
        // that was noted but not written fails.
        EXPECT_TRUE(h.sim().fs().stat_nofollow(by_name[name]["registry_backup"]["file"].get<std::string>()).exists);
    }
    EXPECT_FALSE(by_name["sticky_hotkey"].contains("registry_backup"));
    EXPECT_FALSE(by_name["user_start_suggestions"].contains("registry_backup"));
    // Null records that the value did not exist before, which is different from a stored 0. The
    // restoration has to delete it, as checked below.
    EXPECT_EQ(by_name["edge_news"]["before"], nullptr);
    EXPECT_EQ(by_name["sticky_hotkey"]["before"], 1);

    h.api().restore_work();
    // The value must be gone, not merely reset, while the next two existed before and go back from
    // 0 to 1.
    EXPECT_FALSE(registry.get(Hive::hkcu, RegView::key64, news.path, news.value).ok());
    EXPECT_EQ(registry.get(Hive::hkcu, RegView::key64, animations.path, animations.value).value.number, 1u);
    EXPECT_EQ(registry.get(Hive::hkcu, RegView::key64, start.path, start.value).value.number, 1u);
    // The accessibility row is checked through the system parameters, not the registry. 510 is
    // 0x1FE, which includes the Sticky Keys hotkey bit 0x4, in agreement with the journal's before
    // of 1; comparing the whole number also shows that the other flags came back.
    EXPECT_EQ(h.sim().system_parameters().get_keys_flags(platform::spi::GETSTICKYKEYS), 510u);
}

}  // namespace
}  // namespace velqora::testing
