// The notification-area icon (Shell_NotifyIconW) on a hidden window of its own message thread,
// and the tray panel as a native layered popup drawn with GDI (images through GDI+), living on
// that same thread: the panel host posts to it.
#include <windows.h>
#include <objidl.h>
#include <shellapi.h>

#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velqora/platform/tray.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform {

namespace {

using win32::error_text;
using win32::to_wide;

// The private messages start at WM_APP, a range the system leaves to applications, so handle()
// cannot mistake them for system messages.
constexpr UINT MSG_ICON = WM_APP + 1;   // the icon's mouse messages
constexpr UINT MSG_POSTED = WM_APP + 2; // actions posted to this thread
constexpr UINT MSG_STOP = WM_APP + 3;
// Together with the window handle this number names the icon to the shell, so adding, changing and
// deleting must pass the same one.
constexpr UINT ICON_ID = 1;
// Must not be 0: TrackPopupMenu returns the chosen entry to open_menu(), and 0 when the menu was
// dismissed.
constexpr UINT MENU_EXIT = 1;
constexpr UINT_PTR PANEL_TIMER = 1;
constexpr const wchar_t* ICON_CLASS = L"VelqoraTrayWindow";
constexpr const wchar_t* PANEL_CLASS = L"VelqoraTrayPanel";

// Text that to_wide refuses becomes an empty string, so a bad label shows blank instead of
// stopping the panel or the icon.
std::wstring wide(const std::string& s) { return to_wide(s).value_or(std::wstring()); }

// Fills a fixed array of a shell structure. The capacity counts the terminator and must be at
// least 1, since capacity - 1 would wrap round at 0. With 128 units, a text of 200 is cut to 127
// and the NUL goes to index 127.
void copy_text(wchar_t* to, std::size_t capacity, const std::string& text) {
    const std::wstring w = wide(text);
    const std::size_t n = std::min(w.size(), capacity - 1);
    std::copy_n(w.c_str(), n, to);
    to[n] = L'\0';
}

COLORREF colour(Rgb c) { return RGB(c.red, c.green, c.blue); }

// A 32-bit icon from RGBA rows: the colour bitmap carries the alpha, the mask is empty.
HICON make_icon(const RgbaImage& image) {
    BITMAPV5HEADER h{};
    h.bV5Size = sizeof h;
    h.bV5Width = image.width;
    h.bV5Height = -image.height;  // rows from the top
    h.bV5Planes = 1;
    h.bV5BitCount = 32;
    // BI_BITFIELDS makes the masks count. In a little-endian 32-bit pixel they put blue in byte 0,
    // green in 1, red in 2 and alpha in 3.
    h.bV5Compression = BI_BITFIELDS;
    h.bV5RedMask = 0x00FF0000;
    h.bV5GreenMask = 0x0000FF00;
    h.bV5BlueMask = 0x000000FF;
    h.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour_bitmap =
        CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!colour_bitmap || !bits) throw TrayError("CreateDIBSection: " + error_text(GetLastError()));
    auto* out = static_cast<std::uint8_t*>(bits);
    // The pixel 10, 20, 30, 255 is stored as 30, 20, 10, 255. Rows of 32-bit pixels have no
    // padding, so one index serves both buffers. The Win32TrayIcon constructor has checked that
    // the source holds exactly width * height * 4 bytes, which keeps the writes inside the bitmap.
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        out[i] = image.pixels[i + 2];
        out[i + 1] = image.pixels[i + 1];
        out[i + 2] = image.pixels[i];
        out[i + 3] = image.pixels[i + 3];
    }
    HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = colour_bitmap;
    info.hbmMask = mask;
    HICON icon = CreateIconIndirect(&info);
    // Read before the deletes, which may change it. CreateIconIndirect copies both bitmaps, so
    // they are freed whether or not it succeeded.
    const DWORD error = GetLastError();
    DeleteObject(colour_bitmap);
    if (mask) DeleteObject(mask);
    if (!icon) throw TrayError("CreateIconIndirect: " + error_text(error));
    return icon;
}

// GDI+ for the panel's pictures, started once for the process.
bool gdiplus_ready() {
    // The result is kept, so a failed start is not repeated: image_for() then returns null and the
    // panel is drawn without pictures.
    static const bool ready = [] {
        ULONG_PTR token = 0;
        Gdiplus::GdiplusStartupInput input;
        return Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
    }();
    return ready;
}

// ---- the panel ----

class Win32Panel final : public PanelWindow {
public:
    // Creates the window hidden; show_and_activate() makes it visible. The window belongs to the
    // calling thread, which must pump its messages and be the one to destroy it. Texts and widths
    // are copied to maps because the setters change them later, while spec_ keeps the opening
    // layout.
    Win32Panel(const PanelSpec& spec, PanelEvents events) : spec_(spec), events_(std::move(events)) {
        for (const auto& e : spec_.elements) {
            texts_[e.id] = e.text;
            widths_[e.id] = e.width;
        }
        register_class();
        // The last argument carries the panel to proc(), which stores it at WM_NCCREATE, so
        // messages sent before this call returns can already find it.
        hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED, PANEL_CLASS,
                                wide(spec_.title).c_str(), WS_POPUP | WS_CLIPCHILDREN, spec_.origin.x, spec_.origin.y,
                                spec_.width, spec_.height, nullptr, nullptr, GetModuleHandleW(nullptr), this);
        if (!hwnd_) throw TrayError("CreateWindowExW: " + error_text(GetLastError()));
        // A constructor that throws gets no destructor call, so the half-built window is destroyed
        // by hand; WM_DESTROY then frees the brush through release().
        try {
            build();
        } catch (...) {
            DestroyWindow(hwnd_);
            throw;
        }
    }
    ~Win32Panel() override {
        if (hwnd_) {
            // Freed without telling anyone: the owner is going away.
            events_ = {};
            DestroyWindow(hwnd_);
        }
    }

    void show_and_activate() override {
        if (!hwnd_) throw TrayError("painel fechado");
        ShowWindow(hwnd_, SW_SHOW);
        SetForegroundWindow(hwnd_);
        SetActiveWindow(hwnd_);
    }
    void activate() override {
        if (!hwnd_) throw TrayError("painel fechado");
        SetForegroundWindow(hwnd_);
        SetActiveWindow(hwnd_);
    }
    // hwnd_ is cleared at WM_NCDESTROY, so this turns false however the window went, not just
    // through close().
    bool is_open() const override { return hwnd_ != nullptr; }
    void set_text(const std::string& id, const std::string& text) override {
        live();
        // Stored even for an id that no element has; redraw() then finds nothing to do.
        texts_[id] = text;
        redraw(id);
    }
    void set_width(const std::string& id, int width) override {
        live();
        widths_[id] = width;
        redraw(id);
    }
    void set_enabled(const std::string& id, bool enabled) override {
        live();
        const auto b = buttons_.find(id);
        if (b != buttons_.end()) EnableWindow(b->second, enabled ? TRUE : FALSE);
    }
    void set_opacity(double opacity) override {
        live();
        // Adding 0.5 before the cast rounds to the nearest level: 0.5 gives 127.5 + 0.5 = 128, and
        // 1.0 gives 255.5, cut to 255.
        const auto alpha = static_cast<BYTE>(std::clamp(opacity, 0.0, 1.0) * 255.0 + 0.5);
        SetLayeredWindowAttributes(hwnd_, 0, alpha, LWA_ALPHA);
    }
    void set_timer(int interval_ms) override {
        live();
        // Zero or less stops the ticks. A new positive interval replaces the running timer, since
        // window and id are the same.
        if (interval_ms <= 0) {
            KillTimer(hwnd_, PANEL_TIMER);
        } else if (!SetTimer(hwnd_, PANEL_TIMER, static_cast<UINT>(interval_ms), nullptr)) {
            throw TrayError("SetTimer: " + error_text(GetLastError()));
        }
    }
    // DestroyWindow sends WM_DESTROY and WM_NCDESTROY before it returns, so by then the resources
    // are freed and hwnd_ is null; a second call does nothing.
    void close() override {
        if (hwnd_) DestroyWindow(hwnd_);
    }

private:
    static void register_class() {
        static const bool done = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.style = CS_HREDRAW | CS_VREDRAW;
            wc.lpfnWndProc = &Win32Panel::proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            wc.lpszClassName = PANEL_CLASS;
            return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
        }();
        if (!done) throw TrayError("RegisterClassExW: " + error_text(GetLastError()));
    }

    // The setters need this because a null window is not simply an error to user32: InvalidateRect
    // would repaint all windows and SetTimer would make a timer without a window.
    void live() const {
        if (!hwnd_) throw TrayError("painel fechado");
    }

    // A region of four corner arcs of `radius` for a w x h shape.
    static HRGN rounded(int w, int h, int radius) { return CreateRoundRectRgn(0, 0, w + 1, h + 1, 2 * radius, 2 * radius); }

    HFONT font_for(const PanelFont& f) {
        // Fonts are cached by family, size and weight until release(). Arial at 9 points in bold
        // has the key "Arial/9b".
        const std::string key = f.family + "/" + std::to_string(f.points) + (f.bold ? "b" : "");
        const auto it = fonts_.find(key);
        if (it != fonts_.end()) return it->second;
        HDC dc = GetDC(hwnd_);
        // A negative height asks for the character height without internal leading, as point sizes
        // do. At 96 dpi, 9 points give 9 * 96 / 72 = 12, passed as -12.
        const int height = -MulDiv(f.points, GetDeviceCaps(dc, LOGPIXELSY), 72);
        ReleaseDC(hwnd_, dc);
        // Without the face the system's font mapper picks the nearest sans-serif one.
        HFONT font = CreateFontW(height, 0, 0, 0, f.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                 OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, VARIABLE_PITCH | FF_SWISS,
                                 wide(f.family).c_str());
        fonts_[key] = font;
        return font;
    }

    // images_ owns the result, so callers must not dispose of it. A file that fails to load is
    // cached as null, and later paints do not try it again.
    Gdiplus::GpImage* image_for(const std::string& path) {
        if (path.empty() || !gdiplus_ready()) return nullptr;
        const auto it = images_.find(path);
        if (it != images_.end()) return it->second;
        Gdiplus::GpBitmap* bitmap = nullptr;
        if (Gdiplus::DllExports::GdipCreateBitmapFromFile(wide(path).c_str(), &bitmap) != Gdiplus::Ok) bitmap = nullptr;
        images_[path] = bitmap;
        return bitmap;
    }

    void build() {
        SetWindowRgn(hwnd_, rounded(spec_.width, spec_.height, spec_.radius), FALSE);
        // A layered window does not appear until its attributes are set, so this has to come
        // before the first show.
        SetLayeredWindowAttributes(hwnd_, 0, static_cast<BYTE>(std::clamp(spec_.opacity, 0.0, 1.0) * 255.0 + 0.5),
                                   LWA_ALPHA);
        background_ = CreateSolidBrush(colour(spec_.background));
        // Control ids count up from 100, so the second button gets 101. button_ids_ leads from the
        // number in WM_COMMAND or WM_DRAWITEM back to the element, and buttons_ from the element
        // to its window.
        int id = 100;
        for (const auto& e : spec_.elements) {
            if (e.kind != PanelElementKind::button) continue;
            // The window text is the name that screen readers announce. What is seen is drawn from
            // texts_ by paint_button(), so the two may differ, and set_text() does not change this
            // one.
            const std::string name = e.accessible_name.empty() ? e.text : e.accessible_name;
            HWND b = CreateWindowExW(0, L"BUTTON", wide(name).c_str(), WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, e.x, e.y,
                                     e.width, e.height, hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                     GetModuleHandleW(nullptr), nullptr);
            if (!b) throw TrayError("CreateWindowExW(BUTTON): " + error_text(GetLastError()));
            if (e.radius > 0) SetWindowRgn(b, rounded(e.width, e.height, e.radius), FALSE);
            // Stored before the procedure is swapped: button_proc() looks the panel up first, and
            // without it would bypass the button's own behaviour.
            SetWindowLongPtrW(b, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            // The buttons share the BUTTON class and so the same former procedure, which is why
            // one field is enough.
            previous_button_proc_ =
                reinterpret_cast<WNDPROC>(SetWindowLongPtrW(b, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&button_proc)));
            buttons_[e.id] = b;
            button_ids_[id] = e.id;
            if (e.front) SetWindowPos(b, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            ++id;
        }
    }

    const PanelElement* element(const std::string& id) const {
        for (const auto& e : spec_.elements) {
            if (e.id == id) return &e;
        }
        return nullptr;
    }

    // Only marks an area as stale; the drawing follows with a later paint message. A button is
    // marked on its own window, because the panel has WS_CLIPCHILDREN and does not draw over its
    // children.
    void redraw(const std::string& id) {
        const PanelElement* e = element(id);
        if (!e) return;
        const auto b = buttons_.find(id);
        if (b != buttons_.end()) {
            InvalidateRect(b->second, nullptr, TRUE);
            return;
        }
        // A fill redraws its whole track.
        RECT r{e->x, e->y, e->x + (e->kind == PanelElementKind::fill ? 320 : e->width), e->y + e->height};
        InvalidateRect(hwnd_, &r, TRUE);
    }

    void fill_rounded(HDC dc, int x, int y, int w, int h, int radius, COLORREF c) {
        if (w <= 0 || h <= 0) return;
        // CreateRoundRectRgn takes corner diameters, so a radius of 6 is passed as 12, and its
        // shape ends one pixel short on the right and at the bottom, hence the + 1. A plain
        // rectangle needs neither.
        HRGN region = radius > 0 ? CreateRoundRectRgn(x, y, x + w + 1, y + h + 1, 2 * radius, 2 * radius)
                                 : CreateRectRgn(x, y, x + w, y + h);
        HBRUSH brush = CreateSolidBrush(c);
        FillRgn(dc, region, brush);
        DeleteObject(brush);
        DeleteObject(region);
    }

    void draw_image(HDC dc, const std::string& path, int x, int y, int w, int h) {
        Gdiplus::GpImage* image = image_for(path);
        // A picture that cannot be loaded is left out and the rest of the panel is still drawn.
        if (!image) return;
        Gdiplus::GpGraphics* g = nullptr;
        if (Gdiplus::DllExports::GdipCreateFromHDC(dc, &g) != Gdiplus::Ok) return;
        Gdiplus::DllExports::GdipSetInterpolationMode(g, Gdiplus::InterpolationModeHighQualityBicubic);
        Gdiplus::DllExports::GdipDrawImageRectI(g, image, x, y, w, h);
        Gdiplus::DllExports::GdipDeleteGraphics(g);
    }

    // Goes through the whole panel, but BeginPaint has clipped the DC to the stale area, so only
    // that changes. Elements are drawn in the order of the spec, later ones over earlier, so a
    // track has to be listed before its fill.
    void paint(HDC dc) {
        RECT all{0, 0, spec_.width, spec_.height};
        FillRect(dc, &all, background_);
        SetBkMode(dc, TRANSPARENT);
        for (const auto& e : spec_.elements) {
            switch (e.kind) {
                case PanelElementKind::image:
                    draw_image(dc, e.image, e.x, e.y, e.width, e.height);
                    break;
                case PanelElementKind::track:
                case PanelElementKind::fill:
                    // The width comes from widths_ and not from the element, so that set_width()
                    // takes effect.
                    fill_rounded(dc, e.x, e.y, widths_[e.id], e.height, e.radius,
                                 colour(e.background.value_or(spec_.background)));
                    break;
                case PanelElementKind::label: {
                    HGDIOBJ old = SelectObject(dc, font_for(e.font));
                    SetTextColor(dc, colour(e.foreground.value_or(spec_.foreground)));
                    RECT r{e.x, e.y, e.x + e.width, e.y + e.height};
                    const std::wstring text = wide(texts_[e.id]);
                    const UINT align = e.align == PanelAlign::middle_right ? DT_RIGHT | DT_VCENTER : DT_LEFT | DT_TOP;
                    // DT_NOPREFIX shows an ampersand as it is instead of underlining the next
                    // character.
                    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, align | DT_SINGLELINE | DT_NOPREFIX);
                    // A font still selected into a DC cannot be deleted, and release() deletes
                    // these, so the old one is put back.
                    SelectObject(dc, old);
                    break;
                }
                case PanelElementKind::button:
                    break;  // its own window
            }
        }
    }

    // Draws a button from scratch. The panel's colour goes first so that the corners outside the
    // rounded shape match what surrounds the button; the shape, the picture and the text follow.
    void paint_button(const DRAWITEMSTRUCT& d) {
        const auto found = button_ids_.find(static_cast<int>(d.CtlID));
        if (found == button_ids_.end()) return;
        const PanelElement* e = element(found->second);
        if (!e) return;
        // A disabled button shows no hover colour even under the mouse.
        const bool hover = hovered_ == d.hwndItem && !(d.itemState & ODS_DISABLED);
        const Rgb back = hover && e->hover ? *e->hover : e->background.value_or(spec_.background);
        RECT r = d.rcItem;
        HBRUSH parent = CreateSolidBrush(colour(spec_.background));
        FillRect(d.hDC, &r, parent);
        DeleteObject(parent);
        fill_rounded(d.hDC, 0, 0, r.right - r.left, r.bottom - r.top, e->radius, colour(back));
        SetBkMode(d.hDC, TRANSPARENT);
        Rgb fore = e->foreground.value_or(spec_.foreground);
        // Halving each channel dims the text: 200, 180, 90 becomes 100, 90, 45.
        if (d.itemState & ODS_DISABLED) fore = {static_cast<std::uint8_t>(fore.red / 2), static_cast<std::uint8_t>(fore.green / 2),
                                                static_cast<std::uint8_t>(fore.blue / 2)};
        SetTextColor(d.hDC, colour(fore));
        HGDIOBJ old = SelectObject(d.hDC, font_for(e->font));
        const std::wstring text = wide(texts_[e->id]);
        SIZE size{};
        GetTextExtentPoint32W(d.hDC, text.c_str(), static_cast<int>(text.size()), &size);
        const int icon = e->image.empty() ? 0 : 18;
        const int gap = icon ? 8 : 0;
        const int w = r.right - r.left;
        const int h = r.bottom - r.top;
        // Picture, gap and text are centred as one block. In a button 120 wide with a text of 50,
        // the block is 18 + 8 + 50 = 76, so the picture starts at 22 and the text at 48. Without a
        // picture the text starts at 35.
        int x = (w - (icon + gap + size.cx)) / 2;
        if (icon) draw_image(d.hDC, e->image, x, (h - icon) / 2, icon, icon);
        x += icon + gap;
        TextOutW(d.hDC, x, (h - size.cy) / 2, text.c_str(), static_cast<int>(text.size()));
        SelectObject(d.hDC, old);
    }

    // Called from WM_DESTROY, while the window handle still serves KillTimer. Emptying the maps
    // and clearing the brush leaves nothing to be freed twice.
    void release() {
        KillTimer(hwnd_, PANEL_TIMER);
        for (auto& [key, font] : fonts_) {
            if (font) DeleteObject(font);
        }
        fonts_.clear();
        for (auto& [path, image] : images_) {
            if (image) Gdiplus::DllExports::GdipDisposeImage(image);
        }
        images_.clear();
        if (background_) DeleteObject(background_);
        background_ = nullptr;
        // The window regions belong to their windows, which free them.
    }

    // Stands in front of the BUTTON procedure to follow the mouse: it changes hovered_ and marks
    // the button stale, and paint_button() picks the colour. The message then goes on to the
    // former procedure, which handles clicks and sends WM_COMMAND to the panel.
    static LRESULT CALLBACK button_proc(HWND b, UINT msg, WPARAM w, LPARAM l) {
        auto* self = reinterpret_cast<Win32Panel*>(GetWindowLongPtrW(b, GWLP_USERDATA));
        if (!self) return DefWindowProcW(b, msg, w, l);
        if (msg == WM_MOUSEMOVE && self->hovered_ != b) {
            self->hovered_ = b;
            // TrackMouseEvent reports one leave and then stops, so it is asked for again on entry;
            // the test on hovered_ avoids repeating it for moves inside the button.
            TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, b, 0};
            TrackMouseEvent(&t);
            InvalidateRect(b, nullptr, FALSE);
        } else if (msg == WM_MOUSELEAVE && self->hovered_ == b) {
            self->hovered_ = nullptr;
            InvalidateRect(b, nullptr, FALSE);
        }
        return CallWindowProcW(self->previous_button_proc_, b, msg, w, l);
    }

    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
        if (msg == WM_NCCREATE) {
            const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(l);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32Panel*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // No panel is stored before WM_NCCREATE or after WM_NCDESTROY; such messages get the
        // default treatment.
        if (!self) return DefWindowProcW(hwnd, msg, w, l);
        switch (msg) {
            case WM_PAINT: {
                PAINTSTRUCT ps;
                HDC dc = BeginPaint(hwnd, &ps);
                self->paint(dc);
                EndPaint(hwnd, &ps);
                return 0;
            }
            case WM_ERASEBKGND:
                // Claims the erase without drawing, as paint() fills the background itself and a
                // separate erase would flicker.
                return 1;
            case WM_DRAWITEM:
                self->paint_button(*reinterpret_cast<const DRAWITEMSTRUCT*>(l));
                return TRUE;
            case WM_COMMAND:
                if (HIWORD(w) == BN_CLICKED) {
                    const auto found = self->button_ids_.find(LOWORD(w));
                    if (found != self->button_ids_.end() && self->events_.pressed) self->events_.pressed(found->second);
                }
                return 0;
            case WM_TIMER:
                if (w == PANEL_TIMER && self->events_.tick) self->events_.tick();
                return 0;
            case WM_ACTIVATE:
                if (LOWORD(w) == WA_INACTIVE && self->events_.deactivated) self->events_.deactivated();
                return 0;
            case WM_DESTROY:
                self->release();
                return 0;
            case WM_NCDESTROY: {
                SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
                self->hwnd_ = nullptr;
                // The callback is moved to a local and the panel's state cleared before the call,
                // so is_open() is already false inside it. Nothing of self is used afterwards, so
                // the callback may delete the panel.
                auto closed = std::move(self->events_.closed);
                self->events_ = {};
                if (closed) closed();
                return 0;
            }
            default:
                return DefWindowProcW(hwnd, msg, w, l);
        }
    }

    PanelSpec spec_;
    PanelEvents events_;
    HWND hwnd_ = nullptr;
    HBRUSH background_ = nullptr;
    // Current values by element id, started from the spec; the painting reads these.
    std::map<std::string, std::string> texts_;
    std::map<std::string, int> widths_;
    std::map<std::string, HWND> buttons_;
    std::map<int, std::string> button_ids_;
    std::map<std::string, HFONT> fonts_;
    std::map<std::string, Gdiplus::GpImage*> images_;
    HWND hovered_ = nullptr;
    WNDPROC previous_button_proc_ = nullptr;
};

// ---- the icon and the tray ----

class Win32Tray;

// The thread that calls run() owns the window and the message loop, and runs the callbacks and
// posted actions. stop(), post(), balloon() and set_visible() take mutex_, so other threads can
// call them. The tray is held by reference and must outlive the icon.
class Win32TrayIcon final : public TrayIcon {
public:
    Win32TrayIcon(Win32Tray& tray, const TrayIconSpec& spec, TrayCallbacks callbacks);
    ~Win32TrayIcon() override;

    void run(const std::function<void()>& setup) override;
    void set_visible(bool visible) override;
    void stop() override;
    bool balloon(const std::string& message, const std::string& title) override;

    bool post(std::function<void()> action);

private:
    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l);
    LRESULT handle(HWND hwnd, UINT msg, WPARAM w, LPARAM l);
    void open_menu();
    void run_posted();
    NOTIFYICONDATAW data(UINT flags) const;

    Win32Tray& tray_;
    TrayIconSpec spec_;
    TrayCallbacks callbacks_;
    HICON icon_ = nullptr;
    UINT taskbar_created_ = 0;

    // Guards the four fields below. It is not recursive, so set_visible() and run_posted() must be
    // called without holding it.
    std::mutex mutex_;
    HWND hwnd_ = nullptr;
    // Set by stop() and not reset, so a stopped icon cannot be run again.
    bool stopped_ = false;
    bool added_ = false;
    std::deque<std::function<void()>> posted_;
};

// Makes icons and passes the panel host's actions to the one that is running. Locks are taken in
// one order, mutex_ here and then the icon's, so the icon must call running() and ended() without
// holding its own.
class Win32Tray final : public Tray, private PanelHost {
public:
    bool available() override { return true; }
    std::unique_ptr<TrayIcon> create_icon(const TrayIconSpec& spec, TrayCallbacks callbacks) override {
        return std::make_unique<Win32TrayIcon>(*this, spec, std::move(callbacks));
    }
    PanelHost& panel_host() override { return *this; }

    void running(Win32TrayIcon* icon) {
        std::lock_guard lock(mutex_);
        current_ = icon;
    }
    void ended(Win32TrayIcon* icon) {
        std::lock_guard lock(mutex_);
        // The comparison keeps an icon that ends late from removing another that has started
        // since.
        if (current_ == icon) current_ = nullptr;
    }

private:
    bool post(std::function<void()> action) override {
        // Held through the icon's own post(), so ended() has to wait and the icon cannot leave
        // run() in between.
        std::lock_guard lock(mutex_);
        return current_ && current_->post(std::move(action));
    }
    std::optional<Point> cursor() override {
        POINT p;
        if (!GetCursorPos(&p)) return std::nullopt;
        return Point{p.x, p.y};
    }
    std::optional<Rect> work_area(Point at) override {
        // A point outside the monitors gets the nearest one. rcWork leaves out the taskbar.
        HMONITOR monitor = MonitorFromPoint(POINT{at.x, at.y}, MONITOR_DEFAULTTONEAREST);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (!monitor || !GetMonitorInfoW(monitor, &info)) return std::nullopt;
        return Rect{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
    }
    std::unique_ptr<PanelWindow> open(const PanelSpec& spec, PanelEvents events) override {
        // The window belongs to the calling thread, so open() should run inside an action given to
        // post(), where the icon's loop serves its messages.
        return std::make_unique<Win32Panel>(spec, std::move(events));
    }

    std::mutex mutex_;
    Win32TrayIcon* current_ = nullptr;
};

Win32TrayIcon::Win32TrayIcon(Win32Tray& tray, const TrayIconSpec& spec, TrayCallbacks callbacks)
    : tray_(tray), spec_(spec), callbacks_(std::move(callbacks)) {
    // make_icon() relies on this check. A 32 x 32 picture must have 32 * 32 * 4 = 4096 bytes; the
    // first factor is widened so that the product is not computed in int.
    if (spec_.image.width <= 0 || spec_.image.height <= 0 ||
        spec_.image.pixels.size() != static_cast<std::size_t>(spec_.image.width) * spec_.image.height * 4) {
        throw TrayError("imagem do ícone inválida");
    }
    icon_ = make_icon(spec_.image);
}

// Frees just the picture. The shell's entry and the window are removed as run() leaves, so run()
// must have returned.
Win32TrayIcon::~Win32TrayIcon() {
    if (icon_) DestroyIcon(icon_);
}

// Reads hwnd_, so callers hold mutex_. Tooltip and picture are filled in each time, but the shell
// takes only the parts named in flags.
NOTIFYICONDATAW Win32TrayIcon::data(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd_;
    d.uID = ICON_ID;
    d.uFlags = flags;
    d.uCallbackMessage = MSG_ICON;
    d.hIcon = icon_;
    copy_text(d.szTip, std::size(d.szTip), spec_.tooltip);
    return d;
}

void Win32TrayIcon::run(const std::function<void()>& setup) {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Win32TrayIcon::proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = ICON_CLASS;
        return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered) throw TrayError("RegisterClassExW: " + error_text(GetLastError()));
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
    }
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // A top-level window that is never shown: the menu needs one to come to the foreground.
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, ICON_CLASS, wide(spec_.name).c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, GetModuleHandleW(nullptr), this);
    if (!hwnd) {
        hwnd = CreateWindowExW(0, ICON_CLASS, wide(spec_.name).c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), this);
    }
    if (!hwnd) throw TrayError("CreateWindowExW: " + error_text(GetLastError()));
    {
        std::lock_guard lock(mutex_);
        hwnd_ = hwnd;
        // stop() may have come after the check above and found no window to post to, so its
        // message is sent now and the loop still ends.
        if (stopped_) PostMessageW(hwnd, MSG_STOP, 0, 0);
    }
    tray_.running(this);
    // The order counts. ended() cuts off the panel host first. set_visible() needs hwnd_ and takes
    // the mutex itself, so it comes before the lock. The window is then destroyed on the thread
    // that made it, and actions not yet run are dropped.
    const auto leave = [&]() {
        tray_.ended(this);
        set_visible(false);
        std::lock_guard lock(mutex_);
        if (hwnd_) DestroyWindow(hwnd_);
        hwnd_ = nullptr;
        posted_.clear();
    };
    try {
        // Runs with the window in place, so setup can already show the icon; messages posted
        // meanwhile wait for the loop.
        if (setup) setup();
    } catch (...) {
        leave();
        throw;
    }
    MSG msg;
    for (;;) {
        // The null window takes messages for this thread's other windows too, such as panels. The
        // answer is 0 for WM_QUIT and -1 for an error, so it cannot be tested as a plain boolean.
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) break;
        if (got == -1) {
            // Read before leave(), whose calls may overwrite it.
            const DWORD error = GetLastError();
            leave();
            throw TrayError("GetMessageW: " + error_text(error));
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    leave();
}

// Does nothing outside run() or when the icon is already as asked. added_ is set only once the
// shell has accepted the icon, so a refused one can be asked for again.
void Win32TrayIcon::set_visible(bool visible) {
    std::lock_guard lock(mutex_);
    if (!hwnd_) return;
    if (visible && !added_) {
        NOTIFYICONDATAW d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
        if (!Shell_NotifyIconW(NIM_ADD, &d)) throw TrayError("Shell_NotifyIconW recusou o ícone");
        added_ = true;
    } else if (!visible && added_) {
        NOTIFYICONDATAW d = data(0);
        Shell_NotifyIconW(NIM_DELETE, &d);
        added_ = false;
    }
}

void Win32TrayIcon::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (hwnd_) PostMessageW(hwnd_, MSG_STOP, 0, 0);
}

bool Win32TrayIcon::balloon(const std::string& message, const std::string& title) {
    std::lock_guard lock(mutex_);
    if (!hwnd_ || !added_) return false;
    NOTIFYICONDATAW d = data(NIF_INFO);
    copy_text(d.szInfo, std::size(d.szInfo), message);
    copy_text(d.szInfoTitle, std::size(d.szInfoTitle), title);
    d.dwInfoFlags = NIIF_INFO;
    return Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
}

// False means the action was not queued: there is no window or a stop was asked for. Push and
// message share one lock, so on failure pop_back removes just this action.
bool Win32TrayIcon::post(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    if (!hwnd_ || stopped_) return false;
    posted_.push_back(std::move(action));
    if (!PostMessageW(hwnd_, MSG_POSTED, 0, 0)) {
        posted_.pop_back();
        return false;
    }
    return true;
}

// Runs each action without the lock, so an action may itself call post(). One message can empty
// the queue for several, and the later ones then find nothing to do.
void Win32TrayIcon::run_posted() {
    for (;;) {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty()) return;
            action = std::move(posted_.front());
            posted_.pop_front();
        }
        action();
    }
}

void Win32TrayIcon::open_menu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    const bool enabled = callbacks_.menu_enabled ? callbacks_.menu_enabled() : true;
    AppendMenuW(menu, MF_STRING | (enabled ? 0u : MF_GRAYED), MENU_EXIT, wide(spec_.menu_entry).c_str());
    POINT p{};
    GetCursorPos(&p);
    // Without the foreground the menu would stay open when the user clicks elsewhere. The WM_NULL
    // posted afterwards is the other half of this known practice.
    SetForegroundWindow(hwnd_);
    // TPM_RETURNCMD gives the choice as the result instead of a WM_COMMAND. The call pumps
    // messages until the menu closes, so posted actions can run meanwhile.
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, p.x, p.y, 0, hwnd_, nullptr));
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen == MENU_EXIT && callbacks_.menu_chosen) callbacks_.menu_chosen();
}

LRESULT CALLBACK Win32TrayIcon::proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_NCCREATE) {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(l);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32TrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, w, l);
    return self->handle(hwnd, msg, w, l);
}

LRESULT Win32TrayIcon::handle(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == MSG_ICON) {
        // A double click arrives as left_up, left_double_click and left_up again, so a callback
        // that acts on left_up sees both.
        const UINT mouse = LOWORD(l);
        TrayMouse kind = TrayMouse::other;
        if (mouse == WM_RBUTTONUP) kind = TrayMouse::right_up;
        if (mouse == WM_LBUTTONDBLCLK) kind = TrayMouse::left_double_click;
        if (mouse == WM_LBUTTONUP) kind = TrayMouse::left_up;
        const bool handled = callbacks_.mouse ? callbacks_.mouse(kind) : false;
        // The menu is the fallback: a mouse callback that returns true for right_up keeps it
        // closed.
        if (!handled && kind == TrayMouse::right_up) open_menu();
        return 0;
    }
    if (msg == MSG_POSTED) {
        run_posted();
        return 0;
    }
    // post() refuses from the moment stop() sets stopped_, so the actions run here cannot queue
    // more and the loop does end.
    if (msg == MSG_STOP) {
        // What was posted before the stop still runs.
        run_posted();
        set_visible(false);
        PostQuitMessage(0);
        return 0;
    }
    // The test for 0 matters: 0 is also WM_NULL, which open_menu() posts to this window.
    if (taskbar_created_ != 0 && msg == taskbar_created_) {
        // Explorer started again: the icon must be added anew.
        bool was = false;
        {
            // The old icon went with the old taskbar, and set_visible(true) does nothing while
            // added_ is set, so it is cleared first. The lock ends before that call, which takes
            // it again. A hidden icon stays hidden.
            std::lock_guard lock(mutex_);
            was = added_;
            added_ = false;
        }
        if (was) {
            try {
                set_visible(true);
            } catch (const TrayError&) {
                // Left without an icon; the next start of Explorer tries again.
            }
        }
        return 0;
    }
    return DefWindowProcW(hwnd, msg, w, l);
}

}  // namespace

namespace win32 {

std::unique_ptr<Tray> new_tray() { return std::make_unique<Win32Tray>(); }

}  // namespace win32

}  // namespace velqora::platform
