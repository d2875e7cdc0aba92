#pragma once
// Clock, randomness and environment of the simulated machine.
#include <chrono>
#include <mutex>

#include "velqora/platform/clock.hpp"
#include "velqora/platform/environment.hpp"
#include "velqora/platform/random.hpp"
#include "velqora/platform/sim/store.hpp"

namespace velqora::platform::sim {

// The real clocks until a test sets it by hand; from then on it moves only when advanced.
class SimClock : public Clock {
public:
    double monotonic() override;
    std::chrono::system_clock::time_point utc_now() override;
    void set_manual(double monotonic_seconds, std::chrono::system_clock::time_point utc);
    void advance(double seconds);
    // Whether it was set by hand (then it moves only when advanced).
    bool manual();

private:
    std::mutex mutex_;
    bool manual_ = false;
    double monotonic_ = 0;
    std::chrono::system_clock::time_point utc_{};
};

// The kernel's CSPRNG (getrandom).
class SystemRandom : public Random {
public:
    std::vector<std::uint8_t> bytes(std::size_t count) override;
};

// The image's Windows variables (names compared without regard to case) over the host's.
class SimEnvironment : public Environment {
public:
    explicit SimEnvironment(Store& store) : store_(store) {}
    std::optional<std::string> get(const std::string& name) const override;

private:
    Store& store_;
};

}  // namespace velqora::platform::sim
