#pragma once
// Guidance for the user's own visit to the firmware set-up, from what Windows reports of the
// firmware, the board, the memory modules, the processor and the display adapters: which manual
// to read, whether memory profiles (XMP/EXPO) or resizable BAR are worth checking, and what to
// leave alone. Support and activation are always left to the user's check in the set-up; nothing
// here is changed or confirmed. Logged to "velqora.bios".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::bios_analysis {

inline constexpr const char* INVENTORY_SCRIPT = "bios_analysis.inventory";

inline constexpr double INVENTORY_SECONDS = 18.0;
inline constexpr int CLASS_SECONDS = 3;
inline constexpr std::size_t MAX_OUTPUT = 32768;  // characters
inline constexpr std::size_t MAX_GPUS = 8;
inline constexpr std::size_t MAX_MODULES = 16;
inline constexpr std::size_t MAX_TEXT = 160;
inline constexpr std::uint64_t MAX_CORES = 1024;
inline constexpr std::uint64_t MAX_MHZ = 99999;
inline constexpr std::uint64_t MAX_CAPACITY = 1125899906842624ull;  // 1 PiB
inline constexpr std::uint64_t SMALL_MEMORY = 9126805504ull;       // 8.5 GiB
inline constexpr std::size_t MAX_OPPORTUNITIES = 4;

inline constexpr std::string_view CIM_SOURCE = "CIM/WMI";
inline constexpr std::string_view REGISTRY_SOURCE = "Registro do hardware (alternativa)";
inline constexpr std::string_view WINDOWS_ONLY = "Esta leitura está disponível no Windows.";
inline constexpr std::string_view UNREAD =
    "Não foi possível ler o inventário. Confira os logs; dados ausentes não comprovam incompatibilidade.";

// The inventory: the six classes, each through CIM (3 s) and else WMI, as one JSON object with the
// keys of the result and `missing` (the classes neither could read).
platform::ScriptRequest inventory_request();

// A text as the inventory keeps it: a list becomes its text elements joined by " · ", non-printable
// characters go, trimmed and cut to 160 characters; null for anything else, for an empty text and
// for the placeholders "default string", "to be filled by o.e.m." and "unknown".
Json clean_text(const Json& value);

// The result of what was read: `registry` holds the fallback's raw values (manufacturer, board,
// bios_vendor, version, cpu; anything missing or null), `inventory` the script's object (anything
// else counts as none), `ram_total_bytes` the physical memory total.
Json result_of(const Json& registry, const Json& inventory, std::optional<std::uint64_t> ram_total_bytes);

// Reads the registry fallback, the memory total and the inventory and builds the result. Never
// fails outward: off Windows it is the starting result with WINDOWS_ONLY.
Json analyze_bios(platform::Platform& platform, WriterTracking& tracking);

// The guidance rows ({title, detail}) of a result.
Json recommendations(const Json& result);

// At most four opportunity rows ({title, detail, scope}) of a result, with the static record
// (`ram_total`, `gpus`) and the state record (`has_battery`, `plugged`) when they are objects.
Json personalized_opportunities(const Json& result, const Json& hardware = Json(), const Json& system = Json());

// True when every name is text naming an integrated adapter (Intel UHD/Iris/HD Graphics, AMD
// Vega or Radeon Graphics); false for an empty list and anything that is not a list.
bool integrated_only(const Json& names);

}  // namespace velqora::services::bios_analysis
