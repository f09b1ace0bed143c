// The Linux tray backends: a StatusNotifierItem with a dbusmenu menu, or an XEmbed GtkStatusIcon.
#pragma once

#include "platform/tray.h"

namespace halvoran::platform::gtk {

// The icon on the tray this desktop offers; see TrayFactory for the order of the checks.
std::expected<std::unique_ptr<TrayIcon>, TrayBuildError> create_gtk_tray_icon(
    const std::string& id, const std::string& title, std::span<const uint8_t> png,
    const std::vector<TrayMenuItem>& menu, TrayHandlers handlers);

}  // namespace halvoran::platform::gtk
