// The hardware tier: the weak reasons in their order, the strong tier's four conditions, what
// counts as unknown, and the fixed record that comes with every answer.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "velqora/services/game_config/minecraft_options.hpp"

namespace velqora::services::minecraft_options {
namespace {

// Table-driven checks feed hand-built JSON hardware records to hardware_profile and compare the
// returned fields with literal expectations. Small builders supply a machine that just meets the
// strong limits and the full list of missing parts, so a case can vary one input and name the
// answer. Further tests pin the whole record with its field order, the rounding of memory to one
// decimal and the ambiguity flag. The last one plays two GPU text searches against std::regex on
// seeded random strings, then pins model names by hand. The tests share constants but no mutable
// state, so they can run in any order.
constexpr std::uint64_t GiB = 1073741824ull;
const Json RTX_4070 = Json::array({"NVIDIA GeForce RTX 4070"});

// 32 GiB and 6 physical cores lie exactly on the strong limits, and this machine is expected to be
// strong. The cases with one byte or one core less drop to medium, so both limits are inclusive.
// Those cases build their own records because this helper varies just the logical count and the
// GPU list.
Json strong_pc(Json logical = 12, Json gpus = RTX_4070) {
    // Passing nullptr for the logical count keeps the key with a null value instead of dropping
    // it. That is how the unknown logical count case is made.
    return Json{{"ram_total", 32 * GiB}, {"cpu_physical", 6}, {"cpu_logical", std::move(logical)},
                {"gpus", std::move(gpus)}, {"cpu_name", "AMD Ryzen 5 7600X 6-Core Processor"}};
}

// The order is part of the expectation, because JSON arrays compare element by element. A machine
// with known RAM keeps the other two in this same order.
Json all_missing() { return Json::array({"RAM", "núcleos do processador", "GPU"}); }

TEST(HardwareProfile, Tiers) {
    struct Case {
        const char* what;
        Json hardware;
        // Second argument of the call, null in most rows. The two rows that give 8 GiB here show
        // the precedence: it is used when ram_total is absent, but a ram_total that is present and
        // null still counts as unknown.
        Json ram_bytes;
        const char* tier;
        const char* reason;
        // Besides being compared itself, this list decides which classified value, label and note
        // the loop expects.
        Json missing;
    };
    // A fully known middling machine and a machine with nothing known share this reason. The
    // missing list and the note tell them apart.
    const char* medium = "perfil intermediário de partida; hardware não classificado como forte ou fraco";
    const char* strong = "32 GB ou mais, CPU e GPU de desempenho reconhecidos; classe de jogo não garante FPS";
    // Rows come in boundary pairs: 8589934592 bytes is weak, one byte more is medium; 8 logical
    // processors are medium where 12 are strong. A weak reason stands even on partial data, so 8
    // GiB alone gives "fraco" with two parts still missing. Weak reasons join with "; " in the
    // order RAM, cores, GPU. Two physical cores count as weak only while the logical count is
    // unknown. Booleans, fractions and text are treated as unknown, not converted.
    const Case cases[] = {
        {"no argument", Json::object(), nullptr, "medio", medium, all_missing()},
        {"not a mapping", Json::array({1, 2}), nullptr, "medio", medium, all_missing()},
        {"exactly 8 GiB", Json{{"ram_total", 8 * GiB}}, nullptr, "fraco", "até 8 GB de RAM",
         Json::array({"núcleos do processador", "GPU"})},
        {"one byte more", Json{{"ram_total", 8 * GiB + 1}}, nullptr, "medio", medium,
         Json::array({"núcleos do processador", "GPU"})},
        {"strong", strong_pc(), nullptr, "forte", strong, Json::array()},
        {"8 logical processors are not above 8", strong_pc(8), nullptr, "medio", medium, Json::array()},
        {"unknown logical count", strong_pc(nullptr), nullptr, "forte", strong, Json::array()},
        {"an RTX 3060 is no performance GPU", strong_pc(12, Json::array({"NVIDIA GeForce RTX 3060"})), nullptr,
         "medio", medium, Json::array()},
        {"an RTX 4060 is", strong_pc(12, Json::array({"NVIDIA GeForce RTX 4060"})), nullptr, "forte", strong,
         Json::array()},
        {"an RX 7800 XT", strong_pc(12, Json::array({"AMD Radeon RX 7800 XT"})), nullptr, "forte", strong,
         Json::array()},
        {"32 GiB less a byte", Json{{"ram_total", 32 * GiB - 1}, {"cpu_physical", 6}, {"cpu_logical", 12}, {"gpus", RTX_4070}},
         nullptr, "medio", medium, Json::array()},
        {"5 physical cores", Json{{"ram_total", 32 * GiB}, {"cpu_physical", 5}, {"cpu_logical", 12}, {"gpus", RTX_4070}},
         nullptr, "medio", medium, Json::array()},
        {"16 GiB, 4 logical", Json{{"ram_total", 16 * GiB}, {"cpu_physical", 4}, {"cpu_logical", 4}, {"gpus", RTX_4070}},
         nullptr, "fraco", "até 4 núcleos lógicos", Json::array()},
        {"8 GiB, 4 logical: both, in order",
         Json{{"ram_total", 8 * GiB}, {"cpu_physical", 4}, {"cpu_logical", 4}, {"gpus", RTX_4070}}, nullptr, "fraco",
         "até 8 GB de RAM; até 4 núcleos lógicos", Json::array()},
        {"logical unknown, 2 physical", Json{{"ram_total", 16 * GiB}, {"cpu_physical", 2}, {"gpus", RTX_4070}}, nullptr,
         "fraco", "até 2 núcleos físicos", Json::array()},
        {"a known logical count hides the physical one",
         Json{{"ram_total", 16 * GiB}, {"cpu_physical", 2}, {"cpu_logical", 6}, {"gpus", RTX_4070}}, nullptr, "medio",
         medium, Json::array()},
        {"Intel UHD alone",
         Json{{"ram_total", 16 * GiB}, {"cpu_physical", 6}, {"cpu_logical", 12}, {"gpus", Json::array({"Intel(R) UHD Graphics 630"})}},
         nullptr, "fraco", "GPU integrada ou de entrada reconhecida", Json::array()},
        {"Intel UHD beside a GTX 1650",
         Json{{"ram_total", 16 * GiB},
              {"cpu_physical", 6},
              {"cpu_logical", 12},
              {"gpus", Json::array({"Intel(R) UHD Graphics 630", "NVIDIA GeForce GTX 1650"})}},
         nullptr, "medio", medium, Json::array()},
        {"all three weak reasons",
         Json{{"ram_total", 4 * GiB}, {"cpu_physical", 2}, {"cpu_logical", 4}, {"gpus", Json::array({"AMD Radeon(TM) Vega 8 Graphics"})}},
         nullptr, "fraco", "até 8 GB de RAM; até 4 núcleos lógicos; GPU integrada ou de entrada reconhecida", Json::array()},
        {"RAM as true", Json{{"ram_total", true}}, nullptr, "medio", medium, all_missing()},
        {"RAM as 8.0", Json{{"ram_total", 8.0}}, nullptr, "medio", medium, all_missing()},
        {"RAM as text", Json{{"ram_total", "8589934592"}}, nullptr, "medio", medium, all_missing()},
        {"ram_bytes when ram_total is absent", Json::object(), 8 * GiB, "fraco", "até 8 GB de RAM",
         Json::array({"núcleos do processador", "GPU"})},
        {"a null ram_total beside ram_bytes", Json{{"ram_total", nullptr}}, 8 * GiB, "medio", medium, all_missing()},
        {"cores as true and 6.0", Json{{"cpu_physical", true}, {"cpu_logical", 6.0}}, nullptr, "medio", medium, all_missing()},
        {"non-text GPU entries", Json{{"gpus", Json::array({7, nullptr})}}, nullptr, "medio", medium, all_missing()},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // text tells which row failed.
    for (const auto& c : cases) {
        const Json r = hardware_profile(c.hardware, c.ram_bytes);
        EXPECT_EQ(r["tier"], c.tier) << c.what;
        EXPECT_EQ(r["reason"], c.reason) << c.what;
        EXPECT_EQ(r["missing"], c.missing) << c.what;
        // Classified means that nothing is missing, not that the machine is strong or weak:
        // strong_pc(8) ends as medium with an empty missing list and still counts as classified.
        EXPECT_EQ(r["classified"], c.missing.empty()) << c.what;
        // A complete record's label depends on its tier and is left to the next test. An
        // incomplete record has one fixed label whatever its tier, so it can be checked here.
        if (c.missing.empty()) {
            EXPECT_EQ(r["note"], "Classificação aproximada para escolher a proposta; não mede FPS.") << c.what;
        } else {
            EXPECT_EQ(r["label"], "Hardware incompleto · proposta provisória para revisar") << c.what;
            EXPECT_EQ(r["note"], "Dados incompletos: a proposta é provisória; não confirma a potência do PC.") << c.what;
        }
    }
}

TEST(HardwareProfile, RecordOfNothingAndOfAWholeMachine) {
    const Json empty = hardware_profile();
    const Json expected_empty = Json{
        {"storage",
         Json{{"tier", "unknown"},
              {"confirmed_volumes", 0},
              {"complete", false},
              {"note", "Armazenamento identificado separadamente; SSD/HDD não altera sozinho a classe gráfica ou prevê FPS."}}},
        {"tier", "medio"},
        {"label", "Hardware incompleto · proposta provisória para revisar"},
        {"reason", "perfil intermediário de partida; hardware não classificado como forte ou fraco"},
        {"missing", all_missing()},
        {"ram_gb", nullptr},
        {"cpu", "Não identificado"},
        {"cores", nullptr},
        {"logical_cores", nullptr},
        {"gpus", Json::array()},
        {"gpu_ambiguous", false},
        {"classified", false},
        {"note", "Dados incompletos: a proposta é provisória; não confirma a potência do PC."}};
    // Comparing the dumped text makes field order part of the contract. It also separates 0 from
    // 0.0, which are equal when compared as JSON numbers.
    EXPECT_EQ(empty.dump(), expected_empty.dump()) << "fields in their order";

    Json machine = strong_pc();
    // One volume with a media type is enough for the storage part to report "ssd", while the tier
    // still comes from memory, processor and GPU.
    machine["storage_inventory"] = Json{{"volumes", Json::array({Json{{"volume", "C:"}, {"media_type", "ssd"}}})}};
    const Json r = hardware_profile(machine);
    EXPECT_EQ(r["label"], "PC forte · mais alcance");
    EXPECT_EQ(r["ram_gb"], 32.0);
    // The line before would also pass for the integer 32, since JSON numbers compare by value.
    // This one requires the floating-point kind, which changes how the amount is printed.
    EXPECT_TRUE(r["ram_gb"].is_number_float());
    EXPECT_EQ(r["cpu"], "AMD Ryzen 5 7600X 6-Core Processor");
    EXPECT_EQ(r["cores"], 6);
    EXPECT_EQ(r["logical_cores"], 12);
    EXPECT_EQ(r["gpus"], RTX_4070);
    EXPECT_EQ(r["storage"]["tier"], "ssd");
    // The logical count is absent here, yet the label is not the incomplete one, so a physical
    // count alone is enough for the processor part to be known.
    EXPECT_EQ(hardware_profile(Json{{"ram_total", 4 * GiB}, {"cpu_physical", 2}, {"gpus", RTX_4070}})["label"],
              "PC fraco · prioridade à leveza");
    EXPECT_EQ(hardware_profile(strong_pc(8))["label"], "PC médio · desempenho e qualidade");
    EXPECT_EQ(hardware_profile(Json{{"cpu_name", ""}})["cpu"], "Não identificado");
}

// Amounts are compared exactly, so the result must be the double closest to the one-decimal
// figure. For example, 17072902144 / 1073741824 is about 15.9004 and must give exactly 15.9.
TEST(HardwareProfile, RamInGibWithOneDecimal) {
    struct Case {
        std::uint64_t bytes;
        double gib;
    };
    // Quarters of a GiB are exact in binary, so 0.25, 0.75 and 1.25 are true ties and go to 0.2,
    // 0.8 and 1.2. Adding a single byte to the first breaks the tie and gives 0.3. One byte gives
    // 0.0 rather than null, because it is still a known amount.
    const Case cases[] = {
        {17179869184ull, 16.0},
        {17072902144ull, 15.9},   // what Windows reports for 16 GB modules
        {GiB / 4, 0.2},           // 0.25 exactly: halves go to the even digit
        {GiB * 3 / 4, 0.8},       // 0.75 exactly
        {GiB * 5 / 4, 1.2},       // 1.25 exactly
        {GiB / 4 + 1, 0.3},       // just above the half
        {1, 0.0},
    };
    for (const auto& c : cases) EXPECT_EQ(hardware_profile(Json{{"ram_total", c.bytes}})["ram_gb"], c.gib) << c.bytes;
}

TEST(HardwareProfile, GpuAmbiguity) {
    struct Case {
        Json gpus;
        Json details;
        bool ambiguous;
    };
    // Names that differ only in letter case count as one adapter, two different names are
    // ambiguous. A details list with two entries is ambiguous even beside one name, but an object
    // with two members is no list and does not count.
    const Case cases[] = {
        {Json::array({"NVIDIA GeForce RTX 4070"}), nullptr, false},
        {Json::array({"NVIDIA GeForce RTX 4070", "nvidia geforce rtx 4070"}), nullptr, false},
        {Json::array({"NVIDIA GeForce RTX 4070", "AMD Radeon(TM) Graphics"}), nullptr, true},
        {Json::array({"NVIDIA GeForce RTX 4070"}), Json::array({Json::object(), Json::object()}), true},
        {Json::array({"NVIDIA GeForce RTX 4070"}), Json::array({Json::object()}), false},
        {Json::array({"NVIDIA GeForce RTX 4070"}), Json{{"a", 1}, {"b", 2}}, false},
    };
    for (const auto& c : cases) {
        Json hw = Json{{"gpus", c.gpus}};
        // Null in the table stands for leaving the key out, so those rows test a record without
        // any gpu_details.
        if (!c.details.is_null()) hw["gpu_details"] = c.details;
        EXPECT_EQ(hardware_profile(hw)["gpu_ambiguous"], c.ambiguous) << hw.dump();
    }
}

// The hand-written searches against the patterns themselves: random texts built from the pieces
// the patterns look for, one line at a time ("." of std::regex also stops at a carriage return,
// so none is generated).
TEST(HardwareProfile, GpuSearchesAgreeWithTheirPatterns) {
    const std::regex entry{std::string(ENTRY_GPU_PATTERN)};
    const std::regex performance{std::string(PERFORMANCE_GPU_PATTERN)};
    // Whole keywords sit beside fragments so that joins produce both full models and near misses:
    // "rtx 40" followed by "70" gives a performance model, followed by "0" it does not. The pieces
    // are in lower case, and the newline is there to break a ".*".
    const std::vector<std::string> pieces = {
        "intel", "hd graphics", "uhd", "iris", "amd", "vega", "graphics", "geforce", "gt ", "7", "6", "0", "9",
        "radeon", "r5", "r7 graphics", "r7", "rtx ", "rx ", "rtx 40", "rtx 5", "rx 6", "rx 9", "060", "070", "80",
        "00", "70", "3", "4", "5", "8", " ", "x", "\n", "g", "t", "r"};
    // The standard fixes the sequence of mt19937 for a given seed, and the plain remainder avoids
    // the library distributions, whose results vary between implementations. A failing text can
    // therefore be reproduced anywhere.
    std::mt19937 rng(104);
    int entries = 0;
    int performances = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Between one and eight pieces; the added 1 keeps the text from being empty.
        const int parts = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < parts; ++i) text += pieces[rng() % pieces.size()];
        const bool e = std::regex_search(text, entry);
        const bool p = std::regex_search(text, performance);
        // ASSERT stops at the first disagreement, since one wrong rule could otherwise print
        // thousands of failures. The text is the smallest useful clue.
        ASSERT_EQ(entry_level_gpu(text), e) << text;
        ASSERT_EQ(performance_gpu(text), p) << text;
        entries += e;
        performances += p;
    }
    // Two searches that found nothing would agree on each round. Requiring more than 100 hits for
    // both patterns shows that the agreement was tested on matches too.
    EXPECT_GT(entries, 100);
    EXPECT_GT(performances, 100);
    // The random rounds prove agreement with the patterns, not that the patterns are right. These
    // names fix the lower edge of each series: 3070 counts and 3060 does not, 4060 counts and 4050
    // does not, 6700 counts and 6600 does not.
    for (const char* name : {"rtx 3070", "rtx 3080", "rtx 3090", "rtx 4060", "rtx 4090", "rtx 5060", "rtx 5090",
                             "rx 6700", "rx 6900", "rx 7700", "rx 7900", "rx 9070", "rx 9770", "rx 9870"}) {
        EXPECT_TRUE(performance_gpu(name)) << name;
    }
    for (const char* name : {"rtx 3060", "rtx 2080", "rtx 4050", "rx 6600", "rx 7600", "rx 580", "rx 9060"}) {
        EXPECT_FALSE(performance_gpu(name)) << name;
    }
    // A ".*" spans two adapters' names, which are joined into one text.
    EXPECT_TRUE(entry_level_gpu("intel(r) arc a770 nvidia quadro uhd"));
    // The dot does not match a newline, so the vendor word and the model word on separate lines
    // give no hit. How names are joined therefore affects the result.
    EXPECT_FALSE(entry_level_gpu("intel(r) arc\nuhd"));
}

}  // namespace
}  // namespace velqora::services::minecraft_options
