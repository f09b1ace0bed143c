/*
 * Forwards posts, timers, child watches and thread checks to one shared loop pointer, read once
 * per call, with a fallback while it is null.
 */
#include "platform/event_loop.h"

#include <atomic>

namespace halvoran::platform {
namespace {
std::atomic<EventLoop*> g_loop{nullptr};
}

// Pairs with the acquire load below: a thread that sees the pointer also sees the loop fully
// built.
void install_event_loop(EventLoop* loop) { g_loop.store(loop, std::memory_order_release); }
EventLoop* event_loop() { return g_loop.load(std::memory_order_acquire); }

void post_to_main(Closure fn) {
    if (auto* loop = event_loop()) {
        loop->post(std::move(fn));
    } else {
        fn();
    }
}

void post_to_main_after(std::chrono::milliseconds delay, Closure fn) {
    if (auto* loop = event_loop()) {
        loop->post_after(delay, std::move(fn));
    } else {
        // The delay is dropped: even 500 ms runs before this returns.
        fn();
    }
}

bool watch_child_exit(long pid, std::function<void(int wait_status)> fn) {
    auto* loop = event_loop();
    return loop != nullptr && loop->watch_child_exit(pid, std::move(fn));
}

bool on_main_thread() {
    auto* loop = event_loop();
    // Without a loop any thread counts as main, matching the inline run in post_to_main.
    return loop == nullptr || loop->is_main_thread();
}

}  // namespace halvoran::platform
