/*
 * Answers the program's roles with a text and a result: the worker, watch, guard and resume-task
 * roles share one helper that reports on ctx.err and returns 1, while the window role reports on
 * ctx.out and returns 0.
 */
#include "velqora/roles.hpp"

#include "velqora/jsonutil.hpp"

namespace velqora::roles {

namespace {

// The sink is optional, so the exit code 1 is the part a caller can rely on when ctx.err is empty.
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
    // Null is the only answer here, so a caller must test the pointer before using it.
    return nullptr;
}

int resume_task_unavailable(RoleContext& ctx) {
    return unavailable(ctx, "a reabertura após reinício (--resume-task)");
}

void reconcile_start_with_windows(RoleContext& ctx) {
    (void)ctx;
    // With no return value to carry a failure, it leaves as a ValueError that the caller has to
    // catch.
    throw ValueError("o serviço de início com o Windows ainda não está disponível nesta versão");
}

int run_window(RoleContext& ctx, WindowStart& start) {
    (void)start;
    // Until the window exists, a plain start says what it started and ends.
    if (ctx.out) {
        // The machine is asked for only when there is somewhere to write its description.
        platform::Platform& machine = ctx.machine();
        ctx.out("Velqora: " + (ctx.describe ? ctx.describe(machine) : std::string("máquina sem descrição")) + "\n");
        ctx.out("Velqora: pasta de dados " + ctx.data_dir() + "\n");
        ctx.out("Velqora: a janela ainda não está disponível nesta versão; início concluído.\n");
    }
    return 0;
}

}  // namespace velqora::roles
