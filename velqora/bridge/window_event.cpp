#include "velqora/bridge/window_event.hpp"

#include <algorithm>
#include <stdexcept>

namespace velqora::window_event {

namespace {

constexpr std::string_view PREFIX = "velqora-";

}  // namespace

bool valid_name(std::string_view name) {
    if (name.size() <= PREFIX.size() || name.substr(0, PREFIX.size()) != PREFIX) return false;
    return std::all_of(name.begin() + PREFIX.size(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string literal(const Json& value) {
    // Outside strings JSON has none of these characters, so each one found is inside a string,
    // where its escape means the same character.
    const std::string ascii = value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
    std::string out;
    out.reserve(ascii.size() + 16);
    for (const char c : ascii) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

std::string statement(std::string_view name, const Json& detail) {
    if (!valid_name(name)) throw std::invalid_argument("window event name");
    return "window.dispatchEvent(new CustomEvent(" + literal(Json(std::string(name))) + ", {detail: " +
           literal(detail) + "}))";
}

}  // namespace velqora::window_event
