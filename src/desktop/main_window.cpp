#include "desktop/main_window.h"

#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/application.h"
#include "shell/shell_log.h"

namespace halvoran::desktop {

std::atomic<bool> main_window_centered{false};

namespace {
std::mutex g_config_mutex;
std::optional<platform::WindowConfig> g_config;
}  // namespace

void register_main_window_config(const platform::WindowConfig& config) {
    std::lock_guard lock(g_config_mutex);
    g_config = config;
}

std::shared_ptr<platform::Window> find_main_window() {
    auto* app = platform::app();
    return app ? app->windows().find(std::string(MAIN_WINDOW_LABEL)) : nullptr;
}

std::shared_ptr<platform::Window> ensure_main_window(std::string_view source) {
    auto* app = platform::app();
    if (!app) return nullptr;
    if (auto window = find_main_window()) return window;
    platform::WindowConfig config;
    {
        std::lock_guard lock(g_config_mutex);
        if (!g_config) return nullptr;
        config = *g_config;
    }
    auto built = app->windows().build(config);
    if (!built) {
        shell::log_event("error", "window.create_failed",
                         fmt::format("source={} error={}", source, built.error()));
        return nullptr;
    }
    shell::log_event("info", "window.created", fmt::format("source={}", source));
    return *built;
}

void present_main_window(std::string_view source) {
    auto window = ensure_main_window(source);
    if (!window) return;
    if (!main_window_centered.exchange(true)) window->center();
    window->show();
    window->unminimize();
    window->focus();
    if (auto* app = platform::app()) app->emit_event("shell-presented", nullptr);
}

}  // namespace halvoran::desktop
