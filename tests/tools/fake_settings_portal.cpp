// Test scaffolding: the desktop's settings portal (org.freedesktop.portal.Settings) with the one
// setting the shell reads, org.freedesktop.appearance color-scheme (0 none, 1 dark, 2 light).
//   --color-scheme <n>  the value it starts with (0 when not given)
//   --no-read-one       a portal before version 2: ReadOne is unknown, Read answers
//   --silent            a portal that never answers a read (a hung backend)
// SIGUSR1 changes the scheme to dark and SIGUSR2 to light, each announced with SettingChanged,
// followed by a change of another appearance setting, which the shell must not take for it.
// It prints "ready" once it owns its name, "read <method>" for every read it is asked and
// "changed <n>" once a change is announced.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* XML = R"XML(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

constexpr const char* APPEARANCE = "org.freedesktop.appearance";

guint32 scheme = 0;
bool read_one = true;
bool silent = false;
GDBusConnection* bus = nullptr;
std::vector<GDBusMethodInvocation*> unanswered;  // held, so a silent portal never answers

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const bool one = g_strcmp0(method, "ReadOne") == 0;
    if ((one && !read_one) || !(one || g_strcmp0(method, "Read") == 0)) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
        return;
    }
    say(std::string("read ") + method);
    if (silent) {
        unanswered.push_back(invocation);
        return;
    }
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &name_space, &key);
    if (g_strcmp0(name_space, APPEARANCE) != 0 || g_strcmp0(key, "color-scheme") != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
        return;
    }
    GVariant* value = g_variant_new_uint32(scheme);
    // Read wraps the value in one more variant.
    if (!one) value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GError**, gpointer) {
    return g_variant_new_uint32(read_one ? 2 : 1);
}

void announce(const char* key, GVariant* value) {
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", APPEARANCE, key, value), nullptr);
}

gboolean change_to(gpointer value) {
    scheme = GPOINTER_TO_UINT(value);
    if (bus) {
        announce("color-scheme", g_variant_new_uint32(scheme));
        announce("contrast", g_variant_new_uint32(1));
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    say("changed " + std::to_string(scheme));
    return G_SOURCE_CONTINUE;
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
    bus = connection;
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML, nullptr);
    g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                      info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(info);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    say("ready");
}

void on_lost(GDBusConnection*, const gchar*, gpointer) {
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--color-scheme" && i + 1 < argc) {
            scheme = static_cast<guint32>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--no-read-one") {
            read_one = false;
        } else if (arg == "--silent") {
            silent = true;
        }
    }
    g_unix_signal_add(SIGUSR1, change_to, GUINT_TO_POINTER(1));
    g_unix_signal_add(SIGUSR2, change_to, GUINT_TO_POINTER(2));
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop",
                   G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_lost, nullptr, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
