// The application on the Windows message loop: one shell per logon session (single_instance.h),
// windows by label without a web view (window.h), the notification-area icon (tray.h), and the
// exit rules of the shell's run-event hook.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/path_text.h"
#include "platform/application.h"
#include "platform/child_process.h"
#include "platform/event_loop.h"
#include "platform/process_info.h"
#include "platform/tray.h"
#include "platform/win32/automation_channel.h"
#include "platform/win32/event_loop.h"
#include "platform/win32/handover.h"
#include "platform/win32/single_instance.h"
#include "platform/win32/tray.h"
#include "platform/win32/webview_runtime.h"
#include "platform/win32/wide_text.h"
#include "platform/win32/window.h"

namespace halvoran::platform::win32 {
namespace {

[[noreturn]] void fail_start(const std::string& why) {
    std::fprintf(stderr, "fatal error: error while building halvoran-desktop: %s\n", why.c_str());
    std::fflush(nullptr);
    std::_Exit(101);
}

std::string current_directory() {
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return {};
    std::wstring buffer(needed, L'\0');
    const DWORD written = GetCurrentDirectoryW(needed, buffer.data());
    buffer.resize(written);
    return from_wide(buffer);
}

class Win32Backend final : public Application, public WindowManager {
  public:
    Win32Backend(const AppDescription& description, AppHooks hooks, MessageLoop& loop,
                 SingleInstance& instance)
        : description_(description), hooks_(std::move(hooks)), loop_(loop), instance_(instance) {}

    void exit(int code) override {
        // An exit with any code only exits, 2147483647 included; only restart() starts a successor.
        post_to_main([this, code] {
            if (hooks_.on_exit_requested && !hooks_.on_exit_requested(code)) return;
            finish(code);
        });
    }

    void restart() override {
        post_to_main([this] {
            if (hooks_.on_exit_requested && !hooks_.on_exit_requested(RESTART_EXIT_CODE)) return;
            // The successor must be a first start, not a start handed to this ending process:
            // it finds the door closed and takes the name once this process has ended.
            instance_.close_door();
            const auto args = command_line();
            ChildSpec spec;
            spec.program = executable_path();
            if (args.size() > 1) spec.args.assign(args.begin() + 1, args.end());
            if (auto started = spawn_detached(spec); !started) {
                // Ending now would leave no shell at all: this one stays, with its name back.
                instance_.reopen_door();
                std::fprintf(stderr, "restarting halvoran-desktop failed: %s\n",
                             started.error().c_str());
                if (hooks_.on_restart_failed) hooks_.on_restart_failed(started.error());
                return;
            }
            finish(0);
        });
    }

    // The installer asks for administrator rights, so the system's consent prompt may wait for
    // the user: it is started on the calling thread, never the main one. The door is closed
    // first, on the main thread that holds the name, so that no start is handed to this ending
    // process.
    std::expected<void, std::string> hand_over_to(const std::string& program,
                                                  const std::vector<std::string>& args) override {
        on_main_and_wait([this] { instance_.close_door(); });
        ChildSpec spec;
        spec.program = core::path_from_text(program);
        spec.args = args;
        if (auto started = start_installer_program(spec); !started) {
            on_main_and_wait([this] { instance_.reopen_door(); });
            return std::unexpected(started.error());
        }
        exit(0);
        return {};
    }

    WindowManager& windows() override { return *this; }

    // No page: nothing hears the shell's events, and no channel can be opened (but in a test
    // build's automation channel).
    void emit_event(const std::string& name, const nlohmann::ordered_json& payload) override {
        if (auto automation = automation_.load()) automation->emit(name, payload);
    }
    std::shared_ptr<Channel> open_channel(const nlohmann::json& reference) override {
        if (auto automation = automation_.load()) return automation->channel(reference);
        return nullptr;
    }

    std::expected<std::string, std::string> webview_runtime_version() const override {
        return installed_webview_runtime_version();
    }
    bool hosts_web_views() const override { return false; }

    std::shared_ptr<Window> find(const std::string& label) override {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second;
    }

    std::expected<std::shared_ptr<Window>, std::string> build(const WindowConfig& config) override {
        if (find(config.label)) {
            return std::unexpected(
                fmt::format("a window labelled `{}` already exists", config.label));
        }
        auto window =
            Win32Window::create(config, [this](const std::string& label) { forget(label); });
        if (!window) return std::unexpected(window.error());
        windows_[config.label] = *window;
        return std::shared_ptr<Window>(*window);
    }

    void run_setup() {
        run_setup_or_exit(hooks_);
        automation_.store(connect_automation_channel(hooks_.dispatch));
    }

    void on_second_instance(ForwardedStart start) {
        if (hooks_.on_second_instance) hooks_.on_second_instance(start.args, start.cwd);
    }

  private:
    // Runs `fn` on the main thread and returns once it has run.
    void on_main_and_wait(std::function<void()> fn) {
        if (on_main_thread()) return fn();
        std::promise<void> done;
        auto finished = done.get_future();
        post_to_main([&] {
            fn();
            done.set_value();
        });
        finished.wait();
    }

    // The loop's quit ends any open menu or modal loop first. The icons go and the name is given
    // up only once the loop has ended (run_application): a quit that a modal loop held up must
    // not leave a start free to become a second shell beside this one.
    void finish(int code) {
        instance_.close_door();
        loop_.quit(code);
    }

    void forget(const std::string& label) {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        // Keep the object until the window's own message has unwound.
        auto keep = it->second;
        windows_.erase(it);
        post_to_main([keep] {});
        // The last window went away: an exit request without a code, which the shell refuses.
        if (windows_.empty() && hooks_.on_exit_requested) hooks_.on_exit_requested(std::nullopt);
    }

    AppDescription description_;
    AppHooks hooks_;
    MessageLoop& loop_;
    SingleInstance& instance_;
    std::map<std::string, std::shared_ptr<Win32Window>> windows_;
    std::atomic<std::shared_ptr<AutomationChannel>> automation_;  // test builds only
};

}  // namespace

int run_application(const AppDescription& description, AppHooks hooks, int, char**) {
    // Created once and never destroyed: closures posted during exit must not find them gone.
    static auto* instance = new SingleInstance(description.identifier);
    auto role = instance->claim_or_forward(ForwardedStart{command_line(), current_directory()});
    if (!role) fail_start(role.error());
    // A second start: its arguments were handed over, and the running shell acts on them.
    if (*role == InstanceRole::forwarded) return 0;

    static auto* loop = new MessageLoop();
    if (loop->window() == nullptr)
        fail_start("cannot create the message loop's window: " + last_error_text());
    install_event_loop(loop);
    auto* backend = new Win32Backend(description, std::move(hooks), *loop, *instance);
    install_application(backend);
    install_tray_factory(create_win32_tray_icon);
    install_handover_backend(win32_handover_backend());
    if (auto listening = instance->listen(
            [backend](ForwardedStart start) { backend->on_second_instance(std::move(start)); });
        !listening) {
        fail_start(listening.error());
    }
    loop->post([backend] { backend->run_setup(); });
    const int code = loop->run();
    remove_tray_icons_before_exit();
    instance->give_up();
    return code;
}

}  // namespace halvoran::platform::win32

namespace halvoran::platform {
int run_application(const AppDescription& description, AppHooks hooks, int argc, char** argv) {
    return win32::run_application(description, std::move(hooks), argc, argv);
}
}  // namespace halvoran::platform
