// Browser policies and input preferences: the rows and their texts, the support checks (Windows,
// edition, management, battery, installed browser versions), policy reads and writes under HKCU
// beside a machine policy in HKLM, the elevated Chrome retry, and the keyboard and mouse rows.
#include "velqora/services/tuning/additional_user_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/platform/sim/sim_system_parameters.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::testing {
namespace {

namespace aus = services::additional_user_settings;
namespace cp = services::chrome_policy_permissions;
namespace spi = platform::spi;
using platform::Hive;
using platform::RegStatus;
using platform::RegValue;
using platform::RegView;

// The registry locations that the fixture helpers and tests fill directly. The value holding a
// version differs by key: the BLBeacon keys use "version", the Edge update client uses "pv" and
// the Firefox key uses "CurrentVersion", so a case has to pair each key with its own value name.
constexpr const char* CURRENT_VERSION = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* BRAVE_BEACON = "Software\\BraveSoftware\\Brave-Browser\\BLBeacon";
constexpr const char* CHROME_BEACON = "Software\\Google\\Chrome\\BLBeacon";
constexpr const char* EDGE_BEACON = "Software\\Microsoft\\Edge\\BLBeacon";
constexpr const char* EDGE_UPDATE = "Software\\Microsoft\\EdgeUpdate\\Clients\\{56EB18F8-B008-4CBD-B6D2-8C97FE7E9062}";
constexpr const char* FIREFOX_KEY = "Software\\Mozilla\\Mozilla Firefox";

// Turns a refusal into text that can be compared: the message of an AdjustmentError, or an empty
// string when the body returns normally. An exception of an unrelated type is not caught here and
// fails the test that called it. Throughout the tests, an expected "" therefore means the call was
// accepted.
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return {};
}

// ------------------------------------------------------------------ the rows

TEST(AdditionalUserSettingsRows, SixtyOneRowsWithTheirFlagsAndEndings) {
    const auto& specs = aus::SPECS();
    // An assertion rather than an expectation, because front(), back() and the index arithmetic
    // below make sense only on a list of this size.
    ASSERT_EQ(specs.size(), 61u);
    EXPECT_EQ(aus::POLICIES().size(), 53u);
    EXPECT_EQ(specs.front().name, "edge_background_timers");
    EXPECT_EQ(specs.back().name, "desktop_spotlight");
    std::size_t policies = 0;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto& [name, row] = specs[i];
        SCOPED_TRACE(name);
        // Three sources must agree on what a policy row is: is_policy_row, the "policy" key in the
        // row's JSON and the entry that aus::policy returns. A row added to one and not to the
        // others fails under its own name, thanks to the trace.
        const bool policy = aus::is_policy_row(name);
        policies += policy ? 1 : 0;
        EXPECT_EQ(row.contains("policy"), policy);
        if (policy) {
            // Null stands for a value that is absent from the registry. It comes first in the list
            // and must stay there, since writing null is how a policy is taken back out.
            EXPECT_TRUE(row["values"].front().is_null()) << "not configured is always allowed";
            EXPECT_EQ(aus::policy(name)->values, row["values"]);
        }
        EXPECT_TRUE(row["optional"].get<bool>());
        const std::string description = row["description"];
        if (name.starts_with("chrome_")) {
            EXPECT_TRUE(description.ends_with("não muda permissões nem políticas corporativas.")) << description;
        }
        // The category follows the position in the list. Rows 0 to 55 carry the first text and
        // rows 56 to 59 the keyboard and mouse text; row 60, desktop_spotlight, is last and has a
        // category of its own. Inserting a row before index 56 shifts this boundary, so the number
        // has to move with it.
        const char* category = i < 56 ? "Preferências opcionais" : "Teclado e mouse — preferência pessoal";
        EXPECT_EQ(row["category"], name == "desktop_spotlight" ? "Preferências de conteúdo" : category);
    }
    EXPECT_EQ(policies, 53u);
    // Rows chosen without a click of their own are exactly these.
    std::vector<std::string> automatic;
    for (const auto& spec : specs) {
        // The presence of the key is what counts, not its value: a row with "manual_only" set to
        // false would still be left out. The names are gathered in list order and compared as a
        // vector, so reordering the rows changes the expected list too.
        if (!spec.row.contains("manual_only")) automatic.push_back(spec.name);
    }
    EXPECT_EQ(automatic, (std::vector<std::string>{
                             "chrome_background", "chrome_memory_saver", "chrome_memory_savings", "edge_efficiency",
                             "sticky_hotkey", "filter_hotkey", "toggle_hotkey", "mouse_acceleration",
                             "edge_sleeping_tabs", "edge_sleeping_timeout", "edge_background", "edge_startup_boost",
                             "third_party_suggestions", "tailored_experiences", "spotlight_features",
                             "spotlight_notifications", "spotlight_settings", "spotlight_welcome", "copilot_classic"}));
}

// Whole strings are compared, so a lost ending, two endings in the wrong order or a missing space
// between sentences shows up here, where a check on the suffix alone would miss it.
TEST(AdditionalUserSettingsRows, DescriptionsKeepTheirEndingsInOrder) {
    // An unknown name gives an empty string, so a renamed row fails as a text difference instead
    // of stopping the test.
    const auto text = [](const char* name) {
        for (const auto& s : aus::SPECS()) {
            if (s.name == name) return s.row["description"].get<std::string>();
        }
        return std::string();
    };
    EXPECT_EQ(text("chrome_cast"),
              "Desliga a descoberta e transmissão por Google Cast. Preserve se transmite para TV ou dispositivos. "
              "Reabra o navegador. Original salvo para restauração. Se a escrita estiver protegida, pode pedir "
              "autorização de administrador para aplicar e restaurar na sua conta; não muda permissões nem políticas "
              "corporativas.");
    EXPECT_EQ(text("edge_news"),
              "Desliga o feed de conteúdo da nova guia; mantém navegação e favoritos. Política do navegador; pode não "
              "se aplicar a perfis conectados à conta Microsoft. Original salvo para restauração.");
    EXPECT_EQ(text("mouse_pointer_speed"),
              "Define 10 na escala de 1 a 20 do Windows. Não altera DPI ou polling; jogos com entrada bruta podem "
              "ignorar. É preferência pessoal, não medição de input lag. O valor original é registrado e conferido "
              "na restauração.");
    EXPECT_EQ(text("firefox_studies"),
              "Desliga estudos experimentais; mantém atualizações e proteções. Reabra o Firefox após aplicar. "
              "Original disponível em Restauração. Preferência opcional, sem ganho de FPS medido.");
    EXPECT_EQ(text("sticky_hotkey"),
              "Desliga somente o atalho das Teclas de Aderência. O recurso de acessibilidade continua disponível nas "
              "Configurações. Deixe desmarcado se usa esse atalho.");
}

// ------------------------------------------------------------------ on a machine

class AdditionalSettings : public ShellMachine {
protected:
    std::string image() const override { return image_; }
    // The base has to run first, because attach() builds its objects on sim().
    void SetUp() override {
        ShellMachine::SetUp();
        attach();
    }
    // Released in the reverse order of attach(): writer_ was built from *tracking_, and both were
    // built from sim(), which belongs to the base and goes last.
    void TearDown() override {
        writer_.reset();
        tracking_.reset();
        ShellMachine::TearDown();
    }
    // Moves a running test to another machine image. Both services are released before the
    // simulator they were built on, then attach() builds them again on the new one. References
    // taken from the old sim(), such as its registry or system parameters, are dead after this
    // call. Registry values placed earlier do not carry over, and elevated_ keeps its count.
    void use(const std::string& image) {
        writer_.reset();
        tracking_.reset();
        sim_.reset();
        image_ = image;
        // Each image gets a directory of its own beside the first machine's, so the state of two
        // machines used in one test does not mix.
        sim_ = platform::sim::SimPlatform::open((dir_.parent_path() / ("machine-" + image)).string(), image);
        // A fixed clock keeps anything dated on this machine the same from run to run.
        sim_->set_manual_clock(1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1717171717)));
        attach();
    }
    void attach() {
        // The data directory carries the image name, so records kept for one machine are not
        // picked up after use() switches to another.
        tracking_ = std::make_unique<services::WriterTracking>(sim(), temp_.path() + "/data-" + image_);
        writer_ = std::make_unique<cp::ChromePolicyPermissions>(sim(), sim().elevated_scripts(), *tracking_);
        // Registers a wrapper under the real script name: it counts the run and then hands the
        // request to the built-in script. Tests can thus tell whether elevation took place while
        // the script's own effect stays as it was. The built-in script is looked up when the
        // wrapper runs and is dereferenced without a check, so cp::SCRIPT_NAME must exist among
        // the built-in scripts.
        sim().add_script(cp::SCRIPT_NAME, [this](platform::sim::SimContext& context, const platform::ScriptRequest& r) {
            ++elevated_;
            return (*platform::sim::builtin_scripts().find(cp::SCRIPT_NAME))(context, r);
        });
    }
    // A failed ASSERT in a helper returns from the helper alone. The test is marked as failed but
    // carries on with its next line, so errors after a failed put may be mere consequences of it.
    void put(Hive hive, RegView view, const std::string& key, const std::string& name, const RegValue& value) {
        ASSERT_EQ(sim().registry().set(hive, view, key, name, value), RegStatus::ok);
    }
    // Removes the key in the 64-bit view, the one the policy tests use. The status is ignored
    // because a key that was not there is already the wanted state.
    void drop(Hive hive, const std::string& key) { (void)sim().registry().remove_key(hive, RegView::key64, key); }
    // Removes five keys from two hives in two views, twenty removals in all, because a version
    // left in a single one of these places could satisfy a check and hide the refusal a case
    // expects. It also takes away browsers that came with the image.
    void clear_browsers() {
        for (const Hive hive : {Hive::hkcu, Hive::hklm}) {
            for (const RegView view : {RegView::key64, RegView::key32}) {
                for (const char* key : {BRAVE_BEACON, CHROME_BEACON, EDGE_BEACON, EDGE_UPDATE, FIREFOX_KEY}) {
                    (void)sim().registry().remove_key(hive, view, key);
                }
            }
        }
    }
    // No id means that the value itself is removed, which is a different case from an edition with
    // an unsupported name.
    void edition(const std::optional<std::string>& id) {
        if (id) {
            put(Hive::hklm, RegView::key64, CURRENT_VERSION, "EditionID", RegValue::sz(*id));
        } else {
            (void)sim().registry().remove_value(Hive::hklm, RegView::key64, CURRENT_VERSION, "EditionID");
        }
    }
    // Gives "" when the row is supported on this machine, or else the text shown to the user.
    std::string support(const std::string& name) {
        return refusal([&] { aus::check_support(sim(), name); });
    }
    // Unlike support() and write(), this lets the refusal escape as an exception, since a
    // successful read has a value to return. Callers that expect a refusal wrap it in refusal().
    Json read(const std::string& name) { return aus::read(sim(), name, sim().system_parameters()); }
    // Every write passes writer_, though it comes into play just for the elevated Chrome retry. A
    // null value asks for the policy to be removed.
    std::string write(const std::string& name, const Json& value) {
        return refusal([&] { aus::write(sim(), name, value, sim().system_parameters(), *writer_); });
    }
    // Reads the raw registry instead of going through aus::read, so a mistake shared by aus::read
    // and aus::write cannot confirm itself.
    platform::RegRead user(const aus::Policy& row) {
        return sim().registry().get(Hive::hkcu, RegView::key64, row.path, row.value);
    }
    // The target names the operation to disturb: "registry:", the hive, the key and the value name
    // for a registry access, or "system_parameters:" and the SPI name for an input setting. A
    // mistyped target matches nothing, and the test then sees an ordinary success.
    void arm(const std::string& kind, const std::string& target, int count = 1) {
        platform::sim::Fault f;
        f.kind = kind;
        f.target = target;
        f.count = count;
        sim().arm_fault(f);
    }

    std::string image_ = "gaming-desktop";
    std::unique_ptr<services::WriterTracking> tracking_;
    std::unique_ptr<cp::ChromePolicyPermissions> writer_;
    int elevated_ = 0;
};

// Covers values of the wrong type, values outside the row's list and machine policies. In each
// refused case, applying the target and restoring to null must both fail and leave the stored
// value as it was.
TEST_F(AdditionalSettings, StoredPolicyValuesOutsideTheirListAreNotRecognised) {
    clear_browsers();
    const aus::Policy& autoplay = *aus::policy("chrome_autoplay");
    const aus::Policy& timeout = *aus::policy("edge_sleeping_timeout");
    struct Case {
        const aus::Policy* row;
        Hive hive;
        RegValue value;
        // When a refusal is expected, read() throws before the inner comparison is reached, so the
        // null here is never compared with anything. It is just a filler in those cases.
        Json read;  // the value read, or null with a refusal
        const char* refusal;
    };
    const char* unrecognised = "Política existente com formato não reconhecido. Preservada.";
    const char* machine = "Existe política de máquina para este recurso. Não será sobrescrita.";
    // The number alone is not enough: 0 is accepted for autoplay as a DWORD but refused as the
    // string "0" or as a QWORD. For the timeout, 300 is in the list and 600 is not. In HKLM the
    // list is consulted before ownership, so a listed 1 gives the machine policy text while 7
    // gives the unrecognised text.
    const std::vector<Case> table = {
        {&autoplay, Hive::hkcu, RegValue::dword(3), nullptr, unrecognised},
        {&autoplay, Hive::hkcu, RegValue::sz("0"), nullptr, unrecognised},
        {&autoplay, Hive::hkcu, RegValue::qword(0), nullptr, unrecognised},
        {&autoplay, Hive::hkcu, RegValue::dword(0), 0, ""},
        {&timeout, Hive::hkcu, RegValue::dword(600), nullptr, unrecognised},
        {&timeout, Hive::hkcu, RegValue::dword(300), 300, ""},
        {&autoplay, Hive::hklm, RegValue::dword(1), nullptr, machine},
        {&autoplay, Hive::hklm, RegValue::dword(7), nullptr, unrecognised},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.row->name + " " + platform::hive_name(c.hive) + " " + c.read.dump());
        // Both hives are emptied before each case, otherwise the HKCU value of one case would
        // still be present when a later case places its value in HKLM.
        drop(Hive::hkcu, c.row->path);
        drop(Hive::hklm, c.row->path);
        put(c.hive, RegView::key64, c.row->path, c.row->value, c.value);
        EXPECT_EQ(refusal([&] { EXPECT_EQ(read(c.row->name), c.read); }), c.refusal);
        // Tests the first character of the text, so the block is skipped for cases whose expected
        // refusal is empty.
        if (*c.refusal) {
            const RegValue before = sim().registry().get(c.hive, RegView::key64, c.row->path, c.row->value).value;
            EXPECT_EQ(write(c.row->name, c.row->target), c.refusal);
            EXPECT_EQ(write(c.row->name, nullptr), c.refusal);
            EXPECT_TRUE(sim().registry().get(c.hive, RegView::key64, c.row->path, c.row->value).value == before);
        }
    }
    // A read that Windows refuses authorises nothing.
    drop(Hive::hkcu, autoplay.path);
    drop(Hive::hklm, autoplay.path);
    // Nothing is stored at this point, so an undisturbed read would find the policy simply not
    // configured. The fault shows that a failed read is kept apart from a missing value; confusing
    // the two would allow a write over a policy nobody could see.
    arm("fail_read", std::string("registry:HKCU\\") + autoplay.path + "\\" + autoplay.value);
    EXPECT_EQ(refusal([&] { read("chrome_autoplay"); }), "Não foi possível ler a política; nenhuma alteração autorizada.");
}

// One installation scene: the version values to place, the row to check and the refusal expected,
// with "" for a supported browser. An empty list of values means that no browser is installed.
struct VersionCase {
    const char* why;
    const char* row;
    std::vector<std::tuple<Hive, RegView, const char*, const char*, const char*>> values;  // key, name, version
    const char* refusal;
};

TEST_F(AdditionalSettings, BrowserVersionsComeFromEachHiveAndViewInTheirOrder) {
    const char* brave = "Brave estável 1.20+ não confirmado. Instalações portáteis ou versões desconhecidas são preservadas.";
    const char* chrome = "Instalação/versão compatível do Chrome não confirmada.";
    const char* edge = "Instalação/versão compatível do Edge não confirmada.";
    const char* firefox = "Instalação/versão compatível do Firefox não confirmada.";
    // The cases pin down both limits and places. Brave 1.20.0 passes, 1.19.5 is too old, 2.0.0 has
    // the wrong major number and 1.62 has too few parts. The Chrome savings level starts between
    // 125 and 126. Brave, Edge and Firefox are found under HKLM, but a Chrome there does not
    // count. Firefox versions may carry trailing text, as in "128.0.3 (x64 pt-BR)".
    const std::vector<VersionCase> table = {
        {"no Brave at all", "brave_autoplay", {}, brave},
        {"a valid HKLM Brave replaces an old one under HKCU", "brave_autoplay",
         {{Hive::hkcu, RegView::key64, BRAVE_BEACON, "version", "1.19.5"},
          {Hive::hklm, RegView::key64, BRAVE_BEACON, "version", "1.62.1"}},
         ""},
        {"an old Brave alone", "brave_cast", {{Hive::hkcu, RegView::key64, BRAVE_BEACON, "version", "1.19.5"}}, brave},
        {"Brave 2 is not the recognised line", "brave_cast",
         {{Hive::hkcu, RegView::key64, BRAVE_BEACON, "version", "2.0.0"}}, brave},
        {"a Brave with two parts is no version", "brave_cast",
         {{Hive::hkcu, RegView::key64, BRAVE_BEACON, "version", "1.62"}}, brave},
        {"Brave only in HKLM's 32-bit view", "brave_prediction",
         {{Hive::hklm, RegView::key32, BRAVE_BEACON, "version", "1.20.0"}}, ""},
        {"Chrome 125 for the savings level", "chrome_memory_savings",
         {{Hive::hkcu, RegView::key64, CHROME_BEACON, "version", "125.0.6422.142"}}, chrome},
        {"Chrome 126 for the savings level", "chrome_memory_savings",
         {{Hive::hkcu, RegView::key64, CHROME_BEACON, "version", "126.0.6478.127"}}, ""},
        {"Chrome is looked for only under HKCU", "chrome_autoplay",
         {{Hive::hklm, RegView::key64, CHROME_BEACON, "version", "126.0.6478.127"}}, chrome},
        {"a Chrome version that is no number", "chrome_autoplay",
         {{Hive::hkcu, RegView::key64, CHROME_BEACON, "version", "beta"}}, chrome},
        {"Edge only in HKLM's update client, 32-bit view", "edge_news",
         {{Hive::hklm, RegView::key32, EDGE_UPDATE, "pv", "126.0.2592.87"}}, ""},
        {"an old Edge", "edge_sidebar", {{Hive::hkcu, RegView::key64, EDGE_BEACON, "version", "98.0.1108.62"}}, edge},
        {"Firefox under HKLM", "firefox_telemetry",
         {{Hive::hklm, RegView::key64, FIREFOX_KEY, "CurrentVersion", "128.0.3 (x64 pt-BR)"}}, ""},
        {"a Firefox too old for sponsored shortcuts", "firefox_home_sponsored",
         {{Hive::hklm, RegView::key32, FIREFOX_KEY, "CurrentVersion", "91.13.0 (x86 pt-BR)"}}, firefox},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.why);
        clear_browsers();
        for (const auto& [hive, view, key, name, version] : c.values) put(hive, view, key, name, RegValue::sz(version));
        EXPECT_EQ(support(c.row), c.refusal);
    }
    // A version stored as another type does not count.
    clear_browsers();
    // The number 126 would be high enough, so the refusal can come only from the type of the
    // value.
    put(Hive::hkcu, RegView::key64, CHROME_BEACON, "version", RegValue::dword(126));
    EXPECT_EQ(support("chrome_autoplay"), chrome);
    // A key Windows refuses to open is no "not installed": the caller words it.
    clear_browsers();
    // The exception type is checked directly because the point is that an unreadable key does not
    // end in the text for a browser that was not confirmed.
    arm("fail_read", std::string("registry:HKCU\\") + CHROME_BEACON + "\\version");
    EXPECT_THROW(aus::check_support(sim(), "chrome_autoplay"), WindowsError);
}

TEST_F(AdditionalSettings, BatteryEfficiencyAndManagementGates) {
    clear_browsers();
    // Recent versions of both browsers are in place, so the refusals below come from the missing
    // battery and not from the version check.
    put(Hive::hkcu, RegView::key64, EDGE_BEACON, "version", RegValue::sz("126.0.2592.87"));
    put(Hive::hkcu, RegView::key64, CHROME_BEACON, "version", RegValue::sz("126.0.6478.127"));
    // The desktop has no battery.
    EXPECT_EQ(support("edge_efficiency_on_power"), "Recurso do Edge exclusivo de notebook com bateria confirmada.");
    EXPECT_EQ(support("chrome_energy_saver"), "Economia de bateria do Chrome exige notebook com bateria confirmada.");
    EXPECT_EQ(support("edge_efficiency"), "") << "the other efficiency row needs no battery";

    use("home-notebook");
    clear_browsers();
    put(Hive::hkcu, RegView::key64, EDGE_BEACON, "version", RegValue::sz("126.0.2592.87"));
    put(Hive::hkcu, RegView::key64, CHROME_BEACON, "version", RegValue::sz("126.0.6478.127"));
    EXPECT_EQ(support("edge_efficiency_on_power"), "");
    EXPECT_EQ(support("chrome_energy_saver"), "");
    // Efficiency mode switched off in either hive blocks the row. Each pass sets its hive back to
    // 1 before the next begins, so in the second pass HKCU holds 1 and HKLM holds 0, which shows
    // that an enabled user value does not outweigh a disabled machine value.
    for (const Hive hive : {Hive::hkcu, Hive::hklm}) {
        put(hive, RegView::key64, aus::EDGE, "EfficiencyModeEnabled", RegValue::dword(0));
        EXPECT_EQ(support("edge_efficiency_on_power"), "Ative o modo de eficiência do Edge antes desta opção.");
        put(hive, RegView::key64, aus::EDGE, "EfficiencyModeEnabled", RegValue::dword(1));
    }
    EXPECT_EQ(support("edge_efficiency_on_power"), "");

    use("enterprise-workstation");  // domain-joined and enrolled
    clear_browsers();
    put(Hive::hkcu, RegView::key64, EDGE_BEACON, "version", RegValue::sz("126.0.2592.87"));
    put(Hive::hkcu, RegView::key64, FIREFOX_KEY, "CurrentVersion", RegValue::sz("128.0.3 (x64 pt-BR)"));
    const char* managed = "Gestão administrativa não descartada. Navegador preservado.";
    // No Brave is installed here, yet brave_autoplay gives the management text. The management
    // check therefore comes before the version check, and reversing them would change the message
    // users see.
    for (const char* row : {"edge_news", "edge_sidebar", "edge_cast", "firefox_studies", "brave_autoplay"}) {
        EXPECT_EQ(support(row), managed) << row;
    }
    EXPECT_EQ(support("edge_sleeping_tabs"), "") << "the core Edge rows do not depend on management";
    EXPECT_EQ(support("explorer_recent_history"),
              "Política exige Windows Pro/Enterprise/Education compatível, sem gestão corporativa.");
    EXPECT_EQ(support("copilot_classic"), "Windows sem gestão corporativa não confirmado.");
}

TEST_F(AdditionalSettings, WindowsPoliciesFollowTheEditionAndBuild) {
    struct Case {
        std::optional<std::string> edition;
        const char* row;
        const char* refusal;
    };
    const char* unknown = "Edição do Windows não identificada. Política preservada.";
    const char* other = "Política não suportada nesta edição. Revise a preferência nas Configurações do Windows.";
    // Support is decided for each row separately, not by one list of editions: Professional is
    // enough for third_party_suggestions but not for spotlight_features, which Enterprise gets. A
    // missing edition has its own text, so an unknown Windows is not reported as an unsupported
    // one.
    const std::vector<Case> table = {
        {std::nullopt, "third_party_suggestions", unknown},
        {"Core", "third_party_suggestions", other},
        {"Professional", "third_party_suggestions", ""},
        {"Professional", "spotlight_features", other},
        {"Enterprise", "spotlight_features", ""},
        {"EducationN", "spotlight_settings", ""},
        {"IoTEnterprise", "tailored_experiences", ""},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(std::string(c.row) + " on " + c.edition.value_or("no edition"));
        edition(c.edition);
        EXPECT_EQ(support(c.row), c.refusal);
    }
    // The input rows need only Windows 10 or 11; off it nothing is offered.
    EXPECT_EQ(support("mouse_trails"), "");
    // Version 6.3 with build 9600 is Windows 8.1. Both fields are changed together so that the
    // machine describes one consistent system. The checks that follow show that aus::read applies
    // the same Windows gate as check_support.
    sim().update_state([](Json& s) {
        s["windows"]["kernel_file_version"] = "6.3.9600.20000";
        s["windows"]["current_build"] = "9600";
        return true;
    });
    EXPECT_EQ(support("mouse_trails"), "Disponível somente no Windows 10/11.");
    EXPECT_EQ(refusal([&] { read("chrome_autoplay"); }), "Disponível somente no Windows 10/11.");
}

// The steps build on each other: each write starts from the registry state left by the one before,
// so moving a step changes what the next one finds.
TEST_F(AdditionalSettings, PolicyWritesCreateRemoveAndRefuseAChangedValue) {
    const aus::Policy& row = *aus::policy("edge_startup_boost");
    drop(Hive::hkcu, aus::EDGE);
    // Null where nothing exists succeeds and creates no key.
    EXPECT_EQ(write(row.name, nullptr), "");
    EXPECT_EQ(sim().registry().key_exists(Hive::hkcu, RegView::key64, aus::EDGE), RegStatus::key_missing);
    EXPECT_EQ(write(row.name, 0), "");
    EXPECT_TRUE(user(row).value == RegValue::dword(0));
    EXPECT_EQ(read(row.name), 0);
    EXPECT_EQ(write(row.name, nullptr), "");
    // The status is value_missing and not key_missing: removing the policy deletes the value and
    // leaves the key that the earlier write created.
    EXPECT_EQ(user(row).status, RegStatus::value_missing);
    // Someone set 1 since the analysis: the target is not written over it, but restoring is.
    put(Hive::hkcu, RegView::key64, row.path, row.value, RegValue::dword(1));
    EXPECT_EQ(write(row.name, 0), "A política local mudou antes da escrita; preservada. Analise novamente.");
    EXPECT_TRUE(user(row).value == RegValue::dword(1));
    // 0.0 equals 0 when compared as a number, so membership in the list does not settle it and the
    // JSON type matters too. The stored value is still 1 here, which means a bad argument is
    // refused before the changed value is noticed.
    for (const Json& bad : {Json(2), Json("0"), Json(true), Json(0.0)}) {
        EXPECT_EQ(write(row.name, bad), "Valor de política não permitido.") << bad.dump();
    }
    // The savings level needs the memory saver first.
    EXPECT_EQ(write("chrome_memory_savings", 1),
              "Ative a economia de memória do Chrome antes de escolher o nível. Nada foi alterado.");
    EXPECT_EQ(write("chrome_memory_saver", 1), "");
    EXPECT_EQ(write("chrome_memory_savings", 1), "");
    EXPECT_EQ(write("chrome_memory_savings", nullptr), "") << "removing the level needs nothing";
    // Another refusal carries its Windows code.
    arm("fail_write", std::string("registry:HKCU\\") + row.path + "\\" + row.value);
    // Code 5 is access denied, the same failure that sends a Chrome row to the elevated script.
    // The stored 1 did not stop this removal, which got as far as the registry write.
    EXPECT_EQ(write(row.name, nullptr), "Política não confirmada (código Windows 5). Confira Restauração.");
    EXPECT_EQ(elevated_, 0) << "only Chrome rows have an elevated retry";
}

TEST_F(AdditionalSettings, AChromeWriteRefusedWithAccessDeniedIsRetriedOnceElevated) {
    const aus::Policy& saver = *aus::policy("chrome_memory_saver");
    drop(Hive::hkcu, aus::CHROME);
    // The fault is armed for one failure: it hits the direct write, and the retry through the
    // script can then succeed.
    arm("fail_write", std::string("registry:HKCU\\") + saver.path + "\\" + saver.value);
    EXPECT_EQ(write(saver.name, 1), "");
    EXPECT_EQ(elevated_, 1);
    EXPECT_TRUE(user(saver).value == RegValue::dword(1)) << "read back in the user's own hive";

    // A Chrome row the fallback does not know is refused there and stays as it was.
    const aus::Policy& cast = *aus::policy("chrome_cast");
    arm("fail_write", std::string("registry:HKCU\\") + cast.path + "\\" + cast.value);
    // The count stays at 1 after this call, so the row is turned down before the script is
    // started, not by the script itself.
    EXPECT_EQ(write(cast.name, 0), "Política não autorizada.");
    EXPECT_EQ(user(cast).status, RegStatus::value_missing);
    EXPECT_EQ(elevated_, 1);
}

TEST_F(AdditionalSettings, AccessibilityShortcutsChangeOnlyTheirShortcutBit) {
    auto& parameters = sim().system_parameters();
    // Gives the three shortcuts one shape. Both functions work on the system parameters directly,
    // so flags are placed and inspected without passing through the code under test.
    struct Case {
        const char* row;
        std::function<void(std::uint32_t)> place;
        std::function<std::uint32_t()> flags;
    };
    const std::vector<Case> table = {
        {"sticky_hotkey", [&](std::uint32_t f) { ASSERT_TRUE(parameters.set_keys_flags(spi::SETSTICKYKEYS, f)); },
         [&] { return *parameters.get_keys_flags(spi::GETSTICKYKEYS); }},
        {"toggle_hotkey", [&](std::uint32_t f) { ASSERT_TRUE(parameters.set_keys_flags(spi::SETTOGGLEKEYS, f)); },
         [&] { return *parameters.get_keys_flags(spi::GETTOGGLEKEYS); }},
        {"filter_hotkey",
         [&](std::uint32_t f) { ASSERT_TRUE(parameters.set_filter_keys({f, 1000, 900, 500, 30})); },
         [&] { return parameters.get_filter_keys()->flags; }},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.row);
        // 0x1FE has the availability bit 0x2 and the shortcut bit 0x4 set. Writing 0 clears 0x4
        // alone and gives 0x1FA; writing 1 puts it back. 0x1FC, used further down, lacks 0x2 but
        // still has 0x4, so the refusal there depends on availability and not on the shortcut's
        // state.
        c.place(0x1FE);
        EXPECT_EQ(read(c.row), 1);
        EXPECT_EQ(write(c.row, 0), "");
        EXPECT_EQ(c.flags(), 0x1FAu) << "every other flag is kept";
        EXPECT_EQ(read(c.row), 0);
        EXPECT_EQ(write(c.row, 1), "");
        EXPECT_EQ(c.flags(), 0x1FEu);
        // Not available: unreadable and never written.
        c.place(0x1FC);
        EXPECT_EQ(refusal([&] { read(c.row); }), "Atalho de acessibilidade não disponível para leitura.");
        EXPECT_EQ(write(c.row, 0), "Atalho de acessibilidade não disponível para leitura.");
        EXPECT_EQ(c.flags(), 0x1FCu);
    }
    EXPECT_EQ(parameters.get_filter_keys(), (platform::FilterKeys{0x1FC, 1000, 900, 500, 30}))
        << "the filter times are left as they were";
    // The loop left these flags at 0x1FC, which would be refused as not available before any
    // write. Restoring 0x1FE lets the call reach the armed write failure.
    ASSERT_TRUE(parameters.set_keys_flags(spi::SETSTICKYKEYS, 0x1FE));
    arm("fail_write", "system_parameters:SPI_SETSTICKYKEYS");
    EXPECT_EQ(write("sticky_hotkey", 0), "O Windows não confirmou a preferência. Confira Restauração.");
}

TEST_F(AdditionalSettings, MouseAndKeyboardNumbersStayWithinTheirRanges) {
    auto& parameters = sim().system_parameters();
    ASSERT_TRUE(parameters.set_mouse({6, 10, 1}));
    EXPECT_EQ(read("mouse_acceleration"), 1);
    EXPECT_EQ(write("mouse_acceleration", 0), "");
    EXPECT_EQ(parameters.get_mouse(), (platform::MouseParameters{6, 10, 0})) << "the thresholds are kept";
    // A stored 3 is not recognised, and the write refuses as well as the read: the current state
    // has to be understood before it may be replaced.
    ASSERT_TRUE(parameters.set_mouse({6, 10, 3}));
    EXPECT_EQ(refusal([&] { read("mouse_acceleration"); }), "Aceleração do mouse não reconhecida.");
    EXPECT_EQ(write("mouse_acceleration", 0), "Aceleração do mouse não reconhecida.");

    // Two different limits are tested: out_of_range is a value already stored in Windows, refused
    // is a value the caller asks for. They are separate fields because the caller's may be
    // negative, as with -1 for the repeat delay, which an unsigned field cannot hold.
    struct Case {
        const char* row;
        std::uint32_t get;
        std::uint32_t out_of_range;
        Json refused;
        Json accepted;
    };
    const std::vector<Case> table = {
        {"mouse_trails", spi::GETMOUSETRAILS, 257, 257, 0},
        {"keyboard_repeat_delay", spi::GETKEYBOARDDELAY, 4, -1, 0},
        {"keyboard_repeat_speed", spi::GETKEYBOARDSPEED, 32, 32, 31},
        {"mouse_pointer_speed", spi::GETMOUSESPEED, 0, 0, 10},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(write(c.row, c.refused), "Valor de entrada não permitido.");
        EXPECT_EQ(write(c.row, c.accepted), "");
        EXPECT_EQ(read(c.row), c.accepted);
        // Places the value straight into the simulated machine, since aus::write would refuse it.
        // Even a valid request is then turned down: with a stored pointer speed of 0, asking for
        // 10 leaves the 0 in place.
        platform::sim::set_system_parameter(sim(), c.get, c.out_of_range);
        EXPECT_EQ(refusal([&] { read(c.row); }), "Preferência de entrada não reconhecida; preservada.");
        EXPECT_EQ(write(c.row, c.accepted), "Preferência de entrada não reconhecida; preservada.");
        EXPECT_EQ(platform::sim::system_parameter(sim(), c.get), c.out_of_range) << "nothing was written";
    }
    // An unknown name gets the same refusal from both calls, so a mistyped row cannot pass for an
    // empty setting or a successful write.
    EXPECT_EQ(refusal([&] { read("no_such_row"); }), "Ajuste não permitido.");
    EXPECT_EQ(write("no_such_row", 0), "Ajuste não permitido.");
}

}  // namespace
}  // namespace velqora::testing
