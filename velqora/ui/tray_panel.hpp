#pragma once
// The tray panel: a small native window beside the cursor with the program's name, live CPU and
// memory use on eased bar meters, and the buttons "Abrir Velqora" and "Sair". It measures only
// while open, animates only while a meter moves or it fades in, and slows its timer at rest.
// Everything here is portable; the panel host (platform/tray.hpp) only draws what it is told.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/clock.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/tray.hpp"

namespace velqora::tray_panel {

inline constexpr int PANEL_WIDTH = 368;
inline constexpr int PANEL_HEIGHT = 326;
inline constexpr int TRACK_WIDTH = 320;
inline constexpr std::string_view INVALID_READING = "Leitura de uso inválida.";
inline constexpr std::string_view NO_READING = "—";
inline constexpr std::string_view SAMPLE_FAILED = "Leitura indisponível nesta amostra";
inline constexpr std::string_view WAITING = "Aguardando leitura";

// Element ids of the layout.
inline constexpr const char* CPU_READING = "cpu_reading";
inline constexpr const char* CPU_FILL = "cpu_fill";
inline constexpr const char* MEMORY_READING = "memory_reading";
inline constexpr const char* MEMORY_FILL = "memory_fill";
inline constexpr const char* MEMORY_CAPTION = "memory_caption";
inline constexpr const char* OPEN_BUTTON = "open";
inline constexpr const char* EXIT_BUTTON = "exit";
inline constexpr const char* DISMISS_BUTTON = "dismiss";

// Intervals of the panel's timer.
inline constexpr int MOVING_MS = 33;
inline constexpr int REST_MS = 250;
inline constexpr int REDUCED_MS = 500;
inline constexpr double SAMPLE_EVERY_S = 0.5;
inline constexpr double START_OPACITY = 0.84;

// The eased values of the two meters (0: CPU, 1: memory), in percent.
class MeterMotion {
public:
    // Each reading must be a finite whole or fractional number (a boolean is not one), else
    // RefusalError INVALID_READING and nothing changes; each is clamped to 0..100.
    void measure(const Json& cpu, const Json& memory);
    void measure(double cpu, double memory);
    // Moves the values toward the targets by 1 - e^(-t / 0.22) of the way, t the elapsed seconds
    // clamped to 0..1 (all the way with reduced motion); a value within 0.05 of its target snaps.
    std::array<double, 2> advance(double elapsed_s = 0.04, bool reduced = false);

    const std::array<double, 2>& values() const { return values_; }
    const std::array<double, 2>& targets() const { return targets_; }
    // A value is more than 0.1 away from its target.
    bool moving() const;

private:
    std::array<double, 2> values_{0.0, 0.0};
    std::array<double, 2> targets_{0.0, 0.0};
};

// The panel's top-left corner: its bottom-right corner at the cursor, clamped into `area`.
platform::Point placement(platform::Point cursor, const platform::Rect& area);
// The timer's next interval.
int next_interval(bool reduced, bool moving, bool fading);
// "7.9 de 15.9 GB em uso": both amounts in units of 2^30 bytes, one decimal, a point.
std::string memory_caption(std::uint64_t used, std::uint64_t total);
// A target as shown: a whole number and "%".
std::string reading_text(double percent);
// A fill's width for a value in percent: 320 x value / 100, to the nearest pixel.
int fill_width(double percent);

// The panel's layout, with images from the assets folder, at `origin`.
platform::PanelSpec layout(const std::string& assets_dir, platform::Point origin, bool reduced);

// One reading of the machine while the panel is open.
struct Sample {
    Json cpu;     // percent since the previous reading
    Json memory;  // percent in use
    std::uint64_t used = 0;
    std::uint64_t total = 0;
};

class Sampler {
public:
    virtual ~Sampler() = default;
    // One processor reading that starts the utilisation interval.
    virtual void start() = 0;
    // Fails when the reading cannot be had.
    virtual Sample sample() = 0;
};

// The system's processor use since the previous reading and its memory figures.
class MetricsSampler final : public Sampler {
public:
    explicit MetricsSampler(platform::Metrics& metrics) : metrics_(metrics), cpu_(metrics) {}
    void start() override;
    Sample sample() override;

private:
    platform::Metrics& metrics_;
    platform::CpuUse cpu_;
};

// What the panel needs of the tray controller and the bridge.
class PanelOwner {
public:
    virtual ~PanelOwner() = default;
    // Reveals the window (the tray's show).
    virtual void show_window() = 0;
    // Starts the exit request (the tray's exit).
    virtual void request_exit() = 0;
    // The action lock is free (no change runs).
    virtual bool action_free() = 0;
    // The setting reduce_motion is 1.
    virtual bool reduce_motion() = 0;
};

class TrayPanel {
public:
    TrayPanel(platform::PanelHost& host, platform::Clock& clock, PanelOwner& owner, std::string assets_dir,
              std::unique_ptr<Sampler> sampler);
    ~TrayPanel();
    TrayPanel(const TrayPanel&) = delete;
    TrayPanel& operator=(const TrayPanel&) = delete;

    // Posts the opening to the panel host's UI thread and returns; fails (TrayError) when it
    // cannot be posted.
    void show();
    // Posts the closing of an open panel; quiet when it cannot be posted.
    void close();

    // ---- the UI thread's side (public for the panel host's posted actions and for tests) ----

    // Opens the panel, or activates the open one. A failure is logged and leaves no panel.
    void open_now();
    // One timer tick.
    void tick();
    bool is_open() const;
    const MeterMotion& motion() const { return motion_; }

private:
    struct Open;
    void pressed(const std::string& id);
    void close_now();

    platform::PanelHost& host_;
    platform::Clock& clock_;
    PanelOwner& owner_;
    std::string assets_dir_;
    std::unique_ptr<Sampler> sampler_;
    // Outlives the posted actions that reach it; they run only while the panel object lives.
    std::shared_ptr<TrayPanel*> self_;

    MeterMotion motion_;
    std::unique_ptr<Open> open_;
};

}  // namespace velqora::tray_panel
