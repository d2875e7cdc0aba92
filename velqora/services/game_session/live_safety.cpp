/*
 * Detects capture programs from process listings and turns off the analysis rows that must not be
 * applied while one is live. capture_state scans a process source for known names and says whether
 * the scan was conclusive; is_capture_process instead walks from one process up through its
 * parents, using a reader such as system_lineage builds. protect_rows takes the resulting decision
 * as a plain flag. Where a lookup fails, the doubt is passed on as unconfirmed or as a match, not
 * as absence.
 */
#include "velqora/base/text.hpp"
#include "velqora/services/game_session/live_safety.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "velqora/services/diagnostics/diagnosis.hpp"

namespace velqora::services::live_safety {

Json CaptureState::to_json() const { return Json{{"running", running}, {"confirmed", confirmed}}; }

ProcessSource system_processes(platform::Metrics& metrics) {
    return [&metrics](const std::function<bool(const ScannedProcess&)>& visit) {
        // One entry beyond the limit is requested so that capture_state can notice an overlong
        // list. With exactly MAX_SCANNED_PROCESSES entries the extra visit does not happen and the
        // scan stays confirmed.
        auto listed = metrics.processes(MAX_SCANNED_PROCESSES + 1);
        for (auto& entry : listed.entries) {
            if (!visit(ScannedProcess{platform::ProcessRead::ok, std::move(entry.name)})) return;
        }
    };
}

CaptureState capture_state(const ProcessSource& source) {
    CaptureState state;
    if (!source) return state;
    // Starts as confirmed and can only be lowered from here; no later process raises it again.
    state.confirmed = true;
    std::set<std::string> found;
    std::size_t count = 0;
    try {
        source([&](const ScannedProcess& process) {
            if (count == MAX_SCANNED_PROCESSES) {
                state.confirmed = false;
                return false;
            }
            ++count;
            switch (process.status) {
                case platform::ProcessRead::ok: {
                    // Windows compares these ASCII names without regard to case.
                    std::string folded = text::fold_ascii(process.name);
                    // The set keeps one copy of a name, so two processes of the same program
                    // appear once, and running comes out sorted.
                    if (LIVE_PROCESSES.contains(folded)) found.insert(std::move(folded));
                    break;
                }
                case platform::ProcessRead::gone:
                case platform::ProcessRead::zombie:
                    break;
                case platform::ProcessRead::access_denied:
                    // The unreadable process might be a capture program, so the answer is no
                    // longer conclusive, but the scan goes on to find others.
                    state.confirmed = false;
                    break;
            }
            return true;
        });
    } catch (...) {
        // Names found before the failure are kept; the result is merely marked as incomplete.
        state.confirmed = false;
    }
    state.running.assign(found.begin(), found.end());
    return state;
}

namespace {

// Enough for every process of a desktop; a machine with more cannot show the rest.
constexpr std::size_t LINEAGE_LISTING = 4096;

struct Listed {
    std::string name;
    std::uint32_t parent = 0;
};

struct LineageSnapshot {
    bool complete = false;
    std::map<std::uint32_t, Listed> processes;
};

}  // namespace

LineageReader system_lineage(platform::Platform& platform) {
    // The listing is taken once, here, and shared by all copies of the returned reader, so later
    // lookups see the same moment. The reader also holds a reference to the metrics object, which
    // must outlive it.
    auto snapshot = std::make_shared<LineageSnapshot>();
    try {
        auto listed = platform.metrics().processes(LINEAGE_LISTING);
        snapshot->complete = !listed.truncated;
        for (auto& entry : listed.entries) {
            snapshot->processes[entry.pid] = Listed{std::move(entry.name), entry.parent_pid};
        }
    } catch (const platform::MetricsError&) {
        snapshot->complete = false;
    }
    platform::Metrics& metrics = platform.metrics();
    return [snapshot, &metrics](std::uint32_t pid) -> std::optional<LineageEntry> {
        const auto it = snapshot->processes.find(pid);
        if (it == snapshot->processes.end()) {
            // An id absent from a full listing is a process that was not there, but in a cut or
            // failed listing it proves nothing. The throw makes is_capture_process answer true.
            if (!snapshot->complete) throw std::runtime_error("process not in the listing");
            return std::nullopt;
        }
        LineageEntry entry{it->second.name, std::nullopt};
        const std::uint32_t parent = it->second.parent;
        if (parent == 0 || parent == pid) return entry;
        // Without both creation times a reused id cannot be told apart; the recorded parent stands.
        const auto child = metrics.process_counters(pid);
        const auto elder = metrics.process_counters(parent);
        // A parent cannot be younger than its child: with the child created at 100 and the parent
        // id's holder at 250, the id was reused and the link is dropped.
        const bool reused = child.status == platform::ProcessRead::ok && elder.status == platform::ProcessRead::ok &&
                            child.creation_time != 0 && elder.creation_time > child.creation_time;
        if (!reused) entry.parent = parent;
        return entry;
    };
}

// No reader or a failed read gives true, the cautious answer. A chain that ends or leaves the
// listing without a match gives false.
bool is_capture_process(const LineageReader& read, std::uint32_t pid) {
    if (!read) return true;
    std::optional<std::uint32_t> current = pid;
    try {
        // The first step tests pid itself. The bound also ends a loop of parents, such as two
        // processes that name each other.
        for (std::size_t step = 0; step < MAX_LINEAGE; ++step) {
            if (!current) return false;
            const auto entry = read(*current);
            if (!entry) return false;
            if (LIVE_PROCESSES.contains(text::fold_case(entry->name))) return true;
            current = entry->parent;
        }
    } catch (...) {
        return true;
    }
    return false;
}

Json protect_rows(const Json& rows, bool live) {
    if (!live || !rows.is_array()) return rows;
    Json out = Json::array();
    for (const auto& row : rows) {
        // A row that is not an object gets end() for both lookups, so it is not blocked and is
        // passed through unchanged.
        const auto id = row.is_object() ? row.find("id") : row.end();
        const auto status = row.is_object() ? row.find("status") : row.end();
        const bool blocked = id != row.end() && id->is_string() &&
                             LIVE_BLOCKED.contains(id->get_ref<const std::string&>()) && status != row.end() &&
                             *status == "ready";
        if (!blocked) {
            out.push_back(row);
            continue;
        }
        // Changes a copy, so the caller's rows stay intact. The blocked row keeps its place and
        // id, and the list keeps its length.
        Json copy = row;
        copy["status"] = "unavailable";
        copy["recommended"] = false;
        copy["optional"] = true;
        copy["message"] = PROTECTED_MESSAGE;
        copy["recommendation_reason"] = PROTECTED_REASON;
        out.push_back(std::move(copy));
    }
    return out;
}

}  // namespace velqora::services::live_safety
