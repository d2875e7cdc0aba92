/*
 * Converts text between UTF-8, UTF-16 and a fixed set of code pages with compiled-in tables, so
 * the result does not depend on the system's own conversions. One strict reader, next_code_point,
 * takes apart the UTF-8 input of the decoder, the encoder and the UTF-16 functions, and
 * append_utf8 writes the non-ASCII output. Decoding indexes a table by byte, while encoding
 * searches the same table backwards. Bad UTF-8 is replaced and the conversion goes on, but bad
 * UTF-16 makes decode_utf16 give up. The functions keep no state between calls.
 */
#include "velqora/platform/code_pages.hpp"

namespace velqora::platform {

namespace {

// Plays two parts: it stands in for invalid input, and it marks the undefined bytes in the tables.
// encode_code_page must therefore never look it up as if it were an ordinary character.
constexpr std::uint32_t REPLACEMENT = 0xFFFD;

// The upper halves (bytes 0x80 to 0xFF); the lower halves are ASCII. U+FFFD marks a byte the code
// page leaves undefined.
constexpr std::uint16_t CP437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Indexed by byte minus 0x80, like the other tables: byte 0xD5 is index 0x55 and gives U+0131.
constexpr std::uint16_t CP850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Equal to CP850 except at index 0x55, where byte 0xD5 is the euro sign U+20AC instead of U+0131.
constexpr std::uint16_t CP858[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x20AC, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D are undefined here. From 0xA0 upwards each entry equals
// its byte value, as in Latin-1.
constexpr std::uint16_t CP1252[128] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// A null result does not mean an unknown code page: UTF-8, 20127 and 28591 have no table either,
// and callers test for those by number.
const std::uint16_t* upper_half(std::uint32_t code_page) {
    switch (code_page) {
        case 437: return CP437;
        case 850: return CP850;
        case 858: return CP858;
        case 1252: return CP1252;
        default: return nullptr;
    }
}

// The next code point of `text` from `i`, or nullopt at invalid UTF-8 (then `i` moves past the
// maximal invalid subsequence).
std::optional<std::uint32_t> next_code_point(std::string_view text, std::size_t& i) {
    // The cast matters where char is signed, since bytes from 0x80 up would otherwise compare as
    // negative. The first read assumes that `i` is inside the text, which the callers' loops
    // ensure.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    std::uint32_t cp = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        // A smaller second byte would be an overlong form: E0 9F BF would give 0x7FF, which fits
        // in two bytes.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        // Again rules out overlong forms: F0 8F BF BF would give 0xFFFF, which fits in three
        // bytes.
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // A stray continuation byte, 0xC0, 0xC1 or anything from 0xF5 up cannot start a character,
        // so just this one byte is skipped.
        ++i;
        return std::nullopt;
    }
    std::size_t k = i + 1;
    for (int n = 1; n < length; ++n, ++k) {
        // Only the second byte has a narrowed range; later ones may be anything from 0x80 to 0xBF.
        const unsigned char lo = n == 1 ? low : 0x80;
        const unsigned char hi = n == 1 ? high : 0xBF;
        if (k >= text.size() || byte(k) < lo || byte(k) > hi) {
            // The offending byte is left unread because it may start the next character: E2 82 41
            // fails once with `i` at 41, which is then read as "A". As `k` starts at i + 1, a
            // failure still moves forward and the callers' loops end.
            i = k;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    i = k;
    return cp;
}

}  // namespace

void append_utf8(std::string& out, std::uint32_t cp) {
    // Replacing these values first means that only valid UTF-8 is appended, whatever number is
    // passed in.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // The lead byte takes the bits above the lowest six: U+00E9 becomes C3 A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool known_code_page(std::uint32_t code_page) {
    // The four pages with a table, plus the three that are handled by rule. A page added here also
    // needs a branch in the decoder and the encoder.
    return upper_half(code_page) != nullptr || code_page == CODE_PAGE_UTF8 || code_page == 20127 ||
           code_page == 28591;
}

std::string decode_utf8_replace(std::string_view bytes) {
    std::string out;
    // Only a first estimate: a single invalid byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto cp = next_code_point(bytes, i);
        append_utf8(out, cp.value_or(REPLACEMENT));
    }
    return out;
}

std::optional<std::string> decode_code_page(std::uint32_t code_page, std::string_view bytes) {
    if (code_page == CODE_PAGE_UTF8) return decode_utf8_replace(bytes);
    const std::uint16_t* upper = upper_half(code_page);
    // UTF-8 has already returned, so ASCII and Latin-1 are the only pages that may go on without a
    // table.
    if (!upper && code_page != 20127 && code_page != 28591) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else if (upper) {
            append_utf8(out, upper[b - 0x80]);
        } else {
            // Latin-1 bytes are their own code points, whereas ASCII defines nothing from 0x80 up.
            append_utf8(out, code_page == 28591 ? b : REPLACEMENT);
        }
    }
    return out;
}

std::optional<std::string> encode_code_page(std::uint32_t code_page, std::string_view utf8) {
    if (!known_code_page(code_page)) return std::nullopt;
    const std::uint16_t* upper = upper_half(code_page);
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto cp = next_code_point(utf8, i);
        if (code_page == CODE_PAGE_UTF8) {
            // With UTF-8 as the target, valid text comes out unchanged and invalid input becomes
            // U+FFFD rather than '?', since the target can represent it.
            append_utf8(out, cp.value_or(REPLACEMENT));
            continue;
        }
        if (!cp) {
            out += '?';
        } else if (*cp < 0x80) {
            out += static_cast<char>(*cp);
        } else if (code_page == 28591 && *cp < 0x100) {
            out += static_cast<char>(*cp);
        } else {
            char found = '?';
            // A U+FFFD in the text must not be searched for: in CP1252 it would match the
            // undefined byte 0x81 instead of giving '?'.
            if (upper && *cp != REPLACEMENT) {
                for (int k = 0; k < 128; ++k) {
                    if (upper[k] == *cp) {
                        // The index turns back into a byte: U+20AC in CP858 is found at 0x55 and
                        // written as 0xD5.
                        found = static_cast<char>(0x80 + k);
                        break;
                    }
                }
            }
            out += found;
        }
    }
    return out;
}

std::u16string utf16_units(std::string_view utf8) {
    std::u16string out;
    // Enough for any input, as a code point never yields more units than it had bytes; even a pair
    // comes from four bytes.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::uint32_t cp = next_code_point(utf8, i).value_or(REPLACEMENT);
        if (cp >= 0x10000) {
            // Values above 0xFFFF are split into a surrogate pair: U+1F600 leaves 0xF600, which
            // gives D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf16le_bytes(std::string_view utf8) {
    const std::u16string units = utf16_units(utf8);
    std::string out;
    out.reserve(units.size() * 2);
    for (const char16_t u : units) {
        // Shifting instead of copying memory keeps the low byte first whatever the host's byte
        // order.
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::optional<std::string> decode_utf16(std::string_view bytes) {
    // With an even length and steps of two, unit_at has both of its bytes whenever `i` is below
    // the size. Empty input passes and decodes to an empty string.
    if (bytes.size() % 2 != 0) return std::nullopt;
    bool big_endian = false;
    std::size_t i = 0;
    if (bytes.size() >= 2) {
        const auto a = static_cast<unsigned char>(bytes[0]);
        const auto b = static_cast<unsigned char>(bytes[1]);
        // Only a mark at the very start is dropped; a later U+FEFF is kept as a character.
        if (a == 0xFF && b == 0xFE) {
            i = 2;
        } else if (a == 0xFE && b == 0xFF) {
            big_endian = true;
            i = 2;
        }
    }
    const auto unit_at = [&](std::size_t at) -> std::uint32_t {
        const auto lo = static_cast<unsigned char>(bytes[at + (big_endian ? 1 : 0)]);
        const auto hi = static_cast<unsigned char>(bytes[at + (big_endian ? 0 : 1)]);
        return static_cast<std::uint32_t>(lo | (hi << 8));
    };
    std::string out;
    out.reserve(bytes.size() / 2);
    while (i < bytes.size()) {
        std::uint32_t cp = unit_at(i);
        i += 2;
        // A low surrogate is valid only after a high one, and that case is consumed below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i >= bytes.size()) return std::nullopt;
            const std::uint32_t low = unit_at(i);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            i += 2;
            // Reverses the split in utf16_units: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace velqora::platform
