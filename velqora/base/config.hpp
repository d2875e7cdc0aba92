#pragma once
// Compiled-in constants. There is no configuration file besides the user's settings.json.
#include <string_view>

namespace velqora::config {

inline constexpr std::string_view APP_VERSION = "0.9.0-beta.319";
inline constexpr std::string_view BUILD_CHANNEL = "beta";
inline constexpr std::string_view BUILD_LABEL =
    BUILD_CHANNEL == "beta" ? std::string_view("Velqora Beta — versão de testes") : std::string_view("Velqora Desktop");

// Time-out of each Windows tool the machine inventory runs.
inline constexpr double SUBPROCESS_TIMEOUT_S = 8.0;
// Address of a remote before/after video; empty means the installation's local video.
inline constexpr std::string_view COMPARISON_VIDEO_URL = "";
inline constexpr std::string_view SITE_URL = "https://velqora.com.br/";
inline constexpr std::string_view DISCORD_URL = "https://discord.gg/velqora";

}  // namespace velqora::config

namespace velqora {
// The program's version, as the rest of the code refers to it.
using config::APP_VERSION;
}  // namespace velqora
