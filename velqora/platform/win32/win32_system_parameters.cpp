// SystemParametersInfoW and the WM_SETTINGCHANGE broadcast, both taken from user32 when the
// object is made, so that a process without user32 (or a system without these entry points)
// reports them as unavailable instead of failing to start.
#include <windows.h>

#include "velqora/base/logging.hpp"
#include "velqora/platform/system_parameters.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform {

namespace win32 {

namespace {

// The SDK's names for what the interface spells without its prefix.
static_assert(SPI_GETDRAGFULLWINDOWS == spi::GETDRAGFULLWINDOWS && SPI_SETDRAGFULLWINDOWS == spi::SETDRAGFULLWINDOWS);
// These checks cost nothing at run time: if an interface constant ever differs from the SDK's, the
// build stops instead of the wrong setting being read or written.
static_assert(SPI_GETANIMATION == spi::GETANIMATION && SPI_SETANIMATION == spi::SETANIMATION);
static_assert(SPI_GETMENUSHOWDELAY == spi::GETMENUSHOWDELAY && SPI_SETMENUSHOWDELAY == spi::SETMENUSHOWDELAY);
static_assert(SPI_GETMENUANIMATION == spi::GETMENUANIMATION && SPI_SETMENUANIMATION == spi::SETMENUANIMATION);
static_assert(SPI_GETDROPSHADOW == spi::GETDROPSHADOW && SPI_SETDROPSHADOW == spi::SETDROPSHADOW);
static_assert(SPI_GETSTICKYKEYS == spi::GETSTICKYKEYS && SPI_SETSTICKYKEYS == spi::SETSTICKYKEYS);
static_assert(SPI_GETTOGGLEKEYS == spi::GETTOGGLEKEYS && SPI_SETTOGGLEKEYS == spi::SETTOGGLEKEYS);
static_assert(SPI_GETFILTERKEYS == spi::GETFILTERKEYS && SPI_SETFILTERKEYS == spi::SETFILTERKEYS);
static_assert(SPI_GETMOUSE == spi::GETMOUSE && SPI_SETMOUSE == spi::SETMOUSE);
static_assert(SPI_GETMOUSETRAILS == spi::GETMOUSETRAILS && SPI_SETMOUSETRAILS == spi::SETMOUSETRAILS);
static_assert(SPI_GETKEYBOARDDELAY == spi::GETKEYBOARDDELAY && SPI_SETKEYBOARDDELAY == spi::SETKEYBOARDDELAY);
static_assert(SPI_GETKEYBOARDSPEED == spi::GETKEYBOARDSPEED && SPI_SETKEYBOARDSPEED == spi::SETKEYBOARDSPEED);
static_assert(SPI_GETMOUSESPEED == spi::GETMOUSESPEED && SPI_SETMOUSESPEED == spi::SETMOUSESPEED);
// Only these two flag bits are compared, and with the sticky keys names; the other bits pass
// through the class as plain numbers.
static_assert(SKF_AVAILABLE == spi::KEYS_AVAILABLE && SKF_HOTKEYACTIVE == spi::KEYS_HOTKEY_ACTIVE);
static_assert(SPIF_UPDATEINIFILE == spi::UPDATE_PROFILE);
static_assert(WM_SETTINGCHANGE == spi::SETTING_CHANGE_MESSAGE && SMTO_ABORTIFHUNG == spi::ABORT_IF_HUNG);

// ANIMATIONINFO: its own size, then iMinAnimate.
struct AnimationInfo {
    // Must hold the structure's size before the call, for reading as well as for writing.
    std::uint32_t cbSize;
    std::int32_t iMinAnimate;
};
// The system reads and writes this memory directly, so padding or an added field would break the
// call.
static_assert(sizeof(AnimationInfo) == 8);

// STICKYKEYS and TOGGLEKEYS: their own size, then dwFlags.
struct Keys {
    std::uint32_t cbSize;
    std::uint32_t dwFlags;
};
// One record serves both settings, which holds only while both SDK structures have this size.
static_assert(sizeof(Keys) == sizeof(STICKYKEYS) && sizeof(Keys) == sizeof(TOGGLEKEYS));

// FILTERKEYS: its own size, dwFlags and the four times.
struct FilterKeysRecord {
    std::uint32_t cbSize;
    std::uint32_t dwFlags;
    std::uint32_t iWaitMSec;
    std::uint32_t iDelayMSec;
    std::uint32_t iRepeatMSec;
    std::uint32_t iBounceMSec;
};
// Compares the size only, not the order of the fields, so keep them in the SDK's order when
// editing.
static_assert(sizeof(FilterKeysRecord) == sizeof(FILTERKEYS));

// Guards the calls that pass a Keys record. Another action could expect a different structure and
// write past its 8 bytes.
bool is_keys_action(std::uint32_t action) {
    return action == spi::GETSTICKYKEYS || action == spi::SETSTICKYKEYS || action == spi::GETTOGGLEKEYS ||
           action == spi::SETTOGGLEKEYS;
}

// Lists the actions whose value is a single 32-bit number. GETMOUSE, for instance, is not among
// them: it fills three integers and would overrun the one variable that get_unsigned() passes.
bool is_unsigned_action(std::uint32_t action) {
    switch (action) {
        case spi::GETKEYBOARDDELAY: case spi::SETKEYBOARDDELAY: case spi::GETKEYBOARDSPEED:
        case spi::SETKEYBOARDSPEED: case spi::GETMOUSETRAILS: case spi::SETMOUSETRAILS: case spi::GETMOUSESPEED:
        case spi::SETMOUSESPEED: return true;
        default: return false;
    }
}

using SystemParametersInfoFn = BOOL(WINAPI*)(UINT action, UINT ui_param, PVOID pv_param, UINT win_ini);
using SendMessageTimeoutFn = LRESULT(WINAPI*)(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT flags,
                                              UINT timeout_ms, PDWORD_PTR result);

// Each getter and setter packs its value the way its action expects, then goes through call(),
// which handles a missing entry point and logs failures. Getters return nullopt and setters false
// when that fails. Writes pass UPDATE_PROFILE, so they are stored in the user's profile; telling
// other programs is the separate job of broadcast_setting_change().
class Win32SystemParameters final : public SystemParameters {
public:
    Win32SystemParameters()
        : user32_(L"user32.dll"),
          spi_(user32_.get<SystemParametersInfoFn>("SystemParametersInfoW")),
          send_(user32_.get<SendMessageTimeoutFn>("SendMessageTimeoutW")) {
        // A missing function is logged once here, and the object stays usable: call() then returns
        // false without logging again. A missing SendMessageTimeoutW is not logged.
        if (!spi_) {
            logging::get("velqora.platform")->warn("SystemParametersInfoW unavailable: {}", error_text(GetLastError()));
        }
    }

    // Speaks for SystemParametersInfoW only; the broadcast may be missing even when this is true.
    bool available() override { return spi_ != nullptr; }

    // The action is not checked here, so the caller must pass one that writes a single 32-bit
    // value.
    std::optional<std::int32_t> get_boolean(std::uint32_t get_action) override { return get_int(get_action); }

    bool set_boolean(std::uint32_t set_action, std::int32_t value) override {
        // The value travels as the pointer argument itself.
        return call(set_action, 0, reinterpret_cast<PVOID>(static_cast<INT_PTR>(value)), spi::UPDATE_PROFILE);
    }

    std::optional<std::int32_t> get_animation() override {
        // The size goes in twice, in the record and as the ui_param argument, as this action
        // requires.
        AnimationInfo info{sizeof(AnimationInfo), 0};
        if (!call(spi::GETANIMATION, sizeof(AnimationInfo), &info, spi::READ_FLAGS)) return std::nullopt;
        return info.iMinAnimate;
    }

    bool set_animation(std::int32_t min_animate) override {
        AnimationInfo info{sizeof(AnimationInfo), min_animate};
        return call(spi::SETANIMATION, sizeof(AnimationInfo), &info, spi::UPDATE_PROFILE);
    }

    std::optional<std::int32_t> get_drag_full_windows() override { return get_int(spi::GETDRAGFULLWINDOWS); }

    bool set_drag_full_windows(std::uint32_t value) override {
        // This setting travels in ui_param, with no pointer, unlike the values sent by
        // set_boolean().
        return call(spi::SETDRAGFULLWINDOWS, value, nullptr, spi::UPDATE_PROFILE);
    }

    std::optional<std::uint32_t> get_menu_show_delay() override {
        std::uint32_t value = 0;
        if (!call(spi::GETMENUSHOWDELAY, 0, &value, spi::READ_FLAGS)) return std::nullopt;
        return value;
    }

    bool set_menu_show_delay(std::uint32_t milliseconds) override {
        // The delay also travels in ui_param, while the matching read above gets it through a
        // pointer.
        return call(spi::SETMENUSHOWDELAY, milliseconds, nullptr, spi::UPDATE_PROFILE);
    }

    std::optional<std::uint32_t> get_keys_flags(std::uint32_t get_action) override {
        // Refused before the system is called, so a wrong action looks to the caller like a failed
        // read, and nothing is logged.
        if (!is_keys_action(get_action)) return std::nullopt;
        Keys keys{sizeof(Keys), 0};
        if (!call(get_action, sizeof(Keys), &keys, spi::READ_FLAGS)) return std::nullopt;
        return keys.dwFlags;
    }

    // Replaces the whole flag word. To change one bit, read the flags with get_keys_flags(), alter
    // the bit and pass the result; otherwise the other bits are lost.
    bool set_keys_flags(std::uint32_t set_action, std::uint32_t flags) override {
        if (!is_keys_action(set_action)) return false;
        Keys keys{sizeof(Keys), flags};
        return call(set_action, sizeof(Keys), &keys, spi::UPDATE_PROFILE);
    }

    std::optional<FilterKeys> get_filter_keys() override {
        // Only the size is filled in; the zeros are overwritten by a successful read.
        FilterKeysRecord record{sizeof(FilterKeysRecord), 0, 0, 0, 0, 0};
        if (!call(spi::GETFILTERKEYS, sizeof(FilterKeysRecord), &record, spi::READ_FLAGS)) return std::nullopt;
        return FilterKeys{record.dwFlags, record.iWaitMSec, record.iDelayMSec, record.iRepeatMSec, record.iBounceMSec};
    }

    // Writes the flags and all four times together, so a caller changing one of them should start
    // from get_filter_keys().
    bool set_filter_keys(const FilterKeys& keys) override {
        FilterKeysRecord record{sizeof(FilterKeysRecord), keys.flags, keys.wait_ms, keys.delay_ms, keys.repeat_ms,
                                keys.bounce_ms};
        return call(spi::SETFILTERKEYS, sizeof(FilterKeysRecord), &record, spi::UPDATE_PROFILE);
    }

    std::optional<MouseParameters> get_mouse() override {
        MouseParameters mouse{};
        // No size is passed: the action fills three integers, so MouseParameters must have room
        // for them.
        if (!call(spi::GETMOUSE, 0, mouse.data(), spi::READ_FLAGS)) return std::nullopt;
        return mouse;
    }

    bool set_mouse(const MouseParameters& mouse) override {
        // The API takes a pointer to non-const memory even for a write, so it is given a copy and
        // not the caller's object.
        MouseParameters copy = mouse;
        return call(spi::SETMOUSE, 0, copy.data(), spi::UPDATE_PROFILE);
    }

    std::optional<std::uint32_t> get_unsigned(std::uint32_t get_action) override {
        if (!is_unsigned_action(get_action)) return std::nullopt;
        std::uint32_t value = 0;
        if (!call(get_action, 0, &value, spi::READ_FLAGS)) return std::nullopt;
        return value;
    }

    // Two ways to pass a number: a keyboard speed of 31 goes as ui_param 31 with a null pointer,
    // while a pointer speed of 10 goes as ui_param 0 with the pointer itself holding 10. An action
    // outside the list returns false.
    bool set_unsigned(std::uint32_t set_action, std::uint32_t value) override {
        if (!is_unsigned_action(set_action)) return false;
        if (set_action == spi::SETMOUSESPEED) {
            // The pointer speed travels as the pointer argument itself.
            return call(set_action, 0, reinterpret_cast<PVOID>(static_cast<UINT_PTR>(value)), spi::UPDATE_PROFILE);
        }
        return call(set_action, value, nullptr, spi::UPDATE_PROFILE);
    }

    // Tells other windows that a setting changed. Nothing is reported back: a missing function, a
    // timeout and a refused message all pass silently.
    void broadcast_setting_change(std::uintptr_t wparam) override {
        if (!send_) return;
        DWORD_PTR answer = 0;
        // The lparam of 0 names no particular settings area. The abort flag and timeout keep a
        // hung window from blocking this thread without limit.
        send_(reinterpret_cast<HWND>(spi::BROADCAST_TARGET), spi::SETTING_CHANGE_MESSAGE,
              static_cast<WPARAM>(wparam), 0, spi::ABORT_IF_HUNG, spi::BROADCAST_TIMEOUT_MS, &answer);
    }

private:
    // The one place where SystemParametersInfoW is called. pv_param is either a buffer or a number
    // in a pointer's form, depending on the action, so it must not be dereferenced or logged as
    // memory here.
    bool call(std::uint32_t action, std::uint32_t ui_param, PVOID pv_param, std::uint32_t win_ini) {
        if (!spi_) return false;
        if (spi_(action, ui_param, pv_param, win_ini)) return true;
        logging::get("velqora.platform")
            ->debug("SystemParametersInfoW 0x{:X} failed: {}", action, error_text(GetLastError()));
        return false;
    }

    // Shared by the signed reads. The action must write exactly one 32-bit value, since that is
    // all the room there is.
    std::optional<std::int32_t> get_int(std::uint32_t action) {
        std::int32_t value = 0;
        if (!call(action, 0, &value, spi::READ_FLAGS)) return std::nullopt;
        return value;
    }

    // Must stay the first member: members are initialized in declaration order, and the two
    // pointers below are looked up through it. They are valid only while the library stays loaded.
    SystemLibrary user32_;
    SystemParametersInfoFn spi_;
    SendMessageTimeoutFn send_;
};

}  // namespace

// The class is local to this source, so this is how other code obtains one. It returns an object
// even when user32 is missing; ask available() before relying on it.
std::unique_ptr<SystemParameters> new_system_parameters() { return std::make_unique<Win32SystemParameters>(); }

}  // namespace win32

}  // namespace velqora::platform
