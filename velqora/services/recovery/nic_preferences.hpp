#pragma once
// Two advanced properties of the one physical PCI network adapter of the active connection:
// interrupt moderation and Energy Efficient Ethernet. A property is only switched when the
// adapter's driver already offers it as a choice between "0" and "1"; nothing is ever created,
// and the write does not restart the adapter, so the change takes effect when the adapter or the
// PC restarts.
//
// A snapshot is {"guid": the adapter's braced interface GUID, "pnp": its PCI device instance id,
// "keyword": the property's standard keyword, "value": "0" or "1"}. One query answers both keys;
// inside an analysis (analysis_snapshot) its rows are kept per adapter identity on the calling
// thread and reused.
#include <array>
#include <memory>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/recovery/snapshot_adapter.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::nic_preferences {

struct Property {
    std::string_view key;
    std::string_view keyword;
};
inline constexpr std::array<Property, 2> PROPERTIES = {{
    {"nic_interrupt_moderation", "*InterruptModeration"},
    {"nic_eee", "*EEE"},
}};
inline constexpr std::array<std::string_view, 2> KEYS = {"nic_interrupt_moderation", "nic_eee"};
bool owns(std::string_view key);
// The key's keyword; empty for another key.
std::string_view keyword_of(std::string_view key);

inline constexpr double QUERY_TIMEOUT_S = 12.0;
// Rows of one query: one per keyword at most.
inline constexpr std::size_t MAX_ROWS = 2;

inline constexpr const char* QUERY_SCRIPT = "nic_preferences.query";
inline constexpr const char* WRITE_SCRIPT = "nic_preferences.write";

// True only for a NIC key and a snapshot of exactly the four members: a braced GUID, a PCI
// device id, the key's own keyword and the text "0" or "1". Never throws.
bool valid(std::string_view key, const Json& snapshot);
// The same property with the value "0" (moderation off, Energy Efficient Ethernet off).
Json goal(std::string_view key, const Json& before);

// The query: the adapter the snapshot names (null: the one active adapter with an IPv4 default
// gateway), its PCI device and a row for each keyword it offers as a 0/1 choice.
platform::ScriptRequest query_request(const Json* snapshot);
// The elevated helper: exit 21 when the adapter, device or property is no longer `expected`
// (or does not offer the target's value), 20 for any failure, 0 once written without a restart.
// AdjustmentError for snapshots that are not valid or differ in adapter, device or keyword.
platform::ScriptRequest write_request(std::string_view key, const Json& expected, const Json& target);

class NicPreferences : public SnapshotAdapter {
public:
    NicPreferences(platform::Platform& platform, WriterTracking& tracking);

    bool owns(std::string_view key) const override { return nic_preferences::owns(key); }
    bool valid(std::string_view key, const Json& snapshot) const override {
        return nic_preferences::valid(key, snapshot);
    }
    Json goal(std::string_view key, const Json& before) const override { return nic_preferences::goal(key, before); }

    // Nothing beyond the backend's own preconditions: the query decides.
    void check(std::string_view key, const compatibility::WindowsContext& context) override;
    Json read(std::string_view key, const Json* snapshot) override;
    void write(std::string_view key, const Json& expected, const Json& target, CapturePermissions& launcher) override;

    // The query's rows per adapter identity, for one analysis on the calling thread. Scopes nest;
    // outside one every read runs the query.
    std::unique_ptr<AnalysisCache> analysis_snapshot() override;

private:
    // `cached`: the scope's rows may answer (reads that confirm a write always ask Windows).
    Json read(std::string_view key, const Json* snapshot, bool cached);

    platform::Platform& platform_;
    WriterTracking& tracking_;
};

}  // namespace velqora::services::nic_preferences
