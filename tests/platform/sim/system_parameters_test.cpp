// The simulated SystemParametersInfoW store: image values and defaults, what each kind of
// parameter keeps, faults by action, and the recorded settings broadcasts.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/platform/sim/sim_system_parameters.hpp"
#include "velqora/platform/system_parameters.hpp"

namespace velqora::platform::sim::testing {
namespace {

// Unlike a fixture that opens its machine in SetUp, this one leaves it to start(), so that each
// test can choose its image. Until start() has run, both members are null and no other helper may
// be used.
class SystemParametersTest : public SimTest {
protected:
    // parameters_ points into the machine and does not own anything, so both are always set
    // together; opening a new machine alone would leave the pointer dangling.
    void start(const std::string& image = "gaming-desktop") {
        machine_ = open(image);
        parameters_ = &machine_->system_parameters();
    }
    // A fault is matched by its kind and by the prefix plus the action's name, so reads are armed
    // with an SPI_GET name and changes with an SPI_SET name. count says how many calls it hits.
    // value matters for change_after_read, where null has its own meaning.
    void arm(const std::string& kind, const std::string& action_name, int count = 1, Json value = Json()) {
        Fault f;
        f.kind = kind;
        f.target = std::string(SYSTEM_PARAMETERS_FAULT_PREFIX) + action_name;
        f.count = count;
        f.value = std::move(value);
        machine_->arm_fault(f);
    }

    std::unique_ptr<SimPlatform> machine_;
    SystemParameters* parameters_ = nullptr;
};

// Every on/off effect the simulation knows, with its pair of actions.
struct FlagCase {
    // The name of the read action. It is also the key under which the state keeps the value, for
    // the read and the change alike.
    const char* name;
    std::uint32_t get;
    std::uint32_t set;
};

// The tests loop over this table to cover the flags, both for round trips and for presence in each
// image, so a new flag has to be added here to be tested.
const std::vector<FlagCase> FLAGS = {
    {"SPI_GETMENUANIMATION", spi::GETMENUANIMATION, spi::SETMENUANIMATION},
    {"SPI_GETCOMBOBOXANIMATION", spi::GETCOMBOBOXANIMATION, spi::SETCOMBOBOXANIMATION},
    {"SPI_GETLISTBOXSMOOTHSCROLLING", spi::GETLISTBOXSMOOTHSCROLLING, spi::SETLISTBOXSMOOTHSCROLLING},
    {"SPI_GETGRADIENTCAPTIONS", spi::GETGRADIENTCAPTIONS, spi::SETGRADIENTCAPTIONS},
    {"SPI_GETMENUFADE", spi::GETMENUFADE, spi::SETMENUFADE},
    {"SPI_GETSELECTIONFADE", spi::GETSELECTIONFADE, spi::SETSELECTIONFADE},
    {"SPI_GETTOOLTIPANIMATION", spi::GETTOOLTIPANIMATION, spi::SETTOOLTIPANIMATION},
    {"SPI_GETTOOLTIPFADE", spi::GETTOOLTIPFADE, spi::SETTOOLTIPFADE},
    {"SPI_GETCURSORSHADOW", spi::GETCURSORSHADOW, spi::SETCURSORSHADOW},
    {"SPI_GETDROPSHADOW", spi::GETDROPSHADOW, spi::SETDROPSHADOW},
    {"SPI_GETDISABLEOVERLAPPEDCONTENT", spi::GETDISABLEOVERLAPPEDCONTENT, spi::SETDISABLEOVERLAPPEDCONTENT},
    {"SPI_GETCLIENTAREAANIMATION", spi::GETCLIENTAREAANIMATION, spi::SETCLIENTAREAANIMATION},
};

TEST_F(SystemParametersTest, EveryFlagKeepsItsOwnValueAsZeroOrOne) {
    start();
    ASSERT_TRUE(parameters_->available());
    for (const auto& f : FLAGS) {
        SCOPED_TRACE(f.name);
        // Both actions map to the read's name. If the change action had a name of its own, it
        // would store a value that the read never looks at.
        EXPECT_EQ(system_parameter_name(f.get), f.name);
        EXPECT_EQ(system_parameter_name(f.set), f.name);
        // Starts from 0, so that the 1 read back after the next change cannot be left over from
        // the image.
        ASSERT_TRUE(parameters_->set_boolean(f.set, 0));
        EXPECT_EQ(parameters_->get_boolean(f.get), 0);
        // The effects live in bits of the preference mask: anything nonzero reads back as 1.
        ASSERT_TRUE(parameters_->set_boolean(f.set, 7));
        EXPECT_EQ(parameters_->get_boolean(f.get), 1);
        // The state holds 1 and not the 7 that was passed in: the value is reduced when it is
        // stored, not when it is read.
        EXPECT_EQ(machine_->read_state()[SYSTEM_PARAMETERS_SECTION][f.name], 1);
    }
    // Each flag is its own: clearing one leaves the others set.
    ASSERT_TRUE(parameters_->set_boolean(spi::SETMENUFADE, 0));
    EXPECT_EQ(parameters_->get_boolean(spi::GETMENUFADE), 0);
    EXPECT_EQ(parameters_->get_boolean(spi::GETTOOLTIPFADE), 1);
}

TEST_F(SystemParametersTest, NumericParametersKeepWhatTheyWereGiven) {
    start();
    ASSERT_TRUE(parameters_->set_menu_show_delay(0));
    EXPECT_EQ(parameters_->get_menu_show_delay(), 0u);
    // The largest unsigned 32-bit number. Stored through a signed 32-bit type it would come back
    // as -1.
    ASSERT_TRUE(parameters_->set_menu_show_delay(4294967295u));
    EXPECT_EQ(parameters_->get_menu_show_delay(), 4294967295u);
    ASSERT_TRUE(parameters_->set_animation(0));
    EXPECT_EQ(parameters_->get_animation(), 0);
    // Unlike the flags above, this parameter is not reduced to 0 or 1: -3 comes back as -3, so its
    // sign has to survive storage.
    ASSERT_TRUE(parameters_->set_animation(-3));
    EXPECT_EQ(parameters_->get_animation(), -3);
    ASSERT_TRUE(parameters_->set_drag_full_windows(0));
    EXPECT_EQ(parameters_->get_drag_full_windows(), 0);

    // Another process of the run sees the same store.
    auto again = SimPlatform::open(machine_dir());
    auto* other = &again->system_parameters();
    EXPECT_EQ(other->get_menu_show_delay(), 4294967295u);
    EXPECT_EQ(other->get_animation(), -3);
    EXPECT_EQ(other->get_drag_full_windows(), 0);
}

// What a read must answer right after opening the named image. Only the cursor shadow differs
// between the images, which shows that the values come from the image and not from common
// defaults.
struct ImageCase {
    const char* image;
    std::uint32_t menu_show_delay;
    std::int32_t animation;
    std::int32_t drag_full_windows;
    std::int32_t cursor_shadow;
};

class SystemParametersImages : public SystemParametersTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(SystemParametersImages, ImageValuesAreWhatWindowsAnswers) {
    const auto& c = GetParam();
    start(c.image);
    EXPECT_EQ(parameters_->get_menu_show_delay(), c.menu_show_delay);
    EXPECT_EQ(parameters_->get_animation(), c.animation);
    EXPECT_EQ(parameters_->get_drag_full_windows(), c.drag_full_windows);
    EXPECT_EQ(parameters_->get_boolean(spi::GETCURSORSHADOW), c.cursor_shadow);
    // Every image lists every parameter the simulation knows, each a whole number.
    const Json section = machine_->read_state()[SYSTEM_PARAMETERS_SECTION];
    for (const auto& f : FLAGS) {
        // An ASSERT, so that the test stops before the next line indexes a const object with a key
        // it does not have.
        ASSERT_TRUE(section.contains(f.name)) << f.name;
        EXPECT_TRUE(section[f.name].is_number_integer()) << f.name;
    }
    // Only presence is checked for these, because not all of them are plain numbers: the mouse is
    // kept as an array of three, and a bare number is refused as a filter keys record.
    for (const char* name : {"SPI_GETANIMATION", "SPI_GETDRAGFULLWINDOWS", "SPI_GETMENUSHOWDELAY", "SPI_GETSTICKYKEYS",
                              "SPI_GETTOGGLEKEYS", "SPI_GETFILTERKEYS", "SPI_GETMOUSE", "SPI_GETMOUSETRAILS",
                              "SPI_GETKEYBOARDDELAY", "SPI_GETKEYBOARDSPEED", "SPI_GETMOUSESPEED"}) {
        EXPECT_TRUE(section.contains(name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, SystemParametersImages,
                         ::testing::Values(ImageCase{"gaming-desktop", 400, 1, 1, 0},
                                           ImageCase{"home-notebook", 400, 1, 1, 1},
                                           ImageCase{"enterprise-workstation", 400, 1, 1, 0}),
                         [](const ::testing::TestParamInfo<ImageCase>& info) {
                             std::string name = info.param.image;
                             // Test names may hold only letters, digits and underscores, so
                             // "gaming-desktop" becomes "gaming_desktop".
                             for (auto& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name;
                         });

TEST_F(SystemParametersTest, UnlistedParametersReadAsAFreshProfile) {
    start();
    machine_->update_state([](Json& state) {
        // Drops the whole section, so the reads below can only be answered from built-in defaults.
        // These belong to each parameter: menu animation falls back to 1, disabled overlapped
        // content to 0.
        state.erase(SYSTEM_PARAMETERS_SECTION);
        return true;
    });
    EXPECT_EQ(parameters_->get_menu_show_delay(), 400u);
    EXPECT_EQ(parameters_->get_animation(), 1);
    EXPECT_EQ(parameters_->get_drag_full_windows(), 1);
    EXPECT_EQ(parameters_->get_boolean(spi::GETMENUANIMATION), 1);
    EXPECT_EQ(parameters_->get_boolean(spi::GETDISABLEOVERLAPPEDCONTENT), 0);
    // A change creates the section again.
    ASSERT_TRUE(parameters_->set_boolean(spi::SETMENUANIMATION, 0));
    // Writing must also work when the section is gone, and not only replace a value inside an
    // existing one.
    EXPECT_EQ(machine_->read_state()[SYSTEM_PARAMETERS_SECTION]["SPI_GETMENUANIMATION"], 0);
}

TEST_F(SystemParametersTest, AStoredValueWindowsCouldNotAnswerFailsTheRead) {
    start();
    using Read = std::function<bool(SystemParameters&)>;
    // The reads return different optional types. Each lambda reduces its own to whether there was
    // an answer, so that one table can hold them all.
    const Read delay = [](SystemParameters& p) { return p.get_menu_show_delay().has_value(); };
    const Read animation = [](SystemParameters& p) { return p.get_animation().has_value(); };
    const Read drag = [](SystemParameters& p) { return p.get_drag_full_windows().has_value(); };
    const Read shadow = [](SystemParameters& p) { return p.get_boolean(spi::GETCURSORSHADOW).has_value(); };
    struct Case {
        const char* name;
        Json value;
        Read read;
        const char* why;
    };
    // The limits are missed by one: -1 and 4294967296 (2^32) lie just outside an unsigned 32-bit
    // number, and 2147483648 (2^31) just above a signed one. A stored null also fails the read,
    // while a name that is absent gives the default, so the two must not be treated alike.
    const std::vector<Case> broken = {
        {"SPI_GETMENUSHOWDELAY", "400", delay, "a text"},
        {"SPI_GETMENUSHOWDELAY", -1, delay, "below an unsigned 32-bit number"},
        {"SPI_GETMENUSHOWDELAY", 4294967296ll, delay, "above it"},
        {"SPI_GETANIMATION", true, animation, "a boolean is no number here"},
        {"SPI_GETANIMATION", 1.0, animation, "nor is a fraction"},
        {"SPI_GETDRAGFULLWINDOWS", 2147483648ll, drag, "above a signed 32-bit number"},
        {"SPI_GETCURSORSHADOW", Json(), shadow, "null"},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value.dump() + ": " + c.why);
        // Writes the state directly, because the setters take typed numbers and could not place a
        // text, a null or a number out of range.
        machine_->update_state([&](Json& state) {
            state[SYSTEM_PARAMETERS_SECTION][c.name] = c.value;
            return true;
        });
        EXPECT_FALSE(c.read(*parameters_));
    }
}

TEST_F(SystemParametersTest, ActionsOfAnotherKindAreRefused) {
    start();
    // The animation and menu delay actions are known, but they are not flags and have calls of
    // their own. The refusal is the same as for an unknown action.
    EXPECT_EQ(parameters_->get_boolean(spi::GETANIMATION), std::nullopt);
    EXPECT_EQ(parameters_->get_boolean(spi::GETMENUSHOWDELAY), std::nullopt);
    EXPECT_EQ(parameters_->get_boolean(spi::SETMENUFADE), std::nullopt) << "a change action is no read";
    EXPECT_EQ(parameters_->get_boolean(0x7777), std::nullopt);
    EXPECT_FALSE(parameters_->set_boolean(spi::GETMENUFADE, 0)) << "a read action is no change";
    // Passes 0 while the image holds 1, so the check at the end of the test would notice if the
    // refused call had stored its value after all.
    EXPECT_FALSE(parameters_->set_boolean(spi::SETDRAGFULLWINDOWS, 0));
    EXPECT_FALSE(parameters_->set_boolean(0x7777, 0));
    // An unknown action has no name and yields an empty text instead of an exception.
    EXPECT_EQ(system_parameter_name(0x7777), "");
    EXPECT_EQ(parameters_->get_drag_full_windows(), 1) << "the refused change stored nothing";
}

TEST_F(SystemParametersTest, ARefusedReadFailsAsOftenAsArmedAndOnlyForItsAction) {
    start();
    // Armed twice. The first and third reads below use up the two failures; the tooltip read
    // between them succeeds and uses none, so the fourth read answers 1 again.
    arm("fail_read", "SPI_GETMENUFADE", 2);
    EXPECT_EQ(parameters_->get_boolean(spi::GETMENUFADE), std::nullopt);
    EXPECT_EQ(parameters_->get_boolean(spi::GETTOOLTIPFADE), 1);
    EXPECT_EQ(parameters_->get_boolean(spi::GETMENUFADE), std::nullopt);
    EXPECT_EQ(parameters_->get_boolean(spi::GETMENUFADE), 1);
    // A fault leaves the list once its count is used up. An empty list therefore proves that it
    // fired as often as it was armed.
    EXPECT_TRUE(machine_->armed_faults().empty());

    // Three faults wait at the same time, and each must be taken by its own typed read, whatever
    // the order in which they were armed.
    arm("fail_read", "SPI_GETANIMATION");
    arm("fail_read", "SPI_GETDRAGFULLWINDOWS");
    arm("fail_read", "SPI_GETMENUSHOWDELAY");
    EXPECT_EQ(parameters_->get_animation(), std::nullopt);
    EXPECT_EQ(parameters_->get_drag_full_windows(), std::nullopt);
    EXPECT_EQ(parameters_->get_menu_show_delay(), std::nullopt);
    EXPECT_TRUE(machine_->armed_faults().empty());
}

TEST_F(SystemParametersTest, ARefusedChangeStoresNothing) {
    start();
    // Each entry pairs the action's name, used to arm the fault, with a call that makes that
    // change. There is one for each typed setter, since each has to check for faults itself.
    const std::vector<std::pair<const char*, std::function<bool(SystemParameters&)>>> changes = {
        {"SPI_SETMENUSHOWDELAY", [](SystemParameters& p) { return p.set_menu_show_delay(123); }},
        {"SPI_SETANIMATION", [](SystemParameters& p) { return p.set_animation(1); }},
        {"SPI_SETDRAGFULLWINDOWS", [](SystemParameters& p) { return p.set_drag_full_windows(0); }},
        {"SPI_SETCURSORSHADOW", [](SystemParameters& p) { return p.set_boolean(spi::SETCURSORSHADOW, 0); }},
    };
    for (const auto& [action, change] : changes) {
        SCOPED_TRACE(action);
        // Taken anew in each round, because the second call of the round before did store its
        // value.
        const Json before = machine_->read_state()[SYSTEM_PARAMETERS_SECTION];
        arm("fail_write", action);
        EXPECT_FALSE(change(*parameters_));
        EXPECT_EQ(machine_->read_state()[SYSTEM_PARAMETERS_SECTION], before);
        EXPECT_TRUE(change(*parameters_)) << "the fault fired once";
    }
    // A read fault does not refuse the change, nor a change fault the read.
    arm("fail_read", "SPI_SETMENUFADE");
    arm("fail_write", "SPI_GETMENUFADE");
    EXPECT_TRUE(parameters_->set_boolean(spi::SETMENUFADE, 0));
    EXPECT_EQ(parameters_->get_boolean(spi::GETMENUFADE), 0);
}

TEST_F(SystemParametersTest, AParameterChangesBehindTheProgramsBackAfterARead) {
    start();
    // The new value is stored after the read has taken its answer: the first read gives 400, the
    // second 20000. This lets a test change a setting between a program's check and its next look.
    arm("change_after_read", "SPI_GETMENUSHOWDELAY", 1, 20000);
    EXPECT_EQ(parameters_->get_menu_show_delay(), 400u) << "the read itself sees the old value";
    EXPECT_EQ(parameters_->get_menu_show_delay(), 20000u);
    // Places 0 first, because the default is 1. If the image's own 1 were still stored, dropping
    // the value would not be visible.
    set_system_parameter(*machine_, spi::GETANIMATION, 0);
    arm("change_after_read", "SPI_GETANIMATION", 1, Json());
    EXPECT_EQ(parameters_->get_animation(), 0);
    EXPECT_EQ(parameters_->get_animation(), 1) << "null drops the value back to the default";
}

TEST_F(SystemParametersTest, BroadcastsAreRecordedInOrderAndBounded) {
    start();
    EXPECT_TRUE(setting_broadcasts(*machine_).empty());
    parameters_->broadcast_setting_change(0);
    parameters_->broadcast_setting_change(spi::SETANIMATION);
    EXPECT_EQ(setting_broadcasts(*machine_), (std::vector<std::uint64_t>{0, spi::SETANIMATION}));
    // With the two broadcasts above, MAX_SETTING_BROADCASTS + 12 are sent in all, so the twelve
    // oldest are dropped: the first two and 1000 to 1009. That leaves 1010 at the front.
    for (std::uint64_t i = 0; i < MAX_SETTING_BROADCASTS + 10; ++i) parameters_->broadcast_setting_change(1000 + i);
    const auto recorded = setting_broadcasts(*machine_);
    ASSERT_EQ(recorded.size(), MAX_SETTING_BROADCASTS);
    EXPECT_EQ(recorded.front(), 1010u) << "the oldest ones go first";
    EXPECT_EQ(recorded.back(), 1000u + MAX_SETTING_BROADCASTS + 9);
}

TEST_F(SystemParametersTest, KeyboardAndMouseParametersRoundTripInTheirOwnForms) {
    start();
    // The accessibility keys keep their dwFlags, each record its own.
    ASSERT_TRUE(parameters_->set_keys_flags(spi::SETSTICKYKEYS, 0x1FA));
    EXPECT_EQ(parameters_->get_keys_flags(spi::GETSTICKYKEYS), 0x1FAu);
    EXPECT_EQ(parameters_->get_keys_flags(spi::GETTOGGLEKEYS), 0x22u) << "the image's toggle keys are untouched";
    EXPECT_EQ(machine_->read_state()[SYSTEM_PARAMETERS_SECTION]["SPI_GETSTICKYKEYS"], 0x1FA);

    // All five numbers differ, so two fields swapped on the way to the state or back would break
    // the comparison.
    const FilterKeys filter{0x7A, 900, 800, 300, 20};
    ASSERT_TRUE(parameters_->set_filter_keys(filter));
    EXPECT_EQ(parameters_->get_filter_keys(), filter) << "all five fields come back";

    ASSERT_TRUE(parameters_->set_mouse({4, 12, 2}));
    EXPECT_EQ(parameters_->get_mouse(), (MouseParameters{4, 12, 2}));
    // The state keeps the three numbers in the same order as the struct. Images and faults that
    // place a raw value have to use this form.
    EXPECT_EQ(machine_->read_state()[SYSTEM_PARAMETERS_SECTION]["SPI_GETMOUSE"], Json::array({4, 12, 2}));

    struct Number {
        std::uint32_t get;
        std::uint32_t set;
        std::uint32_t value;
    };
    // Includes 0 for the keyboard speed, which must come back as a stored value and not be taken
    // for an unset one that falls back to a default.
    const std::vector<Number> numbers = {{spi::GETMOUSETRAILS, spi::SETMOUSETRAILS, 7},
                                         {spi::GETKEYBOARDDELAY, spi::SETKEYBOARDDELAY, 3},
                                         {spi::GETKEYBOARDSPEED, spi::SETKEYBOARDSPEED, 0},
                                         {spi::GETMOUSESPEED, spi::SETMOUSESPEED, 20}};
    for (const auto& n : numbers) {
        SCOPED_TRACE(system_parameter_action_name(n.set));
        ASSERT_TRUE(parameters_->set_unsigned(n.set, n.value));
        EXPECT_EQ(parameters_->get_unsigned(n.get), n.value);
    }
    // Each call takes only the actions of its own form.
    EXPECT_EQ(parameters_->get_keys_flags(spi::GETFILTERKEYS), std::nullopt);
    EXPECT_FALSE(parameters_->set_keys_flags(spi::SETMOUSE, 0));
    EXPECT_EQ(parameters_->get_unsigned(spi::GETSTICKYKEYS), std::nullopt);
    // The menu delay is an unsigned number too, but it has a typed setter of its own, so the
    // general call refuses it.
    EXPECT_FALSE(parameters_->set_unsigned(spi::SETMENUSHOWDELAY, 0));
    EXPECT_EQ(parameters_->get_unsigned(spi::GETMENUFADE), std::nullopt);
}

TEST_F(SystemParametersTest, KeyboardAndMouseRecordsOfAnotherShapeFailTheRead) {
    start();
    struct Case {
        const char* name;
        Json value;
        std::function<bool(SystemParameters&)> read;
    };
    const auto filter = [](SystemParameters& p) { return p.get_filter_keys().has_value(); };
    const auto mouse = [](SystemParameters& p) { return p.get_mouse().has_value(); };
    const auto sticky = [](SystemParameters& p) { return p.get_keys_flags(spi::GETSTICKYKEYS).has_value(); };
    const auto trails = [](SystemParameters& p) { return p.get_unsigned(spi::GETMOUSETRAILS).has_value(); };
    // Several entries carry the default numbers in the wrong form: 126 is 0x7E and 510 is 0x1FE,
    // both expected as defaults below. They are refused for their shape and not for their size. A
    // record with missing fields fails as a whole; the gaps are not filled with defaults.
    const std::vector<Case> broken = {
        {"SPI_GETFILTERKEYS", Json{{"dwFlags", 126}}, filter},
        {"SPI_GETFILTERKEYS", 126, filter},
        {"SPI_GETFILTERKEYS",
         Json{{"dwFlags", -1}, {"iWaitMSec", 0}, {"iDelayMSec", 0}, {"iRepeatMSec", 0}, {"iBounceMSec", 0}}, filter},
        {"SPI_GETMOUSE", Json::array({6, 10}), mouse},
        {"SPI_GETMOUSE", Json::array({6, 10, "1"}), mouse},
        {"SPI_GETSTICKYKEYS", Json::array({510}), sticky},
        {"SPI_GETMOUSETRAILS", -1, trails},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value.dump());
        machine_->update_state([&](Json& state) {
            state[SYSTEM_PARAMETERS_SECTION][c.name] = c.value;
            return true;
        });
        EXPECT_FALSE(c.read(*parameters_));
    }
    // A fresh profile's records when the section lists none.
    machine_->update_state([](Json& state) {
        state.erase(SYSTEM_PARAMETERS_SECTION);
        return true;
    });
    EXPECT_EQ(parameters_->get_keys_flags(spi::GETSTICKYKEYS), 0x1FEu);
    EXPECT_EQ(parameters_->get_filter_keys(), (FilterKeys{0x7E, 1000, 1000, 500, 0}));
    EXPECT_EQ(parameters_->get_mouse(), (MouseParameters{6, 10, 1}));
    EXPECT_EQ(parameters_->get_unsigned(spi::GETMOUSESPEED), 10u);
}

TEST_F(SystemParametersTest, KeyboardAndMouseCallsTakeTheirFaults) {
    start();
    // One fault for each form of read: flags, filter record, mouse triple and plain number. All
    // are armed before the first call, so a read that took another's fault would leave the list
    // uneven.
    arm("fail_read", "SPI_GETSTICKYKEYS");
    arm("fail_read", "SPI_GETFILTERKEYS");
    arm("fail_read", "SPI_GETMOUSE");
    arm("fail_read", "SPI_GETKEYBOARDSPEED");
    EXPECT_EQ(parameters_->get_keys_flags(spi::GETSTICKYKEYS), std::nullopt);
    EXPECT_EQ(parameters_->get_filter_keys(), std::nullopt);
    EXPECT_EQ(parameters_->get_mouse(), std::nullopt);
    EXPECT_EQ(parameters_->get_unsigned(spi::GETKEYBOARDSPEED), std::nullopt);
    EXPECT_TRUE(machine_->armed_faults().empty());

    // Taken once for all four changes, since each of them is refused and the section has to stay
    // the same throughout.
    const Json before = machine_->read_state()[SYSTEM_PARAMETERS_SECTION];
    arm("fail_write", "SPI_SETTOGGLEKEYS");
    arm("fail_write", "SPI_SETFILTERKEYS");
    arm("fail_write", "SPI_SETMOUSE");
    arm("fail_write", "SPI_SETMOUSESPEED");
    EXPECT_FALSE(parameters_->set_keys_flags(spi::SETTOGGLEKEYS, 0));
    EXPECT_FALSE(parameters_->set_filter_keys({}));
    EXPECT_FALSE(parameters_->set_mouse({0, 0, 0}));
    EXPECT_FALSE(parameters_->set_unsigned(spi::SETMOUSESPEED, 3));
    EXPECT_EQ(machine_->read_state()[SYSTEM_PARAMETERS_SECTION], before) << "nothing refused was stored";

    // The value must have the form the state keeps, here an array of three. The first read still
    // answers the image's own {0, 0, 0}.
    arm("change_after_read", "SPI_GETMOUSE", 1, Json::array({1, 2, 3}));
    EXPECT_EQ(parameters_->get_mouse(), (MouseParameters{0, 0, 0}));
    EXPECT_EQ(parameters_->get_mouse(), (MouseParameters{1, 2, 3}));
}

TEST_F(SystemParametersTest, TestHelpersReadAndPlaceRawValues) {
    start();
    set_system_parameter(*machine_, spi::SETMENUFADE, 5);  // either action names the parameter
    EXPECT_EQ(system_parameter(*machine_, spi::GETMENUFADE), 5);
    // The helper places 5 past the setter, which would have stored 1. The read does not reduce it,
    // so a test can see exactly what was placed.
    EXPECT_EQ(parameters_->get_boolean(spi::GETMENUFADE), 5) << "a raw value is answered as it is";
    // For an unknown action the reading helper returns nothing, while the placing helper throws,
    // because a value silently not placed would leave a test running on a wrong assumption.
    EXPECT_EQ(system_parameter(*machine_, 0x7777), std::nullopt);
    EXPECT_THROW(set_system_parameter(*machine_, 0x7777, 1), InternalError);
    // This lookup keeps the two actions apart, unlike system_parameter_name, which gives the
    // read's name for both. Faults on changes depend on that difference.
    EXPECT_EQ(system_parameter_action_name(spi::SETMENUFADE), "SPI_SETMENUFADE");
    EXPECT_EQ(system_parameter_action_name(spi::GETMENUFADE), "SPI_GETMENUFADE");
}

}  // namespace
}  // namespace velqora::platform::sim::testing
