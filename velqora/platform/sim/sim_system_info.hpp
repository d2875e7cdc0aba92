#pragma once
// What Windows the simulated machine is, from the image's "windows" section.
#include "velqora/platform/sim/store.hpp"
#include "velqora/platform/system_info.hpp"

namespace velqora::platform::sim {

class SimSystemInfo : public SystemInfo {
public:
    explicit SimSystemInfo(Store& store) : store_(store) {}

    bool is_windows() override { return true; }
    // The third part of "kernel_file_version" ("10.0.22621.3880" gives 22621).
    std::optional<std::uint32_t> kernel_build() override;
    // "current_build".
    std::optional<std::uint32_t> reported_build() override;
    // "product_type" when given, else from "installation_type" (Client 1, Server 3).
    std::optional<std::uint32_t> product_type() override;
    std::string architecture() override;
    // "join_status" when given ("error", or a status 0 to 3), else from "domain_joined" and
    // "workgroup".
    JoinInformation join_information() override;
    // "managed.mdm_enrolled" (true or false); anything else is a query that failed.
    std::optional<bool> mdm_registered() override;
    std::uint32_t oem_code_page() override;
    // "cpu.threads"; "cpu.processor_groups" when given, else one group per 64 threads (as
    // Windows forms them).
    std::optional<std::uint32_t> logical_processors() override;
    std::optional<std::uint32_t> processor_groups() override;
    // SHUTTING_DOWN_METRIC from the state's "shutting_down" (1 when true, 0 when false or absent);
    // any other value is a call that failed. The remote-session metrics from
    // "remote_session" and "remote_control" in the same way. Other metrics are not simulated.
    std::optional<std::int32_t> system_metric(std::int32_t index) override;

private:
    Json cpu();
    Json windows();

    Store& store_;
};

}  // namespace velqora::platform::sim
