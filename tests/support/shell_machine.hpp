#pragma once
// A fresh simulated machine per test, in a folder of its own, with the clock standing still.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "sim_test_support.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::testing {

class ShellMachine : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(temp_.path()) / "machine";
        sim_ = platform::sim::SimPlatform::open(dir_.string(), image());
        sim_->set_manual_clock(1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1717171717)));
    }
    void TearDown() override { sim_.reset(); }
    virtual std::string image() const { return {}; }

    platform::sim::SimPlatform& sim() { return *sim_; }

    // A small file on the simulated drive (parents created).
    void put_file(const std::string& windows_path, const std::string& bytes = "MZ") {
        sim_->fs().create_directories(platform::path::parent(windows_path));
        auto f = sim_->fs().create_exclusive(windows_path);
        f->write(bytes);
        f->sync();
        f->close();
    }
    bool exists(const std::string& windows_path) { return sim_->fs().stat_nofollow(windows_path).exists; }

    platform::sim::testing::TempDir temp_;
    std::filesystem::path dir_;
    std::unique_ptr<platform::sim::SimPlatform> sim_;
};

}  // namespace velqora::testing
