// The tray panel: the eased meters, the placement beside the cursor, the timer's intervals, the
// half-second sampling and the memory caption as tables; the panel itself on the simulated panel
// host, which records what it would draw.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_tray.hpp"
#include "velqora/ui/tray_panel.hpp"

namespace velqora::tray_panel {
namespace {

using platform::Point;
using platform::Rect;

// Serves both as a refused reading for the meters and as the CPU value of an invalid sample. NaN
// never equals itself, so the code under test cannot find it by comparing.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// 1024 cubed. The captions divide by this although their text says GB: 8482560410 bytes over
// 1073741824 gives the 7.9 the caption table expects.
constexpr std::uint64_t GIB = 1073741824ULL;

// One row runs a fresh motion through one measure and one advance. The readings are Json rather
// than double so that a row can hand over a boolean, a text or null, which measure must refuse.
struct MotionCase {
    const char* name;
    Json cpu;
    Json memory;
    double elapsed;
    bool reduced;
    // When set, measure must throw, and the advance that follows must still give 0, 0 because no
    // target was stored.
    bool refused;
    std::array<double, 2> values;  // after one advance from 0, 0
};

TEST(MeterMotion, MeasureAndAdvance) {
    // The share of the remaining distance covered in t seconds is 1 - exp(-t / 0.22). One second
    // gives about 0.989, so a target of 100 is drawn at about 98.9; 0.04 s gives about 0.166, so
    // the same target is drawn at about 16.6.
    const double f1 = 1.0 - std::exp(-1.0 / 0.22);
    const double f004 = 1.0 - std::exp(-0.04 / 0.22);
    // The rows cover three rules. Targets are clamped to 0..100, so 130 eases towards 100 and -5
    // stays at 0. Elapsed time is clamped to 0..1 s, so 5.0 gives the same values as 1.0. A
    // remaining distance below 0.05 is closed at once, so 0.04 is reached after only 0.0001 s.
    const std::vector<MotionCase> cases = {
        {"within range", 100, 50, 1.0, false, false, {100 * f1, 50 * f1}},
        {"the default step", 100, 50, 0.04, false, false, {100 * f004, 50 * f004}},
        {"above and below the range", 130, -5, 1.0, false, false, {100 * f1, 0}},
        {"fractional readings", 12.5, 99.5, 1.0, false, false, {12.5 * f1, 99.5 * f1}},
        {"elapsed time above one second counts as one", 100, 50, 5.0, false, false, {100 * f1, 50 * f1}},
        {"negative elapsed time moves nothing", 100, 50, -1.0, false, false, {0, 0}},
        {"reduced motion jumps to the target", 80, 40, 0.04, true, false, {80, 40}},
        {"a value within 0.05 snaps", 0.04, 0.049, 0.0001, false, false, {0.04, 0.049}},
        {"NaN is refused", NaN, 10, 1.0, false, true, {0, 0}},
        {"infinity is refused", std::numeric_limits<double>::infinity(), 10, 1.0, false, true, {0, 0}},
        {"a boolean CPU reading is refused", true, 10, 1.0, false, true, {0, 0}},
        {"a boolean memory reading is refused", 10, false, 1.0, false, true, {0, 0}},
        {"a text is refused", "50", 10, 1.0, false, true, {0, 0}},
        {"nothing is refused", nullptr, 10, 1.0, false, true, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new motion for each row, since values and targets carry over from one call to the next
        // and every expected value starts from 0.
        MeterMotion motion;
        if (c.refused) {
            try {
                motion.measure(c.cpu, c.memory);
                // Reached only if measure returned without throwing. ADD_FAILURE lets the
                // remaining rows run.
                ADD_FAILURE() << "accepted";
            } catch (const RefusalError& e) {
                EXPECT_EQ(std::string(e.what()), INVALID_READING);
            }
            EXPECT_EQ(motion.targets(), (std::array<double, 2>{0, 0})) << "a refused reading changes nothing";
        } else {
            motion.measure(c.cpu, c.memory);
        }
        const auto values = motion.advance(c.elapsed, c.reduced);
        EXPECT_NEAR(values[0], c.values[0], 1e-9);
        EXPECT_NEAR(values[1], c.values[1], 1e-9);
        // The returned array and the stored one must be the same, because the panel may draw from
        // either.
        EXPECT_EQ(values, motion.values());
    }
}

// Two thresholds are at work. The approach ends exactly on the target once less than 0.05 remains,
// while moving() already reports rest within 0.1, so a meter can count as resting without being
// equal to its target.
TEST(MeterMotion, ValuesReachTheTargetAndCountAsAtRestWithinATenth) {
    MeterMotion motion;
    motion.measure(60, 30);
    EXPECT_TRUE(motion.moving());
    // Each step leaves exp(-0.15), about 0.86, of the distance, so 60 falls below 0.05 after about
    // 48 steps. The limit of 200 keeps a motion that never snaps from hanging the test. Exact
    // comparison works only because of the snap.
    for (int i = 0; i < 200 && motion.values() != motion.targets(); ++i) motion.advance(0.033);
    EXPECT_EQ(motion.values(), motion.targets()) << "the snap ends the approach exactly";
    EXPECT_FALSE(motion.moving());
    motion.measure(60.09, 30);
    EXPECT_FALSE(motion.moving()) << "0.09 away is at rest";
    motion.measure(60.2, 30);
    EXPECT_TRUE(motion.moving());
}

// The area is the monitor's working area as left, top, right and bottom, not as a width and
// height: the second monitor is {1920, 0, 3840, 1040}.
struct PlacementCase {
    const char* name;
    Point cursor;
    Rect area;
    Point expected;
};

// The panel's lower right corner goes to the cursor, then the panel is pushed back into the area.
// With a panel of 368 x 326, the cursor at 1860, 1060 gives 1492, 734; the lowest top edge is 1040
// - 326 = 714, so the result is 1492, 714.
TEST(TrayPanelRules, PlacementKeepsThePanelInsideTheWorkingArea) {
    const Rect primary{0, 0, 1920, 1040};
    // The monitor to the left has negative coordinates, so the clamp must use the area's own edges
    // and not zero: -10 - 368 = -378 is valid there because the left edge is -1280. With the
    // taskbar at the top, 10 - 326 is raised to the area's top, 40.
    const std::vector<PlacementCase> cases = {
        {"top-left corner of the screen", {0, 0}, primary, {0, 0}},
        {"beside the clock, on the taskbar", {1860, 1060}, primary, {1492, 714}},
        {"bottom-right corner", {1919, 1079}, primary, {1551, 714}},
        {"inside the area, away from the edges", {1000, 600}, primary, {632, 274}},
        {"a second monitor to the right, its top-left", {1925, 5}, {1920, 0, 3840, 1040}, {1920, 0}},
        {"a second monitor to the right, its clock", {3800, 1070}, {1920, 0, 3840, 1040}, {3432, 714}},
        {"a monitor left of the primary one", {-10, 990}, {-1280, 0, 0, 984}, {-378, 658}},
        {"a taskbar at the top", {1900, 10}, {0, 40, 1920, 1080}, {1532, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Point p = placement(c.cursor, c.area);
        EXPECT_EQ(p.x, c.expected.x);
        EXPECT_EQ(p.y, c.expected.y);
    }
}

TEST(TrayPanelRules, IntervalAndTexts) {
    struct IntervalCase {
        bool reduced, moving, fading;
        int expected;
    };
    // Reduced motion wins over everything and gives 500 ms. Otherwise moving or fading alone is
    // enough for 33 ms, and only when both are false does the timer slow to 250 ms.
    const std::vector<IntervalCase> intervals = {
        {false, true, false, 33}, {false, false, true, 33}, {false, true, true, 33},
        {false, false, false, 250}, {true, true, true, 500}, {true, false, false, 500},
    };
    for (const auto& c : intervals) {
        SCOPED_TRACE(::testing::Message() << c.reduced << c.moving << c.fading);
        EXPECT_EQ(next_interval(c.reduced, c.moving, c.fading), c.expected);
    }

    struct CaptionCase {
        std::uint64_t used, total;
        const char* expected;
    };
    // The caption keeps one decimal, has no thousands separator and uses a point even in
    // Portuguese text.
    const std::vector<CaptionCase> captions = {
        {8482560410ULL, 17072495002ULL, "7.9 de 15.9 GB em uso"},
        {0, 8 * GIB, "0.0 de 8.0 GB em uso"},
        {GIB / 2 + GIB, 64 * GIB, "1.5 de 64.0 GB em uso"},
        {1234 * GIB, 2048 * GIB, "1234.0 de 2048.0 GB em uso"},
    };
    for (const auto& c : captions) EXPECT_EQ(memory_caption(c.used, c.total), c.expected);

    // Readings round to the nearest whole percent. The fill is the percentage of the 320 wide
    // track, rounded the same way: 33.3 gives 106.56, drawn as 107.
    EXPECT_EQ(reading_text(0), "0%");
    EXPECT_EQ(reading_text(42.4), "42%");
    EXPECT_EQ(reading_text(42.6), "43%");
    EXPECT_EQ(reading_text(100), "100%");
    EXPECT_EQ(fill_width(0), 0);
    EXPECT_EQ(fill_width(50), 160);
    EXPECT_EQ(fill_width(33.3), 107);
    EXPECT_EQ(fill_width(100), 320);
}

TEST(TrayPanelRules, TheLayoutTable) {
    // The origin passed in has no effect on the element positions below, which are relative to the
    // panel. Without reduced motion the panel starts at 0.84 opacity and fades in; with it there
    // is no fade, so it starts opaque.
    const auto spec = layout("/opt/velqora/assets", {10, 20}, false);
    EXPECT_EQ(spec.title, "Velqora");
    EXPECT_EQ(spec.width, 368);
    EXPECT_EQ(spec.height, 326);
    EXPECT_EQ(spec.radius, 15);
    EXPECT_DOUBLE_EQ(spec.opacity, 0.84);
    EXPECT_DOUBLE_EQ(layout("/a", {0, 0}, true).opacity, 1.0);
    struct Expect {
        const char* id;
        int x, y, w, h;
        const char* text;
    };
    // The order matters as well as the values, since the checks below go by index. Each fill
    // shares its track's position and height and starts at width 0, and the memory rows repeat the
    // CPU rows 62 lower. The readings hold a dash until the first sample.
    const std::vector<Expect> table = {
        {"logo", 24, 21, 38, 38, ""},
        {"name", 76, 18, 220, 23, "Velqora"},
        {"caption", 76, 43, 220, 18, "ATIVO EM SEGUNDO PLANO"},
        {"cpu_heading", 24, 94, 190, 22, "CPU"},
        {"cpu_reading", 246, 86, 98, 32, "—"},
        {"cpu_track", 24, 124, 320, 4, ""},
        {"cpu_fill", 24, 124, 0, 4, ""},
        {"memory_heading", 24, 156, 190, 22, "MEMÓRIA RAM"},
        {"memory_reading", 246, 148, 98, 32, "—"},
        {"memory_track", 24, 186, 320, 4, ""},
        {"memory_fill", 24, 186, 0, 4, ""},
        {"memory_caption", 24, 207, 320, 20, "Aguardando leitura"},
        {"open", 24, 260, 202, 42, "Abrir Velqora"},
        {"exit", 236, 260, 108, 42, "Sair"},
        {"dismiss", 326, 12, 28, 26, "×"},
    };
    // A fatal check, because the loop would index past the end of the elements if the table were
    // longer.
    ASSERT_EQ(spec.elements.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].id);
        const auto& e = spec.elements[i];
        EXPECT_EQ(e.id, table[i].id);
        EXPECT_EQ(e.x, table[i].x);
        EXPECT_EQ(e.y, table[i].y);
        EXPECT_EQ(e.width, table[i].w);
        EXPECT_EQ(e.height, table[i].h);
        EXPECT_EQ(e.text, table[i].text);
    }
    EXPECT_EQ(spec.elements[0].image, "/opt/velqora/assets/logo.png");
    EXPECT_EQ(spec.elements[12].image, "/opt/velqora/assets/icons/tray_open.png");
    // The dismiss button shows only a sign, so its accessible name has to say what it does. It
    // must also be in front.
    EXPECT_EQ(spec.elements[14].accessible_name, "Ocultar painel");
    EXPECT_TRUE(spec.elements[14].front);
    EXPECT_EQ(spec.elements[13].accessible_name, "Sair");
}

// ---- the panel on the simulated host ----

class ManualClock final : public platform::Clock {
public:
    double monotonic() override { return now.load(); }
    std::chrono::system_clock::time_point utc_now() override { return {}; }
    // Time moves only when a test writes here, so fades and sampling intervals do not depend on
    // the speed of the machine.
    std::atomic<double> now{100.0};
};

// Hands out whatever the test last put in next. The panel owns it, so tests reach it through the
// fixture's raw pointer, which is valid only while the panel lives.
class ScriptedSampler final : public Sampler {
public:
    void start() override { ++starts; }
    Sample sample() override {
        // Counted before the throw, so a failed reading also counts as a sample.
        ++samples;
        if (fail) throw std::runtime_error("leitura falhou");
        return next;
    }
    int starts = 0;
    int samples = 0;
    bool fail = false;
    // The memory reading of 49.7 is chosen to show rounding: it reads as 50% but fills 159 of 320,
    // not 160.
    Sample next{Json(25.0), Json(49.7), 8482560410ULL, 17072495002ULL};
};

class Owner final : public PanelOwner {
public:
    void show_window() override { ++shown; }
    void request_exit() override { ++exits; }
    bool action_free() override { return free.load(); }
    bool reduce_motion() override { return reduced; }
    int shown = 0;
    int exits = 0;
    std::atomic<bool> free{true};
    bool reduced = false;
};

// Drives the panel without real threads or timers: posted actions run in pump() and ticks are
// called by hand. The members are destroyed in reverse order, so the panel goes before the owner,
// clock and tray it refers to.
class TrayPanelTest : public ::testing::Test {
protected:
    TrayPanelTest() {
        tray.set_manual_ui(true);  // this test is the panel's UI thread
        auto s = std::make_unique<ScriptedSampler>();
        // The raw pointer has to be taken before the move below, which empties s.
        sampler = s.get();
        panel = std::make_unique<TrayPanel>(tray.panel_host(), clock, owner, "/assets", std::move(s));
    }
    // Opens through the posted action, as a right click does.
    std::shared_ptr<platform::sim::SimPanel> open() {
        panel->show();
        // show() only posts the opening; without the pump nothing would be built. The result is
        // null when the opening failed.
        tray.pump();
        return tray.panel();
    }
    void step(double seconds) {
        // The clock moves before the tick, so the tick sees the full elapsed time.
        clock.now = clock.now.load() + seconds;
        panel->tick();
    }

    platform::sim::SimTray tray;
    ManualClock clock;
    Owner owner;
    ScriptedSampler* sampler = nullptr;
    std::unique_ptr<TrayPanel> panel;
};

TEST_F(TrayPanelTest, OpeningShowsTheFirstSampleAndFadesInOnTheFastTimer) {
    const auto p = open();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->is_open());
    EXPECT_TRUE(p->shown());
    EXPECT_EQ(sampler->starts, 1) << "one reading starts the interval";
    EXPECT_EQ(sampler->samples, 1) << "one tick at once";
    EXPECT_EQ(p->text(CPU_READING), "25%");
    EXPECT_EQ(p->text(MEMORY_READING), "50%");
    EXPECT_EQ(p->text(MEMORY_CAPTION), "7.9 de 15.9 GB em uso");
    // Fast because the panel is fading and the meters are still on their way to 25 and 49.7.
    EXPECT_EQ(p->timer(), 33);
    EXPECT_DOUBLE_EQ(p->opacity(), 0.84);
    // The default cursor is beside the clock of a 1920 x 1080 screen.
    EXPECT_EQ(p->spec().origin.x, 1492);
    EXPECT_EQ(p->spec().origin.y, 714);

    step(0.2);
    EXPECT_DOUBLE_EQ(p->opacity(), 1.0) << "faded in after about 0.15 s";
    // Later samples repeat the same values, so the targets stay put. At most 3.3 s of clock time
    // pass here.
    for (int i = 0; i < 100 && panel->motion().moving(); ++i) step(0.033);
    step(0.033);
    EXPECT_EQ(p->timer(), 250) << "at rest";
    // 25 percent of 320 is 80 and 49.7 percent is 159.04, drawn as 159. Stopping up to 0.1 short
    // of the target does not change either rounded width.
    EXPECT_EQ(p->width(CPU_FILL), 80);
    EXPECT_EQ(p->width(MEMORY_FILL), 159);
}

TEST_F(TrayPanelTest, ReducedMotionJumpsAndKeepsTheSlowTimer) {
    owner.reduced = true;
    const auto p = open();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->timer(), 500);
    EXPECT_DOUBLE_EQ(p->opacity(), 1.0);
    EXPECT_EQ(p->width(CPU_FILL), 80) << "straight to the target";
    // Needs a step of a full half second below, as the new value is read only with the next
    // sample. 90 percent of 320 is 288.
    sampler->next.cpu = 90.0;
    step(0.5);
    EXPECT_EQ(p->width(CPU_FILL), 288);
    EXPECT_EQ(p->timer(), 500);
    EXPECT_EQ(p->timer_writes(), 1) << "the interval never changed";
}

TEST_F(TrayPanelTest, SamplesAtMostEveryHalfSecondAndWritesOnlyChanges) {
    const auto p = open();
    ASSERT_TRUE(p);
    // An eighth of a second is exact in binary, so the fourth step lands on exactly 0.5 s and not
    // just below it.
    for (int i = 0; i < 3; ++i) step(0.125);
    EXPECT_EQ(sampler->samples, 1) << "0.375 s after the first sample";
    step(0.125);
    EXPECT_EQ(sampler->samples, 2);
    // At rest nothing is written again.
    for (int i = 0; i < 100 && panel->motion().moving(); ++i) step(0.033);
    // One more tick at rest lets the timer settle on its slow interval before the write counts are
    // taken.
    step(0.25);
    const int widths = p->width_writes();
    const int timers = p->timer_writes();
    const int enabled = p->enabled_writes();
    // Two seconds bring several new samples with equal values. The counts must stay the same
    // although the panel kept sampling.
    for (int i = 0; i < 8; ++i) step(0.25);
    EXPECT_GE(sampler->samples, 6);
    EXPECT_EQ(p->width_writes(), widths);
    EXPECT_EQ(p->timer_writes(), timers);
    EXPECT_EQ(p->enabled_writes(), enabled);
}

TEST_F(TrayPanelTest, AFailingOrInvalidSampleShowsDashesUntilTheNextGoodOne) {
    const auto p = open();
    ASSERT_TRUE(p);
    struct SampleCase {
        const char* name;
        bool fail;
        Json cpu;
    };
    // In the first row the CPU value is valid and only the throw makes the sample fail. In the
    // other two sample() returns normally and the CPU reading alone is bad, yet the memory texts
    // must turn to dashes too: a sample counts as a whole or not at all.
    const std::vector<SampleCase> cases = {
        {"a reading that fails", true, 25.0},
        {"a NaN reading", false, NaN},
        {"a boolean reading", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sampler->fail = c.fail;
        sampler->next.cpu = c.cpu;
        step(0.5);
        EXPECT_EQ(p->text(CPU_READING), "—");
        EXPECT_EQ(p->text(MEMORY_READING), "—");
        EXPECT_EQ(p->text(MEMORY_CAPTION), "Leitura indisponível nesta amostra");
        EXPECT_TRUE(p->is_open());
        sampler->fail = false;
        // Out of range but a number, so it is clamped to 100% instead of refused. It also proves
        // that the panel keeps ticking after a bad sample.
        sampler->next.cpu = 130.0;
        step(0.5);
        EXPECT_EQ(p->text(CPU_READING), "100%");
        EXPECT_EQ(p->text(MEMORY_CAPTION), "7.9 de 15.9 GB em uso");
    }
}

TEST_F(TrayPanelTest, AFailingTickStopsTheTimerButTheButtonsStillWork) {
    testing::LogCapture log;
    const auto p = open();
    ASSERT_TRUE(p);
    // Makes the host's updates throw. The changed CPU value and the half second step make sure
    // that this tick has something to write.
    p->fail_updates(true);
    sampler->next.cpu = 70.0;
    step(0.5);
    EXPECT_EQ(p->timer(), 0) << "the timer stopped";
    EXPECT_TRUE(p->is_open());
    const auto lines = log.messages("velqora.tray");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& m) { return m.rfind("Atualização do painel interrompida", 0) == 0; }));
    // Button events do not go through the tick, so they still work with the timer stopped.
    p->events().pressed(OPEN_BUTTON);
    EXPECT_FALSE(p->is_open());
    EXPECT_EQ(owner.shown, 1);
}

TEST_F(TrayPanelTest, TwoOpeningsKeepOnePanel) {
    const auto first = open();
    const auto again = open();
    EXPECT_EQ(first, again);
    EXPECT_EQ(tray.panels_opened(), 1);
    // The second opening only activates the existing panel, so activations rise while the count of
    // panels built stays at 1.
    EXPECT_EQ(first->activations(), 2);
    // A closed panel is built anew.
    first->events().deactivated();
    EXPECT_FALSE(first->is_open()) << "losing activation closes it";
    const auto third = open();
    EXPECT_NE(third, first);
    EXPECT_EQ(tray.panels_opened(), 2);
    EXPECT_EQ(tray.panels_open(), 1);
}

TEST_F(TrayPanelTest, ExitOnlyWhileNoChangeRuns) {
    const auto p = open();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->enabled(EXIT_BUTTON));
    owner.free = false;
    // The button's state is refreshed by the tick, so a change of the owner's state shows only
    // after one.
    step(0.033);
    EXPECT_FALSE(p->enabled(EXIT_BUTTON));
    // Sends the event straight to the panel although the button is disabled. The panel has to ask
    // the owner itself and cannot rely on the button's state, which may be one tick old.
    p->events().pressed(EXIT_BUTTON);
    EXPECT_TRUE(p->is_open()) << "Sair does nothing while a change runs";
    EXPECT_EQ(owner.exits, 0);
    owner.free = true;
    step(0.033);
    EXPECT_TRUE(p->enabled(EXIT_BUTTON));
    p->events().pressed(EXIT_BUTTON);
    EXPECT_FALSE(p->is_open());
    EXPECT_EQ(owner.exits, 1);

    const auto q = open();
    q->events().pressed(DISMISS_BUTTON);
    EXPECT_FALSE(q->is_open());
    EXPECT_EQ(owner.exits, 1);
    EXPECT_EQ(owner.shown, 0);
}

TEST_F(TrayPanelTest, AFailedOpeningLeavesNoPanelAndTheNextOneWorks) {
    testing::LogCapture log;
    // The failure happens inside the posted action, where no caller could catch it, so it ends as
    // a log line and a null panel.
    tray.fail_next_panel("janela recusada");
    EXPECT_EQ(open(), nullptr);
    EXPECT_FALSE(panel->is_open());
    const auto lines = log.messages("velqora.tray");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& m) { return m.rfind("Painel da bandeja indisponível", 0) == 0; }));
    tray.set_cursor(std::nullopt);
    panel->show();
    tray.pump();
    // The refused opening above is not counted either, so the total is still 0.
    EXPECT_EQ(tray.panels_opened(), 0) << "no cursor, no panel";
    tray.set_cursor(Point{0, 0});
    const auto p = open();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->spec().origin.x, 0);
    EXPECT_EQ(p->spec().origin.y, 0);
}

TEST_F(TrayPanelTest, PlacedOnTheMonitorUnderTheCursor) {
    // Each monitor is given as its full bounds followed by its working area.
    tray.set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, {{1920, 0, 3840, 1080}, {1920, 0, 3840, 1040}}});
    tray.set_cursor(Point{3000, 1070});
    const auto p = open();
    ASSERT_TRUE(p);
    // 3000 - 368 = 2632. The height is limited by that monitor's working area: 1070 - 326 = 744
    // becomes 714.
    EXPECT_EQ(p->spec().origin.x, 2632);
    EXPECT_EQ(p->spec().origin.y, 714);
}

TEST_F(TrayPanelTest, ShowFailsWhenItCannotPostAndCloseIsQuiet) {
    tray.fail_posts(true);
    // The error reaches the caller of show(), which lets the tray fall back to its menu. close()
    // has nothing to fall back to and must not throw.
    EXPECT_THROW(panel->show(), platform::TrayError);
    EXPECT_NO_THROW(panel->close());
    tray.fail_posts(false);
    const auto p = open();
    ASSERT_TRUE(p);
    panel->close();
    // The panel is checked only after the pump, so that a posted close has run.
    tray.pump();
    EXPECT_FALSE(p->is_open());
}

}  // namespace
}  // namespace velqora::tray_panel
