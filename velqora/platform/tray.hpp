#pragma once
// The program's notification-area icon and the small native panel shown beside it. The icon:
// an image with a tooltip, one menu entry with an enabled state, a message loop on the thread
// that runs it (with a set-up step before the first message), the icon's mouse messages, a stop
// and a notification balloon. The panel host: a topmost borderless window with rounded regions,
// a timer, fonts and images, drawn from a table of elements, plus the cursor position and the
// working area of the monitor under it. A system without a notification area answers
// available() false.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velqora/platform/window.hpp"

namespace velqora::platform {

struct Point {
    int x = 0;
    int y = 0;
};

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
};

// 32 bits a pixel, red, green, blue, alpha, rows from the top.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// A refusal or failure of the tray or of the panel host; its text says what failed.
class TrayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TrayMouse { right_up, left_double_click, left_up, other };

struct TrayIconSpec {
    std::string name;
    std::string tooltip;
    RgbaImage image;
    std::string menu_entry;
};

// What the icon asks and tells, always on the thread running its loop.
struct TrayCallbacks {
    // A mouse message on the icon, before the host's own handling: true when handled. A right
    // button up that is not handled opens the menu.
    std::function<bool(TrayMouse)> mouse;
    // Asked each time the menu opens.
    std::function<bool()> menu_enabled;
    std::function<void()> menu_chosen;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Runs the icon's message loop on the calling thread until stop(); fails (TrayError) when the
    // loop cannot run or dies. `setup` runs on that thread once the loop is ready, before any
    // message is handled; it usually makes the icon visible.
    virtual void run(const std::function<void()>& setup) = 0;
    // Shows or hides the icon in the notification area (the loop's thread, or while it runs).
    virtual void set_visible(bool visible) = 0;
    // Ends run() from any thread; nothing when the loop is not running.
    virtual void stop() = 0;
    // A notification balloon; false when the icon is not shown or the system refused it.
    virtual bool balloon(const std::string& message, const std::string& title) = 0;
};

// ---- the panel ----

struct PanelFont {
    std::string family = "Segoe UI";
    int points = 9;
    bool bold = false;
};

enum class PanelElementKind { label, image, track, fill, button };
enum class PanelAlign { left, middle_right };

// One element of the panel, in client coordinates.
struct PanelElement {
    std::string id;
    PanelElementKind kind = PanelElementKind::label;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::string text;
    // What a screen reader says; the text when empty.
    std::string accessible_name;
    // An image file (the element's picture, or a button's icon drawn left of its text).
    std::string image;
    PanelFont font;
    std::optional<Rgb> foreground;  // the panel's text colour when absent
    std::optional<Rgb> background;
    std::optional<Rgb> hover;
    int radius = 0;
    PanelAlign align = PanelAlign::left;
    // Drawn in front of every other element.
    bool front = false;
};

struct PanelSpec {
    std::string title;
    Point origin;
    int width = 0;
    int height = 0;
    Rgb background;
    Rgb foreground;
    int radius = 0;
    double opacity = 1.0;
    std::vector<PanelElement> elements;
};

// What the open panel tells, on the panel host's UI thread.
struct PanelEvents {
    std::function<void()> tick;
    // A button was pressed (its element id).
    std::function<void(const std::string& id)> pressed;
    // The panel lost activation.
    std::function<void()> deactivated;
    // The panel closed (every resource of it is already freed).
    std::function<void()> closed;
};

// One open panel. UI thread only.
class PanelWindow {
public:
    virtual ~PanelWindow() = default;
    virtual void show_and_activate() = 0;
    virtual void activate() = 0;
    // False once closed (by close(), or by the system).
    virtual bool is_open() const = 0;
    virtual void set_text(const std::string& id, const std::string& text) = 0;
    virtual void set_width(const std::string& id, int width) = 0;
    virtual void set_enabled(const std::string& id, bool enabled) = 0;
    virtual void set_opacity(double opacity) = 0;
    // The tick's interval; 0 stops the timer.
    virtual void set_timer(int interval_ms) = 0;
    // Closes and frees the window, its timer, images, regions and fonts; nothing when closed.
    virtual void close() = 0;
};

class PanelHost {
public:
    virtual ~PanelHost() = default;
    // Runs `action` on the panel's UI thread later; false when it cannot be posted.
    virtual bool post(std::function<void()> action) = 0;
    virtual std::optional<Point> cursor() = 0;
    // The working area of the monitor that holds `at` (the nearest one when none does).
    virtual std::optional<Rect> work_area(Point at) = 0;
    // Builds the panel hidden, as `spec` lays it out (UI thread). Fails with TrayError.
    virtual std::unique_ptr<PanelWindow> open(const PanelSpec& spec, PanelEvents events) = 0;
};

class Tray {
public:
    virtual ~Tray() = default;
    // Whether the system has a notification area at all.
    virtual bool available() = 0;
    // A new icon, not yet shown; fails with TrayError.
    virtual std::unique_ptr<TrayIcon> create_icon(const TrayIconSpec& spec, TrayCallbacks callbacks) = 0;
    virtual PanelHost& panel_host() = 0;
};

}  // namespace velqora::platform
