// Clock, random bytes and the environment.
#include <set>

#include "conformance.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

using Basics = Conformance;

// Readings may be equal, because two calls can fall within one tick of the clock; a smaller one
// stops the test at once. UTC has a lower bound alone, which is enough to catch a clock counted
// from the wrong epoch.
TEST_F(Basics, MonotonicClockNeverGoesBackAndUtcIsPlausible) {
    double last = machine().clock().monotonic();
    for (int i = 0; i < 1000; ++i) {
        const double now = machine().clock().monotonic();
        ASSERT_GE(now, last);
        last = now;
    }
    const auto year_2020 = std::chrono::sys_days(std::chrono::year(2020) / 1 / 1);
    EXPECT_GT(machine().clock().utc_now(), year_2020);
}

TEST_F(Basics, RandomBytesHaveTheAskedLengthAndDiffer) {
    // Zero must give an empty result, not an error, and 33 is not a multiple of a usual block
    // size.
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(33), std::size_t(1) << 20}) {
        EXPECT_EQ(machine().random().bytes(n).size(), n);
    }
    // A set drops duplicates, so sixteen entries at the end mean that no two draws were equal.
    std::set<std::string> draws;
    for (int i = 0; i < 16; ++i) {
        const auto b = machine().random().bytes(32);
        draws.insert(std::string(b.begin(), b.end()));
    }
    EXPECT_EQ(draws.size(), 16u);
}

TEST_F(Basics, AbsentAndEmptyVariablesAreDifferentAnswers) {
    // The token keeps the name this test's own, so the first lookup finds nothing.
    const std::string name = "VELQORA_CONFORMANCE_" + token_;
    EXPECT_EQ(machine().environment().get(name), std::nullopt);
    backend().set_environment(name, "");
    EXPECT_EQ(machine().environment().get(name), std::optional<std::string>(""));
    backend().set_environment(name, "valor ✓ com espaço");
    EXPECT_EQ(machine().environment().get(name), std::optional<std::string>("valor ✓ com espaço"));
    // Windows variable names ignore case.
    std::string lower = name;
    // std::tolower is undefined for negative values, hence the cast through unsigned char.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(machine().environment().get(lower), std::optional<std::string>("valor ✓ com espaço"));
    backend().set_environment(name, std::nullopt);
    EXPECT_EQ(machine().environment().get(name), std::nullopt);
}

}  // namespace
}  // namespace velqora::conformance
