/*
 * Turns a raw adapter enumeration into a filtered list of hardware adapters, and separately
 * derives a single memory budget from the stored hardware record. probe checks the entire reading
 * first and filters afterwards, while dedicated_budget works on JSON alone and trusts nothing
 * about its shape. The two share no state; both answer doubt with an empty result instead of a
 * guess.
 */
#include "velqora/services/diagnostics/gpu_memory.hpp"

#include <exception>

#include "velqora/base/logging.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"

namespace velqora::services::gpu_memory {

namespace {

// Both sizes may equal GPU_MAX_MEMORY_BYTES; only a larger one is refused.
bool believable(const platform::GpuAdapter& a) {
    return !a.name.empty() && a.dedicated_bytes <= platform::GPU_MAX_MEMORY_BYTES &&
           a.shared_bytes <= platform::GPU_MAX_MEMORY_BYTES;
}

}  // namespace

Json to_json(const AdapterRow& row) {
    return Json{{"name", row.name},          {"dedicated_bytes", row.dedicated_bytes},
                {"shared_bytes", row.shared_bytes}, {"vendor", row.vendor},
                {"software", row.software},  {"remote", row.remote}};
}

Json to_json(const ProbeResult& result) {
    Json adapters = Json::array();
    for (const auto& a : result.adapters) adapters.push_back(to_json(a));
    return Json{{"adapters", std::move(adapters)}, {"complete", result.complete}, {"source", result.source}};
}

ProbeResult probe(platform::Gpu& reader) {
    platform::GpuEnumeration read;
    try {
        read = reader.collect();
    } catch (const std::exception& e) {
        logging::get("velqora.diagnosis")->debug("Leitura DXGI indisponível ({}).", diagnosis::error_kind(e));
        return {};
    } catch (...) {
        // Also catches exceptions not derived from std::exception, which carry no kind to log.
        return {};
    }
    if (read.entries.size() > platform::GPU_MAX_ADAPTERS) return {};
    // Checked before any filtering, so one unbelievable entry voids the whole reading, even if it
    // is a software or remote adapter that would be dropped anyway.
    for (const auto& a : read.entries) {
        if (!believable(a)) return {};
    }
    ProbeResult out;
    bool remote_seen = false;
    for (const auto& a : read.entries) {
        const bool remote = (a.flags & platform::GPU_FLAG_REMOTE) != 0;
        const bool software = (a.flags & platform::GPU_FLAG_SOFTWARE) != 0;
        // Remembered separately because the remote adapter itself is not kept. One hardware and
        // one remote adapter give one row, source "DXGI" and complete false; a software adapter
        // does not affect complete.
        remote_seen = remote_seen || remote;
        if (remote || software) continue;
        out.adapters.push_back({a.name, a.dedicated_bytes, a.shared_bytes, a.vendor, software, remote});
    }
    out.complete = !read.truncated && !remote_seen && !out.adapters.empty();
    out.source = out.adapters.empty() ? "none" : "DXGI";
    return out;
}

std::optional<std::uint64_t> dedicated_budget(const Json& hardware) {
    if (!hardware.is_object()) return std::nullopt;
    const auto complete = hardware.find("gpu_details_complete");
    if (complete == hardware.end() || !jsonutil::is_exactly_true(*complete)) return std::nullopt;
    const auto details = hardware.find("gpu_details");
    // With several adapters there is no single budget to name, so exactly one is required.
    if (details == hardware.end() || !details->is_array() || details->size() != 1) return std::nullopt;
    const Json& row = (*details)[0];
    if (!row.is_object()) return std::nullopt;
    // A missing flag or false counts as not set; anything else is not trusted as hardware.
    for (const char* flag : {"software", "remote"}) {
        const auto f = row.find(flag);
        // Stricter than a truth test: null, 0 or "" under either key also refuses the budget.
        if (f != row.end() && !(f->is_boolean() && !f->get<bool>())) return std::nullopt;
    }
    const auto dedicated = row.find("dedicated_bytes");
    if (dedicated == row.end()) return std::nullopt;
    const auto bytes = diagnosis::whole_up_to(*dedicated, platform::GPU_MAX_MEMORY_BYTES);
    // The lower bound is exclusive: 536870912 bytes gives nothing, 536870913 gives a budget.
    if (!bytes || *bytes <= MIN_BUDGET_BYTES) return std::nullopt;
    return bytes;
}

}  // namespace velqora::services::gpu_memory
