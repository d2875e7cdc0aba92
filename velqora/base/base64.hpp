#pragma once
// Standard Base64: the alphabet A-Z, a-z, 0-9, "+" and "/", padded with "=" to a multiple of four
// characters. The decoder is the strict one that stored originals are read with: any character
// outside the alphabet and the final padding refuses the whole text.
#include <optional>
#include <string>
#include <string_view>

namespace velqora::base64 {

// The standard Base64 of `bytes`, padded ("" for no bytes).
std::string encode(std::string_view bytes);

// The bytes of `text`, or nothing when it is not strict standard Base64:
// - its length is a multiple of four ("" is no bytes);
// - every character is of the alphabet, but for one or two "=" that end the text (a group of
//   four holds at least two characters of the alphabet, so "====" and "A===" are refused);
// - nothing else: no white space, no line break, no URL-safe "-" or "_", nothing after padding.
// The bits of the last character that fall past the last byte are not looked at ("QR==" gives
// the same "A" as "QQ=="): they carry nothing, and only the characters and the padding are the
// form's rules.
std::optional<std::string> decode(std::string_view text);

}  // namespace velqora::base64
