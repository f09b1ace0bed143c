// Whether the home view has drawn its first status in this process. Start-up work that the user
// does not wait for (the silent update check the page asks for beside its first status) waits
// for that moment, so it does not compete with the first paint for the processor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvoran::desktop {

// How long start-up work waits for the home at most: a page whose status never comes (a hung
// command-line program) must not keep it from running.
inline constexpr std::chrono::seconds HOME_DRAWN_WAIT_LIMIT{10};

class HomeDrawnLatch {
  public:
    // A page that will draw the home is on its way. Until then nothing waits (a build whose
    // windows hold no page, a process without a window).
    void expect();
    // The page reported its first drawn status.
    void note_drawn();
    // Returns at once when no page is expected or the home has drawn its first status, else
    // once it does or `limit` has passed; false only when the limit passed.
    bool wait(std::chrono::milliseconds limit);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool expected_ = false;
    bool drawn_ = false;
};

// The process's latch: expected when the main window is made with a web view, drawn by the
// page's "first_status_rendered" milestone. Any thread; waiting blocks, never on the event loop.
void expect_home();
void note_home_drawn();
bool wait_until_home_drawn(std::chrono::milliseconds limit);

}  // namespace halvoran::desktop
