// The floor of the start-up benchmark: the least that any shell on this engine spends to show a
// real status. A 362 x 620 GTK window with one web view; its page comes from a custom scheme, and
// its module script asks native code for one status over the script-message reply (native code
// runs the command-line program once) and draws one button from it. Nothing polls afterwards.
// Like the shell it paints without GPU compositing; MiniBrowser, the second reference, keeps the
// engine's default.
//
//   bench_floor --cli PATH [--hidden]
//
// --hidden builds the window and loads the page but never shows the window, as a shell that
// waits in the tray with its page loaded would.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* SCHEME = "floor";

// The page's first frame has the shell's background colour, and the button the shell's accent
// colour: the benchmark finds both on the screen by their exact colour.
constexpr std::string_view PAGE = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Floor</title>
<link rel="stylesheet" href="floor://app/floor.css">
<script type="module" src="floor://app/floor.js"></script>
</head>
<body><main id="app"></main></body>
</html>
)HTML";

constexpr std::string_view STYLE = R"CSS(html, body { height: 100%; margin: 0; background: #f7f7f9; }
main { padding: 16px; font: 14px/1.4 system-ui, sans-serif; color: #1d1d1f; }
button { min-width: 104px; min-height: 30px; padding: 6px 12px; border: 1px solid transparent;
  border-radius: 6px; background: #0a68d6; color: #ffffff; font: inherit; font-weight: 600; }
)CSS";

constexpr std::string_view SCRIPT = R"JS(const answer = await window.webkit.messageHandlers.floor.postMessage("status");
const status = JSON.parse(answer).data ?? {};
const button = document.createElement("button");
button.textContent = status.logged_in ? "Connect" : "Sign in";
document.getElementById("app").append(button);
)JS";

std::string g_cli;

void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    std::string_view body;
    const char* type = "text/html";
    if (path == "/floor.js") {
        body = SCRIPT;
        type = "text/javascript";
    } else if (path == "/floor.css") {
        body = STYLE;
        type = "text/css";
    } else {
        body = PAGE;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type);
    g_object_unref(stream);
}

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

void on_status_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    gchar* out = nullptr;
    GError* error = nullptr;
    if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, &error)) {
        JSCValue* value = jsc_value_new_string(pending->context, out ? out : "");
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(pending->reply, error->message);
        g_error_free(error);
    }
    g_free(out);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    g_object_unref(source);
    delete pending;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, g_cli.c_str(), "status",
                                          "--json", nullptr);
    if (!child) {
        webkit_script_message_reply_return_error_message(reply, error->message);
        g_error_free(error);
        return TRUE;
    }
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    g_subprocess_communicate_utf8_async(child, nullptr, nullptr, on_status_done, pending);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    bool hidden = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hidden") == 0) {
            hidden = true;
        } else if (std::strcmp(argv[i], "--cli") == 0 && i + 1 < argc) {
            g_cli = argv[++i];
        }
    }
    if (g_cli.empty()) {
        std::fprintf(stderr, "usage: bench_floor --cli PATH [--hidden]\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, SCHEME, serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 362, 620);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    // Painted on the CPU, as the shell paints its web UI: a shell may choose that, so the floor does.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "floor://app/index.html");
    if (!hidden) gtk_widget_show(window);

    gtk_main();
    return 0;
}
