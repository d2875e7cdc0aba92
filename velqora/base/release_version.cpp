/*
 * Reads a version text strictly from left to right into a tuple whose ordinary comparison gives
 * release order, and packs that tuple into one integer with the same order. The small readers
 * share a position that each success moves forward, and any mismatch ends in a refusal. The JSON
 * overloads check for a string and then use the text ones.
 */
#include "velqora/base/release_version.hpp"

#include "velqora/base/errors.hpp"

#include <cstddef>

namespace velqora::release_version {

namespace {

constexpr const char* NOT_TEXT = "Versão de lançamento inválida.";
constexpr const char* NO_MATCH = "Use versão major.minor.patch ou major.minor.patch-beta.N.";

// Reads 1 to `max_digits` ASCII digits at `at`; false when there are none or too many.
bool read_number(std::string_view s, std::size_t& at, std::size_t max_digits, int& out) {
    const std::size_t start = at;
    int value = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
        // Checked before the digit is used, so a fourth digit where three are allowed fails and
        // `value` stays far below overflow.
        if (at - start == max_digits) return false;
        value = value * 10 + (s[at] - '0');
        ++at;
    }
    if (at == start) return false;
    out = value;
    return true;
}

bool expect(std::string_view s, std::size_t& at, std::string_view token) {
    if (s.substr(at, token.size()) != token) return false;
    at += token.size();
    return true;
}

}  // namespace

VersionOrder version_order(std::string_view version) {
    int major = 0, minor = 0, patch = 0, stage = 4, n = 0;
    std::size_t at = 0;
    bool ok = read_number(version, at, 3, major) && expect(version, at, ".") && read_number(version, at, 3, minor) &&
              expect(version, at, ".") && read_number(version, at, 3, patch);
    // Without a suffix, stage stays 4, so "1.2.3" gives (1,2,3,4,0) and sorts after "1.2.3-rc.9",
    // which gives (1,2,3,3,9).
    if (ok && at < version.size()) {
        ok = expect(version, at, "-");
        if (ok) {
            if (expect(version, at, "alpha")) {
                stage = 1;
            } else if (expect(version, at, "beta")) {
                stage = 2;
            } else if (expect(version, at, "rc")) {
                stage = 3;
            } else {
                ok = false;
            }
        }
        ok = ok && expect(version, at, ".") && read_number(version, at, 5, n);
    }
    // Text left over, as in "1.2.3-rc.9x", is refused too.
    if (!ok || at != version.size()) throw RefusalError(NO_MATCH);
    return {major, minor, patch, stage, n};
}

VersionOrder version_order(const Json& version) {
    if (!version.is_string()) throw RefusalError(NOT_TEXT);
    return version_order(std::string_view(version.get_ref<const std::string&>()));
}

std::int64_t build_number(std::string_view version) {
    const auto [major, minor, patch, stage, n] = version_order(version);
    // Stage and N together reach at most 499999, below the 10^6 step of patch, so no field spills
    // into the next. "1.2.3-beta.4" gives 1002003200004.
    return static_cast<std::int64_t>(major) * 1'000'000'000'000 + static_cast<std::int64_t>(minor) * 1'000'000'000 +
           static_cast<std::int64_t>(patch) * 1'000'000 + static_cast<std::int64_t>(stage) * 100'000 + n;
}

std::int64_t build_number(const Json& version) {
    if (!version.is_string()) throw RefusalError(NOT_TEXT);
    return build_number(std::string_view(version.get_ref<const std::string&>()));
}

}  // namespace velqora::release_version
