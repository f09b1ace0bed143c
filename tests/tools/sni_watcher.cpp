// Test scaffolding: a minimal StatusNotifierWatcher with one registered host, as a desktop panel
// provides. Like Debian's status-notifier-watcher it takes its bus name first and exports its
// object a moment later: a call in between is answered with
// org.freedesktop.DBus.Error.UnknownObject, and it prints "refused <member> <sender>" for it. It
// prints "owner <name>" once it holds its name, "ready <name>" once its object is exported, and
// "item <service> <sender>" for every item that registers.
//
//   --export-after MS   the time between owning the name and exporting (default 300 ms)
//   --export-on-signal  exports only on SIGUSR2, as a watcher stuck in its start
//   --host-later        no host until SIGUSR1, as a panel whose tray starts after its watcher:
//                       it prints "host-query" whenever it answers that no host is registered,
//                       and "host" once one is
#include <gio/gio.h>
#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* PATH = "/StatusNotifierWatcher";

constexpr const char* XML = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

std::vector<std::string> items;
bool host_registered = true;
GDBusConnection* bus = nullptr;
std::atomic<bool> exported{false};
int export_after_ms = 300;
bool export_on_signal = false;

void print_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        items.push_back(service);
        print_line(std::string("item ") + service + " " + sender);
        g_dbus_connection_emit_signal(connection, nullptr, PATH, NAME,
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", service),
                                      nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
        if (!host_registered) print_line("host-query");
        return g_variant_new_boolean(host_registered);
    }
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
}

gboolean register_host(gpointer) {
    if (!host_registered && bus) {
        host_registered = true;
        g_dbus_connection_emit_signal(bus, nullptr, PATH, NAME, "StatusNotifierHostRegistered",
                                      nullptr, nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        print_line("host");
    }
    return G_SOURCE_CONTINUE;
}

// Until the object is exported, a call to it is answered as a Haskell D-Bus server answers a
// call to a path it does not serve. GDBus runs filters on its worker thread.
GDBusMessage* refuse_until_exported(GDBusConnection* connection, GDBusMessage* message,
                                    gboolean incoming, gpointer) {
    if (!incoming || exported.load() ||
        g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_path(message), PATH) != 0) {
        return message;
    }
    const std::string member =
        g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
    const std::string sender =
        g_dbus_message_get_sender(message) ? g_dbus_message_get_sender(message) : "";
    GDBusMessage* reply = g_dbus_message_new_method_error(
        message, "org.freedesktop.DBus.Error.UnknownObject", "Unknown object '%s'", PATH);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    print_line("refused " + member + " " + sender);
    return nullptr;
}

gboolean export_object(gpointer) {
    if (exported.load() || !bus) return G_SOURCE_REMOVE;
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML, nullptr);
    g_dbus_connection_register_object(bus, PATH, info->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(info);
    exported.store(true);
    print_line(std::string("ready ") + NAME);
    return G_SOURCE_REMOVE;
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
    bus = connection;
    g_dbus_connection_add_filter(connection, refuse_until_exported, nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar* name, gpointer) {
    print_line(std::string("owner ") + name);
    if (!export_on_signal) g_timeout_add(export_after_ms, export_object, nullptr);
}

void on_lost(GDBusConnection*, const gchar*, gpointer) { std::exit(1); }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--host-later") {
            host_registered = false;
            g_unix_signal_add(SIGUSR1, register_host, nullptr);
        } else if (arg == "--export-after" && i + 1 < argc) {
            export_after_ms = std::atoi(argv[++i]);
        } else if (arg == "--export-on-signal") {
            export_on_signal = true;
            g_unix_signal_add(SIGUSR2, export_object, nullptr);
        } else {
            std::fprintf(
                stderr,
                "usage: sni_watcher [--host-later] [--export-after MS | --export-on-signal]\n");
            return 2;
        }
    }
    g_bus_own_name(G_BUS_TYPE_SESSION, NAME, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_lost,
                   nullptr, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
