#include "velqora/app/app_main.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "velqora/base/config.hpp"
#include "velqora/host/host_io.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/app/logging_setup.hpp"
#include "velqora/bridge/session_guard.hpp"
#include "velqora/host/paths.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/shell/autostart.hpp"
#include "velqora/state/settings.hpp"
#include "velqora/app/single_instance.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::app {

namespace {

constexpr const char* PROGRAM = "Velqora";
// A start with Windows asks nothing of the running instance: its window stays as it is.
constexpr const char* ALREADY_OPEN = "O Velqora já está aberto.";
constexpr const char* RUN_INSTALLER = "Execute instalar.bat. Use iniciar_console.bat para detalhes.";
constexpr std::size_t SUMMARY_LIMIT = 350;

// ---- command line ----

struct FlagSpec {
    const char* name;
    int values;  // 0, 1 or 3
};

constexpr FlagSpec FLAGS[] = {
    {"--version", 0},         {"--background", 0},   {"--resume-task", 1},  {"--session-guard", 3},
    {"--elevation-attempted", 0}, {"--driver-worker", 0}, {"--display-watch", 1},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "-5" and "-.5" are values, not flags: no flag looks like a negative number.
bool looks_negative_number(std::string_view a) {
    if (a.size() < 2 || a[0] != '-') return false;
    std::string_view rest = a.substr(1);
    const auto point = rest.find('.');
    if (point == std::string_view::npos) return std::all_of(rest.begin(), rest.end(), is_digit);
    const auto whole = rest.substr(0, point);
    const auto frac = rest.substr(point + 1);
    return !frac.empty() && std::all_of(whole.begin(), whole.end(), is_digit) &&
           std::all_of(frac.begin(), frac.end(), is_digit);
}

bool looks_like_flag(std::string_view a) { return a.size() > 1 && a[0] == '-' && !looks_negative_number(a); }

ParseResult fail(const std::string& message) {
    ParseResult r;
    r.exit_code = 2;
    r.err = usage_text() + std::string(PROGRAM) + ": erro: " + message + "\n";
    return r;
}

// ---- numbers of --session-guard ----

std::int64_t whole_number(const std::string& text) {
    std::int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (text.empty() || ec != std::errc() || end != last) {
        throw RefusalError("Identificador de processo inválido em --session-guard: " + literal_form(Json(text)));
    }
    return value;
}

double fraction_number(const std::string& text) {
    double value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (text.empty() || ec != std::errc() || end != last || !std::isfinite(value)) {
        throw RefusalError("Horário de criação inválido em --session-guard: " + literal_form(Json(text)));
    }
    return value;
}

// The host user's profile folder, shown relative in logs and in the start-up report.
std::vector<logging::PrivatePrefix> host_profile_prefixes(const platform::Environment& env) {
    std::vector<logging::PrivatePrefix> prefixes;
    if (auto profile = paths::profile_folder(env)) prefixes.push_back({profile->path, profile->placeholder});
    return prefixes;
}

// ---- the start-up ----

// The platform check (`check_dependencies` for the window) on a thread of its own; take() waits
// for its verdict, or runs the check here when no thread could start. The thread is joined
// however the start-up ends.
class DependencyCheck {
public:
    DependencyCheck() = default;
    DependencyCheck(const DependencyCheck&) = delete;
    DependencyCheck& operator=(const DependencyCheck&) = delete;
    ~DependencyCheck() {
        if (thread_.joinable()) thread_.join();
    }

    void start(const std::vector<dependencies::Component>& components) {
        try {
            thread_ = logging::start_thread("velqora-dependencies", [this, &components]() {
                try {
                    problems_ = dependencies::check_dependencies(true, components);
                } catch (...) {
                    failure_ = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // No thread: take() checks on the start-up's own.
        }
    }

    std::vector<std::string> take(const std::vector<dependencies::Component>& components) {
        if (!thread_.joinable()) return dependencies::check_dependencies(true, components);
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        return std::move(problems_);
    }

private:
    std::thread thread_;
    std::vector<std::string> problems_;
    std::exception_ptr failure_;
};

class Startup {
public:
    Startup(const std::vector<std::string>& args, EntryContext& ctx)
        : args_(args),
          ctx_(ctx),
          roles_{*ctx.env,
                 ctx.executable,
                 [this] { return data_dir(); },
                 [this]() -> platform::Platform& { return machine(); },
                 [this](const std::string& s) { out(s); },
                 [this](const std::string& s) { err(s); },
                 ctx.describe} {}

    int run();
    const std::string& step() const { return step_; }
    bool logging_started() const { return logging_started_; }

private:
    void out(const std::string& s) {
        if (ctx_.out) ctx_.out(s);
    }
    void err(const std::string& s) {
        if (ctx_.has_stderr && ctx_.err) ctx_.err(s);
    }
    void box(BoxKind kind, const std::string& title, const std::string& text) {
        if (!ctx_.message_box) return;
        try {
            ctx_.message_box(kind, title, text);
        } catch (...) {
            // A box that cannot be shown changes nothing about the exit.
        }
    }
    void enter(std::string step) { step_ = std::move(step); }

    const std::string& data_dir() {
        if (!data_dir_) data_dir_ = paths::data_dir(*ctx_.env);
        return *data_dir_;
    }
    platform::Platform& machine() {
        if (!machine_) {
            if (!ctx_.make_platform) throw std::runtime_error("nenhuma plataforma configurada");
            machine_ = ctx_.make_platform(*ctx_.env, data_dir());
            if (!machine_) throw std::runtime_error("a plataforma não pôde ser aberta");
        }
        return *machine_;
    }
    std::unique_ptr<roles::ResumeTasks> open_resume_tasks() {
        return ctx_.resume_tasks ? ctx_.resume_tasks(roles_) : roles::open_resume_tasks(roles_);
    }
    void log_versions();
    void start_logging() {
        if (ctx_.start_logging) {
            ctx_.start_logging(machine(), *ctx_.env, data_dir(), paths::logs_dir(*ctx_.env), ctx_.development);
        }
        logging_started_ = true;
    }
    bool start_with_windows_recorded() {
        return machine().fs().stat_nofollow(services::autostart::record_path(*ctx_.env)).exists;
    }

    const std::vector<std::string>& args_;
    EntryContext& ctx_;
    roles::RoleContext roles_;
    std::string step_ = "início";
    bool logging_started_ = false;
    std::optional<std::string> data_dir_;
    std::unique_ptr<platform::Platform> machine_;
};

void Startup::log_versions() {
    auto log = logging::get(logging::LOGGER_NAME);
    const entry_os::OsVersion v = ctx_.os_version ? ctx_.os_version() : entry_os::os_version();
    if (!v.windows) {
        log->warn("Plataforma {}: o Velqora é feito para Windows 10/11; esta execução serve apenas para desenvolvimento.",
                  v.platform_name);
        return;
    }
    log->info("Versão Windows do processo: {}.{} build {}; plataforma: {}; executável compilado: {}", v.major, v.minor,
              v.build, v.real_version, "True");
    if (v.major < 10) {
        log->warn("Processo sem versão Windows 10/11 confirmada. Confira o manifesto e o modo de compatibilidade do "
                  "executável.");
    }
}

int Startup::run() {
    logging::set_private_prefixes(host_profile_prefixes(*ctx_.env));

    // 1. The command line.
    enter("linha de comando");
    const ParseResult parsed = parse_command_line(args_);
    if (!parsed.ok) {
        if (!parsed.out.empty()) out(parsed.out);
        if (!parsed.err.empty()) err(parsed.err);
        return parsed.exit_code;
    }
    const CommandLine& cl = parsed.args;

    // 2. The role by the executable's name.
    enter("função do executável");
    const ExecutableRole role = role_by_name(ctx_.executable);
    if (role == ExecutableRole::driver && !cl.driver_worker) {
        err("Velqora-Driver: este executável atende apenas à função --driver-worker.\n");
        return 2;
    }
    if (role == ExecutableRole::recovery && (cl.driver_worker || (!cl.session_guard && !cl.display_watch))) {
        err("Velqora-Recovery: este executável atende apenas às funções --session-guard e --display-watch.\n");
        return 2;
    }

    // 3. The driver worker.
    if (cl.driver_worker) {
        enter("--driver-worker");
        return ctx_.driver_worker ? ctx_.driver_worker(roles_) : roles::run_driver_worker(roles_);
    }

    // 4. The display-trial watcher.
    if (cl.display_watch) {
        enter("--display-watch");
        if (!valid_display_token(*cl.display_watch)) {
            err("Velqora: o token de --display-watch deve ter 32 caracteres de 0-9 e a-f.\n");
            return 2;
        }
        return ctx_.display_watch ? ctx_.display_watch(roles_, *cl.display_watch)
                                  : roles::run_display_watch(roles_, *cl.display_watch);
    }

    // 5. A one-shot reopening that is not authorised ends at once.
    std::unique_ptr<roles::ResumeTasks> resume;
    if (cl.resume_task) {
        enter("--resume-task");
        resume = open_resume_tasks();
        // Without a reopening nothing was armed for this start, as with an unauthorised one.
        if (!resume || !resume->authorized(*cl.resume_task)) return 0;
    }

    // The platform check of step 10 asks nothing of the machine and changes nothing: a start that
    // may reach the window runs it on its own thread beside the machine's opening and steps 6 to
    // 9, and step 10 takes its verdict as before (a start that ends earlier waits for it first).
    DependencyCheck dependency_check;
    if (!cl.version && !cl.session_guard) dependency_check.start(ctx_.components);

    // 6. Administrator rights, through one relaunch at most.
    if (!cl.version && !cl.session_guard) {
        enter("elevação");
        const auto error_box = [this](const std::string& title, const std::string& text) {
            box(BoxKind::error, title, text);
        };
        if (!services::elevation::ensure_admin(machine(), args_, ctx_.executable, ctx_.program_dir, ctx_.relaunch,
                                               error_box)) {
            return 0;
        }
    }

    // 7. The crash-recovery watcher. It never shows a window: once its call is well formed,
    // what it meets goes to the log, which is open before its work starts.
    if (cl.session_guard) {
        enter("--session-guard");
        const auto& values = *cl.session_guard;
        const std::int64_t pid = whole_number(values[0]);
        const double created = fraction_number(values[1]);
        // A malformed call touches neither the disk nor the machine.
        if (pid <= 0 || !session_guard::valid_token(values[2])) return 2;
        try {
            start_logging();
        } catch (const std::exception& e) {
            // Without its log the watcher still guards the window process.
            logging_started_ = false;
            err("Velqora: registro do guardião independente indisponível (" + logging::short_type_name(typeid(e)) +
                ").\n");
        }
        return ctx_.session_guard ? ctx_.session_guard(roles_, pid, created, values[2])
                                  : roles::run_session_guard(roles_, pid, created, values[2]);
    }

    // 8. The version.
    if (cl.version) {
        out(std::string(config::BUILD_LABEL) + " " + std::string(config::APP_VERSION) + "\n");
        return 0;
    }

    // 9. A start with Windows gives way to a waiting reopening. The reopening that is used up
    // (cancelled and consumed) goes with the clean-up of step 12: both run helper processes, so
    // they wait until the window has shown (see `helpers` below).
    if (!cl.resume_task && cl.background) {
        enter("--background");
        // Kept open for the clean-up of step 12.
        resume = open_resume_tasks();
        if (resume && resume->waiting()) return 0;
    }

    // 10. The platform components the window needs.
    enter("dependências");
    const auto problems = dependency_check.take(ctx_.components);
    if (!problems.empty()) {
        if (!ctx_.has_stderr) box(BoxKind::info, PROGRAM, RUN_INSTALLER);
        dependencies::print_dependency_help(problems, [this](const std::string& s) { err(s); }, ctx_.executable);
        return 1;
    }

    // 11. Data and log folders, logging and the fault hooks.
    enter("registro");
    start_logging();

    // 12. Stale one-shot reopenings: after the reopening of step 9, on the window's start-up
    // thread once its launch address is out (the helpers' order stays as it was).
    std::shared_ptr<roles::ResumeTasks> kept_resume = std::move(resume);
    const std::optional<std::string> used_task = cl.resume_task;
    auto helpers = [this, kept_resume, used_task]() {
        if (used_task && kept_resume) {
            try {
                kept_resume->cancel(*used_task);
            } catch (const std::exception& e) {
                logging::get("velqora.restart")->warn("Retomada: {}", e.what());
            }
            kept_resume->consume(*used_task);
        }
        std::shared_ptr<roles::ResumeTasks> stale = kept_resume;
        if (!stale) stale = open_resume_tasks();
        if (stale) {
            try {
                stale->cancel_pending();
            } catch (const std::exception& e) {
                logging::get("velqora.restart")
                    ->warn("Limpeza de reaberturas antigas não confirmada ({}).", logging::short_type_name(typeid(e)));
            }
        }
    };

    // 13. What Windows this process was given.
    enter("versão do sistema");
    log_versions();

    // 14. One instance.
    enter("instância única");
    SingleInstance instance(machine().mutexes());
    if (!instance.acquire()) {
        // No window here, so nothing waits for the reopening's clean-up: it runs now.
        helpers();
        if (cl.background) {
            out(std::string(ALREADY_OPEN) + "\n");
        } else {
            // The way back in: the running instance is asked to show its window.
            box(BoxKind::info, PROGRAM, show_window::sentence(show_window::ask(machine().events())));
        }
        return 0;
    }
    // From now on a second start may ask for the window.
    show_window::Listener show_requests(machine().events());

    // 15. Leftovers of interrupted writes (no other instance can be writing now).
    enter("arquivos temporários");
    storage::cleanup_stale_tmp(machine(), data_dir());

    // 16. The settings.
    enter("configurações");
    SettingsStore settings(machine(), paths::settings_path(*ctx_.env));

    // 17. Start with Windows follows the setting: switched on again at every start while it is 1
    // (which also follows a moved executable), and an entry of ours left from when it was 1 goes
    // when it is 0. Only this program's record can make an entry ours: without one and with the
    // setting at 0 there is nothing to reconcile.
    const bool start_with_windows = settings.get_int("start_with_windows") == 1;
    enter("início com o Windows");
    try {
        if (start_with_windows || start_with_windows_recorded()) {
            if (ctx_.reconcile_start_with_windows) {
                ctx_.reconcile_start_with_windows(roles_, start_with_windows);
            } else {
                roles::reconcile_start_with_windows(roles_, start_with_windows);
            }
        }
    } catch (const platform::FsError& e) {
        logging::get(logging::LOGGER_NAME)->warn("Inicialização automática não reconciliada: {}", e.what());
    } catch (const services::autostart::RegistryError& e) {
        // The Run key could not be read or written: a failure of the system's storage, like
        // a file's.
        logging::get(logging::LOGGER_NAME)->warn("Inicialização automática não reconciliada: {}", e.what());
    } catch (const RefusalError& e) {
        logging::get(logging::LOGGER_NAME)->warn("Inicialização automática não reconciliada: {}", e.what());
    } catch (const InternalError& e) {
        logging::get(logging::LOGGER_NAME)->warn("Inicialização automática não reconciliada: {}", e.what());
    }

    // 18. The window.
    enter("janela");
    roles::WindowStart start{settings, instance, cl.background, helpers,
                             show_requests.listening() ? &show_requests : nullptr};
    const int code = ctx_.window ? ctx_.window(roles_, start) : roles::run_window(roles_, start);
    instance.release();
    return code;
}

}  // namespace

// ---- command line ----

std::string usage_text() { return "uso: Velqora [-h] [--version] [--background]\n"; }

std::string help_text() {
    return usage_text() +
           "\n"
           "Velqora Desktop\n"
           "\n"
           "opções:\n"
           "  -h, --help    mostra esta ajuda e sai\n"
           "  --version     mostra a versão e sai\n"
           "  --background  inicia em segundo plano quando a bandeja está disponível\n";
}

ParseResult parse_command_line(const std::vector<std::string>& args) {
    ParseResult result;
    CommandLine& cl = result.args;
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            // Everything after it is a plain argument, and none is expected.
            unknown.insert(unknown.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (!looks_like_flag(a)) {
            unknown.push_back(a);
            continue;
        }
        std::string name = a;
        std::optional<std::string> inline_value;
        if (a.rfind("--", 0) == 0) {
            const auto eq = a.find('=');
            if (eq != std::string::npos) {
                name = a.substr(0, eq);
                inline_value = a.substr(eq + 1);
            }
        }
        if (name == "-h" || name == "--help") {
            if (inline_value) return fail("o argumento -h/--help não aceita valor");
            result.ok = false;
            result.exit_code = 0;
            result.out = help_text();
            return result;
        }
        const FlagSpec* spec = nullptr;
        for (const auto& f : FLAGS) {
            if (name == f.name) spec = &f;
        }
        if (spec == nullptr) {
            unknown.push_back(a);
            continue;
        }
        std::vector<std::string> values;
        if (spec->values == 0) {
            if (inline_value) return fail("o argumento " + name + " não aceita valor");
        } else if (inline_value) {
            if (spec->values != 1) return fail("o argumento " + name + " espera " + std::to_string(spec->values) + " valores");
            values.push_back(*inline_value);
        } else {
            while (static_cast<int>(values.size()) < spec->values && i + 1 < args.size() &&
                   !looks_like_flag(args[i + 1]) && args[i + 1] != "--") {
                values.push_back(args[++i]);
            }
            if (static_cast<int>(values.size()) < spec->values) {
                return fail(spec->values == 1 ? "o argumento " + name + " espera um valor"
                                              : "o argumento " + name + " espera " + std::to_string(spec->values) +
                                                    " valores");
            }
        }
        if (name == "--version") {
            cl.version = true;
        } else if (name == "--background") {
            cl.background = true;
        } else if (name == "--elevation-attempted") {
            cl.elevation_attempted = true;
        } else if (name == "--driver-worker") {
            cl.driver_worker = true;
        } else if (name == "--resume-task") {
            cl.resume_task = values[0];
        } else if (name == "--display-watch") {
            cl.display_watch = values[0];
        } else if (name == "--session-guard") {
            cl.session_guard = std::array<std::string, 3>{values[0], values[1], values[2]};
        }
    }
    if (!unknown.empty()) {
        std::string list;
        for (const auto& u : unknown) list += (list.empty() ? "" : " ") + u;
        return fail("argumentos não reconhecidos: " + list);
    }
    result.ok = true;
    return result;
}

// ---- role by executable name ----

ExecutableRole role_by_name(std::string_view executable_path) {
    const auto sep = executable_path.find_last_of("/\\");
    std::string stem(sep == std::string_view::npos ? executable_path : executable_path.substr(sep + 1));
    const auto dot = stem.rfind('.');
    if (dot != std::string::npos && dot != 0) stem.resize(dot);
    for (auto& c : stem) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (stem == "velqora-driver") return ExecutableRole::driver;
    if (stem == "velqora-recovery") return ExecutableRole::recovery;
    return ExecutableRole::main;
}

bool valid_display_token(std::string_view token) {
    return token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
               return is_digit(c) || (c >= 'a' && c <= 'f');
           });
}

// ---- the process ----

void start_logging(platform::Platform& platform, const platform::Environment& env, const std::string& data_dir,
                   const std::string& logs_dir, bool development) {
    std::vector<logging::PrivatePrefix> prefixes = host_profile_prefixes(env);
    try {
        // The simulated machine's own profile folder names its simulated user.
        if (auto profile = platform.fs().known_folder(platform::KnownFolder::profile)) {
            prefixes.push_back({*profile, "%USERPROFILE%"});
        }
    } catch (const std::exception&) {
    }
    logging::set_private_prefixes(std::move(prefixes));
    logging::LoggingOptions options;
    options.copy_to_stderr = development && host_io::has_stderr();
    logging::setup_logging(platform, data_dir, logs_dir, options);
    logging::install_excepthooks(logs_dir);
}

EntryContext default_context(const Backend& backend) {
    EntryContext ctx;
    ctx.env = backend.environment();
    ctx.executable = host_io::executable_path();
    ctx.out = [](const std::string& s) { host_io::write_stdout(s); };
    ctx.err = [](const std::string& s) { host_io::write_stderr(s); };
    ctx.has_stderr = host_io::has_stderr();
    // The installed program keeps its front end beside the executable; a build run from the
    // build folder finds it in the checkout instead.
    {
        const std::string exe_dir = platform::path::parent(ctx.executable);
        ctx.program_dir = paths::program_dir();
        ctx.development = exe_dir != ctx.program_dir;
    }
    ctx.make_platform = backend.platform;
    ctx.describe = backend.describe;
    ctx.message_box = [](BoxKind kind, const std::string& title, const std::string& text) {
        // Where the host has no boxes, the text goes to standard error instead, except for the
        // start-up error, whose report already went there.
        entry_os::message_box(kind == BoxKind::info ? entry_os::BoxKind::info : entry_os::BoxKind::error, title, text,
                              kind != BoxKind::startup_error);
    };
    // Empty: the machine's own consent prompt relaunches (Processes::relaunch_elevated).
    ctx.relaunch = nullptr;
    ctx.components = dependencies::default_components();
    ctx.os_version = entry_os::os_version;
    ctx.start_logging = start_logging;
    return ctx;
}

int app_main(const std::vector<std::string>& args, EntryContext& ctx) {
    Startup startup(args, ctx);
    try {
        return startup.run();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        std::string description;
        try {
            description = describe_failure(error, startup.step());
        } catch (...) {
            description = "Falha durante a inicialização";
        }
        if (startup.logging_started()) {
            try {
                logging::log_unhandled_exception(error);
            } catch (...) {
            }
        }
        try {
            report_startup_error(description, ctx);
        } catch (...) {
        }
        return 1;
    }
}

int run_main(int argc, char** argv, const Backend& backend) {
    entry_os::connect_standard_streams();
    std::vector<std::string> args;
    try {
        args = entry_os::process_arguments(argc, argv);
        EntryContext ctx = default_context(backend);
        return app_main(args, ctx);
    } catch (...) {
        // The context itself could not be built: report with what the process has.
        try {
            EntryContext bare;
            if (backend.environment) bare.env = backend.environment();
            bare.err = [](const std::string& s) { host_io::write_stderr(s); };
            bare.has_stderr = host_io::has_stderr();
            bare.message_box = [](BoxKind kind, const std::string& title, const std::string& text) {
                entry_os::message_box(kind == BoxKind::info ? entry_os::BoxKind::info : entry_os::BoxKind::error,
                                      title, text, false);
            };
            report_startup_error(describe_failure(std::current_exception(), "início"), bare);
        } catch (...) {
        }
        return 1;
    }
}

// ---- start-up error report ----

std::string startup_report_dir(const platform::Environment& env) {
    const std::string base = paths::report_base_dir(env);
    if (base.empty()) return {};
    return host_io::join(host_io::join(base, "Velqora"), "logs");
}

std::string describe_failure(std::exception_ptr error, std::string_view step) {
    return "Falha durante a inicialização do Velqora (etapa: " + std::string(step) + ")\n" +
           logging::describe_exception(error) + "\n";
}

std::string startup_summary(const std::string& description) {
    std::string last;
    for (const std::string_view line : text::split_lines(description)) {
        std::string trimmed = text::trim_ascii(line);
        if (!trimmed.empty()) last = std::move(trimmed);
    }
    if (last.empty()) return "Erro não identificado.";
    return text::cut_characters(last, SUMMARY_LIMIT);
}

std::string startup_box_text(const std::string& description, const std::optional<std::string>& report_path) {
    std::string text = "Não foi possível iniciar o Velqora.";
    if (report_path) text += "\n\nDetalhes salvos em:\n" + *report_path;
    text += "\n\n" + startup_summary(description);
    text += "\n\nAbra iniciar_console.bat para conferir o erro.";
    return text;
}

std::optional<std::string> report_startup_error(const std::string& description, EntryContext& ctx) {
    const std::string text = logging::redact_private(description);
    std::optional<std::string> written;
    if (ctx.env) {
        const std::string dir = startup_report_dir(*ctx.env);
        if (!dir.empty() && host_io::create_directories(dir)) {
            const std::string path = host_io::join(dir, "inicializacao.log");
            if (host_io::write_whole_file(path, text)) written = path;
        }
    }
    if (ctx.has_stderr && ctx.err) {
        try {
            ctx.err(text.empty() || text.back() == '\n' ? text : text + "\n");
        } catch (...) {
        }
    }
    if (ctx.message_box) {
        try {
            ctx.message_box(BoxKind::startup_error, "Velqora — inicialização", startup_box_text(text, written));
        } catch (...) {
        }
    }
    return written;
}

}  // namespace velqora::app
