/*
 * Turns what Windows reports about mains and battery into one PowerStatus and its JSON form. The
 * system power status is asked first, and its answer is final even when some fields stay unknown.
 * The battery facility is asked only when the first source throws or gives nothing, and if both
 * fail the default result goes back with all fields unknown. No state is kept between calls.
 */
#include "velqora/services/tuning/power_status.hpp"

#include <cmath>

#include "velqora/base/logging.hpp"

namespace velqora::services::power_status {

namespace {

constexpr std::uint8_t NOT_REPORTED = 255;
constexpr std::uint8_t NO_SYSTEM_BATTERY = 128;
constexpr std::uint32_t TIME_NOT_REPORTED = 0xFFFFFFFFu;

auto logger() { return logging::get("velqora.power"); }

// A failing source counts as one that gave nothing.
template <class T, class F>
std::optional<T> attempt(F&& read) {
    try {
        return read();
    } catch (...) {
        logger()->debug("Leitura da energia falhou.");
    }
    return std::nullopt;
}

// Nearest whole number, halves to even, whatever the rounding mode; nothing outside 0 to 100.
std::optional<std::int64_t> whole_percent(double value) {
    // NaN compares false against both bounds below, so it would reach the integer cast, which is
    // undefined for it.
    if (!std::isfinite(value)) return std::nullopt;
    double whole = std::floor(value);
    const double rest = value - whole;
    // 62.5 stays 62 and 63.5 becomes 64. The range is tested after rounding, so 100.4 counts as
    // 100 while 100.6 is dropped.
    if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
    if (whole < 0.0 || whole > 100.0) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

}  // namespace

Json to_json(const PowerStatus& status) {
    const auto opt = [](const auto& v) { return v ? Json(*v) : Json(); };
    return Json{{"battery_state", status.battery_state},
                {"plugged", opt(status.plugged)},
                {"percent", opt(status.percent)},
                {"seconds", opt(status.seconds)}};
}

PowerStatus power_status(platform::Power& power) {
    PowerStatus r;
    if (const auto s = attempt<platform::SystemPowerStatus>([&] { return power.system_power_status(); })) {
        // 255 also has the 128 bit set, so this test must come first, or an unreported battery
        // would be taken for an absent one.
        if (s->battery_flag == NOT_REPORTED) {
            r.battery_state = "unknown";
        } else if (s->battery_flag & NO_SYSTEM_BATTERY) {
            r.battery_state = "absent";
        } else {
            r.battery_state = "present";
        }
        // A line status other than 0 or 1 leaves `plugged` empty, which does not count as
        // confirmed mains power.
        if (s->ac_line_status == 0) r.plugged = false;
        if (s->ac_line_status == 1) r.plugged = true;
        const bool present = r.battery_state == "present";
        if (present && s->battery_life_percent <= 100) r.percent = s->battery_life_percent;
        if (present && s->ac_line_status == 0 && s->battery_life_time != TIME_NOT_REPORTED) {
            r.seconds = s->battery_life_time;
        }
        return r;
    }
    if (const auto b = attempt<platform::BatteryReading>([&] { return power.battery(); })) {
        r.battery_state = "present";
        r.plugged = b->plugged;
        r.percent = whole_percent(b->percent);
        // A negative time is no measurement and leaves `seconds` empty.
        if (b->seconds_left >= 0) r.seconds = b->seconds_left;
        return r;
    }
    return r;
}

}  // namespace velqora::services::power_status
