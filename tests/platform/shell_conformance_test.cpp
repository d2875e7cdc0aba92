// The shell's redraw of its icons after a desktop-icon choice: the machine's shell takes the
// request without waiting for Explorer.
#include "conformance.hpp"
#include "velqora/platform/shell.hpp"

namespace velqora::conformance {
namespace {

TEST_F(Conformance, TheShellTakesTheIconRedraw) {
    EXPECT_TRUE(machine().shell().notify_associations_changed());
    EXPECT_TRUE(machine().shell().notify_associations_changed()) << "a second call is taken as the first";
}

}  // namespace
}  // namespace velqora::conformance
