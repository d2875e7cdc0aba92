#pragma once
// The code pages Windows console tools write in, on every build: the simulated tools encode their
// output with them and the services decode it the same way on both machines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velqora::platform {

inline constexpr std::uint32_t CODE_PAGE_UTF8 = 65001;

// True for the code pages with a table here: 437, 850, 858, 1252, 20127 (ASCII), 28591
// (Latin-1) and 65001 (UTF-8).
bool known_code_page(std::uint32_t code_page);

// Decodes to UTF-8; a byte the code page does not define becomes U+FFFD (for UTF-8, one U+FFFD
// per maximal invalid subsequence, as Python's errors="replace" does). nullopt for a code page
// without a table.
std::optional<std::string> decode_code_page(std::uint32_t code_page, std::string_view bytes);

// Encodes UTF-8 text; a character the code page lacks becomes '?', and so does invalid UTF-8.
// nullopt for a code page without a table.
std::optional<std::string> encode_code_page(std::uint32_t code_page, std::string_view utf8);

// UTF-8 with undecodable bytes replaced.
std::string decode_utf8_replace(std::string_view bytes);

// One code point in UTF-8 (surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, std::uint32_t code_point);

// UTF-16 code units of UTF-8 text, as MultiByteToWideChar gives them (invalid input as U+FFFD).
std::u16string utf16_units(std::string_view utf8);
// The same units as little-endian bytes, without a byte-order mark.
std::string utf16le_bytes(std::string_view utf8);

// UTF-16 bytes to UTF-8, as Python's "utf-16" codec reads them: a byte-order mark picks the byte
// order and is dropped, little-endian without one; an odd length or an unpaired surrogate fails.
std::optional<std::string> decode_utf16(std::string_view bytes);

}  // namespace velqora::platform
