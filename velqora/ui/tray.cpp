/*
 * Decodes the icon file to RGBA and runs the tray icon together with hiding and showing the
 * window. The icon's loop has its own thread, reveals are posted to the window's UI thread when it
 * has one, and page events, recovery and the exit request run on short worker threads. They
 * coordinate through three atomics: ready_ says the icon is up and permits hiding, show_pending_
 * marks a posted reveal, and stopping_ makes later work give up. stopping_ is never cleared, so a
 * stopped controller cannot be started again.
 */
#include "velqora/ui/tray.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <utility>

#include "velqora/base/logging.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/ui/webview_memory.hpp"

namespace velqora::tray {

namespace {

auto tray_log() { return logging::get("velqora.tray"); }
std::string kind_of(const std::exception& e) { return logging::short_type_name(typeid(e)); }

// The read limit for icon.ico, 1 MiB.
constexpr std::size_t ICON_FILE_CAP = 1048576;

// The bytes go through uint8_t because a signed char of 0x80 or more would spread its sign into
// the upper bits. The caller guarantees that at + 1 is inside the view. Bytes 34 12 give 0x1234.
std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

}  // namespace

// Works in two passes: the directory is scanned for the best usable entry, then only that one is
// decoded. Its bottom-up BGRA rows become top-down RGBA.
platform::RgbaImage icon_bitmap(std::string_view ico, int size) {
    const auto bad = [](const char* why) { return platform::TrayError(std::string("ícone inválido: ") + why); };
    // An ICO file opens with a zero word, then type 1 for icons, then the number of entries.
    if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) throw bad("cabeçalho");
    const std::size_t count = le16(ico, 4);
    // The directory follows the 6-byte header with 16 bytes an entry, so 3 images need at least 54
    // bytes. After this check the loop can read every entry without further tests.
    if (ico.size() < 6 + 16 * count) throw bad("diretório cortado");

    struct Entry {
        int side = 0;
        std::size_t offset = 0;
        std::size_t bytes = 0;
    };
    std::optional<Entry> best;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + 16 * i;
        // A side of 256 does not fit in the byte and is stored as 0.
        const int w = static_cast<std::uint8_t>(ico[at]) == 0 ? 256 : static_cast<std::uint8_t>(ico[at]);
        const int h = static_cast<std::uint8_t>(ico[at + 1]) == 0 ? 256 : static_cast<std::uint8_t>(ico[at + 1]);
        const Entry e{w, le32(ico, at + 12), le32(ico, at + 8)};
        // The offset is tested first so that the subtraction cannot wrap around. At least 40 bytes
        // are required because the bitmap header is read next. An unusable entry is skipped, not
        // fatal, since another may serve.
        if (w != h || e.offset > ico.size() || e.bytes > ico.size() - e.offset || e.bytes < 40) continue;
        const std::string_view data = ico.substr(e.offset, e.bytes);
        // Only device-independent bitmaps of 32 bits a pixel, uncompressed (a PNG entry is passed over).
        if (le32(data, 0) != 40 || le16(data, 14) != 32 || le32(data, 16) != 0) continue;
        const bool fits = e.side >= size;
        const bool best_fits = best && best->side >= size;
        // For size 16 and entries 48, 16, 32: 48 is taken first, 16 replaces it as the smaller
        // fit, and 32 is passed over. For size 64 none fits and 48 stays as the largest. Entries
        // of equal side keep the first.
        if (!best || (fits && (!best_fits || e.side < best->side)) || (!fits && !best_fits && e.side > best->side)) {
            best = e;
        }
    }
    if (!best) throw bad("nenhuma imagem de 32 bits");

    const std::string_view data = ico.substr(best->offset, best->bytes);
    const auto width = static_cast<std::int32_t>(le32(data, 4));
    const auto height = static_cast<std::int32_t>(le32(data, 8)) / 2;  // colour rows, then the mask's
    // The directory gave a side of 1 to 256, so matching it also rules out negative and huge
    // header values before any size is computed from them.
    if (width != best->side || height != best->side) throw bad("tamanho");
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    // The mask has one bit a pixel, with rows padded to 4 bytes: width 16 takes 4 bytes, width 48
    // takes 8. Colour rows are 4 bytes a pixel and need no padding.
    const std::size_t mask_row = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
    const std::size_t pixels = 40 + row * height;
    if (data.size() < pixels) throw bad("imagem cortada");
    // A missing or cut mask is tolerated; without alpha either, the image then becomes fully
    // opaque.
    const bool has_mask = data.size() >= pixels + mask_row * height;

    platform::RgbaImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(row * height);
    bool any_alpha = false;
    for (int y = 0; y < height; ++y) {
        const std::size_t src = 40 + row * static_cast<std::size_t>(height - 1 - y);  // stored from the bottom
        for (int x = 0; x < width; ++x) {
            const std::size_t s = src + 4 * static_cast<std::size_t>(x);
            const std::size_t d = row * y + 4 * static_cast<std::size_t>(x);
            // The file stores blue, green, red, alpha; the first and third are swapped on the way
            // out.
            out.pixels[d] = static_cast<std::uint8_t>(data[s + 2]);
            out.pixels[d + 1] = static_cast<std::uint8_t>(data[s + 1]);
            out.pixels[d + 2] = static_cast<std::uint8_t>(data[s]);
            out.pixels[d + 3] = static_cast<std::uint8_t>(data[s + 3]);
            any_alpha = any_alpha || out.pixels[d + 3] != 0;
        }
    }
    if (!any_alpha) {
        // An icon without alpha: its mask says which pixels are transparent.
        for (int y = 0; y < height; ++y) {
            const std::size_t src = pixels + mask_row * static_cast<std::size_t>(height - 1 - y);
            for (int x = 0; x < width; ++x) {
                bool clear = false;
                // The highest bit is the leftmost pixel: x = 10 reads byte 1 shifted right by 5. A
                // set bit means transparent.
                if (has_mask) clear = (static_cast<std::uint8_t>(data[src + x / 8]) >> (7 - x % 8)) & 1;
                out.pixels[row * y + 4 * static_cast<std::size_t>(x) + 3] = clear ? 0 : 255;
            }
        }
    }
    return out;
}

// ---- the controller ----

TrayController::TrayController(platform::Platform& platform, TrayWindow& window, TrayBridge& bridge,
                               TrayOptions options)
    : platform_(platform), window_(window), bridge_(bridge), assets_dir_(std::move(options.assets_dir)) {
    std::unique_ptr<tray_panel::Sampler> sampler = std::move(options.sampler);
    if (!sampler) sampler = std::make_unique<tray_panel::MetricsSampler>(platform.metrics());
    // Built even when the system has no tray, so the other methods use panel_ without a null
    // check. options.assets_dir has been moved from by now, hence the member.
    panel_ = std::make_unique<tray_panel::TrayPanel>(platform.tray().panel_host(), platform.clock(),
                                                     static_cast<tray_panel::PanelOwner&>(*this), assets_dir_,
                                                     std::move(sampler));
}

// Workers and callbacks hold `this`, so they must end before the members go. stop() comes first
// because it cuts short the waits that join_threads() would otherwise sit through.
TrayController::~TrayController() {
    stop();
    join_threads();
}

// A failure here is only logged: an unreadable icon leaves the program running without a tray, and
// as ready_ stays false, hide() refuses to hide the window.
void TrayController::start() {
    platform::Tray& tray = platform_.tray();
    if (!tray.available()) return;
    if (icon_ || stopping_.load()) return;
    try {
        platform::TrayIconSpec spec;
        spec.name = std::string(ICON_NAME);
        spec.tooltip = std::string(TOOLTIP);
        spec.menu_entry = std::string(MENU_ENTRY);
        spec.image = icon_bitmap(platform_.fs().read_file(platform::path::join(assets_dir_, "icon.ico"), ICON_FILE_CAP));
        platform::TrayCallbacks callbacks;
        callbacks.mouse = [this](platform::TrayMouse mouse) { return on_mouse(mouse); };
        callbacks.menu_enabled = [this]() { return bridge_.action_free(); };
        callbacks.menu_chosen = [this]() {
            // The menu may have opened just before a change began.
            if (bridge_.action_free()) exit();
        };
        icon_ = tray.create_icon(spec, std::move(callbacks));
        // Started only after icon_ is assigned, because run_icon() uses it at once.
        loop_thread_ = logging::start_thread("Velqora-tray", [this]() { run_icon(); });
    } catch (const std::exception& e) {
        // Dropping the icon lets a later start() try again.
        icon_.reset();
        tray_log()->warn("Segundo plano indisponível: {}", kind_of(e));
    }
}

// Body of the loop thread. It stays in icon_->run until the icon ends or fails, and ready_ is true
// only in between.
void TrayController::run_icon() {
    try {
        icon_->run([this]() {
            // stop() may have come before the loop got this far; the icon must not appear or
            // become ready then.
            if (stopping_.load()) return;
            icon_->set_visible(true);
            ready_.store(true);
        });
    } catch (const std::exception& e) {
        tray_log()->warn("Ícone indisponível: {}", e.what());
    }
    ready_.store(false);
    if (!stopping_.load() && !bridge_.visible()) {
        // Recovery waits between its attempts, so it gets a worker and this thread can finish.
        spawn("Velqora-tray-recovery", [this]() { recover_hidden(); });
    }
}

// The result tells the host whether the event was dealt with; true for a single left click claims
// it without doing anything.
bool TrayController::on_mouse(platform::TrayMouse mouse) {
    switch (mouse) {
        case platform::TrayMouse::right_up:
            try {
                panel_->show();
                return true;
            } catch (const std::exception& e) {
                tray_log()->warn("Painel indisponível: {}", e.what());
                return false;  // the host's own handling: the menu
            }
        case platform::TrayMouse::left_double_click:
            show();
            return true;
        case platform::TrayMouse::left_up:
            return true;
        case platform::TrayMouse::other:
            break;
    }
    return false;
}

void TrayController::hide() {
    // Without a live icon the user would have no way to bring the window back.
    if (!ready_.load() || stopping_.load()) return;
    std::unique_lock lock(visibility_lock_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    try {
        window_.hide();
        bridge_.set_visible(false);
        webview_memory::background_target(window_.host(), true, bridge_.action_free());
        notify_visibility(true);
    } catch (const std::exception& e) {
        // The flag may already be false when a later step throws, so it is put back.
        bridge_.set_visible(true);
        tray_log()->warn("Comando nativo ocultar falhou: {}", e.what());
    }
}

// Gives way to a reveal already posted, to an exit under way and to stopping. The work is done in
// reveal(), either directly or through the UI thread.
void TrayController::show() {
    if (show_pending_.load() || bridge_.exit_authorized() || bridge_.closing_restore() || stopping_.load()) return;
    std::unique_lock lock(visibility_lock_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    platform::HostWindow& host = window_.host();
    if (!host.native()) {
        // No native form with a UI thread of its own: the window is shown from here.
        reveal();
        return;
    }
    // Set before posting, since the UI thread may run reveal_on_ui() before post() returns; set
    // afterwards, the flag could stay true and block every later show().
    show_pending_.store(true);
    try {
        // A refused post is turned into an exception so that both kinds of failure clear the flag
        // in one place.
        if (!host.post([this]() { reveal_on_ui(); })) throw platform::WindowError("postagem recusada");
    } catch (const std::exception& e) {
        show_pending_.store(false);
        tray_log()->warn("Comando nativo abrir falhou: {}", e.what());
    }
}

// visible() turns true only once window_.show() has returned, so after a failed show
// recover_hidden() still sees a hidden window and tries again.
void TrayController::reveal() {
    try {
        window_.show();
        bridge_.set_visible(true);
        webview_memory::background_target(window_.host(), false);
        notify_visibility(false);
    } catch (const std::exception& e) {
        tray_log()->warn("Reabrir janela indisponível: {}", e.what());
    }
}

void TrayController::reveal_on_ui() {
    // Asked again because an exit or a stop may have begun between the post and this call. The
    // flag is cleared even when nothing is revealed.
    if (!stopping_.load() && !bridge_.exit_authorized() && !bridge_.closing_restore()) reveal();
    show_pending_.store(false);
}

// Tries up to 5 times, 0.5 s apart. The pause after the last attempt gives a posted reveal time to
// run before the final check reports failure.
void TrayController::recover_hidden() {
    for (int attempt = 0; attempt < RECOVERY_ATTEMPTS; ++attempt) {
        if (stopping_.load() || bridge_.visible()) return;
        show();
        if (!pause(RECOVERY_PAUSE_S)) return;
    }
    if (!bridge_.visible() && !stopping_.load()) tray_log()->error("{}", RECOVERY_FAILED);
}

bool TrayController::pause(double seconds) {
    platform::Clock& clock = platform_.clock();
    const double until = clock.monotonic() + seconds;
    std::unique_lock lock(pause_mutex_);
    // The clock may be moved by hand: look at it again every few milliseconds.
    while (!stopping_.load() && clock.monotonic() < until) {
        // The short timeout also covers a notification from stop() that arrives between the test
        // and the wait, as stop() does not take pause_mutex_.
        pause_cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return !stopping_.load();
}

void TrayController::notify_visibility(bool background) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(notify_mutex_);
        // The number is drawn on the calling thread, so it follows the order of the changes, not
        // the order in which the workers happen to run.
        number = ++notify_counter_;
    }
    spawn("Velqora-tray-state", [this, background, number]() {
        std::lock_guard lock(notify_mutex_);
        // Each event goes on a thread of its own; one that a newer event overtook is stale.
        if (number < notify_sent_) return;
        notify_sent_ = number;
        try {
            if (!window_.dispatch(std::string(VISIBILITY_EVENT), Json(background))) {
                throw std::runtime_error("a página não recebeu o aviso");
            }
        } catch (const std::exception& e) {
            tray_log()->debug("Aviso JS de visibilidade indisponível: {}", e.what());
        }
    });
}

void TrayController::exit() {
    // Runs on a worker so that the menu or panel callback returns at once instead of carrying the
    // whole exit request.
    spawn("Velqora-exit", [this]() { bridge_.request_exit(); });
}

void TrayController::stop() {
    // Raised before anything is closed, so that the icon's ending is not taken for a failure and
    // no recovery starts.
    stopping_.store(true);
    pause_cv_.notify_all();
    try {
        panel_->close();
    } catch (const std::exception&) {
        // The panel goes with the icon in any case.
    }
    ready_.store(false);
    if (icon_) {
        try {
            icon_->stop();
        } catch (const std::exception& e) {
            tray_log()->warn("Ícone indisponível: {}", e.what());
        }
    }
    // A thread cannot join itself, so a call from the loop thread leaves the join to a later
    // stop(), such as the destructor's.
    if (loop_thread_.joinable() && loop_thread_.get_id() != std::this_thread::get_id()) loop_thread_.join();
}

bool TrayController::balloon(const std::string& message, const std::string& title) {
    if (!ready_.load() || !icon_) return false;
    try {
        return icon_->balloon(message, title);
    } catch (const std::exception& e) {
        tray_log()->warn("Aviso da bandeja indisponível: {}", e.what());
        return false;
    }
}

// Starts a named thread and keeps it in workers_ for joining. Each call also clears out threads
// that have ended, so the list does not grow for the life of the program. A worker may call this
// itself: its own flag is still false, so it never joins itself.
void TrayController::spawn(const char* name, std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<Worker> finished;
    {
        std::lock_guard lock(threads_mutex_);
        // Reap the threads that have ended.
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        workers_.push_back({logging::start_thread(name,
                                                  [body = std::move(body), done]() {
                                                      try {
                                                          body();
                                                      } catch (...) {
                                                          // Set on the failing path too, or the thread would
                                                          // not be reaped by later calls.
                                                          done->store(true);
                                                          throw;
                                                      }
                                                      done->store(true);
                                                  }),
                            done});
    }
    // Joined after the lock is released; these threads have finished their body, so the wait is
    // short.
    for (auto& w : finished) {
        if (w.thread.joinable()) w.thread.join();
    }
}

// Repeats until the list is empty because a worker being joined may spawn another, as recovery
// does when its reveal notifies the page. The joins happen outside threads_mutex_, which spawn()
// needs.
void TrayController::join_threads() {
    for (;;) {
        std::vector<Worker> all;
        {
            std::lock_guard lock(threads_mutex_);
            all.swap(workers_);
        }
        if (all.empty()) return;
        for (auto& w : all) {
            if (w.thread.joinable() && w.thread.get_id() != std::this_thread::get_id()) w.thread.join();
        }
    }
}

}  // namespace velqora::tray
