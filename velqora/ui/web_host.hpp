#pragma once
// The loopback web host: the window's page served to a browser in app mode instead of an
// embedded web view. One HTTP server on 127.0.0.1 (a port the system picks) serves only the
// assembled page and the bridge:
//   GET  /launch?code=...  the one-time launch address: the code dies and the page arrives with
//                          a fresh session token, which the page keeps in its sessionStorage
//   GET  /                 with the session and the document's nonce: the page again (a reload
//                          fetches it so); without them, refused with a small document that does
//                          exactly that fetch when its tab holds the session
//   POST /call/<name>      {"args": [...]} -> the reply envelope; the body's limit is the
//                          request's own
//   GET  /events           the one event stream: window events and scripts to run in the page
//   POST /result           a script's result {"id", "ok", "value" | "error"}
//   POST /window           what the page tells about the window ({"visible": bool})
// The session travels only in the X-Velqora-Session header, which only a script of the host's
// own origin (scheme, host and port) can read from that origin's sessionStorage and add: a
// cookie would reach every port of 127.0.0.1, a header does not. Every request must name the
// host's own address and port in Host (exactly once), and its Origin (when sent, exactly once)
// and Sec-Fetch-Site (when sent) must say it comes from the page itself. Neither the code nor
// the session is ever logged.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/host/browser.hpp"
#include "velqora/platform/clock.hpp"
#include "velqora/platform/random.hpp"

namespace velqora {

namespace loopback_http {
class Connection;
class Server;
struct Request;
}  // namespace loopback_http

namespace web_host {

inline constexpr const char* SESSION_HEADER = "X-Velqora-Session";
// The nonce of the document that asks for the page again; the page's scripts carry it.
inline constexpr const char* NONCE_HEADER = "X-Velqora-Nonce";
// Where the page keeps its session token.
inline constexpr const char* SESSION_KEY = "velqora.session";
inline constexpr double LAUNCH_CODE_TTL_S = 600.0;
inline constexpr std::size_t MAX_CONNECTIONS = 16;
// A new connection's first request head must arrive whole within this.
inline constexpr double HEAD_TIMEOUT_S = 5.0;
// A connection of the page waits this long for its next request (it gives its place to a new
// connection when the host is full).
inline constexpr double IDLE_TIMEOUT_S = 60.0;
inline constexpr double BODY_TIMEOUT_S = 10.0;
inline constexpr double WRITE_TIMEOUT_S = 30.0;
inline constexpr double HEARTBEAT_S = 15.0;
// After refusing a body unread: how long and how much is read away before closing.
inline constexpr double LINGER_S = 1.0;
inline constexpr std::size_t LINGER_BYTES = 16u << 20;
inline constexpr std::size_t MAX_QUEUED_FRAMES = 256;
inline constexpr double DEFAULT_SCRIPT_TIMEOUT_S = 10.0;
// How long a request for the page waits for a page that is still being built.
inline constexpr double PAGE_WAIT_S = 60.0;
// Refused requests are logged this many per window, the rest counted in one line.
inline constexpr std::size_t REFUSALS_PER_WINDOW = 5;
inline constexpr double REFUSAL_WINDOW_S = 60.0;

// How large a request body may be, in bytes and in JSON values (jsonutil's max_elements).
struct BodyLimit {
    std::size_t bytes = 0;
    std::size_t values = 0;
};
// A call whose request declares nothing else.
inline constexpr BodyLimit DEFAULT_CALL_LIMIT{16384, 512};
// A script's result, and what the page tells about the window.
inline constexpr BodyLimit RESULT_LIMIT{262144, 16384};
inline constexpr BodyLimit WINDOW_LIMIT{256, 8};

// The answer of a page request that failed before reaching the bridge.
inline constexpr std::string_view INVALID_REQUEST = "Pedido inválido.";
inline constexpr std::string_view TOO_LARGE = "Pedido grande demais.";
inline constexpr std::string_view GENERIC_FAILURE =
    "Não foi possível confirmar a operação. Confira os logs; se aplicou um ajuste, consulte Restauração.";

// A script sent to the page did not give a result: no page, a time-out, or the page's exception.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Constant-time comparison of two secrets.
bool same_secret(std::string_view a, std::string_view b);
// Whether `text` may serve as a nonce: 16 to 64 URL-safe Base64 characters (so it can go into a
// policy and an attribute as it is).
bool valid_nonce(std::string_view text);

}  // namespace web_host

// (name, positional arguments as a JSON array) -> the reply envelope.
using CallHandler = std::function<Json(const std::string& name, const Json& args)>;

struct WebHostOptions {
    std::string page;
    // The page while it is still being built; when valid it stands for `page`, and a request for
    // the page waits for it (at most PAGE_WAIT_S). A build that failed or is late is answered 503.
    std::shared_future<std::string> building;
    CallHandler on_call;
    // Origins the page may play media from (the loopback video server), for its content policy.
    std::vector<std::string> media_origins;
    // The page was served whole (the window's "loaded").
    std::function<void()> on_loaded;
    // The page reported that it became visible (true) or hidden (false).
    std::function<void(bool visible)> on_visibility;
    // The body limit of the request `name` (the request table's); DEFAULT_CALL_LIMIT without it.
    std::function<web_host::BodyLimit(const std::string& name)> call_limit;
    // A launch code was exchanged for a session (whatever held the code may go).
    std::function<void()> on_launched;
    // Without listening no socket is bound and serve() handles connections given to it (tests).
    bool listen = true;
    double heartbeat_s = web_host::HEARTBEAT_S;
};

class WebHost {
public:
    // Binds 127.0.0.1 at once (failing with std::runtime_error) and serves from then on.
    WebHost(platform::Random& random, platform::Clock& clock, WebHostOptions options);
    ~WebHost();
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    const std::string& origin() const;
    // "127.0.0.1:<port>": the only Host header accepted.
    const std::string& host() const;

    // A fresh one-time launch address ("<origin>/launch?code=<code>"), valid LAUNCH_CODE_TTL_S on
    // the monotonic clock; it replaces an earlier code that was not used yet.
    std::string launch_address();
    // Whether a session exists (a launch address was exchanged).
    bool has_session() const;
    // Whether the page holds the event stream now.
    bool page_connected() const;

    // Handles one connection on the calling thread, as a server thread does.
    void serve(loopback_http::Connection& connection);

    // Sends a window event: the page runs window_event::statement(name, detail), a CustomEvent
    // `name` with `detail` on its window, and answers nothing. Queued while no page is connected
    // (at most MAX_QUEUED_FRAMES, oldest dropped). False after close() or for an invalid name.
    bool dispatch(const std::string& name, const Json& detail);
    // Runs the expression `script` in the page (its value, as JSON; a promise is awaited) and
    // answers the result. The page runs it as a script of its own nonce, never through eval. Fails with ScriptError when no result arrives within `timeout_s` (real time) or
    // the script threw.
    Json evaluate(const std::string& script, double timeout_s = web_host::DEFAULT_SCRIPT_TIMEOUT_S);

    // Stops serving: the event stream and every connection end, waiting scripts fail. Waits for
    // the request threads (a page call in progress ends first). Safe to call twice.
    void close();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<loopback_http::Server> server_;
};

// ---- the browser that shows the page ----

namespace browser {

// How the launch address reaches the user.
enum class Mode {
    app,    // a Chromium-family browser in app mode with a fresh profile
    plain,  // another browser command, or the desktop's default browser, with the address
    print,  // no browser: "Velqora: <launch address>" on standard output
    missing,  // no browser may show the window here: the window cannot open
};

struct Choice {
    Mode mode = Mode::print;
    std::string program;  // full path (app and plain)
    std::string reason;   // why print was chosen, for the log
};

// Chromium-family names (file name without ".exe", any case) that take the app-mode flags.
bool chromium_family(std::string_view program);

// VELQORA_BROWSER: "none" prints the address; another value names the browser command (a path,
// or a name looked up with `find`); unset or empty: the first Chromium-family browser found,
// else the desktop's default-browser opener, else print. `desktop` false (no display) prints
// unless a command was named.
Choice choose(const std::optional<std::string>& velqora_browser, bool desktop,
              const std::function<std::optional<std::string>(const std::string& name)>& find);

// A host that takes its browser only from the system (host/browser.hpp, system_browser_only):
// `system` in app mode, and without it Mode::missing. Such a host never prints the address:
// VELQORA_BROWSER counts only as "none", which is Mode::missing too.
Choice choose_system(const std::optional<std::string>& velqora_browser, const std::optional<std::string>& system);

// The choice on this host with its own lookups: choose_system on a host that takes its browser
// only from the system, else choose() with the desktop and the search path.
Choice choose_here(const std::optional<std::string>& velqora_browser);

// Raised when the window is to open and no browser may show it (Mode::missing), or, on a host
// that never prints the address, the browser did not start. The text is the reason, in the
// user's words.
class BrowserMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether this host may print the launch address instead of starting a browser: never on a host
// that takes its browser only from the system.
bool may_print_address();

struct Geometry {
    int width = 1280;
    int height = 820;
    std::optional<int> x, y;
};

// The arguments after the program. App mode: the closed-network flags, a fresh profile folder,
// the window's size and place, and "--no-sandbox" only when `as_root`.
std::vector<std::string> arguments(const Choice& choice, const std::string& address, const std::string& profile_dir,
                                   const Geometry& geometry, bool as_root);

// A browser process this program started: ended at close() when it was started in app mode.
// Finding one and the process itself are the host's (host/browser.hpp).
class Process {
public:
    // Starts `program` with `args` (no shell; output discarded). `on_exit` runs on the thread
    // "velqora-browser" when the process ended by itself. Fails with std::runtime_error.
    Process(const std::string& program, const std::vector<std::string>& args, std::function<void()> on_exit);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    bool running() const;
    // Minimises its windows (host/browser.hpp); false when it cannot.
    bool minimise();
    // Ends the process (politely, then by force after `grace_s`) and waits for it.
    void terminate(double grace_s = 3.0);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace browser

}  // namespace velqora
