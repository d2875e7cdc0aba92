#include "velqora/base/text.hpp"
#include "velqora/services/game_session/live_safety.hpp"

#include <algorithm>
#include <set>

#include "velqora/services/diagnostics/diagnosis.hpp"

namespace velqora::services::live_safety {

Json CaptureState::to_json() const { return Json{{"running", running}, {"confirmed", confirmed}}; }

ProcessSource system_processes(platform::Metrics& metrics) {
    return [&metrics](const std::function<bool(const ScannedProcess&)>& visit) {
        auto listed = metrics.processes(MAX_SCANNED_PROCESSES + 1);
        for (auto& entry : listed.entries) {
            if (!visit(ScannedProcess{platform::ProcessRead::ok, std::move(entry.name)})) return;
        }
    };
}

CaptureState capture_state(const ProcessSource& source) {
    CaptureState state;
    if (!source) return state;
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
                    if (LIVE_PROCESSES.contains(folded)) found.insert(std::move(folded));
                    break;
                }
                case platform::ProcessRead::gone:
                case platform::ProcessRead::zombie:
                    break;
                case platform::ProcessRead::access_denied:
                    state.confirmed = false;
                    break;
            }
            return true;
        });
    } catch (...) {
        state.confirmed = false;
    }
    state.running.assign(found.begin(), found.end());
    return state;
}

Json protect_rows(const Json& rows, bool live) {
    if (!live || !rows.is_array()) return rows;
    Json out = Json::array();
    for (const auto& row : rows) {
        const auto id = row.is_object() ? row.find("id") : row.end();
        const auto status = row.is_object() ? row.find("status") : row.end();
        const bool blocked = id != row.end() && id->is_string() &&
                             LIVE_BLOCKED.contains(id->get_ref<const std::string&>()) && status != row.end() &&
                             *status == "ready";
        if (!blocked) {
            out.push_back(row);
            continue;
        }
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
