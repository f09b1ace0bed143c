// Asynchronous commands stay quick while any number of command-line runs hang: runs wait for
// their child without holding a task thread, and a Disconnect with a deadline starts at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "cli/cli_runs.h"
#include "shell/commands.h"
#include "shell/dispatcher.h"
#include "standin_support.h"

using namespace standin_test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class WaitedAnswer : public halvoran::platform::Responder {
  public:
    void resolve(const nlohmann::ordered_json& value) override {
        settle(value.dump());
    }
    void reject(const std::string& message) override { settle("rejected: " + message); }
    // The answer, or none when it did not come within `limit`.
    std::optional<std::string> within(std::chrono::milliseconds limit) {
        if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return future_.get();
    }

  private:
    void settle(std::string text) {
        if (!settled_.exchange(true)) promise_.set_value(std::move(text));
    }
    std::atomic<bool> settled_{false};
    std::promise<std::string> promise_;
    std::future<std::string> future_ = promise_.get_future();
};

std::shared_ptr<WaitedAnswer> dispatch(std::string name, json args) {
    auto answer = std::make_shared<WaitedAnswer>();
    halvoran::platform::CommandCall command{std::move(name), std::move(args), "main", answer};
    EXPECT_TRUE(halvoran::shell::dispatch_command(command));
    return answer;
}

std::vector<Json> runs_of(const StandinState& state, std::string_view command) {
    std::vector<Json> out;
    for (auto& entry : state.journal())
        if (!entry["args"].empty() && entry["args"][0] == command) out.push_back(entry);
    return out;
}

TEST(CommandRuntime, HungRunsLeaveEveryOtherCommandAnswering) {
    StandinState state;
    state.scenario({{"rules", Json::array({
                                  Json{{"args", {"connect"}}, {"sleep_ms", 120000}},
                                  Json{{"args", {"disconnect"}}, {"sleep_ms", 60000}},
                              })}});
    halvoran::shell::register_shell_commands();

    // More hung runs than any task pool or fixed blocking pool holds threads.
    const size_t hung = 2 * std::max(8u, std::thread::hardware_concurrency()) + 17;
    std::vector<std::shared_ptr<WaitedAnswer>> connects;
    for (size_t i = 0; i < hung; ++i)
        connects.push_back(dispatch("run_cli", {{"args", {"connect", "--json"}}}));

    // Every one of them really started: none waits for a free thread. Starting this many on a
    // busy machine takes a while, but far less than the two minutes they hang.
    const auto until = std::chrono::steady_clock::now() + 45s;
    while (runs_of(state, "connect").size() < hung && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs_of(state, "connect").size(), hung);

    // Commands on the task pool and further runs still answer while all of them hang.
    auto language = dispatch("get_language_preference", {{"systemLocale", "en-US"}});
    auto status = dispatch("run_cli", {{"args", {"status", "--local", "--json"}}});
    auto disconnect = dispatch("run_cli", {{"args", {"disconnect", "--json"}}, {"timeoutMs", 2000}});

    auto language_answer = language->within(20s);
    ASSERT_TRUE(language_answer) << "get_language_preference waited behind hung runs";
    EXPECT_NE(language_answer->find("\"effective_locale\""), std::string::npos) << *language_answer;

    auto status_answer = status->within(20s);
    ASSERT_TRUE(status_answer) << "a status run waited behind hung runs";
    EXPECT_NE(status_answer->find("\"code\":0"), std::string::npos) << *status_answer;

    // The Disconnect started at once and was killed when its 2 s deadline passed.
    auto disconnect_answer = disconnect->within(20s);
    ASSERT_TRUE(disconnect_answer) << "the Disconnect was not killed at its deadline";
    EXPECT_EQ(*disconnect_answer,
              "rejected: " + std::string(halvoran::cli::DISCONNECT_EXPIRED_TEXT));

    for (size_t i = 0; i < connects.size(); ++i)
        EXPECT_FALSE(connects[i]->within(0ms)) << "hung run " << i << " answered early";

    // End the hung children; each of their commands still gets its one answer.
    std::set<int> groups;
    for (auto& entry : runs_of(state, "connect")) groups.insert(entry["pgid"].get<int>());
    for (int group : groups) ::kill(-group, SIGKILL);
    for (auto& answer : connects) {
        auto text = answer->within(20s);
        ASSERT_TRUE(text) << "a killed run was never answered";
        EXPECT_NE(text->find("\"code\":null"), std::string::npos) << *text;
    }
}

}  // namespace
