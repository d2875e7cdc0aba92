#pragma once
// Numbers that other programs write as text, held exactly: compared and rounded as decimals,
// never through floating point, so that "0.1" is one tenth and a halfway case is really halfway.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velqora::decimal {

// What a text may look like: an optional minus sign (when `minus`), 1 to `max_whole` digits and
// optionally a point followed by 1 to `max_fraction` digits. ASCII digits only; no blanks, no plus
// sign, no exponent.
struct Form {
    std::size_t max_whole = 1;
    std::size_t max_fraction = 0;
    bool minus = false;
};

class Plain {
public:
    // The number `text` spells in `form`; nullopt when it is not of that form.
    static std::optional<Plain> read(std::string_view text, const Form& form);
    static Plain whole(std::uint64_t value);

    // This number times 10^exponent (exponent >= 0).
    Plain scaled(std::size_t exponent) const;
    // The nearest whole number, halves to the even neighbour, in decimal digits with a minus
    // sign only when it is not zero.
    std::string rounded_half_even() const;

    friend bool operator==(const Plain&, const Plain&) = default;
    friend std::strong_ordering operator<=>(const Plain& a, const Plain& b);

private:
    // Zero is never negative; `integer` has no leading zeros ("" for none), `fraction` no
    // trailing ones.
    bool negative_ = false;
    std::string integer_;
    std::string fraction_;
};

}  // namespace velqora::decimal
