#include "platform/gtk/gtk_captive_window.h"

#include "platform/gtk/gtk_window.h"

#include <string>
#include <utility>

namespace halvoran::platform::gtk {
namespace {

// Owned by the web view (freed with it), so the handlers never outlive what they call.
struct SignInView {
    SignInWindowHooks hooks;
    std::weak_ptr<GtkWindowImpl> window;
};

const char* request_uri(WebKitPolicyDecision* decision) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return raw ? raw : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* view = static_cast<SignInView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A response the view cannot show would become a download: the sign-in window shows
        // pages only.
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        if (!view->hooks.allow_navigation || !view->hooks.allow_navigation(request_uri(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    auto* view = static_cast<SignInView*>(data);
    auto window = view->window.lock();
    if (!window || !view->hooks.on_page_load) return;
    const char* uri = webkit_web_view_get_uri(web_view);
    view->hooks.on_page_load(*window, uri ? uri : "");
}

// window.open() asks for a web view directly; the backend's own handler gives none, and this
// one, run after it, takes a safe address into the sign-in window instead.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* view = static_cast<SignInView*>(data);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (view->hooks.on_new_window && raw) {
        // After this signal has unwound: the hook navigates the view that is asking.
        std::string uri = raw;
        auto hook = view->hooks.on_new_window;
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
            auto* call = static_cast<std::pair<std::function<void(const std::string&)>, std::string>*>(data);
            call->first(call->second);
            return G_SOURCE_REMOVE;
        }, new std::pair<std::function<void(const std::string&)>, std::string>(hook, uri),
        [](gpointer data) { delete static_cast<std::pair<std::function<void(const std::string&)>, std::string>*>(data); });
    }
    return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
}

}  // namespace

std::expected<std::shared_ptr<Window>, std::string> build_gtk_sign_in_window(const WindowConfig& config,
                                                                             SignInWindowHooks hooks) {
    auto* backend = dynamic_cast<GtkBackend*>(platform::app());
    if (!backend || config.app_content) return std::unexpected(std::string("the sign-in window needs the GTK backend"));
    // Outside windows share the backend's ephemeral context, which has neither the app scheme
    // nor the bridge; nothing may be downloaded through it.
    static bool downloads_refused = false;
    if (!downloads_refused) {
        g_signal_connect(backend->outside_context(), "download-started", G_CALLBACK(on_download_started), nullptr);
        downloads_refused = true;
    }
    auto built = backend->build(config);
    if (!built) return std::unexpected(built.error());
    auto window = std::static_pointer_cast<GtkWindowImpl>(*built);
    auto* view = new SignInView{hooks, window};
    WebKitWebView* web_view = window->web_view();
    // Portals that open their page in a new window without a click must still reach the hook,
    // which takes the address into this window; no window is ever opened.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(web_view), TRUE);
    g_object_set_data_full(G_OBJECT(web_view), "halvoran-sign-in", view,
                           [](gpointer data) { delete static_cast<SignInView*>(data); });
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), view);
    g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), view);
    g_signal_connect(web_view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(web_view, "create", G_CALLBACK(on_create), view);
    window->set_new_window_hook([hooks](const std::string& uri) {
        if (hooks.on_new_window) hooks.on_new_window(uri);
    });
    if (config.focus) gtk_widget_grab_focus(GTK_WIDGET(web_view));
    return *built;
}

}  // namespace halvoran::platform::gtk
