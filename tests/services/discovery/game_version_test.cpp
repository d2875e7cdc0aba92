// Game version evidence and the mod inventory: which evidence identifies a version and which is
// ambiguous, the version resource reader, the bounds, and what the mod folders list.
#include "velqora/services/discovery/game_version.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "jar_files.hpp"
#include "pe_images.hpp"
#include "python_oracle.hpp"
#include "sim_test_support.hpp"
#include "velqora/platform/file_versions.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/discovery/game_mod_inventory.hpp"

namespace velqora::services::game_version {
namespace {

namespace fsys = std::filesystem;
using pe_images::exe;
using pe_images::pe_image;
using pe_images::version_block;
using platform::fixed_file_version;
using platform::MAX_VERSION_INFO_BYTES;
using platform::pe_image_version;

// Serves a string as the reader's byte source. The bounds test matters because `substr` throws
// `std::out_of_range` when the offset lies past the end. A request starting inside the string but
// running over its end is shortened by `substr`, so the reader sees truncated files as short or
// empty reads.
std::optional<std::string> image_version(const std::string& image) {
    return pe_image_version([&](std::uint64_t offset, std::size_t length) {
        return offset >= image.size() ? std::string() : image.substr(offset, length);
    });
}

// The upper half feeds a bare version block to `fixed_file_version`. The lower half wraps the same
// block in an image, so `image_version` must first find it through the headers and resources.
// Every refusal is `nullopt`, never a partial version or an exception.
TEST(VersionResource, FixedFileInformationAndImages) {
    EXPECT_EQ(fixed_file_version(version_block(1, 2, 3, 4)), "1.2.3.4");
    // 65535 is the largest value a 16-bit part can hold, so this row fails if a part is read as
    // signed or spills into its neighbour.
    EXPECT_EQ(fixed_file_version(version_block(65535, 0, 7, 65535)), "65535.0.7.65535");
    // The fixed information must begin with the signature 0xFEEF04BD. This block is one lower, and
    // its otherwise readable numbers are not used.
    EXPECT_EQ(fixed_file_version(version_block(1, 2, 3, 4, 0xFEEF04BC)), std::nullopt);
    // The block's key differs from VS_VERSION_INFO only in its last letter, so a check of the
    // prefix alone would accept it.
    EXPECT_EQ(fixed_file_version(version_block(1, 2, 3, 4, 0xFEEF04BD, "VS_VERSION_INFX")), std::nullopt);
    EXPECT_EQ(fixed_file_version(version_block(1, 2, 3, 4, 0xFEEF04BD, "VS_VERSION_INFO", 51)), std::nullopt);
    EXPECT_EQ(fixed_file_version(version_block(1, 2, 3, 4).substr(0, 60)), std::nullopt);
    EXPECT_EQ(fixed_file_version(std::string(MAX_VERSION_INFO_BYTES + 1, '\0')), std::nullopt);

    EXPECT_EQ(image_version(pe_image(version_block(10, 0, 19041, 1))), "10.0.19041.1");
    EXPECT_EQ(image_version(pe_image(version_block(3, 1, 4, 1), false)), "3.1.4.1");
    EXPECT_EQ(image_version(pe_image(version_block(1, 2, 3, 4), true, 14)), std::nullopt);  // an icon group only
    std::string no_mz = pe_image(version_block(1, 2, 3, 4));
    // Only the first byte changes, which turns the leading MZ into NZ. The rest of the image,
    // version resource included, stays intact and still must not be read.
    no_mz[0] = 'N';
    EXPECT_EQ(image_version(no_mz), std::nullopt);
    EXPECT_EQ(image_version(pe_image(version_block(1, 2, 3, 4)).substr(0, 0x240)), std::nullopt);  // cut short
    // Nothing follows the two signature bytes, so later reads get the empty string from the
    // `image_version` callback and must be taken as a refusal.
    EXPECT_EQ(image_version("MZ"), std::nullopt);
}

// Debian's python3-pefile, from its own folder whichever Python comes first on the path.
constexpr const char* PEFILE_ORACLE = R"(import sys
sys.path.append('/usr/lib/python3/dist-packages')
import pefile
pe = pefile.PE(sys.argv[1])
infos = getattr(pe, 'VS_FIXEDFILEINFO', [])
out = ''
if infos:
    f = infos[0]
    out = '%d.%d.%d.%d' % (f.FileVersionMS >> 16, f.FileVersionMS & 0xFFFF, f.FileVersionLS >> 16, f.FileVersionLS & 0xFFFF)
open(sys.argv[2], 'w').write(out)
)";

TEST(VersionResource, FileVersionsMatchPythonPefile) {
    struct Case {
        std::string image;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {pe_image(version_block(10, 0, 19041, 1)), "10.0.19041.1"},
        {pe_image(version_block(3, 1, 4, 1), false), "3.1.4.1"},
        {pe_image(version_block(65535, 0, 7, 65535)), "65535.0.7.65535"},
        {pe_image(version_block(0, 0, 0, 0)), "0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The script splits two 32-bit words into four parts. For 10.0.19041.1 the high word is 10
        // * 65536 + 0 = 655360; shifting it right by 16 gives 10 and masking with 0xFFFF gives 0.
        // The low word gives 19041 and 1 the same way.
        const auto theirs = oracle::run_python(PEFILE_ORACLE, c.image);
        // An ASSERT rather than an EXPECT, because the lines below dereference the optional and an
        // empty one must end the test here.
        ASSERT_TRUE(theirs);
        EXPECT_EQ(*theirs, c.expected);
        // The script writes an empty text when pefile finds no fixed information, so
        // `value_or("")` puts our missing answer in the same form before the two are compared.
        EXPECT_EQ(image_version(c.image).value_or(""), *theirs);
    }
}

// The length limit is tested from both sides: "1" plus 79 letters is 80 characters and passes, one
// letter more is 81 and fails. Dots, hyphens, underscores and plus signs are accepted inside the
// text, while a leading "v", a space, a slash and the empty text are refused.
TEST(VersionText, Rule) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"1.20.1", true},          {"1.21-pre1", true},         {"23w13a", true},  {"1.20.1+build_7", true},
        {"v1.20", false},          {"", false},                 {"1.20 1", false}, {"1" + std::string(79, 'a'), true},
        {"1" + std::string(80, 'a'), false}, {"1.20/1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(version_text(c.text), c.ok) << c.text;
}

// Gives each test its own simulated machine. Files are placed directly on the host folder behind
// the simulated drive, then read back through the platform, so a test can lay out links and odd
// bytes with plain `std::filesystem` calls.
class GameVersion : public platform::sim::testing::SimTest {
protected:
    // `sim_` is empty until this runs, so `put` and `folder` can't be used from a constructor. The
    // manual clock keeps time from advancing by itself during a test.
    void SetUp() override {
        sim_ = open("gaming-desktop");
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
    }
    // Creates missing parent folders first, because `std::ofstream` doesn't create them and would
    // fail silently. Writing to an existing path replaces its content.
    void put(const std::string& path, const std::string& content) {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        // Binary mode keeps executables, byte-order marks and line endings exactly as given. The
        // stream is a temporary, so it is flushed and closed at the end of this statement and the
        // next call can read the file.
        std::ofstream(host, std::ios::binary) << content;
    }
    void folder(const std::string& path) { fsys::create_directories(sim_->host_path(path)); }
    std::unique_ptr<platform::sim::SimPlatform> sim_;
};

// Builds a Steam app manifest in its quoted key and value format. `extra` lands at the same level
// as `buildid`, which lets a caller repeat that key; the nested `UserConfig` block makes the
// parser cope with a section inside the section.
std::string manifest(const std::string& appid, const std::string& build, const std::string& installdir,
                     const std::string& extra = {}) {
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid + "\"\n\t\"installdir\"\t\t\"" + installdir +
           "\"\n\t\"buildid\"\t\t\"" + build + "\"\n" + extra + "\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"brazilian\"\n\t}\n}\n";
}

// Writes one `net.minecraft` component for each version, so two versions make ambiguous metadata.
// The LWJGL component always comes first with a version of its own, which would be returned by a
// reader that took the first component instead of matching the uid.
std::string pack(const std::vector<std::string>& versions) {
    Json components = Json::array({Json{{"uid", "org.lwjgl3"}, {"version", "3.3.1"}}});
    for (const auto& v : versions) components.push_back(Json{{"uid", "net.minecraft"}, {"version", v}});
    return Json{{"formatVersion", 1}, {"components", components}}.dump();
}

TEST_F(GameVersion, EvidenceTable) {
    const std::string steam = "C:\\Jogos\\Steam\\steamapps";
    const std::string cs = steam + "\\common\\Counter-Strike Global Offensive";
    // Kept relative to the game folder, so the same tail can be placed under the Steam library and
    // under the folder outside `steamapps\common`.
    const std::string cs_exe = "\\game\\bin\\win64\\cs2.exe";
    const std::string cs_cfg = "\\game\\csgo\\cfg\\cs2_video.txt";
    const struct {
        const char* name;
        const char* id;
        std::map<std::string, std::string> files;
        // The path handed to `detect`, which may be a settings file or a folder. From
        // `cs2_video.txt` the steps up are `cfg`, `csgo`, `game` and then the install folder,
        // which is the fourth level and the one whose name must match `installdir`.
        std::string selected;
        const char* kind;
        // A null pointer marks a row that must identify nothing. Repeated evidence is not the same
        // as conflicting evidence: the Quilt row logs 1.21 twice and is identified, while 1.20.1
        // followed by 1.20.2 is not.
        const char* version;
    } cases[] = {
        {"steam build found four levels up", "cs2",
         {{steam + "\\appmanifest_730.acf", manifest("730", "14567890", "Counter-Strike Global Offensive")},
          {cs + cs_cfg, "x"}, {cs + cs_exe, exe("1.39.9.2")}},
         cs + cs_cfg, "steam_build", "14567890"},
        {"steam manifest after a byte-order mark", "cs2",
         {{steam + "\\appmanifest_730.acf", "\xEF\xBB\xBF" + manifest("730", "77", "Counter-Strike Global Offensive")}},
         cs, "steam_build", "77"},
        {"two buildid entries fall back on the executable", "cs2",
         {{steam + "\\appmanifest_730.acf",
           manifest("730", "1", "Counter-Strike Global Offensive", "\t\"buildid\"\t\t\"2\"\n")},
          {cs + cs_exe, exe("1.39.9.2")}},
         cs, "binary", "1.39.9.2"},
        {"installdir differing only in case", "cs2",
         {{steam + "\\appmanifest_730.acf", manifest("730", "1", "counter-strike global offensive")},
          {cs + cs_exe, exe("1.39.9.2")}},
         cs, "binary", "1.39.9.2"},
        {"another app id", "cs2",
         {{steam + "\\appmanifest_730.acf", manifest("731", "1", "Counter-Strike Global Offensive")}},
         cs, "unknown", nullptr},
        {"a build that is not digits", "cs2",
         {{steam + "\\appmanifest_730.acf", manifest("730", "12a", "Counter-Strike Global Offensive")}},
         cs, "unknown", nullptr},
        {"outside steamapps/common the executable answers", "cs2",
         {{"C:\\Outro\\steamapps\\appmanifest_730.acf", manifest("730", "5", "CS")},
          {"C:\\Outro\\steamapps\\jogos\\CS" + cs_exe, exe("1.39.9.3")}},
         "C:\\Outro\\steamapps\\jogos\\CS", "binary", "1.39.9.3"},
        {"0.0.0.0 is skipped for the next executable", "apex",
         {{"C:\\Apex\\r5apex.exe", exe("0.0.0.0")}, {"C:\\Apex\\r5apex_dx12.exe", exe("3.0.1.2")}},
         "C:\\Apex", "binary", "3.0.1.2"},
        {"0.0.0.0 alone identifies nothing", "apex", {{"C:\\Apex0\\r5apex.exe", exe("0.0.0.0")}}, "C:\\Apex0",
         "unknown", nullptr},
        {"a file that is no image", "gta", {{"C:\\GTA\\GTA5.exe", "MZ not really"}}, "C:\\GTA", "unknown", nullptr},
        {"an id without evidence sources", "valorant-x", {{"C:\\V\\x.exe", exe("1.0.0.1")}}, "C:\\V", "unknown", nullptr},
        {"minecraft instance metadata", "minecraft",
         {{"C:\\MMC\\inst\\mmc-pack.json", pack({"1.20.1"})}, {"C:\\MMC\\inst\\.minecraft\\options.txt", "x"}},
         "C:\\MMC\\inst\\.minecraft", "instance", "1.20.1"},
        {"two net.minecraft components consult the launch log", "minecraft",
         {{"C:\\MMC\\dup\\mmc-pack.json", pack({"1.20.1", "1.20.2"})},
          {"C:\\MMC\\dup\\logs\\latest.log", "[main/INFO]: Loading Minecraft 1.20.4 with Fabric Loader 0.15.7\n"}},
         "C:\\MMC\\dup", "last_launch", "1.20.4"},
        {"duplicate keys refuse the metadata", "minecraft",
         {{"C:\\MMC\\keys\\mmc-pack.json", R"({"components": [{"uid": "net.minecraft", "version": "1.20.1", "version": "1.19"}]})"}},
         "C:\\MMC\\keys", "unknown", nullptr},
        {"quilt launch log", "minecraft",
         {{"C:\\MC\\q\\logs\\latest.log", "Loading Minecraft 1.21 with Quilt Loader 0.26\nLoading Minecraft 1.21 with Quilt Loader 0.26\n"}},
         "C:\\MC\\q", "last_launch", "1.21"},
        {"two loaded versions identify nothing", "minecraft",
         {{"C:\\MC\\two\\logs\\latest.log",
           "Loading Minecraft 1.20.1 with Fabric Loader 0.14\nLoading Minecraft 1.20.2 with Fabric Loader 0.14\n"}},
         "C:\\MC\\two", "unknown", nullptr},
        {"a vanilla launch log identifies nothing", "minecraft",
         {{"C:\\MC\\van\\logs\\latest.log", "[main/INFO]: Setting user: Lucas\nBackend library: LWJGL version 3.3.1\n"}},
         "C:\\MC\\van", "unknown", nullptr},
        {"sims 4 version after a byte-order mark", "sims4",
         {{"C:\\Sims\\GameVersion.txt", "\xEF\xBB\xBF" "1.105.332\r\n"}, {"C:\\Sims\\Options.ini", "x"}},
         "C:\\Sims\\Options.ini", "config", "1.105.332"},
        {"two numbers are no sims 4 version", "sims4", {{"C:\\Sims2\\GameVersion.txt", "1.105"}}, "C:\\Sims2",
         "unknown", nullptr},
        {"league configuration line", "lol",
         {{"C:\\LoL\\game.cfg", "[General]\nCfgVersion = 14.1.555.1234 \nWindowMode=0\n"}}, "C:\\LoL", "config",
         "14.1.555.1234"},
        {"two configuration lines identify nothing", "lol",
         {{"C:\\LoL2\\game.cfg", "CfgVersion=14.1\nCfgVersion=14.2\n"}}, "C:\\LoL2", "unknown", nullptr},
    };
    for (const auto& c : cases) {
        for (const auto& [path, content] : c.files) put(path, content);
        const Json result = detect(*sim_, c.id, c.selected);
        EXPECT_EQ(result["kind"], c.kind) << c.name;
        if (c.version) {
            EXPECT_EQ(result["version"], c.version) << c.name;
            EXPECT_TRUE(result["identified"].get<bool>()) << c.name;
        } else {
            // Compares the whole object with `unknown()`, so a leftover version, source or message
            // from a rejected piece of evidence would also fail.
            EXPECT_EQ(result, unknown()) << c.name;
        }
        // Several rows share the same manifest and executable paths. Without this removal,
        // evidence from one row would answer for the next; only files are deleted, so empty
        // folders remain.
        for (const auto& [path, content] : c.files) fsys::remove(sim_->host_path(path));
    }
}

// These messages reach the user in Portuguese and state what kind of number is shown, so they are
// compared word for word.
TEST_F(GameVersion, MessagesNameTheEvidence) {
    put("C:\\S\\steamapps\\appmanifest_271590.acf", manifest("271590", "9001", "Grand Theft Auto V"));
    // The test creates only the manifest, not the game folder. The install folder's name comes
    // from the path text, and that is enough to match the manifest.
    const Json build = detect(*sim_, "gta", "C:\\S\\steamapps\\common\\Grand Theft Auto V");
    // Comparing the complete object also fixes the set of keys, so adding a member to the result
    // needs a change here.
    EXPECT_EQ(build, (Json{{"identified", true}, {"version", "9001"}, {"kind", "steam_build"}, {"source", "Steam"},
                           {"message", "Build Steam 9001 · não equivale ao número comercial da versão."}}));
    put("C:\\R\\RobloxPlayerBeta.exe", exe("0.601.0.6010"));
    EXPECT_EQ(detect(*sim_, "robloxflags", "C:\\R")["message"], "Versão do executável 0.601.0.6010.");
    EXPECT_EQ(detect(*sim_, "robloxflags", "C:\\R")["source"], "recurso do executável");
    EXPECT_EQ(unknown()["message"], "Versão não identificada nesta pasta. Ajustes específicos de versão ficam preservados.");
}

// Real evidence lives outside the game folder and is reachable from inside only through symbolic
// links. Following them would let files elsewhere decide the version of this folder.
TEST_F(GameVersion, LinkedEvidenceIsNoEvidence) {
    put("C:\\Fora\\appmanifest_730.acf", manifest("730", "1", "CS"));
    put("C:\\Fora\\cs2.exe", exe("1.2.3.4"));
    // `create_symlink` doesn't create parent folders, so the whole tree has to exist before the
    // two links are made.
    folder("C:\\L\\steamapps\\common\\CS\\game\\bin\\win64");
    fsys::create_symlink(sim_->host_path("C:\\Fora\\appmanifest_730.acf"), sim_->host_path("C:\\L\\steamapps\\appmanifest_730.acf"));
    fsys::create_symlink(sim_->host_path("C:\\Fora\\cs2.exe"), sim_->host_path("C:\\L\\steamapps\\common\\CS\\game\\bin\\win64\\cs2.exe"));
    EXPECT_EQ(detect(*sim_, "cs2", "C:\\L\\steamapps\\common\\CS"), unknown());
    EXPECT_EQ(pe_version(*sim_, "C:\\L\\steamapps\\common\\CS\\game\\bin\\win64\\cs2.exe"), std::nullopt);
    // The same file read by its real path gives a version, which shows that the refusal above
    // comes from the link and not from the executable's content.
    EXPECT_EQ(pe_version(*sim_, "C:\\Fora\\cs2.exe"), "1.2.3.4");
    EXPECT_EQ(pe_version(*sim_, "C:\\Fora\\nada.exe"), std::nullopt);
}

// Installed packages are identified from the names of registry keys alone. A single matching
// package is an answer; two are ambiguous.
TEST_F(GameVersion, BedrockPackages) {
    const std::string key = "Software\\Classes\\ActivatableClasses\\Package";
    const auto add = [&](const std::string& name) {
        EXPECT_EQ(sim_->registry().create_key(platform::Hive::hkcu, platform::RegView::key64, key + "\\" + name),
                  platform::RegStatus::ok);
    };
    add("Microsoft.WindowsCalculator_11.2210.0.0_x64__8wekyb3d8bbwe");
    // Of these four names only this one counts. The others differ in one respect each: another
    // application, a publisher suffix ending in "f" instead of "e", and a version of three parts
    // instead of four.
    add("Microsoft.MinecraftUWP_1.20.8101.0_x64__8wekyb3d8bbwe");
    add("Microsoft.MinecraftUWP_1.20.8101.0_x64__8wekyb3d8bbwf");
    add("Microsoft.MinecraftUWP_1.20.9_x64__8wekyb3d8bbwe");
    // The selected folder is never created, so this answer rests entirely on the registry.
    const Json one = detect(*sim_, "bedrock", "C:\\Nada");
    EXPECT_EQ(one["kind"], "package");
    EXPECT_EQ(one["version"], "1.20.8101.0");
    EXPECT_EQ(one["message"], "Pacote Bedrock instalado 1.20.8101.0; não é uma versão inferida pelo options.txt.");
    // A second valid package with another version and architecture removes the answer. Neither the
    // newer version nor the first one found is preferred.
    add("Microsoft.MinecraftUWP_1.21.2.0_arm64__8wekyb3d8bbwe");
    EXPECT_EQ(detect(*sim_, "bedrock", "C:\\Nada"), unknown());
    // Both packages are still registered and still conflict, yet the executable in the selected
    // folder settles the version.
    put("C:\\Bedrock\\Minecraft.Windows.exe", exe("1.21.2.0"));
    EXPECT_EQ(detect(*sim_, "bedrock", "C:\\Bedrock")["kind"], "binary");
}

}  // namespace
}  // namespace velqora::services::game_version

namespace velqora::services::game_mod_inventory {
namespace {

namespace fsys = std::filesystem;

// Inherits the simulated machine and the file helpers, while the separate class name gives the
// inventory tests their own suite.
class ModInventory : public game_version::GameVersion {};

// Keeps the order of the result, so callers can check the order in which folders are visited and
// must sort wherever that order isn't fixed.
std::vector<std::string> names(const Json& result) {
    std::vector<std::string> out;
    for (const auto& item : result["items"]) out.push_back(item["name"].get<std::string>());
    return out;
}

// The GTA layout mixes accepted and ignored files. The upper-case `.RPF` is listed, so extensions
// match regardless of case, while `readme.txt` and the game's own executable are left out.
TEST_F(ModInventory, KnownFoldersAndBounds) {
    put("C:\\GTA\\mods\\update.RPF", "x");
    put("C:\\GTA\\mods\\readme.txt", "x");
    put("C:\\GTA\\scripts\\Trainer.dll", "x");
    put("C:\\GTA\\scripts\\menu.cs", "x");
    put("C:\\GTA\\dinput8.asi", "x");
    put("C:\\GTA\\GTA5.exe", "x");
    const Json gta = scan(*sim_, "gta", "C:\\GTA", std::nullopt);
    auto gta_names = names(gta);
    // The range is half open and covers indexes 1 and 2, the two entries from `scripts`. The
    // entries around them stay put, so the comparison still checks that `mods` comes before
    // `scripts` and the game folder comes last.
    std::sort(gta_names.begin() + 1, gta_names.begin() + 3);  // one folder's entries come in the system's order
    EXPECT_EQ(gta_names, (std::vector<std::string>{"update.RPF", "Trainer.dll", "menu.cs", "dinput8.asi"}));
    EXPECT_FALSE(gta["limited"].get<bool>());
    EXPECT_EQ(gta["scope"], "Pastas conhecidas; não é uma varredura completa.");
    // Outside Minecraft only the file name is known, so the id and version are present but null.
    EXPECT_EQ(gta["items"][0], (Json{{"name", "update.RPF"}, {"id", nullptr}, {"version", nullptr}}));

    // Two bases holding an entry of the same name list it once; only sims4 reads its settings folder.
    put("C:\\Sims\\Mods\\casa.package", "x");
    put("C:\\Docs\\Sims 4\\Mods\\casa.package", "x");
    put("C:\\Docs\\Sims 4\\Mods\\roupa.ts4script", "x");
    // The last argument is a settings file, and its folder becomes the second base. The file
    // itself is not created here. Three files on disk give two names.
    auto sims = names(scan(*sim_, "sims4", "C:\\Sims", "C:\\Docs\\Sims 4\\Options.ini"));
    std::sort(sims.begin(), sims.end());
    EXPECT_EQ(sims, (std::vector<std::string>{"casa.package", "roupa.ts4script"}));

    // A mod folder and its `.mod` file share the number 111 and must appear as one entry.
    folder("C:\\Ark\\ShooterGame\\Content\\Mods\\111");
    put("C:\\Ark\\ShooterGame\\Content\\Mods\\111.mod", "x");
    EXPECT_EQ(names(scan(*sim_, "ark", "C:\\Ark", std::nullopt)), (std::vector<std::string>{"111"}));

    // The folder is full of GTA mods, but the game id decides which folders are searched. Having
    // nothing to search is a complete answer, so `limited` stays false.
    const Json none = scan(*sim_, "cs2", "C:\\GTA", std::nullopt);
    EXPECT_EQ(none["items"], Json::array());
    EXPECT_FALSE(none["limited"].get<bool>());
    // Minecraft: the Fabric metadata of the game folder's JARs; no mods folder is no mods, and no
    // game folder is an answer that covers nothing.
    const Json minecraft = scan(*sim_, "minecraft", "C:\\MC", std::nullopt);
    EXPECT_EQ(minecraft["items"], Json::array());
    EXPECT_FALSE(minecraft["limited"].get<bool>());
    EXPECT_EQ(minecraft["scope"], "Metadados Fabric; arquivos não são executados.");
    // The name, id and version expected below come from the metadata inside the JAR, and the text
    // file next to it is ignored.
    put("C:\\MC\\mods\\sodium.jar", velqora::testing::jars::mod_jar("sodium", "0.9.2+mc26.2"));
    put("C:\\MC\\mods\\leia.txt", "x");
    EXPECT_EQ(scan(*sim_, "minecraft", "C:\\MC", std::nullopt)["items"],
              Json::array({{{"name", "sodium"}, {"id", "sodium"}, {"version", "0.9.2+mc26.2"}}}));
    EXPECT_TRUE(scan(*sim_, "minecraft", std::nullopt, std::nullopt)["limited"].get<bool>());
}

// The limit covers the whole scan, not each folder. 150 entries from `mods` leave room for 50 of
// the 100 in `scripts`, and `limited` tells the caller that the list was cut at 200.
TEST_F(ModInventory, StopsAtTwoHundredEntries) {
    for (int i = 0; i < 150; ++i) put("C:\\Many\\mods\\m" + std::to_string(i) + ".rpf", "x");
    for (int i = 0; i < 100; ++i) put("C:\\Many\\scripts\\s" + std::to_string(i) + ".dll", "x");
    const Json result = scan(*sim_, "gta", "C:\\Many", std::nullopt);
    EXPECT_TRUE(result["limited"].get<bool>());
    EXPECT_EQ(result["items"].size(), 200u);
}

// One link is a file inside a mod folder and the other stands in for a whole mod folder. Neither
// adds an entry, but the result is flagged as limited so that the user isn't told the list is
// complete.
TEST_F(ModInventory, LinksOnlyLimit) {
    put("C:\\Fora\\x.pak", "x");
    put("C:\\Pal\\Pal\\Content\\Paks\\~mods\\real.pak", "x");
    fsys::create_symlink(sim_->host_path("C:\\Fora\\x.pak"), sim_->host_path("C:\\Pal\\Pal\\Content\\Paks\\~mods\\link.pak"));
    folder("C:\\Pal\\Pal\\Binaries\\Win64");
    fsys::create_directory_symlink(sim_->host_path("C:\\Fora"), sim_->host_path("C:\\Pal\\Pal\\Binaries\\Win64\\Mods"));
    const Json result = scan(*sim_, "palworld", "C:\\Pal", std::nullopt);
    EXPECT_EQ(names(result), (std::vector<std::string>{"real.pak"}));
    EXPECT_TRUE(result["limited"].get<bool>());
}

}  // namespace
}  // namespace velqora::services::game_mod_inventory
