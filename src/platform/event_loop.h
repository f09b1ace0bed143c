// The main-thread event loop as the rest of the shell sees it: post a closure to the main
// thread from anywhere, one-shot timers, "am I on the main thread", and, where the loop can,
// a watch on a child process's end.
#pragma once

#include <chrono>
#include <functional>

namespace halvoran::platform {

using Closure = std::function<void()>;

class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Safe from any thread; the closure runs on the main thread in posting order.
    virtual void post(Closure fn) = 0;
    virtual bool is_main_thread() const = 0;
    // Runs `fn` once on the main thread after `delay`. Call from any thread.
    virtual void post_after(std::chrono::milliseconds delay, Closure fn) = 0;
    // Where the loop can wait for a child process itself (POSIX: GLib's child watch), it reaps
    // the child `pid` once it has ended and runs `fn` with its wait status on the main thread,
    // and answers true; nothing else may wait for that child then. False leaves the child to
    // the caller. Call from any thread.
    virtual bool watch_child_exit(long pid, std::function<void(int wait_status)> fn) {
        (void)pid;
        (void)fn;
        return false;
    }
};

// Installed once by the backend (or a test) before anything posts.
void install_event_loop(EventLoop* loop);
EventLoop* event_loop();

// Posts to the installed loop; without one (a unit test that installs none) the closure runs
// at once on the calling thread.
void post_to_main(Closure fn);
void post_to_main_after(std::chrono::milliseconds delay, Closure fn);
bool on_main_thread();
// The installed loop's child watch; false without a loop or where it has none.
bool watch_child_exit(long pid, std::function<void(int wait_status)> fn);

}  // namespace halvoran::platform
