/*
 * Checks how a Connect or Disconnect chosen in the tray waits for the page. A request stores its
 * time in a process-wide slot and emits an event, and the page then takes it through a command. A
 * take empties the slot, and answers yes only when the stamp is from 0 to 90 seconds old; a stale
 * one is dropped with a warning. Most tests pass the time in and collect the log lines, while the
 * last one follows the whole path with the real clock.
 */
#include "desktop/tray_requests.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/application.h"
#include "shell/commands.h"
#include "shell/dispatcher.h"

using namespace halvoran::desktop;
using halvoran::core::TrayDisconnectRequest;

namespace {

// A fixed time in seconds, passed to requests and takes so that the results do not depend on the
// clock. It must stay above 91, or the unsigned subtractions below would wrap.
constexpr uint64_t NOW = 1'700'000'000;

struct LogLine {
    std::string level, event, message;
    bool operator==(const LogLine&) const = default;
};

// An application without windows that records the events it is asked to emit.
class EventRecordingApp : public halvoran::platform::Application,
                          public halvoran::platform::WindowManager {
  public:
    void exit(int) override {}
    void restart() override {}
    halvoran::platform::WindowManager& windows() override { return *this; }
    void emit_event(const std::string& name, const nlohmann::ordered_json& payload) override {
        events.emplace_back(name, payload);
    }
    std::shared_ptr<halvoran::platform::Channel> open_channel(const nlohmann::json&) override {
        return nullptr;
    }
    std::expected<std::string, std::string> webview_runtime_version() const override {
        return "test";
    }
    std::shared_ptr<halvoran::platform::Window> find(const std::string&) override {
        return nullptr;
    }
    // There are no windows to find or build here, so a test sees just the events.
    std::expected<std::shared_ptr<halvoran::platform::Window>, std::string> build(
        const halvoran::platform::WindowConfig&) override {
        return std::unexpected("no windows in this test");
    }

    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

class TrayRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        // The slots outlive a test, so a request left by one would be taken by the next. A time of
        // 0 means an empty slot.
        tray_connect_request_time.store(0);
        tray_disconnect_request_time.store(0);
        tray_disconnect_quit.store(false);
    }

    // The returned function refers to this fixture, so it must not outlive the test. It copies the
    // views into strings, since the text they point to need not last beyond the call.
    TrayRequestLog log() {
        return [this](std::string_view level, std::string_view event, std::string_view message) {
            lines.push_back({std::string(level), std::string(event), std::string(message)});
        };
    }

    std::vector<LogLine> lines;
};

// Lines are compared whole, so the level, event name and wording are all part of what is checked.
const LogLine CONNECT_EXPIRED{"warn", "connect_request.expired",
                              "discarded a stale tray Connect request before renderer handoff"};
const LogLine DISCONNECT_EXPIRED{
    "warn", "disconnect_request.expired",
    "discarded a stale tray Disconnect request before renderer handoff"};

// Both ends count as fresh: an age of 0 and an age of 90 pass, 91 does not. A stamp of 1 read at
// 90 is 89 old and fresh; read at 92 it is 91 old and stale.
TEST(TrayRequestFreshness, ZeroToNinetySecondsOld) {
    const struct {
        uint64_t stamp;
        uint64_t now;
        bool fresh;
    } cases[] = {
        {NOW, NOW, true},       {NOW - 90, NOW, true},
        {NOW - 91, NOW, false}, {NOW + 1, NOW, false},  // the clock moved back
        {0, NOW, false},        {1, 90, true},
        {1, 92, false},         {5, 0, false},  // the clock reads before 1970
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_request_fresh(c.stamp, c.now), c.fresh) << c.stamp << " at " << c.now;
    }
}

TEST_F(TrayRequests, ConnectIsTakenOnceWhileFreshAndDiscardedWithAWarningLater) {
    const struct {
        // Unsigned, so the future flag tells whether to add or subtract it: 5 with the flag set
        // stamps the request NOW + 5.
        uint64_t age_or_lead;
        bool future;
        bool answer;
    } cases[] = {{0, false, true}, {90, false, true}, {91, false, false}, {5, true, false}};
    for (const auto& c : cases) {
        lines.clear();
        request_tray_connect(c.future ? NOW + c.age_or_lead : NOW - c.age_or_lead);
        EXPECT_EQ(take_tray_connect_request(NOW, log()), c.answer) << c.age_or_lead;
        // A fresh request must log nothing, and a stale one exactly this single warning.
        EXPECT_EQ(lines, c.answer ? std::vector<LogLine>{} : std::vector{CONNECT_EXPIRED});
        // The slot is empty after every take, fresh or stale: a second take is quiet.
        lines.clear();
        EXPECT_FALSE(take_tray_connect_request(NOW, log()));
        EXPECT_TRUE(lines.empty());
    }
}

TEST_F(TrayRequests, DisconnectCarriesTheQuitFlagOfTheLatestRequest) {
    request_tray_disconnect(true, NOW - 90);
    EXPECT_EQ(take_tray_disconnect_request(NOW, log()).to_json(),
              R"({"pending":true,"quit":true})");

    // A plain Disconnect overwrites an earlier Quit.
    request_tray_disconnect(true, NOW - 10);
    // There is one slot and no queue, so the later request replaces both the time and the quit
    // flag.
    request_tray_disconnect(false, NOW - 5);
    EXPECT_EQ(take_tray_disconnect_request(NOW, log()).to_json(),
              R"({"pending":true,"quit":false})");
    // The second take finds nothing pending, and the first take has cleared the flag too.
    EXPECT_EQ(take_tray_disconnect_request(NOW, log()).to_json(),
              R"({"pending":false,"quit":false})");
    EXPECT_TRUE(lines.empty());
}

// Covers both ways to be stale, one second too old and one second ahead of the clock. Neither may
// end the shell.
TEST_F(TrayRequests, StaleDisconnectNeverQuits) {
    for (uint64_t stamp : {NOW - 91, NOW + 1}) {
        lines.clear();
        request_tray_disconnect(true, stamp);
        const auto taken = take_tray_disconnect_request(NOW, log());
        EXPECT_FALSE(taken.pending);
        EXPECT_FALSE(taken.quit);
        EXPECT_EQ(lines, std::vector{DISCONNECT_EXPIRED});
        // The flag went with the stamp.
        EXPECT_FALSE(tray_disconnect_quit.load());
    }
}

// A stamp of 0 is also the mark of an empty slot, so such a request cannot be told from none. It
// is therefore not reported as expired, unlike one that is 91 seconds old.
TEST_F(TrayRequests, ARequestMadeBefore1970IsNothingToTake) {
    request_tray_connect(0);
    request_tray_disconnect(true, 0);
    EXPECT_FALSE(take_tray_connect_request(NOW, log()));
    EXPECT_EQ(take_tray_disconnect_request(NOW, log()).to_json(),
              R"({"pending":false,"quit":false})");
    EXPECT_TRUE(lines.empty());
}

TEST_F(TrayRequests, RequestsTellThePageAndTheCommandsTakeThem) {
    EventRecordingApp app;
    halvoran::platform::install_application(&app);
    // Without a time argument the request is stamped from the clock, as the commands further down
    // check it against the clock as well.
    request_tray_connect();
    request_tray_disconnect(true);
    // Withdrawn before the first ASSERT, which could leave the test early while the pointer to the
    // local application was still installed.
    halvoran::platform::install_application(nullptr);

    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[0].first, "connect-requested");
    // The event carries no details. The page learns about the request, and whether to quit, by
    // taking it.
    EXPECT_TRUE(app.events[0].second.is_null());
    EXPECT_EQ(app.events[1].first, "disconnect-requested");
    EXPECT_TRUE(app.events[1].second.is_null());

    halvoran::shell::register_shell_commands();
    // Turns the callback into a value the test can wait for. A promise accepts one result, so a
    // command has to answer exactly once, and the prefix keeps a rejection from passing for an
    // expected answer.
    struct Responder : halvoran::platform::Responder {
        std::promise<std::string> answer;
        void resolve(const nlohmann::ordered_json& value) override {
            answer.set_value(value.dump());
        }
        void reject(const std::string& message) override {
            answer.set_value("rejected: " + message);
        }
    };
    auto take = [&](std::string name) {
        auto responder = std::make_shared<Responder>();
        auto answer = responder->answer.get_future();
        halvoran::platform::CommandCall call{std::move(name), nlohmann::json::object(), "main",
                                             responder};
        EXPECT_TRUE(halvoran::shell::dispatch_command(call));
        // Blocks until the command has answered, so it also works when the answer comes from
        // another thread.
        return answer.get();
    };
    EXPECT_EQ(take("take_tray_connect_request"), "true");
    EXPECT_EQ(take("take_tray_connect_request"), "false");
    // Taking Connect twice has not touched this slot: the two requests are kept apart.
    EXPECT_EQ(take("take_tray_disconnect_request"), R"({"pending":true,"quit":true})");
    EXPECT_EQ(take("take_tray_disconnect_request"), R"({"pending":false,"quit":false})");
}

}  // namespace
