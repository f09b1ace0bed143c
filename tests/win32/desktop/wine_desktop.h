// What the display tests do on Wine's desktop as a user does: click an icon in Wine's
// notification area, wait for a window of a process (a menu, a wizard, a message), click a
// button of it; and what they read of processes: which process started which.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace halvoran::wine_shell_testing {

// Only a bound for what never comes, so a broken build fails instead of waiting for ever.
inline constexpr auto DESKTOP_BOUND = std::chrono::seconds(60);

enum class Button : uint8_t { left, right };

// A click where the pointer is: the button goes down and up.
inline void click_here(Button button) {
    INPUT press[2]{};
    press[0].type = press[1].type = INPUT_MOUSE;
    const bool left = button == Button::left;
    press[0].mi.dwFlags = left ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_RIGHTDOWN;
    press[1].mi.dwFlags = left ? MOUSEEVENTF_LEFTUP : MOUSEEVENTF_RIGHTUP;
    SendInput(2, press, sizeof(INPUT));
}

inline bool click_window(HWND window, Button button = Button::left) {
    RECT at{};
    if (!window || !IsWindowVisible(window) || !GetWindowRect(window, &at)) return false;
    SetCursorPos((at.left + at.right) / 2, (at.top + at.bottom) / 2);
    click_here(button);
    return true;
}

// Wine's notification area without a taskbar is a small window of explorer's own, shown while it
// holds icons, which it draws from left to right in the order they came: the icon drawn last
// (the one icon of the tests that show one, or the one that came after a KeptTrayIcon).
inline HWND wine_tray_icon() {
    HWND tray = FindWindowW(nullptr, L"Wine System Tray");
    HWND last = nullptr;
    LONG last_left = 0;
    for (HWND icon = tray ? FindWindowExW(tray, nullptr, L"__winex11_tray_icon", nullptr) : nullptr;
         icon != nullptr; icon = FindWindowExW(tray, icon, L"__winex11_tray_icon", nullptr)) {
        RECT at{};
        if (!IsWindowVisible(icon) || !GetWindowRect(icon, &at)) continue;
        if (last == nullptr || at.left > last_left) {
            last = icon;
            last_left = at.left;
        }
    }
    return last;
}

// An icon of the test's own in Wine's notification area while it lives. Explorer hides its window
// once the last icon is gone, and with no window manager on the test's display to answer, the
// hiding holds explorer, and the removal that asked for it, for two seconds: a shell whose icon
// is not the last one ends as soon as it would on a desktop.
class KeptTrayIcon {
  public:
    KeptTrayIcon() {
        window_ = CreateWindowExW(0, L"STATIC", L"kept icon", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
        data_.cbSize = sizeof data_;
        data_.hWnd = window_;
        data_.uID = 1;
        data_.uFlags = NIF_ICON | NIF_TIP;
        data_.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
        wcscpy_s(data_.szTip, L"kept icon");
        added_ = window_ != nullptr && Shell_NotifyIconW(NIM_ADD, &data_);
    }
    ~KeptTrayIcon() {
        if (added_) Shell_NotifyIconW(NIM_DELETE, &data_);
        if (window_ != nullptr) DestroyWindow(window_);
    }
    KeptTrayIcon(const KeptTrayIcon&) = delete;
    KeptTrayIcon& operator=(const KeptTrayIcon&) = delete;

    // Drawn in the notification area (before the icon a test clicks, which comes after it).
    bool shown() const {
        if (!added_) return false;
        const auto bound = std::chrono::steady_clock::now() + DESKTOP_BOUND;
        while (wine_tray_icon() == nullptr) {
            if (std::chrono::steady_clock::now() > bound) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

  private:
    HWND window_ = nullptr;
    NOTIFYICONDATAW data_{};
    bool added_ = false;
};

// Clicks the icon where Wine's notification area draws it, as a user does, until `done` holds;
// `between` runs while it waits (the messages of a test whose own icon it is). A click that
// came before the icon was drawn is made again, slower than a double click.
template <typename Condition, typename Between>
bool click_icon_in_wine_tray_until(Condition done, Button button, Between between) {
    const auto bound = std::chrono::steady_clock::now() + DESKTOP_BOUND;
    auto last_click = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    for (;;) {
        between();
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now > bound) return false;
        if (now - last_click >= std::chrono::seconds(1) && click_window(wine_tray_icon(), button))
            last_click = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A visible top-level window of process `pid` of class `window_class`; none when there is none.
inline HWND visible_window_of(DWORD pid, const wchar_t* window_class) {
    struct Search {
        DWORD pid;
        const wchar_t* window_class;
        HWND found = nullptr;
    } search{pid, window_class};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            wchar_t name[64] = {};
            GetWindowThreadProcessId(window, &owner);
            GetClassNameW(window, name, 64);
            if (owner == s->pid && std::wstring_view(name) == s->window_class &&
                IsWindowVisible(window)) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A visible top-level window whose caption begins with `caption`.
inline HWND visible_window_captioned(std::wstring_view caption) {
    struct Search {
        std::wstring_view caption;
        HWND found = nullptr;
    } search{caption};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            wchar_t text[256] = {};
            GetWindowTextW(window, text, 256);
            if (std::wstring_view(text).starts_with(s->caption) && IsWindowVisible(window)) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

inline std::wstring window_text(HWND window) {
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return text;
}

// Waits for `find()` to give a window; none after the bound.
template <typename Find>
HWND wait_for_window(Find find, std::chrono::milliseconds within = DESKTOP_BOUND) {
    const auto bound = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (HWND window = find()) return window;
        if (std::chrono::steady_clock::now() > bound) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Clicks the wizard's button `id` (1: Next, Install, Finish or OK) once it reads `text`, as a
// user does once the page shows it; false when it never does. A click that comes while the
// window is not yet on the X screen (a loaded machine maps it late) lands on the window below
// it; so it is made again while the button still stands ready, until it has done its work: it
// went, it was disabled or it reads otherwise (its page moved on).
inline bool click_dialog_button(HWND dialog, int id, std::wstring_view text) {
    const auto ready = [&]() -> HWND {
        HWND b = GetDlgItem(dialog, id);
        return b && IsWindowVisible(b) && IsWindowEnabled(b) && window_text(b) == text ? b
                                                                                       : nullptr;
    };
    const HWND button = wait_for_window(ready);
    const auto done = [&]() -> HWND { return ready() != button ? button : nullptr; };
    for (int attempt = 0; button && attempt < 5; ++attempt) {
        if (!click_window(button)) return false;
        if (wait_for_window(done, std::chrono::seconds(3))) return true;
    }
    return false;
}

// The visible child window of `parent` (a wizard's control, a message's text) that reads `text`,
// or whose text holds it where not `whole`; none when there is none.
inline HWND child_window_with_text(HWND parent, std::wstring_view text, bool whole = true) {
    struct Search {
        std::wstring_view text;
        bool whole;
        HWND found = nullptr;
    } search{text, whole};
    EnumChildWindows(
        parent,
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            const auto own = window_text(window);
            const bool reads = s->whole ? own == s->text : own.find(s->text) != std::wstring::npos;
            if (reads && IsWindowVisible(window)) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The texts of the visible child windows of `parent`, for a failure to show what a window says.
inline std::wstring child_texts(HWND parent) {
    std::wstring texts;
    EnumChildWindows(
        parent,
        [](HWND window, LPARAM param) -> BOOL {
            if (IsWindowVisible(window))
                *reinterpret_cast<std::wstring*>(param) += L"[" + window_text(window) + L"] ";
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    return texts;
}

// The process that started `pid` (its parent when it was made); none when it is not running.
inline std::optional<DWORD> parent_process_id(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    std::optional<DWORD> parent;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == pid) parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    return parent;
}

}  // namespace halvoran::wine_shell_testing
