// The settings adapter on Roblox's fast-flag file: an absent file read as "{}" and created only
// after the journal holds that state, the ClientSettings folder made at apply, flags added and
// removed again, a created file deleted when nothing is left in it, the record that follows its
// own version folder, the row of a journal that fails validation, and a record whose version
// folder a Roblox update replaced: closed key by key as missing, while a folder that refuses
// access or the path guard keeps it pending. An absent file is only proposed and created where
// this program may add it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "settings_files.hpp"
#include "sim_test_support.hpp"
#include "velqora/base/base64.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"

namespace velqora::services::game_ini_options {
namespace {

namespace fsys = std::filesystem;
using platform::sim::Fault;
using settings_files::refusal;

// The journal lies under ProgramData, apart from the Roblox folders, so it survives when a test
// removes or renames those.
constexpr const char* DATA = "C:\\ProgramData\\Velqora";
constexpr const char* JOURNAL = "C:\\ProgramData\\Velqora\\robloxflags_options.json";
constexpr const char* VERSIONS = "C:\\Users\\Lucas\\AppData\\Local\\Roblox\\Versions";
constexpr const char* VERSION = "C:\\Users\\Lucas\\AppData\\Local\\Roblox\\Versions\\version-a1b2c3d4e5f6";
constexpr const char* INVALID = "Backup Roblox · gráficos avançados inválido; preserve os registros.";
constexpr const char* MISSING = "Opção ausente: registro encerrado sem recriar a chave. Backup original preservado.";

const Json MEDIUM = {{"ram_total", 17179869184ull}, {"cpu_physical", 6}, {"cpu_logical", 12}, {"gpus", {"NVIDIA GeForce GTX 1660"}}};

// Both helpers default to the installed version; tests about updates pass the folder of the newer
// one.
std::string settings(const std::string& version = VERSION) { return version + "\\ClientSettings"; }
std::string flag_file(const std::string& version = VERSION) { return settings(version) + "\\ClientAppSettings.json"; }

// The exact bytes of a file that apply creates for MEDIUM: two-space indentation, values stored as
// strings, and a final newline. A change to the order of the flags or to the formatting breaks the
// comparison.
const std::string SIX =
    "{\n  \"DFFlagTextureQualityOverrideEnabled\": \"true\",\n  \"DFIntTextureQualityOverride\": \"1\",\n"
    "  \"FIntDebugForceMSAASamples\": \"1\",\n  \"DFIntDebugFRMQualityLevelOverride\": \"2\",\n"
    "  \"FIntFRMMinGrassDistance\": \"0\",\n  \"FIntFRMMaxGrassDistance\": \"0\"\n}\n";

// Simulates one installed Roblox version whose ClientSettings folder does not exist yet. Tests act
// on the journal and on files, and build a new adapter wherever the behaviour after a restart
// matters.
class RobloxFlagFile : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        fsys::create_directories(sim_->host_path(DATA));
        put(std::string(VERSION) + "\\RobloxPlayerBeta.exe", "MZ");
    }
    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    // Gives an empty string for an absent file, so journal() fails to parse when no journal was
    // written.
    std::string read(const std::string& path) {
        std::ifstream in(sim_->host_path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool exists(const std::string& path) { return fsys::exists(sim_->host_path(path)); }
    Json journal() { return Json::parse(read(JOURNAL)); }
    // Roblox updates itself into `to` when the program reaches `checkpoint`.
    void update_at(const std::string& checkpoint, const std::string& from, const std::string& to) {
        // The old folder disappears with its contents and the new one arrives without
        // ClientSettings; the tests on updates check both.
        sim_->arm_fault(Fault{"update_at", checkpoint, "", Json{{"folder", from}, {"new_folder", to}}, 1, ""});
    }
    // Replaces the simulated access entry of one folder. The entry stays until it is erased, so a
    // test that tries several has to clean up between them.
    void access(const std::string& folder, const Json& entry) {
        sim_->update_state([&](Json& state) {
            state["file_access"][folder] = entry;
            return true;
        });
    }

    // Each call destroys the previous adapter and builds another, as if the program had been
    // started again: what is known afterwards comes from disk. A reference taken from an earlier
    // call is dangling after the next one and must not be used.
    GameIniOptions& adapter() {
        AdapterOptions o;
        o.game = "robloxflags";
        o.journal = JOURNAL;
        // Reads running_ each time the adapter asks, not once at construction.
        o.running = [this] { return running_; };
        adapter_ = std::make_unique<GameIniOptions>(*sim_, std::move(o));
        return *adapter_;
    }
    // The ids of the proposed rows, which the tests pass back to apply to accept the whole
    // proposal.
    static Json keys_of(const Json& result) {
        Json keys = Json::array();
        for (const auto& r : result.at("rows")) keys.push_back(r.at("id"));
        return keys;
    }
    // Every proposed flag of the file's version folder applied.
    Json applied(const std::string& version = VERSION) {
        // Goes through select, analyze and apply on one adapter, because apply needs the id of the
        // analysis that this same adapter made.
        auto& a = adapter();
        a.select(flag_file(version));
        const Json result = a.analyze(MEDIUM);
        return a.apply(result.at("id"), keys_of(result), true);
    }

    // The adapter is declared after the machine it works on, so it is destroyed first.
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<GameIniOptions> adapter_;
    bool running_ = false;
};

TEST_F(RobloxFlagFile, AnAbsentFileIsCreatedAtApplyAndDeletedWhenRestored) {
    auto& a = adapter();
    // A path is valid before its file exists, as long as it lies in a version folder.
    EXPECT_EQ(a.validate(flag_file()), flag_file());
    a.select(flag_file());
    const Json result = a.analyze(MEDIUM);
    // An absent file is hashed as if it held an empty object. file_existed is kept beside the hash
    // because the hash cannot tell the two situations apart.
    EXPECT_EQ(a.offer->hash, digest("{}"));
    EXPECT_FALSE(a.offer->file_existed);
    EXPECT_EQ(keys_of(result).size(), 6u);
    EXPECT_EQ(result.at("memory_note"), "Controles avançados opcionais; confira cada escolha.");
    EXPECT_EQ(result.at("checked")[0].at("before"), "Padrão do Roblox · sem substituição local");
    EXPECT_EQ(result.at("checked")[0].at("optional"), true);
    // The analysis leaves the disk alone; even the folder waits for apply.
    EXPECT_FALSE(exists(settings()));
    a.apply(result.at("id"), keys_of(result), true);
    EXPECT_EQ(read(flag_file()), SIX);
    const Json record = journal();
    EXPECT_EQ(record.at("original"), base64::encode("{}"));
    EXPECT_EQ(record.at("original_file_existed"), false);
    EXPECT_EQ(record.at("file"), flag_file());

    const Json rows = adapter().restore();
    // A restore without conflict gives one row for the whole file, unlike the closing of a lost
    // version folder, which gives one row per flag.
    EXPECT_EQ(rows, Json::array({Json{{"title", "Roblox · gráficos avançados"}, {"status", "done"},
                                      {"message", "Opções sem conflito restauradas."}}}));
    EXPECT_FALSE(exists(flag_file()));
    EXPECT_TRUE(exists(settings()));  // the folder it made stays
    EXPECT_EQ(journal().at("state"), "restored");
}

TEST_F(RobloxFlagFile, StoredFormsStayAndTheOriginalBytesComeBack) {
    // Mixes stored forms on purpose: a byte-order mark, a plain number, a capitalised text and a
    // number with a decimal point, along with a key that the adapter does not handle.
    const std::string original =
        "\xEF\xBB\xBF{ \"DFIntTextureQualityOverride\": 2, \"DFFlagTextureQualityOverrideEnabled\": \"False\",\n"
        "  \"FIntDebugForceMSAASamples\": 1.0, \"Other\": \"kept\" }";
    put(flag_file(), original);
    auto& a = adapter();
    a.select(flag_file());
    const Json result = a.analyze(Json{{"ram_total", 8589934592ull}, {"cpu_physical", 4}, {"cpu_logical", 8},
                                       {"gpus", {"Intel UHD Graphics 620"}}});
    // The stored 1.0 needs no change, so the option is listed as skipped and stays out of the
    // changes.
    EXPECT_EQ(result.at("skipped"), Json::array({"Antisserrilhamento MSAA"}));
    EXPECT_FALSE(a.offer->changes.contains("FIntDebugForceMSAASamples"));
    a.apply(result.at("id"), keys_of(result), true);
    const Json written = Json::parse(read(flag_file()));
    // Each new value takes the form of the old one: the number 2 becomes the number 0, and False
    // becomes True with its capital letter, not the lower-case text used in a created file.
    EXPECT_EQ(written.at("DFIntTextureQualityOverride"), 0);
    EXPECT_EQ(written.at("DFFlagTextureQualityOverrideEnabled"), "True");
    EXPECT_EQ(written.at("FIntDebugForceMSAASamples"), 1.0);
    EXPECT_EQ(written.at("Other"), "kept");
    EXPECT_EQ(read(flag_file()).substr(0, 1), "{");  // no mark
    adapter().restore();
    // The byte-order mark and the spacing were lost when the flags were written, so they can only
    // come back from the saved bytes, not from editing the values back.
    EXPECT_EQ(read(flag_file()), original);
}

TEST_F(RobloxFlagFile, ApplyRefusesAPairSplitAnObjectTooLargeAndAChangedExistence) {
    // The grass pair without its other half.
    {
        auto& a = adapter();
        a.select(flag_file());
        const Json result = a.analyze(MEDIUM);
        // Half of a pair is refused for the grass distances and also for texture quality without
        // its switch.
        EXPECT_EQ(refusal([&] { a.apply(result.at("id"), Json::array({"FIntFRMMinGrassDistance"}), true); }),
                  "Escolha as duas opções de texturas/grama juntas ou preserve ambas.");
        EXPECT_EQ(refusal([&] { a.apply(result.at("id"), Json::array({"DFIntTextureQualityOverride"}), true); }),
                  "Escolha as duas opções de texturas/grama juntas ou preserve ambas.");
        // This file has the same digest as an absent one, so the hash would still agree. Existence
        // is compared separately, and the apply stops before a journal is made.
        put(flag_file(), "{}");
        EXPECT_EQ(refusal([&] { a.apply(result.at("id"), keys_of(result), true); }),
                  "A existência do ClientAppSettings.json mudou. Analise novamente.");
        EXPECT_FALSE(exists(JOURNAL));
    }
    // The switch held false: quality alone is refused.
    put(flag_file(), R"({"DFFlagTextureQualityOverrideEnabled": false, "FIntFRMMinGrassDistance": 0, "FIntFRMMaxGrassDistance": 0})");
    {
        // The switch is present with the value false here, not absent as above, and the refusal
        // has its own sentence.
        auto& a = adapter();
        const Json result = a.analyze(MEDIUM);
        EXPECT_EQ(refusal([&] { a.apply(result.at("id"), Json::array({"DFIntTextureQualityOverride"}), true); }),
                  "Ative o controle manual junto com a qualidade das texturas.");
    }
    // 128 keys and none of the flags: proposed, but the result would have too many.
    std::string many = "{";
    // The comma goes before every key but the first, which leaves valid JSON.
    for (int i = 0; i < 128; ++i) many += (i ? ", \"K" : "\"K") + std::to_string(i) + "\": 1";
    put(flag_file(), many + "}");
    auto& a = adapter();
    const Json result = a.analyze(MEDIUM);
    // The limit applies to the result as well: 128 keys are read and six flags proposed, but the
    // resulting 134 keys are refused, with no journal and the file unchanged.
    EXPECT_EQ(keys_of(result).size(), 6u);
    EXPECT_EQ(refusal([&] { a.apply(result.at("id"), keys_of(result), true); }), "JSON Roblox não reconhecido; preservado.");
    EXPECT_FALSE(exists(JOURNAL));
    EXPECT_EQ(read(flag_file()), many + "}");
}

TEST_F(RobloxFlagFile, ThePixelatedPresetIsRobloxsAndMarksItsRows) {
    auto& a = adapter();
    a.select(flag_file());
    const Json result = a.analyze(MEDIUM, nullptr, false, true);
    EXPECT_EQ(keys_of(result).size(), 10u);
    // Rows of the preset are marked as the user's explicit choice.
    for (const auto& r : result.at("rows")) EXPECT_EQ(r.value("explicit_selected", false), true) << r.at("id");
    // The preset must be a JSON boolean; the text true is refused and not converted.
    EXPECT_EQ(refusal([&] { a.analyze(MEDIUM, nullptr, false, "true"); }), "Preset visual Roblox inválido.");
    AdapterOptions o;
    o.game = "sims4";
    o.journal = std::string(DATA) + "\\sims4_options.json";
    // Another game on the same kind of adapter, with a journal of its own, refuses the preset.
    GameIniOptions sims(*sim_, std::move(o));
    EXPECT_EQ(refusal([&] { sims.analyze(MEDIUM, nullptr, false, true); }), "Preset visual disponível somente para Roblox.");
}

TEST_F(RobloxFlagFile, TheRecordFollowsItsOwnVersionFolder) {
    applied();
    const std::string newer = std::string(VERSIONS) + "\\version-ffee00112233";
    put(newer + "\\RobloxPlayerBeta.exe", "MZ");
    // Selecting another version is refused while the record is pending; a location pointing
    // there (an update's analysis) still reads the record, which names its own folder.
    auto& a = adapter();
    EXPECT_EQ(refusal([&] { a.select(flag_file(newer)); }), "Restaure os registros anteriores antes de trocar o arquivo.");
    // Sets the location directly, since select has just refused it.
    a.file = flag_file(newer);
    EXPECT_EQ(a.pending().size(), 1u);
    // Analysis stops while the record belongs to another folder, because an apply there would need
    // the journal that still holds the older backup.
    EXPECT_EQ(refusal([&] { a.analyze(MEDIUM); }),
              "Este backup pertence à versão anterior do Roblox. Restaure o registro original antes de otimizar outra "
              "instalação; o backup foi preservado.");
    // The restore goes by the folder named in the record and not by the current location: the file
    // under the old version is deleted although the adapter points to the newer one.
    EXPECT_EQ(a.restore().at(0).at("status"), "done");
    EXPECT_FALSE(exists(flag_file()));
}

TEST_F(RobloxFlagFile, AJournalThatFailsValidationIsItsOwnRow) {
    applied();
    const Json good = journal();
    Json record = good;
    // Has the length of a digest but does not match the recorded content, so the record still
    // parses and fails on its consistency.
    record["after_hash"] = std::string(64, '0');
    put(JOURNAL, record.dump(2));
    auto& a = adapter();
    // A record that cannot be trusted is still listed, with a state of its own, so that it is
    // neither hidden nor taken for an empty journal.
    EXPECT_EQ(a.pending(), Json::array({Json{{"id", "robloxflags-invalid"},
                                             {"name", "robloxflags_options"},
                                             {"title", "Roblox · backup preservado para revisão"},
                                             {"state", "invalid"}}}));
    EXPECT_EQ(refusal([&] { a.read(); }), INVALID);
    // An invalid record blocks a change of file just as a pending one does. restore reports the
    // sentence in a row, where read throws it.
    EXPECT_EQ(refusal([&] { a.select(flag_file()); }), "Restaure os registros anteriores antes de trocar o arquivo.");
    EXPECT_EQ(a.restore().at(0).at("message"), INVALID);
    // A record naming a file outside a Roblox version folder is refused the same way.
    record = good;
    // Starts again from the valid record, so the path is the one thing wrong: the file name is
    // right but its folder is not a Roblox version.
    record["file"] = "C:\\Games\\ClientAppSettings.json";
    put(JOURNAL, record.dump(2));
    EXPECT_EQ(refusal([&] { adapter().read(); }), INVALID);
}

TEST_F(RobloxFlagFile, AReplacedVersionFolderClosesTheRecordWithoutRecreatingAnything) {
    const std::string newer = std::string(VERSIONS) + "\\version-ffee00112233";
    // Roblox updates itself as soon as the flags were written: their folder goes with the old version.
    update_at("game_ini.before_applied", VERSION, newer);
    applied();
    // The record as the apply left it, kept for comparison with the archive.
    const Json before = journal();
    EXPECT_FALSE(exists(VERSION));
    EXPECT_FALSE(exists(settings(newer)));
    const Json rows = adapter().restore();
    // One row per recorded flag, since each key is closed as missing by itself.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], Json({{"title", "Roblox · gráficos avançados · Ativar controle manual de texturas"},
                             {"status", "done"},
                             {"message", MISSING}}));
    const Json after = journal();
    EXPECT_EQ(after.at("state"), "restored");
    // The closed record names the six lost keys, and neither the old folder nor the new one
    // receives a file.
    EXPECT_EQ(after.at("missing_keys").size(), 6u);
    EXPECT_FALSE(exists(VERSION));
    EXPECT_FALSE(exists(settings(newer)));
    // The archive name comes from the digest of the original as stored, that is, of its base64
    // text and not of the decoded bytes. Two records with the same original therefore share one
    // name.
    const std::string archive = std::string(DATA) + "\\robloxflags_options.missing-" +
                                digest(before.at("original").get<std::string>()) + ".json";
    EXPECT_EQ(Json::parse(read(archive)), before);
    EXPECT_TRUE(adapter().pending().empty());
    // The newer version can be chosen and analysed now; a later closure keeps the first archive.
    auto& a = adapter();
    a.select(flag_file(newer));
    EXPECT_EQ(keys_of(a.analyze(MEDIUM)).size(), 6u);
    // A marker in place of the archive. The second apply again starts from an absent file, so its
    // closure arrives at this same name and must leave the marker alone.
    put(archive, "{\"kept\": true}");
    update_at("game_ini.before_applied", newer, std::string(VERSIONS) + "\\version-0a0b0c0d0e0f");
    applied(newer);
    EXPECT_EQ(adapter().restore().size(), 6u);
    EXPECT_EQ(read(archive), "{\"kept\": true}");
}

TEST_F(RobloxFlagFile, AnUpdateDuringTheApplyIsRefusedAndTheRecordClosesLater) {
    const std::string newer = std::string(VERSIONS) + "\\version-ffee00112233";
    // The journal holds the original; then the update takes the folder the file was to be made in.
    update_at("game_ini.prepared", VERSION, newer);
    // The update comes between the journal and the file, so no flag has been written when the
    // apply fails.
    auto& a = adapter();
    a.select(flag_file());
    const Json result = a.analyze(MEDIUM);
    EXPECT_EQ(refusal([&] { a.apply(result.at("id"), keys_of(result), true); }),
              "A versão do Roblox mudou. Original preservado em Restauração.");
    // The journal stays at prepared, and that is enough for the later restore: it closes the six
    // flags as missing and creates no folder.
    EXPECT_EQ(journal().at("state"), "prepared");
    EXPECT_FALSE(exists(settings(newer)));
    const Json rows = adapter().restore();
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].at("message"), MISSING);
    EXPECT_FALSE(exists(VERSION));
    EXPECT_FALSE(exists(settings(newer)));
    EXPECT_TRUE(adapter().pending().empty());
}

TEST_F(RobloxFlagFile, AnAbsentFileIsOfferedOnlyWhereItsFolderTakesANewFile) {
    // The well-known Windows identifiers for Administrators as owner, and for the system account
    // and Administrators as writers.
    const Json closed{{"owner", "S-1-5-32-544"}, {"writers", {"S-1-5-18", "S-1-5-32-544"}}};
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool creatable;
    };
    // Ownership alone is not enough: the player's own folder without a write entry is refused,
    // while one owned by the system but open to Users is accepted without elevation. An unreadable
    // list counts as not writable. When ClientSettings already exists, its own entry decides, even
    // inside an open version folder; when it does not, the version folder is judged.
    const std::vector<Case> cases = {
        {"the player's own folder", [] {}, true},
        {"a version folder for administrators, not elevated", [&] {
             access(VERSION, closed);
             sim_->set_elevated(false);
         }, false},
        {"a version folder for administrators, elevated", [&] { access(VERSION, closed); }, true},
        {"a version folder owned by the player who may not write", [&] {
             access(VERSION, Json{{"owner", "S-1-5-21-3623811015-3361044348-30300820-1001"}, {"writers", {"S-1-5-18"}}});
         }, false},
        {"a version folder open to every user", [&] {
             access(VERSION, Json{{"owner", "S-1-5-18"}, {"writers", {"S-1-5-32-545"}}});
             sim_->set_elevated(false);
         }, true},
        {"an access list that cannot be read", [&] { access(VERSION, Json{{"unreadable", true}}); }, false},
        {"a closed ClientSettings in an open version folder", [&] {
             fsys::create_directories(sim_->host_path(settings()));
             access(settings(), closed);
             sim_->set_elevated(false);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto& a = adapter();
        a.select(flag_file());
        const Json result = a.analyze(MEDIUM);
        EXPECT_EQ(result.at("file_writable"), c.creatable);
        // A location that takes no file has no rows to apply, but its options still appear under
        // checked with the reason.
        EXPECT_EQ(result.at("rows").empty(), !c.creatable);
        if (!c.creatable) {
            EXPECT_EQ(result.at("checked")[0].at("blocked_reason"),
                      "Arquivo somente leitura. Nenhuma permissão foi alterada; confira a instalação do jogo.");
            EXPECT_EQ(result.at("checked")[0].at("available"), false);
        }
        // The cases share one machine, so access entries, elevation and the ClientSettings folder
        // go back to the start before the next one.
        sim_->update_state([](Json& state) {
            state.erase("file_access");
            return true;
        });
        sim_->set_elevated(true);
        fsys::remove_all(sim_->host_path(settings()));
    }
    // A folder closed between the analysis and the apply: refused before the journal.
    auto& a = adapter();
    a.select(flag_file());
    const Json result = a.analyze(MEDIUM);
    // The analysis found the folder writable, so the refusal shows that apply checks access again.
    // It does so before the journal, which leaves no record to restore.
    access(VERSION, closed);
    sim_->set_elevated(false);
    EXPECT_EQ(refusal([&] { a.apply(result.at("id"), keys_of(result), true); }),
              "A pasta da instalação Roblox não permite criar ClientAppSettings.json.");
    EXPECT_FALSE(exists(JOURNAL));
    EXPECT_FALSE(exists(settings()));
}

TEST_F(RobloxFlagFile, AVersionFolderThatRefusesKeepsTheRecordPending) {
    applied();
    // The raw text of the journal, so that a failed restore may not change even its formatting.
    const std::string before = read(JOURNAL);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    // None of these proves that an update removed the version. Access may be refused for a while,
    // a junction may lead elsewhere, and when the whole Local folder is gone the missing version
    // says nothing about Roblox. Closing the record here would give up a backup that is still
    // needed.
    const std::vector<Case> cases = {
        {"access denied", [&] { sim_->arm_fault(Fault{"fail_read", "file:" + flag_file(), "", nullptr, 1, "access_denied"}); },
         [&] { sim_->clear_faults(); }},
        {"a redirected version folder", [&] { sim_->set_reparse_point(VERSION, "junction"); },
         [&] { sim_->set_reparse_point(VERSION, ""); }},
        {"the local data folder itself is gone",
         [&] { fsys::rename(sim_->host_path("C:\\Users\\Lucas\\AppData\\Local"), sim_->host_path("C:\\Users\\Lucas\\AppData\\Away")); },
         [&] { fsys::rename(sim_->host_path("C:\\Users\\Lucas\\AppData\\Away"), sim_->host_path("C:\\Users\\Lucas\\AppData\\Local")); }},
    };
    for (const auto& c : cases) {
        c.arrange();
        const Json rows = adapter().restore();
        // One failed row for the whole record, not six rows closed as missing.
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0].at("status"), "failed") << c.what;
        EXPECT_EQ(read(JOURNAL), before) << c.what;
        c.undo();
        EXPECT_EQ(adapter().pending().size(), 1u) << c.what;
    }
    // With the obstacles gone the same record restores normally, so the failed attempts did not
    // use it up.
    EXPECT_EQ(adapter().restore().at(0).at("status"), "done");
}

}  // namespace
}  // namespace velqora::services::game_ini_options
