#pragma once
// Boot, device, page-file and hibernation experiments, changed machine-wide by the main program
// (which runs elevated) and taking effect after a restart. Each experiment's state is a snapshot
// that names exactly what it covers - the boot entry, the page files, or a list of registry items
// under fixed paths - so that a restoration writes back to the very device it read and nothing
// else. The module also holds `ps`, the hidden PowerShell runner with a JSON answer that several
// services share.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/recovery/snapshot_adapter.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::machine_experiments {

inline constexpr std::array<std::string_view, 8> KEYS = {
    "nagle", "gpu_msi", "nic_msi", "amd_ulps", "pagefile", "hibernation", "dynamic_tick", "gpu_interrupt_affinity",
};
bool owns(std::string_view key);

inline constexpr double PS_TIMEOUT_S = 20.0;
inline constexpr double BCDEDIT_TIMEOUT_S = 15.0;
inline constexpr double HIBERNATE_TIMEOUT_S = 20.0;
// Page files in one snapshot; device items in one snapshot; display controllers in one answer.
inline constexpr std::size_t MAX_PAGE_FILES = 16;
inline constexpr std::size_t MAX_ITEMS = 16;
inline constexpr std::size_t MAX_CONTROLLERS = 8;

inline constexpr const char* ENUM_PREFIX = "SYSTEM\\CurrentControlSet\\Enum\\";
inline constexpr const char* MSI_SUFFIX =
    "\\Device Parameters\\Interrupt Management\\MessageSignaledInterruptProperties";
inline constexpr const char* AFFINITY_SUFFIX = "\\Device Parameters\\Interrupt Management\\Affinity Policy";
inline constexpr const char* DISPLAY_CLASS_PREFIX =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\";
inline constexpr const char* POWER_KEY = "SYSTEM\\CurrentControlSet\\Control\\Power";
inline constexpr const char* INTERFACES_PREFIX = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

// The stable names of the helpers (the simulated machine answers them by these names).
inline constexpr const char* DISPLAY_CONTROLLERS_SCRIPT = "machine_experiments.display_controllers";
inline constexpr const char* NETWORK_ADAPTER_SCRIPT = "machine_experiments.network_adapter";
inline constexpr const char* ACTIVE_INTERFACES_SCRIPT = "machine_experiments.active_interfaces";
inline constexpr const char* PAGE_FILES_SCRIPT = "machine_experiments.page_files";
inline constexpr const char* PAGE_FILES_WRITE_SCRIPT = "machine_experiments.page_files_write";

// A registry failure other than a missing key or value: passed on as the platform's failure,
// which callers report as not confirmed.
class RegistryFailure : public std::runtime_error {
public:
    RegistryFailure(const std::string& what, platform::RegStatus status)
        : std::runtime_error(what), status_(status) {}
    platform::RegStatus status() const noexcept { return status_; }

private:
    platform::RegStatus status_;
};

// {8-4-4-4-12 hexadecimal digits}, either case, nothing around it.
bool is_braced_guid(std::string_view s);
// A PCI device instance id: "PCI\VEN_" then A-Z 0-9 _ &, a backslash, then A-Z 0-9 _ & . -
// (letters in either case).
bool is_pci_id(std::string_view s);

// Runs a fixed helper hidden, waits at most `timeout_seconds` and returns the JSON value it
// printed (read with the strict parser, a leading byte-order mark dropped). AdjustmentError off
// Windows, on a non-zero exit and on an answer that is not JSON; the runner's CommandTimeout
// passes on unchanged.
Json ps(platform::Platform& platform, WriterTracking& tracking, platform::ScriptRequest request,
        double timeout_seconds = PS_TIMEOUT_S);

// Kinds of a registry item: "dword" or "binary".
// HKEY_LOCAL_MACHINE\<path> value `name`, 64-bit view: a whole number (dword) or lower-case
// hexadecimal (binary); null when the key or the value does not exist. AdjustmentError for a
// value of another type; RegistryFailure for any other failure.
Json reg_read(platform::Platform& platform, const std::string& path, const std::string& name,
              std::string_view kind = "dword");
// Writes one registry item (creating its key) or, with a null value, deletes the value (a missing
// one is no error). RegistryFailure when Windows refuses.
void reg_write(platform::Platform& platform, const Json& item);

// Whether `item` is one of the registry items `key` may hold (exact members, fixed path forms).
bool allowed_item(std::string_view key, const Json& item);
// Whether `snapshot` is a well-formed state of `key`; never throws.
bool valid(std::string_view key, const Json& snapshot);
// The target state for a valid original (AdjustmentError for an invalid one).
Json goal(std::string_view key, const Json& before);
// Whether `current` is, item by item, the original or the target with the same items.
bool partial_matches(std::string_view key, const Json& current, const Json& before, const Json& after);

// The 8-byte little-endian mask with the two highest-numbered of `cpus` logical processors set,
// in hexadecimal (2 <= cpus <= 64).
std::string affinity_mask(unsigned cpus);

// ---- the helpers ----
platform::ScriptRequest display_controllers_request();
// `device`: a device instance id, or nothing for the adapter of the one active default route.
platform::ScriptRequest network_adapter_request(const std::optional<std::string>& device);
platform::ScriptRequest active_interfaces_request();
platform::ScriptRequest page_files_request();
platform::ScriptRequest page_files_write_request(const Json& target);

// A PCI device and its interrupt support (DEVPKEY_PciDevice_InterruptSupport: bit 1 MSI, bit 2
// MSI-X).
struct Device {
    std::string id;
    std::uint64_t interrupts = 0;
};
bool supports_msi(const Device& device);

class NativeExperiments : public SnapshotAdapter {
public:
    NativeExperiments(platform::Platform& platform, WriterTracking& tracking);

    bool owns(std::string_view key) const override { return machine_experiments::owns(key); }
    bool valid(std::string_view key, const Json& snapshot) const override {
        return machine_experiments::valid(key, snapshot);
    }
    Json goal(std::string_view key, const Json& before) const override { return machine_experiments::goal(key, before); }
    bool partial_matches(std::string_view key, const Json& current, const Json& before,
                         const Json& after) const override {
        return machine_experiments::partial_matches(key, current, before, after);
    }

    // Off Windows, and for the affinity key outside a 64-bit process with 4 to 64 logical
    // processors in one group: AdjustmentError.
    void check(std::string_view key);
    void check(std::string_view key, const compatibility::WindowsContext& context) override;

    // A guiding snapshot that is not valid is refused before anything runs.
    Json read(std::string_view key, const Json* snapshot) override;
    Json read(std::string_view key) { return read(key, nullptr); }

    // Changes nothing unless both snapshots are valid, name the same objects and the state still
    // equals `expected`; confirms by reading back.
    void write(std::string_view key, const Json& expected, const Json& target);
    void write(std::string_view key, const Json& expected, const Json& target, CapturePermissions& launcher) override;

    // The device queries.
    std::vector<Device> display_controllers();
    Device network_adapter(const std::optional<std::string>& device);
    // The braced GUID of the one interface with an IPv4 default route whose adapter is up.
    std::string active_interface();

private:
    Json read_dynamic_tick(const Json* snapshot);
    Json read_page_files();
    Json read_items(std::string_view key, const Json* snapshot);
    Json read_amd_ulps();
    // A System32 tool's exit code and output (console code page).
    std::pair<int, std::string> tool(std::string_view name, const std::vector<std::string>& arguments, double timeout);

    platform::Platform& platform_;
    WriterTracking& tracking_;
};

}  // namespace velqora::services::machine_experiments
