/*
 * Checks the step that saves a registry key to a .reg file before a setting is changed, run
 * against a simulated Windows machine. Most tests go through export_game_mode, which calls
 * export_key with one scope, one id and one folder. The runner passed in takes the place of
 * reg.exe, so a test can choose what file is left behind, or count runs to prove that a refusal
 * came earlier. Refusals are compared by their exact sentence, since each stage of the export has
 * its own. For accepted backups the tests look at the file on the simulated disk, mostly its
 * digest.
 */
#include "velqora/services/recovery/registry_backup.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>

#include "runner_machine.hpp"
#include "velqora/base/errors.hpp"

namespace velqora::testing {
namespace {

namespace backup = services::registry_backup;
namespace winutil = services::winutil;
using platform::FsErrc;
using platform::FsError;
using platform::Hive;
using platform::RegStatus;
using platform::RegValue;
using platform::RegView;

// The canonical form an id must have: lower-case hex digits in hyphenated groups. Other spellings
// of the same id are refused further down.
const std::string ID = "3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b";
const std::string DATA = "C:\\Users\\Lucas\\AppData\\Local\\Velqora";
const std::string FOLDER = DATA + "\\registry_backups";
// The path export_key is expected to build by itself: folder, id, then ".reg". Tests that arm
// faults or read the result depend on this exact spelling.
const std::string FILE = FOLDER + "\\" + ID + ".reg";
const std::string GAMEBAR = "Software\\Microsoft\\GameBar";
// A .reg file names its key in brackets with the long hive name, so this is the line an export
// must contain to count as covering the scope.
const std::string GAMEBAR_LINE = "[HKEY_CURRENT_USER\\Software\\Microsoft\\GameBar]";

// The sentences follow the stages of an export: the runner threw, the runner ended with a non-zero
// code, the file is missing or unacceptable as a file, its bytes do not decode as text, and the
// text does not cover the key. They are compared whole, accents included.
const char* const NOT_COMPLETED = "Exportação do Registro não concluída; aplicação bloqueada.";
const char* const NOT_CONFIRMED = "Exportação do Registro não confirmada; aplicação bloqueada.";
const char* const BACKUP_NOT_CONFIRMED = "Backup do Registro não confirmado; aplicação bloqueada.";
const char* const FORMAT = "Formato do backup do Registro não confirmado.";
const char* const SCOPE = "Escopo do backup do Registro não confirmado.";

// UTF-16LE with byte-order mark of ASCII text.
std::string utf16(const std::string& ascii) {
    // The mark FF FE comes first, then each character as its byte and a zero: "A" gives FF FE 41
    // 00. Callers that need text from the middle of a file cut the mark off again with substr(2).
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// An outside digest to check against.
std::string openssl_sha256(const std::string& bytes) {
    // The buffer has room for the largest digest OpenSSL offers; size receives the real length, 32
    // bytes for SHA-256, so the result has 64 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte A7 gives index 10, "a", then index 7, "7". The bytes are
        // unsigned, so neither index can be negative.
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0x0F];
    }
    return out;
}

// The machine without its Windows identity, as the program sees a machine that is not Windows.
class NotWindows : public platform::Platform {
public:
    // Keeps only a reference, so the wrapped machine must outlive this object. Because the calls
    // are forwarded, files made through the wrapper are visible to the fixture's exists() and
    // read().
    explicit NotWindows(platform::Platform& inner) : inner_(inner) {}
    platform::Clock& clock() override { return inner_.clock(); }
    platform::Random& random() override { return inner_.random(); }
    platform::Environment& environment() override { return inner_.environment(); }
    platform::FileSystem& fs() override { return inner_.fs(); }
    platform::Registry& registry() override { return inner_.registry(); }
    platform::Processes& processes() override { return inner_.processes(); }
    platform::Mutexes& mutexes() override { return inner_.mutexes(); }

private:
    platform::Platform& inner_;
};

// Each test gets a fresh fixture, and with it a run counter at zero. The helpers fix the arguments
// that rarely vary, so a test shows only what it changes.
class RegistryBackup : public RunnerMachine {
protected:
    // With the default empty runner, export_key starts reg.exe on the simulated machine by itself.
    // The null registry means that the platform's own registry is read.
    std::optional<backup::Backup> export_game_mode(const std::string& id = ID, backup::Runner run = {}) {
        return backup::export_key(machine(), "game_mode", id, FOLDER, nullptr, std::move(run));
    }
    // The sentence of the AdjustmentError `body` raises; empty when it raises none.
    std::string refusal(const std::function<void()>& body) {
        // Only AdjustmentError is turned into text. Another exception type leaves this helper and
        // fails the test, so an unexpected error cannot pass for a refusal.
        try {
            body();
        } catch (const AdjustmentError& e) {
            return e.what();
        }
        return {};
    }
    // Looks at the entry itself, so a link or a folder under that name counts as existing too.
    bool exists(const std::string& path) { return machine().fs().stat_nofollow(path).exists; }
    // The limit is 64 MiB (67,108,864 bytes), far above the export limit tested below, so reading
    // back is not what fails.
    std::string read(const std::string& path) { return machine().fs().read_file(path, 64u << 20); }
    void write(const std::string& path, const std::string& bytes) {
        auto f = machine().fs().create_exclusive(path);
        f->write(bytes);
        f->sync();
        f->close();
    }
    // A reg.exe stand-in that writes `bytes` into the file it is given and ends with `exit_code`.
    backup::Runner writing(std::string bytes, int exit_code = 0) {
        return [this, bytes = std::move(bytes), exit_code](const std::vector<std::string>& argv, double) {
            ++runs_;
            write(argv.at(3), bytes);
            return winutil::CommandResult{exit_code, ""};
        };
    }
    backup::Runner counting() {
        // Reports success but writes no file. A test that expects an earlier refusal can then
        // check that runs_ is still 0.
        return [this](const std::vector<std::string>&, double) {
            ++runs_;
            return winutil::CommandResult{0, ""};
        };
    }
    // ASSERT_EQ returns from the enclosing function, which must therefore be void; here it ends
    // this helper, not the calling test.
    void remove_gamebar() { ASSERT_EQ(machine().registry().remove_key(Hive::hkcu, RegView::key64, GAMEBAR), RegStatus::ok); }

    // Raised by the runners from writing() and counting() only; runners written inside a test do
    // not touch it.
    int runs_ = 0;
};

TEST_F(RegistryBackup, OnlyNamesWithAScopeGetABackup) {
    const auto game_mode = backup::scope("game_mode");
    ASSERT_TRUE(game_mode.has_value());
    EXPECT_EQ(game_mode->hive, "HKEY_CURRENT_USER");
    EXPECT_EQ(game_mode->path, "Software\\Microsoft\\GameBar");
    EXPECT_EQ(game_mode->value, "AutoGameModeEnabled");
    // The lookup is exact: another case, a trailing space or a mere prefix finds nothing. An
    // unknown name is not an error, so export_key returns an empty optional instead of throwing.
    for (const std::string name : {"account_picture", "", "GAME_MODE", "game_mode ", "game"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(backup::scope(name).has_value());
        EXPECT_FALSE(backup::export_key(machine(), name, ID, FOLDER, nullptr, counting()).has_value());
    }
    EXPECT_EQ(runs_, 0);
    EXPECT_FALSE(exists(FOLDER)) << "nothing is made for a name without scope";
}

TEST_F(RegistryBackup, AScopeSourceNamesOneHiveAndAnswersOnlyItsOwnNames) {
    // The lookup supplies only path and value, and hive_source adds the hive to each answer. A
    // source therefore cannot mix hives.
    const auto source = backup::hive_source("HKEY_LOCAL_MACHINE", [](const std::string& name) {
        return name == "row" ? std::optional(std::pair<std::string, std::string>{"SOFTWARE\\Policies\\X", "Y"})
                             : std::nullopt;
    });
    const auto found = source("row");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->hive, "HKEY_LOCAL_MACHINE");
    EXPECT_EQ(found->path, "SOFTWARE\\Policies\\X");
    EXPECT_EQ(found->value, "Y");
    EXPECT_FALSE(source("other").has_value());
    // The hive is checked when the source is built, before any name is looked up. The short form,
    // a hive that is not accepted, the wrong case and an empty string all throw.
    for (const std::string hive : {"HKLM", "HKEY_USERS", "hkey_current_user", ""}) {
        EXPECT_THROW(backup::hive_source(hive, [](const std::string&) { return std::nullopt; }), InternalError) << hive;
    }
}

TEST_F(RegistryBackup, OnlyACanonicalRecordIdNamesAFile) {
    // The id becomes part of a file name, so it is refused unless canonical: upper case, missing
    // hyphens, braces, a URN prefix, one digit too few, empty, a path that climbs out of the
    // folder, and a "g" that is no hex digit.
    for (const std::string id : {"3F2B8C1E-9A4D-4E7B-8C21-5D6E7F809A1B", "3f2b8c1e9a4d4e7b8c215d6e7f809a1b",
                                 "{3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b}", "urn:uuid:3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b",
                                 "3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1", "", "..\\..\\Startup\\x",
                                 "3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1g"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(refusal([&] { export_game_mode(id, counting()); }), "Identificador do backup inválido.");
    }
    EXPECT_EQ(runs_, 0);
    EXPECT_FALSE(exists(FOLDER));
}

TEST_F(RegistryBackup, AnAbsentKeyGivesTheFileThatDeletesTheValue) {
    remove_gamebar();
    const auto made = export_game_mode(ID, counting());
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(runs_, 0) << "reg.exe has nothing to export";
    // In a .reg file "name"=- deletes the value on import. Importing this file thus restores the
    // state before the change, in which the value did not exist.
    const std::string expected = utf16(
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Microsoft\\GameBar]\r\n"
        "\"AutoGameModeEnabled\"=-\r\n");
    EXPECT_EQ(read(FILE), expected);
    EXPECT_EQ(made->file, FILE);
    EXPECT_FALSE(made->key_existed);
    // The digest covers the file's raw bytes, the byte-order mark included, not the decoded text.
    EXPECT_EQ(made->sha256, openssl_sha256(expected));
    // The comparison is on the dumped string, so the order of the fields is fixed as well. Dumping
    // FILE through Json doubles its backslashes as the output does.
    EXPECT_EQ(backup::to_json(*made).dump(),
              "{\"file\":" + Json(FILE).dump() + ",\"sha256\":\"" + made->sha256 + "\",\"key_existed\":false}");
    // Written atomically: no temporary file is left beside it.
    EXPECT_EQ(machine().fs().list(FOLDER, 10).entries.size(), 1u);
}

TEST_F(RegistryBackup, APresentKeyIsExportedBySystemRegExe) {
    // The environment never chooses the tool, elevated as the program may be.
    machine().set_environment_variable("SystemRoot", "C:\\Users\\Lucas\\Evil");
    // Windows sets this variable for a 32-bit process on a 64-bit system. Even so, the path
    // expected below stays in System32.
    machine().set_environment_variable("PROCESSOR_ARCHITEW6432", "AMD64");
    std::vector<std::string> seen;
    double timeout = 0;
    // The built-in handler is fetched before it is replaced, so the recording handler can pass the
    // call on and a real export is still written.
    const platform::sim::ToolHandler* real = platform::sim::builtin_tools().find("reg.exe");
    ASSERT_NE(real, nullptr);
    machine().add_tool("reg.exe", [&](platform::sim::SimContext& context, const platform::SpawnRequest& request) {
        // The executable is put in front of the arguments, which gives one list to compare with
        // the whole expected command.
        seen = {request.executable};
        seen.insert(seen.end(), request.arguments.begin(), request.arguments.end());
        timeout = request.timeout_seconds;
        return (*real)(context, request);
    });
    const auto made = export_game_mode();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{"C:\\Windows\\System32\\reg.exe", "export",
                                              "HKEY_CURRENT_USER\\Software\\Microsoft\\GameBar", FILE, "/y"}));
    EXPECT_EQ(timeout, 12.0);
    EXPECT_TRUE(made->key_existed);
    const std::string bytes = read(FILE);
    EXPECT_EQ(made->sha256, openssl_sha256(bytes));
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    // The whole key, the journaled value among the others.
    const std::string value_line = utf16("\"AutoGameModeEnabled\"=dword:").substr(2);
    // The searched text loses its mark first, because the mark stands only at the start of the
    // file and would not be found in the middle.
    EXPECT_NE(bytes.find(utf16(GAMEBAR_LINE + "\r\n").substr(2)), std::string::npos);
    EXPECT_NE(bytes.find(value_line), std::string::npos);
    EXPECT_NE(bytes.find(utf16("\"AllowAutoGameMode\"=dword:00000001").substr(2)), std::string::npos);
}

TEST_F(RegistryBackup, ASecondBackupWithTheSameIdIsRefusedBeforeAnythingIsRead) {
    ASSERT_TRUE(export_game_mode().has_value());
    const std::string first = read(FILE);
    // Reading the key now would fail with another sentence.
    machine().set_registry_access(Hive::hkcu, GAMEBAR, "read_denied");
    // If the existing file were not noticed first, this runner would put other bytes in its place;
    // the counter and the unchanged content show that it did not run.
    EXPECT_EQ(refusal([&] { export_game_mode(ID, writing("other")); }),
              "Backup já existe; nenhuma configuração foi alterada.");
    EXPECT_EQ(runs_, 0);
    EXPECT_EQ(read(FILE), first);
    // Whatever holds the name counts, a folder or a link too.
    machine().set_registry_access(Hive::hkcu, GAMEBAR, "");
    const std::string other_id = "00000000-0000-4000-8000-000000000000";
    machine().fs().create_directories(FOLDER + "\\" + other_id + ".reg");
    EXPECT_EQ(refusal([&] { export_game_mode(other_id, counting()); }),
              "Backup já existe; nenhuma configuração foi alterada.");
}

TEST_F(RegistryBackup, AnUnreadableScopeBlocksTheBackup) {
    // A key that cannot be read is not treated like an absent one. Taking it for absent would
    // produce a file that deletes a value which may well exist.
    machine().set_registry_access(Hive::hkcu, GAMEBAR, "read_denied");
    EXPECT_EQ(refusal([&] { export_game_mode(ID, counting()); }),
              "Não foi possível ler o escopo para backup; aplicação bloqueada.");
    EXPECT_EQ(runs_, 0);
    EXPECT_FALSE(exists(FILE));
}

// One outcome of running reg.exe and the sentence it must lead to. run takes only the command; the
// test wraps it to drop the timeout a Runner also receives.
struct RunnerCase {
    const char* what;
    std::function<winutil::CommandResult(const std::vector<std::string>&)> run;
    std::string sentence;  // empty: accepted
};

TEST_F(RegistryBackup, OnlyAConfirmedExportOfTheRightKeyCounts) {
    const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
    // Like the fixture's writing(), but with the one-argument form of RunnerCase::run and without
    // counting.
    const auto writes = [this](std::string bytes, int code = 0) {
        return [this, bytes, code](const std::vector<std::string>& argv) {
            write(argv.at(3), bytes);
            return winutil::CommandResult{code, ""};
        };
    };
    // The cases follow the order of the checks: runner, exit code, file, decoding, content. One
    // extra "x" makes the even UTF-16 length odd. The bytes 00 D8 are U+D800, half of a surrogate
    // pair; the length 2 is given because the text starts with a zero byte. The key must stand on
    // its own line, compared without regard to case.
    const std::vector<RunnerCase> cases = {
        {"not started",
         [](const std::vector<std::string>& argv) -> winutil::CommandResult {
             throw FsError(FsErrc::not_found, argv[0], "program not found");
         },
         NOT_COMPLETED},
        {"timed out",
         [](const std::vector<std::string>& argv) -> winutil::CommandResult {
             throw winutil::CommandTimeout(argv[0], 12, 9000);
         },
         NOT_COMPLETED},
        {"helper could not be recorded",
         [](const std::vector<std::string>&) -> winutil::CommandResult {
             // The runner's own AdjustmentError is replaced too: the caller sees the general
             // sentence, not this one.
             throw AdjustmentError("Registro de auxiliar indisponível.");
         },
         NOT_COMPLETED},
        {"non-zero exit", writes(utf16(header + GAMEBAR_LINE + "\r\n\r\n"), 1), NOT_CONFIRMED},
        {"exit 0 without a file", [](const std::vector<std::string>&) { return winutil::CommandResult{0, ""}; },
         BACKUP_NOT_CONFIRMED},
        {"odd length", writes(utf16(header + GAMEBAR_LINE + "\r\n") + "x"), FORMAT},
        {"unpaired surrogate", writes(utf16(header + GAMEBAR_LINE + "\r\n") + std::string("\x00\xD8", 2)), FORMAT},
        {"another format", writes(utf16("REGEDIT4\r\n\r\n" + GAMEBAR_LINE + "\r\n")), SCOPE},
        {"UTF-8 instead of UTF-16", writes(header + GAMEBAR_LINE + "\r\n\r\n"), SCOPE},
        {"another key", writes(utf16(header + "[HKEY_CURRENT_USER\\Software\\Microsoft\\GameBarX]\r\n\r\n")), SCOPE},
        {"only a subkey", writes(utf16(header + "[HKEY_CURRENT_USER\\Software\\Microsoft\\GameBar\\Sub]\r\n\r\n")),
         SCOPE},
        {"the key line inside a value",
         writes(utf16(header + "[HKEY_CURRENT_USER\\Other]\r\n\"x\"=\"" + GAMEBAR_LINE + "\"\r\n\r\n")), SCOPE},
        {"the key in another case", writes(utf16(header + "[hkey_current_user\\SOFTWARE\\microsoft\\gamebar]\r\n\r\n")),
         ""},
        {"big-endian with its mark", writes([&] {
             std::string le = utf16(header + GAMEBAR_LINE + "\r\n");
             // Swapping each pair turns the mark FF FE into FE FF and every character with it. The
             // length is even, so i + 1 stays in range.
             for (std::size_t i = 0; i < le.size(); i += 2) std::swap(le[i], le[i + 1]);
             return le;
         }()),
         ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char id[37];
        // The prefix has 24 characters and the padded number 12, which makes 36 plus the
        // terminating zero. Each case gets its own id, so a file left by an earlier case cannot
        // cause the "already exists" refusal.
        std::snprintf(id, sizeof(id), "00000000-0000-4000-8000-%012d", ++n);
        const auto run = [&](const std::vector<std::string>& argv, double) { return c.run(argv); };
        if (c.sentence.empty()) {
            const auto made = export_game_mode(id, run);
            ASSERT_TRUE(made.has_value());
            EXPECT_EQ(made->sha256, openssl_sha256(read(made->file)));
        } else {
            EXPECT_EQ(refusal([&] { export_game_mode(id, run); }), c.sentence);
        }
    }
}

TEST_F(RegistryBackup, TheSimulatedToolsFailuresBlockTheBackup) {
    arm("time_out", "reg.exe");
    EXPECT_EQ(refusal([&] { export_game_mode(); }), NOT_COMPLETED);
    platform::sim::Fault refused;
    refused.kind = "fail_write";
    const std::string other_id = "00000000-0000-4000-8000-000000000001";
    // The fault is tied to one file, so the simulated reg.exe does start and fails while writing.
    // The result is the sentence that a non-zero exit gets above.
    refused.target = "file:" + FOLDER + "\\" + other_id + ".reg";
    machine().arm_fault(refused);
    EXPECT_EQ(refusal([&] { export_game_mode(other_id); }), NOT_CONFIRMED);
    // An empty list shows that both faults were really used, so the refusals came from them.
    EXPECT_TRUE(machine().armed_faults().empty());
}

TEST_F(RegistryBackup, AnExportLargerThanEightMebibytesIsRefused) {
    const std::string start = utf16("Windows Registry Editor Version 5.00\r\n\r\n" + GAMEBAR_LINE + "\r\n");
    const auto padded = [&](std::size_t size) {
        // Pads with UTF-16 spaces, the bytes 20 00, two at a time. The start has an even length,
        // so an even size is reached exactly.
        std::string bytes = start;
        while (bytes.size() < size) bytes += std::string(" \0", 2);
        return bytes;
    };
    const auto made = export_game_mode("00000000-0000-4000-8000-000000000001", writing(padded(backup::MAX_BYTES)));
    ASSERT_TRUE(made.has_value()) << "exactly the limit is accepted";
    EXPECT_EQ(refusal([&] {
                  // Two bytes over, not one: the length stays even, so the size is the reason for
                  // refusal and not the odd-length check.
                  export_game_mode("00000000-0000-4000-8000-000000000002", writing(padded(backup::MAX_BYTES + 2)));
              }),
              BACKUP_NOT_CONFIRMED);
}

TEST_F(RegistryBackup, NoLinkIsFollowedOnTheWayToTheFile) {
    // A junction in the folder chain: nothing is read or run.
    machine().fs().create_directories(DATA);
    machine().set_reparse_point(DATA, "junction");
    // Only the fact of a refusal is checked here, not its sentence.
    EXPECT_NE(refusal([&] { export_game_mode(ID, counting()); }), "");
    EXPECT_EQ(runs_, 0);
    EXPECT_FALSE(exists(FILE));
    // The folder is made ordinary again, so that the link at the file's place is the only thing
    // left to refuse.
    machine().set_reparse_point(DATA, "");
    // The file that reg.exe leaves is a link.
    const backup::Runner linking = [this](const std::vector<std::string>& argv, double) {
        // symlink() works on the host's disk, so both simulated paths are translated first. The
        // link leads to a complete, valid export; its content gives no reason to refuse it.
        const std::string target = machine().host_path(DATA + "\\elsewhere.reg");
        write(DATA + "\\elsewhere.reg", utf16("Windows Registry Editor Version 5.00\r\n\r\n" + GAMEBAR_LINE + "\r\n"));
        EXPECT_EQ(::symlink(target.c_str(), machine().host_path(argv.at(3)).c_str()), 0);
        return winutil::CommandResult{0, ""};
    };
    EXPECT_EQ(refusal([&] { export_game_mode(ID, linking); }), BACKUP_NOT_CONFIRMED);
}

TEST_F(RegistryBackup, AFailedDeletionFileWriteIsNoBackup) {
    remove_gamebar();
    platform::sim::Fault refused;
    refused.kind = "fail_write";
    // The star extends the fault to names that begin with FILE, which covers a temporary file
    // written beside it before the rename.
    refused.target = "file:" + FILE + "*";
    machine().arm_fault(refused);
    EXPECT_EQ(refusal([&] { export_game_mode(ID, counting()); }), BACKUP_NOT_CONFIRMED);
    EXPECT_FALSE(exists(FILE));
}

TEST_F(RegistryBackup, OnlyWindowsHasThePlatformRegistryToBackUp) {
    NotWindows other(machine());
    EXPECT_EQ(refusal([&] { backup::export_key(other, "game_mode", ID, FOLDER, nullptr, counting()); }),
              "Backup do Registro disponível somente no Windows.");
    // The refusal comes before the folder is created.
    EXPECT_FALSE(exists(FOLDER));
    // A registry given by the caller is used wherever the program runs.
    remove_gamebar();
    // The fifth argument is what lifts the refusal. The key is absent, so the deletion file is
    // written and no reg.exe is needed.
    const auto made = backup::export_key(other, "game_mode", ID, FOLDER, &machine().registry(), counting());
    ASSERT_TRUE(made.has_value());
    EXPECT_FALSE(made->key_existed);
}

}  // namespace
}  // namespace velqora::testing
