// The machine's version resource read against the portable reader, on programs built by MinGW
// with and without a windres VERSIONINFO: Windows (GetFileVersionInfoW) and the simulated machine
// must read the file version, not the product version, and agree on what holds none.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conformance.hpp"
#include "velqora/platform/file_versions.hpp"

namespace velqora::conformance {

#ifdef VELQORA_VERSION_SAMPLES
extern const std::string_view SAMPLE_WITH_VERSION;
extern const std::string_view SAMPLE_WITHOUT_VERSION;
#endif

namespace {

using namespace velqora::platform;

class FileVersionsTest : public Conformance {};

TEST_F(FileVersionsTest, MachineAndPortableReaderAgree) {
#ifndef VELQORA_VERSION_SAMPLES
    GTEST_SKIP() << "built without MinGW gcc and windres: no sample programs";
#else
    struct Case {
        std::string name;
        std::optional<std::string> content;  // nothing: the file is not there
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"with_version.exe", std::string(SAMPLE_WITH_VERSION), "4.3.2.1"},
        {"without_version.exe", std::string(SAMPLE_WITHOUT_VERSION), std::nullopt},
        {"text.exe", std::string("MZ this is not an image"), std::nullopt},
        {"empty.exe", std::string(), std::nullopt},
        {"missing.exe", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = at(c.name);
        if (c.content) write_file(file, *c.content);
        EXPECT_EQ(portable_file_version(fs(), file), c.expected);
        EXPECT_EQ(machine().file_versions().file_version(file), c.expected);
    }
    // A folder is no executable.
    EXPECT_EQ(machine().file_versions().file_version(scratch_), std::nullopt);
#endif
}

}  // namespace
}  // namespace velqora::conformance
