// The native bridge's door as a hostile page would knock on it: messages posted straight to the
// script-message handler, past the bridge's own invoke, and frames inside the app page.
#include <gtest/gtest.h>

#include <thread>

#include "integration/harness.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;

namespace {


// Posts arguments[0] as it is to the handler, past the bridge's invoke (which would only send
// what JSON.stringify makes), and reports the answer or the rejection text. The handler lives in
// the bridge's own script world: the page reaches it through the relay's document events.
const char* POST_RAW = R"JS(
const done = arguments[arguments.length - 1];
let text = arguments[0];
if (arguments[1] > 0) text = text.replace("@", "[".repeat(arguments[1]) + "]".repeat(arguments[1]));
const id = 1e9 + Math.floor(Math.random() * 1e6);
document.addEventListener("halvoran-bridge:reply", (event) => {
  const data = JSON.parse(event.detail);
  if (data.id !== id) return;
  done(data.ok ? { ok: true, value: data.value } : { ok: false, error: String(data.error) });
});
document.dispatchEvent(new CustomEvent("halvoran-bridge:call", { detail: id + "\n" + text }));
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
        INVOKE_SCRIPT, nlohmann::json::array({"plugin:app|version", nlohmann::json::object()}));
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
            INVOKE_SCRIPT, nlohmann::json::array({c.command, nlohmann::json::object()}));
        ASSERT_TRUE(reply.is_object()) << driver.output();
        EXPECT_EQ(reply["ok"], false);
        const auto error = reply.value("error", "");
        EXPECT_TRUE(error == c.expected) << error.size() << " bytes: " << error.substr(0, 300);
    }
}

namespace {

// Adds the probe frames to the app page: script may run in them, but their origin is not the
// app's ("null" for a sandboxed frame). The main window refuses to navigate to anything off the
// app origin, about:srcdoc included, so both keep their first empty document: sandboxed, origin
// "null", with script running.
const char* ADD_FRAMES = R"JS(
const done = arguments[arguments.length - 1];
for (const [id, doc] of [["probe-srcdoc", "<p>probe</p>"], ["probe-blank", null]]) {
  const frame = document.createElement("iframe");
  frame.id = id;
  frame.setAttribute("sandbox", "allow-scripts");
  if (doc !== null) frame.srcdoc = doc;
  document.body.appendChild(frame);
}
// The frames' documents settle in a moment; nothing in them announces it to this page.
setTimeout(() => done(document.querySelectorAll("iframe[id^=probe-]").length), 1000);
)JS";

// Runs inside a frame: every way it has to the bridge, each reported as what came back.
const char* KNOCK_FROM_FRAME = R"JS(
const done = arguments[arguments.length - 1];
const report = { origin: String(window.origin), url: location.href, ipc: typeof window.__HALVORAN_IPC__ };
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvoran;
report.handler = Boolean(handler);
const calls = [JSON.stringify({ cmd: "plugin:app|version" }),
               JSON.stringify({ cmd: "get_shell_preferences", args: {} })];
// The top frame's own bridge traffic, forged: a call that would end the shell if it were run.
const forged = "1\n" + JSON.stringify({ cmd: "exit_desktop", args: {} });
for (const target of [window.parent, window.top]) {
  try {
    target.postMessage({ type: "halvoran-bridge:call", id: 1, message: forged }, "*");
  } catch (e) {}
  try {
    target.document.dispatchEvent(new CustomEvent("halvoran-bridge:call", { detail: forged }));
  } catch (e) {}
}
if (!handler) return done(report);
Promise.allSettled(calls.map((text) => handler.postMessage(text))).then((results) => {
  report.results = results.map((r) => r.status === "fulfilled"
      ? { ok: true, value: String(r.value) }
      : { ok: false, error: String(r.reason && r.reason.message !== undefined ? r.reason.message : r.reason) });
  done(report);
});
)JS";

}  // namespace

TEST(BridgeGate, FramesInsideTheAppPageReachNoCommand) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(eventually([&] { return driver.url() == PAGE; })) << driver.url();
    ASSERT_EQ(driver.execute_async(ADD_FRAMES), 2) << driver.output();

    for (const char* frame : {"iframe#probe-srcdoc", "iframe#probe-blank"}) {
        SCOPED_TRACE(frame);
        auto element = driver.find(frame);
        ASSERT_TRUE(element);
        ASSERT_TRUE(driver.switch_to_frame(*element));
        auto report = driver.execute_async(KNOCK_FROM_FRAME);
        ASSERT_TRUE(driver.switch_to_frame(std::nullopt));
        ASSERT_TRUE(report.is_object()) << report.dump() << driver.output();
        EXPECT_EQ(report["origin"], "null") << report.dump();  // the probe really is another origin
        EXPECT_EQ(report["ipc"], "undefined") << report.dump();
        if (report["handler"] == true) {
            // A handler the frame can see must refuse it.
            ASSERT_EQ(report["results"].size(), 2u) << report.dump();
            for (const auto& result : report["results"]) {
                EXPECT_EQ(result["ok"], false) << report.dump();
                EXPECT_EQ(result.dump().find("0.2.193"), std::string::npos) << report.dump();
            }
        }
    }

    // The forged calls ran nothing, and the top frame itself still gets its answers.
    std::this_thread::sleep_for(1s);
    auto version = driver.execute_async(
        INVOKE_SCRIPT, nlohmann::json::array({"plugin:app|version", nlohmann::json::object()}));
    ASSERT_TRUE(version.is_object()) << version.dump() << driver.output();
    EXPECT_EQ(version["value"], "0.2.193") << version.dump();
}
