// The four tray images compiled into the executable: "grey", "blue", "green" and "orange".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace halvoran::desktop {

// The PNG bytes, or an empty span for an unknown name.
std::span<const uint8_t> tray_icon_png(std::string_view name);

}  // namespace halvoran::desktop
