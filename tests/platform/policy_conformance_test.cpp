// Machine policies on each machine: an administrative template read through its Windows path and
// confirmed, and a policy value read through HKLM's 64-bit view as absent, a DWORD and a REG_SZ.
#include <string>

#include "conformance.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/xml.hpp"
#include "velqora/services/tuning/machine_policies.hpp"
#include "velqora/services/tuning/policy_catalog.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;
namespace mp = services::machine_policies;
namespace pc = services::policy_catalog;

using Policies = Conformance;

// The path carries no hive name. The template builder and the check of the parsed key attribute
// share it, so the two can't drift apart.
constexpr const char* DELIVERY = "Software\\Policies\\Microsoft\\Windows\\DeliveryOptimization";

// Builds a template in which only the maximum varies, so two templates that are judged differently
// differ in that number alone. The byte-order mark, the CRLF line ends and the accented display
// name make the parser cope with more than bare ASCII.
std::string delivery_template(const std::string& max) {
    return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<policyDefinitions xmlns=\"http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions\">\r\n"
           "  <policies>\r\n"
           "    <policy name=\"PercentageMaxForegroundBandwidth\" class=\"Machine\" displayName=\"Otimização\" key=\"" +
           std::string(DELIVERY) +
           "\">\r\n"
           "      <elements><decimal id=\"x\" valueName=\"DOPercentageMaxForegroundBandwidth\" maxValue=\"" + max +
           "\"/></elements>\r\n"
           "    </policy>\r\n"
           "  </policies>\r\n"
           "</policyDefinitions>\r\n";
}

TEST_F(Policies, ATemplateIsReadAndConfirmedThroughItsWindowsPath) {
    const std::string root = at("Windows");
    fs().create_directories(root + "\\PolicyDefinitions");
    const std::string file = root + "\\PolicyDefinitions\\DeliveryOptimization.admx";
    write_file(file, delivery_template("100"));

    const auto elements = xml::parse(fs().read_file(file, pc::MAX_TEMPLATE_BYTES));
    // Elements come as a flat list in document order: policyDefinitions, policies, policy,
    // elements, decimal. That makes five, with the policy at index 2.
    ASSERT_EQ(elements.size(), 5u);
    EXPECT_EQ(*elements[2].attribute("displayName"), "Otimização");
    EXPECT_EQ(*elements[2].attribute("key"), DELIVERY);

    EXPECT_NO_THROW(pc::confirm(machine(), "delivery_foreground", std::nullopt, root));
    // The first template is taken away before the second is written, so the confirmation below can
    // only find the one whose maximum is 49.
    fs().remove_nofollow(file);
    write_file(file, delivery_template("49"));
    EXPECT_THROW(pc::confirm(machine(), "delivery_foreground", std::nullopt, root), AdjustmentError);
    // A folder without the template confirms nothing.
    EXPECT_THROW(pc::confirm(machine(), "delivery_foreground", std::nullopt, at("Outro")), AdjustmentError);
}

TEST_F(Policies, APolicyValueIsAbsentADwordOrRefusedThroughTheSixtyFourBitView) {
    const mp::Policy& row = *mp::policy("delivery_foreground");
    // A throwaway value finds out whether HKLM can be written. Only a denied access skips the
    // test; another failure is an error. The probe and the policy value are then removed with
    // their results ignored, as the policy value may not have been there.
    const RegStatus probe = reg().set(Hive::hklm, RegView::key64, row.path, "VelqoraConformance", RegValue::dword(1));
    if (probe == RegStatus::access_denied) GTEST_SKIP() << "HKLM is not writable without elevation";
    ASSERT_EQ(probe, RegStatus::ok);
    (void)reg().remove_value(Hive::hklm, RegView::key64, row.path, "VelqoraConformance");
    (void)reg().remove_value(Hive::hklm, RegView::key64, row.path, row.value);

    // An absent value reads as JSON null, which keeps it apart from a DWORD of 0 and from the
    // refusal below.
    EXPECT_EQ(mp::read(machine(), "delivery_foreground"), Json());
    ASSERT_EQ(reg().set(Hive::hklm, RegView::key64, row.path, row.value, RegValue::dword(50)), RegStatus::ok);
    EXPECT_EQ(mp::read(machine(), "delivery_foreground"), 50);
    // The same name is written again with another type. The text spells the number that was just
    // accepted, so the refusal has to come from the type and not from the content.
    ASSERT_EQ(reg().set(Hive::hklm, RegView::key64, row.path, row.value, RegValue::sz("50")), RegStatus::ok);
    // A try block is used instead of EXPECT_THROW because the message is compared too, word for
    // word. If nothing is thrown, ADD_FAILURE records it.
    try {
        mp::read(machine(), "delivery_foreground");
        ADD_FAILURE() << "a REG_SZ policy value was read";
    } catch (const AdjustmentError& e) {
        EXPECT_STREQ(e.what(), "Política existente não reconhecida. Preservada.");
    }
    (void)reg().remove_value(Hive::hklm, RegView::key64, row.path, row.value);
    EXPECT_EQ(mp::read(machine(), "delivery_foreground"), Json());
}

}  // namespace
}  // namespace velqora::conformance
