/*
 * Checks, stores and fires the faults armed in the "faults" array of a JSON state. add_fault
 * validates an entry before appending it; take_fault and the checkpoint functions built on it
 * later search the array in order, match on kind and target, and use up one firing by lowering
 * "count" or erasing the entry. These changes exist only in the Json passed in, so a caller
 * sharing the state between processes has to write it back. Values are checked when a fault is
 * added, not when it is taken, and hold_at and start_processes_at rely on that. run_update works
 * on host files instead of the state.
 */
#include "velqora/platform/sim/faults.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "velqora/base/text.hpp"
#include "velqora/platform/sim/reg_notation.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

const std::vector<std::string> KINDS = {"fail_write",   "fail_read", "time_out",         "hold",    "change_after_read",
                                       "ignore_write", "crash_at",  "start_process_at", "hold_at", "update_at"};
const std::vector<std::string> FILE_OPS = {"", "create", "write", "sync", "replace", "remove"};
const std::vector<std::string> REGISTRY_OPS = {"", "set", "remove", "create_key", "remove_key"};
// An empty error counts as access_denied in both fault_fs_error and fault_reg_status.
const std::vector<std::string> ERRORS = {"", "access_denied", "sharing_violation", "no_space", "other", "error"};

bool one_of(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// "powercfg:..." and the like: faults that simulated tools take by name. A drive letter is no
// scheme, so "C:\\x" without "file:" stays an error.
bool tool_target(const std::string& target) {
    const auto colon = target.find(':');
    // The colon must stand at index 2 or later: "powercfg:x" has it at 8 and passes, "C:\\x" has
    // it at 1 and does not.
    if (colon == std::string::npos || colon < 2) return false;
    return std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    });
}

}  // namespace

void validate_fault(const Fault& f) {
    if (!one_of(KINDS, f.kind)) throw InternalError("unknown fault kind: " + f.kind);
    if (f.target.empty()) throw InternalError("a fault needs a target");
    if (f.count < 1) throw InternalError("a fault fires at least once");
    if (!one_of(ERRORS, f.error)) throw InternalError("unknown fault error: " + f.error);
    const bool file = f.target.rfind("file:", 0) == 0;
    const bool registry = f.target.rfind("registry:", 0) == 0;
    if (f.kind == "fail_write" || f.kind == "fail_read" || f.kind == "change_after_read") {
        if (!file && !registry && !tool_target(f.target)) {
            throw InternalError("a " + f.kind + " target starts with \"file:\", \"registry:\" or a tool's name and a colon");
        }
        if (f.kind == "fail_write" && file && !one_of(FILE_OPS, f.op)) throw InternalError("unknown file op: " + f.op);
        if (f.kind == "fail_write" && registry && !one_of(REGISTRY_OPS, f.op)) {
            throw InternalError("unknown registry op: " + f.op);
        }
    }
    if (f.kind == "ignore_write" && !registry) throw InternalError("an ignore_write target is a registry value");
    if (f.kind == "change_after_read" && !f.value.is_null()) {
        // The converted value is dropped; the call is made so that an exception from the
        // conversion reaches whoever arms the fault, not the later read.
        if (registry) reg_value_from_json(f.value, f.target);
        if (file && !f.value.is_string()) throw InternalError("a file changes to a text");
    }
    if (f.kind == "hold" && !f.value.is_string()) throw InternalError("a hold fault waits for a host file's path");
    if (f.kind == "crash_at" && !f.value.is_null() && !(jsonutil::is_whole(f.value) && f.value >= 0)) {
        throw InternalError("a crash_at fault passes its checkpoint a whole number of times");
    }
    // value() with a null default makes a missing member fail the same type test as one of the
    // wrong type. The is_object test has to come first, because value() throws on anything but an
    // object.
    if (f.kind == "start_process_at" && (!f.value.is_object() || !jsonutil::is_whole(f.value.value("pid", Json())) ||
                                         !f.value.value("name", Json()).is_string())) {
        throw InternalError("a start_process_at fault starts a process entry with a \"pid\" and a \"name\"");
    }
    if (f.kind == "hold_at") {
        // A value that is not a string becomes empty and is refused together with the empty name.
        const std::string release = f.value.is_string() ? f.value.get<std::string>() : std::string();
        if (release.empty() || release == "." || release == ".." || release.find_first_of("/\\") != std::string::npos) {
            throw InternalError("a hold_at fault names its release file, a plain name in the machine folder");
        }
    }
    if (f.kind == "update_at") {
        const auto folder = [&](const char* member) {
            const Json& v = f.value.is_object() ? f.value.value(member, Json()) : Json();
            if (!v.is_string() || !path::is_windows_absolute(v.get<std::string>())) {
                throw InternalError(std::string("an update_at fault names its \"folder\" and \"new_folder\" as Windows paths"));
            }
            return velqora::text::fold_case(v.get<std::string>());
        };
        // run_update copies into `new_folder` and then removes `folder`, so one folder in both
        // roles would be deleted along with its files. The names are compared folded, so a
        // difference in case alone does not make two folders.
        if (folder("folder") == folder("new_folder")) throw InternalError("an update_at fault replaces a folder by another");
    }
    // The power source flips to "ac", "dc" or "unknown" (nothing reported).
    if (f.kind == "change_after_read" && f.target == "power:status") {
        // A null value, which change_after_read accepts for other targets, turns into an empty
        // text here and is refused.
        const std::string source = f.value.is_string() ? f.value.get<std::string>() : std::string();
        if (source != "ac" && source != "dc" && source != "unknown") {
            throw InternalError("the power source changes to \"ac\", \"dc\" or \"unknown\"");
        }
    }
}

Json fault_to_json(const Fault& f) {
    Json j = Json::object();
    j["kind"] = f.kind;
    j["target"] = f.target;
    j["op"] = f.op;
    j["value"] = f.value;
    j["error"] = f.error;
    j["count"] = f.count;
    return j;
}

// Missing members take defaults, so an entry with just a kind and a target fires once. Nothing is
// validated here.
Fault fault_from_json(const Json& j) {
    Fault f;
    f.kind = j.value("kind", "");
    f.target = j.value("target", "");
    f.op = j.value("op", "");
    f.value = j.contains("value") ? j["value"] : Json();
    f.error = j.value("error", "");
    f.count = j.value("count", 1);
    return f;
}

void add_fault(Json& state, const Fault& fault) {
    // Validation comes first, so a refused fault leaves the state untouched.
    validate_fault(fault);
    if (!state.contains("faults") || !state["faults"].is_array()) state["faults"] = Json::array();
    state["faults"].push_back(fault_to_json(fault));
}

std::vector<Fault> list_faults(const Json& state) {
    std::vector<Fault> out;
    if (!state.contains("faults") || !state["faults"].is_array()) return out;
    for (const auto& j : state["faults"]) out.push_back(fault_from_json(j));
    return out;
}

std::optional<Fault> take_fault(Json& state, const std::string& kind, const std::function<bool(const Fault&)>& matches) {
    const auto it = state.find("faults");
    if (it == state.end() || !it->is_array() || it->empty()) return std::nullopt;
    Json& list = *it;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].value("kind", "") != kind) continue;
        // The copy is taken before the count is lowered: a fault with count 3 is returned with 3
        // while 2 stays in the state.
        Fault f = fault_from_json(list[i]);
        if (!matches(f)) continue;
        if (f.count <= 1) {
            list.erase(i);
        } else {
            list[i]["count"] = f.count - 1;
        }
        return f;
    }
    return std::nullopt;
}

// "value" holds the passages to let by before the crash. With 2, the first two calls lower it to 1
// and 0 and return passed, and the third takes the fault and returns crash. With a count above one
// the value stays at 0, so the next passage crashes again.
CrashFault reach_checkpoint(Json& state, std::string_view name) {
    const auto it = state.find("faults");
    if (it == state.end() || !it->is_array()) return CrashFault::none;
    for (auto& fault : *it) {
        if (fault.value("kind", "") != "crash_at" || fault.value("target", "") != name) continue;
        // operator[] adds a null "value" where there is none; null is not a whole number, so the
        // fault is due at once.
        auto& passes = fault["value"];
        if (jsonutil::is_whole(passes) && passes > 0) {
            passes = passes.get<std::int64_t>() - 1;
            return CrashFault::passed;
        }
        // The first crash_at fault for this checkpoint decides alone. take_fault searches in the
        // same order and therefore takes this same entry.
        break;
    }
    const bool taken =
        take_fault(state, "crash_at", [&](const Fault& f) { return f.target == name; }).has_value();
    return taken ? CrashFault::crash : CrashFault::none;
}

bool start_processes_at(Json& state, std::string_view name) {
    bool changed = false;
    while (const auto fault = take_fault(state, "start_process_at", [&](const Fault& f) { return f.target == name; })) {
        // A missing table is created here as null, then turned into an array by the next line.
        Json& table = state["processes"];
        if (!table.is_array()) table = Json::array();
        bool replaced = false;
        for (auto& entry : table) {
            // An entry without a pid yields null, which never equals the whole number validated
            // for the fault, so it is left alone.
            if (entry.value("pid", Json()) == fault->value["pid"]) {
                entry = fault->value;
                replaced = true;
            }
        }
        if (!replaced) table.push_back(fault->value);
        changed = true;
        // One firing per passage: a count above one starts it again at the next one.
        break;
    }
    return changed;
}

std::optional<Json> update_at(Json& state, std::string_view name) {
    const auto fault = take_fault(state, "update_at", [&](const Fault& f) { return f.target == name; });
    if (!fault) return std::nullopt;
    return fault->value;
}

void run_update(SimPlatform& machine, const Json& update) {
    namespace fsys = std::filesystem;
    const fsys::path old_folder = machine.host_path(update.at("folder").get<std::string>());
    const fsys::path new_folder = machine.host_path(update.at("new_folder").get<std::string>());
    std::error_code ec;
    // symlink_status does not follow links, so a link at the old path counts as no directory and
    // nothing is done, just as when the folder is gone.
    if (!fsys::is_directory(fsys::symlink_status(old_folder, ec))) return;
    // The new release brings the program's own files; what others put in sub-folders beside them
    // (a player's ClientSettings) is not carried over.
    fsys::create_directories(new_folder);
    for (const auto& entry : fsys::directory_iterator(old_folder)) {
        // is_regular_file follows links, hence the separate test that leaves out links to files.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            fsys::copy_file(entry.path(), new_folder / entry.path().filename(), fsys::copy_options::overwrite_existing);
        }
    }
    // Removal waits until the copies are done: a failing copy_file throws and leaves the old
    // folder in place, and overwrite_existing lets a repeated run replace what was already copied.
    fsys::remove_all(old_folder);
    // Overwriting files that already exist need not touch the folder's own time, so it is set
    // explicitly.
    fsys::last_write_time(new_folder, fsys::file_time_type::clock::now());
}

std::optional<std::string> hold_at(Json& state, std::string_view name) {
    const auto fault = take_fault(state, "hold_at", [&](const Fault& f) { return f.target == name; });
    if (!fault) return std::nullopt;
    return fault->value.get<std::string>();
}

FsErrc fault_fs_error(const Fault& f) {
    if (f.error == "sharing_violation") return FsErrc::sharing_violation;
    if (f.error == "no_space") return FsErrc::no_space;
    if (f.error == "other" || f.error == "error") return FsErrc::other;
    return FsErrc::access_denied;
}

RegStatus fault_reg_status(const Fault& f) {
    if (f.error.empty() || f.error == "access_denied") return RegStatus::access_denied;
    // The registry side has no finer codes here: "sharing_violation" and "no_space" both end up as
    // the general error.
    return RegStatus::error;
}

}  // namespace velqora::platform::sim
