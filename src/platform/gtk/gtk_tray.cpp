// The tray on Linux desktops. Where a StatusNotifierWatcher with a registered host exists, the icon
// is a StatusNotifierItem of our own on the session bus with a dbusmenu menu; where an XEmbed tray
// exists (a _NET_SYSTEM_TRAY owner), it is a GtkStatusIcon. Either kind waits for its tray while
// none runs: panels often start after the shell at login, and a panel that restarts brings a new
// tray. The item registers with every watcher that appears, the status icon docks with every
// XEmbed tray that appears, and the shell hears whether any tray shows the icon.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/gtk/gtk_tray.h"
#include "platform/tray.h"

namespace halvoran::platform::gtk {
namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* NO_TRAY_TEXT = "no StatusNotifierItem host or XEmbed tray is running";
// A registration the watcher refuses is sent again after 100, 200, 400, 800 and 1600 ms.
constexpr int REGISTER_ATTEMPTS = 6;
constexpr guint FIRST_RETRY_MS = 100;
constexpr guint HOST_CHECK_DELAY_MS = 250;

constexpr const char* ITEM_XML = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

GdkPixbuf* decode_png(std::span<const uint8_t> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

// ---------------------------------------------------------------------------------------------
// StatusNotifierItem

class StatusNotifierTray final : public TrayIcon {
public:
    StatusNotifierTray(GDBusConnection* connection, std::string id, std::string title, TrayHandlers handlers)
        : connection_(connection), id_(std::move(id)), title_(std::move(title)), handlers_(std::move(handlers)) {}

    ~StatusNotifierTray() override {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        if (retry_source_) g_source_remove(retry_source_);
        if (host_check_source_) g_source_remove(host_check_source_);
        if (watch_) g_bus_unwatch_name(watch_);
        for (guint signal : signals_) g_dbus_connection_signal_unsubscribe(connection_, signal);
        if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
        if (server_) g_object_unref(server_);
        if (root_) g_object_unref(root_);
        g_object_unref(connection_);
    }

    // With `register_now` (a watcher with a host runs) the item tries to register before this
    // returns; otherwise, or when that fails, it waits for a watcher that takes it. Either way it
    // registers again with every later watcher.
    std::expected<void, std::string> start(GdkPixbuf* image, const std::vector<TrayMenuItem>& menu,
                                           bool register_now) {
        set_icon_pixbuf(image);
        GError* error = nullptr;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(ITEM_XML, &error);
        if (!info) return fail("the tray item interface", error);
        static const GDBusInterfaceVTable vtable = {&StatusNotifierTray::on_method, &StatusNotifierTray::on_get_property,
                                                    nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_, ITEM_PATH, info->interfaces[0], &vtable, this,
                                                          nullptr, &error);
        g_dbus_node_info_unref(info);
        if (!registration_) return fail("registering the tray item", error);

        server_ = dbusmenu_server_new(MENU_PATH);
        set_menu(menu);

        bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", getpid());
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (!owned) return fail("naming the tray item", error);
        g_variant_unref(owned);

        // A watcher that refuses now (it may be restarting at this very moment) is asked again,
        // with back-off, from the name watch below, which then reports it as a new watcher.
        if (register_now) {
            GVariant* registered = g_dbus_connection_call_sync(
                connection_, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                nullptr, nullptr);
            if (registered) {
                g_variant_unref(registered);
                // The watcher registered with; its appearance, which the name watch reports
                // first, is then no news.
                GVariant* owner = g_dbus_connection_call_sync(
                    connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", WATCHER_NAME),
                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
                if (owner) {
                    const gchar* unique = nullptr;
                    g_variant_get(owner, "(&s)", &unique);
                    watcher_owner_ = unique;
                    g_variant_unref(owner);
                    registered_ = true;
                    shown_ = true;
                }
            }
        }
        // From any sender: each handler takes only the watcher the name watch last reported.
        subscribe(nullptr, WATCHER_NAME, "StatusNotifierHostRegistered", WATCHER_PATH,
                  &on_host_registered);
        subscribe(nullptr, WATCHER_NAME, "StatusNotifierHostUnregistered", WATCHER_PATH,
                  &on_host_unregistered);
        subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                  "/org/freedesktop/DBus", &on_name_owner_changed);
        watch_ = g_bus_watch_name_on_connection(connection_, WATCHER_NAME,
                                                G_BUS_NAME_WATCHER_FLAGS_NONE, &on_watcher_appeared,
                                                &on_watcher_vanished, this, nullptr);
        return {};
    }

    bool shown() const { return shown_; }
    std::string not_shown_reason() const override { return shown_ ? std::string() : NO_TRAY_TEXT; }

    void set_menu(const std::vector<TrayMenuItem>& items) override {
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        std::map<std::string, DbusmenuMenuitem*> by_id;
        for (const auto& item : items) {
            DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
            if (item.separator) {
                dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
            } else {
                dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, label(item.text).c_str());
                dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
                g_object_set_data_full(G_OBJECT(entry), "halvoran-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
                by_id[item.id] = entry;
            }
            dbusmenu_menuitem_child_append(root, entry);
            g_object_unref(entry);
        }
        dbusmenu_server_set_root(server_, root);
        if (root_) g_object_unref(root_);
        root_ = root;
        items_ = std::move(by_id);
    }

    void set_item_text(const std::string& item_id, const std::string& text) override {
        auto it = items_.find(item_id);
        if (it != items_.end()) dbusmenu_menuitem_property_set(it->second, DBUSMENU_MENUITEM_PROP_LABEL, label(text).c_str());
    }

    bool set_icon_png(std::span<const uint8_t> png) override {
        GdkPixbuf* decoded = decode_png(png);
        if (!decoded) return false;
        set_icon_pixbuf(decoded);
        g_object_unref(decoded);
        return true;
    }

    void set_tooltip(const std::string& text) override {
        tooltip_ = text;
        emit("NewToolTip");
    }

    std::string kind() const override { return "status-notifier"; }

private:
    void set_shown(bool shown) {
        if (shown == shown_) return;
        shown_ = shown;
        if (handlers_.on_host_changed) handlers_.on_host_changed(shown);
    }

    void subscribe(const char* sender, const char* interface, const char* member, const char* path,
                   GDBusSignalCallback callback) {
        signals_.push_back(g_dbus_connection_signal_subscribe(
            connection_, sender, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            callback, this, nullptr));
    }

    // An answer from a watcher, to be dropped when that watcher has gone or been replaced since.
    struct Pending {
        StatusNotifierTray* tray;  // not to be touched when the call was cancelled
        std::string watcher;
        unsigned query = 0;  // a host query's number: only the newest one's answer counts
    };

    bool current_watcher(const std::string& owner) const {
        return !owner.empty() && owner == watcher_owner_;
    }

    static bool cancelled(GError* error) {
        const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        return gone;
    }

    // A new watcher, or none: nothing asked of the one before counts any more.
    void forget_watcher(const std::string& owner) {
        watcher_owner_ = owner;
        registered_ = false;
        registering_ = false;
        failed_attempts_ = 0;
        if (retry_source_) g_source_remove(retry_source_);
        retry_source_ = 0;
        if (host_check_source_) g_source_remove(host_check_source_);
        host_check_source_ = 0;
    }

    // A watcher took the name: the first one, or a panel's new one after a restart.
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                    gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        if (tray->watcher_owner_ == owner) return;
        tray->forget_watcher(owner);
        tray->register_item();
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        tray->forget_watcher({});
        tray->set_shown(false);
    }

    void register_item() {
        if (watcher_owner_.empty() || registered_ || registering_) return;
        if (retry_source_) g_source_remove(retry_source_);
        retry_source_ = 0;
        registering_ = true;
        g_dbus_connection_call(connection_, watcher_owner_.c_str(), WATCHER_PATH, WATCHER_NAME,
                               "RegisterStatusNotifierItem",
                               g_variant_new("(s)", bus_name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancellable_, &on_registered,
                               new Pending{this, watcher_owner_});
    }

    static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply && cancelled(error)) return;  // the tray is gone
        StatusNotifierTray* tray = pending->tray;
        if (!tray->current_watcher(pending->watcher)) {
            if (reply) g_variant_unref(reply);
            return;  // the next watcher is asked on its own
        }
        tray->registering_ = false;
        if (!reply) {
            tray->registration_failed();
            return;
        }
        g_variant_unref(reply);
        tray->registered_ = true;
        tray->failed_attempts_ = 0;
        tray->query_host();
    }

    // Real watchers take their bus name before they export their object (Debian's
    // status-notifier-watcher does), so a registration sent as the name appears is refused with
    // UnknownObject. It is sent again while the watcher keeps its name, a few times over about
    // three seconds; after that only a host that registers, or the next watcher, asks again.
    void registration_failed() {
        ++failed_attempts_;
        if (failed_attempts_ >= REGISTER_ATTEMPTS) {
            set_shown(false);
            return;
        }
        const guint delay_ms = FIRST_RETRY_MS << (failed_attempts_ - 1);
        retry_source_ = g_timeout_add(delay_ms, &retry_registration, this);
    }

    static gboolean retry_registration(gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        tray->retry_source_ = 0;
        tray->register_item();
        return G_SOURCE_REMOVE;
    }

    // Whether the watcher knows a host, which then shows the item.
    void query_host() {
        g_dbus_connection_call(
            connection_, watcher_owner_.c_str(), WATCHER_PATH, "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancellable_,
            &on_host_reply, new Pending{this, watcher_owner_, ++host_queries_});
    }

    static void on_host_reply(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            cancelled(error);  // the tray is gone, or no answer: what is known stays
            return;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool host = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(value);
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
        StatusNotifierTray* tray = pending->tray;
        if (tray->registered_ && tray->current_watcher(pending->watcher) &&
            pending->query == tray->host_queries_) {
            tray->set_shown(host);
        }
    }

    // A host registered with the watcher: it shows the item once the item is registered, so an
    // item the watcher refused before asks again now.
    static void on_host_registered(GDBusConnection*, const gchar* sender, const gchar*,
                                   const gchar*, const gchar*, GVariant*, gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        if (!tray->current_watcher(sender ? sender : "")) return;
        if (tray->registered_) {
            tray->set_shown(true);
        } else {
            tray->failed_attempts_ = 0;
            tray->register_item();
        }
    }

    static void on_host_unregistered(GDBusConnection*, const gchar* sender, const gchar*,
                                     const gchar*, const gchar*, GVariant*, gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        if (tray->registered_ && tray->current_watcher(sender ? sender : "")) tray->query_host();
    }

    // Debian's watcher drops a host whose bus name goes (a panel that quits or is killed) without
    // a word: no StatusNotifierHostUnregistered, no PropertiesChanged. So while a host shows the
    // item, a name that goes may have been that host, and the watcher is asked again.
    // Race: the watcher hears of the name's end at the same time as we do, and nothing orders its
    // handling of that before its answer to us; so it is asked a moment later, and once for the
    // burst of names a quitting process drops (its unique name and every name it held).
    static void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar*, GVariant* parameters, gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        const gchar* new_owner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
        if (!tray->registered_ || !tray->shown_ || (new_owner && *new_owner) ||
            tray->host_check_source_) {
            return;
        }
        tray->host_check_source_ = g_timeout_add(HOST_CHECK_DELAY_MS, &check_host, tray);
    }

    static gboolean check_host(gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        tray->host_check_source_ = 0;
        if (tray->registered_) tray->query_host();
        return G_SOURCE_REMOVE;
    }

    void set_icon_pixbuf(GdkPixbuf* decoded) {
        GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(decoded) ? decoded : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
        width_ = gdk_pixbuf_get_width(pixbuf);
        height_ = gdk_pixbuf_get_height(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        argb_.assign(static_cast<size_t>(width_ * height_ * 4), 0);
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                const guchar* px = pixels + y * stride + x * 4;
                uint8_t* out = &argb_[static_cast<size_t>((y * width_ + x) * 4)];
                out[0] = px[3];  // ARGB32 in network byte order
                out[1] = px[0];
                out[2] = px[1];
                out[3] = px[2];
            }
        }
        if (pixbuf != decoded) g_object_unref(pixbuf);
        emit("NewIcon");
    }

    static std::string label(const std::string& text) {
        // dbusmenu treats "_" as a mnemonic marker.
        std::string out;
        for (char c : text) {
            if (c == '_') out += '_';
            out += c;
        }
        return out;
    }

    std::expected<void, std::string> fail(const char* what, GError* error) {
        std::string text = fmt::format("{}: {}", what, error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return std::unexpected(text);
    }

    void emit(const char* signal) {
        if (!registration_) return;
        g_dbus_connection_emit_signal(connection_, nullptr, ITEM_PATH, "org.kde.StatusNotifierItem", signal, nullptr,
                                      nullptr);
    }

    GVariant* pixmaps() const {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
        if (!argb_.empty()) {
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
            g_variant_builder_add(&builder, "(ii@ay)", width_, height_, bytes);
        }
        return g_variant_builder_end(&builder);
    }

    static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "halvoran-id"));
        if (id && tray->handlers_.on_menu_item) tray->handlers_.on_menu_item(id);
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        // Activate is the primary (left) click; the host opens the menu itself on ContextMenu.
        if (g_strcmp0(method, "Activate") == 0 && tray->handlers_.on_left_click) tray->handlers_.on_left_click();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError** error, gpointer self) {
        auto* tray = static_cast<StatusNotifierTray*>(self);
        const std::string property = name;
        if (property == "Category") return g_variant_new_string("ApplicationStatus");
        if (property == "Id") return g_variant_new_string(tray->id_.c_str());
        if (property == "Title") return g_variant_new_string(tray->title_.c_str());
        if (property == "Status") return g_variant_new_string("Active");
        if (property == "WindowId") return g_variant_new_int32(0);
        if (property == "IconName" || property == "OverlayIconName" || property == "AttentionIconName") {
            return g_variant_new_string("");
        }
        if (property == "IconPixmap") return tray->pixmaps();
        if (property == "ToolTip") {
            return g_variant_new("(s@a(iiay)ss)", "", tray->pixmaps(), tray->tooltip_.c_str(), "");
        }
        if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (property == "Menu") return g_variant_new_object_path(MENU_PATH);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    GDBusConnection* connection_;
    std::string id_;
    std::string title_;
    TrayHandlers handlers_;
    guint registration_ = 0;
    std::string bus_name_;
    DbusmenuServer* server_ = nullptr;
    DbusmenuMenuitem* root_ = nullptr;
    std::map<std::string, DbusmenuMenuitem*> items_;
    std::vector<uint8_t> argb_;
    int width_ = 0;
    int height_ = 0;
    std::string tooltip_;
    guint watch_ = 0;
    std::vector<guint> signals_;
    GCancellable* cancellable_ = g_cancellable_new();
    std::string watcher_owner_;  // unique name of the watcher last seen, empty while none runs
    bool registered_ = false;    // with that watcher
    bool registering_ = false;   // a registration is on its way to it
    int failed_attempts_ = 0;    // registrations it refused in a row
    guint retry_source_ = 0;     // the next registration, after a back-off
    unsigned host_queries_ = 0;
    guint host_check_source_ = 0;  // a host query after a name went
    bool shown_ = false;         // that watcher has a host, which shows the icon
};

// Whether a StatusNotifierWatcher runs and a host has registered with it.
bool status_notifier_host_available(GDBusConnection* connection) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

// ---------------------------------------------------------------------------------------------
// XEmbed tray through GtkStatusIcon

// Whether an XEmbed system tray owns its selection on the default screen.
bool xembed_tray_available() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const auto selection = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
    Atom atom = XInternAtom(x, selection.c_str(), False);
    return XGetSelectionOwner(x, atom) != None;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// The icon in an XEmbed system tray. While it may dock, a GtkStatusIcon exists, which docks with
// the tray that owns the _NET_SYSTEM_TRAY_S<n> selection and, while none does, watches for one:
// the MANAGER message on the root window when a tray starts, the tray's window and the embedder
// when it goes, after which it waits for the next. Whether it is docked is reported through
// on_host_changed. The menu, image and tooltip outlive the status icon.
class StatusIconTray final : public TrayIcon {
public:
    explicit StatusIconTray(TrayHandlers handlers) : handlers_(std::move(handlers)) {}

    ~StatusIconTray() override {
        drop_icon();
        if (pending_source_) g_source_remove(pending_source_);
        if (menu_) {
            g_signal_handlers_disconnect_by_data(menu_, this);
            gtk_widget_destroy(menu_);
        }
        if (image_) g_object_unref(image_);
    }

    void start(GdkPixbuf* image, const std::vector<TrayMenuItem>& menu) {
        image_ = GDK_PIXBUF(g_object_ref(image));
        set_menu(menu);
    }

    // A status icon that may not dock does not exist, so no tray shows it and none is watched.
    void allow_docking(bool allowed) {
        if (allowed && !icon_) {
            make_icon();
        } else if (!allowed && icon_) {
            drop_icon();
            set_shown(false);
        }
    }

    bool shown() const { return shown_; }

    // A menu of the same shape is changed in place, so a menu the user has open stays open and
    // shows the new texts. A new shape needs a new menu; while the old one is open, that waits
    // until it closes.
    void set_menu(const std::vector<TrayMenuItem>& items) override {
        if (menu_ && tray_menu_layout_matches(layout_, items)) {
            pending_.reset();
            update_in_place(items);
        } else if (menu_ && gtk_widget_get_visible(menu_)) {
            pending_ = items;
        } else {
            pending_.reset();
            rebuild(items);
        }
    }

    void set_item_text(const std::string& item_id, const std::string& text) override {
        auto it = items_.find(item_id);
        if (it != items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
        if (pending_) {
            for (auto& item : *pending_) {
                if (item.id == item_id) item.text = text;
            }
        }
    }

    bool set_icon_png(std::span<const uint8_t> png) override {
        GdkPixbuf* pixbuf = decode_png(png);
        if (!pixbuf) return false;
        if (image_) g_object_unref(image_);
        image_ = pixbuf;
        if (icon_) gtk_status_icon_set_from_pixbuf(icon_, image_);
        return true;
    }

    void set_tooltip(const std::string& text) override {
        tooltip_ = text;
        if (icon_) gtk_status_icon_set_tooltip_text(icon_, text.c_str());
    }

    std::string kind() const override { return "xembed"; }

private:
    void make_icon() {
        // A tray that owns the selection now takes the icon at once (the status icon asks it to
        // as it is made); its answer, the embedding, follows through the event loop.
        const bool tray_running = xembed_tray_available();
        // The status icon's window is realised, and asks to be docked, as the status icon is
        // made. No name is given to it (gtk_status_icon_set_name): naming it then unrealises
        // that window while the size GTK asked the X server for is still on its way, and its
        // answer thaws the next window's updates once too often (the Gdk-CRITICAL "assertion
        // 'window->update_and_descendants_freeze_count > 0' failed"). The window keeps the
        // program's own class.
        icon_ = gtk_status_icon_new_from_pixbuf(image_);
        if (!tooltip_.empty()) gtk_status_icon_set_tooltip_text(icon_, tooltip_.c_str());
        g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button_release), this);
        g_signal_connect(icon_, "notify::embedded", G_CALLBACK(on_embedded_changed), this);
        set_shown(tray_running || gtk_status_icon_is_embedded(icon_));
    }

    void drop_icon() {
        if (!icon_) return;
        g_signal_handlers_disconnect_by_data(icon_, this);
        if (menu_ && gtk_widget_get_visible(menu_)) gtk_menu_popdown(GTK_MENU(menu_));
        g_object_unref(icon_);  // its window leaves the tray
        icon_ = nullptr;
    }

    void set_shown(bool shown) {
        if (shown == shown_) return;
        shown_ = shown;
        if (handlers_.on_host_changed) handlers_.on_host_changed(shown);
    }

    // Docked in a tray, or out of one: the tray went away (or let the icon go), and the status
    // icon waits for the next tray.
    static void on_embedded_changed(GtkStatusIcon* icon, GParamSpec*, gpointer self) {
        static_cast<StatusIconTray*>(self)->set_shown(gtk_status_icon_is_embedded(icon));
    }

    void rebuild(const std::vector<TrayMenuItem>& items) {
        GtkWidget* menu = gtk_menu_new();
        std::map<std::string, GtkWidget*> by_id;
        std::vector<GtkWidget*> entries;
        for (const auto& item : items) {
            GtkWidget* entry = nullptr;
            if (item.separator) {
                entry = gtk_separator_menu_item_new();
            } else {
                entry = gtk_menu_item_new_with_label(item.text.c_str());
                gtk_widget_set_sensitive(entry, item.enabled);
                g_object_set_data_full(G_OBJECT(entry), "halvoran-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), this);
                by_id[item.id] = entry;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
            entries.push_back(entry);
        }
        gtk_widget_show_all(menu);
        g_signal_connect(menu, "hide", G_CALLBACK(on_menu_hidden), this);
        if (menu_) gtk_widget_destroy(menu_);
        menu_ = menu;
        entries_ = std::move(entries);
        items_ = std::move(by_id);
        layout_ = items;
    }

    void update_in_place(const std::vector<TrayMenuItem>& items) {
        std::map<std::string, GtkWidget*> by_id;
        for (size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            if (item.separator) continue;
            GtkWidget* entry = entries_[i];
            // Setting an unchanged label would still resize the open menu.
            if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(entry)), item.text.c_str()) != 0) {
                gtk_menu_item_set_label(GTK_MENU_ITEM(entry), item.text.c_str());
            }
            gtk_widget_set_sensitive(entry, item.enabled);
            g_object_set_data_full(G_OBJECT(entry), "halvoran-id", g_strdup(item.id.c_str()),
                                   g_free);
            by_id[item.id] = entry;
        }
        items_ = std::move(by_id);
        layout_ = items;
    }

    // The menu closed: a rebuild that waited for it runs once the closing has finished.
    static void on_menu_hidden(GtkWidget*, gpointer self) {
        auto* tray = static_cast<StatusIconTray*>(self);
        if (tray->pending_ && !tray->pending_source_) {
            tray->pending_source_ = g_idle_add(&apply_pending, tray);
        }
    }

    static gboolean apply_pending(gpointer self) {
        auto* tray = static_cast<StatusIconTray*>(self);
        tray->pending_source_ = 0;
        if (tray->pending_) {
            auto items = std::move(*tray->pending_);
            tray->pending_.reset();
            tray->set_menu(items);
        }
        return G_SOURCE_REMOVE;
    }

    static gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
        auto* tray = static_cast<StatusIconTray*>(self);
        if (event->button == 1) {
            if (tray->handlers_.on_left_click) tray->handlers_.on_left_click();
        } else if (event->button == 3 && tray->menu_) {
            gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), reinterpret_cast<GdkEvent*>(event));
        }
        return TRUE;
    }

    static void on_item_activate(GtkMenuItem* item, gpointer self) {
        auto* tray = static_cast<StatusIconTray*>(self);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "halvoran-id"));
        if (id && tray->handlers_.on_menu_item) tray->handlers_.on_menu_item(id);
    }

    TrayHandlers handlers_;
    GtkStatusIcon* icon_ = nullptr;  // while the icon may dock
    GdkPixbuf* image_ = nullptr;
    std::string tooltip_;
    bool shown_ = false;  // docked, or about to be in the tray that runs
    GtkWidget* menu_ = nullptr;
    std::vector<GtkWidget*> entries_;          // the menu's items, in order, separators included
    std::vector<TrayMenuItem> layout_;         // what they show
    std::map<std::string, GtkWidget*> items_;  // by id
    std::optional<std::vector<TrayMenuItem>> pending_;  // a new shape waiting for the menu to close
    guint pending_source_ = 0;
};

G_GNUC_END_IGNORE_DEPRECATIONS

// ---------------------------------------------------------------------------------------------
// The icon on whichever tray shows it

// Both kinds at once: the status notifier item on the session bus and the XEmbed icon on an X11
// display, each waiting for its kind of tray. Where both kinds run (a panel with both, or a
// bridge that shows XEmbed icons as status notifier items) the status notifier host shows the
// icon and the XEmbed icon gives way, so there is one icon, never two. The shell hears whether
// any tray shows the icon, and nothing while it only changes hands.
class DesktopTray final : public TrayIcon {
  public:
    explicit DesktopTray(TrayHandlers handlers) : handlers_(std::move(handlers)) {}

    // Takes the connection (none without a session bus). An error when no kind can be offered.
    std::expected<void, std::string> start(GDBusConnection* connection, bool x11,
                                           const std::string& id, const std::string& title,
                                           GdkPixbuf* image,
                                           const std::vector<TrayMenuItem>& menu) {
        std::string failure = NO_TRAY_TEXT;
        if (connection) {
            const bool host = status_notifier_host_available(connection);
            status_notifier_ = std::make_unique<StatusNotifierTray>(
                connection, id, title, part_handlers([this](bool) { status_notifier_changed(); }));
            if (auto started = status_notifier_->start(image, menu, host); !started) {
                failure = started.error();
                status_notifier_.reset();
            }
        }
        if (x11) {
            xembed_ = std::make_unique<StatusIconTray>(part_handlers([this](bool) { report(); }));
            xembed_->start(image, menu);
            xembed_->allow_docking(!status_notifier_shown());
        }
        if (!status_notifier_ && !xembed_) return std::unexpected(failure);
        reported_ = shown();
        started_ = true;
        return {};
    }

    std::string not_shown_reason() const override { return shown() ? std::string() : NO_TRAY_TEXT; }

    void set_menu(const std::vector<TrayMenuItem>& items) override {
        for (auto* part : parts()) part->set_menu(items);
    }
    void set_item_text(const std::string& item_id, const std::string& text) override {
        for (auto* part : parts()) part->set_item_text(item_id, text);
    }
    bool set_icon_png(std::span<const uint8_t> png) override {
        bool set = true;
        for (auto* part : parts()) set = part->set_icon_png(png) && set;
        return set;
    }
    void set_tooltip(const std::string& text) override {
        for (auto* part : parts()) part->set_tooltip(text);
    }

    std::string kind() const override {
        if (status_notifier_shown()) return "status-notifier";
        if (xembed_ && xembed_->shown()) return "xembed";
        return "none";
    }

  private:
    std::vector<TrayIcon*> parts() const {
        std::vector<TrayIcon*> list;
        if (status_notifier_) list.push_back(status_notifier_.get());
        if (xembed_) list.push_back(xembed_.get());
        return list;
    }

    TrayHandlers part_handlers(std::function<void(bool)> on_shown) {
        TrayHandlers part;
        part.on_menu_item = [this](const std::string& item_id) {
            if (handlers_.on_menu_item) handlers_.on_menu_item(item_id);
        };
        part.on_left_click = [this] {
            if (handlers_.on_left_click) handlers_.on_left_click();
        };
        part.on_host_changed = std::move(on_shown);
        return part;
    }

    bool status_notifier_shown() const { return status_notifier_ && status_notifier_->shown(); }
    bool shown() const { return status_notifier_shown() || (xembed_ && xembed_->shown()); }

    void status_notifier_changed() {
        if (xembed_) xembed_->allow_docking(!status_notifier_shown());
        report();
    }

    void report() {
        if (!started_) return;  // the set-up reads the state it starts with
        const bool now = shown();
        if (now == reported_) return;
        reported_ = now;
        if (handlers_.on_host_changed) handlers_.on_host_changed(now);
    }

    TrayHandlers handlers_;
    std::unique_ptr<StatusNotifierTray> status_notifier_;
    std::unique_ptr<StatusIconTray> xembed_;
    bool started_ = false;
    bool reported_ = false;
};

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, TrayBuildError> create_gtk_tray_icon(
    const std::string& id, const std::string& title, std::span<const uint8_t> png,
    const std::vector<TrayMenuItem>& menu, TrayHandlers handlers) {
    GdkPixbuf* image = decode_png(png);
    if (!image) {
        return std::unexpected(TrayBuildError{TrayBuildError::Kind::bad_content,
                                              "the tray icon image cannot be decoded"});
    }
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GdkDisplay* display = gdk_display_get_default();
    const bool x11 = display && GDK_IS_X11_DISPLAY(display);
    auto tray = std::make_unique<DesktopTray>(std::move(handlers));
    auto started = tray->start(connection, x11, id, title, image, menu);
    g_object_unref(image);
    if (!started) {
        return std::unexpected(TrayBuildError{TrayBuildError::Kind::no_tray, started.error()});
    }
    return tray;
}

}  // namespace halvoran::platform::gtk
