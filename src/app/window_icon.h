// The window icon compiled into the shell: the application icon at 32 x 32 pixels, raw
// straight-alpha RGBA, row by row (4,096 bytes). Generated from icons/window-icon-32.rgba.
#pragma once

#include <cstdint>
#include <span>

namespace halvoran::app {

std::span<const uint8_t> window_icon_rgba();

}  // namespace halvoran::app
