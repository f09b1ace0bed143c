#include "desktop/tray.h"

namespace halvoran::desktop {

std::atomic<uint8_t> tray_connection_state{0};
std::atomic<uint8_t> applied_tray_state{255};
std::atomic<bool> tray_available_flag{false};

// No tray backend is wired yet: the shell runs window-only.
std::expected<TrayBuildOutcome, std::string> build_tray_icon() {
    return TrayBuildOutcome{false, "no notification area is available"};
}

void build_tray_menu() {}
void set_tray_icon_and_tooltip(uint8_t) {}
void refresh_tray_if_changed() {}
void refresh_tray() {}
void post_tray_refresh() {}
void post_speed_text(std::string) {}

}  // namespace halvoran::desktop
