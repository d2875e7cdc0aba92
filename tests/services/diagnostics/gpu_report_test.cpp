// Adapter memory (the DXGI probe and the texture budget) and the GPU page's report.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velqora/services/diagnostics/gpu_diagnostics.hpp"
#include "velqora/services/diagnostics/gpu_memory.hpp"

namespace velqora::services {
namespace {

using platform::GpuAdapter;
using platform::GpuEnumeration;

// Tests two stages: which adapters gpu_memory keeps from a scripted DXGI reading and what texture
// budget follows, then how gpu_diagnostics joins driver text with a hardware record into report
// rows. The probe tests pass a GpuEnumeration through a fake Gpu, the budget tests write the same
// facts as hand-built Json, and one test joins the two by handing the probe's own Json to
// dedicated_budget. The report tests call parse_drivers and analyze with literal data. The tests
// share builders and size constants but no mutable state, so their order does not matter.
constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t TiB = 1ull << 40;

// Runs the given callable on each collect(), so a case can return a fixed reading or throw from
// inside the call, where a failing reader would.
class ScriptedGpu : public platform::Gpu {
public:
    explicit ScriptedGpu(std::function<GpuEnumeration()> read) : read_(std::move(read)) {}
    GpuEnumeration collect() override { return read_(); }

private:
    std::function<GpuEnumeration()> read_;
};

// Filled by position: name, dedicated bytes, shared bytes, vendor id, flags. Flags of 0 mean
// neither software nor remote.
GpuAdapter nvidia(std::uint64_t dedicated = 8 * GiB) {
    return {"NVIDIA GeForce RTX 4060", dedicated, 16 * GiB, 0x10DE, 0};
}
// Both sizes lie within the limit the probe accepts, so being software is what sets this row apart
// from a usable adapter.
GpuAdapter basic_render() { return {"Microsoft Basic Render Driver", 0, 16 * GiB, 0x1414, platform::GPU_FLAG_SOFTWARE}; }

// A reading that reached DXGI's end marker (complete) or was cut.
GpuEnumeration listed(std::vector<GpuAdapter> adapters, bool complete) { return {std::move(adapters), !complete}; }

// Pairs a reading with the result expected from it. The flag `complete` belongs to the result, not
// the reading: when no adapter survives it is false and the source is "none", even if the
// enumeration reached its end.
struct ProbeCase {
    const char* what;
    GpuEnumeration read;
    std::vector<std::string> names;
    bool complete;
    std::string source;
};

// Rows are refused at different cost. A software row is dropped and completeness stays; a remote
// row is dropped and completeness is lost; an unbelievable row (empty name, or either size above 1
// TiB) discards the good adapters read with it. The size limit is inclusive: TiB passes, TiB + 1
// does not.
TEST(GpuProbe, KeepsHardwareAdaptersOfABelievableReading) {
    // Each row is valid by itself, so the count alone causes the refusal. Seventeen rows give an
    // empty result, not the first 16.
    std::vector<GpuAdapter> seventeen(17, nvidia());
    const std::vector<ProbeCase> cases = {
        {"one adapter beside the basic render driver", listed({nvidia(), basic_render()}, true),
         {"NVIDIA GeForce RTX 4060"}, true, "DXGI"},
        {"incomplete enumeration", listed({nvidia()}, false), {"NVIDIA GeForce RTX 4060"}, false, "DXGI"},
        {"a remote adapter is removed and spoils completeness",
         listed({nvidia(), {"Microsoft Remote Display Adapter", 0, 0, 0x1414, platform::GPU_FLAG_REMOTE}}, true),
         {"NVIDIA GeForce RTX 4060"}, false, "DXGI"},
        {"only software: nothing left", listed({basic_render()}, true), {}, false, "none"},
        {"nothing at all", listed({}, true), {}, false, "none"},
        {"an empty name spoils the whole reading", listed({nvidia(), {"", 1 * GiB, 0, 0x8086, 0}}, true), {}, false,
         "none"},
        {"1 TiB is still believable", listed({{"Big", TiB, TiB, 0x10DE, 0}}, true), {"Big"}, true, "DXGI"},
        {"one byte above 1 TiB is not", listed({nvidia(), {"Big", TiB + 1, 0, 0x10DE, 0}}, true), {}, false, "none"},
        {"shared memory above 1 TiB is not either", listed({{"Big", 0, TiB + 1, 0x10DE, 0}}, true), {}, false, "none"},
        {"more than 16 rows", listed(seventeen, true), {}, false, "none"},
    };
    for (const auto& c : cases) {
        // The lambda refers to the loop's case, which outlives the probe call in the same
        // iteration. Since c is const, collect() hands out a copy and the table stays intact.
        ScriptedGpu gpu([&] { return c.read; });
        const auto r = gpu_memory::probe(gpu);
        std::vector<std::string> names;
        for (const auto& a : r.adapters) {
            names.push_back(a.name);
            // The flag bits of the reading arrive here as two booleans. Checking them as well as
            // the name catches an adapter that is kept under the right name but still marked.
            EXPECT_FALSE(a.software || a.remote) << c.what;
        }
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(r.complete, c.complete) << c.what;
        EXPECT_EQ(r.source, c.source) << c.what;
    }
}

// The type of the failure must not matter. The thrown int does not derive from std::exception, so
// a handler for that base class would let it escape; probe needs a catch-all to pass this case.
TEST(GpuProbe, AReaderThatFailsGivesTheEmptyResult) {
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void, which does not convert to this std::function.
    const std::vector<std::function<GpuEnumeration()>> failures = {
        [] () -> GpuEnumeration { throw platform::GpuError("DXGI indisponível."); },
        [] () -> GpuEnumeration { throw std::overflow_error("size"); },
        [] () -> GpuEnumeration { throw 42; },
    };
    for (const auto& f : failures) {
        ScriptedGpu gpu(f);
        const auto r = gpu_memory::probe(gpu);
        EXPECT_TRUE(r.adapters.empty());
        EXPECT_FALSE(r.complete);
        EXPECT_EQ(r.source, "none");
    }
}

// Completeness is a Json value, not a bool, so that a case can pass 1 and show that it does not
// count as true.
Json hardware(Json details, Json complete = true) {
    return Json{{"gpu_details", std::move(details)}, {"gpu_details_complete", std::move(complete)}};
}

// The size and both flags are Json so that a case can put a fraction, a text or a negative number
// in their place. Shared memory is fixed at 0, so a budget can come from the dedicated size alone.
Json row(Json dedicated, Json software = false, Json remote = false) {
    return Json{{"name", "GPU"}, {"dedicated_bytes", std::move(dedicated)}, {"shared_bytes", 0},
                {"vendor", 0x10DE},  {"software", std::move(software)},     {"remote", std::move(remote)}};
}

// The budget is the row's dedicated size unchanged, or nothing as soon as one condition fails. The
// two bounds differ: 512 MiB itself is refused, while 1 TiB itself is accepted. A second adapter
// rules the budget out even when it is too small to qualify, as with 8 GiB beside 512 MiB.
TEST(DedicatedBudget, OnlyOneTrustedHardwareAdapter) {
    struct Case {
        const char* what;
        Json hw;
        std::optional<std::uint64_t> expected;
    };
    // Removes both flags from an otherwise good row, so that an absent flag has to read as false
    // for the 8 GiB to come back.
    Json no_flags = row(8 * GiB);
    no_flags.erase("software");
    no_flags.erase("remote");
    const std::vector<Case> cases = {
        {"8 GiB discrete", hardware(Json::array({row(8 * GiB)})), 8 * GiB},
        {"rows without flags count as hardware", hardware(Json::array({no_flags})), 8 * GiB},
        {"512 MiB is not enough", hardware(Json::array({row(512 * MiB)})), std::nullopt},
        {"one byte above 512 MiB is", hardware(Json::array({row(512 * MiB + 1)})), 512 * MiB + 1},
        {"integrated with 128 MiB", hardware(Json::array({row(128 * MiB)})), std::nullopt},
        {"1 TiB", hardware(Json::array({row(TiB)})), TiB},
        {"above 1 TiB", hardware(Json::array({row(TiB + 1)})), std::nullopt},
        {"two adapters", hardware(Json::array({row(8 * GiB), row(512 * MiB)})), std::nullopt},
        {"incomplete enumeration", hardware(Json::array({row(8 * GiB)}), false), std::nullopt},
        {"completeness must be exactly true", hardware(Json::array({row(8 * GiB)}), 1), std::nullopt},
        {"software row", hardware(Json::array({row(8 * GiB, true)})), std::nullopt},
        {"remote row", hardware(Json::array({row(8 * GiB, false, true)})), std::nullopt},
        {"a size that is a fraction", hardware(Json::array({row(8589934592.0)})), std::nullopt},
        {"a size that is text", hardware(Json::array({row("8589934592")})), std::nullopt},
        {"a negative size", hardware(Json::array({row(-1)})), std::nullopt},
        {"a row that is not an object", hardware(Json::array({8 * GiB})), std::nullopt},
        {"no rows", hardware(Json::array()), std::nullopt},
        {"details that are not a list", hardware(Json::object()), std::nullopt},
        {"not an object", Json::array(), std::nullopt},
        {"null", Json(), std::nullopt},
    };
    // The fraction and the text both spell 8589934592, which is exactly 8 GiB, yet give no budget:
    // the stored Json type counts, not just the value.
    for (const auto& c : cases) {
        EXPECT_EQ(gpu_memory::dedicated_budget(c.hw), c.expected) << c.what;
    }
}

// Ties the hand-written rows above to what to_json really writes; a renamed key would break the
// budget here. The probe drops the software row first, which leaves the single adapter that the
// budget requires.
TEST(DedicatedBudget, AgreesWithTheProbe) {
    ScriptedGpu gpu([] { return listed({nvidia(), basic_render()}, true); });
    const Json probed = gpu_memory::to_json(gpu_memory::probe(gpu));
    // The probe's result and the hardware record use different key names for the same two values,
    // hence the renaming.
    const Json hw{{"gpu_details", probed["adapters"]}, {"gpu_details_complete", probed["complete"]}};
    EXPECT_EQ(gpu_memory::dedicated_budget(hw), 8 * GiB);
}

// --- Driver rows ---

struct DriversCase {
    const char* what;
    std::string output;
    // Compared as Json so that a field left out shows as a missing key, distinct from an empty
    // text.
    std::vector<Json> expected;
};

// Unusable output gives an empty list, not an exception. The wrapped row also shows that
// DriverDate is not carried into the result, and the single object shows that a bare row is
// accepted in place of a list.
TEST(ParseDrivers, ListsAndSingleObjects) {
    std::string many = "[";
    // The comma goes before each element except the first, which keeps the text valid JSON; a
    // stray comma would make the case test a parse failure instead of the limit.
    for (int i = 0; i < 20; ++i) many += std::string(i ? "," : "") + R"({"Name":"GPU )" + std::to_string(i) + R"("})";
    many += "]";
    std::vector<Json> sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(Json{{"Name", "GPU " + std::to_string(i)}});
    // One-byte letters make 160 characters equal 160 bytes, so the expected cut is the same
    // whichever is counted.
    const std::string long_name(200, 'N');
    const std::vector<DriversCase> cases = {
        {"one wrapped row",
         R"([{"Name":"NVIDIA T1000 8GB","DriverVersion":"31.0.15.5222","DriverDate":"\/Date(1712880000000)\/","Status":"OK"}])",
         {Json{{"Name", "NVIDIA T1000 8GB"}, {"DriverVersion", "31.0.15.5222"}, {"Status", "OK"}}}},
        {"a single object counts as one", R"({"Name":"Intel(R) UHD Graphics 770","Status":"OK"})",
         {Json{{"Name", "Intel(R) UHD Graphics 770"}, {"Status", "OK"}}}},
        {"byte-order mark", "\xEF\xBB\xBF[{\"Name\":\"X\"}]", {Json{{"Name", "X"}}}},
        {"fields that are not text are left out", R"([{"Name":null,"DriverVersion":31,"Status":"Error"}])",
         {Json{{"Status", "Error"}}}},
        {"elements that are not objects are skipped", R"([1,"x",{"Name":"Y"}])", {Json{{"Name", "Y"}}}},
        {"first 16 elements only", many, sixteen},
        {"texts cut to 160 characters", R"([{"Name":")" + long_name + R"("}])", {Json{{"Name", std::string(160, 'N')}}}},
        {"an empty list", "[]", {}},
        {"empty output", "", {}},
        {"not JSON", "Get-CimInstance : Invalid class", {}},
        {"a number", "7", {}},
        {"oversized output", "[" + std::string(32768, ' ') + "]", {}},
    };
    for (const auto& c : cases) {
        std::vector<Json> got;
        for (const auto& r : gpu_diagnostics::parse_drivers(c.output)) got.push_back(gpu_diagnostics::to_json(r));
        EXPECT_EQ(got, c.expected) << c.what;
    }
    // Exactly at the cap is still read.
    const std::string head = R"([{"Name":"X"})";
    // The head is 13 bytes, so 32754 spaces and the closing bracket bring the text to 32768. The
    // row inside lets the outcomes be told apart: one row when read, none when refused.
    const std::string at_cap = head + std::string(32768 - head.size() - 1, ' ') + "]";
    EXPECT_EQ(at_cap.size(), 32768u);
    EXPECT_EQ(gpu_diagnostics::parse_drivers(at_cap).size(), 1u);
    // A trailing space is valid JSON, so the length is the sole reason for the empty result.
    EXPECT_TRUE(gpu_diagnostics::parse_drivers(at_cap + " ").empty());
}

// The defaults give each row a version and a status, so a null driver in a report points to the
// name match and not to missing data.
gpu_diagnostics::DriverRow driver(std::string name, std::string version = "1.0", std::string status = "OK") {
    return {std::move(name), std::move(version), std::move(status)};
}

Json names_of(const Json& report) {
    Json names = Json::array();
    for (const auto& r : report["adapters"]) names.push_back(r["name"]);
    return names;
}

// Record rows come first, in their order, and take driver data when exactly one driver row has
// their name. Drivers not yet listed follow, except blank names and basic, virtual or remote
// display adapters. That name filter does not touch record rows: the one called "Virtual" stays.
TEST(GpuReport, HardwareRowsWithTheirOneDriver) {
    // The last four entries must vanish: a software row, one without a size, one with a numeric
    // name and a plain text. A bad shared size is milder: "x" becomes null and its row stays.
    const Json record{
        {"gpus", Json::array({"NVIDIA GeForce RTX 4070 SUPER", "AMD Radeon(TM) Graphics"})},
        {"gpu_details",
         Json::array({Json{{"name", "NVIDIA GeForce RTX 4070 SUPER"}, {"dedicated_bytes", 12 * GiB}, {"shared_bytes", 16 * GiB},
                           {"vendor", 0x10DE}, {"software", false}, {"remote", false}},
                      Json{{"name", "AMD Radeon(TM) Graphics"}, {"dedicated_bytes", 512 * MiB}, {"shared_bytes", "x"},
                           {"vendor", 0x1002}, {"software", false}, {"remote", false}},
                      Json{{"name", "Virtual"}, {"dedicated_bytes", 0}, {"shared_bytes", 0}, {"vendor", 0x1234},
                           {"software", false}, {"remote", false}},
                      Json{{"name", "Microsoft Basic Render Driver"}, {"dedicated_bytes", 0}, {"software", true}},
                      Json{{"name", "No size"}, {"vendor", 0x10DE}},
                      Json{{"name", 5}, {"dedicated_bytes", 0}},
                      "not an object"})},
        {"gpu_details_complete", true}};
    // The first driver differs from the record in letter case and still matches, while the report
    // keeps the record's spelling. The two AMD drivers agree on the version, yet it is withheld
    // along with the status.
    const auto report = gpu_diagnostics::analyze(
        record, {driver("nvidia geforce rtx 4070 super", "32.0.15.6094", "OK"), driver("AMD Radeon(TM) Graphics", "31.0.24033.1003", "OK"),
                 driver("AMD Radeon(TM) Graphics", "31.0.24033.1003", "Degraded"), driver("Microsoft Basic Display Adapter"),
                 driver("Parsec Virtual Display Adapter"), driver("Microsoft Remote Display Adapter"),
                 driver("Intel(R) UHD Graphics 630", "31.0.101.2125", "OK"), driver("   ")});
    // Null means unknown and 0 is a reading: the row added from a driver has null sizes, while
    // "Virtual" keeps its zeros. An unrecognised vendor id gives the fallback label together with
    // a null source.
    const Json expected_rows = Json::array({
        Json{{"name", "NVIDIA GeForce RTX 4070 SUPER"}, {"vendor", "NVIDIA"}, {"source", "nvidia"},
             {"dedicated_bytes", 12 * GiB}, {"shared_bytes", 16 * GiB}, {"driver", "32.0.15.6094"}, {"status", "OK"}},
        // Two driver rows carry this name: neither is trusted.
        Json{{"name", "AMD Radeon(TM) Graphics"}, {"vendor", "AMD"}, {"source", "amd"}, {"dedicated_bytes", 512 * MiB},
             {"shared_bytes", nullptr}, {"driver", nullptr}, {"status", nullptr}},
        Json{{"name", "Virtual"}, {"vendor", "Não confirmado"}, {"source", nullptr}, {"dedicated_bytes", 0},
             {"shared_bytes", 0}, {"driver", nullptr}, {"status", nullptr}},
        Json{{"name", "Intel(R) UHD Graphics 630"}, {"vendor", "Intel"}, {"source", "intel"}, {"dedicated_bytes", nullptr},
             {"shared_bytes", nullptr}, {"driver", "31.0.101.2125"}, {"status", "OK"}},
    });
    EXPECT_EQ(report["adapters"], expected_rows);
    // Copied from the record's own flag; dropping unusable rows or adding one from the drivers
    // does not change it.
    EXPECT_EQ(report["complete"], true);
    EXPECT_EQ(report["message"], "Detectar a placa não confirma qual está em uso no jogo.");
    EXPECT_EQ(report["recommendations"], Json::array({"Para aliviar a GPU, revise resolução e texturas do jogo."}));
    EXPECT_EQ(report["cache_message"],
              "A limpeza considera apenas caches gráficos reconhecidos e antigos. Os jogos podem ter travadas "
              "temporárias ao recriá-los.");
    EXPECT_EQ(report["driver_message"],
              "Driver instalado não significa atualizado. Consulte o fabricante; a análise não instala nada.");
}

// With no detail rows, the names in `gpus` become the rows and the number among them is skipped.
// There is no vendor id here, so the vendor has to come from the name, and the sizes stay null.
TEST(GpuReport, NamesWhenThereAreNoHardwareRows) {
    const Json record{{"gpus", Json::array({"Intel(R) Iris(R) Xe Graphics", 7, "Radeon RX 580 (AMD)", "Matrox G200eW"})},
                      {"gpu_details", Json::array()},
                      {"gpu_details_complete", false}};
    const auto report = gpu_diagnostics::analyze(record, {});
    EXPECT_EQ(names_of(report), Json::array({"Intel(R) Iris(R) Xe Graphics", "Radeon RX 580 (AMD)", "Matrox G200eW"}));
    EXPECT_EQ(report["adapters"][0]["vendor"], "Intel");
    EXPECT_EQ(report["adapters"][1]["vendor"], "AMD") << "found by name, without case";
    EXPECT_EQ(report["adapters"][2]["vendor"], "Não confirmado");
    EXPECT_EQ(report["adapters"][0]["dedicated_bytes"], nullptr);
    EXPECT_EQ(report["complete"], false);
}

// Removing duplicates affects the list but not the match count: two spellings leave one row, while
// both still count as matches, so the driver is withheld.
TEST(GpuReport, WithoutARecordTheDriverListAlone) {
    const auto report = gpu_diagnostics::analyze(Json(), {driver("NVIDIA GeForce GTX 1650"), driver("nvidia geforce gtx 1650")});
    EXPECT_EQ(names_of(report), Json::array({"NVIDIA GeForce GTX 1650"})) << "the second is already listed";
    EXPECT_EQ(report["adapters"][0]["driver"], nullptr) << "two rows match the name";
    EXPECT_EQ(report["complete"], false);
    const auto empty = gpu_diagnostics::analyze(Json(), {});
    EXPECT_EQ(empty["adapters"], Json::array());
    EXPECT_EQ(empty["complete"], false);
}

// The cap of 16 covers both sources together. Twenty names use it up; twelve leave four places, so
// index 15 holds "Extra 3" and "Extra 4" is cut.
TEST(GpuReport, AtMostSixteenRows) {
    Json gpus = Json::array();
    for (int i = 0; i < 20; ++i) gpus.push_back("GPU " + std::to_string(i));
    std::vector<gpu_diagnostics::DriverRow> extra;
    for (int i = 0; i < 5; ++i) extra.push_back(driver("Extra " + std::to_string(i)));
    const auto report = gpu_diagnostics::analyze(Json{{"gpus", gpus}}, extra);
    EXPECT_EQ(report["adapters"].size(), 16u);
    EXPECT_EQ(report["adapters"][15]["name"], "GPU 15");
    Json twelve = Json::array();
    for (int i = 0; i < 12; ++i) twelve.push_back("GPU " + std::to_string(i));
    const auto filled = gpu_diagnostics::analyze(Json{{"gpus", twelve}}, extra);
    EXPECT_EQ(filled["adapters"].size(), 16u);
    EXPECT_EQ(filled["adapters"][15]["name"], "Extra 3");
}

}  // namespace
}  // namespace velqora::services
