#pragma once
// One short reading of how busy the machine is right now, for the extended diagnostics page:
// per-core processor use over 0.2 s and the graphics adapters' load (from nvidia-smi, else from
// the WMI sensors of LibreHardwareMonitor or OpenHardwareMonitor), with notes that say what the
// figures can and cannot tell. Never fails outward: a source that fails gives no rows.
#include <cstddef>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/diagnostics/load_evidence.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::load_snapshot {

inline constexpr const char* WMI_SCRIPT = "load_snapshot.wmi";
inline constexpr double CORE_INTERVAL_S = 0.2;
inline constexpr double NVIDIA_TIMEOUT_S = 3.0;
inline constexpr double WMI_TIMEOUT_S = 5.0;
// WMI output read at most, in characters; sensors kept per namespace and elements read.
inline constexpr std::size_t MAX_WMI_OUTPUT = 32768;
inline constexpr std::size_t MAX_WMI_PER_NAMESPACE = 16;
inline constexpr std::size_t MAX_WMI_ELEMENTS = 32;
inline constexpr std::size_t MAX_SOURCE = 100;

inline constexpr std::string_view SCOPE =
    "Uso do computador no momento da leitura; não mede FPS nem aponta sozinho a causa de travadas.";
inline constexpr std::string_view NVIDIA_SCOPE = "Adaptador, todos os processos";
inline constexpr std::string_view WMI_SCOPE = "Sensor do adaptador; confirme a GPU utilizada pelo jogo";

// The load sensors of both monitoring namespaces, as one JSON list (wrapped so that one element
// stays a list) of {name, id, value, source}.
platform::ScriptRequest wmi_request();

// Adapter load rows {name, percent, celsius, source, scope} from nvidia-smi; empty on any failure.
Json nvidia(platform::Platform& platform);
// The same from an nvidia-smi output.
Json parse_nvidia(std::string_view output);
// Adapter load rows from the monitoring programs' sensors; empty on any failure.
Json wmi(platform::Platform& platform, WriterTracking& tracking);
// The same from the query's decoded answer (any value).
Json parse_wmi(const Json& answer);

// The snapshot of per-core values (any JSON values; only numbers from 0 to 100 count) and
// adapter rows.
Json summarize(const Json& cores, const Json& gpus);

// Per-core use over CORE_INTERVAL_S (the wait is `pause`), the adapter rows from nvidia-smi or
// else from WMI, summarised; off Windows the summary of nothing.
Json collect(platform::Platform& platform, WriterTracking& tracking, const load_evidence::Pause& pause);

}  // namespace velqora::services::load_snapshot
