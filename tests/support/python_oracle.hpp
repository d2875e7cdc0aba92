#pragma once
// Python 3 as an outside oracle: a script reads the file named by its first argument and writes
// its answer to the file named by its second. The answer, or nullopt with a test failure recorded
// when Python did not run or the script failed.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "sim_test_support.hpp"

namespace velqora::oracle {

inline std::optional<std::string> run_python(const std::string& script, const std::string& input) {
    const platform::sim::testing::TempDir dir;
    const std::filesystem::path root(dir.path());
    const auto write = [](const std::filesystem::path& p, const std::string& bytes) {
        std::ofstream out(p, std::ios::binary);
        out << bytes;
    };
    write(root / "oracle.py", script);
    write(root / "in.bin", input);
    const std::string cmd = "python3 '" + (root / "oracle.py").string() + "' '" + (root / "in.bin").string() + "' '" +
                            (root / "out.bin").string() + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start python3";
        return std::nullopt;
    }
    std::string messages;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) messages += buf;
    if (const int rc = pclose(pipe); rc != 0) {
        ADD_FAILURE() << "python3 failed (" << rc << "): " << messages;
        return std::nullopt;
    }
    std::ifstream in(root / "out.bin", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace velqora::oracle
