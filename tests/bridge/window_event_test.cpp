// The one statement every window event reaches the page as.
#include "velqora/bridge/window_event.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/window_event_text.hpp"
#include "velqora/base/jsonutil.hpp"

namespace velqora {
namespace {

using testing::read_event_statement;

// Only the fixed dispatch and the literals' own ASCII: no character that could end a string or a
// script element, start markup, or break a line inside a literal.
void expect_inert(const std::string& statement) {
    // Checks byte by byte, so a UTF-8 character outside ASCII fails on its first byte: the
    // statement has to carry such text as escapes.
    for (const char c : statement) {
        // The cast keeps bytes of 0x80 and up positive where char is signed; a 0xC3 byte is then
        // reported as 195, not -61.
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << "byte " << int(byte) << " in " << statement;
    }
    // These three are printable ASCII and pass the range check above, so they need a search of
    // their own.
    for (const char* markup : {"<", ">", "&"}) EXPECT_EQ(statement.find(markup), std::string::npos) << markup;
}

// Each detail goes out through statement() and back through read_event_statement(), and the
// comparison is between JSON values, so the choice of escapes is free as long as the value
// survives.
TEST(WindowEvent, DetailsComeBackIntactFromAnInertStatement) {
    struct Case {
        const char* what;
        Json detail;
    };
    // The control character text is built with an explicit length of 7 because it holds a zero
    // byte; built from the bare literal, it would end after "c" and lose the last two characters.
    const Case cases[] = {
        {"quotes and backslashes", Json{{"title", "Plano \"Alto\" 'desempenho' \\ fim"}}},
        {"the end of a script element", Json{{"message", "</script><script>alert(1)</script>"}}},
        {"line and paragraph separators", Json{{"message", "antes\u2028meio\u2029depois"}}},
        {"accents and a character beyond the BMP", Json{{"title", "Animações · Inicialização 🎮"}}},
        {"markup characters in a key", Json{{"<b>&amp;</b>", true}}},
        {"control characters", Json{{"message", std::string("a\nb\tc\0d", 7)}}},
        {"a progress row", Json{{"run_id", "tok-_123"},
                                {"row", {{"id", "power"}, {"title", "Plano de energia"}, {"status", "working"},
                                         {"message", "Salvando o original e conferindo a troca."}}}}},
        {"plain values", Json::array({nullptr, true, 0, -1.5, "", Json::object()})},
    };
    for (const Case& c : cases) {
        // Failures inside expect_inert point at the helper's lines, so the trace is what tells
        // which case produced them.
        SCOPED_TRACE(c.what);
        const std::string statement = window_event::statement("velqora-optimization-progress", c.detail);
        expect_inert(statement);
        const auto back = read_event_statement(statement);
        // Stops the whole test here, because the next lines dereference the result.
        ASSERT_TRUE(back) << statement;
        EXPECT_EQ(back->name, "velqora-optimization-progress");
        EXPECT_EQ(back->detail, c.detail);
    }
}

// Asks the shell to run node and looks at the exit status alone; a shell that can't find the
// program exits non-zero, which counts as not available.
bool node_available() { return std::system("node --version >/dev/null 2>&1") == 0; }

// What a JavaScript engine makes of the statements: each run with a `window` that keeps the event
// it is given. Null when the engine refused one of them.
std::optional<Json> run_in_javascript(const std::vector<std::string>& statements) {
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes running side by side off each other's file. Calls within
    // one process reuse the name, which works because each call removes the file before it
    // returns.
    const auto input = dir / ("velqora-event-" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // node opens the file.
    std::ofstream(input, std::ios::binary) << Json(statements).dump();
    // The script uses single quotes throughout because it is passed to the shell inside double
    // quotes. With -e, process.argv[1] is the first argument after the script, here the input
    // path. A statement that throws ends node with a failure, while one that runs without
    // dispatching anything leaves null in its place.
    const std::string program =
        "const vm = require('vm'); const fs = require('fs');"
        "const out = JSON.parse(fs.readFileSync(process.argv[1], 'utf8')).map((s) => {"
        "  let got = null;"
        "  class CustomEvent { constructor(type, init) { this.type = type; this.detail = init.detail; } }"
        "  vm.runInNewContext(s, { CustomEvent, window: { dispatchEvent: (e) => { got = [e.type, e.detail]; return true; } } });"
        "  return got; });"
        "process.stdout.write(JSON.stringify(out));";
    const std::string command = "node -e \"" + program + "\" " + input.string() + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    if (pipe != nullptr) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
        // The pipe is read to its end before closing. A non-zero exit discards whatever was
        // printed, so partial output can't pass for a result.
        if (::pclose(pipe) != 0) text.clear();
    }
    std::filesystem::remove(input);
    // Empty text stands for both failures: a pipe that didn't open and a node run that failed.
    if (text.empty()) return std::nullopt;
    return jsonutil::parse(text);
}

TEST(WindowEvent, AJavaScriptEngineRunsTheStatementAndGetsTheDetailBack) {
    const std::vector<Json> details = {
        Json{{"title", "Plano \"Alto\" \\ </script><b>x</b>"}},
        Json{{"message", "antes\u2028meio\u2029depois · Animações 🎮"}},
        Json{{"run_id", "t"}, {"row", {{"id", "power"}, {"status", "done"}}}},
    };
    std::vector<std::string> statements;
    for (const auto& d : details) statements.push_back(window_event::statement("velqora-optimization-progress", d));
    // The skip comes after the statements are built, so statement() is still exercised on these
    // details where node is absent.
    if (!node_available()) GTEST_SKIP() << "node is not available";
    const auto ran = run_in_javascript(statements);
    ASSERT_TRUE(ran) << "a statement the engine could not run";
    // A statement out of the fixed form is refused, so the check above can fail.
    EXPECT_FALSE(run_in_javascript({"window.dispatchEvent(new CustomEvent(\"velqora-x\", {detail: \"\u2028\"}"}));
    // Has to hold before the loop, which indexes the results by the position of each detail.
    ASSERT_EQ(ran->size(), details.size());
    for (std::size_t i = 0; i < details.size(); ++i) {
        EXPECT_EQ((*ran)[i], Json::array({"velqora-optimization-progress", details[i]})) << statements[i];
    }
}

// The byte 0xff can't occur in UTF-8. The statement stays plain ASCII, and reading it back gives
// "a" followed by U+FFFD, whose UTF-8 bytes are ef bf bd.
TEST(WindowEvent, TextThatIsNotUtf8BecomesReplacementCharacters) {
    const std::string statement = window_event::statement("velqora-restoration", Json{{"t", std::string("a\xff")}});
    expect_inert(statement);
    const auto back = read_event_statement(statement);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->detail["t"], "a\xef\xbf\xbd");
}

// The refused names cover an empty name, a bare prefix, a lacking or altered prefix, an upper-case
// letter, a space, a non-ASCII letter, and a quote with parentheses that would close the string
// and add a call of its own. Digits and further hyphens are accepted after the prefix.
TEST(WindowEvent, OnlyOwnEventNamesMakeAStatement) {
    for (const char* bad : {"", "velqora-", "progress", "velqora-Progress", "velqora-a b", "velqora-a\"));x((\"",
                            "velqora-ação", "velqora_x"}) {
        EXPECT_FALSE(window_event::valid_name(bad)) << bad;
        // The detail is a plain null, so the name is the one thing that can be refused.
        EXPECT_THROW((void)window_event::statement(bad, nullptr), std::invalid_argument) << bad;
    }
    for (const char* good : {"velqora-background", "velqora-optimization-progress", "velqora-video-2"}) {
        EXPECT_TRUE(window_event::valid_name(good)) << good;
    }
}

}  // namespace
}  // namespace velqora
