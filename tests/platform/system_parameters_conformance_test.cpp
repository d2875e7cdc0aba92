// System parameters: the submenu delay and the keyboard and mouse round trips that every backend
// implements (Wine included), and the accessibility-key records read with their own size.
#include <cstdint>
#include <optional>
#include <vector>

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

// The keyboard numbers and SPI_GETMOUSE's three integers; each comes back as it was. The pointer
// speed is only read here.
TEST_F(SystemParametersConformance, KeyboardAndMouseParametersReadBackWhatWasSet) {
    struct Number {
        std::uint32_t get;
        std::uint32_t set;
        std::uint32_t lowest;
        std::uint32_t highest;
    };
    // The pointer speed is changed through pvParam, as Windows takes it; Wine reads that change
    // from uiParam instead, so its round trip is checked on the simulated machine's own tests.
    const Number numbers[] = {{spi::GETKEYBOARDDELAY, spi::SETKEYBOARDDELAY, 0, 3},
                              {spi::GETKEYBOARDSPEED, spi::SETKEYBOARDSPEED, 0, 31}};
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.set);
        const auto before = parameters_->get_unsigned(n.get);
        ASSERT_TRUE(before.has_value());
        ASSERT_GE(*before, n.lowest);
        ASSERT_LE(*before, n.highest);
        const std::uint32_t other = *before == n.highest ? n.lowest : n.highest;
        EXPECT_TRUE(parameters_->set_unsigned(n.set, other));
        EXPECT_EQ(parameters_->get_unsigned(n.get), other);
        EXPECT_TRUE(parameters_->set_unsigned(n.set, *before));
        EXPECT_EQ(parameters_->get_unsigned(n.get), before);
    }

    const auto speed = parameters_->get_unsigned(spi::GETMOUSESPEED);
    ASSERT_TRUE(speed.has_value());
    EXPECT_GE(*speed, 1u);
    EXPECT_LE(*speed, 20u);

    const auto mouse = parameters_->get_mouse();
    ASSERT_TRUE(mouse.has_value());
    const MouseParameters other{(*mouse)[0], (*mouse)[1], (*mouse)[2] == 0 ? 1 : 0};
    EXPECT_TRUE(parameters_->set_mouse(other));
    EXPECT_EQ(parameters_->get_mouse(), other);
    EXPECT_TRUE(parameters_->set_mouse(*mouse));
    EXPECT_EQ(parameters_->get_mouse(), mouse);
}

// The accessibility-key records are answered when asked with their own size; an action of
// another form is refused before it reaches Windows.
TEST_F(SystemParametersConformance, AccessibilityKeyRecordsAreRead) {
    EXPECT_TRUE(parameters_->get_keys_flags(spi::GETSTICKYKEYS).has_value());
    EXPECT_TRUE(parameters_->get_keys_flags(spi::GETTOGGLEKEYS).has_value());
    EXPECT_TRUE(parameters_->get_filter_keys().has_value());
    EXPECT_FALSE(parameters_->get_keys_flags(spi::GETMOUSE).has_value());
    EXPECT_FALSE(parameters_->get_unsigned(spi::GETSTICKYKEYS).has_value());
}

}  // namespace
}  // namespace velqora::conformance
