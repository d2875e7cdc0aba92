// The simulated cmd.exe: enough of "/c" for a caller to prove that a Windows tool ran and what it
// printed - echo, "exit /b N", and a loop that never ends - in the machine's OEM code page.
#include <cctype>
#include <stdexcept>

#include "velqora/platform/code_pages.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/text.hpp"
#include "velqora/platform/sim/tools.hpp"

namespace velqora::platform::sim {

namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// The word must end at the end of the text or at a blank, so "echoes" does not count as "echo".
// Case is ignored.
bool starts_with_word(std::string_view text, std::string_view word) {
    if (text.size() < word.size() || !iequals(text.substr(0, word.size()), word)) return false;
    return text.size() == word.size() || text[word.size()] == ' ' || text[word.size()] == '\t';
}

// "for /l %i in (start,0,end) do ..." counts forever.
bool endless_loop(std::string_view command) {
    if (!starts_with_word(command, "for")) return false;
    const std::string folded = fold(command);
    const auto open = folded.find('(');
    // Without a "(", the search starts at 0 merely to keep the position valid; the next line then
    // rejects the command.
    const auto close = folded.find(')', open == std::string::npos ? 0 : open);
    if (folded.find("/l") == std::string::npos || open == std::string::npos || close == std::string::npos) return false;
    std::string inside = folded.substr(open + 1, close - open - 1);
    std::string parts[3];
    int k = 0;
    for (char c : inside) {
        // An empty part does not advance k, so "1, 0, 5" splits like "1,0,5". The k < 2 bound
        // keeps the index inside the array, and later text joins the last part.
        if (c == ',' || c == ' ') {
            if (!parts[k].empty() && k < 2) ++k;
            continue;
        }
        parts[k] += c;
    }
    // A step of 0 never moves the counter: "(1,0,5)" gives "1", "0", "5" and matches, while
    // "(1,1,5)" does not.
    return k == 2 && parts[1] == "0";
}

// Rebuilds the command line, cuts out what follows "/c", then picks one branch by its first word.
// Unsupported syntax throws instead of returning an exit code, so it cannot pass for a result of
// the tool.
SpawnResult run_cmd(SimContext& context, const SpawnRequest& request) {
    // A missing "windows" section becomes an empty object, so the defaults below apply.
    const Json windows =
        peek_state(context.machine, [](const Json& state) { return state.value("windows", Json::object()); });
    const std::uint32_t code_page = windows.value("oem_code_page", 850u);
    const bool portuguese = windows.value("ui_language", "en-US").rfind("pt", 0) == 0;
    // cmd.exe reads its own raw command line: the arguments as the caller's runner joined them.
    const std::string line = windows_command_line(request.arguments);
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        // Only a "/c" at the start or after a space counts, which skips one inside a path such as
        // "a/c". The first match wins; later ones belong to the command.
        if (line[i] == '/' && (line[i + 1] == 'c' || line[i + 1] == 'C') && (i == 0 || line[i - 1] == ' ')) {
            at = i + 2;
            break;
        }
    }
    if (at == std::string::npos) throw std::runtime_error("the simulated cmd.exe runs only \"/c\" commands");
    std::string command = trim(std::string_view(line).substr(at));
    // cmd takes one pair of quotes around the whole command away.
    if (command.size() >= 2 && command.front() == '"' && command.back() == '"') command = command.substr(1, command.size() - 2);
    // Text that cannot be encoded is returned unchanged.
    const auto encode = [&](const std::string& text) { return encode_code_page(code_page, text).value_or(text); };
    SpawnResult r;
    r.exit_code = 0;
    // Tested before any branch, so "echo a>b" throws rather than printing "a>b". Quoted characters
    // are refused too.
    if (command.find_first_of("&|<>^") != std::string::npos) {
        throw std::runtime_error("the simulated cmd.exe runs no pipes, redirections or command chains");
    }
    // The dot does not end a word for starts_with_word, so without this case "echo." would be
    // reported as an unknown command.
    if (iequals(command, "echo.")) {
        r.out = "\r\n";
    } else if (starts_with_word(command, "echo")) {
        // Drops "echo" and exactly one blank; further leading blanks are printed.
        const std::string text = command.size() > 4 ? command.substr(5) : std::string();
        if (text.empty()) {
            r.out = encode(portuguese ? "ECHO está ativado.\r\n" : "ECHO is on.\r\n");
        } else {
            r.out = encode(text + "\r\n");
        }
    } else if (starts_with_word(command, "exit")) {
        std::string rest = trim(std::string_view(command).substr(4));
        if (starts_with_word(rest, "/b")) rest = trim(std::string_view(rest).substr(2));
        try {
            // "exit /b 3" leaves "3" here and returns 3. Text that is not a number, or is out of
            // int range, throws and ends as 0.
            r.exit_code = rest.empty() ? 0 : std::stoi(rest);
        } catch (const std::exception&) {
            r.exit_code = 0;
        }
    } else if (endless_loop(command)) {
        // The loop outlives any time-out: the caller's runner kills it.
        r.timed_out = true;
    } else {
        // Without a blank the position is npos, and substr takes the whole command as the name.
        const auto space = command.find_first_of(" \t");
        const std::string name = command.substr(0, space);
        r.exit_code = 1;
        r.err = encode(portuguese ? "'" + name + "' não é reconhecido como um comando interno\r\nou externo, um programa "
                                                 "operável ou um arquivo em lotes.\r\n"
                                  : "'" + name + "' is not recognized as an internal or external command,\r\noperable "
                                                 "program or batch file.\r\n");
    }
    return r;
}

}  // namespace

void register_cmd(ToolTable& table) { table.add("cmd.exe", run_cmd); }

}  // namespace velqora::platform::sim
