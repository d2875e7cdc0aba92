// Storage on an in-memory file system where every step can be made to fail.
#include "velqora/state/storage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "velqora/base/errors.hpp"
#include "log_capture.hpp"
#include "memory_platform.hpp"

namespace velqora::storage {
namespace {

using platform::FsErrc;
using platform::FsError;
using testing::LogCapture;
using testing::MemoryFileSystem;
using testing::MemoryPlatform;

constexpr const char* DIR = "C:\\Dados";
constexpr const char* FILE = "C:\\Dados\\state.json";
constexpr const char* OLD = "{\n  \"old\": true\n}";
constexpr std::int64_t NOW = 1700000000;  // the fixed clock's second

// Shares no content with OLD, so a single comparison tells whether a write went through or the
// previous file survived.
const Json NEW_VALUE = Json::object({{"records", Json::array({Json::object({{"id", "x"}, {"state", "applied"}})})}});

// Picks out the temporary files left directly in a folder. The size test comes first because
// `n.size() - 4` is unsigned and would wrap on a shorter name, making substr throw. The suffix
// comparison is case-sensitive, which is enough for names the writer makes itself.
std::vector<std::string> tmp_names(const MemoryFileSystem& fs, const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& n : fs.names(folder)) {
        if (n.size() > 4 && n.substr(n.size() - 4) == ".tmp") out.push_back(n);
    }
    return out;
}

// Builds the name a set-aside file is expected to get. The first in a given second has no counter,
// later ones do: n = 1 gives state.json.corrupt-1700000000 and n = 2 gives
// state.json.corrupt-1700000000-2.
std::string corrupt_name(int n = 1) {
    return "state.json.corrupt-" + std::to_string(NOW) + (n == 1 ? "" : "-" + std::to_string(n));
}

TEST(AtomicWrite, CreatesMissingFoldersAndWritesTheStateForm) {
    MemoryPlatform p;
    std::vector<std::string> at_checkpoint;
    // The temporary file exists only while the write is running, so the folder is listed from
    // inside the checkpoint callback; once atomic_write_json returns there is nothing left to see.
    p.on_checkpoint = [&](std::string_view) { at_checkpoint = p.mem().names("C:\\Dados\\sub"); };
    atomic_write_json(p, "C:\\Dados\\sub\\state.json", NEW_VALUE);

    EXPECT_EQ(p.mem().content("C:\\Dados\\sub\\state.json"), jsonutil::dump_state(NEW_VALUE));
    EXPECT_EQ(p.mem().names("C:\\Dados\\sub"), std::vector<std::string>{"state.json"});
    EXPECT_EQ(p.checkpoints, std::vector<std::string>{"storage.before_replace"});
    // Just before the rename: only the temporary file, named after the target.
    ASSERT_EQ(at_checkpoint.size(), 1u);
    // regex_match has to cover the whole name, so this fixes the prefix, the length of the random
    // part and the suffix. The .tmp ending is what cleanup_stale_tmp later goes by.
    EXPECT_TRUE(std::regex_match(at_checkpoint[0], std::regex(R"(state\.json\.[a-z0-9_]{8}\.tmp)"))) << at_checkpoint[0];
}

TEST(AtomicWrite, TextAndBytesReplaceTheWholeFile) {
    MemoryPlatform p;
    // Deliberately longer than what replaces it: had the writer overwritten in place without
    // truncating, x characters would remain after the four bytes of "Olá".
    p.mem().put_file(FILE, std::string(1000, 'x'));
    atomic_write_text(p, FILE, "Olá");
    EXPECT_EQ(p.mem().content(FILE), "Olá");
    // The explicit length is needed because the data starts with a NUL; built from the literal
    // alone, the string would be empty and the test would prove nothing about binary content.
    atomic_write_bytes(p, FILE, std::string("\0\x01", 2));
    EXPECT_EQ(p.mem().content(FILE), std::string("\0\x01", 2));
    EXPECT_TRUE(tmp_names(p.mem(), DIR).empty());
}

TEST(AtomicWrite, AFailedStepLeavesThePreviousContentAndNoTemporaryFile) {
    struct Case {
        const char* op;
        const char* target;  // the fault's path
        FsErrc code;
    };
    // The steps on the temporary file are matched with a wildcard because part of its name is
    // random, while the replace step is matched by its destination. Each row stops the write at a
    // different point or with a different code, and the outcome for the folder must be the same.
    const std::vector<Case> cases = {
        {"write", "C:\\Dados\\state.json.*", FsErrc::no_space},
        {"sync", "C:\\Dados\\state.json.*", FsErrc::other},
        {"close", "C:\\Dados\\state.json.*", FsErrc::no_space},
        {"replace", FILE, FsErrc::access_denied},
        {"replace", FILE, FsErrc::sharing_violation},
    };
    for (const auto& c : cases) {
        MemoryPlatform p;
        p.mem().put_file(FILE, OLD);
        p.mem().arm({c.op, c.target, c.code, 1});
        // A try block instead of EXPECT_THROW, because the error code has to be inspected.
        // ADD_FAILURE only records the failure, so the checks on the folder below still run when
        // no error was raised.
        try {
            atomic_write_json(p, FILE, NEW_VALUE);
            ADD_FAILURE() << c.op << ": no error";
        } catch (const FsError& e) {
            EXPECT_EQ(e.code(), c.code) << c.op;  // passed on unchanged
        }
        EXPECT_EQ(p.mem().content(FILE), OLD) << c.op;
        EXPECT_TRUE(tmp_names(p.mem(), DIR).empty()) << c.op;
    }
}

TEST(AtomicWrite, AnInterruptionBeforeTheRenameIsCleanedUp) {
    MemoryPlatform p;
    p.mem().put_file(FILE, OLD);
    // Here the exception comes from the checkpoint and not from a file operation, so removing the
    // temporary file cannot depend on a failed write, sync, close or replace.
    p.throw_at = "storage.before_replace";
    EXPECT_THROW(atomic_write_json(p, FILE, NEW_VALUE), std::runtime_error);
    EXPECT_EQ(p.mem().content(FILE), OLD);
    EXPECT_TRUE(tmp_names(p.mem(), DIR).empty());
}

TEST(AtomicWrite, FailuresBeforeTheTemporaryFileTouchNothing) {
    {
        MemoryPlatform p;
        // The trailing wildcard covers the folder itself as well as anything below it. The folder
        // does not exist yet, so the write has to create it first and stops there.
        p.mem().arm({"mkdir", "C:\\Dados*", FsErrc::access_denied, 1});
        EXPECT_THROW(atomic_write_json(p, FILE, NEW_VALUE), FsError);
        EXPECT_FALSE(p.mem().exists(DIR));
    }
    {
        MemoryPlatform p;
        p.mem().put_file(FILE, OLD);
        p.mem().arm({"create", "C:\\Dados\\state.json.*", FsErrc::access_denied, 1});
        EXPECT_THROW(atomic_write_json(p, FILE, NEW_VALUE), FsError);
        // Comparing the complete listing, not just the target's content, also shows that the
        // failed create left no empty temporary file.
        EXPECT_EQ(p.mem().names(DIR), std::vector<std::string>{"state.json"});
        EXPECT_EQ(p.mem().content(FILE), OLD);
    }
}

TEST(AtomicWrite, ATemporaryNameInUseIsNeverReused) {
    MemoryPlatform p;
    p.mem().put_file(FILE, OLD);
    const std::string taken = "C:\\Dados\\state.json.aaaaaaaa.tmp";
    p.mem().put_file(taken, "someone else's");
    // Makes a random draw produce the name that is already taken, so the writer meets a collision
    // it would practically never see by chance. It has to move on to another name: overwriting or
    // deleting the existing file would destroy data it did not create.
    p.scripted().queued.push_back(testing::ScriptedRandom::for_name("aaaaaaaa"));
    atomic_write_json(p, FILE, NEW_VALUE);
    EXPECT_EQ(p.mem().content(taken), "someone else's");
    EXPECT_EQ(p.mem().content(FILE), jsonutil::dump_state(NEW_VALUE));
}

TEST(AtomicWrite, RefusesBeforeTouchingAnything) {
    MemoryPlatform p;
    p.mem().put_file(FILE, OLD);
    // Taken before the refused calls so that a stray file or folder created by one of them shows
    // up as a larger image. Only the number of entries is compared, which is why the content of
    // FILE is checked separately.
    const auto before = p.mem().image();
    EXPECT_THROW(atomic_write_bytes(p, FILE, std::string(MAX_STATE_BYTES + 1, ' ')), InternalError);
    EXPECT_THROW(atomic_write_text(p, FILE, std::string(MAX_STATE_BYTES + 1, 'a')), InternalError);
    // The limit applies to the serialized form, not to the value: a string of MAX_STATE_BYTES
    // letters fits by itself, but its two quotes take the output past the limit.
    EXPECT_THROW(atomic_write_json(p, FILE, Json(std::string(MAX_STATE_BYTES, 'a'))), InternalError);  // quotes push it over
    // The byte E9 is é in Latin-1 but an incomplete sequence in UTF-8. Text must be valid UTF-8,
    // whereas atomic_write_bytes takes arbitrary bytes.
    EXPECT_THROW(atomic_write_text(p, FILE, "caf\xE9"), InternalError);
    // JSON has no notation for NaN, so the value is refused instead of being written as something
    // else.
    EXPECT_THROW(atomic_write_json(p, FILE, Json::array({std::nan("")})), InternalError);
    // A path that ends in a separator names a folder and leaves no file name to write to.
    EXPECT_THROW(atomic_write_bytes(p, "C:\\Dados\\", "x"), InternalError);
    // Five bytes against a limit of four. The target's folder does not exist either, and its
    // absence afterwards shows that the size is checked before folders are created.
    EXPECT_THROW(atomic_write_bytes(p, "C:\\Novo\\f.bin", "12345", 4), InternalError);
    EXPECT_EQ(p.mem().image().size(), before.size());
    EXPECT_EQ(p.mem().content(FILE), OLD);
    EXPECT_FALSE(p.mem().exists("C:\\Novo"));
    EXPECT_TRUE(p.checkpoints.empty());

    // The largest accepted size is written.
    atomic_write_bytes(p, FILE, std::string(MAX_STATE_BYTES, ' '));
    EXPECT_EQ(p.mem().content(FILE)->size(), MAX_STATE_BYTES);
    // The same five bytes pass with a limit of five, so the limit is inclusive, and this time the
    // folder is created.
    atomic_write_bytes(p, "C:\\Novo\\f.bin", "12345", 5);
    EXPECT_EQ(p.mem().content("C:\\Novo\\f.bin"), "12345");
}

TEST(AtomicWrite, ACrashBeforeTheRenameLeavesOldContentAndOneTemporaryFileForTheNextStart) {
    MemoryPlatform p;
    p.mem().put_file(FILE, OLD);
    // The snapshot copies the file system at the checkpoint while the write itself carries on to
    // its normal end. The crash is therefore examined on a second platform restored from the copy,
    // not on `p`, where the rename has happened.
    p.snapshot_at = "storage.before_replace";
    atomic_write_json(p, FILE, NEW_VALUE);
    ASSERT_TRUE(p.snapshot.has_value());

    // What a process ended at the checkpoint leaves behind.
    MemoryPlatform after;
    after.mem().restore(*p.snapshot);
    EXPECT_EQ(after.mem().content(FILE), OLD);
    const auto tmps = tmp_names(after.mem(), DIR);
    ASSERT_EQ(tmps.size(), 1u);
    // The temporary file is already complete at the checkpoint. That is what makes the rename the
    // single moment of change: a reader finds either the old content or the whole new one.
    EXPECT_EQ(after.mem().content(std::string(DIR) + "\\" + tmps[0]), jsonutil::dump_state(NEW_VALUE));

    // Capturing starts only now, so the exact list below holds what the cleanup logged and nothing
    // from the write.
    LogCapture logs;
    EXPECT_EQ(cleanup_stale_tmp(after, DIR), 1);
    EXPECT_EQ(after.mem().names(DIR), std::vector<std::string>{"state.json"});
    EXPECT_EQ(logs.messages("velqora.storage"),
              std::vector<std::string>{"Removidos 1 arquivos temporários de gravações interrompidas."});
    EXPECT_EQ(logs.lines().at(0).level, spdlog::level::info);
}

TEST(CleanupStaleTmp, DeletesOnlyTemporaryFilesItCanDelete) {
    MemoryPlatform p;
    p.mem().put_file("C:\\Dados\\a.json.abcdefgh.tmp", "x");
    p.mem().put_file("C:\\Dados\\B.JSON.X1.TMP", "x");  // Windows matches names case-insensitively
    p.mem().put_file("C:\\Dados\\locked.tmp", "x");
    p.mem().put_file("C:\\Dados\\keep.json", "{}");
    // Has no dot and so no .tmp suffix; matching on the last three letters alone would delete it.
    p.mem().put_file("C:\\Dados\\tmp", "x");
    p.mem().put_file("C:\\Dados\\logs\\deep.tmp", "x");  // not recursive
    // A folder is left alone even when its name carries the suffix.
    p.mem().put_dir("C:\\Dados\\folder.tmp");
    // One file that cannot be deleted must not stop the others from being removed, nor be counted.
    // Of the three matching files two go, and both the return value and the message say 2.
    p.mem().arm({"remove", "C:\\Dados\\locked.tmp", FsErrc::sharing_violation, 1});
    LogCapture logs;
    EXPECT_EQ(cleanup_stale_tmp(p, DIR), 2);
    EXPECT_EQ(p.mem().names(DIR), (std::vector<std::string>{"folder.tmp", "keep.json", "locked.tmp", "logs", "tmp"}));
    EXPECT_TRUE(p.mem().exists("C:\\Dados\\logs\\deep.tmp"));
    EXPECT_EQ(logs.messages("velqora.storage"),
              std::vector<std::string>{"Removidos 2 arquivos temporários de gravações interrompidas."});
}

TEST(CleanupStaleTmp, QuietWhenNothingToDoOrNoFolder) {
    MemoryPlatform p;
    p.mem().put_file("C:\\Dados\\keep.json", "{}");
    LogCapture logs;
    EXPECT_EQ(cleanup_stale_tmp(p, DIR), 0);
    EXPECT_EQ(cleanup_stale_tmp(p, "C:\\Nada"), 0);
    // A listing that fails is treated like an absent folder: the result is 0, with no exception
    // and no log line, so leftover files cannot stand in the way of a start.
    p.mem().arm({"list", DIR, FsErrc::access_denied, 1});
    EXPECT_EQ(cleanup_stale_tmp(p, DIR), 0);
    EXPECT_TRUE(logs.lines().empty());
}

TEST(ReadJson, MissingFileGivesTheFallbackSilently) {
    MemoryPlatform p;
    LogCapture logs;
    // Starts with a status other than the expected one; otherwise a read_json that never set it
    // would pass unnoticed.
    ReadStatus st = ReadStatus::ok;
    EXPECT_EQ(read_json(p, FILE, Json::object({{"d", 1}}), &st), Json::object({{"d", 1}}));
    EXPECT_EQ(st, ReadStatus::missing);
    // A missing file is not an error for the strict reader either. It raises only when something
    // is there and cannot be used.
    EXPECT_EQ(read_json_strict(p, FILE, Json::array()), Json::array());
    EXPECT_TRUE(logs.lines().empty());
}

TEST(ReadJson, ReturnsContentAndTakesTheLastOfRepeatedKeys) {
    MemoryPlatform p;
    p.mem().put_file(FILE, R"({"a": 1, "b": [1, 2.5, true], "a": 2})");
    ReadStatus st = ReadStatus::missing;
    const Json v = read_json(p, FILE, Json::object(), &st);
    EXPECT_EQ(st, ReadStatus::ok);
    // The tolerant reader lets the second "a" win, giving 2. The strict reader refuses repeated
    // keys, which is why such content is missing from bad_contents() and added only in its own
    // test.
    EXPECT_EQ(v.dump(), R"({"a":2,"b":[1,2.5,true]})");
    // Any top-level type when the fallback does not say which one.
    p.mem().put_file(FILE, "[1]");
    // The fallback doubles as the type expected at the top level, but only when it is an object or
    // an array. Null and a number impose nothing, so the array is accepted with both.
    EXPECT_EQ(read_json(p, FILE, nullptr, &st), Json::array({1}));
    EXPECT_EQ(read_json(p, FILE, Json(5), &st), Json::array({1}));
    EXPECT_EQ(st, ReadStatus::ok);
}

// One kind of unusable content together with the fallback that sets the expected type. `kind` is
// the word that appears in the tolerant reader's warning and also what the strict reader's error
// returns from kind_name().
struct BadContent {
    const char* name;
    std::string bytes;
    Json fallback;
    const char* kind;
};

// Cases shared by both readers, so they must agree on what is unusable. Some rows also fix the
// order of checks: the oversized file holds only spaces and would fail to parse too, yet has to be
// reported as TooLarge. The deeply nested one is well-formed and matches its array fallback, so
// its depth of 200 is the sole reason for refusal.
std::vector<BadContent> bad_contents() {
    return {
        {"opening brace only", "{", Json::object(), "JSONDecodeError"},
        {"truncated record", "{\"records\": [{\"id\": \"a\"", Json::object(), "JSONDecodeError"},
        {"empty file", "", Json::object(), "JSONDecodeError"},
        {"byte-order mark", "\xEF\xBB\xBF{}", Json::object(), "ByteOrderMark"},
        {"invalid UTF-8", "{\"a\": \"\xC0\xAF\"}", Json::object(), "UnicodeDecodeError"},
        {"array for an object", "[1, 2]", Json::object(), "TypeError"},
        {"object for an array", "{}", Json::array(), "TypeError"},
        {"null for an object", "null", Json::object(), "TypeError"},
        {"text for an object", "\"{}\"", Json::object(), "TypeError"},
        {"too deep", std::string(200, '[') + std::string(200, ']'), Json::array(), "TooDeep"},
        {"too large", std::string(MAX_STATE_BYTES + 1, ' '), Json::object(), "TooLarge"},
    };
}

TEST(ReadJson, UnparsableContentIsSetAsideWithOneWarning) {
    for (const auto& c : bad_contents()) {
        MemoryPlatform p;
        p.mem().put_file(FILE, c.bytes);
        LogCapture logs;
        ReadStatus st = ReadStatus::ok;
        EXPECT_EQ(read_json(p, FILE, c.fallback, &st), c.fallback) << c.name;
        EXPECT_EQ(st, ReadStatus::set_aside) << c.name;
        EXPECT_EQ(logs.messages("velqora.storage"),
                  std::vector<std::string>{"Arquivo state.json ilegível (" + std::string(c.kind) + "); usando padrão."})
            << c.name;
        EXPECT_EQ(logs.lines().at(0).level, spdlog::level::warn);
        EXPECT_FALSE(p.mem().exists(FILE)) << c.name;
        // The bytes are kept exactly as found, under a new name in the same folder, so whatever
        // can still be recovered from them is not lost when the next write creates a fresh file.
        EXPECT_EQ(p.mem().content(std::string(DIR) + "\\" + corrupt_name()), c.bytes) << c.name;

        // The next read finds nothing and says nothing.
        EXPECT_EQ(read_json(p, FILE, c.fallback, &st), c.fallback);
        EXPECT_EQ(st, ReadStatus::missing);
        EXPECT_EQ(logs.lines().size(), 1u) << c.name;
    }
}

TEST(ReadJson, SetAsidesInTheSameSecondNeverReplaceEachOther) {
    MemoryPlatform p;
    // Occupies the third name in advance, to show that the counter looks for a free name instead
    // of just counting its own files.
    const std::string unrelated = std::string(DIR) + "\\" + corrupt_name(3);
    p.mem().put_file(unrelated, "older copy");
    // The clock is fixed, so all rounds compete for the same second. Round 1 takes the plain name
    // and round 2 takes -2; round 3 finds -3 occupied and moves to -4, which leaves -5 for round
    // 4.
    for (int i = 1; i <= 4; ++i) {
        p.mem().put_file(FILE, "{broken " + std::to_string(i));
        ReadStatus st;
        read_json(p, FILE, Json::object(), &st);
        EXPECT_EQ(st, ReadStatus::set_aside);
    }
    EXPECT_EQ(p.mem().content(std::string(DIR) + "\\" + corrupt_name(1)), "{broken 1");
    EXPECT_EQ(p.mem().content(std::string(DIR) + "\\" + corrupt_name(2)), "{broken 2");
    EXPECT_EQ(p.mem().content(unrelated), "older copy");
    EXPECT_EQ(p.mem().content(std::string(DIR) + "\\" + corrupt_name(4)), "{broken 3");
    EXPECT_EQ(p.mem().content(std::string(DIR) + "\\" + corrupt_name(5)), "{broken 4");
}

// A read that fails says nothing about the content, which may be perfectly good. Setting the file
// aside here would lose valid state because another program held it for a moment, so the status is
// unreadable and the name stays as it was.
TEST(ReadJson, AnIoErrorLeavesTheFileInPlace) {
    const std::vector<std::pair<FsErrc, const char*>> cases = {
        {FsErrc::access_denied, "PermissionError"},
        {FsErrc::sharing_violation, "SharingViolation"},
        {FsErrc::other, "OSError"},
    };
    for (const auto& [code, kind] : cases) {
        MemoryPlatform p;
        p.mem().put_file(FILE, OLD);
        // The fault is spent on the first read, which is why the second read further down succeeds
        // without anything being disarmed.
        p.mem().arm({"read", FILE, code, 1});
        LogCapture logs;
        ReadStatus st = ReadStatus::ok;
        EXPECT_EQ(read_json(p, FILE, Json::object({{"d", 0}}), &st), Json::object({{"d", 0}})) << kind;
        EXPECT_EQ(st, ReadStatus::unreadable) << kind;
        EXPECT_EQ(logs.messages("velqora.storage"),
                  std::vector<std::string>{"Arquivo state.json ilegível (" + std::string(kind) + "); usando padrão."});
        EXPECT_EQ(p.mem().names(DIR), std::vector<std::string>{"state.json"}) << kind;
        EXPECT_EQ(p.mem().content(FILE), OLD);
        // Once the scanner lets go, the content is there.
        EXPECT_EQ(read_json(p, FILE, Json::object(), &st), Json::object({{"old", true}}));
        EXPECT_EQ(st, ReadStatus::ok);
    }
    // A folder where the file should be is not content either.
    MemoryPlatform p;
    // A folder cannot be read as a file but is not damaged content either, so it gets the same
    // treatment as an I/O error and is not renamed.
    p.mem().put_dir(FILE);
    ReadStatus st;
    read_json(p, FILE, Json::object(), &st);
    EXPECT_EQ(st, ReadStatus::unreadable);
    EXPECT_TRUE(p.mem().exists(FILE));
}

TEST(ReadJson, AFailedSetAsideKeepsTheFileAndSaysSo) {
    MemoryPlatform p;
    p.mem().put_file(FILE, "{");
    // The content is bad, but the rename that would move it away fails. The status has to be
    // unreadable and not set_aside, since a caller told set_aside would take the name to be free
    // while the only copy is still there.
    p.mem().arm({"rename", FILE, FsErrc::access_denied, 1});
    ReadStatus st;
    EXPECT_EQ(read_json(p, FILE, Json::object(), &st), Json::object());
    EXPECT_EQ(st, ReadStatus::unreadable);
    EXPECT_EQ(p.mem().content(FILE), "{");
}

TEST(ReadJson, SizeLimitCanBeNarrowed) {
    MemoryPlatform p;
    p.mem().put_file(FILE, R"({"a": "0123456789"})");
    ReadStatus st;
    // The file is exactly 19 bytes long: a limit of 19 accepts it, and 18 turns the same valid
    // content into a file that is too large and is set aside.
    EXPECT_EQ(read_json(p, FILE, Json::object(), &st, 19), Json::object({{"a", "0123456789"}}));
    EXPECT_EQ(read_json(p, FILE, Json::object(), &st, 18), Json::object());
    EXPECT_EQ(st, ReadStatus::set_aside);
}

TEST(ReadJsonStrict, RaisesAndLeavesTheFileExactlyAsItIs) {
    auto cases = bad_contents();
    cases.push_back({"repeated key", R"({"records": [], "records": []})", Json::object(), "DuplicateKey"});
    // The repeated key sits inside an object within an array within an object, so looking for
    // duplicates only at the top level would not be enough.
    cases.push_back({"repeated key deep", R"({"r": [{"id": 1, "x": {"k": 1, "k": 2}}]})", Json::object(), "DuplicateKey"});
    for (const auto& c : cases) {
        MemoryPlatform p;
        p.mem().put_file(FILE, c.bytes);
        const auto before = p.mem().image();
        LogCapture logs;
        try {
            read_json_strict(p, FILE, c.fallback);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const StateFileError& e) {
            EXPECT_EQ(e.kind_name(), c.kind) << c.name;
            // Content that parses but has the wrong top-level type is told apart from content that
            // does not pass at all; the remaining kinds in the table, repeated keys included,
            // count as unparsable.
            EXPECT_EQ(e.kind(), std::string_view(c.kind) == "TypeError" ? StateFileErrorKind::wrong_type
                                                                         : StateFileErrorKind::unparsable)
                << c.name;
            EXPECT_EQ(e.path(), FILE);
            // The full path is available from path(), while the message leaves the folder out, so
            // showing or logging the text does not reveal where the user's data lies.
            EXPECT_EQ(std::string(e.what()).find("C:\\Dados"), std::string::npos) << "no folder in the text";
        }
        // Unlike read_json, the strict reader must not rename anything: the file keeps both its
        // name and its bytes, and the decision is left to the caller.
        EXPECT_EQ(p.mem().names(DIR), std::vector<std::string>{"state.json"}) << c.name;
        EXPECT_EQ(p.mem().content(FILE), c.bytes) << c.name;
        EXPECT_TRUE(p.checkpoints.empty());
    }
}

TEST(ReadJsonStrict, IoErrorsRaiseToo) {
    for (auto code : {FsErrc::access_denied, FsErrc::sharing_violation, FsErrc::other}) {
        MemoryPlatform p;
        p.mem().put_file(FILE, OLD);
        p.mem().arm({"read", FILE, code, 1});
        try {
            read_json_strict(p, FILE, Json::object());
            ADD_FAILURE() << "accepted";
        } catch (const StateFileError& e) {
            // The strict reader turns the file system's error into a StateFileError, so callers
            // have one type to catch, and the original code survives as the kind's name.
            EXPECT_EQ(e.kind_name(), platform::fs_errc_name(code));
            EXPECT_EQ(e.kind(), StateFileErrorKind::unreadable);
        }
        EXPECT_EQ(p.mem().content(FILE), OLD);
    }
    MemoryPlatform p;
    p.mem().put_file(FILE, OLD);
    EXPECT_EQ(read_json_strict(p, FILE, Json::object()), Json::object({{"old", true}}));
}

TEST(StorageRoundTrip, WhatTheWriterWritesTheStrictReaderReads) {
    MemoryPlatform p;
    // Values that a careless writer would alter: a negative zero, a small exponent, the largest
    // unsigned 64-bit integer, which neither a signed integer nor a double can hold exactly, and a
    // line separator given as an escape.
    const Json v = jsonutil::parse(R"({"z": 1, "a": [1.5, -0.0, 1e-07, 18446744073709551615, "ação\u2028"], "e": {}})");
    atomic_write_json(p, FILE, v);
    // Compares the serialized text because equality of values is too lenient: -0.0 equals 0.0, so
    // a lost sign would go unnoticed.
    EXPECT_EQ(read_json_strict(p, FILE, Json::object()).dump(), v.dump());
}

TEST(EnsureUserDirs, CreatesBothWithParents) {
    MemoryPlatform p;
    ensure_user_dirs(p, "C:\\Users\\Ana\\AppData\\Local\\Velqora", "C:\\Users\\Ana\\AppData\\Local\\Velqora\\logs");
    EXPECT_TRUE(p.mem().exists("C:\\Users\\Ana\\AppData\\Local\\Velqora\\logs"));
    // Runs again with both folders present, as on each start after the first; existing folders are
    // not an error.
    ensure_user_dirs(p, "C:\\Users\\Ana\\AppData\\Local\\Velqora", "C:\\Users\\Ana\\AppData\\Local\\Velqora\\logs");
    // A plain file where a parent folder is needed cannot be worked around, so the error reaches
    // the caller.
    p.mem().put_file("C:\\Bloqueio", "");
    EXPECT_THROW(ensure_user_dirs(p, "C:\\Bloqueio\\Velqora", "C:\\Bloqueio\\Velqora\\logs"), FsError);
}

TEST(ValidateChain, ExaminesEveryPartFromTheRootWithoutFollowingLinks) {
    MemoryPlatform p;
    p.mem().put_file("C:\\Jogos\\Game\\cfg.ini", "x");
    validate_chain(p.fs(), "C:\\Jogos\\Game\\cfg.ini");
    // The order matters: a link higher up changes what everything below it means, so the walk
    // begins at the root and looks at each prefix before the next.
    EXPECT_EQ(p.mem().stat_log,
              (std::vector<std::string>{"C:\\", "C:\\Jogos", "C:\\Jogos\\Game", "C:\\Jogos\\Game\\cfg.ini"}));
    // No cache: the next call looks again.
    p.mem().stat_log.clear();
    validate_chain(p.fs(), "C:\\Jogos\\Game\\cfg.ini");
    EXPECT_EQ(p.mem().stat_log.size(), 4u);

    // A relative path starts from the current folder.
    p.mem().put_file("C:\\Work\\a\\b.txt", "x");
    p.mem().stat_log.clear();
    validate_chain(p.fs(), "a\\b.txt");
    // The current folder is examined first, as an absolute path, and then each part in the
    // relative spelling it was given. The folders above the current one are not looked at.
    EXPECT_EQ(p.mem().stat_log, (std::vector<std::string>{"C:\\Work", "a", "a\\b.txt"}));
}

TEST(ValidateChain, RefusesLinksAndRedirectedFolders) {
    struct Case {
        const char* name;
        const char* marked;
        std::uint32_t attributes;
        bool symlink;
        const char* checked;
    };
    // The reparse attribute and the symbolic link flag are each set alone, so either has to be
    // enough for a refusal. In the last row the file is missing as well: the walk must stop at the
    // junction and report the redirection, because whether the file exists was only answered
    // through it.
    const std::vector<Case> cases = {
        {"file inside a junction", "C:\\Jogos\\Game", platform::ATTR_REPARSE_POINT, false, "C:\\Jogos\\Game\\cfg.ini"},
        {"file that is a symbolic link", "C:\\Jogos\\Game\\cfg.ini", 0, true, "C:\\Jogos\\Game\\cfg.ini"},
        {"folder used as a mount point", "C:\\Jogos", platform::ATTR_REPARSE_POINT, false, "C:\\Jogos\\Game\\cfg.ini"},
        {"missing file below a junction", "C:\\Jogos", platform::ATTR_REPARSE_POINT, false, "C:\\Jogos\\Nada\\x.ini"},
    };
    for (const auto& c : cases) {
        MemoryPlatform p;
        p.mem().put_file("C:\\Jogos\\Game\\cfg.ini", "x");
        p.mem().mark(c.marked, c.attributes, c.symlink);
        try {
            validate_chain(p.fs(), c.checked);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const AdjustmentError& e) {
            EXPECT_STREQ(e.what(), "Link ou pasta redirecionada: item preservado.") << c.name;
            // The check runs before anything is changed, so the outcome is known and the error
            // must not be marked uncertain.
            EXPECT_FALSE(e.uncertain());
        }
    }
}

TEST(ValidateChain, AMissingPartIsNotFound) {
    MemoryPlatform p;
    p.mem().put_dir("C:\\Jogos");
    // The first path lacks only its last part, the second already lacks a folder. Both must
    // surface as a file-system error, so that callers can tell an absent item from a redirected
    // one.
    for (const char* path : {"C:\\Jogos\\cfg.ini", "C:\\Nada\\cfg.ini"}) {
        try {
            validate_chain(p.fs(), path);
            ADD_FAILURE() << path << ": accepted";
        } catch (const FsError& e) {
            EXPECT_EQ(e.code(), FsErrc::not_found) << path;
        }
    }
}

}  // namespace
}  // namespace velqora::storage
