/*
 * Works out where a window may sit on its monitor and how tall it may be, from values the caller
 * has already queried. Both answers scale the edge margin to physical pixels and prefer the
 * current monitor to the primary one. Placement stays in physical pixels, while height fitting
 * converts its result back to logical ones.
 */
#include "desktop/window_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvoran::desktop {
namespace {

constexpr int64_t I32_MIN = std::numeric_limits<int32_t>::min();
constexpr int64_t I32_MAX = std::numeric_limits<int32_t>::max();

// Worked in 64 bits so that a monitor near the edge of the coordinate space cannot overflow
// the bounds; the result is saturated back to the window system's 32-bit range.
int32_t clamp_into_span(int64_t origin, int64_t span, int64_t extent, int64_t margin,
                        int64_t current) {
    const int64_t low = origin + margin;
    const int64_t high = origin + span - extent - margin;
    // Origin 0, span 1920, extent 400 and margin 8 allow 8 to 1512, so 1600 becomes 1512. With
    // extent 1910 the high bound is 2, below the low one; std::clamp is undefined for such bounds,
    // so min and max are used and give 8.
    const int64_t placed = std::max(low, std::min(high, current));  // lower bound wins
    return static_cast<int32_t>(std::clamp(placed, I32_MIN, I32_MAX));
}

}  // namespace

int32_t truncate_to_i32(double value) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it and for
    // values out of range.
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(I32_MIN)) return static_cast<int32_t>(I32_MIN);
    if (value >= static_cast<double>(I32_MAX)) return static_cast<int32_t>(I32_MAX);
    return static_cast<int32_t>(value);  // truncates toward zero
}

std::optional<platform::PhysicalPosition> keep_window_on_monitor(const PlacementQuery& query) {
    const double scale = query.scale_factor.value_or(1.0);
    int64_t width = 0;
    int64_t height = 0;
    // The reported size is already physical; only the expected one needs scaling, so 400 at 1.5
    // becomes 600.
    if (query.outer_size) {
        width = query.outer_size->width;
        height = query.outer_size->height;
    } else {
        width = truncate_to_i32(query.expected_width * scale);
        height = truncate_to_i32(query.expected_height * scale);
    }
    const int64_t margin = truncate_to_i32(WINDOW_EDGE_MARGIN * scale);

    const auto& monitor = query.current_monitor ? query.current_monitor : query.primary_monitor;
    if (!monitor || !query.position) return std::nullopt;

    const platform::PhysicalPosition current = *query.position;
    const platform::PhysicalPosition placed{
        clamp_into_span(monitor->position.x, monitor->size.width, width, margin, current.x),
        clamp_into_span(monitor->position.y, monitor->size.height, height, margin, current.y),
    };
    if (placed == current) return std::nullopt;
    return placed;
}

uint32_t fitted_window_height(const FitQuery& query) {
    // Raising the scale to at least 1 also rules out a division by zero below.
    const double scale = std::max(query.scale_factor.value_or(1.0), 1.0);
    // At least 1, which keeps the bounds of the final clamp in order.
    const auto wanted = static_cast<uint32_t>(std::max(query.wanted_height, 1.0));
    const auto& monitor = query.current_monitor ? query.current_monitor : query.primary_monitor;
    if (!monitor) return wanted;
    const int64_t area =
        monitor->work_size.height > 0 ? monitor->work_size.height : monitor->size.height;
    const int64_t margin = truncate_to_i32(WINDOW_EDGE_MARGIN * scale);
    const int64_t room = area - 2 * margin - static_cast<int64_t>(query.frame_height);
    // Rounded down so the scaled height stays within the room: area 1040, scale 1.5 and frame 40
    // leave 976, which gives 650. Negative room ends as 1.
    const auto fits = static_cast<int64_t>(std::floor(static_cast<double>(room) / scale));
    return static_cast<uint32_t>(std::clamp<int64_t>(fits, 1, wanted));
}

}  // namespace halvoran::desktop
