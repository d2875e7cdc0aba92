// A picked game stays the process the user saw: on a real child process the target's identity
// (id, creation time, executable, DOMAIN\user) is read as the list reads it, still matches while
// the child runs, follows a relaunch of the same executable, and stops matching once it ends.
// The child runs from a copy of this program under a name of its own, so that this process (the
// same executable otherwise) never counts as the program relaunched.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "conformance.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/discovery/game_targets.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;
namespace targets = velqora::services::game_targets;

using GameTargetIdentity = Conformance;

// A new process lays out its parameters once it runs; the bound only keeps a broken start from
// hanging the suite.
std::optional<services::ProcessFacts> settled_identity(Platform& p, std::uint32_t pid) {
    std::optional<services::ProcessFacts> facts;
    for (int i = 0; i < 200; ++i) {
        facts = services::process_identity(p, pid);
        if (facts && facts->created > 0.0 && !facts->exe.empty() && !facts->user.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return facts;
}

TEST_F(GameTargetIdentity, AChildIsTheSameTargetWhileItRunsAndNotAfterItEnds) {
    auto& p = machine().processes();
    const std::filesystem::path copy = std::filesystem::path(backend().child_view(scratch_)) / "alvo_conformance.exe";
    std::filesystem::copy_file(backend().self_executable(), copy, std::filesystem::copy_options::overwrite_existing);
    std::unique_ptr<Launched> child = p.launch(copy.string(), {CHILD_FLAG, "sleep", "60"}, scratch_);
    ASSERT_TRUE(child);
    const auto facts = settled_identity(machine(), child->pid());
    ASSERT_TRUE(facts.has_value());
    ASSERT_GT(facts->created, 0.0);
    ASSERT_FALSE(facts->exe.empty());
    const auto self = services::own_identity(machine());
    EXPECT_EQ(facts->user, self.user) << "a child runs as its parent's DOMAIN\\user";
    EXPECT_NE(facts->user.find('\\'), std::string::npos) << facts->user;

    targets::GameTargets list(machine());
    const targets::Target seen{child->pid(), facts->name, facts->exe, facts->user, facts->created, 0.0, {}};
    EXPECT_TRUE(list.running(seen));
    // Another creation time under the same id is another process, but the same executable of the
    // same user still counts as the program running (a relaunch).
    targets::Target relaunched = seen;
    relaunched.pid = 0;
    relaunched.created = seen.created - 1.0;
    EXPECT_TRUE(list.running(relaunched));
    targets::Target elsewhere = relaunched;
    elsewhere.exe += ".other.exe";
    EXPECT_FALSE(list.running(elsewhere)) << "another executable is not the program";

    const auto again = services::process_identity(machine(), child->pid());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->created, facts->created) << "the creation time reads the same every time";
    EXPECT_EQ(again->exe, facts->exe);

    EXPECT_EQ(p.terminate(child->pid(), facts->creation_filetime, 10.0), TerminateOutcome::ended);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !list.running(seen);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(gone) << "an ended child is no longer the target";
    EXPECT_FALSE(list.running(relaunched)) << "nor is its executable, with no process left running it";
}

}  // namespace
}  // namespace velqora::conformance
