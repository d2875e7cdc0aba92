// The exit restoration report: which rows and pending records become issues, the text shown to
// the user, and what a stored report must look like to be read back.
#include "velqora/services/recovery/exit_restore_report.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim_test_support.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::exit_restore_report {
namespace {

// Passed in as the report's time stamp, so a built report depends on nothing but its arguments and
// can be compared whole.
constexpr const char* AT = "2026-12-27T10:00:00+00:00";
constexpr const char* CLOSING = "Ajustes restaurados e conferidos. Encerrando o Velqora.";
constexpr const char* PENDING =
    "Ainda há um backup pendente de restauração. Confira o item ao abrir o Velqora novamente.";
// Closes the message whenever issues are listed, after one blank line. A report without issues
// carries CLOSING alone.
constexpr const char* FOOTER =
    "Os backups foram preservados. Confira Restauração na próxima abertura. Valores em conflito não foram sobrescritos.";

// The default message lets a case that is about titles or statuses leave the text out. Rows that
// share it differ only in what the case spells out, which matters where repeated rows are merged.
Json row(const std::string& title, const std::string& status, const std::string& message = "Falhou.") {
    return {{"title", title}, {"status", status}, {"message", message}};
}

// A snapshot that was read and holds nothing pending. It is not the same as std::nullopt, which
// means the snapshot could not be had and is an issue of its own.
Json empty_snapshot() { return {{"power", nullptr}, {"settings", Json::array()}}; }

// Keeps the order of the issues, so comparing with an expected array checks the order as well as
// the contents.
Json titles(const Json& report) {
    Json out = Json::array();
    for (const auto& issue : report["issues"]) out.push_back(issue["title"]);
    return out;
}

TEST(ExitRestoreReport, CleanMakesOneBoundedLine) {
    struct Case {
        Json value;
        std::size_t limit;
        std::string expected;
    };
    // Null, false and an empty string all give an empty text, while a number is written out. The
    // explicit length of 20 keeps the NUL inside the literal; without it the string would end
    // after "de". The limit counts characters and not bytes: "ãéíõú" cut at 3 keeps "ãéí", which
    // is six bytes of UTF-8.
    const Case cases[] = {
        {nullptr, 10, ""},
        {false, 10, ""},
        {"", 10, ""},
        {std::string("Plano\r\nde\0 energia\t ", 20), 40, "Plano de energia"},
        {"  muitos   espaços  ", 40, "muitos espaços"},
        {"Configurações", 5, "Confi"},
        {"ãéíõú", 3, "ãéí"},
        {42, 10, "42"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.value, c.limit), c.expected) << c.value.dump();
}

TEST(ExitRestoreReport, BuildsIssuesAndMessageFromRowsAndSnapshot) {
    // The same power plan is reported twice here, by the failed row and by this record. The case
    // that uses it expects one issue, not two.
    const Json pending_power = {{"power", {{"state", "applied"}}}, {"settings", Json::array()}};

    // The titles carry three expectations: the issues in order, their count, and whether the
    // report is unresolved at all.
    struct Case {
        const char* name;
        Json results;
        std::optional<Json> snapshot;
        bool uncertain;
        bool unresolved;
        Json titles;
    };
    // Repeats are merged only when the rows are the same: of three rows titled "A", the two failed
    // ones become one issue and the conflict stays beside it, giving "A", "A". The unresolved
    // argument adds "Restauração" only when nothing else explains it.
    const Case cases[] = {
        {"every row done or already", Json::array({row("A", "done"), row("B", "already")}), empty_snapshot(), false,
         false, Json::array()},
        {"a failed power row beside the pending power record is one issue",
         Json::array({row("Plano de energia", "failed", "Restauração não confirmada; confira os logs.")}),
         pending_power, false, false, Json::array({"Plano de energia"})},
        {"pending rows named by title, then name, then the stand-in", Json::array({row("A", "done")}),
         Json{{"power", nullptr},
              {"settings", Json::array({{{"title", "Efeitos visuais"}, {"state", "applied"}},
                                        {{"name", "cpu_power"}},
                                        {{"state", "prepared"}}})}},
         false, false, Json::array({"Efeitos visuais", "cpu_power", "Ajuste registrado"})},
        {"a row repeated is one issue", Json::array({row("A", "failed"), row("A", "failed"), row("A", "conflict")}),
         empty_snapshot(), false, false, Json::array({"A", "A"})},
        {"the snapshot failed although every row succeeded", Json::array({row("A", "done")}), std::nullopt, false,
         false, Json::array({"Histórico de restauração"})},
        {"uncertain adds the history issue", Json::array(), empty_snapshot(), true, false,
         Json::array({"Histórico de restauração"})},
        {"unresolved with no issue", Json::array({row("A", "done")}), empty_snapshot(), false, true,
         Json::array({"Restauração"})},
        {"unresolved beside an issue adds nothing", Json::array({row("A", "error")}), empty_snapshot(), false, true,
         Json::array({"A"})},
        {"rows without their fields", Json::array({Json::object(), "texto"}), empty_snapshot(), false, false,
         Json::array({"Ajuste não identificado"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json report = build_report(c.results, c.snapshot, c.uncertain, c.unresolved, AT);
        EXPECT_EQ(titles(report), c.titles);
        // The stored flag follows the issues and not just the argument: a single failed row makes
        // it true although the caller passed false.
        EXPECT_EQ(report["unresolved"], !c.titles.empty());
        EXPECT_EQ(report["issue_count"], c.titles.size());
        EXPECT_EQ(report["schema"], 1);
        EXPECT_EQ(report["at"], AT);
        // Only the closing sentence is checked here; the text that lists issues has a test of its
        // own.
        if (c.titles.empty()) {
            EXPECT_EQ(report["message"], CLOSING);
        }
    }
}

TEST(ExitRestoreReport, IssueFieldsAreCleanedAndFilledIn) {
    // The first row checks what fills an empty status and a null message, the second the cut of
    // fields that are too long: 200 characters of title become 120, and 500 of message become 420.
    const Json report = build_report(
        Json::array({{{"title", std::string("Linha\num\0 dois", 15)}, {"status", ""}, {"message", nullptr}},
                     {{"title", std::string(200, 'x')}, {"status", "failed"}, {"message", std::string(500, 'y')}}}),
        empty_snapshot(), false, false, AT);
    // Stops the test here if the count is wrong, because the lines below index both issues.
    ASSERT_EQ(report["issues"].size(), 2u);
    EXPECT_EQ(report["issues"][0], (Json{{"title", "Linha um dois"},
                                          {"message", "Confira este item em Restauração."},
                                          {"status", "failed"}}));
    EXPECT_EQ(report["issues"][1]["title"], std::string(120, 'x'));
    EXPECT_EQ(report["issues"][1]["message"], std::string(420, 'y'));
    // Only the pending power record: its own issue with the pending sentence.
    const Json power = build_report(Json::array(), Json{{"power", {{"state", "applied"}}}, {"settings", Json::array()}},
                                    false, false, AT);
    EXPECT_EQ(power["issues"], Json::array({{{"title", "Plano de energia"}, {"message", PENDING}, {"status", "failed"}}}));
}

TEST(ExitRestoreReport, MessageListsFiveIssuesAndCountsTheRest) {
    Json rows = Json::array();
    for (int i = 1; i <= 7; ++i) rows.push_back(row("Item " + std::to_string(i), "failed", "Motivo " + std::to_string(i)));
    // 300 characters fit the issue's own limit of 420, so the cut to 260 seen below belongs to the
    // shown text alone.
    rows[0]["message"] = std::string(300, 'm');
    const Json report = build_report(rows, empty_snapshot(), false, false, AT);
    std::string expected = "O Velqora será encerrado. Estes itens precisam de revisão:\n\n• Item 1: " +
                           std::string(260, 'm') + "\n";
    // Starts at 2 because the line of item 1, with its shortened message, is already in the
    // expected text. Items 6 and 7 get no line: 7 - 5 = 2 is the number in the closing count.
    for (int i = 2; i <= 5; ++i) expected += "• Item " + std::to_string(i) + ": Motivo " + std::to_string(i) + "\n";
    expected += "Mais 2 item(ns) no relatório da última saída.\n\n";
    expected += FOOTER;
    EXPECT_EQ(report["message"], expected);
    EXPECT_EQ(report["issue_count"], 7);

    // Up to five: no count line.
    rows.erase(rows.begin() + 5, rows.end());
    const std::string five = build_report(rows, empty_snapshot(), false, false, AT)["message"];
    EXPECT_EQ(five.find("Mais "), std::string::npos);
    // Without the count line, the blank line before the footer follows the fifth item directly.
    EXPECT_NE(five.find("• Item 5: Motivo 5\n\n" + std::string(FOOTER)), std::string::npos);
}

TEST(ExitRestoreReport, KeepsTheFirstSixtyIssuesAndCountsAll) {
    Json rows = Json::array();
    for (int i = 0; i < 75; ++i) rows.push_back(row("Item " + std::to_string(i), "failed"));
    const Json report = build_report(rows, empty_snapshot(), false, false, AT);
    // The count covers every issue found, so it can be larger than the stored list: 75 against 60.
    // The list keeps the first ones, index 59 being the last.
    EXPECT_EQ(report["issue_count"], 75);
    ASSERT_EQ(report["issues"].size(), 60u);
    EXPECT_EQ(report["issues"][59]["title"], "Item 59");
}

class StoredReport : public platform::sim::testing::SimTest {
protected:
    static constexpr const char* DATA = "C:\\VelqoraDados";
    void SetUp() override {
        sim_ = open();
        sim_->fs().create_directories(DATA);
    }
    std::string path() const { return std::string(DATA) + "\\" + REPORT_FILE; }
    // Bypasses save_report, for contents that are no JSON document or whose exact number of bytes
    // matters.
    void write_raw(const std::string& bytes) { storage::atomic_write_bytes(*sim_, path(), bytes); }
    std::unique_ptr<platform::sim::SimPlatform> sim_;
};

TEST_F(StoredReport, ASavedReportReadsBack) {
    // The absent snapshot adds the history issue to the failed row, so the round trip covers a
    // list of two.
    const Json report = build_report(Json::array({row("Plano de energia", "failed")}), std::nullopt, false, false, AT);
    save_report(*sim_, path(), report);
    EXPECT_EQ(read_report(*sim_, path()), std::optional<Json>(report));
    // A file that does not exist reads as nothing, just like one that is refused.
    EXPECT_EQ(read_report(*sim_, std::string(DATA) + "\\outro.json"), std::nullopt);
}

TEST_F(StoredReport, AnythingButAReportReadsAsNothing) {
    const Json good = build_report(Json::array({row("A", "failed")}), empty_snapshot(), false, false, AT);
    // Only the list grows; issue_count stays 1 from the single failed row. As the sixty-issue
    // document is still readable, the reader does not demand that the two agree.
    Json sixty_one = good;
    sixty_one["issues"] = Json::array();
    for (int i = 0; i < 61; ++i) sixty_one["issues"].push_back(good["issues"][0]);
    Json sixty = sixty_one;
    sixty["issues"].erase(sixty["issues"].begin());

    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool readable;
    };
    // The limits mirror what build_report produces: 60 issues, 420 characters in a field. The
    // pairs 60/61 and 8,000/8,001 pin both sides of a limit. "schema true" guards against a
    // boolean passing for the number 1.
    const Case cases[] = {
        {"as built", [](Json&) {}, true},
        {"sixty issues", [&](Json& r) { r = sixty; }, true},
        {"sixty-one issues", [&](Json& r) { r = sixty_one; }, false},
        {"an issue with an extra field", [](Json& r) { r["issues"][0]["state"] = "applied"; }, false},
        {"an issue without its status", [](Json& r) { r["issues"][0].erase("status"); }, false},
        {"an issue field of 421 characters", [](Json& r) { r["issues"][0]["message"] = std::string(421, 'a'); }, false},
        {"an issue field that is a number", [](Json& r) { r["issues"][0]["status"] = 1; }, false},
        {"schema 2", [](Json& r) { r["schema"] = 2; }, false},
        {"schema true", [](Json& r) { r["schema"] = true; }, false},
        {"unresolved as text", [](Json& r) { r["unresolved"] = "true"; }, false},
        {"no time stamp", [](Json& r) { r.erase("at"); }, false},
        {"a message of 8,001 characters", [](Json& r) { r["message"] = std::string(8001, 'a'); }, false},
        {"a message of 8,000 characters", [](Json& r) { r["message"] = std::string(8000, 'a'); }, true},
        {"issues not a list", [](Json& r) { r["issues"] = Json::object(); }, false},
        {"a list instead of an object", [](Json& r) { r = Json::array({r}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so a change cannot leak into the next one.
        Json doc = good;
        c.change(doc);
        // save_report writes malformed documents too, so the refusal comes from read_report.
        save_report(*sim_, path(), doc);
        EXPECT_EQ(read_report(*sim_, path()).has_value(), c.readable);
    }

    // The size limit counts bytes of the file: padding with blanks keeps it a valid report.
    const std::string bytes = good.dump();
    // Blanks after the document are valid JSON, so only the size differs: 131,072 bytes are
    // accepted and one more is refused.
    write_raw(bytes + std::string(131072 - bytes.size(), ' '));
    EXPECT_TRUE(read_report(*sim_, path()).has_value());
    write_raw(bytes + std::string(131073 - bytes.size(), ' '));
    EXPECT_FALSE(read_report(*sim_, path()).has_value());
    // A document that breaks off, as after an interrupted write, gives no report and no exception.
    write_raw("{\"schema\": 1,");
    EXPECT_FALSE(read_report(*sim_, path()).has_value());
}

}  // namespace
}  // namespace velqora::services::exit_restore_report
