/*
 * Turns bytes the caller supplies into identifier text and checks such text; no state is kept, so
 * equal bytes give equal text.
 */
#include "velqora/base/ids.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace velqora::utils {

std::string uuid4(std::vector<std::uint8_t> random_bytes) {
    std::vector<std::uint8_t> b = std::move(random_bytes);
    // Pads short input with zeros and cuts longer input, so the fixed indexes below stay in
    // bounds.
    b.resize(16);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // The index counts bytes, so these hyphens land at text positions 8, 13, 18 and 23, where
        // is_canonical_uuid expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(HEX[b[i] >> 4]);
        out.push_back(HEX[b[i] & 0x0F]);
    }
    return out;
}

bool is_canonical_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string hex_token(const std::vector<std::uint8_t>& bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

}  // namespace velqora::utils
