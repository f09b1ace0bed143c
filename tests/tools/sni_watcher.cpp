// Test scaffolding: a minimal StatusNotifierWatcher with one registered host, as a desktop panel
// provides. It prints "item <service> <sender>" for every item that registers. With --host-later
// it has no host until SIGUSR1, as a panel whose tray starts after its watcher: it prints
// "host-query" whenever it answers that no host is registered, and "host" once one is.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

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

void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        items.push_back(service);
        std::printf("item %s %s\n", service, sender);
        std::fflush(stdout);
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
        if (!host_registered) {
            std::printf("host-query\n");
            std::fflush(stdout);
        }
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
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        std::printf("host\n");
        std::fflush(stdout);
    }
    return G_SOURCE_CONTINUE;
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
    bus = connection;
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML, nullptr);
    g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
}

void on_name(GDBusConnection*, const gchar* name, gpointer) {
    std::printf("ready %s\n", name);
    std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer) { std::exit(1); }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && g_strcmp0(argv[1], "--host-later") == 0) {
        host_registered = false;
        g_unix_signal_add(SIGUSR1, register_host, nullptr);
    }
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                   on_lost, nullptr, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
