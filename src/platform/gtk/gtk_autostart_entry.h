// The Linux login item's entry reader: an XDG autostart entry read with GLib's key-file parser,
// the one the desktop itself uses, so spacing, escapes and quoting read as the desktop reads them.
#pragma once

#include <optional>
#include <string_view>

#include "platform/posix/xdg_autostart.h"

namespace halvoran::platform::gtk {

// The main group's Exec line split as the desktop splits it, its TryExec, and its Hidden and
// X-GNOME-Autostart-enabled keys (a value that is no boolean reads as the key's default). None
// when the text is no key file, has no main group or no Exec line that can be split.
std::optional<posix::AutostartEntry> read_autostart_entry(std::string_view text);

}  // namespace halvoran::platform::gtk
