// The availability counters: which rows each count takes, the areas of the Windows rows and of
// the batch's groups, and an inventory run over its sources (throttled publication, the run given
// up at a check, failing readings marked partial, never hidden).
#include "velqora/services/game_config/compatibility_inventory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velqora::services::compatibility_inventory {
namespace {

// The id argument is written last, so it wins over an id inside members. The title is only filled
// in when the members bring none, so row("firefox_tabs", ...) gets "Título firefox_tabs" and a
// test that needs another title passes its own. members is taken by value and moved, which leaves
// the caller's object alone.
Json row(const char* id, Json members) {
    Json r = std::move(members);
    r["id"] = id;
    if (!r.contains("title")) r["title"] = std::string("Título ") + id;
    return r;
}

// One row per case: which of the three counts and which summary entry it lands in.
struct Counted {
    // Printed by SCOPED_TRACE, so a failure inside the shared loop says which case it belongs to.
    const char* name;
    Json row;
    // The three counts are 0 or 1 because each case is analysed as an array of that one row. They
    // overlap: a plain ready row is in the default and the batch count at once, while a
    // manual-only one is in neither.
    int in_default;
    int in_batch;
    int in_manual;
    const char* summary;  // the availability entry
};

// The default count is the strictest: it leaves out session-only, experimental and admin rows that
// the batch count still takes. The manual count takes the ready rows that manual_only removes from
// the other two. The summary looks at the status alone, so a row switched off by available or
// changed still counts as ready there.
TEST(InventoryCounts, EachRowLandsInTheCountsItsFlagsAllow) {
    const std::vector<Counted> cases = {
        {"plain ready", row("visual_fx", {{"status", "ready"}}), 1, 1, 0, "ready"},
        {"ready but manual only", row("visual_fx", {{"status", "ready"}, {"manual_only", true}}), 0, 0, 1, "ready"},
        {"session-only option", row("game_mode", {{"status", "ready"}}), 0, 1, 0, "ready"},
        {"another session-only option", row("recall_snapshots", {{"status", "ready"}}), 0, 1, 0, "ready"},
        {"experimental", row("visual_fx", {{"status", "ready"}, {"experimental", true}}), 0, 1, 0, "ready"},
        {"needs admin", row("visual_fx", {{"status", "ready"}, {"requires_admin", true}}), 0, 1, 0, "ready"},
        {"off by default", row("visual_fx", {{"status", "ready"}, {"default_enabled", false}}), 0, 0, 0, "ready"},
        {"not available", row("visual_fx", {{"status", "ready"}, {"available", false}}), 0, 0, 0, "ready"},
        {"unchanged", row("visual_fx", {{"status", "ready"}, {"changed", false}}), 0, 0, 0, "ready"},
        // A flag that is not exactly true is not set; one that is not exactly false is not off.
        {"flag 1 is not set", row("visual_fx", {{"status", "ready"}, {"manual_only", 1}}), 1, 1, 0, "ready"},
        {"available 0 is not false", row("visual_fx", {{"status", "ready"}, {"available", 0}}), 1, 1, 0, "ready"},
        {"already", row("visual_fx", {{"status", "already"}}), 0, 0, 0, "already"},
        {"pending", row("visual_fx", {{"status", "pending"}}), 0, 0, 0, "pending"},
        {"unavailable", row("visual_fx", {{"status", "unavailable"}}), 0, 0, 0, "unavailable"},
        // Without a status a row is ready for the batch's counts, never by default, and
        // unavailable in the summary.
        {"no status", row("visual_fx", Json::object()), 0, 1, 0, "unavailable"},
        {"no status, manual", row("visual_fx", {{"manual_only", true}}), 0, 0, 1, "unavailable"},
        {"status not text", row("visual_fx", {{"status", 1}}), 0, 1, 0, "unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Json::array is spelled out because a plain braced initialiser could be read as a copy of
        // the row instead of an array holding it.
        const Json rows = Json::array({c.row});
        EXPECT_EQ(default_count(rows), c.in_default);
        EXPECT_EQ(batch_ready_count(rows), c.in_batch);
        EXPECT_EQ(manual_ready_count(rows), c.in_manual);
        // The four entries are checked together, so a row counted under two of them fails as well
        // as one counted under the wrong one.
        const Json summary = availability(rows);
        for (const char* entry : {"ready", "already", "pending", "unavailable"}) {
            // The std::string makes this a comparison of text; two const char pointers would be
            // compared by address.
            EXPECT_EQ(summary[entry], entry == std::string(c.summary) ? 1 : 0) << entry;
        }
    }
}

// The title falls back to the id and then to "Ajuste"; the message falls back to one fixed
// sentence. An empty text counts as absent, which the third row shows with both members empty and
// no id. The rows without a status are unavailable too, hence 3, and the ready row "c" gives no
// reason.
TEST(InventoryCounts, AnUnavailableRowGivesItsReasonWithFallbacks) {
    const Json rows = Json::array({
        Json{{"id", "a"}, {"title", "Animações"}, {"status", "unavailable"}, {"message", "Bloqueado por política."}},
        Json{{"id", "b"}},
        Json{{"title", ""}, {"message", ""}},
        Json{{"id", "c"}, {"status", "ready"}},
    });
    // The whole object is compared, so the order of the reasons, which is that of the rows, is
    // part of the expectation, and so is the absence of further members.
    EXPECT_EQ(availability(rows),
              (Json{{"ready", 1},
                    {"already", 0},
                    {"pending", 0},
                    {"unavailable", 3},
                    {"reasons", Json::array({
                                    Json{{"title", "Animações"}, {"message", "Bloqueado por política."}},
                                    Json{{"title", "b"}, {"message", "Compatibilidade não confirmada."}},
                                    Json{{"title", "Ajuste"}, {"message", "Compatibilidade não confirmada."}},
                                })}}));
}

// Three rows fall to each area. Compatible takes ready, already and pending rows, remaining takes
// the default count, and an unavailable row only shows up among the reasons.
TEST(InventoryAreas, WindowsAndBrowserRowsMakeTwoAreas) {
    const Json rows = Json::array({
        row("visual_fx", {{"status", "ready"}}),
        row("game_mode", {{"status", "ready"}}),
        row("mouse_accel", {{"status", "already"}}),
        row("chrome_memory_savings", {{"status", "ready"}}),
        row("edge_startup_boost", {{"status", "pending"}}),
        row("firefox_tabs", {{"status", "unavailable"}, {"message", "Firefox ausente."}}),
    });
    const Json areas = windows_areas(rows);
    // The size is asserted first because indexing a const Json array past its end is undefined.
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(areas[0]["id"], "windows");
    EXPECT_EQ(areas[0]["title"], "Windows");
    EXPECT_EQ(areas[0]["installed"], true);
    // visual_fx and game_mode are ready and mouse_accel is already applied: 2 + 1. A row that
    // needs nothing more is still compatible.
    EXPECT_EQ(areas[0]["compatible"], 3);
    EXPECT_EQ(areas[0]["remaining"], 1);  // game_mode is session-only
    EXPECT_EQ(areas[1]["id"], "browsers");
    EXPECT_EQ(areas[1]["title"], "Navegadores");
    // The ready Chrome row and the pending Edge row count; the unavailable Firefox row does not.
    // Only the Chrome row is left to apply, so remaining is 1.
    EXPECT_EQ(areas[1]["compatible"], 2);
    EXPECT_EQ(areas[1]["remaining"], 1);
    EXPECT_EQ(areas[1]["availability"]["reasons"],
              Json::array({Json{{"title", "Título firefox_tabs"}, {"message", "Firefox ausente."}}}));
}

// One group as the batch reports it, and the area it must turn into.
struct GroupCase {
    const char* name;
    Json group;
    // Compared as a whole object, so a member the area gains or loses must be entered in every
    // case here.
    Json expected;  // the members checked
};

TEST(InventoryAreas, AGroupAreaFollowsItsGroup) {
    // Row "a" is the one remaining row. Row "b" has no status, which is enough for the manual
    // count, so it gives manual_available 1 without adding to remaining.
    const Json two_rows = Json::array({row("a", {{"status", "ready"}}), row("b", {{"manual_only", true}})});
    const std::vector<GroupCase> cases = {
        {"ready game",
         Json{{"game", "fortnite"}, {"title", "Fortnite"}, {"rows", two_rows}, {"recognized_count", 9},
              {"availability", "ready"}, {"message", ""}},
         Json{{"id", "fortnite"}, {"title", "Fortnite"}, {"installed", true}, {"compatible", 9}, {"remaining", 1},
              {"manual_available", 1}, {"configuration_state", "ready"}, {"blocked_count", 0}, {"blocked_reason", ""}}},
        // A running game offers nothing; its rows are the blocked ones.
        {"running game",
         Json{{"game", "valorant"}, {"title", "VALORANT"}, {"rows", Json::array()}, {"recognized_count", 4},
              {"availability", "running"}, {"blocked_count", 4},
              {"message", "Feche o jogo e o launcher para liberar os ajustes reconhecidos."}},
         Json{{"id", "valorant"}, {"title", "VALORANT"}, {"installed", true}, {"compatible", 4}, {"remaining", 0},
              {"manual_available", 0}, {"configuration_state", "blocked"}, {"blocked_count", 4},
              {"blocked_reason", "Feche o jogo e o launcher para liberar os ajustes reconhecidos."}}},
        // The short pending form: no counts of its own beyond its rows.
        {"pending short form",
         Json{{"game", "minecraft"}, {"title", "Minecraft"}, {"rows", Json::array()},
              {"message", "Ajustes registrados. Confira o estado em Restauração."}, {"availability", "pending"}},
         Json{{"id", "minecraft"}, {"title", "Minecraft"}, {"installed", true}, {"compatible", 0}, {"remaining", 0},
              {"manual_available", 0}, {"configuration_state", "pending"}, {"blocked_count", 0},
              {"blocked_reason", "Ajustes registrados. Confira o estado em Restauração."}}},
        // Without a recognised count the offered rows are what is compatible.
        {"no recognised count",
         Json{{"game", "cs2"}, {"title", "Counter-Strike 2"}, {"rows", two_rows}, {"availability", "ready"}},
         Json{{"id", "cs2"}, {"title", "Counter-Strike 2"}, {"installed", true}, {"compatible", 2}, {"remaining", 1},
              {"manual_available", 1}, {"configuration_state", "ready"}, {"blocked_count", 0}, {"blocked_reason", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Windows rows are empty and no program settings are passed, so these areas depend on
        // the group alone. A recognised count, when present, wins over the number of rows: the
        // ready game has two rows but is compatible with 9.
        EXPECT_EQ(group_area(c.group, Json::array()), c.expected);
    }
}

// The Windows rows a program names are added to its own in the profile_ members. power_throttle is
// ready but not named, and search_index is named but unavailable, so neither is shared.
TEST(InventoryAreas, AWorkGroupCountsTheWindowsRowsItsProgramNames) {
    const Json windows = Json::array({
        row("visual_fx", {{"status", "ready"}}),
        row("game_mode", {{"status", "ready"}}),
        row("mouse_accel", {{"status", "already"}}),
        row("search_index", {{"status", "unavailable"}}),
        row("power_throttle", {{"status", "ready"}}),
    });
    // The group's own part is one default row, k1, and a recognised count of 3; these are the
    // first terms of the sums below.
    const Json group = {{"game", "work_vscode"}, {"title", "VS Code"},
                        {"rows", Json::array({row("k1", {{"status", "ready"}})})},
                        {"recognized_count", 3}, {"availability", "ready"}, {"message", ""}};
    const Json area = group_area(group, windows, Json::array({"visual_fx", "game_mode", "mouse_accel", "search_index"}));
    // visual_fx, game_mode and mouse_accel: a named row is shared when it is compatible, even if
    // it is session-only or already applied.
    EXPECT_EQ(area["shared_windows"], 3);
    // The group's recognised count, kept apart from the shared rows so that the two can be told
    // from each other.
    EXPECT_EQ(area["native_controls"], 3);
    // k1 from the group and visual_fx from Windows; mouse_accel is already applied and adds
    // nothing.
    EXPECT_EQ(area["profile_remaining"], 1 + 1);  // game_mode is session-only
    EXPECT_EQ(area["profile_compatible"], 3 + 3);
    // A game's area has none of them.
    EXPECT_FALSE(group_area(Json{{"game", "fortnite"}}, windows).contains("shared_windows"));
}

// Sources over fixed rows, a hand-moved clock and a record of what was published.
struct Fixture {
    // Read when windows_rows runs, not when sources() is called, so a test may fill it at any time
    // before the run.
    Json rows = Json::array();
    // In seconds, moved only by windows_rows, which makes the throttled publications the same on
    // every run.
    double now = 0;
    double step = 0.05;  // the clock's advance per analysed row
    // Scope and areas of each publication, in order. The areas are copied, so later progress does
    // not alter an earlier entry.
    std::vector<std::pair<std::string, Json>> published;
    int checks = 0;
    // The default -1 never equals the counter, which starts at 0, so no check raises unless a test
    // asks for it.
    int supersede_at = -1;  // the check that raises, counting from 0
    // The lambdas hold this, so the fixture must outlive the Sources and must not be copied or
    // moved in between. batch and program_settings are left as Sources has them; a test that needs
    // groups sets its own. Changing a member of the returned value is how the tests replace a
    // single source.
    Sources sources() {
        Sources s;
        s.check = [this] {
            // The counter moves even for the check that raises, since the increment happens before
            // the comparison decides.
            if (checks++ == supersede_at) throw InventorySuperseded();
        };
        s.publish = [this](const Json& areas, std::string_view scope) { published.emplace_back(std::string(scope), areas); };
        s.monotonic = [this] { return now; };
        // Mimics an analysis that reports after each row: progress gets the rows gathered so far,
        // including the newest.
        s.windows_rows = [this](const std::function<void(const Json&)>& progress) {
            Json so_far = Json::array();
            for (const auto& r : rows) {
                so_far.push_back(r);
                // The clock moves before progress is called, so the first report comes at 0.05 and
                // not at 0. The publication times the tests expect depend on this order.
                now += step;
                progress(so_far);
            }
            return so_far;
        };
        s.profile_context = [] { return Json::object(); };
        // Four registered entries and no warnings, so this source alone never makes a result
        // partial.
        s.restoration = [] { return Sources::Restoration{4, Json::array()}; };
        s.total = 300;
        return s;
    }
};

// Twelve rows in spite of the name: ten ready ones, one already applied and one manual only. That
// gives 10 remaining, 12 compatible, 11 with status ready and 1 manual, the numbers the inventory
// tests repeat.
Json ten_rows() {
    Json rows = Json::array();
    // The temporary string lives until the end of the statement and row() copies the text, so
    // passing c_str() is enough.
    for (int i = 0; i < 10; ++i) rows.push_back(row(("row_" + std::to_string(i)).c_str(), {{"status", "ready"}}));
    rows.push_back(row("chrome_memory_savings", {{"status", "already"}}));
    rows.push_back(row("edge_boost", {{"status", "ready"}, {"manual_only", true}}));
    return rows;
}

// A report that comes too early is dropped, not queued: after 0.05 the ones at 0.10 and 0.15 are
// only 0.05 and 0.10 s later, and the one at 0.20 is the first past the limit. The final
// publication does not wait for the clock, so the last rows always reach the reader.
TEST(Inventory, PublishesTheWindowsAreasAtMostEveryStepOfTheClock) {
    Fixture f;
    f.rows = ten_rows();
    const Json result = inventory(f.sources());
    // Twelve rows, 0.05 s apart: published at 0.05, 0.20, 0.35, 0.50 (each at least 0.12 s after
    // the one before), then once when the Windows rows are done.
    std::vector<std::string> scopes;
    for (const auto& [scope, areas] : f.published) scopes.push_back(scope);
    EXPECT_EQ(scopes, (std::vector<std::string>{std::string(PROGRESS_WINDOWS), std::string(PROGRESS_WINDOWS),
                                                std::string(PROGRESS_WINDOWS), std::string(PROGRESS_WINDOWS),
                                                std::string(PROGRESS_WINDOWS_DONE)}));
    // Areas hold what was known at that moment: one row at 0.05 and four at 0.20. The rows of the
    // skipped reports are not lost, they appear in the next publication.
    EXPECT_EQ(f.published[0].second[0]["remaining"], 1);
    EXPECT_EQ(f.published[1].second[0]["remaining"], 4);
    // One check before, one per row, one before the games, one before the restoration.
    EXPECT_EQ(f.checks, 1 + 12 + 1 + 1);

    EXPECT_EQ(result["total"], 300);
    EXPECT_EQ(result["remaining"], 10);
    // The ten ready rows, the manual one and the one already applied; being manual only does not
    // make a row incompatible.
    EXPECT_EQ(result["compatible"], 12);
    EXPECT_EQ(result["ready"], 10);
    EXPECT_EQ(result["manual_available"], 1);  // 11 ready rows, 10 of them by default
    EXPECT_EQ(result["already"], 1);
    // Taken from the restoration source, not from the rows.
    EXPECT_EQ(result["registered"], 4);
    EXPECT_EQ(result["partial"], false);
    EXPECT_EQ(result["scope"], "Disponíveis para aplicar");
    EXPECT_EQ(result["note"], std::string(NOTE));
    EXPECT_EQ(result["programs"], Json::object());
    EXPECT_EQ(result["discovery_errors"], Json::array());
    EXPECT_EQ(result["restoration_warnings"], Json::array());
    EXPECT_EQ(result["last_restore"], nullptr);
    // Only the type is checked, because the profile context here is an empty object and the
    // numbers depend on the profiles' own rules.
    for (const char* profile : {"competitive", "balanced", "story"}) EXPECT_TRUE(result["profile_counts"][profile].is_number_integer());
    EXPECT_EQ(result["areas"].size(), 2u);
}

// The checks are numbered as they run: 0 is the first, 1 to 12 follow the twelve rows, 13 precedes
// the games and 14 the restoration. At 5 the exception starts inside the progress callback and has
// to pass through windows_rows on its way out.
TEST(Inventory, ASupersededCheckEndsTheRunWherever) {
    // At the first check, during the Windows rows, before the games and before the restoration.
    for (const int at : {0, 5, 13, 14}) {
        SCOPED_TRACE(at);
        Fixture f;
        f.rows = ten_rows();
        f.supersede_at = at;
        Sources s = f.sources();
        bool restoration_read = false;
        // Replaced only to note whether it was called. Even at 14 it must not be, since that check
        // comes directly before the reading.
        s.restoration = [&] {
            restoration_read = true;
            return Sources::Restoration{};
        };
        EXPECT_THROW(inventory(s), InventorySuperseded);
        EXPECT_FALSE(restoration_read);
    }
    // Raised inside the batch, it ends the run too instead of counting as a failed batch.
    Fixture f;
    f.rows = ten_rows();
    Sources s = f.sources();
    // The return type is needed: a lambda that only throws would return void and could not stand
    // for a source that returns Json.
    s.batch = []() -> Json { throw InventorySuperseded(); };
    EXPECT_THROW(inventory(s), InventorySuperseded);
}

// The areas keep a fixed order: Windows, browsers, then the groups as the batch lists them. The
// warning marks the result partial but the groups that came with it are still counted.
TEST(Inventory, GroupsJoinTheAreasAndIncompleteReadingsMarkThePartialResult) {
    Fixture f;
    f.rows = ten_rows();
    Sources s = f.sources();
    s.batch = [] {
        return Json{{"games", Json::array({
                                  Json{{"game", "fortnite"}, {"title", "Fortnite"},
                                       {"rows", Json::array({row("a", {{"status", "ready"}}), row("b", {{"manual_only", true}})})},
                                       {"recognized_count", 5}, {"availability", "ready"}, {"message", ""}},
                                  Json{{"game", "work_vscode"}, {"title", "VS Code"}, {"rows", Json::array()},
                                       {"recognized_count", 2}, {"availability", "already"}, {"message", ""}},
                              })},
                    {"warning", "A detecção de jogos ficou incompleta. Revise as instalações e analise novamente."}};
    };
    s.program_settings = [](const std::string& program) {
        // The source is asked by program name, without the work_ prefix the group's id carries.
        // The game group must not cause a call, since its name would fail here.
        EXPECT_EQ(program, "vscode");
        // One ready row and one already applied, both compatible, so the program shares 2 Windows
        // rows.
        return Json::array({"row_1", "chrome_memory_savings"});
    };
    const Json result = inventory(s);
    ASSERT_EQ(result["areas"].size(), 4u);
    EXPECT_EQ(result["areas"][2]["id"], "fortnite");
    EXPECT_EQ(result["areas"][3]["shared_windows"], 2);
    // The ten Windows rows and row "a" of the first group. The Windows rows the program shares are
    // not added again.
    EXPECT_EQ(result["remaining"], 10 + 1);
    // Twelve Windows and browser rows plus the recognised counts 5 and 2; the shared rows stay out
    // of this sum too.
    EXPECT_EQ(result["compatible"], 12 + 5 + 2);
    EXPECT_EQ(result["manual_available"], 1 + 1);
    // Only the work group is listed as a program; the game is found in the areas alone.
    EXPECT_EQ(result["programs"], (Json{{"vscode", {{"state", "installed"}}}}));
    EXPECT_EQ(result["partial"], true);
    EXPECT_EQ(result["note"], std::string(NOTE) + std::string(NOTE_PARTIAL));
    EXPECT_EQ(result["discovery_errors"],
              Json::array({"A detecção de jogos ficou incompleta. Revise as instalações e analise novamente."}));
    // Published after each group.
    ASSERT_GE(f.published.size(), 2u);
    // The last publication must already hold all four areas, so whoever follows the progress ends
    // with the same list as the result.
    EXPECT_EQ(f.published.back().first, std::string(PROGRESS_GAMES));
    EXPECT_EQ(f.published.back().second.size(), 4u);
}

// Each case breaks one source and expects the rest of the result to stand. A batch that throws
// leaves a sentence among the errors, an unconfirmed group marks the result partial without one,
// and restoration trouble goes into its own warnings.
TEST(Inventory, FailingReadingsArePartialAndSaySo) {
    struct Case {
        const char* name;
        // Applied to the working sources of the fixture, so a case states only what differs.
        std::function<void(Sources&)> change;
        // Json rather than int, because a restoration that could not be read must give null: the
        // number is unknown, which is not the same as 0.
        Json registered;
        Json warnings;
        Json errors;
    };
    const Json fallback_warning = Json::array({Json{{"owner", "Restauração"}, {"message", "Não foi possível conferir todos os backups."}}});
    const std::vector<Case> cases = {
        {"batch fails", [](Sources& s) { s.batch = []() -> Json { throw std::runtime_error("scan"); }; }, 4,
         Json::array(), Json::array({"Jogos e programas: leitura incompleta."})},
        {"an unconfirmed group",
         [](Sources& s) {
             s.batch = [] {
                 // The warning is null, so partial can only come from the group's availability.
                 return Json{{"games", Json::array({Json{{"game", "cs2"}, {"availability", "unconfirmed"}}})}, {"warning", nullptr}};
             };
         },
         4, Json::array(), Json::array()},
        {"restoration warnings",
         [](Sources& s) {
             // A reading with warnings keeps its count, 2, and passes the warnings on unchanged.
             s.restoration = [] { return Sources::Restoration{2, Json::array({Json{{"owner", "Jogos"}, {"message", "Ilegível."}}})}; };
         },
         2, Json::array({Json{{"owner", "Jogos"}, {"message", "Ilegível."}}}), Json::array()},
        {"restoration unread",
         [](Sources& s) { s.restoration = []() -> Sources::Restoration { throw std::runtime_error("journal"); }; }, nullptr,
         fallback_warning, Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.rows = ten_rows();
        Sources s = f.sources();
        c.change(s);
        const Json result = inventory(s);
        EXPECT_EQ(result["partial"], true);
        EXPECT_EQ(result["registered"], c.registered);
        EXPECT_EQ(result["restoration_warnings"], c.warnings);
        EXPECT_EQ(result["discovery_errors"], c.errors);
        EXPECT_EQ(result["ready"], 10);  // the Windows counts stay
    }
    // A failing profile context leaves the profile counts out, nothing else.
    Fixture f;
    f.rows = ten_rows();
    Sources s = f.sources();
    // Profile counts are an extra: losing them gives an empty object and does not make the result
    // partial.
    s.profile_context = []() -> Json { throw std::runtime_error("context"); };
    const Json result = inventory(s);
    EXPECT_EQ(result["profile_counts"], Json::object());
    EXPECT_EQ(result["partial"], false);
    // A failing Windows analysis is the caller's to handle.
    s.windows_rows = [](const std::function<void(const Json&)>&) -> Json { throw std::runtime_error("registry"); };
    // Without the Windows rows there is nothing to build a result on, so the exception goes
    // through instead of becoming a partial result.
    EXPECT_THROW(inventory(s), std::runtime_error);
}

// The comparison is of the whole object, so the fallback must not carry members such as ready or
// already. It is always partial, and registered is null because the restoration count is not part
// of it.
TEST(Inventory, TheFallbackHoldsOnlyWindowsAndBrowsers) {
    Fixture f;
    f.rows = ten_rows();
    const Json result = windows_fallback(f.sources());
    EXPECT_EQ(result, (Json{{"total", 300},
                            {"remaining", 10},
                            {"compatible", 12},
                            {"registered", nullptr},
                            {"partial", true},
                            {"areas", windows_areas(f.rows)},
                            {"programs", Json::object()},
                            {"scope", "Windows e navegadores conferidos"},
                            {"note", "Análise parcial: Windows e navegadores conferidos. Tente novamente para incluir jogos e programas."}}));
    // windows_rows reports after each of the twelve rows here too, but the fallback publishes none
    // of it.
    EXPECT_TRUE(f.published.empty());
}

}  // namespace
}  // namespace velqora::services::compatibility_inventory
