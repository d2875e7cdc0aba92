#pragma once
// GTA V Legacy's settings.xml: a strict, bounded reading that accepts only the settings layout of
// version 27, a writer that changes the value attribute of chosen graphics elements in the text
// itself (every other character, the encoding and its mark stay), the table of the 23 editable
// graphics keys, and the proposal rule. Resolution, interface, adapter choice and everything
// outside the graphics block are never written. Pure: bytes and values in, values or bytes out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"
#include "velqora/services/game_config/proposal.hpp"

namespace velqora::services::gta_graphics {

inline constexpr std::size_t MAX_ELEMENTS = 4096;  // the root included
inline constexpr std::size_t MAX_DEPTH = 24;       // levels below the root
inline constexpr std::string_view VERSION = "27";

enum class Kind { boolean, quality, samples, fraction };

struct Field {
    std::string_view key;  // a child element of graphics; its value is the `value` attribute
    std::string_view title;
    Kind kind;
    unsigned maximum;  // the largest quality or sample count allowed
};

// In this order `parse` answers.
inline constexpr Field FIELDS[] = {
    {"FXAA_Enabled", "Antisserrilhamento FXAA", Kind::boolean, 0},
    {"ShadowQuality", "Sombras", Kind::quality, 2},
    {"ReflectionQuality", "Reflexos", Kind::quality, 2},
    {"PostFX", "Pós-processamento", Kind::quality, 3},
    {"TextureQuality", "Texturas", Kind::quality, 2},
    {"ShaderQuality", "Shaders", Kind::quality, 2},
    {"WaterQuality", "Água", Kind::quality, 2},
    {"ParticleQuality", "Partículas", Kind::quality, 2},
    {"GrassQuality", "Vegetação", Kind::quality, 3},
    {"Tessellation", "Tesselação", Kind::quality, 3},
    {"AnisotropicFiltering", "Filtragem anisotrópica", Kind::samples, 16},
    {"MSAA", "Antisserrilhamento MSAA", Kind::samples, 8},
    {"ReflectionMSAA", "MSAA dos reflexos", Kind::samples, 8},
    {"SSAO", "Oclusão ambiente", Kind::quality, 2},
    {"HdStreamingInFlight", "Detalhes adicionais durante voo", Kind::boolean, 0},
    {"UltraShadows", "Sombras de alta resolução", Kind::boolean, 0},
    {"Shadow_LongShadows", "Sombras longas", Kind::boolean, 0},
    {"DoF", "Profundidade de campo", Kind::boolean, 0},
    {"CityDensity", "Densidade populacional", Kind::fraction, 1},
    {"PedVarietyMultiplier", "Variedade de pessoas", Kind::fraction, 1},
    {"VehicleVarietyMultiplier", "Variedade de veículos", Kind::fraction, 1},
    {"LodScale", "Distância de detalhes", Kind::fraction, 1},
    {"MaxLodScale", "Distância estendida", Kind::fraction, 1},
};

// The row of that key, or nullptr.
const Field* field(std::string_view key);

// Whether `value` is a text allowed for the key's kind and maximum.
bool allowed(std::string_view key, const Json& value);

// The text of the bytes: at most 524,288 bytes, the encoding by the mark as for the other
// settings formats, strict, without NUL, and never a document type or entity declaration (in any
// letter case), so none ever reaches the XML reader.
game_ini_options::Decoded decode(std::string_view data);

// Table key present in the graphics block → its value as written, in table order. Refuses any
// other layout, and a text past 4,096 elements or 24 levels below the root before the XML reader
// sees it.
Json parse(std::string_view data);

// The bytes with the value characters of the chosen self-closing elements replaced; read again
// and compared before they are answered.
std::string replace(std::string_view data, const Json& changes);

using game_proposal::Targets;

// The proposal for the parsed values on a tier ("fraco", "medio" or "forte") and the single
// confirmed graphics adapter's dedicated memory; never above the current value.
Targets targets(const Json& values, std::string_view tier, std::optional<std::uint64_t> budget);

}  // namespace velqora::services::gta_graphics
