// A real driver worker on this machine: the built program's Velqora-Driver started with its three
// pipes, recorded, fed one request and read back, against the fake NVIDIA library standing for the
// vendor's in System32 for the time of the test.
#include <string>

#include "conformance.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/diagnostics/driver_backend.hpp"
#include "velqora/services/diagnostics/nvidia_settings.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;
using services::driver_backend::DriverBackend;

// Puts `image` at `library` and takes it away again; never over a file that is there.
class PlacedLibrary {
public:
    PlacedLibrary(FileSystem& fs, std::string library, const std::string& image) : fs_(fs), library_(std::move(library)) {
        if (fs_.stat_nofollow(library_).exists) {
            missing_ = "this machine has its own " + library_;
            return;
        }
        try {
            auto file = fs_.create_exclusive(library_);
            placed_ = true;
            file->write(image);
            file->close();
        } catch (const FsError& e) {
            missing_ = std::string("the fake library cannot be put in System32: ") + e.what();
        }
    }
    ~PlacedLibrary() {
        if (!placed_) return;
        try {
            fs_.remove_nofollow(library_);
        } catch (const FsError&) {
        }
    }
    const std::string& missing() const { return missing_; }

private:
    FileSystem& fs_;
    std::string library_;
    std::string missing_;
    bool placed_ = false;
};

TEST_F(Conformance, ADriverWorkerReadsWritesAndRestoresASettingThroughItsPipes) {
    const Backend::BuiltProgram built = backend().built_program();
    const std::string library =
        path::join(services::winutil::system32_directory(machine()), services::nvidia_settings::LIBRARY);
    const PlacedLibrary placed(fs(), library, fs().read_file(built.fake_nvapi, 64u << 20));
    if (!placed.missing().empty()) GTEST_SKIP() << placed.missing();

    const std::string model = at("nvapi.json");
    write_file(model, R"({"settings": {}})");
    backend().set_child_environment("VELQORA_FAKE_NVAPI", backend().child_view(model));
    const std::string data = at("data");
    fs().create_directories(data);
    services::WriterTracking tracking(machine(), data);
    services::driver_backend::Options options;
    options.executable = built.program;
    options.tracking = &tracking;
    DriverBackend nvidia(machine(), "nvidia", options);

    const std::string power = std::to_string(services::nvidia_settings::POWER_ID);
    const Json before = nvidia.read("power");
    EXPECT_EQ(before, (Json{{"id", services::nvidia_settings::POWER_ID}, {"value", nullptr}, {"predefined", true}}));
    const Json wanted = nvidia.target("power", before);
    ASSERT_TRUE(nvidia.write("power", before, wanted));
    EXPECT_EQ(jsonutil::parse(fs().read_file(model, 1u << 20))["settings"][power]["user"], wanted["value"]);
    EXPECT_EQ(nvidia.read("power"), wanted);
    // The original was not set: restoring deletes the user's value.
    ASSERT_TRUE(nvidia.write("power", wanted, before));
    EXPECT_FALSE(jsonutil::parse(fs().read_file(model, 1u << 20))["settings"][power].contains("user"));
    EXPECT_EQ(nvidia.read("power"), before);
    backend().set_child_environment("VELQORA_FAKE_NVAPI", std::nullopt);

    for (const auto& entry : fs().list(data, 64).entries) {
        EXPECT_NE(entry.name.rfind("writers-", 0), 0u) << "every worker was unregistered: " << entry.name;
    }
}

}  // namespace
}  // namespace velqora::conformance
