#include "desktop/home_drawn.h"

namespace halvoran::desktop {
namespace {

// Created once, never destroyed: a blocking thread may still wait on it while the process ends.
HomeDrawnLatch& process_latch() {
    static auto* latch = new HomeDrawnLatch();
    return *latch;
}

}  // namespace

void HomeDrawnLatch::expect() {
    std::lock_guard lock(mutex_);
    expected_ = true;
}

void HomeDrawnLatch::note_drawn() {
    {
        std::lock_guard lock(mutex_);
        if (drawn_) return;
        drawn_ = true;
    }
    changed_.notify_all();
}

bool HomeDrawnLatch::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return !expected_ || drawn_; });
}

void expect_home() {
    process_latch().expect();
}
void note_home_drawn() {
    process_latch().note_drawn();
}
bool wait_until_home_drawn(std::chrono::milliseconds limit) {
    return process_latch().wait(limit);
}

}  // namespace halvoran::desktop
