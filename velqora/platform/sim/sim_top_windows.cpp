/*
 * Simulates listing top-level windows and asking them to close, over the window list in the
 * machine's JSON state. window_of turns an entry into a TopWindow or rejects it, and each lookup
 * goes through it, so malformed entries are invisible everywhere. A close request is logged first,
 * then the entry's reaction decides whether the window goes and whether its process ends, which
 * can also write files to the host. All of this happens inside SimPlatform::update_state, whose
 * callback returns true on the paths that take a fault or record a request.
 */
#include "velqora/platform/sim/sim_top_windows.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/facilities.hpp"
#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/image.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::platform::sim {

namespace {

// Completed with "enumerate" by list and with "close" by post_close. Looking up a single window
// takes no fault.
constexpr const char* FAULT_PREFIX = "windows:";

// An absent field or one that is not a JSON boolean counts as false, so 1 or "true" does not make
// a window visible.
bool flag(const Json& entry, const char* name) {
    const auto it = entry.find(name);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// Nothing for an entry that is not a window (a test's malformed one never stands for a window).
std::optional<TopWindow> window_of(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto handle = entry.find("handle");
    const auto pid = entry.find("pid");
    // Zero is refused because a null handle never names a window. The number must be held as
    // unsigned: a handle put into the state from a signed integer is rejected even when positive.
    if (handle == entry.end() || !handle->is_number_unsigned() || handle->get<std::uint64_t>() == 0) return std::nullopt;
    if (pid == entry.end() || !pid->is_number_unsigned()) return std::nullopt;
    TopWindow w;
    w.handle = handle->get<std::uint64_t>();
    w.pid = pid->get<std::uint32_t>();
    const auto title = entry.find("title");
    // A missing or non-text title does not disqualify the window; it keeps the default title of
    // TopWindow.
    if (title != entry.end() && title->is_string()) w.title = title->get<std::string>();
    w.visible = flag(entry, "visible");
    w.minimised = flag(entry, "minimised");
    return w;
}

// Malformed entries do not count, so they cannot keep a process running after its last real window
// has closed.
bool has_window_of(const Json& list, std::uint32_t pid) {
    for (const auto& entry : list) {
        const auto w = window_of(entry);
        if (w && w->pid == pid) return true;
    }
    return false;
}

// The files a program saves as it closes normally (its "writes_on_close", in the notation of an
// image's "files"); an end through Task Manager (terminate) saves nothing.
void save_on_close(SimPlatform& machine, const Json& process) {
    const auto writes = process.find("writes_on_close");
    if (writes == process.end() || !writes->is_object()) return;
    for (auto it = writes->begin(); it != writes->end(); ++it) {
        const std::string bytes = image_file_bytes(it.value(), "writes_on_close." + it.key());
        const std::filesystem::path host = machine.host_path(it.key());
        std::error_code ec;
        // The error code is not examined here: if the directory could not be made, opening the
        // file fails and the stream check below throws.
        std::filesystem::create_directories(host.parent_path(), ec);
        // An existing file is replaced in full, and binary mode keeps line endings as the image
        // gives them.
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw InternalError("simulated machine: cannot write " + it.key());
    }
}

// The process of `pid` ends as a program does after its last window closed: it saves what it
// saves on closing, then its entry goes.
void end_process(SimPlatform& machine, Json& state, std::uint32_t pid) {
    Json& table = state["processes"];
    if (!table.is_array()) return;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto id = table[i].find("pid");
        if (id != table[i].end() && id->is_number_unsigned() && id->get<std::uint64_t>() == pid) {
            // Saving must come before the erase, because the file list is part of the process
            // entry. If saving throws, the entry is still in the table.
            save_on_close(machine, table[i]);
            table.erase(i);
            return;
        }
    }
}

class SimTopWindows final : public TopWindows {
public:
    explicit SimTopWindows(SimPlatform& machine) : machine_(machine) {}

    bool available() override { return true; }

    std::vector<TopWindow> list() override {
        std::vector<TopWindow> out;
        bool failed = false;
        machine_.update_state([&](Json& state) {
            const std::string target = std::string(FAULT_PREFIX) + "enumerate";
            if (take_fault(state, "fail_read", [&](const Fault& f) { return f.target == target; })) {
                failed = true;
                return true;
            }
            const auto list = state.find(TOP_WINDOWS_SECTION);
            if (list == state.end() || !list->is_array()) return false;
            for (const auto& entry : *list) {
                if (auto w = window_of(entry)) out.push_back(std::move(*w));
            }
            return false;
        });
        // Thrown only after update_state has returned, so the callback can first report the taken
        // fault as a change. An absent list is no failure and gives an empty result.
        if (failed) throw TopWindowsError("EnumWindows failed");
        return out;
    }

    // Looks the handle up anew on each call and gives nothing once the window has gone, so a
    // caller can use it to see whether a close request took effect.
    std::optional<TopWindow> window(std::uint64_t handle) override {
        std::optional<TopWindow> found;
        machine_.update_state([&](Json& state) {
            const auto list = state.find(TOP_WINDOWS_SECTION);
            if (list == state.end() || !list->is_array()) return false;
            for (const auto& entry : *list) {
                auto w = window_of(entry);
                if (w && w->handle == handle) {
                    found = std::move(w);
                    break;
                }
            }
            return false;
        });
        return found;
    }

    // True means that the request was posted, not that the window closed: a window that answers
    // "stay" also gives true. An unknown handle or a refused request gives false and logs nothing.
    bool post_close(std::uint64_t handle) override {
        bool posted = false;
        machine_.update_state([&](Json& state) {
            const std::string target = std::string(FAULT_PREFIX) + "close";
            if (take_fault(state, "fail_write", [&](const Fault& f) { return f.target == target; })) return true;
            Json& list = state[TOP_WINDOWS_SECTION];
            if (!list.is_array()) return false;
            for (std::size_t i = 0; i < list.size(); ++i) {
                const auto w = window_of(list[i]);
                if (!w || w->handle != handle) continue;
                posted = true;
                Json& requests = state[WINDOW_CLOSE_REQUESTS];
                if (!requests.is_array()) requests = Json::array();
                // The oldest request is dropped before the new one is added, so a full list of 64
                // stays at 64.
                if (requests.size() >= MAX_CLOSE_REQUESTS) requests.erase(0);
                requests.push_back(Json{{"handle", w->handle}, {"pid", w->pid}});
                const std::string reaction = list[i].value("on_close", "exit");
                if (reaction == "stay") return true;
                list.erase(i);
                // The window must already be out of the list, or it would count as its own
                // process's remaining window. If a process has two windows that react with "exit",
                // closing the first leaves it running and closing the second ends it. w is a copy,
                // so its pid is still valid after the erase.
                if (reaction == "exit" && !has_window_of(list, w->pid)) end_process(machine_, state, w->pid);
                return true;
            }
            return false;
        });
        return posted;
    }

private:
    SimPlatform& machine_;
};

}  // namespace

// The returned object refers to machine without owning it, so the machine has to live longer.
std::unique_ptr<TopWindows> new_sim_top_windows(SimPlatform& machine) {
    return std::make_unique<SimTopWindows>(machine);
}

}  // namespace velqora::platform::sim
