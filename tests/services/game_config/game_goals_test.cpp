// What decides a game proposal after the format's own rule: the preference record, the goal plan
// on each kind of hardware, the adjustment (and the one place values are raised), the auxiliary
// neutralising, the low-latency marking, the reduce-texture targets with the pack list held
// against Python's json.dumps, and League of Legends' proposals, labels and descriptions.
#include "velqora/services/game_config/game_goals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_oracle.hpp"
#include "settings_files.hpp"
#include "velqora/services/game_config/competitive_configs.hpp"
#include "velqora/services/game_config/game_graphics_formats.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"
#include "velqora/services/game_config/game_latency.hpp"
#include "velqora/services/game_config/gta_graphics.hpp"
#include "velqora/services/game_config/vram_options.hpp"

namespace velqora::services::game_goals {
namespace {

using settings_files::refusal;

// The switches validate accepts for these files. "goal" is accepted without being listed, and a
// name outside the list, such as raise_fps_limit, makes the whole record invalid.
constexpr std::string_view INI_FLAGS[] = {"limit_fps", "fullscreen", "low_latency", "reduce_vram", "unlimit_fps",
                                          "disable_vsync"};

TEST(GamePreferences, ValidationRefusesWithItsSentences) {
    // Flags must be real booleans: 1, "true" and null are all refused. "preserve" is a goal that a
    // plan can end up with, but it cannot be requested. The last record is refused for its
    // combination, since each of its two entries has a valid form on its own.
    const std::vector<std::pair<Json, const char*>> refused = {
        {Json::array(), "Preferências inválidas. Nenhuma opção foi alterada."},
        {{{"limit_fps", 1}}, "Preferências inválidas. Nenhuma opção foi alterada."},
        {{{"limit_fps", "true"}}, "Preferências inválidas. Nenhuma opção foi alterada."},
        {{{"fullscreen", nullptr}}, "Preferências inválidas. Nenhuma opção foi alterada."},
        {{{"raise_fps_limit", true}}, "Preferências inválidas. Nenhuma opção foi alterada."},
        {{{"goal", nullptr}}, "Escolha desempenho, equilíbrio ou qualidade visual."},
        {{{"goal", "preserve"}}, "Escolha desempenho, equilíbrio ou qualidade visual."},
        {{{"goal", "auto"}, {"reduce_vram", true}}, "Analise qualidade visual e redução de texturas separadamente."},
    };
    for (const auto& [record, sentence] : refused) {
        EXPECT_EQ(refusal([&] { (void)validate(record, INI_FLAGS); }), sentence) << record.dump();
    }
    // A missing record means no preferences and becomes an empty object, in contrast to a null
    // goal inside a record, which is refused.
    EXPECT_EQ(validate(nullptr, INI_FLAGS), Json::object());
    // Shows that reduce_vram may stand beside the quality goal as long as it is false, and that a
    // valid record comes back unchanged.
    const Json ok = {{"goal", "quality"}, {"reduce_vram", false}, {"low_latency", true}};
    EXPECT_EQ(validate(ok, INI_FLAGS), ok);

    // Low latency also switches V-Sync off; nothing else changes.
    EXPECT_EQ(game_latency::preferences(ok), Json({{"goal", "quality"}, {"reduce_vram", false}, {"low_latency", true},
                                                   {"disable_vsync", true}}));
    // Switching low latency off must not add a disable_vsync entry, not even a false one.
    EXPECT_EQ(game_latency::preferences({{"low_latency", false}}), Json({{"low_latency", false}}));
}

// Describes a fully classified PC with one graphics card unless told otherwise. gpu_ambiguous is
// fixed at false even when a test passes two cards, so a plan that reports ambiguity must have
// worked it out from the names.
Json hardware(const char* tier, Json missing = Json::array(), Json gpus = Json::array({"NVIDIA GeForce RTX 4070"})) {
    return {{"tier", tier}, {"classified", true}, {"missing", missing}, {"gpu_ambiguous", false}, {"gpus", gpus}};
}

TEST(GamePlan, ResolvedFromTheTierRecord) {
    const Json strong = hardware("forte");
    const Json no_ram = hardware("medio", Json::array({"ram"}));
    const Json two_gpus = hardware("forte", Json::array(), Json::array({"Intel UHD Graphics 770", "NVIDIA GeForce RTX 4070"}));
    // The two names differ only in letter case and must count as one card, otherwise raising
    // quality would be blocked.
    const Json same_gpu_twice = hardware("forte", Json::array(), Json::array({"NVIDIA GeForce RTX 4070", "nvidia geforce rtx 4070"}));
    struct Case {
        const char* name;
        const char* game;
        Json hardware;
        const char* requested;
        const char* goal;
        const char* tier;
        bool raise;
        const char* message_start;
    };
    // The goal and the proposal tier move separately. Balanced on a strong PC proposes as medio,
    // but on a weak one it stays fraco, so it never goes above the hardware. Raising needs quality
    // requested outright, tier forte and a single card: auto on the same PC reaches quality
    // without it. With incomplete data the goal falls to preserve, except when performance is
    // explicitly chosen for Minecraft.
    const std::vector<Case> cases = {
        {"auto, strong, competitive", "cs2", strong, "auto", "performance", "fraco", false, "Prioriza reduzir efeitos"},
        {"auto, strong, not competitive", "sims4", strong, "auto", "quality", "forte", false, "Qualidade preservada: aumentos"},
        {"auto, weak", "sims4", hardware("fraco"), "auto", "performance", "fraco", false, "Prioriza reduzir efeitos"},
        {"auto, medium", "cs2", hardware("medio"), "auto", "balanced", "medio", false, "Equilibra detalhes"},
        {"balanced, strong", "gta", strong, "balanced", "balanced", "medio", false, "Equilibra detalhes"},
        {"balanced, weak", "gta", hardware("fraco"), "balanced", "balanced", "fraco", false, "Equilibra detalhes"},
        {"quality, strong", "gta", strong, "quality", "quality", "forte", true, "Qualidade visual: propõe"},
        {"quality, medium", "gta", hardware("medio"), "quality", "quality", "medio", false, "Qualidade preservada: aumentos"},
        {"quality, two GPUs", "gta", two_gpus, "quality", "quality", "forte", false, "Mais de uma GPU identificada"},
        {"one GPU named twice", "gta", same_gpu_twice, "quality", "quality", "forte", true, "Qualidade visual: propõe"},
        {"missing RAM", "gta", no_ram, "performance", "preserve", "medio", false, "Diagnóstico incompleto: apenas"},
        {"missing RAM, Minecraft performance", "minecraft", no_ram, "performance", "performance", "fraco", false,
         "Desempenho escolhido por você"},
        {"missing RAM, Minecraft auto", "minecraft", no_ram, "auto", "preserve", "medio", false, "Diagnóstico incompleto: apenas"},
        {"not classified", "cs2", {{"tier", "forte"}, {"classified", false}}, "quality", "preserve", "forte", false,
         "Diagnóstico incompleto: apenas"},
    };
    for (const auto& c : cases) {
        // resolve is handed a record without missing or gpus in the last case, so it has to cope
        // with absent members.
        const Json plan = resolve(c.game, c.hardware, c.requested);
        EXPECT_EQ(plan.at("requested"), c.requested) << c.name;
        EXPECT_EQ(plan.at("goal"), c.goal) << c.name;
        EXPECT_EQ(plan.at("proposal_tier"), c.tier) << c.name;
        EXPECT_EQ(plan.at("raise_quality"), c.raise) << c.name;
        EXPECT_TRUE(plan.at("message").get<std::string>().starts_with(c.message_start)) << c.name << ": " << plan.at("message");
    }
    // The title follows the goal that was reached, not the one requested: quality was asked for
    // here, but the missing RAM turned it into preserve.
    EXPECT_EQ(resolve("gta", no_ram, "quality").at("title"), "Preferências preservadas");
    EXPECT_EQ(resolve("gta", strong, "auto").at("title"), "Qualidade visual");
    EXPECT_EQ(resolve("gta", two_gpus, "auto").at("gpu_ambiguous"), true);
    EXPECT_EQ(resolve("gta", no_ram, "auto").at("complete"), false);
    // Without a requested goal there is no plan at all, and the null result is what adjust and
    // auxiliary take as leave everything unchanged.
    EXPECT_TRUE(resolve("gta", strong, nullptr).is_null());
    EXPECT_EQ(resolve("minecraft", no_ram, "performance").at("message"),
              "Desempenho escolhido por você: proposta de redução visual nos campos reconhecidos do Minecraft. "
              "Diagnóstico incompleto; isso não classifica a potência do PC. Revise antes de autorizar.");
}

TEST(GamePlan, AdjustsTargets) {
    const Json strong = hardware("forte");
    const Json no_ram = hardware("medio", Json::array({"ram"}));
    // The current values, against the proposals below. FrameRateLimit is the personal key here,
    // and two of the others concern resolution, so each rule of adjust has a key to act on.
    const Json ini_values = {{"sg.ResolutionQuality", "100"}, {"sg.ShadowQuality", "3"}, {"FrameRateLimit", "0"},
                             {"bUseDynamicResolution", "True"}};
    const Json ini_targets = {{"sg.ResolutionQuality", "75"}, {"sg.ShadowQuality", "0"}, {"FrameRateLimit", "144"},
                              {"bUseDynamicResolution", "False"}};
    // Resolution is never proposed, whatever the goal; missing RAM keeps only the personal keys.
    EXPECT_EQ(adjust("dbd", ini_values, ini_targets, resolve("dbd", strong, "performance")),
              Json({{"sg.ShadowQuality", "0"}, {"FrameRateLimit", "144"}}));
    EXPECT_EQ(adjust("dbd", ini_values, ini_targets, resolve("dbd", no_ram, "performance")), Json({{"FrameRateLimit", "144"}}));
    // With a null plan even the resolution targets pass through, so the rule against proposing
    // resolution applies only once a goal is in force.
    EXPECT_EQ(adjust("dbd", ini_values, ini_targets, nullptr), ini_targets);

    // "auto" on a strong PC for The Sims 4: quality without raising, only personal targets change.
    const Json sims_values = {{"simquality", "4"}, {"verticalsync", "1"}, {"frameratelimit", "500"}};
    const Json sims_targets = {{"simquality", "3"}, {"verticalsync", "0"}, {"frameratelimit", "240"}};
    // A quality key is not removed from the targets but set back to its current value: simquality
    // was to fall from 4 to 3 and comes out as 4. V-Sync and the frame limit keep their proposed
    // values.
    EXPECT_EQ(adjust("sims4", sims_values, sims_targets, resolve("sims4", strong, "auto")),
              Json({{"simquality", "4"}, {"verticalsync", "0"}, {"frameratelimit", "240"}}));

    // Raising for GTA V: ShadowQuality 1 to 2, PostFX 3 stays, TextureQuality never raised.
    const Json gta_values = {{"ShadowQuality", "1"}, {"PostFX", "3"}, {"TextureQuality", "0"}, {"WaterQuality", "7"}};
    const Json gta_targets = {{"ShadowQuality", "1"}, {"PostFX", "2"}, {"TextureQuality", "0"}};
    // The reduction is undone before or besides any raise: PostFX was to fall from 3 to 2 and
    // returns to 3. WaterQuality has the value 7 and no target, and it gains no entry.
    EXPECT_EQ(adjust("gta", gta_values, gta_targets, resolve("gta", strong, "quality")),
              Json({{"ShadowQuality", "2"}, {"PostFX", "3"}, {"TextureQuality", "0"}}));

    struct Raise {
        const char* game;
        Json values;
        Json expected;
    };
    // The targets passed in are empty, so every entry in a result comes from raising alone. A
    // value already high enough is listed unchanged, such as MaxAnisotropy 16, while 2 becomes 8.
    // Minecraft's booleans must be lowercase, so entityShadows "FALSE" gets no entry, but Rocket
    // League accepts "FALSE" and writes "True". Levels outside the range, such as
    // sg.EffectsQuality 5, are left out, and Palworld and Bedrock gain nothing.
    const std::vector<Raise> raises = {
        {"minecraft",
         {{"graphicsMode", "0"}, {"mipmapLevels", "2"}, {"ao", "false"}, {"entityShadows", "FALSE"}, {"renderDistance", "4"}},
         {{"graphicsMode", "1"}, {"mipmapLevels", "4"}, {"ao", "true"}}},
        {"rocket", {{"DynamicShadows", "false"}, {"MaxAnisotropy", "2"}, {"Bloom", "False"}},
         {{"DynamicShadows", "True"}, {"MaxAnisotropy", "8"}}},
        {"rocket", {{"MaxAnisotropy", "16"}, {"AmbientOcclusion", "FALSE"}}, {{"AmbientOcclusion", "True"}, {"MaxAnisotropy", "16"}}},
        {"lol", {{"ShadowQuality", "1"}, {"CharacterQuality", "4"}, {"HideEyeCandy", "1"}},
         {{"CharacterQuality", "4"}, {"ShadowQuality", "3"}}},
        {"valorant", {{"sg.ShadowQuality", "0"}, {"sg.TextureQuality", "0"}, {"sg.EffectsQuality", "5"}}, {{"sg.ShadowQuality", "2"}}},
        {"palworld", {{"sg.ShadowQuality", "0"}}, Json::object()},
        {"cs2",
         {{"setting.r_ssao", "0"}, {"setting.shaderquality", "0"}, {"setting.msaa_samples", "0"}, {"setting.mat_vsync", "1"},
          {"setting.videocfg_shadow_quality", "3"}},
         {{"setting.shaderquality", "1"}, {"setting.r_ssao", "0"}, {"setting.videocfg_shadow_quality", "3"}}},
        {"warzone", {{"AmbientOcclusion", "Off"}, {"TextureQuality", "Low"}}, {{"AmbientOcclusion", "Static"}}},
        {"bedrock", {{"gfx_toggleclouds", "0"}}, Json::object()},
    };
    for (const auto& r : raises) {
        // Strong hardware with an explicit quality goal is the one combination that permits
        // raising, so no case here is empty merely because of its plan.
        EXPECT_EQ(adjust(r.game, r.values, Json::object(), resolve(r.game, strong, "quality")), r.expected) << r.game;
    }
}

TEST(GamePlan, AuxiliaryProposalsNeutralised) {
    // A proposal that would turn a from 1 to 0. The id has to become null when neutralised, so the
    // result no longer carries the token of a proposal with changes in it.
    const Json data = {{"id", "token"},
                       {"rows", Json::array({{{"id", "a"}}})},
                       {"checked", Json::array({{{"id", "a"}, {"before", "1"}, {"after", "0"}, {"changed", true}, {"recommended", true}}})},
                       {"message", "original"}};
    const Json strong = hardware("forte");
    // Neither a missing plan nor the performance goal touches the proposal. The whole record is
    // compared, token and message included.
    EXPECT_EQ(auxiliary(data, nullptr), data);
    EXPECT_EQ(auxiliary(data, resolve("minecraft", strong, "performance")), data);
    for (const char* goal : {"quality", "auto"}) {
        // The auto round uses sims4 because a competitive game would resolve to performance on
        // this hardware, and the proposal would then be kept.
        const Json out = auxiliary(data, resolve(goal == std::string("auto") ? "sims4" : "minecraft", strong, goal));
        EXPECT_TRUE(out.at("id").is_null());
        EXPECT_EQ(out.at("rows"), Json::array());
        // The checked entry stays visible, but its after value is set back to before and both
        // flags turn false, so 1 to 0 becomes 1 to 1.
        EXPECT_EQ(out.at("checked"),
                  Json::array({{{"id", "a"}, {"before", "1"}, {"after", "1"}, {"changed", false}, {"recommended", false}}}));
        EXPECT_EQ(out.at("message"),
                  "Opções do mod preservadas pelo objetivo visual. Analise Desempenho ou Equilíbrio para revisar reduções.");
    }
    // Here the goal ends as preserve because of the missing RAM, and that goal neutralises the
    // proposal just as quality does.
    EXPECT_EQ(auxiliary(data, resolve("minecraft", hardware("medio", Json::array({"ram"})), "quality")).at("rows"), Json::array());
}

TEST(GameLatency, AnnotatesTheVSyncRows) {
    // Derives rows from checked by keeping the changed entries, so the two lists cannot disagree.
    // The message ends in a space because annotate appends its own sentence directly after it.
    const auto result = [](Json checked) {
        Json rows = Json::array();
        for (const auto& row : checked) {
            if (row.at("changed") == true) rows.push_back(row);
        }
        return Json{{"checked", checked}, {"rows", rows}, {"message", "3 alterações propostas. "}};
    };
    // The three inputs lead to the three statuses: a V-Sync row that changes, one that is already
    // off, and a file with no V-Sync row at all.
    const Json proposed = result(Json::array({{{"id", "bUseVSync"}, {"changed", true}}, {{"id", "sg.ShadowQuality"}, {"changed", true}}}));
    const Json already_off = result(Json::array({{{"id", "setting.mat_vsync"}, {"changed", false}}}));
    const Json without = result(Json::array({{{"id", "sg.ShadowQuality"}, {"changed", true}}}));

    EXPECT_EQ(game_latency::annotate(proposed, nullptr), proposed);
    // Only the boolean true switches the marking on. The text "true" leaves the result untouched,
    // as null does.
    EXPECT_EQ(game_latency::annotate(proposed, "true"), proposed);

    const Json a = game_latency::annotate(proposed, true);
    // selected lists only the V-Sync key although two rows change, and measured is false because
    // nothing here has timed the effect.
    EXPECT_EQ(a.at("latency_plan"),
              Json({{"status", "proposed"},
                    {"selected", Json::array({"bUseVSync"})},
                    {"message", "Resposta rápida: V-Sync será desligado se mantiver a opção marcada e autorizar. Pode causar "
                                "cortes na imagem."},
                    {"measured", false}}));
    // checked and rows hold separate copies of each entry, so the mark has to be set in both.
    // Index 0 is the V-Sync row, and index 1 is the shadow row, which must stay unmarked.
    for (const char* list : {"checked", "rows"}) {
        EXPECT_EQ(a.at(list)[0].at("latency_selected"), true) << list;
        EXPECT_EQ(a.at(list)[0].at("recommended"), true) << list;
        EXPECT_EQ(a.at(list)[0].at("recommendation_reason"),
                  "Resposta rápida escolhida: retirar V-Sync. Pode causar cortes na imagem; compare no jogo.");
        EXPECT_FALSE(a.at(list)[1].contains("latency_selected")) << list;
    }
    EXPECT_EQ(a.at("message"), "3 alterações propostas. Resposta rápida: V-Sync será desligado se mantiver a opção marcada e "
                               "autorizar. Pode causar cortes na imagem.");

    const Json b = game_latency::annotate(already_off, true);
    EXPECT_EQ(b.at("latency_plan").at("status"), "unchanged");
    // With V-Sync already off there is nothing to recommend, so the entries themselves must not
    // gain any latency fields and only the plan is added.
    EXPECT_EQ(b.at("checked"), already_off.at("checked"));
    const Json c = game_latency::annotate(without, true);
    // A file without a recognised V-Sync key gets an explanation instead of a new key, and
    // selected is an empty list, not null.
    EXPECT_EQ(c.at("latency_plan").at("status"), "unavailable");
    EXPECT_EQ(c.at("latency_plan").at("selected"), Json::array());
    EXPECT_EQ(c.at("latency_plan").at("message"),
              "Resposta rápida indisponível neste arquivo: nenhum controle de V-Sync reconhecido. Nenhuma chave será criada.");
}

TEST(GameVram, ReduceTextureTargets) {
    // ini_targets takes the check on values as a callable, and this one applies the same rule as
    // the INI adapter. The order of game, value and key has to match.
    const auto allowed = [](std::string_view game, const Json& value, std::string_view key) {
        return game_ini_options::allowed(game, value, key);
    };
    // The reduction goes to the lowest step the format offers, which for Warzone is a word and for
    // the others below is "0".
    EXPECT_EQ(vram_options::ini_targets("warzone", {{"TextureQuality", "Low"}}, allowed), Json({{"TextureQuality", "Very Low"}}));
    EXPECT_EQ(vram_options::ini_targets("cs2", {{"setting.videocfg_texture_detail", "2"}}, allowed), Json::object());
    EXPECT_EQ(vram_options::ini_targets("overwatch", {{"AADetail", "2"}}, allowed), Json::object());
    // A current value that the format does not allow yields no target, although the key is the
    // right one: it is left alone and not replaced by a guess.
    EXPECT_EQ(vram_options::ini_targets("gta", {{"TextureQuality", "9"}}, allowed), Json::object());
    EXPECT_EQ(vram_options::ini_targets("dbd", {{"sg.TextureQuality", "3"}}, allowed), Json({{"sg.TextureQuality", "0"}}));
    EXPECT_EQ(vram_options::ini_targets("sims4", {{"uncompressedtextures", "1"}}, allowed), Json({{"uncompressedtextures", "0"}}));

    // Only entries that start with "file/" are removed, so the built-in vanilla pack remains. The
    // list is stored as text, which is why the target is a string and not an array.
    const auto packs = vram_options::minecraft_targets({{"mipmapLevels", "4"}, {"resourcePacks", "[\"vanilla\",\"file/Faithful.zip\"]"}});
    EXPECT_EQ(packs.targets, Json({{"mipmapLevels", "0"}, {"resourcePacks", "[\"vanilla\"]"}}));
    EXPECT_TRUE(packs.skipped.empty());
    // Both entries drop out for different reasons: 5 is not an accepted mipmap level, and a list
    // without file packs would be written back unchanged.
    EXPECT_EQ(vram_options::minecraft_targets({{"mipmapLevels", "5"}, {"resourcePacks", "[\"vanilla\"]"}}).targets, Json::object());

    std::string many = "[";
    // Builds 129 short names, which makes the list itself valid JSON and leaves the number of
    // entries as the only ground for refusal.
    for (int i = 0; i < 129; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
    many += "]";
    // Each text breaks one condition: too many packs, an empty name, an entry that is not text, an
    // object in place of a list, a missing closing bracket, and a name of 257 characters, 5 for
    // "file/" and 252 more.
    for (const std::string& bad : {many, std::string("[\"\"]"), std::string("[1]"), std::string("{\"a\":1}"), std::string("[\"a\""),
                                   "[\"file/" + std::string(252, 'x') + "\"]"}) {
        const auto t = vram_options::minecraft_targets({{"resourcePacks", bad}});
        EXPECT_EQ(t.targets, Json::object()) << bad.substr(0, 20);
        // An unreadable pack list is no error for the whole proposal. It is reported as skipped
        // and kept, so the player's packs are never cut down from a misread list.
        EXPECT_EQ(t.skipped, std::vector<std::string>{"Pacotes de recursos: formato não reconhecido; preservados"});
    }
}

TEST(GameVram, CompactPackListMatchesPython) {
    // Picks the characters on which JSON writers differ: an escaped quote, a backslash, a tab,
    // accented letters and U+2028. The input also has blanks after its commas, which must vanish
    // from the compact output. Dropping the two file packs leaves four entries.
    const std::string list = "[\"vanilla\", \"file/Água.zip\", \"Pack \\\"Ç\\\" \\\\ \\t\", \"fabric\", \"file/x\", \"\\u2028é\"]";
    const auto t = vram_options::minecraft_targets({{"resourcePacks", list}});
    // ensure_ascii=False keeps accented letters and U+2028 as they are instead of turning them
    // into escapes, and the separators remove the blanks. The comparison is therefore byte for
    // byte with what the target has to contain.
    const auto theirs = oracle::run_python(R"(import sys, json
packs = json.loads(open(sys.argv[1], encoding='utf-8').read())
kept = [p for p in packs if not p.startswith('file/')]
open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(kept, separators=(',', ':'), ensure_ascii=False))
)",
                                           list);
    // Stops the test when Python gave no answer, because the next line dereferences it.
    ASSERT_TRUE(theirs);
    EXPECT_EQ(t.targets.at("resourcePacks"), *theirs);
}

TEST(LeagueOfLegends, ProposalsLabelsAndDescriptions) {
    namespace cc = competitive_configs;
    // Mixes values to lower, a value already at its lowest, switches that run in opposite
    // directions, and CharacterQuality 7, which is outside its range.
    const Json values = {{"HideEyeCandy", "0"}, {"ShadowQuality", "4"}, {"EffectsQuality", "0"}, {"EnableFXAA", "1"},
                         {"EnableParticleOptimizations", "0"}, {"WaitForVerticalSync", "1"}, {"WindowMode", "2"},
                         {"CharacterQuality", "7"}};
    const auto weak = cc::targets("lol", values, "fraco", Json::object());
    // Lighter does not always mean a smaller number: HideEyeCandy and EnableParticleOptimizations
    // go from 0 to 1, while ShadowQuality falls from 4 to 0. EffectsQuality is listed although 0
    // stays 0. V-Sync and the window mode are absent because no preference asked for them.
    EXPECT_EQ(weak.targets, Json({{"HideEyeCandy", "1"}, {"ShadowQuality", "0"}, {"EffectsQuality", "0"}, {"EnableFXAA", "0"},
                                  {"EnableParticleOptimizations", "1"}}));
    // The unusable value is reported under its display label, not its key, and gets no target.
    EXPECT_EQ(weak.skipped, std::vector<std::string>{"Qualidade dos personagens"});
    // The middle tier reduces less: shadows stop at 1 and HideEyeCandy is not proposed. The two
    // preferences add their own keys independently of the tier, turning V-Sync from 1 to 0 and the
    // window mode from 2 to 0.
    const auto medium = cc::targets("lol", values, "medio", {{"disable_vsync", true}, {"fullscreen", true}});
    EXPECT_FALSE(medium.targets.contains("HideEyeCandy"));
    EXPECT_EQ(medium.targets.at("ShadowQuality"), "1");
    EXPECT_EQ(medium.targets.at("WaitForVerticalSync"), "0");
    EXPECT_EQ(medium.targets.at("WindowMode"), "0");
    // A game that targets does not handle raises InternalError, so a wrong call cannot pass for a
    // file with nothing to change.
    EXPECT_THROW((void)cc::targets("rainbow6", {{"FPSLimit", "60"}}, "fraco", Json::object()), InternalError);

    // The same value reads differently by key: 0 is full screen for WindowMode, off for
    // HideEyeCandy and the lowest level for ShadowQuality. A value without a label, such as 9,
    // comes back as it was.
    const std::vector<std::tuple<const char*, const char*, const char*>> labels = {
        {"WindowMode", "0", "tela cheia"}, {"WindowMode", "2", "em janela"}, {"ShowGodray", "1", "ativado"},
        {"HideEyeCandy", "0", "desativado"}, {"ShadowQuality", "0", "muito baixa / desligada"}, {"ShadowQuality", "2", "média"},
        {"ShadowQuality", "4", "muito alta"}, {"ShadowQuality", "9", "9"},
    };
    for (const auto& [key, value, label] : labels) EXPECT_EQ(cc::label("lol", key, value), label) << key << value;
    // Only the openings are compared, since they tell the kinds of proposal apart: an explicit
    // choice, a key marked experimental, the low-latency choice and a reduction by diagnosis. The
    // rest of each text can change freely.
    EXPECT_TRUE(cc::description("lol", "WindowMode").starts_with("Escolha explícita de tela cheia"));
    EXPECT_TRUE(cc::description("lol", "ShowGodray").starts_with("Experimental: opção gráfica observada em game.cfg."));
    EXPECT_TRUE(cc::description("lol", "WaitForVerticalSync").starts_with("Escolha de resposta rápida"));
    EXPECT_TRUE(cc::description("lol", "ShadowQuality").starts_with("Proposta experimental por diagnóstico"));
}

}  // namespace
}  // namespace velqora::services::game_goals
