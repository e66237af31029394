/*
 * Works out where the main window can stand on the monitors present and moves it when it stands on
 * none. The placement functions are plain calculations on rectangles; window_guard_pass queries
 * and moves the window, and window_guard_task delays that pass and hands it to the main thread.
 * Restoring and remembering a frame both choose a monitor through most_overlapped and then work in
 * its usable_area. The pass instead tests whole monitor rectangles and centres on the whole
 * primary one. Coordinates are widened to 64 bits for the sums and narrowed by clamp_to_i32 at the
 * end.
 */
#include "window_guard/window_guard.hpp"

#include "shell/clock.hpp"
#include "shell/log.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace halvorix {
namespace {

constexpr std::string_view kTarget = "halvorix::window_guard";

std::int32_t clamp_to_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::int64_t overlap_area(const shell::WindowRect& a, const shell::WindowRect& b) {
    const std::int64_t w = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width) -
                           std::max<std::int64_t>(a.x, b.x);
    const std::int64_t h = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height) -
                           std::max<std::int64_t>(a.y, b.y);
    // Both lengths are tested before the product, since two negative ones would multiply to a
    // positive area. Frames 1920 wide at x 0 and x 1900 share 20 columns.
    return w > 0 && h > 0 ? w * h : 0;
}

// The monitor `frame` overlaps most (the first of equals); nullptr when it
// overlaps none.
const shell::MonitorInfo* most_overlapped(const shell::WindowRect& frame, std::span<const shell::MonitorInfo> monitors) {
    const shell::MonitorInfo* best = nullptr;
    std::int64_t best_area = 0;
    for (const auto& m : monitors) {
        // Starting from 0 with a strict comparison leaves out monitors that merely touch the frame
        // and keeps the earlier one on a tie.
        if (const std::int64_t a = overlap_area(frame, m.geometry); a > best_area) {
            best = &m;
            best_area = a;
        }
    }
    return best;
}

// The work area, or the whole monitor when the display reports an empty one.
shell::WindowRect usable_area(const shell::MonitorInfo& m) {
    return m.work_area.width > 0 && m.work_area.height > 0 ? m.work_area : m.geometry;
}

// `pos` moved along one axis so [pos, pos + len) lies in [lo, lo + span),
// or to `lo` when `len` exceeds `span`.
std::int32_t shift_inside(std::int32_t pos, std::uint32_t len, std::int32_t lo, std::uint32_t span) {
    // For pos 1800, len 800 and an area from 0 to 1920, `last` is 1120 and so is the result. With
    // len 2000 `last` is -80, and the outer max gives `lo`.
    const std::int64_t last = std::int64_t{lo} + span - len;
    return clamp_to_i32(std::max<std::int64_t>(lo, std::min<std::int64_t>(pos, last)));
}

}  // namespace

bool window_overlaps(const shell::WindowRect& w, const shell::WindowRect& m) {
    const std::int64_t x = w.x, y = w.y, ww = w.width, wh = w.height;
    const std::int64_t mx = m.x, my = m.y, mw = m.width, mh = m.height;
    return x < mx + mw && mx < x + ww && y < my + mh && my < y + wh;
}

bool window_overlaps_any(const shell::WindowRect& window, std::span<const shell::WindowRect> monitors) {
    return std::any_of(monitors.begin(), monitors.end(),
                       [&](const shell::WindowRect& m) { return window_overlaps(window, m); });
}

shell::WindowPoint centred_on(shell::WindowSize size, const shell::WindowRect& primary) {
    // Differences are signed and halved toward zero; a negative one (window
    // larger than the monitor) puts the window at the monitor's edge.
    const std::int64_t dx = (static_cast<std::int64_t>(primary.width) - size.width) / 2;
    const std::int64_t dy = (static_cast<std::int64_t>(primary.height) - size.height) / 2;
    // A 1200x800 window on a 1920x1080 monitor at the origin goes to (360, 140).
    return {clamp_to_i32(primary.x + std::max<std::int64_t>(0, dx)),
            clamp_to_i32(primary.y + std::max<std::int64_t>(0, dy))};
}

RestoredPlacement place_restored_window(std::optional<shell::WindowPoint> position, shell::WindowSize size,
                                        std::span<const shell::MonitorInfo> monitors, shell::WindowSize min_size) {
    const shell::MonitorInfo* target = nullptr;
    if (position) target = most_overlapped({position->x, position->y, size.width, size.height}, monitors);
    if (!target) {
        // No target means no position was given or its frame lies on no monitor. Clearing it keeps
        // the shift below from pulling an off-screen position onto the fallback monitor.
        position.reset();
        for (const auto& m : monitors)
            if (m.primary) {
                target = &m;
                break;
            }
        if (!target && !monitors.empty()) target = &monitors.front();
    }
    if (!target) return {std::nullopt, size};

    const shell::WindowRect area = usable_area(*target);
    // The minimum is applied last and so wins over the work area: a width of 1600 on an area of
    // 1366 becomes 1366, but 1400 when that is the minimum.
    const shell::WindowSize fitted{std::max(min_size.width, std::min(size.width, area.width)),
                                   std::max(min_size.height, std::min(size.height, area.height))};
    if (position) {
        // The shift uses the fitted size, because that is the frame the window will open with.
        position->x = shift_inside(position->x, fitted.width, area.x, area.width);
        position->y = shift_inside(position->y, fitted.height, area.y, area.height);
    }
    return {position, fitted};
}

shell::WindowPoint normal_position_on(std::optional<shell::WindowPoint> position, shell::WindowSize size,
                                      std::span<const shell::MonitorInfo> monitors, const shell::MonitorInfo& now_on) {
    if (position) {
        const shell::MonitorInfo* on = most_overlapped({position->x, position->y, size.width, size.height}, monitors);
        // Monitors are matched by their rectangle, so `now_on` need not be an element of
        // `monitors`.
        if (on && on->geometry == now_on.geometry) return *position;
    }
    return centred_on(size, usable_area(now_on));
}

void window_guard_pass(shell::WindowAccess* window) {
    if (window == nullptr) return;
    if (!window->is_x11()) {
        // The pass runs once per process, so this is said once.
        log::info(kTarget, "la pantalla no es X11: no hay posición global de la ventana que comprobar");
        return;
    }
    const auto pos = window->outer_position();
    const auto size = window->outer_size();
    // Either query may give nothing, and without the whole frame there is no overlap to judge.
    if (!pos || !size) return;
    const auto monitors = window->monitors();
    if (!monitors || monitors->empty()) return;

    const shell::WindowRect rect{pos->x, pos->y, size->width, size->height};
    std::vector<shell::WindowRect> areas;
    areas.reserve(monitors->size());
    for (const auto& m : *monitors) areas.push_back(m.geometry);
    if (window_overlaps_any(rect, areas)) return;

    const auto primary = window->primary_monitor();
    if (!primary) {
        log::warn(kTarget, "la ventana quedó fuera de pantalla y no hay monitor principal");
        return;
    }
    // The size is left as it is; a window larger than the monitor starts at its top left corner.
    const shell::WindowPoint to = centred_on(*size, primary->geometry);
    if (const Status moved = window->move_to(to); !moved)
        log::warn(kTarget, "no se pudo recolocar la ventana: {}", moved.error());
    else
        log::info(kTarget, "ventana recolocada en el monitor principal ({}, {})", to.x, to.y);
}

boost::asio::awaitable<void> window_guard_task(shell::AppHandle app) {
    // The closure below carries its own copy of `app`, so it does not lean on this coroutine's
    // frame.
    co_await shell::sleep_for(kWindowGuardDelay);
    // Window and monitor queries belong to the main thread; the pass runs
    // there in one go and the task has nothing left to do after it.
    app.backend().run_on_main([app] { window_guard_pass(app.backend().window("main")); });
}

}  // namespace halvorix
