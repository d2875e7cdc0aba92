// Address texts read as Python's ipaddress.ip_address reads them and written in its canonical
// form (the expected texts are Python 3's answers).
#include "velqora/base/ip_address.hpp"

#include <gtest/gtest.h>

namespace velqora {
namespace {

TEST(IpAddress, CanonicalFormsAndRefusals) {
    struct Case {
        const char* text;
        const char* canonical;  // null: no address
    };
    // The longest run of zero groups is shortened, and the first among equal runs: 1:0:0:2:0:0:0:3
    // keeps its pair and shortens the three. A single zero group is written out. A dotted tail
    // becomes two hex groups, 1.2 giving 1 * 256 + 2 = 0x102. The zone after % is kept as written.
    const Case cases[] = {
        {"192.168.0.1", "192.168.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"192.168.000.1", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"256.1.1.1", nullptr},
        {" 1.1.1.1", nullptr},
        {"2606:4700:4700:0:0:0:0:1111", "2606:4700:4700::1111"},
        {"FE80:0:0:0:0:0:0:1%9", "fe80::1%9"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::ffff:1.2.3.4", "::ffff:102:304"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"::1::", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7:8::", nullptr},
        {":1:2:3:4:5:6:7", nullptr},
        {"12345::", nullptr},
        {"fe80::1%", nullptr},
        {"::1.2.3", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const auto out = ip::canonical(std::string_view(c.text));
        if (c.canonical) {
            EXPECT_EQ(out.value_or("<none>"), c.canonical) << c.text;
        } else {
            // The value of out is read only when the expectation fails, and then there is one.
            EXPECT_FALSE(out.has_value()) << c.text << " read as " << *out;
        }
    }
    // Dereferenced without a check, so only valid addresses may be given. First bytes 239 and 240
    // lie on either side of the end of the multicast range, and loopback goes by the first byte,
    // 127, not by the one usual address.
    const auto v4 = [](const char* t) { return *ip::parse_ipv4(t); };
    EXPECT_TRUE(ip::unspecified(v4("0.0.0.0")));
    EXPECT_TRUE(ip::multicast(v4("239.255.255.250")));
    EXPECT_FALSE(ip::multicast(v4("240.0.0.1")));
    EXPECT_TRUE(ip::loopback(v4("127.8.0.1")));
    EXPECT_FALSE(ip::loopback(v4("128.0.0.1")));
}

}  // namespace
}  // namespace velqora
