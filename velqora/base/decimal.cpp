/*
 * Parses decimal text and compares, scales and rounds it by working on digit strings. Parsing,
 * building from an integer and scaling each restore the same normal form, so equal numbers have
 * identical members. The defaulted equality and the ordering both depend on this, and rounding
 * reads its halfway case straight from the fraction's length.
 */
#include "velqora/base/decimal.hpp"

#include <algorithm>

namespace velqora::decimal {

namespace {

// Refusing an empty run is what rejects ".5", "5." and a lone "-".
bool digits(std::string_view text, std::size_t max) {
    if (text.empty() || text.size() > max) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The magnitudes compared: a longer integer part is larger; fractions without trailing zeros
// compare as texts (a prefix is the smaller).
std::strong_ordering magnitude(const std::string& ia, const std::string& fa, const std::string& ib,
                               const std::string& fb) {
    // Valid only without leading zeros: "100" outranks "99" by length alone.
    if (ia.size() != ib.size()) return ia.size() <=> ib.size();
    if (const auto c = ia.compare(ib); c != 0) return c <=> 0;
    return fa.compare(fb) <=> 0;
}

}  // namespace

std::optional<Plain> Plain::read(std::string_view text, const Form& form) {
    Plain out;
    bool minus = false;
    if (form.minus && text.starts_with('-')) {
        minus = true;
        text.remove_prefix(1);
    }
    const std::size_t point = text.find('.');
    const std::string_view integer = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (!digits(integer, form.max_whole)) return std::nullopt;
    if (point != std::string_view::npos && !digits(fraction, form.max_fraction)) return std::nullopt;
    // For all zeros the search gives npos; the cap turns that into an empty string, where substr
    // would otherwise throw.
    out.integer_ = std::string(integer.substr(std::min(integer.find_first_not_of('0'), integer.size())));
    // With no non-zero digit, npos + 1 wraps to 0 and the fraction becomes empty.
    out.fraction_ = std::string(fraction.substr(0, fraction.find_last_not_of('0') + 1));
    // Decided after trimming, so "-0.0" equals "0".
    out.negative_ = minus && !(out.integer_.empty() && out.fraction_.empty());
    return out;
}

Plain Plain::whole(std::uint64_t value) {
    Plain out;
    if (value != 0) out.integer_ = std::to_string(value);
    return out;
}

Plain Plain::scaled(std::size_t exponent) const {
    Plain out = *this;
    // Digits that cross the point, padded with zeros when the fraction is too short: 1.25 with
    // exponent 3 moves "250" and gives 1250.
    std::string moved = fraction_.substr(0, std::min(exponent, fraction_.size()));
    moved.append(exponent - moved.size(), '0');
    out.fraction_ = fraction_.substr(std::min(exponent, fraction_.size()));
    out.integer_ += moved;
    // 0.05 with exponent 1 moves a "0" into an empty integer part; it must go again.
    out.integer_.erase(0, std::min(out.integer_.find_first_not_of('0'), out.integer_.size()));
    return out;
}

std::string Plain::rounded_half_even() const {
    std::string integer = integer_.empty() ? "0" : integer_;
    const char first = fraction_.empty() ? '0' : fraction_.front();
    // Above one half; exactly one half (nothing after the 5, there being no trailing zeros).
    const bool above = first > '5' || (first == '5' && fraction_.size() > 1);
    const bool half = first == '5' && fraction_.size() == 1;
    // An exact half moves only an odd number: 2.5 gives 2, 3.5 gives 4.
    const bool odd = (integer.back() - '0') % 2 == 1;
    if (above || (half && odd)) {
        std::size_t i = integer.size();
        while (i > 0 && integer[i - 1] == '9') integer[--i] = '0';
        // Every digit was a nine and is now zero, so the number grows by one digit: 99.5 gives
        // 100.
        if (i == 0) {
            integer.insert(integer.begin(), '1');
        } else {
            ++integer[i - 1];
        }
    }
    // -0.4 rounds to "0", without its sign.
    return (negative_ && integer != "0") ? "-" + integer : integer;
}

std::strong_ordering operator<=>(const Plain& a, const Plain& b) {
    if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    const auto m = magnitude(a.integer_, a.fraction_, b.integer_, b.fraction_);
    if (!a.negative_) return m;
    // Between two negatives the larger magnitude is the smaller number, so the result is reversed.
    return 0 <=> m;
}

}  // namespace velqora::decimal
