#include "velqora/app/roles.hpp"

#include "velqora/base/jsonutil.hpp"
#include "velqora/services/shell/autostart.hpp"
#include "velqora/ui/web_app.hpp"

namespace velqora::roles {

namespace {

int unavailable(RoleContext& ctx, const std::string& what) {
    if (ctx.err) ctx.err("Velqora: " + what + " ainda não está disponível nesta versão.\n");
    return 1;
}

}  // namespace

int run_driver_worker(RoleContext& ctx) {
    return unavailable(ctx, "o processo auxiliar de drivers (--driver-worker)");
}

int run_display_watch(RoleContext& ctx, const std::string& token) {
    (void)token;
    return unavailable(ctx, "a vigia do teste de taxa de atualização (--display-watch)");
}

int run_session_guard(RoleContext& ctx, std::int64_t pid, double created, const std::string& token) {
    (void)pid;
    (void)created;
    (void)token;
    return unavailable(ctx, "a vigia de recuperação (--session-guard)");
}

std::unique_ptr<ResumeTasks> open_resume_tasks(RoleContext& ctx) {
    (void)ctx;
    return nullptr;
}

int resume_task_unavailable(RoleContext& ctx) {
    return unavailable(ctx, "a reabertura após reinício (--resume-task)");
}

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
    return web_app::run(run, start.settings, [&start]() { start.instance.release(); }, start.background);
}

}  // namespace velqora::roles
