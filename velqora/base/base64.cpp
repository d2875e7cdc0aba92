/*
 * Converts bytes to padded Base64 text and back, packing three bytes into a 24-bit value that is
 * cut into four six-bit characters. Encoding indexes the alphabet by value; decoding uses the
 * inverse table computed from that same alphabet at compile time, so the two stay in step. No
 * mutable state outlives a call.
 */
#include "velqora/base/base64.hpp"

#include <array>
#include <cstdint>

namespace velqora::base64 {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t NOT_IN_ALPHABET = 0xFF;

constexpr std::array<std::uint8_t, 256> values() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = NOT_IN_ALPHABET;
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr std::array<std::uint8_t, 256> VALUES = values();

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    // Through unsigned char first: where char is signed, a byte such as 0xFF would extend its sign
    // over the neighbouring bytes of the group.
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t rest = bytes.size() - i;
        // Missing bytes count as zero bits: "A" (0x41) gives 0x410000, whose first two sextets are
        // both 16, hence "QQ==".
        const std::uint32_t v = (at(i) << 16) | (rest > 1 ? at(i + 1) << 8 : 0) | (rest > 2 ? at(i + 2) : 0);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += rest > 1 ? ALPHABET[(v >> 6) & 63] : '=';
        out += rest > 2 ? ALPHABET[v & 63] : '=';
    }
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // A non-empty text has at least four characters here, so size() - 2 is in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t group = 0; group < text.size(); group += 4) {
        const bool last = group + 4 == text.size();
        // Two, three or four letters yield one, two or three bytes: "QUI=" has three and gives
        // "AB".
        const std::size_t letters = last ? 4 - padding : 4;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            std::uint8_t value = 0;
            if (i < letters) {
                value = VALUES[static_cast<unsigned char>(text[group + i])];
                if (value == NOT_IN_ALPHABET) return std::nullopt;  // "=" too, anywhere but the end
            }
            v = (v << 6) | value;
        }
        out += static_cast<char>((v >> 16) & 0xFF);
        if (letters > 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (letters > 3) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

}  // namespace velqora::base64
