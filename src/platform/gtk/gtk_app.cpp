// The application on GtkApplication: one shell per logon session through its name on the session
// bus, the main loop, windows by label, events and channels to the main window's page.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/clip_echo.h"
#include "core/runtime.h"
#include "platform/child_process.h"
#include "platform/event_loop.h"
#include "platform/gtk/color_scheme.h"
#include "platform/gtk/gtk_autostart_entry.h"
#include "platform/gtk/gtk_captive_window.h"
#include "platform/gtk/gtk_event_loop.h"
#include "platform/gtk/gtk_handover.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/gtk/gtk_window.h"
#include "platform/posix/process_children.h"
#include "platform/process_info.h"

namespace halvoran::platform::gtk {
namespace {

// Ordered progress messages to the page: each carries its index, the page delivers in order.
class PageChannel final : public Channel {
public:
    PageChannel(GtkBackend& backend, uint64_t id) : backend_(backend), id_(id) {}

    void send(const nlohmann::ordered_json& message) override {
        const auto index = next_.fetch_add(1);
        auto script = fmt::format(
            "window.__HALVORAN_IPC__&&window.__HALVORAN_IPC__.__deliver({},{},{})", id_, index,
            message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        post_to_main([backend = &backend_, script = std::move(script)] {
            if (auto window = backend->find("main")) window->evaluate_script(script);
        });
    }

private:
    GtkBackend& backend_;
    uint64_t id_;
    std::atomic<uint64_t> next_{0};
};

GdkPixbuf* pixbuf_from_rgba(const std::vector<uint8_t>& rgba, int size) {
    if (rgba.size() != static_cast<size_t>(size * size * 4)) return nullptr;
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

std::filesystem::path user_dir(const char* base, const std::string& identifier, const char* leaf) {
    return std::filesystem::path(base) / identifier / leaf;
}

// ---------------------------------------------------------------------------------------------
// The application class. GApplication and GTK read options of their own from the argument
// vector that g_application_run is given (GApplication's service mode and help, GTK's display,
// class, name and debug options), and those would change how this shell registers or behaves.
// Only the shell's own flags may mean anything, so the toolkit is given the program path alone;
// the real vector travels in the platform data of the command line, to this process's own
// handler on a first start and to the running shell on a second start.

// Platform-data key of the real argument vector, as byte strings: arguments need not be UTF-8.
constexpr const char* ARGUMENTS_KEY = "halvoran-arguments";
// The same vector, kept on the application object for add_platform_data.
constexpr const char* ARGUMENTS_DATA = "halvoran-arguments";
// The program of WebKit's web processes.
constexpr const char* WEB_PROCESS_PROGRAM = "WebKitWebProcess";
// How often a start tries again when the shell it was handing over to left the bus meanwhile.
constexpr int SECOND_START_ATTEMPTS = 3;

struct HalvoranApplication {
    GtkApplication parent_instance;
};
struct HalvoranApplicationClass {
    GtkApplicationClass parent_class;
};

G_DEFINE_TYPE(HalvoranApplication, halvoran_application, GTK_TYPE_APPLICATION)

std::string display_failure() {
    const char* x11 = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    const bool has_x11 = x11 && *x11;
    const bool has_wayland = wayland && *wayland;
    if (!has_x11 && !has_wayland) return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    return fmt::format("cannot open display {}", has_x11 ? x11 : wayland);
}

// Runs only in the primary instance, once it holds the single-instance name: a second start
// hands over without a display, a first start without one cannot build the application.
void halvoran_application_startup(GApplication* application) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "fatal error: error while building halvoran-desktop: %s\n",
                     display_failure().c_str());
        std::fflush(nullptr);
        std::_Exit(101);
    }
    G_APPLICATION_CLASS(halvoran_application_parent_class)->startup(application);
}

void halvoran_application_add_platform_data(GApplication* application, GVariantBuilder* builder) {
    G_APPLICATION_CLASS(halvoran_application_parent_class)->add_platform_data(application, builder);
    if (auto* args =
            static_cast<gchar**>(g_object_get_data(G_OBJECT(application), ARGUMENTS_DATA))) {
        g_variant_builder_add(builder, "{sv}", ARGUMENTS_KEY,
                              g_variant_new_bytestring_array(args, -1));
    }
}

void halvoran_application_init(HalvoranApplication*) {}

void halvoran_application_class_init(HalvoranApplicationClass* klass) {
    auto* application_class = G_APPLICATION_CLASS(klass);
    application_class->startup = halvoran_application_startup;
    application_class->add_platform_data = halvoran_application_add_platform_data;
}

GtkApplication* new_application(const std::string& identifier,
                                const std::vector<std::string>& args) {
    auto* application = static_cast<GtkApplication*>(
        g_object_new(halvoran_application_get_type(), "application-id", identifier.c_str(), "flags",
                     G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
    auto** strv = g_new0(gchar*, args.size() + 1);
    for (size_t i = 0; i < args.size(); ++i) strv[i] = g_strdup(args[i].c_str());
    g_object_set_data_full(G_OBJECT(application), ARGUMENTS_DATA, strv,
                           reinterpret_cast<GDestroyNotify>(g_strfreev));
    return application;
}

// The starting process's real argument vector; the arguments GApplication saw as a fallback.
std::vector<std::string> command_line_arguments(GApplicationCommandLine* command_line) {
    std::vector<std::string> args;
    if (GVariant* data = g_application_command_line_get_platform_data(command_line)) {
        if (GVariant* list =
                g_variant_lookup_value(data, ARGUMENTS_KEY, G_VARIANT_TYPE_BYTESTRING_ARRAY)) {
            gsize count = 0;
            const gchar** strv = g_variant_get_bytestring_array(list, &count);
            args.assign(strv, strv + count);
            g_free(strv);
            g_variant_unref(list);
        }
        g_variant_unref(data);
    }
    if (args.empty()) {
        gint argc = 0;
        gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
        args.assign(argv, argv + argc);
        g_strfreev(argv);
    }
    return args;
}

// Whether a process holds the single-instance name on the session bus now; none when the bus
// cannot tell.
std::optional<bool> instance_name_owned(const std::string& identifier) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return std::nullopt;
    gboolean owned = TRUE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// False when the bus cannot tell.
bool instance_name_unowned(const std::string& identifier) {
    return instance_name_owned(identifier) == false;
}

}  // namespace

GtkBackend::GtkBackend(const AppDescription& description, AppHooks hooks)
    : description_(description), hooks_(std::move(hooks)) {}

WebKitWebContext* GtkBackend::app_context() {
    if (app_context_) return app_context_;
    const auto data = user_dir(g_get_user_data_dir(), description_.identifier, "webview");
    const auto cache = user_dir(g_get_user_cache_dir(), description_.identifier, "webview");
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    app_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(app_context_, APP_SCHEME, serve_app_scheme, this, nullptr);
    if (automation_) {
        webkit_web_context_set_automation_allowed(app_context_, TRUE);
        g_signal_connect(app_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(app_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, APP_SCHEME);
    return app_context_;
}

WebKitWebContext* GtkBackend::outside_context() {
    if (outside_context_) return outside_context_;
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
    outside_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return outside_context_;
}

std::shared_ptr<Window> GtkBackend::find(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second->alive()) return nullptr;
    return it->second;
}

std::expected<std::shared_ptr<Window>, std::string> GtkBackend::build(const WindowConfig& config) {
    if (find(config.label)) {
        return std::unexpected(fmt::format("a window labelled `{}` already exists", config.label));
    }
    if (!app_) return std::unexpected("the application is not running");
    auto window = std::make_shared<GtkWindowImpl>(*this, config);
    gtk_window_set_application(window->gtk_window(), app_);
    windows_[config.label] = window;
    window->attach();
    if (config.visible) window->show();
    return window;
}

void GtkBackend::forget_window(const std::string& label) {
    // Keep the object until this signal emission has unwound.
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto keep = it->second;
    windows_.erase(it);
    post_to_main([keep] {});
}

void GtkBackend::emit_event(const std::string& name, const nlohmann::ordered_json& payload) {
    auto script = fmt::format("window.__HALVORAN_IPC__&&window.__HALVORAN_IPC__.__emit({},{})",
                              nlohmann::json(name).dump(),
                              payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    auto deliver = [this, script = std::move(script)] {
        auto window = find("main");
        if (!window) return;
        if (!is_app_origin(window->current_url())) return;
        window->evaluate_script(script);
    };
    if (on_main_thread()) {
        deliver();
    } else {
        post_to_main(std::move(deliver));
    }
}

std::shared_ptr<Channel> GtkBackend::open_channel(const nlohmann::json& reference) {
    if (!reference.is_object() || !reference.contains("__halvoranChannel")) return nullptr;
    const auto& id = reference["__halvoranChannel"];
    if (!id.is_number_unsigned() || id.get<uint64_t>() == 0) return nullptr;
    return std::make_shared<PageChannel>(*this, id.get<uint64_t>());
}

std::expected<std::string, std::string> GtkBackend::webview_runtime_version() const {
    return fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
}

void GtkBackend::handle_command(GtkWindowImpl& window, const std::string& name, nlohmann::json args,
                                std::shared_ptr<Responder> responder) {
    if (name.starts_with("plugin:")) {
        const auto& grant = description_.grant;
        const bool granted = window.label() == "main" && window.app_content() &&
                             std::find(grant.begin(), grant.end(), name) != grant.end();
        if (!granted) {
            responder->reject(
                fmt::format("{} not allowed. Command not found", core::clip_echo(name)));
            return;
        }
        if (name == "plugin:app|version") return responder->resolve(description_.version);
        if (name == "plugin:app|name") return responder->resolve(description_.product_name);
        if (name == "plugin:app|identifier") return responder->resolve(description_.identifier);
        if (name == "plugin:event|listen") {
            if (!args.contains("event") || !args["event"].is_string()) {
                return responder->reject("invalid args `event` for command `listen`");
            }
            return responder->resolve(args.contains("handler") && args["handler"].is_number_unsigned() ? nlohmann::ordered_json(args["handler"].get<uint64_t>()) : nlohmann::ordered_json(nullptr));
        }
        if (name == "plugin:event|unlisten") return responder->resolve(nullptr);
        if (name == "plugin:window|start_dragging") {
            window.begin_move_drag();
            return responder->resolve(nullptr);
        }
        if (name == "plugin:process|restart") {
            responder->resolve(nullptr);
            restart();
            return;
        }
        responder->reject(fmt::format("{} is not available in this shell", core::clip_echo(name)));
        return;
    }
    CommandCall call{name, std::move(args), window.label(), responder};
    bool handled = false;
    try {
        handled = hooks_.dispatch && hooks_.dispatch(call);
    } catch (const std::exception& e) {
        core::report_panic("command dispatch", e.what());
        responder->reject("internal error");
        return;
    }
    if (!handled) responder->reject(fmt::format("command {} not found", core::clip_echo(name)));
}

void GtkBackend::exit(int code) {
    // An exit with any code only exits, 2147483647 included; only restart() starts a successor.
    post_to_main([this, code] {
        if (hooks_.on_exit_requested && !hooks_.on_exit_requested(code)) return;
        finish_exit(code);
    });
}

void GtkBackend::restart() {
    // The restart's exit request carries the restart code; the process itself ends with 0.
    post_to_main([this] {
        if (hooks_.on_exit_requested && !hooks_.on_exit_requested(RESTART_EXIT_CODE)) return;
        do_restart();
    });
}

void GtkBackend::finish_exit(int code) {
    exit_code_ = code;
    if (app_) g_application_quit(G_APPLICATION(app_));
}

void GtkBackend::release_instance_name() {
    if (auto* connection = g_application_get_dbus_connection(G_APPLICATION(app_))) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", description_.identifier.c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }
}

void GtkBackend::reclaim_instance_name() {
    // 4: DBUS_NAME_FLAG_DO_NOT_QUEUE. A shell that started in the gap keeps the name; this one
    // then goes on without it, as a shell whose successor failed to start must not end.
    if (auto* connection = g_application_get_dbus_connection(G_APPLICATION(app_))) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", description_.identifier.c_str(), 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }
}

std::expected<void, std::string> GtkBackend::hand_over_to(const std::string& program,
                                                          const std::vector<std::string>& args) {
    if (app_ == nullptr) return std::unexpected("the application is not running");
    release_instance_name();
    // The successor outlives this process: in a session of its own, a signal to this process's
    // group (a closing terminal, a launcher ending its children) does not take it along. It is
    // spawned without a copy of this process (posix_spawn), which for a shell of this size was
    // a good part of the hand-over; a program that cannot be executed is still reported.
    ChildSpec spec;
    spec.program = program;
    spec.args = args;
    if (auto started = spawn_successor(spec); !started) {
        reclaim_instance_name();
        return std::unexpected(started.error());
    }
    exit(0);
    return {};
}

void GtkBackend::end_web_processes(std::chrono::milliseconds bound) {
    // WebKit ends a web view's process at once (SIGKILL) but reports nothing when it has gone;
    // its processes are this process's children, named after their program.
    for (auto& [label, window] : windows_) {
        if (window->alive()) window->terminate_web_process();
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    for (const auto& process : posix::running_children_named(WEB_PROCESS_PROGRAM)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (!wait_for_process_exit(process, std::max(left, std::chrono::milliseconds(0)))) return;
    }
}

void GtkBackend::do_restart() {
    // Started by the path this process was started from, as every start of the shell by its
    // own path is; without one there is nothing to start.
    const auto exe = executable_path();
    if (exe.empty()) return restart_failed("the path of the running executable is unknown");
    ChildSpec spec;
    spec.program = exe;
    if (own_args_.size() > 1) spec.args.assign(own_args_.begin() + 1, own_args_.end());
    // Give up the single-instance name first, so the successor is a first start and not a
    // second start that would hand its arguments to this exiting process. Started as the
    // update's successor is: in a session of its own, and reported when it cannot be executed.
    release_instance_name();
    if (auto started = spawn_successor(spec); !started) {
        // Ending now would leave no shell at all: this one stays, with its name back.
        reclaim_instance_name();
        return restart_failed(fmt::format("{}: {}", exe.string(), started.error()));
    }
    finish_exit(0);
}

void GtkBackend::restart_failed(const std::string& error) {
    std::fprintf(stderr, "restarting halvoran-desktop failed: %s\n", error.c_str());
    if (hooks_.on_restart_failed) hooks_.on_restart_failed(error);
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, backend->description_.identifier.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

WebKitWebView* GtkBackend::on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    auto window = std::static_pointer_cast<GtkWindowImpl>(backend->find("main"));
    if (!window) {
        auto built = backend->build(backend->description_.main_window);
        if (!built) return nullptr;
        window = std::static_pointer_cast<GtkWindowImpl>(*built);
        window->show();
    }
    return window->web_view();
}

void GtkBackend::on_startup(GApplication*, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    if (GdkPixbuf* icon = pixbuf_from_rgba(backend->description_.default_icon_rgba, 32)) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    // Asked now, before any window: the answer usually comes before the page's first paint.
    follow_desktop_color_scheme();
}

void GtkBackend::on_window_removed(GtkApplication* app, GtkWindow*, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    // The last window went away: an exit request without a code, which the shell refuses.
    if (gtk_application_get_windows(app) == nullptr && backend->hooks_.on_exit_requested) {
        backend->hooks_.on_exit_requested(std::nullopt);
    }
}

int GtkBackend::on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                                gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    const auto args = command_line_arguments(command_line);

    if (g_application_command_line_get_is_remote(command_line) || backend->primary_started_) {
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        if (backend->hooks_.on_second_instance) backend->hooks_.on_second_instance(args, cwd ? cwd : "");
        return 0;
    }

    backend->primary_started_ = true;
    g_application_hold(application);  // windows closing never ends the process by itself
    run_setup_or_exit(backend->hooks_);
    return 0;
}

int GtkBackend::run(int argc, char** argv) {
    own_args_.assign(argv, argv + argc);
#ifdef HALVORAN_TEST_AUTOMATION
    // WebKitWebDriver starts the browser binary with the address of its inspector server.
    automation_ = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
#endif
    // Positions can be read and set under X11 only; prefer it (XWayland) where both exist.
    gdk_set_allowed_backends("x11,*");

    // The toolkit sees the program path alone, so that no argument is read as one of its options.
    char* program[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    for (int attempt = 1;; ++attempt) {
        app_ = new_application(description_.identifier, own_args_);
        g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
        g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
        g_signal_connect(app_, "window-removed", G_CALLBACK(on_window_removed), this);
        const int status = g_application_run(G_APPLICATION(app_), argc > 0 ? 1 : 0, program);
        if (primary_started_) return exit_code_;
        // A second start: its arguments were handed over, and the running shell answers 0.
        if (status == 0 || attempt == SECOND_START_ATTEMPTS) return status;
        // Race: the running shell left the bus while this start was asking it for its actions
        // or handing it the arguments (GLib then reports "Failed to register" or the bus's
        // NoReply and gives up). With the name free again, this start is the first one: the
        // watchdog's relaunch and a start during a quit must not end with no shell at all.
        if (!instance_name_unowned(description_.identifier)) return status;
        std::fprintf(stderr,
                     "the running halvoran-desktop ended during the hand-over; starting again\n");
        g_object_unref(app_);
        app_ = nullptr;
    }
}

int run_application(const AppDescription& description, AppHooks hooks, int argc, char** argv) {
    // Created once and never destroyed: closures posted during exit must not find them gone.
    static auto* loop = new GtkEventLoop();
    install_event_loop(loop);
    auto* backend = new GtkBackend(description, std::move(hooks));
    install_application(backend);
    install_tray_factory(create_gtk_tray_icon);
    install_sign_in_window_factory(build_gtk_sign_in_window);
    install_handover_backend(gtk_handover_backend());
    posix::install_autostart_entry_reader(read_autostart_entry);
    return backend->run(argc, argv);
}

}  // namespace halvoran::platform::gtk

namespace halvoran::platform {
bool instance_running(const std::string& identifier) {
    return gtk::instance_name_owned(identifier) == true;
}

int run_application(const AppDescription& description, AppHooks hooks, int argc, char** argv) {
    return gtk::run_application(description, std::move(hooks), argc, argv);
}
}  // namespace halvoran::platform
