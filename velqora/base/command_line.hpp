#pragma once
// Windows command lines, quoted so that CommandLineToArgvW and the C runtime split them back into
// exactly the arguments given. Only ASCII characters steer the quoting, so the same rule serves
// UTF-8 text and UTF-16 (wchar_t) strings alike.
#include <string>
#include <string_view>
#include <vector>

namespace velqora::command_line {

// `arg` as one argument: as it is when it has no blank or quote (and is not empty), else in
// quotes. Backslashes are literal except before a quote: there each one is doubled and the
// quote escaped; before the closing quote they are doubled too.
template <class Char>
void append_quoted(std::basic_string<Char>& out, std::basic_string_view<Char> arg) {
    const auto special = [](Char c) {
        return c == Char(' ') || c == Char('\t') || c == Char('\n') || c == Char('\v') || c == Char('"');
    };
    bool plain = !arg.empty();
    for (const Char c : arg) plain = plain && !special(c);
    if (plain) {
        out.append(arg);
        return;
    }
    out += Char('"');
    std::size_t backslashes = 0;
    for (const Char c : arg) {
        if (c == Char('\\')) {
            ++backslashes;
            continue;
        }
        out.append(c == Char('"') ? backslashes * 2 + 1 : backslashes, Char('\\'));
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, Char('\\'));
    out += Char('"');
}

// The arguments as one text, separated by spaces; each quoted by append_quoted.
template <class Char>
std::basic_string<Char> join_arguments(const std::vector<std::basic_string<Char>>& arguments) {
    std::basic_string<Char> line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i) line += Char(' ');
        append_quoted(line, std::basic_string_view<Char>(arguments[i]));
    }
    return line;
}

// A whole command line. The program name is split by its own rule (quotes only, no escapes), so
// it is always quoted; a Windows path holds no quote.
template <class Char>
std::basic_string<Char> build(std::basic_string_view<Char> program, const std::vector<std::basic_string<Char>>& arguments) {
    std::basic_string<Char> line;
    line += Char('"');
    line.append(program);
    line += Char('"');
    for (const auto& arg : arguments) {
        line += Char(' ');
        append_quoted(line, std::basic_string_view<Char>(arg));
    }
    return line;
}

// Splits a command line exactly as CommandLineToArgvW does (the rules are those the quoting above
// is the inverse of): the program name ends at the next blank or, when it starts with a quote, at
// the next quote; the arguments follow the backslash and quote rules. An empty line gives none.
std::vector<std::string> split(std::string_view line);

}  // namespace velqora::command_line
