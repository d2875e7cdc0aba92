// The diagnostic pages' requests on a simulated machine: the live view's pauses and its process
// walk every 12 s, the system information kept for 30 s, the reports that use only what other
// pages already read, the files picked in the window's dialog, the documents of the closed
// tables, and how the heavier pages stand to the action lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "lock_holder.hpp"
#include "support/bridge_harness.hpp"
#include "test_gate.hpp"
#include "velqora/bridge/envelope.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/sim/sim_shell.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/discovery/program_installations.hpp"
#include "velqora/services/game_config/console_guides.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::testing {
namespace {

// Tests compare whole replies with this one, so a paused reply that also carried a sample number
// or a stale reading would not be equal to it.
const Json PAUSED = envelope::success(Json{{"paused", true}});

// The diagnostic requests that run under the action lock as inspections.
const std::vector<std::string> INSPECTIONS = {"bios_analysis",        "extended_diagnostics", "live_diagnostics",
                                              "game_guidance",        "find_latency_report",  "import_latency_report",
                                              "preparation_audit",    "inspect_islc_package"};

// Sets only the two fields the tests need and leaves the rest at their defaults. The target's form
// depends on the kind: "time_out" takes a program name such as powercfg.exe, "fail_read" takes
// "file:" followed by the path.
platform::sim::Fault fault(const char* kind, const std::string& target) {
    platform::sim::Fault f;
    f.kind = kind;
    f.target = target;
    return f;
}

// Counts exact matches in the simulator's list of started programs. The count is cumulative, so a
// test that asks whether a request started something takes a count before it and compares. Scripts
// are listed as "script:" plus their name.
std::size_t started(BridgeHarness& h, const std::string& program) {
    const auto all = h.sim().started_programs();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), program));
}

// The machine's metrics, counted, with a gate the test may hold shut at the process walk.
class WatchedMetrics final : public platform::Metrics {
public:
    // Only a reference is kept, so the wrapped metrics must outlive this object.
    explicit WatchedMetrics(platform::Metrics& inner) : inner_(inner) {}
    // Counts the processor times, memory, partitions and process walk. The other calls are
    // forwarded uncounted, so zero means that none of these four was read. It is atomic because a
    // request may run on another thread than the test.
    std::atomic<int> readings{0};
    // Not owned. A test sets it before it starts the request that is to be held, and the first
    // process walk clears it again.
    Gate* gate = nullptr;

    std::optional<platform::SystemPowerStatus> system_power_status() override { return inner_.system_power_status(); }
    std::optional<platform::BatteryReading> battery() override { return inner_.battery(); }
    std::optional<platform::CpuTimes> cpu_times() override {
        ++readings;
        return inner_.cpu_times();
    }
    std::optional<platform::MemoryStatus> memory() override {
        ++readings;
        return inner_.memory();
    }
    std::optional<std::uint32_t> physical_cores() override { return inner_.physical_cores(); }
    std::optional<std::uint32_t> logical_cores() override { return inner_.logical_cores(); }
    std::string processor_description() override { return inner_.processor_description(); }
    std::string system_description() override { return inner_.system_description(); }
    std::optional<std::chrono::system_clock::time_point> boot_time() override { return inner_.boot_time(); }
    platform::Listing<platform::Partition> partitions(std::size_t max_count) override {
        ++readings;
        return inner_.partitions(max_count);
    }
    std::optional<platform::DiskUsage> disk_usage(const std::string& mount) override { return inner_.disk_usage(mount); }
    platform::Listing<platform::ProcessEntry> processes(std::size_t max_count) override {
        ++readings;
        // The pointer is taken out before the wait, so one walk at most stops at the gate and
        // later walks go straight through. The reading is counted before the wait, so a held walk
        // is already in the count.
        if (Gate* g = std::exchange(gate, nullptr)) g->pass();
        return inner_.processes(max_count);
    }
    platform::ProcessCounters process_counters(std::uint32_t pid) override { return inner_.process_counters(pid); }
    std::uint32_t own_pid() override { return inner_.own_pid(); }
    std::string process_user(std::uint32_t pid) override { return inner_.process_user(pid); }

private:
    platform::Metrics& inner_;
};

// A bridge whose inventory service reads the machine through WatchedMetrics.
struct WatchedBridge {
    // Declared first because the two members below are initialised from its simulator, and members
    // are built in the order of their declaration.
    BridgeHarness h;
    WatchedMetrics metrics{h.sim().metrics()};
    services::WriterTracking tracking{h.sim(), h.data_dir()};

    explicit WatchedBridge(bool with_window = true) {
        // The service has to be in the options before build is called, so that the bridge is built
        // with the one that reads through the counter.
        h.options().diagnosis = std::make_shared<services::diagnosis::DiagnosisService>(h.sim(), tracking, h.sim().gpu(),
                                                                                        metrics);
        h.build(with_window);
        metrics.readings = 0;  // what building the bridge read
    }
};

// ---- the live view ----

TEST(LiveView, ProcessesComeEveryTwelveSecondsTheFirstWithoutSharesAndAtMostEight) {
    BridgeHarness h;
    h.build();
    const Json first = data_of(h.call("diagnosis"));
    EXPECT_EQ(first["sample"], 1);
    const Json& processes = first["live"]["processes"];
    ASSERT_TRUE(processes.is_array()) << first.dump();
    ASSERT_FALSE(processes.empty());
    EXPECT_LE(processes.size(), 8u);
    // A processor share compares two walks, and the first walk has no earlier one to compare with,
    // so each value is null and not 0.
    for (const Json& p : processes) EXPECT_TRUE(p["cpu_percent"].is_null()) << p.dump();
    // Without shares, the largest resident memory comes first.
    for (std::size_t i = 1; i < processes.size(); ++i) EXPECT_GE(processes[i - 1]["rss"], processes[i]["rss"]);

    // The two steps add up to exactly 12 s: 11.5 s after the first walk is still too early, 11.5 +
    // 0.5 = 12.0 is enough. The request in between takes no walk, so it must not restart the
    // interval either; if it did, the third request would be only 0.5 s into a new one.
    h.advance_clock(11.5);
    const Json between = data_of(h.call("diagnosis"));
    // A reply without processes still counts as a sample, so the number goes up here as well.
    EXPECT_EQ(between["sample"], 2);
    EXPECT_TRUE(between["live"]["processes"].is_null()) << "processor and memory only between two walks";
    EXPECT_TRUE(between["live"]["ram_total"].get<std::uint64_t>() > 0);

    h.advance_clock(0.5);
    const Json later = data_of(h.call("diagnosis"));
    EXPECT_EQ(later["sample"], 3);
    const Json& shared = later["live"]["processes"];
    ASSERT_TRUE(shared.is_array());
    EXPECT_LE(shared.size(), 8u);
    // The order is checked below with missing shares taken as zero, so a list of nothing but nulls
    // would pass as sorted. Asking for a number in the first row rules that out.
    ASSERT_TRUE(shared[0]["cpu_percent"].is_number()) << shared.dump();
    // A process may still lack a share on the second walk. It is ranked as 0.0, so it may stand
    // beside idle processes but not above one with a positive share.
    const auto share = [](const Json& p) { return p["cpu_percent"].is_number() ? p["cpu_percent"].get<double>() : 0.0; };
    for (std::size_t i = 1; i < shared.size(); ++i) EXPECT_GE(share(shared[i - 1]), share(shared[i]));
}

TEST(LiveView, TwoSamplesAtOnceGiveOneSampleAndOnePausedReply) {
    WatchedBridge w;
    Gate gate;
    // Set before the thread starts, since the first request may reach the process walk at once.
    w.metrics.gate = &gate;
    auto first = std::async(std::launch::async, [&] { return w.h.call("diagnosis"); });
    // Waits until the first request is inside its process walk. Without this the second request
    // could come first or the two could run one after the other, and both would then be samples.
    gate.wait_entered();
    // Sent while the first request is still held, so it must answer at once and not queue behind
    // it; the gate is opened only on the next line.
    EXPECT_EQ(w.h.call("diagnosis"), PAUSED);
    gate.open();
    const Json sample = data_of(first.get());
    EXPECT_EQ(sample["sample"], 1) << "the paused reply was no sample";
    EXPECT_TRUE(sample["live"]["processes"].is_array());
    // The gate can also be opened by its breaker. Had that happened, the first request would not
    // have been held for as long as the test relies on.
    EXPECT_FALSE(gate.opened_by_breaker());
}

TEST(LiveView, AHiddenWindowGetsThePausedReplyAndNothingIsRead) {
    WatchedBridge w;
    DesktopAPI& api = w.h.api();
    api.set_visible(false);
    // Taken after the bridge is built, so programs started by the build are not blamed on the
    // hidden requests.
    const auto programs = w.h.sim().started_programs().size();
    EXPECT_EQ(w.h.call("diagnosis"), PAUSED);
    EXPECT_EQ(w.h.call("system_info"), PAUSED);
    EXPECT_EQ(w.metrics.readings.load(), 0);
    EXPECT_EQ(w.h.sim().started_programs().size(), programs);
    // A paused request must leave nothing behind that a later one could take for a real reading:
    // neither the inventory nor the state is stored.
    EXPECT_FALSE(api.kept_static_inventory().has_value());
    EXPECT_FALSE(api.cached_system_state().has_value());

    api.set_visible(true);
    // The number is 1, so the request made while hidden did not use up a sample.
    EXPECT_EQ(data_of(w.h.call("diagnosis"))["sample"], 1);
}

// ---- the system information ----

TEST(SystemInformation, TheStateIsKeptThirtySecondsAndTheReportsSlotPausesIt) {
    BridgeHarness h;
    auto& api = h.build();
    const Json first = data_of(h.call("system_info"));
    // The static part of the reply is the record the bridge keeps, which other pages then use
    // without collecting it again.
    EXPECT_EQ(first["static"], api.kept_static_inventory().value());
    EXPECT_EQ(first["static"]["cpu_name"], "AMD Ryzen 7 7800X3D 8-Core Processor");
    EXPECT_EQ(first["state"]["power_plan_name"], "Desempenho máximo");
    const auto plan_reads = started(h, "powercfg.exe");
    // The equal count further down proves that the state was kept only if reading it really starts
    // powercfg.exe, so at least one start is required here.
    ASSERT_GT(plan_reads, 0u);

    // The limit is tested from both sides: at 29 s the kept record is returned and no program
    // starts, and at 29 + 1 = 30 s the state is read again.
    h.advance_clock(29.0);
    const Json again = data_of(h.call("system_info"));
    EXPECT_EQ(again["state"], first["state"]) << "the same record, uptime included";
    EXPECT_EQ(started(h, "powercfg.exe"), plan_reads);

    h.advance_clock(1.0);
    const Json fresh = data_of(h.call("system_info"));
    EXPECT_GT(started(h, "powercfg.exe"), plan_reads) << "read again after 30 s";
    EXPECT_EQ(fresh["static"], first["static"]) << "the inventory is collected once";

    // The support report holds the slot the system information shares.
    const auto held = api.try_diagnosis_read();
    // The slot must be free when the test takes it, otherwise the pause below would prove nothing
    // about who holds it. The lock stays held until the end of the test.
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(h.call("system_info"), PAUSED);
}

TEST(SystemInformation, ACancelledStopTokenEndsTheCollectionWithTheGenericError) {
    BridgeHarness h;
    auto& api = h.build();
    // Cancelled before the first request, so there is no kept inventory that could answer in place
    // of a collection.
    api.stop_token()->cancel();
    EXPECT_EQ(h.call("system_info"), envelope::generic_failure());
    EXPECT_FALSE(api.kept_static_inventory().has_value()) << "nothing kept, the next request tries again";
    EXPECT_EQ(h.call("extended_diagnostics"), envelope::generic_failure());
}

// ---- the reports ----

TEST(DiagnosticReports, TheGpuReportBeforeAnyInventoryHasDriverRowsOnly) {
    BridgeHarness h;
    h.build();
    // No inventory has been collected at this point, so the adapters are listed with their memory
    // size unknown and the report says itself that it is not complete.
    const Json early = data_of(h.call("gpu_diagnostics"));
    EXPECT_EQ(early["complete"], false);
    ASSERT_FALSE(early["adapters"].empty());
    for (const Json& row : early["adapters"]) EXPECT_TRUE(row["dedicated_bytes"].is_null()) << row.dump();

    // Run for its side effect: it leaves the inventory that the second GPU report then draws on.
    data_of(h.call("system_info"));
    const Json later = data_of(h.call("gpu_diagnostics"));
    EXPECT_EQ(later["complete"], true) << later.dump();
}

TEST(DiagnosticReports, TheBiosOpportunitiesUseOnlyTheRecordsOtherPagesRead) {
    BridgeHarness h("home-notebook");
    h.build();
    // Looks for the one row that depends on the power state, by its title. A changed title would
    // make the first check pass for the wrong reason, but the second check would then fail.
    const auto has_mains_row = [](const Json& data) {
        const Json& rows = data["opportunities"];
        return std::any_of(rows.begin(), rows.end(),
                           [](const Json& row) { return row["title"] == "Alimentação para medir desempenho"; });
    };
    // The request must not read the power state on its own account. The same request is repeated
    // below, and the only thing that happens in between is the system information request.
    const Json before = data_of(h.call("bios_analysis"));
    EXPECT_FALSE(has_mains_row(before)) << before["opportunities"].dump();
    EXPECT_FALSE(before["checks"].empty());

    // On battery, once the system information read the state.
    data_of(h.call("system_info"));
    const Json after = data_of(h.call("bios_analysis"));
    EXPECT_TRUE(has_mains_row(after)) << after["opportunities"].dump();
}

TEST(DiagnosticReports, TheExtendedReportOverlapsItsReadsAndRenewsTheKeptStorage) {
    BridgeHarness h;
    auto& api = h.build();
    data_of(h.call("system_info"));
    // Empties the kept storage first. The comparison with the report's storage further down can
    // then hold only if the report wrote its own reading back.
    api.update_static_inventory([](Json& kept) { kept["storage_inventory"] = Json::object(); });
    const Json report = data_of(h.call("extended_diagnostics"));
    for (const char* key : {"drivers", "devices", "temperatures", "errors", "notice", "storage", "load"}) {
        EXPECT_TRUE(report.contains(key)) << key;
    }
    EXPECT_TRUE(report["frames"].is_null());
    EXPECT_FALSE(report["storage"]["volumes"].empty()) << report["storage"].dump();
    EXPECT_EQ(api.kept_static_inventory().value()["storage_inventory"], report["storage"]);
    // The counts cover the whole test, the system information request included, so each script ran
    // once over both requests and the overlapping reads did not repeat one another.
    EXPECT_EQ(started(h, "script:extended_diagnostics.inventory"), 1u);
    EXPECT_EQ(started(h, "script:storage_inventory.query"), 1u);
}

TEST(DiagnosticReports, TheGameGuidanceGoesOnWithAnUnreadablePowerState) {
    BridgeHarness h;
    h.build();
    const Json rows = data_of(h.call("game_guidance"));
    ASSERT_EQ(rows.size(), 7u) << rows.dump();
    EXPECT_EQ(rows[0]["title"], "Energia");
    // Armed after a good reply was taken, so the two replies can be compared whole: a timeout of
    // powercfg.exe may neither fail the request nor change a row.
    h.sim().arm_fault(fault("time_out", "powercfg.exe"));
    EXPECT_EQ(data_of(h.call("game_guidance")), rows) << "no row depends on the mains state";
}

TEST(DiagnosticReports, ThePreparationAuditCollectsTheInventoryAndTheProgramStates) {
    BridgeHarness h;
    // The bridge's one program-installations object reads the user's choices when it is built.
    const std::string gimp = "D:\\Apps\\GIMP\\bin\\gimp-3.exe";
    // Simulated paths are backed by real files on the host. The program has to exist there, and
    // its folders are created first because the stream does not create them.
    const std::filesystem::path host = h.sim().host_path(gimp);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << "MZ";
    // Must be written before build, because the choices are read when the bridge is constructed; a
    // later write would not reach the object checked below.
    h.write_data_file("program_installations.json", Json{{"gimp", gimp}}.dump());
    auto& api = h.build();
    EXPECT_EQ(api.program_installations().registered().at("gimp"), gimp);

    const Json audit = data_of(h.call("preparation_audit"));
    ASSERT_EQ(audit["work_apps"].size(), 24u);
    // One running and one idle program, so a result that gave the same flag to each installed
    // program would fail.
    EXPECT_EQ(audit["work_apps"]["discord"], Json({{"state", "installed"}, {"running", true}}));
    EXPECT_EQ(audit["work_apps"]["gimp"], Json({{"state", "installed"}, {"running", false}}));
    EXPECT_FALSE(audit["sections"].empty());
    // No system information was requested before, so the audit collected the inventory itself and
    // kept it for the other pages.
    EXPECT_TRUE(api.kept_static_inventory().has_value());
}

// ---- files the user picks ----

class PickedFiles : public ::testing::Test {
protected:
    // Left unbuilt, because the tests choose for themselves whether the bridge has a window.
    BridgeHarness h;

    std::string documents() { return h.sim().fs().known_folder(platform::KnownFolder::documents).value(); }
    // Writes the bytes unchanged in binary mode and creates the folders in the name. It returns
    // the simulated path and not the host's, since that is the form the dialog's answers and the
    // requests use.
    std::string put(const std::string& name, const std::string& bytes) {
        const std::string path = platform::path::join(documents(), name);
        const std::filesystem::path host = h.sim().host_path(path);
        std::filesystem::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
        return path;
    }
    // Replaces the whole list of answers, so nothing is left over from an earlier case. Each
    // dialog shown takes the next entry: an array of paths, or null when the user cancels.
    void answer(const Json& answers) {
        h.sim().update_state([&](Json& state) {
            state["file_dialog_answers"] = answers;
            return true;
        });
    }
    // Without a recorded dialog the key may be absent, which is given back as an empty array.
    Json dialogs() { return h.sim().read_state().value("file_dialogs", Json::array()); }
};

// The LatencyMon report the gaming desktop keeps in its Downloads.
constexpr const char* SAVED_REPORT = "C:\\Users\\Lucas\\Downloads\\LatencyMon\\relatorio-latencia.txt";

TEST_F(PickedFiles, ALatencyReportIsReadOnlyWhenItIsOneSmallTextFile) {
    h.build();
    // The upper-case extension is deliberate: this file is accepted at the end of the test, so the
    // check for .txt ignores case.
    const std::string report = put("LatencyMon\\RELATORIO.TXT", h.sim().fs().read_file(SAVED_REPORT, 1 << 20));
    // The same bytes as the accepted report, so only the extension can be the reason for the
    // refusal.
    const std::string log = put("relatorio.log", h.sim().fs().read_file(SAVED_REPORT, 1 << 20));
    // 2 * 1024 * 1024 = 2,097,152 bytes, well over the 1 MB limit named in the message.
    const std::string large = put("grande.txt", std::string(2 * 1024 * 1024, 'x'));
    const std::string folder = platform::path::join(documents(), "LatencyMon.txt");
    // A folder whose name ends in .txt gets past the extension check and has to be caught by a
    // later one.
    std::filesystem::create_directories(h.sim().host_path(folder));
    const std::string unavailable = "Relatório indisponível ou maior que 1 MB.";
    const Json cancelled = Json{{"cancelled", true}};
    struct Case {
        const char* what;
        Json answers;  // the dialog's, in the order it is shown
        Json data;     // null: refused with `error`
        std::string error;
    };
    const Case cases[] = {
        {"cancelled", Json::array({nullptr}), cancelled, ""},
        {"no answer left", Json::array(), cancelled, ""},
        {"several paths", Json::array({Json::array({report, report})}), nullptr, "Seleção inválida."},
        {"a relative path", Json::array({Json::array({"LatencyMon\\RELATORIO.TXT"})}), nullptr,
         "Selecione um relatório TXT."},
        {"not a .txt", Json::array({Json::array({log})}), nullptr, "Selecione um relatório TXT."},
        {"2 MB", Json::array({Json::array({large})}), nullptr, unavailable},
        {"missing", Json::array({Json::array({platform::path::join(documents(), "sumiu.txt")})}), nullptr, unavailable},
        {"a folder", Json::array({Json::array({folder})}), nullptr, unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.answers);
        // A read of the large file would use this fault up. It is armed anew for each case, and
        // the count after the request must still be 1, which shows that the size is refused before
        // any content is read.
        h.sim().arm_fault(fault("fail_read", "file:" + large));
        const Json reply = h.call("import_latency_report");
        if (c.data.is_null()) {
            EXPECT_EQ(error_of(reply), c.error);
        } else {
            EXPECT_EQ(data_of(reply), c.data);
        }
        EXPECT_EQ(h.sim().armed_faults().size(), 1u) << "the large file was never read";
        // Without this the faults would add up, and the second case would already find two armed.
        h.sim().clear_faults();
    }

    answer(Json::array({Json::array({report})}));
    const Json reply = h.call("import_latency_report");
    const Json read = data_of(reply);
    ASSERT_TRUE(read.is_object()) << reply.dump();
    ASSERT_EQ(read["drivers"].size(), 2u) << read.dump();
    EXPECT_EQ(read["drivers"][0]["driver"], "nvlddmkm.sys");
    const Json shown = dialogs();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back()["filter"], "Relatório LatencyMon (*.txt)");
    EXPECT_EQ(shown.back()["patterns"], Json::array({"*.txt"}));
    EXPECT_EQ(shown.back()["multiple"], false);
}

TEST_F(PickedFiles, TheIslcPackageCheckSaysWhenTheSelectionWasCancelled) {
    h.build();
    const std::string package = put("ISLC v1.0.3.4.zip", "PK\x03\x04 pacote");
    // One answer for each of the three requests below, in that order: cancelled, two paths, one
    // path. The same package named twice still counts as two paths and is refused.
    answer(Json::array({nullptr, Json::array({package, package}), Json::array({package})}));
    EXPECT_EQ(data_of(h.call("inspect_islc_package")),
              (Json{{"cancelled", true}, {"message", "Seleção cancelada. Nenhum arquivo foi executado."}}));
    EXPECT_EQ(error_of(h.call("inspect_islc_package")), "Seleção inválida.");
    const Json inspected = data_of(h.call("inspect_islc_package"));
    EXPECT_EQ(inspected["executed"], false);
    // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(inspected["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(dialogs().back()["filter"], "Pacote ISLC (*.zip;*.exe)");
    EXPECT_EQ(dialogs().back()["patterns"], Json::array({"*.zip", "*.exe"}));
}

TEST_F(PickedFiles, ABridgeWithoutAWindowRefusesBothDialogsWithTheirSentences) {
    h.build(false);
    EXPECT_EQ(error_of(h.call("import_latency_report")), "Seletor de relatório indisponível.");
    EXPECT_EQ(error_of(h.call("inspect_islc_package")), "Abra o aplicativo para selecionar o arquivo.");
    // Both requests were refused before a dialog was opened, not after an unanswered one.
    EXPECT_TRUE(dialogs().empty());
}

// ---- documents ----

TEST(Documents, OnlyTheClosedTablesOpenAndEachInTheBrowser) {
    BridgeHarness h;
    h.build();
    struct Case {
        const char* request;
        Json argument;
        std::string opened;  // empty: refused with `error`
        std::string error;
    };
    // Keys are matched exactly: "usb" opens and "USB" does not. A number or null gets the same
    // sentence as an unknown key, so a wrong type is an ordinary refusal and not a generic
    // failure.
    const Case cases[] = {
        {"preparation_documentation", "usb",
         "https://learn.microsoft.com/pt-br/windows-hardware/drivers/usbcon/usb-selective-suspend", ""},
        {"preparation_documentation", "bios", "", "Referência não reconhecida."},
        {"preparation_documentation", "USB", "", "Referência não reconhecida."},
        {"preparation_documentation", 3, "", "Referência não reconhecida."},
        {"console_documentation", "ps5_video",
         "https://www.playstation.com/pt-br/support/hardware/ps5-4k-resolution-guide/", ""},
        {"console_documentation", "PS5_VIDEO", "", "Orientação de console não reconhecida."},
        {"console_documentation", nullptr, "", "Orientação de console não reconhecida."},
        {"work_documentation", "obs", "", "Programa de trabalho não reconhecido."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + c.argument.dump());
        // The launches pile up over the loop, so each case is measured against the count just
        // before its own request.
        const std::size_t before = platform::sim::SimShell::launches(h.sim()).size();
        const Json reply = h.call(c.request, Json::array({c.argument}));
        const Json launches = platform::sim::SimShell::launches(h.sim());
        if (c.opened.empty()) {
            EXPECT_EQ(error_of(reply), c.error);
            EXPECT_EQ(launches.size(), before);
        } else {
            EXPECT_EQ(data_of(reply), (Json{{"opened", true}}));
            ASSERT_EQ(launches.size(), before + 1);
            EXPECT_EQ(launches.back()["how"], "location");
            // The address opened comes from the table. The request passes only a key, so the page
            // cannot name an address of its own.
            EXPECT_EQ(launches.back()["file"], c.opened);
        }
    }
}

// ---- the action lock ----

TEST(DiagnosticLocks, TheHeavyPagesAreBusyBehindAChangeAndNeverCountAsOne) {
    BridgeHarness h;
    auto& api = h.build();
    // The names come back sorted, so a sorted copy is compared. An inspection added to the bridge
    // must be added to the list at the top as well, or this check fails.
    std::vector<std::string> sorted = INSPECTIONS;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(api.requests().names_of(LockKind::inspection), sorted);
    {
        // Holds the action lock as a running change until the end of the block. The inspections
        // must answer busy at once and not wait for it.
        Holder change(api, "restore");
        for (const auto& name : INSPECTIONS) {
            if (name == "live_diagnostics") continue;  // declared only
            SCOPED_TRACE(name);
            EXPECT_EQ(h.call(name), envelope::busy());
        }
    }
    // Read after the block, so that whatever the holder did is not counted against the
    // inspections.
    const auto changes = api.completed_changes();
    for (const auto& name : INSPECTIONS) {
        SCOPED_TRACE(name);
        const auto generation = api.overview_generation();
        // Runs a trivial body under the inspection's name, so that only the lock's bookkeeping is
        // tested. This also covers live_diagnostics, which the loop above leaves out.
        EXPECT_EQ(api.action(name, [] { return Json(1); }), envelope::success(1));
        // One action moves the generation by two, for example from 10 to 12, even when it is only
        // an inspection.
        EXPECT_EQ(api.overview_generation(), generation + 2) << "the overview is stale afterwards";
    }
    // Two real requests as well, so the unchanged count below does not rest on the trivial bodies
    // alone.
    data_of(h.call("bios_analysis"));
    data_of(h.call("find_latency_report"));
    EXPECT_EQ(api.completed_changes(), changes) << "the first run's retry stays in place";
}

}  // namespace
}  // namespace velqora::testing
