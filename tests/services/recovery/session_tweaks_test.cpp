// The session experiment catalogue: its rows in analysis order, and the two checks every journal
// record goes through (is this a state of the key, and what is its target).
#include "velqora/services/recovery/session_tweaks.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/services/recovery/release290_power.hpp"
#include "velqora/services/tuning/windows_choice_catalog.hpp"
#include "velqora/services/tuning/windows_choices.hpp"

namespace velqora::services {
namespace {

namespace tweaks = session_tweaks;

// Lower-case GUID without braces. The power test below has this same GUID refused in upper case
// and in braces, so the spelling matters and not just the value.
const std::string PLAN = "381b4222-f694-41f0-9685-ff5bb260df2e";
constexpr const char* NVIDIA = "PCI\\VEN_10DE&DEV_2783&SUBSYS_88E91043&REV_A1\\4&1D7A5E2B&0&0019";

// Copies the keys in iteration order without sorting, which lets the tests check positions as well
// as membership.
std::vector<std::string> keys_of(const tweaks::SpecTable& table) {
    std::vector<std::string> out;
    for (const auto& [key, row] : table) out.push_back(key);
    return out;
}

TEST(SessionCatalogue, RowsComeInAnalysisOrderWithTheirBackends) {
    // Positions follow from the block sizes: 0-24 the session's own rows, 25-33 the release power
    // rows, 34-99 the Windows choices, 100-103 the DNS providers. The size check is an ASSERT
    // because the fixed indexes and end() - 4 below would read out of range on a shorter list.
    const auto keys = keys_of(tweaks::SPECS());
    // The session's own 25 rows, the nine release power rows, the 66 Windows choices in their
    // catalogue's order, then the four DNS providers.
    ASSERT_EQ(keys.size(), 25u + 9u + 66u + 4u);
    EXPECT_EQ(keys.front(), "pcie_power");
    EXPECT_EQ(keys[24], "nic_msi");
    EXPECT_EQ(keys[25], "cooling_active");
    EXPECT_EQ(keys[33], "hybrid_sleep_off");
    const auto& choices = windows_choice_catalog::SPECS();
    // The offset 34 is 25 + 9. The first choice lands on 34 and the 66th (i = 65) on 99, right
    // before the DNS block. A new row in either of the first two blocks shifts it.
    for (std::size_t i = 0; i < choices.size(); ++i) {
        EXPECT_EQ(keys[34 + i], choices[i].first);
        EXPECT_EQ(*tweaks::SPECS().find(choices[i].first), choices[i].second) << "taken over unchanged";
        EXPECT_EQ(tweaks::backend_of(choices[i].first), tweaks::Backend::windows_choice);
    }
    EXPECT_EQ((std::vector<std::string>(keys.end() - 4, keys.end())),
              (std::vector<std::string>{"dns_cloudflare", "dns_google", "dns_quad9", "dns_opendns"}));
    // A set drops repeats, so the sizes match only when the keys are unique.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << "a key listed twice";

    // Every row has a backend; the tables hold nothing without a row.
    for (const auto& key : keys) EXPECT_NE(tweaks::backend_of(key), tweaks::Backend::none) << key;
    // The opposite direction of the loop above: a key added to a backend table but not to the
    // catalogue fails here.
    for (const auto& [key, row] : tweaks::REGISTRY()) EXPECT_TRUE(tweaks::SPECS().contains(key)) << key;
    for (const auto& [key, row] : tweaks::POWER()) EXPECT_TRUE(tweaks::SPECS().contains(key)) << key;
    EXPECT_EQ(tweaks::REGISTRY().size(), 11u);
    EXPECT_EQ(tweaks::POWER().size(), 5u + 9u);
    EXPECT_EQ(tweaks::backend_of("amd_ulps"), tweaks::Backend::none) << "the companion programs' key is no session row";
    EXPECT_EQ(tweaks::backend_of("nic_eee"), tweaks::Backend::network_adapter);
    EXPECT_EQ(tweaks::backend_of("dns_quad9"), tweaks::Backend::dns);
    EXPECT_EQ(tweaks::backend_of("nagle"), tweaks::Backend::machine_experiment);
}

TEST(SessionCatalogue, RowsCarryTheirFlagsAndLinks) {
    // The rows outside the Windows choices that need a restart. The comparison below works both
    // ways: a listed row without the flag fails, and so does an unlisted row that sets it.
    const std::set<std::string> restart = {"prefetch", "tdr", "pagefile", "hibernation", "dynamic_tick",
                                           "gpu_msi", "gpu_interrupt_affinity", "nagle", "kernel_resident",
                                           "global_timer_requests", "nic_interrupt_moderation", "nic_eee", "nic_msi"};
    for (const auto& [key, row] : tweaks::SPECS()) {
        SCOPED_TRACE(key);
        EXPECT_EQ(row["optional"], true);
        EXPECT_EQ(row["recommended"], false);
        EXPECT_EQ(row["experimental"], true);
        EXPECT_EQ(row["default_enabled"], false);
        EXPECT_TRUE(row["title"].is_string() && row["description"].is_string() && row["timing"].is_string());
        if (!windows_choice_catalog::find(key)) {
            // A missing member reads as false, so a row may leave the flag out instead of stating
            // it.
            EXPECT_EQ(row.value("restart_required", false), restart.count(key) == 1);
        }
    }
    const auto& specs = tweaks::SPECS();
    // Links to session rows carry the "session:" prefix, while game_mmcss_priority stands without
    // one. Arrays compare element by element, so the order of the links is pinned too.
    EXPECT_EQ(specs.find("mmcss_high")->at("exclusive_with"), Json::array({"session:mmcss_games", "game_mmcss_priority"}));
    EXPECT_EQ(specs.find("mmcss_games")->at("exclusive_with"), Json::array({"session:mmcss_high"}));
    EXPECT_EQ(specs.find("hibernation")->at("exclusive_with"), Json::array({"session:fast_startup_off"}));
    const Json& quad9 = *specs.find("dns_quad9");
    EXPECT_EQ(quad9["title"], "Usar DNS IPv4 Quad9");
    EXPECT_EQ(quad9["network_only"], true);
    // A provider excludes the other three and does not name itself.
    EXPECT_EQ(quad9["exclusive_with"], Json::array({"session:dns_cloudflare", "session:dns_google", "session:dns_opendns"}));

    // The descriptions are put together from the field's own text and one fixed suffix, so a
    // change to the suffix has to be made here as well.
    for (const auto& field : release290_power::FIELDS) {
        const Json& row = *specs.find(field.key);
        SCOPED_TRACE(field.key);
        EXPECT_EQ(row["description"], std::string(field.description) +
                                          " Somente AC; a configuração da bateria é preservada. Original do mesmo "
                                          "plano registrado para restauração.");
        EXPECT_EQ(row["timing"], "Após reativar o plano, se o hardware respeitar a preferência");
        EXPECT_EQ(row["category"], "Energia e CPU");
        EXPECT_EQ(row["power_setting"], true);
    }

    EXPECT_EQ(keys_of(tweaks::MANUAL()),
              (std::vector<std::string>{"input_queue", "gamebar_presence", "startup_services", "performance_counters"}));
    for (const auto& [key, row] : tweaks::MANUAL()) EXPECT_EQ(row["timing"], tweaks::DEFAULT_TIMING) << key;
}

// A valid original of each offered key that differs from its target.
Json sample_before(const std::string& key) {
    // The lookups go from the choice catalogue to the power table, the registry table and then the
    // keys with a shape of their own. A key that matches none gets null, which the caller takes as
    // "listed but not offered".
    if (const auto* row = windows_choice_catalog::find(key)) {
        using windows_choice_catalog::Kind;
        switch (row->kind) {
            case Kind::registry: {
                Json values = Json::array();
                // The first allowed value is used unless it is already the target, then the
                // second. Every field therefore differs from its target, which the EXPECT_NE on
                // the goal relies on.
                for (const auto& f : row->fields) values.push_back(f.values[0] != Json(f.target) ? f.values[0] : f.values[1]);
                return Json{{"values", values}};
            }
            case Kind::services: {
                Json services = Json::array();
                for (const auto& name : row->names) {
                    services.push_back(Json{{"name", name}, {"start", 3}, {"delayed", nullptr}, {"running", true}});
                }
                return Json{{"services", services}};
            }
            case Kind::tasks:
                return Json{{"tasks", Json::array({Json{{"name", windows_choices::TASKS[0]}, {"enabled", true},
                                                        {"hash", std::string(64, 'a')}}})}};
            case Kind::feature: return Json{{"enabled", true}, {"removed", false}};
            // Null sends the refused choices down the same path as the rows without a sample.
            case Kind::unsupported: return Json();
        }
    }
    if (const auto* row = tweaks::POWER().find(key)) {
        // Starts at the opposite end of the range: the maximum when the target is 0, otherwise 0.
        // The power test checks that both ends are valid for every power row.
        return Json{{"plan", PLAN}, {"value", row->target == 0 ? row->maximum : 0}};
    }
    if (const auto* row = tweaks::REGISTRY().find(key)) {
        Json values = Json::array();
        // The same choice as for the Windows registry rows: the first allowed value that is not
        // the target.
        for (const auto& field : row->fields) values.push_back(field.allowed[0] != field.target ? field.allowed[0] : field.allowed[1]);
        return Json{{"values", values}};
    }
    const std::string msi = std::string("SYSTEM\\CurrentControlSet\\Enum\\") + NVIDIA +
                            "\\Device Parameters\\Interrupt Management\\MessageSignaledInterruptProperties";
    const std::string affinity =
        std::string("SYSTEM\\CurrentControlSet\\Enum\\") + NVIDIA + "\\Device Parameters\\Interrupt Management\\Affinity Policy";
    const std::string tcp =
        "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{6f2c9a3b-4e1d-4c8b-9b1a-2d3e4f5a6b7c}";
    // Builds one recorded registry value. A null value stands for one that is absent from the
    // registry, and kind is still given then.
    const auto item = [](const std::string& path, const char* name, const char* kind, Json value) {
        return Json{{"path", path}, {"name", name}, {"kind", kind}, {"value", std::move(value)}};
    };
    if (key == "pagefile") {
        return Json{{"automatic", false},
                    {"entries", Json::array({Json{{"name", "C:\\pagefile.sys"}, {"initial", 16384}, {"maximum", 16384}}})}};
    }
    if (key == "dynamic_tick") return Json{{"boot", "{c2b0f4a1-6d3e-11ee-9a5b-8c1645a2e7d3}"}, {"value", Json()}};
    if (key == "hibernation") {
        const std::string power = "SYSTEM\\CurrentControlSet\\Control\\Power";
        return Json{{"items", Json::array({item(power, "HibernateEnabled", "dword", 1), item(power, "HiberFileType", "dword", Json()),
                                           item(power, "HiberFileSizePercent", "dword", 40)})},
                    {"cpus", 0}};
    }
    if (key == "nagle") {
        // One value is absent and the other present with 0, so goal has to handle both in the same
        // record.
        return Json{{"items", Json::array({item(tcp, "TcpAckFrequency", "dword", Json()), item(tcp, "TCPNoDelay", "dword", 0)})},
                    {"cpus", 0}};
    }
    // Both keys take the same record shape, so one device path serves for the two of them.
    if (key == "gpu_msi" || key == "nic_msi") {
        return Json{{"items", Json::array({item(msi, "MSISupported", "dword", 0)})}, {"cpus", 0}};
    }
    // The only sample with a processor count other than 0; the other item lists carry "cpus" as 0
    // because the member is part of their shape.
    if (key == "gpu_interrupt_affinity") {
        return Json{{"items", Json::array({item(affinity, "DevicePolicy", "dword", Json()),
                                           item(affinity, "AssignmentSetOverride", "binary", Json())})},
                    {"cpus", 16}};
    }
    // Reached by the four DNS rows and the two network adapter rows.
    return Json();
}

// Runs each key through original, goal and goal again. The goal must be a valid state itself, must
// differ from the original and must not move when goal is applied to it.
TEST(SessionCatalogue, EveryOfferedKeyHasADifferentValidGoal) {
    std::size_t offered = 0;
    for (const auto& [key, row] : tweaks::SPECS()) {
        SCOPED_TRACE(key);
        const Json before = sample_before(key);
        if (before.is_null()) {
            // Rows that are listed but never offered.
            EXPECT_FALSE(tweaks::valid_snapshot(key, Json{{"values", Json::array({1})}}));
            EXPECT_FALSE(tweaks::valid_snapshot(key, Json::object()));
            // A row without a state must throw rather than return a target that could be applied.
            EXPECT_THROW(tweaks::goal(key, Json::object()), AdjustmentError);
            continue;
        }
        ++offered;
        // An ASSERT, so that goal is not asked to work from an original that was refused.
        ASSERT_TRUE(tweaks::valid_snapshot(key, before)) << before.dump();
        const Json after = tweaks::goal(key, before);
        EXPECT_TRUE(tweaks::valid_snapshot(key, after)) << after.dump();
        EXPECT_NE(after, before);
        EXPECT_EQ(tweaks::goal(key, after), after) << "the goal of the target is the target";
    }
    // 38 is 25 + 9 + 4, the rows that are not Windows choices; less the six without a sample that
    // leaves 32, which is 11 registry rows, 14 power rows and 7 with their own shape. With 59 of
    // the 66 choices, 91 of the 104 rows are offered.
    EXPECT_EQ(offered, 38u - 6u + 59u) << "all but the four DNS rows, the two network adapter rows and the seven refused choices";
}

TEST(SessionCatalogue, PowerStatesOutsideTheRowAreRefused) {
    for (const auto& [key, row] : tweaks::POWER()) {
        SCOPED_TRACE(key);
        const auto state = [&](Json plan, Json value) { return Json{{"plan", std::move(plan)}, {"value", std::move(value)}}; };
        EXPECT_TRUE(tweaks::valid_snapshot(key, state(PLAN, row.maximum)));
        EXPECT_TRUE(tweaks::valid_snapshot(key, state(PLAN, 0)));
        EXPECT_FALSE(tweaks::valid_snapshot(key, state(PLAN, row.maximum + 1))) << "a custom index above the maximum";
        EXPECT_FALSE(tweaks::valid_snapshot(key, state(PLAN, true))) << "a boolean is no index";
        // 0.0 equals 0 as a number, so only a check of the JSON type can tell them apart.
        EXPECT_FALSE(tweaks::valid_snapshot(key, state(PLAN, 0.0)));
        EXPECT_FALSE(tweaks::valid_snapshot(key, state(PLAN, -1)));
        EXPECT_FALSE(tweaks::valid_snapshot(key, state("381B4222-F694-41F0-9685-FF5BB260DF2E", 0))) << "upper case";
        EXPECT_FALSE(tweaks::valid_snapshot(key, state("{381b4222-f694-41f0-9685-ff5bb260df2e}", 0)));
        Json extra = state(PLAN, 0);
        extra["dc"] = 0;
        EXPECT_FALSE(tweaks::valid_snapshot(key, extra)) << "a member the row does not have";
        // The target has to go to the plan the original was read from, so goal passes the plan
        // through.
        EXPECT_EQ(tweaks::goal(key, state(PLAN, 0))["plan"], PLAN) << "the original's plan";
    }
    EXPECT_FALSE(tweaks::valid_snapshot("usb_suspend", Json{{"plan", PLAN}, {"value", 3}}));
}

TEST(SessionCatalogue, RegistryStatesOutsideTheAllowedValuesAreRefused) {
    struct Case {
        const char* key;
        Json values;
        bool valid;
    };
    // Text is matched with its case: "high" fails although the target is "High". Numbers go by
    // type, so 10.0, true and "1" are refused. The list must have one entry per field:
    // activity_history takes three, and two are refused.
    const Case cases[] = {
        {"mmcss_high", Json::array({"Medium"}), true},
        {"mmcss_high", Json::array({Json()}), false},  // absent is no state of this row
        {"mmcss_high", Json::array({"high"}), false},
        {"foreground", Json::array({24}), true},
        {"foreground", Json::array({26}), false},  // a custom separation is never overwritten
        {"foreground", Json::array({Json()}), false},
        {"mmcss_responsiveness", Json::array({Json()}), true},
        {"mmcss_responsiveness", Json::array({10.0}), false},
        {"power_throttling", Json::array({true}), false},
        {"power_throttling", Json::array({"1"}), false},
        {"activity_history", Json::array({Json(), 1, 0}), true},
        {"activity_history", Json::array({Json(), 1}), false},
        {"prefetch", Json::array({3, 4}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tweaks::valid_snapshot(c.key, Json{{"values", c.values}}), c.valid) << c.key << " " << c.values.dump();
    }
    // A bare array without the "values" member, and then a record with an extra "plan" beside it:
    // neither has the shape of a registry state.
    EXPECT_FALSE(tweaks::valid_snapshot("foreground", Json::array({38})));
    EXPECT_FALSE(tweaks::valid_snapshot("foreground", Json{{"values", Json::array({38})}, {"plan", PLAN}}));
    // Absent, 1 and 0 all become 0: goal fills in the value that was missing and leaves the one
    // already on target as it is.
    EXPECT_EQ(tweaks::goal("activity_history", Json{{"values", Json::array({Json(), 1, 0})}}),
              (Json{{"values", Json::array({0, 0, 0})}}));
    EXPECT_EQ(tweaks::goal("mmcss_high", Json{{"values", Json::array({"Low"})}}), (Json{{"values", Json::array({"High"})}}));
}

}  // namespace
}  // namespace velqora::services
