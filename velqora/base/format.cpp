#include "velqora/base/format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velqora::utils {

namespace {

// An unsigned integer of any size, little-endian in base 2^32: just enough to hold a double's
// exact value scaled by a power of ten.
class BigUint {
public:
    explicit BigUint(std::uint64_t v) {
        while (v != 0) {
            limbs_.push_back(static_cast<std::uint32_t>(v));
            v >>= 32;
        }
    }

    void shift_left(int bits) {
        const int whole = bits / 32;
        const int part = bits % 32;
        if (part != 0) {
            std::uint32_t carry = 0;
            for (auto& limb : limbs_) {
                const std::uint64_t v = (static_cast<std::uint64_t>(limb) << part) | carry;
                limb = static_cast<std::uint32_t>(v);
                carry = static_cast<std::uint32_t>(v >> 32);
            }
            if (carry != 0) limbs_.push_back(carry);
        }
        if (!limbs_.empty()) limbs_.insert(limbs_.begin(), static_cast<std::size_t>(whole), 0u);
    }

    // Divides in place by `d` and returns the remainder.
    std::uint32_t divide(std::uint32_t d) {
        std::uint64_t rem = 0;
        for (auto it = limbs_.rbegin(); it != limbs_.rend(); ++it) {
            const std::uint64_t cur = (rem << 32) | *it;
            *it = static_cast<std::uint32_t>(cur / d);
            rem = cur % d;
        }
        while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
        return static_cast<std::uint32_t>(rem);
    }

    std::string decimal() const {
        if (limbs_.empty()) return "0";
        BigUint n = *this;
        std::string out;
        while (!n.limbs_.empty()) {
            std::uint32_t chunk = n.divide(1000000000u);
            for (int i = 0; i < 9; ++i) {
                out += static_cast<char>('0' + chunk % 10);
                chunk /= 10;
                if (n.limbs_.empty() && chunk == 0) break;
            }
        }
        std::reverse(out.begin(), out.end());
        return out;
    }

private:
    std::vector<std::uint32_t> limbs_;
};

// The digits of |value| * 10^decimals rounded to a whole number, ties to even, computed on the
// exact binary value (no printf: its rounding differs between C libraries).
std::string scaled_digits(double value, int decimals) {
    int exp = 0;
    const double frac = std::frexp(std::fabs(value), &exp);  // |value| = frac * 2^exp, frac in [0.5, 1)
    if (frac == 0) return "0";
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    exp -= 53;  // |value| = mantissa * 2^exp exactly
    std::uint64_t scaled = mantissa;
    for (int i = 0; i < decimals; ++i) scaled *= 10;  // < 2^53 * 100, fits
    if (exp >= 0) {
        BigUint n(scaled);
        n.shift_left(exp);
        return n.decimal();
    }
    const int shift = -exp;
    if (shift >= 64) return "0";  // below 2^60 / 2^64: less than half
    const std::uint64_t quotient = scaled >> shift;
    const std::uint64_t remainder = scaled & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    std::uint64_t rounded = quotient;
    if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++rounded;
    return BigUint(rounded).decimal();
}

}  // namespace

std::string format_bytes(std::optional<double> bytes) {
    if (!bytes || !std::isfinite(*bytes)) return "—";
    static constexpr const char* UNITS[] = {"B", "KB", "MB", "GB", "TB"};
    static constexpr int DECIMALS[] = {0, 0, 0, 1, 2};
    double value = *bytes;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(UNITS)) {
        value /= 1024;  // exact: a power of two
        ++unit;
    }
    const int decimals = DECIMALS[unit];
    std::string digits = scaled_digits(value, decimals);
    if (digits.size() <= static_cast<std::size_t>(decimals)) {
        digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
    }
    std::string out;
    // A negative amount that rounds to zero is shown as zero, not "-0".
    if (value < 0 && digits.find_first_not_of('0') != std::string::npos) out += '-';
    if (decimals == 0) {
        out += digits;
    } else {
        out.append(digits, 0, digits.size() - static_cast<std::size_t>(decimals));
        out += ',';
        out.append(digits, digits.size() - static_cast<std::size_t>(decimals));
    }
    out += ' ';
    out += UNITS[unit];
    return out;
}

}  // namespace velqora::utils
