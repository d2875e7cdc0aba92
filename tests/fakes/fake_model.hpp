#pragma once
// The model behind a fake vendor library: a JSON file named by an environment variable, read at
// every call and written back by the calls that change it, and a log of the calls beside it
// ("<model>.log", one line each). Tests write the model, call the library (in their own process
// or through a driver worker) and read the model and the log afterwards.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace fake_model {

using Json = nlohmann::json;

inline std::string path(const char* variable) {
    const char* p = std::getenv(variable);
    return p ? std::string(p) : std::string();
}

inline Json load(const char* variable) {
    std::ifstream in(path(variable), std::ios::binary);
    if (!in) return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    Json model = Json::parse(text.str(), nullptr, false);
    return model.is_object() ? model : Json::object();
}

inline void store(const char* variable, const Json& model) {
    std::ofstream out(path(variable), std::ios::binary | std::ios::trunc);
    out << model.dump();
}

inline void log(const char* variable, const std::string& line) {
    std::ofstream out(path(variable) + ".log", std::ios::binary | std::ios::app);
    out << line << "\n";
}

// What the model says of one call: a forced status, a hang, or a line printed on standard output
// (a vendor library that talks must not reach the reply).
inline void before_call(const Json& model, const std::string& name) {
    if (model.value("print", "") != "") {
        std::fputs(model.value("print", "").c_str(), stdout);
        std::fflush(stdout);
    }
    if (model.value("hang", "") == name) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace fake_model
