/*
 * Supplies time, random bytes and environment variables to the simulated machine. The clock takes
 * both of its times from the host or both from stored values, as one flag decides; a mutex guards
 * flag and values together, so no reader sees half a change. Variable lookups try the machine's
 * state first, then the process's own environment.
 */
#include "velqora/platform/sim/basics.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

double SimClock::monotonic() {
    std::lock_guard lock(mutex_);
    if (manual_) return monotonic_;
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::chrono::system_clock::time_point SimClock::utc_now() {
    std::lock_guard lock(mutex_);
    return manual_ ? utc_ : std::chrono::system_clock::now();
}

void SimClock::set_manual(double monotonic_seconds, std::chrono::system_clock::time_point utc) {
    std::lock_guard lock(mutex_);
    manual_ = true;
    monotonic_ = monotonic_seconds;
    utc_ = utc;
}

bool SimClock::manual() {
    std::lock_guard lock(mutex_);
    return manual_;
}

void SimClock::advance(double seconds) {
    std::lock_guard lock(mutex_);
    if (!manual_) {
        // Advancing a running clock first stops it where it is.
        manual_ = true;
        monotonic_ = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        utc_ = std::chrono::system_clock::now();
    }
    monotonic_ += seconds;
    // The cast drops any fraction below one system clock tick. On a stopped clock at 10.0,
    // advance(1.5) gives 11.5 and moves UTC by the same 1.5 seconds.
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
}

std::vector<std::uint8_t> SystemRandom::bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    std::size_t done = 0;
    while (done < count) {
        // One call may return fewer bytes than asked: if 300 are wanted and 256 arrive, the next
        // call asks for 44 at offset 256.
        const ssize_t n = ::getrandom(out.data() + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        done += static_cast<std::size_t>(n);
    }
    return out;
}

std::optional<std::string> SimEnvironment::get(const std::string& name) const {
    const auto simulated = store_.with_state([&](Json& state, bool&) -> std::optional<std::string> {
        const auto env = state.find("environment");
        if (env == state.end() || !env->is_object()) return std::nullopt;
        for (auto it = env->begin(); it != env->end(); ++it) {
            // A value that is not a string is passed over, so the host's variable can still
            // answer.
            if (iequals(it.key(), name) && it.value().is_string()) return it.value().get<std::string>();
        }
        return std::nullopt;
    });
    // Tests presence, not content: an empty string in the image still hides the host's variable.
    if (simulated) return simulated;
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

}  // namespace velqora::platform::sim
