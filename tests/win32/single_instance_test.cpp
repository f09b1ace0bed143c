// One shell per logon session on Windows: the first start holds the session's name, every later
// start hands its arguments and working directory to it and is told so, and a holder that gives
// the name up (or never opens its door) leaves the next start to become the shell itself.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "platform/win32/event_loop.h"
#include "platform/win32/single_instance.h"

namespace {

using halvoran::platform::win32::decode_forwarded_start;
using halvoran::platform::win32::encode_forwarded_start;
using halvoran::platform::win32::ForwardedStart;
using halvoran::platform::win32::InstanceRole;
using halvoran::platform::win32::MessageLoop;
using halvoran::platform::win32::SingleInstance;

// A name of this test's own, so no other test or shell in the prefix answers.
std::string test_identifier(const char* what) {
    return "com.halvoran.desktop.test-" + std::to_string(GetCurrentProcessId()) + "-" + what;
}

TEST(SingleInstancePayload, RoundTripsEveryArgumentAndTheDirectory) {
    const std::vector<ForwardedStart> cases = {
        {{"C:\\Program Files\\Halvoran\\halvoran-desktop.exe"}, "C:\\Users\\me"},
        {{"halvoran-desktop.exe", "", "--halvoran-background", ""}, ""},
        {{"h.exe", "ünïcödé 名前", "a b\tc", "\"quoted\""}, "D:\\données\\目录"},
    };
    for (const auto& start : cases) {
        auto decoded = decode_forwarded_start(encode_forwarded_start(start));
        ASSERT_TRUE(decoded) << start.cwd;
        EXPECT_EQ(*decoded, start);
    }
}

TEST(SingleInstancePayload, RefusesAPayloadThatIsNotOurs) {
    using namespace std::string_view_literals;
    EXPECT_FALSE(decode_forwarded_start(L""sv));
    EXPECT_FALSE(decode_forwarded_start(L"C:\\dir"sv));              // no terminator
    EXPECT_FALSE(decode_forwarded_start(L"C:\\dir\0h.exe\0--x"sv));  // cut off mid-argument
    EXPECT_TRUE(decode_forwarded_start(L"C:\\dir\0"sv));             // a start without arguments
}

class SingleInstanceHandOver : public ::testing::Test {
  protected:
    void SetUp() override { halvoran::platform::install_event_loop(&loop); }
    void TearDown() override { halvoran::platform::install_event_loop(nullptr); }
    MessageLoop loop;
};

TEST_F(SingleInstanceHandOver, ALaterStartHandsItsArgumentsToTheHolderAndEnds) {
    const auto id = test_identifier("hand-over");
    SingleInstance shell(id);
    ASSERT_EQ(shell.claim_or_forward({{"first.exe"}, "C:\\"}), InstanceRole::primary);
    std::vector<ForwardedStart> received;
    std::atomic<bool> on_loop_thread{true};
    ASSERT_TRUE(shell.listen([&](ForwardedStart start) {
        if (!loop.is_main_thread()) on_loop_thread = false;
        received.push_back(std::move(start));
        if (received.size() == 2) loop.quit(0);
    }));

    // Two later starts, each on a thread of its own (as in a process of its own, the name is
    // owned by a thread).
    std::vector<std::optional<InstanceRole>> roles(2);
    std::vector<std::thread> starts;
    const std::vector<ForwardedStart> sent = {
        {{"second.exe", "--halvoran-maintenance-exit"}, "C:\\Windows"},
        {{"third.exe", "名前"}, "Z:\\tmp"},
    };
    for (size_t i = 0; i < sent.size(); ++i) {
        starts.emplace_back([&, i] {
            SingleInstance later(id);
            auto role = later.claim_or_forward(sent[i]);
            if (role) roles[i] = *role;
        });
    }
    EXPECT_EQ(loop.run(), 0);
    for (auto& start : starts) start.join();
    EXPECT_EQ(roles[0], InstanceRole::forwarded);
    EXPECT_EQ(roles[1], InstanceRole::forwarded);
    EXPECT_TRUE(on_loop_thread);
    ASSERT_EQ(received.size(), 2u);
    // The two may arrive in either order; each arrives whole.
    if (received[0] != sent[0]) std::swap(received[0], received[1]);
    EXPECT_EQ(received[0], sent[0]);
    EXPECT_EQ(received[1], sent[1]);
}

TEST_F(SingleInstanceHandOver, AStartWaitsForTheHolderToOpenItsDoor) {
    const auto id = test_identifier("late-door");
    SingleInstance shell(id);
    ASSERT_EQ(shell.claim_or_forward({{"first.exe"}, "C:\\"}), InstanceRole::primary);
    std::optional<InstanceRole> role;
    std::thread later([&] {
        SingleInstance start(id);
        auto claimed = start.claim_or_forward({{"second.exe"}, "C:\\"});
        if (claimed) role = *claimed;
    });
    // Whenever the door opens, before or after the later start first looks for it, the start
    // is handed over.
    std::vector<ForwardedStart> received;
    loop.post([&] {
        ASSERT_TRUE(shell.listen([&](ForwardedStart start) {
            received.push_back(std::move(start));
            loop.quit(0);
        }));
    });
    EXPECT_EQ(loop.run(), 0);
    later.join();
    EXPECT_EQ(role, InstanceRole::forwarded);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].args, std::vector<std::string>{"second.exe"});
}

TEST_F(SingleInstanceHandOver, AHolderThatGivesUpOrEndsLeavesTheNextStartToBeTheShell) {
    auto claim_on_own_thread = [](const std::string& id) {
        std::optional<InstanceRole> role;
        std::thread([&] {
            SingleInstance start(id);
            if (auto claimed = start.claim_or_forward({{"second.exe"}, "C:\\"})) role = *claimed;
        }).join();
        return role;
    };

    // An exit or a restart gives the name up and closes the door first.
    const auto given_up = test_identifier("give-up");
    SingleInstance shell(given_up);
    ASSERT_EQ(shell.claim_or_forward({{"first.exe"}, "C:\\"}), InstanceRole::primary);
    ASSERT_TRUE(shell.listen([](ForwardedStart) { ADD_FAILURE() << "handed to an ending shell"; }));
    shell.give_up();
    EXPECT_EQ(claim_on_own_thread(given_up), InstanceRole::primary);

    // A holder that ended without letting go (its thread is gone) holds nothing either.
    const auto ended = test_identifier("ended");
    std::thread([&] {
        auto* leaked = new SingleInstance(ended);  // never given up
        EXPECT_EQ(leaked->claim_or_forward({{"first.exe"}, "C:\\"}), InstanceRole::primary);
    }).join();
    EXPECT_EQ(claim_on_own_thread(ended), InstanceRole::primary);
}

TEST_F(SingleInstanceHandOver, AHolderThatNeverOpensItsDoorFailsTheStartAfterItsPatience) {
    const auto id = test_identifier("no-door");
    SingleInstance shell(id);
    ASSERT_EQ(shell.claim_or_forward({{"first.exe"}, "C:\\"}), InstanceRole::primary);
    std::expected<InstanceRole, std::string> result = InstanceRole::primary;
    std::thread later([&] {
        SingleInstance start(id);
        result = start.claim_or_forward({{"second.exe"}, "C:\\"}, std::chrono::milliseconds(200));
    });
    later.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the running shell did not take this start's arguments");
}

}  // namespace
