#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "velqora/ui/guide_media.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/base/release_version.hpp"

namespace velqora::release_identity {

using release_version::VersionOrder;
using release_version::version_order;
using release_version::build_number;

// The checked address of the full tutorial; it lives with the guide media it belongs to.
using guide_media::tutorial_url;

}  // namespace velqora::release_identity
