/*
 * Keeps simulated programs in the state's "processes" table for as long as their SimulatedChild
 * lives. The constructor adds a row through list_simulated_program, and end(), called directly or
 * by the destructor, removes it; both work inside the store's with_running and set dirty when they
 * change the table. listed_process finds a row by pid through a per-thread index, while image_user
 * and account_sid derive account details from the same state. Throughout, pid 0 means that there
 * is no usable id.
 */
#include "velqora/platform/sim/sim_children.hpp"

#include <unistd.h>

#include <set>
#include <unordered_map>

#include "velqora/base/logging.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

constexpr std::uint32_t FIRST_TOOL_PID = SIMULATED_PID_BASE + 9000;
// Stops short of the 32-bit maximum, so adding 4 to any id handed out can't wrap around to a small
// number.
constexpr std::uint32_t LAST_TOOL_PID = 0xFFFFFFF0u;

// Anything but an integer from 0 to 4294967295 becomes 0; 4294967296 does too, rather than being
// cut down to its low bits.
std::uint32_t whole_or_zero(const Json& j) {
    if (!j.is_number_integer() || (!j.is_number_unsigned() && j.get<std::int64_t>() < 0)) return 0;
    const auto v = j.get<std::uint64_t>();
    return v > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(v);
}

std::uint32_t listed_pid(const Json& entry) {
    if (!entry.is_object()) return 0;
    const auto it = entry.find("pid");
    return it == entry.end() ? 0 : whole_or_zero(*it);
}

}  // namespace

// Returns a pointer into the state itself, so it holds only until the table changes. The index is
// a hint: each hit is checked against the row and each miss is confirmed by a scan. Pid 0 is
// refused at the start because malformed rows are indexed under it.
const Json* listed_process(const Json& state, std::uint32_t pid) {
    const auto table = state.find("processes");
    if (table == state.end() || !table->is_array() || pid == 0) return nullptr;
    struct Index {
        const Json* table = nullptr;
        std::size_t size = 0;
        std::unordered_map<std::uint32_t, std::size_t> at;
    };
    // One index per thread, so lookups need no lock around the cache.
    thread_local Index index;
    const auto rebuild = [&]() {
        index.table = &*table;
        index.size = table->size();
        index.at.clear();
        // emplace keeps the first position when a pid is listed twice, in line with the scan
        // below, which also stops at the first.
        for (std::size_t i = 0; i < table->size(); ++i) index.at.emplace(listed_pid((*table)[i]), i);
    };
    // Address and size are a cheap test that misses a row replaced in place. Equal size does
    // guarantee that the stored positions are within the table, so the check that follows can
    // index it.
    if (index.table != &*table || index.size != table->size()) rebuild();
    auto it = index.at.find(pid);
    if (it != index.at.end() && listed_pid((*table)[it->second]) != pid) {
        // The table changed in place since: index it again.
        rebuild();
        it = index.at.find(pid);
    }
    if (it != index.at.end()) return &(*table)[it->second];
    // Not in the index: the table may have changed in place since; only a scan can say.
    for (std::size_t i = 0; i < table->size(); ++i) {
        if (listed_pid((*table)[i]) == pid) {
            // Refreshes the index so that the next lookup of this pid needs no scan.
            rebuild();
            return &(*table)[i];
        }
    }
    return nullptr;
}

// Gives "domain\name", or the bare name when no domain is set, and an empty string without a user
// object.
std::string image_user(const Json& state) {
    const auto user = state.find("user");
    if (user == state.end() || !user->is_object()) return {};
    const std::string name = user->value("name", "");
    const std::string domain = user->value("domain", "");
    return domain.empty() ? name : domain + "\\" + name;
}

// Tries the state's user first, then the "accounts" map of name to SID, both without regard to
// case. An empty result means no SID was found.
std::string account_sid(const Json& state, const std::string& account) {
    const auto text = [](const Json& object, const char* name) {
        const auto it = object.find(name);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto user = state.find("user");
    if (user != state.end() && user->is_object()) {
        // A match ends the search even when the user has no SID, so "accounts" isn't consulted for
        // that name.
        if (iequals(account, text(*user, "domain") + "\\" + text(*user, "name"))) return text(*user, "sid");
    }
    const auto accounts = state.find("accounts");
    if (accounts != state.end() && accounts->is_object()) {
        for (const auto& [name, sid] : accounts->items()) {
            if (iequals(name, account) && sid.is_string()) return sid.get<std::string>();
        }
    }
    return {};
}

// Adds a row for a program and returns its pid, replacing a "processes" member that isn't an
// array.
std::uint32_t list_simulated_program(Json& state, const std::string& image_path, const std::string& command_line,
                                     std::uint64_t creation_time, bool elevated) {
    if (!state["processes"].is_array()) state["processes"] = Json::array();
    std::set<std::uint32_t> taken;
    for (const auto& entry : state["processes"]) taken.insert(listed_pid(entry));
    // The real process id becomes the parent of each row, and is itself never given to a simulated
    // program.
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::uint32_t next = FIRST_TOOL_PID;
    // The counter lives in the state, so an id just freed isn't handed straight to the next
    // program.
    if (auto it = state.find("next_tool_pid"); it != state.end() && whole_or_zero(*it) != 0) {
        next = whole_or_zero(*it);
    }
    // Windows hands out ids in steps of four; an id the table already shows is skipped, and past
    // the last one the count starts over.
    while (next > LAST_TOOL_PID || taken.count(next) || next == self) {
        next = next > LAST_TOOL_PID ? FIRST_TOOL_PID : next + 4;
    }
    // This may store a value past LAST_TOOL_PID; the loop above brings it back to the start on the
    // next call.
    state["next_tool_pid"] = next + 4;
    Json entry = Json::object();
    entry["pid"] = next;
    entry["parent_pid"] = self;
    entry["name"] = path::file_name(image_path);
    entry["image_path"] = image_path;
    entry["user"] = image_user(state);
    entry["arguments"] = command_line;
    entry["creation_time"] = creation_time;
    entry["session_id"] = 1;
    entry["priority"] = "normal";
    if (elevated) entry["elevated"] = true;
    entry["simulated_program"] = true;
    // Looked up only now: a member added to the state above may have moved the others.
    state["processes"].push_back(std::move(entry));
    return next;
}

SimulatedChild::SimulatedChild(Store& store, const std::vector<std::string>& argv, std::uint64_t creation_time)
    : store_(store), creation_time_(creation_time) {
    const std::string image_path = argv.empty() ? std::string() : argv.front();
    pid_ = store_.with_running([&](Json& state, bool& dirty) {
        dirty = true;
        return list_simulated_program(state, image_path, windows_command_line(argv), creation_time_);
    });
}

// An exception leaving a destructor would terminate the program, so a failed removal is logged
// instead.
SimulatedChild::~SimulatedChild() {
    try {
        end();
    } catch (const std::exception& e) {
        logging::get("velqora.sim")->error("simulated program {} left the process table dirty: {}", pid_, e.what());
    }
}

void SimulatedChild::end() {
    if (ended_) return;
    // Set before the store is touched, so if the removal throws, a later end() or the destructor
    // doesn't try again.
    ended_ = true;
    store_.with_running([&](Json& state, bool& dirty) {
        Json& table = state["processes"];
        if (!table.is_array()) return;
        for (std::size_t i = 0; i < table.size(); ++i) {
            const Json& entry = table[i];
            // Only our own entry: a terminate() may have removed it, and the id may be listed anew.
            if (listed_pid(entry) == pid_ && entry.value("creation_time", Json()) == Json(creation_time_) &&
                entry.value("simulated_program", false)) {
                // Erasing shifts the later rows and invalidates entry, so the loop has to be left
                // at once.
                table.erase(i);
                dirty = true;
                return;
            }
        }
    });
}

}  // namespace velqora::platform::sim
