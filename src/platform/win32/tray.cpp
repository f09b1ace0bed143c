/*
 * Ties a notification-area icon, a hidden window and a popup menu together and turns what the
 * taskbar reports into handler calls. create() makes the image, the menu and the window before it
 * adds the icon, and the destructor takes them down again. Messages pass through window_proc to
 * handle(), which decodes the event, then reports a click or shows the menu. data_ keeps what the
 * icon should show, so add() can put it back whole after a taskbar restart.
 */
#include "platform/win32/tray.h"

#include <algorithm>

#include "platform/win32/wide_text.h"
#include "platform/win32/window_owner.h"

namespace halvoran::platform::win32 {
namespace {

constexpr wchar_t TRAY_WINDOW_CLASS[] = L"HalvoranTrayWindow";
constexpr UINT WM_TRAY_CALLBACK = Win32TrayIcon::CALLBACK_MESSAGE;
constexpr UINT TRAY_ICON_ID = 1;
// One unit of the field is kept for the terminator.
constexpr size_t TOOLTIP_UNITS = sizeof(NOTIFYICONDATAW::szTip) / sizeof(wchar_t) - 1;
// The icon data is kept whole and every call hands it over so: the callback message, the image
// and the tooltip. A restarted taskbar knows nothing of the icon, and an add that lacked the
// message would leave a slot that answers no click.
constexpr UINT WHOLE_ICON_FLAGS = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;

bool is_high_surrogate(wchar_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// The icons that are in the notification area now; main thread only.
std::vector<NOTIFYICONDATAW*>& added_icons() {
    // Never freed, so the list still exists if an icon is destroyed while the process tears down
    // its statics. It points into the icon objects themselves, so an entry must be gone before its
    // object is.
    static auto* icons = new std::vector<NOTIFYICONDATAW*>();
    return *icons;
}

// Does nothing for an icon that is not listed; add() relies on that to list a first or repeated
// add exactly once.
void forget_added(NOTIFYICONDATAW* data) {
    auto& icons = added_icons();
    icons.erase(std::remove(icons.begin(), icons.end(), data), icons.end());
}

}  // namespace

std::wstring menu_item_text(std::string_view text) {
    std::wstring shown;
    for (wchar_t unit : to_wide(text)) {
        if (unit == L'&') shown.push_back(L'&');
        shown.push_back(unit);
    }
    return shown;
}

std::wstring tooltip_text(std::string_view text) {
    std::wstring tip = to_wide(text);
    if (tip.size() > TOOLTIP_UNITS) {
        tip.resize(TOOLTIP_UNITS);
        // If a pair straddles the limit, its first half is the last unit kept; dropping it leaves
        // 126 units.
        if (is_high_surrogate(tip.back())) tip.pop_back();
    }
    return tip;
}

TrayMouseEvent tray_mouse_event(LPARAM lparam, bool version4) {
    // The high word holds the icon's id under version 4: 0x00010202 is WM_LBUTTONUP (0x0202) for
    // icon 1 and would match no case unmasked.
    const UINT event = version4 ? LOWORD(lparam) : static_cast<UINT>(lparam);
    switch (event) {
        case WM_LBUTTONDOWN:
            return TrayMouseEvent::left_down;
        case WM_LBUTTONUP:
            return TrayMouseEvent::left_up;
        case NIN_SELECT:
            return TrayMouseEvent::select;
        case NIN_KEYSELECT:
            return TrayMouseEvent::key_select;
        // Version 4 reports the menu request (right button released, or the keyboard) itself;
        // before it only the button is reported.
        case WM_CONTEXTMENU:
            return version4 ? TrayMouseEvent::context_menu : TrayMouseEvent::none;
        case WM_RBUTTONUP:
            return version4 ? TrayMouseEvent::none : TrayMouseEvent::context_menu;
        default:
            return TrayMouseEvent::none;
    }
}

HICON icon_from_png(std::span<const uint8_t> png) {
    static constexpr uint8_t SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The length is tested first, so the comparison never reads past a short or empty image.
    if (png.size() < sizeof SIGNATURE ||
        !std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), png.begin()))
        return nullptr;
    // An icon resource may hold a PNG stream as it is; the system decodes and scales it.
    const int size = GetSystemMetrics(SM_CXSMICON);
    // The caller owns the returned icon and must destroy it.
    return CreateIconFromResourceEx(const_cast<PBYTE>(png.data()), static_cast<DWORD>(png.size()),
                                    TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
}

Win32TrayIcon::Win32TrayIcon(TrayHandlers handlers) : handlers_(std::move(handlers)) {}

std::expected<std::unique_ptr<Win32TrayIcon>, TrayBuildError> Win32TrayIcon::create(
    const std::string& title, std::span<const uint8_t> png, const std::vector<TrayMenuItem>& menu,
    TrayHandlers handlers) {
    // The image first: one that cannot be decoded fails on every desktop, tray or not.
    HICON icon = icon_from_png(png);
    if (icon == nullptr) {
        return std::unexpected(TrayBuildError{TrayBuildError::Kind::bad_content,
                                              "the tray icon image cannot be decoded"});
    }
    // From here the object owns the image, so each early return below frees whatever was made so
    // far through the destructor.
    std::unique_ptr<Win32TrayIcon> tray(new Win32TrayIcon(std::move(handlers)));
    tray->icon_ = icon;
    tray->set_menu(menu);
    // set_menu reports no failure, but a new tray has no earlier menu to keep, so null here means
    // that building it failed.
    if (tray->menu_ == nullptr) {
        return std::unexpected(
            TrayBuildError{TrayBuildError::Kind::bad_content,
                           "the tray menu cannot be made: " + last_error_text()});
    }

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Win32TrayIcon::window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = TRAY_WINDOW_CLASS;
    // The result is not checked: for a second icon the class already exists and the call fails,
    // yet the window can still be created from it.
    RegisterClassExW(&wc);
    // A top-level window that is never shown, not a message-only one: only top-level windows
    // hear the taskbar's "TaskbarCreated" broadcast.
    tray->window_ = CreateWindowExW(0, TRAY_WINDOW_CLASS, to_wide(title).c_str(), WS_POPUP, 0, 0, 0,
                                    0, nullptr, nullptr, wc.hInstance, tray.get());
    if (tray->window_ == nullptr) {
        return std::unexpected(
            TrayBuildError{TrayBuildError::Kind::no_tray,
                           "cannot create the tray's window: " + last_error_text()});
    }
    tray->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");

    // Everything but the tooltip must be filled in before add(), which hands the structure over as
    // it stands.
    auto& data = tray->data_;
    data.cbSize = sizeof data;
    data.hWnd = tray->window_;
    data.uID = TRAY_ICON_ID;
    data.uFlags = WHOLE_ICON_FLAGS;
    data.uCallbackMessage = WM_TRAY_CALLBACK;
    data.hIcon = tray->icon_;
    if (!tray->add()) {
        return std::unexpected(TrayBuildError{TrayBuildError::Kind::no_tray,
                                              "the notification area did not take the icon"});
    }
    return tray;
}

void remove_tray_icons_before_exit() {
    for (auto* data : added_icons()) Shell_NotifyIconW(NIM_DELETE, data);
    added_icons().clear();
}

bool Win32TrayIcon::add() {
    // On failure the list and the protocol version stay as they were.
    if (!Shell_NotifyIconW(NIM_ADD, &data_)) return false;
    forget_added(&data_);
    added_icons().push_back(&data_);
    // The version belongs to the added icon, so it must be asked for after each add, also after a
    // taskbar restart. The answer decides how handle() reads the callback's parameters.
    data_.uVersion = NOTIFYICON_VERSION_4;
    version4_ = Shell_NotifyIconW(NIM_SETVERSION, &data_) != FALSE;
    return true;
}

Win32TrayIcon::~Win32TrayIcon() {
    // Without a window no icon was added. The icon goes before the window that it reports to, and
    // the owner pointer is cleared first so that messages sent by DestroyWindow do not reach a
    // half-destroyed object. DestroyWindow works only on the thread that created the window.
    if (window_ != nullptr) {
        Shell_NotifyIconW(NIM_DELETE, &data_);
        forget_added(&data_);
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    if (menu_ != nullptr) DestroyMenu(menu_);
    if (icon_ != nullptr) DestroyIcon(icon_);
}

// Builds the new menu and its ids aside and swaps them in only when every item was appended, so
// after a failure the old menu and the old ids still match.
void Win32TrayIcon::set_menu(const std::vector<TrayMenuItem>& items) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;  // the previous menu stays
    std::vector<std::string> ids;
    for (const auto& item : items) {
        BOOL appended = FALSE;
        if (item.separator) {
            appended = AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else {
            // The id is stored first, so its command number is the new size and starts at 1; zero
            // must stay free, as it means that nothing was chosen. For Open, a separator and Quit
            // the commands are 1 and 2: separators take no number.
            ids.push_back(item.id);
            appended = AppendMenuW(menu, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED),
                                   ids.size(), menu_item_text(item.text).c_str());
        }
        if (!appended) {
            DestroyMenu(menu);
            return;
        }
    }
    if (menu_ != nullptr) DestroyMenu(menu_);
    menu_ = menu;
    ids_ = std::move(ids);
}

void Win32TrayIcon::set_item_text(const std::string& item_id, const std::string& text) {
    // Where two items share an id, the first one is changed; an unknown id changes nothing.
    const auto found = std::find(ids_.begin(), ids_.end(), item_id);
    if (found == ids_.end() || menu_ == nullptr) return;
    auto shown = menu_item_text(text);
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STRING;
    info.dwTypeData = shown.data();
    // FALSE selects the item by command number, not by position, which separators would shift.
    SetMenuItemInfoW(menu_, static_cast<UINT>(found - ids_.begin() + 1), FALSE, &info);
}

bool Win32TrayIcon::set_icon_png(std::span<const uint8_t> png) {
    HICON icon = icon_from_png(png);
    if (icon == nullptr) return false;
    // The new image is handed over before the old one is destroyed. It is kept even when the
    // taskbar refuses it, because data_ already refers to it and a later add() will use it; the
    // result tells only whether it shows now.
    data_.hIcon = icon;
    const bool set = Shell_NotifyIconW(NIM_MODIFY, &data_) != FALSE;
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = icon;
    return set;
}

void Win32TrayIcon::set_tooltip(const std::string& text) {
    const auto tip = tooltip_text(text);
    // Clearing the whole field removes the tail of a longer earlier text and leaves a terminator
    // after the copy, which is at most TOOLTIP_UNITS long.
    std::fill(std::begin(data_.szTip), std::end(data_.szTip), L'\0');
    std::copy(tip.begin(), tip.end(), data_.szTip);
    Shell_NotifyIconW(NIM_MODIFY, &data_);
}

std::vector<TrayMenuItem> Win32TrayIcon::shown_menu() const {
    std::vector<TrayMenuItem> items;
    if (menu_ == nullptr) return items;
    const int count = GetMenuItemCount(menu_);
    for (int i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
        info.dwTypeData = text;
        info.cch = static_cast<UINT>(std::size(text) - 1);
        if (!GetMenuItemInfoW(menu_, static_cast<UINT>(i), TRUE, &info)) continue;
        TrayMenuItem item;
        if (info.fType & MFT_SEPARATOR) {
            item.separator = true;
            item.enabled = false;
        } else {
            std::wstring shown;
            for (const wchar_t* p = text; *p; ++p) {
                // Undoes menu_item_text: "A && B" reads back as "A & B". A single "&" at the very
                // end is kept.
                if (*p == L'&' && p[1] != L'\0') ++p;  // "&&" shows one "&"
                shown.push_back(*p);
            }
            item.text = from_wide(shown);
            item.enabled = !(info.fState & MFS_GRAYED);
            if (info.wID >= 1 && info.wID <= ids_.size()) item.id = ids_[info.wID - 1];
        }
        items.push_back(std::move(item));
    }
    return items;
}

void Win32TrayIcon::show_menu(POINT at) {
    if (menu_ == nullptr) return;
    // The menu closes when the user clicks elsewhere only while its owner is in the foreground.
    SetForegroundWindow(window_);
    // Blocks until the menu closes, while the window goes on receiving messages. The return value
    // is the command number, or zero when the menu was dismissed.
    const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
        menu_, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y, window_, nullptr));
    // Without a message to the owner after the menu closes, the next menu could vanish as soon as
    // it opens.
    PostMessageW(window_, WM_NULL, 0, 0);
    if (chosen >= 1 && chosen <= ids_.size() && handlers_.on_menu_item) {
        const std::string id = ids_[chosen - 1];  // the handler may rebuild the menu
        handlers_.on_menu_item(id);
    }
}

LRESULT CALLBACK Win32TrayIcon::window_proc(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam) {
    auto* self = window_owner<Win32TrayIcon>(window, message, lparam);
    // window_ is still null while CreateWindowExW sends its first messages, so those get the
    // default handling.
    if (self == nullptr || self->window_ == nullptr)
        return DefWindowProcW(window, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
}

LRESULT Win32TrayIcon::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_TRAY_CALLBACK) {
        const auto event = tray_mouse_event(lparam, version4_);
        // Must be worked out before the next line overwrites the flag. A click arrives as left_up,
        // which calls the handler and sets the flag, then select, which is skipped and clears it.
        // A select from Enter finds the flag clear and calls the handler. Events that map to none,
        // such as pointer moves, leave the flag alone.
        const bool click_told_again = event == TrayMouseEvent::select && click_awaits_select_;
        if (event != TrayMouseEvent::none) click_awaits_select_ = event == TrayMouseEvent::left_up;
        switch (event) {
            // The keyboard's choice presents the window as a click does.
            case TrayMouseEvent::left_up:
            case TrayMouseEvent::select:
            case TrayMouseEvent::key_select:
                if (!click_told_again && handlers_.on_left_click) handlers_.on_left_click();
                break;
            case TrayMouseEvent::context_menu: {
                POINT at{};
                if (version4_) {
                    // Screen coordinates are signed: on a monitor left of the main one, 0xFF38
                    // means -200, not 65336.
                    at = {static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))};
                } else {
                    // Before version 4 wParam carries the icon's id, not a position.
                    GetCursorPos(&at);
                }
                show_menu(at);
                break;
            }
            case TrayMouseEvent::left_down:
            case TrayMouseEvent::none:
                break;
        }
        return 0;
    }
    // The number is zero if registering the message failed, and zero is also WM_NULL, which
    // show_menu posts; without the second test that would count as a restart.
    if (message == taskbar_created_ && taskbar_created_ != 0) {
        // A restarted taskbar has forgotten every icon.
        const bool shown = add();
        // The handler learns whether the icon is back or the new taskbar refused it.
        if (handlers_.on_host_changed) handlers_.on_host_changed(shown);
        return 0;
    }
    return DefWindowProcW(window_, message, wparam, lparam);
}

std::expected<std::unique_ptr<TrayIcon>, TrayBuildError> create_win32_tray_icon(
    const std::string&, const std::string& title, std::span<const uint8_t> png,
    const std::vector<TrayMenuItem>& menu, TrayHandlers handlers) {
    auto tray = Win32TrayIcon::create(title, png, menu, std::move(handlers));
    if (!tray) return std::unexpected(tray.error());
    return std::unique_ptr<TrayIcon>(std::move(*tray));
}

}  // namespace halvoran::platform::win32
