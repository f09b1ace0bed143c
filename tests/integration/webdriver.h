// A small WebDriver client for driving the shell's real web view through WebKitWebDriver, which
// starts the shell binary itself (test builds allow automation of the main window's view).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/harness.h"

namespace halvoran::testing {

// An async script that invokes the command arguments[0] with arguments[1] through the page's
// bridge and answers {ok, value} or {ok: false, error}.
inline constexpr const char* INVOKE_SCRIPT = R"JS(
const done = arguments[arguments.length - 1];
window.__HALVORAN_IPC__.invoke(arguments[0], arguments[1]).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, error: String(error) }));
)JS";

// A shell that the test started itself with WEBKIT_INSPECTOR_SERVER=127.0.0.1:<inspector_port>
// (a test build then lets automation drive its main window's view).
struct AttachTo {
    int inspector_port = 0;
};

// A loopback TCP port that was free a moment ago.
int free_loopback_port();

class WebDriver {
public:
    // Starts WebKitWebDriver in `session` and opens a WebDriver session on the shell binary (or
    // on `binary`, a program that runs the shell).
    explicit WebDriver(Session& session, const std::vector<std::string>& shell_args = {},
                       const std::string& binary = HALVORAN_SHELL_PATH);
    // Opens a WebDriver session on a running shell; the shell stays when the session ends, and
    // a new session can attach again after the page's web process has gone.
    WebDriver(Session& session, AttachTo target);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    bool ok() const { return !session_id_.empty(); }
    const std::string& session_id() const { return session_id_; }
    const std::string& error() const { return error_; }
    // What the driver and the shell it started wrote (the page's console among it).
    std::string output() const { return driver_.out() + driver_.err(); }

    // Runs a script in the page and answers its return value.
    nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // Runs a script whose last argument is the callback to call with the result.
    nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    std::string url();
    void navigate(const std::string& url);
    void refresh();

    // Scripts run in the frame of this iframe element from now on; none: the top frame again.
    bool switch_to_frame(const std::optional<std::string>& element_id);

    // Element commands, by CSS selector.
    std::optional<std::string> find(const std::string& css);
    bool click(const std::string& element_id);
    std::string text(const std::string& element_id);
    // Types into the element as the keyboard would ("\uE007" is Enter, "\uE004" Tab).
    bool send_keys(const std::string& element_id, const std::string& keys);

    // The raw reply of a WebDriver command.
    nlohmann::json command(const std::string& method, const std::string& path,
                           const std::optional<nlohmann::json>& body = std::nullopt);

private:
    // Starts WebKitWebDriver on a free port; false when it does not answer.
    bool start_driver(const std::vector<std::string>& extra_args = {});
    // `give_up` is asked about once a second while the driver has not answered.
    void open_session(const nlohmann::json& capabilities,
                      const std::function<bool()>& give_up = {});
    nlohmann::json request(const std::string& method, const std::string& path,
                           const std::optional<nlohmann::json>& body,
                           const std::function<bool()>& give_up);

    Session& session_;
    Process driver_;
    int port_ = 0;
    std::string session_id_;
    std::string error_;
};

}  // namespace halvoran::testing
