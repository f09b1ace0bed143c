// The real shell binary: process modes and exit codes, one shell per session, second starts,
// and the main window's life across closing.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "integration/harness.h"

using namespace halvoran::testing;

namespace {

// A running shell that is on its way out: it holds the single-instance name, answers nothing
// after `answered_member` and leaves the bus once a second start has asked it `vanish_member`.
// The bus then answers that start's call with NoReply, as it does when a shell ends while a
// second start is handing over to it.
class VanishingPrimary {
  public:
    VanishingPrimary(const std::string& bus_address, std::string vanish_member)
        : vanish_member_(std::move(vanish_member)) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            failure_ = error ? error->message : "no connection";
            if (error) g_error_free(error);
            return;
        }
        g_dbus_connection_add_filter(connection_, &VanishingPrimary::filter, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "com.halvoran.desktop", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!reply) {
            failure_ = error ? error->message : "RequestName failed";
            if (error) g_error_free(error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1) failure_ = fmt::format("RequestName answered {}", result);
    }
    ~VanishingPrimary() { leave(); }

    const std::string& failure() const { return failure_; }
    bool asked() const { return asked_; }
    void leave() {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }

  private:
    // Runs on GDBus's worker thread for every message in and out.
    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message,
                                gboolean incoming, gpointer self_data) {
        auto* self = static_cast<VanishingPrimary*>(self_data);
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        const std::string member =
            g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
        if (member == self->vanish_member_) {
            self->asked_ = true;
        } else if (member == "DescribeAll") {
            // A shell with no actions of its own, so the second start goes on to hand over.
            GDBusMessage* reply = g_dbus_message_new_method_reply(message);
            g_dbus_message_set_body(reply, g_variant_new_parsed("(@a{s(bgav)} {},)"));
            g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                           nullptr, nullptr);
            g_object_unref(reply);
        }
        g_object_unref(message);
        return nullptr;  // never answered otherwise, never dispatched
    }

    GDBusConnection* connection_ = nullptr;
    std::string vanish_member_;
    std::string failure_;
    std::atomic<bool> asked_{false};
};

std::string session_bus_address(const Session& session) {
    return session.environment().at("DBUS_SESSION_BUS_ADDRESS");
}
}  // namespace

TEST(ShellProcess, ElevatedWorkerStartWithoutUsablePortOrTokenEndsWithTwoSilently) {
    const std::vector<std::vector<std::string>> cases = {
        {"--elevated-run"},
        {"--elevated-run", "8080"},
        {"--elevated-run", "65536", "token"},
        {"--elevated-run", "-1", "token"},
        {"--elevated-run", "8a", "token"},
        {"--elevated-run", "", "token"},
    };
    Session session;
    for (const auto& args : cases) {
        auto result = session.run(HALVORAN_SHELL_PATH, args, 20s);
        EXPECT_EQ(result.code, 2) << args.size() << " arguments, port " << (args.size() > 1 ? args[1] : "none");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
    // A helper mode never builds the application: nothing was logged or configured.
    EXPECT_FALSE(std::filesystem::exists(session.log_dir()));
}

TEST(ShellProcess, SecondStartsAreHandedToTheRunningShell) {
    Session session;
    auto tray = session.start_xembed_tray();
    auto shell = session.start_shell({"--halvoran-background"});

    // A login-item start with a tray waits there: no window is shown.
    ASSERT_TRUE(
        session.wait_for_log_line("window_startup_intent_resolved",
                                  "source=login requested=hidden effective=hidden tray_built=true"))
        << shell.err();
    EXPECT_TRUE(session.visible_windows(TITLE).empty());

    // Another login-item start changes nothing in the running shell: the window stays hidden.
    auto background = session.run(HALVORAN_SHELL_PATH, {"--halvoran-background"});
    EXPECT_EQ(background.code, 0) << background.err;
    EXPECT_FALSE(session.wait_for_window(TITLE, true, 3s));
    EXPECT_TRUE(shell.running());

    // A plain second start presents the window and ends with 0.
    auto second = session.run(HALVORAN_SHELL_PATH, {});
    EXPECT_EQ(second.code, 0) << second.err;
    ASSERT_TRUE(session.wait_for_window(TITLE));
    EXPECT_EQ(session.visible_windows(TITLE).size(), 1u);

    // The first close waits for the page's explanation: the window stays and so does the shell.
    auto ids = session.visible_windows(TITLE);
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(session.request_close(ids.front()));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(shell.running());
    EXPECT_EQ(session.visible_windows(TITLE).size(), 1u);

    // The maintenance flag, in any position, ends the running shell with 0.
    auto maintenance = session.run(HALVORAN_SHELL_PATH, {"--halvoran-background", "--halvoran-maintenance-exit"});
    EXPECT_EQ(maintenance.code, 0);
    auto ended = shell.wait(20s);
    EXPECT_EQ(ended.code, 0) << ended.err;
    bool logged = false;
    for (const auto& line : session.log_lines()) {
        if (line["event"] == "window_maintenance_exit" &&
            line["message"] == "installed Desktop accepted an internal maintenance shutdown") {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
}

// Options that GLib and GTK know (GApplication's service mode and help, GTK's display, class,
// name and debug options) are only arguments to this shell: a first start runs its set-up on
// its own display and keeps its window class.
// A start that meets a shell which ends while it is being asked for its actions (GLib's
// registration) or handed the arguments is a first start once the name is free: it shows its
// window and stays, rather than ending with no shell running.
TEST(ShellProcess, AStartWhoseRunningShellLeavesDuringTheHandOverBecomesTheShell) {
    for (const std::string member : {"DescribeAll", "CommandLine"}) {
        SCOPED_TRACE(member);
        Session session;
        VanishingPrimary primary(session_bus_address(session), member);
        ASSERT_EQ(primary.failure(), "");
        auto shell = session.start_shell();
        ASSERT_TRUE(eventually([&] { return primary.asked() || !shell.running(); }, 60s))
            << shell.err();
        ASSERT_TRUE(primary.asked()) << shell.err();
        primary.leave();
        eventually([&] { return !session.visible_windows(TITLE).empty() || !shell.running(); },
                   60s);
        ASSERT_TRUE(shell.running()) << shell.err();
        ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
        auto maintenance = session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"}, 60s);
        EXPECT_EQ(maintenance.code, 0) << maintenance.err;
        auto ended = shell.wait(60s);
        EXPECT_EQ(ended.code, 0) << ended.err;
    }
}

TEST(ShellProcess, ToolkitOptionsOnAFirstStartAreOnlyArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"--gapplication-service"},
        {"--help"},
        {"--display=:99", "--class=Intruder", "--name=intruder", "--g-fatal-warnings",
         "--gtk-debug=all"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        Session session;
        auto shell = session.start_shell(args);
        ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
        EXPECT_TRUE(session.wait_for_log_line("window_startup_intent_resolved", "source=user"));
        const auto ids = session.visible_windows(TITLE);
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_EQ(session.window_class(ids.front()), "halvoran-desktop/Halvoran-desktop");

        auto maintenance = session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"});
        EXPECT_EQ(maintenance.code, 0) << maintenance.err;
        auto ended = shell.wait(20s);
        EXPECT_EQ(ended.code, 0) << ended.err;
    }
}

// The same options on a second start are handed over like any unknown argument, which presents
// the running shell's window.
TEST(ShellProcess, ToolkitOptionsOnASecondStartAreHandedOver) {
    Session session;
    std::filesystem::create_directories(session.config_dir());
    // The close notice was acknowledged, so with a tray every close hides the window at once.
    std::ofstream(session.config_dir() / "desktop-preferences.json")
        << R"({"window_residency_notice_version": 1})";
    auto tray = session.start_xembed_tray();
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(session.wait_for_log_line("window_startup_intent_resolved",
                                          "effective=hidden tray_built=true"))
        << shell.err();

    const std::vector<std::vector<std::string>> cases = {
        {"--gapplication-service"},
        {"--help"},
        {"--display=:99"},
        {"--class=Intruder", "--name=intruder"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        ASSERT_TRUE(session.wait_for_window(TITLE, false));
        auto second = session.run(HALVORAN_SHELL_PATH, args);
        EXPECT_EQ(second.code, 0) << second.err;
        ASSERT_TRUE(session.wait_for_window(TITLE)) << second.err;
        auto ids = session.visible_windows(TITLE);
        ASSERT_EQ(ids.size(), 1u);
        ASSERT_TRUE(session.request_close(ids.front()));
    }
    EXPECT_TRUE(shell.running());
    const auto lines = session.log_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line["event"] == "shell_start"; }),
              1);
}

TEST(ShellProcess, WithoutADisplayTheBuildFailsWhileASecondStartStillHandsOver) {
    Session session;
    // A login-item start without a tray still shows its window, unfocused.
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
    EXPECT_TRUE(session.wait_for_log_line(
        "window_startup_intent_resolved",
        "source=login requested=hidden effective=shown tray_built=false"));

    session.unset_env("DISPLAY");
    session.unset_env("WAYLAND_DISPLAY");
    // A second start needs no display: it hands its arguments over and the shell ends with 0.
    auto maintenance = session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"});
    EXPECT_EQ(maintenance.code, 0) << maintenance.err;
    auto ended = shell.wait(20s);
    EXPECT_EQ(ended.code, 0) << ended.err;

    // A first start without one cannot build the application; set-up never runs.
    const auto lines_before = session.log_lines().size();
    auto first = session.run(HALVORAN_SHELL_PATH, {});
    EXPECT_EQ(first.code, 101) << first.err;
    EXPECT_NE(first.err.find("error while building halvoran-desktop"), std::string::npos)
        << first.err;
    EXPECT_EQ(session.log_lines().size(), lines_before);
}

TEST(ShellProcess, ClosingWithoutATrayEndsTheShellOnceTheNoticeWasAcknowledged) {
    Session session;
    std::filesystem::create_directories(session.config_dir());
    std::ofstream(session.config_dir() / "desktop-preferences.json")
        << R"({"window_residency_notice_version": 1})";
    auto shell = session.start_shell();
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
    auto ids = session.visible_windows(TITLE);
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(session.request_close(ids.front()));
    auto ended = shell.wait(20s);
    EXPECT_EQ(ended.code, 0) << ended.err;
    ASSERT_FALSE(session.log_lines().empty());
    EXPECT_EQ(session.log_lines().back()["event"], "window_closed_without_tray");
    EXPECT_EQ(toolkit_complaints(ended.err), std::vector<std::string>{});
}

TEST(ShellProcess, MaintenanceStartEndsAtOnceWithoutPresenting) {
    Session session;
    auto result = session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"}, 30s);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_TRUE(session.visible_windows(TITLE).empty());
}

// Under a file-size limit (ulimit -f) the shell's writes fail and the code that writes deals
// with it, as on a full disk; the limit never ends the shell with SIGXFSZ. With a limit of 0
// bytes the log's first line is already such a write.
TEST(ShellProcess, AFileSizeLimitFailsWritesWithoutEndingTheShell) {
    Session session;
    auto result = session.run(
        "/usr/bin/prlimit", {"--fsize=0", HALVORAN_SHELL_PATH, "--halvoran-maintenance-exit"}, 30s);
    EXPECT_EQ(result.code, 0) << "ended by a signal or timed out when absent";
    const auto log = session.log_dir() / "halvoran-shell.log";
    ASSERT_TRUE(std::filesystem::exists(log));
    EXPECT_EQ(std::filesystem::file_size(log), 0u) << "the limit held";
}
