// The support report: each machine image's report against a fixture written by hand, and the
// lines that depend on what the inventory could read.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inventory_machine.hpp"
#include "velqora/base/config.hpp"
#include "velqora/services/diagnostics/report.hpp"

namespace velqora::services::report {
namespace {

using diagnosis::StaticInfo;
using diagnosis::SystemState;

// The year counts from 1900 and the month from 0, so 2 is March and the report prints 05/03/2026
// 14:07. Day, month and minute are single digits, which shows that they are padded.
std::tm moment() {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 7;
    return tm;
}

std::string fixture(const std::string& image) {
    // Opened as binary so that line ends reach the comparison untranslated. A missing fixture
    // gives an empty string, which the caller must check for.
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/support_report/" + image + ".txt",
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    // The fixtures hold a placeholder for label and version, so a new version doesn't mean editing
    // each of them. Just the first occurrence is replaced.
    const std::string placeholder = "{BUILD_LABEL} {APP_VERSION}";
    const auto at = out.find(placeholder);
    if (at != std::string::npos) {
        out.replace(at, placeholder.size(), std::string(config::BUILD_LABEL) + " " + std::string(config::APP_VERSION));
    }
    return out;
}

// The parameter serves twice: it names the machine image and the fixture file of the expected
// report.
class SupportReportOfImage : public ::testing::TestWithParam<std::string> {};

TEST_P(SupportReportOfImage, MatchesTheHandWrittenReport) {
    testing::InventoryMachine machine(GetParam());
    auto service = machine.service();
    const StaticInfo info = service->collect_static();
    const SystemState state = service->collect_state();
    const std::string expected = fixture(GetParam());
    // Stops here if the fixture could not be read; otherwise the failure would show as a long
    // difference against nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(build_support_report(info, &state, moment()), expected);
    // The bridge keeps the inventory as its fields: read back, it gives the same report.
    EXPECT_EQ(build_support_report(report_fields(diagnosis::to_json(info)), &state, moment()), expected);
}

INSTANTIATE_TEST_SUITE_P(Images, SupportReportOfImage,
                         ::testing::Values("gaming-desktop", "home-notebook", "enterprise-workstation"),
                         [](const auto& param) {
                             std::string name = param.param;
                             // gtest accepts letters, digits and underscores in a parameter's
                             // name, so "gaming-desktop" becomes "gaming_desktop".
                             for (auto& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

// A machine with every inventory field used in the report filled in. Tests blank or change one
// field of it to see what that does to its line.
StaticInfo known_machine() {
    StaticInfo info;
    info.cpu_name = "Intel(R) Core(TM) i5-10400F CPU @ 2.90GHz";
    info.cpu_physical = 6;
    info.cpu_logical = 12;
    info.gpus = {"NVIDIA GeForce GTX 1660 SUPER"};
    // 16 × 2^30 bytes, printed as "16,0 GB" with a decimal comma.
    info.ram_total = 17179869184;
    info.windows = "Windows 10 Pro 22H2 (build 19045.4651)";
    return info;
}

// Splits at each newline and keeps empty pieces, so the indexes used in the tests are line
// positions. A text ending in a newline would yield one more, empty, element, which would break
// the checks on the last line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        const auto at = text.find('\n', from);
        out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

TEST(SupportReport, WithoutAStateTheFeedbackFollowsTheMemory) {
    const auto l = lines(build_support_report(known_machine(), nullptr, moment()));
    // The null state leaves out the volume, plan and power lines altogether: index 8 is the blank
    // line right after the memory, and the feedback heading follows at 9.
    ASSERT_EQ(l.size(), 17u);
    EXPECT_EQ(l[1], "Gerado em: 05/03/2026 14:07");
    EXPECT_EQ(l[4], "Windows: Windows 10 Pro 22H2 (build 19045.4651)");
    EXPECT_EQ(l[5], "CPU: Intel(R) Core(TM) i5-10400F CPU @ 2.90GHz (6 núcleos, 12 threads)");
    EXPECT_EQ(l[6], "GPU: NVIDIA GeForce GTX 1660 SUPER");
    EXPECT_EQ(l[7], "RAM total: 16,0 GB");
    EXPECT_EQ(l[8], "");
    EXPECT_EQ(l[9], "== Feedback do teste (preencha) ==");
    EXPECT_EQ(l.back(), "Revise este texto antes de compartilhar. Nada foi enviado automaticamente.");
}

TEST(SupportReport, KeptFieldsOfAnotherKindCountAsUnread) {
    // Each field has the wrong kind of value: a number for a text, null, a boolean and a negative
    // number for counts, a fraction for bytes. Each one becomes unknown instead of being
    // converted, so true doesn't turn into 1 core. In the list just the bad element goes and "RTX"
    // stays.
    const StaticInfo read = report_fields(Json{{"windows", 11}, {"cpu_name", nullptr}, {"cpu_physical", true},
                                               {"cpu_logical", -2}, {"gpus", Json::array({"RTX", 3})},
                                               {"ram_total", 1.5}});
    EXPECT_FALSE(read.windows.has_value());
    EXPECT_FALSE(read.cpu_name.has_value());
    EXPECT_FALSE(read.cpu_physical.has_value());
    EXPECT_FALSE(read.cpu_logical.has_value());
    EXPECT_EQ(read.gpus, std::vector<std::string>{"RTX"});
    EXPECT_FALSE(read.ram_total.has_value());
    // A whole value of the wrong kind, here an array, must give the same report as an inventory
    // with nothing known.
    EXPECT_EQ(build_support_report(report_fields(Json::array()), nullptr, moment()),
              build_support_report(StaticInfo{}, nullptr, moment()));
}

TEST(SupportReport, WhatTheInventoryCouldNotRead) {
    StaticInfo info;  // nothing known
    const auto l = lines(build_support_report(info, nullptr, moment()));
    EXPECT_EQ(l[4], "Windows: indisponível");
    EXPECT_EQ(l[5], "CPU: indisponível");
    EXPECT_EQ(l[6], "GPU: indisponível");
    EXPECT_EQ(l[7], "RAM total: —");

    StaticInfo counts_unknown = known_machine();
    // One missing count is enough to drop the parenthesis with both, even though the 6 physical
    // cores are still known.
    counts_unknown.cpu_logical.reset();
    EXPECT_EQ(lines(build_support_report(counts_unknown, nullptr, moment()))[5],
              "CPU: Intel(R) Core(TM) i5-10400F CPU @ 2.90GHz")
        << "a known processor whose counts the platform can't tell prints no parenthesis";
    StaticInfo zero = known_machine();
    // A count of 0 is treated like an unknown one, so the line never claims a processor with 0
    // cores.
    zero.cpu_physical = 0;
    EXPECT_EQ(lines(build_support_report(zero, nullptr, moment()))[5], "CPU: Intel(R) Core(TM) i5-10400F CPU @ 2.90GHz");
}

struct PowerCase {
    const char* what;
    std::string battery_state;
    bool has_battery;
    std::optional<bool> plugged;
    std::string line;
};

TEST(SupportReport, PowerLine) {
    // The first two cases both have has_battery false; battery_state is what separates a missing
    // battery from a failed reading. For a notebook whose mains state is unknown the line says
    // battery, the same as for false.
    const std::vector<PowerCase> cases = {
        {"a desktop without battery", "absent", false, true, "Bateria: ausente. Normal em PCs de mesa."},
        {"a desktop whose battery reading failed", "unknown", false, std::nullopt, "Bateria: leitura indisponível."},
        {"a notebook on mains", "present", true, true, "Alimentação: tomada"},
        {"a notebook on battery", "present", true, false, "Alimentação: bateria"},
        {"a notebook whose mains state is unknown", "present", true, std::nullopt, "Alimentação: bateria"},
    };
    for (const auto& c : cases) {
        SystemState state;
        state.battery_state = c.battery_state;
        state.has_battery = c.has_battery;
        state.plugged = c.plugged;
        // The state has no volumes and no plan name, so the power line is the first one after the
        // memory, at index 8.
        const auto l = lines(build_support_report(known_machine(), &state, moment()));
        EXPECT_EQ(l[8], c.line) << c.what;
        EXPECT_EQ(l[9], "") << c.what << ": no plan line without a plan name";
    }
}

TEST(SupportReport, VolumesAndPlanInOrder) {
    SystemState state;
    // The numbers are total, used, free and percent used. Sizes are divided by 2^30: 512110190592
    // gives 476,9 and 300000000000 gives 279,4. The second volume has nothing used, so its total
    // and free space print alike.
    state.disks = {{"C:\\", 512110190592, 212110190592, 300000000000, 41.4}, {"E:\\", 1073741824, 0, 1073741824, 0.0}};
    state.power_plan_guid = "11111111-2222-3333-4444-555555555555";
    state.power_plan_name = "Jogos à noite";
    state.battery_state = "absent";
    const auto l = lines(build_support_report(known_machine(), &state, moment()));
    // Volumes come first in the order of the list, then the plan, then the power line.
    EXPECT_EQ(l[8], "Disco C:\\: 476,9 GB no total, 279,4 GB livres");
    EXPECT_EQ(l[9], "Disco E:\\: 1,0 GB no total, 1,0 GB livres");
    EXPECT_EQ(l[10], "Plano de energia: Jogos à noite");
    EXPECT_EQ(l[11], "Bateria: ausente. Normal em PCs de mesa.");
}

TEST(SupportReport, DateDigits) {
    // December is month 11 counted from 0, and midnight makes both time fields 0, so an unshifted
    // month or an unpadded zero would show in this line.
    std::tm tm{};
    tm.tm_year = 2027 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    EXPECT_EQ(lines(build_support_report(StaticInfo{}, nullptr, tm))[1], "Gerado em: 31/12/2027 00:00");
    const std::string text = build_support_report(StaticInfo{}, nullptr, tm);
    EXPECT_NE(text.back(), '\n');
}

}  // namespace
}  // namespace velqora::services::report
