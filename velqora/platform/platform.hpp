#pragma once
#include <string>
#include <string_view>

#include "velqora/platform/clock.hpp"
#include "velqora/platform/environment.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/mutex.hpp"
#include "velqora/platform/named_event.hpp"
#include "velqora/platform/processes.hpp"
#include "velqora/platform/random.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/platform/system_info.hpp"

namespace velqora::platform {

class Displays;
class ElevatedScripts;
class FileDialogs;
class FileVersions;
class Gpu;
class Http;
class Libraries;
class Metrics;
class Notices;
class Power;
class Shell;
class SystemParameters;
class TopWindows;
class Tray;

// The one door to the machine. Services receive it (or the interfaces they need) in their
// constructor; there are no global instances. Each backend's platform object provides every
// facility; one that a platform object does not provide answers as a machine without it
// (nothing known, nothing listed, every change and start refused).
class Platform {
public:
    virtual ~Platform() = default;
    virtual Clock& clock() = 0;
    virtual Random& random() = 0;
    virtual Environment& environment() = 0;
    virtual FileSystem& fs() = 0;
    virtual Registry& registry() = 0;
    virtual Processes& processes() = 0;
    virtual Mutexes& mutexes() = 0;
    // Named events across processes; a machine without them makes none and sets none.
    virtual NamedEvents& events();
    // Windows PowerShell helpers; a machine without PowerShell refuses them.
    virtual Scripts& scripts() { return unavailable_scripts(); }
    // What Windows this is; a machine that is not Windows knows nothing.
    virtual SystemInfo& system_info() { return unknown_system(); }
    // Processor, memory, volume and process readings, and the power source (metrics.hpp).
    virtual Metrics& metrics();
    // The power source alone (power.hpp).
    virtual Power& power();
    // The graphics adapters (gpu.hpp).
    virtual Gpu& gpu();
    // SystemParametersInfoW and the settings-change broadcast (system_parameters.hpp).
    virtual SystemParameters& system_parameters();
    // The displays, their modes and the dynamic refresh-rate change (displays.hpp).
    virtual Displays& displays();
    // Opening programs and panels for the user (shell.hpp).
    virtual Shell& shell();
    // PowerShell helpers started through the consent prompt (elevated_scripts.hpp).
    virtual ElevatedScripts& elevated_scripts();
    // The system's modal notices (notices.hpp).
    virtual Notices& notices();
    // The system's open-file dialog (file_dialogs.hpp).
    virtual FileDialogs& file_dialogs();
    // The system's HTTPS client (http.hpp); a machine without one fails every request as
    // unavailable.
    virtual Http& https();
    // The program's notification-area icon and its panel (tray.hpp).
    virtual Tray& tray();
    // Native libraries loaded by absolute path (libraries.hpp); a machine without them refuses
    // every load.
    virtual Libraries& libraries();
    // The file versions in executables' version resources (file_versions.hpp); a machine without
    // them knows none.
    virtual FileVersions& file_versions();
    // The desktop's top-level windows and the normal close request (top_windows.hpp); a machine
    // without windows lists none and closes none.
    virtual TopWindows& top_windows();
    // What machine this is, in a line for start-up messages.
    virtual std::string description() const { return "máquina sem descrição"; }
    // A named point between two steps of a multi-step change. The simulated machine can be told
    // to end the process there; the real backend does nothing.
    virtual void checkpoint(std::string_view name) { (void)name; }
};

}  // namespace velqora::platform
