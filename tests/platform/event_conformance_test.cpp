// Named events across processes: the holder waits, another process sets it by name.
#include "conformance.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

using NamedEvents = Conformance;

// Checks named events through the machine's event service, first inside one process and then with
// a child process doing the setting. The test creates the event and keeps its handle, signals go
// by name alone, and a wait uses up the signal it sees. Once the handle is dropped, a signal to
// that name must fail, which a child reports through its exit code.
TEST_F(NamedEvents, SetsBeforeAWaitCountOnceAndNobodyHoldsAnEventThatIsGone) {
    const std::string name = "Local\\VelqoraConformance-event-" + token_;
    EXPECT_FALSE(machine().events().signal(name)) << "an event nobody made";

    EventOpen event = machine().events().create(name);
    ASSERT_FALSE(event.failed) << event.error;
    ASSERT_TRUE(event.handle);
    EXPECT_FALSE(event.already_exists);
    EXPECT_FALSE(event.handle->wait(0)) << "set without anyone setting it";

    EXPECT_TRUE(machine().events().signal(name));
    EXPECT_TRUE(machine().events().signal(name));
    // The first wait takes the signal and leaves the event unset, so the second one, with no time
    // to wait, finds nothing.
    EXPECT_TRUE(event.handle->wait(0));
    EXPECT_FALSE(event.handle->wait(0)) << "two sets before one wait count once";

    // Its own holder wakes it too.
    event.handle->set();
    EXPECT_TRUE(event.handle->wait(5));

    event.handle.reset();
    EXPECT_FALSE(machine().events().signal(name)) << "the event outlived its holder";
}

TEST_F(NamedEvents, AnotherProcessSetsIt) {
    const std::string name = "Local\\VelqoraConformance-event-child-" + token_;
    EventOpen event = machine().events().create(name);
    ASSERT_TRUE(event.handle);
    const SpawnResult r = run_child_mode({"signal-event", backend().locator(), name},
                                         [](SpawnRequest& req) { req.timeout_seconds = 90; });
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(event.handle->wait(30));
    EXPECT_FALSE(event.handle->wait(0));

    // The handle must go before the second child starts; while it is held, the same command would
    // find the event and exit with 0 as before.
    event.handle.reset();
    const SpawnResult gone = run_child_mode({"signal-event", backend().locator(), name},
                                            [](SpawnRequest& req) { req.timeout_seconds = 90; });
    ASSERT_TRUE(gone.started) << gone.error;
    EXPECT_EQ(gone.exit_code, 3) << "set an event nobody holds";
}

}  // namespace
}  // namespace velqora::conformance
