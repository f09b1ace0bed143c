// The Windows message loop behind post_to_main: closures from any thread run on the loop's own
// thread in posting order, timers fire once, and quit ends run() after what was posted first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/win32/event_loop.h"

namespace {

using halvoran::platform::win32::MessageLoop;

TEST(MessageLoop, ClosuresFromOtherThreadsRunOnTheLoopThreadInOrder) {
    MessageLoop loop;
    constexpr int THREADS = 4, EACH = 500;
    std::vector<std::vector<int>> seen(THREADS);
    std::atomic<int> off_thread{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t) {
        posters.emplace_back([&, t] {
            EXPECT_FALSE(loop.is_main_thread());
            for (int i = 0; i < EACH; ++i) {
                loop.post([&, t, i] {
                    if (!loop.is_main_thread()) ++off_thread;
                    seen[t].push_back(i);
                });
            }
            if (++finished == THREADS) loop.quit(7);
        });
    }
    EXPECT_EQ(loop.run(), 7);
    for (auto& poster : posters) poster.join();
    EXPECT_EQ(off_thread, 0);
    for (int t = 0; t < THREADS; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(EACH)) << "thread " << t;
        for (int i = 0; i < EACH; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

TEST(MessageLoop, TimersFireOnceOnTheLoopThreadFromAnyThread) {
    MessageLoop loop;
    std::atomic<int> fired{0};
    std::atomic<bool> off_thread{false};
    auto tick = [&] {
        if (!loop.is_main_thread()) off_thread = true;
        if (++fired == 2) {
            // A third timer that must never run: the loop ends first, and it is not repeated.
            loop.post_after(std::chrono::hours(1), [&] { ++fired; });
            loop.quit(0);
        }
    };
    loop.post_after(std::chrono::milliseconds(20), tick);
    std::thread other([&] { loop.post_after(std::chrono::milliseconds(1), tick); });
    EXPECT_EQ(loop.run(), 0);
    other.join();
    EXPECT_EQ(fired, 2);
    EXPECT_FALSE(off_thread);
}

TEST(MessageLoop, AClosureThatThrowsLeavesTheLoopRunning) {
    MessageLoop loop;
    bool after = false;
    loop.post([] { throw 1; });
    loop.post([&] { after = true; });
    loop.quit(3);
    EXPECT_EQ(loop.run(), 3);
    EXPECT_TRUE(after);
}

// A modal loop on the loop's thread (a menu's, the one that moves a window) may take the quit
// message for itself and end without posting it again: the loop ends all the same once that
// loop has returned, with the code it was asked for.
TEST(MessageLoop, AQuitThatAModalLoopTookStillEndsTheLoop) {
    MessageLoop loop;
    loop.post([&] {
        loop.quit(5);
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    });
    // Only for a loop that would never end: it is made to end with another code.
    std::promise<void> ended;
    std::thread bound([&, done = ended.get_future()] {
        if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout)
            loop.post([] { PostQuitMessage(99); });
    });
    EXPECT_EQ(loop.run(), 5);
    ended.set_value();
    bound.join();
}

}  // namespace
