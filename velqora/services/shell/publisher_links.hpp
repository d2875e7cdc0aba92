#pragma once
// Addresses the publisher sets when building a release. Each is empty by default, which means
// "not configured": the link is not offered and the community counter answers that the counts
// are unavailable. Set them with -DVELQORA_SITE_URL="\"https://...\"" and the like.
#include <string_view>

#ifndef VELQORA_SITE_URL
#define VELQORA_SITE_URL ""
#endif
#ifndef VELQORA_REVIEW_URL
#define VELQORA_REVIEW_URL ""
#endif
#ifndef VELQORA_DISCORD_URL
#define VELQORA_DISCORD_URL ""
#endif

namespace velqora::services::publisher_links {

// The product's public web page.
inline constexpr std::string_view SITE_URL = VELQORA_SITE_URL;
// The review page of the publisher's site.
inline constexpr std::string_view REVIEW_URL = VELQORA_REVIEW_URL;
// The invitation link of the community server on Discord ("https://discord.gg/<code>").
inline constexpr std::string_view DISCORD_URL = VELQORA_DISCORD_URL;

}  // namespace velqora::services::publisher_links
