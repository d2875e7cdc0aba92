// The Sodium options adapter inside the bridge: its record on every restoration path (the page's
// choices, a choice restored alone, whole restoration waiting while Java runs and the retry once
// it ends), the game conflict review that Minecraft's id extends to it, and the Minecraft folder
// its apply pins, so a folder discovered afterwards leaves its record restorable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge_harness.hpp"
#include "jar_files.hpp"
#include "velqora/services/game_config/minecraft_adapter.hpp"
#include "velqora/services/game_config/minecraft_locations.hpp"
#include "velqora/services/game_config/sodium_options.hpp"

namespace velqora::testing {
namespace {

namespace fsys = std::filesystem;

constexpr const char* OFFICIAL = "C:\\Users\\maria\\AppData\\Roaming\\.minecraft";

const std::string SETTINGS_TEXT =
    "{\n  \"performance\": {\n    \"animate_only_visible_textures\": false,\n    \"use_entity_culling\": true,\n"
    "    \"use_fog_occlusion\": false,\n    \"use_block_face_culling\": false\n  },\n  \"ui\": {\"scale\": 1.0}\n}";

class SodiumBridge : public ::testing::Test {
public:
    SodiumBridge() : h("home-notebook") {
        h.options().analysis.inventory = [](const CancelToken&) { return Json::object(); };
        services::sodium_options::clear_metadata_cache();
        put(std::string(OFFICIAL) + "\\mods\\sodium.jar", jars::mod_jar("sodium", "0.9.2+mc26.2"));
        put(settings_path(), SETTINGS_TEXT);
        const Json state = h.sim().read_state();
        for (const auto& p : state.at("processes")) {
            if (p.value("name", "") == "javaw.exe") java_ = p;
        }
    }
    ~SodiumBridge() override { h.destroy(); }
    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = h.sim().host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    std::string read(const std::string& path) {
        std::ifstream in(h.sim().host_path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::string settings_path() { return std::string(OFFICIAL) + "\\config\\sodium-options.json"; }
    void java(bool running) {
        ASSERT_TRUE(java_.is_object());
        if (running) {
            h.sim().put_process(java_);
        } else {
            h.sim().remove_process(java_.at("pid").get<std::uint32_t>());
        }
    }
    // Java closed, a Sodium-only apply of every proposed option; the record's id.
    std::string applied() {
        java(false);
        auto& sodium = h.api().sodium();
        const Json result = sodium.analyze();
        EXPECT_EQ(sodium.apply(result.at("id"), true).size(), 3u);
        return Json::parse(*h.read_data_file("sodium_options.json")).at("id");
    }

    BridgeHarness h;
    Json java_;
};

TEST_F(SodiumBridge, AChoiceIsRestoredAloneAndTheRestOnTheWholePath) {
    h.write_data_file("minecraft_options_location.json", Json{{"root", OFFICIAL}}.dump());
    h.build();
    const std::string id = applied();

    const Json page = data_of(h.call("inspect_restore"));
    Json mine = Json::array();
    for (const auto& c : page["choices"]) {
        if (c["scope"] == "sodium") mine.push_back(c);
    }
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[1], (Json{{"id", "sodium:" + id + ":use_fog_occlusion"},
                             {"title", "Sodium · Sodium · ocultar terreno atrás da névoa"},
                             {"scope", "sodium"}}));
    bool listed = false;
    for (const auto& r : page["settings_pending"]) listed = listed || r.value("name", "") == "sodium_options";
    EXPECT_TRUE(listed);

    data_of(h.call("restore", Json::array({true, Json::array({"sodium:" + id + ":use_fog_occlusion"})})));
    const Json record = Json::parse(*h.read_data_file("sodium_options.json"));
    EXPECT_EQ(record.at("restored_keys"), Json::array({"use_fog_occlusion"}));
    EXPECT_EQ(Json::parse(read(settings_path()))["performance"]["use_fog_occlusion"], false);
    EXPECT_EQ(Json::parse(read(settings_path()))["performance"]["use_block_face_culling"], true);
    EXPECT_FALSE(h.data_file_exists("minecraft_options.json"));

    data_of(h.call("restore", Json::array({true})));
    EXPECT_EQ(read(settings_path()), SETTINGS_TEXT);
    EXPECT_TRUE(h.api().sodium().pending().empty());
}

TEST_F(SodiumBridge, WholeRestorationWaitsWhileJavaRunsAndTheRetryRestoresOnceItEnds) {
    h.write_data_file("minecraft_options_location.json", Json{{"root", OFFICIAL}}.dump());
    h.build();
    (void)applied();
    const std::string after = read(settings_path());
    java(true);
    (void)h.api().restore_work();
    EXPECT_TRUE(h.api().game_restore_waiting().contains("sodium"));
    EXPECT_EQ(read(settings_path()), after);

    // Still running: nothing is retried.
    EXPECT_EQ(h.api().retry_game_restoration(), Json::array());
    java(false);
    const Json rows = h.api().retry_game_restoration();
    EXPECT_EQ(rows, Json::array({{{"title", "Configurações do Sodium"}, {"status", "done"},
                                  {"message", "Opções sem conflito restauradas; demais preservadas."}}}));
    EXPECT_EQ(read(settings_path()), SETTINGS_TEXT);
    EXPECT_FALSE(h.api().game_restore_waiting().contains("sodium"));
    EXPECT_EQ(h.api().retry_game_restoration(), Json::array());
}

// A Sodium-only apply keeps the discovered folder as the selected one before its journal names
// it: a second folder (the SKlauncher instance) that appears afterwards makes discovery
// ambiguous, and the record still matches the current folder and restores.
TEST_F(SodiumBridge, MinecraftsConflictReviewAlsoReviewsSodium) {
    h.write_data_file("minecraft_options_location.json", Json{{"root", OFFICIAL}}.dump());
    h.build();
    (void)applied();
    // Sodium's booleans have no third value: an option back at its original is no conflict.
    Json file = Json::parse(read(settings_path()));
    file["performance"]["use_block_face_culling"] = false;
    put(settings_path(), file.dump(2));
    const Json review = data_of(h.call("review_game_conflicts", Json::array({"minecraft"})));
    EXPECT_EQ(review["pending"], (Json::array({{{"id", "sodium"}, {"game", "Minecraft · Sodium"}, {"count", 3}}})));
    for (const char* list : {"rows", "warnings", "missing"}) EXPECT_EQ(review[list], Json::array()) << list;
    // The file is read by Sodium's own reader, which refuses one that lost an option.
    file["performance"].erase("use_fog_occlusion");
    put(settings_path(), file.dump(2));
    EXPECT_EQ(data_of(h.call("review_game_conflicts", Json::array({"sodium"})))["warnings"],
              (Json::array({{{"game", "sodium"}, {"message", "Esquema Sodium não reconhecido; preservado."}}})));
    // An id of no reviewed game is refused.
    const Json refused = h.call("review_game_conflicts", Json::array({"optifine"}));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "Jogo de revisão inválido.");
}

TEST_F(SodiumBridge, ASecondFolderFoundAfterASodiumOnlyApplyLeavesItRestorable) {
    // The notebook's SKlauncher instance is set aside: the official folder is the one discovered.
    const fsys::path instances = h.sim().host_path("C:\\Users\\maria\\AppData\\Roaming\\.sklauncher");
    const fsys::path aside = instances.string() + ".aside";
    fsys::rename(instances, aside);
    h.build();
    ASSERT_FALSE(h.data_file_exists("minecraft_options_location.json"));
    ASSERT_EQ(services::minecraft_locations::default_folder(h.sim()), OFFICIAL);
    (void)applied();
    EXPECT_EQ(Json::parse(*h.read_data_file("minecraft_options_location.json")), (Json{{"root", OFFICIAL}}));
    EXPECT_FALSE(h.data_file_exists("minecraft_options.json"));

    fsys::rename(aside, instances);
    EXPECT_THROW((void)services::minecraft_locations::default_folder(h.sim()), AdjustmentError);
    EXPECT_FALSE(h.api().sodium().pending().empty());
    data_of(h.call("restore", Json::array({true})));
    EXPECT_EQ(read(settings_path()), SETTINGS_TEXT);
    EXPECT_TRUE(h.api().sodium().pending().empty());
}

}  // namespace
}  // namespace velqora::testing
