// The Wi-Fi sign-in window's web view shows outside pages: it gets its own ephemeral web context
// with neither the app scheme nor the bridge, refuses downloads and permission requests, and
// asks the shell about every navigation and every page that wants a new window.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/window.h"

namespace halvoran::platform {

struct SignInWindowHooks {
    // Navigation requests; false: the view does not navigate.
    std::function<bool(const std::string& url)> allow_navigation;
    // A page asked for a new window; none is ever opened.
    std::function<void(const std::string& url)> on_new_window;
    // Page-load notifications, when a load starts and when it finishes.
    std::function<void(Window& window, const std::string& url)> on_page_load;
};

// Main thread. `config` is a window for outside content (not `app_content`).
using SignInWindowFactory = std::function<std::expected<std::shared_ptr<Window>, std::string>(
    const WindowConfig& config, SignInWindowHooks hooks)>;

void install_sign_in_window_factory(SignInWindowFactory factory);
std::expected<std::shared_ptr<Window>, std::string> build_sign_in_window(const WindowConfig& config,
                                                                         SignInWindowHooks hooks);

}  // namespace halvoran::platform
