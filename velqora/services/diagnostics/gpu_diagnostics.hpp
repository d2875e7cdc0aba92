#pragma once
// The report of the GPU page: the adapters with their vendor, memory and the driver version and
// status that Windows reports, with fixed advisory texts. Only reads; never fails outward.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::gpu_diagnostics {

struct Vendor {
    std::uint32_t pci;
    std::string_view name;
    std::string_view key;
};

inline constexpr std::array<Vendor, 3> VENDORS = {{
    {0x10DE, "NVIDIA", "nvidia"},
    {0x1002, "AMD", "amd"},
    {0x8086, "Intel", "intel"},
}};
inline constexpr std::string_view UNCONFIRMED_VENDOR = "Não confirmado";

inline constexpr std::size_t MAX_ROWS = 16;
inline constexpr std::size_t MAX_TEXT = 160;
inline constexpr std::size_t MAX_DRIVERS_OUTPUT = 32768;  // characters

inline constexpr const char* DRIVERS_SCRIPT = "gpu_diagnostics.drivers";

inline constexpr std::string_view MESSAGE = "Detectar a placa não confirma qual está em uso no jogo.";
inline constexpr std::string_view RECOMMENDATION = "Para aliviar a GPU, revise resolução e texturas do jogo.";
inline constexpr std::string_view CACHE_MESSAGE =
    "A limpeza considera apenas caches gráficos reconhecidos e antigos. Os jogos podem ter travadas temporárias ao "
    "recriá-los.";
inline constexpr std::string_view DRIVER_MESSAGE =
    "Driver instalado não significa atualizado. Consulte o fabricante; a análise não instala nada.";

// What Windows says of one display adapter's driver; a field is present only when Windows gave text.
struct DriverRow {
    std::optional<std::string> name;            // Name
    std::optional<std::string> driver_version;  // DriverVersion
    std::optional<std::string> status;          // Status
};

// {"Name", "DriverVersion", "Status"}, each only when present.
Json to_json(const DriverRow& row);

// The driver query: the first 16 Win32_VideoController instances' Name, DriverVersion, DriverDate
// and Status as a JSON list, UTF-8 without a byte-order mark.
platform::ScriptRequest drivers_request();

// The driver rows of the query's output: a list (a single object counts as one) of at most 16
// objects; anything else, or more than 32768 characters, gives an empty list.
std::vector<DriverRow> parse_drivers(std::string_view output);

// Runs the driver query; empty off Windows and on any failure.
std::vector<DriverRow> drivers(platform::Platform& platform, WriterTracking& tracking);

// The GPU report of the static record (as JSON; null when there is none) and the driver rows.
Json analyze(const Json& static_record, const std::vector<DriverRow>& drivers);
// The same, reading the driver rows.
Json analyze(platform::Platform& platform, WriterTracking& tracking, const Json& static_record);

}  // namespace velqora::services::gpu_diagnostics
