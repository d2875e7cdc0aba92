// The INI catalogue's rules: the targets on each tier and budget, the folder shapes with their
// sentences, the preferences, the blocking processes, the value labels and the row descriptions.
#include "velqora/services/game_config/game_ini_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/game_config/competitive_configs.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"

namespace velqora::services::game_ini_rules {
namespace {

// 2 to the power of 30, so that the budgets below can be written as 2, 3 and 8 GiB while
// ini_targets receives bytes.
constexpr std::uint64_t GIB = 1073741824ull;

// Returns the sentence of an AdjustmentError, or an empty string when the call goes through. Other
// exceptions are not caught, so a programming error fails the test and does not pass for a
// refusal.
std::string refusal_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return {};
}

// One call of ini_targets and its result. The two tiers are separate because they can differ: in
// the shadow rows the hardware tier is set against the proposal tier to show which one is
// followed.
struct TargetCase {
    const char* name;
    const char* id;
    Json values;
    const char* hardware_tier;
    const char* proposal_tier;
    // In bytes. An empty budget means that it is not known, which is not the same as a small one:
    // textures then stay as they are.
    std::optional<std::uint64_t> budget;
    Json preferences;
    Json expected;  // key → target; a key absent here has no target
};

// Each row starts from the values of a file and gives the targets for them. A value that is
// already low enough comes back unchanged as its own target, while a key that needs a choice the
// user has not made is absent.
TEST(IniTargets, FollowTheTiersTheBudgetAndThePreferences) {
    const Json limit = {{"limit_fps", true}};
    const Json none = Json::object();
    // The frame cap is 120 on medio and 240 on forte; "0" means no limit and so counts as above
    // the cap, while "90" stays. Textures at 3 drop to 1 with 3 GiB and to 0 with 2 GiB. Shadows
    // at 3 become 0, 1 or 2 as the proposal tier goes from fraco to forte. Lifting the limit in
    // the Riot rows turns the limiter switches off and gives the number 60 no target; setting one
    // turns on the Always switch and leaves the menu switch without a target.
    const std::vector<TargetCase> cases = {
        {"no limit becomes the cap", "dbd", {{"FrameRateLimit", "0"}}, "medio", "medio", {}, limit, {{"FrameRateLimit", "120"}}},
        {"a lower limit stays", "dbd", {{"FrameRateLimit", "90"}}, "medio", "medio", {}, limit, {{"FrameRateLimit", "90"}}},
        {"a fraction above is capped", "dbd", {{"FrameRateLimit", "144.5"}}, "medio", "medio", {}, limit,
         {{"FrameRateLimit", "120"}}},
        {"no frame-rate choice, no target", "dbd", {{"FrameRateLimit", "144"}}, "medio", "medio", {}, none, Json::object()},
        {"unlimit on fortnite", "fortnite", {{"FrameRateLimit", "60"}, {"bUseVSync", "True"}}, "fraco", "fraco", {},
         {{"unlimit_fps", true}}, {{"FrameRateLimit", "0"}, {"bUseVSync", "False"}}},
        {"default resolution never changes", "dbd", {{"sg.ResolutionQuality", "0"}}, "fraco", "fraco", {}, none,
         {{"sg.ResolutionQuality", "0"}}},
        {"resolution capped on fraco", "dbd", {{"sg.ResolutionQuality", "100"}}, "fraco", "fraco", {}, none,
         {{"sg.ResolutionQuality", "75"}}},
        {"a smaller fraction keeps its digits", "dbd", {{"sg.ResolutionQuality", "80.5"}}, "medio", "medio", {}, none,
         {{"sg.ResolutionQuality", "80.5"}}},
        {"textures without a budget stay", "dbd", {{"sg.TextureQuality", "3"}}, "forte", "forte", {}, none,
         {{"sg.TextureQuality", "3"}}},
        {"textures with 8 GiB stay", "dbd", {{"sg.TextureQuality", "3"}}, "forte", "forte", 8 * GIB, none,
         {{"sg.TextureQuality", "3"}}},
        {"textures with 2 GiB", "dbd", {{"sg.TextureQuality", "3"}}, "forte", "forte", 2 * GIB, none,
         {{"sg.TextureQuality", "0"}}},
        {"textures with 3 GiB", "dbd", {{"sg.TextureQuality", "3"}}, "forte", "forte", 3 * GIB, none,
         {{"sg.TextureQuality", "1"}}},
        {"shadows on fraco", "dbd", {{"sg.ShadowQuality", "3"}}, "forte", "fraco", {}, none, {{"sg.ShadowQuality", "0"}}},
        {"shadows on medio", "dbd", {{"sg.ShadowQuality", "3"}}, "fraco", "medio", {}, none, {{"sg.ShadowQuality", "1"}}},
        {"shadows on forte: the proposal tier decides", "dbd", {{"sg.ShadowQuality", "3"}}, "fraco", "forte", {}, none,
         {{"sg.ShadowQuality", "2"}}},
        {"rocket switches go off, full screen only when asked", "rocket",
         {{"MotionBlur", "True"}, {"Bloom", "true"}, {"Fullscreen", "False"}, {"UseVSync", "True"}}, "forte", "forte", {},
         none, {{"MotionBlur", "False"}, {"Bloom", "False"}}},
        {"rocket full screen when asked", "rocket", {{"Fullscreen", "False"}}, "forte", "forte", {}, {{"fullscreen", true}},
         {{"Fullscreen", "True"}}},
        {"low latency turns V-Sync off", "rocket", {{"UseVSync", "True"}}, "forte", "forte", {}, {{"disable_vsync", true}},
         {{"UseVSync", "False"}}},
        {"anisotropy and samples", "rocket", {{"MaxAnisotropy", "16"}, {"MaxMultiSamples", "4"}}, "medio", "medio", {},
         none, {{"MaxAnisotropy", "4"}, {"MaxMultiSamples", "1"}}},
        {"lower anisotropy stays", "rocket", {{"MaxAnisotropy", "2"}}, "forte", "forte", {}, none, {{"MaxAnisotropy", "2"}}},
        {"session switches", "pubg",
         {{"bUseDynamicResolution", "False"}, {"bUseHDRDisplayOutput", "True"}, {"FullscreenMode", "2"},
          {"bMotionBlur", "True"}},
         "forte", "forte", {}, {{"fullscreen", true}},
         {{"bUseDynamicResolution", "True"}, {"bUseHDRDisplayOutput", "False"}, {"FullscreenMode", "0"},
          {"bMotionBlur", "False"}}},
        {"riot limiters with a limit", "valorant",
         {{"EAresBoolSettingName::LimitFramerateAlways", "False"}, {"EAresBoolSettingName::LimitFramerateInMenu", "True"},
          {"EAresFloatSettingName::MaxFramerateAlways", "0"}},
         "forte", "forte", {}, limit,
         {{"EAresBoolSettingName::LimitFramerateAlways", "True"}, {"EAresFloatSettingName::MaxFramerateAlways", "240"}}},
        {"riot limiters lifted", "valorant",
         {{"EAresBoolSettingName::LimitFramerateAlways", "True"}, {"EAresBoolSettingName::LimitFramerateOnBattery", "True"},
          {"EAresFloatSettingName::MaxFramerateAlways", "60"}},
         "forte", "forte", {}, {{"unlimit_fps", true}},
         {{"EAresBoolSettingName::LimitFramerateAlways", "False"}, {"EAresBoolSettingName::LimitFramerateOnBattery", "False"}}},
        {"riot limiters untouched without a choice", "valorant", {{"EAresBoolSettingName::LimitFramerateAlways", "True"}},
         "forte", "forte", {}, none, Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The preferences go through validate_preferences first, so a row with a combination that
        // is refused would fail here and not test a state that cannot occur.
        const auto out = ini_targets(c.id, c.values, c.hardware_tier, c.proposal_tier, c.budget, validate_preferences(c.preferences));
        EXPECT_EQ(out.targets, c.expected);
        // The values in these rows are ones that their keys allow. Those that are not have their
        // own test below.
        EXPECT_TRUE(out.skipped.empty());
    }
}

// A value that cannot be understood is left out of the targets and reported by its title, and it
// does not keep the other keys from getting theirs.
TEST(IniTargets, KeysInFileOrderAndSkippedValuesByTitle) {
    // "9" is above the quality steps and "abc" is no number, so both are skipped. Only the
    // effects, at a valid 4, are left to be lowered to 1 on medio.
    const Json values = {{"sg.ShadowQuality", "9"}, {"sg.EffectsQuality", "4"}, {"FrameRateLimit", "abc"}};
    const auto out = ini_targets("dbd", values, "medio", "medio", {}, Json::object());
    EXPECT_EQ(out.targets, Json({{"sg.EffectsQuality", "1"}}));
    // The order is that of the values, shadows before the frame limit, and not alphabetical by key
    // or by title.
    EXPECT_EQ(out.skipped, (std::vector<std::string>{"Qualidade das sombras", "Teto de FPS"}));
}

// validate_preferences returns the preferences to use, which can hold more than was passed in, so
// callers should go on with its result and not with their own input.
TEST(Preferences, AreCheckedAndLowLatencyImpliesNoVSync) {
    // No preferences at all is a valid input and becomes an empty object, so later code can look
    // keys up without a test for null.
    EXPECT_EQ(validate_preferences(nullptr), Json::object());
    // disable_vsync is added to the result. The rules for targets can then look at that one key,
    // however V-Sync came to be unwanted.
    EXPECT_EQ(validate_preferences({{"low_latency", true}}), Json({{"low_latency", true}, {"disable_vsync", true}}));
    EXPECT_EQ(validate_preferences({{"goal", "quality"}}), Json({{"goal", "quality"}}));
    // Switches have to be real booleans: 1 in place of true is refused with the general sentence,
    // like an unknown key or a value that is no object. The goal "auto" gets the sentence about
    // textures, not the one about unknown goals, because its combination with reduce_vram is what
    // is refused.
    const std::vector<std::pair<Json, std::string>> refused = {
        {{{"limit_fps", true}, {"unlimit_fps", true}}, "Escolha definir ou retirar o limite de FPS, não ambos."},
        {{{"limit_fps", 1}}, "Preferências inválidas. Nenhuma opção foi alterada."},
        {{{"pixelated", true}}, "Preferências inválidas. Nenhuma opção foi alterada."},
        {Json::array(), "Preferências inválidas. Nenhuma opção foi alterada."},
        {{{"goal", "ultra"}}, "Escolha desempenho, equilíbrio ou qualidade visual."},
        {{{"goal", "auto"}, {"reduce_vram", true}}, "Analise qualidade visual e redução de texturas separadamente."},
    };
    for (const auto& [preferences, sentence] : refused) {
        SCOPED_TRACE(preferences.dump());
        EXPECT_EQ(refusal_of([&] { validate_preferences(preferences); }), sentence);
    }
}

// A folder chain for check_folders, which works on names alone, so no such folders have to exist
// on the machine that runs the test.
struct FolderCase {
    const char* id;
    std::vector<std::string> parents;  // nearest first
    bool fits;
};

TEST(FolderRules, AcceptTheShapesOfEachGameCaseFolded) {
    // Reading outwards from the file, the first dbd row is
    // Local/DeadByDaylight/Saved/Config/WindowsClient; folders beyond the known shape, such as
    // Local, do not matter, but a missing one does. Valorant and rainbow6 take one optional folder
    // for the account or profile, and not two. A Roblox version needs more than "abc" after the
    // dash and takes no underscore, though "abc_def1" is as long as the accepted "ABCdef12". The
    // account folder of cs2 must be digits, so "12a456" fails.
    const std::vector<FolderCase> cases = {
        {"dbd", {"WindowsClient", "Config", "Saved", "DeadByDaylight", "Local"}, true},
        {"dbd", {"Windows", "Config", "Saved", "TslGame"}, false},
        {"dbd", {"Config", "Saved", "DeadByDaylight"}, false},
        {"hogwarts", {"WindowsNoEditor", "config", "saved", "hogwarts legacy"}, true},
        {"fortnite", {"WindowsClient", "Config", "Saved", "FortniteGame"}, true},
        {"valorant", {"Windows", "account-1", "Config", "Saved", "VALORANT"}, true},
        {"valorant", {"Windows", "Config", "Saved", "VALORANT"}, true},
        // The account folder sits below Saved/Config, never between Saved and the project.
        {"valorant", {"Windows", "Config", "Saved", "account-1", "VALORANT"}, false},
        {"valorant", {"Windows", "Config", "Saved", "a", "b", "VALORANT"}, false},
        {"robloxflags", {"ClientSettings", "version-ABCdef12", "Versions", "Roblox"}, true},
        {"robloxflags", {"ClientSettings", "version-abc", "Versions", "Roblox"}, false},
        {"robloxflags", {"ClientSettings", "version-abc_def1", "Versions", "Roblox"}, false},
        {"bedrock", {"minecraftpe", "com.mojang"}, true},
        {"overwatch", {"Settings", "Overwatch", "Documents"}, true},
        {"lol", {"Config", "League of Legends"}, true},
        {"rainbow6", {"Rainbow Six - Siege", "My Games"}, true},
        {"rainbow6", {"4f1c-profile", "Rainbow Six - Siege", "My Games"}, true},
        {"rainbow6", {"a", "b", "Rainbow Six - Siege", "My Games"}, false},
        {"sims4", {"The Sims 4", "Electronic Arts"}, true},
        {"apex", {"local", "Apex", "Respawn"}, true},
        {"cs2", {"cfg", "local", "730", "123456", "userdata"}, true},
        {"cs2", {"cfg", "local", "730", "12a456", "userdata"}, false},
        {"cs2", {"cfg", "local", "730", "123456"}, false},
        {"warzone", {"players", "Call of Duty"}, true},
        {"gta", {"GTA V", "Rockstar Games"}, true},
        {"gta", {"GTA V Enhanced", "Rockstar Games"}, false},
        {"rocket", {"Config", "TAGame", "Rocket League"}, true},
    };
    for (const auto& c : cases) {
        // Names the row by its id and nearest folder. The test for an empty list is needed because
        // front() on an empty vector is undefined.
        SCOPED_TRACE(std::string(c.id) + " " + (c.parents.empty() ? "" : c.parents.front()));
        const std::string sentence = refusal_of([&] { check_folders(c.id, c.parents); });
        // check_folders reports only through its refusal, so an empty sentence means that the
        // folder was accepted. The sentence is printed when the two disagree.
        EXPECT_EQ(sentence.empty(), c.fits) << sentence;
    }
}

// The sentences tell the user which folder to choose, so the text is compared in full for one id
// of each wording.
TEST(FolderRules, RefuseWithTheirOwnSentences) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"conan", "Configuração cliente do jogo não reconhecida. Saves e configurações de servidor são preservados."},
        {"valorant", "Pasta de configuração de VALORANT não reconhecida; preservada."},
        {"fortnite", "Pasta de configuração de Fortnite não reconhecida; preservada."},
        {"robloxflags", "Escolha Roblox/Versions/version-.../ClientSettings."},
        {"bedrock", "Escolha minecraftpe/options.txt dentro de games/com.mojang do Minecraft Bedrock."},
        {"overwatch", "Escolha Documentos/Overwatch/Settings/Settings_v0.ini."},
        {"lol", "Escolha Config/game.cfg da instalação League of Legends."},
        {"rainbow6", "Escolha GameSettings.ini em Documentos/My Games/Rainbow Six - Siege/perfil."},
        {"sims4", "Escolha Options.ini em Documentos/Electronic Arts/The Sims 4."},
        {"apex", "Escolha Saved Games/Respawn/Apex/local/videoconfig.txt."},
        {"cs2", "Escolha Steam/userdata/conta/730/local/cfg/cs2_video.txt."},
        {"warzone", "Escolha a configuração em Documentos/Call of Duty/players."},
        {"gta", "Escolha a configuração GTA V Legacy em Documentos/Rockstar Games/GTA V."},
        {"rocket", "Escolha TAGame/Config/TASystemSettings.ini do Rocket League."},
    };
    for (const auto& [id, sentence] : cases) {
        // A single parent named Downloads fits none of the shapes, so each id has to answer with
        // its own sentence.
        EXPECT_EQ(refusal_of([&] { check_folders(id, {"Downloads"}); }), sentence) << id;
    }
    // Every id of the catalogue has a rule.
    for (const auto& [id, title] : adapter_catalog::NAMES) {
        // The list is empty here, so a rule has to refuse a chain that is shorter than its shape
        // and must not read past its end.
        EXPECT_FALSE(refusal_of([&] { check_folders(id, {}); }).empty()) << id;
    }
}

TEST(Processes, TheSteamClientBlocksTheGamesItLaunches) {
    // An exact comparison without case folding, which works because the names in the table are
    // already folded, as the last loop of this test checks.
    const auto blocks = [](std::string_view id, std::string_view name) {
        const auto names = adapter_catalog::PROCESSES.at(id);
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (const char* id : {"cs2", "apex", "rocket", "gta", "warzone", "overwatch", "pubg", "palworld", "dbd", "ark",
                           "hogwarts", "satisfactory", "borderlands3", "conan"}) {
        EXPECT_TRUE(blocks(id, "steam.exe")) << id;
    }
    // The steam client must not be listed for these two: an entry would block changes while it
    // runs, although they are not among the games that it launches.
    for (const char* id : {"fortnite", "valorant"}) EXPECT_FALSE(blocks(id, "steam.exe")) << id;
    EXPECT_TRUE(blocks("dbd", "deadbydaylight-win64-shipping.exe"));
    EXPECT_TRUE(blocks("satisfactory", "epicgameslauncher.exe"));
    for (const auto& [id, names] : adapter_catalog::PROCESSES) {
        EXPECT_TRUE(adapter_catalog::NAMES.contains(id));
        // A name added as "Steam.exe" fails here, since folding would change it. An exact
        // comparison with a folded process name would never find such an entry.
        for (const auto name : names) EXPECT_EQ(text::fold_case(name), name) << id;
    }
}

// The label depends on the key and not just on the digits: "1" is a borderless window for
// FullscreenMode of dbd, full screen for cs2 and "ativado" for verticalsync of sims4.
TEST(Labels, NameValuesByKeyAndKind) {
    // Numbers lose their needless decimals, so "120.0" is shown as 120 FPS and "75.50" as 75.5%.
    // Zero is looked at before the number is formatted: it reads as no limit, as the default of
    // the game or as switched off, depending on the key. WindowMode of lol and setting.fullscreen
    // of cs2 run in opposite directions, with full screen at 0 and at 1.
    const std::vector<std::tuple<const char*, const char*, const char*, const char*>> cases = {
        {"dbd", "FrameRateLimit", "0", "sem limite"},
        {"dbd", "FrameRateLimit", "120.0", "120 FPS"},
        {"dbd", "sg.ResolutionQuality", "75.50", "75.5% da resolução interna"},
        {"dbd", "sg.ResolutionQuality", "0", "Padrão do jogo"},
        {"dbd", "sg.ShadowQuality", "3", "muito alto"},
        {"dbd", "FullscreenMode", "1", "janela sem bordas"},
        {"dbd", "bUseVSync", "TRUE", "ativado"},
        {"rocket", "MaxAnisotropy", "16", "16×"},
        {"rocket", "MotionBlur", "False", "desativado"},
        {"sims4", "frameratelimit", "60", "60 FPS"},
        {"cs2", "setting.fullscreen", "1", "tela cheia"},
        {"cs2", "setting.fullscreen", "0", "em janela"},
        {"sims4", "verticalsync", "1", "ativado"},
        {"apex", "setting.cl_ragdoll_maxcount", "0", "desativado"},
        {"apex", "setting.cl_ragdoll_maxcount", "8", "8 corpos"},
        {"lol", "WindowMode", "0", "tela cheia"},
    };
    // The last name of the binding hides the text namespace inside this loop, so text::fold_case
    // could not be called here.
    for (const auto& [id, key, value, text] : cases) EXPECT_EQ(label(id, key, value), text) << id << " " << key;
}

// The rows are tried in order and the first match is used, so a general row placed above a
// specific one would take over its keys. The pairs below fix the order where two rows could match.
TEST(Descriptions, FirstMatchingRowWins) {
    EXPECT_TRUE(proposal_description("valorant", "EAresFloatSettingName::MaxFramerateAlways")
                    .starts_with("Limitador próprio da Riot no perfil selecionado."));
    // The effect row comes before the generic rows.
    EXPECT_EQ(proposal_description("pubg", "bMotionBlur"), proposal_description("fortnite", "bMotionBlur"));
    // The check before this only shows that both games get the same description. This one shows
    // that it is the row for effects, and not a general one that they also share.
    EXPECT_TRUE(proposal_description("pubg", "bMotionBlur").starts_with("Preferência visual experimental"));
    EXPECT_EQ(proposal_description("rocket", "MotionBlur"),
              "Proposta para reduzir efeitos ou qualidade visual; compare no mesmo treino antes e depois.");
    EXPECT_TRUE(proposal_description("rocket", "FogVolumes").starts_with("Opção avançada do motor UE3"));
    // Only the opening is compared in several of these checks. It is enough to tell which row was
    // chosen and leaves the rest of the wording free to change.
    EXPECT_TRUE(proposal_description("rocket", "OneFrameThreadLag").starts_with("Pode reduzir a fila de renderização"));
    EXPECT_EQ(proposal_description("dbd", "sg.ShadowQuality"), "Reduz o trabalho de sombras; compare a visibilidade dentro do jogo.");
    EXPECT_TRUE(proposal_description("overwatch", "TextureDetail").starts_with("Configuração local experimental Render.13."));
    // The competitive games have their descriptions in another module. Comparing with that module
    // and not with a literal shows that the call is passed on, and the wording is kept in one
    // place.
    EXPECT_EQ(proposal_description("lol", "WaitForVerticalSync"), competitive_configs::description("lol", "WaitForVerticalSync"));
}

}  // namespace
}  // namespace velqora::services::game_ini_rules
