// The adjustment reference catalogue read through the simulated machine's file system: the size and
// count limits at their edges, the catalogue handed back as read, and which sources may be opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/tuning/adjustment_reference.hpp"

namespace velqora::services::adjustment_reference {
namespace {

// A path inside the simulated machine. Both `catalog` and `source_url` receive it as their folder,
// while `write` has to translate it to a host path before it can put a file there.
constexpr const char* ASSETS = "C:\\Program Files\\Velqora\\assets";
// Ends in a slash, and the slash takes part in the match: the `similar` entry's 0123abcd/ parts
// from it at the eighth character of the revision, where the prefix already has its slash.
constexpr const char* PREFIX = "https://github.com/velqora/referencias/blob/0123abc/";

// Both arguments are Json rather than strings, so a test can build entries whose id or source is a
// number or null.
Json entry(Json id, Json source) { return Json{{"id", std::move(id)}, {"source", std::move(source)}}; }

// Each test starts on a machine without a catalogue. `write` places the file from the host side,
// then `read` and `source` load it through the machine's own file system, so they go through the
// loading code and not through anything the fixture remembers.
class ReferenceFile : public platform::sim::testing::SimTest {
protected:
    void SetUp() override { sim_ = open(); }

    void write(const std::string& bytes) {
        const std::filesystem::path host = sim_->host_path(std::string(ASSETS) + "\\tweak-reference.json");
        std::filesystem::create_directories(host.parent_path());
        // Binary mode keeps the byte count exact, which the 2 MiB edge depends on. Truncation lets
        // the twelve cases of the limits test reuse one file, and the temporary stream closes at
        // the end of the statement, so the bytes are on disk before the next read.
        std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
    }
    void write_settings(const Json& settings) { write(Json{{"settings", settings}}.dump()); }

    Json read() { return catalog(sim_->fs(), ASSETS); }
    std::string source(const Json& identity, std::string_view prefix = PREFIX) {
        return source_url(sim_->fs(), ASSETS, identity, prefix);
    }

    // The sentence of a refusal, or "" when the call succeeded.
    template <typename F>
    static std::string refusal(F&& call) {
        // Only RefusalError turns into a sentence. Another exception type, such as the file
        // system's, leaves the helper and fails the test.
        try {
            call();
        } catch (const RefusalError& e) {
            return e.what();
        }
        return "";
    }

    std::unique_ptr<platform::sim::SimPlatform> sim_;
};

// A catalogue of exactly `size` bytes: the document padded with blanks inside its object.
std::string document_of_size(std::size_t size) {
    const std::string head = R"({"settings": [], "pad": ")";
    const std::string tail = R"("})";
    // The filler sits inside the `pad` string, so the JSON stays valid at any length. Head and
    // tail take 25 and 2 bytes: a size of 100 gets 73 filler characters. A size under 27 would
    // wrap the unsigned subtraction.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ReferenceFile, LimitsAndShape) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* sentence;  // "" when read
    };
    Json entries_600 = Json::array();
    for (int i = 0; i < 600; ++i) entries_600.push_back(entry("r" + std::to_string(i), PREFIX));
    // Copied before the extra entry goes in, so the accepted and the refused list differ by one
    // well-formed entry and the count alone decides.
    Json entries_601 = entries_600;
    entries_601.push_back(entry("r600", PREFIX));
    // The broken documents stay close to accepted ones. Both lists under the repeated key are
    // valid by themselves, and the byte-order mark precedes a document that reads well without it,
    // so each refusal points at the single defect.
    const Case cases[] = {
        {"exactly 2 MiB", document_of_size(MAX_BYTES), ""},
        {"one byte more", document_of_size(MAX_BYTES + 1), TOO_LARGE},
        {"600 entries", Json{{"settings", entries_600}}.dump(), ""},
        {"601 entries", Json{{"settings", entries_601}}.dump(), INVALID_CATALOG},
        {"empty list", R"({"settings": []})", ""},
        {"settings not a list", R"({"settings": {"id": "a"}})", INVALID_CATALOG},
        {"no settings", R"({"schema": 1})", INVALID_CATALOG},
        {"a list at the top", R"([{"id": "a", "source": "x"}])", INVALID_CATALOG},
        {"not JSON", R"({"settings": [)", INVALID_CATALOG},
        {"a repeated key", R"({"settings": [], "settings": []})", INVALID_CATALOG},
        {"not UTF-8", "{\"settings\": [], \"t\": \"\xff\"}", INVALID_CATALOG},
        {"a byte-order mark", "\xef\xbb\xbf{\"settings\": []}", INVALID_CATALOG},
    };
    for (const auto& c : cases) {
        write(c.bytes);
        EXPECT_EQ(refusal([&] { read(); }), c.sentence) << c.what;
        // No document here holds the id `absent`. A catalogue that loads therefore ends in the
        // unknown-identity sentence, and one that doesn't load gives its own sentence first.
        EXPECT_EQ(refusal([&] { source("absent"); }), *c.sentence ? c.sentence : "Referência não permitida.")
            << c.what << ": every check of the catalogue applies to the opening";
    }
}

TEST_F(ReferenceFile, HandedBackAsRead) {
    // The entries 7 and "x" are not even objects, and `extra` is a field of no known meaning to
    // the lookup. Parsed values are compared, so key order and spacing in the file don't matter.
    const Json document = {{"settings", Json::array({{{"id", "a"}, {"source", PREFIX}, {"title", "Ação"}}, 7, "x"})},
                           {"schema", 1},
                           {"extra", {{"kept", true}}}};
    write(document.dump());
    EXPECT_EQ(read(), document) << "other fields and entries of any shape pass through untouched";
}

TEST_F(ReferenceFile, MissingOrUnreadableFilePassesTheSystemErrorOn) {
    EXPECT_THROW(read(), platform::FsError);
    EXPECT_THROW(source("a"), platform::FsError);
    // Creating directories with the file's full path makes a folder that bears the file's name.
    std::filesystem::create_directories(sim_->host_path(std::string(ASSETS) + "\\tweak-reference.json"));
    EXPECT_THROW(read(), platform::FsError) << "a folder in its place";
}

TEST_F(ReferenceFile, WhichSourceOpens) {
    // The bare 7 and the entry without an id come first on purpose: the lookup has to step over
    // both to reach `power_plan`.
    write_settings(Json::array({
        7,
        Json{{"source", std::string(PREFIX) + "no-id.md"}},
        entry("power_plan", std::string(PREFIX) + "energia/plano.md"),
        entry("power_plan", std::string(PREFIX) + "segundo.md"),
        entry("visual", std::string(PREFIX) + "visual/animacoes.md#menus"),
        entry("outside", "https://example.com/energia.md"),
        entry("similar", "https://github.com/velqora/referencias/blob/0123abcd/x.md"),
        entry("climbs", std::string(PREFIX) + "energia/../../../../outro/repo.md"),
        entry("dot", std::string(PREFIX) + "./x.md"),
        entry("escaped", std::string(PREFIX) + "%2e%2e/x.md"),
        entry("backslash", std::string(PREFIX) + "..\\x.md"),
        entry("blank", std::string(PREFIX) + "x.md y"),
        entry("no_source", Json()),
        entry("number_source", 7),
        entry(7, std::string(PREFIX) + "number-id.md"),
    }));
    struct Case {
        const char* what;
        Json identity;
        std::string expected;  // the source, or the sentence of the refusal
    };
    // `climbs` starts with the prefix, yet its four parent segments lead from energia/ up to
    // velqora/, so it would open velqora/outro/repo.md. The number 7 does match an entry's id,
    // which shows that the type of the identity is judged before the lookup.
    const Case cases[] = {
        {"the first of two entries of one id", "power_plan", std::string(PREFIX) + "energia/plano.md"},
        {"a fragment after the path", "visual", std::string(PREFIX) + "visual/animacoes.md#menus"},
        {"another address", "outside", SOURCE_NOT_ALLOWED},
        {"a longer revision that only starts alike", "similar", SOURCE_NOT_ALLOWED},
        {"segments that climb above the revision", "climbs", SOURCE_NOT_ALLOWED},
        {"a dot segment", "dot", SOURCE_NOT_ALLOWED},
        {"escaped dots", "escaped", SOURCE_NOT_ALLOWED},
        {"a backslash", "backslash", SOURCE_NOT_ALLOWED},
        {"a blank", "blank", SOURCE_NOT_ALLOWED},
        {"a null source", "no_source", SOURCE_NOT_ALLOWED},
        {"a source that is a number", "number_source", SOURCE_NOT_ALLOWED},
        {"an unknown identity", "nothing", UNKNOWN_IDENTITY},
        {"an identity that differs in case", "POWER_PLAN", UNKNOWN_IDENTITY},
        {"a number where an entry's id is a number", 7, INVALID_IDENTITY},
        {"a boolean", true, INVALID_IDENTITY},
        {"a list", Json::array({"power_plan"}), INVALID_IDENTITY},
        {"null", Json(), INVALID_IDENTITY},
    };
    for (const auto& c : cases) {
        std::string got;
        // `got` is assigned only when the call returns, so an empty sentence means that the source
        // itself is to be compared.
        const std::string sentence = refusal([&] { got = source(c.identity); });
        EXPECT_EQ(sentence.empty() ? got : sentence, c.expected) << c.what;
    }
}

TEST_F(ReferenceFile, WithoutAPrefixNothingOpens) {
    // This source lies under PREFIX and would open with the default argument, so the refusal comes
    // from the prefix argument alone.
    write_settings(Json::array({entry("a", std::string(PREFIX) + "a.md")}));
    EXPECT_EQ(refusal([&] { source("a", ""); }), SOURCE_NOT_ALLOWED);
    EXPECT_EQ(refusal([&] { source("b", ""); }), UNKNOWN_IDENTITY) << "an unknown identity is still named as such";
}

}  // namespace
}  // namespace velqora::services::adjustment_reference
