// set_tunnel_at_boot and get_tunnel_at_boot as the page calls them on Linux: the change goes
// through the run_elevated command with the autostart vector, the state is read back from the
// stand-in, and a declined prompt rejects with the row's text.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "cli/boot_service.h"
#include "shell/commands.h"
#include "shell/dispatcher.h"
#include "standin_support.h"

using namespace standin_test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Calls the two boot-service commands through the shell's dispatcher and compares each answer as
// text. Answer turns the responder's callbacks into one string, a JSON dump for a resolved value
// or "rejected: " plus the message, and call() blocks until that string is there. The test puts
// its own body behind run_elevated, which records the argument vector and replies with the current
// status, so the elevated path runs without a prompt.
class Answer : public halvoran::platform::Responder {
  public:
    void resolve(const nlohmann::ordered_json& value) override { settle(value.dump()); }
    void reject(const std::string& message) override { settle("rejected: " + message); }
    std::string within(std::chrono::milliseconds limit) {
        if (future_.wait_for(limit) != std::future_status::ready) return "no answer";
        return future_.get();
    }

  private:
    void settle(std::string text) {
        // Only the first settlement counts: the exchange lets one caller through, and a second
        // set_value on the same promise would throw.
        if (!settled_.exchange(true)) promise_.set_value(std::move(text));
    }
    std::atomic<bool> settled_{false};
    std::promise<std::string> promise_;
    // Declared after promise_ because members are initialised in declaration order and this one
    // takes its future from it.
    std::future<std::string> future_ = promise_.get_future();
};

std::string call(std::string name, json args) {
    auto answer = std::make_shared<Answer>();
    halvoran::platform::CommandCall command{std::move(name), std::move(args), "main", answer};
    EXPECT_TRUE(halvoran::shell::dispatch_command(command));
    return answer->within(20s);
}

TEST(BootServiceCommands, ChangeGoesThroughRunElevatedAndReadsTheStateBack) {
    StandinState state;
    halvoran::shell::register_shell_commands();
    std::mutex mutex;
    std::vector<json> elevated;
    std::string status = "ok";
    halvoran::shell::set_command_body(
        "run_elevated",
        [&](const halvoran::shell::CommandInput& input) -> halvoran::shell::CommandResult {
            std::lock_guard lock(mutex);
            elevated.push_back(*input.args.get<std::vector<std::string>>("args"));
            return nlohmann::ordered_json{{"status", status}, {"detail", ""}};
        },
        halvoran::shell::BodyRuns::on_blocking_pool);

    auto read = json::parse(call("get_tunnel_at_boot", json::object()));
    EXPECT_EQ(read["supported"], true);
    EXPECT_EQ(read["installed"], false);

    auto changed = call("set_tunnel_at_boot", {{"enabled", true}, {"force", true}});
    // A rejection or "no answer" is not JSON, so this stops with the text shown before the parse
    // below could throw.
    ASSERT_TRUE(json::accept(changed)) << changed;
    EXPECT_EQ(json::parse(changed)["supported"], true);
    // The body holds status by reference, so the next elevated run reports a declined prompt.
    status = "denied";
    EXPECT_EQ(call("set_tunnel_at_boot", {{"enabled", false}}),
              "rejected: " + std::string(halvoran::cli::BOOT_SERVICE_DECLINED_TEXT));
    const std::vector<json> expected{json::array({"autostart", "on", "--force"}), json::array({"autostart", "off"})};
    EXPECT_EQ(elevated, expected);

    // Only status reads reached the program itself; the changes went through the elevated path.
    for (const auto& run : state.journal()) EXPECT_EQ(run["args"], Json::array({"autostart", "status", "--json"}));
}

}  // namespace
