#pragma once
// The Minecraft Java options adapter's module: the format of options.txt (a strict reader, a
// writer that changes only the values of chosen existing options, value equality and display
// labels) with its tables, and the hardware tier that every game proposal (and the analyses around
// them) is scaled by. Pure: bytes, values and inventory records in, never the machine itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"

namespace velqora::services::minecraft_options {

inline constexpr std::string_view TIER_WEAK = "fraco";
inline constexpr std::string_view TIER_MEDIUM = "medio";
inline constexpr std::string_view TIER_STRONG = "forte";

inline constexpr std::uint64_t WEAK_RAM_BYTES = 8589934592ull;      // 8 GiB
inline constexpr std::uint64_t STRONG_RAM_BYTES = 34359738368ull;   // 32 GiB
inline constexpr std::uint64_t GIB = 1073741824ull;

// The two searches over the GPU text, as regular expressions (a match anywhere counts; "." stops
// at a line break). The matcher below is written out by hand so that it stays linear on any input;
// the tests hold it against these texts.
inline constexpr std::string_view ENTRY_GPU_PATTERN =
    "intel.*(?:hd graphics|uhd|iris)|amd.*vega.*graphics|geforce.*(?:gt 7\\d\\d|gt 6\\d\\d)|radeon.*(?:r5|r7 graphics)";
inline constexpr std::string_view PERFORMANCE_GPU_PATTERN =
    "(?:rtx (?:[345]0[789]0|[45]060)|rx (?:6[789]00|7[789]00|9[078]70))";

bool entry_level_gpu(std::string_view gpu_text);
bool performance_gpu(std::string_view gpu_text);

// The tier record {storage, tier, label, reason, missing, ram_gb, cpu, cores, logical_cores, gpus,
// gpu_ambiguous, classified, note} of an inventory record taken as a mapping (anything else
// counts as an empty one). `ram_bytes` is read only when the mapping has no `ram_total` entry at
// all. Never fails.
Json hardware_profile(const Json& hardware = Json::object(), const Json& ram_bytes = nullptr);

// --- options.txt ---

inline constexpr std::size_t MAX_OPTIONS_BYTES = 262144;
inline constexpr std::string_view VERSION_KEY = "version";
inline constexpr std::uint32_t MIN_VERSION = 2567;
inline constexpr std::uint32_t MAX_VERSION = 99999;

// Option key → the title shown to the user. The first 21 rows are the proposal keys, the next 8
// the optional rows of EXTRA_GRAPHICS; resourcePacks is proposed only to reduce texture memory.
inline constexpr FixedMap<std::string_view, 30> TITLES = {{{
    {"graphicsPreset", "Preset gráfico personalizado"},
    {"renderDistance", "Distância de renderização"},
    {"simulationDistance", "Distância de simulação"},
    {"particles", "Partículas"},
    {"entityShadows", "Sombras de entidades"},
    {"graphicsMode", "Qualidade gráfica"},
    {"renderClouds", "Nuvens"},
    {"biomeBlendRadius", "Mistura de biomas"},
    {"entityDistanceScaling", "Distância de entidades"},
    {"ao", "Iluminação suave"},
    {"maxFps", "Limite de FPS"},
    {"cutoutLeaves", "Transparência das folhas"},
    {"improvedTransparency", "Transparência aprimorada"},
    {"textureFiltering", "Filtragem de texturas"},
    {"weatherRadius", "Raio de chuva e neve"},
    {"cloudRange", "Alcance das nuvens"},
    {"menuBackgroundBlurriness", "Desfoque dos menus"},
    {"chunkSectionFadeInTime", "Transição dos chunks"},
    {"enableVsync", "V-Sync"},
    {"fullscreen", "Tela cheia"},
    {"inactivityFpsLimit", "Consumo enquanto inativo"},
    {"glintSpeed", "Movimento do brilho de itens"},
    {"darknessEffectScale", "Pulsação do efeito de escuridão"},
    {"mipmapLevels", "Níveis de mipmap"},
    {"screenEffectScale", "Efeitos de tela"},
    {"fovEffectScale", "Variação visual do campo de visão"},
    {"bobView", "Balanço da câmera"},
    {"damageTiltStrength", "Inclinação da câmera ao receber dano"},
    {"glintStrength", "Brilho de itens encantados"},
    {"resourcePacks", "Pacotes de recursos de arquivo (desativar sem apagar)"},
}}};

// The optional rows: key → the description shown under the row.
inline constexpr FixedMap<std::string_view, 8> EXTRA_GRAPHICS = {{{
    {"glintSpeed", "Reduz a animação do brilho; escolha visual, sem ganho medido."},
    {"darknessEffectScale",
     "Reduz a pulsação visual. Não remove o efeito ou altera a mecânica do jogo; preferência de conforto."},
    {"mipmapLevels", "Reduz texturas de distância e uso de memória; pode aumentar cintilação e perder nitidez."},
    {"screenEffectScale", "Reduz a distorção visual. Preferência de conforto, sem ganho de FPS comprovado."},
    {"fovEffectScale", "Reduz a variação ao correr; não muda o FOV base. Preferência de conforto."},
    {"bobView", "Desliga o balanço ao caminhar. Preferência visual, não promessa de FPS."},
    {"damageTiltStrength", "Reduz a inclinação ao receber dano; pode remover essa indicação visual."},
    {"glintStrength", "Reduz o brilho dos itens; altera a aparência dos encantamentos."},
}}};

// The keys whose change makes the graphics preset "custom".
inline constexpr FixedSet<16> PRESET_FIELDS = {{
    "renderDistance", "simulationDistance", "particles", "entityShadows", "graphicsMode", "renderClouds",
    "biomeBlendRadius", "entityDistanceScaling", "ao", "cutoutLeaves", "improvedTransparency", "textureFiltering",
    "weatherRadius", "cloudRange", "menuBackgroundBlurriness", "mipmapLevels",
}};

// The keys compared as decimal numbers: these, and every EXTRA_GRAPHICS key but bobView.
inline constexpr FixedSet<19> NUMERIC_KEYS = {{
    "renderDistance", "simulationDistance", "particles", "graphicsMode", "biomeBlendRadius", "entityDistanceScaling",
    "maxFps", "weatherRadius", "cloudRange", "menuBackgroundBlurriness", "chunkSectionFadeInTime", "textureFiltering",
    "glintSpeed", "darknessEffectScale", "mipmapLevels", "screenEffectScale", "fovEffectScale", "damageTiltStrength",
    "glintStrength",
}};

struct Options {
    // The lines as they are, each with its own ending.
    std::vector<std::string> lines;
    // `version` and the keys of TITLES that the file holds → their values as written, in file order.
    Json values;
};

// options.txt read strictly: any rule broken refuses the whole file with an AdjustmentError
// carrying the sentence the user sees.
Options parse(std::string_view data);

// The bytes with the options of `changes` (key → text) rewritten; every other byte stays. A key
// that is not an option of the file is refused.
std::string replace_values(std::string_view data, const Json& changes);

// Whether two values of the key mean the same (a value that is not text equals nothing).
bool equivalent(std::string_view key, const Json& left, const Json& right);

// The text shown for a value of the key.
std::string label(std::string_view key, std::string_view value);

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string digest(std::string_view data);

// The value without the double quotes at both ends (a preset, the clouds).
std::string_view unquoted(std::string_view value);

}  // namespace velqora::services::minecraft_options
