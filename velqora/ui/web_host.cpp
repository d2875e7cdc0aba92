/*
 * Serves the interface page to a browser on the loopback address and carries traffic both ways
 * between page and program. A one-time launch code is traded for a session token, which the later
 * requests must present. Calls from the page arrive as POSTs and run through callbacks; window
 * events and scripts go the other way through a queue that one event stream drains. Connection
 * threads and the program's threads meet in one shared state, under its mutex and condition
 * variable. The last part picks a browser, builds its command line and watches the started process
 * until it ends or is stopped.
 */
#include "velqora/ui/web_host.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/bridge/window_event.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/ui/loopback_http.hpp"

namespace velqora {

namespace web_host {

// Collects the differing bits of all positions in one byte, so a mismatch at the first character
// takes as many steps as one at the last. For "ab" against "ac" the XORs are 0 and 1, and a single
// non-zero bit is enough to answer false.
bool same_secret(std::string_view a, std::string_view b) {
    // The length of a token is no secret; the content is compared without an early exit.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// A nonce that passes goes unescaped into the policy header and into script tags, so quotes,
// blanks and semicolons must not get through. The length must lie between 16 and 64 characters,
// both included.
bool valid_nonce(std::string_view text) {
    if (text.size() < 16 || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace web_host

using namespace web_host;
using loopback_http::Connection;
using loopback_http::Headers;
using loopback_http::Request;

namespace {

std::shared_ptr<spdlog::logger> web_log() { return logging::get("velqora.web"); }

// Compact output without line breaks, with those inside strings escaped, so that a value fits in
// one data line of the event stream. Dumping a string that is not valid UTF-8 throws, which `call`
// catches.
std::string json_text(const Json& v) { return v.dump(-1, ' ', /*ensure_ascii=*/true); }

// The refusal envelope the page expects: `ok` false and a sentence in `error`.
Json failure(std::string_view sentence) { return Json{{"ok", false}, {"error", std::string(sentence)}}; }

// A string shorter than the prefix compares unequal, as substr stops at its end. A content type
// followed by parameters, such as "application/json; charset=utf-8", therefore still passes in
// `respond`.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr std::string_view BOOT_DOCUMENT_STYLE = "html,body{background:#101014;color:#eee;font-family:sans-serif}";
// The page's own sentence for a window that lost the program.
constexpr std::string_view NO_SESSION_PAGE = "Sem conexão com o Velqora. Feche esta janela e abra o programa de novo.";

// The path only: a query may hold the launch code.
std::string loggable(const Request& r) {
    // The cut counts bytes: 80 of them stay and the ellipsis follows. Control characters become
    // "?" so that a request cannot break a log line in two.
    std::string p = r.path();
    if (p.size() > 80) p = p.substr(0, 80) + "…";
    for (auto& c : p) {
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    return r.method.substr(0, 10) + " " + p;
}

}  // namespace

// Shared by the WebHost and the server's handler, so it lives as long as either needs it. `host`,
// `origin`, `port` and `media` are written in the constructor before the server starts and only
// read afterwards, which is why they need no lock. The fields from `closed` to `waiting` belong to
// `mutex`.
struct WebHost::State {
    State(platform::Random& r, platform::Clock& c, WebHostOptions o) : random(r), clock(c), options(std::move(o)) {}

    // One piece of the event stream, already in its wire form. The id decides its fate: a frame
    // with one is put back when a write fails and is the last to be dropped from a full queue.
    struct Frame {
        std::string text;
        std::string script_id;  // empty for events
    };
    struct ScriptResult {
        bool ok = false;
        Json value;
        std::string error;
    };

    platform::Random& random;
    platform::Clock& clock;
    WebHostOptions options;
    std::string host;
    std::string origin;
    std::uint16_t port = 0;
    std::string media;  // the policy's media sources

    mutable std::mutex mutex;
    // One condition variable serves both sides: the stream waits on it for frames, `evaluate` for
    // results. Hence notify_all throughout, since waking one waiter could pick the wrong one.
    std::condition_variable cv;
    bool closed = false;
    // Set by `launch_address`, and emptied by a successful launch or by `close`. `code_at` is the
    // monotonic time of its making, so a change of the wall clock does not alter its age.
    std::optional<std::string> code;
    double code_at = 0;
    std::optional<std::string> session;
    // Goes up with each new session and each new stream. A stream remembers the number it started
    // with and ends as soon as the two differ.
    std::uint64_t stream_generation = 0;
    bool stream_connected = false;
    std::deque<Frame> queue;
    std::uint64_t next_script = 0;
    // Holds an entry for as long as `evaluate` waits for that script id. An empty value means not
    // answered yet; a missing entry means nobody waits any more.
    std::map<std::string, std::optional<ScriptResult>> waiting;
    // Refusals are written a few a minute, the rest counted (its own lock: the refusal of a
    // request never waits for the page's state).
    std::mutex refusals_mutex;
    logging::Throttle refusals{REFUSALS_PER_WINDOW, REFUSAL_WINDOW_S};

    // A refusal's warning, within the throttle.
    void warn_refused(const std::string& message);
    // The refusals held back, said once.
    void say_held_back(std::size_t count);

    void handle(Connection& c);
    // False: the connection ends after this request.
    bool respond(Connection& c, Request& r);
    bool send(Connection& c, const Request& r, int status, Headers headers, const std::string& body,
              bool keep = true);
    bool refuse(Connection& c, const Request& r, int status, const char* why);
    // A final answer to a request whose body stays unread: the connection ends after it.
    bool answer_unread(Connection& c, const Request& r, int status, const Json& reply);
    bool launch(Connection& c, const Request& r);
    bool document(Connection& c, const Request& r);
    // Reads the body within `limit` and parses it; nothing when the answer was already given
    // (`keep` then says whether the connection goes on).
    std::optional<Json> json_body(Connection& c, Request& r, web_host::BodyLimit limit, bool& keep);
    bool call(Connection& c, Request& r, const std::string& name);
    bool result(Connection& c, Request& r);
    bool window(Connection& c, Request& r);
    void events(Connection& c, const Request& r);
    void push(Frame frame);

    bool holds_session(const Request& r) const;
    std::string policy(const std::string& nonce) const;
    // The page as built, waiting for a build still in progress; nothing when it failed or is late.
    const std::string* built_page() const;
    // When the page is not there: the answer that says so (the connection ends after it).
    bool page_missing(Connection& c, const Request& r);
    // `page` with its scripts under `nonce`, and the session handed over when `token` is given.
    static std::string page_for(const std::string& page, const std::string& nonce, const std::string& token);
};

namespace {

constexpr std::size_t MAX_CALL_NAME = 64;

// Accepts 1 to 64 lower-case letters, digits and underscores: "get_state" passes, "Get" and "a/b"
// do not. The bare path "/call/" gives an empty name and is refused here too.
bool valid_call_name(std::string_view name) {
    if (name.empty() || name.size() > MAX_CALL_NAME) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Where the session is handed to the page: first in the head, so that it is kept before the
// page's own script can ask for it.
std::size_t handover_place(const std::string& page) {
    if (const auto head = page.find("<head>"); head != std::string::npos) return head + 6;
    // Without a head tag the script goes right behind the doctype: text in front of it would put
    // the browser in quirks mode. A page with neither gets the script at its very start.
    if (page.size() >= 9 && text::equal_fold_ascii(std::string_view(page).substr(0, 9), "<!doctype")) {
        const auto end = page.find('>');
        if (end != std::string::npos) return end + 1;
    }
    return 0;
}

// What "/" answers without the session: a document that holds nothing and, in the tab that
// holds the session (a reload), fetches the page with it and shows it in its place.
std::string reload_document(const std::string& nonce) {
    // The nonce appears twice: on this script, and in the header of its request for the page.
    // Scripts brought in by document.write are still judged by the policy of this document, so
    // `document` must build the page with the same nonce. Without a stored token, or when the
    // answer is not a success, the status line shows the sentence instead.
    return "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><meta name=\"color-scheme\" "
           "content=\"dark\"><title>Velqora</title><style>" +
           std::string(BOOT_DOCUMENT_STYLE) +
           "</style></head><body><p id=\"boot-status\" role=\"status\"></p><script nonce=\"" + nonce +
           "\">(async function () {\n"
           "  \"use strict\";\n"
           "  try {\n"
           "    var token = sessionStorage.getItem(\"" + SESSION_KEY + "\");\n"
           "    if (!token) throw new Error(\"no session\");\n"
           "    var response = await fetch(\"/\", { headers: { \"" + SESSION_HEADER + "\": token, \"" +
           NONCE_HEADER + "\": \"" + nonce +
           "\" }, cache: \"no-store\", credentials: \"omit\" });\n"
           "    if (!response.ok) throw new Error(\"refused\");\n"
           "    var page = await response.text();\n"
           "    document.open();\n"
           "    document.write(page);\n"
           "    document.close();\n"
           "  } catch (error) {\n"
           "    document.getElementById(\"boot-status\").textContent = \"" + std::string(NO_SESSION_PAGE) + "\";\n"
           "  }\n"
           "})();</script></body></html>";
}

}  // namespace

// Serves the requests of one connection in turn, on the thread that calls it. It ends when no
// further head can be read, when `respond` answers false or when the client did not ask to keep
// the connection. The first head gets its own time limit; the later ones get the idle limit.
void WebHost::State::handle(Connection& c) {
    double timeout = HEAD_TIMEOUT_S;
    for (;;) {
        auto request = c.read_head(timeout);
        if (!request) return;
        if (!respond(c, *request) || !request->keep_alive) return;
        // Only a request that held the session keeps its connection.
        timeout = IDLE_TIMEOUT_S;
    }
}

// Adds the common headers and answers whether the connection goes on, which is what the handlers
// pass back to `handle`. A failed write also answers false, so nothing more is read from that
// connection.
bool WebHost::State::send(Connection& c, const Request& r, int status, Headers headers, const std::string& body,
                          bool keep) {
    // `keep` can only be withdrawn here: a client that wants the connection closed gets that even
    // if the caller would keep it.
    keep = keep && r.keep_alive;
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    headers.emplace_back("Cache-Control", "no-store");
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    headers.emplace_back("Referrer-Policy", "no-referrer");
    headers.emplace_back("X-Frame-Options", "DENY");
    headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
    headers.emplace_back("Connection", keep ? "keep-alive" : "close");
    // For HEAD the length header still counts the full body, as it would for GET, but the body
    // itself is left out.
    const bool head_only = r.method == "HEAD";
    const bool written =
        c.write(loopback_http::response_head(r.version == 10 ? 10 : 11, status, headers) + (head_only ? "" : body),
                WRITE_TIMEOUT_S);
    return written && keep;
}

void WebHost::State::say_held_back(std::size_t count) {
    if (count > 0) web_log()->warn("Outros {} pedidos locais recusados não foram registrados um a um.", count);
}

// The throttle is asked under its own lock and the log is written after it is released. `launch`
// calls this while holding `mutex`, so taking `mutex` in here would deadlock.
void WebHost::State::warn_refused(const std::string& message) {
    std::size_t held_back = 0;
    bool write = false;
    {
        std::lock_guard<std::mutex> lock(refusals_mutex);
        write = refusals.admit(clock.monotonic(), held_back);
    }
    say_held_back(held_back);
    if (write) web_log()->warn("{}", message);
}

bool WebHost::State::refuse(Connection& c, const Request& r, int status, const char* why) {
    warn_refused("Pedido local recusado (" + std::string(why) + "): " + loggable(r));
    send(c, r, status, {{"Content-Type", "text/plain; charset=utf-8"}}, "Pedido recusado.\n", false);
    // Closing a socket with unread input can make the system reset the connection, and the client
    // may then lose the answer. The wait for the rest of the body is bounded in time and in bytes.
    if (r.has_body) c.linger(LINGER_S, LINGER_BYTES);
    return false;
}

bool WebHost::State::answer_unread(Connection& c, const Request& r, int status, const Json& reply) {
    send(c, r, status, {{"Content-Type", "application/json"}}, json_text(reply), false);
    if (r.has_body) c.linger(LINGER_S, LINGER_BYTES);
    return false;
}

// Takes `mutex`, so a caller must not hold it already. The header must appear exactly once: a
// repeated one fails even if both values are right. After `close` there is no session and the
// answer is false.
bool WebHost::State::holds_session(const Request& r) const {
    const auto presented = r.values(SESSION_HEADER);
    std::lock_guard<std::mutex> lock(mutex);
    return !closed && session && presented.size() == 1 && same_secret(presented.front(), *session);
}

std::string WebHost::State::policy(const std::string& nonce) const {
    // Nothing remote: scripts only by this document's nonce (no eval), the embedded fonts and
    // images, its own host for calls (and data addresses, which the loader may unpack through),
    // the loopback video server for media.
    return "default-src 'none'; script-src 'nonce-" + nonce +
           "'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; media-src " + media +
           "; connect-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// The pointer refers to the text kept in `options` or in the shared future, so it stays good as
// long as this state does and the page is not copied per request. Without a future the ready-made
// `page` is used.
const std::string* WebHost::State::built_page() const {
    if (!options.building.valid()) return &options.page;
    if (options.building.wait_for(std::chrono::duration<double>(PAGE_WAIT_S)) != std::future_status::ready) return nullptr;
    try {
        // A build that threw rethrows its error here, at each request, and it becomes a null
        // answer.
        return &options.building.get();
    } catch (const std::exception&) {
        // The build's failure is the window role's to report.
        return nullptr;
    }
}

bool WebHost::State::page_missing(Connection& c, const Request& r) {
    web_log()->warn("Página local indisponível para {}.", loggable(r));
    return send(c, r, 503, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(GENERIC_FAILURE) + "\n", false);
}

std::string WebHost::State::page_for(const std::string& page, const std::string& nonce, const std::string& token) {
    // Only the bare opening tag, 8 characters long, is replaced; a script tag that already has
    // attributes stays as written and gets no nonce.
    const std::string tag = "<script nonce=\"" + nonce + "\">";
    std::string out;
    out.reserve(page.size() + 256);
    std::size_t at = 0;
    for (;;) {
        const auto found = page.find("<script>", at);
        if (found == std::string::npos) break;
        out.append(page, at, found - at).append(tag);
        at = found + 8;
    }
    out.append(page, at, std::string::npos);
    // Inserted after the replacement above, with the nonce already in its tag. The script stores
    // the token for this tab and replaces the address with "/", so that the spent code leaves the
    // address bar and a reload goes through `document`.
    if (!token.empty()) {
        // The token is URL-safe Base64: nothing in it needs escaping in a script or in HTML.
        out.insert(handover_place(out), tag + "sessionStorage.setItem(\"" + SESSION_KEY + "\", \"" + token +
                                            "\");history.replaceState(null, \"\", \"/\");</script>");
    }
    return out;
}

// The checks run from general to specific: host, target, origin and fetch site first, then the
// path. Only "/launch" and "/" are answered without the session check, as they are how a page
// comes by its session or recovers after a reload. False means that the connection ends.
bool WebHost::State::respond(Connection& c, Request& r) {
    // Only this host's own name: a page of another site resolved to 127.0.0.1 names its own.
    const auto host_header = r.single("Host");
    if (!host_header || *host_header != host) return refuse(c, r, 403, "Host");
    // The origin form only ("GET http://elsewhere/ ..." names another host in the target).
    if (r.target.empty() || r.target.front() != '/') return refuse(c, r, 400, "alvo");
    const std::string path = r.path();
    const auto origins = r.values("Origin");
    // A request without an Origin goes on, since plain navigations do not send one. If there is
    // one, it must equal this host's origin to the letter.
    if (origins.size() > 1 || (origins.size() == 1 && origins.front() != origin)) {
        return refuse(c, r, 403, "Origin");
    }
    // A navigation may be typed (none) or come from the page; the launch address also from the
    // launch file, which is a page of no site (cross-site). Another local port is same-site.
    const bool get = r.method == "GET" || r.method == "HEAD";
    const auto sites = r.values("Sec-Fetch-Site");
    if (sites.size() > 1) return refuse(c, r, 403, "Sec-Fetch-Site");
    if (sites.size() == 1) {
        // By example: "none" is accepted for GET "/" but not for a POST to "/call/x", and
        // "cross-site" is accepted for GET "/launch" but not for GET "/". "same-origin" passes for
        // any path at this point.
        const std::string& site = sites.front();
        const bool navigation = get && (path == "/" || path == "/launch") && site == "none";
        const bool from_launch_file = get && path == "/launch" && site == "cross-site";
        if (site != "same-origin" && !navigation && !from_launch_file) return refuse(c, r, 403, "Sec-Fetch-Site");
    }

    if (path == "/launch") {
        // HEAD is refused here although "/" allows it: the launch spends its code, and a HEAD
        // answer would use it up without delivering the page.
        if (r.method != "GET") return refuse(c, r, 405, "método");
        if (r.has_body) return refuse(c, r, 400, "corpo");
        return launch(c, r);
    }
    if (path == "/") {
        if (!get) return refuse(c, r, 405, "método");
        if (r.has_body) return refuse(c, r, 400, "corpo");
        return document(c, r);
    }

    // Everything below needs the session. The body has not been read at this point, so the
    // connection cannot be used again and is closed after the answer.
    if (!holds_session(r)) {
        // Not logged as a warning each time: a stale tab of an earlier session retries.
        web_log()->debug("Pedido local sem sessão: {}", loggable(r));
        send(c, r, 403, {{"Content-Type", "text/plain; charset=utf-8"}}, "Sessão inválida.\n", false);
        if (r.has_body) c.linger(LINGER_S, LINGER_BYTES);
        return false;
    }
    c.trust();

    if (path == "/events") {
        if (r.method != "GET") return refuse(c, r, 405, "método");
        if (r.has_body) return refuse(c, r, 400, "corpo");
        // Returns when the stream is over. Its answer has no length, so the end of the connection
        // is what marks its end, and nothing can follow on it.
        events(c, r);
        return false;
    }
    constexpr std::string_view CALL = "/call/";
    const bool is_call = path.compare(0, CALL.size(), CALL) == 0;
    if (is_call || path == "/result" || path == "/window") {
        if (r.method != "POST") return refuse(c, r, 405, "método");
        const auto type = r.single("Content-Type");
        if (!type || !starts_with(*type, "application/json")) return refuse(c, r, 415, "tipo");
        if (is_call) {
            const std::string name = path.substr(CALL.size());
            if (!valid_call_name(name)) return answer_unread(c, r, 400, failure(INVALID_REQUEST));
            return call(c, r, name);
        }
        if (path == "/result") return result(c, r);
        return window(c, r);
    }
    // An unread body would be taken for the head of the next request, so this case must close the
    // connection. Without a body the same 404 may keep it open.
    if (r.has_body) return refuse(c, r, 404, "caminho");
    return send(c, r, 404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Não encontrado.\n");
}

// Trades the code for a session in a fixed order: page ready, code checked and spent under the
// lock, callback, then the page with its token. Checking and spending under one lock means that
// two requests with the same code cannot both succeed.
bool WebHost::State::launch(Connection& c, const Request& r) {
    // The code is spent only on a page that can be served.
    const std::string* page = built_page();
    if (!page) return page_missing(c, r);
    const auto presented = r.query("code");
    std::string token;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return false;
        const bool fresh = code && clock.monotonic() - code_at <= LAUNCH_CODE_TTL_S;
        // `fresh` is true only when there is a code, so the last test never reads an empty one. A
        // wrong code does not spend the right one, which stays usable until its time is up.
        if (!presented || !fresh || !same_secret(*presented, *code)) {
            warn_refused("Endereço de abertura recusado (inválido, vencido ou já usado).");
            return send(c, r, 403, {{"Content-Type", "text/plain; charset=utf-8"}},
                        "Endereço de abertura inválido ou já usado.\n", false);
        }
        // The code dies here; a new session replaces an earlier one and its event stream.
        code.reset();
        token = random.token(32);
        session = token;
        // The new number ends a stream opened under the earlier session, and the notification
        // wakes it at once instead of at its next heartbeat.
        ++stream_generation;
        cv.notify_all();
    }
    web_log()->info("Janela local autenticada.");
    c.trust();
    // Called after the lock is released, so that the callback may use functions of the host that
    // take it.
    if (options.on_launched) options.on_launched();
    const std::string nonce = random.token(18);
    Headers h = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", policy(nonce)}};
    const bool keep = send(c, r, 200, h, page_for(*page, nonce, token));
    // Asks whether the connection is open rather than using `keep`, which is also false after a
    // good delivery to a client that wanted the connection closed.
    if (c.is_open() && options.on_loaded) options.on_loaded();
    return keep;
}

bool WebHost::State::document(Connection& c, const Request& r) {
    const auto nonces = r.values(NONCE_HEADER);
    // Both the session and one well-formed nonce are needed to get the page. A plain reload sends
    // neither header, so it gets the small document below, whose script comes back with both.
    if (holds_session(r) && nonces.size() == 1 && valid_nonce(nonces.front())) {
        c.trust();
        const std::string* page = built_page();
        if (!page) return page_missing(c, r);
        // Fetched by the reload document: its nonce is the one in force for what it writes.
        Headers h = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", policy(nonces.front())}};
        // The empty token leaves out the handover script: the tab that sent this request already
        // holds the session.
        const bool keep = send(c, r, 200, h, page_for(*page, nonces.front(), ""));
        // HEAD delivers no page, so it must not count as a load.
        if (r.method == "GET" && c.is_open() && options.on_loaded) options.on_loaded();
        return keep;
    }
    const std::string nonce = random.token(18);
    Headers h = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", policy(nonce)}};
    // Browsers display the body of a 403 as well, so the script runs although the status says that
    // no page was granted.
    return send(c, r, 403, h, reload_document(nonce), false);
}

// The byte limit applies both to reading and to parsing, and `limit.values` bounds the number of
// elements, so a short body with very many values is refused as well. On success `keep` is left as
// the caller set it.
std::optional<Json> WebHost::State::json_body(Connection& c, Request& r, web_host::BodyLimit limit, bool& keep) {
    const Headers h = {{"Content-Type", "application/json"}};
    switch (c.read_body(r, limit.bytes, BODY_TIMEOUT_S)) {
        case loopback_http::BodyRead::ok: break;
        case loopback_http::BodyRead::too_large:
            keep = answer_unread(c, r, 413, failure(TOO_LARGE));
            return std::nullopt;
        case loopback_http::BodyRead::failed:
            // The body did not arrive in full, so no answer is written and the connection just
            // ends.
            keep = false;
            return std::nullopt;
    }
    try {
        jsonutil::ParseOptions o;
        o.max_bytes = limit.bytes;
        o.max_elements = limit.values;
        return jsonutil::parse(r.body, o);
    } catch (const jsonutil::ParseError& e) {
        const bool large = e.kind() == jsonutil::ParseErrorKind::too_many ||
                           e.kind() == jsonutil::ParseErrorKind::too_large;
        // The body has been read completely by now, so the connection may go on, unlike the
        // too-large case above, where bytes are still pending.
        keep = send(c, r, large ? 413 : 400, h, json_text(failure(large ? TOO_LARGE : INVALID_REQUEST)));
    }
    return std::nullopt;
}

// Runs one request of the page through `on_call` and sends its envelope. Once the request is well
// formed the status is 200, even if the call fails; the page learns of that from `ok` in the body.
bool WebHost::State::call(Connection& c, Request& r, const std::string& name) {
    const Headers h = {{"Content-Type", "application/json"}};
    const BodyLimit limit = options.call_limit ? options.call_limit(name) : DEFAULT_CALL_LIMIT;
    bool keep = false;
    const auto request = json_body(c, r, limit, keep);
    if (!request) return keep;
    // {"args": [...]}; a "name", when sent, is the one in the path.
    bool valid = request->is_object();
    // For "/call/x", an object with "args" as an array and "name" equal to "x" passes, and so does
    // an empty object, which means no arguments. An unknown key, an "args" that is no array or a
    // different name gives 400. A body that is no object skips the loop, as `valid` starts false.
    for (auto it = request->begin(); valid && it != request->end(); ++it) {
        if (it.key() == "args") valid = it.value().is_array();
        else if (it.key() == "name") valid = it.value().is_string() && it.value().get<std::string>() == name;
        else valid = false;
    }
    if (!valid) return send(c, r, 400, h, json_text(failure(INVALID_REQUEST)));
    const Json args = request->contains("args") ? (*request)["args"] : Json::array();
    Json reply;
    // An exception must not leave this handler, or the page would get no answer at all. It becomes
    // the general failure envelope, and the detail goes to the log only.
    try {
        reply = options.on_call ? options.on_call(name, args) : failure(INVALID_REQUEST);
    } catch (const std::exception& e) {
        web_log()->error("Pedido da interface falhou fora do envelope ({}): {}", name, e.what());
        reply = failure(GENERIC_FAILURE);
    }
    std::string body;
    try {
        body = json_text(reply);
    } catch (const std::exception& e) {
        web_log()->error("Resposta da interface sem forma JSON ({}): {}", name, e.what());
        body = json_text(failure(GENERIC_FAILURE));
    }
    return send(c, r, 200, h, body);
}

bool WebHost::State::result(Connection& c, Request& r) {
    bool keep = false;
    const auto m = json_body(c, r, RESULT_LIMIT, keep);
    if (!m) return keep;
    if (!m->is_object() || !m->contains("id") || !(*m)["id"].is_string() || !m->contains("ok") ||
        !(*m)["ok"].is_boolean()) {
        return send(c, r, 400, {{"Content-Type", "application/json"}}, json_text(failure(INVALID_REQUEST)));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = waiting.find((*m)["id"].get<std::string>());
        // Only the first answer to a script that is still awaited counts. A late or repeated one
        // finds no entry, or a filled one, and is dropped, yet still gets 204, as the page has
        // nothing to correct.
        if (it != waiting.end() && !it->second) {
            ScriptResult res;
            res.ok = (*m)["ok"].get<bool>();
            if (res.ok) {
                res.value = m->contains("value") ? (*m)["value"] : Json();
            } else {
                res.error = m->contains("error") && (*m)["error"].is_string() ? (*m)["error"].get<std::string>()
                                                                              : std::string("erro no script");
            }
            it->second = std::move(res);
            cv.notify_all();
        }
    }
    return send(c, r, 204, {}, "");
}

bool WebHost::State::window(Connection& c, Request& r) {
    bool keep = false;
    const auto m = json_body(c, r, WINDOW_LIMIT, keep);
    if (!m) return keep;
    if (!m->is_object() || !m->contains("visible") || !(*m)["visible"].is_boolean()) {
        return send(c, r, 400, {{"Content-Type", "application/json"}}, json_text(failure(INVALID_REQUEST)));
    }
    // The answer goes out before the callback, so the page does not wait for whatever the program
    // does about the visibility.
    keep = send(c, r, 204, {}, "");
    if (options.on_visibility) options.on_visibility((*m)["visible"].get<bool>());
    return keep;
}

// Keeps the connection for as long as the stream lasts, taking frames from the queue one by one.
// It ends when the host closes, a newer stream or session takes over, or a write fails.
void WebHost::State::events(Connection& c, const Request& r) {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        // One stream: a newer one ends the older.
        generation = ++stream_generation;
        stream_connected = true;
        cv.notify_all();
    }
    const Headers h = {{"Content-Type", "text/event-stream"},       {"Cache-Control", "no-store"},
                       {"X-Content-Type-Options", "nosniff"},       {"Cross-Origin-Resource-Policy", "same-origin"},
                       {"Connection", "close"}};
    bool alive = c.write(loopback_http::response_head(r.version == 10 ? 10 : 11, 200, h) + "retry: 1000\n\n",
                         WRITE_TIMEOUT_S);
    while (alive) {
        Frame frame;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Wakes for a close, a newer generation or a queued frame; otherwise the heartbeat
            // time runs out and a ping is sent. The ping is a comment line, which the event stream
            // format ignores, and writing it reveals a connection that has gone.
            cv.wait_for(lock, std::chrono::duration<double>(options.heartbeat_s),
                        [&]() { return closed || generation != stream_generation || !queue.empty(); });
            if (closed || generation != stream_generation) break;
            if (queue.empty()) {
                frame.text = ": ping\n\n";
            } else {
                frame = std::move(queue.front());
                queue.pop_front();
            }
        }
        // Written without the lock, so a slow client does not hold up `dispatch`, `evaluate` or
        // the other requests.
        alive = c.is_open() && c.write(frame.text, WRITE_TIMEOUT_S);
        if (!alive && !frame.script_id.empty()) {
            // Not delivered: it waits for the next stream.
            std::lock_guard<std::mutex> lock(mutex);
            // Goes back to the front so that scripts keep their order. An event lost in the same
            // way is not repeated.
            queue.push_front(std::move(frame));
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    // A stream that has been replaced leaves the flag alone; clearing it late would report the
    // newer stream as gone.
    if (generation == stream_generation) stream_connected = false;
}

// The caller must hold `mutex`. With a full queue of script 1, event A and event B, event A makes
// room. If all frames are scripts, the oldest goes, and its `evaluate` call runs into its timeout.
void WebHost::State::push(Frame frame) {
    if (queue.size() >= MAX_QUEUED_FRAMES) {
        // The oldest event goes; a script whose caller still waits stays.
        auto victim = std::find_if(queue.begin(), queue.end(), [](const Frame& f) { return f.script_id.empty(); });
        queue.erase(victim == queue.end() ? queue.begin() : victim);
    }
    queue.push_back(std::move(frame));
    cv.notify_all();
}

// ---- WebHost ----

WebHost::WebHost(platform::Random& random, platform::Clock& clock, WebHostOptions options)
    : state_(std::make_shared<State>(random, clock, std::move(options))) {
    // Without `listen` no server is started and the port keeps its initial 0; connections then
    // come in through `serve`.
    if (state_->options.listen) {
        loopback_http::ServerOptions o;
        o.accept_thread_name = "velqora-web";
        o.connection_thread_name = "velqora-web-request";
        o.max_connections = MAX_CONNECTIONS;
        // The handler holds the state itself rather than this object, so a connection thread never
        // reaches into a WebHost that is being destroyed.
        auto state = state_;
        o.handler = [state](Connection& c) { state->handle(c); };
        server_ = std::make_unique<loopback_http::Server>(std::move(o));
        state_->port = server_->port();
    }
    state_->host = "127.0.0.1:" + std::to_string(state_->port);
    state_->origin = "http://" + state_->host;
    state_->media = "'none'";
    if (!state_->options.media_origins.empty()) {
        state_->media.clear();
        for (const auto& m : state_->options.media_origins) state_->media += (state_->media.empty() ? "" : " ") + m;
    }
    // Must come last: `respond` and `policy` read `host`, `origin` and `media` without a lock from
    // the first request on.
    if (server_) server_->start();
}

WebHost::~WebHost() { close(); }

std::uint16_t WebHost::port() const { return state_->port; }
const std::string& WebHost::origin() const { return state_->origin; }
const std::string& WebHost::host() const { return state_->host; }

void WebHost::serve(loopback_http::Connection& connection) { state_->handle(connection); }

// Each call makes a new code, and an address given out earlier stops working. A running session is
// not touched until the new address is opened.
std::string WebHost::launch_address() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->code = state_->random.token(32);
    state_->code_at = state_->clock.monotonic();
    return state_->origin + "/launch?code=" + *state_->code;
}

bool WebHost::has_session() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->session.has_value();
}

bool WebHost::page_connected() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stream_connected;
}

// True means queued, not delivered: without a connected stream the event waits in the queue and
// may be pushed out by later ones. An invalid name or a closed host gives false.
bool WebHost::dispatch(const std::string& name, const Json& detail) {
    if (!window_event::valid_name(name)) return false;
    // A script without an id: the page runs it and answers nothing.
    const std::string text =
        "event: script\ndata: " + json_text(Json{{"script", window_event::statement(name, detail)}}) + "\n\n";
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return false;
    state_->push({text, {}});
    return true;
}

// Queues the script under a new id and blocks until `result` stores its answer, the time runs out
// or the host closes. The wait releases `mutex`, which the stream and `result` need in order to
// make progress. Throws ScriptError when there is no answer or the script itself failed.
Json WebHost::evaluate(const std::string& script, double timeout_s) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->closed) throw ScriptError("janela fechada");
    const std::string id = std::to_string(++state_->next_script);
    state_->waiting[id] = std::nullopt;
    state_->push({"event: script\ndata: " + json_text(Json{{"id", id}, {"script", script}}) + "\n\n", id});
    const bool answered = state_->cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&]() {
        return state_->closed || state_->waiting[id].has_value();
    });
    // Clears both traces of the script whatever the outcome. With the entry gone a late answer is
    // ignored, and with the frame gone a script not yet sent does not run after its caller has
    // given up.
    std::optional<State::ScriptResult> res = std::move(state_->waiting[id]);
    state_->waiting.erase(id);
    auto& q = state_->queue;
    q.erase(std::remove_if(q.begin(), q.end(), [&](const State::Frame& f) { return f.script_id == id; }), q.end());
    // A close also ends the wait with `answered` true, so the missing result is tested as well. A
    // result that arrived before the close is still returned.
    if (!answered || !res) throw ScriptError(state_->closed ? "janela fechada" : "a página não respondeu a tempo");
    if (!res->ok) throw ScriptError(res->error);
    return res->value;
}

// Works in a fixed order: mark the host closed and drop code and session, wake the waiters, then
// close the server. A second call returns at once, so the destructor may follow an explicit close.
void WebHost::close() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->closed) return;
        state_->closed = true;
        state_->code.reset();
        state_->session.reset();
        // Lets the stream and waiting `evaluate` calls end right away. The lock is released before
        // the server is closed, because the handlers still need it to finish.
        state_->cv.notify_all();
    }
    // A page call in progress finishes before the bridge it uses can go away.
    if (server_) server_->close(120.0);
    std::size_t held_back = 0;
    {
        // Refusals counted since the last warning would otherwise go unreported, as no further
        // refusal will come to mention them.
        std::lock_guard<std::mutex> lock(state_->refusals_mutex);
        held_back = state_->refusals.take_held_back();
    }
    state_->say_held_back(held_back);
}

// ---- browser ----

namespace browser {

// Compares the whole stem, not a part of it. The list is wider than the search in `choose`:
// "brave" gets app mode when VELQORA_BROWSER names it, but is not looked for otherwise.
bool chromium_family(std::string_view program) {
    static const std::vector<std::string> names = {
        "chromium", "chromium-browser", "chrome", "google-chrome", "google-chrome-stable", "google-chrome-beta",
        "msedge",   "microsoft-edge",   "microsoft-edge-stable",   "brave",                "brave-browser"};
    const std::string stem = program_stem(program);
    return std::find(names.begin(), names.end(), stem) != names.end();
}

// An explicit setting comes first, then known Chromium browsers in list order, then the system's
// opener in plain mode. When nothing is chosen, `program` is not set and `reason` says why.
Choice choose(const std::optional<std::string>& velqora_browser, bool desktop,
              const std::function<std::optional<std::string>(const std::string& name)>& find) {
    Choice c;
    if (velqora_browser && *velqora_browser == "none") {
        c.reason = "VELQORA_BROWSER=none";
        return c;
    }
    if (velqora_browser && !velqora_browser->empty()) {
        const std::string& v = *velqora_browser;
        std::optional<std::string> program;
        // A value with a slash or backslash is taken as a path without looking it up; a bare name
        // such as "brave" goes through `find`. If that finds nothing the choice ends there,
        // without falling back to another browser. An empty value counts as not set.
        if (v.find('/') != std::string::npos || v.find('\\') != std::string::npos) {
            program = v;
        } else {
            program = find(v);
        }
        if (!program) {
            c.reason = "navegador de VELQORA_BROWSER não encontrado";
            return c;
        }
        c.program = *program;
        c.mode = chromium_family(*program) ? Mode::app : Mode::plain;
        return c;
    }
    if (!desktop) {
        c.reason = "sem área de trabalho gráfica";
        return c;
    }
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "msedge",
                             "microsoft-edge", "microsoft-edge-stable", "chrome"}) {
        if (auto p = find(name)) {
            c.program = *p;
            c.mode = Mode::app;
            return c;
        }
    }
    if (auto p = find(default_opener())) {
        c.program = *p;
        c.mode = Mode::plain;
        return c;
    }
    c.reason = "nenhum navegador encontrado";
    return c;
}

// Here only the value "none" of the setting has an effect, and it leads to a refusal; other values
// are ignored in favour of the `system` path.
Choice choose_system(const std::optional<std::string>& velqora_browser, const std::optional<std::string>& system) {
    Choice c;
    // No printed address here: opened in the user's own, unelevated browser, the page would keep
    // its session where any unelevated process reads it and drives this elevated program.
    if (velqora_browser && *velqora_browser == "none") {
        c.mode = Mode::missing;
        c.reason = "VELQORA_BROWSER=none não vale no Windows: a janela do Velqora abre apenas no Microsoft Edge";
        return c;
    }
    if (!system) {
        c.mode = Mode::missing;
        c.reason = "Microsoft Edge não encontrado pelo caminho registrado nem nas pastas de programas";
        return c;
    }
    c.mode = Mode::app;
    c.program = *system;
    return c;
}

bool may_print_address() { return !system_browser_only(); }

Choice choose_here(const std::optional<std::string>& velqora_browser) {
    if (system_browser_only()) return choose_system(velqora_browser, system_browser());
    return choose(velqora_browser, desktop_available(), [](const std::string& name) { return find_on_path(name); });
}

std::vector<std::string> arguments(const Choice& choice, const std::string& address, const std::string& profile_dir,
                                   const Geometry& geometry, bool as_root) {
    // Outside app mode the program gets nothing but the address, as the switches below are
    // Chromium's own; profile and geometry then have no effect.
    if (choice.mode != Mode::app) return {address};
    std::vector<std::string> args = {"--app=" + address,
                                     "--user-data-dir=" + profile_dir,
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-quic",
                                     "--window-size=" + std::to_string(geometry.width) + "," +
                                         std::to_string(geometry.height)};
    // The position is given only when both coordinates are known; otherwise the browser places the
    // window itself.
    if (geometry.x && geometry.y) {
        args.push_back("--window-position=" + std::to_string(*geometry.x) + "," + std::to_string(*geometry.y));
    }
    // Chromium refuses to start as root with its sandbox; only then is it switched off.
    if (as_root) args.push_back("--no-sandbox");
    return args;
}

// The waiter sees the end before the id is given up, so that a stop never reaches a reused id.
struct Process::Impl {
    std::unique_ptr<Child> child;
    std::thread waiter;
    std::mutex mutex;
    std::condition_variable cv;
    bool exited = false;
    // Set by `terminate` before it stops the child, so that an end the program asked for is not
    // reported through `on_exit`.
    bool terminating = false;
    std::function<void()> on_exit;
};

// Starts the program and a thread that waits for its end. `on_exit` runs on that thread, so it
// must not terminate or destroy this Process: the thread would have to join itself.
Process::Process(const std::string& program, const std::vector<std::string>& args, std::function<void()> on_exit)
    : impl_(std::make_shared<Impl>()) {
    impl_->on_exit = std::move(on_exit);
    impl_->child = Child::start(program, args);
    auto impl = impl_;
    impl_->waiter = logging::start_thread("velqora-browser", [impl]() {
        // Waits without the lock, so that `running`, `minimise` and `terminate` can work while the
        // browser runs.
        impl->child->wait();
        bool notify = false;
        {
            std::lock_guard<std::mutex> lock(impl->mutex);
            impl->exited = true;
            notify = !impl->terminating;
            impl->cv.notify_all();
        }
        // Comes after `exited` is set under the lock. The other methods check that flag under the
        // same lock before they touch the child, so none of them uses it once it is released.
        impl->child->release();
        if (notify && impl->on_exit) impl->on_exit();
    });
}

Process::~Process() { terminate(); }

bool Process::running() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return !impl_->exited;
}

bool Process::minimise() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return !impl_->exited && impl_->child->minimise();
}

// Asks the child to stop, gives it `grace_s` to end and kills it after that. If the browser had
// already ended by itself, `on_exit` may still be running, and the join waits for it. A later call
// finds nothing left to join.
void Process::terminate(double grace_s) {
    {
        std::unique_lock<std::mutex> lock(impl_->mutex);
        impl_->terminating = true;
        if (!impl_->exited) {
            impl_->child->stop();
            if (!impl_->cv.wait_for(lock, std::chrono::duration<double>(grace_s), [&]() { return impl_->exited; })) {
                impl_->child->kill();
            }
        }
    }
    // Joined outside the lock, since the waiter needs that lock to record the end.
    if (impl_->waiter.joinable()) impl_->waiter.join();
}

}  // namespace browser

}  // namespace velqora
