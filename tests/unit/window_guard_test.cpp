/*
 * Checks that a window left outside the monitors is brought back, and that a remembered frame is
 * fitted to the monitors present now. The geometry tests feed a FakeWindow to window_guard_pass
 * and read the result from its recorded moves and from the captured log lines. The placement tests
 * call functions that only compute, with no window at all. The task tests run the coroutine on a
 * local io_context with a manual clock, so its delay passes without real waiting. Coordinates are
 * global pixels and may be negative.
 */
#include "window_guard/window_guard.hpp"

#include "shell/clock.hpp"
#include "unit/test_app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace halvorix {
namespace {

using shell::MonitorInfo;
using shell::WindowPoint;
using shell::WindowRect;
using shell::WindowSize;
using namespace std::chrono_literals;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t kUMax = std::numeric_limits<std::uint32_t>::max();

// A window whose answers are public fields: a test sets a value or an error before the call and
// reads `moves` afterwards. A move does not change `position`, so the fake keeps answering with
// the old place. By default it has no monitors and its primary monitor query fails, so a test must
// supply both to get a move.
class FakeWindow final : public shell::WindowAccess {
public:
    bool x11 = true;
    Result<WindowPoint> position = WindowPoint{};
    Result<WindowSize> size = WindowSize{800, 600};
    Result<std::vector<MonitorInfo>> monitor_list = std::vector<MonitorInfo>{};
    Result<MonitorInfo> primary = err("no hay monitor principal");
    std::optional<std::string> move_error;
    std::vector<WindowPoint> moves;

    bool is_x11() const override { return x11; }
    Result<WindowPoint> outer_position() const override { return position; }
    Result<WindowSize> outer_size() const override { return size; }
    Result<WindowSize> inner_size() const override { return size; }
    int scale_factor() const override { return 1; }
    Result<std::vector<MonitorInfo>> monitors() const override { return monitor_list; }
    Result<MonitorInfo> primary_monitor() const override { return primary; }
    Status move_to(WindowPoint p) override {
        // A failed move is not recorded, which lets the failure test expect an empty `moves` even
        // for the case where a move was attempted.
        if (move_error) return err(*move_error);
        moves.push_back(p);
        return {};
    }
    Status resize(WindowSize) override { return {}; }
    bool is_visible() const override { return true; }
    bool is_maximized() const override { return false; }
    bool is_minimized() const override { return false; }
    bool is_fullscreen() const override { return false; }
    void set_maximized(bool) override {}
    void set_fullscreen(bool) override {}
};

// The work area equals the full geometry, so panels play no part in tests that use this, and the
// monitor is not flagged as primary.
MonitorInfo monitor(WindowRect r) { return MonitorInfo{r, r, 1, false}; }

const WindowRect kFullHd{0, 0, 1920, 1080};

// An empty `moved_to` means the window must stay where it is and nothing may be logged.
struct GuardCase {
    const char* what;
    WindowRect window;
    std::vector<WindowRect> monitors;
    std::optional<WindowRect> primary;
    std::optional<WindowPoint> moved_to;
};

TEST(WindowGuard, Geometry) {
    // Frames that merely touch do not overlap: a window at x -1440 with width 1440 ends at 0,
    // where the monitor begins, and is moved. The target is centred on the primary, (1920 - 1440)
    // / 2 = 240 and (1080 - 900) / 2 = 90, plus the monitor's own origin: -1920 + (1920 - 1000) /
    // 2 = -1460. A window larger than the monitor would give a negative offset, so 0 is used and
    // its top-left corner stays reachable.
    const std::vector<GuardCase> cases = {
        {"overlap by one pixel: stays", {1919, 1079, 1440, 900}, {kFullHd}, kFullHd, std::nullopt},
        {"overlap by one pixel from the top-left", {-1439, -899, 1440, 900}, {kFullHd}, kFullHd, std::nullopt},
        {"right edge on the monitor's left edge: moved", {-1440, 0, 1440, 900}, {kFullHd}, kFullHd, WindowPoint{240, 90}},
        {"bottom edge on the monitor's top edge: moved", {0, -900, 1440, 900}, {kFullHd}, kFullHd, WindowPoint{240, 90}},
        {"entirely outside: centred", {5000, 5000, 1440, 900}, {kFullHd}, kFullHd, WindowPoint{240, 90}},
        {"wider than the monitor: left edge", {5000, 0, 2000, 900}, {kFullHd}, kFullHd, WindowPoint{0, 90}},
        {"larger both ways: top-left corner", {5000, 0, 3000, 2000}, {kFullHd}, kFullHd, WindowPoint{0, 0}},
        {"odd difference is halved toward zero", {5000, 0, 1441, 901}, {kFullHd}, kFullHd, WindowPoint{239, 89}},
        {"primary left of the origin", {4000, 0, 1000, 600}, {{-1920, 0, 1920, 1080}, kFullHd},
         WindowRect{-1920, 0, 1920, 1080}, WindowPoint{-1460, 240}},
        {"on the second monitor: stays", {2000, 100, 800, 600}, {kFullHd, {1920, 0, 2560, 1440}}, kFullHd,
         std::nullopt},
        // Sums that would wrap in 32 bits.
        {"far right, wider than 2^31: no overlap", {kMax - 10, 0, 4'000'000'000u, 100}, {kFullHd}, kFullHd,
         WindowPoint{0, 490}},
        {"covering the whole desktop range: overlaps", {kMin, kMin, kUMax, kUMax}, {kFullHd}, kFullHd, std::nullopt},
        {"monitor reaching past 2^31 to the right of the window", {0, 0, 100, 100}, {{kMax - 50, 0, kUMax, 1080}},
         kFullHd, WindowPoint{910, 490}},
        {"centre beyond the 32-bit range is clamped", {0, 2000, 100, 100}, {kFullHd}, WindowRect{kMax - 100, 0, kUMax, 1080},
         WindowPoint{kMax, 490}},
        {"far left at the minimum: no overlap", {kMin, 0, 100, 100}, {kFullHd}, kFullHd, WindowPoint{910, 490}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWindow w;
        w.position = WindowPoint{c.window.x, c.window.y};
        w.size = WindowSize{c.window.width, c.window.height};
        std::vector<MonitorInfo> list;
        for (const auto& m : c.monitors) list.push_back(monitor(m));
        w.monitor_list = list;
        if (c.primary) w.primary = monitor(*c.primary);
        // Created anew for each case, before the pass, so `lines` holds only what this case
        // logged; its destructor removes the output again.
        test::LogCapture capture;

        window_guard_pass(&w);

        const auto lines = capture.lines();
        if (!c.moved_to) {
            EXPECT_TRUE(w.moves.empty());
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // Fatal on purpose: the lines below index the first move, which must exist.
        ASSERT_EQ(w.moves.size(), 1u);
        EXPECT_EQ(w.moves[0].x, c.moved_to->x);
        EXPECT_EQ(w.moves[0].y, c.moved_to->y);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Info);
        EXPECT_EQ(lines[0].target, "halvorix::window_guard");
        EXPECT_EQ(lines[0].message, "ventana recolocada en el monitor principal (" + std::to_string(c.moved_to->x) +
                                        ", " + std::to_string(c.moved_to->y) + ")");
    }
}

// `prepare` is a plain function pointer, so the lambdas in the table cannot capture anything; they
// work only on the window they are given. An empty `logged` means the failure must pass in
// silence.
struct FailureCase {
    const char* what;
    void (*prepare)(FakeWindow&);
    std::optional<std::pair<log::Level, std::string>> logged;
};

TEST(WindowGuard, QueriesThatFail) {
    const std::vector<FailureCase> cases = {
        {"no monitor in the list: quiet", [](FakeWindow& w) { w.monitor_list = std::vector<MonitorInfo>{}; },
         std::nullopt},
        {"monitor list fails: quiet", [](FakeWindow& w) { w.monitor_list = err("x"); }, std::nullopt},
        {"position fails: quiet", [](FakeWindow& w) { w.position = err("x"); }, std::nullopt},
        {"size fails: quiet", [](FakeWindow& w) { w.size = err("x"); }, std::nullopt},
        {"no primary monitor", [](FakeWindow& w) { w.primary = err("none"); },
         std::pair{log::Level::Warn, std::string("la ventana quedó fuera de pantalla y no hay monitor principal")}},
        {"move fails", [](FakeWindow& w) { w.move_error = "ventana destruida"; },
         std::pair{log::Level::Warn, std::string("no se pudo recolocar la ventana: ventana destruida")}},
        {"not X11: said once, nothing asked or moved",
         [](FakeWindow& w) {
             // A failing position alone is silent, as an earlier row shows, so the expected Info
             // line can only come from the check for X11.
             w.x11 = false;
             w.position = err("la posición global de la ventana solo existe en X11");
         },
         std::pair{log::Level::Info,
                   std::string("la pantalla no es X11: no hay posición global de la ventana que comprobar")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a window that would be moved: 800x600 at (5000, 5000), with a
        // working monitor list and primary. `prepare` runs last so that its failure replaces the
        // good answers; otherwise an unmoved window would prove nothing.
        FakeWindow w;
        w.position = WindowPoint{5000, 5000};
        w.monitor_list = std::vector<MonitorInfo>{monitor(kFullHd)};
        w.primary = monitor(kFullHd);
        c.prepare(w);
        test::LogCapture capture;

        window_guard_pass(&w);

        EXPECT_TRUE(w.moves.empty());
        const auto lines = capture.lines();
        if (!c.logged) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.logged->first);
        EXPECT_EQ(lines[0].target, "halvorix::window_guard");
        EXPECT_EQ(lines[0].message, c.logged->second);
    }
}

// A 1920x1080 primary with a 40-pixel panel at the top, and a 2560x1440
// monitor to its right with a 40-pixel panel at the bottom.
const MonitorInfo kPanelled{kFullHd, {0, 40, 1920, 1040}, 1, true};
const MonitorInfo kRight{{1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 1, false};
// The same screen as kPanelled but without the panel, so the work area starts at y 0 instead of
// 40.
const MonitorInfo kPlainPrimary{kFullHd, kFullHd, 1, true};
const WindowSize kMinSize{1000, 620};

// `saved_at` and `at` are both optional: the first is empty when no position was remembered, the
// second when the result must carry no position. A size is expected in either case.
struct PlaceCase {
    const char* what;
    std::optional<WindowPoint> saved_at;
    WindowSize saved_size;
    std::vector<MonitorInfo> monitors;
    WindowSize min_size;
    std::optional<WindowPoint> at;
    WindowSize size;
};

TEST(WindowPlacement, RestoredFrameFitsTodaysMonitors) {
    // Listed second in its case, so that fitting the size to the first monitor would give
    // 1920x1080 instead of the expected 2560x1400.
    MonitorInfo right_primary = kRight;
    right_primary.primary = true;
    MonitorInfo left_of_origin{{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1080}, 1, false};
    MonitorInfo no_work_area{kFullHd, {0, 0, 0, 0}, 1, true};
    // The size is limited to the work area first, then raised to the minimum, and the position is
    // pulled in last. At (1919, 1079) a 1400x900 frame moves to 1920 - 1400 = 520 and 1080 - 900 =
    // 180. At x 1500 a 1400 wide frame has 420 pixels on the left monitor and 980 on the right, so
    // it goes right and starts at 1920. When the minimum exceeds the work area, the frame keeps
    // the area's top-left corner and runs over the other edges.
    const std::vector<PlaceCase> cases = {
        {"corner off-screen, frame overlapping: kept, pulled inside", WindowPoint{-150, 100}, {1400, 900},
         {kPlainPrimary}, kMinSize, WindowPoint{0, 100}, {1400, 900}},
        {"overlap by one pixel: kept, pulled inside", WindowPoint{1919, 1079}, {1400, 900}, {kPlainPrimary}, kMinSize,
         WindowPoint{520, 180}, {1400, 900}},
        {"frame off every monitor: dropped", WindowPoint{-1500, 100}, {1400, 900}, {kPlainPrimary}, kMinSize,
         std::nullopt, {1400, 900}},
        {"larger than the monitor: limited to the work area", WindowPoint{100, 100}, {2560, 1400}, {kPanelled},
         kMinSize, WindowPoint{0, 40}, {1920, 1040}},
        {"minimum above the work area: the minimum wins", WindowPoint{100, 100}, {2560, 1400}, {kPanelled},
         {2000, 1200}, WindowPoint{0, 40}, {2000, 1200}},
        {"on the second monitor: stays there, fitted to its work area", WindowPoint{3000, 500}, {1400, 1000},
         {kPanelled, kRight}, kMinSize, WindowPoint{3000, 400}, {1400, 1000}},
        {"too large on the second monitor", WindowPoint{2000, 100}, {2600, 1500}, {kPanelled, kRight}, kMinSize,
         WindowPoint{1920, 0}, {2560, 1400}},
        {"straddling: goes to the monitor it overlaps most", WindowPoint{1500, 100}, {1400, 900}, {kPanelled, kRight},
         kMinSize, WindowPoint{1920, 100}, {1400, 900}},
        {"dropped position: size fitted to the primary, not the first", WindowPoint{9000, 9000}, {2560, 1440},
         {monitor(kFullHd), right_primary}, kMinSize, std::nullopt, {2560, 1400}},
        {"no position remembered: size still fitted", std::nullopt, {2560, 1400}, {kPanelled}, kMinSize, std::nullopt,
         {1920, 1040}},
        {"monitor left of the origin", WindowPoint{-2000, 50}, {1400, 900}, {left_of_origin, kPlainPrimary}, kMinSize,
         WindowPoint{-1920, 50}, {1400, 900}},
        {"empty work area reported: the whole monitor counts", WindowPoint{100, 100}, {2560, 1400}, {no_work_area},
         kMinSize, WindowPoint{0, 0}, {1920, 1080}},
        {"no monitors known: position dropped, size kept", WindowPoint{100, 100}, {2560, 1400}, {}, kMinSize,
         std::nullopt, {2560, 1400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto placed = place_restored_window(c.saved_at, c.saved_size, c.monitors, c.min_size);
        // Must stop the test on a mismatch, since the position is dereferenced below.
        ASSERT_EQ(placed.position.has_value(), c.at.has_value());
        if (c.at) {
            EXPECT_EQ(placed.position->x, c.at->x);
            EXPECT_EQ(placed.position->y, c.at->y);
        }
        EXPECT_EQ(placed.size.width, c.size.width);
        EXPECT_EQ(placed.size.height, c.size.height);
    }
}

// `normal_at` is the frame's position before it was maximized, empty if there was none yet;
// `remembered` is the position to keep for the next start.
struct NormalCase {
    const char* what;
    std::optional<WindowPoint> normal_at;
    MonitorInfo maximized_on;
    WindowPoint remembered;
};

TEST(WindowPlacement, MaximizedWindowRemembersTheMonitorItIsOn) {
    const std::vector<MonitorInfo> monitors = {kPanelled, kRight};
    const WindowSize size{1400, 900};
    // Centring uses the work area: on kRight x is 1920 + (2560 - 1400) / 2 = 2500 and y is (1400 -
    // 900) / 2 = 250; on kPanelled y is 40 + (1040 - 900) / 2 = 110. What counts is where most of
    // the frame lies. From x 800 it has 1120 pixels on the left monitor and 280 on the right, so
    // it is moved; from 1500 the larger part is already on the right, and the point is returned
    // untouched.
    const std::vector<NormalCase> cases = {
        {"normal frame on the monitor it is maximized on: unchanged", WindowPoint{2100, 30}, kRight, {2100, 30}},
        {"maximized on another monitor: centred in its work area", WindowPoint{100, 100}, kRight, {2500, 250}},
        {"straddling, mostly on the old monitor: moved", WindowPoint{800, 100}, kRight, {2500, 250}},
        {"straddling, mostly on the monitor it is on: unchanged", WindowPoint{1500, 100}, kRight, {1500, 100}},
        {"no normal position yet: centred", std::nullopt, kPanelled, {260, 110}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const WindowPoint p = normal_position_on(c.normal_at, size, monitors, c.maximized_on);
        EXPECT_EQ(p.x, c.remembered.x);
        EXPECT_EQ(p.y, c.remembered.y);
        // What is remembered opens again on the monitor the window was on.
        const auto back = place_restored_window(p, size, monitors, kMinSize);
        ASSERT_TRUE(back.position);
        // The remembered point itself may lie on the neighbour, as (1500, 100) does; the restore
        // then pulls it to x 1920. So the check is made on the restored frame, which must overlap
        // the monitor and not start left of it or above it.
        const WindowRect& on = c.maximized_on.geometry;
        EXPECT_TRUE(window_overlaps({back.position->x, back.position->y, back.size.width, back.size.height}, on) &&
                    back.position->x >= on.x && back.position->y >= on.y);
    }
}

// Installs a manual clock for each test and takes it out again afterwards, so that later tests do
// not run on a clock that stands still.
class WindowGuardTask : public ::testing::Test {
protected:
    void SetUp() override { shell::set_clock(clock_); }
    void TearDown() override { shell::set_clock(nullptr); }

    // Starts the task and moves the clock in two steps around its delay.
    void run_task(test::TestApp& app) {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, window_guard_task(app.handle()), boost::asio::detached);
        // Lets the task run up to its wait before the clock moves. If the clock were advanced
        // first, the delay would be counted from the later time and the steps below would miss it.
        io.poll();
        clock_->advance(kWindowGuardDelay - 1ms);
        // An io_context that has run out of work stays stopped, and poll or run would then return
        // without running a handler, so restart comes before each further call.
        io.restart();
        io.poll();
        EXPECT_EQ(app.backend.main_calls, 0) << "ran before its delay";
        clock_->advance(1ms);
        io.restart();
        io.run();  // the task ends after its one pass
    }

    std::shared_ptr<shell::ManualClock> clock_ = std::make_shared<shell::ManualClock>();
};

TEST_F(WindowGuardTask, MovesTheMainWindowOnTheMainThreadAfterItsDelay) {
    test::TestApp app{std::filesystem::path()};
    FakeWindow w;
    // The frame and monitor of the "entirely outside" row in the geometry test, so the same target
    // (240, 90) is expected here.
    w.position = WindowPoint{5000, 5000};
    w.size = WindowSize{1440, 900};
    w.monitor_list = std::vector<MonitorInfo>{monitor(kFullHd)};
    w.primary = monitor(kFullHd);
    // The backend keeps a plain pointer, so the window must stay alive until run_task returns.
    app.backend.windows["main"] = &w;

    run_task(app);

    // The fake backend runs the work at once and counts it, so 1 shows that the task went through
    // run_on_main exactly once rather than moving the window directly.
    EXPECT_EQ(app.backend.main_calls, 1);
    ASSERT_EQ(w.moves.size(), 1u);
    EXPECT_EQ(w.moves[0].x, 240);
    EXPECT_EQ(w.moves[0].y, 90);
}

TEST_F(WindowGuardTask, NoMainWindowDoesNothing) {
    test::TestApp app{std::filesystem::path()};
    FakeWindow other;
    app.backend.windows["settings"] = &other;
    test::LogCapture capture;

    run_task(app);

    // The work is still handed to the main thread once; finding no window labelled "main" must end
    // it quietly, without falling back to another window.
    EXPECT_EQ(app.backend.main_calls, 1);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(other.moves.empty());
}

}  // namespace
}  // namespace halvorix
