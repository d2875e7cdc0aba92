#include "velqora/base/jsonutil.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velqora/base/unicode.hpp"

namespace velqora::jsonutil {

const char* kind_name(ParseErrorKind kind) {
    switch (kind) {
        case ParseErrorKind::too_large: return "TooLarge";
        case ParseErrorKind::bom: return "ByteOrderMark";
        case ParseErrorKind::utf8: return "UnicodeDecodeError";
        case ParseErrorKind::syntax: return "JSONDecodeError";
        case ParseErrorKind::duplicate: return "DuplicateKey";
        case ParseErrorKind::too_deep: return "TooDeep";
        case ParseErrorKind::too_many: return "TooManyValues";
    }
    return "JSONDecodeError";
}

ParseError::ParseError(ParseErrorKind kind, const std::string& detail) : InternalError(detail), kind_(kind) {}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Eight bytes at a time while they are all ASCII, as nearly all of a state file is.
        if (std::uint64_t word; s.size() - i >= sizeof word) {
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                i += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
        } else if (!unicode::next_code_point(s, i)) {
            return false;
        }
    }
    return true;
}

namespace {

using ObjectBase = std::vector<std::pair<const std::string, Json>>;

// Builds the document from parser events, bottom up: the members of every open container wait on
// one shared stack and each container is made, at its exact size, when it closes, so no object or
// array grows by reallocation. A repeated key is found (or, when allowed, replaced in place) as its
// value starts, so a document is refused at its first repeat whatever follows. Objects are
// scanned while small, nearly all of a state file; one that grows to KEY_SCAN_LIMIT members gets
// an index of its keys, so a large flat object is not quadratic.
class Builder {
public:
    explicit Builder(const ParseOptions& options) : options_(options) {}

    Json take() { return std::move(root_); }

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool v) { return add(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string& raw) {
        // The lexer turns an integer literal that does not fit 64 bits into a fraction; keeping it
        // would change its kind and its value on the next write.
        if (raw.find_first_of(".eE") == std::string::npos) {
            throw ParseError(ParseErrorKind::syntax, "integer out of range: " + raw);
        }
        return add(Json(v));
    }
    bool string(std::string& v) { return add(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return add(Json(Json::binary_t(std::move(v)))); }

    bool start_object(std::size_t) { return open(true); }
    bool key(std::string& k) {
        key_ = k;  // a copy keeps the lexer's buffer and this one for the next key
        return true;
    }
    bool end_object() {
        Json made = Json::object();
        auto& obj = made.get_ref<Json::object_t&>();
        const std::size_t start = frames_.back().start;
        obj.reserve(members_.size() - start);
        for (std::size_t i = start; i < members_.size(); ++i) {
            obj.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
        }
        close(std::move(made));
        return true;
    }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() {
        Json made = Json::array();
        auto& arr = made.get_ref<Json::array_t&>();
        const std::size_t start = frames_.back().start;
        arr.reserve(members_.size() - start);
        for (std::size_t i = start; i < members_.size(); ++i) arr.push_back(std::move(members_[i].second));
        close(std::move(made));
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        throw ParseError(ParseErrorKind::syntax, e.what());
    }

private:
    static constexpr std::size_t ROOT = static_cast<std::size_t>(-1);

    struct Frame {
        std::size_t start;  // its first member on the stack
        std::size_t slot;   // where it goes once made: a member of its parent, or ROOT
        bool is_object;
        std::unordered_map<std::string, std::size_t> index;  // empty until the object outgrows a scan
    };

    void count() {
        if (++values_ > options_.max_elements) {
            throw ParseError(ParseErrorKind::too_many, "more than " + std::to_string(options_.max_elements) + " values");
        }
    }

    bool open(bool is_object) {
        count();
        if (frames_.size() + 1 > options_.max_depth) {
            throw ParseError(ParseErrorKind::too_deep, "nesting deeper than " + std::to_string(options_.max_depth));
        }
        const std::size_t slot = frames_.empty() ? ROOT : member_slot();
        frames_.push_back(Frame{members_.size(), slot, is_object, {}});
        return true;
    }

    // Puts a made container where its opening reserved, and drops its members from the stack.
    void close(Json&& made) {
        const std::size_t slot = frames_.back().slot;
        members_.resize(frames_.back().start);
        frames_.pop_back();
        if (slot == ROOT) {
            root_ = std::move(made);
        } else {
            members_[slot].second = std::move(made);
        }
    }

    // The stack entry of the current container that the next value fills: a new one at its end,
    // or, when a repeated key is allowed, the earlier member of that key (the last value wins in
    // the place of the first).
    std::size_t member_slot() {
        Frame& f = frames_.back();
        if (f.is_object) {
            const std::size_t held = members_.size() - f.start;
            const std::size_t at = position(f, held);
            if (at < held) {
                if (options_.reject_duplicates) throw ParseError(ParseErrorKind::duplicate, "duplicate");
                return f.start + at;
            }
            if (!f.index.empty()) f.index.emplace(key_, held);
            members_.emplace_back(key_, Json());
        } else {
            members_.emplace_back(std::string(), Json());
        }
        return members_.size() - 1;
    }

    // Which of the open object's `held` members has the current key, or `held` when none has.
    std::size_t position(Frame& f, std::size_t held) {
        if (held < KEY_SCAN_LIMIT) {
            for (std::size_t i = 0; i < held; ++i) {
                if (members_[f.start + i].first == key_) return i;
            }
            return held;
        }
        if (f.index.empty()) {
            f.index.reserve(held * 2);
            for (std::size_t i = 0; i < held; ++i) f.index.emplace(members_[f.start + i].first, i);
        }
        const auto it = f.index.find(key_);
        return it == f.index.end() ? held : it->second;
    }

    bool add(Json&& value) {
        count();
        if (frames_.empty()) {
            root_ = std::move(value);
        } else {
            members_[member_slot()].second = std::move(value);
        }
        return true;
    }

    const ParseOptions& options_;
    Json root_;
    std::vector<Frame> frames_;
    std::vector<std::pair<std::string, Json>> members_;  // keys empty for an array's items
    std::string key_;
    std::size_t values_ = 0;
};

// The common case first: a well-formed document within its limits, read in one pass over the
// text by recursive descent (no lexer buffer, no event per token), building what the library's
// strict parse builds - the same kinds (unsigned for a plain integer, signed for a negative one),
// the same text and order. Anything else, or anything unusual (a repeated key, a surrogate
// escape, a number at the edge of its range, a limit nearly reached), gives up and leaves the
// document to the full parse below, which refuses or accepts it exactly as it always did.
class FastReader {
public:
    FastReader(std::string_view text, const ParseOptions& options)
        : p_(text.data()),
          end_(text.data() + text.size()),
          // Conservative bounds: at them the full parse decides.
          max_depth_(std::min<std::size_t>(options.max_depth, DEFAULT_MAX_DEPTH)),
          max_values_(options.max_elements) {}

    std::optional<Json> read() {
        skip_space();
        Json root;
        if (!value(root, 0)) return std::nullopt;
        skip_space();
        if (p_ != end_) return std::nullopt;
        return root;
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool counted() { return ++values_ < max_values_; }

    bool value(Json& out, std::size_t depth) {
        if (p_ == end_ || !counted()) return false;
        switch (*p_) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = Json(std::move(s));
                return true;
            }
            case 't': return literal("true", out, Json(true));
            case 'f': return literal("false", out, Json(false));
            case 'n': return literal("null", out, Json(nullptr));
            default: return number(out);
        }
    }

    bool literal(std::string_view word, Json& out, Json made) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        out = std::move(made);
        return true;
    }

    // The members wait in this depth's list and go into the object at its exact size once it
    // closes: a growing object would copy its keys, which are constant in place.
    bool object(Json& out, std::size_t depth) {
        if (depth >= max_depth_) return false;
        ++p_;
        out = Json::object();
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        if (pending_.size() <= depth) pending_.resize(max_depth_ + 1);
        auto& list = pending_[depth];
        list.clear();
        for (;;) {
            skip_space();
            if (p_ == end_ || *p_ != '"') return false;
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            list.emplace_back(std::move(key), Json());
            if (!value(list.back().second, depth)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') return false;
            ++p_;
            break;
        }
        auto& members = static_cast<ObjectBase&>(out.get_ref<Json::object_t&>());
        members.reserve(list.size());
        for (auto& [key, member] : list) members.emplace_back(std::move(key), std::move(member));
        list.clear();
        // Refused or replaced in place: either way the full parse's to decide.
        return !repeats(members);
    }

    bool array(Json& out, std::size_t depth) {
        if (depth >= max_depth_) return false;
        ++p_;
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            items.emplace_back();
            if (!value(items.back(), depth)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return false;
            ++p_;
            return true;
        }
    }

    // Whether a finished object holds a key twice.
    static bool repeats(const ObjectBase& members) {
        if (members.size() < KEY_SCAN_LIMIT) {
            for (std::size_t i = 1; i < members.size(); ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (members[i].first == members[j].first) return true;
                }
            }
            return false;
        }
        std::unordered_set<std::string_view> seen;
        seen.reserve(members.size() * 2);
        for (const auto& m : members) {
            if (!seen.insert(m.first).second) return true;
        }
        return false;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // At the opening quote; the text is valid UTF-8 already.
    bool string(std::string& out) {
        ++p_;
        for (;;) {
            const char* run = p_;
            while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            if (end_ - p_ < 2) return false;
            const char e = p_[1];
            p_ += 2;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (end_ - p_ < 4) return false;
                    int code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int h = hex(p_[i]);
                        if (h < 0) return false;
                        code = code * 16 + h;
                    }
                    p_ += 4;
                    // A surrogate pair (or a lone half) is the full parse's.
                    if (code >= 0xD800 && code <= 0xDFFF) return false;
                    unicode::append_utf8(out, static_cast<std::uint32_t>(code));
                    break;
                }
                default: return false;
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, within its kind's range.
    bool number(Json& out) {
        const char* start = p_;
        const char* q = p_;
        const bool negative = q != end_ && *q == '-';
        if (negative) ++q;
        if (q == end_ || !digit(*q)) return false;
        if (*q == '0') {
            ++q;
        } else {
            while (q != end_ && digit(*q)) ++q;
        }
        bool fraction = false;
        if (q != end_ && *q == '.') {
            fraction = true;
            ++q;
            if (q == end_ || !digit(*q)) return false;
            while (q != end_ && digit(*q)) ++q;
        }
        if (q != end_ && (*q == 'e' || *q == 'E')) {
            fraction = true;
            ++q;
            if (q != end_ && (*q == '+' || *q == '-')) ++q;
            if (q == end_ || !digit(*q)) return false;
            while (q != end_ && digit(*q)) ++q;
        }
        p_ = q;
        if (fraction) {
            double v = 0;
            const auto [ptr, ec] = std::from_chars(start, q, v);
            if (ec != std::errc() || ptr != q || !std::isfinite(v)) return false;
            out = Json(v);
        } else if (negative) {
            std::int64_t v = 0;
            const auto [ptr, ec] = std::from_chars(start, q, v);
            if (ec != std::errc() || ptr != q) return false;
            out = Json(v);
        } else {
            std::uint64_t v = 0;
            const auto [ptr, ec] = std::from_chars(start, q, v);
            if (ec != std::errc() || ptr != q) return false;
            out = Json(v);
        }
        return true;
    }

    const char* p_;
    const char* end_;
    const std::size_t max_depth_;
    const std::size_t max_values_;
    std::size_t values_ = 0;
    // One list per depth, made once for the deepest object the reader allows: nested objects
    // fill deeper lists while a member of this one is being read.
    std::vector<std::vector<std::pair<std::string, Json>>> pending_;
};

}  // namespace

Json parse(std::string_view text, const ParseOptions& options) {
    if (text.size() > options.max_bytes) {
        throw ParseError(ParseErrorKind::too_large, "document larger than " + std::to_string(options.max_bytes) + " bytes");
    }
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        throw ParseError(ParseErrorKind::bom, "byte-order mark");
    }
    if (!valid_utf8(text)) throw ParseError(ParseErrorKind::utf8, "invalid UTF-8");

    if (std::optional<Json> read = FastReader(text, options).read()) return std::move(*read);
    Builder builder(options);
    try {
        Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                        /*ignore_comments=*/false);
    } catch (const ParseError&) {
        throw;
    } catch (const nlohmann::json::exception& e) {
        throw ParseError(ParseErrorKind::syntax, e.what());
    }
    return builder.take();
}

Json unique(const std::vector<std::pair<std::string, Json>>& pairs) {
    Json obj = Json::object();
    auto& base = static_cast<ObjectBase&>(obj.get_ref<Json::object_t&>());
    std::unordered_set<std::string> seen;
    seen.reserve(pairs.size());
    for (const auto& [key, value] : pairs) {
        if (!seen.insert(key).second) throw InternalError("duplicate");
        base.emplace_back(key, value);
    }
    return obj;
}

std::string format_double(double value) {
    // Shortest digits that read back as the same value (the closest of them on a tie), as
    // Python's repr chooses them; only the layout below is Python's own.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (res.ec != std::errc()) throw InternalError("number cannot be written");
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    const int point = exponent + 1;  // value = 0.<digits> * 10^point
    const int n = static_cast<int>(digits.size());

    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point < n) {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits, static_cast<std::size_t>(point));
        } else {
            out += digits;
            out.append(static_cast<std::size_t>(point - n), '0');
            out += ".0";
        }
        return out;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits, 1);
    }
    const int e = point - 1;
    out += e < 0 ? "e-" : "e+";
    const int mag = e < 0 ? -e : e;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
}

void append_quoted(std::string& out, const std::string& s) {
    if (!valid_utf8(s)) throw InternalError("string is not UTF-8");
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    // Copy runs that need no escape in one piece; only quotes, backslashes and control
    // characters are escaped (non-ASCII, DEL and U+2028 stay as they are, as in Python).
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xF];
        }
    }
    out.append(s, run, std::string::npos);
    out += '"';
}

namespace {

// The two forms the writers here share: the state file's indented one and the single line.
struct Style {
    bool indent = true;  // two spaces per level, one member per line; else ", " and ": " on one line
    bool ascii = false;  // every character outside printable ASCII as \uXXXX
};

void append_quoted_ascii(std::string& out, const std::string& s) {
    const auto units = unicode::utf16_from_utf8(s);
    if (!units) throw InternalError("string is not UTF-8");
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (const char16_t u : *units) {
        switch (u) {
            case u'"': out += "\\\""; continue;
            case u'\\': out += "\\\\"; continue;
            case u'\n': out += "\\n"; continue;
            case u'\r': out += "\\r"; continue;
            case u'\t': out += "\\t"; continue;
            case u'\b': out += "\\b"; continue;
            case u'\f': out += "\\f"; continue;
            default: break;
        }
        if (u >= 0x20 && u <= 0x7e) {
            out += static_cast<char>(u);
            continue;
        }
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(u >> shift) & 0xF];
    }
    out += '"';
}

void separate(std::string& out, const Style& style, std::size_t level, bool first) {
    if (!first) out += style.indent ? "," : ", ";
    if (style.indent) {
        out += '\n';
        out.append(level * 2, ' ');
    }
}

void write_value(std::string& out, const Json& v, std::size_t level, const Style& style) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            if (!std::isfinite(d)) throw InternalError("non-finite number");
            out += format_double(d);
            return;
        }
        case Json::value_t::string:
            if (style.ascii) {
                append_quoted_ascii(out, v.get_ref<const std::string&>());
            } else {
                append_quoted(out, v.get_ref<const std::string&>());
            }
            return;
        case Json::value_t::array: {
            if (level + 1 > DEFAULT_MAX_DEPTH) throw InternalError("nesting too deep");
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                separate(out, style, level + 1, first);
                first = false;
                write_value(out, item, level + 1, style);
            }
            if (style.indent) separate(out, style, level, true);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            if (level + 1 > DEFAULT_MAX_DEPTH) throw InternalError("nesting too deep");
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
                separate(out, style, level + 1, first);
                first = false;
                if (style.ascii) {
                    append_quoted_ascii(out, key);
                } else {
                    append_quoted(out, key);
                }
                out += ": ";
                write_value(out, item, level + 1, style);
            }
            if (style.indent) separate(out, style, level, true);
            out += '}';
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
    }
    throw InternalError("value has no JSON form");
}

}  // namespace

std::string dump_state(const Json& value) {
    std::string out;
    write_value(out, value, 0, Style{true, false});
    return out;
}

std::string dump_line(const Json& value) {
    std::string out;
    write_value(out, value, 0, Style{false, true});
    return out;
}

std::optional<std::int64_t> integer_of(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace velqora::jsonutil
