#pragma once
// The settings-file formats' tests: their golden files, the sentence a refusal carries, and the
// settings files on the simulated drive as another program writes and reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::settings_files {

// The bytes of tests/fixtures/game_settings/<name>.
inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/game_settings/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The golden output's name beside an input: "crlf.ini" → "crlf.after.ini".
inline std::string after_name(const std::string& file) {
    const auto dot = file.rfind('.');
    return file.substr(0, dot) + ".after" + file.substr(dot);
}

// The sentence of the AdjustmentError that `run` raises ("" when it raises none).
inline std::string refusal(const std::function<void()>& run) {
    try {
        run();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return "";
}

// Writes a file on the machine's drive behind the program's back, its folders made first.
inline void put_drive(platform::sim::SimPlatform& sim, const std::string& path, const std::string& bytes) {
    const std::filesystem::path host = sim.host_path(path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << bytes;
}

// The bytes of a file on the machine's drive ("" when it is missing).
inline std::string read_drive(platform::sim::SimPlatform& sim, const std::string& path) {
    std::ifstream in(sim.host_path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace velqora::settings_files
