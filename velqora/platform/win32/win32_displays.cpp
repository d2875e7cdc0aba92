// EnumDisplayDevicesW, EnumDisplaySettingsW and ChangeDisplaySettingsExW, taken from user32 when
// the object is made, so that a process without user32 reports the displays as unavailable
// instead of failing to start.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "velqora/base/logging.hpp"
#include "velqora/platform/displays.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform {

namespace win32 {

namespace {

// These values cross to and from Windows unconverted, so a constant that differs from the SDK's
// must stop the build.
static_assert(DISPLAY_DEVICE_ATTACHED_TO_DESKTOP == display::ATTACHED_TO_DESKTOP);
static_assert(DISPLAY_DEVICE_PRIMARY_DEVICE == display::PRIMARY_DEVICE);
static_assert(DISPLAY_DEVICE_MIRRORING_DRIVER == display::MIRRORING_DRIVER);
static_assert(DISPLAY_DEVICE_ACTIVE == display::MONITOR_ACTIVE);
static_assert(DM_INTERLACED == display::INTERLACED);
static_assert(ENUM_CURRENT_SETTINGS == display::CURRENT_SETTINGS);
static_assert(DM_DISPLAYFREQUENCY == display::FIELD_FREQUENCY);
static_assert(CDS_TEST == display::CHANGE_TEST);
static_assert(DISP_CHANGE_SUCCESSFUL == display::CHANGE_SUCCESSFUL && DISP_CHANGE_BADMODE == display::CHANGE_BADMODE &&
              DISP_CHANGE_FAILED == display::CHANGE_FAILED);
static_assert(SM_REMOTESESSION == display::REMOTE_SESSION_METRIC && SM_REMOTECONTROL == display::REMOTE_CONTROL_METRIC);
// The memcpy and the pointer casts below rely on both character types having the same size.
static_assert(sizeof(WCHAR) == sizeof(char16_t));
// The smallest dmSize that still holds dmDisplayFrequency in full: offset 184 plus 4 bytes, 188.
constexpr std::size_t DEVMODE_THROUGH_FREQUENCY = offsetof(DEVMODEW, dmDisplayFrequency) + sizeof(DWORD);

using EnumDevicesFn = BOOL(WINAPI*)(LPCWSTR device, DWORD index, PDISPLAY_DEVICEW record, DWORD flags);
using EnumSettingsFn = BOOL(WINAPI*)(LPCWSTR device, DWORD index, DEVMODEW* mode);
using ChangeSettingsFn = LONG(WINAPI*)(LPCWSTR device, DEVMODEW* mode, HWND window, DWORD flags, LPVOID parameter);

// N is deduced from both arguments, so buffers of different lengths do not compile.
template <std::size_t N>
void copy_units(std::array<char16_t, N>& out, const WCHAR (&in)[N]) {
    std::memcpy(out.data(), in, N * sizeof(WCHAR));
}

// A change is a round trip: settings() saves the raw DEVMODEW in the mode's native bytes, and
// change() sends that record back with a new frequency and field mask.
class Win32Displays final : public Displays {
public:
    Win32Displays()
        : user32_(L"user32.dll"),
          devices_(user32_.get<EnumDevicesFn>("EnumDisplayDevicesW")),
          settings_(user32_.get<EnumSettingsFn>("EnumDisplaySettingsW")),
          change_(user32_.get<ChangeSettingsFn>("ChangeDisplaySettingsExW")) {
        if (!available()) {
            logging::get("velqora.platform")->warn("user32 display functions unavailable: {}", error_text(GetLastError()));
        }
    }

    // One missing function makes the whole object unavailable, although each method tests only the
    // pointer it calls.
    bool available() override { return devices_ && settings_ && change_; }

    bool device(const std::u16string& device, std::uint32_t index, DisplayDevice& out) override {
        if (!devices_) return false;
        DISPLAY_DEVICEW record{};
        // Windows reads cb to learn the record's size, so it is set before the call.
        record.cb = sizeof(record);
        // A null parent enumerates the adapters; an adapter's name enumerates its monitors.
        const LPCWSTR parent = device.empty() ? nullptr : reinterpret_cast<LPCWSTR>(device.c_str());
        // Running past the last index also ends here, with `out` untouched, so callers can count
        // up until false.
        if (!devices_(parent, index, &record, 0)) return false;
        out.size = record.cb;
        copy_units(out.name, record.DeviceName);
        copy_units(out.description, record.DeviceString);
        out.state_flags = record.StateFlags;
        copy_units(out.id, record.DeviceID);
        copy_units(out.key, record.DeviceKey);
        return true;
    }

    bool settings(const std::u16string& device, std::uint32_t index, DisplayMode& out) override {
        if (!settings_) return false;
        DEVMODEW mode{};
        mode.dmSize = sizeof(mode);
        // Zero tells the driver that no room follows the record for private data.
        mode.dmDriverExtra = 0;
        if (!settings_(reinterpret_cast<LPCWSTR>(device.c_str()), index, &mode)) return false;
        out.bits_per_pixel = mode.dmBitsPerPel;
        out.width = mode.dmPelsWidth;
        out.height = mode.dmPelsHeight;
        out.display_flags = mode.dmDisplayFlags;
        out.frequency = mode.dmDisplayFrequency;
        out.fields = mode.dmFields;
        out.driver_extra = mode.dmDriverExtra;
        // The whole record is kept, so members that DisplayMode does not name survive until
        // change().
        out.native.resize(sizeof(mode));
        std::memcpy(out.native.data(), &mode, sizeof(mode));
        return true;
    }

    std::int32_t change(const std::u16string& device, const DisplayMode& mode, std::uint32_t flags) override {
        // Only a record this backend read can go back to the driver.
        if (!change_ || mode.native.size() != sizeof(DEVMODEW)) return display::CHANGE_FAILED;
        DEVMODEW record{};
        std::memcpy(&record, mode.native.data(), sizeof(record));
        // The system may lay the record out shorter than this header's DEVMODEW (Wine ends it before
        // the ICM members); it goes back with the size it came with, which must reach the frequency.
        if (record.dmSize < DEVMODE_THROUGH_FREQUENCY || record.dmSize > sizeof(record) || record.dmDriverExtra != 0) {
            // A dmSize of 188 passes and 184 does not, as the frequency would lie outside the
            // record. Private driver data is refused because the local record has no space behind
            // it.
            return display::CHANGE_FAILED;
        }
        // Only these two members are taken from `mode`; edits to its width, height or depth have
        // no effect, since the native record's values are sent. dmFields tells Windows which
        // members to apply.
        record.dmDisplayFrequency = mode.frequency;
        record.dmFields = mode.fields;
        const LONG code = change_(reinterpret_cast<LPCWSTR>(device.c_str()), &record, nullptr, flags, nullptr);
        if (code != DISP_CHANGE_SUCCESSFUL) {
            logging::get("velqora.platform")->debug("ChangeDisplaySettingsExW flags {} answered {}", flags, code);
        }
        // The DISP_CHANGE code goes back unchanged, so callers can tell a bad mode from other
        // failures.
        return code;
    }

private:
    // Declared before the pointers because members are initialised in this order and the lookups
    // need the library; it is also destroyed after them.
    SystemLibrary user32_;
    EnumDevicesFn devices_;
    EnumSettingsFn settings_;
    ChangeSettingsFn change_;
};

}  // namespace

std::unique_ptr<Displays> new_displays() { return std::make_unique<Win32Displays>(); }

}  // namespace win32

}  // namespace velqora::platform
