// LatencyMon reports: what a report must look like to be read, which lines give the drivers and
// their times, and the bounded search of the usual folders for a saved one.
#include "velqora/services/diagnostics/latency_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/unicode.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::services::latency_report {
namespace {

namespace fsys = std::filesystem;

// Underscore rule that frames the section headings in the sample report. Constants in one source
// file are initialised from top to bottom, so RULE and the summary lines below must stay above
// whatever is built from them at namespace scope.
const std::string RULE(105, '_');

// A report in the layout LatencyMon writes, with the summary lines given.
std::string report(const std::vector<std::string>& summary) {
    // The second sentence holds the bare word LatencyMon, and parse refuses a text without it, so
    // the header must keep it. The header makes 12 lines, each ended by CRLF.
    std::string out = RULE + "\r\nCONCLUSION\r\n" + RULE + "\r\n" +
                      "Your system appears to be suitable for handling real-time audio and other tasks without dropouts.\r\n"
                      "LatencyMon has been analyzing your system for  0:05:12  (h:mm:ss) on all processors.\r\n\r\n" +
                      RULE + "\r\nSYSTEM INFORMATION\r\n" + RULE + "\r\n" +
                      "Computer name:                                        DESKTOP-7Q4M2KJ\r\n"
                      "OS version:                                           Windows 11, 10.0, version 2009, build: 22631 (x64)\r\n\r\n";
    // Every summary line gets its own CRLF, so the result always ends in a line break and bytes
    // that a test appends start a new line.
    for (const auto& line : summary) out += line + "\r\n";
    return out;
}

// The two escaped bytes are the UTF-8 form of the micro sign, U+00B5. The hex escape stops at the
// letter s, which is no hex digit. The value 412.580 is expected back as the number 412.58.
const std::string DPC_TIME = "Highest DPC routine execution time (\xC2\xB5s):              412.580";
const std::string DPC_DRIVER =
    "Driver with highest DPC routine execution time:       nvlddmkm.sys - NVIDIA Windows Kernel Mode Driver, Version 560.94 , NVIDIA Corporation";
// Differs from the line above only by "total" in place of "routine", and names an executable. It
// sits in FULL as a decoy that must add no row.
const std::string DPC_TOTAL = "Driver with highest DPC total execution time:         ntoskrnl.exe - NT Kernel & System, Microsoft Corporation";
const std::string ISR_TIME = "Highest ISR routine execution time (\xC2\xB5s):              18.450";
const std::string ISR_DRIVER = "Driver with highest ISR routine execution time:       Wdf01000.sys - Kernel Mode Driver Framework Runtime, Microsoft Corporation";

// One time line and one driver line for each kind plus the decoy, so a correct parse gives exactly
// two rows.
const std::vector<std::string> FULL = {DPC_TIME, DPC_DRIVER, DPC_TOTAL, ISR_TIME, ISR_DRIVER};

// Turns valid UTF-8 into UTF-16 bytes with a byte order mark in front, which tells the reader
// which half of each unit comes first.
std::string utf16(const std::string& utf8, bool little_endian) {
    std::string out = little_endian ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    const std::u16string units = unicode::utf16_from_utf8(utf8).value();
    for (const char16_t u : units) {
        // Each unit is split by hand, so the result does not depend on the byte order of the host.
        // The micro sign, 0x00B5, becomes B5 00 in little-endian and 00 B5 in big-endian order.
        // The braces build a string from two characters, so zero halves are kept.
        const char lo = static_cast<char>(u & 0xFF);
        const char hi = static_cast<char>(u >> 8);
        out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

// Turns a refusal into its message, so one table can compare texts. An accepted input gives
// "(accepted)", which then shows up in the failed comparison. An exception of another type is not
// caught and fails the test.
std::string refusal(const std::string& bytes) {
    try {
        (void)parse(bytes);
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(LatencyParse, FullReportGivesBothKindsAgainstTheirReferences) {
    const Json r = parse(report(FULL));
    EXPECT_EQ(r["source"], "Relatório LatencyMon importado");
    EXPECT_EQ(r["message"], std::string(IMPORTED_MESSAGE));
    // Fatal on purpose: the checks below index both rows, which must exist first.
    ASSERT_EQ(r["drivers"].size(), 2u);
    // Whole rows are compared, so an extra or missing key fails too. 412.58 is over the DPC
    // reference of 100, while the ISR time of 18.45 stays under its own reference of 25.
    EXPECT_EQ(r["drivers"][0], (Json{{"kind", "DPC"},
                                     {"driver", "nvlddmkm.sys"},
                                     {"highest_execution_us", 412.58},
                                     {"reference_us", 100.0},
                                     {"above_reference", true}}));
    EXPECT_EQ(r["drivers"][1], (Json{{"kind", "ISR"},
                                     {"driver", "Wdf01000.sys"},
                                     {"highest_execution_us", 18.45},
                                     {"reference_us", 25.0},
                                     {"above_reference", false}}));
}

TEST(LatencyParse, UnicodeExportsParseLikeTheirUtf8Copy) {
    const std::string text = report(FULL);
    // The plain UTF-8 parse is the yardstick. Little-endian UTF-16, big-endian UTF-16 and UTF-8
    // with a byte order mark must each give an equal result, message and source included.
    const Json expected = parse(text);
    EXPECT_EQ(parse(utf16(text, true)), expected);
    EXPECT_EQ(parse(utf16(text, false)), expected);
    EXPECT_EQ(parse("\xEF\xBB\xBF" + text), expected);
}

// One row of the table below: the summary lines put into a report and the complete drivers array
// expected from it. `what` labels a failure.
struct RowCase {
    const char* what;
    std::vector<std::string> summary;
    Json drivers;
};

TEST(LatencyParse, DriverAndTimeLineRules) {
    // A driver whose time could not be read. The three time keys are absent, not null, so an
    // unreadable time costs the figures but keeps the driver.
    const auto dpc = [](const char* driver) { return Json{{"kind", "DPC"}, {"driver", driver}}; };
    const auto timed = [](const char* kind, const char* driver, double us, double ref, bool above) {
        return Json{{"kind", kind}, {"driver", driver}, {"highest_execution_us", us}, {"reference_us", ref}, {"above_reference", above}};
    };
    // Sits exactly on the ISR reference. The comparison is strict: 25 against 25 is not above,
    // 25.1 is.
    const std::string isr25 = "Highest ISR routine execution time (\xC2\xB5s):  25";
    // Where the DPC driver line is meant to be ignored, an ISR driver line stands beside it. With
    // no driver line left the whole report would be refused, and the test would see an exception
    // instead of a shorter array. The unit may be the micro sign, the Greek mu or a plain u, and
    // anything else loses the time.
    const std::vector<RowCase> cases = {
        {"a description after the name", {"Driver with highest DPC routine execution time:  ndis.sys - NDIS 6.89 driver, Microsoft Corporation"},
         Json::array({dpc("ndis.sys")})},
        {"a name alone, tabs around it", {"Driver with highest DPC routine execution time:\tstorport.sys\t"}, Json::array({dpc("storport.sys")})},
        {"any case", {"DRIVER WITH HIGHEST DPC ROUTINE EXECUTION TIME: ACPI.SYS"}, Json::array({dpc("ACPI.SYS")})},
        {"ISR of exactly the reference is not above it", {isr25, ISR_DRIVER}, Json::array({timed("ISR", "Wdf01000.sys", 25.0, 25.0, false)})},
        {"ISR a tenth above is", {"Highest ISR routine execution time (\xC2\xB5s):  25.1", ISR_DRIVER},
         Json::array({timed("ISR", "Wdf01000.sys", 25.1, 25.0, true)})},
        {"the Greek mu", {"Highest DPC routine execution time (\xCE\xBCs): 100", "Driver with highest DPC routine execution time: a.sys"},
         Json::array({timed("DPC", "a.sys", 100.0, 100.0, false)})},
        {"a plain u", {"Highest DPC routine execution time (us): 100.5", "Driver with highest DPC routine execution time: a.sys"},
         Json::array({timed("DPC", "a.sys", 100.5, 100.0, true)})},
        {"driver lines without time lines", {DPC_DRIVER, ISR_DRIVER}, Json::array({dpc("nvlddmkm.sys"), Json{{"kind", "ISR"}, {"driver", "Wdf01000.sys"}}})},
        {"two time lines give no time", {DPC_TIME, DPC_TIME, DPC_DRIVER}, Json::array({dpc("nvlddmkm.sys")})},
        {"a micro sign decoded as Latin-1 is no unit", {"Highest DPC routine execution time (\xC3\x82\xC2\xB5s): 412.580", DPC_DRIVER},
         Json::array({dpc("nvlddmkm.sys")})},
        {"a comma decimal is no number", {"Highest DPC routine execution time (\xC2\xB5s): 412,580", DPC_DRIVER}, Json::array({dpc("nvlddmkm.sys")})},
        {"a thousands separator is no number", {"Highest DPC routine execution time (\xC2\xB5s): 1.412,580", DPC_DRIVER},
         Json::array({dpc("nvlddmkm.sys")})},
        {"eleven digits are no number", {"Highest DPC routine execution time (\xC2\xB5s): 12345678901", DPC_DRIVER}, Json::array({dpc("nvlddmkm.sys")})},
        {"text after the number", {"Highest DPC routine execution time (\xC2\xB5s): 412.5 ms", DPC_DRIVER}, Json::array({dpc("nvlddmkm.sys")})},
        {"the total-time driver is another line", {DPC_TOTAL, ISR_DRIVER}, Json::array({Json{{"kind", "ISR"}, {"driver", "Wdf01000.sys"}}})},
        {"an executable is no driver", {"Driver with highest DPC routine execution time: ntoskrnl.exe - NT Kernel & System", ISR_DRIVER},
         Json::array({Json{{"kind", "ISR"}, {"driver", "Wdf01000.sys"}}})},
        {"a name of 128 characters before .sys", {"Driver with highest DPC routine execution time: " + std::string(128, 'a') + ".sys"},
         Json::array({dpc((std::string(128, 'a') + ".sys").c_str())})},
        {"leading blanks are another line", {" " + DPC_DRIVER, ISR_DRIVER}, Json::array({Json{{"kind", "ISR"}, {"driver", "Wdf01000.sys"}}})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(report(c.summary))["drivers"], c.drivers) << c.what;
    }
}

TEST(LatencyParse, Refusals) {
    // Padding with spaces up to one byte past the limit leaves the text itself valid, so size is
    // the only ground for refusal. The subtraction is unsigned and needs the report to be shorter
    // than the limit.
    const std::string big = report(FULL) + std::string(MAX_SIZE + 1 - report(FULL).size(), ' ');
    // Pins the limit in figures: 1024 * 1024 + 1 = 1048577, so a changed MAX_SIZE fails here.
    ASSERT_EQ(big.size(), 1048577u);
    // Lines up to a count: the report's own, then filler lines.
    const auto with_lines = [](std::size_t lines) {
        std::string text = report(FULL);
        // Starts from the line breaks already present, 17 for the full report (12 of the header
        // and 5 of the summary), and tops up. Reaching 12000 takes 11983 fillers of two bytes,
        // about 24 KB, so the size limit cannot be what refuses the text.
        for (auto n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); n < lines; ++n) text += "x\n";
        return text;
    };
    // This and the next text differ by one line and bracket the limit: 12001 is refused, 12000 is
    // accepted at the end of the test.
    const std::string many_lines = with_lines(12001);
    const std::string exact_lines = with_lines(12000);
    // Every input breaks one rule. 0xC3 opens a two-byte sequence that "(" cannot finish. A single
    // "x" leaves half a UTF-16 unit. The bytes 00 D8 are a high surrogate with no partner, and
    // their length is given because a plain literal would end at the zero. A repeated driver line
    // is refused even when identical, whereas a repeated time line only loses the time.
    const struct {
        const char* what;
        std::string bytes;
        std::string_view message;
    } cases[] = {
        {"one byte over 1 MiB", big, TOO_LARGE},
        {"bytes that are not UTF-8", report(FULL) + "\xC3(", BAD_ENCODING},
        {"UTF-16 cut inside a unit", utf16(report(FULL), true) + "x", BAD_ENCODING},
        {"UTF-16 with an unpaired surrogate", utf16(report(FULL), true) + std::string("\x00\xD8", 2), BAD_ENCODING},
        {"a NUL character", report(FULL) + std::string(1, '\0'), NOT_RECOGNIZED},
        {"more than 12000 lines", many_lines, NOT_RECOGNIZED},
        {"no LatencyMon word", "LatencyMonitor\n" + DPC_DRIVER, NOT_RECOGNIZED},
        {"the word in other case", "latencymon\n" + DPC_DRIVER, NOT_RECOGNIZED},
        {"two DPC driver lines", report({DPC_DRIVER, DPC_TIME, DPC_DRIVER}), SEVERAL_RESULTS},
        {"two ISR driver lines", report({ISR_DRIVER, ISR_DRIVER}), SEVERAL_RESULTS},
        {"no summary", report({DPC_TIME, ISR_TIME, DPC_TOTAL}), NO_SUMMARY},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), c.message) << c.what;
    EXPECT_NO_THROW((void)parse(exact_lines));
    // The smallest accepted form: no header, bare LF, and the word bounded by parentheses.
    // "LatencyMonitor" in the table fails because the word must end there.
    EXPECT_NO_THROW((void)parse("(LatencyMon)\n" + DPC_DRIVER));
}

TEST(LatencyParse, OneLongLineIsReadWhole) {
    // A line of 200 KiB that almost matches: the matcher stops at its first wrong byte.
    const std::string line = "Driver with highest DPC routine execution time: " + std::string(200 * 1024, 'a');
    // The long line lacks the .sys ending and must give no row. The ISR line after it must still
    // be read, which makes one row and keeps the report from being refused.
    EXPECT_EQ(parse(report({line, ISR_DRIVER}))["drivers"].size(), 1u);
}

// Gives each test a simulated desktop with Windows paths that map to real files on the host. Tests
// write reports with put and then call discover on the machine.
class LatencyDiscover : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        // The simulated wall time starts at the host's present time, because put stamps its files
        // from the host clock.
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        documents_ = sim_->fs().known_folder(platform::KnownFolder::documents).value();
        downloads_ = sim_->fs().known_folder(platform::KnownFolder::downloads).value();
        // Without the report the image keeps, so that each test sees only its own files.
        fsys::remove_all(sim_->host_path(downloads_ + "\\LatencyMon"));
    }
    // Writes `bytes` at the Windows path, modified `age` seconds before a fixed moment.
    void put(const std::string& path, const std::string& bytes, int age = 0) {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement. Otherwise a later flush would overwrite the modification time set next.
        std::ofstream(host, std::ios::binary) << bytes;
        // Stamps lie at least an hour back, and a larger age means an older file: 0 gives 3600
        // seconds ago, 300 gives 3900.
        fsys::last_write_time(host, fsys::file_time_type::clock::now() - std::chrono::hours(1) - std::chrono::seconds(age));
    }
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::string documents_;
    std::string downloads_;
};

TEST_F(LatencyDiscover, AFileNeedsTheNameOrTheReportFolder) {
    // A valid report with an ordinary name directly in Documents is not taken. The same bytes and
    // name are found once they lie in a LatencyMon folder, so the place decides, not the content.
    put(documents_ + "\\notes.txt", report(FULL));
    EXPECT_EQ(discover(*sim_), (Json{{"found", false}, {"drivers", Json::array()}, {"message", std::string(NOT_FOUND_MESSAGE)}}));

    put(documents_ + "\\LatencyMon\\notes.txt", report(FULL));
    const Json found = discover(*sim_);
    EXPECT_EQ(found["found"], true);
    EXPECT_EQ(found["file_name"], "notes.txt");
    EXPECT_EQ(found["source"], "Relatório salvo do LatencyMon");
    EXPECT_EQ(found["message"], std::string(SAVED_MESSAGE));
    EXPECT_EQ(found["drivers"], parse(report(FULL))["drivers"]);
    // The time of saving is given in UTC with an explicit offset.
    EXPECT_TRUE(found["saved_at"].get<std::string>().ends_with("+00:00"));
}

TEST_F(LatencyDiscover, NewestThatParsesWinsAndOversizedFilesAreNeverTried) {
    // From newest to oldest the files are huge, broken and old. The first exceeds the size limit
    // and the second has the word but no driver line, so the search must go on past both to the
    // oldest.
    put(downloads_ + "\\latencymon-old.txt", report({DPC_DRIVER}), 300);
    put(downloads_ + "\\LatencyMon-broken.TXT", "LatencyMon\nnothing here", 10);
    put(documents_ + "\\latencymon-huge.txt", report(FULL) + std::string(MAX_SIZE, ' '), 0);
    const Json found = discover(*sim_);
    EXPECT_EQ(found["file_name"], "latencymon-old.txt");
    EXPECT_EQ(found["drivers"], Json::array({Json{{"kind", "DPC"}, {"driver", "nvlddmkm.sys"}}}));

    // Age 5 puts this file before the broken one (10) and the old one (300), so it now wins. The
    // huge one, age 0, is still newer and still passed over.
    put(downloads_ + "\\latencymon-new.txt", report(FULL), 5);
    EXPECT_EQ(discover(*sim_)["file_name"], "latencymon-new.txt");
}

TEST_F(LatencyDiscover, FoldersReachedThroughLinksAreSkipped) {
    put("C:\\Fora\\LatencyMon\\latencymon.txt", report(FULL));
    // Covers both kinds of link: a linked report folder in Documents here, and a linked file in
    // Downloads below. Both lead to valid reports, so following either would make the search
    // succeed.
    fsys::create_directory_symlink(sim_->host_path("C:\\Fora\\LatencyMon"), sim_->host_path(documents_ + "\\LatencyMon"));
    put("C:\\Fora\\latencymon.txt", report(FULL));
    fsys::create_symlink(sim_->host_path("C:\\Fora\\latencymon.txt"), sim_->host_path(downloads_ + "\\latencymon.txt"));
    EXPECT_EQ(discover(*sim_)["found"], false);
    // The same report reached directly is found.
    EXPECT_EQ(discover(*sim_, std::vector<std::string>{"C:\\Fora"})["found"], true);
}

TEST_F(LatencyDiscover, OnlyTheFirstFourFoldersAreSearched) {
    const std::vector<std::string> folders = {"C:\\A", "C:\\B", "C:\\C", "C:\\D", "C:\\E"};
    put("C:\\E\\latencymon.txt", report(FULL));
    // The only report lies in the fifth folder, so nothing is found. A report in the fourth is
    // then found, although the test creates none of the first three.
    EXPECT_EQ(discover(*sim_, folders)["found"], false);
    put("C:\\D\\LatencyMon\\r.txt", report(FULL));
    EXPECT_EQ(discover(*sim_, folders)["file_name"], "r.txt");
}

TEST_F(LatencyDiscover, DefaultFoldersAreHomeAndTheKnownFolders) {
    // Exactly four folders, so the cap on searched folders cuts none of the defaults. A fifth one
    // would need that cap raised.
    const std::vector<std::string> expected = {"C:\\Users\\Lucas", documents_, "C:\\Users\\Lucas\\Desktop", downloads_};
    EXPECT_EQ(default_folders(sim_->fs()), expected);
}

TEST(LatencyDiscoverImages, SavedReportsOfTheSimulatedMachines) {
    // Declared before the machines, so it is destroyed after them and their files outlive them.
    platform::sim::testing::TempDir temp;
    // A UTF-16 export in Downloads\LatencyMon.
    auto desktop = platform::sim::SimPlatform::open(temp.path() + "/desktop", "gaming-desktop");
    const Json d = discover(*desktop);
    EXPECT_EQ(d["file_name"], "relatorio-latencia.txt");
    // Unlike the sample report above, this one has an ISR time over its reference: 31.2 against
    // 25.
    EXPECT_EQ(d["drivers"], (Json::array({Json{{"kind", "DPC"}, {"driver", "nvlddmkm.sys"}, {"highest_execution_us", 412.58},
                                                {"reference_us", 100.0}, {"above_reference", true}},
                                           Json{{"kind", "ISR"}, {"driver", "Wdf01000.sys"}, {"highest_execution_us", 31.2},
                                                {"reference_us", 25.0}, {"above_reference", true}}})));
    // A UTF-8 export in Downloads with the kernel on top, comma decimals and a mis-decoded unit:
    // only the ISR driver, without a time.
    auto notebook = platform::sim::SimPlatform::open(temp.path() + "/notebook", "home-notebook");
    const Json n = discover(*notebook);
    EXPECT_EQ(n["file_name"], "LatencyMon_notebook.txt");
    EXPECT_EQ(n["drivers"], Json::array({Json{{"kind", "ISR"}, {"driver", "iaStorAC.sys"}}}));
    // Searches the whole serialised result, so the computer name may not slip in through any
    // field.
    EXPECT_EQ(n.dump().find("NOTEBOOK-MARIA"), std::string::npos);
}

}  // namespace
}  // namespace velqora::services::latency_report
