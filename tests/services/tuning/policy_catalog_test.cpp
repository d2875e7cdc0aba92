// The policy catalogue's tables and the administrative-template check.
#include "velqora/services/tuning/policy_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "shell_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/shell/compatibility.hpp"

namespace velqora::testing {
namespace {

namespace pc = services::policy_catalog;
namespace compatibility = services::compatibility;

constexpr const char* DEFINITIONS = "C:\\Windows\\PolicyDefinitions";
// Every failed check gives this one sentence, so a test cannot tell the reasons apart. That is why
// the cases come as near-identical pairs that differ in a single point.
constexpr const char* NOT_CONFIRMED =
    "Contrato desta política não confirmado na instalação do Windows. Configuração preservada.";

// Returns an empty string when the body is accepted, which is how the tests below write
// "confirmed".
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return {};
}

// One policy element of a template: its attributes and what it holds.
std::string policy(const std::string& name, const std::string& cls, const std::string& key, const std::string& inner,
                   const std::string& value_name = {}) {
    // The valueName attribute is left out when no name is given. Policies whose setting sits in an
    // enum or decimal element carry the name there instead, as the two element helpers below do.
    std::string out = "<policy name=\"" + name + "\" class=\"" + cls + "\" displayName=\"x\" key=\"" + key + "\"";
    if (!value_name.empty()) out += " valueName=\"" + value_name + "\"";
    return out + ">" + inner + "</policy>";
}

// Wraps policies into a full template. The filler goes after the policies element, as a child of
// the root, so it can add size, elements or depth without changing what the policy declares.
std::string definitions(const std::string& policies, const std::string& filler = {}) {
    // Starts with the UTF-8 byte order mark, so every template also checks that the reader copes
    // with one. The hex escape ends at "<"; a hex digit in that place would become part of it.
    return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<policyDefinitions xmlns=\"http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions\" "
           "revision=\"1.0\" schemaVersion=\"1.0\"><policies>" +
           policies + "</policies>" + filler + "</policyDefinitions>";
}

// Takes both numbers as text. The check accepts the target in either place, so which of the two is
// the enabled one makes no difference to the result.
std::string enabled_disabled(const std::string& enabled, const std::string& disabled) {
    return "<enabledValue><decimal value=\"" + enabled + "\"/></enabledValue><disabledValue><decimal value=\"" +
           disabled + "\"/></disabledValue>";
}

// Declares one item for each number, so chat_enum({0, 1}) is a template that does not know the
// value 2.
std::string chat_enum(const std::vector<int>& items) {
    std::string out = "<elements><enum id=\"ChatIcon\" valueName=\"ChatIcon\">";
    for (int v : items) out += "<item displayName=\"x\"><value><decimal value=\"" + std::to_string(v) + "\"/></value></item>";
    return out + "</enum></elements>";
}

// An empty text leaves the attribute out altogether, which is a different template from one with a
// bound of 0. Text parameters also allow bounds that are not whole numbers, such as "100.0".
std::string bandwidth(const std::string& min, const std::string& max) {
    std::string bounds;
    if (!min.empty()) bounds += " minValue=\"" + min + "\"";
    if (!max.empty()) bounds += " maxValue=\"" + max + "\"";
    return "<elements><decimal id=\"x\" valueName=\"DOPercentageMaxForegroundBandwidth\"" + bounds + "/></elements>";
}

// The key paths have no registry hive in front. Whether a policy belongs to the machine or to the
// user is told by its class attribute.
constexpr const char* DELIVERY = "Software\\Policies\\Microsoft\\Windows\\DeliveryOptimization";
constexpr const char* CHAT = "Software\\Policies\\Microsoft\\Windows\\Windows Chat";

// Puts template files where the simulated Windows keeps them and runs the check against them. A
// template exists only once a test has written it, and a later write under the same name replaces
// it.
class PolicyTemplates : public ShellMachine {
protected:
    std::string file_of(const std::string& admx) { return std::string(DEFINITIONS) + "\\" + admx; }
    void write(const std::string& admx, const std::string& text) {
        // The check sees a Windows path, while the file lives at the host path the simulation maps
        // it to, so every helper has to translate first.
        const std::string host = sim().host_path(file_of(admx));
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        // Binary mode keeps the bytes as given, which the exact size limits depend on. The stream
        // is a temporary, so the file is flushed and closed before the next statement reads it.
        std::ofstream(host, std::ios::binary | std::ios::trunc) << text;
    }
    // Writing a file changes its time, so a test that wants a replacement to look unchanged has to
    // put the old time back with this.
    void set_mtime(const std::string& admx, std::filesystem::file_time_type at) {
        std::filesystem::last_write_time(sim().host_path(file_of(admx)), at);
    }
    std::filesystem::file_time_type mtime(const std::string& admx) {
        return std::filesystem::last_write_time(sim().host_path(file_of(admx)));
    }
    // Empty means confirmed, otherwise the sentence of the refusal. Without metadata the
    // requirements come from the catalogue row of that name.
    std::string check(const std::string& name, const std::optional<pc::Metadata>& meta = std::nullopt) {
        return refusal([&] { pc::confirm(sim(), name, meta); });
    }
};

TEST(PolicyCatalogue, SixtySixRowsInThreeGroupsInOrder) {
    const auto& fields = pc::FIELDS();
    ASSERT_EQ(fields.size(), 66u);
    EXPECT_EQ(fields.front().name, "privacy_account");
    // The positions pin the ends of the groups: 20 rows from 0 to 19, 34 from 20 to 53 and 12 from
    // 54 to 65, which add up to 66. A row inserted in the middle shifts the names and fails here.
    EXPECT_EQ(fields[19].name, "privacy_camera");
    EXPECT_EQ(fields[20].name, "search_cloud");
    EXPECT_EQ(fields[53].name, "delivery_battery_upload");
    EXPECT_EQ(fields[54].name, "privacy_microphone");
    EXPECT_EQ(fields[61].name, "privacy_spatial");
    const std::vector<std::string> last = {"ai_click_to_do", "ai_settings_agent", "notepad_ai", "find_my_device_off"};
    for (std::size_t i = 0; i < last.size(); ++i) EXPECT_EQ(fields[62 + i].name, last[i]);

    std::set<std::string> descriptions;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const pc::Field& f = fields[i];
        SCOPED_TRACE(f.name);
        // The three tables run in parallel, and the same index must mean the same row in each of
        // them. A row added to one table alone breaks this.
        EXPECT_EQ(pc::POLICIES()[i].name, f.name);
        EXPECT_EQ(pc::SPECS()[i].name, f.name);
        const Json& row = pc::SPECS()[i].row;
        // The target is one of the row's values, and only absent and whole numbers are values.
        EXPECT_NE(std::find(f.values.begin(), f.values.end(), Json(f.target)), f.values.end());
        // Null stands for an absent value and comes first in each row.
        EXPECT_TRUE(f.values[0].is_null());
        for (const char* flag : {"optional", "manual_only", "policy", "requires_admin"}) EXPECT_EQ(row[flag], true);
        EXPECT_EQ(row["values"], f.values);
        EXPECT_FALSE(f.description.empty());
        // rfind with position 0 finds the prefix only at the very start, so this is a starts-with
        // test. The rows it selects follow one common pattern, checked field by field below.
        const bool privacy = f.name.rfind("privacy_", 0) == 0;
        if (privacy) {
            EXPECT_EQ(f.path, pc::APP);
            EXPECT_EQ(f.target, 2);
            EXPECT_EQ(f.admx, "AppPrivacy.admx");
            // For these rows the policy in the template and the registry value share one name.
            EXPECT_EQ(f.policy, f.value);
            EXPECT_EQ(row["category"], "Privacidade e recursos opcionais");
            // The two Paint rows are left out of the uniqueness check because they are allowed to
            // share a description.
            EXPECT_EQ(f.title.rfind("Restringir acesso a ", 0), 0u);
        } else if (f.name != "paint_generative_fill" && f.name != "paint_image_creator") {
            // Every other row has a description of its own.
            EXPECT_TRUE(descriptions.insert(f.description).second);
        }
    }
}

TEST(PolicyCatalogue, RowsThatDifferFromTheCommonPattern) {
    struct Case {
        const char* name;
        std::int64_t build;
        std::optional<std::string> only;
        bool enterprise;
        std::optional<std::int64_t> maximum;
        std::size_t values;
        const char* category;
    };
    // The value counts include the absent value. 102 is that one plus 101 numbers, as many as
    // there are from 0 to 100, and 257 is that one plus 256 numbers.
    const std::vector<Case> cases = {
        {"privacy_voice", 18362, std::nullopt, false, std::nullopt, 4, "Privacidade e recursos opcionais"},
        {"privacy_capture", 22000, "Windows 11", false, std::nullopt, 4, "Privacidade e recursos opcionais"},
        {"privacy_spatial", 19041, std::nullopt, false, std::nullopt, 4, "Privacidade e recursos opcionais"},
        {"search_web", 17134, std::nullopt, true, std::nullopt, 3, "Interface e pesquisa opcionais"},
        {"taskbar_chat", 22000, "Windows 11", false, 22631, 5, "Interface e pesquisa opcionais"},
        {"delivery_foreground", 17134, std::nullopt, false, std::nullopt, 102, "Interface e pesquisa opcionais"},
        {"autoplay_drives", 15063, std::nullopt, false, std::nullopt, 257, "Interface e pesquisa opcionais"},
        {"diagnostic_disabled", 10240, std::nullopt, true, std::nullopt, 5, "Interface e pesquisa opcionais"},
        {"online_speech", 17763, std::nullopt, false, std::nullopt, 3, "Privacidade e diagnóstico opcionais"},
        {"diagnostic_device_name", 17763, std::nullopt, false, std::nullopt, 3, "Privacidade e diagnóstico opcionais"},
        {"delivery_cache_percent", 14393, std::nullopt, false, std::nullopt, 102, "Cache e rede das atualizações"},
        {"ai_settings_agent", 26100, "Windows 11", true, std::nullopt, 3, "Interface e pesquisa opcionais"},
        {"notepad_ai", 22621, "Windows 11", false, std::nullopt, 3, "Interface e pesquisa opcionais"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pc::Field* f = pc::field(c.name);
        // Stops the test on an unknown name, since the lines below use the pointer.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->build, c.build);
        EXPECT_EQ(f->only, c.only);
        EXPECT_EQ(f->enterprise, c.enterprise);
        EXPECT_EQ(f->maximum, c.maximum);
        EXPECT_EQ(f->values.size(), c.values);
        // The lookup relies on the specs holding the same names as the fields, which the test of
        // the parallel tables establishes.
        const auto spec = std::find_if(pc::SPECS().begin(), pc::SPECS().end(), [&](const pc::Spec& s) { return s.name == c.name; });
        EXPECT_EQ(spec->row["category"], c.category);
    }
    // One value, two rows apart by edition.
    EXPECT_EQ(pc::field("diagnostic_required")->value, pc::field("diagnostic_disabled")->value);
    // A few accesses name what may stop working for the user, so their text differs from the
    // common sentence and is compared whole.
    EXPECT_EQ(pc::field("privacy_gaze")->description,
              "Nega este acesso para apps abrangidos pela política. Pode interromper acessibilidade por controle dos "
              "olhos. Preserve se usa essas funções. Exceções por aplicativo são preservadas; não afeta necessariamente "
              "apps Win32. Não é ajuste de FPS.");
    EXPECT_EQ(pc::field("privacy_email")->description,
              "Preferência de privacidade para apps do Windows. Pode interromper integração com correio. Exceções por "
              "aplicativo são preservadas; apps clássicos podem não seguir esta política. Não é ajuste de FPS.");
    // An unknown name gives a null pointer, so callers have to test the result before using it.
    EXPECT_EQ(pc::field("nothing"), nullptr);
}

TEST_F(PolicyTemplates, TheTemplateMustDeclareThisPolicyForThisClassKeyAndTarget) {
    const std::string start_key = "Software\\Policies\\Microsoft\\Windows\\Explorer";
    struct Case {
        const char* what;
        const char* row;
        const char* admx;
        std::string text;
        bool confirmed;
    };
    // The first start_added case is the correct template, and most others change one thing in it:
    // class, key, names or values. The target of that row is 1, so values 0 and 1 confirm in
    // either order, while 0 and 2 refuse. An enum needs an item equal to the target, and a decimal
    // needs a range around it, with missing bounds counted as 0. With two declarations of the
    // policy, one that fits is enough.
    const std::vector<Case> cases = {
        {"machine class", "start_added", "StartMenu.admx",
         definitions(policy("HideRecentlyAddedApps", "Machine", start_key, enabled_disabled("1", "0"), "HideRecentlyAddedApps")),
         true},
        {"user class for a machine row", "start_added", "StartMenu.admx",
         definitions(policy("HideRecentlyAddedApps", "User", start_key, enabled_disabled("1", "0"), "HideRecentlyAddedApps")),
         false},
        {"both classes", "start_added", "StartMenu.admx",
         definitions(policy("HideRecentlyAddedApps", "Both", start_key, enabled_disabled("1", "0"), "HideRecentlyAddedApps")),
         true},
        {"key in another letter case", "start_added", "StartMenu.admx",
         definitions(policy("HideRecentlyAddedApps", "Machine", "SOFTWARE\\policies\\Microsoft\\Windows\\EXPLORER",
                            enabled_disabled("1", "0"), "HideRecentlyAddedApps")),
         true},
        {"another key", "start_added", "StartMenu.admx",
         definitions(policy("HideRecentlyAddedApps", "Machine", start_key + "\\Other", enabled_disabled("1", "0"),
                            "HideRecentlyAddedApps")),
         false},
        {"another policy name", "start_added", "StartMenu.admx",
         definitions(policy("HideRecentApps", "Machine", start_key, enabled_disabled("1", "0"), "HideRecentlyAddedApps")),
         false},
        {"another value name", "start_added", "StartMenu.admx",
         definitions(policy("HideRecentlyAddedApps", "Machine", start_key, enabled_disabled("1", "0"), "HideRecent")),
         false},
        {"target only as the disabled value", "start_added", "StartMenu.admx",
         definitions(policy("HideRecentlyAddedApps", "Machine", start_key, enabled_disabled("0", "1"), "HideRecentlyAddedApps")),
         true},
        {"target not among the values", "start_added", "StartMenu.admx",
         definitions(policy("HideRecentlyAddedApps", "Machine", start_key, enabled_disabled("0", "2"), "HideRecentlyAddedApps")),
         false},
        {"chat icon declared only with 0 and 1", "taskbar_chat", "Taskbar.admx",
         definitions(policy("ConfigureChatIcon", "Machine", CHAT, chat_enum({0, 1}))), false},
        {"chat icon with its item 2", "taskbar_chat", "Taskbar.admx",
         definitions(policy("ConfigureChatIcon", "Machine", CHAT, chat_enum({0, 1, 2, 3}))), true},
        {"bandwidth within 0 to 100", "delivery_foreground", "DeliveryOptimization.admx",
         definitions(policy("PercentageMaxForegroundBandwidth", "Machine", DELIVERY, bandwidth("0", "100"))), true},
        {"bandwidth range that ends below the target", "delivery_foreground", "DeliveryOptimization.admx",
         definitions(policy("PercentageMaxForegroundBandwidth", "Machine", DELIVERY, bandwidth("0", "49"))), false},
        {"bandwidth without bounds (0 to 0)", "delivery_foreground", "DeliveryOptimization.admx",
         definitions(policy("PercentageMaxForegroundBandwidth", "Machine", DELIVERY, bandwidth("", ""))), false},
        {"a maximum that is not a whole number", "delivery_foreground", "DeliveryOptimization.admx",
         definitions(policy("PercentageMaxForegroundBandwidth", "Machine", DELIVERY, bandwidth("0", "100.0"))), false},
        {"the last of two declarations refuses, the first confirms", "start_added", "StartMenu.admx",
         definitions(policy("HideRecentlyAddedApps", "Machine", start_key, enabled_disabled("1", "0"), "HideRecentlyAddedApps") +
                     policy("HideRecentlyAddedApps", "Machine", start_key, enabled_disabled("0", "2"), "HideRecentlyAddedApps")),
         true},
        {"a document type declaration", "start_added", "StartMenu.admx",
         "<!DOCTYPE x>" + definitions(policy("HideRecentlyAddedApps", "Machine", start_key, enabled_disabled("1", "0"),
                                             "HideRecentlyAddedApps")),
         false},
        {"an entity declaration", "start_added", "StartMenu.admx",
         definitions(policy("HideRecentlyAddedApps", "Machine", start_key, enabled_disabled("1", "0"), "HideRecentlyAddedApps"),
                     "<!entity e \"x\">"),
         false},
        {"not XML", "start_added", "StartMenu.admx", "<policyDefinitions><policies>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases for the same template overwrite each other's file. This is sound because the check
        // runs outside an analysis, where no parsed template is kept.
        write(c.admx, c.text);
        EXPECT_EQ(check(c.row), c.confirmed ? "" : NOT_CONFIRMED);
    }
}

TEST_F(PolicyTemplates, MetadataNamesItsOwnTemplateTargetAndClass) {
    write("DeliveryOptimization.admx",
          definitions(policy("PercentageMaxForegroundBandwidth", "Machine", DELIVERY, bandwidth("0", "100"))));
    // Asks for a target of 101 while the template allows 0 to 100. The catalogue row of the same
    // name is confirmed with this very template, so the refusal shows that the metadata takes
    // precedence.
    const pc::Metadata bandwidth_meta{"DeliveryOptimization.admx", "PercentageMaxForegroundBandwidth", DELIVERY,
                                      "DOPercentageMaxForegroundBandwidth", 101, "Machine"};
    EXPECT_EQ(check("delivery_foreground", bandwidth_meta), NOT_CONFIRMED);
    pc::Metadata at_top = bandwidth_meta;
    // The upper bound is inclusive: 100 fits into 0 to 100.
    at_top.target = 100;
    EXPECT_EQ(check("delivery_foreground", at_top), "");
    pc::Metadata any_value = bandwidth_meta;
    any_value.target.reset();  // without a target the first candidate confirms
    EXPECT_EQ(check("delivery_foreground", any_value), "");

    const std::string edge = "Software\\Policies\\Microsoft\\Edge";
    write("msedge.admx", definitions(policy("StartupBoostEnabled", "User", edge, enabled_disabled("1", "0"),
                                            "StartupBoostEnabled")));
    // The target 0 is found as the disabled value of the policy. The row name is not in the
    // catalogue, so everything the check needs comes from the metadata.
    pc::Metadata user{"msedge.admx", "StartupBoostEnabled", edge, "StartupBoostEnabled", 0, "User"};
    EXPECT_EQ(check("edge_startup_boost", user), "");
    // Only the hive changes, so this refusal comes from the class: a policy declared for users
    // does not confirm a machine setting.
    user.hive = "Machine";
    EXPECT_EQ(check("edge_startup_boost", user), NOT_CONFIRMED);
    // A name outside the catalogue has nothing to check without metadata.
    EXPECT_EQ(check("edge_startup_boost"), NOT_CONFIRMED);
    // Another root folder holds its own PolicyDefinitions.
    EXPECT_EQ(refusal([&] { pc::confirm(sim(), "delivery_foreground", std::nullopt, std::string("C:\\Outro")); }),
              NOT_CONFIRMED);
}

TEST_F(PolicyTemplates, SizeElementAndDepthBoundsAreInclusive) {
    // One valid policy stays in all the templates below, so a refusal can only come from the limit
    // that is being crossed.
    const std::string body =
        policy("PercentageMaxForegroundBandwidth", "Machine", DELIVERY, bandwidth("0", "100"));
    const std::string base = definitions(body);
    // A comment pads the template to the exact size.
    const auto padded = [&](std::size_t size) {
        // The 7 characters are the comment's own marks, four to open and three to close. For a
        // base of 500 bytes and a size of 2,097,152 the fill is 2,096,645 spaces. The size must be
        // at least the base plus 7, or the unsigned subtraction wraps around.
        const std::size_t fill = size - base.size() - 7;
        return definitions(body, "<!--" + std::string(fill, ' ') + "-->");
    };
    const auto many = [&](std::size_t total) {
        // The template's own elements: policyDefinitions, policies, policy, elements, decimal.
        std::string extra;
        // Starts at 5 to count the elements already there, so a total of 20,000 adds 19,995 empty
        // ones.
        for (std::size_t i = 5; i < total; ++i) extra += "<x/>";
        return definitions(body, extra);
    };
    const auto deep = [&](std::size_t below_root) {
        // policyDefinitions is the root; the filler chain starts one level below it.
        std::string open;
        std::string close;
        // Nests one element inside the other, so 32 rounds reach 32 levels below the root. The
        // policy's own elements go only four levels down, which leaves this chain as the deepest
        // part.
        for (std::size_t i = 0; i < below_root; ++i) {
            open += "<d>";
            close += "</d>";
        }
        return definitions(body, open + close);
    };
    struct Case {
        const char* what;
        std::string text;
        bool confirmed;
    };
    // Each limit is tested at its last accepted value and one step beyond. The size limit is 2 x
    // 1024 x 1024 bytes, and the padding is a comment so that it adds neither elements nor depth.
    const std::vector<Case> cases = {
        {"2,097,152 bytes", padded(2097152), true},
        {"2,097,153 bytes", padded(2097153), false},
        {"20,000 elements", many(20000), true},
        {"20,001 elements", many(20001), false},
        {"32 levels below the root", deep(32), true},
        {"33 levels below the root", deep(33), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("DeliveryOptimization.admx", c.text);
        EXPECT_EQ(check("delivery_foreground"), c.confirmed ? "" : NOT_CONFIRMED);
    }
}

TEST_F(PolicyTemplates, AnAnalysisParsesEachTemplateOnceUntilItChanges) {
    const std::string good =
        definitions(policy("PercentageMaxForegroundBandwidth", "Machine", DELIVERY, bandwidth("0", "100")));
    // The same size, but the policy is for users only.
    std::string user_only = good;
    // The quoted word Machine has 9 characters and User has 6, so three spaces make up the
    // difference. Space between attributes is legal in XML, and the template stays well formed.
    user_only.replace(user_only.find("\"Machine\""), 9, "\"User\"   ");
    // The test depends on equal sizes: with a different size, the template could be told apart
    // without looking at its time.
    ASSERT_EQ(user_only.size(), good.size());
    write("DeliveryOptimization.admx", good);
    // Kept so that later writes can be given the same time as the first one.
    const auto written = mtime("DeliveryOptimization.admx");
    {
        // Parsed templates are kept while this object lives, which is why the inner block ends
        // before the checks that must not reuse anything.
        const compatibility::AnalysisScope scope(sim());
        EXPECT_EQ(check("delivery_foreground"), "");
        // Same path, time and size: the parsed elements of the first check serve.
        write("DeliveryOptimization.admx", user_only);
        set_mtime("DeliveryOptimization.admx", written);
        // The file on disk would now be refused, so a confirmation here can only come from what
        // the first check parsed.
        EXPECT_EQ(check("delivery_foreground"), "");
        // Replaced during the analysis: parsed again.
        set_mtime("DeliveryOptimization.admx", written + std::chrono::seconds(5));
        EXPECT_EQ(check("delivery_foreground"), NOT_CONFIRMED);
    }
    // Outside an analysis nothing is kept.
    write("DeliveryOptimization.admx", good);
    // Repeats the same trick with equal time and size, but without an analysis around it. The
    // answer now follows the content of the file each time.
    set_mtime("DeliveryOptimization.admx", written);
    EXPECT_EQ(check("delivery_foreground"), "");
    write("DeliveryOptimization.admx", user_only);
    set_mtime("DeliveryOptimization.admx", written);
    EXPECT_EQ(check("delivery_foreground"), NOT_CONFIRMED);
}

TEST_F(PolicyTemplates, AMissingTemplateOrOneBehindALinkIsRefused) {
    // No template has been written yet, so a file that cannot be found counts as not confirmed
    // rather than as nothing to check.
    EXPECT_EQ(check("first_logon"), NOT_CONFIRMED);
    write("Logon.admx", definitions(policy("EnableFirstLogonAnimation", "Machine",
                                           "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                                           enabled_disabled("1", "0"), "EnableFirstLogonAnimation")));
    // Confirms the template first, so that the refusal after the next step can be put down to the
    // link alone.
    EXPECT_EQ(check("first_logon"), "");
    // The mark is set on the folder and not on the template, so the check has to look at the path
    // leading to the file as well as at the file itself.
    sim().set_reparse_point(DEFINITIONS, "junction");
    EXPECT_EQ(check("first_logon"), NOT_CONFIRMED);
}

}  // namespace
}  // namespace velqora::testing
