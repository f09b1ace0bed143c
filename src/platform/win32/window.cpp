/*
 * Ties one top-level HWND to one object, either of which may end first. create() registers the
 * class, makes the frame hidden, stores a raw pointer to the object in the window's user data and
 * then installs window_proc, which passes messages on to handle(). The destructor detaches the
 * object and destroys the window; WM_NCDESTROY clears hwnd_ and reports the end through a
 * callback. Requests test hwnd_ before they touch the window, so a late call reaches nothing.
 * Sizes come in as logical pixels, positions as physical ones.
 */
#include "platform/win32/window.h"

#include <shellscalingapi.h>

#include <algorithm>
#include <cmath>

#include "platform/win32/wide_text.h"

namespace halvoran::platform::win32 {
namespace {

constexpr wchar_t WINDOW_CLASS[] = L"HalvoranWindow";
// The program's icon group (halvoran-desktop.rc); a program without it shows the system's.
constexpr WORD APP_ICON = 1;

DWORD frame_style(const WindowConfig& config) {
    if (!config.decorations) return WS_POPUP | WS_CLIPCHILDREN;
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    if (config.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    return style;
}

DWORD frame_ex_style(const WindowConfig& config) {
    DWORD style = 0;
    if (config.skip_taskbar) style |= WS_EX_TOOLWINDOW;
    if (config.always_on_top) style |= WS_EX_TOPMOST;
    return style;
}

// The static initializer runs once per process, however many windows are created. A failed
// registration is not tried again; CreateWindowExW then finds no such class and create() returns
// the error.
void register_class() {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = DefWindowProcW;  // replaced per window once it is created
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.lpszClassName = WINDOW_CLASS;
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

// Falls back to 96 when there is no window or the system reports 0, so scales worked out from it
// become 1.0 and not zero.
UINT dpi_of(HWND window) {
    const UINT dpi = window ? GetDpiForWindow(window) : 0;
    return dpi == 0 ? USER_DEFAULT_SCREEN_DPI : dpi;
}

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    reinterpret_cast<std::vector<Monitor>*>(data)->push_back(describe_monitor(monitor));
    return TRUE;
}

}  // namespace

// A query that fails leaves the defaults in place: a position and size of zero, or a scale of 1.0.
// Each can fail without the other.
Monitor describe_monitor(HMONITOR monitor) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    Monitor described;
    if (GetMonitorInfoW(monitor, &info)) {
        described.position = {info.rcMonitor.left, info.rcMonitor.top};
        described.size = {static_cast<uint32_t>(info.rcMonitor.right - info.rcMonitor.left),
                          static_cast<uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top)};
    }
    UINT dpi_x = 0, dpi_y = 0;
    if (SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) && dpi_x != 0) {
        described.scale_factor = static_cast<double>(dpi_x) / USER_DEFAULT_SCREEN_DPI;
    }
    return described;
}

Win32Window::Win32Window(const WindowConfig& config,
                         std::function<void(const std::string&)> on_destroyed)
    : label_(config.label), focusable_(config.focus), on_destroyed_(std::move(on_destroyed)) {}

std::expected<std::shared_ptr<Win32Window>, std::string> Win32Window::create(
    const WindowConfig& config, std::function<void(const std::string& label)> on_destroyed) {
    register_class();
    std::shared_ptr<Win32Window> window(new Win32Window(config, std::move(on_destroyed)));
    HWND hwnd =
        CreateWindowExW(frame_ex_style(config), WINDOW_CLASS, to_wide(config.title).c_str(),
                        frame_style(config), CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (hwnd == nullptr) return std::unexpected("cannot create the window: " + last_error_text());
    window->hwnd_ = hwnd;
    // Messages sent during CreateWindowExW went to DefWindowProcW, as no object was attached yet.
    // The pointer goes in before the procedure, so window_proc finds the object from its first
    // message. The pointer does not keep the object alive.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window.get()));
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32Window::window_proc));
    window->apply_icons(dpi_of(hwnd));
    // The size comes before the centring, which measures the outer frame, and showing comes last
    // so that the window appears at its final size and place.
    window->set_size(config.width, config.height);
    if (config.center) window->center();
    if (config.visible) window->show();
    return window;
}

// With the user data cleared first, window_proc gives the messages of DestroyWindow the default
// handling, so handle() is not entered on a dying object and on_destroyed_ does not run on this
// path. The icons are members, freed after this body, when the window is gone.
Win32Window::~Win32Window() {
    if (hwnd_ != nullptr) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
}

void Win32Window::apply_icons(UINT dpi) {
    const auto load = [dpi](int width_metric, int height_metric) {
        return OwnedIcon(static_cast<HICON>(
            LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(APP_ICON), IMAGE_ICON,
                       GetSystemMetricsForDpi(width_metric, dpi),
                       GetSystemMetricsForDpi(height_metric, dpi), LR_DEFAULTCOLOR)));
    };
    OwnedIcon big = load(SM_CXICON, SM_CYICON);
    OwnedIcon small = load(SM_CXSMICON, SM_CYSMICON);
    // Both or neither: if one size fails to load, the window keeps the icons it has, and the one
    // that did load is freed on return.
    if (!big || !small) return;
    // The window holds the new icons before the old ones go.
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big.get()));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small.get()));
    big_icon_ = std::move(big);
    small_icon_ = std::move(small);
}

LRESULT CALLBACK Win32Window::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
}

LRESULT Win32Window::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_CLOSE:
            // The close button, Alt+F4 and close(): the hook decides; unrefused, the window goes.
            if (close_hook_ && close_hook_()) return 0;
            // WM_NCDESTROY arrives before destroy() returns, and its callback may release this
            // object, so no member is touched afterwards.
            destroy();
            return 0;
        case WM_MOUSEACTIVATE:
            if (!focusable_) return MA_NOACTIVATE;
            break;
        case WM_DPICHANGED: {
            // Moved to a monitor of another scale: the frame the system proposes keeps the
            // content's logical size, and the icons are loaded again in that scale's sizes.
            const auto* proposed = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(hwnd_, nullptr, proposed->left, proposed->top,
                         proposed->right - proposed->left, proposed->bottom - proposed->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            apply_icons(HIWORD(wparam));
            return 0;
        }
        case WM_NCDESTROY: {
            HWND gone = hwnd_;
            // Cleared first, so that neither a call made from the callback nor the destructor it
            // may set off reaches for the dying window. The local handle serves the remaining
            // steps.
            hwnd_ = nullptr;
            SetWindowLongPtrW(gone, GWLP_USERDATA, 0);
            const LRESULT result = DefWindowProcW(gone, message, wparam, lparam);
            big_icon_.reset();
            small_icon_.reset();
            // The callback may release this object: it runs on copies.
            auto on_destroyed = on_destroyed_;
            const auto label = label_;
            if (on_destroyed) on_destroyed(label);
            return result;
        }
    }
    return DefWindowProcW(hwnd_, message, wparam, lparam);
}

// At 144 dots per inch, 800 by 600 becomes 1200 by 900 physical pixels; AdjustWindowRectExForDpi
// then adds the border and caption of the current styles at that scale. It can move left and top
// below zero, so the size is the difference of the edges, not right and bottom alone.
SIZE Win32Window::outer_for_inner(uint32_t logical_width, uint32_t logical_height) const {
    const UINT dpi = dpi_of(hwnd_);
    RECT rect{
        0, 0,
        MulDiv(static_cast<int>(logical_width), static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
        MulDiv(static_cast<int>(logical_height), static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
    const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE));
    AdjustWindowRectExForDpi(&rect, style, FALSE, ex_style, dpi);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

void Win32Window::show() {
    if (!hwnd_) return;
    ShowWindow(hwnd_, focusable_ ? SW_SHOW : SW_SHOWNA);
}

void Win32Window::hide() {
    if (hwnd_) ShowWindow(hwnd_, SW_HIDE);
}

// SendMessageW runs the WM_CLOSE branch of handle() before it returns, so by then the hook has
// been asked and may have refused.
void Win32Window::close() {
    if (hwnd_) SendMessageW(hwnd_, WM_CLOSE, 0, 0);
}

void Win32Window::destroy() {
    if (hwnd_) DestroyWindow(hwnd_);
}

void Win32Window::center() {
    if (!hwnd_) return;
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &info)) return;
    RECT frame{};
    if (!GetWindowRect(hwnd_, &frame)) return;
    // The work area leaves out the taskbar. In an area of 1920 by 1040 at the origin, a frame of
    // 800 by 600 goes to (1920 - 800) / 2 = 560 and (1040 - 600) / 2 = 220. A larger frame
    // overhangs both sides alike.
    const RECT& area = info.rcWork;
    const int x = area.left + ((area.right - area.left) - (frame.right - frame.left)) / 2;
    const int y = area.top + ((area.bottom - area.top) - (frame.bottom - frame.top)) / 2;
    SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Window::set_title(const std::string& title) {
    if (hwnd_) SetWindowTextW(hwnd_, to_wide(title).c_str());
}

void Win32Window::set_size(uint32_t logical_width, uint32_t logical_height) {
    if (!hwnd_) return;
    const SIZE outer = outer_for_inner(logical_width, logical_height);
    SetWindowPos(hwnd_, nullptr, 0, 0, outer.cx, outer.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Window::set_position(PhysicalPosition position) {
    if (!hwnd_) return;
    SetWindowPos(hwnd_, nullptr, position.x, position.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Window::set_resizable(bool resizable) {
    if (!hwnd_) return;
    auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
    if (!(style & WS_CAPTION)) return;  // a frame without decorations has no border to drag
    style = resizable ? (style | WS_THICKFRAME | WS_MAXIMIZEBOX)
                      : (style & ~(WS_THICKFRAME | WS_MAXIMIZEBOX));
    SetWindowLongPtrW(hwnd_, GWL_STYLE, static_cast<LONG_PTR>(style));
    // Windows caches the frame, so the changed style reaches the border only with
    // SWP_FRAMECHANGED. The zeros for place and size are ignored because of the other flags.
    SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void Win32Window::set_focusable(bool focusable) {
    focusable_ = focusable;
    if (!hwnd_) return;
    auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE));
    ex_style = focusable ? (ex_style & ~WS_EX_NOACTIVATE) : (ex_style | WS_EX_NOACTIVATE);
    SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, static_cast<LONG_PTR>(ex_style));
}

void Win32Window::focus() {
    if (!hwnd_ || !focusable_) return;
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
}

void Win32Window::minimize() {
    if (hwnd_) ShowWindow(hwnd_, SW_MINIMIZE);
}

void Win32Window::unminimize() {
    // Without the IsIconic test, SW_RESTORE would also bring a maximized window back to its normal
    // size.
    if (hwnd_ && IsIconic(hwnd_)) ShowWindow(hwnd_, focusable_ ? SW_RESTORE : SW_SHOWNOACTIVATE);
}

bool Win32Window::is_visible() const {
    return hwnd_ && IsWindowVisible(hwnd_);
}
bool Win32Window::is_minimized() const {
    return hwnd_ && IsIconic(hwnd_);
}
bool Win32Window::is_focused() const {
    return hwnd_ && GetForegroundWindow() == hwnd_;
}

std::optional<PhysicalPosition> Win32Window::outer_position() const {
    RECT frame{};
    if (!hwnd_ || !GetWindowRect(hwnd_, &frame)) return std::nullopt;
    return PhysicalPosition{frame.left, frame.top};
}

PhysicalSize Win32Window::outer_size() const {
    RECT frame{};
    if (!hwnd_ || !GetWindowRect(hwnd_, &frame)) return {};
    // A negative extent would wrap to a huge number in the unsigned cast, so it is clamped to zero
    // first.
    return {static_cast<uint32_t>(std::max<LONG>(0, frame.right - frame.left)),
            static_cast<uint32_t>(std::max<LONG>(0, frame.bottom - frame.top))};
}

double Win32Window::scale_factor() const {
    return static_cast<double>(dpi_of(hwnd_)) / USER_DEFAULT_SCREEN_DPI;
}

std::optional<Monitor> Win32Window::current_monitor() const {
    if (!hwnd_) return std::nullopt;
    // Gives no monitor for a window that lies outside them all, where center() falls back to the
    // nearest one.
    HMONITOR monitor = MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONULL);
    if (monitor == nullptr) return std::nullopt;
    return describe_monitor(monitor);
}

std::optional<Monitor> Win32Window::primary_monitor() const {
    // The primary monitor has its top left corner at the origin of the virtual screen, so this
    // point finds it without a window.
    HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    if (monitor == nullptr) return std::nullopt;
    return describe_monitor(monitor);
}

std::vector<Monitor> Win32Window::monitors() const {
    std::vector<Monitor> found;
    EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&found));
    return found;
}

}  // namespace halvoran::platform::win32
