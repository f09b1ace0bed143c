// The event loop on GLib's default main context: closures and timers as idle and timeout
// sources, and child processes watched by GLib's child watch (a pidfd on the main loop where the
// kernel has them, SIGCHLD otherwise), so a waited-for child costs no thread.
#pragma once

#include <thread>

#include "platform/event_loop.h"

namespace halvoran::platform::gtk {

class GtkEventLoop final : public EventLoop {
  public:
    // The calling thread is the main thread: the one that runs the default main context.
    GtkEventLoop();

    void post(Closure fn) override;
    void post_after(std::chrono::milliseconds delay, Closure fn) override;
    bool is_main_thread() const override;
    bool watch_child_exit(long pid, std::function<void(int wait_status)> fn) override;

  private:
    std::thread::id main_thread_;
};

}  // namespace halvoran::platform::gtk
