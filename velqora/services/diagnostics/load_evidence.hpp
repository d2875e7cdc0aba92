#pragma once
// How loaded the machine is, as evidence for the proposals that depend on it: three samples half
// a second apart of the current user's processes and of the whole system, with processor, memory,
// disk and commit-charge figures, memory pressure and the three largest processes; in the
// detailed form also the network rates, the game's process and the background clients.
//
// The program's own process tree and other users' processes are never part of it. Everything but
// a cancellation ends as a null, a skipped process or an empty list: the analysis itself fails
// only with "Análise cancelada.".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/clock.hpp"
#include "velqora/platform/metrics.hpp"

namespace velqora::services::load_evidence {

// Waits `seconds`; tests move the injected clock instead of sleeping.
using Pause = std::function<void(double seconds)>;
// The pause of a running program: the thread sleeps.
Pause sleeping_pause();

inline constexpr int SAMPLES = 3;
inline constexpr double SAMPLE_INTERVAL_S = 0.5;
inline constexpr std::size_t MAX_PROCESSES = 512;
inline constexpr double WALK_SECONDS = 0.25;
inline constexpr double DETAILED_WALK_SECONDS = 0.1;
inline constexpr std::size_t TOP_PROCESSES = 3;
inline constexpr std::size_t MAX_CLIENTS = 12;
inline constexpr std::size_t MAX_TEMPERATURES = 8;
inline constexpr std::size_t MAX_TEMPERATURES_PER_SOURCE = 4;
// Memory pressure: at least this share in use with less than this much available.
inline constexpr double PRESSURE_PERCENT = 85.0;
inline constexpr std::uint64_t PRESSURE_AVAILABLE_BYTES = 1073741824ull;
// Bounds of the walk that finds the program's own descendants.
inline constexpr std::size_t MAX_TREE_WALK = 4096;

inline constexpr const char* CANCELLED = "Análise cancelada.";
inline constexpr const char* MESSAGE =
    "Três amostras do seu usuário. Consumo alto, sozinho, não comprova um gargalo.";

// The commit charge: {used, limit, peak} in bytes and {percent}; null when the system does not
// give it, or gives a zero page size or a zero limit.
Json commitment(platform::Metrics& metrics);

class LoadEvidence {
public:
    using Cancel = std::function<bool()>;

    // `clients`: the process names of the background programs (compared without case), used by
    // the detailed form.
    LoadEvidence(platform::Metrics& metrics, platform::Clock& clock, Pause pause,
                 std::vector<std::string> clients = {});

    // The load evidence (see the header comment); `target` is {pid, created} of the game's
    // process for the detailed form. Fails with AdjustmentError CANCELLED when `cancel` answers
    // true before a sample.
    Json analyze(const Cancel& cancel = {}, bool details = false, const Json& target = Json()) const;

private:
    platform::Metrics& metrics_;
    platform::Clock& clock_;
    Pause pause_;
    std::vector<std::string> clients_;
};

}  // namespace velqora::services::load_evidence
