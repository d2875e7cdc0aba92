// The firmware guidance: how the inventory and the registry fallback merge, which checks and
// opportunities each kind of machine gets, and the simulated inventory end to end.
#include "velqora/services/diagnostics/bios_analysis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory_machine.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::services::bios_analysis {
namespace {

// 2^30 bytes.
constexpr std::uint64_t GIB = 1073741824ull;

// The parameters are Json instead of numbers so that a test can pass null, text or an out-of-range
// figure, as the merge test does.
Json module(Json configured, Json reported, Json type, Json capacity = 16 * GIB) {
    return Json{{"capacity_bytes", std::move(capacity)},
                {"configured_mhz", std::move(configured)},
                {"reported_mhz", std::move(reported)},
                {"memory_type", std::move(type)}};
}

// A full answer of the inventory script with plausible defaults. Tests overwrite single members
// afterwards when they need a damaged one.
Json inventory(Json board, Json cpu, Json memory, Json gpus, Json type) {
    // A null board also leaves out the firmware version. Members in braces are evaluated in order,
    // so "version" looks at the board before "board" moves it away; the two must not be swapped.
    return Json{{"bios_vendor", "American Megatrends Inc."},
                {"version", board.is_null() ? Json() : Json("2613")},
                {"manufacturer", "ASUSTeK COMPUTER INC."},
                {"board", std::move(board)},
                {"memory", std::move(memory)},
                {"cpu", std::move(cpu)},
                {"cpu_physical", 8},
                {"cpu_logical", 16},
                {"gpus", std::move(gpus)},
                {"system_model", "System Product Name"},
                {"system_type", std::move(type)},
                {"missing", Json::array()}};
}

// Keeps the order of the rows, so comparisons also pin the order in which the guidance is shown. A
// row without a text title throws and fails the test.
std::vector<std::string> titles(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["title"].get<std::string>());
    return out;
}

// One machine as seen by both steps: registry, inventory and ram go into result_of(), and its
// result together with system goes into personalized_opportunities().
struct MachineCase {
    const char* what;
    Json registry;
    // Null stands for an inventory that gave nothing, which leaves the registry as the only
    // source.
    Json inventory;
    std::optional<std::uint64_t> ram;
    // The power state from the diagnosis (has_battery, plugged). An empty object means that
    // neither is known.
    Json system;
    std::vector<std::string> checks;
    std::vector<std::string> opportunities;
};

TEST(BiosAnalysis, ChecksAndOpportunitiesPerMachine) {
    const Json registry{{"manufacturer", "ASUSTeK COMPUTER INC."}, {"board", "ROG STRIX B650E-F GAMING WIFI"},
                        {"bios_vendor", "American Megatrends Inc."}, {"version", "2613"}, {"cpu", "AMD Ryzen 7 7800X3D"}};
    // Configured and reported speeds are equal, so these modules do not lead to the advice about
    // RAM speed. Type 34 is worded as DDR5 in the expected texts and type 26 as DDR4.
    const Json ddr5 = Json::array({module(6000, 6000, 34), module(6000, 6000, 34)});
    // The cases differ in what switches a line on or off. System type 2 replaces the memory check
    // with the notebook one. Integrated graphics alone bring no GPU check. 8 GiB brings the memory
    // advice and 16 GiB does not. A module at 2133 that reports 3200 gets the speed advice instead
    // of the profile one. Without a board model only identification is offered, even with 4 GiB
    // and on battery.
    const std::vector<MachineCase> cases = {
        {"a board only in the registry", registry, Json(), 32 * GIB, Json::object(),
         {"Manual específico: ROG STRIX B650E-F GAMING WIFI", "Memória: informação insuficiente",
          "GPU: identificar antes de recomendar", "CPU e energia: manter valores automáticos"},
         {"Conferir opções do seu modelo"}},
        {"a laptop with DDR5", Json::object(),
         inventory("NH5x_7xRCx", "Intel(R) Core(TM) i7-12700H", ddr5, Json::array({"NVIDIA GeForce RTX 3060 Laptop GPU"}), 2),
         16 * GIB, Json::object(),
         {"Manual específico: NH5x_7xRCx", "Notebook: respeitar os limites do fabricante", "GPU: verificar ReBAR / SAM",
          "CPU e energia: manter valores automáticos"},
         {"Perfil térmico do notebook"}},
        {"Intel UHD only with 8 GiB", Json::object(),
         inventory("B460M", "Intel(R) Core(TM) i3-10100", Json::array({module(2666, 2666, 26, 8 * GIB)}),
                   Json::array({"Intel(R) UHD Graphics 630"}), 1),
         8 * GIB, Json::object(),
         {"Manual específico: B460M", "Memória: conferir XMP para sua memória DDR4/DDR5", "CPU e energia: manter valores automáticos"},
         {"Memória para jogos e multitarefa", "Perfis de memória compatíveis"}},
        {"a module slower than it reports", Json::object(),
         inventory("B450 TOMAHAWK", "AMD Ryzen 5 3600", Json::array({module(2133, 3200, 26)}),
                   Json::array({"AMD Radeon RX 6600"}), 1),
         16 * GIB, Json{{"has_battery", false}, {"plugged", true}},
         {"Manual específico: B450 TOMAHAWK", "Memória: conferir perfil XMP compatível com a placa para o kit DDR4",
          "GPU: verificar ReBAR / SAM", "CPU e energia: manter valores automáticos"},
         {"Conferir a velocidade da RAM", "Suporte a ReBAR / SAM"}},
        {"a desktop with an RTX 4070 and 32 GiB on mains", Json::object(),
         inventory("ROG STRIX B650E-F GAMING WIFI", "AMD Ryzen 7 7800X3D 8-Core Processor", ddr5,
                   Json::array({"NVIDIA GeForce RTX 4070", "AMD Radeon(TM) Graphics"}), 3),
         32 * GIB, Json{{"has_battery", false}, {"plugged", true}},
         {"Manual específico: ROG STRIX B650E-F GAMING WIFI", "Memória: conferir EXPO ou XMP, se a plataforma e o kit DDR5 suportarem",
          "GPU: verificar ReBAR / SAM", "CPU e energia: manter valores automáticos"},
         {"Perfis de memória compatíveis", "Suporte a ReBAR / SAM"}},
        {"no board model", Json::object(), inventory(Json(), "AMD Ryzen 5 5600", ddr5, Json::array({"RTX 4070"}), 1), 4 * GIB,
         Json{{"plugged", false}}, {"Primeiro, identificar sua placa-mãe"}, {"Identificar o equipamento"}},
        {"a battery seen by the diagnosis, on battery", Json::object(),
         inventory("X570", "AMD Ryzen 9 5900X", ddr5, Json::array({"Radeon RX 7900 XTX", "Intel Arc A770"}), 1), 8 * GIB,
         Json{{"has_battery", true}, {"plugged", false}},
         {"Manual específico: X570", "Memória: conferir EXPO ou XMP, se a plataforma e o kit DDR5 suportarem",
          "GPU: verificar ReBAR / SAM", "CPU e energia: manter valores automáticos"},
         {"Perfil térmico do notebook", "Memória para jogos e multitarefa", "Alimentação para medir desempenho"}},
    };
    for (const auto& c : cases) {
        // The checks come from this call, which does not see the power state. A battery known only
        // to the diagnosis therefore adds the notebook opportunity below but no notebook check.
        const Json r = result_of(c.registry, c.inventory, c.ram);
        EXPECT_EQ(titles(r["checks"]), c.checks) << c.what;
        // The diagnosis argument is null, so memory size and adapters have to come from the result
        // itself.
        EXPECT_EQ(titles(personalized_opportunities(r, Json(), c.system)), c.opportunities) << c.what;
    }
}

TEST(BiosAnalysis, MergeAndSource) {
    // The processor name ends in a blank on purpose; the fallback has to trim it.
    const Json registry{{"manufacturer", "ASUSTeK COMPUTER INC."}, {"board", "ROG STRIX B650E-F GAMING WIFI"},
                        {"bios_vendor", "American Megatrends Inc."}, {"version", "2613"}, {"cpu", "AMD Ryzen 7 7800X3D "}};
    const Json fallback = result_of(registry, Json(), std::nullopt);
    EXPECT_EQ(fallback["source"], "Registro do hardware (alternativa)");
    EXPECT_EQ(fallback["board"], "ROG STRIX B650E-F GAMING WIFI");
    EXPECT_EQ(fallback["cpu"], "AMD Ryzen 7 7800X3D");
    EXPECT_EQ(fallback["available"], true);
    // An unknown memory size is reported as null, not as 0.
    EXPECT_EQ(fallback["ram_total_bytes"], nullptr);
    EXPECT_EQ(fallback["message"], "Leitura concluída. XMP/EXPO e ReBAR precisam de conferência na BIOS; esta leitura não "
                                   "confirma compatibilidade nem se estão ativados.");

    Json inv = inventory("PRIME B550M-A", "AMD Ryzen 5 5600", Json::array(), Json::array(), 7);
    // 1025 and 0 both lie outside the accepted core counts, and each becomes null instead of being
    // cut to a limit.
    inv["cpu_physical"] = 1025;
    inv["cpu_logical"] = 0;
    // The blank and the placeholder are dropped and the nested list is joined with " · ". The
    // result stops at "e", so "f" and "g" are cut.
    inv["gpus"] = Json::array({"  ", "Default String", Json::array({"NVIDIA", "GeForce"}), "a", "b", "c", "d", "e", "f", "g"});
    // In the first module only the speed of 100000 is rejected; the rest of it is kept. The second
    // has no usable speed, a capacity of 2^51 bytes and type 30, and does not appear in the
    // result. The third has exactly 2^50 bytes, which is still accepted. The bare text is dropped.
    inv["memory"] = Json::array({module(100000, 3200, 26), module(Json(), "3200", 30, 2 * 1125899906842624ull),
                                 module(3200, 3200, 34, 1125899906842624ull), "not a module"});
    inv["system_model"] = "To Be Filled By O.E.M.";
    const Json r = result_of(registry, inv, 32 * GIB);
    EXPECT_EQ(r["source"], "CIM/WMI");
    // The registry names another board, so this shows that the inventory has priority and the
    // registry only fills gaps.
    EXPECT_EQ(r["board"], "PRIME B550M-A");
    EXPECT_EQ(r["cpu_physical"], nullptr);
    EXPECT_EQ(r["cpu_logical"], nullptr);
    EXPECT_EQ(r["system_model"], nullptr);
    // System type 7 has no form of its own here and ends as "unknown", not as an error.
    EXPECT_EQ(r["system_type"], "unknown");
    EXPECT_EQ(r["gpus"], (Json::array({"NVIDIA · GeForce", "a", "b", "c", "d", "e"})));
    EXPECT_EQ(r["memory"], (Json::array({Json{{"configured_mhz", nullptr}, {"reported_mhz", 3200}, {"capacity_bytes", 16 * GIB}, {"memory_type", 26}},
                                         Json{{"configured_mhz", 3200}, {"reported_mhz", 3200}, {"capacity_bytes", 1125899906842624ull}, {"memory_type", 34}}})));
    // Both stay "manual_check" even with a full inventory, because none of these sources tells
    // whether the options are on.
    EXPECT_EQ(r["xmp_expo"], "manual_check");
    EXPECT_EQ(r["rebar"], "manual_check");

    const Json none = result_of(Json::object(), Json(), std::nullopt);
    EXPECT_EQ(none["available"], false);
    // With nothing from either side the source keeps its normal label; the alternative one appears
    // when the registry supplied the data.
    EXPECT_EQ(none["source"], "CIM/WMI");
    EXPECT_EQ(none["message"], "Identificação da BIOS incompleta. Consulte o modelo no manual. XMP/EXPO e ReBAR precisam de "
                               "conferência na BIOS; esta leitura não confirma compatibilidade nem se estão ativados.");
}

TEST(BiosAnalysis, TextsOfTheGuidance) {
    Json inv = inventory("B450 TOMAHAWK", "AMD Ryzen 5 3600", Json::array({module(3200, 3200, 26), module(2133, 3200, 26)}),
                         Json::array({"AMD Radeon RX 6600"}), 1);
    // Without a maker the sentence falls back to the generic word "fabricante".
    inv["manufacturer"] = nullptr;
    // Rows are addressed by position below: board, memory, GPU, then processor and power.
    const Json checks = result_of(Json::object(), inv, 16 * GIB)["checks"];
    EXPECT_EQ(checks[0]["detail"], "Procure B450 TOMAHAWK no suporte oficial de fabricante. Confira a revisão da placa e use o "
                                   "manual dessa versão. Os caminhos dos menus variam.");
    // The modules are listed as 3200 and 2133 but the text says "2133, 3200", so the speeds are
    // sorted before being written.
    EXPECT_NE(checks[1]["detail"].get<std::string>().find(" O Windows reportou 2133, 3200 na velocidade configurada. "), std::string::npos);
    // Only the beginning of the text is pinned, because rfind with position 0 tests for a prefix.
    // The part that depends on the machine is there.
    EXPECT_EQ(checks[2]["detail"].get<std::string>().rfind("Detectado: AMD Radeon RX 6600. Confira", 0), 0u);
    EXPECT_EQ(checks[3]["detail"].get<std::string>().rfind("Para AMD Ryzen 5 3600, não há medição", 0), 0u);

    // The result has neither memory size nor adapters, so both are taken from the diagnosis object
    // in the second argument. 8 GiB with only an Iris Xe gives the single memory advice, including
    // the sentence on shared RAM.
    const Json small = personalized_opportunities(result_of(Json::object(), inventory("B460M", "Intel", Json::array(), Json::array(), 1), std::nullopt),
                                                  Json{{"ram_total", 8 * GIB}, {"gpus", Json::array({"Intel(R) Iris(R) Xe Graphics"})}});
    // Stops before small[0] is read, since indexing a list past its end is not checked.
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0]["detail"], "A GPU integrada também compartilha a RAM. A capacidade está próxima de 8 GB ou abaixo. Podemos "
                                  "conferir possibilidade de expansão no manual; aumentar a reserva de vídeo na BIOS não cria RAM.");
    EXPECT_EQ(small[0]["scope"], "Hardware · fora da BIOS");
    // Arguments that are not objects count as empty.
    EXPECT_EQ(titles(personalized_opportunities(Json("x"), Json(3), Json::array())), std::vector<std::string>{"Identificar o equipamento"});
}

TEST(BiosAnalysis, IntegratedAdapters) {
    // True needs a non-empty list in which each name is an integrated adapter. One dedicated card,
    // or one element that is not text, makes it false, and so does a plain string in place of the
    // list. "Radeon" alone does not decide: the Vega 8 counts as integrated and the RX 6600 does
    // not.
    const struct {
        Json names;
        bool integrated;
    } cases[] = {
        {Json::array(), false},
        {Json::array({"Intel(R) UHD Graphics 630"}), true},
        {Json::array({"Intel(R) Iris(R) Xe Graphics"}), true},
        {Json::array({"Intel(R) HD Graphics 520"}), true},
        {Json::array({"AMD Radeon(TM) Vega 8 Graphics"}), true},
        {Json::array({"AMD Radeon (TM) Graphics"}), true},
        {Json::array({"AMD Radeon Graphics"}), true},
        {Json::array({"AMD Radeon RX 6600"}), false},
        {Json::array({"Intel(R) Arc(TM) A770 Graphics"}), false},
        {Json::array({"Intel(R) UHD Graphics 630", "NVIDIA GeForce GTX 1650"}), false},
        {Json::array({"Intel(R) UHD Graphics 630", 3}), false},
        {Json("Intel(R) UHD Graphics 630"), false},
    };
    // dump() puts the list into the failure message, as these cases have no name.
    for (const auto& c : cases) EXPECT_EQ(integrated_only(c.names), c.integrated) << c.names.dump();
}

TEST(BiosAnalysis, CleaningOfInventoryTexts) {
    // Control characters are removed, not replaced, so the tab joins "ASUSTeK" and "COMPUTER".
    // clean_board_value() of the diagnosis turns a tab into a blank instead. Placeholders, the
    // empty text and numbers become null, lists keep their text elements, and 160 characters is
    // the limit.
    const struct {
        Json in;
        Json out;
    } cases[] = {
        {"  ASUSTeK\tCOMPUTER \x01INC.  ", "ASUSTeKCOMPUTER INC."}, {"Default string", Json()}, {"UNKNOWN", Json()},
        {"To be filled by O.E.M.", Json()}, {"", Json()}, {12, Json()}, {Json::array({"A", 1, "B"}), "A · B"},
        {std::string(200, 'x'), std::string(160, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.in.dump();
}

TEST(BiosAnalysisMachine, SimulatedInventoryAndItsFailures) {
    testing::InventoryMachine desktop("gaming-desktop");
    // The whole path on the simulated machine: the script's inventory is read, merged with the
    // registry and judged.
    const Json r = analyze_bios(desktop.sim(), desktop.tracking());
    EXPECT_EQ(r["source"], "CIM/WMI");
    EXPECT_EQ(r["board"], "ROG STRIX B650E-F GAMING WIFI");
    EXPECT_EQ(r["version"], "2613");
    EXPECT_EQ(r["cpu_physical"], 8);
    EXPECT_EQ(r["system_type"], "desktop");
    EXPECT_FALSE(r["memory"].empty());
    EXPECT_FALSE(r["gpus"].empty());

    // Every class failing in both ways: the registry alone.
    for (const char* cls : {"Win32_BIOS", "Win32_BaseBoard", "Win32_PhysicalMemory", "Win32_Processor", "Win32_VideoController",
                            "Win32_ComputerSystem"}) {
        // Both routes to the class have to fail, since with one armed the other could still
        // answer.
        desktop.arm("fail_read", std::string("cim:") + cls);
        desktop.arm("fail_read", std::string("wmi:") + cls);
    }
    const Json fallback = analyze_bios(desktop.sim(), desktop.tracking());
    EXPECT_EQ(fallback["source"], "Registro do hardware (alternativa)");
    EXPECT_EQ(fallback["board"], "ROG STRIX B650E-F GAMING WIFI");
    // The registry fallback supplies no memory modules, so the list is empty although board and
    // source are filled.
    EXPECT_TRUE(fallback["memory"].empty());

    // Here the script as a whole fails instead of single classes, and the outcome has to be the
    // same fallback.
    desktop.arm("time_out", "script:bios_analysis.inventory");
    EXPECT_EQ(analyze_bios(desktop.sim(), desktop.tracking())["source"], "Registro do hardware (alternativa)");
}

TEST(BiosAnalysisMachine, ANotebookWhoseBoardOnlyTheRegistryNames) {
    testing::InventoryMachine notebook("home-notebook");
    const Json r = analyze_bios(notebook.sim(), notebook.tracking());
    EXPECT_EQ(r["board"], "LNVNB161216");
    // Maker and board are both filled in while the label stays CIM/WMI. The source says whether
    // the inventory contributed something, not where each field came from.
    EXPECT_EQ(r["manufacturer"], "LENOVO");
    EXPECT_EQ(r["source"], "CIM/WMI") << "the firmware version was still read";
    EXPECT_EQ(r["system_type"], "portable");
    EXPECT_EQ(r["memory"].size(), 2u);
    EXPECT_EQ(r["memory"][0]["memory_type"], 26);
    // With the diagnosis and the power state left out, the form of the machine and its memory size
    // come from the result alone.
    EXPECT_EQ(titles(personalized_opportunities(r)), (std::vector<std::string>{"Perfil térmico do notebook", "Memória para jogos e multitarefa"}));
    // This opening sentence appears only when all adapters are integrated, so it also confirms how
    // the notebook's graphics were classed.
    EXPECT_EQ(personalized_opportunities(r)[1]["detail"].get<std::string>().rfind("A GPU integrada também compartilha a RAM. ", 0), 0u);
}

}  // namespace
}  // namespace velqora::services::bios_analysis
