#include "velqora/base/command_line.hpp"

namespace velqora::command_line {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split(std::string_view line) {
    std::vector<std::string> args;
    if (line.empty()) return args;
    std::size_t i = 0;
    // The program name: no escapes at all.
    std::string program;
    if (line[0] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') program += line[i++];
        if (i < line.size()) ++i;  // the closing quote
    } else {
        while (i < line.size() && !blank(line[i])) program += line[i++];
    }
    args.push_back(std::move(program));
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) return args;

    std::string current;
    std::size_t backslashes = 0;
    int quotes = 0;  // 1 while inside a quoted part; counts a run of quotes
    while (i < line.size()) {
        const char c = line[i];
        if (blank(c) && quotes == 0) {
            args.push_back(std::move(current));
            current.clear();
            backslashes = 0;
            while (i < line.size() && blank(line[i])) ++i;
            if (i >= line.size()) return args;
            continue;
        }
        if (c == '\\') {
            current += c;
            ++backslashes;
            ++i;
            continue;
        }
        if (c == '"') {
            if (backslashes % 2 == 0) {
                // 2n backslashes: n of them stay, and the quote opens or closes quoting.
                current.erase(current.size() - backslashes / 2);
                ++quotes;
            } else {
                // 2n+1 backslashes: n of them stay, followed by a literal quote.
                current.erase(current.size() - backslashes / 2 - 1);
                current += '"';
            }
            ++i;
            backslashes = 0;
            // A run of quotes: every third one is a literal quote.
            while (i < line.size() && line[i] == '"') {
                if (++quotes == 3) {
                    current += '"';
                    quotes = 0;
                }
                ++i;
            }
            if (quotes == 2) quotes = 0;
            continue;
        }
        current += c;
        backslashes = 0;
        ++i;
    }
    args.push_back(std::move(current));
    return args;
}

}  // namespace velqora::command_line
