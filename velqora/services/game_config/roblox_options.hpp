#pragma once
// Roblox's own settings: for now, whether Roblox runs (the player, its launcher and installer, and
// Studio), which every Roblox change and the games page ask before anything else.
#include <array>
#include <cstddef>
#include <string_view>

#include "velqora/platform/platform.hpp"

namespace velqora::services::roblox_options {

// The lower-case process names that count as Roblox running.
inline constexpr std::array<std::string_view, 5> PROCESSES = {
    "robloxplayerbeta.exe", "robloxplayerlauncher.exe", "robloxplayerinstaller.exe", "robloxstudiobeta.exe", "roblox.exe"};
inline constexpr std::size_t MAX_PROCESSES = 2048;
inline constexpr std::string_view UNCONFIRMED = "Não foi possível conferir se o Roblox está fechado.";

// True while a Roblox process runs; AdjustmentError UNCONFIRMED when the process list could not
// be read whole.
bool running(platform::Platform& platform);

}  // namespace velqora::services::roblox_options
