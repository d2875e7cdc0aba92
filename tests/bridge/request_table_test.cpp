// The request table on its own: binding the page's arguments, the names it accepts, and the lock
// kinds it records for callable and for declared requests.
#include "velqora/bridge/request_table.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "velqora/base/errors.hpp"

namespace velqora {
namespace {

// Drives a RequestTable built fresh in each test, with handlers that return a default Json because
// no test here runs one. Binding takes a request's argument list and the page's array, and gives
// back a full positional array or throws RefusalError. The remaining tests fill a table with add,
// for callable requests, and declare, for names that only carry a lock kind, then read it back by
// name or by kind. A bad registration is a std::logic_error, kept apart from the refusal that
// answers the page's own input.
TEST(RequestTable, BindChecksKindsAndFillsDefaults) {
    // Two arguments without a default and one with a default of 5 give the range of 2 to 3 quoted
    // in the count refusals below.
    Request r{"apply_sample",
              {{"offer_id", ArgKind::text}, {"consent", ArgKind::any}, {"count", ArgKind::whole, Json(5)}},
              [](const Json&) { return Json(); }};
    // The default fills only the place the page left out: two values become three, with 5 at the
    // end, while a given 2 is kept as it came.
    EXPECT_EQ(RequestTable::bind(r, Json::parse(R"(["a", true])")), Json::parse(R"(["a", true, 5])"));
    EXPECT_EQ(RequestTable::bind(r, Json::parse(R"(["a", "sim", 2])")), Json::parse(R"(["a", "sim", 2])"));
    // The whole kind looks at the JSON type, not the value, so 2.0 is refused although it has no
    // fraction, and so is true.
    const std::vector<std::pair<const char*, const char*>> refused = {
        {R"([1, true])", "O argumento offer_id da solicitação apply_sample deve ser um texto."},
        {R"(["a", true, 2.0])", "O argumento count da solicitação apply_sample deve ser um número inteiro."},
        {R"(["a", true, true])", "O argumento count da solicitação apply_sample deve ser um número inteiro."},
        {R"(["a"])", "A solicitação apply_sample espera de 2 a 3 argumentos, mas recebeu 1."},
        {R"(["a", true, 1, 2])", "A solicitação apply_sample espera de 2 a 3 argumentos, mas recebeu 4."},
    };
    for (const auto& [args, sentence] : refused) {
        SCOPED_TRACE(args);
        try {
            RequestTable::bind(r, Json::parse(args));
            // Reached only when bind returns; without it, a call that was wrongly accepted would
            // let the test pass.
            ADD_FAILURE() << "accepted";
        } catch (const RefusalError& e) {
            EXPECT_STREQ(e.what(), sentence);
        }
    }
}

TEST(RequestTable, RefusesNamesThePageMustNeverReach) {
    RequestTable table;
    const RequestHandler h = [](const Json&) { return Json(); };
    table.add({"frontend_event", {}, h});
    EXPECT_THROW(table.add({"frontend_event", {}, h}), std::logic_error);
    for (const char* name : {"_action", "Analyze", "", "9x", "a-b"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(table.add({name, {}, h}), std::logic_error);
    }
    // The first argument has a default and the second has none. Arguments are bound by position,
    // so the page could not leave out the first and still give the second.
    EXPECT_THROW(table.add({"bad_order", {{"a", ArgKind::any, Json(1)}, {"b"}}, h}), std::logic_error);
    // Only the first add counted: neither the repeated name nor any of the refused ones left an
    // entry behind.
    EXPECT_EQ(table.size(), 1u);
}

TEST(RequestTable, EachRequestDeclaresHowLargeItsBodyMayBe) {
    RequestTable table;
    const RequestHandler h = [](const Json&) { return Json(); };
    table.add({"frontend_event", {{"stage", ArgKind::text}}, h});
    table.add({"save_profile", {{"profile", ArgKind::object}}, h, LockKind::change, BodyLimit{262144, 8192}});
    table.declare("scan_memory", LockKind::read_only);
    struct Case {
        const char* name;
        std::size_t bytes, values;
    };
    const std::vector<Case> cases = {
        {"frontend_event", 16384, 512},   // small unless said otherwise
        {"save_profile", 262144, 8192},
        {"scan_memory", 16384, 512},      // only declared: not callable, the default
        {"nao_existe", 16384, 512},
    };
    // body_limit answers for a name the table has never seen as well, with 16384 bytes and 512
    // values, so a caller needs no lookup first.
    for (const auto& c : cases) {
        EXPECT_EQ(table.body_limit(c.name).bytes, c.bytes) << c.name;
        EXPECT_EQ(table.body_limit(c.name).values, c.values) << c.name;
    }
    // A request that could take no arguments at all is a programming error.
    EXPECT_THROW(table.add({"no_room", {}, h, LockKind::none, BodyLimit{0, 10}}), std::logic_error);
    // Each of the two limits must be above zero by itself; 10 bytes do not make up for 0 values.
    EXPECT_THROW(table.add({"no_values", {}, h, LockKind::none, BodyLimit{10, 0}}), std::logic_error);
}

TEST(RequestTable, DeclaredRequestsHaveALockKindButNoEntryForThePage) {
    RequestTable table;
    const RequestHandler h = [](const Json&) { return Json(); };
    table.add({"frontend_event", {}, h});
    table.add({"restore", {}, h, LockKind::change});
    table.declare("scan_memory", LockKind::read_only);
    table.declare("analyze", LockKind::analysis);

    EXPECT_EQ(table.find("scan_memory"), nullptr);
    EXPECT_EQ(table.find("analyze"), nullptr);
    ASSERT_NE(table.find("restore"), nullptr);
    EXPECT_EQ(table.names(), (std::vector<std::string>{"frontend_event", "restore"}));
    EXPECT_EQ(table.size(), 2u);

    // The last two names were neither added nor declared, and get the change kind.
    const std::vector<std::pair<const char*, LockKind>> kinds = {
        {"frontend_event", LockKind::none},  {"restore", LockKind::change},
        {"scan_memory", LockKind::read_only}, {"analyze", LockKind::analysis},
        {"_automation_tick", LockKind::change}, {"apply_everything", LockKind::change},
    };
    for (const auto& [name, kind] : kinds) {
        SCOPED_TRACE(name);
        EXPECT_EQ(table.lock_kind(name), kind);
    }
    EXPECT_EQ(table.names_of(LockKind::read_only), std::vector<std::string>{"scan_memory"});
    EXPECT_EQ(table.names_of(LockKind::analysis), std::vector<std::string>{"analyze"});
    // Only registered names are listed: the unknown ones that lock_kind answers with change do not
    // show up here.
    EXPECT_EQ(table.names_of(LockKind::change), std::vector<std::string>{"restore"});
}

TEST(RequestTable, ADeclarationIsReplacedNotJoinedByItsRequest) {
    RequestTable table;
    const RequestHandler h = [](const Json&) { return Json(); };
    table.declare("scan_memory", LockKind::read_only);
    // Refused even though the kind is the same as the declared one, so the clash is over the name
    // alone.
    EXPECT_THROW(table.add({"scan_memory", {}, h, LockKind::read_only}), std::logic_error);
    EXPECT_THROW(table.declare("scan_memory", LockKind::change), std::logic_error);
    table.add({"restore", {}, h, LockKind::change});
    EXPECT_THROW(table.declare("restore", LockKind::change), std::logic_error);
    // A declaration only matters to the lock, and its names follow the same rule.
    EXPECT_THROW(table.declare("bootstrap", LockKind::none), std::logic_error);
    for (const char* name : {"_stop_game_qos", "Scan_memory", ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(table.declare(name, LockKind::read_only), std::logic_error);
    }
    // The refused calls changed nothing: scan_memory keeps read_only after the attempt to declare
    // it as change.
    EXPECT_EQ(table.lock_kind("scan_memory"), LockKind::read_only);
    EXPECT_EQ(table.lock_kind("restore"), LockKind::change);
    EXPECT_EQ(table.names_of(LockKind::read_only), std::vector<std::string>{"scan_memory"});
}

}  // namespace
}  // namespace velqora
