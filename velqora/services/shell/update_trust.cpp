/*
 * Gives the update settings their built-in values: each can be replaced by a compile-time
 * definition, which must expand to a quoted string literal because one is joined to its neighbours
 * below.
 */
#include "velqora/services/shell/update_trust.hpp"

#include "velqora/base/config.hpp"
#include "velqora/base/release_version.hpp"

#ifndef VELQORA_UPDATE_MANIFEST_URL
#define VELQORA_UPDATE_MANIFEST_URL ""
#endif
#ifndef VELQORA_UPDATE_SIGNING_PUBLIC_KEY
#define VELQORA_UPDATE_SIGNING_PUBLIC_KEY ""
#endif
#ifndef VELQORA_INSTALLER_APP_ID
#define VELQORA_INSTALLER_APP_ID "5C3B8E2A-7F41-4D9A-9B6E-2E8F1A4C7D30"
#endif

namespace velqora::services::update_trust {

const std::string_view UPDATE_MANIFEST_URL = VELQORA_UPDATE_MANIFEST_URL;
const std::string_view UPDATE_SIGNING_PUBLIC_KEY = VELQORA_UPDATE_SIGNING_PUBLIC_KEY;
const std::string_view INSTALLER_REGISTRY_KEY =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{" VELQORA_INSTALLER_APP_ID "}_is1";

std::int64_t build_number() {
    // Worked out on the first call and kept; concurrent first calls wait for that one result.
    static const std::int64_t number = release_version::build_number(config::APP_VERSION);
    return number;
}

}  // namespace velqora::services::update_trust
