/*
 * Builds and drives a small window by the cursor that shows processor and memory use. open_now()
 * places the window and gives it its event callbacks, calls tick() once itself and leaves later
 * ticks to the window's timer. A tick may take a sample, which sets new targets in motion_, and
 * then updates the bars, the fade, the timer interval and the exit button. What belongs to one
 * opening sits in open_; motion_ outlives it, so a reopened panel eases on from the last values.
 * show() and close() only post their work to the host.
 */
#include "velqora/ui/tray_panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/platform/filesystem.hpp"

namespace velqora::tray_panel {

namespace {

using platform::PanelAlign;
using platform::PanelElement;
using platform::PanelElementKind;
using platform::PanelFont;
using platform::Rgb;

auto tray_log() { return logging::get("velqora.tray"); }

constexpr double EASING_S = 0.22;
// SNAP is smaller than AT_REST, so a value can count as at rest while still up to 0.1 off its
// target; that is about a third of a pixel on the 320-pixel track, and the slower ticks finish it.
constexpr double SNAP = 0.05;
constexpr double AT_REST = 0.1;
constexpr double FADE_PER_S = 1.1;

double reading(const Json& value) {
    // A boolean is not a reading, however JSON libraries may read it.
    if (value.is_boolean() || !value.is_number()) throw RefusalError(std::string(INVALID_READING));
    const double v = value.get<double>();
    // The check must come before the clamp: std::clamp returns NaN unchanged, and it would then
    // stay in the eased values. Finite readings out of range are accepted, so 104.2 becomes 100.
    if (!std::isfinite(v)) throw RefusalError(std::string(INVALID_READING));
    return std::clamp(v, 0.0, 100.0);
}

// An element of `kind` at its place in the layout table.
PanelElement placed(std::string id, PanelElementKind kind, int x, int y, int w, int h) {
    PanelElement e;
    e.id = std::move(id);
    e.kind = kind;
    e.x = x;
    e.y = y;
    e.width = w;
    e.height = h;
    return e;
}

PanelElement label(std::string id, int x, int y, int w, int h, std::string text, PanelFont font,
                   std::optional<Rgb> colour = std::nullopt) {
    PanelElement e = placed(std::move(id), PanelElementKind::label, x, y, w, h);
    e.text = std::move(text);
    e.font = std::move(font);
    // Without a colour the element's foreground stays unset.
    e.foreground = colour;
    return e;
}

PanelElement bar(std::string id, PanelElementKind kind, int x, int y, int w, Rgb colour) {
    PanelElement e = placed(std::move(id), kind, x, y, w, 4);
    e.background = colour;
    e.radius = 2;
    return e;
}

PanelElement button(std::string id, int x, int y, int w, int h, std::string text, std::string icon, Rgb back,
                    std::optional<Rgb> hover) {
    PanelElement e = placed(std::move(id), PanelElementKind::button, x, y, w, h);
    // Copied before the next line moves the text away; swapping the two would leave the accessible
    // name without its text.
    e.accessible_name = text;
    e.text = std::move(text);
    e.image = std::move(icon);
    e.font = PanelFont{"Segoe UI", 9, true};
    e.background = back;
    e.hover = hover;
    e.radius = 9;
    return e;
}

}  // namespace

// ---- MeterMotion ----

void MeterMotion::measure(const Json& cpu, const Json& memory) {
    // Both readings are checked before either target is written, so a bad memory value cannot
    // leave a new processor target beside an old memory one.
    const double c = reading(cpu);
    const double m = reading(memory);
    targets_ = {c, m};
}

// Goes through Json so that plain numbers meet the same checks, including the refusal of NaN and
// infinity.
void MeterMotion::measure(double cpu, double memory) { measure(Json(cpu), Json(memory)); }

std::array<double, 2> MeterMotion::advance(double elapsed_s, bool reduced) {
    // A clock step backwards or a non-finite time counts as no time, and a long pause counts as
    // one second, which covers about 99% of the way.
    double t = std::isfinite(elapsed_s) ? std::clamp(elapsed_s, 0.0, 1.0) : 0.0;
    // The exponential makes the motion independent of the tick rate: two ticks of 33 ms move as
    // far as one of 66 ms. One 33 ms tick covers 1 - e^(-0.15), about 14%, so a bar going from 0
    // to 50 first reaches about 7.
    const double factor = reduced ? 1.0 : 1.0 - std::exp(-t / EASING_S);
    for (std::size_t i = 0; i < values_.size(); ++i) {
        values_[i] += (targets_[i] - values_[i]) * factor;
        if (std::fabs(targets_[i] - values_[i]) < SNAP) values_[i] = targets_[i];
    }
    return values_;
}

bool MeterMotion::moving() const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
        if (std::fabs(targets_[i] - values_[i]) > AT_REST) return true;
    }
    return false;
}

// ---- the portable rules ----

platform::Point placement(platform::Point cursor, const platform::Rect& area) {
    // The outer max wins, so in an area smaller than the panel the top-left corner stays visible.
    // With the cursor at (1900, 1060) and an area of 0,0 to 1920,1040, x is min(1532, 1552) = 1532
    // and y is min(734, 714) = 714.
    return {std::max(area.left, std::min(cursor.x - PANEL_WIDTH, area.right - PANEL_WIDTH)),
            std::max(area.top, std::min(cursor.y - PANEL_HEIGHT, area.bottom - PANEL_HEIGHT))};
}

int next_interval(bool reduced, bool moving, bool fading) {
    // Reduced motion comes first: with no easing or fade to draw, the fast interval would gain
    // nothing.
    if (reduced) return REDUCED_MS;
    return moving || fading ? MOVING_MS : REST_MS;
}

std::string memory_caption(std::uint64_t used, std::uint64_t total) {
    constexpr double GIB = 1073741824.0;
    char out[96];
    // Even the largest 64-bit amounts give 13 characters each here, so the text fits the buffer.
    std::snprintf(out, sizeof out, "%.1f de %.1f GB em uso", static_cast<double>(used) / GIB,
                  static_cast<double>(total) / GIB);
    return out;
}

std::string reading_text(double percent) {
    return std::to_string(static_cast<long long>(std::llround(percent))) + "%";
}

// 37.5 gives 120 pixels; one pixel stands for 0.3125 points. The input is expected in 0..100, as
// MeterMotion keeps it, since nothing is clamped here.
int fill_width(double percent) { return static_cast<int>(std::lround(TRACK_WIDTH * percent / 100.0)); }

// Positions are fixed pixels within PANEL_WIDTH by PANEL_HEIGHT. The left margin is 24 and the
// tracks, readings and lower buttons end at 344, which is 24 + TRACK_WIDTH, so a change to one
// width has to be carried through the others by hand. tick() and pressed() find elements by id.
platform::PanelSpec layout(const std::string& assets_dir, platform::Point origin, bool reduced) {
    const auto asset = [&](const char* name) { return platform::path::join(assets_dir, name); };
    const PanelFont heading{"Segoe UI", 8, true};
    const PanelFont figure{"Segoe UI", 15, true};
    const Rgb heading_colour{167, 162, 177};

    platform::PanelSpec spec;
    spec.title = "Velqora";
    spec.origin = origin;
    spec.width = PANEL_WIDTH;
    spec.height = PANEL_HEIGHT;
    spec.background = {13, 15, 21};
    spec.foreground = {234, 232, 238};
    spec.radius = 15;
    spec.opacity = reduced ? 1.0 : START_OPACITY;

    PanelElement logo = placed("logo", PanelElementKind::image, 24, 21, 38, 38);
    logo.image = asset("logo.png");
    auto& e = spec.elements;
    e.push_back(std::move(logo));
    e.push_back(label("name", 76, 18, 220, 23, "Velqora", {"Segoe UI", 10, false}));
    e.push_back(label("caption", 76, 43, 220, 18, "ATIVO EM SEGUNDO PLANO", heading, Rgb{112, 192, 153}));
    e.push_back(label("cpu_heading", 24, 94, 190, 22, "CPU", heading, heading_colour));
    e.push_back(label(CPU_READING, 246, 86, 98, 32, std::string(NO_READING), figure));
    // Applies to the label just added, so it must directly follow that push_back.
    e.back().align = PanelAlign::middle_right;
    e.push_back(bar("cpu_track", PanelElementKind::track, 24, 124, TRACK_WIDTH, {35, 35, 39}));
    // The fill shares its track's position and starts at width 0, which is what Open::widths
    // assumes; with another start, tick() could skip a write that is needed.
    e.push_back(bar(CPU_FILL, PanelElementKind::fill, 24, 124, 0, {82, 212, 151}));
    e.push_back(label("memory_heading", 24, 156, 190, 22, "MEMÓRIA RAM", heading, heading_colour));
    e.push_back(label(MEMORY_READING, 246, 148, 98, 32, std::string(NO_READING), figure));
    e.back().align = PanelAlign::middle_right;
    e.push_back(bar("memory_track", PanelElementKind::track, 24, 186, TRACK_WIDTH, {35, 35, 39}));
    e.push_back(bar(MEMORY_FILL, PanelElementKind::fill, 24, 186, 0, {113, 166, 243}));
    e.push_back(label(MEMORY_CAPTION, 24, 207, 320, 20, std::string(WAITING), {"Segoe UI", 8, false},
                      Rgb{143, 140, 153}));
    e.push_back(button(OPEN_BUTTON, 24, 260, 202, 42, "Abrir Velqora", asset("icons/tray_open.png"), {34, 78, 158},
                       Rgb{47, 99, 194}));
    e.push_back(button(EXIT_BUTTON, 236, 260, 108, 42, "Sair", asset("icons/tray_exit.png"), {34, 27, 37},
                       Rgb{53, 35, 47}));
    PanelElement dismiss = button(DISMISS_BUTTON, 326, 12, 28, 26, "×", {}, {12, 12, 14}, std::nullopt);
    // button() took the "×" as the accessible name; a spoken name replaces it.
    dismiss.accessible_name = "Ocultar painel";
    dismiss.foreground = Rgb{150, 147, 158};
    dismiss.font = PanelFont{"Segoe UI", 11, false};
    dismiss.radius = 7;
    dismiss.front = true;
    e.push_back(std::move(dismiss));
    return spec;
}

// ---- the sampler ----

void MetricsSampler::start() { (void)cpu_.read(); }

Sample MetricsSampler::sample() {
    // Both figures are read before either is checked, so the processor interval moves on even when
    // the memory figure fails.
    const auto cpu = cpu_.read();
    const auto memory = metrics_.memory();
    if (!cpu) throw std::runtime_error("tempos do processador indisponíveis");
    if (!memory || memory->total == 0) throw std::runtime_error("memória indisponível");
    Sample s;
    s.cpu = *cpu;
    s.memory = memory->percent;
    s.total = memory->total;
    // The amounts are unsigned: subtracting an available figure above the total would wrap to a
    // huge number, so it gives 0 instead.
    s.used = memory->total > memory->available ? memory->total - memory->available : 0;
    return s;
}

// ---- the panel ----

struct TrayPanel::Open {
    std::unique_ptr<platform::PanelWindow> window;
    bool reduced = false;
    double opened_at = 0.0;
    double last_tick = 0.0;
    // Empty until the first tick, which makes that tick sample at once.
    std::optional<double> last_sample;
    // The interval last chosen; it is handed to the window only while timer_running is set, or
    // when open_now() starts the timer.
    int interval = MOVING_MS;
    bool timer_running = false;
    bool fading = true;
    double opacity = START_OPACITY;
    // The widths last sent to the window, compared to avoid needless writes.
    std::array<int, 2> widths{0, 0};
    // Empty means never sent, so the first tick always writes the button's state.
    std::optional<bool> exit_enabled;
    bool closed = false;
};

TrayPanel::TrayPanel(platform::PanelHost& host, platform::Clock& clock, PanelOwner& owner, std::string assets_dir,
                     std::unique_ptr<Sampler> sampler)
    : host_(host),
      clock_(clock),
      owner_(owner),
      assets_dir_(std::move(assets_dir)),
      sampler_(std::move(sampler)),
      self_(std::make_shared<TrayPanel*>(this)) {}

TrayPanel::~TrayPanel() {
    *self_ = nullptr;
    if (open_ && open_->window) {
        try {
            open_->window->close();
        } catch (const std::exception&) {
            // Going away in any case.
        }
    }
}

void TrayPanel::show() {
    std::weak_ptr<TrayPanel*> weak = self_;
    if (!host_.post([weak]() {
            // The action holds only a weak reference, so a queued opening neither keeps the panel
            // alive nor touches one that is gone.
            if (auto self = weak.lock(); self && *self) (*self)->open_now();
        })) {
        throw platform::TrayError("postagem ao painel recusada");
    }
}

void TrayPanel::close() {
    std::weak_ptr<TrayPanel*> weak = self_;
    try {
        (void)host_.post([weak]() {
            if (auto self = weak.lock(); self && *self) (*self)->close_now();
        });
    } catch (const std::exception&) {
        // Closing is best effort: the panel closes itself when it loses focus.
    }
}

bool TrayPanel::is_open() const { return open_ && !open_->closed && open_->window && open_->window->is_open(); }

void TrayPanel::close_now() {
    if (open_ && open_->window && open_->window->is_open()) open_->window->close();
}

void TrayPanel::open_now() {
    // A second request brings the existing window forward and keeps its position, timer and state.
    if (is_open()) {
        try {
            open_->window->activate();
        } catch (const std::exception& e) {
            tray_log()->error("Painel da bandeja indisponível: {}", e.what());
        }
        return;
    }
    // A panel that closed is freed here, outside its own callbacks.
    open_.reset();
    // Kept in a local until the window exists, so a failure before that leaves open_ empty and
    // is_open() false.
    auto open = std::make_unique<Open>();
    try {
        // Read once per opening: a change of the setting shows the next time the panel opens.
        open->reduced = owner_.reduce_motion();
        open->interval = open->reduced ? REDUCED_MS : MOVING_MS;
        open->opacity = open->reduced ? 1.0 : START_OPACITY;
        open->fading = !open->reduced;
        // Sets the starting point for processor use, which the first tick's sample is measured
        // against.
        sampler_->start();
        const auto cursor = host_.cursor();
        if (!cursor) throw platform::TrayError("posição do cursor indisponível");
        const auto area = host_.work_area(*cursor);
        if (!area) throw platform::TrayError("área de trabalho do monitor indisponível");
        const platform::PanelSpec spec = layout(assets_dir_, placement(*cursor, *area), open->reduced);

        // Moving the unique_ptr into open_ later transfers ownership but not the object's address,
        // so this pointer stays valid for the callbacks as long as the Open exists.
        Open* state = open.get();
        platform::PanelEvents events;
        events.tick = [this]() { tick(); };
        events.pressed = [this](const std::string& id) { pressed(id); };
        events.deactivated = [state]() {
            if (state->window && state->window->is_open()) state->window->close();
        };
        events.closed = [state]() {
            state->closed = true;
            state->timer_running = false;
        };
        open->window = host_.open(spec, std::move(events));
        // Taken after the window is created, so slow creation does not use up the fade.
        open->opened_at = clock_.monotonic();
        open->last_tick = open->opened_at;
        // Must come before the window is shown: tick() and pressed() reach the state through open_
        // and would ignore events until it is set.
        open_ = std::move(open);
        open_->window->show_and_activate();
        // Showing can already have closed the window, for example through a loss of focus.
        if (open_->window->is_open()) {
            // Fills in readings before the timer starts. It may also change the interval, which is
            // only stored while timer_running is false and is then used for set_timer below.
            tick();
            if (open_ && open_->window->is_open() && !open_->closed) {
                open_->window->set_timer(open_->interval);
                open_->timer_running = true;
            }
        }
    } catch (const std::exception& e) {
        tray_log()->error("Painel da bandeja indisponível: {}", e.what());
        // The failure may come before or after the move into open_, so the half-open state is
        // taken from whichever holds it.
        auto& half = open_ ? open_ : open;
        if (half && half->window) {
            try {
                half->window->close();
            } catch (const std::exception&) {
                // Already gone.
            }
        }
    }
}

void TrayPanel::tick() {
    if (!is_open()) return;
    Open& s = *open_;
    platform::PanelWindow& w = *s.window;
    try {
        const double now = clock_.monotonic();
        // 1. At most one sample every half second, whatever the tick rate.
        if (!s.last_sample || now - *s.last_sample >= SAMPLE_EVERY_S) {
            // Stamped before the attempt, so failing samples are also retried only every half
            // second rather than at each tick.
            s.last_sample = now;
            std::optional<Sample> sample;
            try {
                Sample got = sampler_->sample();
                motion_.measure(got.cpu, got.memory);
                // Set only after measure() accepted the readings; a refused value is shown as a
                // failed sample.
                sample = std::move(got);
            } catch (const std::exception& e) {
                tray_log()->debug("Amostra do painel falhou: {}", e.what());
            }
            if (sample) {
                // The text shows the target at once while the bar eases toward it.
                w.set_text(CPU_READING, reading_text(motion_.targets()[0]));
                w.set_text(MEMORY_READING, reading_text(motion_.targets()[1]));
                w.set_text(MEMORY_CAPTION, memory_caption(sample->used, sample->total));
            } else {
                // The targets are left alone, so the bars keep their last goal while the text
                // shows no reading.
                w.set_text(CPU_READING, std::string(NO_READING));
                w.set_text(MEMORY_READING, std::string(NO_READING));
                w.set_text(MEMORY_CAPTION, std::string(SAMPLE_FAILED));
            }
        }
        // 2. The meters, written only when a width changes.
        const auto values = motion_.advance(now - s.last_tick, s.reduced);
        s.last_tick = now;
        const char* fills[2] = {CPU_FILL, MEMORY_FILL};
        for (std::size_t i = 0; i < 2; ++i) {
            const int width = fill_width(values[i]);
            if (width != s.widths[i]) {
                w.set_width(fills[i], width);
                s.widths[i] = width;
            }
        }
        // 3. The fade-in.
        if (s.fading) {
            // Computed from the opening time rather than added up per tick, so late ticks do not
            // stretch the fade: 0.84 reaches 1 after 0.16 / 1.1, about 0.15 seconds.
            s.opacity = std::min(1.0, START_OPACITY + (now - s.opened_at) * FADE_PER_S);
            w.set_opacity(s.opacity);
            if (s.opacity >= 1.0) s.fading = false;
        }
        // 4. The next interval, changed only when it differs.
        const int interval = next_interval(s.reduced, motion_.moving(), s.fading);
        if (interval != s.interval) {
            s.interval = interval;
            if (s.timer_running) w.set_timer(interval);
        }
        // 5. "Sair" only while no change runs.
        const bool free = owner_.action_free();
        if (!s.exit_enabled || *s.exit_enabled != free) {
            w.set_enabled(EXIT_BUTTON, free);
            s.exit_enabled = free;
        }
    } catch (const std::exception& e) {
        tray_log()->error("Atualização do painel interrompida: {}", e.what());
        // Cleared first, so a later tick cannot set the timer again. The panel stays on screen
        // with its last contents.
        s.timer_running = false;
        try {
            if (w.is_open()) w.set_timer(0);
        } catch (const std::exception&) {
            // The timer is gone with the window.
        }
    }
}

void TrayPanel::pressed(const std::string& id) {
    if (!is_open()) return;
    try {
        if (id == OPEN_BUTTON) {
            // The panel closes before the owner is called; if closing throws, the owner's action
            // does not run.
            open_->window->close();
            owner_.show_window();
        } else if (id == EXIT_BUTTON) {
            // Asked again because the button's look is only as fresh as the last tick, up to half
            // a second old with reduced motion.
            if (!owner_.action_free()) return;
            open_->window->close();
            owner_.request_exit();
        } else if (id == DISMISS_BUTTON) {
            open_->window->close();
        }
    } catch (const std::exception& e) {
        tray_log()->error("Botão do painel falhou: {}", e.what());
    }
}

}  // namespace velqora::tray_panel
