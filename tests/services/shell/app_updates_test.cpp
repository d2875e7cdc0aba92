// The update hand-off helper, pinned byte for byte with the data it carries.
#include "velqora/services/shell/app_updates.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "velqora/base/base64.hpp"
#include "velqora/platform/scripts.hpp"

namespace velqora::services::app_updates {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/scripts/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(UpdateHandOff, TextIsPinnedAndItsDataIsTheCanonicalForm) {
    // Given in another order: the literal carries the members sorted.
    const Json data{{"started", 1798000000123},
                    {"sha256", std::string(64, 'e')},
                    {"restart", "C:\\Program Files\\Velqora\\Velqora.exe"},
                    {"pid", 4242},
                    {"installer", "C:\\ProgramData\\Velqora\\update-1\\setup-2.exe"},
                    {"gate", "C:\\ProgramData\\Velqora\\update-1\\allow-3.json"}};
    const auto request = handoff_request(data);
    EXPECT_EQ(request.name, "app_updates.handoff");
    EXPECT_EQ(request.text, fixture("app_updates.handoff.ps1"));
    EXPECT_EQ(platform::data_literal(request.data), base64::encode(AppUpdates::canonical(data)));
    EXPECT_EQ(DOMAIN.size(), 18u);
    EXPECT_EQ(DOMAIN.back(), '\0');
}

}  // namespace
}  // namespace velqora::services::app_updates
