#pragma once
// An update channel for a development run on the simulated machine, named by the environment:
// VELQORA_DEV_UPDATE_CHANNEL is the path of a JSON file {"url", "key", "ca_pem", "port"} (the
// manifest's address, the signing key in Base64, an authority trusted besides the system's, and
// the port that stands for 443 on 127.0.0.1). Such a run installs nothing real: its hand-off is the
// simulation's. The Windows build never reads it, so what an installed program trusts is only what
// it was built with.
#include <optional>
#include <string>

#include "velqora/platform/environment.hpp"

namespace velqora::host {

struct DevelopmentChannel {
    std::string url;
    std::string key;
    std::string ca_pem;
    unsigned port = 443;
};

// Nothing without the variable, on Windows, or when the file is not such an object (logged).
std::optional<DevelopmentChannel> development_update_channel(const platform::Environment& environment);

}  // namespace velqora::host
