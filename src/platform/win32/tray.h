// The notification-area icon of the Windows backend (Shell_NotifyIconW): a hidden window of its
// own receives the icon's mouse events; the context menu is a popup menu shown where the right
// button was released; a left-button release is a click. The icon is added again when the
// taskbar restarts ("TaskbarCreated").
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace halvoran::platform::win32 {

// A text shown as it is in a Windows menu: "&" would mark an access key, so each is doubled.
std::wstring menu_item_text(std::string_view text);
// The tooltip as the notification area takes it: at most 127 UTF-16 units, never ending in half
// of a surrogate pair.
std::wstring tooltip_text(std::string_view text);

// What a callback message of the icon means, for either version of the notification protocol:
// with version 4 the event is in the low word of lParam, before it lParam is the event itself.
// Since version 3 the notification area also tells a selection: NIN_SELECT after a left-button
// release (the same click told once more) or for Enter on an icon chosen with the mouse, and
// NIN_KEYSELECT for an icon chosen with the keyboard and taken with Space or Enter.
enum class TrayMouseEvent : uint8_t { none, left_down, left_up, select, key_select, context_menu };
TrayMouseEvent tray_mouse_event(LPARAM lparam, bool version4);

// The PNG as an icon of the notification area's size; none when it does not decode.
HICON icon_from_png(std::span<const uint8_t> png);

class Win32TrayIcon final : public TrayIcon {
  public:
    static std::expected<std::unique_ptr<Win32TrayIcon>, TrayBuildError> create(
        const std::string& title, std::span<const uint8_t> png,
        const std::vector<TrayMenuItem>& menu, TrayHandlers handlers);
    ~Win32TrayIcon() override;

    void set_menu(const std::vector<TrayMenuItem>& items) override;
    void set_item_text(const std::string& item_id, const std::string& text) override;
    bool set_icon_png(std::span<const uint8_t> png) override;
    void set_tooltip(const std::string& text) override;
    std::string kind() const override { return "notification-area"; }

    // What the icon shows now, read back from the menu and the icon data (for the tests).
    std::vector<TrayMenuItem> shown_menu() const;
    std::wstring shown_tooltip() const { return data_.szTip; }
    HWND window() const { return window_; }
    bool uses_version4() const { return version4_; }
    // The callback message the notification area sends to window().
    static constexpr UINT CALLBACK_MESSAGE = WM_APP + 16;

  private:
    Win32TrayIcon(TrayHandlers handlers);
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    bool add();
    void show_menu(POINT at);

    TrayHandlers handlers_;
    HWND window_ = nullptr;
    NOTIFYICONDATAW data_{};
    HICON icon_ = nullptr;
    HMENU menu_ = nullptr;
    std::vector<std::string> ids_;  // command id n + 1 is ids_[n]
    bool version4_ = false;
    // A left-button release presented the window; the selection that tells the same click
    // presents nothing more.
    bool click_awaits_select_ = false;
    UINT taskbar_created_ = 0;
};

// Takes every icon of this process out of the notification area. The process is about to end
// without destroying them, and an icon whose owner ended stays in the taskbar's area until the
// pointer passes over it. Main thread.
void remove_tray_icons_before_exit();

// The factory that run_application installs.
std::expected<std::unique_ptr<TrayIcon>, TrayBuildError> create_win32_tray_icon(
    const std::string& id, const std::string& title, std::span<const uint8_t> png,
    const std::vector<TrayMenuItem>& menu, TrayHandlers handlers);

}  // namespace halvoran::platform::win32
