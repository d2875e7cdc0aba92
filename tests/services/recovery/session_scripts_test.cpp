// The session backend's PowerShell helpers, pinned byte for byte, with the data each carries.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "velqora/services/recovery/session_backend.hpp"

namespace velqora::services {
namespace {

// Opened in binary so that line endings arrive untranslated, which a byte-for-byte comparison
// needs. A fixture that cannot be opened gives an empty string, so it shows up as a mismatch with
// the script text, not as a read error.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/scripts/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SessionScripts, TextsArePinned) {
    const auto pinned = session_backend::registry_write_request("foreground", Json{{"values", Json::array({2})}},
                                                                Json{{"values", Json::array({38})}});
    EXPECT_EQ(pinned.text, fixture("session_tweaks.registry_write.ps1"));
    EXPECT_EQ(pinned.name, "session_tweaks.registry_write");
    // Values pair up with the catalogue's names by position: the first snapshot supplies expected,
    // the second target. The null in first place has to arrive as null, not as 0, to stay distinct
    // from the real 0 in third place.
    const auto write = session_backend::registry_write_request("activity_history", Json{{"values", Json::array({Json(), 1, 0})}},
                                                               Json{{"values", Json::array({0, 0, 0})}});
    // Names, path and kind come from the catalogue; only checked values come from the snapshots.
    EXPECT_EQ(write.data, (Json{{"path", "SOFTWARE\\Policies\\Microsoft\\Windows\\System"},
                                {"kind", "dword"},
                                {"fields", Json::array({Json{{"name", "EnableActivityFeed"}, {"expected", Json()}, {"target", 0}},
                                                        Json{{"name", "PublishUserActivities"}, {"expected", 1}, {"target", 0}},
                                                        Json{{"name", "UploadUserActivities"}, {"expected", 0}, {"target", 0}}})}}));
    // The same call with text values: the kind turns to string because the catalogue entry
    // differs.
    const auto text = session_backend::registry_write_request("mmcss_high", Json{{"values", Json::array({"Medium"})}},
                                                              Json{{"values", Json::array({"High"})}});
    EXPECT_EQ(text.data["kind"], "string");
    EXPECT_EQ(text.data["path"], "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games");

    const auto disk = session_backend::system_disk_request();
    EXPECT_EQ(disk.text, fixture("session_tweaks.system_disk.ps1"));
    // This script takes no input, so its data is null rather than an empty object.
    EXPECT_TRUE(disk.data.is_null());
}

TEST(SessionScripts, PowerIndicesAreEightDigitHexWords) {
    // Results keep the order of the text: 0x64 is 100 and 0x0A is 10.
    EXPECT_EQ(session_backend::hex_indices("AC: 0x00000064\r\nDC: 0x0000000A"), (std::vector<std::uint32_t>{100, 10}));
    EXPECT_EQ(session_backend::hex_indices("0x0000000 0x000000001 0x0000000g 0x00000002_ 0x00000003"),
              (std::vector<std::uint32_t>{3}))
        << "seven digits, nine digits, a letter or an underscore after them is no index";
    // Two settings in one listing, the first with its GUID in upper case while the lookup below
    // uses lower case. The GUIDs themselves start with eight hex digits but lack the 0x prefix, so
    // they yield no index.
    const std::string listing =
        "Power Setting GUID: 0CC5B647-C1DF-4637-891A-DEC35C318583  (min cores)\r\n 0x00000000 0x00000064\r\n"
        "Power Setting GUID: ea062031-0e34-4ff1-9b6d-eb1059334028  (max cores)\r\n 0x00000001 0x00000002\r\n";
    // Cutting the text at the next GUID keeps the second setting's 1 and 2 out; only 0 and 0x64,
    // that is 100, remain.
    EXPECT_EQ(session_backend::hex_indices(session_backend::setting_text(listing, "0cc5b647-c1df-4637-891a-dec35c318583")),
              (std::vector<std::uint32_t>{0, 100}))
        << "found in any case, up to the next GUID";
    // An unlisted GUID gives empty text, not the whole listing, so another setting's indices
    // cannot be taken for its own.
    EXPECT_TRUE(session_backend::setting_text(listing, "893dee8e-2bef-41e0-89c6-b55d0929964c").empty());
}

}  // namespace
}  // namespace velqora::services
