/*
 * Checks the UUID text made from 16 bytes and the strict test for its canonical form, then runs
 * the two against each other on random bytes.
 */
#include "velqora/base/ids.hpp"

#include <gtest/gtest.h>

#include "velqora/platform/sim/basics.hpp"

#include <set>
#include <string>
#include <vector>

namespace {

// Both extremes show the forced bits: the version digit is 4 in either text, and the variant byte
// keeps its low six bits under a fixed 10, so FF becomes bf and 00 becomes 80.
TEST(Ids, Uuid4SetsVersionAndVariantBits) {
    EXPECT_EQ(velqora::utils::uuid4(std::vector<std::uint8_t>(16, 0xFF)), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(velqora::utils::uuid4(std::vector<std::uint8_t>(16, 0x00)), "00000000-0000-4000-8000-000000000000");
}

// Only the form is judged, not the version or variant bits: the all-zero text passes.
TEST(Ids, CanonicalUuidIsExactlyLowerCaseHyphenated) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
        {"0f8fad5bd9cb469fa16570867728950e", false},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e ", false},
        {"0f8fad5b+d9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(velqora::utils::is_canonical_uuid(text), expected) << text;
}

TEST(Ids, GeneratedIdsAreCanonicalAndDistinct) {
    velqora::platform::sim::SystemRandom random;
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = velqora::utils::uuid4(random.bytes(16));
        EXPECT_TRUE(velqora::utils::is_canonical_uuid(id)) << id;
        // A repeated id would leave the set smaller than 64.
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
