// Storage on the simulated machine: real files under the simulated drive, faults armed the way
// every other test arms them, and a real process end at the checkpoint before the rename.
#include "velqora/state/storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::storage {
namespace {

using platform::FsErrc;
using platform::FsError;
using platform::sim::Fault;
using platform::sim::SimPlatform;

constexpr const char* DIR = "C:\\VelqoraTeste\\Dados";
constexpr const char* FILE = "C:\\VelqoraTeste\\Dados\\state.json";
// The manual clock is pinned to this second, so names that carry a time can be worked out
// beforehand, such as state.json.corrupt-1717171717.
constexpr std::int64_t NOW = 1717171717;
constexpr const char* OLD = "{\n  \"old\": true\n}";
const Json NEW_VALUE = Json::object({{"records", Json::array({Json::object({{"id", "ação"}, {"n", 1.5}})})}});

class StorageOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = std::filesystem::temp_directory_path() /
                   ("velqora-storage-sim-" + std::to_string(std::random_device{}()) + std::to_string(std::random_device{}()));
        open();
    }
    // The simulator is let go before its folder is removed, and the error_code form keeps a failed
    // removal from throwing.
    void TearDown() override {
        sim_.reset();
        std::error_code ec;
        std::filesystem::remove_all(machine_, ec);
    }
    // Opens the machine (again): what a restarted process sees.
    void open() {
        // The old simulator must go first: assigning straight away would open the new one while
        // the old one still existed on the same folder.
        sim_.reset();
        sim_ = SimPlatform::open(machine_.string());
        sim_->set_manual_clock(100.0, std::chrono::system_clock::time_point(std::chrono::seconds(NOW)));
    }

    std::filesystem::path host(const std::string& windows_path) { return sim_->host_path(windows_path); }
    // Writes to the host folder directly, past the code under test; binary mode keeps the exact
    // bytes.
    void put(const std::string& windows_path, const std::string& bytes) {
        std::filesystem::create_directories(host(windows_path).parent_path());
        std::ofstream(host(windows_path), std::ios::binary) << bytes;
    }
    std::optional<std::string> content(const std::string& windows_path) {
        std::ifstream in(host(windows_path), std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A missing folder gives an empty list instead of an exception. The sort is needed because
    // directory iteration has no fixed order.
    std::vector<std::string> names(const std::string& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(host(folder), ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> tmp_names(const std::string& folder) {
        std::vector<std::string> out;
        for (const auto& n : names(folder)) {
            if (n.size() > 4 && n.substr(n.size() - 4) == ".tmp") out.push_back(n);
        }
        return out;
    }
    // The first file set aside within a second has no counter and the next ones count from 2:
    // corrupt(1) ends in -1717171717, corrupt(2) in -1717171717-2.
    static std::string corrupt(int n = 1) {
        return std::string(FILE) + ".corrupt-" + std::to_string(NOW) + (n == 1 ? "" : "-" + std::to_string(n));
    }

    std::filesystem::path machine_;
    std::unique_ptr<SimPlatform> sim_;
};

TEST_F(StorageOnSim, WriteIntoAMissingFolderCreatesFolderAndFile) {
    atomic_write_json(*sim_, "C:\\VelqoraTeste\\Dados\\novo\\state.json", NEW_VALUE);
    EXPECT_EQ(content("C:\\VelqoraTeste\\Dados\\novo\\state.json"), jsonutil::dump_state(NEW_VALUE));
    EXPECT_EQ(names("C:\\VelqoraTeste\\Dados\\novo"), std::vector<std::string>{"state.json"});
    EXPECT_EQ(read_json_strict(*sim_, "C:\\VelqoraTeste\\Dados\\novo\\state.json", Json::object()).dump(),
              NEW_VALUE.dump());
}

TEST_F(StorageOnSim, RefusedReplaceIsPassedOnUnchanged) {
    put(FILE, OLD);
    // Armed for one failure at the replace step, when the new content is already in a temporary
    // file; that file must be gone afterwards.
    sim_->arm_fault(Fault{"fail_write", std::string("file:") + FILE, "replace", {}, 1, "sharing_violation"});
    try {
        atomic_write_json(*sim_, FILE, NEW_VALUE);
        FAIL() << "no error";
    } catch (const FsError& e) {
        EXPECT_EQ(e.code(), FsErrc::sharing_violation);
    }
    EXPECT_EQ(content(FILE), OLD);
    EXPECT_TRUE(tmp_names(DIR).empty());
    // The fault is spent: the next write goes through.
    atomic_write_json(*sim_, FILE, NEW_VALUE);
    EXPECT_EQ(content(FILE), jsonutil::dump_state(NEW_VALUE));
}

TEST_F(StorageOnSim, ProcessEndBeforeTheRenameKeepsOldContentAndTheNextStartSweeps) {
    put(FILE, OLD);
    sim_->arm_fault(Fault{"crash_at", "storage.before_replace", {}, {}, 1, {}});
    // Forked, so that the end happens on this machine folder with this armed fault.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The fast style forks the running test. The threadsafe style would start the program again,
    // and SetUp would then choose another random folder, leaving nothing to inspect in this one.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(atomic_write_json(*sim_, FILE, NEW_VALUE), ::testing::ExitedWithCode(86), "");
    GTEST_FLAG_SET(death_test_style, style);

    open();  // the next start
    EXPECT_EQ(content(FILE), OLD);
    const auto tmps = tmp_names(DIR);
    // Only the rename was still to come: the target holds the old bytes and the one temporary file
    // already holds the complete new ones.
    ASSERT_EQ(tmps.size(), 1u);
    EXPECT_EQ(content(std::string(DIR) + "\\" + tmps[0]), jsonutil::dump_state(NEW_VALUE));

    testing::LogCapture logs;
    EXPECT_EQ(cleanup_stale_tmp(*sim_, DIR), 1);
    EXPECT_EQ(names(DIR), std::vector<std::string>{"state.json"});
    EXPECT_EQ(logs.messages("velqora.storage"),
              std::vector<std::string>{"Removidos 1 arquivos temporários de gravações interrompidas."});
}

TEST_F(StorageOnSim, UnparsableFilesAreSetAsideUnderUniqueNames) {
    // Four different reasons: an object that is not closed, a byte order mark, valid JSON of the
    // wrong kind for an object default, and 0xC3, a two-byte UTF-8 lead with no continuation byte.
    // The second field is the word expected in the log.
    const std::vector<std::pair<std::string, const char*>> contents = {
        {"{", "JSONDecodeError"},
        {"\xEF\xBB\xBF{}", "ByteOrderMark"},
        {"[1]", "TypeError"},
        {"{\"a\": \"\xC3\"}", "UnicodeDecodeError"},
    };
    testing::LogCapture logs;
    std::vector<std::string> expected_logs;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        put(FILE, contents[i].first);
        ReadStatus st;
        EXPECT_EQ(read_json(*sim_, FILE, Json::object({{"d", 1}}), &st), Json::object({{"d", 1}}));
        EXPECT_EQ(st, ReadStatus::set_aside);
        expected_logs.push_back(std::string("Arquivo state.json ilegível (") + contents[i].second + "); usando padrão.");
    }
    // All in the same second, none replaced.
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // Index 0 is the name without a counter and index 3 ends in -4. The manual clock gives all
        // four the same second, so the counter alone keeps them apart.
        EXPECT_EQ(content(corrupt(static_cast<int>(i) + 1)), contents[i].first) << i;
    }
    EXPECT_FALSE(content(FILE).has_value());
    EXPECT_EQ(logs.messages("velqora.storage"), expected_logs);
    ReadStatus st;
    read_json(*sim_, FILE, Json::object(), &st);
    EXPECT_EQ(st, ReadStatus::missing);
}

TEST_F(StorageOnSim, ReadErrorsLeaveTheFileInPlace) {
    for (const char* error : {"access_denied", "sharing_violation", "other"}) {
        put(FILE, OLD);
        sim_->arm_fault(Fault{"fail_read", std::string("file:") + FILE, {}, {}, 1, error});
        ReadStatus st;
        // A failed read says nothing about the content, so the file is not set aside as an
        // unparsable one is. The fault is used up here, and the second read in the same round gets
        // the old value.
        EXPECT_EQ(read_json(*sim_, FILE, Json::object(), &st), Json::object()) << error;
        EXPECT_EQ(st, ReadStatus::unreadable) << error;
        EXPECT_EQ(names(DIR), std::vector<std::string>{"state.json"}) << error;
        EXPECT_EQ(content(FILE), OLD);
        EXPECT_EQ(read_json(*sim_, FILE, Json::object(), &st), Json::object({{"old", true}}));
    }
}

// Where read_json gives the default and renames the file, the strict read throws and leaves it
// under its own name, with no copy beside it. A repeated key is refused too, and so is [] when the
// default is an object.
TEST_F(StorageOnSim, StrictReadRaisesAndLeavesTheBytes) {
    for (const std::string& bytes : {std::string("{\"records\": ["), std::string("\xEF\xBB\xBF{}"),
                                    std::string("{\"a\": 1, \"a\": 2}"), std::string("[]")}) {
        put(FILE, bytes);
        EXPECT_THROW(read_json_strict(*sim_, FILE, Json::object()), StateFileError);
        EXPECT_EQ(content(FILE), bytes);
        EXPECT_EQ(names(DIR), std::vector<std::string>{"state.json"});
    }
    put(FILE, OLD);
    sim_->arm_fault(Fault{"fail_read", std::string("file:") + FILE, {}, {}, 1, "sharing_violation"});
    EXPECT_THROW(read_json_strict(*sim_, FILE, Json::object()), StateFileError);
    EXPECT_EQ(content(FILE), OLD);
}

TEST_F(StorageOnSim, OversizeIsRefusedOnWriteAndOnRead) {
    put(FILE, OLD);
    // One byte over the limit: the refusal must leave no temporary file and the target unchanged.
    EXPECT_THROW(atomic_write_text(*sim_, FILE, std::string(MAX_STATE_BYTES + 1, 'a')), InternalError);
    EXPECT_EQ(content(FILE), OLD);
    EXPECT_EQ(names(DIR), std::vector<std::string>{"state.json"});

    // Valid JSON, two bytes over the limit: the padding is MAX_STATE_BYTES spaces and the brackets
    // add 2. Size is therefore the only reason to refuse it.
    const std::string big = "[" + std::string(MAX_STATE_BYTES, ' ') + "]";
    put(FILE, big);
    ReadStatus st;
    EXPECT_EQ(read_json(*sim_, FILE, Json::array(), &st), Json::array());
    EXPECT_EQ(st, ReadStatus::set_aside);
    EXPECT_EQ(content(corrupt()), big);
    // Put back because read_json moved it away; the strict read that follows must leave it in
    // place.
    put(FILE, big);
    try {
        read_json_strict(*sim_, FILE, Json::array());
        FAIL() << "accepted";
    } catch (const StateFileError& e) {
        EXPECT_EQ(e.kind_name(), "TooLarge");
        EXPECT_EQ(e.kind(), StateFileErrorKind::unparsable);
    }
    EXPECT_EQ(content(FILE), big);
}

// Two of the four entries go: the suffix matches in capitals too, while a folder named like a
// temporary file stays. Cleaning a folder that does not exist returns 0 without an error.
TEST_F(StorageOnSim, CleanupMatchesNamesAsWindowsDoes) {
    put("C:\\VelqoraTeste\\Dados\\a.json.abcdefgh.tmp", "x");
    put("C:\\VelqoraTeste\\Dados\\B.JSON.QWERTYUI.TMP", "x");
    put("C:\\VelqoraTeste\\Dados\\keep.json", "{}");
    std::filesystem::create_directories(host("C:\\VelqoraTeste\\Dados\\pasta.tmp"));
    EXPECT_EQ(cleanup_stale_tmp(*sim_, DIR), 2);
    EXPECT_EQ(names(DIR), (std::vector<std::string>{"keep.json", "pasta.tmp"}));
    EXPECT_EQ(cleanup_stale_tmp(*sim_, "C:\\VelqoraTeste\\Nada"), 0);
}

// The check covers the folders on the way as well as the last name. Each cfg.ini is an ordinary
// file, and it is the junction or mount point above it that gets two of the paths refused. The
// third path is a link whose target passes when named directly.
TEST_F(StorageOnSim, PathGuardRefusesRedirectedFoldersAndLinks) {
    put("C:\\Jogos\\Junção\\cfg.ini", "x");
    put("C:\\Jogos\\Montado\\cfg.ini", "x");
    put("C:\\Jogos\\Normal\\cfg.ini", "x");
    std::filesystem::create_symlink(host("C:\\Jogos\\Normal\\cfg.ini"), host("C:\\Jogos\\Normal\\link.ini"));
    sim_->set_reparse_point("C:\\Jogos\\Junção", "junction");
    sim_->set_reparse_point("C:\\Jogos\\Montado", "mount_point");

    EXPECT_NO_THROW(validate_chain(sim_->fs(), "C:\\Jogos\\Normal\\cfg.ini"));
    for (const char* path : {"C:\\Jogos\\Junção\\cfg.ini", "C:\\Jogos\\Montado\\cfg.ini", "C:\\Jogos\\Normal\\link.ini"}) {
        try {
            validate_chain(sim_->fs(), path);
            ADD_FAILURE() << path << ": accepted";
        } catch (const AdjustmentError& e) {
            EXPECT_STREQ(e.what(), "Link ou pasta redirecionada: item preservado.") << path;
        }
    }
    // An absent file raises FsError with not_found, not the sentence about links, so a caller can
    // tell the two apart.
    try {
        validate_chain(sim_->fs(), "C:\\Jogos\\Normal\\falta.ini");
        ADD_FAILURE() << "missing file accepted";
    } catch (const FsError& e) {
        EXPECT_EQ(e.code(), FsErrc::not_found);
    }
    // Clearing the mark makes the folder ordinary again.
    sim_->set_reparse_point("C:\\Jogos\\Junção", "");
    EXPECT_NO_THROW(validate_chain(sim_->fs(), "C:\\Jogos\\Junção\\cfg.ini"));
}

}  // namespace
}  // namespace velqora::storage
