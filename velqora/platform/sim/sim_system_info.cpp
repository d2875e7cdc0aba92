#include "velqora/platform/sim/sim_system_info.hpp"

#include <charconv>
#include <limits>

#include "velqora/platform/displays.hpp"

namespace velqora::platform::sim {

namespace {

std::optional<std::uint32_t> whole_text(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> whole(const Json& j) {
    // Signed or unsigned, as a change made in this process or one read back from the disk holds it.
    if (!j.is_number_integer() || (!j.is_number_unsigned() && j.get<std::int64_t>() < 0)) return std::nullopt;
    const auto v = j.get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

Json SimSystemInfo::windows() {
    return store_.with_state([](Json& state, bool&) {
        const auto it = state.find("windows");
        return it != state.end() && it->is_object() ? *it : Json::object();
    });
}

Json SimSystemInfo::cpu() {
    return store_.with_state([](Json& state, bool&) {
        const auto it = state.find("cpu");
        return it != state.end() && it->is_object() ? *it : Json::object();
    });
}

std::optional<std::uint32_t> SimSystemInfo::logical_processors() {
    const Json c = cpu();
    const auto it = c.find("threads");
    return it != c.end() ? whole(*it) : std::nullopt;
}

std::optional<std::uint32_t> SimSystemInfo::processor_groups() {
    const Json c = cpu();
    if (const auto it = c.find("processor_groups"); it != c.end()) return whole(*it);
    const auto threads = logical_processors();
    if (!threads || *threads == 0) return std::nullopt;
    return (*threads + 63) / 64;
}

std::optional<std::uint32_t> SimSystemInfo::kernel_build() {
    const Json w = windows();
    const auto it = w.find("kernel_file_version");
    if (it == w.end() || !it->is_string()) return std::nullopt;
    const std::string version = it->get<std::string>();
    // major.minor.build.revision
    std::size_t start = 0;
    for (int part = 0; part < 2; ++part) {
        start = version.find('.', start);
        if (start == std::string::npos) return std::nullopt;
        ++start;
    }
    const auto end = version.find('.', start);
    if (end == std::string::npos) return std::nullopt;
    return whole_text(std::string_view(version).substr(start, end - start));
}

std::optional<std::uint32_t> SimSystemInfo::reported_build() {
    const Json w = windows();
    const auto it = w.find("current_build");
    if (it == w.end() || !it->is_string()) return std::nullopt;
    return whole_text(it->get<std::string>());
}

std::optional<std::uint32_t> SimSystemInfo::product_type() {
    const Json w = windows();
    if (auto it = w.find("product_type"); it != w.end()) return whole(*it);
    const auto it = w.find("installation_type");
    if (it == w.end() || !it->is_string()) return std::nullopt;
    const std::string kind = it->get<std::string>();
    if (kind == "Client") return 1;
    if (kind == "Server" || kind == "Server Core") return 3;
    return std::nullopt;
}

std::string SimSystemInfo::architecture() {
    const Json w = windows();
    const auto it = w.find("architecture");
    return it != w.end() && it->is_string() ? it->get<std::string>() : std::string();
}

JoinInformation SimSystemInfo::join_information() {
    const Json w = windows();
    if (auto it = w.find("join_status"); it != w.end()) {
        const auto status = whole(*it);
        if (!status) return {2221, 0};  // the query failed (NERR_UserNotFound stands for any error)
        return {0, *status};
    }
    const auto joined = w.find("domain_joined");
    if (joined == w.end() || !joined->is_boolean()) return {2221, 0};
    if (joined->get<bool>()) return {0, static_cast<std::uint32_t>(JoinStatus::domain)};
    const std::string workgroup = w.value("workgroup", "");
    return {0, static_cast<std::uint32_t>(workgroup.empty() ? JoinStatus::unjoined : JoinStatus::workgroup)};
}

std::optional<bool> SimSystemInfo::mdm_registered() {
    const Json w = windows();
    const auto managed = w.find("managed");
    if (managed == w.end() || !managed->is_object()) return std::nullopt;
    const auto it = managed->find("mdm_enrolled");
    if (it == managed->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::int32_t> SimSystemInfo::system_metric(std::int32_t index) {
    if (index == display::REMOTE_SESSION_METRIC || index == display::REMOTE_CONTROL_METRIC) {
        const char* name = index == display::REMOTE_SESSION_METRIC ? "remote_session" : "remote_control";
        return store_.with_state([&](Json& state, bool&) -> std::optional<std::int32_t> {
            const auto it = state.find(name);
            if (it == state.end()) return 0;
            if (!it->is_boolean()) return std::nullopt;
            return it->get<bool>() ? 1 : 0;
        });
    }
    if (index != SHUTTING_DOWN_METRIC) return std::nullopt;
    return store_.with_state([](Json& state, bool&) -> std::optional<std::int32_t> {
        const auto it = state.find("shutting_down");
        if (it == state.end()) return 0;
        if (!it->is_boolean()) return std::nullopt;
        return it->get<bool>() ? 1 : 0;
    });
}

std::uint32_t SimSystemInfo::oem_code_page() {
    const Json w = windows();
    const auto it = w.find("oem_code_page");
    return it != w.end() ? whole(*it).value_or(0) : 0;
}

}  // namespace velqora::platform::sim
