// System parameters: the submenu delay round trip that every backend implements (Wine included).
#include <cstdint>
#include <optional>

#include "conformance.hpp"
#include "velqora/platform/system_parameters.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

class SystemParametersConformance : public Conformance {
protected:
    void SetUp() override {
        Conformance::SetUp();
        parameters_ = &machine().system_parameters();
        ASSERT_TRUE(parameters_->available());
        original_ = parameters_->get_menu_show_delay();
        ASSERT_TRUE(original_.has_value());
    }
    // The user's own delay comes back whatever the test did.
    void TearDown() override {
        if (parameters_ && original_) parameters_->set_menu_show_delay(*original_);
        Conformance::TearDown();
    }

    SystemParameters* parameters_ = nullptr;
    std::optional<std::uint32_t> original_;
};

TEST_F(SystemParametersConformance, MenuShowDelayReadsBackWhatWasSet) {
    const std::uint32_t other = *original_ == 137 ? 251 : 137;
    for (const std::uint32_t value : {other, 0u, *original_}) {
        ASSERT_TRUE(parameters_->set_menu_show_delay(value)) << value;
        EXPECT_EQ(parameters_->get_menu_show_delay(), value);
    }
    // The broadcast is fire and forget: it returns whether or not anyone listens.
    parameters_->broadcast_setting_change(spi::SETMENUSHOWDELAY);
}

}  // namespace
}  // namespace velqora::conformance
