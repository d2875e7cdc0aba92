// The gaming registry experiments: the typed reader, the DirectX diagnostic report and its
// private folder, the support check after a review, the helper's compare-and-set and the writer
// on the simulated machine.
#include "velqora/services/tuning/gaming_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "shell_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/services/tuning/privacy_controls.hpp"

namespace velqora::testing {
namespace {

namespace gr = services::gaming_registry;
using gr::ValueKind;
using platform::Hive;
using platform::RegStatus;
using platform::RegValue;
using platform::RegView;

// The exact sentence expected from both the support check and the writer when no review counts,
// whether it was never made, has expired or was cleared. Tests compare it in full, so a change of
// wording in the service must be repeated here.
constexpr const char* REVIEW_NEEDED = "Use Revisar testes avançados para confirmar suporte nesta análise.";
// One sentence covers every way the elevated step can fail, so a test that expects it also has to
// look at the stored value and the helper count to tell what happened.
constexpr const char* HELPER_FAILED = "Teste não confirmado: autorização cancelada, conflito ou bloqueio do Windows.";
constexpr const char* GAMES = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games";
// Parses to support "stable" and enabled true. For HAGS that means the driver already has it on,
// so tests that want HAGS to be applicable use the same text with Enabled:False.
constexpr const char* STABLE_ON = "DriverSupportState:Stable Enabled:True";

// Returns the message of an AdjustmentError, or an empty string when the body completes, so ""
// means accepted throughout these tests. An exception of another type is not caught and fails the
// test by itself.
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return {};
}

// Opened in binary so that line endings reach the comparison unchanged. A missing file yields an
// empty string rather than an error, which then shows up as a mismatch with the expected text.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/scripts/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A report with one DisplayDevice per (card name, scheduling text); an empty text leaves the
// HardwareScheduling element out.
std::string report(const std::vector<std::pair<std::string, std::string>>& devices, const std::string& root = "DxDiag",
                   const std::string& before_root = {}) {
    // The extra text goes between the XML declaration and the root, where a document type, an
    // entity or a comment can stand. Names and texts are inserted without escaping, so a caller
    // can also pass bytes that make the report invalid.
    std::string xml = "<?xml version=\"1.0\"?>" + before_root + "<" + root + "><SystemInformation/><DisplayDevices>";
    for (const auto& [name, scheduling] : devices) {
        xml += "<DisplayDevice><CardName>" + name + "</CardName>";
        if (!scheduling.empty()) xml += "<HardwareScheduling>" + scheduling + "</HardwareScheduling>";
        xml += "</DisplayDevice>";
    }
    return xml + "</DisplayDevices></" + root + ">";
}

// Puts the little-endian byte-order mark in front of the encoded text. The mark is added here and
// not by the encoder, which lets the big-endian case reuse the encoder with a mark of its own.
std::string utf16(const std::string& text) { return "\xFF\xFE" + platform::utf16le_bytes(text); }

// Turns the list into one JSON array so that a single comparison covers names, support and enabled
// state in order. It starts as an array, so no adapters gives [] and not null.
Json adapters_json(const std::vector<gr::Adapter>& adapters) {
    Json out = Json::array();
    for (const auto& a : adapters) out.push_back(gr::to_json(a));
    return out;
}

// Base of the fixtures below. Its helpers arrange the simulated registry, adapters, Windows build
// and diagnostic tool directly, without going through the code under test, so a wrong result
// cannot be hidden by the same mistake in the setup.
class GamingMachine : public ShellMachine {
protected:
    void TearDown() override {
        // The review is not owned by this fixture, as the call takes no machine. Without clearing
        // it here, a review made in one test could satisfy the support check of the next.
        gr::clear_review();
        ShellMachine::TearDown();
    }

public:
    using ShellMachine::sim;
    void set(const std::string& name, const Json& value) {
        // The pointer is used unchecked, so the name must be one of the catalogue rows. The path
        // and value name come from the row itself, which keeps the tests on the same registry
        // location as the service.
        const gr::Field& row = *gr::field(name);
        auto& reg = sim().registry();
        // Null stands for an absent value, as it does in the rows' accepted values. The result of
        // the removal is ignored because the value may already be missing, and that is the state
        // wanted.
        if (value.is_null()) {
            (void)reg.remove_value(Hive::hklm, RegView::key64, row.path, row.value);
        } else {
            // A failed ASSERT leaves this helper but not the calling test, which carries on with
            // the value unset and will normally report a second failure.
            ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, row.path, row.value, RegValue::dword(value.get<std::uint32_t>())),
                      RegStatus::ok);
        }
    }
    // Reads the registry without the type and range checks of gr::read, so a test sees what is
    // really there. Null covers any unsuccessful read, not just an absent value.
    Json stored(const std::string& name) {
        const gr::Field& row = *gr::field(name);
        const auto r = sim().registry().get(Hive::hklm, RegView::key64, row.path, row.value);
        if (!r.ok()) return Json();
        return r.value.type == platform::RegType::dword ? Json(r.value.number) : Json(r.value.text);
    }
    void gpus(const std::vector<std::pair<std::string, std::string>>& adapters) {
        // Replaces the whole adapter list instead of adding to it, so a call with one card also
        // removes the image's default pair. An empty scheduling text leaves the property out of
        // the simulated card.
        sim().update_state([&](Json& state) {
            state["gpus"] = Json::array();
            for (const auto& [name, scheduling] : adapters) {
                Json gpu{{"name", name}};
                if (!scheduling.empty()) gpu["hardware_scheduling"] = scheduling;
                state["gpus"].push_back(gpu);
            }
            return true;
        });
    }
    void windows_build(std::int64_t build) {
        sim().update_state([&](Json& state) {
            // Only the build part varies: 18363 becomes "10.0.18363.1000". The rest of the version
            // stays fixed, so the tests on Windows releases turn on the build number alone.
            state["windows"]["kernel_file_version"] = "10.0." + std::to_string(build) + ".1000";
            return true;
        });
    }
    void dxdiag_faults(const Json& faults) {
        sim().update_state([&](Json& state) {
            // The object is replaced, not merged, so faults from an earlier case do not add up and
            // an empty object removes them all.
            state["dxdiag"] = faults;
            return true;
        });
    }
    std::vector<std::string> program_data_entries() {
        std::vector<std::string> out;
        const std::string area = "C:\\ProgramData\\Velqora";
        // The folder may not have been created yet. That counts as empty here, so a test for
        // leftovers passes both when nothing was made and when everything was removed.
        if (!exists(area)) return out;
        for (const auto& e : sim().fs().list(area, 64).entries) out.push_back(e.name);
        return out;
    }
    // Asks for support as if the row were about to be applied unless told otherwise. With applying
    // false the question is about restoring, which has looser conditions. An empty answer means
    // the row is supported.
    std::string support(const std::string& name, bool applying = true, bool refresh = false) {
        return refusal([&] { gr::support(sim(), name, applying, refresh); });
    }
};

// ------------------------------------------------------------------ tables and reads

TEST(GamingRegistryTables, FourRowsWithTheirFlagsInCatalogueOrder) {
    const std::vector<std::string> names = {"foreground_scheduling", "game_mmcss_priority", "hags_enable", "mpo_disable"};
    // These two size checks must stop the test, because the loop below indexes both tables by the
    // same position. FIELDS and SPECS have to list the rows in the same order as well as with the
    // same names.
    ASSERT_EQ(gr::FIELDS().size(), names.size());
    ASSERT_EQ(gr::SPECS().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const gr::Field& f = gr::FIELDS()[i];
        const Json& row = gr::SPECS()[i].row;
        EXPECT_EQ(f.name, names[i]);
        EXPECT_EQ(gr::SPECS()[i].name, names[i]);
        EXPECT_EQ(row["target"], f.target);
        EXPECT_EQ(row["values"], f.values);
        EXPECT_EQ(row["category"], "Jogos · testes avançados");
        for (const char* flag : {"optional", "experimental", "manual_only", "requires_admin", "restart_required"}) {
            EXPECT_EQ(row[flag], true) << flag;
        }
        EXPECT_EQ(row["recommended"], false);
    }
    // Null belongs to the accepted values because an absent registry value is a state that can be
    // read, saved and restored. The lists are closed: 3 is refused for foreground_scheduling, and
    // 9 is refused for the priority.
    EXPECT_EQ(gr::field("foreground_scheduling")->values, Json::array({nullptr, 2, 24, 38}));
    EXPECT_EQ(gr::field("game_mmcss_priority")->values, Json::array({nullptr, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(gr::field("mpo_disable")->path, "SOFTWARE\\Microsoft\\Windows\\Dwm");
}

class TypedReads : public GamingMachine {};

TEST_F(TypedReads, ValuesOfTheExpectedTypeOnly) {
    const std::string key = "SOFTWARE\\VelqoraTeste";
    auto& reg = sim().registry();
    // The largest 32-bit number shows that a DWORD is read as unsigned. A signed conversion on the
    // way would give -1 and fail the comparison.
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, key, "dword", RegValue::dword(4294967295u)), RegStatus::ok);
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, key, "text", RegValue::sz("Medium")), RegStatus::ok);
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, key, "expand", RegValue::expand_sz("Medium")), RegStatus::ok);
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key64, key, "qword", RegValue::qword(1)), RegStatus::ok);
    // Written in the 32-bit view alone. The matching case expects null, so a reader that fell back
    // to the other view would be caught by finding 1.
    ASSERT_EQ(reg.set(Hive::hklm, RegView::key32, key, "only32", RegValue::dword(1)), RegStatus::ok);
    struct Case {
        const char* name;
        ValueKind kind;
        Json value;  // "refused: <sentence>" for a refusal
    };
    // Covers three outcomes: the value itself, null for an absent one, and a refusal when the type
    // differs. Types are not converted, even close ones: an expandable string is not taken as a
    // string, nor a QWORD holding 1 as a DWORD.
    const Case cases[] = {
        {"dword", ValueKind::dword, Json(4294967295u)},
        {"text", ValueKind::string, Json("Medium")},
        {"missing", ValueKind::dword, Json()},
        {"only32", ValueKind::dword, Json()},  // the 64-bit view only
        {"text", ValueKind::dword, Json("refused: Tipo de Registro desconhecido; preservado.")},
        {"dword", ValueKind::string, Json("refused: Tipo de Registro desconhecido; preservado.")},
        {"expand", ValueKind::string, Json("refused: Tipo de Registro desconhecido; preservado.")},
        {"qword", ValueKind::dword, Json("refused: Tipo de Registro desconhecido; preservado.")},
    };
    for (const auto& c : cases) {
        Json got;
        try {
            got = gr::read_value(sim(), key, c.name, c.kind);
        } catch (const AdjustmentError& e) {
            // The refusal is stored as text in the same variable as a value would be, so one
            // comparison serves both kinds of case and an unexpected refusal prints its sentence.
            got = std::string("refused: ") + e.what();
        }
        EXPECT_EQ(got, c.value) << c.name;
    }
    // A missing key gives the same null as a missing value under an existing key.
    EXPECT_TRUE(gr::read_value(sim(), key + "\\Missing", "dword", ValueKind::dword).is_null());
    // Done last because it blocks the key that every case above reads. A denied read has to be an
    // error: reported as null, it would look like an absent value and could later be saved as the
    // original state.
    sim().set_registry_access(Hive::hklm, key, "read_denied");
    EXPECT_EQ(refusal([&] { (void)gr::read_value(sim(), key, "dword", ValueKind::dword); }),
              "Leitura do Registro não confirmada.");
}

TEST_F(TypedReads, ARowReadsOnlyItsAcceptedValues) {
    EXPECT_EQ(gr::read(sim(), "foreground_scheduling"), 2);  // the image's Windows default
    EXPECT_EQ(gr::read(sim(), "mpo_disable"), Json());       // the Dwm key holds no such value
    set("game_mmcss_priority", 9);
    // The 9 is a valid DWORD, so the typed reader accepts it. It is the row's list of 1 to 8 that
    // turns it into a custom value to be left alone.
    EXPECT_EQ(refusal([&] { (void)gr::read(sim(), "game_mmcss_priority"); }),
              "Valor personalizado ou desconhecido; preservado.");
    EXPECT_EQ(refusal([&] { (void)gr::read(sim(), "gpu_priority"); }), "Controle não permitido.");
}

// ------------------------------------------------------------------ the diagnostic report

TEST(DxDiagReport, AdaptersOrTheSentenceOfWhatIsWrong) {
    struct Case {
        const char* what;
        std::string data;
        Json adapters;        // when accepted
        const char* refused;  // else
    };
    const std::string nineteen(19, 'x');
    // The two lists sit on either side of the limit: sixteen devices are accepted, while seventeen
    // are refused as a whole and not cut to sixteen.
    std::vector<std::pair<std::string, std::string>> sixteen(16, {"NVIDIA GeForce", STABLE_ON});
    std::vector<std::pair<std::string, std::string>> seventeen(17, {"NVIDIA GeForce", STABLE_ON});
    // The comment alone holds as many spaces as the size limit, so the markup around it takes the
    // report past it. The XML is well formed, which leaves size as the reason for the refusal.
    const std::string oversized = report({{"A", STABLE_ON}}, "DxDiag", "<!--" + std::string(gr::MAX_REPORT_BYTES, ' ') + "-->");
    // The rows pin down which check answers. Names are trimmed, and scheduling text matches in any
    // letter case with extra spaces. An absent or incomplete scheduling text gives "unknown" and
    // null, not a refusal. In UTF-16 a document type or entity gets the entity sentence, in UTF-8
    // a document type gets the invalid report sentence, and bad encoding or a wrong root is "not
    // recognised".
    const Case cases[] = {
        {"UTF-16 report of two adapters",
         utf16(report({{"  NVIDIA GeForce RTX 4070  ", STABLE_ON}, {"AMD Radeon", " driversupportstate:alwaysoff  enabled:false "}})),
         Json::array({{{"name", "NVIDIA GeForce RTX 4070"}, {"support", "stable"}, {"enabled", true}},
                      {{"name", "AMD Radeon"}, {"support", "alwaysoff"}, {"enabled", false}}}),
         nullptr},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + report({{"Intel UHD", "DriverSupportState:AlwaysOn Enabled:True"}}),
         Json::array({{{"name", "Intel UHD"}, {"support", "alwayson"}, {"enabled", true}}}), nullptr},
        {"no HardwareScheduling", report({{"Old GPU", ""}}),
         Json::array({{{"name", "Old GPU"}, {"support", "unknown"}, {"enabled", nullptr}}}), nullptr},
        {"a scheduling text of another form", report({{"GPU", "DriverSupportState:Stable"}}),
         Json::array({{{"name", "GPU"}, {"support", "unknown"}, {"enabled", nullptr}}}), nullptr},
        {"an empty card name", report({{"", STABLE_ON}}),
         Json::array({{{"name", ""}, {"support", "stable"}, {"enabled", true}}}), nullptr},
        {"a card name cut at 200 characters", report({{std::string(210, 'N'), STABLE_ON}}),
         Json::array({{{"name", std::string(200, 'N')}, {"support", "stable"}, {"enabled", true}}}), nullptr},
        {"sixteen devices", report(sixteen), nullptr, nullptr},
        {"UTF-16 with an entity", utf16(report({{"A", STABLE_ON}}, "DxDiag", "<!ENTITY x \"y\">")), nullptr,
         "Entidades XML não permitidas."},
        {"UTF-16 big-endian document type",
         [] {
             const std::string le = platform::utf16le_bytes(report({{"A", STABLE_ON}}, "DxDiag", "<!doctype d>"));
             std::string be = "\xFE\xFF";
             // Swaps the bytes of each 16-bit unit, so "<" goes from 3C 00 to 00 3C. The i + 1
             // bound keeps the second index inside the string.
             for (std::size_t i = 0; i + 1 < le.size(); i += 2) {
                 be += le[i + 1];
                 be += le[i];
             }
             return be;
         }(),
         nullptr, "Entidades XML não permitidas."},
        {"UTF-8 document type", report({{"A", STABLE_ON}}, "DxDiag", "<!DocType d>"), nullptr, "Relatório gráfico inválido."},
        {"4 MiB + 1", std::string(gr::MAX_REPORT_BYTES + 1, ' '), nullptr, "Relatório gráfico inválido."},
        {"4 MiB + 1 of a well-formed report", oversized, nullptr, "Relatório gráfico inválido."},
        {"wrong root", report({{"A", STABLE_ON}}, "DxDiagnostic"), nullptr, "Relatório gráfico não reconhecido."},
        {"not XML", "DxDiag", nullptr, "Relatório gráfico não reconhecido."},
        {"invalid UTF-8", report({{"A\xC3", STABLE_ON}}), nullptr, "Relatório gráfico não reconhecido."},
        {"odd UTF-16", "\xFF\xFE<\x00" "D", nullptr, "Relatório gráfico não reconhecido."},
        {"no devices", report({}), nullptr, "Adaptadores não confirmados."},
        {"seventeen devices", report(seventeen), nullptr, "Adaptadores não confirmados."},
        {"devices outside DisplayDevices", "<DxDiag><DisplayDevice><CardName>A</CardName></DisplayDevice></DxDiag>", nullptr,
         "Adaptadores não confirmados."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<gr::Adapter> got;
        const std::string refused = refusal([&] { got = gr::parse_dxdiag(c.data); });
        // A null refused field means the report must be accepted, which the helper expresses as an
        // empty string. If parsing throws, got keeps its initial empty list.
        EXPECT_EQ(refused, c.refused ? c.refused : "");
        if (!c.refused && !c.adapters.is_null()) {
            EXPECT_EQ(adapters_json(got), c.adapters);
        }
        // Accepted with no adapter list given marks the sixteen-device case, where the count is
        // enough and writing out sixteen equal entries would add nothing.
        if (!c.refused && c.adapters.is_null()) {
            EXPECT_EQ(got.size(), 16u);
        }
    }
}

class DxDiagRun : public GamingMachine {};

TEST_F(DxDiagRun, TheImagesAdaptersFromAPrivateFolderThatIsRemovedAfterwards) {
    EXPECT_EQ(adapters_json(gr::dxdiag(sim())),
              Json::array({{{"name", "NVIDIA GeForce RTX 4070 SUPER"}, {"support", "stable"}, {"enabled", true}},
                           {{"name", "AMD Radeon(TM) Graphics"}, {"support", "stable"}, {"enabled", true}}}));
    // The private folder must be gone after a successful run too, not just after a failure.
    EXPECT_TRUE(program_data_entries().empty());
    // The report was asked for inside the program's own ProgramData folder, in a new private one.
    const auto started = sim().started_programs();
    EXPECT_NE(std::find(started.begin(), started.end(), "dxdiag.exe"), started.end());
}

TEST_F(DxDiagRun, AnyFailureGivesNoAdapters) {
    struct Case {
        const char* what;
        Json faults;
    };
    // Each row breaks a different step: the tool's exit status, the existence of the file and its
    // size. In every case the caller gets an empty list, not an exception, and no folder stays
    // behind.
    const Case cases[] = {
        {"non-zero exit", {{"exit_code", 3}}},
        {"no file", {{"no_report", true}}},
        {"oversized", {{"padding_bytes", gr::MAX_REPORT_BYTES}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dxdiag_faults(c.faults);
        EXPECT_TRUE(gr::dxdiag(sim()).empty());
        EXPECT_TRUE(program_data_entries().empty());
    }
    // Clears the last table fault first, so the time-out is the sole reason left for the empty
    // result.
    dxdiag_faults(Json::object());
    sim().arm_fault({"time_out", "dxdiag.exe", "", Json(), 1, ""});
    EXPECT_TRUE(gr::dxdiag(sim()).empty());
}

TEST_F(DxDiagRun, AFolderOrALinkAtTheReportsPathFeedsNothingAndNothingElseIsDeleted) {
    // A forged report elsewhere that would unlock HAGS and MPO.
    const std::string forged = "C:\\Users\\Public\\forged.xml";
    // The content is a valid report of one stable NVIDIA adapter. If the link were followed,
    // dxdiag would return that adapter, so the empty result below proves that the file was not
    // read through it.
    put_file(forged, utf16(report({{"NVIDIA", STABLE_ON}})));
    struct Case {
        const char* what;
        std::function<void(const std::string& report)> plant;
    };
    const Case cases[] = {
        {"a folder", [&](const std::string& path) {
             // The folder holds a file so that deleting it would need a recursive removal. The
             // check for keep.txt at the end then shows that cleaning up does not go that far.
             sim().fs().create_directories(path);
             put_file(path + "\\keep.txt");
         }},
        {"a link", [&](const std::string& path) {
             // The link is made in the host's file system, so both simulated paths have to be
             // translated first.
             std::filesystem::create_symlink(sim().host_path(forged), sim().host_path(path));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string planted;
        // Stands in for the diagnostic tool and plants the object at the moment the real one would
        // write its report. The path is taken from the third argument, and at() throws if the
        // command line ever gets shorter.
        sim().add_tool("dxdiag.exe", [&](platform::sim::SimContext&, const platform::SpawnRequest& request) {
            planted = request.arguments.at(2);
            c.plant(planted);
            platform::SpawnResult r;
            // Success is reported on purpose: with a non-zero exit code the empty result would
            // prove nothing about what lies at the path.
            r.exit_code = 0;
            return r;
        });
        EXPECT_TRUE(gr::dxdiag(sim()).empty());
        // Removing a link must not remove what it points to.
        EXPECT_TRUE(exists(forged));
        // An empty path means the tool was never started. The test stops here because the path
        // checks below would then have nothing to examine.
        ASSERT_FALSE(planted.empty());
        EXPECT_EQ(platform::path::file_name(planted), gr::REPORT_NAME);
        const std::string folder = platform::path::file_name(platform::path::parent(planted));
        EXPECT_EQ(folder.rfind(gr::FOLDER_PREFIX, 0), 0u);
        // The folder name is the fixed prefix followed by 32 more characters, and the next check
        // places it directly under the program's own ProgramData folder.
        EXPECT_EQ(folder.size(), std::string(gr::FOLDER_PREFIX).size() + 32);
        EXPECT_EQ(platform::path::parent(platform::path::parent(planted)), "C:\\ProgramData\\Velqora");
        if (std::string(c.what) == "a folder") {
            EXPECT_TRUE(exists(planted + "\\keep.txt"));
        }
    }
}

// ------------------------------------------------------------------ support after a review

class GamingSupport : public GamingMachine {};

// One row of the support table. An empty refused text means the row is supported, and symptoms is
// the answer handed to the review; it comes last so that most rows can rely on its default.
struct SupportCase {
    const char* what;
    std::function<void(GamingSupport&)> arrange;  // before the review
    const char* name;
    const char* refused;
    bool symptoms = true;
};

class GamingSupportTable : public GamingSupport, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(GamingSupportTable, OnTheGamingDesktop) {
    const SupportCase& c = GetParam();
    // The order matters: the machine is arranged, then reviewed, then asked. The review reads the
    // adapters, so changes made after it would test a stale review instead of the state the case
    // describes.
    c.arrange(*this);
    const std::string reviewed = refusal([&] { (void)gr::review(sim(), Json(c.symptoms)); });
    // On a managed machine the review itself refuses, with a sentence slightly different from the
    // one given by the support check. In the other cases the review must succeed even when the row
    // is later refused.
    if (std::string(c.refused).find("gestão corporativa") != std::string::npos) {
        EXPECT_EQ(reviewed, "Windows cliente sem gestão corporativa não confirmado.");
    } else {
        EXPECT_EQ(reviewed, "");
    }
    EXPECT_EQ(support(c.name), c.refused);
}

// Builds an arrange step. The table is created before any machine exists, so the name and value
// are captured by copy and used later, when the test runs. A nullptr becomes JSON null and removes
// the value.
const auto value = [](const char* name, Json v) { return [=](GamingSupport& m) { m.set(name, v); }; };

INSTANTIATE_TEST_SUITE_P(
    Rows, GamingSupportTable,
    ::testing::Values(
        SupportCase{"Win32PrioritySeparation 2 is the default", value("foreground_scheduling", 2), "foreground_scheduling",
         "Modo de serviços em segundo plano não identificado; padrão preservado."},
        SupportCase{"Win32PrioritySeparation 24 switches", value("foreground_scheduling", 24), "foreground_scheduling", ""},
        SupportCase{"Win32PrioritySeparation 38 already", value("foreground_scheduling", 38), "foreground_scheduling", ""},
        SupportCase{"MMCSS priority 2 with Medium", value("game_mmcss_priority", 2), "game_mmcss_priority", ""},
        SupportCase{"MMCSS priority 8 already higher", value("game_mmcss_priority", 8), "game_mmcss_priority",
         "Prioridade ausente ou já superior; preservada."},
        SupportCase{"MMCSS priority absent", value("game_mmcss_priority", nullptr), "game_mmcss_priority",
         "Prioridade ausente ou já superior; preservada."},
        SupportCase{"MMCSS category High",
         [](GamingSupport& m) {
             // The priority keeps the image's value of 2, which is acceptable, so the category is
             // what causes the refusal.
             ASSERT_EQ(m.sim().registry().set(Hive::hklm, RegView::key64, GAMES, "Scheduling Category", RegValue::sz("High")),
                       RegStatus::ok);
         },
         "game_mmcss_priority", "Categoria MMCSS Medium não confirmada; preservada."},
        SupportCase{"HAGS already on in every driver, value 1",
         [](GamingSupport& m) {
             // The image's two adapters both report Enabled:True, so HAGS counts as active
             // although the registry says 1. There would be nothing to gain from writing 2.
             m.set("hags_enable", 1);
         },
         "hags_enable", "HAGS já ativo no driver; preferência preservada."},
        SupportCase{"HAGS value 2 reads as already there", value("hags_enable", 2), "hags_enable", ""},
        SupportCase{"HAGS with one AlwaysOff adapter",
         [](GamingSupport& m) {
             m.set("hags_enable", 1);
             // One stable adapter is not enough: the single AlwaysOff one blocks the whole row.
             m.gpus({{"NVIDIA RTX", STABLE_ON}, {"Intel UHD", "DriverSupportState:AlwaysOff Enabled:False"}});
         },
         "hags_enable", "Suporte Stable a HAGS não confirmado em todos os adaptadores; não será forçado."},
        SupportCase{"HAGS with an empty card name",
         [](GamingSupport& m) {
             m.set("hags_enable", 1);
             // The parser accepts an empty card name, but the support check does not.
             // Enabled:False rules out the "already active" answer, so the missing name is what
             // decides.
             m.gpus({{"", "DriverSupportState:Stable Enabled:False"}});
         },
         "hags_enable", "Suporte Stable a HAGS não confirmado em todos os adaptadores; não será forçado."},
        SupportCase{"HAGS stable but off in the driver",
         [](GamingSupport& m) {
             m.set("hags_enable", 1);
             // The counterpart of the "already on" case: the registry value is still 1 and support
             // is Stable, but Enabled:False leaves something to switch on.
             m.gpus({{"NVIDIA RTX", "DriverSupportState:Stable Enabled:False"}});
         },
         "hags_enable", ""},
        SupportCase{"HAGS without a report", [](GamingSupport& m) { m.dxdiag_faults({{"exit_code", 1}}); }, "hags_enable",
         "Suporte Stable a HAGS não confirmado em todos os adaptadores; não será forçado."},
        SupportCase{"HAGS on Windows 10 1909", [](GamingSupport& m) { m.windows_build(18363); }, "hags_enable",
         "HAGS exige Windows 10 2004 ou posterior compatível."},
        SupportCase{"MPO with an AMD adapter beside NVIDIA", [](GamingSupport&) {}, "mpo_disable",
         "Configuração NVIDIA não confirmada; MPO preservado."},
        SupportCase{"MPO with NVIDIA only", [](GamingSupport& m) { m.gpus({{"NVIDIA GeForce RTX 4070 SUPER", STABLE_ON}}); },
         "mpo_disable", ""},
        SupportCase{"MPO without symptoms", [](GamingSupport& m) { m.gpus({{"NVIDIA GeForce", STABLE_ON}}); }, "mpo_disable",
         "Teste MPO exige Windows 11 e confirmação de sintomas de composição.", false},
        SupportCase{"MPO on Windows 10",
         [](GamingSupport& m) {
             // With NVIDIA alone and symptoms confirmed, the adapter and symptom conditions are
             // met, so the Windows 10 build set next is the remaining reason to refuse.
             m.gpus({{"NVIDIA GeForce", STABLE_ON}});
             m.windows_build(19045);
         },
         "mpo_disable", "Teste MPO exige Windows 11 e confirmação de sintomas de composição."},
        SupportCase{"a managed machine",
         [](GamingSupport& m) {
             m.sim().update_state([](Json& s) {
                 s["windows"]["domain_joined"] = true;
                 return true;
             });
         },
         "foreground_scheduling", "Windows compatível sem gestão corporativa não confirmado."}),
    [](const ::testing::TestParamInfo<SupportCase>& info) {
        std::string name;
        // Test names in GoogleTest may hold only letters, digits and underscores, so "HAGS value
        // 2" becomes "HAGS_value_2". Two labels must not become equal this way, as names have to
        // be unique. The cast is needed because isalnum is undefined for negative char values.
        for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST_F(GamingSupport, TheReviewCountsFor300SecondsAndRestoringNeedsNone) {
    set("foreground_scheduling", 24);
    EXPECT_EQ(support("foreground_scheduling"), REVIEW_NEEDED);
    // Going back to a saved value must stay possible at any time, so it does not depend on a
    // review.
    EXPECT_EQ(support("foreground_scheduling", /*applying=*/false), "");
    const Json report = gr::review(sim(), Json(false));
    EXPECT_EQ(report["message"], "Revisão local concluída. Compare os testes compatíveis após reiniciar.");
    EXPECT_EQ(report["limits"].size(), 4u);
    EXPECT_EQ(report["adapters"].size(), 2u);
    // The limit is inclusive: at exactly 300 seconds the review still counts, and one second more
    // ends it.
    sim().advance_clock(300);
    EXPECT_EQ(support("foreground_scheduling"), "");
    sim().advance_clock(1);
    EXPECT_EQ(support("foreground_scheduling"), REVIEW_NEEDED);
    EXPECT_EQ(support("foreground_scheduling", false), "");
    // Every row is unavailable with the same sentence once the review has expired.
    for (const Json& row : gr::analyze(sim())) {
        EXPECT_EQ(row["status"], "unavailable");
        EXPECT_EQ(row["message"], REVIEW_NEEDED);
    }
    (void)gr::review(sim(), Json(false));
    // The review just made is still fresh, so the refusal that follows comes from clearing it and
    // not from its age.
    gr::clear_review();
    EXPECT_EQ(support("foreground_scheduling"), REVIEW_NEEDED);
}

TEST_F(GamingSupport, TheReviewChecksItsChoicesAndHandsOverTheRecallConsent) {
    // The choices must be real JSON booleans. Neither the string "sim" nor the number 1 is read as
    // true, so a badly formed request cannot pass as a confirmation.
    EXPECT_EQ(refusal([&] { (void)gr::review(sim(), Json("sim")); }), "Escolha de sintomas inválida.");
    EXPECT_EQ(refusal([&] { (void)gr::review(sim(), Json(false), Json(1)); }), "Confirmação de Recall inválida.");
    (void)gr::review(sim(), Json(true), Json(true));
    // The consent is open: Recall's own check no longer asks for it (it may refuse for the build).
    gr::clear_review();
    EXPECT_EQ(support("foreground_scheduling"), REVIEW_NEEDED);
}

TEST_F(GamingSupport, AnalyzeMarksPendingReadyAndAlready) {
    set("foreground_scheduling", 24);
    set("game_mmcss_priority", 6);
    (void)gr::review(sim(), Json(false));
    // The second argument names rows with an adjustment already on record. HAGS is therefore
    // pending whatever its current support would say.
    const Json rows = gr::analyze(sim(), {"hags_enable"});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["id"], "foreground_scheduling");
    EXPECT_EQ(rows[0]["status"], "ready");
    EXPECT_EQ(rows[0]["before"], 24);
    EXPECT_EQ(rows[0]["message"], "Teste compatível. Original será salvo; reinicie e compare após aplicar.");
    // The priority was set to 6, its target, so nothing is left to apply. In the first row 24
    // still differs from the target 38, which makes it ready.
    EXPECT_EQ(rows[1]["status"], "already");
    EXPECT_EQ(rows[1]["message"], "Já registrado; reinicie para conferir o efeito.");
    EXPECT_EQ(rows[2]["status"], "pending");
    EXPECT_EQ(rows[2]["message"], "Ajuste registrado; confira Restauração.");
    // The review was made without symptoms and the image has an AMD adapter, so MPO cannot be
    // offered. Its null "before" is the absent value, not a failed read.
    EXPECT_EQ(rows[3]["status"], "unavailable");
    EXPECT_EQ(rows[3]["before"], nullptr);
    for (const Json& row : rows) {
        EXPECT_EQ(row["profile_allowed"], false);
        EXPECT_EQ(row["recommended"], false);
        EXPECT_EQ(row["category"], "Jogos · testes avançados");
    }
}

// ------------------------------------------------------------------ the helper and the writer

TEST(GamingRegistryScript, TheGoldenTextAndTheTransitionsItIsBuiltFor) {
    const platform::ScriptRequest request = gr::script_for("game_mmcss_priority", Json(2), Json(6));
    EXPECT_EQ(request.text, fixture("gaming_registry.compare_and_set.ps1"));
    // Applying the target asks the helper to check the scheduling category again. The opposite
    // direction, 6 back to 2, carries false, so a changed category cannot block a restore.
    EXPECT_EQ(request.data, Json({{"path", GAMES}, {"value", "Priority"}, {"expected", 2}, {"target", 6}, {"category", true}}));
    // Equal first and last positions mean the key is not opened a second time, so the comparison
    // and the write go through one handle.
    EXPECT_EQ(request.text.find("$key=$base.OpenSubKey("), request.text.rfind("$key=$base.OpenSubKey("));
    EXPECT_EQ(request.text.find("CreateSubKey"), std::string::npos);  // the key is never created
    EXPECT_EQ(gr::script_for("game_mmcss_priority", Json(6), Json(2)).data["category"], false);
    struct Case {
        const char* name;
        Json expected;
        Json target;
        const char* refused;
    };
    // One end of a transition must be the row's target: 38 to null restores, but 24 to 2 touches
    // no target although both are accepted values. Values must also have the exact type, so true,
    // 1.0 and "0" do not pass for the integers they resemble.
    const Case cases[] = {
        {"foreground_scheduling", 24, 38, ""},
        {"foreground_scheduling", 38, nullptr, ""},
        {"foreground_scheduling", 24, 2, "Somente aplicação do alvo ou restauração a partir dele."},
        {"foreground_scheduling", 3, 38, "Transição não permitida."},
        {"hags_enable", 1, true, "Transição não permitida."},
        {"hags_enable", 1.0, 2, "Transição não permitida."},
        {"mpo_disable", "0", 5, "Transição não permitida."},
        {"gpu_priority", nullptr, 8, "Controle não permitido."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.expected.dump() + " -> " + c.target.dump());
        EXPECT_EQ(refusal([&] { (void)gr::script_for(c.name, c.expected, c.target); }), c.refused);
    }
}

// Fixture for writes through the elevated helper. It counts helper runs and can change the machine
// just before one, which is how the tests reach the gap between the support check and the write.
class GamingWrites : public GamingMachine {
protected:
    void SetUp() override {
        GamingMachine::SetUp();
        // Created before the writer, which receives a reference to it.
        tracking_ = std::make_unique<services::WriterTracking>(sim(), temp_.path() + "/data");
        writer_ = std::make_unique<gr::Writer>(sim(), sim().elevated_scripts(), *tracking_);
        // Replaces the registered helper with a wrapper that counts, runs the optional hook and
        // then calls the built-in implementation. That one is looked up in the built-in table, so
        // the wrapper does not call itself.
        sim().add_script(gr::SCRIPT_NAME, [this](platform::sim::SimContext& context, const platform::ScriptRequest& request) {
            ++helpers_;
            if (before_helper_) before_helper_();
            return (*platform::sim::builtin_scripts().find(gr::SCRIPT_NAME))(context, request);
        });
    }
    void TearDown() override {
        // Taken down in reverse: the writer refers to the tracking object, and both were built on
        // the simulated machine that the base class tears down next.
        writer_.reset();
        tracking_.reset();
        GamingMachine::TearDown();
    }
    std::string write(const std::string& name, const Json& target) {
        return refusal([&] { writer_->write(name, target); });
    }
    // Runs the helper's script directly, without the writer or its support checks, and returns the
    // exit code. The transition rules of script_for still apply, and the machine stays elevated
    // afterwards.
    int run(const std::string& name, const Json& expected, const Json& target) {
        sim().set_elevated(true);
        return sim().scripts().run(gr::script_for(name, expected, target)).exit_code;
    }
    std::unique_ptr<services::WriterTracking> tracking_;
    std::unique_ptr<gr::Writer> writer_;
    std::function<void()> before_helper_;
    // Counts runs that reached the helper, so an unchanged number shows that a refusal came before
    // the elevated step.
    int helpers_ = 0;
};

TEST_F(GamingWrites, AppliesAfterAFreshReportAndRestoresAfterTheReviewExpired) {
    (void)gr::review(sim(), Json(false));
    EXPECT_EQ(write("game_mmcss_priority", 6), "");
    EXPECT_EQ(stored("game_mmcss_priority"), 6);
    EXPECT_EQ(helpers_, 1);
    EXPECT_EQ(write("game_mmcss_priority", 6), "");  // at its target: nothing runs
    EXPECT_EQ(helpers_, 1);
    // One second past the 300 that a review lasts, so the restore and the new application below
    // are judged without a valid review.
    sim().advance_clock(301);
    EXPECT_EQ(write("game_mmcss_priority", 2), "");  // restoring needs no review
    EXPECT_EQ(stored("game_mmcss_priority"), 2);
    EXPECT_EQ(helpers_, 2);
    // The same write succeeded earlier in this test; what differs is the expired review. The count
    // stays at 2 because the refusal comes before the helper.
    EXPECT_EQ(write("game_mmcss_priority", 6), REVIEW_NEEDED);
    EXPECT_EQ(helpers_, 2);
}

TEST_F(GamingWrites, TheHelperNeverCreatesTheKeyAndChecksTheCategoryItself) {
    // The Dwm key removed: the helper answers 21 and creates nothing.
    ASSERT_EQ(sim().registry().remove_key(Hive::hklm, RegView::key64, "SOFTWARE\\Microsoft\\Windows\\Dwm"), RegStatus::ok);
    // An absent value matches the expected null, so the comparison alone would pass. The refusal
    // comes from the missing key.
    EXPECT_EQ(run("mpo_disable", nullptr, 5), 21);
    EXPECT_EQ(sim().registry().key_exists(Hive::hklm, RegView::key64, "SOFTWARE\\Microsoft\\Windows\\Dwm"),
              RegStatus::key_missing);
    // The category changed to "medium" after the support check: only "Medium" exactly passes.
    ASSERT_EQ(sim().registry().set(Hive::hklm, RegView::key64, GAMES, "Scheduling Category", RegValue::sz("medium")),
              RegStatus::ok);
    EXPECT_EQ(run("game_mmcss_priority", 2, 6), 21);
    EXPECT_EQ(run("game_mmcss_priority", 6, 2), 21);  // restoring skips the category, but 2 is not 6
    EXPECT_EQ(stored("game_mmcss_priority"), 2);
    ASSERT_EQ(sim().registry().set(Hive::hklm, RegView::key64, GAMES, "Scheduling Category", RegValue::sz("Medium")),
              RegStatus::ok);
    // The value is present and holds 2, so an expected null no longer matches. The category is
    // valid again by now, which leaves the comparison as the cause.
    EXPECT_EQ(run("game_mmcss_priority", nullptr, 6), 21);  // no longer the expected value
    EXPECT_EQ(run("game_mmcss_priority", 2, 6), 0);
    EXPECT_EQ(stored("game_mmcss_priority"), 6);
    // The support check refuses to change a value of 2, but the helper does not repeat that rule:
    // it compares the expected value and writes. The choice has to be made before it is called.
    EXPECT_EQ(run("foreground_scheduling", 2, 38), 0);
    EXPECT_EQ(stored("foreground_scheduling"), 38);
    // A null target deletes the value instead of writing a number, which restores a machine where
    // it was absent.
    EXPECT_EQ(run("foreground_scheduling", 38, nullptr), 0);
    EXPECT_EQ(stored("foreground_scheduling"), Json());
}

TEST_F(GamingWrites, RefusalsAndHelperFailuresLeaveTheValue) {
    (void)gr::review(sim(), Json(false));
    // The category turns High between the support check and the helper.
    before_helper_ = [&] {
        ASSERT_EQ(sim().registry().set(Hive::hklm, RegView::key64, GAMES, "Scheduling Category", RegValue::sz("High")),
                  RegStatus::ok);
    };
    // The helper did run, as the count shows, and found the category changed. Its exit code
    // reaches the user as the general failure sentence.
    EXPECT_EQ(write("game_mmcss_priority", 6), HELPER_FAILED);
    EXPECT_EQ(stored("game_mmcss_priority"), 2);
    EXPECT_EQ(helpers_, 1);
    // Without this the hook would go on setting the category to High in any later helper run.
    before_helper_ = nullptr;
    // A machine that joined a domain after the review: the context refuses before any prompt.
    sim().update_state([](Json& s) {
        s["windows"]["domain_joined"] = true;
        return true;
    });
    set("foreground_scheduling", 24);
    EXPECT_EQ(write("foreground_scheduling", 38), "Windows compatível sem gestão corporativa não confirmado.");
    EXPECT_EQ(helpers_, 1);
    EXPECT_EQ(stored("foreground_scheduling"), 24);
    // The machine is still in the domain, yet the answer is about the transition. So the writer
    // rejects 24 to 2 before it looks at the machine's state.
    EXPECT_EQ(write("foreground_scheduling", 2), "Somente aplicação do alvo ou restauração a partir dele.");
}

TEST_F(GamingWrites, HagsIsCheckedAgainstAFreshReportWhenApplied) {
    set("hags_enable", 1);
    (void)gr::review(sim(), Json(false));
    // Since the review, a driver update withdrew the support on one adapter.
    gpus({{"NVIDIA RTX", "DriverSupportState:Stable Enabled:False"}, {"AMD Radeon", "DriverSupportState:AlwaysOff Enabled:False"}});
    // The review saw two stable adapters and is still within its time. The refusal can therefore
    // come only from a new report read during the write.
    EXPECT_EQ(write("hags_enable", 2), "Suporte Stable a HAGS não confirmado em todos os adaptadores; não será forçado.");
    EXPECT_EQ(helpers_, 0);
    gpus({{"NVIDIA RTX", "DriverSupportState:Stable Enabled:False"}});
    // No new review was made. The reviewed report had HAGS on in both drivers, which would have
    // meant "already active", so success also depends on the fresh report.
    EXPECT_EQ(write("hags_enable", 2), "");
    EXPECT_EQ(stored("hags_enable"), 2);
}

TEST_F(GamingWrites, ASecondWriteWhileTheHelperRunsIsRefused) {
    (void)gr::review(sim(), Json(false));
    sim().update_state([](Json& s) {
        // Makes the helper take long enough that the first write gives up while it is still
        // running.
        s["elevation_prompt"]["helper_seconds"] = 100;
        return true;
    });
    // The first write must fail, but its sentence is left open: what matters here is the state it
    // leaves for the second.
    EXPECT_NE(write("game_mmcss_priority", 6), "");
    set("foreground_scheduling", 24);
    // A different row is refused too, so the block covers the writer as a whole and not one value.
    // It ends before anything is written, and 24 remains.
    EXPECT_EQ(write("foreground_scheduling", 38), "Autorização anterior ainda em andamento.");
    EXPECT_EQ(stored("foreground_scheduling"), 24);
}

}  // namespace
}  // namespace velqora::testing
