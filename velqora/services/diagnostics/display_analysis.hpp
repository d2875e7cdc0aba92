#pragma once
// A one-off, read-only inventory of the displays attached to the desktop: each adapter's current
// mode, the refresh rates its driver enumerates at that resolution, and the highest of them
// when the enumeration was whole (the suggested rate). It never changes a mode; the refresh-rate
// trial takes its eligibility and proposal from this report.
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/displays.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::display_analysis {

inline constexpr double SCAN_SECONDS = 1.0;
inline constexpr std::uint32_t MAX_ADAPTERS = 16;
inline constexpr std::uint32_t MAX_MODES = 512;
inline constexpr std::uint32_t MAX_MONITORS = 16;
inline constexpr std::uint32_t MAX_RATE = 1000;

inline constexpr const char* SUGGESTED_MESSAGE =
    "Maior frequência enumerada nesta resolução; confira cabo, monitor e a imagem antes de manter uma troca.";
inline constexpr const char* NO_SUGGESTION_MESSAGE =
    "Sem troca recomendada nesta leitura. Modos desconhecidos/incompletos são preservados.";
inline constexpr const char* REPORT_MESSAGE =
    "Leitura apenas. Frequência do monitor não mede FPS do jogo. Teste de Hz depende de proposta compatível e "
    "autorização separada. APIs de driver ainda pendentes.";
inline constexpr const char* UNSUPPORTED_WINDOWS = "Monitor requer Windows cliente 10/11 confirmado.";

// A fixed UTF-16 array as text, up to its first zero unit.
std::string wide(const char16_t* units, std::size_t count);
template <std::size_t N>
std::string wide(const std::array<char16_t, N>& units) {
    return wide(units.data(), N);
}

// {width, height, hz, bpp, interlaced}.
Json mode_json(const platform::DisplayMode& mode);

// The summary members of a row: current, rates_same_resolution, enumeration_complete,
// suggested_hz, message.
Json summarize(const platform::DisplayMode& current, const std::vector<platform::DisplayMode>& modes, bool complete);

class DisplayAnalysis {
public:
    // The platform's own display functions; a scan needs a supported Windows client.
    explicit DisplayAnalysis(platform::Platform& platform);
    // An injected display interface (no Windows check); `metrics` null stands for a system
    // without GetSystemMetrics; `monotonic` is in seconds.
    DisplayAnalysis(platform::Displays& api, platform::SystemInfo* metrics, std::function<double()> monotonic);

    // {displays, limited, remote, automatic_change, message}.
    Json scan();

private:
    platform::Platform* platform_ = nullptr;
    platform::Displays& api_;
    platform::SystemInfo* metrics_;
    std::function<double()> monotonic_;
};

}  // namespace velqora::services::display_analysis
