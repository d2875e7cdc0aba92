/*
 * Turns bytes, JSON values and text into the forms an assembled page carries, and measures text in
 * UTF-16. The functions share no state and stand apart from each other, except that compact_json
 * starts the recursive put_value at depth 0. Input that has no valid form is refused by throwing
 * InternalError, while a failure of compression itself throws std::runtime_error. A zlib stream
 * lives inside a single call.
 */
#include "velqora/ui/page_encoding.hpp"

#include <cmath>
#include <cstdint>

#include <zlib.h>

#include "velqora/base/base64.hpp"

namespace velqora::page_encoding {

// The function and the velqora::base64 namespace share a name; a name before "::" is looked up
// among namespaces and types only, so this reaches the namespace and does not call itself.
std::string base64(std::string_view bytes) { return base64::encode(bytes); }

std::string gzip(std::string_view bytes, int level) {
    z_stream zs{};
    // 15 window bits plus 16: a gzip wrapper instead of the zlib one.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("gzip: deflateInit2 falhou");
    }
    gz_header header{};
    header.time = 0;
    header.os = 255;
    // zlib keeps the pointer and reads the header while deflate writes its first bytes, so
    // `header` must outlive that call. It is set before deflateBound so that the bound can count
    // the gzip wrapper.
    if (deflateSetHeader(&zs, &header) != Z_OK) {
        deflateEnd(&zs);
        throw std::runtime_error("gzip: deflateSetHeader falhou");
    }
    std::string out;
    out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // The whole input goes through in one call, which works only because the buffer was sized for
    // the worst case; a result other than Z_STREAM_END means the member is incomplete.
    const int rc = deflate(&zs, Z_FINISH);
    const std::size_t produced = out.size() - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate não terminou");
    out.resize(produced);
    return out;
}

// Inflates in 64 KiB pieces and leaves the loop on the end of the member, an error, too much
// output or missing input; the one test after the loop then decides whether the result counts.
std::string gunzip(std::string_view member, std::size_t max_bytes) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) throw InternalError("gzip inválido");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    zs.avail_in = static_cast<uInt>(member.size());
    std::string out;
    char chunk[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(chunk, sizeof chunk - zs.avail_out);
        // Checked after each piece, so a member that expands enormously is dropped at most one
        // chunk past the limit.
        if (out.size() > max_bytes) break;
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated
    }
    // Input left over after the end of the member also fails, so a second member or trailing bytes
    // are not silently ignored.
    const bool complete = rc == Z_STREAM_END && zs.avail_in == 0 && out.size() <= max_bytes;
    inflateEnd(&zs);
    if (!complete) throw InternalError("gzip inválido");
    return out;
}

namespace {


// Appends to one shared string instead of returning pieces. The root has depth 0 and each array or
// object adds 1, which bounds the recursion. For example {"a":[1,2]} comes out as {"a": [1, 2]},
// with the numbers at depth 2.
void put_value(std::string& out, const Json& v, std::size_t depth) {
    if (depth > jsonutil::DEFAULT_MAX_DEPTH) throw InternalError("JSON profundo demais");
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        // Kept apart from the signed case because values above 9223372036854775807 do not fit in
        // an int64.
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // JSON has no spelling for NaN or the infinities.
            if (!std::isfinite(d)) throw InternalError("número não finito no JSON");
            out += jsonutil::format_double(d);
            break;
        }
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            if (!jsonutil::valid_utf8(s)) throw InternalError("texto fora de UTF-8 no JSON");
            jsonutil::append_quoted(out, s);
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                put_value(out, item, depth + 1);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                if (!jsonutil::valid_utf8(it.key())) throw InternalError("chave fora de UTF-8 no JSON");
                jsonutil::append_quoted(out, it.key());
                out += ": ";
                put_value(out, it.value(), depth + 1);
            }
            out += '}';
            break;
        }
        default: throw InternalError("valor JSON sem forma de texto");
    }
}

}  // namespace

std::string compact_json(const Json& value) {
    std::string out;
    put_value(out, value, 0);
    return out;
}

// One pass over the source, so the ampersand of an inserted entity is not escaped again: a<b
// becomes a&lt;b. UTF-8 bytes above ASCII pass through unchanged.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

std::size_t utf16le_size(std::string_view utf8) {
    if (!jsonutil::valid_utf8(utf8)) throw InternalError("texto fora de UTF-8");
    std::size_t units = 0;
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        // The validation above lets the lead byte alone decide the count. C3 A9 (é) gives one
        // unit, so 2 bytes; F0 9F 98 80 gives two units, so 4 bytes.
        units += c >= 0xF0 ? 2 : 1;        // four-byte forms lie above U+FFFF: a surrogate pair
    }
    return units * 2;
}

}  // namespace velqora::page_encoding
