// The machine images, and how a machine folder comes to be.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include <sys/stat.h>

#include "sim_test_support.hpp"
#include "velqora/platform/default_platform.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/platform/tray.hpp"

namespace velqora::platform::sim::testing {
namespace {

// One row holds what an image must report. ImageTest checks the Windows fields twice, once in the
// state JSON and once in the registry, so an image whose two sides disagree fails. The build and
// the GPU vendor are kept as text because both are compared as strings.
struct ImageCase {
    const char* image;
    const char* product_name;
    const char* edition_id;
    const char* build;
    const char* display_version;
    bool elevated;
    bool domain_joined;
    const char* power_source;
    const char* gpu_vendor_id;
};

// GoogleTest finds this overload through the namespace of its argument, so a failing case is
// printed as its image name instead of raw bytes. It has to stay in the same namespace as the
// struct.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.image; }

// ImagesAreDistinctMachines walks this table too and expects sets of exactly 3, so a new row means
// changing those counts as well.
const ImageCase IMAGES[] = {
    {"gaming-desktop", "Windows 11 Pro", "Professional", "22631", "23H2", true, false, "ac", "0x10DE"},
    {"home-notebook", "Windows 10 Home", "Core", "19045", "22H2", true, false, "dc", "0x8086"},
    {"enterprise-workstation", "Windows 11 Enterprise", "Enterprise", "22621", "22H2", false, true, "ac", "0x10DE"},
};

class ImageTest : public SimTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageTest, LoadsWithItsOwnWindowsAndHardware) {
    const ImageCase& c = GetParam();
    auto m = open(c.image);
    EXPECT_EQ(m->image_name(), c.image);
    const Json state = m->read_state();
    // This is a reference into state, which therefore has to outlive every use of w below.
    const Json& w = state["windows"];
    EXPECT_EQ(w["product_name"], c.product_name);
    EXPECT_EQ(w["edition_id"], c.edition_id);
    EXPECT_EQ(w["current_build"], c.build);
    EXPECT_EQ(w["display_version"], c.display_version);
    EXPECT_EQ(w["domain_joined"], c.domain_joined);
    // Elevation is asked of the process interface, not read from the JSON, so this covers the path
    // that callers use.
    EXPECT_EQ(m->processes().is_elevated(), c.elevated);
    EXPECT_EQ(state["power"]["source"], c.power_source);
    EXPECT_EQ(state["gpus"][0]["vendor_id"], c.gpu_vendor_id);

    // The registry says the same as the image's summary.
    auto& reg = m->registry();
    const std::string cv = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    EXPECT_EQ(reg.get(Hive::hklm, RegView::key64, cv, "EditionID").value.text, c.edition_id);
    EXPECT_EQ(reg.get(Hive::hklm, RegView::key64, cv, "CurrentBuild").value.text, c.build);
    // Windows keeps the build under both names, and programs read either one, so the two must
    // agree.
    EXPECT_EQ(reg.get(Hive::hklm, RegView::key64, cv, "CurrentBuildNumber").value.text, c.build);
    EXPECT_EQ(reg.get(Hive::hklm, RegView::key64, cv, "DisplayVersion").value.text, c.display_version);
    EXPECT_EQ(reg.get(Hive::hklm, RegView::key64, cv, "InstallationType").value.text, "Client");
    // UBR is a number, unlike the build. Its status is asserted first so that type and value are
    // only looked at after a successful read, and the expected number comes from the state, which
    // is why the table has no column for it.
    const RegRead ubr = reg.get(Hive::hklm, RegView::key64, cv, "UBR");
    ASSERT_TRUE(ubr.ok());
    EXPECT_EQ(ubr.value.type, RegType::dword);
    EXPECT_EQ(ubr.value.number, w["ubr"].get<std::uint64_t>());
    // Only its presence is checked, since this value need not equal product_name: on real Windows
    // 11 it still says Windows 10.
    EXPECT_TRUE(reg.get(Hive::hklm, RegView::key64, cv, "ProductName").ok());

    const std::string cpu = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
    EXPECT_TRUE(reg.get(Hive::hklm, RegView::key64, cpu, "ProcessorNameString").ok());
    // The tilde is part of the value's real name on Windows.
    EXPECT_EQ(reg.get(Hive::hklm, RegView::key64, cpu, "~MHz").value.type, RegType::dword);
    EXPECT_TRUE(reg.get(Hive::hklm, RegView::key64, "HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer").ok());
    EXPECT_TRUE(reg.get(Hive::hkcu, RegView::key64, "Control Panel\\Desktop", "MenuShowDelay").ok());

    // Known folders exist on the drive, and the system's folders never move.
    for (KnownFolder f : {KnownFolder::profile, KnownFolder::local_app_data, KnownFolder::documents, KnownFolder::temp,
                          KnownFolder::system32, KnownFolder::program_files}) {
        const auto p = m->fs().known_folder(f);
        // Stops before the optional is dereferenced; an image without one of these six folders
        // fails here.
        ASSERT_TRUE(p.has_value());
        EXPECT_TRUE(m->fs().stat_nofollow(*p).is_directory) << *p;
    }
    EXPECT_EQ(m->fs().known_folder(KnownFolder::system32), "C:\\Windows\\System32");
    // The profile depends on the image's user, so it is compared with the state and not with a
    // fixed path as system32 is.
    EXPECT_EQ(m->fs().known_folder(KnownFolder::profile), state["user"]["profile"]);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageTest, ::testing::ValuesIn(IMAGES),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter's name, so "gaming-desktop" becomes "gaming_desktop".
                             std::string n = info.param.image;
                             for (char& ch : n) {
                                 if (ch == '-') ch = '_';
                             }
                             return n;
                         });

TEST_F(SimTest, ImagesAreDistinctMachines) {
    // A set drops duplicates, so a size equal to the number of images proves that no two of them
    // share the value.
    std::set<std::string> sids, computers, products, kernels;
    for (const auto& c : IMAGES) {
        // Each image needs a fresh folder. An existing machine keeps its first image whatever is
        // asked, so with one shared folder every pass would read the same machine and the sets
        // would end with a single element.
        TempDir dir;
        auto m = SimPlatform::open(dir.path() + "/m", c.image);
        const Json s = m->read_state();
        sids.insert(s["user"]["sid"].get<std::string>());
        computers.insert(s["windows"]["computer_name"].get<std::string>());
        products.insert(s["windows"]["product_name"].get<std::string>());
        kernels.insert(s["windows"]["kernel_file_version"].get<std::string>());
    }
    EXPECT_EQ(sids.size(), 3u);
    EXPECT_EQ(computers.size(), 3u);
    EXPECT_EQ(products.size(), 3u);
    EXPECT_EQ(kernels.size(), 3u);
}

TEST_F(SimTest, EachImageHasWhatItsRoleNeeds) {
    {
        auto m = SimPlatform::open(temp_.path() + "/gaming", "gaming-desktop");
        const Json s = m->read_state();
        EXPECT_FALSE(s["power"]["battery"]["present"].get<bool>());
        EXPECT_EQ(s["gpus"][0]["vendor"], "NVIDIA");
        EXPECT_TRUE(s["gpus"][0]["discrete"].get<bool>());
        EXPECT_GT(s["displays"][0]["current"]["refresh_hz"].get<int>(), 60);
        // The Steam library lives on the drive, with its second library on D:.
        const std::string vdf =
            m->fs().read_file("C:\\Program Files (x86)\\Steam\\steamapps\\libraryfolders.vdf", 1 << 20);
        // The file's own format doubles backslashes, so its text holds D: followed by two of them.
        // The C++ literal doubles each again, which gives the four seen here.
        EXPECT_NE(vdf.find("D:\\\\SteamLibrary"), std::string::npos);
        EXPECT_TRUE(m->fs().stat_nofollow("D:\\SteamLibrary\\steamapps\\appmanifest_1172470.acf").exists);
    }
    {
        auto m = SimPlatform::open(temp_.path() + "/notebook", "home-notebook");
        const Json s = m->read_state();
        EXPECT_TRUE(s["power"]["battery"]["present"].get<bool>());
        EXPECT_FALSE(s["power"]["battery"]["charging"].get<bool>());
        // The count is exact, so adding a second power plan to the notebook image breaks this
        // line.
        EXPECT_EQ(s["power"]["plans"].size(), 1u);  // modern standby: balanced only
        EXPECT_FALSE(s["gpus"][0]["discrete"].get<bool>());
        // Documents moved into OneDrive under a Portuguese, non-ASCII name.
        const auto desktop = m->fs().known_folder(KnownFolder::desktop);
        ASSERT_TRUE(desktop);
        // The comparison is byte for byte, so the path must come back in the same encoding as this
        // source file. The stat below then shows that the accented name also resolves to a real
        // folder on the drive.
        EXPECT_EQ(*desktop, "C:\\Users\\maria\\OneDrive\\Área de Trabalho");
        EXPECT_TRUE(m->fs().stat_nofollow(*desktop).is_directory);
    }
    {
        auto m = SimPlatform::open(temp_.path() + "/enterprise", "enterprise-workstation");
        const Json s = m->read_state();
        EXPECT_TRUE(s["windows"]["managed"]["mdm_enrolled"].get<bool>());
        EXPECT_EQ(s["user"]["domain"], "LUMENFARMA");
        EXPECT_EQ(s["windows"]["ui_language"], "en-US");
        // WUServer is the policy that names a company's own update server. Finding it shows that
        // the managed state in the JSON has its counterpart in the registry.
        const auto policy = m->registry().get(Hive::hklm, RegView::key64,
                                              "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate", "WUServer");
        EXPECT_TRUE(policy.ok());
    }
}

// A bare name, a name with .json and a full path all lead to the same file, and a path that was
// already found maps to itself. An empty name picks the default. An unknown one gives an empty
// string and does not throw; the exception comes later, from open.
TEST(FindImage, ByNameFileNameAndPath) {
    const std::string by_name = find_image("home-notebook");
    ASSERT_FALSE(by_name.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(by_name));
    EXPECT_EQ(find_image("home-notebook.json"), by_name);
    EXPECT_EQ(find_image(by_name), by_name);
    EXPECT_EQ(find_image(""), find_image(default_image_name()));
    EXPECT_EQ(default_image_name(), "gaming-desktop");
    EXPECT_EQ(find_image("no-such-machine"), "");
    EXPECT_EQ(find_image("/no/such/image.json"), "");
}

TEST_F(SimTest, PlainOpenUsesTheDefaultImage) {
    auto m = SimPlatform::open(machine_dir());
    EXPECT_EQ(m->image_name(), "gaming-desktop");
    EXPECT_EQ(m->description(), "máquina simulada gaming-desktop em " + m->machine_dir());
    // The simulated C: is the host folder drive_c inside the machine folder, so C:\Users\Lucas can
    // be checked with plain filesystem calls.
    EXPECT_TRUE(std::filesystem::is_directory(machine_dir() + "/drive_c/Users/Lucas"));
}

TEST_F(SimTest, EnvironmentChoosesFolderAndImage) {
    const std::string data = temp_.path() + "/data";
    {
        // No variable is set here, so the folder falls back to "sim" under the data folder and the
        // image to the default.
        FixedEnvironment env({});
        auto m = open_from_environment(env, data);
        EXPECT_EQ(m->machine_dir(), data + "/sim");
        EXPECT_EQ(m->image_name(), "gaming-desktop");
        EXPECT_FALSE(m->tray().available()) << "a plain run has no notification area";
    }
    {
        // This reopens the folder made by the block above, yet now there is a tray: it follows the
        // environment of each opening and is not a lasting property of the machine.
        FixedEnvironment env(std::map<std::string, std::string>{{"VELQORA_SIM_TRAY", "1"}});
        EXPECT_TRUE(open_from_environment(env, data)->tray().available());
    }
    {
        FixedEnvironment env({{"VELQORA_SIM_DIR", temp_.path() + "/elsewhere"}, {"VELQORA_SIM_MACHINE", "home-notebook"}});
        auto m = make_default_platform(env, data);
        // The factory returns the general platform type. The cast proves that the simulation was
        // chosen, and it has to be checked for null before the two lines that use it.
        auto* sim = dynamic_cast<SimPlatform*>(m.get());
        ASSERT_NE(sim, nullptr);
        EXPECT_EQ(sim->machine_dir(), temp_.path() + "/elsewhere");
        EXPECT_EQ(sim->image_name(), "home-notebook");
    }
    {
        // Empty settings count as unset.
        FixedEnvironment env({{"VELQORA_SIM_DIR", ""}, {"VELQORA_SIM_MACHINE", ""}});
        // The first block already made this folder, so an existing machine is opened here and only
        // the choice of folder is tested.
        EXPECT_EQ(open_from_environment(env, data)->machine_dir(), data + "/sim");
    }
}

TEST_F(SimTest, AnExistingMachineIsKeptWhateverImageIsAsked) {
    {
        // The inner scope destroys this object before the folder is opened again, so the 7 read at
        // the end must come from disk and not from memory.
        auto m = open("home-notebook");
        ASSERT_EQ(m->registry().set(Hive::hkcu, RegView::key64, "Software\\Velqora", "Kept", RegValue::dword(7)),
                  RegStatus::ok);
    }
    auto again = open("enterprise-workstation");
    EXPECT_EQ(again->image_name(), "home-notebook");
    EXPECT_EQ(again->registry().get(Hive::hkcu, RegView::key64, "Software\\Velqora", "Kept").value.number, 7u);
}

TEST_F(SimTest, AStateOfAnotherFormatIsNotGuessedAt) {
    // The temporary platform is gone at the end of this statement, so the next open has to read
    // the changed format from the saved state. It must then refuse with InternalError instead of
    // trying to interpret the rest.
    open()->update_state([](Json& state) {
        state["machine"]["format"] = 99;
        return true;
    });
    EXPECT_THROW(open(), InternalError);
}

TEST_F(SimTest, AFolderWithOtherFilesIsNotTakenOver) {
    std::filesystem::create_directories(machine_dir());
    // The temporary stream is flushed and closed at the end of the statement, so the file is on
    // disk before open looks at the folder.
    std::ofstream(machine_dir() + "/notes.txt") << "mine";
    EXPECT_THROW(open(), InternalError);
    // The refusal has to come before anything is created: neither the drive nor the state file may
    // appear beside the user's own file.
    EXPECT_FALSE(std::filesystem::exists(machine_dir() + "/drive_c"));
    EXPECT_FALSE(std::filesystem::exists(machine_dir() + "/machine.json"));
}

TEST_F(SimTest, AMissingImageLeavesTheFolderUsable) {
    // The failed attempt must leave nothing that the next open would take for an existing machine
    // or for somebody else's files, or the second call would fail or get the wrong image.
    EXPECT_THROW(open("no-such-machine"), InternalError);
    auto m = open("home-notebook");
    EXPECT_EQ(m->image_name(), "home-notebook");
}

TEST_F(SimTest, TheImagesSessionRunsFromWhenItsFolderWasMade) {
    struct Case {
        const char* image;
        // For the notebook, 6129 seconds is 1 h 42 min 9 s. The session must keep this length
        // although its boot time is moved to fit the moment the folder is made.
        std::chrono::seconds uptime;  // from the image's boot_time to its captured_at
    };
    const Case cases[] = {
        {"gaming-desktop", std::chrono::seconds(4883)},
        {"home-notebook", std::chrono::seconds(6129)},
        {"enterprise-workstation", std::chrono::seconds(8514)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        // Rounded down because created_at may be kept in whole seconds. If the clock read
        // 12:00:00.7 and the state said 12:00:00, an unrounded lower bound would fail.
        const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        const Json state = SimPlatform::open(temp_.path() + "/" + c.image, c.image)->read_state();
        const auto created = parse_utc(state["machine"]["created_at"].get<std::string>());
        ASSERT_TRUE(created);
        EXPECT_GE(*created, before);
        EXPECT_LE(*created, std::chrono::system_clock::now());
        const auto boot = parse_utc(state["windows"]["boot_time"].get<std::string>());
        ASSERT_TRUE(boot);
        // Boot time and creation time have to move together. If the boot time stayed as written in
        // the image, the difference would grow with the image's age.
        EXPECT_EQ(*created - *boot, c.uptime) << "up as long as when the image was taken";
        // Every listed process started in this session, no later than now.
        const auto filetime = [](std::chrono::system_clock::time_point t) {
            // Windows file times count 100-nanosecond ticks from 1601, which is 11644473600
            // seconds before the Unix epoch. Both parts are therefore scaled by ten million: Unix
            // second 1 becomes 116444736010000000. Fractions of a second are dropped.
            return 116444736000000000ull +
                   static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()) *
                       10000000ull;
        };
        for (const auto& p : state["processes"]) {
            const auto created_at = p["creation_time"].get<std::uint64_t>();
            // Process times must be shifted along with the boot time. A time left as captured, or
            // a creation_time of 0, falls below this bound.
            EXPECT_GE(created_at, filetime(*boot)) << p["name"];
            EXPECT_LE(created_at, filetime(*created)) << p["name"];
        }
    }
}

// The change breaks a valid image, and the text in mentions must appear somewhere in the error, so
// rewording a message in the loader can fail these cases.
struct BadImage {
    const char* name;
    const char* change;  // a JSON object merged over a valid image
    const char* mentions;
};

void PrintTo(const BadImage& c, std::ostream* os) { *os << c.name; }

// The name column becomes the test's name, so it must be unique and use only letters, digits and
// underscores. Two limits are tested at the first refused value: 4294967296 is one more than a
// 32-bit DWORD can hold, and process id 4194304 is refused with a message that asks for ids below
// it.
const BadImage BAD_IMAGES[] = {
    {"no_windows", R"({"windows": null})", "\"windows\""},
    {"unknown_value_type", R"({"registry": {"HKLM\\SOFTWARE\\X": {"V": {"type": "REG_FLOAT", "data": 1}}}})", "REG_FLOAT"},
    {"dword_too_large", R"({"registry": {"HKLM\\SOFTWARE\\X": {"V": {"type": "REG_DWORD", "data": 4294967296}}}})", "too large"},
    {"binary_not_hex", R"({"registry": {"HKLM\\SOFTWARE\\X": {"V": {"type": "REG_BINARY", "data": "0g"}}}})", "hex"},
    {"unknown_hive", R"({"registry": {"HKXX\\SOFTWARE": {}}})", "HKXX"},
    {"unknown_known_folder", R"({"known_folders": {"Music": "C:\\Users\\Lucas\\Music"}})", "Music"},
    {"host_path_for_a_file", R"({"files": {"/etc/passwd": "x"}})", "files"},
    {"bad_access", R"({"registry_access": {"HKLM\\SAM": "hidden"}})", "read_denied"},
    {"process_without_pid", R"({"processes": [{"name": "x.exe"}]})", "pid"},
    {"process_id_in_the_simulated_range", R"({"processes": [{"pid": 4194304, "name": "x.exe"}]})", "below 4194304"},
    {"window_without_handle", R"({"top_windows": [{"pid": 1, "title": "x"}]})", "handle"},
    {"two_windows_of_one_handle",
     R"({"top_windows": [{"handle": 7, "pid": 1, "title": "a"}, {"handle": 7, "pid": 1, "title": "b"}]})", "unique"},
    {"window_of_a_simulated_id", R"({"top_windows": [{"handle": 7, "pid": 4194304, "title": "x"}]})", "below 4194304"},
    {"window_closing_in_no_known_way", R"({"top_windows": [{"handle": 7, "pid": 1, "title": "x", "on_close": "crash"}]})",
     "on_close"},
    {"captured_at_not_a_time", R"({"machine": {"captured_at": "ontem"}})", "captured_at"},
    {"captured_before_the_boot", R"({"machine": {"captured_at": "2024-08-26T20:00:00Z"}})", "before windows.boot_time"},
    {"faults_not_a_list", R"({"faults": {"kind": "crash_at"}})", "list of faults"},
    {"a_fault_of_no_kind", R"({"faults": [{"kind": "fail_everything", "target": "file:C:\\x"}]})", "fail_everything"},
};

class BadImageTest : public SimTest, public ::testing::WithParamInterface<BadImage> {};

TEST_P(BadImageTest, IsRefusedWithWhatIsWrong) {
    Json image = jsonutil::parse(
        [] {
            // Starting from a complete image means that the merged change is the only thing wrong,
            // so the error can be tied to it.
            std::ifstream in(find_image("gaming-desktop"));
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }());
    const Json change = Json::parse(GetParam().change);
    // The merge goes one level deep. Null removes the key, as for "windows". An object laid over
    // an object sets just the named inner keys, so a bad registry key joins the good ones.
    // Anything else replaces the old value, so a list such as "processes" is swapped whole.
    for (auto it = change.begin(); it != change.end(); ++it) {
        if (it.value().is_null()) {
            // Erasing keeps the key absent; assigning the null would leave it in the image with a
            // null value, which is another case.
            image.erase(it.key());
        } else if (it.value().is_object() && image[it.key()].is_object()) {
            for (auto inner = it.value().begin(); inner != it.value().end(); ++inner) image[it.key()][inner.key()] = inner.value();
        } else {
            image[it.key()] = it.value();
        }
    }
    const std::string path = temp_.path() + "/bad.json";
    std::ofstream(path) << image.dump();
    try {
        // Only InternalError is caught below, so another kind of exception also fails the test.
        open(path);
        FAIL() << "accepted";
    } catch (const InternalError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().mentions), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Images, BadImageTest, ::testing::ValuesIn(BAD_IMAGES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, AnImagesFaultsAreArmedFromTheStart) {
    Json image = jsonutil::parse([] {
        std::ifstream in(find_image("gaming-desktop"));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }());
    // The first fault leaves out its count and the second its value, so the loader has to accept
    // both forms.
    image["faults"] = Json::array({Json{{"kind", "hold_at"}, {"target", "batch.row"}, {"value", "solta"}},
                                   Json{{"kind", "fail_read"}, {"target", "metrics:processes"}, {"count", 2}}});
    const std::string path = temp_.path() + "/with-faults.json";
    std::ofstream(path) << image.dump();
    // The list is copied into faults, so it stays valid after the temporary platform is destroyed.
    const auto faults = open(path)->armed_faults();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].kind, "hold_at");
    EXPECT_EQ(faults[0].value, "solta");
    EXPECT_EQ(faults[1].target, "metrics:processes");
    EXPECT_EQ(faults[1].count, 2);
}

TEST_F(SimTest, TheStateIsReadAgainOnlyAfterAChange) {
    auto a = open();
    auto b = open();
    auto& reg_a = a->registry();
    // The baseline is taken after opening, so reads needed to open the machine do not count.
    const auto reads = a->state_reads();
    for (int i = 0; i < 20; ++i) (void)reg_a.get(Hive::hkcu, RegView::key64, "Control Panel\\Desktop", "MenuShowDelay");
    // Refusals change nothing, so they keep the copy too.
    for (int i = 0; i < 5; ++i) EXPECT_THROW(a->fs().read_file("C:\\missing.txt", 10), FsError);
    ASSERT_EQ(reg_a.set(Hive::hkcu, RegView::key64, "Software\\Velqora", "N", RegValue::dword(1)), RegStatus::ok);
    // Its own writes do not make it read the file again.
    EXPECT_EQ(a->state_reads(), reads);

    const auto reads_b = b->state_reads();
    EXPECT_EQ(b->registry().get(Hive::hkcu, RegView::key64, "Software\\Velqora", "N").value.number, 1u);
    // The write through the first object made this one's copy stale, so the first get reloads it
    // exactly once. The same get repeated below must be served from the new copy.
    EXPECT_EQ(b->state_reads(), reads_b + 1);
    (void)b->registry().get(Hive::hkcu, RegView::key64, "Software\\Velqora", "N");
    EXPECT_EQ(b->state_reads(), reads_b + 1);
}

// A helper's start and end change only the running programs' own file: machine.json stays as it
// was (no rewrite, no sync), and another object of the run still sees the helper while it runs.
TEST_F(SimTest, AHelpersStartAndEndRewriteOnlyTheRunningProgramsFile) {
    auto a = open();
    auto b = open();
    const std::string machine_file = machine_dir() + "/" + STATE_FILE;
    // A file swapped for a new one shows in the inode, and one written in place shows in the
    // modification time, so the pair catches both ways of rewriting. Seconds and nanoseconds are
    // joined into one number: 2 s and 5 ns give 2000000005.
    const auto identity = [&]() {
        struct stat st {};
        EXPECT_EQ(::stat(machine_file.c_str(), &st), 0);
        return std::make_pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL);
    };
    const auto listed = [&](SimPlatform& machine) {
        int found = 0;
        for (const auto& p : machine.metrics().processes(4096).entries) found += p.name == "probe.exe";
        return found;
    };
    // Both baselines are taken after the two openings, so whatever those wrote or read is left out
    // of the comparison.
    const auto written = identity();
    const auto reads_b = b->state_reads();
    // The counter can never give -1, so the first round cannot pass unless the tool really ran.
    int seen_while_running = -1;
    // The tool's body runs inside run() and in this process, which is why it can ask the other
    // object for its list at the moment the helper is active, and leave the answer in a local
    // variable.
    a->add_tool("probe.exe", [&](SimContext&, const SpawnRequest&) {
        seen_while_running = listed(*b);
        SpawnResult r;
        r.exit_code = 0;
        return r;
    });
    SpawnRequest request;
    // Only the last part of the path has to match the name given to add_tool.
    request.executable = "C:\\Windows\\System32\\probe.exe";
    request.timeout_seconds = 5;
    for (int i = 0; i < 3; ++i) {
        const SpawnResult r = a->processes().run(request);
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_EQ(seen_while_running, 1) << "another process of the run sees the running helper";
        EXPECT_EQ(listed(*b), 0) << "and sees it gone once it ended";
    }
    EXPECT_EQ(identity(), written) << "the machine's own file was not rewritten";
    EXPECT_EQ(b->state_reads(), reads_b) << "nor read again by the other object";
    // Each start is recorded by file name, repeats included, which confirms that all three rounds
    // ran.
    EXPECT_EQ(a->started_programs(), (std::vector<std::string>{"probe.exe", "probe.exe", "probe.exe"}));

    // A change of the machine is still written, and read by the other object.
    ASSERT_EQ(a->registry().set(Hive::hkcu, RegView::key64, "Software\\Velqora", "N", RegValue::dword(1)), RegStatus::ok);
    // This also shows that the identity check can notice a write; without it, the equality above
    // would prove little.
    EXPECT_NE(identity(), written);
    EXPECT_EQ(b->registry().get(Hive::hkcu, RegView::key64, "Software\\Velqora", "N").value.number, 1u);
}

}  // namespace
}  // namespace velqora::platform::sim::testing
