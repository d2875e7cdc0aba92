// Writes every PowerShell helper the program can build, as JSON on standard output, for the
// script check beside it (scripts.test.mjs):
//   {"prelude": text, "scripts": [{"name", "text", "data", "literal"}], "problems": [text]}
// The helpers come from their registrations (platform::ScriptRegistration, one beside each
// builder), so a new helper is read as soon as it is built; the list is held against the
// simulated machine's own scripts, so that a helper the sim answers cannot stay out of it.
#include <exception>
#include <iostream>
#include <set>
#include <string>

#include "velqora/platform/scripts.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"

int main() {
    using velqora::Json;
    namespace platform = velqora::platform;
    Json scripts = Json::array();
    Json problems = Json::array();
    std::set<std::string> registered;
    for (const auto& entry : platform::registered_scripts()) {
        if (!registered.insert(entry.name).second) {
            problems.push_back("the helper " + entry.name + " is registered twice");
            continue;
        }
        std::vector<platform::ScriptRequest> examples;
        try {
            examples = entry.examples();
        } catch (const std::exception& e) {
            problems.push_back("the helper " + entry.name + " could not be built: " + e.what());
            continue;
        }
        if (examples.empty()) problems.push_back("the helper " + entry.name + " gives no request to read");
        for (const auto& request : examples) {
            if (request.name != entry.name) {
                problems.push_back("the helper registered as " + entry.name + " builds a request named " + request.name);
            }
            scripts.push_back(Json{{"name", request.name},
                                   {"text", request.text},
                                   {"data", request.data},
                                   {"literal", request.data.is_null() ? Json() : Json(platform::data_literal(request.data))}});
        }
    }
    for (const auto& name : platform::sim::builtin_scripts().names()) {
        if (!registered.count(name)) {
            problems.push_back("the simulated machine answers " + name + ", which no builder registers");
        }
    }
    for (const auto& name : registered) {
        if (!platform::sim::builtin_scripts().find(name)) {
            problems.push_back("the helper " + name + " has no answer on the simulated machine");
        }
    }
    const Json out{{"prelude", std::string(platform::SCRIPT_PRELUDE)}, {"scripts", scripts}, {"problems", problems}};
    std::cout << out.dump(2, ' ', true) << '\n';
    return 0;
}
