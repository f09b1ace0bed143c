// The notification-area icon: a menu of plain items, a PNG image, a tooltip, a left-click
// handler. The backend picks what the desktop offers (a StatusNotifierItem host, an XEmbed tray)
// or reports that there is none.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace halvoran::platform {

struct TrayMenuItem {
    std::string id;    // empty for a separator
    std::string text;  // shown as it is
    bool enabled = true;
    bool separator = false;
};

struct TrayHandlers {
    std::function<void(const std::string& item_id)> on_menu_item;
    // The left button was released over the icon.
    std::function<void()> on_left_click;
    // Main thread: a tray host started showing the icon (true) or went away (false). Only a
    // tray that can come and go while the shell runs reports this.
    std::function<void(bool shown)> on_host_changed;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual void set_menu(const std::vector<TrayMenuItem>& items) = 0;
    // Changes one item's text in place, without rebuilding the menu.
    virtual void set_item_text(const std::string& item_id, const std::string& text) = 0;
    // False when the PNG cannot be decoded (the icon keeps its image).
    virtual bool set_icon_png(std::span<const uint8_t> png) = 0;
    virtual void set_tooltip(const std::string& text) = 0;
    // Which kind of tray carries the icon, for the log ("status-notifier", "xembed").
    virtual std::string kind() const = 0;
    // Empty while a tray host shows the icon; else why none does. An icon that waits for a host
    // takes its menu, image and tooltip all the same and reports through on_host_changed.
    virtual std::string not_shown_reason() const { return {}; }
};

// Whether two menus have the same shape: as many entries, separators in the same places. A
// menu of the same shape can take the other's texts, states and ids in place.
bool tray_menu_layout_matches(const std::vector<TrayMenuItem>& a,
                              const std::vector<TrayMenuItem>& b);

// Why no icon was built. The two kinds call for different answers: a desktop without a tray
// leaves the shell window-only, while a menu or image that cannot be made would fail on any
// desktop and fails the start.
struct TrayBuildError {
    enum class Kind : uint8_t {
        no_tray,     // no tray host runs, or it would not take the icon
        bad_content  // the menu or the icon image cannot be made
    };
    Kind kind = Kind::no_tray;
    std::string text;
};

// Main thread. The image is decoded before a tray host is looked for, so a bad image is
// reported as such on a desktop without a tray too.
using TrayFactory = std::function<std::expected<std::unique_ptr<TrayIcon>, TrayBuildError>(
    const std::string& id, const std::string& title, std::span<const uint8_t> png,
    const std::vector<TrayMenuItem>& menu, TrayHandlers handlers)>;

void install_tray_factory(TrayFactory factory);
std::expected<std::unique_ptr<TrayIcon>, TrayBuildError> create_tray_icon(
    const std::string& id, const std::string& title, std::span<const uint8_t> png,
    const std::vector<TrayMenuItem>& menu, TrayHandlers handlers);

}  // namespace halvoran::platform
