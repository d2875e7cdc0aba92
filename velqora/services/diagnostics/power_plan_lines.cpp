/*
 * Finds power plans by the shape of their identity and not by the label before it, which changes
 * with the interface language. parse tries guid_at at each position, moves on by one character
 * when no plan starts there, and continues after the closing parenthesis when one does.
 */
#include "velqora/services/diagnostics/power_plan_lines.hpp"

#include "velqora/base/text.hpp"

namespace velqora::services::power_plan_lines {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool guid_at(std::string_view text, std::size_t at) {
    // This bound lets the loop read all 36 characters without leaving the text.
    if (at + 36 > text.size()) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[at + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !is_hex(c)) return false;
    }
    return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = 0;
    while (at < text.size()) {
        if (!guid_at(text, at)) {
            ++at;
            continue;
        }
        std::size_t open = at + 36;
        while (open < text.size() && text::is_ascii_space(text[open])) ++open;
        if (open >= text.size() || text[open] != '(') {
            ++at;
            continue;
        }
        std::size_t line_end = open + 1;
        while (line_end < text.size() && text[line_end] != '\r' && text[line_end] != '\n') ++line_end;
        // Searching backwards from the line's end keeps inner parentheses: "(Jogos (turbo))" gives
        // "Jogos (turbo)", and a trailing " *" is left out. If the line has no ")" after the
        // opening one, the search may find one from earlier text, which the next test refuses.
        const std::size_t close = text.substr(0, line_end).rfind(')');
        if (close == std::string_view::npos || close <= open) {
            ++at;
            continue;
        }
        out.emplace_back(std::string(text.substr(at, 36)), std::string(text.substr(open + 1, close - open - 1)));
        at = close + 1;
    }
    return out;
}

}  // namespace velqora::services::power_plan_lines
