/*
 * Answers the two restore point scripts from the machine's "system_restore" state, giving each one
 * the exit code and console text its caller would read. Both read points through list_points,
 * whose empty optional stands for a raising listing, and both judge age with of_last_day. The
 * create path checks the description first, lists twice, adds a point inside update_state, then
 * lists again to see whether a new one appeared. Creation times are stored as text, so wmi_date
 * and parse_wmi_date have to stay inverses of each other.
 */
#include "velqora/platform/sim/restore_points.hpp"

#include <algorithm>
#include <cstdio>
#include <regex>

#include "velqora/platform/sim/inventory_sim.hpp"

namespace velqora::platform::sim {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr const char* SECTION = "system_restore";
constexpr const char* LIST_FAULT = "restore_points:list";
constexpr const char* CHECKPOINT_FAULT = "restore_points:checkpoint";
constexpr std::int64_t DAY_SECONDS = 86400;

// Sets started along with the code, so even a nonzero result reads as a process that ran and
// exited by itself.
SpawnResult finished(int code, const std::string& out = {}, const std::string& err = {}) {
    SpawnResult r;
    r.started = true;
    r.exit_code = code;
    r.out = out;
    r.err = err;
    return r;
}

// A point as listed: sequence is 0 when the state holds no usable number, and created is empty
// when the stored date doesn't parse.
struct Point {
    std::uint64_t sequence = 0;
    std::string description;
    std::optional<TimePoint> created;
};

// What Get-ComputerRestorePoint lists, or nothing when it raises.
std::optional<std::vector<Point>> list_points(SimContext& context) {
    // Elevation is tested before the fault, so an unelevated call leaves a pending "fail_read" for
    // a later listing.
    if (!context.machine.processes().is_elevated()) return std::nullopt;
    if (context.machine.consume_fault("fail_read", LIST_FAULT)) return std::nullopt;
    return peek_state(context.machine, [](const Json& state) {
        std::vector<Point> out;
        const Json& protection = section(state, SECTION);
        const auto points = protection.find("points");
        // No stored points is a successful, empty listing, which callers must keep apart from
        // nullopt.
        if (points == protection.end() || !points->is_array()) return out;
        for (const auto& p : *points) {
            if (!p.is_object()) continue;
            Point point;
            point.sequence = whole_member(p, "sequence").value_or(0);
            point.description = p.value("description", "");
            point.created = parse_wmi_date(p.value("creation_time", ""));
            out.push_back(std::move(point));
        }
        return out;
    });
}

// The window is half open: an age of 0 or 86399 seconds counts, 86400 doesn't. A point dated after
// now has a negative age and is left out, as is one without a readable date.
bool of_last_day(TimePoint now, const Point& p) {
    if (!p.created) return false;
    const auto age = now - *p.created;
    return age >= std::chrono::seconds(0) && age < std::chrono::seconds(DAY_SECONDS);
}

const char* const LIST_DENIED = "Get-ComputerRestorePoint : Access denied \r\n";

// restore_point.recent
SpawnResult recent(SimContext& context, const ScriptRequest&) {
    const auto points = list_points(context);
    if (!points) return finished(1, {}, LIST_DENIED);
    const TimePoint now = context.machine.clock().utc_now();
    std::optional<TimePoint> newest;
    for (const auto& p : *points) {
        // of_last_day has already established that created holds a value, so it can be
        // dereferenced here.
        if (of_last_day(now, p) && (!newest || *p.created > *newest)) newest = p.created;
    }
    if (!newest) return finished(0);
    // Rounds down to whole seconds, so a creation time ending in .9 reports the second it lies in.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(newest->time_since_epoch()).count();
    return finished(0, Json{{"created", seconds}}.dump() + "\r\n");
}

// restore_point.create
SpawnResult create(SimContext& context, const ScriptRequest& request) {
    static const std::regex FORM("^Velqora-[0-9a-f]{32}$");
    const std::string description =
        request.data.is_object() && request.data.contains("description") && request.data["description"].is_string()
            ? request.data["description"].get<std::string>()
            : std::string();
    if (!std::regex_match(description, FORM)) return finished(20);
    // One reading of the clock serves the age checks and the new point's creation time, so they
    // can't disagree about the moment.
    const TimePoint now = context.machine.clock().utc_now();
    const auto before = list_points(context);
    if (!before) return finished(22);
    // Leaving here consumes no checkpoint fault; it stays pending for a call that gets as far as
    // creating.
    for (const auto& p : *before) {
        if (of_last_day(now, p)) return finished(23);
    }
    // The sequence numbers are listed again, as the script does.
    const auto known = list_points(context);
    if (!known) return finished(22);
    // A fault aimed at "skipped" is taken only as that; one without an op makes the cmdlet raise.
    const auto fault = context.machine.consume_fault("fail_write", CHECKPOINT_FAULT, "skipped");
    const bool skipped = fault && fault->op == "skipped";
    if (fault && !skipped) return finished(20);
    bool enabled = true;
    // The lambda returns true only when it appended a point. It passes the disabled case out
    // through enabled, because that has to end in exit 20 rather than the 21 of a silent
    // non-creation.
    context.machine.update_state([&](Json& state) {
        Json& protection = state[SECTION];
        if (!protection.is_object()) protection = Json::object();
        // Only a literal false turns protection off; a missing member or another value leaves it
        // on.
        enabled = !protection.contains("enabled") || protection["enabled"] != false;
        if (!enabled || skipped) return false;
        Json& points = protection["points"];
        if (!points.is_array()) points = Json::array();
        std::uint64_t sequence = 0;
        bool recent_point = false;
        for (const auto& p : points) {
            if (!p.is_object()) continue;
            // The new number is one above the highest listed: 3 and 7 give 8, and an empty list
            // gives 1. Points with unreadable dates still count here, which keeps their numbers
            // from being reused.
            sequence = std::max(sequence, whole_member(p, "sequence").value_or(0));
            const auto created = parse_wmi_date(p.value("creation_time", ""));
            recent_point = recent_point || (created && of_last_day(now, Point{0, "", created}));
        }
        // Windows' own spacing: no second point within 24 hours, and no error either.
        if (recent_point) return false;
        const Json offset = protection.value("utc_offset_minutes", Json(0));
        points.push_back(Json{{"sequence", sequence + 1},
                              {"description", description},
                              {"type", "MODIFY_SETTINGS"},
                              {"creation_time", wmi_date(now, offset.is_number_integer() ? offset.get<int>() : 0)}});
        return true;
    });
    if (!enabled) return finished(20, {}, "Checkpoint-Computer : The service cannot be started. \r\n");
    // The outcome is read from a fresh listing, not from the update's result. That listing can
    // raise too, giving 22 even when the point has been stored.
    const auto after = list_points(context);
    if (!after) return finished(22);
    for (const auto& p : *after) {
        if (p.description != description) continue;
        bool seen = false;
        // A matching description isn't enough, since an older point may carry it. If known held 4
        // and 5, a match numbered 5 is passed over and one numbered 6 gives exit 0.
        for (const auto& k : *known) seen = seen || k.sequence == p.sequence;
        if (!seen) return finished(0);
    }
    return finished(21, "WARNING: A new system restore point cannot be created because one has already been created "
                        "within the past 1440 minutes.\r\n");
}

}  // namespace

// Shifts to local time before splitting off the day, so the date follows the offset across
// midnight. For example, 12:34:56.5 UTC on 10 May 2024 with offset -180 becomes
// "20240510093456.500000-180". For the text to read back, the year must fit four digits and the
// offset three.
std::string wmi_date(TimePoint when, int offset_minutes) {
    const auto local = when + std::chrono::minutes(offset_minutes);
    // floor, unlike a plain cast, also rounds down before 1970, which keeps the time of day from
    // being negative.
    const auto day = std::chrono::floor<std::chrono::days>(local);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss<std::chrono::microseconds> time{
        std::chrono::floor<std::chrono::microseconds>(local - day)};
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02d.%06lld%c%03d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<long long>(time.subseconds().count()),
                  offset_minutes < 0 ? '-' : '+', offset_minutes < 0 ? -offset_minutes : offset_minutes);
    return text;
}

// Checks the shape by regex, then the ranges, because eight digits can still name a day such as 30
// February. The offset is subtracted to get back to UTC: 09:34:56.5 with "-180" gives 12:34:56.5.
std::optional<TimePoint> parse_wmi_date(const std::string& text) {
    static const std::regex FORM(R"(^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})\.(\d{6})([+-])(\d{3})$)");
    std::smatch m;
    if (!std::regex_match(text, m, FORM)) return std::nullopt;
    // The groups hold at most six digits, so stoi can neither fail nor overflow.
    const auto number = [&](int i) { return std::stoi(m[i].str()); };
    const std::chrono::year_month_day ymd{std::chrono::year(number(1)),
                                          std::chrono::month(static_cast<unsigned>(number(2))),
                                          std::chrono::day(static_cast<unsigned>(number(3)))};
    if (!ymd.ok() || number(4) > 23 || number(5) > 59 || number(6) > 59) return std::nullopt;
    const int offset = (m[8].str() == "-" ? -1 : 1) * number(9);
    return TimePoint(std::chrono::sys_days(ymd)) + std::chrono::hours(number(4)) + std::chrono::minutes(number(5)) +
           std::chrono::seconds(number(6)) + std::chrono::microseconds(number(7)) - std::chrono::minutes(offset);
}

void register_restore_point_scripts(ScriptTable& table) {
    table.add("restore_point.recent", recent);
    table.add("restore_point.create", create);
}

}  // namespace velqora::platform::sim
