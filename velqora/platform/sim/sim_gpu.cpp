// DXGI on the simulated machine: the image's display adapters with their memory sizes, then the
// Microsoft Basic Render Driver that every Windows lists last as a software adapter.
//
// Faults: "fail_read" with target "dxgi:enumerate" makes the read fail as a missing DXGI does;
// "time_out" with the same target ends the enumeration after the first adapter, as the time budget would.
#include "velqora/platform/gpu.hpp"

#include "velqora/platform/sim/facilities.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"

namespace velqora::platform {

namespace sim {

namespace {

constexpr std::uint32_t MICROSOFT = 0x1414;

class SimGpu final : public Gpu {
public:
    explicit SimGpu(SimPlatform& machine) : machine_(machine) {}

    GpuEnumeration collect() override {
        if (machine_.consume_fault("fail_read", "dxgi:enumerate")) throw GpuError("DXGI indisponível.");
        const bool cut = machine_.consume_fault("time_out", "dxgi:enumerate").has_value();
        GpuEnumeration e = peek_state(machine_, [](const Json& state) {
            GpuEnumeration out;
            const auto visible = whole_member(section(state, "memory"), "visible_bytes").value_or(0);
            const auto gpus = state.find("gpus");
            if (gpus != state.end() && gpus->is_array()) {
                for (const auto& g : *gpus) {
                    if (!g.is_object()) continue;
                    GpuAdapter a;
                    a.name = g.value("name", "");
                    a.dedicated_bytes = whole_member(g, "dedicated_memory_bytes").value_or(0);
                    // Windows lets every adapter share up to half of the memory it sees.
                    a.shared_bytes = whole_member(g, "shared_memory_bytes").value_or(visible / 2);
                    a.vendor = hex_number(g.value("vendor_id", Json())).value_or(0);
                    if (g.value("remote", false)) a.flags |= GPU_FLAG_REMOTE;
                    if (g.value("software", false)) a.flags |= GPU_FLAG_SOFTWARE;
                    out.entries.push_back(std::move(a));
                }
            }
            out.entries.push_back({"Microsoft Basic Render Driver", 0, visible / 2, MICROSOFT, GPU_FLAG_SOFTWARE});
            out.truncated = out.entries.size() > GPU_MAX_ADAPTERS;
            if (out.truncated) out.entries.resize(GPU_MAX_ADAPTERS);
            return out;
        });
        if (cut) {
            e.entries.resize(std::min<std::size_t>(e.entries.size(), 1));
            e.truncated = true;
        }
        return e;
    }

private:
    SimPlatform& machine_;
};

}  // namespace

std::unique_ptr<Gpu> new_sim_gpu(SimPlatform& machine) { return std::make_unique<SimGpu>(machine); }

}  // namespace sim

}  // namespace velqora::platform
