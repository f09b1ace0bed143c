// The desktop's dark or light style, as current desktops publish it: the settings portal's
// `org.freedesktop.appearance` `color-scheme`. It reaches the web views' prefers-color-scheme
// through GTK's dark-theme preference, which WebKit follows; a theme the user forced wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvoran::platform::gtk {

enum class ColorScheme : uint8_t { no_preference, dark, light };

// The portal's value: 1 prefers dark, 2 prefers light, anything else none.
ColorScheme color_scheme_from_portal(uint32_t value);

// Whether the user chose the theme themselves, which the desktop's style must not override:
// GTK_THEME set (dark or light), or GTK's own settings asking for a dark theme (a "-dark" theme
// or the dark-theme preference).
bool theme_forced(std::string_view gtk_theme_env, std::string_view theme_name,
                  bool prefers_dark_theme);

// GTK's dark-theme preference for the scheme: dark or light as the desktop says, and with no
// preference what GTK had before the desktop said anything.
bool prefer_dark_theme(ColorScheme scheme, bool gtk_default);

// Main thread, once GTK is initialised. Unless the user forced a theme, asks the settings portal
// for the colour scheme without waiting for the answer (no portal means no preference, and the
// first paint is never held up) and follows its changes for the rest of the process.
void follow_desktop_color_scheme();

}  // namespace halvoran::platform::gtk
