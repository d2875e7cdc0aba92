// The machine inventory on the simulated machines: what each image reports, what a failing or
// slow source turns into, cancellation, and the live load driven by the machine's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "inventory_machine.hpp"
#include "log_capture.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/diagnostics/gpu_memory.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::diagnosis {
namespace {

using platform::sim::SimContext;
using testing::InventoryMachine;

constexpr std::uint64_t GiB = 1ull << 30;

// Keeps the order of the collected disks, so comparing the result with a literal list checks
// order, extra volumes and missing volumes in one step.
std::vector<std::string> mounts(const SystemState& s) {
    std::vector<std::string> out;
    for (const auto& d : s.disks) out.push_back(d.mount);
    return out;
}

// The whole message must match, not a part of it, and only the "velqora.diagnosis" logger is
// looked at. Rewording a log line in the service therefore breaks the tests that call this.
bool logged(const testing::LogCapture& log, const std::string& text) {
    for (const auto& m : log.messages("velqora.diagnosis")) {
        if (m == text) return true;
    }
    return false;
}

// --- Each image ---

TEST(DiagnosisImages, GamingDesktop) {
    InventoryMachine m("gaming-desktop");
    auto service = m.service();
    const StaticInfo info = service->collect_static();
    EXPECT_EQ(info.cpu_name, "AMD Ryzen 7 7800X3D 8-Core Processor") << "the brand string's padding is collapsed";
    EXPECT_EQ(info.cpu_physical, 8);
    EXPECT_EQ(info.cpu_logical, 16);
    EXPECT_EQ(info.gpus, (std::vector<std::string>{"NVIDIA GeForce RTX 4070 SUPER", "AMD Radeon(TM) Graphics"}));
    EXPECT_EQ(info.gpu_source, "cim");
    // An ASSERT rather than an EXPECT, because the lines below index the vector and would read
    // past its end if an adapter were missing.
    ASSERT_EQ(info.gpu_details.size(), 2u) << "the basic render driver is left out";
    EXPECT_EQ(info.gpu_details[0].name, "NVIDIA GeForce RTX 4070 SUPER");
    EXPECT_EQ(info.gpu_details[0].dedicated_bytes, 12 * GiB);
    EXPECT_EQ(info.gpu_details[0].vendor, 0x10DEu);
    // 512ull << 20 is 512 MiB, or 536870912 bytes. The integrated adapter has its own dedicated
    // figure, so it counts as a second hardware adapter in the budget check below.
    EXPECT_EQ(info.gpu_details[1].dedicated_bytes, 512ull << 20);
    EXPECT_TRUE(info.gpu_details_complete);
    EXPECT_EQ(info.gpu_memory_source, "DXGI");
    EXPECT_EQ(info.ram_total, 33461235712ull);
    EXPECT_EQ(info.windows, "Windows 11 Pro 23H2 (build 22631.3880)");
    EXPECT_EQ(info.board_manufacturer, "ASUSTeK COMPUTER INC.");
    EXPECT_EQ(info.board_product, "ROG STRIX B650E-F GAMING WIFI");
    EXPECT_EQ(gpu_memory::dedicated_budget(to_json(info)), std::nullopt) << "two hardware adapters";

    const SystemState state = service->collect_state();
    // The third entry is a volume mounted in a folder, not under a drive letter, so code that
    // handles mounts can't assume a two-character drive name.
    EXPECT_EQ(mounts(state), (std::vector<std::string>{"C:\\", "D:\\", "C:\\Games\\Biblioteca SSD\\"}));
    EXPECT_EQ(state.disks[0].total, 1999317352448ull);
    EXPECT_EQ(state.disks[0].free, 812345671680ull);
    EXPECT_EQ(state.disks[0].used, 1999317352448ull - 812345671680ull);
    // The share is used space over total, rounded to one decimal: 1186971680768 / 1999317352448 is
    // 59.369 %, which becomes 59.4. EXPECT_DOUBLE_EQ would reject the unrounded value.
    EXPECT_DOUBLE_EQ(state.disks[0].percent, 59.4);
    EXPECT_EQ(state.power_plan_guid, std::string(GUID_ULTIMATE));
    // The simulated tool prints this plan as "Desempenho Máximo" with a capital M. The lower-case
    // m expected here shows that the name comes from the service's own naming of the GUID and not
    // from the printed text.
    EXPECT_EQ(state.power_plan_name, "Desempenho máximo") << "a known plan shows its own name";
    EXPECT_EQ(state.battery_state, "absent");
    EXPECT_FALSE(state.has_battery);
    // Comparing the optional with a plain value also fails when it is empty, so this checks both
    // that the line state is known and that it is true.
    EXPECT_EQ(state.plugged, true);
    EXPECT_EQ(state.battery_percent, std::nullopt);
    EXPECT_EQ(state.battery_secs_left, std::nullopt);
    // Stops the test before the dereference below, which would be undefined on an empty optional.
    ASSERT_TRUE(state.uptime_s);
    // Booted 1 h 21 min 23 s before the image was taken (20:14:37 to 21:36:00), an hour ago.
    EXPECT_DOUBLE_EQ(*state.uptime_s, 4883.0 + 3600.0);
}

TEST(DiagnosisImages, HomeNotebook) {
    InventoryMachine m("home-notebook");
    auto service = m.service();
    const StaticInfo info = service->collect_static();
    EXPECT_EQ(info.windows, "Windows 10 Home 22H2 (build 19045.4651)");
    EXPECT_EQ(info.gpus, (std::vector<std::string>{"Intel(R) Iris(R) Xe Graphics"})) << "one name stays a list";
    ASSERT_EQ(info.gpu_details.size(), 1u);
    EXPECT_EQ(info.gpu_details[0].shared_bytes, 4148903936ull);
    // One hardware adapter is not enough for a budget: its 134217728 dedicated bytes still give
    // none. The desktop test reaches the same empty result by having two adapters.
    EXPECT_EQ(gpu_memory::dedicated_budget(to_json(info)), std::nullopt) << "128 MiB integrated";
    EXPECT_EQ(info.board_manufacturer, "LENOVO");
    const SystemState state = service->collect_state();
    EXPECT_EQ(mounts(state), (std::vector<std::string>{"C:\\"}));
    // 254849372160 total minus 18654705664 free leaves 236194666496 used, which is 92.68 % and
    // rounds to 92.7.
    EXPECT_DOUBLE_EQ(state.disks[0].percent, 92.7);
    EXPECT_EQ(state.power_plan_guid, std::string(GUID_BALANCED));
    EXPECT_EQ(state.power_plan_name, "Equilibrado");
    EXPECT_EQ(state.battery_state, "present");
    EXPECT_TRUE(state.has_battery);
    EXPECT_EQ(state.plugged, false);
    EXPECT_EQ(state.battery_percent, 57);
    // The remaining time is reported because the machine runs on battery. On mains the same
    // reading would be dropped, as the power status cases further down show.
    EXPECT_EQ(state.battery_secs_left, 8460);
}

TEST(DiagnosisImages, EnterpriseWorkstation) {
    InventoryMachine m("enterprise-workstation");
    auto service = m.service();
    const StaticInfo info = service->collect_static();
    EXPECT_EQ(info.windows, "Windows 11 Enterprise 22H2 (build 22621.3737)");
    // The logical count is not twice the physical one here, unlike the desktop's 8 and 16, so a
    // service that derived one from the other would fail on this image.
    EXPECT_EQ(info.cpu_physical, 16);
    EXPECT_EQ(info.cpu_logical, 24);
    EXPECT_EQ(info.board_manufacturer, "Dell Inc.");
    const SystemState state = service->collect_state();
    EXPECT_EQ(mounts(state), (std::vector<std::string>{"C:\\"})) << "the optical drive and the network drive are left out";
    EXPECT_EQ(state.power_plan_name, "Equilibrado") << "the English rendering of powercfg is read as well";
    EXPECT_EQ(state.battery_state, "absent");
}

// Pins the key order as well as the values. Adding, renaming or moving a field in to_json needs
// the same change in these lists.
TEST(DiagnosisRecords, SerialisedFieldByFieldInOrder) {
    InventoryMachine m("home-notebook");
    auto service = m.service();
    const Json info = to_json(service->collect_static());
    std::vector<std::string> keys;
    // The walk yields keys in the order to_json inserted them. A container that sorts its keys
    // would put board_manufacturer before cpu_name and fail the comparison.
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu_name", "cpu_physical", "cpu_logical", "gpus", "gpu_details",
                                              "gpu_details_complete", "gpu_memory_source", "gpu_source", "ram_total",
                                              "windows", "storage_inventory", "board_manufacturer", "board_product"}));
    // The adapter is compared as a whole object, so an added or dropped field fails as surely as a
    // wrong value. 134217728 is 128 MiB.
    EXPECT_EQ(info["gpu_details"][0],
              (Json{{"name", "Intel(R) Iris(R) Xe Graphics"}, {"dedicated_bytes", 134217728}, {"shared_bytes", 4148903936},
                    {"vendor", 0x8086}, {"software", false}, {"remote", false}}));
    const Json state = to_json(service->collect_state());
    keys.clear();
    for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"disks", "power_plan_guid", "power_plan_name", "battery_state", "has_battery",
                                              "plugged", "battery_percent", "battery_secs_left", "uptime_s"}));
    EXPECT_EQ(state["disks"][0],
              (Json{{"mount", "C:\\"}, {"total", 254849372160}, {"used", 254849372160 - 18654705664},
                    {"free", 18654705664}, {"percent", 92.7}}));
    // Sampling without processes leaves the optional list empty, and it is written as an explicit
    // null. That differs from an empty array, which means the list was asked for and nothing was
    // found.
    const Json sample = to_json(service->sample_live(false));
    EXPECT_TRUE(sample["processes"].is_null());
}

// --- Failing sources ---

TEST(DiagnosisSources, AdapterQueryThatTimesOutFallsBackToTheRegistry) {
    InventoryMachine m("gaming-desktop");
    // The capture is set up before the collection runs so that the warning logged on the way is
    // caught.
    testing::LogCapture log;
    // The fault is aimed at one named script, so the registry and DXGI still answer and the
    // fallback has something to read.
    m.arm("time_out", "script:diagnosis.gpu_names");
    const StaticInfo info = m.service()->collect_static();
    EXPECT_EQ(info.gpus, (std::vector<std::string>{"NVIDIA GeForce RTX 4070 SUPER", "AMD Radeon(TM) Graphics"}))
        << "the four-digit subkeys only: Configuration is no adapter";
    // The registry gives the same two names as the adapter query does on this image, so only the
    // source field shows which path was taken.
    EXPECT_EQ(info.gpu_source, "registry");
    EXPECT_TRUE(logged(log, "Consulta CIM da GPU falhou (CommandTimeout); usando registro."));
}

TEST(DiagnosisSources, AdapterQueryOutputs) {
    struct Case {
        const char* what;
        int exit_code;
        std::string out;
        std::vector<std::string> gpus;
        std::string source;
    };
    // The rejected outputs are built so that one property alone rules each out. The failing exit
    // code comes with a valid list, and the oversized text is valid JSON with 70000 spaces between
    // its items. If either were accepted, the made-up name "X" would appear in place of the
    // registry's two adapters.
    const std::vector<Case> cases = {
        {"a single name as a string", 0, "\"NVIDIA GeForce RTX 4070 SUPER\"\r\n", {"NVIDIA GeForce RTX 4070 SUPER"}, "cim"},
        {"an empty list", 0, "[]\r\n", {"NVIDIA GeForce RTX 4070 SUPER", "AMD Radeon(TM) Graphics"}, "registry"},
        {"a failing exit code", 1, "[\"X\"]", {"NVIDIA GeForce RTX 4070 SUPER", "AMD Radeon(TM) Graphics"}, "registry"},
        {"an error text", 0, "Get-CimInstance : Acesso negado.", {"NVIDIA GeForce RTX 4070 SUPER", "AMD Radeon(TM) Graphics"},
         "registry"},
        {"an oversized output", 0, "[\"X\"," + std::string(70000, ' ') + "\"Y\"]",
         {"NVIDIA GeForce RTX 4070 SUPER", "AMD Radeon(TM) Graphics"}, "registry"},
    };
    for (const auto& c : cases) {
        // A new machine for each case keeps one case's script from answering the next.
        InventoryMachine m("gaming-desktop");
        // Takes over the adapter query's script with this case's output. The lambda holds c by
        // reference, which is sound because the machine is destroyed at the end of the same loop
        // pass.
        m.sim().add_script(GPU_NAMES_SCRIPT, [&](SimContext&, const platform::ScriptRequest&) {
            platform::SpawnResult r;
            r.exit_code = c.exit_code;
            r.out = c.out;
            return r;
        });
        const StaticInfo info = m.service()->collect_static();
        EXPECT_EQ(info.gpus, c.gpus) << c.what;
        EXPECT_EQ(info.gpu_source, c.source) << c.what;
    }
}

TEST(DiagnosisSources, NoAdapterNamesAnywhere) {
    InventoryMachine m("home-notebook");
    m.arm("time_out", "script:diagnosis.gpu_names");
    // With the query timing out, the registry fallback must be closed too, or it would still
    // supply the names and the source would read "registry".
    m.sim().set_registry_access(platform::Hive::hklm, DISPLAY_CLASS_KEY, "read_denied");
    const StaticInfo info = m.service()->collect_static();
    EXPECT_TRUE(info.gpus.empty());
    EXPECT_EQ(info.gpu_source, "none");
    EXPECT_EQ(info.gpu_details.size(), 1u) << "the adapter memory comes from DXGI alone";
}

// Names and memory come from separate sources. Losing DXGI empties the details and marks them
// incomplete, yet both adapter names are still there.
TEST(DiagnosisSources, DxgiThatFailsLeavesTheDetailsEmpty) {
    InventoryMachine m("gaming-desktop");
    m.arm("fail_read", "dxgi:enumerate");
    const StaticInfo info = m.service()->collect_static();
    EXPECT_TRUE(info.gpu_details.empty());
    EXPECT_FALSE(info.gpu_details_complete);
    EXPECT_EQ(info.gpu_memory_source, "none");
    EXPECT_EQ(info.gpus.size(), 2u);

    m.arm("time_out", "dxgi:enumerate");
    const StaticInfo cut = m.service()->collect_static();
    // This machine has two adapters, so a single row is a partial result. The rows already read
    // are kept with their source, and only gpu_details_complete tells a reader that the list was
    // cut short.
    ASSERT_EQ(cut.gpu_details.size(), 1u) << "the rows read before the budget ran out";
    EXPECT_FALSE(cut.gpu_details_complete);
    EXPECT_EQ(cut.gpu_memory_source, "DXGI");
}

TEST(DiagnosisSources, PowercfgThatTimesOutGivesNoPlan) {
    InventoryMachine m("gaming-desktop");
    testing::LogCapture log;
    m.arm("time_out", "powercfg.exe");
    const SystemState state = m.service()->collect_state();
    EXPECT_EQ(state.power_plan_guid, std::nullopt);
    EXPECT_EQ(state.power_plan_name, std::nullopt);
    // The plan is one part of the state: its failure leaves two empty optionals and a log line but
    // doesn't stop the disks from being collected.
    EXPECT_EQ(state.disks.size(), 3u) << "the rest of the state is read";
    EXPECT_TRUE(logged(log, "powercfg falhou (CommandTimeout)."));
}

TEST(DiagnosisSources, PowercfgOutputs) {
    struct Case {
        const char* what;
        int exit_code;
        std::string out;  // UTF-8, encoded in the machine's code page
        std::optional<std::string> guid;
        std::optional<std::string> name;
    };
    // The GUID decides the name. A known one gets the service's own label even when printed in
    // upper case with an English name, while an unknown one keeps the text in brackets. A non-zero
    // exit code discards even a well-formed line. The oversized case still finds its plan after
    // 100000 spaces, so the end of the output has to survive any cut, unlike the adapter list,
    // which is rejected when too long.
    const std::vector<Case> cases = {
        {"a custom plan keeps the name Windows printed", 0,
         "GUID do Esquema de Energia: 3f6a2b1c-9d8e-4f70-a1b2-c3d4e5f60718  (Jogos à noite)\r\n",
         "3f6a2b1c-9d8e-4f70-a1b2-c3d4e5f60718", "Jogos à noite"},
        {"a known plan under Windows' own name", 0,
         "GUID do Esquema de Energia: 8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C  (High performance)\r\n",
         std::string(GUID_HIGH_PERFORMANCE), "Alto desempenho"},
        {"a failing exit code", 1, "GUID do Esquema de Energia: 381b4222-f694-41f0-9685-ff5bb260df2e  (Equilibrado)\r\n",
         std::nullopt, std::nullopt},
        {"an error text", 0, "Parâmetros inválidos -- tente \"/?\" para obter ajuda\r\n", std::nullopt, std::nullopt},
        {"nothing", 0, "", std::nullopt, std::nullopt},
        {"oversized output with the plan at its end", 0,
         std::string(100000, ' ') + "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n",
         std::string(GUID_BALANCED), "Equilibrado"},
    };
    for (const auto& c : cases) {
        InventoryMachine m("gaming-desktop");
        m.sim().add_tool("powercfg.exe", [&](SimContext&, const platform::SpawnRequest& req) {
            // Checked inside the fake tool, so each run also proves that the service asks for the
            // active scheme and passes nothing else.
            EXPECT_EQ(req.arguments, (std::vector<std::string>{"/getactivescheme"}));
            platform::SpawnResult r;
            r.exit_code = c.exit_code;
            // The service decodes the output with the machine's code page, so the fake has to
            // produce those bytes. Plain UTF-8 would garble "Jogos à noite". The dereference
            // relies on every case using only characters that code page 850 can hold.
            r.out = *platform::encode_code_page(850, c.out);
            return r;
        });
        const SystemState state = m.service()->collect_state();
        EXPECT_EQ(state.power_plan_guid, c.guid) << c.what;
        EXPECT_EQ(state.power_plan_name, c.name) << c.what;
    }
}

TEST(DiagnosisSources, PlanCacheServesStateWithoutThePlan) {
    InventoryMachine m("home-notebook");
    std::atomic<int> runs{0};
    // Counts real runs of the tool, which the returned state can't show, since a cached plan and a
    // fresh one look the same.
    m.sim().add_tool("powercfg.exe", [&](SimContext&, const platform::SpawnRequest&) {
        ++runs;
        platform::SpawnResult r;
        r.exit_code = 0;
        // Pure ASCII, so it reads the same in any of the code pages involved and needs no encoding
        // step.
        r.out = "GUID do Esquema de Energia: 381b4222-f694-41f0-9685-ff5bb260df2e  (Equilibrado)\r\n";
        return r;
    });
    auto service = m.service();
    // The second argument says whether the plan must be read again. With false the cached plan is
    // used, but an empty cache still forces one read, so a first caller never gets a state without
    // its plan.
    EXPECT_EQ(service->collect_state(nullptr, false).power_plan_name, "Equilibrado") << "nothing cached yet: read";
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(service->collect_state(nullptr, false).power_plan_name, "Equilibrado");
    EXPECT_EQ(runs.load(), 1) << "served from the cache";
    // True runs the tool again although a plan is cached, which takes the count from 1 to 2.
    EXPECT_EQ(service->collect_state(nullptr, true).power_plan_name, "Equilibrado");
    EXPECT_EQ(runs.load(), 2);
}

TEST(DiagnosisSources, RegistryGapsBecomeNulls) {
    InventoryMachine m("gaming-desktop");
    m.sim().set_registry_access(platform::Hive::hklm, BIOS_KEY, "read_denied");
    m.sim().set_registry_access(platform::Hive::hklm, PROCESSOR_KEY, "read_denied");
    m.sim().set_registry_access(platform::Hive::hklm, CURRENT_VERSION_KEY, "read_denied");
    const StaticInfo info = m.service()->collect_static();
    EXPECT_EQ(info.board_manufacturer, std::nullopt);
    EXPECT_EQ(info.board_product, std::nullopt);
    // The metrics' description replaces the brand string, so a readable name survives the loss of
    // the processor key. The board has no such substitute and becomes null.
    EXPECT_EQ(info.cpu_name, "AMD64 Family 25 Model 97 Stepping 2, AuthenticAMD") << "the platform's description";
    // The same image reads as "Windows 11 Pro 23H2" when the registry is open. The fallback text
    // carries the kernel version, which still begins with 10.0 on Windows 11.
    EXPECT_EQ(info.windows, "Windows 10 10.0.22631") << "the generic description without a product name";
}

// Metrics that fail every reading.
class BrokenMetrics : public platform::Metrics {
public:
    // Throwing is a different failure from returning an empty optional, which most of these
    // signatures also allow. The service has to turn both into missing values, and this class
    // covers the throwing side.
    std::optional<platform::CpuTimes> cpu_times() override { throw std::runtime_error("counters"); }
    std::optional<platform::MemoryStatus> memory() override { throw std::runtime_error("memory"); }
    std::optional<std::uint32_t> physical_cores() override { throw std::runtime_error("cores"); }
    std::optional<std::uint32_t> logical_cores() override { throw std::runtime_error("cores"); }
    // The two descriptions return plain strings, so an exception is the one way they can signal
    // failure apart from an empty text.
    std::string processor_description() override { throw std::runtime_error("cpu"); }
    std::string system_description() override { throw std::runtime_error("system"); }
    std::optional<std::chrono::system_clock::time_point> boot_time() override { throw std::runtime_error("boot"); }
    platform::Listing<platform::Partition> partitions(std::size_t) override { throw std::runtime_error("volumes"); }
    std::optional<platform::DiskUsage> disk_usage(const std::string&) override { throw std::runtime_error("usage"); }
    platform::Listing<platform::ProcessEntry> processes(std::size_t) override { throw std::runtime_error("processes"); }
    platform::ProcessCounters process_counters(std::uint32_t) override { throw std::runtime_error("process"); }
    std::optional<platform::SystemPowerStatus> system_power_status() override { throw std::runtime_error("power"); }
    std::optional<platform::BatteryReading> battery() override { throw std::runtime_error("battery"); }
};

TEST(DiagnosisSources, MetricsThatFailNeverRaise) {
    InventoryMachine m("gaming-desktop");
    // Declared before the service, which is given a pointer to it, so it is destroyed after the
    // service.
    BrokenMetrics broken;
    // Construction is part of the test: the service takes its first processor reading here, and
    // that reading throws as well.
    auto service = m.service(nullptr, &broken);
    const StaticInfo info = service->collect_static();
    // The brand string comes from the registry, so it survives although processor_description
    // throws.
    EXPECT_EQ(info.cpu_name, "AMD Ryzen 7 7800X3D 8-Core Processor");
    EXPECT_EQ(info.cpu_physical, std::nullopt);
    EXPECT_EQ(info.cpu_logical, std::nullopt);
    EXPECT_EQ(info.ram_total, std::nullopt);
    const SystemState state = service->collect_state();
    EXPECT_TRUE(state.disks.empty());
    // "unknown" is kept apart from "absent": a failed reading says nothing about whether a battery
    // exists, while has_battery falls back to false.
    EXPECT_EQ(state.battery_state, "unknown");
    EXPECT_FALSE(state.has_battery);
    EXPECT_EQ(state.plugged, std::nullopt);
    EXPECT_EQ(state.uptime_s, std::nullopt);
    const LiveSample sample = service->sample_live(true);
    // The live figures are plain numbers with no empty state, so a failed reading shows as zero.
    // In the static info the same loss shows as a missing value.
    EXPECT_EQ(sample.cpu_percent, 0.0);
    EXPECT_EQ(sample.ram_total, 0u);
    // The list was requested, so it is present but empty. A missing list would mean that processes
    // weren't asked for.
    ASSERT_TRUE(sample.processes);
    EXPECT_TRUE(sample.processes->empty());
}

TEST(DiagnosisSources, APowerReaderThatFailsIsUnknown) {
    InventoryMachine m("home-notebook");
    // The third argument replaces the power reader. The lambda needs its explicit return type,
    // because a body that only throws would be deduced as returning void.
    auto service = m.service(nullptr, nullptr, []() -> PowerReading { throw std::runtime_error("no power"); });
    const SystemState state = service->collect_state();
    EXPECT_EQ(state.battery_state, "unknown");
    EXPECT_EQ(state.battery_percent, std::nullopt);
}

TEST(DiagnosisSources, VolumesWithoutUsageAreLeftOut) {
    InventoryMachine m("gaming-desktop");
    m.sim().update_state([](Json& state) {
        // Index 1 is the D: volume, the second of the three mounts this image reports. The other
        // two keep their order once it is dropped.
        state["storage"]["volumes"][1]["usage_unreadable"] = true;
        return true;
    });
    EXPECT_EQ(mounts(m.service()->collect_state()), (std::vector<std::string>{"C:\\", "C:\\Games\\Biblioteca SSD\\"}));
}

// --- Power status ---

class PowerOnly : public BrokenMetrics {
public:
    // Set by each case before the reading. All other metrics still throw through the base class,
    // so a passing case also shows that the power reading needs nothing beyond these two calls.
    std::optional<platform::SystemPowerStatus> status;
    std::optional<platform::BatteryReading> reading;
    std::optional<platform::SystemPowerStatus> system_power_status() override { return status; }
    std::optional<platform::BatteryReading> battery() override { return reading; }
};

TEST(PowerStatus, ReadsTheSystemThenTheBattery) {
    struct Case {
        const char* what;
        std::optional<platform::SystemPowerStatus> status;
        std::optional<platform::BatteryReading> reading;
        std::string state;
        std::optional<bool> plugged;
        std::optional<std::int64_t> percent, seconds;
    };
    // Arguments follow the order of the Windows structure. In the byte fields 255 means unknown,
    // and 0xFFFFFFFF does the same for the life time.
    const auto sps = [](std::uint8_t ac, std::uint8_t flag, std::uint8_t percent, std::uint32_t life) {
        platform::SystemPowerStatus s;
        s.ac_line_status = ac;
        s.battery_flag = flag;
        s.battery_life_percent = percent;
        s.battery_life_time = life;
        return s;
    };
    // Flag 128 means no battery, while flag 255 drops percent and time but keeps the mains state.
    // Time is hidden on mains, so 5000 s with AC 1 gives none. The battery facility's percent is
    // rounded half to even: 42.5 becomes 42 and 99.5 becomes 100, where truncating would give 99
    // and rounding half up would give 43. Its negative time stands for unlimited and is dropped.
    const std::vector<Case> cases = {
        {"desktop without battery", sps(1, 128, 255, 0xFFFFFFFFu), std::nullopt, "absent", true, std::nullopt, std::nullopt},
        {"laptop on battery", sps(0, 1, 42, 3600), std::nullopt, "present", false, 42, 3600},
        {"laptop on mains hides the time", sps(1, 8, 80, 5000), std::nullopt, "present", true, 80, std::nullopt},
        {"battery flag 255 is unknown", sps(1, 255, 50, 100), std::nullopt, "unknown", true, std::nullopt, std::nullopt},
        {"percent 255", sps(0, 0, 255, 100), std::nullopt, "present", false, std::nullopt, 100},
        {"AC line 255", sps(255, 0, 30, 0xFFFFFFFFu), std::nullopt, "present", std::nullopt, 30, std::nullopt},
        {"life time not reported", sps(0, 2, 20, 0xFFFFFFFFu), std::nullopt, "present", false, 20, std::nullopt},
        {"the battery facility when the call fails", std::nullopt, platform::BatteryReading{42.5, false, 1800}, "present",
         false, 42, 1800},
        {"an unlimited time is not reported", std::nullopt, platform::BatteryReading{99.5, true, -2}, "present", true, 100,
         std::nullopt},
        {"neither", std::nullopt, std::nullopt, "unknown", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        PowerOnly metrics;
        metrics.status = c.status;
        metrics.reading = c.reading;
        // Called directly, without a service, so the result can't be altered by the error handling
        // that surrounds the reader during collection.
        const PowerReading r = read_power_status(metrics);
        EXPECT_EQ(r.battery_state, c.state) << c.what;
        EXPECT_EQ(r.plugged, c.plugged) << c.what;
        EXPECT_EQ(r.percent, c.percent) << c.what;
        EXPECT_EQ(r.seconds, c.seconds) << c.what;
    }
}

// --- Off Windows ---

class NotWindows : public platform::Platform {
public:
    // Forwards every basic facility to the simulated machine, registry and processes included. The
    // Windows data therefore stays reachable, and the empty results in the test come from the
    // service choosing not to ask for it.
    explicit NotWindows(platform::Platform& inner) : inner_(inner) {}
    platform::Clock& clock() override { return inner_.clock(); }
    platform::Random& random() override { return inner_.random(); }
    platform::Environment& environment() override { return inner_.environment(); }
    platform::FileSystem& fs() override { return inner_.fs(); }
    platform::Registry& registry() override { return inner_.registry(); }
    platform::Processes& processes() override { return inner_.processes(); }
    platform::Mutexes& mutexes() override { return inner_.mutexes(); }

private:
    // Not owned: the wrapped machine has to outlive this object and any service built on it.
    platform::Platform& inner_;
};

TEST(DiagnosisOffWindows, NoWindowsSourceIsAsked) {
    InventoryMachine m("gaming-desktop");
    NotWindows other(m.sim());
    // Built by hand, because the service has to see the wrapper as its platform. The tracking, GPU
    // and metrics sources are still the machine's own.
    DiagnosisService service(other, m.tracking(), m.gpu(), m.metrics());
    const StaticInfo info = service.collect_static();
    // The same text as when the version key is denied, so both situations end in the metrics'
    // generic description.
    EXPECT_EQ(info.windows, "Windows 10 10.0.22631");
    EXPECT_EQ(info.board_manufacturer, std::nullopt);
    EXPECT_TRUE(info.gpus.empty());
    EXPECT_EQ(info.gpu_source, "none");
    const SystemState state = service.collect_state();
    EXPECT_EQ(state.power_plan_guid, std::nullopt);
}

// --- Cancellation ---

TEST(DiagnosisCancellation, StaticStopsAtItsCheckPoints) {
    InventoryMachine m("gaming-desktop");
    std::atomic<int> queries{0};
    m.sim().add_script(GPU_NAMES_SCRIPT, [&](SimContext&, const platform::ScriptRequest&) {
        ++queries;
        platform::SpawnResult r;
        r.exit_code = 0;
        r.out = "[\"X\"]";
        return r;
    });
    auto service = m.service();
    CancelToken token;
    // Cancelled before the call starts, so the first check the service makes has to throw. The
    // query count then shows that this check comes before the adapter script.
    token.cancel();
    EXPECT_THROW(service->collect_static(&token), OperationCancelled);
    EXPECT_EQ(queries.load(), 0) << "cancelled before the adapter query";
    // The same service works again when called without the token: the cancelled call left nothing
    // behind, and "X" proves that the script is now reached.
    EXPECT_EQ(service->collect_static().gpus, (std::vector<std::string>{"X"}));
}

TEST(DiagnosisCancellation, StateCachesNothing) {
    InventoryMachine m("home-notebook");
    std::atomic<int> runs{0};
    m.sim().add_tool("powercfg.exe", [&](SimContext&, const platform::SpawnRequest&) {
        ++runs;
        platform::SpawnResult r;
        r.exit_code = 0;
        r.out = "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n";
        return r;
    });
    auto service = m.service();
    CancelToken token;
    token.cancel();
    EXPECT_THROW(service->collect_state(&token, true), OperationCancelled);
    EXPECT_EQ(runs.load(), 0);
    // Passing false accepts a cached plan. Had the cancelled call stored anything, the tool would
    // not run and the count would stay at 0.
    service->collect_state(nullptr, false);
    EXPECT_EQ(runs.load(), 1) << "the cancelled call cached no plan";
}

TEST(DiagnosisCancellation, LiveSampleMovesNothing) {
    InventoryMachine m("gaming-desktop");
    testing::HookedMetrics hooked(m.metrics());
    auto service = m.service(nullptr, &hooked);
    CancelToken token;
    int seen = 0;
    hooked.before_process = [&](std::uint32_t) {
        // Cancels in the middle of the walk, as the third process is about to be read, so some
        // readings have already been taken when the call gives up.
        if (++seen == 3) token.cancel();
    };
    m.sim().advance_clock(10);
    EXPECT_THROW(service->sample_live(true, &token), OperationCancelled);
    hooked.before_process = {};
    m.sim().advance_clock(10);
    const LiveSample s = service->sample_live(true);
    EXPECT_NEAR(s.cpu_percent, 38.0, 1e-9) << "the baseline is still the constructor's";
    ASSERT_TRUE(s.processes);
    // Had the cancelled walk stored its readings, these groups would carry a number, because a
    // previous sampling would exist. An empty share shows that the walk's readings are kept only
    // when it completes.
    for (const auto& g : *s.processes) EXPECT_EQ(g.cpu_percent, std::nullopt) << "still the first sampling: " << g.name;
}

// --- Live load ---

TEST(LiveSample, LoadSinceTheLastSample) {
    InventoryMachine m("gaming-desktop");
    auto service = m.service();
    m.sim().advance_clock(2.5);
    const LiveSample first = service->sample_live(false);
    EXPECT_NEAR(first.cpu_percent, 38.0, 1e-9) << "since construction";
    EXPECT_EQ(first.ram_total, 33461235712ull);
    EXPECT_EQ(first.ram_available, 19876544512ull);
    // Used memory is total minus available: 13584691200 of 33461235712 bytes is 40.598 %, rounded
    // to 40.6.
    EXPECT_DOUBLE_EQ(first.ram_percent, 40.6);
    EXPECT_EQ(first.processes, std::nullopt);
    // With the clock unmoved, the elapsed processor time is zero. The answer must be 0 and not the
    // result of a division by zero.
    EXPECT_EQ(service->sample_live(false).cpu_percent, 0.0) << "no time passed";
    m.sim().update_state([](Json& state) {
        state["load"]["cpu_percent"] = 91.0;
        return true;
    });
    m.sim().advance_clock(1);
    // Covers only the second since the previous sample. Measured from construction, 2.5 s at 38 %
    // and 1 s at 91 % would average about 53.1 %.
    EXPECT_NEAR(service->sample_live(false).cpu_percent, 91.0, 1e-9);
}

TEST(LiveSample, ProcessGroups) {
    InventoryMachine m("home-notebook");
    // Two processes share a name so that grouping can be checked: their working sets add up to
    // 150000000 bytes and their shares to 1.5 + 2.0 = 3.5 %.
    m.sim().put_process(Json{{"pid", 20000}, {"name", "chrome.exe"}, {"creation_time", 133692301900000000ull},
                             {"working_set_bytes", 100000000}, {"cpu_percent", 1.5}});
    m.sim().put_process(Json{{"pid", 20004}, {"name", "chrome.exe"}, {"creation_time", 133692301910000000ull},
                             {"working_set_bytes", 50000000}, {"cpu_percent", 2.0}});
    // The next three are the special cases: an empty name is grouped under "(sem nome)", a process
    // that refuses to be queried is skipped, and so is the idle process with id 0.
    m.sim().put_process(Json{{"pid", 20008}, {"name", ""}, {"creation_time", 1}, {"working_set_bytes", 7}});
    m.sim().put_process(Json{{"pid", 20012}, {"name", "secure.exe"}, {"query_denied", true}});
    m.sim().put_process(Json{{"pid", 0}, {"name", "System Idle Process"}});
    auto service = m.service();
    const LiveSample first = service->sample_live(true);
    ASSERT_TRUE(first.processes);
    // Returns a pointer into the given list, valid only while that sample lives. Each sample is
    // therefore kept in its own variable, and chrome is looked up again after the second sampling.
    const auto find = [](const std::vector<ProcessGroup>& groups, const std::string& name) -> const ProcessGroup* {
        for (const auto& g : groups) {
            if (g.name == name) return &g;
        }
        return nullptr;
    };
    const ProcessGroup* chrome = find(*first.processes, "chrome.exe");
    ASSERT_TRUE(chrome);
    EXPECT_EQ(chrome->count, 2);
    EXPECT_EQ(chrome->rss, 150000000u);
    EXPECT_EQ(chrome->cpu_percent, std::nullopt) << "the first sampling has no previous reading";
    EXPECT_TRUE(find(*first.processes, "(sem nome)"));
    EXPECT_FALSE(find(*first.processes, "secure.exe")) << "a protected process is left out";
    EXPECT_FALSE(find(*first.processes, "System Idle Process"));
    EXPECT_EQ(first.processes->front().name, "System") << "groups in order of first appearance";

    m.sim().advance_clock(12);
    const LiveSample second = service->sample_live(true);
    chrome = find(*second.processes, "chrome.exe");
    ASSERT_TRUE(chrome && chrome->cpu_percent);
    EXPECT_NEAR(*chrome->cpu_percent, 3.5, 1e-9) << "shares of the whole machine, summed";
    const ProcessGroup* roblox = find(*second.processes, "RobloxPlayerBeta.exe");
    ASSERT_TRUE(roblox && roblox->cpu_percent);
    EXPECT_NEAR(*roblox->cpu_percent, 11.0, 1e-9);

    // A process started between two samplings has no previous reading: it counts 0 until the next.
    m.sim().put_process(Json{{"pid", 20016}, {"name", "late.exe"}, {"creation_time", 5}, {"cpu_percent", 40.0}});
    m.sim().advance_clock(12);
    const LiveSample third = service->sample_live(true);
    const ProcessGroup* late = find(*third.processes, "late.exe");
    ASSERT_TRUE(late && late->cpu_percent);
    // Zero and not empty: a share is empty only in the service's first sampling. Later, a process
    // without a previous reading adds 0, so its group still gets a sum.
    EXPECT_EQ(*late->cpu_percent, 0.0);
}

TEST(LiveSample, AReusedProcessIdStartsAgain) {
    InventoryMachine m("home-notebook");
    m.sim().put_process(Json{{"pid", 30000}, {"name", "a.exe"}, {"creation_time", 100}, {"cpu_percent", 10.0}});
    auto service = m.service();
    service->sample_live(true);
    // Same id, different creation time. The previous reading has to be matched on both, or b.exe
    // would be measured against the counters of a.exe.
    m.sim().put_process(Json{{"pid", 30000}, {"name", "b.exe"}, {"creation_time", 200}, {"cpu_percent", 10.0}});
    m.sim().advance_clock(5);
    const LiveSample s = service->sample_live(true);
    for (const auto& g : *s.processes) {
        if (g.name == "b.exe") {
            EXPECT_EQ(g.cpu_percent, 0.0) << "the other process's reading is not its own";
            return;
        }
    }
    // Reached only if no group matched, so a missing process can't let the test pass without
    // checking anything.
    ADD_FAILURE() << "b.exe missing";
}

TEST(LiveSample, TheWalkStopsAtItsTimeBound) {
    InventoryMachine m("gaming-desktop");
    testing::HookedMetrics hooked(m.metrics());
    int read = 0;
    // Each process costs 0.05 s of simulated time, so the bound is reached without any real
    // waiting. The elapsed time is compared before each process, which lets the third begin at
    // 0.10 s and stops the fourth at 0.15 s.
    hooked.before_process = [&](std::uint32_t) {
        ++read;
        m.sim().advance_clock(0.05);
    };
    auto service = m.service(nullptr, &hooked);
    const LiveSample s = service->sample_live(true);
    EXPECT_EQ(read, 3) << "0, 0.05 and 0.10 s are within 0.12 s; 0.15 s is not";
    std::int64_t counted = 0;
    for (const auto& g : *s.processes) counted += g.count;
    // The processes read before the stop are still grouped and returned, so hitting the bound
    // shortens the list but doesn't discard it.
    EXPECT_EQ(counted, 3);
}

TEST(LiveSample, TheWalkStopsAtItsCountBound) {
    InventoryMachine m("gaming-desktop");
    testing::HookedMetrics hooked(m.metrics());
    std::size_t asked = 0;
    // Records the requested limit but ignores it and returns 3000 entries, so the service has to
    // stop the walk itself. Ids start at 4, which keeps the skipped idle process out of the count.
    hooked.list = [&](std::size_t n) {
        asked = n;
        platform::Listing<platform::ProcessEntry> all;
        for (std::uint32_t pid = 4; all.entries.size() < 3000; pid += 4) all.entries.push_back({pid, "svchost.exe"});
        return all;
    };
    int read = 0;
    // Counts without moving the clock, so the time bound can't end the walk before the count bound
    // does.
    hooked.before_process = [&](std::uint32_t) { ++read; };
    auto service = m.service(nullptr, &hooked);
    service->sample_live(true);
    EXPECT_EQ(asked, MAX_PROCESSES);
    EXPECT_EQ(read, 1024);
}

// --- powercfg as the tool prints it ---

TEST(SimulatedPowercfg, PrintsInTheLanguageAndCodePageOfTheMachine) {
    struct Case {
        const char* image;
        std::vector<std::string> args;
        int exit_code;
        std::string text;  // UTF-8 before encoding
    };
    // Language follows the image and options are matched without regard to case. An unknown option
    // or an extra argument gives exit code 1 with the usage hint. "Desempenho Máximo" here is the
    // tool's own spelling, before the service replaces it.
    const std::vector<Case> cases = {
        {"gaming-desktop", {"/getactivescheme"}, 0,
         "GUID do Esquema de Energia: e9a42b02-d5df-448d-aa00-03f14749eb61  (Desempenho Máximo)\r\n"},
        {"enterprise-workstation", {"/GetActiveScheme"}, 0,
         "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n"},
        {"home-notebook", {"/list"}, 0,
         "\r\nEsquemas de Energia Existentes (* Ativo)\r\n-----------------------------------\r\n"
         "GUID do Esquema de Energia: 381b4222-f694-41f0-9685-ff5bb260df2e  (Equilibrado) *\r\n"},
        {"home-notebook", {"/bogus"}, 1, "Parâmetros inválidos -- tente \"/?\" para obter ajuda\r\n"},
        {"enterprise-workstation", {"/getactivescheme", "extra"}, 1, "Invalid Parameters -- try \"/?\" for help\r\n"},
    };
    for (const auto& c : cases) {
        InventoryMachine m(c.image);
        std::vector<std::string> argv = {winutil::system32_exe(m.sim(), "powercfg.exe")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The tool is run twice with the same arguments. This run supplies the exit code, while
        // the next decodes with the machine's console encoding and supplies the text, since
        // reading code page bytes as UTF-8 would spoil the accents.
        const auto raw = winutil::run_command(m.sim(), m.tracking(), argv, 8.0, platform::CODE_PAGE_UTF8);
        const auto decoded = winutil::run_command(m.sim(), m.tracking(), argv, 8.0, winutil::console_encoding(m.sim()));
        EXPECT_EQ(raw.exit_code, c.exit_code) << c.image;
        EXPECT_EQ(decoded.output, c.text) << c.image << " " << c.args[0];
    }
    // The Portuguese accent is one CP850 byte, not UTF-8.
    InventoryMachine m("gaming-desktop");
    platform::SpawnRequest request;
    request.executable = winutil::system32_exe(m.sim(), "powercfg.exe");
    request.arguments = {"/getactivescheme"};
    // Goes past run_command to get the bytes before any decoding, the only place where the tool's
    // encoding itself can be seen.
    const auto r = m.sim().processes().run(request);
    // In UTF-8 the letter á would be the two bytes C3 A1, so finding the single byte A0 between
    // "M" and "ximo" rules that encoding out.
    EXPECT_NE(r.out.find("M\xA0ximo"), std::string::npos);
}

}  // namespace
}  // namespace velqora::services::diagnosis
