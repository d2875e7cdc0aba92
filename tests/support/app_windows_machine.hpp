#pragma once
// A gaming desktop on a clock the test moves, with the user's apps and their windows put on it:
// what the reviews that list apps and ask them to close run against.
#include <chrono>
#include <cstdint>
#include <string>

#include "runner_machine.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/sim_top_windows.hpp"

namespace velqora::testing {

// The machine's id of a process the image lists under Windows id `id`.
constexpr std::uint32_t machine_pid(std::uint32_t id) { return platform::sim::SIMULATED_PID_BASE + id; }

inline constexpr std::uint32_t EXPLORER = machine_pid(7432);
inline constexpr std::uint32_t OBS = machine_pid(15220);
inline constexpr std::uint32_t CHROME = machine_pid(17020);
inline constexpr std::uint64_t CHROME_WINDOW = 462098;
inline constexpr std::uint64_t CHROME_MINIMISED_WINDOW = 462354;
inline constexpr const char* LUCAS = "DESKTOP-7Q4M2KJ\\Lucas";

class AppWindowsMachine : public RunnerMachine {
protected:
    void SetUp() override {
        RunnerMachine::SetUp();
        machine().set_manual_clock(1000.0, std::chrono::system_clock::now());
    }

    // Now on the machine's clock as a FILETIME: later than every process of the image.
    std::uint64_t now_filetime() {
        const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
            machine().clock().utc_now().time_since_epoch());
        return static_cast<std::uint64_t>(since_epoch.count() / 100) + 116444736000000000ull;
    }

    // Starts `image_path` as process `pid` (a machine id) of `user`, started by `parent` (now,
    // unless a creation time is given), with one window when `window` is given.
    void start_app(std::uint32_t pid, const std::string& image_path, std::uint64_t window = 0,
                   const std::string& title = {}, std::uint32_t parent = EXPLORER, std::uint64_t creation_time = 0,
                   const std::string& user = LUCAS, std::uint64_t working_set = 100u << 20) {
        Json p = listed(pid, image_path, "\"" + image_path + "\"", creation_time ? creation_time : now_filetime(), user);
        p["parent_pid"] = parent;
        p["working_set_bytes"] = working_set;
        machine().put_process(p);
        if (window != 0) put_window(window, pid, title);
    }

    void put_window(std::uint64_t handle, std::uint32_t pid, const std::string& title, bool visible = true,
                    const std::string& on_close = "exit") {
        machine().update_state([&](Json& s) {
            s[platform::sim::TOP_WINDOWS_SECTION].push_back(
                Json{{"handle", handle}, {"pid", pid}, {"title", title}, {"visible", visible}, {"on_close", on_close}});
            return true;
        });
    }

    // The same program started again under the same id: a new creation time.
    void restart(std::uint32_t pid) {
        machine().update_state([&](Json& s) {
            for (auto& p : s["processes"]) {
                if (p.value("pid", 0u) == pid) p["creation_time"] = p.value("creation_time", std::uint64_t{0}) + 10000000;
            }
            return true;
        });
    }

    // The close requests posted so far, as {"handle", "pid"}.
    Json close_requests() { return machine().read_state().value(platform::sim::WINDOW_CLOSE_REQUESTS, Json::array()); }
};

}  // namespace velqora::testing
