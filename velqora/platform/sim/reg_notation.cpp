/*
 * Converts registry values between their JSON notation and RegValue, with checks on the way in.
 * Reading first picks the parser by the type name, then runs the finished value through the same
 * validity test that is offered to callers. Writing performs no validation, so callers that build
 * a RegValue themselves need to run that test first. Large QWORDs travel as decimal text, which
 * the number reader accepts alongside JSON numbers.
 */
#include "velqora/platform/sim/reg_notation.hpp"

#include <charconv>
#include <limits>

#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

// Numbers above this are written as decimal text, so readers with double-only numbers keep them.
constexpr std::uint64_t MAX_EXACT_DOUBLE = (std::uint64_t{1} << 53) - 1;

// Being noreturn, it lets callers go on as if the tested condition held, and lets parse_value end
// without a return.
[[noreturn]] void bad(const std::string& where, const std::string& why) {
    throw InternalError("registry value " + where + ": " + why);
}

// Takes a JSON integer or a string of decimal digits; a fraction such as 1.0 is refused. The three
// forms meet in one range check at the end, so a DWORD of 4294967296 fails whether written as
// number or text.
std::uint64_t number_from(const Json& data, const std::string& where, std::uint64_t max) {
    std::uint64_t n = 0;
    if (data.is_number_unsigned()) {
        n = data.get<std::uint64_t>();
    } else if (data.is_number_integer()) {
        // Tested before the cast: -1 would otherwise turn into the largest 64-bit value and pass
        // as a QWORD.
        if (data.get<std::int64_t>() < 0) bad(where, "negative number");
        n = static_cast<std::uint64_t>(data.get<std::int64_t>());
    } else if (data.is_string()) {
        const auto& s = data.get_ref<const std::string&>();
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // The end pointer must reach the end of the text, so "12x" is refused although from_chars
        // reads 12 from it. A value beyond 64 bits is reported through ec.
        if (s.empty() || ec != std::errc() || end != s.data() + s.size()) bad(where, "not a decimal number");
    } else {
        bad(where, "data must be a whole number");
    }
    if (n > max) bad(where, "number too large for its type");
    return n;
}

RegValue parse_value(const Json& j, const std::string& where) {
    // The shape is settled first because indexing a const JSON object by a missing member is not
    // allowed.
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string() || !j.contains("data")) {
        bad(where, "expected {\"type\": ..., \"data\": ...}");
    }
    RegType type{};
    if (!reg_type_from_name(j["type"].get<std::string>(), type)) bad(where, "unknown type " + j["type"].dump());
    const Json& data = j["data"];
    switch (type) {
        case RegType::sz:
        case RegType::expand_sz:
            if (!data.is_string()) bad(where, "data must be text");
            return type == RegType::sz ? RegValue::sz(data.get<std::string>())
                                       : RegValue::expand_sz(data.get<std::string>());
        // An empty list is accepted. Empty items also pass here and are refused afterwards by
        // reg_value_valid.
        case RegType::multi_sz: {
            if (!data.is_array()) bad(where, "data must be a list of texts");
            std::vector<std::string> list;
            for (const auto& item : data) {
                if (!item.is_string()) bad(where, "data must be a list of texts");
                list.push_back(item.get<std::string>());
            }
            return RegValue::multi_sz(std::move(list));
        }
        case RegType::dword:
            return RegValue::dword(static_cast<std::uint32_t>(number_from(data, where, 0xFFFFFFFFu)));
        case RegType::qword:
            return RegValue::qword(number_from(data, where, std::numeric_limits<std::uint64_t>::max()));
        case RegType::binary: {
            if (!data.is_string()) bad(where, "data must be hex text");
            auto bytes = from_hex(data.get<std::string>());
            if (!bytes) bad(where, "data is not hex text");
            return RegValue::binary(std::move(*bytes));
        }
    }
    // Reached only if the type matches none of the cases above.
    bad(where, "unknown type");
}

}  // namespace

// Parsing settles the shape and number ranges; the second step catches what a well-formed JSON
// text can still carry, such as an escaped NUL.
RegValue reg_value_from_json(const Json& j, const std::string& where) {
    RegValue v = parse_value(j, where);
    if (!reg_value_valid(v)) bad(where, "a text holds a NUL, or a list an empty item");
    return v;
}

Json reg_value_to_json(const RegValue& value) {
    Json j = Json::object();
    j["type"] = reg_type_name(value.type);
    switch (value.type) {
        case RegType::sz:
        case RegType::expand_sz: j["data"] = value.text; break;
        case RegType::multi_sz: j["data"] = value.strings; break;
        // Keeps the low 32 bits, so 4294967297 would be written as 1, while reg_value_valid
        // refuses such a number.
        case RegType::dword: j["data"] = value.number & 0xFFFFFFFFu; break;
        case RegType::qword:
            // 9007199254740991 is still written as a number and 9007199254740992 as text;
            // number_from reads both back unchanged.
            if (value.number > MAX_EXACT_DOUBLE) {
                j["data"] = std::to_string(value.number);
            } else {
                j["data"] = value.number;
            }
            break;
        case RegType::binary: j["data"] = to_hex(value.bytes); break;
    }
    return j;
}

// Looks only at the member that belongs to the value's type; leftovers in the others do not count.
bool reg_value_valid(const RegValue& value) {
    // Strings are NUL-terminated UTF-16 in the registry: a NUL inside a text, or an empty item or
    // a NUL inside a list, would come back shorter than written.
    switch (value.type) {
        case RegType::sz:
        case RegType::expand_sz:
            return value.text.find('\0') == std::string::npos && jsonutil::valid_utf8(value.text);
        case RegType::multi_sz:
            for (const auto& s : value.strings) {
                if (s.empty() || s.find('\0') != std::string::npos || !jsonutil::valid_utf8(s)) return false;
            }
            return true;
        case RegType::dword: return value.number <= 0xFFFFFFFFu;
        case RegType::qword:
        case RegType::binary: return true;
    }
    // For a type value outside the enumerators listed above.
    return false;
}

}  // namespace velqora::platform::sim
