#include "velqora/ui/web_app.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include "velqora/base/config.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/ui/guide_media.hpp"
#include "velqora/ui/local_video.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/ui/page_encoding.hpp"
#include "velqora/host/development_channel.hpp"
#include "velqora/ui/tray.hpp"
#include "velqora/host/entry_os.hpp"
#include "velqora/host/host_io.hpp"
#include "velqora/host/paths.hpp"
#include "velqora/host/session_end.hpp"
#include "velqora/host/signals.hpp"
#include "velqora/services/shell/elevation.hpp"
#include "velqora/ui/ui_images.hpp"
#include "velqora/bridge/envelope.hpp"
#include "velqora/bridge/session_guard.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/http.hpp"
#include "velqora/ui/web_host.hpp"
#include "velqora/ui/webview_memory.hpp"
#include "velqora/ui/window_drag.hpp"
#include "velqora/ui/window_shape.hpp"

namespace velqora::web_app {

namespace {

std::shared_ptr<spdlog::logger> web_log() { return logging::get("velqora.web"); }

// The failure's kind, as the log names it: the type without its namespaces.
std::string kind_of(const std::exception& e) { return logging::short_type_name(typeid(e)); }

void replace_all(std::string& text, std::string_view marker, std::string_view value) {
    if (marker.empty()) return;
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto found = text.find(marker, at);
        if (found == std::string::npos) break;
        out.append(text, at, found - at);
        out.append(value);
        at = found + marker.size();
    }
    if (at == 0) return;
    out.append(text, at, std::string::npos);
    text = std::move(out);
}

constexpr std::size_t MAX_SOURCE_BYTES = 16u << 20;

// Where the style sheet's fonts go once the loader has unpacked it.
constexpr std::string_view INTER_PLACE = "velqora-font-inter";
constexpr std::string_view SORA_PLACE = "velqora-font-sora";

std::string join_parts(std::string base, std::initializer_list<std::string_view> parts) {
    for (const auto p : parts) base = platform::path::join(base, p);
    return base;
}

std::string read_text(platform::FileSystem& fs, const std::string& path) {
    std::string text = fs.read_file(path, MAX_SOURCE_BYTES);
    if (!jsonutil::valid_utf8(text)) throw RefusalError("Arquivo da interface fora de UTF-8: " + platform::path::file_name(path));
    return text;
}

std::string image_type(std::string_view file) {
    const auto dot = file.rfind('.');
    const std::string ext = text::fold_ascii(dot == std::string_view::npos ? "" : file.substr(dot + 1));
    return ext == "jpg" || ext == "jpeg" ? "image/jpeg" : "image/png";
}

void check_limit(std::size_t bytes) {
    if (bytes >= PAGE_LIMIT) throw RefusalError(std::string(PAGE_TOO_LARGE));
}

// ---- addresses (the parts urllib's urlsplit gives) ----

struct UrlParts {
    std::string scheme;
    std::string netloc;
    std::string hostname;
};

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    const auto colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        const std::string_view scheme = url.substr(0, colon);
        const bool valid = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                           std::all_of(scheme.begin(), scheme.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                           });
        if (valid) {
            parts.scheme = text::fold_ascii(scheme);
            url.remove_prefix(colon + 1);
        }
    }
    if (url.substr(0, 2) == "//") {
        url.remove_prefix(2);
        parts.netloc = std::string(url.substr(0, url.find_first_of("/?#")));
        std::string_view host = parts.netloc;
        if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
        if (!host.empty() && host.front() == '[') {
            const auto close = host.find(']');
            host = close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        parts.hostname = text::fold_ascii(host);
    }
    return parts;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A one-shot flag that threads can wait for.
class Event {
public:
    void set() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    bool is_set() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }
    bool wait(double seconds) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this]() { return set_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace

// ---- the page ----

std::string compact_css(std::string_view css) {
    // Blanks go next to the punctuation that cannot need them: after "{};,>:" and before
    // "{};,>". Before ":" a blank is meaningful (".menu :focus-visible" is a descendant
    // selector, ".menu:focus-visible" is not), so it stays. Quoted strings are copied as written.
    constexpr std::string_view after = "{};,>:";
    constexpr std::string_view before = "{};,>";
    std::string out;
    out.reserve(css.size());
    bool pending = false;
    const auto flush = [&](char next) {
        if (pending && !out.empty() && after.find(out.back()) == std::string_view::npos &&
            before.find(next) == std::string_view::npos) {
            out += ' ';
        }
        pending = false;
    };
    for (std::size_t i = 0; i < css.size();) {
        const char c = css[i];
        if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            const auto end = css.find("*/", i + 2);
            i = end == std::string_view::npos ? css.size() : end + 2;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            pending = true;
            ++i;
            continue;
        }
        flush(c);
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < css.size() && css[j] != c && css[j] != '\n') j += css[j] == '\\' && j + 1 < css.size() ? 2 : 1;
            if (j < css.size() && css[j] == c) ++j;
            out.append(css.substr(i, std::min(j, css.size()) - i));
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

std::string pack_payload(std::string_view text) { return page_encoding::base64(page_encoding::gzip(text, 6)); }

std::string loader_script(std::string_view style_payload, std::string_view script_payload, const Json& fonts) {
    // Both payloads are unpacked at once and put in when the document is ready. Base64 and gzip
    // are the browser's own (Uint8Array.fromBase64, or a data address where that is missing, and
    // DecompressionStream); the fonts, compressed already, travel beside the style rather than in
    // it and go into it after it was unpacked. The script runs under the nonce of the loader.
    static constexpr std::string_view HEAD = R"JS((function () {
  "use strict";
  var nonce = document.currentScript ? document.currentScript.nonce : "";
  var fail = function (error) {
    var message = "Falha ao carregar a interface: " + (error && error.message ? error.message : String(error));
    var status = document.getElementById("boot-status");
    if (status) status.textContent = message;
    console.error(message);
  };
  var bytes = function (payload) {
    if (typeof Uint8Array.fromBase64 === "function") return Promise.resolve(Uint8Array.fromBase64(payload));
    return fetch("data:application/octet-stream;base64," + payload).then(function (r) { return r.arrayBuffer(); });
  };
  var unpack = async function (payload) {
    var stream = new Blob([await bytes(payload)]).stream().pipeThrough(new DecompressionStream("gzip"));
    return await new Response(stream).text();
  };
  var settled = function (promise) {
    promise.catch(function () {});
    return promise;
  };
  var FONTS = )JS";
    static constexpr std::string_view OPEN = R"JS(;
  window.VELQORA_BOOTSTRAP_PROMISE = (async function () {
    try {
      if (typeof DecompressionStream !== "function") {
        throw new Error("Atualize o Microsoft Edge WebView2 para carregar a interface.");
      }
      var styleText = settled(unpack(")JS";
    static constexpr std::string_view MIDDLE = R"JS("));
      var scriptText = settled(unpack(")JS";
    static constexpr std::string_view TAIL = R"JS("));
      if (document.readyState === "loading") {
        await new Promise(function (resolve) { document.addEventListener("DOMContentLoaded", resolve, { once: true }); });
      }
      var css = await styleText;
      Object.keys(FONTS).forEach(function (mark) { css = css.split(mark).join(FONTS[mark]); });
      var style = document.createElement("style");
      style.textContent = css;
      document.head.appendChild(style);
      var shell = document.getElementById("shell");
      if (shell) shell.style.visibility = "visible";
      var script = document.createElement("script");
      script.nonce = nonce;
      script.textContent = await scriptText;
      document.body.appendChild(script);
    } catch (error) {
      fail(error);
    }
  })();
})();)JS";
    const std::string font_table = page_encoding::compact_json(fonts.is_object() ? fonts : Json::object());
    std::string out;
    out.reserve(HEAD.size() + OPEN.size() + MIDDLE.size() + TAIL.size() + font_table.size() + style_payload.size() +
                script_payload.size());
    out.append(HEAD).append(font_table).append(OPEN).append(style_payload).append(MIDDLE).append(script_payload).append(TAIL);
    return out;
}

VideoAddresses video_addresses(std::string_view comparison_url, const std::optional<std::string>& loopback_base,
                               const std::function<bool(const std::string& file)>& exists,
                               std::string_view video_host) {
    static const std::regex BASE(R"(http://127[.]0[.]0[.]1:[0-9]{1,5}/[A-Za-z0-9_-]{32,64})");
    static const std::regex NETLOC(R"([A-Za-z0-9.-]+(?::[0-9]{1,5})?)");
    if (loopback_base && !std::regex_match(*loopback_base, BASE)) throw RefusalError(std::string(INVALID_VIDEO_ORIGIN));
    const std::string host_prefix = "https://" + std::string(video_host) + "/";
    VideoAddresses v;
    std::string url = text::trim_ascii(comparison_url);
    if (url.empty() && !loopback_base && exists("antes-depois.mp4")) url = host_prefix + "antes-depois.mp4";
    if (url.empty() && loopback_base) url = *loopback_base + "/antes-depois.mp4";
    if (!url.empty()) {
        const UrlParts parts = split_url(url);
        const bool under_base = loopback_base && starts_with(url, *loopback_base + "/");
        if ((parts.scheme != "https" && !under_base) || parts.hostname.empty() ||
            parts.netloc.find('@') != std::string::npos) {
            url.clear();
        }
    }
    if (!url.empty()) {
        const UrlParts parts = split_url(url);
        if (std::regex_match(parts.netloc, NETLOC)) v.origin = parts.scheme + "://" + parts.netloc;
    }
    if (!url.empty() && starts_with(url, host_prefix) && exists("antes-depois.webm")) {
        v.fallback = host_prefix + "antes-depois.webm";
    } else if (!url.empty() && loopback_base && starts_with(url, *loopback_base + "/") && exists("antes-depois.webm")) {
        v.fallback = *loopback_base + "/antes-depois.webm";
    }
    if (exists(std::string(guide_media::INTRO_VIDEO_FILE)) && !loopback_base) {
        // Appended rather than added: GCC 12 at -O3 sees a false overlap in the sum (-Wrestrict).
        v.guide = host_prefix;
        v.guide += guide_media::INTRO_VIDEO_FILE;
    }
    v.url = std::move(url);
    return v;
}

PageSources installation_sources(platform::FileSystem& fs) {
    return PageSources{fs,
                       paths::frontend_dir(),
                       paths::assets_dir(),
                       std::string(),
                       Minifier(),
                       Minifier(),
                       std::string(config::COMPARISON_VIDEO_URL),
                       guide_media::tutorial_url()};
}

// The scripts of the page steps and of each page of the navigation, each put into app.js at its
// marker.
constexpr std::pair<const char*, const char*> PAGE_SCRIPTS[] = {
    {"/* VELQORA_PROTECTION */", "protection.js"},
    {"/* VELQORA_APPLY */", "apply.js"},
    {"/* VELQORA_REVIEW_OPTIONS */", "review_options.js"},
    {"/* VELQORA_WINDOWS_CHOICES */", "windows_choices.js"},
    {"/* VELQORA_RESTORATION */", "restoration.js"},
    {"/* VELQORA_RESTORE_PAGE */", "restore_page.js"},
    {"/* VELQORA_CONFLICTS */", "conflicts.js"},
    {"/* VELQORA_EXIT */", "exit.js"},
    {"/* VELQORA_UPDATES */", "updates.js"},
    {"/* VELQORA_GENERAL */", "general.js"},
    {"/* VELQORA_OVERVIEW */", "overview.js"},
    {"/* VELQORA_GAMES_PAGE */", "games_page.js"},
    {"/* VELQORA_GAME_SETTINGS */", "game_settings.js"},
    {"/* VELQORA_ROBLOX */", "roblox.js"},
    {"/* VELQORA_GAMES */", "games.js"},
    {"/* VELQORA_MINECRAFT_PAGE */", "minecraft.js"},
    {"/* VELQORA_GAME_BATCH */", "game_batch.js"},
    {"/* VELQORA_GAME_GUIDES */", "game_guides.js"},
    {"/* VELQORA_SHORTCUTS_PAGE */", "shortcuts_page.js"},
    {"/* VELQORA_DISPLAY_PAGE */", "display.js"},
    {"/* VELQORA_NETWORK_PAGE */", "network.js"},
    {"/* VELQORA_SUPPORT_PAGE */", "support_page.js"},
    {"/* VELQORA_REFERENCE */", "reference.js"},
    {"/* VELQORA_SETTINGS_PAGE */", "settings_page.js"},
    {"/* VELQORA_DIAGNOSTICS */", "diagnostics.js"},
};

std::string build_html(const PageSources& src, const std::optional<std::string>& loopback_base) {
    auto log = web_log();
    platform::FileSystem& fs = src.fs;
    const auto front = [&](std::initializer_list<std::string_view> parts) { return join_parts(src.frontend_dir, parts); };
    const auto asset = [&](std::initializer_list<std::string_view> parts) { return join_parts(src.assets_dir, parts); };

    // 1. The page and the overlay preview.
    std::string page = read_text(fs, front({"index.html"}));
    replace_all(page, "<!-- VELQORA_OVERLAY_PREVIEW -->", src.overlay_preview);

    // 2. The minifiers, or their fallbacks.
    Minifier css_min = src.css_minifier;
    if (!css_min) {
        log->warn("Minificador de CSS indisponível; usando a compactação simples do estilo.");
        css_min = [](std::string_view css) { return compact_css(css); };
    }
    Minifier js_min = src.js_minifier;
    if (!js_min) {
        log->warn("Minificador de JavaScript indisponível; o script entra na compressão sem compactação.");
        js_min = [](std::string_view js) { return std::string(js); };
    }

    // 3. The style sheet with its fonts; the script with the English texts, the consoles list and the
    //    scripts of the page steps and of each page.
    const std::string inter =
        ui_images::data_url("font/woff2", fs.read_file(asset({"fonts", "inter-ui.woff2"}), MAX_SOURCE_BYTES));
    const std::string sora =
        ui_images::data_url("font/woff2", fs.read_file(asset({"fonts", "sora-ui.woff2"}), MAX_SOURCE_BYTES));
    // The fonts are WOFF2, compressed already: the style travels with places for them that the
    // loader fills (measured here as the page will hold it).
    std::string style = read_text(fs, front({"style.css"}));
    replace_all(style, "VELQORA_INTER_FONT", INTER_PLACE);
    replace_all(style, "VELQORA_SORA_FONT", SORA_PLACE);
    std::string style_with_fonts = style;
    replace_all(style_with_fonts, INTER_PLACE, inter);
    replace_all(style_with_fonts, SORA_PLACE, sora);
    std::string script = read_text(fs, front({"app.js"}));
    const Json english = jsonutil::parse(read_text(fs, front({"locales", "en-US.json"})));
    replace_all(script, "/* VELQORA_ENGLISH */{}", page_encoding::compact_json(english));
    replace_all(script, "/* VELQORA_CONSOLES */", read_text(fs, front({"consoles.js"})));
    for (const auto& [marker, file] : PAGE_SCRIPTS) replace_all(script, marker, read_text(fs, front({file})));

    // 4. The first limit, as the web view measures a string.
    check_limit(page_encoding::utf16le_size(style_with_fonts));
    check_limit(page_encoding::utf16le_size(script));

    // 5. and 6. Both payloads compressed, in the loader, with the fonts beside them.
    Json fonts = Json::object();
    fonts[std::string(INTER_PLACE)] = inter;
    fonts[std::string(SORA_PLACE)] = sora;
    const std::string loader = loader_script(pack_payload(css_min(style)), pack_payload(js_min(script)), fonts);

    // 7. Style and loader, images, photos on demand, fonts.
    replace_all(page, "/* VELQORA_STYLE */", BOOT_STYLE);
    replace_all(page, "/* VELQORA_SCRIPT */", loader);
    struct ImageMarker {
        const char* marker;
        const char* folder;
        const char* file;
    };
    static constexpr ImageMarker IMAGES[] = {
        {"VELQORA_LOGO", "brand", "logo-ui.png"},
        {"VELQORA_DISCORD", "icons", "discord.png"},
        {"VELQORA_HOUSEVQR", "brand", "discord-community.jpg"},
        {"VELQORA_ALERT_ICON", "icons", "onboarding-alert.png"},
    };
    for (const auto& image : IMAGES) {
        const std::string path = asset({image.folder, image.file});
        replace_all(page, image.marker, ui_images::data_url(image_type(path), fs.read_file(path, MAX_SOURCE_BYTES)));
    }
    const std::pair<const char*, const char*> photos[] = {
        {"src=\"VELQORA_VALORANT\"", "data-ui-image=\"profile-valorant\""},
        {"src=\"VELQORA_MINECRAFT\"", "data-ui-image=\"profile-minecraft\""},
        {"src=\"VELQORA_GTA\"", "data-ui-image=\"profile-gta\""},
        {"src=\"VELQORA_COMPARE_FORTNITE\"", "data-ui-image=\"compare-fortnite\""},
        {"src=\"VELQORA_COMPARE_VALORANT\"", "data-ui-image=\"compare-valorant\""},
    };
    for (const auto& [marker, value] : photos) replace_all(page, marker, value);
    replace_all(page, "VELQORA_INTER_FONT", inter);
    replace_all(page, "VELQORA_SORA_FONT", sora);

    // 8. Video, guide and tutorial.
    const std::string videos = asset({"videos"});
    const auto exists = [&](const std::string& file) {
        const platform::FileStat st = fs.stat_nofollow(platform::path::join(videos, file));
        return st.exists && !st.is_directory;
    };
    const VideoAddresses v = video_addresses(src.comparison_video_url, loopback_base, exists);
    replace_all(page, "VELQORA_VIDEO_ORIGIN", page_encoding::html_escape(v.origin));
    replace_all(page, "VELQORA_VIDEO_FALLBACK", page_encoding::html_escape(v.fallback));
    replace_all(page, "VELQORA_VIDEO_URL", page_encoding::html_escape(v.url));
    replace_all(page, "VELQORA_GUIDE_VIDEO", page_encoding::html_escape(v.guide));
    const bool tutorial = !src.tutorial_url.empty();
    replace_all(page, "VELQORA_TUTORIAL_DISABLED", tutorial ? "" : "aria-disabled=\"true\"");
    replace_all(page, "VELQORA_TUTORIAL_LABEL", tutorial ? TUTORIAL_LABEL_READY : TUTORIAL_LABEL_SOON);

    // 9. The second limit, in both measures.
    check_limit(page.size());
    check_limit(page_encoding::utf16le_size(page));
    log->info("Interface local preparada: {} bytes; fotos sob demanda.", page.size());
    return page;
}

// ---- the window ----

Geometry window_geometry(const std::optional<Screen>& screen) {
    Geometry g;
    if (!screen || screen->width <= 0 || screen->height <= 0) return g;
    g.width = std::min(1440, static_cast<int>(screen->width * 0.94));
    g.height = std::min(900, static_cast<int>(screen->height * 0.90));
    g.x = (screen->width - g.width) / 2;
    g.y = (screen->height - g.height) / 2;
    return g;
}

void session_ending(WindowBridge& bridge, WatchSession* session) {
    // The record first: Windows may end the process at any moment from here on.
    if (session) session->shutdown(true);
    bridge.set_system_shutdown(true);
}

void session_end_called_off(WindowBridge& bridge, WatchSession* session, const std::function<void()>& cancel_pending_resume) {
    bridge.set_system_shutdown(false);
    bridge.clear_restart_request();
    if (cancel_pending_resume) {
        try {
            cancel_pending_resume();
        } catch (const std::exception& e) {
            web_log()->warn("Retomada do reinício cancelado: {}", kind_of(e));
        }
    }
    if (session) session->resume();
}

std::function<bool(bool)> session_closing_handler(WindowBridge& bridge, WatchSession* session,
                                                  std::function<bool()> own_handler,
                                                  std::function<void()> cancel_pending_resume) {
    return [&bridge, session, own = std::move(own_handler),
            cancel = std::move(cancel_pending_resume)](bool shutdown) -> bool {
        if (!shutdown) return own();
        session_ending(bridge, session);
        bool closed = false;
        try {
            closed = own();
        } catch (...) {
            bridge.set_system_shutdown(false);
            throw;
        }
        if (closed) {
            bridge.set_system_shutdown(false);
        } else {
            // Windows' shutdown was called off: the program goes on as before.
            session_end_called_off(bridge, session, cancel);
        }
        return closed;
    };
}

std::string launch_page(const std::string& address) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
           "<title>Velqora</title><script>location.replace(" +
           page_encoding::compact_json(Json(address)) + ");</script></head><body></body></html>\n";
}

std::string file_url(const std::string& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = path.empty() || path.front() != '/' ? "file:///" : "file://";
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        const bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' ||
                           (c == ':' && i == 1);
        if (c == '\\') {
            out += '/';
        } else if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// ---- the start-up gate ----

void StartGate::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::waiting) state_ = State::open;
    cv_.notify_all();
}

void StartGate::fail() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::failed;
    cv_.notify_all();
}

bool StartGate::opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::open;
}

std::optional<Json> StartGate::admit(double wait_s) const {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::duration<double>(wait_s), [this]() { return state_ != State::waiting; });
    if (state_ == State::open) return std::nullopt;
    return envelope::refusal(STARTUP_PENDING);
}

namespace {

// ---- the loopback window ----


class LoopbackWindow final : public Window, public platform::HostWindow {
public:
    LoopbackWindow(platform::Platform& platform, const platform::Environment& env, std::string data_dir,
                   const WindowSpec& spec, std::function<void(const std::string&)> out)
        : platform_(platform), env_(env), data_dir_(std::move(data_dir)), geometry_(spec.geometry), out_(std::move(out)) {
        WebHostOptions o;
        o.building = spec.page;
        const std::function<WindowBridge*()> bridge_of = spec.bridge;
        o.on_call = [bridge_of, gate = spec.gate, wait = spec.gate_wait_s](const std::string& name, const Json& args) {
            if (gate) {
                if (auto refusal = gate->admit(wait)) return *refusal;
            }
            WindowBridge* bridge = bridge_of ? bridge_of() : nullptr;
            return bridge ? bridge->call(name, args)
                          : Json{{"ok", false}, {"error", std::string(web_host::GENERIC_FAILURE)}};
        };
        o.call_limit = [bridge_of](const std::string& name) {
            WindowBridge* bridge = bridge_of ? bridge_of() : nullptr;
            const BodyLimit limit = bridge ? bridge->body_limit(name) : BodyLimit{};
            return web_host::BodyLimit{limit.bytes, limit.values};
        };
        // Once the code is spent, the file that held it goes.
        o.on_launched = [this]() { forget_launch_files(); };
        if (spec.video_origin) o.media_origins.push_back(*spec.video_origin);
        o.on_loaded = [this]() {
            if (on_loaded) on_loaded();
        };
        o.on_visibility = [this](bool visible) {
            if (visible && on_restored) on_restored();
            if (!visible && on_minimised) on_minimised();
        };
        host_ = std::make_unique<WebHost>(platform.random(), platform.clock(), std::move(o));
    }

    ~LoopbackWindow() override { finish(); }

    platform::HostWindow& host() override { return *this; }

    // HostWindow: the browser draws this window; nothing native to change.
    bool native() const override { return false; }
    bool post(std::function<void()>) override { return false; }
    bool minimised() override { return false; }
    void set_memory_target_low() override { throw platform::WindowError("janela do navegador"); }
    void begin_caption_drag() override { throw platform::WindowError("janela do navegador"); }
    bool clear_region() override { return false; }
    void set_square_corners() override { throw platform::WindowError("janela do navegador"); }
    void forget_region() override {}
    void set_form_background(platform::Rgb) override { throw platform::WindowError("janela do navegador"); }
    void set_view_background(platform::Rgb) override { throw platform::WindowError("janela do navegador"); }
    void set_no_border() override { throw platform::WindowError("janela do navegador"); }
    std::uint32_t real_build() override { return 0; }

    void run_loop() override {
        const int seen_at_start = host::StopRequests::count();
        int seen = seen_at_start;
        // A stop request wakes the loop at once; nothing here polls.
        const host::StopRequests stop_requests([this]() {
            std::lock_guard<std::mutex> wake(mutex_);
            cv_.notify_all();
        });

        if (on_before_show) on_before_show();
        open_browser(true);
        if (on_shown) on_shown();
        int reopened = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&]() {
                return closed_ || close_requested_ || show_requested_ || browser_closed_ ||
                       reopen_asked_ != reopen_done_ || host::StopRequests::count() != seen;
            });
            if (closed_) break;
            const int signals = host::StopRequests::count();
            if (signals != seen) {
                const bool again = asked_by_signal_;
                seen = signals;
                if (again || signals - seen_at_start >= 2) {
                    web_log()->info("Encerramento pedido de novo pelo terminal; fechando a janela.");
                    break;
                }
                asked_by_signal_ = true;
                if (on_session_end) {
                    // The terminal ends the program as Windows ends a session: no exit dialog,
                    // and what is recorded stays for the next start to recover.
                    lock.unlock();
                    const bool ended = on_session_end();
                    lock.lock();
                    if (ended || closed_) break;
                } else {
                    close_requested_ = true;
                }
            }
            if (browser_closed_) {
                browser_closed_ = false;
                close_requested_ = true;
                web_log()->info("A janela do navegador foi fechada.");
            }
            if (close_requested_) {
                close_requested_ = false;
                lock.unlock();
                const bool ok = on_closing ? on_closing() : true;
                lock.lock();
                if (ok || closed_) break;
                if (asked_by_signal_ && out_) {
                    out_("Velqora: o fechamento aguarda a confirmação na janela; Ctrl+C de novo encerra mesmo assim.\n");
                }
                // The window was closed by its own button and the close was refused: open it again
                // so the user sees why (a few times at most).
                if (!browser_ || !browser_->running()) {
                    if (reopened++ < 3) show_requested_ = true;
                }
            }
            if (reopen_asked_ != reopen_done_) {
                const std::uint64_t ticket = reopen_asked_;
                show_requested_ = false;
                lock.unlock();
                const Reopened how = open_browser(false);
                lock.lock();
                reopen_how_ = how;
                reopen_done_ = ticket;
                cv_.notify_all();
            }
            if (show_requested_) {
                show_requested_ = false;
                const bool need = !host_->page_connected() && (!browser_ || !browser_->running());
                lock.unlock();
                if (need) open_browser(false);
                lock.lock();
            }
        }
        closed_ = true;
        cv_.notify_all();
        lock.unlock();
        finish();
    }

    Reopened reopen() override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return Reopened::failed;
        const std::uint64_t ticket = ++reopen_asked_;
        cv_.notify_all();
        cv_.wait(lock, [&]() { return closed_ || reopen_done_ >= ticket; });
        return reopen_done_ >= ticket ? reopen_how_ : Reopened::failed;
    }

    void destroy() override {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    void request_close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        close_requested_ = true;
        cv_.notify_all();
    }
    void show() override {
        std::lock_guard<std::mutex> lock(mutex_);
        hidden_ = false;
        show_requested_ = true;
        cv_.notify_all();
    }
    void hide() override {
        // Into the tray: the browser window goes, the page's host stays.
        std::unique_ptr<browser::Process> gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hidden_ = true;
            gone = std::move(browser_);
        }
        if (gone) gone->terminate();
    }
    // The browser window this program started, through its process where the host can.
    bool minimise() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return browser_ && browser_->minimise();
    }
    bool can_minimise() const override { return browser::can_minimise(); }
    bool dispatch(const std::string& name, const Json& detail) override { return host_->dispatch(name, detail); }
    Json evaluate(const std::string& script, double timeout_s) override { return host_->evaluate(script, timeout_s); }

private:
    // `first`: the window's first opening, which fails (BrowserMissing) when no browser may show
    // it; a later opening says so and answers how it went.
    Reopened open_browser(bool first) {
        const browser::Choice choice = browser::choose_here(env_.get("VELQORA_BROWSER"));
        if (choice.mode == browser::Mode::missing) {
            web_log()->error("Janela local sem navegador: {}.", choice.reason);
            return not_opened(first, choice.reason);
        }
        const std::string address = host_->launch_address();
        if (choice.mode == browser::Mode::print) {
            web_log()->info("Janela local sem navegador ({}); o endereço de abertura foi mostrado no terminal.",
                            choice.reason);
            if (out_) out_("Velqora: " + address + "\n");
            return Reopened::address;
        }
        // The browser's command line is readable by other processes: it names only a file in a
        // folder of this program's own, which holds the address with the code.
        const bool app = choice.mode == browser::Mode::app;
        const std::string folder = new_private_folder(app ? "web-profile-" : "web-launch-",
                                                      app ? host_io::PrivateTo::program : host_io::PrivateTo::user);
        const std::string launch_file = folder.empty() ? std::string() : host_io::join(folder, LAUNCH_FILE);
        std::string error;
        if (folder.empty() || !host_io::write_new_private_file(launch_file, launch_page(address), &error)) {
            if (!folder.empty()) web_log()->warn("Arquivo de abertura não criado: {}", error);
            if (!browser::may_print_address()) {
                return not_opened(first, "o arquivo de abertura da janela não pôde ser criado na pasta de dados");
            }
            if (out_) out_("Velqora: " + address + "\n");
            return Reopened::address;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            launch_files_.push_back(launch_file);
        }
        const auto args = browser::arguments(choice, file_url(launch_file), app ? folder : std::string(),
                                             {geometry_.width, geometry_.height, geometry_.x, geometry_.y},
                                             browser::running_as_root());
        try {
            auto process = std::make_unique<browser::Process>(choice.program, args, [this, app]() {
                if (!app) return;  // an opener hands the address on and ends at once
                std::lock_guard<std::mutex> lock(mutex_);
                if (!hidden_ && !closed_) browser_closed_ = true;
                cv_.notify_all();
            });
            std::unique_ptr<browser::Process> old;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                old = std::move(browser_);
                browser_ = std::move(process);
                hidden_ = false;
            }
            web_log()->info("Janela local aberta no navegador {}.", platform::path::file_name(choice.program));
            return Reopened::window;
        } catch (const std::exception& e) {
            forget_launch_files();
            if (!browser::may_print_address()) {
                web_log()->error("Navegador não iniciou: {}.", e.what());
                return not_opened(first, "o Microsoft Edge não iniciou (" + std::string(e.what()) + ")");
            }
            web_log()->warn("Navegador não iniciou ({}); o endereço de abertura foi mostrado no terminal.", kind_of(e));
            if (out_) out_("Velqora: " + address + "\n");
            return Reopened::address;
        }
    }

    // The window did not open: the first opening fails with the reason (the role shows it in its
    // error box); a later one says it in a box of its own, where the host has boxes.
    Reopened not_opened(bool first, const std::string& reason) {
        if (first) throw browser::BrowserMissing(reason);
        if (entry_os::has_message_boxes()) {
            entry_os::message_box(entry_os::BoxKind::error, "Velqora",
                                  "Não foi possível abrir a janela do Velqora: " + reason + ".", false);
        }
        return Reopened::failed;
    }

    // A fresh folder that only this program (app mode: the browser it starts shares its rights)
    // or this user (a default browser runs as the user) can read. An app-mode profile is one:
    // nothing of the page's storage survives, no other browser window shares the session, and
    // no other process reads the session the page keeps there.
    std::string new_private_folder(const std::string& prefix, host_io::PrivateTo who) {
        std::string error;
        if (!host_io::create_directories(data_dir_, &error)) {
            web_log()->warn("Pasta do navegador não criada: {}", error);
            return {};
        }
        const std::string dir =
            host_io::join(data_dir_, prefix + platform_.random().text(10, "abcdefghijklmnopqrstuvwxyz0123456789"));
        if (!host_io::create_private_directory(dir, who, &error)) {
            web_log()->warn("Pasta do navegador não criada: {}", error);
            return {};
        }
        std::lock_guard<std::mutex> lock(mutex_);
        folders_.push_back(dir);
        return dir;
    }

    void forget_launch_files() {
        std::vector<std::string> files;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            files.swap(launch_files_);
        }
        for (const auto& f : files) host_io::remove_file(f);
    }

    void finish() {
        std::unique_ptr<browser::Process> gone;
        std::vector<std::string> folders;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            hidden_ = true;
            gone = std::move(browser_);
            folders.swap(folders_);
            cv_.notify_all();
        }
        if (gone) gone->terminate();
        if (host_) host_->close();
        forget_launch_files();
        for (const auto& f : folders) host_io::remove_tree(f);
    }

    platform::Platform& platform_;
    const platform::Environment& env_;
    std::string data_dir_;
    Geometry geometry_;
    std::function<void(const std::string&)> out_;
    std::unique_ptr<WebHost> host_;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
    bool close_requested_ = false;
    bool show_requested_ = false;
    bool browser_closed_ = false;
    bool hidden_ = false;
    bool asked_by_signal_ = false;
    // Reopenings asked for (a second start) and done by the loop, with the last one's outcome.
    std::uint64_t reopen_asked_ = 0;
    std::uint64_t reopen_done_ = 0;
    Reopened reopen_how_ = Reopened::failed;
    std::unique_ptr<browser::Process> browser_;
    std::vector<std::string> folders_;
    std::vector<std::string> launch_files_;
};

// ---- the bridge, as the window role sees it ----

// The HTTPS client of a development channel: its authority trusted, and 127.0.0.1 without a port
// reached at the channel's port, so that the program's own address rules stay as they are.
class DevelopmentHttps final : public platform::Http {
public:
    explicit DevelopmentHttps(const host::DevelopmentChannel& channel)
        : real_(platform::make_https_client({channel.ca_pem})), port_(channel.port) {}
    platform::HttpResponse get(const platform::HttpRequest& request) override {
        platform::HttpRequest routed = request;
        constexpr std::string_view LOOPBACK = "https://127.0.0.1/";
        if (routed.url.rfind(LOOPBACK, 0) == 0) {
            routed.url = "https://127.0.0.1:" + std::to_string(port_) + routed.url.substr(LOOPBACK.size() - 1);
        }
        return real_->get(routed);
    }

private:
    std::unique_ptr<platform::Http> real_;
    unsigned port_;
};

class DesktopWindowBridge final : public WindowBridge {
public:
    DesktopWindowBridge(platform::Platform& platform, SettingsStore& settings)
        : development_(host::development_update_channel(platform.environment())),
          development_https_(development_ ? std::make_unique<DevelopmentHttps>(*development_) : nullptr),
          images_(std::make_shared<ui_images::UiImages>(platform.fs(), paths::assets_dir())),
          api_(platform, settings, options()),
          tray_side_(api_),
          dialogs_(platform.file_dialogs()) {}
    ~DesktopWindowBridge() override {
        api_.detach_tray();
        detach_window();
    }

    Json call(const std::string& name, const Json& args) override { return api_.call(name, args); }
    BodyLimit body_limit(const std::string& name) const override { return api_.requests().body_limit(name); }

    void attach_window(Window& window) override {
        events_ = std::make_shared<Events>(&window, dialogs_);
        api_.attach_window_events(events_);
    }
    void detach_window() override {
        if (events_) events_->detach();
    }
    bool can_close() override { return api_.can_close(); }
    void set_visible(bool visible) override { api_.set_visible(visible); }
    bool visible() const override { return api_.visible(); }
    void set_system_shutdown(bool on) override { api_.set_system_shutdown(on); }
    void clear_restart_request() override { api_.clear_restart_request(); }
    void cancel_pending_resume() override { api_.cancel_pending_resume(); }
    DesktopAPI& api() { return api_; }
    void start_background_monitor() override { api_.start_background_monitor(); }
    void stop_background_monitor() override { api_.stop_background_monitor(); }
    bool monitor_stopped() override { return api_.monitor_stop().is_set(); }
    tray::TrayBridge* tray_bridge() override { return &tray_side_; }
    void attach_tray(std::shared_ptr<BridgeTray> tray) override { api_.attach_tray(std::move(tray)); }
    void detach_tray() override { api_.detach_tray(); }

private:
    class Events final : public WindowEvents {
    public:
        Events(Window* window, platform::FileDialogs& dialogs) : window_(window), dialogs_(dialogs) {}
        void dispatch(const std::string& name, const Json& detail) override {
            std::lock_guard<std::mutex> lock(mutex_);
            if (window_ && !window_->dispatch(name, detail)) throw std::runtime_error("janela fechada");
            if (!window_) throw std::runtime_error("sem janela");
        }
        // The page's answer may take a while: the window is not held meanwhile (detach waits
        // only for the short calls).
        Json evaluate(const std::string& script, double timeout_s) override {
            return with_window([&](Window& w) { return w.evaluate(script, timeout_s); });
        }
        void show() override {
            with_window([](Window& w) {
                w.show();
                webview_memory::background_target(w.host(), false);
                return Json();
            });
        }
        void minimise() override {
            with_window([](Window& w) {
                if (!w.minimise()) throw std::runtime_error("janela do navegador");
                return Json();
            });
        }
        void drag() override {
            with_window([](Window& w) {
                window_drag::drag_window(w.host());
                return Json();
            });
        }
        bool can_minimise() const override {
            std::lock_guard<std::mutex> lock(mutex_);
            return window_ && window_->can_minimise();
        }
        // Only a native window has the system's move loop to hand the drag to.
        bool can_drag() const override {
            std::lock_guard<std::mutex> lock(mutex_);
            return window_ && window_->host().native();
        }
        void destroy() override {
            with_window([](Window& w) {
                w.destroy();
                return Json();
            });
        }
        // The system's dialog, while the window is there to ask for it; the page's user answers.
        std::vector<std::string> open_files(const platform::OpenFileRequest& request) override {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!window_) throw std::runtime_error("sem janela");
            }
            return dialogs_.open_files(request);
        }
        void detach() {
            std::lock_guard<std::mutex> lock(mutex_);
            window_ = nullptr;
        }

    private:
        template <class F>
        Json with_window(F&& f) {
            Window* w = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                w = window_;
            }
            if (!w) throw std::runtime_error("sem janela");
            return f(*w);
        }

    public:

    private:
        mutable std::mutex mutex_;
        Window* window_;
        platform::FileDialogs& dialogs_;
    };

    // The bridge's options: the development channel when the environment names one.
    BridgeOptions options() const {
        BridgeOptions out;
        if (development_) {
            auto channel = services::app_updates::built_in_config();
            channel.url = development_->url;
            channel.key = development_->key;
            out.updates = std::move(channel);
            out.updates_http = development_https_.get();
        }
        out.media.image_data = [images = images_](const Json& identifier) { return images->image_data(identifier); };
        out.media.tutorial_url = guide_media::tutorial_url();
        return out;
    }

    std::optional<host::DevelopmentChannel> development_;
    std::unique_ptr<DevelopmentHttps> development_https_;
    std::shared_ptr<ui_images::UiImages> images_;
    DesktopAPI api_;
    tray::DesktopTrayBridge tray_side_;
    platform::FileDialogs& dialogs_;
    std::shared_ptr<Events> events_;
};

// The crash watcher's session of the window: begun on the start-up thread once the window shows.
class GuardSession final : public WatchSession {
public:
    GuardSession(DesktopAPI& api, session_guard::GuardOptions options) : guard_(api, std::move(options)) {}
    void begin(const CancelToken& stop) override { guard_.begin(&stop); }
    void finish() override { guard_.finish(); }
    void shutdown(bool system_shutdown) override { guard_.shutdown(system_shutdown); }
    void resume() override { guard_.resume(); }

private:
    session_guard::SessionGuard guard_;
};

// The tray controller as the window role drives it, on the role's window.
class ControllerTray final : public TrayIcon {
public:
    ControllerTray(platform::Platform& platform, Window& window, tray::TrayBridge& bridge) : window_(window) {
        tray::TrayOptions options;
        options.assets_dir = paths::assets_dir();
        controller_ = std::make_shared<tray::TrayController>(platform, window_, bridge, std::move(options));
    }
    ~ControllerTray() override { controller_->stop(); }

    void start() override { controller_->start(); }
    void stop() override { controller_->stop(); }
    bool ready() const override { return controller_->ready(); }
    void hide() override { controller_->hide(); }
    std::shared_ptr<BridgeTray> bridge_side() override { return controller_; }

private:
    class WindowSide final : public tray::TrayWindow {
    public:
        explicit WindowSide(Window& window) : window_(window) {}
        platform::HostWindow& host() override { return window_.host(); }
        void show() override { window_.show(); }
        void hide() override { window_.hide(); }
        bool dispatch(const std::string& name, const Json& detail) override { return window_.dispatch(name, detail); }

    private:
        Window& window_;
    };

    WindowSide window_;
    std::shared_ptr<tray::TrayController> controller_;
};

// Joins a thread when its scope ends, however it ends.
struct JoinAtEnd {
    std::thread& thread;
    ~JoinAtEnd() {
        if (thread.joinable()) thread.join();
    }
};

// The styling before the window shows; every part is optional.
void native_styling(platform::HostWindow& host) {
    if (!host.native()) return;
    try {
        window_shape::square_window(host);
        try {
            window_shape::darken_host(host);
        } catch (const std::exception& e) {
            web_log()->info("Fundo nativo não atualizado: {}", e.what());
        }
    } catch (const std::exception& e) {
        web_log()->info("Personalização da barra nativa indisponível: {}", e.what());
    }
}

// At most one sender; it repeats until the state it sent is the current one.
class VisibilitySender {
public:
    VisibilitySender(WindowBridge& bridge, Window& window) : bridge_(bridge), window_(window) {}
    ~VisibilitySender() { join(); }

    void send() {
        if (sending_.exchange(true)) return;
        // An earlier sender has finished its work by now: it is only reaped here.
        join();
        std::lock_guard<std::mutex> lock(threads_mutex_);
        threads_.push_back(logging::start_thread("velqora-window-state", [this]() { body(); }));
    }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(threads_mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
    }

private:
    void body() {
        for (;;) {
            bool sent = true;
            try {
                do {
                    sent = bridge_.visible();
                    if (!window_.dispatch("velqora-background", !sent)) throw std::runtime_error("janela fechada");
                } while (bridge_.visible() != sent);
            } catch (const std::exception& e) {
                web_log()->warn("Visibilidade da interface não confirmada: {}", e.what());
                sending_.store(false);
                return;
            }
            sending_.store(false);
            // A change that arrived after the last check and found the sender still busy.
            if (bridge_.visible() == sent || sending_.exchange(true)) return;
        }
    }

    WindowBridge& bridge_;
    Window& window_;
    std::atomic<bool> sending_{false};
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
};

void set_background_variable() { browser::set_web_view_background("FF0D0D0E"); }

std::string video_origin_of(const std::string& base) {
    // "http://127.0.0.1:<port>/<token>" -> "http://127.0.0.1:<port>"
    const auto slash = base.find('/', std::string("http://").size());
    return slash == std::string::npos ? base : base.substr(0, slash);
}

}  // namespace

RunContext default_context(platform::Platform& platform, const platform::Environment& env, std::string data_dir,
                           std::function<void(const std::string&)> out) {
    RunContext ctx(platform, env, std::move(data_dir), std::move(out));
    ctx.make_bridge = [&platform](SettingsStore& settings) {
        return std::make_unique<DesktopWindowBridge>(platform, settings);
    };
    ctx.make_watch_session = [&env](WindowBridge& bridge) -> std::unique_ptr<WatchSession> {
        auto* desktop = dynamic_cast<DesktopWindowBridge*>(&bridge);
        if (!desktop) return nullptr;
        session_guard::GuardOptions options;
        options.executable = host_io::executable_path();
        options.program_dir = paths::program_dir();
        // A process that WMI starts does not inherit ours: the watcher is told where to look.
        options.environment = Json{{"VELQORA_DATA_DIR", desktop->api().data_dir()}};
        if (const auto sim = env.get("VELQORA_SIM_DIR"); sim && !sim->empty()) options.environment["VELQORA_SIM_DIR"] = *sim;
        return std::make_unique<GuardSession>(desktop->api(), std::move(options));
    };
    ctx.make_window = [&platform, &env, dir = ctx.data_dir, o = ctx.out](const WindowSpec& spec) {
        return std::make_unique<LoopbackWindow>(platform, env, dir, spec, o);
    };
    ctx.make_tray = [&platform](Window& window, WindowBridge& bridge) -> std::unique_ptr<TrayIcon> {
        tray::TrayBridge* side = bridge.tray_bridge();
        if (!side) return nullptr;
        return std::make_unique<ControllerTray>(platform, window, *side);
    };
    ctx.build_page = [&platform](const std::optional<std::string>& base) {
        return build_html(installation_sources(platform.fs()), base);
    };
    ctx.start_video = [&platform](std::string& base) -> std::shared_ptr<void> {
        auto video = std::make_shared<LocalVideo>(platform.fs(), platform.random(),
                                                  platform::path::join(paths::assets_dir(), "videos"));
        base = video->base();
        return video;
    };
    // The box of a window that could not open: a plain OK box where the host has boxes.
    ctx.error_box = [](const std::string& title, const std::string& text) {
        entry_os::message_box(entry_os::BoxKind::info, title, text, false);
    };
    ctx.screen = []() -> std::optional<Screen> { return std::nullopt; };
    ctx.is_admin = [&platform]() { return services::elevation::is_admin(platform); };
    ctx.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    ctx.listen_for_session_end = true;
    return ctx;
}

int run(RunContext& ctx, SettingsStore& settings, const std::function<void()>& release_instance, bool background) {
    auto log = web_log();
    // 1. Administrator rights.
    if (ctx.is_admin && !ctx.is_admin()) throw std::runtime_error(std::string(NOT_ELEVATED));
    // 2. No white frame before the page paints.
    set_background_variable();
    // 3. The bridge, built on a thread of its own while this one sizes the window, starts the video
    // server and the window (steps 5 to 7), which ask nothing of it. What needs it - the watch
    // session, the window and the tray handed to it, the tray's and the monitor's start (steps 4, 8
    // and 11) - follows once the launch address is out, before the start-up's helpers (see
    // `bridge_steps`); no page request reaches it before then.
    std::unique_ptr<WindowBridge> bridge;
    std::exception_ptr bridge_failed;
    std::thread bridge_build;
    try {
        bridge_build = logging::start_thread("velqora-bridge", [&]() {
            try {
                bridge = ctx.make_bridge(settings);
            } catch (...) {
                bridge_failed = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        // No thread could start: built here, first.
        bridge = ctx.make_bridge(settings);
    }
    const JoinAtEnd bridge_join{bridge_build};
    // 4. The crash watcher's session, begun with the start-up's helpers once the window shows.
    std::unique_ptr<WatchSession> session;
    // The bridge once its steps ran (null before them and when they failed), and their end.
    std::atomic<WindowBridge*> attached{nullptr};
    Event bridge_ready;
    StartGate gate;
    // 5. Size and place.
    const Geometry geometry = window_geometry(ctx.screen ? ctx.screen() : std::nullopt);
    // 6. The loopback video server.
    std::shared_ptr<void> video;
    std::optional<std::string> base;
    if (config::COMPARISON_VIDEO_URL.empty() && ctx.start_video) {
        try {
            std::string b;
            video = ctx.start_video(b);
            base = b;
        } catch (const std::exception& e) {
            log->info("Vídeo local indisponível: {}", kind_of(e));
            video.reset();
        }
    }
    // 7. The window, and the page built beside it: the launch address need not wait for the
    // page's compression, only the page's own request does. A page that cannot be built closes
    // the window before any helper ran and fails the start-up.
    std::promise<std::string> page;
    WindowSpec spec;
    spec.page = page.get_future().share();
    spec.geometry = geometry;
    if (base) spec.video_origin = video_origin_of(*base);
    // A request that comes before the bridge's steps waits for them (moments: they follow the
    // launch address).
    spec.bridge = [&attached, &bridge_ready, wait = ctx.startup_gate_s]() -> WindowBridge* {
        (void)bridge_ready.wait(wait);
        return attached.load();
    };
    spec.gate = &gate;
    spec.gate_wait_s = ctx.startup_gate_s;
    std::unique_ptr<Window> window = ctx.make_window(spec);
    std::exception_ptr page_failed;
    std::thread page_build = logging::start_thread("velqora-page", [&]() {
        try {
            page.set_value(ctx.build_page(base));
        } catch (...) {
            page_failed = std::current_exception();
            page.set_exception(page_failed);
            gate.fail();
            try {
                window->destroy();
            } catch (...) {
            }
        }
    });
    // Whatever leaves this function, the page's thread has ended first.
    const JoinAtEnd page_join{page_build};
    // 8. The tray (see `bridge_steps`).
    std::unique_ptr<TrayIcon> tray;

    // 9. The window's events.
    Event loaded;
    Event ended;
    std::unique_ptr<VisibilitySender> sender;
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    std::atomic<bool> autostart_started{false};
    const auto sleep = ctx.sleep ? ctx.sleep : [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    // A close waits for the start-up's helpers, so that an exit's restoration never runs beside
    // the previous run's recovery (a failed start-up closes at once).
    window->on_closing = [&]() {
        (void)gate.admit(ctx.startup_gate_s);
        WindowBridge* b = attached.load();
        return b == nullptr || b->can_close();
    };
    const std::function<void()> cancel_pending_resume =
        ctx.cancel_pending_resume ? ctx.cancel_pending_resume : [&bridge]() { bridge->cancel_pending_resume(); };
    // The terminal's stop request ends the program as Windows ends a session, in one step.
    // The terminal's stop request during the start-up: the helper in progress finishes and no
    // further start-up step begins (nothing was changed yet; the rest is the next start's, as
    // after an end at that point). A start-up cut short cannot go on, so the window closes.
    CancelToken startup_stop;
    std::atomic<bool> startup_cut{false};
    std::unique_ptr<host::SessionEndListener> session_end;
    // The page tells its visibility once it has loaded; before the bridge's steps there is
    // nobody to tell.
    window->on_minimised = [&]() {
        WindowBridge* b = attached.load();
        if (b == nullptr) return;
        b->set_visible(false);
        sender->send();
        webview_memory::background_target(window->host(), true);
    };
    window->on_restored = [&]() {
        WindowBridge* b = attached.load();
        if (b == nullptr) return;
        b->set_visible(true);
        webview_memory::background_target(window->host(), false);
        sender->send();
    };
    window->on_before_show = [&]() { native_styling(window->host()); };
    // The start-up's helper processes, off the window's path: the reopening's clean-up, then the
    // session (the boot identity and the watcher's launch). Page requests wait for them at the
    // gate; a failure ends the start-up as it would have before the window.
    std::thread helpers;
    std::exception_ptr helpers_failed;
    // Steps 4, 8 and 11 once the bridge is built, with the session's handlers. A bridge that could
    // not be built, or a failure of steps 4 and 8, closes the window and fails the start-up as it
    // did before the window; step 11 fails as the window's loop does.
    bool bridge_steps_ran = false;
    const auto bridge_steps = [&]() {
        if (bridge_steps_ran) return attached.load() != nullptr;
        bridge_steps_ran = true;
        if (bridge_build.joinable()) bridge_build.join();
        try {
            if (bridge_failed) std::rethrow_exception(bridge_failed);
            session = ctx.make_watch_session ? ctx.make_watch_session(*bridge) : nullptr;
            bridge->attach_window(*window);
            tray = ctx.make_tray ? ctx.make_tray(*window, *bridge) : nullptr;
            if (tray) {
                if (auto side = tray->bridge_side()) bridge->attach_tray(std::move(side));
            }
            sender = std::make_unique<VisibilitySender>(*bridge, *window);
            window->on_session_end = [&, handler = session_closing_handler(*bridge, session.get(),
                                                                           [&]() { return bridge->can_close(); },
                                                                           cancel_pending_resume)]() {
                startup_stop.cancel();
                (void)gate.admit(ctx.startup_gate_s);
                if (handler(true)) return true;
                if (!startup_cut) return false;
                window->destroy();
                return true;
            };
            // Windows' own notice, in its two steps: the orderly end is recorded when the end
            // is announced; the window closes when it comes, and everything is as before when it
            // is called off.
            if (ctx.listen_for_session_end) {
                host::SessionEndCallbacks callbacks;
                callbacks.ending = [&]() {
                    (void)gate.admit(ctx.startup_gate_s);
                    session_ending(*bridge, session.get());
                };
                callbacks.ended = [&](bool ends) {
                    if (!ends) {
                        session_end_called_off(*bridge, session.get(), cancel_pending_resume);
                        return;
                    }
                    log->info("O Windows encerra a sessão; fechando a janela.");
                    window->destroy();
                    (void)ended.wait(ctx.session_end_wait_s);
                };
                session_end = std::make_unique<host::SessionEndListener>(std::move(callbacks));
            }
        } catch (...) {
            if (!bridge_failed) bridge_failed = std::current_exception();
            gate.fail();
            bridge_ready.set();
            try {
                window->destroy();
            } catch (...) {
            }
            return false;
        }
        attached.store(bridge.get());
        // 11. Tray and background monitor, started before anyone waiting for the bridge's steps
        // (the tray's look of a start in the background) goes on, however they end.
        struct Ready {
            Event& steps;
            ~Ready() { steps.set(); }
        } ready{bridge_ready};
        if (tray) tray->start();
        bridge->start_background_monitor();
        return true;
    };
    window->on_shown = [&]() {
        if (helpers.joinable()) return;
        if (!bridge_steps()) return;
        helpers = logging::start_thread("velqora-startup", [&]() {
            // No helper runs for a window whose page could not be built.
            if (spec.page.wait(); page_failed) return;
            try {
                if (ctx.startup_helpers) ctx.startup_helpers();
                if (session && !startup_stop.cancelled()) session->begin(startup_stop);
                if (startup_stop.cancelled()) {
                    startup_cut = true;
                    gate.fail();
                } else {
                    gate.open();
                }
            } catch (...) {
                helpers_failed = std::current_exception();
                gate.fail();
                try {
                    window->destroy();
                } catch (...) {
                }
            }
        });
    };
    window->on_loaded = [&]() {
        loaded.set();
        log->info("WebView: navegação local concluída; aguardando bootstrap JS.");
        platform::HostWindow& host = window->host();
        if (host.native()) {
            try {
                platform::HostWindow* h = &host;
                if (!host.post([h]() {
                        try {
                            window_shape::darken_host(*h);
                        } catch (const std::exception& e) {
                            web_log()->info("Fundo nativo não atualizado: {}", e.what());
                        }
                    })) {
                    log->info("Fundo após navegação não atualizado: {}", "postagem recusada");
                }
            } catch (const std::exception& e) {
                log->info("Fundo após navegação não atualizado: {}", e.what());
            }
        }
        if (!video) {
            // The loopback host maps no folder: without the video server there is no video.
            window->dispatch("velqora-video-error", Json(true));
        }
        if (background && !autostart_started.exchange(true)) {
            std::lock_guard<std::mutex> lock(threads_mutex);
            threads.push_back(logging::start_thread("velqora-autostart-tray", [&]() {
                (void)bridge_ready.wait(ctx.startup_gate_s);
                WindowBridge* b = attached.load();
                if (b == nullptr) return;
                for (int i = 0; i < 50; ++i) {
                    if (b->monitor_stopped() || ended.is_set()) return;
                    if (tray && tray->ready()) {
                        tray->hide();
                        return;
                    }
                    sleep(ctx.tray_poll_s);
                }
                log->warn("Inicialização em segundo plano: bandeja indisponível; janela mantida visível.");
            }));
        }
    };

    int result = 0;
    {
        // 10. The start-up watch.
        {
            std::lock_guard<std::mutex> lock(threads_mutex);
            threads.push_back(logging::start_thread("velqora-startup-watch", [&]() {
                if (!loaded.wait(ctx.startup_watch_s) && !ended.is_set()) {
                    log->error("WebView não concluiu navegação em 20 segundos.");
                }
            }));
        }
        // A second start of the program asks for the window: it opens afresh (its own new
        // launch) and the asking start is told how.
        if (ctx.show_requests) {
            std::lock_guard<std::mutex> lock(threads_mutex);
            threads.push_back(logging::start_thread("velqora-show-request", [&]() {
                while (!ended.is_set()) {
                    if (!ctx.show_requests->wait(ctx.show_wait_s) || ended.is_set()) continue;
                    Reopened how = Reopened::failed;
                    try {
                        how = window->reopen();
                    } catch (const std::exception& e) {
                        log->warn("Janela não reaberta a pedido de outra inicialização: {}", kind_of(e));
                    }
                    log->info("Outra inicialização pediu a janela: {}.",
                              how == Reopened::window    ? "janela aberta de novo"
                              : how == Reopened::address ? "novo endereço de abertura mostrado"
                                                         : "janela não aberta");
                    ctx.show_requests->answer(how);
                }
            }));
        }
        try {
            // 12. The window's loop on this thread (step 11 follows the launch address).
            window->run_loop();
        } catch (const std::exception& e) {
            log->error("Interface web não iniciou: {}", kind_of(e));
            // Why no browser could show the window is the user's to know; other failures' texts
            // stay in the log.
            const auto* missing = dynamic_cast<const browser::BrowserMissing*>(&e);
            const std::string reason = missing ? "\n\nMotivo: " + std::string(missing->what()) + "." : std::string();
            if (ctx.error_box && entry_os::has_message_boxes()) ctx.error_box("Velqora", std::string(WEB_FAILED_BOX) + reason);
            if (ctx.out) ctx.out(std::string(WEB_FAILED_OUT) + "\n");
            result = 1;
        }
    }

    // The start-up's helpers end before anything of the session is finished.
    if (helpers.joinable()) helpers.join();
    if (page_build.joinable()) page_build.join();
    // A window that never showed: the bridge's own thread ends here.
    if (bridge_build.joinable()) bridge_build.join();
    bridge_ready.set();
    gate.fail();

    // 13. Shutdown, in this order, each step on its own.
    log->info("A interface principal terminou. Iniciando encerramento dos serviços; verifique mensagens anteriores "
              "em caso de saída inesperada.");
    const auto step = [&log](const char* what, const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            log->warn("Encerramento: {} falhou ({}: {})", what, kind_of(e), e.what());
        }
    };
    step("servidor de vídeo", [&]() { video.reset(); });
    ended.set();
    loaded.set();
    step("aviso de fim de sessão", [&]() { session_end.reset(); });
    step("pedidos de janela", [&]() {
        if (ctx.show_requests) ctx.show_requests->wake();
    });
    step("sessão da vigia", [&]() {
        if (session) session->finish();
    });
    step("monitor", [&]() {
        if (attached.load()) bridge->stop_background_monitor();
    });
    step("bandeja", [&]() {
        if (tray) tray->stop();
        if (bridge) bridge->detach_tray();
    });
    step("instância única", [&]() {
        if (release_instance) release_instance();
    });
    {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> lock(threads_mutex);
            done.swap(threads);
        }
        for (auto& t : done) {
            if (t.joinable()) t.join();
        }
    }
    if (sender) sender->join();
    tray.reset();
    if (bridge) bridge->detach_window();
    window.reset();
    if (bridge_failed) std::rethrow_exception(bridge_failed);
    if (page_failed) std::rethrow_exception(page_failed);
    if (helpers_failed) std::rethrow_exception(helpers_failed);
    return result;
}

}  // namespace velqora::web_app
