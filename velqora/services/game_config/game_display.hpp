#pragma once
// What a game's own settings file says about its resolution and graphics quality, read only, and
// the one short conditions text a benchmark keeps beside its frame rates. Values from the file
// are always saved values ("salva"), never what the game renders now. Nothing here writes,
// keeps state or raises to the benchmark side: a settings file never makes a benchmark fail.
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::game_ini_options {
class GameIniOptions;
}

namespace velqora::services::game_display {

inline constexpr std::size_t MAX_BYTES = 524288;
inline constexpr std::size_t CONDITIONS_CHARACTERS = 160;
inline constexpr std::size_t QUALITY_ENTRIES = 3;

inline constexpr std::string_view TOO_LARGE = "Configuração extensa.";
inline constexpr std::string_view AMBIGUOUS = "Configuração gráfica ambígua ou não reconhecida.";
inline constexpr std::string_view MEASURE_MESSAGE = "Você pode fazer a medição em tela cheia ou em janela.";

// The number of a text of 2 to 5 decimal digits whose value is from 100 to 16,384.
std::optional<int> positive(std::string_view value);

// The saved hint of a game's settings file: `saved_size` ([width, height] or null) and `quality`
// ("Parcial: " and up to three "label: value" entries joined by "; ", or null); an empty object
// when the file is not the game's kind (an unrecognised video block, an Unreal id without its
// settings class). Refuses with TOO_LARGE, AMBIGUOUS (undecodable, a NUL, a key or section given
// twice, a malformed INI document) or the settings parser's own refusal, as AdjustmentErrors.
Json inspect_bytes(std::string_view game, std::string_view raw);

// Where collect finds a game's settings file: the platform, the settings adapter of an INI game
// (null for none), and whether the Minecraft adapter is there.
struct Sources {
    platform::Platform& platform;
    std::function<game_ini_options::GameIniOptions*(std::string_view game)> ini_game;
    bool minecraft = false;
};

// The saved hint of the captured process's game with `game` added, or the empty object when the
// target is no single supported game, its file is unknown, unreadable or too large, or it is
// refused. Minecraft's folder is the one "--gameDir" of the process's command line (exactly one,
// absolute); the command line is read for that only and never logged or kept. Never raises.
Json collect(const Sources& sources, const Json& target) noexcept;

// The conditions record: the window record (`width`, `height`, …) with `conditions` (the size,
// saved or the window's, and the saved quality, joined by " · ", at most 160 characters),
// `quality`, `saved_resolution`, `quality_source`, `detected` and `message` set. `saved` may be
// null or empty. Never raises.
Json combine(const Json& window, const Json& saved) noexcept;

}  // namespace velqora::services::game_display
