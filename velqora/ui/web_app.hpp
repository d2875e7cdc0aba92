#pragma once
// The window role: `build_html` assembles the whole interface into one self-contained page, and
// `run` turns the started role into a running window and shuts everything down in a fixed order.
//
// The window is the loopback web host (web_host.hpp): the page is served on 127.0.0.1 to a
// browser in app mode, the bridge's requests arrive as calls, and window events travel back over
// one event stream.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/base/task_runner.hpp"
#include "velqora/bridge/request_table.hpp"
#include "velqora/platform/environment.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/window.hpp"
#include "velqora/state/settings.hpp"

namespace velqora {
class BridgeTray;
}
namespace velqora::tray {
class TrayBridge;
}

namespace velqora::web_app {

// ---- the page ----

inline constexpr std::size_t PAGE_LIMIT = 2097152;  // the largest page the web view takes as a string
inline constexpr std::string_view PAGE_TOO_LARGE = "Interface inicial excede o limite de 2 MB do WebView2.";
inline constexpr std::string_view INVALID_VIDEO_ORIGIN = "Origem local do vídeo inválida.";
// The virtual host that stands for the installation's videos folder when no loopback video
// server runs.
inline constexpr std::string_view VIDEO_HOST = "videos.velqora.local";
inline constexpr std::string_view BOOT_STYLE = "html,body{background:#101014;color:#eee}#shell{visibility:hidden}";
inline constexpr std::string_view TUTORIAL_LABEL_READY = "Ver tutorial completo ↗";
inline constexpr std::string_view TUTORIAL_LABEL_SOON = "Tutorial completo · em breve";

// A minifier of the platform; empty when there is none.
using Minifier = std::function<std::string(std::string_view)>;

// The fallback compaction of a style sheet: comments removed, white space folded to one blank,
// blanks removed around "{", "}", ";", "," and ">", and after ":" (never before it: ".a :hover"
// and ".a:hover" are different selectors), both ends trimmed. Quoted strings are kept as written.
std::string compact_css(std::string_view css);

// The loader script with its two payloads (Base64 of gzip) and `fonts`, an object of the places
// in the unpacked style sheet and the font data addresses that go there.
std::string loader_script(std::string_view style_payload, std::string_view script_payload,
                          const Json& fonts = Json::object());
// UTF-8 bytes, gzip level 6 with a zero modification time, Base64.
std::string pack_payload(std::string_view text);

struct VideoAddresses {
    std::string url;
    std::string origin;
    std::string fallback;
    std::string guide;
};
// The addresses of the comparison video, its fallback and the guide video. `exists` answers for
// a file name of the videos folder. Fails with RefusalError INVALID_VIDEO_ORIGIN for a loopback base
// that is not "http://127.0.0.1:<port>/<token of 32 to 64 URL-safe characters>".
VideoAddresses video_addresses(std::string_view comparison_url, const std::optional<std::string>& loopback_base,
                               const std::function<bool(const std::string& file)>& exists,
                               std::string_view video_host = VIDEO_HOST);

struct PageSources {
    platform::FileSystem& fs;
    std::string frontend_dir;
    std::string assets_dir;
    // The overlay's design preview fragment.
    std::string overlay_preview;
    Minifier css_minifier;
    Minifier js_minifier;
    std::string comparison_video_url;
    // The checked address of the full tutorial; empty when there is none.
    std::string tutorial_url;
};
// The sources of the installation: its front-end and assets folders, the compiled-in addresses,
// no minifier.
PageSources installation_sources(platform::FileSystem& fs);

// Assembles the page. Fails with RefusalError for the size limit or an invalid loopback base, and
// with the file system's error for a missing front-end or asset file.
std::string build_html(const PageSources& sources, const std::optional<std::string>& loopback_base);

// ---- the window ----

struct Screen {
    int width = 0;
    int height = 0;
};
struct Geometry {
    int width = 1280;
    int height = 820;
    std::optional<int> x, y;  // nothing: the system's default place
};
// The smaller of 1440 and 94 % of the screen's width, of 900 and 90 % of its height, centred;
// 1280 x 820 at the default place when the screen cannot be read.
Geometry window_geometry(const std::optional<Screen>& screen);
inline constexpr int MIN_WIDTH = 740;
inline constexpr int MIN_HEIGHT = 480;

// How the window opened again when a second start of the program asked for it.
enum class Reopened {
    window,   // a fresh browser window was started
    address,  // a fresh launch address was printed (a host without a browser to start)
    failed,   // neither: the window said why where it could
};

// Where a second start of the program asks the running window to show itself.
class ShowRequests {
public:
    virtual ~ShowRequests() = default;
    // Waits up to `timeout_s` for a request; true when one came.
    virtual bool wait(double timeout_s) = 0;
    // Ends a wait at once (the window role is ending).
    virtual void wake() = 0;
    // Tells the asking start how the window was shown.
    virtual void answer(Reopened how) = 0;
};

// The window as the role drives it. Events are set before run_loop().
class Window {
public:
    virtual ~Window() = default;
    virtual platform::HostWindow& host() = 0;

    // Runs until the window has closed; fails when the window could not start.
    virtual void run_loop() = 0;
    // Closes the window without asking (the bridge's confirmed exit).
    virtual void destroy() = 0;
    // Asks to close: the closing event decides.
    virtual void request_close() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    // False when the window cannot be minimised from here.
    virtual bool minimise() = 0;
    // Whether minimise() can work in this window at all (the page shows its button only then).
    virtual bool can_minimise() const { return false; }
    // Opens the window afresh with a new launch (a second start asked for it), however the
    // window is now; a window without launches only shows itself.
    virtual Reopened reopen() {
        show();
        return Reopened::window;
    }
    // A window event with its detail as JSON.
    virtual bool dispatch(const std::string& name, const Json& detail) = 0;
    // Runs a script in the page and answers its result; fails when there is none in time.
    virtual Json evaluate(const std::string& script, double timeout_s) = 0;

    std::function<bool()> on_closing;  // false cancels the close
    // The system (or the terminal) ends the program: false cancels the close. Without it, such
    // an end is asked for as a close.
    std::function<bool()> on_session_end;
    std::function<void()> on_minimised;
    std::function<void()> on_restored;
    std::function<void()> on_loaded;
    std::function<void()> on_before_show;
    // The window has shown for the first time (its launch address is out): the start-up's helper
    // processes may run now.
    std::function<void()> on_shown;
};

// What the window role needs of the bridge (`DesktopAPI`).
class WindowBridge {
public:
    virtual ~WindowBridge() = default;
    // The page's request table.
    virtual Json call(const std::string& name, const Json& args) = 0;
    // How large the page's body for the request `name` may be (the table's entry).
    virtual BodyLimit body_limit(const std::string& name) const {
        (void)name;
        return {};
    }
    virtual void attach_window(Window& window) = 0;
    virtual void detach_window() = 0;
    // The close decision: false cancels the close.
    virtual bool can_close() = 0;
    virtual void set_visible(bool visible) = 0;
    virtual bool visible() const = 0;
    virtual void set_system_shutdown(bool on) = 0;
    virtual void clear_restart_request() = 0;
    // Revokes and removes an armed one-shot reopening (a Windows shutdown was called off).
    virtual void cancel_pending_resume() {}
    virtual void start_background_monitor() = 0;
    virtual void stop_background_monitor() = 0;
    // `monitor_stop` is set.
    virtual bool monitor_stopped() = 0;
    // What the tray controller needs of the bridge; nothing when this bridge has no tray.
    virtual tray::TrayBridge* tray_bridge() { return nullptr; }
    // `_tray`: the tray handed to the bridge, and taken back at the end of the shutdown.
    virtual void attach_tray(std::shared_ptr<BridgeTray> tray) { (void)tray; }
    virtual void detach_tray() {}
};

// The crash watcher's session of this window.
class WatchSession {
public:
    virtual ~WatchSession() = default;
    // The session's start: the previous run's recovery, this run's record and the watcher's
    // launch (on the window's start-up thread; an error ends the start-up). Once `stop` is set no
    // further step begins.
    virtual void begin(const CancelToken& stop) = 0;
    virtual void finish() = 0;
    virtual void shutdown(bool system_shutdown) = 0;
    virtual void resume() = 0;
};

// The tray icon of this window.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool ready() const = 0;
    // Hides the window into the tray.
    virtual void hide() = 0;
    // The side of it the bridge keeps as `_tray`; nothing when the bridge has no use for it.
    virtual std::shared_ptr<BridgeTray> bridge_side() { return nullptr; }
};

inline constexpr std::string_view STARTUP_PENDING =
    "O Velqora ainda está preparando a proteção contra encerramento forçado. Nenhuma alteração foi feita; tente de "
    "novo em instantes.";

// The page's requests wait here until the start-up's helpers - the crash watcher's start last -
// have run, so that nothing is changed before the watcher is up or its notice is set. A request
// that waited too long, or that comes after the start-up failed, is refused with a sentence.
class StartGate {
public:
    void open();
    void fail();
    // Nothing to go ahead; the refusal envelope otherwise.
    std::optional<Json> admit(double wait_s) const;
    bool opened() const;

private:
    enum class State { waiting, open, failed };
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    State state_ = State::waiting;
};

struct WindowSpec {
    std::string title = "Velqora";
    // The page, built on a thread of its own while the window opens: whoever shows it waits for
    // it; a build that failed holds its error.
    std::shared_future<std::string> page;
    Geometry geometry;
    // The loopback video server's origin, when it runs (the page may play media from it).
    std::optional<std::string> video_origin;
    // The bridge the page's requests go to; null while there is none (the window may open
    // before it is ready: the call waits for it).
    std::function<WindowBridge*()> bridge;
    // When given, every page request passes it first, waiting at most `gate_wait_s`.
    const StartGate* gate = nullptr;
    double gate_wait_s = 120.0;
};

struct RunContext {
    RunContext(platform::Platform& p, const platform::Environment& e, std::string data,
               std::function<void(const std::string&)> output)
        : platform(p), env(e), data_dir(std::move(data)), out(std::move(output)) {}

    platform::Platform& platform;
    const platform::Environment& env;
    std::string data_dir;
    std::function<void(const std::string&)> out;
    // A plain OK box (Windows), when there is one.
    std::function<void(const std::string& title, const std::string& text)> error_box;

    // What the role builds; each has a default but the window's parts that do not exist in this
    // build yet (watch session, tray, resume tasks) are simply absent.
    std::function<std::unique_ptr<WindowBridge>(SettingsStore&)> make_bridge;
    std::function<std::unique_ptr<WatchSession>(WindowBridge&)> make_watch_session;
    std::function<std::unique_ptr<TrayIcon>(Window&, WindowBridge&)> make_tray;
    std::function<std::unique_ptr<Window>(const WindowSpec&)> make_window;
    // Removes pending one-shot resume tasks (after a cancelled Windows shutdown); the bridge's
    // own when absent.
    std::function<void()> cancel_pending_resume;
    // How long a session that Windows ends waits for the window's shutdown before it lets
    // Windows go on.
    double session_end_wait_s = 5.0;
    // Windows' notice that the session ends reaches a hidden window of the program's own.
    bool listen_for_session_end = false;
    std::function<std::string(const std::optional<std::string>& loopback_base)> build_page;
    // Starts the loopback video server on the installation's videos folder; answers its base.
    std::function<std::shared_ptr<void>(std::string& base)> start_video;
    std::function<std::optional<Screen>()> screen;
    std::function<bool()> is_admin;
    // A second start's requests to show the window (the single instance's), when there are any.
    ShowRequests* show_requests = nullptr;
    // How long one wait for such a request lasts before the role looks whether it ends.
    double show_wait_s = 5.0;

    // The start-up's helpers that come before the watcher's session (the reopening's clean-up).
    std::function<void()> startup_helpers;
    // How long a page request waits for the start-up's helpers before it is refused.
    double startup_gate_s = 120.0;

    double startup_watch_s = 20.0;
    // The --background start's look for the tray: 50 times, this far apart.
    double tray_poll_s = 0.1;
    std::function<void(double seconds)> sleep;
};

inline constexpr std::string_view NOT_ELEVATED = "Abra o Velqora como administrador pelo iniciar.bat.";
inline constexpr std::string_view WEB_FAILED_BOX =
    "Não foi possível abrir o Velqora. Confira instalar.bat e o WebView2 Runtime. Use iniciar_console.bat para "
    "detalhes.";
inline constexpr std::string_view WEB_FAILED_OUT =
    "Não foi possível abrir a interface. No Windows, confira o Microsoft Edge WebView2 Runtime e execute "
    "instalar.bat.";

// A context with the real parts: the bridge, the loopback window, the installation's page and
// video server. `out` is standard output.
RunContext default_context(platform::Platform& platform, const platform::Environment& env, std::string data_dir,
                           std::function<void(const std::string&)> out);

// Runs the window until it closes. 0 after a normal end, 1 when the window could not start.
// Fails (a start-up error) when the process is not elevated, the page cannot be built or the
// bridge cannot be built (it is built beside the window: the launch address may be out by then).
// `release_instance` (when given) gives up the single instance at the very end of the shutdown.
int run(RunContext& ctx, SettingsStore& settings, const std::function<void()>& release_instance, bool background);

// ---- the launch file (what a browser the program starts is given instead of the code) ----

inline constexpr const char* LAUNCH_FILE = "abrir-velqora.html";
// The launch file: a page of no site that goes on to the launch address at once, leaving no
// entry of its own behind.
std::string launch_page(const std::string& address);
// A file address for a host path: "/home/a b/x.html" -> "file:///home/a%20b/x.html",
// "C:\\Dados\\x.html" -> "file:///C:/Dados/x.html" (UTF-8, every other byte escaped).
std::string file_url(const std::string& path);

// The two halves of a session that Windows ends. `session_ending`: the watch session records the
// orderly end and the bridge lets the window close without asking. `session_end_called_off`:
// Windows went on after all - the mark goes, the restart request and any armed reopening with
// it, and the watch session is active again (a failure to cancel the reopening is logged).
void session_ending(WindowBridge& bridge, WatchSession* session);
void session_end_called_off(WindowBridge& bridge, WatchSession* session, const std::function<void()>& cancel_pending_resume);

// The replacement of the host form's own closing handler: during a Windows shutdown the watch
// session is told and the bridge closes at once; a shutdown that was called off restores the
// running state. `close_reason_is_shutdown` says why the form closes; `own_handler` raises the
// window's closing event and answers whether the close went ahead.
std::function<bool(bool close_reason_is_shutdown)> session_closing_handler(WindowBridge& bridge,
                                                                           WatchSession* session,
                                                                           std::function<bool()> own_handler,
                                                                           std::function<void()> cancel_pending_resume);

}  // namespace velqora::web_app
