#pragma once
// Opening Windows programs and panels for the user: through the shell (with a verb such as
// "runas", which shows the consent prompt) or as a child process. Nothing here waits for the
// program; the user closes it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velqora::platform {

class Shell {
public:
    // ShellExecuteW's answer: a result above 32 means the program was started; otherwise the
    // result and the thread's last error (ERROR_CANCELLED, 1223, when the user declined the
    // consent prompt) say why not.
    struct [[nodiscard]] Outcome {
        std::intptr_t result = 0;
        std::uint32_t last_error = 0;
        bool started() const { return result > 32; }
    };

    virtual ~Shell() = default;
    // ShellExecuteW with no owner window, `verb` (empty: the file's default action), the file,
    // its parameters and working folder (empty: none), shown normally; the thread's last error is
    // cleared first. FsError when the request cannot even be made (text the system cannot hold).
    virtual Outcome open(const std::string& verb, const std::string& file, const std::string& parameters,
                         const std::string& directory) = 0;
    // Starts `program` (an absolute path) with `arguments` as a child process, without a shell,
    // in a normal window, and does not wait for it. FsError when it cannot be started.
    virtual void start(const std::string& program, const std::vector<std::string>& arguments) = 0;
    // The default action of `location`, with no parameters: a settings page ("ms-settings:..."),
    // an https address (the default browser) or a folder (Explorer). Callers pass only texts of
    // their own fixed lists, never one from the page. FsError as for open.
    virtual Outcome open_location(const std::string& location) = 0;
    // SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_FLUSHNOWAIT, no items): the shell redraws its icons
    // without waiting and without restarting Explorer. False when the function could not be
    // loaded or called; a machine without a shell has none.
    virtual bool notify_associations_changed() { return false; }

    // What the desktop's shell answered open_as_desktop_user.
    enum class [[nodiscard]] DesktopOpen {
        requested,    // the desktop's shell took the request; nothing waits for the program
        unsupported,  // a machine without a Windows shell
        no_desktop,   // no desktop shell runs in this session (Explorer closed, another shell)
        failed,       // the shell could not be reached or refused the request
    };
    // Asks the desktop's own shell, Explorer as the signed-in user without elevation, to open
    // `file` (an absolute path) with its default action: IShellDispatch2::ShellExecute of the
    // desktop's folder view, with no verb, no arguments and no working folder. The program then
    // runs with the desktop user's token, never with this elevated process's, and no command
    // interpreter is involved; a shortcut is followed by that shell. FsError as for open.
    virtual DesktopOpen open_as_desktop_user(const std::string& file) {
        (void)file;
        return DesktopOpen::unsupported;
    }
};

// Platform::shell(): ShellExecuteW and CreateProcessW on Windows, recorded launches on the
// simulated machine; elsewhere nothing opens.

}  // namespace velqora::platform
