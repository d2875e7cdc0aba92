// The Windows choice catalogue: its rows in order and kind, the members each kind carries, and the
// session rows derived from it (endings, timing, administrator flag, exclusive peers).
#include "velqora/services/tuning/windows_choice_catalog.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "velqora/services/tuning/release290_choices.hpp"

namespace velqora::services::windows_choice_catalog {
namespace {

// The size check has to come first. The lengths are unsigned, so with a 3-character text and a
// 5-character ending the subtraction would wrap to a huge position and compare() would throw
// std::out_of_range.
bool ends_with(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// The expected keys in catalogue order: 38 base rows followed by 28 extension rows, 66 in all.
// Position matters as well as membership, since the tests compare by index, so a new row has to be
// added here at the same place.
const std::vector<std::string> ORDER = {
    "tray_all", "disable_wer", "disable_pca", "disable_spooler", "disable_fax", "disable_smartscreen", "rtc_utc",
    "long_paths", "installer_tpm", "disable_sensors", "disable_miracast", "classic_mixer", "modern_standby",
    "office_telemetry", "chrome_telemetry", "nvidia_telemetry", "vs_telemetry", "telemetry_tasks",
    "disable_media_sharing", "homegroup", "disable_smb1", "edge_telemetry", "edge_first_run", "system_restore_off",
    "windows_update_off", "store_updates_off", "disable_insider", "exclude_update_drivers", "ink_workspace",
    "typing_spelling", "taskbar_search_icon", "taskbar_end_task", "storage_sense_off", "device_companion_apps_off",
    "notification_center_off", "ipv4_preferred", "ipv6_disable", "teredo_disable",
    // the extension's rows
    "fast_startup_off", "wallpaper_quality", "taskbar_left", "taskbar_badges_off", "taskbar_flashing_off",
    "taskbar_share_off", "taskbar_desktop_corner", "taskbar_multiple_displays", "start_account_notices_off",
    "start_recommendation_tips_off", "start_more_pins", "explorer_empty_drives", "explorer_separate_process",
    "explorer_no_restore_windows", "explorer_drive_letters", "explorer_ntfs_colors", "explorer_full_path",
    "explorer_office_files_off", "desktop_this_pc", "desktop_network", "desktop_user_files", "desktop_control_panel",
    "notification_sounds_off", "notification_lock_off", "notification_calls_lock_off", "communication_no_ducking",
    "narrator_no_ducking", "startup_sound_off"};
// Zero-based index of "fast_startup_off": the base rows take 0 to 37. Adding or removing a base
// row moves this boundary, and the ending checks below would then treat a row as belonging to the
// wrong group.
constexpr std::size_t FIRST_EXTENSION_ROW = 38;

TEST(WindowsChoiceCatalog, SixtySixRowsInOrderOfFiveKinds) {
    std::vector<std::string> keys;
    std::map<Kind, int> kinds;
    // One pass gathers both the key order and the number of rows of each kind; the map starts a
    // kind at zero the first time it is met.
    for (const auto& [key, row] : FIELDS()) {
        keys.push_back(key);
        ++kinds[row.kind];
    }
    EXPECT_EQ(keys, ORDER);
    EXPECT_EQ(kinds[Kind::registry], 50);
    EXPECT_EQ(kinds[Kind::services], 7);
    EXPECT_EQ(kinds[Kind::tasks], 1);
    EXPECT_EQ(kinds[Kind::feature], 1);
    EXPECT_EQ(kinds[Kind::unsupported], 7);
    // The unsupported rows are listed but not offered: 66 rows less 7 leaves 59.
    EXPECT_EQ(offered_count(), 59u);

    ASSERT_EQ(SPECS().size(), FIELDS().size());
    // SPECS has to run parallel to FIELDS, with the same key at the same index. The size check
    // before it is fatal, so the loop does not run on lists of different lengths.
    for (std::size_t i = 0; i < SPECS().size(); ++i) EXPECT_EQ(SPECS()[i].first, ORDER[i]);
    // An unknown key gives a null pointer instead of an error. The tests that dereference find()
    // or spec() directly therefore depend on their key being in the catalogue.
    EXPECT_EQ(find("not_a_choice"), nullptr);
    EXPECT_EQ(spec("not_a_choice"), nullptr);
}

TEST(WindowsChoiceCatalog, EachKindCarriesItsOwnMembers) {
    for (const auto& [key, row] : FIELDS()) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(row.title.empty());
        EXPECT_FALSE(row.description.empty());
        EXPECT_TRUE(ends_with(row.description, ".")) << row.description;
        switch (row.kind) {
            case Kind::registry:
                EXPECT_TRUE(row.hive == CURRENT_USER || row.hive == LOCAL_MACHINE) << row.hive;
                EXPECT_FALSE(row.path.empty());
                ASSERT_FALSE(row.fields.empty());
                for (const auto& field : row.fields) {
                    ASSERT_FALSE(field.values.empty());
                    // Null stands for a value that is not in the registry, and it has to come
                    // first in the list.
                    EXPECT_TRUE(field.values.front().is_null()) << "absence is always a recognised state";
                    // The value a row writes must be among those it recognises; otherwise applying
                    // the row would leave a state that the catalogue itself does not know.
                    EXPECT_NE(std::find(field.values.begin(), field.values.end(), Json(field.target)),
                              field.values.end());
                }
                // The template name and the policy list go together: a registry row has both or
                // neither.
                EXPECT_EQ(row.admx.has_value(), !row.policies.empty());
                EXPECT_TRUE(row.names.empty());
                break;
            case Kind::services:
                EXPECT_FALSE(row.names.empty());
                EXPECT_TRUE(ends_with(row.description, SERVICES_ENDING));
                EXPECT_TRUE(row.fields.empty());
                break;
            case Kind::tasks:
            case Kind::feature: EXPECT_TRUE(row.fields.empty() && row.names.empty()); break;
            // Only the reason is required here. An unsupported row may still carry registry
            // members, as the disable_miracast test below shows.
            case Kind::unsupported: EXPECT_FALSE(row.reason.empty()); break;
        }
    }
    EXPECT_EQ(find("disable_sensors")->names,
              (std::vector<std::string>{"SensorService", "SensorDataService", "SensrSvc"}));
    const Row& typing = *find("typing_spelling");
    // Fatal, because the next two lines index both fields and would read past the end of a shorter
    // list.
    ASSERT_EQ(typing.fields.size(), 2u) << "the only row with two values";
    EXPECT_EQ(typing.fields[0].name, "EnableAutocorrection");
    EXPECT_EQ(typing.fields[1].name, "EnableSpellchecking");
    std::size_t two = 0;
    for (const auto& [key, row] : FIELDS()) two += row.fields.size() > 1 ? 1 : 0;
    EXPECT_EQ(two, 1u);

    // The three IPv6 rows share one value and only their targets differ.
    for (const auto& [key, target] : std::map<std::string, std::int64_t>{
             {"ipv4_preferred", 32}, {"ipv6_disable", 255}, {"teredo_disable", 8}}) {
        const Row& row = *find(key);
        EXPECT_EQ(row.fields[0].name, "DisabledComponents") << key;
        EXPECT_EQ(row.fields[0].target, target) << key;
        EXPECT_TRUE(row.preserve_configured && row.restart_required) << key;
    }
    EXPECT_EQ(find("notification_center_off")->hive, CURRENT_USER);
    EXPECT_EQ(find("notification_center_off")->admx, "Taskbar.admx");
    EXPECT_EQ(find("disable_pca")->policies.size(), 2u);
    EXPECT_EQ(find("office_telemetry")->app, "office365");
    EXPECT_TRUE(find("office_telemetry")->policy);
    EXPECT_EQ(find("taskbar_end_task")->min_build, 22631);
    EXPECT_EQ(find("tray_all")->only, "Windows 10");
}

TEST(WindowsChoiceCatalog, UnsupportedRowsAreRefusedWithTheirReason) {
    const Row& miracast = *find("disable_miracast");
    EXPECT_EQ(miracast.kind, Kind::unsupported);
    EXPECT_EQ(miracast.hive, LOCAL_MACHINE) << "it keeps its policy members, never used";
    EXPECT_EQ(miracast.fields.size(), 1u);
    // The administrator flag follows the hive even on a row that is not offered. The six keys
    // below are expected to be false, so none of them may have LOCAL_MACHINE as its hive.
    EXPECT_EQ((*spec("disable_miracast"))["requires_admin"], true);
    for (const char* key : {"installer_tpm", "classic_mixer", "modern_standby", "chrome_telemetry", "homegroup",
                            "edge_telemetry"}) {
        EXPECT_EQ((*spec(key))["requires_admin"], false) << key;
    }
}

TEST(WindowsChoiceCatalog, SessionRowsCarryTheirEndingsTimingAndFlags) {
    // The complete list of rows that need a restart. Every key outside it must have the reload
    // timing and a false restart flag, so a new row of this sort has to be added here too.
    const std::set<std::string> restart = {"rtc_utc",        "long_paths",   "notification_center_off",
                                           "ipv4_preferred", "ipv6_disable", "teredo_disable",
                                           "fast_startup_off", "disable_smb1"};
    for (std::size_t i = 0; i < SPECS().size(); ++i) {
        const auto& [key, s] = SPECS()[i];
        SCOPED_TRACE(key);
        const Row& row = *find(key);
        const std::string description = s["description"];
        EXPECT_EQ(description, row.description + SPEC_ENDING);
        if (i >= FIRST_EXTENSION_ROW) {
            // Extension rows end with two shared sentences in a fixed order: the extension's own
            // ending, which is already part of the row's description, and then the one added to
            // every session row.
            EXPECT_TRUE(ends_with(description, std::string(release290_choices::ENDING) + SPEC_ENDING));
        } else {
            EXPECT_FALSE(ends_with(row.description, release290_choices::ENDING));
        }
        EXPECT_EQ(s["timing"], restart.contains(key) ? RESTART_TIMING : RELOAD_TIMING);
        EXPECT_EQ(s["restart_required"], restart.contains(key));
        EXPECT_EQ(s["category"], "Windows · " + row.group);
        EXPECT_EQ(s["title"], row.title);
        // These flags are the same for every row, whatever its kind: each choice is optional and
        // manual, and none is on by default or recommended.
        for (const char* flag : {"optional", "manual_only", "experimental", "system_only"}) EXPECT_EQ(s[flag], true);
        for (const char* flag : {"default_enabled", "recommended"}) EXPECT_EQ(s[flag], false);
        // Works out the expected flag from the row itself. The hive settles it for registry and
        // unsupported rows, while services, tasks and feature rows need an administrator whatever
        // their hive says.
        const bool admin = row.hive == LOCAL_MACHINE || row.kind == Kind::services || row.kind == Kind::tasks ||
                           row.kind == Kind::feature;
        EXPECT_EQ(s["requires_admin"], admin);
    }
    EXPECT_EQ((*spec("typing_spelling"))["requires_admin"], false);
    EXPECT_EQ((*spec("system_restore_off"))["requires_admin"], true);
}

TEST(WindowsChoiceCatalog, SixRowsNameTheirExclusivePeers) {
    // A prefix tells which sort of entry a peer is: "service:" or "session:". The three IPv6 rows
    // each name the other two, so the exclusion holds from whichever side it is read.
    // "session:hibernation" points to a session row that is not part of this catalogue.
    const std::map<std::string, Json> peers = {
        {"disable_wer", Json::array({"service:WerSvc"})},
        {"disable_spooler", Json::array({"service:Spooler"})},
        {"ipv4_preferred", Json::array({"session:ipv6_disable", "session:teredo_disable"})},
        {"ipv6_disable", Json::array({"session:ipv4_preferred", "session:teredo_disable"})},
        {"teredo_disable", Json::array({"session:ipv4_preferred", "session:ipv6_disable"})},
        {"fast_startup_off", Json::array({"session:hibernation"})},
    };
    for (const auto& [key, s] : SPECS()) {
        const auto it = peers.find(key);
        if (it == peers.end()) {
            // Rows without peers must leave the member out altogether; an empty array would fail
            // here.
            EXPECT_FALSE(s.contains("exclusive_with")) << key;
        } else {
            EXPECT_EQ(s["exclusive_with"], it->second) << key;
        }
    }
}

}  // namespace
}  // namespace velqora::services::windows_choice_catalog
