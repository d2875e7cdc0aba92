#pragma once
// The graphics settings of six games kept in text formats other than INI: The Sims 4's
// Options.ini, the one-level VDF blocks of Apex Legends and Counter-Strike 2, Call of Duty's
// "name:version = value" lines (Warzone), the Render.13 section of Overwatch 2 and Minecraft
// Bedrock's options.txt. A strict reader per format, a writer that changes only the value
// characters of chosen existing keys (every other character, the encoding and its mark stay), the
// table of editable keys with their allowed values and tier proposals, and the proposal rule.
// Pure: bytes and values in, values or bytes out. Lines are matched by hand-written scanners, so a
// long line costs its length and never the stack.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"
#include "velqora/services/game_config/proposal.hpp"

namespace velqora::services::game_graphics_formats {

// The allowed values of a key, lightest first: the listed texts, or every number from `from` to
// `to` in steps of `step`, written in plain decimal.
struct Values {
    std::span<const std::string_view> listed;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::uint32_t step = 1;
};

struct Field {
    std::string_view key;  // lower case for sims4, whose file keys compare case-folded
    std::string_view title;
    Values values;
    std::array<std::string_view, 3> proposal;  // "fraco", "medio", "forte"; empty for bedrock
};

namespace detail {
inline constexpr std::string_view B01[] = {"0", "1"};
inline constexpr std::string_view B012[] = {"0", "1", "2"};
inline constexpr std::string_view B0123[] = {"0", "1", "2", "3"};
inline constexpr std::string_view B01234[] = {"0", "1", "2", "3", "4"};
inline constexpr std::string_view B012345[] = {"0", "1", "2", "3", "4", "5"};
inline constexpr std::string_view B123[] = {"1", "2", "3"};
inline constexpr std::string_view B1234[] = {"1", "2", "3", "4"};
inline constexpr std::string_view B02[] = {"0", "2"};
inline constexpr std::string_view B0_12[] = {"0", "12"};
inline constexpr std::string_view ANISO0[] = {"0", "2", "4", "8", "16"};
inline constexpr std::string_view ANISO1[] = {"1", "2", "4", "8", "16"};
inline constexpr std::string_view MSAA[] = {"0", "2", "4", "8"};
inline constexpr std::string_view CASCADE[] = {"512", "1024", "2048"};
inline constexpr std::string_view COD_TEXTURE[] = {"Very Low", "Low", "Normal", "High"};
inline constexpr std::string_view COD_SHADOW[] = {"Low", "Normal", "High", "Ultra"};
inline constexpr std::string_view COD_PARTICLE[] = {"Low", "High"};
inline constexpr std::string_view COD_REFLECTION[] = {"Off", "Low", "High"};
inline constexpr std::string_view COD_SWITCH[] = {"false", "true"};
inline constexpr std::string_view COD_OCCLUSION[] = {"Off", "Static", "Dynamic", "Both"};

constexpr Values list(std::span<const std::string_view> values) { return {values}; }
constexpr Values range(std::uint32_t from, std::uint32_t to, std::uint32_t step = 1) { return {{}, from, to, step}; }

inline constexpr Field SIMS4[] = {
    {"simquality", "Detalhes dos Sims", list(B1234), {"1", "2", "3"}},
    {"objectquality", "Detalhes dos objetos", list(B1234), {"1", "2", "3"}},
    {"lightingquality", "Iluminação", list(B0123), {"0", "1", "2"}},
    {"visualeffects", "Efeitos visuais", list(B0123), {"0", "1", "2"}},
    {"reflections", "Reflexos", list(B012), {"0", "1", "2"}},
    {"edgesmoothing", "Suavização de bordas", list(B012), {"0", "1", "2"}},
    {"viewdistance", "Distância de visão", list(B0123), {"0", "1", "2"}},
    {"postprocessing", "Pós-processamento", list(B01), {"0", "0", "0"}},
    {"advancedrendering", "Renderização avançada / Modo Laptop", list(B01), {"0", "1", "1"}},
    {"uncompressedtextures", "Texturas sem compressão", list(B01), {"0", "0", "0"}},
    {"verticalsync", "V-Sync", list(B01), {"0", "0", "0"}},
    {"frameratelimit", "Limite de FPS", range(30, 1000), {"60", "120", "240"}},
};

inline constexpr Field APEX[] = {
    {"setting.mat_antialias_mode", "Antisserrilhamento", list(B0_12), {"0", "0", "12"}},
    {"setting.mat_forceaniso", "Filtragem anisotrópica", list(ANISO0), {"0", "4", "8"}},
    {"setting.ssao_enabled", "Oclusão ambiente", list(B01), {"0", "0", "0"}},
    {"setting.shadow_enable", "Sombras dinâmicas", list(B01), {"0", "0", "0"}},
    {"setting.volumetric_lighting", "Iluminação volumétrica", list(B01), {"0", "0", "0"}},
    {"setting.particle_cpu_level", "Efeitos de partículas", list(B012), {"0", "1", "2"}},
    {"setting.r_createmodeldecals", "Marcas de impacto em modelos", list(B01), {"0", "0", "1"}},
    {"setting.csm_enabled", "Sombras em cascata", list(B01), {"0", "0", "1"}},
    {"setting.mat_vsync_mode", "V-Sync", list(B012), {"0", "0", "0"}},
    {"setting.r_decals", "Marcas de impacto no cenário", list(B012), {"0", "1", "2"}},
    {"setting.csm_coverage", "Cobertura das sombras do sol", list(B01), {"0", "0", "1"}},
    {"setting.csm_cascade_res", "Detalhes das sombras do sol", list(CASCADE), {"512", "1024", "2048"}},
    {"setting.cl_gib_allow", "Fragmentos visuais", list(B01), {"0", "0", "1"}},
    {"setting.cl_ragdoll_maxcount", "Quantidade de corpos com física", range(0, 8), {"0", "4", "8"}},
    {"setting.volumetric_fog", "Névoa volumétrica", list(B02), {"0", "0", "2"}},
};

inline constexpr Field CS2[] = {
    {"setting.msaa_samples", "Antisserrilhamento MSAA", list(MSAA), {"0", "2", "4"}},
    {"setting.r_texturefilteringquality", "Filtragem de texturas", list(B012345), {"0", "2", "4"}},
    {"setting.shaderquality", "Detalhes de shaders", list(B01), {"0", "0", "1"}},
    {"setting.r_particle_shadows", "Sombras de partículas", list(B01), {"0", "0", "1"}},
    {"setting.r_ssao", "Oclusão ambiente", list(B01), {"0", "0", "0"}},
    {"setting.mat_vsync", "V-Sync", list(B01), {"0", "0", "0"}},
    {"setting.videocfg_shadow_quality", "Qualidade global das sombras", list(B0123), {"0", "1", "2"}},
    {"setting.videocfg_texture_detail", "Detalhes de modelos e texturas", list(B012), {"0", "1", "2"}},
    {"setting.videocfg_ao_detail", "Detalhes da oclusão ambiente", list(B012), {"0", "0", "1"}},
    {"setting.videocfg_particle_detail", "Detalhes das partículas", list(B012), {"0", "1", "2"}},
    {"setting.videocfg_dynamic_shadows", "Sombras dinâmicas", list(B01), {"0", "1", "1"}},
    {"setting.r_csgo_cmaa_enable", "Antisserrilhamento CMAA2", list(B01), {"0", "0", "1"}},
    {"setting.fullscreen", "Tela cheia", list(B01), {"1", "1", "1"}},
};

inline constexpr Field WARZONE[] = {
    {"TextureQuality", "Qualidade de texturas", list(COD_TEXTURE), {"Low", "Normal", "High"}},
    {"ShadowQuality", "Qualidade das sombras", list(COD_SHADOW), {"Low", "Normal", "High"}},
    {"ParticleQuality", "Qualidade das partículas", list(COD_PARTICLE), {"Low", "Low", "High"}},
    {"ScreenSpaceReflections", "Reflexos em espaço de tela", list(COD_REFLECTION), {"Off", "Off", "Low"}},
    {"DepthOfField", "Profundidade de campo", list(COD_SWITCH), {"false", "false", "false"}},
    {"WeaponMotionBlur", "Desfoque da arma", list(COD_SWITCH), {"false", "false", "false"}},
    {"WorldMotionBlur", "Desfoque do mundo", list(COD_SWITCH), {"false", "false", "false"}},
    {"AmbientOcclusion", "Oclusão ambiente", list(COD_OCCLUSION), {"Off", "Off", "Static"}},
};

inline constexpr Field OVERWATCH[] = {
    {"AADetail", "Antisserrilhamento", list(B0123), {"0", "1", "2"}},
    {"EffectsQuality", "Qualidade dos efeitos", list(B1234), {"1", "2", "3"}},
    {"LightQuality", "Qualidade da iluminação", list(B0123), {"0", "1", "2"}},
    {"ModelQuality", "Detalhes dos modelos", list(B1234), {"1", "2", "3"}},
    {"LocalFogDetail", "Detalhes da névoa local", list(B0123), {"0", "1", "2"}},
    {"LocalReflections", "Reflexos locais", list(B01), {"0", "0", "0"}},
    {"SSAOEnabled", "Oclusão ambiente", list(B01), {"0", "0", "0"}},
    {"MaxAnisotropy", "Filtragem anisotrópica", list(ANISO1), {"2", "4", "8"}},
    {"TextureDetail", "Detalhes de texturas", list(B123), {"1", "2", "3"}},
    {"VerticalSyncEnabled", "V-Sync", list(B01), {"0", "0", "0"}},
    {"DirectionalShadowDetail", "Detalhes das sombras direcionais", list(B01234), {"1", "2", "3"}},
    {"ShaderQuality", "Qualidade dos shaders", list(B123), {"1", "2", "3"}},
    {"RefractionDetail", "Detalhes de refração", list(B012), {"0", "0", "1"}},
    {"PhysicsQuality", "Detalhes da física visual", list(B012), {"1", "1", "2"}},
    {"MaxEffectsAnisotropy", "Filtragem dos efeitos", list(ANISO1), {"1", "2", "4"}},
    {"MaxExtraQualityAnisotropy", "Filtragem adicional de qualidade", list(ANISO1), {"1", "2", "4"}},
};

// A legacy id: its files are read only to validate, review and restore existing records, so its
// rows have no proposals.
inline constexpr Field BEDROCK[] = {
    {"gfx_viewdistance", "Distância de renderização (blocos)", range(64, 1536, 16), {}},
    {"gfx_max_framerate", "Limite de FPS", range(0, 1000), {}},
    {"gfx_vsync", "V-Sync", list(B01), {}},
    {"gfx_toggleclouds", "Nuvens", list(B01), {}},
    {"gfx_raytracing", "Ray tracing", list(B01), {}},
    {"gfx_transparentleaves", "Folhas detalhadas", list(B01), {}},
    {"gfx_smoothlighting", "Iluminação suave", list(B01), {}},
    {"gfx_fancyskies", "Céu detalhado", list(B01), {}},
};
}  // namespace detail

// Game id → its editable keys, in table order.
inline constexpr FixedMap<std::span<const Field>, 6> FIELDS = {{{
    {"sims4", detail::SIMS4},
    {"apex", detail::APEX},
    {"cs2", detail::CS2},
    {"warzone", detail::WARZONE},
    {"overwatch", detail::OVERWATCH},
    {"bedrock", detail::BEDROCK},
}}};

// The block name of each VDF game.
inline constexpr FixedMap<std::string_view, 2> VDF_ROOT = {{{
    {"apex", "VideoConfig"},
    {"cs2", "video.cfg"},
}}};

// The Call of Duty file names Warzone's adapter accepts, in the order they are looked for.
inline constexpr std::array<std::string_view, 3> WARZONE_FILES = {"s.1.0.cod24.txt", "s.1.0.cod23.txt", "s.1.0.cod25.txt"};

inline constexpr std::uint64_t TWO_GIB = 2147483648ull;
inline constexpr std::uint64_t FOUR_GIB = 4294967296ull;

// The game's row of that key (sims4 keys in lower case), or nullptr.
constexpr const Field* field(std::string_view game, std::string_view key) { return find_row(FIELDS, game, key); }

// A recognised line: its index among the text's lines, the key (case-folded for sims4), the value,
// and the text kept around it.
struct Row {
    std::size_t line = 0;
    std::string key;
    std::string value;
    std::string prefix;      // everything before the value
    std::string suffix;      // everything after it, up to the terminator
    std::string terminator;  // "\r\n", "\n" or ""
};

struct Entries {
    game_ini_options::Decoded decoded;
    std::vector<Row> rows;  // the rows whose key is in the game's table, in file order
};

// The text of the bytes: at most 524,288 bytes; by the mark FF FE UTF-16 little-endian or EF BB BF
// UTF-8, else UTF-8 (FE FF is therefore refused as undecodable); strict, without NUL, at most
// 12,000 lines. Refusals are AdjustmentErrors with the sentence the user sees.
game_ini_options::Decoded decode(std::string_view data);

// The strict reader: the whole file must fit the game's grammar.
Entries entries(std::string_view data, std::string_view game);

// Recognised key → current value, in file order.
Json parse(std::string_view data, std::string_view game);

// Whether `value` is a text that is exactly one of the key's allowed values.
bool allowed(std::string_view game, std::string_view key, const Json& value);

// The bytes with the values of `changes` (recognised key present in the file → allowed text)
// written in place of the old ones; read again and compared before they are answered.
std::string replace(std::string_view data, std::string_view game, const Json& changes);

using game_proposal::Targets;

// The proposal for the parsed `values` on a tier ("fraco", "medio" or "forte"), with the
// analysis' validated preference flags (`limit_fps`, `fullscreen`, `disable_vsync`) and the single
// confirmed graphics adapter's dedicated memory. Never proposes more than the current setting.
Targets targets(const Json& values, std::string_view game, std::string_view tier, const Json& preferences,
                std::optional<std::uint64_t> budget);

// The position of a tier in a row's proposal ("fraco" 0, "medio" 1, "forte" 2).
std::size_t tier_index(std::string_view tier);
// The position of a value in the key's list of allowed values, or nullopt when it is not allowed.
std::optional<std::size_t> rank(const Field& field, std::string_view value);

}  // namespace velqora::services::game_graphics_formats
