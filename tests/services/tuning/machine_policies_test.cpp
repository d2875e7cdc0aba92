// Machine policies: the tables, the support check on the images and their edges, the read, the
// compare-and-set helper and the elevated write on the simulated machine.
#include "velqora/services/tuning/machine_policies.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "shell_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/services/tuning/policy_catalog.hpp"
#include "velqora/services/tuning/privacy_controls.hpp"

namespace velqora::testing {
namespace {

namespace mp = services::machine_policies;
namespace pc = services::policy_catalog;
using platform::Hive;
using platform::RegStatus;
using platform::RegValue;
using platform::RegView;

// The key where windows() stores EditionID and UBR, always in the 64-bit view. The kernel file
// version is kept apart from it, in the simulated machine's state.
constexpr const char* CURRENT_VERSION = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* DEFINITIONS = "C:\\Windows\\PolicyDefinitions";
// The sentences from here on are compared whole with the text of the error, so a changed word or
// full stop on either side fails a test. They also tell the checks apart: which sentence comes
// back shows which check refused.
constexpr const char* NOT_CONFIRMED =
    "Contrato desta política não confirmado na instalação do Windows. Configuração preservada.";
constexpr const char* MANAGED = "Vínculo administrativo detectado (domínio, Entra ou MDM). Política preservada.";
constexpr const char* NEEDS_PRO = "Esta política exige edição Pro/Enterprise/Education compatível.";
constexpr const char* CONTENT_ENTERPRISE =
    "Esta política exige Windows Enterprise/Education compatível; não será forçada no Home/Pro.";
constexpr const char* NEEDS_ENTERPRISE = "Esta política exige Enterprise/Education compatível.";
constexpr const char* CLASSIC_ONLY = "Esta preferência clássica não se aplica a esta versão.";
constexpr const char* DIAGNOSTIC_DUPLICATE =
    "Esta edição usa a opção específica de diagnóstico desligado; evita políticas duplicadas.";
constexpr const char* NOTEPAD = "Bloco de Notas 11.2503.16.0 ou superior não confirmado; IA preservada.";
constexpr const char* BACKGROUND = "A política de apps em segundo plano não foi confirmada nesta instalação do Windows.";
constexpr const char* FEEDS = "Recurso Notícias e interesses não confirmado nesta instalação do Windows 10.";
constexpr const char* HIGHLIGHTS =
    "Atualização necessária para os destaques da pesquisa não confirmada. Configuração preservada.";
constexpr const char* RECALL_UPDATE = "Recall exige Windows 11 24H2 atualizado e política local confirmada.";
constexpr const char* RECALL_CONSENT =
    "Confirme separadamente que desligar Recall apaga suas capturas anteriores. Elas não serão recuperadas na "
    "restauração.";
constexpr const char* HELPER_FAILED = "Política não confirmada; autorização cancelada, conflito ou bloqueio do Windows.";
constexpr const char* UNRECOGNISED = "Política existente não reconhecida. Preservada.";

// Turns the outcome of a call into a string that a table can hold: the message of an
// AdjustmentError, or the empty string when the body returns. Other exception types are not caught
// here and fail the test that called it.
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return {};
}

// Opened in binary so that line endings are compared byte for byte with the generated script. A
// fixture that cannot be opened gives an empty string, which shows up as a mismatch in the caller
// and not as an error here.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/scripts/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A template that declares one machine policy with the values 0 to 2 of an enumeration.
std::string template_for(const std::string& policy, const std::string& key, const std::string& value,
                         const std::string& cls = "Machine", const std::string& before = {}) {
    // `before` lands ahead of the XML declaration. The support table uses it to add a document
    // type, or a comment long enough to pass the size limit, while the policy declaration itself
    // stays well matched.
    return before +
           "<?xml version=\"1.0\" encoding=\"utf-8\"?><policyDefinitions><policies><policy name=\"" + policy +
           "\" class=\"" + cls + "\" key=\"" + key + "\"><elements><enum id=\"e\" valueName=\"" + value +
           "\"><item displayName=\"a\"><value><decimal value=\"0\"/></value></item><item displayName=\"b\"><value>"
           "<decimal value=\"1\"/></value></item><item displayName=\"c\"><value><decimal value=\"2\"/></value></item>"
           "</enum></elements></policy></policies></policyDefinitions>";
}

// A simulated machine that each test bends into the Windows it needs. The arranging helpers and
// sim() are public because the support table's lambdas are not members and reach the machine only
// through a PolicyMachine reference.
class PolicyMachine : public ShellMachine {
public:
    using ShellMachine::sim;

protected:
    void TearDown() override {
        // The Recall cases record a consent through privacy_controls. clear() takes no machine, so
        // that consent is not part of the simulated state and has to be dropped here, or a later
        // case could start with it.
        services::privacy_controls::clear();
        ShellMachine::TearDown();
    }

public:
    void write_file(const std::string& windows_path, const std::string& text) {
        // Tests name files by their Windows path and the simulator maps that to a file on the
        // host. The parent folders are created first because opening a stream does not create
        // them; an existing file of the same name is replaced.
        const std::string host = sim().host_path(windows_path);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::ofstream(host, std::ios::binary | std::ios::trunc) << text;
    }
    void write_template(const std::string& admx, const std::string& text) {
        write_file(std::string(DEFINITIONS) + "\\" + admx, text);
    }
    // The running Windows: its build (the kernel library's), its EditionID and its update revision.
    void windows(std::int64_t build, const std::string& edition, std::uint32_t ubr) {
        // The revision goes to two places, the kernel version and the UBR value, and both get the
        // same number so that the machine does not contradict itself. windows(26100,
        // "Professional", 4000) gives the kernel version 10.0.26100.4000 and a UBR of 4000.
        sim().update_state([&](Json& state) {
            state["windows"]["kernel_file_version"] = "10.0." + std::to_string(build) + "." + std::to_string(ubr);
            return true;
        });
        auto& reg = sim().registry();
        // A failed ASSERT in a void helper returns from the helper only. The test that called it
        // goes on, already marked as failed, so its later messages may be consequences of this
        // one.
        ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, CURRENT_VERSION, "EditionID", RegValue::sz(edition)), RegStatus::ok);
        ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, CURRENT_VERSION, "UBR", RegValue::dword(ubr)), RegStatus::ok);
    }
    // Replaces the whole list of installed applications, so anything the image had there is gone.
    // An empty array leaves a machine without Notepad; two versions give two packages of the same
    // name.
    void notepad_versions(const Json& versions) {
        sim().update_state([&](Json& state) {
            state["windows_applications"] = Json::array();
            for (const Json& v : versions) {
                state["windows_applications"].push_back({{"name", "Microsoft.WindowsNotepad"}, {"version", v}});
            }
            return true;
        });
    }

protected:
    // `applying` tells the check whether the policy is about to be set or put back. It matters for
    // Recall, where setting needs a consent and restoring does not.
    std::string support(const std::string& name, bool applying = true) {
        return refusal([&] { mp::support(sim(), name, applying); });
    }
    // Reads the registry directly and not through mp::read, so a test can also see values that
    // mp::read refuses. The type survives: a DWORD 0 gives the number 0 and a REG_SZ "0" gives the
    // string. Every failed read gives null, not just an absent value, and the name must be a known
    // row because the pointer is not checked.
    Json reg_value(const std::string& name) {
        const mp::Policy* row = mp::policy(name);
        const auto r = sim().registry().get(Hive::hklm, RegView::key64, row->path, row->value);
        if (!r.ok()) return Json();
        return r.value.type == platform::RegType::dword ? Json(r.value.number) : Json(r.value.text);
    }
    // Counts the compare-and-set helpers this machine carries out; `before` runs first.
    void count_helpers(std::function<void()> before = {}) {
        // The wrapper takes the place of the script registered under this name. It calls the
        // built-in one directly and not whatever was registered before, so calling count_helpers
        // twice does not nest the wrappers or count one run twice. The real compare-and-set still
        // happens after `before`, on whatever state `before` left.
        sim().add_script(mp::SCRIPT_NAME, [this, before](platform::sim::SimContext& context,
                                                          const platform::ScriptRequest& request) {
            ++helpers_;
            if (before) before();
            return (*platform::sim::builtin_scripts().find(mp::SCRIPT_NAME))(context, request);
        });
    }
    // count_helpers does not set this back to zero, so a test that installs a second counter has
    // to do it itself.
    int helpers_ = 0;
};

// ------------------------------------------------------------------ tables

TEST(MachinePolicyTables, FifteenOwnRowsThenTheCatalogueWithTheCommonEnding) {
    // The two tables run in step: entry i of one describes entry i of the other. With 15 own rows,
    // the remaining 66 of the 81 follow the catalogue's order, so index 15 is catalogue entry 0
    // and index 80 is entry 65. Adding a row means changing both counts and, for an own row, the
    // list below.
    const auto& policies = mp::POLICIES();
    const auto& specs = mp::SPECS();
    ASSERT_EQ(policies.size(), 81u);
    ASSERT_EQ(specs.size(), 81u);
    const std::vector<std::string> own = {"consumer_features", "windows_tips", "cloud_optimized_content",
                                          "consumer_account_content", "advertising_id", "windows_background_apps",
                                          "news_interests", "clipboard_history", "clipboard_sync", "widgets_policy",
                                          "search_highlights", "game_dvr_policy", "delivery_bandwidth", "delivery_peers",
                                          "app_archiving"};
    for (std::size_t i = 0; i < policies.size(); ++i) {
        const mp::Policy& p = policies[i];
        const Json& row = specs[i].row;
        SCOPED_TRACE(p.name);
        EXPECT_EQ(specs[i].name, p.name);
        if (i < own.size()) {
            EXPECT_EQ(p.name, own[i]);
            EXPECT_EQ(row["category"], "Políticas opcionais — administrador");
        } else {
            const pc::Field& f = pc::FIELDS()[i - own.size()];
            EXPECT_EQ(p.name, f.name);
            EXPECT_EQ(row["category"], pc::SPECS()[i - own.size()].row["category"]);
            EXPECT_EQ(row["description"], f.description + mp::COMMON_ENDING);
        }
        // For the own rows this is the only check of the ending, as their descriptions are not
        // compared in full. A description shorter than the ending makes the subtraction wrap
        // round, and substr then throws, which also fails the test.
        const std::string description = row["description"];
        EXPECT_EQ(description.substr(description.size() - std::string(mp::COMMON_ENDING).size()), mp::COMMON_ENDING);
        EXPECT_EQ(row["target"], p.target);
        EXPECT_EQ(row["values"], p.values);
        for (const char* flag : {"optional", "policy", "requires_admin", "manual_only"}) EXPECT_EQ(row[flag], true);
    }
    struct Values {
        const char* name;
        Json values;
    };
    // Null stands for an absent value and comes first in each list. The numbers need not be
    // contiguous: delivery_peers jumps from 3 to 99, so a check by range would not do.
    const std::vector<Values> values = {
        {"windows_background_apps", Json::array({nullptr, 0, 1, 2})},
        {"delivery_peers", Json::array({nullptr, 0, 1, 2, 3, 99, 100})},
        {"app_archiving", Json::array({nullptr, 0, 1, 65535})},
        {"clipboard_sync", Json::array({nullptr, 0, 1})},
    };
    for (const Values& v : values) EXPECT_EQ(mp::policy(v.name)->values, v.values) << v.name;
    // Too long to spell out. The count fits null plus the whole numbers 0 to 100, and the
    // transition table further down shows 20 and 50 inside the list and 101 outside it.
    EXPECT_EQ(mp::policy("delivery_bandwidth")->values.size(), 102u);
    EXPECT_EQ(mp::policy("news_interests")->only, "Windows 10");
    EXPECT_EQ(mp::policy("game_dvr_policy")->path, "Software\\Policies\\Microsoft\\Windows\\GameDVR");
}

// ------------------------------------------------------------------ support

struct SupportCase {
    // Becomes the test's name once the generator has replaced its punctuation, so it must still
    // differ from the other cases after that.
    const char* what;
    const char* image;
    const char* row;
    // Runs after the image is loaded and before the check. An empty function leaves the image as
    // it is.
    std::function<void(PolicyMachine&)> arrange;
    std::string refused;  // empty: supported
    // False asks the question for a restore. It stands last so that most cases can leave it out.
    bool applying = true;
};

class SupportTable : public PolicyMachine, public ::testing::WithParamInterface<SupportCase> {
protected:
    // Lets each case choose its own image. GetParam() is valid only inside a parameterised test,
    // so this fixture cannot serve a plain TEST_F.
    std::string image() const override { return GetParam().image; }
};

TEST_P(SupportTable, FirstFailedCheckGivesItsSentence) {
    const SupportCase& c = GetParam();
    if (c.arrange) c.arrange(*this);
    // One comparison covers both outcomes, since a supported policy gives the empty string. As
    // only one sentence can come back, a case that breaks several rules also pins the order of the
    // checks.
    EXPECT_EQ(support(c.row, c.applying), c.refused);
}

// The lambda is stored in the table and runs long after this call has returned, so build and
// revision are captured by value. A reference would point at parameters that no longer exist.
const auto windows10_pro = [](std::int64_t build, std::uint32_t ubr) {
    return [=](PolicyMachine& m) { m.windows(build, "Professional", ubr); };
};
// Sets everything Recall needs except the revision under test and the consent, so only those two
// can decide the case. Without the template, a refusal could come from the missing policy
// declaration.
const auto recall_build = [](std::uint32_t ubr) {
    return [=](PolicyMachine& m) {
        m.windows(26100, "Professional", ubr);
        m.write_template("WindowsCopilot.admx", template_for("DisableAIDataAnalysis",
                                                             "Software\\Policies\\Microsoft\\Windows\\WindowsAI",
                                                             "DisableAIDataAnalysis"));
    };
};
// Writes a matching template along with the versions, so the cases built on it turn on the version
// alone. The case for a missing template calls notepad_versions directly for that reason.
const auto notepad = [](Json versions) {
    return [=](PolicyMachine& m) {
        m.write_template("WindowsNotepad.admx",
                         template_for("DisableAIFeaturesInNotepad", "Software\\Policies\\WindowsNotepad", "DisableAIFeatures"));
        m.notepad_versions(versions);
    };
};
// Replaces the whole AppPrivacy.admx. The cases differ from an accepted template in a single
// respect (document type, size or class), and the one for both classes shows that this template is
// otherwise accepted.
const auto app_privacy = [](std::string text) { return [=](PolicyMachine& m) { m.write_template("AppPrivacy.admx", text); }; };
constexpr const char* APP = "Software\\Policies\\Microsoft\\Windows\\AppPrivacy";

// Limits come in pairs, one step apart: on 19044 revision 1619 is refused and 1620 passes; on
// 26100 Recall is refused at 3914 and passes that check at 3915. Notepad 11.2503.16.0 passes while
// the three-part 11.2503.16 does not. Some cases fix the order: a managed Enterprise machine gives
// the management sentence, and a content policy on Home asks for Enterprise, not for Pro.
INSTANTIATE_TEST_SUITE_P(
    Images, SupportTable,
    ::testing::Values(
        SupportCase{"unknown row", "gaming-desktop", "no_such_policy", {}, "Política não permitida."},
        SupportCase{"Pro, unmanaged", "gaming-desktop", "advertising_id", {}, ""},
        SupportCase{"Pro: content policies need Enterprise", "gaming-desktop", "consumer_features", {}, CONTENT_ENTERPRISE},
        SupportCase{"Windows 10 row on Windows 11", "gaming-desktop", "news_interests", {}, "Disponível somente em Windows 10."},
        SupportCase{"catalogue row confirmed by the image's template", "gaming-desktop", "privacy_camera", {}, ""},
        SupportCase{"catalogue row without a template", "gaming-desktop", "privacy_contacts", {}, NOT_CONFIRMED},
        SupportCase{"enterprise-only catalogue row on Pro", "gaming-desktop", "search_web", {}, NEEDS_ENTERPRISE},
        SupportCase{"chat icon up to 22631", "gaming-desktop", "taskbar_chat", {}, ""},
        SupportCase{"chat icon on 26100", "gaming-desktop", "taskbar_chat",
                    [](PolicyMachine& m) { m.windows(26100, "Professional", 4000); }, CLASSIC_ONLY},
        SupportCase{"background apps on the image", "gaming-desktop", "windows_background_apps", {}, ""},
        SupportCase{"Home edition", "home-notebook", "advertising_id", {}, NEEDS_PRO},
        SupportCase{"Home: content policies", "home-notebook", "windows_tips", {}, CONTENT_ENTERPRISE},
        SupportCase{"managed Enterprise", "enterprise-workstation", "advertising_id", {}, MANAGED},
        SupportCase{"managed Enterprise, content policy", "enterprise-workstation", "consumer_features", {}, MANAGED},
        SupportCase{"required diagnostics on Education", "gaming-desktop", "diagnostic_required",
                    [](PolicyMachine& m) { m.windows(22631, "Education", 3880); }, DIAGNOSTIC_DUPLICATE},
        SupportCase{"IoT Enterprise counts as Enterprise", "gaming-desktop", "diagnostic_required",
                    [](PolicyMachine& m) { m.windows(22631, "IoTEnterprise", 3880); }, DIAGNOSTIC_DUPLICATE},
        SupportCase{"highlights on 19044 revision 1619", "gaming-desktop", "search_highlights", windows10_pro(19044, 1619),
                    HIGHLIGHTS},
        SupportCase{"highlights on 19044 revision 1620", "gaming-desktop", "search_highlights", windows10_pro(19044, 1620), ""},
        SupportCase{"highlights on 19045 need no revision", "gaming-desktop", "search_highlights", windows10_pro(19045, 100), ""},
        SupportCase{"highlights on 22000 revision 1760", "gaming-desktop", "search_highlights",
                    [](PolicyMachine& m) { m.windows(22000, "Professional", 1760); }, HIGHLIGHTS},
        SupportCase{"Notepad 11.2503.16.0", "gaming-desktop", "notepad_ai", notepad(Json::array({"11.2503.16.0"})), ""},
        SupportCase{"Notepad 11.2502.9.0", "gaming-desktop", "notepad_ai", notepad(Json::array({"11.2502.9.0"})), NOTEPAD},
        SupportCase{"Notepad 11.2503.16 is below", "gaming-desktop", "notepad_ai", notepad(Json::array({"11.2503.16"})),
                    NOTEPAD},
        SupportCase{"one of two Notepads is new enough", "gaming-desktop", "notepad_ai",
                    notepad(Json::array({"x.y", "11.2504.1.0"})), ""},
        SupportCase{"Notepad template missing", "gaming-desktop", "notepad_ai",
                    [](PolicyMachine& m) { m.notepad_versions(Json::array({"11.2507.26.0"})); }, NOT_CONFIRMED},
        SupportCase{"Notepad query answers no JSON", "gaming-desktop", "notepad_ai",
                    [](PolicyMachine& m) {
                        // The empty list still writes the template, so the refusal cannot come
                        // from a missing declaration. It has to come from the query's answer.
                        notepad(Json::array())(m);
                        m.sim().add_script(mp::NOTEPAD_SCRIPT_NAME, [](platform::sim::SimContext&, const platform::ScriptRequest&) {
                            platform::SpawnResult r;
                            // The query did start and did print something, but its output is an
                            // error text and not JSON. The expected sentence is the one for a
                            // version that is too old: an unreadable answer counts as not
                            // confirmed.
                            r.started = true;
                            r.out = "Get-AppxPackage : acesso negado\r\n";
                            return r;
                        });
                    },
                    NOTEPAD},
        SupportCase{"app privacy with a document type", "gaming-desktop", "windows_background_apps",
                    app_privacy(template_for("LetAppsRunInBackground", APP, "LetAppsRunInBackground", "Machine", "<!DOCTYPE p>")),
                    BACKGROUND},
        SupportCase{"app privacy above 1 MiB", "gaming-desktop", "windows_background_apps",
                    app_privacy(template_for("LetAppsRunInBackground", APP, "LetAppsRunInBackground", "Machine",
                                             "<!--" + std::string(1048576, ' ') + "-->")),
                    BACKGROUND},
        SupportCase{"app privacy for users only", "gaming-desktop", "windows_background_apps",
                    app_privacy(template_for("LetAppsRunInBackground", APP, "LetAppsRunInBackground", "User")), BACKGROUND},
        SupportCase{"app privacy for both classes", "gaming-desktop", "windows_background_apps",
                    app_privacy(template_for("LetAppsRunInBackground", APP, "LetAppsRunInBackground", "Both")), ""},
        SupportCase{"Recall on 26100 revision 3914", "gaming-desktop", "recall_snapshots", recall_build(3914), RECALL_UPDATE},
        SupportCase{"Recall on 26100 revision 3915 without consent", "gaming-desktop", "recall_snapshots",
                    recall_build(3915), RECALL_CONSENT},
        SupportCase{"Recall restored without consent", "gaming-desktop", "recall_snapshots", recall_build(3915), "", false},
        SupportCase{"Recall with consent", "gaming-desktop", "recall_snapshots",
                    [](PolicyMachine& m) {
                        recall_build(3915)(m);
                        services::privacy_controls::authorize_recall(m.sim(), Json(true));
                    },
                    ""},
        SupportCase{"Recall consent 301 s old", "gaming-desktop", "recall_snapshots",
                    [](PolicyMachine& m) {
                        recall_build(3915)(m);
                        services::privacy_controls::authorize_recall(m.sim(), Json(true));
                        // The clock moves after the consent is given, so the consent is 301
                        // seconds old at the check. The case before it gives the same consent
                        // without moving the clock and passes, which leaves age as the only
                        // difference.
                        m.sim().advance_clock(301);
                    },
                    RECALL_CONSENT},
        SupportCase{"Recall consent given as 1", "gaming-desktop", "recall_snapshots",
                    [](PolicyMachine& m) {
                        recall_build(3915)(m);
                        // Consent has to be the JSON boolean true; the number 1 throws.
                        // EXPECT_THROW lets the case go on, and the support check then shows that
                        // the rejected call left no consent behind.
                        EXPECT_THROW(services::privacy_controls::authorize_recall(m.sim(), Json(1)), AdjustmentError);
                    },
                    RECALL_CONSENT}),
    [](const ::testing::TestParamInfo<SupportCase>& info) {
        std::string name;
        // GoogleTest takes only letters, digits and underscores here, so "Notepad 11.2503.16.0"
        // becomes Notepad_11_2503_16_0. The cast is needed because isalnum is undefined for a
        // negative char.
        for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST_F(PolicyMachine, NewsAndInterestsLooksInTheSystemsWindowsFolderNeverInSystemRoot) {
    // The row exists only for Windows 10, so the gaming-desktop image's Windows 11 would be
    // refused before any template is looked for.
    windows(19045, "Professional", 4651);
    // A folder an unelevated user could plant and point SystemRoot at.
    write_file("C:\\Users\\Lucas\\Planted\\PolicyDefinitions\\Feeds.admx", template_for("EnableFeeds", "x", "EnableFeeds"));
    sim().set_environment_variable("SystemRoot", "C:\\Users\\Lucas\\Planted");
    // The only Feeds.admx at this point is the planted one. Following SystemRoot would find it and
    // give the empty string.
    EXPECT_EQ(support("news_interests"), FEEDS);
    write_template("Feeds.admx", template_for("EnableFeeds", "x", "EnableFeeds"));
    // The opposite direction: the genuine template is now in place and SystemRoot leads to a
    // folder without one. The policy stays supported, and also below with the variable unset, so
    // the variable has no say either way.
    sim().set_environment_variable("SystemRoot", "C:\\Users\\Lucas\\Empty");
    EXPECT_EQ(support("news_interests"), "");
    sim().set_environment_variable("SystemRoot", std::nullopt);
    EXPECT_EQ(support("news_interests"), "");
}

// ------------------------------------------------------------------ read

TEST_F(PolicyMachine, ReadGivesAbsentOrARecognisedNumberOnly) {
    auto& reg = sim().registry();
    const mp::Policy& row = *mp::policy("clipboard_history");
    EXPECT_EQ(mp::read(sim(), "clipboard_history"), Json());  // no key
    ASSERT_EQ(reg.create_key(Hive::hklm, RegView::key64, row.path), RegStatus::ok);
    EXPECT_EQ(mp::read(sim(), "clipboard_history"), Json());  // key without the value
    struct Case {
        RegValue stored;
        Json read;  // a string: the refusal
    };
    // The entries after the first two each miss in one way: 3 has the right type but is not in the
    // row's list, "0" has the right text but is a REG_SZ, and the QWORD has the right number in
    // the wrong type. Nothing is cleared in between because each set replaces both type and data.
    const std::vector<Case> cases = {
        {RegValue::dword(0), 0},
        {RegValue::dword(1), 1},
        {RegValue::dword(3), UNRECOGNISED},
        {RegValue::sz("0"), UNRECOGNISED},
        {RegValue::qword(0), UNRECOGNISED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read.dump());
        ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, row.path, row.value, c.stored), RegStatus::ok);
        Json got;
        try {
            got = mp::read(sim(), "clipboard_history");
        } catch (const AdjustmentError& e) {
            // The refusal goes into the same variable as a read value, so the comparison below
            // handles both. A number can never equal a sentence, so the two outcomes cannot be
            // confused.
            got = e.what();
        }
        EXPECT_EQ(got, c.read);
    }
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, mp::policy("delivery_peers")->path, "DODownloadMode", RegValue::dword(99)),
              RegStatus::ok);
    EXPECT_EQ(mp::read(sim(), "delivery_peers"), 99);  // another recognised value can be read
    // A denied read must not pass for an absent value. Absent is the state from which a write may
    // start, so the confusion would let a value be overwritten that nobody had seen.
    sim().set_registry_access(Hive::hklm, row.path, "read_denied");
    EXPECT_EQ(refusal([&] { mp::read(sim(), "clipboard_history"); }), "Leitura de política não confirmada.");
    EXPECT_EQ(refusal([&] { mp::read(sim(), "nothing"); }), "Política disponível somente no Windows compatível.");
}

// ------------------------------------------------------------------ the script

TEST(MachinePolicyScript, PinnedTextWithTheManagedMachinePreludeAndTheDataInOneLiteral) {
    const platform::ScriptRequest request = mp::script_for("game_dvr_policy", Json(), Json(0));
    EXPECT_EQ(request.name, mp::SCRIPT_NAME);
    // The fixture is the complete text, data literal included, so it belongs to this exact row
    // going from absent to 0. A change to the shared prelude, the opening, the body or this row's
    // data needs a new fixture.
    EXPECT_EQ(request.text, fixture("machine_policies.compare_and_set.ps1"));
    EXPECT_EQ(request.data, (Json{{"path", "Software\\Policies\\Microsoft\\Windows\\GameDVR"},
                                  {"value", "AllowGameDVR"},
                                  {"expected", nullptr},
                                  {"target", 0}}));
    const std::string after_shared = request.text.substr(platform::SCRIPT_PRELUDE.size());
    EXPECT_EQ(request.text.substr(0, platform::SCRIPT_PRELUDE.size()), platform::SCRIPT_PRELUDE);
    EXPECT_EQ(after_shared.substr(0, mp::OPENING.size()), mp::OPENING);
    const std::size_t marker = request.text.find(mp::BODY_MARKER);
    ASSERT_NE(marker, std::string::npos);
    // The marker must occur once, because the text is cut at its first occurrence below to
    // separate prelude and body.
    EXPECT_EQ(request.text.find(mp::BODY_MARKER, marker + 1), std::string::npos);
    // Nothing of the row is spliced into the text: it is all in the literal.
    EXPECT_EQ(request.text.find("GameDVR"), std::string::npos);
    // Together with the check above, this shows that the literal carries the data in an encoded
    // form: written plainly, the path would put GameDVR into the text.
    EXPECT_NE(request.text.find(platform::data_literal(request.data)), std::string::npos);

    // The prelude other writers take is this text before the marker, with their own data.
    const std::string prelude = mp::managed_machine_prelude();
    EXPECT_EQ(prelude.substr(0, mp::OPENING.size()), mp::OPENING);
    EXPECT_EQ(prelude.find(mp::BODY_MARKER), std::string::npos);
    // Joins the prelude to everything from the marker on and has the script built again with the
    // same data. Getting the identical text proves that the prelude handed to other writers is the
    // one this script uses.
    const platform::ScriptRequest rebuilt =
        platform::script_request(mp::SCRIPT_NAME, prelude + request.text.substr(marker), request.data);
    EXPECT_EQ(rebuilt.text, request.text);

    const platform::ScriptRequest query = mp::notepad_query();
    EXPECT_EQ(query.text, fixture("machine_policies.notepad_version.ps1"));
    EXPECT_EQ(query.timeout_seconds, 8.0);
    EXPECT_TRUE(query.data.is_null());
}

TEST(MachinePolicyScript, OnlyAbsentToTargetAndBackIsEverBuilt) {
    struct Case {
        const char* row;
        Json expected;
        Json target;
        const char* refused;
    };
    // Two layers refuse here. First each side must be in the row's list with the right type: 101
    // is outside, and 20.0 is refused although JSON comparison calls it equal to 20. Then each
    // side must be either absent or the row's target, which is 20 for this row: 50 is a listed
    // value, yet neither writing nor removing it is a permitted step.
    const std::vector<Case> cases = {
        {"delivery_bandwidth", nullptr, 20, ""},
        {"delivery_bandwidth", 20, nullptr, ""},
        {"delivery_bandwidth", 20, 20, ""},
        {"delivery_bandwidth", 50, nullptr, "Transição de política não autorizada."},
        {"delivery_bandwidth", nullptr, 50, "Transição de política não autorizada."},
        {"delivery_bandwidth", nullptr, 101, "Valor não permitido."},
        {"delivery_bandwidth", "20", nullptr, "Valor não permitido."},
        {"delivery_bandwidth", true, nullptr, "Valor não permitido."},
        {"delivery_bandwidth", 20.0, nullptr, "Valor não permitido."},
        {"clipboard_history", 1, nullptr, "Transição de política não autorizada."},
        {"nothing", nullptr, 0, "Política não permitida."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " " + c.expected.dump() + " -> " + c.target.dump());
        EXPECT_EQ(refusal([&] { (void)mp::script_for(c.row, c.expected, c.target); }), c.refused);
    }
}

// ------------------------------------------------------------------ writes

class PolicyWrites : public PolicyMachine {
protected:
    void SetUp() override {
        PolicyMachine::SetUp();
        // The policies object is given the tracking by reference and both are given the machine,
        // so the order is machine, tracking, policies. TearDown releases them in reverse, before
        // the base class ends.
        tracking_ = std::make_unique<services::WriterTracking>(sim(), temp_.path() + "/data");
        policies_ = std::make_unique<mp::MachinePolicies>(sim(), sim().elevated_scripts(), *tracking_);
    }
    void TearDown() override {
        policies_.reset();
        tracking_.reset();
        PolicyMachine::TearDown();
    }
    std::string write(const std::string& name, const Json& target) {
        return refusal([&] { policies_->write(name, target); });
    }
    // Merges the given keys into the prompt's settings and leaves the others alone. A setting
    // therefore lasts until it is overwritten, which is why the refusal loop puts its keys back
    // after each case.
    void prompt(const Json& answer) {
        sim().update_state([&](Json& state) {
            for (const auto& [k, v] : answer.items()) state["elevation_prompt"][k] = v;
            return true;
        });
    }
    std::unique_ptr<services::WriterTracking> tracking_;
    std::unique_ptr<mp::MachinePolicies> policies_;
};

TEST_F(PolicyWrites, AppliesAndRestoresThroughOneHelperEach) {
    count_helpers();
    EXPECT_EQ(write("delivery_bandwidth", 20), "");
    EXPECT_EQ(reg_value("delivery_bandwidth"), 20);
    EXPECT_EQ(helpers_, 1);
    EXPECT_EQ(write("delivery_bandwidth", 20), "");  // already there: nothing starts, no prompt
    EXPECT_EQ(helpers_, 1);
    EXPECT_EQ(write("delivery_bandwidth", nullptr), "");
    EXPECT_EQ(reg_value("delivery_bandwidth"), Json());
    EXPECT_EQ(helpers_, 2);
    // 50 is a listed value but not the row's target, so the write is refused before a helper
    // starts and the count stays at 2.
    EXPECT_EQ(write("delivery_bandwidth", 50), "Transição de política não autorizada.");
    EXPECT_EQ(helpers_, 2);
}

TEST_F(PolicyWrites, RefusalsLeaveTheValueAsItWas) {
    const mp::Policy& row = *mp::policy("clipboard_sync");
    auto& reg = sim().registry();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Json stored;    // what the value is before the write (null: absent)
        std::string refused;
    };
    const std::vector<Case> cases = {
        {"consent refused", [&] { prompt({{"consent", "refuse"}}); }, nullptr,
         "Preparação cancelada ou não iniciada pelo Windows."},
        {"domain-joined between the support check and the helper",
         [&] {
             // The join happens inside the helper's run, when the support check has already passed
             // on an unmanaged machine. Only the script's own check for a managed machine can
             // still catch it, so the sentence is the helper's and not MANAGED.
             count_helpers([&] {
                 sim().update_state([](Json& state) {
                     state["windows"]["domain_joined"] = true;
                     return true;
                 });
             });
         },
         nullptr, HELPER_FAILED},
        {"the helper ends well without writing", [&] { prompt({{"exit_code", 0}}); }, nullptr,
         "Valor da política não confirmado. Confira Restauração."},
        {"a REG_SZ value under the row's name", [] {}, "0", UNRECOGNISED},
        {"a foreign policy value", [] {}, 1, "Transição de política não autorizada."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts without faults and without the value. The result of the removal is
        // ignored because the value may well be absent already.
        sim().clear_faults();
        (void)reg.remove_value(Hive::hklm, RegView::key64, row.path, row.value);
        // The JSON type of `stored` picks the registry type: a string becomes a REG_SZ, a number a
        // DWORD, and null leaves the value absent. reg_value reads it back the same way, so one
        // field serves as both the starting state and the expected end.
        if (c.stored.is_string()) {
            ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, row.path, row.value, RegValue::sz(c.stored.get<std::string>())),
                      RegStatus::ok);
        } else if (!c.stored.is_null()) {
            ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, row.path, row.value, RegValue::dword(c.stored.get<std::uint32_t>())),
                      RegStatus::ok);
        }
        c.arrange();
        EXPECT_EQ(write("clipboard_sync", 0), c.refused);
        // The sentence alone is not enough. This shows that the refusal came without any change to
        // the value, its type included.
        EXPECT_EQ(reg_value("clipboard_sync"), c.stored);
        // The next case must not inherit this one's prompt, domain state or script. Without the
        // re-registration below, the wrapper that joins the domain would run again in every later
        // helper.
        prompt({{"consent", "accept"}, {"exit_code", nullptr}});
        sim().update_state([](Json& state) {
            state["windows"]["domain_joined"] = false;
            return true;
        });
        sim().add_script(mp::SCRIPT_NAME, *platform::sim::builtin_scripts().find(mp::SCRIPT_NAME));
    }
    // Once the machine reads as managed, the support check refuses before any prompt.
    count_helpers();
    // The domain case has already raised the counter through its own wrapper, and installing a new
    // one keeps the old count.
    helpers_ = 0;
    sim().update_state([](Json& state) {
        state["windows"]["domain_joined"] = true;
        return true;
    });
    (void)reg.remove_value(Hive::hklm, RegView::key64, row.path, row.value);
    // Compare the domain case in the table: the same condition, but present from the start, gives
    // MANAGED and no helper runs.
    EXPECT_EQ(write("clipboard_sync", 0), MANAGED);
    EXPECT_EQ(helpers_, 0);
}

TEST_F(PolicyWrites, ASecondWriteWhileTheHelperRunsIsRefused) {
    // The helper takes longer than the write waits for it, so the first call ends without knowing
    // the result. Its sentence claims no success.
    prompt({{"helper_seconds", 100}});
    const std::string first = write("clipboard_history", 0);
    EXPECT_EQ(first, "A preparação ainda não terminou. Aguarde antes de repetir; não foi confirmado sucesso.");
    // The second write is for another row, so a pending helper blocks the writer as a whole and
    // not just the policy it is working on.
    EXPECT_EQ(write("clipboard_sync", 0), "A autorização anterior ainda está em andamento. Aguarde e confira Restauração.");
    EXPECT_EQ(reg_value("clipboard_sync"), Json());
}

TEST_F(PolicyWrites, TheHelperComparesBeforeItWrites) {
    // The helper's own compare-and-set, run as Windows would run it: a value that changed or has
    // another type since it was read is left alone.
    const mp::Policy& row = *mp::policy("clipboard_history");
    auto& reg = sim().registry();
    // Goes past the writer, its read and its support check, and hands the script straight to the
    // machine with elevation on. Whatever is refused here is refused by the script itself: exit
    // code 21 means nothing was written, 0 that the change was made.
    const auto run = [&](const Json& expected, const Json& target) {
        sim().set_elevated(true);
        return sim().scripts().run(mp::script_for("clipboard_history", expected, target)).exit_code;
    };
    EXPECT_EQ(run(0, nullptr), 21);  // expected 0, but absent
    EXPECT_EQ(run(nullptr, 0), 0);
    EXPECT_EQ(reg_value("clipboard_history"), 0);
    // The value already equals the target, but the script still refuses because the expected state
    // does not hold. It compares with what was read, not with what is wanted.
    EXPECT_EQ(run(nullptr, 0), 21);  // expected absent, but 0
    // The text matches the expected number and only the type differs, so a comparison that
    // converted the stored value would wrongly remove it.
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, row.path, row.value, RegValue::sz("0")), RegStatus::ok);
    EXPECT_EQ(run(0, nullptr), 21);  // another type
    EXPECT_EQ(reg_value("clipboard_history"), "0");
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, row.path, row.value, RegValue::dword(0)), RegStatus::ok);
    EXPECT_EQ(run(0, nullptr), 0);
    EXPECT_EQ(reg_value("clipboard_history"), Json());
    ASSERT_EQ(reg.key_exists(Hive::hklm, RegView::key64, row.path), RegStatus::ok);  // the key stays
    // The value is absent again after the restore above, so the comparison would succeed and the
    // same call would end with 0, as it did at the start. The join entry is the only thing that
    // can turn it into 21.
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo\\abc",
                      "TenantId", RegValue::sz("t")),
              RegStatus::ok);
    EXPECT_EQ(run(nullptr, 0), 21);  // joined to Microsoft Entra
}

}  // namespace
}  // namespace velqora::testing
