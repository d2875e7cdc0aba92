#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velqora/base/errors.hpp"

namespace velqora {

using Json = nlohmann::ordered_json;

namespace jsonutil {

// Why a document was refused. `kind_name` gives the text written to logs. A refused document is
// an internal matter: where the user must hear of it, the caller says so in its own sentence.
enum class ParseErrorKind { too_large, bom, utf8, syntax, duplicate, too_deep, too_many };
const char* kind_name(ParseErrorKind kind);

class ParseError : public InternalError {
public:
    ParseError(ParseErrorKind kind, const std::string& detail);
    ParseErrorKind kind() const noexcept { return kind_; }

private:
    ParseErrorKind kind_;
};

inline constexpr std::size_t DEFAULT_MAX_BYTES = 8u << 20;
inline constexpr std::size_t DEFAULT_MAX_DEPTH = 128;
// An object of fewer members than this is searched member by member for a repeated key; a larger
// one keeps an index of its keys while it is parsed. Either way the same documents are refused.
inline constexpr std::size_t KEY_SCAN_LIMIT = 16;
// No count of its own: the byte limit bounds a state file.
inline constexpr std::size_t UNLIMITED_ELEMENTS = static_cast<std::size_t>(-1);

struct ParseOptions {
    bool reject_duplicates = true;   // a repeated key in any one object refuses the whole document
    std::size_t max_bytes = DEFAULT_MAX_BYTES;
    std::size_t max_depth = DEFAULT_MAX_DEPTH;
    // Values in the whole document (every scalar, array and object counts one; keys do not). A
    // few bytes make a value ("[[],[],...]" is three bytes each) and each costs far more memory
    // than that once parsed, so input from outside bounds this as well as its bytes.
    std::size_t max_elements = UNLIMITED_ELEMENTS;
};

// Strict JSON: no byte-order mark, valid UTF-8, size and depth checked before and while parsing.
// With reject_duplicates off, the last of repeated keys wins (in the place of the first, as
// Python's dict does). max_depth counts nested arrays and objects; max_elements is checked as each
// value is met, so a refused document never takes more than that many. An integer literal outside the
// 64-bit ranges is refused as a syntax error rather than silently turned into a fraction.
Json parse(std::string_view text, const ParseOptions& options = {});

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// The object hook: builds an object from key/value pairs in order; a repeated key raises
// InternalError("duplicate").
Json unique(const std::vector<std::pair<std::string, Json>>& pairs);

// The state-file form: two-space indent, one member per line, non-ASCII as itself, shortest
// round-trip numbers, [] and {} for empties, no final line break. Same bytes as Python's
// json.dumps(value, indent=2, ensure_ascii=False). Refuses with InternalError what the reader would
// refuse: non-finite numbers, strings that are not UTF-8, binary values, nesting deeper than
// DEFAULT_MAX_DEPTH.
std::string dump_state(const Json& value);

// The one-line form of a request or reply between processes: ", " between members and items,
// ": " after each name, every character outside printable ASCII as a backslash, the letter u and
// four lower-case hexadecimal digits (a pair of them beyond U+FFFF). Same bytes as Python's
// json.dumps(value); refuses what dump_state refuses.
std::string dump_line(const Json& value);

// A JSON string literal as every writer here spells it: quotes, backslashes and control
// characters escaped, everything else (non-ASCII included) as itself; non-UTF-8 is refused.
void append_quoted(std::string& out, const std::string& s);

// A fraction in Python's repr form (shortest round-trip digits; exponent below 1e-4 and from 1e16).
// Only for finite values.
std::string format_double(double value);

// Kinds kept apart exactly: true is not 1, 1000.0 is not a whole number.
inline bool is_whole(const Json& v) { return v.is_number_integer(); }  // signed or unsigned, never bool
inline bool is_fraction(const Json& v) { return v.is_number_float(); }
inline bool is_exactly_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// A whole number as a 64-bit signed value; nothing for anything else (true and 1.0 are not whole)
// nor for an unsigned one beyond the signed range.
std::optional<std::int64_t> integer_of(const Json& v);

}  // namespace jsonutil
}  // namespace velqora
