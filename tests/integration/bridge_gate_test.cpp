// The native bridge's door as a hostile page would knock on it: messages posted straight to the
// script-message handler, past the bridge's own invoke, and frames inside the app page.
#include <gtest/gtest.h>

#include "integration/harness.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;

namespace {

constexpr const char* PAGE = "halvoran://localhost/index.html";

// Posts arguments[0] as it is to the handler and reports the answer or the rejection text.
const char* POST_RAW = R"JS(
const done = arguments[arguments.length - 1];
let text = arguments[0];
if (arguments[1] > 0) text = text.replace("@", "[".repeat(arguments[1]) + "]".repeat(arguments[1]));
const handler = window.webkit.messageHandlers.halvoran;
handler.postMessage(text).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, error: String(error && error.message !== undefined ? error.message : error) }));
)JS";

const char* INVOKE = R"JS(
const done = arguments[arguments.length - 1];
window.__HALVORAN_IPC__.invoke(arguments[0], arguments[1]).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, error: String(error) }));
)JS";

}  // namespace

TEST(BridgeGate, DeeplyNestedMessageIsRefusedAndTheShellStaysUp) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(eventually([&] { return driver.url() == PAGE; })) << driver.url();

    // About 180 KB: 90,000 nested arrays as the argument object.
    auto reply = driver.execute_async(
        POST_RAW, nlohmann::json::array({R"({"cmd":"run_cli","args":@})", 90'000}));
    ASSERT_TRUE(reply.is_object()) << reply.dump() << driver.output();
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_NE(reply.value("error", "").find("nested"), std::string::npos) << reply.dump();

    // The same shell still answers a normal call.
    auto version = driver.execute_async(
        INVOKE, nlohmann::json::array({"plugin:app|version", nlohmann::json::object()}));
    ASSERT_TRUE(version.is_object()) << version.dump() << driver.output();
    EXPECT_EQ(version["value"], "0.2.193") << version.dump();
}

TEST(BridgeGate, RejectionsEchoOnlyAClippedCommandName) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(eventually([&] { return driver.url() == PAGE; })) << driver.url();

    const std::string ellipsis = "\xe2\x80\xa6";
    const std::string long_name(200'000, 'x');
    struct Case {
        std::string command;
        std::string expected;
    };
    const Case cases[] = {
        {long_name, "command " + std::string(127, 'x') + ellipsis + " not found"},
        {"plugin:" + long_name,
         "plugin:" + std::string(120, 'x') + ellipsis + " not allowed. Command not found"},
        // Short names come back whole.
        {"no_such_command", "command no_such_command not found"},
    };
    for (const auto& c : cases) {
        auto reply = driver.execute_async(
            INVOKE, nlohmann::json::array({c.command, nlohmann::json::object()}));
        ASSERT_TRUE(reply.is_object()) << driver.output();
        EXPECT_EQ(reply["ok"], false);
        const auto error = reply.value("error", "");
        EXPECT_TRUE(error == c.expected) << error.size() << " bytes: " << error.substr(0, 300);
    }
}
