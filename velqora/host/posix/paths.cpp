/*
 * Selects the POSIX conventions for this build and finds the user's home folder in the account
 * database.
 */
#include "velqora/host/paths.hpp"

#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace velqora::paths {

Style host_style() { return Style::posix; }

std::optional<std::string> account_home_dir() {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A missing account returns 0 with found null, so both are tested. pw_dir points into buf and
    // must be copied out.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir) {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace velqora::paths
