// The shell on the machine: the redraw of its icons after a desktop-icon choice, taken without
// waiting for Explorer; and a program opened by the desktop's own shell as the signed-in user.
#include "conformance.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/shell.hpp"

namespace velqora::conformance {
namespace {

TEST_F(Conformance, TheShellTakesTheIconRedraw) {
    EXPECT_TRUE(machine().shell().notify_associations_changed());
    EXPECT_TRUE(machine().shell().notify_associations_changed()) << "a second call is taken as the first";
}

// hostname.exe prints the computer's name and ends: harmless to start, with no arguments.
TEST_F(Conformance, TheDesktopsShellTakesAProgramToOpen) {
    const auto system32 = fs().known_folder(platform::KnownFolder::system32);
    ASSERT_TRUE(system32.has_value());
    const std::string program = platform::path::join(*system32, "hostname.exe");
    if (!fs().stat_nofollow(program).exists) write_file(program, "MZ");
    EXPECT_EQ(machine().shell().open_as_desktop_user(program), platform::Shell::DesktopOpen::requested);
}

}  // namespace
}  // namespace velqora::conformance
