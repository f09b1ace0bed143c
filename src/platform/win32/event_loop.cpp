#include "platform/win32/event_loop.h"

#include <algorithm>
#include <cstdio>

#include "platform/win32/window_owner.h"

namespace halvoran::platform::win32 {
namespace {

constexpr UINT WM_RUN_POSTED = WM_APP + 1;
constexpr UINT WM_QUIT_LOOP = WM_APP + 2;
constexpr wchar_t WINDOW_CLASS[] = L"HalvoranMessageLoop";

void run_guarded(Closure& fn) {
    // Closures report their own errors; one that throws must not end the loop.
    try {
        fn();
    } catch (...) {
        std::fputs("a closure on the main thread threw\n", stderr);
    }
}

}  // namespace

MessageLoop::MessageLoop() : main_thread_(std::this_thread::get_id()) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &MessageLoop::window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = WINDOW_CLASS;
    RegisterClassExW(&wc);  // a second loop finds the class registered
    window_ = CreateWindowExW(0, WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, this);
}

MessageLoop::~MessageLoop() {
    if (window_) DestroyWindow(window_);
}

LRESULT CALLBACK MessageLoop::window_proc(HWND window, UINT message, WPARAM wparam,
                                          LPARAM lparam) {
    auto* self = window_owner<MessageLoop>(window, message, lparam);
    if (self) {
        switch (message) {
            case WM_RUN_POSTED:
                self->run_posted();
                return 0;
            case WM_TIMER:
                self->run_timer(wparam);
                return 0;
            case WM_QUIT_LOOP:
                self->end(static_cast<int>(wparam));
                return 0;
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void MessageLoop::post(Closure fn) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
        if (!wake_pending_) wake = wake_pending_ = true;
    }
    // One message for any number of closures: the queue of messages stays short whatever the
    // other threads post.
    if (wake) PostMessageW(window_, WM_RUN_POSTED, 0, 0);
}

void MessageLoop::run_posted() {
    std::deque<Closure> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(posted_);
        wake_pending_ = false;
    }
    for (auto& fn : batch) run_guarded(fn);
}

bool MessageLoop::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void MessageLoop::post_after(std::chrono::milliseconds delay, Closure fn) {
    if (!is_main_thread()) {
        post([this, delay, fn = std::move(fn)]() mutable { post_after(delay, std::move(fn)); });
        return;
    }
    const UINT_PTR id = next_timer_++;
    timers_.emplace(id, std::move(fn));
    const auto ms = static_cast<UINT>(std::max<int64_t>(USER_TIMER_MINIMUM, delay.count()));
    if (!SetTimer(window_, id, ms, nullptr)) {
        // No timer to be had: the closure still runs, as soon as it can.
        auto lost = std::move(timers_[id]);
        timers_.erase(id);
        post(std::move(lost));
    }
}

void MessageLoop::run_timer(UINT_PTR id) {
    KillTimer(window_, id);  // one-shot
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    Closure fn = std::move(it->second);
    timers_.erase(it);
    run_guarded(fn);
}

void MessageLoop::end(int code) {
    quit_code_ = code;
    // A menu's loop (the tray's) ends at EndMenu; the loop that moves or sizes a window ends
    // when the window loses the mouse capture, which WM_CANCELMODE takes away.
    EndMenu();
    if (HWND captured = GetCapture()) SendMessageW(captured, WM_CANCELMODE, 0, 0);
    // For a modal loop of anyone else's that ends at the quit message and posts it again.
    PostQuitMessage(code);
}

int MessageLoop::run() {
    quit_code_.reset();
    MSG message{};
    for (;;) {
        // Also when a modal loop took the quit message: the end was asked for all the same. A
        // quit message still queued is this end's, not one for a later loop on this thread.
        if (quit_code_) {
            MSG quit{};
            while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
            }
            return *quit_code_;
        }
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) return static_cast<int>(message.wParam);
        if (got < 0) return 1;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void MessageLoop::quit(int code) {
    // Behind what was posted so far, so those closures still run.
    post([this, code] { PostMessageW(window_, WM_QUIT_LOOP, static_cast<WPARAM>(code), 0); });
}

}  // namespace halvoran::platform::win32
