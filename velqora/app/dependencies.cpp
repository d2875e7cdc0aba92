#include "velqora/app/dependencies.hpp"

#include "velqora/host/crypto_library.hpp"
#include "velqora/host/host_io.hpp"
#include "velqora/host/paths.hpp"

namespace velqora::dependencies {

namespace {

bool is_folder(const std::string& path) { return host_io::is_directory(path); }

// The window is served by the loopback web host from the installation's front-end and asset
// files, so those folders are what it loads at run time.
ProbeResult probe_web_host() {
    if (!is_folder(paths::frontend_dir())) return ProbeResult::not_found("frontend");
    if (!is_folder(paths::assets_dir())) return ProbeResult::not_found("assets");
    return ProbeResult::ok();
}

// Process metrics come from the platform layer, which is part of this executable.
ProbeResult probe_process_metrics() { return ProbeResult::ok(); }

ProbeResult probe_signature() {
    if (!host::ed25519_available()) return ProbeResult::not_found("Ed25519");
    return ProbeResult::ok();
}

// The overlay helper program is started only during a game session and ships with its own
// window code; the main program loads nothing of it at start.
ProbeResult probe_overlay_toolkit() { return ProbeResult::ok(); }

}  // namespace

std::vector<Component> default_components() {
    return {
        {"Janela (interface web)", true, probe_web_host},
        {"Métricas de processos", false, probe_process_metrics},
        {"Verificação de assinaturas", false, probe_signature},
        {"Sobreposição (janela nativa)", false, probe_overlay_toolkit},
    };
}

std::vector<std::string> check_dependencies(bool web, const std::vector<Component>& components) {
    std::vector<std::string> problems;
    for (const auto& c : components) {
        if (c.web_only && !web) continue;
        ProbeResult result = ProbeResult::native_failure();
        try {
            if (c.probe) result = c.probe();
        } catch (...) {
            result = ProbeResult::native_failure();
        }
        switch (result.kind) {
            case ProbeResult::Kind::ok: break;
            case ProbeResult::Kind::missing:
                problems.push_back(c.package + ": módulo " + result.missing + " indisponível.");
                break;
            case ProbeResult::Kind::native_failed:
                problems.push_back(c.package + ": componente nativo não carregou.");
                break;
        }
    }
    return problems;
}

std::vector<std::string> check_dependencies(bool web) { return check_dependencies(web, default_components()); }

std::string dependency_help(const std::vector<std::string>& problems, const std::string& executable) {
    std::string out = "Velqora: a interface não foi iniciada porque faltam dependências.\n";
    for (const auto& p : problems) out += "  - " + p + "\n";
    out += "Executável em uso: " + (executable.empty() ? std::string("(desconhecido)") : executable) + "\n";
    out += "Instale os requisitos listados com esse mesmo executável, a partir da pasta de instalação.\n";
    out += "No Windows, você também pode executar instalar.bat e depois iniciar.bat.\n";
    return out;
}

void print_dependency_help(const std::vector<std::string>& problems,
                           const std::function<void(const std::string&)>& write_err, const std::string& executable) {
    if (write_err) write_err(dependency_help(problems, executable));
}

}  // namespace velqora::dependencies
