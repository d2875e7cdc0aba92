/*
 * Assembles lookup tables at compile time from two kinds of source: literals written here and rows
 * read from the neighbouring modules' tables. The `detail` helpers copy names and keys into
 * constexpr arrays of exact size, and PROCESSES and SPECS then hold spans over those arrays, so
 * the arrays need names and static storage. Sizes of borrowed rows are typed by hand as template
 * arguments, and static_asserts compare them with the real tables so that a changed row stops the
 * build. At run time only lookups remain: spec_key searches one id's row in SPECS, and in_group
 * tests a key against a single group.
 */
#pragma once
// The game settings adapters' catalogue: every adapter id with its title and settings file, the
// groups of editable INI keys, and the editable keys of each INI id. Constants, complete at start
// and shared by every thread without a lock; the Unreal titles' values come from their catalogue.
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "velqora/base/fixed_map.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/competitive_configs.hpp"
#include "velqora/services/game_config/game_effects.hpp"
#include "velqora/services/game_config/game_graphics_formats.hpp"
#include "velqora/services/game_config/gta_graphics.hpp"
#include "velqora/services/game_config/roblox_graphics.hpp"

namespace velqora::services::adapter_catalog {

namespace detail {
// Reads the title from the Unreal row, so a title edited there reaches NAMES without a second edit
// here. The view points at that row's string literal and stays valid for the whole program.
constexpr std::string_view unreal_title(std::string_view id) { return unreal_game_catalog::GAMES.at(id).title; }
}  // namespace detail

// Adapter id → title, in the order of every list built over the adapters.
inline constexpr FixedMap<std::string_view, 21> NAMES = {{{
    {"bedrock", "Minecraft Bedrock"},
    {"robloxflags", "Roblox · gráficos avançados"},
    {"sims4", "The Sims 4"},
    {"apex", "Apex Legends"},
    {"cs2", "Counter-Strike 2"},
    {"warzone", "Warzone"},
    {"rocket", "Rocket League"},
    {"valorant", "VALORANT"},
    {"fortnite", "Fortnite"},
    {"gta", "GTA V Legacy"},
    {"pubg", detail::unreal_title("pubg")},
    {"palworld", detail::unreal_title("palworld")},
    {"dbd", detail::unreal_title("dbd")},
    {"ark", detail::unreal_title("ark")},
    {"hogwarts", detail::unreal_title("hogwarts")},
    {"satisfactory", detail::unreal_title("satisfactory")},
    {"borderlands3", detail::unreal_title("borderlands3")},
    {"conan", detail::unreal_title("conan")},
    {"overwatch", "Overwatch 2"},
    {"lol", "League of Legends"},
    {"rainbow6", "Rainbow Six Siege"},
}}};

// Adapter id → the name of its settings file. Warzone's adapter also accepts the neighbouring
// seasons' files; VALORANT's Riot limits adapter reads RIOT_FILE.
inline constexpr FixedMap<std::string_view, 21> FILES = {{{
    {"bedrock", "options.txt"},
    {"robloxflags", "ClientAppSettings.json"},
    {"sims4", "Options.ini"},
    {"apex", "videoconfig.txt"},
    {"cs2", "cs2_video.txt"},
    {"warzone", "s.1.0.cod24.txt"},
    {"rocket", "TASystemSettings.ini"},
    {"valorant", "GameUserSettings.ini"},
    {"fortnite", "GameUserSettings.ini"},
    {"gta", "settings.xml"},
    {"pubg", "GameUserSettings.ini"},
    {"palworld", "GameUserSettings.ini"},
    {"dbd", "GameUserSettings.ini"},
    {"ark", "GameUserSettings.ini"},
    {"hogwarts", "GameUserSettings.ini"},
    {"satisfactory", "GameUserSettings.ini"},
    {"borderlands3", "GameUserSettings.ini"},
    {"conan", "GameUserSettings.ini"},
    {"overwatch", "Settings_v0.ini"},
    {"lol", "game.cfg"},
    {"rainbow6", "GameSettings.ini"},
}}};
// Stands outside FILES because that map holds one name per id, and the `valorant` row already
// names GameUserSettings.ini. The RIOT_FPS keys live in this second file, although VALORANT_KEYS
// lists them together with the keys of the first.
inline constexpr std::string_view RIOT_FILE = "RiotUserSettings.ini";

namespace detail {
// Appended to the process list of each Unreal title. The return type of unreal_processes counts
// these two entries as `N + 2`, so a third store stops compiling until that number is raised as
// well.
inline constexpr std::string_view STORES[] = {"steam.exe", "epicgameslauncher.exe"};

// Joins two name lists into one array whose length is known to the compiler. A comes from the
// span's static extent and B from the array's bound, so neither is passed as a run-time count:
// three own names and two stores give an array of five.
template <std::size_t A, std::size_t B>
consteval std::array<std::string_view, A + B> names_with(std::span<const std::string_view, A> own,
                                                         const std::string_view (&more)[B]) {
    std::array<std::string_view, A + B> out{};
    std::copy(own.begin(), own.end(), out.begin());
    // The second list starts at index A, directly behind the first. For `palworld` A is 2, so its
    // own names take indexes 0 and 1 and the stores take 2 and 3.
    std::copy(std::begin(more), std::end(more), out.begin() + A);
    return out;
}
// An Unreal title's own processes followed by the two stores that launch them.
template <std::size_t N>
consteval std::array<std::string_view, N + 2> unreal_processes(std::string_view id) {
    // The span is built from the row's pointer and the caller's N, without asking the row for its
    // length. An N that is too small would silently drop names, and one that is too large would
    // read past the array, which constant evaluation rejects. The static_assert after PROCESSES
    // therefore checks each N used below.
    return names_with(std::span<const std::string_view, N>(unreal_game_catalog::GAMES.at(id).processes.data(), N), STORES);
}

inline constexpr std::string_view BEDROCK_PROCESSES[] = {"minecraft.windows.exe"};
// Studio, the launcher and the installer count as well as the player, so any one of them running
// is enough to block writes for `robloxflags`.
inline constexpr std::string_view ROBLOX_PROCESSES[] = {"robloxplayerbeta.exe", "robloxstudiobeta.exe",
                                                        "robloxplayerlauncher.exe", "robloxplayerinstaller.exe"};
inline constexpr std::string_view SIMS4_PROCESSES[] = {"ts4.exe", "ts4_x64.exe", "eadesktop.exe"};
inline constexpr std::string_view APEX_PROCESSES[] = {"r5apex.exe", "r5apex_dx12.exe", "steam.exe", "eadesktop.exe"};
inline constexpr std::string_view CS2_PROCESSES[] = {"cs2.exe", "steam.exe"};
inline constexpr std::string_view WARZONE_PROCESSES[] = {"cod.exe", "cod22-cod.exe", "steam.exe", "battle.net.exe"};
inline constexpr std::string_view ROCKET_PROCESSES[] = {"rocketleague.exe", "steam.exe", "epicgameslauncher.exe"};
inline constexpr std::string_view VALORANT_PROCESSES[] = {"valorant.exe", "valorant-win64-shipping.exe",
                                                          "riotclientux.exe", "riotclientservices.exe"};
inline constexpr std::string_view FORTNITE_PROCESSES[] = {"fortniteclient-win64-shipping.exe",
                                                          "fortniteclient-win64-shipping_eac_eos.exe",
                                                          "epicgameslauncher.exe"};
inline constexpr std::string_view GTA_PROCESSES[] = {"gta5.exe",     "gta5_enhanced.exe", "playgtav.exe",
                                                     "launcher.exe", "steam.exe",         "epicgameslauncher.exe"};
inline constexpr std::string_view OVERWATCH_PROCESSES[] = {"overwatch.exe", "steam.exe", "battle.net.exe"};
inline constexpr std::string_view LOL_PROCESSES[] = {"league of legends.exe", "leagueclient.exe", "leagueclientux.exe",
                                                     "riotclientux.exe", "riotclientservices.exe"};
inline constexpr std::string_view RAINBOW6_PROCESSES[] = {
    "rainbowsix.exe",        "rainbowsix_dx11.exe", "rainbowsix_dx12.exe", "rainbowsix_vulkan.exe",
    "upc.exe",               "ubisoftconnect.exe",  "steam.exe"};
// A named array and not a temporary, because PROCESSES keeps only a span over it. With N = 1 it
// holds three names: tslgame.exe, steam.exe and epicgameslauncher.exe, in that order.
inline constexpr auto PUBG_PROCESSES = unreal_processes<1>("pubg");
inline constexpr auto PALWORLD_PROCESSES = unreal_processes<2>("palworld");
inline constexpr auto DBD_PROCESSES = unreal_processes<2>("dbd");
inline constexpr auto ARK_PROCESSES = unreal_processes<1>("ark");
inline constexpr auto HOGWARTS_PROCESSES = unreal_processes<1>("hogwarts");
// Three executables in the catalogue row plus the two stores make five names. The template
// argument must follow the row whenever an executable is added or removed there.
inline constexpr auto SATISFACTORY_PROCESSES = unreal_processes<3>("satisfactory");
inline constexpr auto BORDERLANDS3_PROCESSES = unreal_processes<1>("borderlands3");
inline constexpr auto CONAN_PROCESSES = unreal_processes<1>("conan");
}  // namespace detail

// Adapter id → the lower-case executable names that block its writes: the game, its launchers
// and its stores. GTA V's launcher.exe counts only as the Rockstar Games launcher.
inline constexpr FixedMap<std::span<const std::string_view>, 21> PROCESSES = {{{
    {"bedrock", detail::BEDROCK_PROCESSES},
    {"robloxflags", detail::ROBLOX_PROCESSES},
    {"sims4", detail::SIMS4_PROCESSES},
    {"apex", detail::APEX_PROCESSES},
    {"cs2", detail::CS2_PROCESSES},
    {"warzone", detail::WARZONE_PROCESSES},
    {"rocket", detail::ROCKET_PROCESSES},
    {"valorant", detail::VALORANT_PROCESSES},
    {"fortnite", detail::FORTNITE_PROCESSES},
    {"gta", detail::GTA_PROCESSES},
    {"pubg", detail::PUBG_PROCESSES},
    {"palworld", detail::PALWORLD_PROCESSES},
    {"dbd", detail::DBD_PROCESSES},
    {"ark", detail::ARK_PROCESSES},
    {"hogwarts", detail::HOGWARTS_PROCESSES},
    {"satisfactory", detail::SATISFACTORY_PROCESSES},
    {"borderlands3", detail::BORDERLANDS3_PROCESSES},
    {"conan", detail::CONAN_PROCESSES},
    {"overwatch", detail::OVERWATCH_PROCESSES},
    {"lol", detail::LOL_PROCESSES},
    {"rainbow6", detail::RAINBOW6_PROCESSES},
}}};
// Ties the hand-written template arguments of unreal_processes to the catalogue. If `ark` gained a
// second executable, its size would be 2 and the build would stop here; both the number in this
// check and the argument in ARK_PROCESSES then have to become 2.
static_assert(unreal_game_catalog::GAMES.at("pubg").processes.size() == 1 &&
              unreal_game_catalog::GAMES.at("palworld").processes.size() == 2 &&
              unreal_game_catalog::GAMES.at("dbd").processes.size() == 2 &&
              unreal_game_catalog::GAMES.at("ark").processes.size() == 1 &&
              unreal_game_catalog::GAMES.at("hogwarts").processes.size() == 1 &&
              unreal_game_catalog::GAMES.at("satisfactory").processes.size() == 3 &&
              unreal_game_catalog::GAMES.at("borderlands3").processes.size() == 1 &&
              unreal_game_catalog::GAMES.at("conan").processes.size() == 1);

// An editable key and the Portuguese title of its row.
struct Key {
    // The exact spelling used in the settings file, compared with its case by in_group. Both
    // members are views, so join and keys_of copy no text when they copy a Key, and the strings
    // they point at must live as long as the tables.
    std::string_view key;
    std::string_view title;
};

// The scalability levels, in the main section "ScalabilityGroups".
inline constexpr std::array<Key, 11> QUALITY = {{
    {"sg.ResolutionQuality", "Resolução interna de renderização"},
    {"sg.ShadowQuality", "Qualidade das sombras"},
    {"sg.PostProcessQuality", "Pós-processamento"},
    {"sg.TextureQuality", "Qualidade de texturas"},
    {"sg.EffectsQuality", "Qualidade dos efeitos"},
    {"sg.AntiAliasingQuality", "Antisserrilhamento"},
    {"sg.ViewDistanceQuality", "Qualidade da distância de visão"},
    {"sg.FoliageQuality", "Qualidade da vegetação"},
    {"sg.ShadingQuality", "Qualidade de sombreamento"},
    {"sg.GlobalIlluminationQuality", "Iluminação global"},
    {"sg.ReflectionQuality", "Qualidade dos reflexos"},
}};

// The session choices, in the settings-class section of the game's header.
inline constexpr std::array<Key, 5> SESSION = {{
    {"bUseDynamicResolution", "Permitir resolução dinâmica"},
    {"bUseHDRDisplayOutput", "Preferir saída SDR neste jogo"},
    {"bUseVSync", "V-Sync"},
    {"FullscreenMode", "Tela cheia"},
    {"FrameRateLimit", "Teto de FPS"},
}};

// The Riot frame-rate limiters, in the section "Settings" of RiotUserSettings.ini.
inline constexpr std::array<Key, 5> RIOT_FPS = {{
    {"EAresBoolSettingName::LimitFramerateAlways", "Limitar FPS sempre · Riot"},
    {"EAresBoolSettingName::LimitFramerateOnBattery", "Limitar FPS na bateria · Riot"},
    {"EAresBoolSettingName::LimitFramerateInMenu", "Limitar FPS nos menus · Riot"},
    {"EAresBoolSettingName::LimitFramerateInBackground", "Limitar FPS em segundo plano · Riot"},
    {"EAresFloatSettingName::MaxFramerateAlways", "Teto de FPS sempre · Riot"},
}};

// Rocket League's switches, in "SystemSettings"; the ROCKET_EXTRA rows are optional.
inline constexpr std::array<Key, 13> ROCKET = {{
    {"MotionBlur", "Desfoque de movimento"},
    {"Bloom", "Brilho Bloom"},
    {"DepthOfField", "Profundidade de campo"},
    {"AmbientOcclusion", "Oclusão ambiente"},
    {"LensFlares", "Reflexos de lente"},
    {"DynamicShadows", "Sombras dinâmicas"},
    {"UseHighQualityBloom", "Qualidade adicional de Bloom"},
    {"Distortion", "Distorção"},
    {"LightEnvironmentShadows", "Sombras da iluminação ambiente"},
    {"AllowRadialBlur", "Desfoque radial"},
    {"MaxAnisotropy", "Filtragem anisotrópica"},
    {"UseVSync", "V-Sync"},
    {"Fullscreen", "Tela cheia"},
}};
// Stays a separate array although ROCKET_KEYS merges both, so in_group can still tell an optional
// switch from one of the main ones.
inline constexpr std::array<Key, 8> ROCKET_EXTRA = {{
    {"StaticDecals", "Marcas estáticas"},
    {"DynamicDecals", "Marcas dinâmicas"},
    {"UnbatchedDecals", "Marcas sem agrupamento"},
    {"FogVolumes", "Névoa volumétrica"},
    {"FilteredDistortion", "Filtragem de distorção"},
    {"DirectionalLightMaps", "Detalhes da iluminação de superfícies"},
    {"OneFrameThreadLag", "Fila de um quadro do renderizador"},
    {"MaxMultiSamples", "Antisserrilhamento MSAA"},
}};

// Joined only into FORTNITE_KEYS and PALWORLD_KEYS. QUALITY is part of every Unreal key list
// below, so moving this key there would make it editable for all of those titles.
inline constexpr std::array<Key, 1> LANDSCAPE = {{{"sg.LandscapeQuality", "Qualidade do terreno"}}};

namespace detail {

// Concatenates any number of groups in argument order, with the sizes deduced from the arguments.
// Duplicates are not removed, so a key must not appear in two groups that are joined for the same
// id.
template <std::size_t... N>
consteval auto join(const std::array<Key, N>&... groups) {
    // The fold adds the group sizes, and the trailing 0 gives an empty call a valid size. For
    // VALORANT_KEYS it is 11 + 5 + 5 = 21.
    std::array<Key, (N + ... + 0)> out{};
    // Offset at which the next group is written. The comma fold runs from left to right, so for
    // QUALITY, SESSION and LANDSCAPE the copies start at 0, 11 and 16 and fill 17 slots.
    std::size_t at = 0;
    ((std::copy(groups.begin(), groups.end(), out.begin() + static_cast<std::ptrdiff_t>(at)), at += N), ...);
    return out;
}

// The titled keys of a table of effects or competitive fields.
template <std::size_t N, class Row>
consteval std::array<Key, N> keys_of(std::span<const Row> rows) {
    // N is the caller's number and is not compared with the table here. Rows beyond N are left
    // out, which ROBLOX_KEYS uses to take just the first MAIN_COUNT rows of ALL_FIELDS; a table
    // shorter than N would be read past its end and fail constant evaluation. Row may be any type
    // with `key` and `title` members, which lets tables of different modules share this one loop.
    std::array<Key, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = {rows[i].key, rows[i].title};
    return out;
}
// N has to be given explicitly because the row's length is a value inside the map and not part of
// its type. The static_asserts below confirm that each N used takes the whole row.
template <std::size_t N>
consteval std::array<Key, N> effects_of(std::string_view game) {
    return keys_of<N>(game_effects::FIELDS.at(game));
}
template <std::size_t N>
consteval std::array<Key, N> competitive_of(std::string_view game) {
    return keys_of<N>(competitive_configs::FIELDS.at(game));
}
template <std::size_t N>
consteval std::array<Key, N> format_of(std::string_view game) {
    return keys_of<N>(game_graphics_formats::FIELDS.at(game));
}

// 13 main switches followed by 8 optional ones, 21 keys in all; the table order puts the optional
// ones last.
inline constexpr auto ROCKET_KEYS = join(ROCKET, ROCKET_EXTRA);
inline constexpr auto VALORANT_KEYS = join(QUALITY, SESSION, RIOT_FPS);
// 11 + 5 + 1 + 1 = 18 keys. The last one comes from the game_effects table, so its name and title
// are edited there.
inline constexpr auto FORTNITE_KEYS = join(QUALITY, SESSION, LANDSCAPE, effects_of<1>("fortnite"));
inline constexpr auto PUBG_KEYS = join(QUALITY, SESSION, effects_of<1>("pubg"));
inline constexpr auto PALWORLD_KEYS = join(QUALITY, SESSION, LANDSCAPE);
// 11 + 5 + 4 = 20 keys, the last four taken from the `ark` row of the game_effects table.
inline constexpr auto ARK_KEYS = join(QUALITY, SESSION, effects_of<4>("ark"));
// Shared by `dbd`, `hogwarts`, `satisfactory`, `borderlands3` and `conan`, so a key added here
// becomes editable for all five. A key meant for one title needs its own joined array, as
// PUBG_KEYS has.
inline constexpr auto UNREAL_KEYS = join(QUALITY, SESSION);
inline constexpr auto LOL_KEYS = competitive_of<15>("lol");
inline constexpr auto RAINBOW6_KEYS = competitive_of<1>("rainbow6");
inline constexpr auto SIMS4_KEYS = format_of<12>("sims4");
inline constexpr auto APEX_KEYS = format_of<15>("apex");
inline constexpr auto CS2_KEYS = format_of<13>("cs2");
inline constexpr auto WARZONE_KEYS = format_of<8>("warzone");
inline constexpr auto OVERWATCH_KEYS = format_of<16>("overwatch");
inline constexpr auto BEDROCK_KEYS = format_of<8>("bedrock");
// The explicit span is required: keys_of deduces Row from a span parameter, and template deduction
// does not convert another container to a span by itself.
inline constexpr auto GTA_KEYS = keys_of<23>(std::span<const gta_graphics::Field>(gta_graphics::FIELDS));
// The main fast flags; the mesh flags are editable too but take their titles from the schema.
inline constexpr auto ROBLOX_KEYS =
    keys_of<roblox_graphics::MAIN_COUNT>(std::span<const roblox_graphics::Flag>(roblox_graphics::ALL_FIELDS));

// The rows drawn from the other tables take all of their keys.
static_assert(game_effects::FIELDS.at("fortnite").size() == 1 && game_effects::FIELDS.at("pubg").size() == 1 &&
              game_effects::FIELDS.at("ark").size() == 4);
// Guards competitive_of in the same way: with a sixteenth `lol` field, LOL_KEYS would otherwise
// leave the new one out without any message.
static_assert(competitive_configs::FIELDS.at("lol").size() == 15 && competitive_configs::FIELDS.at("rainbow6").size() == 1);
// Covers each format_of count and the GTA table. A ninth `warzone` field, for example, stops the
// build until both this 8 and the one in WARZONE_KEYS become 9.
static_assert(game_graphics_formats::FIELDS.at("sims4").size() == 12 && game_graphics_formats::FIELDS.at("apex").size() == 15 &&
              game_graphics_formats::FIELDS.at("cs2").size() == 13 && game_graphics_formats::FIELDS.at("warzone").size() == 8 &&
              game_graphics_formats::FIELDS.at("overwatch").size() == 16 &&
              game_graphics_formats::FIELDS.at("bedrock").size() == 8 && std::size(gta_graphics::FIELDS) == 23);

}  // namespace detail

// The editable keys of each id, in table order: the INI ids' from the groups above, the other
// formats' from their modules' tables. Only these keys are ever read as recognised or written.
inline constexpr FixedMap<std::span<const Key>, 21> SPECS = {{{
    {"rocket", detail::ROCKET_KEYS},
    {"valorant", detail::VALORANT_KEYS},
    {"fortnite", detail::FORTNITE_KEYS},
    {"pubg", detail::PUBG_KEYS},
    {"palworld", detail::PALWORLD_KEYS},
    {"dbd", detail::UNREAL_KEYS},
    {"ark", detail::ARK_KEYS},
    {"hogwarts", detail::UNREAL_KEYS},
    {"satisfactory", detail::UNREAL_KEYS},
    {"borderlands3", detail::UNREAL_KEYS},
    {"conan", detail::UNREAL_KEYS},
    {"lol", detail::LOL_KEYS},
    {"rainbow6", detail::RAINBOW6_KEYS},
    {"sims4", detail::SIMS4_KEYS},
    {"apex", detail::APEX_KEYS},
    {"cs2", detail::CS2_KEYS},
    {"warzone", detail::WARZONE_KEYS},
    {"overwatch", detail::OVERWATCH_KEYS},
    {"bedrock", detail::BEDROCK_KEYS},
    {"gta", detail::GTA_KEYS},
    {"robloxflags", detail::ROBLOX_KEYS},
}}};

// Whether `key` is an editable key of the id's row; the title of that row, or nullptr.
constexpr const Key* spec_key(std::string_view id, std::string_view key) { return find_row(SPECS, id, key); }

// The keys of a group, for membership tests.
constexpr bool in_group(std::span<const Key> group, std::string_view key) {
    // Linear scan over a handful of entries. An empty group runs no iteration and yields false.
    for (const auto& k : group) {
        // The whole string must match, including case and prefix: "bUseVSync" is found in SESSION
        // but not in ROCKET, whose switch is spelled "UseVSync".
        if (k.key == key) return true;
    }
    return false;
}

}  // namespace velqora::services::adapter_catalog
