// The installed-game detection's uninstall read on this machine: the local machine's uninstall
// records are kept apart per view (WOW64 redirects them, unlike App Paths), and a game recorded in
// either view is confirmed through its folder.
#include <string>

#include "conformance.hpp"
#include "velqora/services/discovery/game_installations.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;
namespace games = services::game_installations;

constexpr const char* UNINSTALL = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

class UninstallRecords : public Conformance {
protected:
    // A game's folder in the scratch folder with the executable its installation test looks for.
    std::string game_folder(const std::string& name, const std::string& executable) {
        const std::string folder = at(name);
        const std::string file = folder + "\\" + executable;
        fs().create_directories(file.substr(0, file.rfind('\\')));
        write_file(file, "MZ");
        return folder;
    }
    void record(RegView view, const std::string& key, const std::string& title, const std::string& folder) {
        remember_machine_key(key);
        ASSERT_EQ(reg().set(Hive::hklm, view, key, "DisplayName", RegValue::sz(title)), RegStatus::ok);
        ASSERT_EQ(reg().set(Hive::hklm, view, key, "InstallLocation", RegValue::sz(folder)), RegStatus::ok);
    }
};

TEST_F(UninstallRecords, EachViewHoldsItsOwnGameAndBothAreConfirmed) {
    games::GameInstallations before(machine());
    const Json first = before.scan({}, true);
    if (first["games"].value("rocket", "") == "installed" || first["games"].value("rainbow6", "") == "installed") {
        GTEST_SKIP() << "Rocket League or Rainbow Six Siege is installed here";
    }
    const std::string rocket = game_folder("rocket", "Binaries\\Win64\\RocketLeague.exe");
    const std::string siege = game_folder("siege", "RainbowSix.exe");
    const std::string rocket_key = std::string(UNINSTALL) + unique_name("VelqoraRocket");
    const std::string siege_key = std::string(UNINSTALL) + unique_name("VelqoraSiege");
    record(RegView::key64, rocket_key, "Rocket League", rocket);
    record(RegView::key32, siege_key, "Tom Clancy's Rainbow Six Siege", siege);
    EXPECT_EQ(reg().key_exists(Hive::hklm, RegView::key32, rocket_key), RegStatus::key_missing);
    EXPECT_EQ(reg().key_exists(Hive::hklm, RegView::key64, siege_key), RegStatus::key_missing);

    games::GameInstallations detection(machine());
    const Json result = detection.scan({}, true);
    EXPECT_EQ(result["games"].value("rocket", ""), "installed") << result.dump();
    EXPECT_EQ(result["games"].value("rainbow6", ""), "installed") << result.dump();
    const auto locations = detection.locations();
    ASSERT_TRUE(locations.contains("rocket"));
    ASSERT_TRUE(locations.contains("rainbow6"));
    EXPECT_EQ(locations.at("rocket"), rocket);
    EXPECT_EQ(locations.at("rainbow6"), siege);
}

}  // namespace
}  // namespace velqora::conformance
