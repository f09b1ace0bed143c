// One shell per logon session on Windows: the first start holds the session's name, every later
// start hands its arguments and working directory to it and is told so, a holder that gives the
// name up (or never opens its door) leaves the next start to become the shell itself, one that
// is ending makes it wait until it has, and a name whose rights do not let the start open it
// whole (an elevated holder's) still takes its hand-over.
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <atomic>
#include <chrono>
#include <functional>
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
using halvoran::platform::win32::instance_mutex_name;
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

    // Runs the loop (and the holder's door on it) until `done` holds, or a minute has passed. A
    // start handed over is acted on by then: the door posts it before the start hears back, and
    // the loop runs what was posted before it looks again.
    template <typename Condition>
    void run_until(Condition done) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        std::function<void()> look = [&] {
            if (done() || std::chrono::steady_clock::now() > bound) return loop.quit(0);
            loop.post_after(std::chrono::milliseconds(10), look);
        };
        look();
        loop.run();
    }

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

// A later start on a thread of its own (as in a process of its own: the name is owned by a
// thread), once it has been decided.
class LaterStart {
  public:
    LaterStart(const std::string& id, std::chrono::milliseconds patience = std::chrono::seconds(30))
        : thread_([this, id, patience] {
              SingleInstance start(id);
              result_ = start.claim_or_forward({{"later.exe"}, "C:\\"}, patience);
              decided_ = true;
          }) {}
    ~LaterStart() {
        if (thread_.joinable()) thread_.join();
    }
    bool decided() const { return decided_; }
    std::expected<InstanceRole, std::string> result() {
        thread_.join();
        return result_;
    }

  private:
    std::expected<InstanceRole, std::string> result_ = std::unexpected("not decided");
    std::atomic<bool> decided_{false};
    std::thread thread_;
};

TEST_F(SingleInstanceHandOver, AStartWhileTheShellEndsWaitsForTheEndAndBecomesTheShell) {
    const auto id = test_identifier("ending");
    SingleInstance shell(id);
    ASSERT_EQ(shell.claim_or_forward({{"first.exe"}, "C:\\"}), InstanceRole::primary);
    int received = 0;
    ASSERT_TRUE(shell.listen([&](ForwardedStart) { ++received; }));

    // A hand-over that did not happen (the installer would not start) opens the door again.
    shell.close_door();
    ASSERT_TRUE(shell.reopen_door());
    LaterStart handed(id);
    run_until([&] { return handed.decided(); });
    EXPECT_EQ(handed.result(), InstanceRole::forwarded);
    EXPECT_EQ(received, 1);

    // An ending shell closed its door: the start is not handed to it, and waits while it still
    // holds the name.
    shell.close_door();
    LaterStart waiting(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(waiting.decided()) << "a start did not wait for the ending shell";
    shell.give_up();
    EXPECT_EQ(waiting.result(), InstanceRole::primary);
    EXPECT_EQ(received, 1) << "a start was handed to an ending shell";
}

// The holder's name with the rights an elevated holder's leave to the user: SYNCHRONIZE alone,
// which its logon session has.
void leave_the_user_only_waiting(const std::string& id) {
    HANDLE name = OpenMutexW(WRITE_DAC, FALSE, instance_mutex_name(id).c_str());
    ASSERT_NE(name, nullptr) << GetLastError();
    alignas(DWORD) BYTE acl_memory[256] = {};
    auto* acl = reinterpret_cast<PACL>(acl_memory);
    ASSERT_TRUE(InitializeAcl(acl, sizeof acl_memory, ACL_REVISION));
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(
        AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE, everyone));
    FreeSid(everyone);
    EXPECT_EQ(SetSecurityInfo(name, SE_KERNEL_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(name);
}

TEST_F(SingleInstanceHandOver, ANameTheUserMayOnlyWaitOnStillTakesTheHandOverAndIsHeldOnceFree) {
    const auto id = test_identifier("restricted");
    SingleInstance shell(id);
    ASSERT_EQ(shell.claim_or_forward({{"first.exe"}, "C:\\"}), InstanceRole::primary);
    int received = 0;
    ASSERT_TRUE(shell.listen([&](ForwardedStart) { ++received; }));
    // Kept open here, so that the name outlives its holder below.
    HANDLE kept = OpenMutexW(SYNCHRONIZE, FALSE, instance_mutex_name(id).c_str());
    ASSERT_NE(kept, nullptr);
    leave_the_user_only_waiting(id);

    LaterStart handed(id);
    run_until([&] { return handed.decided(); });
    EXPECT_EQ(handed.result(), InstanceRole::forwarded);
    EXPECT_EQ(received, 1);

    // Once the holder has ended, such a start holds the name all the same.
    shell.give_up();
    EXPECT_EQ(LaterStart(id).result(), InstanceRole::primary);
    CloseHandle(kept);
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
