#pragma once
#include <functional>
#include <string>
#include <vector>

#include "velqora/host/host_io.hpp"

namespace velqora::dependencies {

// What trying to load one component found.
struct ProbeResult {
    enum class Kind { ok, missing, native_failed };
    Kind kind = Kind::ok;
    std::string missing;  // the piece that could not be found (for Kind::missing)

    static ProbeResult ok() { return {}; }
    static ProbeResult not_found(std::string piece) { return {Kind::missing, std::move(piece)}; }
    static ProbeResult native_failure() { return {Kind::native_failed, {}}; }
};

// One run-time component the window role needs. A probe that throws counts as a native library
// that failed to load.
struct Component {
    std::string package;   // the label in problem texts
    bool web_only = false;  // needed only by the window's web view
    std::function<ProbeResult()> probe;
};

// The components of this build, in the order they are tried: the web-view host of the window,
// the process-metrics facility, signature verification (Ed25519 for updates) and the windowing
// toolkit of the overlay helper.
std::vector<Component> default_components();

// Problem texts, empty when everything loads: "{package}: módulo {missing} indisponível." or
// "{package}: componente nativo não carregou.". With web false the web-view host is not tried.
std::vector<std::string> check_dependencies(bool web, const std::vector<Component>& components);
std::vector<std::string> check_dependencies(bool web = true);

// The help text for the problems, as written to standard error.
std::string dependency_help(const std::vector<std::string>& problems, const std::string& executable);
void print_dependency_help(const std::vector<std::string>& problems,
                           const std::function<void(const std::string&)>& write_err = host_io::write_stderr,
                           const std::string& executable = host_io::executable_path());

}  // namespace velqora::dependencies
