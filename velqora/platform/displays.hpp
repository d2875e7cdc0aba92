#pragma once
// The displays attached to the desktop as user32 sees them: EnumDisplayDevicesW for adapters
// and the monitors under them, EnumDisplaySettingsW for the current mode and the modes a driver
// offers, ChangeDisplaySettingsExW for a dynamic change of the refresh rate
// (Platform::displays()). The records keep Windows' own shapes: fixed UTF-16 arrays, state
// flags, and the display part of DEVMODEW with the driver's own copy beside it, so that a change
// sends back exactly what the driver reported except for the members it names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velqora::platform {

// Flags and codes, named without the SDK's prefix so that they never collide with its macros.
namespace display {

inline constexpr std::uint32_t ATTACHED_TO_DESKTOP = 0x1;  // DISPLAY_DEVICE_ATTACHED_TO_DESKTOP
inline constexpr std::uint32_t PRIMARY_DEVICE = 0x4;       // DISPLAY_DEVICE_PRIMARY_DEVICE
inline constexpr std::uint32_t MIRRORING_DRIVER = 0x8;     // DISPLAY_DEVICE_MIRRORING_DRIVER
inline constexpr std::uint32_t MONITOR_ACTIVE = 0x1;       // DISPLAY_DEVICE_ACTIVE
inline constexpr std::uint32_t INTERLACED = 0x2;           // DM_INTERLACED in dmDisplayFlags
inline constexpr std::uint32_t CURRENT_SETTINGS = 0xFFFFFFFF;  // ENUM_CURRENT_SETTINGS
inline constexpr std::uint32_t FIELD_FREQUENCY = 0x400000;     // DM_DISPLAYFREQUENCY
inline constexpr std::uint32_t CHANGE_TEST = 0x2;              // CDS_TEST
inline constexpr std::int32_t CHANGE_SUCCESSFUL = 0;           // DISP_CHANGE_SUCCESSFUL
inline constexpr std::int32_t CHANGE_BADMODE = -2;             // DISP_CHANGE_BADMODE
inline constexpr std::int32_t CHANGE_FAILED = -1;              // DISP_CHANGE_FAILED
// GetSystemMetrics indices of a remote session and of a remotely controlled console.
inline constexpr std::int32_t REMOTE_SESSION_METRIC = 0x1000;
inline constexpr std::int32_t REMOTE_CONTROL_METRIC = 0x2001;

}  // namespace display

// DISPLAY_DEVICEW: its size, then the device name (32 units), the description (128), the state
// flags, the device id (128) and the registry key (128).
struct DisplayDevice {
    std::uint32_t size = 0;
    std::array<char16_t, 32> name{};
    std::array<char16_t, 128> description{};
    std::uint32_t state_flags = 0;
    std::array<char16_t, 128> id{};
    std::array<char16_t, 128> key{};
};

// The display form of DEVMODEW as far as it is read, plus the record the driver filled in, kept
// unread by everything but the backend that made it (a change starts from it).
struct DisplayMode {
    std::uint32_t bits_per_pixel = 0;  // dmBitsPerPel
    std::uint32_t width = 0;           // dmPelsWidth
    std::uint32_t height = 0;          // dmPelsHeight
    std::uint32_t display_flags = 0;   // dmDisplayFlags
    std::uint32_t frequency = 0;       // dmDisplayFrequency
    std::uint32_t fields = 0;          // dmFields
    std::uint16_t driver_extra = 0;    // dmDriverExtra: bytes of driver-private data after the record
    std::vector<std::byte> native;     // the backend's own copy of the whole record
};

class Displays {
public:
    virtual ~Displays() = default;

    // Whether the user32 display functions could be had (false off Windows).
    [[nodiscard]] virtual bool available() = 0;

    // EnumDisplayDevicesW(device or none, index, record, 0): the adapter at `index` when
    // `device` is empty, else the monitor at `index` under that adapter; false at the end or on
    // failure.
    [[nodiscard]] virtual bool device(const std::u16string& device, std::uint32_t index, DisplayDevice& out) = 0;

    // EnumDisplaySettingsW(device, index or display::CURRENT_SETTINGS, mode); false at the end
    // of the list or on failure.
    [[nodiscard]] virtual bool settings(const std::u16string& device, std::uint32_t index, DisplayMode& out) = 0;

    // ChangeDisplaySettingsExW(device, mode, no window, flags, no parameter) with the mode's
    // `native` record carrying `frequency` and `fields`; Windows' DISP_CHANGE code.
    [[nodiscard]] virtual std::int32_t change(const std::u16string& device, const DisplayMode& mode,
                                              std::uint32_t flags) = 0;
};

// Platform::displays(): user32's on Windows, the machine state's on the simulated machine; a
// facility that is not available and lists nothing elsewhere.

}  // namespace velqora::platform
