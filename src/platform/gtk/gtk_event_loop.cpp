/*
 * Hands C++ closures to GLib's C main loop: each is moved to the heap, travels as a source's user
 * data, is run by a static callback and is deleted by the destroy notify when its source ends.
 */
#include "platform/gtk/gtk_event_loop.h"

#include <glib.h>

#include <algorithm>
#include <exception>

#include "core/runtime.h"

namespace halvoran::platform::gtk {
namespace {

// An exception must not unwind into GLib's C frames, so it ends here as a report.
template <typename Fn>
void run_guarded(const Fn& fn, const char* where) {
    try {
        fn();
    } catch (const std::exception& e) {
        core::report_panic(where, e.what());
    } catch (...) {
        core::report_panic(where, "unknown exception");
    }
}

gboolean run_once(gpointer data) {
    run_guarded(*static_cast<Closure*>(data), "main-loop closure");
    // Makes idle and timeout sources one-shot; GLib then calls free_closure.
    return G_SOURCE_REMOVE;
}

void free_closure(gpointer data) {
    delete static_cast<Closure*>(data);
}

using ExitHandler = std::function<void(int wait_status)>;

void on_child_exit(GPid, gint wait_status, gpointer data) {
    auto* handler = static_cast<ExitHandler*>(data);
    run_guarded([&] { (*handler)(wait_status); }, "child watch");
}

void free_exit_handler(gpointer data) {
    delete static_cast<ExitHandler*>(data);
}

}  // namespace

GtkEventLoop::GtkEventLoop() : main_thread_(std::this_thread::get_id()) {}

void GtkEventLoop::post(Closure fn) {
    // Default priority, not idle, so GTK's redraws cannot hold closures back.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new Closure(std::move(fn)), free_closure);
}

void GtkEventLoop::post_after(std::chrono::milliseconds delay, Closure fn) {
    // Unclamped, -5 would wrap to 4294967291 ms, about 49 days.
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(0, delay.count())),
                       run_once, new Closure(std::move(fn)), free_closure);
}

bool GtkEventLoop::is_main_thread() const {
    return std::this_thread::get_id() == main_thread_;
}

// `pid` must be a child that nothing else waits for. `fn` gets the raw wait status: exit code 3
// arrives as 768.
bool GtkEventLoop::watch_child_exit(long pid, std::function<void(int wait_status)> fn) {
    // GLib reaps the child before it calls back; the source ends with that call.
    g_child_watch_add_full(G_PRIORITY_DEFAULT, static_cast<GPid>(pid), on_child_exit,
                           new ExitHandler(std::move(fn)), free_exit_handler);
    return true;
}

}  // namespace halvoran::platform::gtk
