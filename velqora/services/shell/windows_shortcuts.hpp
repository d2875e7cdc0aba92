#pragma once
// The Windows folder, and a fixed set of Windows panels opened for the user. The panels are only
// opened: no option that would make one act by itself is ever passed. Programs are looked up in
// the Windows folder the system names (never one the environment points at), in its Sysnative
// folder first and then in System32.
#include <optional>
#include <string>

#include "velqora/platform/platform.hpp"
#include "velqora/platform/shell.hpp"

namespace velqora::services::windows_shortcuts {

// The Windows folder as the system names it; AdjustmentError when it does not tell.
std::string _windows_directory(platform::FileSystem& fs);

// The first existing `<Windows>\Sysnative\<program>` or `<Windows>\System32\<program>`.
std::optional<std::string> find_program(platform::FileSystem& fs, const std::string& program);

class WindowsShortcuts {
public:
    WindowsShortcuts(platform::Platform& platform, platform::Shell& shell) : platform_(platform), shell_(shell) {}

    // Each answers true once the panel was started, and raises AdjustmentError (or FsError when
    // Windows could not start a program it has) otherwise.
    bool open_system_protection();  // elevated, through the consent prompt
    bool open_disk_cleanup();
    bool open_drive_optimization();
    bool open_sound_communications();
    bool open_uac_settings();
    // `identity`: "folder_options", "services" or "scheduled_tasks"; anything else is refused
    // with RefusalError("Painel não permitido.").
    bool open_review_panel(const std::string& identity);

private:
    std::string require(const std::string& program, const char* not_found);

    platform::Platform& platform_;
    platform::Shell& shell_;
};

}  // namespace velqora::services::windows_shortcuts
