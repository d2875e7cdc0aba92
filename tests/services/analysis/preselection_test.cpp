// The preselections of a PC analysis: which ready rows the diagnosis marks for a guided profile,
// which rows the automatic plan selects or preserves, and which rows of the installed-games batch
// start selected. Hardware records come from the real tier reading of an inventory.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "velqora/services/analysis/automatic_selection.hpp"
#include "velqora/services/analysis/diagnostic_selection.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/services/tuning/task_tuning.hpp"

namespace velqora::services {
namespace {

// 2^30 as an unsigned 64-bit value, so products such as 32 * GiB (34359738368) don't overflow 32
// bits.
constexpr std::uint64_t GiB = 1073741824ull;

// A physical, local adapter whose only variable is its dedicated memory, the figure the batch
// cases move around their 4 GiB limit.
Json adapter(std::uint64_t dedicated) {
    return Json{{"name", "GPU"}, {"dedicated_bytes", dedicated}, {"software", false}, {"remote", false}};
}

// Inventories as the static record gives them.
Json weak_inventory() {
    // Four cores, 8 GiB of RAM and one adapter with 128 MiB of its own (134217728 bytes). The
    // tests rely on the tier reading calling this weak and complete; if its thresholds move, these
    // figures have to move too.
    return Json{{"cpu_name", "Intel Core i5-1135G7"}, {"ram_total", 8 * GiB}, {"cpu_physical", 4},
                {"cpu_logical", 8}, {"gpus", Json::array({"Intel(R) Iris(R) Xe Graphics"})},
                {"gpu_details", Json::array({adapter(128 * 1048576ull)})}, {"gpu_details_complete", true}};
}
Json medium_inventory() {
    // Sits between the other two on cores and RAM. Its adapter has 12 GiB, far over the video
    // memory limit of the batch, so the texture rule can't fire on it by accident.
    return Json{{"cpu_name", "AMD Ryzen 5 5600"}, {"ram_total", 16 * GiB}, {"cpu_physical", 6},
                {"cpu_logical", 12}, {"gpus", Json::array({"NVIDIA GeForce RTX 3060"})},
                {"gpu_details", Json::array({adapter(12 * GiB)})}, {"gpu_details_complete", true}};
}
// The adapters are a parameter so that the batch cases can vary video memory alone, with
// processor, RAM and GPU name still those of a strong machine.
Json strong_inventory(Json details = Json::array({adapter(12 * GiB)})) {
    return Json{{"cpu_name", "AMD Ryzen 7 7800X3D"}, {"ram_total", 32 * GiB}, {"cpu_physical", 8},
                {"cpu_logical", 16}, {"gpus", Json::array({"NVIDIA GeForce RTX 4070 SUPER"})},
                {"gpu_details", std::move(details)}, {"gpu_details_complete", true}};
}
// Works on its own copy and drops only the list of GPU names; gpu_details and its completeness
// flag stay. The cases built on it show that missing names are enough to leave the hardware
// unclassified, even with an adapter described.
Json without_gpu(Json inventory) {
    inventory.erase("gpus");
    return inventory;
}
// The selections get the output of the real classifier, not a handwritten tier, so a change in its
// record or thresholds is felt in these tests as well.
Json tier(const Json& inventory) { return minecraft_options::hardware_profile(inventory); }

// The extra fields are merged last and may replace the defaults: a row given {"message", ...}
// loses its empty message, which the plan test needs. Flags that aren't given are absent from the
// row, not false.
Json row(const std::string& id, const std::string& status = "ready", Json extra = Json::object()) {
    Json r{{"id", id}, {"title", "Título de " + id}, {"status", status}, {"message", ""}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

// One ready row per id of the tables the preselection reads, and a few it never marks.
Json catalogue_rows() {
    // The tables are arrays of different lengths, hence different types; copying each into a
    // vector of string_view lets one loop walk them all. The two ids added after it must stay out
    // of every expected set.
    Json rows = Json::array();
    for (auto table : {std::vector<std::string_view>(diagnostic_selection::DISTRACTIONS.begin(),
                                                     diagnostic_selection::DISTRACTIONS.end()),
                       std::vector<std::string_view>(task_tuning::VISUAL.begin(), task_tuning::VISUAL.end()),
                       std::vector<std::string_view>(diagnostic_selection::BROWSER_BACKGROUND.begin(),
                                                     diagnostic_selection::BROWSER_BACKGROUND.end()),
                       std::vector<std::string_view>(diagnostic_selection::MEMORY.begin(),
                                                     diagnostic_selection::MEMORY.end())}) {
        for (auto id : table) rows.push_back(row(std::string(id)));
    }
    rows.push_back(row("news_interests"));
    rows.push_back(row("mouse_acceleration"));
    return rows;
}

// Reads the mark alone and forgets order, which is checked apart. A row without the key counts as
// unmarked; a key holding something other than a boolean throws and fails the test.
std::set<std::string> marked(const Json& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) {
        if (r.value("diagnostic_preselected", false)) out.insert(r["id"].get<std::string>());
    }
    return out;
}

// Takes a table of any length and element type that can make a string. An id in without that the
// table lacks is ignored silently, so a misspelled exception shows only as a failed case.
template <class Table>
std::set<std::string> ids(const Table& table, std::initializer_list<std::string> without = {}) {
    std::set<std::string> out(table.begin(), table.end());
    for (const auto& id : without) out.erase(id);
    return out;
}

std::set<std::string> unite(std::initializer_list<std::set<std::string>> sets) {
    std::set<std::string> out;
    for (const auto& s : sets) out.insert(s.begin(), s.end());
    return out;
}

// The RAM here is separate from the inventory's ram_total: a medium machine with 16 GiB can be
// paired with a context of 8 GiB. It is a Json value so that a case can also pass null or 0.
Json context(Json ram = 32 * GiB, bool live = false) { return Json{{"ram_bytes", std::move(ram)}, {"live_active", live}}; }

TEST(DiagnosticSelection, MarksByHardwareProfileMemoryAndLive) {
    using namespace diagnostic_selection;
    // The expected sets come from the same tables the selection reads. The cases therefore check
    // which tables apply in each situation, not what is in them, and adding an id to a table needs
    // no edit here.
    const auto distractions = ids(DISTRACTIONS);
    const auto visual = ids(task_tuning::VISUAL);
    const auto browser_memory = unite({ids(BROWSER_BACKGROUND), ids(MEMORY)});
    const auto medium_visual = ids(MEDIUM_VISUAL);
    const Json pressure{{"ram_pressure", true}};
    // hardware is a tier record, not an inventory. load and profile may be null, which stands for
    // no load reading and no chosen profile.
    struct Case {
        const char* what;
        Json hardware;
        Json context;
        Json load;
        Json profile;
        std::set<std::string> expected;
    };
    // Neighbouring cases change one input at a time. Medium with story and 32 GiB gives the
    // distractions alone; 8 GiB in the context, or a pressure flag that is exactly true, is each
    // enough to add the browser and memory rows. On the weak machine a running live or the esports
    // profile takes those rows away again, even under pressure, while the visual effects stay.
    // Hardware that can't be classified is decided before all of this and gives an empty set.
    const Case cases[] = {
        {"a missing GPU marks nothing, not even the distractions", tier(without_gpu(weak_inventory())),
         context(8 * GiB), pressure, "competitive", {}},
        {"unknown hardware marks nothing", tier(Json::object()), context(nullptr), nullptr, "gaming", {}},
        {"weak and complete: every visual effect and the browser and memory rows", tier(weak_inventory()),
         context(8 * GiB), nullptr, "competitive", unite({distractions, visual, browser_memory})},
        {"weak without a profile", tier(weak_inventory()), context(8 * GiB), nullptr, nullptr,
         unite({distractions, visual, browser_memory})},
        {"medium, a fast-game profile: five effects", tier(medium_inventory()), context(), nullptr, "competitive",
         unite({distractions, medium_visual})},
        {"medium, gaming", tier(medium_inventory()), context(), nullptr, "gaming", unite({distractions, medium_visual})},
        {"medium, esports", tier(medium_inventory()), context(), nullptr, "esports",
         unite({distractions, medium_visual})},
        {"medium, story: no effect", tier(medium_inventory()), context(), nullptr, "story", distractions},
        {"medium, work: no effect", tier(medium_inventory()), context(), nullptr, "work", distractions},
        {"medium under memory pressure", tier(medium_inventory()), context(), pressure, "story",
         unite({distractions, browser_memory})},
        {"medium, memory pressure named the other way", tier(medium_inventory()), context(),
         Json{{"memory_pressure", true}}, "balanced", unite({distractions, browser_memory})},
        {"pressure that is not exactly true", tier(medium_inventory()), context(), Json{{"ram_pressure", 1}}, "story",
         distractions},
        {"medium with 8 GiB in the context", tier(medium_inventory()), context(8 * GiB), nullptr, "story",
         unite({distractions, browser_memory})},
        {"a RAM figure of 0 is unknown", tier(medium_inventory()), context(0), nullptr, "story", distractions},
        {"weak while a live runs: no browser or memory row", tier(weak_inventory()), context(8 * GiB, true), pressure,
         "competitive", unite({distractions, visual})},
        {"weak, esports: no browser or memory row", tier(weak_inventory()), context(8 * GiB), pressure, "esports",
         unite({distractions, visual})},
        {"weak, balanced: what the profile preserves stays", tier(weak_inventory()), context(8 * GiB), nullptr,
         "balanced", unite({distractions, ids(task_tuning::VISUAL, {"cursor_shadow"}), browser_memory})},
        {"weak, story", tier(weak_inventory()), context(8 * GiB), nullptr, "story",
         unite({distractions,
                ids(task_tuning::VISUAL, {"client_animation", "taskbar_animations", "desktop_icon_shadow"}),
                browser_memory})},
        {"strong: only the distractions", tier(strong_inventory()), context(), nullptr, "competitive", distractions},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so marks can't carry over from one to the next.
        const Json rows = catalogue_rows();
        const Json out = select(rows, c.hardware, c.context, c.load, c.profile);
        EXPECT_EQ(marked(out), c.expected) << c.what;
        EXPECT_EQ(rows, catalogue_rows()) << c.what << ": the input rows are not changed";
        // Unmarked rows must come back too, in their places. The size is asserted first because
        // the loop below indexes out by the positions of rows and would run past a shorter result.
        ASSERT_EQ(out.size(), rows.size()) << c.what;
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(out[i]["id"], rows[i]["id"]) << c.what << ": order";
    }
}

TEST(DiagnosticSelection, OnlyReadyPlainRowsAreMarkedWithTheReasonOfTheirKind) {
    using namespace diagnostic_selection;
    // The checks below go by position: 0 to 2 are one row of each reason, 3 to 5 have a status
    // other than ready, 6 to 9 carry a flag that refuses them, 10 has flags that don't, and 11 and
    // 12 have prefixed ids. With a weak machine and the competitive profile the plain ids of 3 to
    // 9 would all be marked, so only their status or flag can keep them out.
    const Json rows = Json::array({
        row("spotlight_welcome"),
        row("edge_background"),
        row("window_animation"),
        row("menu_fade", "already"),
        row("menu_shadow", "pending"),
        row("tooltip_fade", "unavailable"),
        row("menu_animation", "ready", {{"manual_only", true}}),
        row("client_animation", "ready", {{"experimental", true}}),
        row("combo_animation", "ready", {{"requires_admin", true}}),
        row("tooltip_animation", "ready", {{"restart_required", true}}),
        row("selection_fade", "ready", {{"manual_only", false}, {"optional", true}}),
        row("session:window_animation"),
        row("service:edge_background"),
    });
    const Json out = select(rows, tier(weak_inventory()), context(8 * GiB), nullptr, "competitive");
    // selection_fade shows two things: manual_only set to false is the same as no flag, and
    // optional doesn't stop the diagnosis, although it does stop a merely recommended row in the
    // automatic plan. The prefixed ids are compared whole, so session:window_animation is not
    // taken for window_animation.
    EXPECT_EQ(marked(out), (std::set<std::string>{"spotlight_welcome", "edge_background", "window_animation",
                                                   "selection_fade"}));
    EXPECT_EQ(out[0]["recommendation_reason"], DISTRACTIONS_REASON);
    EXPECT_EQ(out[1]["recommendation_reason"], MEMORY_REASON);
    EXPECT_EQ(out[2]["recommendation_reason"], VISUAL_REASON);
    // A mark is three fields together: the preselection, the recommendation and default_enabled.
    // The last matters later, since the automatic plan refuses a row where it is false.
    for (const std::size_t i : {0u, 1u, 2u, 10u}) {
        EXPECT_EQ(out[i]["recommended"], true);
        EXPECT_EQ(out[i]["default_enabled"], true);
    }
    // The whole row is compared, so a refused row may not gain even a false flag or an empty
    // reason.
    for (std::size_t i = 3; i < 10; ++i) EXPECT_EQ(out[i], rows[i]) << "left as it was: " << rows[i]["id"];
    EXPECT_EQ(out[11], rows[11]);
    EXPECT_EQ(out[12], rows[12]);
}

TEST(DiagnosticSelection, MemorySavingsOnlyBesideAUsableSaver) {
    struct Case {
        // The savings row depends on the state of another row. A saver that is ready or already on
        // counts as usable; an unavailable, pending or absent one does not.
        const char* saver_status;  // nullptr: no saver row
        bool savings_marked;
    };
    const Case cases[] = {{"ready", true}, {"already", true}, {"unavailable", false}, {"pending", false}, {nullptr, false}};
    for (const auto& c : cases) {
        // The savings row comes before its saver on purpose: the selection has to look at the
        // whole list, as one that only knew the rows already passed would miss it. Weak hardware
        // with 8 GiB and the story profile makes memory rows eligible, which leaves the saver as
        // the only difference.
        Json rows = Json::array({row("chrome_memory_savings")});
        if (c.saver_status) rows.push_back(row("chrome_memory_saver", c.saver_status));
        const Json out = diagnostic_selection::select(rows, tier(weak_inventory()), context(8 * GiB), nullptr, "story");
        EXPECT_EQ(marked(out).contains("chrome_memory_savings"), c.savings_marked)
            << (c.saver_status ? c.saver_status : "no saver row");
    }
}

// ---- the automatic plan ----

Json plan_context(Json plugged = true, bool capture_confirmed = true, bool live = false) {
    // The defaults meet what game mode asks of the context, so each of its cases spoils one
    // condition. plugged is a Json value because null, unknown power, must be told apart from
    // false.
    return Json{{"plugged", std::move(plugged)}, {"capture_confirmed", capture_confirmed}, {"live_active", live}};
}

// Each case is a single row, so what decides it is that row with its hardware and context, and no
// other row can interfere.
TEST(AutomaticPlan, ChoosesReadyRowsByTheFirstRuleThatApplies) {
    const Json weak = tier(weak_inventory());
    const Json medium = tier(medium_inventory());
    const Json no_gpu = tier(without_gpu(weak_inventory()));
    // Flagged experimental, which refuses other rows; game mode is the exception and is decided by
    // its own conditions instead.
    const Json game_mode = row("game_mode", "ready", {{"experimental", true}});
    struct Case {
        const char* what;
        Json row;
        Json hardware;
        Json context;
        bool chosen;
    };
    // The order of the rules shows where two of them meet. default_enabled false, manual_only and
    // experimental refuse first: menu_fade on a weak machine is chosen until one of the first two
    // is set. Visual effects come next, and on a medium machine that answer is final, so a
    // preselected menu_fade is still refused while window_animation passes with no mark. Battery
    // rows look only at power: plugged must be exactly false, and a recommendation doesn't help on
    // mains. Recommendation comes last and gives way to optional.
    const Case cases[] = {
        {"a visual effect on a weak machine", row("menu_fade"), weak, plan_context(), true},
        {"window animation on a medium machine", row("window_animation"), medium, plan_context(), true},
        {"menu animation on a medium machine", row("menu_animation"), medium, plan_context(), true},
        {"another effect on a medium machine, even preselected",
         row("menu_fade", "ready", {{"diagnostic_preselected", true}}), medium, plan_context(), false},
        {"a visual effect without a GPU reading", row("window_animation"), no_gpu, plan_context(), false},
        {"...unless preselected", row("window_animation", "ready", {{"diagnostic_preselected", true}}), no_gpu,
         plan_context(), true},
        {"...or recommended", row("window_animation", "ready", {{"recommended", true}}), no_gpu, plan_context(), true},
        {"a preselected row", row("spotlight_welcome", "ready", {{"diagnostic_preselected", true}}), medium,
         plan_context(), true},
        {"preselection that is not exactly true", row("spotlight_welcome", "ready", {{"diagnostic_preselected", 1}}),
         medium, plan_context(), false},
        {"a diagnostic row, recommended", row("diagnostic_log_limit", "ready", {{"recommended", true}}), weak,
         plan_context(), false},
        {"a battery row on battery", row("delivery_battery_upload"), medium, plan_context(false), true},
        {"a battery row on mains", row("search_on_battery", "ready", {{"recommended", true}}), medium, plan_context(true),
         false},
        {"a battery row with unknown power", row("search_on_battery"), medium, plan_context(nullptr), false},
        {"game mode: confirmed capture, no live, complete hardware", game_mode, medium, plan_context(), true},
        {"game mode with the capture unconfirmed", game_mode, medium, plan_context(true, false), false},
        {"game mode while a live runs", game_mode, medium, plan_context(true, true, true), false},
        {"game mode on incomplete hardware", game_mode, no_gpu, plan_context(), false},
        {"recommended", row("news_interests", "ready", {{"recommended", true}}), medium, plan_context(), true},
        {"recommended but optional", row("news_interests", "ready", {{"recommended", true}, {"optional", true}}), medium,
         plan_context(), false},
        {"not recommended", row("news_interests"), medium, plan_context(), false},
        {"default_enabled false wins over preselection",
         row("spotlight_welcome", "ready", {{"diagnostic_preselected", true}, {"default_enabled", false}}), medium,
         plan_context(), false},
        {"default_enabled false wins over a weak machine's effects", row("menu_fade", "ready", {{"default_enabled", false}}),
         weak, plan_context(), false},
        {"manual-only wins", row("menu_fade", "ready", {{"manual_only", true}}), weak, plan_context(), false},
        {"experimental wins for any row but game mode",
         row("spotlight_welcome", "ready", {{"diagnostic_preselected", true}, {"experimental", true}}), medium,
         plan_context(), false},
    };
    for (const auto& c : cases) {
        const Json plan = automatic_selection::windows(Json::array({c.row}), c.hardware, c.context);
        // Both outcomes are exact lists, so a row chosen twice fails as well as one that is
        // missing.
        EXPECT_EQ(plan["selected"], c.chosen ? Json::array({c.row["id"]}) : Json::array()) << c.what;
        // A refused row is not dropped: it is preserved with the status not_run in place of its
        // own ready, and with a fixed message, since row() leaves the message empty.
        if (!c.chosen) {
            EXPECT_EQ(plan["preserved"],
                      Json::array({Json{{"id", c.row["id"]}, {"title", c.row["title"]}, {"status", "not_run"},
                                        {"message", automatic_selection::PRESERVED_MESSAGE}}}))
                << c.what;
        }
    }
}

TEST(AutomaticPlan, RowsThatAreNotReadyArePreservedWithTheirState) {
    // One row for each way of not being ready, and menu_animation as the one that can be chosen on
    // a weak machine.
    const Json rows = Json::array({
        row("menu_fade", "already"),
        row("menu_shadow", "pending", {{"message", "Já existe registro. Confira Restauração."}}),
        row("tooltip_fade", "unavailable"),
        row("window_animation", "working"),
        row("menu_animation"),
    });
    const Json plan = automatic_selection::windows(rows, tier(weak_inventory()), plan_context());
    // Compared as a whole, so the order of the preserved rows counts and a further field would
    // fail. An already applied row keeps its status; pending and unavailable become not_run. The
    // pending row keeps the message it came with, and the unavailable one, whose message is empty,
    // gets the general text. The working row is in neither list.
    EXPECT_EQ(plan, (Json{{"selected", Json::array({"menu_animation"})},
                          {"preserved",
                           Json::array({
                               Json{{"id", "menu_fade"}, {"title", "Título de menu_fade"}, {"status", "already"},
                                    {"message", automatic_selection::ALREADY_MESSAGE}},
                               Json{{"id", "menu_shadow"}, {"title", "Título de menu_shadow"}, {"status", "not_run"},
                                    {"message", "Já existe registro. Confira Restauração."}},
                               Json{{"id", "tooltip_fade"}, {"title", "Título de tooltip_fade"}, {"status", "not_run"},
                                    {"message", automatic_selection::NOT_RUN_MESSAGE}},
                           })},
                          {"requires_consent", true},
                          {"measured_gain", false}}));
    // With no rows and empty records the plan still has its full shape: two empty lists and the
    // two fixed flags, so a reader needn't test for absent keys.
    EXPECT_EQ(automatic_selection::windows(Json::array(), Json::object(), Json::object()),
              (Json{{"selected", Json::array()}, {"preserved", Json::array()}, {"requires_consent", true},
                    {"measured_gain", false}}));
}

// ---- the installed-games batch ----

TEST(AutomaticBatch, GameAndWorkRowsByHardwareAndVideoMemory) {
    // The first three sets of values share the recommended flag but differ in id: resolution,
    // vertical sync and advanced: keys stay out of every expected list despite it, and
    // ShadowQuality passes. EffectsQuality has no recommendation and so needs a weak machine. The
    // next four are each held back by one field: optional, available false, changed false or
    // manual_only. The other rows lack available and changed, and absence doesn't count against
    // them. TextureQuality stands last to test the video memory rule.
    const Json game_rows = Json::array({
        row("sg.ResolutionQuality", "ready", {{"recommended", true}}),
        row("sg.ShadowQuality", "ready", {{"recommended", true}}),
        row("bVSync", "ready", {{"recommended", true}}),
        row("advanced:FFlagGraphics", "ready", {{"recommended", true}}),
        row("sg.EffectsQuality"),
        row("sg.FoliageQuality", "ready", {{"optional", true}}),
        row("sg.PostProcessQuality", "ready", {{"recommended", true}, {"available", false}}),
        row("sg.ViewDistanceQuality", "ready", {{"recommended", true}, {"changed", false}}),
        row("sg.AntiAliasingQuality", "ready", {{"recommended", true}, {"manual_only", true}}),
        row("sg.TextureQuality"),
    });
    // Only the first and third are candidates, and only on a weak machine. The minimap key appears
    // under three spellings to show that the prefix is part of the match: bare or under priority/
    // it is not taken.
    const Json work_rows = Json::array({
        row("vscode/editor.minimap.enabled"),
        row("vscode/files.autoSave"),
        row("native/editor.smoothScrolling"),
        row("editor.minimap.enabled"),
        row("priority/editor.minimap.enabled"),
    });
    // Selected ids are the group's game, a colon and the row id, as in fortnite:sg.ShadowQuality,
    // listed by group and then by row. The last group's row is never selected, not even on the
    // weak machine, so a native/ prefix alone is not enough.
    const Json groups = Json::array({
        Json{{"game", "fortnite"}, {"rows", game_rows}},
        Json{{"game", "work_vscode"}, {"rows", work_rows}},
        Json{{"game", "work_obs"}, {"rows", Json::array({row("native/low_performance")})}},
    });
    // Together they have 8 GiB, but neither the sum nor one adapter's 4 GiB is used, as the
    // reading doesn't say which of them a game will run on.
    const Json two_adapters = Json::array({adapter(4 * GiB), adapter(4 * GiB)});
    struct Case {
        const char* what;
        // The batch takes the raw inventory, where the diagnosis and the plan take the tier
        // record: it needs the adapters' memory besides the class of the machine.
        Json inventory;
        Json expected;
    };
    // The texture limit includes its boundary: 4294967296 bytes selects TextureQuality on a strong
    // machine, 4294967297 doesn't. In the last case the inventory still describes a single adapter
    // of 128 MiB, yet textures stay out, so the memory rule doesn't make up for hardware that
    // couldn't be classified. What remains there is the recommended key alone.
    const Case cases[] = {
        {"weak: every changed plain key and the work candidates", weak_inventory(),
         Json::array({"fortnite:sg.ShadowQuality", "fortnite:sg.EffectsQuality", "fortnite:sg.TextureQuality",
                      "work_vscode:vscode/editor.minimap.enabled", "work_vscode:native/editor.smoothScrolling"})},
        {"medium: only the recommended keys", medium_inventory(), Json::array({"fortnite:sg.ShadowQuality"})},
        {"one 4 GiB adapter: textures even on a strong machine", strong_inventory(Json::array({adapter(4 * GiB)})),
         Json::array({"fortnite:sg.ShadowQuality", "fortnite:sg.TextureQuality"})},
        {"one adapter a byte above 4 GiB", strong_inventory(Json::array({adapter(4 * GiB + 1)})),
         Json::array({"fortnite:sg.ShadowQuality"})},
        {"two adapters: the budget is unknown", strong_inventory(two_adapters),
         Json::array({"fortnite:sg.ShadowQuality"})},
        {"unclassified hardware is not weak", without_gpu(weak_inventory()),
         Json::array({"fortnite:sg.ShadowQuality"})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(automatic_selection::batch(groups, c.inventory), c.expected) << c.what;
    }
    // Groups that aren't a list give an empty selection instead of an exception, even on a weak
    // machine, where the most rows would qualify.
    EXPECT_EQ(automatic_selection::batch(Json::object(), weak_inventory()), Json::array());
}

}  // namespace
}  // namespace velqora::services
