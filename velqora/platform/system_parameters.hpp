#pragma once
// The user's system-wide preferences that Windows keeps behind SystemParametersInfoW (visual
// effects, submenu delay, window dragging, the keyboard and mouse preferences and the shortcuts
// of the accessibility keys) and the settings-change broadcast that tells running
// programs to read them again (Platform::system_parameters()). Every call answers whether Windows
// accepted it; nothing is retried.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace velqora::platform {

// Action codes of SystemParametersInfoW. Named without the SDK's prefix so that they never
// collide with its macros in the Windows build.
namespace spi {

inline constexpr std::uint32_t GETMOUSE = 0x3;
inline constexpr std::uint32_t SETMOUSE = 0x4;
inline constexpr std::uint32_t GETKEYBOARDSPEED = 0xA;
inline constexpr std::uint32_t SETKEYBOARDSPEED = 0xB;
inline constexpr std::uint32_t GETKEYBOARDDELAY = 0x16;
inline constexpr std::uint32_t SETKEYBOARDDELAY = 0x17;
inline constexpr std::uint32_t GETFILTERKEYS = 0x32;
inline constexpr std::uint32_t SETFILTERKEYS = 0x33;
inline constexpr std::uint32_t GETTOGGLEKEYS = 0x34;
inline constexpr std::uint32_t SETTOGGLEKEYS = 0x35;
inline constexpr std::uint32_t GETSTICKYKEYS = 0x3A;
inline constexpr std::uint32_t SETSTICKYKEYS = 0x3B;
inline constexpr std::uint32_t SETMOUSETRAILS = 0x5D;
inline constexpr std::uint32_t GETMOUSETRAILS = 0x5E;
inline constexpr std::uint32_t GETMOUSESPEED = 0x70;
inline constexpr std::uint32_t SETMOUSESPEED = 0x71;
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

// dwFlags bits of the accessibility-key records: the feature can be had, and its keyboard
// shortcut is active.
inline constexpr std::uint32_t KEYS_AVAILABLE = 0x2;
inline constexpr std::uint32_t KEYS_HOTKEY_ACTIVE = 0x4;

}  // namespace spi

// FILTERKEYS without its cbSize (which the backend fills in): every field unsigned 32-bit.
struct FilterKeys {
    std::uint32_t flags = 0;
    std::uint32_t wait_ms = 0;
    std::uint32_t delay_ms = 0;
    std::uint32_t repeat_ms = 0;
    std::uint32_t bounce_ms = 0;

    bool operator==(const FilterKeys&) const = default;
};

// SPI_GETMOUSE's three signed 32-bit integers: the two thresholds and the acceleration level.
using MouseParameters = std::array<std::int32_t, 3>;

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

    // STICKYKEYS or TOGGLEKEYS ({cbSize, dwFlags}) by its read or change action, uiParam the
    // record's size: the read answers dwFlags, the change stores them.
    [[nodiscard]] virtual std::optional<std::uint32_t> get_keys_flags(std::uint32_t get_action) = 0;
    [[nodiscard]] virtual bool set_keys_flags(std::uint32_t set_action, std::uint32_t flags) = 0;

    // SPI_GETFILTERKEYS / SPI_SETFILTERKEYS, uiParam the record's size.
    [[nodiscard]] virtual std::optional<FilterKeys> get_filter_keys() = 0;
    [[nodiscard]] virtual bool set_filter_keys(const FilterKeys& keys) = 0;

    // SPI_GETMOUSE / SPI_SETMOUSE: the three integers in pvParam, uiParam 0.
    [[nodiscard]] virtual std::optional<MouseParameters> get_mouse() = 0;
    [[nodiscard]] virtual bool set_mouse(const MouseParameters& mouse) = 0;

    // The keyboard delay and speed, the mouse trails and the pointer speed: read into an
    // unsigned 32-bit integer (pvParam); changed the way Windows takes each one, SPI_SETMOUSESPEED
    // with uiParam 0 and the value as the pointer-sized pvParam, the other three with uiParam the
    // value and no pvParam.
    [[nodiscard]] virtual std::optional<std::uint32_t> get_unsigned(std::uint32_t get_action) = 0;
    [[nodiscard]] virtual bool set_unsigned(std::uint32_t set_action, std::uint32_t value) = 0;

    // Tells running programs that a setting changed. Whether anyone answered in time is not
    // reported: a hung program must not turn a change that Windows accepted into a failure.
    virtual void broadcast_setting_change(std::uintptr_t wparam) = 0;
};

// Platform::system_parameters(): the system's own on Windows, the machine state's on the
// simulated machine; a store that is not available and refuses everything elsewhere.

}  // namespace velqora::platform
