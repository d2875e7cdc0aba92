// Release notes of an update, as the manifest carries them and as the publishing tool reads them.
#include "velqora/services/shell/update_notes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/base/errors.hpp"

namespace velqora::services::update_notes {
namespace {

// Turns the outcome of an action into text, so one comparison checks both that it threw and which
// sentence it gave. Only AdjustmentError is caught; an exception of another type leaves the helper
// and fails the test.
std::string refusal(const std::function<void()>& action) {
    try {
        action();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(UpdateNotes, OneToFiveShortPrintableNotes) {
    EXPECT_EQ(release_notes(Json::array({"  Mais rápido. ", "Correções"})), (std::vector<std::string>{"Mais rápido.", "Correções"}));
    EXPECT_EQ(release_notes(Json::array({std::string(180, 'a')})).front().size(), 180u);
    // 4 × 180 + 80 = 800 characters, each "ç" counting one.
    std::string long_note(90, 'a');
    // "ç" takes two bytes in UTF-8, so long_note is 270 bytes but 180 characters. A limit counted
    // in bytes would refuse it.
    for (int k = 0; k < 90; ++k) long_note += "ç";
    Json at_limit = Json::array({long_note, long_note, long_note, long_note});
    at_limit.push_back(std::string(80, 'b'));
    EXPECT_EQ(release_notes(at_limit).size(), 5u);

    Json over_total = at_limit;
    // Each note here is within its own limit, and only the sum breaks the rule: 4 × 180 + 81 =
    // 801.
    over_total[4] = std::string(81, 'b');
    const std::vector<Json> refused = {
        Json::array(),
        Json::array({"a", "b", "c", "d", "e", "f"}),
        Json::array({"ok", "   "}),
        Json::array({std::string(181, 'a')}),
        Json::array({"tab\tinside"}),
        Json::array({"line\nbreak"}),
        Json::array({1}),
        Json("one text"),
        over_total,
    };
    for (const auto& notes : refused) {
        EXPECT_EQ(refusal([&] { (void)release_notes(notes); }), NOTES_RULE) << notes.dump().substr(0, 80);
    }
}

class UpdateNotesFile : public platform::sim::testing::SimTest {};

TEST_F(UpdateNotesFile, OneNotePerNonBlankLineWithinItsSize) {
    auto machine = open();
    auto& fs = machine->fs();
    const std::string path = "C:\\Users\\Public\\notas.txt";
    const auto write = [&](const std::string& bytes) {
        // The path is written several times in this test, so the earlier file has to go before the
        // exclusive creation.
        if (fs.stat_nofollow(path).exists) fs.remove_nofollow(path);
        auto file = fs.create_exclusive(path);
        file->write(bytes);
        file->close();
    };
    // One input covers a byte order mark, CRLF endings, a blank line, and tabs or spaces at both
    // ends of a line. None of these may reach the notes.
    write("\xEF\xBB\xBF  Restauração mais rápida.\r\n\r\n\tPainel novo\t\r\n");
    EXPECT_EQ(read_release_notes(fs, path), (std::vector<std::string>{"Restauração mais rápida.", "Painel novo"}));

    std::string large = "Nota.\n";
    // Padding brings the file to exactly the limit, and one more space is refused. The size is
    // judged on the raw bytes, although the text left after trimming is the same five characters.
    large.resize(MAX_NOTES_FILE_BYTES, ' ');
    write(large);
    EXPECT_EQ(read_release_notes(fs, path), (std::vector<std::string>{"Nota."}));
    write(large + " ");
    EXPECT_EQ(refusal([&] { (void)read_release_notes(fs, path); }), NOTES_FILE_TOO_LARGE);
    // Blank lines give no notes, so this ends in the same refusal as an empty list.
    write("\n  \n");
    EXPECT_EQ(refusal([&] { (void)read_release_notes(fs, path); }), NOTES_RULE);
}

}  // namespace
}  // namespace velqora::services::update_notes
