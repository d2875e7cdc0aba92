/*
 * Checks how arguments are quoted and joined into one Windows command line, first one argument at
 * a time over narrow and wide text, then whole lines.
 */
#include "velqora/base/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velqora {
namespace {

using Args = std::vector<std::string>;

struct QuoteCase {
    std::string arg;
    std::string quoted;
};

// The quoting CommandLineToArgvW reads back (the conformance suite checks it against the system).
const QuoteCase QUOTE_CASES[] = {
    {"plain", "plain"},
    {"", "\"\""},
    {"two words", "\"two words\""},
    {"tab\there", "\"tab\there\""},
    {"a\"b", "\"a\\\"b\""},
    {"back\\slash", "back\\slash"},
    {"dir with\\", "\"dir with\\\\\""},
    {"a\\\"b", "\"a\\\\\\\"b\""},
    {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
    {"a\\\\b c", "\"a\\\\b c\""},
    {"ação \"日本\"", "\"ação \\\"日本\\\"\""},
};

// Backslashes are doubled only in front of a quote, be it one in the text or the closing one: a
// folder name with a space and a trailing backslash ends in two backslashes and the quote, while
// back\slash stays as it is.
TEST(CommandLine, QuotesEachArgumentTheWayWindowsSplitsIt) {
    for (const auto& c : QUOTE_CASES) {
        std::string out;
        command_line::append_quoted(out, std::string_view(c.arg));
        EXPECT_EQ(out, c.quoted) << c.arg;
        // Only ASCII steers the quoting: the same rule over wide units gives the same text.
        std::u16string wide;
        // Widens byte by byte, not from UTF-8 to UTF-16. Narrowing the units again gives the same
        // bytes back, so both widths can share the expected text.
        const std::u16string units(c.arg.begin(), c.arg.end());
        command_line::append_quoted(wide, std::u16string_view(units));
        EXPECT_EQ(std::string(wide.begin(), wide.end()), c.quoted) << c.arg;
    }
}

// build quotes the program even without a space in it; join_arguments treats its first item like
// the rest, so prog stays bare.
TEST(CommandLine, JoinsArgumentsAndAlwaysQuotesTheProgram) {
    EXPECT_EQ(command_line::join_arguments(Args{}), "");
    EXPECT_EQ(command_line::join_arguments(Args{"prog", "plain"}), "prog plain");
    EXPECT_EQ(command_line::join_arguments(Args{"C:\\Program Files\\x.exe", ""}), "\"C:\\Program Files\\x.exe\" \"\"");
    EXPECT_EQ(command_line::build(std::string_view("C:\\x\\msedge.exe"), Args{"--app=http://127.0.0.1:1/", "a b"}),
              "\"C:\\x\\msedge.exe\" --app=http://127.0.0.1:1/ \"a b\"");
    EXPECT_EQ(command_line::build(std::string_view("C:\\Program Files\\p.exe"), Args{}), "\"C:\\Program Files\\p.exe\"");
}

}  // namespace
}  // namespace velqora
