// The one statement every window event reaches the page as.
#include "velqora/bridge/window_event.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/window_event_text.hpp"

namespace velqora {
namespace {

using testing::read_event_statement;

// Only the fixed dispatch and the literals' own ASCII: no character that could end a string or a
// script element, start markup, or break a line inside a literal.
void expect_inert(const std::string& statement) {
    for (const char c : statement) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << "byte " << int(byte) << " in " << statement;
    }
    for (const char* markup : {"<", ">", "&"}) EXPECT_EQ(statement.find(markup), std::string::npos) << markup;
}

TEST(WindowEvent, DetailsComeBackIntactFromAnInertStatement) {
    struct Case {
        const char* what;
        Json detail;
    };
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
        SCOPED_TRACE(c.what);
        const std::string statement = window_event::statement("velqora-optimization-progress", c.detail);
        expect_inert(statement);
        const auto back = read_event_statement(statement);
        ASSERT_TRUE(back) << statement;
        EXPECT_EQ(back->name, "velqora-optimization-progress");
        EXPECT_EQ(back->detail, c.detail);
    }
}

TEST(WindowEvent, TextThatIsNotUtf8BecomesReplacementCharacters) {
    const std::string statement = window_event::statement("velqora-restoration", Json{{"t", std::string("a\xff")}});
    expect_inert(statement);
    const auto back = read_event_statement(statement);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->detail["t"], "a\xef\xbf\xbd");
}

TEST(WindowEvent, OnlyOwnEventNamesMakeAStatement) {
    for (const char* bad : {"", "velqora-", "progress", "velqora-Progress", "velqora-a b", "velqora-a\"));x((\"",
                            "velqora-ação", "velqora_x"}) {
        EXPECT_FALSE(window_event::valid_name(bad)) << bad;
        EXPECT_THROW((void)window_event::statement(bad, nullptr), std::invalid_argument) << bad;
    }
    for (const char* good : {"velqora-background", "velqora-optimization-progress", "velqora-video-2"}) {
        EXPECT_TRUE(window_event::valid_name(good)) << good;
    }
}

}  // namespace
}  // namespace velqora
