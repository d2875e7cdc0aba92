#pragma once
#include <string>
#include <string_view>

namespace velqora::guide_media {

// The short guide: a file of the installation's assets/videos folder.
inline constexpr std::string_view INTRO_VIDEO_FILE = "guia-curto.mp4";
// Empty in this release, which leaves the front end's full-tutorial button disabled.
inline constexpr std::string_view FULL_TUTORIAL_URL = "";

// FULL_TUTORIAL_URL when it is a safe address to offer (see the overload), else empty text.
std::string tutorial_url();
// `candidate` without surrounding blanks when it is an "https" address with a host name, no user
// name or password and no control character; otherwise empty text.
std::string tutorial_url(std::string_view candidate);

}  // namespace velqora::guide_media
