#pragma once
// The DNS choice of the session experiments: which IPv4 DNS servers the physical adapter of the
// active route uses. Four public resolvers are offered; whatever was there before (fixed servers
// or automatic assignment) is the original the journal records and writes back. IPv6 settings,
// addresses and gateways are never touched.
//
// A snapshot is {"guid": the adapter's braced interface GUID, "automatic": no fixed servers,
// "servers": the IPv4 servers in the order Windows holds them}. The state is read by one
// PowerShell reader (DnsState) that the read helper and the elevated write helper share: it
// refuses an effective NRPT rule, a route that is not exactly one, an adapter that is not
// hardware, a NameServer of another kind and a NameServer that disagrees with the DNS client.
#include <array>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/recovery/snapshot_adapter.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::network_dns {

struct Provider {
    std::string_view name;
    std::string_view key;
    std::string_view title;
    std::array<std::string_view, 2> servers;
};
inline constexpr std::array<Provider, 4> PROVIDERS = {{
    {"cloudflare", "dns_cloudflare", "Cloudflare", {"1.1.1.1", "1.0.0.1"}},
    {"google", "dns_google", "Google", {"8.8.8.8", "8.8.4.4"}},
    {"quad9", "dns_quad9", "Quad9", {"9.9.9.9", "149.112.112.112"}},
    {"opendns", "dns_opendns", "OpenDNS", {"208.67.222.222", "208.67.220.220"}},
}};
inline constexpr std::array<std::string_view, 4> KEYS = {"dns_cloudflare", "dns_google", "dns_quad9", "dns_opendns"};
bool owns(std::string_view key);

// At most this many servers in one snapshot.
inline constexpr std::size_t MAX_SERVERS = 8;
inline constexpr double READ_TIMEOUT_S = 10.0;

inline constexpr const char* READ_SCRIPT = "network_dns.read";
inline constexpr const char* WRITE_SCRIPT = "network_dns.write";

// The reader's failure markers, each with the sentence the user is shown.
struct Marker {
    std::string_view marker;
    std::string_view sentence;
};
inline constexpr std::array<Marker, 8> ERRORS = {{
    {"route", "Não foi possível confirmar a rota IPv4 ativa. Conecte a rede e analise novamente."},
    {"physical", "A rota ativa usa um adaptador virtual/VPN ou não confirmou uma interface física."},
    {"NRPT", "Há regras DNS especiais neste PC. A configuração foi preservada."},
    {"registry", "O Windows não permitiu ler o DNS original deste adaptador."},
    {"kind", "O formato do DNS original não foi reconhecido."},
    {"family", "O Windows não confirmou o DNS IPv4 deste adaptador."},
    {"changing", "O DNS mudou durante a leitura. Analise novamente."},
    {"guid", "O identificador do adaptador não pôde ser validado."},
}};

// Canonical dotted-decimal IPv4: four decimal parts of 0 to 255 without leading zeros.
bool canonical_ipv4(std::string_view text);
// True only for a DNS key and a snapshot of exactly the three members and their forms; never
// throws.
bool valid(std::string_view key, const Json& snapshot);
// The same adapter with the provider's two servers, fixed.
Json goal(std::string_view key, const Json& before);

// The read helper: DnsState of the adapter the snapshot names, or of the active route's adapter
// without one. AdjustmentError for a snapshot that is not valid (its GUID then reaches no script).
platform::ScriptRequest read_request(std::string_view key, const Json* snapshot);
// The elevated helper: the managed-machine prelude (its registry key closed at once), the reader,
// and the compare-and-swap from `expected` to `target` inside the helper (exit 21 when the state
// is no longer `expected`, 20 for any failure or a result that is not `target`). AdjustmentError
// for snapshots that are not valid or name different adapters.
platform::ScriptRequest write_request(std::string_view key, const Json& expected, const Json& target);

class NetworkDns : public SnapshotAdapter {
public:
    NetworkDns(platform::Platform& platform, WriterTracking& tracking);

    bool owns(std::string_view key) const override { return network_dns::owns(key); }
    bool valid(std::string_view key, const Json& snapshot) const override { return network_dns::valid(key, snapshot); }
    Json goal(std::string_view key, const Json& before) const override { return network_dns::goal(key, before); }

    // Nothing beyond the backend's own preconditions: the read decides.
    void check(std::string_view key, const compatibility::WindowsContext& context) override;
    Json read(std::string_view key, const Json* snapshot) override;
    void write(std::string_view key, const Json& expected, const Json& target, CapturePermissions& launcher) override;

private:
    platform::Platform& platform_;
    WriterTracking& tracking_;
};

}  // namespace velqora::services::network_dns
