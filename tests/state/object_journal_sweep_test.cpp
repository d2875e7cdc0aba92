// A file change kept by a one-object journal, swept over every crash point: the record is saved
// prepared with the whole original (Base64) before the file is touched, the file is replaced by
// the atomic writer, the record closes last. Whatever point the process ends at, a fresh start
// reads the record, and restoring leaves the file byte for byte as it was.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crash_sweep.hpp"
#include "velqora/base/base64.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/state/journal.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::journal {
namespace {

using platform::sim::SimPlatform;
using testing::CrashPoint;
using testing::CrashSweep;

constexpr const char* JOURNAL = "C:\\ProgramData\\Velqora\\jogo_options.json";
constexpr const char* SETTINGS = "C:\\Users\\Lucas\\Documents\\Jogo\\Settings.ini";
// A comment, CRLF line ends and no line end at the last line: nothing of it may be lost.
constexpr const char* ORIGINAL = "; feito pelo jogo\r\n[Video]\r\nFrameRateLimit=0\r\nQuality=3";
constexpr const char* CHANGED = "; feito pelo jogo\r\n[Video]\r\nFrameRateLimit=144\r\nQuality=3";
constexpr const char* INVALID = "Backup do jogo inválido; preserve os registros.";

// Only the restored state counts as finished, so a record left prepared or applied by a process
// end is still acted on by restore().
Schema file_schema() {
    Schema s;
    s.name = "jogo";
    s.form = Form::object;
    // Leaves room for the Base64 copy, a third larger than the file: 524288 bytes, the figure
    // content() reads with, become 4 * 174763 = 699052 characters.
    s.max_bytes = 1500000;
    s.states = {State::prepared, State::applied, State::restored};
    s.finished = {State::restored};
    // Presence and type are tested before decoding, so an absent, non-text or undecodable original
    // ends in the same AdjustmentError. Without those bytes the record could not undo the change.
    s.check_record = [](const Json& r) {
        const auto original = r.contains("original") && r["original"].is_string()
                                  ? base64::decode(r["original"].get<std::string>())
                                  : std::nullopt;
        if (!original) throw AdjustmentError(INVALID);
    };
    s.sentences = {INVALID, INVALID, INVALID, INVALID, "Registro do jogo não gravado."};
    return s;
}

std::string content(SimPlatform& machine) { return machine.fs().read_file(SETTINGS, 524288); }

// Three atomic replacements happen here: the prepared record, the settings file, then the record
// again as applied. With the two named checkpoints they give the five crash points listed in the
// test. The record goes first because a changed file without one could not be restored.
void apply(SimPlatform& machine) {
    const Schema schema = file_schema();
    Journal journal(machine, JOURNAL, schema);
    ASSERT_TRUE(journal.read().empty());
    const std::string original = content(machine);
    Records records(schema);
    Record& record = records.append(Json{{"id", "t1"},
                                         {"file", SETTINGS},
                                         {"state", "prepared"},
                                         {"original", base64::encode(original)},
                                         {"changes", {{"FrameRateLimit", "144"}}}});
    journal.write(records);
    journal.checkpoint(step::prepared);
    storage::atomic_write_bytes(machine, SETTINGS, CHANGED);
    journal.checkpoint(step::renamed);
    ASSERT_EQ(content(machine), CHANGED);
    record.set_state(State::applied);
    journal.write(records);
}

// Treats a prepared and an applied record alike, because the end may have come on either side of
// the file replacement. With no record or a finished one it returns at once, so it can also be
// called where there is nothing to undo.
void restore(SimPlatform& machine) {
    const Schema schema = file_schema();
    Journal journal(machine, JOURNAL, schema);
    Records records = journal.read();
    if (records.empty() || records[0].finished()) return;
    const auto original = base64::decode(records[0].at("original").get<std::string>());
    ASSERT_TRUE(original);
    // Skips the write when the file already holds the original, as after an end at jogo.prepared;
    // the record still has to be closed. Closing it before this write could leave a changed file
    // that a later restore() would pass over.
    if (content(machine) != *original) storage::atomic_write_bytes(machine, SETTINGS, *original);
    journal.checkpoint(step::closing);
    records[0].set_state(State::restored);
    journal.write(records);
}

CrashSweep file_sweep(const std::function<void(SimPlatform&)>& arrange, std::function<void(SimPlatform&)> operation) {
    CrashSweep sweep;
    sweep.arrange = [arrange](SimPlatform& machine) {
        machine.fs().create_directories("C:\\Users\\Lucas\\Documents\\Jogo");
        machine.fs().create_directories("C:\\ProgramData\\Velqora");
        storage::atomic_write_bytes(machine, SETTINGS, ORIGINAL);
        if (arrange) arrange(machine);
    };
    sweep.operation = std::move(operation);
    const bool recorded_before = arrange != nullptr;
    sweep.recover = [recorded_before](SimPlatform& machine, const CrashPoint& point) {
        const Schema schema = file_schema();
        const Records records = Journal(machine, JOURNAL, schema).read();
        // Only an end before the first save of the record leaves none, and the file untouched.
        const bool before_record = !recorded_before && point.label() == "storage.before_replace";
        // The bare label is the first passage; later ones carry #1 and #2. In the apply sweep it
        // expects 0 records and storage.before_replace#1 expects 1. In the restore sweep even the
        // bare label expects 1, since apply() already saved the record.
        EXPECT_EQ(records.size(), before_record ? 0u : 1u) << "a fresh start lists the record";
        restore(machine);
    };
    sweep.check = [](SimPlatform& machine, const CrashPoint&) {
        EXPECT_EQ(content(machine), ORIGINAL);
        const Schema schema = file_schema();
        const Records records = Journal(machine, JOURNAL, schema).read();
        // An empty journal passes this loop, which covers the end before the first save; a kept
        // record must be closed and still hold the whole original.
        for (const Record& record : records) {
            EXPECT_EQ(record.state(), State::restored);
            EXPECT_EQ(base64::decode(record.at("original").get<std::string>()), ORIGINAL);
        }
    };
    return sweep;
}

TEST(ObjectJournalCrashSweep, FileChangeAndItsRestoration) {
    struct Case {
        const char* operation;
        std::function<void(SimPlatform&)> arrange;
        std::function<void(SimPlatform&)> run;
        std::vector<std::string> points;
    };
    // For restore the first replacement is the settings file and #1 is the record, with
    // jogo.closing between them. A changed order or an added write in either function alters these
    // lists.
    const std::vector<Case> cases = {
        {"apply", nullptr, apply,
         {"storage.before_replace", "jogo.prepared", "storage.before_replace#1", "jogo.renamed",
          "storage.before_replace#2"}},
        {"restore", apply, restore, {"storage.before_replace", "jogo.closing", "storage.before_replace#1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(testing::labels(testing::sweep_crash_points(file_sweep(c.arrange, c.run))), c.points);
    }
}

}  // namespace
}  // namespace velqora::journal
