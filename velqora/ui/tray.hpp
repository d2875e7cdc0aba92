#pragma once
// The notification-area icon: the window can go to the tray while the program keeps guarding
// its changes, and comes back on a double click; a right click opens the tray panel; the menu's
// one entry asks for the exit. When the icon dies while the window is hidden, the window is
// reopened, so the user always has a way back. Logs on "velqora.tray".
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/tray.hpp"
#include "velqora/platform/window.hpp"
#include "velqora/ui/tray_panel.hpp"

namespace velqora::tray {

inline constexpr std::string_view ICON_NAME = "Velqora";
inline constexpr std::string_view TOOLTIP = "Velqora — duplo clique para voltar";
inline constexpr std::string_view MENU_ENTRY = "Fechar Velqora";
inline constexpr std::string_view VISIBILITY_EVENT = "velqora-background";
inline constexpr std::string_view RECOVERY_FAILED =
    "Bandeja encerrada e janela não pôde ser reaberta; verifique o WebView.";
inline constexpr int RECOVERY_ATTEMPTS = 5;
inline constexpr double RECOVERY_PAUSE_S = 0.5;
// The icon's side in pixels: the small icon of the notification area.
inline constexpr int ICON_SIZE = 16;

// The best 32-bit entry of an .ico file for a side of `size` pixels (the smallest at least that
// large, else the largest) as an RGBA bitmap. Fails (TrayError) for a file without one.
platform::RgbaImage icon_bitmap(std::string_view ico, int size = ICON_SIZE);

// What the tray needs of the bridge.
class TrayBridge {
public:
    virtual ~TrayBridge() = default;
    // No change runs (the action lock is free).
    virtual bool action_free() = 0;
    virtual bool exit_authorized() = 0;
    // The exit restoration runs.
    virtual bool closing_restore() = 0;
    // `_visible`.
    virtual bool visible() = 0;
    virtual void set_visible(bool visible) = 0;
    // The exit request (it shows the window and asks for confirmation).
    virtual void request_exit() = 0;
    // The setting reduce_motion is 1.
    virtual bool reduce_motion() = 0;
};

// The tray's side of the bridge object: the action lock and the exit flags are only looked at,
// `_visible` is the bridge's own, and the exit entry is the bridge's exit request.
class DesktopTrayBridge final : public TrayBridge {
public:
    explicit DesktopTrayBridge(DesktopAPI& api) : api_(api) {}
    bool action_free() override { return !api_.action_busy(); }
    bool exit_authorized() override { return api_.exit_authorized(); }
    bool closing_restore() override { return api_.closing_restore(); }
    bool visible() override { return api_.visible(); }
    void set_visible(bool visible) override { api_.set_visible(visible); }
    void request_exit() override { api_.request_exit(); }
    bool reduce_motion() override { return api_.setting("reduce_motion") == Json(1); }

private:
    DesktopAPI& api_;
};

// What the tray needs of the window.
class TrayWindow {
public:
    virtual ~TrayWindow() = default;
    virtual platform::HostWindow& host() = 0;
    // Shows the window, in its normal state, activated.
    virtual void show() = 0;
    virtual void hide() = 0;
    // Sends a window event to the page; false when it did not arrive.
    virtual bool dispatch(const std::string& name, const Json& detail) = 0;
};

struct TrayOptions {
    // The installation's assets folder (icon.ico and the panel's images).
    std::string assets_dir;
    // The panel's readings; by default the platform's metrics.
    std::unique_ptr<tray_panel::Sampler> sampler;
};

class TrayController final : public BridgeTray, private tray_panel::PanelOwner {
public:
    TrayController(platform::Platform& platform, TrayWindow& window, TrayBridge& bridge, TrayOptions options);
    ~TrayController() override;
    TrayController(const TrayController&) = delete;
    TrayController& operator=(const TrayController&) = delete;

    // Creates the icon and starts its loop on "Velqora-tray"; nothing on a system without a tray.
    void start();
    // Hides the window to the tray / reveals it. Any arguments a callback gets are ignored.
    void hide() override;
    void show();
    // Starts the exit request on "Velqora-exit".
    void exit();
    // Closes the panel and removes the icon; every later hide, show or recovery does nothing.
    void stop();
    bool ready() const override { return ready_.load(); }
    bool balloon(const std::string& message, const std::string& title) override;

    tray_panel::TrayPanel& panel() { return *panel_; }
    // Whether a reveal has been posted and has not run yet.
    bool show_pending() const { return show_pending_.load(); }

private:
    // PanelOwner
    void show_window() override { show(); }
    void request_exit() override { exit(); }
    bool action_free() override { return bridge_.action_free(); }
    bool reduce_motion() override { return bridge_.reduce_motion(); }

    bool on_mouse(platform::TrayMouse mouse);
    void run_icon();
    void reveal();
    void reveal_on_ui();
    void recover_hidden();
    void notify_visibility(bool background);
    // Waits `seconds` on the platform's clock (tests move it); false when stopping ended it.
    bool pause(double seconds);
    void spawn(const char* name, std::function<void()> body);
    void join_threads();

    platform::Platform& platform_;
    TrayWindow& window_;
    TrayBridge& bridge_;
    std::string assets_dir_;
    std::unique_ptr<platform::TrayIcon> icon_;
    std::unique_ptr<tray_panel::TrayPanel> panel_;

    std::atomic<bool> ready_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> show_pending_{false};
    // Only ever tried: an overlapping hide or show is dropped.
    std::mutex visibility_lock_;

    // The visibility events: a newer one that already went makes an older one stale.
    std::mutex notify_mutex_;
    std::uint64_t notify_counter_ = 0;
    std::uint64_t notify_sent_ = 0;

    std::mutex pause_mutex_;
    std::condition_variable pause_cv_;

    std::thread loop_thread_;
    std::mutex threads_mutex_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_;
};

}  // namespace velqora::tray
