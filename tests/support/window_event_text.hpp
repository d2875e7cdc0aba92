#pragma once
// Reads a window-event statement back as the page would see it: the fixed dispatch around two
// JSON literals. Anything else (text outside the literals, a literal that is not JSON) is no
// event and answers nothing.
#include <optional>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"

namespace velqora::testing {

struct EventStatement {
    std::string name;
    Json detail;
};

inline std::optional<EventStatement> read_event_statement(std::string_view text) {
    constexpr std::string_view HEAD = "window.dispatchEvent(new CustomEvent(";
    constexpr std::string_view MIDDLE = ", {detail: ";
    constexpr std::string_view TAIL = "}))";
    if (text.size() < HEAD.size() + MIDDLE.size() + TAIL.size() || text.substr(0, HEAD.size()) != HEAD ||
        text.substr(text.size() - TAIL.size()) != TAIL) {
        return std::nullopt;
    }
    const std::string_view inner = text.substr(HEAD.size(), text.size() - HEAD.size() - TAIL.size());
    // A valid name has no comma, so the first separator ends the name's literal.
    const auto cut = inner.find(MIDDLE);
    if (cut == std::string_view::npos) return std::nullopt;
    try {
        const Json name = jsonutil::parse(inner.substr(0, cut));
        if (!name.is_string()) return std::nullopt;
        return EventStatement{name.get<std::string>(), jsonutil::parse(inner.substr(cut + MIDDLE.size()))};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velqora::testing
