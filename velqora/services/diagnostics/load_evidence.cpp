/*
 * Reads the process list and whole-system counters SAMPLES times, then turns the differences
 * between the first and last sample into rates and percentages. analyze first settles what stays
 * fixed for the run (own account, own process tree, core count, wanted clients and game), then
 * fills one Sample per round, and only then computes. A process gets a row only if the same id and
 * creation time is in every sample. Metric reads go through attempt or a local catch, so a failed
 * one leaves a null or a gap while the rest goes on. No result is kept between calls.
 */
#include "velqora/services/diagnostics/load_evidence.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"

namespace velqora::services::load_evidence {

namespace {

using Key = std::pair<std::uint32_t, std::uint64_t>;  // process id and creation time

// FILETIME counts steps of 100 ns since 1601; this is the count reached at the start of 1970.
constexpr std::uint64_t UNIX_EPOCH_AS_FILETIME = 116444736000000000ull;

struct ProcessReading {
    std::string name;
    std::uint64_t rss = 0;
    double cpu_seconds = 0.0;
    // Filled only for background clients in the detailed form; otherwise empty, which makes the
    // row's I/O rate null.
    std::optional<std::uint64_t> io_bytes;
};

struct Sample {
    std::map<Key, ProcessReading> processes;
    // The map sorts by key, so the walk order is kept apart; it later decides between rows of
    // equal memory.
    std::vector<Key> order;  // as the walk met them
    std::optional<platform::CpuTimes> cpu;
    std::optional<std::uint64_t> disk;
    std::optional<platform::MemoryStatus> memory;
    std::optional<platform::NetworkCounters> network;
    double at = 0.0;
};

// A reading that fails is no reading.
template <class F>
auto attempt(F&& read) -> std::optional<std::decay_t<decltype(*read())>> {
    // The callable must return something that `*` can open, so callers wrap plain values in
    // std::optional. An exception not derived from std::exception still passes through.
    try {
        return read();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

double round_to(double value, double scale) { return std::round(value * scale) / scale; }

// Seconds since 1970 of a creation time (FILETIME), as the rows give it.
double created_of(std::uint64_t filetime) {
    // Tested before the unsigned subtraction, which would wrap for an earlier time. For example,
    // 116444736010000000 is 10000000 steps past the epoch and gives 1.0.
    if (filetime <= UNIX_EPOCH_AS_FILETIME) return 0.0;
    return static_cast<double>(filetime - UNIX_EPOCH_AS_FILETIME) / 1e7;
}

// (last - first) / elapsed when both are known, not decreasing and time went by.
Json rate(std::optional<std::uint64_t> first, std::optional<std::uint64_t> last, double elapsed) {
    // `!(elapsed > 0)` also turns away a NaN, and a counter that went back gives null instead of a
    // wrapped difference. From 1000000 to 3000000 bytes in 2 s, the rate is 1000000 per second.
    if (!first || !last || !(elapsed > 0) || *last < *first) return Json();
    return static_cast<double>(*last - *first) / elapsed;
}

bool pressure(const std::optional<platform::MemoryStatus>& m) {
    // Both limits must be crossed: 90 percent in use with 1.6 GiB still available is no pressure.
    // A missing reading counts as no pressure.
    return m && m->percent >= PRESSURE_PERCENT && m->available < PRESSURE_AVAILABLE_BYTES;
}

// The program's own process and every process below it; only the own one when the listing fails.
std::set<std::uint32_t> own_tree(platform::Metrics& metrics, std::uint32_t own) {
    std::set<std::uint32_t> tree = {own};
    try {
        const auto listing = metrics.processes(MAX_TREE_WALK);
        std::multimap<std::uint32_t, std::uint32_t> children;
        for (const auto& e : listing.entries) {
            if (e.pid != e.parent_pid) children.emplace(e.parent_pid, e.pid);
        }
        std::vector<std::uint32_t> next = {own};
        // Depth-first walk down from the own id. An id is queued only when insert finds it new, so
        // a loop among parent ids still ends.
        while (!next.empty() && tree.size() < MAX_TREE_WALK) {
            const std::uint32_t parent = next.back();
            next.pop_back();
            const auto [from, to] = children.equal_range(parent);
            for (auto it = from; it != to; ++it) {
                if (tree.insert(it->second).second) next.push_back(it->second);
            }
        }
    } catch (const std::exception&) {
        return {own};
    }
    return tree;
}

struct Target {
    std::uint32_t pid = 0;
    double created = 0.0;
};

std::optional<Target> target_of(const Json& target) {
    if (!target.is_object()) return std::nullopt;
    const auto pid = target.find("pid");
    const auto created = target.find("created");
    if (pid == target.end() || !jsonutil::is_whole(*pid) || created == target.end() || !created->is_number()) {
        return std::nullopt;
    }
    // The number's storage decides the test: a negative one read as unsigned would become huge, so
    // signed storage is checked for its sign first. A pid of -1 therefore means no target.
    if (pid->is_number_unsigned() ? pid->get<std::uint64_t>() > 0xFFFFFFFFu : pid->get<std::int64_t>() < 0) {
        return std::nullopt;
    }
    return Target{static_cast<std::uint32_t>(pid->get<std::uint64_t>()), created->get<double>()};
}

}  // namespace

Pause sleeping_pause() {
    return [](double seconds) {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
}

Json commitment(platform::Metrics& metrics) {
    const auto info = attempt([&] { return metrics.performance_info(); });
    // The limit is the divisor of the percentage, and a zero page size would turn every byte
    // figure into 0. With 4096-byte pages, 3000000 committed of 6000000 gives 12288000000 bytes
    // used and 50 percent.
    if (!info || info->page_size == 0 || info->commit_limit == 0) return Json();
    const std::uint64_t page = info->page_size;
    return Json{{"used", info->commit_total * page},
                {"limit", info->commit_limit * page},
                {"peak", info->commit_peak * page},
                {"percent", 100.0 * static_cast<double>(info->commit_total) / static_cast<double>(info->commit_limit)}};
}

LoadEvidence::LoadEvidence(platform::Metrics& metrics, platform::Clock& clock, Pause pause,
                           std::vector<std::string> clients)
    : metrics_(metrics), clock_(clock), pause_(std::move(pause)), clients_(std::move(clients)) {}

Json LoadEvidence::analyze(const Cancel& cancel, bool details, const Json& target_json) const {
    // Folded once here so that each process costs one set lookup. It stays empty outside the
    // detailed form, where no process is then treated as a client.
    std::set<std::string> clients;
    if (details) {
        for (const auto& c : clients_) clients.insert(text::fold_case(c));
    }
    const auto target = details ? target_of(target_json) : std::nullopt;
    const bool has_target = target.has_value();
    const Target wanted = target.value_or(Target{});
    const std::uint32_t own = attempt([&] { return std::optional<std::uint32_t>(metrics_.own_pid()); }).value_or(0);
    const std::string own_user_as_read =
        attempt([&] { return std::optional<std::string>(metrics_.process_user(own)); }).value_or("");
    // Accounts compare as Windows compares them, without case.
    const std::string own_user = text::fold_case(own_user_as_read);
    const std::set<std::uint32_t> excluded = own_tree(metrics_, own);
    // At least 1, because each process's processor share is divided by it.
    const std::uint32_t cores =
        std::max<std::uint32_t>(1, attempt([&] { return metrics_.logical_cores(); }).value_or(1));
    const double budget = details ? DETAILED_WALK_SECONDS : WALK_SECONDS;

    std::vector<Sample> samples;
    for (int n = 0; n < SAMPLES; ++n) {
        // No pause before the first sample, so three samples cost two pauses.
        if (n > 0 && pause_) pause_(SAMPLE_INTERVAL_S);
        // Asked right before each sample, so a cancellation during a pause is seen at once.
        if (cancel && cancel()) throw AdjustmentError(CANCELLED);
        Sample s;
        const double start = clock_.monotonic();
        const auto listing = attempt([&] { return std::optional(metrics_.processes(MAX_PROCESSES)); });
        // An empty list with static lifetime lets the loop below bind to a reference in both
        // cases, without copying the listing.
        static const std::vector<platform::ProcessEntry> NONE;
        std::size_t walked = 0;
        for (const auto& entry : listing ? listing->entries : NONE) {
            // The time budget applies to each sample's walk separately. Processes not reached are
            // absent from that sample and so get no row at the end.
            if (walked++ >= MAX_PROCESSES || clock_.monotonic() - start > budget) break;
            const bool client = !clients.empty() && clients.count(text::fold_case(entry.name)) > 0;
            // In the detailed form this drops unrelated processes by name and id before the
            // account and counter queries are spent on them.
            if (details && !client && !(has_target && entry.pid == wanted.pid)) continue;
            if (excluded.count(entry.pid)) continue;
            const auto user = attempt([&] { return std::optional<std::string>(metrics_.process_user(entry.pid)); });
            // The exact comparison comes first and spares the folding in the usual case. If either
            // account is unknown the process is skipped, so an unreadable own account leaves the
            // process lists empty.
            if (own_user.empty() || !user || (*user != own_user_as_read && text::fold_case(*user) != own_user)) continue;
            const auto counters = attempt([&] { return std::optional(metrics_.process_counters(entry.pid)); });
            if (!counters || counters->status != platform::ProcessRead::ok) continue;
            // The game is its id and its creation time: a reused id is another process.
            if (details && !client && created_of(counters->creation_time) != wanted.created) continue;
            const Key key{entry.pid, counters->creation_time};
            // A key listed twice in one walk keeps its first place in the order and its latest
            // reading.
            if (!s.processes.count(key)) s.order.push_back(key);
            s.processes[key] = {entry.name, counters->rss, counters->cpu_seconds,
                                details && client ? counters->io_bytes : std::nullopt};
        }
        s.cpu = attempt([&] { return metrics_.cpu_times(); });
        if (const auto d = attempt([&] { return metrics_.disk_counters(); })) s.disk = d->read_bytes + d->write_bytes;
        s.memory = attempt([&] { return metrics_.memory(); });
        if (details) s.network = attempt([&] { return metrics_.network_counters(); });
        // Stamped at the end of each sample, right after the system counters, so that elapsed
        // spans about the same stretch as their differences.
        s.at = clock_.monotonic();
        samples.push_back(std::move(s));
    }

    const Sample& first = samples.front();
    const Sample& last = samples.back();
    const double elapsed = last.at - first.at;

    Json cpu_percent;
    if (first.cpu && last.cpu) {
        const double total = last.cpu->total - first.cpu->total;
        // Waiting for I/O counts as idle. If total grew by 8.0 and idle plus iowait by 6.0, the
        // use is 25 percent.
        const double idle = (last.cpu->idle + last.cpu->iowait) - (first.cpu->idle + first.cpu->iowait);
        if (total > 0 && std::isfinite(total) && std::isfinite(idle)) cpu_percent = 100.0 * (1.0 - idle / total);
    }

    // Rows as plain values first: only the few that are shown become JSON.
    struct Row {
        Key key;
        // Points into the last sample's map, so `samples` must stay alive and unchanged while rows
        // are in use.
        const std::string* name;
        std::uint64_t rss_mean;
        std::optional<double> cpu;
        Json io;
    };
    std::vector<Row> rows;
    for (const Key& key : first.order) {
        // The fixed index 1 here and the division by 3.0 below rely on SAMPLES being 3; they have
        // to change together.
        const auto b = samples[1].processes.find(key);
        const auto c = last.processes.find(key);
        if (b == samples[1].processes.end() || c == last.processes.end()) continue;
        const ProcessReading& a = first.processes.at(key);
        // Summed as doubles, so large sizes cannot wrap an integer. Readings of 100, 101 and 103
        // give 101.
        const auto mean = static_cast<std::uint64_t>(std::nearbyint(
            (static_cast<double>(a.rss) + static_cast<double>(b->second.rss) + static_cast<double>(c->second.rss)) / 3.0));
        std::optional<double> cpu;
        // A share of the whole machine, not of one core: 1.0 processor second in 1.0 s on 8 cores
        // is 12.5 percent. A total that went back counts as 0.
        if (elapsed > 0) cpu = std::max(0.0, 100.0 * (c->second.cpu_seconds - a.cpu_seconds) / elapsed / cores);
        rows.push_back({key, &c->second.name, mean, cpu, rate(a.io_bytes, c->second.io_bytes, elapsed)});
    }
    // Largest memory first; stability keeps equal rows in the order of the first walk.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.rss_mean > y.rss_mean; });
    const auto row_json = [](const Row& r) {
        return Json{{"pid", r.key.first},
                    {"created", created_of(r.key.second)},
                    {"io_bytes_second", r.io},
                    {"name", *r.name},
                    {"rss_mean", r.rss_mean},
                    {"cpu_percent", r.cpu ? Json(*r.cpu) : Json()}};
    };

    Json frequency;
    if (const auto f = attempt([&] { return metrics_.cpu_frequency(); });
        f && std::isfinite(f->current_mhz) && f->current_mhz > 0) {
        // An unusable maximum becomes null on its own, while an unusable current value above drops
        // the whole entry.
        const bool max_known = f->max_mhz && std::isfinite(*f->max_mhz) && *f->max_mhz > 0;
        frequency = Json{{"current_mhz", f->current_mhz}, {"max_mhz", max_known ? Json(*f->max_mhz) : Json()}};
    }

    Json temperatures = Json::array();
    if (const auto readings = attempt([&] { return std::optional(metrics_.temperatures()); })) {
        std::map<std::string, std::size_t> per_source;
        for (const auto& r : *readings) {
            if (temperatures.size() >= MAX_TEMPERATURES) break;
            // The cap per source keeps one source from filling the list: if the first has 10
            // readings, 4 are taken and 4 places remain for the others.
            if (!std::isfinite(r.celsius) || per_source[r.source] >= MAX_TEMPERATURES_PER_SOURCE) continue;
            ++per_source[r.source];
            temperatures.push_back(Json{{"source", r.source}, {"celsius", r.celsius}});
        }
    }

    Json processes = Json::array();
    for (std::size_t i = 0; i < rows.size() && i < TOP_PROCESSES; ++i) processes.push_back(row_json(rows[i]));

    Json out = Json::object();
    if (details) {
        Json download, upload;
        if (first.network && last.network) {
            download = rate(first.network->received_bytes, last.network->received_bytes, elapsed);
            upload = rate(first.network->sent_bytes, last.network->sent_bytes, elapsed);
        }
        out["network"] = Json{{"download_bytes_second", download}, {"upload_bytes_second", upload}};
        Json game;
        if (has_target) {
            for (const auto& r : rows) {
                // A game whose name is also among the clients skipped the creation-time test
                // during the walk, so id and time are both compared here.
                if (r.key.first == wanted.pid && created_of(r.key.second) == wanted.created) {
                    game = row_json(r);
                    break;
                }
            }
        }
        out["game_process"] = std::move(game);
        Json background = Json::array();
        for (const auto& r : rows) {
            // Rows are already sorted by memory, so the cap keeps the largest clients.
            if (background.size() >= MAX_CLIENTS) break;
            if (clients.count(text::fold_case(*r.name))) background.push_back(row_json(r));
        }
        out["background_clients"] = std::move(background);
    }
    out["samples"] = SAMPLES;
    out["seconds"] = round_to(elapsed, 100.0);
    out["cpu_percent"] = std::move(cpu_percent);
    out["ram_percent"] = last.memory ? Json(last.memory->percent) : Json();
    // Pressure must hold in every sample; one short peak, or one failed memory reading, gives
    // false.
    out["ram_pressure"] = std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return pressure(s.memory); });
    out["disk_bytes_second"] = rate(first.disk, last.disk, elapsed);
    out["commitment"] = commitment(metrics_);
    out["frequency"] = std::move(frequency);
    out["temperatures"] = std::move(temperatures);
    out["processes"] = std::move(processes);
    out["message"] = MESSAGE;
    return out;
}

}  // namespace velqora::services::load_evidence
