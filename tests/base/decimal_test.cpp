// Decimal numbers read from text: the forms accepted, exact comparison (never through floating
// point), scaling by powers of ten and rounding halves to even.
#include "velqora/base/decimal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velqora::decimal {
namespace {

// The limits count digits on each side of the point. A Form that leaves out max_fraction or minus
// refuses a fraction or a sign, as the rows with their own form show.
const Form WIDE{.max_whole = 8, .max_fraction = 8, .minus = true};

TEST(DecimalPlain, ReadsOnlyItsForm) {
    struct Case {
        const char* text;
        Form form;
        bool read;
    };
    const std::vector<Case> cases = {
        {"0", WIDE, true},           {"12345678", WIDE, true},   {"123456789", WIDE, false},
        {"1.12345678", WIDE, true},  {"1.123456789", WIDE, false}, {"-1.5", WIDE, true},
        {"-1.5", {.max_whole = 8, .max_fraction = 8}, false},     {"--1", WIDE, false},
        {"+1", WIDE, false},         {"1.", WIDE, false},         {".5", WIDE, false},
        {"", WIDE, false},           {"-", WIDE, false},          {"1e3", WIDE, false},
        {" 1", WIDE, false},         {"1 ", WIDE, false},         {"1.2.3", WIDE, false},
        {"\xD9\xA1", WIDE, false},  // an Arabic-Indic digit is not an ASCII one
        {"1000", {.max_whole = 4}, true}, {"1000.0", {.max_whole = 4}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Plain::read(c.text, c.form).has_value(), c.read) << c.text;
}

TEST(DecimalPlain, ComparesExactly) {
    // Dereferenced without a check, so the texts used here must fit WIDE.
    const auto n = [](const char* text) { return *Plain::read(text, WIDE); };
    // Leading and trailing zeros and the sign of zero do not count in a comparison.
    EXPECT_EQ(n("0"), n("-0.000"));
    EXPECT_EQ(n("060"), n("60.00000000"));
    EXPECT_EQ(n("1000"), Plain::whole(1000));
    EXPECT_EQ(Plain::whole(0), n("0.0"));
    EXPECT_LT(n("0.1"), n("0.10000001"));
    EXPECT_LT(n("9.99999999"), n("10"));
    EXPECT_LT(n("-2"), n("-1.5"));
    EXPECT_LT(n("-0.5"), n("0"));
    EXPECT_GT(n("100.5"), Plain::whole(100));
    EXPECT_LT(n("0.5"), n("0.51"));
    EXPECT_NE(n("0.1"), n("0.01"));
}

TEST(DecimalPlain, ScalesAndRoundsHalvesToEven) {
    struct Case {
        const char* text;
        std::size_t exponent;
        const char* rounded;
    };
    // 0.505 scaled by 2 is exactly 50.5, a tie that goes to the even 50, and 0.515 gives 51.5 and
    // so 52; 0.5051 is past the tie and gives 51. 0.505 has no exact binary form, so going through
    // floating point could tip the tie. A negative value that rounds to zero is written 0, without
    // a sign.
    const std::vector<Case> cases = {
        {"0.505", 2, "50"},  {"0.515", 2, "52"},   {"0.5051", 2, "51"}, {"0.755", 2, "76"}, {"1", 2, "100"},
        {"0.5", 0, "0"},     {"1.5", 0, "2"},      {"2.5", 0, "2"},     {"2.4999", 0, "2"}, {"9.5", 0, "10"},
        {"99.5", 0, "100"},  {"-0.5", 0, "0"},     {"-1.5", 0, "-2"},   {"-0.005", 2, "0"}, {"0.00000001", 2, "0"},
        {"12.345", 3, "12345"}, {"0.1", 1, "1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Plain::read(c.text, WIDE)->scaled(c.exponent).rounded_half_even(), c.rounded) << c.text;
    }
}

}  // namespace
}  // namespace velqora::decimal
