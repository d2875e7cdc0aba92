// Fuzzing the JSON parse helper with its limits: the first three bytes choose the byte, depth and
// value limits, the rest is the document. Only ParseError may come out, and what is accepted is
// within every limit and reads back the same after writing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"

namespace {

using velqora::Json;
namespace jsonutil = velqora::jsonutil;

struct Shape {
    std::size_t depth = 0;
    std::size_t values = 0;
    bool infinite = false;  // a fraction beyond the double range reads as infinity
};

void measure(const Json& v, std::size_t level, Shape& shape) {
    ++shape.values;
    if (v.is_number_float() && !std::isfinite(v.get<double>())) shape.infinite = true;
    if (!v.is_structured()) return;
    shape.depth = std::max(shape.depth, level + 1);
    for (const auto& child : v) measure(child, level + 1, shape);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    jsonutil::ParseOptions options;
    options.max_bytes = 64 + static_cast<std::size_t>(data[0]) * 256;
    options.max_depth = 1 + data[1] % 40;
    options.max_elements = data[2] == 255 ? jsonutil::UNLIMITED_ELEMENTS : 1 + static_cast<std::size_t>(data[2]) * 8;
    options.reject_duplicates = (data[0] & 1) == 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);
    Json value;
    try {
        value = jsonutil::parse(text, options);
    } catch (const jsonutil::ParseError&) {
        return 0;
    }
    Shape shape;
    measure(value, 0, shape);
    if (text.size() > options.max_bytes || shape.depth > options.max_depth || shape.values > options.max_elements) {
        std::abort();
    }
    // Written and read again, it is the same document (duplicates were resolved on the first read;
    // an infinity has no JSON form).
    if (shape.infinite) return 0;
    jsonutil::ParseOptions again;
    again.max_bytes = jsonutil::DEFAULT_MAX_BYTES * 4;
    if (jsonutil::parse(value.dump(), again) != value) std::abort();
    return 0;
}
