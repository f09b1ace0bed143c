// The shell's own GLib event loop for tests that need it: installed for the life of a scope and
// run by the test's thread (the loop's main thread) until what it waits for has happened.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

#include "platform/event_loop.h"
#include "platform/gtk/gtk_event_loop.h"

namespace standin_test {

class EventLoopScope {
  public:
    EventLoopScope() { halvoran::platform::install_event_loop(&loop()); }
    ~EventLoopScope() { halvoran::platform::install_event_loop(nullptr); }
    EventLoopScope(const EventLoopScope&) = delete;
    EventLoopScope& operator=(const EventLoopScope&) = delete;

    // Runs the default main context until `done` holds or `limit` has passed; whether it held.
    // Work that ends on another thread calls wake() after it has recorded its end.
    static bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        bool expired = false;
        const guint timer = g_timeout_add(
            static_cast<guint>(limit.count()),
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &expired);
        while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
        if (!expired) g_source_remove(timer);
        return done();
    }
    static void wake() { g_main_context_wakeup(nullptr); }

  private:
    // Made on the first test's thread, the one gtest runs every test on; never destroyed.
    static halvoran::platform::gtk::GtkEventLoop& loop() {
        static auto* made = new halvoran::platform::gtk::GtkEventLoop();
        return *made;
    }
};

}  // namespace standin_test
