// The floor of the start-up benchmark: the least that any shell on this engine spends to show a
// real status. A 362 x 620 GTK window with one web view; its page comes from a custom scheme, and
// its module script asks native code for one status over the script-message reply (native code
// runs the command-line program once) and draws one button from it. Nothing polls afterwards,
// unless --poll asks it to. Like the shell it paints without GPU compositing; MiniBrowser, the
// second reference, keeps the engine's default.
//
//   bench_floor --cli PATH [--hidden] [--poll [--ticks --state-dir DIR]]
//
// --hidden builds the window and loads the page but never shows the window, as a shell that
// waits in the tray with its page loaded would.
// --poll keeps the page as busy as the shell's idle home: it asks for a status every 2 s (native
// code runs the program each time) and redraws the button only when its text changes, and it
// sends a heartbeat that native code answers at once every 5 s. What the engine spends on that
// traffic is what any shell on it must spend to poll at those intervals.
// --ticks adds the two periodic threads that a shell of this product must run beside its page,
// each doing the least its job needs: one wakes every second, reads the background service's
// status file in DIR and rewrites its own process id into the file beside it every 3 s (the
// traffic monitor's tick); the other wakes every 5 s, asks the main loop whether the window is
// shown, waits for the answer and reads the age of the page's last heartbeat (the liveness
// probe's tick). Beyond that neither does anything with what it read: with the page answering
// and the service's file unchanged (or absent), neither does the shell's.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

constexpr std::string_view SCRIPT = R"JS(const native = window.webkit.messageHandlers.floor;
const caption = async () => ((JSON.parse(await native.postMessage("status")).data ?? {}).logged_in ? "Connect" : "Sign in");
const button = document.createElement("button");
button.textContent = await caption();
document.getElementById("app").append(button);
)JS";

constexpr std::string_view POLL_SCRIPT = R"JS(setInterval(async () => {
  const text = await caption();
  if (button.textContent !== text) button.textContent = text;
}, 2000);
setInterval(() => void native.postMessage("heartbeat"), 5000);
)JS";

std::string g_cli;
std::string g_script{SCRIPT};
GtkWidget* g_window = nullptr;
// Unix seconds of the page's last heartbeat, written on the main loop, read by the 5 s tick.
std::atomic<int64_t> g_last_heartbeat{0};

int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    std::string_view body;
    const char* type = "text/html";
    if (path == "/floor.js") {
        body = g_script;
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

// One run of the program for one status: started with posix_spawn, as a shell that cares about
// its idle cost would start it (a fork of a process with WebKit's mappings costs several
// milliseconds each time), its output read from the main loop.
struct StatusRun {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string out;
};

void finish(StatusRun* run, const char* failure) {
    if (failure) {
        webkit_script_message_reply_return_error_message(run->reply, failure);
    } else {
        JSCValue* value = jsc_value_new_string(run->context, run->out.c_str());
        webkit_script_message_reply_return_value(run->reply, value);
        g_object_unref(value);
    }
    webkit_script_message_reply_unref(run->reply);
    g_object_unref(run->context);
    delete run;
}

gboolean on_output(gint fd, GIOCondition, gpointer data) {
    auto* run = static_cast<StatusRun*>(data);
    char buffer[16384];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        run->out.append(buffer, static_cast<size_t>(n));
        return G_SOURCE_CONTINUE;
    }
    if (n < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
    ::close(fd);
    finish(run, n < 0 ? "the program's output could not be read" : nullptr);
    return G_SOURCE_REMOVE;
}

void on_exited(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

void run_status(StatusRun* run) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return finish(run, "no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    char* args[] = {g_cli.data(), const_cast<char*>("status"), const_cast<char*>("--json"), nullptr};
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, g_cli.c_str(), &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (failed) {
        ::close(pipe_fds[0]);
        return finish(run, "the program did not start");
    }
    g_child_watch_add(pid, on_exited, nullptr);
    g_unix_fd_add(pipe_fds[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_output, run);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        const bool heartbeat = std::strcmp(text, "heartbeat") == 0;
        g_free(text);
        if (heartbeat) {
            g_last_heartbeat.store(unix_seconds(), std::memory_order_relaxed);
            JSCValue* empty = jsc_value_new_string(jsc_value_get_context(value), "");
            webkit_script_message_reply_return_value(reply, empty);
            g_object_unref(empty);
            return TRUE;
        }
    }
    run_status(new StatusRun{webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), {}});
    return TRUE;
}

// ---- the two ticks ------------------------------------------------------------------------

// Every second: the status file read whole (it is absent while the stand-in is signed out),
// and every 3 s the process id written over the file beside it.
[[noreturn]] void traffic_tick(std::string dir) {
    const std::string status_path = dir + "/daemon-status.json";
    const std::string pid_path = dir + "/desktop-traffic-monitor";
    const std::string pid = std::to_string(::getpid());
    auto last_pid_write = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_pid_write >= std::chrono::seconds(3)) {
            const int fd = ::open(pid_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                if (::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size()))
                    last_pid_write = now;
                ::close(fd);
            }
        }
        const int fd = ::open(status_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buffer[16384];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

struct VisibilityQuery {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool visible = false;
};

gboolean answer_visibility(gpointer data) {
    auto* query = static_cast<VisibilityQuery*>(data);
    const bool visible = gtk_widget_get_visible(g_window);
    {
        std::lock_guard lock(query->mutex);
        query->visible = visible;
        query->done = true;
    }
    query->answered.notify_one();
    return G_SOURCE_REMOVE;
}

// Every 5 s: the window's visibility, asked of the main loop (windows belong to it) and waited
// for, and the heartbeat's age.
[[noreturn]] void probe_tick() {
    VisibilityQuery query;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        {
            std::lock_guard lock(query.mutex);
            query.done = false;
        }
        g_main_context_invoke(nullptr, answer_visibility, &query);
        std::unique_lock lock(query.mutex);
        query.answered.wait(lock, [&] { return query.done; });
        const int64_t age = unix_seconds() - g_last_heartbeat.load(std::memory_order_relaxed);
        if (query.visible && age >= 20)
            std::fprintf(stderr, "the page's heartbeat is %llds old\n",
                         static_cast<long long>(age));
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool hidden = false;
    bool ticks = false;
    std::string state_dir;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hidden") == 0) {
            hidden = true;
        } else if (std::strcmp(argv[i], "--poll") == 0) {
            g_script += POLL_SCRIPT;
        } else if (std::strcmp(argv[i], "--ticks") == 0) {
            ticks = true;
        } else if (std::strcmp(argv[i], "--state-dir") == 0 && i + 1 < argc) {
            state_dir = argv[++i];
        } else if (std::strcmp(argv[i], "--cli") == 0 && i + 1 < argc) {
            g_cli = argv[++i];
        }
    }
    if (g_cli.empty() || (ticks && state_dir.empty())) {
        std::fprintf(
            stderr,
            "usage: bench_floor --cli PATH [--hidden] [--poll [--ticks --state-dir DIR]]\n");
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
    g_window = window;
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
    if (ticks) {
        g_last_heartbeat.store(unix_seconds(), std::memory_order_relaxed);
        std::thread(traffic_tick, state_dir).detach();
        std::thread(probe_tick).detach();
    }

    gtk_main();
    return 0;
}
