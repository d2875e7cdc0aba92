/*
 * Stateless text conversions: caseless comparison and ordering of names, bytes to and from hex,
 * key splitting, and UTC times to and from text. Comparison and ordering both start from the same
 * folded form, so names that differ only in foldable case count as equal in one and sort next to
 * each other in the other. The parsers return an empty optional for input they refuse, which
 * callers must tell apart from a valid but empty result.
 */
#include "velqora/platform/sim/text.hpp"

#include <algorithm>
#include <cstdio>

#include "velqora/base/command_line.hpp"
#include "velqora/base/glob.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/code_pages.hpp"

namespace velqora::platform::sim {

std::string fold(std::string_view text) { return text::fold_case(text); }

bool iequals(std::string_view a, std::string_view b) {
    // Identical bytes are settled without building two folded strings. A difference in size
    // decides nothing here; the folded forms do.
    if (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin())) return true;
    return fold(a) == fold(b);
}

bool name_less(std::string_view a, std::string_view b) {
    // Upper case matters for characters between 'Z' and 'a': '_' (0x5F) sorts after 'A' (0x41) but
    // before 'a' (0x61), so "aab" comes before "a_b" here. Only ASCII is raised; other letters
    // stay in their folded form.
    auto upper = [](std::string s) {
        for (char& c : s) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        return s;
    };
    const std::string ua = upper(fold(a));
    const std::string ub = upper(fold(b));
    if (ua != ub) return ua < ub;
    // Names equal but for case fall back to byte order, so two different strings never tie and a
    // sorted listing is deterministic.
    return a < b;
}

bool glob_match(std::string_view pattern, std::string_view subject) { return velqora::text::glob_match(pattern, subject); }

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    // The first digit of a pair waits here, -1 meaning none: "4d" stores 4, then pushes 4 * 16 +
    // 13 = 77. "4 d" is refused, as is an odd digit left at the end. Empty text gives an empty
    // vector.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == '\n' || c == '\r' || c == '\t') {
            if (high >= 0) return std::nullopt;  // a separator splits a byte
            continue;
        }
        const int d = digit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) { return command_line::join_arguments(argv); }

std::optional<std::vector<std::string>> split_key(std::string_view key) {
    std::vector<std::string> parts;
    while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
    while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
    // An empty key, or one of backslashes alone, is a valid key with no parts, not a failure.
    if (key.empty()) return parts;
    std::size_t start = 0;
    while (true) {
        const auto pos = key.find('\\', start);
        const auto part = key.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (part.empty()) return std::nullopt;
        parts.emplace_back(part);
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

std::optional<std::chrono::system_clock::time_point> parse_utc(const std::string& text) {
    int y, mo, d, h, mi, s;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                          std::chrono::day(static_cast<unsigned>(d))};
    // Rejects dates the calendar lacks, such as 2023-02-29.
    if (!day.ok()) return std::nullopt;
    return std::chrono::sys_days(day) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

std::string format_utc(std::chrono::system_clock::time_point when) {
    // Rounding down instead of toward zero keeps the time of day non-negative before 1970: half a
    // second before the epoch becomes 1969-12-31T23:59:59Z.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss<std::chrono::seconds> time{seconds - day};
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return out;
}

}  // namespace velqora::platform::sim
