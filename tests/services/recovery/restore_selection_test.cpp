/*
 * Pins the rules that split a stored adjustment record into keys still to restore and keys already
 * settled. A record lists its changes, and the optional restored_keys and missing_keys take keys
 * out of the remaining set. The tests go from reading that set, through narrowing it by a caller's
 * selection, to marking keys, which closes the record once the set is empty. Refusals are compared
 * by their full sentence, since it shows which list, or the selection, was blamed.
 */
#include "velqora/services/recovery/restore_selection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velqora/base/errors.hpp"

namespace velqora::services::restore_selection {
namespace {

using Keys = std::vector<std::string>;

constexpr const char* BAD_RESTORED = "Seleção do histórico inválida. Preserve o backup.";
constexpr const char* BAD_MISSING = "Registro de opções ausentes inválido. Preserve o backup.";
constexpr const char* BAD_SELECTION = "Opções de restauração mudaram. Confira o histórico novamente.";

// Extra members are assigned over the base row, so a test can add a list or replace a base member.
// The changes stand in the order a, b, c, which the expected results rely on.
Json record(const Json& extra = Json::object()) {
    Json row = {{"id", "r1"}, {"state", "applied"}, {"changes", {{"a", 1}, {"b", 2}, {"c", 3}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
    return row;
}

// AdjustmentError alone is turned into text; another exception type escapes and fails the test.
// The marker for a body that returns normally equals none of the sentences above, so a bad record
// that is accepted shows up as a mismatch.
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const AdjustmentError& e) {
        EXPECT_FALSE(e.uncertain());
        return e.what();
    }
    return "<no error>";
}

TEST(RestoreSelection, RemainingKeysFollowChangeOrderAndSkipBothLists) {
    struct Case {
        const char* name;
        Json extra;
        Keys remaining;
    };
    const std::vector<Case> cases = {
        {"no lists", Json::object(), {"a", "b", "c"}},
        {"empty lists", {{"restored_keys", Json::array()}, {"missing_keys", Json::array()}}, {"a", "b", "c"}},
        {"restored", {{"restored_keys", {"c", "a"}}}, {"b"}},
        {"missing", {{"missing_keys", {"b"}}}, {"a", "c"}},
        {"both", {{"restored_keys", {"a"}}, {"missing_keys", {"c"}}}, {"b"}},
        {"all covered", {{"restored_keys", {"a", "b"}}, {"missing_keys", {"c"}}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remaining_keys(record(c.extra)), c.remaining) << c.name;
    }
}

TEST(RestoreSelection, MalformedRecordsAreRefusedWithTheirOwnSentence) {
    struct Case {
        const char* name;
        Json row;
        const char* sentence;
    };
    // The braces decide the JSON shape: {"b", "b"} is a list, while {{"a", true}} is an object and
    // therefore not a list. A key found in both lists is charged to missing_keys, as restored_keys
    // is valid by itself.
    const std::vector<Case> cases = {
        {"not an object", Json::array({1}), BAD_RESTORED},
        {"no changes", {{"state", "applied"}}, BAD_RESTORED},
        {"changes not an object", {{"changes", Json::array({"a"})}}, BAD_RESTORED},
        {"restored not a list", record({{"restored_keys", "a"}}), BAD_RESTORED},
        {"restored null", record({{"restored_keys", nullptr}}), BAD_RESTORED},
        {"restored non-string", record({{"restored_keys", {1}}}), BAD_RESTORED},
        {"restored duplicate", record({{"restored_keys", {"a", "a"}}}), BAD_RESTORED},
        {"restored unknown key", record({{"restored_keys", {"z"}}}), BAD_RESTORED},
        {"missing not a list", record({{"missing_keys", {{"a", true}}}}), BAD_MISSING},
        {"missing non-string", record({{"missing_keys", {true}}}), BAD_MISSING},
        {"missing duplicate", record({{"missing_keys", {"b", "b"}}}), BAD_MISSING},
        {"missing unknown key", record({{"missing_keys", {"z"}}}), BAD_MISSING},
        {"key in both lists", record({{"restored_keys", {"a"}}, {"missing_keys", {"a"}}}), BAD_MISSING},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { remaining_keys(c.row); }), c.sentence) << c.name;
        // Every other entry point runs the same checks first.
        EXPECT_EQ(refusal([&] { selected_keys(c.row); }), c.sentence) << c.name;
    }
}

TEST(RestoreSelection, SelectionIsReturnedInChangeOrder) {
    EXPECT_EQ(selected_keys(record()), (Keys{"a", "b", "c"}));
    // A null selection means every remaining key, the same as leaving the argument out. An empty
    // list does not, and is refused in the next test.
    EXPECT_EQ(selected_keys(record(), nullptr), (Keys{"a", "b", "c"}));
    EXPECT_EQ(selected_keys(record(), Json::array({"b", "a"})), (Keys{"a", "b"}));
    EXPECT_EQ(selected_keys(record({{"restored_keys", {"a"}}}), Json::array({"c"})), (Keys{"c"}));
    EXPECT_EQ(selected_keys(record({{"missing_keys", {"b"}}})), (Keys{"a", "c"}));
}

TEST(RestoreSelection, StaleOrMalformedSelectionIsRefusedAsAWhole) {
    // Just c is left open here, so {"c", "a"} and {"c", "z"} each contain one good key and must
    // still be refused, not cut down to c.
    const Json partly_restored = record({{"restored_keys", {"a"}}, {"missing_keys", {"b"}}});
    const std::vector<std::pair<const char*, Json>> selections = {
        {"empty list", Json::array()},
        {"not a list", "c"},
        {"object", {{"c", true}}},
        {"boolean", true},
        {"non-string item", {"c", 1}},
        {"duplicate", {"c", "c"}},
        {"already restored", {"c", "a"}},
        {"already missing", {"b"}},
        {"never changed", {"c", "z"}},
    };
    for (const auto& [name, selected] : selections) {
        EXPECT_EQ(refusal([&] { selected_keys(partly_restored, selected); }), BAD_SELECTION) << name;
    }
}

TEST(RestoreSelection, MarkingAppendsOnceAndClosesTheRecordWhenNothingRemains) {
    Json row = record();
    // The repeated b is dropped and the call order is kept, giving b, a rather than the change
    // order. With c still open the state stays applied.
    mark_restored(row, {"b", "a", "b"});
    EXPECT_EQ(row["restored_keys"], Json::array({"b", "a"}));
    EXPECT_EQ(row["state"], "applied");
    mark_restored(row, {"a"});
    EXPECT_EQ(row["restored_keys"], Json::array({"b", "a"}));
    EXPECT_EQ(row["state"], "applied");
    // c was the last open key, so recording it as missing closes the record too: restored means
    // that nothing remains, not that every key was put back.
    mark_missing(row, {"c", "c"});
    EXPECT_EQ(row["missing_keys"], Json::array({"c"}));
    EXPECT_EQ(row["state"], "restored");
    EXPECT_TRUE(remaining_keys(row).empty());

    Json last = record({{"missing_keys", {"a", "b"}}});
    mark_restored(last, {"c"});
    EXPECT_EQ(last["state"], "restored");
    EXPECT_EQ(last["restored_keys"], Json::array({"c"}));

    // Marking nothing changes nothing but an explicit empty list.
    Json untouched = record();
    mark_missing(untouched, {});
    EXPECT_EQ(untouched["state"], "applied");
    EXPECT_EQ(remaining_keys(untouched), (Keys{"a", "b", "c"}));
}

TEST(RestoreSelection, AFailedMarkLeavesTheCallersRecordExactlyAsItWas) {
    struct Case {
        const char* name;
        Json row;
        bool missing;  // mark_missing, else mark_restored
        Keys keys;
        const char* sentence;
    };
    // In the last row c alone would settle the record, but a is already restored, so neither c nor
    // the closed state may be kept. Marking b restored when it is already missing gives the
    // missing sentence, whichever function was called.
    const std::vector<Case> cases = {
        {"missing after restored", record({{"restored_keys", {"a"}}}), true, {"a"}, BAD_MISSING},
        {"restored after missing", record({{"missing_keys", {"b"}}}), false, {"b"}, BAD_MISSING},
        {"unknown key restored", record(), false, {"a", "z"}, BAD_RESTORED},
        {"unknown key missing", record(), true, {"z"}, BAD_MISSING},
        {"stored list broken", record({{"restored_keys", {"a", "a"}}}), false, {"b"}, BAD_RESTORED},
        {"stored list not a list", record({{"missing_keys", 5}}), true, {"b"}, BAD_MISSING},
        {"last key but invalid", record({{"restored_keys", {"a", "b"}}}), true, {"c", "a"}, BAD_MISSING},
    };
    for (const auto& c : cases) {
        Json row = c.row;
        const Json before = row;
        const std::string got = refusal([&] {
            if (c.missing) {
                mark_missing(row, c.keys);
            } else {
                mark_restored(row, c.keys);
            }
        });
        EXPECT_EQ(got, c.sentence) << c.name;
        EXPECT_EQ(row, before) << c.name;
        // Equality alone could pass if a member were removed and put back elsewhere; the dumped
        // text would differ.
        EXPECT_EQ(row.dump(), before.dump()) << c.name << ": member order must be kept too";
    }
}

}  // namespace
}  // namespace velqora::services::restore_selection
