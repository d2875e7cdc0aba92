#pragma once
// The short, user-requested diagnosis of the network: ICMP samples to one or all test
// destinations and to the next hop, Wi-Fi signal details, a read-only view of some adapter
// offloads, the local interfaces' traffic over about three seconds and a comparison with the
// previous run on the same route, explained in cautious findings and recommendations. It changes
// nothing on the machine and keeps nothing on disk. A measured analysis leaves a receipt that the
// session's optional QoS test asks for (require_recent).
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/diagnostics/load_evidence.hpp"
#include "velqora/services/shell/writer_tracking.hpp"
#include "velqora/services/tuning/network_connection.hpp"

namespace velqora::services::network_analysis {

inline constexpr double SPACING_S = 20.0;
inline constexpr double PING_TIMEOUT_S = 12.0;
inline constexpr std::size_t MAX_PING_CHARACTERS = 32768;
inline constexpr int MAX_REPLIES = 32;
inline constexpr double NETSH_TIMEOUT_S = 6.0;
inline constexpr std::size_t MAX_NETSH_CHARACTERS = 16384;
inline constexpr const char* FEATURES_SCRIPT = "network_analysis.nic_features";
inline constexpr double FEATURES_TIMEOUT_S = 12.0;
inline constexpr std::size_t MAX_FEATURE_ADAPTERS = 8;
inline constexpr std::size_t MAX_FEATURES = 8;
inline constexpr std::size_t MAX_INTERFACES = 32;
inline constexpr std::size_t MAX_INTERFACE_NAME = 120;
inline constexpr std::size_t MAX_TRAFFIC = 8;
inline constexpr double TRAFFIC_WAIT_S = 3.0;
inline constexpr double RECEIPT_S = 300.0;
inline constexpr double COMPARISON_MIN_S = 20.0;
inline constexpr double COMPARISON_MAX_S = 600.0;
inline constexpr int QOS_SAMPLES = 3;
inline constexpr std::size_t MAX_FINDINGS = 5;
inline constexpr std::size_t MAX_RECOMMENDATIONS = 5;
inline constexpr const char* POOL_PREFIX = "Velqora-network";

// ---- one ping ----

// The report of a run that failed or printed too much.
Json failed_report();
// PING.EXE's output, English or Portuguese: reply times ("=" or "<", comma decimals), the
// summary's counts and the figures derived from them.
Json parse_ping(std::string_view output);
// System32's PING.EXE, 8 requests, 1 s each, to `address`.
std::vector<std::string> ping_command(platform::Platform& platform, std::string_view address);
Json measure_address(platform::Platform& platform, WriterTracking& tracking, std::string_view address);

// ---- readings ----

platform::ScriptRequest features_request();
// The helper's parsed answer as adapter feature rows (anything but a list: none).
Json normalise_features(const Json& answer);
Json nic_features(platform::Platform& platform, WriterTracking& tracking);

// netsh's "wlan show interfaces" output: signal, channel and rates, or null when none was read.
Json parse_wifi(std::string_view output);
Json read_wifi_details(platform::Platform& platform, WriterTracking& tracking);

// The received and sent byte counters of at most 8 of the named interfaces, as an object by name;
// null when the system could not list them.
Json traffic_snapshot(platform::Metrics& metrics, const std::vector<std::string>& names);
// The rates between two snapshots `seconds` apart (0.1 to 120 s; else none), at most 8 rows.
Json traffic_rates(const Json& first, const Json& second, double seconds);

// ---- conclusions ----

Json recommend_target(const Json& rows);
Json interpret(const Json& result);
Json network_recommendations(const Json& result);

using Pause = load_evidence::Pause;

class NetworkAnalysis {
public:
    NetworkAnalysis(platform::Platform& platform, WriterTracking& tracking, Pause pause);

    // A target id of TARGETS or "auto", and the options (null: every check). Fails with
    // AdjustmentError only for bad arguments, off Windows and within 20 s of the last start.
    Json analyze(const Json& target = Json("cloudflare"), const Json& options = Json());
    // Passes only after a measured analysis of at least three replies in the last 300 s.
    void require_recent() const;
    // Adds findings, recommendations, the receipt, "can_test_qos" and "tuning".
    Json finish(Json result);

private:
    struct Receipt {
        double at;
        bool measured;
        std::int64_t samples;
    };
    struct Previous {
        Json fingerprint;
        double at;
        double average_ms;
    };

    Json measure_all();

    platform::Platform& platform_;
    WriterTracking& tracking_;
    Pause pause_;
    mutable std::mutex mutex_;  // the receipt: read by the QoS authorisation on other threads
    std::optional<double> last_;
    std::optional<Receipt> receipt_;
    std::optional<Previous> previous_;
};

}  // namespace velqora::services::network_analysis
