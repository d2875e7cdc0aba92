// Guided profiles: the table as the rest of the program reads it, the copies handed out, the
// guidance over the machine context, and the first pre-selection with its reasons and the live
// protection on top.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "velqora/base/errors.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/tuning/game_profiles.hpp"

namespace velqora::services::game_profiles {
namespace {

// Unsigned 64-bit, so products such as 8 * GiB reach the Json context as exact integers. The
// memory cases below depend on that number type as well as on the value.
constexpr std::uint64_t GiB = 1073741824ull;

// The set collapses repeated names, so comparing its size with the size of the profile's own list
// reveals a duplicate. It holds views, not copies of the names.
std::set<std::string_view> settings(std::string_view id) {
    const auto& s = PROFILES.at(id).settings;
    return {s.begin(), s.end()};
}

TEST(ProfileTable, ListsAndDerivedLists) {
    const std::pair<std::string_view, std::size_t> sizes[] = {{"work", 16},     {"competitive", 80}, {"esports", 59},
                                                              {"balanced", 57}, {"story", 52},       {"gaming", 70},
                                                              {"both", 24}};
    std::size_t i = 0;
    // The index moves in step with the expected sizes, so this pins the order of the table's
    // entries as well as their lengths. Adding a setting to a profile or removing one means
    // changing its number here.
    for (const auto& [id, size] : sizes) {
        EXPECT_EQ(PROFILES.entries[i++].first, id);
        EXPECT_EQ(PROFILES.at(id).settings.size(), size) << id;
        EXPECT_EQ(settings(id).size(), size) << "no name twice: " << id;
        EXPECT_EQ(PROFILES.at(id).id, id);
    }
    // The profiles games use all carry the two rows every game review relies on.
    for (const auto& [game, profile] : game_marks::GAME_PROFILES) {
        EXPECT_TRUE(settings(profile).contains("game_mode")) << game;
        EXPECT_TRUE(settings(profile).contains("window_animation")) << game;
    }
    // Every name in "gaming" must also be in "competitive". With no duplicates, 80 names against
    // 70 leave ten that only "competitive" has, and the next two checks name two of them.
    for (auto name : settings("gaming")) EXPECT_TRUE(settings("competitive").contains(name)) << name;
    EXPECT_FALSE(settings("gaming").contains("mouse_trails"));
    EXPECT_FALSE(settings("gaming").contains("taskbar_cortana"));
    // The same subset rule holds between "work" and "both": 24 names against 16 leave eight that
    // "both" adds.
    for (auto name : settings("work")) EXPECT_TRUE(settings("both").contains(name)) << name;
    EXPECT_TRUE(settings("both").contains("explorer_infotips"));
    EXPECT_EQ(PROFILE_PRESERVED.at("balanced").size(), 9u);
    EXPECT_EQ(PROFILE_PRESERVED.at("story").size(), 12u);
    // A profile that preserves nothing has no entry here, as opposed to an empty list, so a lookup
    // must cope with a missing key.
    EXPECT_FALSE(PROFILE_PRESERVED.contains("competitive"));
}

TEST(ProfileFor, CopiesAndRefusals) {
    // Null means that no profile was chosen and passes through as null. It is the one value below
    // that is neither a known ID nor refused.
    EXPECT_TRUE(profile_for(nullptr).is_null());
    // IDs must match exactly, including case: the title "Competitive" and the upper-case "WORK"
    // are both refused. Numbers, booleans, an array around a valid ID and the empty string get the
    // same error and the same message.
    for (const Json& bad : {Json("Competitive"), Json("WORK"), Json(1), Json(true), Json::array({"work"}), Json("")}) {
        try {
            profile_for(bad);
            // Reached only when profile_for accepts the bad value. The failure is recorded and the
            // loop goes on, so one run reports each value that was wrongly accepted.
            ADD_FAILURE() << bad.dump();
        } catch (const AdjustmentError& e) {
            EXPECT_STREQ(e.what(), "Perfil não reconhecido. Nenhuma alteração foi feita.");
        }
    }
    Json story = profile_for("story");
    EXPECT_EQ(story["title"], "Mundo aberto");
    EXPECT_EQ(story["benefits"].size(), 3u);
    EXPECT_EQ(story["preserves"], "Não altera texturas, distância de visão ou qualidade do jogo sem a análise dele.");
    // The key is left out when a profile has no benefits, so a reader must test for it first.
    EXPECT_FALSE(profile_for("work").contains("benefits"));
    // Empties and refills the returned settings, then asks for the profile again. Had the first
    // call handed out shared data, the second would show one setting, "mouse_trails", in place of
    // 52 starting with "game_mode".
    story["settings"].clear();
    story["settings"].push_back("mouse_trails");
    EXPECT_EQ(profile_for("story")["settings"].size(), 52u) << "the caller's copy is its own";
    EXPECT_EQ(profile_for("story")["settings"][0], "game_mode");
}

// The baseline machine: strong hardware, on mains, with each figure the guidance needs. Tests
// erase or replace single keys, so a changed result can be traced to that one key.
Json full_context() {
    return Json{{"ram_bytes", 32 * GiB}, {"cpu_physical", 8}, {"logical_cpus", 16},
                {"cpu", "AMD Ryzen 7 7800X3D 8-Core Processor"},
                {"gpus", Json::array({"NVIDIA GeForce RTX 4070 SUPER"})}, {"plugged", true}};
}

TEST(ProfileContext, Guidance) {
    // Without a profile there is no guidance, however complete the context is.
    EXPECT_TRUE(profile_context(nullptr, full_context()).is_null());

    // The load sample is the optional third argument. Its "samples" count is carried into the
    // result, and it defaults to 0 when no load is passed, as the "work" case below shows.
    const Json strong = profile_context(profile_for("competitive"), full_context(), Json{{"samples", 3}});
    EXPECT_EQ(strong["id"], "competitive");
    EXPECT_EQ(strong["title"], "Competitivo / FPS");
    EXPECT_EQ(strong["summary"], "Interface direta para manter o foco na partida.");
    EXPECT_EQ(strong["hardware"]["tier"], "forte");
    EXPECT_EQ(strong["memory_review"], false);
    EXPECT_EQ(strong["samples"], 3);
    // Compares the whole list, so the order and the number of lines are fixed too. On mains and
    // without a live there are five: the profile's note, memory, hardware, tier advice and the
    // closing line.
    EXPECT_EQ(strong["details"],
              (Json::array({"Prioriza resposta da interface. Aceleração do mouse e atalhos de acessibilidade são escolhas "
                            "pessoais, não serão marcados automaticamente.",
                            "Sem pressão de memória confirmada: não propõe suspensão de abas por esse motivo.",
                            "PC forte · mais alcance: 32 GB ou mais, CPU e GPU de desempenho reconhecidos; classe de jogo "
                            "não garante FPS",
                            "Preserva mais efeitos. Ter um PC forte não exige aplicar mais ajustes.",
                            "Este perfil ajusta o Windows. As opções dos jogos têm análise e autorização separadas."})));

    // Something missing: the tier is unknown, whatever the known figures say.
    Json partial = full_context();
    partial.erase("gpus");
    // An explicit false means running on battery and adds a line at index 1. The later lines move
    // down by one, so the indexes used here differ from those of the strong machine.
    partial["plugged"] = false;
    const Json unknown = profile_context(profile_for("work"), partial);
    EXPECT_EQ(unknown["hardware"]["tier"], "desconhecido");
    EXPECT_EQ(unknown["hardware"]["label"], "Hardware incompleto · seleção conservadora");
    EXPECT_EQ(unknown["samples"], 0);
    EXPECT_EQ(unknown["details"][1], "Na bateria: mantém economia quando ativa e não propõe alto desempenho.");
    EXPECT_EQ(unknown["details"][3],
              "Abas e tarefas de navegador são preservadas na seleção de trabalho. Energia e inicialização continuam para "
              "revisão separada.");
    EXPECT_EQ(unknown["details"][5], "Dados incompletos: não presume que o PC é médio ou forte.");
    EXPECT_EQ(unknown["details"].back(), "Os controles do programa são opcionais e aparecem na revisão abaixo.");

    // A live with the processor at 85 %: the lighter proposal even on strong hardware.
    Json live = full_context();
    live["live_active"] = true;
    // A missing power source counts as unknown, which is different from false. Unlike a missing
    // GPU list it does not make the hardware tier unknown, as the last check of this block still
    // gets "forte".
    live.erase("plugged");
    const Json busy = profile_context(profile_for("esports"), live, Json{{"cpu_percent", 85}});
    EXPECT_EQ(busy["hardware"]["tier"], "fraco");
    EXPECT_EQ(busy["hardware"]["label"], "Live com CPU ocupada · proposta mais leve");
    // The CPU note is appended to the hardware reason, so only the end of the text is compared and
    // the part before it stays free.
    EXPECT_TRUE(busy["hardware"]["reason"].get<std::string>().ends_with("; CPU acima de 85% nesta amostra"));
    // With a live on and the power source unknown, the live line takes index 1 and the power line
    // index 2.
    EXPECT_EQ(busy["details"][1],
              "Proteção de lives ativa: câmera, microfone, captura e páginas da transmissão são preservados.");
    EXPECT_EQ(busy["details"][2], "Alimentação desconhecida: planos de alto desempenho não são recomendados.");
    // The limit is inclusive: 85 lowers the tier to "fraco" while 84.9 leaves it at "forte", with
    // the live running in both cases.
    EXPECT_EQ(profile_context(profile_for("esports"), live, Json{{"cpu_percent", 84.9}})["hardware"]["tier"], "forte");

    // One memory case: the RAM size and load sample go in, the review flag and the memory line
    // come out. A null load stands for no sample.
    struct Memory {
        Json ram;
        Json load;
        bool review;
        const char* text;
    };
    // The RAM limit is inclusive: 8 * GiB, or 8589934592 bytes, asks for a review and one byte
    // more does not. Above the limit only a "ram_pressure" of exactly true does so; the number 1
    // is ignored. The last case has the same value as the first but is a double, and a RAM size
    // that isn't an integer does not count.
    const Memory memory[] = {
        {8 * GiB, nullptr, true,
         "Até 8 GB de RAM: vale revisar abas e apps; a capacidade não comprova falta de memória durante o jogo."},
        {8 * GiB + 1, nullptr, false, "Sem pressão de memória confirmada: não propõe suspensão de abas por esse motivo."},
        {16 * GiB, Json{{"ram_pressure", true}}, true,
         "Pouca RAM disponível em três amostras: confira apps e abas antes de iniciar sua tarefa. Nenhum app será fechado "
         "sozinho."},
        {16 * GiB, Json{{"ram_pressure", 1}}, false,
         "Sem pressão de memória confirmada: não propõe suspensão de abas por esse motivo."},
        {8.0 * GiB, nullptr, false, "Sem pressão de memória confirmada: não propõe suspensão de abas por esse motivo."},
    };
    for (const auto& m : memory) {
        Json ctx = full_context();
        ctx["ram_bytes"] = m.ram;
        const Json g = profile_context(profile_for("balanced"), ctx, m.load);
        EXPECT_EQ(g["memory_review"], m.review) << m.ram.dump();
        // Index 1 is the memory line here because the baseline is on mains with no live, so no
        // battery or live line comes before it.
        EXPECT_EQ(g["details"][1], m.text) << m.ram.dump();
    }
}

// Builds one row as recommend_profile receives it. The flags are written last, so they can add
// keys such as "manual_only" and also replace the default message, even with null.
Json adjustment(const char* id, const char* status = "ready", Json flags = Json::object()) {
    Json r = Json{{"id", id}, {"status", status}, {"message", "Opcional. Selecione somente se quiser essa mudança."}};
    for (auto& [k, v] : flags.items()) r[k] = v;
    return r;
}

TEST(RecommendProfile, FirstRuleAndItsReasons) {
    // Each row is aimed at one rule, and its position matches the entry of the expected table
    // below, so a row added here needs its result at the same index there. "game_mode_x" shows
    // that IDs are compared whole, since it must not get the treatment of "game_mode".
    const Json rows = Json::array({
        adjustment("game_mode"),
        adjustment("window_animation"),
        adjustment("mouse_trails"),                                     // not in "story"
        adjustment("menu_animation", "already", Json{{"message", "✓ Já está ajustado."}}),
        adjustment("tooltip_animation", "unavailable", Json{{"message", nullptr}}),
        adjustment("game_dvr_policy", "ready", Json{{"manual_only", true}}),
        adjustment("edge_background", "ready", Json{{"experimental", true}}),
        Json{{"id", "game_mode_x"}, {"status", "ready"}},
        adjustment("transparency", "ready", Json{{"optional", true}}),
        adjustment("edge_sleeping_tabs"),
        adjustment("chrome_cast"),
    });
    // A copy in which only the "game_mode" row is marked experimental, leaving the shared rows as
    // they were for the other calls.
    Json gm_experimental = rows;
    gm_experimental[0]["experimental"] = true;

    const Json story = profile_for("story");
    // The empty context gives no RAM size, hence no memory review, and no hardware tier to base
    // extra choices on.
    const Json out = recommend_profile(rows, story, Json::object());
    // Must stop the test on a mismatch, because the loop below indexes both the rows and the
    // expected table by the output's size.
    ASSERT_EQ(out.size(), rows.size());
    struct Expect {
        bool recommended;
        const char* reason;
    };
    // Status is decided before the profile's choices: a row that isn't ready is not recommended
    // and shows its own message, or a fixed text when the message is null. Ready rows then differ
    // by their flags and by whether the profile's allowed set holds their ID, which is why
    // "mouse_trails" is ready and still left unmarked.
    const Expect expected[] = {
        {true, "Mundo aberto: Modo de Jogo compatível e ainda desativado neste Windows."},
        {true, "Mundo aberto: Este efeito está ativo neste PC. Pode simplificar a interface; desmarque se quiser mantê-lo."},
        {false, "Pode marcar para aplicar. A seleção inicial deste perfil preserva esta preferência."},
        {false, "✓ Já está ajustado."},
        {false, "Estado indisponível; não será alterado."},
        {false,
         "Compatível com este Windows, mas exige escolha específica. Políticas administrativas também pedem administrador "
         "para aplicar e restaurar."},
        {false,
         "Mecanismo de Registro em revisão. Não selecionado automaticamente; escolha manual e validação nativa "
         "necessárias."},
        {false, "Pode marcar para aplicar. A seleção inicial deste perfil preserva esta preferência."},
        // transparency is one of story's personal options, and it is not active on an unknown PC.
        {false, "Opção adicional deste perfil. Altera uma preferência pessoal; marque somente se corresponde à sua rotina."},
        // Without a memory review the memory rows leave the allowed set.
        {false, "Pode marcar para aplicar. A seleção inicial deste perfil preserva esta preferência."},
        {false, "Pode marcar para aplicar. A seleção inicial deste perfil preserva esta preferência."},
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]["recommended"], expected[i].recommended) << out[i]["id"];
        EXPECT_EQ(out[i]["recommendation_reason"], expected[i].reason) << out[i]["id"];
        EXPECT_EQ(out[i]["status"], rows[i]["status"]);
    }
    EXPECT_FALSE(rows[0].contains("recommended")) << "copies, not the caller's rows";

    // "game_mode" is the exception to the rule that holds back experimental rows.
    // "edge_background" with the same flag stayed unmarked above, while this row is still
    // recommended, with a reason that asks the user to check the result.
    const Json gm = recommend_profile(gm_experimental, story, Json::object())[0];
    EXPECT_EQ(gm["recommended"], true);
    EXPECT_EQ(gm["recommendation_reason"],
              "Mundo aberto: Modo de Jogo recomendado para jogos. Mecanismo de Registro em revisão: confira o resultado no "
              "Windows.");

    // Without a profile every row is allowed and no title comes first.
    const Json free = recommend_profile(rows, nullptr, Json::object());
    EXPECT_EQ(free[2]["recommended"], true);
    EXPECT_EQ(free[2]["recommendation_reason"],
              "Este efeito está ativo neste PC. Pode simplificar a interface; desmarque se quiser mantê-lo.");
    // A memory row is recommended here although there is no memory review, since nothing narrows
    // the allowed set. Its reason is the general one for effects, not the memory text.
    EXPECT_EQ(free[9]["recommendation_reason"],
              "Este efeito está ativo neste PC. Pode simplificar a interface; desmarque se quiser mantê-lo.");
}

// Machines the guidance classifies as weak, medium and strong; `ram` and `plugged` vary per case.
Json machine(const char* tier, std::uint64_t ram, Json plugged = true) {
    // Starting from the strong machine means that "forte", or any name not matched below, keeps
    // that hardware. The other two tiers replace the whole object.
    Json ctx = full_context();
    if (std::string(tier) == "fraco") {
        ctx = Json{{"cpu_physical", 2}, {"logical_cpus", 4}, {"cpu", "Intel(R) Celeron(R) N4020 CPU @ 1.10GHz"},
                   {"gpus", Json::array({"Intel(R) UHD Graphics 600"})}};
    } else if (std::string(tier) == "medio") {
        ctx = Json{{"cpu_physical", 6}, {"logical_cpus", 12}, {"cpu", "AMD Ryzen 5 3600 6-Core Processor"},
                   {"gpus", Json::array({"NVIDIA GeForce GTX 1660 SUPER"})}};
    }
    // Set after the tier is chosen, because replacing the object drops both keys. A null power
    // source is stored as null and counts as unknown.
    ctx["ram_bytes"] = ram;
    ctx["plugged"] = std::move(plugged);
    return ctx;
}

TEST(RecommendProfile, TheLoadAndTheMachineShapeTheChoice) {
    Json rows = Json::array();
    // The temporary string supplies the terminated text that adjustment expects. It lives until
    // the end of the statement, and the row holds its own copy by then.
    for (const auto id : VISUAL_ROWS) rows.push_back(adjustment(std::string(id).c_str()));
    for (const auto id : LIGHT_EFFECT_ROWS) rows.push_back(adjustment(std::string(id).c_str()));
    for (const auto id : MEMORY_ROWS) rows.push_back(adjustment(std::string(id).c_str()));
    // These rows come last, after the visual, light effect and memory rows. Since results are
    // collected in row order, changing this sequence would change the expected lists below.
    for (const char* id : {"edge_efficiency", "window_animation", "game_mode", "mouse_trails"}) rows.push_back(adjustment(id));
    // Returns the rows with one ID removed. Taking out "chrome_memory_saver" shows that
    // "chrome_memory_savings" is not marked when the saver row it depends on is absent.
    const auto without = [&](const char* id) {
        Json out = Json::array();
        for (const auto& row : rows) {
            if (row["id"] != id) out.push_back(row);
        }
        return out;
    };
    // Returns a copy with one row's status replaced. For the saver row, "already" still lets
    // "chrome_memory_savings" be marked, while "unavailable" blocks it just as a missing row does.
    const auto with_status = [&](const char* id, const char* status) {
        Json out = rows;
        for (auto& row : out) {
            if (row["id"] == id) row["status"] = status;
        }
        return out;
    };
    // Takes the context by value, so the caller's machine is not changed.
    const auto live_on = [&](Json ctx) {
        ctx["live_active"] = true;
        return ctx;
    };
    // Used both as the rows to watch and as the full expected result on a weak PC, so the names
    // must stay in row order.
    const Json all_visual = Json::array({"desktop_peek", "transparency", "explorer_infotips", "taskbar_animations",
                                         "desktop_icon_shadow", "explorer_folder_tooltips"});
    const Json memory = Json::array({"edge_sleeping_tabs", "edge_sleeping_timeout", "chrome_memory_saver", "chrome_memory_savings"});
    // One run of recommend_profile and the part of its result that matters. Recommended rows
    // outside the watched list are ignored, so a case states only what it is about.
    struct Case {
        const char* what;
        const char* profile;
        Json context;
        Json load;
        Json rows;
        Json watched;
        Json marked;  // the watched ids that end recommended, in row order
    };
    // Neighbouring cases mostly change one input. The tier decides the visual rows for
    // "competitive": none when strong, three when medium, six when weak, minus whatever a profile
    // preserves, so "story" ends with three on a weak PC. The memory rows follow the review: 8 GiB
    // marks all four for "balanced", one byte more marks none, and pressure brings them back at 32
    // GiB. "edge_efficiency" needs the "work" profile, a power source that is exactly false and a
    // memory review together; the cases after its first each break one of these.
    const Case cases[] = {
        {"a strong PC keeps its active light effects", "competitive", machine("forte", 32 * GiB), nullptr, rows,
         Json::array({"client_animation", "selection_fade", "cursor_shadow", "menu_fade", "tooltip_fade", "window_animation",
                      "game_mode"}),
         Json::array({"window_animation", "game_mode"})},
        {"a strong PC leaves its visual rows to the user", "competitive", machine("forte", 32 * GiB), nullptr, rows,
         all_visual, Json::array()},
        {"a weak PC marks the six visual rows, personal options or not", "competitive", machine("fraco", 4 * GiB), nullptr,
         rows, all_visual, all_visual},
        {"a weak PC adds transparency, selection_fade and cursor_shadow", "work", machine("fraco", 4 * GiB), nullptr, rows,
         Json::array({"transparency", "selection_fade", "cursor_shadow", "desktop_peek"}),
         Json::array({"desktop_peek", "transparency", "selection_fade", "cursor_shadow"})},
        {"story preserves three of the visual rows on a weak PC", "story", machine("fraco", 4 * GiB), nullptr, rows,
         all_visual, Json::array({"transparency", "explorer_infotips", "explorer_folder_tooltips"})},
        {"balanced preserves the cursor shadow a weak PC would add", "balanced", machine("fraco", 4 * GiB), nullptr, rows,
         Json::array({"cursor_shadow", "selection_fade"}), Json::array({"selection_fade"})},
        {"a medium PC marks three visual rows", "competitive", machine("medio", 16 * GiB), nullptr, rows, all_visual,
         Json::array({"transparency", "taskbar_animations", "desktop_icon_shadow"})},
        {"8 GiB exactly: the memory rows", "balanced", machine("forte", 8 * GiB), nullptr, rows, memory, memory},
        {"8 GiB and one byte: none", "balanced", machine("forte", 8 * GiB + 1), nullptr, rows, memory, Json::array()},
        {"memory pressure on a large PC", "balanced", machine("forte", 32 * GiB), Json{{"ram_pressure", true}}, rows, memory,
         memory},
        {"work keeps its own list at 8 GiB", "work", machine("forte", 8 * GiB), nullptr, rows, memory, Json::array()},
        {"both keeps its own list at 8 GiB", "both", machine("forte", 8 * GiB), nullptr, rows, memory, Json::array()},
        {"a live with the CPU at 85 % makes the PC weak", "competitive", live_on(machine("forte", 32 * GiB)),
         Json{{"cpu_percent", 85}}, rows, Json::array({"transparency", "explorer_infotips"}),
         Json::array({"transparency", "explorer_infotips"})},
        {"at 84.9 % it stays strong", "competitive", live_on(machine("forte", 32 * GiB)), Json{{"cpu_percent", 84.9}}, rows,
         Json::array({"transparency", "explorer_infotips"}), Json::array()},
        {"edge_efficiency for work on battery with a memory review", "work", machine("forte", 8 * GiB, false), nullptr, rows,
         Json::array({"edge_efficiency"}), Json::array({"edge_efficiency"})},
        {"edge_efficiency not on mains", "work", machine("forte", 8 * GiB, true), nullptr, rows,
         Json::array({"edge_efficiency"}), Json::array()},
        {"edge_efficiency not with the power source unknown", "work", machine("forte", 8 * GiB, nullptr), nullptr, rows,
         Json::array({"edge_efficiency"}), Json::array()},
        {"edge_efficiency not without a memory review", "work", machine("forte", 32 * GiB, false), nullptr, rows,
         Json::array({"edge_efficiency"}), Json::array()},
        {"edge_efficiency only for work", "balanced", machine("forte", 8 * GiB, false), nullptr, rows,
         Json::array({"edge_efficiency"}), Json::array()},
        {"chrome_memory_savings without a saver row", "balanced", machine("forte", 8 * GiB), nullptr,
         without("chrome_memory_saver"), Json::array({"chrome_memory_savings"}), Json::array()},
        {"chrome_memory_savings with an unavailable saver", "balanced", machine("forte", 8 * GiB), nullptr,
         with_status("chrome_memory_saver", "unavailable"), Json::array({"chrome_memory_savings"}), Json::array()},
        {"chrome_memory_savings with a saver already set", "balanced", machine("forte", 8 * GiB), nullptr,
         with_status("chrome_memory_saver", "already"), Json::array({"chrome_memory_savings"}),
         Json::array({"chrome_memory_savings"})},
        {"a personal option on its own is not marked", "competitive", machine("forte", 32 * GiB), nullptr, rows,
         Json::array({"mouse_trails"}), Json::array()},
    };
    for (const auto& c : cases) {
        const Json out = recommend_profile(c.rows, profile_for(c.profile), c.context, c.load);
        Json marked = Json::array();
        for (const auto& row : out) {
            // The watched list works as a filter only, so its own order has no effect. In the case
            // that watches "transparency" first and "desktop_peek" last, "desktop_peek" still
            // comes out first because its row does.
            const bool watched = std::find(c.watched.begin(), c.watched.end(), row["id"]) != c.watched.end();
            if (watched && row["recommended"] == true) marked.push_back(row["id"]);
        }
        EXPECT_EQ(marked, c.marked) << c.what;
    }
}

TEST(RecommendProfile, TheReasonOfEachRule) {
    // Runs a single row through recommend_profile and returns its verdict. A fixed saver row goes
    // in front, so the examined row is at index 1, and the load argument is left at its default.
    const auto reason_of = [](const char* profile, const Json& ctx, Json row) {
        const Json rows = Json::array({adjustment("chrome_memory_saver"), std::move(row)});
        const Json out = recommend_profile(rows, profile ? profile_for(profile) : Json(), ctx);
        // Pairs the flag with the text so that one comparison covers both, and a failure prints
        // them together.
        return Json::array({out[1]["recommended"], out[1]["recommendation_reason"]});
    };
    struct Case {
        const char* what;
        const char* profile;
        Json context;
        Json row;
        Json expected;  // [recommended, reason]
    };
    // The title prefix depends on the rule: most texts for marked rows start with the profile's
    // title, but the memory text has none, and the "edge_efficiency" text already contains
    // "Trabalho" and must not get it twice. That text is also the same whether the row is marked
    // or left. An empty message is treated like a null one, and an "optional" flag changes the
    // reason of an allowed row without unmarking it.
    const Case cases[] = {
        {"not ready, with its message", "competitive", machine("forte", 32 * GiB),
         adjustment("game_mode", "already", Json{{"message", "Já está ativo."}}), Json::array({false, "Já está ativo."})},
        {"not ready, without one", "competitive", machine("forte", 32 * GiB),
         adjustment("game_mode", "unavailable", Json{{"message", ""}}),
         Json::array({false, "Estado indisponível; não será alterado."})},
        {"not allowed", "story", machine("forte", 32 * GiB), adjustment("mouse_trails"),
         Json::array({false, "Pode marcar para aplicar. A seleção inicial deste perfil preserva esta preferência."})},
        {"a personal option", "competitive", machine("forte", 32 * GiB), adjustment("mouse_trails"),
         Json::array({false, "Opção adicional deste perfil. Altera uma preferência pessoal; marque somente se corresponde à "
                             "sua rotina."})},
        {"edge_efficiency marked for work, the title once", "work", machine("forte", 8 * GiB, false),
         adjustment("edge_efficiency"),
         Json::array({true, "Trabalho: opção de economia do navegador. Se usa chamadas, vídeo ou páginas pesadas, mantenha "
                            "desmarcada; na tomada, revise antes de escolher."})},
        {"edge_efficiency left on mains", "work", machine("forte", 8 * GiB, true), adjustment("edge_efficiency"),
         Json::array({false, "Trabalho: opção de economia do navegador. Se usa chamadas, vídeo ou páginas pesadas, mantenha "
                             "desmarcada; na tomada, revise antes de escolher."})},
        {"an active visual row", "competitive", machine("fraco", 4 * GiB), adjustment("desktop_peek"),
         Json::array({true, "Competitivo / FPS: Sugerido para simplificar efeitos ativos neste PC. Confira a mudança visual e "
                            "desmarque se quiser preservá-la."})},
        {"manual-only", "competitive", machine("forte", 32 * GiB), adjustment("game_dvr_policy", "ready", Json{{"manual_only", true}}),
         Json::array({false, "Compatível com este Windows, mas exige escolha específica. Políticas administrativas também "
                             "pedem administrador para aplicar e restaurar."})},
        {"an optional row the profile allows", "competitive", machine("forte", 32 * GiB),
         adjustment("window_animation", "ready", Json{{"optional", true}}),
         Json::array({true, "Competitivo / FPS: Compatível e selecionada para revisão. Desmarque se preferir manter esta "
                            "configuração."})},
        {"game_mode", "competitive", machine("forte", 32 * GiB), adjustment("game_mode"),
         Json::array({true, "Competitivo / FPS: Modo de Jogo compatível e ainda desativado neste Windows."})},
        {"a sleeping tab under a memory review", "balanced", machine("forte", 8 * GiB), adjustment("edge_sleeping_timeout"),
         Json::array({true, "Revisão de memória deste PC: abas inativas compatíveis podem dormir; desmarque se precisar delas "
                            "ativas."})},
        {"any other effect", "competitive", machine("forte", 32 * GiB), adjustment("window_animation"),
         Json::array({true, "Competitivo / FPS: Este efeito está ativo neste PC. Pode simplificar a interface; desmarque se "
                            "quiser mantê-lo."})},
    };
    for (const auto& c : cases) EXPECT_EQ(reason_of(c.profile, c.context, c.row), c.expected) << c.what;
}

TEST(RecommendProfile, ALiveHoldsBackItsRows) {
    // Two rows share the protected ID and differ in status, next to one that a live does not
    // affect.
    const Json rows = Json::array({adjustment("chrome_cast"), adjustment("chrome_cast", "pending"), adjustment("game_mode")});
    const Json out = recommend_profile(rows, nullptr, Json{{"live_active", true}});
    // The protection turns a ready row into an unavailable one, so here the status in the output
    // differs from the input. A pending row keeps its status, and "game_mode" is still
    // recommended.
    EXPECT_EQ(out[0]["status"], "unavailable");
    EXPECT_EQ(out[0]["recommended"], false);
    EXPECT_EQ(out[0]["recommendation_reason"], "Proteção de lives: mantenha este recurso disponível.");
    EXPECT_EQ(out[1]["status"], "pending");
    EXPECT_EQ(out[2]["recommended"], true);
    EXPECT_EQ(recommend_profile(rows, nullptr, Json{{"live_active", 1}})[0]["status"], "ready")
        << "only exactly true means a live runs";
}

TEST(ProfileRows, ScopedProfilesKeepTheirRowsAndTheRecommended) {
    // The third row is already set, so it can't be recommended. If it survives under a profile,
    // that is because the profile's own list holds it.
    const Json rows = Json::array({adjustment("game_mode"), adjustment("mouse_trails"), adjustment("start_sites", "already")});
    // Reduces the result to its IDs in order, so the comparisons check the sequence of the rows as
    // well as which ones remain.
    const auto ids = [](const Json& r) {
        std::vector<std::string> out;
        for (const auto& row : r) out.push_back(row["id"].get<std::string>());
        return out;
    };
    EXPECT_EQ(ids(profile_rows(rows, profile_for("story"), Json::object())),
              (std::vector<std::string>{"game_mode", "start_sites"}));
    // "mouse_trails" stays because it is in this profile's list, even though it is a personal
    // option that is not marked on its own.
    EXPECT_EQ(ids(profile_rows(rows, profile_for("competitive"), Json::object())),
              (std::vector<std::string>{"game_mode", "mouse_trails"}));
    // "gaming" is not narrowed: all three rows remain although its list lacks "mouse_trails", the
    // same result as with no profile at all.
    EXPECT_EQ(ids(profile_rows(rows, profile_for("gaming"), Json::object())).size(), 3u);
    EXPECT_EQ(ids(profile_rows(rows, nullptr, Json::object())).size(), 3u);
}

TEST(ProfileComplete, CoreRows) {
    struct Case {
        const char* what;
        Json rows;
        bool complete;
    };
    // Completion needs at least one core row that is already set and none still ready or pending.
    // Unavailable rows don't block it but can't complete it alone, and an empty list is not
    // complete. Ready rows that are manual-only, experimental, or optional and not recommended
    // fall outside the core; an optional row that is recommended counts, and so does "game_mode"
    // despite its experimental flag.
    const Case cases[] = {
        {"all already", Json::array({adjustment("game_mode", "already"), adjustment("menu_fade", "already")}), true},
        {"already and unavailable",
         Json::array({adjustment("game_mode", "already"), adjustment("menu_fade", "unavailable")}), true},
        {"only unavailable", Json::array({adjustment("game_mode", "unavailable"), adjustment("menu_fade", "unavailable")}),
         false},
        {"one ready", Json::array({adjustment("game_mode", "already"), adjustment("menu_fade", "ready")}), false},
        {"one pending", Json::array({adjustment("game_mode", "already"), adjustment("menu_fade", "pending")}), false},
        {"ready rows outside the core",
         Json::array({adjustment("menu_fade", "already"), adjustment("a", "ready", Json{{"manual_only", true}}),
                      adjustment("b", "ready", Json{{"experimental", true}}),
                      adjustment("c", "ready", Json{{"optional", true}, {"recommended", false}})}),
         true},
        {"an optional recommended row is core",
         Json::array({adjustment("menu_fade", "already"), adjustment("c", "ready", Json{{"optional", true}, {"recommended", true}})}),
         false},
        {"game_mode is core even when experimental",
         Json::array({adjustment("menu_fade", "already"), adjustment("game_mode", "ready", Json{{"experimental", true}})}),
         false},
        {"no rows", Json::array(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(profile_complete(c.rows), c.complete) << c.what;
}

}  // namespace
}  // namespace velqora::services::game_profiles
