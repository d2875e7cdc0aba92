#pragma once
// A simulated machine with the fake vendor libraries (tests/fakes) and their models: the model
// file a fake reads, the log of the calls it took, and copies of the fakes in the machine's
// System32 under the vendors' names for the driver worker to find.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::testing {

class FakeDriverTest : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        machine_ = open();
        nvapi_model_ = temp_.path() + "/nvapi.json";
        adlx_model_ = temp_.path() + "/adlx.json";
        nvapi_env_ = std::make_unique<platform::sim::testing::ScopedEnv>("VELQORA_FAKE_NVAPI", nvapi_model_);
        adlx_env_ = std::make_unique<platform::sim::testing::ScopedEnv>("VELQORA_FAKE_ADLX", adlx_model_);
    }

    platform::sim::SimPlatform& machine() { return *machine_; }

    static void write_text(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string read_text(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::vector<std::string> lines_of(const std::string& path) {
        std::vector<std::string> out;
        std::istringstream in(read_text(path));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    void nvapi(const Json& model) { write_text(nvapi_model_, model.dump()); }
    Json nvapi() { return jsonutil::parse(read_text(nvapi_model_)); }
    std::vector<std::string> nvapi_log() { return lines_of(nvapi_model_ + ".log"); }
    void adlx(const Json& model) { write_text(adlx_model_, model.dump()); }
    Json adlx() { return jsonutil::parse(read_text(adlx_model_)); }
    std::vector<std::string> adlx_log() { return lines_of(adlx_model_ + ".log"); }
    void clear_logs() {
        std::filesystem::remove(nvapi_model_ + ".log");
        std::filesystem::remove(adlx_model_ + ".log");
    }

    std::string system32() { return winutil::system32_directory(machine()); }
    // Copies a fake into the machine at a Windows path (its folders made).
    void install(const std::string& fake, const std::string& windows_path) {
        const std::string host = machine().host_path(windows_path);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::filesystem::copy_file(fake, host, std::filesystem::copy_options::overwrite_existing);
    }

    std::unique_ptr<platform::sim::SimPlatform> machine_;
    std::string nvapi_model_, adlx_model_;
    std::unique_ptr<platform::sim::testing::ScopedEnv> nvapi_env_, adlx_env_;
};

// How many lines of the log are exactly `line`.
inline std::size_t count_of(const std::vector<std::string>& log, const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : log) n += l == line ? 1 : 0;
    return n;
}

// The error sentence `body` raises as an AdjustmentError; empty when it raises none.
template <class Body>
std::string refusal_of(Body&& body) {
    try {
        body();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return {};
}

}  // namespace velqora::services::testing
