// Whether a known game runs: a game's process by any case of its name, none, a listing that
// passes the bound, and a listing that fails.
#include <gtest/gtest.h>

#include "sim_test_support.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/cleanup/maintenance_budget.hpp"

namespace velqora::services::maintenance_budget {
namespace {

class KnownGame : public platform::sim::testing::SimTest {};

TEST_F(KnownGame, AnswersTrueFalseOrUnknown) {
    struct Case {
        const char* name;
        std::function<void(Json& processes)> arrange;
        // nullopt means unknown, which the cases keep apart from a plain false: an unreadable or
        // cut list does not prove that no game runs.
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"no game", [](Json&) {}, false},
        {"a fixed name in upper case", [](Json& p) { p.push_back(Json{{"pid", 9001}, {"name", "CS2.EXE"}}); }, true},
        {"a catalogued game's process",
         [](Json& p) { p.push_back(Json{{"pid", 9001}, {"name", "VALORANT-Win64-Shipping.exe"}}); }, true},
        {"more than 2048 processes",
         [](Json& p) {
             // 2100 added entries pass the 2048 of the case's name. No game among those read must
             // not give false, since the rest could hold one.
             for (int i = 0; i < 2100; ++i) p.push_back(Json{{"pid", 20000 + i}, {"name", "svchost.exe"}});
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        auto machine = open();
        machine->update_state([&](Json& state) {
            Json kept = Json::array();
            for (const Json& p : state["processes"]) {
                // Games the machine already lists are dropped before the case adds its own.
                // Otherwise "no game" could answer true, and the two true cases would not show
                // that the added process was the one found.
                if (game_names().count(text::fold_case(p.value("name", ""))) == 0) kept.push_back(p);
            }
            c.arrange(kept);
            state["processes"] = kept;
            return true;
        });
        EXPECT_EQ(known_game(*machine), c.expected) << c.name;
    }
    auto machine = open();
    platform::sim::Fault fault;
    fault.kind = "fail_read";
    // The fault makes the process listing itself fail; known_game must turn that into nullopt
    // rather than false or an exception.
    fault.target = "metrics:processes";
    machine->arm_fault(fault);
    EXPECT_EQ(known_game(*machine), std::nullopt) << "a listing that failed";
}

}  // namespace
}  // namespace velqora::services::maintenance_budget
