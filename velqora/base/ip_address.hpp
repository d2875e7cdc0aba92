#pragma once
// IP address texts as the system's tools print them, read as Python's ipaddress.ip_address reads
// them (IPv4 in four decimal parts without leading zeros; IPv6 in hexadecimal groups with at most
// one "::", an IPv4 tail and a "%scope"), and written in their one canonical form (IPv6 in lower
// case, each group without leading zeros, the first longest run of two or more zero groups as
// "::").
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velqora::ip {

struct Address {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
    std::string scope;                     // IPv6 only; empty without one
};

std::optional<Address> parse(std::string_view text);
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string canonical(const Address& address);
// The canonical text of an address text; nothing for a text that is no address.
std::optional<std::string> canonical(std::string_view text);

// For IPv4: 0.0.0.0, 224.0.0.0/4 and 127.0.0.0/8.
bool unspecified(std::uint32_t v4);
bool multicast(std::uint32_t v4);
bool loopback(std::uint32_t v4);

}  // namespace velqora::ip
