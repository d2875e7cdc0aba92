// The machine experiments' PowerShell helpers, pinned byte for byte, with the data each carries.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "velqora/services/tuning/machine_experiments.hpp"

namespace velqora::services {
namespace {

namespace experiments = machine_experiments;

// Binary mode keeps the line endings as stored, since the comparison is byte for byte. A file that
// can't be opened gives an empty string, not an error, so the caller has to check for that.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/scripts/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ExperimentScripts, TextsArePinned) {
    const Json layout{{"automatic", true}, {"entries", Json::array()}};
    const std::vector<std::pair<platform::ScriptRequest, std::string>> scripts = {
        {experiments::display_controllers_request(), "machine_experiments.display_controllers.ps1"},
        {experiments::network_adapter_request(std::nullopt), "machine_experiments.network_adapter.ps1"},
        {experiments::active_interfaces_request(), "machine_experiments.active_interfaces.ps1"},
        {experiments::page_files_request(), "machine_experiments.page_files.ps1"},
        {experiments::page_files_write_request(layout), "machine_experiments.page_files_write.ps1"},
    };
    for (const auto& [request, file] : scripts) {
        const std::string pinned = fixture(file);
        // Stops the test at a missing or empty fixture; otherwise an empty request text would
        // match an empty fixture and pass.
        ASSERT_FALSE(pinned.empty()) << file;
        EXPECT_EQ(request.text, pinned) << file;
        EXPECT_EQ(request.name + ".ps1", file);
    }
    // The device ID travels as data beside the script text: no adapter gives a null under the
    // "device" key, and a given ID arrives unchanged. The display request differs, as its whole
    // data is null.
    EXPECT_EQ(experiments::network_adapter_request(std::nullopt).data, (Json{{"device", Json()}}));
    EXPECT_EQ(experiments::network_adapter_request(std::string("PCI\\VEN_10EC&DEV_8125\\01")).data,
              (Json{{"device", "PCI\\VEN_10EC&DEV_8125\\01"}}));
    EXPECT_EQ(experiments::page_files_write_request(layout).data, layout);
    EXPECT_TRUE(experiments::display_controllers_request().data.is_null());
}

}  // namespace
}  // namespace velqora::services
