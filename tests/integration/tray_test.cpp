// The tray of the real shell on the two kinds of tray a Linux desktop offers: an XEmbed system
// tray (trayer) and a StatusNotifierItem host (a small watcher of our own, and Debian's own
// status-notifier-watcher with gtk-sni-tray-standalone), read and clicked the way a panel does.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "integration/harness.h"
#include "integration/page_support.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;

namespace {

// The flat colours of the not-connected and connected tray icons.
constexpr uint32_t GREY = 0x888888;
constexpr uint32_t GREEN = 0x6CCB5F;

bool intent_logged(Session& session, const std::string& text) {
    return eventually([&] {
        for (const auto& line : session.log_lines()) {
            if (line["event"] == "window_startup_intent_resolved" &&
                line["message"].get<std::string>().find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

// The session bus of a test session, as a panel would talk to it.
class Bus {
public:
    explicit Bus(Session& session) {
        const auto env = session.environment();
        connection_ = g_dbus_connection_new_for_address_sync(
            env.at("DBUS_SESSION_BUS_ADDRESS").c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~Bus() {
        if (connection_) g_object_unref(connection_);
    }

    // Calls a method; the reply is owned by the caller (null on error).
    GVariant* call(const std::string& dest, const std::string& path, const std::string& interface,
                   const std::string& method, GVariant* args) {
        // A reply only bounds how long the test waits: an instrumented shell on a busy machine
        // has taken more than 5 s to answer an Activate that presents its window.
        return g_dbus_connection_call_sync(connection_, dest.c_str(), path.c_str(), interface.c_str(),
                                           method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                           30000 * test_time_scale(), nullptr, nullptr);
    }

    GVariant* property(const std::string& dest, const std::string& name) {
        GVariant* reply = call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    bool ok() const { return connection_ != nullptr; }

private:
    GDBusConnection* connection_ = nullptr;
};

struct MenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
};

std::vector<MenuEntry> menu_layout(Bus& bus, const std::string& dest) {
    std::vector<MenuEntry> entries;
    const char* none[] = {nullptr};
    GVariant* reply = bus.call(dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, none));
    if (!reply) return entries;
    GVariant* layout = g_variant_get_child_value(reply, 1);   // (ia{sv}av)
    GVariant* children = g_variant_get_child_value(layout, 2);  // av
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry entry;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
        const gchar* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
        gboolean enabled = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
        const gchar* type = nullptr;
        if (g_variant_lookup(props, "type", "&s", &type)) entry.separator = g_strcmp0(type, "separator") == 0;
        entries.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
}

std::string tooltip_text(Bus& bus, const std::string& dest) {
    GVariant* tooltip = bus.property(dest, "ToolTip");
    if (!tooltip) return "";
    const gchar* title = nullptr;
    g_variant_get(tooltip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string text = title ? title : "";
    g_variant_unref(tooltip);
    return text;
}

// Starts the test watcher and answers the bus name of the first item that registers with it.
// Like Debian's, it owns its bus name before it exports its object and refuses calls between.
class Watcher {
  public:
    struct Options {
        bool host_later = false;        // no host until register_host()
        bool export_on_signal = false;  // no object until export_object()
    };

    explicit Watcher(Session& session) : Watcher(session, Options{}) {}
    Watcher(Session& session, Options options)
        : process_(session.start(HALVORAN_SNI_WATCHER_PATH, arguments(options))) {
        // Ready is the object exported, as a panel's watcher long has been when the shell starts.
        const char* line = options.export_on_signal ? "owner " : "ready ";
        ready_ = eventually([&] { return process_.out().find(line) != std::string::npos; }, 10s);
    }
    bool ready() const { return ready_; }
    // Ends the watcher the way a panel that quits or crashes does: its bus name goes away.
    void stop() { process_.terminate(); }
    // The panel's tray starts: a host registers with the watcher, which tells its items.
    bool register_host() {
        ::kill(process_.pid(), SIGUSR1);
        return eventually([&] { return process_.out().find("host\n") != std::string::npos; }, 10s);
    }
    bool export_object() {
        ::kill(process_.pid(), SIGUSR2);
        return eventually([&] { return process_.out().find("ready ") != std::string::npos; }, 10s);
    }
    // How many registrations it refused while its object was not exported.
    size_t refused_registrations() const {
        size_t count = 0;
        const auto out = process_.out();
        for (auto at = out.find("refused RegisterStatusNotifierItem"); at != std::string::npos;
             at = out.find("refused RegisterStatusNotifierItem", at + 1)) {
            ++count;
        }
        return count;
    }
    // An item that registered asked then whether a host is registered, and heard that none is.
    bool told_item_no_host(std::chrono::milliseconds timeout = 20s) {
        return eventually(
            [&] {
                const auto out = process_.out();
                const auto item = out.find("item ");
                return item != std::string::npos &&
                       out.find("host-query", item) != std::string::npos;
            },
            timeout);
    }
    std::string item(std::chrono::milliseconds timeout = 20s) {
        std::string name;
        eventually(
            [&] {
                std::smatch m;
                const auto out = process_.out();
                static const std::regex line("item (\\S+) ");
                if (std::regex_search(out, m, line)) name = m[1];
                return !name.empty();
            },
            timeout);
        return name;
    }

  private:
    static std::vector<std::string> arguments(Options options) {
        std::vector<std::string> args;
        if (options.host_later) args.push_back("--host-later");
        if (options.export_on_signal) args.push_back("--export-on-signal");
        return args;
    }

    Process process_;
    bool ready_ = false;
};

// A panel as Debian's tiling desktops run one: its own status-notifier-watcher and the
// gtk-sni-tray-standalone host, a bar along the bottom of the screen.
class DebianPanel {
  public:
    explicit DebianPanel(Session& session) : session_(session), bus_(session) {
        start_watcher();
        start_host();
    }

    // The watcher is up once its object answers (it takes its name first).
    void start_watcher() {
        watcher_ = session_.start("/usr/bin/status-notifier-watcher", {});
        watcher_ready_ =
            eventually([&] { return watcher_property("ProtocolVersion") != nullptr; }, 20s);
    }
    // The host registers with the watcher once its bar is up.
    void start_host() {
        host_ = session_.start("/usr/bin/gtk-sni-tray-standalone", {"--bottom", "--size", "32"});
        host_ready_ = eventually([&] { return host_registered(); }, 30s);
    }
    void kill_host() {
        ::kill(-host_.pid(), SIGKILL);
        host_.wait(10s);
    }
    // The panel quits: bar and watcher go.
    void stop() {
        host_.terminate();
        watcher_.terminate();
    }
    bool ready() const { return watcher_ready_ && host_ready_; }

    bool host_registered() {
        GVariant* value = watcher_property("IsStatusNotifierHostRegistered");
        const bool registered = value && g_variant_get_boolean(value);
        if (value) g_variant_unref(value);
        return registered;
    }
    // The items the watcher has taken.
    std::vector<std::string> items() {
        std::vector<std::string> names;
        GVariant* value = watcher_property("RegisteredStatusNotifierItems");
        if (!value) return names;
        for (gsize i = 0; i < g_variant_n_children(value); ++i) {
            const gchar* name = nullptr;
            g_variant_get_child(value, i, "&s", &name);
            names.emplace_back(name);
        }
        g_variant_unref(value);
        return names;
    }
    // How many pixels of the bar have the colour, once its window is mapped.
    int bar_pixels_of_colour(uint32_t rgb) {
        const auto found = session_.run(
            "/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(host_.pid())});
        int pixels = 0;
        std::istringstream ids(found.out);
        for (std::string id; ids >> id;) pixels += session_.pixels_of_colour(std::stoul(id), rgb);
        return pixels;
    }

  private:
    GVariant* watcher_property(const char* name) {
        GVariant* reply = bus_.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                    "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", name));
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    Session& session_;
    Bus bus_;
    Process watcher_;
    Process host_;
    bool watcher_ready_ = false;
    bool host_ready_ = false;
};

size_t log_events(Session& session, const std::string& event) {
    size_t count = 0;
    for (const auto& line : session.log_lines()) count += line["event"] == event;
    return count;
}

// The close notice acknowledged, so a close hides the window at once while a tray shows the icon.
void acknowledge_close_notice(Session& session) {
    std::filesystem::create_directories(session.config_dir());
    std::ofstream(session.config_dir() / "desktop-preferences.json")
        << R"({"window_residency_notice_version": 1})";
}

// The shell's XEmbed icon, once it is docked and drawn.
std::optional<unsigned long> drawn_xembed_icon(Session& session) {
    std::optional<unsigned long> icon;
    if (!eventually([&] { return (icon = session.xembed_tray_icon()).has_value(); }))
        return std::nullopt;
    if (!eventually([&] { return session.pixels_of_colour(*icon, GREY) > 0; })) return std::nullopt;
    return icon;
}

// Releases `button` over the icon, the first one in the tray at the top left, until `answered`
// holds. A click that reaches the icon before it listens is lost, so it is repeated then.
bool click_xembed_icon_until(Session& session, const char* button, int attempts,
                             const std::function<bool()>& answered) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        session.run("/usr/bin/xdotool", {"mousemove", "16", "16", "click", button});
        if (answered()) return true;
    }
    return false;
}

// No tray yet: window-only, so a login start shows its window rather than hiding it.
::testing::AssertionResult login_start_without_a_tray_shows_the_window(Session& session) {
    if (!intent_logged(session, "source=login requested=hidden effective=shown tray_built=false")) {
        return ::testing::AssertionFailure() << "no window-only login start was logged";
    }
    if (!session.wait_for_window(TITLE, true, 30s)) {
        return ::testing::AssertionFailure() << "the window is not shown";
    }
    return ::testing::AssertionSuccess();
}

// Closes the one shown main window the way a window manager's close button does.
::testing::AssertionResult close_the_shown_window(Session& session) {
    const auto ids = session.visible_windows(TITLE);
    if (ids.size() != 1) return ::testing::AssertionFailure() << ids.size() << " windows shown";
    if (!session.request_close(ids.front())) {
        return ::testing::AssertionFailure() << "the close request could not be sent";
    }
    return ::testing::AssertionSuccess();
}

// In a tray, a close hides the window and the shell goes on behind the icon.
::testing::AssertionResult close_hides_the_window(Session& session) {
    if (auto closed = close_the_shown_window(session); !closed) return closed;
    if (!session.wait_for_window(TITLE, false, 30s)) {
        return ::testing::AssertionFailure() << "the window is still shown";
    }
    if (!session.wait_for_log_event("window_dismissed", 30s)) {
        return ::testing::AssertionFailure() << "the hide was not logged";
    }
    return ::testing::AssertionSuccess();
}

// With no tray left, a second start brings the window forward and a close ends the shell with 0.
ProcessResult second_start_and_close_end_the_shell(Session& session, Process& shell) {
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {}).code, 0);
    EXPECT_TRUE(session.wait_for_window(TITLE, true, 30s));
    EXPECT_TRUE(close_the_shown_window(session));
    auto ended = shell.wait(30s);
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_EQ(log_events(session, "window_closed_without_tray"), 1u);
    return ended;
}

}  // namespace

TEST(Tray, XEmbedTrayIconPresentsTheWindowOnALeftClick) {
    Session session;
    auto trayer = session.start_xembed_tray();
    auto shell = session.start_shell({"--halvoran-background"});

    // A login-item start with a tray waits in the tray: no window exists.
    ASSERT_TRUE(intent_logged(session, "source=login requested=hidden effective=hidden tray_built=true"))
        << shell.err();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(session.visible_windows(TITLE).empty());

    // Releasing the left button over the docked icon presents the window (presenting a shown
    // window again changes nothing, so a repeated click is harmless).
    ASSERT_TRUE(drawn_xembed_icon(session));
    EXPECT_TRUE(click_xembed_icon_until(session, "1", 3, [&] {
        return session.wait_for_window(TITLE, true, 10s);
    })) << shell.err();
    EXPECT_TRUE(shell.running());
    EXPECT_EQ(toolkit_complaints(shell.err()), std::vector<std::string>{});
}

TEST(Tray, StatusNotifierItemServesIconTooltipAndMenuAndQuitEndsTheShell) {
    Session session;
    Watcher watcher(session);
    ASSERT_TRUE(watcher.ready());
    auto shell = session.start_shell({"--halvoran-background"});
    const auto item = watcher.item();
    ASSERT_FALSE(item.empty()) << shell.err();
    ASSERT_TRUE(intent_logged(session, "effective=hidden tray_built=true"));

    Bus bus(session);
    ASSERT_TRUE(bus.ok());
    EXPECT_EQ(tooltip_text(bus, item), "Halvoran — not connected");

    GVariant* pixmaps = bus.property(item, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, 44);
    EXPECT_EQ(height, 44);
    EXPECT_EQ(g_variant_n_children(bytes), 44u * 44u * 4u);
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);

    const auto menu = menu_layout(bus, item);
    std::vector<std::string> labels;
    for (const auto& entry : menu) labels.push_back(entry.separator ? "---" : entry.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Not connected", "↓ —    ↑ —", "---", "Open Halvoran", "Connect",
                                                "---", "Version 0.2.193", "Quit Halvoran"}));
    ASSERT_EQ(menu.size(), 8u);
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_TRUE(menu[4].enabled);

    // Activate is the panel's left click: it presents the window.
    GVariant* activated = bus.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                   g_variant_new("(ii)", 0, 0));
    ASSERT_NE(activated, nullptr);
    g_variant_unref(activated);
    EXPECT_TRUE(session.wait_for_window(TITLE));

    // Quit while not connected ends the shell at once with 0.
    GVariant* clicked = bus.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", menu[7].id, "clicked", g_variant_new_string(""), 0u));
    if (clicked) g_variant_unref(clicked);
    auto ended = shell.wait(20s);
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_EQ(toolkit_complaints(ended.err), std::vector<std::string>{});
}

TEST(Tray, SpeedLineFollowsTheServiceCountersWhileConnected) {
    Session session;
    // The service is connected before the shell starts, and writes its status file every second.
    auto connected = session.run(HALVORAN_STANDIN_PATH, {"connect", "--json"});
    ASSERT_EQ(connected.code, 0) << connected.err;
    Watcher watcher(session);
    ASSERT_TRUE(watcher.ready());
    auto shell = session.start_shell({"--halvoran-background"});
    const auto item = watcher.item();
    ASSERT_FALSE(item.empty()) << shell.err();

    Bus bus(session);
    // Without a main window the tray takes its state from the status file. The stand-in's
    // service adds 210 to 350 kB a second received and 40 to 70 kB sent; the monitor and the
    // service both tick once a second, so a single sample can straddle two writes or none.
    std::vector<MenuEntry> menu;
    std::vector<std::string> seen;
    static const std::regex speed("↓ (\\d+) KB/s    ↑ (\\d+) KB/s");
    const bool shown = eventually(
        [&] {
            menu = menu_layout(bus, item);
            if (menu.size() != 8 || menu[0].label != "Connected") return false;
            seen.push_back(menu[1].label);
            std::smatch match;
            if (!std::regex_match(menu[1].label, match, speed)) return false;
            const int down = std::stoi(match[1]);
            const int up = std::stoi(match[2]);
            return down >= 150 && down <= 400 && up >= 25 && up <= 90;
        },
        20s);
    std::string labels;
    for (const auto& label : seen) labels += label + " | ";
    ASSERT_TRUE(shown) << labels;
    EXPECT_EQ(tooltip_text(bus, item), "Halvoran — connected");
    EXPECT_EQ(menu[4].label, "Disconnect");
    EXPECT_EQ(menu[7].label, "Disconnect & Quit");

    session.run(HALVORAN_STANDIN_PATH, {"disconnect", "--json"});
}

// A panel that starts after the shell, as at login when the login item starts the shell first.
TEST(Tray, AStatusNotifierWatcherThatStartsAfterTheShellGetsTheItem) {
    Session session;
    acknowledge_close_notice(session);
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(login_start_without_a_tray_shows_the_window(session)) << shell.err();

    Watcher watcher(session);
    ASSERT_TRUE(watcher.ready());
    const auto item = watcher.item(30s);
    ASSERT_FALSE(item.empty()) << shell.err();
    ASSERT_TRUE(session.wait_for_log_event("tray_host_appeared", 30s)) << shell.err();

    // The item that waited carries the full menu for the current state.
    Bus bus(session);
    ASSERT_TRUE(bus.ok());
    const auto menu = menu_layout(bus, item);
    ASSERT_EQ(menu.size(), 8u);
    EXPECT_EQ(menu[0].label, "Not connected");
    EXPECT_EQ(menu[3].label, "Open Halvoran");
    EXPECT_EQ(tooltip_text(bus, item), "Halvoran — not connected");

    // Now in the tray: a close hides the window and the shell stays.
    EXPECT_TRUE(close_hides_the_window(session));
    EXPECT_TRUE(shell.running());
}

// A panel that restarts: the new watcher gets the item again, and the tray works as before.
TEST(Tray, AStatusNotifierWatcherThatRestartsGetsTheItemAgain) {
    Session session;
    acknowledge_close_notice(session);
    std::optional<Watcher> first(std::in_place, session);
    ASSERT_TRUE(first->ready());
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_FALSE(first->item(30s).empty()) << shell.err();
    ASSERT_TRUE(intent_logged(session, "effective=hidden tray_built=true"));

    first->stop();
    first.reset();
    ASSERT_TRUE(session.wait_for_log_event("tray_host_lost", 30s)) << shell.err();

    Watcher second(session);
    ASSERT_TRUE(second.ready());
    const auto item = second.item(30s);
    ASSERT_FALSE(item.empty()) << shell.err();
    ASSERT_TRUE(eventually([&] { return log_events(session, "tray_host_appeared") >= 1; }, 30s));

    // The panel's left click presents the window; a close hides it again.
    Bus bus(session);
    GVariant* activated = bus.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                   "Activate", g_variant_new("(ii)", 0, 0));
    ASSERT_NE(activated, nullptr);
    g_variant_unref(activated);
    ASSERT_TRUE(session.wait_for_window(TITLE, true, 30s));
    EXPECT_TRUE(close_hides_the_window(session));
    EXPECT_TRUE(shell.running());
}

// While the panel is away nothing could bring a hidden window back, so a close ends the shell
// instead of hiding the window.
TEST(Tray, WhileNoTrayHostRunsAClosedWindowEndsTheShell) {
    Session session;
    acknowledge_close_notice(session);
    Watcher watcher(session);
    ASSERT_TRUE(watcher.ready());
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_FALSE(watcher.item(30s).empty()) << shell.err();
    ASSERT_TRUE(intent_logged(session, "effective=hidden tray_built=true"));
    watcher.stop();
    ASSERT_TRUE(session.wait_for_log_event("tray_host_lost", 30s)) << shell.err();

    second_start_and_close_end_the_shell(session, shell);
}

// A panel whose tray registers its host after the watcher took the item: until then no host shows
// the icon and the shell is window-only; then it is in the tray.
TEST(Tray, AHostThatRegistersAfterTheItemShowsIt) {
    Session session;
    acknowledge_close_notice(session);
    Watcher watcher(session, {.host_later = true});
    ASSERT_TRUE(watcher.ready());
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(
        intent_logged(session, "source=login requested=hidden effective=shown tray_built=false"))
        << shell.err();
    ASSERT_FALSE(watcher.item(30s).empty()) << shell.err();
    ASSERT_TRUE(watcher.told_item_no_host(30s)) << shell.err();
    ASSERT_TRUE(session.wait_for_window(TITLE, true, 30s)) << shell.err();
    EXPECT_EQ(log_events(session, "tray_host_appeared"), 0u);

    ASSERT_TRUE(watcher.register_host());
    ASSERT_TRUE(session.wait_for_log_event("tray_host_appeared", 30s)) << shell.err();
    EXPECT_TRUE(close_hides_the_window(session));
    EXPECT_TRUE(shell.running());
}

// A watcher that refused the item until the shell stopped asking, and then a host that registers:
// the item registers with it now, and is in the tray.
TEST(Tray, AHostThatRegistersAfterTheWatcherRefusedTheItemBringsItIn) {
    Session session;
    acknowledge_close_notice(session);
    Watcher watcher(session, {.host_later = true, .export_on_signal = true});
    ASSERT_TRUE(watcher.ready());
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(login_start_without_a_tray_shows_the_window(session)) << shell.err();

    // The refusals go on for a while after the name appears, and then end.
    ASSERT_TRUE(eventually([&] { return watcher.refused_registrations() >= 2; }, 30s))
        << watcher.refused_registrations() << " refused\n"
        << shell.err();
    size_t refused = 0;
    auto settled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            if (const auto now = watcher.refused_registrations(); now != refused) {
                refused = now;
                settled_at = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - settled_at > 2500ms * test_time_scale();
        },
        30s))
        << "the shell asks without end: " << refused;

    ASSERT_TRUE(watcher.export_object());
    EXPECT_TRUE(watcher.item(0ms).empty());
    ASSERT_TRUE(watcher.register_host());
    ASSERT_FALSE(watcher.item(30s).empty()) << shell.err();
    ASSERT_TRUE(session.wait_for_log_event("tray_host_appeared", 30s)) << shell.err();
    EXPECT_TRUE(close_hides_the_window(session));
    EXPECT_TRUE(shell.running());
}

// Debian's own watcher and host, beside an XEmbed tray: the panel starts after the shell, then
// restarts again and again. Each time its new watcher takes the item, its host shows it, and the
// XEmbed icon that stood in while the panel was away leaves, so one icon shows, never two.
TEST(Tray, DebiansPanelThatStartsLateAndRestartsShowsTheIconEveryTime) {
    Session session;
    auto trayer = session.start_xembed_tray();
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(intent_logged(session, "effective=hidden tray_built=true")) << shell.err();
    ASSERT_TRUE(drawn_xembed_icon(session)) << shell.err();

    std::optional<DebianPanel> panel(std::in_place, session);
    for (int round = 0; round <= 10; ++round) {
        SCOPED_TRACE(round == 0 ? std::string("late start") : fmt::format("restart {}", round));
        ASSERT_TRUE(panel->ready());
        EXPECT_TRUE(eventually([&] { return panel->items().size() == 1; }, 30s)) << shell.err();
        EXPECT_TRUE(eventually([&] { return panel->bar_pixels_of_colour(GREY) > 0; }, 30s));
        EXPECT_TRUE(eventually([&] { return !session.xembed_tray_icon(); }, 30s));
        if (::testing::Test::HasFailure()) break;
        panel.reset();
        panel.emplace(session);
    }
    // Never without a tray: the XEmbed one took the icon while the panel was away.
    EXPECT_EQ(log_events(session, "tray_host_lost"), 0u);
    EXPECT_TRUE(shell.running());
}

// Debian's host killed while its watcher stays: the watcher says nothing, and yet the shell
// notices that no tray shows the icon, so a close ends the shell instead of hiding the window.
// A host that starts again brings the tray back.
TEST(Tray, ADebianHostThatIsKilledIsALostTrayUntilOneRegisters) {
    Session session;
    acknowledge_close_notice(session);
    DebianPanel panel(session);
    ASSERT_TRUE(panel.ready());
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(
        intent_logged(session, "source=login requested=hidden effective=hidden tray_built=true"))
        << shell.err();
    ASSERT_TRUE(eventually([&] { return panel.bar_pixels_of_colour(GREY) > 0; }, 30s));

    panel.kill_host();
    ASSERT_TRUE(session.wait_for_log_event("tray_host_lost", 30s)) << shell.err();
    EXPECT_FALSE(panel.host_registered());

    panel.start_host();
    ASSERT_TRUE(panel.ready());
    ASSERT_TRUE(session.wait_for_log_event("tray_host_appeared", 30s)) << shell.err();
    EXPECT_TRUE(eventually([&] { return panel.bar_pixels_of_colour(GREY) > 0; }, 30s));
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {}).code, 0);
    ASSERT_TRUE(session.wait_for_window(TITLE, true, 30s));
    EXPECT_TRUE(close_hides_the_window(session));

    panel.kill_host();
    ASSERT_TRUE(eventually([&] { return log_events(session, "tray_host_lost") == 2; }, 30s));
    second_start_and_close_end_the_shell(session, shell);
}

// The XEmbed tray of an older panel that starts after the shell, as at login, gets the icon; when
// it goes away the shell notices, and a close ends the shell rather than hiding the window with
// nothing left to bring it back.
TEST(Tray, AnXEmbedTrayThatStartsLateGetsTheIconAndItsEndIsNoticed) {
    Session session;
    acknowledge_close_notice(session);
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(login_start_without_a_tray_shows_the_window(session)) << shell.err();

    std::optional<Process> tray(session.start_xembed_tray());
    ASSERT_TRUE(drawn_xembed_icon(session)) << shell.err();
    ASSERT_TRUE(session.wait_for_log_event("tray_host_appeared", 30s)) << shell.err();
    EXPECT_TRUE(close_hides_the_window(session));
    EXPECT_TRUE(shell.running());

    tray.reset();  // the panel quits
    ASSERT_TRUE(session.wait_for_log_event("tray_host_lost", 30s)) << shell.err();
    const auto ended = second_start_and_close_end_the_shell(session, shell);
    EXPECT_EQ(toolkit_complaints(ended.err), std::vector<std::string>{});
}

// A panel whose XEmbed tray restarts: the icon leaves with the old tray and docks in the new one,
// where it works as before.
TEST(Tray, AnXEmbedTrayThatRestartsGetsTheIconAgain) {
    Session session;
    acknowledge_close_notice(session);
    std::optional<Process> first(session.start_xembed_tray());
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(
        intent_logged(session, "source=login requested=hidden effective=hidden tray_built=true"))
        << shell.err();
    ASSERT_TRUE(drawn_xembed_icon(session)) << shell.err();
    first.reset();
    ASSERT_TRUE(session.wait_for_log_event("tray_host_lost", 30s)) << shell.err();

    auto second = session.start_xembed_tray();
    ASSERT_TRUE(drawn_xembed_icon(session)) << shell.err();
    ASSERT_TRUE(session.wait_for_log_event("tray_host_appeared", 30s)) << shell.err();
    EXPECT_TRUE(click_xembed_icon_until(session, "1", 3, [&] {
        return session.wait_for_window(TITLE, true, 10s);
    })) << shell.err();
    EXPECT_TRUE(close_hides_the_window(session));
    EXPECT_TRUE(shell.running());
    EXPECT_EQ(toolkit_complaints(shell.err()), std::vector<std::string>{});
}

// Where both kinds of tray run, the status notifier host shows the icon and the XEmbed tray gives
// it up: one icon, never two. When the host goes, the XEmbed tray takes the icon back, and the
// shell is never without a tray in between.
TEST(Tray, WithBothKindsOfTrayTheIconShowsOnce) {
    Session session;
    auto tray = session.start_xembed_tray();
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(intent_logged(session, "effective=hidden tray_built=true")) << shell.err();
    ASSERT_TRUE(drawn_xembed_icon(session)) << shell.err();

    Watcher watcher(session);
    ASSERT_TRUE(watcher.ready());
    ASSERT_FALSE(watcher.item(30s).empty()) << shell.err();
    EXPECT_TRUE(eventually([&] { return !session.xembed_tray_icon(); }, 30s));

    watcher.stop();
    ASSERT_TRUE(drawn_xembed_icon(session)) << shell.err();
    EXPECT_EQ(log_events(session, "tray_host_lost"), 0u);
    EXPECT_EQ(log_events(session, "tray_host_appeared"), 0u);
    EXPECT_TRUE(shell.running());
    EXPECT_EQ(toolkit_complaints(shell.err()), std::vector<std::string>{});
}

TEST(Tray, FirstCloseExplainsThenHidesAndLaterClosesHideAtOnce) {
    Session session;
    Watcher watcher(session);
    ASSERT_TRUE(watcher.ready());
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_FALSE(watcher.item().empty());
    ASSERT_TRUE(session.wait_for_window(TITLE));

    // The page has started once its home view is drawn.
    ASSERT_TRUE(eventually([&] { return driver.find("button.connect-action").has_value(); }));
    // The close button leaves the window open and the page explains what closing does. The page
    // hears events only once its listeners are registered, a moment after its first frame.
    auto ids = session.visible_windows(TITLE);
    ASSERT_EQ(ids.size(), 1u);
    bool asked = false;
    for (int attempt = 0; attempt < 5 && !asked; ++attempt) {
        ASSERT_TRUE(session.request_close(ids.front()));
        asked = eventually([&] { return driver.find(".overlay [role=dialog] button.primary").has_value(); }, 3s);
    }
    ASSERT_TRUE(asked) << driver.output();
    EXPECT_EQ(session.visible_windows(TITLE).size(), 1u);

    // Confirming stores the acknowledgement and hides the window; the shell stays in the tray.
    // Clicked from the page: the window hides on the click, which a WebDriver click would wait out.
    driver.execute("document.querySelector('.overlay [role=dialog] button.primary').click(); return null;");
    ASSERT_TRUE(session.wait_for_window(TITLE, false));
    EXPECT_TRUE(session.wait_for_log_event("window_dismissed"));
    const auto preferences = nlohmann::json::parse(read_text(session.config_dir() / "desktop-preferences.json"));
    EXPECT_EQ(preferences["window_residency_notice_version"], 1);

    // Presented again, the next close hides at once.
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {}).code, 0);
    ASSERT_TRUE(session.wait_for_window(TITLE));
    ids = session.visible_windows(TITLE);
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(session.request_close(ids.front()));
    EXPECT_TRUE(session.wait_for_window(TITLE, false));
    EXPECT_FALSE(driver.find(".overlay [role=dialog]").has_value());
}

TEST(Tray, ConnectFromTheTrayMenuIsTakenByThePageAndPushedBack) {
    Session session;
    Watcher watcher(session);
    ASSERT_TRUE(watcher.ready());
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    const auto item = watcher.item();
    ASSERT_FALSE(item.empty());
    ASSERT_TRUE(eventually([&] { return driver.find("button.connect-action").has_value(); }));
    // The page asks for its listeners right after its first status query, and that query's answer
    // waits for a run of the program: once the first status is drawn, the shell has them.
    ASSERT_TRUE(session.wait_for_log_event("renderer_first_status_rendered"));

    Bus bus(session);
    auto menu = menu_layout(bus, item);
    ASSERT_EQ(menu.size(), 8u);
    ASSERT_EQ(menu[4].label, "Connect");
    // The page takes the request, connects, and pushes its state back to the tray. A request
    // made before the page listens waits for the next one, so the choice is repeated then.
    bool connected = false;
    for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
        GVariant* clicked = bus.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                     g_variant_new("(isvu)", menu[4].id, "clicked", g_variant_new_string(""), 0u));
        if (clicked) g_variant_unref(clicked);
        connected = eventually(
            [&] {
                auto now = menu_layout(bus, item);
                return now.size() == 8 && now[0].label == "Connected";
            },
            8s);
    }
    EXPECT_TRUE(connected);
    EXPECT_EQ(tooltip_text(bus, item), "Halvoran — connected");
    const auto state = nlohmann::json::parse(read_text(session.standin_state() / "standin-state.json"));
    EXPECT_EQ(state["connected"], true);
    session.run(HALVORAN_STANDIN_PATH, {"disconnect", "--json"});
}

// A busy program: each Connect and Disconnect run takes a while before the program takes the
// request, and the statuses asked for meanwhile still carry the intent from before the click.
// The window and the tray show the click's state at once and keep it until the run answers.
TEST(Tray, ASlowConnectAndDisconnectShowTheirStateInTheWindowAndTheTrayAtOnce) {
    Session session;
    const int run_ms = 2500 * test_time_scale();
    std::filesystem::create_directories(session.standin_state());
    // The program has an intent of its own from an earlier Disconnect.
    std::ofstream(session.standin_state() / "standin-state.json")
        << R"({"intent_connected": false})";
    std::ofstream(session.standin_state() / "scenario.json") << nlohmann::json{
        {"rules",
         {{{"args", {"connect"}}, {"sleep_ms", run_ms}},
          {{"args", {"disconnect"}}, {"sleep_ms", run_ms}}}}}.dump();
    Watcher watcher(session);
    ASSERT_TRUE(watcher.ready());
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    const auto item = watcher.item();
    ASSERT_FALSE(item.empty());
    ASSERT_TRUE(page_shows(driver, "Not connected", 40s)) << page_text(driver);
    Bus bus(session);
    ASSERT_TRUE(eventually([&] {
        auto menu = menu_layout(bus, item);
        return menu.size() == 8 && menu[0].label == "Not connected";
    }));
    // Every title the home shows from the latest click on the main button on.
    ASSERT_EQ(driver.execute(R"JS(
        const title = document.querySelector('.homehead .title');
        window.__halvoranTitles = [];
        document.addEventListener('click', (event) => {
            if (event.target instanceof Element && event.target.closest('button.connect-action'))
                window.__halvoranTitles = [];
        }, true);
        new MutationObserver(() => window.__halvoranTitles.push(title.textContent))
            .observe(title, { childList: true, characterData: true, subtree: true });
        return true;
    )JS"),
              true);

    struct Step {
        std::string before, pending, after;
        bool quit_enabled;  // "Disconnect & Quit" while pending
    };
    for (const Step& step : {Step{"Not connected", "Connecting…", "Connected", true},
                             Step{"Connected", "Disconnecting…", "Not connected", false}}) {
        auto button = driver.find("button.connect-action");
        ASSERT_TRUE(button);
        const auto clicked = std::chrono::steady_clock::now();
        ASSERT_TRUE(driver.click(*button));
        // The tray, sampled until the run's outcome shows: the click's state within a second
        // (scaled), then nothing else until the outcome, never the state from before the click.
        std::vector<std::string> seen;
        std::optional<std::chrono::milliseconds> pending_after;
        bool quit_as_expected = false;
        ASSERT_TRUE(eventually(
            [&] {
                const auto menu = menu_layout(bus, item);
                if (menu.size() != 8) return false;
                // The first look may come before the click's push has reached the tray.
                const bool leading_before = seen.empty() && menu[0].label == step.before;
                if (!leading_before && (seen.empty() || seen.back() != menu[0].label))
                    seen.push_back(menu[0].label);
                if (menu[0].label == step.pending && !pending_after) {
                    pending_after = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - clicked);
                    quit_as_expected = menu[7].label == "Disconnect & Quit" &&
                                       menu[7].enabled == step.quit_enabled;
                }
                return menu[0].label == step.after;
            },
            40s));
        std::string labels;
        for (const auto& label : seen) labels += label + " | ";
        ASSERT_TRUE(pending_after) << labels;
        EXPECT_LT(pending_after->count(), 1000 * test_time_scale()) << labels;
        EXPECT_TRUE(quit_as_expected) << step.pending;
        // The outcome came after the run, and the tray went there from the click's state only.
        EXPECT_GE(std::chrono::steady_clock::now() - clicked, std::chrono::milliseconds(run_ms));
        EXPECT_EQ(seen, (std::vector<std::string>{step.pending, step.after})) << labels;

        ASSERT_TRUE(eventually([&] {
            return driver.execute(
                       "return document.querySelector('.homehead .title').textContent;") ==
                   step.after;
        })) << page_text(driver);
        const auto titles = driver.execute("return window.__halvoranTitles;");
        ASSERT_FALSE(titles.empty()) << step.pending;
        EXPECT_EQ(titles.front(), step.pending) << titles.dump();
        for (const auto& shown : titles) EXPECT_NE(shown, step.before) << titles.dump();
    }
}

TEST(Tray, AnOpenXEmbedMenuStaysOpenWhileTheStateChanges) {
    Session session;
    auto tray = session.start_xembed_tray();
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(
        intent_logged(session, "source=login requested=hidden effective=hidden tray_built=true"))
        << shell.err();
    const auto icon = drawn_xembed_icon(session);
    ASSERT_TRUE(icon);

    // Releasing the right button over the icon opens its menu.
    ASSERT_TRUE(click_xembed_icon_until(session, "3", 4, [&] {
        return eventually([&] { return session.open_popup_menus().size() == 1; }, 5s);
    })) << shell.err();
    const auto menu = session.open_popup_menus();

    // The service connects while the menu is open. Without a main window the traffic monitor
    // takes the state from the status file: the icon turns green and the menu is rebuilt for
    // the new state, which must not take the open menu away.
    auto connected = session.run(HALVORAN_STANDIN_PATH, {"connect", "--json"});
    ASSERT_EQ(connected.code, 0) << connected.err;
    ASSERT_TRUE(eventually([&] { return session.pixels_of_colour(*icon, GREEN) > 0; }, 20s));
    EXPECT_EQ(session.open_popup_menus(), menu);
    // Nor do the speed line's updates once a second.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(session.open_popup_menus(), menu);
    EXPECT_TRUE(shell.running());

    session.run("/usr/bin/xdotool", {"key", "Escape"});
    session.run(HALVORAN_STANDIN_PATH, {"disconnect", "--json"});
}

// A build whose tray image is damaged: the image cannot be made, which no tray host would
// change, so the start fails once the log is open, and the panic path records why.
TEST(Tray, AnUndecodableTrayImageFailsTheStartWithAPanicInTheLog) {
    Session session;
    const auto png =
        read_text(std::filesystem::path(HALVORAN_SOURCE_DIR) / "icons" / "tray-grey.png");
    auto binary = read_text(HALVORAN_SHELL_PATH);
    ASSERT_GT(png.size(), 64u);
    int damaged = 0;
    // The PNG signature and header stay; every byte after them is flipped.
    for (auto at = binary.find(png); at != std::string::npos; at = binary.find(png, at + 1)) {
        for (size_t i = at + 33; i < at + png.size(); ++i) {
            binary[i] = static_cast<char>(binary[i] ^ 0x5a);
        }
        ++damaged;
    }
    ASSERT_GE(damaged, 1);
    const auto copy = session.root() / "damaged" / "halvoran-desktop";
    std::filesystem::create_directories(copy.parent_path());
    std::ofstream(copy, std::ios::binary) << binary;
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);

    auto shell = session.start(copy.string(), {});
    auto ended = shell.wait(30s);
    EXPECT_EQ(ended.code, 101) << ended.err;

    const auto lines = session.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["event"], "shell_start");
    bool panic = false;
    for (const auto& line : lines) {
        const auto message = line["message"].get<std::string>();
        if (line["event"] == "shell_panic" &&
            message.find("tray icon image") != std::string::npos) {
            panic = true;
        }
        // Not mistaken for a desktop without a tray.
        EXPECT_EQ(message.find("window-only mode"), std::string::npos) << message;
    }
    EXPECT_TRUE(panic) << read_text(session.log_dir() / "halvoran-shell.log");
    EXPECT_NE(ended.err.find("tray icon image"), std::string::npos) << ended.err;
}
