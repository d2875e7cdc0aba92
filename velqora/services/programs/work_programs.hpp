#pragma once
// The work-program catalogue: the programs (editors, creative tools, streaming tools, and the
// companions Discord and Steam) with their executables, and those whose preparation the analysis
// can offer. None is offered yet; every id is unknown to available_program.
#include <span>
#include <string_view>

#include "velqora/base/jsonutil.hpp"

namespace velqora::services::work_programs {

// A work or companion program: its id, its title and its executable file names in lower case
// (the first two are also its App Paths names).
struct Program {
    std::string_view id;
    std::string_view title;
    std::span<const std::string_view> processes;
};

namespace detail {
inline constexpr std::string_view CODE[] = {"code.exe"};
inline constexpr std::string_view PHOTOSHOP[] = {"photoshop.exe"};
inline constexpr std::string_view CAPCUT[] = {"capcut.exe"};
inline constexpr std::string_view PREMIERE[] = {"adobe premiere pro.exe"};
inline constexpr std::string_view AFTEREFFECTS[] = {"afterfx.exe"};
inline constexpr std::string_view DAVINCI[] = {"resolve.exe"};
inline constexpr std::string_view BLENDER[] = {"blender.exe"};
inline constexpr std::string_view FIGMA[] = {"figma.exe"};
inline constexpr std::string_view OBS[] = {"obs64.exe", "obs32.exe"};
inline constexpr std::string_view TIKTOK[] = {"tiktok live studio.exe", "tiktok live studio launcher.exe", "tiktoklive.exe",
                                              "live studio.exe"};
inline constexpr std::string_view STREAMLABS[] = {"streamlabs desktop.exe", "streamlabs.exe"};
inline constexpr std::string_view PRISM[] = {"prismlivestudio.exe", "prism live studio.exe"};
inline constexpr std::string_view XSPLIT[] = {"xsplit.core.exe", "xsplitbroadcaster.exe"};
inline constexpr std::string_view PYCHARM[] = {"pycharm64.exe", "pycharm.exe"};
inline constexpr std::string_view ANDROIDSTUDIO[] = {"studio64.exe", "studio.exe"};
inline constexpr std::string_view GIMP[] = {"gimp-3.exe", "gimp-3.0.exe", "gimp-2.10.exe", "gimp.exe"};
inline constexpr std::string_view KRITA[] = {"krita.exe"};
inline constexpr std::string_view KDENLIVE[] = {"kdenlive.exe"};
inline constexpr std::string_view SHOTCUT[] = {"shotcut.exe"};
inline constexpr std::string_view IDEA[] = {"idea64.exe", "idea.exe"};
inline constexpr std::string_view WEBSTORM[] = {"webstorm64.exe", "webstorm.exe"};
inline constexpr std::string_view DISCORD[] = {"discord.exe"};
inline constexpr std::string_view STEAM[] = {"steam.exe", "steamwebhelper.exe"};
}  // namespace detail

// The catalogue, in the order every list over it keeps.
inline constexpr Program PROGRAMS[] = {
    {"vscode", "VS Code", detail::CODE},
    {"photoshop", "Photoshop", detail::PHOTOSHOP},
    {"capcut", "CapCut", detail::CAPCUT},
    {"premiere", "Premiere", detail::PREMIERE},
    {"aftereffects", "After Effects", detail::AFTEREFFECTS},
    {"davinci", "DaVinci Resolve", detail::DAVINCI},
    {"blender", "Blender", detail::BLENDER},
    {"figma", "Figma", detail::FIGMA},
    {"obs", "OBS Studio", detail::OBS},
    {"tiktok", "TikTok LIVE Studio", detail::TIKTOK},
    {"streamlabs", "Streamlabs Desktop", detail::STREAMLABS},
    {"prism", "PRISM Live Studio", detail::PRISM},
    {"xsplit", "XSplit Broadcaster", detail::XSPLIT},
    {"pycharm", "PyCharm", detail::PYCHARM},
    {"androidstudio", "Android Studio", detail::ANDROIDSTUDIO},
    {"gimp", "GIMP", detail::GIMP},
    {"krita", "Krita", detail::KRITA},
    {"kdenlive", "Kdenlive", detail::KDENLIVE},
    {"shotcut", "Shotcut", detail::SHOTCUT},
    {"idea", "IntelliJ IDEA", detail::IDEA},
    {"webstorm", "WebStorm", detail::WEBSTORM},
    {"discord", "Discord", detail::DISCORD},
    {"steam", "Steam", detail::STEAM},
};

inline constexpr const char* UNKNOWN_PROGRAM = "Programa de trabalho não reconhecido.";

// The catalogue entry of an offered work program; AdjustmentError UNKNOWN_PROGRAM for any id
// that is not one (every id, while the catalogue holds none).
Json available_program(const Json& id);

}  // namespace velqora::services::work_programs
