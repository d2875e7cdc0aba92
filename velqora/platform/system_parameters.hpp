#pragma once
// The user's system-wide preferences that Windows keeps behind SystemParametersInfoW (visual
// effects, submenu delay, window dragging) and the settings-change broadcast that tells running
// programs to read them again (Platform::system_parameters()). Every call answers whether Windows
// accepted it; nothing is retried.
#include <cstdint>
#include <memory>
#include <optional>

namespace velqora::platform {

// Action codes of SystemParametersInfoW. Named without the SDK's prefix so that they never
// collide with its macros in the Windows build.
namespace spi {

inline constexpr std::uint32_t GETDRAGFULLWINDOWS = 0x26;
inline constexpr std::uint32_t SETDRAGFULLWINDOWS = 0x25;
inline constexpr std::uint32_t GETANIMATION = 0x48;
inline constexpr std::uint32_t SETANIMATION = 0x49;
inline constexpr std::uint32_t GETMENUSHOWDELAY = 0x6A;
inline constexpr std::uint32_t SETMENUSHOWDELAY = 0x6B;
inline constexpr std::uint32_t GETMENUANIMATION = 0x1002;
inline constexpr std::uint32_t SETMENUANIMATION = 0x1003;
inline constexpr std::uint32_t GETCOMBOBOXANIMATION = 0x1004;
inline constexpr std::uint32_t SETCOMBOBOXANIMATION = 0x1005;
inline constexpr std::uint32_t GETLISTBOXSMOOTHSCROLLING = 0x1006;
inline constexpr std::uint32_t SETLISTBOXSMOOTHSCROLLING = 0x1007;
inline constexpr std::uint32_t GETGRADIENTCAPTIONS = 0x1008;
inline constexpr std::uint32_t SETGRADIENTCAPTIONS = 0x1009;
inline constexpr std::uint32_t GETMENUFADE = 0x1012;
inline constexpr std::uint32_t SETMENUFADE = 0x1013;
inline constexpr std::uint32_t GETSELECTIONFADE = 0x1014;
inline constexpr std::uint32_t SETSELECTIONFADE = 0x1015;
inline constexpr std::uint32_t GETTOOLTIPANIMATION = 0x1016;
inline constexpr std::uint32_t SETTOOLTIPANIMATION = 0x1017;
inline constexpr std::uint32_t GETTOOLTIPFADE = 0x1018;
inline constexpr std::uint32_t SETTOOLTIPFADE = 0x1019;
inline constexpr std::uint32_t GETCURSORSHADOW = 0x101A;
inline constexpr std::uint32_t SETCURSORSHADOW = 0x101B;
inline constexpr std::uint32_t GETDROPSHADOW = 0x1024;
inline constexpr std::uint32_t SETDROPSHADOW = 0x1025;
inline constexpr std::uint32_t GETDISABLEOVERLAPPEDCONTENT = 0x1040;
inline constexpr std::uint32_t SETDISABLEOVERLAPPEDCONTENT = 0x1041;
inline constexpr std::uint32_t GETCLIENTAREAANIMATION = 0x1042;
inline constexpr std::uint32_t SETCLIENTAREAANIMATION = 0x1043;

// fWinIni of every read (0) and of every change: the user profile is updated (SPIF_UPDATEINIFILE)
// but nothing is broadcast by the call itself; the caller broadcasts once, with its own wParam.
inline constexpr std::uint32_t READ_FLAGS = 0;
inline constexpr std::uint32_t UPDATE_PROFILE = 1;

// The settings-change broadcast: SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, wParam,
// 0, SMTO_ABORTIFHUNG, 150).
inline constexpr std::uintptr_t BROADCAST_TARGET = 0xFFFF;
inline constexpr std::uint32_t SETTING_CHANGE_MESSAGE = 0x1A;
inline constexpr std::uint32_t ABORT_IF_HUNG = 2;
inline constexpr std::uint32_t BROADCAST_TIMEOUT_MS = 150;

}  // namespace spi

class SystemParameters {
public:
    virtual ~SystemParameters() = default;

    // Whether SystemParametersInfoW could be had at all (false off Windows).
    [[nodiscard]] virtual bool available() = 0;

    // An on/off effect read into a signed 32-bit integer (pvParam), fWinIni READ_FLAGS.
    [[nodiscard]] virtual std::optional<std::int32_t> get_boolean(std::uint32_t get_action) = 0;
    // An on/off effect changed with uiParam 0 and pvParam the value itself as a pointer-sized
    // integer, fWinIni UPDATE_PROFILE.
    [[nodiscard]] virtual bool set_boolean(std::uint32_t set_action, std::int32_t value) = 0;

    // SPI_GETANIMATION / SPI_SETANIMATION: uiParam the ANIMATIONINFO size, `iMinAnimate`.
    [[nodiscard]] virtual std::optional<std::int32_t> get_animation() = 0;
    [[nodiscard]] virtual bool set_animation(std::int32_t min_animate) = 0;

    // SPI_GETDRAGFULLWINDOWS into a signed 32-bit integer; SET with uiParam the value.
    [[nodiscard]] virtual std::optional<std::int32_t> get_drag_full_windows() = 0;
    [[nodiscard]] virtual bool set_drag_full_windows(std::uint32_t value) = 0;

    // SPI_GETMENUSHOWDELAY into an unsigned 32-bit integer; SET with uiParam the value.
    [[nodiscard]] virtual std::optional<std::uint32_t> get_menu_show_delay() = 0;
    [[nodiscard]] virtual bool set_menu_show_delay(std::uint32_t milliseconds) = 0;

    // Tells running programs that a setting changed. Whether anyone answered in time is not
    // reported: a hung program must not turn a change that Windows accepted into a failure.
    virtual void broadcast_setting_change(std::uintptr_t wparam) = 0;
};

// Platform::system_parameters(): the system's own on Windows, the machine state's on the
// simulated machine; a store that is not available and refuses everything elsewhere.

}  // namespace velqora::platform
