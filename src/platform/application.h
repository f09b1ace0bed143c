// The application as the shell sees it: exit with a code, restart, the second-start and
// run-event hooks, events to the main window, the window manager and the web view runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bridge.h"
#include "platform/window.h"

namespace halvoran::platform {

// The largest signed 32-bit value: the exit code of the framework's restart request.
inline constexpr int RESTART_EXIT_CODE = 2147483647;

class Application {
public:
    virtual ~Application() = default;
    // An exit request with a code: the run-event hook sees it, then the process ends with it.
    virtual void exit(int code) = 0;
    // Starts the executable again with the same arguments and ends this process with 0. When
    // the new shell cannot be started, this one takes its single-instance name back, tells the
    // `on_restart_failed` hook and keeps running.
    virtual void restart() = 0;
    virtual WindowManager& windows() = 0;
    // Emits a named event with a JSON payload to the main window's page.
    virtual void emit_event(const std::string& name, const nlohmann::ordered_json& payload) = 0;
    // Opens a progress channel from the reference the page put in a command's arguments.
    virtual std::shared_ptr<Channel> open_channel(const nlohmann::json& reference) = 0;
    virtual std::expected<std::string, std::string> webview_runtime_version() const = 0;
    // Ends the content process of every web view and waits, at most `bound`, until they have
    // gone: for a shell about to end, since a page stuck in a script loop never hears that its
    // shell went and would spin on without it. Main thread.
    virtual void end_web_processes(std::chrono::milliseconds bound) {}
    // Whether the windows of this backend host a web view, and so a page that hears the shell's
    // events and takes its requests.
    virtual bool hosts_web_views() const { return true; }
    // An update's hand-over: stops taking later starts (so the successor is a first start, not
    // a second start forwarded to this exiting process), starts `program` with `args` and, once
    // it has started, ends this process with 0. When it cannot be started later starts are
    // taken again, this process keeps running and the system's error text comes back.
    // Any thread.
    virtual std::expected<void, std::string> hand_over_to(const std::string& program,
                                                          const std::vector<std::string>& args);
};

// Set by the backend once the application exists; null before that.
Application* app();
void install_application(Application* application);

// What the shell gives the backend when it builds the application.
struct AppHooks {
    // Second start: the forwarded arguments (program path first) and working directory.
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
    // An exit request; the code is absent when the last window went away. Answer true to let
    // the exit go through.
    std::function<bool(std::optional<int> code)> on_exit_requested;
    // The restart could not start the new shell (the system's text); this one keeps running.
    // Main thread.
    std::function<void(const std::string& error)> on_restart_failed;
    // Runs once on the main thread when the loop is ready; an error ends the process with 101.
    std::function<std::expected<void, std::string>()> setup;
    CommandHandler dispatch;
};

// Runs `hooks.setup` on the main thread. An error or an exception ends the process with 101
// after the panic report (the set-up opens the log first, so the log records it too).
void run_setup_or_exit(const AppHooks& hooks);

}  // namespace halvoran::platform

namespace halvoran::platform {

// What the backend needs of the compiled-in configuration to build the application.
struct AppDescription {
    std::string identifier;
    std::string product_name;
    std::string version;
    WindowConfig main_window;  // registered, not created
    std::string csp;           // the configured policy; the backend adds the hash and nonce
    // New-window requests for https pages under this address go to the system's browser.
    std::string console_url;
    std::vector<std::string> grant;  // framework commands window `main` may call
    std::vector<uint8_t> default_icon_rgba;  // 32 x 32
};

// Builds the application and runs its event loop on the calling thread; returns the exit code
// once an exit request with a code went through. A second start hands its arguments to the
// running shell and returns 0 without calling any hook.
int run_application(const AppDescription& description, AppHooks hooks, int argc, char** argv);

// Whether a shell of this login session holds the single-instance name `identifier` now; false
// when that cannot be told. Blocking, for a process that runs no application of its own.
bool instance_running(const std::string& identifier);

}  // namespace halvoran::platform
