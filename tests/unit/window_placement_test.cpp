/*
 * Checks two calculations that keep a window usable on its monitor: the position it has to move
 * to, and the height that still fits. The tests start from a common query, change the fields a
 * case is about and compare the result; std::nullopt from the position check means the window
 * stays where it is. The expected values rest on a margin of 8 pixels times the scale. Further
 * cases take away the monitor, position, size or scale to check the fallbacks, or push coordinates
 * to the edge of 32 bits, where results must clamp.
 */
#include "desktop/window_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace halvoran::desktop;
using halvoran::platform::Monitor;
using halvoran::platform::PhysicalPosition;
using halvoran::platform::PhysicalSize;

namespace {

// The scale stays 1 even for queries with another scale, so the expected margins follow from the
// query's scale_factor. The work area keeps its defaults, and the height cases then expect the
// whole monitor to count.
Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h) {
    return {{x, y}, {w, h}, 1.0};
}

// A 362 × 620 window at (x, y) on a 1920 × 1080 monitor at the origin, scale 1.
PlacementQuery window_at(int32_t x, int32_t y) {
    PlacementQuery q;
    q.scale_factor = 1.0;
    q.outer_size = PhysicalSize{362, 620};
    q.expected_width = 362;
    q.expected_height = 620;
    q.current_monitor = monitor(0, 0, 1920, 1080);
    q.position = PhysicalPosition{x, y};
    return q;
}

}  // namespace

TEST(WindowPlacement, KeepsTheMarginInsideTheMonitor) {
    struct Case {
        const char* what;
        PlacementQuery query;
        std::optional<PhysicalPosition> expected;
    };
    // Window and monitor grow by the same 1.5 (362 to 543, 1920 to 2880), and the margin becomes 8
    // × 1.5 = 12, so x moves from 2 to 12.
    auto scaled = window_at(2, 100);
    scaled.scale_factor = 1.5;
    scaled.outer_size = PhysicalSize{543, 930};
    scaled.current_monitor = monitor(0, 0, 2880, 1620);

    auto left_monitor = window_at(-3000, 50);
    left_monitor.current_monitor = monitor(-2560, 0, 2560, 1440);

    // The bottom bound, 500 + 300 - 400 - 8 = 392, lies above the top margin at 508. The top
    // margin has to win, or the window's upper edge would leave the monitor.
    auto too_tall = window_at(100, 120);
    too_tall.outer_size = PhysicalSize{362, 400};
    too_tall.current_monitor = monitor(0, 500, 1024, 300);

    // The right bound is 1920 - 2000 - 8 = -88, less than the left margin, so x ends at 8.
    auto too_wide = window_at(-50, 100);
    too_wide.outer_size = PhysicalSize{2000, 620};

    auto offset_monitor = window_at(5000, 5000);
    offset_monitor.current_monitor = monitor(1920, 200, 1280, 1024);

    const Case cases[] = {
        {"already inside", window_at(100, 100), std::nullopt},
        {"exactly at the margins", window_at(8, 8), std::nullopt},
        {"exactly at the far margins", window_at(1920 - 362 - 8, 1080 - 620 - 8), std::nullopt},
        {"one pixel into the left margin", window_at(7, 100), PhysicalPosition{8, 100}},
        {"off the right and bottom", window_at(1900, 1000), PhysicalPosition{1550, 452}},
        {"scale 1.5: margin 12", scaled, PhysicalPosition{12, 100}},
        {"monitor left of the primary", left_monitor, PhysicalPosition{-2552, 50}},
        {"taller than the monitor: top margin", too_tall, PhysicalPosition{100, 508}},
        {"wider than the monitor: left margin", too_wide, PhysicalPosition{8, 100}},
        {"monitor not at the origin", offset_monitor,
         PhysicalPosition{1920 + 1280 - 362 - 8, 200 + 1024 - 620 - 8}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keep_window_on_monitor(c.query), c.expected) << c.what;
    }
}

TEST(WindowPlacement, FallsBackWhenQueriesFail) {
    // No current monitor: the primary's rectangle is used.
    auto primary_only = window_at(-500, 100);
    primary_only.current_monitor.reset();
    // Starting at x = 100 makes the answer 100 + 8 = 108, which a rectangle at the origin could
    // not give.
    primary_only.primary_monitor = monitor(100, 0, 1920, 1080);
    EXPECT_EQ(keep_window_on_monitor(primary_only), (PhysicalPosition{108, 100}));

    // No monitor at all, or no readable position (Wayland): no move.
    auto no_monitor = primary_only;
    no_monitor.primary_monitor.reset();
    EXPECT_EQ(keep_window_on_monitor(no_monitor), std::nullopt);
    auto no_position = window_at(-500, 100);
    no_position.position.reset();
    EXPECT_EQ(keep_window_on_monitor(no_position), std::nullopt);

    // Unknown outer size: the expected logical size × scale, truncated; unknown scale means 1.
    auto no_size = window_at(1900, 100);
    no_size.outer_size.reset();
    // The margin scales as well, 8 × 1.25 = 10, so x becomes 1920 - 453 - 10 = 1457.
    no_size.scale_factor = 1.25;
    no_size.expected_width = 362.9;  // 453.625 physical, truncated to 453
    EXPECT_EQ(keep_window_on_monitor(no_size), (PhysicalPosition{1920 - 453 - 10, 100}));
    no_size.scale_factor.reset();
    EXPECT_EQ(keep_window_on_monitor(no_size), (PhysicalPosition{1920 - 362 - 8, 100}));
}

TEST(WindowPlacement, ExtremeValuesSaturateInsteadOfWrapping) {
    EXPECT_EQ(truncate_to_i32(std::nan("")), 0);
    EXPECT_EQ(truncate_to_i32(-7.9), -7);
    EXPECT_EQ(truncate_to_i32(1e12), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(truncate_to_i32(-1e12), std::numeric_limits<int32_t>::min());

    // A monitor at the edge of the coordinate space: its far bound lies outside 32 bits.
    auto edge = window_at(std::numeric_limits<int32_t>::max(), 100);
    // The right bound is max - 100 + 4000 - 362 - 8 = max + 3530. Wrapped to 32 bits it would turn
    // negative and force a move; held in a wider type, it leaves x = max within bounds.
    edge.current_monitor = monitor(std::numeric_limits<int32_t>::max() - 100, 0, 4000, 1080);
    EXPECT_EQ(keep_window_on_monitor(edge), std::nullopt);
    edge.position = PhysicalPosition{0, 0};
    EXPECT_EQ(keep_window_on_monitor(edge),
              (PhysicalPosition{std::numeric_limits<int32_t>::max() - 92, 8}));
    // Even the near margin lies beyond 32 bits: the position saturates rather than wrapping.
    edge.current_monitor = monitor(std::numeric_limits<int32_t>::max() - 4, 0, 4000, 1080);
    EXPECT_EQ(keep_window_on_monitor(edge),
              (PhysicalPosition{std::numeric_limits<int32_t>::max(), 8}));
}

TEST(WindowPlacement, FitsTheHeightToTheWorkArea) {
    struct Case {
        const char* what;
        FitQuery query;
        uint32_t expected;
    };
    // Monitor and frame heights are physical, the wanted height and the result logical: a 900
    // pixel monitor at scale 2 with a 60 pixel frame leaves 900 / 2 - 16 - 60 / 2 = 404.
    auto on = [](Monitor m, double scale = 1.0, uint32_t frame = 0) {
        FitQuery q;
        q.wanted_height = 620;
        q.scale_factor = scale;
        q.frame_height = frame;
        q.current_monitor = m;
        return q;
    };
    auto with_work_area = [](Monitor m, int32_t y, uint32_t h) {
        m.work_position = {m.position.x, y};
        m.work_size = {m.size.width, h};
        return m;
    };
    auto primary_only = on(monitor(0, 0, 800, 600));
    // The copy must come before the reset below, which empties the field it reads.
    primary_only.primary_monitor = primary_only.current_monitor;
    primary_only.current_monitor.reset();
    FitQuery no_monitor;
    no_monitor.wanted_height = 620;

    // The result is the wanted height or the room left, whichever is smaller, but at least 1: a
    // work area of 10 less both margins is -6, which an unsigned height cannot hold.
    const Case cases[] = {
        {"fits: as wanted", on(monitor(0, 0, 1280, 800)), 620},
        {"exactly fits with both margins", on(monitor(0, 0, 1280, 636)), 620},
        {"a pixel short", on(monitor(0, 0, 1280, 635)), 619},
        {"800 x 600", on(monitor(0, 0, 800, 600)), 584},
        {"below a panel", on(with_work_area(monitor(0, 0, 800, 600), 32, 568)), 552},
        {"with a frame", on(monitor(0, 0, 800, 600), 1.0, 30), 554},
        {"scale 2 on 1440 x 900: logical", on(monitor(0, 0, 1440, 900), 2.0), 434},
        {"scale 2 with a frame", on(monitor(0, 0, 1440, 900), 2.0, 60), 404},
        {"scale 2 on a 4K monitor fits", on(monitor(0, 0, 3840, 2160), 2.0), 620},
        {"the primary when the current is unknown", primary_only, 584},
        {"no monitor: as wanted", no_monitor, 620},
        {"a work area with no room left", on(with_work_area(monitor(0, 0, 800, 600), 0, 10)), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitted_window_height(c.query), c.expected) << c.what;
    }
}
