// Task tuning's starting selections: the evidence (booleans never counted as numbers), the
// Windows rows of a work program or a game, the programs' internal rows, the game rows and the
// task plan, over the edge cases where a wrong turn would mark or drop a row.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/services/game_session/live_safety.hpp"
#include "velqora/services/tuning/task_tuning.hpp"

namespace velqora::services::task_tuning {
namespace {

// With classified true and an empty missing list the diagnosis counts as complete, provided the
// tier is a known one. The tier is passed on as given, so a test can also name one that the code
// does not know.
Json hardware(const char* tier, Json missing = Json::array()) {
    return Json{{"tier", tier}, {"classified", true}, {"missing", std::move(missing)}};
}
// The parameters are Json rather than numbers so that a test can put true or 3.0 where a count
// belongs, or 1 where a boolean does.
Json load(Json samples, Json cpu, Json ram_pressure = false) {
    return Json{{"samples", std::move(samples)}, {"cpu_percent", std::move(cpu)}, {"ram_pressure", std::move(ram_pressure)}};
}
// Three samples are the fewest that count, so this is a full reading of a quiet PC and not a lack
// of one; 10 % is far below the 85 where busy begins.
const Json IDLE = load(3, 10);
const Json NO_CONTEXT = Json::object();

// Every visual row and game_mode, ready; plus a personal row and an experimental one.
Json windows_rows() {
    // The VISUAL rows come first, which the tests rely on when they reach for rows[0], rows[1] or
    // rows[3]. No row carries a recommended mark yet, so a mark found later was set by the test or
    // by the code under test.
    Json rows = Json::array();
    for (const auto id : VISUAL) rows.push_back(Json{{"id", id}, {"status", "ready"}});
    rows.push_back(Json{{"id", "game_mode"}, {"status", "ready"}, {"experimental", true}});
    rows.push_back(Json{{"id", "mouse_acceleration"}, {"status", "ready"}});
    rows.push_back(Json{{"id", "menu_show_delay"}, {"status", "ready"}});
    return rows;
}
// The row is taken by value, so the one passed in by name stays as it was.
Json with(Json row, const char* key, Json value) {
    row[key] = std::move(value);
    return row;
}

Json recommended_ids(const Json& rows) {
    Json out = Json::array();
    for (const auto& row : rows) {
        // Only a JSON true counts: the number 1 is another type and compares unequal, and a row
        // without the key falls back to null. The ids keep the order of the rows, so the expected
        // lists check that order too.
        if (row.value("recommended", Json()) == Json(true)) out.push_back(row["id"]);
    }
    return out;
}
Json row_of(const Json& rows, const std::string& id) {
    for (const auto& row : rows) {
        // The first match wins. Without one the caller gets null, so a lookup in the returned
        // temporary gives null as well and the comparison fails instead of the test stopping.
        if (row.value("id", std::string()) == id) return row;
    }
    return nullptr;
}

Json native_offer(Json rows) { return Json{{"native", {{"rows", std::move(rows)}}}}; }
// The defaults describe a row that is fit to be marked: changed, available, and with its former
// value held as text. A case then spoils one of them to see the mark go.
Json native_row(const char* id, bool changed = true, Json available = true, Json before = "1") {
    return Json{{"id", id}, {"changed", changed}, {"available", std::move(available)}, {"before", std::move(before)}};
}
Json recommended_internal(const Json& offers) {
    Json out = Json::array();
    // The scopes are walked in this fixed order, not in the order of the offers, so vscode's ids
    // come first. Another scope is not looked at here and has to be checked on its own.
    for (const auto* scope : {"vscode", "native", "obs"}) {
        if (!offers.contains(scope)) continue;
        for (const auto& row : offers[scope]["rows"]) {
            if (row.value("recommended", Json()) == Json(true)) out.push_back(row["id"]);
        }
    }
    return out;
}

Json game_proposal(const char* tier, Json checked, Json goal_plan = nullptr) {
    // checked and rows start out equal but are two separate lists, so a mark set in one does not
    // reach the other by itself. Some cases below read the first and some the second.
    return Json{{"hardware", hardware(tier)}, {"goal_plan", std::move(goal_plan)}, {"checked", checked}, {"rows", checked}};
}
Json game_row(const char* id, bool optional = false) {
    // A row is changed and not chosen by the user unless a case says otherwise, which leaves the
    // id, the optional flag and the PC to decide about the mark.
    return Json{{"id", id}, {"changed", true}, {"explicit_selected", false}, {"optional", optional}};
}

// Samples count only as a whole number of at least 3; otherwise they become 0 and take the CPU and
// memory readings with them, so 2 samples at 99 % with pressure give neither busy nor pressure.
// Busy means 85 to 100 with both ends included: 84.9 and 100.5 are not. An unknown tier, a missing
// part or a literal false in classified makes the evidence incomplete, while an absent list or a 0
// does not.
TEST(TaskTuning, EvidenceTakesOnlyWhatItSays) {
    struct Case {
        const char* what;
        Json hardware;
        Json load;
        Json expected;  // {tier, complete, cpu_busy, memory_pressure, samples}
    };
    const auto ev = [](const char* tier, bool complete, bool busy, bool pressure, int samples) {
        return Json{{"tier", tier}, {"complete", complete}, {"memory_pressure", pressure}, {"cpu_busy", busy}, {"samples", samples}};
    };
    const Case cases[] = {
        {"three busy samples", hardware("medio"), load(3, 92, true), ev("medio", true, true, true, 3)},
        {"the edges 85 and 100", hardware("forte"), load(4, 85), ev("forte", true, true, false, 4)},
        {"100 is still busy", hardware("forte"), load(3, 100), ev("forte", true, true, false, 3)},
        {"above 100 is no reading", hardware("forte"), load(3, 100.5), ev("forte", true, false, false, 3)},
        {"84.9 is not busy", hardware("forte"), load(3, 84.9), ev("forte", true, false, false, 3)},
        {"two samples at 99 % and pressure", hardware("fraco"), load(2, 99, true), ev("fraco", true, false, false, 0)},
        {"samples true is no count", hardware("fraco"), load(true, 99, true), ev("fraco", true, false, false, 0)},
        {"samples 3.0 is no count", hardware("fraco"), load(3.0, 99), ev("fraco", true, false, false, 0)},
        {"a CPU reading of true", hardware("fraco"), load(3, true), ev("fraco", true, false, false, 3)},
        {"pressure 1 is not true", hardware("fraco"), load(3, 10, 1), ev("fraco", true, false, false, 3)},
        {"no load", hardware("forte"), nullptr, ev("forte", true, false, false, 0)},
        {"a missing GPU", hardware("medio", Json::array({"gpu"})), IDLE, ev("medio", false, false, false, 3)},
        {"not classified", with(hardware("medio"), "classified", false), IDLE, ev("medio", false, false, false, 3)},
        {"classified 0 is not false", with(hardware("medio"), "classified", 0), IDLE, ev("medio", true, false, false, 3)},
        {"no missing list", Json{{"tier", "forte"}}, IDLE, ev("forte", true, false, false, 3)},
        {"another tier", hardware("ultra"), IDLE, ev("desconhecido", false, false, false, 3)},
        {"no hardware", nullptr, IDLE, ev("desconhecido", false, false, false, 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(evidence(c.hardware, c.load), c.expected) << c.what;
}

TEST(TaskTuning, EdgeCases) {
    const Json live = Json{{"live_active", true}};
    // 92 lies between 85 and 100 and comes with three samples, so this load makes even a strong PC
    // count as limited.
    const Json busy_strong = load(3, 92);
    struct Case {
        const char* what;
        // A function, so that the work is done in the loop at the end and not while the table is
        // built. Cases that look at several things pack them into one array, which lets a single
        // comparison cover them. The lambdas capture by reference, so live and busy_strong must be
        // declared before the table and outlive it.
        std::function<Json()> observed;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"a strong PC at 92 % preparing vscode is limited",
         [&] { return recommended_ids(windows(windows_rows(), hardware("forte"), NO_CONTEXT, busy_strong, "vscode")); },
         Json::array({"transparency", "menu_animation", "window_animation", "taskbar_animations"})},
        {"the same PC preparing a game: only game_mode, whatever came marked",
         [&] {
             Json rows = windows_rows();
             // One of the visual rows, marked beforehand. The same load gave four visual rows for
             // vscode, but for a game on a strong PC even a mark that was already there has to go.
             rows[3]["recommended"] = true;
             return recommended_ids(windows(rows, hardware("forte"), NO_CONTEXT, busy_strong, nullptr, "cs2"));
         },
         Json::array({"game_mode"})},
        {"a weak PC preparing a game keeps what came marked, personal rows excepted",
         [&] {
             Json rows = windows_rows();
             // Marks one visual row and two personal ones alike, so the result shows which kind
             // may keep a mark it came with. Only transparency does; game_mode is added by the
             // code itself.
             for (auto& row : rows) {
                 const auto id = row["id"].get<std::string>();
                 if (id == "transparency" || id == "mouse_acceleration" || id == "menu_show_delay") row["recommended"] = true;
             }
             return recommended_ids(windows(rows, hardware("fraco"), NO_CONTEXT, IDLE, nullptr, "cs2"));
         },
         Json::array({"transparency", "game_mode"})},
        {"a medium idle PC preparing krita: the two animations",
         [&] { return recommended_ids(windows(windows_rows(), hardware("medio"), NO_CONTEXT, IDLE, "krita")); },
         Json::array({"menu_animation", "window_animation"})},
        {"two samples at 99 % on a strong PC: not busy, nothing for vscode",
         [&] { return recommended_ids(windows(windows_rows(), hardware("forte"), NO_CONTEXT, load(2, 99), "vscode")); },
         Json::array()},
        {"a strong idle PC keeps its visual rows with its own reason",
         [&] {
             // Two rows that both stay unmarked but for different causes: the visual one is
             // explained by the state of the PC, the other one by not belonging to this task.
             const Json rows = windows(windows_rows(), hardware("forte"), NO_CONTEXT, IDLE, "vscode");
             return Json::array({row_of(rows, "transparency")["recommendation_reason"],
                                 row_of(rows, "menu_show_delay")["recommendation_reason"]});
         },
         Json::array({"Este PC não apresentou motivo suficiente para retirar mais efeitos; preferência preservada.",
                      "Preservado na proposta desta tarefa. Pode revisar manualmente se este controle for compatível."})},
        {"a missing GPU: nothing marked, every ready row says the diagnosis is incomplete",
         [&] {
             const Json rows = windows(windows_rows(), hardware("fraco", Json::array({"gpu"})), NO_CONTEXT, IDLE, "vscode");
             std::set<std::string> reasons;
             // The set folds equal texts into one, so a single entry in the expected value proves
             // that the rows all carry the same reason.
             for (const auto& row : rows) reasons.insert(row["recommendation_reason"].get<std::string>());
             return Json::array({recommended_ids(rows), Json(reasons)});
         },
         Json::array({Json::array(), Json::array({"Diagnóstico incompleto: nenhuma seleção automática específica desta tarefa."})})},
        {"a missing GPU: androidstudio's gradle_cache is not proposed either",
         [&] {
             // gradle_cache is the row that even a strong idle PC gets, so if it stays unmarked
             // here, the incomplete diagnosis is what stopped it.
             Json offers = native_offer(Json::array({native_row("gradle_cache"), native_row("avd_cores")}));
             internal(offers, "androidstudio", hardware("fraco", Json::array({"gpu"})), IDLE);
             return recommended_internal(offers);
         },
         Json::array()},
        {"androidstudio on a weak PC: its three rows when changed and available",
         [&] {
             // Six rows, three marks. gradle_daemon is changed and available but not one of the
             // rows proposed for this program, avd_ram is unchanged, and the second avd_cores has
             // available as the number 1, which is not true.
             Json offers = native_offer(Json::array({native_row("avd_cores"), native_row("gradle_cache"),
                                                     native_row("gradle_workers"), native_row("gradle_daemon"),
                                                     native_row("avd_ram", false), native_row("avd_cores", true, 1)}));
             internal(offers, "androidstudio", hardware("fraco"), IDLE);
             return recommended_internal(offers);
         },
         Json::array({"avd_cores", "gradle_cache", "gradle_workers"})},
        {"androidstudio on a strong idle PC: gradle_cache only",
         [&] {
             // The same three ids that a weak PC gets marked. The two that limit cores and workers
             // drop out when the PC is strong and idle.
             Json offers = native_offer(Json::array({native_row("avd_cores"), native_row("gradle_cache"), native_row("gradle_workers")}));
             internal(offers, "androidstudio", hardware("forte"), IDLE);
             return recommended_internal(offers);
         },
         Json::array({"gradle_cache"})},
        {"vscode rows without `available` count as available only in their own scope",
         [&] {
             // None of the three rows has the available key. The one under vscode is marked all
             // the same, the one under native is not, and the one under other does not even
             // receive a recommended key, so unrelated scopes must be left untouched.
             Json offers = {{"vscode", {{"rows", Json::array({{{"id", "editor.minimap.enabled"}, {"changed", true}}})}}},
                            {"native", {{"rows", Json::array({{{"id", "editor.smoothScrolling"}, {"changed", true}}})}}},
                            {"other", {{"rows", Json::array({{{"id", "workbench.reduceMotion"}, {"changed", true}}})}}}};
             internal(offers, "vscode", hardware("fraco"), IDLE);
             return Json::array({recommended_internal(offers), offers["other"]["rows"][0].contains("recommended")});
         },
         Json::array({Json::array({"editor.minimap.enabled"}), false})},
        {"krita's limit_frames unchanged with before \"false\": frame_size and region end unmarked",
         [&] {
             // frame_size and region depend on limit_frames, which is off before ("false") and is
             // not being changed, so it would stay off and their marks are withdrawn. Only the
             // mark goes: the reason on frame_size is still the text of the proposal.
             // background_cache has no such tie and stays marked.
             Json offers = native_offer(Json::array({native_row("limit_frames", false, true, "false"), native_row("frame_size"),
                                                     native_row("region"), native_row("background_cache")}));
             internal(offers, "krita", hardware("fraco"), IDLE);
             return Json::array({recommended_internal(offers), offers["native"]["rows"][1]["recommendation_reason"]});
         },
         Json::array({Json::array({"background_cache"}),
                      "Proposto para Pintura e animação neste diagnóstico. Confira a perda de recursos ou definição "
                      "descrita abaixo."})},
        {"krita's limit_frames already on (before \"true\"): frame_size and region stay",
         [&] {
             // Here the limit is already on, so the two dependent rows keep their marks.
             // limit_frames itself is not listed because it has nothing to change.
             Json offers = native_offer(Json::array({native_row("limit_frames", false, true, "true"), native_row("frame_size"),
                                                     native_row("region")}));
             internal(offers, "krita", hardware("fraco"), IDLE);
             return recommended_internal(offers);
         },
         Json::array({"frame_size", "region"})},
        {"a live stream: a ready camera row ends unavailable, a browser row unmarked",
         [&] {
             Json rows = windows_rows();
             // Ready on the way in, so the change to unavailable must come from the live context.
             // The row also takes the protection message and is flagged as specific to the task.
             rows.push_back(Json{{"id", "privacy_camera"}, {"status", "ready"}});
             const Json out = windows(rows, hardware("fraco"), live, IDLE, "obs");
             const Json camera = row_of(out, "privacy_camera");
             return Json::array({camera["status"], camera["recommended"], camera["message"], camera["task_specific"]});
         },
         Json::array({"unavailable", false, std::string(live_safety::PROTECTED_MESSAGE), true})},
        {"fortnite on a medium PC: an optional focus key is marked as competitive, resolution never",
         [&] {
             // Without a goal plan the focus comes from the diagnosis. Being optional does not
             // keep sg.ShadowQuality from being marked on a medium PC, and the focus name is put
             // before its reason. The resolution row gets neither mark nor focus.
             Json proposal = game_proposal("medio", Json::array({game_row("sg.ShadowQuality", true),
                                                                 game_row("sg.ResolutionQuality"), game_row("sg.ViewDistanceQuality")}));
             game_internal(proposal, "fortnite");
             return Json::array({recommended_ids(proposal["rows"]), proposal["rows"][0]["recommendation_reason"],
                                 proposal["rows"][0]["profile_focus"], proposal["rows"][1]["profile_focus"]});
         },
         Json::array({Json::array({"sg.ShadowQuality"}),
                      "Competitivo: Proposta gráfica para o diagnóstico deste PC; pode reduzir qualidade visual.",
                      "Competitivo", nullptr})},
        {"a weak PC: every changed key but personal ones and optional non-effects",
         [&] {
             // Each row tests one rule. TextureQuality is a plain changed key; bloom and
             // ParticleDetail are both optional, and only the second is marked; MaxFPS and
             // HDROutput are personal choices; Shadows has nothing to change. Two marks are left
             // out of six rows.
             Json proposal = game_proposal("fraco", Json::array({game_row("TextureQuality"), game_row("bloom", true),
                                                                 game_row("ParticleDetail", true), game_row("MaxFPS"),
                                                                 game_row("HDROutput"),
                                                                 with(game_row("Shadows"), "changed", false)}));
             game_internal(proposal, "othergame");
             return recommended_ids(proposal["checked"]);
         },
         Json::array({"TextureQuality", "ParticleDetail"})},
        {"a \"quality\" goal without raise_quality: no game row is marked",
         [&] {
             // raise_quality is the number 1, which does not count as true. With a quality goal
             // that is not confirmed by a real true, even a weak PC gets no marks, and the note is
             // the general one about suggestions.
             Json proposal = game_proposal("fraco", Json::array({game_row("sg.ShadowQuality"), game_row("sg.EffectsQuality")}),
                                           Json{{"goal", "quality"}, {"requested", "quality"}, {"title", "Qualidade"},
                                                {"message", "m"}, {"raise_quality", 1}});
             game_internal(proposal, "fortnite");
             return Json::array({recommended_ids(proposal["rows"]), proposal["selection_note"]});
         },
         Json::array({Json::array(),
                      "Sugestões por diagnóstico; resolução, HDR, V-Sync e preferências pessoais exigem escolha. PC "
                      "forte sem teste de gargalo preserva a seleção inicial."})},
        {"a goal plan names the marked rows and selects its personal keys for the session",
         [&] {
             // The goal's title becomes the focus and its message the reason of the marked row.
             // bUseVSync is a personal key: it is not recommended, only selected for the session,
             // while the recommended row is not session selected. The two flags must not be
             // merged.
             Json proposal = game_proposal("forte", Json::array({game_row("sg.ShadowQuality"), game_row("bUseVSync")}),
                                           Json{{"goal", "performance"}, {"requested", "performance"},
                                                {"title", "Desempenho"}, {"message", "Meta de desempenho."}});
             game_internal(proposal, "fortnite");
             const Json& rows = proposal["rows"];
             return Json::array({recommended_ids(rows), rows[0]["profile_focus"], rows[0]["recommendation_reason"],
                                 rows[1]["session_selected"], rows[0]["session_selected"]});
         },
         Json::array({Json::array({"sg.ShadowQuality"}), "Desempenho", "Meta de desempenho.", true, false})},
        {"minecraft asked for performance on an unclassified PC counts as weak",
         [&] {
             Json proposal = game_proposal("medio", Json::array({game_row("renderDistance"), game_row("graphicsMode")}),
                                           Json{{"goal", "performance"}, {"requested", "performance"}, {"title", "Desempenho"},
                                                {"message", "m"}});
             // Set after building, since the helper makes classified true. An incomplete diagnosis
             // leaves the Windows rows unmarked, but here an explicit wish for performance still
             // gets both rows marked, although the tier given is medio.
             proposal["hardware"]["classified"] = false;
             game_internal(proposal, "minecraft");
             return recommended_ids(proposal["checked"]);
         },
         Json::array({"renderDistance", "graphicsMode"})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.observed(), c.expected) << c.what;
}

TEST(TaskTuning, PlanCountsAndPreserves) {
    // Row b carries the number 1, so two of the three rows count. The offers below add one marked
    // row and one without the key, which gives the "2 ... + 1" of the summary.
    Json rows = Json::array({{{"id", "a"}, {"recommended", true}}, {{"id", "b"}, {"recommended", 1}},
                             {{"id", "c"}, {"recommended", true}}});
    const Json offers = native_offer(Json::array({with(native_row("x"), "recommended", true), native_row("y")}));
    const Json work = plan(hardware("fraco"), Json{{"live_active", true}}, IDLE, rows, offers, "gimp");
    EXPECT_EQ(work["task"], "Edição de imagens");
    EXPECT_EQ(work["summary"], "2 ajustes do Windows + 1 internos sugeridos para revisar.");
    EXPECT_EQ(work["windows_recommended"], 2) << "1 is not true";
    // The first two lines are general, the third belongs to the task of gimp, and the fourth
    // appears because the context says live_active. The game plan further down has neither of the
    // last two and so ends with a size of 2.
    EXPECT_EQ(work["preserved"],
              Json::array({"Segurança, serviços, arquivo de paginação e virtualização preservados.",
                           "Nenhum aplicativo será fechado automaticamente.",
                           "Cor, resolução dos documentos, histórico e uso de RAM não são reduzidos automaticamente.",
                           "Câmera, microfone, captura e páginas da transmissão protegidos."}));
    EXPECT_EQ(work["evidence"], evidence(hardware("fraco"), IDLE));
    EXPECT_EQ(work["program"], "gimp");
    // The plan is const, and a const lookup does not create a key, so game has to be stored as
    // null rather than left out.
    EXPECT_EQ(work["game"], nullptr);

    // Load and offers may be null: the plan is still made, with 0 internal rows. The same Windows
    // rows count as 2 again, but the summary has another wording for a game.
    const Json game = plan(hardware("medio"), NO_CONTEXT, nullptr, rows, nullptr, nullptr, "cs2");
    EXPECT_EQ(game["task"], "Jogos");
    EXPECT_EQ(game["summary"], "2 ajustes do Windows sugeridos. Os gráficos seguem o diagnóstico na análise do jogo.");
    EXPECT_EQ(game["internal_recommended"], 0);
    EXPECT_EQ(game["preserved"].size(), 2u);
    EXPECT_EQ(game["note"], "Proposta inicial baseada no diagnóstico; não é benchmark nem garantia de configuração ideal.");
}

// A work program without a task name is named by its identity, never as a game.
TEST(TaskTuning, ReasonsNameTheTask) {
    // Runs the whole selection on a weak idle PC, where the rows asked for are marked, and returns
    // the reason of one row. No game name is passed, so a null program alone must lead to the
    // wording for a match.
    const auto reason = [](const Json& program, const char* id) {
        return row_of(windows(windows_rows(), hardware("fraco"), NO_CONTEXT, IDLE, program), id)["recommendation_reason"];
    };
    const std::string tail = ": reduz efeitos ativos do Windows para deixar a interface mais leve. Ganho na tarefa não medido.";
    EXPECT_EQ(reason("vscode", "transparency"), "Programação" + tail);
    EXPECT_EQ(reason("webstorm", "transparency"), "webstorm" + tail);
    EXPECT_EQ(reason(nullptr, "game_mode"), "Modo de Jogo compatível, proposto para esta partida; confira o efeito no Windows.");
    // Rows that are not ready keep out of the proposal. The first brings a message, which becomes
    // its reason; the second has none and gets the standard sentence. Reading the result by index
    // works because the rows come back in the order they were given.
    Json unready = windows_rows();
    unready[0]["status"] = "already";
    unready[0]["message"] = "Já está assim.";
    unready[1]["status"] = "unavailable";
    const Json out = windows(unready, hardware("fraco"), NO_CONTEXT, IDLE, "vscode");
    EXPECT_EQ(out[0]["recommendation_reason"], "Já está assim.");
    EXPECT_EQ(out[1]["recommendation_reason"], "Não precisa de nova alteração.");
}

}  // namespace
}  // namespace velqora::services::task_tuning
