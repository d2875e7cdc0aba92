#pragma once
// What Windows this is, asked of the system itself: the real build, the product type, the
// processor architecture, the join and device-management state and the console code page.
// Every answer that cannot be had is "unknown" (nullopt), never a guess.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velqora::platform {

// NETSETUP_JOIN_STATUS values of NetGetJoinInformation.
enum class JoinStatus : std::uint32_t { unknown = 0, unjoined = 1, workgroup = 2, domain = 3 };

struct [[nodiscard]] JoinInformation {
    std::uint32_t result = 1;  // the call's NET_API_STATUS; anything but 0 means no answer
    std::uint32_t status = 0;  // JoinStatus when result is 0 (other values are passed on as given)
};

// The system metric that is non-zero while the session is ending (SM_SHUTTINGDOWN).
inline constexpr std::int32_t SHUTTING_DOWN_METRIC = 0x2000;

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // Whether this machine is Windows at all (the simulated machine is).
    virtual bool is_windows() = 0;
    // The build from the file version of the system's own kernel library (kernel32.dll in
    // System32), which compatibility modes and manifests do not alter.
    virtual std::optional<std::uint32_t> kernel_build() = 0;
    // The build the system reports to the process.
    virtual std::optional<std::uint32_t> reported_build() = 0;
    // 1 workstation, 2 domain controller, 3 server.
    virtual std::optional<std::uint32_t> product_type() = 0;
    // The processor architecture's name ("AMD64", "ARM64", "x86"); empty when unknown.
    virtual std::string architecture() = 0;
    // NetGetJoinInformation for the local machine.
    virtual JoinInformation join_information() = 0;
    // IsDeviceRegisteredWithManagement of MDMRegistration.dll, loaded from System32 only and
    // asked for no account name; nullopt when it cannot be loaded or fails.
    virtual std::optional<bool> mdm_registered() = 0;
    // The OEM code page console tools write in (0 when unknown).
    virtual std::uint32_t oem_code_page() = 0;
    // Active logical processors in all processor groups (GetActiveProcessorCount with
    // ALL_PROCESSOR_GROUPS) and the number of active processor groups
    // (GetActiveProcessorGroupCount); nothing when unknown.
    virtual std::optional<std::uint32_t> logical_processors() { return std::nullopt; }
    virtual std::optional<std::uint32_t> processor_groups() { return std::nullopt; }
    // GetSystemMetrics(`index`); nothing when the system cannot be asked.
    virtual std::optional<std::int32_t> system_metric(std::int32_t index) {
        (void)index;
        return std::nullopt;
    }
    // Decodes `bytes` of `code_page` with the system's own tables, undecodable bytes replaced;
    // nullopt when the system cannot.
    virtual std::optional<std::string> decode(std::uint32_t code_page, std::string_view bytes) {
        (void)code_page;
        (void)bytes;
        return std::nullopt;
    }
};

// For machines that are not Windows: nothing is known.
SystemInfo& unknown_system();

}  // namespace velqora::platform
