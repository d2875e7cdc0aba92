#pragma once
// The bridge on a simulated machine, without a window: requests are called by name with JSON
// arguments, as the page calls them, and the window events the bridge sends are captured.
//
//   BridgeHarness h;                        // fresh machine, clock set by hand, nothing built
//   h.write_settings({{"cleanup_minutes", 30}});
//   auto& api = h.build();                  // settings store + DesktopAPI (+ captured window)
//   Json reply = h.call("frontend_event", Json::array({"script_ready"}));
//   h.advance_clock(2.0);                   // moves the machine's clock and wakes the bridge's waits
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/state/settings.hpp"
#include "velqora/bridge/web_bridge.hpp"

namespace velqora::testing {

struct WindowEvent {
    std::string name;
    Json detail;
};

// The window's event side, recording what the bridge dispatched.
class CapturedWindowEvents : public WindowEvents {
public:
    void dispatch(const std::string& name, const Json& detail) override;
    std::vector<WindowEvent> events() const;
    void clear();
    // The host fails every dispatch while set (a page that went away).
    void set_failing(bool failing);

    // The page's side of scripts: while the page is ready, a script that dispatches an event
    // (window_event::statement) records it and answers true; otherwise false. A failing page
    // answers no script at all (a time-out).
    Json evaluate(const std::string& script, double timeout_s) override;
    void set_page_ready(bool ready);
    void set_script_failing(bool failing);
    std::vector<std::string> scripts() const;
    // Counted; a "fail_write" fault of "window:destroy" on the machine keeps the window open.
    void show() override;
    void destroy() override;
    void minimise() override;
    int shown() const;
    int destroyed() const;
    int minimised() const;
    void set_machine(platform::sim::SimPlatform* machine);
    // The machine's open-file dialog (its scripted answers, sim_file_dialogs.cpp).
    std::vector<std::string> open_files(const platform::OpenFileRequest& request) override;
    // Runs inside evaluate before it answers (a second close while the first is being asked).
    void set_on_script(std::function<void()> hook);

private:
    mutable std::mutex mutex_;
    std::vector<WindowEvent> events_;
    bool failing_ = false;
    bool page_ready_ = false;
    bool script_failing_ = false;
    std::vector<std::string> scripts_;
    int shown_ = 0;
    int destroyed_ = 0;
    int minimised_ = 0;
    platform::sim::SimPlatform* machine_ = nullptr;
    std::function<void()> on_script_;
};

class BridgeHarness {
public:
    static constexpr double START_MONOTONIC = 1000.0;
    static constexpr std::int64_t START_UNIX = 1750000000;

    explicit BridgeHarness(const std::string& image = "gaming-desktop");
    ~BridgeHarness();
    BridgeHarness(const BridgeHarness&) = delete;
    BridgeHarness& operator=(const BridgeHarness&) = delete;

    platform::sim::SimPlatform& sim() { return *sim_; }
    // The data folder on the simulated drive (a Windows path) and files in it.
    const std::string& data_dir() const { return data_dir_; }
    std::string data_path(std::string_view name) const;
    std::filesystem::path host_path(std::string_view name) const;
    void write_data_file(std::string_view name, std::string_view bytes);
    std::optional<std::string> read_data_file(std::string_view name) const;
    bool data_file_exists(std::string_view name) const;
    // settings.json with `schema` 1 and these members (before build()).
    void write_settings(const Json& members);

    // Options of the next build().
    BridgeOptions& options() { return options_; }
    // Builds the settings store and the bridge; `with_window` attaches the captured window events
    // (the crash watcher's bridge has none).
    DesktopAPI& build(bool with_window = true);
    // The built bridge (built with a window on first use).
    DesktopAPI& api();
    bool built() const { return api_ != nullptr; }
    // Destroys the bridge and its settings store; build() makes new ones.
    void destroy();
    SettingsStore& settings();

    // A request as the page sends it.
    Json call(std::string_view name, const Json& args = Json::array());
    Json call_json(std::string_view name, std::string_view args_json);

    CapturedWindowEvents& window() { return *window_; }
    std::vector<WindowEvent> events() const { return window_->events(); }
    void clear_events() { window_->clear(); }

    // Moves the machine's clock (monotonic and UTC together) and wakes the bridge's waits.
    void advance_clock(double seconds);
    double monotonic();
    double unix_now();

    // Polls `condition` until it holds or `real_seconds` passed; for progress of another thread.
    static bool eventually(const std::function<bool()>& condition, double real_seconds = 20.0);

private:
    std::filesystem::path root_;
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::string data_dir_;
    BridgeOptions options_;
    std::unique_ptr<SettingsStore> settings_;
    std::shared_ptr<CapturedWindowEvents> window_ = std::make_shared<CapturedWindowEvents>();
    std::unique_ptr<DesktopAPI> api_;
};

// A reply's data; the test fails (and goes on) where the reply is not a success, "ok" exactly
// true.
Json data_of(const Json& reply);
// A refusal's sentence; the test fails (and goes on) where "ok" is not exactly false.
std::string error_of(const Json& reply);

}  // namespace velqora::testing
