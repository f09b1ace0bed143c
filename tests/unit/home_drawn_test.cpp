#include "desktop/home_drawn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace halvoran::desktop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A waiter held by an expected page is let go by the drawn home, all waiters at once; without a
// page nothing waits, and a home that never draws holds each waiter for the limit only.
TEST(HomeDrawn, ConcurrentWaitersGoOnceTheExpectedHomeIsDrawn) {
    HomeDrawnLatch latch;
    auto started = Clock::now();
    EXPECT_TRUE(latch.wait(10s));
    EXPECT_LT(Clock::now() - started, 5s) << "waited though no page was expected";

    latch.expect();
    started = Clock::now();
    EXPECT_FALSE(latch.wait(100ms));
    EXPECT_GE(Clock::now() - started, 100ms);

    std::atomic<int> let_go{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (latch.wait(60s)) ++let_go;
        });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(let_go.load(), 0);
    started = Clock::now();
    latch.note_drawn();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(let_go.load(), 4);
    EXPECT_LT(Clock::now() - started, 30s) << "the waiters ran into their limit";

    started = Clock::now();
    EXPECT_TRUE(latch.wait(10s));
    EXPECT_LT(Clock::now() - started, 5s);
}

}  // namespace
