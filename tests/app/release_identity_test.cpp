/*
 * Checks how version text becomes a comparable order and a single build number, and which tutorial
 * addresses are let through. An accepted version yields five fields (major, minor, patch, stage,
 * number), and the build number packs those same five into one integer, so both must sort alike.
 * Refused versions are matched by their exact sentence, which differs for malformed text and for a
 * value that is not text. The first test pins this build's own constants, so a version change has
 * to be carried into its literals.
 */
#include "velqora/app/release_identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velqora/base/config.hpp"
#include "velqora/ui/guide_media.hpp"

namespace velqora {
namespace {

using release_identity::build_number;
using release_identity::version_order;
using release_identity::VersionOrder;

TEST(Config, VersionAndLabelOfThisBuild) {
    EXPECT_EQ(config::APP_VERSION, "0.9.0-beta.319");
    EXPECT_EQ(config::BUILD_CHANNEL, "beta");
    EXPECT_EQ(config::BUILD_LABEL, "Velqora Beta — versão de testes");
    EXPECT_EQ(build_number(config::APP_VERSION), 9000200319);
    EXPECT_TRUE(config::COMPARISON_VIDEO_URL.empty());
    EXPECT_EQ(guide_media::INTRO_VIDEO_FILE, "guia-curto.mp4");
    EXPECT_EQ(guide_media::tutorial_url(), "");
}

TEST(VersionOrder, AcceptedVersions) {
    struct Case {
        std::string version;
        VersionOrder order;
        std::int64_t build;
    };
    // The build number is major × 10^12 + minor × 10^9 + patch × 10^6 + stage × 10^5 + N, with
    // alpha 1, beta 2, rc 3 and a plain release 4 with N 0. So 1.2.3-rc.9 gives 1002003000000 +
    // 300000 + 9 = 1002003300009. The 999.999.999-rc.99999 row fills the decimal fields; an N of
    // 100000 would already carry into the stage. Leading zeros are accepted and drop out, as in
    // 01.02.03.
    const std::vector<Case> cases = {
        {"1.2.3-beta.4", {1, 2, 3, 2, 4}, 1002003200004},
        {"1.2.3", {1, 2, 3, 4, 0}, 1002003400000},
        {"1.0.0", {1, 0, 0, 4, 0}, 1000000400000},
        {"0.9.0-beta.319", {0, 9, 0, 2, 319}, 9000200319},
        {"0.0.1-alpha.1", {0, 0, 1, 1, 1}, 1100001},
        {"1.2.3-rc.9", {1, 2, 3, 3, 9}, 1002003300009},
        {"999.999.999-rc.99999", {999, 999, 999, 3, 99999}, 999999999399999},
        {"01.02.03", {1, 2, 3, 4, 0}, 1002003400000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_order(c.version), c.order) << c.version;
        EXPECT_EQ(build_number(c.version), c.build) << c.version;
        EXPECT_EQ(version_order(Json(c.version)), c.order) << c.version;
    }
}

TEST(VersionOrder, OrderOfStagesAndBuildNumbersAgree) {
    // Ascending: every alpha before every beta before every rc before the plain release.
    const std::vector<std::string> ascending = {"1.2.2",        "1.2.3-alpha.7", "1.2.3-beta.1", "1.2.3-beta.10",
                                                "1.2.3-rc.1",   "1.2.3-rc.9",    "1.2.3",        "1.2.4-alpha.1",
                                                "1.10.0",       "2.0.0-beta.1"};
    // Comparing neighbours is enough, as the rest of the order follows from them. 1.2.4-alpha.1
    // before 1.10.0 needs numeric comparison, since as text 1.10.0 would come first; the builds
    // 1002004100001 and 1010000400000 agree.
    for (std::size_t i = 1; i < ascending.size(); ++i) {
        EXPECT_LT(version_order(ascending[i - 1]), version_order(ascending[i])) << ascending[i];
        EXPECT_LT(build_number(ascending[i - 1]), build_number(ascending[i])) << ascending[i];
    }
}

TEST(VersionOrder, RefusedVersions) {
    const std::vector<std::string> refused = {
        "1.2",          "1.2.3-beta",     "1000.0.0",      "1.2.3-beta.123456", "1.2.3-gamma.1", "1.2.3-Beta.1",
        "v1.2.3",       " 1.2.3",         "1.2.3 ",        "1.2.3\n",           "1.2.3-beta.1.2", "1.2.3-",
        "",             "1..3",           "1.2.3.4",       "1.2.-3",            "١.٢.٣",          "1.2.3-beta.-1",
    };
    for (const auto& v : refused) {
        try {
            version_order(v);
            // A non-fatal failure, so the loop goes on and one run reports every version wrongly
            // accepted.
            ADD_FAILURE() << "accepted: " << v;
        } catch (const RefusalError& e) {
            EXPECT_STREQ(e.what(), "Use versão major.minor.patch ou major.minor.patch-beta.N.") << v;
        }
        EXPECT_THROW(build_number(v), RefusalError) << v;
    }
}

TEST(VersionOrder, ValueThatIsNotTextIsRefusedWithItsOwnSentence) {
    for (const Json& v : {Json(123), Json(1.5), Json(nullptr), Json(true), Json::array({"1.2.3"})}) {
        try {
            version_order(v);
            ADD_FAILURE() << "accepted: " << v.dump();
        } catch (const RefusalError& e) {
            EXPECT_STREQ(e.what(), "Versão de lançamento inválida.");
        }
        EXPECT_THROW(build_number(v), RefusalError);
    }
}

TEST(TutorialUrl, OnlyPlainHttpsAddressesWithAHost) {
    struct Case {
        std::string candidate;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"https://velqora.com.br/tutorial", "https://velqora.com.br/tutorial"},
        {"  https://velqora.com.br/t?x=1#a \n", "https://velqora.com.br/t?x=1#a"},
        {"HTTPS://Example.com", "HTTPS://Example.com"},
        {"https://example.com:8443/v", "https://example.com:8443/v"},
        {"https://[::1]/v", "https://[::1]/v"},
        {"http://example.com/v", ""},
        {"https://user@example.com/v", ""},
        {"https://user:pw@example.com/v", ""},
        {"https://:pw@example.com/v", ""},
        {"https://@example.com/v", ""},
        {"https:///path-only", ""},
        {"https://:443/", ""},
        {"https:example.com", ""},
        {"https://exa\tmple.com", ""},
        {"https://example.com/\x01", ""},
        {"javascript:alert(1)", ""},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(guide_media::tutorial_url(c.candidate), c.expected) << c.candidate;
}

}  // namespace
}  // namespace velqora
