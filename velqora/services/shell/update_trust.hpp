#pragma once
// What the program trusts for its updates, fixed when it is built. The address and the key are
// the publisher's build-time settings and empty by default: such a build has no update channel.
// Only the public half of the signing key is ever part of the program.
#include <cstdint>
#include <string>
#include <string_view>

namespace velqora::services::update_trust {

// The manifest address (an https endpoint whose path is /updates/beta.json), or empty.
extern const std::string_view UPDATE_MANIFEST_URL;
// The raw 32-byte Ed25519 public key as standard Base64 (44 characters), or empty.
extern const std::string_view UPDATE_SIGNING_PUBLIC_KEY;
inline constexpr std::string_view UPDATE_CHANNEL = "beta";
// The uninstall key the installer registers under HKEY_LOCAL_MACHINE (64-bit view).
extern const std::string_view INSTALLER_REGISTRY_KEY;
// The largest installer accepted: 512 MiB.
inline constexpr std::uint64_t MAX_SIZE = 536870912;

// The build number of the running version (from APP_VERSION).
std::int64_t build_number();

}  // namespace velqora::services::update_trust
