#pragma once
// The forward-only matcher every reader of a tool's or a report's text uses instead of a regular
// expression: a cursor over one line that only moves forward, so a match costs at most the
// line's length however the line is made.
#include <cstddef>
#include <string_view>

namespace velqora::text {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

struct LineCursor {
    std::string_view line;
    std::size_t at = 0;

    bool done() const { return at == line.size(); }
    // `lower` (ASCII, lower case) next, without regard to case.
    bool take_folded(std::string_view lower) {
        if (line.size() - at < lower.size()) return false;
        for (std::size_t i = 0; i < lower.size(); ++i) {
            char c = line[at + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != lower[i]) return false;
        }
        at += lower.size();
        return true;
    }
    bool take(std::string_view exact) {
        if (line.substr(at, exact.size()) != exact) return false;
        at += exact.size();
        return true;
    }
    void skip_blanks() {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    }
    // The run of digits here, moved over whole; its length when it has at most `most` digits,
    // else 0.
    std::size_t take_digits(std::size_t most) {
        std::size_t n = 0;
        while (at < line.size() && is_ascii_digit(line[at])) {
            ++at;
            ++n;
        }
        return n <= most ? n : 0;
    }
};

}  // namespace velqora::text
