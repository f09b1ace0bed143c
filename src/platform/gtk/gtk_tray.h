// The Linux tray backends: a StatusNotifierItem with a dbusmenu menu, or an XEmbed GtkStatusIcon.
#pragma once

#include "platform/tray.h"

namespace halvoran::platform::gtk {

std::expected<std::unique_ptr<TrayIcon>, std::string> create_gtk_tray_icon(
    const std::string& id, const std::string& title, std::span<const uint8_t> png,
    const std::vector<TrayMenuItem>& menu, TrayHandlers handlers);

}  // namespace halvoran::platform::gtk
