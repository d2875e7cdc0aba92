// The inventory's PowerShell queries: their texts (pinned), and what the storage inventory and the
// GPU report make of each machine's answers and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <sstream>

#include "inventory_machine.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/services/diagnostics/gpu_diagnostics.hpp"
#include "velqora/services/diagnostics/storage_inventory.hpp"

namespace velqora::services {
namespace {

using platform::sim::SimContext;
using testing::InventoryMachine;

// Runs the diagnostic queries on simulated machines and checks both ends: the script requests, and
// the inventory or report built from the answers. An InventoryMachine starts from an image name,
// and its simulator and tracking context are passed to the service under test. Answers come from
// the built-in script unless add_script replaces it or arm sets up a failure, so both have to
// precede the call they affect. Pinned texts are read in binary so that line endings count, and a
// file that cannot be opened yields an empty text.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/scripts/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A change to a query has to be made in its fixture as well. The request name plus ".ps1" must
// equal the file name, which keeps a script and its fixture from drifting apart.
TEST(InventoryScripts, TextsArePinned) {
    const std::vector<std::pair<platform::ScriptRequest, std::string>> scripts = {
        {diagnosis::gpu_names_request(), "diagnosis.gpu_names.ps1"},
        {gpu_diagnostics::drivers_request(), "gpu_diagnostics.drivers.ps1"},
        {storage_inventory::query_request(), "storage_inventory.query.ps1"},
    };
    for (const auto& [request, file] : scripts) {
        const std::string pinned = fixture(file);
        // Stops the test on a missing or empty fixture; otherwise an empty request text would
        // compare equal to it and pass.
        ASSERT_FALSE(pinned.empty()) << file;
        EXPECT_EQ(request.text, pinned) << file;
        EXPECT_EQ(request.name + ".ps1", file);
        EXPECT_EQ(request.timeout_seconds, 8.0) << file;
    }
    // Limits travel as data beside the script, so the text comparison above does not cover them.
    // The 16 here equals the number of elements parse_drivers reads.
    EXPECT_EQ(gpu_diagnostics::drivers_request().data, (Json{{"limit", 16}}));
    EXPECT_EQ(storage_inventory::query_request().data, (Json{{"disks", 32}, {"physical", 32}, {"partitions", 64}}));
}

// Joins the volume and its media into one text such as "C:ssd", so a single comparison covers
// order, count and media. A value that is not text makes get throw, which fails the test.
std::vector<std::string> media(const Json& inventory) {
    std::vector<std::string> out;
    for (const auto& v : inventory["volumes"]) out.push_back(v["volume"].get<std::string>() + v["media_type"].get<std::string>());
    return out;
}

// The summary follows from the media: ssd with hdd gives "mixed", ssd alone gives "ssd", and an
// unknown volume gives "unknown" and an incomplete inventory. Unknown media is not an error, so
// `errors` stays empty for all three images.
TEST(StorageCollect, EachImage) {
    struct Case {
        const char* image;
        std::vector<std::string> media;
        bool complete;
        std::string tier;
    };
    const std::vector<Case> cases = {
        {"gaming-desktop", {"C:ssd", "D:hdd"}, true, "mixed"},
        {"home-notebook", {"C:ssd"}, true, "ssd"},
        // The workstation's controller runs in RAID mode: Windows sees a RAID disk, not the SSD.
        {"enterprise-workstation", {"C:unknown"}, false, "unknown"},
    };
    for (const auto& c : cases) {
        InventoryMachine m(c.image);
        const Json inv = storage_inventory::collect(m.sim(), m.tracking());
        EXPECT_EQ(media(inv), c.media) << c.image;
        EXPECT_EQ(inv["complete"], c.complete) << c.image;
        EXPECT_EQ(inv["errors"], Json::array()) << c.image;
        EXPECT_EQ(storage_inventory::profile_summary(inv)["tier"], c.tier) << c.image;
    }
    // The table above does not look at disk names, so a mix-up of the two disks' names would pass
    // there. These checks tie C and D each to its own disk.
    InventoryMachine m("gaming-desktop");
    const Json inv = storage_inventory::collect(m.sim(), m.tracking());
    EXPECT_EQ(inv["volumes"][0]["disk_name"], "Samsung SSD 990 PRO 2TB");
    EXPECT_EQ(inv["volumes"][1]["disk_name"], "ST1000DM010-2EP102");
}

// The word after "storage:" picks the list that fails, and the same word must come back as the
// sole error. Losing one list is enough to leave no volume with confirmed media, even if the
// others were read.
TEST(StorageCollect, ACmdletThatFailsNamesItsList) {
    // The literals are converted to std::string because "storage:" + list would not compile with
    // two character pointers.
    for (const std::string list : {"disks", "physical", "partitions"}) {
        InventoryMachine m("home-notebook");
        m.arm("fail_read", "storage:" + list);
        const Json inv = storage_inventory::collect(m.sim(), m.tracking());
        EXPECT_EQ(inv["errors"], Json::array({list})) << list;
        EXPECT_FALSE(inv["complete"].get<bool>()) << list;
        for (const auto& v : inv["volumes"]) EXPECT_EQ(v["media_type"], "unknown") << list;
    }
}

// A failure of the whole query is reported apart from that of a single list: the error is
// "query_failed" and no volumes are given. The first case prints a valid answer with an empty
// error list, which does not make up for exit code 1.
TEST(StorageCollect, AQueryThatFailsGivesOneErrorAndNoVolumes) {
    struct Case {
        const char* what;
        int exit_code;
        std::string out;
    };
    // The oversized case is valid JSON followed by 65536 spaces, so it would parse; its length is
    // what has to cause the refusal.
    const std::vector<Case> cases = {
        {"a failing exit code", 1, R"({"disks":[],"physical":[],"partitions":[],"errors":[]})"},
        {"output that is not JSON", 0, "Storage\\Get-Disk : O termo não é reconhecido"},
        {"oversized output", 0, R"({"disks":[],"physical":[],"partitions":[],"errors":[]})" + std::string(65536, ' ')},
        {"a byte-order mark is fine, but an empty output is not", 0, ""},
    };
    for (const auto& c : cases) {
        InventoryMachine m("gaming-desktop");
        // Takes the place of the built-in answer for this script. The case is captured by
        // reference, which holds because collect runs within the same iteration.
        m.sim().add_script(storage_inventory::STORAGE_SCRIPT, [&](SimContext&, const platform::ScriptRequest&) {
            platform::SpawnResult r;
            r.exit_code = c.exit_code;
            r.out = c.out;
            return r;
        });
        const Json inv = storage_inventory::collect(m.sim(), m.tracking());
        EXPECT_EQ(inv["errors"], Json::array({"query_failed"})) << c.what;
        EXPECT_EQ(inv["volumes"], Json::array()) << c.what;
        EXPECT_FALSE(inv["complete"].get<bool>()) << c.what;
    }
    // A timeout ends in the same error as a bad answer, so the inventory does not tell the two
    // apart.
    InventoryMachine m("gaming-desktop");
    m.arm("time_out", "script:storage_inventory.query");
    EXPECT_EQ(storage_inventory::collect(m.sim(), m.tracking())["errors"], Json::array({"query_failed"}));
    m.sim().add_script(storage_inventory::STORAGE_SCRIPT, [](SimContext&, const platform::ScriptRequest&) {
        platform::SpawnResult r;
        r.exit_code = 0;
        // An answer without `disks` and `physical` is still accepted. The partition supplies the
        // letter C, but there is no disk 0 to look up, so the volume is listed with unknown media.
        r.out = "\xEF\xBB\xBF{\"partitions\":[{\"drive\":\"C\",\"DiskNumber\":0}],\"errors\":[]}";
        return r;
    });
    EXPECT_EQ(media(storage_inventory::collect(m.sim(), m.tracking())), (std::vector<std::string>{"C:unknown"}));
}

// PowerShell tends to unroll a collection of one into a bare object, which would change the JSON
// shape. This image has a single disk, so a lost wrapper would show in `disks`.
TEST(StorageCollect, WrappedListsStayListsWithOneElement) {
    InventoryMachine m("home-notebook");
    std::string out;
    m.sim().add_script(storage_inventory::STORAGE_SCRIPT, [&](SimContext& ctx, const platform::ScriptRequest& req) {
        // The built-in answer, recorded for inspection.
        const auto* builtin = platform::sim::builtin_scripts().find(req.name);
        // The handler comes from the built-in table, not from the simulator, so the wrapper does
        // not end up calling itself.
        auto r = (*builtin)(ctx, req);
        out = r.out;
        return r;
    });
    // The inventory is discarded: the call is made so that the handler above runs and fills `out`.
    storage_inventory::collect(m.sim(), m.tracking());
    const Json answer = Json::parse(out);
    EXPECT_TRUE(answer["disks"].is_array());
    EXPECT_EQ(answer["disks"].size(), 1u);
    EXPECT_TRUE(answer["physical"].is_array());
    EXPECT_TRUE(answer["partitions"].is_array());
    EXPECT_EQ(answer["disks"][0]["BusType"], 17) << "the enumeration as its number";
}

// Calls the built-in handler directly, without collect, to see the answer before the service
// interprets it. Enumerations must be plain numbers here, not the texts the Storage module
// displays.
TEST(StorageCollect, TheAnswerHasTheTypesOfTheRawCimProperties) {
    InventoryMachine m("gaming-desktop");
    const auto* builtin = platform::sim::builtin_scripts().find(storage_inventory::STORAGE_SCRIPT);
    platform::sim::SimContext context{m.sim()};
    const auto r = (*builtin)(context, storage_inventory::query_request());
    ASSERT_EQ(r.exit_code, 0);
    const Json answer = Json::parse(r.out);
    // Comparing the whole object makes an added property fail as well as a changed one. The size,
    // about 2 * 10^12, does not fit in 32 bits.
    EXPECT_EQ(answer["disks"][0], (Json{{"Number", 0},
                                        {"UniqueId", "eui.002538B131A0C7F2"},
                                        {"Size", 2000398934016},
                                        {"BusType", 17},
                                        {"FriendlyName", "Samsung SSD 990 PRO 2TB"}}));
    // An assertion that ends the test, because the lines below index into this list.
    ASSERT_EQ(answer["physical"].size(), 3u);
    EXPECT_EQ(answer["physical"][0]["MediaType"], 4) << "SSD as MSFT_PhysicalDisk holds it";
    EXPECT_EQ(answer["physical"][1]["MediaType"], 3) << "HDD";
    // The same id as the first disk's apart from letter case, so a case-sensitive comparison of
    // the two would find no match.
    EXPECT_EQ(answer["physical"][0]["UniqueId"], "EUI.002538B131A0C7F2");
    // The folder-mounted volume has no letter, so no lettered partition.
    EXPECT_EQ(answer["partitions"], (Json::array({Json{{"drive", "C"}, {"DiskNumber", 0}},
                                                  Json{{"drive", "D"}, {"DiskNumber", 1}}})));
    EXPECT_EQ(answer["errors"], Json::array());
    // Checks the renderers that turn these numbers into display text; the next test relies on the
    // media one.
    EXPECT_EQ(platform::sim::rendered_media_type(4), "SSD");
    EXPECT_EQ(platform::sim::rendered_bus_type(17), "NVMe");
}

// What [int] does with a value: a number stays, a text of digits converts, any other text fails.
Json powershell_int(const Json& value) {
    // Numbers must leave before the text is read: get on a number would throw a Json type error,
    // not the invalid_argument that the caller catches.
    if (value.is_number_integer()) return value;
    const std::string text = value.get<std::string>();
    // all_of is true for an empty range, so an empty text needs its own check to be refused here.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw std::invalid_argument("Cannot convert value \"" + text + "\" to type \"System.Int32\".");
    }
    return std::stoi(text);
}

TEST(StorageCollect, AnIntOfTheStorageModulesRenderedMediaTypeFailsAndNoVolumeIsConfirmed) {
    // The query's earlier form read Storage\Get-PhysicalDisk and took [int]$_.MediaType, where the
    // Storage module shows MediaType as text ("SSD"): the cast fails inside the try, the catch
    // adds "physical", and with that error no volume is confirmed.
    InventoryMachine m("gaming-desktop");
    // Starts from the built-in answer and replaces just its physical list. Disks and partitions
    // stay intact, so unconfirmed media can be traced to that one list.
    m.sim().add_script(storage_inventory::STORAGE_SCRIPT, [](SimContext& ctx, const platform::ScriptRequest& req) {
        auto r = (*platform::sim::builtin_scripts().find(req.name))(ctx, req);
        Json answer = Json::parse(r.out);
        const Json instances = platform::sim::storage_instances(ctx.machine.read_state());
        Json physical = Json::array();
        try {
            for (const auto& d : instances["MSFT_PhysicalDisk"]) {
                // For the first disk, MediaType 4 is rendered as "SSD"; powershell_int finds no
                // digits and throws, so the loop ends before any row is added.
                const Json rendered = platform::sim::rendered_media_type(d["MediaType"].get<std::uint64_t>());
                physical.push_back(Json{{"UniqueId", d["UniqueId"]},
                                        {"Size", d["Size"]},
                                        {"MediaType", powershell_int(rendered)},
                                        {"FriendlyName", d["FriendlyName"]}});
            }
        } catch (const std::invalid_argument&) {
            // One failed cast discards the whole list, including rows added before it, just as a
            // try around the complete query would.
            physical = Json::array();
            answer["errors"].push_back("physical");
        }
        answer["physical"] = physical;
        r.out = answer.dump();
        return r;
    });
    const Json inv = storage_inventory::collect(m.sim(), m.tracking());
    EXPECT_EQ(inv["errors"], Json::array({"physical"}));
    // Both letters are still listed because the partitions were read; a failed list costs the
    // media, not the volumes.
    EXPECT_EQ(media(inv), (std::vector<std::string>{"C:unknown", "D:unknown"}));
    EXPECT_FALSE(inv["complete"].get<bool>());
}

// Checks the driver rows first by themselves and then inside the report, where analyze runs the
// driver query and joins it with a record collected from the same machine.
TEST(GpuDrivers, EachImage) {
    InventoryMachine m("gaming-desktop");
    const auto rows = gpu_diagnostics::drivers(m.sim(), m.tracking());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(gpu_diagnostics::to_json(rows[0]),
              (Json{{"Name", "NVIDIA GeForce RTX 4070 SUPER"}, {"DriverVersion", "32.0.15.6094"}, {"Status", "OK"}}));

    auto service = m.service();
    const Json record = diagnosis::to_json(service->collect_static());
    const Json report = gpu_diagnostics::analyze(m.sim(), m.tracking(), record);
    ASSERT_EQ(report["adapters"].size(), 2u);
    // The dedicated size is 12 * 2^30 bytes. The sizes come from the record and the driver and
    // status from the query, so this row shows that both sources met under one name.
    EXPECT_EQ(report["adapters"][0],
              (Json{{"name", "NVIDIA GeForce RTX 4070 SUPER"}, {"vendor", "NVIDIA"}, {"source", "nvidia"},
                    {"dedicated_bytes", 12884901888}, {"shared_bytes", 16730617856}, {"driver", "32.0.15.6094"},
                    {"status", "OK"}}));
    EXPECT_EQ(report["adapters"][1]["vendor"], "AMD");
    EXPECT_EQ(report["adapters"][1]["driver"], "31.0.24033.1003");
    EXPECT_EQ(report["complete"], true);

    InventoryMachine notebook("home-notebook");
    const auto one = gpu_diagnostics::drivers(notebook.sim(), notebook.tracking());
    ASSERT_EQ(one.size(), 1u) << "one adapter stays a list of one";
    EXPECT_EQ(one[0].name, "Intel(R) Iris(R) Xe Graphics");
}

// A timeout and a failing exit code both give an empty list. The second script prints a
// well-formed row, which must be ignored because of exit code 1.
TEST(GpuDrivers, AQueryThatFailsGivesNoRows) {
    InventoryMachine m("enterprise-workstation");
    m.arm("time_out", "script:gpu_diagnostics.drivers");
    EXPECT_TRUE(gpu_diagnostics::drivers(m.sim(), m.tracking()).empty());
    m.sim().add_script(gpu_diagnostics::DRIVERS_SCRIPT, [](SimContext&, const platform::ScriptRequest&) {
        platform::SpawnResult r;
        r.exit_code = 1;
        r.out = R"([{"Name":"NVIDIA T1000 8GB"}])";
        return r;
    });
    EXPECT_TRUE(gpu_diagnostics::drivers(m.sim(), m.tracking()).empty());
    // Without driver rows the report still lists the adapters.
    auto service = m.service();
    // The failing driver script is still in place, so analyze gets no rows from its own query. The
    // adapters come from the record, and the driver is null instead of the report failing.
    const Json report = gpu_diagnostics::analyze(m.sim(), m.tracking(), diagnosis::to_json(service->collect_static()));
    ASSERT_EQ(report["adapters"].size(), 2u);
    EXPECT_EQ(report["adapters"][0]["driver"], nullptr);
}

}  // namespace
}  // namespace velqora::services
