// The simulated machine reads a version resource the way Windows answers GetFileVersionInfoW: from
// the executable's own bytes on the simulated drive, by the portable reader, so an image's PE files
// carry the versions Windows would report for them.
#include "velqora/platform/file_versions.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/sim/facilities.hpp"

namespace velqora::platform::sim {

namespace {

class SimFileVersions final : public FileVersions {
public:
    explicit SimFileVersions(SimPlatform& machine) : machine_(machine) {}
    std::optional<std::string> file_version(const std::string& path) override {
        return portable_file_version(machine_.fs(), path);
    }

private:
    SimPlatform& machine_;
};

}  // namespace

std::unique_ptr<FileVersions> new_sim_file_versions(SimPlatform& machine) {
    return std::make_unique<SimFileVersions>(machine);
}

}  // namespace velqora::platform::sim
