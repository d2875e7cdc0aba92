// The inventory's pure readers: powercfg's text, the CIM adapter list, board texts and the
// Windows label, without any machine.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "velqora/base/text.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"

namespace velqora::services::diagnosis {
namespace {

using platform::RegValue;

// The text is the tool's output after decoding to UTF-8; the parser itself knows nothing of code
// pages.
struct SchemeCase {
    const char* what;
    std::string text;
    // Identity first, then name. No value means that no plan was found, while a pair with an empty
    // name is a plan that was found but has none.
    std::optional<std::pair<std::string, std::string>> expected;
};

TEST(ParseActiveScheme, ReadsEveryRenderingOfTheTool) {
    // The parser goes by the shape of the line, an identity followed by a name in parentheses, and
    // not by its words, which change with the language. The name ends at the last closing
    // parenthesis of the line, so "(Jogos (noite))" gives "Jogos (noite)". An identity with 11
    // digits in its last group does not count, nor does a name whose parenthesis closes on the
    // next line. Of several plans the first is taken.
    const std::vector<SchemeCase> cases = {
        {"English", "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n",
         std::pair{std::string(GUID_BALANCED), std::string("Balanced")}},
        {"Portuguese", "GUID do Esquema de Energia: 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c  (Alto desempenho)\r\n",
         std::pair{std::string(GUID_HIGH_PERFORMANCE), std::string("Alto desempenho")}},
        {"upper-case identity is lowered", "Power Scheme GUID: A1841308-3541-4FAB-BC81-F71556F20B4A  (Power saver)",
         std::pair{std::string(GUID_POWER_SAVER), std::string("Power saver")}},
        {"no blank before the name", "Power Scheme GUID: e9a42b02-d5df-448d-aa00-03f14749eb61(Ultimate Performance)",
         std::pair{std::string(GUID_ULTIMATE), std::string("Ultimate Performance")}},
        {"blanks inside the parentheses are trimmed", "GUID: 11111111-2222-3333-4444-555555555555 (  Meu plano  )",
         std::pair{std::string("11111111-2222-3333-4444-555555555555"), std::string("Meu plano")}},
        {"a name holding parentheses", "GUID: 11111111-2222-3333-4444-555555555555  (Jogos (noite))\r\n",
         std::pair{std::string("11111111-2222-3333-4444-555555555555"), std::string("Jogos (noite)")}},
        {"the /list form: the active mark after the name",
         "\r\nExisting Power Schemes (* Active)\r\n-----------------------------------\r\n"
         "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced) *\r\n"
         "Power Scheme GUID: 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c  (High performance)\r\n",
         std::pair{std::string(GUID_BALANCED), std::string("Balanced")}},
        {"an identity without a name is passed over for the next one",
         "a1841308-3541-4fab-bc81-f71556f20b4a\r\nGUID: 381b4222-f694-41f0-9685-ff5bb260df2e (Balanced)",
         std::pair{std::string(GUID_BALANCED), std::string("Balanced")}},
        {"empty", "", std::nullopt},
        {"an error text", "Invalid Parameters -- try \"/?\" for help\r\n", std::nullopt},
        {"identity cut short", "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2  (Balanced)", std::nullopt},
        {"no closing parenthesis", "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced", std::nullopt},
        {"an empty name is a plan without a name", "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  ( )",
         std::pair{std::string(GUID_BALANCED), std::string()}},
        {"name on another line than its closing parenthesis",
         "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced\r\n)", std::nullopt},
    };
    for (const auto& c : cases) {
        // The pair is compared as a whole, so a right identity with a wrong name also fails.
        EXPECT_EQ(parse_active_scheme(c.text), c.expected) << c.what;
    }
}

TEST(ParseActiveScheme, PortugueseOutputThroughTheConsoleCodePage) {
    // powercfg on a Brazilian Windows writes CP850: "á" is one byte 0xA0 there.
    const std::string shown = "GUID do Esquema de Energia: e9a42b02-d5df-448d-aa00-03f14749eb61  (Desempenho Máximo)\r\n";
    // Encoding the text first gives the bytes the tool would write, so the test runs the same
    // decode-then-parse path as real output.
    const auto bytes = platform::encode_code_page(850, shown);
    // Asserted, not expected: the next line dereferences the optional.
    ASSERT_TRUE(bytes);
    // Makes sure the sample really contains the non-ASCII byte; without it the comparison of code
    // pages below would prove nothing.
    EXPECT_NE(bytes->find('\xA0'), std::string::npos);
    const auto decoded = platform::decode_code_page(850, *bytes);
    ASSERT_TRUE(decoded);
    const auto parsed = parse_active_scheme(*decoded);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, GUID_ULTIMATE);
    EXPECT_EQ(parsed->second, "Desempenho Máximo");
    // Read in the wrong code page the name is garbled but the identity still holds.
    const auto wrong = platform::decode_code_page(1252, *bytes);
    ASSERT_TRUE(wrong);
    const auto garbled = parse_active_scheme(*wrong);
    ASSERT_TRUE(garbled);
    // The identity is plain ASCII, which both code pages encode alike, so it can be relied on even
    // when the name cannot.
    EXPECT_EQ(garbled->first, GUID_ULTIMATE);
    // In code page 1252 the byte 0xA0 is a no-break space, so the "á" is lost.
    EXPECT_NE(garbled->second, "Desempenho Máximo");
}

TEST(ParseActiveScheme, OversizedOutputStillFindsTheFirstPlan) {
    // The filler has no line break and stands directly before the plan, so the parser has to
    // search within a long line. "x" is not a hexadecimal digit and cannot begin an identity by
    // itself.
    std::string text(200000, 'x');
    text += "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)";
    const auto parsed = parse_active_scheme(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, GUID_BALANCED);
}

TEST(KnownPlans, FourPlansWithTheirNames) {
    // The names are fixed Portuguese texts that depend on the identity alone, whatever language
    // the tool used for the plan.
    EXPECT_EQ(known_plan_name(GUID_BALANCED), "Equilibrado");
    EXPECT_EQ(known_plan_name(GUID_HIGH_PERFORMANCE), "Alto desempenho");
    EXPECT_EQ(known_plan_name(GUID_POWER_SAVER), "Economia de energia");
    EXPECT_EQ(known_plan_name(GUID_ULTIMATE), "Desempenho máximo");
    // The lookup compares exactly. That works with parse_active_scheme(), which lowers the
    // identity before returning it; identities from elsewhere have to be lowered first.
    EXPECT_EQ(known_plan_name("381B4222-F694-41F0-9685-FF5BB260DF2E"), std::nullopt) << "identities are lower case";
    EXPECT_EQ(known_plan_name("11111111-2222-3333-4444-555555555555"), std::nullopt);
}

struct GpuJsonCase {
    const char* what;
    std::string text;
    // An empty list covers both "no adapters" and "unreadable text"; the parser has no separate
    // result for failure.
    std::vector<std::string> expected;
};

TEST(ParseGpuJson, AcceptsListsAndSingleNamesOnly) {
    // A list or a single string is accepted at the top level, nothing else. Elements are cleaned
    // before duplicates are compared, so "A  " counts as a second "A" and is dropped. In the
    // white-space case "\\t" reaches the parser as a JSON escape and becomes a tab only on
    // decoding, so collapsing has to come after that.
    const std::vector<GpuJsonCase> cases = {
        {"a list", R"(["NVIDIA GeForce RTX 4070 SUPER","AMD Radeon(TM) Graphics"])",
         {"NVIDIA GeForce RTX 4070 SUPER", "AMD Radeon(TM) Graphics"}},
        {"a one-element list", R"(["Intel(R) Iris(R) Xe Graphics"])", {"Intel(R) Iris(R) Xe Graphics"}},
        {"a single string, as ConvertTo-Json writes one name", R"("Intel(R) Iris(R) Xe Graphics")",
         {"Intel(R) Iris(R) Xe Graphics"}},
        {"byte-order mark and line break", "\xEF\xBB\xBF[\"NVIDIA T1000 8GB\"]\r\n", {"NVIDIA T1000 8GB"}},
        {"white space collapsed", "[\"  NVIDIA\\tT1000   8GB \"]", {"NVIDIA T1000 8GB"}},
        {"duplicates once, in order", R"(["B","A","B","A  "])", {"B", "A"}},
        {"empty and non-text elements dropped", R"(["", "   ", null, 3, {"Name":"X"}, "Y"])", {"Y"}},
        {"an empty list", "[]", {}},
        {"empty text", "", {}},
        {"blank text", " \r\n", {}},
        {"not JSON", "Get-CimInstance : Access denied", {}},
        {"an object", R"({"Name":"NVIDIA"})", {}},
        {"a number", "12", {}},
        {"duplicate keys are refused", R"([{"a":1,"a":2}])", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_gpu_json(c.text), c.expected) << c.what;
    }
}

TEST(ParseGpuJson, OversizedListStillParses) {
    std::string text = "[";
    // The names repeat every three elements, which gives 5000 entries but only three different
    // names. Each one leaves a trailing comma, so the closing "Last" is needed for valid JSON.
    for (int i = 0; i < 5000; ++i) text += "\"Adapter " + std::to_string(i % 3) + "\",";
    text += "\"Last\"]";
    // Four names in the order of their first appearance: the other 4997 entries are duplicates.
    EXPECT_EQ(parse_gpu_json(text), (std::vector<std::string>{"Adapter 0", "Adapter 1", "Adapter 2", "Last"}));
}

struct BoardCase {
    const char* what;
    // No value stands for a registry value that does not exist, as opposed to one that exists but
    // is blank or of another type. All of these end without a result.
    std::optional<RegValue> value;
    std::optional<std::string> expected;
};

TEST(CleanBoardValue, DropsPlaceholdersAndCleansText) {
    const std::string long_text(200, 'A');
    // Cleaning comes before the comparison with the placeholders: "To Be Filled\tBy O.E.M."
    // matches only once its tab has become a blank. The comparison ignores case. Only a single
    // text value is read; a number or a list is refused, not converted.
    const std::vector<BoardCase> cases = {
        {"a real maker", RegValue::sz("ASUSTeK COMPUTER INC."), "ASUSTeK COMPUTER INC."},
        {"tabs and double blanks", RegValue::sz("ROG  STRIX\tB650E-F   GAMING "), "ROG STRIX B650E-F GAMING"},
        {"control characters go", RegValue::sz(std::string("Dell\x01 Inc.\x7f")), "Dell Inc."},
        {"cut to 160 characters", RegValue::sz(long_text), std::string(160, 'A')},
        {"cut counts characters, not bytes", RegValue::sz(std::string(170, 'x') + ""), std::string(160, 'x')},
        {"To Be Filled By O.E.M.", RegValue::sz("To Be Filled By O.E.M."), std::nullopt},
        {"System Product Name in any case", RegValue::sz("SYSTEM PRODUCT NAME"), std::nullopt},
        {"Default string", RegValue::sz("Default string"), std::nullopt},
        {"Base Board Product Name", RegValue::sz("base board product name"), std::nullopt},
        {"Not Applicable", RegValue::sz("Not Applicable"), std::nullopt},
        {"None", RegValue::sz("None"), std::nullopt},
        {"Unknown with blanks around", RegValue::sz("  Unknown "), std::nullopt},
        {"blank", RegValue::sz(" \t "), std::nullopt},
        {"a placeholder hidden by a tab", RegValue::sz("To Be Filled\tBy O.E.M."), std::nullopt},
        {"not text", RegValue::dword(7), std::nullopt},
        {"a list is not text", RegValue::multi_sz({"ASUS"}), std::nullopt},
        {"missing", std::nullopt, std::nullopt},
        {"accented text kept", RegValue::sz("Positivo Tecnologia S.A. — Série"), "Positivo Tecnologia S.A. — Série"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_board_value(c.value), c.expected) << c.what;
    }
    // Multi-byte characters are never split.
    std::string accented;
    // "é" takes two bytes in UTF-8, so this text has 170 characters in 340 bytes.
    for (int i = 0; i < 170; ++i) accented += "é";
    const auto cut = clean_board_value(RegValue::sz(accented));
    ASSERT_TRUE(cut);
    EXPECT_EQ(text::characters(*cut), 160u);
    // 160 characters of two bytes each. A cut counted in bytes would have left 80 characters, and
    // one at an odd position would have split a letter.
    EXPECT_EQ(cut->size(), 320u);
}

struct LabelCase {
    const char* what;
    // These are the registry values in the order windows_label() takes them. Each can be missing
    // on its own; the build is text, while the UBR is a number.
    std::optional<RegValue> product, build, display, release, ubr;
    std::optional<std::string> expected;
};

TEST(WindowsLabel, NamesTheRealWindows) {
    // From build 22000 the "10" of the product name becomes "11"; 19045 keeps it. A build that is
    // not a number, such as "22631a", is shown but changes nothing. The release id is used only
    // when the display version is missing or empty, so the first case ignores its "2009". Without
    // a build the UBR is dropped too, and without a product name there is no label.
    const std::vector<LabelCase> cases = {
        {"Windows 11 from its build", RegValue::sz("Windows 10 Pro"), RegValue::sz("22631"), RegValue::sz("23H2"),
         RegValue::sz("2009"), RegValue::dword(4317), "Windows 11 Pro 23H2 (build 22631.4317)"},
        {"build 22000 is Windows 11", RegValue::sz("Windows 10 Home"), RegValue::sz("22000"), RegValue::sz("21H2"),
         std::nullopt, RegValue::dword(2538), "Windows 11 Home 21H2 (build 22000.2538)"},
        {"build 19045 stays Windows 10", RegValue::sz("Windows 10 Home"), RegValue::sz("19045"), RegValue::sz("22H2"),
         std::nullopt, RegValue::dword(4651), "Windows 10 Home 22H2 (build 19045.4651)"},
        {"release id when there is no display version", RegValue::sz("Windows 10 Pro"), RegValue::sz("19041"),
         std::nullopt, RegValue::sz("2004"), RegValue::dword(1), "Windows 10 Pro 2004 (build 19041.1)"},
        {"an empty display version falls back too", RegValue::sz("Windows 10 Pro"), RegValue::sz("19042"),
         RegValue::sz(""), RegValue::sz("2009"), std::nullopt, "Windows 10 Pro 2009 (build 19042)"},
        {"UBR 0 is shown", RegValue::sz("Windows 10 Enterprise"), RegValue::sz("22621"), RegValue::sz("22H2"),
         std::nullopt, RegValue::dword(0), "Windows 11 Enterprise 22H2 (build 22621.0)"},
        {"a build that is not a number leaves the name", RegValue::sz("Windows 10 Pro"), RegValue::sz("22631a"),
         RegValue::sz("23H2"), std::nullopt, std::nullopt, "Windows 10 Pro 23H2 (build 22631a)"},
        {"no build: no parenthesis", RegValue::sz("Windows 10 Pro"), std::nullopt, RegValue::sz("22H2"), std::nullopt,
         RegValue::dword(5), "Windows 10 Pro 22H2"},
        {"another product name is kept", RegValue::sz("Windows Server 2022 Datacenter"), RegValue::sz("20348"),
         std::nullopt, RegValue::sz("2009"), RegValue::dword(2582), "Windows Server 2022 Datacenter 2009 (build 20348.2582)"},
        {"no product name", std::nullopt, RegValue::sz("22631"), RegValue::sz("23H2"), std::nullopt, std::nullopt,
         std::nullopt},
        {"a product name that is not text", RegValue::dword(10), RegValue::sz("22631"), std::nullopt, std::nullopt,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // All five arguments have the same type, so a swapped pair would still compile. The cases
        // with different display and release values are what would reveal it.
        EXPECT_EQ(windows_label(c.product, c.build, c.display, c.release, c.ubr), c.expected) << c.what;
    }
}

TEST(WholeUpTo, OnlyWholeNumbersWithinTheBound) {
    // The value is a Json so that the stored type is tested along with the amount: 3.0 and true
    // are refused although they could be converted to whole numbers.
    struct Case {
        const char* what;
        Json value;
        std::uint64_t max;
        std::optional<std::uint64_t> expected;
    };
    // The bound is inclusive: 10 passes with a maximum of 10, 11 does not. A negative number must
    // be refused before any conversion, because -1 as unsigned would be the largest value and
    // would pass an unlimited bound.
    const std::vector<Case> cases = {
        {"zero", 0, 10, 0u},
        {"at the bound", 10, 10, 10u},
        {"one above", 11, 10, std::nullopt},
        {"negative", -1, 10, std::nullopt},
        {"largest unsigned", Json(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max(),
         std::numeric_limits<std::uint64_t>::max()},
        {"largest unsigned above a bound", Json(std::numeric_limits<std::uint64_t>::max()), 1u << 30, std::nullopt},
        {"a whole fraction", 3.0, 10, std::nullopt},
        {"true is not 1", true, 10, std::nullopt},
        {"text", "3", 10, std::nullopt},
        {"null", Json(), 10, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whole_up_to(c.value, c.max), c.expected) << c.what;
    }
    // The shift is done in 64 bits because a plain int could not hold the result. The value is
    // stored signed, unlike the unsigned maximum above, so both ways of storing a whole number are
    // covered.
    EXPECT_EQ(whole_up_to(Json(std::int64_t{1} << 62)), std::uint64_t{1} << 62) << "no bound by default";
}

}  // namespace
}  // namespace velqora::services::diagnosis
