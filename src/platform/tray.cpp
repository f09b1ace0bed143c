/*
 * Holds the installed tray factory behind a mutex and builds icons through it; the menu comparison
 * beside it touches no shared state.
 */
#include "platform/tray.h"

#include <mutex>

namespace halvoran::platform {
namespace {
std::mutex g_tray_mutex;
TrayFactory g_factory;
}  // namespace

bool tray_menu_layout_matches(const std::vector<TrayMenuItem>& a,
                              const std::vector<TrayMenuItem>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].separator != b[i].separator) return false;
    }
    return true;
}

void install_tray_factory(TrayFactory factory) {
    std::lock_guard lock(g_tray_mutex);
    g_factory = std::move(factory);
}

std::expected<std::unique_ptr<TrayIcon>, TrayBuildError> create_tray_icon(
    const std::string& id, const std::string& title, std::span<const uint8_t> png,
    const std::vector<TrayMenuItem>& menu, TrayHandlers handlers) {
    // The factory is copied under the lock and called after its release, so a slow build, or one
    // that installs another factory, cannot hold up or deadlock on the mutex.
    TrayFactory factory;
    {
        std::lock_guard lock(g_tray_mutex);
        factory = g_factory;
    }
    if (!factory) {
        return std::unexpected(
            TrayBuildError{TrayBuildError::Kind::no_tray, "no tray backend is installed"});
    }
    return factory(id, title, png, menu, std::move(handlers));
}

}  // namespace halvoran::platform
