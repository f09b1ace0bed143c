// The Windows main-thread event loop: a message loop on the thread that creates it, with a
// message-only window as the door for other threads (post) and for one-shot timers.
//
//   MessageLoop loop;                 // on the main thread
//   platform::install_event_loop(&loop);
//   int code = loop.run();            // until quit(code)
//
// A quit ends whatever modal loop runs on the main thread first (an open menu, a window being
// moved or sized): such a loop takes the quit message for itself, and the shell would go on
// after it. run() returns once the loop that quit() reached has unwound.
#pragma once

#include <windows.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/event_loop.h"

namespace halvoran::platform::win32 {

class MessageLoop final : public EventLoop {
  public:
    MessageLoop();
    ~MessageLoop() override;
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    void post(Closure fn) override;
    bool is_main_thread() const override;
    void post_after(std::chrono::milliseconds delay, Closure fn) override;

    // Runs the loop on the main thread until quit(); answers its code.
    int run();
    // Ends run() with `code` once the closures posted before it have run, and any modal loop
    // of the main thread with it. Any thread.
    void quit(int code);

    // The message-only window, for backend parts that want their messages on the main thread.
    HWND window() const { return window_; }

  private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void run_posted();
    void run_timer(UINT_PTR id);
    void end(int code);

    std::thread::id main_thread_;
    HWND window_ = nullptr;
    std::mutex mutex_;
    std::deque<Closure> posted_;
    bool wake_pending_ = false;  // a wake-up message is on its way
    std::map<UINT_PTR, Closure> timers_;  // main thread only
    UINT_PTR next_timer_ = 1;
    std::optional<int> quit_code_;  // main thread only: set once the loop is to end
};

}  // namespace halvoran::platform::win32
