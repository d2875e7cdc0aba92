// The display inventory: which adapters give rows, which rates count at the current resolution,
// when a rate is suggested, and the bounds of adapters, modes, monitors and time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/unicode.hpp"
#include "velqora/platform/sim/sim_displays.hpp"
#include "velqora/platform/displays.hpp"
#include "velqora/services/diagnostics/display_analysis.hpp"

namespace velqora::services::display_analysis {
namespace {

using platform::DisplayDevice;
using platform::DisplayMode;
namespace display = platform::display;

// The defaults give a 32-bit mode with no flags, so the cases below spell out depth or flags only
// where those are what is being tested.
DisplayMode mode(std::uint32_t width, std::uint32_t height, std::uint32_t hz, std::uint32_t bpp = 32,
                 std::uint32_t flags = 0) {
    DisplayMode m;
    m.width = width;
    m.height = height;
    m.frequency = hz;
    m.bits_per_pixel = bpp;
    m.display_flags = flags;
    return m;
}

// Writes only the units of the text and no terminator, so the text must fit in N units. Callers
// assign a fresh DisplayDevice first, so nothing from an earlier answer is left behind the text.
template <std::size_t N>
void put(std::array<char16_t, N>& out, const std::string& text) {
    const std::u16string units = unicode::utf16_from_utf8_replacing(text);
    std::copy(units.begin(), units.end(), out.begin());
}

// The baseline that each case starts from. Left unchanged it gives one row: attached, primary, 60
// Hz now and up to 144 Hz at the same resolution, hence a suggestion of 144.
struct FakeAdapter {
    std::string name = "\\\\.\\DISPLAY1";
    std::uint32_t flags = display::ATTACHED_TO_DESKTOP | display::PRIMARY_DEVICE;
    std::string id = "PCI\\VEN_10DE&DEV_2783";
    std::optional<DisplayMode> current = mode(1920, 1080, 60);
    // Deliberately out of order: the report is expected to list 60, 120, 144, so the analysis has
    // to sort what it reads.
    std::vector<DisplayMode> modes = {mode(1920, 1080, 60), mode(1920, 1080, 144), mode(1920, 1080, 120)};
    std::vector<std::uint32_t> monitors = {display::MONITOR_ACTIVE};
};

// Scripted user32 calls; each call may move the clock forward.
class FakeDisplays : public platform::Displays {
public:
    // Looked up by name after the first enumeration, so two adapters with the same name would both
    // resolve to the first.
    std::vector<FakeAdapter> adapters;
    // The only clock the analysis sees, since the tests pass a lambda that reads this field. Time
    // moves only when a call adds the step, so deadline cases do not depend on how fast the
    // machine is.
    double now = 100.0;
    double step = 0.0;           // seconds each call takes
    std::size_t endless = 0;     // answers this many adapter indices beyond the list

    bool available() override { return true; }
    // One call serves two enumerations: an empty parent walks the adapters, a device name walks
    // that adapter's monitors. In both, false means the index is past the end.
    bool device(const std::u16string& parent, std::uint32_t index, DisplayDevice& out) override {
        // Charged before any answer is worked out, so a call that returns false costs as much time
        // as one that succeeds.
        now += step;
        if (parent.empty()) {
            if (index >= adapters.size()) {
                // With one adapter and endless at 20, indices 1 to 20 still answer and 21 is the
                // first to fail. A scan that stops at sixteen adapters therefore never sees the
                // end of the list.
                if (index >= adapters.size() + endless) return false;
                out = DisplayDevice{};
                // The filler adapters are mirroring drivers, so they use up indices without adding
                // rows. This keeps the expected row count at 1 in the endless case.
                out.state_flags = display::ATTACHED_TO_DESKTOP | display::MIRRORING_DRIVER;
                return true;
            }
            const FakeAdapter& a = adapters[index];
            out = DisplayDevice{};
            put(out.name, a.name);
            put(out.description, "Adaptador " + std::to_string(index));
            put(out.id, a.id);
            out.state_flags = a.flags;
            return true;
        }
        // An unknown name and an exhausted monitor list get the same answer, false.
        const FakeAdapter* a = find(parent);
        if (!a || index >= a->monitors.size()) return false;
        out = DisplayDevice{};
        out.state_flags = a->monitors[index];
        return true;
    }
    bool settings(const std::u16string& device, std::uint32_t index, DisplayMode& out) override {
        now += step;
        const FakeAdapter* a = find(device);
        if (!a) return false;
        // Must come before the range check: this index is a marker for the mode in use and not a
        // position in the list, so the check below would turn it down.
        if (index == display::CURRENT_SETTINGS) {
            // An empty current mode plays an adapter whose settings cannot be read, while its list
            // of modes stays readable.
            if (!a->current) return false;
            out = *a->current;
            return true;
        }
        if (index >= a->modes.size()) return false;
        out = a->modes[index];
        return true;
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so a result still has to be
    // returned. Any attempt to change a mode during a scan thus fails the test that made it.
    std::int32_t change(const std::u16string&, const DisplayMode&, std::uint32_t) override {
        ADD_FAILURE() << "the inventory never changes a mode";
        return display::CHANGE_FAILED;
    }

private:
    // Converts each name the same way as put does, so a name read from a DisplayDevice finds its
    // adapter again. The pointer refers into the vector and holds only until the vector changes.
    const FakeAdapter* find(const std::u16string& device) const {
        for (const auto& a : adapters) {
            if (unicode::utf16_from_utf8_replacing(a.name) == device) return &a;
        }
        return nullptr;
    }
};

// Answers just the two metrics that decide whether the session is remote. Everything else is
// unknown or empty, so a scan that leaned on another value would get nothing useful from here.
class FixedMetrics : public platform::SystemInfo {
public:
    explicit FixedMetrics(std::optional<std::int32_t> session, std::optional<std::int32_t> control = 0)
        : session_(session), control_(control) {}
    bool is_windows() override { return true; }
    std::optional<std::uint32_t> kernel_build() override { return std::nullopt; }
    std::optional<std::uint32_t> reported_build() override { return std::nullopt; }
    std::optional<std::uint32_t> product_type() override { return std::nullopt; }
    std::string architecture() override { return {}; }
    platform::JoinInformation join_information() override { return {}; }
    std::optional<bool> mdm_registered() override { return std::nullopt; }
    std::uint32_t oem_code_page() override { return 0; }
    // An empty optional in either field plays a metric that cannot be read, which is a different
    // answer from 0.
    std::optional<std::int32_t> system_metric(std::int32_t index) override {
        if (index == display::REMOTE_SESSION_METRIC) return session_;
        if (index == display::REMOTE_CONTROL_METRIC) return control_;
        return std::nullopt;
    }

private:
    std::optional<std::int32_t> session_;
    std::optional<std::int32_t> control_;
};

// A null argument here means a local session and not missing metrics: it is replaced by metrics
// that answer 0 and 0. A test that needs the analysis to receive null has to build it itself.
Json scan(FakeDisplays& api, platform::SystemInfo* metrics = nullptr) {
    FixedMetrics local(0);
    // The lambda holds a reference to the fake, so every step added by a call is visible at the
    // next look at the clock.
    DisplayAnalysis analysis(api, metrics ? metrics : &local, [&api] { return api.now; });
    return analysis.scan();
}

// The last three members describe the first row and are compared only when there is one. In cases
// with no rows they are mere fillers.
struct InventoryCase {
    const char* what;
    std::function<void(FakeDisplays&)> arrange;
    std::size_t rows;
    bool limited;
    Json rates;       // of the first row
    Json suggested;   // of the first row
    bool complete;    // of the first row
};

TEST(DisplayInventory, RowsRatesAndSuggestions) {
    // 600 equal modes exceed the limit of 512, and being equal they collapse into the single rate
    // 144. The current rate is 60, so 144 would be suggested if the list had been read to its end.
    std::vector<DisplayMode> many(600, mode(1920, 1080, 144));
    const std::vector<InventoryCase> cases = {
        {"the highest rate at the current resolution", [](FakeDisplays&) {}, 1, false, Json::array({60, 120, 144}),
         144, true},
        {"a 16-bit current mode counts no rate even with 32-bit modes",
         [](FakeDisplays& d) { d.adapters[0].current = mode(1920, 1080, 60, 16); }, 1, false, Json::array(), nullptr,
         true},
        {"other resolutions, 16-bit, interlaced and absurd rates are left out",
         [](FakeDisplays& d) {
             // Each mode but the first breaks one condition: another resolution at 165, 16-bit at
             // 240, interlaced at 200, and rates of 1 and 1001 outside the accepted range. Only 60
             // is left, which is already the current rate.
             d.adapters[0].modes = {mode(1920, 1080, 60),       mode(2560, 1440, 165),
                                    mode(1920, 1080, 240, 16),  mode(1920, 1080, 200, 32, display::INTERLACED),
                                    mode(1920, 1080, 1),        mode(1920, 1080, 1001)};
         },
         1, false, Json::array({60}), nullptr, true},
        {"a suggestion equal to the current rate is none",
         [](FakeDisplays& d) { d.adapters[0].current = mode(1920, 1080, 144); }, 1, false, Json::array({60, 120, 144}),
         nullptr, true},
        {"a current rate above 1000 gets no suggestion",
         [](FakeDisplays& d) { d.adapters[0].current = mode(1920, 1080, 1200); }, 1, false,
         Json::array({60, 120, 144}), nullptr, true},
        {"an interlaced current mode gets no suggestion",
         [](FakeDisplays& d) { d.adapters[0].current = mode(1920, 1080, 60, 32, display::INTERLACED); }, 1, false,
         Json::array({60, 120, 144}), nullptr, true},
        {"a cut at 512 modes gives rates but no suggestion",
         [&many](FakeDisplays& d) { d.adapters[0].modes = many; }, 1, false, Json::array({144}), nullptr, false},
        {"a cut at the deadline gives rates but no suggestion and a limited report",
         [](FakeDisplays& d) {
             // Five calls move the clock from 100.0 to 101.0. The expected rates hold all three
             // modes, so the deadline falls after the last of them was read but before the
             // enumeration is confirmed complete.
             d.step = 0.2;
         },
         1, true, Json::array({60, 120, 144}), nullptr, false},
        {"a mirroring adapter gives no row",
         [](FakeDisplays& d) { d.adapters[0].flags |= display::MIRRORING_DRIVER; }, 0, false, nullptr, nullptr, false},
        {"an adapter not attached to the desktop gives no row",
         [](FakeDisplays& d) { d.adapters[0].flags = display::PRIMARY_DEVICE; }, 0, false, nullptr, nullptr, false},
        {"an unreadable current mode: no row and a limited report",
         [](FakeDisplays& d) { d.adapters[0].current.reset(); }, 0, true, nullptr, nullptr, false},
        {"sixteen adapters without an end: limited",
         [](FakeDisplays& d) { d.endless = 20; }, 1, true, Json::array({60, 120, 144}), 144, true},
    };
    for (const auto& c : cases) {
        FakeDisplays api;
        api.adapters = {FakeAdapter{}};
        // Runs after the default adapter is in place, which lets a case change one property and
        // index adapters[0] without checking.
        c.arrange(api);
        const Json report = scan(api);
        // An assertion and not an expectation, because the code below reads the first row and must
        // not go on when the count is wrong.
        ASSERT_EQ(report["displays"].size(), c.rows) << c.what;
        EXPECT_EQ(report["limited"], c.limited) << c.what;
        EXPECT_EQ(report["automatic_change"], false) << c.what;
        if (c.rows == 0) continue;
        const Json& row = report["displays"][0];
        EXPECT_EQ(row["rates_same_resolution"], c.rates) << c.what;
        EXPECT_EQ(row["suggested_hz"], c.suggested) << c.what;
        EXPECT_EQ(row["enumeration_complete"], c.complete) << c.what;
        // The message is derived from the expected suggestion: null selects the sentence for no
        // suggestion, a number the other one.
        EXPECT_EQ(row["message"], c.suggested.is_null() ? NO_SUGGESTION_MESSAGE : SUGGESTED_MESSAGE) << c.what;
    }
}

TEST(DisplayInventory, RowMembersNameTheAdapterVendorAndMonitors) {
    struct Case {
        const char* id;
        const char* vendor;
    };
    // The second id is in lower case, so the match must ignore case. The last has a well-formed
    // vendor number outside the three known ones and must be reported as not confirmed.
    for (const Case& c : std::vector<Case>{{"PCI\\VEN_10DE&DEV_1", "NVIDIA"},
                                           {"pci\\ven_1002&dev_1", "AMD"},
                                           {"PCI\\VEN_8086&DEV_1", "Intel"},
                                           {"PCI\\VEN_1414&DEV_8C", "Não confirmado"}}) {
        FakeDisplays api;
        api.adapters = {FakeAdapter{}};
        api.adapters[0].id = c.id;
        // Drops the primary flag but keeps the attached one, without which there would be no row
        // to look at.
        api.adapters[0].flags = display::ATTACHED_TO_DESKTOP;
        // The middle monitor has no active flag, so 2 of 3 are counted. The fourth query returns
        // false, which is what confirms the list as complete.
        api.adapters[0].monitors = {display::MONITOR_ACTIVE, 0, display::MONITOR_ACTIVE};
        const Json row = scan(api)["displays"][0];
        EXPECT_EQ(row["gpu_vendor"], c.vendor) << c.id;
        EXPECT_EQ(row["display"], "\\\\.\\DISPLAY1");
        EXPECT_EQ(row["adapter"], "Adaptador 0");
        EXPECT_EQ(row["primary"], false);
        EXPECT_EQ(row["driver_integration"], false);
        EXPECT_EQ(row["active_monitor_count"], 2);
        EXPECT_EQ(row["monitors_complete"], true);
        EXPECT_EQ(row["current"], Json::parse(R"({"width":1920,"height":1080,"hz":60,"bpp":32,"interlaced":false})"));
    }
    FakeDisplays api;
    api.adapters = {FakeAdapter{}};
    // Sixteen active monitors reach the limit: all are counted, yet the list is not called
    // complete because its end was not seen.
    api.adapters[0].monitors.assign(16, display::MONITOR_ACTIVE);
    const Json row = scan(api)["displays"][0];
    EXPECT_EQ(row["active_monitor_count"], 16);
    EXPECT_EQ(row["monitors_complete"], false);
}

// The answer has three values: either metric at 1 makes it true, both at 0 make it false, and a
// missing answer makes it null. An unknown session must not pass for a local one.
TEST(DisplayInventory, RemoteSessionIsTrueFalseOrUnknown) {
    struct Case {
        const char* what;
        std::optional<std::int32_t> session;
        std::optional<std::int32_t> control;
        bool no_metrics;
        Json remote;
    };
    const std::vector<Case> cases = {
        {"local", 0, 0, false, false},
        {"a remote session", 1, 0, false, true},
        {"a remotely controlled console", 0, 1, false, true},
        {"a metric that cannot be read", std::nullopt, 0, false, nullptr},
        {"no GetSystemMetrics at all", 0, 0, true, nullptr},
    };
    for (const auto& c : cases) {
        FakeDisplays api;
        api.adapters = {FakeAdapter{}};
        FixedMetrics metrics(c.session, c.control);
        // Built here and not through scan(), which would replace the null pointer with metrics of
        // a local session.
        DisplayAnalysis analysis(api, c.no_metrics ? nullptr : &metrics, [&api] { return api.now; });
        const Json report = analysis.scan();
        EXPECT_EQ(report["remote"], c.remote) << c.what;
        // Whatever is known about the session, the adapter still gives its row.
        EXPECT_EQ(report["displays"].size(), 1u) << c.what;
        EXPECT_EQ(report["message"], REPORT_MESSAGE) << c.what;
    }
}

// Covers both ways a fixed buffer can end: at a zero unit, or at the array's own length when the
// text fills it completely.
TEST(DisplayInventory, WideStopsAtTheFirstZeroUnit) {
    const std::array<char16_t, 8> full = {u'A', u'B', u'C', u'D', u'E', u'F', u'G', u'H'};
    // X and Y stand behind the zero, so finding them in the result would mean that leftovers of
    // the buffer were read.
    const std::array<char16_t, 8> cut = {u'\\', u'\\', u'.', u'\\', u'D', u'\0', u'X', u'Y'};
    const std::array<char16_t, 8> accented = {u'M', u'o', u'n', u'i', u't', u'o', u'r', u'\u00e9'};
    EXPECT_EQ(wide(full), "ABCDEFGH");
    EXPECT_EQ(wide(cut), "\\\\.\\D");
    EXPECT_EQ(wide(accented), "Monitor\u00e9");
}

class DisplayInventoryOnTheMachine : public platform::sim::testing::SimTest {};

TEST_F(DisplayInventoryOnTheMachine, ReadsTheImageAndSuggestsOnlyAboveTheCurrentRate) {
    auto machine = open();
    DisplayAnalysis analysis(*machine);
    Json report = analysis.scan();
    ASSERT_EQ(report["displays"].size(), 2u);
    EXPECT_EQ(report["remote"], false);
    EXPECT_EQ(report["limited"], false);
    const Json primary = report["displays"][0];
    EXPECT_EQ(primary["primary"], true);
    EXPECT_EQ(primary["gpu_vendor"], "NVIDIA");
    EXPECT_EQ(primary["rates_same_resolution"], Json::array({60, 100, 120, 144, 165}));
    // 165 is in the list and still not suggested. Once the rate is set to 60 below, the same list
    // gives 165 as the suggestion.
    EXPECT_EQ(primary["suggested_hz"], nullptr);

    platform::sim::set_display_rate(*machine, "\\\\.\\DISPLAY1", 60);
    machine->update_state([](Json& state) {
        state["remote_session"] = true;
        return true;
    });
    // The same analysis object is used again, so this also shows that a scan reads the rate and
    // the session anew instead of keeping its first answers.
    report = analysis.scan();
    EXPECT_EQ(report["displays"][0]["suggested_hz"], 165);
    EXPECT_EQ(report["remote"], true);
}

TEST_F(DisplayInventoryOnTheMachine, RefusesAWindowsThatIsNotAConfirmedClient) {
    auto machine = open();
    machine->update_state([](Json& state) {
        state["windows"]["installation_type"] = "Server";
        // Removing the product type leaves the state without a value that could confirm a client
        // edition.
        state["windows"].erase("product_type");
        return true;
    });
    DisplayAnalysis analysis(*machine);
    try {
        (void)analysis.scan();
        // Reached only if the scan returned. An exception of another type is not caught here and
        // fails the test through the framework.
        FAIL() << "a server was scanned";
    } catch (const AdjustmentError& e) {
        EXPECT_STREQ(e.what(), UNSUPPORTED_WINDOWS);
    }
}

}  // namespace
}  // namespace velqora::services::display_analysis
