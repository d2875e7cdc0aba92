// The Minecraft Java options adapter inside the bridge: its record on every restoration path
// (the page's choices titled by the option, selective and whole restoration, the pending
// snapshot), its folder handed to the installed-game detection, and nothing of the running
// client's command line, which holds the account's access token, in a reply or a state file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bridge_harness.hpp"
#include "velqora/services/game_config/minecraft_adapter.hpp"
#include "velqora/services/game_config/minecraft_locations.hpp"
#include "velqora/services/game_config/minecraft_runtime.hpp"

namespace velqora::testing {
namespace {

namespace fsys = std::filesystem;

constexpr const char* OFFICIAL = "C:\\Users\\maria\\AppData\\Roaming\\.minecraft";
// The token the notebook's running client carries on its command line.
constexpr const char* TOKEN = "eyJraWQiOiJzaW11bGFkbyIsImFsZyI6Im5vbmUifQ.c2ltdWxhZG8.nao-e-um-token-real";

class MinecraftBridge : public ::testing::Test {
public:
    MinecraftBridge() : h("home-notebook") {
        h.options().analysis.inventory = [](const CancelToken&) { return Json::object(); };
    }
    ~MinecraftBridge() override { h.destroy(); }
    std::string read(const std::string& path) {
        std::ifstream in(h.sim().host_path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::string options_path() const { return std::string(OFFICIAL) + "\\options.txt"; }
    // The running client closed, an applied record of the default selection.
    Json applied() {
        const Json state = h.sim().read_state();
        for (const auto& p : state.at("processes")) {
            if (p.value("name", "") == "javaw.exe") h.sim().remove_process(p.at("pid").get<std::uint32_t>());
        }
        auto& adapter = h.api().minecraft();
        const Json result = adapter.analyze(nullptr, Json{{"ram_total", 8589934592ull}});
        return adapter.apply(result.at("id"), true);
    }
    // Whether the text appears in any file of the data folder (state files and logs).
    bool in_data_folder(const std::string& text) {
        for (const auto& entry : fsys::recursive_directory_iterator(h.sim().host_path(h.data_dir()))) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), {}};
            if (bytes.find(text) != std::string::npos) return true;
        }
        return false;
    }

    BridgeHarness h;
};

TEST_F(MinecraftBridge, TheRecordReachesEveryRestorationPath) {
    h.write_data_file("minecraft_options_location.json", Json{{"root", OFFICIAL}}.dump());
    h.build();
    const std::string original = read(options_path());
    ASSERT_FALSE(applied().empty());
    const Json record = Json::parse(*h.read_data_file("minecraft_options.json"));
    const std::string id = record.at("id");

    const Json page = data_of(h.call("inspect_restore"));
    Json mine = Json::array();
    for (const auto& c : page["choices"]) {
        if (c["scope"] == "minecraft") mine.push_back(c);
    }
    ASSERT_EQ(mine.size(), record.at("changes").size());
    EXPECT_EQ(mine[0], (Json{{"id", "minecraft:" + id + ":renderDistance"},
                             {"title", "Minecraft Java · Distância de renderização"},
                             {"scope", "minecraft"}}));
    bool listed = false;
    for (const auto& r : page["settings_pending"]) listed = listed || r.value("name", "") == "minecraft_options";
    EXPECT_TRUE(listed);
    EXPECT_FALSE(h.api().pending_snapshot()["settings"].empty());

    data_of(h.call("restore", Json::array({true, Json::array({"minecraft:" + id + ":renderDistance"})})));
    EXPECT_EQ(Json::parse(*h.read_data_file("minecraft_options.json")).at("restored_keys"),
              Json::array({"renderDistance"}));
    data_of(h.call("restore", Json::array({true})));
    EXPECT_EQ(read(options_path()), original);
    EXPECT_TRUE(h.api().pending_snapshot()["settings"].empty());
    EXPECT_FALSE(in_data_folder(TOKEN));
}

TEST_F(MinecraftBridge, TheRunningClientsTokenReachesNoReplyOrStateFile) {
    h.build();
    // The folders the client's command line names, and the replies and files around them.
    const auto active = services::minecraft_runtime::active_folder(h.sim());
    ASSERT_EQ(active, std::string(OFFICIAL));
    const Json rows = services::minecraft_locations::rows(services::minecraft_locations::candidates(h.sim(), active));
    EXPECT_EQ(rows.dump().find(TOKEN), std::string::npos);
    for (const auto& [request, args] : std::vector<std::pair<const char*, Json>>{
             {"inspect_restore", Json::array()}, {"restore", Json::array({true})}}) {
        const Json reply = h.call(request, args);
        EXPECT_EQ(reply.dump().find(TOKEN), std::string::npos) << request;
    }
    EXPECT_FALSE(in_data_folder(TOKEN));
    EXPECT_FALSE(in_data_folder("accessToken"));
}

}  // namespace
}  // namespace velqora::testing
