#pragma once
// Shared pieces of the simulated machine's tests: a fresh machine folder per test, and this test
// program started again as a helper process on the same machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::platform::sim::testing {

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velqora-sim-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A test with its own machine folder ("<temp>/machine").
class SimTest : public ::testing::Test {
protected:
    std::string machine_dir() const { return temp_.path() + "/machine"; }
    std::unique_ptr<SimPlatform> open(const std::string& image = "gaming-desktop") {
        return SimPlatform::open(machine_dir(), image);
    }
    TempDir temp_;
};

// Sets an environment variable for the scope (children started meanwhile inherit it).
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name.c_str())) old_ = old;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// An Environment with fixed answers.
class FixedEnvironment : public Environment {
public:
    explicit FixedEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
    std::optional<std::string> get(const std::string& name) const override {
        auto it = values_.find(name);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, std::string> values_;
};

inline constexpr const char* CHILD_MODE_VARIABLE = "VELQORA_SIM_TEST_CHILD";

// Runs this test program again as a helper process: it runs only the SimChild test, which
// reads its request (JSON) from standard input and prints "RESULT:<json>" on one line.
inline SpawnResult run_child(Processes& processes, const std::string& mode, const Json& request) {
    ScopedEnv gate(CHILD_MODE_VARIABLE, mode);
    SpawnRequest r;
    r.executable = std::filesystem::read_symlink("/proc/self/exe").string();
    r.arguments = {"--gtest_filter=SimChild.Run"};
    r.stdin_data = request.dump();
    r.timeout_seconds = 120;
    return processes.run(r);
}

inline Json child_result(const SpawnResult& r) {
    const auto pos = r.out.find("RESULT:");
    if (pos == std::string::npos) return Json();
    const auto end = r.out.find('\n', pos);
    return Json::parse(r.out.substr(pos + 7, end == std::string::npos ? std::string::npos : end - pos - 7));
}

}  // namespace velqora::platform::sim::testing
