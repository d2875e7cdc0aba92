#pragma once
// Start with Windows: one per-user value in the current user's Run key, and a small record of
// what this program wrote there. A Run value that the record does not account for was made or
// changed outside the program and is never touched.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::autostart {

inline constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* RUN_VALUE = "Velqora";
inline constexpr const char* BACKGROUND_ARGUMENT = "--background";
inline constexpr const char* RECORD_FILE = "autostart.json";
// Characters (code points) of the start command.
inline constexpr std::size_t MAX_COMMAND = 260;

// The record's place in the data folder.
std::string record_path(const platform::Environment& env);

// Joins arguments by the Windows command-line rules: an argument with a space or a tab (or an
// empty one) is enclosed in double quotes, a quote is escaped, and backslashes before a quote
// (or before the closing quote) are doubled.
std::string join_command_line(const std::vector<std::string>& arguments);

// The start command: the fully resolved path of `executable` (default: this program's own
// executable) and "--background". RefusalError with the user's sentence when the file does not
// exist, the command is longer than MAX_COMMAND or holds NUL, CR or LF.
std::string launch_command(platform::Platform& platform, const std::optional<std::string>& executable = std::nullopt);

// A registry operation on the Run value failed (access denied, other error).
class RegistryError : public std::runtime_error {
public:
    RegistryError(const std::string& what, platform::RegStatus status)
        : std::runtime_error(what), status_(status) {}
    platform::RegStatus status() const noexcept { return status_; }

private:
    platform::RegStatus status_;
};

// The "Velqora" value under the current user's Run key, 64-bit view.
class RunRegistry {
public:
    explicit RunRegistry(platform::Registry& registry) : registry_(registry) {}
    virtual ~RunRegistry() = default;
    // The value's text; nothing when the key or the value is missing. A value that is not REG_SZ
    // is refused (RefusalError); other failures raise RegistryError.
    virtual std::optional<std::string> read();
    // A text sets the value; nothing deletes it (an absent value is no error).
    virtual void write(const std::optional<std::string>& command);

private:
    platform::Registry& registry_;
};

class Autostart {
public:
    using CommandBuilder = std::function<std::string()>;

    // `registry` and `build_command` replace the Run key of this platform and launch_command.
    Autostart(platform::Platform& platform, std::string record_path, std::shared_ptr<RunRegistry> registry = nullptr,
              CommandBuilder build_command = {});

    // Switches start with Windows on or off. `enabled` must be a boolean. Answers
    // {"enabled", "message"}; refusals and failures raise RefusalError (or RegistryError), with the
    // Run value as it was and the record consistent with it.
    Json set(const Json& enabled);

private:
    platform::Platform& platform_;
    std::string record_path_;
    std::shared_ptr<RunRegistry> registry_;
    CommandBuilder build_command_;
    std::mutex mutex_;
};

}  // namespace velqora::services::autostart
