// The Windows choices' PowerShell helpers on the simulated machine, carried out over the image's
// services, scheduled tasks and optional features as Windows answers them.
//
// Image data (see sim/machines/README.md): `services[]` with `start_type` (boot 0, system 1, auto
// and auto_delayed 2, manual 3, disabled 4), `start_kind` ("string": the Start value is no DWORD),
// `delayed_auto_start` (the DelayedAutoStart value; auto_delayed alone means 1, other types none),
// `state` ("running", "stopped" when absent, or a transitional "start_pending", "stop_pending",
// "paused"…), `can_stop` (default true), `depends_on` and, on Spooler, `print_jobs`;
// `scheduled_tasks[]` with `path`, `enabled` and `xml` (the task's definition); and
// `optional_features.SMB1Protocol`, the feature's state text.
//
// windows_choices.query: one row {key, snapshot} or {key, error: ServiceBusy, Printing,
// transient, missing or other} per metadata of the data list, as ConvertTo-Json -Compress writes
// it (integers for start and delayed, null for a missing DelayedAutoStart, Booleans for running,
// enabled and removed; a task's hash is SHA-256 of its `xml` without the Enabled element of its
// Settings, in lower-case hexadecimal). The feature is read only elevated (other otherwise).
//
// windows_choices.write (elevated; exit 20 otherwise): the script's steps over the data's meta,
// before and after; any throw is exit 20 with nothing printed, and services changed before it stay
// changed. Stopping or starting a service is immediate; ChangeStartMode rewrites `start_type`
// and keeps DelayedAutoStart; a task's `enabled` (and `state`) follow the row; SMB1 becomes
// "EnablePending" or "DisablePending" until a restart. Prints true.
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/sim_processes.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

SpawnResult finished(int code, const std::string& out = {}) {
    SpawnResult r;
    r.started = true;
    r.exit_code = code;
    r.out = out;
    return r;
}

std::string printed(const Json& value) { return value.dump() + "\r\n"; }

// What the script throws.
struct Thrown {
    std::string text;
};

std::string text_of(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json* service_named(Json& state, const std::string& name) {
    Json& list = state["services"];
    if (!list.is_array()) return nullptr;
    for (auto& service : list) {
        if (iequals(text_of(service, "name"), name)) return &service;
    }
    return nullptr;
}

// Get-Service's Status.
std::string status_of(const Json& service) {
    const std::string state = text_of(service, "state");
    if (state.empty() || state == "stopped") return "Stopped";
    if (state == "running") return "Running";
    return "Transitional";
}

std::optional<std::int64_t> start_of(const Json& service) {
    static const std::pair<const char*, std::int64_t> TYPES[] = {
        {"boot", 0}, {"system", 1}, {"auto", 2}, {"auto_delayed", 2}, {"manual", 3}, {"disabled", 4}};
    const std::string type = text_of(service, "start_type");
    for (const auto& [name, value] : TYPES) {
        if (type == name) return value;
    }
    return std::nullopt;
}

Json delayed_of(const Json& service) {
    const auto it = service.find("delayed_auto_start");
    if (it != service.end()) return *it;
    return text_of(service, "start_type") == "auto_delayed" ? Json(1) : Json();
}

// Services whose depends_on names `name` and that are not stopped.
bool active_dependents(const Json& state, const std::string& name) {
    const auto list = state.find("services");
    if (list == state.end() || !list->is_array()) return false;
    for (const auto& other : *list) {
        const auto deps = other.find("depends_on");
        if (deps == other.end() || !deps->is_array()) continue;
        const bool depends = std::any_of(deps->begin(), deps->end(), [&](const Json& d) {
            return d.is_string() && iequals(d.get<std::string>(), name);
        });
        if (depends && status_of(other) != "Stopped") return true;
    }
    return false;
}

// A required service of `service` that the image lists and that does not run (services the image
// does not list are the system's own, which run).
bool stopped_dependency(Json& state, const Json& service) {
    const auto deps = service.find("depends_on");
    if (deps == service.end() || !deps->is_array()) return false;
    for (const auto& d : *deps) {
        if (!d.is_string()) continue;
        const Json* required = service_named(state, d.get<std::string>());
        if (required && status_of(*required) != "Running") return true;
    }
    return false;
}

bool can_stop(const Json& service) {
    const auto it = service.find("can_stop");
    return it == service.end() || !it->is_boolean() || it->get<bool>();
}

bool printing(const Json& service) {
    const auto it = service.find("print_jobs");
    return it != service.end() && it->is_number_integer() && it->get<std::int64_t>() > 0;
}

// ServiceState: null when not installed.
Json service_state(Json& state, const std::string& name) {
    Json* service = service_named(state, name);
    if (!service) return Json();
    const std::string status = status_of(*service);
    if (status != "Running" && status != "Stopped") throw Thrown{"transient"};
    const auto start = start_of(*service);
    const Json delayed = delayed_of(*service);
    if (!start || text_of(*service, "start_kind") == "string" || (!delayed.is_null() && !delayed.is_number_integer())) {
        throw Thrown{"type"};
    }
    return Json{{"name", name}, {"start", *start}, {"delayed", delayed}, {"running", status == "Running"}};
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

// TaskHash: the definition without the Enabled element inside Settings.
std::string task_hash(const Json& task) {
    std::string xml = text_of(task, "xml");
    if (xml.empty()) throw Thrown{"xml"};
    const std::size_t settings = xml.find("<Settings>");
    const std::size_t end = xml.find("</Settings>");
    if (settings != std::string::npos && end != std::string::npos) {
        const std::size_t open = xml.find("<Enabled>", settings);
        const std::size_t close = open == std::string::npos ? open : xml.find("</Enabled>", open);
        if (open != std::string::npos && close != std::string::npos && close < end) {
            xml.erase(open, close + std::string("</Enabled>").size() - open);
        }
    }
    return sha256_hex(xml);
}

Json* task_named(Json& state, const std::string& name) {
    Json& list = state["scheduled_tasks"];
    if (!list.is_array()) return nullptr;
    for (auto& task : list) {
        if (iequals(text_of(task, "path"), name)) return &task;
    }
    return nullptr;
}

std::string feature_state(const Json& state) {
    const auto features = state.find("optional_features");
    if (features == state.end() || !features->is_object()) throw Thrown{"feature"};
    const std::string text = text_of(*features, "SMB1Protocol");
    if (text.empty()) throw Thrown{"feature"};
    return text;
}

std::vector<std::string> names_of(const Json& meta) {
    std::vector<std::string> out;
    const auto it = meta.find("names");
    if (it == meta.end() || !it->is_array()) return out;
    for (const auto& n : *it) {
        if (n.is_string()) out.push_back(n.get<std::string>());
    }
    return out;
}

// ReadChoice.
Json read_choice(Json& state, const Json& meta, bool elevated) {
    const std::string kind = text_of(meta, "kind");
    const bool required = meta.value("required", false);
    if (kind == "services") {
        Json rows = Json::array();
        for (const auto& name : names_of(meta)) {
            Json row = service_state(state, name);
            if (row.is_null()) {
                if (required) throw Thrown{"missing"};
                continue;
            }
            if (row["running"].get<bool>() && !required) {
                const Json& service = *service_named(state, name);
                if (!can_stop(service) || active_dependents(state, name)) throw Thrown{"ServiceBusy"};
                if (name == "Spooler" && printing(service)) throw Thrown{"Printing"};
            }
            rows.push_back(std::move(row));
        }
        if (rows.empty()) throw Thrown{"missing"};
        return Json{{"services", std::move(rows)}};
    }
    if (kind == "tasks") {
        Json rows = Json::array();
        for (const auto& name : names_of(meta)) {
            Json* task = task_named(state, name);
            if (!task) {
                if (required) throw Thrown{"The system cannot find the file specified. (Exception from HRESULT: 0x80070002)"};
                continue;
            }
            rows.push_back(Json{{"name", name}, {"enabled", task->value("enabled", true)}, {"hash", task_hash(*task)}});
        }
        if (rows.empty()) throw Thrown{"missing"};
        return Json{{"tasks", std::move(rows)}};
    }
    if (kind == "feature") {
        if (!elevated) throw Thrown{"The requested operation requires elevation."};
        const std::string s = feature_state(state);
        static const char* KNOWN[] = {"Enabled", "Disabled", "EnablePending", "DisablePending", "DisabledWithPayloadRemoved"};
        if (std::none_of(std::begin(KNOWN), std::end(KNOWN), [&](const char* k) { return s == k; })) {
            throw Thrown{"unsupported"};
        }
        return Json{{"enabled", s == "Enabled" || s == "EnablePending"}, {"removed", s == "DisabledWithPayloadRemoved"}};
    }
    throw Thrown{"unsupported"};
}

SpawnResult choice_query(SimContext& context, const ScriptRequest& request) {
    const bool elevated = context.machine.processes().is_elevated();
    const Json metas = request.data.is_array() ? request.data : Json::array({request.data});
    Json rows = Json::array();
    context.machine.update_state([&](Json& state) {
        for (const auto& meta : metas) {
            const std::string key = text_of(meta, "key");
            try {
                rows.push_back(Json{{"key", key}, {"snapshot", read_choice(state, meta, elevated)}});
            } catch (const Thrown& t) {
                static const char* REASONS[] = {"ServiceBusy", "Printing", "transient", "missing"};
                const bool known = std::any_of(std::begin(REASONS), std::end(REASONS), [&](const char* r) { return t.text == r; });
                rows.push_back(Json{{"key", key}, {"error", known ? t.text : std::string("other")}});
            }
        }
        return false;
    });
    return finished(0, printed(rows));
}

// SameChoice: the JSON values compare as the script compares them, member by member.
bool same_choice(const std::string& kind, const Json& a, const Json& b) {
    if (kind == "services" || kind == "tasks") {
        const Json& x = a[kind];
        const Json& y = b.contains(kind) ? b[kind] : Json::array();
        if (x.size() != y.size()) return false;
        const std::vector<const char*> members = kind == "services" ? std::vector<const char*>{"name", "start", "running", "delayed"}
                                                                    : std::vector<const char*>{"name", "hash", "enabled"};
        for (std::size_t i = 0; i < x.size(); ++i) {
            for (const char* m : members) {
                if (!y[i].contains(m) || x[i][m] != y[i][m]) return false;
            }
        }
        return true;
    }
    if (kind == "feature") return a.value("enabled", false) == b.value("enabled", false) && a.value("removed", false) == b.value("removed", false);
    return false;
}

const char* start_type_for(std::int64_t start, const Json& delayed) {
    if (start == 2) return delayed == Json(1) ? "auto_delayed" : "auto";
    return start == 3 ? "manual" : "disabled";
}

void write_services(Json& state, const Json& after) {
    const Json rows = after.value("services", Json::array());
    for (const auto& row : rows) {
        const std::string name = text_of(row, "name");
        Json* service = service_named(state, name);
        if (!service) throw Thrown{"Cannot find any service with service name"};
        const bool running = status_of(*service) == "Running";
        const bool wanted = row.value("running", false);
        if (!wanted && running) {
            if (!can_stop(*service) || active_dependents(state, name)) throw Thrown{"Dependent service"};
            if (name == "Spooler" && printing(*service)) throw Thrown{"Print queue"};
        }
        if (wanted && !running && stopped_dependency(state, *service)) throw Thrown{"Dependency stopped"};
    }
    for (const auto& row : rows) {
        Json& service = *service_named(state, text_of(row, "name"));
        const bool wanted = row.value("running", false);
        if (!wanted && status_of(service) == "Running") service["state"] = "stopped";
        const Json start = row.value("start", Json());
        if (!start.is_number_integer() || start.get<std::int64_t>() < 2 || start.get<std::int64_t>() > 4) {
            throw Thrown{"Start mode"};
        }
        // DelayedAutoStart is never written: it stays what it was.
        const Json delayed = delayed_of(service);
        if (!delayed.is_null()) service["delayed_auto_start"] = delayed;
        service["start_type"] = start_type_for(start.get<std::int64_t>(), delayed);
        if (wanted && status_of(service) != "Running") service["state"] = "running";
    }
}

SpawnResult choice_write(SimContext& context, const ScriptRequest& request) {
    if (!context.machine.processes().is_elevated()) return finished(20);
    const Json& data = request.data;
    if (!data.is_object() || !data.contains("meta") || !data.contains("before") || !data.contains("after")) {
        return finished(20);
    }
    const std::string kind = text_of(data["meta"], "kind");
    int code = 0;
    context.machine.update_state([&](Json& state) {
        try {
            const Json current = read_choice(state, data["meta"], true);
            if (!same_choice(kind, current, data["before"])) throw Thrown{"Changed"};
            if (kind == "services") write_services(state, data["after"]);
            if (kind == "tasks") {
                for (const auto& row : data["after"].value("tasks", Json::array())) {
                    Json* task = task_named(state, text_of(row, "name"));
                    if (!task) throw Thrown{"not found"};
                    if (task_hash(*task) != text_of(row, "hash")) throw Thrown{"Task changed"};
                    const bool enabled = row.value("enabled", false);
                    (*task)["enabled"] = enabled;
                    (*task)["state"] = enabled ? "ready" : "disabled";
                }
            }
            if (kind == "feature") {
                const std::string s = feature_state(state);
                if (s.size() >= 7 && s.compare(s.size() - 7, 7, "Pending") == 0) throw Thrown{"Restart pending"};
                state["optional_features"]["SMB1Protocol"] = data["after"].value("enabled", false) ? "EnablePending" : "DisablePending";
            }
        } catch (const Thrown&) {
            code = 20;
        }
        return true;
    });
    return code == 0 ? finished(0, printed(Json(true))) : finished(code);
}

}  // namespace

void register_choice_scripts(ScriptTable& table) {
    table.add("windows_choices.query", choice_query);
    table.add("windows_choices.write", choice_write);
}

}  // namespace velqora::platform::sim
