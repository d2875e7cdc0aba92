// What the crash watcher relies on from the machine: a process's id and exact creation time tell
// whether the window process still lives, and the program's watcher role refuses a malformed call
// before it touches anything.
#include <optional>
#include <string>
#include <vector>

#include "conformance.hpp"
#include "velqora/bridge/session_guard.hpp"
#include "velqora/services/cleanup/process_identity.hpp"

namespace velqora::conformance {
namespace {

class GuardConformance : public Conformance {};

TEST_F(GuardConformance, ParentAliveFollowsARealChildProcess) {
    std::uint32_t pid = 0;
    double created = 0;
    bool alive = false;
    bool reused = true;
    const platform::SpawnResult r = run_child_mode({"sleep", "2"}, [&](platform::SpawnRequest& request) {
        request.on_started = [&](std::uint32_t started) {
            pid = started;
            const auto id = machine().processes().identity(started);
            ASSERT_TRUE(id.has_value());
            created = services::created_seconds(id->creation_time);
            alive = session_guard::parent_alive(machine(), started, created);
            // The same id with another creation time is another process.
            reused = session_guard::parent_alive(machine(), started, created + 1.0);
        };
    });
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_GT(pid, 0u);
    ASSERT_GT(created, 0.0);
    EXPECT_TRUE(alive);
    EXPECT_FALSE(reused);
    // Reaped: gone.
    EXPECT_FALSE(session_guard::parent_alive(machine(), pid, created));
    // This process itself, by its own creation time.
    EXPECT_TRUE(session_guard::parent_alive(machine(), machine().processes().own_pid(),
                                            services::created_seconds(machine().processes().own_creation_time())));
}

TEST_F(GuardConformance, TheWatcherRoleRefusesAMalformedTokenWithCodeTwo) {
    // The program sits one folder above this test program in the build.
    const std::string self = backend().self_executable();
    const std::string build = platform::path::parent(platform::path::parent(self));
    const bool windows = self.size() > 4 && self.substr(self.size() - 4) == ".exe";
    const std::string program = platform::path::join(build, windows ? "Velqora.exe" : "velqora");
    if (!fs().stat_nofollow(program).exists) GTEST_SKIP() << "the program is not built: " << program;
    for (const std::string& token : {std::string(63, 'a'), std::string(63, 'a') + "A"}) {
        platform::SpawnRequest request;
        request.executable = program;
        request.arguments = {"--session-guard", "1", "1", token};
        request.timeout_seconds = 120;
        const platform::SpawnResult r = machine().processes().run(request);
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.exit_code, 2) << token << "\n" << r.err;
    }
}

}  // namespace
}  // namespace velqora::conformance
