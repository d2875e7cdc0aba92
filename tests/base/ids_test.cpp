#include "velqora/base/ids.hpp"

#include <gtest/gtest.h>

#include "velqora/platform/sim/basics.hpp"

#include <set>
#include <string>
#include <vector>

namespace {

class FixedRandom : public velqora::platform::Random {
public:
    explicit FixedRandom(std::uint8_t fill) : fill_(fill) {}
    std::vector<std::uint8_t> bytes(std::size_t count) override { return std::vector<std::uint8_t>(count, fill_); }

private:
    std::uint8_t fill_;
};

TEST(Ids, Uuid4SetsVersionAndVariantBits) {
    FixedRandom ones(0xFF);
    EXPECT_EQ(velqora::utils::uuid4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    FixedRandom zeros(0x00);
    EXPECT_EQ(velqora::utils::uuid4(zeros), "00000000-0000-4000-8000-000000000000");
}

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
        const std::string id = velqora::utils::uuid4(random);
        EXPECT_TRUE(velqora::utils::is_canonical_uuid(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
