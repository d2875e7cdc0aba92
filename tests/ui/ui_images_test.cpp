// Images for the page by fixed identifier, with the size cap and the small cache.
#include "velqora/ui/ui_images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "memory_platform.hpp"
#include "velqora/ui/page_encoding.hpp"

namespace velqora::ui_images {
namespace {

using testing::MemoryPlatform;

constexpr const char* ASSETS = "C:\\Velqora\\assets";

// The tables use forward slashes and the memory file system is filled under Windows names, so
// "games/gta.webp" becomes "C:\Velqora\assets\games\gta.webp". A file stored with the other
// separator would have a different name.
std::string asset(const std::string& relative) {
    std::string p = std::string(ASSETS) + "\\" + relative;
    for (auto& c : p) {
        if (c == '/') c = '\\';
    }
    return p;
}

TEST(ImageTable, HoldsExactlyTheIdentifiersOfTheRules) {
    const auto& table = images();
    // The groups add up to 50 identifiers. The last 12 are the theme thumbnails, the same number
    // the cache test expects from theme_names().
    EXPECT_EQ(table.size(), 1u + 3u + 3u + 30u + 1u + 12u);
    struct Case {
        const char* id;
        const char* path;
        const char* mime;
    };
    const Case cases[] = {
        {"network-blue", "brand/network-background.jpg", "image/jpeg"},
        {"profile-valorant", "games/valorant.webp", "image/webp"},
        {"profile-gta", "games/gta.webp", "image/webp"},
        {"compare-minecraft", "comparisons/minecraft.webp", "image/webp"},
        {"catalog-androidstudio", "catalog/androidstudio.webp", "image/webp"},
        {"catalog-discord", "catalog/discord.webp", "image/webp"},
        {"catalog-bedrock", "catalog/minecraft.webp", "image/webp"},
        {"theme-thumb-cyberpunk", "themes/thumbnails317/cyberpunk.png", "image/png"},
        {"theme-thumb-eclipse", "themes/thumbnails317/eclipse.png", "image/png"},
    };
    for (const auto& c : cases) {
        const auto it = table.find(c.id);
        ASSERT_NE(it, table.end()) << c.id;
        EXPECT_EQ(it->second.path, c.path) << c.id;
        EXPECT_EQ(it->second.mime, c.mime) << c.id;
    }
    // The lookup matches whole identifiers and their case: a bare prefix, a file name or an
    // upper-case spelling finds nothing.
    for (const char* absent : {"profile-fortnite", "compare-gta", "catalog-", "theme-thumb-", "logo", "../icon.ico",
                               "catalog-minecraft.webp", "NETWORK-BLUE"}) {
        EXPECT_EQ(table.count(absent), 0u) << absent;
    }
    std::set<std::string> paths;
    for (const auto& [id, file] : table) {
        EXPECT_EQ(file.path.find(".."), std::string::npos) << id;
        EXPECT_EQ(file.path.find('\\'), std::string::npos) << id;
        paths.insert(file.path);
    }
    // The set merges equal paths, so 50 identifiers leave 49 files. Both catalog-bedrock and
    // catalog-minecraft lead to catalog/minecraft.webp.
    EXPECT_EQ(paths.size(), table.size() - 1) << "only catalog-bedrock shares its file";
}

TEST(ImageTable, EveryFileOfTheTableShipsWithTheInstallation) {
    // The installation's own assets folder: each identifier must find a real image there.
    for (const auto& [id, file] : images()) {
        const std::string path = std::string(VELQORA_SOURCE_DIR) + "/assets/" + file.path;
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << id << ": " << path;
        // Twelve bytes reach the farthest signature looked at: "WEBP" fills bytes 8 to 11, "PNG"
        // bytes 1 to 3 and the JPEG mark bytes 0 and 1.
        unsigned char head[12] = {};
        const auto n = std::fread(head, 1, sizeof head, f);
        // Closed before the length is asserted, because a failing ASSERT leaves the test at once
        // and the handle would stay open.
        std::fclose(f);
        ASSERT_EQ(n, sizeof head) << id;
        if (file.mime == "image/png") {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(head) + 1, 3), "PNG") << id;
        } else if (file.mime == "image/jpeg") {
            EXPECT_TRUE(head[0] == 0xFF && head[1] == 0xD8) << id;
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(head) + 8, 4), "WEBP") << id;
        }
    }
}

class UiImagesTest : public ::testing::Test {
protected:
    // Declared before images_, whose initialiser already needs the file system of p; members are
    // built in this order.
    MemoryPlatform p;
    UiImages images_{p.fs(), ASSETS};
};

TEST_F(UiImagesTest, AnswersADataAddressOfTheFile) {
    p.mem().put_file(asset("brand/network-background.jpg"), "\xFF\xD8jpeg");
    p.mem().put_file(asset("catalog/minecraft.webp"), "RIFFwebp");
    EXPECT_EQ(images_.image_data(Json("network-blue")), "data:image/jpeg;base64," + page_encoding::base64("\xFF\xD8jpeg"));
    EXPECT_EQ(images_.image_data("catalog-bedrock"), images_.image_data("catalog-minecraft"));
    // Written out by hand rather than through page_encoding: 8 bytes make two full groups of three
    // and one of two, hence 12 characters with one "=" at the end.
    EXPECT_EQ(images_.image_data("catalog-bedrock"), "data:image/webp;base64,UklGRndlYnA=");
}

TEST_F(UiImagesTest, RefusesWhatIsNotAnIdentifierOfTheTable) {
    p.mem().put_file(asset("icon.ico"), "ico");
    // Values that are not strings must meet the same refusal as unknown names. A JSON type error
    // would escape the catch below and fail the test.
    for (const Json& id : {Json("icon"), Json("../icon.ico"), Json(""), Json(1), Json(true), Json(nullptr),
                           Json::array({"network-blue"}), Json::object({{"id", "network-blue"}})}) {
        try {
            images_.image_data(id);
            ADD_FAILURE() << id.dump();
        } catch (const RefusalError& e) {
            EXPECT_STREQ(e.what(), "Imagem não permitida.") << id.dump();
        }
    }
}

TEST_F(UiImagesTest, TheCapIsSixMebibytesExactly) {
    p.mem().put_file(asset("games/valorant.webp"), std::string(IMAGE_CAP, 'v'));
    p.mem().put_file(asset("games/gta.webp"), std::string(IMAGE_CAP + 1, 'g'));
    // Six mebibytes are 6291456 bytes, which divide by 3 without a rest: 2097152 groups of four
    // characters, 8388608 in all, with no padding to count.
    EXPECT_EQ(images_.image_data("profile-valorant").size(), std::string("data:image/webp;base64,").size() + IMAGE_CAP / 3 * 4);
    try {
        images_.image_data("profile-gta");
        ADD_FAILURE() << "one byte above the cap";
    } catch (const RefusalError& e) {
        EXPECT_STREQ(e.what(), "Imagem local grande demais.");
    }
}

TEST_F(UiImagesTest, FailuresAreNotCachedAndAMissingFileIsTheFileSystemsError) {
    // An identifier of the table whose file is absent gives FsError, not RefusalError. Nothing is
    // kept of it, so the same request succeeds once the file is there.
    EXPECT_THROW(images_.image_data("profile-minecraft"), platform::FsError);
    EXPECT_TRUE(images_.cached().empty());
    p.mem().put_file(asset("games/minecraft.webp"), "later");
    EXPECT_EQ(images_.image_data("profile-minecraft"), "data:image/webp;base64," + page_encoding::base64("later"));
    p.mem().put_file(asset("games/gta.webp"), std::string(IMAGE_CAP + 1, 'g'));
    EXPECT_THROW(images_.image_data("profile-gta"), RefusalError);
    EXPECT_EQ(images_.cached(), std::vector<std::string>{"profile-minecraft"});
}

TEST_F(UiImagesTest, KeepsTheTwelveMostRecentlyUsed) {
    const auto& themes = theme_names();
    ASSERT_EQ(themes.size(), 12u);
    for (const auto& t : themes) p.mem().put_file(asset("themes/thumbnails317/" + t + ".png"), "png " + t);
    p.mem().put_file(asset("brand/network-background.jpg"), "jpg");
    // Twelve loads in the order of theme_names() fill the cache. The next two calls then show both
    // rules: a hit moves its entry to the front, and a new entry pushes out the one at the back.
    for (const auto& t : themes) images_.image_data("theme-thumb-" + t);
    images_.image_data("theme-thumb-classic");  // the oldest becomes the newest
    images_.image_data("network-blue");         // a thirteenth: the least recently used goes
    const auto cached = images_.cached();
    // Asserted, not just expected, since the next lines index into the list, which runs from the
    // most to the least recently used.
    ASSERT_EQ(cached.size(), CACHE_ENTRIES);
    EXPECT_EQ(cached[0], "network-blue");
    EXPECT_EQ(cached[1], "theme-thumb-classic");
    EXPECT_EQ(std::count(cached.begin(), cached.end(), "theme-thumb-aurora"), 0) << "second oldest, evicted";

    // A cached answer does not read the file again: a changed file shows only after eviction.
    p.mem().put_file(asset("themes/thumbnails317/classic.png"), "changed");
    EXPECT_EQ(images_.image_data("theme-thumb-classic"), "data:image/png;base64," + page_encoding::base64("png classic"));
    p.mem().put_file(asset("themes/thumbnails317/aurora.png"), "changed aurora");
    // Aurora was evicted above, so this call reads the file again and shows the new bytes, while
    // classic still answered with the old ones.
    EXPECT_EQ(images_.image_data("theme-thumb-aurora"), "data:image/png;base64," + page_encoding::base64("changed aurora"));
}

}  // namespace
}  // namespace velqora::ui_images
