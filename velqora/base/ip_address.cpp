/*
 * Converts address text to bytes and back. parse tries the IPv4 form first, then cuts off a scope
 * and hands the rest to the IPv6 reader, which calls parse_ipv4 again for a dotted tail. canonical
 * writes from the bytes alone, so different spellings of one address come out as the same text,
 * apart from the scope, which is kept as written.
 */
#include "velqora/base/ip_address.hpp"

#include <vector>

namespace velqora::ip {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty pieces are kept, so "1..2" yields an empty middle part that the callers refuse. The views
// point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(at, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<std::uint16_t> hextet(std::string_view part) {
    // At most four digits, so the value always fits 16 bits.
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (const char c : part) {
        const int h = hex_value(c);
        if (h < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(h);
    }
    return static_cast<std::uint16_t>(value);
}

// The groups of one side of "::" (or of the whole text without one); an IPv4 tail, allowed only
// on the last side, counts as two groups.
bool groups_of(std::string_view text, bool last, std::vector<std::uint16_t>& out) {
    // An empty side is valid and adds no groups, as on the left of "::1"; without "::", the count
    // of eight in parse_v6 refuses empty text.
    if (text.empty()) return true;
    const auto parts = split(text, ':');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (last && i + 1 == parts.size() && parts[i].find('.') != std::string_view::npos) {
            const auto v4 = parse_ipv4(parts[i]);
            if (!v4) return false;
            out.push_back(static_cast<std::uint16_t>(*v4 >> 16));
            out.push_back(static_cast<std::uint16_t>(*v4 & 0xFFFF));
            continue;
        }
        const auto h = hextet(parts[i]);
        if (!h) return false;
        out.push_back(*h);
    }
    return true;
}

std::optional<std::array<std::uint16_t, 8>> parse_v6(std::string_view text) {
    const std::size_t gap = text.find("::");
    // Searching from gap + 1 rather than gap + 2 also catches the overlapping pair in ":::".
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    if (gap == std::string_view::npos) {
        if (!groups_of(text, true, head) || head.size() != 8) return std::nullopt;
    } else {
        if (!groups_of(text.substr(0, gap), false, head) || !groups_of(text.substr(gap + 2), true, tail)) return std::nullopt;
        // The "::" must stand for at least one group, so the two sides may hold seven at most.
        if (head.size() + tail.size() > 7) return std::nullopt;
    }
    std::array<std::uint16_t, 8> out{};
    for (std::size_t i = 0; i < head.size(); ++i) out[i] = head[i];
    // The tail is aligned to the end and the gap stays zero: "fe80::1" puts 0xfe80 in group 0 and
    // 1 in group 7.
    for (std::size_t i = 0; i < tail.size(); ++i) out[8 - tail.size() + i] = tail[i];
    return out;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    const auto parts = split(text, '.');
    if (parts.size() != 4) return std::nullopt;
    std::uint32_t value = 0;
    for (const auto part : parts) {
        // The length limit also keeps n at 999 or less, so it cannot overflow before the range
        // check.
        if (part.empty() || part.size() > 3) return std::nullopt;
        if (part.size() > 1 && part[0] == '0') return std::nullopt;
        unsigned n = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (n > 255) return std::nullopt;
        value = (value << 8) | n;
    }
    return value;
}

std::optional<Address> parse(std::string_view text) {
    Address out;
    if (const auto v4 = parse_ipv4(text)) {
        for (int i = 0; i < 4; ++i) out.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v4 >> (24 - 8 * i));
        return out;
    }
    std::string_view body = text;
    const std::size_t percent = text.find('%');
    if (percent != std::string_view::npos) {
        const std::string_view scope = text.substr(percent + 1);
        // A '%' must be followed by a scope, and a scope cannot hold another '%'.
        if (scope.empty() || scope.find('%') != std::string_view::npos) return std::nullopt;
        out.scope = std::string(scope);
        body = text.substr(0, percent);
    }
    // A dotted address with a scope fails here, since its IPv4 tail supplies two groups and not
    // eight.
    const auto groups = parse_v6(body);
    if (!groups) return std::nullopt;
    out.v6 = true;
    for (std::size_t i = 0; i < 8; ++i) {
        out.bytes[2 * i] = static_cast<std::uint8_t>((*groups)[i] >> 8);
        out.bytes[2 * i + 1] = static_cast<std::uint8_t>((*groups)[i] & 0xFF);
    }
    return out;
}

std::string canonical(const Address& address) {
    if (!address.v6) {
        return std::to_string(address.bytes[0]) + '.' + std::to_string(address.bytes[1]) + '.' +
               std::to_string(address.bytes[2]) + '.' + std::to_string(address.bytes[3]);
    }
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (address.bytes[2 * i] << 8) | address.bytes[2 * i + 1];
    // The first longest run of zero groups, when it is two or more long.
    std::size_t best = 8;
    // Starting at 1 leaves a lone zero group written as "0"; best stays 8, which no index reaches,
    // when no run qualifies.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Strictly greater, so the earlier of two equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
        // 2001:db8::1:0:0:1.
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    const auto hex = [](unsigned v) {
        std::string s;
        do {
            s.insert(s.begin(), HEX[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        return s;
    };
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // One less than the run, because the loop's own increment steps over its last group.
            i += best_length - 1;
            continue;
        }
        // The "::" already separates the next group, so no third colon is added.
        if (!out.empty() && out.back() != ':') out += ':';
        out += hex(groups[i]);
    }
    if (!address.scope.empty()) out += '%' + address.scope;
    return out;
}

std::optional<std::string> canonical(std::string_view text) {
    const auto address = parse(text);
    if (!address) return std::nullopt;
    return canonical(*address);
}

bool unspecified(std::uint32_t v4) { return v4 == 0; }
bool multicast(std::uint32_t v4) { return (v4 >> 28) == 0xE; }
bool loopback(std::uint32_t v4) { return (v4 >> 24) == 127; }

}  // namespace velqora::ip
