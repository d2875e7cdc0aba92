// The extended diagnostics on a simulated machine: the report's drivers, problem devices and
// temperatures with their bounds, the failed or oversized query, and the processor temperature
// that counts only processor sensors.
#include "velqora/services/diagnostics/extended_diagnostics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inventory_machine.hpp"
#include "velqora/services/diagnostics/load_snapshot.hpp"

namespace velqora::services::extended_diagnostics {
namespace {

using testing::InventoryMachine;

// Read in binary so that line endings count in the comparison. A file that cannot be opened gives
// an empty string, which the caller has to reject.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/scripts/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds each script to a stored copy along with its timeout and output room, so a change to the
// text has to be made in both places.
TEST(SensorScripts, TextsArePinned) {
    struct Case {
        platform::ScriptRequest request;
        double timeout;
        std::size_t characters;
    };
    const Case cases[] = {
        {inventory_request(), 25.0, 2000000},
        {cpu_sensors_request(), 6.0, 262144},
        {load_snapshot::wmi_request(), 5.0, 32768},
    };
    for (const auto& c : cases) {
        const std::string pinned = fixture(c.request.name + ".ps1");
        // Separates a missing or empty copy from a text that differs, and stops before a
        // comparison that would say little.
        ASSERT_FALSE(pinned.empty()) << c.request.name;
        EXPECT_EQ(c.request.text, pinned) << c.request.name;
        EXPECT_EQ(c.request.timeout_seconds, c.timeout) << c.request.name;
        // A UTF-8 character takes at most 4 bytes, so 32768 characters need up to 131072. Allowing
        // more than that lets an output past its cap arrive and be recognised as too long.
        EXPECT_GT(c.request.max_output_bytes, c.characters * 4) << "room to see an output past its cap";
    }
    // Array order counts in the comparison, so both requests must name the two sources in this
    // same order.
    const Json namespaces = Json::array({"root/LibreHardwareMonitor", "root/OpenHardwareMonitor"});
    EXPECT_EQ(inventory_request().data, (Json{{"namespaces", namespaces}}));
    EXPECT_EQ(load_snapshot::wmi_request().data,
              (Json{{"namespaces", namespaces},
                    {"pattern", "/(intelgpu|amdgpu|atigpu|nvidiagpu)/[0-9]+/load/0$"},
                    {"limit", 16}}));
}

// The type is fixed to temperature. What tells a processor sensor from others in these tests is
// the identifier, not the name.
Json sensor(const std::string& name, const std::string& id, double value) {
    return Json{{"name", name}, {"identifier", id}, {"sensor_type", "Temperature"}, {"value", value}};
}

// Starts each test from one machine with a single usable temperature zone, an adapter at 58
// degrees, a problem device and a signed driver. Tests then change only the part they are about.
class ExtendedTest : public ::testing::Test {
protected:
    ExtendedTest() : m_("gaming-desktop") {
        change([](Json& state) {
            state["gpus"][0]["smi_temperature"] = 58;
            // Tenths of kelvin: 40.05 °C, and a zone that reports 0 K.
            state["acpi_thermal_zones"] = Json::array({Json{{"instance_name", "ACPI\\ThermalZone\\TZ00_0"},
                                                            {"current_temperature", 3132}},
                                                       Json{{"instance_name", "ACPI\\ThermalZone\\TZ01_0"},
                                                            {"current_temperature", 0}}});
            // Comes back in the report as a device row with code 22.
            state["problem_devices"] = Json::array({Json{{"name", "Controlador de rede"}, {"error_code", 22}}});
            // The date is stored as a plain day and expected in the report as milliseconds since
            // 1970: midnight UTC on 2024-08-14 is 1723593600000.
            state["pnp_signed_drivers"] = Json::array({Json{{"device_name", "NVIDIA GeForce RTX 4070 SUPER"},
                                                            {"device_class", "DISPLAY"},
                                                            {"driver_version", "32.0.15.6094"},
                                                            {"driver_date", "2024-08-14"},
                                                            {"provider", "NVIDIA"},
                                                            {"signed", true}}});
        });
    }
    // Wraps an edit that returns nothing into the callback update_state takes, which has to return
    // a bool, so tests need not repeat that return.
    void change(const std::function<void(Json&)>& edit) {
        m_.sim().update_state([&](Json& state) {
            edit(state);
            return true;
        });
    }
    // Collects anew on every call, so a test can change the machine or arm a failure between two
    // reports.
    Json report() { return collect(m_.sim(), m_.tracking()); }
    std::optional<double> cpu() { return cpu_temperature(m_.sim(), m_.tracking()); }

    InventoryMachine m_;
};

TEST_F(ExtendedTest, WithoutAMonitoringProgramZonesAndAdaptersAreListedButNoProcessor) {
    const Json r = report();
    // 3132 tenths of a kelvin are 313.2 K, or 40.05 °C, shown as 40.1 after rounding to one
    // decimal. The rows are compared in order, zones before adapters.
    EXPECT_EQ(r["temperatures"],
              Json::array({Json{{"name", "ACPI\\ThermalZone\\TZ00_0"}, {"celsius", 40.1}, {"source", "ACPI"},
                                {"kind", "zone"}, {"id", "ACPI\\ThermalZone\\TZ00_0"}},
                           Json{{"name", "NVIDIA GeForce RTX 4070 SUPER"}, {"celsius", 58.0},
                                {"source", "NVIDIA · driver instalado"}, {"kind", "component"},
                                {"id", "/nvidiagpu/0/temperature/0"}}}))
        << "the zone at 0 K (about -273 °C) is dropped";
    EXPECT_EQ(r["drivers"], Json::array({Json{{"name", "NVIDIA GeForce RTX 4070 SUPER"},
                                              {"category", "DISPLAY"},
                                              {"version", "32.0.15.6094"},
                                              {"date", "/Date(1723593600000)/"},
                                              {"provider", "NVIDIA"},
                                              {"signed", true}}}));
    EXPECT_EQ(r["devices"], Json::array({Json{{"name", "Controlador de rede"}, {"code", 22}}}));
    // Dropping the zone at 0 K is ordinary filtering and must not show up as an error.
    EXPECT_EQ(r["errors"], Json::array());
    EXPECT_EQ(r["driver_update_checked"], false);
    EXPECT_EQ(r["notice"], std::string(NOTICE));
    // Two temperatures are listed, but one is a zone and the other a graphics adapter, so neither
    // may stand in for the processor.
    EXPECT_EQ(cpu(), std::nullopt);
}

TEST_F(ExtendedTest, OnlyProcessorSensorsGiveTheProcessorTemperature) {
    // The disk at 90.0 and the graphics core at 70.0 are hotter than any processor sensor, so a
    // plain maximum over all rows would give a wrong answer. Of the processor's 61.4 and 55.0 the
    // higher one counts.
    change([](Json& state) {
        state["hardware_monitors"] = Json{
            {"root/LibreHardwareMonitor", Json::array({sensor("CPU CCD1", "/amdcpu/0/temperature/2", 61.4),
                                                       sensor("CPU Package", "/amdcpu/0/temperature/0", 55.0),
                                                       sensor("GPU Core", "/nvidiagpu/0/temperature/0", 70.0),
                                                       sensor("Disk", "/nvme/0/temperature/0", 90.0)})},
            {"root/OpenHardwareMonitor", Json::array({sensor("CPU CCD1", "/amdcpu/0/temperature/2", 61.4)})}};
    });
    EXPECT_EQ(cpu(), std::optional<double>(61.4));
    const Json r = report();
    int ccd = 0;
    // The comparison yields true or false and adds 1 or 0, so the sum is the number of rows with
    // this identifier.
    for (const auto& t : r["temperatures"]) ccd += t["id"] == "/amdcpu/0/temperature/2";
    EXPECT_EQ(ccd, 2) << "the same sensor from two programs: two sources, two rows";

    struct Case {
        Json temperatures;
        std::optional<double> expected;
    };
    // Fed directly to the selection without a machine. The first identifier matches despite its
    // capitals; the board sensor lacks a processor identifier and the zone has the wrong kind, so
    // neither counts; of 30.0 and 33.5 the higher wins.
    const Case cases[] = {
        {Json::array({Json{{"kind", "component"}, {"id", "/IntelCPU/0/temperature/1"}, {"celsius", 48.0}}}), 48.0},
        {Json::array({Json{{"kind", "component"}, {"id", "/lpc/it8688e/temperature/0"}, {"celsius", 48.0}},
                      Json{{"kind", "zone"}, {"id", "/cpu/zone"}, {"celsius", 50.0}}}),
         std::nullopt},
        {Json::array({Json{{"kind", "component"}, {"id", "/cpu/0"}, {"celsius", 30.0}},
                      Json{{"kind", "component"}, {"id", "/cpu/1"}, {"celsius", 33.5}}}),
         33.5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(highest_cpu_temperature(Json{{"temperatures", c.temperatures}}), c.expected) << c.temperatures.dump();
    }
}

TEST_F(ExtendedTest, DriversBeyondTheLimitAreCutAndSaidSo) {
    change([](Json& state) {
        Json drivers = Json::array();
        // 600 drivers exceed the limit. Numbering them from 0 lets the last name kept show exactly
        // where the cut fell.
        for (int i = 0; i < 600; ++i) {
            drivers.push_back(Json{{"device_name", "Device " + std::to_string(i)}, {"signed", true}});
        }
        state["pnp_signed_drivers"] = drivers;
    });
    const Json r = report();
    EXPECT_EQ(r["drivers"].size(), MAX_DRIVERS);
    // Indices 0 to 511 make 512 rows, so the cut keeps the first ones in their original order.
    EXPECT_EQ(r["drivers"].back()["name"], "Device 511");
    EXPECT_EQ(r["errors"], Json::array({"driver_limit"}));
}

TEST_F(ExtendedTest, AFailingPartNamesItselfAndAFailedQueryKeepsTheAdapterTemperatures) {
    // Fails only the drivers part. The devices must still arrive, and the error list names just
    // the part that is missing.
    m_.arm("fail_read", "wmi:drivers");
    const Json part = report();
    EXPECT_EQ(part["errors"], Json::array({"drivers"}));
    EXPECT_EQ(part["drivers"], Json::array());
    EXPECT_EQ(part["devices"].size(), 1u);

    // What remains when the whole query fails. The zone is gone because it comes from the script's
    // answer, while the adapter's temperature is obtained apart from it.
    const Json nvidia_only = Json::array({Json{{"name", "NVIDIA GeForce RTX 4070 SUPER"},
                                               {"celsius", 58.0},
                                               {"source", "NVIDIA · driver instalado"},
                                               {"kind", "component"},
                                               {"id", "/nvidiagpu/0/temperature/0"}}});
    struct Case {
        const char* what;
        platform::sim::ScriptHandler answer;
    };
    const auto answering = [](int code, std::string out) {
        // Captures the code and the output by value, because the handler is called long after this
        // function has returned.
        return [code, out](platform::sim::SimContext&, const platform::ScriptRequest&) {
            platform::SpawnResult r;
            r.exit_code = code;
            r.out = out;
            return r;
        };
    };
    // Well-formed JSON with an empty driver list, so nothing but its length can cause the refusal.
    const std::string oversized = "{\"drivers\":[],\"pad\":\"" + std::string(MAX_INVENTORY_OUTPUT, 'x') + "\"}";
    const Case cases[] = {
        {"exit code", answering(1, "{}")},
        {"not an object", answering(0, "[]")},
        {"not JSON", answering(0, "Get-CimInstance : Invalid class")},
        {"oversized", answering(0, oversized)},
    };
    for (const auto& c : cases) {
        // Adds the name of the case to every failure below, as the expectations themselves do not
        // mention it.
        SCOPED_TRACE(c.what);
        m_.sim().add_script(INVENTORY_SCRIPT, c.answer);
        const Json r = report();
        EXPECT_EQ(r["errors"], Json::array({"query_failed"}));
        EXPECT_EQ(r["temperatures"], nvidia_only);
        EXPECT_EQ(r["drivers"], Json::array());
    }
    // Puts a valid answer in place before the time-out is armed, so the failure can only come from
    // the time-out and not from the last bad answer.
    m_.sim().add_script(INVENTORY_SCRIPT, answering(0, "{\"drivers\":[]}"));
    m_.arm("time_out", "script:" + std::string(INVENTORY_SCRIPT));
    EXPECT_EQ(report()["errors"], Json::array({"query_failed"}));
}

TEST(ExtendedNormalize, RowsAreCleanedAndBounded) {
    const std::string long_name(300, 'n');
    // Passes hand-made rows straight to normalize, mixing valid values with wrong types and edge
    // values to show which are repaired, which are emptied and which are dropped.
    Json input = {
        {"errors", Json::array({"devices", 5, "a", "b", "c", "d", "e", "f", "g"})},
        {"drivers", Json::array({Json{{"DeviceName", long_name}, {"DeviceClass", nullptr}, {"DriverVersion", 10},
                                      {"IsSigned", "yes"}},
                                 "not an object"})},
        {"devices", Json::array({Json{{"Name", "a"}, {"ConfigManagerErrorCode", 0}},
                                 Json{{"Name", "b"}, {"ConfigManagerErrorCode", 28.0}},
                                 Json{{"Name", "c"}, {"ConfigManagerErrorCode", 28}}})},
        {"sensors", Json::array({Json{{"value", 125}, {"id", "x"}, {"source", "s"}},
                                 Json{{"value", 0.04}, {"id", "y"}, {"source", "s"}},
                                 Json{{"value", 124.96}, {"id", "z"}, {"source", "s"}},
                                 Json{{"value", 30}, {"id", "z"}, {"source", "s"}},
                                 Json{{"value", true}, {"id", "w"}, {"source", "s"}}})},
    };
    // A fixed moment, 15:00 UTC on 2024-08-27, so that the time stamp in the report can be
    // compared exactly.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1724770800));
    const Json r = normalize(input, now);
    // The cut comes before the type check: "g" is the ninth entry and is lost, then the number 5
    // is removed, leaving seven and not eight.
    EXPECT_EQ(r["errors"], Json::array({"devices", "a", "b", "c", "d", "e", "f"})) << "the first 8, texts only";
    // The entry that is plain text is skipped without spoiling the row beside it.
    ASSERT_EQ(r["drivers"].size(), 1u);
    EXPECT_EQ(r["drivers"][0]["name"], std::string(250, 'n'));
    EXPECT_EQ(r["drivers"][0]["category"], "");
    // A number is turned into text here, whereas the null class above becomes an empty string.
    EXPECT_EQ(r["drivers"][0]["version"], "10");
    EXPECT_EQ(r["drivers"][0]["date"], "");
    // The text "yes" is not a boolean, so the signature is reported as unknown and is not taken
    // for true.
    EXPECT_TRUE(r["drivers"][0]["signed"].is_null());
    // Code 0 is left out, and 28.0 is dropped although it equals 28, because only a whole-number
    // type is accepted as a code.
    EXPECT_EQ(r["devices"], Json::array({Json{{"name", "c"}, {"code", 28}}}));
    // Two of five survive: 125 is not below the upper bound, 30 repeats the identifier and source
    // of the row before it, and true is not a number.
    ASSERT_EQ(r["temperatures"].size(), 2u);
    EXPECT_EQ(r["temperatures"][0]["celsius"], 0.0) << "above 0 before rounding";
    // The bound applies to the raw 124.96, so the rounded value may show 125.0 even though a
    // reading of 125 is refused.
    EXPECT_EQ(r["temperatures"][1]["celsius"], 125.0);
    EXPECT_EQ(r["checked_at"], "2024-08-27T15:00:00+00:00");
    // Input that is not an object at all gives a report with empty lists instead of an exception.
    EXPECT_EQ(normalize(Json("garbage"), now)["drivers"], Json::array());
}

}  // namespace
}  // namespace velqora::services::extended_diagnostics
