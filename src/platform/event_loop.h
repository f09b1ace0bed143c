// The main-thread event loop as the rest of the shell sees it: post a closure to the main
// thread from anywhere, one-shot timers, and "am I on the main thread".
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
};

// Installed once by the backend (or a test) before anything posts.
void install_event_loop(EventLoop* loop);
EventLoop* event_loop();

// Posts to the installed loop; without one (a unit test that installs none) the closure runs
// at once on the calling thread.
void post_to_main(Closure fn);
void post_to_main_after(std::chrono::milliseconds delay, Closure fn);
bool on_main_thread();

}  // namespace halvoran::platform
