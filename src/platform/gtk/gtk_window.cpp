/*
 * Runs a GTK window around a WebKit view, serves the embedded web UI to it and carries native
 * calls from the page to the backend. The constructor builds the widgets, and attach() connects
 * the signals and then starts the first load. A page's message reaches on_script_message, which
 * checks and parses it and hands the command on with a ScriptReply that sends the answer back.
 * window_ turns null in on_destroy while view_ stays referenced, so methods test window_ before
 * using it. pending_size_ and pending_position_ hold a requested geometry until a configure event
 * shows that the X server has acted.
 */
#include "platform/gtk/gtk_window.h"

#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "app/content_policy.h"
#include "app/embedded_assets.h"
#include "platform/bridge_message.h"
#include "platform/event_loop.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/system_face.h"

namespace halvoran::platform::gtk {
namespace {

// The signal connected in attach() repeats this name as its detail after "::", so the two must
// change together.
constexpr const char* MESSAGE_HANDLER = "halvoran";

// Called anew for each index.html response, so no two page loads share a nonce. The 18 random
// bytes are a multiple of three and give 24 base64 characters without padding; with the closing
// NUL the buffer holds 25.
std::string new_style_nonce() {
    unsigned char bytes[18];
    randombytes_buf(bytes, sizeof bytes);
    char b64[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL);
    return b64;
}

// Used alike for a foreign URI, an unknown path and an asset that fails to decompress, so the page
// can't tell them apart. The error still belongs to this function after the call and is freed
// here.
void finish_not_found(WebKitURISchemeRequest* request) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

}  // namespace

// Serves the embedded web UI. Only the main window's context has this scheme.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    // The registration of the scheme must pass the GtkBackend as its data pointer, as the cast is
    // unchecked.
    auto* backend = static_cast<GtkBackend*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_origin(uri)) return finish_not_found(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    // The bare origin stands for the start page. Mapping it before the lookup also makes it take
    // the "/index.html" branch below, which adds the nonce and the policy.
    if (path.empty() || path == "/") path = "/index.html";

    const auto* asset = app::find_embedded_asset(path);
    if (!asset) return finish_not_found(request);
    auto body = app::decompress_asset(*asset);
    if (!body) return finish_not_found(request);

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (path == "/index.html") {
        // One nonce goes into both the page and its policy header: the browser applies the page's
        // inline styles only if the two match. It has to be filled in before the body size is read
        // further down, since it may change the length.
        const auto nonce = new_style_nonce();
        *body = app::fill_style_nonce(std::move(*body), nonce);
        const auto policy = app::amend_content_policy(backend->description().csp,
                                                      app::csp_script_hash(), nonce);
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    // The content type goes into the headers too: a response given explicit headers is sent
    // with those alone, and a style sheet without its type is ignored under "nosniff".
    const std::string full_type(asset->content_type);
    soup_message_headers_replace(headers, "Content-Type", full_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");

    // Taken after the nonce was filled in, because this is the length announced for the stream.
    const auto size = body->size();
    // g_bytes_new copies the data, so the stream stays readable after body goes out of scope, when
    // WebKit may still be reading it.
    GBytes* bytes = g_bytes_new(body->data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    // The response property takes the bare MIME type, while the header above keeps the parameters:
    // "text/html; charset=utf-8" becomes "text/html" here. Without a semicolon find returns npos
    // and substr keeps the whole string.
    const std::string content_type(asset->content_type.substr(0, asset->content_type.find(';')));
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

namespace {

// Answers one script message exactly once, on the main thread, whichever thread answers.
class ScriptReply final : public Responder, public std::enable_shared_from_this<ScriptReply> {
public:
    // Takes its own references to the reply and the context, because the answer may come long
    // after the signal handler that received them has returned.
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}

    // Runs when the last owner lets go, on whichever thread that is, so the release is posted to
    // the main thread. It copies the raw pointers, as shared_from_this() can't be used in a
    // destructor. A reply that nobody answered is rejected here, so the page's promise doesn't
    // wait forever. An answer already posted holds a shared pointer, so this can't run ahead of
    // it.
    ~ScriptReply() override {
        auto* reply = reply_;
        auto* context = context_;
        const bool answered = answered_.load();
        post_to_main([reply, context, answered] {
            if (!answered) webkit_script_message_reply_return_error_message(reply, "the command was dropped");
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    void resolve(const nlohmann::ordered_json& value) override {
        // The exchange lets just the first answer through, even when two threads answer at once;
        // later calls to resolve or reject do nothing.
        if (answered_.exchange(true)) return;
        auto text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        post_to_main([self = shared_from_this(), text = std::move(text)] {
            JSCValue* js = jsc_value_new_string(self->context_, text.c_str());
            webkit_script_message_reply_return_value(self->reply_, js);
            g_object_unref(js);
        });
    }

    void reject(const std::string& message) override {
        if (answered_.exchange(true)) return;
        post_to_main([self = shared_from_this(), message] {
            webkit_script_message_reply_return_error_message(self->reply_, message.c_str());
        });
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

}  // namespace

// The slash added to the prefix ends the host name: an address that merely begins with the same
// characters as the origin doesn't match. The origin without any slash doesn't match either, nor
// does an empty string.
bool is_app_origin(const std::string& uri) {
    const std::string prefix = std::string(APP_ORIGIN) + "/";
    return uri.compare(0, prefix.size(), prefix) == 0;
}

// Connects no signals and loads nothing; that is left to attach(), because on_destroy calls
// shared_from_this() and so needs an object already owned by a shared pointer.
GtkWindowImpl::GtkWindowImpl(GtkBackend& backend, const WindowConfig& config)
    : backend_(backend), label_(config.label), app_content_(config.app_content) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), config.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(window_), config.always_on_top);
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_window_set_role(GTK_WINDOW(window_), config.label.c_str());
    // Either side may be missing: with only min_width = 300 the hint is 300 by 0, which leaves the
    // height without a limit of its own.
    if (config.min_width || config.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(config.min_width.value_or(0));
        geometry.min_height = static_cast<int>(config.min_height.value_or(0));
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), config.focus);

    if (app_content_) {
        // The handler exists only in the bridge's own world, and only the top frame runs the
        // relay there: a frame inside the page has no handler to post to (see bridge_script.h).
        content_manager_ = webkit_user_content_manager_new();
        // A null-terminated list of URI patterns. Both scripts and the system face get it, so none
        // of them applies to a page outside the app's own scheme.
        const gchar* allow[] = {"halvoran://localhost/*", nullptr};
        WebKitUserScript* relay = webkit_user_script_new_for_world(
            BRIDGE_RELAY_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, allow, nullptr);
        webkit_user_content_manager_add_script(content_manager_, relay);
        webkit_user_script_unref(relay);
        WebKitUserScript* script = webkit_user_script_new(
            BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content_manager_, script);
        webkit_user_script_unref(script);
        // Registered before the view exists and so before any page loads. The matching signal is
        // connected in attach(), which also comes before the load.
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content_manager_, MESSAGE_HANDLER, BRIDGE_WORLD);
        provide_system_face(content_manager_, allow);
        // The context, the content manager and the automation flag are construct-only properties
        // of a web view, so they must be given here and can't be set afterwards.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.app_context(),
                                             "user-content-manager", content_manager_,
                                             "is-controlled-by-automation", backend.automation(), nullptr));
        start_url_ = std::string(APP_ORIGIN) + "/" + config.page;
    } else {
        // A view for outside content gets the other context and no content manager of ours, so
        // neither the bridge scripts nor the message handler exist in its pages.
        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.outside_context(), nullptr));
        start_url_ = config.url;
    }
    // A new widget has a floating reference. Sinking it gives this object a reference of its own
    // beside the container's, so view_ stays valid after the GTK window is destroyed, until our
    // destructor releases it.
    g_object_ref_sink(view_);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Scripts can't open windows without a user gesture. Requests that a gesture does allow are
    // still turned down in on_decide_policy.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The web UI is one small window of text and flat shapes: painting it on the CPU costs less
    // than compositing it through GL, whose contexts, shader compilations and tile caches cost the
    // web process about 60 MiB and most of its start-up CPU (far more under a software GL
    // driver). Its pages use neither WebGL nor 3D transforms.
    if (app_content_) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // Under automation (test builds only) the page's console goes to standard output.
    if (backend.automation()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    // A non-resizable window takes its size from its content, so the view has to ask for it.
    // has_fixed_size() later recognises such a window by this request.
    if (!config.resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(config.width),
                                    static_cast<int>(config.height));
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
}

// Gives back the reference sunk in the constructor and the one from creating the content manager.
// The GTK window isn't destroyed here; that goes through destroy() or a close.
GtkWindowImpl::~GtkWindowImpl() {
    if (view_) g_object_unref(view_);
    if (content_manager_) g_object_unref(content_manager_);
}

// To be called once, after a shared pointer owns the object. The handlers get a raw pointer to it,
// which on_destroy takes back from the view and the content manager.
void GtkWindowImpl::attach() {
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "unmap", G_CALLBACK(on_unmap), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    if (content_manager_) {
        g_signal_connect(content_manager_, "script-message-with-reply-received::halvoran",
                         G_CALLBACK(on_script_message), this);
    }
    // Comes last, so that the first load already passes through the policy, load and message
    // handlers connected above.
    if (!start_url_.empty()) webkit_web_view_load_uri(view_, start_url_.c_str());
}

// A close hook that returns true keeps the window open: TRUE stops GTK's default handler, which
// would destroy it. With no hook, or one that returns false, the window is destroyed and
// on_destroy follows.
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    if (window->close_hook_ && window->close_hook_()) return TRUE;
    return FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    // Holds the object until this handler returns, in case forget_window drops the last other
    // owner.
    auto keep = window->shared_from_this();
    if (window->content_manager_) {
        // The view and the content manager can outlive the window through the references held on
        // them, so their handlers, which carry a raw pointer to this object, are removed by hand.
        g_signal_handlers_disconnect_by_data(window->content_manager_, window);
    }
    if (window->view_) g_signal_handlers_disconnect_by_data(window->view_, window);
    // Cleared before the backend is told, so that any call reaching this object from then on finds
    // no window and does nothing.
    window->window_ = nullptr;
    window->backend_.forget_window(window->label_);
}

gboolean GtkWindowImpl::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    // Any size other than the one at the time of the request counts as the server's answer, even
    // if the window manager granted something else. After a request from 400x300 to 500x300, an
    // event with 400x300 leaves the request pending, and one with 480x300 ends it.
    if (window->pending_size_ && (event->width != window->pending_size_->from_a ||
                                  event->height != window->pending_size_->from_b)) {
        window->pending_size_.reset();
    }
    // Works like the size above, but on the frame's origin, because request_position records frame
    // coordinates and the event describes the window itself.
    if (window->pending_position_) {
        GdkRectangle frame{};
        if (auto* gdk_window = gtk_widget_get_window(widget))
            gdk_window_get_frame_extents(gdk_window, &frame);
        if (frame.x != window->pending_position_->from_a ||
            frame.y != window->pending_position_->from_b) {
            window->pending_position_.reset();
        }
    }
    // A window manager frames the window after it is first mapped; the sizes that were chosen
    // without the frame may now be wrong.
    if (auto* gdk_window = gtk_widget_get_window(widget)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk_window, &frame);
        // What the frame adds in total: a frame of 402x330 around a 400x300 window gives {2, 30}.
        // An unframed window gives {0, 0}, and a frame reported smaller than the window is clamped
        // to that too.
        const std::pair<int, int> extra{std::max(0, frame.width - event->width),
                                        std::max(0, frame.height - event->height)};
        // Configure events also arrive for plain moves and resizes, so the hook is posted only
        // when the frame itself has changed. Posting it keeps it from changing the window in the
        // middle of this handler.
        if (extra != window->frame_extra_) {
            window->frame_extra_ = extra;
            if (window->frame_hook_) post_to_main(window->frame_hook_);
        }
    }
    return FALSE;
}

// An unmapped window's size and position are GTK's own record of the latest requests.
void GtkWindowImpl::on_unmap(GtkWidget*, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    // With the window unmapped, a configure event may never come to end these requests, and
    // size_in_effect would go on returning the old one.
    window->pending_size_.reset();
    window->pending_position_.reset();
}

void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    // A new load has a live process behind it, so reload() can use the ordinary reload again.
    if (event == WEBKIT_LOAD_STARTED) window->web_process_ended_ = false;
    // WebKit reports "finished" after a failed load as well, so the hook running doesn't prove
    // that the page arrived.
    if (event != WEBKIT_LOAD_FINISHED || !window->load_hook_) return;
    const char* uri = webkit_web_view_get_uri(view);
    window->load_hook_(uri ? uri : "");
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    // This has to come before the cast below, since a response decision isn't a navigation
    // decision. FALSE leaves it to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw ? raw : "";

    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No web view is ever opened for a new-window request. A link from the web UI to the
        // account web console opens in the system's browser; anything else is refused.
        webkit_policy_decision_ignore(decision);
        const auto& console = window->backend_.description().console_url;
        // Only the exact console address or something below it matches. The added slash rejects a
        // longer host or path that just starts with the same text, and a console URL that is empty
        // or not https matches nothing.
        if (window->app_content_ && !console.empty() && console.starts_with("https://") &&
            (uri == console || uri.starts_with(console + "/"))) {
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) && error) {
                g_error_free(error);
            }
        }
        // A window with outside content passes the address to its hook, which decides what to do
        // with it; the request itself has already been refused above.
        if (!window->app_content_ && window->new_window_hook_) window->new_window_hook_(uri);
        return TRUE;
    }
    // The web UI can't navigate away from its own origin. A request without a URI became an empty
    // string above and is refused too. Windows with outside content fall through to WebKit's
    // default, which lets them navigate.
    if (window->app_content_ && !is_app_origin(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Returning no widget tells WebKit that no new view was made, so a request that gets as far as
// this signal opens nothing.
GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkWindowImpl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                          WebKitScriptMessageReply* reply, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    // Made before any check, so that each way out of this function answers the page. It keeps the
    // reply alive past the handler, and TRUE tells WebKit that the reply is taken care of, now or
    // later.
    auto responder = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));

    // Every call, shell command or framework command, must come from window `main` showing a
    // page of the app origin. The frame cannot be told here: the handler is registered in the
    // bridge's own world, which only the top frame's relay uses.
    const char* current = window->view_ ? webkit_web_view_get_uri(window->view_) : nullptr;
    if (window->label_ != "main" || !window->app_content_ || !current || !is_app_origin(current)) {
        responder->reject("native commands are not available to this page");
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        responder->reject("malformed native call");
        return TRUE;
    }
    // As bytes: a NUL inside the page's string must not cut the text short.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    auto message = parse_bridge_message(data ? std::string_view(data, size) : std::string_view());
    // The string_view passed to the parser points into these bytes, so they are released only
    // after parsing, and the parsed message must not refer back to them.
    if (bytes) g_bytes_unref(bytes);
    if (!message) {
        responder->reject(message.error());
        return TRUE;
    }
    // The responder moves to the backend, which may answer later and from another thread. If it is
    // dropped without an answer, its destructor rejects the call.
    window->backend_.handle_command(*window, message->command, std::move(message->args),
                                    std::move(responder));
    return TRUE;
}

void GtkWindowImpl::show() {
    if (window_) gtk_widget_show(window_);
}
void GtkWindowImpl::hide() {
    if (window_) gtk_widget_hide(window_);
}
// Sends the window a delete event as a click on its close button does, so the close hook can still
// refuse. destroy() skips that question.
void GtkWindowImpl::close() {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
}
void GtkWindowImpl::destroy() {
    if (window_) gtk_widget_destroy(window_);
}

// The size the window has or, while a resize is on its way to the X server, the size it is
// being given, in the units of gtk_window_get_size.
void GtkWindowImpl::size_in_effect(int& width, int& height) const {
    // The window must still exist when this is called; center() checks that first.
    if (pending_size_) {
        width = pending_size_->a;
        height = pending_size_->b;
        return;
    }
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
}

// Moves the window's frame to (x, y) in logical root coordinates.
void GtkWindowImpl::request_position(int x, int y) {
    auto* gdk_window = gtk_widget_get_window(window_);
    // Only a mapped window needs the pending record: for an unmapped one outer_position reads
    // GTK's own position, which already follows the request.
    if (gdk_window && gtk_widget_get_mapped(window_)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk_window, &frame);
        // If the frame is already in place, the server may send nothing that differs from the
        // starting point, and a pending record would never be cleared. Otherwise outer_position
        // reports the target at once: after a move from (100, 100) to (300, 200) it gives (300,
        // 200).
        if (frame.x != x || frame.y != y) {
            pending_position_ = PendingGeometry{frame.x, frame.y, x, y};
        } else {
            pending_position_.reset();
        }
    }
    gtk_window_move(GTK_WINDOW(window_), x, y);
}

void GtkWindowImpl::center() {
    if (!window_) return;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = nullptr;
    if (auto* gdk_window = gtk_widget_get_window(window_)) {
        monitor = gdk_display_get_monitor_at_window(display, gdk_window);
    }
    // A window not yet realized has no monitor of its own, and some displays name no primary one,
    // so the first monitor is the last resort.
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    // Uses the size being given, so that center() right after set_size() centres the new size. In
    // a work area 1920 wide starting at 0, a window resized to 400 goes to x = 760.
    size_in_effect(width, height);
    request_position(area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void GtkWindowImpl::set_title(const std::string& title) {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

// Takes logical units, unlike outer_size(), which reports physical pixels with the frame included.
void GtkWindowImpl::set_size(uint32_t w, uint32_t h) {
    if (!window_) return;
    // A fixed-size window holds its size through the view's size request, which must follow the
    // new size whether or not the window is resizable at this moment (see set_resizable).
    if (!gtk_window_get_resizable(GTK_WINDOW(window_)) || has_fixed_size()) {
        gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(w), static_cast<int>(h));
        lock_size(static_cast<int>(w), static_cast<int>(h));
    }
    auto* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window && gtk_widget_get_mapped(window_)) {
        int current_w = 0, current_h = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &current_w, &current_h);
        // Both target and comparison are in the units of gtk_window_get_size, but the starting
        // size is read from the GDK window, because on_configure compares it with event sizes. If
        // nothing changes, no record is kept, since no event would end it.
        if (current_w != static_cast<int>(w) || current_h != static_cast<int>(h)) {
            pending_size_ =
                PendingGeometry{gdk_window_get_width(gdk_window), gdk_window_get_height(gdk_window),
                                static_cast<int>(w), static_cast<int>(h)};
        } else {
            pending_size_.reset();
        }
    }
    gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(w), static_cast<int>(h));
}

void GtkWindowImpl::set_position(PhysicalPosition position) {
    if (!window_) return;
    const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    // Converts physical pixels to logical units and drops the remainder: at scale 2, x = 301
    // becomes 150, which outer_position later reports as 300.
    request_position(position.x / scale, position.y / scale);
}

// GTK reports -1 for a side with no size request, so this holds only after the constructor or
// set_size has fixed the view's size.
bool GtkWindowImpl::has_fixed_size() const {
    int w = -1, h = -1;
    gtk_widget_get_size_request(GTK_WIDGET(view_), &w, &h);
    return w > 0 && h > 0;
}

// GTK gives a non-resizable window its natural size, and a web view's natural size is that of
// the page it laid out, at the old size: a fixed window made smaller would snap back. So a
// fixed window that has been resized is held by equal minimum and maximum sizes instead.
void GtkWindowImpl::lock_size(int w, int h) {
    // These hints replace the earlier ones as a whole, so a minimum size set before no longer
    // counts.
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = w;
    geometry.min_height = geometry.max_height = h;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void GtkWindowImpl::set_resizable(bool resizable) {
    if (!window_) return;
    if (!resizable && has_fixed_size()) {
        int w = -1, h = -1;
        gtk_widget_get_size_request(GTK_WIDGET(view_), &w, &h);
        // GTK must regard the window as resizable, or it would go back to the natural size. The
        // equal limits then keep the user from resizing it. From here on gtk_window_get_resizable
        // returns true for this window, which is why set_size and set_min_size also ask
        // has_fixed_size().
        gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
        lock_size(w, h);
        return;
    }
    gtk_window_set_resizable(GTK_WINDOW(window_), resizable);
}

void GtkWindowImpl::set_min_size(uint32_t w, uint32_t h) {
    // A fixed window is held by its own hints (lock_size).
    if (!window_ || !gtk_window_get_resizable(GTK_WINDOW(window_)) || has_fixed_size()) return;
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(w);
    geometry.min_height = static_cast<int>(h);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

void GtkWindowImpl::set_focusable(bool focusable) {
    if (!window_) return;
    gtk_window_set_accept_focus(GTK_WINDOW(window_), focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), focusable);
}

void GtkWindowImpl::focus() {
    if (!window_) return;
    gtk_window_present(GTK_WINDOW(window_));
    // Presenting activates the window; the view needs the focus inside it as well, so that key
    // presses reach the page.
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void GtkWindowImpl::minimize() {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}
void GtkWindowImpl::unminimize() {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}

bool GtkWindowImpl::is_visible() const { return window_ && gtk_widget_get_visible(window_); }

bool GtkWindowImpl::is_minimized() const {
    if (!window_) return false;
    auto* gdk_window = gtk_widget_get_window(window_);
    // Before the window is realized there is no GDK window to hold a state, and it counts as not
    // minimized.
    return gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED);
}

bool GtkWindowImpl::is_focused() const { return window_ && gtk_window_is_active(GTK_WINDOW(window_)); }

std::optional<PhysicalPosition> GtkWindowImpl::outer_position() const {
    if (!window_) return std::nullopt;
    // Under Wayland a client can neither read nor set its position: report none.
    if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_))) return std::nullopt;
    auto* gdk_window = gtk_widget_get_window(window_);
    const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    if (gdk_window && gtk_widget_get_mapped(window_)) {
        if (pending_position_)
            return PhysicalPosition{pending_position_->a * scale, pending_position_->b * scale};
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk_window, &frame);
        return PhysicalPosition{frame.x * scale, frame.y * scale};
    }
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return PhysicalPosition{x * scale, y * scale};
}

PhysicalSize GtkWindowImpl::outer_size() const {
    if (!window_) return {};
    const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    auto* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window && gtk_widget_get_mapped(window_)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk_window, &frame);
        if (pending_size_) {
            // The frame around the window stays as it is: add it to the size being given.
            int current_w = 0, current_h = 0;
            gtk_window_get_size(GTK_WINDOW(window_), &current_w, &current_h);
            // With a 402x330 frame around a 400x300 window and 500x400 pending, this gives
            // 502x430.
            frame.width += pending_size_->a - current_w;
            frame.height += pending_size_->b - current_h;
        }
        return {static_cast<uint32_t>(std::max(0, frame.width) * scale),
                static_cast<uint32_t>(std::max(0, frame.height) * scale)};
    }
    // An unmapped window has no frame to measure, so this is the size without one; frame_size()
    // gives the last frame that on_configure saw.
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return {static_cast<uint32_t>(w * scale), static_cast<uint32_t>(h * scale)};
}

PhysicalSize GtkWindowImpl::frame_size() const {
    if (!window_) return {};
    const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    return {static_cast<uint32_t>(frame_extra_.first * scale),
            static_cast<uint32_t>(frame_extra_.second * scale)};
}

double GtkWindowImpl::scale_factor() const {
    return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1.0;
}

namespace {
// GDK reports logical units; everything is multiplied by the monitor's own scale, so a monitor at
// x = 1920 with scale 2 is reported at 3840. The work area's sides are clamped at zero first,
// because a negative int would turn into a huge unsigned number.
Monitor to_monitor(GdkMonitor* monitor) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return Monitor{{geometry.x * scale, geometry.y * scale},
                   {static_cast<uint32_t>(geometry.width * scale),
                    static_cast<uint32_t>(geometry.height * scale)},
                   static_cast<double>(scale),
                   {work.x * scale, work.y * scale},
                   {static_cast<uint32_t>(std::max(0, work.width) * scale),
                    static_cast<uint32_t>(std::max(0, work.height) * scale)}};
}
}  // namespace

std::optional<Monitor> GtkWindowImpl::current_monitor() const {
    if (!window_) return std::nullopt;
    auto* gdk_window = gtk_widget_get_window(window_);
    // Until the window is realized it isn't on any monitor, so there is none to report.
    if (!gdk_window) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk_window);
    if (!monitor) return std::nullopt;
    return to_monitor(monitor);
}

std::optional<Monitor> GtkWindowImpl::primary_monitor() const {
    // Still answers after the window is gone, through the default display. A display without a
    // primary monitor gives nullopt.
    GdkDisplay* display = window_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor) return std::nullopt;
    return to_monitor(monitor);
}

std::vector<Monitor> GtkWindowImpl::monitors() const {
    std::vector<Monitor> list;
    GdkDisplay* display = window_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
    if (!display) return list;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        list.push_back(to_monitor(gdk_display_get_monitor(display, i)));
    }
    return list;
}

void GtkWindowImpl::evaluate_script(const std::string& script) {
    if (!view_ || !window_) return;
    // The null world name runs the script in the page's own world, not the bridge's. Without a
    // callback its result and any exception go unreported.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWindowImpl::on_web_process_terminated(WebKitWebView*,
                                              WebKitWebProcessTerminationReason reason,
                                              gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    // Set for each kind of end, our own included, because reload() must then load an address
    // instead of reloading.
    window->web_process_ended_ = true;
    // Our own termination is followed by the reload that asked for it.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !window->terminated_hook_) return;
    const bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
    window->terminated_hook_(memory ? "exceeded_memory_limit" : "crashed");
}

void GtkWindowImpl::reload() {
    if (!view_ || !window_) return;
    // Without its process the view may have no history entry to reload (an end during the
    // first load): load the page it was made for, which starts a fresh process.
    if (web_process_ended_) {
        const std::string current = current_url();
        // The web UI goes back to its start page, while outside content returns to the address it
        // was showing, if any. That address was copied into current beforehand, so the reference
        // stays good during the load.
        const std::string& target = app_content_ || current.empty() ? start_url_ : current;
        // Cleared at once, without waiting for the load-started event, so that a second reload()
        // in between takes the ordinary path.
        web_process_ended_ = false;
        if (!target.empty()) webkit_web_view_load_uri(view_, target.c_str());
        return;
    }
    webkit_web_view_reload(view_);
}

void GtkWindowImpl::terminate_web_process() {
    if (!view_ || !window_) return;
    webkit_web_view_terminate_web_process(view_);
    // Set here as well as in the signal handler, so a reload() called right after this loads the
    // page afresh whenever the signal arrives.
    web_process_ended_ = true;
}

void GtkWindowImpl::navigate(const std::string& url) {
    if (view_ && window_) webkit_web_view_load_uri(view_, url.c_str());
}

// The view outlives the window, so this can still answer after on_destroy. A view that has loaded
// nothing gives an empty string.
std::string GtkWindowImpl::current_url() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
}

void GtkWindowImpl::begin_move_drag() {
    if (!window_) return;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    // No button event is passed in, so the pointer's current root position stands in for the
    // press, with button 1 as the one held.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

}  // namespace halvoran::platform::gtk
