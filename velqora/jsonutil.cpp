/*
 * Parses untrusted-size JSON text under limits and writes JSON back out. Parsing checks size,
 * byte-order mark and UTF-8 before the library sees the text, then uses a parser callback to limit
 * nesting and, if asked, refuse repeated keys. Each refusal is a ParseError whose kind tells the
 * cases apart.
 */
#include "velqora/jsonutil.hpp"

#include <unordered_set>
#include <vector>

namespace velqora::jsonutil {

const char* kind_name(ParseErrorKind kind) {
    switch (kind) {
        case ParseErrorKind::too_large: return "TooLarge";
        case ParseErrorKind::bom: return "ByteOrderMark";
        case ParseErrorKind::utf8: return "UnicodeDecodeError";
        case ParseErrorKind::syntax: return "JSONDecodeError";
        case ParseErrorKind::duplicate: return "DuplicateKey";
        case ParseErrorKind::too_deep: return "TooDeep";
    }
    // Reached only by a value outside the enumerators, which then reads as a syntax error.
    return "JSONDecodeError";
}

ParseError::ParseError(ParseErrorKind kind, const std::string& detail) : ValueError(detail), kind_(kind) {}

namespace {

// Full UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the length and the first bits of the code point; each later byte
        // adds six. E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end of the text before the loop below could read past
        // it.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses longer forms than needed: C0 80 decodes to 0, which fits in one byte.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        // ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 to 0x110000, so both fail here.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

Json parse(std::string_view text, const ParseOptions& options) {
    if (text.size() > options.max_bytes) {
        throw ParseError(ParseErrorKind::too_large, "document larger than " + std::to_string(options.max_bytes) + " bytes");
    }
    // Needs its own check: EF BB BF is valid UTF-8, and the library would skip it silently.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        throw ParseError(ParseErrorKind::bom, "byte-order mark");
    }
    if (!valid_utf8(text)) throw ParseError(ParseErrorKind::utf8, "invalid UTF-8");

    // One key set per open object; arrays do not hold keys, so the top set is always the
    // object the next key belongs to.
    std::vector<std::unordered_set<std::string>> keys;
    bool duplicate = false;
    bool too_deep = false;
    const bool check_dups = options.reject_duplicates;
    const std::size_t max_depth = options.max_depth;
    Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
        // The root starts at depth 0 and its members are at depth 1. With max_depth 1, [1] passes
        // and [[1]] throws at the inner 1.
        if (static_cast<std::size_t>(depth) > max_depth) {
            too_deep = true;
            throw ParseError(ParseErrorKind::too_deep, "nesting deeper than " + std::to_string(max_depth));
        }
        if (!check_dups) return true;
        switch (event) {
            case Json::parse_event_t::object_start: keys.emplace_back(); break;
            case Json::parse_event_t::object_end:
                // Back to the enclosing object's keys, so {"a":{"a":1}} passes while {"a":1,"a":2}
                // does not.
                if (!keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                    throw ParseError(ParseErrorKind::duplicate, "duplicate");
                }
                break;
            default: break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const ParseError&) {
        // Passed on unchanged so that the kind set in the callback survives.
        throw;
    } catch (const nlohmann::json::exception& e) {
        (void)duplicate;
        (void)too_deep;
        throw ParseError(ParseErrorKind::syntax, e.what());
    }
}

Json unique(const std::vector<std::pair<std::string, Json>>& pairs) {
    Json obj = Json::object();
    for (const auto& [key, value] : pairs) {
        // Checked before the assignment, which would otherwise overwrite the earlier value. This
        // throws a plain ValueError, not a ParseError.
        if (obj.contains(key)) throw ValueError("duplicate");
        obj[key] = value;
    }
    return obj;
}

std::string dump_state(const Json& value) {
    // The strict handler throws on a string with invalid UTF-8 instead of writing a replacement.
    return value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
}

}  // namespace velqora::jsonutil
