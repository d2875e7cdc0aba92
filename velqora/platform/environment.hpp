#pragma once
#include <optional>
#include <string>

namespace velqora::platform {

// Process environment variables (UTF-8). Absent and empty are different answers.
class Environment {
public:
    virtual ~Environment() = default;
    virtual std::optional<std::string> get(const std::string& name) const = 0;
};

}  // namespace velqora::platform
