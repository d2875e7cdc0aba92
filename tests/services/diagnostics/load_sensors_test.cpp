// The load snapshot and the NVIDIA temperature reader on a simulated machine: which nvidia-smi is
// run (never one an environment variable points to), how its rows are read, when the monitoring
// programs' WMI sensors are read instead, and what the summary says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "inventory_machine.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/services/diagnostics/load_snapshot.hpp"
#include "velqora/services/diagnostics/nvidia_sensors.hpp"

namespace velqora::services {
namespace {

using testing::InventoryMachine;

// Looked for first: with both tools present this one is run, and the Program Files copy is reached
// when this path holds no file.
constexpr const char* SYSTEM32_SMI = "C:\\Windows\\System32\\nvidia-smi.exe";
constexpr const char* PROGRAM_FILES_SMI = "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe";
// The tail below the user folder equals the tail of PROGRAM_FILES_SMI, so a path built from a
// ProgramFiles variable set to that folder would land exactly here.
constexpr const char* ELSEWHERE_SMI = "C:\\Users\\Lucas\\Tools\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe";

class SensorsTest : public ::testing::Test {
protected:
    // The wrapper captures this, so the counter it raises belongs to the same fixture object as
    // the machine. gtest builds a new fixture for each test, which starts both afresh.
    SensorsTest() : m_("gaming-desktop") {
        // Every WMI read is counted, and answered by the machine's own helper.
        m_.sim().add_script(load_snapshot::WMI_SCRIPT, [this](platform::sim::SimContext& c, const platform::ScriptRequest& r) {
            ++wmi_reads_;
            // The built-in helper still answers from the simulated state, so counting changes
            // nothing in what the snapshot receives.
            return (*platform::sim::builtin_scripts().find(load_snapshot::WMI_SCRIPT))(c, r);
        });
    }

    // Both values are Json because nvidia-smi may print a number or a text such as "[N/A]" in
    // either column. Just the first adapter of the image is changed.
    void gpu(const Json& utilization, const Json& temperature) {
        m_.sim().update_state([&](Json& state) {
            state["gpus"][0]["smi_utilization"] = utilization;
            state["gpus"][0]["smi_temperature"] = temperature;
            return true;
        });
    }
    // The argument is an object from namespace to a list of sensors. It replaces the whole member,
    // so sensors from an earlier call don't linger.
    void monitors(const Json& sensors_by_namespace) {
        m_.sim().update_state([&](Json& state) {
            state["hardware_monitors"] = sensors_by_namespace;
            return true;
        });
    }
    // Puts the tool at a simulated Windows path, or takes it away, by touching the host file that
    // stands behind that path.
    void place_tool(const std::string& path, bool present) {
        if (present) {
            const std::string host = m_.sim().host_path(path);
            // An ofstream creates a file but not its folders. Without this step the open would
            // fail silently and the tool would look absent.
            std::filesystem::create_directories(std::filesystem::path(host).parent_path());
            std::ofstream(host) << "MZ";
        } else {
            // Removing a path that doesn't exist returns false and throws nothing, so a case may
            // ask for absence twice in a row.
            std::filesystem::remove(m_.sim().host_path(path));
        }
    }
    // The collector receives its wait as a callback. Advancing the simulated clock lets the
    // measuring interval pass without a real sleep.
    Json snapshot() {
        return load_snapshot::collect(m_.sim(), m_.tracking(), [this](double s) { m_.sim().advance_clock(s); });
    }

    // The name is "GPU Core" whatever the identifier says, so a test that passes a CPU identifier
    // shows that the identifier decides, not the name.
    static Json load_sensor(const std::string& id, double value) {
        return Json{{"name", "GPU Core"}, {"identifier", id}, {"sensor_type", "Load"}, {"value", value}};
    }

    InventoryMachine m_;
    // Raised by the script wrapper from the constructor. A test that takes several snapshots sets
    // it back to 0 before each one.
    int wmi_reads_ = 0;
};

TEST_F(SensorsTest, OnlyTheTwoPlacesTheSystemNamesAreRun) {
    // An unelevated user controls these; the tool is still never looked for through them.
    m_.sim().set_environment_variable("ProgramW6432", "C:\\Users\\Lucas\\Tools");
    m_.sim().set_environment_variable("ProgramFiles", "C:\\Users\\Lucas\\Tools");
    // A real file waits at the place the variables lead to. If the lookup followed them, it would
    // find something to run and the expectations below would fail.
    place_tool(ELSEWHERE_SMI, true);
    EXPECT_EQ(nvidia_sensors::candidate_paths(m_.sim()), (std::vector<std::string>{SYSTEM32_SMI, PROGRAM_FILES_SMI}));
    struct Case {
        bool system32;
        bool program_files;
        std::optional<std::string> run;
    };
    // With both files present System32 wins; with that one gone Program Files is next; with
    // neither, the answer is an empty optional rather than a guess.
    const Case cases[] = {
        {true, true, SYSTEM32_SMI},
        {false, true, PROGRAM_FILES_SMI},
        {false, false, std::nullopt},
    };
    // Each turn sets both places explicitly, so a case doesn't depend on the files the previous
    // one left.
    for (const auto& c : cases) {
        place_tool(SYSTEM32_SMI, c.system32);
        place_tool(PROGRAM_FILES_SMI, c.program_files);
        SCOPED_TRACE(c.run.value_or("none"));
        EXPECT_EQ(nvidia_sensors::installed_tool(m_.sim()), c.run);
        // The image has one adapter, so a tool that runs gives one row. Without a tool the result
        // is an empty array, not an error.
        EXPECT_EQ(load_snapshot::nvidia(m_.sim()).size(), c.run ? 1u : 0u);
    }
    // A folder where the tool should be is no tool; the next place is tried.
    std::filesystem::create_directories(m_.sim().host_path(SYSTEM32_SMI));
    // The last case left both places empty, which is what allows a folder to take the System32
    // name. A check for mere existence would stop at that folder; the result has to be the regular
    // file in Program Files.
    place_tool(PROGRAM_FILES_SMI, true);
    EXPECT_EQ(nvidia_sensors::installed_tool(m_.sim()), std::optional<std::string>(PROGRAM_FILES_SMI));
}

TEST_F(SensorsTest, NvidiaRowsKeepTheAdapterWhenAReadingIsUnknown) {
    // The unreadable load becomes null while 64 is kept as 64.0. The monitoring sensor is a bait:
    // if the null load triggered the second source, a row with 40 percent would show up and the
    // counter would rise.
    gpu("[N/A]", 64);
    monitors(Json{{"root/LibreHardwareMonitor", Json::array({load_sensor("/nvidiagpu/0/load/0", 40)})}});
    const Json s = snapshot();
    ASSERT_EQ(s["gpus"].size(), 1u);
    EXPECT_EQ(s["gpus"][0], (Json{{"name", "NVIDIA GeForce RTX 4070 SUPER"},
                                  {"percent", nullptr},
                                  {"celsius", 64.0},
                                  {"source", "NVIDIA · driver instalado"},
                                  {"scope", "Adaptador, todos os processos"}}));
    EXPECT_EQ(wmi_reads_, 0) << "a row from nvidia-smi is enough";
}

TEST_F(SensorsTest, AFailingNvidiaSmiLeadsToTheMonitoringSensors) {
    // One of the three sensors may become a row. The CPU one is dropped by its identifier although
    // it is named "GPU Core", and the temperature one by its type, so celsius stays null. The load
    // of 40.04 is rounded to one decimal, 40.0.
    monitors(Json{{"root/LibreHardwareMonitor",
                   Json::array({load_sensor("/nvidiagpu/0/load/0", 40.04), load_sensor("/amdcpu/0/load/0", 90),
                                Json{{"name", "GPU Core"}, {"identifier", "/nvidiagpu/0/temperature/0"},
                                     {"sensor_type", "Temperature"}, {"value", 60}}})}});
    struct Fault {
        const char* what;
        std::function<void()> arm;
    };
    // The faults pile up, since no turn undoes the one before: exit code 9 is still set when the
    // time-out is armed, and the tool is removed last. Each turn must lead to the same single row.
    const Fault faults[] = {
        {"exit code", [&] { m_.sim().update_state([](Json& st) { st["nvidia_smi"]["exit_code"] = 9; return true; }); }},
        {"time-out", [&] { m_.arm("time_out", "nvidia-smi.exe"); }},
        {"no tool", [&] { place_tool(SYSTEM32_SMI, false); }},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        f.arm();
        // Without the reset the second turn would count 2 reads and hide whether this snapshot
        // made exactly one.
        wmi_reads_ = 0;
        const Json s = snapshot();
        EXPECT_EQ(wmi_reads_, 1);
        EXPECT_EQ(s["gpus"], Json::array({Json{{"name", "GPU Core"},
                                               {"percent", 40.0},
                                               {"celsius", nullptr},
                                               {"source", "root/LibreHardwareMonitor"},
                                               {"scope", "Sensor do adaptador; confirme a GPU utilizada pelo jogo"}}}));
    }
}

TEST_F(SensorsTest, OneLoadSensorInBothNamespacesIsOneRow) {
    place_tool(SYSTEM32_SMI, false);
    // Both namespaces report the identifier /nvidiagpu/0/load/0, and the LibreHardwareMonitor
    // reading, 12, is the one kept over 13. The value 101 lies past 100 percent and gives no row.
    monitors(Json{{"root/LibreHardwareMonitor", Json::array({load_sensor("/nvidiagpu/0/load/0", 12)})},
                  {"root/OpenHardwareMonitor", Json::array({load_sensor("/nvidiagpu/0/load/0", 13),
                                                            load_sensor("/atigpu/1/load/0", 101)})}});
    const Json rows = load_snapshot::wmi(m_.sim(), m_.tracking());
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["source"], "root/LibreHardwareMonitor");
    EXPECT_EQ(rows[0]["percent"], 12.0);

    // A namespace that fails is skipped; the other still answers.
    m_.arm("fail_read", "wmi:root/LibreHardwareMonitor");
    // The shared identifier is no longer a duplicate once the first namespace is silent, so the
    // row that was hidden before, with 13 percent, now comes through.
    const Json after = load_snapshot::wmi(m_.sim(), m_.tracking());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["source"], "root/OpenHardwareMonitor");
}

TEST_F(SensorsTest, TheTemperatureReaderAndTheSnapshotBoundTemperaturesApart) {
    // The same 125 is judged by two limits: the temperature list leaves the adapter out, while the
    // load snapshot still shows the value. Merging the two checks would change one of them.
    gpu(50, 125);
    EXPECT_EQ(nvidia_sensors::collect(m_.sim()), Json::array()) << "125 °C is no reading for the temperature list";
    EXPECT_EQ(load_snapshot::nvidia(m_.sim())[0]["celsius"], 125.0);
    gpu(50, 71.5);
    // The id has the form of a monitoring program's sensor identifier, with the adapter's line in
    // the output as its first number.
    EXPECT_EQ(nvidia_sensors::collect(m_.sim()), Json::array({Json{{"name", "NVIDIA GeForce RTX 4070 SUPER"},
                                                                   {"id", "/nvidiagpu/0/temperature/0"},
                                                                   {"source", "NVIDIA · driver instalado"},
                                                                   {"kind", "component"},
                                                                   {"value", 71.5}}}));
}

// Feeds raw text to the parsers without a machine, so quoting, line ends and limits are tested
// apart from running the tool.
TEST(NvidiaOutput, RowsAreReadColumnByColumn) {
    struct Case {
        const char* output;
        Json load;          // parse_nvidia
        Json temperatures;  // parse_temperatures, of the first two columns' form
    };
    // A quoted name keeps its comma. The range is checked before rounding: 99.96 passes and
    // becomes 100.0, while 100.04 is refused although it would round to 100.0 too. A temperature
    // of 0 is kept and -1 becomes null. A line with two columns, such as "E, 1", gives no row, and
    // neither does a blank one.
    const Case cases[] = {
        {"A, 12, 45\r\n", Json::array({Json{{"name", "A"}, {"percent", 12.0}, {"celsius", 45.0}}}), Json::array()},
        {"\"B, Ti\", 99.96, 0\n", Json::array({Json{{"name", "B, Ti"}, {"percent", 100.0}, {"celsius", 0.0}}}),
         Json::array()},
        {"C, 100.04, -1\n", Json::array({Json{{"name", "C"}, {"percent", nullptr}, {"celsius", nullptr}}}), Json::array()},
        {"D, x, [N/A]\nE, 1\n\n", Json::array({Json{{"name", "D"}, {"percent", nullptr}, {"celsius", nullptr}}}),
         Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        Json rows = load_snapshot::parse_nvidia(c.output);
        // Source and scope are fixed texts that the adapter test compares in full, so they are
        // taken off here to keep the table to what the columns say.
        for (auto& r : rows) {
            r.erase("source");
            r.erase("scope");
        }
        EXPECT_EQ(rows, c.load);
    }
    // A and C survive. B is 0, D has a third column and E is no number, so these three are
    // dropped.
    const Json t = nvidia_sensors::parse_temperatures("A, 40\nB, 0\nC, 124.9\nD, 50, 3\nE, n/a\n");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0]["id"], "/nvidiagpu/0/temperature/0");
    EXPECT_EQ(t[1]["id"], "/nvidiagpu/2/temperature/0") << "the id carries the output's line";
    std::string many;
    // Twenty valid lines give 16 readings, so the list is cut even when nothing is wrong with the
    // rows.
    for (int i = 0; i < 20; ++i) many += "G, 50\n";
    EXPECT_EQ(nvidia_sensors::parse_temperatures(many).size(), 16u);
}

TEST_F(SensorsTest, PerCoreUseIsMeasuredOverTheInterval) {
    m_.sim().update_state([](Json& state) {
        Json cores = Json::array();
        // Fifteen cores at 10 and one at 95 make 245, and 245 / 16 = 15.3125, shown as 15.3. The
        // single hot core barely moves the average, which is why the busiest core is reported
        // separately.
        for (int i = 0; i < 16; ++i) cores.push_back(i == 3 ? 95.0 : 10.0);
        state["load"]["per_core_percent"] = cores;
        return true;
    });
    // A GPU at 69.9 is under the 70 limit and a core at 95 is over 90, so both conditional notes
    // are among the five counted below.
    gpu(69.9, 50);
    const Json s = snapshot();
    EXPECT_EQ(s["logical_cores"], 16);
    EXPECT_EQ(s["cpu_average"], 15.3);
    EXPECT_EQ(s["cpu_busiest_core"], 95.0);
    EXPECT_EQ(s["notes"].size(), 5u) << s["notes"].dump();
    EXPECT_EQ(s["scope"], std::string(load_snapshot::SCOPE));
}

TEST(SnapshotSummary, NotesFollowTheReadings) {
    // The limit for the spare-capacity note sits between these two values: 69.9 earns it, 70.0
    // doesn't. The null reading beside 70.0 must not count as a low one.
    const Json spare = Json::array({Json{{"percent", 69.9}}});
    const Json full = Json::array({Json{{"percent", 70.0}}, Json{{"percent", nullptr}}});
    struct Case {
        Json cores;
        Json gpus;
        std::size_t logical;
        Json busiest;
        bool spare_note;
        bool busy_note;
    };
    // Cores are rounded before the limit of 90 is applied: 89.94 becomes 89.9 and stays quiet,
    // 89.96 becomes 90.0 and earns the note. The values 150, -1, "x" and null are no readings, so
    // they count neither as cores nor as the busiest. With no cores at all the busiest is null,
    // not 0.
    const Case cases[] = {
        {Json::array(), Json::array(), 0, nullptr, false, false},
        {Json::array({10, 89.94}), full, 2, 89.9, false, false},
        {Json::array({10, 89.96, 150, -1, "x", nullptr}), spare, 2, 90.0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cores.dump());
        const Json s = load_snapshot::summarize(c.cores, c.gpus);
        EXPECT_EQ(s["logical_cores"], c.logical);
        EXPECT_EQ(s["cpu_busiest_core"], c.busiest);
        const auto has = [&](const std::string& start) {
            for (const auto& n : s["notes"]) {
                // Calling rfind with position 0 can match at the very start only, so this is a
                // prefix test. The rest of a note may be reworded or carry numbers without
                // breaking it.
                if (n.get<std::string>().rfind(start, 0) == 0) return true;
            }
            return false;
        };
        EXPECT_EQ(has("A placa de vídeo teve folga"), c.spare_note);
        EXPECT_EQ(has("Uma parte da CPU estava quase no limite"), c.busy_note);
        // The opening and closing notes are present in every case, even the one without readings,
        // so the conditional ones must be inserted between them.
        EXPECT_EQ(s["notes"][0].get<std::string>().rfind("Esta leitura é uma foto do momento", 0), 0u);
        EXPECT_EQ(s["notes"].back().get<std::string>().rfind("GPU é o uso da placa de vídeo", 0), 0u);
    }
}

}  // namespace
}  // namespace velqora::services
