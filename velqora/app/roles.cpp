#include "velqora/app/roles.hpp"

#include "velqora/base/jsonutil.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/session_guard.hpp"
#include "velqora/host/host_io.hpp"
#include "velqora/platform/elevated_scripts.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/diagnostics/display_adjustment.hpp"
#include "velqora/services/diagnostics/driver_backend.hpp"
#include "velqora/services/recovery/restart_resume.hpp"
#include "velqora/services/shell/autostart.hpp"
#include "velqora/services/shell/writer_tracking.hpp"
#include "velqora/ui/web_app.hpp"

namespace velqora::roles {

int run_driver_worker(RoleContext& ctx) {
    // Taken before any vendor library is loaded: whatever one prints goes to standard error.
    host_io::ReplyChannel reply;
    services::driver_backend::WorkerIo io{
        [](std::size_t max_bytes) { return host_io::read_stdin(max_bytes); },
        [&reply](const std::string& line) { (void)reply.write(line); }};
    // The machine is opened only once a provider is asked for.
    const services::driver_backend::ProviderFactory providers = [&ctx](const std::string& identity) {
        return services::driver_backend::installed_providers(ctx.machine())(identity);
    };
    return services::driver_backend::worker_main(io, providers);
}

int run_display_watch(RoleContext& ctx, const std::string& token) {
    // A failure (an unreadable or invalid record) passes to the entry's start-up failure path.
    platform::Platform& machine = ctx.machine();
    services::display_adjustment::DisplayAdjustment service(
        machine, platform::path::join(ctx.data_dir(), services::display_adjustment::RECORD_FILE));
    services::display_adjustment::watch(service, token);
    return 0;
}

int run_session_guard(RoleContext& ctx, std::int64_t pid, double created, const std::string& token) {
    // A malformed call touches neither the disk nor the machine.
    if (pid <= 0 || !session_guard::valid_token(token)) return 2;
    try {
        platform::Platform& machine = ctx.machine();
        SingleInstance instance(machine.mutexes());
        session_guard::WatchContext watch{machine, ctx.data_dir(), [&instance] { return instance.acquire(); },
                                          [&instance] { instance.release(); }, {}, {}};
        return session_guard::watch(watch, pid, created, token);
    } catch (...) {
        // Nobody reads the watcher's exit code and nobody sits in front of it: the log says what
        // happened, and the record it left alone lets the next start recover.
        logging::log_exception(*logging::get("velqora.recovery"), spdlog::level::err,
                               "Guardião independente encerrado por uma falha; recuperação na próxima abertura.",
                               std::current_exception());
        return 0;
    }
}

namespace {

// The reopening on this process's machine, its data folder and its own executable.
class MachineResume final : public ResumeTasks {
public:
    explicit MachineResume(RoleContext& ctx)
        : machine_(ctx.machine()),
          tracking_(machine_, ctx.data_dir()),
          resume_(machine_, machine_.elevated_scripts(), tracking_, ctx.executable, ctx.data_dir()) {}

    bool authorized(const std::string& name) override { return resume_.authorized(name); }
    void cancel(const std::string& name) override { resume_.cancel(name); }
    void consume(const std::string& name) override { resume_.consume(name); }
    bool waiting() override { return resume_.waiting(); }
    int cancel_pending() override { return resume_.cancel_pending(); }

private:
    platform::Platform& machine_;
    services::WriterTracking tracking_;
    services::restart_resume::RestartResume resume_;
};

}  // namespace

std::unique_ptr<ResumeTasks> open_resume_tasks(RoleContext& ctx) { return std::make_unique<MachineResume>(ctx); }

void reconcile_start_with_windows(RoleContext& ctx, bool enabled) {
    platform::Platform& machine = ctx.machine();
    services::autostart::Autostart autostart(
        machine, services::autostart::record_path(ctx.env), nullptr,
        [&machine, &ctx] { return services::autostart::launch_command(machine, ctx.executable); });
    if (!enabled) {
        // Only a value there is worth a switch; without one nothing is written.
        services::autostart::RunRegistry run(machine.registry());
        if (!run.read()) return;
    }
    autostart.set(Json(enabled));
}

int run_window(RoleContext& ctx, WindowStart& start) {
    web_app::RunContext run = web_app::default_context(ctx.machine(), ctx.env, ctx.data_dir(), ctx.out);
    run.startup_helpers = start.helpers;
    run.show_requests = start.show_requests;
    return web_app::run(run, start.settings, [&start]() { start.instance.release(); }, start.background);
}

}  // namespace velqora::roles
