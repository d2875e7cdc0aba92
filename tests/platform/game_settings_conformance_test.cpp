// What a game's settings adapter relies on from the machine's files: a read-only file is neither
// replaced nor removed, and says so by its attribute; the atomic write replaces an existing file
// whole, leaving nothing beside it; and the INI adapter's apply and restoration round trip on a
// real file, a file turned read-only on the way refusing the write with the original kept.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conformance.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;
using services::game_ini_options::AdapterOptions;
using services::game_ini_options::GameIniOptions;

// A comment, CRLF line ends and a last line without one: the bytes must come back exactly.
const std::string ORIGINAL =
    "; kept as it is\r\n[/Script/DeadByDaylight.DBDGameUserSettings]\r\nbUseVSync=True\r\nFrameRateLimit=144.000000\r\n"
    "[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\nsg.EffectsQuality=3\r\nsg.FoliageQuality=2";

class GameSettingsFiles : public Conformance {
protected:
    void TearDown() override {
        // A read-only file left behind would keep the scratch folder from going.
        for (const auto& file : read_only_) {
            if (fs().stat_nofollow(file).exists) fs().set_attributes(file, ATTR_NORMAL);
        }
        Conformance::TearDown();
    }
    void make_read_only(const std::string& file) {
        fs().set_attributes(file, ATTR_READONLY);
        read_only_.push_back(file);
    }
    bool read_only(const std::string& file) { return (fs().stat_nofollow(file).attributes & ATTR_READONLY) != 0; }
    std::vector<std::string> names_in(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs().list(folder, 100).entries) names.push_back(entry.name);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string error_of(const std::function<void()>& body) {
        try {
            body();
        } catch (const UserError& e) {
            return e.what();
        } catch (const FsError& e) {
            return std::string("FsError ") + fs_errc_name(e.code());
        }
        return "<no error>";
    }

    std::vector<std::string> read_only_;
};

TEST_F(GameSettingsFiles, AReadOnlyFileIsNeitherReplacedNorRemoved) {
    const std::string file = at("GameUserSettings.ini");
    const std::string temp = at("GameUserSettings.ini.new.tmp");
    write_file(file, ORIGINAL);
    make_read_only(file);
    EXPECT_TRUE(read_only(file));

    write_file(temp, "replacement");
    EXPECT_EQ(fs_error_of([&] { fs().replace(temp, file); }), FsErrc::access_denied);
    EXPECT_EQ(fs().read_file(file, 4096), ORIGINAL);
    EXPECT_TRUE(read_only(file)) << "the refused replace changed the attribute";
    EXPECT_EQ(fs().read_file(temp, 4096), "replacement") << "the new file stays where it was";
    fs().remove_nofollow(temp);

    // The atomic write over it is refused the same way and takes its temporary file away.
    EXPECT_EQ(fs_error_of([&] { storage::atomic_write_bytes(machine(), file, "replacement"); }), FsErrc::access_denied);
    EXPECT_EQ(fs().read_file(file, 4096), ORIGINAL);
    EXPECT_EQ(names_in(scratch_), std::vector<std::string>{"GameUserSettings.ini"});
    EXPECT_EQ(fs_error_of([&] { fs().remove_nofollow(file); }), FsErrc::access_denied);
    EXPECT_EQ(fs().read_file(file, 4096), ORIGINAL);

    // Cleared, the same write goes through.
    fs().set_attributes(file, ATTR_NORMAL);
    storage::atomic_write_bytes(machine(), file, "replacement");
    EXPECT_EQ(fs().read_file(file, 4096), "replacement");
}

TEST_F(GameSettingsFiles, TheAtomicWriteReplacesAnExistingFileWhole) {
    const std::string file = at("GameUserSettings.ini");
    const std::string longer = ORIGINAL + "\r\n" + std::string(8192, ';');
    write_file(file, longer);
    const FileStat before = fs().stat_nofollow(file);

    storage::atomic_write_bytes(machine(), file, ORIGINAL);
    EXPECT_EQ(fs().read_file(file, 65536), ORIGINAL) << "nothing of the longer file is left";
    const FileStat after = fs().stat_nofollow(file);
    EXPECT_EQ(after.size, ORIGINAL.size());
    EXPECT_NE(after.file_id, before.file_id) << "a new file took the old one's place; it was not rewritten in place";
    EXPECT_EQ(names_in(scratch_), std::vector<std::string>{"GameUserSettings.ini"}) << "no temporary file is left";

    // The same bytes again, and an empty file: each write is whole.
    storage::atomic_write_bytes(machine(), file, ORIGINAL);
    EXPECT_EQ(fs().read_file(file, 65536), ORIGINAL);
    storage::atomic_write_bytes(machine(), file, "");
    EXPECT_EQ(fs().read_file(file, 65536), "");
    EXPECT_EQ(names_in(scratch_), std::vector<std::string>{"GameUserSettings.ini"});
}

TEST_F(GameSettingsFiles, TheIniAdapterAppliesAndRestoresARealFileAndLeavesAReadOnlyOneAlone) {
    const std::string folder = path::join(scratch_, "DeadByDaylight\\Saved\\Config\\WindowsClient");
    const std::string file = path::join(folder, "GameUserSettings.ini");
    const std::string data = path::join(scratch_, "Velqora");
    fs().create_directories(folder);
    fs().create_directories(data);
    write_file(file, ORIGINAL);
    const auto adapter = [&] {
        AdapterOptions o;
        o.game = "dbd";
        o.journal = path::join(data, "dbd_options.json");
        o.running = [] { return false; };
        return std::make_unique<GameIniOptions>(machine(), std::move(o));
    };
    const auto keys_of = [](const Json& analysis) {
        Json keys = Json::array();
        for (const auto& r : analysis.at("rows")) keys.push_back(r.at("id"));
        return keys;
    };
    const Json low_latency{{"low_latency", true}};

    // Apply and restore on the real file: the values land, and the bytes come back exactly.
    auto a = adapter();
    a->select(file);
    Json analysis = a->analyze(Json::object(), low_latency);
    ASSERT_FALSE(analysis.at("rows").empty());
    a->apply(analysis.at("id"), keys_of(analysis), true);
    EXPECT_NE(fs().read_file(file, 65536), ORIGINAL);
    EXPECT_EQ(adapter()->pending().at(0).at("state"), "applied") << "a fresh adapter reads the record back";
    EXPECT_EQ(adapter()->restore().at(0).at("status"), "done");
    EXPECT_EQ(fs().read_file(file, 65536), ORIGINAL);
    EXPECT_TRUE(adapter()->pending().empty());

    // Read-only at analysis: nothing is offered, nothing is written.
    make_read_only(file);
    analysis = a->analyze(Json::object(), low_latency);
    EXPECT_EQ(analysis.at("file_writable"), false);
    EXPECT_TRUE(analysis.at("rows").empty());
    fs().set_attributes(file, ATTR_NORMAL);

    // Read-only after the analysis: apply refuses before the journal.
    analysis = a->analyze(Json::object(), low_latency);
    const std::string restored_journal = fs().read_file(path::join(data, "dbd_options.json"), 1 << 20);
    fs().set_attributes(file, ATTR_READONLY);
    EXPECT_EQ(error_of([&] { a->apply(analysis.at("id"), keys_of(analysis), true); }),
              "Arquivo somente leitura. Nenhuma permissão será alterada.");
    EXPECT_EQ(fs().read_file(path::join(data, "dbd_options.json"), 1 << 20), restored_journal);
    fs().set_attributes(file, ATTR_NORMAL);

    // Read-only once the record is prepared: the replace is refused, the file keeps its bytes and
    // its attribute, and restoring closes the record without a write.
    int calls = 0;
    EXPECT_EQ(error_of([&] {
                  a->apply(analysis.at("id"), keys_of(analysis), true, [&] {
                      if (++calls == 2) fs().set_attributes(file, ATTR_READONLY);
                  });
              }),
              std::string("FsError ") + fs_errc_name(FsErrc::access_denied));
    EXPECT_EQ(fs().read_file(file, 65536), ORIGINAL);
    EXPECT_TRUE(read_only(file));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"GameUserSettings.ini"}) << "no temporary file is left";
    EXPECT_EQ(adapter()->pending().at(0).at("state"), "prepared");
    EXPECT_EQ(adapter()->restore().at(0).at("status"), "done");
    EXPECT_TRUE(adapter()->pending().empty());
    EXPECT_EQ(fs().read_file(file, 65536), ORIGINAL);
}

}  // namespace
}  // namespace velqora::conformance
