#include "velqora/base/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velqora::utils {
namespace {

TEST(FormatBytes, RoundsHalfToEvenOnTheExactValue) {
    struct Case {
        std::optional<double> bytes;
        const char* text;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "—"},
        {0.0, "0 B"},
        {1.0, "1 B"},
        {1023.0, "1023 B"},
        {1023.5, "1024 B"},  // a tie goes to the even digit, and stays in bytes
        {1022.5, "1022 B"},
        {1024.0, "1 KB"},
        {1536.0, "2 KB"},
        {2560.0, "2 KB"},  // 2.5: tie to even
        {3584.0, "4 KB"},  // 3.5: tie to even
        {2561.0, "3 KB"},
        {1048575.0, "1024 KB"},  // 1023.999... rounds up without moving to MB
        {1048576.0, "1 MB"},
        {1073741823.0, "1024 MB"},
        {1073741824.0, "1,0 GB"},
        {1610612736.0, "1,5 GB"},
        {1.25 * 1073741824.0, "1,2 GB"},   // 1.25 is exact: tie to even
        {1.35 * 1073741824.0, "1,4 GB"},   // the product is just above 1.35
        {1.45 * 1073741824.0, "1,4 GB"},   // just below 1.45
        {1023.96 * 1073741824.0, "1024,0 GB"},
        {1099511627776.0, "1,00 TB"},
        {1.005 * 1099511627776.0, "1,00 TB"},  // just below 1.005
        {1.125 * 1099511627776.0, "1,12 TB"},  // exact tie: to even
        {1.135 * 1099511627776.0, "1,14 TB"},
        {std::ldexp(1.0, 50), "1024,00 TB"},  // beyond TB stays in TB
        {std::ldexp(1.0, 60), "1048576,00 TB"},
        {1e300, "909494701772928285667840332466239714180545507686619343908982150889462407566414363633495099821127827493641638132325059065753997161082616526659687392372422421293219668702091261127707397276743076926658389525046732110314332238856551048297344771326736458449212285650043525345714142051471196160,00 TB"},  // every digit of the exact value,
        {-1.0, "-1 B"},
        {-1536.0, "-1536 B"},  // negative values stay in bytes
        {-1e9, "-1000000000 B"},
        {-0.4, "0 B"},
        {-0.0, "0 B"},
        {0.5, "0 B"},
        {1.5, "2 B"},
        {std::numeric_limits<double>::quiet_NaN(), "—"},
        {std::numeric_limits<double>::infinity(), "—"},
        {5e-324, "0 B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_bytes(c.bytes), c.text) << (c.bytes ? std::to_string(*c.bytes) : "nothing");
    }
}

}  // namespace
}  // namespace velqora::utils
