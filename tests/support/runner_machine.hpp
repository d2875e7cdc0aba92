#pragma once
// A simulated machine per test for the command runner, the helper tracking, elevation and the
// Windows context, with a data folder of its own and helpers to list processes on the machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "sim_test_support.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::testing {

inline constexpr const char* POWERSHELL = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
inline constexpr std::uint64_t SOME_FILETIME = 133691768771234567ull;

class RunnerMachine : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = platform::sim::SimPlatform::open(temp_.path() + "/machine", image());
        data_ = temp_.path() + "/data";
        std::filesystem::create_directories(data_);
    }
    void TearDown() override { sim_.reset(); }
    virtual std::string image() const { return "gaming-desktop"; }

    platform::sim::SimPlatform& machine() { return *sim_; }

    // A process of the machine's table in the image's notation.
    Json listed(std::uint32_t pid, const std::string& image_path, const std::string& arguments,
                std::uint64_t creation_time = SOME_FILETIME, const std::string& user = "DESKTOP-7Q4M2KJ\\Lucas") {
        Json p = Json::object();
        p["pid"] = pid;
        p["parent_pid"] = 1000;
        p["name"] = platform::path::file_name(image_path);
        p["image_path"] = image_path;
        p["user"] = user;
        p["arguments"] = arguments;
        p["creation_time"] = creation_time;
        return p;
    }
    // A Windows PowerShell helper listed with id `pid`.
    Json powershell(std::uint32_t pid, std::uint64_t creation_time = SOME_FILETIME) {
        return listed(pid, POWERSHELL, std::string("\"") + POWERSHELL + "\" -NoProfile -Command Get-Date", creation_time);
    }
    // Many processes in one change of the machine.
    void put_processes(const std::vector<Json>& processes) {
        machine().update_state([&](Json& s) {
            for (const auto& p : processes) s["processes"].push_back(p);
            return true;
        });
    }
    bool listed_now(std::uint32_t pid) {
        const Json state = machine().read_state();
        for (const auto& p : state["processes"]) {
            if (p.value("pid", 0u) == pid) return true;
        }
        return false;
    }
    void arm(const std::string& kind, const std::string& target) {
        platform::sim::Fault f;
        f.kind = kind;
        f.target = target;
        machine().arm_fault(f);
    }
    bool exists(const std::string& host_path) { return std::filesystem::exists(host_path); }

    platform::sim::testing::TempDir temp_;
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::string data_;
};

}  // namespace velqora::testing
