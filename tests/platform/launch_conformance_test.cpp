// A program started without waiting for it: it runs on its own and is seen to end; a program
// that does not exist is not started.
#include <chrono>
#include <thread>

#include "conformance.hpp"
#include "velqora/platform/processes.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

TEST_F(Conformance, ALaunchedProgramReturnsAtOnceAndIsSeenToEnd) {
    // It works in the folder above the scratch one: Wine may still hold an ended process's working
    // folder open for a moment, and the scratch folder is removed right after the test.
    const std::string folder = path::parent(scratch_);
    std::unique_ptr<Launched> child =
        machine().processes().launch(backend().self_executable(), {CHILD_FLAG, "sleep", "0"}, folder);
    ASSERT_TRUE(child);
    EXPECT_GT(child->pid(), 0u);
    // Bounded only so that a child that never ends fails the test instead of hanging it.
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
        ended = child->exited();
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ended);

    EXPECT_FALSE(machine().processes().launch(at("missing-program.exe"), {}, folder));
}

}  // namespace
}  // namespace velqora::conformance
