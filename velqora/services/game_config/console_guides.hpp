#pragma once
// The console makers' documentation pages behind the manual console guide (PlayStation and
// Xbox), by guide id. Every page is a secure address on the maker's own site; the bridge opens
// the one `documentation` answers in the user's default browser. Pure.
#include <string>
#include <string_view>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"

namespace velqora::services::console_guides {

inline constexpr std::string_view UNKNOWN_GUIDE = "Orientação de console não reconhecida.";

// Guide id → page address.
inline constexpr FixedMap<std::string_view, 10> SOURCES = {{{
    {"ps5_video", "https://www.playstation.com/pt-br/support/hardware/ps5-4k-resolution-guide/"},
    {"ps5_presets", "https://www.playstation.com/en-ca/support/games/how-to-customize-game-presets-on-ps5-consoles/"},
    {"ps4_boost", "https://www.playstation.com/pt-br/support/hardware/ps4-pro-boost-mode/"},
    {"ps_storage", "https://www.playstation.com/en-au/support/hardware/ps5-extended-storage/"},
    {"ps_network", "https://www.playstation.com/pt-br/support/connectivity/"},
    {"ps_support", "https://www.playstation.com/pt-br/support/hardware/"},
    {"xbox_video", "https://news.xbox.com/en-us/2020/11/06/is-your-tv-ready-to-power-your-dreams/"},
    {"xbox_network", "https://support.xbox.com/pt-BR/help/hardware-network/connect-network/xbox-one-network-connection"},
    {"xbox_storage",
     "https://news.xbox.com/en-us/2020/09/24/xbox-series-x-and-xbox-series-s-custom-storage-solution-primer/"},
    {"xbox_support", "https://support.xbox.com/pt-BR/help/hardware-network/console/position-ventilate-console"},
}}};

// The page of `identifier`, matched exactly (case included); RefusalError UNKNOWN_GUIDE for
// anything that is not one of the ids as text.
std::string documentation(const Json& identifier);

}  // namespace velqora::services::console_guides
