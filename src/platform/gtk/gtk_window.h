// GTK windows with one WebKit web view each. The main window's view is served the embedded web
// UI from the app scheme and gets the bridge; every other window shows outside pages in an
// ephemeral context with neither.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/application.h"
#include "platform/window.h"

namespace halvoran::platform::gtk {

inline constexpr const char* APP_SCHEME = "halvoran";
inline constexpr const char* APP_ORIGIN = "halvoran://localhost";

// The app scheme's handler: serves the embedded web UI under the content security policy.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer backend);

// True for addresses on the app origin ("halvoran://localhost/…").
bool is_app_origin(const std::string& uri);

class GtkBackend;

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
public:
    GtkWindowImpl(GtkBackend& backend, const WindowConfig& config);
    ~GtkWindowImpl() override;

    void attach();  // connects signals and loads the first page; called once after construction

    const std::string& label() const override { return label_; }
    void show() override;
    void hide() override;
    void close() override;
    void destroy() override;
    void center() override;
    void set_title(const std::string& title) override;
    void set_size(uint32_t logical_width, uint32_t logical_height) override;
    void set_position(PhysicalPosition position) override;
    void set_resizable(bool resizable) override;
    void set_min_size(uint32_t logical_width, uint32_t logical_height) override;
    void set_focusable(bool focusable) override;
    void focus() override;
    void minimize() override;
    void unminimize() override;

    bool is_visible() const override;
    bool is_minimized() const override;
    bool is_focused() const override;
    std::optional<PhysicalPosition> outer_position() const override;
    PhysicalSize outer_size() const override;
    PhysicalSize frame_size() const override;
    double scale_factor() const override;
    std::optional<Monitor> current_monitor() const override;
    std::optional<Monitor> primary_monitor() const override;
    std::vector<Monitor> monitors() const override;

    void evaluate_script(const std::string& script) override;
    void reload() override;
    void navigate(const std::string& url) override;
    std::string current_url() const override;
    void terminate_web_process() override;
    bool web_process_ended() const override { return web_process_ended_; }

    void set_close_request_hook(std::function<bool()> hook) override { close_hook_ = std::move(hook); }
    void set_page_load_hook(std::function<void(const std::string&)> hook) override {
        load_hook_ = std::move(hook);
    }
    void set_web_process_terminated_hook(std::function<void(const std::string&)> hook) override {
        terminated_hook_ = std::move(hook);
    }
    void set_frame_changed_hook(std::function<void()> hook) override {
        frame_hook_ = std::move(hook);
    }

    // Pages of an outside window that ask for a new window: the request is refused either way;
    // the hook may take the address into this window (the Wi-Fi sign-in window does).
    void set_new_window_hook(std::function<void(const std::string&)> hook) { new_window_hook_ = std::move(hook); }

    bool app_content() const { return app_content_; }
    bool alive() const { return window_ != nullptr; }
    GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
    WebKitWebView* web_view() const { return view_; }
    void begin_move_drag();

private:
    bool has_fixed_size() const;
    void lock_size(int width, int height);
    void size_in_effect(int& width, int& height) const;
    void request_position(int x, int y);

    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static void on_unmap(GtkWidget*, gpointer self);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                      gpointer self);

    GtkBackend& backend_;
    std::string label_;
    bool app_content_;
    std::string start_url_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    std::function<bool()> close_hook_;
    std::function<void(const std::string&)> load_hook_;
    std::function<void(const std::string&)> new_window_hook_;
    std::function<void(const std::string&)> terminated_hook_;
    std::function<void()> frame_hook_;
    bool web_process_ended_ = false;
    // What the window manager's frame adds to the window's width and height, as last seen.
    std::pair<int, int> frame_extra_{0, 0};

    // A resize or move of a mapped window takes effect only when the X server's configure event
    // comes back; until then GTK still reports the old size and position. Such a request is held
    // here, with what the window had when it was made, and answers the queries until a configure
    // event shows a change (the request done, or bent by the window manager) or the window unmaps.
    struct PendingGeometry {
        int from_a, from_b;  // the X window's size or the frame's position at the request
        int a, b;  // the size (as gtk_window_get_size counts it) or frame position asked for
    };
    std::optional<PendingGeometry> pending_size_;
    std::optional<PendingGeometry> pending_position_;
};

class GtkBackend final : public Application, public WindowManager {
public:
    GtkBackend(const AppDescription& description, AppHooks hooks);

    // Application
    void exit(int code) override;
    void restart() override;
    WindowManager& windows() override { return *this; }
    void emit_event(const std::string& name, const nlohmann::ordered_json& payload) override;
    std::shared_ptr<Channel> open_channel(const nlohmann::json& reference) override;
    std::expected<std::string, std::string> webview_runtime_version() const override;
    std::expected<void, std::string> hand_over_to(const std::string& program,
                                                  const std::vector<std::string>& args) override;
    void end_web_processes(std::chrono::milliseconds bound) override;

    // WindowManager
    std::shared_ptr<Window> find(const std::string& label) override;
    std::expected<std::shared_ptr<Window>, std::string> build(const WindowConfig& config) override;

    int run(int argc, char** argv);

    const AppDescription& description() const { return description_; }
    const AppHooks& hooks() const { return hooks_; }
    // Test builds started by WebKitWebDriver: the main window's view is driven by automation.
    bool automation() const { return automation_; }
    WebKitWebContext* app_context();
    WebKitWebContext* outside_context();
    void forget_window(const std::string& label);
    // A command from the main window's page (already checked for window and origin).
    void handle_command(GtkWindowImpl& window, const std::string& name, nlohmann::json args,
                        std::shared_ptr<Responder> responder);

private:
    static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer self);
    static void on_startup(GApplication*, gpointer self);
    static void on_window_removed(GtkApplication*, GtkWindow*, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
    static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);
    void finish_exit(int code);
    void do_restart();
    void restart_failed(const std::string& error);
    void release_instance_name();
    void reclaim_instance_name();

    AppDescription description_;
    AppHooks hooks_;
    GtkApplication* app_ = nullptr;
    bool primary_started_ = false;
    bool automation_ = false;
    int exit_code_ = 0;
    std::vector<std::string> own_args_;
    WebKitWebContext* app_context_ = nullptr;
    WebKitWebContext* outside_context_ = nullptr;
    std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;
};

}  // namespace halvoran::platform::gtk
