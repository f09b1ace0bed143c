// Keeping a window inside its monitor: the position a window should move to so that a margin of
// 8 logical pixels stays between it and the monitor's edges, and the height that lets a window
// fit its monitor's work area. Pure: the caller queries the window and applies the answer.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/window.h"

namespace halvoran::desktop {

inline constexpr double WINDOW_EDGE_MARGIN = 8.0;  // logical pixels

// What the window reported; a query that failed is left empty.
struct PlacementQuery {
    std::optional<double> scale_factor;                // 1.0 when unknown
    std::optional<platform::PhysicalSize> outer_size;  // else the expected size × scale
    double expected_width = 0.0;                       // logical pixels: the size the caller
    double expected_height = 0.0;                      //   expects the window to have
    std::optional<platform::Monitor> current_monitor;  // else the primary monitor is used
    std::optional<platform::Monitor> primary_monitor;
    std::optional<platform::PhysicalPosition> position;  // the window's outer position
};

// Truncates toward zero and saturates to the signed 32-bit range; NaN gives 0.
int32_t truncate_to_i32(double value);

// The position to move the window to, or none when it should stay where it is (already inside
// the margins, no monitor known, or its position unreadable). The monitor's full rectangle is
// used, not its work area; a window larger than the monitor minus both margins is placed at the
// left or top margin.
std::optional<platform::PhysicalPosition> keep_window_on_monitor(const PlacementQuery& query);

// What the window reported, for fitting its height.
struct FitQuery {
    double wanted_height = 0.0;          // logical pixels
    std::optional<double> scale_factor;  // 1.0 when unknown
    uint32_t frame_height = 0;           // physical pixels the window manager's frame adds
    std::optional<platform::Monitor> current_monitor;  // else the primary monitor is used
    std::optional<platform::Monitor> primary_monitor;
};

// The logical height to give the window: the wanted height where the window, its frame
// included, fits the monitor's work area with the edge margin above and below; else the height
// that the work area leaves it, so that a small or scaled screen shows the whole window (the
// page inside scrolls). With no monitor known the wanted height stands; a monitor whose work
// area is unknown counts as all work area.
uint32_t fitted_window_height(const FitQuery& query);

}  // namespace halvoran::desktop
