/*
 * Carries the desktop's colour scheme from the settings portal into GTK's dark-theme preference,
 * at start and on later changes. follow_desktop_color_scheme stops if a theme is forced; otherwise
 * it subscribes to the change signal and sends an asynchronous read. The reply and the signals
 * arrive as callbacks and both end in apply. They share one PortalFollower, whose heard_change
 * lets a signal outrank a read still under way.
 */
#include "platform/gtk/color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

namespace halvoran::platform::gtk {
namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SETTINGS_INTERFACE = "org.freedesktop.portal.Settings";
constexpr const char* APPEARANCE = "org.freedesktop.appearance";
constexpr const char* COLOR_SCHEME_KEY = "color-scheme";

// Lives for the rest of the process once the portal is followed; main thread only.
struct PortalFollower {
    GDBusConnection* connection = nullptr;
    bool gtk_default = false;   // GTK's dark-theme preference before the portal was heard
    bool heard_change = false;  // a change came before the first answer, which is then stale
};

// The value a setting holds; an unwrapped variant of anything else is no preference.
ColorScheme scheme_of(GVariant* value) {
    // The "v" format in on_read strips one wrapper. ReadOne then leaves a plain uint32, while Read
    // leaves a variant around it, which one recursion removes.
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        const auto scheme = scheme_of(inner);
        g_variant_unref(inner);
        return scheme;
    }
    // g_variant_get_uint32 requires exactly this type, so it is checked first.
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        return ColorScheme::no_preference;
    }
    return color_scheme_from_portal(g_variant_get_uint32(value));
}

void apply(const PortalFollower& follower, ColorScheme scheme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    // Falls back to the stored default, not to GTK's current value, which an earlier call may have
    // set: with a default of false, dark followed by no preference goes back to false.
    const gboolean dark = prefer_dark_theme(scheme, follower.gtk_default);
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    // Written only on a difference, so an unchanged scheme sends no property notification.
    if (current != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    auto* follower = static_cast<PortalFollower*>(data);
    // g_variant_get needs a matching shape, so a signal with other parameters is dropped here.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The & strings are borrowed from parameters and must not be freed; value is a new reference,
    // released below.
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    // The subscription filters on the namespace alone, so changes to other appearance keys also
    // arrive here.
    if (g_strcmp0(name_space, APPEARANCE) == 0 && g_strcmp0(key, COLOR_SCHEME_KEY) == 0) {
        follower->heard_change = true;
        apply(*follower, scheme_of(value));
    }
    g_variant_unref(value);
}

void read_setting(PortalFollower* follower, const char* method);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* follower = static_cast<PortalFollower*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        // Portals before version 2 have only Read, which wraps the value once more. Any other
        // error (no portal, no such setting) leaves GTK's own preference.
        const bool old_portal = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        g_error_free(error);
        if (old_portal && !follower->heard_change) read_setting(follower, "Read");
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // If a signal said 1 (dark) and this reply still holds 2 (light), the reply is dropped and
    // dark stays.
    if (!follower->heard_change) apply(*follower, scheme_of(value));
    g_variant_unref(value);
    g_variant_unref(reply);
}

void read_setting(PortalFollower* follower, const char* method) {
    // The expected type "(v)" turns a reply of another shape into an error, so on_read can unpack
    // without a check of its own. The timeout of -1 is GDBus's default.
    g_dbus_connection_call(follower->connection, PORTAL_NAME, PORTAL_PATH, SETTINGS_INTERFACE,
                           method, g_variant_new("(ss)", APPEARANCE, COLOR_SCHEME_KEY),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &on_read,
                           follower);
}

}  // namespace

ColorScheme color_scheme_from_portal(uint32_t value) {
    switch (value) {
        case 1:
            return ColorScheme::dark;
        case 2:
            return ColorScheme::light;
        default:
            return ColorScheme::no_preference;
    }
}

bool theme_forced(std::string_view gtk_theme_env, std::string_view theme_name,
                  bool prefers_dark_theme) {
    // An empty GTK_THEME counts as unset. The suffix is case-sensitive: "Adwaita-dark" matches,
    // "Adwaita" does not.
    return !gtk_theme_env.empty() || theme_name.ends_with("-dark") || prefers_dark_theme;
}

bool prefer_dark_theme(ColorScheme scheme, bool gtk_default) {
    switch (scheme) {
        case ColorScheme::dark:
            return true;
        case ColorScheme::light:
            return false;
        case ColorScheme::no_preference:
            break;
    }
    return gtk_default;
}

void follow_desktop_color_scheme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    gchar* theme_name = nullptr;
    gboolean prefers_dark = FALSE;
    g_object_get(settings, "gtk-theme-name", &theme_name, "gtk-application-prefer-dark-theme",
                 &prefers_dark, nullptr);
    const char* env = g_getenv("GTK_THEME");
    // A string_view cannot be built from a null pointer, so a missing value becomes an empty
    // string. The view of theme_name ends with this call, before the string is freed.
    const bool forced = theme_forced(env ? env : "", theme_name ? theme_name : "", prefers_dark);
    g_free(theme_name);
    if (forced) return;

    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!connection) return;
    // The follower takes over the connection reference and is never freed, as the callbacks keep
    // its raw pointer.
    auto* follower = new PortalFollower{connection, prefers_dark != FALSE, false};
    // Subscribed before the first read, so that no change falls between the two.
    g_dbus_connection_signal_subscribe(
        connection, PORTAL_NAME, SETTINGS_INTERFACE, "SettingChanged", PORTAL_PATH, APPEARANCE,
        G_DBUS_SIGNAL_FLAGS_NONE, &on_setting_changed, follower, nullptr);
    read_setting(follower, "ReadOne");
}

}  // namespace halvoran::platform::gtk
