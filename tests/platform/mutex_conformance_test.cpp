// Named mutexes across processes, and another process's identity while it runs.
#include "conformance.hpp"
#include <thread>

#include "velqora/base/jsonutil.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

using MutexHolders = Conformance;

// The parameter is a prefix put before the mutex name, so the same test body runs once with a bare
// name and once with one in the session's "Local\" namespace.
class MutexNames : public Conformance, public ::testing::WithParamInterface<std::string> {};

TEST_P(MutexNames, SecondOpenSeesTheFirstUntilItIsGone) {
    const std::string name = GetParam() + "VelqoraConformance-" + token_;
    MutexOpen first = machine().mutexes().create(name);
    ASSERT_FALSE(first.failed);
    ASSERT_TRUE(first.handle);
    EXPECT_FALSE(first.already_exists);

    MutexOpen second = machine().mutexes().create(name);
    ASSERT_FALSE(second.failed);
    EXPECT_TRUE(second.already_exists);

    // Both handles must go before the third open. A named mutex exists as long as one handle to it
    // is open, so a handle left here would make already_exists true again.
    second.handle.reset();
    first.handle.reset();
    MutexOpen third = machine().mutexes().create(name);
    ASSERT_TRUE(third.handle);
    EXPECT_FALSE(third.already_exists) << "the name outlived every holder";
}

INSTANTIATE_TEST_SUITE_P(Names, MutexNames, ::testing::Values(std::string(), std::string("Local\\")),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // A test name suffix may be neither empty nor contain a backslash, so
                             // neither prefix can serve as its own name.
                             return info.param.empty() ? std::string("Plain") : std::string("Local");
                         });

// The two processes take turns through files: the child reports in held, the parent probes the
// name and reads the child's identity, then writes release. Results are kept in locals and checked
// once run_child_mode has returned.
TEST_F(MutexHolders, HeldByAChildIsRefusedToTheParentUntilTheChildEnds) {
    const std::string name = "Local\\VelqoraConformance-held-" + token_;
    const std::string held = at("held.json");
    const std::string release = at("release");
    bool child_held = false;
    MutexOpen while_held;
    std::optional<ProcessIdentity> child_identity;
    Json child_view;
    std::uint32_t child_pid = 0;

    // The checks run inside on_started, while the child is alive and holds the mutex.
    const SpawnResult r = run_child_mode(
        {"hold-mutex", backend().locator(), name, held, release},
        [&](SpawnRequest& req) {
            req.timeout_seconds = 90;
            req.on_started = [&](std::uint32_t pid) {
                child_pid = pid;
                child_held = wait_for_file(fs(), held);
                if (child_held) {
                    while_held = machine().mutexes().create(name);
                    // Only the handle is dropped; failed and already_exists stay for the checks
                    // below. Kept open, it would itself keep the name alive and make the later
                    // open report already_exists after the child ended.
                    while_held.handle.reset();
                    child_identity = machine().processes().identity(pid);
                    child_view = jsonutil::parse(fs().read_file(held, 4096));
                }
                // Written even when held never appeared, so that a child still waiting for it can
                // end before the timeout.
                write_file(release, "go");
            };
        });
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_TRUE(child_held) << "the child never took the mutex: " << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(while_held.failed);
    EXPECT_TRUE(while_held.already_exists) << "the parent was given a mutex its child held";

    MutexOpen after = machine().mutexes().create(name);
    ASSERT_TRUE(after.handle);
    EXPECT_FALSE(after.already_exists) << "the mutex outlived the child";

    // The parent's view of the running child agrees with the child's own.
    ASSERT_TRUE(child_identity.has_value());
    EXPECT_EQ(child_identity->pid, child_pid);
    EXPECT_EQ(child_view.at("pid").get<std::uint32_t>(), child_pid);
    EXPECT_EQ(child_identity->creation_time, child_view.at("creation_time").get<std::uint64_t>());
    // The child is started by this process, so it cannot be older; equal times are accepted.
    EXPECT_GE(child_identity->creation_time, machine().processes().own_creation_time());
    EXPECT_TRUE(backend().same_path(child_identity->image_path, child_view.at("executable").get<std::string>()))
        << child_identity->image_path;
    EXPECT_TRUE(backend().same_path(child_identity->image_path, backend().self_executable()))
        << child_identity->image_path;
    const auto self = machine().processes().identity(machine().processes().own_pid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(child_identity->user, self->user);
    // An empty command line skips these two checks instead of failing the test.
    if (!child_identity->arguments.empty()) {
        EXPECT_NE(child_identity->arguments.find("hold-mutex"), std::string::npos) << child_identity->arguments;
        EXPECT_NE(child_identity->arguments.find(name), std::string::npos) << child_identity->arguments;
    }
}

}  // namespace
}  // namespace velqora::conformance

namespace velqora::conformance {
namespace {

using GuardedMutexes = Conformance;

// The guarded wait: held by one thread, busy for another until released, then held by that one.
// (A Windows mutex is re-entrant for the thread that owns it, so the second waiter is another
// thread.)
TEST_F(GuardedMutexes, AHeldGuardedMutexIsBusyForAnotherWaiterUntilReleased) {
    const std::string name = "Local\\VelqoraConformance-guarded-" + token_;
    GuardedMutex first = machine().mutexes().wait_guarded(name, 1000);
    ASSERT_EQ(first.outcome, MutexWait::acquired);
    ASSERT_TRUE(first.held);
    // Starts as the outcome that would fail the check, so the test passes only if the thread
    // really stored busy; after below does the same with the values swapped.
    MutexWait while_held = MutexWait::acquired;
    std::thread([&] { while_held = machine().mutexes().wait_guarded(name, 50).outcome; }).join();
    EXPECT_EQ(while_held, MutexWait::busy);
    // Released on the thread that acquired it, since Windows lets only the owning thread release a
    // mutex.
    first.held.reset();
    MutexWait after = MutexWait::busy;
    std::thread([&] {
        // The guard is destroyed when the lambda ends, on the thread that took it; only the
        // outcome leaves, and join makes it readable here.
        GuardedMutex second = machine().mutexes().wait_guarded(name, 1000);
        after = second.outcome;
    }).join();
    EXPECT_EQ(after, MutexWait::acquired);
}

}  // namespace
}  // namespace velqora::conformance
