#include "velqora/host/development_channel.hpp"

namespace velqora::host {

// An installed program trusts only the channel it was built with.
std::optional<DevelopmentChannel> development_update_channel(const platform::Environment&) { return std::nullopt; }

}  // namespace velqora::host
